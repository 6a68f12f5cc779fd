// Optimizer capture in a normally started server, driven only over the native protocol: the
// DBA enables the capture tables with SET OPTION PUBLIC.capture_tables, a connection turns
// optimizer_capture on, and the statements it runs (a three-table join among them) come back
// as rows of the six capture tables through plain SELECTs: the statement's row with its text,
// its query block, the block's tables, the join orders the search weighed and the rows of
// each order's tree. The setting survives a restart. Before, a normal start refused the
// option with a warning, so capture could never be switched on.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace optimizer_capture_test {

using rowan_client::NativeClient;
using rowan_client::Outcome;

constexpr const char* kLogin = "UID=admin;PWD=rowan;DBN=capture";

Outcome run(NativeClient* client, const std::string& sql) { return rowan_client::outcome_of(client->execute(sql)); }

std::vector<std::string> rows(NativeClient* client, const std::string& sql) {
  return rowan_client::query_rows(client, sql);
}

// The single value of a one-row, one-column query ("" when the shape differs).
std::string value(NativeClient* client, const std::string& sql) {
  const std::vector<std::string> r = rows(client, sql);
  return r.size() == 1 ? r[0] : std::string();
}

void make_tables(NativeClient* client) {
  for (const char* sql : {
           "create table cust (id int primary key, name varchar(20))",
           "create table ord (id int primary key, cust int, total int)",
           "create table item (id int primary key, ord int, qty int)",
           "create index ord_cust on ord (cust)",
           "create index item_ord on item (ord)",
           "insert into cust values (1, 'ann'), (2, 'bob'), (3, 'cy')",
           "insert into ord values (10, 1, 5), (11, 1, 7), (12, 2, 9)",
           "insert into item values (100, 10, 1), (101, 10, 2), (102, 11, 3), (103, 12, 4)",
           "commit",
       }) {
    const Outcome o = run(client, sql);
    ASSERT_TRUE(o.ok) << sql << ": " << o.sql_code << " " << o.sqlstate << " " << o.text;
  }
}

constexpr const char* kJoin =
    "select c.name, o.total, i.qty from cust c, ord o, item i where c.id = o.cust and o.id = i.ord and c.id < 3";

