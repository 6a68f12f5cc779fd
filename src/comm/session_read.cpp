// The reading primitives of the protocol session: see session_stream.h.
//
// Only the reading task moves the read position, but a cancel arriving on the receive path
// jumps it to the end of the current packet; both happen under the session lock.
#include "comm/session_stream.h"

namespace {

// Hands received packets to the reading task, either item by item or as whole packets. The
// functions that take session->lock wrap the _locked helpers, which keep one packet current
// through current_receive, read_position and read_end and replace it from receive_queue. When
// nothing is queued the reader leaves RECV_READER_WAITING for the receive path, and the blocking
// functions wait on the owner and look again. STREAM_FLAG_DISCARDING carries a half-skipped
// message over to later reads, which finish the skip before they yield data.
bool packet_ends_message(const PacketBuffer* packet) {
  return (packet->packet()[1] & PACKET_STATUS_END_OF_MESSAGE) != 0;
}

// Both positions point into the buffer, so they are cleared with it; read_position_locked then
// finds no current packet and goes to the queue.
void drop_current_locked(SessionStream* session) {
  if (session->current_receive != nullptr) {
    pool_put_buffer(session->pool, session->current_receive);
    session->current_receive = nullptr;
  }
  session->read_position = nullptr;
  session->read_end = nullptr;
}

// Frees the current packet and makes the first queued one current: with a mask, skipping
// packets whose status has none of its bits; with 0, skipping empty bodies (an empty
// type-7 packet that ends a message is kept). READ_NOTHING when the queue runs out.
int32_t next_packet_locked(SessionStream* session, uint8_t mask) {
  for (;;) {
    drop_current_locked(session);
    if (list_is_empty(&session->receive_queue)) return READ_NOTHING;
    auto* packet = static_cast<PacketBuffer*>(session->receive_queue.next);
    list_node_unlink(packet);
    uint8_t* bytes = packet->packet();
    session->current_receive = packet;
    session->read_position = bytes + packet_header_size(bytes[0]);
    session->read_end = bytes + packet->used_length();
    if (mask != 0) {
      // The rejected packet is already current, so the drop at the top of the next round returns
      // it to the pool.
      if ((bytes[1] & mask) == 0) continue;
    } else if (session->read_position == session->read_end &&
               !(bytes[0] == PACKET_TYPE_TDS_BULK && (bytes[1] & PACKET_STATUS_END_OF_MESSAGE) != 0)) {
      continue;
    }
    return READ_OK;
  }
}

// Drops packets up to and including the next end of message. current_counts matters when the
// current packet ends a message and is read to its end: true takes it as the message to skip,
// false regards that message as finished and skips the one after it.
int32_t skip_message_locked(SessionStream* session, bool current_counts) {
  if (session->end_state != SESSION_END_OPEN) return READ_ENDED;
  if ((session->event_word.load(std::memory_order_acquire) & EVENT_BIT_CANCEL) != 0) return READ_NOTHING;
  PacketBuffer* current = session->current_receive;
  if (current != nullptr && packet_ends_message(current) &&
      (current_counts || session->read_position < session->read_end)) {
    drop_current_locked(session);
    session->stream_flags.fetch_and(static_cast<uint8_t>(~STREAM_FLAG_DISCARDING));
    return READ_OK;
  }
  if (next_packet_locked(session, PACKET_STATUS_END_OF_MESSAGE) == READ_OK) {
    drop_current_locked(session);
    session->stream_flags.fetch_and(static_cast<uint8_t>(~STREAM_FLAG_DISCARDING));
    return READ_OK;
  }
  // The end has not arrived and the queue is now empty; the flag makes read_position_locked resume
  // the skip when more packets come.
  session->stream_flags.fetch_or(STREAM_FLAG_DISCARDING);
  return READ_MORE_TO_COME;
}

// Makes an unread byte current, with the lock held.
int32_t read_position_locked(SessionStream* session) {
  if (session->end_state != SESSION_END_OPEN) return READ_ENDED;
  if ((session->stream_flags.load(std::memory_order_acquire) & STREAM_FLAG_DISCARDING) != 0) {
    const int32_t skipped = skip_message_locked(session, true);
    if (skipped == READ_ENDED) return READ_ENDED;
    if (skipped != READ_OK) {
      session->receive_flags |= RECV_READER_WAITING;
      return READ_NOTHING;
    }
  }
  if (session->current_receive == nullptr || session->read_position >= session->read_end) {
    if (next_packet_locked(session, 0) != READ_OK) {
      // With a cancel pending the waiting flag stays off, or the first packet of the next request
      // would raise SESSION_EVENT_MORE_DATA instead of SESSION_EVENT_REQUEST_DATA.
      if ((session->event_word.load(std::memory_order_acquire) & EVENT_BIT_CANCEL) == 0) {
        session->receive_flags |= RECV_READER_WAITING;
      }
      return READ_NOTHING;
    }
  }
  return READ_OK;
}

}  // namespace

