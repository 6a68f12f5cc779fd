/*
 * Passes file requests to POSIX and clock, naming, counter and thread requests to the plat_
 * routines, converting arguments and results where the engine's conventions differ. File calls
 * report failure by a negative result and errno. The texts for computer and system are built in a
 * local buffer, then cut to the caller's size by copy_cut. Two things live on between calls: the
 * counter name, built once, and the prompt mutex.
 */
#include "runtime/os_wrappers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/shared_counter.h"
#include "platform/sysinfo.h"
#include "platform/thread_start.h"

namespace {

void fill_stat(const struct stat& st, StatRecord* r) {
  r->device = static_cast<uint64_t>(st.st_dev);
  r->inode = static_cast<uint64_t>(st.st_ino);
  r->mode = st.st_mode;
  r->link_count = static_cast<uint32_t>(st.st_nlink);
  r->user_id = st.st_uid;
  r->group_id = st.st_gid;
  r->size = st.st_size;
  r->access_time = st.st_atim.tv_sec;
  r->modification_time = st.st_mtim.tv_sec;
  r->change_time = st.st_ctim.tv_sec;
}

// With size 4, "abcdef" has n = 6, cut to 3, so dst holds "abc" and its terminator. The check for
// size 0 also keeps size - 1 from wrapping.
void copy_cut(char* dst, size_t size, const char* src) {
  if (dst == nullptr || size == 0) return;
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// A static mutex needs no creation; init and delete stay as the start-up and shutdown
// steps that callers pair with the prompts.
std::mutex g_prompt_lock;

}  // namespace

int sys_open(const char* path, int flags, int mode) {
  // Close-on-exec keeps the descriptor, and with it a flock taken by sys_sopen, from passing to a
  // program started by exec.
  return open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int sys_sopen(const char* path, int flags, int sharing, int mode) {
  int fd = sys_open(path, flags, mode);
  if (fd < 0) return fd;
  // LOCK_NB makes a conflict fail at once with EWOULDBLOCK instead of waiting for the holder.
  int op = (sharing == SYS_SH_DENYNO ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may change errno; only a lock conflict becomes EACCES.
    int saved = errno == EWOULDBLOCK ? EACCES : errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Not repeated after EINTR: Linux has already released the descriptor, and a second close could
// hit one that another thread just opened.
int sys_close(int fd) { return close(fd); }

// A short count is returned as it is, and 0 means end of file; a caller that needs all bytes must
// loop.
long sys_read(int fd, void* bytes, size_t count) {
  ssize_t n;
  do {
    n = read(fd, bytes, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long sys_write(int fd, const void* bytes, size_t count) {
  ssize_t n;
  do {
    n = write(fd, bytes, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int64_t sys_lseek(int fd, int64_t offset, int origin) { return lseek(fd, offset, origin); }
int64_t sys_tell(int fd) { return lseek(fd, 0, SEEK_CUR); }

int sys_chsize(int fd, int64_t size) {
  int rc;
  do {
    rc = ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    errno = ENOSPC;
    return -1;
  }
  return 0;
}

int sys_access(const char* path, int mode) { return access(path, mode); }

int sys_chmod(const char* path, int mode) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  // The mask drops the file-type bits. Without SYS_S_IWRITE, 0644 becomes 0444; with it, 0444
  // becomes 0644, as only the owner's write bit is set.
  mode_t m = st.st_mode & 07777;
  if (mode & SYS_S_IWRITE)
    m |= S_IWUSR;
  else
    m &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  return chmod(path, m);
}

int sys_mkdir(const char* path) { return mkdir(path, 0700); }
int sys_remove(const char* path) { return remove(path); }
int sys_rename(const char* old_path, const char* new_path) { return rename(old_path, new_path); }

int sys_stat(const char* path, StatRecord* record) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  fill_stat(st, record);
  return 0;
}

int sys_fstat(int fd, StatRecord* record) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  fill_stat(st, record);
  return 0;
}

bool sys_is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int sys_day_of_year(int year, int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 0 || month > 11) return 0;
  // The leap day counts from March on: 1 March 2024 is 59 + 1 - 1 + 1 = 60, while 29 February is
  // 31 + 29 - 1 = 59.
  return kBefore[month] + day - 1 + (month > 1 && sys_is_leap_year(year) ? 1 : 0);
}

void sys_localtime(LocalTimeParts* parts) {
  PlatLocalTime now{};
  if (!plat_local_time(&now)) {
    std::memset(parts, 0, sizeof *parts);
    parts->day_of_month = 1;
    parts->year = 70;
    return;
  }
  parts->second = now.second;
  parts->minute = now.minute;
  parts->hour = now.hour;
  parts->day_of_month = now.day;
  // The platform counts months from 1 and years in full: March 2024 becomes month 2, year 124.
  parts->month = now.month - 1;
  parts->year = now.year - 1900;
  parts->day_of_week = now.day_of_week;
  parts->day_of_year = sys_day_of_year(now.year, now.month - 1, now.day);
  parts->daylight = now.daylight ? 1 : 0;
}

void os_computer_name(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  char name[16];  // a computer name has at most 15 characters
  if (!plat_host_name(name, sizeof name)) return;
  copy_cut(buffer, size, name);
}

void os_version_text(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = '\0';
  PlatOsVersion v{};
  if (!plat_os_version(&v)) return;
  char text[512];
  if (v.distribution[0] != '\0')
    std::snprintf(text, sizeof text, "%s %s %s (%s)", v.system, v.release, v.machine, v.distribution);
  else
    std::snprintf(text, sizeof text, "%s %s %s", v.system, v.release, v.machine);
  copy_cut(buffer, size, text);
}

const char* os_shared_counter_name() {
  // One counter per user: another user can neither read nor squat on it.
  static char name[48];
  static std::once_flag once;
  // Threads arriving together wait for one formatting; the effective user id at that first call
  // stays in the name afterwards.
  std::call_once(once, [] {
    std::snprintf(name, sizeof name, "/rowan-counter-%u", static_cast<unsigned>(geteuid()));
  });
  return name;
}

SharedCounterHandle os_shared_counter_open() {
  auto seed = static_cast<uint32_t>(plat_perf_counter());
  return plat_shared_counter_open(os_shared_counter_name(), seed);
}

int os_shared_counter_next(SharedCounterHandle counter, uint32_t* value) {
  return plat_shared_counter_next(counter, value) ? 1 : 0;
}

void os_shared_counter_close(SharedCounterHandle counter) { plat_shared_counter_close(counter); }

int os_start_thread(void (*routine)(void*), size_t stack_size, void* argument) {
  return plat_thread_start(routine, stack_size, argument);
}

void os_prompt_lock_init() {}
void os_prompt_lock_delete() {}
// std::mutex is not recursive: a thread must not enter again while holding it, and the thread that
// entered must be the one to leave.
void os_prompt_lock_enter() { g_prompt_lock.lock(); }
void os_prompt_lock_leave() { g_prompt_lock.unlock(); }
