// The TDS channel's packet stream over a session (tds_session_stream.h).
#include "comm/tds_session_stream.h"

#include "comm/comm_codes.h"
#include "comm/comm_log.h"
#include "comm/session_stream.h"
#include "comm/stream_items.h"
#include "server/tds_channel.h"
#include "server/tds_login.h"

bool SessionTdsStream::get_packet(TdsPacket* out) {
  uint8_t type = 0;
  uint8_t status = 0;
  uint16_t length = 0;
  const uint8_t* body = nullptr;
  if (stream_get_packet(session_, &type, &status, &length, &body) != STREAM_OK) return false;
  out->type = type;
  out->status = status;
  out->length = length;
  out->data = body;
  return true;
}

void SessionTdsStream::end_session() { comm_session_drop(session_); }

uint8_t* SessionTdsStream::reserve_bytes(uint8_t packet_type, size_t wanted, size_t* granted) {
  *granted = 0;
  if (wanted == 0) return nullptr;
  uint8_t* data = nullptr;
  // The room left in the current packet (a reservation must leave one byte free); none:
  // a new packet is begun by an empty reservation.
  size_t room = 0;
  if (session_->current_send != nullptr && session_->send_end > session_->send_position) {
    room = size_t(session_->send_end - session_->send_position) - 1;
  }
  if (room == 0) {
    // An empty reservation refuses an ended or cancelled session and begins a packet when
    // there is none; a packet with a single byte left is sent on and a new one begun.
    if (stream_reserve_bytes(session_, 0, &data, packet_type) != STREAM_OK) return nullptr;
    if (session_->current_send != nullptr && session_->send_end - session_->send_position <= 1) {
      for (;;) {
        bool retry = false;
        const int32_t r = stream_send_result(session_, stream_new_packet(session_, packet_type, 0), &retry);
        if (retry) continue;
        if (r != STREAM_OK) return nullptr;
        break;
      }
    }
    if (session_->current_send == nullptr || session_->send_end - session_->send_position <= 1) return nullptr;
    room = size_t(session_->send_end - session_->send_position) - 1;
  }
  const size_t n = wanted < room ? wanted : room;
  if (stream_reserve_bytes(session_, uint32_t(n), &data, packet_type) != STREAM_OK) return nullptr;
  *granted = n;
  return data;
}

bool SessionTdsStream::client_cancelled() { return comm_session_status(session_) == SESSION_STATUS_CANCEL_RECEIVED; }

void SessionTdsStream::end_request_after_cancel() {
  for (;;) {
    const int32_t r = stream_end_request_after_cancel(session_);
    if (r == 0 || r == 1) return;
    bool retry = false;
    stream_send_result(session_, r, &retry);
    if (!retry) return;
  }
}

bool SessionTdsStream::flush_message() {
  if (session_->current_send == nullptr) return true;
  for (;;) {
    bool retry = false;
    const int32_t r = stream_send_result(session_, stream_flush_packet(session_, PACKET_STATUS_END_OF_MESSAGE), &retry);
    if (!retry) return r == STREAM_OK;
  }
}

void SessionTdsStream::lower_packet_limit(uint16_t size) { comm_session_lower_packet_limit(session_, size); }

void comm_log_blank_tds_login(uint8_t* body, size_t count, uint32_t* offset, bool last) {
  // The password (30 bytes and its length byte) and the remote-password area (255 bytes and
  // its length byte), which a parameter-passing client fills with passwords of its own.
  const struct {
    uint32_t from, to;
  } secret[] = {{TDS_LOGIN_PASSWORD, TDS_LOGIN_PASSWORD + 31}, {TDS_LOGIN_REMOTE, TDS_LOGIN_REMOTE + 256}};
  const uint64_t start = *offset;
  for (const auto& r : secret) {
    for (uint64_t at = r.from > start ? r.from : start; at < r.to && at < start + count; ++at) body[at - start] = 0;
  }
  *offset = last ? 0 : uint32_t(start + count > 0xFFFFFFFFu ? 0xFFFFFFFFu : start + count);
}

ClientChannel* comm_create_tds_channel(SessionStream* session) {
  auto* channel = new TdsChannel();
  channel->attach_stream(new SessionTdsStream(session));
  channel->attach_session(session);
  return channel;
}
