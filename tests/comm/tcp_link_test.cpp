// The TCP/IP link over loopback: listeners, accepted connections turned into sessions,
// packets cut from the byte stream at any split, replies written back, bad first packets
// and lengths, a peer that goes away mid-packet, the connection limit, the port scan and
// a shutdown with clients still connected. Clients are plain sockets of this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "comm/comm_test_support.h"
#include "comm/tcp_link.h"
#include "common/scale_test_support.h"
#include "runtime/task_harness.h"

namespace tcp_link_test {

using namespace commtest;
using Clock = std::chrono::steady_clock;

// One port with the value 0 is not the same as no port: with port_count left at 0 the link goes to
// the default port and its scan, as PortScanOnlyForTheDefaultPort shows. The address text may also
// carry a port of its own, such as "[::1]:0".
TcpLinkConfig loopback_config(const char* address = "127.0.0.1", uint32_t max_connections = 0) {
  TcpLinkConfig config;
  std::snprintf(config.addresses[0], sizeof config.addresses[0], "%s", address);
  config.address_count = 1;
  config.ports[0] = 0;  // an ephemeral port
  config.port_count = 1;
  config.max_connections = max_connections;
  return config;
}

// A running TCP/IP link in the harness's manager (the manager deletes it).
TcpLink* start_link(CommHarness& harness, const TcpLinkConfig& config, int32_t* start_answer = nullptr) {
  uint32_t status = LINK_CONSTRUCT_PENDING;
  TcpLink* link = tcp_link_create(harness.worker, harness.manager, "rowan_test", config, &status);
  if (link == nullptr) return nullptr;
  const int32_t answer = link->start(harness.manager->pools->default_pool, 0);
  // The answer is written only once a link was constructed, so a caller that reads it should give
  // its variable a starting value.
  if (start_answer != nullptr) *start_answer = answer;
  if (answer != LINK_DONE) {
    // A link that failed to start is not yet in the manager's list, so it is deleted here.
    delete link;
    return nullptr;
  }
  // The list is changed under its own lock, and the guard keeps that lock until the function
  // returns.
  CommLockGuard guard(&harness.manager->core.links.lock);
  list_insert_before(&harness.manager->core.links.links, link);
  return link;
}

// A connect that succeeds shows only that the system completed the handshake; the server may not
// have accepted the connection yet. Callers therefore pump until the session turns up among the
// worker's owners. The checks are EXPECT because the function returns a value, so a failed connect
// is recorded and the test goes on.
int connect_to(const char* host, uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  EXPECT_TRUE(plat_parse_address(host, &address, &length));
  plat_address_set_port(&address, port);
  int fd = -1;
  EXPECT_EQ(plat_tcp_connect(&address, length, &fd, false), 0);
  return fd;
}

void send_all(int fd, const uint8_t* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    // A send may take only part of the bytes: if 600 of 1000 are taken, the next round offers 400
    // from offset 600. A failed ASSERT leaves this function but not its caller.
    const int32_t n = plat_send(fd, bytes + done, static_cast<uint32_t>(length - done));
    ASSERT_GT(n, 0) << "send failed";
    done += static_cast<size_t>(n);
  }
}
void send_all(int fd, const Bytes& bytes) { send_all(fd, bytes.data(), bytes.size()); }

