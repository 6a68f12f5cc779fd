#include "platform/completion_port.h"

#include <time.h>

#include "platform/wait_event.h"

namespace {

// The port a thread is running on (it holds one of that port's slots), or nullptr.
thread_local PlatCompletionPort* t_running_on = nullptr;

// A few microseconds of polling before a taker sleeps: enough to catch the next post of a
// busy engine, short enough that idle workers do not eat the time slices of others (a
// thread that burnt its share is woken late by the kernel's scheduler).
constexpr int SPIN_ROUNDS = 300;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline void cpu_relax() { __builtin_ia32_pause(); }

}  // namespace

void PlatCompletionPort::init(int concurrency, bool spin) {
  concurrency_ = concurrency < 1 ? 1 : concurrency;
  spin_ = spin;
}

void PlatCompletionPort::post(PlatPortEntry* entry, uint32_t bytes, uintptr_t key) {
  entry->port_bytes = bytes;
  entry->port_key = key;
  entry->port_next = nullptr;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tail_ == nullptr) {
      head_ = entry;
    } else {
      tail_->port_next = entry;
    }
    tail_ = entry;
    queued_.fetch_add(1, std::memory_order_relaxed);
    wake = running_ < concurrency_ && sleepers_.load(std::memory_order_relaxed) != 0;
  }
  if (wake) {
    wake_seq_.fetch_add(1, std::memory_order_release);
    plat_futex_wake(&wake_seq_, 1);
  }
}

PlatPortEntry* PlatCompletionPort::take_locked() {
  if (head_ == nullptr || running_ >= concurrency_) return nullptr;
  PlatPortEntry* e = head_;
  head_ = e->port_next;
  if (head_ == nullptr) tail_ = nullptr;
  e->port_next = nullptr;
  queued_.fetch_sub(1, std::memory_order_relaxed);
  ++running_;
  t_running_on = this;
  return e;
}

PlatPortEntry* PlatCompletionPort::get(int32_t timeout_ms) {
  const int64_t deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (t_running_on == this) {
      --running_;
      t_running_on = nullptr;
    }
    if (PlatPortEntry* e = take_locked()) return e;
  }
  for (;;) {
    if (spin_) {
      for (int i = 0; i < SPIN_ROUNDS && queued_.load(std::memory_order_relaxed) == 0; ++i) cpu_relax();
      if (queued_.load(std::memory_order_relaxed) != 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (PlatPortEntry* e = take_locked()) return e;
      }
    }
    int32_t left = -1;
    if (timeout_ms >= 0) {
      int64_t l = deadline - now_ms();
      if (l <= 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        return take_locked();
      }
      left = static_cast<int32_t>(l);
    }
    const uint32_t seq = wake_seq_.load(std::memory_order_acquire);
    sleepers_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (PlatPortEntry* e = take_locked()) {
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return e;
      }
    }
    plat_futex_wait(&wake_seq_, seq, left);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(mutex_);
    if (PlatPortEntry* e = take_locked()) return e;
  }
}
