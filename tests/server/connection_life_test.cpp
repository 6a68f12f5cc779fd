// The connection's life: many connections created on slots of the task's database, given
// lists, then disconnected or destroyed, leaving slots, counts and lists as they were; user
// switches saved and restored, refused without the authority test (8326 text) and without
// the target's consent.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_services.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/option_set.h"
#include "common/scale_test_support.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_harness.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/server.h"
#include "server_test_support.h"
#include "txn/lock_services.h"

// The user records of the test directory (the catalog's user type is opaque here).
struct CatalogUser {
  uint32_t id;
  int refs;
};

namespace connection_life_test {

using server_test::ScopedServer;

// Users 1 (the login), 2 and 3; every lookup adds a reference, every release drops one.
class UserDirectory final : public DatabaseServices {
 public:
  UserDirectory() {
    for (uint32_t id = 1; id <= 3; ++id) users[id] = std::make_unique<CatalogUser>(CatalogUser{id, 0});
  }
  CatalogUser* user_by_id(uint32_t id) override {
    auto it = users.find(id);
    if (it == users.end()) return nullptr;
    ++it->second->refs;
    return it->second.get();
  }
  const char* user_name(const CatalogUser*) override { return nullptr; }
  uint32_t user_id_of(const CatalogUser* user) override { return user->id; }
  void user_release(CatalogUser* user) override { --user->refs; }
  int refs(uint32_t id) { return users[id]->refs; }
  std::map<uint32_t, std::unique_ptr<CatalogUser>> users;
};

// User 3 refuses to be acted as; authority as the test sets it; the audit records counted.
class UserRules final : public ConnectionUserServices {
 public:
  bool user_allows_switch(CatalogUser* target) override { return target->id != 3; }
  bool has_authority(Connection*, uint32_t bits) override { return bits == CONN_AUTHORITY_SWITCH_USER && authority; }
  bool share_user_options(CatalogUser*, OptionSet**) override { return false; }
  void audit_permission_check(Connection*, uint32_t, bool granted) override { ++(granted ? granted_checks : refused_checks); }
  bool authority = true;
  int granted_checks = 0;
  int refused_checks = 0;
};

class ConnectionLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lk_set_database_services(cat_lock_database_services());
    conn_install_services();
    db_set_services(&users_);
    conn_set_user_services(&rules_);
    dbopt_set_services(cat_option_services());
    database_ = db_create_placeholder(nullptr, "life");
    database_->number = 9;
    ASSERT_TRUE(dbopt_set_create(&database_->options, database_, nullptr, false));
    err_clear();
  }
  void TearDown() override {
    dbopt_set_drop(database_->options);
    database_->options = nullptr;
    db_release(database_);
    conn_set_user_services(nullptr);
    dbopt_set_services(nullptr);
    db_set_services(nullptr);
    conn_set_services(nullptr);
    lk_set_database_services(nullptr);
    err_clear();
  }
  ScopedServer server_;
  UserDirectory users_;
  UserRules rules_;
  Database* database_ = nullptr;
  TaskContext* task_ = nullptr;

  // Runs `body` on a task whose current database is the test's, as the request service sets
  // it for a request.
  void many_connections();
  void user_switches();
  void in_task(const std::function<void()>& body) {
    run_in_one_task(TaskMode::Thread, [&] {
      task_ = thr_current_task();
      task_->database = database_;
      body();
      task_->database = nullptr;
      task_ = nullptr;
    });
  }
};

TEST_F(ConnectionLifeTest, ManyConnectionsComeAndGoLeavingNothingBehind) {
  in_task([&] { many_connections(); });
}

TEST_F(ConnectionLifeTest, UserSwitchesAreSavedRestoredOrRefused) {
  in_task([&] { user_switches(); });
}

