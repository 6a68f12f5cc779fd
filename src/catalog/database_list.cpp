// The database list, its lookups, attached-connection counts and per-database Java state.
#include "catalog/database_list.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "catalog/database_object.h"
#include "runtime/memory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"

// Keeps the server's databases in a fixed array of slots threaded by a free chain, and hands them
// out by number, name or file with a reference already taken. Scans stop at high_water and, like
// adds and removals, rely on the list lock, which db_list_init sets to the server mutex. The
// entering lookups build on the plain ones and pass the reference to the current task, or drop it
// when the task cannot enter. Each database also has a count of attached connections under its own
// lock, and a Java state created on first use that collects noted classes until they are drained.
uint16_t g_java_default_version_major = 0;
uint8_t g_java_default_version_minor = 0;

namespace {

// Relies on the numeric order of the states: 0 to 2 pass, 3 passes only with include_closed, and 4
// never does.
bool usable_state(const Database* db, bool include_closed) {
  const uint32_t s = db->state.load(std::memory_order_acquire);
  return s <= DBSTATE_CLOSING || (include_closed && s == DBSTATE_CLOSED);
}

bool names_equal(const Database* db, const char* name) {
  return db->name != nullptr && name != nullptr && strcasecmp(db->name, name) == 0;
}

// Frees a slot and pushes it on the free chain.
void release_slot(DatabaseList* list, uint32_t n) {
  // The chain is last in, first out, so the slot freed last is the next one handed out.
  list->slots[n] = DatabaseSlot{nullptr, list->free_head};
  list->free_head = n;
  --list->count;
}

// Waits out a server-wide exclusive section of another task (the caller holds the list
// lock, which is the server mutex the section's state is guarded by). Answers whether the
// task gave its database slot up; it takes it back after releasing the lock.
bool wait_out_server_section(DatabaseList* list) {
  TaskContext* task = thr_current_task();
  // The section's own task must pass straight through, or it would wait for itself to finish.
  if (g_server_exclusive_task == nullptr || g_server_exclusive_task == task) return false;
  if (list->lock != sched_server_mutex()) return false;  // a list of its own (no section to wait for)
  // The slot is given up before sleeping, so this task does not occupy it for as long as the
  // section lasts.
  if (task != nullptr) sched_release_db_slot(task);
  while (g_server_exclusive_task != nullptr && g_server_exclusive_task != task) cond_wait(&g_gate_cond, list->lock);
  // A thread without a task context waits too, but had no slot to give up and so answers false.
  return task != nullptr;
}

void take_slot_back(bool gave_up) {
  if (gave_up) sched_reacquire_db_slot(thr_current_task());
}

// Makes the database the task's current one; drops the reference when it cannot.
Database* enter(Database* db) {
  // Consumes the caller's reference: it stays with the returned database or is dropped here. A
  // thread without a task context gets the database back with the reference and nothing is
  // entered.
  if (db == nullptr) return nullptr;
  TaskContext* task = thr_current_task();
  if (task == nullptr) return db;
  if (sched_set_database(task, db) != 0) return db;
  db_release(db);
  return nullptr;
}

void set_once(Database* db, char*& field, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  sched_server_mutex_acquire();
  // Check and store happen under one hold of the mutex, so two racing callers cannot both find the
  // field empty and leak a copy. The first text wins.
  if (field == nullptr) field = static_cast<char*>(mem_dup(text, std::strlen(text) + 1));
  sched_server_mutex_release();
  (void)db;
}

}  // namespace

// ---- The list ------------------------------------------------------------------------

