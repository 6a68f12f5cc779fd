// Indexes, foreign keys, triggers and column sets of a table (see table_parts.h).
#include "catalog/table_parts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/catalog_text.h"
#include "catalog/column_def.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_lookup.h"
#include "access/index_scan.h"
#include "catalog/catalog_advice.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/option_services.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// Declared ahead of its definition in the auto-number section, because load_indexes_now needs it
// to decide whether the saved maxima can stand.
bool outside_partition(const TableDef* t, const ColumnDef* c);

// The database's own tasks (open, checkpoint, close: no connection) run in the exclusive
// section and never wait for a load: the loader may be waiting for them.
bool in_exclusive_section() {
  TaskContext* task = thr_current_task();
  return task != nullptr && task->connection == nullptr;
}

// Null when there is no current task, when the task has no connection, or when no connection
// services are installed. Otherwise the lock holder comes from those services, looked up by the
// task's connection.
LockOwner* current_owner() {
  TaskContext* task = thr_current_task();
  ConnectionServices* s = lk_connection_services();
  if (task == nullptr || task->connection == nullptr || s == nullptr) return nullptr;
  return s->lock_holder(task->connection);
}

void* current_task_token() { return thr_current_task(); }

// Rows of system table n whose column equals the value, by row id (read before any
// definition is built from them, so no cursor stays open across a nested load).
std::vector<CatalogRowId> row_ids(Database* db, uint32_t table, uint32_t column, int64_t value,
                                  uint32_t column2 = 0xFFFFFFFFu, int64_t value2 = 0) {
  std::vector<CatalogRowId> out;
  CatalogCursor c(db, table);
  if (!c) return out;
  tcur_key_value(c.get(), column, value);
  // The second key narrows the read to one index or foreign key of the table; 0xFFFFFFFF in
  // column2 means the caller gave no second key.
  if (column2 != 0xFFFFFFFFu) tcur_key_value(c.get(), column2, value2);
  CatalogRow row;
  CatalogRowId id;
  while (tcur_fetch_row(c.get(), &row, &id) != 0) out.push_back(id);
  return out;
}

IndexDef* find_index(TableDef* table, uint32_t index_id) {
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    // Foreign keys hang on the same list and carry their own numbers in index_id, so without the
    // flag test a foreign key could be taken for the index of that number.
    if ((i->flags & IDX_FOREIGN_KEY) == 0 && i->index_id == index_id) return i;
  }
  return nullptr;
}

void link_to(TableDef* referenced, IndexDef* fk, uint32_t key) {
  // A nonzero reference_word_b names an index that find_index looks up in the referenced table's
  // list, so that list has to be loaded first. Zero means the primary index, which is asked for
  // without this step.
  if (fk->reference_word_b != 0) cat_table_ensure_indexes(referenced);
  cat_fk_link_referenced(referenced, fk);
  (void)key;
}

// Does the actual reading for cat_table_load_indexes, which calls it as the table's registered
// loader with load_lock released. Indexes come before foreign keys, because a foreign key to the
// table itself is linked to an index already on the list. A pending error ends the load at that
// row.
void load_indexes_now(TableDef* t, uint32_t key) {
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  for (CatalogRowId id : row_ids(db, SYSTAB_INDEXES, 0, t->id())) {
    IndexDef* index = idx_load_index_row(t, id);
    // Null without a pending error means this row gives no index and the next one is tried; null
    // with an error ends the load.
    if (index == nullptr) {
      if (err_pending()) return;
      continue;
    }
    for (CatalogRowId k : row_ids(db, SYSTAB_INDEX_COLUMNS, 0, t->id(), 1, index->index_id)) {
      if (!idx_add_key_column_row(t, index, k)) break;
    }
    // The index is not on the table's list yet, so it can be freed here without unlinking
    // anything.
    if (err_pending()) {
      idx_free(index);
      return;
    }
    cat_index_attach(index);
    cat_table_append_index(t, index);
  }
  for (CatalogRowId id : row_ids(db, SYSTAB_FOREIGN_KEYS, 0, t->id())) {
    IndexDef* fk = idx_load_fk_row(t, id);
    if (fk == nullptr) {
      if (err_pending()) return;
      continue;
    }
    for (CatalogRowId k : row_ids(db, SYSTAB_FK_COLUMNS, 0, t->id(), 1, fk->index_id)) {
      if (!idx_add_fk_column_row(t, fk, k)) break;
    }
    if (err_pending()) {
      idx_free(fk);
      return;
    }
    cat_index_attach(fk);
    // cat_index_attach has just set this flag. On a foreign key it stands for a made link to the
    // referenced index, so it is taken back until cat_fk_link_referenced sets it again.
    fk->flags &= ~IDX_ATTACHED;  // linked below, or later on demand
    cat_table_append_index(t, fk);
    // Suppose table 12 is loaded with key 7. A foreign key to 7 gets table 7 and is linked at
    // once, and one to 12 is linked to the table itself. One to 9 is linked just if 9 is in memory
    // with its indexes loaded; otherwise it waits for cat_fk_referenced_table or a later load call
    // with key 9.
    if (fk->referenced_table_id == key) {
      uint32_t status = ERR_SUCCESS;
      if (TableDef* r = cat_get_table_status(&status, key, LK_MODE_SHARED)) {
        link_to(r, fk, key);
        r->release();
      }
    } else if (fk->referenced_table_id == t->id()) {
      cat_fk_link_referenced(t, fk);  // a table referencing itself
    } else if (TableDef* r = cat_get_loaded_table(db, fk->referenced_table_id)) {
      // Without the loaded flag the referenced table's list may be empty or half built, and the
      // target index could be missed.
      if (r->has_flag(TDEF_INDEXES_LOADED)) cat_fk_link_referenced(r, fk);
      r->release();
    }
  }
  // An index whose build never finished carries its mark.
  cat_table_note_pending_build(t);
  cat_table_load_triggers(t);
  // Auto-number maxima: the saved ones stand unless a global column's lies outside the
  // database's partition (or the catalog does not save them).
  if (t->has_flag(TDEF_AUTONUMBER) && t->storage != nullptr) {
    bool recompute = !d->has_capability(DB_CAP_SAVED_AUTONUMBER);
    for (ColumnDef* c = t->columns; c != nullptr && !recompute; c = c->next) recompute = outside_partition(t, c);
    if (recompute) cat_table_compute_maxima(t);
  }
  cat_report_duplicate_indexes(t);
}

}  // namespace

