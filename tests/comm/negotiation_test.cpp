// The connection negotiation: a table of client proposals against the reply and the
// session's outcome, then whole negotiations on the engine's slots, over a test connection
// (compression granted to a remote peer) and over loopback TCP with the layer's own
// packets (a refused record gets no reply, a client of a later version is offered 2 and
// gets no liveness checking, a local peer gets no compression).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "comm/negotiation.h"
#include "comm/session_compression.h"
#include "comm/session_stream.h"
#include "comm/slot_test_support.h"
#include "comm/tcp_link.h"
#include "platform/socket_io.h"
#include "values/charset_registry.h"

namespace negotiation_test {

using namespace commtest;
using namespace slottest;

// One row of the table. `client` edits a fresh request and `check` judges the reply and the
// outcome that negotiation_decide made of it. Rows are filled by position, so one that needs
// `forced` must also spell out the two members before it, as the forced-compression row does with
// 0x3, false, true.
struct Case {
  const char* name;
  std::function<void(ConnectRecord&)> client;
  std::function<void(const ConnectRecord&, const NegotiationOutcome&)> check;
  // Bit n permits encryption kind n: 0x2 leaves kind 1 alone, 0x1 leaves kind 0, 0x7 adds kind 2.
  uint32_t allowed_kinds = 0x3;  // kinds 0 and 1
  // Handed to negotiation_decide as its second argument; a local client loses the compression bit
  // 0x4 from its options.
  bool local = false;
  // Becomes the server's compression_forced default, which turns requested options 0x2 into 0x6 in
  // the reply.
  bool forced = false;
};

// Restores the start-up values the cases change.
struct ScopedNegotiationState {
  // Runs as well when a fatal assertion leaves the test early, so later tests start from the same
  // globals. It writes fixed values back and does not save what it found. List entries are
  // unlinked but not freed, because the list does not own them.
  ~ScopedNegotiationState() {
    g_comm_encryption_kinds = 0;
    g_negotiation_defaults = NegotiationDefaults{};
    while (!list_is_empty(&g_comm_encryption_list)) list_node_unlink(g_comm_encryption_list.next);
  }
};

// Calls negotiation_decide directly, with no slot or connection, so a failing row points at the
// decision rules themselves. A row changes just the fields it is about; the first row shows what
// an unedited request yields.
TEST(Negotiation, DecisionTable) {
  ScopedNegotiationState restore;
  // For rows that leave the request alone, because they vary the server's side or nothing at all.
  const auto same = [](ConnectRecord&) {};
  const std::vector<Case> cases = {
      {"plain request", same,
       [](const ConnectRecord& r, const NegotiationOutcome& o) {
         EXPECT_EQ(r.refusal, 0);
         EXPECT_EQ(r.record_length, CONNECT_RECORD_SIZE);
         EXPECT_EQ(r.version, 2);
         EXPECT_EQ(r.format, 1);
         EXPECT_EQ(r.encryption_level, 8);
         EXPECT_EQ(r.protocol_level, 6);
         EXPECT_EQ(r.packet_size, 1460);
         // The row sets neither time-out: 120 and 240 are the server values that the loop below
         // passes to negotiation_decide.
         EXPECT_EQ(r.liveness_timeout, 120);
         EXPECT_EQ(r.idle_timeout, 240);
         EXPECT_EQ(r.interface_version, 2600);
         EXPECT_EQ(r.marker34, 1);
         EXPECT_EQ(r.connection_id_low, 0x11223344u);
         EXPECT_EQ(r.connection_id_high, 0x55667788u);
         EXPECT_STREQ(std::string(r.charset_name, 4).c_str(), "utf8");
         // The reply carries two names: charset_name gives back the client's own, while
         // second_name is the server's default character set, read here from the default locale.
         EXPECT_EQ(std::string(r.second_name), g_cset_entries[cset_default_locale()->charset].name);
         EXPECT_EQ(o.charset, cset_number(cset_process_registry()->find_charset("utf8")));
         EXPECT_FALSE(o.charset_unknown);
       }},
      {"packet size 100", [](ConnectRecord& c) { c.packet_size = 100; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.packet_size, 300); }},
      {"packet size 20000", [](ConnectRecord& c) { c.packet_size = 20000; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.packet_size, 16000); }},
      {"packet size 8000", [](ConnectRecord& c) { c.packet_size = 8000; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.packet_size, 8000); }},
      {"version 5", [](ConnectRecord& c) { c.version = 5; },
       [](const ConnectRecord& r, const NegotiationOutcome&) {
         // A newer client is not turned away. The reply names version 2 and gives the reason in
         // `refusal`, and the TCP test below finds the session of such a client still on its slot.
         EXPECT_EQ(r.version, 2);
         // The next row adds format 1, which by itself gives NEGOTIATION_FORMAT_UNKNOWN, and still
         // expects this code: a later check must not overwrite a reason already set.
         EXPECT_EQ(r.refusal, NEGOTIATION_VERSION_OFFERED);
       }},
      {"version 5 and format 1: the first reason stays",
       [](ConnectRecord& c) { c.version = 5, c.format = 1; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.refusal, NEGOTIATION_VERSION_OFFERED); }},
      {"format 1", [](ConnectRecord& c) { c.format = 1; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.refusal, NEGOTIATION_FORMAT_UNKNOWN); }},
      {"format 2", [](ConnectRecord& c) { c.format = 2; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.refusal, 0); }},
      {"level 9", [](ConnectRecord& c) { c.protocol_level = 9; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.protocol_level, 7); }},
      {"liveness 60", [](ConnectRecord& c) { c.liveness_timeout = 60; },
       [](const ConnectRecord& r, const NegotiationOutcome& o) {
         // The client's 60 wins over the server's 120, and the reply and the outcome have to agree
         // on it. The row after this one sends 0, which must stay 0 and not be taken as a request
         // for the default.
         EXPECT_EQ(r.liveness_timeout, 60);
         EXPECT_EQ(o.liveness_timeout, 60);
       }},
      {"liveness 0", [](ConnectRecord& c) { c.liveness_timeout = 0; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.liveness_timeout, 0); }},
      {"idle 10 at level 6", [](ConnectRecord& c) { c.idle_timeout = 10; },
       [](const ConnectRecord& r, const NegotiationOutcome& o) {
         // The idle time-out counts from protocol level 6 on. The next row sends the same 10 at
         // level 5 and gets the server's 240.
         EXPECT_EQ(r.idle_timeout, 10);
         EXPECT_EQ(o.idle_timeout, 10);
       }},
      {"idle 10 at level 5: the default", [](ConnectRecord& c) { c.idle_timeout = 10, c.protocol_level = 5; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.idle_timeout, 240); }},
      {"kind 0 when only kind 1 is allowed", same,
       [](const ConnectRecord& r, const NegotiationOutcome& o) {
         // The mask 0x2 rules out kind 0, so the client is moved up to scrambling. The change
         // shows in encryption_kind alone and is no refusal.
         EXPECT_EQ(r.encryption_kind, ENCRYPTION_SCRAMBLE);
         EXPECT_EQ(o.encryption_kind, ENCRYPTION_SCRAMBLE);
         EXPECT_EQ(r.refusal, 0);
       },
       0x2},
      {"kind 1 allowed", [](ConnectRecord& c) { c.encryption_kind = 1; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.encryption_kind, 1); }},
      {"kind 1 refused, level 6", [](ConnectRecord& c) { c.encryption_kind = 1; },
       [](const ConnectRecord& r, const NegotiationOutcome&) {
         // With the mask 0x1 a request for kind 1 falls back to kind 0, and at this encryption
         // level that passes without a reason code.
         EXPECT_EQ(r.encryption_kind, 0);
         EXPECT_EQ(r.refusal, 0);
       },
       0x1},
      {"kind 1 refused, level 8", [](ConnectRecord& c) { c.encryption_kind = 1, c.encryption_level = 8; },
       [](const ConnectRecord& r, const NegotiationOutcome&) {
         EXPECT_EQ(r.encryption_kind, 0);
         // Same mask and same fallback as the row before; it is the client's encryption_level of 8
         // that turns it into a reported refusal.
         EXPECT_EQ(r.refusal, NEGOTIATION_ENCRYPTION_REFUSED);
       },
       0x1},
      {"kind 2 is never granted (no library)", [](ConnectRecord& c) { c.encryption_kind = 2, c.encryption_level = 8; },
       [](const ConnectRecord& r, const NegotiationOutcome& o) {
         // The mask 0x7 does permit kind 2, so the mask alone is not enough to have it granted.
         // The row leaves open which kind takes its place.
         EXPECT_NE(r.encryption_kind, 2);
         EXPECT_NE(o.encryption_kind, 2u);
         EXPECT_EQ(r.refusal, NEGOTIATION_ENCRYPTION_REFUSED);
       },
       0x7},
      {"compression asked", [](ConnectRecord& c) { c.options = 0x6; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.options, 0x6u); }},
      {"compression asked by a local client", [](ConnectRecord& c) { c.options = 0x7; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.options, 0x3u); }, 0x3, true},
      {"compression without the ability", [](ConnectRecord& c) { c.options = 0x4; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.options, 0u); }},
      {"compression forced by the server", [](ConnectRecord& c) { c.options = 0x2; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.options, 0x6u); }, 0x3, false, true},
      {"threshold 500", [](ConnectRecord& c) { c.compression_threshold = 500; },
       [](const ConnectRecord& r, const NegotiationOutcome&) { EXPECT_EQ(r.compression_threshold, 500); }},
      {"unknown character set", [](ConnectRecord& c) { std::memcpy(c.charset_name, "no-such-set", 11); },
       [](const ConnectRecord& r, const NegotiationOutcome& o) {
         // An unknown name does not stop the decision: it is flagged in the outcome with charset
         // 0, and the rest of the reply is filled in as usual.
         EXPECT_TRUE(o.charset_unknown);
         EXPECT_EQ(o.charset, 0);
         EXPECT_EQ(r.refusal, 0);  // the negotiation sets 2 after the encryption step
       }},
      {"the default character set's name", [](ConnectRecord& c) { std::memcpy(c.charset_name, "default\0\0\0\0", 11); },
       [](const ConnectRecord&, const NegotiationOutcome& o) { EXPECT_FALSE(o.charset_unknown); }},
      {"a 30-character name is echoed whole",
       [](ConnectRecord& c) { std::memset(c.charset_name, 'x', 30); },
       [](const ConnectRecord& r, const NegotiationOutcome&) {
         EXPECT_EQ(std::string(r.charset_name, 30), std::string(30, 'x'));
         // The string above is built by length and would not notice a missing terminator, so the
         // byte after the name is checked by itself.
         EXPECT_EQ(r.charset_name[30], '\0');
       }},
      {"level 1 skips the character set", [](ConnectRecord& c) { c.protocol_level = 1; std::memcpy(c.charset_name, "zzz", 3); },
       [](const ConnectRecord&, const NegotiationOutcome& o) { EXPECT_FALSE(o.charset_unknown); }},
  };
  for (const Case& c : cases) {
    // A new request for each row, so that the edits of one row cannot reach the next.
    ConnectRecord client = connect_request();
    // All eight bytes of the two halves differ, so swapped halves or a wrong byte order would show
    // in the first row.
    client.connection_id_low = 0x11223344u;
    client.connection_id_high = 0x55667788u;
    c.client(client);
    // Both globals are written for each row, including those that use the defaults; otherwise a
    // mask or a forced flag would carry over from the row before.
    g_comm_encryption_kinds = c.allowed_kinds;
    g_negotiation_defaults.compression_forced = c.forced;
    ConnectRecord reply;
    NegotiationOutcome outcome;
    negotiation_decide(client, c.local, 120, 240, &reply, &outcome);
    // The checks run inside lambdas, where a failure shows only the line, so the trace adds the
    // row's name. They use EXPECT, which lets the remaining rows run after a failure.
    SCOPED_TRACE(c.name);
    c.check(reply, outcome);
  }
}

