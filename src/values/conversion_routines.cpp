// Converter routines of conversion nodes: integer widths, floating point, decimals, text,
// binary strings and dates; and the result hooks of the conversion signatures.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/database_services.h"
#include "runtime/number_text.h"
#include "values/conversion.h"
#include "values/date_text.h"
#include "values/date_time.h"
#include "values/date_types.h"
#include "values/date_units.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/operator_environment.h"
#include "values/operator_resolution.h"
#include "values/operator_routines.h"
#include "values/packed_decimal.h"

namespace {

inline ExprNode* operand_of(ExprNode* node) { return node->operands[0].operand; }

template <typename T>
void succeed(ExprNode* node, T value) {
  ValueSlot v{};
  std::memcpy(v.bytes, &value, sizeof value);
  node->value = v;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

inline void fail_range(ExprNode* node) { type_raise_out_of_range(node); }
inline void fail_text(ExprNode* node) { type_raise_cannot_convert_node(node, operand_of(node)); }

inline bool is_space_byte(uint8_t c) { return c == ' '; }

// The declared length of a string node (no limit for a long type or none given).
uint32_t declared_length(const ExprNode* node) {
  if (node->type.descriptor != nullptr && node->type.descriptor->has_class(TYPE_CLASS_LONG))
    return UINT32_MAX;
  return node->type.param == 0 ? UINT32_MAX : node->type.param;
}

// Reads an optionally signed decimal integer with surrounding blanks. 1 ok, 0 not a
// number (390), -1 overflow or a minus sign on an unsigned target (389).
int parse_integer_text(const uint8_t* p, uint32_t n, bool is_signed, uint64_t limit_positive,
                       uint64_t limit_negative, bool* negative, uint64_t* magnitude) {
  uint32_t i = 0;
  while (i < n && is_space_byte(p[i])) ++i;
  *negative = false;
  if (i < n && (p[i] == '-' || p[i] == '+')) {
    *negative = p[i] == '-';
    ++i;
  }
  const uint32_t digits_from = i;
  uint64_t value = 0;
  bool overflow = false;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    const unsigned d = p[i] - '0';
    if (value > (UINT64_MAX - d) / 10)
      overflow = true;
    else
      value = value * 10 + d;
    ++i;
  }
  if (i == digits_from) return 0;
  while (i < n && is_space_byte(p[i])) ++i;
  if (i != n) return 0;
  if (*negative && !is_signed) return -1;
  if (overflow) return -1;
  if (value > (*negative ? limit_negative : limit_positive)) return -1;
  *magnitude = value;
  return 1;
}

// Parses the operand's text into an integer; false after reporting.
bool text_integer(ExprNode* node, bool is_signed, uint64_t limit_positive, uint64_t limit_negative,
                  bool* negative, uint64_t* magnitude) {
  uint32_t n = 0;
  const uint8_t* p = conv_string_bytes(operand_of(node), &n);
  const int r = parse_integer_text(p, n, is_signed, limit_positive, limit_negative, negative,
                                   magnitude);
  if (r == 0) fail_text(node);
  if (r < 0) fail_range(node);
  return r == 1;
}

int64_t signed_from(bool negative, uint64_t magnitude) {
  return negative ? static_cast<int64_t>(0ull - magnitude) : static_cast<int64_t>(magnitude);
}

void store_text(ExprNode* node, const char* text, size_t length) {
  val_set_bytes(node, text, static_cast<uint32_t>(length));
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

void integer_text(ExprNode* node, const char* text, size_t length) {
  if (length > declared_length(node)) return fail_text(node);
  store_text(node, text, length);
}

// Big-endian bytes without leading zero bytes, at most `width`, and the low-order ones
// when the declared length is shorter.
void integer_binary(ExprNode* node, uint64_t value, int width) {
  uint8_t bytes[8];
  for (int i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * (width - 1 - i)));
  int first = 0;
  while (first < width && bytes[first] == 0) ++first;
  uint32_t count = uint32_t(width - first);
  const uint32_t limit = declared_length(node);
  if (count > limit) {
    first += int(count - limit);
    count = limit;
  }
  store_text(node, reinterpret_cast<const char*>(bytes + first), count);
}

uint64_t binary_tail(ExprNode* node, int width) {
  uint32_t n = 0;
  const uint8_t* p = conv_string_bytes(operand_of(node), &n);
  if (n > 254) n = 254;
  const uint32_t take = n < uint32_t(width) ? n : uint32_t(width);
  uint64_t value = 0;
  for (uint32_t i = n - take; i < n; ++i) value = (value << 8) | p[i];
  return value;
}

void binary_head(ExprNode* node, int width) {
  uint32_t n = 0;
  const uint8_t* p = conv_string_bytes(operand_of(node), &n);
  ValueSlot v{};
  std::memcpy(v.bytes, p, n < uint32_t(width) ? n : uint32_t(width));
  node->value = v;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// The style operand of a date conversion: -1 when absent or NULL.
int32_t style_of(ExprNode* node) {
  if (node->operand_count < 2) return -1;
  ExprNode* s = expr_pair(node, 1)->operand;
  if (s == nullptr || (s->flags & EXPR_NULL) != 0) return -1;
  return val_int32_of(s);
}

int32_t century_cutoff() {
  return op_current_connection() == nullptr ? DATE_DEFAULT_CENTURY_CUTOFF
                                            : op_option_word(OPT_CENTURY_CUTOFF);
}

const Collation* current_collation() {
  Database* db = db_current();
  return db == nullptr ? nullptr : db_collation(db);
}

// Fills a date-time node from parts.
bool store_parts(ExprNode* node, const DateParts& parts) {
  if (!date_parts_valid(parts)) return false;
  switch (op_type_code(node)) {
    case TYPE_DATE: {
      DateTime32 v = date_from_parts(parts);
      if (op_option_on(OPT_DATE_ONLY)) v = date_truncate(v);
      node->type.descriptor->writable_value(node);
      node->value.u64 = 0;
      node->value.u32 = v;
      return true;
    }
    case TYPE_TIME: {
      Timestamp64 t{uint32_t(parts.hour) * 60u + parts.minute,
                    uint32_t(parts.second) * 1000000u + parts.microseconds};
      date_node_set_timestamp(node, t);
      return true;
    }
    default: {
      Timestamp64 t;
      date_timestamp_from_parts(parts, &t);
      date_node_set_timestamp(node, t);
      return true;
    }
  }
}

ExprBuilder* builder() {
  ExprBuilder* b = op_resolving_builder();
  return b != nullptr ? b : &g_default_expr_builder;
}

ExprNode* convert_first_operand(ExprNode* node, int type_code) {
  ExprNode* operand = operand_of(node);
  const bool implicit = (node->flags & EXPR_IMPLICIT_CONVERSION) != 0;
  ExprNode* converted = builder()->convert_to_type(operand, type_code, implicit, 0);
  if (converted == nullptr || converted == builder()->error_result()) return nullptr;
  node->operands[0].operand = converted;
  return node;
}

ExprNode* via(ExprNode* node, int type_code) {
  if (convert_first_operand(node, type_code) == nullptr) return nullptr;
  return hook_keep_null_unless_conversion_errors(nullptr, node);
}

// A text target without a length: CONV_NO_LENGTH, or 0 from a bare string type (what the
// hooks that convert through text ask for), which could hold nothing at all.
bool without_length(const ExprNode* node) { return node->type.param == CONV_NO_LENGTH || node->type.param == 0; }

ExprNode* text_length(ExprNode* node, uint16_t length) {
  if (without_length(node)) node->type.param = length;
  return hook_keep_null_unless_conversion_errors(nullptr, node);
}

}  // namespace

// ---- Integer widths ----
void conv_int64_to_uint64(ExprNode* n) {
  const int64_t v = operand_of(n)->value.i64;
  if (v < 0) return fail_range(n);
  succeed(n, static_cast<uint64_t>(v));
}
void conv_uint64_to_int64(ExprNode* n) {
  const uint64_t v = operand_of(n)->value.u64;
  if (v >> 63) return fail_range(n);
  succeed(n, static_cast<int64_t>(v));
}
void conv_int32_to_uint32(ExprNode* n) {
  const int32_t v = operand_of(n)->value.i32;
  if (v < 0) return fail_range(n);
  succeed(n, static_cast<uint32_t>(v));
}
void conv_uint32_to_int32(ExprNode* n) {
  const uint32_t v = operand_of(n)->value.u32;
  if (v >> 31) return fail_range(n);
  succeed(n, static_cast<int32_t>(v));
}
void conv_int16_to_uint16(ExprNode* n) {
  const int16_t v = operand_of(n)->value.i16;
  if (v < 0) return fail_range(n);
  succeed(n, static_cast<uint16_t>(v));
}
void conv_uint16_to_int16(ExprNode* n) {
  const uint16_t v = operand_of(n)->value.u16;
  if (v >> 15) return fail_range(n);
  succeed(n, static_cast<int16_t>(v));
}

// ---- Floating point ----
void conv_double_to_int32(ExprNode* n) {
  const double t = std::trunc(operand_of(n)->value.f64);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return fail_range(n);
  succeed(n, static_cast<int32_t>(t));
}
void conv_double_to_int64(ExprNode* n) {
  const double t = std::trunc(operand_of(n)->value.f64);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return fail_range(n);
  succeed(n, static_cast<int64_t>(t));
}
void conv_double_to_uint64(ExprNode* n) {
  const double x = operand_of(n)->value.f64;
  if (!(x >= 0.0 && x < 18446744073709551616.0)) return fail_range(n);
  succeed(n, static_cast<uint64_t>(x));
}
void conv_double_to_uint32(ExprNode* n) {
  const double x = operand_of(n)->value.f64;
  if (!(x >= 0.0 && std::trunc(x) <= 4294967295.0)) return fail_range(n);
  succeed(n, static_cast<uint32_t>(x));
}
void conv_int32_to_double(ExprNode* n) {
  n->type.descriptor->writable_value(n);
  succeed(n, static_cast<double>(operand_of(n)->value.i32));
}
void conv_uint32_to_double(ExprNode* n) {
  n->type.descriptor->writable_value(n);
  succeed(n, static_cast<double>(operand_of(n)->value.u32));
}
void conv_double_scaled_to_int32(ExprNode* n) {
  const double t = std::trunc(operand_of(n)->value.f64 * CONV_SCALE_FACTOR + 0.5);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return fail_range(n);
  succeed(n, static_cast<int32_t>(t));
}
void conv_int32_scaled_to_double(ExprNode* n) {
  succeed(n, static_cast<double>(operand_of(n)->value.i32) / CONV_SCALE_FACTOR);
}

void conv_double_to_text(ExprNode* n) {
  char text[64];
  uint32_t width = declared_length(n);
  if (width > sizeof text) width = sizeof text;
  const size_t length = str_from_double(operand_of(n)->value.f64, text, width);
  if (length == 0) return fail_text(n);
  store_text(n, text, length);
}

namespace {
// Copies the operand's text into `text` as a plain decimal number (digits, one sign, a
// point and an exponent; surrounding blanks dropped): strtod and strtof alone would also
// take hexadecimal, infinity and not-a-number. False after reporting.
bool plain_number_text(ExprNode* n, char* text, uint32_t size, uint32_t* out_length) {
  uint32_t length = 0;
  const uint8_t* p = conv_string_bytes(operand_of(n), &length);
  uint32_t i = 0;
  while (i < length && is_space_byte(p[i])) ++i;
  uint32_t end = length;
  while (end > i && is_space_byte(p[end - 1])) --end;
  if (end == i || end - i >= size) {
    fail_text(n);
    return false;
  }
  bool digit = false;
  for (uint32_t k = i; k < end; ++k) {
    const uint8_t c = p[k];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      fail_text(n);
      return false;
    }
  }
  if (!digit) {
    fail_text(n);
    return false;
  }
  std::memcpy(text, p + i, end - i);
  text[end - i] = '\0';
  *out_length = end - i;
  return true;
}
}  // namespace

