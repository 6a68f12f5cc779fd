/*
 * Cuts message text into lines and sends each piece to an append-only file and to the current slot
 * of a ring in memory. Text enters through trc_write_text; write_piece puts a prefix before a
 * line's first piece and stores the piece, and end_line moves the ring on, ends the file line and
 * may switch files. The prefix goes to the file alone, so ring readers get bare text. trc_open
 * must come first: without a ring, writes are dropped for the file too. The system log functions
 * at the end share none of this state.
 */
#include "runtime/trace.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/service_control_services.h"

namespace {

constexpr const char* kKindMarkers[3] = {"I. ", "W. ", "E. "};
constexpr const char* kBackupSuffix = ".old";
constexpr bool kStampInRing = false;
constexpr int kStampBytes = 16;
// O_APPEND keeps each write at the file's end, and O_NOFOLLOW makes the open fail when the last
// path component is a symbolic link.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

// Null text with length 0 is an empty line; null text with length -1 marks a line whose allocation
// failed, which ring_append then leaves alone.
struct TraceLine {
  char* text = nullptr;
  int length = 0;
};

// tail is the slot of the line being written and head the oldest held. line_count and tail advance
// together, so tail equals line_count % capacity, and at most capacity - 1 finished lines are
// held.
struct TraceRing {
  int capacity = 0;
  TraceLine* slots = nullptr;
  int head = 0;
  int tail = 0;
  int line_count = 0;
  TraceLockRoutine lock = nullptr;
  TraceLockRoutine unlock = nullptr;
};

// All guarded by the ring's lock routines (set up once by trc_open).
char g_file_name[261];
int g_fd = -1;
bool g_open_failed = false;
bool g_at_line_start = true;
TraceRing* g_ring = nullptr;
std::atomic<uint64_t> g_size_limit{0};

void ring_append(const char* bytes, int length) {
  TraceLine& line = g_ring->slots[g_ring->tail];
  if (line.text == nullptr && line.length != 0) return;  // an earlier allocation failed
  // The extra byte is for the terminating zero, so the slot is a valid C string after each append.
  // On failure the old block still exists and must be freed here.
  auto* grown = static_cast<char*>(mem_realloc(line.text, static_cast<size_t>(line.length + length + 1)));
  if (grown == nullptr) {
    mem_free(line.text);
    line.text = nullptr;
    line.length = -1;  // this slot stays without text
    return;
  }
  std::memcpy(grown + line.length, bytes, static_cast<size_t>(length));
  line.length += length;
  grown[line.length] = 0;
  line.text = grown;
}

// The line that crosses the limit stays whole in the old file: with a limit of 1000, a file of 990
// bytes that grows to 1040 is renamed after that line. If the rename fails, the open finds the
// same file again and appending goes on there.
void size_check() {
  uint64_t limit = g_size_limit.load(std::memory_order_relaxed);
  if (limit == 0 || g_fd < 0) return;
  off_t pos = lseek(g_fd, 0, SEEK_END);
  if (pos < 0 || static_cast<uint64_t>(pos) < limit) return;
  close(g_fd);
  char backup[sizeof g_file_name + 8];
  std::snprintf(backup, sizeof backup, "%s%s", g_file_name, kBackupSuffix);
  unlink(backup);
  rename(g_file_name, backup);
  g_fd = open(g_file_name, kOpenFlags, 0600);  // on failure file output stops silently
}

void file_write(const char* bytes, size_t length) {
  if (g_fd < 0) return;
  while (length > 0) {
    ssize_t n = write(g_fd, bytes, length);
    // A signal may interrupt the write before any byte is taken, so it is tried again; a short
    // write continues with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // trace writes are not checked further
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// Formats the local time by a picture of yyyy, mm, dd, hh, nn, ss and other characters.
int format_stamp(const char* picture, char* out, int size) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  int n = 0;
  for (const char* p = picture; *p != 0 && n < size - 1;) {
    char buf[8];
    int len = 0;
    // Minutes are "nn" because "mm" is the month. A lone "y" or "m" matches no field and is copied
    // as it stands.
    if (std::strncmp(p, "yyyy", 4) == 0) {
      len = std::snprintf(buf, sizeof buf, "%04d", tm.tm_year + 1900), p += 4;
    } else if (std::strncmp(p, "mm", 2) == 0) {
      len = std::snprintf(buf, sizeof buf, "%02d", tm.tm_mon + 1), p += 2;
    } else if (std::strncmp(p, "dd", 2) == 0) {
      len = std::snprintf(buf, sizeof buf, "%02d", tm.tm_mday), p += 2;
    } else if (std::strncmp(p, "hh", 2) == 0) {
      len = std::snprintf(buf, sizeof buf, "%02d", tm.tm_hour), p += 2;
    } else if (std::strncmp(p, "nn", 2) == 0) {
      len = std::snprintf(buf, sizeof buf, "%02d", tm.tm_min), p += 2;
    } else if (std::strncmp(p, "ss", 2) == 0) {
      len = std::snprintf(buf, sizeof buf, "%02d", tm.tm_sec), p += 2;
    } else {
      buf[0] = *p++;
      len = 1;
    }
    for (int i = 0; i < len && n < size - 1; ++i) out[n++] = buf[i];
  }
  out[n] = 0;
  return n;
}

void write_piece(int kind, const char* bytes, int length) {
  // An empty piece writes no prefix, so a blank line in the file is only its line end.
  if (length == 0) return;
  if (g_at_line_start) {
    if (kind >= 0 && kind <= 2) file_write(kKindMarkers[kind], 3);
    char picture[32];
    msg_format(MSG_TRACE_STAMP_PICTURE, picture, 27);
    char stamp[64];
    int n = format_stamp(picture, stamp, sizeof stamp);
    while (n < kStampBytes) stamp[n++] = ' ';  // exactly 16 bytes, whatever the picture
    // A longer stamp is cut here to the same 16 bytes, which keeps the text column fixed.
    file_write(stamp, kStampBytes);
    if (kStampInRing) ring_append(stamp, kStampBytes);
    g_at_line_start = false;
  }
  file_write(bytes, static_cast<size_t>(length));
  ring_append(bytes, length);
}

void end_line() {
  TraceRing& r = *g_ring;
  ++r.line_count;
  r.tail = (r.tail + 1) % r.capacity;
  // The ring is full: the oldest line's slot becomes the current one, so its text is freed before
  // reuse.
  if (r.tail == r.head) {
    mem_free(r.slots[r.head].text);
    r.slots[r.head] = TraceLine{};
    r.head = (r.head + 1) % r.capacity;
  }
  r.slots[r.tail] = TraceLine{};
  file_write("\n", 1);
  // Checked only at line ends, so that a line is never split between the two files.
  size_check();
  g_at_line_start = true;
}

void ring_lock() {
  if (g_ring->lock != nullptr) g_ring->lock();
}
void ring_unlock() {
  if (g_ring->unlock != nullptr) g_ring->unlock();
}

// Index of line n in the ring, or -1 when the ring no longer (or not yet) holds it.
int trace_slot_of(int n) {
  const TraceRing& r = *g_ring;
  if (n > r.line_count || n <= r.line_count - r.capacity || n < 0) return -1;
  int slot = n % r.capacity;
  int held = (r.tail - r.head + r.capacity) % r.capacity;  // lines before the current one
  int back = (r.tail - slot + r.capacity) % r.capacity;
  return back <= held ? slot : -1;
}

std::mutex g_syslog_lock;  // openlog's ident is process-wide

}  // namespace

void trc_open(const char* file_name, int capacity, TraceLockRoutine lock, TraceLockRoutine unlock) {
  // The ring first, so that a failure to open the file is itself in the ring.
  if (g_ring == nullptr && capacity > 1) {
    auto* ring = static_cast<TraceRing*>(mem_alloc(sizeof(TraceRing)));
    *ring = TraceRing{};
    ring->slots = static_cast<TraceLine*>(mem_alloc_zeroed(sizeof(TraceLine) * static_cast<size_t>(capacity)));
    // g_ring is set only when slots and lock routines are in place; otherwise it stays null and
    // the trace is off.
    if (ring->slots != nullptr) {
      ring->capacity = capacity;
      ring->lock = lock;
      ring->unlock = unlock;
      g_ring = ring;
    } else {
      mem_free(ring);
    }
  }
  if (g_ring != nullptr) ring_lock();
  std::snprintf(g_file_name, sizeof g_file_name, "%s", file_name != nullptr ? file_name : "");
  int open_errno = 0;
  if (g_file_name[0] != 0 && !g_open_failed && g_fd < 0) {
    g_fd = open(g_file_name, kOpenFlags, 0600);
    if (g_fd < 0) {
      // Later trc_open calls do not try again until trc_close clears this, so the failure is
      // reported once.
      g_open_failed = true;
      open_errno = errno;
    }
  }
  if (g_ring != nullptr) ring_unlock();
  // Reported after the unlock, because a printed line goes to the trace, which takes the same
  // lock.
  if (open_errno != 0) {
    char reason[200], line[300];
    msg_error_code_text(open_errno, reason, sizeof reason);
    msg_format(MSG_TRACE_OPEN_FAILED, line, sizeof line, g_file_name, reason);
    msg_print_line(line);
  }
}

void trc_write_text(int kind, const char* text, bool end_last_line) {
  if (text == nullptr || text[0] == 0 || g_ring == nullptr) return;
  ring_lock();
  const char* p = text;
  while (true) {
    size_t n = std::strcspn(p, "\r\n");
    if (p[n] == 0) {
      write_piece(kind, p, static_cast<int>(n));
      // The n > 0 test keeps "a\n" from adding a blank line after "a".
      if (end_last_line && n > 0) end_line();
      break;
    }
    write_piece(kind, p, static_cast<int>(n));
    end_line();
    p += n + ((p[n] == '\r' && p[n + 1] == '\n') ? 2 : 1);
  }
  ring_unlock();
}

void trc_write(int kind, const char* text) { trc_write_text(kind, text, true); }
void trc_write_partial(int kind, const char* text) { trc_write_text(kind, text, false); }

void trc_set_size_limit(uint64_t bytes) { g_size_limit.store(bytes); }

int trc_ring_line_count() {
  if (g_ring == nullptr) return 0;
  ring_lock();
  int n = g_ring->line_count;
  ring_unlock();
  return n;
}

const char* trc_ring_line(int n) {
  if (g_ring == nullptr) return nullptr;
  ring_lock();
  int slot = trace_slot_of(n);
  // An empty string means the line is held but has no text; nullptr means it is not held.
  const char* text = slot < 0 ? nullptr : (g_ring->slots[slot].text != nullptr ? g_ring->slots[slot].text : "");
  ring_unlock();
  return text;
}

int trc_ring_line_copy(int n, char* buffer, int size) {
  if (g_ring == nullptr || buffer == nullptr || size <= 0) return -1;
  ring_lock();
  int slot = trace_slot_of(n);
  int len = -1;
  if (slot >= 0) {
    const char* text = g_ring->slots[slot].text != nullptr ? g_ring->slots[slot].text : "";
    // The result is the full text length even when the copy is cut: 25 characters into a buffer of
    // 10 store 9 and answer 25.
    len = std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
  }
  ring_unlock();
  return len;
}

void trc_close() {
  if (g_ring != nullptr) {
    TraceRing* ring = g_ring;
    ring_lock();
    g_ring = nullptr;
    // ring_unlock() reads g_ring, which is null by now, so the saved pointer is used.
    if (ring->unlock != nullptr) ring->unlock();
    for (int i = 0; i < ring->capacity; ++i) mem_free(ring->slots[i].text);
    mem_free(ring->slots);
    mem_free(ring);
  }
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  g_open_failed = false;
  g_at_line_start = true;
  g_file_name[0] = 0;
}

void msg_report_event_log(const char* text, int event_type, const char* source) {
  std::lock_guard<std::mutex> guard(g_syslog_lock);
  openlog(source != nullptr && source[0] != 0 ? source : "rowan", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  // The "%s" keeps percent signs in the text from being read as formats.
  syslog(event_type == 1 ? LOG_ERR : LOG_INFO, "%s", text);
  closelog();
}

void msg_report_fatal_event(const char* text, const char* source) {
  if (svc_services_installed() && svc_is_service() != 0) {
    // The service's own reporting takes no source, so source is unused on this path.
    svc_report_event(text, 1);
    return;
  }
  msg_report_event_log(text, 1, source);
}
