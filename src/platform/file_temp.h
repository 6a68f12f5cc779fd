// The per-instance temporary directory: <base>/rowan-<uid>/inst-XXXXXX, created with mode
// 0700 and checked (a real directory, owned by this user, no access for others) so that
// nobody else can plant or read our temporary files. Each instance keeps a lock file with
// an open-file-description write lock for its whole life; start-up clean-up removes only
// the files of instances whose lock can be taken, i.e. whose server has ended. Files of a
// running server are never touched: its lock file has its name only once it is locked (an
// instance directory without one is still starting and left alone).
//
// Thread-safety: any thread; the instance directories are created under one lock.
#pragma once

#include <cstddef>
#include <cstdint>

// This process's instance directory under base (created on the first call for that base),
// with a trailing slash, into out. 0 or errno (ENOENT when base does not exist, EPERM when
// the shared per-user directory is not safe to use, ENAMETOOLONG when out is too small).
int plat_temp_instance_dir(const char* base, char* out, size_t size);

// Test hook: called (under the instance lock) when a new instance's lock file has been
// made, before it is locked; nullptr removes it.
void test_plat_temp_lock_file_made_hook(void (*hook)(const char* instance_dir));

// Removes, in every ended instance directory under base, the files whose names begin with
// `prefix` (compared without regard to case over its first four characters), then the lock
// file and the directory when nothing else is left. Adds the files removed to *removed.
int plat_temp_remove_stale(const char* base, const char* prefix, uint32_t* removed);
