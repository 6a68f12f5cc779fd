// Completion-port file I/O of the task package: transfers at 64-bit offsets that hide the
// two task modes. A fiber hands its transfer to the I/O thread pool and waits for WAKE_IO
// without holding its worker thread; the pool posts the completion to g_completion_port,
// and the worker that takes it resumes the fiber on the spot. Operating-system tasks and
// callers outside the package transfer synchronously. Every transfer reaches the operating
// system through platform/file_io.h (plat_file_read_at / plat_file_write_at), so that the
// platform fault seam covers every engine transfer.
//
// Asynchronous requests (IoRequest, used for read-ahead and write-behind) complete through
// the port in fiber mode (IoRequest::complete runs on the port worker) and are run by an
// engine worker task in thread mode; both modes report the error code and the byte count in
// the same places.
//
// Thread-safety: any number of transfers on one file may be outstanding; each carries its
// own offset. Transfers are positional (pread/pwrite), so no file position is shared and no
// lock is taken around a transfer in either mode. The pool's queue has its own lock.
#pragma once

#include <cstdint>

#include "runtime/work.h"

struct OsFile;  // the file record: its first field is the descriptor, its second a QueueLock

// 0 when every byte moved, -(missing bytes) when short, else the positive errno.
int32_t io_read_at(OsFile* file, void* buffer, uint32_t length, uint32_t offset_low,
                   uint32_t offset_high);
int32_t io_write_at(OsFile* file, const void* buffer, uint32_t length, uint32_t offset_low,
                    uint32_t offset_high);

// An asynchronous transfer posted as a work item. The owner derives from it, fills nothing
// itself and is told the outcome through complete().
// A transfer queued on the I/O thread pool; the pool fills the packet's error and byte
// words and posts the packet to the completion port.
struct IoPoolEntry {
  IoPoolEntry* next = nullptr;  // guarded by the pool's lock while queued
  int fd = -1;
  void* buffer = nullptr;
  uint32_t length = 0;
  bool write = false;
  // A task is parked until this transfer ends (its own read or write): such transfers go
  // ahead of the queued asynchronous ones, which nobody waits for yet.
  bool waited = false;
  uint64_t offset = 0;
  CompletionPacket* packet = nullptr;
  // The request's complete() may run on the pool thread that made the transfer
  // (IoRequest::complete_on_pool), instead of on a port worker.
  bool complete_here = false;
  // The outcome, written by the pool before it posts the packet (the port itself carries
  // only a byte count, and its worker overwrites the packet's overlapped words with it).
  int32_t error = 0;   // 0 or the errno
  int64_t bytes = 0;   // bytes transferred, -1 after an error
};

class IoRequest : public WorkItem {
 public:
  // Port run (fiber mode): the pool has filled the error and byte words; completes.
  void run() override;
  // Thread mode: performs the transfer, then completes. Answers 1 (the work loop goes on).
  int run(TaskContext* task) override;
  const char* describe() const override { return "file transfer request"; }
  // Called once per submitted request with the outcome in io_error() and io_bytes(). Runs on
  // a port worker (fiber mode) or an engine worker task (thread mode): must not block.
  virtual void complete() = 0;

  // 0 on success, else the errno of the failed transfer.
  int32_t io_error() const { return static_cast<int32_t>(overlapped.error); }
  // Bytes transferred; -1 after an error.
  int64_t io_bytes() const { return static_cast<int64_t>(overlapped.byte_count); }

  // Fiber mode: a complete() that only hands the outcome on (a short lock and a post to
  // threads of its own; it resumes no fiber and needs no task) may set this, so that the
  // pool thread that made the transfer completes it at once. Through the port it cost a
  // sleeping worker's wake-up per transfer, and that worker's processor, for nothing but
  // the hand-over.
  bool complete_on_pool = false;

  // Set by the submit calls (both modes).
  OsFile* io_file = nullptr;
  void* io_buffer = nullptr;
  int64_t io_length = 0;  // positive: read of that many bytes; negative: write
  IoPoolEntry io_entry;     // fiber mode: the request's place in the pool's queue
};

// Stores the descriptor in the file record and answers it. Nothing needs associating with
// the port: the pool posts completions itself. An invalid handle (-1) is stored as well.
int io_attach_file(OsFile* file, int handle);

// Starts an asynchronous read (write): 0 when started (complete() follows), else the errno
// of a start that failed (no completion follows).
int32_t io_submit_read(OsFile* file, void* buffer, uint32_t length, uint32_t offset_low,
                       uint32_t offset_high, IoRequest* request);
int32_t io_submit_write(OsFile* file, const void* buffer, uint32_t length, uint32_t offset_low,
                        uint32_t offset_high, IoRequest* request);

// Sets the end of the file at the 64-bit size and makes it durable (fdatasync). Nonzero on
// success. A failed sync marks the file's contents as not durable (OsFile::sync_failed):
// the caller must stop the database, never retry as if it had worked.
int io_set_file_size(OsFile* file, uint32_t size_low, uint32_t size_high);

// Take and release the file's QueueLock (for callers that pair several operations).
void file_lock(OsFile* file);
void file_unlock(OsFile* file);

// Test hook: calls observer(descriptor, offset, length) before every io_write_at and
// asynchronous write, in the order the transfers are issued; nullptr removes it.
using IoWriteObserver = void (*)(int fd, uint64_t offset, uint32_t length);
void test_io_set_write_observer(IoWriteObserver observer);

// Threads of the I/O pool (started on first use).
inline constexpr uint32_t IO_POOL_THREADS = 4;
