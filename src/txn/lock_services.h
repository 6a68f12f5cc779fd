// What the lock manager needs of the connection and database objects, which live in
// folders above this one. The connection side is part of ConnectionServices
// (runtime/connection_services.h: lock holder and records, slot numbers, shown id, login
// user), which the server installs with the rest of its connection services; the database
// side is LockDatabaseServices below, and the table definitions' side LockCatalogServices,
// which the catalog installs at start-up. Until one
// is installed, its operations record "service not available" (row 291) and answer none,
// and the lock operations that needed them answer 291.
//
// Thread-safety: the installed objects are set once at start-up and read without a lock;
// every operation may be called from any task.
#pragma once

#include <cstdint>

#include "runtime/connection_services.h"

class Connection;
struct Database;
struct InternedName;
struct LockOwner;
struct ConnectionLockRecords;
struct DatabaseLocks;
class TableDef;


class LockDatabaseServices {
 public:
  virtual ~LockDatabaseServices() = default;
  // The database's embedded lock state.
  virtual DatabaseLocks* database_locks(Database* database) = 0;
};

// What the lock manager needs of the catalog's table definitions (catalog/table_def.h).
class LockCatalogServices {
 public:
  virtual ~LockCatalogServices() = default;
  // The object number of a table definition: the number its object-wide row key carries.
  virtual uint32_t table_object_number(const TableDef* definition) = 0;
};

// Install (or with nullptr remove) the services.
void lk_set_database_services(LockDatabaseServices* services);
void lk_set_catalog_services(LockCatalogServices* services);
LockCatalogServices* lk_catalog_services();
// The installed connection services (runtime/connection_services.h), none before the
// server installs them.
ConnectionServices* lk_connection_services();
LockDatabaseServices* lk_database_services();
