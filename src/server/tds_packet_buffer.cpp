/*
 * Reads one client message as a continuous run of bytes over packets fetched from the stream on
 * demand, and writes reply tokens into room the stream grants piece by piece. Most reads end in
 * tds_read_bytes, which crosses packet borders through ensure_bytes; all output ends in put_raw.
 * Long values are only queued as chunk records, and since their bytes still lie in the packets,
 * they have to be consumed in message order before later data is read. Both directions share one
 * failure flag, which nothing here clears once it is set.
 */
#include "server/tds_packet_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

bool tds_parse_packet_header(const uint8_t* bytes, size_t available, TdsPacket* out) {
  if (bytes == nullptr || available < TDS_PACKET_HEADER_SIZE) return false;
  // The length field counts the header too: bytes 0x02 0x00 give a total of 512 and so 504 data
  // bytes. Both bounds are checked before *out is touched.
  const size_t total = (size_t(bytes[2]) << 8) | bytes[3];
  if (total < TDS_PACKET_HEADER_SIZE || total > available) return false;
  out->type = bytes[0];
  out->status = bytes[1];
  out->length = uint16_t(total - TDS_PACKET_HEADER_SIZE);
  out->data = bytes + TDS_PACKET_HEADER_SIZE;
  return true;
}

// The order of the tests matters, because the bit patterns overlap. 0xFD also has the 0x80 bit but
// must be caught earlier as fixed, and 0xC0 to 0xDF must be caught before the 0x80 test gives them
// a two-byte prefix.
TdsTokenClass tds_token_class(uint8_t token, int* size) {
  if (token == TDS_TOKEN_ROWFMT2) token = 0xEE;
  if ((token & 0xE0) == 0xC0) {
    *size = 0;
    return TDS_TOKEN_NO_LENGTH;
  }
  if ((token & 0x30) == 0x30) {
    *size = 1 << ((token >> 2) & 3);
    return TDS_TOKEN_FIXED;
  }
  if (token & 0x80) {
    *size = 2;
    return TDS_TOKEN_LENGTH2;
  }
  if ((token >= 0x20 && token <= 0x23) || (token >= 0x60 && token <= 0x63)) {
    *size = 4;
    return TDS_TOKEN_LENGTH4;
  }
  *size = 1;
  return TDS_TOKEN_LENGTH1;
}

TdsPacketBuffer::TdsPacketBuffer(TdsPacketStream* stream, const uint32_t* order_flags)
    : stream_(stream), order_flags_(order_flags) {
  // Pushing from the last record to the first leaves chunk_table_[0] at the head of the free list.
  for (size_t i = TDS_MAX_DEFERRED_CHUNKS; i-- > 0;) {
    chunk_table_[i].next = free_chunks_;
    free_chunks_ = &chunk_table_[i];
  }
}

TdsPacketBuffer::~TdsPacketBuffer() {
  while (deferred_head_ != nullptr) release_front_chunk();
}

// Leaves the buffer looking like a consumed, empty last packet, so every loop that waits for
// packet_consumed sees the flag and stops instead of fetching again.
void TdsPacketBuffer::set_failed() {
  failed_ = true;
  packet_status_ = TDS_STATUS_LAST;
  packet_length_ = 0;
  read_position_ = 0;
  packet_data_ = nullptr;
}

bool TdsPacketBuffer::tds_next_packet() {
  // Unread bytes are kept: nothing is fetched until the current packet is used up, since
  // get_packet may reuse its memory.
  if (!packet_consumed()) return true;
  if (failed_) return false;
  TdsPacket packet;
  if (stream_ == nullptr || !stream_->get_packet(&packet) ||
      (packet.length > 0 && packet.data == nullptr)) {
    set_failed();
    return false;
  }
  packet_type_ = packet.type;
  packet_status_ = packet.status;
  packet_length_ = packet.length;
  packet_data_ = packet.data;
  read_position_ = 0;
  in_message_ = true;
  return true;
}

