// Calendar library: the in-memory date-time formats (DateTime32, Timestamp64), the
// broken-down form DateParts, the relative form dates take in rows, keys and streams,
// calendar arithmetic and differences, the local clock, a monotonic millisecond clock,
// a stopwatch, and the 4- and 8-byte legacy encodings of the TDS protocol.
//
// Day numbers count days of a proleptic Gregorian calendar whose years start on 1 March
// (so the leap day ends a year): 0001-01-01 is day 307, 9999-12-31 day 3652365; day 0
// means "no date". A DateTime32 is either day × 1440 + minute of day (years 1 to 7910)
// or, from 7911 on, DATE_ONLY_FLAG | day (no time of day).
//
// Thread-safety: everything here is a pure function of its arguments except the clock
// routines, which read the platform clock; date_tick_clock and date_tick_to_timestamp
// share process-wide state kept in atomics and set up once, and may be called from any
// thread. A Stopwatch belongs to one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>

using DateTime32 = uint32_t;

inline constexpr uint32_t DATE_MINUTES_PER_DAY = 1440;
inline constexpr uint32_t DATE_ONLY_FLAG = 0xF8000000u;
inline constexpr uint32_t DATE_DAY_MASK = 0x07FFFFFFu;
// 1600-02-29 00:00 as a DateTime32: the zero of the relative (stored) form.
inline constexpr uint32_t DATE_RELATIVE_ORIGIN = 841518720u;
// Last minute of the normal form, 7910-12-31 23:59.
inline constexpr uint32_t DATE_LAST_NORMAL_VALUE = 0xF7FF38BFu;
inline constexpr uint32_t DATE_FIRST_DATE_ONLY_DAY = 2889374;  // 7911-01-01
inline constexpr uint32_t DATE_FIRST_DAY = 307;                // 0001-01-01
inline constexpr uint32_t DATE_LAST_DAY = 3652365;             // 9999-12-31
inline constexpr uint32_t DATE_DAY_1900_01_01 = 693902;
// Days between 1753-01-01 (the earliest 8-byte legacy date) and 1900-01-01.
inline constexpr int32_t LEGACY_DAY_OFFSET = 53690;
inline constexpr uint32_t DATE_MICROS_PER_MINUTE = 60000000u;

struct Timestamp64 {
  DateTime32 minutes;     // a DateTime32
  uint32_t microseconds;  // within the minute: second × 1,000,000 + microsecond, < 60,000,000
};

// The broken-down date-time. Its layout is also the 16-byte host form of data-type 17.
struct DateParts {
  uint16_t year;         // 0 for no date
  uint8_t month;         // 0 (January) to 11
  uint8_t weekday;       // 0 (Sunday) to 6
  uint16_t day_of_year;  // 0-based
  uint8_t day;           // 1 to 31
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint32_t microseconds;  // 0 to 999,999
};
static_assert(sizeof(DateParts) == 16, "DateParts is the 16-byte host parts area");
static_assert(offsetof(DateParts, month) == 2 && offsetof(DateParts, weekday) == 3 &&
                  offsetof(DateParts, day_of_year) == 4 && offsetof(DateParts, day) == 6 &&
                  offsetof(DateParts, hour) == 7 && offsetof(DateParts, second) == 9 &&
                  offsetof(DateParts, microseconds) == 12,
              "the host parts area keeps its field offsets");

// An accumulating timer over the performance counter.
struct Stopwatch {
  uint64_t total;  // accumulated counter units
  uint64_t start;  // reading at the last start
};

// ---- day numbers and construction ----

