// The storage side of an open database, opened and closed one way for the server and the
// tests: the main header read and decoded, the data files opened in the page cache (their
// checkpoint restored), the transaction log and its mirror opened and reconciled, the undo
// pages provided, the stored catalog attached when asked (catalog_store.h), and the storage's
// own DatabaseTxnServices given to the log. db_storage_install_services installs, once at
// start-up, the services the storage layers need of the layers above (the log's write-ahead
// promise to the page writers, the row layer's services for the value types, the catalog's
// view for the lock manager, the catalog cursors and the transaction and log services of
// storage_services.h).
//
// db_storage_recover is the recovery of the database open: the undo chains of the
// transactions open at the last checkpoint given back to connections of their numbers, the
// log replayed from the position the main header records (row changes through table
// cursors over the catalog's stored tables), the connections left open ended (rolling back
// what they left open), and a checkpoint after it. What surrounds it (messages, the log
// restart with its first record) belongs to the database open of the server.
//
// Thread-safety: open and close run before the database admits tasks and after the last one
// left; the fields are then read by the database's tasks.
#pragma once

#include <cstdint>

#include "cache/database_file.h"
#include "cache/db_header.h"
#include "access/estimate_cache.h"
#include "cache/storage_provider.h"
#include "catalog/catalog_store.h"
#include "catalog/storage_services.h"
#include "runtime/error_codes.h"
#include "txn/database_log.h"
#include "txn/txn_end.h"

class DatabaseUndoPages;
struct TablePageCounts;
class StoredTableDirectory;
struct TxnDatabase;

// What the open does with the database's stored catalog (catalog_store.h).
enum class CatalogOpen : uint8_t {
  NONE,    // the files carry no stored catalog (storage-level use)
  OPEN,    // attach the catalog that starts at page 1
  CREATE,  // a new database: make the catalog at its page 1
};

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
  // The folders above; nullptr: the storage's own (StorageTxnServices).
  DatabaseTxnServices* services = nullptr;
  CatalogOpen catalog = CatalogOpen::NONE;
  // The lock manager's database (its lock tables made): when given, the provider's row-lock
  // table is made at open (plk_create) and records every row lock of the database until
  // the close (plk_destroy); nullptr: no row-lock table (storage-level use).
  Database* lock_database = nullptr;
  // Further start flags of the database (PLK_START_NO_TABLE: no row-lock table).
  uint32_t start_flags = 0;
  // The estimate cache of the database (in its main file, its root in the main header)
  // opened at open and saved and closed at the close; never for a read-only open.
  bool estimates = false;
};

struct DatabaseStorage {
  StorageProvider* provider = nullptr;  // the built-in provider: the files are reached through it
  DbFileInfo info{};
  DbFileSet files;                    // one open per object: a set is not reused
  DatabaseLog log;
  DatabaseUndoPages* undo_pages = nullptr;
  CatalogStore catalog;               // open when the config asked for it
  StorageTxnServices services;        // installed as log.services unless the config gave others
  TxnDatabase txn;                    // the database as transaction ends see it (its log set)
  bool open = false;
  bool row_lock_table = false;        // bound for the provider's row-lock table (plk_create ran)
  EstimateCache estimates;            // bound and open while `estimates_open`
  bool estimates_open = false;
  // The per-table cached-page counts, installed in the cache from the registration until
  // the detach (after the cache let go of the database's pages).
  TablePageCounts* page_counts = nullptr;
  // What the attach, registration and page counting did (db_storage_attach ...), undone in
  // the reverse order by db_storage_detach. A storage the database's initialisation attached
  // keeps them from its open to its close and beyond, until the database goes; a storage
  // opened without them does them at its open and undoes them at its close or failure.
  bool attached = false;      // main header decoded, file set made, provider set
  bool claimed = false;       // the cache number was claimed by the attach
  bool registered = false;    // the file set is reachable by the page cache
  bool attached_by_open = false;
};

// The cache numbers a database's attach may claim: below the one the server keeps for
// making new files (254) and the cache's "no database" (255).
inline constexpr uint32_t DB_STORAGE_CLAIM_LIMIT = 254;

// The steps of a database's initialisation that reach its file (Database::initialise):
// - db_storage_attach: the provider's initialisation and attach: the main header read and
//   decoded (with the key), the file set made for the header's page size under the
//   config's cache number (or, with `claim_number`, the lowest free one), the built-in
//   provider set for that number. 0, or the header's result (a DbFileResult, an errno, or
//   DBFILE_OPEN_FAILED when no cache number is left), with nothing kept.
int32_t db_storage_attach(DatabaseStorage* storage, const DatabaseStorageConfig& config, bool claim_number);
// - db_storage_register: the file set registered with the page cache (its pages reachable).
void db_storage_register(DatabaseStorage* storage);
// - db_storage_count_pages: the per-table page counts made and installed in the cache.
void db_storage_count_pages(DatabaseStorage* storage);
// Undoes what of the three was done, the last first (the page counts uninstalled and freed,
// the set unregistered, the provider cleared, the header's cipher freed, the number
// released). The storage must not be open.
void db_storage_detach(DatabaseStorage* storage);

