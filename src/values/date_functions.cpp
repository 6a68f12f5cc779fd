// Evaluation routines and result hooks of the date and time built-in functions.
#include "values/date_functions.h"

#include <cstdio>
#include <cstring>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "values/conversion.h"
#include "values/date_text.h"
#include "values/date_types.h"
#include "values/date_units.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/operator_environment.h"
#include "values/operator_resolution.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

namespace {

// While set, these two take the place of the connection's options in date_connection_option and
// date_connection_option_text; null means the real options are read.
uint32_t (*g_option_source)(int) = nullptr;
const char* (*g_option_text_source)(int) = nullptr;

int date_type_code_of(const ExprNode* node) { return node->type.descriptor->type_code(); }

ExprNode* date_operand(ExprNode* node, uint32_t i) { return expr_pair(node, i)->operand; }
int64_t date_operand_int(ExprNode* node, uint32_t i) { return val_int_of(date_operand(node, i)); }

// A date-time operand as a timestamp: a date has no microseconds, a time no date part.
Timestamp64 operand_timestamp(ExprNode* node, uint32_t i) {
  const ExprNode* op = date_operand(node, i);
  // A date node holds its DateTime32 directly in `u32`, so it must not go through
  // date_node_timestamp, which serves the other date-time types.
  if (date_type_code_of(op) == TYPE_DATE) return Timestamp64{op->value.u32, 0};
  return date_node_timestamp(op);
}

DateTime32 operand_datetime(ExprNode* node, uint32_t i) { return operand_timestamp(node, i).minutes; }

// Clears the full 64-bit slot as well, so no earlier result stays behind the NULL flag.
void date_set_null(ExprNode* node) {
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// Stores a date-time result as the node's type holds it. A result outside the calendar
// (DateTime32 0) is NULL for dates and timestamps.
void set_datetime_result(ExprNode* node, const Timestamp64& t) {
  int code = date_type_code_of(node);
  // Times are handled before the zero test below because minute 0 is midnight, a valid time, while
  // for the other types 0 means no result. Only the minute of the day is kept, so a time carries
  // no date part.
  if (code == TYPE_TIME) {
    date_node_set_timestamp(node, Timestamp64{date_minute_of_day(t.minutes), t.microseconds});
    return;
  }
  if (t.minutes == 0) return date_set_null(node);
  if (code == TYPE_DATE) {
    // The whole slot is cleared before the 32-bit store, leaving no old bits in its upper half.
    // The time of day in `t.minutes` is not removed here; a routine that wants a bare date
    // truncates it first, as bif_date_of does.
    node->value.u64 = 0;
    node->value.u32 = t.minutes;
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    return;
  }
  date_node_set_timestamp(node, t);
}

// Separates the two meanings of a two-operand call: a date-time result means adding to the first
// operand, any other result means counting the difference.
bool result_is_datetime(const ExprNode* node) {
  int code = date_type_code_of(node);
  return code == TYPE_DATE || code == TYPE_TIMESTAMP || code == TYPE_TIME ||
         code == TYPE_TIMESTAMP_FIXED;
}

// A text result: the bytes in a new buffer owned by the node, cut to the node's declared
// length.
void set_text_result(ExprNode* node, const char* text, size_t length) {
  val_set_bytes(node, text, uint32_t(length));
}

// The bytes of a string operand, NUL-terminated, in `local` when they fit, else in a C
// run-time block that the caller frees. Null when memory ran out.
char* date_operand_text(ExprNode* node, uint32_t i, char* local, size_t local_size, uint32_t* length) {
  auto* buffer = static_cast<ValueBufferCore*>(date_operand(node, i)->value.ptr);
  uint32_t n = buffer == nullptr ? 0 : buffer->length;
  // The strict comparison leaves one byte for the terminator: with a 128-byte `local`, 127 bytes
  // of text stay there and 128 go to an allocated block. Callers compare the returned pointer with
  // `local` to know whether to free it.
  char* out = n < local_size ? local : static_cast<char*>(mem_alloc(size_t(n) + 1));
  if (out == nullptr) return nullptr;
  uint32_t got = n == 0 ? 0 : buffer->copy_out(out, n);
  out[got] = '\0';
  *length = got;
  return out;
}

// Seconds since day 0 of a timestamp (the counting of SECONDS with one operand).
int64_t seconds_of(const Timestamp64& t) {
  // The widening to 64 bits comes before the multiplication, which could pass 32 bits. Day 1,
  // minute 1 and 5000000 microseconds give 86400 + 60 + 5 = 86465.
  return int64_t(date_day_number(t.minutes)) * 86400 + int64_t(date_minute_of_day(t.minutes)) * 60 +
         t.microseconds / 1000000u;
}

// Shared body of bif_days, bif_hours and bif_minutes, where `unit` is the number of minutes in one
// step: 1440, 60 or 1. One operand counts from day 0; two operands add or subtract, depending on
// the result type.
void add_or_diff_minutes(ExprNode* node, uint32_t unit) {
  if (node->operand_count == 1) {
    DateTime32 v = operand_datetime(node, 0);
    uint32_t day = date_day_number(v);
    if (unit == 1440) return val_set_int_result(node, day);
    // Whole hours only: day 2 at minute 150 gives 2 * 24 + 150 / 60 = 50.
    if (unit == 60) return val_set_int_result(node, int64_t(day) * 24 + date_minute_of_day(v) / 60);
    return val_set_int_result(node, v);
  }
  if (result_is_datetime(node)) {
    Timestamp64 t = operand_timestamp(node, 0);
    // Amounts become minutes in 64-bit arithmetic, so adding 3 days adds 4320. The microseconds of
    // the first operand are carried over unchanged.
    t.minutes = date_add_minutes(t.minutes, date_operand_int(node, 1) * int64_t(unit));
    return set_datetime_result(node, t);
  }
  DateTime32 a = operand_datetime(node, 0);
  DateTime32 b = operand_datetime(node, 1);
  if (unit == 1440) return val_set_int_result(node, date_days_between(a, b));
  if (unit == 60) return val_set_int_result(node, date_hours_between(a, b));
  val_set_int_result(node, date_minutes_between(a, b));
}

DateParts operand_parts(ExprNode* node, uint32_t i) {
  DateParts p;
  date_timestamp_to_parts(operand_timestamp(node, i), &p);
  return p;
}

void set_name_result(ExprNode* node, const char* name) {
  // A null name becomes a text of length 0, which keeps strlen away from a null pointer.
  set_text_result(node, name, name == nullptr ? 0 : std::strlen(name));
}

void set_day_name(ExprNode* node, uint32_t weekday0) {
  // The remainder keeps the index inside the seven names whatever number comes in. Day 0 is the
  // first entry of the table.
  set_name_result(node, date_names_current()->long_days[weekday0 % 7]);
}

void set_month_name(ExprNode* node, uint32_t month0) {
  set_name_result(node, date_names_current()->long_months[month0 % 12]);
}

// Parses base-16 digits after optional blanks, a sign and a 0x prefix; stops at the
// first other character. False when the magnitude passes `limit`.
bool parse_hex(const char* text, uint64_t limit_positive, uint64_t limit_negative, int64_t* out) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  // The sign is consumed whether it is plus or minus, and only a minus sets the flag.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  // The test looks at two characters, so a plain "0" is kept as a digit. No digit is required
  // after the prefix: "0x" alone, or text without any hex digit, yields 0 and succeeds.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t value = 0;
  uint64_t limit = negative ? limit_negative : limit_positive;
  for (;; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else break;
    value = value * 16 + uint64_t(digit);
    // Checking after each digit stops the loop before the value can grow far: with limits of at
    // most 32 bits, as used here, value * 16 + 15 stays well within 64 bits.
    if (value > limit) return false;
  }
  *out = negative ? -int64_t(value) : int64_t(value);
  return true;
}

}  // namespace

