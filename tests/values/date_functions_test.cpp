// The date and time built-in functions: adding units (month-end clamping, leap days),
// differences in a unit with their 32-bit refusal limits, parts, names, the precision
// option, the hexadecimal functions; and a table of random cases from
// date_functions_oracle.py (Python datetime).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "function_call.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "values/date_functions.h"
#include "values/date_units.h"
#include "values_test_support.h"
#include "common/scale_test_support.h"

void test_db_set_block_limit(uint32_t limit);
void test_db_set_month_name_fix(bool on);

namespace date_functions_test {

namespace {

// Option values by option number, filled in by the tests. SetUp empties it, so a test sees only
// the options it sets itself.
std::map<int, uint32_t> g_options;
// Reads the map at the moment of the call, so a test can change an option after SetUp has
// installed this source. An option with no entry reads as 0.
uint32_t option_source(int n) {
  auto it = g_options.find(n);
  return it == g_options.end() ? 0 : it->second;
}

class DateFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  // The error state is cleared as well, because some tests compare the current error row and must
  // not see one raised by an earlier test.
  void SetUp() override {
    g_options.clear();
    test_date_set_option_source(option_source);
    err_clear();
  }
  // Removes the source again, so code that runs after the test no longer reads this file's map.
  void TearDown() override { test_date_set_option_source(nullptr); }
};

// Midnight of the given date as a bare DateTime32, the minute count that date operands and date
// results carry.
DateTime32 day(int y, int m, int d) { return ts(y, m, d).minutes; }

// Turns a timestamp into fixed-width text, so one string comparison covers the fields down to the
// microsecond and a failure prints readable dates. The month in DateParts counts from 0, hence the
// + 1: February is stored as 1 and printed as 02.
std::string show(const Timestamp64& t) {
  DateParts p;
  date_timestamp_to_parts(t, &p);
  char s[64];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d.%06u", p.year, p.month + 1, p.day, p.hour, p.minute,
                p.second, p.microseconds);
  return s;
}

// ---- adding ----

TEST_F(DateFunctions, AddingMonthsAndYearsClampsToTheMonthEnd) {
  // A row is a routine, a start, a signed count and the expected end. The month is moved first and
  // the day is then cut to that month's length: 2000-05-31 less 3 months would be February 31 and
  // becomes February 29. The time of day stays. Going back 12 * 2003 months from 2004 lands in
  // year 1, the first year of the calendar.
  struct Case {
    ExprRoutine routine;
    Timestamp64 from;
    int count;
    Timestamp64 expected;
  } cases[] = {
      {bif_add_months, ts(2004, 1, 31, 10, 30), 1, ts(2004, 2, 29, 10, 30)},   // leap February
      {bif_add_months, ts(2003, 1, 31), 1, ts(2003, 2, 28)},
      {bif_add_months, ts(2003, 3, 31), -1, ts(2003, 2, 28)},
      {bif_add_months, ts(2000, 5, 31), -3, ts(2000, 2, 29)},                  // 2000 is leap
      {bif_add_months, ts(1900, 1, 29), 1, ts(1900, 2, 28)},                   // 1900 is not
      {bif_add_months, ts(2004, 12, 31), 2, ts(2005, 2, 28)},
      {bif_add_months, ts(2004, 8, 31), 1, ts(2004, 9, 30)},
      {bif_add_months, ts(2004, 1, 15), -12 * 2003, ts(1, 1, 15)},
      {bif_add_years, ts(2000, 2, 29, 23, 59), 1, ts(2001, 2, 28, 23, 59)},
      {bif_add_years, ts(2000, 2, 29), 4, ts(2004, 2, 29)},
      {bif_add_years, ts(2000, 2, 29), 100, ts(2100, 2, 28)},
      {bif_add_years, ts(2000, 2, 29), 400, ts(2400, 2, 29)},
      {bif_add_years, ts(2004, 2, 29), -1, ts(2003, 2, 28)},
      {bif_add_weeks, ts(2004, 2, 26, 8), 1, ts(2004, 3, 4, 8)},
      {bif_add_weeks, ts(2005, 1, 1), -1, ts(2004, 12, 25)},
  };
  for (const Case& c : cases) {
    FunctionCall call(TYPE_TIMESTAMP);
    // Weeks are counted with an INT operand, months and years with a SMALLINT, so the operand type
    // is picked from the routine.
    call.timestamp_arg(c.from).int_arg(c.count, c.routine == bif_add_weeks ? TYPE_INT : TYPE_SMALLINT);
    call.run(c.routine);
    // Stops at a null result, since the comparison after it needs a value.
    ASSERT_FALSE(call.is_null()) << show(c.from) << " + " << c.count;
    EXPECT_EQ(show(call.timestamp()), show(c.expected)) << show(c.from) << " + " << c.count;
  }
}

