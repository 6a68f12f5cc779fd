// The lock tests' database: the real object (a placeholder, catalog/database_ref.h) whose
// embedded lock state the lock manager reaches through the catalog's lock view of it
// (cat_lock_database_services). Shared by the lock tests and the lock benchmark.
#pragma once

#include "catalog/catalog_services.h"
#include "catalog/database_ref.h"
#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"

namespace locktest {

// Installs the catalog's lock view of the database and the server's connection services.
inline void install_services() {
  lk_set_database_services(cat_lock_database_services());
  conn_install_services();
}

// A database placeholder for the lock tables (freed with db_release after lk_tables_free).
inline Database& new_lock_database() { return *db_create_placeholder(nullptr, "locks"); }
inline DatabaseLocks& locks_of(Database& db) { return *cat_lock_database_services()->database_locks(&db); }

}  // namespace locktest
