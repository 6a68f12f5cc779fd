// The TDS packet buffer: the byte-level reader and writer under the TDS channel.
//
// It reads the bytes of one client message across the TDS packets of the connection,
// decodes token headers and integers in the client's byte order, defers long values so
// that a request can be queued before its long data is consumed, and writes server tokens
// with their length prefixes into the send buffer.
//
// Packets come from, and output goes to, a TdsPacketStream: the session stream of the
// communication layer implements it when the channel attaches a session; tests feed it
// from a byte vector. The buffer never owns packet memory: a packet's data stays valid
// until the next get_packet call, which is the only place the stream may reuse it (a pooled
// stream hands the previous packet back to its pool there).
//
// Safety: every length read from a packet is checked against what the message holds. A
// read that runs past the last packet of a message, a stream failure, or a length prefix
// that cannot be honoured sets the failure flag; reads then return what they had read and
// zeros for the rest, and never touch memory outside the current packet or the scratch
// area. Steady-state reading and writing allocate nothing (deferred-chunk records come
// from a fixed table inside the buffer).
//
// Thread-safety: one buffer belongs to one channel, used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// One TDS packet as the stream hands it over: the header fields and the data after the
// 8-byte header.
struct TdsPacket {
  uint8_t type = 0;
  uint8_t status = 0;       // bit 0: last packet of the message
  uint16_t length = 0;      // data bytes (header excluded)
  const uint8_t* data = nullptr;
};

inline constexpr size_t TDS_PACKET_HEADER_SIZE = 8;
inline constexpr uint8_t TDS_STATUS_LAST = 0x01;
inline constexpr uint8_t TDS_PACKET_RESPONSE = 4;      // server output packets
inline constexpr uint8_t TDS_PACKET_AFTER_LOGIN = 15;  // rest of a login packet is a token stream

// Parses an 8-byte TDS packet header at `bytes` (of which `available` bytes are readable):
// type, status, big-endian total length (header included). False when fewer than 8 bytes
// are available, the length is below the header size or above `available`; *out then
// stays unchanged.
bool tds_parse_packet_header(const uint8_t* bytes, size_t available, TdsPacket* out);

// What the buffer needs of the connection's session stream.
class TdsPacketStream {
 public:
  virtual ~TdsPacketStream() = default;
  // The next packet of the client. False on a stream failure (connection lost, bad
  // framing). The data stays valid until the next call.
  virtual bool get_packet(TdsPacket* out) = 0;
  // Room for output in the send buffer: a pointer to between 1 and `wanted` bytes
  // (*granted says how many) in a packet of `packet_type`; a full buffer is sent as a packet
  // and a new one begins. nullptr on a stream failure.
  virtual uint8_t* reserve_bytes(uint8_t packet_type, size_t wanted, size_t* granted) = 0;
  // True when the client has cancelled (the session status says cancel received).
  virtual bool client_cancelled() = 0;
  // Ends the cancelled request on the stream.
  virtual void end_request_after_cancel() = 0;
  // Sends what the send buffer holds as the last packet of the reply message. False on a
  // stream failure.
  virtual bool flush_message() { return true; }
  // Lowers the session's packet limit to `size` bytes when it is smaller (the login's
  // packet size).
  virtual void lower_packet_limit(uint16_t) {}
  // Ends the session once the answer flushed so far is on its way (a fatal protocol error:
  // nothing the client sends after it can be read).
  virtual void end_session() {}
};

// Token length classes (by the token byte).
enum TdsTokenClass : uint8_t {
  TDS_TOKEN_NO_LENGTH = 0,   // length follows from a format
  TDS_TOKEN_FIXED = 1,       // fixed data size of 1, 2, 4 or 8 bytes
  TDS_TOKEN_LENGTH1 = 2,
  TDS_TOKEN_LENGTH2 = 3,
  TDS_TOKEN_LENGTH4 = 4,
};

// The class of a token byte; *size gets the fixed data size or the prefix size (0 for
// TDS_TOKEN_NO_LENGTH). Token 0x61 is classified as 0xEE.
TdsTokenClass tds_token_class(uint8_t token, int* size);

inline constexpr uint8_t TDS_TOKEN_ROWFMT2 = 0x61;

