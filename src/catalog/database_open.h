// The open, start and close of a database: a constructed and initialised Database
// (database_object.h) taken to a running database over its file and taken down again.
//
// The open (db_open) attaches the file through the storage side (database_storage.h: the
// main header, the data files with their checkpoint restored, the log and its mirror), ties
// the dictionary to the stored catalog and starts it (cat_open_catalog), binds every stored
// user table so that the log's row records reach it (a table the replayed catalog rows name
// later is bound when first named: the directory's resolver), recovers from the log when the last
// run did not end cleanly (db_storage_recover: replay, open work rolled back, a checkpoint),
// takes the open's checkpoint and loads the database options. The start (db_start_run)
// makes it available (state 1). The close (db_close) stops event handlers (cancelled, then
// waited for without a time limit: nothing they reach is freed while one runs), drops the
// other connections, waits for attached ones, stops the timers, takes the final checkpoint
// (or, abandoning, discards cached changes), releases the run-time state and removes the
// database from the server's list.
//
// What the server's connection layer does for these steps (internal connections, dropping
// and counting a database's connections, start-up events) comes through DatabaseLifeHooks,
// which the server installs; until then there are no internal connections, nothing to drop
// and no client connection is counted.
//
// Thread-safety: the open and close run inside the database's exclusive section (entered by
// Database::initialise, left by the start sequence; the close enters it itself). The close
// leaves the section only while it waits for event handlers and attached connections. The
// running-handler registry has its own lock (a leaf).
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
struct DatabaseStorage;
struct StoredTableRef;
struct TaskContext;
class Connection;

// Results near -30000 this module gives besides the storage's (cache/dbfile_result.h).
inline constexpr int32_t DBOPEN_GENERAL_FAILURE = -29992;
inline constexpr int32_t DBOPEN_UNKNOWN_CAPABILITY = -29990;
inline constexpr int32_t DBOPEN_RECOVERY_READ_ONLY = -29987;
inline constexpr int32_t DBOPEN_NO_LOG_FILE = -29982;
inline constexpr int32_t DBOPEN_STOPPED_AFTER_RECOVERY = -29967;
inline constexpr int32_t DBOPEN_PAGE_TOO_LARGE = -29969;
inline constexpr int32_t DBOPEN_SERVER_STOPPING = -29968;
// The start of a database that is not in state 0 (the number of the storage's read-only
// log refusal, DBFILE_READ_ONLY_LOG, which the file-table query past file_count gives too).
inline constexpr int32_t DBOPEN_NOT_OPENING = -29995;

// Error rows of the open, start and close.
inline constexpr uint32_t DBOPEN_ROW_LOG = 438;    // the log could not be opened
inline constexpr uint32_t DBOPEN_ROW_FILE = 439;   // the database file could not be opened or recovered

// The environment variable that refuses databases with capability bit 17 (0x20000).
inline constexpr const char DBOPEN_REFUSE_17_VARIABLE[] = "ROWAN_REFUSE_CAPABILITY_17";

// What the open takes from the start entry.
struct DatabaseOpenArgs {
  const char* log_name = nullptr;     // nullptr: "<file name without extension>.log"; "": no log
  const char* mirror_name = nullptr;  // nullptr or "": no mirror
  const char* apply_log_name = nullptr;  // the start-up option naming a log to apply (replaces the log name)
  const char* key_text = nullptr;     // an enciphered database's key
  bool create_catalog = false;        // a new file: its stored catalog is made at its page 1
  uint32_t open_mode = 0;             // 4: recover only
  // Receives the log file name that opened (at most size - 1 characters), when given.
  char* log_name_out = nullptr;
  size_t log_name_out_size = 0;
};

// 0, DBOPEN_STOPPED_AFTER_RECOVERY (recover-only mode; *stopped set) or a failure code; a
// failure has reported itself (row 439 or 438) and left nothing open. The caller is inside
// the database's exclusive section (or before any task can reach the database).
int32_t db_open(Database* db, const DatabaseOpenArgs& args, bool* stopped);
// The start: DBOPEN_NOT_OPENING (reported with the path, row 439) unless the state is 0;
// else state 1 and 0.
int32_t db_start_run(Database* db);
// The close (see above). `silent`: no console line; `abandon`: no final checkpoint, cached
// changes discarded (a failed open, a crash-like stop). The caller holds a reference of its
// own on the database (the list's is dropped here); the task's current database is cleared.
// A close already in progress (or done) makes a second call return at once.
void db_close(Database* db, bool silent, bool abandon);
// The run-time state: bound tables, dictionary, options, storage (abandoned with discard,
// else closed cleanly), the runtime record. Part of db_close; safe on a database never
// opened.
void db_release_runtime(Database* db, bool discard);
// Formats the result code with `text` (a path or a log name) and records error row 439.
void db_report_result(int32_t code, const char* text);
// The fixed text of a result code ("" for an unknown one).
const char* db_result_text(int32_t code);

