// The signature tables of the built-in functions and the catalogue that names them. As in
// operator_tables.cpp, the entries the operands reach by promotion alone win in table order,
// so the most specific operand codes come first; a table whose operands may be absent lists
// first the entry a call without them should take.
//
// Names: functions SQL has a common name for use it; the others are named after what they
// answer, in lower case with underscores.
#include "values/function_tables.h"

#include <strings.h>

#include <algorithm>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/aggregate_functions.h"
#include "values/date_functions.h"
#include "values/expr_node.h"
#include "values/like_pattern.h"
#include "values/numeric_functions.h"
#include "values/signature_codes.h"
#include "values/string_functions.h"
#include "values/system_functions.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

using signature_codes::ANY;
using signature_codes::SMALLINT;
using signature_codes::INT16;
using signature_codes::INT;
using signature_codes::UINT;
using signature_codes::BIGINT;
using signature_codes::UBIGINT;
using signature_codes::DECIMAL;
using signature_codes::REAL;
using signature_codes::DOUBLE;
using signature_codes::DATE;
using signature_codes::TIMESTAMP;
using signature_codes::TEXT;
using signature_codes::VARCHAR;
using signature_codes::LONG_VARCHAR;
using signature_codes::BINARY;
using signature_codes::LONG_BINARY;

using signature_codes::END;

// Entries by operand count: the codes of the operands a call gives; any later operand takes
// the last code named.
constexpr SignatureEntry e0(uint8_t result, ExprRoutine r, SignatureHook h = hook_identity) {
  // With ANY in all four slots the entry puts no condition on operands, should a call have some.
  // The "digits" to "translate" rows rely on this: they allow any number of arguments over an e0
  // table.
  return SignatureEntry{ANY, ANY, ANY, ANY, result, r, h};
}
// The one code fills every slot, so e1(ANY, ...) also serves functions of many operands, such as
// COALESCE with its open argument count, and not only those of one.
constexpr SignatureEntry e1(uint8_t a, uint8_t result, ExprRoutine r, SignatureHook h = hook_identity) {
  return SignatureEntry{a, a, a, a, result, r, h};
}
// The result code follows directly after the operand codes, so e2(TEXT, INT, 0, ...) takes a text
// and an integer and has result 0. Picking the helper for the wrong operand count does not
// compile, because the routine then falls in a code's place; swapping an operand code with the
// result code compiles silently.
constexpr SignatureEntry e2(uint8_t a, uint8_t b, uint8_t result, ExprRoutine r, SignatureHook h = hook_identity) {
  return SignatureEntry{a, b, b, b, result, r, h};
}
constexpr SignatureEntry e3(uint8_t a, uint8_t b, uint8_t c, uint8_t result, ExprRoutine r,
                            SignatureHook h = hook_identity) {
  return SignatureEntry{a, b, c, c, result, r, h};
}
// Needed only where the fourth operand's code differs from the third's, as in STUFF, whose
// operands are text, integer, integer, text.
constexpr SignatureEntry e4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t result, ExprRoutine r,
                            SignatureHook h = hook_identity) {
  return SignatureEntry{a, b, c, d, result, r, h};
}

// ---- hooks that only this catalogue needs ----

ExprNode* set_text_length(ExprNode* node, uint16_t length) {
  // The parameter of the node's type holds the text's capacity. With EXPR_KEEP_NULL set,
  // expr_plan_run leaves the node marked NULL when it calls the routine, so a routine behind these
  // hooks has to clear EXPR_NULL itself once it has a value, and gives NULL by simply returning.
  node->type.param = length;
  node->flags |= EXPR_KEEP_NULL;
  return node;
}
// Texts of fixed capacities the routines write into.
ExprNode* hook_text_256(void*, ExprNode* node) { return set_text_length(node, 256); }
// The statement argument is there only to fit the hook signature; the capacity is fixed and does
// not depend on the call.
ExprNode* hook_text_255(void*, ExprNode* node) { return set_text_length(node, 255); }
// The one-operand LIST gets its default separator, then the list type.
ExprNode* hook_list_operands(void* statement, ExprNode* node) {
  // The separator has to be in place before the type hook runs, so that it finds the same two
  // operands whether or not the call gave one. The node is taken from the first hook's return
  // value, and a null from it ends the chain: the second hook is not run and the caller gets the
  // null.
  node = hook_default_second_operand(statement, node);
  return node == nullptr ? nullptr : hook_list_type(statement, node);
}
// LEFT and RIGHT: operand 1's type made variable-length, then the constant-count length.
ExprNode* hook_left_right(void* statement, ExprNode* node) {
  // The tables of LEFT and RIGHT give result 0, so the type comes from this chain. The
  // constant-length step works on the type the first hook has made and therefore cannot run before
  // it. A null from the first hook is passed on.
  node = hook_varchar_of_first(statement, node);
  return node == nullptr ? nullptr : hook_left_constant_length(statement, node);
}
// SUBSTR with a constant length.
ExprNode* hook_substr(void* statement, ExprNode* node) {
  // A call with two operands gets its length in the first step, so the constant-length step can
  // treat SUBSTR(s, 2) and SUBSTR(s, 2, 5) alike. As in the hooks above, a null stops the chain.
  node = hook_substr_default_length(statement, node);
  return node == nullptr ? nullptr : hook_substr_constant_length(statement, node);
}

// ---- aggregates ----
const SignatureEntry k_sum[] = {
    e1(INT, INT, bif_sum_int32_step),
    e1(UINT, UINT, bif_sum_int32_step),
    e1(BIGINT, BIGINT, bif_sum_int32_step),
    e1(UBIGINT, UBIGINT, bif_sum_int32_step),
    e1(DOUBLE, DOUBLE, bif_sum_double_step),
    e1(DECIMAL, DECIMAL, bif_sum_decimal_step, hook_sum_decimal_precision),
    END,
};
// MAX and MIN work on whatever type they are given: ANY accepts the operand unconverted, and the
// result code 0 leaves the type to the hook, which takes it from the operand.
const SignatureEntry k_max[] = {e1(ANY, 0, bif_max_step, hook_type_of_first), END};
const SignatureEntry k_min[] = {e1(ANY, 0, bif_min_step, hook_type_of_first), END};
// The table names two text operands, but the catalogue row allows one; a call with one matches on
// its first slot alone, and the hook then completes it.
const SignatureEntry k_list[] = {e2(TEXT, TEXT, LONG_VARCHAR, bif_list_step, hook_list_operands), END};

