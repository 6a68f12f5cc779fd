// The product implementations of the services the transaction code declares for the
// folders above it, as far as the catalog and the open database's storage can answer them:
// `DatabaseTxnServices` of one open database (StorageTxnServices, embedded in its
// DatabaseStorage and installed by db_storage_open), and the process-wide `TxnServices`
// and `LogServices` (installed once by db_storage_install_services).
//
// What waits for later work (src/catalog/README.md lists it): the modification gate and the
// checkpoint scheduler of the request service, the connection record's cursors,
// savepoints and temporary tables, the event handlers' log-growth event, the Java support's
// classes and checkpoint, the statistics manager and the storage extension.
//
// Thread-safety: a StorageTxnServices' client list is guarded by its lock; the rest is
// set while the database admits no tasks and read after. The process-wide services hold no
// state of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/queue_lock.h"
#include "txn/database_log.h"
#include "txn/log_services.h"
#include "txn/txn_end.h"

struct CatalogStore;
struct DbDictionary;

// What the request service gives a database once it admits requests: its modification
// gate and its checkpoint scheduler (installed by the server's database open).
class DatabaseRequestHooks {
 public:
  virtual ~DatabaseRequestHooks() = default;
  virtual int gate_close(Connection* connection) = 0;
  virtual void gate_reopen(Connection* connection, int rejoin) = 0;
  virtual void scheduler_begin() = 0;
  virtual void scheduler_end() = 0;
  virtual bool scheduler_urgent() = 0;
};

class StorageTxnServices final : public DatabaseTxnServices {
 public:
  // Before requests are admitted (no hooks) nobody can hold a gate entry: the gate closes
  // at once. With hooks, the request service's gate answers.
  int gate_close(Connection* connection) override;
  void gate_reopen(Connection* connection, int rejoin) override;
  // The task's exclusive section of the engine (runtime/task_gate.h).
  uint32_t enter_exclusive() override;
  void leave_exclusive() override;
  void scheduler_begin() override;
  void scheduler_end() override;
  bool scheduler_urgent() override;
  // No database loads a storage extension, Java classes or statistics yet: nothing to do.
  bool has_storage_extension() override { return false; }
  uint64_t extension_checkpoint_begin() override { return 0; }
  void extension_checkpoint_end() override {}
  void java_checkpoint() override {}
  void statistics_checkpoint() override {}
  // cat_save_table_counters for every loaded definition and the system tables' figures.
  void save_table_counters(bool statistics) override;
  // The connections attached to the database (attach_client).
  uint32_t connections(TxnClient* out, uint32_t capacity) override;
  void release_memory() override {}
  // A console line (nothing when no console is installed).
  void print_line(const char* text) override;

  void set_dictionary(DbDictionary* dictionary) { dictionary_ = dictionary; }
  void set_catalog(CatalogStore* catalog) { catalog_ = catalog; }
  void set_request_hooks(DatabaseRequestHooks* hooks) { requests_ = hooks; }
  // The database's connections as the checkpoint and the log see them; a connection
  // attaches when it starts working in the database and detaches when it ends.
  void attach_client(const TxnClient& client);
  void detach_client(const LogConnection* log, const UndoLog* undo);

 private:
  DbDictionary* dictionary_ = nullptr;
  CatalogStore* catalog_ = nullptr;
  DatabaseRequestHooks* requests_ = nullptr;
  QueueLock lock_;
  std::vector<TxnClient> clients_;  // guarded by lock_
};

// The process-wide services.
TxnServices* cat_txn_services();
LogServices* cat_log_services();

// The open databases by their transaction record, for TxnServices::checkpoint.
void cat_register_txn_database(TxnDatabase* txn, DatabaseLog* log);
void cat_unregister_txn_database(TxnDatabase* txn);
