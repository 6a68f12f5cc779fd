// The native client's first packet: the connection-request record and the server's reply.
//
// Body of a type-25 packet: one length byte (the server writes 106; ignored on receipt),
// then the record. Record (multi-byte numbers little-endian), request / reply:
//    0  2  record length (75 or 106)                 / 106
//    2  1  client protocol version (at least 2)      / version used
//    3  1  -                                         / refusal reason (0 accepted)
//    4  2  format value, 0 or 2                      / 1, 0
//    6  1  client encryption level, 6 to 17          / 8
//    7  1  -                                         / 0
//    8  2  liveness time-out asked, s (signed)       / used
//   10  1  encryption kind asked (byte 11 unused)    / used
//   12  8  connection identifier (two 32-bit halves) / echoed
//   20  2  protocol level                            / min(client's, 7)
//   22  2  packet size, 300 to 16000                 / used
//   24  4  options: 1 take the server's packet size, 2 can compress, 4 asks for compression
//   28  2  compression threshold (0: default)        / used
//   30  2  idle time-out asked, minutes (level 6+)   / used
//   32  2  -                                         / 2600
//   34  1  -                                         / 1
//   35  9  -                                         / 0
//   44 31  character-set name, NUL-padded (level 2+) / the client's name
//   75 31  second name field (levels 3 to 6)         / the server's name for the set
// The record is read and written field by field (connect_record_decode/encode); the
// negotiation decides every value of the reply.
//
// Thread-safety: the session's reading task calls these.
#pragma once

#include <cstdint>

struct SessionStream;

inline constexpr uint32_t CONNECT_RECORD_SIZE = 106;
inline constexpr uint32_t CONNECT_RECORD_SHORT = 75;
inline constexpr uint32_t CONNECT_NAME_FIELD = 31;
inline constexpr uint32_t CONNECT_NAME_OFFSET = 44;
inline constexpr uint32_t CONNECT_SECOND_NAME_OFFSET = 75;
inline constexpr uint16_t SERVER_INTERFACE_VERSION = 2600;

enum : uint32_t {
  CONNECT_OPTION_SERVER_PACKET_SIZE = 0x01,
  CONNECT_OPTION_CAN_COMPRESS = 0x02,
  CONNECT_OPTION_COMPRESS = 0x04,
};

struct ConnectRecord {
  uint16_t record_length = 0;
  uint8_t version = 0;
  uint8_t refusal = 0;
  uint16_t format = 0;
  uint8_t encryption_level = 0;
  uint8_t reserved7 = 0;
  int16_t liveness_timeout = 0;
  uint8_t encryption_kind = 0;
  uint8_t reserved11 = 0;
  uint32_t connection_id_low = 0;
  uint32_t connection_id_high = 0;
  uint16_t protocol_level = 0;
  uint16_t packet_size = 0;
  uint32_t options = 0;
  uint16_t compression_threshold = 0;
  int16_t idle_timeout = 0;
  uint16_t interface_version = 0;
  uint8_t marker34 = 0;
  uint8_t reserved35[9] = {};
  char charset_name[CONNECT_NAME_FIELD] = {};
  char second_name[CONNECT_NAME_FIELD] = {};
};

// Reads the fields of a record of `length` bytes; fields beyond the bytes read as 0. False
// when the record is shorter than CONNECT_RECORD_SHORT.
bool connect_record_decode(const uint8_t* bytes, uint32_t length, ConnectRecord* record);
// Writes the CONNECT_RECORD_SIZE bytes of a record.
void connect_record_encode(const ConnectRecord& record, uint8_t* bytes);

// True when the stored request is acceptable; otherwise one line through the session's
// message output and false. `relaxed` skips the length checks the negotiation needs.
bool comm_validate_client_params(SessionStream* session, const uint8_t* record, uint32_t length, int relaxed);
// Sends the reply (CONNECT_RECORD_SIZE bytes; its packet size and options fields may be
// changed as it goes out): 0 sent, 1 no buffer (the session was closed), 2 the send failed
// (the session was closed).
int comm_send_connect_reply(SessionStream* session, uint8_t* reply);
