// The typed items of the native protocol, inside the bodies of native data packets.
//
// Wire: an item is a length byte L, a code byte and L - 1 data bytes (0 to 250); an item
// never spans two packets. L = 252 starts the long form: only the code follows, and the
// value comes as item 192 (L = 5, the total data length as a 32-bit little-endian number),
// items 193 carrying at most 250 bytes each in order, and item 194 (L = 1). Readers treat
// L from 253 to 255 like a long-form start (two bytes); L = 0 is invalid. Operations speak
// of data lengths (L - 1), 251 standing for the long-form start.
//
// Code 19 (disconnect) sets the session's disconnect flag when sent or received, after
// which its link errors are not reported.
//
// Bounded input: an item whose bytes are not all in its packet, or L = 0, drops the
// session (end state 11, event 3) and the read answers STREAM_FAILURE. A long-form total
// above the receiver's limit is refused before anything is read into memory for it.
//
// Results are stream results. Every writer takes a scramble flag (1: a packet started on
// its behalf is sent scrambled) and starts new type-24 packets as needed; a reader that
// finds no data asks the owner to wait (event 14 wakes it): a refused wait is
// STREAM_CANCELLED.
//
// Thread-safety: one engine task at a time reads and writes a session's items; the
// long-item state is that task's.
#pragma once

#include <cstdint>

struct SessionStream;

struct LongItemState {
  uint8_t write_active = 0;
  uint8_t read_active = 0;
  uint8_t* write_at = nullptr;      // next byte of the current chunk item
  uint32_t write_remaining = 0;     // bytes of the value still to write
  uint8_t write_room = 0;           // bytes left in the current chunk item
  const uint8_t* read_at = nullptr;  // next unread chunk byte
  uint32_t read_remaining = 0;
  uint8_t read_left = 0;            // bytes left in the current chunk item
  int32_t read_error = 0;           // the stream result recorded when reading stopped early
};

LongItemState* long_item_state_create();
void long_item_state_free(LongItemState* state);

struct StreamItemRecord {
  uint8_t code = 0;
  uint32_t length = 0;             // data length; 251 for a long-form start
  const uint8_t* data = nullptr;   // null for a long-form start and an empty item
};

// ---- Writers ---------------------------------------------------------------------------
// Reserves an item of `length` data bytes (0 to 251; 251 reserves a long-form start) and
// answers where its data goes.
int32_t stream_put_item(SessionStream* session, uint8_t code, uint8_t** data, uint32_t length, int scramble);
int32_t stream_put_data_item(SessionStream* session, uint8_t code, const void* data, uint32_t length,
                             int scramble);
int32_t stream_put_empty_item(SessionStream* session, uint8_t code, int scramble);
int32_t stream_put_int32_item(SessionStream* session, uint8_t code, int32_t value, int scramble);
// Code 134 with the text without its NUL; null or empty gives an empty item.
int32_t stream_put_text_item(SessionStream* session, const char* text, int scramble);
int32_t stream_put_long_start(SessionStream* session, uint8_t code, uint32_t total, int scramble);
// Data beyond the announced total is ignored.
int32_t stream_put_long_chunk(SessionStream* session, const void* data, uint32_t count, int scramble);
// Ends the value. A value ended short of its announced total is padded with zero bytes so
// that the stream stays readable, and the answer is STREAM_FAILURE.
int32_t stream_put_long_end(SessionStream* session, int scramble);

// ---- Readers ---------------------------------------------------------------------------
int32_t stream_get_item_raw(SessionStream* session, uint32_t* length, uint8_t* code, const uint8_t** data);
int32_t stream_get_item(SessionStream* session, StreamItemRecord* item);
// As stream_get_item_raw with the data pointer null when the data length is 0 or above 250.
int32_t stream_get_item_checked(SessionStream* session, uint8_t* code, uint32_t* length, const uint8_t** data);
// Reads the item after a long-form start: item 192 with four data bytes, else
// STREAM_FAILURE. A total above `limit` is refused (STREAM_FAILURE, nothing active).
int32_t stream_get_long_start(SessionStream* session, uint32_t* total, uint32_t limit = UINT32_MAX);
// Copies up to `maximum` bytes of the value; 0 when reading is not active, nothing remains
// or reading stopped at an item other than a chunk (the end reports it).
uint32_t stream_get_long_chunk(SessionStream* session, void* destination, uint32_t maximum);
int32_t stream_get_long_end(SessionStream* session);
// Discards the rest of the current message: 0 (also when the rest is still to come), 6
// the session ended, 3 a cancel was received.
int32_t stream_skip_message(SessionStream* session, int flag);
