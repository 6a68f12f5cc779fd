// The catalog's upkeep of indexes, primary keys and foreign keys (index_maintenance.h).
#include "catalog/index_maintenance.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "access/access_routines.h"
#include "access/index_flags.h"
#include "access/index_row_source.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_object.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/new_tables.h"
#include "catalog/page_release.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "catalog/trigger_reload.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "values/table_cursor_services.h"

namespace {

uint32_t status_or(uint32_t fallback) { return err_pending() ? err_current_number() : fallback; }

bool no_catalog_rows(const TableDef* t) { return t->has_flag(TDEF_SUPPLIED_TEMP); }


// The loaded definition of a table with a reference, through the lookup (declared
// temporary tables of the connection included); null with the lookup's status.
TableDef* table_for_change(uint32_t table_id, uint32_t* status) {
  *status = ERR_SUCCESS;
  TableDef* t = cat_get_table_status(status, table_id, LK_MODE_NONE);
  if (t == nullptr && *status == ERR_SUCCESS) *status = status_or(ERR_TABLE_NOT_FOUND);
  if (t == nullptr && !err_pending()) err_set(*status);
  return t;
}

// Undo of a definition change: a rollback reads the table's definition again from the
// rows it restored. The table's figures go into its row first (a definition read back
// from the rows has them); the record is written before the first row changes (undo runs
// backwards). False with the error recorded.
bool note_definition_changed(Database* db, uint32_t table_id) {
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return false;
  if (TableDef* t = cat_get_loaded_table(db, table_id)) {
    const bool saved = cat_save_table_counters(t, false);
    t->release();
    if (!saved) return false;
  }
  txn.undo->record_definition_changed(static_cast<int32_t>(table_id));
  return true;
}

// Whether a SYSTAB_FOREIGN_KEYS row references the key (`key` null: any key of the table).
bool row_references(const DbDictionary* d, const CatalogRow& row, const IndexDef* key) {
  if (key == nullptr) return true;
  if (d->wide_ids()) return cat_value_id(d, row.number(CAT_FK_REFERENCED_KEY_COLUMN), false) == key->index_id;
  return static_cast<uint32_t>(row.number(3)) == key->root_page;
}

// Builds the tree of a new index over the table's rows onto `root` (an empty root leaf).
// ERR_SUCCESS, or the build's status with the task's error set; on failure every page of
// the tree is given back, the root too.
uint32_t build_index_tree(TableDef* t, uint32_t index_id, uint32_t root, char uniqueness,
                          const std::vector<CatalogRow>& keys, uint16_t option_word) {
  const bool unique = uniqueness != CAT_INDEX_NOT_UNIQUE;
  // A unique index over a column that accepts NULL keeps every row whose key has a NULL
  // (such keys are never equal); a constraint's index refuses them.
  bool nullable_key = false;
  StoredTableBinding binding;
  if (!cat_bind_stored_table(t, &binding)) return status_or(ERR_OBJECT_NOT_FOUND);
  binding.layout.temporary = no_catalog_rows(t);
  TableStorage* ts = t->storage;
  uint32_t columns[BTREE_MAX_KEY_COLUMNS];
  bool descending[BTREE_MAX_KEY_COLUMNS];
  if (keys.empty() || keys.size() > BTREE_MAX_KEY_COLUMNS) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  DbDictionary* d = db_dictionary(t->database);
  for (size_t i = 0; i < keys.size(); ++i) {
    ColumnDef* c = cat_table_column_by_number(t, cat_value_id(d, keys[i].number(3), false));
    if (c == nullptr || c->position >= binding.layout.column_count) {
      err_set(ERR_COLUMN_NOT_FOUND);
      return ERR_COLUMN_NOT_FOUND;
    }
    columns[i] = c->position;
    descending[i] = keys[i].letter(4) != CAT_LETTER_ASC;
    nullable_key = nullable_key || c->accepts_null();
  }
  IndexStorage s(ts, &binding.layout);
  if (!istore_describe(&s, ts->db->cache_number, ts->db->page_size, t->id(), index_id, &binding.layout, columns,
                       descending, static_cast<uint32_t>(keys.size()),
                       d->capabilities & IDX_FORMAT_TRIE_AVAILABLE, option_word)) {
    err_set(ERR_NOT_SUPPORTED);
    return ERR_NOT_SUPPORTED;
  }
  s.index.unique = unique;
  s.index.index_flags = !unique ? IDX_DUPLICATES
                       : uniqueness == CAT_INDEX_UNIQUE && nullable_key ? (IDX_UNIQUE | IDX_DUPLICATES)
                                                                        : IDX_UNIQUE;
  s.index.root = root;
  const uint32_t status = istore_build_bottom_up(&s.index, ts, &binding.layout);
  if (status == ERR_SUCCESS) return ERR_SUCCESS;
  if (!err_pending()) err_set(status);
  // The pages built so far and the root go back; the failure stays the one reported.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  (void)istore_reset(&s.index, 0, true);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return status;
}

// Whether the table already has an index of the name: in memory, and for a stored table
// in its SYSTAB_INDEXES rows (names compare without letter case). -1 with the error.
int index_name_used(TableDef* t, const char* name) {
  for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
    if ((i->flags & IDX_FOREIGN_KEY) != 0 || i->index_id == 0 || i->name == nullptr) continue;
    if (strcasecmp(name_text(i->name), name) == 0) return 1;
  }
  if (no_catalog_rows(t)) return 0;
  CatalogCursor cursor(t->database, SYSTAB_INDEXES);
  if (!cursor) return -1;
  tcur_key_value(cursor.get(), 0, t->id());
  CatalogRow row;
  CatalogRowId at;
  const size_t n = std::strlen(name);
  while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
    uint32_t length = 0;
    const char* text = row.text(6, &length);
    if (text != nullptr && length == n && strncasecmp(text, name, n) == 0) return 1;
  }
  return err_pending() ? -1 : 0;
}