bool db_list_init(DatabaseList* list, uint32_t capacity) {
  if (capacity > DB_LIST_CAPACITY) capacity = DB_LIST_CAPACITY;
  list->lock = sched_server_mutex();
  list->count = 0;
  list->high_water = 0;
  // Must be set before the release loop, because the first slot released copies it as the end of
  // the chain.
  list->free_head = DB_LIST_NONE;
  list->capacity = capacity;
  list->default_number = DB_LIST_NONE;
  list->stopping = 0;
  // A capacity of 0 still allocates one slot, so a null result can only mean failure. That slot
  // never joins the chain, and every add then answers DB_LIST_FULL.
  list->slots = static_cast<DatabaseSlot*>(mem_alloc_zeroed(sizeof(DatabaseSlot) * (capacity == 0 ? 1 : capacity)));
  if (list->slots == nullptr) return false;
  // Released from the last to the first: the chain runs 0 -> 1 -> ... -> capacity - 1.
  for (uint32_t n = capacity; n-- > 0;) release_slot(list, n);
  return true;
}

void db_list_destroy(DatabaseList* list) {
  if (list->slots != nullptr) mem_free(list->slots);
  list->slots = nullptr;
}

int db_list_add(DatabaseList* list, Database* db, bool take_lock) {
  if (take_lock) lock_acquire(list->lock);
  // Without take_lock the caller already holds the lock, and an exclusive section is not waited
  // for.
  const bool gave_up = take_lock && wait_out_server_section(list);
  int result = DB_LIST_ADDED;
  // The order of the tests decides the answer: a full list reports DB_LIST_FULL even while
  // stopping. A database without a name skips the duplicate search.
  if (list->free_head == DB_LIST_NONE) {
    result = DB_LIST_FULL;
  } else if (list->stopping != 0) {
    result = DB_LIST_STOPPING;
  } else if (db->name != nullptr) {
    for (uint32_t n = 0; n < list->high_water; ++n) {
      Database* other = list->slots[n].database;
      // A closed database still blocks its name, while one in state 4 or an uninitialised
      // placeholder does not.
      if (other == nullptr || !usable_state(other, true)) continue;
      if (names_equal(other, db->name) && !other->uninitialised()) {
        result = DB_LIST_DUPLICATE_NAME;
        break;
      }
    }
  }
  if (result == DB_LIST_ADDED) {
    const uint32_t n = list->free_head;
    list->free_head = list->slots[n].next_free;
    list->slots[n] = DatabaseSlot{db, DB_LIST_NONE};
    // The cast loses nothing, since capacity is capped at 255 and slot numbers end at 254.
    db->number = static_cast<uint8_t>(n);
    db_add_ref(db);  // the list's reference
    if (n + 1 > list->high_water) list->high_water = n + 1;
    ++list->count;
  }
  if (take_lock) lock_release(list->lock);
  take_slot_back(gave_up);
  return result;
}

int32_t db_list_remove(DatabaseList* list, Database* db) {
  lock_acquire(list->lock);
  const bool gave_up = wait_out_server_section(list);
  const uint32_t n = db->number;
  // The number alone proves nothing, because it stays set after a removal and the slot may since
  // hold another database. Only the pointer comparison shows that this one is listed, which also
  // makes a second removal harmless to the list.
  if (n >= list->capacity || list->slots[n].database != db) {
    // Not listed: nothing of the list's to drop.
    lock_release(list->lock);
    take_slot_back(gave_up);
    return db->use_count.load(std::memory_order_acquire);
  }
  // Otherwise the next database added, which reuses this slot first, would silently become the
  // default.
  if (list->default_number == n) list->default_number = DB_LIST_NONE;
  release_slot(list, n);
  // Only freeing the top slot can lower the mark. With slots 0, 1 and 4 in use it is 5; removing 4
  // steps down past the empty 3 and 2 and stops at 2.
  if (n + 1 == list->high_water) {
    uint32_t top = n;
    while (top > 0 && list->slots[top - 1].database == nullptr) --top;
    list->high_water = top;
  }
  if (!list->change_cond.cond_is_empty()) cond_broadcast(&list->change_cond);
  lock_release(list->lock);
  take_slot_back(gave_up);
  // Comes after the unlock because dropping the last reference destroys the whole database, which
  // is too much to run under the server mutex. The caller must not touch db afterwards unless it
  // holds a reference of its own.
  return db_release(db);
}

