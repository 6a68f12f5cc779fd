// The project's own client (native_client.h, written from doc/native-protocol.md) against
// an in-process server over loopback TCP: the scrambling's known answers, logins that
// succeed and fail with their documented errors, requests before and after login,
// concurrent clients with a mix of failures, the time-zone bounds, and truncated and
// corrupted packets that end in an error answer or a clean disconnect, never a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/option_set.h"
#include "client/client_server_support.h"
#include "client/native_client.h"
#include "common/scale_test_support.h"
#include "common/tool_run.h"
#include "runtime/console_services.h"
#include "runtime/message_catalog.h"
#include "runtime/queue_lock.h"
#include "server/connection.h"
#include "server/login.h"
#include "server/server.h"

#ifndef ROWAN_SQL_PATH
#error "the build gives the path of rowan-sql"
#endif

namespace native_client_test {

using namespace rowan_client;
using client_test::ServerHarness;
using client_test::with_server_tasks;

Bytes hex(const char* text) {
  Bytes b;
  for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return b;
}

// A client that has negotiated with the harness's server.
bool open_client(NativeClient& client, uint16_t port) {
  if (!client.connect("127.0.0.1", port)) return false;
  ConnectReply reply;
  if (!client.negotiate(ConnectRequest{}, &reply)) return false;
  return reply.refusal == 0 && reply.interface_version == 2600;
}

// Every connection has ended and been counted out (the slot lets go of its connection
// before the disconnect's counts come down).
bool all_ended(ServerHarness& h) {
  return h.live_connections() == 0 && h.client_connections() == 0 && login_current_connections() == 0;
}

std::string describe(const Answer& a) {
  std::string s = "items:";
  for (const Item& i : a.items) s += " " + std::to_string(i.code);
  if (a.error) s += " error " + std::to_string(a.error->sql_code) + " " + a.error->sqlstate + " '" + a.error->text + "'";
  return s;
}

// Console lines (the time-zone refusal prints one).
class ZoneConsole final : public ConsoleServices {
 public:
  void write(const char* text, int) override { add(text); }
  void write_line(const char* text) override { add(text); }
  void print_line_and_blank(const char* text) override { add(text); }
  void error_box(const char* text, unsigned) override { add(text); }
  size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_.size();
  }
  std::string last() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_.empty() ? std::string() : lines_.back();
  }

 private:
  void add(const char* text) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.emplace_back(text);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// ---- The wire's own pieces -----------------------------------------------------------------

TEST(NativeClientWire, ScrambleKnownAnswersAndRoundTrips) {
  struct Case {
    uint8_t type;
    uint8_t status;
    const char* plain;
    const char* scrambled;
  };
  const Case cases[] = {
      {24, 0x20, "", ""},
      {24, 0x20, "0102", "0102"},
      {24, 0x21, "010203", "e20c5f"},
      {24, 0x21, "00112233445566778899", "5de5e0579de94c98379b"},
      {25, 0x21, "6a000102030405060708090a0b0c0d0e0f", "060bd38b81a81f4e706a513a55904903ec"},
      {15, 0x23, "48656c6c6f2c20776f726c6421", "f675dcf7c09f9e909176e89013"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    Bytes p = make_packet(c.type, c.status, hex(c.plain));
    scramble(p.data());
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()), hex(c.scrambled));
    unscramble(p.data());
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()), hex(c.plain));
  }
  // Every body length up to 300 (odd ones end in a single byte) comes back.
  std::mt19937 random(5);
  for (size_t n = 0; n < 300; ++n) {
    Bytes body(n);
    for (auto& b : body) b = static_cast<uint8_t>(random());
    Bytes p = make_packet(24, 0x21, body);
    scramble(p.data());
    unscramble(p.data());
    ASSERT_EQ(Bytes(p.begin() + 4, p.end()), body) << n;
  }
}

