// The items of the native protocol: see stream_items.h.
#include "comm/stream_items.h"

#include <cstring>
#include <new>

#include "cache/page_header.h"
#include "comm/comm_callbacks.h"
#include "comm/session_stream.h"

// The state is built in a comm_alloc block, so it must go back through long_item_state_free and
// not through delete. Null means that memory is short; the long-form operations then answer
// failure, or 0 bytes for a chunk read.
LongItemState* long_item_state_create() {
  void* block = comm_alloc(sizeof(LongItemState));
  return block != nullptr ? new (block) LongItemState() : nullptr;
}

// Null is accepted. The destructor is called by hand because the object was made with placement
// new in comm_alloc memory.
void long_item_state_free(LongItemState* state) {
  if (state == nullptr) return;
  state->~LongItemState();
  comm_free(state);
}

namespace {

// Reserves an item (length byte = data length + 1) in a type-24 packet, waiting for a
// write in flight when needed.
int32_t reserve(SessionStream* session, uint32_t data_length, uint8_t** at, int scramble) {
  // Each turn reserves afresh, since a retry means the last attempt gave no usable place.
  // stream_send_result decides between another attempt and a final result.
  for (;;) {
    // The length byte also counts the code: an empty item gets 1, four data bytes get 5, and a
    // data length of 251 gets 252, the long-form start.
    const int32_t r = stream_item_reserve(session, data_length + 1, at, PACKET_TYPE_DATA, scramble);
    bool retry = false;
    const int32_t result = stream_send_result(session, r, &retry);
    if (!retry) return result;
  }
}

// Shared by the write and read paths, so either side's disconnect item sets the flag. On the write
// side this happens at reservation, before the packet has gone out.
void note_disconnect(SessionStream* session, uint8_t code) {
  if (code == STREAM_ITEM_DISCONNECT) session->stream_flags.fetch_or(STREAM_FLAG_DISCONNECT_SEEN);
}

LongItemState* state_of(SessionStream* session) { return session->long_items; }

}  // namespace

// ---- Writers ---------------------------------------------------------------------------

int32_t stream_put_item(SessionStream* session, uint8_t code, uint8_t** data, uint32_t length, int scramble) {
  // 251 passes because it stands for the long-form start; anything larger has no length byte of
  // its own.
  if (length > ITEM_DATA_LONG_START) return STREAM_FAILURE;
  uint8_t* at = nullptr;
  const int32_t r = reserve(session, length, &at, scramble);
  if (r != STREAM_OK) return r;
  // Only the code is written here. The caller must fill the data bytes itself, before it puts
  // another item.
  at[0] = code;
  note_disconnect(session, code);
  *data = at + 1;
  return STREAM_OK;
}

int32_t stream_put_empty_item(SessionStream* session, uint8_t code, int scramble) {
  uint8_t* data = nullptr;
  return stream_put_item(session, code, &data, 0, scramble);
}

int32_t stream_put_int32_item(SessionStream* session, uint8_t code, int32_t value, int scramble) {
  uint8_t* data = nullptr;
  const int32_t r = stream_put_item(session, code, &data, 4, scramble);
  if (r == STREAM_OK) le32_put(data, static_cast<uint32_t>(value));
  return r;
}

int32_t stream_put_data_item(SessionStream* session, uint8_t code, const void* data, uint32_t length,
                             int scramble) {
  // Up to 250 bytes fit one item. A value of 600 bytes takes six: the start, the length item with
  // 600, chunks of 250, 250 and 100, and the end.
  if (length <= ITEM_DATA_MAX) {
    uint8_t* at = nullptr;
    const int32_t r = stream_put_item(session, code, &at, length, scramble);
    // An empty item may come with a null data pointer, which memcpy must not be given.
    if (r == STREAM_OK && length != 0) std::memcpy(at, data, length);
    return r;
  }
  int32_t r = stream_put_long_start(session, code, length, scramble);
  if (r != STREAM_OK) return r;
  r = stream_put_long_chunk(session, data, length, scramble);
  if (r != STREAM_OK) return r;
  return stream_put_long_end(session, scramble);
}

int32_t stream_put_text_item(SessionStream* session, const char* text, int scramble) {
  const uint32_t length = text != nullptr ? static_cast<uint32_t>(std::strlen(text)) : 0;
  return stream_put_data_item(session, STREAM_ITEM_TEXT, text, length, scramble);
}

