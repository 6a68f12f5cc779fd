// Fuzz target: the TDS login reader. The input is raw TDS packets, header included: the
// login message (record, then an optional CAPABILITY token) and whatever follows. A login
// either succeeds with every field in its bounds or is refused with a protocol error; it
// never reads past the packets, and the answers it writes stay within their tokens.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "server/tds_login.h"
#include "server/tds_packet_buffer.h"

namespace {

class FuzzLoginLink : public TdsPacketStream {
 public:
  FuzzLoginLink(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool get_packet(TdsPacket* out) override {
    if (!tds_parse_packet_header(data_ + used_, size_ - used_, out)) return false;
    const uint8_t* end = out->data + out->length;
    FUZZ_CHECK(end <= data_ + size_, "packet beyond the input");
    used_ = size_t(end - data_);
    return true;
  }
  uint8_t* reserve_bytes(uint8_t, size_t wanted, size_t* granted) override {
    *granted = wanted < sizeof room_ ? wanted : sizeof room_;
    written += *granted;
    return room_;
  }
  bool client_cancelled() override { return false; }
  void end_request_after_cancel() override {}
  size_t written = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
  uint8_t room_[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FuzzLoginLink link(data, size);
  uint32_t flags = 0;
  TdsPacketBuffer buffer(&link, &flags);
  TdsLoginInfo info;
  TdsLoginError error;
  if (!tds_read_login(&buffer, &flags, &info, &error)) {
    FUZZ_CHECK(error.message != 0 && (error.severity == 3 || error.severity == 4),
               "a refused login names its protocol error");
    FUZZ_CHECK(info.text_length == 0, "a refused login keeps a login text");
    FUZZ_CHECK(std::memchr(error.argument, 0, sizeof error.argument) != nullptr,
               "error argument unterminated");
    return 0;
  }
  FUZZ_CHECK(info.version >= TDS_LOGIN_42 && info.version <= TDS_LOGIN_50, "bad login version");
  FUZZ_CHECK(info.packet_size >= 1 && info.packet_size <= TDS_MAX_LOGIN_PACKET_SIZE,
             "packet size out of bounds");
  FUZZ_CHECK(info.text_length < sizeof info.text && info.text[info.text_length] == 0,
             "login text out of its area");
  FUZZ_CHECK(std::memchr(info.charset, 0, sizeof info.charset) != nullptr,
             "character-set name unterminated");
  FUZZ_CHECK(buffer.packet_type() == TDS_PACKET_AFTER_LOGIN, "rest of the login not a token stream");
  size_t before = link.written;
  if (tds_send_capabilities(&buffer, info)) {
    FUZZ_CHECK(link.written - before == 3u + 4u + info.request_length + info.response_length,
               "CAPABILITY answer length");
  }
  before = link.written;
  if (tds_send_loginack(&buffer, info.version, true)) {
    FUZZ_CHECK(link.written - before == 37, "LOGINACK length");
  }
  tds_login_wipe(&info);
  return 0;
}