// ---- indexes and foreign keys ----

bool cat_index_attach(IndexDef* index) {
  TableDef* t = index->table;
  // A unique index with exactly one key column makes that column unique by itself, and the column
  // is marked so. A unique index over two columns says nothing about either one alone.
  if ((index->flags & IDX_UNIQUE) != 0 && index->key_count == 1 && index->keys != nullptr &&
      index->keys[0].column != nullptr && (index->flags & IDX_FOREIGN_KEY) == 0) {
    index->keys[0].column->flags |= COL_SOLE_UNIQUE_KEY;
  }
  DictionaryStorage* s = t != nullptr && t->database != nullptr ? db_dictionary(t->database)->storage : nullptr;
  // Foreign keys have no storage of their own to attach, so they go straight to the flag. If the
  // storage refuses an index, the function returns false and IDX_ATTACHED stays clear.
  if (s != nullptr && (index->flags & IDX_FOREIGN_KEY) == 0 && !s->attach_index(index)) return false;
  index->flags |= IDX_ATTACHED;
  return true;
}

// Loads the table's indexes, foreign keys and triggers once, with one task as loader while others
// wait on load_waiters. `key` is the id of a referenced table whose incoming foreign keys the
// caller wants linked; on a table already loaded, that linking is the whole work.
void cat_table_load_indexes(TableDef* t, uint32_t key) {
  DbDictionary* d = db_dictionary(t->database);
  // Returns without setting the loaded flag, so a call made after the system definitions are
  // complete still does the load.
  if (!d->has_runtime_flag(DB_RUN_SYSTEM_DEFS_COMPLETE) || t->has_flag(TDEF_SUPPLIED_TEMP)) return;
  if (!t->has_flag(TDEF_INDEXES_LOADED)) {
    lock_acquire(&t->load_lock);
    // The flag is tested again under the lock, since another task may have finished the load
    // between the first test and lock_acquire.
    while (!t->has_flag(TDEF_INDEXES_LOADED)) {
      if (t->index_loader == nullptr) {
        t->index_loader = current_task_token();
        // The lock is dropped for the load itself, which reads the catalog and may come back to
        // this same table through a foreign key. The token in index_loader keeps other tasks out
        // meanwhile.
        lock_release(&t->load_lock);
        load_indexes_now(t, key);
        lock_acquire(&t->load_lock);
        t->index_loader = nullptr;
        // Set under load_lock and before the broadcast, so a woken waiter finds the flag when it
        // repeats its loop test.
        t->set_flag(TDEF_INDEXES_LOADED);
        cond_broadcast_if_waiting(&t->load_waiters);
        lock_release(&t->load_lock);
        return;
      }
      // A nested call by the loading task would otherwise wait for itself. It returns at once and
      // works with the list as far as it has been built.
      if (t->index_loader == current_task_token() || in_exclusive_section()) {
        lock_release(&t->load_lock);
        return;
      }
      cond_wait(&t->load_waiters, &t->load_lock);
    }
    lock_release(&t->load_lock);
    return;
  }
  // Loaded already: link the foreign keys that reference `key` and are not linked yet.
  for (IndexDef* fk = t->indexes; fk != nullptr; fk = fk->next) {
    if ((fk->flags & IDX_FOREIGN_KEY) == 0 || fk->referenced_table_id != key || fk->referenced_index != nullptr) continue;
    uint32_t status = ERR_SUCCESS;
    TableDef* r = cat_get_table_status(&status, key, LK_MODE_SHARED);
    if (r == nullptr) {
      // The referenced table could not be had; the foreign key stays on the list unlinked, and a
      // later call can try it again because referenced_index is still null.
      fk->flags &= ~IDX_ATTACHED;
      continue;
    }
    link_to(r, fk, key);
    r->release();
  }
}

