// TypeDescriptor: the defaults of the base class. Operations without a default report
// an internal error naming the type and the operation.
#include "values/type_descriptor.h"

#include <cstdio>
#include <cstring>

#include "runtime/fatal_error.h"
#include "values/byte_stream.h"
#include "values/expr_node.h"

// Supplies the behaviour a concrete type inherits for an operation it does not override. Some
// defaults do real work for a value held in the node's 8-byte slot, taking its byte count from the
// type parameter. Others forward to a sibling operation, as equal does to compare, so overriding
// the sibling is enough. The rest end in operation_missing, which formats the type's code and name
// and stops with a fatal error. The methods keep no state of their own and work on the node, slot
// or stream passed in.
void TypeDescriptor::operation_missing(const char* operation) const {
  char detail[128];
  std::snprintf(detail, sizeof detail, "type %d (%s) has no operation %s", int(type_code_),
                name_ != nullptr ? name_ : "?", operation);
  // Must not return: value-returning operations such as compare end with this path and have no
  // return statement.
  fatal_internal_error(TYPE_CHECK_OPERATION_MISSING, detail);
}

void TypeDescriptor::init_params(TypeRef* type) const { type->param = 0; }

void TypeDescriptor::set_params(ExprNode*, int, int) const { operation_missing("set_params"); }

uint16_t TypeDescriptor::max_stored_size(uint16_t param) const { return param; }

uint32_t TypeDescriptor::read_row(ExprNode*, RowFrame*) const { operation_missing("read_row"); }

uint32_t TypeDescriptor::write_row(ExprNode*, RowFrame*) const { operation_missing("write_row"); }

uint32_t TypeDescriptor::skip_row(RowFrame*, uint16_t param) const { return param; }

uint32_t TypeDescriptor::stored_size(ExprNode* node) const { return node->type.param; }

int TypeDescriptor::read_stream(ExprNode* node, ByteStream* stream) const {
  // The default moves the parameter's bytes through the 8-byte value slot; a parameter
  // wider than the slot would overrun it, so such a read fails.
  const uint16_t n = node->type.param;
  // A parameter of 8 still fits; 9 is refused with 0 before the stream is touched.
  if (n > sizeof(ValueSlot)) return 0;
  return stream->read(node->value.bytes, n);
}

// Mirror of read_stream: both take the byte count from the same parameter, so overriding one
// normally means overriding the other and stream_size.
int TypeDescriptor::write_stream(ExprNode* node, ByteStream* stream) const {
  const uint16_t n = node->type.param;
  if (n > sizeof(ValueSlot)) return 0;
  stream->write(node->value.bytes, n);
  return 1;
}

uint32_t TypeDescriptor::stream_size(ExprNode* node) const { return node->type.param; }

void TypeDescriptor::set_int(ExprNode*, int32_t) const { operation_missing("set_int"); }

void TypeDescriptor::set_literal(ExprNode*, const uint8_t*, uint32_t) const {
  operation_missing("set_literal");
}

void TypeDescriptor::set_bytes(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  set_literal(node, bytes, length);
}

// The length reported is whatever get_host returns. Size and host type are passed as 0, so the
// caller must provide a buffer large enough for the value.
void TypeDescriptor::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {
  *out_length = uint32_t(get_host(node, out, 0, 0));
}

int TypeDescriptor::get_host(ExprNode*, void*, uint32_t, int) const {
  operation_missing("get_host");
}

// The flags change before any byte is written, so the caller must fill the returned slot at once:
// the node already counts as evaluated and not NULL.
void* TypeDescriptor::writable_value(ExprNode* node) const {
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  return &node->value;
}

// The slot is merely cleared. A type that keeps an owned pointer in it has to free the block in
// its own override.
void TypeDescriptor::release_value(ExprNode* node) const {
  node->value.u64 = 0;
  node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
}

// Unlike release_value, this leaves the slot's bytes in place; the flags alone mark the old value
// as gone.
void TypeDescriptor::reset_value(ExprNode* node, int) const {
  node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
}