// Three ways out of years 1 to 9999: 9000 + 1000 gives year 10000, one month before January of
// year 1 falls in year 0, and so does the day before 0001-01-01. The result is null, not a clamped
// date. bif_add_years and bif_add_months take the date first, while bif_date_add_unit takes unit,
// count, date.
TEST_F(DateFunctions, AddingOutsideTheCalendarIsNull) {
  FunctionCall years(TYPE_TIMESTAMP);
  years.timestamp_arg(ts(9000, 1, 1)).int_arg(1000, TYPE_SMALLINT).run(bif_add_years);
  EXPECT_TRUE(years.is_null());
  FunctionCall months(TYPE_DATE);
  months.date_arg(day(1, 1, 31)).int_arg(-1, TYPE_SMALLINT).run(bif_add_months);
  EXPECT_TRUE(months.is_null());
  FunctionCall unit(TYPE_TIMESTAMP);
  unit.int_arg(DPU_DAY).int_arg(-1).timestamp_arg(ts(1, 1, 1)).run(bif_date_add_unit);
  EXPECT_TRUE(unit.is_null());
}

// The same four routines serve three forms, told apart by the operands and the result type: one
// date gives a count, a date and an integer give a moved date, and two dates give a difference.
TEST_F(DateFunctions, DaysHoursMinutesAndSecondsAddOrCount) {
  // One operand: counts since day 0.
  FunctionCall days1(TYPE_INT);
  // 0001-01-01 is not day 0 itself; its count is DATE_FIRST_DAY, and the hour and second counts
  // below start from the same offset.
  days1.date_arg(day(1, 1, 1)).run(bif_days);
  EXPECT_EQ(days1.node()->value.i32, int32_t(DATE_FIRST_DAY));
  FunctionCall hours1(TYPE_INT);
  // Only whole hours count: 05:59 adds 5 to the hours of the days before it.
  hours1.timestamp_arg(ts(1, 1, 1, 5, 59)).run(bif_hours);
  EXPECT_EQ(hours1.node()->value.i32, int32_t(DATE_FIRST_DAY * 24 + 5));
  FunctionCall seconds1(TYPE_UNSIGNED_BIGINT);
  // One minute and two seconds make the 62; the 999999 microseconds are dropped, not rounded up.
  // The total runs to tens of billions for present-day dates, so this form needs a 64-bit result.
  seconds1.timestamp_arg(ts(1, 1, 1, 0, 1, 2, 999999)).run(bif_seconds);
  EXPECT_EQ(seconds1.node()->value.i64, int64_t(DATE_FIRST_DAY) * 86400 + 62);

  // Timestamp result: adds.
  FunctionCall add_days(TYPE_TIMESTAMP);
  add_days.timestamp_arg(ts(2004, 2, 28, 12, 0, 5, 7)).int_arg(1).run(bif_days);
  EXPECT_EQ(show(add_days.timestamp()), show(ts(2004, 2, 29, 12, 0, 5, 7)));
  FunctionCall add_hours(TYPE_TIMESTAMP);
  add_hours.timestamp_arg(ts(2004, 2, 29, 23)).int_arg(2).run(bif_hours);
  EXPECT_EQ(show(add_hours.timestamp()), show(ts(2004, 3, 1, 1)));
  FunctionCall add_minutes_time(TYPE_TIME);
  // 23:50 plus 20 minutes passes midnight. A TIME result keeps only the time of day, so the new
  // date is lost and 10 minutes remain.
  add_minutes_time.timestamp_arg(ts(2004, 2, 29, 23, 50)).int_arg(20).run(bif_minutes);
  EXPECT_EQ(add_minutes_time.timestamp().minutes, 10u);  // the minute of day of 03-01 00:10
  FunctionCall add_seconds(TYPE_TIMESTAMP);
  // 59.5 seconds plus 1 must carry through minute, hour, day, month and year, and the half second
  // must survive the carry.
  add_seconds.timestamp_arg(ts(1999, 12, 31, 23, 59, 59, 500000)).int_arg(1).run(bif_seconds);
  EXPECT_EQ(show(add_seconds.timestamp()), show(ts(2000, 1, 1, 0, 0, 0, 500000)));

  // Two dates: the difference from the first to the second.
  FunctionCall days2(TYPE_INT);
  days2.date_arg(day(2004, 2, 1)).date_arg(day(2004, 3, 1)).run(bif_days);
  EXPECT_EQ(days2.node()->value.i32, 29);
  FunctionCall hours2(TYPE_INT);
  // The span is 23 hours and 59 minutes backwards. The result is cut toward zero to -23; rounding
  // down would give -24.
  hours2.timestamp_arg(ts(2004, 3, 1, 10, 30)).timestamp_arg(ts(2004, 2, 29, 10, 31)).run(bif_hours);
  EXPECT_EQ(hours2.node()->value.i32, -23);
  FunctionCall seconds2(TYPE_BIGINT);
  // About 249.6 billion seconds, far beyond 32 bits, so the result node is a BIGINT.
  seconds2.timestamp_arg(ts(1, 1, 1)).timestamp_arg(ts(7910, 12, 31, 23, 59, 59)).run(bif_seconds);
  EXPECT_EQ(seconds2.node()->value.i64, int64_t(2889066) * 86400 + 86399);  // Python: 2889066 days
}