inline bool date_is_date_only(DateTime32 v) { return v >= DATE_ONLY_FLAG; }
inline bool date_is_leap_year(uint32_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
// Days in month (0-based month) of a year; February has 29 in leap years.
uint32_t date_month_length(uint32_t year, uint32_t month0);
// Day number of a valid calendar date (month 1..12); 0 for year 0.
uint32_t date_day_number_of(int32_t year, uint32_t month1, uint32_t day);
// A DateTime32 for a day number and minute of day: the normal form up to 7910, the
// date-only form (minute dropped) from 7911 on.
DateTime32 date_from_day_minute(uint32_t day_number, uint32_t minute_of_day);

DateTime32 date_from_ymd(uint32_t month1, uint32_t day, uint32_t year);
// Month may lie outside 1..12 and carries into the year.
DateTime32 date_from_year_month_day(int32_t year, int32_t month1, int32_t day);
// Year, month (may exceed 11), day, hour and minute; a year of 0 keeps only the time of day.
DateTime32 date_from_parts(const DateParts& parts);
void date_to_parts(DateTime32 v, DateParts* out);
uint32_t date_day_number(DateTime32 v);
uint32_t date_minute_of_day(DateTime32 v);
DateTime32 date_truncate(DateTime32 v);
uint32_t date_week_number(DateTime32 v);

void date_timestamp_from_parts(const DateParts& parts, Timestamp64* out);
void date_timestamp_to_parts(const Timestamp64& t, DateParts* out);
void date_timestamp_with_date(DateTime32 d, const Timestamp64& t, Timestamp64* out);

// ---- relative form (rows, keys, streams) ----

uint32_t date_to_epoch_minutes(DateTime32 v);
DateTime32 date_from_epoch_minutes(uint32_t r);

// ---- arithmetic ----
// A result that would fall before 0001-01-01 or after 9999-12-31 is 0 (no date); a result
// that crosses 7910/7911 takes the form of its year.

DateTime32 date_add_years(DateTime32 v, int32_t count);
DateTime32 date_add_months(DateTime32 v, int32_t count);
DateTime32 date_add_weeks(DateTime32 v, int32_t count);
DateTime32 date_add_days(DateTime32 v, int32_t count);
DateTime32 date_add_hours(DateTime32 v, int32_t count);
DateTime32 date_add_minutes(DateTime32 v, int64_t count);
void date_timestamp_add_microseconds(Timestamp64* t, int64_t micros);
void date_timestamp_add_seconds(Timestamp64* t, int64_t seconds);

// ---- differences, from a to b (positive when b is later) ----

int32_t date_years_between(DateTime32 a, DateTime32 b);
int32_t date_months_between(DateTime32 a, DateTime32 b);
int32_t date_days_between(DateTime32 a, DateTime32 b);
int32_t date_weeks_between(DateTime32 a, DateTime32 b);
int32_t date_hours_between(DateTime32 a, DateTime32 b);
int64_t date_minutes_between(DateTime32 a, DateTime32 b);
int64_t date_timestamp_seconds_between(const Timestamp64& a, const Timestamp64& b);

// ---- current time ----

void date_local_now_parts(DateParts* out);
void date_parts_today(DateParts* out);
DateTime32 date_now();
DateTime32 date_today();
void date_now_timestamp(Timestamp64* out);
int32_t date_utc_offset_seconds();
// Milliseconds that never wrap, advancing in steps of 128; every value handed out is at
// least the first one and never smaller than one handed out before.
uint64_t date_tick_clock();
void date_tick_to_timestamp(uint64_t tick, Timestamp64* out);

void stopwatch_start(Stopwatch* sw);
void stopwatch_stop(Stopwatch* sw);
double stopwatch_seconds(const Stopwatch* sw);

// ---- legacy (TDS) encodings: size 4 or 8, little-endian unless big_endian ----

// Reads an encoded date-time. Returns false (and zeroed parts) for a size other than 4
// or 8, a time of day beyond one day, or an 8-byte day outside years 1 to 9999.
bool date_legacy_to_parts(const uint8_t* bytes, size_t size, DateParts* out, bool big_endian);
// Writes the encoding of the parts' year, month, day and time; returns false for a bad size.
bool date_parts_to_legacy(const DateParts& parts, uint8_t* out, size_t size, bool big_endian);
