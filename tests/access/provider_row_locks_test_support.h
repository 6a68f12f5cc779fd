// A database with the real lock manager and the built-in provider's row-lock table in its
// temporary file, and connections of the server's connection record: the fixture of the
// row-lock table tests (plain and concurrent).
#pragma once

#include <memory>
#include <vector>

#include "catalog/database_object.h"
#include "../cache/store_db_fixture.h"
#include "lock_connection_test_support.h"
#include "runtime/connection_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "txn/provider_row_locks.h"

namespace plk_test {

class ProviderRowLocksFixture : public store_test::StoreDbTest {
 protected:
  void SetUp() override {
    StoreDbTest::SetUp();
    saved_connections_ = conn_services_installed() ? conn_services() : nullptr;
    lk_set_database_services(&lock_db_);
    conn_set_services(&connections_);
    db_ = reinterpret_cast<Database*>(database_stand_in_);
    ASSERT_EQ(lk_tables_create(db_, false), ERR_SUCCESS);
  }
  void TearDown() override {
    for (auto& c : conns_) conn_release_lock_holder(c.get());
    conns_.clear();
    lk_tables_free(db_);
    lk_set_database_services(nullptr);
    conn_set_services(saved_connections_);
    stop_cache();
    StoreDbTest::TearDown();
  }
  void make_connections(int n) {
    for (int i = 0; i < n; ++i) conns_.push_back(std::make_unique<Connection>(uint16_t(conns_.size() + 1), db_));
  }
  Connection* conn(int i) { return conns_[size_t(i)].get(); }
  LockOwner* owner(int i) { return &conn(i)->lock_holder; }
  // The current task serves connection i and may wait for locks.
  void serve_connection(int i) { lock_test::serve(conn(i), true); }
  // Opens the database with the table made and installed (in a task).
  void open_with_table() {
    ASSERT_EQ(open_db(0, true), 0);
    plk_ = plk_create(db_, store_test::DB, 0, nullptr);
    ASSERT_NE(plk_, nullptr);
  }
  // Frees the table; a connection's end gives its freed temporary pages back (the test
  // connections share the cache tests' one stack, which must not outlive this file).
  void close_table() {
    plk_destroy(plk_);
    plk_ = nullptr;
    dbf_temp_stack_release(set_.get(), test_temp_page_stack());
    thr_current_task()->connection = nullptr;
    clean_close();
  }

  lock_test::LockingConnections connections_;
  lock_test::OneLockDatabase lock_db_;
  ConnectionServices* saved_connections_ = nullptr;
  alignas(Database) unsigned char database_stand_in_[sizeof(Database)] = {};
  Database* db_ = nullptr;
  std::vector<std::unique_ptr<Connection>> conns_;
  ProviderRowLockTable* plk_ = nullptr;
};

}  // namespace plk_test