// Kind 5 has no bit in the mask 0x2 and cannot be granted. The client is given the kind of the
// entry on the list instead, with refusal 0, so an unknown kind is replaced and not reported.
TEST(Negotiation, TheFirstListEntryDecidesARefusedKind) {
  ScopedNegotiationState restore;
  CommEncryptionEntry scramble;
  scramble.kind = ENCRYPTION_SCRAMBLE;
  list_insert_before(&g_comm_encryption_list, &scramble);
  g_comm_encryption_kinds = 0x2;
  ConnectRecord client = connect_request();
  client.encryption_kind = 5;  // no such kind
  ConnectRecord reply;
  NegotiationOutcome outcome;
  negotiation_decide(client, false, 120, 240, &reply, &outcome);
  EXPECT_EQ(reply.encryption_kind, ENCRYPTION_SCRAMBLE);
  EXPECT_EQ(reply.refusal, 0);
  // The entry lives on this stack frame and is destroyed before `restore`, which was declared
  // first. It has to leave the list here, or the destructor would walk into a dead node.
  list_node_unlink(&scramble);
}

// ---- Whole negotiations on the engine's slots ----------------------------------------------

// A peer-address record of a remote client (type 6, "10.1.2.3").
uint8_t g_remote_peer[] = {6, 9, '1', '0', '.', '1', '.', '2', '.', '3', 0};

