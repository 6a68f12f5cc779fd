// Stream frames: the cursor through which the engine reads and writes byte streams (values
// in value buffers, converted text, SQL text output, client streams). A frame exposes a
// window of bytes; readers and writers inline the fast path (take or store a byte while
// current is below end) and call these primitives for the rest. When the window is used
// up the frame's service routine refills it (reader) or flushes it (writer). A reader with
// no more data leaves current null. The owner closes a frame by clearing the routine field
// and then calling the routine once (sbuf_close).
//
// Thread-safety: a frame belongs to the task that opened it; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct Collation;
struct Connection;
struct StreamFrame;

using StreamService = void (*)(StreamFrame* frame);

// The four fields shared by every stream; concrete streams derive and append their own.
struct StreamFrame {
  StreamService routine;  // refill (reader) or flush (writer); null while closing
  uint8_t* current;       // next byte; null when a reader reached the end of its data
  uint8_t* end;           // end of the window
  Connection* owner;      // its database supplies collation and limits
};

// One character read by sbuf_get_mbchar.
struct MbChar {
  uint8_t class_bits;  // of the lead byte
  uint8_t count;       // bytes read (0 at the end of the data)
  uint8_t bytes[4];
};

// Runs the service routine, then stores the byte when the window has room (else drops it).
void sbuf_put_char(StreamFrame* frame, uint8_t byte);
// Copies the bytes, flushing whenever the window is full. Returns the bytes written: all
// of them, or fewer when a flush leaves no room (the writer cannot take more).
size_t sbuf_write(StreamFrame* frame, const void* bytes, size_t count);
// Runs the service routine, then takes the next byte: true, or false when the window
// stays empty.
bool sbuf_get_char(StreamFrame* frame, uint8_t* byte);
// Copies every remaining byte of the reader into the writer.
void sbuf_copy_all(StreamFrame* reader, StreamFrame* writer);
// Copies at most n bytes; returns the reader, or null when the reader ended first.
StreamFrame* sbuf_copy_n(StreamFrame* reader, StreamFrame* writer, size_t n);
// Skip or read up to n bytes; the number done (fewer at the end of the data).
size_t sbuf_skip(StreamFrame* reader, size_t n);
size_t sbuf_read(StreamFrame* reader, void* memory, size_t n);
// Reads one character: its lead byte, then the trail bytes the collation's class bits
// give; returns the byte count (0 at the end of the data).
uint32_t sbuf_get_mbchar(StreamFrame* reader, MbChar* out, const Collation* collation);
// Sets current and end to null, so that the first access runs the service routine.
inline void sbuf_clear(StreamFrame* frame) { frame->current = frame->end = nullptr; }
// Closes the frame: clears the routine field, then calls the routine once.
void sbuf_close(StreamFrame* frame);

// Inline fast paths.
inline void sbuf_put_char_fast(StreamFrame* frame, uint8_t c) {
  if (frame->current != nullptr && frame->current < frame->end)
    *frame->current++ = c;
  else
    sbuf_put_char(frame, c);
}
