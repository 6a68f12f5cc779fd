// Table definitions: lifetime, the shared table lists and their load protocol, cloning and
// assignment, and the counts and figures of a definition.
#include "catalog/table_def.h"

#include <algorithm>
#include <cstring>

#include "catalog/catalog_text.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/table_interface.h"
#include "catalog/parsed_text_holder.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "catalog/table_parts.h"
#include "txn/lock_services.h"
#include "values/type_codes.h"

namespace {

// Error-table row of a null bitmap that would pass its byte limit.
constexpr uint32_t kErrTooManyNullableColumns = 145;

void lock_list(TableList* list) {
  if (list != nullptr && list->uses_lock != 0) mtx_lock(&list->mutex);
}
void lock_list_shared(TableList* list) {
  if (list != nullptr && list->uses_lock != 0) mtx_lock_shared(&list->mutex);
}
void unlock_list(TableList* list) {
  if (list != nullptr && list->uses_lock != 0) mtx_unlock(&list->mutex);
}

// Unlinks a definition from its list; the caller holds the list's mutex exclusively.
bool unlink_table_locked(TableList* list, TableDef* table) {
  for (TableDef** link = &list->head; *link != nullptr; link = &(*link)->next) {
    if (*link == table) {
      *link = table->next;
      table->next = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Lifetime --------------------------------------------------------------------------------

namespace {

// The object-wide row key of a table carries its table id.
class TableListLockServices final : public LockCatalogServices {
 public:
  uint32_t table_object_number(const TableDef* definition) override { return definition->id(); }
};

}  // namespace

void cat_install_lock_services() {
  static TableListLockServices services;
  lk_set_catalog_services(&services);
}

TableDef::~TableDef() {
  // What the definition still owns: triggers, column sets, columns, indexes, its storage
  // use, texts, the name.
  cat_table_free_triggers(this);
  cat_table_free_column_sets(this);
  cat_view_def_discard(database, this);
  cat_table_free_indexes(this);
  cat_table_free_columns(this);
  tablex_free(this);
  if (storage != nullptr) {
    DbDictionary* d = database == nullptr ? nullptr : db_dictionary(database);
    if (d != nullptr && d->storage != nullptr) d->storage->storage_release(storage);
    storage = nullptr;
  }
  cat_text_free(location);
  cat_text_free(check_text);
  name_release(name);
}

const char* TableDef::name_text() const { return name == nullptr ? nullptr : ::name_text(name); }

uint32_t TableDef::release() {
  const int32_t before = refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before != 1) return static_cast<uint32_t>(before - 1);
  // The zero check is repeated under the list's mutex: a lookup that found the definition
  // meanwhile holds a reference and keeps it alive.
  TableList* list = owning_list;
  lock_list(list);
  const int32_t now = refs.load(std::memory_order_acquire);
  if (now != 0) {
    unlock_list(list);
    return static_cast<uint32_t>(now);
  }
  table_id.store(0, std::memory_order_relaxed);
  unlock_list(list);
  delete this;
  return 0;
}

// ---- Lists -----------------------------------------------------------------------------------

TableDef* cat_find_loaded_table(TableList* list, uint32_t table_id) {
  lock_list_shared(list);
  TableDef* found = nullptr;
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    if (t->id() == table_id) {
      t->add_ref();
      found = t;
      break;
    }
  }
  unlock_list(list);
  return found;
}

TableDef* cat_find_loaded_table_by_name(TableList* list, const InternedName* name, uint32_t owner) {
  lock_list_shared(list);
  TableDef* found = nullptr;
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    // Spellings the collation finds equal share one canonical name.
    const bool same = t->name == name ||
                      (t->name != nullptr && name != nullptr && t->name->canonical == name->canonical);
    if (same && t->owner == owner) {
      t->add_ref();
      found = t;
      break;
    }
  }
  unlock_list(list);
  return found;
}

void cat_table_mark_loaded(TableDef* table) {
  lock_acquire(&table->load_lock);
  table->set_flag(TDEF_LOADED);
  table->load_state = TableLoadState::Loaded;
  cond_broadcast_if_waiting(&table->load_waiters);
  lock_release(&table->load_lock);
}

void cat_table_abandon_load(TableDef* table) {
  TableList* list = table->owning_list;
  bool was_listed = false;
  if (list != nullptr) {
    lock_list(list);
    was_listed = unlink_table_locked(list, table);
    unlock_list(list);
  }
  // Waiters that found the definition before it left the list see the state under the
  // load lock, so none of them can start waiting after this broadcast.
  lock_acquire(&table->load_lock);
  table->load_state = TableLoadState::Abandoned;
  cond_broadcast_if_waiting(&table->load_waiters);
  lock_release(&table->load_lock);
  if (was_listed) table->release();  // the list's reference
  table->release();                  // the builder's
}

void cat_table_unload(TableDef* table) {
  TableList* list = table->owning_list;
  bool was_listed = false;
  if (list != nullptr) {
    lock_list(list);
    was_listed = unlink_table_locked(list, table);
    unlock_list(list);
  }
  if (was_listed) table->release();
}

void cat_table_free_columns(TableDef* table) {
  col_free_list(table->columns, !table->has_flag(TDEF_SHARED_STRINGS));
  table->columns = nullptr;
  delete[] table->column_map;
  table->column_map = nullptr;
  table->column_map_count = 0;
}

void cat_table_free_indexes(TableDef* table) {
  IndexDef* index = table->indexes;
  table->indexes = nullptr;
  while (index != nullptr) {
    IndexDef* next = index->next;
    idx_free(index);
    index = next;
  }
}

// ---- Clone and assign ------------------------------------------------------------------------

void TableDef::assign(TableDef* target, const TableDef* source) {
  target->row_width = source->row_width;
  target->extra_record = source->extra_record;
  target->owning_list = source->owning_list;
  target->table_id.store(source->id(), std::memory_order_relaxed);
  target->database = source->database;
  target->name = source->name;
  target->columns = source->columns;
  target->column_map = source->column_map;
  target->column_map_count = source->column_map_count;
  target->indexes = source->indexes;
  target->column_count = source->column_count;
  target->nullable_count = source->nullable_count;
  target->owner = source->owner;
  target->row_id = source->row_id;
  target->storage = source->storage;
  target->index_loader = source->index_loader;
  target->flags.store(source->flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
  target->index_default = source->index_default;
  target->location_letter = source->location_letter;
  target->file_number = source->file_number;
  target->kind = source->kind;
  target->storage_class = source->storage_class;
  target->temp_table_word = source->temp_table_word;
  target->location = source->location;
  target->check_text = source->check_text;
  target->location_number = source->location_number;
  target->two_words[0] = source->two_words[0];
  target->two_words[1] = source->two_words[1];
  std::copy(std::begin(source->trigger_lists), std::end(source->trigger_lists), std::begin(target->trigger_lists));
  target->column_sets = source->column_sets;
  target->page_count_entry = source->page_count_entry;
  target->clustered_kind = source->clustered_kind;
  target->clustered_id = source->clustered_id;
}

TableDef* TableDef::clone(const TableDef* source) {
  auto* t = new TableDef();
  TableDef::assign(t, source);
  // The copy owns what it holds: its own name reference, texts, columns and storage use.
  // It is outside every list, and it carries no indexes or triggers: those stay with the
  // shared definition (a private copy loads its own when it needs them).
  t->owning_list = nullptr;
  t->next = nullptr;
  if (t->name != nullptr) name_add_ref(t->name);
  t->location = cat_text_dup(source->location);
  t->check_text = cat_text_dup(source->check_text);
  t->indexes = nullptr;
  std::fill(std::begin(t->trigger_lists), std::end(t->trigger_lists), nullptr);
  t->column_sets = nullptr;
  t->extra_record = nullptr;
  tablex_copy(source, t);
  t->clear_flag(TDEF_SHARED_STRINGS);
  t->columns = nullptr;
  t->column_map = nullptr;
  t->column_map_count = 0;
  ColumnDef** tail = &t->columns;
  for (const ColumnDef* c = source->columns; c != nullptr; c = c->next) {
    *tail = ColumnDef::copy(c, t);
    tail = &(*tail)->next;
  }
  if (source->column_map != nullptr) {
    t->column_map_count = source->column_map_count;
    t->column_map = new ColumnDef*[t->column_map_count]();
    for (uint32_t i = 0; i < t->column_map_count; ++i) {
      const ColumnDef* mapped = source->column_map[i];
      if (mapped == nullptr) continue;
      ColumnDef* copy = t->columns;
      for (const ColumnDef* c = source->columns; c != nullptr && c != mapped; c = c->next) copy = copy->next;
      t->column_map[i] = copy;
    }
  }
  if (t->storage != nullptr) {
    DbDictionary* d = db_dictionary(t->database);
    if (d->storage != nullptr) {
      d->storage->storage_add_use(t->storage);
    } else {
      t->storage = nullptr;
    }
  }
  t->load_state = source->load_state;
  return t;
}

void cat_table_replace(TableDef* live, TableDef* fresh) {
  cat_table_free_columns(live);
  cat_table_free_indexes(live);
  TableStorage* old_storage = live->storage;
  InternedName* old_name = live->name;
  char* old_location = live->location;
  char* old_check = live->check_text;
  // The extra record stays with the live definition unless the fresh one read its own.
  auto* old_record = static_cast<TableExtraRecord*>(live->extra_record);
  TableList* list = live->owning_list;
  lock_list(list);
  fresh->owning_list = list;
  fresh->next = live->next;
  // Holders rely on the loaded state of the definition they hold.
  bool loaded = live->has_flag(TDEF_LOADED);
  TableDef::assign(live, fresh);
  if (live->extra_record == nullptr) {
    live->extra_record = old_record;
    old_record = nullptr;
  }
  if (loaded) live->set_flag(TDEF_LOADED);
  for (ColumnDef* c = live->columns; c != nullptr; c = c->next) c->table = live;
  for (IndexDef* i = live->indexes; i != nullptr; i = i->next) i->table = live;
  cat_table_compute_row_width(live);
  unlock_list(list);

  // The live definition's old storage use is given back (the fresh one's use, on the same
  // object or another, passed to the live definition with the fields).
  if (old_storage != nullptr) {
    DbDictionary* d = db_dictionary(live->database);
    if (d->storage != nullptr) d->storage->storage_release(old_storage);
  }
  name_release(old_name);
  cat_text_free(old_location);
  cat_text_free(old_check);
  tablex_free_record(old_record);
  fresh->owning_list = nullptr;
  fresh->next = nullptr;
  fresh->columns = nullptr;
  fresh->column_map = nullptr;
  fresh->column_map_count = 0;
  fresh->indexes = nullptr;
  fresh->storage = nullptr;
  fresh->name = nullptr;
  fresh->location = nullptr;
  fresh->check_text = nullptr;
  fresh->extra_record = nullptr;
  fresh->release();
}

// ---- Counts and figures ----------------------------------------------------------------------

void cat_table_count_nullable(TableDef* table) {
  uint32_t count = ++table->nullable_count;
  uint32_t limit = 0xFFFF;
  if (table->database != nullptr) limit = db_dictionary(table->database)->null_bitmap_limit;
  uint32_t heap_limit = heap_oversize_limit();
  if (heap_limit != 0) limit = std::min(limit, heap_limit);
  if ((count + 7) / 8 > limit) err_raise(kErrTooManyNullableColumns);
}

uint32_t cat_table_number_columns(TableDef* table) {
  uint32_t n = 0;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) c->position = n++;
  return n;
}

namespace {

int32_t column_row_width(const ColumnDef* c) {
  switch (c->type_code()) {
    case TYPE_DECIMAL:
    case TYPE_DECIMAL_ALT: {
      int32_t p = static_cast<int32_t>(c->width());
      if (p <= 10) return p / 2 + 3;
      if (p <= 20) return 8;
      return p / 4 + 3;
    }
    case TYPE_STRING:
    case TYPE_FIXCHAR:
    case TYPE_VARCHAR: {
      int32_t w = static_cast<int32_t>(c->width());
      if (w <= 30) return w;
      if (w < 100) return 3 * w / 4;
      if (w < 255) return w / 2;
      return 255;
    }
    case TYPE_LONG_VARCHAR:
    case TYPE_LONG_BINARY:
    case TYPE_JAVA_OBJECT:
      return 255;
    default:
      return static_cast<int32_t>(c->width());
  }
}

}  // namespace

int32_t cat_table_compute_row_width(TableDef* table) {
  int32_t width = 0;
  if (table->database != nullptr) {
    DbDictionary* d = db_dictionary(table->database);
    if (d->storage != nullptr) width = d->storage->row_base_size();
  }
  for (const ColumnDef* c = table->columns; c != nullptr; c = c->next) width += column_row_width(c);
  table->row_width = width;
  return width;
}

int64_t cat_table_row_count(const TableDef* table) {
  if (table->storage == nullptr || table->database == nullptr) return 0;
  DbDictionary* d = db_dictionary(table->database);
  return d->storage == nullptr ? 0 : d->storage->storage_row_count(table->storage);
}

ColumnDef* cat_table_column_by_number(const TableDef* table, uint32_t column_number) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->column_number == column_number) return c;
  }
  return nullptr;
}
