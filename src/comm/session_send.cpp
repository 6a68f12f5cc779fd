// The send path of the protocol session: packets are gathered in the current send buffer,
// flushed to the link connection one write at a time, and a writer that finds a write in
// flight waits on its owner for event 15. Compression and the liveness sender join here
// with their own modules; scrambling goes through the installed PacketScrambler.
//
// A task is the only user of the current send packet; no lock guards the send position.
#include <cstdio>
#include <cstring>

#include "comm/comm_log.h"
#include "comm/comm_manager.h"
#include "comm/session_compression.h"
#include "comm/session_stream.h"
#include "runtime/counters.h"
#include "runtime/date_time.h"

namespace {


// Fills one current send packet from reservations and writes it out when the next piece does not
// fit or a flush is asked for. stream_new_packet opens the packet, the reserve functions move
// send_position towards send_end, and stream_flush_packet completes the header, offers the packet
// to compression and passes it through send_current to session_write_packet. A session has one
// write in flight at a time: a second one gets code 5, its packet stays current, and the caller
// waits for the event from session_write_finished before it retries. Code 0 means success, 1
// failure and 2 a refused reservation.
bool must_refuse_reservation(SessionStream* session) {
  if (session->ended.load(std::memory_order_acquire) != 0) return true;
  if ((session->event_word.load(std::memory_order_acquire) & EVENT_BIT_CANCEL) != 0) return true;
  CommLockGuard guard(&session->lock);
  return session->end_state != SESSION_END_OPEN;
}

}  // namespace

// A current packet is flushed first, without an end-of-message bit. If that answers 1 or 5, no new
// packet is opened and the code goes up to the caller.
int32_t stream_new_packet(SessionStream* session, uint8_t packet_type, int scramble) {
  if (session->current_send != nullptr) {
    const int32_t flushed = stream_flush_packet(session, 0);
    if (flushed != 0) return flushed;
  }
  PacketBuffer* buffer = session->spare_send;
  session->spare_send = nullptr;
  const bool size_changed = (session->stream_flags.load() & STREAM_FLAG_PACKET_SIZE_CHANGED) != 0;
  // The spare may still be in use or predate a resize by session_set_packet_size; either way it
  // goes back to the pool and another buffer is taken.
  if (buffer != nullptr && (buffer->in_use() || size_changed)) {
    pool_put_buffer(session->pool, buffer);
    buffer = nullptr;
    session->stream_flags.fetch_and(static_cast<uint8_t>(~STREAM_FLAG_PACKET_SIZE_CHANGED));
  }
  const uint16_t reserve = session->link != nullptr ? session->link->framing_reserve() : 0;
  if (buffer == nullptr) {
    buffer = pool_take_buffer(session->pool, session->link != nullptr);
    if (buffer == nullptr) return 1;
  }
  buffer->set_start_offset(reserve);
  buffer->set_used_length(0);
  uint8_t* packet = buffer->packet();
  const int header = packet_header_size(packet_type);
  std::memset(packet, 0, static_cast<size_t>(header));
  packet[0] = packet_type;
  if (scramble == 1 || session->encryption_kind == ENCRYPTION_SCRAMBLE) packet[1] = PACKET_STATUS_SCRAMBLED;
  session->current_send = buffer;
  session->send_position = packet + header;
  const uint32_t room = buffer->packet_room();
  const uint32_t limit = session->packet_limit > reserve ? session->packet_limit - reserve : 0u;
  // The smaller of buffer room and limit wins. With room for 4096 bytes, a packet_limit of 1024
  // and a reserve of 24, the packet may hold 1000 bytes, header included.
  session->send_end = packet + (room < limit ? room : limit);
  return 0;
}

// A length byte of 5 needs 7 free bytes but uses 6, so exactly 6 free bytes still start a new
// packet. The returned pointer is just after the length byte, and the caller must fill the item in
// before the packet is flushed.
int32_t stream_item_reserve(SessionStream* session, uint32_t length_byte, uint8_t** data, uint8_t packet_type,
                            int scramble) {
  if (must_refuse_reservation(session)) return 2;
  // The room must exceed the item's bytes by one (a long-form start asks for as much as a
  // full item although it takes two).
  const size_t need = static_cast<size_t>(length_byte) + 2;
  if (session->current_send == nullptr || static_cast<size_t>(session->send_end - session->send_position) < need) {
    const int32_t started = stream_new_packet(session, packet_type, scramble);
    if (started != 0) return started;
    if (static_cast<size_t>(session->send_end - session->send_position) < need) return 1;
  }
  uint8_t* at = session->send_position;
  at[0] = static_cast<uint8_t>(length_byte);
  *data = at + 1;
  session->send_position += length_byte >= ITEM_LENGTH_LONG_START ? 2 : length_byte + 1;
  return 0;
}

