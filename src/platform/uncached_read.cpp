// Reads that bypass the page cache (see uncached_read.h).
#include "platform/uncached_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_io.h"

namespace {

// The smallest alignment any Linux file system asks of direct reads is the logical block
// size, at most 4096 bytes on the devices we meet; buffers are aligned to at least that.
constexpr uint32_t kMinimumBufferAlignment = 4096;

}  // namespace

int plat_uncached_open(int fd, uint32_t block_size, PlatUncachedFile* out) {
  *out = PlatUncachedFile{};
  if (fd < 0) return EBADF;
  out->alignment = block_size > kMinimumBufferAlignment ? block_size : kMinimumBufferAlignment;
  // A description of its own: O_DIRECT on it leaves the engine's description as it is.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = plat_file_open(path, O_RDONLY, 0);
  if (own < 0) {
    out->fd = fd;
    return 0;
  }
  out->fd = own;
  out->owned = true;
  if (plat_file_direct_io_fits(own, block_size) && plat_file_set_direct(own, true) == 0) out->direct = true;
  plat_file_advise_random(own);
  return 0;
}

int64_t plat_uncached_read_at(PlatUncachedFile* file, void* buffer, size_t length, uint64_t offset) {
  if (file->fd < 0) return -EBADF;
  if (!file->direct) {
    (void)::posix_fadvise(file->fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  }
  return plat_file_read_at(file->fd, buffer, length, offset);
}

void plat_uncached_close(PlatUncachedFile* file) {
  if (file->owned && file->fd >= 0) plat_file_close(file->fd);
  *file = PlatUncachedFile{};
}

void* plat_uncached_buffer(const PlatUncachedFile* file, size_t size) {
  const size_t alignment = file->alignment != 0 ? file->alignment : kMinimumBufferAlignment;
  const size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

void plat_uncached_free(void* buffer) { std::free(buffer); }
