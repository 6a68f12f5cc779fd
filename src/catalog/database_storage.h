// The storage side of an open database, opened and closed one way for the server and the
// tests: the main header read and decoded, the data files opened in the page cache (their
// checkpoint restored), the transaction log and its mirror opened and reconciled, the undo
// pages provided. db_storage_install_services installs, once at start-up, the services the
// storage layers need of the layers above (the log's write-ahead promise to the page
// writers, the row layer's services for the value types, the catalog's view for the lock
// manager).
//
// What follows the open belongs to the database open of the server: replaying the log from
// the position the main header records (recovery), ending the connections replay created,
// the checkpoint after it and the log restart.
//
// Thread-safety: open and close run before the database admits tasks and after the last one
// left; the fields are then read by the database's tasks.
#pragma once

#include <cstdint>

#include "cache/database_file.h"
#include "cache/db_header.h"
#include "txn/database_log.h"

class DatabaseUndoPages;

struct DatabaseStorageConfig {
  uint8_t number = 0;                 // the database's number in the page cache
  const char* file = nullptr;         // the main database file
  const char* log_name = nullptr;     // nullptr or empty: the database keeps no log
  const char* mirror_name = nullptr;  // nullptr or empty: no mirror
  const char* key_text = nullptr;     // an enciphered database's key (the caller wipes it)
  const char* name = nullptr;         // the database's name (messages); default: the file's
  bool read_only = false;
  bool renew_log_after_checkpoint = false;
  bool open_transactions_across_restart = false;
  DatabaseTxnServices* services = nullptr;  // the folders above; nullptr: not available
};

struct DatabaseStorage {
  DbFileInfo info{};
  DbFileSet files;                    // one open per object: a set is not reused
  DatabaseLog log;
  DatabaseUndoPages* undo_pages = nullptr;
  bool open = false;
};

// 0, or the failing step's status (a DbFileResult or errno of the files, a log or mirror
// result of log_open_files); nothing stays open after a failure.
int32_t db_storage_open(DatabaseStorage* storage, const DatabaseStorageConfig& config);
// The clean close: a final checkpoint (the caller holds the gate and the exclusive
// section, as at a database close), the log renewed when the database asks it, the log
// marked not in use and closed, every cached page written, the files closed.
void db_storage_close(DatabaseStorage* storage, TxnClient* current);
// Once at start-up, before the first database opens.
void db_storage_install_services();
