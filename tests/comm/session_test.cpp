// The protocol session's receive path: packet types by protocol generation, the owner's
// events in order, cancels, end of message, refused and malformed packets.
#include <gtest/gtest.h>

#include "comm/comm_test_support.h"
#include "comm/stream_items.h"

namespace session_test {

using namespace commtest;

// Byte 0 is a length prefix for the 106-byte record after it, so a record field at offset n sits
// at index n + 1 here. The packet size goes in low byte first: 1460 is 0x05B4, giving 0xB4 at
// index 23 and 0x05 at index 24.
Bytes connect_body(uint16_t packet_size = 1460) {
  Bytes body(107, 0);
  body[0] = 106;
  body[1] = 106;  // record length, little-endian
  body[3] = 2;    // version
  body[7] = 8;    // encryption level
  body[21] = 2;   // protocol level
  body[23] = static_cast<uint8_t>(packet_size);
  body[24] = static_cast<uint8_t>(packet_size >> 8);
  return body;
}

Bytes native_connect() { return scrambled(PACKET_TYPE_CONNECT, 0, connect_body()); }
Bytes tds(uint8_t type, uint8_t status, const Bytes& body = {1, 2, 3}) { return packet(type, status, body); }
Bytes data(uint8_t status) { return data_packet(status, item(5, {1, 2})); }

// One row: the packets go to a fresh session in order, and once the last is delivered the owner
// must have seen exactly `events`, in that order.
struct Sequence {
  const char* name;
  std::vector<Bytes> packets;
  std::vector<int32_t> events;
  int32_t status;  // comm_session_status after the packets
  bool tds_allowed = true;
};

// Each row gets its own harness, so no event or status carries over between rows. Three results
// are checked together: what the owner was told, the status the session reports and whether the
// connection was closed.
TEST(SessionReceive, PacketSequencesRaiseTheOwnersEvents) {
  const uint8_t EOM = PACKET_STATUS_END_OF_MESSAGE;
  // Event 1 marks the start of a message, not each packet: after the request, data with the end,
  // data without, data with and data with make three messages, so that row expects 1 three times.
  // Where event 3 appears it is the last one, because it ends the session.
  const std::vector<Sequence> cases = {
      {"native request", {native_connect()}, {7}, SESSION_STATUS_OPEN},
      {"native request then a one-packet message", {native_connect(), data(EOM)}, {7, 1}, SESSION_STATUS_OPEN},
      {"a message in two packets raises one event", {native_connect(), data(0), data(EOM)}, {7, 1},
       SESSION_STATUS_OPEN},
      {"two messages", {native_connect(), data(EOM), data(0), data(EOM), data(EOM)}, {7, 1, 1, 1},
       SESSION_STATUS_OPEN},
      {"native first packet of a TDS type", {tds(1, EOM)}, {3}, SESSION_STATUS_ENDED},
      {"native session receiving a TDS data packet", {native_connect(), tds(4, EOM)}, {7, 3}, SESSION_STATUS_ENDED},
      {"TDS login then a request", {tds(2, EOM), tds(1, EOM)}, {1, 1}, SESSION_STATUS_OPEN},
      {"TDS login refused by the link", {tds(2, EOM)}, {3}, SESSION_STATUS_ENDED, false},
      {"TDS session receiving a native data packet", {tds(2, EOM), data(EOM)}, {1, 3}, SESSION_STATUS_ENDED},
      {"type 15 before the login", {tds(15, EOM)}, {1}, SESSION_STATUS_OPEN},
      {"type 18", {tds(18, EOM)}, {3}, SESSION_STATUS_ENDED},
      {"type 20 after a login", {tds(2, EOM), tds(20, EOM)}, {1, 3}, SESSION_STATUS_ENDED},
      {"type 23", {tds(23, 0)}, {3}, SESSION_STATUS_ENDED},
      {"type 27 never on a session", {packet(PACKET_TYPE_DISCOVERY, 0, {1, 2, 3, 4, 5})}, {3}, SESSION_STATUS_ENDED},
      {"an unknown type", {packet(99, 0, {1})}, {3}, SESSION_STATUS_ENDED},
      {"unscrambled connection request", {packet(PACKET_TYPE_CONNECT, 0, connect_body())}, {3},
       SESSION_STATUS_ENDED},
      {"data before the connection request", {data(EOM)}, {3}, SESSION_STATUS_ENDED},
      {"compressed data not agreed", {native_connect(), data_packet(EOM | PACKET_STATUS_COMPRESSED, {1, 2, 3})},
       {7, 3}, SESSION_STATUS_ENDED},
      {"attention", {tds(2, EOM), tds(6, 0, {})}, {1, 6}, SESSION_STATUS_CANCEL_RECEIVED},
      {"urgent with attention", {native_connect(), tds(16, PACKET_STATUS_ATTENTION, {})}, {7, 6},
       SESSION_STATUS_CANCEL_RECEIVED},
      {"urgent without attention", {native_connect(), tds(16, 0, {})}, {7, 6}, SESSION_STATUS_OPEN},
      {"liveness packets raise nothing", {native_connect(), packet(PACKET_TYPE_LIVENESS, 0, {})}, {7},
       SESSION_STATUS_OPEN},
      {"packets after the drop are not read", {tds(19, 0), native_connect(), data(EOM)}, {3},
       SESSION_STATUS_ENDED},
      // A session speaks the protocol of its first packet: the other's first packet later
      // is a protocol error.
      {"native session receiving a TDS login", {native_connect(), tds(2, EOM)}, {7, 3}, SESSION_STATUS_ENDED},
      {"TDS session receiving a connection request", {tds(2, EOM), native_connect()}, {1, 3}, SESSION_STATUS_ENDED},
      {"scrambled data packet", {native_connect(), scrambled(PACKET_TYPE_DATA, EOM, item(5, {9}))}, {7, 1},
       SESSION_STATUS_OPEN},
  };
  in_task([&] {
    for (const Sequence& c : cases) {
      CommHarness harness;
      TestLink& link = *harness.link();
      link.tds = c.tds_allowed;
      TestConnection* connection = nullptr;
      RecordingOwner* owner = nullptr;
      SessionStream* session = harness.accept(&link, &connection, &owner);
      ASSERT_NE(session, nullptr) << c.name;
      // The results are not checked because some rows contain refused packets, and the row for
      // packets after a drop must keep delivering to show that the event list stays at 3.
      for (const Bytes& p : c.packets) connection->deliver(p);
      EXPECT_EQ(owner->events(), c.events) << c.name;
      EXPECT_EQ(comm_session_status(session), c.status) << c.name;
      EXPECT_EQ(connection->closed, c.status == SESSION_STATUS_ENDED) << c.name;
    }
  });
}

// A refusal has two message numbers. With diagnostics on, the line is the session variant, whose
// text takes the session number; with them off it is the plain one. Each cause runs both ways with
// the same packets.
TEST(SessionReceive, RefusalsWriteTheirLinesAndDiagnosticTwins) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    bool diagnostics;
    MessageNumber expected;
    bool tds_allowed;
  };
  const std::vector<Case> cases = {
      {"unscrambled request", {packet(PACKET_TYPE_CONNECT, 0, connect_body())}, false, MSG_COMM_CONNECT_NOT_SCRAMBLED,
       true},
      {"unscrambled request, diagnostics", {packet(PACKET_TYPE_CONNECT, 0, connect_body())}, true,
       MSG_COMM_SESSION_CONNECT_NOT_SCRAMBLED, true},
      {"TDS refused", {tds(2, 1)}, false, MSG_COMM_TDS_REFUSED, false},
      {"TDS refused, diagnostics", {tds(2, 1)}, true, MSG_COMM_SESSION_TDS_REFUSED, false},
      {"compression", {native_connect(), data_packet(0x41, {1})}, false, MSG_COMM_COMPRESSION_NOT_AGREED, true},
      {"compression, diagnostics", {native_connect(), data_packet(0x41, {1})}, true,
       MSG_COMM_SESSION_COMPRESSION_NOT_AGREED, true},
  };
  in_task([&] {
    for (const Case& c : cases) {
      CommHarness harness;
      // Assigned in every pass, to false as well as true, so a row does not depend on the setting
      // the row before it left.
      callback_log().diagnostics = c.diagnostics;
      TestLink& link = *harness.link();
      link.tds = c.tds_allowed;
      TestConnection* connection = nullptr;
      SessionStream* session = harness.accept(&link, &connection);
      for (const Bytes& p : c.packets) connection->deliver(p);
      const std::string expected = c.diagnostics ? message_text(c.expected, comm_session_number(session))
                                                 : message_text(c.expected);
      EXPECT_TRUE(has_line(take_lines(), expected)) << expected << c.name;
    }
  });
}