// An unread byte in the current packet, moving to the next packet of the same message.
// Reading past the last packet of a message is a failure: the lengths of the message lied.
bool TdsPacketBuffer::ensure_bytes() {
  // A loop, not a single test, because a packet may carry no data and the next one must then be
  // tried.
  while (packet_consumed()) {
    if (failed_) return false;
    // in_message_ separates two cases that both show a consumed last packet: running off the end
    // of a message, which fails, and standing before a new message, whose first packet may be
    // fetched.
    if ((packet_status_ & TDS_STATUS_LAST) && in_message_) {
      set_failed();
      return false;
    }
    if (!tds_next_packet()) return false;
  }
  return true;
}

// Stops at zero instead of wrapping: 300 bytes read with 10 remaining leaves 0. The comparison is
// made in size_t, so a large n is not cut before it.
void TdsPacketBuffer::consume_token(size_t n) {
  token_remaining_ = n >= token_remaining_ ? 0 : token_remaining_ - uint32_t(n);
}

bool TdsPacketBuffer::tds_read_bytes(size_t n, uint8_t* out) {
  // The token is charged for all n bytes up front, even when the read then fails. A null out turns
  // the copy into a skip.
  consume_token(n);
  size_t done = 0;
  while (done < n) {
    if (!ensure_bytes()) {
      if (out != nullptr) std::memset(out + done, 0, n - done);
      return false;
    }
    const size_t k = std::min(n - done, size_t(packet_length_ - read_position_));
    if (out != nullptr) std::memcpy(out + done, packet_data_ + read_position_, k);
    read_position_ = uint16_t(read_position_ + k);
    done += k;
  }
  return true;
}

const uint8_t* TdsPacketBuffer::tds_peek_bytes(size_t n) {
  if (n == 0) return nullptr;
  // A value that straddles packets has to fit the scratch area, so the limit holds even when the
  // bytes could be used in place.
  if (n > TDS_SCRATCH_SIZE) {
    set_failed();
    return nullptr;
  }
  if (!ensure_bytes()) return nullptr;
  if (size_t(packet_length_ - read_position_) >= n) {
    const uint8_t* p = packet_data_ + read_position_;
    read_position_ = uint16_t(read_position_ + n);
    // Only the in-place path charges the token here; the scratch path is charged inside
    // tds_read_bytes, and doing both would count the bytes twice.
    consume_token(n);
    return p;
  }
  return tds_read_bytes(n, scratch_) ? scratch_ : nullptr;
}

uint32_t TdsPacketBuffer::tds_read_int(int size) {
  if (size != 1 && size != 2 && size != 4) {
    set_failed();
    return 0;
  }
  if (!tds_read_bytes(size_t(size), number_scratch_)) return 0;
  const uint8_t* b = number_scratch_;
  // Read afresh at each call, since the login may change the flags after construction.
  const uint32_t order = order_flags_ ? *order_flags_ : 0;
  if (size == 1) return b[0];
  if (size == 2) {
    return (order & TDS_ORDER_INT2_BIG) ? (uint32_t(b[0]) << 8) | b[1]
                                        : (uint32_t(b[1]) << 8) | b[0];
  }
  if (order & TDS_ORDER_INT4_BIG) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  }
  return (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
}

bool TdsPacketBuffer::tds_read_string1(uint8_t* out_length, const uint8_t** out_data) {
  *out_length = 0;
  *out_data = scratch_;
  uint8_t length = 0;
  if (!tds_read_bytes(1, &length)) return false;
  // A one-byte length is at most 255, so it fits the 256-byte scratch area. The next string or
  // straddling value overwrites it.
  if (!tds_read_bytes(length, scratch_)) return false;
  *out_length = length;
  return true;
}

bool TdsPacketBuffer::tds_read_token(uint8_t* out_type, uint32_t* out_length) {
  *out_type = 0;
  *out_length = 0;
  uint8_t token = 0;
  if (!tds_read_bytes(1, &token)) return false;
  int size = 0;
  const TdsTokenClass cls = tds_token_class(token, &size);
  uint32_t length = 0;
  switch (cls) {
    case TDS_TOKEN_NO_LENGTH: length = 0; break;
    case TDS_TOKEN_FIXED: length = uint32_t(size); break;
    case TDS_TOKEN_LENGTH1: length = tds_read_int(1); break;
    case TDS_TOKEN_LENGTH2: length = tds_read_int(2); break;
    case TDS_TOKEN_LENGTH4: length = tds_read_int(4); break;
  }
  if (failed_) return false;
  *out_type = token;
  *out_length = length;
  // Set after the prefix has been read, because tds_read_int lowers the old count; the new one
  // covers just the token's data.
  token_remaining_ = length;
  return true;
}

