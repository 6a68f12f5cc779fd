/*
 * Wraps the Linux file calls so that callers get errors as return values instead of reading errno.
 * Descriptors and transfer counts share their return value with a negated errno, while the other
 * int calls return it positive, so code that crosses between the two groups flips the sign.
 * Writes, syncs, resizes and name changes open a FileSeamScope first, then ask the fault hooks
 * whether to fail, and only then touch the file. Calls that change a name finish by syncing the
 * parent directory, which makes the change durable.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/file_faults_internal.h"

int plat_file_open(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// The type check uses fstat on the descriptor already open, so it judges the very file that was
// opened even if the path is renamed meanwhile. O_NONBLOCK is then cleared, leaving the caller a
// descriptor with ordinary blocking behaviour.
int plat_file_open_regular(const char* path, int flags) {
  int fd = plat_file_open(path, flags | O_NONBLOCK, 0);
  if (fd < 0) return fd;
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return -err;
  }
  return fd;
}

int plat_file_create_new(const char* path, unsigned mode, int extra_flags) {
  int fd = plat_file_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | extra_flags, mode);
  if (fd < 0) return fd;
  int rc = plat_file_sync_parent_dir(path);
  if (rc != 0) {
    // The name may not survive a crash; do not hand out a file that may vanish.
    ::close(fd);
    ::unlink(path);
    return -rc;
  }
  return fd;
}

int plat_file_close(int fd) {
  if (fd < 0) return EBADF;
  // Must come before the close: once the number is free, another thread's open may receive it, and
  // forgetting it then would hit the new file.
  file_fault_forget_fd(fd);
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  return ::close(fd) == 0 ? 0 : errno;
}

int64_t plat_file_read_at(int fd, void* buffer, size_t length, uint64_t offset) {
  if (file_faults_armed()) {
    if (const int err = file_fault_before_read(fd, offset, length); err != 0) return -err;
  }
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  // For example, with length 8192 and 5000 bytes left in the file, pread gives 5000, the next call
  // gives 0 and the result is 5000. An error after partial progress returns only the error, not
  // the bytes already read.
  while (done < length) {
    ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t plat_file_write_at(int fd, const void* buffer, size_t length, uint64_t offset) {
  const FileSeamScope seam;
  if (file_faults_armed()) {
    int err = file_fault_before_write(fd, length, offset);
    if (err != 0) return -err;
    // The longest text is "@", 20 digits, "+", 20 digits and the terminator, 43 bytes in all.
    char where[48];
    std::snprintf(where, sizeof where, "@%llu+%zu", static_cast<unsigned long long>(offset), length);
    file_trace_op("write", fd, where);
  }
  auto* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Without this a pwrite that makes no progress would loop for ever.
    if (n == 0) return -EIO;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int plat_file_sync_data(int fd) {
  const FileSeamScope seam;
  if (file_faults_armed()) {
    int err = file_fault_before_sync(fd);
    if (err != 0) return err;
    file_trace_op("fdatasync", fd, nullptr);
  }
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  // Reached only when fdatasync succeeded, so after a failed sync the tracked writes remain
  // available to a simulated crash.
  if (file_faults_armed()) file_fault_after_sync(fd);
  return 0;
}

int plat_file_sync(int fd) {
  const FileSeamScope seam;
  if (file_faults_armed()) {
    int err = file_fault_before_sync(fd);
    if (err != 0) return err;
    file_trace_op("fsync", fd, nullptr);
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno;
  if (file_faults_armed()) file_fault_after_sync(fd);
  return 0;
}

// The directory is cut at the last slash: "a/b/c" gives "a/b", "/c" gives "/" and "c" gives ".".
int plat_file_sync_parent_dir(const char* path) {
  const FileSeamScope seam;
  char dir[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == path) {
    std::strcpy(dir, "/");
  } else {
    size_t n = static_cast<size_t>(slash - path);
    // Equality is refused too, because the terminator needs one more byte.
    if (n >= sizeof dir) return ENAMETOOLONG;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = plat_file_open(dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return -fd;
  int rc = 0;
  if (file_faults_armed()) {
    rc = file_fault_before_sync(fd);
    if (rc == 0) file_trace_op("dirsync", -1, dir);
  }
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  ::close(fd);
  return rc;
}

int plat_file_size(int fd, uint64_t* size_out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  *size_out = static_cast<uint64_t>(st.st_size);
  return 0;
}

int plat_file_set_size(int fd, uint64_t size) {
  const FileSeamScope seam;
  if (file_faults_armed()) {
    int err = file_fault_before_resize(fd, size);
    if (err != 0) return err;
  }
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// With an alignment of 4096 and reported values of 512 the answer is true; with 512 against a
// reported offset alignment of 4096 it is false, as 512 % 4096 is not 0. Where the headers lack
// STATX_DIOALIGN the answer is false, so callers stay with buffered I/O.
bool plat_file_direct_io_fits(int fd, uint32_t alignment) {
#ifdef STATX_DIOALIGN
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0) return false;
  if ((sx.stx_mask & STATX_DIOALIGN) == 0) return false;
  uint32_t mem = sx.stx_dio_mem_align;
  uint32_t off = sx.stx_dio_offset_align;
  if (mem == 0 || off == 0) return false;  // the file system does not do direct I/O
  return alignment % mem == 0 && alignment % off == 0;
#else
  (void)fd;
  (void)alignment;
  return false;
#endif
}

int plat_file_set_direct(int fd, bool on) {
  // The current flags are read first because F_SETFL replaces the whole set of status flags.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return errno;
  fl = on ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
  return ::fcntl(fd, F_SETFL, fl) == 0 ? 0 : errno;
}

void plat_file_advise_random(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); }

int plat_file_rename(const char* old_path, const char* new_path, bool* renamed) {
  const FileSeamScope seam;
  // Cleared before anything can fail, so an early return leaves it false.
  if (renamed != nullptr) *renamed = false;
  if (::renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE) != 0) {
    int err = errno;
    // Other errors, such as EEXIST for a taken target, are final; only a missing feature leads to
    // the fallback.
    if (err != EINVAL && err != ENOSYS) return err;
    // File systems without RENAME_NOREPLACE: link + unlink keeps the no-replace rule.
    if (::link(old_path, new_path) != 0) return errno;
    if (::unlink(old_path) != 0) {
      // Saved before the undo below, which may overwrite errno.
      err = errno;
      ::unlink(new_path);
      return err;
    }
  }
  if (renamed != nullptr) *renamed = true;
  if (file_faults_armed()) file_trace_op("rename", -1, old_path, new_path);
  // Both directories are synced even if the first sync fails; the error for the new name takes
  // precedence.
  int rc = plat_file_sync_parent_dir(new_path);
  int rc2 = plat_file_sync_parent_dir(old_path);
  return rc != 0 ? rc : rc2;
}

int plat_file_replace(const char* old_path, const char* new_path, bool* renamed) {
  const FileSeamScope seam;
  if (renamed != nullptr) *renamed = false;
  if (::rename(old_path, new_path) != 0) return errno;
  if (renamed != nullptr) *renamed = true;
  if (file_faults_armed()) file_trace_op("rename", -1, old_path, new_path);
  return plat_file_sync_parent_dir(new_path);
}

int plat_file_unlink(const char* path, bool* removed) {
  const FileSeamScope seam;
  if (removed != nullptr) *removed = false;
  if (::unlink(path) != 0) return errno;
  if (removed != nullptr) *removed = true;
  if (file_faults_armed()) file_trace_op("unlink", -1, path);
  return plat_file_sync_parent_dir(path);
}

int plat_file_set_writable(const char* path, bool writable) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  mode_t mode = st.st_mode & 07777;
  // Removing and adding are not inverse: 0664 becomes 0444 when made read-only, and 0444 becomes
  // 0644 when made writable, since only the owner's bit is added.
  mode_t wanted = writable ? (mode | S_IWUSR) : (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH));
  if (wanted == mode) return 0;
  return ::chmod(path, wanted) == 0 ? 0 : errno;
}

int plat_file_set_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno; }

int plat_file_is_regular(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

int plat_path_lstat(const char* path) {
  struct stat st;
  return ::lstat(path, &st) != 0 ? errno : 0;
}

int plat_file_count_extents(int fd, uint32_t* count) {
  *count = 0;
  struct fiemap fm;
  std::memset(&fm, 0, sizeof fm);
  fm.fm_start = 0;
  fm.fm_length = FIEMAP_MAX_OFFSET;
  // Has the kernel write out dirty data first, so that blocks whose allocation was delayed are
  // counted.
  fm.fm_flags = FIEMAP_FLAG_SYNC;
  fm.fm_extent_count = 0;  // count only
  if (::ioctl(fd, FS_IOC_FIEMAP, &fm) != 0) return 0;
  *count = fm.fm_mapped_extents;
  return 0;
}

int plat_file_disk_space(int fd, uint64_t* free_bytes, uint64_t* total_bytes) {
  struct statvfs sv;
  if (::fstatvfs(fd, &sv) != 0) return errno;
  *free_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  *total_bytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
  return 0;
}

int plat_file_mtime(int fd, int64_t* seconds) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  *seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  return 0;
}

int plat_file_set_mtime(int fd, int64_t seconds) {
  // Setting whole seconds clears the nanoseconds, which matches plat_file_mtime, where the
  // fraction is dropped.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

int plat_current_directory(char* buffer, size_t size) {
  // Checked first because the failure path stores a terminator in buffer[0].
  if (size == 0) return ERANGE;
  if (::getcwd(buffer, size) == nullptr) {
    buffer[0] = '\0';
    return errno;
  }
  return 0;
}
