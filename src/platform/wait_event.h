// Kernel-backed waits for threads: an auto-reset event and a counting semaphore without a
// small maximum, both on futexes so that setting an event nobody waits for and posting a
// semaphore nobody waits on stay in user mode.
//
// Thread-safety: every operation may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>

// Auto-reset event: set() leaves it signalled until one wait consumes the signal.
class PlatEvent {
 public:
  void set();
  // Waits until the event is signalled (consuming the signal) or `timeout_ms` passes
  // (-1 = without limit). Returns true when signalled, false on time-out.
  bool wait(int32_t timeout_ms);

 private:
  std::atomic<uint32_t> state_{0};  // 1 = signalled
  std::atomic<uint32_t> waiters_{0};
};

// Counting semaphore; the count is a 32-bit unsigned number (no small cap).
class PlatSemaphore {
 public:
  void post(uint32_t count = 1);
  // Takes one unit, waiting without limit for it.
  void wait();
  // Takes one unit when available; never waits.
  bool try_wait();
  uint32_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> count_{0};
  std::atomic<uint32_t> waiters_{0};
};

// Futex helpers shared by the waits above and the completion port.
// Sleeps while *word == expected, at most `timeout_ms` (-1 = without limit).
void plat_futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int32_t timeout_ms);
void plat_futex_wake(std::atomic<uint32_t>* word, int count);
