// Byte streams over long values, files and windows of other streams (IoStream and its
// classes), an output stream that fills a node's string value, and the TagReader, a
// character reader with one character of push-back over a StreamFrame, with which a plan
// written as nested tags is read.
//
// IoStream operations: length (-1: not known in advance), skip, seek (origin 0 from the
// start, 1 from the current position, 2 from the end; true on success), position, read
// (true on success; the count may be short at the end of the data, never an error) and
// write. A class answers every one; the base gives the defaults.
//
// Thread-safety: a stream belongs to one task. Only the reference count of a
// FileInputStream's name object is shared between tasks and changes atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "values/value_buffer.h"

struct Connection;
struct ExprNode;

class IoStream {
 public:
  IoStream() = default;
  IoStream(const IoStream&) = delete;
  IoStream& operator=(const IoStream&) = delete;
  virtual ~IoStream() = default;
  virtual int64_t length();
  virtual bool skip(int64_t n);
  virtual bool seek(int64_t offset, int origin);
  virtual int64_t position();
  virtual bool read(void* buffer, uint32_t n, uint32_t* out_count);
  virtual bool write(const void* bytes, uint32_t n);

  // Streams live in C run-time blocks (mem_alloc), like the other utility objects.
  static void* operator new(size_t size);
  static void* operator new(size_t, void* place) { return place; }
  static void operator delete(void* block);
  static void operator delete(void*, void*) {}
};

// An operation that only answers true.
bool io_stream_true();

// A stream over a value buffer, read through the buffer's reader frame.
class ValueInputStream : public IoStream {
 public:
  ValueInputStream(ValueBufferCore* buffer, Connection* owner);
  ~ValueInputStream() override;
  int64_t length() override { return total_; }
  int64_t position() override { return position_; }
  bool read(void* buffer, uint32_t n, uint32_t* out_count) override;
  // Clamps the target to 0..length; backwards reopens the value. Always true.
  bool seek(int64_t offset, int origin) override;
  // Closes the frame and drops the buffer reference (the buffer goes with the last one).
  void close();

 private:
  ValueBufferCore* buffer_;  // counted reference; null once closed
  ValueBufferReader reader_{};
  Connection* owner_;
  int64_t position_ = 0;
  int64_t total_;
};

// Constructs a ValueInputStream in `storage` (at least sizeof(ValueInputStream) bytes).
ValueInputStream* vbuf_read_stream_init(void* storage, ValueBufferCore* buffer, Connection* owner);

// The name of a class-path file, shared between the streams (and tasks) that read it.
struct FileStreamName {
  std::atomic<int32_t> ref_count;
  char text[1];  // NUL-terminated, as long as needed
};
FileStreamName* file_stream_name_new(const char* text);
void file_stream_name_add(FileStreamName* name);
void file_stream_name_release(FileStreamName* name);

// Names of the class-path lookups.
inline constexpr const char* FILE_STREAM_PATH_VARIABLE = "ROWAN_JAVA_CLASSPATH";
// Sub-directories chosen by the database's Java setting (low two bits 1, 2, 3).
inline constexpr const char* FILE_STREAM_SUBPATHS[3] = {"java", "java/classes", "java/archives"};
// The server-wide class directory (empty: not configured). Set at start-up.
void file_stream_set_class_directory(const char* directory);

class FileInputStream : public IoStream {
 public:
  // adopt false: finds and opens the named file (error 275 when that fails; the stream
  // then stays closed); adopt true: shares the open descriptor of a clone's origin.
  FileInputStream(FileStreamName* name, bool adopt, int descriptor);
  ~FileInputStream() override;
  // A stream that shares this one's descriptor and starts at offset 0; null when closed
  // or out of memory.
  FileInputStream* clone();
  int64_t length() override;
  bool seek(int64_t offset, int origin) override;
  int64_t position() override;
  bool read(void* buffer, uint32_t n, uint32_t* out_count) override;
  bool is_open() const { return (flags_ & FLAG_OPEN) != 0; }

