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

// Which taker thread of a test this is (-1 on any other thread).
thread_local int t_taker_index = -1;

// Sleeps the calling thread until `done` holds or `limit_ms` passes; false then.
template <class Done>
bool wait_up_to(int64_t limit_ms, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// How long a test waits for an entry that a taker owes: generous for a loaded machine.
constexpr int64_t OWED_WAIT_MS = 60000;

// A poller whose turn, once armed, posts an entry and then blocks until the test lets it go
// (a callback that waits for a lock whose new holder is that entry). Unarmed, a turn waits
// for its time-out or a kick.
struct BlockingPoller {
  PlatCompletionPort* port = nullptr;
  PlatPortEntry entry;
  std::mutex lock;
  std::condition_variable changed;
  bool kicked = false;                 // under lock
  bool armed = false;                  // under lock
  bool says_it_blocks = true;
  std::atomic<bool> polling{false};
  std::atomic<int> turn_taker{-1};     // the taker that ran the armed turn
  std::atomic<bool> blocking{false};   // the armed turn posted its entry and blocks
  std::atomic<bool> go_on{false};      // set by the test: the blocked turn goes on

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
    self->turn_taker.store(t_taker_index);
    self->port->post(&self->entry, 0, 0);
    if (self->says_it_blocks) self->port->poll_turn_blocks();
    self->blocking.store(true);
    // A bound only against a test that failed without letting it go.
    wait_up_to(2 * OWED_WAIT_MS, [&] { return self->go_on.load(); });
    self->blocking.store(false);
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
// must take the entry while the turn still blocks, and only when the turn said so (without,
// the entry waits for the turn's own taker). The sleepers here have no periodic look: an
// entry left for a blocked turn waits until the test lets the turn go.
TEST(CompletionPortConcurrent, ConcurrentEntryOfABlockedPollTurnGoesToASleeper) {
  for (const bool says : {true, false}) {
    const char* const which = says ? "said it blocks" : "did not say it blocks";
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
    std::atomic<int> taken_by{-1};
    std::vector<std::thread> takers;
    for (int t = 0; t < 2; ++t) {
      takers.emplace_back([&, t] {
        t_taker_index = t;
        for (;;) {
          PlatPortEntry* e = port.get(-1);
          if (e == &poller.entry) taken_by.store(t);
          if (e == &stop[0] || e == &stop[1]) return;
        }
      });
    }
    wait_for_sleepers(port, 1);
    EXPECT_TRUE(wait_up_to(OWED_WAIT_MS, [&] { return poller.polling.load(); })) << which << ": nobody polled";
    {
      std::lock_guard<std::mutex> guard(poller.lock);
      poller.armed = true;
      poller.changed.notify_all();
    }
    EXPECT_TRUE(wait_up_to(OWED_WAIT_MS, [&] { return poller.blocking.load(); })) << which << ": the turn never blocked";
    if (says) {
      EXPECT_TRUE(wait_up_to(OWED_WAIT_MS, [&] { return taken_by.load() != -1; }))
          << which << ": waited " << OWED_WAIT_MS / 1000 << " s for the sleeper to take the blocked turn's entry";
      EXPECT_TRUE(poller.blocking.load()) << which << ": the turn went on by itself";
      EXPECT_NE(taken_by.load(), poller.turn_taker.load()) << which;
    } else {
      // The port cannot know: the entry waits for its poller (the engine's turns say it).
      EXPECT_EQ(port.queued(), 1u) << which << ": the entry was taken while the turn blocked";
      EXPECT_EQ(port.test_sleeping_takers(), 1) << which << ": the sleeper was woken";
    }
    poller.go_on.store(true);
    EXPECT_TRUE(wait_up_to(OWED_WAIT_MS, [&] { return taken_by.load() != -1; })) << which << ": the entry was never taken";
    if (!says) {
      EXPECT_EQ(taken_by.load(), poller.turn_taker.load()) << which << ": taken by another taker than the turn's";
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
// that client from sending its next request. The spin is made long (200 ms) so that a
// spin before a turn shows as a gap no scheduling delay explains; the shortest of the
// gaps is taken, so a preempted taker does not count.
TEST(CompletionPortTurns, AVacantTurnIsPolledWithoutASpinFirst) {
  test_plat_port_set_short_spin_ns(200'000'000);
  PlatCompletionPort port;
  port.init(4, true, false);
  EmptyTurnsPoller poller;
  poller.port = &port;
  poller.turns_left = 20;
  PlatPortPoller hooks;
  hooks.poll = EmptyTurnsPoller::poll;
  hooks.kick = EmptyTurnsPoller::kick;
  hooks.vacant = EmptyTurnsPoller::vacant;
  hooks.stand_in = EmptyTurnsPoller::stand_in;
  hooks.context = &poller;
  port.set_poller(&hooks);
  EXPECT_EQ(port.get(10000), &poller.stop);
  EXPECT_EQ(poller.turns_left, 0);
  EXPECT_LT(poller.shortest_gap_ns, 100'000'000) << "every turn waited for a spin first";
  port.set_poller(nullptr);
  test_plat_port_set_short_spin_ns(0);
}

}  // namespace completion_port_concurrent_test