// ---- value choice ----
const SignatureEntry k_coalesce[] = {e1(ANY, 0, bif_coalesce, hook_common_type_all), END};
const SignatureEntry k_nullif[] = {e2(ANY, ANY, 0, bif_nullif, hook_second_like_first), END};
const SignatureEntry k_greatest[] = {e1(ANY, 0, bif_greatest, hook_common_type_all), END};
const SignatureEntry k_least[] = {e1(ANY, 0, bif_least, hook_common_type_all), END};
// The first operand is the condition, so the result type is worked out from the second on. In
// IIF(c, 1.5, 2.5) the integer type of c must have no say in the type of the answer.
const SignatureEntry k_iif[] = {e1(ANY, 0, bif_if_value, hook_common_type_from_second), END};
// Same shape and type rule as k_iif with another routine. Its catalogue row stands at the very
// end, away from IIF's, because function numbers are row indexes.
const SignatureEntry k_iif_else[] = {e1(ANY, 0, bif_if_value_reversed, hook_common_type_from_second), END};
const SignatureEntry k_ifnull[] = {e1(ANY, 0, bif_ifnull, hook_ifnull_type), END};
// The first operand is an integer and every later one may be of any type. Since it is not one of
// the values to answer, it is left out of the common type, as the condition of IIF is.
const SignatureEntry k_argn[] = {e2(INT, ANY, 0, bif_argn, hook_common_type_from_second), END};
const SignatureEntry k_last_of[] = {e1(ANY, 0, bif_last_of, hook_type_of_last), END};

// ---- strings ----
const SignatureEntry k_substr[] = {
    e3(TEXT, INT, INT, 0, bif_substr_chars, hook_substr),
    END,
};
// Has its own hook because the operand is binary and the positions count bytes; the third operand
// may be absent here too, as the row allows two or three.
const SignatureEntry k_byte_substr[] = {e3(BINARY, INT, INT, 0, bif_substr_bytes, hook_substr_binary), END};
const SignatureEntry k_length[] = {e1(TEXT, INT, bif_char_length), END};
// Text and binary each get an entry so that neither has to be converted before its bytes are
// counted; one routine serves both.
const SignatureEntry k_byte_length[] = {
    e1(TEXT, INT, bif_byte_length),
    e1(BINARY, INT, bif_byte_length),
    END,
};
const SignatureEntry k_char_count[] = {e1(TEXT, INT, bif_char_count_collated), END};
const SignatureEntry k_similar[] = {e2(TEXT, TEXT, INT, bif_similarity), END};
const SignatureEntry k_soundex[] = {e1(TEXT, INT, bif_soundex), END};
const SignatureEntry k_soundex_difference[] = {e2(TEXT, TEXT, INT, bif_soundex_difference), END};
const SignatureEntry k_compare_collated[] = {e2(TEXT, TEXT, INT, bif_compare_collated), END};
// A NULL-tolerant node gets no operand NULL tests in an evaluation plan (expr_plan_build records 0
// tested operands), so the routine is called even when its operand is NULL and has to deal with
// that itself.
const SignatureEntry k_ascii_table[] = {e1(TEXT, INT, bif_ascii, hook_null_tolerant), END};
const SignatureEntry k_char[] = {e1(INT, VARCHAR, bif_char, hook_char_result), END};
// The position comes first and the two texts after it. The routine sees NULL operands itself and
// also decides whether its result is NULL.
const SignatureEntry k_insert[] = {e3(INT, TEXT, TEXT, LONG_VARCHAR, bif_insert_string, hook_null_tolerant_keep_null), END};
const SignatureEntry k_left[] = {e2(TEXT, INT, 0, bif_left, hook_left_right), END};
const SignatureEntry k_right[] = {e2(TEXT, INT, 0, bif_right, hook_left_right), END};
const SignatureEntry k_ltrim[] = {e1(TEXT, 0, bif_ltrim, hook_varchar_of_first), END};
const SignatureEntry k_rtrim[] = {e1(TEXT, 0, bif_rtrim, hook_varchar_of_first), END};
const SignatureEntry k_trim[] = {e1(TEXT, 0, bif_trim, hook_varchar_of_first), END};
// The length of the answer depends on a count that may be known only at run time, so the result is
// a long text and not a VARCHAR of fixed capacity. SPACE does the same.
const SignatureEntry k_repeat[] = {e2(TEXT, INT, LONG_VARCHAR, bif_repeat), END};
const SignatureEntry k_space[] = {e1(INT, LONG_VARCHAR, bif_space), END};
// The result takes its type from the operand, where LTRIM, RTRIM and TRIM use a variable-length
// form of it, since trimming changes the length. UPPER and UCASE are two catalogue rows over this
// one table, as LOWER and LCASE are over the next.
const SignatureEntry k_upper[] = {e1(TEXT, 0, bif_upper, hook_type_of_first_through), END};
const SignatureEntry k_lower[] = {e1(TEXT, 0, bif_lower, hook_type_of_first_through), END};
// The start position is optional: the row allows two or three operands, and the hook deals with
// the operands before the routine runs.
const SignatureEntry k_locate[] = {e3(TEXT, TEXT, INT, INT, bif_locate, hook_locate_operands), END};
const SignatureEntry k_position[] = {e2(TEXT, TEXT, INT, bif_position), END};
const SignatureEntry k_patindex[] = {e2(TEXT, TEXT, INT, bif_pattern_index, hook_null_tolerant), END};
const SignatureEntry k_replace[] = {e3(TEXT, TEXT, TEXT, LONG_VARCHAR, bif_replace), END};
// Without an operand: the connection's last error; a number: that SQL code's text; a text:
// that SQLSTATE's text. The operand-less call takes the first entry.
const SignatureEntry k_error_message[] = {
    e1(TEXT, VARCHAR, bif_error_text_by_state, hook_text_256),
    e1(INT, VARCHAR, bif_error_text, hook_text_256),
    END,
};
// The third text may be absent (the row allows two or three operands), and the default identity
// hook adds nothing, so no hook of this table fills it in.
const SignatureEntry k_csconvert[] = {e3(TEXT, TEXT, TEXT, LONG_BINARY, bif_charset_convert), END};