void test_date_set_option_source(uint32_t (*source)(int)) { g_option_source = source; }
void test_date_set_option_text_source(const char* (*source)(int)) { g_option_text_source = source; }

const char* date_connection_option_text(int builtin_option) {
  if (g_option_text_source != nullptr) return g_option_text_source(builtin_option);
  Connection* connection = op_current_connection();
  // Null when no connection is current, so callers need to test the result.
  return connection == nullptr ? nullptr : conn_option_text(connection, builtin_option);
}

uint32_t date_connection_option(int builtin_option) {
  if (g_option_source != nullptr) return g_option_source(builtin_option);
  return uint32_t(op_option_word(builtin_option));
}

void date_apply_timestamp_precision(Timestamp64* t) {
  // Rounds down to a multiple of the increment when the precision option is on: 123456
  // microseconds with a step of 1000 become 123000. The step test also keeps a step of 0 out of
  // the remainder operation.
  if (date_connection_option(DATE_OPTION_TIMESTAMP_PRECISION) == 0) return;
  uint32_t step = date_connection_option(DATE_OPTION_TIMESTAMP_INCREMENT);
  if (step > 1) t->microseconds -= t->microseconds % step;
}

// ---- construction and the clock ----

void bif_ymd(ExprNode* node) {
  DateTime32 v = date_from_year_month_day(int16_t(date_operand_int(node, 0)), int16_t(date_operand_int(node, 1)),
                                          int16_t(date_operand_int(node, 2)));
  // The microseconds are 0 by construction. A DateTime32 of 0 turns into NULL in
  // set_datetime_result.
  set_datetime_result(node, Timestamp64{v, 0});
}

