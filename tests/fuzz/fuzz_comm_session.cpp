// Fuzz target: the receive path of a protocol session, its item readers and the
// validation of the connection-request record. The input is a session's packets as a
// transport would deliver them; the session must drop what does not hold together
// (events 3 and status "ended") and never read or write outside a packet.
//
// Input: byte 0 flags (bits 0-1 the first packet the target sends itself: 1 a valid native
// connection request, 2 a TDS login; bit 2 the link refuses TDS; bit 3 diagnostics on;
// bit 4 the packet size from byte 1, else 1460; bit 5 obfuscate each packet; bit 6 write
// each packet's true length into its length field), byte 1 the packet size (300 + 62 x
// byte), then packets: a 2-byte big-endian count and that many bytes (cut to the buffer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/client_params.h"
#include "comm/comm_test_support.h"
#include "comm/stream_items.h"
#include "fuzz_check.h"
#include "runtime/task.h"
#include "runtime/task_internal.h"

namespace {

using namespace commtest;

ThreadRecord* fuzz_task_record() {
  static ThreadRecord* task = [] {
    test_thr_force_mode(false);
    static ThreadRecord* made = nullptr;
    thr_start_scheduler(1, 1, [](void*) { made = thr_current(); }, nullptr);
    if (made == nullptr) {
      std::fprintf(stderr, "fuzz harness: no task record\n");
      std::abort();
    }
    return made;
  }();
  return task;
}

void read_items(SessionStream* session) {
  std::vector<uint8_t> buffer(4096);
  for (int i = 0; i < 2000; ++i) {
    StreamItemRecord item;
    if (stream_get_item(session, &item) != STREAM_OK) return;
    FUZZ_CHECK(item.length <= ITEM_DATA_LONG_START, "item length " + std::to_string(item.length));
    if (item.data != nullptr) {
      volatile uint8_t sink = 0;
      for (uint32_t k = 0; k < item.length; ++k) sink = static_cast<uint8_t>(sink + item.data[k]);
    }
    if (item.length != ITEM_DATA_LONG_START) continue;
    uint32_t total = 0;
    if (stream_get_long_start(session, &total, 1u << 20) != STREAM_OK) continue;
    uint32_t got = 0;
    for (;;) {
      const uint32_t n = stream_get_long_chunk(session, buffer.data(), static_cast<uint32_t>(buffer.size()));
      if (n == 0) break;
      got += n;
      FUZZ_CHECK(got <= total, "more long-value bytes than announced");
    }
    stream_get_long_end(session);
  }
}

void read_packets(SessionStream* session) {
  for (int i = 0; i < 2000; ++i) {
    uint8_t type = 0, status = 0;
    uint16_t length = 0;
    const uint8_t* body = nullptr;
    if (stream_get_packet(session, &type, &status, &length, &body) != STREAM_OK) return;
    volatile uint8_t sink = 0;
    for (uint32_t k = 0; k < length; ++k) sink = static_cast<uint8_t>(sink + body[k]);
  }
}

Bytes valid_connect() {
  Bytes body(107, 0);
  body[0] = 106;
  body[1] = 106;
  body[3] = 2;
  body[7] = 8;
  body[21] = 2;
  body[23] = 0xB4;  // 1460
  body[24] = 0x05;
  return scrambled(PACKET_TYPE_CONNECT, 0, body);
}

void run(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint8_t flags = data[0];
  const uint16_t packet_size = (flags & 0x10) != 0 ? static_cast<uint16_t>(300 + 62 * data[1]) : 0;
  CommHarness harness(packet_size);
  callback_log().diagnostics = (flags & 0x08) != 0;
  TestLink* link = harness.link();
  link->tds = (flags & 0x04) == 0;
  TestConnection* connection = nullptr;
  RecordingOwner* owner = nullptr;
  SessionStream* session = harness.accept(link, &connection, &owner);
  FUZZ_CHECK(session != nullptr, "no session");
  if ((flags & 3) == 1) connection->deliver(valid_connect());
  if ((flags & 3) == 2) connection->deliver(packet(PACKET_TYPE_TDS_LOGIN, 1, {1, 2, 3}));

  const uint32_t room = session->pool->size;
  size_t at = 2;
  while (at + 2 <= size) {
    size_t n = static_cast<size_t>((data[at] << 8) | data[at + 1]);
    at += 2;
    if (n > size - at) n = size - at;
    if (n > room) n = room;
    Bytes bytes(data + at, data + at + n);
    at += n;
    if (bytes.size() >= 4 && (flags & 0x40) != 0) {
      bytes[2] = static_cast<uint8_t>(bytes.size() >> 8);
      bytes[3] = static_cast<uint8_t>(bytes.size());
    }
    // The obfuscation works on whole packets; the session checks lengths before it
    // unscrambles, so only packets that describe themselves are obfuscated here.
    if (bytes.size() >= 4 && (flags & 0x20) != 0 && static_cast<size_t>((bytes[2] << 8) | bytes[3]) == bytes.size() &&
        bytes.size() >= static_cast<size_t>(packet_header_size(bytes[0]))) {
      bytes[1] |= PACKET_STATUS_SCRAMBLED;
      test_scrambler()->scramble(bytes.data());
    }
    if (!connection->deliver(bytes)) break;
  }

  uint32_t length = 0;
  const uint8_t* record = comm_session_client_params(session, &length);
  if (record != nullptr) {
    for (int relaxed : {0, 1}) comm_validate_client_params(session, record, length, relaxed);
    ConnectRecord decoded;
    if (connect_record_decode(record, length, &decoded)) {
      uint8_t reply[CONNECT_RECORD_SIZE];
      connect_record_encode(decoded, reply);
      comm_send_connect_reply(session, reply);
      for (const Bytes& sent : connection->sent) {
        FUZZ_CHECK(sent.size() >= 4 && sent.size() == static_cast<size_t>((sent[2] << 8) | sent[3]),
                   "a sent packet whose length field is not its length");
      }
    }
  }
  if (session->generation.load() == PROTOCOL_TDS) {
    read_packets(session);
  } else {
    read_items(session);
  }
  int32_t status = 0;
  stream_message_ready(session, &status);
  stream_message_read(session, &status);
  stream_skip_message(session, 1);

  const std::vector<int32_t> events = owner->events();
  bool ended = false;
  for (int32_t e : events) {
    FUZZ_CHECK(e == 1 || e == 3 || e == 6 || e == 7 || e == 14, "event " + std::to_string(e));
    FUZZ_CHECK(!ended, "an event after the session ended");
    if (e == 3) ended = true;
  }
  if (ended) FUZZ_CHECK(comm_session_status(session) == SESSION_STATUS_ENDED, "ended without its status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<uint8_t> copy(data, data + size);
  ThreadRecord* previous = thr_current();
  ThreadRecord* task = fuzz_task_record();
  task->stack_top = __builtin_frame_address(0);
  thr_set_current(task);
  run(copy.data(), copy.size());
  thr_set_current(previous);
  return 0;
}