 private:
  static constexpr uint32_t FLAG_OPEN = 1;
  static constexpr uint32_t FLAG_ADOPTED = 2;
  bool open_named();
  int descriptor_ = -1;
  int64_t saved_position_ = 0;
  uint32_t flags_ = 0;
  FileStreamName* name_;
};

class BufferedInputStream : public IoStream {
 public:
  // Takes the inner stream over (destroyed with this one) unless owns_inner is false.
  BufferedInputStream(IoStream* inner, uint32_t buffer_size, bool owns_inner = true);
  ~BufferedInputStream() override;
  bool seek(int64_t offset, int origin) override;
  bool read(void* buffer, uint32_t n, uint32_t* out_count) override;
  int64_t position() override;
  // Passed on to the inner stream unchanged.
  int64_t length() override { return buffered_stream_forward_a(); }
  bool write(const void* bytes, uint32_t n) override { return buffered_stream_forward_b(bytes, n); }
  int64_t buffered_stream_forward_a() { return inner_->length(); }
  bool buffered_stream_forward_b(const void* bytes, uint32_t n) { return inner_->write(bytes, n); }
  bool has_buffer() const { return buffer_ != nullptr; }

 protected:
  IoStream* inner_;
  uint32_t read_offset_ = 0;
  uint32_t buffered_ = 0;
  uint32_t size_;
  uint8_t* buffer_;
  bool owns_inner_;
};

// A window of `window_length` bytes of the inner stream, from its current position.
class BoundedInputStream : public BufferedInputStream {
 public:
  BoundedInputStream(IoStream* inner, int64_t window_length, uint32_t buffer_size, bool owns_inner = true);
  // A target outside 0..window length is refused (false, position unchanged).
  bool seek(int64_t offset, int origin) override;
  bool read(void* buffer, uint32_t n, uint32_t* out_count) override;
  int64_t length() override { return window_; }
  int64_t position() override { return position_; }

 private:
  int64_t window_;
  int64_t position_ = 0;
};

// Writes the value of a string or binary node.
class ValueOutputStream : public IoStream {
 public:
  ValueOutputStream(Connection* owner, ExprNode* node);
  ~ValueOutputStream() override;
  bool write(const void* bytes, uint32_t n) override;
  bool seek(int64_t, int) override { return io_stream_true(); }
  // Drops what was written: the node gets a new 255-byte buffer.
  void restart();
  void close();
  uint64_t count() const { return count_; }

 private:
  bool open(uint32_t size);
  ExprNode* node_;
  ValueBufferWriter writer_{};
  Connection* owner_;
  ValueBuffer* buffer_ = nullptr;  // the node's buffer while the writer is open
  uint64_t count_ = 0;
};

// ---- TagReader ----

inline constexpr size_t TAG_READER_TEXT = 128;  // 127 characters and a NUL
// Markers of a section that tag_reader_skip_marked_section skips.
inline constexpr const char* TAG_READER_SECTION_OPEN = "<!--";
inline constexpr const char* TAG_READER_SECTION_CLOSE = "-->";

struct TagReader {
  StreamFrame* frame;
  int pushed;    // the pushed-back character, -1 when none
  bool at_end;   // end of input, or a text cut at 127 characters
  char text[TAG_READER_TEXT];
};

void tag_reader_init(TagReader* reader, StreamFrame* frame);
// The pushed-back character, else the next byte; 0 (and the end flag) at the end.
int tag_reader_next_char(TagReader* reader);
// Skips the rest of the current tag: characters up to and including the next ">".
void tag_reader_skip_rest(TagReader* reader);
int tag_reader_skip_marked_section(TagReader* reader);
// Reads into reader->text until `stop` (pushed back) or 127 characters; answers the text.
const char* tag_reader_read_until(TagReader* reader, int stop);
int tok_expect_open_tag(TagReader* reader, const char* name);
int tok_expect_close_tag(TagReader* reader, const char* name);
int32_t tag_reader_read_int(TagReader* reader);
const char* tag_reader_read_text(TagReader* reader);
