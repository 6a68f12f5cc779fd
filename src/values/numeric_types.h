// Descriptor classes of the integer, bit, floating and row-id types, and of the untyped
// placeholder. Each class overrides only the operations in which it differs from its
// parent; the operations of these families are added by the numeric-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/type_descriptor.h"

// The operations every fixed-width class implements (numeric_types.cpp).
#define ROWAN_FIXED_WIDTH_OPERATIONS                                                       \
  void init_params(TypeRef* type) const override;                                          \
  void set_int(ExprNode* node, int32_t value) const override;                              \
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;  \
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override;       \
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override; \
  int compare(const ValueSlot* a, const ValueSlot* b) const override;                      \
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;    \
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;    \
  double as_double(ExprNode* node) const override;                                         \
  void assign(ExprNode* node, ExprNode* source) const override;                            \
  void convert(ExprNode* node, ExprNode* operand) const override;                          \
  double granularity(int scale) const override;                                            \
  char* jni_signature(const TypeRef* type, char* buffer, size_t size) const override;      \
  uint16_t max_stored_size(uint16_t param) const override;                                 \
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;                       \
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;                      \
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override;                       \
  uint32_t stored_size(ExprNode* node) const override;                                     \
  int read_stream(ExprNode* node, ByteStream* stream) const override;                      \
  int write_stream(ExprNode* node, ByteStream* stream) const override;                     \
  uint32_t stream_size(ExprNode* node) const override;                                     \
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;                  \
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override; \
  void setup_promotion(ExprNode* node) const override;                                     \
  void setup_demotion(ExprNode* node) const override;                                      \
  int bind_host(ExprNode* node, void** value_address) const override;                      \
  int send_value(Connection* connection, ExprNode* node, uint32_t count,                   \
                 int host_type) const override;

// Hash and digest of the classes whose hash needs nothing beyond the value itself.
#define ROWAN_FIXED_WIDTH_HASH                        \
  uint32_t hash(ExprNode* node) const override;       \
  uint32_t digest(ExprNode* node) const override;

inline constexpr uint32_t TYPE_HASH_SEED = 0x43551CF3;

// Index-key bytes of an integer: most significant byte first, the sign bit inverted for
// signed types; a buffer shorter than width gets the leading bytes. Returns bytes written.
uint32_t int_key_bytes(uint64_t value, int width, bool is_signed, uint8_t* buffer,
                       uint32_t length);
// Index-key bytes of a float or double (width 4 or 8).
uint32_t float_key_bytes(double value, int width, uint8_t* buffer, uint32_t length);

// The range error of a conversion node: the node becomes NULL and, unless the node is an
// implicit conversion (or its conversion errors are off), error 389 is raised with the
// operand's text. Built by the conversions module.
void type_raise_out_of_range(ExprNode* node);

// Evaluation routine of a conversion node along the promotion chains (one step between
// neighbours, including the steps between the 64-bit integers and decimals).
void num_eval_chain_step(ExprNode* node);
// Conversion routines between 32-bit integers and decimals (the node's precision and
// scale give the decimal); a decimal's fraction is cut, and a value that does not fit is
// the range error.
void num_eval_int32_to_decimal(ExprNode* node);
void num_eval_uint32_to_decimal(ExprNode* node);
void num_eval_decimal_to_int32(ExprNode* node);
void num_eval_decimal_to_uint32(ExprNode* node);
// Decimal digits of a 64-bit value (1 for 0), signed or unsigned.
int int64_decimal_digits(int64_t value);
int uint64_decimal_digits(uint64_t value);
// Largest magnitude a double may hold when assigned, and the two limits of the demotion
// of a double to a real.
inline constexpr double NUM_DOUBLE_MAGNITUDE_LIMIT = 1.7976931348623157e308;

// One step of the promotion chains between fixed-width types (codes as in type_codes.h).
// 1: converted; 0: out of range (the caller raises the range error or, for an implicit
// conversion, only makes the node NULL); -1: not a step of the chains.
int num_convert_step(int from_code, int to_code, const ValueSlot* in, ValueSlot* out);

class SmallIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

// The untyped placeholder (code 0).
class NoneType : public SmallIntType {
 public:
  using SmallIntType::SmallIntType;
};

class IntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class TinyIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class BigIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class UIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class UIntAltType : public UIntType {
 public:
  using UIntType::UIntType;
};

class USmallIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class UBigIntType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class BitType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class RealType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};

class DoubleType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
  int has_numeric_form() const override { return 1; }
};

class RowIdType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};
