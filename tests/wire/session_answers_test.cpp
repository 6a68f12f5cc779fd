// What a native client reads back from a real rowan-server besides rows: the row count of
// each statement (the request's row-count info item), the connection's properties, and
// VALIDATE INDEX by an index name alone.
//
// Faults these show: INSERT, UPDATE and DELETE reported a row count of -1 (the count went
// into the completion, which the native channel sends without it, and the reported count
// was never set); connection_property() answered "conn_slot_value: service not available"
// (and "rlog_request_name" for the last request type); VALIDATE INDEX without a table name
// was a syntax error.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace session_answers_test {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

using rowan_client::answered_ok;
using rowan_client::summary;

bool open_session(NativeClient* client, uint16_t port, std::optional<uint32_t>* id = nullptr) {
  return rowan_client::open_test_session(client, port, "answers", "session-answers-test", 30000, id);
}

// The first column of the first row as text (NULL: none).
std::optional<std::string> first_value(const Answer& a) {
  rowan_client::ResultSet result;
  if (!rowan_client::decode_result(a.items, &result) || result.rows.empty() || result.rows[0].empty()) {
    return std::nullopt;
  }
  return rowan_client::value_text(result.rows[0][0]);
}

// The request's row count (info item kind 2) as the client reads it; none when not sent.
std::optional<int32_t> row_count(const Answer& a) {
  const std::optional<uint32_t> v = rowan_client::info_of(a, 2);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

class SessionAnswers : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start(ROWAN_SERVER_PATH, "answers")) << server_.log();
    ASSERT_TRUE(open_session(&client_, server_.port(), &id_)) << server_.log();
  }
  void TearDown() override { EXPECT_EQ(server_.stop(), 0) << server_.log(); }

  rowan_test::ScratchServer server_;
  NativeClient client_;
  std::optional<uint32_t> id_;
};

