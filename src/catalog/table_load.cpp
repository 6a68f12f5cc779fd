// Building table definitions from SYSTAB_TABLES rows and loading them whole (columns,
// primary index, row width), shared through the table lists.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "catalog/catalog_row.h"
#include "catalog/catalog_text.h"
#include "catalog/column_def.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/parsed_text_holder.h"
#include "catalog/table_def.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "values/type_codes.h"

namespace {

// Turns catalog rows into table definitions that tasks share. cat_table_load looks in the
// database's list first; failing that, it reads the SYSTAB_TABLES row and builds through
// cat_table_from_tables_row and cat_table_from_row, which link a named definition into its list
// before its storage and columns exist. cat_table_complete_load then reads the columns and marks
// it loaded. Tasks that meet the unfinished definition wait in join_list, so a builder has to end
// with the loaded mark or with cat_table_abandon_load. An out flag of 1 tells the caller to stop
// building: another task's finished definition was returned or, with null, building failed.
std::atomic<ConnectionTableListFn> g_connection_list{nullptr};

// Row positions of SYSTAB_TABLES that differ between 16-bit (n) and 32-bit (w) ids.
struct TablesRowLayout {
  uint32_t name, type, definition, flag_text, remote_flag, location, location_letter, location_number,
      storage_class, index_default, provider_object;
};

TablesRowLayout tables_layout(const DbDictionary* d) {
  // Wide rows keep overflow pages and page counts in positions 7 to 10, which pushes everything
  // from the name on by four: the name is at 7 in a narrow row and at 11 in a wide one, the
  // provider object at 18 or 22.
  uint32_t s = d->wide_ids() ? 4 : 0;
  return TablesRowLayout{7 + s,  8 + s,  9 + s,  11 + s, 12 + s, 13 + s,
                         14 + s, 15 + s, 16 + s, 17 + s, 18 + s};
}

// The table's storage, from the database's cache for ids 0..7; the figures of the row are
// loaded for the first two definitions that use one storage object.
bool attach_storage(Database* db, DbDictionary* d, TableDef* t, const CatalogRow& row) {
  DictionaryStorage* s = d->storage;
  if (s == nullptr) {
    service_unavailable("create_table_storage");
    return false;
  }
  uint32_t id = t->id();
  bool cached = id < SYSTAB_CACHED_STORAGE_COUNT;
  TableStorage* storage = nullptr;
  uint32_t users = 0;
  if (cached) {
    // The lock is held across the creation, so two tasks that define the same low id at once end
    // up with one storage object instead of overwriting each other's slot.
    QueueLockGuard guard(&d->storage_cache_lock);
    storage = d->storage_cache[id];
    if (storage == nullptr) {
      storage = s->create_table_storage(db, t);
      if (storage == nullptr) return false;
      s->storage_add_use(storage);  // the cache's own use, dropped at database close
      d->storage_cache[id] = storage;
    }
    // The cache's own use is subtracted, leaving the number of definitions. For a fresh slot the
    // count goes 1 (cache), 2 (this definition), so users is 1.
    users = s->storage_add_use(storage) - 1;
  } else {
    storage = s->create_table_storage(db, t);
    if (storage == nullptr) return false;
    users = s->storage_add_use(storage);
  }
  t->storage = storage;
  // With a third definition users is 3 and the figures stay as they are in the shared object,
  // because the row may be older than what the storage counts by now. Uncached storage is new
  // here, has one user and so goes on to load them.
  if (users > 2) return true;

  TableStorageFigures f;
  f.primary_first = static_cast<uint32_t>(row.number(3));
  f.primary_last = static_cast<uint32_t>(row.number(4));
  // Narrow databases hold a 32-bit signed count, so the cell is cut to 32 bits and sign-extended:
  // a cell of 4294967295 becomes -1. In a wide database the same cell stays 4294967295.
  f.row_count = d->wide_ids() ? row.number(2) : static_cast<int64_t>(static_cast<int32_t>(row.number(2)));
  f.wide = d->wide_ids();
  if (f.wide) {
    f.overflow_first = static_cast<uint32_t>(row.number(7));
    f.overflow_last = static_cast<uint32_t>(row.number(8));
    f.primary_pages = static_cast<uint32_t>(row.number(9));
    f.overflow_pages = static_cast<uint32_t>(row.number(10));
  }
  TablesRowLayout l = tables_layout(d);
  if (d->has_capability(DB_CAP_PROVIDER_OBJECT)) f.provider_object = static_cast<uint32_t>(row.number(l.provider_object));
  // Every user base table is counted: the floor is the one rule of table_id_is_system.
  if (t->kind == TABLE_KIND_BASE && !table_id_is_system(id)) s->register_page_counts(db, t);
  return s->storage_load_figures(storage, f);
}

// Declared temporary tables live in their connection's list (unless the database has no
// files); every other table in the list of the database it belongs to. A global temporary
// table's definition is shared like a stored table's (its rows are each connection's own,
// new_tables.h), so a change to it reaches every connection.
TableList* list_for_kind(DbDictionary* d, int32_t kind) {
  // This choice also decides who can find the definition again: cat_table_load searches the
  // database's list, so a declared temporary table kept in the connection's list is not found
  // there.
  if (kind == TABLE_KIND_TEMP_LOCAL && !d->has_runtime_flag(DB_RUN_NO_FILES)) return cat_table_list_for(true);
  return &d->tables;
}

// Links `fresh` into the list, or answers the definition another task put there (loaded,
// with a reference) after waiting for its load. Null `fresh` result: linked.
TableDef* join_list(TableList* list, uint32_t table_id, TableDef* fresh) {
  for (;;) {
    // The search, the insertion and the taking of a reference happen under one hold of the list's
    // mutex. Otherwise two tasks could both miss the id and link it twice, or a found definition
    // could be freed before it is referenced.
    if (list->uses_lock != 0) mtx_lock(&list->mutex);
    TableDef** link = &list->head;
    while (*link != nullptr && (*link)->id() != table_id) link = &(*link)->next;
    TableDef* found = *link;
    if (found == nullptr) {
      // From here on other tasks can find this definition although it has neither storage nor
      // columns yet. They are held back by the load state below, not by the list's mutex.
      fresh->add_ref();  // the list's reference
      fresh->owning_list = list;
      fresh->next = list->head;
      list->head = fresh;
      if (list->uses_lock != 0) mtx_unlock(&list->mutex);
      return nullptr;
    }
    // Tables in use are found first.
    *link = found->next;
    // The entry was unlinked through `link` first, which also works when it is already the head:
    // the head becomes its successor, and then the entry is put before that again.
    found->next = list->head;
    list->head = found;
    found->add_ref();
    if (list->uses_lock != 0) mtx_unlock(&list->mutex);

    // The list's mutex is released before this wait, since the loader needs the list to take out a
    // definition it gives up. The reference taken above keeps `found` alive meanwhile.
    lock_acquire(&found->load_lock);
    // The condition is tested again after each wakeup, because a wakeup alone does not say whether
    // the load finished, was given up or is still running.
    while (found->load_state == TableLoadState::Loading && !found->has_flag(TDEF_LOADED)) {
      cond_wait(&found->load_waiters, &found->load_lock);
    }
    bool loaded = found->has_flag(TDEF_LOADED);
    lock_release(&found->load_lock);
    if (loaded) return found;
    // The loader gave up and took the definition out of the list: look again (and build
    // it ourselves when nobody else has). A full release: ours may be the last reference.
    found->release();
  }
}

}  // namespace

