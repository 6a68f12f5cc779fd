// The ways a running rowan-server is stopped by its clients, run on the executable over
// loopback with the project's native client: request 8 and STOP ENGINE end the server in
// one orderly shutdown (exit 0, its databases closed before the last line); an unforced stop
// with another client connected answers 435 and the server goes on; a rule of "none" refuses
// every stop (470). Request 9 and STOP DATABASE stop one database of two: the other goes on
// serving, the stopped one's other clients are ended by a forced stop and refused (435) by an
// unforced one, and a server started with -ga ends with its last database.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/loopback_port.h"
#include "common/server_process.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace server_stop_paths_test {

using namespace rowan_client;
using rowan_test::free_loopback_port;
using rowan_test::loopback_links;

// The SQLSTATEs the stop answers with (the engine's error table).
const char* const kOtherClients = "HYWC3";  // 435
const char* const kNotAllowed = "HYWD2";    // 470
const char* const kNoDatabase = "HYWCU";    // 462

constexpr uint8_t kStopEngine = 8;
constexpr uint8_t kStopDatabase = 9;
constexpr uint8_t kTextItem = 134;

class ServerProcess : public rowan_test::ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& arguments, const std::string& run_dir)
      : rowan_test::ServerProcess(ROWAN_SERVER_PATH, arguments, run_dir) {}
};

class ServerStopPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rowan-stop-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + run_dir_ + "'").c_str()), 0); }
  // A server on the named databases (made when absent), with `options` after its name.
  std::vector<std::string> arguments(const std::string& server, uint16_t port, const std::vector<std::string>& databases,
                                     const std::vector<std::string>& options = {}) {
    std::vector<std::string> a = {"-n", server, "-ch", "32m", "-x", loopback_links(port)};
    a.insert(a.end(), options.begin(), options.end());
    for (const std::string& d : databases) {
      a.push_back(run_dir_ + "/" + d + ".db");
      a.push_back("-cr");
    }
    return a;
  }
  std::string run_dir_;
};

// A client logged in to `database` as its administrator (the defaults of a made file).
bool open_client(NativeClient* client, uint16_t port, const std::string& database) {
  return client->open_session(port, "UID=admin;PWD=rowan;DBN=" + database, "stop-test");
}

Bytes flag(bool forced) { return Bytes{static_cast<uint8_t>(forced ? 1 : 0)}; }

// Request 9: the flag byte, then the name as the next text item.
Answer stop_database(NativeClient* client, const std::string& name, bool forced) {
  Bytes items;
  put_item(&items, kStopDatabase, flag(forced));
  put_item(&items, kTextItem, name);
  return client->send_items(items);
}