// ---- numbers ----
const SignatureEntry k_mod[] = {
    e2(INT16, INT16, INT16, bif_mod_int16, hook_keep_null_only),
    e2(INT, INT, INT, bif_mod_int32, hook_keep_null_only),
    e2(DECIMAL, DECIMAL, DECIMAL, bif_mod_decimal, hook_mod_decimal),
    END,
};
// The narrow types come first. A SMALLINT operand reaches INT by promotion as well, so with the
// INT entry on top the 16-bit entry would never be chosen. The decimal entry needs a hook because
// a decimal result must carry its operand's precision, which a type code alone does not give.
const SignatureEntry k_abs[] = {
    e1(INT16, INT16, bif_abs_int16),
    e1(INT, INT, bif_abs_int32),
    e1(REAL, REAL, bif_abs_real),
    e1(DOUBLE, DOUBLE, bif_abs_double),
    e1(DECIMAL, DECIMAL, bif_abs_decimal, hook_param_from_operand),
    END,
};
// The answer is a SMALLINT whatever the operand's type, so only the reading of the operand differs
// between the entries.
const SignatureEntry k_sign[] = {
    e1(INT, SMALLINT, bif_sign_int32),
    e1(DOUBLE, SMALLINT, bif_sign_double),
    e1(DECIMAL, SMALLINT, bif_sign_decimal),
    END,
};
// Makes the table of a function from one double to one double; other numeric operands are
// converted to double first, so the result is a double even for an integer operand. The routine
// clears the NULL mark itself when it has a value. The body ends without a semicolon, which each
// use supplies.
#define ROWAN_DOUBLE_FUNCTION(table, routine) const SignatureEntry table[] = {e1(DOUBLE, DOUBLE, routine, hook_keep_null_only), END}
ROWAN_DOUBLE_FUNCTION(k_acos, bif_acos);
ROWAN_DOUBLE_FUNCTION(k_asin, bif_asin);
ROWAN_DOUBLE_FUNCTION(k_atan, bif_atan);
ROWAN_DOUBLE_FUNCTION(k_cos, bif_cos);
ROWAN_DOUBLE_FUNCTION(k_cot, bif_cot);
ROWAN_DOUBLE_FUNCTION(k_exp, bif_exp);
ROWAN_DOUBLE_FUNCTION(k_log, bif_log);
ROWAN_DOUBLE_FUNCTION(k_log10, bif_log10);
ROWAN_DOUBLE_FUNCTION(k_sin, bif_sin);
ROWAN_DOUBLE_FUNCTION(k_sqrt, bif_sqrt);
ROWAN_DOUBLE_FUNCTION(k_tan, bif_tan);
// Serves both the "ceiling" and the "ceil" row.
ROWAN_DOUBLE_FUNCTION(k_ceiling, bif_ceiling);
ROWAN_DOUBLE_FUNCTION(k_floor, bif_floor);
ROWAN_DOUBLE_FUNCTION(k_degrees, bif_degrees);
ROWAN_DOUBLE_FUNCTION(k_radians, bif_radians);
#undef ROWAN_DOUBLE_FUNCTION
const SignatureEntry k_atan2[] = {e2(DOUBLE, DOUBLE, DOUBLE, bif_atan2, hook_keep_null_only), END};
const SignatureEntry k_power[] = {e2(DOUBLE, DOUBLE, DOUBLE, bif_power, hook_keep_null_only), END};
// Keeps the identity hook, unlike the other functions without operands such as TODAY and NOW: the
// value is the same on every call, so nothing need mark the node as changing.
const SignatureEntry k_pi[] = {e0(DOUBLE, bif_pi), END};
// The operand is optional. With a constant operand or none, nothing in the call itself shows that
// the answer changes, so the hook has to say so; otherwise one value could be kept and used for
// every row.
const SignatureEntry k_rand[] = {e1(INT, DOUBLE, bif_rand, hook_not_constant), END};
// These seven tables let the names be found and the call be built with any arguments. Without
// their rows, bif_find_function would answer none and the names would look unknown; as it is, the
// outcome is left to each function's own routine.
const SignatureEntry k_not_supported_1[] = {e0(INT, bif_not_supported_1), END};
const SignatureEntry k_not_supported_2[] = {e0(INT, bif_not_supported_2), END};
const SignatureEntry k_not_supported_3[] = {e0(INT, bif_not_supported_3), END};
const SignatureEntry k_not_supported_4[] = {e0(INT, bif_not_supported_4), END};
const SignatureEntry k_not_supported_5[] = {e0(INT, bif_not_supported_5), END};
const SignatureEntry k_not_supported_6[] = {e0(INT, bif_not_supported_6), END};
const SignatureEntry k_not_supported_7[] = {e0(INT, bif_not_supported_7), END};

