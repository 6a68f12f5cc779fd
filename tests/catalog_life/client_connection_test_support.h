// A client connection of a started database for tests that run SQL texts as a client's
// requests do: an internal connection turned client, logged in as the database's
// administrator, with the test's channel, made the task's connection for its scope. And the
// engine's worker count as the server would give it for the one task that runs the
// statements (no worker is started here, so the memory monitor would otherwise stop every
// growing node at once).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "catalog/new_database.h"
#include "database_life_test_support.h"
#include "host/engine_startup.h"
#include "runtime/connection_services.h"
#include "server/engine_services.h"
#include "statements/authority.h"
#include "catalog/user_directory.h"
#include "runtime/error_state.h"
#include "runtime/task_gate.h"
#include "exec/memory_monitor.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "values/client_channel.h"

namespace life_test {

// A started engine's services for the case, as the server installs them: the SQL component
// (which knows the built-in functions by name; once per process, as the server does), the
// engine's services and the authority checks. The folder's own connection services come
// back after the case.
class EngineServicesLifeTest : public DatabaseLifeTest {
 protected:
  void SetUp() override {
    DatabaseLifeTest::SetUp();
    saved_connections_ = conn_services();
    ASSERT_NE(srv_install_sql_component(), nullptr);
    srv_install_engine_services();
    auth_install_services();
  }
  void TearDown() override {
    auth_remove_services();
    srv_remove_engine_services();
    conn_set_services(saved_connections_);
    DatabaseLifeTest::TearDown();
  }

 private:
  ConnectionServices* saved_connections_ = nullptr;
};

// A new database file at `path` as the server makes one: catalog and administrator "admin"
// (user 1) with `password`. 0 on success.
inline int create_admin_database(const std::string& path, const char* password) {
  NewDatabaseDesc desc;
  desc.file = path.c_str();
  desc.cache_number = 3;
  desc.admin.name = "admin";
  desc.admin.password = password;
  return cat_create_new_database(desc);
}

// Reports the running task as the one engine worker for its scope; the services before it
// come back after.
class OneWorkerScope final : public MemoryMonitorServices {
 public:
  OneWorkerScope() : previous_(memmon_services()) { memmon_set_services(this); }
  ~OneWorkerScope() override { memmon_set_services(previous_); }
  OneWorkerScope(const OneWorkerScope&) = delete;
  OneWorkerScope& operator=(const OneWorkerScope&) = delete;
  uint32_t engine_worker_tasks() override { return 1; }

 private:
  MemoryMonitorServices* previous_;
};

// The administrator's client connection of `db` on the current task, answering through
// `channel`; connection() is null (with a test failure) when it could not be made.
class AdminConnectionScope {
 public:
  AdminConnectionScope(Database* db, ClientChannel* channel) : task_(thr_current_task()) {
    connection_ = conn_create_internal(false);
    EXPECT_NE(connection_, nullptr);
    if (connection_ == nullptr) return;
    connection_->kind_flags &= ~CONN_KIND_INTERNAL;
    connection_->txn.internal = false;
    connection_->client_channel = channel;
    sched_set_connection(task_, connection_);
    CatalogUser* admin = db_user_by_id_in(db, CAT_ADMIN_USER_ID);
    EXPECT_NE(admin, nullptr) << err_current_state()->args;
    if (admin == nullptr) return;
    conn_set_login_user(connection_, admin);
    user_release(admin);
  }
  ~AdminConnectionScope() {
    if (connection_ == nullptr) return;
    connection_->client_channel = nullptr;
    sched_set_connection(task_, nullptr);
    conn_destroy_internal(connection_);
  }
  AdminConnectionScope(const AdminConnectionScope&) = delete;
  AdminConnectionScope& operator=(const AdminConnectionScope&) = delete;
  Connection* connection() const { return connection_; }

 private:
  TaskContext* task_;
  Connection* connection_ = nullptr;
};

}  // namespace life_test