// The room must exceed the count: 10 bytes left and a count of 10 start a new packet.
int32_t stream_reserve_raw(SessionStream* session, uint32_t count, uint8_t** data, uint8_t packet_type) {
  if (must_refuse_reservation(session)) return 2;
  if (session->current_send == nullptr || static_cast<size_t>(session->send_end - session->send_position) <= count) {
    const int32_t started = stream_new_packet(session, packet_type, 0);
    if (started != 0) return started;
    if (static_cast<size_t>(session->send_end - session->send_position) <= count) return 1;
  }
  *data = session->send_position;
  session->send_position += count;
  return 0;
}

namespace {

// Steps after compression for the current packet (its header complete): scrambling, the
// message counter, the write. 0 sent, 1 failure (the buffer is gone), 5 blocked (the packet
// stays current, already scrambled, for a retry after event 15).
int32_t send_current(SessionStream* session) {
  PacketBuffer* buffer = session->current_send;
  uint8_t* packet = buffer->packet();
  const uint16_t length = buffer->used_length();
  // The flag marks a packet scrambled by an earlier blocked attempt; without it a retry would
  // scramble the same bytes twice.
  if ((packet[1] & PACKET_STATUS_SCRAMBLED) != 0 &&
      (session->stream_flags.load() & STREAM_FLAG_SCRAMBLING) == 0) {
    const PacketScrambler* scrambler = comm_packet_scrambler();
    if (scrambler == nullptr) {
      // Obfuscation is not available: the packet cannot go out as the protocol wants it.
      comm_write_msg(session->owner_word, MSG_COMM_SCRAMBLING_UNAVAILABLE);
      session->current_send = nullptr;
      pool_put_buffer(session->pool, buffer);
      return 1;
    }
    session->stream_flags.fetch_or(STREAM_FLAG_SCRAMBLING);
    scrambler->scramble(packet);
  }
  // Counts a multi-packet reply once: the first packet without the end bit after a boundary clears
  // sent_boundary, so the packets after it add nothing, and neither does a blocked retry.
  if ((packet[1] & PACKET_STATUS_END_OF_MESSAGE) != 0) {
    session->sent_boundary = 1;
  } else if (session->sent_boundary != 0) {
    session->sent_boundary = 0;
    ctr_add_server(CTR_COMM_MULTI_PACKET_REPLIES, 1);
  }
  session->send_under_way.store(1);
  {
    CommLockGuard guard(&session->lock);
    const uint32_t both = EVENT_BIT_SENDER_WAITS | EVENT_BIT_WRITE_DONE;
    if ((session->event_word.load() & both) == both) session->event_word.fetch_and(~both);
  }
  const bool liveness = (session->event_word.load() & EVENT_BIT_LIVENESS_SENDING) != 0;
  if (liveness) comm_lock(&session->send_lock);
  // Read before the write, because afterwards the buffer may already be the spare, in the pool or
  // with the link.
  const uint8_t type = packet[0];
  const int32_t written = session_write_packet(session, buffer, true);
  if (liveness) comm_unlock(&session->send_lock);
  session->send_under_way.store(0);
  if (written == LINK_DONE || written == LINK_POSTED) {
    ctr_add_connection_server(session->engine_connection, CTR_COMM_PACKETS_SENT, 1);
    ctr_add_connection_server(session->engine_connection, CTR_COMM_BYTES_SENT, length);
    const uint64_t now = date_tick_clock();
    session->last_send.store(now);
    if (type != PACKET_TYPE_LIVENESS && type != PACKET_TYPE_URGENT) session->last_activity.store(now);
    session->stream_flags.fetch_and(static_cast<uint8_t>(~STREAM_FLAG_SCRAMBLING));
    session->current_send = nullptr;
    session_compression_note_blocked(session, false);
    return 0;
  }
  if (written == LINK_WRITE_IN_PROGRESS) {
    // The packet stays current as it is (scrambled, compressed: the retry sends it
    // unchanged); the writer waits for event 15 and flushes again.
    session->event_word.fetch_or(EVENT_BIT_SENDER_WAITS);
    session_compression_note_blocked(session, true);
    ctr_add_server(CTR_COMM_WRITES_BLOCKED, 1);
    return 5;
  }
  session->stream_flags.fetch_and(static_cast<uint8_t>(~STREAM_FLAG_SCRAMBLING));
  session->current_send = nullptr;
  session_compression_note_blocked(session, false);
  pool_put_buffer(session->pool, buffer);
  return 1;
}

}  // namespace

