// Value, file, buffered, bounded and output streams, and the tag reader.
#include "values/value_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/settings.h"
#include "values/expr_node.h"
#include "values/string_values.h"

// ---- IoStream defaults ----

// mem_alloc never answers null: exhaustion ends the process through its handler.
void* IoStream::operator new(size_t size) { return mem_alloc(size); }

// Pairs with operator new, which takes the block from mem_alloc.
void IoStream::operator delete(void* block) { mem_free(block); }

// The defaults describe a stream that can do nothing: -1 stands for an unknown length or position,
// and false for an operation that is not supported.
int64_t IoStream::length() { return -1; }
// Expressed through seek, so a stream that overrides only seek can skip as well.
bool IoStream::skip(int64_t n) { return seek(n, 1); }
bool IoStream::seek(int64_t, int) { return false; }
int64_t IoStream::position() { return -1; }
bool IoStream::read(void*, uint32_t, uint32_t* out_count) {
  *out_count = 0;
  return false;
}
bool IoStream::write(const void*, uint32_t) { return false; }

bool io_stream_true() { return true; }

// ---- ValueInputStream ----

ValueInputStream::ValueInputStream(ValueBufferCore* buffer, Connection* owner)
    : buffer_(buffer), owner_(owner), total_(buffer == nullptr ? 0 : buffer->length) {
  // A null buffer leaves the stream in the same state as a closed one, with a total of 0.
  if (buffer_ == nullptr) return;
  // The stream holds its own reference, so the value outlives the caller's.
  ref_add(buffer_);
  buffer_->open_reader(&reader_, 0);
  reader_.owner = owner_;
}

ValueInputStream::~ValueInputStream() { close(); }

// The object is built in the caller's storage, so it is ended by its destructor and not by delete.
ValueInputStream* vbuf_read_stream_init(void* storage, ValueBufferCore* buffer, Connection* owner) {
  return new (storage) ValueInputStream(buffer, owner);
}

void ValueInputStream::close() {
  if (buffer_ == nullptr) return;
  // The reader's window may point into the buffer, so it is closed before the reference that keeps
  // the buffer alive is dropped.
  sbuf_close(&reader_);
  ValueBufferCore* b = buffer_;
  buffer_ = nullptr;
  ref_release(b);
}

bool ValueInputStream::read(void* buffer, uint32_t n, uint32_t* out_count) {
  *out_count = 0;
  // A closed stream reads as an empty one: success with a count of 0, not a failure.
  if (buffer_ == nullptr) return true;
  int64_t left = total_ - position_;
  if (left < int64_t(n)) n = uint32_t(left < 0 ? 0 : left);
  *out_count = uint32_t(sbuf_read(&reader_, buffer, n));
  position_ += *out_count;
  return true;
}

bool ValueInputStream::seek(int64_t offset, int origin) {
  // Origin 0 counts from the start, 1 from the current position and any other value from the end.
  // Targets outside the value are clamped rather than refused: position 40 with offset -60 gives
  // -20, which becomes 0.
  int64_t target = origin == 0 ? offset : origin == 1 ? position_ + offset : total_ + offset;
  if (target < 0) target = 0;
  if (target > total_) target = total_;
  if (buffer_ == nullptr) {
    position_ = target;
    return true;
  }
  if (target >= position_) {
    position_ += int64_t(sbuf_skip(&reader_, size_t(target - position_)));
  } else {
    // The reader only goes forward: reopen the value and skip from its start.
    sbuf_close(&reader_);
    reader_ = ValueBufferReader{};
    buffer_->open_reader(&reader_, 0);
    // Clearing the frame also wiped the owner, so it has to be set again after each open.
    reader_.owner = owner_;
    position_ = int64_t(sbuf_skip(&reader_, size_t(target)));
  }
  position_ = target;
  return true;
}

// ---- FileInputStream ----

