// Text sinks: the one output stream for human-readable text about plans and optimizer
// decisions (plan text, XML plans, optimizer traces and descriptions). A writer never knows
// where its text goes: StringSink appends to a StreamFrame (normally the writer frame of a
// ValueBuffer that becomes a text value); XmlWriter (exec/xml_writer.h) wraps another sink.
// The free txt_* writers format numbers and texts and always go through the sink's virtual
// operations, so every kind of sink sees the same calls.
//
// Thread-safety: a sink belongs to the task that writes through it; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct StreamFrame;
struct StatementRecord;
class ValueBufferCore;

// Chunk size of the copies of SQL text and value text into a sink: a wrapping sink sees such
// text in pieces of at most this many bytes.
inline constexpr size_t TXT_COPY_CHUNK = 254;
// Characters of a double written by the default TextSink::write_double.
inline constexpr size_t TXT_DOUBLE_WIDTH = 11;

class TextSink {
 public:
  // `length` bytes of `text`; a length below 0 writes up to the text's NUL.
  virtual void write(const char* text, ptrdiff_t length) = 0;
  virtual void put_char(char c) = 0;
  // The SQL text of a statement or expression tree; `heap_owner` names the block near which
  // temporary memory is taken (null: the task heap). 1 when printed, 0 when the SQL text
  // generator failed (nothing is then written).
  virtual int write_sql(const void* heap_owner, StatementRecord* tree);
  virtual ~TextSink() = default;
  // At most TXT_DOUBLE_WIDTH characters (str_from_double); nothing when no digit fits.
  virtual void write_double(double value);

 protected:
  TextSink() = default;
  TextSink(const TextSink&) = default;
  TextSink& operator=(const TextSink&) = default;
};

// Appends to an open writer frame (not owned: the creator opens it before and closes it
// after the sink's use). A full window goes to the frame's service routine.
class StringSink final : public TextSink {
 public:
  explicit StringSink(StreamFrame* frame) : frame_(frame) {}
  void write(const char* text, ptrdiff_t length) override;
  void put_char(char c) override;
  int write_sql(const void* heap_owner, StatementRecord* tree) override;
  StreamFrame* frame() const { return frame_; }

 private:
  StreamFrame* frame_;
};

// The free writers: each writes through the sink's virtual operations and returns the sink.
TextSink* txt_write(TextSink* sink, const char* text);
TextSink* txt_put_char(TextSink* sink, char c);
TextSink* txt_write_int(TextSink* sink, int32_t value);
TextSink* txt_write_i64(TextSink* sink, int64_t value);
// "0x" and exactly eight lowercase hexadecimal digits (the value taken as unsigned).
TextSink* txt_write_hex32(TextSink* sink, uint32_t value);
TextSink* txt_write_double(TextSink* sink, double value);
// "0x" and sixteen lowercase hexadecimal digits: the whole of a 64-bit address.
TextSink* txt_write_pointer(TextSink* sink, const void* value);
// The whole contents of a buffer, in chunks of TXT_COPY_CHUNK; the caller's reference to
// the buffer is untouched. A null buffer writes nothing.
TextSink* txt_write_value_text(TextSink* sink, ValueBufferCore* buffer);