// Runs passes until the condition holds; fails naming what was awaited after 10 s.
template <class Condition>
bool pump_until(CommHarness& harness, const char* awaited, Condition condition) {
  // The condition is tested before the deadline, so one that holds already succeeds without a
  // pass, and one that becomes true in the last pass still counts. A pass that answers 0 is
  // followed by a short sleep, which keeps the loop from spinning while bytes are under way.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for " << awaited;
      return false;
    }
    if (comm_run_timers(harness.manager) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The tests below pass code 1 to count delivered logins and requests, and code 3 to count the
// lost-connection event.
size_t event_count(RecordingOwner* owner, int32_t code) {
  size_t n = 0;
  for (int32_t e : owner->events()) n += e == code ? 1 : 0;
  return n;
}

// True once the server closed its side (recv answers 0 or a reset).
bool server_closed(int fd) {
  uint8_t byte = 0;
  // The wait is for readability, which an end of stream or a reset also causes. Unread data would
  // make recv answer 1 and the result false, so a client has to read its replies before asking.
  if (!plat_socket_wait(fd, false, 10000)) return false;
  return plat_recv(fd, &byte, 1) <= 0;
}

// A session takes this packet as its first one; a request in that place closes the connection, as
// the bad-packet cases show.
Bytes login() { return packet(PACKET_TYPE_TDS_LOGIN, PACKET_STATUS_END_OF_MESSAGE, {1, 2, 3}); }
// The body may be empty: the random sizes below can be 0, and a packet that is only a header still
// counts as a request.
Bytes request(uint8_t tag, size_t body = 5) { return packet(1, PACKET_STATUS_END_OF_MESSAGE, Bytes(body, tag)); }

TEST(TcpLink, ListenAddressTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;  // address text with port
  };
  // The refused texts cover a colon without a port, 65536 as one past the largest 16-bit port,
  // letters after the digits, an unclosed bracket, text after the bracket, a host name, an empty
  // text and an overlong one. A bare "::1" is an address without a port and is shown in brackets.
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1:0"},
      {"10.1.2.3:2638", true, "10.1.2.3:2638"},
      {"[::1]:7000", true, "[::1]:7000"},
      {"::1", true, "[::1]:0"},
      {"10.1.2.3:", false, nullptr},
      {"10.1.2.3:65536", false, nullptr},
      {"10.1.2.3:12a", false, nullptr},
      {"[::1", false, nullptr},
      {"[::1]x", false, nullptr},
      {"host.example", false, nullptr},
      {"", false, nullptr},
      {"1234567890123456789012345678901234567890123456789012345678901234567890", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_EQ(plat_parse_address(c.text, &address, &length), c.ok);
    if (!c.ok) continue;
    char text[64];
    plat_address_text(&address, text, sizeof text);
    EXPECT_STREQ(text, c.shown);
    char small[5];
    EXPECT_EQ(plat_address_text(&address, small, sizeof small), 4u);  // cut, always terminated
    EXPECT_EQ(plat_address_text(&address, small, 0), 0u);
  }
}

