// Text forms of values and types, the integer text check, decimals from text, and the
// error reports shared by every converter.
#include <cstdio>
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/number_text.h"
#include "values/conversion.h"
#include "values/date_text.h"
#include "values/date_time.h"
#include "values/date_types.h"
#include "values/expr_node.h"
#include "values/operator_environment.h"
#include "values/packed_decimal.h"
#include "values/value_buffer.h"

namespace {

// Copies at most `limit` bytes of text into `out` (room bytes), NUL-terminated.
void copy_cut(const char* text, size_t length, size_t limit, char* out, size_t room) {
  // The smaller of `limit` and `room - 1` wins, so the terminator fits inside `out`. `room` must
  // be at least 1, because `room - 1` would wrap around at 0; the callers return early on a size
  // of 0 or pass a fixed array.
  if (length > limit) length = limit;
  if (length > room - 1) length = room - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Sets both flags together, so the node counts as finished with NULL as its value.
void mark_null(ExprNode* node) { node->flags |= EXPR_NULL | EXPR_EVALUATED; }

// Names the target type without a length and passes it as the second argument, after the text of
// the rejected value.
void raise_with(uint32_t row, const char* text, const ExprNode* node) {
  char name[CONV_TYPE_NAME_BYTES + 1];
  type_format_name(&node->type, name, sizeof name, false);
  err_raise2(row, text, name);
}

}  // namespace

// Decides only whether an error is raised; the raising routines below have already made the node
// NULL when they ask. An implicit conversion stays silent, and a node with EXPR_KEEP_NULL reports
// only while op_task_conversion_errors() is true.
bool type_conversion_reports(const ExprNode* node) {
  if ((node->flags & EXPR_IMPLICIT_CONVERSION) != 0) return false;
  if ((node->flags & EXPR_KEEP_NULL) != 0 && !op_task_conversion_errors()) return false;
  return true;
}

// The flags are set before the reporting test, so a silent failure still leaves the node NULL.
// `text` need not be NUL-terminated, since copy_cut works from `length` and cuts to
// CONV_ERROR_TEXT_BYTES.
void type_raise_cannot_convert(const char* text, uint32_t length, ExprNode* node) {
  node->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_PER_EXECUTION;
  if (!type_conversion_reports(node)) return;
  char shown[CONV_ERROR_TEXT_BYTES + 1];
  copy_cut(text, length, CONV_ERROR_TEXT_BYTES, shown, sizeof shown);
  raise_with(ERR_CANNOT_CONVERT, shown, node);
}

// Takes the rejected value from the operand node instead of from text at hand; a NULL operand is
// shown as an empty text because val_format_text writes nothing for it.
void type_raise_cannot_convert_node(ExprNode* node, ExprNode* operand) {
  mark_null(node);
  if (!type_conversion_reports(node)) return;
  char shown[CONV_ERROR_OPERAND_BYTES + 1];
  val_format_text(operand, shown, sizeof shown);
  raise_with(ERR_CANNOT_CONVERT, shown, node);
}

void type_raise_out_of_range(ExprNode* node) {
  mark_null(node);
  if (!type_conversion_reports(node)) return;
  // Starts out empty so that a node without operands still passes a valid string to the error.
  // Otherwise the first operand is the value shown.
  char shown[CONV_RANGE_TEXT_BYTES + 1] = "";
  if (node->operand_count > 0) val_format_text(node->operands[0].operand, shown, sizeof shown);
  err_raise1(ERR_VALUE_OUT_OF_RANGE, shown);
}

// Concerns a pair of types and not a value, so no node is made NULL and type_conversion_reports is
// not asked: the error is raised in every case.
void type_raise_no_conversion(const ExprNode* operand, const TypeRef* target) {
  char from[CONV_TYPE_NAME_BYTES + 1];
  char to[CONV_TYPE_NAME_BYTES + 1];
  type_format_name(&operand->type, from, sizeof from, false);
  type_format_name(target, to, sizeof to, false);
  err_raise2(ERR_CANNOT_CONVERT, from, to);
}

const uint8_t* conv_string_bytes(const ExprNode* node, uint32_t* length) {
  *length = 0;
  // `*length` is already 0 at this point, so a caller that gets a null pointer also sees an empty
  // length.
  if (node == nullptr || (node->flags & EXPR_NULL) != 0 || node->value.ptr == nullptr)
    return nullptr;
  auto* buffer = static_cast<ValueBufferCore*>(node->value.ptr);
  *length = buffer->length;
  return buffer->contiguous(buffer->length);
}

// Writes a NUL-terminated text cut to `size`. A null node, a NULL value, a missing descriptor or a
// type without a case below leaves the empty string set at the start, so callers can use the
// buffer without a further test.
void val_format_text(const ExprNode* node, char* buffer, size_t size) {
  if (size == 0) return;
  buffer[0] = '\0';
  if (node == nullptr || (node->flags & EXPR_NULL) != 0 || node->type.descriptor == nullptr)
    return;
  const ValueSlot& v = node->value;
  char text[STR_INT_TEXT_SIZE];
  switch (node->type.descriptor->type_code()) {
    case TYPE_SMALLINT:
      // Integers are written to the local `text` first and then cut to the caller's room, so a
      // short buffer receives the leading digits only.
      str_from_i64(v.i16, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_INT:
      str_from_i64(v.i32, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_TINYINT:
    case TYPE_BIT:
      str_from_u64(v.u8, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_UNSIGNED_SMALLINT:
      str_from_u64(v.u16, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_BIGINT:
      str_from_i64(v.i64, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT:
      str_from_u64(v.u32, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_UNSIGNED_BIGINT:
      str_from_u64(v.u64, text, 10);
      return copy_cut(text, std::strlen(text), size, buffer, size);
    case TYPE_DECIMAL:
    case TYPE_DECIMAL_ALT:
      if (v.ptr != nullptr && size > 1)
        dec_to_text(static_cast<const PackedDecimal*>(v.ptr), buffer, size - 1);
      return;
    case TYPE_REAL:
    case TYPE_DOUBLE: {
      // A REAL is read from its own 32-bit member and widened; reading `f64` for it would pick up
      // the wrong bytes of the slot.
      const double d = node->type.descriptor->type_code() == TYPE_REAL ? double(v.f32) : v.f64;
      const size_t n = str_from_double(d, buffer, size - 1);
      buffer[n] = '\0';
      return;
    }
    case TYPE_DATE: {
      size_t n = date_format(v.u32, buffer, size - 1, conv_picture_for(TYPE_DATE));
      // The returned count is clamped before it is used as an index, which keeps the terminator
      // within `size` bytes even if the count is larger than the room given.
      buffer[n < size - 1 ? n : size - 1] = '\0';
      return;
    }
    case TYPE_TIMESTAMP:
    case TYPE_TIME: {
      DateParts parts{};
      date_timestamp_to_parts(date_node_timestamp(node), &parts);
      const size_t n = date_format_parts_bounded(
          parts, buffer, size - 1, conv_picture_for(node->type.descriptor->type_code()));
      buffer[n < size - 1 ? n : size - 1] = '\0';
      return;
    }
    case TYPE_STRING:
    case TYPE_FIXCHAR:
    case TYPE_VARCHAR:
    case TYPE_LONG_VARCHAR: {
      if (v.ptr == nullptr) return;
      const uint32_t n =
          static_cast<ValueBufferCore*>(v.ptr)->copy_out(buffer, static_cast<uint32_t>(size - 1));
      buffer[n] = '\0';
      return;
    }
    case TYPE_BINARY:
    case TYPE_LONG_BINARY:
    case TYPE_BINARY_ALT: {
      // With fewer than 3 bytes not even "0x" and the terminator fit, and `size - 3` below would
      // wrap around; the text then stays empty.
      if (v.ptr == nullptr || size < 3) return;
      auto* buf = static_cast<ValueBufferCore*>(v.ptr);
      uint32_t count = buf->length < 254 ? buf->length : 254;
      // "0x", two digits per byte and the terminator must fit.
      const size_t room = (size - 3) / 2;
      // For example, size 9 gives room (9 - 3) / 2 = 3, and "0x" plus six digits plus the
      // terminator fills exactly 9 bytes. Longer values are cut at whole bytes, and at 254 bytes
      // whatever the size.
      if (count > room) count = static_cast<uint32_t>(room);
      const uint8_t* bytes = buf->contiguous(count);
      static const char kHex[] = "0123456789abcdef";
      buffer[0] = '0';
      buffer[1] = 'x';
      for (uint32_t i = 0; i < count; ++i) {
        buffer[2 + 2 * i] = kHex[bytes[i] >> 4];
        buffer[3 + 2 * i] = kHex[bytes[i] & 15];
      }
      buffer[2 + 2 * count] = '\0';
      return;
    }
    case TYPE_JAVA_OBJECT:
      copy_cut(node->type.descriptor->name_text(), std::strlen(node->type.descriptor->name_text()),
               size, buffer, size);
      return;
    default:
      return;
  }
}

void type_format_name(const TypeRef* type, char* buffer, size_t size, bool with_length) {
  if (size == 0) return;
  buffer[0] = '\0';
  if (type == nullptr || type->descriptor == nullptr) return;
  const TypeDescriptor* d = type->descriptor;
  const char* name = d->name_text();
  // A missing name is replaced here because snprintf below must not be given a null string.
  if (name == nullptr) name = d->base_code() == TYPE_JAVA_OBJECT ? CONV_JAVA_DEFAULT_CLASS : "";
  char text[160];
  const int code = d->type_code();
  // Decimals show precision and scale whether or not `with_length` is set, for instance
  // name(10,2). The length form relies on the type codes from TYPE_STRING to TYPE_LONG_BINARY
  // forming one range.
  if (code == TYPE_DECIMAL) {
    std::snprintf(text, sizeof text, "%s(%d,%d)", name, type_param_precision(type->param),
                  type_param_scale(type->param));
  } else if (with_length && code >= TYPE_STRING && code <= TYPE_LONG_BINARY) {
    std::snprintf(text, sizeof text, "%s(%u)", name, unsigned(type->param));
  } else {
    std::snprintf(text, sizeof text, "%s", name);
  }
  copy_cut(text, std::strlen(text), size, buffer, size);
}

// Returns 1 only when the whole text is one integer with optional blanks around it; on 0 `*out` is
// not written. Unsigned results are stored as the same 64 bits, so the caller must read them back
// as unsigned.
int text_to_int64_valid(const char* text, int64_t* out, bool is_signed) {
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  // An unsigned target refuses any minus sign, even in "-0".
  if (negative && !is_signed) return 0;
  const char* digits = p;
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    const unsigned d = unsigned(*p - '0');
    // Tests before multiplying, since the product would wrap silently. With d = 5 the largest
    // value that passes is (UINT64_MAX - 5) / 10 = 1844674407370955161, which gives exactly
    // UINT64_MAX.
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
    ++p;
  }
  if (p == digits) return 0;
  while (*p == ' ') ++p;
  if (*p != '\0') return 0;
  if (is_signed) {
    // The negative range reaches one further than the positive one, so -9223372036854775808 is
    // accepted; negating in unsigned arithmetic avoids signed overflow for that value.
    if (value > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return 0;
    *out = negative ? static_cast<int64_t>(0ull - value) : static_cast<int64_t>(value);
  } else {
    *out = static_cast<int64_t>(value);
  }
  return 1;
}

// Parses into a local buffer first, so text that fails to parse returns 0 with the node's value
// and flags untouched. Raising an error is left to the caller.
int dec_set_from_text(ExprNode* node, const char* text, size_t length, int working_precision) {
  const int precision = type_param_precision(node->type.param);
  const int scale = type_param_scale(node->type.param);
  DecBuffer parsed;
  // A length of 0 means NUL-terminated to the parser; an empty text is no number.
  if (length == 0) return 0;
  if (!dec_parse_fitted(text, length, parsed.get(), precision, scale, working_precision) ||
      dec_is_invalid(parsed.get()))
    return 0;
  void* out = node->type.descriptor->writable_value(node);
  // Decimal values live in a block of their own; a slot-sized value cannot hold them.
  if (out == static_cast<void*>(&node->value))
    fatal_internal_error(CONV_CHECK_DECIMAL_STORAGE, "decimal node without value storage");
  // Copies only the bytes this decimal occupies, as reported by dec_size, and not the whole parse
  // buffer.
  std::memcpy(out, parsed.get(), dec_size(parsed.get()));
  node->flags &= ~EXPR_NULL;
  return 1;
}