// Byte-order flags (the channel's login flags): bit 0 = 2-byte integers most significant
// byte first, bit 1 = 4-byte integers most significant byte first.
inline constexpr uint32_t TDS_ORDER_INT2_BIG = 0x01;
inline constexpr uint32_t TDS_ORDER_INT4_BIG = 0x02;

inline constexpr size_t TDS_SCRATCH_SIZE = 256;
inline constexpr size_t TDS_MAX_DEFERRED_CHUNKS = 256;
inline constexpr uint32_t TDS_LONG_VALUE_LENGTH = 251;  // answer of tds_read_value for the long form
inline constexpr uint32_t TDS_SHORT_VALUE_LIMIT = 250;  // values at least this long are deferred
inline constexpr int TDS_SKIP_DEFER = 251;              // tds_skip flag: defer instead of skipping
inline constexpr size_t TDS_LONG_PIECE = 246;           // tds_put_long_bytes writes pieces of this

// Chunked-parameter flags.
inline constexpr uint8_t TDS_CHUNKED = 0x01;
inline constexpr uint8_t TDS_CHUNKED_LAST_SEEN = 0x02;

enum TdsBufferMode : uint8_t { TDS_MODE_NORMAL = 1, TDS_MODE_DISCARDING = 2 };

class TdsPacketBuffer {
 public:
  // A piece of deferred long data: in memory (data set) or still in the packets.
  struct DeferredChunk {
    uint32_t remaining = 0;
    const uint8_t* data = nullptr;
    uint8_t* owned = nullptr;  // freed with std::free when the chunk is consumed
    DeferredChunk* next = nullptr;
  };

  // `order_flags` points at the channel's login flags (may be changed by the login later).
  TdsPacketBuffer(TdsPacketStream* stream, const uint32_t* order_flags);
  ~TdsPacketBuffer();
  TdsPacketBuffer(const TdsPacketBuffer&) = delete;
  TdsPacketBuffer& operator=(const TdsPacketBuffer&) = delete;

  void set_stream(TdsPacketStream* stream) { stream_ = stream; }

  // --- reading -------------------------------------------------------------------------
  // When the current packet is consumed, reads the next one. False when the stream failed
  // (the buffer then holds an empty last packet and the failure flag is set).
  bool tds_next_packet();
  // Copies n bytes across packets; false (rest zeroed) when the message ends first or the
  // stream fails. Reduces the token remaining by n.
  bool tds_read_bytes(size_t n, uint8_t* out);
  // Consumes n bytes (n <= 256) and answers a pointer to them: in place when the current
  // packet holds them, else a copy in the scratch area. nullptr for 0 bytes or on failure.
  // The pointer is valid until the next read.
  const uint8_t* tds_peek_bytes(size_t n);
  // Reads a 1-, 2- or 4-byte integer in the client's byte order (0 on failure).
  uint32_t tds_read_int(int size);
  // Reads a one-byte length and that many bytes into the scratch area.
  bool tds_read_string1(uint8_t* out_length, const uint8_t** out_data);
  // Reads a token byte and its length prefix; the length (or fixed size) becomes the token
  // remaining.
  bool tds_read_token(uint8_t* out_type, uint32_t* out_length);
  // True, without consuming, when the next byte of the message is `type`. False at the end
  // of the message (without reading further).
  bool tds_peek_token(uint8_t type);
  // Skips n bytes; with flag TDS_SKIP_DEFER defers them as a chunk instead.
  bool tds_skip(uint32_t n, int flag = 0);
  // For n below 250, with no deferred data and no chunked parameter: the bytes in place
  // (or in the scratch area when they straddle packets), length n. Otherwise defers the n
  // bytes and answers length 251 with no data.
  bool tds_read_value(uint32_t n, const uint8_t** out_data, uint32_t* out_length);
  // Appends a deferred chunk of n bytes: in memory when data is given (freed with std::free
  // when consumed if `owned`), else still in the packets. False when the chunk table is
  // full (an owned block is freed then).
  bool tds_defer(uint32_t n, const uint8_t* data, bool owned);
  // Reads up to n bytes of deferred data (straight from the message when none is deferred);
  // *out_count gets the bytes read.
  bool tds_read_deferred(size_t n, uint8_t* buffer, size_t* out_count);
  // Consumes every deferred chunk and clears the chunked-parameter flags.
  bool tds_skip_deferred();
  // For a chunked parameter whose last chunk is not seen yet: reads chunk lengths (4 bytes,
  // high bit = more chunks follow) until a nonzero one or the last; defers it and answers
  // it. Otherwise answers 0.
  uint32_t tds_next_chunk_length();
  // True when the current packet is consumed and was the last of the message.
  bool tds_at_message_end();
  // Drops the rest of the current message (packets and deferred data); nested calls do
  // nothing.
  void tds_discard_message();
  // Sets bit 0x20 in the DONE status and ends the request when the client cancelled
  // (not while discarding); then clears the output padding.
  void tds_check_attention(uint16_t* done_status);

