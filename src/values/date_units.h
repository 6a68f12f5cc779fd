// Date units shared by the add, difference and part functions; the numbered date styles
// of conversions; and the month and day names loaded from the message catalog.
//
// Thread-safety: the unit and style routines are pure. The name tables are process-wide
// and reference counted: date_names_load and date_names_free may be called from any
// thread (a mutex orders them); readers see either the loaded tables or the built-in
// English ones, and a table set stays valid until the last date_names_free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/date_time.h"

enum DatePartUnit : int32_t {
  DPU_YEAR = 1,
  DPU_MONTH = 2,
  DPU_DAY = 3,
  DPU_HOUR = 4,
  DPU_MINUTE = 5,
  DPU_SECOND = 6,
  DPU_WEEKDAY = 7,
  DPU_QUARTER = 8,
  DPU_WEEK = 9,
  DPU_DAYOFYEAR = 10,
  DPU_MILLISECOND = 11,
  DPU_ISO_WEEK = 12,
  DPU_ISO_YEAR = 13,
  DPU_ISO_WEEKDAY = 14,
};

// Adds `amount` units to the timestamp; an unknown unit leaves it unchanged.
void date_add_by_unit(int32_t unit, int32_t amount, Timestamp64* ts);
// second - first in the unit, as a signed 32-bit count (callers check the range first
// for minutes, seconds and milliseconds); 0 for units without a difference.
int32_t date_diff_by_unit(int32_t unit, const Timestamp64& first, const Timestamp64& second);
// The part named by the unit; 0 for an unknown unit.
int32_t date_part(int32_t unit, const Timestamp64& ts);

// ISO 8601 week (1..53) and week-based year of a date, and the weekday with Monday = 1.
void date_iso_week(DateTime32 v, uint32_t* week, uint32_t* iso_year);

// Pictures of the numbered styles (0-14, 20, 21, 100-114, 120, 121); null for others.
const char* date_style_time_picture(int32_t style);
const char* date_style_date_picture(int32_t style);

// The name texts used by date formatting and parsing.
struct DateNameTables {
  const char* long_months[12];
  const char* short_months[12];
  const char* long_days[7];  // Sunday first
  const char* short_days[7];
  const char* morning;    // marker printed before noon
  const char* afternoon;  // marker printed from noon on
  size_t max_length;      // longest of all the texts above
};

void date_names_load();
void date_names_free();
size_t date_names_max_length();
// The loaded tables, or the built-in English ones while none are loaded.
const DateNameTables* date_names_current();

// After a month name was written between start and end in the OEM code page, converts
// its accented letters to the ANSI ones: for February and December the first 0x82 from
// the name's second byte on becomes 0xE9; for August the first 0x96 from its third byte
// on becomes 0xFB. `parts` may be null; the month then comes from `date`.
void date_fix_month_name_chars(char* start, char* end, DateTime32 date, const DateParts* parts);