// Links a new index after the primary key (first when the list is empty or has no
// primary key).
void link_index_after_primary(TableDef* t, IndexDef* index) {
  IndexDef* first = t->indexes;
  if (first != nullptr && first->is_primary_key()) {
    index->next = first->next;
    first->next = index;
  } else {
    index->next = first;
    t->indexes = index;
  }
}

// Unlinks an index from its table's list; false when it is not there.
bool unlink_index(TableDef* t, IndexDef* index) {
  for (IndexDef** link = &t->indexes; *link != nullptr; link = &(*link)->next) {
    if (*link == index) {
      *link = index->next;
      index->next = nullptr;
      return true;
    }
  }
  return false;
}

// The table's refusal of definition changes (7): system tables, and tables that are
// neither plain nor temporary (views and the like).
bool refused_table(const TableDef* t) {
  return table_id_is_system(t->id()) ||
         (t->kind != TABLE_KIND_BASE && t->kind != TABLE_KIND_TEMP_GLOBAL && t->kind != TABLE_KIND_TEMP_LOCAL) ||
         cat_table_build_pending(t);
}

// refused_table over the table's indexes as loaded (a user table's are read first, since a
// pending build among them refuses the change).
bool refused_for_change(TableDef* t) {
  if (!table_id_is_system(t->id())) cat_table_ensure_indexes(t);
  return refused_table(t);
}

uint32_t refuse_system_table(const TableDef* t) {
  err_set1(ERR_SYSTEM_TABLE_DEFINITION, t->name_text() != nullptr ? t->name_text() : "");
  return ERR_SYSTEM_TABLE_DEFINITION;
}

