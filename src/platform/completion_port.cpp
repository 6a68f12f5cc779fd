#include "platform/completion_port.h"

#include <sched.h>
#include <time.h>

#include <algorithm>

#include "platform/wait_event.h"

namespace {

// The port a thread is running on (it holds one of that port's slots), or nullptr.
thread_local PlatCompletionPort* t_running_on = nullptr;
// The port whose poll turn the thread runs, or nullptr.
thread_local PlatCompletionPort* t_polling_for = nullptr;

// A few microseconds of polling before a taker sleeps: enough to catch the next post of a
// busy engine, short enough that idle workers do not eat the time slices of others (a
// thread that burnt its share is woken late by the kernel's scheduler).
constexpr int64_t SHORT_SPIN_NS = 4000;
// The most recently idle taker alone may spin longer, while posts keep coming at gaps
// below this: a sleeping worker takes tens of microseconds to wake up.
constexpr int64_t LONG_SPIN_MAX_NS = 2000000;
// The short spin's length as takers read it (a test makes it long enough to see).
std::atomic<int64_t> g_short_spin_ns{SHORT_SPIN_NS};

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline void cpu_relax() { __builtin_ia32_pause(); }

}  // namespace

namespace {

// Every sleeper record ever made, so that none is freed: a post may wake a sleeper's word
// just after its thread stopped waiting (and even after the thread ended).
std::atomic<void*> g_all_sleepers{nullptr};

}  // namespace

PlatCompletionPort::Sleeper* PlatCompletionPort::thread_sleeper() {
  static thread_local Sleeper* mine = nullptr;
  if (mine == nullptr) {
    mine = new Sleeper();
    void* head = g_all_sleepers.load(std::memory_order_relaxed);
    do {
      mine->all_next = head;
    } while (!g_all_sleepers.compare_exchange_weak(head, mine, std::memory_order_release, std::memory_order_relaxed));
  }
  return mine;
}

void PlatCompletionPort::init(int concurrency, bool spin, bool long_spin) {
  concurrency_ = concurrency < 1 ? 1 : concurrency;
  spin_ = spin;
  long_spin_ = spin && long_spin;
}

PlatCompletionPort::Sleeper* PlatCompletionPort::pop_sleeper_locked() {
  Sleeper* s = sleepers_;
  if (s == nullptr) return nullptr;
  sleepers_ = s->next;
  s->next = nullptr;
  s->chosen.store(1, std::memory_order_release);
  return s;
}

void PlatCompletionPort::remove_sleeper_locked(Sleeper* sleeper) {
  for (Sleeper** link = &sleepers_; *link != nullptr; link = &(*link)->next) {
    if (*link == sleeper) {
      *link = sleeper->next;
      sleeper->next = nullptr;
      return;
    }
  }
}

void PlatCompletionPort::post(PlatPortEntry* entry, uint32_t bytes, uintptr_t key) {
  entry->port_bytes = bytes;
  entry->port_key = key;
  entry->port_next = nullptr;
  Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tail_ == nullptr) {
      head_ = entry;
    } else {
      tail_->port_next = entry;
    }
    tail_ = entry;
    const uint32_t queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Spinning takers look at the queue before they sleep, and so does the poller after
    // the readiness it delivers now (unless it blocked meanwhile): a sleeper is needed only
    // for the entries they will not take.
    const bool on_poller = polling_ && t_polling_for == this;
    const bool from_poller = on_poller && !poll_blocked_;
    const uint32_t lookers = static_cast<uint32_t>(spinners_) + (from_poller ? 1u : 0u);
    if (running_ < concurrency_ && queued > lookers) {
      wake = pop_sleeper_locked();
      // Nobody asleep: the idle taker that waits for the network takes it.
      if (wake == nullptr && polling_ && !on_poller && !poll_kicked_) {
        poll_kicked_ = true;
        poller_.kick(poller_.context);
      }
    }
    if (has_poller_ && wake == nullptr) wake = fill_vacant_turn_locked();
  }
  // The sleeper may have left its wait already (a time-out): a stray wake of its word only
  // makes its next sleep look again.
  if (wake != nullptr) plat_futex_wake(&wake->chosen, 1);
}

void PlatCompletionPort::set_poller(const PlatPortPoller* poller) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (poller != nullptr) {
    poller_ = *poller;
    has_poller_ = true;
    return;
  }
  has_poller_ = false;
  // A turn that runs ends soon: its poller is being stopped, and the kick ends its wait.
  while (polling_) {
    poller_.kick(poller_.context);
    guard.unlock();
    sched_yield();
    guard.lock();
  }
  poller_ = PlatPortPoller{};
}

PlatCompletionPort::Sleeper* PlatCompletionPort::fill_vacant_turn_locked() {
  if (!poller_.vacant(poller_.context)) return nullptr;
  if (spinners_ > 0) return nullptr;  // a spinner looks for the turn before it sleeps
  if (Sleeper* s = pop_sleeper_locked()) return s;
  poller_.stand_in(poller_.context);
  return nullptr;
}

bool PlatCompletionPort::wake_idle_taker() {
  Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (spinners_ > 0) return true;
    wake = pop_sleeper_locked();
  }
  if (wake == nullptr) return false;
  plat_futex_wake(&wake->chosen, 1);
  return true;
}

bool PlatCompletionPort::poll_turn(int32_t timeout_ms) {
  PlatPortPoller poller;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!has_poller_ || polling_) return false;
    polling_ = true;
    poll_kicked_ = false;
    poll_blocked_ = false;
    poller = poller_;
  }
  t_polling_for = this;
  const bool polled = poller.poll(poller.context, timeout_ms);
  t_polling_for = nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  polling_ = false;
  return polled;
}

