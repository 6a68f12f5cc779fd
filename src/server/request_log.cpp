// The request log's settings: see request_log.h.
#include "server/request_log.h"

#include "runtime/request_log_services.h"
#include "runtime/message_log.h"
#include "server/request_dispatcher.h"
#include "values/client_channel.h"
#include "values/conversion.h"
#include "values/expr_node.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Decides by level which client requests are recorded, turns each into a one-line entry and
// appends it to a file or, while none is open, to the message output. The entry functions build
// their text first, passing statement and answer texts through rlog_mask_secrets, and hand it to
// rlog_write, which stamps it, writes it and rotates the file. Level and capture flag are atomics
// read without a lock; name, descriptor and size limit share g_request_log_lock. Helpers ending in
// _locked expect the caller to hold that lock, and as it is not recursive, a function holding it
// must not call one that takes it.
std::atomic<int32_t> g_request_log_level{RLOG_LEVEL_OFF};
char g_request_log_name[RLOG_NAME_MAX + 1] = "";
std::mutex g_request_log_lock;
std::atomic<bool> g_request_log_statement_capture{false};

namespace {

// -1 means that no file is open; rlog_write tests this, not the name, to choose between file and
// message output.
int g_request_log_fd = -1;              // guarded by g_request_log_lock
uint32_t g_request_log_size_limit = 0;  // guarded by g_request_log_lock

// An open descriptor counts as success whatever the name now says, so a caller that changes the
// name must close first or entries keep going to the old file. An empty name opens nothing and
// returns false.
bool open_locked() {
  if (g_request_log_fd >= 0) return true;
  if (g_request_log_name[0] == '\0') return false;
  // O_APPEND continues an existing log after a restart instead of overwriting it; mode 0600 lets
  // only the owner read a newly created one, and O_CLOEXEC keeps the descriptor out of executed
  // programs.
  g_request_log_fd = ::open(g_request_log_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return g_request_log_fd >= 0;
}

void close_locked() {
  if (g_request_log_fd < 0) return;
  ::close(g_request_log_fd);
  // Resetting to -1 makes a second close harmless and lets open_locked open again.
  g_request_log_fd = -1;
}

// The size limit keeps one backup generation: the full log becomes the backup and a new
// log starts.
void rotate_locked() {
  // A limit of 0 turns rotation off.
  if (g_request_log_size_limit == 0 || g_request_log_fd < 0) return;
  struct stat st {};
  // The size is compared after an entry has been written, so a file may pass the limit by its last
  // entry: with a limit of 1000, a file of 1000 bytes stays and one of 1001 is rotated.
  if (fstat(g_request_log_fd, &st) != 0 || uint64_t(st.st_size) <= g_request_log_size_limit) return;
  // The descriptor would follow the renamed file, so it is closed first; otherwise open_locked
  // would find it open and new entries would land in the backup.
  close_locked();
  std::string backup = std::string(g_request_log_name) + RLOG_BACKUP_SUFFIX;
  ::unlink(backup.c_str());
  ::rename(g_request_log_name, backup.c_str());
  // If the rename failed, this reopens the same file in append mode and the next entry tries
  // again. If the open fails, entries go to the message output.
  open_locked();
}

}  // namespace

// Null and "" both store an empty name. A name longer than RLOG_NAME_MAX is refused before
// anything changes, so the previous name stays. The open file is not touched; rlog_start and
// rlog_set_file close it beforehand.
bool rlog_store_name(const char* name) {
  size_t n = name == nullptr ? 0 : std::strlen(name);
  if (n > RLOG_NAME_MAX) return false;
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  if (n != 0) std::memcpy(g_request_log_name, name, n);
  g_request_log_name[n] = '\0';
  return true;
}

// Copies the name, cut to the buffer and always terminated when size is not 0, and returns the
// copied length: "abcdef" into 5 bytes gives "abcd" and 4. With size 0 the buffer is not written
// at all.
size_t rlog_file_name(char* buffer, size_t size) {
  if (size == 0) return 0;
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  size_t n = std::strlen(g_request_log_name);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, g_request_log_name, n);
  buffer[n] = '\0';
  return n;
}