// ---- dates and times ----
// The difference forms come first: a one-operand call takes them (their hooks turn it into
// the part or count of the one date); a count as second operand reaches only the adding form.
// A text reaches no date type by promotion, so calls over texts take the fallback, the last
// entry: the difference form again, with the texts converted to timestamps.
const SignatureEntry k_ymd[] = {e3(INT, INT, INT, DATE, bif_ymd), END};
// The single entry is also the last one, so it doubles as the fallback: a text operand is
// converted to a timestamp and then cut to its date.
const SignatureEntry k_date[] = {e1(TIMESTAMP, DATE, bif_date_of), END};
// Marked as changing because the node has no operands to show it: a value worked out once and kept
// would go stale when the statement is run again later.
const SignatureEntry k_today[] = {e0(DATE, bif_today, hook_not_constant), END};
const SignatureEntry k_now[] = {e0(TIMESTAMP, bif_now, hook_not_constant), END};
const SignatureEntry k_utc_now[] = {e0(TIMESTAMP, bif_utc_now, hook_not_constant), END};
// YEARS(ts, 3) fails the first entry, since an integer does not promote to TIMESTAMP, and takes
// the second, which adds. YEARS(ts1, ts2) and YEARS(ts) take the first. Two texts match neither by
// promotion and end at the last. The repeated entry is therefore not redundant: without it the
// adding form would be the fallback. The one-operand form has a hook of its own here, where MONTHS
// to MINUTES use hook_diff_result.
const SignatureEntry k_years[] = {
    e2(TIMESTAMP, TIMESTAMP, INT, bif_years, hook_one_operand_year),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_add_years),
    e2(TIMESTAMP, TIMESTAMP, INT, bif_years, hook_one_operand_year),
    END,
};
const SignatureEntry k_months[] = {
    e2(TIMESTAMP, TIMESTAMP, INT, bif_months, hook_diff_result),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_add_months),
    e2(TIMESTAMP, TIMESTAMP, INT, bif_months, hook_diff_result),
    END,
};
const SignatureEntry k_weeks[] = {
    e2(TIMESTAMP, TIMESTAMP, INT, bif_weeks, hook_diff_result),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_add_weeks),
    e2(TIMESTAMP, TIMESTAMP, INT, bif_weeks, hook_diff_result),
    END,
};
// From DAYS on, the difference entry and the adding entry name the same routine, so bif_days has
// to tell the two forms apart itself; YEARS, MONTHS and WEEKS have a separate adding routine. A
// change to bif_days affects both forms.
const SignatureEntry k_days[] = {
    e2(TIMESTAMP, TIMESTAMP, INT, bif_days, hook_diff_result),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_days),
    e2(TIMESTAMP, TIMESTAMP, INT, bif_days, hook_diff_result),
    END,
};
const SignatureEntry k_hours[] = {
    e2(TIMESTAMP, TIMESTAMP, INT, bif_hours, hook_diff_result),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_hours),
    e2(TIMESTAMP, TIMESTAMP, INT, bif_hours, hook_diff_result),
    END,
};
// An INT is wide enough for a difference in minutes: 2^31 of them span over 4,000 years. Seconds
// are not so lucky, see the next table.
const SignatureEntry k_minutes[] = {
    e2(TIMESTAMP, TIMESTAMP, INT, bif_minutes, hook_diff_result),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_minutes),
    e2(TIMESTAMP, TIMESTAMP, INT, bif_minutes, hook_diff_result),
    END,
};
// The difference is a BIGINT because 2^31 seconds are only about 68 years, so an INT would
// overflow on quite ordinary pairs of dates. The hook differs from the other difference forms for
// the same wider result. The count to add is still an INT.
const SignatureEntry k_seconds[] = {
    e2(TIMESTAMP, TIMESTAMP, BIGINT, bif_seconds, hook_seconds_result),
    e2(TIMESTAMP, INT, TIMESTAMP, bif_seconds),
    e2(TIMESTAMP, TIMESTAMP, BIGINT, bif_seconds, hook_seconds_result),
    END,
};
// The singular names take one timestamp and give one part of it; the plural ones above count or
// add units. Their single entry also serves as the fallback for texts.
const SignatureEntry k_second[] = {e1(TIMESTAMP, INT, bif_second_of), END};
const SignatureEntry k_minute[] = {e1(TIMESTAMP, INT, bif_minute_of), END};
const SignatureEntry k_hour[] = {e1(TIMESTAMP, INT, bif_hour_of), END};
const SignatureEntry k_day[] = {e1(TIMESTAMP, INT, bif_day_of), END};
const SignatureEntry k_month[] = {e1(TIMESTAMP, INT, bif_month_of), END};
const SignatureEntry k_year[] = {e1(TIMESTAMP, INT, bif_year_of), END};
const SignatureEntry k_dow[] = {e1(TIMESTAMP, INT, bif_weekday_of), END};
const SignatureEntry k_quarter[] = {e1(TIMESTAMP, INT, bif_quarter), END};
// The first operand is the unit. The catalogue row carries BIF_KEYWORD_FIRST, so SQL writes it as
// a keyword, and it reaches the routine as an integer; the count and the date follow. DATEDIFF,
// DATEPART and DATENAME take their unit the same way.
const SignatureEntry k_dateadd[] = {e3(INT, INT, TIMESTAMP, TIMESTAMP, bif_date_add_unit), END};
const SignatureEntry k_datediff[] = {e3(INT, TIMESTAMP, TIMESTAMP, INT, bif_date_diff_unit), END};
const SignatureEntry k_datepart[] = {e2(INT, TIMESTAMP, INT, bif_date_part), END};
const SignatureEntry k_datename[] = {e2(INT, TIMESTAMP, VARCHAR, bif_date_name, hook_name_length), END};
const SignatureEntry k_dayname[] = {e1(TIMESTAMP, VARCHAR, bif_day_name, hook_name_length), END};
const SignatureEntry k_monthname[] = {e1(TIMESTAMP, VARCHAR, bif_month_name, hook_name_length), END};
const SignatureEntry k_same_millisecond[] = {e2(TIMESTAMP, TIMESTAMP, INT, bif_same_millisecond), END};
// The result's capacity is 255 whatever the format text, and the routine has to keep within it.
const SignatureEntry k_dateformat[] = {e2(TIMESTAMP, TEXT, VARCHAR, bif_date_format, hook_text_255), END};
const SignatureEntry k_hextoint[] = {e1(TEXT, INT, bif_hex_to_int), END};
// INT comes before BIGINT because an INT also promotes to BIGINT; the other way round every call
// would take the BIGINT entry. The routine is shared, and the hook sets the length of the text.
const SignatureEntry k_inttohex[] = {
    e1(INT, VARCHAR, bif_int_to_hex, hook_hex_length),
    e1(BIGINT, VARCHAR, bif_int_to_hex, hook_hex_length),
    END,
};