void conv_text_to_double(ExprNode* n) {
  char text[400];
  uint32_t length = 0;
  if (!plain_number_text(n, text, sizeof text, &length)) return;
  char* stop = nullptr;
  errno = 0;
  const double value = std::strtod(text, &stop);
  if (stop != text + length) return fail_text(n);
  if (errno == ERANGE && std::isinf(value)) return fail_range(n);
  succeed(n, value);
}

// Rounded once, to the nearest single-precision value; like the narrowing of a double,
// a value past the largest one, or a nonzero one below the smallest normal one, is out of
// range.
void conv_text_to_real(ExprNode* n) {
  char text[400];
  uint32_t length = 0;
  if (!plain_number_text(n, text, sizeof text, &length)) return;
  char* stop = nullptr;
  const float value = std::strtof(text, &stop);
  if (stop != text + length) return fail_text(n);
  const float magnitude = std::fabs(value);
  if (std::isinf(magnitude) || (magnitude != 0 && magnitude < FLT_MIN)) return fail_range(n);
  if (magnitude == 0) {
    // Zero only when every digit of the significand is: a tiny value that rounded to zero
    // is out of range.
    for (uint32_t k = 0; k < length && text[k] != 'e' && text[k] != 'E'; ++k)
      if (text[k] >= '1' && text[k] <= '9') return fail_range(n);
  }
  succeed(n, value);
}
void conv_int32_to_real(ExprNode* n) {
  n->type.descriptor->writable_value(n);
  succeed(n, static_cast<float>(operand_of(n)->value.i32));
}
void conv_uint32_to_real(ExprNode* n) {
  n->type.descriptor->writable_value(n);
  succeed(n, static_cast<float>(operand_of(n)->value.u32));
}

