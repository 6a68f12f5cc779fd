/*
 * Expands numbered placeholders in three steps: scan_placeholders records where a number stands
 * and its type, a reader fills in the arguments, and emit_positional writes the result and then
 * rewrites the percent signs left in the text. The scan comes first because the types found in the
 * text decide how a va_list is read. Forms that take a message number fetch the text from the
 * catalog beforehand, and forms that take a block split it into an array of texts. The error and
 * result code lookups pick a message from a table and use the same path.
 */
#include "runtime/message_format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "runtime/strings_paths.h"

// Texts are walked character by character with the process character-class table, so that
// a byte of a multi-byte character is never taken for a percent sign.

namespace {

struct SuffixRow {
  MsgArgType type;
  const char* suffix;
};

// Searched in order; the first row of a type gives the length stepped over when emitting.
constexpr SuffixRow kSuffixTable[] = {
    {MSGARG_TEXT2, "!s!"},   {MSGARG_INT, "!d!"},    {MSGARG_CHAR, "!c!"},
    {MSGARG_UINT, "!u!"},    {MSGARG_LONG, "!ld!"},  {MSGARG_ULONG, "!lu!"},
    {MSGARG_INT64, "!lld!"}, {MSGARG_UINT64, "!llu!"}, {MSGARG_HEX4, "!x4!"},
    {MSGARG_HEX8, "!x8!"},   {MSGARG_NONE, "!!"},    {MSGARG_TEXT, ""},
};

// Printed for a text argument that is missing.
constexpr const char* kSubstituteText = "(null)";
// Post-pass: "%n" in a message's own text becomes a newline.
constexpr char kEscapeChar = 'n';
constexpr char kEscapeReplacement = '\n';
// msg_format_by_number for a number without a text.
constexpr const char* kFallbackPattern = "Message number %1!u!";
// msg_format_block: the printf-style markers and the text of the numeric one.
constexpr char kStringMarker = 's';
constexpr char kNumericMarker = 'd';
constexpr const char* kNumericMarkerText = "0";

size_t suffix_length(MsgArgType type) {
  for (const SuffixRow& r : kSuffixTable) {
    if (r.type == type) return std::strlen(r.suffix);
  }
  return 0;
}

// What the scan and the readers learn about one number. A null position means that the text does
// not use it, and a non-null text takes precedence over value when it is emitted.
struct Placeholder {
  MsgArgType type = MSGARG_NONE;
  const char* position = nullptr;
  uint64_t value = 0;
  const char* text = nullptr;
};

struct PlaceholderSet {
  int highest = 0;
  Placeholder entries[9];
};

void scan_placeholders(const char* text, PlaceholderSet& set) {
  set = PlaceholderSet{};
  for (const char* p = text; *p != 0 && p[1] != 0; p = mbcs_next(p)) {
    if (p[0] != '%' || p[1] < '1' || p[1] > '9') continue;
    const char* after = p + 2;
    MsgArgType type = MSGARG_TEXT;
    for (const SuffixRow& r : kSuffixTable) {
      size_t n = std::strlen(r.suffix);
      // The empty suffix of MSGARG_TEXT would match everything, so it is passed over and text
      // stays the default. In "%1!q!" no row matches: the argument prints as text and "!q!"
      // follows it literally.
      if (n != 0 && std::strncmp(after, r.suffix, n) == 0) {
        type = r.type;
        break;
      }
    }
    // Leaving before highest is raised means that "%1!!" by itself asks for no argument; the
    // post-pass then prints it as "1!!".
    if (type == MSGARG_NONE) continue;
    int number = p[1] - '0';
    if (number > set.highest) set.highest = number;
    set.entries[number - 1].position = p;  // a later occurrence replaces an earlier one
    set.entries[number - 1].type = type;
  }
}

bool is_text_type(MsgArgType t) { return t == MSGARG_TEXT || t == MSGARG_TEXT2; }

// Walks the numbers in ascending order, not in the order of the text, since a va_list can only be
// read forward. For "%2!lld! %1" the caller passes the text first and the 64-bit integer second.
void read_va_arguments(PlaceholderSet& set, va_list args) {
  for (int i = 0; i < set.highest; ++i) {
    Placeholder& e = set.entries[i];
    if (is_text_type(e.type)) {
      e.text = va_arg(args, const char*);
      if (e.text == nullptr) e.text = kSubstituteText;
    } else if (e.type == MSGARG_INT64 || e.type == MSGARG_UINT64) {
      e.value = static_cast<uint64_t>(va_arg(args, long long));
    } else {
      // A skipped number still has MSGARG_NONE and uses up one int here: for "%3" alone the caller
      // must pass two ints before the text.
      e.value = static_cast<uint32_t>(va_arg(args, int));
    }
  }
}

// Array arguments: a placeholder of any type prints the text of its entry.
void read_array_arguments(PlaceholderSet& set, const char* const* texts) {
  // The flag stays set, so the first null entry ends the array: nothing after it is read, and that
  // entry and the later ones print as kSubstituteText.
  bool bad = texts == nullptr;
  for (int i = 0; i < set.highest; ++i) {
    if (!bad && texts[i] == nullptr) bad = true;
    set.entries[i].text = bad ? kSubstituteText : texts[i];
  }
}

int convert(const Placeholder& e, char* out, size_t size) {
  switch (e.type) {
    case MSGARG_INT:
    case MSGARG_LONG:
      return std::snprintf(out, size, "%d", static_cast<int32_t>(e.value));
    case MSGARG_UINT:
    case MSGARG_ULONG:
    case MSGARG_NONE:
      return std::snprintf(out, size, "%u", static_cast<uint32_t>(e.value));
    case MSGARG_CHAR:
      out[0] = static_cast<char>(e.value & 0xFF);
      out[1] = 0;
      return 1;
    case MSGARG_INT64:
      return std::snprintf(out, size, "%lld", static_cast<long long>(e.value));
    case MSGARG_UINT64:
      return std::snprintf(out, size, "%llu", static_cast<unsigned long long>(e.value));
    case MSGARG_HEX4:
      return std::snprintf(out, size, "%04X", static_cast<unsigned>(e.value & 0xFFFF));
    case MSGARG_HEX8:
      return std::snprintf(out, size, "%08X", static_cast<uint32_t>(e.value));
    default:
      return 0;
  }
}

struct Span {
  int begin, end;
};

int emit_positional(char* buffer, int size, const char* text, const PlaceholderSet& set) {
  if (size <= 0) return 0;
  char* out = buffer;
  // limit is the byte kept for the NUL: size 10 leaves room for 9 characters, size 1 for none.
  char* const limit = buffer + size - 1;
  bool complete = true;
  Span spans[9];
  int span_count = 0;
  const char* p = text;
  while (*p != 0) {
    if (out >= limit) {
      complete = false;
      break;
    }
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
      const Placeholder& e = set.entries[p[1] - '1'];
      // Only the recorded position is expanded. In "%1 and %1" that is the second one; the first
      // is copied as text and loses its percent sign later, which gives "1 and x" for the argument
      // "x".
      if (e.position == p && e.type != MSGARG_NONE) {
        char number[32];
        const char* src = e.text;
        size_t len;
        if (src == nullptr) {
          len = static_cast<size_t>(convert(e, number, sizeof number));
          src = number;
        } else {
          len = std::strlen(src);
        }
        size_t room = static_cast<size_t>(limit - out);
        if (len > room) {
          len = room;
          complete = false;
        }
        std::memcpy(out, src, len);
        spans[span_count++] = {static_cast<int>(out - buffer), static_cast<int>(out - buffer + len)};
        out += len;
        p += 2 + suffix_length(e.type);
        if (!complete) break;
        continue;
      }
    }
    const char* next = mbcs_next(p);
    if (next - p > limit - out) {  // a character is copied whole or not at all
      complete = false;
      break;
    }
    while (p < next) *out++ = *p++;
  }
  *out = 0;
  int length = static_cast<int>(out - buffer);
  // A text that was cut returns here with its percent signs and "%n" still as written; the
  // rewriting below runs on complete texts only.
  if (!complete || length == 0 || kEscapeChar == 0) return length;