// Each statement's answer carries the rows it changed (a query: the rows it sent; a
// statement that counts none: -1), as a text and as a prepared statement with a value.
TEST_F(SessionAnswers, EachStatementReportsTheRowsItChanged) {
  struct Case {
    const char* text;
    int32_t rows;
  };
  const std::vector<Case> cases = {
      {"create table t (k int not null primary key, v int)", -1},
      {"insert into t values (1, 10)", 1},
      {"insert into t values (2, 20), (3, 30), (4, 40)", 3},
      {"insert into t select k + 10, v from t", 4},
      {"update t set v = v + 1 where k < 3", 2},
      {"update t set v = v + 1", 8},
      {"update t set v = 0 where k = 99", 0},  // with warning "row not found"
      {"delete from t where k >= 13", 2},
      {"delete from t where k = 1", 1},
      {"select k from t order by k", 5},
      {"commit", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Answer a = client_.execute(c.text);
    ASSERT_TRUE(a.well_formed && a.completed) << summary(a);
    if (c.rows != 0) {
      ASSERT_FALSE(a.error) << summary(a);
    }
    EXPECT_EQ(row_count(a), std::optional<int32_t>(c.rows)) << summary(a);
  }
  // A prepared UPDATE and DELETE report the rows of each execution.
  const Answer update = client_.prepare("update t set v = v * 2 where k > ?");
  ASSERT_TRUE(answered_ok(update) && update.statement_handle) << summary(update);
  const Answer remove = client_.prepare("delete from t where k = ?");
  ASSERT_TRUE(answered_ok(remove) && remove.statement_handle) << summary(remove);
  struct Run {
    uint32_t handle;
    int32_t value;
    int32_t rows;
  };
  // Left: 2, 3, 4, 11 and 12.
  for (const Run& r : {Run{*update.statement_handle, 2, 4}, Run{*update.statement_handle, 11, 1},
                       Run{*remove.statement_handle, 12, 1}, Run{*remove.statement_handle, 2, 1}}) {
    SCOPED_TRACE(std::to_string(r.handle) + " with " + std::to_string(r.value));
    Bytes values;
    rowan_client::put_item(&values, 112, NativeClient::le32(static_cast<uint32_t>(r.value)));
    const Answer a = client_.execute_prepared(r.handle, 1, values);
    ASSERT_TRUE(answered_ok(a)) << summary(a);
    EXPECT_EQ(row_count(a), std::optional<int32_t>(r.rows));
  }
  const Answer left = client_.execute("select count(*) from t");
  EXPECT_EQ(first_value(left), std::optional<std::string>("3")) << summary(left);
}

// connection_property(n) and connection_property(n, id) by the names property_number knows.
TEST_F(SessionAnswers, ConnectionPropertiesAnswerOverTheWire) {
  ASSERT_TRUE(id_.has_value());
  const std::string id = std::to_string(*id_);
  struct Case {
    const char* name;
    std::optional<std::string> value;  // none: any number
  };
  const std::vector<Case> cases = {
      {"ConnectionHash", id},              // the id the login answered
      {"UserID", std::string("admin")},
      {"DBNumber", std::string("0")},
      {"LastReqType", std::string("execute immediate")},
      {"RelatedConnectionHash", std::string("")},
      {"decimal_precision", std::string("30")},
      {"decimal_scale", std::string("6")},
      {"ConnStatistic1", std::nullopt},
      {"UndoLogSize", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& call : {std::string("connection_property(property_number('") + c.name + "'))",
                                    std::string("connection_property(property_number('") + c.name + "'), " + id + ")"}) {
      const Answer a = client_.execute("select " + call);
      ASSERT_TRUE(answered_ok(a)) << call << ": " << summary(a);
      const std::optional<std::string> got = first_value(a);
      ASSERT_TRUE(got.has_value()) << call;
      if (c.value) {
        EXPECT_EQ(*got, *c.value) << call;
      } else {
        EXPECT_FALSE(got->empty()) << call;
        EXPECT_EQ(got->find_first_not_of("0123456789"), std::string::npos) << call << ": " << *got;
      }
    }
  }
  // Another connection's properties by its id (the reader is DBA); an id of no connection
  // gives NULL.
  NativeClient other;
  std::optional<uint32_t> other_id;
  ASSERT_TRUE(open_session(&other, server_.port(), &other_id));
  ASSERT_TRUE(other_id.has_value());
  EXPECT_NE(*other_id, *id_);
  const Answer a = client_.execute("select connection_property(property_number('ConnectionHash'), " +
                                   std::to_string(*other_id) + ")");
  EXPECT_EQ(first_value(a), std::optional<std::string>(std::to_string(*other_id))) << summary(a);
  const Answer none = client_.execute("select connection_property(130, 7)");
  ASSERT_TRUE(answered_ok(none)) << summary(none);
  EXPECT_EQ(first_value(none), std::nullopt);
}

// The link and channel properties over the wire: the client's address and port as the
// client's own socket shows them, the server address it reached, the transport and
// protocol, the time-outs the negotiation granted, and whether a request of the
// connection is being served. A client on the server's own address has no peer address;
// one from 127.0.0.2 has that address. They used to answer "not available".
TEST_F(SessionAnswers, LinkAndChannelPropertiesAnswerWhatTheClientSees) {
  // A second client from another loopback address, asking for its own time-outs.
  NativeClient other;
  rowan_client::ConnectRequest asked;
  asked.liveness = 45;
  asked.idle = 30;
  rowan_client::ConnectReply reply;
  ASSERT_TRUE(other.connect("127.0.0.1", server_.port(), 30000, "127.0.0.2")) << "bind 127.0.0.2";
  ASSERT_TRUE(other.negotiate(asked, &reply));
  ASSERT_EQ(reply.refusal, 0);
  const Answer login = other.login("UID=admin;PWD=rowan;DBN=answers", "session-answers-test");
  ASSERT_TRUE(login.well_formed && !login.error && login.success && login.connection_handle) << summary(login);
  const std::string other_id = std::to_string(*login.connection_handle);
  const std::string own_id = std::to_string(*id_);

  auto value = [](NativeClient& client, const std::string& call) {
    const Answer a = client.execute("select " + call);
    EXPECT_TRUE(answered_ok(a)) << call << ": " << summary(a);
    return first_value(a);
  };
  const std::optional<std::string> default_liveness = value(client_, "property(156)");
  const std::optional<std::string> default_idle = value(client_, "property(220)");
  ASSERT_TRUE(default_liveness && default_idle);
  const std::string endpoint = "127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    const char* name;
    std::string own;    // the first client (127.0.0.1, default time-outs)
    std::string other;  // the second (127.0.0.2, 45 s and 30 min)
  };
  const std::vector<Case> cases = {
      {"NodeAddress", "", "127.0.0.2"},
      {"LinkPort", std::to_string(client_.local_port()), std::to_string(other.local_port())},
      {"CommLinkName", endpoint, endpoint},
      {"CommLink", "TCPIP", "TCPIP"},
      {"LivenessTimeout", *default_liveness, "45"},
      {"IdleTimeout", *default_idle, "30"},
      {"LinkTest", "No", "No"},  // no encryption asked
      {"ClientChannelText", "Rowan native", "Rowan native"},
      {"CharSet", "", ""},  // the server converts no characters
      {"ReferencedObject", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = std::string("property_number('") + c.name + "')";
    // Each read by the connection itself and by the other one through its id.
    EXPECT_EQ(value(client_, "connection_property(" + number + ")"), c.own);
    EXPECT_EQ(value(other, "connection_property(" + number + ", " + own_id + ")"), c.own);
    EXPECT_EQ(value(other, "connection_property(" + number + ")"), c.other);
    EXPECT_EQ(value(client_, "connection_property(" + number + ", " + other_id + ")"), c.other);
  }
  // The connection asking is being served; the other one, idle, is not.
  EXPECT_EQ(value(client_, "connection_property(property_number('ConnectionTest'))"), "Yes");
  EXPECT_EQ(value(client_, "connection_property(property_number('ConnectionTest'), " + other_id + ")"), "No");
  // The timestamp format option's text, and the change SET OPTION makes to it.
  EXPECT_EQ(value(client_, "connection_property(126)"), value(client_, "connection_property(property_number('timestamp_format'))"));
  ASSERT_TRUE(answered_ok(client_.execute("set temporary option timestamp_format = 'YYYY/MM/DD HH:NN'")));
  EXPECT_EQ(value(client_, "connection_property(126)"), "YYYY/MM/DD HH:NN");
  EXPECT_EQ(value(other, "connection_property(126, " + own_id + ")"), "YYYY/MM/DD HH:NN");
}

// VALIDATE INDEX with and without its table: an index name of one table is checked, a name
// no index has is 376, and a name two tables' indexes share needs the table (200).
TEST_F(SessionAnswers, ValidateIndexByItsNameAlone) {
  for (const char* text : {"create table a (k int not null primary key, v int)",
                           "create table b (k int not null primary key, v int)", "create index ia on a (v)",
                           "create index shared on a (v)", "create index shared on b (v)",
                           "insert into a values (1, 1), (2, 2), (3, 3)", "insert into b values (1, 1)", "commit"}) {
    ASSERT_TRUE(answered_ok(client_.execute(text))) << text << ": " << summary(client_.execute("select 1"));
  }
  struct Case {
    const char* text;
    int32_t sql_code;  // 0: success
  };
  const std::vector<Case> cases = {
      {"validate index ia", 0},         {"validate index IA", 0},
      {"validate index a.ia", 0},       {"validate index a.shared", 0},
      {"validate index b.shared", 0},   {"validate index shared", -800},
      {"validate index nosuch", -624},  {"validate index a.nosuch", -624},
      {"validate index a", -624},       {"validate table a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Answer a = client_.execute(c.text);
    ASSERT_TRUE(a.well_formed && a.completed) << summary(a);
    if (c.sql_code == 0) {
      EXPECT_TRUE(answered_ok(a)) << summary(a);
    } else {
      ASSERT_TRUE(a.error) << summary(a);
      EXPECT_EQ(a.error->sql_code, c.sql_code) << summary(a);
    }
  }
}

}  // namespace session_answers_test