int32_t stream_put_long_start(SessionStream* session, uint8_t code, uint32_t total, int scramble) {
  LongItemState* state = state_of(session);
  if (state == nullptr) return STREAM_FAILURE;
  uint8_t* at = nullptr;
  int32_t r = stream_put_item(session, code, &at, ITEM_DATA_LONG_START, scramble);
  if (r != STREAM_OK) return r;
  r = stream_put_item(session, STREAM_ITEM_LONG_LENGTH, &at, 4, scramble);
  if (r != STREAM_OK) return r;
  // The second put has moved the pointer to the length item's four bytes; the start item has no
  // data to fill. The state is set only once both items are in place, so a failure leaves it as it
  // was.
  le32_put(at, total);
  state->write_active = 1;
  state->write_remaining = total;
  state->write_room = 0;
  state->write_at = nullptr;
  return STREAM_OK;
}

// Chunk items are sized by the announced total, not by the caller's pieces. With a total of 300
// and calls of 100 and 200 bytes, the first call reserves 250 and fills 100; the second fills the
// other 150, then reserves and fills 50. No other item may be put between these calls, or the
// value's items would be interrupted.
int32_t stream_put_long_chunk(SessionStream* session, const void* data, uint32_t count, int scramble) {
  LongItemState* state = state_of(session);
  if (state == nullptr || state->write_active == 0) return STREAM_FAILURE;
  const auto* from = static_cast<const uint8_t*>(data);
  while (count > 0 && (state->write_room > 0 || state->write_remaining > 0)) {
    if (state->write_room == 0) {
      const uint32_t n = state->write_remaining < ITEM_DATA_MAX ? state->write_remaining : ITEM_DATA_MAX;
      uint8_t* at = nullptr;
      const int32_t r = stream_put_item(session, STREAM_ITEM_LONG_CHUNK, &at, n, scramble);
      if (r != STREAM_OK) return r;
      state->write_at = at;
      state->write_room = static_cast<uint8_t>(n);
      // The count drops when bytes are reserved, not when they are copied, so the bytes still owed
      // are this count plus write_room.
      state->write_remaining -= n;
    }
    const uint32_t k = count < state->write_room ? count : state->write_room;
    std::memcpy(state->write_at, from, k);
    state->write_at += k;
    state->write_room = static_cast<uint8_t>(state->write_room - k);
    from += k;
    count -= k;
  }
  return STREAM_OK;
}

int32_t stream_put_long_end(SessionStream* session, int scramble) {
  LongItemState* state = state_of(session);
  if (state == nullptr || state->write_active == 0) return STREAM_FAILURE;
  // A value ended short of its announced total: zero bytes keep the reader in step.
  const bool short_value = state->write_room > 0 || state->write_remaining > 0;
  static const uint8_t zeros[ITEM_DATA_MAX] = {};
  while (state->write_room > 0 || state->write_remaining > 0) {
    // The open chunk is filled first, then further chunks are made. With 260 of 600 bytes written,
    // 240 are open and 100 unreserved, so the passes pad 240 and then 100.
    const uint32_t n = state->write_room > 0 ? state->write_room
                                             : (state->write_remaining < ITEM_DATA_MAX ? state->write_remaining
                                                                                       : ITEM_DATA_MAX);
    const int32_t r = stream_put_long_chunk(session, zeros, n, scramble);
    if (r != STREAM_OK) {
      state->write_active = 0;
      return r;
    }
  }
  // Cleared before the end item is put, so the value is over even if that put fails.
  state->write_active = 0;
  const int32_t r = stream_put_empty_item(session, STREAM_ITEM_LONG_END, scramble);
  if (r != STREAM_OK) return r;
  return short_value ? STREAM_FAILURE : STREAM_OK;
}

// ---- Readers ---------------------------------------------------------------------------

int32_t stream_get_item_raw(SessionStream* session, uint32_t* length, uint8_t* code, const uint8_t** data) {
  for (;;) {
    uint32_t length_byte = 0;
    const int32_t r = session_next_item(session, &length_byte, code, data);
    switch (r) {
      // L = 5 gives a data length of 4, and 252 to 255 all give 251. The subtraction needs L to be
      // at least 1; an L of 0 has to arrive as READ_MALFORMED.
      case READ_OK:
        *length = length_byte >= ITEM_LENGTH_LONG_START ? ITEM_DATA_LONG_START : length_byte - 1;
        note_disconnect(session, *code);
        return STREAM_OK;
      case READ_ENDED:
        return STREAM_CONNECTION_LOST;
      case READ_MALFORMED:
        session_drop_malformed(session, "an item does not fit its packet");
        return STREAM_FAILURE;
      // No complete item is there yet. A granted wait leads to another try; without an owner, or
      // when it refuses, the read ends as cancelled.
      default:
        if (session->owner == nullptr || !session->owner->wait(0)) return STREAM_CANCELLED;
        break;
    }
  }
}