void PlatCompletionPort::poll_turn_blocks() {
  if (t_polling_for != this) return;
  Sleeper* wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!polling_ || poll_blocked_) return;
    poll_blocked_ = true;
    // Its own post woke nobody: the poller was to take it after the turn. Spinners take
    // their share by themselves.
    if (running_ < concurrency_ && queued_.load(std::memory_order_relaxed) > static_cast<uint32_t>(spinners_)) {
      wake = pop_sleeper_locked();
    }
  }
  if (wake != nullptr) plat_futex_wake(&wake->chosen, 1);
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

bool PlatCompletionPort::spin_for_entry(int64_t limit_ns) {
  const int64_t start = now_ns();
  int64_t yielded = start;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_relaxed) != 0) return true;
      cpu_relax();
    }
    const int64_t now = now_ns();
    if (now - start >= limit_ns) return false;
    // A long spin offers its processor to other runnable threads now and then: on a busy
    // machine it must not take time from the workers that have work.
    if (now - yielded >= SHORT_SPIN_NS) {
      sched_yield();
      yielded = now;
    }
  }
}

PlatPortEntry* PlatCompletionPort::get(int32_t timeout_ms) {
  const int64_t idle_start = now_ns();
  const int64_t deadline = timeout_ms < 0 ? 0 : idle_start + static_cast<int64_t>(timeout_ms) * 1000000;
  Sleeper* me = thread_sleeper();
  bool long_spin = false;
  // A taker that goes back to work while nobody polls sends a sleeper to poll.
  Sleeper* vacant_wake = nullptr;
  PlatPortEntry* vacant_entry = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (t_running_on == this) {
      --running_;
      t_running_on = nullptr;
    }
    if (PlatPortEntry* e = take_locked()) {
      if (has_poller_) vacant_wake = fill_vacant_turn_locked();
      if (vacant_wake == nullptr) return e;
      vacant_entry = e;
    }
    // With a poller the long spin is left out: the idle taker waits for the network instead,
    // and a spin would leave the network unread meanwhile.
    if (vacant_entry == nullptr && long_spin_ && !long_spinner_ && !has_poller_) long_spin = long_spinner_ = true;
  }
  if (vacant_entry != nullptr) {
    plat_futex_wake(&vacant_wake->chosen, 1);
    return vacant_entry;
  }
  // The most recently idle taker measures how long the port stays idle, for its spin.
  const bool measures = long_spin;
  auto taken = [&](PlatPortEntry* e) {
    if (measures && e != nullptr) {
      const int64_t gap = std::min(now_ns() - idle_start, 2 * LONG_SPIN_MAX_NS);
      gap_average_ns_.store((gap_average_ns_.load(std::memory_order_relaxed) + gap) / 2, std::memory_order_relaxed);
    }
    return e;
  };
  for (;;) {
    bool spins = spin_;
    if (spins) {
      // With the poll turn vacant the next work comes from the network (a post from another
      // thread kicks the turn's wait), so the taker polls at once. A spin would leave the
      // network unread meanwhile and, on a processor it shares with its client (whom the
      // answer just sent woke there), keep that client from sending the next request.
      std::lock_guard<std::mutex> guard(mutex_);
      if (has_poller_ && !polling_) {
        spins = false;
        if (long_spin) long_spinner_ = false;
        long_spin = false;
      } else {
        ++spinners_;
      }
    }
    if (spins) {
      const int64_t short_spin = g_short_spin_ns.load(std::memory_order_relaxed);
      int64_t limit = short_spin;
      const int64_t average = gap_average_ns_.load(std::memory_order_relaxed);
      if (long_spin && average < LONG_SPIN_MAX_NS) {
        limit = std::max(short_spin, std::min(2 * average, LONG_SPIN_MAX_NS));
      }
      if (timeout_ms >= 0) limit = std::min(limit, std::max<int64_t>(deadline - now_ns(), 0));
      spin_for_entry(limit);
      std::lock_guard<std::mutex> guard(mutex_);
      --spinners_;
      if (long_spin) long_spinner_ = false;
      long_spin = false;
      if (PlatPortEntry* e = take_locked()) return taken(e);
    }
    int32_t left = -1;
    if (timeout_ms >= 0) {
      const int64_t l = deadline - now_ns();
      if (l <= 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        return taken(take_locked());
      }
      left = static_cast<int32_t>((l + 999999) / 1000000);
    }
    // Before it sleeps, an idle taker waits for the network itself when nobody else does:
    // what it reads it then runs, without a hand-over to another thread.
    if (poll_turn(left)) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (PlatPortEntry* e = take_locked()) return taken(e);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (PlatPortEntry* e = take_locked()) return taken(e);
      me->chosen.store(0, std::memory_order_relaxed);
      me->next = sleepers_;
      sleepers_ = me;
    }
    plat_futex_wait(&me->chosen, 0, left);
    std::lock_guard<std::mutex> guard(mutex_);
    // Not chosen (a time-out or a stray wake): still on the stack.
    if (me->chosen.load(std::memory_order_relaxed) == 0) remove_sleeper_locked(me);
    if (PlatPortEntry* e = take_locked()) return taken(e);
  }
}

int PlatCompletionPort::test_sleeping_takers() {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (Sleeper* s = sleepers_; s != nullptr; s = s->next) ++n;
  return n;
}

void test_plat_port_set_short_spin_ns(int64_t ns) {
  g_short_spin_ns.store(ns == 0 ? SHORT_SPIN_NS : ns, std::memory_order_relaxed);
}
