// The lock tests' stand-in for the database object: only the lock state the catalog's
// database embeds, reached through the lock manager's database services. Shared by the
// lock tests and the lock benchmark.
#pragma once

#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"

struct Database {
  DatabaseLocks locks;
};

namespace locktest {

class TestDatabaseServices final : public LockDatabaseServices {
 public:
  DatabaseLocks* database_locks(Database* database) override { return &database->locks; }
};

// Installs the stand-in's database services and the server's connection services.
inline void install_services() {
  static TestDatabaseServices services;
  lk_set_database_services(&services);
  conn_install_lock_services();
}

}  // namespace locktest