void cat_table_ensure_indexes(TableDef* t) {
  if (t->has_flag(TDEF_INDEXES_LOADED)) return;
  // The key 0xFFFFFFFF stands for no particular referenced table, so the load makes just the links
  // that need no further table fetched.
  cat_table_load_indexes(t, 0xFFFFFFFFu);
}

// Links a foreign key to its target index; repeating the call is harmless, as a link already made
// is kept. When the target is not found, the foreign key stays unlinked and its flags are left as
// they were.
void cat_fk_link_referenced(TableDef* referenced, IndexDef* fk) {
  if (fk->referenced_index != nullptr) return;
  IndexDef* target = fk->reference_word_b != 0 ? find_index(referenced, fk->reference_word_b)
                                               : cat_table_primary_index(referenced);
  if (target == nullptr) return;
  idx_link_fk(fk, target);
  fk->flags |= IDX_ATTACHED;
}

// Returns the referenced table with a reference that the caller must release, or null if the table
// cannot be had. An existing link gives the answer directly; otherwise the table is fetched, its
// indexes are loaded and the link is made on the way.
TableDef* cat_fk_referenced_table(IndexDef* fk) {
  if (fk->referenced_index != nullptr && fk->referenced_index->table != nullptr) {
    fk->referenced_index->table->add_ref();
    return fk->referenced_index->table;
  }
  uint32_t status = ERR_SUCCESS;
  TableDef* r = cat_get_table_status(&status, fk->referenced_table_id, LK_MODE_SHARED);
  if (r == nullptr) {
    fk->flags &= ~IDX_ATTACHED;
    return nullptr;
  }
  cat_table_ensure_indexes(r);
  cat_fk_link_referenced(r, fk);
  return r;
}

uint32_t cat_load_referencing_fks(IndexDef* index) {
  // On an ordinary index, bit 0 of reference_word_b records that the referencing foreign keys are
  // loaded. On a foreign key the same field holds the number of the target index, so this function
  // must not be given one.
  if ((index->reference_word_b & 0x1) != 0 || index->table == nullptr) return ERR_SUCCESS;
  TableDef* t = index->table;
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  ErrorState saved;
  err_save_state(&saved);
  // The load starts with no error pending, because load_indexes_now stops at any pending error and
  // an old one of the caller's would cut it short. The caller's error is put back at the end.
  err_clear();
  uint32_t result = ERR_SUCCESS;
  std::vector<uint32_t> referencing;
  {
    // The ids are gathered in a block of their own so that the cursor is closed before other
    // tables' definitions are loaded.
    CatalogCursor c(db, SYSTAB_FOREIGN_KEYS);
    if (c) {
      tcur_key_value(c.get(), 2, t->id());
      CatalogRow row;
      CatalogRowId id;
      while (tcur_fetch_row(c.get(), &row, &id) != 0) referencing.push_back(cat_value_id(d, row.number(0), true));
    }
  }
  // A table with two foreign keys to this one appears twice. The second pass finds it loaded and
  // merely looks for links still open, so duplicates cost little.
  for (uint32_t id : referencing) {
    uint32_t status = ERR_SUCCESS;
    TableDef* other = cat_get_table_status(&status, id, LK_MODE_SHARED);
    if (other == nullptr) {
      // A null table with a success status is turned into ERR_OBJECT_NOT_FOUND, so the failure
      // cannot reach the caller as success.
      result = status == ERR_SUCCESS ? uint32_t{ERR_OBJECT_NOT_FOUND} : status;
      break;
    }
    cat_table_load_indexes(other, t->id());
    other->release();
  }
  // Marked after every referencing table was handled; after a failure the bit stays clear and the
  // next call goes through them again.
  if (result == ERR_SUCCESS) index->reference_word_b |= 0x1;
  err_restore_state(&saved);
  err_free_saved(&saved);
  return result;
}

uint32_t cat_table_load_referencing_fks(TableDef* t) {
  for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
    if ((i->flags & IDX_UNIQUE_CONSTRAINT) == 0 || (i->flags & IDX_FOREIGN_KEY) != 0) continue;
    const uint32_t status = cat_load_referencing_fks(i);
    if (status != ERR_SUCCESS) return status;
  }
  return ERR_SUCCESS;
}

// ---- triggers ----

namespace {

// Just the pointer is kept, so the installed binder must outlive the loads and frees that use it.
// The release store and acquire loads let a reader see the binder's fields as they were before it
// was installed.
std::atomic<const TriggerProcedureBinder*> g_trigger_binder{nullptr};

}  // namespace

