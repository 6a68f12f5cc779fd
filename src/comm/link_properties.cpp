// The layer's CommLinkServices: see link_properties.h.
#include "comm/link_properties.h"

#include <cstring>

#include "catalog/audit_records.h"
#include "comm/comm_codes.h"
#include "comm/link.h"
#include "comm/session_stream.h"
#include "runtime/connection_services.h"

namespace {

// Only the answers picked by number in link_value and link_text need a constant here; the peer
// address, the port and the encryption test each have a method of their own.
constexpr int PROPERTY_LINK_TRANSPORT = 128;
constexpr int PROPERTY_LINK_LIVENESS = 156;
constexpr int PROPERTY_LINK_ENDPOINT = 194;
constexpr int PROPERTY_LINK_IDLE = 220;

// Holds no state of its own, so one instance serves every connection. Each method accepts a null
// session and answers with its empty or zero value.
class SessionLinkServices final : public CommLinkServices {
 public:
  void session_peer_address_text(SessionStream* session, char* buffer, size_t size) override {
    const LinkConnection* connection = session != nullptr ? session->connection : nullptr;
    // A missing connection is passed on as a null record, which the formatter turns into an empty
    // string, so the buffer is still terminated when size is above 0.
    comm_format_peer_address(connection != nullptr ? connection->peer_address : nullptr, buffer, size);
  }
  int16_t link_value(const SessionStream* session, int property) override {
    if (session == nullptr) return 0;
    if (property == PROPERTY_LINK_LIVENESS) return comm_session_liveness_timeout(session);
    if (property == PROPERTY_LINK_IDLE) return comm_session_idle_timeout(session);
    // An unknown property gives the same 0 as a time-out that is not set; a caller can't tell the
    // two apart.
    return 0;
  }
  uint16_t link_port(const SessionStream* session) override {
    return session != nullptr && session->connection != nullptr ? session->connection->peer_port() : 0;
  }
  bool link_test(const SessionStream* session) override {
    return session != nullptr && comm_session_encryption_kind(session) != ENCRYPTION_NONE;
  }
  const char* link_text(const SessionStream* session, int property) override {
    if (session == nullptr) return "";
    if (property == PROPERTY_LINK_TRANSPORT) {
      const char* name = session->link != nullptr ? comm_link_type_name(session->link->link_type()) : nullptr;
      // A session without a link and a transport without a name both become an empty string, so
      // this branch never returns null.
      return name != nullptr ? name : "";
    }
    if (property == PROPERTY_LINK_ENDPOINT) {
      return session->connection != nullptr ? session->connection->local_endpoint_text() : "";
    }
    return "";
  }
};

SessionLinkServices g_link_services;

// The connect record's peer address and transport name, read through the connection's
// session like the properties.
class SessionAuditPeer final : public AuditPeerServices {
 public:
  void peer_address_text(Connection* connection, char* buffer, size_t size) override {
    g_link_services.session_peer_address_text(session_of(connection), buffer, size);
  }
  const char* link_type_name(Connection* connection) override {
    return g_link_services.link_text(session_of(connection), PROPERTY_LINK_TRANSPORT);
  }

 private:
  static SessionStream* session_of(Connection* connection) {
    // The installed test has to come before conn_comm_link, which belongs to the connection
    // services. A null result flows on into the null-session answers above.
    return connection != nullptr && conn_services_installed() ? conn_comm_link(connection) : nullptr;
  }
};

SessionAuditPeer g_audit_peer;

}  // namespace

void comm_install_link_services(bool installed) {
  // Both pointers refer to objects with static lifetime, so the receivers own nothing and removal
  // is just a null pointer.
  comm_set_services(installed ? &g_link_services : nullptr);
  audit_set_peer_services(installed ? &g_audit_peer : nullptr);
}

void comm_format_peer_address(const uint8_t* record, char* buffer, size_t size) {
  // Must precede the write of the terminator: with size 0 there is no byte to put it in.
  if (size == 0) return;
  buffer[0] = '\0';
  if (record == nullptr) return;
  // The length byte counts the text's terminating zero; the text is never read past it.
  const size_t length = record[1];
  if (length == 0) return;
  const uint8_t* text = record + 2;
  size_t n = 0;
  while (n + 1 < length && text[n] != 0 && n + 1 < size) ++n;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}
