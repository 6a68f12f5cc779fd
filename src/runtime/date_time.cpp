// Calendar arithmetic on DateTime32 / Timestamp64 / DateParts, the relative stored form
// and the legacy TDS encodings. Pure functions; see date_time.h.
#include "runtime/date_time.h"

namespace {

constexpr int64_t kMinutesPerDay = DATE_MINUTES_PER_DAY;

// Minutes since day 0 of a value in either form; orders values of both forms.
int64_t minutes_since_day0(DateTime32 v) {
  // The product needs 64 bits: 9999-12-31 is day 3652365, which times 1440 is 5259405600 minutes,
  // more than 32 bits hold.
  if (date_is_date_only(v)) return int64_t(v & DATE_DAY_MASK) * kMinutesPerDay;
  return int64_t(v);
}

// Builds the value at day + minute, or 0 when the day leaves 0001-01-01 .. 9999-12-31.
DateTime32 from_checked_day(int64_t day, int64_t minute_of_day) {
  if (day < int64_t(DATE_FIRST_DAY) || day > int64_t(DATE_LAST_DAY)) return 0;
  return date_from_day_minute(uint32_t(day), uint32_t(minute_of_day));
}

// Steps back k days, keeping the time of day of a normal value.
DateTime32 step_back_days(DateTime32 v, uint32_t k) {
  return from_checked_day(int64_t(date_day_number(v)) - k, date_minute_of_day(v));
}

// Rounds towards minus infinity, where C++ division rounds towards zero. floor_div(-1, 12) is -1,
// not 0, so month index -1 becomes index 11 of the year before.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

uint32_t read_u16(const uint8_t* p, bool be) {
  return be ? (uint32_t(p[0]) << 8) | p[1] : (uint32_t(p[1]) << 8) | p[0];
}
uint32_t read_u32(const uint8_t* p, bool be) {
  if (be) return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
void write_u16(uint8_t* p, uint32_t v, bool be) {
  if (be) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}
void write_u32(uint8_t* p, uint32_t v, bool be) {
  for (int i = 0; i < 4; ++i) p[be ? 3 - i : i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t date_month_length(uint32_t year, uint32_t month0) {
  static constexpr uint8_t kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month0 >= 12) return 0;
  return kLength[month0] + (month0 == 1 && date_is_leap_year(year) ? 1 : 0);
}

// Years are counted from March, with January and February belonging to the year before, so the
// leap day comes last and needs no special case. 1461/4 days is the average year, 146097/4 the
// average century. For 1970-01-01, y is 1969, the month term 306, the years give 25202 and the
// centuries 693960; with day 1 the result is 719469.
uint32_t date_day_number_of(int32_t year, uint32_t month1, uint32_t day) {
  if (year <= 0) return 0;
  int64_t m = month1;
  int64_t y = m < 3 ? year - 1 : year;
  int64_t n = int64_t(day) + (153 * m - 457 + (m < 3 ? 1836 : 0)) / 5 + ((y % 100) * 1461) / 4 +
              ((y / 100) * 146097) / 4;
  return n < 0 ? 0 : uint32_t(n);
}

// Late days are stored under the flag without a time of day, because day times 1440 would overflow
// 32 bits well before the year 9999. The minute passed in is dropped for them.
DateTime32 date_from_day_minute(uint32_t day_number, uint32_t minute_of_day) {
  if (day_number >= DATE_FIRST_DATE_ONLY_DAY) return DATE_ONLY_FLAG | (day_number & DATE_DAY_MASK);
  return day_number * DATE_MINUTES_PER_DAY + minute_of_day;
}

DateTime32 date_from_ymd(uint32_t month1, uint32_t day, uint32_t year) {
  if (year == 0) return 0;
  return date_from_year_month_day(int32_t(year), int32_t(month1), int32_t(day));
}

// Month and day may lie outside their usual ranges. Month 14 of 2023 gives m0 = 13, so one year is
// carried and index 1 remains, February 2024; month 0 is December of the year before. The day is
// added last as a plain offset, so day 0 is the last day of the preceding month.
DateTime32 date_from_year_month_day(int32_t year, int32_t month1, int32_t day) {
  if (year == 0) return 0;
  int64_t m0 = int64_t(month1) - 1;
  int64_t y = year + floor_div(m0, 12);
  m0 -= floor_div(m0, 12) * 12;
  if (y < 1 || y > 9999) return 0;
  int64_t n = int64_t(date_day_number_of(int32_t(y), uint32_t(m0 + 1), 0)) + day;
  return from_checked_day(n, 0);
}

// The month in DateParts counts from 0, and 12 carries into January of the next year. Year 0 means
// no date, and just the minute of the day is returned. The day is not checked: 29 February 2023
// comes out as 1 March, which date_add_years and date_add_months rely on.
DateTime32 date_from_parts(const DateParts& p) {
  uint32_t minute = uint32_t(p.hour) * 60 + p.minute;
  if (p.year == 0) return minute;
  uint32_t year = p.year + p.month / 12u;
  uint32_t n = date_day_number_of(int32_t(year), p.month % 12u + 1, p.day);
  return date_from_day_minute(n, minute);
}

void date_to_parts(DateTime32 v, DateParts* out) {
  uint32_t n = date_day_number(v);
  uint32_t mod = date_minute_of_day(v);
  DateParts p{};
  p.hour = uint8_t(mod / 60);
  p.minute = uint8_t(mod % 60);
  // 0 is Sunday: 1970-01-01, day 719469, gives 719471 % 7 = 4, a Thursday.
  p.weekday = uint8_t((n + 2) % 7);
  if (n != 0) {
    // Undoes date_day_number_of, counting in quarter days. For day 719469, x is 2877875, which
    // gives century 19 and remainder 102032, raised to 102035; that is year 69 and d = 306,
    // counted from 1 March. q3 is then 10, past December, so the year becomes 1970 and the month
    // 0.
    uint64_t x = 4ull * n - 1;
    uint64_t year = 100 * (x / 146097);
    uint64_t t = (x % 146097) | 3;
    year += t / 1461;
    uint64_t d = (t % 1461) / 4;
    uint64_t q3 = (5 * d + 2) / 153;
    p.day = uint8_t(((5 * d + 2) % 153) / 5 + 1);
    if (q3 > 9) {
      ++year;
      p.month = uint8_t(q3 - 10);
      p.day_of_year = uint16_t(d - 306);
    } else {
      p.month = uint8_t(q3 + 2);
      p.day_of_year = uint16_t(d + 59 + (date_is_leap_year(uint32_t(year)) ? 1 : 0));
    }
    p.year = uint16_t(year);
  }
  *out = p;
}

uint32_t date_day_number(DateTime32 v) {
  return date_is_date_only(v) ? (v & DATE_DAY_MASK) : v / DATE_MINUTES_PER_DAY;
}

uint32_t date_minute_of_day(DateTime32 v) {
  return date_is_date_only(v) ? 0 : v % DATE_MINUTES_PER_DAY;
}

DateTime32 date_truncate(DateTime32 v) { return v - date_minute_of_day(v); }

// Adding 2 lines the weeks up with weekday 0, so the number goes up between Saturday and Sunday.
uint32_t date_week_number(DateTime32 v) { return (date_day_number(v) + 2) / 7; }

void date_timestamp_from_parts(const DateParts& p, Timestamp64* out) {
  out->minutes = date_from_parts(p);
  out->microseconds = p.microseconds + uint32_t(p.second) * 1000000u;
}

void date_timestamp_to_parts(const Timestamp64& t, DateParts* out) {
  // Has to come first: date_to_parts overwrites the whole structure, setting second and
  // microseconds to 0.
  date_to_parts(t.minutes, out);
  out->second = uint8_t(t.microseconds / 1000000u);
  out->microseconds = t.microseconds % 1000000u;
}

void date_timestamp_with_date(DateTime32 d, const Timestamp64& t, Timestamp64* out) {
  out->minutes = date_from_day_minute(date_day_number(d), date_minute_of_day(t.minutes));
  out->microseconds = t.microseconds;
}

// ---- relative form ----

uint32_t date_to_epoch_minutes(DateTime32 v) {
  // Date-only days get a block of values of their own: day 1 becomes 0xC5D77180, the lower bound
  // that date_from_epoch_minutes tests.
  if (date_is_date_only(v)) return (v & DATE_DAY_MASK) + 0xC5D7717Fu;
  return v - DATE_RELATIVE_ORIGIN;
}

DateTime32 date_from_epoch_minutes(uint32_t r) {
  // 36212353 plus 0xC5D7717F is 0xC8000000, so the sum holds the day number below those high bits,
  // and the OR sets the date-only flag.
  if (r >= 0xC5D77180u && r <= 0xCDD7717Fu) return (r + 36212353u) | DATE_ONLY_FLAG;
  return r + DATE_RELATIVE_ORIGIN;
}

// ---- arithmetic ----

DateTime32 date_add_minutes(DateTime32 v, int64_t count) {
  // Counts whole days only: 1439 minutes leave a date-only value where it is, 1440 move it by one
  // day.
  if (date_is_date_only(v)) return from_checked_day(int64_t(v & DATE_DAY_MASK) + count / kMinutesPerDay, 0);
  int64_t total = int64_t(v) + count;
  if (total < 0) return 0;
  return from_checked_day(total / kMinutesPerDay, total % kMinutesPerDay);
}

DateTime32 date_add_hours(DateTime32 v, int32_t count) { return date_add_minutes(v, int64_t(count) * 60); }
DateTime32 date_add_days(DateTime32 v, int32_t count) { return date_add_minutes(v, int64_t(count) * kMinutesPerDay); }
DateTime32 date_add_weeks(DateTime32 v, int32_t count) {
  return date_add_minutes(v, int64_t(count) * 7 * kMinutesPerDay);
}

DateTime32 date_add_years(DateTime32 v, int32_t count) {
  if (date_day_number(v) == 0) return v;  // no date: nothing to move
  DateParts p;
  date_to_parts(v, &p);
  int64_t year = int64_t(p.year) + count;
  if (year < 1 || year > 9999) return 0;
  uint8_t day_before = p.day;
  p.year = uint16_t(year);
  DateTime32 r = date_from_parts(p);
  DateParts q;
  date_to_parts(r, &q);
  if (q.day != day_before) r = step_back_days(r, 1);  // 29 February rolled into March
  return r;
}

// 31 January 2023 plus one month is first built as 31 February, which date_from_parts turns into 3
// March. The day no longer matches, so stepping back 3 days ends on 28 February.
DateTime32 date_add_months(DateTime32 v, int32_t count) {
  if (date_day_number(v) == 0) return v;
  DateParts p;
  date_to_parts(v, &p);
  int64_t index = int64_t(p.month) + count;
  int64_t year = int64_t(p.year) + floor_div(index, 12);
  index -= floor_div(index, 12) * 12;
  if (year < 1 || year > 9999) return 0;
  uint8_t day_before = p.day;
  p.year = uint16_t(year);
  p.month = uint8_t(index);
  DateTime32 r = date_from_parts(p);
  DateParts q;
  date_to_parts(r, &q);
  if (q.day != day_before) r = step_back_days(r, q.day);  // to the target month's last day
  return r;
}

void date_timestamp_add_microseconds(Timestamp64* t, int64_t micros) {
  int64_t minutes = micros / int64_t(DATE_MICROS_PER_MINUTE);
  int64_t rest = micros % int64_t(DATE_MICROS_PER_MINUTE);
  // The stored microseconds cannot be negative, so -1 becomes minute -1 and 59999999 microseconds.
  // With both parts below one minute, a single carry afterwards is enough.
  if (rest < 0) {
    --minutes;
    rest += DATE_MICROS_PER_MINUTE;
  }
  uint64_t us = uint64_t(t->microseconds) + uint64_t(rest);
  if (us >= DATE_MICROS_PER_MINUTE) {
    us -= DATE_MICROS_PER_MINUTE;
    ++minutes;
  }
  t->microseconds = uint32_t(us);
  t->minutes = date_add_minutes(t->minutes, minutes);
}

void date_timestamp_add_seconds(Timestamp64* t, int64_t seconds) {
  int64_t minutes = seconds / 60;
  // Only the rest below 60 is scaled to microseconds, so a large count of seconds cannot overflow
  // in the conversion.
  int64_t rest = seconds % 60;
  if (rest < 0) {
    --minutes;
    rest += 60;
  }
  uint64_t us = uint64_t(t->microseconds) + uint64_t(rest) * 1000000u;
  if (us >= DATE_MICROS_PER_MINUTE) {
    us -= DATE_MICROS_PER_MINUTE;
    ++minutes;
  }
  t->microseconds = uint32_t(us);
  t->minutes = date_add_minutes(t->minutes, minutes);
}

// ---- differences ----

int32_t date_years_between(DateTime32 a, DateTime32 b) {
  DateParts pa, pb;
  date_to_parts(a, &pa);
  date_to_parts(b, &pb);
  return int32_t(pb.year) - int32_t(pa.year);
}

int32_t date_months_between(DateTime32 a, DateTime32 b) {
  DateParts pa, pb;
  date_to_parts(a, &pa);
  date_to_parts(b, &pb);
  return (int32_t(pb.year) * 12 + pb.month) - (int32_t(pa.year) * 12 + pa.month);
}

int32_t date_days_between(DateTime32 a, DateTime32 b) {
  return int32_t(int64_t(date_day_number(b)) - int64_t(date_day_number(a)));
}

int32_t date_weeks_between(DateTime32 a, DateTime32 b) { return date_days_between(a, b) / 7; }

int32_t date_hours_between(DateTime32 a, DateTime32 b) {
  // Two normal values yield elapsed hours, so 10:59 to 11:01 is 0. Once a date-only value takes
  // part, each side is cut to its hour before subtracting.
  if (!date_is_date_only(a) && !date_is_date_only(b)) return int32_t((int64_t(b) - int64_t(a)) / 60);
  return int32_t(minutes_since_day0(b) / 60 - minutes_since_day0(a) / 60);
}

int64_t date_minutes_between(DateTime32 a, DateTime32 b) {
  return minutes_since_day0(b) - minutes_since_day0(a);
}

int64_t date_timestamp_seconds_between(const Timestamp64& a, const Timestamp64& b) {
  int64_t minutes = date_minutes_between(a.minutes, b.minutes);
  int64_t us = int64_t(b.microseconds) - int64_t(a.microseconds);
  // The borrow makes the result round down: half a second forward is 0, half a second back is
  // minute -1 plus 59 seconds, which is -1.
  if (us < 0) {
    --minutes;
    us += DATE_MICROS_PER_MINUTE;
  }
  return minutes * 60 + us / 1000000;
}

// ---- legacy encodings ----

bool date_legacy_to_parts(const uint8_t* bytes, size_t size, DateParts* out, bool big_endian) {
  *out = DateParts{};
  int64_t days;
  uint64_t ticks;
  // The short form holds unsigned days from 1900-01-01 and minutes. Minutes are scaled to ticks of
  // 1/300 second (60 * 300 = 18000), so both forms share the decoding below.
  if (size == 4) {
    days = read_u16(bytes, big_endian);
    uint32_t minutes = read_u16(bytes + 2, big_endian);
    if (minutes >= DATE_MINUTES_PER_DAY) return false;
    ticks = uint64_t(minutes) * 18000;
  } else if (size == 8) {
    days = int32_t(read_u32(bytes, big_endian));
    ticks = read_u32(bytes + 4, big_endian);
    if (ticks >= 300ull * 86400) return false;
  } else {
    return false;
  }
  int64_t n = int64_t(DATE_DAY_1900_01_01) + days;
  if (n < DATE_FIRST_DAY || n > DATE_LAST_DAY) return false;
  date_to_parts(date_from_day_minute(uint32_t(n), 0), out);
  out->hour = uint8_t(ticks / 1080000);
  uint32_t second_of_hour = uint32_t((ticks / 300) % 3600);
  out->minute = uint8_t(second_of_hour / 60);
  out->second = uint8_t(second_of_hour % 60);
  out->microseconds = uint32_t((ticks % 300) * 10000 / 3);
  return true;
}

bool date_parts_to_legacy(const DateParts& p, uint8_t* out, size_t size, bool big_endian) {
  if (size != 4 && size != 8) return false;
  uint64_t ticks = uint64_t(p.microseconds) * 3 / 10000 + uint64_t(p.second) * 300 +
                   uint64_t(p.minute) * 18000 + uint64_t(p.hour) * 1080000;
  // Days from year, month and day rather than from the day-of-year field, which not every
  // producer of parts fills in.
  int64_t days = int64_t(date_day_number_of(p.year, p.month % 12u + 1, p.day)) -
                 int64_t(DATE_DAY_1900_01_01);
  if (size == 4) {
    uint32_t d = 0, minutes = 0;
    // Dates the short form cannot hold are clamped: those before 1900 become day 0 at midnight,
    // those beyond 65535 days become day 65535 at midnight.
    if (p.year >= 1900 && days >= 0) {
      if (days > 65535) {
        d = 65535;
      } else {
        d = uint32_t(days);
        minutes = uint32_t(ticks / 18000);
      }
    }
    write_u16(out, d, big_endian);
    write_u16(out + 2, minutes, big_endian);
    return true;
  }
  if (p.year < 1753) {
    days = -LEGACY_DAY_OFFSET;
    ticks = 0;
  }
  write_u32(out, uint32_t(int32_t(days)), big_endian);
  write_u32(out + 4, uint32_t(ticks), big_endian);
  return true;
}
