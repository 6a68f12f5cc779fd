// Temporary table definitions of plan objects. See temp_table_defs.h.
#include "catalog/temp_table_defs.h"

#include <new>

#include "access/index_layout.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"

// Takes the bare definition from cat_make_work_table and marks it loaded in two places, the flags
// and load_state, so both agree that nothing is left to read.
TableDef* cat_new_temp_table_def(Database* db, uint32_t flags) {
  if (db == nullptr) db = db_current();
  if (db == nullptr) {
    service_unavailable("temporary table definition without a database");
    return nullptr;
  }
  TableDef* t = cat_make_work_table(db);
  if (t == nullptr) return nullptr;
  // Nothing to load from the catalog: the owner adds columns and indexes.
  t->set_flag(TDEF_LOADED | TDEF_INDEXES_LOADED | TDEF_COLUMN_SETS_LOADED | flags);
  t->load_state = TableLoadState::Loaded;
  return t;
}

void cat_temp_table_def_free(TableDef* table) {
  if (table == nullptr) return;
  // Runs before the release at the end, because the indexes are reached through the definition. An
  // index that was never set up has no storage and is passed over.
  for (IndexDef* index = table->indexes; index != nullptr; index = index->next) {
    IndexStorage* s = index->storage;
    if (s == nullptr) continue;
    // The storage object is this module's (cat_index_setup), not the provider's: detached
    // here, so the definition's end asks nothing of the dictionary storage for it.
    index->storage = nullptr;
    (void)s->drop();
    // The result of drop is ignored, so the object is deleted even when its pages could not be
    // given back.
    delete s;
  }
  table->release();
}

void cat_table_add_nullable(TableDef* table) { cat_table_count_nullable(table); }

// Checks everything first and writes to the index only at the end, so a false answer leaves its
// root page and storage pointer as they were.
bool cat_index_setup(IndexDef* index, const RowLayout* layout) {
  TableDef* t = index->table;
  TableStorage* ts = t == nullptr ? nullptr : t->storage;
  if (ts == nullptr || ts->db == nullptr || layout == nullptr) {
    service_unavailable("index storage of a table without storage");
    return false;
  }
  uint32_t columns[BTREE_MAX_KEY_COLUMNS];
  bool descending[BTREE_MAX_KEY_COLUMNS];
  // Bounds the loop below, since both arrays hold BTREE_MAX_KEY_COLUMNS entries. An index without
  // key columns is refused too.
  if (index->key_count == 0 || index->key_count > BTREE_MAX_KEY_COLUMNS) {
    err_set(ERR_NOT_SUPPORTED);
    return false;
  }
  for (uint32_t i = 0; i < index->key_count; ++i) {
    const IndexKeyEntry& k = index->keys[i];
    // Positions count from 0: in a layout of 3 columns, 0 to 2 pass and 3 is refused.
    if (k.column == nullptr || k.column->position >= layout->column_count) {
      err_set(ERR_COLUMN_NOT_FOUND);
      return false;
    }
    columns[i] = k.column->position;
    // The entry stores ascending and the storage wants descending, so the bit is inverted. Keys at
    // position 2 with the bit set and position 0 without it give columns {2, 0} and descending
    // {false, true}.
    descending[i] = (k.flags & IDX_KEY_ASCENDING) == 0;
  }
  auto* s = new (std::nothrow) IndexStorage(ts, layout);
  if (s == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  if (!istore_describe(s, ts->db->cache_number, ts->db->page_size, t->id(), index->index_id, layout, columns,
                       descending, index->key_count, 0, index->option_word)) {
    delete s;
    err_set(ERR_NOT_SUPPORTED);
    return false;
  }
  s->index.index_flags = index->flags;
  index->root_page = 0;
  index->storage = s;
  return true;
}
