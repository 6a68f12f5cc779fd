// Descriptor classes of the exact numeric types: DecimalBaseType implements the
// operations over PackedDecimal values (code 27 is an instance of it); DecimalType (3)
// and InternalDecimalType (15) change only the default parameters and the literal. The
// operations are added by the exact-numeric-types module.
//
// Thread-safety: descriptors are immutable after start-up.
#pragma once

#include "values/type_descriptor.h"

class DecimalBaseType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  void set_params(ExprNode* node, int first, int second) const override;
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
};

class InternalDecimalType : public DecimalBaseType {
 public:
  using DecimalBaseType::DecimalBaseType;
};