// ---- What the open leaves for the engine ---------------------------------------------------
// The storage of an open database file (null without one).
DatabaseStorage* db_storage_of(Database* db);
// The database's transaction log writer: its storage's open log, else the writer attached
// to the database's `log` slot by whoever runs it without an open storage; null without a
// log. A renewed log has a new writer: callers ask each time and keep no copy.
class LogWriter* db_log_writer(Database* db);
// Whether a log of this format keeps audit entries (formats 39 to 999 and above 1004).
inline bool db_log_format_audits(uint16_t format_version) {
  return (format_version >= 39 && format_version <= 999) || format_version >= 1005;
}
// A stored user table bound at open (or later with db_bind_table), found by id; null when
// the database has no such table.
StoredTableRef* db_stored_table(Database* db, uint32_t table_id);
// The directory of the database's bound stored tables (its resolver binds a table it does
// not hold yet): what a table-instance factory reads the tables through. Null while the
// database has no open storage.
const class StoredTableDirectory* db_table_directory(Database* db);
// The undo actions over the database's stored tables (a connection's undo log takes them).
class UndoActions* db_undo_actions(Database* db);
// The pages the database's committed definition changes give back (catalog/page_release.h);
// none while the database has no run-time state.
class PageReleaseList* db_page_releases(Database* db);
// Loads and binds a table created after the open (the row drivers of a new table reach it
// through db_stored_table from then on). Recovery needs no checkpoint here: the creation's
// commit took one (its pages are not logged), and replay and undo bind any table the
// catalog rows name through the directory's resolver. False with the error recorded.
bool db_bind_table(Database* db, uint32_t table_id);
// The table's indexes changed (an index was created): a bound table takes the index list of
// its loaded definition again, so that row changes through the binding keep every index in
// step. The lists it had stay allocated until the close (an instance may still read one).
void db_table_indexes_changed(Database* db, uint32_t table_id);
// The table's definition changed (its columns, pages or name; or it was dropped): a bound
// table is bound again from its catalog rows as they are now, through the definition loaded
// from them, or stays unbound when the catalog no longer holds it. The old binding stays
// allocated until the close. A table that was not bound stays so. False with the error
// recorded when the new binding cannot be made.
bool db_table_definition_changed(Database* db, uint32_t table_id);
// A table whose creation is being rolled back leaves the directory without being bound
// again (its catalog rows are on their way out): a later table given the same id never
// reaches the old storage. The binding stays allocated until the close.
void db_table_creation_undone(Database* db, uint32_t table_id);

// ---- Running event handlers ----------------------------------------------------------------
// An event handler of the database begins on `task`: false (the handler does not run) when
// the database's events are disabled (its close has begun). A handler that began ends with
// db_event_handler_end on the same task; the close cancels every registered task
// (sched_cancel_task) and waits until each has ended.
bool db_event_handler_begin(Database* db, TaskContext* task);
void db_event_handler_end(Database* db, TaskContext* task);

// ---- The server's side ---------------------------------------------------------------------
class DatabaseLifeHooks {
 public:
  virtual ~DatabaseLifeHooks() = default;
  // An internal connection of the database made current on the task (counted in the
  // database's connection_count by the server); null when none can be made.
  // The open and the close make one each: whatever catalog work they do runs in that
  // connection's own transaction, never in the one of a connection the calling task
  // serves (which may be another database's).
  virtual Connection* create_internal_connection(Database* db);
  // Ends it: a transaction it began is committed (`commit`, when the work succeeded) or
  // rolled back first.
  virtual void destroy_internal_connection(Database* db, Connection* connection, bool commit);
  // Drops every connection of the database other than the task's own (abandon: their work
  // is not rolled back by a checkpoint).
  virtual void drop_connections(Database* db, bool abandon);
  // Client (non-internal) connections of the database.
  virtual uint32_t client_connection_count(Database* db);
  // The start-up events of a database that just started.
  virtual void fire_startup_events(Database* db);
};
// The open of a database (db_open, then the new-catalog routine for a new file) inside an
// internal connection of its own, made the task's current connection for the duration;
// the task's own connection comes back afterwards. Start flag DBSTART_LOG_POSITION is clear
// meanwhile. The work runs guarded: a fatal error inside answers -29992. The connection's
// transaction is committed when the open succeeded and rolled back otherwise. Without a
// connection from the hooks (no server), the open runs with no connection at all: catalog
// changes then answer "not available" rather than joining the caller's transaction.
int32_t db_open_in_internal_connection(Database* db, const DatabaseOpenArgs& args, bool* stopped,
                                       uint32_t (*new_catalog)(Database* db));

// Installs the hooks (nullptr: the defaults above: nothing made, dropped or counted).
void db_set_life_hooks(DatabaseLifeHooks* hooks);
DatabaseLifeHooks* db_life_hooks();