TEST_F(DateFunctions, CountsOfOneDate) {
  FunctionCall months(TYPE_INT);
  // Months are counted as year * 12 plus the month from 0: 2004 * 12 + 2 = 24050 for March 2004.
  months.date_arg(day(2004, 3, 15)).run(bif_months);
  EXPECT_EQ(months.node()->value.i32, 24050);
  FunctionCall years(TYPE_INT);
  // One day short of a full year, yet the answer is 1, because the year numbers are subtracted and
  // the day is ignored.
  years.date_arg(day(2004, 3, 15)).date_arg(day(2005, 3, 14)).run(bif_years);
  EXPECT_EQ(years.node()->value.i32, 1);  // calendar years
  FunctionCall weeks(TYPE_INT);
  weeks.date_arg(day(2004, 3, 1)).date_arg(day(2004, 3, 15)).run(bif_weeks);
  EXPECT_EQ(weeks.node()->value.i32, 2);
}

TEST_F(DateFunctions, ConstructionAndTruncation) {
  FunctionCall ymd(TYPE_DATE);
  // Month 14 of 2004 is February 2005, which has 28 days, so day 29 moves on to March 1.
  ymd.int_arg(2004, TYPE_SMALLINT).int_arg(14, TYPE_SMALLINT).int_arg(29, TYPE_SMALLINT).run(bif_ymd);
  EXPECT_EQ(ymd.node()->value.u32, day(2005, 3, 1));  // month 14 and day 29 both carry
  FunctionCall date_of(TYPE_DATE);
  date_of.timestamp_arg(ts(2004, 2, 29, 13, 14, 15)).run(bif_date_of);
  EXPECT_EQ(date_of.node()->value.u32, day(2004, 2, 29));
}

// ---- differences by unit ----