void cat_set_trigger_binder(const TriggerProcedureBinder* binder) {
  g_trigger_binder.store(binder, std::memory_order_release);
}

// Frees the record whatever its reference count and does not give back its procedure. It suits a
// record that is on no list and whose procedure is absent or already released.
void cat_trigger_free(TriggerDef* t) {
  name_release(t->name);
  cat_text_free(t->procedure_text);
  delete t;
}

// The member-wise copy duplicates pointers, so the name gets a reference and the text a copy of
// its own. The procedure pointer stays shared, which cat_table_free_triggers allows for. The copy
// belongs to no list yet, hence the null next and zero refs.
TriggerDef* TriggerDef::copy() const {
  auto* t = new TriggerDef(*this);
  t->next = nullptr;
  t->refs = 0;
  if (t->name != nullptr) name_add_ref(t->name);
  t->procedure_text = cat_text_dup(procedure_text);
  return t;
}

// A count of 0 or 1 destroys the record. The procedure is not touched here and must have been
// given back before.
void TriggerDef::release() {
  if (refs > 1) {
    --refs;
    return;
  }
  name_release(name);
  cat_text_free(procedure_text);
  delete this;
}

// Each event owns four lists starting at its base. A delete trigger (base 4) with timing 2 goes to
// list 6, while timings 0, 4 and 5 go to list 4. A referential trigger ignores its timing and goes
// to list 4, or to 6 when referential_after is set.
uint32_t cat_trigger_list_number(uint32_t base, const TriggerDef* t, bool referential_after) {
  if (t->referential_action != 0) return base + (referential_after ? 2 : 0);
  return base + (t->timing >= 1 && t->timing <= 3 ? static_cast<uint32_t>(t->timing) : 0);
}

bool cat_referential_triggers_after() {
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr || !conn_services_installed()) return false;
  // The option tables are read without letting a missing service fail the load.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  const OptionSet* options = conn_option_set(task->connection);
  const bool after = options != nullptr && dbopt_value_word(options, 2 * OPT_REFERENTIAL_TRIGGERS_AFTER) == 1;
  err_restore_state(&saved);
  err_free_saved(&saved);
  return after;
}

namespace {

uint32_t event_mask(char letter) {
  switch (letter) {
    case 'I': return 0x1;
    case 'D': return 0x2;
    case 'U': return 0x4;
    case 'C': return 0x8;
    case 'A': return 0x3;
    case 'B': return 0x5;
    case 'E': return 0x6;
    case 'M': return 0x7;
    default: return 0;
  }
}

int32_t timing_code(char letter) {
  switch (letter) {
    case 'B': return 0;
    case 'P': return 1;
    case 'A': return 2;
    case 'S': return 3;
    case 'R': return 4;
    case 'I': return 5;
    default: return -1;
  }
}

int32_t action_code(char letter) {
  switch (letter) {
    case 'C': return 1;
    case 'N': return 2;
    case 'D': return 3;
    case 'R': return 4;
    // Unlike an unknown event or timing, any other letter is accepted here and makes an ordinary,
    // non-referential trigger.
    default: return 0;
  }
}

bool orders_before(const TriggerDef* a, const TriggerDef* b) {
  if (a->first_order != -1 || b->first_order != -1) {
    // The unsigned comparison puts a missing first_order last: -1 becomes 4294967295, so a trigger
    // with 3 precedes one without a value. When both lack it, the plain order field decides below.
    if (a->first_order != b->first_order) return static_cast<uint32_t>(a->first_order) < static_cast<uint32_t>(b->first_order);
    return a->second_order < b->second_order;
  }
  return a->order < b->order;
}

// Keeps the list in orders_before order. A trigger that ties with one already there goes after it,
// so equal triggers keep the order in which their rows were read. The list's hold on the record is
// counted in refs.
void insert_sorted(TableDef* t, uint32_t list, TriggerDef* trig) {
  auto** link = reinterpret_cast<TriggerDef**>(&t->trigger_lists[list]);
  while (*link != nullptr && !orders_before(trig, *link)) link = &(*link)->next;
  trig->next = *link;
  *link = trig;
  ++trig->refs;
}

}  // namespace

TriggerDef* cat_table_trigger_list(const TableDef* t, uint32_t n) {
  return n < TRIGGER_LIST_COUNT ? static_cast<TriggerDef*>(t->trigger_lists[n]) : nullptr;
}

