// Test double of the task package's completion-port transfers (thread-mode behaviour:
// synchronous positional transfers), reached by the loader's file detection. Delete when
// the completion-port file I/O is merged.
#include "cache/os_file.h"
#include "platform/file_io.h"
#include "runtime/completion_io.h"

namespace {

int32_t result_of(int64_t done, uint32_t length) {
  if (done < 0) return static_cast<int32_t>(-done);
  return static_cast<int32_t>(done - static_cast<int64_t>(length));
}

}  // namespace

int32_t io_read_at(OsFile* file, void* buffer, uint32_t length, uint32_t offset_low,
                   uint32_t offset_high) {
  uint64_t offset = static_cast<uint64_t>(offset_high) << 32 | offset_low;
  return result_of(plat_file_read_at(file->handle, buffer, length, offset), length);
}

int32_t io_write_at(OsFile* file, const void* buffer, uint32_t length, uint32_t offset_low,
                    uint32_t offset_high) {
  uint64_t offset = static_cast<uint64_t>(offset_high) << 32 | offset_low;
  return result_of(plat_file_write_at(file->handle, buffer, length, offset), length);
}