TEST_F(DateFunctions, DifferencesThatCannotFit32BitsAreRefused) {
  // Refusal starts at a round span a little below the 32-bit maximum of 2147483647. Exactly 24
  // days are 2073600000 milliseconds, which would still fit, but are refused; one millisecond less
  // is accepted. Seconds behave alike at 1970 to 2038-01-01. Swapping the operands changes
  // nothing, so the limit applies to the size of the span and not its sign. Hours across the whole
  // calendar stay far below it.
  struct Case {
    int unit;
    Timestamp64 a, b;
    bool refused;
  } cases[] = {
      {DPU_MINUTE, ts(1000, 1, 1), ts(5082, 12, 31), false},
      {DPU_MINUTE, ts(1000, 1, 1), ts(5083, 1, 1), true},
      {DPU_MINUTE, ts(5083, 1, 1), ts(1000, 1, 1), true},
      {DPU_SECOND, ts(1970, 1, 1), ts(2037, 12, 31), false},
      {DPU_SECOND, ts(1970, 1, 1), ts(2038, 1, 1), true},
      {DPU_SECOND, ts(2038, 1, 1), ts(1970, 1, 1), true},
      {DPU_MILLISECOND, ts(2004, 2, 1), ts(2004, 2, 24, 23, 59, 59, 999000), false},
      {DPU_MILLISECOND, ts(2004, 2, 1), ts(2004, 2, 25), true},
      {DPU_MILLISECOND, ts(2004, 2, 25), ts(2004, 2, 1), true},
      {DPU_HOUR, ts(1, 1, 1), ts(9999, 12, 31), false},
  };
  for (const Case& c : cases) {
    // A refused row leaves its error behind, which would make the next accepted row look refused.
    err_clear();
    FunctionCall call(TYPE_INT);
    call.int_arg(c.unit).timestamp_arg(c.a).timestamp_arg(c.b).run(bif_date_diff_unit);
    EXPECT_EQ(call.is_null(), c.refused) << c.unit << " " << show(c.a) << " " << show(c.b);
    // Checks both directions: a refusal must raise the range error, and an accepted difference
    // must not.
    EXPECT_EQ(err_current_state()->row == err_row(ERR_VALUE_OUT_OF_RANGE), c.refused);
  }
  // Inside the limits the counts are exact.
  FunctionCall ms(TYPE_INT);
  // The largest accepted span: 24 days less one millisecond, 2073599999.
  ms.int_arg(DPU_MILLISECOND).timestamp_arg(ts(2004, 2, 1)).timestamp_arg(ts(2004, 2, 24, 23, 59, 59, 999000));
  ms.run(bif_date_diff_unit);
  EXPECT_EQ(ms.node()->value.i32, 24 * 86400 * 1000 - 1);
  FunctionCall quarters(TYPE_INT);
  // The two dates are one day apart but lie in different quarters, so the count is of quarter
  // boundaries crossed, not of full quarters elapsed.
  quarters.int_arg(DPU_QUARTER).timestamp_arg(ts(2000, 12, 31)).timestamp_arg(ts(2001, 1, 1));
  EXPECT_EQ(quarters.run(bif_date_diff_unit)->value.i32, 1);
}

// ---- parts and names ----

TEST_F(DateFunctions, PartsOfADate) {
  // With no option set, the week starts on Sunday, so the weekday part is 1.
  Timestamp64 t = ts(2004, 10, 3, 21, 7, 45, 123456);  // a Sunday
  struct Case {
    ExprRoutine routine;
    int expected;
  } cases[] = {
      {bif_year_of, 2004}, {bif_month_of, 10}, {bif_day_of, 3}, {bif_hour_of, 21},   {bif_minute_of, 7},
      {bif_second_of, 45}, {bif_weekday_of, 1}, {bif_quarter, 4},
  };
  for (const Case& c : cases) {
    FunctionCall call(TYPE_INT);
    EXPECT_EQ(call.timestamp_arg(t).run(c.routine)->value.i32, c.expected);
  }
  for (int m = 1; m <= 12; ++m) {
    FunctionCall q(TYPE_INT);
    // Integer division groups the months by three: March gives 2 / 3 + 1 = 1 and April gives 3 / 3
    // + 1 = 2.
    EXPECT_EQ(q.date_arg(day(2004, m, 1)).run(bif_quarter)->value.i32, (m - 1) / 3 + 1);
  }
}