bool TdsPacketBuffer::tds_peek_token(uint8_t type) {
  while (packet_consumed()) {
    // Unlike ensure_bytes, meeting the end of the message here is a normal answer and does not set
    // the failure flag.
    if (failed_ || (packet_status_ & TDS_STATUS_LAST)) return false;
    if (!tds_next_packet()) return false;
  }
  return packet_data_[read_position_] == type;
}

bool TdsPacketBuffer::tds_skip(uint32_t n, int flag) {
  if (flag == TDS_SKIP_DEFER) return tds_defer(n, nullptr, false);
  return tds_read_bytes(n, nullptr);
}

bool TdsPacketBuffer::tds_read_value(uint32_t n, const uint8_t** out_data, uint32_t* out_length) {
  *out_data = nullptr;
  *out_length = 0;
  // 249 bytes are answered directly, 250 are deferred. Once a chunk is queued, short values are
  // queued as well, because the earlier chunk's bytes come first in the packets and reading past
  // them would mix up the values.
  if (n < TDS_SHORT_VALUE_LIMIT && deferred_head_ == nullptr && !(chunk_flags_ & TDS_CHUNKED)) {
    if (n == 0) return !failed_;
    const uint8_t* p = tds_peek_bytes(n);
    if (p == nullptr) return false;
    *out_data = p;
    *out_length = n;
    return true;
  }
  if (!tds_defer(n, nullptr, false)) return false;
  *out_length = TDS_LONG_VALUE_LENGTH;
  return true;
}

TdsPacketBuffer::DeferredChunk* TdsPacketBuffer::take_chunk_record() {
  DeferredChunk* c = free_chunks_;
  if (c != nullptr) free_chunks_ = c->next;
  return c;
}

// Takes over an owned block whether it succeeds or not, so the caller must not free it afterwards.
// A full table also fails the whole buffer.
bool TdsPacketBuffer::tds_defer(uint32_t n, const uint8_t* data, bool owned) {
  DeferredChunk* c = take_chunk_record();
  if (c == nullptr) {
    if (owned) std::free(const_cast<uint8_t*>(data));
    set_failed();
    return false;
  }
  c->remaining = n;
  c->data = data;
  // Kept apart from data, which moves forward as the chunk is read and could no longer be passed
  // to free.
  c->owned = owned ? const_cast<uint8_t*>(data) : nullptr;
  c->next = nullptr;
  if (deferred_tail_ != nullptr) {
    deferred_tail_->next = c;
  } else {
    deferred_head_ = c;
  }
  deferred_tail_ = c;
  deferred_total_ += n;
  return true;
}

void TdsPacketBuffer::release_front_chunk() {
  DeferredChunk* c = deferred_head_;
  deferred_head_ = c->next;
  if (deferred_head_ == nullptr) deferred_tail_ = nullptr;
  // Takes off only what was left unread; tds_read_deferred has already subtracted the rest. The
  // queue must not be empty.
  deferred_total_ -= c->remaining;
  if (c->owned != nullptr) std::free(c->owned);
  *c = DeferredChunk{};
  c->next = free_chunks_;
  free_chunks_ = c;
}

