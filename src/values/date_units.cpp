// Add, difference and part by date unit; ISO weeks; the pictures of the numbered styles.
#include "values/date_units.h"

namespace {

// Does calendar arithmetic on timestamps held as whole minutes plus the microseconds within the
// minute. Adding, differencing and part extraction each switch on the unit code and leave much of
// the calendar work to date helpers; when adding, units shorter than a minute are worked out here
// in 64 bits and carried into the minutes. The style lookups stand apart and read one constant
// table.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int32_t narrow(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// Orders two timestamps: negative, 0 or positive as a is earlier, equal or later.
int timestamp_order(const Timestamp64& a, const Timestamp64& b) {
  int64_t d = date_minutes_between(b.minutes, a.minutes);
  if (d != 0) return d < 0 ? -1 : 1;
  if (a.microseconds != b.microseconds) return a.microseconds < b.microseconds ? -1 : 1;
  return 0;
}

}  // namespace

void date_add_by_unit(int32_t unit, int32_t amount, Timestamp64* ts) {
  switch (unit) {
    case DPU_YEAR:
      ts->minutes = date_add_years(ts->minutes, amount);
      break;
    case DPU_MONTH:
      ts->minutes = date_add_months(ts->minutes, amount);
      break;
    case DPU_QUARTER: {
      // The product is formed in 64 bits because it can leave the 32-bit range: 715827883 quarters
      // are 2147483649 months, just above INT32_MAX.
      int64_t months = int64_t(amount) * 3;
      if (months > INT32_MAX || months < INT32_MIN) {
        ts->minutes = 0;  // far outside the calendar
      } else {
        ts->minutes = date_add_months(ts->minutes, int32_t(months));
      }
      break;
    }
    case DPU_DAY:
    // Weekday and day of year add plain calendar days, so weekends are not skipped.
    case DPU_WEEKDAY:
    case DPU_DAYOFYEAR:
      ts->minutes = date_add_days(ts->minutes, amount);
      break;
    case DPU_WEEK:
      ts->minutes = date_add_weeks(ts->minutes, amount);
      break;
    case DPU_HOUR:
      ts->minutes = date_add_hours(ts->minutes, amount);
      break;
    case DPU_MINUTE:
      ts->minutes = date_add_minutes(ts->minutes, amount);
      break;
    case DPU_SECOND: {
      uint32_t sub_second = ts->microseconds % 1000000u;
      int64_t seconds = int64_t(ts->microseconds / 1000000u) + amount;
      // Floor division keeps the rest within 0 to 59 even for a negative amount. From 10.25
      // seconds, adding -15 gives -5 seconds, which is -1 minute and a rest of 55; the quarter
      // second set aside above is then put back, for 55.25.
      int64_t minutes = floor_div(seconds, 60);
      int64_t rest = seconds - minutes * 60;
      ts->minutes = date_add_minutes(ts->minutes, minutes);
      ts->microseconds = sub_second + uint32_t(rest) * 1000000u;
      break;
    }
    case DPU_MILLISECOND: {
      // Microseconds below a whole millisecond are dropped here, unlike in the seconds case:
      // 59999700 plus 2 ms is 60001 ms, so one minute is carried and 1000 microseconds remain.
      int64_t ms = int64_t(ts->microseconds / 1000u) + amount;
      int64_t minutes = floor_div(ms, 60000);
      int64_t rest = ms - minutes * 60000;
      ts->minutes = date_add_minutes(ts->minutes, minutes);
      ts->microseconds = uint32_t(rest) * 1000u;
      break;
    }
    default:
      break;
  }
}