void cat_table_load_triggers(TableDef* t) {
  if (table_id_is_system(t->id()) || t->kind == TABLE_KIND_VIEW) return;
  Database* db = t->database;
  DbDictionary* d = db_dictionary(db);
  CatalogCursor c(db, SYSTAB_TRIGGERS);
  if (!c) return;
  tcur_key_value(c.get(), 1, t->id());
  CatalogRow row;
  CatalogRowId id;
  const bool wide_trigger_ids = d->wide_ids();
  bool option_read = false;
  bool referential_after = false;
  while (tcur_fetch_row(c.get(), &row, &id) != 0) {
    auto* trig = new TriggerDef();
    trig->flags = TRIG_FLAG_ROW;
    // Narrow ids are stored in 16 bits and sign-extended: 40000 becomes -25536 and is kept as
    // 4294941760. Wide ids are taken as they are.
    trig->trigger_id = wide_trigger_ids ? static_cast<uint32_t>(row.number(0))
                                        : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(row.number(0))));
    trig->events = event_mask(row.letter(2));
    const char timing = row.letter(3);
    trig->timing = timing_code(timing);
    // Timings P and S take away the row flag that each new record starts with.
    if (timing == 'P' || timing == 'S') trig->flags &= ~TRIG_FLAG_ROW;
    trig->order = static_cast<uint16_t>(row.number(4));
    trig->first_order = row.is_null(5) ? -1 : static_cast<int32_t>(row.number(5));
    trig->second_order = row.is_null(6) ? 0 : static_cast<int16_t>(row.number(6));
    trig->referential_action = action_code(row.letter(7));
    uint32_t length = 0;
    const char* name = row.text(8, &length);
    trig->name = name == nullptr ? nullptr : name_table_intern(db_name_table(db), name, length);
    const char* text = row.text(9, &length);
    trig->procedure_text = cat_text_dup(text, length);
    trig->table = t;
    const TriggerProcedureBinder* binder = g_trigger_binder.load(std::memory_order_acquire);
    if (!err_pending() && trig->events != 0 && trig->timing >= 0 && binder != nullptr && binder->bind != nullptr)
      trig->procedure = binder->bind(db, trig);
    // Such a row ends the load of the table's triggers; those inserted from earlier rows stay on
    // their lists. The error set here lets the caller see that the load was cut short.
    if (err_pending() || trig->events == 0 || trig->timing < 0) {
      // An event or timing letter outside the catalog's set: the row is damaged.
      if (!err_pending()) err_set1(ERR_NOT_SUPPORTED, "trigger row with an unknown event or timing letter");
      // binder cannot be null here, since a procedure exists only after a bind through it. If the
      // release is refused, the record is still in use with its procedure, so it is flagged and
      // left alive instead of freed.
      if (trig->procedure != nullptr && binder->release != nullptr && !binder->release(trig->procedure, trig)) {
        trig->flags |= TRIG_FLAG_CACHE_RELEASE;
        return;
      }
      cat_trigger_free(trig);
      return;
    }
    // One record per event bit, in the order insert, delete, update (the column-update
    // bit goes with update); the further ones are copies.
    const uint32_t bases[3] = {0, 4, 8};
    // With event letter M and timing A the row yields three records, in lists 2, 6 and 10: the
    // original in the first and copies in the other two.
    const uint32_t bits[3] = {TRIG_EVENT_INSERT, TRIG_EVENT_DELETE, TRIG_EVENT_UPDATE | TRIG_EVENT_UPDATE_COLUMNS};
    bool first = true;
    for (int k = 0; k < 3; ++k) {
      if ((trig->events & bits[k]) == 0) continue;
      TriggerDef* record = first ? trig : trig->copy();
      first = false;
      // The option is looked up at most once per load, and not at all for a table without
      // referential triggers.
      if (record->referential_action != 0 && !option_read) {
        referential_after = cat_referential_triggers_after();
        option_read = true;
      }
      insert_sorted(t, cat_trigger_list_number(bases[k], record, referential_after), record);
    }
  }
}

void cat_table_free_triggers(TableDef* t) {
  const TriggerProcedureBinder* binder = g_trigger_binder.load(std::memory_order_acquire);
  // The copies of one trigger row share its procedure: it is given back once, by the first
  // record in list order; the later ones forget it.
  std::vector<void*> released;
  for (void*& head : t->trigger_lists) {
    auto* trig = static_cast<TriggerDef*>(head);
    head = nullptr;
    while (trig != nullptr) {
      TriggerDef* next = trig->next;
      trig->next = nullptr;
      if (trig->procedure != nullptr &&
          std::find(released.begin(), released.end(), trig->procedure) != released.end())
        trig->procedure = nullptr;
      if (trig->procedure != nullptr) {
        // Noted before the release is tried, so that even if it is refused, the copies that share
        // this procedure do not give it back a second time.
        released.push_back(trig->procedure);
        if (binder != nullptr && binder->release != nullptr && !binder->release(trig->procedure, trig)) {
          // Still in use: the cache frees it when its use ends.
          trig->flags |= TRIG_FLAG_CACHE_RELEASE;
          // The record is off the list but not deleted, because the procedure cache now answers
          // for it.
          trig = next;
          continue;
        }
      }
      trig->procedure = nullptr;
      // The count is forced to 1 so that release() destroys the record whatever it was before.
      trig->refs = 1;
      trig->release();
      trig = next;
    }
  }
}

// ---- column sets ----

