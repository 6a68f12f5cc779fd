// The operating-system wrappers of the utility library: the one place where the
// low-level file interface, the clock and a few process facilities are reached. Most
// wrappers pass their arguments to POSIX unchanged (errno set by the system); the file
// identity registry and positional I/O of database files live in platform/file_*.
//
// Also here: a counter shared by the engine processes of one user, a thread start that
// returns once the thread runs, texts naming the computer and the operating system,
// and the lock that lets one prompt of the server process run at a time.
//
// Thread-safety: every routine may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Sharing modes of sys_sopen, as the engine names them.
// An advisory flock cannot tell readers from writers, so every mode but DENYNO is
// exclusive here: stricter than asked, never looser.
constexpr int SYS_SH_DENYRW = 0x10;  // no other open at all
constexpr int SYS_SH_DENYWR = 0x20;  // others may not write
constexpr int SYS_SH_DENYRD = 0x30;  // others may not read
constexpr int SYS_SH_DENYNO = 0x40;  // shared

// Permission flags of sys_chmod (the values of the owner's read and write bits).
constexpr int SYS_S_IREAD = 0400;
constexpr int SYS_S_IWRITE = 0200;

// File status. Times are seconds since the Unix epoch, 64-bit so that they outlive 2038.
struct StatRecord {
  uint64_t device;
  uint64_t inode;
  uint32_t mode;
  uint32_t link_count;
  uint32_t user_id;
  uint32_t group_id;
  int64_t size;
  int64_t access_time;
  int64_t modification_time;
  int64_t change_time;
};

// Broken-down local time, counted as the C library's struct tm counts.
struct LocalTimeParts {
  int second;
  int minute;
  int hour;
  int day_of_month;  // 1..31
  int month;         // 0..11
  int year;          // year minus 1900
  int day_of_week;   // 0 = Sunday
  int day_of_year;   // 0-based
  int daylight;      // 1 when daylight-saving time is in effect
};

// open(2) with close-on-exec added.
int sys_open(const char* path, int flags, int mode);
// Opens with a sharing mode: DENYNO takes a shared flock on the file, every other mode
// an exclusive one; a conflicting open by anyone using sys_sopen fails with errno EACCES
// (a sharing violation). The lock ends with the descriptor.
int sys_sopen(const char* path, int flags, int sharing, int mode);
int sys_close(int fd);
// read(2)/write(2), repeated after an interruption by a signal.
long sys_read(int fd, void* bytes, size_t count);
long sys_write(int fd, const void* bytes, size_t count);
int64_t sys_lseek(int fd, int64_t offset, int origin);
int64_t sys_tell(int fd);
// Sets the end of file at `size` (extending with zeros); on failure errno ENOSPC and -1.
int sys_chsize(int fd, int64_t size);
int sys_access(const char* path, int mode);
// Makes the file writable for its owner (SYS_S_IWRITE in `mode`) or read-only for
// everyone (no SYS_S_IWRITE); the other permission bits stay as they are.
int sys_chmod(const char* path, int mode);
// Creates a directory with mode 0700 (before the umask).
int sys_mkdir(const char* path);
int sys_remove(const char* path);
int sys_rename(const char* old_path, const char* new_path);
int sys_stat(const char* path, StatRecord* record);
int sys_fstat(int fd, StatRecord* record);

// The local time now; the day of year follows the Gregorian calendar.
void sys_localtime(LocalTimeParts* parts);
// Gregorian leap year: divisible by 4, except centuries not divisible by 400.
bool sys_is_leap_year(int year);
// 0-based day of the year of a date (month 0..11, day 1..31).
int sys_day_of_year(int year, int month, int day);

// The computer's name (the host name up to its first dot, at most 15 characters), cut
// to size - 1; the buffer is emptied first, so a size of 1 yields an empty text.
void os_computer_name(char* buffer, size_t size);
// "Linux <release> <machine>" followed by the distribution's name in parentheses when
// known, cut to size - 1.
void os_version_text(char* buffer, size_t size);

struct PlatSharedCounter;
using SharedCounterHandle = PlatSharedCounter*;
// Opens the machine-wide counter of this user (created mode 0600 and seeded from the
// high-resolution counter when new); nullptr on failure.
SharedCounterHandle os_shared_counter_open();
// 1 with the counter's next value in *value; 0 on failure.
int os_shared_counter_next(SharedCounterHandle counter, uint32_t* value);
void os_shared_counter_close(SharedCounterHandle counter);
// The shared-memory name of this user's counter.
const char* os_shared_counter_name();

// Starts routine(argument) on a new thread; returns its id once it runs, -1 on failure.
int os_start_thread(void (*routine)(void*), size_t stack_size, void* argument);

// The lock that lets one prompt of the server process run at a time.
void os_prompt_lock_init();
void os_prompt_lock_delete();
void os_prompt_lock_enter();
void os_prompt_lock_leave();