// Drives one session by hand: no service thread is asked for, so the test runs the passes itself
// with pump_until. The single request combines an unknown character set with large sizes and short
// time-outs, to show that the refusal code does not hold back the other grants.
TEST(NegotiationOnASlot, RemoteClientGetsCompressionAndItsPacketSize) {
  ScopedNegotiationState restore;
  with_workers(TaskMode::Fiber, 1, [] {
    SlotHarness h(1460);
    TestConnection* connection = nullptr;
    SessionStream* session = h.accept(&connection);
    ASSERT_NE(session, nullptr);
    // Must be in place before the request is delivered: the decision asks whether the peer is
    // local, and a local one would lose the compression checked below.
    connection->peer_address = g_remote_peer;
    // The request is delivered only after the session has started a receive, so that there is a
    // read for it to complete.
    h.pump_until("the first read", [&] { return connection->receives_started > 0; });
    ConnectRecord client = connect_request();
    client.options = 0x6;
    client.packet_size = 8000;
    // Above the cap for the size asked: 8000 * 4 / 5 = 6400, so 7000 is cut. The table's 500 went
    // through unchanged.
    client.compression_threshold = 7000;
    client.liveness_timeout = 40;
    client.idle_timeout = 7;
    std::memcpy(client.charset_name, "no-such-set", 11);
    ASSERT_TRUE(connection->deliver(connect_packet(client)));
    wait_for("the reply", [&] { return !connection->sent_packets().empty(); });
    ConnectRecord reply;
    ASSERT_TRUE(decode_reply(connection->sent_packets()[0], &reply));
    EXPECT_EQ(reply.refusal, NEGOTIATION_CHARSET_UNKNOWN);
    EXPECT_EQ(reply.options, 0x6u);
    EXPECT_EQ(reply.packet_size, 8000);
    EXPECT_EQ(reply.compression_threshold, 6400);  // capped at 4/5 of the packet size
    EXPECT_TRUE(comm_session_compression_on(session));
    // Read from the session and not from the reply: it began at the harness's 1460, so 8000 shows
    // that the granted size was really applied.
    EXPECT_EQ(session->packet_size, 8000);
    EXPECT_EQ(comm_session_negotiation_status(session), NEGOTIATION_CHARSET_UNKNOWN);
    EXPECT_EQ(comm_session_protocol_level(session), 6);
    EXPECT_EQ(comm_session_idle_timeout(session), 7);
    // Status 2 still starts liveness checking, at a quarter of the time-out (the reply may
    // leave before the session switches it on).
    EXPECT_TRUE(wait_for("liveness checking", [&] { return (session->stream_flags.load() & STREAM_FLAG_LIVENESS) != 0; }));
    // A quarter of the 40 the client asked for.
    EXPECT_EQ(session->liveness_interval, 10);
    connection->peer_address = nullptr;
    // Ends the session as a lost connection would; the harness goes out of scope next, so the test
    // first pumps until no slot is in use.
    session_connection_lost(session);
    h.pump_until("the slot to be free", [&] { return h.slots_in_use() == 0; });
  });
}

