// The connection-request record, its validation and the reply: see client_params.h.
#include "comm/client_params.h"

#include "cache/page_header.h"
#include "comm/comm_log.h"
#include "comm/comm_manager.h"
#include "comm/session_compression.h"

#include <cstdio>
#include <cstring>

#include "comm/comm_callbacks.h"
#include "comm/session_stream.h"

namespace {

// A text followed only by NUL bytes: once a NUL is seen, every later byte is NUL.
bool nul_padded(const uint8_t* field, uint32_t size) {
  bool ended = false;
  for (uint32_t i = 0; i < size; ++i) {
    if (field[i] == 0) {
      // A field with no NUL at all also passes, so a 31-byte name may lack a terminator. "ab"
      // followed by NULs passes, while "ab", NUL, "c" fails at the "c".
      ended = true;
    } else if (ended) {
      return false;
    }
  }
  return true;
}

// Stands in for a reply threshold of 0 and is still subject to the cap of four fifths of the
// packet size. At a 300-byte packet the cap is 240, so 120 goes through unchanged.
constexpr int32_t kCompressionThresholdDefault = 120;

}  // namespace

// Works from a zero-filled copy of full record size, so every offset can be read even when only 75
// bytes came in. The record is reset first, which leaves all fields at their defaults when the
// function answers false.
bool connect_record_decode(const uint8_t* bytes, uint32_t length, ConnectRecord* record) {
  *record = ConnectRecord{};
  if (length < CONNECT_RECORD_SHORT) return false;
  uint8_t full[CONNECT_RECORD_SIZE] = {};
  // Of a 75-byte record, offsets 75 to 105 stay zero and second_name comes out empty. Bytes past
  // 106 are ignored.
  std::memcpy(full, bytes, length < CONNECT_RECORD_SIZE ? length : CONNECT_RECORD_SIZE);
  record->record_length = le16_get(full);
  record->version = full[2];
  record->refusal = full[3];
  record->format = le16_get(full + 4);
  record->encryption_level = full[6];
  record->reserved7 = full[7];
  // The cast restores the sign: wire bytes FF FF become -1, not 65535.
  record->liveness_timeout = static_cast<int16_t>(le16_get(full + 8));
  record->encryption_kind = full[10];
  record->reserved11 = full[11];
  record->connection_id_low = le32_get(full + 12);
  record->connection_id_high = le32_get(full + 16);
  record->protocol_level = le16_get(full + 20);
  record->packet_size = le16_get(full + 22);
  record->options = le32_get(full + 24);
  record->compression_threshold = le16_get(full + 28);
  record->idle_timeout = static_cast<int16_t>(le16_get(full + 30));
  record->interface_version = le16_get(full + 32);
  record->marker34 = full[34];
  std::memcpy(record->reserved35, full + 35, sizeof record->reserved35);
  // Both names are copied as raw 31-byte fields, so a reader must bound them by CONNECT_NAME_FIELD
  // instead of relying on a closing NUL.
  std::memcpy(record->charset_name, full + CONNECT_NAME_OFFSET, CONNECT_NAME_FIELD);
  std::memcpy(record->second_name, full + CONNECT_SECOND_NAME_OFFSET, CONNECT_NAME_FIELD);
  return true;
}

// Mirrors the decoder offset for offset; a layout change has to be made in both. The buffer must
// hold 106 bytes, which are all written whatever record_length says.
void connect_record_encode(const ConnectRecord& record, uint8_t* bytes) {
  std::memset(bytes, 0, CONNECT_RECORD_SIZE);
  le16_put(bytes, record.record_length);
  bytes[2] = record.version;
  bytes[3] = record.refusal;
  le16_put(bytes + 4, record.format);
  bytes[6] = record.encryption_level;
  bytes[7] = record.reserved7;
  le16_put(bytes + 8, static_cast<uint16_t>(record.liveness_timeout));
  bytes[10] = record.encryption_kind;
  bytes[11] = record.reserved11;
  le32_put(bytes + 12, record.connection_id_low);
  le32_put(bytes + 16, record.connection_id_high);
  le16_put(bytes + 20, record.protocol_level);
  le16_put(bytes + 22, record.packet_size);
  le32_put(bytes + 24, record.options);
  le16_put(bytes + 28, record.compression_threshold);
  le16_put(bytes + 30, static_cast<uint16_t>(record.idle_timeout));
  le16_put(bytes + 32, record.interface_version);
  bytes[34] = record.marker34;
  std::memcpy(bytes + 35, record.reserved35, sizeof record.reserved35);
  std::memcpy(bytes + CONNECT_NAME_OFFSET, record.charset_name, CONNECT_NAME_FIELD);
  std::memcpy(bytes + CONNECT_SECOND_NAME_OFFSET, record.second_name, CONNECT_NAME_FIELD);
}

