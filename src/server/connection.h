// The connection object: one session of the engine with one database. So far the record
// holds what the storage and transaction code read of it: its number (the number of its
// slot), its database, its login user's name and its lock bookkeeping (the holder record in
// the database's lock tables and the pools, wait fields and no-wait word of the lock
// manager). Construction initialises the holder from the database's lock tables; the end of
// a connection releases every lock it holds; destruction frees its pools.
//
// Thread-safety: a connection is used by one task at a time. The lock-wait fields inside
// lock_records are guarded by the database's wait-graph lock (txn/lock_manager.h). The table
// of live connections by number is guarded by its own QueueLock, a leaf.
#pragma once

#include <cstdint>

#include "runtime/connection_flags.h"
#include "runtime/connection_services.h"
#include "txn/lock_manager.h"

struct Database;
struct InternedName;
struct OptionSet;
struct BindingChunk;
class ClientChannel;
class EngineHeap;

// The consumer of a statement's results on the connection (created with the connection):
// starts a result set, hands out the rows of values the client sent for positioned
// changes, and sends one column value.
class ResultConsumer {
 public:
  virtual ~ResultConsumer() = default;
  // Starts a result set for a statement context: a non-null cookie, or null when refused.
  virtual void* start_result_set(void* context, int describe, int option) = 0;
  // The next row of values the client sent (positioned changes), or null.
  virtual void* next_client_row() = 0;
  // Sends one column value (a NULL value as its bound type code and parameter).
  virtual int send_column(uint32_t column, void* value, void* converted, int16_t null_type, int32_t null_param) = 0;
};

inline constexpr uint32_t CONN_ID_FACTOR = 569851433;

class Connection {
 public:
  // A connection of `database` with slot number `number` (1 to 65535), known by that number
  // until it is destroyed.
  Connection(uint16_t number, Database* database);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  uint16_t number;
  Database* database;
  InternedName* login_user_name = nullptr;  // counted
  LockOwner lock_holder;                   // released at disconnect
  ConnectionLockRecords lock_records;      // freed at destruction
  TempPageStack temp_pages;                // freed temporary pages for reuse (own task only)
  uint32_t gate_entries = 0;               // entries into its database's modification gate;
                                           // guarded by that gate's lock

  // ---- What statements read and keep (the connection's own task only) ----
  OptionSet* options = nullptr;            // the connection's option values (not built yet: none)
  EngineHeap* statement_heap = nullptr;    // the statement heap, and its nesting count
  uint32_t statement_heap_nesting = 0;
  BindingChunk* free_binding_chunks = nullptr;  // recycled binding chunks (exec), freed at destruction
  ResultConsumer* result_consumer = nullptr;    // the consumer of result rows (not owned here)
  ClientChannel* client_channel = nullptr;      // none for internal connections (not owned here)
  uint32_t row_limit = 0;                  // 0: none
  int16_t cursor_number = 0;               // the cursor whose statement fetches
  int8_t isolation = -1;                   // the isolation setting until option sets exist; -1: unknown
  // The flag word; its bits are registered in runtime/connection_flags.h (CONN_FLAG_*).
  uint32_t flags = 0;
};

// The live connection with a slot number, none when there is none (no lock kept).
Connection* conn_by_slot_number(uint32_t number);
// The connection id shown to users: the slot number times CONN_ID_FACTOR, top bit cleared;
// 0 without a connection.
uint32_t conn_slot_hash(const Connection* connection);
// Makes `name` (counted here) the connection's login user name, releasing the old one.
void conn_set_login_user_name(Connection* connection, InternedName* name);
// The lock step of the end of a connection: every lock it holds goes, and every task that
// waits for it is woken.
void conn_release_lock_holder(Connection* connection);
// Installs the server's ConnectionServices (runtime/connection_services.h) at start-up:
// the lower folders, the lock manager among them, reach connections only through them.
void conn_install_services();
// Installs only the statement code's view of connections (exec/statement_connection.h);
// conn_install_services includes it.
void conn_install_statement_services();
