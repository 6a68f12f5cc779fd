/*
 * Forwards machine and memory queries to the platform layer, appends hex dumps of pages to an
 * owner-only file, packs calendar values into 32 bits, and joins or counts linked text lists. A
 * dump requested by database file name derives the dump path and hands it to the explicit-path
 * routine, which checks the opened file before writing to it. Nothing is kept here between calls;
 * the page mode is stored in the current task's context.
 */
#include "runtime/system_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sysinfo.h"
#include "runtime/memory.h"
#include "runtime/os_wrappers.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/date_time.h"

int sys_processor_count() { return plat_processor_count(); }
size_t sys_page_size() { return plat_page_size(); }
uint64_t sys_total_physical_memory() { return plat_total_physical_memory(); }
uint64_t sys_available_physical_memory() { return plat_available_physical_memory(); }

uint32_t sys_available_virtual_memory() {
  uint64_t v = plat_available_virtual_memory();
  // Saturates instead of truncating: exactly 4 GB cast to 32 bits would read as 0.
  return v >= 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

uint64_t sys_process_memory(int kind) { return plat_process_memory(kind); }

// ---- Page dumps ----

namespace {

bool write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    // A write may store only part of the bytes, so the loop advances by what was taken; an
    // interrupted call is simply repeated.
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

bool mem_dump_page_to(const char* dump_path, uint32_t page_size, const void* page, uint32_t page_number) {
  if (!dump_path || !page) return false;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The remaining
  // checks use the descriptor, so they apply to the very file that gets written.
  int fd = ::open(dump_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  // Only a regular file of our own, readable by nobody else, may receive page contents.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(page);
  char line[128];
  int n = std::snprintf(line, sizeof line, "Page %u (0x%08X), %u bytes\n", page_number, page_number, page_size);
  bool ok = write_all(fd, line, size_t(n));
  for (uint32_t off = 0; ok && off < page_size; off += 16) {
    char* p = line + std::snprintf(line, sizeof line, "%06X  ", off);
    uint32_t count = page_size - off < 16 ? page_size - off : 16;
    for (uint32_t i = 0; i < 16; ++i) {
      // A short last row is padded with blanks to keep the text column aligned: a 20-byte page has
      // 4 bytes and 12 blank pairs in its second row.
      if (i < count) {
        *p++ = kHex[bytes[off + i] >> 4];
        *p++ = kHex[bytes[off + i] & 15];
      } else {
        *p++ = ' ';
        *p++ = ' ';
      }
      if (i % 4 == 3) *p++ = ' ';
    }
    *p++ = '|';
    *p++ = ' ';
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t c = bytes[off + i];
      *p++ = (c >= 0x20 && c < 0x7F) ? char(c) : '.';
    }
    *p++ = '\n';
    ok = write_all(fd, line, size_t(p - line));
  }
  // The close comes first in the expression so that it runs even after a failed write. Lines
  // appended before a failure stay in the file.
  ok = (::close(fd) == 0) && ok;
  return ok;
}

bool mem_dump_page(const char* database_file, uint32_t page_size, const void* page, uint32_t page_number) {
  if (!database_file) return false;
  size_t n = std::strlen(database_file) + std::strlen(SYS_PAGE_DUMP_SUFFIX) + 1;
  char* name = static_cast<char*>(mem_alloc(n));
  std::snprintf(name, n, "%s%s", database_file, SYS_PAGE_DUMP_SUFFIX);
  bool ok = mem_dump_page_to(name, page_size, page, page_number);
  mem_free(name);
  return ok;
}

void sched_set_page_mode(uint32_t value) {
  if (TaskContext* task = thr_current_task()) task->page_mode = value;
}

// ---- Dates ----

uint32_t date_minutes_from_parts(int year, int month, int day, int hour, int minute) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // previous year. The month term is (306 - 304) / 5 = 0 for March (month 2) and (1836 - 304) / 5
  // = 306 for January.
  int y = month <= 1 ? year - 1 : year;
  int64_t day_number = int64_t(y % 100) * 1461 / 4 + (153 * month + 1836 * (month <= 1 ? 1 : 0) - 304) / 5 +
                       int64_t(y / 100) * 146097 / 4 + day;
  // The two forms cannot collide: the last minute of 7910 is 2889373 * 1440 + 1439 = 4160698559,
  // below 0xF8000000 (4160749568).
  if (year >= 7911) return uint32_t(day_number) | 0xF8000000u;
  return uint32_t(day_number * 1440 + hour * 60 + minute);
}

uint32_t date_now_minutes() {
  DateParts now;
  date_local_now_parts(&now);
  return date_minutes_from_parts(now.year, now.month, now.day, now.hour, now.minute);
}

uint32_t date_from_epoch_minutes_fwd(uint32_t minutes) { return date_from_epoch_minutes(minutes); }
uint32_t date_to_epoch_minutes_fwd(uint32_t date) { return date_to_epoch_minutes(date); }

// ---- Text lists ----

size_t str_join_list(const StrListNode* list, char* destination, size_t capacity, char separator) {
  if (capacity == 0) return 0;
  size_t used = 0;   // bytes stored, without the terminator
  size_t chars = 0;  // text characters stored
  bool first = true;
  for (const StrListNode* node = list; node; node = node->next) {
    size_t len = node->text ? std::strlen(node->text) : 0;
    size_t sep = first ? 0 : 1;
    // The 1 reserves the terminator. With "ab" and "cd", capacity 6 gives "ab,cd" and answers 4;
    // capacity 5 stops after "ab" and answers 2. A node without text still gets its separator.
    if (used + sep + len + 1 > capacity) break;
    if (sep) destination[used++] = separator;
    if (len) std::memcpy(destination + used, node->text, len);
    used += len;
    chars += len;
    first = false;
  }
  destination[used] = '\0';
  return chars;
}

size_t str_list_count(const StrListNode* list) {
  size_t n = 0;
  for (; list; list = list->next) ++n;
  return n;
}