void cat_set_connection_table_list(ConnectionTableListFn routine) {
  // The release store pairs with the acquire loads in the readers, so a task that sees the routine
  // also sees what was set up before it was installed.
  g_connection_list.store(routine, std::memory_order_release);
}

TableList* cat_connection_tables_if_any() {
  ConnectionTableListFn routine = g_connection_list.load(std::memory_order_acquire);
  // A missing routine simply means there are no connection tables here, while cat_table_list_for
  // reports the same case as an unavailable service. Use this form where having no list is a
  // normal answer.
  return routine == nullptr ? nullptr : routine();
}

int DictionaryStorage::database_file_state(Database*, uint32_t file_number) {
  // File 15 is the one that temporary and internal tables are placed in here, so they find their
  // file open without any open request.
  return file_number == 0 || file_number == 15 ? DBFILE_STATE_OPEN : DBFILE_STATE_CLOSED;
}

void DictionaryStorage::free_table_page(Database*, uint32_t, uint32_t) { service_unavailable("free_table_page"); }

bool DictionaryStorage::open_database_file(Database*, uint32_t, const char*) {
  service_unavailable("open_database_file");
  return false;
}

bool DictionaryStorage::create_database_file(Database*, uint32_t, const char*) {
  service_unavailable("create_database_file");
  return false;
}

