// Conversions between value types and their text forms: the converter routines that
// conversion nodes carry (g_conversion_signatures chooses them), the text form of any
// value and of any type, and the error reports shared by all converters.
//
// Reporting: a failed conversion always makes its node NULL. Error 390 (cannot convert)
// or 389 (out of range) is raised unless the node is an implicit conversion (never), or
// carries EXPR_KEEP_NULL while the task's conversion-error bit is off.
//
// Thread-safety: acts on the given node and the current task's error state and options.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/type_descriptor.h"

struct ExprNode;
struct Connection;
struct DateParts;

// Room of the text form given to errors.
inline constexpr uint32_t CONV_ERROR_TEXT_BYTES = 50;
inline constexpr uint32_t CONV_ERROR_OPERAND_BYTES = 32;
inline constexpr uint32_t CONV_RANGE_TEXT_BYTES = 30;
inline constexpr uint32_t CONV_TYPE_NAME_BYTES = 30;
// Text form of a Java object whose class is not registered.
inline constexpr const char* CONV_JAVA_DEFAULT_CLASS = "java object";
// Picture of conv_date_to_int when the date picture has no text or gives no number.
inline constexpr const char* CONV_DATE_NUMBER_PICTURE = "YYYYMMDD";
// Pictures used while no connection supplies its own.
inline constexpr const char* CONV_DEFAULT_DATE_PICTURE = "YYYY-MM-DD";
inline constexpr const char* CONV_DEFAULT_TIMESTAMP_PICTURE = "YYYY-MM-DD HH:NN:SS.SSSSSS";
inline constexpr const char* CONV_DEFAULT_TIME_PICTURE = "HH:NN:SS.SSSSSS";
// Factor of the two scaled conversions (a fixed-point value with four decimals).
inline constexpr double CONV_SCALE_FACTOR = 10000.0;
// Internal check: a decimal node whose descriptor gives no value storage of its own.
inline constexpr uint32_t CONV_CHECK_DECIMAL_STORAGE = 106700;
// A string type's length parameter meaning "no length given".
inline constexpr uint16_t CONV_NO_LENGTH = 32767;

// ---- Errors ----------------------------------------------------------------------------
// The node becomes NULL, evaluated and per-execution; unless suppressed, error 390 with
// the first 50 bytes of the text and the node's type name (at most 30 bytes).
void type_raise_cannot_convert(const char* text, uint32_t length, ExprNode* node);
// The node becomes NULL; unless suppressed, 390 with the operand's text (32 bytes).
void type_raise_cannot_convert_node(ExprNode* node, ExprNode* operand);
// The node becomes NULL; unless suppressed, 389 with the first operand's text (30 bytes).
void type_raise_out_of_range(ExprNode* node);
// Error 390 for a pair of types without a conversion (resolution time): both type names.
void type_raise_no_conversion(const ExprNode* operand, const TypeRef* target);
// Whether a conversion error on this node is reported.
bool type_conversion_reports(const ExprNode* node);

// ---- Text forms ------------------------------------------------------------------------
// The value as NUL-terminated text cut to the buffer; NULL or absent gives "".
void val_format_text(const ExprNode* node, char* buffer, size_t size);
// The type's display name, with "(p,s)" for decimals and, when asked, "(n)" for types
// 7 to 12.
void type_format_name(const TypeRef* type, char* buffer, size_t size, bool with_length);
// Parses a signed (or unsigned) 64-bit decimal number: 1 only when the whole text
// (leading and trailing blanks allowed) was read without overflow.
int text_to_int64_valid(const char* text, int64_t* out, bool is_signed);
// Parses text into the node's decimal at its precision and scale; 1 on success (the node
// is then not NULL).
int dec_set_from_text(ExprNode* node, const char* text, size_t length, int working_precision);
// The bytes of a string node's value (contiguous; null with length 0 for NULL or absent).
const uint8_t* conv_string_bytes(const ExprNode* node, uint32_t* length);

// ---- Dates -----------------------------------------------------------------------------
// The picture of a date-time type code from the current connection (or the default).
const char* conv_picture_for(int type_code);
// Parses by the picture, or free-form by the connection's date order, with the century
// cutoff. 1 on success.
int date_parse_for_connection(const char* text, DateParts* out, const char* picture);