namespace {

std::atomic<const StoredTextParser*> g_text_parser{nullptr};

// The parsed form of a stored text, or null; a failure of the parse is not the load's.
void* parse_stored(const StoredTextParser* parser, const char* text, int32_t mode) {
  if (parser == nullptr || parser->parse == nullptr || text == nullptr) return nullptr;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  void* parsed = parser->parse(text, static_cast<uint32_t>(std::strlen(text)), mode);
  err_restore_state(&saved);
  err_free_saved(&saved);
  return parsed;
}

}  // namespace

const StoredTextParser* cat_stored_text_parser() { return g_text_parser.load(std::memory_order_acquire); }

void cat_set_stored_text_parser(const StoredTextParser* parser) {
  g_text_parser.store(parser, std::memory_order_release);
}

ColumnSetEntry* cat_table_column_sets(const TableDef* t) { return static_cast<ColumnSetEntry*>(t->column_sets); }

// Works in three steps: read the set rows, parse their texts, then read each set's members and put
// the set on the table's list. Callers normally come through cat_table_ensure_column_lists, which
// keeps two tasks from loading the same table at once.
void cat_table_load_column_lists(TableDef* t) {
  Database* db = t->database;
  std::vector<ColumnSetEntry*> entries;
  {
    CatalogCursor c(db, SYSTAB_COLUMN_SETS);
    if (!c) return;
    tcur_key_value(c.get(), 1, t->id());
    CatalogRow row;
    CatalogRowId id;
    while (tcur_fetch_row(c.get(), &row, &id) != 0) {
      auto* e = new ColumnSetEntry();
      e->number = static_cast<uint32_t>(row.number(0));
      uint32_t length = 0;
      const char* text = row.text(2, &length);
      e->definition_text = cat_text_dup(text, length);
      text = row.text(3, &length);
      e->condition_text = cat_text_dup(text, length);
      entries.push_back(e);
    }
  }
  // The texts are parsed once no catalog cursor is open.
  const StoredTextParser* parser = g_text_parser.load(std::memory_order_acquire);
  for (ColumnSetEntry* e : entries) {
    if (parser != nullptr) {
      e->definition_parsed = parse_stored(parser, e->definition_text, COLSET_PARSE_DEFINITION);
      e->condition_parsed = parse_stored(parser, e->condition_text, COLSET_PARSE_CONDITION);
      // The release function is kept with the entry, so its parsed forms go back to the parser
      // that made them even if another one is installed later.
      e->release_parsed = parser->release;
    }
    CatalogCursor m(db, SYSTAB_COLUMN_SET_MEMBERS);
    if (m) {
      tcur_key_value(m.get(), 0, t->id());
      tcur_key_value(m.get(), 1, e->number);
      CatalogRow row;
      CatalogRowId id;
      ColumnSetMember** tail = &e->members;
      while (tcur_fetch_row(m.get(), &row, &id) != 0) {
        // The catalog row names the column by number, while the member keeps its position in the
        // table. Rows whose column number is not found are passed over.
        ColumnDef* column = cat_table_column_by_number(t, static_cast<uint32_t>(row.number(2)));
        if (column == nullptr) continue;
        *tail = new ColumnSetMember{nullptr, column->position};
        tail = &(*tail)->next;
      }
    }
    // The list is kept ascending by set number: with 1 and 3 present, set 2 goes between them, and
    // an equal number goes after the existing one.
    auto** link = reinterpret_cast<ColumnSetEntry**>(&t->column_sets);
    while (*link != nullptr && (*link)->number <= e->number) link = &(*link)->next;
    e->next = *link;
    *link = e;
  }
  cat_table_note_table49(t);
  t->set_flag(TDEF_COLUMN_SETS_LOADED);
}

// The LOADING flag names no owner, unlike index_loader. A call for the same table from inside its
// own column set load would therefore wait for itself, and the load must not make one.
void cat_table_ensure_column_lists(TableDef* t) {
  if (table_id_is_system(t->id()) || t->kind == TABLE_KIND_VIEW || t->has_flag(TDEF_COLUMN_SETS_LOADED)) return;
  lock_acquire(&t->load_lock);
  for (;;) {
    if (t->has_flag(TDEF_COLUMN_SETS_LOADED)) break;
    if (!t->has_flag(TDEF_COLUMN_SETS_LOADING)) {
      t->set_flag(TDEF_COLUMN_SETS_LOADING);
      lock_release(&t->load_lock);
      cat_table_load_column_lists(t);
      lock_acquire(&t->load_lock);
      t->clear_flag(TDEF_COLUMN_SETS_LOADING);
      // Set here as well because the load returns early, without the flag, when the catalog cursor
      // cannot be opened. The list then stays empty and the attempt is not repeated.
      t->set_flag(TDEF_COLUMN_SETS_LOADED);
      cond_broadcast_if_waiting(&t->load_waiters);
      break;
    }
    cond_wait(&t->load_waiters, &t->load_lock);
  }
  lock_release(&t->load_lock);
}