// Uses the request that opens a session elsewhere in these tests. With no scrambler set it must be
// refused, and the owner sees event 3 alone, without event 7 first.
TEST(SessionReceive, ObfuscatedPacketsNeedTheObfuscation) {
  in_task([] {
    CommHarness harness;
    comm_set_packet_scrambler(nullptr);
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(&link, &connection, &owner);
    EXPECT_FALSE(connection->deliver(native_connect()));
    EXPECT_EQ(owner->events(), std::vector<int32_t>{3});
    EXPECT_EQ(comm_session_status(session), SESSION_STATUS_ENDED);
    EXPECT_TRUE(has_line(take_lines(), message_text(MSG_COMM_SCRAMBLING_UNAVAILABLE)));
  });
}

// The stored record is the packet body without its length prefix, in plain bytes: 107 bytes in,
// 106 out. The comparison covers the whole record, so an error in any byte shows.
TEST(SessionReceive, ConnectionRequestIsStoredUnscrambled) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(&link, &connection);
    Bytes body = connect_body(4000);
    // Gives five neighbouring bytes different nonzero values, 142 to 146, in a part of the body
    // that is otherwise zero, so a shifted copy would not match.
    for (size_t i = 45; i < 50; ++i) body[i] = static_cast<uint8_t>('a' + i);
    ASSERT_TRUE(connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, body)));
    uint32_t length = 0;
    const uint8_t* record = comm_session_client_params(session, &length);
    ASSERT_EQ(length, 106u);
    EXPECT_EQ(Bytes(record, record + length), Bytes(body.begin() + 1, body.end()));
    // A second request replaces the first.
    Bytes shorter = connect_body();
    // The prefix byte still says 106 although only 75 bytes now follow it: the length expected
    // below comes from the packet, not from that byte.
    shorter.resize(76);
    ASSERT_TRUE(connection->deliver(scrambled(PACKET_TYPE_CONNECT, 0, shorter)));
    record = comm_session_client_params(session, &length);
    EXPECT_EQ(Bytes(record, record + length), Bytes(shorter.begin() + 1, shorter.end()));
  });
}

