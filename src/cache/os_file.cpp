/*
 * Opens, reads, writes, flushes, renames and deletes the server's files through the platform
 * layer, and makes the full paths and unique names they need. An OsFile carries its own copy of
 * the name, the descriptor (-1 when closed) and the flags of the last open, and later calls depend
 * on these: file_close uses the share flags to decide about the registry, and file_read_at uses
 * the creation flags to decide about alignment. An object must pass through file_init or
 * file_init_named before anything else. Exclusive and deny-write opens are guarded twice, by a
 * registry inside the process and by a file lock towards other processes. Most calls return 1 or
 * 0, while file_open returns a FILE_OPEN code.
 */
#include "cache/os_file.h"
#include "cache/os_file_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/dbfile_result.h"
#include "runtime/database_services.h"
#include "runtime/server_settings.h"
#include "platform/file_identity.h"
#include "platform/file_io.h"
#include "platform/file_temp.h"
#include "runtime/completion_io.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/paths.h"
#include "runtime/strings_paths.h"

namespace {

constexpr uint32_t TAG_FILE_TEXT = 344;  // paths and file objects
constexpr const char* DEFAULT_TEMP_DIR = "/tmp";
constexpr const char* TEMP_PREFIX = "rowt";
constexpr const char* TEMP_EXTENSION = ".tmp";
// Numbers below 65536 fit the five digits of the name, and 65536 divides 2^32, so the running
// counter wraps without a jump in the series.
constexpr uint32_t TEMP_ATTEMPTS = 65536;
std::atomic<uint32_t> g_temp_attempts{TEMP_ATTEMPTS};  // lowered by tests only
// The database-file extensions tried by file_locate, in order.
constexpr const char* DB_EXTENSION_1 = ".db";
constexpr const char* DB_EXTENSION_2 = ".rdb";
// file_rename_unique: the counter letters are characters 1 and 2 of the first two
// extensions; date-stamped names carry the counter after the stamp.
constexpr const char* LOG_RENAME_EXTENSION = ".AA.log";
constexpr const char* MIRROR_RENAME_EXTENSION = ".AA.mlg";
constexpr const char* DATED_LOG_EXTENSION = ".log";
constexpr const char* DATED_MIRROR_EXTENSION = ".mlg";
constexpr const char* DATE_PICTURE = "%y%m%d";  // six characters

// Unwinding through a fatal internal error must not leave the registry locked.
struct RegistryGuard {
  bool held = false;
  void lock() {
    plat_file_registry_lock();
    held = true;
  }
  // Clearing held lets file_open unlock early and the destructor run afterwards without releasing
  // the lock twice.
  void unlock() {
    if (held) plat_file_registry_unlock();
    held = false;
  }
  ~RegistryGuard() { unlock(); }
};

// Decides whether a file takes part in the registry and the share lock. Open and close both ask
// it, so share_flags must not change while the file is open.
bool is_registered_share(uint32_t share_flags) {
  return share_flags == FILE_SHARE_EXCLUSIVE || share_flags == FILE_SHARE_DENY_WRITE;
}

// The errno passed in may come from the open or from the share lock that follows it. Codes without
// a case end as FILE_OPEN_FAILED, and file_open also leaves the raw value in errno.
int32_t open_result_of_errno(int err) {
  switch (err) {
    case 0:
      return FILE_OPEN_OK;
    case ENOENT:
    case ENOTDIR:
      return FILE_OPEN_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return FILE_OPEN_TOO_MANY;
    case EACCES:
    case EPERM:
      return FILE_OPEN_ACCESS_DENIED;
    case EROFS:
      return FILE_OPEN_WRITE_PROTECTED;
    case ENOSPC:
    case EDQUOT:
      return FILE_OPEN_DISK_FULL;
    case EAGAIN:
    case ETXTBSY:
      return FILE_OPEN_SHARING;
    default:
      return FILE_OPEN_FAILED;
  }
}

// Opens an existing regular file (a directory, FIFO or device is never a database, log or
// backup file), or with create makes a new one without ever following a symbolic link to
// create it: a dangling link fails instead of creating its target.
int open_descriptor(const char* name, int access, bool create, bool truncate) {
  // Each round tries to open, then to create. A dangling link answers ENOENT to the open and
  // EEXIST to the create every time, so the limit of three rounds ends the loop with -ENOENT.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = plat_file_open_regular(name, access | (truncate ? O_TRUNC : 0));
    if (fd >= 0 || !create || fd != -ENOENT) return fd;
    fd = plat_file_create_new(name, 0600);
    if (fd != -EEXIST) return fd;
    // Someone created the name between the two calls: open what is there now.
  }
  return -ENOENT;
}

