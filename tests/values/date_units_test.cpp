// Date units (add, difference, part) and the numbered style pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "values/date_units.h"
#include "values_test_support.h"

namespace date_units_test {

namespace {

// Checks the two fields apart, so a failure shows whether the minute count or the microseconds
// went wrong.
void expect_same(const Timestamp64& got, const Timestamp64& want, const char* what) {
  EXPECT_EQ(got.minutes, want.minutes) << what;
  EXPECT_EQ(got.microseconds, want.microseconds) << what;
}

TEST(DateUnits, AddByUnit) {
  struct Case {
    const char* what;
    int32_t unit;
    int32_t amount;
    // The rows cover carries between the two fields and clipping to the month's end: a quarter
    // after 31 January is 30 April, and 29 February 2096 plus four years is 28 February, since
    // 2100 is no leap year. Adding milliseconds drops finer digits (10:00:00.000500 less 1 ms is
    // 9:59:59.999000), while adding seconds keeps them.
    Timestamp64 from, want;
  } cases[] = {
      {"90 s", DPU_SECOND, 90, ts(2000, 1, 1, 10, 0, 30, 500000), ts(2000, 1, 1, 10, 2, 0, 500000)},
      {"-1 ms", DPU_MILLISECOND, -1, ts(2000, 1, 1, 10, 0, 0, 500), ts(2000, 1, 1, 9, 59, 59, 999000)},
      {"-61 s", DPU_SECOND, -61, ts(2000, 1, 1, 0, 0, 0, 250), ts(1999, 12, 31, 23, 58, 59, 250)},
      {"1500 ms", DPU_MILLISECOND, 1500, ts(2000, 1, 1, 10, 0, 59, 0), ts(2000, 1, 1, 10, 1, 0, 500000)},
      {"month end", DPU_MONTH, 1, ts(2000, 1, 31, 8, 0), ts(2000, 2, 29, 8, 0)},
      {"quarter", DPU_QUARTER, 1, ts(2000, 1, 31), ts(2000, 4, 30)},
      {"quarter back", DPU_QUARTER, -4, ts(2000, 2, 29), ts(1999, 2, 28)},
      {"leap year", DPU_YEAR, 4, ts(2096, 2, 29), ts(2100, 2, 28)},
      {"day", DPU_DAY, 1, ts(1999, 12, 31, 23, 0), ts(2000, 1, 1, 23, 0)},
      {"weekday", DPU_WEEKDAY, -1, ts(2000, 3, 1), ts(2000, 2, 29)},
      {"day of year", DPU_DAYOFYEAR, 366, ts(2000, 1, 1), ts(2001, 1, 1)},
      {"week", DPU_WEEK, 2, ts(2000, 12, 25), ts(2001, 1, 8)},
      {"hour", DPU_HOUR, -25, ts(2000, 1, 1, 0, 30), ts(1999, 12, 30, 23, 30)},
      {"minute", DPU_MINUTE, 1440, ts(2000, 2, 28, 12, 0), ts(2000, 2, 29, 12, 0)},
      {"iso week adds nothing", DPU_ISO_WEEK, 5, ts(2000, 1, 1), ts(2000, 1, 1)},
      {"unknown unit", 99, 5, ts(2000, 1, 1), ts(2000, 1, 1)},
  };
  for (const Case& c : cases) {
    // date_add_by_unit changes its argument in place, so the const row is copied first.
    Timestamp64 t = c.from;
    date_add_by_unit(c.unit, c.amount, &t);
    expect_same(t, c.want, c.what);
  }
}

TEST(DateUnits, DiffByUnit) {
  struct Case {
    const char* what;
    int32_t unit;
    // The result is b measured from a, negative when b is earlier. Years, quarters and months
    // count calendar boundaries, so 31 December to 1 January is one quarter. Hours and seconds
    // count whole elapsed units: 10:59 to 12:00 is 61 minutes, hence 1.
    Timestamp64 a, b;
    // Milliseconds are cut on each side before subtracting: 0.000900 s and 1.000100 s become 0 and
    // 1000, so the answer is 1000 although 999.2 ms passed. Day of year subtracts the day numbers,
    // 1 - 366 = -365.
    int32_t want;
  } cases[] = {
      {"quarters", DPU_QUARTER, ts(2000, 12, 31), ts(2001, 1, 1), 1},
      {"quarters back", DPU_QUARTER, ts(2001, 1, 1), ts(2000, 3, 31), -4},
      {"years", DPU_YEAR, ts(2000, 12, 31), ts(2001, 1, 1), 1},
      {"months", DPU_MONTH, ts(2000, 1, 31), ts(2000, 2, 1), 1},
      {"days", DPU_DAY, ts(2000, 3, 1, 23, 59), ts(2000, 2, 28, 0, 0), -2},
      {"hours", DPU_HOUR, ts(2000, 1, 1, 10, 59), ts(2000, 1, 1, 12, 0), 1},
      {"minutes", DPU_MINUTE, ts(2000, 1, 1, 10, 0, 59), ts(2000, 1, 1, 10, 1, 0), 1},
      {"seconds", DPU_SECOND, ts(2000, 1, 1, 10, 0, 0, 900000), ts(2000, 1, 1, 10, 0, 2, 100000), 1},
      {"weekday", DPU_WEEKDAY, ts(2000, 1, 1), ts(2000, 5, 1), 0},
      // Saturday to the next day, a Sunday: a new week has started.
      {"weeks", DPU_WEEK, ts(2000, 1, 1), ts(2000, 1, 2), 1},
      {"weeks same", DPU_WEEK, ts(2000, 1, 2), ts(2000, 1, 8), 0},
      {"weeks back", DPU_WEEK, ts(2000, 1, 16), ts(2000, 1, 1), -3},
      {"day of year", DPU_DAYOFYEAR, ts(2000, 12, 31), ts(2001, 1, 1), -365},
      {"ms", DPU_MILLISECOND, ts(2000, 1, 1, 10, 0, 0, 900), ts(2000, 1, 1, 10, 0, 1, 100), 1000},
      {"ms back", DPU_MILLISECOND, ts(2000, 1, 1, 10, 0, 1, 100), ts(2000, 1, 1, 10, 0, 0, 900), -1000},
      {"ms over minutes", DPU_MILLISECOND, ts(2000, 1, 1, 10, 0, 59, 999999), ts(2000, 1, 1, 10, 2, 0, 0), 60001},
      {"iso", DPU_ISO_YEAR, ts(2000, 1, 1), ts(2010, 1, 1), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(date_diff_by_unit(c.unit, c.a, c.b), c.want) << c.what;
}

TEST(DateUnits, PartByUnit) {
  const Timestamp64 sunday = ts(2026, 12, 13, 14, 25, 36, 789123);
  // Weekday numbers start at Sunday = 1 and ISO ones at Monday = 1, so the same Sunday reads 1 and
  // 7.
  EXPECT_EQ(date_part(DPU_WEEKDAY, sunday), 1);
  EXPECT_EQ(date_part(DPU_ISO_WEEKDAY, sunday), 7);
  EXPECT_EQ(date_part(DPU_YEAR, sunday), 2026);
  EXPECT_EQ(date_part(DPU_MONTH, sunday), 12);
  EXPECT_EQ(date_part(DPU_DAY, sunday), 13);
  EXPECT_EQ(date_part(DPU_HOUR, sunday), 14);
  EXPECT_EQ(date_part(DPU_MINUTE, sunday), 25);
  EXPECT_EQ(date_part(DPU_SECOND, sunday), 36);
  EXPECT_EQ(date_part(DPU_MILLISECOND, sunday), 789);
  EXPECT_EQ(date_part(DPU_QUARTER, sunday), 4);
  // The eleven months before December 2026 hold 334 days, and 334 + 13 = 347.
  EXPECT_EQ(date_part(DPU_DAYOFYEAR, sunday), 347);
  EXPECT_EQ(date_part(99, sunday), 0);

  const Timestamp64 jan1 = ts(2021, 1, 1);  // a Friday
  // An ISO week belongs to the year that holds its Thursday. Here that is 31 December 2020, so
  // this Friday is still in week 53 of 2020.
  EXPECT_EQ(date_part(DPU_ISO_WEEK, jan1), 53);
  EXPECT_EQ(date_part(DPU_ISO_YEAR, jan1), 2020);
  EXPECT_EQ(date_part(DPU_ISO_WEEK, ts(2021, 1, 4)), 1);
  EXPECT_EQ(date_part(DPU_ISO_WEEK, ts(2024, 12, 30)), 1);  // already week 1 of 2025
  EXPECT_EQ(date_part(DPU_ISO_YEAR, ts(2024, 12, 30)), 2025);
  // 2026 begins and ends on a Thursday, which gives it 53 ISO weeks.
  EXPECT_EQ(date_part(DPU_ISO_WEEK, ts(2026, 12, 31)), 53);

  // Week of year: 2000-01-01 is a Saturday, so the Sunday after starts week 2.
  EXPECT_EQ(date_part(DPU_WEEK, ts(2000, 1, 1)), 1);
  EXPECT_EQ(date_part(DPU_WEEK, ts(2000, 1, 2)), 2);
  // This is day 366, exactly 52 weeks after the Sunday that opened week 2, so 2 + 52 = 54.
  EXPECT_EQ(date_part(DPU_WEEK, ts(2000, 12, 31)), 54);
}

TEST(DateUnits, StylePictures) {
  EXPECT_STREQ(date_style_date_picture(8), date_style_time_picture(8));
  EXPECT_STREQ(date_style_date_picture(108), date_style_time_picture(108));
  EXPECT_STREQ(date_style_date_picture(14), date_style_time_picture(14));
  EXPECT_STREQ(date_style_date_picture(114), date_style_time_picture(114));
  EXPECT_STREQ(date_style_time_picture(0), date_style_time_picture(100));
  EXPECT_STREQ(date_style_time_picture(20), date_style_time_picture(120));
  EXPECT_STREQ(date_style_time_picture(8), date_style_time_picture(20));
  // These styles have a date picture but no time picture, and adding 100 changes the date picture.
  for (int n : {1, 2, 3, 4, 5, 6, 7, 10, 11, 12}) {
    EXPECT_EQ(date_style_time_picture(n), nullptr) << n;
    EXPECT_EQ(date_style_time_picture(100 + n), nullptr) << n;
    // EXPECT_STRNE also passes when just one side is null, so the picture must be shown to exist
    // first.
    ASSERT_NE(date_style_date_picture(n), nullptr) << n;
    EXPECT_STRNE(date_style_date_picture(n), date_style_date_picture(100 + n)) << n;
  }
  for (int n : {0, 8, 9, 13, 14, 20, 21}) {
    EXPECT_STREQ(date_style_date_picture(n), date_style_date_picture(n + 100)) << n;
  }
  // Numbers at the edges of the gaps between the styles above: both lookups answer null.
  for (int n : {-1, 15, 19, 22, 99, 115, 119, 122}) {
    EXPECT_EQ(date_style_date_picture(n), nullptr) << n;
    EXPECT_EQ(date_style_time_picture(n), nullptr) << n;
  }
}

}  // namespace

}  // namespace date_units_test