// Packets whose length bytes do not describe them drop the session before a byte of the
// body is read.
TEST(SessionReceive, MalformedPacketsDropTheSession) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The length sits in bytes 2 and 3, high byte first, and counts the header too, as the four-byte
  // packet below with 0, 4 shows. Changing byte 3 alone therefore moves the claimed length by
  // small steps, while 0xFF in byte 2 claims at least 65280 bytes.
  Bytes longer_field = data(1);
  longer_field[3] = static_cast<uint8_t>(longer_field[3] + 10);  // length says 10 more than came
  Bytes shorter_field = data(1);
  shorter_field[3] = static_cast<uint8_t>(shorter_field[3] - 1);
  Bytes huge_field = data(1);
  huge_field[2] = 0xFF;
  Bytes tds_short = {4, 1, 0, 6, 0, 0};                            // TDS type, 6 bytes < its 8-byte header
  Bytes connect_without_record = {PACKET_TYPE_CONNECT, 0x20, 0, 4};  // no length byte
  const std::vector<Case> cases = {
      {"length field beyond the bytes", longer_field},
      {"length field short of the bytes", shorter_field},
      {"length field beyond the buffer", huge_field},
      {"three bytes", {24, 1, 0}},
      {"TDS packet shorter than its header", tds_short},
      {"connection request without a record", connect_without_record},
  };
  in_task([&] {
    for (const Case& c : cases) {
      CommHarness harness;
      TestLink& link = *harness.link();
      TestConnection* connection = nullptr;
      RecordingOwner* owner = nullptr;
      SessionStream* session = harness.accept(&link, &connection, &owner);
      // A prefix test on the row's name: the three length rows need an open session, since data
      // before the connection request ends the session anyway and would hide whether the length
      // was checked. The other three are tried as the first packet. Renaming a row can change its
      // setup.
      if (std::string(c.name).rfind("length", 0) == 0) connection->deliver(native_connect());
      EXPECT_FALSE(connection->deliver(c.bytes)) << c.name;
      const std::vector<int32_t> events = owner->events();
      // back() on an empty vector is undefined, so a missing event must stop the test here. Only
      // the last event is compared, because the rows opened with a request have event 7 in front.
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back(), SESSION_EVENT_ENDED) << c.name;
      EXPECT_EQ(comm_session_status(session), SESSION_STATUS_ENDED) << c.name;
    }
  });
}