// ---- Converter routines (operand = the value converted) --------------------------------
void conv_int64_to_uint64(ExprNode* node);
void conv_uint64_to_int64(ExprNode* node);
void conv_int32_to_uint32(ExprNode* node);
void conv_uint32_to_int32(ExprNode* node);
void conv_int16_to_uint16(ExprNode* node);
void conv_uint16_to_int16(ExprNode* node);
void conv_double_to_int32(ExprNode* node);
void conv_double_to_int64(ExprNode* node);
void conv_double_to_uint64(ExprNode* node);
void conv_double_to_uint32(ExprNode* node);
void conv_int32_to_double(ExprNode* node);
void conv_uint32_to_double(ExprNode* node);
void conv_double_scaled_to_int32(ExprNode* node);
void conv_int32_scaled_to_double(ExprNode* node);
void conv_double_to_text(ExprNode* node);
void conv_text_to_double(ExprNode* node);
// To REAL, rounded once to the nearest single-precision value.
void conv_text_to_real(ExprNode* node);
void conv_int32_to_real(ExprNode* node);
void conv_uint32_to_real(ExprNode* node);
void conv_int32_to_text(ExprNode* node);
void conv_uint32_to_text(ExprNode* node);
void conv_int64_to_text(ExprNode* node);
void conv_uint64_to_text(ExprNode* node);
void conv_text_to_int32(ExprNode* node);
void conv_text_to_uint32(ExprNode* node);
void conv_text_to_int64(ExprNode* node);
void conv_text_to_uint64(ExprNode* node);
void conv_decimal_to_text(ExprNode* node);
void conv_text_to_decimal(ExprNode* node);
void conv_int64_to_binary(ExprNode* node);
void conv_int32_to_binary(ExprNode* node);
void conv_raw8_to_binary(ExprNode* node);
void conv_raw4_to_binary(ExprNode* node);
void conv_binary_to_int32(ExprNode* node);
void conv_binary_to_int64(ExprNode* node);
void conv_binary_to_raw8(ExprNode* node);
void conv_binary_to_raw4(ExprNode* node);
void conv_datetime_to_text(ExprNode* node);
void conv_text_to_datetime(ExprNode* node);
void conv_int_to_date(ExprNode* node);
void conv_date_to_int(ExprNode* node);
void conv_generic_convert(ExprNode* node);
// Between values and Java objects (conversion_java.cpp): through the Java VM; without one
// the node stays NULL and the task carries error 203.
void conv_java_to_text(ExprNode* node);
void conv_to_java_form_a(ExprNode* node);
void conv_to_java_form_b(ExprNode* node);
void conv_to_java_of_class(ExprNode* node);
void conv_java_cast(ExprNode* node);
void conv_java_to_value(ExprNode* node);
void conv_java_to_value_nonnull(ExprNode* node);
void conv_java_convert(ExprNode* node);
void conv_text_to_java_checked(ExprNode* node);
void conv_java_refresh(ExprNode* node);

// ---- Result hooks of conversion signatures ---------------------------------------------
ExprNode* hook_via_uint64(void* statement, ExprNode* node);
ExprNode* hook_via_int64(void* statement, ExprNode* node);
ExprNode* hook_via_uint32(void* statement, ExprNode* node);
ExprNode* hook_via_int32(void* statement, ExprNode* node);
ExprNode* hook_via_uint16(void* statement, ExprNode* node);
ExprNode* hook_via_tinyint(void* statement, ExprNode* node);
ExprNode* hook_via_timestamp(void* statement, ExprNode* node);
ExprNode* hook_via_text(void* statement, ExprNode* node);
ExprNode* hook_text_length_16(void* statement, ExprNode* node);
ExprNode* hook_text_length_11(void* statement, ExprNode* node);
ExprNode* hook_text_length_21(void* statement, ExprNode* node);
ExprNode* hook_binary_length_8(void* statement, ExprNode* node);
ExprNode* hook_binary_length_4(void* statement, ExprNode* node);
ExprNode* hook_decimal_text_length(void* statement, ExprNode* node);
ExprNode* hook_decimal_defaults(void* statement, ExprNode* node);
ExprNode* hook_text_then_decimal_defaults(void* statement, ExprNode* node);
ExprNode* hook_datetime_text_length(void* statement, ExprNode* node);

// Provided by the string-values module: replaces a string node's value by a new buffer
// holding the bytes (cut to the declared length unless the type is long); the node
// becomes not NULL, evaluated and owner of the buffer.
void val_set_bytes(ExprNode* node, const void* data, uint32_t length);
