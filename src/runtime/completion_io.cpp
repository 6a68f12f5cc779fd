// Completion-port file I/O: the I/O thread pool, the fiber-mode wait and the asynchronous
// requests. See completion_io.h.
#include "runtime/completion_io.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "cache/os_file.h"
#include "platform/file_io.h"
#include "platform/thread_start.h"
#include "platform/wait_event.h"
#include "runtime/completion_io_internal.h"
#include "runtime/task_internal.h"

namespace {

// Entries live on the waiting fiber's stack or inside an IoRequest.
using PoolTransfer = IoPoolEntry;

// Two queues: transfers a task waits for, and the asynchronous ones (write-behind, write
// ahead, prefetch). A waited transfer goes first, so a miss does not queue behind a burst of
// writes nobody waits for; after WAITED_RUN waited transfers in a row one queued
// asynchronous transfer goes, so a stream of waited ones never holds them back for ever.
constexpr uint32_t WAITED_RUN = 4;
struct IoQueue {
  PoolTransfer* head = nullptr;
  PoolTransfer* tail = nullptr;
  void push(PoolTransfer* t) {
    t->next = nullptr;
    if (tail != nullptr) {
      tail->next = t;
    } else {
      head = t;
    }
    tail = t;
  }
  PoolTransfer* pop() {
    PoolTransfer* t = head;
    head = t->next;
    if (head == nullptr) tail = nullptr;
    return t;
  }
};
struct IoPool {
  std::once_flag started;
  std::mutex mutex;
  // One unit per queued transfer: a count the pool threads take from, not a condition
  // variable, so no wake-up can be lost between a push and a sleeping thread (a transfer
  // left queued while every pool thread sleeps would hold its fiber, and every fiber
  // behind it, for ever).
  PlatSemaphore ready;
  IoQueue waited;         // guarded by mutex
  IoQueue later;          // guarded by mutex
  uint32_t waited_run = 0;  // guarded by mutex: waited transfers taken since the last later one
};

// Never destroyed: the pool threads wait on its count until the process ends.
alignas(IoPool) unsigned char g_pool_storage[sizeof(IoPool)];
IoPool& g_pool = *new (g_pool_storage) IoPool();
std::atomic<IoWriteObserver> g_write_observer{nullptr};

void observe_write(int fd, uint64_t offset, uint32_t length) {
  if (IoWriteObserver o = g_write_observer.load(std::memory_order_acquire)) o(fd, offset, length);
}

int64_t transfer(int fd, void* buffer, uint32_t length, bool write, uint64_t offset) {
  return write ? plat_file_write_at(fd, buffer, length, offset) : plat_file_read_at(fd, buffer, length, offset);
}

// The engine's result form: 0 complete, -(missing bytes) short, else the errno.
int32_t result_of(int64_t done, uint32_t length) {
  if (done < 0) return static_cast<int32_t>(-done);
  return static_cast<int32_t>(done - static_cast<int64_t>(length));
}

void pool_thread_main(void*) {
  for (;;) {
    PoolTransfer* t = nullptr;
    g_pool.ready.wait();  // a unit: at least one transfer is queued for this thread
    {
      std::lock_guard<std::mutex> g(g_pool.mutex);
      if (g_pool.waited.head != nullptr && (g_pool.later.head == nullptr || g_pool.waited_run < WAITED_RUN)) {
        t = g_pool.waited.pop();
        ++g_pool.waited_run;
      } else {
        t = g_pool.later.pop();
        g_pool.waited_run = 0;
      }
    }
    int64_t done = transfer(t->fd, t->buffer, t->length, t->write, t->offset);
    CompletionPacket* packet = t->packet;  // t may die once the packet is posted (or run)
    const bool here = t->complete_here;
    t->error = done < 0 ? static_cast<int32_t>(-done) : 0;
    t->bytes = done < 0 ? -1 : done;
    const uint32_t bytes = done < 0 ? 0 : static_cast<uint32_t>(done);
    if (here) {
      // As a port worker would run it (IoRequest::run takes the outcome from the entry).
      packet->port_bytes = bytes;
      packet->overlapped.error = 0;
      packet->overlapped.byte_count = bytes;
      packet->run();
      continue;
    }
    g_completion_port.post(packet, bytes, 0);
  }
}

void pool_start() {
  for (uint32_t i = 0; i < IO_POOL_THREADS; ++i) {
    if (plat_thread_start(pool_thread_main, 0, nullptr) < 0) {
      // Without a single pool thread no fiber transfer could ever complete.
      if (i == 0) std::abort();
      break;
    }
  }
}

}  // namespace