void bif_date_of(ExprNode* node) {
  set_datetime_result(node, Timestamp64{date_truncate(operand_datetime(node, 0)), 0});
}

void bif_today(ExprNode* node) {
  DateTime32 v = date_today();
  // The time of day is dropped only when the option asks for it; otherwise the result keeps
  // whatever date_today returned.
  if (date_connection_option(DATE_OPTION_TRUNCATE_DATES) != 0) v = date_truncate(v);
  set_datetime_result(node, Timestamp64{v, 0});
}

void bif_now(ExprNode* node) {
  Timestamp64 t;
  date_now_timestamp(&t);
  date_apply_timestamp_precision(&t);
  set_datetime_result(node, t);
}

void bif_utc_now(ExprNode* node) {
  Timestamp64 t;
  date_now_timestamp(&t);
  date_apply_timestamp_precision(&t);
  // The offset in seconds is turned into whole minutes and taken off local time: 3600 subtracts 60
  // minutes, -19800 adds 330. The rounding above touches only the microseconds, so this step does
  // not disturb it.
  t.minutes = date_add_minutes(t.minutes, -int64_t(date_utc_offset_seconds() / 60));
  set_datetime_result(node, t);
}

// ---- adding ----

void bif_add_years(ExprNode* node) {
  Timestamp64 t = operand_timestamp(node, 0);
  // Only the minutes part is replaced; the microseconds of the operand stay in `t` and reach the
  // result if its type holds them.
  t.minutes = date_add_years(t.minutes, int16_t(date_operand_int(node, 1)));
  set_datetime_result(node, t);
}

void bif_add_months(ExprNode* node) {
  Timestamp64 t = operand_timestamp(node, 0);
  t.minutes = date_add_months(t.minutes, int16_t(date_operand_int(node, 1)));
  set_datetime_result(node, t);
}

void bif_add_weeks(ExprNode* node) {
  Timestamp64 t = operand_timestamp(node, 0);
  t.minutes = date_add_weeks(t.minutes, int32_t(date_operand_int(node, 1)));
  set_datetime_result(node, t);
}

// ---- counts and differences ----

void bif_years(ExprNode* node) {
  // With one operand this is the plain year, the same result hook_one_operand_year reaches by
  // switching the routine.
  if (node->operand_count == 1) return bif_year_of(node);
  val_set_int_result(node, date_years_between(operand_datetime(node, 0), operand_datetime(node, 1)));
}

void bif_months(ExprNode* node) {
  if (node->operand_count == 1) {
    DateParts p = operand_parts(node, 0);
    // The month in DateParts counts from 0, so January 2000 gives 2000 * 12 + 0 = 24000 and March
    // 2000 gives 24002. bif_month_of adds 1 to the same field.
    return val_set_int_result(node, int64_t(p.year) * 12 + p.month);
  }
  val_set_int_result(node, date_months_between(operand_datetime(node, 0), operand_datetime(node, 1)));
}

void bif_weeks(ExprNode* node) {
  // One operand gives the week number of that date, two give the weeks between them.
  if (node->operand_count == 1) return val_set_int_result(node, date_week_number(operand_datetime(node, 0)));
  val_set_int_result(node, date_weeks_between(operand_datetime(node, 0), operand_datetime(node, 1)));
}

void bif_days(ExprNode* node) { add_or_diff_minutes(node, 1440); }
void bif_hours(ExprNode* node) { add_or_diff_minutes(node, 60); }
void bif_minutes(ExprNode* node) { add_or_diff_minutes(node, 1); }