namespace {

std::mutex g_class_directory_lock;
char g_class_directory[4096];  // guarded by g_class_directory_lock

// Copies the directory out under the lock, so the caller can search with it while another thread
// sets a new one.
void class_directory(char* out, size_t size) {
  std::lock_guard<std::mutex> guard(g_class_directory_lock);
  std::snprintf(out, size, "%s", g_class_directory);
}

// Class-path names are relative names inside the class directories: a ".." component
// would reach outside them.
bool name_is_safe(const char* name) {
  const char* p = name;
  while (*p != '\0') {
    const char* slash = std::strchr(p, '/');
    size_t n = slash == nullptr ? std::strlen(p) : size_t(slash - p);
    // Only a whole component of two dots is refused: "a/../b" fails, while "a..b/c" passes.
    if (n == 2 && p[0] == '.' && p[1] == '.') return false;
    if (slash == nullptr) break;
    p = slash + 1;
  }
  return true;
}

bool join(char* out, size_t size, const char* directory, const char* name) {
  size_t d = std::strlen(directory);
  bool slash = d > 0 && directory[d - 1] != '/';
  size_t total = d + (slash ? 1 : 0) + std::strlen(name);
  // Checked before anything is written. "lib" and "A.class" make 3 + 1 + 7 = 11 characters, so 12
  // bytes are needed with the NUL.
  if (total + 1 > size) return false;
  std::memcpy(out, directory, d);
  if (slash) out[d++] = '/';
  std::strcpy(out + d, name);
  return true;
}

}  // namespace

void file_stream_set_class_directory(const char* directory) {
  std::lock_guard<std::mutex> guard(g_class_directory_lock);
  // Null stores an empty directory, which sends open_named to the database's setting instead.
  std::snprintf(g_class_directory, sizeof g_class_directory, "%s", directory == nullptr ? "" : directory);
}

FileStreamName* file_stream_name_new(const char* text) {
  size_t n = std::strlen(text);
  void* block = mem_alloc(sizeof(FileStreamName) + n);
  if (block == nullptr) return nullptr;
  auto* name = new (block) FileStreamName;
  // The first reference belongs to the caller, who gives it up with file_stream_name_release.
  name->ref_count.store(1, std::memory_order_relaxed);
  std::memcpy(name->text, text, n + 1);
  return name;
}

// Relaxed order is enough, because the caller already holds a reference and the object cannot go
// away meanwhile.
void file_stream_name_add(FileStreamName* name) { name->ref_count.fetch_add(1, std::memory_order_relaxed); }

void file_stream_name_release(FileStreamName* name) {
  // The last release has to see the other threads' work on the object before it frees the block,
  // hence the acquire and release order.
  if (name != nullptr && name->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    name->~FileStreamName();
    mem_free(name);
  }
}

FileInputStream::FileInputStream(FileStreamName* name, bool adopt, int descriptor) : name_(name) {
  // An adopted descriptor stays the property of its lender: the destructor puts its offset back
  // but does not close it.
  if (adopt) {
    descriptor_ = descriptor;
    flags_ |= FLAG_ADOPTED;
  } else if (!open_named()) {
    name_ = nullptr;  // closed: no reference taken
    return;
  }
  // Both forms remember where the descriptor stood and start at 0, so that streams sharing
  // one descriptor leave it where they found it.
  saved_position_ = lseek(descriptor_, 0, SEEK_CUR);
  lseek(descriptor_, 0, SEEK_SET);
  if (name_ != nullptr) file_stream_name_add(name_);
  flags_ |= FLAG_OPEN;
}

bool FileInputStream::open_named() {
  const char* text = name_ != nullptr ? name_->text : "";
  char path[4096];
  size_t found = 0;
  // The search order is the class directory or the database's subpath, then the name by itself,
  // then the path list from the environment. A name with a ".." component skips all three and ends
  // in the file-not-found error below.
  if (name_ != nullptr && name_is_safe(text)) {
    char directory[4096];
    class_directory(directory, sizeof directory);
    if (directory[0] == '\0') {
      Database* db = db_current();
      uint32_t setting = db == nullptr ? 0 : db_java_setting(db) & 3;
      // The setting's two low bits give 0 for no subpath, or 1 to 3 for entries 0 to 2 of the
      // table.
      if (setting != 0) std::strcpy(directory, FILE_STREAM_SUBPATHS[setting - 1]);
    }
    char joined[4096];
    // A joined path that does not fit is passed over, and the search goes on with the plain name.
    if (directory[0] != '\0' && join(joined, sizeof joined, directory, text))
      found = path_find_file(joined, path, sizeof path);
    if (found == 0) found = path_find_file(text, path, sizeof path);
    if (found == 0) {
      const char* list = std::getenv(FILE_STREAM_PATH_VARIABLE);
      if (list != nullptr && *list != '\0') found = path_find_in_list(text, list, path, sizeof path);
    }
  }
  int fd = -1;
  // Stands when nothing was found and open was never tried, so the raised error still has a
  // reason.
  int error = ENOENT;
  // A result as long as the array or longer does not fit in it with its NUL, so it counts as not
  // found.
  if (found > 0 && found < sizeof path) {
    // The close-on-exec flag keeps the descriptor out of programs the process starts.
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno;
  }
  if (fd < 0) {
    char message[256];
    // This form of strerror_r may answer a fixed string and leave the array untouched, so the
    // returned pointer is the one to use.
    const char* reason = strerror_r(error, message, sizeof message);
    err_raise2(ERR_FILE_OPEN_FAILED, text, reason);
    return false;
  }
  descriptor_ = fd;
  return true;
}