// A packet that continues a message while its reader waits raises event 14; one that starts a
// message raises event 1.
TEST(SessionReceive, ReaderWaitingGetsMoreDataEvent) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(&link, &connection, &owner);
    connection->deliver(native_connect());
    connection->deliver(data_packet(0, item(7, {1})));
    // The reader takes the first packet's item, then waits; the second packet arrives while
    // it waits.
    owner->on_wait = [&](int) { return connection->deliver(data_packet(1, item(8, {2, 3}))); };
    StreamItemRecord first, second;
    ASSERT_EQ(stream_get_item(session, &first), STREAM_OK);
    // The stream has run dry here, so this call goes through on_wait, which delivers the second
    // packet from inside the read. Its true result makes the read try again.
    ASSERT_EQ(stream_get_item(session, &second), STREAM_OK);
    EXPECT_EQ(first.code, 7);
    EXPECT_EQ(second.code, 8);
    EXPECT_EQ(owner->events(), (std::vector<int32_t>{7, 1, 14}));
    int32_t status = -1;
    EXPECT_TRUE(stream_message_read(session, &status));
    EXPECT_EQ(status, STREAM_OK);
    // The next message starts afresh: event 1.
    owner->on_wait = nullptr;
    connection->deliver(data(1));
    EXPECT_EQ(owner->events(), (std::vector<int32_t>{7, 1, 14, 1}));
  });
}

// Three packets follow the login: the attention and the urgent packet with attention are counted
// as cancels, the urgent one without it is not, so the count is 2.
TEST(SessionReceive, CancelJumpsTheReaderAndCounts) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(&link, &connection);
    connection->deliver(tds(2, 1));
    uint8_t type = 0, status = 0;
    uint16_t length = 0;
    const uint8_t* body = nullptr;
    ASSERT_EQ(stream_get_packet(session, &type, &status, &length, &body), STREAM_OK);
    EXPECT_EQ(type, PACKET_TYPE_TDS_LOGIN);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(body[2], 3);
    connection->deliver(tds(6, 0, {}));
    connection->deliver(tds(16, PACKET_STATUS_ATTENTION, {}));
    connection->deliver(tds(16, 0, {}));
    EXPECT_EQ(session->cancel_count, 2u);
    // Comparing with the full mask requires both bits; a plain nonzero test would pass with one
    // alone.
    EXPECT_EQ(session->event_word.load() & (EVENT_BIT_CANCEL | EVENT_BIT_CANCEL_BY_ATTENTION),
              EVENT_BIT_CANCEL | EVENT_BIT_CANCEL_BY_ATTENTION);
    // Discarding the message reports the cancel; reservations refuse while it is pending.
    EXPECT_EQ(stream_skip_message(session, 1), STREAM_FAILURE);
    uint8_t* at = nullptr;
    EXPECT_EQ(stream_item_reserve(session, 2, &at, PACKET_TYPE_DATA, 0), 2);
  });
}

