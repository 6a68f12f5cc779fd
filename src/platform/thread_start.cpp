/*
 * Starts a detached thread and holds the starter back until that thread has published its kernel
 * id. Both sides share a heap record with two holds, one each, and the later release frees it. The
 * caller's routine runs only after the new thread has let go of the record.
 */
#include "platform/thread_start.h"

#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

// Shared by starter and thread; whichever lets go last frees it, so neither touches
// memory the other has released.
struct StartRecord {
  PlatThreadRoutine routine;
  void* argument;
  std::mutex mutex;
  std::condition_variable started;
  int thread_id = 0;           // guarded by mutex
  bool running = false;        // guarded by mutex
  std::atomic<int> holders{2};
};

void release(StartRecord* r) {
  // Acquire-release ordering makes the other side's last accesses happen before the delete.
  if (r->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

void* trampoline(void* p) {
  auto* r = static_cast<StartRecord*>(p);
  // Copied out first, because the record may be gone once this thread releases it.
  PlatThreadRoutine routine = r->routine;
  void* argument = r->argument;
  {
    std::lock_guard<std::mutex> g(r->mutex);
    r->thread_id = plat_thread_id();
    r->running = true;
  }
  r->started.notify_one();
  release(r);
  routine(argument);
  return nullptr;
}

}  // namespace

int plat_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

int plat_thread_start(PlatThreadRoutine routine, size_t stack_size, void* argument) {
  if (routine == nullptr) return -1;
  auto* r = new (std::nothrow) StartRecord;
  if (r == nullptr) return -1;
  r->routine = routine;
  r->argument = argument;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size != 0) {
    const auto min_stack = static_cast<size_t>(PTHREAD_STACK_MIN);
    if (stack_size < min_stack) stack_size = min_stack;
    long page = sysconf(_SC_PAGESIZE);
    size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
    // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 20480.
    stack_size = (stack_size + p - 1) / p * p;
    pthread_attr_setstacksize(&attr, stack_size);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to drop the second hold, so release would leak the record.
    delete r;
    return -1;
  }
  int id;
  {
    std::unique_lock<std::mutex> g(r->mutex);
    // The predicate covers both a spurious wake-up and a notification sent before this wait began.
    r->started.wait(g, [r] { return r->running; });
    id = r->thread_id;
  }
  release(r);
  return id;
}