Database* db_list_get_held(DatabaseList* list, uint32_t number, bool include_closed) {
  // Also rejects DB_LIST_NONE, as high_water cannot exceed 255.
  if (number >= list->high_water) return nullptr;
  Database* db = list->slots[number].database;
  if (db == nullptr || !usable_state(db, include_closed)) return nullptr;
  db_add_ref(db);
  return db;
}

Database* db_list_get_locked(DatabaseList* list, uint32_t number) {
  lock_acquire(list->lock);
  Database* db = db_list_get_held(list, number, false);
  lock_release(list->lock);
  return db;
}

// Answers the first match in slot order, compared without regard to case. The caller must hold the
// list lock, since the slot and the name are read and the reference taken in one go.
Database* db_list_find_name_unlocked(DatabaseList* list, const char* name, bool include_closed,
                                     bool include_uninitialised) {
  if (name == nullptr) return nullptr;
  for (uint32_t n = 0; n < list->high_water; ++n) {
    Database* db = list->slots[n].database;
    if (db == nullptr || !usable_state(db, include_closed)) continue;
    if (!include_uninitialised && db->uninitialised()) continue;
    if (!names_equal(db, name)) continue;
    db_add_ref(db);
    return db;
  }
  return nullptr;
}

Database* db_list_find_by_name(DatabaseList* list, const char* name) {
  lock_acquire(list->lock);
  Database* db = db_list_find_name_unlocked(list, name, false, false);
  lock_release(list->lock);
  return db;
}

Database* db_list_first_usable(DatabaseList* list, bool include_uninitialised) {
  lock_acquire(list->lock);
  Database* found = nullptr;
  for (uint32_t n = 0; n < list->high_water && found == nullptr; ++n) {
    Database* db = list->slots[n].database;
    if (db == nullptr || !usable_state(db, false)) continue;
    if (!include_uninitialised && db->uninitialised()) continue;
    db_add_ref(db);
    found = db;
  }
  lock_release(list->lock);
  return found;
}

// Narrower than the lookups' test: a closing database can still be found but is not counted.
// Placeholders are counted while their state is opening.
uint32_t db_list_running_count(DatabaseList* list) {
  lock_acquire(list->lock);
  uint32_t count = 0;
  for (uint32_t n = 0; n < list->high_water; ++n) {
    Database* db = list->slots[n].database;
    if (db == nullptr) continue;
    const uint32_t s = db->state.load(std::memory_order_acquire);
    if (s == DBSTATE_OPENING || s == DBSTATE_RUNNING) ++count;
  }
  lock_release(list->lock);
  return count;
}

// Takes no reference, so the number may be stale once the lock is released; fetch the database
// with db_list_get_locked and expect none. To walk the list, pass the last answer plus 1.
uint32_t db_list_next_number(DatabaseList* list, uint32_t from) {
  lock_acquire(list->lock);
  uint32_t found = DB_LIST_NONE;
  for (uint32_t n = from; n < list->high_water; ++n) {
    Database* db = list->slots[n].database;
    if (db != nullptr && usable_state(db, false)) {
      found = n;
      break;
    }
  }
  lock_release(list->lock);
  return found;
}

// ---- Lookups that enter -----------------------------------------------------------------

Database* db_find_and_enter(DatabaseList* list, const char* name) { return enter(db_list_find_by_name(list, name)); }

Database* db_default_database(DatabaseList* list) { return enter(db_list_first_usable(list, false)); }