void io_pool_push(IoPoolEntry* t) {
  std::call_once(g_pool.started, pool_start);
  {
    std::lock_guard<std::mutex> g(g_pool.mutex);
    (t->waited ? g_pool.waited : g_pool.later).push(t);
  }
  g_pool.ready.post(1);
}

void io_observe_write(int fd, uint64_t offset, uint32_t length) { observe_write(fd, offset, length); }

namespace {

// The wait packet of a fiber's own transfer. `done` tells the fiber that the completion ran,
// so that a stray WAKE_IO can never let it return (and free the packet) too early.
class TransferWaitPacket final : public IoWaitPacket {
 public:
  void run() override {
    ThreadRecord* record = static_cast<ThreadRecord*>(owner);
    done.store(true, std::memory_order_release);
    record->wake_here(WAKE_IO);  // the fiber runs at once on this worker
  }
  std::atomic<bool> done{false};
};

// A fiber waits on the port; anything else transfers on its own thread.
bool waits_on_port(ThreadRecord* record) {
  return record != nullptr && dynamic_cast<FiberRecord*>(record) != nullptr;
}

int32_t transfer_at(OsFile* file, void* buffer, uint32_t length, bool write, uint32_t offset_low,
                    uint32_t offset_high) {
  uint64_t offset = static_cast<uint64_t>(offset_high) << 32 | offset_low;
  if (write) observe_write(file->handle, offset, length);
  ThreadRecord* self = thr_current();
  if (!waits_on_port(self)) return result_of(transfer(file->handle, buffer, length, write, offset), length);
  TransferWaitPacket packet;
  packet.owner = self;
  packet.overlapped.offset = offset_low;
  packet.overlapped.offset_high = offset_high;
  PoolTransfer t;
  t.fd = file->handle;
  t.buffer = buffer;
  t.length = length;
  t.write = write;
  t.waited = true;
  t.offset = offset;
  t.packet = &packet;
  io_pool_push(&t);
  while (!packet.done.load(std::memory_order_acquire)) self->wait(WAKE_IO);
  if (t.error != 0) return t.error;
  return static_cast<int32_t>(t.bytes - length);
}

}  // namespace

int32_t io_read_at(OsFile* file, void* buffer, uint32_t length, uint32_t offset_low, uint32_t offset_high) {
  return transfer_at(file, buffer, length, false, offset_low, offset_high);
}

int32_t io_write_at(OsFile* file, const void* buffer, uint32_t length, uint32_t offset_low,
                    uint32_t offset_high) {
  return transfer_at(file, const_cast<void*>(buffer), length, true, offset_low, offset_high);
}

int io_attach_file(OsFile* file, int handle) {
  file->handle = handle;
  return handle;
}

int io_set_file_size(OsFile* file, uint32_t size_low, uint32_t size_high) {
  uint64_t size = static_cast<uint64_t>(size_high) << 32 | size_low;
  if (plat_file_set_size(file->handle, size) != 0) return 0;
  if (plat_file_sync_data(file->handle) != 0) {
    file->sync_failed.store(true, std::memory_order_release);
    return 0;
  }
  return 1;
}

void test_io_set_write_observer(IoWriteObserver observer) {
  g_write_observer.store(observer, std::memory_order_release);
}

void file_lock(OsFile* file) { lock_acquire(&file->lock); }
void file_unlock(OsFile* file) { lock_release(&file->lock); }
