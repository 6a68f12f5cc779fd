// The completion port: sleeping takers are woken most recently idle first, one per post,
// and many posters and takers at once lose and duplicate no entry; the entry a poll turn
// queued for its own taker goes to a sleeper once that turn says it blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/completion_port.h"

namespace completion_port_concurrent_test {

// Waits until `n` takers sleep on the port (at most 10 s).
void wait_for_sleepers(PlatCompletionPort& port, int n) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port.test_sleeping_takers() != n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_EQ(port.test_sleeping_takers(), n);
}

// One round: three takers fall asleep one after another, then three posts each wake one.
// True when they were woken most recently idle first. A sleeper may also wake on its own (a
// spurious futex return, frequent under the sanitizers) and take an entry meant for
// another, so the order is a property of most rounds, not of every one.
bool sleepers_woken_most_recent_first() {
  PlatCompletionPort port;
  port.init(8, false);
  constexpr int TAKERS = 3;
  std::atomic<int> order[TAKERS];
  std::atomic<int> next{0};
  for (auto& o : order) o.store(-1);
  std::vector<std::thread> threads;
  for (int t = 0; t < TAKERS; ++t) {
    threads.emplace_back([&, t] {
      PlatPortEntry* e = port.get(-1);
      EXPECT_NE(e, nullptr);
      order[t].store(next.fetch_add(1));
    });
    // Each taker is asleep before the next one comes.
    wait_for_sleepers(port, t + 1);
  }
  PlatPortEntry entries[TAKERS];
  bool lifo = true;
  for (int i = 0; i < TAKERS; ++i) {
    port.post(&entries[i], 0, 0);
    // One post lets one taker go: the most recent of those left.
    while (next.load() < i + 1) std::this_thread::yield();
    lifo = lifo && order[TAKERS - 1 - i].load() == i;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(next.load(), TAKERS);  // every post taken once
  EXPECT_EQ(port.test_sleeping_takers(), 0);
  return lifo;
}

TEST(CompletionPortConcurrent, ConcurrentSleepersAreWokenMostRecentlyIdleFirst) {
  // A first-in-first-out port fails every round; allow a few rounds for spurious wake-ups.
  bool seen = false;
  for (int round = 0; round < 5 && !seen; ++round) seen = sleepers_woken_most_recent_first();
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the rounds run for their races only: its scheduling makes a
  // sleeper counted asleep still on its way to the futex often enough to break the order.
  (void)seen;
#else
  EXPECT_TRUE(seen);
#endif
}

TEST(CompletionPortConcurrent, ConcurrentPostersAndSpinningTakersLoseNoEntry) {
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin);
    PlatCompletionPort port;
    port.init(4, spin);
    constexpr int POSTERS = 4, TAKERS = 6, PER_POSTER = 5000;
    std::vector<PlatPortEntry> entries(POSTERS * PER_POSTER);
    std::vector<std::atomic<int>> seen(entries.size());
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < TAKERS; ++t) {
      threads.emplace_back([&] {
        while (taken.load() < static_cast<int>(entries.size())) {
          PlatPortEntry* e = port.get(20);
          if (e == nullptr) continue;
          seen[static_cast<size_t>(e - entries.data())].fetch_add(1);
          taken.fetch_add(1);
        }
      });
    }
    for (int p = 0; p < POSTERS; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < PER_POSTER; ++i) {
          port.post(&entries[static_cast<size_t>(p * PER_POSTER + i)], 0, 0);
          if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    for (auto& th : threads) th.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_EQ(port.queued(), 0u);
  }
}

// A poller whose turn, once armed, posts an entry and then blocks until another taker has
// taken it (a callback that waits for a lock whose new holder is that entry). Unarmed, a
// turn waits for its time-out or a kick.
struct BlockingPoller {
  PlatCompletionPort* port = nullptr;
  PlatPortEntry entry;
  std::mutex lock;
  std::condition_variable changed;
  bool kicked = false;                 // under lock
  bool armed = false;                  // under lock
  bool says_it_blocks = true;
  std::atomic<bool> taken{false};
  std::atomic<int64_t> blocked_ms{-1};
  std::atomic<bool> polling{false};

  static bool poll(void* context, int32_t timeout_ms) {
    auto* self = static_cast<BlockingPoller*>(context);
    self->polling.store(true);
    std::unique_lock<std::mutex> guard(self->lock);
    const auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 60000 : timeout_ms);
    self->changed.wait_for(guard, limit, [&] { return self->kicked || self->armed; });
    self->kicked = false;
    const bool armed = self->armed;
    self->armed = false;
    guard.unlock();
    self->polling.store(false);
    if (!armed) return true;
    const auto start = std::chrono::steady_clock::now();
    self->port->post(&self->entry, 0, 0);
    if (self->says_it_blocks) self->port->poll_turn_blocks();
    // Blocks for at most 1 s (in the engine, until a sleeper's own look, 100-200 ms).
    const auto give_up = start + std::chrono::seconds(1);
    while (!self->taken.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    self->blocked_ms.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return true;
  }
  static void kick(void* context) {
    auto* self = static_cast<BlockingPoller*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->kicked = true;
    self->changed.notify_all();
  }
  static bool vacant(void*) { return false; }
  static void stand_in(void*) {}
};

