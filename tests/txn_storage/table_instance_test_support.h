// The real lock manager with connections for the table-instance tests over a stored
// table, installed while a RealLocks lives.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "catalog/database_object.h"
#include "access/btree_entry.h"
#include "access/stored_table.h"
#include "access/lock_connection_test_support.h"
#include "runtime/connection_services.h"
#include "server/connection.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_services.h"
#include "txn/row_change_log.h"
#include "txn/stored_table_locks.h"

namespace tinst_fixture {

using namespace lock_test;

// The real lock manager for the stored table, with connections, installed while it lives.
class RealLocks {
 public:
  explicit RealLocks(int connections) {
    saved_ = conn_services_installed() ? conn_services() : nullptr;
    lk_set_database_services(&lock_db_);
    conn_set_services(&connections_);
    txn_install_stored_table_services();
    txn_install_index_entry_services();
    txn_install_row_change_log();  // the undo entries of inserts (instances here are not logged)
    EXPECT_EQ(lk_tables_create(db(), false), ERR_SUCCESS);
    for (int i = 0; i < connections; ++i) conns_.push_back(std::make_unique<Connection>(uint16_t(i + 1), db()));
  }
  ~RealLocks() {
    for (auto& c : conns_) conn_release_lock_holder(c.get());
    conns_.clear();
    lk_tables_free(db());
    btree_set_entry_services(nullptr);
    stab_set_undo_services(nullptr);
    stab_set_log_services(nullptr);
    stab_set_lock_services(nullptr);
    lk_set_database_services(nullptr);
    conn_set_services(saved_);
  }
  Connection* conn(int i) { return conns_[size_t(i)].get(); }
  // Lock waits registered so far (by any connection).
  uint32_t waits() const { return connections_.waits_registered.load(); }

 private:
  Database* db() { return reinterpret_cast<Database*>(stand_in_); }
  alignas(Database) unsigned char stand_in_[sizeof(Database)] = {};
  ConnectionServices* saved_;
  LockingConnections connections_;
  OneLockDatabase lock_db_;
  std::vector<std::unique_ptr<Connection>> conns_;
};

}  // namespace tinst_fixture