  // Post-pass over the message's own characters; substituted arguments stay as they are.
  // A percent sign that follows a multi-byte character is kept (it may belong to it in a
  // double-byte character set).
  int w = 0, s = 0;
  bool after_single = true;
  // Rewrites the buffer in place: w never passes r, because no step writes more bytes than it
  // reads. The spans are in output order, so s only has to move forward.
  for (int r = 0; r < length;) {
    if (s < span_count && r == spans[s].begin) {
      int n = spans[s].end - spans[s].begin;
      std::memmove(buffer + w, buffer + r, static_cast<size_t>(n));
      w += n;
      r += n;
      ++s;
      after_single = true;
      continue;
    }
    if (buffer[r] == '%' && after_single) {
      ++r;
      // The character after the percent sign is taken along with it, so the second one of "%%"
      // does not start a new pair. Before an argument, a multi-byte character or the end of the
      // text, the percent sign alone is dropped.
      if (r < length && !(s < span_count && r == spans[s].begin) &&
          mbcs_char_length(static_cast<unsigned char>(buffer[r])) == 1) {
        char c = buffer[r++];
        buffer[w++] = c == kEscapeChar ? kEscapeReplacement : c;
      }
      continue;
    }
    int n = mbcs_char_length(static_cast<unsigned char>(buffer[r]));
    if (n > length - r) n = length - r;
    after_single = n == 1;
    for (int i = 0; i < n; ++i) buffer[w++] = buffer[r++];
  }
  buffer[w] = 0;
  return w;
}