// Checks the raw bytes in order and stops at the first failure, so one refused record gives one
// message. The length tests come first because the later reads rely on them.
bool comm_validate_client_params(SessionStream* session, const uint8_t* record, uint32_t length, int relaxed) {
  const CommOwnerWord owner = session->owner_word;
  // Every field read below lies in the first 106 bytes; a record too short for a check's
  // field is refused by the length checks before it.
  if (record == nullptr || length < 2) {
    comm_write_msg(owner, MSG_COMM_PARAMS_TOO_SHORT, length);
    return false;
  }
  const uint32_t record_length = le16_get(record);
  if (!relaxed && record_length != length) {
    comm_write_msg(owner, MSG_COMM_PARAMS_LENGTH_MISMATCH, record_length, length);
    return false;
  }
  // The checks read up to offset 106 of what was received, whatever the length field says.
  if (record_length < CONNECT_RECORD_SHORT || length < CONNECT_RECORD_SHORT) {
    // Reports the smaller of the two lengths: a relaxed check of a record that states 106 but
    // arrived with 60 bytes logs 60.
    comm_write_msg(owner, MSG_COMM_PARAMS_TOO_SHORT, record_length < length ? record_length : length);
    return false;
  }
  const uint32_t version = record[2];
  if (version < 2) {
    comm_write_msg(owner, MSG_COMM_PARAMS_VERSION, version);
    return false;
  }
  const uint32_t level = le16_get(record + 20);
  // Ties the length to the protocol level for version 2 only: level 1 needs 75 bytes, levels 2, 3,
  // 4 and 6 need 106. For other levels, 5 included, the wanted length is the stated one, so the
  // comparison passes.
  if (version == 2 && !relaxed) {
    const uint32_t wanted = level == 1 ? CONNECT_RECORD_SHORT
                            : (level == 2 || level == 3 || level == 4 || level == 6) ? CONNECT_RECORD_SIZE
                                                                                      : record_length;
    if (record_length != wanted) {
      comm_write_msg(owner, MSG_COMM_PARAMS_LEVEL_LENGTH, level, wanted, record_length);
      return false;
    }
  }
  const uint32_t packet_size = le16_get(record + 22);
  if (packet_size < PACKET_SIZE_MIN || packet_size > PACKET_SIZE_MAX) {
    comm_write_msg(owner, MSG_COMM_PARAMS_PACKET_SIZE, packet_size);
    return false;
  }
  const uint32_t encryption_level = record[6];
  if (encryption_level < 6 || encryption_level > 17) {
    comm_write_msg(owner, MSG_COMM_PARAMS_ENCRYPTION_LEVEL, encryption_level);
    return false;
  }
  // Levels above 6 skip the padding checks. The first name ends at offset 75, so the minimum
  // length already covers it.
  if (level <= 6) {
    if (!nul_padded(record + CONNECT_NAME_OFFSET, CONNECT_NAME_FIELD)) {
      comm_write_msg(owner, MSG_COMM_PARAMS_NAME_FIELD, CONNECT_NAME_OFFSET);
      return false;
    }
    // Strict checks can reach this with a short record too: version 3 skips the level-to-length
    // rule, so 75 bytes at level 3 get this far.
    if (level >= 3) {
      // A relaxed check may meet a 75-byte record: the second field is then not there.
      if (length < CONNECT_RECORD_SIZE) {
        comm_write_msg(owner, MSG_COMM_PARAMS_TOO_SHORT, length);
        return false;
      }
      if (!nul_padded(record + CONNECT_SECOND_NAME_OFFSET, CONNECT_NAME_FIELD)) {
        comm_write_msg(owner, MSG_COMM_PARAMS_NAME_FIELD, CONNECT_SECOND_NAME_OFFSET);
        return false;
      }
    }
  }
  return true;
}

