/*
 * Puts threads to sleep and wakes them through Linux futexes on 32-bit atomic words. A waiter
 * first tries to take the signal in user mode, then counts itself in waiters_, looks at the word
 * again and sleeps only while it is zero; a signaller changes the word first and reads waiters_
 * second. Because these steps are sequentially consistent, one side sees the other and no wake is
 * lost. A woken thread owns nothing yet and competes for the word again.
 */
#include "platform/wait_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// The kernel works on a plain 32-bit word, so the casts below need the atomic to be exactly that
// size.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void plat_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int32_t timeout_ms) {
  timespec ts;
  timespec* tp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
    tp = &ts;
  }
  // The result is dropped: a wake, a changed word, a signal and a time-out look alike here, so
  // callers must check their word again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, tp, nullptr, 0);
}

void plat_futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void PlatEvent::set() {
  // Signals do not add up: setting an event that is already signalled finds 1 here and wakes
  // nobody.
  if (state_.exchange(1, std::memory_order_seq_cst) == 0 &&
      waiters_.load(std::memory_order_seq_cst) != 0) {
    plat_futex_wake(&state_, 1);
  }
}

bool PlatEvent::wait(int32_t timeout_ms) {
  if (state_.exchange(0, std::memory_order_acq_rel) == 1) return true;
  const int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    int32_t left = -1;
    if (timeout_ms >= 0) {
      int64_t l = deadline - now_ms();
      // One last try, so a signal that arrives just as the time runs out is still consumed.
      if (l <= 0) return state_.exchange(0, std::memory_order_acq_rel) == 1;
      left = static_cast<int32_t>(l);
    }
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (state_.load(std::memory_order_seq_cst) == 0) plat_futex_wait(&state_, 0, left);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
    if (state_.exchange(0, std::memory_order_acq_rel) == 1) return true;
  }
}

void PlatSemaphore::post(uint32_t count) {
  count_.fetch_add(count, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) != 0) {
    // The kernel takes the number of threads to wake as an int, hence the clamp.
    plat_futex_wake(&count_, count > INT_MAX ? INT_MAX : static_cast<int>(count));
  }
}

bool PlatSemaphore::try_wait() {
  uint32_t c = count_.load(std::memory_order_relaxed);
  while (c != 0) {
    if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void PlatSemaphore::wait() {
  for (;;) {
    if (try_wait()) return;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == 0) plat_futex_wait(&count_, 0, -1);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }
}
