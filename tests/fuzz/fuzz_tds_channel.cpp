// Fuzz target: the TDS channel's reading of a session. The input is raw TDS packets, header
// included: the login message first, then whatever messages follow (SQL batches, token
// streams with RPCs, dynamic statements, cursor commands and parameters). Every request the
// channel hands out is consumed as the engine would (long values and parameters read to
// their end) and completed, except statement drops, which end without a completion; the channel either goes on or ends the session,
// never reading past the packets or writing outside its tokens, and its login text is gone
// once the login request is done.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "server/tds_channel.h"
#include "server/tds_packet_buffer.h"

namespace {

class FuzzSessionLink : public TdsPacketStream {
 public:
  FuzzSessionLink(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool get_packet(TdsPacket* out) override {
    if (!tds_parse_packet_header(data_ + used_, size_ - used_, out)) return false;
    const uint8_t* end = out->data + out->length;
    FUZZ_CHECK(end <= data_ + size_, "packet beyond the input");
    used_ = size_t(end - data_);
    return true;
  }
  uint8_t* reserve_bytes(uint8_t, size_t wanted, size_t* granted) override {
    *granted = wanted < sizeof room_ ? wanted : sizeof room_;
    return room_;
  }
  bool client_cancelled() override { return false; }
  void end_request_after_cancel() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
  uint8_t room_[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  TdsChannel channel;
  channel.attach_stream(new FuzzSessionLink(data, size));
  uint8_t scratch[512];
  for (int round = 0; round < 64; ++round) {
    ClientRequest request;
    if (channel.read_request(&request) != 0) break;
    FUZZ_CHECK(request.length == CLIENT_REQUEST_LONG_FORM || request.length < TDS_SHORT_VALUE_LIMIT,
               "a short request longer than the short form");
    FUZZ_CHECK(request.length == 0 || request.length == CLIENT_REQUEST_LONG_FORM || request.data != nullptr,
               "a short request without its bytes");
    if (request.length == CLIENT_REQUEST_LONG_FORM) {
      uint32_t total = 0;
      if (channel.read_long_first_length(&total) != 0) {
        uint64_t have = 0;
        for (;;) {
          uint32_t got = 0;
          if (channel.read_bytes(scratch, sizeof scratch, &got) == 0 || got == 0) break;
          FUZZ_CHECK(got <= sizeof scratch, "a read past its room");
          have += got;
        }
        FUZZ_CHECK(have <= total, "more long bytes than announced");
      }
      channel.end_long_value();
    }
    // Parameters, as the statements read them: descriptions, then values (long ones read to
    // their end), each bounded by the message.
    if (request.type != 16 && request.type != 19) {
      for (int i = 0; i < 8; ++i) {
        ParamDesc desc;
        if (channel.read_param_desc(&desc) == 0 || (desc.flags & PARAM_FLAG_NONE_LEFT) != 0) break;
      }
      for (int i = 0; i < 300; ++i) {
        ParamValue value;
        uint16_t number = 0;
        if (channel.read_param_value(&value, &number) == 0) break;
        if ((value.flags & PARAM_FLAG_NONE_LEFT) != 0 && (value.flags & PARAM_FLAG_MORE) == 0) break;
        if ((value.flags & (PARAM_FLAG_NULL | PARAM_FLAG_NONE_LEFT)) != 0) continue;
        if (value.length == CLIENT_REQUEST_LONG_FORM) {
          uint32_t total = 0;
          if (channel.read_long_first_length(&total) != 0) {
            uint64_t have = 0;
            for (;;) {
              uint32_t got = 0;
              if (channel.read_bytes(scratch, sizeof scratch, &got) == 0 || got == 0) break;
              have += got;
            }
            FUZZ_CHECK(have <= total, "more parameter bytes than announced");
          }
          channel.end_long_value();
        } else {
          FUZZ_CHECK(value.length == 0 || value.data != nullptr, "a parameter value without its bytes");
          FUZZ_CHECK(value.length < TDS_SHORT_VALUE_LIMIT, "a short parameter value longer than the short form");
          if (value.length > 0) std::memcpy(scratch, value.data, value.length);
        }
      }
      char* name = nullptr;
      int owned = 0;
      channel.read_cursor_name(&name, &owned);
      channel.statement_handle(uint32_t(round + 1));
      channel.cursor_handle(uint32_t(round + 7));
    }
    // A statement drop ends without a completion, as the dispatcher's quiet requests do.
    if (request.type == 23) {
      if (channel.input_exhausted()) {
        channel.flush();
        channel.end_of_batch();
      }
      continue;
    }
    if (request.type == 16) {
      FUZZ_CHECK(channel.login_info().text_length == 0, "the login text outlives its reading");
      channel.login_result(round % 2);
    }
    channel.end_of_request(nullptr, 1, 0);
    channel.completion(2, 0, round);
    if (channel.input_exhausted()) {
      channel.flush();
      channel.end_of_batch();
    }
  }
  return 0;
}