// ---- Integers and text ----
void conv_int32_to_text(ExprNode* n) {
  char text[STR_INT_TEXT_SIZE];
  integer_text(n, text, str_from_i64(operand_of(n)->value.i32, text, 10));
}
void conv_uint32_to_text(ExprNode* n) {
  char text[STR_INT_TEXT_SIZE];
  integer_text(n, text, str_from_u64(operand_of(n)->value.u32, text, 10));
}
void conv_int64_to_text(ExprNode* n) {
  char text[STR_INT_TEXT_SIZE];
  integer_text(n, text, str_from_i64(operand_of(n)->value.i64, text, 10));
}
void conv_uint64_to_text(ExprNode* n) {
  char text[STR_INT_TEXT_SIZE];
  integer_text(n, text, str_from_u64(operand_of(n)->value.u64, text, 10));
}

void conv_text_to_int32(ExprNode* n) {
  bool negative;
  uint64_t magnitude;
  if (!text_integer(n, true, 2147483647u, 2147483648u, &negative, &magnitude)) return;
  succeed(n, static_cast<int32_t>(signed_from(negative, magnitude)));
}
void conv_text_to_uint32(ExprNode* n) {
  bool negative;
  uint64_t magnitude;
  if (!text_integer(n, false, 4294967295u, 0, &negative, &magnitude)) return;
  succeed(n, static_cast<uint32_t>(magnitude));
}
void conv_text_to_int64(ExprNode* n) {
  bool negative;
  uint64_t magnitude;
  if (!text_integer(n, true, 9223372036854775807u, 9223372036854775808u, &negative, &magnitude))
    return;
  succeed(n, signed_from(negative, magnitude));
}
void conv_text_to_uint64(ExprNode* n) {
  bool negative;
  uint64_t magnitude;
  if (!text_integer(n, false, UINT64_MAX, 0, &negative, &magnitude)) return;
  succeed(n, magnitude);
}