TEST(TcpLink, PacketsArriveWholeAtEverySplitAndRepliesGoBack) {
  in_task([] {
    // The count is taken before the harness exists and compared after the inner block has
    // destroyed it, so the listener and the accepted sockets must be closed by then.
    const uint32_t descriptors = plat_open_descriptors();
    {
      CommHarness harness;
      TcpLink* link = start_link(harness, loopback_config());
      ASSERT_NE(link, nullptr);
      ASSERT_NE(link->port, 0);
      const int fd = connect_to("127.0.0.1", link->port);
      ASSERT_TRUE(pump_until(harness, "the session of the accepted connection",
                             [&] { return harness.worker->owners.size() == 1; }));
      RecordingOwner* owner = harness.worker->owners[0];
      size_t expected = 0;
      // The login, split at every byte boundary of itself and of a following request.
      Bytes stream = login();
      Bytes more = request(7, 40);
      stream.insert(stream.end(), more.begin(), more.end());
      // The first byte goes alone, so the server can meet a packet whose length field has not
      // arrived yet.
      send_all(fd, stream.data(), 1);
      send_all(fd, stream.data() + 1, stream.size() - 1);
      expected += 2;
      ASSERT_TRUE(pump_until(harness, "login and first request", [&] { return event_count(owner, 1) == expected; }));
      // The cut runs from 1 to size - 1, so neither part is empty. Nothing is awaited inside the
      // loop; expected grows by one for each packet and the total is compared once after the
      // burst.
      for (size_t cut = 1; cut < more.size(); ++cut) {
        send_all(fd, more.data(), cut);
        std::this_thread::sleep_for(std::chrono::microseconds(100));  // lets the cut reach the server apart
        send_all(fd, more.data() + cut, more.size() - cut);
        ++expected;
      }
      // Many packets of random sizes in one write, and the stream cut at random places.
      std::mt19937 random(71);
      Bytes burst;
      for (int i = 0; i < 200; ++i) {
        Bytes p = request(static_cast<uint8_t>(i), random() % 900);
        burst.insert(burst.end(), p.begin(), p.end());
        ++expected;
      }
      for (size_t at = 0; at < burst.size();) {
        // A piece has 1 to 700 bytes and the packets have bodies of 0 to 899, so one piece can
        // hold the end of a packet, several whole ones and the start of another.
        const size_t n = std::min<size_t>(burst.size() - at, 1 + random() % 700);
        send_all(fd, burst.data() + at, n);
        at += n;
      }
      // The comparison is for equality, so a packet delivered twice fails the wait just as a lost
      // one does.
      ASSERT_TRUE(pump_until(harness, "every request", [&] { return event_count(owner, 1) == expected; }));
      EXPECT_EQ(comm_session_status(owner->session), SESSION_STATUS_OPEN) << "a packet was cut wrongly";

      // A reply written by the session reaches the client whole.
      SessionStream* session = owner->session;
      PacketBuffer* buffer = pool_take_buffer(session->pool, true);
      ASSERT_NE(buffer, nullptr);
      const Bytes reply = packet(4, PACKET_STATUS_END_OF_MESSAGE, Bytes(300, 0x5A));
      std::memcpy(buffer->packet(), reply.data(), reply.size());
      // The bytes were copied straight into the packet, so the buffer has to be told its length
      // before it is written.
      buffer->set_used_length(static_cast<uint16_t>(reply.size()));
      const int32_t sent = session_write_packet(session, buffer, false);
      // The write may finish at once or be posted and finish later; both are good answers.
      ASSERT_TRUE(sent == LINK_DONE || sent == LINK_POSTED) << sent;
      Bytes got(reply.size());
      size_t have = 0;
      // The reply can arrive in several reads. If a wait runs out, the rest of got stays zero and
      // differs from the 0x5A body, so the comparison below fails.
      while (have < got.size() && plat_socket_wait(fd, false, 10000)) {
        const int32_t n = plat_recv(fd, got.data() + have, static_cast<uint32_t>(got.size() - have));
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
      }
      EXPECT_EQ(got, reply);
      plat_socket_close(fd);
      ASSERT_TRUE(pump_until(harness, "the lost-connection event", [&] { return event_count(owner, 3) == 1; }));
    }
    EXPECT_EQ(plat_open_descriptors(), descriptors) << "sockets left open";
  });
}

