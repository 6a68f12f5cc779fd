// The engine's completion port: a multi-producer multi-consumer queue of completion
// entries with a concurrency gate, served by a pool of worker threads.
//
// A thread that takes an entry counts as running on the port until it comes back for the
// next one; at most `concurrency` threads run at once, the others wait even when entries
// are queued. Entries come out in the order they were posted. An idle waiter spins briefly
// before it sleeps on a futex, so that a post to a busy engine reaches a worker without a
// kernel round trip.
//
// Thread-safety: post and get may be called from any thread. An entry may be queued on
// one port at a time only (its link is intrusive).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Intrusive header of everything that passes through a port.
struct PlatPortEntry {
  PlatPortEntry* port_next = nullptr;  // guarded by the port's mutex while queued
  uint32_t port_bytes = 0;             // byte count handed over with the entry
  uintptr_t port_key = 0;              // completion key handed over with the entry
};

class PlatCompletionPort {
 public:
  // `spin` = whether idle takers spin a little before they sleep.
  void init(int concurrency, bool spin);

  // Queues `entry`; never blocks.
  void post(PlatPortEntry* entry, uint32_t bytes, uintptr_t key);

  // Gives up the caller's running slot (when it holds one), then takes the oldest entry,
  // waiting at most `timeout_ms` (-1 = without limit). nullptr when the time ran out.
  PlatPortEntry* get(int32_t timeout_ms);

  // Entries queued and not yet taken (a snapshot).
  uint32_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  PlatPortEntry* take_locked();

  std::mutex mutex_;
  PlatPortEntry* head_ = nullptr;  // guarded by mutex_
  PlatPortEntry* tail_ = nullptr;  // guarded by mutex_
  int concurrency_ = 1;
  int running_ = 0;                // guarded by mutex_: takers that have not come back
  bool spin_ = false;
  std::atomic<uint32_t> queued_{0};
  std::atomic<uint32_t> sleepers_{0};
  std::atomic<uint32_t> wake_seq_{0};  // futex word of sleeping takers
};
