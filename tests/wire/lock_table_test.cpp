// LOCK TABLE over the native protocol, two sessions: a table locked in share mode holds off
// the other session's INSERT, UPDATE, DELETE and exclusive lock while share locks go on; in
// exclusive mode it also holds off a share lock; the lock ends with the transaction
// (COMMIT), or outlives it WITH HOLD. The second session does not wait long (a lock wait
// time-out of 200 ms), so each refusal comes soon and names the table. A missing table is
// refused.
// Readers: a query holds its tables shared, so an exclusive LOCK TABLE keeps the other
// session's SELECT waiting until the commit (at every isolation level), while a share lock
// and the other session's uncommitted changes do not; a query's tables stay held to the
// reader's commit, so an exclusive LOCK TABLE waits for it in turn. Blocking: with the
// `blocking` option Off a conflict (table lock or row lock) is refused at once with -650
// (55W9Q); with `blocking_timeout` it is refused after about that long.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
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
    ok(&b_, "set temporary option blocking_timeout = 200");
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

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The first value of a query's only row, or nullopt when the query failed or sent none.
std::optional<std::string> first_value(rowan_client::NativeClient* c, const std::string& sql) {
  const rowan_client::Answer a = c->execute(sql);
  rowan_client::ResultSet result;
  if (a.error || !rowan_client::decode_result(a.items, &result) || result.rows.size() != 1 ||
      result.rows[0].empty()) {
    return std::nullopt;
  }
  return rowan_client::value_text(result.rows[0][0]);
}

// An exclusive LOCK TABLE keeps the other session's query waiting until it commits; the
// query then reads the table as committed. At isolation 0 (no row locks) as at 1.
TEST_F(LockTableTest, ExclusiveLockHoldsOffReadersUntilCommit) {
  // A safety net only: the wait ends with the commit long before it.
  ok(&b_, "set temporary option blocking_timeout = 20000");
  for (const char* level : {"0", "1"}) {
    SCOPED_TRACE(std::string("isolation level ") + level);
    ok(&b_, std::string("set temporary option isolation_level = ") + level);
    ok(&a_, "lock table t in exclusive mode");
    ok(&a_, "insert into t values (10, 10)");
    const Clock::time_point start = Clock::now();
    auto reader = std::async(std::launch::async, [&] { return first_value(&b_, "select count(*) from t"); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout)
        << "the query did not wait for the exclusive lock";
    ok(&a_, "commit");
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(ms_since(start), 350);
    EXPECT_EQ(reader.get(), std::optional<std::string>("3")) << "the query reads the committed row";
    ok(&b_, "commit");
    ok(&a_, "delete from t where k = 10");
    ok(&a_, "commit");
  }
}

// What does not hold a reader off: a share lock, another session's uncommitted change (at
// isolation 0), another session's query. A query's table stays held until the reader's
// commit: an exclusive LOCK TABLE of the other session is refused until then.
TEST_F(LockTableTest, ReadersGoOnBesideShareLocksWritersAndReaders) {
  ok(&a_, "lock table t in share mode");
  EXPECT_EQ(first_value(&b_, "select count(*) from t"), std::optional<std::string>("2"));
  ok(&b_, "commit");
  ok(&a_, "commit");
  ok(&a_, "update t set v = 7 where k = 1");
  EXPECT_EQ(first_value(&b_, "select count(*) from t"), std::optional<std::string>("2"));
  ok(&b_, "commit");
  ok(&a_, "commit");
  EXPECT_EQ(first_value(&a_, "select v from t where k = 1"), std::optional<std::string>("7"));
  EXPECT_EQ(first_value(&b_, "select v from t where k = 1"), std::optional<std::string>("7"));
  // a_ has read t and not committed: b_'s exclusive lock waits for that and is refused.
  refused(&b_, "lock table t in exclusive mode");
  ok(&a_, "commit");
  ok(&b_, "lock table t in exclusive mode");
  ok(&b_, "commit");
}

// blocking Off: a conflict is refused at once, for a query against an exclusive lock and
// for an UPDATE of a row another session changed. blocking_timeout: after about that long.
TEST_F(LockTableTest, BlockingOptionsDecideHowLongAConflictWaits) {
  ok(&b_, "set temporary option blocking = 'Off'");
  ok(&b_, "set temporary option blocking_timeout = 20000");
  const struct {
    const char* holder_sql;
    const char* waiter_sql;
  } conflicts[] = {
      {"lock table t in exclusive mode", "select count(*) from t"},
      {"update t set v = 10 where k = 1", "update t set v = 20 where k = 1"},
      {"lock table t in share mode", "update t set v = 20 where k = 2"},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(std::string(c.holder_sql) + " / " + c.waiter_sql);
    ok(&a_, c.holder_sql);
    const Clock::time_point start = Clock::now();
    const Outcome o = run(&b_, c.waiter_sql);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.sql_code, -650) << o.sqlstate << " " << o.text;
    EXPECT_EQ(o.sqlstate, "55W9Q");
    EXPECT_LT(ms_since(start), 2000) << "blocking Off waited";
    ok(&b_, "rollback");
    ok(&a_, "rollback");
  }
  // Blocking on again, with a time-out of 300 ms.
  ok(&b_, "set temporary option blocking = 'On'");
  ok(&b_, "set temporary option blocking_timeout = 300");
  for (const auto& c : conflicts) {
    SCOPED_TRACE(std::string(c.holder_sql) + " / " + c.waiter_sql);
    ok(&a_, c.holder_sql);
    const Clock::time_point start = Clock::now();
    const Outcome o = run(&b_, c.waiter_sql);
    const int64_t waited = ms_since(start);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.sql_code, -650) << o.sqlstate << " " << o.text;
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 5000);
    ok(&b_, "rollback");
    ok(&a_, "rollback");
  }
  // And the row's change goes through once the holder committed.
  ok(&a_, "update t set v = 10 where k = 1");
  ok(&a_, "commit");
  ok(&b_, "update t set v = 20 where k = 1");
  ok(&b_, "commit");
  EXPECT_EQ(first_value(&a_, "select v from t where k = 1"), std::optional<std::string>("20"));
}

