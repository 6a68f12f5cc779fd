// DatabaseLog: what the transaction code keeps of one open database: its data files, its
// log writer, the names its log and mirror were first opened under, the start flags the
// checkpoint and the log restart read, and the services of the folders above (the request
// service's modification gate and checkpoint scheduler, the catalog's table counters, the
// client connections with their undo logs). The database object (src/catalog) embeds one
// and installs its `services` before the database admits tasks.
//
// Until a database's services are installed every use records "service not available" and
// answers the failure value written next to it: a checkpoint then answers busy, a log
// truncation refuses, nothing is made up.
//
// Thread-safety: the fields change only before the database admits tasks or inside its
// exclusive section (checkpoint, log truncation and restart); `writer` is read by any task
// of the database while it is open.
#pragma once

#include <cstdint>

#include "cache/page_log_flush.h"

class Connection;
class DatabaseUndoPages;
class LogWriter;
class UndoLog;
struct DbFileSet;
struct LogConnection;

constexpr uint32_t DB_LOG_PATH_BYTES = 4096;

// One connection of the database as the log and the checkpoint see it.
struct TxnClient {
  Connection* connection = nullptr;
  LogConnection* log = nullptr;   // nullptr: a connection the log does not know (internal)
  UndoLog* undo = nullptr;        // nullptr: no undo log
  bool client = true;             // false: an internal connection (replay, events)
};

// What the transaction code needs of the folders above it for one database. Each default
// is the "not available" answer (service_unavailable) with the failure value given.
class DatabaseTxnServices {
 public:
  virtual ~DatabaseTxnServices() = default;
  // The modification gate (server/modification_gate.h). 1 when closed for `connection`;
  // failure 0 (as an interrupted wait).
  virtual int gate_close(Connection* connection);
  virtual void gate_reopen(Connection* connection, int rejoin);
  // The exclusive section of the database (runtime/task_gate.h). Enter answers the new
  // nesting (failure 0: not entered).
  virtual uint32_t enter_exclusive();
  virtual void leave_exclusive();
  // The checkpoint scheduler (failure: nothing recorded, not urgent).
  virtual void scheduler_begin();
  virtual void scheduler_end();
  virtual bool scheduler_urgent();
  // A loaded storage extension and its checkpoint hooks (failure: none).
  virtual bool has_storage_extension();
  virtual uint64_t extension_checkpoint_begin();
  virtual void extension_checkpoint_end();
  // The Java support's checkpoint hook (failure: nothing done).
  virtual void java_checkpoint();
  // Saves every table definition's counters to the catalog (failure: nothing saved).
  virtual void save_table_counters(bool statistics);
  // The statistics manager's checkpoint (failure: nothing done).
  virtual void statistics_checkpoint();
  // Up to `capacity` connections of the database; answers how many there are (failure 0).
  virtual uint32_t connections(TxnClient* out, uint32_t capacity);
  // The memory a checkpoint gives back: unreferenced names purged, idle pageable heaps paged
  // out, engine heaps compacted (failure: nothing done).
  virtual void release_memory();
  // Prints one console line (failure: nothing printed).
  virtual void print_line(const char* text);
};

struct DatabaseLog {
  uint8_t database = 0;                 // the database's number in the page cache
  uint32_t page_shift = 12;
  DbFileSet* files = nullptr;           // the data files (checkpoint flush, header)
  LogWriter* writer = nullptr;          // the open log; nullptr without one
  // The undo pages of the database's connections; a checkpoint records the chains of the
  // transactions open at it through them (nullptr: none recorded).
  DatabaseUndoPages* undo_pages = nullptr;
  DatabaseTxnServices* services = nullptr;

  // Names the log and the mirror were first opened under (empty: none), and the directory
  // relative names are taken from.
  char log_name[DB_LOG_PATH_BYTES] = {};
  char mirror_name[DB_LOG_PATH_BYTES] = {};
  char directory[DB_LOG_PATH_BYTES] = {};
  // The database's name (messages) and its file's path (the file-name part is printed).
  char name[128] = {};
  char file_path[DB_LOG_PATH_BYTES] = {};

  // Log format of new logs.
  uint16_t log_format_version = 41;
  uint32_t log_capabilities = 0;

  // Start flags and state the checkpoint and the restart read.
  bool read_only = false;               // start flag 0x8
  bool started_for_recovery = false;    // start flag 0x4: the checkpoint writes no record
  bool renew_log_after_checkpoint = false;  // start flag 0x20
  bool keeps_log = false;               // start flag 0x80
  bool open_transactions_across_restart = false;  // feature bit 0x10000
  bool statistics_capability = false;   // capability bit 0x800
  bool closing = false;                 // database states 2 and 3
  bool replaying = false;               // the task replays the log (task flag 0x80)
  bool quiet = false;                   // server flag 0x200: no informational lines

  // The end of the last log closed by a renewal or truncation (the next log's base).
  LogPosition log_end = 0;
  // Checkpoints run (statistics, tests).
  uint32_t checkpoints = 0;
};

// The path of `name` for the database: absolute names as they stand, others in its
// directory. False when it does not fit.
bool dblog_path(const DatabaseLog* db, const char* name, char* out, uint32_t size);
