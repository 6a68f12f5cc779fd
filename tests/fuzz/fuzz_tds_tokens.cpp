// Fuzz target: the TDS packet buffer reading a token stream. The input is one flags byte (the
// client's byte order, chunked parameters, a precision for numeric values) and then raw TDS
// packets, header included. Reading any bytes stays inside the packets, every lying length
// ends in the failure flag or the message end, and deferred data is accounted exactly.
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "server/tds_numeric.h"
#include "server/tds_packet_buffer.h"
#include "server/tds_types.h"

namespace {

// Serves one input buffer as a sequence of packets. It borrows the bytes, so they must outlive the
// link, and used_ marks where the next packet header starts.
class FuzzTdsLink : public TdsPacketStream {
 public:
  FuzzTdsLink(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool get_packet(TdsPacket* out) override {
    if (!tds_parse_packet_header(data_ + used_, size_ - used_, out)) return false;
    const uint8_t* end = out->data + out->length;
    FUZZ_CHECK(end <= data_ + size_, "packet beyond the input");
    used_ = size_t(end - data_);
    return true;
  }
  // Each grant returns the same 64 bytes, so a later grant overwrites an earlier one, and a caller
  // that wants more has to accept less.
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
  if (size < 1 || size > 65536) return 0;
  const uint8_t control = data[0];
  const uint32_t flags = control & 3;
  // Bits 2 to 7 give 0 to 63, folded into 1 to 38. A control byte of 167 gives flags 3, and 41 %
  // 38 + 1 makes precision 4.
  const int precision = 1 + (control >> 2) % 38;
  FuzzTdsLink link(data + 1, size - 1);
  TdsPacketBuffer b(&link, &flags);
  uint8_t sink[512];
  for (int step = 0; step < 4096 && !b.failed(); ++step) {
    // Moving to the next packet uses up a step and goes back to the loop test, so a packet without
    // data is noticed before a token is read.
    if (b.tds_at_message_end()) {
      if (!b.tds_next_packet()) break;
      continue;
    }
    uint8_t type;
    uint32_t length;
    if (!b.tds_read_token(&type, &length)) break;
    // The low three bits of the token type pick the reader, so the input steers the calls: type
    // 0xD1 reaches case 1.
    switch (type & 7) {
      case 0: {  // a value, in place or deferred
        const uint8_t* v;
        uint32_t n;
        if (!b.tds_read_value(length, &v, &n)) break;
        // Here n is a marker and not a byte count; the real size is deferred_total(), taken before
        // the reads use it up.
        if (n == TDS_LONG_VALUE_LENGTH) {
          const uint64_t before = b.deferred_total();
          size_t count = 0, total = 0;
          while (b.deferred_total() > 0 && b.tds_read_deferred(sizeof sink, sink, &count)) total += count;
          FUZZ_CHECK(b.failed() || total == before, "deferred bytes lost");
        } else if (v != nullptr && n > 0) {
          uint8_t packed[TDS_MAX_PRECISION / 2 + 3];
          size_t packed_length;
          // A refused conversion is a valid answer. Only an accepted one must convert back, and
          // the resulting bytes are not compared.
          if (tds_numeric_to_decimal(v, n, precision, 0, packed, &packed_length) == 0) {
            uint8_t wire[40];
            FUZZ_CHECK(decimal_to_tds_numeric(packed, wire) == 0, "numeric does not go back");
          }
          char text[300];
          // The scale is fixed at 2 while precision may be 1, so a scale larger than the precision
          // is tried too.
          const size_t t = tds_numeric_to_text(v, n, precision, 2, text, sizeof text);
          FUZZ_CHECK(t < sizeof text, "numeric text overran");
        }
        break;
      }
      case 1: {
        uint8_t l;
        const uint8_t* s;
        b.tds_read_string1(&l, &s);
        break;
      }
      case 2:
        // Chunked reading holds for this token only; the flags are cleared again so that the
        // following tokens are read plainly.
        b.set_chunk_flags(TDS_CHUNKED);
        while (b.tds_next_chunk_length() != 0) b.tds_skip_deferred();
        b.set_chunk_flags(0);
        break;
      case 3:
        b.tds_read_int(4);
        b.tds_peek_token(uint8_t(length));
        break;
      case 4: {
        const size_t n = length < 256 ? length : 256;
        const uint8_t* p = b.tds_peek_bytes(n);
        FUZZ_CHECK(p != nullptr || n == 0 || b.failed(), "peek without bytes or failure");
        break;
      }
      case 5:
        b.tds_skip(length, TDS_SKIP_DEFER);
        b.tds_skip_deferred();
        break;
      case 6: {
        TdsValueColumn col;
        col.engine_type = 3;
        // The remainder plus one stays within 1 to TDS_IX_COUNT - 1, so the map is never indexed
        // at 0 or past its end.
        col.wire = (length % (TDS_IX_COUNT - 1)) + 1;
        if (g_tds_type_map[col.wire].kind == TDS_KIND_DATETIME) col.engine_type = 13;
        col.precision = uint8_t(precision);
        col.login_flags = flags;
        const size_t n = length < sizeof sink ? length : sizeof sink;
        // Up to 512 bytes go in while out holds 300, so the conversion has to respect the size of
        // its output.
        if (b.tds_read_bytes(n, sink)) {
          uint8_t out[300];
          size_t out_length;
          tds_value_to_engine(col, sink, n, out, sizeof out, &out_length);
          FUZZ_CHECK(out_length <= sizeof out, "value overran");
        }
        break;
      }
      default:
        b.tds_discard_message();
        break;
    }
  }
  return 0;
}