// A statement prepared before the lock was taken is held off too when it runs: its
// cursor's open takes the table's lock (the name was looked up at the prepare).
TEST_F(LockTableTest, APreparedQueryIsHeldOffWhenItsCursorOpens) {
  ok(&b_, "set temporary option blocking = 'Off'");
  const rowan_client::Answer p = b_.prepare("select count(*) from t");
  ASSERT_TRUE(p.statement_handle.has_value()) << (p.error ? p.error->text : "no handle");
  auto open_and_close = [&](const char* name) {
    const rowan_client::Answer o = b_.open_cursor(*p.statement_handle, name);
    const Outcome outcome = rowan_client::outcome_of(o);
    if (o.cursor_handle) {
      b_.fetch(*o.cursor_handle, 1, 0);
      b_.close_cursor(*o.cursor_handle);
    }
    return outcome;
  };
  EXPECT_TRUE(open_and_close("c1").ok);
  ok(&b_, "commit");
  ok(&a_, "lock table t in exclusive mode");
  const Outcome held_off = open_and_close("c2");
  EXPECT_FALSE(held_off.ok) << "the cursor opened beside an exclusive lock";
  EXPECT_EQ(held_off.sql_code, -650) << held_off.sqlstate << " " << held_off.text;
  ok(&b_, "rollback");
  ok(&a_, "commit");
  const Outcome after = open_and_close("c3");
  EXPECT_TRUE(after.ok) << after.sqlstate << " " << after.text;
}