TableList* cat_table_list_for(bool connection) {
  if (connection) {
    ConnectionTableListFn routine = g_connection_list.load(std::memory_order_acquire);
    if (routine == nullptr) {
      service_unavailable("cat_table_list_for");
      return nullptr;
    }
    return routine();
  }
  Database* db = db_current();
  return db == nullptr ? nullptr : &db_dictionary(db)->tables;
}

uint32_t cat_value_id(const DbDictionary* d, int64_t cell, bool table_id) {
  if (d->wide_ids()) return static_cast<uint32_t>(cell);
  // A narrow cell may arrive sign-extended, so just its low 16 bits count. A cell of -1 gives
  // 0xFFFF; as a table id that is widened to 0xFFFFFFFF, the id that tables without a catalog id
  // carry in both formats, while as an owner it stays 0xFFFF.
  uint32_t narrow = static_cast<uint32_t>(cell) & 0xFFFF;
  return table_id && narrow == 0xFFFF ? 0xFFFFFFFFu : narrow;
}

void cat_dictionary_release_storage_cache(Database* db) {
  DbDictionary* d = db_dictionary(db);
  QueueLockGuard guard(&d->storage_cache_lock);
  for (TableStorage*& storage : d->storage_cache) {
    // This drops the use attach_storage added for the cache itself. Definitions that still hold
    // the storage have their own uses, and the cleared slot makes a later definition create a new
    // object.
    if (storage != nullptr && d->storage != nullptr) d->storage->storage_release(storage);
    storage = nullptr;
  }
}

TableDef* cat_table_from_row(Database* db, const CatalogRow& row, InternedName* name, int32_t kind, int* out_flag,
                             int32_t storage_class) {
  *out_flag = 0;
  DbDictionary* d = db_dictionary(db);
  TablesRowLayout l = tables_layout(d);

  auto* t = new TableDef();
  // The fields up to the list step are filled in while no other task can see the definition.
  // Whatever a finder reads without waiting, above all the id compared in join_list, has to be set
  // before that step.
  t->kind = kind;
  t->storage_class = storage_class;
  t->file_number = static_cast<uint16_t>(row.number(1));
  if (storage_class == STORAGE_CLASS_LOCAL) t->set_flag(TDEF_HAS_STORAGE);
  t->owner = cat_value_id(d, row.number(6), false);
  uint32_t id = cat_value_id(d, row.number(0), true);
  t->table_id.store(id, std::memory_order_relaxed);
  t->name = name;
  // The definition takes its own reference, so callers still release the one they got from
  // interning, whether or not this call succeeds.
  if (name != nullptr) name_add_ref(name);
  t->database = db;
  // Marks the width as not computed yet; cat_table_compute_row_width replaces it once the columns
  // are known.
  t->row_width = -1;
  if (kind == TABLE_KIND_BASE && t->owner != 0) t->set_flag(TDEF_OWNED_BASE | TDEF_OWNED_BASE_OR_59);
  if (id == SYSTAB_COLUMN_STATS) t->set_flag(TDEF_OWNED_BASE_OR_59);
  // Definitions are built by several tasks at once, so the bit is added atomically and flags set
  // by others meanwhile are kept.
  if (!table_id_is_system(id)) d->runtime_flags.fetch_or(DB_RUN_HAS_USER_TABLES, std::memory_order_relaxed);

  if (storage_class == STORAGE_CLASS_REMOTE) {
    uint32_t length = 0;
    const char* location = row.text(l.location, &length);
    t->location = cat_text_dup(location, length);
    t->location_letter = row.letter(l.location_letter);
    if (row.letter(l.remote_flag) == 'Y') t->set_flag(TDEF_REMOTE_FLAG);
    t->location_number = static_cast<int32_t>(row.number(l.location_number));
  } else {
    t->location_number = storage_class == STORAGE_CLASS_LOCAL ? -3 : -4;
  }
  // A table's definition text is its check condition (a view's is its query).
  if (kind != TABLE_KIND_VIEW && row.has(l.definition) && !row.is_null(l.definition)) {
    uint32_t length = 0;
    const char* check = row.text(l.definition, &length);
    if (check != nullptr && length > 0) t->check_text = cat_text_dup(check, length);
  }

  // Tables without a name are not put in a list. The caller is then their sole holder, and no
  // other task can be waiting for them.
  if (name != nullptr) {
    TableList* list = list_for_kind(d, kind);
    if (list == nullptr) {
      delete t;
      *out_flag = 1;
      return nullptr;
    }
    if (TableDef* existing = join_list(list, id, t)) {
      // Another task's definition won. The new one was never linked, so it can be deleted
      // directly, and `existing` already carries a reference for the caller.
      delete t;
      *out_flag = 1;
      return existing;
    }
  }

  // From here the definition may be in a list: a failure gives it up, waking its waiters.
  if (t->has_flag(TDEF_HAS_STORAGE) && !attach_storage(db, d, t, row)) {
    // A listed definition may have waiters and is also referenced by the list, so a plain release
    // would leave it there unfinished with those tasks still waiting.
    if (t->owning_list != nullptr) {
      cat_table_abandon_load(t);
    } else {
      t->release();
    }
    *out_flag = 1;
    return nullptr;
  }
  t->index_default = d->has_capability(DB_CAP_INDEX_DEFAULT) ? static_cast<uint16_t>(row.number(l.index_default))
                                                             : d->default_index_option;
  t->clustered_kind = 'N';
  uint32_t root = static_cast<uint32_t>(row.number(5));
  // Root page 0 stands for no primary key. The index made here knows just its root; its key
  // columns follow in cat_table_load_columns.
  if (root != 0) idx_new_primary(t, root);
  return t;
}