// Repeats the reservation after each successful wait for event 15; stream_new_packet then flushes
// the blocked packet again before it opens another.
int32_t stream_reserve_bytes(SessionStream* session, uint32_t count, uint8_t** data, uint8_t packet_type) {
  for (;;) {
    bool retry = false;
    const int32_t result = stream_send_result(session, stream_reserve_raw(session, count, data, packet_type), &retry);
    if (!retry) return result;
  }
}

int32_t stream_flush_packet(SessionStream* session, uint8_t extra_status) {
  PacketBuffer* buffer = session->current_send;
  if (buffer == nullptr) return 0;
  uint8_t* packet = buffer->packet();
  if (!session_compression_blocked(session)) {
    // A retried packet was completed (and perhaps compressed or scrambled) before.
    const uint16_t length = static_cast<uint16_t>(session->send_position - packet);
    ctr_add_server(CTR_COMM_PACKETS_FLUSHED, 1);
    buffer->set_used_length(length);
    // The length covers header and body, high byte first: 300 is stored as 1 and 44.
    packet[2] = static_cast<uint8_t>(length >> 8);
    packet[3] = static_cast<uint8_t>(length);
    if ((session->stream_flags.load() & STREAM_FLAG_SCRAMBLING) == 0) packet[1] |= extra_status;
    ctr_add_server(CTR_COMM_BYTES_FLUSHED, length);
    if (session_compression_wants(session, packet)) {
      const int32_t compressed = session_compress_current(session);
      if (compressed == COMPRESS_ABSORBED) return 0;
      if (compressed == COMPRESS_NO_BUFFER) {
        if (session->current_send != nullptr) pool_put_buffer(session->pool, session->current_send);
        session->current_send = nullptr;
        return 1;
      }
    }
  }
  const int32_t sent = send_current(session);
  if (sent != 0) return sent;
  // The second packet of a two-packet flush, sent the same way.
  PacketBuffer* second = session_compression_take_pending_packet(session);
  if (second == nullptr) return 0;
  session->current_send = second;
  session->send_position = second->packet() + second->used_length();
  // A finished packet offers no room, so if it is blocked a later reservation has to flush it and
  // cannot append to it.
  session->send_end = session->send_position;
  return send_current(session);
}

int32_t stream_flush(SessionStream* session) {
  // An end of message needs a packet to carry it, so with none open a packet without a body is
  // started.
  if (session->current_send == nullptr) {
    const int32_t started = stream_new_packet(session, PACKET_TYPE_DATA, 0);
    if (started != 0) return started;
  }
  return stream_flush_packet(session, PACKET_STATUS_END_OF_MESSAGE);
}

int32_t stream_flush_partial(SessionStream* session) { return stream_flush_packet(session, 0); }

// Answers one cancel: drops the rest of the request, sends an end-of-message packet and takes one
// off cancel_count. Returns 1 when no cancel is pending. The early 5, given while an earlier write
// is still awaited, comes before anything is dropped.
int32_t stream_end_request_after_cancel(SessionStream* session) {
  if ((session->event_word.load(std::memory_order_acquire) & EVENT_BIT_CANCEL) == 0) return 1;
  {
    CommLockGuard guard(&session->lock);
    const uint32_t both = EVENT_BIT_SENDER_WAITS | EVENT_BIT_WRITE_DONE;
    if ((session->event_word.load() & both) == both) session->event_word.fetch_and(~both);
    if ((session->event_word.load() & EVENT_BIT_SENDER_WAITS) != 0) return 5;
    // The rest of the cancelled request.
    while (!list_is_empty(&session->receive_queue)) {
      auto* packet = static_cast<PacketBuffer*>(session->receive_queue.next);
      list_node_unlink(packet);
      pool_put_buffer(session->pool, packet);
    }
    // The current packet is marked as read but not freed, so pointers handed out into it hold
    // until the next read.
    if (session->current_receive != nullptr) session->read_position = session->read_end;
  }
  if (session->current_send == nullptr || session->send_position >= session->send_end) {
    const int32_t started = stream_new_packet(session, PACKET_TYPE_TDS_NORMAL, 0);
    if (started != 0) return started;
  }
  const bool compressing = session->compression != nullptr;
  if (compressing) session_compression_reset_receive(session);
  const bool by_attention = (session->event_word.load() & EVENT_BIT_CANCEL_BY_ATTENTION) != 0;
  // The acknowledging bit is left out when an attention packet has set
  // EVENT_BIT_CANCEL_BY_ATTENTION.
  const uint8_t status = static_cast<uint8_t>(PACKET_STATUS_END_OF_MESSAGE | (by_attention ? 0 : PACKET_STATUS_ATTENTION_ACK));
  const int32_t flushed = stream_flush_packet(session, status);
  if (compressing) session_compression_reset_send(session);
  if (flushed != 0) return flushed;
  CommLockGuard guard(&session->lock);
  if (session->cancel_count > 0) --session->cancel_count;
  // Each answer covers one cancel: with two pending the count goes from 2 to 1 and the bits stay
  // set, so a further call answers the second.
  if (session->cancel_count == 0) {
    session->event_word.fetch_and(~static_cast<uint32_t>(EVENT_BIT_CANCEL | EVENT_BIT_CANCEL_BY_ATTENTION));
  }
  return 0;
}

