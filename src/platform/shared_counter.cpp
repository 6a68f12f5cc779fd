/*
 * Hands out successive 32-bit values from two words of shared memory. Opening checks the object's
 * owner and mode, then sizes and seeds it under the file lock where needed; each draw takes the
 * handle's mutex, then the file lock, and advances the second word. Closing releases only this
 * handle's mapping and descriptor, so the count outlives it.
 */
#include "platform/shared_counter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

struct PlatSharedCounter {
  int fd = -1;
  uint32_t* words = nullptr;  // [0] marker, [1] counter; written only under both locks
  std::mutex mutex;           // serialises the threads of this process (OFD locks do not)
};

namespace {

constexpr size_t kBlockSize = 2 * sizeof(uint32_t);

bool lock_file(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole object
  for (;;) {
    if (fcntl(fd, F_OFD_SETLKW, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

uint32_t load(uint32_t* w) { return std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire); }
void store(uint32_t* w, uint32_t v) { std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_release); }

}  // namespace

PlatSharedCounter* plat_shared_counter_open(const char* name, uint32_t seed) {
  int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    errno = EACCES;
    return nullptr;
  }
  if (!lock_file(fd, F_WRLCK)) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  void* map = MAP_FAILED;
  // The size is read again under the lock, since another process may have grown the object
  // meanwhile. Growing fills with zeros, so a new object's marker reads 0 and the seeding below
  // runs.
  bool ok = fstat(fd, &st) == 0 &&
            (static_cast<size_t>(st.st_size) >= kBlockSize || ftruncate(fd, kBlockSize) == 0);
  if (ok) map = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    int saved = errno;
    lock_file(fd, F_UNLCK);
    close(fd);
    errno = saved;
    return nullptr;
  }
  auto* words = static_cast<uint32_t*>(map);
  if (load(&words[0]) != PLAT_SHARED_COUNTER_MARKER) {
    // Seed first, marker last: a process that dies in between leaves no marker, and the next
    // opener seeds again.
    store(&words[1], seed);
    store(&words[0], PLAT_SHARED_COUNTER_MARKER);
  }
  lock_file(fd, F_UNLCK);
  auto* c = new (std::nothrow) PlatSharedCounter;
  if (c == nullptr) {
    munmap(map, kBlockSize);
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  c->fd = fd;
  c->words = words;
  return c;
}

bool plat_shared_counter_next(PlatSharedCounter* counter, uint32_t* value) {
  if (counter == nullptr || value == nullptr) return false;
  std::lock_guard<std::mutex> guard(counter->mutex);
  if (!lock_file(counter->fd, F_WRLCK)) return false;
  uint32_t v = load(&counter->words[1]);
  // With a seed of 5 the first draw returns 5 and leaves 6; after 0xFFFFFFFF the unsigned count
  // wraps to 0.
  store(&counter->words[1], v + 1);
  lock_file(counter->fd, F_UNLCK);
  *value = v;
  return true;
}

// No draw may be running or follow: the mapping, descriptor and mutex it uses all go here.
void plat_shared_counter_close(PlatSharedCounter* counter) {
  if (counter == nullptr) return;
  munmap(counter->words, kBlockSize);
  close(counter->fd);
  delete counter;
}

bool plat_shared_counter_remove(const char* name) { return shm_unlink(name) == 0; }