// Deletes one foreign key's rows: its columns, its referential trigger rows, its row.
bool delete_fk_rows(Database* db, uint32_t fk_table, uint32_t key_id, uint32_t primary_table) {
  if (cat_delete_rows_by_two_keys(db, SYSTAB_FK_COLUMNS, 0, fk_table, 1, key_id) < 0) return false;
  const DatabaseNextIds* next = db->next_ids;
  if (next != nullptr && next->table_17 != 0) {
    // Referential-action triggers of the primary table carry the foreign table and key
    // in their order columns.
    CatalogTxn txn;
    if (!cat_current_txn(&txn)) return false;
    StoredTableRef* ref = cat_stored_system_table(db, SYSTAB_TRIGGERS);
    if (ref == nullptr) return false;
    CatalogChangeScope scope(txn);
    TableRowAccess c(ref, txn.undo, txn.txn);
    if (!c.usable() || !cat_store_key(&c, 1, primary_table) || !cat_store_key(&c, CAT_TRIGGER_FK_TABLE_COLUMN, fk_table) ||
        !cat_store_key(&c, CAT_TRIGGER_FK_KEY_COLUMN, key_id)) {
      if (!err_pending()) err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    for (;;) {
      const uint32_t at = c.fetch_next();
      if (at == 0) break;
      if (at > 1 || c.remove() != STAB_OK) {
        if (!err_pending()) err_set(at > 1 ? at : uint32_t{ERR_FATAL});
        return false;
      }
    }
  }
  return cat_delete_rows_by_two_keys(db, SYSTAB_FOREIGN_KEYS, 0, fk_table, 1, key_id) >= 0;
}

// Deletes an index's own rows (columns, extra record, index row); exactly one index row.
bool delete_index_rows(TableDef* t, IndexDef* index) {
  Database* db = t->database;
  if (cat_delete_rows_by_two_keys(db, SYSTAB_INDEX_COLUMNS, 0, t->id(), 1, index->index_id) < 0) return false;
  if (t->storage_class == STORAGE_CLASS_EXTERNAL &&
      cat_delete_rows_by_two_keys(db, SYSTAB_INDEX_EXTRA, 0, t->id(), 1, index->index_id) < 0) {
    return false;
  }
  const int32_t n = cat_delete_rows_by_two_keys(db, SYSTAB_INDEXES, 0, t->id(), 1, index->index_id);
  if (n < 0) return false;
  if (n != 1) fatal_internal_error(CHECK_CAT_INDEX_ROW_COUNT, "an index drop did not remove exactly one index row");
  return true;
}

// Gives back the pages of an index's tree (indexes that never reached the catalog only:
// a committed index's pages must stay until its transaction ends, since a rollback brings
// its rows back with their root).
void give_back_tree(IndexDef* index) {
  if (index->storage == nullptr) return;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  (void)index->storage->drop();
  err_restore_state(&saved);
  err_free_saved(&saved);
}

// The rows of a new stored index: its row (433 when refused) and its column rows.
uint32_t insert_index_rows(Database* db, CatalogRow* index_row, std::vector<CatalogRow>* keys, CatalogRowId* at) {
  if (cat_insert_system_row(db, at, SYSTAB_INDEXES, *index_row, true) != 1) {
    uint32_t length = 0;
    const char* name = index_row->text(6, &length);
    const std::string text(name != nullptr ? name : "", length);
    err_clear();
    err_set1(ERR_INDEX_NOT_RECORDED, text.c_str());
    return ERR_INDEX_NOT_RECORDED;
  }
  CatalogRowId column_at;
  for (CatalogRow& key : *keys) {
    if (cat_insert_system_row(db, &column_at, SYSTAB_INDEX_COLUMNS, key, true) != 1) {
      fatal_internal_error(CHECK_CAT_INDEX_COLUMN_ROW, "an index column row could not be inserted");
    }
  }
  return ERR_SUCCESS;
}

// Whether a SYSTAB_FOREIGN_KEYS row of the table has the role name.
int role_name_used(Database* db, uint32_t table_id, const std::string& role) {
  CatalogCursor cursor(db, SYSTAB_FOREIGN_KEYS);
  if (!cursor) return -1;
  tcur_key_value(cursor.get(), 0, table_id);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
    uint32_t length = 0;
    const char* text = row.text(6, &length);
    if (text != nullptr && length == role.size() && strncasecmp(text, role.data(), length) == 0) return 1;
  }
  return err_pending() ? -1 : 0;
}

// A free role name for a new foreign key: the base, then the base followed by 1, 2, ...
// An empty string with 434 recorded when none of the tries is free.
std::string free_role_name(TableDef* t, const char* base) {
  std::string stem(base != nullptr ? base : "");
  if (stem.size() > CAT_ROLE_BASE_MAX_BYTES) {
    size_t cut = CAT_ROLE_BASE_MAX_BYTES;
    // Never inside a multi-byte character.
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  for (uint32_t n = 0; n < CAT_ROLE_NAME_TRIES; ++n) {
    const std::string candidate = n == 0 ? stem : stem + std::to_string(n);
    bool used = false;
    for (IndexDef* i = t->indexes; i != nullptr && !used; i = i->next) {
      used = (i->flags & IDX_FOREIGN_KEY) != 0 && i->name != nullptr && strcasecmp(name_text(i->name), candidate.c_str()) == 0;
    }
    if (!used && !no_catalog_rows(t)) {
      const int in_rows = role_name_used(t->database, t->id(), candidate);
      if (in_rows < 0) return std::string();
      used = in_rows > 0;
    }
    if (!used) return candidate;
  }
  err_set1(ERR_VARIABLE_DECLARED, stem.c_str());
  return std::string();
}

// The id of a new foreign key: past the table's own ids, past the unique keys of the
// primary table and past the foreign keys that reference the primary table.
int64_t new_key_id(TableDef* t, uint32_t primary_table) {
  uint32_t candidate = cat_next_index_id(t);
  if (no_catalog_rows(t)) return candidate;
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  {
    CatalogCursor cursor(db, SYSTAB_INDEXES);
    if (!cursor) return -1;
    tcur_key_value(cursor.get(), 0, primary_table);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
      const uint32_t id = cat_value_id(d, row.number(1), false);
      if (row.letter(4) == CAT_INDEX_UNIQUE_CONSTRAINT && id >= candidate) candidate = id + 1;
    }
  }
  {
    CatalogCursor cursor(db, SYSTAB_FOREIGN_KEYS);
    if (!cursor) return -1;
    tcur_key_value(cursor.get(), 2, primary_table);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
      const uint32_t id = cat_value_id(d, row.number(1), false);
      if (id >= candidate) candidate = id + 1;
    }
  }
  return err_pending() ? -1 : int64_t{candidate};
}