// Fetches a message text into a zeroed 257-byte buffer (at most 256 characters).
void fetch_text(uint32_t number, char (&text)[257], bool expand_newlines) {
  std::memset(text, 0, sizeof text);
  msg_get_text(number, text, 256);
  if (!expand_newlines) return;
  char* p = std::strstr(text, "\\n");
  if (p == nullptr) return;
  // Two characters shrink to one, so the write position stays at or behind the read position and
  // the text can be changed in place.
  char* w = p;
  for (char* r = p; *r != 0;) {
    if (r[0] == '\\' && r[1] == 'n') {
      *w++ = '\n';
      r += 2;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
}

// Points texts at the NUL-separated texts of a block, copied into `storage` (which adds a
// terminator after the last byte): the block length bounds every text, also a last one that
// its writer did not terminate inside the block.
int split_block(const char* block, int block_length, std::string& storage, const char* (&texts)[10]) {
  // The pointers in texts lead into storage, so the caller must keep it alive and unchanged while
  // they are in use. A null or empty block leaves storage as it came, which is empty in both
  // callers.
  if (block != nullptr && block_length > 0) storage.assign(block, static_cast<size_t>(block_length));
  const char* data = storage.c_str();
  const int length = static_cast<int>(storage.size());
  int n = 0;
  int pos = 0;
  while (n < 10 && pos < length) {
    // Two NULs in a row give an empty text: the 5 bytes "ab", NUL, NUL, "c" become "ab", "" and
    // "c".
    texts[n++] = data + pos;
    while (pos < length && data[pos] != 0) ++pos;
    ++pos;  // over the terminator
  }
  // Filling the rest keeps null out of the array, which read_array_arguments would print as
  // "(null)"; a placeholder without an argument prints nothing instead.
  for (int i = n; i < 10; ++i) texts[i] = "";
  return n;
}

}  // namespace

int msg_format_positional(char* buffer, int size, const char* text, va_list args) {
  if (size <= 0) return 0;
  // buffer must not overlap text, as its first byte is cleared before text is scanned.
  buffer[0] = 0;
  PlaceholderSet set;
  scan_placeholders(text, set);
  va_list copy;
  // Reading from a copy leaves the caller's list where it was, also on platforms where va_list is
  // an array type and would otherwise advance.
  va_copy(copy, args);
  read_va_arguments(set, copy);
  va_end(copy);
  return emit_positional(buffer, size, text, set);
}

int msg_format_text(char* buffer, int size, const char* text, ...) {
  va_list args;
  va_start(args, text);
  int n = msg_format_positional(buffer, size, text, args);
  va_end(args);
  return n;
}

int msg_format_text_argv(char* buffer, int size, const char* text, const char* const* texts) {
  if (size <= 0) return 0;
  buffer[0] = 0;
  PlaceholderSet set;
  scan_placeholders(text, set);
  read_array_arguments(set, texts);
  return emit_positional(buffer, size, text, set);
}

int msg_format_va(uint32_t number, char* buffer, int size, va_list args) {
  if (size <= 0) return 0;
  buffer[0] = 0;
  char text[257];
  fetch_text(number, text, true);
  return msg_format_positional(buffer, size, text, args);
}

int msg_format_argv(uint32_t number, char* buffer, int size, const char* const* texts) {
  if (size <= 0) return 0;
  buffer[0] = 0;
  char text[257];
  fetch_text(number, text, false);
  return msg_format_text_argv(buffer, size, text, texts);
}

int msg_format_by_number(uint32_t number, char* buffer, int size, const char* block,
                         int block_length) {
  if (size <= 0) return 0;
  buffer[0] = 0;
  char text[257];
  fetch_text(number, text, false);
  // The block is not used in this case; number 17 gives "Message number 17".
  if (text[0] == 0) return msg_format_text(buffer, size, kFallbackPattern, number);
  const char* texts[10];
  std::string storage;
  split_block(block, block_length, storage, texts);
  return msg_format_text_argv(buffer, size, text, texts);
}

int msg_format_block(char* buffer, int size, const char* text, const char* block,
                     int block_length) {
  if (size <= 0) return 0;
  buffer[0] = 0;
  const char* texts[10];
  std::string storage;
  split_block(block, block_length, storage, texts);
  char pattern[512];
  std::snprintf(pattern, sizeof pattern, "%s", text);
  int strings = 0;
  for (char* p = pattern; p[0] != 0 && p[1] != 0; ++p) {
    if (p[0] == '%' && p[1] == kStringMarker && strings < 10) {
      p[1] = static_cast<char>('1' + strings);  // the tenth becomes "%:", ordinary text
      ++strings;
    }
  }
  char* numeric = nullptr;
  // Runs after the strings are counted, because the number given to the first "%d" depends on how
  // many there are; a later "%d" is not converted.
  for (char* p = pattern; p[0] != 0 && p[1] != 0; ++p) {
    if (p[0] == '%' && p[1] == kNumericMarker) {
      numeric = p;
      break;
    }
  }
  // The numeric marker leaves one number free after the strings: with one "%s" it becomes "%3",
  // and texts[2] is overwritten with "0". With more than seven strings no digit is left for it, so
  // it stays unconverted.
  if (numeric != nullptr && strings + 2 <= 9) {
    numeric[1] = static_cast<char>('0' + strings + 2);
    texts[strings + 1] = kNumericMarkerText;
  }
  return msg_format_text_argv(buffer, size, pattern, texts);
}

char* msg_error_code_text(int code, char* buffer, int size) {
  struct CodeMessage {
    int code;
    uint32_t message;
  };
  static constexpr CodeMessage kCodes[] = {
      {0, MSG_CRT_NO_ERROR},         {ENOENT, MSG_CRT_NO_FILE},
      {EIO, MSG_CRT_IO},             {E2BIG, MSG_CRT_TOO_BIG},
      {ENOEXEC, MSG_CRT_BAD_EXECUTABLE}, {EBADF, MSG_CRT_BAD_FILE},
      {ENOMEM, MSG_CRT_NO_MEMORY},   {EACCES, MSG_CRT_ACCESS},
      {EBUSY, MSG_CRT_BUSY},         {EEXIST, MSG_CRT_EXISTS},
      {EXDEV, MSG_CRT_CROSS_DEVICE}, {ENODEV, MSG_CRT_NO_DEVICE},
      {ENOTDIR, MSG_CRT_NOT_DIRECTORY}, {EISDIR, MSG_CRT_IS_DIRECTORY},
      {EINVAL, MSG_CRT_INVALID},     {ENFILE, MSG_CRT_SYSTEM_TOO_MANY_OPEN},
      {EMFILE, MSG_CRT_TOO_MANY_OPEN}, {ENOSPC, MSG_CRT_NO_SPACE},
      {EROFS, MSG_CRT_READ_ONLY},    {EDOM, MSG_CRT_DOMAIN},
      {ERANGE, MSG_CRT_RANGE},       {EDEADLK, MSG_CRT_DEADLOCK},
  };
  for (const CodeMessage& c : kCodes) {
    if (c.code == code) {
      // Listed messages are formatted without arguments, so their texts must hold no placeholders;
      // an unlisted code is passed to MSG_CRT_OTHER as its one argument.
      msg_format(c.message, buffer, size);
      return buffer;
    }
  }
  msg_format(MSG_CRT_OTHER, buffer, size, code);
  return buffer;
}

namespace {

// Pairs a result code with its message and severity. The row with code -30001 ends both searches,
// so it must stay last and cannot be looked up itself.
struct ResultCodeRow {
  int32_t code;
  uint32_t message;
  int severity;
};

// Engine result codes that reach a user; ended by -30001.
constexpr ResultCodeRow kResultCodeTable[] = {
    {-30000, MSG_RESULT_NOT_DATABASE, 16},
    {-29999, MSG_RESULT_OPEN_FAILED, 16},
    {-29998, MSG_RESULT_BAD_VERSION, 16},
    {-29997, MSG_RESULT_STAMP_MISMATCH, 16},
    {-29996, MSG_RESULT_UNKNOWN_KIND, 16},
    {-29995, MSG_RESULT_READ_ONLY_LOG, 16},
    {-29994, MSG_RESULT_OTHER_DATABASE, 16},
    {-29993, MSG_RESULT_SECONDARY_NOT_OPENED, 16},
    {-29991, MSG_RESULT_COMPRESSED, 16},
    {-29985, MSG_RESULT_LOG_OLDER, 16},
    {-29984, MSG_RESULT_LOG_NEWER, 16},
    {-29983, MSG_RESULT_LOG_BETWEEN, 16},
    {-29979, MSG_RESULT_LIBRARY_NOT_LOADED, 16},
    {-29978, MSG_RESULT_COMPONENT_INIT_FAILED, 16},
    {-29977, MSG_RESULT_SQL_COMPONENT_REFUSED, 16},
    {-29976, MSG_RESULT_COMPONENT_NO_INTERFACE, 16},
    {-29975, MSG_RESULT_SHARING_VIOLATION, 16},
    {-29974, MSG_RESULT_WRONG_KEY, 16},
    {-29973, MSG_RESULT_NO_KEY, 16},
    {-29972, MSG_RESULT_UNKNOWN_CIPHER, 16},
    {-29971, MSG_RESULT_CIPHER_NOT_READY, 16},
    {-29966, MSG_RESULT_BAD_NAMES_PAGE, 16},
    {-29965, MSG_RESULT_NAME_TOO_LONG, 16},
    {-29964, MSG_RESULT_ALREADY_OPEN, 16},
    {-30001, 0, 0},
};

}  // namespace

char* msg_result_code_text(int code, char* buffer, int size, const char* arg1,
                           const char* arg2) {
  for (const ResultCodeRow* r = kResultCodeTable; r->code != -30001; ++r) {
    if (r->code != code) continue;
    if (r->message == MSG_RESULT_CODE_SYSTEM) break;
    // Null arguments become empty texts, since a null would make its placeholder and the next one
    // print as "(null)". Two entries mean that the texts in the table may use %1 and %2 but no
    // higher number.
    const char* texts[2] = {arg1 != nullptr ? arg1 : "", arg2 != nullptr ? arg2 : ""};
    msg_format_argv(r->message, buffer, size, texts);
    return buffer;
  }
  // A code that is not in the table is taken for a run-time error number, so a caller can pass
  // either kind.
  return msg_error_code_text(code, buffer, size);
}

int msg_result_code_severity(int code) {
  for (const ResultCodeRow* r = kResultCodeTable; r->code != -30001; ++r) {
    if (r->code == code) return r->severity;
  }
  return 7;
}

// buffer must hold 9 bytes; 255 gives "000000FF".
void str_hex8(uint32_t value, char* buffer) { std::snprintf(buffer, 9, "%08X", value); }
