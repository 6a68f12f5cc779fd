// The built-in date and time functions: evaluation routines (one per function, operands
// in call order, each writing the node's value slot) and the result hooks that the
// function signature tables attach to them. The two hexadecimal functions live here too.
//
// Operands that hold a date-time may be dates (a DateTime32 in the slot) or timestamps and
// times (a Timestamp64); integer operands and results may be any of the fixed-width integer
// types: the routines read and write by the node's own type code, so the signature tables
// decide the representation.
//
// Connection options read here (built-in option numbers): 52 timestamp increment in
// microseconds, 81 dates keep no time of day, 82 timestamp precision on, 85 first day of
// the week. Without a connection every option reads as off (first day of week 1).
//
// Thread-safety: the routines act on the node they are given and on the current task's
// connection and error state; they share nothing else.
#pragma once

#include <cstdint>

#include "values/date_time.h"

struct ExprNode;

// Built-in option numbers read by the date functions.
inline constexpr int DATE_OPTION_TIMESTAMP_INCREMENT = 52;
inline constexpr int DATE_OPTION_TRUNCATE_DATES = 81;
inline constexpr int DATE_OPTION_TIMESTAMP_PRECISION = 82;
inline constexpr int DATE_OPTION_FIRST_DAY_OF_WEEK = 85;

// First word of the current connection's value of a built-in option; 0 without one.
uint32_t date_connection_option(int builtin_option);

// The text of a text-valued built-in option of the current connection (the pictures), or
// null without a connection or text.
const char* date_connection_option_text(int builtin_option);

// When option 82 is on, rounds the microseconds within the minute down to a multiple of
// option 52 (an increment of 0 or 1 leaves them as they are).
void date_apply_timestamp_precision(Timestamp64* t);

// Refusal limits of bif_date_diff_unit: beyond them the difference cannot be held in 32 bits.
inline constexpr int32_t DATE_DIFF_MAX_YEARS_MINUTES = 4082;
inline constexpr int32_t DATE_DIFF_MAX_YEARS_SECONDS = 67;
inline constexpr int32_t DATE_DIFF_MAX_DAYS_MILLISECONDS = 23;

// ---- evaluation routines ----
void bif_ymd(ExprNode* node);
void bif_date_of(ExprNode* node);
void bif_today(ExprNode* node);
void bif_now(ExprNode* node);
void bif_utc_now(ExprNode* node);
void bif_add_years(ExprNode* node);
void bif_add_months(ExprNode* node);
void bif_add_weeks(ExprNode* node);
void bif_years(ExprNode* node);
void bif_months(ExprNode* node);
void bif_weeks(ExprNode* node);
void bif_days(ExprNode* node);
void bif_hours(ExprNode* node);
void bif_minutes(ExprNode* node);
void bif_seconds(ExprNode* node);
void bif_second_of(ExprNode* node);
void bif_minute_of(ExprNode* node);
void bif_hour_of(ExprNode* node);
void bif_day_of(ExprNode* node);
void bif_year_of(ExprNode* node);
void bif_month_of(ExprNode* node);
void bif_weekday_of(ExprNode* node);
void bif_quarter(ExprNode* node);
void bif_date_add_unit(ExprNode* node);
void bif_date_diff_unit(ExprNode* node);
void bif_date_part(ExprNode* node);
void bif_date_name(ExprNode* node);
void bif_day_name(ExprNode* node);
void bif_month_name(ExprNode* node);
void bif_same_millisecond(ExprNode* node);
void bif_date_format(ExprNode* node);
void bif_hex_to_int(ExprNode* node);
void bif_int_to_hex(ExprNode* node);

// ---- result hooks (statement object, node) -> the node to finish ----
// The conversions of operands to TYPE_TIMESTAMP that hook_one_operand_year and
// hook_diff_result call for are made by the operator resolution's conversion builder
// (ExprBuilder::convert_to_type); these hooks set the routine and the result type.
ExprNode* hook_one_operand_year(void* statement, ExprNode* node);
ExprNode* hook_diff_result(void* statement, ExprNode* node);
ExprNode* hook_seconds_result(void* statement, ExprNode* node);
ExprNode* hook_name_length(void* statement, ExprNode* node);
ExprNode* hook_name_length_plain(void* statement, ExprNode* node);
ExprNode* hook_hex_length(void* statement, ExprNode* node);

// Test hook: options come from `source` (builtin option -> first word) instead of the
// connection; null restores the connection.
void test_date_set_option_source(uint32_t (*source)(int builtin_option));
void test_date_set_option_text_source(const char* (*source)(int builtin_option));
