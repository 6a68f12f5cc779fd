// The table-instance factory of a server's databases (stored_table_factory.h).
#include "server/stored_table_factory.h"

#include <new>

#include "catalog/catalog_store.h"
#include "catalog/database_open.h"
#include "catalog/database_storage.h"
#include "catalog/new_tables.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "exec/table_instance.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"

namespace {

// The stored part of a table of `db`: a system table's from the stored catalog, a user
// table's as bound at open or now.
StoredTableRef* stored_part(Database* db, TableDef* table) {
  const uint32_t id = table->id();
  if (table_id_is_system(id)) {
    DatabaseStorage* storage = db_storage_of(db);
    return storage != nullptr ? cat_store_table(&storage->catalog, id) : nullptr;
  }
  if (StoredTableRef* ref = db_stored_table(db, id)) return ref;
  if (!db_bind_table(db, id)) return nullptr;
  return db_stored_table(db, id);
}

// An instance of a connection's declared temporary table. The definition is the
// connection's alone and goes with it (or with DROP), so its row layout is made for each
// instance rather than kept in the database's table list (whose ids are shared by every
// connection, while temporary ids are per connection). Its pages lie in the temporary
// file: no log record is written for its rows (its log description's storage kind says
// so; the row drivers name the connection, whose unlogged count each change raises), and
// its undo entries (kinds 5, 6, 7) are taken back through the connection's own undo
// actions, which find the table in the connection's list.
struct TempTableInstance final : TableInstance {
  StoredTableBinding binding;
};

bool declared_temporary(const TableDef* table) { return table->has_flag(TDEF_SUPPLIED_TEMP); }

class DatabaseTableFactory final : public TableInstanceFactory {
 public:
  TableInstance* create_instance(TableDef* table, void*) override {
    if (declared_temporary(table)) return temp_instance(table);
    // A global temporary table's definition is shared; its rows are the connection's own,
    // kept like a declared temporary table's.
    if (table->kind == TABLE_KIND_TEMP_GLOBAL) {
      TableDef* rows = cat_global_temp_rows(table);
      return rows != nullptr ? temp_instance(rows) : nullptr;
    }
    Database* db = table->database != nullptr ? table->database : db_current();
    StoredTableRef* ref = db != nullptr ? stored_part(db, table) : nullptr;
    return tinst_new_over_stored(ref, this);
  }

  void instance_gone(TableInstance* inst) override { tinst_delete_over_stored(inst); }

 private:
  TableInstance* temp_instance(TableDef* table) {
    auto* inst = new (std::nothrow) TempTableInstance();
    if (inst == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    if (!cat_bind_stored_table(table, &inst->binding)) {
      delete inst;
      return nullptr;
    }
    inst->binding.layout.temporary = true;
    const StoredTableRef& ref = inst->binding.ref;
    // Isolation 0: the connection's own rows take no row locks.
    tinst_open(inst, ref.storage, ref.layout, ref.indexes, ref.index_count, ref.object_number, 0, 0);
    tinst_set_undo(inst, nullptr, ref.creator);
    inst->stored.log.table = ref.log_table;
    inst->factory = this;
    return inst;
  }
};

DatabaseTableFactory g_database_tables;

}  // namespace

void srv_install_stored_table_factory() { tinst_set_storage_factory(&g_database_tables); }

void srv_remove_stored_table_factory() { tinst_set_storage_factory(nullptr); }
