// Reads of an open file that bypass the operating system's page cache, for measuring how
// long the device takes (the optimizer's disk-model calibration). A second open file
// description of the same file is made read-only; it reads with O_DIRECT when the file
// system's statx alignment fits the block size, otherwise with ordinary reads, each
// preceded by POSIX_FADV_DONTNEED over its range so that clean cached pages are dropped
// and the read reaches the device. Reads go through plat_file_read_at, so injected file
// faults apply.
//
// Thread-safety: one reader belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatUncachedFile {
  int fd = -1;
  bool direct = false;       // O_DIRECT reads
  bool owned = false;        // fd is the reader's own description (closed by the close)
  uint32_t alignment = 0;    // buffer and offset alignment of the reads
};

// Opens the reader over the open file `fd` for reads of whole `block_size` blocks. 0, or
// an errno (nothing open). When no second description can be made the reader uses `fd`
// itself with the dropping reads (and never closes it).
int plat_uncached_open(int fd, uint32_t block_size, PlatUncachedFile* out);
// Reads `length` bytes at `offset` into `buffer` (aligned to the reader's alignment when
// direct): the bytes read, or -errno.
int64_t plat_uncached_read_at(PlatUncachedFile* file, void* buffer, size_t length, uint64_t offset);
void plat_uncached_close(PlatUncachedFile* file);

// A buffer of `size` bytes aligned for the reader (null when out of memory); freed with
// plat_uncached_free.
void* plat_uncached_buffer(const PlatUncachedFile* file, size_t size);
void plat_uncached_free(void* buffer);
