// Asynchronous transfer requests: posted as work items in thread mode, handed to the I/O
// thread pool and completed through the port in fiber mode. See completion_io.h.
#include <cerrno>

#include "cache/os_file.h"
#include "runtime/completion_io.h"
#include "runtime/completion_io_internal.h"

namespace {

// Fills the request and starts the transfer. A negative handle is refused with EBADF before the
// request is touched. A return of 0 means only that the request was queued; its outcome arrives
// later through complete().
int32_t submit(OsFile* file, void* buffer, uint32_t length, bool write, uint32_t offset_low,
               uint32_t offset_high, IoRequest* request) {
  if (file->handle < 0) return EBADF;
  request->io_file = file;
  request->io_buffer = buffer;
  // The sign carries the direction to run(TaskContext*): a 512-byte write is stored as -512, a
  // 512-byte read as 512. The 64-bit type can hold any 32-bit length with either sign.
  request->io_length = write ? -static_cast<int64_t>(length) : static_cast<int64_t>(length);
  request->overlapped.offset = offset_low;
  request->overlapped.offset_high = offset_high;
  request->overlapped.event = nullptr;
  if (!thr_fibers_enabled()) {
    thr_post_work(request);
    return 0;
  }
  // The two halves form one 64-bit offset: high 1 and low 0x10 give 0x100000010. The cast comes
  // before the shift because shifting a 32-bit value by 32 is undefined.
  if (write) io_observe_write(file->handle, static_cast<uint64_t>(offset_high) << 32 | offset_low, length);
  IoPoolEntry* t = &request->io_entry;
  t->fd = file->handle;
  t->buffer = buffer;
  t->length = length;
  t->write = write;
  t->offset = static_cast<uint64_t>(offset_high) << 32 | offset_low;
  t->packet = request;
  t->complete_here = request->complete_on_pool;
  // The entry must be filled in completely before this push, since a pool thread may pick it up at
  // once.
  io_pool_push(t);
  return 0;
}

}  // namespace

void IoRequest::run() {
  // The port's worker stored only the byte count: the outcome comes from the pool's entry.
  overlapped.error = static_cast<uintptr_t>(io_entry.error);
  overlapped.byte_count = static_cast<uintptr_t>(io_entry.bytes);
  complete();
}

int IoRequest::run(TaskContext*) {
  bool write = io_length < 0;
  uint32_t length = static_cast<uint32_t>(write ? -io_length : io_length);
  int32_t r = write ? io_write_at(io_file, io_buffer, length, overlapped.offset, overlapped.offset_high)
                    : io_read_at(io_file, io_buffer, length, overlapped.offset, overlapped.offset_high);
  // A positive result is an error code; zero or below is minus the shortfall, so length 4096 with
  // r = -1096 stores 3000 bytes. On error the byte count becomes all ones.
  if (r > 0) {
    overlapped.error = static_cast<uintptr_t>(r);
    overlapped.byte_count = static_cast<uintptr_t>(-1);
  } else {
    overlapped.error = 0;
    overlapped.byte_count = static_cast<uintptr_t>(static_cast<int64_t>(length) + r);
  }
  complete();
  return 1;
}

int32_t io_submit_read(OsFile* file, void* buffer, uint32_t length, uint32_t offset_low, uint32_t offset_high,
                       IoRequest* request) {
  return submit(file, buffer, length, false, offset_low, offset_high, request);
}

int32_t io_submit_write(OsFile* file, const void* buffer, uint32_t length, uint32_t offset_low,
                        uint32_t offset_high, IoRequest* request) {
  return submit(file, const_cast<void*>(buffer), length, true, offset_low, offset_high, request);
}

