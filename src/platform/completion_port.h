// The engine's completion port: a multi-producer multi-consumer queue of completion
// entries with a concurrency gate, served by a pool of worker threads.
//
// A thread that takes an entry counts as running on the port until it comes back for the
// next one; at most `concurrency` threads run at once, the others wait even when entries
// are queued. Entries come out in the order they were posted. An idle waiter spins briefly
// before it sleeps, so that a post to a busy engine reaches a worker without a kernel round
// trip; the most recently idle one spins longer while work keeps arriving at short
// intervals (the spin adapts to the gaps it sees, at most LONG_SPIN_MAX_NS). Sleepers wait
// on a futex word each, on a last-in-first-out stack: a post wakes the most recently idle
// taker (warm caches, shallowest sleep), not all of them nor the longest sleeper.
//
// A port may serve a network poller (set_poller): an idle taker then waits for the network
// itself instead of sleeping, one taker at a time, so that the taker that reads a request
// also runs it, without waking another thread (leader/follower). A post from another
// thread while the only idle taker waits in the poller ends that wait (kick); the poller's
// own posts while it delivers readiness count it as a taker that will look, until it says
// that it blocks (poll_turn_blocks): then they go to other takers.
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

// The network poller an idle taker may run. `poll` runs one turn (waits at most
// `timeout_ms`, -1 = without limit, and delivers what is ready) and answers false at once
// when another thread polls; `kick` ends a turn's wait early; `vacant` answers true (once
// per period) when nobody has polled for a while, checked at every post and take: the port then wakes
// a sleeping taker to poll, or, with none, calls `stand_in` (the poller's own thread polls
// meanwhile). All but `poll` are called with the port's lock held.
struct PlatPortPoller {
  bool (*poll)(void* context, int32_t timeout_ms) = nullptr;
  void (*kick)(void* context) = nullptr;
  bool (*vacant)(void* context) = nullptr;
  void (*stand_in)(void* context) = nullptr;
  void* context = nullptr;
};

// On lines of its own: its counters change at every post and take, and a neighbour that
// is only read (the engine's services objects lie next to the ports) would be pulled from
// the posting processor at every use.
class alignas(64) PlatCompletionPort {
 public:
  // `spin` = whether idle takers spin a little before they sleep; `long_spin` = whether the
  // most recently idle one may spin the long, adaptive spin. The long spin holds a
  // processor for up to LONG_SPIN_MAX_NS: worth it only when the process has processors
  // beyond the ones its running tasks use (measured with the OLTP benchmark on two
  // processors shared with the client: the long spin took a third of the transactions).
  void init(int concurrency, bool spin, bool long_spin = true);

  // Queues `entry`; never blocks.
  void post(PlatPortEntry* entry, uint32_t bytes, uintptr_t key);

  // Gives up the caller's running slot (when it holds one), then takes the oldest entry,
  // waiting at most `timeout_ms` (-1 = without limit). nullptr when the time ran out.
  PlatPortEntry* get(int32_t timeout_ms);

  // Installs the network poller (copied), or removes it with nullptr: the removal waits
  // until no taker runs a poll turn any more.
  void set_poller(const PlatPortPoller* poller);

  // Wakes one idle taker so that it polls (a spinning one will look by itself); false when
  // every taker is busy.
  bool wake_idle_taker();

  // Called by the taker that runs a poll turn before its delivery of readiness blocks (a
  // callback waits, say, for a lock whose new holder is queued here): the entry it queued
  // counting on taking it itself goes to a sleeper now, and its further posts of the turn
  // wake takers as another thread's do. Does nothing on any other thread.
  void poll_turn_blocks();

  // Entries queued and not yet taken (a snapshot).
  uint32_t queued() const { return queued_.load(std::memory_order_relaxed); }

  // Test hook: takers asleep on the port now.
  int test_sleeping_takers();

 private:
  // A sleeping taker: one per thread (a thread sleeps on one port at a time).
  struct Sleeper {
    std::atomic<uint32_t> chosen{0};  // futex word: set to 1, under the mutex, by the post that pops it
    Sleeper* next = nullptr;          // guarded by the port's mutex while on its stack
    void* all_next = nullptr;         // the list of all sleeper records (never freed)
  };
  static Sleeper* thread_sleeper();

  PlatPortEntry* take_locked();
  // Pops the most recent sleeper and marks it chosen; the caller wakes it after unlocking.
  Sleeper* pop_sleeper_locked();
  void remove_sleeper_locked(Sleeper* sleeper);
  // Spins until an entry is queued or `limit_ns` passed; true when one was seen.
  bool spin_for_entry(int64_t limit_ns);
  // A vacant poll turn: pops a sleeper to take it (returned, woken by the caller after
  // unlocking) or tells the poller to stand in.
  Sleeper* fill_vacant_turn_locked();
  // Runs a poll turn when a poller is installed and no other taker runs one; true when the
  // turn ran (it may have queued entries for the caller).
  bool poll_turn(int32_t timeout_ms);

  std::mutex mutex_;
  PlatPortEntry* head_ = nullptr;  // guarded by mutex_
  PlatPortEntry* tail_ = nullptr;  // guarded by mutex_
  int concurrency_ = 1;
  int running_ = 0;                // guarded by mutex_: takers that have not come back
  int spinners_ = 0;               // guarded by mutex_: idle takers spinning for an entry
  bool long_spinner_ = false;      // guarded by mutex_: one of them spins the long spin
  Sleeper* sleepers_ = nullptr;    // guarded by mutex_: the most recently idle first
  bool spin_ = false;
  bool long_spin_ = false;
  PlatPortPoller poller_;          // guarded by mutex_
  bool has_poller_ = false;        // guarded by mutex_
  bool polling_ = false;           // guarded by mutex_: a taker runs a poll turn
  bool poll_kicked_ = false;       // guarded by mutex_: that turn's wait was ended already
  bool poll_blocked_ = false;      // guarded by mutex_: that turn's taker blocked in a callback
  std::atomic<uint32_t> queued_{0};
  // Average gap (ns) a long spin waited before an entry came; the long spin lasts twice
  // that, or is skipped once the gaps exceed LONG_SPIN_MAX_NS.
  std::atomic<int64_t> gap_average_ns_{0};
};

// Test hook: the length of a taker's short spin before it sleeps (0 restores the default).
void test_plat_port_set_short_spin_ns(int64_t ns);
