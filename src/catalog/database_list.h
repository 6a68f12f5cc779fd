// The server's list of open databases, the lookups that hand a database out with a
// reference, the attached-connection counts of a database and its Java state.
//
// A database gets a slot number (0..254) when it is added. Every lookup takes its
// reference under the list lock, so a removal racing with a lookup cannot free a database
// that is being handed out; a lookup never hands out a database in state 3 or 4 (unless
// asked for closed ones: then state 3), nor an uninitialised placeholder by name or as a
// default. The holder drops the reference with db_release (catalog/database_object.h).
//
// Thread-safety: the list is guarded by its lock, the server mutex (sched_server_mutex);
// db_list_get and db_list_find_name_unlocked expect the caller to hold it. Lock order: the
// list lock is taken before a database's busy_lock is never held while taking the list lock
// (db_detach_connection takes them one after the other). A DatabaseJavaState's lists are
// guarded by its SharedMutexWord taken exclusively.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "runtime/shared_mutex.h"

struct Database;

inline constexpr uint32_t DB_LIST_CAPACITY = 255;
inline constexpr uint32_t DB_LIST_NONE = 255;  // no slot / no default database

// Results of db_list_add.
inline constexpr int DB_LIST_ADDED = 473;
inline constexpr int DB_LIST_FULL = 463;
inline constexpr int DB_LIST_STOPPING = 445;
inline constexpr int DB_LIST_DUPLICATE_NAME = 468;

struct DatabaseSlot {
  Database* database;  // none when free
  uint32_t next_free;  // next free slot number while free (DB_LIST_NONE ends the chain)
};

struct DatabaseList {
  QueueLock* lock = nullptr;   // the server mutex
  int32_t count = 0;           // -capacity after init, +1 per add, -1 per remove
  uint32_t high_water = 0;     // one more than the highest slot in use
  uint32_t free_head = DB_LIST_NONE;
  uint32_t capacity = 0;
  DatabaseSlot* slots = nullptr;
  // The server's default database number (DB_LIST_NONE: none) and its stop state (the
  // server's words, kept beside the list until the server object exists).
  uint32_t default_number = DB_LIST_NONE;
  uint32_t stopping = 0;
  CondList change_cond;        // the database-change condition (list lock)
};

// Initialises with `capacity` slots (at most 255) chained free 0 -> 1 -> ... ; count ends
// at -capacity. False when the slots could not be allocated.
bool db_list_init(DatabaseList* list, uint32_t capacity);
void db_list_destroy(DatabaseList* list);

// Adds a database (with take_lock, under the list lock): DB_LIST_ADDED, DB_LIST_FULL,
// DB_LIST_STOPPING or DB_LIST_DUPLICATE_NAME. The list takes its own reference.
int db_list_add(DatabaseList* list, Database* database, bool take_lock);
// Removes a database and drops the list's reference; answers the references left.
int32_t db_list_remove(DatabaseList* list, Database* database);
// Caller holds the lock: database `number` with a reference, or none.
Database* db_list_get_held(DatabaseList* list, uint32_t number, bool include_closed);
Database* db_list_get_locked(DatabaseList* list, uint32_t number);
Database* db_list_find_by_name(DatabaseList* list, const char* name);
Database* db_list_find_name_unlocked(DatabaseList* list, const char* name, bool include_closed,
                                     bool include_uninitialised);
Database* db_list_first_usable(DatabaseList* list, bool include_uninitialised);
uint32_t db_list_running_count(DatabaseList* list);
// The first slot at or above `from` with a database in states 0..2; DB_LIST_NONE when none.
uint32_t db_list_next_number(DatabaseList* list, uint32_t from);

// Lookups that make the database the task's current one (the reference goes with it);
// none when the task cannot enter it (the reference is then dropped).
Database* db_find_and_enter(DatabaseList* list, const char* name);
Database* db_default_database(DatabaseList* list);
Database* db_find_for_connect(DatabaseList* list, const char* name, const char* file_name);
// A new text (general allocator) with the file name of a path without directory and last
// extension; false when the path is absent or memory ran out.
bool db_name_from_file(const char* path, char** out);

// Set once from a non-empty text, only while empty.
void db_set_log_file_name(Database* database, const char* text);
void db_set_log_mirror_name(Database* database, const char* text);
void db_set_extra_file_name(Database* database, const char* text);

// Connections attached to a database (its busy_lock); the detach signals idle_cond when
// the count reaches 0 and then drops connection_count under the server mutex.
void db_attach_connection(Database* database);
void db_detach_connection(Database* database);
// Waits under busy_lock until no connection is attached (the close's wait).
void db_wait_idle(Database* database);

// ---- Java state ------------------------------------------------------------------------------

inline constexpr uint32_t JAVA_NODE_NOTED = 0x4;  // on noted_nodes
inline constexpr uint32_t JAVA_NODE_LINKED = 0x8; // on noted_links
inline constexpr uint32_t JAVA_NODE_DRAINED = 0x2;  // cleared by db_java_drain_links

// What the Java layer's class node shares with this list: its flag word and the link that
// chains it on noted_nodes.
struct JavaNotedNode {
  uint32_t flags;
  JavaNotedNode* noted_next;
};

struct JavaNoteLink {
  JavaNotedNode* node;
  JavaNoteLink* next;
};

struct DatabaseJavaState {
  uint32_t java_word_a;        // the Java layer's, zero at creation
  uint32_t context_key;        // the database's Java generation number
  uint32_t java_word_b;
  JavaNoteLink* noted_links;   // lock
  JavaNotedNode* noted_nodes;  // lock
  SharedMutexWord lock;
  void* buffer;                // the Java layer's
  uintptr_t java_words_c[2];
  void* vm;                    // the attached Java VM, none when 0
  uintptr_t java_words_d[3];
  uint16_t version_major;      // copied from the server-wide Java defaults
  uint8_t version_minor;
  uint32_t flags;              // 0x4 set at creation; 0x1, 0x2, 0x8, 0x10 clear
  // The four special class ids the Java support records when it attaches a VM (user types
  // of those classes are treated apart, values/user_types.h); 0 where none, all 0 without
  // a VM.
  int32_t special_class_ids[4];
};

// The server-wide Java defaults copied into new states (three-byte version).
extern uint16_t g_java_default_version_major;
extern uint8_t g_java_default_version_minor;

DatabaseJavaState* db_java_state_create(Database* database);
bool db_java_has_vm(Database* database);
// Frees the state and what it owns (the lists' links; the Java layer's members are the
// Java services' and empty while no VM is hosted).
void db_java_state_destroy(DatabaseJavaState* state);
void db_java_note_class(DatabaseJavaState* state, JavaNotedNode* node);
using JavaNodeCallback = void (*)(JavaNotedNode* node, void* user_data);
void db_java_drain_nodes(DatabaseJavaState* state, JavaNodeCallback callback, void* user_data);
void db_java_drain_links(DatabaseJavaState* state, JavaNodeCallback callback, void* user_data);