// A request that gets no answer says why: a peer that keeps silent past the client's
// time-out is a time-out, one that hangs up is a closed connection, bytes that are no
// answer are a malformed answer. Before, all three read as "malformed answer", so a slow
// server looked like a protocol fault.
TEST(NativeClientWire, ANoAnswerSaysWhy) {
  struct Case {
    const char* name;
    int peer;  // 0 silent, 1 hangs up, 2 answers with a packet of another type
    Answer::Failure want;
  };
  const Case cases[] = {{"silent", 0, Answer::Failure::timed_out},
                        {"hangs up", 1, Answer::Failure::closed},
                        {"no answer packet", 2, Answer::Failure::malformed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread peer([&] {
      const int s = ::accept(listener, nullptr, nullptr);
      if (s < 0) return;
      uint8_t buffer[256];
      (void)::recv(s, buffer, sizeof buffer, 0);
      if (c.peer == 2) {
        const uint8_t packet[8] = {99, 1, 0, 8, 0, 0, 0, 0};
        (void)::send(s, packet, sizeof packet, MSG_NOSIGNAL);
      }
      if (c.peer == 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
      ::close(s);
    });
    NativeClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", ntohs(address.sin_port), 300));
    const Answer a = client.execute("select 1");
    EXPECT_EQ(a.failure, c.want) << failure_text(a.failure);
    EXPECT_FALSE(a.well_formed);
    EXPECT_NE(summary(a).find(failure_text(c.want)), std::string::npos) << summary(a);
    client.close();
    peer.join();
    ::close(listener);
  }
}

TEST(NativeClientWire, ItemsAndTheLongFormDecode) {
  Bytes body;
  put_item(&body, 134, std::string("abc"));
  put_empty(&body, 0);
  Bytes big(1000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  put_item(&body, 107, big);
  std::vector<Item> items;
  ASSERT_TRUE(decode_items({body}, &items));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].code, 107);
  EXPECT_TRUE(items[2].long_form);
  EXPECT_EQ(items[2].data, big);
  // A zero length byte, an item past its packet, a long form without its total.
  for (const Bytes& bad : {Bytes{0, 5}, Bytes{9, 134, 1}, Bytes{252, 107, 3, 193, 1, 2}}) {
    EXPECT_FALSE(decode_items({bad}, &items));
  }
}

// ---- Logins over TCP ----------------------------------------------------------------------------

class NativeServer : public testing::TestWithParam<TaskMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, NativeServer, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

TEST_P(NativeServer, LoginsSucceedOrFailWithTheirErrors) {
  with_server_tasks(GetParam(), 2, [] {
    ServerHarness h;
    ASSERT_NE(h.port, 0);
    login_set_server_name("rowan_client_test");
    struct Case {
      const char* what;
      const char* text;
      int32_t sql_code;  // 0: success
      const char* sqlstate;
      const char* legacy_state;  // the error record's second code
    };
    const Case cases[] = {
        {"good password", "UID=dba;PWD=sql;DBN=demo", 0, "", ""},
        {"quoted password with a separator", "UID=alice;PWD='Tr1cky;pw';ENG=rowan_client_test", 0, "", ""},
        {"wrong password", "UID=dba;PWD=nope;DBN=demo", -558, "28000", "28000"},
        {"password of another user", "UID=alice;PWD=sql", -558, "28000", "28000"},
        {"unknown user", "UID=mallory;PWD=sql", -559, "28WC9", "28WC9"},
        {"no user", "PWD=sql", -559, "28WC9", "28WC9"},
        {"unknown database", "UID=dba;PWD=sql;DBN=nope", -538, "HYWCU", "S1WCU"},
        {"a file to start", "UID=dba;PWD=sql;DBF=/etc/passwd", -530, "HYWD2", "S1WD2"},
        {"name@file", "UID=dba;PWD=sql;DBN=x@/etc/passwd", -530, "HYWD2", "S1WD2"},
        {"wrong server name", "UID=dba;PWD=sql;ENG=elsewhere", -561, "HYWC7", "S1WC7"},
    };
    for (const Case& c : cases) {
      NativeClient client;
      ASSERT_TRUE(open_client(client, h.port)) << c.what;
      const Answer a = client.login(c.text);
      ASSERT_TRUE(a.well_formed && a.completed) << c.what << ": " << describe(a);
      ASSERT_TRUE(a.connection_handle.has_value()) << c.what;
      if (c.sql_code == 0) {
        EXPECT_TRUE(a.success) << c.what << ": " << describe(a);
        EXPECT_FALSE(a.error) << c.what << ": " << describe(a);
        EXPECT_NE(*a.connection_handle, LOGIN_NO_HANDLE) << c.what;
        client.disconnect();
      } else {
        ASSERT_TRUE(a.error) << c.what << ": " << describe(a);
        EXPECT_EQ(a.error->sql_code, c.sql_code) << c.what << ": " << describe(a);
        EXPECT_EQ(a.error->sqlstate, c.sqlstate) << c.what;
        EXPECT_EQ(a.error->legacy_state, c.legacy_state) << c.what;
        EXPECT_EQ(a.error->class_state, std::string(c.sqlstate, 2) + "000") << c.what;
        EXPECT_FALSE(a.error->text.empty()) << c.what;
        EXPECT_EQ(*a.connection_handle, LOGIN_NO_HANDLE) << c.what;
      }
      // The secret never comes back in an answer.
      for (const Item& item : a.items) {
        const std::string data(item.data.begin(), item.data.end());
        EXPECT_EQ(data.find("Tr1cky"), std::string::npos) << c.what;
        EXPECT_EQ(data.find("PWD"), std::string::npos) << c.what;
      }
      client.close();
      ASSERT_TRUE(wait_for("the connection to end", [&] { return all_ended(h); })) << c.what;
    }
    EXPECT_EQ(h.client_connections(), 0u);
    EXPECT_EQ(login_current_connections(), 0u);
    EXPECT_EQ(h.users.refs("dba"), 0);
    EXPECT_EQ(h.users.refs("alice"), 0);
    EXPECT_EQ(h.login.database_uses.load(), 0);
    login_set_server_name(nullptr);
  });
}

TEST_P(NativeServer, LimitsAndIntegratedLoginsAreRefused) {
  with_server_tasks(GetParam(), 2, [] {
    ServerHarness h(1);
    NativeClient first;
    ASSERT_TRUE(open_client(first, h.port));
    Answer a = first.login("UID=dba;PWD=sql");
    ASSERT_TRUE(a.success) << describe(a);
    // The limit of one connection: the second login fails with 443 and is not counted.
    NativeClient second;
    ASSERT_TRUE(open_client(second, h.port));
    a = second.login("UID=dba;PWD=sql");
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -557);
    EXPECT_EQ(login_current_connections(), 1u);
    // Logins disabled: 446.
    g_logins_disabled.store(1);
    a = second.login("UID=dba;PWD=sql");
    g_logins_disabled.store(0);
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -554);
    // An integrated login over TCP: 331.
    Bytes items = login_items("UID=dba", "app");
    items[1] = 18;  // the request type of an integrated login
    ASSERT_TRUE(second.send_message(items));
    std::vector<Bytes> bodies;
    std::vector<Item> decoded;
    ASSERT_TRUE(second.read_message(&bodies));
    ASSERT_TRUE(decode_items(bodies, &decoded));
    a = interpret(decoded);
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -669);
    first.disconnect();
    first.close();
    second.close();
    ASSERT_TRUE(wait_for("every connection to end", [&] { return all_ended(h); }));
    EXPECT_EQ(h.client_connections(), 0u);
    EXPECT_EQ(login_current_connections(), 0u);
  });
}

