// Operations of the integer, bit, floating and row-id types: one pattern in many widths.
#include "values/numeric_types.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <algorithm>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/client_channel.h"
#include "values/byte_stream.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/packed_decimal.h"
#include "values/row_frame.h"
#include "values/string_types.h"

namespace {

// Names the member of ValueSlot that holds a value, so one set of helpers can serve eleven
// descriptor classes. K_ROW_ID is the odd one: a four-byte word followed by a single byte, five
// bytes in total.
enum Kind { K_U8, K_BIT, K_I16, K_U16, K_I32, K_U32, K_I64, K_U64, K_F32, K_F64, K_ROW_ID };

// Bytes a kind occupies in a slot, a row, a stream and a full key. The default covers the 64-bit
// integers and the double, so a new narrower kind needs its own case here or the copies would move
// eight bytes.
constexpr int width_of(Kind k) {
  switch (k) {
    case K_U8:
    case K_BIT: return 1;
    case K_I16:
    case K_U16: return 2;
    case K_I32:
    case K_U32:
    case K_F32: return 4;
    case K_ROW_ID: return 5;
    default: return 8;
  }
}

// Floating kinds and the row id answer false too, so helpers must deal with those before they
// choose between signed_of and unsigned_of.
constexpr bool is_signed(Kind k) { return k == K_I16 || k == K_I32 || k == K_I64; }

// Widening keeps the sign: a 16-bit -1 comes back as a 64-bit -1. The default reads eight bytes,
// so call it for signed integer kinds and no others.
int64_t signed_of(Kind k, const ValueSlot* v) {
  switch (k) {
    case K_I16: return v->i16;
    case K_I32: return v->i32;
    default: return v->i64;
  }
}

// Counterpart of signed_of that widens with zeros. A 16-bit pattern FFFF comes back as 65535 here,
// where signed_of would give -1.
uint64_t unsigned_of(Kind k, const ValueSlot* v) {
  switch (k) {
    case K_U8:
    case K_BIT: return v->u8;
    case K_U16: return v->u16;
    case K_U32: return v->u32;
    default: return v->u64;
  }
}

// Three-way result built from the two comparisons alone, so -0.0 and 0.0 come out equal. The hash
// and key helpers fold the two zeros together to agree with this.
template <typename T>
int order(T a, T b) {
  return a > b ? TYPE_CMP_GREATER : (a < b ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

// Copies the leading four bytes instead of casting the pointer, which avoids aliasing trouble. The
// word is in the machine's own byte order, so it has to go through int_key_bytes before it can
// serve in a sortable key.
uint32_t row_id_word(const ValueSlot* v) {
  uint32_t w;
  std::memcpy(&w, v->bytes, 4);
  return w;
}

// The row id is ordered by its word first and the fifth byte breaks ties, the same order that
// key_kind and as_double_kind produce. Integers are widened to 64 bits within their own signedness
// before comparing.
int compare_kind(Kind k, const ValueSlot* a, const ValueSlot* b) {
  switch (k) {
    case K_F32: return order(a->f32, b->f32);
    case K_F64: return order(a->f64, b->f64);
    case K_ROW_ID: {
      int c = order(row_id_word(a), row_id_word(b));
      return c != TYPE_CMP_EQUAL ? c : order(a->bytes[4], b->bytes[4]);
    }
    default:
      return is_signed(k) ? order(signed_of(k, a), signed_of(k, b))
                          : order(unsigned_of(k, a), unsigned_of(k, b));
  }
}

// Writes bytes whose plain left-to-right comparison gives the same order as compare_kind. The
// result is the number of bytes written, which is less than the kind's width when length cuts the
// key short.
uint32_t key_kind(Kind k, const ValueSlot* v, uint8_t* buffer, uint32_t length) {
  switch (k) {
    case K_F32: return float_key_bytes(v->f32, 4, buffer, length);
    case K_F64: return float_key_bytes(v->f64, 8, buffer, length);
    case K_ROW_ID: {
      // With length above 4 the word has filled exactly four bytes, so the fifth goes to index 4.
      // With length 3 just the top three bytes of the word are written and 3 is returned.
      uint32_t n = int_key_bytes(row_id_word(v), 4, false, buffer, length);
      if (length > 4) buffer[n++] = v->bytes[4];
      return n;
    }
    default: {
      // A negative narrow value is sign-extended to 64 bits here. That does no harm, because
      // int_key_bytes emits just the low bytes that the width covers.
      uint64_t raw = is_signed(k) ? static_cast<uint64_t>(signed_of(k, v)) : unsigned_of(k, v);
      return int_key_bytes(raw, width_of(k), is_signed(k), buffer, length);
    }
  }
}

// The value must already suit the kind, since the casts keep just the low bits: 300 in a one-byte
// kind would be stored as 44.
void set_int_kind(Kind k, ExprNode* node, int32_t value) {
  ValueSlot& v = node->value;
  switch (k) {
    case K_U8:
    case K_BIT: v.u8 = static_cast<uint8_t>(value); break;
    case K_I16:
    // Both 16-bit kinds share the same storage, so -1 stored as FFFF reads back as -1 through i16.
    case K_U16: v.u16 = static_cast<uint16_t>(value); break;
    case K_I32:
    case K_U32: v.i32 = value; break;
    case K_I64:
    case K_U64: v.i64 = value; break;
    case K_F32: v.f32 = static_cast<float>(value); break;
    case K_F64: v.f64 = value; break;
    // The integer becomes the leading word and the fifth byte is cleared, so no byte of an earlier
    // value remains in the row id.
    case K_ROW_ID:
      std::memcpy(v.bytes, &value, 4);
      v.bytes[4] = 0;
      break;
  }
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// A row id becomes one number, word x 256 + last byte: word 1 with byte 2 gives 258. Its 40 bits
// fit a double exactly, while 64-bit integers beyond 2^53 may be rounded.
double as_double_kind(Kind k, const ValueSlot* v) {
  switch (k) {
    case K_F32: return v->f32;
    case K_F64: return v->f64;
    case K_ROW_ID: return row_id_word(v) * 256.0 + v->bytes[4];
    default:
      return is_signed(k) ? static_cast<double>(signed_of(k, v))
                          : static_cast<double>(unsigned_of(k, v));
  }
}

// Values that compare equal within a kind must hash alike. Integers of up to four bytes are
// widened to 32 bits before mixing, so a smallint -1 and an int -1 also share a hash; the 64-bit
// kinds mix their two halves and do not follow that rule.
uint32_t hash_kind(Kind k, const ValueSlot* v) {
  if (k == K_I64 || k == K_U64 || k == K_F64) {
    uint64_t bits;
    std::memcpy(&bits, v->bytes, 8);
    // -0 equals 0 and must hash alike.
    if (k == K_F64 && v->f64 == 0) bits = 0;
    return hash_combine(static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
  }
  if (k == K_ROW_ID) return hash_combine(v->bytes[4], row_id_word(v));
  if (k == K_F32) {
    uint32_t bits;
    std::memcpy(&bits, &v->f32, 4);
    // The test is on the number, not the bits, because -0.0 has its sign bit set and would
    // otherwise hash differently from 0.0.
    return v->f32 == 0 ? 0 : bits;
  }
  uint32_t value = is_signed(k) ? static_cast<uint32_t>(signed_of(k, v))
                                : static_cast<uint32_t>(unsigned_of(k, v));
  return value ^ TYPE_HASH_SEED;
}

// Copies a value between nodes of the same representation; no conversion takes place, so the
// source must hold the same kind. When the source is NULL the node's value bytes stay as they were
// and just the flags change.
void assign_kind(Kind k, ExprNode* node, ExprNode* source) {
  if (source->flags & EXPR_NULL) {
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  // The comparison is negated on purpose of meaning: not-a-number fails every <= test, so this
  // form refuses it together with infinity and magnitudes above the limit. Rewriting it as a plain
  // > would let not-a-number through.
  if (k == K_F64 && !(std::fabs(source->value.f64) <= NUM_DOUBLE_MAGNITUDE_LIMIT)) {
    type_raise_out_of_range(node);
    return;
  }
  std::memcpy(node->value.bytes, source->value.bytes, width_of(k));
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// Call it after the value has been stored: it clears a NULL left by an earlier evaluation and
// marks the node as evaluated.
void num_mark_value(ExprNode* node) { node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED; }

// The stored bytes at a frame's position as a value slot.
ValueSlot stored_slot(Kind k, const RowFrame* frame) {
  // Starting from a zeroed slot keeps the bytes past the width defined. The frame's position is
  // not moved, and memcpy copes with row data that is not aligned.
  ValueSlot v{};
  std::memcpy(v.bytes, frame->data, width_of(k));
  return v;
}

// Returns 0 with nothing sent for a row id or when the connection has no client channel; otherwise
// the result is whatever put_value reports. The type code is passed separately because one kind
// can serve more than one code.
int send_kind(Kind k, int type_code, Connection* connection, ExprNode* node) {
  if (k == K_ROW_ID) return 0;
  ClientChannel* channel = conn_client_channel(connection);
  if (channel == nullptr) return 0;
  uint32_t n = uint32_t(width_of(k));
  return channel->put_value(type_code, node->value.bytes, n, n, 0);
}

// The address is really that of a HostValueRecord, whose data must point to at least width_of(k)
// readable bytes. Returns 1 once the node holds the value, or 0 after raising an error. The value
// is built in a local slot first, so a refused double leaves the node's old value and flags alone.
int bind_kind(Kind k, ExprNode* node, void** value_address) {
  const auto* host = reinterpret_cast<const HostValueRecord*>(value_address);
  ValueSlot v{};
  std::memcpy(v.bytes, host->data, width_of(k));
  if (k == K_F64 && !std::isfinite(v.f64)) {
    // Infinity and not-a-number are no SQL values: refused with their text.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v.f64);
    err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
    return 0;
  }
  node->value = v;
  num_mark_value(node);
  return 1;
}

// Tells the plain numeric types from families that inherit these classes, such as dates, and from
// decimals. The row id is not in the list, so callers that accept it test for it separately.
bool is_fixed_code(int code) {
  switch (code) {
    case TYPE_TINYINT: case TYPE_BIT: case TYPE_SMALLINT: case TYPE_INTERNAL_INT16:
    case TYPE_UNSIGNED_SMALLINT: case TYPE_INT: case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT: case TYPE_BIGINT: case TYPE_UNSIGNED_BIGINT: case TYPE_REAL:
    case TYPE_DOUBLE:
      return true;
    default:
      return false;
  }
}

// The chains treat the second unsigned int and the internal smallint as their bases.
int chain_code(int code) {
  // num_convert_step lists just the base codes, so without this mapping a node of either alternate
  // code would match no conversion step.
  if (code == TYPE_UNSIGNED_INT_ALT) return TYPE_UNSIGNED_INT;
  if (code == TYPE_INTERNAL_INT16) return TYPE_SMALLINT;
  return code;
}

// Works from a type code where width_of works from a Kind. Codes not listed get 8, which is right
// for the 64-bit integers and the double.
int width_of_code(int code) {
  switch (chain_code(code)) {
    case TYPE_TINYINT: case TYPE_BIT: return 1;
    case TYPE_SMALLINT: case TYPE_UNSIGNED_SMALLINT: return 2;
    case TYPE_INT: case TYPE_UNSIGNED_INT: case TYPE_REAL: return 4;
    case TYPE_ROW_ID: return 5;
    default: return 8;
  }
}

// Shared by setup_promotion and setup_demotion. It installs the evaluation routine and fixes the
// result's parameter ahead of evaluation, because num_eval_chain_step reads the decimal precision
// and scale back from it.
void prepare_step(ExprNode* node) {
  node->routine = num_eval_chain_step;
  ExprNode* operand = node->operands[0].operand;
  int to = node->type.descriptor->base_code();
  if (to == TYPE_DECIMAL) {
    // The decimal of a 64-bit integer: the constant's own digits, else 20, scale 0.
    int digits = 20;
    // Only a constant that is not NULL has a value to count at setup time: 12345 gives precision
    // 5. Other operands get 20 digits, enough for the largest unsigned 64-bit value,
    // 18446744073709551615.
    if (operand != nullptr && (operand->flags & EXPR_CONSTANT) && !(operand->flags & EXPR_NULL)) {
      digits = operand->type.descriptor->type_code() == TYPE_UNSIGNED_BIGINT
                   ? uint64_decimal_digits(operand->value.u64)
                   : int64_decimal_digits(operand->value.i64);
    }
    node->type.param = type_param_decimal(digits, 0);
  } else {
    // For targets other than decimal the parameter is the byte width, for example 4 for an int.
    node->type.param = uint16_t(width_of_code(node->type.descriptor->type_code()));
  }
}

// A null buffer or a size of zero is handed back untouched; otherwise the text is cut to fit and
// still terminated.
char* signature(const char* text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  std::snprintf(buffer, size, "%s", text);
  return buffer;
}

}  // namespace

// Writes the value most significant byte first, with the sign bit flipped for signed types so that
// negatives sort below positives. In 16 bits, -1 becomes 7F FF, 0 becomes 80 00 and 1 becomes 80
// 01.
uint32_t int_key_bytes(uint64_t value, int width, bool signed_type, uint8_t* buffer,
                       uint32_t length) {
  if (signed_type) value ^= uint64_t{1} << (8 * width - 1);
  // A short buffer receives the leading bytes. Such a prefix never reverses the order of two
  // values, but different values may share it.
  uint32_t n = length < static_cast<uint32_t>(width) ? length : static_cast<uint32_t>(width);
  for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  return n;
}

uint32_t float_key_bytes(double value, int width, uint8_t* buffer, uint32_t length) {
  uint8_t raw[8] = {};
  bool negative;
  // -0 equals 0, so it gets 0's key.
  if (value == 0) value = 0;
  if (width == 4) {
    // Narrowing back loses nothing when the argument came from a float, as it does in key_kind,
    // and it yields the four-byte pattern the key needs.
    float f = static_cast<float>(value);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    negative = (bits >> 31) != 0;
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(bits >> (8 * (3 - i)));
  } else {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    negative = (bits >> 63) != 0;
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
  }
  // The top bit is set for both signs, and the inversion below clears it again for negatives,
  // which puts them under all positives. Inverting the remaining bits makes a larger negative
  // magnitude sort lower. The sign has to be taken from the bits before this line.
  raw[0] |= 0x80;
  uint32_t n = length < static_cast<uint32_t>(width) ? length : static_cast<uint32_t>(width);
  for (uint32_t i = 0; i < n; ++i) buffer[i] = negative ? static_cast<uint8_t>(~raw[i]) : raw[i];
  return n;
}

// Converts between neighbours of a chain: bit, tinyint, unsigned smallint, unsigned int, unsigned
// bigint; smallint, int, bigint; real, double. Returns 1 when converted, 0 when the value does not
// fit and -1 when the pair is no single step, such as tinyint to int. The output is cleared before
// the input is read, so the two must be different slots.
int num_convert_step(int from, int to, const ValueSlot* in, ValueSlot* out) {
  *out = ValueSlot{};
  // Packs both codes into one case label. Pairs stay distinct as long as the target code lies in 0
  // to 99.
  switch (from * 100 + to) {
    case TYPE_BIT * 100 + TYPE_TINYINT: out->u8 = in->u8; return 1;
    case TYPE_TINYINT * 100 + TYPE_BIT:
      // A bit holds 0 or 1, so 2 is refused and not folded to 1.
      if (in->u8 > 1) return 0;
      out->u8 = in->u8;
      return 1;
    case TYPE_TINYINT * 100 + TYPE_UNSIGNED_SMALLINT: out->u16 = in->u8; return 1;
    case TYPE_UNSIGNED_SMALLINT * 100 + TYPE_TINYINT:
      if (in->u16 >= 256) return 0;
      out->u8 = static_cast<uint8_t>(in->u16);
      return 1;
    case TYPE_UNSIGNED_SMALLINT * 100 + TYPE_UNSIGNED_INT: out->u32 = in->u16; return 1;
    case TYPE_UNSIGNED_INT * 100 + TYPE_UNSIGNED_SMALLINT:
      if (in->u32 > 65535) return 0;
      out->u16 = static_cast<uint16_t>(in->u32);
      return 1;
    case TYPE_UNSIGNED_INT * 100 + TYPE_UNSIGNED_BIGINT: out->u64 = in->u32; return 1;
    case TYPE_UNSIGNED_BIGINT * 100 + TYPE_UNSIGNED_INT:
      if ((in->u64 >> 32) != 0) return 0;
      out->u32 = static_cast<uint32_t>(in->u64);
      return 1;
    case TYPE_SMALLINT * 100 + TYPE_INT: out->i32 = in->i16; return 1;
    case TYPE_INT * 100 + TYPE_SMALLINT:
      if (in->i32 < -32768 || in->i32 > 32767) return 0;
      out->i16 = static_cast<int16_t>(in->i32);
      return 1;
    case TYPE_INT * 100 + TYPE_BIGINT: out->i64 = in->i32; return 1;
    case TYPE_BIGINT * 100 + TYPE_INT:
      // Narrowing and comparing detects overflow: 2147483648 turns into -2147483648, which differs
      // from the original, so it is refused.
      if (in->i64 != static_cast<int32_t>(in->i64)) return 0;
      out->i32 = static_cast<int32_t>(in->i64);
      return 1;
    case TYPE_REAL * 100 + TYPE_DOUBLE: out->f64 = in->f32; return 1;
    case TYPE_DOUBLE * 100 + TYPE_REAL: {
      // Range is judged on the magnitude so one test covers both signs. 1e39 is above FLT_MAX and
      // refused; 1e-40 is below FLT_MIN and refused too, so it does not lose digits as a
      // subnormal, while an exact zero passes.
      double magnitude = std::fabs(in->f64);
      // Not-a-number is no magnitude either: refused like an overflow.
      if (std::isnan(magnitude) || magnitude > FLT_MAX || (magnitude != 0 && magnitude < FLT_MIN))
        return 0;
      out->f32 = static_cast<float>(in->f64);
      return 1;
    }
    default:
      return -1;
  }
}

// Generates the descriptor methods of one class by binding its Kind to the helpers above.
// key_encode reports the full width even if length cut the key short, whereas key_prefix reports
// the bytes written. Row methods return the width and leave the frame where it is. set_literal
// copies bytes without touching the flags. The type_code_ tests matter for derived classes: they
// inherit these bodies, and the tests send them to the TypeDescriptor behaviour.
#define ROWAN_FIXED_WIDTH_IMPL(Class, KIND, SIGNATURE, GRANULARITY)                           \
  void Class::init_params(TypeRef* type) const { type->param = width_of(KIND); }              \
  void Class::set_int(ExprNode* node, int32_t value) const { set_int_kind(KIND, node, value); } \
  void Class::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t) const {             \
    std::memcpy(node->value.bytes, bytes, width_of(KIND));                                    \
  }                                                                                           \
  void Class::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {           \
    std::memcpy(out, node->value.bytes, width_of(KIND));                                      \
    *out_length = width_of(KIND);                                                             \
  }                                                                                           \
  int Class::get_host(ExprNode* node, void* buffer, uint32_t, int) const {                    \
    std::memcpy(buffer, node->value.bytes, width_of(KIND));                                   \
    return KIND == K_ROW_ID ? 5 : 0;                                                          \
  }                                                                                           \
  int Class::compare(const ValueSlot* a, const ValueSlot* b) const {                          \
    return compare_kind(KIND, a, b);                                                          \
  }                                                                                           \
  uint32_t Class::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {        \
    key_kind(KIND, &node->value, buffer, length);                                             \
    return width_of(KIND);                                                                    \
  }                                                                                           \
  uint32_t Class::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {        \
    return key_kind(KIND, &node->value, buffer, length);                                      \
  }                                                                                           \
  double Class::as_double(ExprNode* node) const { return as_double_kind(KIND, &node->value); } \
  void Class::assign(ExprNode* node, ExprNode* source) const { assign_kind(KIND, node, source); } \
  /* The copy conversion between two forms of one type (a declared parameter whose */        \
  /* width was left 0 compared with a column): the value as it is. */                       \
  void Class::convert(ExprNode* node, ExprNode* operand) const {                              \
    if (operand->type.descriptor == nullptr || operand->type.descriptor->type_code() != type_code_) \
      return TypeDescriptor::convert(node, operand);                                          \
    assign_kind(KIND, node, operand);                                                         \
  }                                                                                           \
  double Class::granularity(int) const { return GRANULARITY; }                                \
  char* Class::jni_signature(const TypeRef*, char* buffer, size_t size) const {               \
    return signature(SIGNATURE, buffer, size);                                                \
  }                                                                                           \
  uint16_t Class::max_stored_size(uint16_t) const { return uint16_t(width_of(KIND)); }        \
  uint32_t Class::read_row(ExprNode* node, RowFrame* frame) const {                           \
    std::memcpy(node->value.bytes, frame->data, width_of(KIND));                              \
    num_mark_value(node);                                                                         \
    return width_of(KIND);                                                                    \
  }                                                                                           \
  uint32_t Class::write_row(ExprNode* node, RowFrame* frame) const {                          \
    std::memcpy(frame->data, node->value.bytes, width_of(KIND));                              \
    return width_of(KIND);                                                                    \
  }                                                                                           \
  uint32_t Class::skip_row(RowFrame*, uint16_t) const { return width_of(KIND); }              \
  uint32_t Class::stored_size(ExprNode*) const { return width_of(KIND); }                     \
  int Class::read_stream(ExprNode* node, ByteStream* stream) const {                          \
    if (!stream->read(node->value.bytes, width_of(KIND))) return 0;                           \
    num_mark_value(node);                                                                         \
    return 1;                                                                                 \
  }                                                                                           \
  int Class::write_stream(ExprNode* node, ByteStream* stream) const {                         \
    stream->write(node->value.bytes, width_of(KIND));                                         \
    return 1;                                                                                 \
  }                                                                                           \
  uint32_t Class::stream_size(ExprNode*) const { return width_of(KIND); }                     \
  int Class::compare_stored(const ValueSlot* a, RowFrame* frame) const {                      \
    ValueSlot b = stored_slot(KIND, frame);                                                   \
    return compare_kind(KIND, a, &b);                                                         \
  }                                                                                           \
  uint32_t Class::key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const { \
    ValueSlot v = stored_slot(KIND, frame);                                                   \
    return key_kind(KIND, &v, buffer, length);                                                \
  }                                                                                           \
  void Class::setup_promotion(ExprNode* node) const {                                         \
    if (!is_fixed_code(type_code_)) return TypeDescriptor::setup_promotion(node);             \
    prepare_step(node);                                                                       \
  }                                                                                           \
  void Class::setup_demotion(ExprNode* node) const {                                          \
    if (!is_fixed_code(type_code_)) return TypeDescriptor::setup_demotion(node);              \
    prepare_step(node);                                                                       \
  }                                                                                           \
  int Class::bind_host(ExprNode* node, void** value_address) const {                          \
    if (!is_fixed_code(type_code_) && type_code_ != TYPE_ROW_ID)                              \
      return TypeDescriptor::bind_host(node, value_address);                                  \
    return bind_kind(KIND, node, value_address);                                              \
  }                                                                                           \
  int Class::send_value(Connection* connection, ExprNode* node, uint32_t count, int host) const { \
    /* Derived families (dates) send their own forms. */                                      \
    if (!is_fixed_code(type_code_) && type_code_ != TYPE_ROW_ID)                              \
      return TypeDescriptor::send_value(connection, node, count, host);                       \
    return send_kind(KIND, type_code_, connection, node);                                     \
  }

// hash and digest deliver the same number, so the rule that equal values hash alike holds for
// both.
#define ROWAN_FIXED_WIDTH_HASH_IMPL(Class, KIND)                                           \
  uint32_t Class::hash(ExprNode* node) const { return hash_kind(KIND, &node->value); }   \
  uint32_t Class::digest(ExprNode* node) const { return hash_kind(KIND, &node->value); }

// The third argument is the JNI signature, where unsigned smallint, int and bigint take the next
// wider Java type because Java has no unsigned counterpart. The last one is what granularity
// returns: 1 for integers and bits, a small fraction for floating types and 0 for row ids.
ROWAN_FIXED_WIDTH_IMPL(TinyIntType, K_U8, "B", 1.0)
ROWAN_FIXED_WIDTH_IMPL(BitType, K_BIT, "Z", 1.0)
ROWAN_FIXED_WIDTH_IMPL(SmallIntType, K_I16, "S", 1.0)
ROWAN_FIXED_WIDTH_IMPL(USmallIntType, K_U16, "I", 1.0)
ROWAN_FIXED_WIDTH_IMPL(IntType, K_I32, "I", 1.0)
ROWAN_FIXED_WIDTH_IMPL(UIntType, K_U32, "J", 1.0)
ROWAN_FIXED_WIDTH_IMPL(BigIntType, K_I64, "J", 1.0)
ROWAN_FIXED_WIDTH_IMPL(UBigIntType, K_U64, "Ljava/math/BigInteger;", 1.0)
ROWAN_FIXED_WIDTH_IMPL(RealType, K_F32, "F", 1e-6)
ROWAN_FIXED_WIDTH_IMPL(DoubleType, K_F64, "D", 1e-15)
ROWAN_FIXED_WIDTH_IMPL(RowIdType, K_ROW_ID, "J", 0.0)

ROWAN_FIXED_WIDTH_HASH_IMPL(TinyIntType, K_U8)
ROWAN_FIXED_WIDTH_HASH_IMPL(BitType, K_BIT)
ROWAN_FIXED_WIDTH_HASH_IMPL(SmallIntType, K_I16)
ROWAN_FIXED_WIDTH_HASH_IMPL(USmallIntType, K_U16)
ROWAN_FIXED_WIDTH_HASH_IMPL(IntType, K_I32)
ROWAN_FIXED_WIDTH_HASH_IMPL(UIntType, K_U32)
ROWAN_FIXED_WIDTH_HASH_IMPL(RealType, K_F32)
ROWAN_FIXED_WIDTH_HASH_IMPL(BigIntType, K_I64)
ROWAN_FIXED_WIDTH_HASH_IMPL(UBigIntType, K_U64)
ROWAN_FIXED_WIDTH_HASH_IMPL(DoubleType, K_F64)
ROWAN_FIXED_WIDTH_HASH_IMPL(RowIdType, K_ROW_ID)

// ---- Conversion nodes -------------------------------------------------------------------

int int64_decimal_digits(int64_t value) {
  // Negation happens in unsigned arithmetic because the most negative value has no positive int64
  // counterpart. It gives magnitude 9223372036854775808, hence 19 digits.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return uint64_decimal_digits(magnitude);
}

// Counts divisions by ten, starting from one digit so that 0 has length 1. 12345 takes four
// divisions and gives 5; the largest value gives 20.
int uint64_decimal_digits(uint64_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

namespace {

// The value bytes are left alone, so readers must test the flag before they use the value.
void numtype_set_null(ExprNode* node) {
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// An integer decimal of the node's precision; false when it does not fit.
bool decimal_result(ExprNode* node, const PackedDecimal* value) {
  // Rounding works on a copy, which leaves the caller's number unchanged.
  DecBuffer copy;
  dec_copy(copy.get(), value);
  int precision = type_param_precision(node->type.param);
  int scale = type_param_scale(node->type.param);
  dec_round_to_scale(copy.get(), precision, scale, dec_working_precision(precision));
  if (dec_is_invalid(copy.get())) return false;
  // The space is requested after rounding, since the size depends on the rounded number.
  PackedDecimal* out = dec_node_writable(node, dec_size(copy.get()));
  // Without space for the result the node becomes NULL, yet the answer is true: false would make
  // the caller raise an out-of-range error for a value that did fit.
  if (out == nullptr) {
    numtype_set_null(node);
    return true;
  }
  dec_copy(out, copy.get());
  return true;
}

// The integer part of a decimal operand; false when it is not an integer of that range.
bool decimal_integer(const PackedDecimal* value, bool is_signed, int bits, uint64_t* out) {
  // The fraction is cut before the range tests, so they judge a number of scale 0. The output is
  // written on success alone.
  DecBuffer cut;
  dec_copy(cut.get(), value);
  // A working precision that keeps every digit the value has.
  dec_cut_to_scale(cut.get(), DEC_MAX_DIGITS, 0, 2 * (DEC_MAX_DIGITS - 1));
  if (dec_is_invalid(cut.get())) return false;
  if (bits == 64) {
    // The fit test has to come before the conversion, which relies on the value being in range.
    if (is_signed ? !dec_fits_int64(cut.get()) : !dec_fits_uint64(cut.get())) return false;
    if (is_signed) {
      *out = static_cast<uint64_t>(dec_to_int64(cut.get()));
      return true;
    }
    // Unsigned values above the signed range: through the decimal text.
    char text[32];
    // The range test above limits the number to 20 digits, so the 32-byte buffer is long enough.
    dec_to_text(cut.get(), text, sizeof text - 1);
    *out = std::strtoull(text, nullptr, 10);
    return true;
  }
  // Unsigned 32-bit values reach 4294967295, beyond int32, and so are read through the 64-bit
  // conversion. Signed ones are sign-extended into the result; the caller takes the low 32 bits
  // back, which restores -1 as -1.
  if (is_signed ? !dec_fits_int32(cut.get()) : !dec_fits_uint32(cut.get())) return false;
  *out = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(dec_to_int32(cut.get())))
                   : static_cast<uint64_t>(dec_to_int64(cut.get()));
  return true;
}

}  // namespace

// Evaluates the nodes that prepare_step set up. It tries a fixed-width step first, then 64-bit
// integer to decimal, then decimal to 64-bit integer; a pair that matches none of them raises the
// out-of-range error. A NULL operand gives NULL before its value is looked at.
void num_eval_chain_step(ExprNode* node) {
  ExprNode* operand = expr_operand(expr_pair(node, 0));
  if (operand->flags & EXPR_NULL) {
    numtype_set_null(node);
    return;
  }
  int from = chain_code(operand->type.descriptor->type_code());
  int to = chain_code(node->type.descriptor->type_code());
  if (is_fixed_code(from) && is_fixed_code(to)) {
    // The step writes to a local slot, so a refused value does not overwrite the node. A result of
    // -1 passes both tests below and goes on to the decimal cases.
    ValueSlot out{};
    int r = num_convert_step(from, to, &operand->value, &out);
    if (r == 1) {
      node->value = out;
      node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      return;
    }
    if (r == 0) {
      type_raise_out_of_range(node);
      return;
    }
  }
  // Decimals are recognised by base code, while the integer side is matched by its exact chain
  // code.
  int to_base = node->type.descriptor->base_code();
  int from_base = operand->type.descriptor->base_code();
  if ((from == TYPE_BIGINT || from == TYPE_UNSIGNED_BIGINT) && to_base == TYPE_DECIMAL) {
    DecBuffer d;
    // The number is built with at least 20 digits so that no 64-bit value loses any.
    // decimal_result then applies the node's own precision: 123456 for a precision of 5 is built
    // whole and refused there.
    int precision = std::max<int>(type_param_precision(node->type.param), 20);
    // The bits are read unsigned and split into halves. For a signed operand the high half is
    // passed as a signed word and carries the sign: -1 becomes FFFFFFFF and -1.
    uint64_t v = operand->value.u64;
    if (from == TYPE_BIGINT)
      dec_from_int64(uint32_t(v), int32_t(v >> 32), d.get(), precision);
    else
      dec_from_uint64(uint32_t(v), uint32_t(v >> 32), d.get(), precision);
    if (!decimal_result(node, d.get())) type_raise_out_of_range(node);
    return;
  }
  if (from_base == TYPE_DECIMAL && (to == TYPE_BIGINT || to == TYPE_UNSIGNED_BIGINT)) {
    uint64_t v = 0;
    if (!decimal_integer(static_cast<const PackedDecimal*>(operand->value.ptr), to == TYPE_BIGINT, 64, &v)) {
      type_raise_out_of_range(node);
      return;
    }
    node->value.u64 = v;
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    return;
  }
  // Not a step of the chains: nothing sensible to make of it.
  type_raise_out_of_range(node);
}

namespace {
// The 32-bit counterpart of the decimal branch in num_eval_chain_step; the flag selects which slot
// member is read.
void int32_to_decimal(ExprNode* node, bool is_signed) {
  ExprNode* operand = expr_operand(expr_pair(node, 0));
  if (operand->flags & EXPR_NULL) {
    numtype_set_null(node);
    return;
  }
  DecBuffer d;
  // Ten digits hold every 32-bit value, signed or unsigned: 2147483648 and 4294967295 both have
  // ten. The node's smaller precision, if any, is enforced afterwards by decimal_result.
  int precision = std::max<int>(type_param_precision(node->type.param), 10);
  if (is_signed)
    dec_from_int32(operand->value.i32, d.get(), precision);
  else
    dec_from_uint32(operand->value.u32, d.get(), precision);
  if (!decimal_result(node, d.get())) type_raise_out_of_range(node);
}

// Takes the integer part through decimal_integer and raises out-of-range when it does not fit 32
// bits of the requested signedness.
void decimal_to_int32(ExprNode* node, bool is_signed) {
  ExprNode* operand = expr_operand(expr_pair(node, 0));
  if (operand->flags & EXPR_NULL) {
    numtype_set_null(node);
    return;
  }
  uint64_t v = 0;
  if (!decimal_integer(static_cast<const PackedDecimal*>(operand->value.ptr), is_signed, 32, &v)) {
    type_raise_out_of_range(node);
    return;
  }
  // Clearing all eight bytes first keeps remnants of an earlier value out of the upper half. A
  // signed result must be read as i32: the bits of -1 seen through u64 are 4294967295.
  node->value.u64 = 0;
  node->value.u32 = static_cast<uint32_t>(v);
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}
}  // namespace

// A routine receives nothing but the node, so these four wrappers fix the signedness that the
// shared bodies need.
void num_eval_int32_to_decimal(ExprNode* node) { int32_to_decimal(node, true); }
void num_eval_uint32_to_decimal(ExprNode* node) { int32_to_decimal(node, false); }
void num_eval_decimal_to_int32(ExprNode* node) { decimal_to_int32(node, true); }
void num_eval_decimal_to_uint32(ExprNode* node) { decimal_to_int32(node, false); }