// Stores an index's changed option word in its catalog row.
bool store_option_word(IndexDef* index) {
  TableDef* t = index->table;
  if (t == nullptr || no_catalog_rows(t)) return true;
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  if (!d->has_capability(DB_CAP_INDEX_DEFAULT)) return true;
  if (index->is_primary_key()) return cat_set_table_index_default(db, t->row_id, index->option_word);
  if (index->row_id.page == 0 && index->row_id.slot == 0) return true;  // no row yet: the creation writes it
  if ((index->flags & IDX_FOREIGN_KEY) != 0) return cat_set_fk_option_word(db, index->row_id, index->option_word);
  return cat_set_index_option_word(db, index->row_id, index->option_word);
}

}  // namespace

// ---- Ids and key flags --------------------------------------------------------------------

uint32_t cat_next_index_id(TableDef* table) {
  cat_table_ensure_indexes(table);
  uint32_t highest = 0;
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) highest = std::max(highest, i->index_id);
  return highest + 1;
}

uint32_t cat_long_key_limit(uint32_t page_size) { return std::min<uint32_t>(page_size / 8 - 6, 250); }

bool cat_index_update_key_flags(IndexDef* index) {
  TableDef* t = index->table;
  if (t == nullptr || t->database == nullptr || table_id_is_system(t->id())) return true;
  Database* db = t->database;
  if (!db_dictionary(db)->has_capability(IDX_FORMAT_TRIE_AVAILABLE)) return true;
  const uint16_t before = index->option_word;
  uint16_t word = before;
  if ((word & IDX_OPTION_CHOSEN) == 0 && (index->flags & IDX_BUILD_PENDING) == 0) {
    // The database's page size as its header gives it.
    const uint32_t page_size = db->header.page_size != 0 ? db->header.page_size : (1u << db->page_shift);
    const uint32_t limit = cat_long_key_limit(page_size);
    uint32_t room = limit + 1;
    for (uint32_t k = 0; k < index->key_count; ++k) {
      const ColumnDef* c = index->keys[k].column;
      const uint32_t need =
          (c != nullptr && c->type.descriptor != nullptr ? c->type.descriptor->max_stored_size(c->type.param) : 0) + 1u;
      if (need > room) {
        room = 0;
        break;
      }
      room -= need;
    }
    const uint32_t used = limit - room + 1;
    word = static_cast<uint16_t>(word & ~IDX_OPTION_KIND_MASK);
    if (used > IDX_LONG_KEY_MIN_BYTES && used < limit) word |= IDX_OPTION_KIND_TRIE;
  }
  // A foreign key's entries follow the form of the key it references.
  if ((index->flags & IDX_FOREIGN_KEY) != 0 && index->referenced_index != nullptr &&
      ((index->referenced_index->option_word ^ word) & IDX_OPTION_KIND_TRIE) != 0) {
    word = static_cast<uint16_t>(index->referenced_index->option_word & ~IDX_OPTION_CHOSEN);
  }
  if (word == before) return true;
  index->option_word = word;
  // The storage's key layout depends on the prefix limit (the low byte), which is not
  // changed here; the form bits choose a page form only where the database's format
  // offers one, and the storage is described without it.
  return store_option_word(index);
}

// ---- The pending-build mark ----------------------------------------------------------------

namespace {

// Tables whose pending work is kept in the catalog: stored user tables.
bool keeps_pending_rows(const TableDef* t) {
  return t->database != nullptr && !table_id_is_system(t->id()) && !no_catalog_rows(t) &&
         t->kind == TABLE_KIND_BASE;
}

// Whether catalog rows can be written now (a change without a transaction writes none; its
// own rows are refused later with the change's error).
bool pending_rows_writable() {
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  CatalogTxn txn;
  const bool writable = cat_current_txn(&txn);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return writable;
}

}  // namespace

bool cat_mark_index_build(TableDef* t, IndexDef* index, bool pending) {
  if (!keeps_pending_rows(t) || !pending_rows_writable()) {
    index->flags = pending ? (index->flags | IDX_BUILD_PENDING) : (index->flags & ~IDX_BUILD_PENDING);
    return true;
  }
  const int32_t table_id = static_cast<int32_t>(t->id());
  if (pending) {
    if (objval_write_int(t->database, CAT_OBJVAL_TABLE_NAME, table_id, OBJVAL_KIND_INDEX_BUILD, index->index_id) != 1 &&
        err_pending()) {
      return false;
    }
    index->flags |= IDX_BUILD_PENDING;
    return true;
  }
  // Cleared after a failed build too: the build's error stays the caller's.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  (void)objval_delete(t->database, CAT_OBJVAL_TABLE_NAME, table_id, OBJVAL_KIND_INDEX_BUILD);
  const bool ok = !err_pending();
  if (ok) err_restore_state(&saved);
  err_free_saved(&saved);
  if (ok) index->flags &= ~IDX_BUILD_PENDING;
  return ok;
}

