// A fixed local time for date tests, installed through the date module's test hook
// (the parsers start from today's date).
#pragma once

#include <mutex>

#include "values/date_time_internal.h"

namespace date_test_clock {

inline std::mutex& mutex() {
  static std::mutex m;
  return m;
}
inline PlatLocalTime& fixed() {
  static PlatLocalTime t{};
  return t;
}
inline bool fixed_source(PlatLocalTime* out) {
  std::lock_guard<std::mutex> g(mutex());
  *out = fixed();
  return true;
}
// From now on the date routines see `t` as the local time.
inline void set(const PlatLocalTime& t) {
  {
    std::lock_guard<std::mutex> g(mutex());
    fixed() = t;
  }
  test_date_set_local_time_source(fixed_source);
}
// Back to the platform's clock.
inline void clear() { test_date_set_local_time_source(nullptr); }

inline PlatLocalTime at(int y, int m, int d, int hh = 0, int mi = 0, int ss = 0, int ms = 0) {
  PlatLocalTime t{};
  t.year = y;
  t.month = m;
  t.day = d;
  t.hour = hh;
  t.minute = mi;
  t.second = ss;
  t.millisecond = ms;
  return t;
}

}  // namespace date_test_clock

// Fixes today's date for the life of a scope.
struct TodayIs {
  TodayIs(int y, int m, int d) { date_test_clock::set(date_test_clock::at(y, m, d)); }
  ~TodayIs() { date_test_clock::clear(); }
};
