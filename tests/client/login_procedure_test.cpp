// The login procedure: the statement that calls it is built from the option's value as
// bracket-quoted identifiers (a value that would be SQL if pasted stays one name), it runs on
// the new connection with the server's default channel standing in for the client's, and
// its outcome decides the login: SQLSTATE 28000 refuses it with 441, anything else is
// cleared. The statement modules are a test double here that records what reached them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "client/client_server_support.h"
#include "client/native_client.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "server/login.h"
#include "server/server.h"
#include "server/statement_entry.h"
#include "sql/parse_nodes.h"
#include "sql/statement_kinds.h"

namespace login_procedure_test {

using namespace rowan_client;
using client_test::ServerHarness;
using client_test::with_server_tasks;

TEST(LoginProcedure, CallTextQuotesTheNameAndNeverPastesIt) {
  const struct {
    const char* name;
    const char* text;  // null: no statement (the login proceeds)
  } cases[] = {
      {"check_login", "call [check_login]"},
      {"dba.check_login", "call [dba].[check_login]"},
      {"  dba . check login ", "call [dba].[check login]"},
      {"p; drop table t --", "call [p; drop table t --]"},
      {"p\" or \"1", "call [p\" or \"1]"},
      {"a.b.c", "call [a].[b.c]"},
      {"x]; drop table t; --", nullptr},  // a bracket cannot hold ']'
      {"p\ndrop table t", nullptr},
      {"", nullptr},
      {".p", nullptr},
      {"dba.", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    std::string text;
    const bool built = login_procedure_call_text(c.name, &text);
    EXPECT_EQ(built, c.text != nullptr) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.name;
    }
  }
  std::string text;
  EXPECT_TRUE(login_procedure_call_text(std::string(128, 'p').c_str(), &text));
  EXPECT_FALSE(login_procedure_call_text(std::string(129, 'p').c_str(), &text));
}

// Statement modules that record the texts they are given and answer each call with the
// error row the test chose (473: success).
class RecordingStatements final : public StatementEntryServices {
 public:
  StatementRecord* parse(Connection*, const char* text, uint32_t length, int32_t) override {
    std::lock_guard<std::mutex> g(lock);
    texts.emplace_back(text, length);
    auto* record = static_cast<StatementRecord*>(std::calloc(1, sizeof(StatementRecord)));
    record->kind = STMT_CALL;
    return record;
  }
  void free_statement(StatementRecord* statement) override { std::free(statement); }
  uint32_t execute(Connection* connection, StatementRecord*, int32_t kind, uint32_t, int) override {
    EXPECT_EQ(kind, STMT_CALL);
    {
      std::lock_guard<std::mutex> g(lock);
      channels.push_back(connection->client_channel);
    }
    const uint32_t row = answer.load();
    if (row != ERR_SUCCESS) err_raise(row);
    return row;
  }
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<ClientChannel*> channels;
  std::atomic<uint32_t> answer{ERR_SUCCESS};
};

void set_login_procedure(Database* database, const char* name) {
  const int n = bopt_number(BOPT_LOGIN_PROCEDURE);
  const OptionDescriptor* d = dbopt_descriptor_of(database->options, n);
  ASSERT_NE(d, nullptr);
  uint64_t value = 0;
  ASSERT_TRUE(dbopt_parse_value(&value, d, name, database)) << name;
  EXPECT_TRUE(db_options_set_public(database, n, value));
  dbopt_drop_value(d, value);
}

class LoginProcedureOverTcp : public testing::TestWithParam<TaskMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, LoginProcedureOverTcp, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         [](const testing::TestParamInfo<TaskMode>& i) {
                           return std::string(i.param == TaskMode::Fiber ? "Fiber" : "Thread");
                         });

TEST_P(LoginProcedureOverTcp, TheProcedureDecidesTheLogin) {
  with_server_tasks(GetParam(), 2, [] {
    ServerHarness h;
    RecordingStatements statements;
    req_set_statement_services(&statements);
    const struct {
      const char* what;
      const char* option;     // "": none set
      uint32_t answer;        // the procedure's outcome
      const char* text;       // the statement that reached the parser, or null for none
      int32_t sql_code;       // 0: the login succeeds
    } cases[] = {
        {"no procedure", "", ERR_SUCCESS, nullptr, 0},
        {"a procedure that succeeds", "dba.check_login", ERR_SUCCESS, "call [dba].[check_login]", 0},
        {"a procedure that refuses (28000)", "check_login", ERR_LOGIN_REFUSED, "call [check_login]", -559},
        {"a procedure that fails otherwise", "check_login", ERR_NO_EXECUTOR, "call [check_login]", 0},
        {"a value that would be SQL", "p; drop table t --", ERR_SUCCESS, "call [p; drop table t --]", 0},
        {"a value a bracket cannot hold", "x]; drop table t; --", ERR_SUCCESS, nullptr, 0},
    };
    for (const auto& c : cases) {
      set_login_procedure(h.database, c.option);
      statements.answer.store(c.answer);
      {
        std::lock_guard<std::mutex> g(statements.lock);
        statements.texts.clear();
        statements.channels.clear();
      }
      NativeClient client;
      ASSERT_TRUE(client.connect("127.0.0.1", h.port)) << c.what;
      ConnectReply reply;
      ASSERT_TRUE(client.negotiate(ConnectRequest{}, &reply)) << c.what;
      const Answer a = client.login("UID=dba;PWD=sql");
      ASSERT_TRUE(a.well_formed && a.completed) << c.what;
      if (c.sql_code == 0) {
        EXPECT_TRUE(a.success && !a.error) << c.what << ": " << (a.error ? a.error->text : "");
        client.disconnect();
      } else {
        ASSERT_TRUE(a.error) << c.what;
        EXPECT_EQ(a.error->sql_code, c.sql_code) << c.what;
        EXPECT_EQ(a.error->sqlstate, "28WC9") << c.what;
        // The connection was made before the procedure ran: its id is answered, and it is
        // gone again (the counts below).
        EXPECT_TRUE(a.connection_handle) << c.what;
      }
      client.close();
      std::lock_guard<std::mutex> g(statements.lock);
      if (c.text == nullptr) {
        EXPECT_TRUE(statements.texts.empty()) << c.what;
      } else {
        ASSERT_EQ(statements.texts.size(), 1u) << c.what;
        EXPECT_EQ(statements.texts[0], c.text) << c.what;
        ASSERT_EQ(statements.channels.size(), 1u) << c.what;
        // The procedure's answers never reach the client's login answer.
        EXPECT_EQ(statements.channels[0], h.server->default_channel) << c.what;
      }
    }
    set_login_procedure(h.database, "");
    req_set_statement_services(nullptr);
    for (int i = 0; i < 2000 && (h.live_connections() != 0 || login_current_connections() != 0); ++i) usleep(1000);
    EXPECT_EQ(h.live_connections(), 0u);
    EXPECT_EQ(login_current_connections(), 0u);
    EXPECT_EQ(h.login.database_uses.load(), 0);
  });
}

}  // namespace login_procedure_test
