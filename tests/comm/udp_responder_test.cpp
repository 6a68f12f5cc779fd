// A discovery responder on loopback: a name query and a probe sent to 127.0.0.1 are
// answered, an answer to our own query is counted and wakes the waiter, a query for
// another name gets nothing. Every datagram goes to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comm/comm_test_support.h"
#include "comm/udp_responder.h"
#include "platform/socket_io.h"
#include "platform/udp_socket.h"

namespace udp_responder_test {

using namespace commtest;
using Bytes = std::vector<uint8_t>;

struct LoopbackClient {
  LoopbackClient() {
    sockaddr_storage address{};
    socklen_t length = 0;
    EXPECT_TRUE(plat_parse_address("127.0.0.1:0", &address, &length));
    uint16_t port = 0;
    EXPECT_EQ(plat_udp_open(&address, length, false, &fd, &port), 0);
  }
  ~LoopbackClient() { plat_socket_close(fd); }
  void send(const Bytes& datagram, uint16_t port) const {
    sockaddr_storage to{};
    socklen_t length = 0;
    ASSERT_TRUE(plat_parse_address("127.0.0.1", &to, &length));
    plat_address_set_port(&to, port);
    ASSERT_EQ(plat_send_to(fd, datagram.data(), static_cast<uint32_t>(datagram.size()), &to),
              static_cast<int32_t>(datagram.size()));
  }
  // The next datagram, or empty after `milliseconds` (a failure names what was awaited
  // unless nothing is expected).
  Bytes receive(const char* awaited, int32_t milliseconds = 10000) const {
    Bytes out(UDP_DATAGRAM_SIZE);
    if (!plat_socket_wait(fd, false, milliseconds)) {
      if (awaited != nullptr) ADD_FAILURE() << "timed out waiting for " << awaited;
      return {};
    }
    sockaddr_storage peer{};
    const int32_t n = plat_recv_from(fd, out.data(), static_cast<uint32_t>(out.size()), &peer);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  int fd = -1;
};

Bytes query_with_fields(const char* name) {
  Bytes q(UDP_DATAGRAM_SIZE);
  uint32_t length = udp_query_build(name, q.data(), static_cast<uint32_t>(q.size())) - 6;
  const uint8_t kinds[] = {UDP_FIELD_PORT, UDP_FIELD_NAME};
  EXPECT_TRUE(udp_fields_append(q.data(), static_cast<uint32_t>(q.size()), &length, kinds, 2));
  q.resize(length);
  return q;
}

TEST(UdpResponder, LoopbackQueryProbeAndAnswer) {
  in_task([] {
    const UdpResponderView view{"RowanSrv", 4321, 2, 2, true, true};
    int32_t error = 0;
    UdpResponder* responder = udp_responder_add("127.0.0.1:0", view, &error);
    ASSERT_NE(responder, nullptr) << error;
    ASSERT_NE(responder->port, 0);
    LoopbackClient client;

    // A name query in other letter case: the answer tag and the filled fields come back.
    const Bytes q = query_with_fields("rowansrv");
    client.send(q, responder->port);
    const Bytes answer = client.receive("the name answer");
    ASSERT_EQ(answer.size(), q.size());
    EXPECT_EQ(memcmp(answer.data(), UDP_ANSWER_TAG, UDP_TAG_LENGTH), 0);
    const size_t fields = UDP_TAG_LENGTH + 9 + 6;
    EXPECT_EQ((answer[fields + 2] << 8) | answer[fields + 3], 4321);
    EXPECT_STREQ(reinterpret_cast<const char*>(answer.data() + fields + 6), "RowanSrv");

    // A probe: the server's probe with the reply flag and its port.
    Bytes probe(UDP_DATAGRAM_SIZE);
    uint32_t length = 0;
    ASSERT_NE(udp_probe_build("client", 0, probe.data(), static_cast<uint32_t>(probe.size()), &length, false), nullptr);
    probe.resize(length);
    client.send(probe, responder->port);
    const Bytes reply = client.receive("the probe reply");
    ASSERT_TRUE(udp_probe_check(reply.data(), static_cast<uint32_t>(reply.size()), true, true));
    EXPECT_EQ(udp_probe_reply_flag(reply.data()), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 40), "RowanSrv");
    EXPECT_EQ((reply[reply.size() - 2] << 8) | reply[reply.size() - 1], 4321);

    // Another name, then a probe: only the probe is answered, so the query got nothing.
    client.send(query_with_fields("Other"), responder->port);
    client.send(probe, responder->port);
    const Bytes next = client.receive("the second probe reply");
    EXPECT_TRUE(udp_probe_check(next.data(), static_cast<uint32_t>(next.size()), true, true));

    // An answer to our name (another server of the same name) is counted.
    EXPECT_FALSE(udp_responder_wait_answer(responder, 0));
    Bytes other_answer = query_with_fields("RowanSrv");
    memcpy(other_answer.data(), UDP_ANSWER_TAG, UDP_TAG_LENGTH);
    client.send(other_answer, responder->port);
    EXPECT_TRUE(udp_responder_wait_answer(responder, 10000)) << "timed out waiting for the answer count";
    EXPECT_EQ(responder->replies.load(), 3u);
    udp_responder_stop(responder);
  });
}

TEST(UdpResponder, BadAddressAndBusyPort) {
  in_task([] {
    const UdpResponderView view{"RowanSrv", 1, 1, 2, true, true};
    int32_t error = 0;
    EXPECT_EQ(udp_responder_add("not an address", view, &error), nullptr);
    EXPECT_EQ(error, -1);
    UdpResponder* first = udp_responder_add("127.0.0.1:0", view, &error);
    ASSERT_NE(first, nullptr);
    char taken[32];
    snprintf(taken, sizeof taken, "127.0.0.1:%u", first->port);
    EXPECT_EQ(udp_responder_add(taken, view, &error), nullptr);  // mode 1: no address reuse
    EXPECT_EQ(error, SOCK_ERR_ADDRESS_IN_USE);
    udp_responder_stop(first);
  });
}

}  // namespace udp_responder_test
