// Fuzz target: the native protocol channel's request, item and parameter readers over a
// session that holds random item streams. Every reader must stay inside its item and its
// request's message: a short or lying item fails the read (or ends the session), never a
// read outside the packet, and a length the channel reports never exceeds the item's.
//
// Input: byte 0 how many bytes of the rest go into the first packet (the rest into a
// second, the last packet ends the message); byte 1 a selector of the readers to run after
// the request item (bit 7: first the request's text as the statement entry reads it, with
// the 64 KB limit when bit 6 is set too); then the packets' bodies.
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/client_params.h"
#include "comm/comm_test_support.h"
#include "comm/native_channel.h"
#include "fuzz_check.h"
#include "server/statement_entry.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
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

Bytes connect_request() {
  Bytes body(107, 0);
  body[0] = 106;
  body[1] = 106;
  body[3] = 2;
  body[7] = 8;
  body[21] = 6;
  body[23] = 0xB4;  // 1460
  body[24] = 0x05;
  return scrambled(PACKET_TYPE_CONNECT, 0, body);
}

void run_readers(NativeChannel& channel, uint8_t selector) {
  ClientRequest request;
  if (channel.read_request(&request) != 0) return;
  FUZZ_CHECK(request.length <= CLIENT_REQUEST_LONG_FORM, "request length");
  FUZZ_CHECK(request.length == 0 || request.length == CLIENT_REQUEST_LONG_FORM || request.data != nullptr,
             "request data");
  if ((selector & 0x80) != 0) {
    // The request's SQL text as a prepare or a statement reads it, the long form included.
    char* owned = nullptr;
    const char* text = nullptr;
    uint32_t length = 0;
    const uint32_t limit = (selector & 0x40) != 0 ? UINT16_MAX : UINT32_MAX - 1;
    if (req_read_request_text(&channel, request, limit, &owned, &text, &length)) {
      FUZZ_CHECK(length <= limit && text != nullptr, "request text");
      FUZZ_CHECK(owned == nullptr || text[length] == '\0', "request text end");
      volatile uint8_t sink = 0;
      for (uint32_t k = 0; k < length; ++k) sink = static_cast<uint8_t>(sink + static_cast<uint8_t>(text[k]));
    }
    mem_free(owned);
    err_clear();
  }
  for (int step = 0; step < 64; ++step) {
    const int which = (selector + step) % 8;
    int ok = 0;
    switch (which) {
      case 0: {
        ParamDesc desc;
        ok = channel.read_param_desc(&desc);
        break;
      }
      case 1: {
        ParamValue value;
        uint16_t number = 0;
        ok = channel.read_param_value(&value, &number);
        if (ok != 0 && value.data != nullptr) {
          FUZZ_CHECK(value.length <= 250 || value.length == sizeof(DateParts), "value length");
          volatile uint8_t sink = 0;
          for (uint32_t k = 0; k < value.length; ++k) sink = static_cast<uint8_t>(sink + static_cast<const uint8_t*>(value.data)[k]);
        }
        break;
      }
      case 2: {
        char* text = nullptr;
        int integrated = 0;
        ok = channel.read_application_item(&text, &integrated);
        if (text != nullptr) FUZZ_CHECK(std::strlen(text) <= 64, "application text");
        mem_free(text);
        break;
      }
      case 3: {
        uint32_t handle = 0;
        ok = channel.read_handle_item(&handle);
        break;
      }
      case 4: {
        char* text = nullptr;
        ok = channel.read_string_item(&text);
        if (text != nullptr) FUZZ_CHECK(std::strlen(text) <= 250, "string item");
        mem_free(text);
        break;
      }
      case 5: {
        uint32_t total = 0;
        ok = channel.read_long_first_length(&total);
        if (ok != 0) {
          std::vector<uint8_t> buffer(512);
          uint32_t got = 0;
          for (;;) {
            uint32_t n = 0;
            channel.read_bytes(buffer.data(), static_cast<uint32_t>(buffer.size()), &n);
            if (n == 0) break;
            got += n;
            FUZZ_CHECK(got <= total, "more long-value bytes than announced");
          }
          channel.end_long_value();
        }
        break;
      }
      case 6: {
        int32_t number = 0;
        ok = channel.read_number_item(&number);
        break;
      }
      default:
        ok = channel.expect_end();
        break;
    }
    if (ok == 0 && channel.input_exhausted()) return;
  }
}

void run(const uint8_t* data, size_t size) {
  if (size < 3) return;
  CommHarness harness(0);
  TestLink* link = harness.link();
  TestConnection* connection = nullptr;
  RecordingOwner* owner = nullptr;
  SessionStream* session = harness.accept(link, &connection, &owner);
  FUZZ_CHECK(session != nullptr, "no session");
  connection->deliver(connect_request());
  const size_t rest = size - 2;
  const size_t first = std::min<size_t>(data[0], rest);
  const size_t room = session->pool->size - 8;
  Bytes one(data + 2, data + 2 + std::min(first, room));
  Bytes two(data + 2 + first, data + 2 + std::min(rest, first + room));
  if (!two.empty()) connection->deliver(packet(PACKET_TYPE_DATA, 0, one));
  connection->deliver(packet(PACKET_TYPE_DATA, PACKET_STATUS_END_OF_MESSAGE, two.empty() ? one : two));
  NativeChannel channel;
  channel.attach_session(session);
  run_readers(channel, data[1]);
  channel.error_pending(1);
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
