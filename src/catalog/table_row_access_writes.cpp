// Catalog writes through a table cursor with the connection's catalog-write flag.
#include "catalog/table_row_access_writes.h"

#include <vector>

#include "access/stored_table.h"
#include "catalog/table_row_access.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace {

// The flag set for the scope's life, its previous state given back at the end (also when
// the write unwinds).
class CatalogWriteFlag {
 public:
  CatalogWriteFlag() {
    TaskContext* task = thr_current_task();
    connection_ = task != nullptr ? task->connection : nullptr;
    if (connection_ == nullptr) return;
    const bool pending = err_pending();
    previous_ = conn_exchange_flag_bits(connection_, CONN_FLAG_CATALOG_WRITE, CONN_FLAG_CATALOG_WRITE);
    if (!pending && err_pending()) {
      // The connection keeps no flags word yet ("not available"): nothing is written.
      status_ = err_current_number();
      connection_ = nullptr;
    }
  }
  ~CatalogWriteFlag() {
    if (connection_ != nullptr) (void)conn_exchange_flag_bits(connection_, CONN_FLAG_CATALOG_WRITE, previous_);
  }
  // 0, or the error that kept the flag from being set.
  uint32_t status() const { return status_; }
  CatalogWriteFlag(const CatalogWriteFlag&) = delete;
  CatalogWriteFlag& operator=(const CatalogWriteFlag&) = delete;

 private:
  Connection* connection_ = nullptr;
  uint32_t previous_ = 0;
  uint32_t status_ = 0;
};

// The assigned values of a cursor, kept while it moves from row to row (each update
// clears them).
class AssignedValues {
 public:
  explicit AssignedValues(TableRowAccess* cursor) {
    const StoredTableRef* t = cursor->table();
    for (uint32_t c = 0; c < t->layout->column_count; ++c) {
      if (!cursor->is_assigned(c)) continue;
      ExprNode* copy = tcur_new_node(t->layout->columns[c]);
      if (copy == nullptr || !tcur_copy_value(copy, cursor->assigned_value(c))) {
        if (copy != nullptr) tcur_free_node(copy);
        ok_ = false;
        return;
      }
      values_.emplace_back(c, copy);
    }
  }
  ~AssignedValues() {
    for (auto& v : values_) tcur_free_node(v.second);
  }
  AssignedValues(const AssignedValues&) = delete;
  AssignedValues& operator=(const AssignedValues&) = delete;
  bool ok() const { return ok_; }
  bool empty() const { return values_.empty(); }
  // Assigns them to the cursor again.
  bool assign(TableRowAccess* cursor) const {
    for (const auto& v : values_) {
      if (!cursor->set_value(v.first, v.second)) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<uint32_t, ExprNode*>> values_;
  bool ok_ = true;
};

}  // namespace

uint32_t tcur_insert_row(TableRowAccess* cursor) {
  CatalogWriteFlag flag;
  if (flag.status() != 0) {
    cursor->clear_values();
    return flag.status();
  }
  return cursor->insert();
}

uint32_t tcur_update_rows(TableRowAccess* cursor, uint32_t* out_rows) {
  CatalogWriteFlag flag;
  if (out_rows != nullptr) *out_rows = 0;
  if (flag.status() != 0) {
    cursor->clear_values();
    return flag.status();
  }
  AssignedValues values(cursor);
  cursor->clear_values();
  if (!values.ok()) {
    err_set(ERR_OUT_OF_MEMORY);
    return ERR_OUT_OF_MEMORY;
  }
  // The rows are chosen first and changed after: a change never brings a row back under
  // the cursor's conditions to be changed twice.
  std::vector<BtreeRowId> rows;
  cursor->rewind();
  for (;;) {
    const uint32_t fetched = cursor->fetch_next();
    if (fetched == 0) break;
    if (fetched != 1) return fetched;
    rows.push_back(cursor->row_id());
  }
  if (values.empty()) return STAB_OK;
  for (const BtreeRowId& id : rows) {
    const uint32_t at = cursor->position_at(id);
    if (at == 0) continue;
    if (at != 1) return at;
    if (!values.assign(cursor)) {
      cursor->clear_values();
      return ERR_OUT_OF_MEMORY;
    }
    const uint32_t st = cursor->update();
    if (st != STAB_OK) return st;
    if (out_rows != nullptr) ++*out_rows;
  }
  return STAB_OK;
}
