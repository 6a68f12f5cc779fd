// Files on Linux: open, positional reads and writes, data sync, directory sync after the
// name-changing calls (create, rename, unlink), size, unbuffered I/O and file-system queries.
// Every file operation of the engine reaches the operating system through here, so the
// fault-injection seam of file_faults.h applies to all of them.
//
// Results: functions returning int answer 0 or a positive errno value unless said otherwise;
// transfers answer the byte count or -errno.
// Thread-safety: every routine may be called from any thread; none keeps a lock across calls.
#pragma once

#include <cstddef>
#include <cstdint>

// open(2) with O_CLOEXEC added; answers the descriptor or -errno. Never creates through a
// symbolic link: use plat_file_create_new to create.
int plat_file_open(const char* path, int flags, unsigned mode);
// Opens an existing regular file: never blocks on a FIFO or device (O_NONBLOCK during the
// open) and refuses anything else (-EISDIR for a directory, -EINVAL otherwise).
int plat_file_open_regular(const char* path, int flags);
// Creates a new file (O_CREAT|O_EXCL|O_NOFOLLOW) opened for reading and writing with the
// given mode, and syncs its directory so that the name survives a crash. Descriptor or -errno.
int plat_file_create_new(const char* path, unsigned mode, int extra_flags = 0);
int plat_file_close(int fd);

// Reads up to length bytes at offset, retrying after interruptions and short reads; answers
// the bytes read (fewer only at the end of the file) or -errno.
int64_t plat_file_read_at(int fd, void* buffer, size_t length, uint64_t offset);
// Writes every byte at offset, retrying short writes; answers length or -errno.
int64_t plat_file_write_at(int fd, const void* buffer, size_t length, uint64_t offset);
// fdatasync(2). A failure must never be retried as if it had worked: the kernel may have
// dropped the dirty pages already.
int plat_file_sync_data(int fd);
// fsync(2): data and metadata (size, mode), for a file whose permission bits were just set.
// Never retried as if it had worked, as for plat_file_sync_data.
int plat_file_sync(int fd);
// fsync(2) of the directory that holds path (the directory part; "." when there is none).
int plat_file_sync_parent_dir(const char* path);

int plat_file_size(int fd, uint64_t* size_out);
int plat_file_set_size(int fd, uint64_t size);

// True when statx reports direct-I/O alignments that divide `alignment` (memory and file
// offset), i.e. every transfer aligned to `alignment` may bypass the page cache.
bool plat_file_direct_io_fits(int fd, uint32_t alignment);
// Switches O_DIRECT on or off for an open descriptor.
int plat_file_set_direct(int fd, bool on);
// posix_fadvise(RANDOM): the cache reads pages in no particular order.
void plat_file_advise_random(int fd);

// rename(2) that refuses to replace an existing target (renameat2 RENAME_NOREPLACE), then
// syncs the directories of both names. *renamed (optional) tells whether the name changed,
// also when a directory sync failed afterwards.
int plat_file_rename(const char* old_path, const char* new_path, bool* renamed = nullptr);
// rename(2) that replaces an existing target in one step (the last step of rewriting a file
// through a temporary copy), then syncs the directory of the new name. *renamed (optional)
// tells whether the name changed, also when the directory sync failed afterwards.
int plat_file_replace(const char* old_path, const char* new_path, bool* renamed = nullptr);
// unlink(2), then syncs the directory. *removed (optional) tells whether the name was
// removed, also when the directory sync failed afterwards.
int plat_file_unlink(const char* path, bool* removed = nullptr);
// fchmod(2): sets the permission bits of an open file.
int plat_file_set_mode(int fd, unsigned mode);
// Adds (writable) or removes (read-only) the write permission bits of a file.
int plat_file_set_writable(const char* path, bool writable);
// lstat-free existence test: 0 when path names a regular file; EISDIR for a directory; else
// the errno of stat(2).
int plat_file_is_regular(const char* path);
// lstat(2) of a path (a symbolic link is not followed): 0, or its errno. Engine code that may
// have switched fibers reads an error this way, never errno itself: the thread-local errno's
// address may be kept from before the switch, when the task ran on another thread.
int plat_path_lstat(const char* path);

// Extents of an open file through FIEMAP; 0 and *count = 0 when the file system cannot say.
int plat_file_count_extents(int fd, uint32_t* count);
// Free bytes available to the caller and total bytes of the file system holding the file.
int plat_file_disk_space(int fd, uint64_t* free_bytes, uint64_t* total_bytes);
// Last-write time in seconds since the epoch (UTC), read and set.
int plat_file_mtime(int fd, int64_t* seconds);
int plat_file_set_mtime(int fd, int64_t seconds);

// The process's working directory (getcwd); ERANGE when it does not fit in size bytes (the
// buffer is then empty).
int plat_current_directory(char* buffer, size_t size);
