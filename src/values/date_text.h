// Dates and times as text: formatting by a picture, parsing by a picture, free-form
// parsing with a date order and a century cutoff, and validation of broken-down dates.
//
// Pictures: letters (any case) are fields, a run of one letter is one field whose length
// is the run length; other characters are literal. Field letters: M month (minute after a
// ':' literal), D day / weekday, Y year, J day of year, H hour, N minute, S second and
// fraction, I milliseconds, U microseconds, A and P the morning/afternoon markers; F and
// E switch to the built-in French names and back.
//
// Names are compared through the database's Collation (bounded comparison); a null
// collation compares ASCII letters without regard to case.
//
// Thread-safety: all routines may run concurrently; they read the process-wide name
// tables (date_units.h) and, for the defaults of parsing, the local clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/date_time.h"

struct Collation;

enum DateOrder : int32_t {
  DATE_ORDER_YMD = 1,
  DATE_ORDER_MDY = 2,
  DATE_ORDER_DMY = 3,
};

inline constexpr int32_t DATE_DEFAULT_CENTURY_CUTOFF = 50;
inline constexpr int DATE_MAX_FREE_NUMBERS = 5;
inline constexpr size_t DATE_MAX_WORD = 14;

// Date order used by date_parse_default (start-up option; year-month-day unless set).
extern DateOrder g_default_date_order;

// Word kinds of date_classify_word.
enum DateWordKind : int32_t {
  DATE_WORD_NUMBER = 0,
  DATE_WORD_MONTH = 1,
  DATE_WORD_DAY_NAME = 2,
  DATE_WORD_MORNING = 3,
  DATE_WORD_AFTERNOON = 4,
  DATE_WORD_NONE = 5,
};

// ---- formatting (the output is not NUL-terminated) ----

// Returns the length of the full text; only the characters that fit in `size` are written.
size_t date_format_parts(const DateParts& parts, char* buffer, size_t size, const char* picture);
// The same, the result capped at `size`.
size_t date_format_parts_bounded(const DateParts& parts, char* buffer, size_t size, const char* picture);
// The buffer size is the picture's length.
size_t date_format_parts_text(const DateParts& parts, char* buffer, const char* picture);
size_t date_format_unbounded(DateTime32 v, char* buffer, size_t size, const char* picture);
size_t date_format(DateTime32 v, char* buffer, size_t size, const char* picture);
size_t date_timestamp_format(const Timestamp64& t, char* buffer, size_t size, const char* picture);
size_t date_timestamp_format_text(const Timestamp64& t, char* buffer, const char* picture);

// ---- parsing (1 on success, 0 on failure) ----

int date_parse_picture(const char* text, DateParts* out, const char* picture, const Collation* coll,
                       int32_t century_cutoff);
int date_parse_free(const char* text, DateParts* out, DateOrder order, const Collation* coll,
                    int32_t century_cutoff);
DateTime32 date_parse_free_datetime32(const char* text, DateOrder order, const Collation* coll,
                                      int32_t century_cutoff);
DateTime32 date_parse_default(const char* text, const Collation* coll);
int date_parse_free_timestamp(const char* text, Timestamp64* out, DateOrder order, const Collation* coll,
                              int32_t century_cutoff);

int date_parts_valid(const DateParts& parts);

// ---- words and names ----

// Classifies the word at `text`: copies it (at most DATE_MAX_WORD bytes, NUL-terminated)
// into `word`, sets `*index` (month 0..11, weekday 0..6, or the number's value) and
// `*length` to the bytes the word takes in the text.
DateWordKind date_classify_word(const char* text, const Collation* coll, char* word, int64_t* index,
                                size_t* length);
// Index of the first name in `names` (count entries) that begins with the `length` bytes
// of `word` (length at least 1), or -1.
int date_match_names(const char* const* names, int count, const char* word, size_t length,
                     const Collation* coll);
// True when `word` (length bytes) is `name` or a beginning of it.
bool date_name_equal(const char* name, const char* word, size_t length, const Collation* coll);
int date_find_day_name(const char* word, const Collation* coll);