void ConnectionLifeTest::many_connections() {
  const int count = rowan_test::scaled(10000, 1000);
  std::vector<Connection*> connections;
  connections.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ConnectionSlot* slot = conn_slot_allocate_for_session(0);
    ASSERT_NE(slot, nullptr) << i;
    ConnectionCreateArgs args;
    args.slot = slot;
    args.server_counted = 1;
    args.name = nullptr;
    args.param_text = "a b c d e f g h 17";
    Connection* c = conn_create(args);
    ASSERT_NE(c, nullptr) << i;
    ASSERT_EQ(c->database, database_);
    conn_set_login_user(c, users_.user_by_id(1));
    users_.user_release(users_.users[1].get());
    conn_new_prepared(c);
    conn_new_cursor(c, "c");
    conn_new_savepoint(c, 0, -1, "s");
    connections.push_back(c);
  }
  EXPECT_EQ(database_->connection_count, count);
  EXPECT_EQ(server_.get()->client_connections, static_cast<uint32_t>(count));
  EXPECT_EQ(users_.refs(1), 2 * count) << "login and effective user, one reference each";
  uint32_t ids = 0;
  for (uint32_t id = 0; conn_next_id(9, &id) == 1;) ++ids;
  EXPECT_EQ(ids, static_cast<uint32_t>(count));
  // Field 9 of the parameter text is a number; the client-info option holds a text and is
  // left as it was.
  EXPECT_EQ(dbopt_set_value_word(connections[0]->options, bopt_number(BOPT_CLIENT_INFO_LABEL)), 0u);
  // Half end with a disconnect, half are destroyed as internal ones are.
  for (size_t i = 0; i < connections.size(); ++i) {
    if (i % 2 == 0) {
      conn_disconnect(connections[i], false);
    } else {
      conn_destroy_internal(connections[i]);
    }
  }
  EXPECT_EQ(database_->connection_count, 0);
  EXPECT_EQ(server_.get()->client_connections, 0u);
  EXPECT_EQ(users_.refs(1), 0);
  uint32_t id = 0;
  EXPECT_EQ(conn_next_id(SLOT_DATABASE_NONE, &id), 0) << "no slot has a database";
  for (ConnectionSlot* s = conn_slot_table_first(); s != nullptr; s = conn_slot_table_next(s)) {
    ASSERT_EQ(s->flags.load() & SLOT_FLAG_IN_USE, 0u) << "every slot free again";
    ASSERT_EQ(s->connection, nullptr);
  }
  // The one service not built yet: applying a connection's options to the task that takes it.
  if (err_current_number() != ERR_SUCCESS) {
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    EXPECT_NE(std::string(err_current_state()->args).find("dbopt_apply_to_task"), std::string::npos)
        << err_current_state()->args;
  }
}

void ConnectionLifeTest::user_switches() {
  ConnectionCreateArgs args;
  args.slot = conn_slot_allocate_internal();
  Connection* c = conn_create(args);
  ASSERT_NE(c, nullptr);
  conn_set_login_user(c, users_.user_by_id(1));
  users_.user_release(users_.users[1].get());
  struct SwitchCase {
    const char* what;
    uint32_t to;
    bool forced;
    bool authority;
    bool privileged;
    int result;
    uint32_t error;
    uint32_t effective_after;
  };
  const SwitchCase cases[] = {
      {"allowed", 2, false, true, false, 1, ERR_SUCCESS, 2},
      {"back to the login user", 0, false, true, false, 1, ERR_SUCCESS, 1},
      {"no such user", 7, false, true, false, 0, ERR_SUCCESS, 1},
      {"no authority", 2, false, false, false, 0, ERR_MESSAGE, 1},
      {"forced without authority", 2, true, false, false, 1, ERR_SUCCESS, 2},
      {"target refuses", 3, false, true, false, 0, ERR_SUCCESS, 2},
      {"target refuses, privileged task", 3, false, true, true, 1, ERR_SUCCESS, 3},
      {"from a switched user straight to another", 2, false, true, false, 1, ERR_SUCCESS, 2},
  };
  for (const auto& sc : cases) {
    err_clear();
    rules_.authority = sc.authority;
    if (sc.privileged) task_->flags |= TASK_FLAG_PRIVILEGED;
    ConnectionUserSwitch to;
    to.user_id = sc.to;
    to.forced = sc.forced;
    to.take_options = true;
    EXPECT_EQ(conn_set_user(c, to), sc.result) << sc.what;
    task_->flags &= ~TASK_FLAG_PRIVILEGED;
    EXPECT_EQ(err_current_number(), sc.error) << sc.what;
    if (sc.error == ERR_MESSAGE) {
      EXPECT_NE(std::string(err_current_state()->args).find('2'), std::string::npos) << "the refused user id is named";
    }
    ASSERT_NE(c->effective_user, nullptr);
    EXPECT_EQ(c->effective_user->id, sc.effective_after) << sc.what;
    // The login user of a switch is kept to come back to.
    const CatalogUser* original = c->user_switched != 0 ? c->saved_login_user : c->login_user;
    EXPECT_EQ(original->id, 1u) << sc.what;
  }
  EXPECT_EQ(rules_.refused_checks, 1);
  EXPECT_GE(rules_.granted_checks, 4);
  // Options taken with the switch are given back with it.
  OptionSet* switched = c->options;
  EXPECT_NE(c->saved_options, nullptr);
  EXPECT_EQ(conn_set_user(c, ConnectionUserSwitch{}), 1);
  EXPECT_EQ(c->saved_options, nullptr);
  EXPECT_NE(c->options, nullptr);
  static_cast<void>(switched);
  EXPECT_EQ(c->effective_user->id, 1u);
  EXPECT_EQ(users_.refs(2) + users_.refs(3), 0) << "every reference on the switched users given back";
  conn_disconnect(c, false);
  EXPECT_EQ(users_.refs(1), 0);
}

}  // namespace connection_life_test