// Both factors are widened before the product: block 600000 of 8192 bytes starts at 4915200000,
// which does not fit in 32 bits.
uint64_t block_offset(uint32_t block, uint32_t block_size) {
  return static_cast<uint64_t>(block) * static_cast<uint64_t>(block_size);
}

// Refuses a text that does not fit instead of cutting it, because a shortened path would name a
// different file. A buffer of 8 takes at most 7 characters.
bool copy_text(char* buffer, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n >= size) return false;
  std::memcpy(buffer, text, n + 1);
  return true;
}

// capacity can only enlarge the block, for callers that want spare room; 0 gives an exact fit. The
// caller owns the result.
char* heap_text(const char* text, size_t capacity) {
  size_t n = std::strlen(text);
  if (capacity < n + 1) capacity = n + 1;
  auto* copy = static_cast<char*>(heap_alloc(nullptr, TAG_FILE_TEXT, capacity));
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

// Meant for raw memory: a name already held would be overwritten without being freed.
void file_init(OsFile* file) {
  file->handle = -1;
  file->lock.word.store(nullptr, std::memory_order_relaxed);
  file->identity = PlatFileIdentity{};
  file->name = nullptr;
  file->open_flags = 0;
  file->share_flags = 0;
  file->permission_mode = 0;
  file->options = 0;
  file->creation_flags = 0;
  file->sync_failed.store(false, std::memory_order_relaxed);
}

void file_init_named(OsFile* file, const char* name) {
  file_init(file);
  file_set_name(file, name);
}

// A file without a name gets a copy of the given one, or stays unnamed on null. A file that has a
// name accepts only the same name again, and only while closed; anything else is fatal. To give it
// another name, call file_clear_name first.
void file_set_name(OsFile* file, const char* name) {
  if (file->name == nullptr) {
    if (name != nullptr) file->name = static_cast<char*>(mem_dup(name, std::strlen(name) + 1));
  } else if (name == nullptr || std::strcmp(file->name, name) != 0 || file->handle != -1) {
    fatal_internal_error(CHECK_FILE_NAME, name);
  }
  file->handle = -1;
  file->open_flags = 0;
  file->share_flags = 0;
  file->permission_mode = 0;
  file->options = 0;
  file->creation_flags = 0;
}

// The handle is forgotten, not closed, and no registry entry is removed, so a file must be closed
// before this call.
void file_clear_name(OsFile* file) {
  file->name = static_cast<char*>(mem_free(file->name));
  file->handle = -1;
  file->open_flags = 0;
  file->share_flags = 0;
  file->permission_mode = 0;
  file->options = 0;
  file->creation_flags = 0;
}

void file_destroy(OsFile* file) {
  if (file->name == nullptr) return;
  // Closing comes before the name is freed, because file_close hands the name to the fatal error
  // when the registry entry is missing.
  if (file->handle != -1) file_close(file);
  file->name = static_cast<char*>(mem_free(file->name));
}

// The registry lock is held from the search to the insertion, so two threads cannot both find the
// file unlisted and then both open it. A refusal with FILE_OPEN_ALREADY_OPEN leaves `replaced`
// open and listed; after that point it is closed and unlisted even when the new open fails.
int32_t file_open(OsFile* file, uint32_t open_flags, uint32_t share_flags,
                  uint32_t permission_mode, uint32_t options, OsFile* replaced) {
  file->open_flags = open_flags;
  file->share_flags = share_flags;
  file->permission_mode = permission_mode;
  file->options = options;
  // A new descriptor starts without the failure that file_flush remembered for the old one.
  file->sync_failed.store(false, std::memory_order_relaxed);

  bool wants_write = (open_flags & (FILE_OPEN_WRITE_ONLY | FILE_OPEN_READ_WRITE)) != 0;
  // Write-only wins when both access bits are set.
  int access = (open_flags & FILE_OPEN_WRITE_ONLY)   ? O_WRONLY
               : (open_flags & FILE_OPEN_READ_WRITE) ? O_RDWR
                                                     : O_RDONLY;
  bool create = (open_flags & FILE_OPEN_CREATE) != 0;
  // With create and truncate both given the file is opened or created, never truncated.
  bool truncate = !create && (open_flags & FILE_OPEN_TRUNCATE) != 0;
  bool registered = is_registered_share(share_flags);
  const char* name = file->name != nullptr ? file->name : "";

  // A listed file being replaced is unlisted whatever the new share mode, or its entry
  // would outlive its descriptor and refuse the file for good.
  bool unlist_replaced = replaced != nullptr && is_registered_share(replaced->share_flags);
  RegistryGuard registry;
  if (registered || unlist_replaced) registry.lock();
  if (registered) {
    // A probe that fails (no file yet, no access) is not an error: the open decides.
    PlatFileIdentity probe;
    int rc = file->handle >= 0 ? plat_file_identity_of_fd(file->handle, &probe)
                               : plat_file_identity_of_path(name, &probe);
    if (rc == 0 && plat_file_registry_find(probe, replaced) != nullptr) {
      registry.unlock();
      errno = EBUSY;
      return FILE_OPEN_ALREADY_OPEN;
    }
  }
  // The old descriptor goes before the new open. When both are the same file, its
  // open-file-description lock could refuse the new one, since such locks conflict even within one
  // process.
  if (replaced != nullptr && replaced->handle != -1) {
    plat_file_close(replaced->handle);
    replaced->handle = -1;
  }
  // Closing and renaming make files read-only; a writer lifts that first.
  if (wants_write) (void)plat_file_set_writable(name, true);

  int fd = open_descriptor(name, access, create, truncate);
  int err = fd < 0 ? -fd : 0;
  if (fd >= 0 && registered) {
    // The same refusal for other processes: an open-file-description lock.
    int rc = plat_file_share_lock(fd, share_flags == FILE_SHARE_EXCLUSIVE);
    // The lock failure replaces the successful open: the descriptor is closed and rc becomes the
    // errno reported at the end.
    if (rc != 0) {
      plat_file_close(fd);
      fd = -1;
      err = rc;
    }
  }
  uint32_t creation = FILE_CREATION_RANDOM_ACCESS;
  if (fd >= 0) {
    plat_file_advise_random(fd);
    // Direct I/O is taken only if the caller did not ask for buffering, the file suits the
    // alignment and the switch succeeds. Otherwise the file quietly stays buffered, and the flag
    // records which of the two holds.
    if ((options & FILE_OPTION_BUFFERED) == 0 &&
        plat_file_direct_io_fits(fd, FILE_DIRECT_ALIGNMENT) && plat_file_set_direct(fd, true) == 0)
      creation |= FILE_CREATION_NO_BUFFERING;
  }
  file->creation_flags = creation;
  // A failed open arrives as a negative errno. It is turned into -1 because other methods compare
  // the handle with exactly that value.
  if (fd < 0) fd = -1;
  file->handle = fd;

  if (registered && fd >= 0) {
    // The identity is taken again from the descriptor: the probe may have found no file, or the
    // name may have come to mean another file since.
    if (plat_file_identity_of_fd(fd, &file->identity) != 0)
      fatal_internal_error(CHECK_FILE_NO_IDENTITY, name);
    if (!plat_file_registry_insert(file->identity, file))
      fatal_internal_error(CHECK_FILE_DUPLICATE_LISTED, name);
  }
  if (unlist_replaced && !plat_file_registry_remove(replaced))
    fatal_internal_error(CHECK_FILE_NOT_LISTED, replaced->name);
  registry.unlock();
  if (fd >= 0) return FILE_OPEN_OK;
  // errno is set last, as the calls above may have changed it.
  errno = err;
  return open_result_of_errno(err);
}

// For a registered file the entry is removed and the descriptor closed under one lock, so no other
// thread sees one without the other. The handle becomes -1 even when the close fails, so it is not
// closed twice. Closing a file that is not open returns 0.
int file_close(OsFile* file) {
  int rc;
  if (is_registered_share(file->share_flags) && file->handle != -1) {
    RegistryGuard registry;
    registry.lock();
    if (!plat_file_registry_remove(file)) fatal_internal_error(CHECK_FILE_NOT_LISTED, file->name);
    rc = plat_file_close(file->handle);
  } else {
    rc = file->handle != -1 ? plat_file_close(file->handle) : EBADF;
  }
  file->handle = -1;
  return rc == 0 ? 1 : 0;
}

int file_read_at(OsFile* file, void* buffer, uint32_t length, uint32_t block, uint32_t block_size) {
  uint64_t offset = block_offset(block, block_size);
  bool direct = (file->creation_flags & FILE_CREATION_NO_BUFFERING) != 0;
  // The part of the offset past the last aligned position. With an alignment of 4096, offset 5120
  // and length 512, c is 1024, the span rounds up to 4096 and the read starts at 4096. The masks
  // below need the alignment to be a power of two.
  uint64_t c = offset % FILE_DIRECT_ALIGNMENT;
  if (!direct || (c == 0 && length % FILE_DIRECT_ALIGNMENT == 0 &&
                  reinterpret_cast<uintptr_t>(buffer) % FILE_DIRECT_ALIGNMENT == 0)) {
    return io_read_at(file, buffer, length, static_cast<uint32_t>(offset),
                      static_cast<uint32_t>(offset >> 32)) == 0;
  }
  // Direct I/O wants aligned memory, offset and length: read the covering aligned span.
  uint64_t span = (c + length + FILE_DIRECT_ALIGNMENT - 1) & ~uint64_t{FILE_DIRECT_ALIGNMENT - 1};
  // The extra alignment bytes leave room to round the pointer up and still have the whole span
  // behind it.
  auto* block_mem = static_cast<char*>(mem_alloc(static_cast<size_t>(span) + FILE_DIRECT_ALIGNMENT));
  auto* aligned = reinterpret_cast<char*>(
      (reinterpret_cast<uintptr_t>(block_mem) + FILE_DIRECT_ALIGNMENT - 1) &
      ~uintptr_t{FILE_DIRECT_ALIGNMENT - 1});
  // The span may run past the end of the file; only the bytes asked for must be there.
  uint64_t start = offset - c;
  int32_t rc = io_read_at(file, aligned, static_cast<uint32_t>(span), static_cast<uint32_t>(start),
                          static_cast<uint32_t>(start >> 32));
  // A negative rc is taken as the number of bytes missing at the end of the span. With a span of
  // 8192 and rc = -3000, 5192 bytes arrived, so c + length = 5000 succeeds and 6000 fails.
  // Widening before the negation keeps the smallest 32-bit value from overflowing.
  int ok = rc == 0 || (rc < 0 && span - static_cast<uint64_t>(-static_cast<int64_t>(rc)) >= c + length);
  if (ok) std::memcpy(buffer, aligned + c, length);
  mem_free(block_mem);
  return ok;
}

// The buffer is passed on as it is; no aligned copy is made here as in file_read_at. The offset
// travels as two halves: 4915200000 becomes high 1 and low 620232704.
int file_write_at(OsFile* file, const void* buffer, uint32_t length, uint32_t block,
                  uint32_t block_size) {
  uint64_t offset = block_offset(block, block_size);
  return io_write_at(file, buffer, length, static_cast<uint32_t>(offset),
                     static_cast<uint32_t>(offset >> 32)) == 0;
}

// Here the block size is given as a power of two: block 3 with shift 13 is offset 24576.
void file_seek_block(OsFile* file, uint32_t block, uint32_t shift) {
  (void)::lseek(file->handle, static_cast<off_t>(static_cast<uint64_t>(block) << shift), SEEK_SET);
}

int file_flush(OsFile* file) {
  // Never skipped for unbuffered files: O_DIRECT leaves the device cache and the metadata
  // of extending writes unsynced. A failure is never forgotten: a later fdatasync may
  // report success after the kernel dropped the pages that failed.
  if (file->sync_failed.load(std::memory_order_acquire)) return 0;
  if (plat_file_sync_data(file->handle) == 0) return 1;
  file->sync_failed.store(true, std::memory_order_release);
  return 0;
}

// Returns the low half of the size and puts the high half in high_out: 5000000000 bytes give
// 705032704 and 1. Without high_out a size of 4 GB or more loses its upper part. On failure the
// low half is 0xFFFFFFFF and the high half 0.
uint32_t file_size(OsFile* file, uint32_t* high_out) {
  uint64_t size = 0;
  if (plat_file_size(file->handle, &size) != 0) {
    if (high_out != nullptr) *high_out = 0;
    return 0xFFFFFFFFu;
  }
  if (high_out != nullptr) *high_out = static_cast<uint32_t>(size >> 32);
  return static_cast<uint32_t>(size);
}

uint64_t file_size64(OsFile* file) {
  uint64_t size = 0;
  return plat_file_size(file->handle, &size) == 0 ? size : UINT64_MAX;
}

// Counts whole blocks only: 20000 bytes with shift 13 are 2 blocks. A failed query also gives 0,
// so callers cannot tell it from an empty file.
uint32_t file_size_blocks(OsFile* file, uint32_t shift) {
  uint64_t size = 0;
  if (plat_file_size(file->handle, &size) != 0) return 0;
  return static_cast<uint32_t>(size >> shift);
}

int file_read_identity(OsFile* file) {
  // The descriptor is preferred, because the path may by now lead to another file.
  int rc = file->handle >= 0 ? plat_file_identity_of_fd(file->handle, &file->identity)
           : file->name != nullptr ? plat_file_identity_of_path(file->name, &file->identity)
                                   : EBADF;
  return rc == 0;
}

int file_get_mode(OsFile*, uint16_t* mode_out) {
  *mode_out = 0x100;
  return 0;
}

// Works by name, so the file may already be closed; a failure is ignored.
void file_make_read_only(OsFile* file) {
  if (file->name != nullptr) (void)plat_file_set_writable(file->name, false);
}

int file_rename(OsFile* file, const char* new_name) {
  (void)plat_file_set_writable(file->name, true);
  bool renamed = false;
  // rc and renamed are separate results, since the move can succeed while making it durable fails.
  int rc = plat_file_rename(file->name, new_name, &renamed);
  if (!renamed) {
    errno = rc;
    return 0;
  }
  // The name changes only once the file has moved, so the object follows the file even when 0 is
  // returned below. A caller that gets 0 must not assume the old name is still in use.
  mem_free(file->name);
  file->name = static_cast<char*>(mem_dup(new_name, std::strlen(new_name) + 1));
  (void)plat_file_set_writable(file->name, false);
  if (rc != 0) {
    // Renamed, but the directory sync failed: the new name may not survive a crash, and
    // the caller must not take the rename for durable.
    errno = rc;
    return 0;
  }
  return 1;
}

// Success means the name is gone. Unlike file_rename, an error after the removal still returns 1
// and only shows in errno.
int file_delete(const char* name) {
  (void)plat_file_set_writable(name, true);
  bool removed = false;
  int rc = plat_file_unlink(name, &removed);
  if (rc != 0) errno = rc;
  return removed ? 1 : 0;
}

int file_get_mtime(OsFile* file, int64_t* seconds_out) {
  int64_t seconds = 0;
  if (plat_file_mtime(file->handle, &seconds) != 0) return 0;
  // The stored stamps have the two-second resolution of the old date-time word.
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (::localtime_r(&t, &local) == nullptr) return 0;
  // Clearing the lowest bit rounds down to an even second: 37 becomes 36.
  local.tm_sec &= ~1;
  // -1 lets mktime work out for itself whether daylight saving time applies.
  local.tm_isdst = -1;
  time_t back = std::mktime(&local);
  if (back == static_cast<time_t>(-1)) return 0;
  *seconds_out = static_cast<int64_t>(back);
  return 1;
}

// Applies the same rounding as file_get_mtime, so that a stamp written here compares equal when it
// is read back.
int file_set_mtime(OsFile* file, int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (::localtime_r(&t, &local) == nullptr) return 0;
  local.tm_sec &= ~1;
  local.tm_isdst = -1;
  time_t stored = std::mktime(&local);
  if (stored == static_cast<time_t>(-1)) return 0;
  return plat_file_set_mtime(file->handle, static_cast<int64_t>(stored)) == 0;
}

// Packs the time into the high half and the date into the low half, in UTC, while file_get_mtime
// works through local time. 0 means failure.
uint32_t file_dos_datetime(OsFile* file) {
  int64_t seconds = 0;
  if (plat_file_mtime(file->handle, &seconds) != 0) return 0;
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  if (::gmtime_r(&t, &utc) == nullptr) return 0;
  // Hours start at bit 11, minutes at bit 5, and seconds are stored halved. 2024-03-15 10:20:30
  // gives 20480 + 640 + 15 = 21135 for the time and 22528 + 96 + 15 = 22639 for the date, together
  // 0x528F586F.
  uint32_t dos_time = static_cast<uint32_t>(utc.tm_hour * 2048 + utc.tm_min * 32 + utc.tm_sec / 2);
  uint32_t dos_date =
      static_cast<uint32_t>((utc.tm_year + 1900 - 1980) * 512 + (utc.tm_mon + 1) * 32 + utc.tm_mday);
  return (dos_time << 16) | (dos_date & 0xFFFF);
}

int file_disk_space(OsFile* file, uint32_t* percent_out, uint32_t* megabytes_out) {
  *percent_out = 0;
  *megabytes_out = 0;
  int fd = file->handle;
  bool temporary = false;
  // A closed file is opened just for the query, by name, and closed again before the result is
  // judged, so no return path leaks the descriptor.
  if (fd < 0) {
    if (file->name == nullptr) return 0;
    fd = plat_file_open(file->name, O_RDONLY, 0);
    if (fd < 0) return 0;
    temporary = true;
  }
  uint64_t free_bytes = 0;
  uint64_t total_bytes = 0;
  int rc = plat_file_disk_space(fd, &free_bytes, &total_bytes);
  if (temporary) plat_file_close(fd);
  // A total of 0 is refused because it would be the divisor below. The percentage is cut, not
  // rounded, so less than one percent free reports 0.
  if (rc != 0 || total_bytes == 0) return 0;
  *percent_out = static_cast<uint32_t>(free_bytes * 100 / total_bytes);
  *megabytes_out = static_cast<uint32_t>(free_bytes >> 20);
  return 1;
}

// 0 stands for a closed file as well as for a query that produced no count.
uint32_t file_count_fragments(OsFile* file) {
  uint32_t count = 0;
  if (file->handle < 0) return 0;
  (void)plat_file_count_extents(file->handle, &count);
  return count;
}

// The buffer must hold FILE_PATH_BUFFER bytes. The extension is added before the path is made
// full, and on a null return the buffer may already have been changed.
char* file_join_path(char* buffer, const char* name, const char* default_extension) {
  if (!copy_text(buffer, FILE_PATH_BUFFER, name)) return nullptr;
  if (default_extension != nullptr &&
      !path_default_extension(buffer, FILE_PATH_BUFFER, default_extension))
    return nullptr;
  if (path_make_full(buffer, FILE_PATH_BUFFER) == 0) return nullptr;
  return buffer;
}

// A relative name is placed in the directory of base: "/data/main.db" with "log/x" gives
// "/data/log/x". An absolute name ignores base, and so does a base without a slash. The result is
// a heap copy that the caller owns; null means that the path did not fit or could not be
// completed.
char* file_make_full_path(const char* base, const char* name, const char* default_extension) {
  char path[FILE_PATH_BUFFER];
  path[0] = '\0';
  if (name[0] != '/' && base != nullptr) {
    const char* slash = std::strrchr(base, '/');
    if (slash != nullptr) {
      // The + 1 keeps the slash, so the name can be appended directly.
      size_t n = static_cast<size_t>(slash - base) + 1;
      if (n >= sizeof path) return nullptr;
      std::memcpy(path, base, n);
      path[n] = '\0';
    }
  }
  // Counts the terminator too, which is what makes the strcat below fit.
  if (std::strlen(path) + std::strlen(name) + 1 > sizeof path) return nullptr;
  std::strcat(path, name);
  char full[FILE_PATH_BUFFER];
  if (file_join_path(full, path, default_extension) == nullptr) return nullptr;
  return heap_text(full, 0);
}

// With a null buffer the path is built locally and only the answer is returned. On failure errno
// holds the reason, and file_locate chooses its next step by it.
int file_path_is_file(char* buffer, const char* name, const char* default_extension) {
  char local[FILE_PATH_BUFFER];
  char* path = buffer != nullptr ? buffer : local;
  if (file_join_path(path, name, default_extension) == nullptr) {
    errno = ENAMETOOLONG;
    return 0;
  }
  int rc = plat_file_is_regular(path);
  if (rc == 0) return 1;
  errno = rc;
  return 0;
}

int file_locate(char* buffer, const char* name) {
  if (file_path_is_file(buffer, name, nullptr)) return buffer != nullptr;
  // A directory may share the bare name with the database, so EISDIR also leads on to the
  // extensions. Each try sets errno anew: the second extension follows only if the first found
  // nothing, and the last reason is the one reported.
  if (errno == ENOENT || errno == EISDIR) {
    if (file_path_is_file(buffer, name, DB_EXTENSION_1)) return buffer != nullptr;
    if (errno == ENOENT && file_path_is_file(buffer, name, DB_EXTENSION_2)) return buffer != nullptr;
  }
  db_report_file_error(errno, name);
  return 0;
}

char* file_make_temp() {
  static std::atomic<uint32_t> next_number{0};
  const char* base = file_temp_dir_from_env();
  if (base == nullptr) base = DEFAULT_TEMP_DIR;
  char dir[FILE_PATH_BUFFER];
  // The 32 bytes held back leave room for the file name, which takes 13 characters and a
  // terminator.
  int rc = plat_temp_instance_dir(base, dir, sizeof dir - 32);
  // The default directory steps in only when the configured one does not exist; other errors, such
  // as refused access, are returned.
  if (rc == ENOENT || rc == ENOTDIR) rc = plat_temp_instance_dir(DEFAULT_TEMP_DIR, dir, sizeof dir - 32);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  size_t dir_length = std::strlen(dir);
  char path[FILE_PATH_BUFFER];
  const uint32_t attempts = g_temp_attempts.load(std::memory_order_relaxed);
  for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
    // The shared counter gives concurrent callers different numbers, and the remainder keeps them
    // inside the series. Number 7 becomes "rowt00007.tmp".
    uint32_t n = next_number.fetch_add(1, std::memory_order_relaxed) % attempts;
    const int written = std::snprintf(path, sizeof path, "%s%s%05u%s", dir, TEMP_PREFIX, n, TEMP_EXTENSION);
    if (written < 0 || size_t(written) >= sizeof path) {
      errno = ENAMETOOLONG;  // a cut name would name another file
      return nullptr;
    }
    // Creating the file tests and reserves the name in one step. The empty file is left in place,
    // so the name stays taken until the caller opens or deletes it.
    int fd = plat_file_create_new(path, 0600);
    if (fd >= 0) {
      plat_file_close(fd);
      return heap_text(path, dir_length + 16);
    }
    // Only a taken name is worth another number; any other error ends the search.
    if (fd != -EEXIST) {
      errno = -fd;
      return nullptr;
    }
  }
  // Every name is taken. Never fall back to a fixed name that someone else may hold.
  errno = EEXIST;
  return nullptr;
}