// ---- Decimals and text ----
void conv_decimal_to_text(ExprNode* n) {
  ExprNode* operand = operand_of(n);
  const int wp = op_decimal_precision();
  const int scale = type_param_scale(operand->type.param);
  DecBuffer work;
  dec_copy(work.get(), static_cast<const PackedDecimal*>(operand->value.ptr));
  dec_round_to_scale(work.get(), wp, scale, wp);
  char text[300];
  uint32_t room = declared_length(n);
  if (room > sizeof text - 1) room = sizeof text - 1;
  const size_t length = dec_is_invalid(work.get()) ? 0 : dec_format(work.get(), text, room, scale);
  if (length == 0) return fail_text(n);
  store_text(n, text, length);
}

void conv_text_to_decimal(ExprNode* n) {
  uint32_t length = 0;
  const uint8_t* p = conv_string_bytes(operand_of(n), &length);
  if (dec_set_from_text(n, reinterpret_cast<const char*>(p), length, op_decimal_precision()) == 0)
    fail_text(n);
}

// ---- Binary strings ----
void conv_int64_to_binary(ExprNode* n) { integer_binary(n, operand_of(n)->value.u64, 8); }
void conv_int32_to_binary(ExprNode* n) { integer_binary(n, operand_of(n)->value.u32, 4); }
void conv_raw8_to_binary(ExprNode* n) {
  store_text(n, reinterpret_cast<const char*>(operand_of(n)->value.bytes),
             declared_length(n) < 8 ? declared_length(n) : 8);
}
void conv_raw4_to_binary(ExprNode* n) {
  store_text(n, reinterpret_cast<const char*>(operand_of(n)->value.bytes),
             declared_length(n) < 4 ? declared_length(n) : 4);
}
void conv_binary_to_int32(ExprNode* n) { succeed(n, static_cast<uint32_t>(binary_tail(n, 4))); }
void conv_binary_to_int64(ExprNode* n) { succeed(n, binary_tail(n, 8)); }
void conv_binary_to_raw8(ExprNode* n) { binary_head(n, 8); }
void conv_binary_to_raw4(ExprNode* n) { binary_head(n, 4); }