// ---- system, property and statistics ----
const SignatureEntry k_db_property[] = {e2(INT, INT, VARCHAR, bif_db_property, hook_text_256), END};
// The operand is optional here, as it is for DB_ID and NEXT_DATABASE: their rows allow zero or one
// argument, and a call without any still takes the single entry.
const SignatureEntry k_db_name[] = {e1(INT, VARCHAR, bif_db_property_116, hook_text_128), END};
const SignatureEntry k_db_id[] = {e1(TEXT, INT, bif_db_number, hook_keep_null_only), END};
const SignatureEntry k_next_database[] = {e1(INT, INT, bif_next_database, hook_null_tolerant_keep_null), END};
// The text comes first and the number second, whatever the function's name suggests; the number
// may be left out.
const SignatureEntry k_db_name_by_number[] = {e2(TEXT, INT, VARCHAR, bif_db_name_by_number, hook_text_256), END};
const SignatureEntry k_property_name[] = {e1(INT, VARCHAR, bif_property_name, hook_text_256), END};
const SignatureEntry k_property_description[] = {e1(INT, VARCHAR, bif_property_description, hook_text_256), END};
const SignatureEntry k_property_number[] = {e1(TEXT, INT, bif_property_number, hook_keep_null_only), END};
const SignatureEntry k_connection_property[] = {e2(INT, INT, VARCHAR, bif_connection_property, hook_text_256), END};
const SignatureEntry k_event_parameter[] = {e1(TEXT, VARCHAR, bif_event_parameter, hook_text_254), END};
const SignatureEntry k_event_parameter_number[] = {e1(TEXT, INT, bif_event_parameter_number, hook_keep_null_only), END};
const SignatureEntry k_event_parameter_name[] = {e1(INT, VARCHAR, bif_event_parameter_name, hook_text_128), END};
const SignatureEntry k_property[] = {e2(INT, INT, VARCHAR, bif_server_property, hook_text_256), END};
// Both operands are texts and the second is optional, so the hook differs from that of the
// property functions, whose operands are integers.
const SignatureEntry k_named_value[] = {e2(TEXT, TEXT, VARCHAR, bif_named_value, hook_text_254_both), END};
const SignatureEntry k_user_name[] = {e1(INT, VARCHAR, bif_user_name, hook_text_128), END};
const SignatureEntry k_user_id[] = {e1(TEXT, INT, bif_user_id, hook_keep_null_only), END};
// The result is a BIGINT where USER_ID gives an INT, so a caller must not store it in 32 bits.
const SignatureEntry k_object_id[] = {e1(TEXT, BIGINT, bif_object_id, hook_keep_null_only), END};
const SignatureEntry k_message_text[] = {e1(INT, VARCHAR, bif_message_text, hook_text_256), END};
// Only the number is required, and hook_text_255 sets a capacity and a flag but adds no operands.
// A call such as STR(x) therefore gets no defaults from its hook for the two integers.
const SignatureEntry k_str[] = {e3(DOUBLE, INT, INT, VARCHAR, bif_str, hook_text_255), END};
const SignatureEntry k_stuff[] = {e4(TEXT, INT, INT, TEXT, LONG_VARCHAR, bif_stuff, hook_keep_null_only), END};
// The second operand may be a text or an integer, with one routine for both. A call with one
// operand is decided by the first slot alone and so takes the first entry.
const SignatureEntry k_sortkey[] = {
    e2(TEXT, TEXT, LONG_BINARY, bif_sort_key, hook_binary_254),
    e2(TEXT, INT, LONG_BINARY, bif_sort_key, hook_binary_254),
    END,
};
// The same choice as in SORTKEY, one place later: the third operand is a text or an integer, and a
// call with two operands takes the first entry.
const SignatureEntry k_compare[] = {
    e3(TEXT, TEXT, TEXT, INT, bif_compare_sort_keys),
    e3(TEXT, TEXT, INT, INT, bif_compare_sort_keys),
    END,
};
// An expression plan treats a leaf as a node that evaluates its operands itself: Builder::visit
// does not go down into them, and no NULL tests are recorded for it. Turning such a node into an
// ordinary one would change who evaluates the text.
const SignatureEntry k_isdate[] = {e1(TEXT, INT, bif_is_date, hook_int_leaf), END};
const SignatureEntry k_isnumeric[] = {e1(TEXT, INT, bif_is_numeric, hook_int_leaf), END};
// Accepts operands of any type without bringing them to a common one, so a mixed list reaches the
// routine as it was written. At least two operands are required by the row.
const SignatureEntry k_list_position[] = {e1(ANY, INT, bif_list_position, hook_int_leaf), END};
// The seven explain functions differ in their routine only: a text, then an optional integer and
// an optional text, giving a long text. Keeping the shape in one place means that a change to the
// operands reaches them all; the argument limits stand apart in the catalogue rows and must be
// changed with it.
#define ROWAN_EXPLAIN(table, routine) \
  const SignatureEntry table[] = {e3(TEXT, INT, TEXT, LONG_VARCHAR, routine, hook_explain), END}
ROWAN_EXPLAIN(k_plan_explain_tree, bif_plan_explain_tree);
ROWAN_EXPLAIN(k_plan_explain_1, bif_plan_explain_1);
ROWAN_EXPLAIN(k_plan_explain_2, bif_plan_explain_2);
ROWAN_EXPLAIN(k_plan_explain_4, bif_plan_explain_4);
ROWAN_EXPLAIN(k_plan_explain_17, bif_plan_explain_17);
ROWAN_EXPLAIN(k_plan_explain_33, bif_plan_explain_33);
ROWAN_EXPLAIN(k_plan_explain_65, bif_plan_explain_65);
#undef ROWAN_EXPLAIN
// The statement rewriting functions: a statement text (and, for the qualified form, an
// option text) in, the statement's text out.
const SignatureEntry k_qualify_statement[] = {e2(TEXT, TEXT, LONG_VARCHAR, bif_plan_call_a, hook_explain), END};
const SignatureEntry k_statement_text[] = {e1(TEXT, LONG_VARCHAR, bif_plan_call_b, hook_explain), END};
const SignatureEntry k_statement_text_second[] = {e1(TEXT, LONG_VARCHAR, bif_plan_call_c, hook_explain), END};
// Estimates: the column, an optional value and an optional comparison text. A string result
// is the source's description, any other the percentage.
const SignatureEntry k_estimate[] = {e3(ANY, ANY, TEXT, REAL, bif_estimate, hook_null_tolerant_keep_null), END};
// Reached under the name "index_estimate"; it differs from k_estimate in the routine only.
const SignatureEntry k_estimate_12[] = {e3(ANY, ANY, TEXT, REAL, bif_estimate_12, hook_null_tolerant_keep_null), END};
// Reached under the name "estimate_source". As the answer is a text, it needs the hook that sets a
// capacity, where the two percentage forms above only deal with NULLs.
const SignatureEntry k_estimate_16[] = {e3(ANY, ANY, TEXT, VARCHAR, bif_estimate_16, hook_text_128), END};
// Shared by the "long_value_locator" and "textptr" rows. The operand may be of any type and is not
// evaluated for the node by a plan, since the node is a leaf.
const SignatureEntry k_long_value_locator[] = {e1(ANY, BINARY, bif_long_value_locator, hook_length_16_leaf), END};
const SignatureEntry k_statement_report[] = {e1(TEXT, LONG_VARCHAR, bif_statement_report, hook_null_tolerant_keep_null), END};

