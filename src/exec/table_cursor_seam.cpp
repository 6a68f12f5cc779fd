// The planned cursor behind the table-cursor seam: see table_cursor.h.
#include <new>

#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_row_access.h"
#include "exec/table_cursor.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/table_cursor_services.h"

namespace {

// The dictionary's read of a system table through the table cursor.
struct PlannedCatalogRead final : CatalogRead {
  Database* db = nullptr;
  uint32_t table = 0;
  CatalogStore* store = nullptr;  // keeps the rows' texts
  uint32_t columns = 0;
  CatalogRead* by_id = nullptr;  // the row access of reads by row id, opened on first use
};

PlannedCatalogRead* planned_read(CatalogRead* read) { return static_cast<PlannedCatalogRead*>(read); }

// The current row's delivered values as catalog cells.
void planned_row_of(PlannedCatalogRead* read, CatalogRow* out) {
  out->count = read->columns < CATALOG_ROW_MAX_CELLS ? read->columns : CATALOG_ROW_MAX_CELLS;
  for (uint32_t i = 0; i < out->count; ++i) cat_store_cell_of(read->store, tcur_row_value(read->planned, i), &out->cells[i]);
}

class PlannedCursorServices final : public TableCursorServices {
 public:
  explicit PlannedCursorServices(TableCursorServices* lower) : lower_(lower) {}
  TableCursorServices* lower() const { return lower_; }

  // The value layer's reads and the storage-level row access go to the implementation below.
  TableCursor* open_system_table(void* statement, int table, void* plan, int flags) override {
    return lower_->open_system_table(statement, table, plan, flags);
  }
  void key_int(TableCursor* cursor, int column, int32_t value) override { lower_->key_int(cursor, column, value); }
  int fetch(TableCursor* cursor, int mode) override { return lower_->fetch(cursor, mode); }
  ExprNode* column_node(TableCursor* cursor, int column) override { return lower_->column_node(cursor, column); }
  void release(TableCursor* cursor) override { lower_->release(cursor); }