bool TdsPacketBuffer::tds_read_deferred(size_t n, uint8_t* buffer, size_t* out_count) {
  *out_count = 0;
  if (deferred_head_ == nullptr) {
    // Straight from the message, up to its end.
    size_t done = 0;
    while (done < n && !tds_at_message_end()) {
      const size_t k = std::min(n - done, size_t(packet_length_ - read_position_));
      std::memcpy(buffer + done, packet_data_ + read_position_, k);
      read_position_ = uint16_t(read_position_ + k);
      done += k;
    }
    // This path copies from the packet without tds_read_bytes, so it charges the token itself, and
    // only for the bytes it got.
    consume_token(done);
    *out_count = done;
    return !failed_;
  }
  DeferredChunk* c = deferred_head_;
  // One call serves one chunk at most: asking for 10 bytes with 4 left in the front chunk answers
  // 4, and the next call goes on with the following chunk.
  const size_t k = std::min(n, size_t(c->remaining));
  bool ok = true;
  if (c->data != nullptr) {
    std::memcpy(buffer, c->data, k);
    c->data += k;
  } else {
    ok = tds_read_bytes(k, buffer);
  }
  c->remaining -= uint32_t(k);
  deferred_total_ -= k;
  if (c->remaining == 0) release_front_chunk();
  *out_count = ok ? k : 0;
  return ok;
}

bool TdsPacketBuffer::tds_skip_deferred() {
  bool ok = true;
  while (deferred_head_ != nullptr) {
    DeferredChunk* c = deferred_head_;
    // Only chunks still in the packets need reading. After a failed read the remaining records are
    // still released, but nothing more is read.
    if (c->data == nullptr && ok) ok = tds_read_bytes(c->remaining, nullptr);
    release_front_chunk();
  }
  chunk_flags_ = 0;
  return ok && !failed_;
}

// The previous chunk's bytes must be consumed before the next call, as the next length follows
// them in the message.
uint32_t TdsPacketBuffer::tds_next_chunk_length() {
  if (!(chunk_flags_ & TDS_CHUNKED) || (chunk_flags_ & TDS_CHUNKED_LAST_SEEN)) return 0;
  for (;;) {
    const uint32_t raw = tds_read_int(4);
    if (failed_) {
      chunk_flags_ |= TDS_CHUNKED_LAST_SEEN;
      return 0;
    }
    // 0x80000010 means 16 bytes with more chunks to come, 0x00000010 means 16 bytes and the last.
    // 0x80000000 is empty but not last, so the loop reads another length.
    if (!(raw & 0x80000000u)) chunk_flags_ |= TDS_CHUNKED_LAST_SEEN;
    const uint32_t length = raw & 0x7FFFFFFFu;
    if (length != 0) {
      if (!tds_defer(length, nullptr, false)) return 0;
      return length;
    }
    if (chunk_flags_ & TDS_CHUNKED_LAST_SEEN) return 0;
  }
}

bool TdsPacketBuffer::tds_at_message_end() {
  while (packet_consumed()) {
    if (failed_ || (packet_status_ & TDS_STATUS_LAST)) {
      // Lets the next read fetch the first packet of a new message instead of failing in
      // ensure_bytes.
      in_message_ = false;
      return true;
    }
    if (!tds_next_packet()) {
      in_message_ = false;
      return true;
    }
  }
  return false;
}

void TdsPacketBuffer::tds_discard_message() {
  if (mode_ == TDS_MODE_DISCARDING) return;
  // Set while draining, so that a nested discard or attention check returns at once. The chunk
  // records can be dropped unread because their bytes go with the packets.
  mode_ = TDS_MODE_DISCARDING;
  while (deferred_head_ != nullptr) release_front_chunk();
  chunk_flags_ = 0;
  while (!tds_at_message_end()) read_position_ = packet_length_;
  token_remaining_ = 0;
  mode_ = TDS_MODE_NORMAL;
}

void TdsPacketBuffer::tds_check_attention(uint16_t* done_status) {
  if (mode_ == TDS_MODE_DISCARDING) return;
  if (stream_ != nullptr && stream_->client_cancelled()) {
    *done_status = uint16_t(*done_status | 0x20);
    stream_->end_request_after_cancel();
  }
  output_padding_ = 0;
}

// Writes zeros when data is null. The stream may grant less than asked, so the loop asks again for
// the rest; a grant above the request is refused, as copying it would read past the source.
bool TdsPacketBuffer::put_raw(const void* data, size_t n) {
  const uint8_t* src = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    if (failed_ || stream_ == nullptr) return false;
    size_t granted = 0;
    uint8_t* room = stream_->reserve_bytes(TDS_PACKET_RESPONSE, n - done, &granted);
    if (room == nullptr || granted == 0 || granted > n - done) {
      set_failed();
      return false;
    }
    output_pointer_ = room;
    if (src != nullptr) {
      std::memcpy(room, src + done, granted);
    } else {
      std::memset(room, 0, granted);
    }
    done += granted;
  }
  return true;
}