// ---- nodes the planner and the predicate builder make ----
const SignatureEntry k_if_node[] = {e1(ANY, 0, bif_eval_if, hook_common_type_all), END};
const SignatureEntry k_case_node[] = {e1(ANY, 0, bif_eval_case, hook_common_type_all), END};
// A node without operands is a leaf to the expression plan, which takes every leaf as changing
// unless it is constant. Were this one marked constant, Builder::visit would leave it and the
// nodes above it out of the plan, and they would keep the first row's value on all later rows.
const SignatureEntry k_plan_value[] = {e0(0, bif_eval_plan_value, hook_not_constant), END};
const SignatureEntry k_plan_counter[] = {e0(INT, bif_eval_plan_counter, hook_not_constant), END};
// The result is given as a TYPE_ code and not as one of the signature codes the other tables use.
const SignatureEntry k_row_position[] = {e0(TYPE_ROW_ID, bif_eval_row_position, hook_not_constant), END};
const SignatureEntry k_db_field[] = {e0(INT, bif_eval_db_field, hook_not_constant), END};
const SignatureEntry k_pass_through[] = {e1(ANY, 0, bif_eval_pass_through, hook_type_of_first), END};
const SignatureEntry k_pass_through_alt[] = {e1(ANY, 0, bif_eval_pass_through_alt, hook_type_of_first), END};
// Takes any number of operands, even none, each of any type, so a whole set of columns can go into
// one hash. A NULL column must not make the hash NULL, hence the NULL-tolerant hook.
const SignatureEntry k_row_hash[] = {e1(ANY, UINT, bif_eval_row_hash, hook_null_tolerant_leaf), END};
const SignatureEntry k_nothing[] = {e0(0, bif_eval_nothing, hook_not_constant), END};
// First half of a LIKE in two steps: this node turns the pattern text into a binary code, and
// k_like matches a text against that code. Kept apart, a pattern that does not change need not be
// worked through again for each row. The hook belongs to the pattern code itself because the type
// depends on it.
const SignatureEntry k_like_pattern[] = {
    e2(TEXT, TEXT, LONG_BINARY, bif_eval_like_pattern_code, bif_like_pattern_code_type), END};
const SignatureEntry k_like_pattern_stripped[] = {
    e2(TEXT, TEXT, LONG_BINARY, bif_eval_like_pattern_code_stripped, bif_like_pattern_code_type), END};
// The second operand is the LONG_BINARY that a pattern node yields, not the pattern text. The
// routine sets NULL or a truth value itself, as a LIKE can be unknown.
const SignatureEntry k_like[] = {e2(TEXT, LONG_BINARY, SMALLINT, bif_eval_like, hook_keep_null_only), END};
// The lower and upper bounds share operands, result type and hook, so the two values can be used
// together as the ends of one range.
const SignatureEntry k_like_lower[] = {e2(TEXT, TEXT, LONG_BINARY, bif_eval_like_lower_bound, hook_binary_254), END};
const SignatureEntry k_like_upper[] = {e2(TEXT, TEXT, LONG_BINARY, bif_eval_like_upper_bound, hook_binary_254), END};
// This node and the two below have no operands and no fixed result code; being marked as changing
// keeps them in an expression plan, as for the plan value above.
const SignatureEntry k_procedure_value[] = {e0(0, bif_procedure_value, hook_not_constant), END};
const SignatureEntry k_plan_subquery[] = {e0(0, bif_plan_subquery, hook_not_constant), END};
const SignatureEntry k_on_base_stack[] = {e0(0, bif_on_base_stack, hook_not_constant), END};

constexpr uint32_t AGG = BIF_AGGREGATE;
constexpr uint32_t KW1 = BIF_KEYWORD_FIRST;
// Rows with this flag are skipped by bif_find_function but still have a number, so the planner
// reaches them through bif_build_call while a quoted SQL name such as "<if>" does not.
constexpr uint32_t INTERNAL = BIF_INTERNAL;
constexpr int32_t N = BIF_NO_LIMIT;

}  // namespace