void cat_table_note_pending_build(TableDef* t) {
  if (!keeps_pending_rows(t) || t->indexes == nullptr) return;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  int64_t id = 0;
  if (objval_read_int(t->database, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(t->id()), OBJVAL_KIND_INDEX_BUILD, &id) ==
      1) {
    for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
      if ((x->flags & IDX_FOREIGN_KEY) == 0 && int64_t{x->index_id} == id) x->flags |= IDX_BUILD_PENDING;
    }
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
}

bool cat_table_build_pending(const TableDef* t) {
  for (const IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_BUILD_PENDING) != 0) return true;
  }
  return false;
}

// ---- Rows ------------------------------------------------------------------------------------

int32_t cat_delete_rows_by_two_keys(Database* db, uint32_t table, uint32_t column_a, int64_t value_a,
                                    uint32_t column_b, int64_t value_b) {
  const CatRowKey keys[2] = {{column_a, value_a}, {column_b, value_b}};
  return cat_delete_rows_matching(db, table, keys, 2);
}

namespace {

struct ReferencingKey {
  uint32_t table;
  uint32_t key;
};

// The referencing keys' rows deleted (see cat_drop_referencing_fks); the keys in *found.
bool drop_referencing_rows(Database* db, uint32_t table_id, const IndexDef* key, std::vector<ReferencingKey>* found) {
  DbDictionary* d = db_dictionary(db);
  {
    CatalogCursor cursor(db, SYSTAB_FOREIGN_KEYS);
    if (!cursor) return false;
    tcur_key_value(cursor.get(), 2, table_id);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) != 0) {
      if (row_references(d, row, key)) {
        found->push_back(ReferencingKey{cat_value_id(d, row.number(0), true), cat_value_id(d, row.number(1), false)});
      }
    }
    if (err_pending()) return false;
  }
  for (const ReferencingKey& f : *found) {
    // The foreign table's definition is read again after a rollback.
    if (f.table != table_id && !note_definition_changed(db, f.table)) return false;
    if (!delete_fk_rows(db, f.table, f.key, table_id)) return false;
  }
  return true;
}

// The loaded definitions of the keys lose them (linked to the referenced key or not).
void forget_referencing_keys(Database* db, const std::vector<ReferencingKey>& keys) {
  for (const ReferencingKey& f : keys) {
    TableDef* t = cat_get_loaded_table(db, f.table);
    if (t == nullptr) continue;
    for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
      if ((x->flags & IDX_FOREIGN_KEY) != 0 && x->index_id == f.key) {
        unlink_index(t, x);
        idx_free(x);
        break;
      }
    }
    t->release();
  }
}

}  // namespace

int32_t cat_drop_referencing_fks(Database* db, uint32_t table_id, const IndexDef* key) {
  std::vector<ReferencingKey> found;
  if (!drop_referencing_rows(db, table_id, key, &found)) return -1;
  return static_cast<int32_t>(found.size());
}

// ---- Drops -----------------------------------------------------------------------------------

uint32_t cat_drop_index_rows(TableDef* t, IndexDef* index) {
  Database* db = t->database;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  const bool rows = !no_catalog_rows(t);
  bool ok = !rows || note_definition_changed(db, t->id());
  // An index whose build never finished takes its pending-work row with it.
  if (ok && (index->flags & IDX_BUILD_PENDING) != 0) ok = cat_mark_index_build(t, index, false);
  if ((index->flags & IDX_FOREIGN_KEY) != 0) {
    if (rows && ok) ok = delete_fk_rows(db, t->id(), index->index_id, index->referenced_table_id);
    idx_unlink_fk(index);
  } else {
    std::vector<ReferencingKey> referencing;
    if (rows && ok) {
      ok = drop_referencing_rows(db, t->id(), index, &referencing);
      // The keys' definitions leave their loaded tables, whether linked to the index or not.
      forget_referencing_keys(db, referencing);
      if (ok && !index->is_primary_key()) ok = delete_index_rows(t, index);
    }
    // The referencing keys' definitions leave their tables (their rows went above).
    if (index->referencing_head != nullptr) idx_free_referencing_fks(index);
  }
  // Row changes through the table's binding no longer touch the index.
  if ((index->flags & IDX_FOREIGN_KEY) == 0 && index->storage != nullptr) db_table_indexes_changed(db, t->id());
  const uint32_t status = ok ? uint32_t{ERR_SUCCESS} : status_or(ERR_FATAL);
  // A declared temporary table's tree is its own and goes with the index; a stored
  // table's tree stays until the transaction ends (a rollback brings its rows back) and
  // goes back after its commit.
  if (!rows) give_back_tree(index);
  const bool held = rows && ok && (index->flags & IDX_FOREIGN_KEY) == 0 && cat_release_index_pages_at_commit(t, index);
  if (!held) idx_free(index);
  // The caller's pending error comes back unless the drop's own failure is to be reported.
  if (ok) err_restore_state(&saved);
  err_free_saved(&saved);
  return status;
}