namespace {

// Gives code that knows only the settings interface the current values. The two flags are read
// from the atomics; the file name goes through rlog_file_name and so takes the log's lock.
class RequestLogSettings final : public RequestLogSettingsServices {
 public:
  bool level(int32_t* level) override {
    *level = g_request_log_level.load(std::memory_order_relaxed);
    return true;
  }
  int file_name(char* text, size_t size) override { return int(rlog_file_name(text, size)); }
  bool statement_capture(bool* on) override {
    *on = g_request_log_statement_capture.load(std::memory_order_relaxed);
    return true;
  }
};

RequestLogSettings g_request_log_settings;

// The names of request types are the dispatcher's (connection property 127); a type the
// table does not know has none.
class RequestLogNames final : public RequestLogServices {
 public:
  const char* request_name(int request_type) override {
    // Checked before the cast to uint8_t, which would otherwise wrap: 257 would become 1 and get
    // the name of another type.
    if (request_type < 0 || request_type > UINT8_MAX) return nullptr;
    const RequestTypeRow* row = req_type_row(static_cast<uint8_t>(request_type));
    return row != nullptr ? row->name : nullptr;
  }
};

RequestLogNames g_request_log_names;

}  // namespace

// Registers the addresses of two objects with static storage, so the pointers do not dangle while
// the server runs.
void rlog_install_settings_services() {
  rlog_settings_set_services(&g_request_log_settings);
  rlog_set_services(&g_request_log_names);
}

// ---- Settings and the file -------------------------------------------------------------------

bool rlog_start(int32_t level, const char* name, uint32_t size_limit) {
  // The level is stored before the name is checked, so it stays in force even when a too long name
  // makes the function return false.
  g_request_log_level.store(level, std::memory_order_relaxed);
  {
    // The block ends the lock before rlog_store_name takes the same mutex; holding it across that
    // call would deadlock.
    std::lock_guard<std::mutex> guard(g_request_log_lock);
    close_locked();
    g_request_log_size_limit = size_limit;
  }
  if (!rlog_store_name(name)) return false;
  if (level == RLOG_LEVEL_OFF) return true;
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  // An empty name is a success: entries then go to the message output. With a name, the result
  // tells whether the file could be opened.
  return g_request_log_name[0] == '\0' || open_locked();
}

// Clears the name too, so unlike after rlog_close a later rlog_open has nothing to open and
// returns false. The level is left as it is.
void rlog_stop() {
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  close_locked();
  g_request_log_name[0] = '\0';
}

bool rlog_open() {
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  return open_locked();
}

void rlog_close() {
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  close_locked();
}

// Closes the old file before storing the new name, because open_locked would keep using an open
// descriptor. While the level is off the name is only remembered and no file is created.
bool rlog_set_file(const char* name) {
  rlog_close();
  if (!rlog_store_name(name)) return false;
  if (g_request_log_level.load(std::memory_order_relaxed) == RLOG_LEVEL_OFF) return true;
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  return g_request_log_name[0] == '\0' || open_locked();
}

void rlog_set_size_limit(uint32_t bytes) {
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  // Takes effect with the next entry written to the file, since rotation is tested in rlog_write.
  g_request_log_size_limit = bytes;
}

// ---- Which requests, and their names -----------------------------------------------------------