// Takes the list off the table first, then frees each set's members, texts and parsed forms. The
// loaded flags are left alone. A set loaded with no parser installed has no release function and
// no parsed forms.
void cat_table_free_column_sets(TableDef* t) {
  auto* e = static_cast<ColumnSetEntry*>(t->column_sets);
  t->column_sets = nullptr;
  while (e != nullptr) {
    ColumnSetEntry* next = e->next;
    while (e->members != nullptr) {
      ColumnSetMember* m = e->members->next;
      delete e->members;
      e->members = m;
    }
    cat_text_free(e->definition_text);
    cat_text_free(e->condition_text);
    if (e->release_parsed != nullptr) {
      if (e->definition_parsed != nullptr) e->release_parsed(e->definition_parsed);
      if (e->condition_parsed != nullptr) e->release_parsed(e->condition_parsed);
    }
    delete e;
    e = next;
  }
}

// ---- auto-number maxima ----

namespace {

// The low byte of flags is compared as a number, not tested as separate bits.
bool is_autonumbered(const ColumnDef* c) { return (c->flags & 0xFF) >= COL_AUTONUMBER; }

bool outside_partition(const TableDef* t, const ColumnDef* c) {
  if ((c->flags & COL_GLOBAL_AUTONUMBER) == 0 || c->partition_size <= 0) return false;
  const int64_t g = db_dictionary(t->database)->global_id;
  // The partition is half open. With global id 3 and size 1000 it runs from 3000 to 3999, so 2999
  // and 4000 both count as outside.
  return c->autonumber_max < g * c->partition_size || c->autonumber_max >= (g + 1) * c->partition_size;
}

// A stored integer value (the stream form of a fixed-size number), or false.
bool integer_of(ExprNode* node, int64_t* out) {
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  if (b.empty() || b.size() > 8) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  // The bytes are put together lowest first, and a short signed value gets its sign extended: FE
  // FF reads as 65534 and becomes -2, while an unsigned smallint stays 65534. Eight bytes fill the
  // word already, and shifting by 64 would be undefined.
  if (b.size() < 8 && (b.back() & 0x80) != 0 && node->type.descriptor->type_code() != TYPE_UNSIGNED_INT &&
      node->type.descriptor->type_code() != TYPE_UNSIGNED_SMALLINT && node->type.descriptor->type_code() != TYPE_UNSIGNED_BIGINT) {
    v |= ~uint64_t{0} << (8 * b.size());
  }
  *out = static_cast<int64_t>(v);
  return true;
}

}  // namespace

namespace {

// The index whose first key column is the table column, ascending, or null.
BtreeIndex* index_led_by(const StoredTableRef* table, uint32_t position) {
  for (uint32_t i = 0; i < table->index_count; ++i) {
    BtreeIndex* index = table->indexes[i];
    // (A bit-trie index is read through its own access method, not the B-tree scan.)
    if (index == nullptr || index->trie != nullptr || index->key_columns == 0 || !index->columns[0].ascending) continue;
    const uint32_t column = index->columns[0].row_column == BTREE_ROW_COLUMN_AT_KEY ? 0 : index->columns[0].row_column;
    if (column == position) return index;
  }
  return nullptr;
}

// The ordered read: the index's entries from the last one down until a row's value lies
// below `high` (NULLs sort below every value, so the first NULL ends it). False when the
// read failed (the caller reads the rows instead).
bool max_by_index(StoredTableRef* table, BtreeIndex* index, uint32_t position, int64_t low, int64_t high,
                  int64_t* out, bool* found) {
  IndexScan scan(index);
  TableRowAccess cur(table, nullptr, nullptr);
  if (!cur.usable()) return false;
  BtreeRowId row;
  for (int r = scan.last(&row);; r = scan.prior(&row)) {
    if (r == ISCAN_END) return true;
    if (r != ISCAN_ROW) return false;
    const uint32_t at = cur.position_at(row);
    if (at > 1) return false;
    if (at == 0) continue;  // an entry of a row being deleted
    ExprNode* value = cur.value(position);
    if (value == nullptr || (value->flags & EXPR_NULL) != 0) return true;
    int64_t v = 0;
    if (!integer_of(value, &v)) return false;
    // With low 3000 and high 4000, entries 5200 and 4100 are passed over and 3120 is taken. Had
    // 900 come next instead, the read would end with nothing found, since the remaining entries
    // are lower still.
    if (v >= high) continue;
    if (v >= low) {
      *out = v;
      *found = true;
    }
    return true;
  }
}

}  // namespace