TEST(TcpLink, BadFirstPacketsAndLengthsCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Bytes 2 and 3 hold the packet length, high byte first: 0, 3 is 3, 0xFF, 0xFF is 65535 and
  // 0xFF, 0xF0 is 65520. The zero-length case sends just four bytes, so the server has to judge
  // the length without waiting for more.
  const std::vector<Case> cases = {
      {"first packet of a data type", request(1)},
      {"malformed discovery probe", packet(27, 0, {1, 2, 3, 4})},
      {"length below the header", {PACKET_TYPE_TDS_LOGIN, 1, 0, 3, 0, 0, 0, 0}},
      {"length zero", {PACKET_TYPE_TDS_LOGIN, 1, 0, 0}},
      {"length beyond the buffer", {PACKET_TYPE_TDS_LOGIN, 1, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"good login then an oversized packet", [] {
         // The login gets past the first-packet check, so here the bad length meets a session that
         // is already under way.
         Bytes b = login();
         Bytes bad{1, 1, 0xFF, 0xF0};
         b.insert(b.end(), bad.begin(), bad.end());
         return b;
       }()},
  };
  in_task([&] {
    CommHarness harness;
    TcpLink* link = start_link(harness, loopback_config());
    ASSERT_NE(link, nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
      const int fd = connect_to("127.0.0.1", link->port);
      // Owners of ended sessions stay in the list, and the cases run one after another, so owner i
      // belongs to case i.
      ASSERT_TRUE(pump_until(harness, "the session", [&] { return harness.worker->owners.size() == i + 1; })) << cases[i].name;
      RecordingOwner* owner = harness.worker->owners[i];
      send_all(fd, cases[i].bytes);
      ASSERT_TRUE(pump_until(harness, "the lost-connection event", [&] { return event_count(owner, 3) == 1; })) << cases[i].name;
      // Closing a socket that still has unread bytes can reach the client as a reset instead of an
      // end of stream; server_closed accepts both.
      EXPECT_TRUE(server_closed(fd)) << cases[i].name;
      plat_socket_close(fd);
    }
  });
}

TEST(TcpLink, MachineAddressesAlwaysHoldTheLoopbackAddress) {
  sockaddr_storage addresses[TCP_LOCAL_ADDRESS_LIMIT];
  // The answer is the number of entries filled in. They are IPv4 addresses with port 0.
  const int32_t n = sock_local_addresses(addresses, TCP_LOCAL_ADDRESS_LIMIT);
  ASSERT_GE(n, 1);
  int loopbacks = 0;
  for (int32_t i = 0; i < n; ++i) {
    EXPECT_EQ(addresses[i].ss_family, AF_INET) << i;
    EXPECT_EQ(plat_address_port(&addresses[i]), 0u) << i;
    if (plat_address_is_loopback(&addresses[i])) ++loopbacks;
  }
  EXPECT_GE(loopbacks, 1);
  // With room for one address, that one is the loopback address.
  sockaddr_storage one[1];
  ASSERT_EQ(sock_local_addresses(one, 1), 1);
  EXPECT_TRUE(plat_address_is_loopback(&one[0]));
  EXPECT_EQ(sock_local_addresses(one, 0), 0);
}

TEST(TcpLink, BufferSizesTheSystemChangesAreNamedWithDiagnostics) {
  in_task([] {
    CommHarness harness;
    // Lines left from earlier work are dropped, so the search below sees only what this link
    // wrote.
    take_lines();
    callback_log().diagnostics = true;
    TcpLinkConfig config = loopback_config();
    config.receive_buffer = 5000;  // Linux keeps twice what it is given
    config.send_buffer = 6000;
    TcpLink* link = start_link(harness, config);
    ASSERT_NE(link, nullptr);
    const int fd = connect_to("127.0.0.1", link->port);
    // The lines are collected after the session exists, so messages about the listener and about
    // the accepted socket are both included.
    ASSERT_TRUE(pump_until(harness, "the session", [&] { return harness.worker->owners.size() == 1; }));
    callback_log().diagnostics = false;
    const std::vector<Line> lines = take_lines();
    bool receive = false;
    bool send = false;
    for (const Line& line : lines) {
      // rfind with position 0 tests whether the line starts with the text, so anything after it is
      // ignored. The expected sizes are the doubled ones: 10000 for 5000 here and 12000 for 6000
      // below.
      receive |= line.text.rfind(message_text(MSG_COMM_TCP_RECEIVE_BUFFER_DIFFERS, 10000, 5000), 0) == 0;
      send |= line.text.rfind(message_text(MSG_COMM_TCP_SEND_BUFFER_DIFFERS, 12000, 6000), 0) == 0;
    }
    EXPECT_TRUE(receive);
    EXPECT_TRUE(send);
    plat_socket_close(fd);
  });
}

TEST(TcpLink, PeerGoingAwayMidPacketEndsTheSession) {
  in_task([] {
    CommHarness harness;
    // This runs over IPv6, with the ephemeral port written in the address text.
    TcpLink* link = start_link(harness, loopback_config("[::1]:0"));
    ASSERT_NE(link, nullptr);
    const int fd = connect_to("::1", link->port);
    ASSERT_TRUE(pump_until(harness, "the session", [&] { return harness.worker->owners.size() == 1; }));
    RecordingOwner* owner = harness.worker->owners[0];
    const Bytes first = login();
    send_all(fd, first);
    const Bytes half = request(9, 100);
    // The header sent here names the full length, so the server has to keep waiting for the other
    // half.
    send_all(fd, half.data(), half.size() / 2);
    // The login is awaited before the close, so the count of 1 afterwards can grow only if the
    // half packet were delivered.
    ASSERT_TRUE(pump_until(harness, "the login", [&] { return event_count(owner, 1) == 1; }));
    plat_socket_close(fd);
    ASSERT_TRUE(pump_until(harness, "the lost-connection event", [&] { return event_count(owner, 3) == 1; }));
    EXPECT_EQ(event_count(owner, 1), 1u) << "half a packet was delivered";
    EXPECT_EQ(comm_session_status(owner->session), SESSION_STATUS_ENDED);
  });
}

TEST(TcpLink, ConnectionsPastTheLimitAreRefused) {
  in_task([] {
    const uint32_t descriptors = plat_open_descriptors();
    {
      CommHarness harness;
      TcpLink* link = start_link(harness, loopback_config("127.0.0.1", 4));
      ASSERT_NE(link, nullptr);
      std::vector<int> clients;
      // All 12 connects can succeed, because the system completes the handshake before the link
      // decides. A refusal shows up later, when the server closes the socket.
      for (int i = 0; i < 12; ++i) clients.push_back(connect_to("127.0.0.1", link->port));
      ASSERT_TRUE(pump_until(harness, "4 sessions and 8 refusals", [&] {
        return harness.worker->owners.size() == 4 && link->refused_connections.load() == 8;
      }));
      int closed = 0;
      for (int fd : clients) {
        uint8_t byte = 0;
        // A wait of 0 only looks. The server has sent nothing to the four live clients, so their
        // sockets are not readable and are not counted; the refused ones are readable and recv
        // answers 0 or an error.
        if (plat_socket_wait(fd, false, 0) && plat_recv(fd, &byte, 1) <= 0) ++closed;
      }
      EXPECT_EQ(closed, 8);
      EXPECT_EQ(link->live_connections.load(), 4u);
      for (int fd : clients) plat_socket_close(fd);
    }
    EXPECT_EQ(plat_open_descriptors(), descriptors);
  });
}

TEST(TcpLink, PortScanOnlyForTheDefaultPort) {
  in_task([] {
    CommHarness harness;
    // Hold a port; a link configured for it fails to start.
    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_TRUE(plat_parse_address("127.0.0.1:0", &address, &length));
    int held = -1;
    uint16_t held_port = 0;
    // Listening on port 0 lets the system choose a free port, which held_port then names.
    ASSERT_EQ(plat_tcp_listen(&address, length, &held, &held_port), 0);
    TcpLinkConfig busy = loopback_config();
    busy.ports[0] = held_port;
    int32_t answer = -1;
    EXPECT_EQ(start_link(harness, busy, &answer), nullptr);
    EXPECT_EQ(answer, LINK_FAILURE);
    // The same busy port written with the address: no scan either.
    TcpLinkConfig with_port;
    std::snprintf(with_port.addresses[0], sizeof with_port.addresses[0], "127.0.0.1:%u", held_port);
    with_port.address_count = 1;
    EXPECT_EQ(start_link(harness, with_port, &answer), nullptr);
    EXPECT_EQ(answer, LINK_FAILURE);
    plat_socket_close(held);
    // No port configured: the default port, or (held here when free) the scan's port.
    ASSERT_TRUE(plat_parse_address("127.0.0.1:2638", &address, &length));
    int default_held = -1;
    uint16_t ignored = 0;
    plat_tcp_listen(&address, length, &default_held, &ignored);  // busy either way afterwards
    TcpLinkConfig defaults;
    std::snprintf(defaults.addresses[0], sizeof defaults.addresses[0], "127.0.0.1");
    defaults.address_count = 1;
    // With no port in the list or the address, the busy default port does not end the start; the
    // link moves on to the scan's ports.
    TcpLink* link = start_link(harness, defaults, &answer);
    ASSERT_NE(link, nullptr);
    EXPECT_GE(link->port, TCP_SCAN_FIRST_PORT);
    plat_socket_close(default_held);
  });
}

TEST(TcpLink, ShutdownWithConnectionsOpen) {
  in_task([] {
    const uint32_t descriptors = plat_open_descriptors();
    // The clients are declared outside the harness's block, so their sockets are still open while
    // the harness shuts down.
    std::vector<int> clients;
    {
      CommHarness harness;
      TcpLink* link = start_link(harness, loopback_config());
      ASSERT_NE(link, nullptr);
      for (int i = 0; i < 5; ++i) clients.push_back(connect_to("127.0.0.1", link->port));
      // Two of them half way through a packet, one with a write the server has not read.
      send_all(clients[0], login());
      const Bytes part = request(1, 50);
      send_all(clients[1], part.data(), 10);
      ASSERT_TRUE(pump_until(harness, "5 sessions", [&] { return harness.worker->owners.size() == 5; }));
    }
    for (int fd : clients) {
      EXPECT_TRUE(server_closed(fd));
      plat_socket_close(fd);
    }
    // By now the clients' own sockets are closed too, so a difference would come from the server
    // side.
    EXPECT_EQ(plat_open_descriptors(), descriptors);
  });
}

// Many clients on their own threads send while the pass runs; TaskMode covers fibers and
// operating-system threads.
class TcpLinkConcurrent : public testing::TestWithParam<TaskMode> {};

TEST_P(TcpLinkConcurrent, ManyClientsExchangePackets) {
  const int clients = static_cast<int>(rowan_test::scaled(64, 16));
  const int requests = static_cast<int>(rowan_test::scaled(40, 10));
  run_in_package(GetParam(), [&] {
    const uint32_t descriptors = plat_open_descriptors();
    {
      CommHarness harness;
      TcpLink* link = start_link(harness, loopback_config());
      ASSERT_NE(link, nullptr);
      const uint16_t port = link->port;
      std::vector<int> fds(static_cast<size_t>(clients));
      for (int c = 0; c < clients; ++c) fds[static_cast<size_t>(c)] = connect_to("127.0.0.1", port);
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
          // Each client seeds with its own number, so its sizes and cuts are the same in every run
          // while the clients differ from each other.
          std::mt19937 random(static_cast<uint32_t>(c));
          Bytes stream = login();
          for (int r = 0; r < requests; ++r) {
            Bytes p = request(static_cast<uint8_t>(r), random() % 600);
            stream.insert(stream.end(), p.begin(), p.end());
          }
          for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(stream.size() - at, 1 + random() % 300);
            send_all(fds[static_cast<size_t>(c)], stream.data() + at, n);
            at += n;
          }
        });
      }
      // The login counts as one event, so 40 requests make 41.
      const size_t wanted = static_cast<size_t>(requests + 1);
      // The result is kept instead of asserted: leaving the test here would destroy threads that
      // are still joinable, which ends the process. They are joined first and the result is
      // checked afterwards.
      const bool done = pump_until(harness, "every client's requests", [&] {
        if (harness.worker->owners.size() != static_cast<size_t>(clients)) return false;
        for (RecordingOwner* owner : harness.worker->owners) {
          if (event_count(owner, 1) != wanted) return false;
        }
        return true;
      });
      for (std::thread& t : threads) t.join();
      EXPECT_TRUE(done);
      for (RecordingOwner* owner : harness.worker->owners) {
        EXPECT_EQ(comm_session_status(owner->session), SESSION_STATUS_OPEN);
      }
      for (int fd : fds) plat_socket_close(fd);
    }
    EXPECT_EQ(plat_open_descriptors(), descriptors);
  });
}