// Function numbers are the row indexes: rows are only ever added at the end of the SQL part.
const BuiltinFunctionSpec g_builtin_functions[] = {
    // aggregates
    {"count", 0, 1, AGG, g_sig_count},
    {"sum", 1, 1, AGG, k_sum},
    {"avg", 1, 1, AGG | BIF_HOOK_FINISHES, g_sig_avg},
    {"max", 1, 1, AGG, k_max},
    {"min", 1, 1, AGG, k_min},
    {"list", 1, 2, AGG, k_list},
    // value choice
    {"coalesce", 1, N, 0, k_coalesce},
    {"ifnull", 2, 3, 0, k_ifnull},
    {"nullif", 2, 2, 0, k_nullif},
    {"greatest", 1, N, 0, k_greatest},
    {"least", 1, N, 0, k_least},
    {"iif", 2, 3, 0, k_iif},
    {"argn", 2, N, 0, k_argn},
    {"last_of", 1, N, 0, k_last_of},
    // strings
    {"substr", 2, 3, 0, k_substr},
    {"substring", 2, 3, 0, k_substr},
    {"byte_substr", 2, 3, 0, k_byte_substr},
    {"length", 1, 1, 0, k_length},
    {"char_length", 1, 1, 0, k_length},
    {"byte_length", 1, 1, 0, k_byte_length},
    {"char_count", 1, 1, 0, k_char_count},
    {"similar", 2, 2, 0, k_similar},
    {"compare_collated", 2, 2, 0, k_compare_collated},
    {"ascii", 1, 1, 0, k_ascii_table},
    {"char", 1, 1, 0, k_char},
    {"insertstr", 3, 3, 0, k_insert},
    {"left", 2, 2, 0, k_left},
    {"right", 2, 2, 0, k_right},
    {"ltrim", 1, 1, 0, k_ltrim},
    {"rtrim", 1, 1, 0, k_rtrim},
    {"trim", 1, 1, 0, k_trim},
    {"repeat", 2, 2, 0, k_repeat},
    {"space", 1, 1, 0, k_space},
    {"upper", 1, 1, 0, k_upper},
    {"ucase", 1, 1, 0, k_upper},
    {"lower", 1, 1, 0, k_lower},
    {"lcase", 1, 1, 0, k_lower},
    {"locate", 2, 3, 0, k_locate},
    {"position", 2, 2, 0, k_position},
    {"patindex", 2, 2, 0, k_patindex},
    {"replace", 3, 3, 0, k_replace},
    {"error_message", 0, 1, 0, k_error_message},
    {"csconvert", 2, 3, 0, k_csconvert},
    // numbers
    {"mod", 2, 2, 0, k_mod},
    {"abs", 1, 1, 0, k_abs},
    {"sign", 1, 1, 0, k_sign},
    {"acos", 1, 1, 0, k_acos},
    {"asin", 1, 1, 0, k_asin},
    {"atan", 1, 1, 0, k_atan},
    {"atan2", 2, 2, 0, k_atan2},
    {"cos", 1, 1, 0, k_cos},
    {"cot", 1, 1, 0, k_cot},
    {"exp", 1, 1, 0, k_exp},
    {"log", 1, 1, 0, k_log},
    {"log10", 1, 1, 0, k_log10},
    {"sin", 1, 1, 0, k_sin},
    {"sqrt", 1, 1, 0, k_sqrt},
    {"tan", 1, 1, 0, k_tan},
    {"ceiling", 1, 1, 0, k_ceiling},
    {"ceil", 1, 1, 0, k_ceiling},
    {"floor", 1, 1, 0, k_floor},
    {"power", 2, 2, 0, k_power},
    {"pi", 0, 0, 0, k_pi},
    {"degrees", 1, 1, 0, k_degrees},
    {"radians", 1, 1, 0, k_radians},
    {"rand", 0, 1, 0, k_rand},
    {"digits", 0, N, 0, k_not_supported_1},
    {"graphic", 0, N, 0, k_not_supported_2},
    {"vargraphic", 0, N, 0, k_not_supported_3},
    {"dbclob", 0, N, 0, k_not_supported_4},
    {"blob", 0, N, 0, k_not_supported_5},
    {"clob", 0, N, 0, k_not_supported_6},
    {"translate", 0, N, 0, k_not_supported_7},
    // dates and times
    {"ymd", 3, 3, 0, k_ymd},
    {"date", 1, 1, 0, k_date},
    {"today", 0, 0, 0, k_today},
    {"now", 0, 0, 0, k_now},
    {"utc_now", 0, 0, 0, k_utc_now},
    {"years", 1, 2, 0, k_years},
    {"months", 1, 2, 0, k_months},
    {"weeks", 1, 2, 0, k_weeks},
    {"days", 1, 2, 0, k_days},
    {"hours", 1, 2, 0, k_hours},
    {"minutes", 1, 2, 0, k_minutes},
    {"seconds", 1, 2, 0, k_seconds},
    {"second", 1, 1, 0, k_second},
    {"minute", 1, 1, 0, k_minute},
    {"hour", 1, 1, 0, k_hour},
    {"day", 1, 1, 0, k_day},
    {"month", 1, 1, 0, k_month},
    {"year", 1, 1, 0, k_year},
    {"dow", 1, 1, 0, k_dow},
    {"quarter", 1, 1, 0, k_quarter},
    {"dateadd", 3, 3, KW1, k_dateadd},
    {"datediff", 3, 3, KW1, k_datediff},
    {"datepart", 2, 2, KW1, k_datepart},
    {"datename", 2, 2, KW1, k_datename},
    {"dayname", 1, 1, 0, k_dayname},
    {"monthname", 1, 1, 0, k_monthname},
    {"same_millisecond", 2, 2, 0, k_same_millisecond},
    {"dateformat", 2, 2, 0, k_dateformat},
    {"hextoint", 1, 1, 0, k_hextoint},
    {"inttohex", 1, 1, 0, k_inttohex},
    // system, properties and statistics
    {"db_property", 1, 2, 0, k_db_property},
    {"db_name", 0, 1, 0, k_db_name},
    {"db_id", 0, 1, 0, k_db_id},
    {"next_database", 0, 1, 0, k_next_database},
    {"db_name_by_number", 1, 2, 0, k_db_name_by_number},
    {"property_name", 1, 1, 0, k_property_name},
    {"property_description", 1, 1, 0, k_property_description},
    {"property_number", 1, 1, 0, k_property_number},
    {"connection_property", 1, 2, 0, k_connection_property},
    {"event_parameter", 1, 1, 0, k_event_parameter},
    {"event_parameter_number", 1, 1, 0, k_event_parameter_number},
    {"event_parameter_name", 1, 1, 0, k_event_parameter_name},
    {"property", 1, 2, 0, k_property},
    {"named_value", 1, 2, 0, k_named_value},
    {"user_name", 0, 1, 0, k_user_name},
    {"user_id", 0, 1, 0, k_user_id},
    {"object_id", 1, 1, 0, k_object_id},
    {"message_text", 1, 1, 0, k_message_text},
    {"str", 1, 3, 0, k_str},
    {"stuff", 4, 4, 0, k_stuff},
    {"sortkey", 1, 2, 0, k_sortkey},
    {"compare", 2, 3, 0, k_compare},
    {"isdate", 1, 1, 0, k_isdate},
    {"isnumeric", 1, 1, 0, k_isnumeric},
    {"list_position", 2, N, 0, k_list_position},
    {"plan_explain_tree", 1, 3, 0, k_plan_explain_tree},
    {"plan_explain_1", 1, 3, 0, k_plan_explain_1},
    {"plan_explain_2", 1, 3, 0, k_plan_explain_2},
    {"plan_explain_4", 1, 3, 0, k_plan_explain_4},
    {"plan_explain_17", 1, 3, 0, k_plan_explain_17},
    {"plan_explain_33", 1, 3, 0, k_plan_explain_33},
    {"plan_explain_65", 1, 3, 0, k_plan_explain_65},
    {"estimate", 1, 3, 0, k_estimate},
    {"estimate_source", 1, 3, 0, k_estimate_16},
    {"index_estimate", 1, 3, 0, k_estimate_12},
    {"long_value_locator", 1, 1, 0, k_long_value_locator},
    // The same locator under the name clients of the second dialect know it by: the text
    // pointer that READTEXT and WRITETEXT take.
    {"textptr", 1, 1, 0, k_long_value_locator},
    {"statement_report", 1, 1, 0, k_statement_report},
    {"qualify_statement", 1, 2, 0, k_qualify_statement},
    {"statement_text", 1, 1, 0, k_statement_text},
    {"statement_text_second_dialect", 1, 1, 0, k_statement_text_second},
    {"soundex", 1, 1, 0, k_soundex},
    {"difference", 2, 2, 0, k_soundex_difference},
    // nodes the planner and the predicate builder make; no SQL name reaches them
    {"<if>", 2, 3, INTERNAL, k_if_node},
    {"<case>", 2, 3, INTERNAL, k_case_node},
    {"<plan value>", 0, 0, INTERNAL, k_plan_value},
    {"<plan counter>", 0, 0, INTERNAL, k_plan_counter},
    {"<row position>", 0, 0, INTERNAL, k_row_position},
    {"<database field>", 0, 0, INTERNAL, k_db_field},
    {"<pass through>", 1, 1, INTERNAL, k_pass_through},
    {"<pass through alt>", 1, 1, INTERNAL, k_pass_through_alt},
    {"<row hash>", 0, N, INTERNAL, k_row_hash},
    {"<nothing>", 0, 0, INTERNAL, k_nothing},
    {"<like pattern>", 1, 2, INTERNAL, k_like_pattern},
    {"<like pattern stripped>", 1, 2, INTERNAL, k_like_pattern_stripped},
    {"<like>", 2, 2, INTERNAL, k_like},
    {"<like lower bound>", 1, 2, INTERNAL, k_like_lower},
    {"<like upper bound>", 1, 2, INTERNAL, k_like_upper},
    {"<procedure value>", 0, 0, INTERNAL, k_procedure_value},
    {"<plan subquery>", 0, 0, INTERNAL, k_plan_subquery},
    {"<on base stack>", 0, 0, INTERNAL, k_on_base_stack},
    // Added rows go last, so that the numbers of the rows above never change.
    // IIF whose unknown condition takes the else value (IIF's gives NULL).
    {"iif_else", 2, 3, 0, k_iif_else},
    {nullptr, 0, 0, 0, nullptr},
};