void bif_seconds(ExprNode* node) {
  // Three forms as in add_or_diff_minutes, but working on full timestamps, because seconds lie in
  // the microseconds part and operand_datetime would drop them.
  if (node->operand_count == 1) return val_set_int_result(node, seconds_of(operand_timestamp(node, 0)));
  if (result_is_datetime(node)) {
    Timestamp64 t = operand_timestamp(node, 0);
    date_timestamp_add_seconds(&t, date_operand_int(node, 1));
    return set_datetime_result(node, t);
  }
  // Second operand minus first, so a later second operand gives a positive count. Each side is cut
  // to whole seconds before subtracting: 0.9 s and 1.1 s into the same minute differ by 1.
  val_set_int_result(node, seconds_of(operand_timestamp(node, 1)) - seconds_of(operand_timestamp(node, 0)));
}

// ---- parts ----

void bif_second_of(ExprNode* node) { val_set_int_result(node, operand_timestamp(node, 0).microseconds / 1000000u); }
void bif_minute_of(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).minute); }
void bif_hour_of(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).hour); }
void bif_day_of(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).day); }
void bif_year_of(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).year); }
// DateParts holds months from 0, while the SQL result counts from 1.
void bif_month_of(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).month + 1); }
void bif_weekday_of(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).weekday + 1); }
// With months from 0, January to March give 0 / 3 + 1 = 1, and December gives 11 / 3 + 1 = 4.
void bif_quarter(ExprNode* node) { val_set_int_result(node, operand_parts(node, 0).month / 3 + 1); }

// ---- by unit ----

void bif_date_add_unit(ExprNode* node) {
  // The operands come as unit, amount, timestamp, so the value to change is operand 2.
  Timestamp64 t = operand_timestamp(node, 2);
  date_add_by_unit(int32_t(date_operand_int(node, 0)), int32_t(date_operand_int(node, 1)), &t);
  // Applied after the addition, since adding a small unit can produce microseconds that are not a
  // multiple of the configured increment.
  date_apply_timestamp_precision(&t);
  set_datetime_result(node, t);
}

// Operand 0 is the unit, 1 and 2 are the two moments. Fine units are first checked with a coarser
// distance in years or days, which is cheap and cannot itself be too large; other units go
// straight to date_diff_by_unit.
void bif_date_diff_unit(ExprNode* node) {
  int32_t unit = int32_t(date_operand_int(node, 0));
  Timestamp64 first = operand_timestamp(node, 1);
  Timestamp64 second = operand_timestamp(node, 2);
  // Refused before computing: the count would not fit 32 bits.
  bool refuse = false;
  if (unit == DPU_MINUTE || unit == DPU_SECOND) {
    int32_t years = date_years_between(first.minutes, second.minutes);
    // The distance is made positive so that the limit applies the same way in both directions.
    if (years < 0) years = -years;
    refuse = years > (unit == DPU_MINUTE ? DATE_DIFF_MAX_YEARS_MINUTES : DATE_DIFF_MAX_YEARS_SECONDS);
  } else if (unit == DPU_MILLISECOND) {
    int32_t days = date_days_between(first.minutes, second.minutes);
    if (days < 0) days = -days;
    refuse = days > DATE_DIFF_MAX_DAYS_MILLISECONDS;
  }
  if (refuse) {
    // The node is set to NULL before the error is raised, and the return leaves date_diff_by_unit
    // uncalled.
    date_set_null(node);
    err_raise1(ERR_VALUE_OUT_OF_RANGE, "");
    return;
  }
  val_set_int_result(node, date_diff_by_unit(unit, first, second));
}

void bif_date_part(ExprNode* node) {
  int32_t unit = int32_t(date_operand_int(node, 0));
  int32_t part = date_part(unit, operand_timestamp(node, 1));
  if (unit == DPU_WEEKDAY) {
    int32_t first = int32_t(date_connection_option(DATE_OPTION_FIRST_DAY_OF_WEEK));
    // Renumbers the weekday so that the configured first day becomes 1. With first = 1, part 2
    // gives (2 - 1 + 13) % 7 + 1 = 1 and part 1 gives 7; with first = 7 every part keeps its
    // number. The added 13 keeps the dividend positive, and an option outside 1 to 7 changes
    // nothing.
    if (first >= 1 && first <= 7) part = (part - first + 6 + 7) % 7 + 1;
  }
  val_set_int_result(node, part);
}