bool cat_unlink_index(TableDef* table, IndexDef* index) {
  return table != nullptr && index != nullptr && unlink_index(table, index);
}

uint32_t cat_drop_index_reload_triggers(TableDef* table, IndexDef* index) {
  if (!cat_unlink_index(table, index)) {
    err_set(ERR_INDEX_NOT_FOUND);
    return ERR_INDEX_NOT_FOUND;
  }
  uint32_t status = cat_drop_index_rows(table, index);
  // The foreign keys that referenced the index took their referential triggers of this
  // table with them; the definition stays loaded, so its lists are read again.
  if (status == ERR_SUCCESS && !cat_reload_triggers_after_key_change(table)) status = status_or(ERR_FATAL);
  return status;
}

uint32_t cat_drop_index_def(Database* db, uint32_t table_id, uint32_t index_id) {
  (void)db;
  uint32_t status = ERR_SUCCESS;
  TableDef* t = table_for_change(table_id, &status);
  if (t == nullptr) return status;
  cat_table_ensure_indexes(t);
  IndexDef* index = nullptr;
  for (IndexDef* i = t->indexes; i != nullptr && index == nullptr; i = i->next) {
    if (i->index_id == index_id && (i->flags & IDX_FOREIGN_KEY) == 0 && !i->is_primary_key()) index = i;
  }
  if (index == nullptr) {
    t->release();
    err_set1(ERR_INDEX_NOT_FOUND, std::to_string(index_id).c_str());
    return ERR_INDEX_NOT_FOUND;
  }
  status = cat_drop_index_reload_triggers(t, index);
  t->release();
  return status;
}

uint32_t cat_drop_foreign_key_on(TableDef* t, const char* role_name) {
  cat_table_ensure_indexes(t);
  IndexDef* fk = nullptr;
  for (IndexDef* i = t->indexes; i != nullptr && fk == nullptr; i = i->next) {
    if ((i->flags & IDX_FOREIGN_KEY) != 0 && i->name != nullptr && strcasecmp(name_text(i->name), role_name) == 0) fk = i;
  }
  if (fk == nullptr) {
    err_set1(ERR_COLUMN_NOT_FOUND, role_name);
    return ERR_COLUMN_NOT_FOUND;
  }
  // The primary table is held exclusively while its key loses a reference.
  TableDef* primary = nullptr;
  if (fk->referenced_table_id != t->id()) {
    uint32_t status = ERR_SUCCESS;
    primary = cat_get_table_status(&status, fk->referenced_table_id, LK_MODE_EXCLUSIVE);
    if (primary == nullptr) return status == ERR_SUCCESS ? status_or(ERR_TABLE_NOT_FOUND) : status;
  }
  unlink_index(t, fk);
  uint32_t status = cat_drop_index_rows(t, fk);
  if (primary != nullptr) {
    // The primary table's referential triggers are read again from its rows.
    if (status == ERR_SUCCESS && !cat_reload_triggers_after_key_change(primary)) status = status_or(ERR_FATAL);
    primary->release();
  }
  return status;
}

uint32_t cat_drop_foreign_key(Database* db, uint32_t table_id, const char* role_name) {
  (void)db;
  uint32_t status = ERR_SUCCESS;
  TableDef* t = table_for_change(table_id, &status);
  if (t == nullptr) return status;
  status = cat_drop_foreign_key_on(t, role_name);
  t->release();
  return status;
}

// ---- Creation --------------------------------------------------------------------------------

uint32_t cat_create_index(Database* db, CatalogRow* index_row, const char* name, std::vector<CatalogRow>* keys,
                          bool refuse_system, uint32_t* out_index_id) {
  (void)db;
  *out_index_id = 0;
  uint32_t status = ERR_SUCCESS;
  TableDef* t = table_for_change(static_cast<uint32_t>(index_row->number(0)), &status);
  if (t == nullptr) return status;
  status = cat_create_index_on(t, index_row, name, keys, refuse_system, out_index_id);
  t->release();
  return status;
}