// Leaves out the closing row with the null name. Internal rows are counted, since they have
// numbers like the others.
size_t bif_function_count() { return sizeof g_builtin_functions / sizeof g_builtin_functions[0] - 1; }

// Walks the table from the top, ignoring case, and answers none for a null or unknown name. The
// first match wins, so an added row that repeats an earlier public name would never be found.
const BuiltinFunctionSpec* bif_find_function(const char* name) {
  if (name == nullptr) return nullptr;
  for (const BuiltinFunctionSpec* f = g_builtin_functions; f->name != nullptr; ++f) {
    if ((f->flags & BIF_INTERNAL) == 0 && strcasecmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

// The number is the row index: 0 is COUNT, 1 is SUM. The number just past the last function is the
// closing row and answers none. Unlike the search by name, this also answers internal rows.
const BuiltinFunctionSpec* bif_function_by_number(uint32_t number) {
  return number < bif_function_count() ? &g_builtin_functions[number] : nullptr;
}

// Gives a function's number and traits as plain integers, with 0 for found and -1 for not found.
// On -1 none of the outputs is written, so a caller must test the result first. An open argument
// count comes out as a maximum of -1; three of the outputs are always 0.
int32_t bif_lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args,
                            int32_t* aggregate, int32_t* further, int32_t* check_routine, int32_t* call_bit2,
                            int32_t* keyword_first_arg, int32_t* call_bit4, int32_t* requires_extra) {
  const BuiltinFunctionSpec* f = bif_find_function(name);
  if (f == nullptr) return -1;
  *number = uint16_t(f - g_builtin_functions);
  *min_args = f->min_args;
  *max_args = f->max_args == BIF_NO_LIMIT ? -1 : f->max_args;
  *aggregate = (f->flags & BIF_AGGREGATE) != 0 ? 1 : 0;
  *further = (f->flags & BIF_FURTHER) != 0 ? 1 : 0;
  *check_routine = (f->flags & BIF_CHECKED) != 0 ? 3 : 0;
  *call_bit2 = 0;
  *keyword_first_arg = (f->flags & BIF_KEYWORD_FIRST) != 0 ? 1 : 0;
  *call_bit4 = 0;
  *requires_extra = 0;
  return 0;
}

// Checks the function number and the operand count against the catalogue row, then leaves the
// choice of signature entry to the builder, which gets the row's table. On a failed check it
// raises the error and answers the builder's error result, so the caller need not raise it again.
ExprNode* bif_build_call(ExprBuilder* builder, uint32_t number, ExprNode** operands, uint32_t n, bool distinct) {
  const BuiltinFunctionSpec* f = bif_function_by_number(number);
  // There is no row for such a number, and so no function name to put into the message.
  if (f == nullptr) {
    err_raise1(ERR_FUNCTION_NOT_FOUND, "");
    return builder->error_result();
  }
  // The open maximum is tested before the comparison because BIF_NO_LIMIT is a marker and not a
  // count. IIF (2 to 3) fails here with one operand or four; COALESCE (1 to no limit) fails only
  // with none.
  if (int32_t(n) < f->min_args || (f->max_args != BIF_NO_LIMIT && int32_t(n) > f->max_args)) {
    err_raise1(ERR_WRONG_ARGUMENT_COUNT, f->name);
    return builder->error_result();
  }
  // True only for an aggregate without BIF_HOOK_FINISHES. SUM gives true; AVG carries both flags
  // and gives false, as its hook completes the node; ABS has neither flag and gives false.
  const bool accumulator = (f->flags & (BIF_AGGREGATE | BIF_HOOK_FINISHES)) == BIF_AGGREGATE;
  // The distinct flag is handed on unchecked, for ordinary functions as well as for aggregates.
  return builder->build_operator(operands, n, f->table, accumulator, distinct);
}