int32_t session_skip_message(SessionStream* session, bool current_counts) {
  CommLockGuard guard(&session->lock);
  return skip_message_locked(session, current_counts);
}

int32_t session_read_position(SessionStream* session) {
  CommLockGuard guard(&session->lock);
  return read_position_locked(session);
}

int32_t session_read_available(SessionStream* session) {
  for (;;) {
    const int32_t r = session_read_position(session);
    if (r == READ_OK) return STREAM_OK;
    if (r == READ_ENDED) return STREAM_CONNECTION_LOST;
    if (session->owner == nullptr || !session->owner->wait(0)) return STREAM_CANCELLED;
  }
}

// With a length byte of 5 the item takes 6 bytes: the length, the code and four bytes of data. The
// data pointer leads into the current packet and dies when another packet replaces it.
int32_t session_next_item(SessionStream* session, uint32_t* length_byte, uint8_t* code, const uint8_t** data) {
  CommLockGuard guard(&session->lock);
  const int32_t r = read_position_locked(session);
  if (r != READ_OK) return r;
  const uint8_t* at = session->read_position;
  const size_t left = static_cast<size_t>(session->read_end - at);
  const uint32_t length = at[0];
  // An item never spans packets: all of it must be in this one.
  const size_t take = length >= ITEM_LENGTH_LONG_START ? 2 : static_cast<size_t>(length) + 1;
  // A nonzero length makes take at least 2, so passing this test also proves that at[1] exists. On
  // failure nothing is consumed.
  if (length == 0 || take > left) return READ_MALFORMED;
  *length_byte = length;
  *code = at[1];
  *data = at + 2;
  session->read_position += take;
  return READ_OK;
}

bool stream_message_read(SessionStream* session, int32_t* status) {
  CommLockGuard guard(&session->lock);
  *status = session->end_state != SESSION_END_OPEN ? STREAM_CONNECTION_LOST : STREAM_OK;
  const PacketBuffer* current = session->current_receive;
  return current != nullptr && packet_ends_message(current) && session->read_position >= session->read_end;
}

bool stream_message_ready(SessionStream* session, int32_t* status) {
  CommLockGuard guard(&session->lock);
  *status = session->end_state != SESSION_END_OPEN ? STREAM_CONNECTION_LOST : STREAM_OK;
  const PacketBuffer* current = session->current_receive;
  // A final packet already read to its end does not count: its message is over, and the search
  // goes on in the queue for the next one.
  if (current != nullptr && session->read_position < session->read_end && packet_ends_message(current)) return true;
  for (const ListNode* n = session->receive_queue.next; n != &session->receive_queue; n = n->next) {
    if (packet_ends_message(static_cast<const PacketBuffer*>(n))) return true;
  }
  return false;
}

int32_t stream_get_packet(SessionStream* session, uint8_t* type, uint8_t* status, uint16_t* length,
                          const uint8_t** body) {
  for (;;) {
    {
      CommLockGuard guard(&session->lock);
      if (session->end_state != SESSION_END_OPEN) return STREAM_CONNECTION_LOST;
      if (session->current_receive != nullptr && session->read_position < session->read_end) {
        // The rest of a packet that item reads began: hand out the whole packet.
      } else if (next_packet_locked(session, 0) != READ_OK) {
        if ((session->event_word.load(std::memory_order_acquire) & EVENT_BIT_CANCEL) == 0) {
          session->receive_flags |= RECV_READER_WAITING;
        }
        // Leaving the block releases the lock, which the receive path needs to queue the packet
        // being waited for.
        goto wait;
      }
      const uint8_t* bytes = session->current_receive->packet();
      const int header = packet_header_size(bytes[0]);
      *type = bytes[0];
      *status = bytes[1];
      *length = static_cast<uint16_t>(session->current_receive->used_length() - header);
      *body = bytes + header;
      // The packet counts as consumed but stays current, so the body pointer is valid until a
      // later read replaces it.
      session->read_position = session->read_end;
      return STREAM_OK;
    }
  wait:
    if (session->owner == nullptr || !session->owner->wait(0)) return STREAM_CANCELLED;
  }
}