TEST(OptimizerCapture, EnabledInANormalStartCapturesAJoinIntoTheTables) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "capture")) << server.log();
  NativeClient client;
  ASSERT_TRUE(client.open_session(server.port(), kLogin, "optimizer-capture-test")) << server.log();
  ASSERT_NO_FATAL_FAILURE(make_tables(&client));

  // Capture is refused until the tables are enabled (the option rules), then accepted.
  EXPECT_FALSE(run(&client, "set temporary option optimizer_capture = 'On'").ok);
  Outcome o = run(&client, "set option public.capture_tables = 'On'");
  ASSERT_TRUE(o.ok) << o.sql_code << " " << o.sqlstate << " " << o.text;
  EXPECT_TRUE(o.text.empty()) << "a warning: " << o.sql_code << " " << o.text;
  o = run(&client, "set temporary option optimizer_capture = 'On'");
  ASSERT_TRUE(o.ok) << o.sql_code << " " << o.sqlstate << " " << o.text;
  ASSERT_TRUE(run(&client, "set temporary option capture_store_plans = 'On'").ok);

  const std::vector<std::string> answer = rows(&client, std::string(kJoin) + " order by i.qty");
  EXPECT_EQ(answer, (std::vector<std::string>{"ann|5|1", "ann|5|2", "ann|7|3", "bob|9|4"}));
  ASSERT_TRUE(run(&client, "set temporary option optimizer_capture = 'Off'").ok);

  // Table 53: the join's statement row, numbered from 1, with its text and its plan.
  const std::vector<std::string> statements =
      rows(&client, "select statement_id, statement_text from sys.systab_capture_statements order by statement_id");
  ASSERT_FALSE(statements.empty()) << server.log();
  EXPECT_EQ(statements[0].substr(0, 2), "1|") << statements[0];
  std::string join_id;
  for (const std::string& s : statements)
    if (s.find("item") != std::string::npos && s.find("ord") != std::string::npos) join_id = s.substr(0, s.find('|'));
  ASSERT_FALSE(join_id.empty()) << "no statement row names the join";
  EXPECT_EQ(value(&client, "select count(*) from sys.systab_capture_statements where statement_id = " + join_id +
                               " and plan_text is not null and plan_xml like '%<%'"),
            "1");

  // Table 55: the join's block; table 57: its three tables.
  const std::string block =
      value(&client, "select min(block_id) from sys.systab_capture_blocks where statement_id = " + join_id);
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(value(&client, "select count(*) from sys.systab_capture_block_tables where block_id = " + block), "3");

  // Table 56: at least one order weighed for the block, an accepted complete one among them
  // with its decision document; table 58: every order's rows name the three tables once.
  const int orders = std::stoi(
      value(&client, "select count(*) from sys.systab_capture_estimates where block_id = " + block));
  EXPECT_GE(orders, 1);
  EXPECT_GE(std::stoi(value(&client, "select count(*) from sys.systab_capture_estimates where block_id = " + block +
                                         " and outcome = 1 and decision_xml like '%<%'")),
            1);
  const std::vector<std::string> members =
      rows(&client, "select estimate_id, member_name from sys.systab_capture_orders where block_id = " + block +
                        " and member_name is not null order by estimate_id, order_row_id");
  std::set<std::string> names;
  for (const std::string& m : members) names.insert(m.substr(m.find('|') + 1));
  EXPECT_EQ(names, (std::set<std::string>{"c", "i", "o"})) << members.size();
  // Each order's root row has no parent; every other row's parent is a row of that order.
  EXPECT_EQ(value(&client, "select count(*) from sys.systab_capture_orders r where r.block_id = " + block +
                               " and r.parent_row_id is not null and not exists (select 1 from"
                               " sys.systab_capture_orders p where p.order_row_id = r.parent_row_id"
                               " and p.estimate_id = r.estimate_id)"),
            "0");

  // Off: nothing more is captured.
  const std::string before = value(&client, "select count(*) from sys.systab_capture_statements");
  ASSERT_FALSE(rows(&client, kJoin).empty());
  EXPECT_EQ(value(&client, "select count(*) from sys.systab_capture_statements"), before);

  // The tables stay enabled after a restart; the next capture goes on numbering.
  client.close();
  ASSERT_TRUE(server.restart()) << server.log();
  NativeClient again;
  ASSERT_TRUE(again.open_session(server.port(), kLogin, "optimizer-capture-test")) << server.log();
  o = run(&again, "set temporary option optimizer_capture = 'On'");
  ASSERT_TRUE(o.ok) << o.sql_code << " " << o.sqlstate << " " << o.text;
  ASSERT_FALSE(rows(&again, kJoin).empty());
  EXPECT_EQ(value(&again, "select count(*) from sys.systab_capture_statements"), std::to_string(std::stoi(before) + 1));
}

// Only the DBA enables the tables.
TEST(OptimizerCapture, OnlyTheDbaEnablesTheTables) {
  rowan_test::ScratchServer server;
  ASSERT_TRUE(server.start(ROWAN_SERVER_PATH, "capture")) << server.log();
  NativeClient admin;
  ASSERT_TRUE(admin.open_session(server.port(), kLogin, "optimizer-capture-test")) << server.log();
  ASSERT_TRUE(run(&admin, "grant connect to pat identified by 'pw9'").ok);
  ASSERT_TRUE(run(&admin, "commit").ok);
  NativeClient pat;
  ASSERT_TRUE(pat.open_session(server.port(), "UID=pat;PWD=pw9;DBN=capture", "optimizer-capture-test"))
      << server.log();
  EXPECT_FALSE(run(&pat, "set option public.capture_tables = 'On'").ok);
  EXPECT_FALSE(run(&pat, "set temporary option optimizer_capture = 'On'").ok);
}

}  // namespace optimizer_capture_test
