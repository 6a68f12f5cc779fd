// Operations of the exact numeric types over PackedDecimal values.
#include "values/decimal_types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/client_channel.h"
#include "values/byte_stream.h"
#include "values/expr_node.h"
#include "values/numeric_types.h"
#include "values/packed_decimal.h"
#include "values/row_frame.h"
#include "values/string_types.h"

namespace {
const PackedDecimal* value_of(const ValueSlot* slot) {
  return static_cast<const PackedDecimal*>(slot->ptr);
}

// The block behind a value pointer: the use count, then the value.
uint32_t* count_of(void* value) { return static_cast<uint32_t*>(value) - 1; }

// Bytes of a value block for precision p (the count and the largest value of p digits).
size_t block_bytes(int precision) { return size_t(precision) / 2 + 7; }

// The bytes a value rounded to the node's precision and scale takes (in `out`).
void rounded_copy(const ExprNode* node, const PackedDecimal* v, PackedDecimal* out) {
  // Rounding happens in the caller's buffer, so the node's value keeps all its digits. The result
  // may be an invalid decimal.
  int precision = type_param_precision(node->type.param);
  dec_copy(out, v);
  dec_round_to_scale(out, precision, type_param_scale(node->type.param),
                     dec_working_precision(precision));
}

// Packed BCD with its header: precision byte, scale byte, precision / 2 + 1 BCD bytes.
// Returns the bytes written, 0 when the value does not fit.
uint32_t to_host_bcd(const PackedDecimal* v, int precision, int scale, uint8_t* out) {
  // Precision 5 takes 5 bytes: two of header and three of BCD. The header may already be written
  // when 0 is returned, so `out` must then be ignored.
  DecBuffer copy;
  dec_copy(copy.get(), v);
  dec_round_to_scale(copy.get(), precision, scale, dec_working_precision(precision));
  if (dec_is_invalid(copy.get())) return 0;
  out[0] = uint8_t(precision);
  out[1] = uint8_t(scale);
  if (!dec_to_bcd(copy.get(), out + 2, precision, scale)) return 0;
  return uint32_t(precision / 2 + 3);
}

// Leaves EXPR_OWNS_VALUE alone; ownership is set only where a block is allocated.
void mark_value(ExprNode* node) { node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED; }
}  // namespace

int dec_task_precision() {
  TaskContext* t = thr_current_task();
  return t != nullptr && t->request_setting_a != 0 ? t->request_setting_a : DEC_DEFAULT_PRECISION;
}

int dec_task_scale() {
  TaskContext* t = thr_current_task();
  // Tests the precision setting, not the scale itself, so that a scale of 0 counts as set once a
  // precision is given.
  return t != nullptr && t->request_setting_a != 0 ? t->request_setting_b : DEC_DEFAULT_SCALE;
}

int dec_working_precision(int precision) { return std::max(precision, dec_task_precision()); }

// A reused block still holds its old value, while a new one holds zero, so callers must write the
// complete value. The old content may be gone on return; a caller that still needs it copies it
// first, as assign() does.
PackedDecimal* dec_node_writable(ExprNode* node, size_t bytes) {
  void* value = node->value.ptr;
  if ((node->flags & EXPR_OWNS_VALUE) && value != nullptr) {
    uint32_t* count = count_of(value);
    // The block's size is not kept: the node's precision and the value held say what it
    // was made for, so only a block made for at least `bytes` is reused.
    size_t made_for = std::max(block_bytes(type_param_precision(node->type.param)),
                               dec_size(static_cast<PackedDecimal*>(value)) + 4);
    // A use count above 1 means another holder would see its value change, so a new block is
    // taken. For precision 30 a block has 22 bytes, 4 of them the count, which serves requests of
    // up to 18 bytes.
    if (*count == 1 && made_for >= bytes + 4) {
      mark_value(node);
      return static_cast<PackedDecimal*>(value);
    }
    dec_node_release(node);
  }
  size_t size = std::max(block_bytes(type_param_precision(node->type.param)), bytes + 4);
  auto* block = static_cast<uint32_t*>(heap_alloc(node, HEAP_TAG_DECIMAL_VALUE, size));
  if (block == nullptr) {
    node->value.ptr = nullptr;
    // Ownership is cleared together with the pointer, and the node reads as an evaluated NULL
    // rather than one still to be computed.
    node->flags = (node->flags | EXPR_NULL | EXPR_EVALUATED) & ~EXPR_OWNS_VALUE;
    return nullptr;
  }
  block[0] = 1;
  auto* v = reinterpret_cast<PackedDecimal*>(block + 1);
  // The block must hold a valid decimal from the start, because the size estimate above calls
  // dec_size() on whatever is there at the next request.
  dec_set_zero(v);
  node->value.ptr = v;
  node->flags |= EXPR_OWNS_VALUE;
  mark_value(node);
  return v;
}