// Turns the internal codes into stream results. Code 5 is the one that blocks: the task waits for
// event 15 and, if the wait succeeds, gets STREAM_OK with retry set, which means that the
// operation is still to be repeated.
int32_t stream_send_result(SessionStream* session, int32_t result, bool* retry) {
  *retry = false;
  switch (result) {
    case 0: return STREAM_OK;
    case 2: return STREAM_CONNECTION_LOST;
    case 5:
      if (session->owner == nullptr || !session->owner->wait(SESSION_EVENT_WRITE_DONE)) return STREAM_CANCELLED;
      *retry = true;
      return STREAM_OK;
    default: return STREAM_FAILURE;
  }
}

// Starts a write unless one is in flight. After LINK_DONE or LINK_POSTED the packet no longer
// belongs to the caller; after LINK_WRITE_IN_PROGRESS or a failure it still does. notify is for a
// writer that wants event 15 and may keep the buffer as its spare.
int32_t session_write_packet(SessionStream* session, PacketBuffer* packet, bool notify) {
  if (session->write_in_progress.load(std::memory_order_acquire) != 0) {
    if (session->connection != nullptr) session->connection->progress_write();
    // Looks again under the lock that session_write_finished holds while it reads
    // completion_requested and clears the flag. Either the write is seen as finished here or the
    // request is seen there; without the lock the writer could wait for an event that is never
    // raised.
    CommLockGuard guard(&session->write_lock);
    if (session->write_in_progress.load(std::memory_order_acquire) != 0) {
      if (notify) session->completion_requested = 1;
      return LINK_WRITE_IN_PROGRESS;
    }
  }
  if (session->connection == nullptr) return 1;
  // Set before the send: if a posted write finished before send_packet returned, setting the flag
  // afterwards would leave it at 1 with no write in flight.
  session->write_in_progress.store(1, std::memory_order_release);
  const bool logging = session->comm_log != nullptr && session->generation.load() == PROTOCOL_NATIVE;
  if (logging) comm_log_write(session->comm_log, COMM_LOG_PACKET_SENT, packet->packet());
  const int32_t sent = session->connection->send_packet(packet);
  if (sent == LINK_DONE) {
    session->write_in_progress.store(0, std::memory_order_release);
    // The spare is the writing task's; a liveness packet (written without notice by the
    // service thread) goes back to the pool.
    if (notify && session->spare_send == nullptr) {
      session->spare_send = packet;
    } else {
      pool_put_buffer(session->pool, packet);
    }
    return LINK_DONE;
  }
  if (sent == LINK_POSTED) return LINK_POSTED;
  if (logging) {
    char text[64];
    std::snprintf(text, sizeof text, "write failed: connection answered %d", static_cast<int>(sent));
    comm_log_write(session->comm_log, COMM_LOG_TEXT, text);
  }
  ctr_add_server(CTR_COMM_WRITES_FAILED, 1);
  session->write_in_progress.store(0, std::memory_order_release);
  return 1;
}

void session_write_finished(SessionStream* session, PacketBuffer* packet) {
  // The spare is the writing task's; a finished posted write hands its buffer back to the
  // pool rather than racing the task for the spare slot.
  pool_put_buffer(session->pool, packet);
  bool notify = false;
  {
    CommLockGuard guard(&session->write_lock);
    if (session->completion_requested != 0) {
      session->event_word.fetch_or(EVENT_BIT_WRITE_DONE);
      session->completion_requested = 0;
      notify = true;
    }
    session->write_in_progress.store(0, std::memory_order_release);
  }
  // Delivered after the lock is released, and only when a writer was turned away while the write
  // was in flight.
  if (notify && session->owner != nullptr) session->owner->deliver_event(SESSION_EVENT_WRITE_DONE);
}

// A refused resize leaves packet_size as it was. After a successful one the flag makes
// stream_new_packet give back a spare of the old size; the packet now open is not touched here.
bool session_set_packet_size(SessionStream* session, uint16_t size) {
  if (!pool_private_resize(session->pool, size)) return false;
  session->packet_size = size;
  session->stream_flags.fetch_or(STREAM_FLAG_PACKET_SIZE_CHANGED);
  return true;
}