// Two takers without a time limit: one runs the poll turn, the other sleeps. The turn's own
// post is counted for the poller and wakes nobody; when the turn then blocks, the sleeper
// must take it at once, and only when the turn said so (without, it waits out the block).
TEST(CompletionPortConcurrent, ConcurrentEntryOfABlockedPollTurnGoesToASleeper) {
  for (const bool says : {true, false}) {
    PlatCompletionPort port;
    port.init(4, true, false);
    BlockingPoller poller;
    poller.port = &port;
    poller.says_it_blocks = says;
    PlatPortPoller hooks;
    hooks.poll = BlockingPoller::poll;
    hooks.kick = BlockingPoller::kick;
    hooks.vacant = BlockingPoller::vacant;
    hooks.stand_in = BlockingPoller::stand_in;
    hooks.context = &poller;
    port.set_poller(&hooks);
    PlatPortEntry stop[2];
    std::vector<std::thread> takers;
    for (int t = 0; t < 2; ++t) {
      takers.emplace_back([&] {
        for (;;) {
          PlatPortEntry* e = port.get(-1);
          if (e == &poller.entry) poller.taken.store(true);
          if (e == &stop[0] || e == &stop[1]) return;
        }
      });
    }
    wait_for_sleepers(port, 1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!poller.polling.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> guard(poller.lock);
      poller.armed = true;
      poller.changed.notify_all();
    }
    while (poller.blocked_ms.load() < 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (says) {
      EXPECT_TRUE(poller.taken.load()) << "said it blocks";
      EXPECT_LT(poller.blocked_ms.load(), 500) << "said it blocks";
    } else {
      // The port cannot know: the entry waits for its poller (the engine's turns say it).
      EXPECT_GE(poller.blocked_ms.load(), 1000) << "did not say it blocks";
    }
    port.post(&stop[0], 0, 0);
    port.post(&stop[1], 0, 0);
    for (std::thread& t : takers) t.join();
    port.set_poller(nullptr);
  }
}

// A poller whose turns read nothing and end at once; the last one queues `stop` for its
// taker. It keeps the shortest time between the end of one turn and the start of the next.
struct EmptyTurnsPoller {
  PlatCompletionPort* port = nullptr;
  PlatPortEntry stop;
  int turns_left = 0;
  std::chrono::steady_clock::time_point ended{};
  int64_t shortest_gap_ns = INT64_MAX;

  static bool poll(void* context, int32_t) {
    auto* self = static_cast<EmptyTurnsPoller*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (self->ended != std::chrono::steady_clock::time_point{}) {
      self->shortest_gap_ns = std::min<int64_t>(
          self->shortest_gap_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(now - self->ended).count());
    }
    if (--self->turns_left == 0) self->port->post(&self->stop, 0, 0);
    self->ended = std::chrono::steady_clock::now();
    return true;
  }
  static void kick(void*) {}
  static bool vacant(void*) { return false; }
  static void stand_in(void*) {}
};

// An idle taker of a spinning port that finds the poll turn vacant polls at once: the next
// work comes from the network, and the turn's wait ends for a post from another thread. A
// spin first (a few microseconds after each turn, and after each answered request) kept
// the network unread and, on a processor shared with a client of one connection, kept
// that client from sending its next request. The shortest of many gaps is taken, so a
// preempted taker does not count; with the spin no gap is under the spin's 4 us.
TEST(CompletionPortTurns, AVacantTurnIsPolledWithoutASpinFirst) {
  PlatCompletionPort port;
  port.init(4, true, false);
  EmptyTurnsPoller poller;
  poller.port = &port;
  poller.turns_left = 2000;
  PlatPortPoller hooks;
  hooks.poll = EmptyTurnsPoller::poll;
  hooks.kick = EmptyTurnsPoller::kick;
  hooks.vacant = EmptyTurnsPoller::vacant;
  hooks.stand_in = EmptyTurnsPoller::stand_in;
  hooks.context = &poller;
  port.set_poller(&hooks);
  EXPECT_EQ(port.get(10000), &poller.stop);
  EXPECT_EQ(poller.turns_left, 0);
  EXPECT_LT(poller.shortest_gap_ns, 3000);
  port.set_poller(nullptr);
}

}  // namespace completion_port_concurrent_test