int32_t cat_row_storage_class(Database* db, const CatalogRow& row) {
  DbDictionary* d = db_dictionary(db);
  TablesRowLayout l = tables_layout(d);
  // Newer layouts state the class as text. Older ones have it derived: up to format 36 a table is
  // local, and after that a location that is not NULL makes it remote, so format 37 with a NULL
  // location is still local.
  if ((d->capabilities & (DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_WIDE_IDS)) != 0) {
    uint32_t length = 0;
    const char* text = row.text(l.storage_class, &length);
    return cat_storage_class_from_text(text, length);
  }
  if (d->format_version <= 36) return STORAGE_CLASS_LOCAL;
  return row.is_null(l.location) ? STORAGE_CLASS_LOCAL : STORAGE_CLASS_REMOTE;
}

TableDef* cat_table_from_tables_row(Database* db, CatalogRow* row, int* out_flag, int32_t storage_class,
                                    uint32_t* out_status) {
  *out_status = ERR_SUCCESS;
  DbDictionary* d = db_dictionary(db);
  TablesRowLayout l = tables_layout(d);
  uint32_t length = 0;
  const char* name_text = row->text(l.name, &length);
  InternedName* name = name_text == nullptr ? nullptr : name_table_intern(db_name_table(db), name_text, length);

  int32_t kind = TABLE_KIND_BASE;
  bool temporary = false;
  int64_t last_page_cell = 0;
  int64_t primary_root_cell = 0;
  if (row->text_equals(l.type, CAT_TYPE_TEXT_GLOBAL_TEMP) || row->text_equals(l.type, CAT_TYPE_TEXT_LOCAL_TEMP)) {
    kind = row->text_equals(l.type, CAT_TYPE_TEXT_GLOBAL_TEMP) ? TABLE_KIND_TEMP_GLOBAL : TABLE_KIND_TEMP_LOCAL;
    temporary = true;
    // A temporary table's catalog row keeps no pages of its own: every instance gets a
    // new first page and, when the row marks a primary key (1), a new primary-key root.
    last_page_cell = row->number(4);
    row->set_number(4, 0);
    // The page must be in the row before the definition is built, because attach_storage takes the
    // first and last page from positions 3 and 4.
    if (storage_class == STORAGE_CLASS_LOCAL && !cat_row_alloc_first_page(db, row)) {
      name_release(name);
      *out_flag = 1;
      *out_status = err_pending() ? err_current_number() : uint32_t{ERR_FATAL};
      return nullptr;
    }
    primary_root_cell = row->number(5);
    // Zeroed so that cat_table_from_row makes no primary index on the root shared by all
    // instances. With a cell of 120, the definition is first built without a primary key, then
    // gets a newly allocated root, say 340, which is also written back to position 5.
    row->set_number(5, 0);
  } else if (row->text_equals(l.type, CAT_TYPE_TEXT_VIEW)) {
    kind = TABLE_KIND_VIEW;
  } else if (row->text_equals(l.type, CAT_TYPE_TEXT_OTHER)) {
    kind = TABLE_KIND_OTHER;
  }
  TableDef* t = cat_table_from_row(db, *row, name, kind, out_flag, storage_class);
  name_release(name);
  if (t == nullptr) {
    *out_status = err_pending() ? err_current_number() : uint32_t{ERR_OBJECT_NOT_FOUND};
    return nullptr;
  }
  // A definition taken over from another task already has its own root and flags, so nothing below
  // may be applied to it a second time.
  if (*out_flag == 1) return t;
  // A global temporary table's row holds the root its creation allocated (any page but 0
  // says there is a primary key); a supplied row of a declared one holds 1.
  if (temporary && primary_root_cell != 0) {
    uint32_t root = 0;
    if (d->storage == nullptr) {
      service_unavailable("allocate_index_root");
    } else {
      // Allocation takes the definition as an argument, which is why it happens after the build
      // and not together with the first page.
      root = d->storage->allocate_index_root(db, t);
    }
    row->set_number(5, root);
    if (root != 0) idx_new_primary(t, root);
  }
  if (temporary && last_page_cell == 1) t->set_flag(TDEF_TEMP_LAST_PAGE_ONE);
  if (kind == TABLE_KIND_VIEW) t->set_flag(TDEF_VIEW_PARSED);
  if (d->format_version >= 20 && row->has(l.flag_text)) {
    if ((d->start_flags & DB_START_FLAG_LETTER_ALL) != 0 || row->text_equals(l.flag_text, CAT_FLAG_LETTER_TEXT)) {
      t->set_flag(TDEF_FLAG_LETTER);
    }
  }
  cat_table_note_table49(t);
  return t;
}