int32_t stream_get_item(SessionStream* session, StreamItemRecord* item) {
  const uint8_t* data = nullptr;
  const int32_t r = stream_get_item_raw(session, &item->length, &item->code, &data);
  if (r != STREAM_OK) return r;
  item->data = item->length == 0 || item->length == ITEM_DATA_LONG_START ? nullptr : data;
  return STREAM_OK;
}

int32_t stream_get_item_checked(SessionStream* session, uint8_t* code, uint32_t* length, const uint8_t** data) {
  const int32_t r = stream_get_item_raw(session, length, code, data);
  if (r != STREAM_OK) return r;
  if (*length == 0 || *length > ITEM_DATA_MAX) *data = nullptr;
  return STREAM_OK;
}

int32_t stream_get_long_start(SessionStream* session, uint32_t* total, uint32_t limit) {
  LongItemState* state = state_of(session);
  if (state == nullptr) return STREAM_FAILURE;
  // Starting a new value abandons one that was still being read.
  state->read_active = 0;
  uint32_t length = 0;
  uint8_t code = 0;
  const uint8_t* data = nullptr;
  const int32_t r = stream_get_item_raw(session, &length, &code, &data);
  if (r != STREAM_OK) return r;
  if (code != STREAM_ITEM_LONG_LENGTH || length != 4) return STREAM_FAILURE;
  const uint32_t announced = le32_get(data);
  // Recorded before the limit check, so after a refused total stream_get_long_end answers failure
  // without reading on.
  state->read_error = STREAM_FAILURE;
  if (announced > limit) return STREAM_FAILURE;
  *total = announced;
  state->read_active = 1;
  state->read_remaining = announced;
  state->read_left = 0;
  state->read_at = nullptr;
  return STREAM_OK;
}

// Chunk borders are hidden from the caller. For a total of 300 read with a maximum of 200, the
// calls answer 200, 100 and then 0. If an error comes after some bytes were copied, the answer is
// still 0 and those bytes do not count.
uint32_t stream_get_long_chunk(SessionStream* session, void* destination, uint32_t maximum) {
  LongItemState* state = state_of(session);
  if (state == nullptr || state->read_active == 0) return 0;
  auto* to = static_cast<uint8_t*>(destination);
  uint32_t copied = 0;
  while (copied < maximum && state->read_remaining > 0) {
    if (state->read_left == 0) {
      uint32_t length = 0;
      uint8_t code = 0;
      const uint8_t* data = nullptr;
      const int32_t r = stream_get_item_raw(session, &length, &code, &data);
      if (r != STREAM_OK || code != STREAM_ITEM_LONG_CHUNK || length > ITEM_DATA_MAX) {
        state->read_active = 0;
        state->read_error = r != STREAM_OK ? r : STREAM_FAILURE;
        return 0;
      }
      // Bytes of a chunk beyond the announced total are ignored.
      state->read_at = data;
      // A chunk of 250 with 100 bytes of the value remaining counts as 100, which also keeps the
      // number within its byte.
      state->read_left = static_cast<uint8_t>(length < state->read_remaining ? length : state->read_remaining);
      // An empty chunk adds nothing, so the next item is read.
      if (state->read_left == 0) continue;
    }
    uint32_t k = maximum - copied;
    if (k > state->read_left) k = state->read_left;
    std::memcpy(to + copied, state->read_at, k);
    state->read_at += k;
    state->read_left = static_cast<uint8_t>(state->read_left - k);
    // Unlike the write side, this count includes the bytes left in the current chunk and drops
    // only as they are copied.
    state->read_remaining -= k;
    copied += k;
  }
  return copied;
}

int32_t stream_get_long_end(SessionStream* session) {
  LongItemState* state = state_of(session);
  if (state == nullptr) return STREAM_FAILURE;
  // Reading stopped early or has already ended: the recorded result is repeated and no item is
  // consumed.
  if (state->read_active == 0) return state->read_error;
  state->read_active = 0;
  state->read_left = 0;
  for (;;) {
    uint32_t length = 0;
    uint8_t code = 0;
    const uint8_t* data = nullptr;
    const int32_t r = stream_get_item_raw(session, &length, &code, &data);
    if (r != STREAM_OK) {
      state->read_error = r;
      return r;
    }
    // Everything before the end item is discarded, so a caller may stop part way through a value
    // and still leave the stream at the item after it.
    if (code == STREAM_ITEM_LONG_END) break;
  }
  state->read_error = STREAM_OK;
  return STREAM_OK;
}

// This does not wait on the owner as the item readers do; an answer other than ended or nothing
// counts as success.
int32_t stream_skip_message(SessionStream* session, int flag) {
  switch (session_skip_message(session, flag != 0)) {
    case READ_ENDED: return STREAM_CONNECTION_LOST;
    case READ_NOTHING: return STREAM_FAILURE;
    default: return STREAM_OK;
  }
}
