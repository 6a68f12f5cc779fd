// File identity on Linux: (st_dev, st_ino), the same for every name of one file (hard links,
// symbolic links, other paths). The process-wide registry lists the files held exclusive or
// deny-write, so that one file is never opened twice that way; open-file-description locks
// (F_OFD_SETLK) carry the same refusal to other processes.
//
// Thread-safety: the registry has one lock (plat_file_registry_lock); the find, insert and
// remove calls require it held, plat_file_registry_contains takes it itself. Identity reads
// and share locks need no lock.
#pragma once

#include <cstdint>

struct PlatFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const PlatFileIdentity&) const = default;
};

// 0 or errno.
int plat_file_identity_of_fd(int fd, PlatFileIdentity* out);
// Follows symbolic links, so a link and its target have one identity. 0 or errno.
int plat_file_identity_of_path(const char* path, PlatFileIdentity* out);

void plat_file_registry_lock();
void plat_file_registry_unlock();
// The owner registered with this identity other than `ignored`, or nullptr. Lock held.
const void* plat_file_registry_find(const PlatFileIdentity& id, const void* ignored);
// False when the owner is already listed (the caller's internal error). Lock held.
bool plat_file_registry_insert(const PlatFileIdentity& id, const void* owner);
// False when the owner is not listed. Lock held.
bool plat_file_registry_remove(const void* owner);
// Whether some owner holds this identity (used to keep paths from clients away from live
// database files). Takes the lock.
bool plat_file_registry_contains(const PlatFileIdentity& id);

// Cross-process share lock on the whole file, held by the open file description until it
// is closed: exclusive (a write lock; a read-only descriptor can only take a read lock) or
// deny-write (a read lock; a write-only descriptor can only take a write lock). 0, EAGAIN
// when another process holds a conflicting lock, else errno.
int plat_file_share_lock(int fd, bool exclusive);