TEST_F(DateFunctions, WeekdayFollowsTheFirstDayOfTheWeek) {
  // 2004-10-03 is a Sunday, 2004-10-04 a Monday. The option counts Monday as 1 and
  // Sunday as 7 (7, like no option, keeps Sunday = 1).
  struct Case {
    // The option value names the weekday that is to count as 1. With 6 (Saturday), Saturday
    // 2004-10-09 gives 1 and Friday 2004-10-08, the last day of that week, gives 7.
    uint32_t first;
    DateTime32 date;
    int expected;
  } cases[] = {
      {0, day(2004, 10, 3), 1},  {7, day(2004, 10, 3), 1},  {7, day(2004, 10, 9), 7},
      {1, day(2004, 10, 4), 1},  {1, day(2004, 10, 3), 7},  {1, day(2004, 10, 9), 6},
      {2, day(2004, 10, 5), 1},  {6, day(2004, 10, 9), 1},  {6, day(2004, 10, 8), 7},
  };
  for (const Case& c : cases) {
    g_options[DATE_OPTION_FIRST_DAY_OF_WEEK] = c.first;
    FunctionCall call(TYPE_INT);
    call.int_arg(DPU_WEEKDAY).date_arg(c.date).run(bif_date_part);
    EXPECT_EQ(call.node()->value.i32, c.expected) << "first day " << c.first;
  }
}

TEST_F(DateFunctions, NamesAndNameParts) {
  // Expected names come from the current tables, so the test holds whatever language they are in.
  // Both tables count from 0: Sunday is 0, so Tuesday is 2, and January is 0, so August is 7.
  const DateNameTables* names = date_names_current();
  Timestamp64 t = ts(2004, 8, 3);  // a Tuesday
  const uint16_t length = uint16_t(date_names_max_length());  // what hook_name_length gives
  FunctionCall day_name(TYPE_VARCHAR, length);
  day_name.timestamp_arg(t).run(bif_day_name);
  EXPECT_EQ(day_name.text(), names->long_days[2]);
  FunctionCall month_name(TYPE_VARCHAR, length);
  month_name.timestamp_arg(t).run(bif_month_name);
  EXPECT_EQ(month_name.text(), names->long_months[7]);
  FunctionCall by_unit(TYPE_VARCHAR, length);
  // The comma operator runs the call before its text is read, inside a single macro argument.
  EXPECT_EQ((by_unit.int_arg(DPU_MONTH).timestamp_arg(t).run(bif_date_name), by_unit.text()), names->long_months[7]);
  FunctionCall weekday(TYPE_VARCHAR, length);
  EXPECT_EQ((weekday.int_arg(DPU_WEEKDAY).timestamp_arg(t).run(bif_date_name), weekday.text()), names->long_days[2]);
  FunctionCall year(TYPE_VARCHAR, length);
  EXPECT_EQ((year.int_arg(DPU_YEAR).timestamp_arg(t).run(bif_date_name), year.text()), "2004");

  // This node belongs to no FunctionCall, so the test has to free it itself.
  ExprNode* hooked = FunctionCall::new_node(TYPE_VARCHAR);
  EXPECT_EQ(hook_name_length(nullptr, hooked), hooked);
  EXPECT_EQ(hooked->type.param, date_names_max_length());
  EXPECT_NE(hooked->flags & EXPR_KEEP_NULL, 0u);
  test_free_node(hooked);
}

TEST_F(DateFunctions, SameMillisecond) {
  FunctionCall same(TYPE_INT);
  // 123000 and 123999 microseconds lie in the same millisecond although 999 microseconds apart;
  // the pair below is 1 microsecond apart but crosses into the next.
  same.timestamp_arg(ts(2004, 1, 1, 1, 1, 1, 123000)).timestamp_arg(ts(2004, 1, 1, 1, 1, 1, 123999));
  EXPECT_EQ(same.run(bif_same_millisecond)->value.i32, 1);
  FunctionCall other(TYPE_INT);
  other.timestamp_arg(ts(2004, 1, 1, 1, 1, 1, 123999)).timestamp_arg(ts(2004, 1, 1, 1, 1, 1, 124000));
  EXPECT_EQ(other.run(bif_same_millisecond)->value.i32, 0);
}