std::string state_of(const Answer& a) { return a.error ? a.error->sqlstate : std::string(); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One orderly shutdown: the database closed before the server's last line, each line once,
// exit 0, nothing listening.
void expect_orderly_stop(ServerProcess& server, const std::string& database, uint16_t port, const char* what) {
  EXPECT_EQ(server.wait_exit(), 0) << what << "\n" << server.output();
  const std::string out = server.output();
  const size_t closed = out.find("Database " + database + " stopped");
  const size_t last = out.find("The server has stopped");
  EXPECT_NE(closed, std::string::npos) << what << "\n" << out;
  EXPECT_NE(last, std::string::npos) << what << "\n" << out;
  EXPECT_LT(closed, last) << what << "\n" << out;
  EXPECT_EQ(count_of(out, "The server has stopped"), 1u) << what << "\n" << out;
  EXPECT_EQ(count_of(out, "Database " + database + " stopped"), 1u) << what << "\n" << out;
  NativeClient late;
  EXPECT_FALSE(late.connect("127.0.0.1", port, 1000)) << what << ": still listening";
}

TEST_F(ServerStopPathsTest, ClientStopsEndTheServerOnceAndInOrder) {
  // How the stop is asked for, with or without a second client connected.
  struct Case {
    const char* what;
    bool second_client;
    bool statement;  // STOP ENGINE, else request 8
  };
  const Case cases[] = {
      {"request 8 from the only client", false, false},
      {"STOP ENGINE from the only client", false, true},
      {"request 8 forced past another client", true, false},
      {"STOP ENGINE UNCONDITIONALLY past another client", true, true},
  };
  for (const Case& c : cases) {
    const uint16_t port = free_loopback_port();
    ServerProcess server(arguments("stopper", port, {"alpha"}), run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << c.what << "\n" << server.output();
    NativeClient asker, other;
    ASSERT_TRUE(open_client(&asker, port, "alpha")) << c.what << "\n" << server.output();
    if (c.second_client) {
      ASSERT_TRUE(open_client(&other, port, "alpha")) << c.what;
      // Unforced, the stop is refused while the other client is there, and the server serves on.
      const Answer refused = c.statement ? asker.execute("STOP ENGINE") : asker.request(kStopEngine, flag(false));
      EXPECT_EQ(state_of(refused), kOtherClients) << c.what << ": " << summary(refused);
      EXPECT_TRUE(answered_ok(other.execute("SELECT 1"))) << c.what;
      const Answer forced =
          c.statement ? asker.execute("STOP ENGINE UNCONDITIONALLY") : asker.request(kStopEngine, flag(true));
      EXPECT_FALSE(forced.error) << c.what << ": " << summary(forced);
    } else {
      const Answer stop = c.statement ? asker.execute("STOP ENGINE") : asker.request(kStopEngine, flag(false));
      EXPECT_FALSE(stop.error) << c.what << ": " << summary(stop);
    }
    expect_orderly_stop(server, "alpha", port, c.what);
    EXPECT_TRUE(asker.closed_by_server(5000)) << c.what;
  }
}

TEST_F(ServerStopPathsTest, RulesAndMalformedStopsAreRefusedAndTheServerServesOn) {
  const uint16_t port = free_loopback_port();
  ServerProcess server(arguments("keeper", port, {"alpha"}, {"-gk", "none", "-gd", "none"}), run_dir_);
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  NativeClient client;
  ASSERT_TRUE(open_client(&client, port, "alpha")) << server.output();
  const struct {
    const char* what;
    Answer answer;
    const char* state;
  } cases[] = {
      {"request 8 forced", client.request(kStopEngine, flag(true)), kNotAllowed},
      {"STOP ENGINE UNCONDITIONALLY", client.execute("STOP ENGINE UNCONDITIONALLY"), kNotAllowed},
      {"request 9", stop_database(&client, "alpha", true), kNotAllowed},
      {"STOP DATABASE", client.execute("STOP DATABASE alpha UNCONDITIONALLY"), kNotAllowed},
  };
  for (const auto& c : cases) EXPECT_EQ(state_of(c.answer), c.state) << c.what << ": " << summary(c.answer);
  // Stop requests without their flag byte, or request 9 without its name, are refused too.
  const Answer empty = client.request(kStopEngine, {});
  EXPECT_TRUE(empty.error) << summary(empty);
  const Answer nameless = client.request(kStopDatabase, flag(true));
  EXPECT_TRUE(nameless.error) << summary(nameless);
  EXPECT_TRUE(answered_ok(client.execute("SELECT 1"))) << server.output();
  client.close();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
}

// The rules tell a DBA from anyone: with "dba" a user without DBA authority is refused (470)
// both stops; with "all" any logged-in connection may stop a database and the server.
TEST_F(ServerStopPathsTest, StopRulesTellTheDbaFromAnyLoggedInUser) {
  for (const char* rule : {"dba", "all"}) {
    const bool anyone = std::string(rule) == "all";
    const uint16_t port = free_loopback_port();
    ServerProcess server(arguments("rules", port, {"alpha", "beta"}, {"-gk", rule, "-gd", rule}), run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << rule << "\n" << server.output();
    NativeClient dba, plain;
    ASSERT_TRUE(open_client(&dba, port, "alpha")) << rule << "\n" << server.output();
    const Answer granted = dba.execute("GRANT CONNECT TO plain IDENTIFIED BY 'Plain-9x'");
    ASSERT_TRUE(answered_ok(granted)) << summary(granted);
    dba.close();
    ASSERT_TRUE(plain.open_session(port, "UID=plain;PWD=Plain-9x;DBN=alpha", "stop-test")) << server.output();
    // "Anyone" still means a logged-in connection: before the login both stops are refused.
    NativeClient stranger;
    ConnectReply reply;
    ASSERT_TRUE(stranger.connect("127.0.0.1", port));
    ASSERT_TRUE(stranger.negotiate(ConnectRequest{}, &reply));
    const Answer early_engine = stranger.request(kStopEngine, flag(true));
    EXPECT_TRUE(early_engine.error) << rule << ": " << summary(early_engine);
    const Answer early_database = stop_database(&stranger, "beta", true);
    EXPECT_TRUE(early_database.error) << rule << ": " << summary(early_database);
    stranger.close();
    EXPECT_TRUE(answered_ok(plain.execute("SELECT 1"))) << rule << "\n" << server.output();
    const Answer database = plain.execute("STOP DATABASE beta");
    const Answer engine = plain.request(kStopEngine, flag(true));
    if (anyone) {
      EXPECT_FALSE(database.error) << rule << ": " << summary(database);
      expect_orderly_stop(server, "alpha", port, rule);
    } else {
      EXPECT_EQ(state_of(database), kNotAllowed) << rule << ": " << summary(database);
      EXPECT_EQ(state_of(engine), kNotAllowed) << rule << ": " << summary(engine);
      EXPECT_TRUE(answered_ok(plain.execute("SELECT 1"))) << rule;
      plain.close();
      EXPECT_EQ(server.stop(SIGTERM), 0) << rule << "\n" << server.output();
    }
  }
}

TEST_F(ServerStopPathsTest, StoppingOneDatabaseLeavesTheOtherServing) {
  for (const bool statement : {false, true}) {
    const char* what = statement ? "STOP DATABASE" : "request 9";
    const uint16_t port = free_loopback_port();
    ServerProcess server(arguments("pair", port, {"alpha", "beta"}), run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << what << "\n" << server.output();
    NativeClient on_alpha, on_beta;
    ASSERT_TRUE(open_client(&on_alpha, port, "alpha")) << what << "\n" << server.output();
    ASSERT_TRUE(open_client(&on_beta, port, "beta")) << what << "\n" << server.output();
    auto stop = [&](const std::string& name, bool forced) {
      return statement ? on_alpha.execute("STOP DATABASE " + name + (forced ? " UNCONDITIONALLY" : ""))
                       : stop_database(&on_alpha, name, forced);
    };
    // Unforced while beta's client is connected: 435, beta serves on.
    EXPECT_EQ(state_of(stop("beta", false)), kOtherClients) << what;
    EXPECT_TRUE(answered_ok(on_beta.execute("SELECT 1"))) << what;
    // No such database.
    EXPECT_EQ(state_of(stop("gamma", true)), kNoDatabase) << what;
    // Forced: beta's client is ended, beta is closed, alpha serves on.
    const Answer stopped = stop("beta", true);
    EXPECT_FALSE(stopped.error) << what << ": " << summary(stopped) << "\n" << server.output();
    EXPECT_TRUE(on_beta.closed_by_server(5000)) << what;
    EXPECT_TRUE(server.wait_for_output("Database beta stopped")) << what << "\n" << server.output();
    EXPECT_TRUE(answered_ok(on_alpha.execute("SELECT 1"))) << what << "\n" << server.output();
    NativeClient late;
    EXPECT_FALSE(open_client(&late, port, "beta")) << what << ": a login to the stopped database";
    NativeClient again;
    EXPECT_TRUE(open_client(&again, port, "alpha")) << what << "\n" << server.output();
    // Stopped a second time: no such database.
    EXPECT_EQ(state_of(stop("beta", false)), kNoDatabase) << what;
    again.close();
    on_alpha.close();
    EXPECT_EQ(server.stop(SIGTERM), 0) << what << "\n" << server.output();
    EXPECT_EQ(count_of(server.output(), "Database beta stopped"), 1u) << what << "\n" << server.output();
  }
}

// A forced stop ends a client in the middle of a transaction: its uncommitted row is gone
// when the database starts again, its committed row is kept, and nothing needs recovery. The
// asker's own database stopped: its connection stays, and its requests are refused.
TEST_F(ServerStopPathsTest, ForcedStopRollsBackTheEndedClientsWork) {
  const uint16_t port = free_loopback_port();
  {
    ServerProcess server(arguments("work", port, {"alpha", "beta"}), run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
    NativeClient on_alpha, on_beta;
    ASSERT_TRUE(open_client(&on_alpha, port, "alpha")) << server.output();
    ASSERT_TRUE(open_client(&on_beta, port, "beta")) << server.output();
    for (const char* sql : {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)", "COMMIT", "INSERT INTO t VALUES (2)"}) {
      const Answer a = on_beta.execute(sql);
      ASSERT_TRUE(answered_ok(a)) << sql << ": " << summary(a);
    }
    const Answer stopped = stop_database(&on_alpha, "beta", true);
    EXPECT_FALSE(stopped.error) << summary(stopped) << "\n" << server.output();
    EXPECT_TRUE(on_beta.closed_by_server(5000));
    // The asker stops its own database: answered; later requests are refused, the server serves on.
    const Answer own = on_alpha.execute("STOP DATABASE alpha");
    EXPECT_FALSE(own.error) << summary(own) << "\n" << server.output();
    const Answer after = on_alpha.execute("SELECT 1");
    EXPECT_EQ(state_of(after), kNoDatabase) << summary(after);
    on_alpha.close();
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  }
  ServerProcess server(arguments("work", port, {"beta"}), run_dir_);
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  EXPECT_EQ(server.output().find("recover"), std::string::npos) << server.output();
  NativeClient client;
  ASSERT_TRUE(open_client(&client, port, "beta")) << server.output();
  const Answer rows = client.execute("SELECT a FROM t ORDER BY a");
  ResultSet result;
  ASSERT_TRUE(decode_result(rows.items, &result)) << summary(rows);
  EXPECT_EQ(joined_rows(result), std::vector<std::string>{"1"});
  client.close();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
}

// A forced stop of the asker's own database past another client of it (who is in a
// transaction): the other is ended, the asker's connection stays, the other database serves.
TEST_F(ServerStopPathsTest, ForcedStopOfTheAskersOwnDatabaseEndsItsOtherClients) {
  const uint16_t port = free_loopback_port();
  ServerProcess server(arguments("own", port, {"alpha", "beta"}), run_dir_);
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  NativeClient asker, other, on_beta;
  ASSERT_TRUE(open_client(&asker, port, "alpha")) << server.output();
  ASSERT_TRUE(open_client(&other, port, "alpha")) << server.output();
  ASSERT_TRUE(open_client(&on_beta, port, "beta")) << server.output();
  for (const char* sql : {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"}) {
    const Answer a = other.execute(sql);
    ASSERT_TRUE(answered_ok(a)) << sql << ": " << summary(a);
  }
  // The asker has uncommitted work of its own too.
  for (const char* sql : {"CREATE TABLE u (a INT)", "INSERT INTO u VALUES (5)"}) {
    const Answer a = asker.execute(sql);
    ASSERT_TRUE(answered_ok(a)) << sql << ": " << summary(a);
  }
  EXPECT_EQ(state_of(asker.execute("STOP DATABASE alpha")), kOtherClients);
  const Answer stopped = asker.execute("STOP DATABASE alpha UNCONDITIONALLY");
  EXPECT_FALSE(stopped.error) << summary(stopped) << "\n" << server.output();
  EXPECT_TRUE(other.closed_by_server(5000));
  EXPECT_EQ(state_of(asker.execute("SELECT 1")), kNoDatabase);
  EXPECT_TRUE(answered_ok(on_beta.execute("SELECT 1"))) << server.output();
  EXPECT_FALSE(asker.disconnect().error);
  asker.close();
  on_beta.close();
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.output();
  // Started again: neither client's uncommitted row is there, and nothing was recovered.
  ServerProcess again(arguments("own", port, {"alpha"}), run_dir_);
  ASSERT_TRUE(again.wait_for_output("ready for requests")) << again.output();
  EXPECT_EQ(again.output().find("recover"), std::string::npos) << again.output();
  NativeClient client;
  ASSERT_TRUE(open_client(&client, port, "alpha")) << again.output();
  for (const char* table : {"t", "u"}) {
    ResultSet result;
    const Answer rows = client.execute(std::string("SELECT a FROM ") + table);
    ASSERT_TRUE(decode_result(rows.items, &result)) << table << ": " << summary(rows);
    EXPECT_TRUE(result.rows.empty()) << table;
  }
  client.close();
  EXPECT_EQ(again.stop(SIGTERM), 0) << again.output();
}

TEST_F(ServerStopPathsTest, WithGaTheLastDatabaseStopEndsTheServer) {
  for (const bool statement : {false, true}) {
    const char* what = statement ? "STOP DATABASE" : "request 9";
    const uint16_t port = free_loopback_port();
    ServerProcess server(arguments("lastone", port, {"alpha", "beta"}, {"-ga"}), run_dir_);
    ASSERT_TRUE(server.wait_for_output("ready for requests")) << what << "\n" << server.output();
    NativeClient client;
    ASSERT_TRUE(open_client(&client, port, "alpha")) << what << "\n" << server.output();
    auto stop = [&](const std::string& name) {
      return statement ? client.execute("STOP DATABASE " + name) : stop_database(&client, name, false);
    };
    // The first of two: the server goes on.
    const Answer first = stop("beta");
    EXPECT_FALSE(first.error) << what << ": " << summary(first) << "\n" << server.output();
    EXPECT_TRUE(answered_ok(client.execute("SELECT 1"))) << what << "\n" << server.output();
    // The last (the client's own): answered, then the server ends once the asker has gone.
    const Answer last = stop("alpha");
    EXPECT_FALSE(last.error) << what << ": " << summary(last) << "\n" << server.output();
    client.close();
    EXPECT_EQ(server.wait_exit(), 0) << what << "\n" << server.output();
    const std::string out = server.output();
    EXPECT_EQ(count_of(out, "The server has stopped"), 1u) << what << "\n" << out;
    EXPECT_LT(out.find("Database alpha stopped"), out.find("The server has stopped")) << what << "\n" << out;
  }
}

// With -ga a database stops when its last client connection ends, and the server when its
// last database has stopped; a database nobody has used yet stays.
TEST_F(ServerStopPathsTest, WithGaDatabasesStopWithTheirLastConnection) {
  const uint16_t port = free_loopback_port();
  ServerProcess server(arguments("idle", port, {"alpha", "beta"}, {"-ga"}), run_dir_);
  ASSERT_TRUE(server.wait_for_output("ready for requests")) << server.output();
  NativeClient first, second, on_alpha;
  ASSERT_TRUE(open_client(&first, port, "beta")) << server.output();
  ASSERT_TRUE(open_client(&second, port, "beta")) << server.output();
  // One of two leaves: beta stays.
  EXPECT_FALSE(first.disconnect().error);
  first.close();
  EXPECT_TRUE(answered_ok(second.execute("SELECT 1"))) << server.output();
  EXPECT_EQ(server.output().find("Database beta stopped"), std::string::npos) << server.output();
  // The last leaves (its socket simply closed): beta stops, alpha serves on.
  second.close();
  EXPECT_TRUE(server.wait_for_output("Database beta stopped")) << server.output();
  ASSERT_TRUE(open_client(&on_alpha, port, "alpha")) << server.output();
  EXPECT_TRUE(answered_ok(on_alpha.execute("SELECT 1"))) << server.output();
  NativeClient late;
  EXPECT_FALSE(open_client(&late, port, "beta")) << "a login to the stopped database";
  late.close();
  // The last connection of the last database: the server ends in order.
  EXPECT_FALSE(on_alpha.disconnect().error);
  on_alpha.close();
  expect_orderly_stop(server, "alpha", port, "the last connection of the last database");
}

}  // namespace server_stop_paths_test
