// Calendar values: day numbers, both DateTime32 forms, the relative stored form,
// arithmetic, differences and the legacy encodings, checked against C++20 <chrono>
// (every day of years 1 to 9999) and against tables computed by Python's datetime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "date_test_clock.h"
#include "values/date_time.h"
#include "values/date_time_internal.h"
#include "values/date_units.h"
#include "values_test_support.h"
#include "common/scale_test_support.h"

namespace date_time_test {

namespace {

using namespace std::chrono;

// Compares calendar arithmetic on DateTime32 and Timestamp64 with fixed values at the edges and
// with two independent calendars. A DateTime32 counts minutes up to the end of 7910 and holds a
// flagged day number from 7911 on, so many cases sit at that change of form, at the ends of years
// 1 to 9999 and at the 1600 origin of the stored form. The two large comparisons sample their
// input by the shared test scale and stop after about twenty failures. The clock tests replace the
// local time and must put the platform's clock back.
struct Ymd {
  int y, m, d, hh, mi;
};
// The parts count months from 0, so 1 is added to get the calendar month.
Ymd ymd_of(DateTime32 v) {
  DateParts p;
  date_to_parts(v, &p);
  return Ymd{p.year, p.month + 1, p.day, p.hour, p.minute};
}
// Makes a wrong result readable in a failure message, whichever of the two forms the value has.
std::string show(DateTime32 v) {
  Ymd x = ymd_of(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", x.y, x.m, x.d, x.hh, x.mi);
  return buf;
}

TEST(DateValues, FixedPoints) {
  // 0001-01-01 is day 307, and 307 * 1440 minutes is 442080. The values below it leave room for a
  // bare time of day, such as the 630 checked further down.
  EXPECT_EQ(date_from_ymd(1, 1, 1), 307u * 1440);
  EXPECT_EQ(date_day_number(date_from_ymd(2, 29, 1600)), 584388u);
  EXPECT_EQ(date_from_ymd(2, 29, 1600), DATE_RELATIVE_ORIGIN);
  EXPECT_EQ(date_day_number(date_from_ymd(1, 1, 1900)), 693902u);
  // These are the last minute value and the first date-only value. 0xF82C169E keeps day number
  // 0x2C169E = 2889374 in its low bits, and being larger than 0xF7FF38BF it lets plain comparison
  // order dates across the change of form.
  EXPECT_EQ(date_from_ymd(12, 31, 7910) + 1439, 0xF7FF38BFu);
  EXPECT_EQ(date_from_ymd(1, 1, 7911), 0xF82C169Eu);
  EXPECT_EQ(date_day_number(date_from_ymd(12, 31, 9999)), 3652365u);
  // Year 0 lies outside the calendar and gives 0, the value for no date.
  EXPECT_EQ(date_from_ymd(5, 5, 0), 0u);
  DateParts p;
  date_to_parts(date_from_ymd(12, 13, 2026), &p);
  EXPECT_EQ(p.weekday, 0);  // a Sunday
  date_to_parts(0, &p);
  EXPECT_EQ(p.year, 0);
  EXPECT_EQ(p.day, 0);
  // A time without a date keeps its minute of day.
  p = DateParts{};
  p.hour = 10;
  p.minute = 30;
  EXPECT_EQ(date_from_parts(p), 630u);
  // Month carried into the year, both ways.
  EXPECT_EQ(date_from_year_month_day(2000, 13, 1), date_from_ymd(1, 1, 2001));
  // Month 0 is the month before January. Month -11 is twelve months before month 1, so the next
  // case lands in January 1999.
  EXPECT_EQ(date_from_year_month_day(2000, 0, 1), date_from_ymd(12, 1, 1999));
  EXPECT_EQ(date_from_year_month_day(2000, -11, 5), date_from_ymd(1, 5, 1999));
}

// Every day of years 1 to 9999 against <chrono>: day number, form, parts, weekday, day of
// year, ISO week, relative round trip and month/year arithmetic with month-end clamping.
TEST(DateValues, EveryDayAgreesWithChrono) {
  const sys_days first = year{1} / January / 1;
  const sys_days final_day = year{9999} / December / 31;
  int failures = 0;
  // The limit of 20 failures keeps one systematic error from printing a message for millions of
  // days.
  for (sys_days d = first; d <= final_day && failures < 20; d += days{1}) {
    // The last day is checked at any sampling scale, because it is the upper end of the calendar.
    if (!rowan_test::sampled(uint64_t((d - first).count())) && d != final_day) continue;
    const year_month_day ymd{d};
    const int y = int(ymd.year());
    const unsigned m = unsigned(ymd.month());
    const unsigned dd = unsigned(ymd.day());
    // The expected day number is the distance from 0001-01-01 plus 307, computed without the code
    // under test.
    const uint32_t n = 307 + uint32_t((d - first).count());
    const DateTime32 v = date_from_ymd(m, dd, uint32_t(y));
    const uint32_t want_form = y >= 7911 ? (DATE_ONLY_FLAG | n) : n * 1440;
    DateParts p;
    date_to_parts(v, &p);
    const weekday wd{d};
    const auto doy = (d - sys_days{ymd.year() / January / 1}).count();
    // An ISO week belongs to the year that holds its Thursday. Saturday 2000-01-01 has ISO weekday
    // 6, so going back 5 days and on 3 gives Thursday 1999-12-30. That is day 363 of 1999 counted
    // from 0, and 363 / 7 + 1 makes it week 52 of 1999.
    const sys_days thursday = d - days{wd.iso_encoding() - 1} + days{3};
    const year iso_year = year_month_day{thursday}.year();
    const auto iso_week = (thursday - sys_days{iso_year / January / 1}).count() / 7 + 1;
    uint32_t week, iy;
    date_iso_week(v, &week, &iy);
    Timestamp64 ts{v, 0};

    // Two ways of counting meet here. The parts have day_of_year from 0 and weekday from 0 for
    // Sunday, while DPU_DAYOFYEAR starts at 1 and the ISO weekday runs from 1 for Monday to 7.
    bool ok = v == want_form && date_day_number(v) == n && p.year == y && p.month + 1u == m && p.day == dd &&
              p.weekday == wd.c_encoding() && p.day_of_year == doy && week == uint32_t(iso_week) &&
              iy == uint32_t(int(iso_year)) && date_part(DPU_ISO_WEEKDAY, ts) == int(wd.iso_encoding()) &&
              date_part(DPU_DAYOFYEAR, ts) == doy + 1 &&
              date_from_epoch_minutes(date_to_epoch_minutes(v)) == v;

    for (int k : {1, -1, 13}) {
      year_month_day target = ymd + months{k};
      // Adding months in <chrono> keeps the day, so 31 January plus one month is an invalid 31
      // February. Taking the last day of the target month gives the clamped result expected of
      // date_add_months.
      if (!target.ok()) target = year_month_day{target.year() / target.month() / std::chrono::last};
      // Targets outside the calendar have no day number to compare; ArithmeticEdges checks that
      // they give 0.
      if (int(target.year()) < 1 || int(target.year()) > 9999) continue;
      const sys_days want{target};
      ok = ok && date_day_number(date_add_months(v, k)) == 307 + uint32_t((want - first).count());
    }
    year_month_day next_year = ymd + years{1};
    // Only 29 February can become invalid when one year is added, and it turns into 28 February.
    if (!next_year.ok()) next_year = year_month_day{next_year.year() / next_year.month() / std::chrono::last};
    if (int(next_year.year()) <= 9999) {
      ok = ok && date_day_number(date_add_years(v, 1)) == 307 + uint32_t((sys_days{next_year} - first).count());
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "day " << y << "-" << m << "-" << dd << " value " << v << " parts " << p.year << "-"
                    << p.month + 1 << "-" << int(p.day) << " weekday " << int(p.weekday) << " iso " << iy
                    << "-W" << week;
    }
  }
}

TEST(DateValues, RelativeForm) {
  // The stored form is an unsigned count of minutes from 1600-02-29, so the minute before the
  // origin wraps to 0xFFFFFFFF.
  EXPECT_EQ(date_to_epoch_minutes(date_from_ymd(2, 29, 1600)), 0u);
  EXPECT_EQ(date_to_epoch_minutes(date_from_ymd(2, 28, 1600) + 1439), 0xFFFFFFFFu);
  // A date-only value is not stored as a plain difference: 0xF82C169E minus the origin 0x32288E80
  // would be 0xC603881E, and the stored number is one less.
  EXPECT_EQ(date_to_epoch_minutes(date_from_ymd(1, 1, 7911)), 0xC603881Du);
  EXPECT_EQ(date_from_epoch_minutes(0), date_from_ymd(2, 29, 1600));
  EXPECT_EQ(date_from_epoch_minutes(0xFFFFFFFFu), date_from_ymd(2, 28, 1600) + 1439);
  EXPECT_EQ(date_from_epoch_minutes(0xC603881Du), date_from_ymd(1, 1, 7911));
  // The first date-only day and 0001-01-01 land on the two ends of the pre-1600 and
  // date-only bands.
  EXPECT_EQ(date_to_epoch_minutes(date_from_ymd(1, 1, 1)), 307u * 1440 - DATE_RELATIVE_ORIGIN);
  // 0xCDD77180 is 0 minus the origin modulo 2^32. 0001-01-01 lies 442080 above it, at 0xCDDE3060,
  // and so stays clear of the first date-only number, 0xC603881D.
  EXPECT_GE(date_to_epoch_minutes(date_from_ymd(1, 1, 1)), 0xCDD77180u);
  // Every minute of a few days across the 1600 origin and the 7910/7911 edge round-trips.
  for (DateTime32 v = DATE_RELATIVE_ORIGIN - 3000; v < DATE_RELATIVE_ORIGIN + 3000; ++v) {
    ASSERT_EQ(date_from_epoch_minutes(date_to_epoch_minutes(v)), v);
  }
  // The range must end at the last minute value: adding 1 to it does not give the next date,
  // because the date-only form begins at a different number.
  for (DateTime32 v = DATE_LAST_NORMAL_VALUE - 3000; v <= DATE_LAST_NORMAL_VALUE; ++v) {
    ASSERT_EQ(date_from_epoch_minutes(date_to_epoch_minutes(v)), v);
  }
}

TEST(DateValues, ArithmeticEdges) {
  // The day is clamped to the length of the target month, while the time of day is kept.
  EXPECT_EQ(date_add_months(at(2000, 1, 31), 1), at(2000, 2, 29));
  EXPECT_EQ(date_add_months(at(1999, 1, 31), 1), at(1999, 2, 28));
  EXPECT_EQ(date_add_months(at(2000, 3, 31, 10, 30), -1), at(2000, 2, 29, 10, 30));
  EXPECT_EQ(date_add_months(at(2000, 1, 15), -13), at(1998, 12, 15));
  EXPECT_EQ(date_add_years(at(2000, 2, 29), 1), at(2001, 2, 28));
  EXPECT_EQ(date_add_years(at(2000, 2, 29, 23, 59), 4), at(2004, 2, 29, 23, 59));
  EXPECT_EQ(date_add_years(at(2000, 2, 29), 100), at(2100, 2, 28));  // 2100 is not a leap year
  EXPECT_EQ(date_add_weeks(at(2000, 1, 1), 1), at(2000, 1, 8));
  EXPECT_EQ(date_add_hours(at(2000, 1, 1), -1), at(1999, 12, 31, 23, 0));

  // The date-only form: hours and minutes move it by whole days, truncating toward zero.
  const DateTime32 d7911 = date_from_ymd(1, 1, 7911);
  // One hour back is 0 whole days, so the value stays. Rounding down would move it into 7910.
  EXPECT_EQ(date_add_hours(d7911, -1), d7911);
  EXPECT_EQ(date_add_hours(d7911, 24), date_from_ymd(1, 2, 7911));
  EXPECT_EQ(date_add_days(d7911, 1), date_from_ymd(1, 2, 7911));
  EXPECT_EQ(date_add_weeks(d7911, 1), date_from_ymd(1, 8, 7911));
  EXPECT_EQ(date_add_months(date_from_ymd(1, 31, 7912), 1), date_from_ymd(2, 29, 7912));
  // Crossing 7910/7911 gives the form of the target year, so that values keep their order.
  EXPECT_EQ(date_add_minutes(d7911, -1440), at(7910, 12, 31));
  // Noon is lost on the way, as a date in 7911 has no place for a time.
  EXPECT_EQ(date_add_days(at(7910, 12, 31, 12, 0), 1), d7911);
  EXPECT_LT(date_add_days(d7911, -1), d7911);
  EXPECT_EQ(date_add_years(at(7910, 6, 1, 8, 0), 1), date_from_ymd(6, 1, 7911));
  // Leaving years 1 to 9999 gives no date instead of a wrapped value.
  EXPECT_EQ(date_add_days(at(1, 1, 1), -1), 0u);
  EXPECT_EQ(date_add_days(date_from_ymd(12, 31, 9999), 1), 0u);
  // 2000 + 8000 = 10000 is the first year past the calendar.
  EXPECT_EQ(date_add_years(at(2000, 1, 1), 8000), 0u);
  EXPECT_EQ(date_add_months(at(1, 1, 1), -1), 0u);
  EXPECT_EQ(date_add_minutes(at(1, 1, 1), -1), 0u);

  Timestamp64 t{at(2000, 1, 1, 10, 0), 59999999};
  // 59999999 is the last microsecond of a minute, so adding 1 must carry into minutes and taking
  // it away again must borrow. The microseconds stay within 0 to 59999999.
  date_timestamp_add_microseconds(&t, 1);
  EXPECT_EQ(t.minutes, at(2000, 1, 1, 10, 1));
  EXPECT_EQ(t.microseconds, 0u);
  date_timestamp_add_microseconds(&t, -1);
  EXPECT_EQ(t.minutes, at(2000, 1, 1, 10, 0));
  EXPECT_EQ(t.microseconds, 59999999u);
  // 86400 seconds are exactly one day, so only the minutes move.
  date_timestamp_add_seconds(&t, -3600 * 24);
  EXPECT_EQ(t.minutes, at(1999, 12, 31, 10, 0));
  EXPECT_EQ(t.microseconds, 59999999u);
  // 59999999 + 1000000 = 60999999, which carries one minute and leaves 999999.
  date_timestamp_add_seconds(&t, 1);
  EXPECT_EQ(t.minutes, at(1999, 12, 31, 10, 1));
  EXPECT_EQ(t.microseconds, 999999u);
}

TEST(DateValues, DifferenceEdges) {
  // a counts minutes and b is a flagged day number, so subtracting the raw values would mix two
  // units. The functions have to bring both to the same scale first.
  const DateTime32 a = at(7910, 12, 31), b = date_from_ymd(1, 1, 7911);
  EXPECT_EQ(date_hours_between(a, b), 24);
  EXPECT_EQ(date_minutes_between(a, b), 1440);
  EXPECT_EQ(date_days_between(a, b), 1);
  EXPECT_EQ(date_days_between(b, a), -1);
  // 13 days hold one whole week in either direction; the result is cut toward zero, so the reverse
  // is -1 and not -2.
  EXPECT_EQ(date_weeks_between(at(2000, 1, 1), at(2000, 1, 14)), 1);
  EXPECT_EQ(date_weeks_between(at(2000, 1, 14), at(2000, 1, 1)), -1);
  EXPECT_EQ(date_hours_between(at(2000, 1, 1, 10, 59), at(2000, 1, 1, 9, 0)), -1);
  // 9998 years of 12 months plus 11 months make 119987.
  EXPECT_EQ(date_months_between(at(1, 1, 1), date_from_ymd(12, 31, 9999)), 119987);  // past 16 bits
  EXPECT_EQ(date_years_between(date_from_ymd(12, 31, 9999), at(1, 1, 1)), -9998);
  // The whole calendar in minutes does not fit 32 bits.
  EXPECT_EQ(date_minutes_between(at(1, 1, 1), at(7910, 12, 31, 23, 59)),
            int64_t(DATE_LAST_NORMAL_VALUE) - 307 * 1440);
  Timestamp64 x{at(2000, 1, 1, 10, 0), 500000}, y{at(2000, 1, 1, 10, 1), 0};
  EXPECT_EQ(date_timestamp_seconds_between(x, y), 59);
  // Seconds round down, not toward zero, so swapping the arguments does more than change the sign:
  // 59.5 s gives 59 one way and -60 the other.
  EXPECT_EQ(date_timestamp_seconds_between(y, x), -60);  // -59.5 s, borrowing a minute
}

// ---- Python oracle ----

std::string oracle_path() {
  // The script is looked up next to this source, by the path the compiler was given. If that path
  // has no slash, find_last_of returns npos, npos + 1 is 0 and the bare script name is used.
  std::string file = __FILE__;
  return file.substr(0, file.find_last_of('/') + 1) + "date_oracle.py";
}

// Returns what the script prints, one entry a line. A pipe that cannot be opened gives an empty
// list, and a missing interpreter also shows only as missing lines, so the caller must check the
// count. A line that does not fit the 512-byte buffer would arrive as several entries.
std::vector<std::string> run_oracle() {
  std::vector<std::string> lines;
  // The single quotes keep a path with spaces in one piece when the shell reads the command.
  std::string cmd = "python3 '" + oracle_path() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  pclose(pipe);
  return lines;
}

// Bytes are written in memory order, high half first, so a wrong byte order in an encoding shows
// up in the text.
std::string hex_of(const uint8_t* b, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

TEST(DateValues, AgreesWithPythonDatetime) {
  std::vector<std::string> lines = run_oracle();
  // Without a table the loop below would find no mismatch, so this stops at once and names the
  // command to try.
  ASSERT_GT(lines.size(), 100000u) << "python3 " << oracle_path() << " gave no table";
  size_t checked = 0, row = 0;
  int failures = 0;
  for (const std::string& line : lines) {
    if (failures > 20) break;
    // row advances for skipped lines too, so the sample depends only on the position in the table.
    if (!rowan_test::sampled(row++)) continue;
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "ADDMONTHS" || kind == "ADDYEARS") {
      int y, m, d, k, ey, em, ed;
      in >> y >> m >> d >> k >> ey >> em >> ed;
      DateTime32 v = date_from_ymd(uint32_t(m), uint32_t(d), uint32_t(y));
      DateTime32 r = kind == "ADDMONTHS" ? date_add_months(v, k) : date_add_years(v, k);
      // An expected year of 0 marks a result outside the calendar, for which the functions must
      // return 0.
      DateTime32 want = ey == 0 ? 0 : date_from_ymd(uint32_t(em), uint32_t(ed), uint32_t(ey));
      if (r != want) {
        ++failures;
        ADD_FAILURE() << line << " gave " << show(r);
      }
    } else if (kind == "DIFF") {
      int a[7], b[7];
      for (int& f : a) in >> f;
      for (int& f : b) in >> f;
      // Microseconds need 64 bits here: a single year is already about 3.2 * 10^13.
      long long days, hours, minutes, seconds, months, years, micros;
      in >> days >> hours >> minutes >> seconds >> months >> years >> micros;
      Timestamp64 ta = ts(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      Timestamp64 tb = ts(b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
      bool ok = date_days_between(ta.minutes, tb.minutes) == days &&
                date_hours_between(ta.minutes, tb.minutes) == hours &&
                date_minutes_between(ta.minutes, tb.minutes) == minutes &&
                date_timestamp_seconds_between(ta, tb) == seconds &&
                date_months_between(ta.minutes, tb.minutes) == months &&
                date_years_between(ta.minutes, tb.minutes) == years;
      // Adding the difference in microseconds to the first gives the second.
      Timestamp64 moved = ta;
      // This ties addition to subtraction: carries through minutes and days must end exactly at
      // the second timestamp.
      date_timestamp_add_microseconds(&moved, micros);
      ok = ok && moved.minutes == tb.minutes && moved.microseconds == tb.microseconds;
      if (!ok) {
        ++failures;
        ADD_FAILURE() << line;
      }
    } else if (kind == "ISO") {
      int y, m, d, iy, iw, iwd, week;
      in >> y >> m >> d >> iy >> iw >> iwd >> week;
      Timestamp64 t{date_from_ymd(uint32_t(m), uint32_t(d), uint32_t(y)), 0};
      // DPU_WEEK is compared with a column of its own, separate from the ISO week.
      if (date_part(DPU_ISO_YEAR, t) != iy || date_part(DPU_ISO_WEEK, t) != iw ||
          date_part(DPU_ISO_WEEKDAY, t) != iwd || date_part(DPU_WEEK, t) != week) {
        ++failures;
        ADD_FAILURE() << line << " gave " << date_part(DPU_ISO_YEAR, t) << "-W" << date_part(DPU_ISO_WEEK, t);
      }
    } else if (kind == "LEGACY") {
      int f[7];
      std::string four, eight;
      for (int& x : f) in >> x;
      in >> four >> eight;
      Timestamp64 t = ts(f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
      DateParts p;
      date_timestamp_to_parts(t, &p);
      uint8_t b4[4], b8[8];
      // An assertion is used because the buffers are uninitialised and would be meaningless to
      // compare if the conversion failed.
      ASSERT_TRUE(date_parts_to_legacy(p, b4, 4, false));
      ASSERT_TRUE(date_parts_to_legacy(p, b8, 8, false));
      bool ok = hex_of(b4, 4) == four && hex_of(b8, 8) == eight;
      // Reading back gives the same date and time, to the 1/300 s the form holds.
      DateParts back;
      // The 8-byte form begins in 1753 and replaces earlier dates by its first day, so those
      // cannot be read back.
      if (f[0] >= 1753) {
        // One tick is about 3333.3 microseconds, so the value read back may be lower by up to that
        // much. The subtraction is unsigned: a value read back higher would wrap to a huge number
        // and fail. The && order keeps back from being read when the conversion fails.
        ok = ok && date_legacy_to_parts(b8, 8, &back, false) && back.year == p.year && back.month == p.month &&
             back.day == p.day && back.day_of_year == p.day_of_year && back.weekday == p.weekday &&
             back.hour == p.hour && back.minute == p.minute && back.second == p.second &&
             p.microseconds - back.microseconds < 3334;
      }
      if (!ok) {
        ++failures;
        ADD_FAILURE() << line << " gave " << hex_of(b4, 4) << " " << hex_of(b8, 8);
      }
    } else {
      continue;
    }
    ++checked;
  }
  // A sampled run checks about scale * the rows; half of that is the floor.
  EXPECT_GT(checked, rowan_test::test_scale() < 1.0 ? rowan_test::scaled(200000u) / 2 : 200000u);
}

TEST(DateValues, LegacyEncodings) {
  DateParts p;
  // This is one minute before the first day of the 4-byte form, 1900-01-01. The result is day 0 at
  // minute 0, so 23:59 is dropped as well.
  date_to_parts(at(1899, 12, 31, 23, 59), &p);
  uint8_t b[8];
  ASSERT_TRUE(date_parts_to_legacy(p, b, 4, false));
  EXPECT_EQ(hex_of(b, 4), "00000000");
  // 2079-06-06 is day 65535 = 0xffff counted from 1900-01-01. The day after is held at that limit
  // with its time set to 0.
  date_to_parts(at(2079, 6, 7, 10, 0), &p);
  ASSERT_TRUE(date_parts_to_legacy(p, b, 4, false));
  EXPECT_EQ(hex_of(b, 4), "ffff0000");
  // The last day of the 4-byte form keeps its time.
  date_to_parts(at(2079, 6, 6, 10, 0), &p);
  ASSERT_TRUE(date_parts_to_legacy(p, b, 4, true));
  EXPECT_EQ(hex_of(b, 4), "ffff0258");  // big-endian: day, then 600 minutes
  DateParts back;
  ASSERT_TRUE(date_legacy_to_parts(b, 4, &back, true));
  EXPECT_EQ(back.year, 2079);
  EXPECT_EQ(back.month, 5);
  EXPECT_EQ(back.day, 6);
  EXPECT_EQ(back.hour, 10);
  // The 8-byte form: before 1753 becomes 1753-01-01 00:00; big-endian words.
  date_to_parts(at(1700, 5, 5, 5, 5), &p);
  ASSERT_TRUE(date_parts_to_legacy(p, b, 8, true));
  EXPECT_EQ(hex_of(b, 8), "ffff2e4600000000");
  ASSERT_TRUE(date_legacy_to_parts(b, 8, &back, true));
  EXPECT_EQ(back.year, 1753);
  EXPECT_EQ(back.day_of_year, 0);
  // Sizes other than 4 and 8, times past one day and days outside the calendar are refused.
  EXPECT_FALSE(date_parts_to_legacy(p, b, 6, false));
  // With the low byte first, 0xA0 0x05 is 0x05A0 = 1440, one more than the last minute of a day.
  const uint8_t bad_minutes[4] = {0, 0, 0xA0, 0x05};  // 1440 minutes
  EXPECT_FALSE(date_legacy_to_parts(bad_minutes, 4, &back, false));
  // 0x018B8400 is 86400 * 300, the first tick count past a full day.
  const uint8_t bad_ticks[8] = {0, 0, 0, 0, 0x00, 0x84, 0x8B, 0x01};  // 25,920,000 ticks
  EXPECT_FALSE(date_legacy_to_parts(bad_ticks, 8, &back, false));
  // Day 0x7FFFFFFF is the largest signed 32-bit number, so adding a base day to it must not wrap
  // round to a valid date.
  const uint8_t bad_day[8] = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
  EXPECT_FALSE(date_legacy_to_parts(bad_day, 8, &back, false));
  EXPECT_FALSE(date_legacy_to_parts(bad_day, 5, &back, false));
}

// ---- clock ----

bool date_parts_valid_for_test(const DateParts& p) {
  // Written out without date_parts_valid, so the clock's result is judged independently of it. The
  // month is tested before its length is looked up, so the lookup gets only 0 to 11.
  return p.year >= 1 && p.month < 12 && p.day >= 1 && p.day <= date_month_length(p.year, p.month) &&
         p.hour < 24 && p.minute < 60 && p.second < 60 && p.microseconds < 1000000 && p.weekday < 7;
}

TEST(DateClock, TickExtensionCarriesOverTheWrap) {
  // Low 7 bits dropped, bit 31 ignored, and 128 ms steps.
  EXPECT_EQ(date_tick_extend(0, 0x12345), 0x12300u);
  EXPECT_EQ(date_tick_extend(0x12300, 0x800123FFu), 0x12380u);
  // Bits 7..30 fell back by far: the tick wrapped, and the value goes on rising.
  const uint64_t before = 0x7FFFFF00u;
  const uint64_t after = date_tick_extend(before, 0x00000100u);
  EXPECT_EQ(after, 0x80000100u);
  EXPECT_EQ(date_tick_extend(0x1FFFFFF00ull, 0x80u), 0x200000080ull);
  // A small step back (a tick read late by another thread) is not a wrap.
  EXPECT_EQ(date_tick_extend(0x10000, 0x8000u), 0x8000u);
}

TEST(DateClock, LocalTimeAndTickTimestamps) {
  date_test_clock::set(date_test_clock::at(2026, 12, 14, 10, 20, 30, 456));
  DateParts p;
  date_local_now_parts(&p);
  EXPECT_EQ(p.year, 2026);
  EXPECT_EQ(p.month, 11);
  EXPECT_EQ(p.day, 14);
  EXPECT_EQ(p.weekday, 1);
  // Counted from 0: 334 days before December plus 13 give 347.
  EXPECT_EQ(p.day_of_year, 347);
  EXPECT_EQ(p.second, 30);
  EXPECT_EQ(p.microseconds, 456000u);
  EXPECT_EQ(date_now(), at(2026, 12, 14, 10, 20));
  EXPECT_EQ(date_today(), at(2026, 12, 14));
  Timestamp64 now;
  date_now_timestamp(&now);
  // Seconds and milliseconds are joined within the minute: 30 s and 456 ms are 30456000
  // microseconds.
  EXPECT_EQ(now.microseconds, 30456000u);
  date_parts_today(&p);
  EXPECT_EQ(p.hour + p.minute + p.second + p.microseconds, 0u);
  EXPECT_EQ(p.day, 14);
  // The fixed source has to go first, or the checks below would read it instead of the platform's
  // clock.
  date_test_clock::clear();

  // The platform clock: a date within this century and an offset that is whole minutes.
  date_local_now_parts(&p);
  EXPECT_GE(p.year, 2020);
  EXPECT_EQ(date_parts_valid_for_test(p), true);
  EXPECT_EQ(date_utc_offset_seconds() % 60, 0);
  // Time zones reach from UTC-12 to UTC+14, so 14 hours bounds both signs.
  EXPECT_LE(std::abs(date_utc_offset_seconds()), 14 * 3600);

  Timestamp64 t;
  date_tick_to_timestamp(0, &t);
  EXPECT_EQ(t.minutes, 0u);
  EXPECT_EQ(t.microseconds, 0u);
  const uint64_t first = date_tick_clock();
  Timestamp64 base;
  date_tick_to_timestamp(first, &base);
  // Ticks are milliseconds, so 61500 is 61.5 s: 61 whole seconds, but 61500000 microseconds with
  // no loss.
  date_tick_to_timestamp(first + 61500, &t);
  EXPECT_EQ(date_timestamp_seconds_between(base, t), 61);
  EXPECT_EQ((uint64_t(t.minutes - base.minutes) * 60000000 + t.microseconds) - base.microseconds, 61500000u);
}

TEST(DateClock, StopwatchAccumulates) {
  Stopwatch sw{0, 0};
  stopwatch_start(&sw);
  stopwatch_stop(&sw);
  const uint64_t once = sw.total;
  stopwatch_start(&sw);
  stopwatch_stop(&sw);
  // The totals may be equal, since a start and stop can fall on the same counter value; a restart
  // must only keep what was gathered before.
  EXPECT_GE(sw.total, once);
  // Setting the total by hand makes the conversion to seconds exact and independent of how long
  // the test ran.
  sw.total = 2500000000ull;  // 2.5 s of a 1 GHz counter
  EXPECT_DOUBLE_EQ(stopwatch_seconds(&sw), 2.5);
}

}  // namespace

}  // namespace date_time_test