  // The dictionary's reads: on the table cursor once the database allows it
  // (cat_dictionary_reads_planned), else on the row access below.
  CatalogRead* open_catalog(Database* db, uint32_t table) override {
    // A table the file does not store (it reads no rows) stays with the row access.
    CatalogStore* store = cat_dictionary_reads_planned(db) ? cat_store_of(db) : nullptr;
    StoredTableRef* ref = store != nullptr ? cat_store_table(store, table) : nullptr;
    if (ref == nullptr) return lower_->open_catalog(db, table);
    TableCursor* cursor = planned_open(db, table);
    if (cursor == nullptr) return nullptr;
    auto* read = new (std::nothrow) PlannedCatalogRead();
    if (read == nullptr) {
      tcur_release(cursor);
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    read->planned = cursor;
    read->db = db;
    read->table = table;
    read->store = store;
    read->columns = ref->layout->column_count;
    tcur_plan_all_columns(cursor);
    return read;
  }
  void key_value(CatalogRead* read, uint32_t column, int64_t value) override {
    if (read == nullptr || read->planned == nullptr) return lower_->key_value(read, column, value);
    if (column >= planned_read(read)->columns) return;
    planned_key(read->planned, column, value);
  }
  int fetch_row(CatalogRead* read, CatalogRow* row, CatalogRowId* row_id) override {
    if (read == nullptr || read->planned == nullptr) return lower_->fetch_row(read, row, row_id);
    if (tcur_fetch(read->planned, 1) == 0) return 0;
    planned_row_of(planned_read(read), row);
    if (row_id != nullptr && planned_row_id(read->planned, row_id) == 0) *row_id = CatalogRowId{0, 0xFF};
    return 1;
  }
  // A read by row id goes to the row access: the table cursor positions by conditions only.
  int fetch_at(CatalogRead* read, CatalogRowId row_id, CatalogRow* row) override {
    if (read == nullptr || read->planned == nullptr) return lower_->fetch_at(read, row_id, row);
    PlannedCatalogRead* p = planned_read(read);
    if (p->by_id == nullptr) p->by_id = lower_->open_catalog(p->db, p->table);
    return p->by_id != nullptr ? lower_->fetch_at(p->by_id, row_id, row) : 0;
  }
  void close(CatalogRead* read) override {
    if (read == nullptr || read->planned == nullptr) return lower_->close(read);
    PlannedCatalogRead* p = planned_read(read);
    if (p->by_id != nullptr) lower_->close(p->by_id);
    tcur_release(p->planned);
    delete p;
  }

  // The planned cursor.
  bool planned_available() override { return true; }
  TableCursor* planned_open(Database* db, uint32_t table_id) override {
    // A system table is read as the catalog reads it: without the row-lock step.
    if (table_id >= 1 && table_id < SYSTAB_FIRST_USER_ID) {
      TableCursor* cursor = tcur_open_database_system_table(nullptr, db, table_id, 0, 0);
      if (cursor == nullptr && !err_pending()) err_set(ERR_FATAL);
      return cursor;
    }
    uint32_t status = 0;
    TableDef* table = db != nullptr ? cat_table_load(db, table_id, &status) : nullptr;
    if (table == nullptr) {
      if (!err_pending()) err_set(status > 1 ? status : uint32_t{ERR_FATAL});
      return nullptr;
    }
    TableCursor* cursor = tcur_open_table(nullptr, table, 0, 0);
    table->release();  // the cursor's instance holds its own reference
    return cursor;
  }
  void planned_all_columns(TableCursor* cursor) override { tcur_plan_all_columns(cursor); }
  void planned_key(TableCursor* cursor, uint32_t column, int64_t value) override {
    if (cursor == nullptr) return;
    ExprNode* n = cursor->keep(cursor->builder()->new_bigint_literal(&value));
    tcur_key_node(cursor, column, n);
  }
  void planned_order_by(TableCursor* cursor, uint32_t column, bool ascending) override {
    tcur_plan_order_by_column(cursor, column, ascending);
  }
  void planned_row_limit(TableCursor* cursor, uint32_t n) override { tcur_set_row_limit(cursor, n); }
  int planned_fetch(TableCursor* cursor, int direction) override { return tcur_fetch(cursor, direction); }
  ExprNode* planned_value(TableCursor* cursor, uint32_t column) override {
    return cursor != nullptr ? tcur_row_value(cursor, column) : nullptr;
  }
  int planned_row_id(TableCursor* cursor, CatalogRowId* row_id) override {
    TableInstance* inst = cursor != nullptr ? cursor->instance() : nullptr;
    if (inst == nullptr || inst->stored.row.slot == ROW_SLOT_NONE) return 0;
    *row_id = CatalogRowId{inst->stored.row.page, inst->stored.row.slot};
    return 1;
  }
  uint64_t planned_delete_rows(TableCursor* cursor) override { return tcur_delete_all_rows(cursor); }
  void planned_release(TableCursor* cursor) override { tcur_release(cursor); }
  void planned_key_text(TableCursor* cursor, uint32_t column, const char* text) override {
    tcur_key_text(cursor, column, text, 0);
  }
  void planned_set_text(TableCursor* cursor, uint32_t column, const char* text) override {
    tcur_set_text(cursor, column, text);
  }
  void planned_set_int(TableCursor* cursor, uint32_t column, int32_t value) override {
    tcur_set_int(cursor, column, value);
  }
  void planned_set_null(TableCursor* cursor, uint32_t column) override { tcur_set_null(cursor, column); }
  uint32_t planned_update_current(TableCursor* cursor) override { return tcur_update_current_row(cursor); }
  uint32_t planned_insert(TableCursor* cursor) override { return tcur_insert_row(cursor); }

 private:
  TableCursorServices* lower_;
};

PlannedCursorServices* g_planned_services = nullptr;

}  // namespace

void tcur_install_planned_services() {
  if (g_planned_services != nullptr) return;
  g_planned_services = new PlannedCursorServices(tcur_services());
  tcur_set_services(g_planned_services);
}

void tcur_uninstall_planned_services() {
  if (g_planned_services == nullptr) return;
  // The earlier implementation (or the "not available" default, which answers as none).
  tcur_set_services(g_planned_services->lower());
  delete g_planned_services;
  g_planned_services = nullptr;
}
