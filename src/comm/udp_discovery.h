// The TCP/IP link's discovery datagrams: name queries and their answers, the field block a
// newer client appends to a query, and the type-27 probe (a UDP datagram, or the first
// packet of a TCP connection). Everything here works on bytes only: each function checks
// every length against the bytes it was given and never reads or writes beyond them.
//
// Name query: UDP_QUERY_TAG, the server name, a zero byte, optionally a field block. The
// answer is the same datagram with UDP_ANSWER_TAG in place of the query tag and the fields
// filled. Field block (16-bit values big-endian): 4, version (0 or 1 read, 1 written),
// field count, then per field a kind byte, a size byte and `size` bytes of data (kind 1:
// the TCP/IP port, size 2; kind 0: the server name, zero-padded, size 40 when written).
//
// Thread-safety: none needed (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t UDP_TAG_LENGTH = 9;
inline constexpr char UDP_QUERY_TAG[UDP_TAG_LENGTH + 1] = "RWN:QUERY";
inline constexpr char UDP_ANSWER_TAG[UDP_TAG_LENGTH + 1] = "RWN:ANSWR";
inline constexpr size_t UDP_SIGNATURE_LENGTH = 18;
inline constexpr char UDP_DISCOVERY_SIGNATURE[UDP_SIGNATURE_LENGTH + 1] = "ROWAN-DISCOVERY-01";
inline constexpr uint8_t UDP_PROBE_PACKET_TYPE = 27;
inline constexpr uint32_t UDP_PROBE_FIXED_LENGTH = 44;       // without the name
inline constexpr uint32_t UDP_PROBE_DEFAULT_CAPACITY = 85;   // a name of up to 40 characters
inline constexpr uint32_t UDP_DATAGRAM_SIZE = 1024;          // a responder's receive buffer
inline constexpr uint8_t UDP_FIELD_NAME = 0;
inline constexpr uint8_t UDP_FIELD_PORT = 1;
inline constexpr uint8_t UDP_FIELD_NAME_SIZE = 40;

// The server's probe packet for `name` and `port` in `buffer` (capacity bytes), or, when
// buffer is null, in a new malloc'd block of UDP_PROBE_DEFAULT_CAPACITY bytes (free()).
// Null when the name (with its zero byte) does not fit or is longer than 255 bytes.
uint8_t* udp_probe_build(const char* name, uint16_t port, uint8_t* buffer, uint32_t capacity, uint32_t* length,
                         bool reply = true);
// Whether the bytes are a valid probe; `header` when they start with the 8-byte packet
// header; `check_version`: versions other than 0 and 1 are refused.
bool udp_probe_check(const uint8_t* data, uint32_t length, bool header, bool check_version);
// The reply flag of a probe (with its header) that holds more than UDP_PROBE_REPLY_FLAG_AT bytes.
inline constexpr uint32_t UDP_PROBE_REPLY_FLAG_AT = 8 + 1 + UDP_SIGNATURE_LENGTH + 4;
inline uint8_t udp_probe_reply_flag(const uint8_t* data) { return data[UDP_PROBE_REPLY_FLAG_AT]; }

// Appends a field block with `count` fields of the given kinds (zero data) to the datagram
// of *length bytes; false (nothing appended) when it would pass `capacity`.
bool udp_fields_append(uint8_t* datagram, uint32_t capacity, uint32_t* length, const uint8_t* kinds, uint32_t count);
// Fills the fields of a received query's block that lie wholly inside `length`.
void udp_fields_fill(uint8_t* datagram, uint32_t length, uint16_t port, const char* server_name);
// A query (tag, `name`, zero byte, block without fields) in `buffer`: its length, or 0 when
// it does not fit.
uint32_t udp_query_build(const char* name, uint8_t* buffer, uint32_t capacity);

enum class UdpAction { Ignore, ReplyInPlace, ReplyProbe, CountAnswer };

// What a responder does with a received datagram (the receive loop's decisions).
struct UdpResponderView {
  const char* server_name;
  uint16_t port;           // the link's TCP/IP port
  uint32_t mode;           // 0: probes only; 1: queries and answers; 2: both
  uint32_t answer_mode;    // the link's discovery answer mode
  bool discovery_on;       // the discovery option is not off
  bool answering;          // the link's answering flag
};
// Decides, and for ReplyInPlace rewrites the datagram into its answer (same length); for
// ReplyProbe the caller sends udp_probe_build(server_name, port).
UdpAction udp_responder_decide(const UdpResponderView& view, uint8_t* datagram, uint32_t length);
