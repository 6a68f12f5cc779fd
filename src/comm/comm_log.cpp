// Capture files and the summary file: see comm_log.h.
#include "comm/comm_log.h"

#include "cache/page_header.h"
#include "comm/comm_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "comm/comm_callbacks.h"
#include "comm/session_stream.h"

namespace {

// Session traffic becomes timestamped records in one capture file per session, while logins and
// ends become lines appended to a shared summary file. Opening creates the directory, claims an
// unused file name and attaches the log object to the session once file and buffer both exist.
// Writing builds a header and data under the log's own lock, masking received packets in a scratch
// copy. After a write error or a close the object stays attached but ignores further records,
// until deletion detaches and frees it.
std::atomic<uint32_t> g_capture_counter{1};
constexpr const char* kSummaryName = "rowan-comm-summary.txt";

// Supplies byte 18 of the record header; a session without a link and a link type outside the
// three cases both give 0.
uint8_t link_kind(const SessionStream* session) {
  if (session->link == nullptr) return 0;
  switch (session->link->link_type()) {
    case LINK_TYPE_NAMED_PIPES: return 2;
    case LINK_TYPE_TCPIP: return 3;
    case LINK_TYPE_SPX: return 5;
    default: return 0;
  }
}

// Local date and time with microseconds.
void local_now(struct tm* parts, uint32_t* micros) {
  // The fraction is cut to whole milliseconds but stays in microsecond units: a tv_usec of 123456
  // comes back as 123000.
  struct timeval now;
  gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, parts);
  *micros = static_cast<uint32_t>(now.tv_usec / 1000) * 1000;
}

// Creates the directory level by level (mode 0700); true when it is a directory after.
bool make_directory(const char* directory) {
  char prefix[COMM_LOG_PATH_MAX + 1];
  const size_t length = std::strlen(directory);
  if (length == 0 || length > COMM_LOG_PATH_MAX) return false;
  std::memcpy(prefix, directory, length + 1);
  // Starting at 1 keeps a leading '/' from producing an empty prefix. For "/a/b/c" the loop makes
  // "/a" and "/a/b", and the call after it makes the full path. The mkdir results are ignored
  // because a level may already exist.
  for (size_t i = 1; i < length; ++i) {
    if (prefix[i] != '/' && prefix[i] != '\\') continue;
    const char kept = prefix[i];
    prefix[i] = '\0';
    mkdir(prefix, 0700);
    prefix[i] = kept;
  }
  mkdir(prefix, 0700);
  struct stat info;
  // This check alone decides the result, whichever of the mkdir calls failed.
  return stat(directory, &info) == 0 && S_ISDIR(info.st_mode);
}

// "directory/" + name into out; false when it does not fit.
bool join(char* out, const char* directory, const char* name) {
  const size_t length = std::strlen(directory);
  const bool separator = length > 0 && (directory[length - 1] == '/' || directory[length - 1] == '\\');
  const int n = std::snprintf(out, COMM_LOG_PATH_MAX + 1, "%s%s%s", directory, separator ? "" : "/", name);
  // snprintf returns the length the whole path needs, so a value above the limit means the text in
  // out was cut.
  return n > 0 && n <= COMM_LOG_PATH_MAX;
}

// Matches without regard to case, so the keyword itself must be given in lower case. Spaces may
// stand before the '='; value receives the index just after it. For "Pwd = x" at position 0 the
// '=' is at 4 and value becomes 5.
bool keyword_at(const uint8_t* bytes, size_t count, size_t at, const char* keyword, size_t* value) {
  const size_t n = std::strlen(keyword);
  if (at + n > count) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(bytes[at + i]) != keyword[i]) return false;
  }
  // The keyword starts the text or follows a separator.
  if (at > 0 && std::isalnum(bytes[at - 1])) return false;
  size_t k = at + n;
  while (k < count && bytes[k] == ' ') ++k;
  if (k >= count || bytes[k] != '=') return false;
  *value = k + 1;
  return true;
}

void write_summary(const char* directory, const char* text) {
  if (directory == nullptr || directory[0] == '\0' || !make_directory(directory)) return;
  char path[COMM_LOG_PATH_MAX + 1];
  if (!join(path, directory, kSummaryName)) return;
  // O_APPEND places the line at the current end of the file, and writing it with a single call
  // keeps sessions from having to share a descriptor or a lock.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t ignored = write(fd, text, std::strlen(text));
  (void)ignored;  // a lost summary line is silent
  close(fd);
}

