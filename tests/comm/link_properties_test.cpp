// The layer's answers to the connection properties' link questions: the peer address record
// as text, a session's time-outs and encryption, and over a real TCP/IP link on loopback the
// client's address and port and the server address it reached, read from the client's own
// socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "catalog/audit_records.h"
#include "comm/comm_test_support.h"
#include "comm/link_properties.h"
#include "comm/tcp_link.h"
#include "runtime/connection_services.h"

namespace link_properties_test {

using namespace commtest;
using Clock = std::chrono::steady_clock;

// Installs the layer's link services for one test and takes them out after it.
struct LinkServicesInstalled {
  LinkServicesInstalled() { comm_install_link_services(); }
  ~LinkServicesInstalled() { comm_install_link_services(false); }
};

std::string peer_text(SessionStream* session, size_t size = 64) {
  std::string buffer(size, '\x7f');
  comm_session_peer_address_text(session, buffer.data(), buffer.size());
  return size == 0 ? buffer : std::string(buffer.c_str());
}

TEST(LinkProperties, PeerAddressRecordsFormatCutAndTerminated) {
  const uint8_t address[] = {LINK_TYPE_TCPIP, 10, '1', '0', '.', '1', '.', '2', '.', '3', '4', 0};
  const uint8_t local[] = {LINK_TYPE_TCPIP, 0, 0};
  // A record whose length byte claims more than its text: the text stops at its zero.
  const uint8_t short_text[] = {LINK_TYPE_SPX, 9, 'a', 'b', 0, 'x', 'x', 'x', 'x', 'x', 'x'};
  struct Case {
    const char* what;
    const uint8_t* record;
    size_t size;
    const char* text;
  };
  const Case cases[] = {
      {"none", nullptr, 16, ""},
      {"a local client's record", local, 16, ""},
      {"whole", address, 64, "10.1.2.34"},
      {"cut to a buffer of 8", address, 8, "10.1.2."},
      {"buffer of 1", address, 1, ""},
      {"stops at the text's zero", short_text, 64, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buffer[64];
    std::memset(buffer, 0x7f, sizeof buffer);
    comm_format_peer_address(c.record, buffer, c.size);
    EXPECT_STREQ(buffer, c.text);
  }
  char untouched = 0x7f;
  comm_format_peer_address(address, &untouched, 0);
  EXPECT_EQ(untouched, 0x7f) << "a buffer of size 0 is not written";
}

TEST(LinkProperties, SessionValuesFollowTheNegotiatedSettings) {
  in_task([] {
    LinkServicesInstalled installed;
    CommHarness harness;
    TestLink* link = harness.link(LINK_TYPE_TCPIP);
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(link, &connection);
    ASSERT_NE(session, nullptr);
    const uint8_t record[] = {LINK_TYPE_TCPIP, 10, '1', '2', '7', '.', '0', '.', '0', '.', '2', 0};
    connection->peer_address = const_cast<uint8_t*>(record);

    EXPECT_EQ(peer_text(session), "127.0.0.2");
    EXPECT_STREQ(comm_link_text(session, 128), "TCPIP");
    // A transport without ports or addresses (the test connection) answers 0 and empty.
    EXPECT_EQ(comm_link_port(session), 0);
    EXPECT_STREQ(comm_link_text(session, 194), "");

    comm_session_set_liveness_timeout(session, 45);
    comm_session_set_idle_timeout(session, 30);
    EXPECT_EQ(comm_link_value(session, 156), 45);
    EXPECT_EQ(comm_link_value(session, 220), 30);
    link->probes = false;
    EXPECT_EQ(comm_link_value(session, 156), 0) << "a link that does not probe has no liveness time-out";
    link->probes = true;

    EXPECT_FALSE(comm_link_test(session));
    ASSERT_EQ(comm_session_set_encryption(session, ENCRYPTION_SCRAMBLE, nullptr), 0);
    EXPECT_TRUE(comm_link_test(session)) << "scrambled packets count as encrypted";
    ASSERT_EQ(comm_session_set_encryption(session, ENCRYPTION_NONE, nullptr), 0);
    EXPECT_FALSE(comm_link_test(session));

    // A TDS session never probes.
    ASSERT_TRUE(connection->deliver(packet(PACKET_TYPE_TDS_LOGIN, PACKET_STATUS_END_OF_MESSAGE, {1, 2, 3})));
    EXPECT_EQ(comm_link_value(session, 156), 0);
    EXPECT_EQ(comm_link_value(session, 220), 30);

    // A session whose transport has gone answers the empty values.
    LinkConnection* kept = session->connection;
    session->connection = nullptr;
    EXPECT_EQ(peer_text(session), "");
    EXPECT_EQ(comm_link_port(session), 0);
    EXPECT_STREQ(comm_link_text(session, 194), "");
    session->connection = kept;
    connection->peer_address = nullptr;
    EXPECT_EQ(peer_text(nullptr), "");
  });
}

// A connection whose link is one session (the connection record is opaque here).
class OneSessionConnections final : public ConnectionServices {
 public:
  explicit OneSessionConnections(SessionStream* session) : session_(session) {}
  SessionStream* comm_link(const Connection*) override { return session_; }

 private:
  SessionStream* session_;
};

TEST(LinkProperties, ConnectAuditReadsThePeerThroughTheConnectionsSession) {
  in_task([] {
    {
      LinkServicesInstalled installed;
      CommHarness harness;
      TestConnection* connection = nullptr;
      SessionStream* session = harness.accept(harness.link(LINK_TYPE_TCPIP), &connection);
      ASSERT_NE(session, nullptr);
      const uint8_t record[] = {LINK_TYPE_TCPIP, 10, '1', '2', '7', '.', '0', '.', '0', '.', '3', 0};
      connection->peer_address = const_cast<uint8_t*>(record);
      OneSessionConnections connections(session);
      conn_set_services(&connections);
      auto* someone = reinterpret_cast<Connection*>(&connections);
      char address[81];
      audit_peer_services()->peer_address_text(someone, address, sizeof address);
      EXPECT_STREQ(address, "127.0.0.3");
      EXPECT_STREQ(audit_peer_services()->link_type_name(someone), "TCPIP");
      // No connection: the empty texts of a connection without a network link.
      audit_peer_services()->peer_address_text(nullptr, address, sizeof address);
      EXPECT_STREQ(address, "");
      EXPECT_STREQ(audit_peer_services()->link_type_name(nullptr), "");
      conn_set_services(nullptr);
      connection->peer_address = nullptr;
    }
    // Removed with the link services: the audit's own empty answers again.
    char address[8] = "x";
    audit_peer_services()->peer_address_text(nullptr, address, sizeof address);
    EXPECT_STREQ(address, "");
  });
}

// A running TCP/IP link on 127.0.0.1 in the harness's manager (the manager deletes it).
TcpLink* start_link(CommHarness& harness) {
  TcpLinkConfig config;
  std::snprintf(config.addresses[0], sizeof config.addresses[0], "127.0.0.1");
  config.address_count = 1;
  config.ports[0] = 0;
  config.port_count = 1;
  uint32_t status = LINK_CONSTRUCT_PENDING;
  TcpLink* link = tcp_link_create(harness.worker, harness.manager, "rowan_test", config, &status);
  if (link == nullptr) return nullptr;
  if (link->start(harness.manager->pools->default_pool, 0) != LINK_DONE) {
    delete link;
    return nullptr;
  }
  CommLockGuard guard(&harness.manager->core.links.lock);
  list_insert_before(&harness.manager->core.links.links, link);
  return link;
}

// A client socket bound to `source`, connected to 127.0.0.1:port; its own port in *port.
int connect_from(const char* source, uint16_t server_port, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  socklen_t length = sizeof from;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(from.sin_port);
  return fd;
}

TEST(LinkProperties, TcpClientsAddressAndPortAsTheClientSeesThem) {
  in_task([] {
    LinkServicesInstalled installed;
    CommHarness harness;
    TcpLink* link = start_link(harness);
    ASSERT_NE(link, nullptr);
    ASSERT_NE(link->port, 0);
    struct Case {
      const char* source;
      const char* address;  // property 129: a client on the server's own address has none
    };
    const Case cases[] = {{"127.0.0.1", ""}, {"127.0.0.2", "127.0.0.2"}};
    for (const Case& c : cases) {
      const size_t before = harness.worker->owners.size();
      uint16_t client_port = 0;
      const int fd = connect_from(c.source, link->port, &client_port);
      ASSERT_GE(fd, 0) << "connect from " << c.source << c.source;
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (harness.worker->owners.size() == before && Clock::now() < deadline) {
        if (comm_run_timers(harness.manager) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_GT(harness.worker->owners.size(), before) << "no session for the accepted connection" << c.source;
      SessionStream* session = harness.worker->owners.back()->session;
      ASSERT_NE(session, nullptr) << c.source;
      EXPECT_EQ(peer_text(session), c.address) << c.source;
      EXPECT_EQ(comm_link_port(session), client_port) << c.source;
      EXPECT_EQ(std::string(comm_link_text(session, 194)), "127.0.0.1:" + std::to_string(link->port)) << c.source;
      EXPECT_STREQ(comm_link_text(session, 128), "TCPIP") << c.source;
      ::close(fd);
    }
  });
}

}  // namespace link_properties_test