// ---- Dates ----
void conv_datetime_to_text(ExprNode* n) {
  ExprNode* operand = operand_of(n);
  const int source = op_type_code(operand);
  const int32_t style = style_of(n);
  const char* picture = nullptr;
  if (style != -1)
    picture = source == TYPE_TIME ? date_style_time_picture(style) : date_style_date_picture(style);
  if (picture == nullptr) picture = conv_picture_for(source);
  DateParts parts{};
  if (source == TYPE_DATE)
    date_to_parts(date_node_value(operand), &parts);
  else
    date_timestamp_to_parts(date_node_timestamp(operand), &parts);
  char text[256];
  size_t room = std::strlen(picture);
  if (room > sizeof text) room = sizeof text;
  const size_t length = date_format_parts_bounded(parts, text, room, picture);
  size_t keep = length;
  if (keep > declared_length(n)) keep = declared_length(n);
  store_text(n, text, keep);
}

void conv_text_to_datetime(ExprNode* n) {
  uint32_t length = 0;
  const uint8_t* p = conv_string_bytes(operand_of(n), &length);
  char text[256];
  if (length >= sizeof text) return fail_text(n);
  std::memcpy(text, p, length);
  text[length] = '\0';
  const int32_t style = style_of(n);
  const int target = op_type_code(n);
  DateParts parts{};
  int ok;
  if (style != -1) {
    const char* picture =
        target == TYPE_TIME ? date_style_time_picture(style) : date_style_date_picture(style);
    if (picture == nullptr) picture = conv_picture_for(target);
    ok = date_parse_picture(text, &parts, picture, current_collation(), century_cutoff());
  } else {
    ok = date_parse_for_connection(text, &parts, nullptr);
  }
  if (ok == 0 || !store_parts(n, parts)) return fail_text(n);
}

void conv_int_to_date(ExprNode* n) {
  char text[STR_INT_TEXT_SIZE];
  str_from_i64(val_int_of(operand_of(n)), text, 10);
  DateParts parts{};
  if (date_parse_for_connection(text, &parts, nullptr) == 0 || !store_parts(n, parts))
    fail_text(n);
}

void conv_date_to_int(ExprNode* n) {
  const DateTime32 v = date_node_value(operand_of(n));
  char text[41];
  const char* picture = conn_option_text(op_current_connection(), OPT_DATE_PICTURE);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (picture == nullptr || attempt == 1) picture = CONV_DATE_NUMBER_PICTURE;
    size_t length = date_format(v, text, sizeof text - 1, picture);
    if (length > sizeof text - 1) length = sizeof text - 1;
    text[length] = '\0';
    int64_t value = 0;
    if (text_to_int64_valid(text, &value, true) == 1 && value >= INT32_MIN && value <= INT32_MAX) {
      succeed(n, static_cast<int32_t>(value));
      return;
    }
  }
  fail_range(n);
}