void test_file_set_temp_attempts(uint32_t attempts) {
  // 0 restores the normal limit.
  g_temp_attempts.store(attempts != 0 ? attempts : TEMP_ATTEMPTS);
}

// Sweeps the default directory as well as the configured one, because file_make_temp may have
// fallen back to it. The comparison avoids sweeping the same directory twice.
void file_delete_temp_files() {
  uint32_t removed = 0;
  const char* base = file_temp_dir_from_env();
  if (base != nullptr) (void)plat_temp_remove_stale(base, TEMP_PREFIX, &removed);
  if (base == nullptr || std::strcmp(base, DEFAULT_TEMP_DIR) != 0)
    (void)plat_temp_remove_stale(DEFAULT_TEMP_DIR, TEMP_PREFIX, &removed);
}

namespace {

// One name of the rename series: the text and where its two counter letters are.
struct SeriesName {
  char text[FILE_PATH_BUFFER];
  // Index in text of the first counter letter; the second follows it directly.
  size_t counter = 0;
};

// Builds the first name of a series, with counter AA. "/logs/main.log" becomes "/logs/main.AA.log"
// with counter 11, or with the stamp 240315 "/logs/240315AA.log" with counter 12. The stamped form
// drops the old file name, so logs of one directory share a series for the day.
bool build_series_name(SeriesName* out, const char* name, const char* stamp, bool mirror) {
  char base[FILE_PATH_BUFFER];
  if (!copy_text(base, sizeof base - 32, name)) return false;
  char* slash = std::strrchr(base, '/');
  if (stamp != nullptr) {
    // The directory of the old name, the date stamp, the counter, the extension.
    if (slash != nullptr) {
      slash[1] = '\0';
    } else {
      base[0] = '\0';
    }
    const int written = std::snprintf(out->text, sizeof out->text, "%s%sAA%s", base, stamp,
                                      mirror ? DATED_MIRROR_EXTENSION : DATED_LOG_EXTENSION);
    if (written < 0 || size_t(written) >= sizeof out->text) return false;  // a cut name would name another file
    out->counter = std::strlen(base) + std::strlen(stamp);
    return true;
  }
  char* dot = std::strrchr(base, '.');
  // Only a dot after the last slash starts an extension; the one in "/data.d/main" belongs to the
  // directory and must stay.
  if (dot != nullptr && (slash == nullptr || dot > slash)) *dot = '\0';
  const int written =
      std::snprintf(out->text, sizeof out->text, "%s%s", base, mirror ? MIRROR_RENAME_EXTENSION : LOG_RENAME_EXTENSION);
  if (written < 0 || size_t(written) >= sizeof out->text) return false;
  out->counter = std::strlen(base) + 1;
  return true;
}

// Advances the two-letter counter AA..ZZ; false when the series is exhausted.
bool advance_counter(SeriesName* n) {
  // AB follows AA, BA follows AZ, and ZZ ends the series unchanged, which makes 676 names.
  char* c = n->text + n->counter;
  if (c[1] != 'Z') {
    ++c[1];
    return true;
  }
  if (c[0] == 'Z') return false;
  c[1] = 'A';
  ++c[0];
  return true;
}

// Only a regular file counts as taken here; anything else under the name is left to the rename,
// which does not replace it.
bool name_taken(const char* name) {
  char buffer[FILE_PATH_BUFFER];
  return file_path_is_file(buffer, name, nullptr) == 1;
}

// Wraps a bare name in a short-lived OsFile to reuse file_rename. errno is saved across
// file_destroy because the caller decides by it whether to try the next name.
int rename_named(const char* from, const char* to) {
  OsFile f;
  file_init_named(&f, from);
  int ok = file_rename(&f, to);
  int err = errno;
  file_destroy(&f);
  errno = err;
  return ok;
}

}  // namespace