// Returns the length of the text, normally 26 characters, which callers use as the position to
// continue the line.
int date_text(char* out, size_t size) {
  struct tm parts;
  uint32_t micros = 0;
  local_now(&parts, &micros);
  return std::snprintf(out, size, "%02d/%02d/%04d %02d:%02d:%02d.%06u", parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
}

}  // namespace

// Walks the bytes in one of two states, inside a value or searching for a keyword. The text keeps
// its length and its terminator: "uid=a;PWD=xy;db=m" becomes "uid=a;PWD=**;db=m".
void comm_log_blank_passwords(uint8_t* bytes, size_t count, bool* in_password) {
  size_t at = 0;
  while (at < count) {
    if (*in_password) {
      if (bytes[at] == ';' || bytes[at] == '\0') {
        *in_password = false;
      } else {
        bytes[at] = '*';
      }
      ++at;
      continue;
    }
    size_t value = 0;
    if (keyword_at(bytes, count, at, "pwd", &value) || keyword_at(bytes, count, at, "password", &value)) {
      *in_password = true;
      // The position may now equal count, when the packet ends right after the '='; the flag then
      // stays set and masking resumes with the next packet's first byte.
      at = value;
      continue;
    }
    ++at;
  }
}

void comm_log_open_for_session(SessionStream* session, const char* directory) {
  if (directory == nullptr || directory[0] == '\0' || session->comm_log != nullptr) return;
  if (!make_directory(directory)) return;
  void* block = comm_alloc(sizeof(CommLogFile));
  if (block == nullptr) return;
  auto* log = new (block) CommLogFile();
  log->session = session;
  int fd = -1;
  // O_EXCL fails with EEXIST for a name already present, and the next counter value is tried: with
  // files 1 and 2 left in the directory, a fresh process ends up with 3. Other errors end the
  // search.
  for (int attempt = 0; attempt < 100000 && fd < 0; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "rowan-capture-%u.rcap", g_capture_counter.fetch_add(1));
    if (!join(log->path, directory, name)) break;
    fd = open(log->path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd >= 0) log->file = fdopen(fd, "wb");
  // A packet's length field has 16 bits, so its largest value, 65535, fits this buffer.
  log->scratch = static_cast<uint8_t*>(comm_alloc(65536));
  if (log->file == nullptr || log->scratch == nullptr) {
    // After fdopen succeeds the stream owns the descriptor and fclose closes both; otherwise the
    // descriptor is closed directly. Either way the new file is removed.
    if (log->file != nullptr) {
      std::fclose(log->file);
      unlink(log->path);
    } else if (fd >= 0) {
      close(fd);
      unlink(log->path);
    }
    comm_free(log->scratch);
    log->~CommLogFile();
    comm_free(block);
    return;
  }
  log->open = true;
  session->comm_log = log;
  char text[200];
  int n = std::snprintf(text, sizeof text, "Rowan 8.0.1.2600 session %u over %s, started ", session->number,
                        session->link != nullptr ? comm_link_type_name(session->link->link_type()) : "no link");
  if (n > 0 && static_cast<size_t>(n) < sizeof text) date_text(text + n, sizeof text - static_cast<size_t>(n));
  comm_log_write(log, COMM_LOG_TEXT, text);
}