// ---- Over loopback TCP -----------------------------------------------------------------------

int connect_loopback(uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // ASSERT macros cannot be used in a function that returns a value, so a failure is only recorded
  // here and the caller goes on with whatever `fd` holds, -1 if it was never set.
  EXPECT_TRUE(plat_parse_address("127.0.0.1", &address, &length));
  plat_address_set_port(&address, port);
  int fd = -1;
  EXPECT_EQ(plat_tcp_connect(&address, length, &fd, false), 0);
  return fd;
}

void send_bytes(int fd, const Bytes& bytes) {
  size_t done = 0;
  // One send may take fewer bytes than offered; the loop goes on from `done` until the whole
  // packet is out.
  while (done < bytes.size()) {
    const int32_t n = plat_send(fd, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// One whole packet from the socket (cut by the length in bytes 2-3); empty when the
// server closed the connection first.
Bytes read_packet(int fd) {
  Bytes bytes;
  // Four bytes are enough to learn the length. After that `want` becomes the size of the whole
  // packet with those four included: bytes 2-3 of 0x02 0x00 mean 512 in all, 508 still to come.
  size_t want = 4;
  while (bytes.size() < want) {
    // A wait that fails gives the same empty result as a closed connection.
    if (!plat_socket_wait(fd, false, 10000)) return {};
    uint8_t buffer[512];
    // Asks for no more than is missing, so the start of a following packet stays in the socket for
    // the next call.
    const int32_t n = plat_recv(fd, buffer, static_cast<uint32_t>(std::min<size_t>(sizeof buffer, want - bytes.size())));
    if (n <= 0) return {};
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() >= 4) want = static_cast<size_t>((bytes[2] << 8) | bytes[3]);
    // A length smaller than the header would end the loop at once and pass the four bytes off as a
    // packet.
    if (want < 4) return {};
  }
  return bytes;
}

struct LoopbackLink {
  explicit LoopbackLink(SlotHarness& h) {
    TcpLinkConfig config;
    std::snprintf(config.addresses[0], sizeof config.addresses[0], "127.0.0.1");
    config.address_count = 1;
    config.port_count = 1;  // port 0: an ephemeral one
    uint32_t status = LINK_CONSTRUCT_PENDING;
    link = tcp_link_create(h.worker, h.manager, "rowan_test", config, &status);
    EXPECT_NE(link, nullptr);
    if (link == nullptr) return;
    EXPECT_EQ(link->start(h.manager->pools->default_pool, 0), LINK_DONE);
    // The manager is shared with the service thread, so its list of links is changed under the
    // lock.
    CommLockGuard guard(&h.manager->core.links.lock);
    list_insert_before(&h.manager->core.links.links, link);
  }
  TcpLink* link = nullptr;
};

// Three clients, one after another. Each block waits for its slot to be free before the next
// begins, so the counts of slots and events belong to one client at a time. The service thread
// works alongside, hence wait_for in place of pump_until.
TEST(NegotiationOverTcp, RepliesRefusalsAndNoReplyForABadRecord) {
  ScopedNegotiationState restore;
  with_workers(TaskMode::Fiber, 2, [] {
    SlotHarness h(1460, true);  // the service thread runs the passes
    LoopbackLink loopback(h);
    ASSERT_NE(loopback.link, nullptr);
    // Read after the link has started, since the configuration asked for port 0 and the real
    // number is known only then.
    const uint16_t port = loopback.link->port;

    // Accepted: the reply, then a request reaches the request service.
    {
      const int fd = connect_loopback(port);
      ConnectRecord client = connect_request();
      // The same options that the remote client above kept in full; here bit 0x4 is taken away.
      client.options = 0x6;  // a local client: compression withdrawn
      client.connection_id_low = 77;
      send_bytes(fd, connect_packet(client));
      ConnectRecord reply;
      ASSERT_TRUE(decode_reply(read_packet(fd), &reply));
      EXPECT_EQ(reply.refusal, 0);
      EXPECT_EQ(reply.options, 0x2u);
      EXPECT_EQ(reply.connection_id_low, 77u);
      // Sent only after the reply has been read, so it arrives as an ordinary request on a
      // negotiated session.
      send_bytes(fd, data_packet(PACKET_STATUS_END_OF_MESSAGE, item(STREAM_ITEM_TEXT, {'h', 'i'})));
      wait_for("the request", [&] { return h.services.count(SLOT_EVENT_REQUEST) == 1; });
      plat_socket_close(fd);
      wait_for("the session end", [&] { return h.services.count(SLOT_EVENT_SESSION_END) == 1; });
      wait_for("the slot to be free", [&] { return h.slots_in_use() == 0; });
    }
    // A later version: offered 2 with status 1; no liveness checking.
    {
      const int fd = connect_loopback(port);
      ConnectRecord client = connect_request();
      client.version = 5;
      send_bytes(fd, connect_packet(client));
      ConnectRecord reply;
      ASSERT_TRUE(decode_reply(read_packet(fd), &reply));
      EXPECT_EQ(reply.version, 2);
      EXPECT_EQ(reply.refusal, NEGOTIATION_VERSION_OFFERED);
      wait_for("the session on the slot", [&] { return h.slots_in_use() == 1; });
      {
        // The service thread may change the list of sessions at any time, so the session is found
        // and read under the lock. The inner block releases it before the close and the wait.
        CommLockGuard guard(&h.manager->core.lock);
        ASSERT_FALSE(list_is_empty(&h.manager->core.active_sessions));
        // The first node is this client's session, because the previous client's slot was free
        // before this one connected.
        auto* session = static_cast<SessionStream*>(h.manager->core.active_sessions.next);
        // Unlike the unknown character set in the slot test, which still starts liveness checking,
        // an offered version leaves it off.
        EXPECT_EQ(session->stream_flags.load() & STREAM_FLAG_LIVENESS, 0);
      }
      plat_socket_close(fd);
      wait_for("the slot to be free", [&] { return h.slots_in_use() == 0; });
    }
    // A record that fails validation (packet size 299): no reply, the connection closes.
    {
      const int fd = connect_loopback(port);
      ConnectRecord client = connect_request();
      // One below the smallest size. The table raises 100 to 300 when the decision is called
      // directly; over a connection the record is rejected before it gets that far.
      client.packet_size = 299;
      send_bytes(fd, connect_packet(client));
      EXPECT_TRUE(read_packet(fd).empty());
      // The client's socket is still open here, so it is the server that ended the session.
      wait_for("the slot to be free", [&] { return h.slots_in_use() == 0; });
      plat_socket_close(fd);
    }
    // Shows that the service thread ran passes, since this test never pumps.
    EXPECT_GT(h.worker->passes(), 0u);
  });
}

}  // namespace negotiation_test
