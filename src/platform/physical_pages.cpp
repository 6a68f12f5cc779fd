// Physical pages: an anonymous memory file, mapped shared into fixed windows.
#include "platform/physical_pages.h"

#include <sys/mman.h>
#include <unistd.h>

int plat_physical_create(uint64_t bytes) {
  int fd = ::memfd_create("rowan-cache-pages", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // The new file is empty, and touching a mapped page beyond its end raises SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool plat_physical_map(int set, void* window, size_t bytes, uint64_t offset) {
  // MAP_FIXED replaces the old mapping in one call, leaving no gap another thread's mmap could
  // claim.
  void* p = ::mmap(window, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, set, static_cast<off_t>(offset));
  return p == window;
}

void plat_physical_free(int set) {
  if (set >= 0) ::close(set);
}