bool cat_stored_column_max(StoredTableRef* table, uint32_t position, int64_t low, int64_t high, int64_t* out,
                           bool* found) {
  *found = false;
  *out = 0;
  // True is returned when the index gave the answer, even if that answer is that no value lies in
  // the range. After the full row read the result is false whatever was found, so callers must
  // look at *found.
  if (BtreeIndex* index = index_led_by(table, position)) {
    if (max_by_index(table, index, position, low, high, out, found)) return true;
    *found = false;
    *out = 0;
    // The failed index read may have left a result or an error behind; both are cleared before the
    // rows are read from the start.
    err_clear();
  }
  TableRowAccess cur(table, nullptr, nullptr);
  while (cur.usable() && cur.fetch_next() == 1) {
    int64_t v = 0;
    if (!integer_of(cur.value(position), &v) || v < low || v >= high) continue;
    if (!*found || v > *out) *out = v;
    *found = true;
  }
  return false;
}

namespace {

// Whether an index of the definition (not a foreign key) has the column as its first,
// ascending key column: the one a read of the column's highest value goes through.
bool definition_has_index_led_by(const TableDef* t, const ColumnDef* c) {
  for (const IndexDef* index = t->indexes; index != nullptr; index = index->next) {
    if ((index->flags & IDX_FOREIGN_KEY) != 0 || index->key_count == 0 || index->keys == nullptr) continue;
    if (index->keys[0].column == c && (index->keys[0].flags & IDX_KEY_ASCENDING) != 0) return true;
  }
  return false;
}

}  // namespace

void cat_column_compute_max(TableDef* t, ColumnDef* c) {
  DbDictionary* d = db_dictionary(t->database);
  if ((d->start_flags & DB_START_READ_ONLY_FLAG) != 0) {
    c->autonumber_max = 0;
    return;
  }
  const bool global = (c->flags & COL_GLOBAL_AUTONUMBER) != 0 && c->partition_size > 0;
  // For global id 3 and partition size 1000 the search covers 3000 up to but not including 4000. A
  // column that is not global is searched without a partition's bounds.
  const int64_t low = global ? d->global_id * c->partition_size : INT64_MIN;
  const int64_t high = global ? (d->global_id + 1) * c->partition_size : INT64_MAX;
  bool found = false;
  int64_t best = 0;
  StoredTableBinding binding;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  if (cat_bind_stored_table(t, &binding)) cat_stored_column_max(&binding.ref, c->position, low, high, &best, &found);
  // A failure of the read is no failure of the caller's: the maximum starts over.
  err_restore_state(&saved);
  err_free_saved(&saved);
  if (!definition_has_index_led_by(t, c) && t->kind != TABLE_KIND_TEMP_GLOBAL && t->kind != TABLE_KIND_TEMP_LOCAL) {
    cat_advise(t->database, CAT_ADVICE_AUTONUMBER_NO_INDEX, nullptr, t->name != nullptr ? name_text(t->name) : "", 0,
               c->name != nullptr ? name_text(c->name) : "");
  }
  // When no value was found, a global column starts at the bottom of its partition, 3000 in the
  // example, and any other column at 0.
  c->autonumber_max = found ? best : (global ? low : 0);
}

void cat_table_compute_maxima(TableDef* t) {
  if (t->storage == nullptr || !t->has_flag(TDEF_AUTONUMBER)) return;
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    if (is_autonumbered(c)) cat_column_compute_max(t, c);
  }
}

void cat_tables_check_partitions(TableList* list) {
  if (list == nullptr) return;
  std::vector<TableDef*> tables;
  if (list->uses_lock != 0) mtx_lock_shared(&list->mutex);
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    if (!t->has_flag(TDEF_AUTONUMBER) || t->storage == nullptr) continue;
    // The reference keeps the table alive once the list's lock is dropped. The maxima are computed
    // after that, so the list is not held locked while table rows are read.
    t->add_ref();
    tables.push_back(t);
  }
  if (list->uses_lock != 0) mtx_unlock(&list->mutex);
  for (TableDef* t : tables) {
    bool outside = false;
    for (ColumnDef* c = t->columns; c != nullptr && !outside; c = c->next) outside = outside_partition(t, c);
    // One column outside the partition has the maxima of all the table's auto-numbered columns
    // computed again.
    if (outside) cat_table_compute_maxima(t);
    t->release();
  }
}

// ---- index range locks ----

int cat_lock_index_range(TableDef* t, IndexDef* index) {
  // The lock key is made from the index number, so index 3 gives 260; a call without an index uses
  // the fixed key 8447. cat_lock_index_range_wait must form its key the same way, or the two would
  // not meet on the same lock.
  const uint32_t key2 = index != nullptr ? index->index_id + 257 : 8447;
  return lk_owner_try_lock(current_owner(), t->id(), key2, LK_MODE_QUALIFIED_A);
}

uint32_t cat_lock_index_range_wait(TableDef* t, IndexDef* index) {
  const uint32_t key2 = index != nullptr ? index->index_id + 257 : 8447;
  // Differs from cat_lock_index_range in asking for the other qualified mode and in using the lock
  // call that is not a mere try.
  return lk_owner_lock(current_owner(), t->id(), key2, LK_MODE_QUALIFIED_B, 0);
}
