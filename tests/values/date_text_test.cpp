// Dates as text: picture formatting, picture parsing, free-form parsing, word
// classification and the loaded and built-in names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_double_collation.h"
#include "date_test_clock.h"
#include "values/date_text.h"
#include "values/date_units.h"

namespace {

// Checks date text in both directions: parts are printed by a picture, and text is read back by a
// picture or free-form. parts_of builds the input for the formatter, and the parsers' results are
// compared field by field with tables whose months count from 1, while DateParts counts them from
// 0. Fields missing from a text come from the local date, so tests that depend on it hold a
// TodayIs for their scope. That clock and the loaded name set are shared by the whole process, so
// a test has to restore them before it ends.
DateParts parts_of(int y, int m, int d, int hh = 0, int mi = 0, int ss = 0, int us = 0) {
  DateParts p{};
  p.year = uint16_t(y);
  p.month = uint8_t(m - 1);
  p.day = uint8_t(d);
  p.hour = uint8_t(hh);
  p.minute = uint8_t(mi);
  Timestamp64 t;
  date_timestamp_from_parts(p, &t);
  date_timestamp_to_parts(t, &p);  // fills weekday and day of year
  p.second = uint8_t(ss);
  p.microseconds = uint32_t(us);
  return p;
}

// The string is built from the returned count, as no terminator can be relied on. The count
// includes bytes that did not fit, so a picture passed here must give at most 128 bytes.
std::string format(const DateParts& p, const char* picture) {
  char buf[128];
  size_t n = date_format_parts(p, buf, sizeof buf, picture);
  return std::string(buf, n);
}

TEST(DateText, FormatByPicture) {
  const DateParts p = parts_of(2000, 1, 2, 10, 30, 45, 123456);  // a Sunday
  const DateParts pm = parts_of(2000, 1, 5, 13, 5, 0, 500000);   // a Wednesday
  // Ten minutes past midnight: the 12-hour clock must show hour 0 as 12, and 5000 microseconds
  // must print as .005, not .5.
  const DateParts early = parts_of(2000, 8, 9, 0, 10, 7, 5000);
  struct Case {
    const DateParts* parts;
    const char* picture;
    const char* want;
  } cases[] = {
      {&p, "yyyy-mm-dd hh:mm", "2000-01-02 10:30"},  // mm after ':' is the minute
      {&p, "yyyy-mm-dd hh:nn:ss.ssssss", "2000-01-02 10:30:45.123456"},
      {&p, "h", "*"},
      {&p, "hh", "10"},
      {&pm, "d", "4"},  // weekday number, Sunday = 1
      {&pm, "dd", "05"},
      {&p, "ss.sss", "45.123"},
      {&p, "ss.Sss", "45.123"},
      {&pm, "ss.Sss", "00.5"},     // mixed case: trailing zeros dropped
      {&early, "ss.Sss", "07.005"},  // ... but not the leading ones
      {&early, "ss.ss", "07.00"},
      {&pm, "AA", "PM"},
      {&p, "PP", ""},
      {&pm, "hh:nn AA", "01:05 PM"},
      {&early, "hh:nn aa", "12:10 am"},
      {&early, "HH:NN", "00:10"},  // 24-hour clock without a marker letter
      {&p, "Mmm dd yyyy", "Jan 02 2000"},
      {&p, "MMM", "JAN"},
      {&p, "mmm", "jan"},
      {&p, "mmmm", "janu"},  // names print at most n characters
      {&p, "Mmmmmmmmmm", "January"},
      {&p, "Dddddddddd", "Sunday"},
      {&p, "DDD", "SUN"},
      {&p, "jjj", "002"},
      {&p, "yy", "00"},
      {&early, "Mm/Dd/yy", "8/9/00"},  // mixed case: no zero fill
      {&p, "iii uuuuuu", "123 123456"},
      {&p, "FMmmm", "jan"},  // built-in set, four letters: first three of a long name
      {&early, "FMMMMMMMMM", "AO\x96T"},
      {&p, "FDddddddd EDdd", "dimanche Sun"},
      {&p, "[yyyy]", "[2000]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format(*c.parts, c.picture), c.want) << c.picture;

  // Three letters would give "jui" for both June and July, so the fourth letter is what tells them
  // apart.
  DateParts july = parts_of(2000, 7, 1), sept = parts_of(2000, 9, 1), june = parts_of(2000, 6, 1);
  EXPECT_EQ(format(july, "FMmmm"), "juil");  // the seventh and ninth months keep four
  EXPECT_EQ(format(sept, "FMmmm"), "sept");
  EXPECT_EQ(format(june, "FMmmm"), "juin");
  DateParts bad = p;
  // Months run 0 to 11 and weekdays 0 to 6, so both values point past their names. The formatter
  // must print a question mark for each picture letter instead of looking a name up.
  bad.month = 12;
  bad.weekday = 9;
  EXPECT_EQ(format(bad, "Mmm Ddd"), "??? ???");
}

TEST(DateText, FormatCountsWhatDoesNotFit) {
  const DateParts p = parts_of(2000, 1, 2, 10, 30);
  char buf[8];
  // The fill shows how far the formatter wrote: with room for 4 of 10 bytes, buf[4] must still be
  // '#', so neither a fifth character nor a terminator was stored.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(date_format_parts(p, buf, 4, "yyyy-mm-dd"), 10u);
  EXPECT_EQ(std::string(buf, 5), "2000#");
  // The bounded variant returns the bytes stored, the smaller of 10 and 4, so its result can serve
  // as a length for buf.
  EXPECT_EQ(date_format_parts_bounded(p, buf, 4, "yyyy-mm-dd"), 4u);
  char text[16];
  // This call takes no buffer size, so the caller must have room for the whole result; here it is
  // 10 of 16 bytes.
  EXPECT_EQ(date_format_parts_text(p, text, "yyyy/mm/dd"), 10u);
  EXPECT_EQ(std::string(text, 10), "2000/01/02");
  EXPECT_EQ(date_format(date_from_parts(p), text, sizeof text, "hh:nn"), 5u);
  Timestamp64 t;
  // The timestamp keeps seconds and fraction together as microseconds within the minute: 5 s and
  // 250000 microseconds are 5250000, which prints as 05.250.
  date_timestamp_from_parts(parts_of(2000, 1, 2, 10, 30, 5, 250000), &t);
  EXPECT_EQ(date_timestamp_format_text(t, text, "ss.sss"), 6u);
  EXPECT_EQ(std::string(text, 6), "05.250");
}

TEST(DateText, ParseByPicture) {
  // Expected dates in the table depend on this day: "07" with "yy" gives only a year, so month and
  // day come from here and the result is 2007-12-14.
  TodayIs today(2026, 12, 14);
  // For a refused text the numbers stay 0 and are not compared.
  struct Case {
    const char* text;
    const char* picture;
    bool ok;
    int y = 0, m = 0, d = 0, hh = 0, mi = 0, ss = 0, us = 0;
  } cases[] = {
      {"31/02/2000", "dd/mm/yyyy", false},
      {"29/02/2000", "dd/mm/yyyy", true, 2000, 2, 29},
      {"29/02/1900", "dd/mm/yyyy", false},
      {"29-02.2000", "dd/mm/yyyy", true, 2000, 2, 29},  // any of - . / matches
      {"07", "yy", true, 2007, 12, 14},
      {"51", "yy", true, 1951, 12, 14},
      {"2000-01-02 10:30", "yyyy-mm-dd hh:mm", true, 2000, 1, 2, 10, 30},
      {"2000-01-02 10:30:45.5", "yyyy-mm-dd hh:nn:ss.sss", true, 2000, 1, 2, 10, 30, 45, 500000},
      {"2000-01-02 10:30:45.123", "yyyy-mm-dd hh:nn:ss.sss", true, 2000, 1, 2, 10, 30, 45, 123000},
      {" Jan 02 2000 ", "Mmm dd yyyy", true, 2000, 1, 2},
      {"FEB 02 2000", "Mmm dd yyyy", true, 2000, 2, 2},
      {"f\x82v 02 2000", "Mmm dd yyyy", true, 2000, 2, 2},  // built-in short names
      {"Foo 02 2000", "Mmm dd yyyy", false},
      {"10:30 PM", "hh:nn AA", true, 2026, 12, 14, 22, 30},
      {"12:00 AM", "hh:nn AA", true, 2026, 12, 14, 0, 0},
      {"12:00 PM", "hh:nn AA", true, 2026, 12, 14, 12, 0},
      {"13:00 AM", "hh:nn AA", false},
      {"10:30 XM", "hh:nn AA", false},
      {"24:00", "hh:nn", false},
      {"23:60", "hh:nn", false},
      {"13/2000", "mm/yyyy", false},
      {"00/2000", "mm/yyyy", false},
      {"2000 2001", "yyyy yyyy", false},  // a field twice
      {"200", "yyy", false},               // a run length the field does not have
      {"2000-01-02x", "yyyy-mm-dd", false},
      {"2000-01-02 \t", "yyyy-mm-dd", true, 2000, 1, 2},
      {"-01-02", "yyyy-mm-dd", false},  // no digits where the year stands
      {"2000T10", "yyyyThh", true, 2000, 12, 14, 10},
      {"0000-01-01", "yyyy-mm-dd", false},
  };
  for (const Case& c : cases) {
    DateParts out{};
    // Without a collation, names must still match regardless of case: "FEB" is accepted for "Mmm".
    int r = date_parse_picture(c.text, &out, c.picture, nullptr, DATE_DEFAULT_CENTURY_CUTOFF);
    EXPECT_EQ(r, c.ok ? 1 : 0) << c.text << " / " << c.picture;
    // After a refusal there is no date to compare, and a wrong result has already been reported by
    // the line above.
    if (!c.ok || r == 0) continue;
    EXPECT_EQ(out.year, c.y) << c.text;
    EXPECT_EQ(out.month + 1, c.m) << c.text;
    EXPECT_EQ(out.day, c.d) << c.text;
    EXPECT_EQ(out.hour, c.hh) << c.text;
    EXPECT_EQ(out.minute, c.mi) << c.text;
    EXPECT_EQ(out.second, c.ss) << c.text;
    EXPECT_EQ(out.microseconds, uint32_t(c.us)) << c.text;
  }
}

TEST(DateText, ParseByPictureChecksTheWholeDate) {
  // A day alone is checked against the month and year it lands in.
  TodayIs feb(2026, 2, 10);
  // Left uninitialised, so the weekday and day of year read below have to come from the parser.
  DateParts out;
  EXPECT_EQ(date_parse_picture("28", &out, "dd", nullptr, 50), 1);
  EXPECT_EQ(date_parse_picture("30", &out, "dd", nullptr, 50), 0);
  EXPECT_EQ(date_parse_picture("29/02", &out, "dd/mm", nullptr, 50), 0);  // 2026 is not a leap year
  EXPECT_EQ(date_parse_picture("29/02/2024", &out, "dd/mm/yyyy", nullptr, 50), 1);
  EXPECT_EQ(out.weekday, 4);  // filled in: a Thursday
  // Counted from 0: 31 days of January plus the 28 days before the 29th give 59.
  EXPECT_EQ(out.day_of_year, 59);
}

TEST(DateText, FormatThenParseRoundTrips) {
  // The third picture has no seconds and uses the 12-hour clock, and the last has no separators
  // within the date. Only the fields present in all five pictures are compared below.
  const char* pictures[] = {"yyyy-mm-dd hh:nn:ss.sss", "yyyy-mm-dd hh:mm:ss", "dd/mm/yyyy hh:nn AA",
                            "Mmm dd yyyy hh:nn:ss", "yyyymmdd hh:nn"};
  Collation coll;
  test_make_ascii_collation(&coll);
  for (int year : {1, 1600, 1900, 2000, 2099, 7910, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      // These hours are the edges of the 12-hour clock: 0 prints as 12 AM, 11 as 11 AM, 12 as 12
      // PM and 23 as 11 PM. Mixing up the two twelves would change the hour that comes back.
      for (int hour : {0, 11, 12, 23}) {
        // Day 28 exists in every month, so the date is valid throughout the loop. The checks
        // compare with p and not with the loop variables, because p holds what the pass through
        // Timestamp64 in parts_of left of the time.
        DateParts p = parts_of(year, month, 28, hour, 59, 58, 987000);
        for (const char* picture : pictures) {
          char buf[64];
          // One byte is held back for the terminator, which the parser needs because it takes its
          // text without a length.
          size_t n = date_format_parts(p, buf, sizeof buf - 1, picture);
          buf[n] = '\0';
          DateParts back{};
          ASSERT_EQ(date_parse_picture(buf, &back, picture, &coll, 50), 1) << buf << " / " << picture;
          EXPECT_EQ(back.year, p.year) << buf;
          EXPECT_EQ(back.month, p.month) << buf;
          EXPECT_EQ(back.day, p.day) << buf;
          EXPECT_EQ(back.hour, p.hour) << buf;
          EXPECT_EQ(back.minute, p.minute) << buf;
        }
      }
    }
  }
}

// One free-form text, the field order to read it in and the expected parts, with months from 1.
// Members left out are 0, so a case that ends at the minute also expects zero seconds and
// microseconds.
struct FreeCase {
  const char* text;
  DateOrder order;
  bool ok;
  int y = 0, m = 0, d = 0, hh = 0, mi = 0, ss = 0, us = 0;
};

// coll may be null. The order goes into the message because one text can appear under several
// orders: "1/2/2000" is 2 January in MDY and 1 February in DMY.
void check_free(const FreeCase& c, const Collation* coll) {
  DateParts out{};
  int r = date_parse_free(c.text, &out, c.order, coll, DATE_DEFAULT_CENTURY_CUTOFF);
  EXPECT_EQ(r, c.ok ? 1 : 0) << "'" << c.text << "' order " << c.order;
  if (!c.ok || r == 0) return;
  EXPECT_EQ(out.year, c.y) << c.text;
  EXPECT_EQ(out.month + 1, c.m) << c.text;
  EXPECT_EQ(out.day, c.d) << c.text;
  EXPECT_EQ(out.hour, c.hh) << c.text;
  EXPECT_EQ(out.minute, c.mi) << c.text;
  EXPECT_EQ(out.second, c.ss) << c.text;
  EXPECT_EQ(out.microseconds, uint32_t(c.us)) << c.text;
}

const DateOrder YMD = DATE_ORDER_YMD, MDY = DATE_ORDER_MDY, DMY = DATE_ORDER_DMY;

TEST(DateText, FreeForm) {
  // Missing parts follow two rules. A time alone takes the whole of this date and "17 5" only its
  // year, giving 2026-05-17, while a year and month without a day give day 1: "2000 5" is
  // 2000-05-01.
  TodayIs today(2026, 12, 14);
  // A run of bare digits is split by its length. Six digits read as year, month, day even in MDY
  // order, so "001231" is 2000-12-31. Four digits are two pairs taken in the given order, so
  // "0512" is May 2012 in MDY and December 2005 in YMD. Five digits are refused.
  const FreeCase cases[] = {
      {"2000 5 17", MDY, true, 2000, 5, 17},  // a first number of four digits means year first
      {"5 17 2000", MDY, true, 2000, 5, 17},
      {"3:05 pm", MDY, true, 2026, 12, 14, 15, 5},
      {"12 am", MDY, true, 2026, 12, 14, 0, 0},
      {"12 pm", MDY, true, 2026, 12, 14, 12, 0},
      {"13 pm", MDY, true, 2026, 12, 14, 13, 0},
      {"13 am", MDY, false},
      {"3pm", MDY, true, 2026, 12, 14, 15, 0},
      {"20001231", MDY, true, 2000, 12, 31},
      {"001231", MDY, true, 2000, 12, 31},
      {"991231", YMD, true, 1999, 12, 31},
      {"0512", MDY, true, 2012, 5, 1},
      {"0512", YMD, true, 2005, 12, 1},
      {"12345", YMD, false},
      {"1/2/2000", MDY, true, 2000, 1, 2},
      {"1/2/2000", DMY, true, 2000, 2, 1},
      {"2000/1/2", YMD, true, 2000, 1, 2},
      {"1/2/03", MDY, true, 2003, 1, 2},
      {"1/2/51", MDY, true, 1951, 1, 2},
      {"1/2/003", MDY, true, 3, 1, 2},  // three digits written: the year as it stands
      {"2000 5", YMD, true, 2000, 5, 1},
      {"17 5", DMY, true, 2026, 5, 17},
      {"5 2000", MDY, false},
      {"Jan 15 2000", MDY, true, 2000, 1, 15},
      {"Jan 15, 2000", YMD, true, 2000, 1, 15},
      {"15 Jan 2000", DMY, true, 2000, 1, 15},
      {"15 Jan 2000", MDY, true, 2000, 1, 15},
      {"Jan 2000", MDY, true, 2000, 1, 1},
      {"2000 Jan 15", MDY, true, 2000, 1, 15},
      {"1st May 2000", MDY, true, 2000, 5, 1},
      {"Jan 15 2000", DMY, false},  // day-month-year wants the day before the name
      {"January 15, 2000 10:30:15.25 PM", MDY, true, 2000, 1, 15, 22, 30, 15, 250000},
      {"Monday, Jan 5 2015", MDY, true, 2015, 1, 5},
      {"2000-01-02 10.30", YMD, true, 2000, 1, 2, 10, 30},
      {"2000-01-02 10:30:05.1234567", YMD, true, 2000, 1, 2, 10, 30, 5, 123456},
      {"10:30", YMD, true, 2026, 12, 14, 10, 30},
      {"15 f\x82vrier 2000", DMY, true, 2000, 2, 15},
      {"2000-13-01", YMD, false},
      {"2000-00-01", YMD, false},
      {"2000-02-30", YMD, false},
      {"1900-02-29", YMD, false},
      {"2000-02-29", YMD, true, 2000, 2, 29},
      {"", YMD, false},
      {" \t ", YMD, false},
      {"1 2 3 4 5 6", YMD, false},
      {"1 2 3 4", YMD, false},
      {"10:30 11:30", YMD, false},
      {"Jan Feb 2000", YMD, false},
      {"10:30 pm pm", YMD, false},
      {"pm", YMD, false},
      {"2000-01-02 25:00", YMD, false},
      {"2000-01-02 10:60", YMD, false},
      {"2000-01-02 x", YMD, false},
      {"1 300 2000", MDY, false},  // a day past 255 must not wrap into a valid one
      {"99999999999999 1 2", YMD, false},
  };
  for (const FreeCase& c : cases) check_free(c, nullptr);

  Collation coll;
  // With a real collation, case must not matter either, and a leading day name such as "sat" is
  // accepted.
  test_make_ascii_collation(&coll);
  check_free({"JAN 15 2000 3:05 PM", MDY, true, 2000, 1, 15, 15, 5}, &coll);
  check_free({"sat 1 jan 2000", DMY, true, 2000, 1, 1}, &coll);

  // In this range a DateTime32 counts minutes, so 10:30 adds 10 * 60 + 30 = 630 to the value of
  // the day.
  EXPECT_EQ(date_parse_free_datetime32("2000-01-02 10:30", YMD, nullptr, 50),
            date_from_ymd(1, 2, 2000) + 630);
  // 0 is the failure result, which works because it is no date.
  EXPECT_EQ(date_parse_free_datetime32("nonsense", YMD, nullptr, 50), 0u);
  EXPECT_EQ(date_parse_default("2000-01-02", nullptr), date_from_ymd(1, 2, 2000));
  Timestamp64 t{};
  EXPECT_EQ(date_parse_free_timestamp("2000-01-02 10:30:05.5", &t, YMD, nullptr, 50), 1);
  EXPECT_EQ(t.minutes, date_from_ymd(1, 2, 2000) + 630);
  EXPECT_EQ(t.microseconds, 5500000u);
}

TEST(DateText, Validation) {
  EXPECT_EQ(date_parts_valid(parts_of(2000, 2, 29)), 1);
  DateParts p = parts_of(2000, 2, 29);
  // Only the year changes, so 29 February now falls in 1900, which is divisible by 100 but not by
  // 400 and has no such day.
  p.year = 1900;
  EXPECT_EQ(date_parts_valid(p), 0);
  p = parts_of(2000, 1, 1);
  // Years 1 and 9999 are the ends of the calendar; 0 and 10000 are the first values outside it.
  p.year = 0;
  EXPECT_EQ(date_parts_valid(p), 0);
  p.year = 10000;
  EXPECT_EQ(date_parts_valid(p), 0);
  p = parts_of(2000, 1, 1);
  p.hour = 24;
  EXPECT_EQ(date_parts_valid(p), 0);
  p = parts_of(2000, 1, 1);
  // A million microseconds is a full second, so the largest valid value is 999999.
  p.microseconds = 1000000;
  EXPECT_EQ(date_parts_valid(p), 0);
  p = parts_of(2000, 4, 30);
  p.day = 31;
  EXPECT_EQ(date_parts_valid(p), 0);
}

TEST(DateText, ClassifyWords) {
  Collation coll;
  test_make_ascii_collation(&coll);
  // index is a month or weekday counted from 0, or the value of a number; length is how many
  // characters the word took. "1st" takes 3 with its ending, but "3pm" takes only 1, so the marker
  // is left as the next word. "Ma" fits both March and May and gives March. Fifteen digits are cut
  // to 14.
  struct Case {
    const char* text;
    DateWordKind kind;
    int64_t index;
    size_t length;
  } cases[] = {
      {"Jan 5", DATE_WORD_MONTH, 0, 3},     {"march", DATE_WORD_MONTH, 2, 5},
      {"Ma", DATE_WORD_MONTH, 2, 2},        {"Mo,", DATE_WORD_DAY_NAME, 1, 2},
      {"SATURDAY", DATE_WORD_DAY_NAME, 6, 8}, {"pm", DATE_WORD_AFTERNOON, 0, 2},
      {"am.", DATE_WORD_MORNING, 0, 2},     {"2000-", DATE_WORD_NUMBER, 2000, 4},
      {"3pm", DATE_WORD_NUMBER, 3, 1},      {"1st", DATE_WORD_NUMBER, 1, 3},
      {"", DATE_WORD_NONE, 0, 0},           {"-5", DATE_WORD_NONE, 0, 0},
      {"x", DATE_WORD_NONE, 0, 1},          {"Janx", DATE_WORD_NONE, 0, 4},
      {"mercredi", DATE_WORD_DAY_NAME, 3, 8}, {"123456789012345", DATE_WORD_NUMBER, 12345678901234, 14},
  };
  for (const Case& c : cases) {
    char word[DATE_MAX_WORD + 1];
    int64_t index = -1;
    // No case expects 99, so a call that leaves length unset is caught, also when no word is
    // recognised.
    size_t length = 99;
    EXPECT_EQ(date_classify_word(c.text, &coll, word, &index, &length), c.kind) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
    if (c.kind != DATE_WORD_NONE) {
      EXPECT_EQ(index, c.index) << c.text;
    }
    // word must be a terminated copy of exactly the characters taken.
    EXPECT_EQ(std::strlen(word), length) << c.text;
  }
  EXPECT_EQ(date_find_day_name("Sat", &coll), 6);
  EXPECT_EQ(date_find_day_name("Xyz", &coll), -1);
  EXPECT_EQ(date_find_day_name("", &coll), -1);
  const char* const names[] = {"alpha", "beta"};
  // A shortened name matches and case is ignored, so "BE" finds "beta" at index 1. Text longer
  // than the name must not match.
  EXPECT_EQ(date_match_names(names, 2, "BE", 2, &coll), 1);
  EXPECT_EQ(date_match_names(names, 2, "betamax", 7, &coll), -1);
  // Zero characters begin any name, so an empty comparison would succeed if it were not refused.
  EXPECT_FALSE(date_name_equal("beta", "b", 0, &coll));
}

TEST(DateText, LoadedNamesReplaceTheBuiltInOnes) {
  TodayIs today(2026, 12, 14);
  // Nine letters is the length of "September" and "Wednesday". The value follows the names in use,
  // so it changes after loading.
  EXPECT_EQ(date_names_max_length(), 9u);
  // The first load brings in the German names and the second only adds a reference, so two frees
  // are needed to get the built-in names back.
  date_names_load();
  date_names_load();  // a second reference
  const DateParts p = parts_of(2000, 3, 2, 13, 0);
  EXPECT_EQ(format(p, "Mmmmmmmmmm Dddddddddd AA"), "Maerz Donnerstag NM");
  EXPECT_EQ(date_names_max_length(), 10u);  // "Donnerstag"
  EXPECT_EQ(format(parts_of(2000, 12, 1), "Mmmmmmmmmm"), "December");  // missing from the catalog
  check_free({"2 Maerz 2000 3 nm", DMY, true, 2000, 3, 2, 15, 0}, nullptr);
  check_free({"2 Mrz 2000 3 pm", DMY, true, 2000, 3, 2, 15, 0}, nullptr);  // "PM" is always known
  // Loaded names replace the English ones, so "March" is unknown here, although "December" still
  // prints where the catalog has no name.
  check_free({"2 March 2000", DMY, false}, nullptr);
  date_names_free();
  EXPECT_EQ(format(p, "Mmm"), "Mrz");  // still referenced once
  date_names_free();
  EXPECT_EQ(format(p, "Mmm"), "Mar");
  date_names_free();  // one too many does no harm
  EXPECT_EQ(format(p, "Mmm"), "Mar");
}

TEST(DateText, MonthNameCharacterFix) {
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x82f"
  // would be read as one number. The bytes are 0x82, 'f', 0x82, 'v', 0x82, and only index 2 may
  // change.
  char feb[] = "\x82" "f\x82v\x82";
  date_fix_month_name_chars(feb, feb + 5, date_from_ymd(2, 1, 2000), nullptr);
  EXPECT_EQ(std::string(feb), "\x82" "f\xE9v\x82");  // only the first, from the second byte on
  // In August the 0x96 at index 1 is passed over and the one at index 2 changed, where the
  // accented letter of the French name stands. The month comes from the parts here, as the date
  // argument is 0.
  char aug[] = "a\x96\x96t";
  DateParts p = parts_of(2000, 8, 1);
  date_fix_month_name_chars(aug, aug + 4, 0, &p);
  EXPECT_EQ(std::string(aug), "a\x96\xFBt");
  // March is left alone, although its 0x82 stands at an index where February's would be changed.
  char mar[] = "m\x82";
  date_fix_month_name_chars(mar, mar + 2, date_from_ymd(3, 1, 2000), nullptr);
  EXPECT_EQ(std::string(mar), "m\x82");
  // Formatting with the built-in set and then fixing gives the ANSI spelling.
  char buf[16];
  // The end is given as buf + n, so no terminator is needed, and the fix swaps bytes in place
  // without changing the length.
  size_t n = date_format_parts(parts_of(2000, 12, 1), buf, sizeof buf, "FMmmmmmmm");
  date_fix_month_name_chars(buf, buf + n, date_from_ymd(12, 1, 2000), nullptr);
  EXPECT_EQ(std::string(buf, n), "d\xE9" "cembre");
}

}  // namespace

namespace {

// Random texts over the characters dates are made of: the parsers never read past the
// text and every accepted text gives valid parts.
TEST(DateText, RandomTextsParseSafely) {
  // An accepted time without a date takes this leap day, which must then pass as a valid date.
  TodayIs today(2024, 2, 29);
  const char alphabet[] = "0123456789 :./-,\tapmAPMJanFebMayDecSundayX\x82\x96";
  const char* pictures[] = {"yyyy-mm-dd hh:nn:ss.sss", "dd/mm/yy hh:mm AA", "Mmm dd yyyy", "yyyymmdd", "hh:nn"};
  uint32_t seed = 12345;
  auto next = [&seed] {
    // The fixed seed gives the same texts on each run. The low bits of such a generator repeat
    // after few steps, the lowest just alternating between 0 and 1, so the low eight are dropped
    // from the result.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    size_t length = next() % 24;
    std::string text;
    // sizeof counts the terminating zero; subtracting 1 keeps it out of the texts, which it would
    // cut short.
    for (size_t k = 0; k < length; ++k) text += alphabet[next() % (sizeof alphabet - 1)];
    DateParts out{};
    for (DateOrder order : {DATE_ORDER_YMD, DATE_ORDER_MDY, DATE_ORDER_DMY}) {
      if (date_parse_free(text.c_str(), &out, order, nullptr, 50)) {
        ++accepted;
        ASSERT_EQ(date_parts_valid(out), 1) << "'" << text << "'";
      }
    }
    // The 5 is the number of pictures and must change with the array, here and in the message
    // below.
    if (date_parse_picture(text.c_str(), &out, pictures[i % 5], nullptr, 50)) {
      ++accepted;
      ASSERT_EQ(date_parts_valid(out), 1) << "'" << text << "' / " << pictures[i % 5];
    }
    char word[DATE_MAX_WORD + 1];
    int64_t index;
    size_t used;
    date_classify_word(text.c_str(), nullptr, word, &index, &used);
    // A larger count would mean that the scan had gone beyond the terminator.
    ASSERT_LE(used, text.size());
  }
  // With no text accepted, the validity checks above would not have run and the test would prove
  // nothing about them.
  EXPECT_GT(accepted, 0);
}

}  // namespace