FileInputStream::~FileInputStream() {
  if (!is_open()) return;
  // A clone moves the offset it shares with its source. If the source stood at 100, the clone
  // starts at 0 and sets 100 again here. An unknown saved position (-1) becomes 0.
  lseek(descriptor_, saved_position_ < 0 ? 0 : saved_position_, SEEK_SET);
  if ((flags_ & FLAG_ADOPTED) == 0) ::close(descriptor_);
  file_stream_name_release(name_);
}

FileInputStream* FileInputStream::clone() {
  if (!is_open()) return nullptr;
  // The clone borrows this stream's descriptor, so it has to be destroyed before this stream
  // closes it. While it lives, reads through either one move the same offset.
  return new FileInputStream(name_, true, descriptor_);
}

int64_t FileInputStream::length() {
  struct stat st;
  // A closed stream or a failed query answers 0, not the -1 of the base class.
  if (!is_open() || fstat(descriptor_, &st) != 0) return 0;
  return int64_t(st.st_size);
}

bool FileInputStream::seek(int64_t offset, int origin) {
  if (!is_open()) return false;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  return lseek(descriptor_, off_t(offset), whence) != -1;
}

int64_t FileInputStream::position() {
  if (!is_open()) return -1;
  return int64_t(lseek(descriptor_, 0, SEEK_CUR));
}

bool FileInputStream::read(void* buffer, uint32_t n, uint32_t* out_count) {
  *out_count = 0;
  if (!is_open()) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  // One system read may deliver less than asked, so the loop goes on until n bytes, the end of the
  // file or an error.
  while (*out_count < n) {
    ssize_t got = ::read(descriptor_, out + *out_count, n - *out_count);
    if (got < 0) {
      // A signal interrupted the call before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      // The count still tells how many bytes were stored before the error.
      return false;
    }
    if (got == 0) break;
    *out_count += uint32_t(got);
  }
  return true;
}

// ---- BufferedInputStream ----

BufferedInputStream::BufferedInputStream(IoStream* inner, uint32_t buffer_size, bool owns_inner)
    : inner_(inner), size_(buffer_size == 0 ? 1 : buffer_size), owns_inner_(owns_inner) {
  buffer_ = static_cast<uint8_t*>(mem_alloc(size_));
}

BufferedInputStream::~BufferedInputStream() {
  mem_free(buffer_);
  if (owns_inner_) delete inner_;
}

int64_t BufferedInputStream::position() {
  int64_t inner = inner_->position();
  if (inner == -1) return -1;
  // The inner stream is ahead by the unread bytes: at 512, with 512 buffered and 100 of them read,
  // the position is 100.
  return inner - int64_t(buffered_ - read_offset_);
}

bool BufferedInputStream::seek(int64_t offset, int origin) {
  if (origin == 1) {
    int64_t target = int64_t(read_offset_) + offset;
    // Moves backwards work too while they stay in the buffer: from offset 100, a seek of -40 only
    // sets 60. The end of the buffer is allowed and makes the next read refill.
    if (target >= 0 && target <= int64_t(buffered_)) {
      read_offset_ = uint32_t(target);
      return true;
    }
  } else if (origin == 0) {
    int64_t inner = inner_->position();
    if (inner != -1) {
      // The buffer begins at the inner position less the buffered count: 1024 - 512 = 512, so a
      // seek to 600 lands at 88 in the buffer.
      int64_t target = offset - (inner - int64_t(buffered_));
      if (target >= 0 && target <= int64_t(buffered_)) {
        read_offset_ = uint32_t(target);
        return true;
      }
    }
  }
  // Outside the buffer: empty it and move the inner stream, which stands past the bytes
  // still buffered.
  int64_t unread = int64_t(buffered_ - read_offset_);
  read_offset_ = buffered_ = 0;
  // With the inner stream at 512 and 100 of 512 bytes read, a seek of 500 leaves 412 unread, so
  // the inner stream moves by 88 to 600.
  if (origin == 1) return inner_->seek(offset - unread, 1);
  return inner_->seek(offset, origin);
}