void conv_generic_convert(ExprNode* n) { n->type.descriptor->convert(n, operand_of(n)); }

// ---- Hooks ----
ExprNode* hook_via_uint64(void*, ExprNode* n) { return via(n, TYPE_UNSIGNED_BIGINT); }
ExprNode* hook_via_int64(void*, ExprNode* n) { return via(n, TYPE_BIGINT); }
ExprNode* hook_via_uint32(void*, ExprNode* n) { return via(n, TYPE_UNSIGNED_INT); }
ExprNode* hook_via_int32(void*, ExprNode* n) { return via(n, TYPE_INT); }
ExprNode* hook_via_uint16(void*, ExprNode* n) { return via(n, TYPE_UNSIGNED_SMALLINT); }
ExprNode* hook_via_tinyint(void*, ExprNode* n) { return via(n, TYPE_TINYINT); }
ExprNode* hook_via_timestamp(void*, ExprNode* n) { return convert_first_operand(n, TYPE_TIMESTAMP); }
ExprNode* hook_via_text(void*, ExprNode* n) { return convert_first_operand(n, TYPE_STRING); }
ExprNode* hook_text_length_16(void*, ExprNode* n) { return text_length(n, 16); }
ExprNode* hook_text_length_11(void*, ExprNode* n) { return text_length(n, 11); }
ExprNode* hook_text_length_21(void*, ExprNode* n) { return text_length(n, 21); }
ExprNode* hook_binary_length_8(void*, ExprNode* n) { return text_length(n, 8); }
ExprNode* hook_binary_length_4(void*, ExprNode* n) { return text_length(n, 4); }

ExprNode* hook_decimal_text_length(void*, ExprNode* n) {
  if (without_length(n)) {
    const uint16_t param = operand_of(n)->type.param;
    const int p = type_param_precision(param);
    n->type.param = uint16_t(p + (type_param_scale(param) != 0 ? 3 : 2));
  }
  return hook_keep_null_unless_conversion_errors(nullptr, n);
}

ExprNode* hook_decimal_defaults(void*, ExprNode* n) {
  if (type_param_precision(n->type.param) == 0)
    n->type.param = type_param_decimal(op_decimal_precision(), op_decimal_scale());
  return hook_keep_null_unless_conversion_errors(nullptr, n);
}

ExprNode* hook_text_then_decimal_defaults(void* s, ExprNode* n) {
  if (convert_first_operand(n, TYPE_STRING) == nullptr) return nullptr;
  return hook_decimal_defaults(s, n);
}

ExprNode* hook_datetime_text_length(void*, ExprNode* n) {
  if (without_length(n))
    n->type.param = uint16_t(std::strlen(conv_picture_for(op_type_code(operand_of(n)))));
  return hook_keep_null_unless_conversion_errors(nullptr, n);
}

// ---- Dates and the connection ----
const char* conv_picture_for(int type_code) {
  int option = OPT_TIMESTAMP_PICTURE;
  const char* fallback = CONV_DEFAULT_TIMESTAMP_PICTURE;
  if (type_code == TYPE_DATE) {
    option = OPT_DATE_PICTURE;
    fallback = CONV_DEFAULT_DATE_PICTURE;
  } else if (type_code == TYPE_TIME) {
    option = OPT_TIME_PICTURE;
    fallback = CONV_DEFAULT_TIME_PICTURE;
  }
  const char* text = conn_option_text(op_current_connection(), option);
  return text != nullptr && text[0] != '\0' ? text : fallback;
}

int date_parse_for_connection(const char* text, DateParts* out, const char* picture) {
  if (picture != nullptr)
    return date_parse_picture(text, out, picture, current_collation(), century_cutoff());
  int32_t order = op_option_word(OPT_DATE_ORDER);
  if (order < DATE_ORDER_YMD || order > DATE_ORDER_DMY) order = g_default_date_order;
  return date_parse_free(text, out, static_cast<DateOrder>(order), current_collation(),
                         century_cutoff());
}
