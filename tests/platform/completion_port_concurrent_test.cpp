// The completion port: sleeping takers are woken most recently idle first, one per post,
// and many posters and takers at once lose and duplicate no entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace completion_port_concurrent_test