bool BufferedInputStream::read(void* buffer, uint32_t n, uint32_t* out_count) {
  *out_count = 0;
  if (buffer_ == nullptr) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (*out_count < n) {
    if (read_offset_ == buffered_) {
      uint32_t got = 0;
      // Emptied before the refill, so a failure or the end of the data leaves no old bytes to be
      // read again.
      read_offset_ = buffered_ = 0;
      // A failure after some bytes were delivered counts as success; the next read asks the inner
      // stream again and reports it if it persists.
      if (!inner_->read(buffer_, size_, &got)) return *out_count > 0;
      if (got == 0) break;
      buffered_ = got;
    }
    uint32_t piece = buffered_ - read_offset_;
    if (piece > n - *out_count) piece = n - *out_count;
    std::memcpy(out + *out_count, buffer_ + read_offset_, piece);
    read_offset_ += piece;
    *out_count += piece;
  }
  return true;
}

// ---- BoundedInputStream ----

BoundedInputStream::BoundedInputStream(IoStream* inner, int64_t window_length, uint32_t buffer_size,
                                       bool owns_inner)
    : BufferedInputStream(inner, buffer_size, owns_inner), window_(window_length < 0 ? 0 : window_length) {}

bool BoundedInputStream::seek(int64_t offset, int origin) {
  int64_t target = origin == 0 ? offset : origin == 1 ? position_ + offset : window_ + offset;
  // Unlike ValueInputStream, a target outside the window is refused and the position stays.
  if (target < 0 || target > window_) return false;
  // A relative move needs no knowledge of where the window starts in the inner stream. For a
  // window of 100 at position 30, an offset of -10 from the end gives 90, a move of 60.
  if (!BufferedInputStream::seek(target - position_, 1)) return false;
  position_ = target;
  return true;
}

bool BoundedInputStream::read(void* buffer, uint32_t n, uint32_t* out_count) {
  int64_t left = window_ - position_;
  if (int64_t(n) > left) n = uint32_t(left < 0 ? 0 : left);
  bool ok = BufferedInputStream::read(buffer, n, out_count);
  // Counted even when the read failed, so the position keeps step with the bytes taken from the
  // buffer.
  position_ += *out_count;
  return ok;
}

// ---- ValueOutputStream ----

namespace {
constexpr uint32_t kOutputBlock = 255;
}  // namespace

ValueOutputStream::ValueOutputStream(Connection* owner, ExprNode* node) : node_(node), owner_(owner) {
  // The declared size caps the first request: a parameter of 40 asks for 40 bytes, one of 4000 for
  // 255. Longer values rely on the writer to find more room.
  uint32_t size = node->type.param < kOutputBlock ? node->type.param : kOutputBlock;
  buffer_ = val_prepare_buffer(node_, size);
  open_writer();
}

void ValueOutputStream::open_writer() {
  if (buffer_ == nullptr) return;
  writer_ = ValueBufferWriter{};
  writer_.buffer = buffer_;
  buffer_->open_writer(&writer_);
  // Set after the frame was cleared and opened, because clearing wipes it.
  writer_.owner = owner_;
}

ValueOutputStream::~ValueOutputStream() { close(); }

bool ValueOutputStream::write(const void* bytes, uint32_t n) {
  if (buffer_ == nullptr) return false;
  size_t done = sbuf_write(&writer_, bytes, n);
  // A short write still counts the bytes that went in, though the call answers false.
  count_ += done;
  return done == n;
}

void ValueOutputStream::restart() {
  // Closing stores the length in the old buffer, so it comes before the node drops its value.
  close();
  count_ = 0;
  val_drop_owned(node_);
  ValueBuffer* fresh = vbuf_new(nullptr, kOutputBlock);
  val_take_buffer(node_, fresh);
  buffer_ = fresh;
  open_writer();
}

