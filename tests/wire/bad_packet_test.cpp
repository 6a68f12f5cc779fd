// Malformed traffic from raw loopback sockets to a running rowan-server: random bytes,
// packet lengths below the header and above any buffer, first packets of the wrong type,
// broken items after a valid connection request, TDS login records with lying lengths,
// packets that stop half-way, and a one-byte slow drip. Every such connection ends (the
// server closes it, or frees it when the sender goes away), the server stays up, a client
// logged in meanwhile keeps working, and the server's open descriptors and memory come back
// to their level. The byte layouts are written here from doc/native-protocol.md and the TDS
// wire format, not taken from the server's headers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_port.h"
#include "common/server_process.h"
#include "client/native_client.h"
#include "common/wait_test_support.h"

#ifndef ROWAN_SERVER_PATH
#error "the build gives the path of rowan-server"
#endif

namespace bad_packet_test {

using rowan_client::Bytes;
using Clock = std::chrono::steady_clock;

using rowan_test::free_loopback_port;

// The server of the suite, on a new database in its own folder.
struct ServerUnderTest {
  std::unique_ptr<rowan_test::ServerProcess> process;
  uint16_t port = 0;
  std::string dir;

  bool start() {
    char templ[] = "/tmp/rowan-wire-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    port = free_loopback_port();
    process = std::make_unique<rowan_test::ServerProcess>(
        ROWAN_SERVER_PATH, rowan_test::server_arguments("wire" + std::to_string(getpid()), port, dir + "/wire.db"), dir);
    return process->wait_for_output("ready for requests");
  }
  bool alive() const { return process != nullptr && process->alive(); }
  int stop() { return process != nullptr ? process->stop() : -1; }
  std::string output() const { return process != nullptr ? process->output() : std::string(); }
  size_t open_descriptors() const {
    size_t n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(process->pid()) + "/fd").c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  }
  // Resident set in kilobytes.
  long resident_kb() const {
    std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }
};