uint32_t cat_create_index_on(TableDef* t, CatalogRow* index_row, const char* name, std::vector<CatalogRow>* keys,
                             bool refuse_system, uint32_t* out_index_id) {
  *out_index_id = 0;
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  if (refuse_system && refused_for_change(t)) return refuse_system_table(t);
  // A name wider than the catalog's column is not cut: its row is refused (433).
  const std::string index_name(name != nullptr ? name : "");
  cat_table_ensure_indexes(t);
  const int taken = index_name_used(t, index_name.c_str());
  if (taken != 0) {
    if (taken > 0) err_set1(ERR_VARIABLE_DECLARED, index_name.c_str());
    return status_or(ERR_VARIABLE_DECLARED);
  }
  const bool rows = !no_catalog_rows(t);
  const uint32_t table_id = t->id();
  const uint32_t index_id = cat_next_index_id(t);
  const char uniqueness = index_row->letter(4);
  index_row->set_number(1, index_id);
  index_row->set_text(6, index_name.c_str(), static_cast<uint32_t>(index_name.size()));
  for (size_t k = 0; k < keys->size(); ++k) {
    CatalogRow& key = (*keys)[k];
    key.set_number(0, table_id);
    key.set_number(1, index_id);
    key.set_number(2, static_cast<int64_t>(k));
  }
  // The key layout the tree is built with is the one its definition reads it with later:
  // the option word goes into the row (the table's default unless the caller chose one).
  if (rows) {
    uint16_t option_word = t->index_default;
    if (d->has_capability(DB_CAP_INDEX_DEFAULT)) {
      if (!index_row->is_null(10)) option_word = static_cast<uint16_t>(index_row->number(10));
      index_row->set_number(10, option_word);
    }
  }

  IndexDef* index = nullptr;
  if (!rows) {
    // The connection's own table: a definition in memory with pages of its own.
    index = idx_from_index_row_named(t, *index_row, CatalogRowId{});
  } else {
    const uint32_t root = d->storage != nullptr ? d->storage->allocate_index_root(db, t) : 0;
    if (root == 0) return status_or(ERR_FATAL);
    index_row->set_number(2, root);
    // The definition's long-key bits go into the row before the tree is built with them.
    index = idx_from_index_row_named(t, *index_row, CatalogRowId{});
  }
  bool made = index != nullptr;
  for (size_t k = 0; made && k < keys->size(); ++k) made = idx_add_key_column_values(t, index, (*keys)[k]);
  if (made && t->storage != nullptr) made = cat_index_update_key_flags(index);
  if (!made) {
    if (index != nullptr) idx_free(index);
    return status_or(ERR_FATAL);
  }
  if (rows && d->has_capability(DB_CAP_INDEX_DEFAULT)) index_row->set_number(10, index->option_word);

  // The tree from the table's rows, with the pending-build mark on while a table that holds
  // rows has it built (its row goes with the transaction when the build never ends; an
  // empty table's build, as in CREATE TABLE, writes nothing that could be cut short).
  if (index->root_page != 0 && t->storage != nullptr) {
    const bool marked = t->storage->live_rows != 0;
    if (marked && !cat_mark_index_build(t, index, true)) {
      give_back_tree(index);
      idx_free(index);
      return status_or(ERR_FATAL);
    }
    const uint32_t built = build_index_tree(t, index_id, index->root_page, uniqueness, *keys, index->option_word);
    const bool cleared = !marked || cat_mark_index_build(t, index, false);
    if (built != ERR_SUCCESS) {
      idx_free(index);
      return status_or(built);
    }
    if (!cleared) {
      give_back_tree(index);
      idx_free(index);
      return status_or(ERR_FATAL);
    }
  }
  if (rows) {
    CatalogRowId at;
    const uint32_t written = insert_index_rows(db, index_row, keys, &at);
    if (written != ERR_SUCCESS) {
      give_back_tree(index);
      idx_free(index);
      return written;
    }
    index->row_id = at;
    CatalogTxn txn;
    if (cat_current_txn(&txn)) {
      txn.undo->record_index_created(static_cast<int32_t>(table_id), index_id);
      // The tree was built on pages no log record describes: the commit checkpoints first
      // (txn_end.h).
      if (txn.txn != nullptr) txn.txn->flags |= TXN_CONN_DEFINITION_PAGES;
    }
    err_clear();
  }
  // The loaded definition takes the index as its rows describe it (a reload would lose the
  // table's figures not yet saved); a rollback drops it again (cat_forget_index_def).
  if (!cat_index_attach(index)) {
    idx_free(index);
    return status_or(ERR_FATAL);
  }
  link_index_after_primary(t, index);
  // Row changes through the table's binding keep the new index in step from now on.
  if (rows) db_table_indexes_changed(db, table_id);
  *out_index_id = index_id;
  return ERR_SUCCESS;
}