// rowan-sql shows the refusals only this server can make: logins switched off (446) and,
// with a limit of one connection held, the limit (443); each with its SQL code, SQLSTATE
// and text, and exit status 2.
TEST(NativeServerTool, TheToolShowsLoginsDisabledAndTheLimit) {
  with_server_tasks(TaskMode::Thread, 2, [] {
    ServerHarness h(1);
    const std::vector<std::string> arguments = {"-h", "127.0.0.1", "-p", std::to_string(h.port), "-u", "dba", "select 1"};
    auto shows = [&](const char* what, const char* code_and_state) {
      const rowan_test::ToolRun run = rowan_test::run_tool(ROWAN_SQL_PATH, arguments, "sql");
      EXPECT_EQ(run.status, 2) << what << ": " << run.out;
      const std::string prefix = std::string("rowan-sql: login refused: ") + code_and_state + " ";
      const size_t at = run.out.find(prefix);
      ASSERT_NE(at, std::string::npos) << what << ": " << run.out;
      EXPECT_GT(run.out.find('\n', at) - at, prefix.size() + 5) << what << ": the error's text: " << run.out;
    };
    g_logins_disabled.store(1);
    shows("logins disabled (446)", "-554 HYWCE");
    g_logins_disabled.store(0);
    NativeClient held;
    ASSERT_TRUE(open_client(held, h.port));
    ASSERT_TRUE(held.login("UID=dba;PWD=sql").success);
    shows("connection limit (443)", "-557 HYWCB");
    held.disconnect();
    held.close();
    ASSERT_TRUE(wait_for("every connection to end", [&] { return all_ended(h); }));
    const rowan_test::ToolRun run = rowan_test::run_tool(ROWAN_SQL_PATH, arguments, "sql");
    EXPECT_EQ(run.out.find("login refused"), std::string::npos) << run.out;
    ASSERT_TRUE(wait_for("every connection to end", [&] { return all_ended(h); }));
  });
}