  // --- writing -------------------------------------------------------------------------
  // Writes the token byte and its length prefix by the token's class (0x61: 4 bytes). False
  // when the length does not fit the prefix or the stream fails. Sets the output padding.
  bool tds_put_token(uint8_t type, uint32_t length);
  // Writes n bytes; reduces the output padding.
  bool tds_put_bytes(const void* data, size_t n);
  // Writes a 1-, 2- or 4-byte integer in the client's byte order.
  bool tds_put_int(uint32_t value, int size);
  // A long value: for a chunked value first the 4-byte chunk length (high bit set while
  // more of the value follows), then the bytes in pieces of at most 246.
  bool tds_put_long_bytes(const void* data, size_t n);
  // One-byte length, the pointer bytes (16 zero bytes when there is none) and an 8-byte
  // zero timestamp.
  bool tds_put_text_pointer(const uint8_t* pointer, uint8_t n);

  // --- state ---------------------------------------------------------------------------
  bool failed() const { return failed_; }
  uint8_t mode() const { return mode_; }
  uint8_t packet_type() const { return packet_type_; }
  void set_packet_type(uint8_t type) { packet_type_ = type; }
  uint8_t packet_status() const { return packet_status_; }
  uint32_t token_remaining() const { return token_remaining_; }
  uint64_t deferred_total() const { return deferred_total_; }
  uint8_t chunk_flags() const { return chunk_flags_; }
  void set_chunk_flags(uint8_t flags) { chunk_flags_ = flags; }
  // Bytes of the chunked value being written that are still to come.
  void set_chunk_remaining(uint32_t n) { chunk_remaining_ = n; }
  uint32_t output_padding() const { return output_padding_; }
  uint8_t* output_pointer() const { return output_pointer_; }
  uint8_t* scratch() { return scratch_; }

 private:
  bool packet_consumed() const { return read_position_ >= packet_length_; }
  // Makes sure the current packet has an unread byte, fetching within the message.
  bool ensure_bytes();
  void set_failed();
  void consume_token(size_t n);
  DeferredChunk* take_chunk_record();
  void release_front_chunk();
  bool put_raw(const void* data, size_t n);

  TdsPacketStream* stream_;
  const uint32_t* order_flags_;
  uint8_t mode_ = TDS_MODE_NORMAL;
  uint8_t packet_type_ = 0;
  uint8_t packet_status_ = TDS_STATUS_LAST;
  uint16_t packet_length_ = 0;
  uint16_t read_position_ = 0;
  bool failed_ = false;
  bool in_message_ = false;  // a packet of the current message has been read
  const uint8_t* packet_data_ = nullptr;
  uint64_t deferred_total_ = 0;
  DeferredChunk* deferred_head_ = nullptr;
  DeferredChunk* deferred_tail_ = nullptr;
  DeferredChunk* free_chunks_ = nullptr;
  uint8_t chunk_flags_ = 0;
  uint32_t chunk_remaining_ = 0;
  uint32_t token_remaining_ = 0;
  uint32_t output_padding_ = 0;
  uint8_t* output_pointer_ = nullptr;
  uint8_t number_scratch_[4] = {};
  uint8_t scratch_[TDS_SCRATCH_SIZE] = {};
  DeferredChunk chunk_table_[TDS_MAX_DEFERRED_CHUNKS];
};