uint32_t cat_create_foreign_key(Database* db, CatalogRow* key_row, const char* base_name, uint32_t referenced_key,
                                std::vector<CatalogRow>* columns, bool refuse_system, uint32_t* out_key_id) {
  (void)db;
  *out_key_id = 0;
  uint32_t status = ERR_SUCCESS;
  TableDef* t = table_for_change(static_cast<uint32_t>(key_row->number(0)), &status);
  if (t == nullptr) return status;
  status = cat_create_foreign_key_on(t, key_row, base_name, referenced_key, columns, refuse_system, out_key_id);
  t->release();
  return status;
}

uint32_t cat_create_foreign_key_on(TableDef* t, CatalogRow* key_row, const char* base_name,
                                   uint32_t referenced_key, std::vector<CatalogRow>* columns, bool refuse_system,
                                   uint32_t* out_key_id) {
  *out_key_id = 0;
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  if (refuse_system && refused_for_change(t)) return refuse_system_table(t);
  cat_table_ensure_indexes(t);
  const uint32_t table_id = t->id();
  const uint32_t primary_id = cat_value_id(d, key_row->number(2), true);
  const bool rows = !no_catalog_rows(t);

  // The key id.
  const int64_t key_id = new_key_id(t, primary_id);
  if (key_id < 0) return status_or(ERR_FATAL);
  key_row->set_number(1, key_id);

  // The role name: given, or made from the base (the primary table's name by default).
  uint32_t given_length = 0;
  const char* given = key_row->text(6, &given_length);
  std::string role;
  if (given != nullptr && given_length != 0) {
    // A name wider than the catalog's column is not cut: its row is refused (434).
    role.assign(given, given_length);
  } else {
    std::string base = base_name != nullptr ? std::string(base_name) : std::string();
    if (base_name == nullptr) {
      InternedName* primary_name = cat_table_name_by_id(db, primary_id);
      if (primary_name != nullptr) {
        base = name_text(primary_name);
        name_release(primary_name);
      }
    }
    role = free_role_name(t, base.c_str());
    if (role.empty()) return status_or(ERR_VARIABLE_DECLARED);
  }
  key_row->set_text(6, role.data(), static_cast<uint32_t>(role.size()));
  // Foreign keys keep no tree of their own: the row path checks them through the
  // referenced key.
  key_row->set_number(3, 0);
  if ((d->capabilities & (DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_WIDE_IDS)) != 0) {
    key_row->set_number(CAT_FK_REFERENCED_KEY_COLUMN, referenced_key);
  }
  if (d->has_capability(DB_CAP_INDEX_DEFAULT) && key_row->is_null(CAT_FK_OPTION_WORD_COLUMN)) {
    key_row->set_number(CAT_FK_OPTION_WORD_COLUMN, t->index_default);
  }
  for (CatalogRow& column : *columns) {
    column.set_number(0, table_id);
    column.set_number(1, key_id);
  }

  IndexDef* fk = idx_from_fk_row(t, *key_row, CatalogRowId{});
  if (fk == nullptr) return status_or(ERR_FATAL);
  fk->reference_word_b = referenced_key;
  bool made = true;
  for (size_t k = 0; made && k < columns->size(); ++k) made = idx_add_fk_column_values(t, fk, (*columns)[k]);
  if (!made) {
    idx_free(fk);
    return status_or(ERR_FATAL);
  }
  // Linked to the key it references when that table is loaded (else on demand).
  if (primary_id == table_id) {
    cat_fk_link_referenced(t, fk);
  } else if (TableDef* r = cat_get_loaded_table(db, primary_id)) {
    if (r->has_flag(TDEF_INDEXES_LOADED)) cat_fk_link_referenced(r, fk);
    r->release();
  }
  if (t->storage != nullptr && !cat_index_update_key_flags(fk)) {
    idx_free(fk);
    return status_or(ERR_FATAL);
  }
  if (rows) {
    if (d->has_capability(DB_CAP_INDEX_DEFAULT)) key_row->set_number(CAT_FK_OPTION_WORD_COLUMN, fk->option_word);
    CatalogRowId at;
    if (!note_definition_changed(db, table_id) || cat_insert_system_row(db, &at, SYSTAB_FOREIGN_KEYS, *key_row, true) != 1) {
      idx_free(fk);
      err_clear();
      err_set1(ERR_VARIABLE_DECLARED, role.c_str());
      return ERR_VARIABLE_DECLARED;
    }
    fk->row_id = at;
    CatalogRowId column_at;
    for (CatalogRow& column : *columns) {
      if (cat_insert_system_row(db, &column_at, SYSTAB_FK_COLUMNS, column, true) != 1) {
        fatal_internal_error(CHECK_CAT_FK_COLUMN_ROW, "a foreign-key column row could not be inserted");
      }
    }
  }
  cat_table_append_index(t, fk);
  *out_key_id = static_cast<uint32_t>(key_id);
  return ERR_SUCCESS;
}