// The block is freed when its last use goes. A value the node does not own is only forgotten, and
// its count stays as it is. Clearing the ownership flag makes a second call harmless.
void dec_node_release(ExprNode* node) {
  void* value = node->value.ptr;
  if ((node->flags & EXPR_OWNS_VALUE) && value != nullptr) {
    uint32_t* count = count_of(value);
    if (--*count == 0) heap_free(count);
  }
  node->value.ptr = nullptr;
  node->flags = (node->flags | EXPR_NULL) & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE);
}

void hook_decimal_params_from_int32(ExprNode* node) {
  ExprNode* op = node->operands[0].operand;
  // Ten digits cover every 32-bit integer, the largest being 2147483647. Only a constant that is
  // not NULL can be measured now: 250 gives precision 3.
  int digits = 10;
  if (op != nullptr && (op->flags & EXPR_CONSTANT) && !(op->flags & EXPR_NULL))
    digits = int64_decimal_digits(op->value.i32);
  node->type.param = type_param_decimal(digits, 0);
}

void hook_decimal_params_from_uint32(ExprNode* node) {
  ExprNode* op = node->operands[0].operand;
  int digits = 10;
  if (op != nullptr && (op->flags & EXPR_CONSTANT) && !(op->flags & EXPR_NULL))
    digits = uint64_decimal_digits(op->value.u32);
  node->type.param = type_param_decimal(digits, 0);
}

void DecimalBaseType::init_params(TypeRef* type) const {
  type->param = type_param_decimal(dec_task_precision(), dec_task_scale());
}

// The row holds the same bytes as the value in memory, so no decoding is needed. The size is
// returned even when no block could be had, since it is the length of the field in the row and not
// a success code.
uint32_t DecimalBaseType::read_row(ExprNode* node, RowFrame* frame) const {
  size_t n = dec_size(frame->data);
  PackedDecimal* v = dec_node_writable(node, n);
  if (v == nullptr) return uint32_t(n);
  std::memcpy(v, frame->data, n);
  return uint32_t(n);
}

// Rounds to the column's precision and scale on the way out. stored_size() rounds in the same way,
// so the size it reports equals the bytes written here; change both together.
uint32_t DecimalBaseType::write_row(ExprNode* node, RowFrame* frame) const {
  DecBuffer copy;
  rounded_copy(node, value_of(&node->value), copy.get());
  size_t n = dec_size(copy.get());
  std::memcpy(frame->data, copy.get(), n);
  return uint32_t(n);
}

uint32_t DecimalBaseType::skip_row(RowFrame* frame, uint16_t) const {
  // The first byte counts the base-100 digits; the 2 adds that byte and the one for sign and
  // exponent.
  return uint32_t(frame->data[0]) + 2;
}

uint32_t DecimalBaseType::stored_size(ExprNode* node) const {
  DecBuffer copy;
  rounded_copy(node, value_of(&node->value), copy.get());
  return uint32_t(dec_size(copy.get()));
}

int DecimalBaseType::read_stream(ExprNode* node, ByteStream* stream) const {
  DecBuffer v;
  if (!stream->read(v.get(), 1)) return 0;
  // The count byte read first tells how much follows: with 3 digit bytes, 4 more are read, the
  // extra one being sign and exponent. The node is touched only once the whole value has arrived.
  if (!stream->read(v.get() + 1, size_t(v.get()[0]) + 1)) return 0;
  PackedDecimal* out = dec_node_writable(node, dec_size(v.get()));
  if (out == nullptr) return 0;
  dec_copy(out, v.get());
  return 1;
}