int32_t date_diff_by_unit(int32_t unit, const Timestamp64& first, const Timestamp64& second) {
  switch (unit) {
    case DPU_YEAR:
      return date_years_between(first.minutes, second.minutes);
    case DPU_MONTH:
      return date_months_between(first.minutes, second.minutes);
    case DPU_DAY:
      return date_days_between(first.minutes, second.minutes);
    case DPU_HOUR:
      return date_hours_between(first.minutes, second.minutes);
    case DPU_MINUTE:
      return narrow(date_minutes_between(first.minutes, second.minutes));
    case DPU_SECOND:
      return narrow(date_timestamp_seconds_between(first, second));
    case DPU_QUARTER: {
      DateParts a, b;
      date_to_parts(first.minutes, &a);
      date_to_parts(second.minutes, &b);
      // Months count from 0, so month / 3 is a quarter from 0 to 3. Quarter boundaries are
      // counted, not elapsed months: December 2023 gives 8095 and January 2024 gives 8096, a
      // difference of 1.
      return (int32_t(b.year) * 4 + b.month / 3) - (int32_t(a.year) * 4 + a.month / 3);
    }
    case DPU_WEEK: {
      // Both move back to the Sunday that starts their week.
      DateParts a, b;
      date_to_parts(first.minutes, &a);
      date_to_parts(second.minutes, &b);
      int64_t da = int64_t(date_day_number(first.minutes)) - a.weekday;
      int64_t db = int64_t(date_day_number(second.minutes)) - b.weekday;
      // The distance between two Sundays is a multiple of 7, so the division is exact for either
      // sign. Saturday to the next day counts as 1.
      return narrow((db - da) / 7);
    }
    case DPU_DAYOFYEAR: {
      DateParts a, b;
      date_to_parts(first.minutes, &a);
      date_to_parts(second.minutes, &b);
      // The years are ignored: 31 December 2023 to 1 January 2024 gives 0 - 364 = -364.
      return int32_t(b.day_of_year) - int32_t(a.day_of_year);
    }
    case DPU_MILLISECOND: {
      bool first_later = timestamp_order(first, second) > 0;
      const Timestamp64& early = first_later ? second : first;
      const Timestamp64& late = first_later ? first : second;
      int64_t ms = date_minutes_between(early.minutes, late.minutes) * 60000 +
                   (int64_t(late.microseconds / 1000u) - int64_t(early.microseconds / 1000u));
      return narrow(first_later ? -ms : ms);
    }
    default:
      return 0;  // DPU_WEEKDAY, the ISO units and unknown codes
  }
}

void date_iso_week(DateTime32 v, uint32_t* week, uint32_t* iso_year) {
  // The ISO week belongs to the year of its Thursday, and is numbered by that Thursday's
  // day of year: this also puts the last days of December into week 1 of the next year.
  uint32_t n = date_day_number(v);
  uint32_t monday_based = (n + 2 + 6) % 7;  // Monday 0 .. Sunday 6
  DateParts thursday;
  // The Thursday may also fall in the previous year: for Friday 1 January 2021 it is 31 December
  // 2020, whose zero-based day of year 365 gives week 53 of 2020.
  date_to_parts(date_from_day_minute(n - monday_based + 3, 0), &thursday);
  *week = thursday.day_of_year / 7u + 1;
  *iso_year = thursday.year;
}

int32_t date_part(int32_t unit, const Timestamp64& ts) {
  DateParts p;
  date_timestamp_to_parts(ts, &p);
  switch (unit) {
    case DPU_YEAR:
      return p.year;
    case DPU_MONTH:
      return p.month + 1;
    case DPU_DAY:
      return p.day;
    case DPU_HOUR:
      return p.hour;
    case DPU_MINUTE:
      return p.minute;
    case DPU_SECOND:
      return p.second;
    case DPU_WEEKDAY:
      return p.weekday + 1;
    case DPU_QUARTER:
      return p.month / 3 + 1;
    case DPU_WEEK: {
      // Works back to the weekday of 1 January; the added multiple of 7 keeps the unsigned
      // subtraction from going below zero. Sunday 7 January 2024 has weekday 0 and day of year 6,
      // so 414 % 7 = 1, a Monday, and (1 + 6) / 7 + 1 = 2: weeks start on Sunday, and 1 January is
      // in week 1.
      uint32_t jan1_weekday = (p.weekday + 7u * 60 - p.day_of_year % 7u) % 7u;
      return int32_t((jan1_weekday + p.day_of_year) / 7u + 1);
    }
    case DPU_DAYOFYEAR:
      return p.day_of_year + 1;
    case DPU_MILLISECOND:
      return int32_t(p.microseconds / 1000u);
    case DPU_ISO_WEEK:
    case DPU_ISO_YEAR: {
      if (p.year == 0) return 0;
      uint32_t week, year;
      date_iso_week(ts.minutes, &week, &year);
      return int32_t(unit == DPU_ISO_WEEK ? week : year);
    }
    case DPU_ISO_WEEKDAY:
      return p.weekday == 0 ? 7 : p.weekday;
    default:
      return 0;
  }
}