TEST_F(DateFunctions, DateFormatUsesThePictureAndTheNodeLength) {
  FunctionCall format(TYPE_VARCHAR, 40);
  // In the picture, mm is the month and nn the minute, so 13:05 on February 29 shows 02 and 05 in
  // their places.
  format.timestamp_arg(ts(2004, 2, 29, 13, 5, 9, 250000)).text_arg("yyyy-mm-dd hh:nn:ss.sss");
  EXPECT_EQ((format.run(bif_date_format), format.text()), "2004-02-29 13:05:09.250");
  // The node length of 7 cuts the ten characters of 2004-02-29 down to 2004-02 without an error or
  // a null.
  FunctionCall cut(TYPE_VARCHAR, 7);
  cut.date_arg(day(2004, 2, 29)).text_arg("yyyy-mm-dd");
  EXPECT_EQ((cut.run(bif_date_format), cut.text()), "2004-02");
}

// ---- the clock and the precision option ----

TEST_F(DateFunctions, NowKeepsTheTimestampIncrement) {
  // Precision 1 switches the rounding on; the increment is the step in microseconds, here one
  // millisecond.
  g_options[DATE_OPTION_TIMESTAMP_PRECISION] = 1;
  g_options[DATE_OPTION_TIMESTAMP_INCREMENT] = 1000;
  // A single clock reading could be a multiple of 1000 by chance, so several are taken.
  for (int i = 0; i < 20; ++i) {
    FunctionCall now(TYPE_TIMESTAMP);
    now.run(bif_now);
    ASSERT_FALSE(now.is_null());
    EXPECT_EQ(now.timestamp().microseconds % 1000, 0u);
  }
  // The microseconds field holds the seconds too: 12.345678 seconds is 12345678, and a step of
  // 100000 rounds it down to 12300000.
  Timestamp64 t = ts(2004, 1, 1, 0, 0, 12, 345678);
  g_options[DATE_OPTION_TIMESTAMP_INCREMENT] = 100000;
  date_apply_timestamp_precision(&t);
  EXPECT_EQ(t.microseconds, 12300000u);
  g_options[DATE_OPTION_TIMESTAMP_PRECISION] = 0;
  // The call above overwrote the value, so it is set again to show that precision 0 leaves it
  // alone.
  t.microseconds = 12345678;
  date_apply_timestamp_precision(&t);
  EXPECT_EQ(t.microseconds, 12345678u);

  FunctionCall add(TYPE_TIMESTAMP);
  // The increment of 100000 is still in force, so adding is rounded as well, not just the clock.
  g_options[DATE_OPTION_TIMESTAMP_PRECISION] = 1;
  add.int_arg(DPU_MILLISECOND).int_arg(1).timestamp_arg(ts(2004, 1, 1, 0, 0, 0, 0)).run(bif_date_add_unit);
  EXPECT_EQ(add.timestamp().microseconds, 0u);  // 1000 microseconds rounded down to 0

  FunctionCall today(TYPE_DATE);
  today.run(bif_today);
  // Compares today with its own truncation, which proves there is no time of day without needing
  // to know the date.
  EXPECT_EQ(today.node()->value.u32, date_truncate(today.node()->value.u32));
}

// ---- hexadecimal ----