namespace {

// A storage object of the provider for a definition built without a catalog row, with one
// use and the given row count.
bool attach_plain_storage(TableDef* t, int64_t row_count) {
  // Reads the provider through the definition's database, so `database` has to be set before this
  // is called.
  DictionaryStorage* s = db_dictionary(t->database)->storage;
  if (s == nullptr) {
    service_unavailable("create_table_storage");
    return false;
  }
  TableStorage* storage = s->create_table_storage(t->database, t);
  if (storage == nullptr) return false;
  s->storage_add_use(storage);
  t->storage = storage;
  // Besides the row count the figures keep their defaults, as there is no row to take pages from.
  // Provider tables pass 1 row, name-list tables 0.
  TableStorageFigures f;
  f.row_count = row_count;
  return s->storage_load_figures(storage, f);
}

}  // namespace

TableDef* cat_make_provider_table(ProviderTableSource* source, RowsetDescription* description, InternedName* name,
                                  int32_t storage_class) {
  auto* t = new TableDef();
  t->database = source->database();
  t->owning_list = source->owning_list();  // its list, though not linked into it
  t->kind = TABLE_KIND_PROVIDER;
  t->storage_class = storage_class;
  t->file_number = 0;
  t->table_id.store(0xFFFFFFFFu, std::memory_order_relaxed);
  t->owner = 0xFFFFFFFFu;
  t->name = name;
  if (name != nullptr) name_add_ref(name);
  for (uint32_t number = 1;; ++number) {
    const char* column_name = nullptr;
    int type_code = 0;
    int64_t width = 0;
    int64_t scale = 0;
    bool nullable = false;
    // A negative answer ends the column list, so a description that fails at number 4 gives a
    // table of three columns.
    if (description->describe_column(number, &column_name, &type_code, &width, &scale, &nullable) < 0) break;
    char generated[32];
    if (column_name == nullptr) {
      // An unnamed column is called by the prefix and its number, which keeps generated names
      // distinct within the table. The buffer lasts for this pass of the loop.
      std::snprintf(generated, sizeof generated, "%s%u", CAT_PROVIDER_COLUMN_PREFIX, number);
      column_name = generated;
    }
    cat_table_add_column(t, number, column_name, type_code, width, scale, nullable);
  }
  cat_table_number_columns(t);
  // Adding columns reports failure through the error state, not a result, so that is checked
  // before any storage is created.
  if (err_pending() || !attach_plain_storage(t, 1)) {
    // The definition was never linked into this list, so the pointer is cleared before the release
    // to keep the list out of its cleanup.
    t->owning_list = nullptr;
    t->release();
    return nullptr;
  }
  cat_table_compute_row_width(t);
  return t;
}