// Items 1 and 2 are queued and 3 comes after the skip with the end of the message; all three must
// vanish. Item 4 is the next message, so reading it shows that the discarding stopped at the right
// packet.
TEST(SessionReceive, SkipMessageDropsUpToTheEndPacket) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    SessionStream* session = harness.accept(&link, &connection);
    connection->deliver(native_connect());
    connection->deliver(data_packet(0, item(1, {})));
    connection->deliver(data_packet(0, item(2, {})));
    // Nothing with end of message yet: the rest is discarded when it comes.
    EXPECT_EQ(stream_skip_message(session, 0), STREAM_OK);
    // The flag carries the skip over to packets that have not arrived yet; without it item 3 would
    // be the next one read.
    EXPECT_NE(session->stream_flags.load() & STREAM_FLAG_DISCARDING, 0);
    connection->deliver(data_packet(1, item(3, {})));
    connection->deliver(data_packet(1, item(4, {})));
    StreamItemRecord next;
    ASSERT_EQ(stream_get_item(session, &next), STREAM_OK);
    EXPECT_EQ(next.code, 4);
    int32_t status = -1;
    // Readiness needs a whole message: false with nothing queued, still false with item 5 alone,
    // true once item 6 brings the end.
    EXPECT_FALSE(stream_message_ready(session, &status));
    connection->deliver(data_packet(0, item(5, {})));
    EXPECT_FALSE(stream_message_ready(session, &status));
    connection->deliver(data_packet(1, item(6, {})));
    EXPECT_TRUE(stream_message_ready(session, &status));
  });
}

TEST(SessionReceive, LostConnectionAndStoppingManager) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(&link, &connection, &owner);
    connection->deliver(native_connect());
    // The repeated call must add nothing: the owner hears of the end once.
    session_connection_lost(session);
    session_connection_lost(session);
    EXPECT_EQ(owner->events(), (std::vector<int32_t>{7, 3}));
    int32_t status = 0;
    EXPECT_FALSE(stream_message_ready(session, &status));
    EXPECT_EQ(status, STREAM_CONNECTION_LOST);
    StreamItemRecord item_record;
    EXPECT_EQ(stream_get_item(session, &item_record), STREAM_CONNECTION_LOST);

    RecordingOwner* second_owner = nullptr;
    SessionStream* second = harness.accept(&link, nullptr, &second_owner);
    // Has to be set before the loss is reported, because otherwise that call would raise event 3
    // as it did for the first session.
    harness.manager->core.stopping = 1;
    session_connection_lost(second);
    EXPECT_TRUE(second_owner->events().empty());
    // Put back so that the harness is taken down with a manager that is not stopping.
    harness.manager->core.stopping = 0;
  });
}

// The owner may call back into the session from an event: no session lock is held then.
TEST(SessionReceive, OwnerReleasesTheSessionFromItsEvent) {
  in_task([] {
    CommHarness harness;
    TestLink& link = *harness.link();
    TestConnection* connection = nullptr;
    RecordingOwner* owner = nullptr;
    SessionStream* session = harness.accept(&link, &connection, &owner);
    // Runs inside the deliver() call below, so the session is released while that call is still
    // working on it. The release must therefore leave the session usable until the call returns.
    owner->on_event = [&](int32_t code) {
      if (code == SESSION_EVENT_ENDED) comm_session_release(session);
    };
    connection->deliver(tds(21, 0));
    EXPECT_EQ(owner->events(), std::vector<int32_t>{3});
    // The owner is expected to be gone only after a pass of the timers. The owner object itself
    // outlives the session, so the test can still read its events and this flag.
    comm_run_timers(harness.manager);
    EXPECT_TRUE(owner->gone);
  });
}

}  // namespace session_test