// A thousand connections at once (the test raises its descriptor limit), fed by a few
// sender threads; every session gets all of its requests and everything is returned.
TEST_P(TcpLinkConcurrent, ThousandConnectionsAllComplete) {
  const size_t clients = static_cast<size_t>(rowan_test::scaled(1000, 64));
  // Each connection takes two descriptors in this process, the client's and the server's. For 1000
  // clients the test asks for 2256 and runs if it gets at least 2064.
  if (plat_raise_descriptor_limit(2 * clients + 256) < 2 * clients + 64) GTEST_SKIP() << "descriptor limit too low";
  run_in_package(GetParam(), [&] {
    const uint32_t descriptors = plat_open_descriptors();
    {
      CommHarness harness;
      TcpLink* link = start_link(harness, loopback_config());
      ASSERT_NE(link, nullptr);
      std::vector<int> fds(clients);
      for (size_t c = 0; c < clients; ++c) fds[c] = connect_to("127.0.0.1", link->port);
      std::vector<std::thread> senders;
      for (size_t t = 0; t < 8; ++t) {
        senders.emplace_back([&, t] {
          Bytes stream = login();
          for (int r = 0; r < 3; ++r) {
            Bytes p = request(static_cast<uint8_t>(r), 64);
            stream.insert(stream.end(), p.begin(), p.end());
          }
          // Sender t serves connections t, t + 8, t + 16 and so on, so no two threads write to the
          // same socket.
          for (size_t c = t; c < clients; c += 8) send_all(fds[c], stream);
        });
      }
      const bool done = pump_until(harness, "4 messages on every connection", [&] {
        if (harness.worker->owners.size() != clients) return false;
        for (RecordingOwner* owner : harness.worker->owners) {
          // Four messages are the login and the three requests.
          if (event_count(owner, 1) != 4) return false;
        }
        return true;
      });
      for (std::thread& t : senders) t.join();
      EXPECT_TRUE(done);
      // This is read before the clients close, while every connection should still be live.
      EXPECT_EQ(link->live_connections.load(), clients);
      for (int fd : fds) plat_socket_close(fd);
    }
    EXPECT_EQ(plat_open_descriptors(), descriptors);
  });
}