// Any size other than 1 or 2 is stored as 4 bytes, so callers pass 1, 2 or 4 only. 0x01020304
// becomes 04 03 02 01, or 01 02 03 04 with the big flag.
static void tds_store_int(uint8_t* out, uint32_t value, int size, uint32_t order) {
  if (size == 1) {
    out[0] = uint8_t(value);
  } else if (size == 2) {
    const bool big = order & TDS_ORDER_INT2_BIG;
    out[big ? 0 : 1] = uint8_t(value >> 8);
    out[big ? 1 : 0] = uint8_t(value);
  } else {
    const bool big = order & TDS_ORDER_INT4_BIG;
    for (int i = 0; i < 4; ++i) out[big ? 3 - i : i] = uint8_t(value >> (8 * i));
  }
}

bool TdsPacketBuffer::tds_put_int(uint32_t value, int size) {
  if (size != 1 && size != 2 && size != 4) return false;
  uint8_t bytes[4];
  tds_store_int(bytes, value, size, order_flags_ ? *order_flags_ : 0);
  return put_raw(bytes, size_t(size));
}

bool TdsPacketBuffer::tds_put_token(uint8_t type, uint32_t length) {
  int size = 0;
  const TdsTokenClass cls = tds_token_class(type, &size);
  int prefix = 0;
  if (type == TDS_TOKEN_ROWFMT2) {
    prefix = 4;
  } else if (cls == TDS_TOKEN_LENGTH1 || cls == TDS_TOKEN_LENGTH2 || cls == TDS_TOKEN_LENGTH4) {
    prefix = size;
  }
  // Checked before anything is written, so a length of 300 for a one-byte prefix leaves no half
  // token in the output.
  if ((prefix == 1 && length > 0xFF) || (prefix == 2 && length > 0xFFFF)) return false;
  uint8_t bytes[5];
  bytes[0] = type;
  if (prefix > 0) tds_store_int(bytes + 1, length, prefix, order_flags_ ? *order_flags_ : 0);
  if (!put_raw(bytes, size_t(1 + prefix))) return false;
  output_padding_ = length;
  return true;
}

bool TdsPacketBuffer::tds_put_bytes(const void* data, size_t n) {
  if (!put_raw(data, n)) return false;
  // Counts down the length announced by tds_put_token, stopping at zero.
  output_padding_ = n >= output_padding_ ? 0 : output_padding_ - uint32_t(n);
  return true;
}

bool TdsPacketBuffer::tds_put_long_bytes(const void* data, size_t n) {
  if (chunk_flags_ & TDS_CHUNKED) {
    if (n > 0x7FFFFFFFu) return false;
    uint32_t chunk = uint32_t(n);
    // The high bit is the flag, which is why n is held to 31 bits. With 1000 bytes to come, a
    // piece of 400 is sent as 0x80000190 and leaves 600; a piece of 600 then goes out as
    // 0x00000258, the last.
    if (chunk_remaining_ > n) chunk |= 0x80000000u;
    chunk_remaining_ = chunk_remaining_ > n ? chunk_remaining_ - uint32_t(n) : 0;
    if (!tds_put_int(chunk, 4)) return false;
  }
  const uint8_t* src = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(TDS_LONG_PIECE, n - done);
    if (!tds_put_bytes(src + done, k)) return false;
    done += k;
  }
  return true;
}

bool TdsPacketBuffer::tds_put_text_pointer(const uint8_t* pointer, uint8_t n) {
  static const uint8_t zeros[16] = {};
  // A missing pointer still takes its full place: 1 length byte, 16 zeros and 8 timestamp bytes,
  // 25 in all.
  if (pointer == nullptr || n == 0) {
    pointer = zeros;
    n = sizeof zeros;
  }
  if (!put_raw(&n, 1) || !put_raw(pointer, n)) return false;
  return put_raw(nullptr, 8);
}