// ---- Requests -----------------------------------------------------------------------------------

TEST_P(NativeServer, RequestsBeforeAndAfterLogin) {
  with_server_tasks(GetParam(), 2, [] {
    ServerHarness h;
    NativeClient client;
    ASSERT_TRUE(open_client(client, h.port));
    // Before login: the protocol level is served; a statement needs a connection (436);
    // stopping the server needs one too.
    Answer a = client.request(1, {});
    ASSERT_TRUE(a.well_formed) << describe(a);
    bool level = false;
    for (const Item& i : a.items) {
      if (i.code == 67 && i.data.size() == 5 && i.data[4] == 15) level = (i.data[0] | i.data[1] << 8) == 153;
    }
    EXPECT_TRUE(level) << describe(a);
    for (uint8_t type : {uint8_t{25}, uint8_t{8}, uint8_t{9}}) {
      a = client.request(type, Bytes{'x'});
      ASSERT_TRUE(a.error) << int{type} << ": " << describe(a);
      EXPECT_EQ(a.error->sql_code, -564) << int{type};
    }
    a = client.login("UID=dba;PWD=sql");
    ASSERT_TRUE(a.success) << describe(a);
    // A statement: the statement modules are not built, so the answer is "not available",
    // as a whole answer with its completion.
    a = client.execute("SELECT 1");
    ASSERT_TRUE(a.well_formed && a.completed) << describe(a);
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -709);
    // A text in the long form reaches the statement entry whole.
    a = client.execute(std::string(5000, ' ') + "SELECT 1");
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -709);
    // An unknown request type: row 417; a second login on the session: 460.
    a = client.request(200, {});
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -583);
    a = client.login("UID=dba;PWD=sql");
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -540);
    // Request 56 without a body: 460.
    a = client.request(56, {});
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -540);
    // The time zone: 1440 either way is applied, 1441 is refused and changes nothing.
    Connection* c = nullptr;
    for (uint32_t p = 1; p <= h.server->slots.created.load(); ++p) {
      if (Connection* x = conn_slot_at(&h.server->slots, p)->connection) c = x;
    }
    ASSERT_NE(c, nullptr);
    struct Zone {
      int32_t offset;
      int32_t expected;
    };
    // A refused offset prints message 10072 on the console (one line), an applied one nothing.
    msg_catalog_open(nullptr, nullptr, nullptr);
    ZoneConsole console;
    console_set_services(&console);
    for (const Zone& z : {Zone{1440, 1440}, Zone{-1441, 1440}, Zone{-1440, -1440}, Zone{1441, -1440}}) {
      Bytes body(4);
      std::memcpy(body.data(), &z.offset, 4);
      const size_t lines_before = console.count();
      a = client.request(3, body);
      EXPECT_TRUE(a.success) << z.offset << ": " << describe(a);
      EXPECT_EQ(c->options->tz_offset_minutes, z.expected) << z.offset;
      const bool refused = z.offset == 1441 || z.offset == -1441;
      EXPECT_EQ(console.count() - lines_before, refused ? 1u : 0u) << z.offset;
      if (refused && console.count() > lines_before) {
        EXPECT_NE(console.last().find(std::to_string(z.offset)), std::string::npos) << console.last();
      }
    }
    console_set_services(nullptr);
    a = client.request(3, Bytes{1, 2});
    ASSERT_TRUE(a.error) << describe(a);
    EXPECT_EQ(a.error->sql_code, -540);
    // The disconnect ends the connection; the session stays until the client goes.
    client.disconnect();
    ASSERT_TRUE(wait_for("the disconnect", [&] { return all_ended(h); }));
    EXPECT_EQ(h.client_connections(), 0u);
    client.close();
  });
}

