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
  double granularity(int scale) const override;                                            \
  char* jni_signature(const TypeRef* type, char* buffer, size_t size) const override;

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
};

class RowIdType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_FIXED_WIDTH_OPERATIONS
  ROWAN_FIXED_WIDTH_HASH
};