namespace {

// Not a value of RequestType, where REQ_TYPE_DTC_ENLIST is 138; brief_type and rlog_type_name
// therefore treat 139 themselves.
constexpr uint8_t REQ_TYPE_DTC_ENLIST_ENTRY = 139;  // the entry of a distributed-transaction enlistment

// The types recorded at the brief level, among them login, disconnect, prepare, execute, commit
// and rollback. Fetches (35, 36) and positioned cursor changes (39 to 41) are left out, so they
// appear at higher levels only.
bool brief_type(uint8_t type) {
  switch (type) {
    case 7: case 8: case 9: case 16: case 19: case 22: case 23: case 24: case 25: case 31: case 33:
    case 34: case 42: case 43: case 49: case 58: case 59: case 60: case REQ_TYPE_DTC_ENLIST_ENTRY:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool rlog_is_logged(uint8_t request_type) {
  const int32_t level = g_request_log_level.load(std::memory_order_relaxed);
  if (level == RLOG_LEVEL_OFF) return false;
  if (level == RLOG_LEVEL_BRIEF) return brief_type(request_type);
  // Any level other than off and brief records every type.
  return true;
}

// These types carry SQL or other text as their data, which rlog_write_request prints masked and
// quoted. A type whose data is text must be listed here, or its entry shows the name without the
// text.
bool rlog_carries_text(uint8_t request_type) {
  return request_type == REQ_TYPE_PREPARE || request_type == REQ_TYPE_EXECUTE_IMMEDIATE ||
         request_type == REQ_TYPE_EXECUTE_BATCH || request_type == REQ_TYPE_DELETE_FILE ||
         request_type == REQ_TYPE_CHECK_SQL_TEXT;
}

// Never returns null, so callers can format the result directly. 17 and 139 are answered before
// the table is asked. Without a row, 1 to 139 give "other request"; 0, negative numbers and
// anything above 139 give "invalid request".
const char* rlog_type_name(int request_type) {
  if (request_type == REQ_TYPE_DTC_ENLIST_ENTRY) return "enlist";
  if (request_type == 17) return "integrated login check";
  if (request_type >= 1 && request_type <= UINT8_MAX) {
    const RequestTypeRow* row = req_type_row(static_cast<uint8_t>(request_type));
    if (row != nullptr) return row->name;
  }
  return request_type >= 1 && request_type <= REQ_TYPE_DTC_ENLIST_ENTRY ? "other request" : "invalid request";
}

// ---- Masking secrets ---------------------------------------------------------------------------

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '@' || c == '#' || c == '$'; }

// Whether `word` starts at i (case-insensitive) as a whole word.
bool word_at(const char* t, size_t n, size_t i, const char* word) {
  const size_t w = std::strlen(word);
  if (i + w > n || (i > 0 && word_char(t[i - 1]))) return false;
  for (size_t k = 0; k < w; ++k) {
    // Only the text is converted to upper case, so `word` must be given in capitals. The tests on
    // both sides keep KEY from matching inside DBKEY or KEYS.
    if (std::toupper(static_cast<unsigned char>(t[i + k])) != word[k]) return false;
  }
  return i + w == n || !word_char(t[i + w]);
}

size_t skip_blanks(const char* t, size_t n, size_t i) {
  while (i < n && std::isspace(static_cast<unsigned char>(t[i])) != 0) ++i;
  return i;
}

// The end of the token at i: a quoted string or identifier (doubled quotes stay inside,
// an unterminated one runs to the end), or a word; i itself when there is none.
size_t token_end(const char* t, size_t n, size_t i, bool strings_only) {
  if (i >= n) return i;
  const char q = t[i];
  if (q == '\'' || (!strings_only && (q == '"' || q == '['))) {
    const char close = q == '[' ? ']' : q;
    size_t j = i + 1;
    while (j < n) {
      if (t[j] == close) {
        // A doubled closing quote is part of the token: 'a''b' is one token of six characters. A
        // bracketed name ends at its first ].
        if (close != ']' && j + 1 < n && t[j + 1] == close) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return n;
  }
  // With strings_only a bare word is no token, so i comes back and the caller sees an empty range.
  if (strings_only) return i;
  size_t j = i;
  while (j < n && word_char(t[j])) ++j;
  return j;
}

// The connection-string parameters that hold a secret.
constexpr const char* kSecretParameters[] = {"PWD", "PASSWORD", "ENP", "ENCRYPTEDPASSWORD", "DBKEY", "DATABASEKEY"};

}  // namespace

// Copies the text to *out with each secret replaced by RLOG_MASK and returns whether there was
// one. `i` is the first character not yet copied; each turn handles what starts there and moves it
// on. The order matters: connection parameters, IDENTIFIED BY, then PASSWORD or KEY, and plain
// literals last, so that a secret in quotes is masked before it could be copied as a literal.
bool rlog_mask_secrets(const char* text, size_t length, std::string* out) {
  out->clear();
  out->reserve(length);
  bool masked = false;
  size_t i = 0;
  // Copies what lies between i and the secret, writes the mask and continues behind the secret.
  // `from` must not be less than i, or the length of the copy would wrap.
  auto mask = [&](size_t from, size_t to) {
    out->append(text + i, from - i);
    out->append(RLOG_MASK);
    i = to;
    masked = true;
  };
  while (i < length) {
    size_t at = i;
    // Quoted strings outside a secret's place are copied whole, so that words inside them
    // are matched only where a connection string may stand.
    bool done = false;
    for (const char* p : kSecretParameters) {
      if (!word_at(text, length, at, p)) continue;
      size_t e = skip_blanks(text, length, at + std::strlen(p));
      // Without an equals sign the word is no connection parameter; PASSWORD then still gets its
      // chance in the test below.
      if (e >= length || text[e] != '=') continue;
      e = skip_blanks(text, length, e + 1);
      // A quoted or braced value ends with its closing character, a bare one at a semicolon, a
      // quote or the end of the text; blanks do not end it. UID=a;PWD=x y;DBN=c keeps everything
      // but "x y". An empty value gets the mask as well, so the log does not reveal that it was
      // empty.
      size_t end = e;
      if (e < length && (text[e] == '"' || text[e] == '\'' || text[e] == '{')) {
        end = token_end(text, length, e, false);
        if (text[e] == '{') {
          end = e;
          while (end < length && text[end] != '}') ++end;
          if (end < length) ++end;
        }
      } else {
        while (end < length && text[end] != ';' && text[end] != '\'' && text[end] != '"') ++end;
      }
      mask(e, end);
      done = true;
      break;
    }
    if (done) continue;
    if (word_at(text, length, at, "IDENTIFIED")) {
      size_t b = skip_blanks(text, length, at + 10);
      if (word_at(text, length, b, "BY")) {
        size_t e = skip_blanks(text, length, b + 2);
        // The words up to the secret are copied first so that the loop starts with i on the first
        // password. For IDENTIFIED BY p, q it masks p, copies the comma and blank, masks q and
        // stops as no comma follows.
        out->append(text + i, e - i);
        i = e;
        // GRANT CONNECT TO a, b IDENTIFIED BY p, q: every password of the list.
        for (;;) {
          const size_t end = token_end(text, length, i, false);
          // No token here, for example at the end of the text. i has already moved past BY, so the
          // outer loop still advances.
          if (end == i) break;
          mask(i, end);
          const size_t comma = skip_blanks(text, length, i);
          if (comma >= length || text[comma] != ',') break;
          const size_t next = skip_blanks(text, length, comma + 1);
          out->append(text + i, next - i);
          i = next;
        }
        continue;
      }
    }
    if (word_at(text, length, at, "PASSWORD") || word_at(text, length, at, "KEY")) {
      // KEY is a common word in SQL, so it hides only a string literal: PRIMARY KEY (id) stays
      // readable while KEY 'abc' is masked. After PASSWORD a bare word or quoted identifier is
      // masked too.
      const bool key = std::toupper(static_cast<unsigned char>(text[at])) == 'K';
      const size_t e = skip_blanks(text, length, at + (key ? 3 : 8));
      const size_t end = token_end(text, length, e, key);
      if (end != e) {
        out->append(text + i, e - i);
        i = e;
        mask(e, end);
        continue;
      }
    }
    if (text[at] == '\'') {
      // A string literal: copied as it is, but a connection string inside it is masked.
      // The literal's own text (doubled quotes made single) is masked as a text of its own:
      // dynamic SQL carries its secrets inside strings.
      const size_t end = token_end(text, length, at, true);
      // A literal cut off by the end of the text has no closing quote; none is then stripped here
      // or added below. The length test keeps a lone quote from counting as its own end.
      const bool closed = end - at >= 2 && text[end - 1] == '\'';
      std::string literal;
      for (size_t k = at + 1; k < (closed ? end - 1 : end); ++k) {
        literal.push_back(text[k]);
        if (text[k] == '\'' && k + 1 < end && text[k + 1] == '\'') ++k;
      }
      std::string inner;
      // The recursion ends because the inner text is shorter by at least the opening quote. It
      // reaches statements nested in several levels of strings.
      if (rlog_mask_secrets(literal.data(), literal.size(), &inner)) {
        out->push_back('\'');
        // The quotes made single above are doubled again, so the logged literal keeps its SQL
        // form.
        for (char ch : inner) {
          out->push_back(ch);
          if (ch == '\'') out->push_back('\'');
        }
        if (closed) out->push_back('\'');
        masked = true;
      } else {
        out->append(text + at, end - at);
      }
      i = end;
      continue;
    }
    // Copy the rest of a word (or one other character) as it is.
    size_t next = at + 1;
    // Taking the whole word at once loses no match, since word_at refuses to match in the middle
    // of a word.
    if (word_char(text[at])) {
      while (next < length && word_char(text[next])) ++next;
    }
    out->append(text + at, next - at);
    i = next;
  }
  return masked;
}

// ---- Entries -------------------------------------------------------------------------------------

void rlog_write(const char* text) {
  char entry[RLOG_ENTRY_MAX + 64];
  // The time stamp: local date and time to the millisecond.
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  int n = std::snprintf(entry, sizeof entry, "%02d/%02d %02d:%02d:%02d.%03d ", local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec, int(now.tv_usec / 1000));
  if (n < 0) n = 0;
  size_t at = size_t(n);
  // The text on one line, cut to the entry's size.
  for (const char* p = text; *p != '\0' && at < RLOG_ENTRY_MAX; ++p) {
    entry[at++] = (*p == '\n' || *p == '\r') ? ' ' : *p;
  }
  entry[at++] = '\n';
  entry[at] = '\0';
  std::lock_guard<std::mutex> guard(g_request_log_lock);
  if (g_request_log_fd < 0) {
    // The newline is dropped for the message output. The lock is still held here, so nothing
    // msg_print_line reaches may write to the request log.
    entry[at - 1] = '\0';
    msg_print_line(entry);
    return;
  }
  size_t written = 0;
  // write may take only part of the entry, so the rest is offered again from where it stopped.
  while (written < at) {
    const ssize_t w = ::write(g_request_log_fd, entry + written, at - written);
    if (w <= 0) break;  // a diagnostic log: a failed write loses the entry, not the request
    written += size_t(w);
  }
  rotate_locked();
}

namespace {

// The leading 4 bytes in the machine's byte order, copied because the data need not be aligned. 0
// also stands for a missing word, so callers ask has_word first.
uint32_t first_word(const ClientRequest& request) {
  if (request.data == nullptr || request.length < 4 || request.length == CLIENT_REQUEST_LONG_FORM) return 0;
  uint32_t v = 0;
  std::memcpy(&v, request.data, 4);
  return v;
}

bool has_word(const ClientRequest& request) {
  return request.data != nullptr && request.length >= 4 && request.length != CLIENT_REQUEST_LONG_FORM;
}

// The entry's head and a quoted, masked text cut with a fixed ending when it does not fit.
void write_text_entry(uint32_t session, const char* name, const char* text, size_t length) {
  std::string masked;
  rlog_mask_secrets(text, length, &masked);
  std::string entry = std::to_string(session) + " " + name + " \"";
  constexpr size_t kRoom = RLOG_ENTRY_MAX - 30;  // the time stamp and the ending
  // Masking comes before cutting, so a cut cannot separate a secret from the keyword that marks
  // it. The stamp takes 19 characters and the ending 4, which fit into the 30 kept free, so
  // rlog_write does not cut off the ending.
  if (entry.size() + masked.size() + 1 > kRoom) {
    entry.append(masked, 0, kRoom > entry.size() ? kRoom - entry.size() : 0);
    entry += "...\"";
  } else {
    entry += masked;
    entry += '"';
  }
  rlog_write(entry.c_str());
}

}  // namespace

void rlog_write_request(const Connection*, uint32_t session, const ClientRequest& request) {
  if (!rlog_is_logged(request.type)) return;
  const char* name = rlog_type_name(request.type);
  char entry[128];
  if (rlog_carries_text(request.type)) {
    // Empty data and the long form have no text to print at this point, and the long form's length
    // is a marker that must not be used as a byte count.
    if (request.data == nullptr || request.length == 0 || request.length == CLIENT_REQUEST_LONG_FORM) {
      std::snprintf(entry, sizeof entry, "%u %s (text follows)", unsigned(session), name);
      rlog_write(entry);
    } else {
      write_text_entry(session, name, reinterpret_cast<const char*>(request.data), request.length);
    }
    return;
  }
  switch (request.type) {
    // For these types the first word is printed as a statement number. A request too short to hold
    // it falls through to the plain entry with session and name.
    case 23: case 24: case 26: case 27: case 28: case 33:
      if (has_word(request)) {
        std::snprintf(entry, sizeof entry, "%u %s statement %u", unsigned(session), name, unsigned(first_word(request)));
        break;
      }
      [[fallthrough]];
    default:
      std::snprintf(entry, sizeof entry, "%u %s", unsigned(session), name);
      break;
    case 35:
      // The fixed part of a fetch is 13 bytes: cursor at 0, a one-byte type at 4, position at 5
      // and flags at 9. Position and flags are unaligned, hence memcpy. Shorter data falls through
      // to the cursor entry, which needs 4 bytes.
      if (request.data != nullptr && request.length >= 13 && request.length != CLIENT_REQUEST_LONG_FORM) {
        uint32_t cursor = 0, fetch_type = 0, flags = 0;
        int32_t position = 0;
        std::memcpy(&cursor, request.data, 4);
        fetch_type = request.data[4];
        std::memcpy(&position, request.data + 5, 4);
        std::memcpy(&flags, request.data + 9, 4);
        std::snprintf(entry, sizeof entry, "%u %s cursor %u type %u position %d %s", unsigned(session), name,
                      unsigned(cursor), unsigned(fetch_type), int(position), (flags & 1) != 0 ? "relative" : "absolute");
        break;
      }
      [[fallthrough]];
    case 34: case 36: case 37: case 38: case 39: case 40: case 41: case 42: case 43: case 45: case 46:
    case 47: case 69:
      if (has_word(request)) {
        std::snprintf(entry, sizeof entry, "%u %s cursor %u", unsigned(session), name, unsigned(first_word(request)));
      } else {
        std::snprintf(entry, sizeof entry, "%u %s", unsigned(session), name);
      }
      break;
  }
  rlog_write(entry);
}

void rlog_log_request(uint32_t session, uint8_t request_type, uint32_t value, int kind) {
  if (!rlog_is_logged(request_type)) return;
  char entry[128];
  const char* name = rlog_type_name(request_type);
  static const char* const kWhat[] = {"", "cursor", "statement", "connection"};
  // The test guards the index into kWhat; any other kind writes the entry without the value. Kind
  // 2 with value 12 ends in "done, statement 12".
  if (kind >= 1 && kind <= 3) {
    std::snprintf(entry, sizeof entry, "%u %s done, %s %u", unsigned(session), name, kWhat[kind], unsigned(value));
  } else {
    std::snprintf(entry, sizeof entry, "%u %s done", unsigned(session), name);
  }
  rlog_write(entry);
}

void rlog_log_text(uint32_t session, const char* text, size_t length) {
  // The level alone decides here: with no request type to test, the text is written at brief as
  // well.
  if (g_request_log_level.load(std::memory_order_relaxed) == RLOG_LEVEL_OFF) return;
  write_text_entry(session, "text", text, length);
}

void rlog_log_answer(uint32_t session, int32_t code, const char* text) {
  if (g_request_log_level.load(std::memory_order_relaxed) == RLOG_LEVEL_OFF) return;
  std::string masked;
  if (text != nullptr) rlog_mask_secrets(text, std::strlen(text), &masked);
  // Negative codes are logged as errors, all others, 0 included, as warnings. A null text leaves
  // the entry with the code alone.
  std::string entry = std::to_string(session) + (code < 0 ? " error " : " warning ") + std::to_string(code);
  if (text != nullptr) entry += " " + masked;
  rlog_write(entry.c_str());
}

// Writes one entry per parameter, numbered from 1, at levels above brief. A null array or element
// is logged as a null value. `withhold` masks the values but still shows type and number, and a
// null stays visible as null.
void rlog_log_params(uint32_t session, const ExprNode* const* values, uint32_t count, bool withhold) {
  const int32_t level = g_request_log_level.load(std::memory_order_relaxed);
  if (level == RLOG_LEVEL_OFF || level == RLOG_LEVEL_BRIEF) return;
  for (uint32_t i = 0; i < count; ++i) {
    const ExprNode* v = values != nullptr ? values[i] : nullptr;
    const bool is_null = v == nullptr || (v->flags & EXPR_NULL) != 0;
    const char* type = v != nullptr && v->type.descriptor != nullptr ? v->type.descriptor->name() : nullptr;
    std::string entry = std::to_string(session) + " parameter " + std::to_string(i + 1) + " " +
                        (type != nullptr ? type : "untyped") + " ";
    if (is_null) {
      entry += RLOG_NULL_TEXT;
    } else if (withhold) {
      entry += RLOG_MASK;
    } else {
      char text[RLOG_ENTRY_MAX + 1];
      val_format_text(v, text, sizeof text);
      constexpr size_t kRoom = RLOG_ENTRY_MAX - 30;  // the time stamp and the quotes
      entry += '\'';
      // The subtraction is guarded because a long type name could already fill the room, and an
      // unsigned difference would wrap to a huge length.
      const size_t room = kRoom > entry.size() ? kRoom - entry.size() : 0;
      entry.append(text, std::min(std::strlen(text), room));
      entry += '\'';
    }
    rlog_write(entry.c_str());
  }
}