// ---- Many clients ---------------------------------------------------------------------------------

TEST_P(NativeServer, ConcurrentClientsWithFailuresLeaveCountsRight) {
  with_server_tasks(GetParam(), 4, [] {
    ServerHarness h;
    const int threads = 16;
    const int per_thread = static_cast<int>(rowan_test::scaled(1000, 200)) / threads;
    std::atomic<int> ok{0};
    std::atomic<int> refused{0};
    std::atomic<int> broken{0};
    uint32_t attempts_before = g_login_attempts.load();
    uint32_t total_before = 0;
    {
      QueueLockGuard g(&h.server->mutex);
      total_before = g_login_counters.total_logins;
    }
    // Some clients of each fourth thread stay logged in until every thread is done.
    std::mutex kept_lock;
    std::vector<std::unique_ptr<NativeClient>> kept_clients;
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        std::mt19937 random(static_cast<uint32_t>(t));
        bool keep = t % 4 == 0;  // some clients stay logged in until the end
        for (int i = 0; i < per_thread; ++i) {
          auto owned = std::make_unique<NativeClient>();
          NativeClient& client = *owned;
          if (!open_client(client, h.port)) {
            ++broken;
            continue;
          }
          const int kind = static_cast<int>(random() % 4);
          const char* text = kind == 0 ? "UID=dba;PWD=wrong" : kind == 1 ? "UID=nobody;PWD=x" : "UID=dba;PWD=sql";
          const Answer a = client.login(text);
          if (!a.well_formed || !a.completed) {
            ++broken;
            continue;
          }
          if (a.success) {
            ++ok;
            if (kind == 3) client.execute("SELECT 1");
            if (keep) {
              std::lock_guard<std::mutex> g(kept_lock);
              kept_clients.push_back(std::move(owned));
              keep = false;
            } else if (random() % 2 == 0) {
              client.disconnect();  // else the session just ends
            }
          } else {
            ++refused;
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(ok.load() + refused.load(), threads * per_thread);
    // With the kept clients still in: the server's count of current connections is its live
    // connections, and every request was counted as an attempt and as a login.
    const uint32_t held = static_cast<uint32_t>(kept_clients.size());
    EXPECT_GT(held, 0u);
    ASSERT_TRUE(wait_for("the others to end", [&] {
      return h.live_connections() == held && login_current_connections() == held;
    })) << h.live_connections() << " live, " << login_current_connections() << " counted, " << held << " held";
    EXPECT_EQ(h.client_connections(), held);
    EXPECT_EQ(g_login_attempts.load() - attempts_before, uint32_t(threads * per_thread));
    {
      QueueLockGuard g(&h.server->mutex);
      EXPECT_EQ(g_login_counters.total_logins - total_before, uint32_t(threads * per_thread));
    }
    kept_clients.clear();
    ASSERT_TRUE(wait_for("every connection to end", [&] { return all_ended(h); }));
    EXPECT_EQ(h.client_connections(), 0u);
    EXPECT_EQ(login_current_connections(), 0u);
    EXPECT_EQ(h.users.refs("dba"), 0);
    EXPECT_EQ(h.login.verified.load(), ok.load());
  });
}

// ---- Malformed input -----------------------------------------------------------------------------

TEST_P(NativeServer, TruncatedAndCorruptedPacketsEndCleanly) {
  with_server_tasks(GetParam(), 2, [] {
    ServerHarness h;
    struct Case {
      const char* what;
      Bytes items;     // a message of items (cut into packets by the client)
      Bytes raw;       // or raw bytes sent as they are
      bool answered;   // an error answer comes back (else the server drops the session)
    };
    Bytes no_app;
    put_item(&no_app, 16, std::string("UID=dba;PWD=sql"));
    Bytes short_app = no_app;
    put_item(&short_app, 17, Bytes(10, 'a'));
    Bytes wrong_end = login_items("UID=dba;PWD=sql", "x");
    wrong_end[wrong_end.size() - 1] = 9;
    Bytes broken_long;
    broken_long.push_back(252);
    broken_long.push_back(16);
    put_item(&broken_long, 193, Bytes(5, 'x'));  // no total first
    Bytes huge_long;
    huge_long.push_back(252);
    huge_long.push_back(16);
    put_item(&huge_long, 192, Bytes{0xff, 0xff, 0xff, 0x7f});  // announced far above the limit
    const Case cases[] = {
        {"a login without its application item", no_app, {}, true},
        {"an application item shorter than 64 bytes", short_app, {}, true},
        {"a login whose last item is not the end", wrong_end, {}, true},
        {"a long form without its total", broken_long, {}, true},
        {"a long form above the limit", huge_long, {}, true},
        {"a zero length byte", {}, make_packet(24, 1, Bytes{0, 16, 1, 2}), false},
        {"an item past its packet", {}, make_packet(24, 1, Bytes{200, 16, 1, 2}), false},
        {"a length field beyond the bytes", {}, Bytes{24, 1, 0x40, 0x00, 3, 16, 1}, false},
        {"a length field below the header", {}, Bytes{24, 1, 0x00, 0x02}, false},
    };
    for (const Case& c : cases) {
      NativeClient client;
      ASSERT_TRUE(open_client(client, h.port)) << c.what;
      if (!c.items.empty()) {
        ASSERT_TRUE(client.send_message(c.items)) << c.what;
      } else {
        ASSERT_TRUE(client.send_bytes(c.raw)) << c.what;
      }
      if (c.answered) {
        std::vector<Bytes> bodies;
        std::vector<Item> items;
        ASSERT_TRUE(client.read_message(&bodies)) << c.what;
        ASSERT_TRUE(decode_items(bodies, &items)) << c.what;
        const Answer a = interpret(items);
        ASSERT_TRUE(a.error) << c.what << ": " << describe(a);
        EXPECT_FALSE(a.success) << c.what;
      } else if (c.raw.size() >= 4 && (c.raw[2] << 8 | c.raw[3]) > static_cast<int>(c.raw.size())) {
        // The rest of the packet never comes: the client gives up and closes.
        client.close();
      } else {
        EXPECT_TRUE(client.closed_by_server(20000)) << c.what;
      }
      client.close();
      ASSERT_TRUE(wait_for("the connection to end", [&] { return all_ended(h); })) << c.what;
    }
    // Random bytes after a good negotiation: the server answers or drops, and still serves.
    std::mt19937 random(17);
    for (uint64_t round = 0; round < rowan_test::scaled(200, 40); ++round) {
      NativeClient client;
      ASSERT_TRUE(open_client(client, h.port));
      Bytes body(1 + random() % 120);
      for (auto& b : body) b = static_cast<uint8_t>(random());
      if (round % 2 == 0) body[0] = static_cast<uint8_t>(1 + random() % 251);
      client.send_bytes(make_packet(24, 1, body));
      client.closed_by_server(100);
      client.close();
    }
    NativeClient after;
    ASSERT_TRUE(open_client(after, h.port));
    const Answer a = after.login("UID=dba;PWD=sql");
    EXPECT_TRUE(a.success) << describe(a);
    after.close();
    ASSERT_TRUE(wait_for("every connection to end", [&] { return all_ended(h); }));
    EXPECT_EQ(h.client_connections(), 0u);
    EXPECT_EQ(login_current_connections(), 0u);
  });
}

}  // namespace native_client_test
