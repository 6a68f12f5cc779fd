// The table-instance factory of a server's databases (stored_table_factory.h).
#include "server/stored_table_factory.h"

#include <new>

#include "catalog/catalog_store.h"
#include "catalog/database_open.h"
#include "catalog/database_storage.h"
#include "catalog/system_tables.h"
#include "catalog/table_cursor.h"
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

class DatabaseTableFactory final : public TableInstanceFactory {
 public:
  TableInstance* create_instance(TableDef* table, void*) override {
    Database* db = table->database != nullptr ? table->database : db_current();
    StoredTableRef* ref = db != nullptr ? stored_part(db, table) : nullptr;
    return tinst_new_over_stored(ref, this);
  }

  void instance_gone(TableInstance* inst) override { tinst_delete_over_stored(inst); }
};

DatabaseTableFactory g_database_tables;

}  // namespace

void srv_install_stored_table_factory() { tinst_set_storage_factory(&g_database_tables); }

void srv_remove_stored_table_factory() { tinst_set_storage_factory(nullptr); }
