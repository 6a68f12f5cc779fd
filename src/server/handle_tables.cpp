// Handles of prepared statements and cursors (handle_tables.h).
#include "server/handle_tables.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/connection_lists.h"

namespace {

// Turns prepared statements and cursors into client handles and back. Registration takes the first
// free slot of the connection's own table and goes to the database's overflow list, under the
// mutex, only when that table is full. Lookup and unregistering take the index from the handle's
// high half and choose between the two stores by the same limit. Objects are held as plain
// pointers and not freed here, so each must be unregistered before it goes away.
struct OverflowEntry {
  Connection* owner = nullptr;
  void* object = nullptr;
};

// The overflow tables of one database: statements [0], cursors [1]. Entry i is index 20 + i.
struct DatabaseHandleTables {
  std::vector<OverflowEntry> space[2];
  // Counts the entries of both spaces together, so the map entry outlives an emptied statement
  // list while cursors remain.
  uint32_t in_use = 0;
};

// The handle lock of every database: the tables are kept here, beside the connections that
// use them, and a database's entry goes when its last overflow index is freed (every
// connection frees its handles before it ends).
std::mutex g_handle_lock;
std::unordered_map<const Database*, DatabaseHandleTables> g_overflow;

enum Space : int { kStatements = 0, kCursors = 1 };

void** own_handle_table(Connection* c, Space space) {
  return space == kStatements ? c->prepared_handles : c->cursor_handles;
}

uint32_t next_handle_value(Connection* c, uint32_t index) {
  const uint16_t sequence = c->handle_sequence++;
  // Index 0 with sequence 5 gives 65541; the first overflow index, 20, with sequence 6 gives 21 *
  // 65536 + 6 = 1376262.
  return ((index + 1) << 16) | sequence;
}

uint32_t register_handle_object(Connection* c, Space space, void* object) {
  void** own = own_handle_table(c, space);
  for (uint32_t i = 0; i < CONN_HANDLE_SLOTS; ++i) {
    if (own[i] == nullptr) {
      own[i] = object;
      return next_handle_value(c, i);
    }
  }
  std::lock_guard<std::mutex> g(g_handle_lock);
  DatabaseHandleTables& tables = g_overflow[c->database];
  std::vector<OverflowEntry>& list = tables.space[space];
  uint32_t at = 0;
  while (at < list.size() && list[at].object != nullptr) ++at;
  // The last position allowed is 65514, index 65534. One more would make index + 1 equal 65536,
  // which shifts out of 32 bits and leaves a handle below 65536.
  if (CONN_HANDLE_SLOTS + at >= HANDLE_INDEX_LIMIT) {
    if (tables.in_use == 0) g_overflow.erase(c->database);
    return HANDLE_NONE;
  }
  if (at == list.size()) list.emplace_back();
  list[at] = OverflowEntry{c, object};
  ++tables.in_use;
  return next_handle_value(c, CONN_HANDLE_SLOTS + at);
}

void unregister_handle_object(Connection* c, Space space, void* object, uint32_t handle) {
  // An unregistered object has high half 0, and subtracting 1 from that would wrap to a huge
  // index.
  if (handle < 0x10000) return;
  const uint32_t index = (handle >> 16) - 1;
  if (index < CONN_HANDLE_SLOTS) {
    void** own = own_handle_table(c, space);
    if (own[index] == object) own[index] = nullptr;
    return;
  }
  std::lock_guard<std::mutex> g(g_handle_lock);
  auto it = g_overflow.find(c->database);
  if (it == g_overflow.end()) return;
  std::vector<OverflowEntry>& list = it->second.space[space];
  const uint32_t at = index - CONN_HANDLE_SLOTS;
  if (at >= list.size() || list[at].object != object || list[at].owner != c) return;
  // Entries never move, since their position is part of the handle. Freeing the middle of three
  // leaves a hole for the next registration; freeing the last then trims both.
  list[at] = OverflowEntry{};
  while (!list.empty() && list.back().object == nullptr) list.pop_back();
  // Erasing destroys the list that the reference above names, so this comes last.
  if (--it->second.in_use == 0) g_overflow.erase(it);
}

// The object registered at the handle's index for this connection (not yet checked against
// the handle it carries), or none.
void* find_handle_object(Connection* c, Space space, uint32_t* handle) {
  // The resolved value goes back through the pointer for the caller's comparison. A failed lookup
  // also updates last_handle, which statements and cursors share.
  if (*handle == HANDLE_PREVIOUS) {
    *handle = c->last_handle;
  } else {
    c->last_handle = *handle;
  }
  const uint32_t index_plus_one = *handle >> 16;
  if (index_plus_one == 0) return nullptr;
  const uint32_t index = index_plus_one - 1;
  if (index < CONN_HANDLE_SLOTS) return own_handle_table(c, space)[index];
  std::lock_guard<std::mutex> g(g_handle_lock);
  auto it = g_overflow.find(c->database);
  if (it == g_overflow.end()) return nullptr;
  const std::vector<OverflowEntry>& list = it->second.space[space];
  const uint32_t at = index - CONN_HANDLE_SLOTS;
  if (at >= list.size() || list[at].owner != c) return nullptr;
  return list[at].object;
}

}  // namespace

uint32_t conn_register_statement(Connection* connection, PreparedRecord* statement) {
  // Without this the old slot would keep pointing at the statement after its stored handle is
  // overwritten, and nothing could free that slot.
  if (statement->client_handle != HANDLE_NONE) conn_unregister_statement(connection, statement);
  statement->client_handle = register_handle_object(connection, kStatements, statement);
  return statement->client_handle;
}

uint32_t conn_register_cursor(Connection* connection, CursorRecord* cursor) {
  if (cursor->handle != HANDLE_NONE) conn_unregister_cursor(connection, cursor);
  cursor->handle = register_handle_object(connection, kCursors, cursor);
  return cursor->handle;
}

void conn_unregister_statement(Connection* connection, PreparedRecord* statement) {
  unregister_handle_object(connection, kStatements, statement, statement->client_handle);
  statement->client_handle = HANDLE_NONE;
}

void conn_unregister_cursor(Connection* connection, CursorRecord* cursor) {
  unregister_handle_object(connection, kCursors, cursor, cursor->handle);
  cursor->handle = HANDLE_NONE;
}

PreparedRecord* conn_find_statement(Connection* connection, uint32_t handle, bool raise) {
  auto* found = static_cast<PreparedRecord*>(find_handle_object(connection, kStatements, &handle));
  // The index alone is not enough: if slot 0 was given out as 65541 and later as 65542, the older
  // number still reaches the new object and fails here.
  if (found != nullptr && found->client_handle == handle) return found;
  if (raise) err_raise(ERR_ROW_UNKNOWN_STATEMENT);
  return nullptr;
}

CursorRecord* conn_find_cursor(Connection* connection, uint32_t handle, bool raise) {
  auto* found = static_cast<CursorRecord*>(find_handle_object(connection, kCursors, &handle));
  if (found != nullptr && found->handle == handle) return found;
  if (raise) err_raise(ERR_ROW_UNKNOWN_CURSOR);
  return nullptr;
}

uint32_t handle_overflow_in_use(const Database* database) {
  std::lock_guard<std::mutex> g(g_handle_lock);
  // Uses find because operator[] would add an empty entry for a database that has none.
  auto it = g_overflow.find(database);
  return it == g_overflow.end() ? 0 : it->second.in_use;
}
