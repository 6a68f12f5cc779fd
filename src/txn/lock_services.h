// What the lock manager needs of the connection and database objects, which live in
// folders above this one: the server installs the connection services and the catalog the
// database services at start-up. Until one is installed, its operations record "service
// not available" (row 291) and answer none, and the lock operations that needed them
// answer 291.
//
// Thread-safety: the installed objects are set once at start-up and read without a lock;
// every operation may be called from any task.
#pragma once

#include <cstdint>

class Connection;
struct Database;
struct InternedName;
struct LockOwner;
struct ConnectionLockRecords;
struct DatabaseLocks;

class LockConnectionServices {
 public:
  virtual ~LockConnectionServices() = default;
  // The connection's embedded lock holder and lock bookkeeping.
  virtual LockOwner* lock_holder(Connection* connection) = 0;
  virtual ConnectionLockRecords* lock_records(Connection* connection) = 0;
  // The live connection with a slot number, none when there is none.
  virtual Connection* connection_by_slot_number(uint32_t slot_number) = 0;
  virtual uint32_t slot_number(const Connection* connection) = 0;
  // The connection id shown to users (conn_slot_hash).
  virtual uint32_t shown_id(const Connection* connection) = 0;
  // The login user's name (no reference taken), none when not logged in.
  virtual InternedName* login_user_name(const Connection* connection) = 0;
};

class LockDatabaseServices {
 public:
  virtual ~LockDatabaseServices() = default;
  // The database's embedded lock state.
  virtual DatabaseLocks* database_locks(Database* database) = 0;
};

// Install (or with nullptr remove) the services.
void lk_set_connection_services(LockConnectionServices* services);
void lk_set_database_services(LockDatabaseServices* services);
LockConnectionServices* lk_connection_services();
LockDatabaseServices* lk_database_services();