// ---- styles ----

namespace {

struct StylePictures {
  int16_t style;
  const char* date_picture;
  const char* time_picture;
};

// In these pictures mm is the month and nn the minute. Adding 100 to a style with a two-digit year
// gives the same layout with four digits, as in 1 and 101.
const StylePictures kStyles[] = {
    {0, "Mmm dd yyyy hh:nnAA", "hh:nnAA"},
    {1, "mm/dd/yy", nullptr},
    {2, "yy.mm.dd", nullptr},
    {3, "dd/mm/yy", nullptr},
    {4, "dd.mm.yy", nullptr},
    {5, "dd-mm-yy", nullptr},
    {6, "dd Mmm yy", nullptr},
    {7, "Mmm dd, yy", nullptr},
    {8, "hh:nn:ss", "hh:nn:ss"},
    {9, "Mmm dd yyyy hh:nn:ss:sssAA", "hh:nn:ss:sssAA"},
    {10, "mm-dd-yy", nullptr},
    {11, "yy/mm/dd", nullptr},
    {12, "yymmdd", nullptr},
    {13, "dd Mmm yyyy hh:nn:ss:sss", "hh:nn:ss:sss"},
    {14, "hh:nn:ss:sss", "hh:nn:ss:sss"},
    {20, "yyyy-mm-dd hh:nn:ss", "hh:nn:ss"},
    {21, "yyyy-mm-dd hh:nn:ss.sss", "hh:nn:ss.sss"},
    {100, "Mmm dd yyyy hh:nnAA", "hh:nnAA"},
    {101, "mm/dd/yyyy", nullptr},
    {102, "yyyy.mm.dd", nullptr},
    {103, "dd/mm/yyyy", nullptr},
    {104, "dd.mm.yyyy", nullptr},
    {105, "dd-mm-yyyy", nullptr},
    {106, "dd Mmm yyyy", nullptr},
    {107, "Mmm dd, yyyy", nullptr},
    {108, "hh:nn:ss", "hh:nn:ss"},
    {109, "Mmm dd yyyy hh:nn:ss:sssAA", "hh:nn:ss:sssAA"},
    {110, "mm-dd-yyyy", nullptr},
    {111, "yyyy/mm/dd", nullptr},
    {112, "yyyymmdd", nullptr},
    {113, "dd Mmm yyyy hh:nn:ss:sss", "hh:nn:ss:sss"},
    {114, "hh:nn:ss:sss", "hh:nn:ss:sss"},
    {120, "yyyy-mm-dd hh:nn:ss", "hh:nn:ss"},
    {121, "yyyy-mm-dd hh:nn:ss.sss", "hh:nn:ss.sss"},
};

const StylePictures* find_style(int32_t style) {
  for (const StylePictures& s : kStyles) {
    if (s.style == style) return &s;
  }
  return nullptr;
}

}  // namespace

// Null has two meanings here: the style is unknown, or it is known but has no time picture, as
// with style 1.
const char* date_style_time_picture(int32_t style) {
  const StylePictures* s = find_style(style);
  return s ? s->time_picture : nullptr;
}

const char* date_style_date_picture(int32_t style) {
  const StylePictures* s = find_style(style);
  return s ? s->date_picture : nullptr;
}
