// SQL texts sent by the project's own client over loopback TCP reach the engine's statement
// execution as the server installs it (srv_install_engine_services): each text is parsed
// and bound by the engine and answered as a whole answer with its completion; a failing
// text comes back as an error record with its SQLSTATE and the connection stays usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_server_support.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "client/native_client.h"
#include "host/engine_startup.h"
#include "common/wait_test_support.h"
#include "runtime/task_harness.h"
#include "server/engine_services.h"
#include "server/login.h"
#include "values/type_descriptor.h"
#include "common/task_trace.h"

namespace statement_wire_test {

using namespace rowan_client;
using client_test::ServerHarness;
using client_test::with_server_tasks;

std::string show(const Answer& a) {
  std::string s = "items:";
  for (const Item& i : a.items) s += " " + std::to_string(i.code);
  if (a.error) s += " error " + std::to_string(a.error->sql_code) + " " + a.error->sqlstate + " '" + a.error->text + "'";
  return s;
}

class StatementsOverTheWire : public testing::TestWithParam<TaskMode> {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
};
INSTANTIATE_TEST_SUITE_P(Modes, StatementsOverTheWire, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

// One client sends a table of texts; each answer is whole (its completion item ends it) and
// a failing one carries the engine's own error and SQLSTATE, after which the next text is
// served on the same connection. The harness's database has no file, so a definition that
// reaches its executor stops at the catalog change (no transaction to write it in).
TEST_P(StatementsOverTheWire, TextsAreCompiledByTheEngineAndErrorsLeaveTheConnectionUsable) {
  struct Case {
    const char* what;
    std::string text;
    int32_t sql_code;
    const char* sqlstate;
    const char* message_part;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"a text that does not parse", "selec 1 frm", -584, "42000", "selec"},
      {"a query over a table that does not exist", "SELECT k FROM no_such_table", -971, "42S02", "no_such_table"},
      {"a table of an owner that does not exist", "SELECT k FROM nobody.t", -593, "42WBB", "nobody"},
      {"a query cut short", "SELECT k FROM", -584, "42000", ""},
      {"a definition reaches its executor", "CREATE TABLE t (k INT PRIMARY KEY, v VARCHAR(10))", -709, "HYW83",
       "catalog change without a transaction"},
      {"the table was not made", "SELECT k, v FROM t", -971, "42S02", "'t'"},
      {"an insert into the table not made", "INSERT INTO t VALUES (1, 'a')", -971, "42S02", "'t'"},
      {"a kind without its executor yet", "COMMENT ON TABLE t IS 'x'", -586, "HYWBI", ""},
      // Over 250 bytes the client sends the long form. (Texts longer than one heap block
      // continue in the database's temporary file, which the harness's database has not.)
      {"a long-form text reaches the parser whole", std::string(1000, ' ') + "SELECT k FROM gone", -971, "42S02",
       "gone"},
  };
  with_server_tasks(GetParam(), 2, [&] {
    srv_install_engine_services();
    {
      ServerHarness h;
      NativeClient client;
      ASSERT_TRUE(client.open_session(h.port, "UID=dba;PWD=sql"));
      for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
          TASK_TRACE(c.what);
          const Answer a = client.execute(c.text);
          ASSERT_TRUE(a.well_formed && a.completed) << show(a);
          ASSERT_TRUE(a.error) << show(a);
          EXPECT_EQ(a.error->sql_code, c.sql_code) << show(a);
          EXPECT_EQ(a.error->sqlstate, c.sqlstate) << show(a);
          EXPECT_NE(a.error->text.find(c.message_part), std::string::npos) << show(a);
          // Compilation itself is the engine's now: never its "not available" answer.
          EXPECT_EQ(a.error->text.find("statement compilation"), std::string::npos) << show(a);
        }
      }
      // A query without a table answers its one row after all those errors.
      const Answer one = client.execute("SELECT 1");
      EXPECT_TRUE(one.well_formed && one.completed && !one.error) << show(one);
      client.disconnect();
      ASSERT_TRUE(wait_for("the disconnect", [&] { return h.live_connections() == 0 && h.client_connections() == 0; }));
      client.close();
    }
    srv_remove_engine_services();
  });
}