TableDef* cat_make_name_list_table(const char* const* names, uint32_t count) {
  Database* db = db_current();
  if (db == nullptr) return nullptr;
  auto* t = new TableDef();
  t->database = db;
  t->kind = TABLE_KIND_VIEW;
  t->storage_class = STORAGE_CLASS_LOCAL;
  t->file_number = 14;
  t->set_flag(TDEF_HAS_STORAGE | TDEF_VIEW_PARSED | TDEF_FLAG_100);
  t->table_id.store(0xFFFFFFFFu, std::memory_order_relaxed);
  t->owner = 0xFFFFFFFFu;
  // Column numbers start at 1, so names[0] becomes column 1. The columns have no type or width and
  // accept NULL, and no row width is computed for this table.
  for (uint32_t i = 0; i < count; ++i) cat_table_add_column(t, i + 1, names[i], TYPE_NONE, 0, 0, true);
  cat_table_number_columns(t);
  if (err_pending() || !attach_plain_storage(t, 0)) {
    t->release();
    return nullptr;
  }
  return t;
}

void cat_table_note_table49(TableDef* table) {
  // Cleared first, so that a repeated call gives a fresh answer and each early return below leaves
  // the flag off.
  table->clear_flag(TDEF_NOTED_TABLE49);
  Database* db = table->database;
  uint16_t format = db_dictionary(db)->format_version;
  // Formats up to 40 and from 1000 to 1006 are answered without reading the catalog: 40 and 1006
  // return at once, 41 and 1007 go on to the lookups.
  bool standard_format = format <= 40 || (format >= 1000 && format <= 1006);
  if (standard_format || table_id_is_system(table->id())) return;
  int64_t set_number = 0;
  {
    // The lookup runs in two steps, from the table id to a set number and from there to a target
    // row. The inner scope closes this cursor before the second one opens.
    CatalogCursor sets(db, SYSTAB_COLUMN_SETS);
    if (!sets) return;
    tcur_key_value(sets.get(), 1, table->id());
    CatalogRow row;
    CatalogRowId row_id;
    if (tcur_fetch_row(sets.get(), &row, &row_id) == 0) return;
    set_number = row.number(0);
  }
  CatalogCursor targets(db, SYSTAB_COLUMN_SET_TARGETS);
  if (!targets) return;
  tcur_key_value(targets.get(), 2, set_number);
  CatalogRow row;
  CatalogRowId row_id;
  if (tcur_fetch_row(targets.get(), &row, &row_id) != 0) table->set_flag(TDEF_NOTED_TABLE49);
}

int cat_table_recheck_exists(TableDef* table) {
  uint32_t status = ERR_SUCCESS;
  if (cat_table_load(table->database, table->id(), &status) != nullptr) return 1;
  err_raise_for_object(status, table->name_text());
  return 0;
}

TableDef* cat_table_load_by_row_id(Database* db, CatalogRowId row_id, int* out_flag, uint32_t* out_status) {
  *out_flag = 0;
  CatalogRow row;
  {
    CatalogCursor cursor(db, SYSTAB_TABLES);
    if (!cursor || tcur_fetch_at(cursor.get(), row_id, &row) == 0) {
      *out_status = err_pending() ? err_current_number() : uint32_t{ERR_OBJECT_NOT_FOUND};
      return nullptr;
    }
  }
  int32_t storage_class = cat_row_storage_class(db, row);
  DbDictionary* d = db_dictionary(db);
  TablesRowLayout l = tables_layout(d);
  if (storage_class == STORAGE_CLASS_LOCAL &&
      (row.text_equals(l.type, CAT_TYPE_TEXT_GLOBAL_TEMP) || row.text_equals(l.type, CAT_TYPE_TEXT_LOCAL_TEMP))) {
    // Done before the build because both the first-page allocation and the definition's file
    // number read position 1. The change is made in the local copy of the row, not in the catalog.
    row.set_number(1, 15);
  }
  TableDef* t = cat_table_from_tables_row(db, &row, out_flag, storage_class, out_status);
  // A new definition is returned without its columns. The caller has to go on with
  // cat_table_complete_load, since other tasks may already be waiting for it in join_list. One
  // taken from another task keeps the row id it has.
  if (t != nullptr && *out_flag == 0) t->row_id = row_id;
  return t;
}