// Unlike write_row(), sends the value unrounded, and stream_size() measures that same unrounded
// form.
int DecimalBaseType::write_stream(ExprNode* node, ByteStream* stream) const {
  const PackedDecimal* v = value_of(&node->value);
  stream->write(v, dec_size(v));
  return 1;
}

uint32_t DecimalBaseType::stream_size(ExprNode* node) const {
  return uint32_t(dec_size(value_of(&node->value)));
}

void DecimalBaseType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {
  PackedDecimal* v = dec_node_writable(node, dec_size(bytes));
  if (v != nullptr) dec_copy(v, bytes);
}

void DecimalType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  // Must come before the parameter changes: the reuse test in dec_node_writable() derives the
  // block's size from the node's precision, so the old block must not be judged by the new one.
  dec_node_release(node);
  node->type.descriptor = this;
  node->type.param = uint16_t(length);
  PackedDecimal* v = dec_node_writable(node, dec_size(bytes));
  if (v != nullptr) dec_copy(v, bytes);
}

void InternalDecimalType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  DecimalBaseType::set_literal(node, bytes, length);
  // Zero means the literal brought no precision and scale, and a larger number would not fit the
  // 16-bit parameter; in both cases the node keeps the one it has.
  if (length != 0 && length <= 0xFFFFu) node->type.param = uint16_t(length);
}

// Writes packed BCD with a header for the two decimal host types, or the PackedDecimal bytes for
// the internal one. Other host types leave the buffer untouched. The result is 0 in all cases, so
// it tells the caller nothing.
int DecimalBaseType::get_host(ExprNode* node, void* buffer, uint32_t, int host_type) const {
  const PackedDecimal* v = value_of(&node->value);
  int precision = type_param_precision(node->type.param);
  int scale = type_param_scale(node->type.param);
  if (host_type == TYPE_DECIMAL || host_type == TYPE_DECIMAL_ALT) {
    to_host_bcd(v, precision, scale, static_cast<uint8_t*>(buffer));
    return 0;
  }
  if (host_type == TYPE_DECIMAL_INTERNAL) {
    DecBuffer copy;
    rounded_copy(node, v, copy.get());
    // Too many digits for the precision's bytes: the least significant ones go.
    int room = precision / 2 + 1;
    PackedDecimal* c = copy.get();
    if (c[0] > room) {
      int drop = c[0] - room;
      // Low digits come first, so dropping the least significant ones means moving the rest down.
      // Raising the exponent by the same number keeps each remaining digit at its place value.
      std::memmove(c + 2, c + 2 + drop, size_t(room));
      c[0] = uint8_t(room);
      c[1] = uint8_t((c[1] & DEC_SIGN_POSITIVE) | ((c[1] & 0x7F) + drop));
      // The cut can expose zero pairs at the low end. With room for 3, the pairs 5, 0, 12, 34 lose
      // the 5 and then the 0, leaving 12 and 34 with the exponent up by 2.
      while (c[0] > 0 && c[2] == 0) {  // back to normal form
        std::memmove(c + 2, c + 3, size_t(c[0] - 1));
        --c[0];
        c[1] = uint8_t((c[1] & DEC_SIGN_POSITIVE) | ((c[1] & 0x7F) + 1));
      }
      if (c[0] == 0) dec_set_zero(c);
    }
    std::memcpy(buffer, c, dec_size(c));
    return 0;
  }
  return 0;
}

void* DecimalBaseType::writable_value(ExprNode* node) const {
  // dec_node_writable() adds the 4 bytes of the use count itself. Precision 30 asks for 18 bytes:
  // two of header and 16 pairs, as 30 digits can straddle one pair more than 15.
  return dec_node_writable(node, block_bytes(type_param_precision(node->type.param)) - 4);
}

void DecimalBaseType::release_value(ExprNode* node) const { dec_node_release(node); }

// Keeps the block and its ownership, so the next dec_node_writable() can reuse it; release_value()
// is the call that gives it up.
void DecimalBaseType::reset_value(ExprNode* node, int) const {
  node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
}