void bif_date_name(ExprNode* node) {
  int32_t unit = int32_t(date_operand_int(node, 0));
  Timestamp64 t = operand_timestamp(node, 1);
  int32_t part = date_part(unit, t);
  // date_part counts months and weekdays from 1, the name tables from 0. The first-day option is
  // left out here, because a renumbered weekday would pick the wrong name.
  if (unit == DPU_MONTH) return set_month_name(node, uint32_t(part - 1));
  if (unit == DPU_WEEKDAY) return set_day_name(node, uint32_t(part - 1));
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u", uint32_t(part));
  set_text_result(node, text, size_t(n));
}

// Uses the 0-based weekday from DateParts directly, so nothing is subtracted as in bif_date_name.
void bif_day_name(ExprNode* node) { set_day_name(node, operand_parts(node, 0).weekday); }
void bif_month_name(ExprNode* node) { set_month_name(node, operand_parts(node, 0).month); }

void bif_same_millisecond(ExprNode* node) {
  Timestamp64 a = operand_timestamp(node, 0);
  Timestamp64 b = operand_timestamp(node, 1);
  // Compares millisecond buckets, not distance: 1000 and 1999 microseconds in the same minute
  // match, while 1999 and 2000 do not.
  val_set_int_result(node, a.minutes == b.minutes && a.microseconds / 1000u == b.microseconds / 1000u ? 1 : 0);
}

// Picture and output each use a local array when they fit and an allocated block otherwise. Each
// block is freed only if its pointer differs from the local array, and the picture is released on
// the path where the output allocation failed too.
void bif_date_format(ExprNode* node) {
  char picture_local[256];
  uint32_t picture_length = 0;
  char* picture = date_operand_text(node, 1, picture_local, sizeof picture_local, &picture_length);
  if (picture == nullptr) return date_set_null(node);
  // The declared length of the result sets the output room; a length of 0 means none was declared
  // and 255 is used.
  size_t size = node->type.param != 0 ? node->type.param : 255;
  char out_local[256];
  char* out = size <= sizeof out_local ? out_local : static_cast<char*>(mem_alloc(size));
  if (out != nullptr) {
    Timestamp64 t = operand_timestamp(node, 0);
    size_t n = date_timestamp_format(t, out, size, picture);
    // The count is cut to the room, because it serves as the end pointer of the month name fix and
    // as the length of the result.
    if (n > size) n = size;
    Database* db = db_current();
    // The fix applies only to pictures starting with F and only when the current database asks for
    // it. It works on `out` in place, so it has to run before the text is stored in the node.
    if ((picture[0] == 'F' || picture[0] == 'f') && db != nullptr && db_month_name_fix(db))
      date_fix_month_name_chars(out, out + n, t.minutes, nullptr);
    set_text_result(node, out, n);
    if (out != out_local) mem_free(out);
  } else {
    date_set_null(node);
  }
  if (picture != picture_local) mem_free(picture);
}

// ---- hexadecimal ----

void bif_hex_to_int(ExprNode* node) {
  char local[128];
  uint32_t length = 0;
  char* text = date_operand_text(node, 0, local, sizeof local, &length);
  if (text == nullptr) return date_set_null(node);
  int64_t value = 0;
  // Tries the signed reading first: 0 to 7FFFFFFF, or down to -80000000. The second try admits
  // unsigned values up to FFFFFFFF; its negative limit of 0 keeps "-80000001" out of range.
  bool ok = parse_hex(text, 0x7FFFFFFFull, 0x80000000ull, &value) ||
            parse_hex(text, 0xFFFFFFFFull, 0, &value);
  // The text is no longer needed here, even for the error: type_raise_out_of_range formats the
  // operand node itself.
  if (text != local) mem_free(text);
  if (!ok) return type_raise_out_of_range(node);
  // The casts keep the low 32 bits, so FFFFFFFF becomes -1 and 80000000 becomes -2147483648.
  val_set_int_result(node, int32_t(uint32_t(uint64_t(value))));
}