void comm_log_write(CommLogFile* log, uint8_t kind, const void* data) {
  if (log == nullptr) return;
  CommLockGuard guard(&log->lock);
  if (!log->open || log->file == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t length = 0;
  switch (kind) {
    case COMM_LOG_PACKET_SENT:
    // The packet's length is big-endian and includes its header: bytes 1 and 44 give 300.
    case COMM_LOG_PACKET_RECEIVED: length = static_cast<size_t>((bytes[2] << 8) | bytes[3]); break;
    case COMM_LOG_PEER_ADDRESS: length = 42; break;
    case COMM_LOG_CLOSED: length = 0; break;
    default: length = std::strlen(static_cast<const char*>(data)) + 1; break;
  }
  uint8_t header[COMM_LOG_RECORD_HEADER] = {};
  struct tm parts;
  uint32_t micros = 0;
  local_now(&parts, &micros);
  le16_put(header, static_cast<uint32_t>(length));
  header[2] = 4;
  header[3] = kind;
  le16_put(header + 4, static_cast<uint32_t>(parts.tm_year + 1900));
  header[6] = static_cast<uint8_t>(parts.tm_mon);
  header[7] = static_cast<uint8_t>(parts.tm_wday);
  header[10] = static_cast<uint8_t>(parts.tm_mday);
  header[11] = static_cast<uint8_t>(parts.tm_hour);
  header[12] = static_cast<uint8_t>(parts.tm_min);
  header[13] = static_cast<uint8_t>(parts.tm_sec);
  // The two halves form one 32-bit little-endian number: 123000 is stored as 57464 followed by 1.
  le16_put(header + 14, micros);
  le16_put(header + 16, micros >> 16);
  header[18] = link_kind(log->session);
  bool ok = std::fwrite(header, 1, sizeof header, log->file) == sizeof header;
  if (ok && length > 0) {
    if (kind == COMM_LOG_PACKET_RECEIVED) {
      // A private copy: the password of a connection string is blanked.
      uint8_t* copy = log->scratch;
      std::memcpy(copy, bytes, length);
      const size_t header_size = static_cast<size_t>(packet_header_size(copy[0]));
      // Only the body is masked. The length test also keeps the unsigned subtraction from wrapping
      // on a packet shorter than its header.
      if (length > header_size) comm_log_blank_passwords(copy + header_size, length - header_size, &log->in_password);
      // A TDS login record carries its password in fixed fields, not as a keyword.
      if (copy[0] == PACKET_TYPE_TDS_LOGIN && length > header_size) {
        comm_log_blank_tds_login(copy + header_size, length - header_size, &log->tds_login_offset,
                                 (copy[1] & PACKET_STATUS_END_OF_MESSAGE) != 0);
      }
      ok = std::fwrite(copy, 1, length, log->file) == length;
    } else {
      ok = std::fwrite(bytes, 1, length, log->file) == length;
    }
  }
  if (ok) ok = std::fflush(log->file) == 0;
  if (!ok) {
    // A capture that cannot be written stops quietly.
    std::fclose(log->file);
    // A null file makes later writes return early and keeps comm_log_close from closing the stream
    // twice.
    log->file = nullptr;
    log->open = false;
  }
}

void comm_log_close(CommLogFile* log) {
  if (log == nullptr) return;
  CommLockGuard guard(&log->lock);
  if (log->file != nullptr) std::fclose(log->file);
  log->file = nullptr;
  log->open = false;
}

void comm_log_delete(SessionStream* session) {
  CommLogFile* log = session->comm_log;
  if (log == nullptr) return;
  // Detached first, so the session no longer points at the object while it is torn down. The close
  // releases the log's lock before the memory holding that lock is freed.
  session->comm_log = nullptr;
  comm_log_close(log);
  comm_free(log->scratch);
  log->~CommLogFile();
  comm_free(log);
}

void comm_log_directory_copy(SessionStream* session, char* directory) {
  directory[0] = '\0';
  if (session->core == nullptr) return;
  // comm_set_protocol_settings can free the configured string, so it is measured and copied under
  // the same lock.
  CommLockGuard guard(&session->core->lock);
  const char* configured = session->core->settings.comm_log_directory;
  if (configured != nullptr && std::strlen(configured) <= COMM_LOG_PATH_MAX) {
    std::memcpy(directory, configured, std::strlen(configured) + 1);
  }
}

void comm_log_login_line(SessionStream* session, const char* directory, const char* user, uint32_t connection_number) {
  char line[COMM_LOG_PATH_MAX + 200];
  int n = date_text(line, sizeof line);
  if (n <= 0) return;
  const CommLogFile* log = session->comm_log;
  // A null user or link leaves its field empty; the last field names the capture file while it is
  // open.
  std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " login %s %s %u %s\n", user != nullptr ? user : "",
                session->link != nullptr ? comm_link_type_name(session->link->link_type()) : "",
                connection_number, log != nullptr && log->open ? log->path : "");
  write_summary(directory, line);
}

void comm_log_end_line(SessionStream*, const char* directory, int32_t first, int32_t second) {
  char line[200];
  int n = date_text(line, sizeof line);
  if (n <= 0) return;
  std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " end %d %d\n", first, second);
  write_summary(directory, line);
}
