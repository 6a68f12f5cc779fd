// Descriptor classes of the exact numeric types: DecimalBaseType implements the
// operations over PackedDecimal values (code 27 is an instance of it); DecimalType (3)
// and InternalDecimalType (15) change only the default parameters and the literal. The
// operations are added by the exact-numeric-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include <cstddef>

#include "values/packed_decimal.h"
#include "values/type_descriptor.h"

// Precision and scale used when the current task gives none.
inline constexpr int DEC_DEFAULT_PRECISION = 30;
inline constexpr int DEC_DEFAULT_SCALE = 6;

// The current task's decimal precision and scale (the two byte settings of its context,
// which the connection's options set for each request); the defaults without a task or
// when the settings are not set.
int dec_task_precision();
int dec_task_scale();
// The working precision of an operation on values of precision p: never less than p, so
// that a value that fits its column is never cut on the way there.
int dec_working_precision(int precision);

// Value blocks: a heap block (HEAP_TAG_DECIMAL_VALUE) that starts with a 32-bit use count;
// the node's value pointer points just behind it. The node owns a use when
// EXPR_OWNS_VALUE is set.
// The node's value area for at least `bytes` bytes: its own block when it holds the only
// use and the block is large enough, else a new block (the old use dropped). Clears NULL
// and sets evaluated; null (the node NULL) when memory ran out.
PackedDecimal* dec_node_writable(ExprNode* node, size_t bytes);
// Drops the node's use of its block; value null, NULL and not evaluated.
void dec_node_release(ExprNode* node);

// Result hooks of conversions from 32-bit integers to decimals: scale 0, the constant
// operand's digit count or 10.
void hook_decimal_params_from_int32(ExprNode* node);
void hook_decimal_params_from_uint32(ExprNode* node);

class DecimalBaseType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  void init_params(TypeRef* type) const override;
  void set_params(ExprNode* node, int first, int second) const override;
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override;
  uint32_t stored_size(ExprNode* node) const override;
  int read_stream(ExprNode* node, ByteStream* stream) const override;
  int write_stream(ExprNode* node, ByteStream* stream) const override;
  uint32_t stream_size(ExprNode* node) const override;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override;
  void* writable_value(ExprNode* node) const override;
  void release_value(ExprNode* node) const override;
  void reset_value(ExprNode* node, int second) const override;
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;
  void convert(ExprNode* node, ExprNode* operand) const override;
  void assign(ExprNode* node, ExprNode* source) const override;
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override;
  uint32_t digest(ExprNode* node) const override;
  uint32_t hash(ExprNode* node) const override;
  double granularity(int scale) const override;
  int bind_host(ExprNode* node, void** value_address) const override;
  int send_value(Connection* connection, ExprNode* node, uint32_t count,
                 int host_type) const override;
  uint16_t max_stored_size(uint16_t param) const override;
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override;
  int compare(const ValueSlot* a, const ValueSlot* b) const override;
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  double as_double(ExprNode* node) const override;
  char* jni_signature(const TypeRef* type, char* buffer, size_t size) const override;
};

// Precision and scale of decimal arithmetic results (operand i has pi and si). The task's
// maximum precision and minimum scale are passed in.
void dec_add_result_params(int p1, int s1, int p2, int s2, int* precision, int* scale);
void dec_multiply_result_params(int p1, int s1, int p2, int s2, int max_precision,
                                int min_scale, int* precision, int* scale);
void dec_divide_result_params(int p1, int s1, int p2, int s2, int max_precision,
                              int min_scale, int* precision, int* scale);
// A precision above max_precision takes its excess from the scale, never below min_scale.
void dec_cap_result_params(int* precision, int* scale, int max_precision, int min_scale);

class DecimalType : public DecimalBaseType {
 public:
  using DecimalBaseType::DecimalBaseType;
  // The value (a PackedDecimal) in a new block; the node becomes a TYPE_DECIMAL node whose
  // parameter is `length` (precision low byte, scale high byte).
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

class InternalDecimalType : public DecimalBaseType {
 public:
  using DecimalBaseType::DecimalBaseType;
  // A decimal literal's value in the node's block; a non-zero `length` is the literal's
  // precision and scale as written (the parameter word), which its results are described with.
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};
