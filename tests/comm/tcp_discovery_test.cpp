// Discovery through the TCP/IP link, on 127.0.0.1 only: the responders the link opens at
// start answer a name query for its name (and not for another), a second server of the
// same name that asks the first refuses to start (6379, link result 8) while one of
// another name starts after its wait, and a type-27 probe as the first TCP packet is
// answered with the server's probe (a later connection request still reaches the session)
// while a probe with the reply flag is not. Discovery options read into the link's
// configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "comm/comm_test_support.h"
#include "comm/tcp_link.h"
#include "comm/tcp_link_options.h"
#include "comm/udp_discovery.h"
#include "platform/socket_io.h"
#include "platform/udp_socket.h"
#include "runtime/task_harness.h"

namespace tcp_discovery_test {

using namespace commtest;
using Clock = std::chrono::steady_clock;

TcpLinkConfig loopback(const char* target = nullptr, uint32_t wait_seconds = 0) {
  TcpLinkConfig config;
  std::snprintf(config.addresses[0], sizeof config.addresses[0], "127.0.0.1");
  config.address_count = 1;
  config.port_count = 1;  // port 0: an ephemeral one
  if (target != nullptr) {
    std::snprintf(config.query_targets[0], sizeof config.query_targets[0], "%s", target);
    config.query_target_count = 1;
    config.query_wait_seconds = wait_seconds;
    config.query_wait_given = true;
  }
  return config;
}

// A started link of the harness's manager (deleted with it), or null with the start result.
TcpLink* start(CommHarness& harness, const char* name, const TcpLinkConfig& config, int32_t* result) {
  uint32_t status = LINK_CONSTRUCT_PENDING;
  TcpLink* link = tcp_link_create(harness.worker, harness.manager, name, config, &status);
  if (link == nullptr) return nullptr;
  link->set_answer_mode(1);
  *result = link->start(harness.manager->pools->default_pool, 0);
  if (*result != LINK_DONE) {
    link->stop_accepting();
    delete link;
    return nullptr;
  }
  CommLockGuard guard(&harness.manager->core.links.lock);
  list_insert_before(&harness.manager->core.links.links, link);
  return link;
}

struct UdpClient {
  UdpClient() {
    sockaddr_storage address{};
    socklen_t length = 0;
    EXPECT_TRUE(plat_parse_address("127.0.0.1:0", &address, &length));
    uint16_t port = 0;
    EXPECT_EQ(plat_udp_open(&address, length, false, &fd, &port), 0);
  }
  ~UdpClient() { plat_socket_close(fd); }
  void send(const Bytes& datagram, uint16_t port) const {
    sockaddr_storage to{};
    socklen_t length = 0;
    ASSERT_TRUE(plat_parse_address("127.0.0.1", &to, &length));
    plat_address_set_port(&to, port);
    ASSERT_EQ(plat_send_to(fd, datagram.data(), static_cast<uint32_t>(datagram.size()), &to),
              static_cast<int32_t>(datagram.size()));
  }
  Bytes receive(int32_t milliseconds) const {
    Bytes out(UDP_DATAGRAM_SIZE);
    if (!plat_socket_wait(fd, false, milliseconds)) return {};
    sockaddr_storage peer{};
    const int32_t n = plat_recv_from(fd, out.data(), static_cast<uint32_t>(out.size()), &peer);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  int fd = -1;
};

Bytes query(const char* name) {
  Bytes q(UDP_DATAGRAM_SIZE);
  q.resize(udp_query_build(name, q.data(), static_cast<uint32_t>(q.size())));
  return q;
}

TEST(TcpDiscovery, ResponderAnswersItsNameAndASecondServerOfThatNameRefusesToStart) {
  in_task([] {
    CommHarness harness;
    int32_t result = -1;
    TcpLink* first = start(harness, "rowan_disc", loopback(), &result);
    ASSERT_NE(first, nullptr) << result;
    ASSERT_NE(first->responders, nullptr);
    EXPECT_TRUE(first->answering.load());
    // A query for its name (another letter case) is answered, one for another name is not.
    UdpClient client;
    client.send(query("ROWAN_DISC"), first->port);
    Bytes answer = client.receive(10000);
    ASSERT_GE(answer.size(), UDP_TAG_LENGTH);
    EXPECT_EQ(std::memcmp(answer.data(), UDP_ANSWER_TAG, UDP_TAG_LENGTH), 0);
    client.send(query("someone_else"), first->port);
    EXPECT_TRUE(client.receive(300).empty());

    // The same name, asking the first: refused with 6379 and result 8, without waiting out
    // its 30 seconds.
    char target[32];
    std::snprintf(target, sizeof target, "127.0.0.1:%u", static_cast<unsigned>(first->port));
    take_lines();
    const auto began = Clock::now();
    EXPECT_EQ(start(harness, "rowan_disc", loopback(target, 30), &result), nullptr);
    EXPECT_EQ(result, LINK_REFUSED);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_NAME_IN_USE, "rowan_disc")));
    // Another name asking the first gets no answer and starts after its wait.
    TcpLink* other = start(harness, "rowan_other", loopback(target, 1), &result);
    EXPECT_NE(other, nullptr) << result;
    EXPECT_FALSE(has_line(take_lines(), message_text(MSG_COMM_NAME_IN_USE, "rowan_other")));
    // Name check off: no query, no wait.
    TcpLinkConfig off = loopback(target, 30);
    off.name_check = false;
    const auto quick = Clock::now();
    EXPECT_NE(start(harness, "rowan_disc", off, &result), nullptr) << result;
    EXPECT_LT(Clock::now() - quick, std::chrono::seconds(5));
  });
}

