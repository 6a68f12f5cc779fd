// LOCK TABLE over the native protocol, two sessions: a table locked in share mode holds off
// the other session's INSERT, UPDATE, DELETE and exclusive lock while share locks go on; in
// exclusive mode it also holds off a share lock; the lock ends with the transaction
// (COMMIT), or outlives it WITH HOLD. The second session does not wait long (a lock wait
// time-out of 200 ms), so each refusal comes soon and names the table. A missing table is
// refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace lock_table_test {

using rowan_client::Outcome;

// A warning (class 01, "nothing changed") is no error.
Outcome run(rowan_client::NativeClient* client, const std::string& sql) {
  return rowan_client::outcome_of(client->execute(sql));
}

class LockTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "locks")) << server_.log();
    ASSERT_TRUE(a_.open_session(server_.port(), "UID=admin;PWD=rowan;DBN=locks", "lock-a")) << server_.log();
    ASSERT_TRUE(b_.open_session(server_.port(), "UID=admin;PWD=rowan;DBN=locks", "lock-b")) << server_.log();
    for (const char* sql : {"create table t (k int primary key, v int)", "insert into t values (1, 1), (2, 2)",
                            "commit"}) {
      ok(&a_, sql);
    }
    ok(&b_, "set temporary option lock_wait_timeout = 200");
  }
  void ok(rowan_client::NativeClient* c, const std::string& sql) {
    const Outcome o = run(c, sql);
    EXPECT_TRUE(o.ok) << sql << ": " << o.sqlstate << " " << o.text;
  }
  void refused(rowan_client::NativeClient* c, const std::string& sql) {
    const Outcome o = run(c, sql);
    EXPECT_FALSE(o.ok) << sql << " was not held off";
    EXPECT_NE(o.text.find("'t'"), std::string::npos) << sql << ": " << o.sqlstate << " " << o.text;
    ok(c, "rollback");
  }
  // What the second session may and may not do while the first holds its lock.
  struct Case {
    const char* sql;
    bool held_off_by_share;
    bool held_off_by_exclusive;
  };
  static constexpr Case kCases[] = {
      {"insert into t values (3, 3)", true, true},
      {"update t set v = v + 1 where k = 1", true, true},
      {"delete from t where k = 2", true, true},
      {"lock table t in exclusive mode", true, true},
      {"lock table t in share mode", false, true},
  };
  void expect_held_off(bool exclusive) {
    for (const Case& c : kCases) {
      if (exclusive ? c.held_off_by_exclusive : c.held_off_by_share) {
        refused(&b_, c.sql);
      } else {
        ok(&b_, c.sql);
        ok(&b_, "rollback");
      }
    }
  }
  void expect_free() {
    for (const Case& c : kCases) {
      ok(&b_, c.sql);
      ok(&b_, "rollback");
    }
  }

  rowan_test::ScratchServer server_;
  rowan_client::NativeClient a_, b_;
};

TEST_F(LockTableTest, ShareAndExclusiveModesHoldOffTheOtherSessionUntilCommit) {
  for (const bool exclusive : {false, true}) {
    const std::string mode = exclusive ? "exclusive" : "share";
    SCOPED_TRACE(mode);
    ok(&a_, "lock table t in " + mode + " mode");
    expect_held_off(exclusive);
    ok(&a_, "commit");
    expect_free();
  }
  // WITH HOLD: the lock outlives the commit.
  ok(&a_, "lock table t with hold in share mode");
  ok(&a_, "commit");
  refused(&b_, "update t set v = 0");
}

TEST_F(LockTableTest, AMissingTableIsRefused) {
  const Outcome o = run(&b_, "lock table no_such_table in share mode");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("no_such_table"), std::string::npos) << o.sqlstate << " " << o.text;
}

}  // namespace lock_table_test