bool db_name_from_file(const char* path, char** out) {
  *out = nullptr;
  if (path == nullptr) return false;
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/') base = p + 1;
  // Searches only the last path component, so a dot in a directory name is ignored. For
  // /data.d/sales.v2.db the base is sales.v2.db, the last dot is at offset 8 and the result is
  // sales.v2.
  const char* dot = std::strrchr(base, '.');
  const size_t length = dot != nullptr ? static_cast<size_t>(dot - base) : std::strlen(base);
  auto* text = static_cast<char*>(mem_alloc(length + 1));
  if (text == nullptr) return false;
  std::memcpy(text, base, length);
  text[length] = '\0';
  *out = text;
  return true;
}

Database* db_find_for_connect(DatabaseList* list, const char* name, const char* file_name) {
  char* derived = nullptr;
  // A given name takes precedence and the file is then ignored. A file such as /data/.db derives
  // an empty name, which falls through to the default database below.
  if ((name == nullptr || name[0] == '\0') && file_name != nullptr && file_name[0] != '\0' &&
      db_name_from_file(file_name, &derived)) {
    name = derived;
  }
  Database* db = nullptr;
  if (name == nullptr || name[0] == '\0') {
    lock_acquire(list->lock);
    const uint32_t def = list->default_number;
    // Only an unset default leads to the first usable database. A default that is set but not
    // usable yields none, rather than quietly connecting to a different database.
    if (def == DB_LIST_NONE) {
      for (uint32_t n = 0; n < list->high_water && db == nullptr; ++n) {
        Database* d = list->slots[n].database;
        if (d != nullptr && usable_state(d, false) && !d->uninitialised()) {
          db_add_ref(d);
          db = d;
        }
      }
    } else {
      db = db_list_get_held(list, def, false);
    }
    lock_release(list->lock);
  } else {
    db = db_list_find_by_name(list, name);
  }
  if (derived != nullptr) mem_free(derived);
  return enter(db);
}

void db_set_log_file_name(Database* db, const char* text) { set_once(db, db->log_file_name, text); }
void db_set_log_mirror_name(Database* db, const char* text) { set_once(db, db->log_mirror_name, text); }
void db_set_extra_file_name(Database* db, const char* text) { set_once(db, db->extra_file_name, text); }

// ---- Attached connections ------------------------------------------------------------------

void db_attach_connection(Database* db) {
  lock_acquire(&db->busy_lock);
  ++db->attached_count;
  lock_release(&db->busy_lock);
}

void db_detach_connection(Database* db) {
  lock_acquire(&db->busy_lock);
  // Waiters are woken only on the step from 1 to 0, while busy_lock is still held, so db_wait_idle
  // cannot miss the change between its test and its sleep.
  if (--db->attached_count == 0 && !db->idle_cond.cond_is_empty()) cond_broadcast(&db->idle_cond);
  lock_release(&db->busy_lock);
  sched_server_mutex_acquire();
  --db->connection_count;
  sched_server_mutex_release();
}

// Tests the count again after each wake, since another connection may have attached before the
// waiter got the lock back.
void db_wait_idle(Database* db) {
  lock_acquire(&db->busy_lock);
  while (db->attached_count != 0) cond_wait(&db->idle_cond, &db->busy_lock);
  lock_release(&db->busy_lock);
}

// ---- Java state ---------------------------------------------------------------------------

DatabaseJavaState* db_java_state_create(Database* db) {
  auto* state = static_cast<DatabaseJavaState*>(mem_alloc_zeroed(sizeof(DatabaseJavaState)));
  if (state == nullptr) return nullptr;
  // Zeroed memory does not run a constructor, so the lock is constructed in place before anyone
  // can use it.
  new (&state->lock) SharedMutexWord();
  state->version_major = g_java_default_version_major;
  state->version_minor = g_java_default_version_minor;
  state->flags = 0x4;
  (void)db;
  return state;
}

DatabaseJavaState* db_java_state(Database* db) {
  sched_server_mutex_acquire();
  // Created under the server mutex, so concurrent first callers share one state. After a failed
  // allocation the field stays null and the next call tries again.
  if (db->java_state == nullptr) db->java_state = db_java_state_create(db);
  DatabaseJavaState* state = db->java_state;
  sched_server_mutex_release();
  return state;
}