TEST_F(DateFunctions, HexadecimalConversions) {
  struct IntCase {
    // An INT gives eight digits. A BIGINT gives eight when its value fits in 32 unsigned bits and
    // sixteen otherwise, so 0xFFFFFFFF stays short while 0x100000000 and -2 take the long form.
    int64_t value;
    int type;
    const char* text;
  } to_hex[] = {
      {255, TYPE_INT, "000000ff"},
      {-1, TYPE_INT, "ffffffff"},
      {0, TYPE_INT, "00000000"},
      {0xFFFFFFFFll, TYPE_BIGINT, "ffffffff"},
      {0x100000000ll, TYPE_BIGINT, "0000000100000000"},
      {-2, TYPE_BIGINT, "fffffffffffffffe"},
  };
  for (const IntCase& c : to_hex) {
    // The node starts with length 8 even for sixteen-digit results; the routine must set the
    // length to that of the text it made, as checked below.
    FunctionCall call(TYPE_VARCHAR, 8);
    call.int_arg(c.value, c.type).run(bif_int_to_hex);
    EXPECT_EQ(call.text(), c.text);
    EXPECT_EQ(call.node()->type.param, std::strlen(c.text));
  }
  struct TextCase {
    // Unsigned text up to ffffffff is taken as a 32-bit pattern, so ffffffff is -1 and 80000000 is
    // the smallest INT. With a minus sign the limit is 80000000; one more in either form is a
    // range error and a null.
    const char* text;
    int32_t value;
    bool range_error;
  } from_hex[] = {
      {"ff", 255, false},          {"0x7FFFFFFF", 0x7FFFFFFF, false}, {"80000000", int32_t(0x80000000u), false},
      {"ffffffff", -1, false},     {"-80000000", int32_t(0x80000000u), false}, {"-1", -1, false},
      {"100000000", 0, true},      {"-80000001", 0, true},             {"", 0, false},
  };
  for (const TextCase& c : from_hex) {
    err_clear();
    FunctionCall call(TYPE_INT);
    call.text_arg(c.text).run(bif_hex_to_int);
    EXPECT_EQ(err_current_state()->row == err_row(ERR_VALUE_OUT_OF_RANGE), c.range_error) << c.text;
    EXPECT_EQ(call.is_null(), c.range_error) << c.text;
    if (!c.range_error) {
      EXPECT_FALSE(call.is_null());
      EXPECT_EQ(call.node()->value.i32, c.value) << c.text;
    }
  }
}

// ---- hooks ----

TEST_F(DateFunctions, HooksChooseTheOneOperandForms) {
  ExprNode* one = FunctionCall::new_node(TYPE_TIMESTAMP);
  // The hooks go by the number of operands, so it is set by hand here without attaching any.
  one->operand_count = 1;
  hook_one_operand_year(nullptr, one);
  EXPECT_EQ(one->routine, bif_year_of);
  EXPECT_EQ(one->type.descriptor->type_code(), TYPE_UNSIGNED_INT);
  // Back to INT, so that the next check can only pass if the hook changes the type itself.
  one->type.descriptor = type_descriptor_for(TYPE_INT);
  hook_seconds_result(nullptr, one);
  EXPECT_EQ(one->type.descriptor->type_code(), TYPE_UNSIGNED_BIGINT);
  one->operand_count = 2;
  one->type.descriptor = type_descriptor_for(TYPE_INT);
  hook_diff_result(nullptr, one);
  EXPECT_EQ(one->type.descriptor->type_code(), TYPE_INT);
  hook_hex_length(nullptr, one);
  EXPECT_EQ(one->type.param, 8);
  test_free_node(one);

  // Date operands become timestamps.
  FunctionCall diff(TYPE_INT);
  diff.date_arg(day(2004, 2, 28)).date_arg(day(2004, 3, 1));
  ExprNode* node = diff.run(bif_days);
  // Kept because the hook replaces the operand in the pair, and the original has to be put back at
  // the end.
  ExprNode* first = expr_pair(node, 0)->operand;
  ASSERT_EQ(hook_diff_result(nullptr, node), node);
  ExprNode* converted = expr_pair(node, 0)->operand;
  EXPECT_EQ(converted->type.descriptor->type_code(), TYPE_TIMESTAMP);
  EXPECT_EQ(expr_pair(node, 1)->operand->type.descriptor->type_code(), TYPE_TIMESTAMP);
  // The new operand nodes hold no value until evaluated, so this comes before reading their
  // timestamps.
  expr_evaluate(converted);
  expr_evaluate(expr_pair(node, 1)->operand);
  EXPECT_EQ(date_node_timestamp(converted).minutes, day(2004, 2, 28));
  // The node was already evaluated by the first run; clearing the flag makes the second run
  // compute again, now from the timestamps. February 29 lies between the dates, so the answer is
  // 2.
  node->flags &= ~EXPR_EVALUATED;
  diff.run(bif_days);
  EXPECT_EQ(node->value.i32, 2);
  // Give the operands back to the call, which frees them.
  ExprNode* second = expr_pair(node, 1)->operand;
  expr_pair(node, 0)->operand = first;
  // The second original was not saved, but the converting node still holds it as its own operand
  // 0.
  expr_pair(node, 1)->operand = expr_pair(second, 0)->operand;
  // The converting nodes must let go of the originals before they are freed, or the originals
  // would be freed here and again by the call.
  expr_pair(converted, 0)->operand = nullptr;
  expr_pair(second, 0)->operand = nullptr;
  converted->operand_count = second->operand_count = 0;
  expr_free(converted);
  expr_free(second);
}

