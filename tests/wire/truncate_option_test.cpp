// TRUNCATE and the connection's truncate_with_auto_commit option over the native protocol:
// On (the default) a table nothing else must hear of is emptied as a statement of its own,
// which commits the open work before it and which a ROLLBACK does not take back; Off it is
// emptied row by row inside the transaction, so a ROLLBACK brings every row and the open
// work back. The option moves between the two on one connection and is one connection's:
// another connection keeps the default. The plan cache's option keeps its name.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace truncate_option_wire_test {

using rowan_client::Outcome;

class TruncateOptionOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "truncopt")) << server_.log();
    ASSERT_TRUE(a_.open_session(server_.port(), "UID=admin;PWD=rowan;DBN=truncopt", "truncopt-a")) << server_.log();
    ASSERT_TRUE(b_.open_session(server_.port(), "UID=admin;PWD=rowan;DBN=truncopt", "truncopt-b")) << server_.log();
    ok(a_, "create table t (k int primary key, v varchar(20) null)");
    ok(a_, "create index t_v on t (v)");
    ok(a_, "create table w (k int primary key)");
    ok(a_, "commit");
  }
  static void ok(rowan_client::NativeClient& c, const std::string& sql) {
    const Outcome o = rowan_client::outcome_of(c.execute(sql));
    EXPECT_TRUE(o.ok) << sql << ": " << o.sqlstate << " " << o.text;
  }
  static std::optional<std::string> first_value(rowan_client::NativeClient& c, const std::string& sql) {
    const rowan_client::Answer a = c.execute(sql);
    rowan_client::ResultSet result;
    if (a.error || !rowan_client::decode_result(a.items, &result) || result.rows.size() != 1 ||
        result.rows[0].empty()) {
      return std::nullopt;
    }
    return rowan_client::value_text(result.rows[0][0]);
  }
  std::string rows_of_t(rowan_client::NativeClient& c) {
    return first_value(c, "select count(*) from t").value_or("<error>");
  }
  std::string rows_of_w(rowan_client::NativeClient& c) {
    return first_value(c, "select count(*) from w").value_or("<error>");
  }
  // Fills t with three committed rows.
  void fill(rowan_client::NativeClient& c) {
    ok(c, "delete from t");
    ok(c, "delete from w");
    ok(c, "insert into t values (1, 'one'), (2, 'two'), (3, 'three')");
    ok(c, "commit");
  }

  rowan_test::ScratchServer server_;
  rowan_client::NativeClient a_, b_;
};

TEST_F(TruncateOptionOverTheWire, OnEmptiesAsAStatementOfItsOwnOffInsideTheTransaction) {
  struct Case {
    const char* what;
    const char* setting;  // null: as the connection has it
    bool begin;           // inside BEGIN TRANSACTION
    bool own_statement;   // the ROLLBACK after it takes nothing back
  };
  const Case cases[] = {
      {"the default", nullptr, false, true},
      {"Off", "set temporary option truncate_with_auto_commit = 'Off'", false, false},
      {"Off inside BEGIN TRANSACTION", nullptr, true, false},
      {"On again", "set temporary option truncate_with_auto_commit = 'On'", false, true},
      {"On inside BEGIN TRANSACTION", nullptr, true, true},
  };
  for (const Case& c : cases) {
    fill(a_);
    if (c.setting != nullptr) ok(a_, c.setting);
    if (c.begin) ok(a_, "begin transaction");
    ok(a_, "insert into w values (7)");
    const rowan_client::Answer answer = a_.execute("truncate table t");
    EXPECT_FALSE(answer.error.has_value()) << c.what << ": " << rowan_client::summary(answer);
    EXPECT_EQ(rows_of_t(a_), "0") << c.what;
    ok(a_, "rollback");
    EXPECT_EQ(rows_of_t(a_), c.own_statement ? "0" : "3") << c.what;
    EXPECT_EQ(rows_of_w(a_), c.own_statement ? "1" : "0") << c.what;
    EXPECT_EQ(first_value(a_, "select count(*) from t where v = 'two'"), std::string(c.own_statement ? "0" : "1"))
        << c.what << ": the index agrees";
  }
  // The setting is one connection's: b keeps the default while a has it Off.
  auto setting = [&](rowan_client::NativeClient& c, const std::string& name) {
    return first_value(c, "select connection_property(property_number('" + name + "'))");
  };
  ok(a_, "set temporary option truncate_with_auto_commit = 'Off'");
  ok(a_, "commit");
  EXPECT_EQ(setting(a_, "truncate_with_auto_commit"), std::string("Off"));
  EXPECT_EQ(setting(b_, "truncate_with_auto_commit"), std::string("On"));
  ok(a_, "commit");
  fill(b_);
  ok(b_, "insert into w values (8)");
  ok(b_, "truncate table t");
  ok(b_, "rollback");
  EXPECT_EQ(rows_of_t(b_), "0");
  EXPECT_EQ(rows_of_w(b_), "1");
  ok(b_, "commit");
  // One name per number: option number 144 is built-in option 72 (property 226 + 72), the
  // plan cache's bound is 182 (built-in 91); the name that stood at 91 is gone.
  EXPECT_EQ(first_value(a_, "select property_number('truncate_with_auto_commit')"), std::string("298"));
  EXPECT_EQ(first_value(a_, "select property_number('max_plans_cached')"), std::string("317"));
  EXPECT_EQ(first_value(a_, "select property_number('sort_collation')"), std::nullopt);
  ok(a_, "set temporary option max_plans_cached = 5");
  EXPECT_EQ(setting(a_, "max_plans_cached"), std::string("5"));
  EXPECT_EQ(setting(b_, "max_plans_cached"), std::string("20"));
}

}  // namespace truncate_option_wire_test