// A raw TCP connection.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  // Sends; a server that already closed makes this fail, which is allowed.
  void send(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += size_t(n);
    }
  }
  // Reads what the server sends until it closes (true) or `ms` pass without the end (false).
  bool closed_by_server(int ms, Bytes* received = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t buffer[4096];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;  // end of stream or reset
      if (received != nullptr) received->insert(received->end(), buffer, buffer + n);
    }
    return false;
  }
  // Reads exactly `count` bytes within the wait limit.
  bool read_exact(uint8_t* at, size_t count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(rowan_test::wait_limit_ms());
    size_t got = 0;
    while (got < count && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, at + got, count - got, 0);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return got == count;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// ---- Native protocol bytes ----------------------------------------------------------------

Bytes packet(uint8_t type, uint8_t status, const Bytes& body, int length = -1) {
  Bytes p = {type, status, 0, 0};
  const size_t total = length >= 0 ? size_t(length) : body.size() + 4;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes connection_request() {
  Bytes body = {106};
  const Bytes record = rowan_client::connect_record(rowan_client::ConnectRequest{});
  body.insert(body.end(), record.begin(), record.end());
  Bytes p = packet(25, 0x21, body);
  rowan_client::scramble(p.data());
  return p;
}

Bytes data(const Bytes& body, int length = -1) { return packet(24, 0x01, body, length); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes random_bytes(uint32_t seed, size_t n) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

// ---- TDS bytes -----------------------------------------------------------------------------

// A TDS 5.0 login record (568 bytes) as a little-endian client lays it out; each name field
// is followed by its length byte.
Bytes tds_login_record() {
  Bytes r(568, 0);
  auto name = [&](size_t offset, size_t size, const std::string& s) {
    std::memcpy(r.data() + offset, s.data(), s.size());
    r[offset + size] = uint8_t(s.size());
  };
  name(0, 30, "wirehost");
  name(31, 30, "admin");
  name(62, 30, "rowan");
  name(93, 30, "4242");
  r[124] = 3;
  r[125] = 1;
  r[127] = 10;
  r[128] = 9;
  name(140, 30, "wire-test");
  name(171, 30, "server");
  r[458] = 5;
  name(462, 10, "CT-Library");
  r[478] = 13;
  r[479] = 17;
  name(525, 30, "utf8");
  name(557, 6, "512");
  return r;
}

// The message split into TDS packets of at most 512 bytes (type 2: login).
Bytes tds_message(const Bytes& body, uint8_t type = 2, int first_length = -1) {
  Bytes all;
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(504, body.size() - at);
    const bool last = at + n == body.size();
    size_t total = n + 8;
    if (at == 0 && first_length >= 0) total = size_t(first_length);
    Bytes h = {type, uint8_t(last ? 1 : 0), uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0};
    all.insert(all.end(), h.begin(), h.end());
    all.insert(all.end(), body.begin() + long(at), body.begin() + long(at + n));
    at += n;
  } while (at < body.size());
  return all;
}

Bytes tds_login_with(const std::function<void(Bytes*)>& change) {
  Bytes r = tds_login_record();
  change(&r);
  return tds_message(r);
}

std::string hex(const Bytes& b) {
  std::string s;
  char x[4];
  for (size_t i = 0; i < b.size() && i < 400; ++i) {
    std::snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
  }
  return s + (b.size() > 400 ? "..." : "") + " (" + std::to_string(b.size()) + " bytes)";
}

// ---- The suite ---------------------------------------------------------------------------

// How a case's connection ends: the server closes it; the server refuses what was sent
// with an answer holding an error (and may close); the server waits for the rest of a
// packet and frees the connection when the sender goes away.
enum class End { ServerCloses, Refused, SenderLeaves };

struct Case {
  const char* what;
  std::vector<Bytes> chunks;  // sent in order
  End end;
  int gap_ms = 0;             // between chunks
  bool logged_in = false;     // sent by a client that has logged in (native)
};

// A logged-in TDS client's bulk copy into `good` (an integer: a fixed part of 2 + 4 bytes)
// whose record lies: refused with an error, or, longer than its message, the end. (Run on
// their own: each compiles the column query, which the memory rounds would count.)
std::vector<Case> bulk_cases() {
  const std::string bulk_text = "insert bulk good";
  Bytes language = concat({{0x21}, le32(uint32_t(bulk_text.size() + 1)), {0}});
  language.insert(language.end(), bulk_text.begin(), bulk_text.end());
  const Bytes bulk_start = concat({tds_login_with([](Bytes*) {}), tds_message(language, 15)});
  return {{"TDS bulk record with a lying count", {bulk_start, tds_message({6, 0, 5, 0, 1, 0, 0, 0}, 7)},
           End::Refused},
          {"TDS bulk record longer than its message", {bulk_start, tds_message({200, 0, 0, 0, 1, 0, 0, 0}, 7)},
           End::ServerCloses}};
}

std::vector<Case> cases() {
  std::vector<Case> c;
  const Bytes hello = connection_request();
  c.push_back({"random bytes", {random_bytes(7, 4096)}, End::ServerCloses});
  c.push_back({"random bytes after a connection request", {hello, random_bytes(11, 2048)}, End::ServerCloses});
  for (int length = 0; length < 4; ++length) {
    c.push_back({"connection packet shorter than its header", {packet(25, 0x21, {1, 2, 3, 4}, length)}, End::ServerCloses});
    c.push_back({"data packet shorter than its header", {hello, data({2, 25, 'x'}, length)}, End::ServerCloses});
  }
  c.push_back({"connection packet longer than any buffer", {packet(25, 0x21, Bytes(600, 7), 0xFFFF)}, End::ServerCloses});
  c.push_back({"data packet longer than the negotiated size", {hello, data(Bytes(3000, 1), 0xFFF0)}, End::ServerCloses});
  c.push_back({"data packet first", {data({5, 25, 's', 'e', 'l', 'e'})}, End::ServerCloses});
  c.push_back({"liveness packet first", {packet(26, 0x01, {})}, End::ServerCloses});
  c.push_back({"unknown packet type first", {packet(99, 0x01, Bytes(20, 0))}, End::ServerCloses});
  c.push_back({"item of length 0", {hello, data({0, 25})}, End::ServerCloses});
  c.push_back({"item longer than its packet", {hello, data({200, 25, 's', 'e', 'l'})}, End::ServerCloses});
  // Before a login a request is refused as a whole; after it the long form is read.
  const Bytes huge = data(concat({{252, 25, 5, 192}, le32(0xFFFFFFF0u), {2, 193, 'x'}}));
  const Bytes overfull = data(concat({{252, 25, 5, 192}, le32(4), {11, 193}, Bytes(10, 'y'), {1, 194}}));
  const Bytes unended = data(concat({{252, 25, 5, 192}, le32(100), {1, 0}}));
  const Bytes wrong_first = data(concat({{252, 25, 2, 193, 'z'}}));
  c.push_back({"long form with a huge total, before a login", {hello, huge}, End::Refused});
  c.push_back({"long form with a huge total", {huge}, End::Refused, 0, true});
  c.push_back({"long form whose pieces exceed its total", {overfull}, End::Refused, 0, true});
  c.push_back({"long form interrupted by another item", {unended}, End::Refused, 0, true});
  c.push_back({"long form without its total", {wrong_first}, End::Refused, 0, true});
  c.push_back({"item longer than its packet, logged in", {data({200, 25, 's', 'e', 'l'})}, End::ServerCloses, 0, true});
  c.push_back({"item of length 0, logged in", {data({0, 25})}, End::ServerCloses, 0, true});
  c.push_back({"login item with a lying length", {hello, data({250, 16, 'U', 'I', 'D'})}, End::ServerCloses});
  // TDS.
  c.push_back({"TDS login: host length beyond its field", {tds_login_with([](Bytes* r) { (*r)[30] = 200; })},
               End::ServerCloses});
  c.push_back({"TDS login: password length beyond its field", {tds_login_with([](Bytes* r) { (*r)[92] = 255; })},
               End::ServerCloses});
  c.push_back({"TDS login: application length beyond its field", {tds_login_with([](Bytes* r) { (*r)[170] = 31; })},
               End::ServerCloses});
  // A packet-size text longer than its field is read to the field's end; the login is then
  // refused (the record names another server) and the session ends after the refusal.
  c.push_back({"TDS login: packet size length beyond its field", {tds_login_with([](Bytes* r) { (*r)[563] = 250; })},
               End::ServerCloses});
  c.push_back({"TDS login: wrong password", {tds_login_with([](Bytes* r) { std::memcpy(r->data() + 62, "wrong", 5); })},
               End::ServerCloses});
  const Bytes record = tds_login_record();
  c.push_back({"TDS login: record cut short", {tds_message(Bytes(record.begin(), record.begin() + 300))},
               End::ServerCloses});
  c.push_back({"TDS login: capability token longer than the message",
               {tds_message(concat({record, {0xE2, 0xFF, 0x7F, 1, 200}}))}, End::ServerCloses});
  c.push_back({"TDS packet shorter than its header", {tds_message(Bytes(20, 0), 2, 5)}, End::ServerCloses});
  c.push_back({"TDS packet longer than any buffer", {tds_message(Bytes(600, 0), 2, 0xFFFF)}, End::ServerCloses});
  c.push_back({"TDS query before a login", {tds_message({'s', 'e', 'l', 'e', 'c', 't', ' ', '1'}, 1)}, End::ServerCloses});
  c.push_back({"TDS tokens before a login", {tds_message({0xE7, 2, 0, 0, 0}, 15)}, End::ServerCloses});
  c.push_back({"TDS 7 pre-login first", {tds_message({0, 0, 6, 0, 6, 0xFF, 9, 0, 0, 0, 0, 0}, 0x12)}, End::ServerCloses});
  c.push_back({"TDS 7 login first", {tds_message(Bytes(94, 0), 0x10)}, End::ServerCloses});
  c.push_back({"TDS attention first", {tds_message({}, 6)}, End::ServerCloses});
  // Packets that stop half-way: the server waits for the rest, and frees the connection
  // when the sender goes away.
  c.push_back({"connection packet stops half-way", {Bytes(hello.begin(), hello.begin() + 50)}, End::SenderLeaves});
  c.push_back({"data packet stops half-way", {hello, Bytes{24, 1, 0, 200, 10, 25}}, End::SenderLeaves});
  c.push_back({"header stops half-way", {hello, Bytes{24, 1}}, End::SenderLeaves});
  const Bytes login = tds_login_with([](Bytes*) {});
  c.push_back({"TDS login stops half-way", {Bytes(login.begin(), login.begin() + 300)}, End::SenderLeaves});
  // A slow drip of a packet whose length lies below its header.
  Case drip{"slow drip of a bad header", {}, End::ServerCloses, 5};
  for (uint8_t b : packet(25, 0x21, {}, 2)) drip.chunks.push_back({b});
  c.push_back(drip);
  return c;
}

class BadPacketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerUnderTest();
    started_ = server_->start();
  }
  static void TearDownTestSuite() {
    if (server_->alive()) {
      EXPECT_EQ(server_->stop(), 0) << server_->output();
    }
    if (!server_->dir.empty()) {
      EXPECT_EQ(std::system(("rm -rf '" + server_->dir + "'").c_str()), 0);
    }
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << server_->output(); }

  // A client that logs in and runs statements; true when logged in.
  static bool login(rowan_client::NativeClient* client) {
    rowan_client::ConnectReply reply;
    if (!client->connect("127.0.0.1", server_->port) || !client->negotiate(rowan_client::ConnectRequest{}, &reply) ||
        reply.refusal != 0)
      return false;
    const rowan_client::Answer a = client->login("UID=admin;PWD=rowan;DBN=wire", "wire-test");
    return a.well_formed && !a.error && a.success;
  }
  // The well-behaved client is answered: a query gets a whole answer (its rows, or an error
  // with its SQLSTATE while it cannot run yet), a bad statement an error. Nothing it runs
  // grows the database, so the server's memory can come back to its level.
  static void check_client(rowan_client::NativeClient* client, const std::string& after) {
    const rowan_client::Answer read = client->execute("select count(*) from good");
    EXPECT_TRUE(read.well_formed && read.completed) << "after " << after;
    if (read.error) {
      EXPECT_EQ(read.error->sqlstate.size(), 5u) << "after " << after;
    }
    const rowan_client::Answer refused = client->execute("create tabel nothing (k int)");
    ASSERT_TRUE(refused.well_formed && refused.error) << "after " << after;
    EXPECT_EQ(refused.error->sqlstate.size(), 5u);
  }
  // Runs every case once; each connection ends, the server stays up and the client works.
  static void run_cases(rowan_client::NativeClient* client, const std::vector<Case>& all = cases()) {
    for (const Case& c : all) {
      if (c.logged_in) {
        rowan_client::NativeClient sender;
        ASSERT_TRUE(login(&sender)) << c.what;
        for (const Bytes& chunk : c.chunks) sender.send_bytes(chunk);
        std::vector<Bytes> bodies;
        if (c.end == End::Refused && sender.read_message(&bodies)) {
          std::vector<rowan_client::Item> items;
          const bool decoded = rowan_client::decode_items(bodies, &items);
          EXPECT_TRUE(decoded && rowan_client::interpret(items).error) << c.what << ": answered without an error";
        } else {
          EXPECT_TRUE(sender.closed_by_server(int(rowan_test::wait_limit_ms())))
              << c.what << ": the server neither refused it nor ended the connection";
        }
        ASSERT_TRUE(server_->alive()) << c.what << ": the server ended\n" << server_->output();
        check_client(client, c.what);
        continue;
      }
      Raw raw(server_->port);
      ASSERT_TRUE(raw.connected()) << c.what;
      for (const Bytes& chunk : c.chunks) {
        raw.send(chunk);
        if (c.gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
      }
      if (c.end == End::Refused) {
        // An answer comes (the connection reply and the refusal, or the TDS login's
        // refusal); the connection may stay open for the client to leave.
        Bytes received;
        raw.closed_by_server(300, &received);
        EXPECT_FALSE(received.empty()) << c.what << ": no answer";
      } else if (c.end == End::ServerCloses) {
        Bytes received;
        EXPECT_TRUE(raw.closed_by_server(int(rowan_test::wait_limit_ms()), &received))
            << c.what << ": the server did not end the connection; it sent " << hex(received);
      } else {
        // The server waits for the rest of the packet (it must not end a slow sender at once).
        EXPECT_FALSE(raw.closed_by_server(100)) << c.what;
      }
      ASSERT_TRUE(server_->alive()) << c.what << ": the server ended\n" << server_->output();
      check_client(client, c.what);
    }
  }
  // Waits until the server's descriptors come back to `level`.
  static bool descriptors_back_to(size_t level) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(rowan_test::wait_limit_ms());
    while (Clock::now() < deadline) {
      if (server_->open_descriptors() <= level) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static ServerUnderTest* server_;
  static bool started_;
};
ServerUnderTest* BadPacketTest::server_ = nullptr;
bool BadPacketTest::started_ = false;

TEST_F(BadPacketTest, MalformedConnectionsEndCleanlyAndLeaveNothingBehind) {
  rowan_client::NativeClient client;
  ASSERT_TRUE(login(&client)) << server_->output();
  // The table the client reads (made where DDL runs over the wire; an error answer otherwise).
  EXPECT_TRUE(client.execute("create table good (k int primary key)").well_formed);
  client.execute("commit");
  // First round: pools and caches reach their working size.
  run_cases(&client);
  ASSERT_TRUE(descriptors_back_to(server_->open_descriptors())) << "descriptors";
  const size_t descriptors = server_->open_descriptors();
  const long resident = server_->resident_kb();
  for (int round = 0; round < 3 && !HasFatalFailure(); ++round) run_cases(&client);
  EXPECT_TRUE(descriptors_back_to(descriptors))
      << "the server holds " << server_->open_descriptors() << " descriptors, " << descriptors << " before";
  // Three more rounds of about 40 connections each: a leak of a packet buffer or session per
  // connection would show as hundreds of kilobytes.
  const long grown = server_->resident_kb() - resident;
  EXPECT_LT(grown, 4096) << "resident memory grew by " << grown << " kB over three rounds";
  client.disconnect();
}

// Bulk-copy records that lie end their bulk copy with an error, or their connection.
TEST_F(BadPacketTest, LyingBulkRecordsEndCleanly) {
  rowan_client::NativeClient client;
  ASSERT_TRUE(login(&client)) << server_->output();
  client.execute("create table good (k int primary key)");
  client.execute("commit");
  run_cases(&client, bulk_cases());
  client.disconnect();
}

// A connection request sent one byte at a time is put together and answered.
TEST_F(BadPacketTest, SlowDripOfAConnectionRequestIsAnswered) {
  Raw raw(server_->port);
  ASSERT_TRUE(raw.connected());
  const Bytes hello = connection_request();
  for (uint8_t b : hello) {
    raw.send({b});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  uint8_t header[4];
  ASSERT_TRUE(raw.read_exact(header, 4));
  EXPECT_EQ(header[0], 25);
  const size_t length = size_t(header[2]) << 8 | header[3];
  ASSERT_EQ(length, 4u + 107u);
  Bytes whole(length);
  std::memcpy(whole.data(), header, 4);
  ASSERT_TRUE(raw.read_exact(whole.data() + 4, length - 4));
  rowan_client::unscramble(whole.data());
  rowan_client::ConnectReply reply;
  ASSERT_TRUE(rowan_client::decode_connect_reply(Bytes(whole.begin() + 5, whole.end()), &reply));
  EXPECT_EQ(reply.refusal, 0);
  EXPECT_TRUE(server_->alive());
}

}  // namespace bad_packet_test
