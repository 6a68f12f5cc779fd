// The undo of definitions: created tables and indexes dropped, changed definitions unloaded
// (table_def.h).
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/page_release.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"

namespace {

TableDef* loaded_table(Database* db, uint32_t table_id) {
  if (db == nullptr) return nullptr;
  DbDictionary* d = db_dictionary(db);
  return d != nullptr ? cat_find_loaded_table(&d->tables, table_id) : nullptr;
}

}  // namespace

bool cat_drop_table_by_id(Database* db, uint32_t table_id) {
  TableDef* t = loaded_table(db, table_id);
  if (t == nullptr) return false;
  // The name cache forgets the table with its definition (its row is gone or changed).
  DbDictionary* d = db_dictionary(db);
  if (d->name_cache != nullptr && t->name != nullptr) {
    namecache_remove_pair(namecache_bucket(d->name_cache, t->name), t->owner, t->name);
  }
  cat_table_unload(t);
  t->release();  // the lookup's reference; the last holder frees the definition
  return true;
}

bool cat_unload_table_by_id(Database* db, uint32_t table_id) { return cat_drop_table_by_id(db, table_id); }

bool cat_forget_index_def(Database* db, uint32_t table_id, uint32_t index_id, PageReleaseList* releases) {
  TableDef* t = loaded_table(db, table_id);
  if (t == nullptr) return false;
  bool found = false;
  for (IndexDef** link = &t->indexes; *link != nullptr; link = &(*link)->next) {
    IndexDef* index = *link;
    if (index->index_id != index_id || (index->flags & IDX_FOREIGN_KEY) != 0) continue;
    *link = index->next;
    // The bound table's index list follows the definition before the storage goes.
    db_table_indexes_changed(db, table_id);
    // The tree of an index this transaction built goes back at the end of the rollback;
    // otherwise the definition goes alone.
    if (releases == nullptr || !releases->add_created_index(t, index)) idx_free(index);  // detaches its storage
    found = true;
    break;
  }
  t->release();
  return found;
}
