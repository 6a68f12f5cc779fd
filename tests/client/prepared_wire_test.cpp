// Prepared statements and transaction requests sent by the project's own client over
// loopback TCP: a statement is prepared once and executed again and again, answering as the
// same text executed at once does; the 21st statement of a connection takes a handle from the
// database's shared table and still works; a dropped handle, a query executed with flag bit
// 0, short bodies and the distributed-transaction requests answer their errors; commit,
// rollback and the commit check end their requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/storage_services.h"
#include "client/client_server_support.h"
#include "client/native_client.h"
#include "common/task_trace.h"
#include "common/wait_test_support.h"
#include "runtime/task_harness.h"
#include "server/engine_services.h"
#include "txn/txn_end.h"
#include "values/type_descriptor.h"

namespace prepared_wire_test {

using namespace rowan_client;
using client_test::ServerHarness;
using client_test::with_server_tasks;

// SQL codes of the error rows (code = row - 1000 for errors, row - 400 for warnings).
constexpr int32_t kUnknownStatement = 415 - 1000;
constexpr int32_t kUnknownCursor = 379 - 1000;
constexpr int32_t kShortBody = 460 - 1000;
constexpr int32_t kNoCoordinator = 78 - 1000;
constexpr int32_t kQueryNotAllowed = 484 - 400;

std::string show(const Answer& a) {
  std::string s = "items:";
  for (const Item& i : a.items) s += " " + std::to_string(i.code);
  if (a.error) s += " error " + std::to_string(a.error->sql_code) + " " + a.error->sqlstate + " '" + a.error->text + "'";
  return s;
}

int32_t code_of(const Answer& a) { return a.error ? a.error->sql_code : 0; }

class PreparedOverTheWire : public testing::TestWithParam<TaskMode> {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
};
INSTANTIATE_TEST_SUITE_P(Modes, PreparedOverTheWire, testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(PreparedOverTheWire, PrepareOnceExecuteManyDropAndTheRequestsErrors) {
  with_server_tasks(GetParam(), 2, [&] {
    srv_install_engine_services();
    // The transaction ends of the stored catalog, as a server's storage installs them.
    txn_set_services(cat_txn_services());
    {
      ServerHarness h;
      NativeClient client;
      ASSERT_TRUE(client.open_session(h.port, "UID=dba;PWD=sql"));

      // Prepared texts answer every execution as the same text executed at once does.
      std::vector<uint32_t> handles;
      std::vector<std::string> texts;
      for (int i = 0; i < 21; ++i) {
        texts.push_back("SELECT " + std::to_string(i));
        const Answer p = client.prepare(texts.back());
        ASSERT_TRUE(p.well_formed && p.completed) << show(p);
        ASSERT_FALSE(p.error) << show(p);
        ASSERT_TRUE(p.statement_handle) << show(p);
        EXPECT_GE(*p.statement_handle, 65536u);
        handles.push_back(*p.statement_handle);
      }
      EXPECT_GT(handles[20], 20u * 65536u) << "the 21st statement's handle comes from the database's table";
      for (int i : {0, 7, 20}) {
        TASK_TRACE(texts[i].c_str());
        const Answer at_once = client.execute(texts[i]);
        ASSERT_TRUE(at_once.well_formed && at_once.completed) << show(at_once);
        for (int round = 0; round < 3; ++round) {
          const Answer a = client.execute_prepared(handles[i]);
          ASSERT_TRUE(a.well_formed && a.completed) << show(a);
          EXPECT_EQ(code_of(a), code_of(at_once)) << show(a) << " / " << show(at_once);
          EXPECT_NE(code_of(a), kUnknownStatement) << "the statement survives its executions";
        }
      }

      // Execute and stream answers as the text executed at once; an unknown handle 415.
      {
        const Answer at_once = client.execute(texts[5]);
        Bytes stream = NativeClient::le32(handles[5]);
        stream.push_back(0);
        stream.push_back(0);
        for (int round = 0; round < 2; ++round) {
          const Answer a = client.request(26, stream);
          ASSERT_TRUE(a.well_formed && a.completed) << show(a);
          EXPECT_EQ(code_of(a), code_of(at_once)) << show(a) << " / " << show(at_once);
        }
        const Answer unknown = client.request(26, {7, 0, 9, 0, 0, 0});
        ASSERT_TRUE(unknown.well_formed && unknown.completed) << show(unknown);
        EXPECT_EQ(code_of(unknown), kUnknownStatement) << show(unknown);
      }

      // A query executed with flag bit 0.
      const Answer not_query = client.execute_prepared(handles[3], 1);
      ASSERT_TRUE(not_query.well_formed && not_query.completed) << show(not_query);
      EXPECT_EQ(code_of(not_query), kQueryNotAllowed) << show(not_query);

      // Drop, then the handle names nothing; a second drop is quiet.
      EXPECT_FALSE(client.drop_statement(handles[20]).error);
      const Answer dropped = client.execute_prepared(handles[20]);
      ASSERT_TRUE(dropped.well_formed && dropped.completed) << show(dropped);
      EXPECT_EQ(code_of(dropped), kUnknownStatement) << show(dropped);
      EXPECT_FALSE(client.drop_statement(handles[20]).error);
      // A new statement takes the freed index; the old handle stays dead.
      const Answer again = client.prepare("SELECT 99");
      ASSERT_TRUE(again.statement_handle) << show(again);
      EXPECT_EQ(*again.statement_handle >> 16, handles[20] >> 16);
      EXPECT_NE(*again.statement_handle, handles[20]);
      EXPECT_EQ(code_of(client.execute_prepared(handles[20])), kUnknownStatement);

      // A text that does not compile gets the no-handle value and its parse error.
      const Answer bad = client.prepare("selec 1 frm");
      ASSERT_TRUE(bad.well_formed && bad.completed) << show(bad);
      EXPECT_EQ(bad.statement_handle.value_or(1), 0u) << show(bad);
      EXPECT_EQ(code_of(bad), -584) << show(bad);

      // Requests and their answers.
      struct Case {
        const char* what;
        uint8_t type;
        Bytes body;
        int32_t sql_code;
      };
      const std::vector<Case> cases = {
          {"execute with a 5-byte body", 24, {1, 0, 1, 0, 0}, kShortBody},
          {"drop with a 3-byte body", 23, {1, 0, 1}, kShortBody},
          {"close cursor with no body", 34, {}, kShortBody},
          {"close an unknown cursor", 34, NativeClient::le32(0x50007), kUnknownCursor},
          {"close by name a cursor that does not exist", 48, {'c', '1'}, 0},
          {"close by an empty name", 48, {}, 0},
          {"commit", 58, {}, 0},
          {"commit check without pending violations", 60, {}, 0},
          {"whereabouts of a coordinator", 137, {}, kNoCoordinator},
          {"enlisting with a cookie", 138, {4, 0, 'c', 'o', 'o', 'k'}, kNoCoordinator},
          {"leaving a distributed transaction not entered", 138, {}, 0},
      };
      for (const Case& c : cases) {
        TASK_TRACE(c.what);
        const Answer a = client.request(c.type, c.body);
        // Closing by name sends no completion of its own.
        ASSERT_TRUE(a.well_formed && (a.completed || c.type == 48)) << c.what << ": " << show(a);
        EXPECT_EQ(code_of(a), c.sql_code) << c.what << ": " << show(a);
      }
      // Rollback ends its request; the transaction layer's rollback of a database without a
      // checkpoint copy is not built yet, and its answer is passed on as it is.
      const Answer rolled = client.rollback();
      ASSERT_TRUE(rolled.well_formed && rolled.completed) << show(rolled);
      if (rolled.error) {
        EXPECT_NE(rolled.error->text.find("txn_"), std::string::npos) << show(rolled);
      }
      EXPECT_FALSE(client.commit().error) << "the connection goes on after a rollback";
      // Is-open of a cursor that is not open answers info 18 = 65536.
      const Answer open = client.request(47, NativeClient::le32(0x30001));
      bool told = false;
      for (const auto& [kind, value] : open.infos) told |= kind == 18 && value == 65536;
      EXPECT_TRUE(told) << show(open);

      client.disconnect();
      ASSERT_TRUE(wait_for("the disconnect", [&] { return h.live_connections() == 0 && h.client_connections() == 0; }));
      client.close();
    }
    txn_set_services(nullptr);
    srv_remove_engine_services();
  });
}

}  // namespace prepared_wire_test