int TypeDescriptor::equal(const ValueSlot* a, const ValueSlot* b) const {
  return compare(a, b) == TYPE_CMP_EQUAL;
}

int TypeDescriptor::compare(const ValueSlot*, const ValueSlot*) const {
  operation_missing("compare");
}

// Goes by compare_exact where equal goes by compare, so a type can treat two values as equal yet
// not identical.
int TypeDescriptor::identical(const ValueSlot* a, const ValueSlot* b) const {
  return compare_exact(a, b) == TYPE_CMP_EQUAL;
}

int TypeDescriptor::compare_exact(const ValueSlot*, const ValueSlot*) const {
  operation_missing("compare_exact");
}

int TypeDescriptor::compare_stored(const ValueSlot*, RowFrame*) const {
  operation_missing("compare_stored");
}

uint32_t TypeDescriptor::key_encode(uint8_t*, uint32_t, ExprNode*) const {
  operation_missing("key_encode");
}

uint32_t TypeDescriptor::key_prefix(uint8_t*, uint32_t, ExprNode*) const {
  operation_missing("key_prefix");
}

uint32_t TypeDescriptor::key_prefix_stored(uint8_t*, uint32_t, RowFrame*) const {
  operation_missing("key_prefix_stored");
}

uint32_t TypeDescriptor::digest(ExprNode*) const { operation_missing("digest"); }

uint32_t TypeDescriptor::hash(ExprNode*) const { operation_missing("hash"); }

void TypeDescriptor::convert(ExprNode*, ExprNode*) const { operation_missing("convert"); }

void TypeDescriptor::assign(ExprNode* node, ExprNode* source) const { convert(node, source); }

void TypeDescriptor::setup_promotion(ExprNode* node) const {
  // The generic conversion: the node's routine calls its descriptor's convert with the
  // operand; the node takes the operand's parameter.
  node->routine = expr_eval_conversion;
  node->type.param = node->operands[0].operand->type.param;
}

void TypeDescriptor::setup_demotion(ExprNode* node) const {
  node->routine = expr_eval_conversion;
  node->type.param = node->operands[0].operand->type.param;
}

int TypeDescriptor::params_valid(int, int) const { return 1; }

int TypeDescriptor::has_numeric_form() const { return 0; }

double TypeDescriptor::as_double(ExprNode*) const { operation_missing("as_double"); }

// The range reaches e to either side of x. With x = 1 and count = 4096, width is 1/1024 and e is
// 2, giving -1 to 3; the shift at the end turns that into 0 to 4.
void TypeDescriptor::estimate_range(double x, double* low, double* high, double count) const {
  double width = x * TYPE_RANGE_FRACTION;
  // Keeps the range from collapsing when x is 0 or tiny. A negative x also gets this minimum,
  // because its product lies below it.
  if (width < TYPE_RANGE_MIN_WIDTH) width = TYPE_RANGE_MIN_WIDTH;
  const double e = width * count * TYPE_RANGE_SPREAD;
  *low = x - e;
  *high = x + e;
  // high has to be computed before low is cleared, since it subtracts the negative low.
  if (*low < 0 && x > 0) {
    // Keep the width but start at zero.
    *high = x + e - *low;
    *low = 0;
  }
}

double TypeDescriptor::granularity(int) const { operation_missing("granularity"); }

char* TypeDescriptor::jni_signature(const TypeRef*, char*, size_t) const {
  operation_missing("jni_signature");
}

int TypeDescriptor::java_convert(ExprNode*, ExprNode*, int) const {
  operation_missing("java_convert");
}

int TypeDescriptor::java_from_serialized(ExprNode*, ExprNode*) const {
  operation_missing("java_from_serialized");
}

void TypeDescriptor::java_refresh(ExprNode*) const { operation_missing("java_refresh"); }

int16_t TypeDescriptor::user_type_id() const { return 0; }

const char* TypeDescriptor::name_text() const { return name_; }

int TypeDescriptor::bind_host(ExprNode*, void**) const { operation_missing("bind_host"); }

int TypeDescriptor::send_value(Connection*, ExprNode*, uint32_t, int) const {
  operation_missing("send_value");
}