void ValueOutputStream::close() {
  if (buffer_ == nullptr) return;
  // This gives the node's value its final length. No reference is released here: the buffer stays
  // with the node, and writes after this fail.
  sbuf_close(&writer_);
  buffer_ = nullptr;
}

// ---- TagReader ----

namespace {

bool is_tag_blank(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The first character that is not blank has already been consumed, so a caller that only wants to
// look must push it back. The answer is 0 at the end of the data.
int skip_tag_blanks(TagReader* r) {
  int c;
  do c = tag_reader_next_char(r);
  while (is_tag_blank(c));
  return c;
}

// The characters of `text` must follow one by one; a mismatch is pushed back.
bool expect_text(TagReader* r, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    int c = tag_reader_next_char(r);
    if (c != static_cast<unsigned char>(*p)) {
      // Only the character that differs goes back; those that matched stay consumed. Expecting
      // "name" and reading "nat" takes "na" and returns the "t".
      if (c != 0) r->pushed = c;
      return false;
    }
  }
  return true;
}

int expect_tag(TagReader* r, const char* lead, const char* name) {
  int c = skip_tag_blanks(r);
  if (c != '<') {
    if (c != 0) r->pushed = c;
    return 0;
  }
  // The match is exact, with no blanks or attributes before the closing bracket. An empty lead, as
  // for an opening tag, matches without reading anything.
  return expect_text(r, lead) && expect_text(r, name) && expect_text(r, ">") ? 1 : 0;
}

}  // namespace

void tag_reader_init(TagReader* reader, StreamFrame* frame) {
  reader->frame = frame;
  reader->pushed = -1;
  reader->at_end = false;
  reader->text[0] = '\0';
}

int tag_reader_next_char(TagReader* reader) {
  // There is room for one pushed character, and -1 marks it empty, so each push has to be read
  // before the next.
  if (reader->pushed >= 0) {
    int c = reader->pushed;
    reader->pushed = -1;
    return c;
  }
  uint8_t b;
  if (reader->frame == nullptr || !vstream_get_byte(reader->frame, &b)) {
    reader->at_end = true;
    return 0;
  }
  return b;
}

void tag_reader_skip_rest(TagReader* reader) {
  int c;
  do c = tag_reader_next_char(reader);
  while (c != 0 && c != '>');
}

int tag_reader_skip_marked_section(TagReader* reader) {
  int c = skip_tag_blanks(reader);
  if (c == 0) return 0;
  // Put back so that the opening mark is compared from its first character.
  reader->pushed = c;
  if (!expect_text(reader, TAG_READER_SECTION_OPEN)) return 0;
  do c = tag_reader_next_char(reader);
  while (c != 0 && c != TAG_READER_SECTION_CLOSE[0]);
  if (c == 0) return 0;
  return expect_text(reader, TAG_READER_SECTION_CLOSE + 1) ? 1 : 0;
}

const char* tag_reader_read_until(TagReader* reader, int stop) {
  size_t n = 0;
  for (;;) {
    int c = tag_reader_next_char(reader);
    if (c == 0) break;
    if (c == stop) {
      // The stop character is left for the next call, so the "<" that ends a text is still there
      // for the tag check.
      reader->pushed = c;
      break;
    }
    reader->text[n++] = char(c);
    // The last byte is kept for the NUL. A full array sets at_end even though the frame may hold
    // more data.
    if (n == TAG_READER_TEXT - 1) {
      reader->at_end = true;
      break;
    }
  }
  reader->text[n] = '\0';
  // Points into the reader itself, so the next text read overwrites it.
  return reader->text;
}

int tok_expect_open_tag(TagReader* reader, const char* name) { return expect_tag(reader, "", name); }

int tok_expect_close_tag(TagReader* reader, const char* name) { return expect_tag(reader, "/", name); }

const char* tag_reader_read_text(TagReader* reader) { return tag_reader_read_until(reader, '<'); }

int32_t tag_reader_read_int(TagReader* reader) {
  const char* p = tag_reader_read_text(reader);
  while (is_tag_blank(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // The cap is one above the largest positive value so that the lowest negative one still fits:
    // -2147483648 comes out exactly, while 2147483648 is cut to 2147483647 below. Text without
    // digits gives 0, and "12abc" gives 12.
    if (value > 0x80000000LL) value = 0x80000000LL;  // saturate instead of overflowing
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return int32_t(value);
}