bool cat_row_alloc_first_page(Database* db, CatalogRow* row) {
  DbDictionary* d = db_dictionary(db);
  DictionaryStorage* s = d->storage;
  if (s == nullptr) {
    service_unavailable("allocate_table_page");
    return false;
  }
  uint32_t id = cat_value_id(d, row->number(0), true);
  if (id < SYSTAB_CACHED_STORAGE_COUNT) {
    TableStorageFigures f;
    bool shared = false;
    {
      QueueLockGuard guard(&d->storage_cache_lock);
      if (TableStorage* storage = d->storage_cache[id]) {
        // The figures are copied out under the cache lock, so the row can be filled afterwards
        // without holding it.
        f = s->storage_figures(storage);
        shared = f.primary_first != 0;
      }
    }
    if (shared) {
      // A cached storage object that already has pages is described again instead of being given a
      // new chain; a second allocation would part this definition from the rows the others see.
      row->set_number(3, f.primary_first);
      row->set_number(4, f.primary_last);
      row->set_number(2, f.row_count);
      if (d->wide_ids()) {
        row->set_number(7, f.overflow_first);
        row->set_number(8, f.overflow_last);
        row->set_number(9, f.primary_pages);
        row->set_number(10, f.overflow_pages);
      }
      return true;
    }
  }
  uint32_t page = 0;
  // A database without files succeeds with page 0, whereas 0 from the allocator is a failure. A
  // new chain has one page, so first and last are the same: page 57 goes into both positions 3 and
  // 4.
  if (!d->has_runtime_flag(DB_RUN_NO_FILES)) {
    page = s->allocate_table_page(db, static_cast<uint16_t>(row->number(1)), id);
    if (page == 0) return false;
  }
  row->set_number(3, page);
  row->set_number(4, page);
  if (d->wide_ids()) row->set_number(9, 1);
  return true;
}

TableDef* cat_table_from_new_row(Database* db, CatalogRow* row, InternedName* name, int32_t storage_class) {
  if (storage_class == STORAGE_CLASS_LOCAL && !cat_row_alloc_first_page(db, row)) return nullptr;
  int out_flag = 0;
  return cat_table_from_row(db, *row, name, TABLE_KIND_TEMP_LOCAL, &out_flag, storage_class);
}

TableDef* cat_table_from_temp_row(Database* db, CatalogRow* row, int32_t storage_class) {
  DbDictionary* d = db_dictionary(db);
  TablesRowLayout l = tables_layout(d);
  // The creator's row carries no pages: position 4 says whether the table's last page
  // counts as one (flag 0x1000) and the table gets its own first page.
  const int64_t last_page_cell = row->number(4);
  row->set_number(4, 0);
  uint32_t length = 0;
  const char* name_text = row->text(l.name, &length);
  // Interning hands out a reference that this function releases on both paths below; the
  // definition holds its own.
  InternedName* name = name_text == nullptr ? nullptr : name_table_intern(db_name_table(db), name_text, length);
  if (storage_class == STORAGE_CLASS_LOCAL && !cat_row_alloc_first_page(db, row)) {
    name_release(name);
    return nullptr;
  }
  int out_flag = 0;
  TableDef* t = cat_table_from_row(db, *row, name, TABLE_KIND_TEMP_LOCAL, &out_flag, storage_class);
  name_release(name);
  if (t == nullptr) return nullptr;
  t->assign_flag(TDEF_TEMP_LAST_PAGE_ONE, last_page_cell == 1);
  // The creator's definition text is kept parsed in the view-definition holder (a text
  // that does not parse, or no parser, leaves it empty).
  if (row->has(l.definition) && !row->is_null(l.definition)) {
    uint32_t text_length = 0;
    const char* text = row->text(l.definition, &text_length);
    if (text != nullptr && text_length > 0) {
      auto* holder = new ParsedTextHolder();
      cat_heapref_init(holder, db);
      t->view_definition = holder;
      // The holder is attached to the definition before parsing, so the definition keeps it even
      // when the text does not parse.
      cat_heapref_parse_text(holder, text, text_length, CAT_TEMP_DEFINITION_PARSE_MODE);
    }
  }
  return t;
}

namespace {

// A SYSTAB_TABLES row of an internal table: file 15, no pages, no rows, the database's
// index default.
TableDef* make_internal(Database* db, uint32_t table_id) {
  DbDictionary* d = db_dictionary(db);
  CatalogRow row;
  row.set_number(0, table_id);
  row.set_number(1, 15);
  row.set_number(2, 0);
  row.set_number(3, 0);
  row.set_number(4, 0);
  row.set_number(5, 0);
  row.set_number(6, 0);
  if (d->wide_ids()) {
    // attach_storage reads these positions for wide databases, so they are filled in even though
    // the table has no overflow chain.
    for (uint32_t i = 7; i <= 10; ++i) row.set_number(i, 0);
  }
  TablesRowLayout l = tables_layout(d);
  if (d->has_capability(DB_CAP_INDEX_DEFAULT)) row.set_number(l.index_default, d->default_index_option);
  // The null name keeps the table out of the lists, so several internal tables can exist with the
  // same id.
  return cat_table_from_new_row(db, &row, nullptr, STORAGE_CLASS_LOCAL);
}

}  // namespace

