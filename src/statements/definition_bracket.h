// The definition-statement bracket: a definition statement runs as a transaction of its
// own. stmt_begin_definition commits the connection's open work first; the statement's
// catalog changes are then written (each in the connection's definition section, see
// catalog/schema_upkeep.h: logged and undoable); stmt_end_definition commits them when no
// error is pending and rolls them back otherwise, so a failed statement, or a crash before
// the commit, leaves the catalog as it was.
//
// The transaction is the current task's catalog transaction (cat_current_txn): the
// connection's undo log and log view. Internal connections bypass the bracket.
//
// Thread-safety: runs on the connection's task.
#pragma once

#include <cstdint>

// True when the statement may start (the open work committed, or nothing open); false
// with the error recorded.
bool stmt_begin_definition();
// Commits (no error pending) or rolls back (an error pending, which is kept) the
// statement's work.
void stmt_end_definition();
// ROLLBACK of the whole transaction; a pending real error survives it. False when refused.
bool stmt_rollback();

// ---- Transaction control (statement kinds 19, 22, 23, 24, 33) ------------------------------
//
// Savepoints live in the connection's list (the connection layer keeps it); statement
// execution reaches it through SavepointServices, which the server installs
// (conn_install_user_services). Until then every savepoint statement answers "not
// available" (291).

class Connection;

struct SavepointView {
  uint32_t records = 0;       // the undo position at which it was taken
  int32_t savepoint = -1;
  uint32_t sequence = 0;      // the connection's change counter when it was taken
  uint32_t atomic_count = 0;  // atomic operations begun since (nonzero: taken outside the running one)
  void* handle = nullptr;     // the connection layer's record
};

class SavepointServices {
 public:
  virtual ~SavepointServices() = default;
  // The newest savepoint (no name) or the newest of that name (the database collation).
  virtual bool find(Connection* connection, const char* name, SavepointView* out);
  // Pushes a savepoint at an undo position.
  virtual bool push(Connection* connection, uint32_t records, int32_t savepoint, const char* name);
  // Frees from the newest up to and including `handle` (null: all).
  virtual void free_up_to(Connection* connection, void* handle);
  // Closes the cursors that a rollback to a savepoint of that sequence ends.
  virtual void close_cursors_after(Connection* connection, uint32_t sequence);
};
void stmt_set_savepoint_services(SavepointServices* services);
SavepointServices* stmt_savepoint_services();

// The fixed text of error 341 when a statement names no savepoint.
inline constexpr const char* SAVEPOINT_UNNAMED_TEXT = "(the newest savepoint)";

// ROLLBACK with a name: to that savepoint when one has it, else the whole transaction
// (347 without savepoint support).
void stmt_rollback_named(const char* name);
void stmt_savepoint(const char* name);
void stmt_release_savepoint(const char* name);
void stmt_rollback_to_savepoint(const char* name);
// Error 366 naming the first unresolved foreign-key violation.
void txn_check_can_commit();