// Statements that parse but whose kind the engine has no executor for answer row 414 (the
// statement cannot be executed), never the internal "not available" error, whether the
// switch knows the kind has no executor at all or the executor its kind names is not part
// of the engine; the connection serves the next text.
TEST_P(StatementsOverTheWire, KindsWithoutAnExecutorAnswer414) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"comment (executor not part of the engine)", "COMMENT ON TABLE t IS 'x'"},
      {"publication", "CREATE PUBLICATION p (TABLE t)"},
      {"synchronize", "SYNCHRONIZE"},
      {"refresh proxy", "REFRESH PROXY"},
      {"message (no executor of its own)", "MESSAGE 'hello'"},
      {"execute immediate (no executor of its own)", "EXECUTE IMMEDIATE 'SELECT 1'"},
      {"return (no executor of its own)", "RETURN 1"},
      {"print (no executor of its own)", "PRINT 'x'"},
      {"alter table", "ALTER TABLE t ADD FOREIGN KEY (k) REFERENCES t (k)"},
  };
  with_server_tasks(GetParam(), 2, [&] {
    srv_install_engine_services();
    {
      ServerHarness h;
      NativeClient client;
      ASSERT_TRUE(client.open_session(h.port, "UID=dba;PWD=sql"));
      for (const auto& [what, text] : cases) {
        TASK_TRACE(what);
        const Answer a = client.execute(text);
        ASSERT_TRUE(a.well_formed && a.completed) << what << ": " << show(a);
        ASSERT_TRUE(a.error) << what << ": " << show(a);
        EXPECT_EQ(a.error->sql_code, -586) << what << ": " << show(a);
        EXPECT_EQ(a.error->sqlstate, "HYWBI") << what << ": " << show(a);
        EXPECT_EQ(a.error->text, "Statements of this kind are not supported") << what << ": " << show(a);
        const Answer one = client.execute("SELECT 1");
        EXPECT_TRUE(one.well_formed && one.completed && !one.error) << what << ": " << show(one);
      }
      client.disconnect();
      ASSERT_TRUE(wait_for("the disconnect", [&] { return h.live_connections() == 0 && h.client_connections() == 0; }));
      client.close();
    }
    srv_remove_engine_services();
  });
}

// The utility database (the built-in one) compiles only its own statements: the database
// file statements, RESTORE, START and STOP DATABASE, STOP ENGINE, and a query of one block
// reading no table whose select list calls none of the five refused functions. Anything
// else is refused at compile time with 425 and message 8299 (a refused query too, never an
// empty success), and the connection serves the next text.
TEST_P(StatementsOverTheWire, TheUtilityDatabaseRunsOnlyItsOwnStatements) {
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"a definition", "CREATE TABLE t (k INT PRIMARY KEY)"},
      {"a change", "INSERT INTO t VALUES (1)"},
      {"a query over a table", "SELECT k FROM t"},
      {"a query over two tables", "SELECT 1 FROM a, b"},
      {"a condition", "SELECT 1 WHERE 1 = 1"},
      {"an ordering", "SELECT 1 ORDER BY 1"},
      {"a grouping", "SELECT COUNT(*) GROUP BY 1"},
      {"a set operation", "SELECT 1 UNION SELECT 2"},
      {"a sub-query", "SELECT (SELECT 1)"},
      {"a sub-query inside an expression", "SELECT 1 + (SELECT 2)"},
      {"db_property", "SELECT db_property('Name')"},
      {"a refused name in capitals", "SELECT DB_PROPERTY('Name')"},
      {"connection_property", "SELECT connection_property('Name')"},
      {"next_database", "SELECT next_database(NULL)"},
      {"property", "SELECT property('Name')"},
      {"a refused call nested in an argument", "SELECT length(upper(property('Name'))) + 1"},
      {"a refused call in a CASE", "SELECT CASE WHEN 1 = 1 THEN db_property('Name') END"},
      {"a transaction statement", "COMMIT"},
      {"a checkpoint", "CHECKPOINT"},
      {"a procedure call", "CALL p()"},
      {"an option", "SET TEMPORARY OPTION blocking = 'Off'"},
  };
  const std::vector<std::pair<const char*, std::string>> admitted = {
      {"a constant", "SELECT 1"},
      // (Numbers only: the harness's channel converts no texts.)
      {"expressions and an alias", "SELECT 1 + 2 AS three, 2 * 3, length('abc')"},
      {"a CASE", "SELECT CASE WHEN 1 = 2 THEN 1 ELSE 2 END"},
  };
  // The server's SQL component, which knows the built-in functions by name.
  ASSERT_NE(srv_install_sql_component(), nullptr);
  with_server_tasks(GetParam(), 2, [&] {
    srv_install_engine_services();
    {
      ServerHarness h;
      h.database->run_flags.fetch_or(DBRUN_UTILITY);
      NativeClient client;
      ASSERT_TRUE(client.open_session(h.port, "UID=dba;PWD=sql"));
      for (const auto& [what, text] : refused) {
        TASK_TRACE(what);
        const Answer a = client.execute(text);
        ASSERT_TRUE(a.well_formed && a.completed) << what << ": " << show(a);
        ASSERT_TRUE(a.error) << what << ": " << show(a);
        EXPECT_EQ(a.error->sql_code, -575) << what << ": " << show(a);
        EXPECT_EQ(a.error->text, "This statement is not allowed on the utility database") << what << ": " << show(a);
      }
      for (const auto& [what, text] : admitted) {
        TASK_TRACE(what);
        const Answer a = client.execute(text);
        EXPECT_TRUE(a.well_formed && a.completed && !a.error) << what << ": " << show(a);
      }
      // The statements of the utility database reach their executors: a stop of a
      // database the server does not run is answered as such, not refused.
      const Answer stop = client.execute("STOP DATABASE no_such_database");
      ASSERT_TRUE(stop.error) << show(stop);
      EXPECT_EQ(stop.error->text.find("utility database"), std::string::npos) << show(stop);
      client.disconnect();
      ASSERT_TRUE(wait_for("the disconnect", [&] { return h.live_connections() == 0 && h.client_connections() == 0; }));
      client.close();
    }
    srv_remove_engine_services();
  });
}

}  // namespace statement_wire_test