// Narrow databases cut this id to 0xFFFF and cat_value_id widens it back, so the definition
// carries 0xFFFFFFFF in both formats, the same id cat_make_temp_table ends up with.
TableDef* cat_make_work_table(Database* db) { return make_internal(db, 0xFFFFFFFFu); }

TableDef* cat_make_temp_table(Database* db) {
  return make_internal(db, db_dictionary(db)->wide_ids() ? 0xFFFFFFFFu : 0xFFFFu);
}

TableDef* cat_make_internal_table(Database* db) {
  TableDef* t = make_internal(db, INTERNAL_TABLE_ID);
  if (t == nullptr) return nullptr;
  // Named, but kept by the database rather than in a table list.
  t->name = name_table_intern(db_name_table(db), CAT_INTERNAL_TABLE_NAME, std::strlen(CAT_INTERNAL_TABLE_NAME));
  // With everything marked as loaded, later users do not search the catalog for columns, indexes
  // or column sets that have no rows there.
  t->set_flag(TDEF_LOADED | TDEF_INDEXES_LOADED | TDEF_COLUMN_SETS_LOADED);
  t->load_state = TableLoadState::Loaded;
  return t;
}

TableDef* cat_table_complete_load(Database* db, TableDef* t, uint32_t* out_status) {
  if (!cat_table_load_columns(db, t)) {
    *out_status = err_pending() ? err_current_number() : uint32_t{ERR_FATAL};
    // Giving up has to wake the tasks waiting in join_list, which then look again and may build
    // the table themselves. An unlisted definition has no waiters and is just released.
    if (t->owning_list != nullptr) {
      cat_table_abandon_load(t);
    } else {
      t->release();
    }
    return nullptr;
  }
  // Comes last, because waiting tasks use the definition without further checks once they see it
  // marked.
  cat_table_mark_loaded(t);
  return t;
}

bool cat_table_load_columns(Database* db, TableDef* t) {
  CatalogCursor cursor(db, SYSTAB_COLUMNS);
  if (!cursor) return false;
  tcur_key_value(cursor.get(), 0, t->id());
  CatalogRow row;
  CatalogRowId row_id;
  while (tcur_fetch_row(cursor.get(), &row, &row_id) != 0) {
    col_from_columns_row(t, row, 0);
    if (err_pending()) return false;
  }
  // A fetch answers 0 both at the end of the rows and on an error, so the error state tells a
  // complete column list from one cut short.
  if (err_pending()) return false;
  cat_table_number_columns(t);
  // The primary index is built after the columns are read and numbered, as its key refers to them.
  // A table without a root has no primary index and skips this.
  if (cat_table_primary_index(t) != nullptr && cat_table_build_primary_index(t) == nullptr) return false;
  cat_table_compute_row_width(t);
  return !err_pending();
}

TableDef* cat_table_load(Database* db, uint32_t table_id, uint32_t* out_status) {
  *out_status = ERR_SUCCESS;
  DbDictionary* d = db_dictionary(db);
  // A hit comes with a reference, which is passed on to the caller or dropped again when the load
  // is not finished.
  if (TableDef* t = cat_find_loaded_table(&d->tables, table_id)) {
    if (t->has_flag(TDEF_LOADED)) return t;
    t->release();  // still loading: the builder path below waits for it
  }
  CatalogRow row;
  CatalogRowId row_id;
  {
    CatalogCursor cursor(db, SYSTAB_TABLES);
    if (!cursor) {
      *out_status = err_pending() ? err_current_number() : uint32_t{ERR_OBJECT_NOT_FOUND};
      return nullptr;
    }
    tcur_key_value(cursor.get(), 0, table_id);
    if (tcur_fetch_row(cursor.get(), &row, &row_id) == 0) {
      *out_status = err_pending() ? err_current_number() : uint32_t{ERR_OBJECT_NOT_FOUND};
      return nullptr;
    }
  }
  int32_t storage_class = cat_row_storage_class(db, row);
  int out_flag = 0;
  TableDef* t = cat_table_from_tables_row(db, &row, &out_flag, storage_class, out_status);
  // With flag 1 the definition was completed by another task, so reading the columns again would
  // add them twice.
  if (t == nullptr || out_flag == 1) return t;
  t->row_id = row_id;
  return cat_table_complete_load(db, t, out_status);
}