bool db_java_has_vm(Database* db) {
  // Asking creates the state when there is none; a failed allocation reads as no VM.
  DatabaseJavaState* state = db_java_state(db);
  return state != nullptr && state->vm != nullptr;
}

void db_java_state_destroy(DatabaseJavaState* state) {
  if (state == nullptr) return;
  // Frees the links only. The nodes they point to belong to the Java layer and are left alone.
  for (JavaNoteLink* l = state->noted_links; l != nullptr;) {
    JavaNoteLink* next = l->next;
    mem_free(l);
    l = next;
  }
  state->noted_links = nullptr;
  state->noted_nodes = nullptr;
  mem_free(state);
}

namespace {
uint32_t node_flags(const JavaNotedNode* node) { return __atomic_load_n(&node->flags, __ATOMIC_ACQUIRE); }
void node_set(JavaNotedNode* node, uint32_t bit) { __atomic_fetch_or(&node->flags, bit, __ATOMIC_ACQ_REL); }
void node_clear(JavaNotedNode* node, uint32_t bit) { __atomic_fetch_and(&node->flags, ~bit, __ATOMIC_ACQ_REL); }
}  // namespace

// Puts a node on each list at most once. The flag is tested without the lock to make repeated
// calls cheap, then again under it, because another task may have added the node in between.
void db_java_note_class(DatabaseJavaState* state, JavaNotedNode* node) {
  if ((node_flags(node) & JAVA_NODE_LINKED) == 0) {
    // Allocated before locking to keep the exclusive hold short. If it fails, the flag stays
    // clear, so a later call can still add the link, and the noted_nodes part below goes ahead.
    auto* link = static_cast<JavaNoteLink*>(mem_alloc(sizeof(JavaNoteLink)));
    if (link != nullptr) {
      mtx_lock(&state->lock);
      if ((node_flags(node) & JAVA_NODE_LINKED) == 0) {
        node_set(node, JAVA_NODE_LINKED);
        *link = JavaNoteLink{node, state->noted_links};
        state->noted_links = link;
        // Marks the link as owned by the list; a link still set after the unlock lost the race and
        // is freed.
        link = nullptr;
      }
      mtx_unlock(&state->lock);
      if (link != nullptr) mem_free(link);
    }
  }
  if ((node_flags(node) & JAVA_NODE_NOTED) == 0) {
    mtx_lock(&state->lock);
    if ((node_flags(node) & JAVA_NODE_NOTED) == 0) {
      node_set(node, JAVA_NODE_NOTED);
      node->noted_next = state->noted_nodes;
      state->noted_nodes = node;
    }
    mtx_unlock(&state->lock);
  }
}

// Empties the list newest first, with the lock held during the callbacks, so a task that has to
// add a node waits for the whole drain.
void db_java_drain_nodes(DatabaseJavaState* state, JavaNodeCallback callback, void* user_data) {
  mtx_lock(&state->lock);
  while (JavaNotedNode* node = state->noted_nodes) {
    // Flag and chain are settled before the callback, so the node can be noted again later and is
    // not touched here once the callback has had it.
    node_clear(node, JAVA_NODE_NOTED);
    state->noted_nodes = node->noted_next;
    node->noted_next = nullptr;
    callback(node, user_data);
  }
  mtx_unlock(&state->lock);
}

void db_java_drain_links(DatabaseJavaState* state, JavaNodeCallback callback, void* user_data) {
  mtx_lock(&state->lock);
  while (JavaNoteLink* link = state->noted_links) {
    // Unlinked before the callback; the link is freed after it, but the node itself is not.
    state->noted_links = link->next;
    node_clear(link->node, JAVA_NODE_DRAINED);
    callback(link->node, user_data);
    mem_free(link);
  }
  mtx_unlock(&state->lock);
}