TEST(TcpDiscovery, ProbeAsTheFirstTcpPacket) {
  in_task([] {
    CommHarness harness;
    int32_t result = -1;
    TcpLink* link = start(harness, "rowan_probe", loopback(), &result);
    ASSERT_NE(link, nullptr) << result;
    for (uint8_t reply_flag : {0, 1}) {
      sockaddr_storage address{};
      socklen_t length = 0;
      ASSERT_TRUE(plat_parse_address("127.0.0.1", &address, &length));
      plat_address_set_port(&address, link->port);
      int fd = -1;
      ASSERT_EQ(plat_tcp_connect(&address, length, &fd, false), 0);
      uint8_t probe[UDP_DATAGRAM_SIZE];
      uint32_t probe_length = 0;
      ASSERT_NE(udp_probe_build("client", 0, probe, sizeof probe, &probe_length, reply_flag == 1), nullptr);
      ASSERT_EQ(plat_send(fd, probe, probe_length), static_cast<int32_t>(probe_length));
      if (reply_flag == 0) {
        // The server's own probe comes back: valid, a reply, with its name and port.
        uint8_t back[UDP_DATAGRAM_SIZE];
        uint32_t got = 0;
        const auto answer_deadline = Clock::now() + std::chrono::seconds(10);
        while (got < 4 || got < static_cast<uint32_t>((back[2] << 8) | back[3])) {
          // The passes start the connection's reads.
          comm_run_timers(harness.manager);
          ASSERT_LT(Clock::now(), answer_deadline) << "no probe answer";
          if (!plat_socket_wait(fd, false, 1)) continue;
          const int32_t n = plat_recv(fd, back + got, sizeof back - got);
          ASSERT_GT(n, 0) << "the connection closed";
          got += static_cast<uint32_t>(n);
        }
        EXPECT_TRUE(udp_probe_check(back, got, true, true));
        EXPECT_EQ(udp_probe_reply_flag(back), 1);
        uint8_t expected[UDP_DATAGRAM_SIZE];
        uint32_t expected_length = 0;
        udp_probe_build("rowan_probe", link->port, expected, sizeof expected, &expected_length);
        EXPECT_EQ(Bytes(back, back + got), Bytes(expected, expected + expected_length));
      } else {
        for (int i = 0; i < 30; ++i) {
          comm_run_timers(harness.manager);
          EXPECT_FALSE(plat_socket_wait(fd, false, 10)) << "a probe with the reply flag was answered";
        }
      }
      // The connection goes on: a TDS login reaches the session.
      const auto logins = [&harness] {
        size_t n = 0;
        for (RecordingOwner* owner : harness.worker->owners) {
          for (int32_t e : owner->events()) n += e == SESSION_EVENT_REQUEST_DATA ? 1 : 0;
        }
        return n;
      };
      const size_t before = logins();
      Bytes login = packet(PACKET_TYPE_TDS_LOGIN, PACKET_STATUS_END_OF_MESSAGE, {1, 2, 3});
      ASSERT_EQ(plat_send(fd, login.data(), static_cast<uint32_t>(login.size())), static_cast<int32_t>(login.size()));
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      bool received = false;
      while (!received && Clock::now() < deadline) {
        if (comm_run_timers(harness.manager) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        received = logins() > before;
      }
      EXPECT_TRUE(received) << "the login after the probe did not reach the session";
      plat_socket_close(fd);
    }
  });
}

TEST(TcpDiscovery, OptionsReadIntoTheConfiguration) {
  TcpLinkConfig config;
  char error[256] = {};
  ASSERT_EQ(tcp_link_parse_options("QT=127.0.0.1:5000,127.0.0.1;QW=2;NC=off;DA=no", &config, error, sizeof error), 0u)
      << error;
  EXPECT_EQ(config.query_target_count, 2);
  EXPECT_STREQ(config.query_targets[0], "127.0.0.1:5000");
  EXPECT_STREQ(config.query_targets[1], "127.0.0.1");
  EXPECT_EQ(config.query_wait_seconds, 2u);
  EXPECT_TRUE(config.query_wait_given);
  EXPECT_FALSE(config.name_check);
  EXPECT_FALSE(config.discovery);
  ASSERT_EQ(tcp_link_parse_options("", &config, error, sizeof error), 0u);
  EXPECT_TRUE(config.name_check);
  EXPECT_TRUE(config.discovery);
  EXPECT_FALSE(config.query_wait_given);
  // A wait whose milliseconds do not fit is refused, never cut.
  EXPECT_NE(tcp_link_parse_options("QueryWait=4294967", &config, error, sizeof error), 0u);
}

}  // namespace tcp_discovery_test