// Sessions closed and released while their clients keep writing: every connection is freed
// only once its reactor work is over, and no completion touches it afterwards.
TEST_P(TcpLinkConcurrent, CloseWhileClientsWrite) {
  const size_t clients = static_cast<size_t>(rowan_test::scaled(32, 8));
  run_in_package(GetParam(), [&] {
    CommHarness harness;
    // The test releases the sessions itself further down, so the harness is told to leave that to
    // it.
    harness.release_sessions = false;
    TcpLink* link = start_link(harness, loopback_config());
    ASSERT_NE(link, nullptr);
    std::vector<int> fds(clients);
    for (size_t c = 0; c < clients; ++c) fds[c] = connect_to("127.0.0.1", link->port);
    // The logins go out and are awaited before the writers start, so each session is past its
    // first packet when the requests come.
    for (int fd : fds) send_all(fd, login());
    ASSERT_TRUE(pump_until(harness, "every login", [&] {
      if (harness.worker->owners.size() != clients) return false;
      for (RecordingOwner* owner : harness.worker->owners) {
        if (event_count(owner, 1) != 1) return false;
      }
      return true;
    }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (size_t c = 0; c < clients; ++c) {
      writers.emplace_back([&, c] {
        const Bytes p = request(static_cast<uint8_t>(c), 200);
        while (!stop.load()) {
          size_t done = 0;
          while (done < p.size()) {
            const int32_t n = plat_send(fds[c], p.data() + done, static_cast<uint32_t>(p.size() - done));
            // A failed send is the expected end of a writer here, so the loop is written out;
            // send_all would record it as a test failure.
            if (n <= 0) return;  // the server closed
            done += static_cast<size_t>(n);
          }
        }
      });
    }
    for (RecordingOwner* owner : harness.worker->owners) {
      // The writers are still sending at this point, so reads can be under way when a session
      // closes. After the release the test no longer touches the session and watches only the
      // link's count.
      comm_session_close(owner->session);
      comm_session_release(owner->session);
    }
    const bool freed = pump_until(harness, "every connection freed", [&] { return link->live_connections.load() == 0; });
    // This ends any writer that has not yet met a failed send, so the joins below can finish even
    // when the wait above timed out.
    stop.store(true);
    for (std::thread& t : writers) t.join();
    EXPECT_TRUE(freed);
    // The sockets are closed after the joins: a descriptor number freed earlier could be given out
    // again while a writer was still sending to it.
    for (int fd : fds) plat_socket_close(fd);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, TcpLinkConcurrent, testing::Values(TaskMode::Fiber, TaskMode::Thread));

}  // namespace tcp_link_test
