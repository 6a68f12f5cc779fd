/*
 * Gives files an identity that does not depend on their path and keeps a process-wide list of
 * which owner holds which file. A caller takes the registry lock, looks for a conflicting owner,
 * and inserts its own entry before unlocking, so that no other thread can register the same file
 * between the check and the insert. The share lock works apart from that list: it asks the kernel
 * for a lock that other processes see too.
 */
#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/platform_memory.h"

namespace {

struct RegistryEntry {
  PlatFileIdentity id;
  const void* owner;
};

std::mutex g_registry_lock;
RegistryEntry* g_entries = nullptr;  // guarded by g_registry_lock
uint32_t g_entry_count = 0;          // guarded by g_registry_lock
uint32_t g_entry_capacity = 0;       // guarded by g_registry_lock

}  // namespace

int plat_file_identity_of_fd(int fd, PlatFileIdentity* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int plat_file_identity_of_path(const char* path, PlatFileIdentity* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

void plat_file_registry_lock() { g_registry_lock.lock(); }
void plat_file_registry_unlock() { g_registry_lock.unlock(); }

const void* plat_file_registry_find(const PlatFileIdentity& id, const void* ignored) {
  for (uint32_t i = 0; i < g_entry_count; ++i)
    if (g_entries[i].owner != ignored && g_entries[i].id == id) return g_entries[i].owner;
  return nullptr;
}

// Refuses a repeated owner but not a repeated identity: two owners may be listed for one file, so
// a caller that wants exclusion must call plat_file_registry_find first under the same lock hold.
bool plat_file_registry_insert(const PlatFileIdentity& id, const void* owner) {
  for (uint32_t i = 0; i < g_entry_count; ++i)
    if (g_entries[i].owner == owner) return false;
  if (g_entry_count == g_entry_capacity) {
    // Capacity goes 0, 16, 32, 64, so the 17th entry causes the second growth.
    g_entry_capacity = g_entry_capacity == 0 ? 16 : g_entry_capacity * 2;
    g_entries = static_cast<RegistryEntry*>(
        plat_grow_or_die(g_entries, g_entry_capacity * sizeof(RegistryEntry)));
  }
  g_entries[g_entry_count++] = RegistryEntry{id, owner};
  return true;
}

bool plat_file_registry_remove(const void* owner) {
  for (uint32_t i = 0; i < g_entry_count; ++i) {
    if (g_entries[i].owner != owner) continue;
    // The last entry fills the gap, so removal does not keep the order of entries; removing the
    // last one merely copies it onto itself.
    g_entries[i] = g_entries[--g_entry_count];
    return true;
  }
  return false;
}

bool plat_file_registry_contains(const PlatFileIdentity& id) {
  std::lock_guard<std::mutex> guard(g_registry_lock);
  return plat_file_registry_find(id, nullptr) != nullptr;
}

int plat_file_share_lock(int fd, bool exclusive) {
  int access = ::fcntl(fd, F_GETFL);
  if (access < 0) return errno;
  int mode = access & O_ACCMODE;
  // A read lock needs read access and a write lock write access: a write-only descriptor
  // always takes the write lock, a read-only one the read lock.
  bool write_lock = mode == O_WRONLY || (exclusive && mode == O_RDWR);
  // Zero-initialised so that no field reaches the kernel with an indeterminate value.
  struct flock fl {};
  fl.l_type = static_cast<short>(write_lock ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however far it grows
  fl.l_pid = 0;  // required for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return (errno == EACCES || errno == EAGAIN) ? EAGAIN : errno;
}