// Renames a log, and its mirror if there is one, to the first free name of the series, giving both
// the same counter letters. The output buffers must have room for FILE_PATH_BUFFER bytes and are
// filled only on success.
int file_rename_unique(const char* name, char* new_name_out, const char* mirror_name,
                       char* mirror_new_name_out) {
  char stamp_text[32];
  const char* stamp = nullptr;
  if (g_server_dated_log_names) {
    time_t now = std::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    std::strftime(stamp_text, sizeof stamp_text, DATE_PICTURE, &local);
    stamp_text[6] = '\0';
    stamp = stamp_text;
  }
  SeriesName first;
  SeriesName second;
  if (!build_series_name(&first, name, stamp, false)) return 0;
  if (mirror_name != nullptr && !build_series_name(&second, mirror_name, stamp, true)) return 0;
  for (;;) {
    // Both names must be free at the same letters, or the pair would drift apart.
    bool taken = name_taken(first.text) || (mirror_name != nullptr && name_taken(second.text));
    if (!taken) {
      if (rename_named(name, first.text)) {
        if (mirror_name == nullptr) break;
        if (rename_named(mirror_name, second.text)) break;
        // Saved first, because the rename that puts the log back under its old name can change
        // errno. Only EEXIST goes on to the next letters.
        int err = errno;
        rename_named(first.text, name);
        if (err != EEXIST) return 0;
      } else if (errno != EEXIST) {
        return 0;
      }
      // The name was taken between the test and the rename (renames never replace).
    }
    if (!advance_counter(&first)) return 0;
    // The letters are copied rather than advanced separately; their positions may differ, as the
    // two names can differ in length.
    if (mirror_name != nullptr)
      std::memcpy(second.text + second.counter, first.text + first.counter, 2);
  }
  std::strcpy(new_name_out, first.text);
  if (mirror_name != nullptr && mirror_new_name_out != nullptr)
    std::strcpy(mirror_new_name_out, second.text);
  return 1;
}
