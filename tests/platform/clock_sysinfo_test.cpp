#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/sysinfo.h"

TEST(Clock, TickAdvancesAndWraps) {
  test_plat_tick_offset(0);
  uint32_t a = plat_tick_count();
  usleep(20000);
  uint32_t b = plat_tick_count();
  EXPECT_GE(plat_tick_elapsed(a, b), 15u);
  EXPECT_LT(plat_tick_elapsed(a, b), 5000u);

  // Put the tick just before the wrap and step over it.
  test_plat_tick_offset(0u - plat_tick_count() - 40u);
  uint32_t before = plat_tick_count();
  usleep(100000);
  uint32_t after = plat_tick_count();
  test_plat_tick_offset(0);
  EXPECT_GT(before, 0xFFFF0000u);
  EXPECT_LT(after, 0x10000u);  // wrapped
  EXPECT_GE(plat_tick_elapsed(before, after), 90u);
  EXPECT_TRUE(plat_tick_before(before, after));
  EXPECT_FALSE(plat_tick_before(after, before));
}

TEST(Clock, PerfCounterIsNanoseconds) {
  EXPECT_EQ(plat_perf_frequency(), 1000000000u);
  uint64_t a = plat_perf_counter();
  usleep(10000);
  uint64_t b = plat_perf_counter();
  EXPECT_GE(b - a, 9000000u);
}

// The cycle counter converts to the monotonic clock's time through its frequency: over a
// sleep the cycles' time is not above the clock's (the clock's reads enclose the cycle
// counter's; the frequency is measured over at least 20 ms, so its error is far below the
// margin) nor far below it (a preempted reader only widens the clock's interval).
// Differences never wrap below zero.
TEST(Clock, CycleCounterConvertsThroughItsFrequency) {
  const uint64_t f = plat_cycle_frequency();
  ASSERT_GT(f, 0u);
  EXPECT_EQ(plat_cycle_frequency(), f);  // measured once
  const uint64_t ns0 = plat_perf_counter();
  const uint64_t c0 = plat_cycle_counter();
  usleep(50000);
  const uint64_t c1 = plat_cycle_counter();
  const uint64_t ns1 = plat_perf_counter();
  const double by_cycles = static_cast<double>(plat_cycles_between(c0, c1)) / static_cast<double>(f);
  const double by_clock = static_cast<double>(ns1 - ns0) / 1e9;
  EXPECT_LE(by_cycles, by_clock * 1.02);
  EXPECT_GE(by_cycles, by_clock * 0.5);
  EXPECT_EQ(plat_cycles_between(c1, c0), 0u);
  EXPECT_EQ(plat_cycles_between(5, 5), 0u);
}

TEST(Clock, LocalTimeAndBiasFollowTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  PlatLocalTime t{};
  // 2024-07-01 12:00:00 UTC is 08:00 EDT; 2024-01-15 12:00 UTC is 07:00 EST.
  ASSERT_TRUE(plat_local_time_at(1719835200, &t));
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 7);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 8);
  EXPECT_TRUE(t.daylight);
  EXPECT_EQ(t.utc_offset_seconds, -4 * 3600);
  EXPECT_EQ(t.day_of_year, 182);  // leap year
  ASSERT_TRUE(plat_local_time_at(1705320000, &t));
  EXPECT_EQ(t.hour, 7);
  EXPECT_FALSE(t.daylight);
  int bias = plat_time_zone_bias_minutes();
  EXPECT_TRUE(bias == 300 || bias == 240) << bias;
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  PlatLocalTime now{};
  ASSERT_TRUE(plat_local_time(&now));
  EXPECT_GE(now.year, 2024);
  EXPECT_LT(now.millisecond, 1000);
}

TEST(SysInfo, NamesAndFigures) {
  char name[64];
  ASSERT_TRUE(plat_host_name(name, sizeof name));
  EXPECT_EQ(std::strchr(name, '.'), nullptr);
  char tiny[3];
  if (plat_host_name(tiny, sizeof tiny)) {
    EXPECT_LE(std::strlen(tiny), 2u);
  }

  PlatOsVersion v{};
  ASSERT_TRUE(plat_os_version(&v));
  EXPECT_STREQ(v.system, "Linux");
  EXPECT_GE(v.major, 3);

  EXPECT_GE(plat_processor_count(), 1);
  EXPECT_LE(plat_processor_count(), sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(plat_page_size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  uint64_t total = plat_total_physical_memory();
  EXPECT_GT(total, uint64_t{64} << 20);
  EXPECT_LE(plat_available_physical_memory(), total);
  EXPECT_GT(plat_available_virtual_memory(), 0u);
  uint64_t rss = plat_process_memory(PLAT_MEM_RESIDENT);
  EXPECT_GT(rss, 0u);
  EXPECT_GE(plat_process_memory(PLAT_MEM_PEAK_RESIDENT), rss);
  EXPECT_GE(plat_process_memory(PLAT_MEM_VIRTUAL), rss);
  EXPECT_EQ(plat_process_memory(99), 0u);
}