// An open cursor keeps its table past its session's commit: another session's exclusive
// lock and a definition change (CREATE INDEX) are refused until the cursor closes and its
// session commits; the cursor goes on reading the rows.
TEST_F(LockTableTest, AnOpenCursorHoldsItsTablePastTheCommit) {
  ok(&a_, "set temporary option blocking = 'Off'");
  const rowan_client::Answer p = b_.prepare("select k from t order by k");
  ASSERT_TRUE(p.statement_handle.has_value()) << (p.error ? p.error->text : "no handle");
  const rowan_client::Answer o = b_.open_cursor(*p.statement_handle, "held");
  ASSERT_TRUE(o.cursor_handle.has_value()) << (o.error ? o.error->text : "no cursor");
  EXPECT_TRUE(rowan_client::outcome_of(b_.fetch(*o.cursor_handle, 1, 0)).ok);
  ok(&b_, "commit");
  for (const char* sql : {"lock table t in exclusive mode", "create index t_v on t (v)"}) {
    const Outcome refused_change = run(&a_, sql);
    EXPECT_FALSE(refused_change.ok) << sql << " went through under an open cursor";
    EXPECT_EQ(refused_change.sql_code, -650) << sql << ": " << refused_change.sqlstate << " " << refused_change.text;
    ok(&a_, "rollback");
  }
  const rowan_client::FetchedRows next = rowan_client::fetched_rows(b_.fetch(*o.cursor_handle, 1, 0));
  EXPECT_EQ(next.rows.size(), 1u) << "the cursor's second row";
  EXPECT_TRUE(rowan_client::outcome_of(b_.close_cursor(*o.cursor_handle)).ok);
  ok(&b_, "commit");
  ok(&a_, "create index t_v on t (v)");
  ok(&a_, "commit");
}

TEST_F(LockTableTest, AMissingTableIsRefused) {
  const Outcome o = run(&b_, "lock table no_such_table in share mode");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("no_such_table"), std::string::npos) << o.sqlstate << " " << o.text;
}

// Share mode only reads: a user with SELECT on the table takes it (and it holds writers
// off); exclusive mode needs ALTER, and without SELECT not even share mode is granted.
TEST_F(LockTableTest, ShareModeNeedsOnlySelect) {
  ok(&a_, "grant connect to reader identified by 'Rd-secret1'");
  ok(&a_, "grant connect to stranger identified by 'St-secret1'");
  ok(&a_, "grant select on t to reader");
  ok(&a_, "commit");
  rowan_client::NativeClient reader, stranger;
  ASSERT_TRUE(reader.open_session(server_.port(), "UID=reader;PWD=Rd-secret1;DBN=locks", "lock-reader"))
      << server_.log();
  ASSERT_TRUE(stranger.open_session(server_.port(), "UID=stranger;PWD=St-secret1;DBN=locks", "lock-stranger"))
      << server_.log();
  struct Case {
    rowan_client::NativeClient* who;
    const char* user;
    const char* sql;
    bool granted;
  };
  const Case cases[] = {
      {&reader, "reader", "lock table admin.t in share mode", true},
      {&reader, "reader", "lock table admin.t in exclusive mode", false},
      {&stranger, "stranger", "lock table admin.t in share mode", false},
      {&stranger, "stranger", "lock table admin.t in exclusive mode", false},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.who, c.sql);
    EXPECT_EQ(o.ok, c.granted) << c.user << ": " << c.sql << ": " << o.sqlstate << " " << o.text;
    if (!c.granted) {
      // A permission refusal (425), not a lock conflict or a missing table.
      EXPECT_EQ(o.sql_code, 425 - 1000) << c.user << ": " << c.sql << ": " << o.text;
    } else {
      // The share lock is real: the other session's change waits and is refused.
      refused(&b_, "update t set v = v + 1 where k = 1");
    }
    ok(c.who, "rollback");
  }
  // With the lock gone the change goes through.
  ok(&b_, "update t set v = v + 1 where k = 1");
  ok(&b_, "rollback");
}

}  // namespace lock_table_test