void bif_int_to_hex(ExprNode* node) {
  const ExprNode* op = date_operand(node, 0);
  char text[20];
  int n;
  if (date_type_code_of(op) == TYPE_BIGINT || date_type_code_of(op) == TYPE_UNSIGNED_BIGINT) {
    uint64_t v = op->value.u64;
    // 64-bit operands use 8 digits while the value fits, so 255 gives 000000ff. A negative BIGINT
    // has its upper bits set and therefore takes the 16-digit form.
    if (v <= 0xFFFFFFFFull) {
      n = std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(v));
    } else {
      n = std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
      // The declared length is raised before set_text_result, which cuts to it; the 8 from
      // hook_hex_length would lose half of the digits.
      node->type.param = 16;
    }
  } else {
    n = std::snprintf(text, sizeof text, "%08x", uint32_t(date_operand_int(node, 0)));
  }
  set_text_result(node, text, size_t(n));
}

// ---- result hooks ----

namespace {

void set_result_type(ExprNode* node, int type_code) {
  const TypeDescriptor* d = type_descriptor_for(type_code);
  // An unknown type code leaves the node's type as it was.
  if (d == nullptr) return;
  node->type.descriptor = d;
  // Must follow the descriptor assignment, so that the type's parameters belong to the new type
  // and not to the former one.
  d->init_params(&node->type);
}

// Converts operand i to a timestamp through the builder that is resolving the call (the
// default builder outside resolution); null when the conversion failed.
ExprNode* operand_to_timestamp(ExprNode* node, uint32_t i) {
  // A null node is passed through and a missing operand is ignored, which lets the hooks nest or
  // loop over calls without testing in between.
  if (node == nullptr || i >= node->operand_count) return node;
  ExprOperandPair* pair = expr_pair(node, i);
  // An operand that already is a timestamp is left alone, so no needless conversion node is built.
  if (pair->operand == nullptr || date_type_code_of(pair->operand) == TYPE_TIMESTAMP) return node;
  ExprBuilder* b = op_resolving_builder();
  if (b == nullptr) b = &g_default_expr_builder;
  ExprNode* converted = b->convert_to_type(pair->operand, TYPE_TIMESTAMP, true, 0);
  // The builder signals failure by null or by its error node. Both become null here, and the pair
  // keeps its old operand.
  if (converted == nullptr || converted == b->error_result()) return nullptr;
  pair->operand = converted;
  return node;
}

void set_name_length(ExprNode* node) {
  size_t n = date_names_max_length();
  // `param` is a 16-bit length, so a longer maximum is held at 65535 instead of wrapping to a
  // small number.
  node->type.param = uint16_t(n > 0xFFFF ? 0xFFFF : n);
}

}  // namespace

// Two-operand calls keep their routine and result type and only have their operands converted. The
// loop ends as soon as a conversion returns null, and the hook then returns null to its caller.
ExprNode* hook_one_operand_year(void*, ExprNode* node) {
  if (node->operand_count == 1) node->routine = bif_year_of;
  for (uint32_t i = 0; node != nullptr && i < node->operand_count; ++i) node = operand_to_timestamp(node, i);
  if (node != nullptr && node->operand_count == 1) set_result_type(node, TYPE_UNSIGNED_INT);
  return node;
}

ExprNode* hook_diff_result(void*, ExprNode* node) {
  // Operand 0 is converted first; if that fails, the outer call passes the null on. With a single
  // operand the outer call does nothing.
  node = operand_to_timestamp(operand_to_timestamp(node, 0), 1);
  if (node != nullptr && node->operand_count == 1) set_result_type(node, TYPE_UNSIGNED_INT);
  return node;
}

ExprNode* hook_seconds_result(void*, ExprNode* node) {
  // Seconds since day 0 pass 32 bits after 4294967295 / 86400, about 49710 days, hence the 64-bit
  // type. The two-operand form keeps the type it already has.
  if (node->operand_count == 1) set_result_type(node, TYPE_UNSIGNED_BIGINT);
  return node;
}

ExprNode* hook_name_length(void*, ExprNode* node) {
  // This flag is also what type_conversion_reports tests before raising an error.
  // hook_name_length_plain sets the same length without it.
  node->flags |= EXPR_KEEP_NULL;
  set_name_length(node);
  return node;
}

ExprNode* hook_name_length_plain(void*, ExprNode* node) {
  set_name_length(node);
  return node;
}

ExprNode* hook_hex_length(void*, ExprNode* node) {
  // Matches the 8 digits that bif_int_to_hex writes for values of up to 32 bits; that routine
  // raises the length itself for larger ones.
  node->type.param = 8;
  return node;
}
