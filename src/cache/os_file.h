// The operating-system file layer: every file the storage engine keeps open (database files,
// transaction logs, backup and copy targets, the file read by the file-kind detection) is an
// OsFile opened with C-style open and share flags and read and written at 64-bit offsets.
// A file opened exclusive or deny-write is listed by its identity (device, inode), so the
// process never opens one file twice that way, whatever name, hard link or symbolic link is
// used; an open-file-description lock refuses it to other processes too. Beside the file
// object: the path routines that build database and log file names, temporary files in the
// per-instance directory, the rename-to-a-free-name service for log files and small queries
// of the file system.
//
// Durability: file_flush always runs fdatasync, also for files opened with O_DIRECT (direct
// I/O bypasses the page cache, not the device's volatile write cache, and does not persist
// the metadata that an extending write changes). A failed sync is sticky: every later flush
// of that OsFile fails too, because the kernel may already have dropped the unwritten pages.
//
// Thread-safety: the identity registry has its own lock, held from the identity probe to the
// list update of file_open and around the unlink and close of file_close. Transfers are
// positional and need no lock. Nothing else of an OsFile is locked: its owner (a database
// file, the log, a backup) serialises open, close, rename and name changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/file_identity.h"
#include "runtime/queue_lock.h"
#include "runtime/temp_directory.h"

// Open flags (the C run time's values).
constexpr uint32_t FILE_OPEN_READ_ONLY = 0x0;
constexpr uint32_t FILE_OPEN_WRITE_ONLY = 0x1;
constexpr uint32_t FILE_OPEN_READ_WRITE = 0x2;
constexpr uint32_t FILE_OPEN_CREATE = 0x100;
constexpr uint32_t FILE_OPEN_TRUNCATE = 0x200;
constexpr uint32_t FILE_OPEN_BINARY = 0x8000;  // accepted, no effect

// Share flags.
constexpr uint32_t FILE_SHARE_EXCLUSIVE = 0x10;
constexpr uint32_t FILE_SHARE_DENY_WRITE = 0x20;
constexpr uint32_t FILE_SHARE_DENY_READ = 0x30;
constexpr uint32_t FILE_SHARE_DENY_NONE = 0x40;

// Options bit 0: never unbuffered (do not examine the device).
constexpr uint32_t FILE_OPTION_BUFFERED = 0x1;

// Creation flags actually used for the open.
constexpr uint32_t FILE_CREATION_RANDOM_ACCESS = 0x10000000;
constexpr uint32_t FILE_CREATION_NO_BUFFERING = 0x20000000;  // O_DIRECT

// Transfers to unbuffered files are aligned to this in offset, length and memory.
constexpr uint32_t FILE_DIRECT_ALIGNMENT = 512;

// Buffers handed to the path routines hold this many bytes (PATH_MAX on Linux).
constexpr size_t FILE_PATH_BUFFER = 4096;

// Permission mode callers pass (owner read and write).
constexpr uint32_t FILE_MODE_READ_WRITE = 0x180;

// The first two fields are the task package's file record (completion-port transfers).
struct OsFile {
  int32_t handle;             // the descriptor; -1 when closed
  QueueLock lock;             // for the task package's thread-mode transfers; positional
                              // transfers and fdatasync need none, so the file layer's own
                              // operations never take it
  PlatFileIdentity identity;  // device and inode; valid after a successful identity read
  char* name;                 // the name as given (C heap, owned); set once
  uint32_t open_flags;        // as given to file_open
  uint32_t share_flags;       // as given to file_open
  uint32_t permission_mode;   // as given to file_open; kept, not used
  uint32_t options;           // FILE_OPTION_*
  uint32_t creation_flags;    // FILE_CREATION_*
  std::atomic<bool> sync_failed;  // a data sync failed: the file's contents are not durable
};

// Object life.
void file_init(OsFile* file);
void file_init_named(OsFile* file, const char* name);
// Stores a copy of name when the file has none. A second or different name, or a rename
// of an open file, is internal error 100200.
void file_set_name(OsFile* file, const char* name);
void file_clear_name(OsFile* file);
void file_destroy(OsFile* file);

// Opens the named file; answers a FileOpenResult (dbfile_result.h) and leaves errno set.
// replaced: another OsFile on the same file, closed just before the new open and unlisted
// after it, so that a file can be reopened with other flags without ever being unlisted.
int32_t file_open(OsFile* file, uint32_t open_flags, uint32_t share_flags,
                  uint32_t permission_mode, uint32_t options, OsFile* replaced = nullptr);
// Answers 1 when the descriptor was closed; the handle becomes -1 either way.
int file_close(OsFile* file);

// Offsets are block x block_size (unsigned 32-bit factors, 64-bit product). 1 when every
// byte moved, else 0. An unaligned read of an unbuffered file goes through a bounce buffer;
// writers to unbuffered files align their own transfers.
int file_read_at(OsFile* file, void* buffer, uint32_t length, uint32_t block, uint32_t block_size);
int file_write_at(OsFile* file, const void* buffer, uint32_t length, uint32_t block,
                  uint32_t block_size);
// Positions the descriptor at block << shift (for callers that still use the position).
void file_seek_block(OsFile* file, uint32_t block, uint32_t shift);
// fdatasync, whatever the buffering; 1 on success, 0 when the data may not be durable.
int file_flush(OsFile* file);

// Queries and changes.
uint32_t file_size(OsFile* file, uint32_t* high_out);
uint64_t file_size64(OsFile* file);
uint32_t file_size_blocks(OsFile* file, uint32_t shift);
int file_read_identity(OsFile* file);
int file_get_mode(OsFile* file, uint16_t* mode_out);
void file_make_read_only(OsFile* file);
int file_rename(OsFile* file, const char* new_name);
int file_delete(const char* name);
int file_get_mtime(OsFile* file, int64_t* seconds_out);
int file_set_mtime(OsFile* file, int64_t seconds);
uint32_t file_dos_datetime(OsFile* file);
int file_disk_space(OsFile* file, uint32_t* percent_out, uint32_t* megabytes_out);
uint32_t file_count_fragments(OsFile* file);

// Paths and names. Buffers hold FILE_PATH_BUFFER bytes.
char* file_join_path(char* buffer, const char* name, const char* default_extension);
// A new engine-heap text (tag 344): name as it is when absolute, else relative to the
// directory of base; the default extension applied; made a full path. nullptr when the
// result does not fit.
char* file_make_full_path(const char* base, const char* name, const char* default_extension);
int file_path_is_file(char* buffer, const char* name, const char* default_extension);
int file_locate(char* buffer, const char* name);
// file_temp_dir_from_env: runtime/temp_directory.h.

// Temporary files. A new, empty, closed file of mode 0600 in this server's own directory,
// created with O_EXCL|O_NOFOLLOW; its name is an engine-heap text (tag 344). nullptr when no
// name could be created: there is no fixed fallback name that another file could occupy.
char* file_make_temp();
// Start-up: removes the temporary files left by servers that have ended; never those of a
// running server.
void file_delete_temp_files();
// Renames a file (and its mirror) to the first free name of a series; 1 on success.
int file_rename_unique(const char* name, char* new_name_out, const char* mirror_name,
                       char* mirror_new_name_out);

// Internal-error numbers of this module.
constexpr uint32_t CHECK_FILE_NAME = 100200;
constexpr uint32_t CHECK_FILE_DUPLICATE_LISTED = 100201;
constexpr uint32_t CHECK_FILE_NOT_LISTED = 100202;
constexpr uint32_t CHECK_FILE_NO_IDENTITY = 100203;