int DecimalBaseType::compare_stored(const ValueSlot* a, RowFrame* frame) const {
  int c = dec_compare(value_of(a), frame->data);
  return c > 0 ? TYPE_CMP_GREATER : (c < 0 ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

// Builds the result in a local buffer before asking for the node's block. That order matters when
// source and node share a value, since dec_node_writable() may release or overwrite it. A NULL
// source only sets flags and leaves the node's block in place.
void DecimalBaseType::assign(ExprNode* node, ExprNode* source) const {
  if (source->flags & EXPR_NULL) {
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  DecBuffer copy;
  if (source->type.descriptor->base_code() == TYPE_DECIMAL) {
    rounded_copy(node, value_of(&source->value), copy.get());
  } else {
    // Integers take the decimal of their value first.
    DecBuffer whole;
    int code = source->type.descriptor->type_code();
    int64_t i = 0;
    switch (code) {
      case TYPE_TINYINT: case TYPE_BIT: i = source->value.u8; break;
      case TYPE_SMALLINT: case TYPE_INTERNAL_INT16: i = source->value.i16; break;
      case TYPE_UNSIGNED_SMALLINT: i = source->value.u16; break;
      case TYPE_INT: i = source->value.i32; break;
      case TYPE_UNSIGNED_INT: case TYPE_UNSIGNED_INT_ALT: i = source->value.u32; break;
      case TYPE_BIGINT: i = source->value.i64; break;
      // Converted separately because values from 2^63 up do not fit the signed 64-bit variable
      // that the other types share.
      case TYPE_UNSIGNED_BIGINT:
        dec_from_uint64(source->value.u32, uint32_t(source->value.u64 >> 32), whole.get(), 40);
        break;
      default:
        type_raise_out_of_range(node);
        return;
    }
    // The number is passed as an unsigned low half and a signed high half: -1 becomes 0xFFFFFFFF
    // and -1.
    if (code != TYPE_UNSIGNED_BIGINT)
      dec_from_int64(uint32_t(uint64_t(i)), int32_t(uint64_t(i) >> 32), whole.get(), 40);
    rounded_copy(node, whole.get(), copy.get());
  }
  // Checked before the node's block is requested, so a value that does not fit is not copied into
  // the node.
  if (dec_is_invalid(copy.get())) {
    type_raise_out_of_range(node);
    return;
  }
  PackedDecimal* v = dec_node_writable(node, dec_size(copy.get()));
  if (v != nullptr) dec_copy(v, copy.get());
}

void DecimalBaseType::convert(ExprNode* node, ExprNode* operand) const { assign(node, operand); }

uint32_t DecimalBaseType::key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const {
  return uint32_t(dec_key_bytes(frame->data, buffer, length));
}

// Hashes the raw bytes, so equal numbers hash alike only while each has a single representation.
// Code that builds values must keep them normalized, without zero pairs at the low end.
uint32_t DecimalBaseType::hash(ExprNode* node) const {
  const PackedDecimal* v = value_of(&node->value);
  return hash_bytes(v, dec_size(v));
}

uint32_t DecimalBaseType::digest(ExprNode* node) const { return hash(node); }

double DecimalBaseType::granularity(int scale) const {
  double g = 1;
  for (int i = 0; i < scale; ++i) g /= 10;
  return g;
}

// Reverses to_host_bcd(): a precision byte, a scale byte, then the BCD digits. The node takes its
// parameter from this header.
int DecimalBaseType::bind_host(ExprNode* node, void** value_address) const {
  const auto* host = reinterpret_cast<const HostValueRecord*>(value_address);
  const auto* area = static_cast<const uint8_t*>(host->data);
  int precision = area[0], scale = area[1];
  node->type.param = type_param_decimal(precision, scale);
  DecBuffer v;
  // Digits that cannot be converted leave an invalid decimal in the node, not NULL, and the call
  // still returns 1.
  if (!dec_from_bcd(area + 2, precision, scale, v.get(), dec_working_precision(precision)))
    dec_set_invalid(v.get());
  PackedDecimal* out = dec_node_writable(node, dec_size(v.get()));
  if (out != nullptr) dec_copy(out, v.get());
  return 1;
}

int DecimalBaseType::send_value(Connection* connection, ExprNode* node, uint32_t count,
                                int host_type) const {
  if (host_type != TYPE_DECIMAL && host_type != TYPE_DECIMAL_ALT) return 0;
  // Precision and scale come from `count`, not from the node: 0x0205 means precision 5 and scale
  // 2, which sends 5 bytes.
  int precision = int(count & 0xFF), scale = int((count >> 8) & 0xFF);
  uint8_t area[DEC_MAX_BYTES + 2] = {};
  if (to_host_bcd(value_of(&node->value), precision, scale, area) == 0) {
    type_raise_out_of_range(node);
    return 0;
  }
  ClientChannel* channel = conn_client_channel(connection);
  if (channel == nullptr) return 0;
  uint32_t size = uint32_t(precision / 2 + 3);
  return channel->put_value(TYPE_DECIMAL, area, size, size, 0);
}

void DecimalBaseType::set_params(ExprNode* node, int first, int second) const {
  node->type.param = type_param_decimal(first, second);
}

uint16_t DecimalBaseType::max_stored_size(uint16_t param) const {
  // Two header bytes and precision / 2 + 1 pairs, the extra one for digits that do not line up
  // with pair borders. This equals block_bytes() without the use count.
  return static_cast<uint16_t>(type_param_precision(param) / 2 + 3);
}

void DecimalBaseType::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {
  const PackedDecimal* v = value_of(&node->value);
  std::memcpy(out, v, dec_size(v));
  *out_length = 0;
}

int DecimalBaseType::compare(const ValueSlot* a, const ValueSlot* b) const {
  int c = dec_compare(value_of(a), value_of(b));
  return c > 0 ? TYPE_CMP_GREATER : (c < 0 ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

uint32_t DecimalBaseType::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  return static_cast<uint32_t>(dec_key_encode(value_of(&node->value), buffer, length));
}

uint32_t DecimalBaseType::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  return static_cast<uint32_t>(dec_key_bytes(value_of(&node->value), buffer, length));
}

// Converts by way of decimal text. The size passed is one less than the array because dec_format()
// puts the terminator after it. An invalid value prints as "?", which sscanf does not match, so
// the result stays 0.
double DecimalBaseType::as_double(ExprNode* node) const {
  const PackedDecimal* v = value_of(&node->value);
  char text[160];
  dec_to_text(v, text, sizeof text - 1);
  double d = 0;
  std::sscanf(text, "%lf", &d);
  return d;
}

char* DecimalBaseType::jni_signature(const TypeRef*, char* buffer, size_t size) const {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%s", "Ljava/math/BigDecimal;");
  return buffer;
}

// Integer digits are kept as long as the scale can pay: (33,10) with limits 30 and 6 becomes
// (30,7). With (40,10) the scale stops at 6 and integer digits are lost. A scale already at or
// below the minimum is not changed.
void dec_cap_result_params(int* precision, int* scale, int max_precision, int min_scale) {
  if (*precision <= max_precision) return;
  int excess = *precision - max_precision;
  if (*scale > min_scale) *scale = std::max(min_scale, *scale - excess);
  *precision = max_precision;
}

// Takes the larger integer part, the larger scale and one digit for the carry: (5,2) and (4,3)
// give (7,3). The mask keeps the precision within one byte; no cap is applied here, unlike in the
// other two.
void dec_add_result_params(int p1, int s1, int p2, int s2, int* precision, int* scale) {
  *scale = std::max(s1, s2);
  *precision = (std::max(p1 - s1, p2 - s2) + *scale + 1) & 0xFF;
}

void dec_multiply_result_params(int p1, int s1, int p2, int s2, int max_precision,
                                int min_scale, int* precision, int* scale) {
  *precision = p1 + p2;
  *scale = s1 + s2;
  dec_cap_result_params(precision, scale, max_precision, min_scale);
}

// The integer part gets p1 - s1 + s2 digits, enough for the largest dividend over the smallest
// divisor. (5,2) by (4,3) gives (10,4): 999.99 / 0.001 = 999990 needs all six.
void dec_divide_result_params(int p1, int s1, int p2, int s2, int max_precision,
                              int min_scale, int* precision, int* scale) {
  *precision = p1 + p2 + 1;
  *scale = p2 + s1 - s2 + 1;
  dec_cap_result_params(precision, scale, max_precision, min_scale);
}