// ---- Python oracle ----

std::string oracle_path() {
  // Looks for the script beside this source file. If the path has no slash, npos + 1 wraps to 0
  // and the bare script name is left, relative to the working directory.
  std::string file = __FILE__;
  return file.substr(0, file.find_last_of('/') + 1) + "date_functions_oracle.py";
}

std::vector<std::string> run_oracle() {
  std::vector<std::string> lines;
  std::string cmd = "python3 '" + oracle_path() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  // An empty list stands for failure; the caller's check on the number of lines turns it into a
  // failed test.
  if (!pipe) return lines;
  char buf[512];
  // A row must fit in 511 characters with its newline, or it would be split into two entries.
  while (std::fgets(buf, sizeof buf, pipe)) {
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  pclose(pipe);
  return lines;
}

// Takes the next seven numbers from the stream, year down to microseconds, so two calls in a row
// read two timestamps. The month counts from 1 here.
Timestamp64 read_ts(std::istringstream& in) {
  int y, m, d, hh, mi, ss, us;
  in >> y >> m >> d >> hh >> mi >> ss >> us;
  return ts(y, m, d, hh, mi, ss, us);
}

TEST_F(DateFunctions, AgreesWithPythonDatetime) {
  std::vector<std::string> lines = run_oracle();
  // Without this floor, a missing interpreter or a script that stops early would pass with few or
  // no rows compared.
  ASSERT_GT(lines.size(), 50000u) << "python3 " << oracle_path() << " gave no table";
  int failures = 0;
  size_t row = 0;
  for (const std::string& line : lines) {
    // The row number advances for skipped lines too, so the choice depends on the position in the
    // table.
    if (!rowan_test::sampled(row++)) continue;
    // A row starts with its kind and unit. ADD goes on with amount, timestamp and the resulting
    // timestamp or none; DIFF with two timestamps and a count or refused; other kinds with one
    // timestamp and the value of the part.
    std::istringstream in(line);
    std::string kind, result;
    int unit;
    in >> kind >> unit;
    std::string got, want;
    if (kind == "ADD") {
      int64_t amount;
      in >> amount;
      Timestamp64 t = read_ts(in);
      std::string rest;
      // The rest of the line keeps the space in front of it, which is why it is compared with "
      // none".
      std::getline(in, rest);
      FunctionCall call(TYPE_TIMESTAMP);
      call.int_arg(unit).int_arg(amount).timestamp_arg(t).run(bif_date_add_unit);
      got = call.is_null() ? "none" : show(call.timestamp());
      if (rest == " none") {
        want = "none";
      } else {
        std::istringstream r(rest);
        // The expected timestamp goes through show as well, so both sides have the same padding.
        want = show(read_ts(r));
      }
    } else if (kind == "DIFF") {
      Timestamp64 a = read_ts(in);
      Timestamp64 b = read_ts(in);
      in >> want;
      err_clear();
      FunctionCall call(TYPE_INT);
      call.int_arg(unit).timestamp_arg(a).timestamp_arg(b).run(bif_date_diff_unit);
      got = call.is_null() ? "refused" : std::to_string(call.node()->value.i32);
    } else {
      Timestamp64 t = read_ts(in);
      in >> want;
      FunctionCall call(TYPE_INT);
      call.int_arg(unit).timestamp_arg(t).run(bif_date_part);
      got = std::to_string(call.node()->value.i32);
    }
    // The count rises only on a mismatch, because && skips it otherwise. The first 20 are printed,
    // and the later ones still count toward the final check.
    if (got != want && ++failures <= 20) ADD_FAILURE() << line << "  -> engine: " << got;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace

}  // namespace date_functions_test