// Ties a database's dictionary to the storage: its definitions load from the stored
// catalog and the checkpoint saves their figures (cat_save_table_counters).
void db_storage_attach_dictionary(DatabaseStorage* storage, DbDictionary* dictionary);
// The shift of a page size: the smallest s with (1 << s) >= page_size, at most 31.
inline uint32_t db_page_shift_of(uint32_t page_size) {
  uint32_t shift = 0;
  while (shift < 31 && (1u << shift) < page_size) ++shift;
  return shift;
}

// The open's result when the log is missing while the main file is marked changed since
// its last checkpoint (pages outstanding): the same number as the open's DBOPEN_NO_LOG_FILE.
inline constexpr int32_t DB_STORAGE_NO_LOG_FILE = -29982;

// 0, or the failing step's status (a DbFileResult or errno of the files, a log or mirror
// result of log_open_files, DB_STORAGE_NO_LOG_FILE); nothing stays open after a failure. A storage not attached yet
// is attached, registered and counted first under config.number (and detached again by a
// failure or the close); an attached one keeps its own number (config.number, the file, the
// key and read_only are then the attach's).
int32_t db_storage_open(DatabaseStorage* storage, const DatabaseStorageConfig& config);
// The clean close: a final checkpoint (the caller holds the gate and the exclusive
// section, as at a database close), the log renewed when the database asks it, the log
// marked not in use and closed, every cached page written, the files closed.
void db_storage_close(DatabaseStorage* storage, TxnClient* current);
// The recovery of an open database (see above). The caller holds what a database open
// holds (no other task uses the database yet). While it runs the replay services are the
// database's (TableReplayServices); `txn` is the database as transaction ends see it: its
// log is left unset during the replay, so that nothing replayed is logged again.
struct DatabaseRecovery {
  const StoredTableDirectory* tables = nullptr;  // the stored tables of the catalog
  TxnDatabase* txn = nullptr;
  // The database whose loaded definitions the undo of definition records reaches; without
  // one those records are "not available" during the rollback of what was left open.
  Database* db = nullptr;
  bool wide_ids = false;                          // table ids of 4 bytes in the log
  TxnClient* current = nullptr;                   // the opening task's connection, if any
  // How long the distributed transaction coordinator is asked for the outcome of a
  // transaction that replay found prepared (milliseconds).
  uint32_t dtc_timeout_ms = 30000;
};
// The recovery found a prepared distributed transaction whose outcome the coordinator did
// not give: it stays in doubt (never rolled back on the engine's own), so the database
// does not open; a later open asks again. (Outside every errno and result number.)
constexpr int32_t DB_RECOVERY_IN_DOUBT = 0x7FFF0D7C;
struct DatabaseRecoveryResult {
  // 0, UNDO_CHAINS_DAMAGED, the replay's status, or the log's failure to continue at the
  // end of the last complete record (LogOpenResult::BAD_FILE)
  int32_t status = 0;
  uint32_t chains = 0;           // undo chains recorded by the last checkpoint
  uint64_t records = 0;          // log records replayed
  uint32_t rolled_back = 0;      // connections left with an open transaction
  // Prepared distributed transactions: committed or rolled back as the coordinator
  // decided, and left in doubt (status DB_RECOVERY_IN_DOUBT).
  uint32_t dtc_committed = 0;
  uint32_t dtc_rolled_back = 0;
  uint32_t in_doubt = 0;
  // The checkpoint after it (as the database open takes one: forced, not waiting):
  // ERR_SUCCESS, or ERR_CHECKPOINT_BUSY when the gate could not be closed.
  ErrorRow checkpoint = ERR_SUCCESS;
};
// After a failure (status not 0) nothing was rolled back and the storage must be let go
// with db_storage_abandon: a close would checkpoint a state recovery did not finish.
DatabaseRecoveryResult db_storage_recover(DatabaseStorage* storage, const DatabaseRecovery& recovery);
// The failed open's end: cached changes discarded, the log and files closed as a crash
// leaves them (nothing written, no checkpoint).
void db_storage_abandon(DatabaseStorage* storage);
// The services the storage layers need of the layers above, installed for the whole
// process: by the first db_storage_open, or at start-up before it.
void db_storage_install_services();