namespace {

// The reply's packet-size and compression choices applied to the session.
void apply_reply_choices(SessionStream* session, uint8_t* reply) {
  const uint32_t options = le32_get(reply + 24);
  uint16_t reply_size = le16_get(reply + 22);
  // Equal sizes need no action. In the first case the session's size replaces the reply's, and
  // reply_size follows it so that the compression cap below uses the size the client is told.
  if ((options & CONNECT_OPTION_SERVER_PACKET_SIZE) != 0) {
    le16_put(reply + 22, session->packet_size);
    reply_size = session->packet_size;
  } else if (reply_size < session->packet_size) {
    comm_session_lower_packet_limit(session, reply_size);
  } else if (reply_size > session->packet_size) {
    session_set_packet_size(session, reply_size);
  }
  if ((options & CONNECT_OPTION_COMPRESS) != 0) {
    int32_t threshold = le16_get(reply + 28);
    if (threshold == 0) threshold = kCompressionThresholdDefault;
    // Multiplying before dividing keeps precision: 512 * 4 / 5 gives 409, so a threshold of 1000
    // becomes 409.
    const int32_t cap = reply_size * 4 / 5;
    if (threshold > cap) threshold = cap;
    le16_put(reply + 28, static_cast<uint16_t>(threshold));
    if (!session_compression_setup(session, static_cast<uint16_t>(threshold))) {
      // The reply says so by clearing the bit.
      comm_console_msg(MSG_COMM_COMPRESSION_SETUP_FAILED);
      // Only this bit is cleared; the threshold written above stays in the reply.
      le32_put(reply + 24, options & ~CONNECT_OPTION_COMPRESS);
    }
  }
}

}  // namespace

// On any non-zero result the session has already been closed here. The caller's reply buffer is
// edited in place.
int comm_send_connect_reply(SessionStream* session, uint8_t* reply) {
  if (session->core != nullptr) {
    char directory[COMM_LOG_PATH_MAX + 1];
    comm_log_directory_copy(session, directory);
    comm_log_open_for_session(session, directory);
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // Low 1 and high 2 give 0x200000001.
  session->connection_id = static_cast<uint64_t>(le32_get(reply + 12)) | static_cast<uint64_t>(le32_get(reply + 16)) << 32;
  uint8_t* at = nullptr;
  // A new packet of type 25 holding one item-sized reservation: length byte 106, record.
  if (session->current_send != nullptr && stream_flush_partial(session) != 0) {
    comm_session_close(session);
    return 2;
  }
  // The packet's first byte is its type; checking it confirms that the reservation landed in a
  // connect packet.
  if (stream_item_reserve(session, CONNECT_RECORD_SIZE, &at, PACKET_TYPE_CONNECT, 1) != 0 ||
      session->current_send == nullptr || session->current_send->packet()[0] != PACKET_TYPE_CONNECT) {
    comm_session_close(session);
    return 1;
  }
  // The reservation wrote the length byte (106) and moved past the 106 bytes after it.
  const uint16_t record_length = le16_get(reply);
  if (record_length > CONNECT_RECORD_SIZE) le16_put(reply, static_cast<uint16_t>(CONNECT_RECORD_SIZE));
  // Must run before the copy, because it may change the packet size, threshold and options that
  // the client reads.
  apply_reply_choices(session, reply);
  std::memcpy(at, reply, CONNECT_RECORD_SIZE);
  if (stream_flush_packet(session, PACKET_STATUS_END_OF_MESSAGE) != 0) {
    comm_session_close(session);
    return 2;
  }
  return 0;
}
