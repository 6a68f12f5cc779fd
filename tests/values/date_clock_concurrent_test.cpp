// The shared clock state under concurrent use: the tick clock never goes back and never
// hands out a value before its base, and the name tables can be referenced and released
// while other threads format with them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "values/date_text.h"
#include "values/date_time.h"
#include "values/date_units.h"

namespace {

TEST(DateClockConcurrent, TickClockIsMonotonicAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  std::atomic<bool> go{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      uint64_t previous = 0;
      Timestamp64 previous_ts{0, 0};
      for (int k = 0; k < kCalls; ++k) {
        uint64_t tick = date_tick_clock();
        if (tick < previous || tick % 128 != 0) errors.fetch_add(1);
        Timestamp64 t;
        date_tick_to_timestamp(tick, &t);
        if (k > 0 && date_timestamp_seconds_between(previous_ts, t) < 0) errors.fetch_add(1);
        previous = tick;
        previous_ts = t;
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
}

TEST(DateClockConcurrent, NamesLoadAndFreeWhileFormatting) {
  date_names_load();  // held for the whole test, so the tables stay while others come and go
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      DateParts p;
      date_to_parts(date_from_ymd(3, 2, 2000), &p);
      for (int k = 0; k < 5000; ++k) {
        if (i % 2 == 0) {
          date_names_load();
          date_names_free();
        } else {
          char buf[32];
          size_t n = date_format_parts(p, buf, sizeof buf, "Mmmmmmmmmm");
          if (std::string(buf, n) != "Maerz") errors.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  date_names_free();
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
