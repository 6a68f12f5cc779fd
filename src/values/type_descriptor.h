// Type descriptors: one static TypeDescriptor per built-in data type, registered in
// g_type_descriptors under its type code. The descriptor is the one place where
// type-specific behaviour lives (storage in rows, log records and index keys, comparison,
// hashing, conversion, promotion, host and client forms); everything else stays
// type-neutral and calls these virtual operations.
//
// The operations are declared in their slot order (0 to 45; slot 0 is the destructor).
// TypeDescriptor itself gives the defaults; an operation without a default reports an
// internal error (check TYPE_CHECK_OPERATION_MISSING) naming the type and the operation,
// so that a type family that does not provide an operation never yields a made-up value.
//
// Thread-safety: the descriptors and g_type_descriptors are written once at start-up and
// only read afterwards; operations act only on the node or buffer they are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/type_codes.h"

struct ExprNode;
struct Connection;
class RowFrame;
class ByteStream;
class TypeDescriptor;

// Internal check: a type operation that the type does not provide was called.
inline constexpr uint32_t TYPE_CHECK_OPERATION_MISSING = 106500;
// Internal check: a descriptor was registered twice or under a code without a type.
inline constexpr uint32_t TYPE_CHECK_BAD_REGISTRATION = 106501;

// The 8-byte value slot of a node: inline values in place, other values by pointer.
union ValueSlot {
  int64_t i64;
  uint64_t u64;
  int32_t i32;
  uint32_t u32;
  int16_t i16;
  uint16_t u16;
  uint8_t u8;
  double f64;
  float f32;
  void* ptr;
  uint8_t bytes[8];
};
static_assert(sizeof(ValueSlot) == 8);

// The type of a node or column.
struct TypeRef {
  const TypeDescriptor* descriptor;
  int16_t user_type_id;  // domain or Java class id; 0 = none
  // Length in bytes for character and binary types; for decimals precision in the low
  // byte and scale in the high byte.
  uint16_t param;
};

inline uint8_t type_param_precision(uint16_t param) { return uint8_t(param & 0xFF); }
inline uint8_t type_param_scale(uint16_t param) { return uint8_t(param >> 8); }
inline uint16_t type_param_decimal(int precision, int scale) {
  return uint16_t((precision & 0xFF) | ((scale & 0xFF) << 8));
}

class TypeDescriptor {
 public:
  constexpr TypeDescriptor(const char* name, int16_t type_code, int16_t base_code,
                           int16_t promoted_code, uint32_t class_flags, uint8_t value_item,
                           uint8_t describe_item, uint32_t describe_layout,
                           uint8_t describe_payload)
      : base_code_(base_code),
        type_code_(type_code),
        promoted_code_(promoted_code),
        value_item_(value_item),
        describe_item_(describe_item),
        describe_layout_(describe_layout),
        describe_payload_(describe_payload),
        class_flags_(class_flags),
        name_(name) {}
  TypeDescriptor(const TypeDescriptor&) = delete;
  TypeDescriptor& operator=(const TypeDescriptor&) = delete;

  // 0: destructor.
  virtual ~TypeDescriptor() = default;
  // 1: sets the default type parameter; called whenever a TypeRef gets this descriptor.
  virtual void init_params(TypeRef* type) const;
  // 2: sets the parameter from explicit parameters (length; precision and scale).
  virtual void set_params(ExprNode* node, int first, int second) const;
  // 3: the most bytes a value of that parameter takes in a row.
  virtual uint16_t max_stored_size(uint16_t param) const;
  // 4-7: row form.
  virtual uint32_t read_row(ExprNode* node, RowFrame* frame) const;
  virtual uint32_t write_row(ExprNode* node, RowFrame* frame) const;
  virtual uint32_t skip_row(RowFrame* frame, uint16_t param) const;
  virtual uint32_t stored_size(ExprNode* node) const;
  // 8-10: log and undo record form.
  virtual int read_stream(ExprNode* node, ByteStream* stream) const;
  virtual int write_stream(ExprNode* node, ByteStream* stream) const;
  virtual uint32_t stream_size(ExprNode* node) const;
  // 11-15: values from and to bytes and host forms.
  virtual void set_int(ExprNode* node, int32_t value) const;
  virtual void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const;
  virtual void set_bytes(ExprNode* node, const uint8_t* bytes, uint32_t length) const;
  virtual void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const;
  virtual int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const;
  // 16-18: the value slot's life.
  virtual void* writable_value(ExprNode* node) const;
  virtual void release_value(ExprNode* node) const;
  virtual void reset_value(ExprNode* node, int second) const;
  // 19-23: comparison (results TYPE_CMP_*).
  virtual int equal(const ValueSlot* a, const ValueSlot* b) const;
  virtual int compare(const ValueSlot* a, const ValueSlot* b) const;
  virtual int identical(const ValueSlot* a, const ValueSlot* b) const;
  virtual int compare_exact(const ValueSlot* a, const ValueSlot* b) const;
  virtual int compare_stored(const ValueSlot* a, RowFrame* frame) const;
  // 24-26: index keys.
  virtual uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const;
  virtual uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const;
  virtual uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const;
  // 27-28: summaries.
  virtual uint32_t digest(ExprNode* node) const;
  virtual uint32_t hash(ExprNode* node) const;
  // 29-32: conversion.
  virtual void convert(ExprNode* node, ExprNode* operand) const;
  virtual void assign(ExprNode* node, ExprNode* source) const;
  virtual void setup_promotion(ExprNode* node) const;
  virtual void setup_demotion(ExprNode* node) const;
  // 33: whether explicit parameters (length; precision and scale) suit the type before
  // TypeDescriptor::set_params takes them. The base accepts anything; a UserType asks its
  // base type.
  virtual int params_valid(int first, int second) const;
  // 34-37: statistics.
  virtual int has_numeric_form() const;
  virtual double as_double(ExprNode* node) const;
  virtual void estimate_range(double x, double* low, double* high, double count) const;
  virtual double granularity(int scale) const;
  // 38-41: Java.
  virtual char* jni_signature(const TypeRef* type, char* buffer, size_t size) const;
  virtual int java_convert(ExprNode* node, ExprNode* target, int kind) const;
  virtual int java_from_serialized(ExprNode* source, ExprNode* target) const;
  virtual void java_refresh(ExprNode* node) const;
  // 42-43: identity.
  virtual int16_t user_type_id() const;
  virtual const char* name_text() const;
  // 44-45: host variables and clients.
  virtual int bind_host(ExprNode* node, void** value_address) const;
  virtual int send_value(Connection* connection, ExprNode* node, uint32_t count,
                         int host_type) const;

  int16_t base_code() const { return base_code_; }
  int16_t type_code() const { return type_code_; }
  int16_t promoted_code() const { return promoted_code_; }
  uint8_t value_item() const { return value_item_; }
  uint8_t describe_item() const { return describe_item_; }
  uint32_t describe_layout() const { return describe_layout_; }
  uint8_t describe_payload() const { return describe_payload_; }
  uint32_t class_flags() const { return class_flags_; }
  const char* name() const { return name_; }
  bool has_class(uint32_t flags) const { return (class_flags_ & flags) != 0; }

 protected:
  // Reports an operation this type does not provide (internal error; does not return).
  [[noreturn]] void operation_missing(const char* operation) const;

  // Header fields in record order (a UserType copies them from its base type).
  int16_t base_code_;
  int16_t type_code_;
  int16_t promoted_code_;
  uint8_t value_item_;
  uint8_t describe_item_;
  uint32_t describe_layout_;
  uint8_t describe_payload_;
  uint32_t class_flags_;
  const char* name_;
};

// Constants of the statistics model used by TypeDescriptor::estimate_range.
inline constexpr double TYPE_RANGE_FRACTION = 1.0 / 1024;  // width as a share of x
inline constexpr double TYPE_RANGE_MIN_WIDTH = 1.0 / 1024;
inline constexpr double TYPE_RANGE_SPREAD = 0.5;

// The descriptors by type code; entry 16 stays null. Written once by
// type_register_builtins before any value is built.
extern const TypeDescriptor* g_type_descriptors[TYPE_CODE_COUNT];

// Stores every built-in descriptor under its type code (once, at start-up).
void type_register_builtins();
// The descriptor of a type code, or null for a code without a type (16, out of range).
const TypeDescriptor* type_descriptor_for(int type_code);
// Steps along the promotion chains from `from` to `to` (0 when equal), or -1 when `to`
// is not on `from`'s chain.
int type_promotion_steps(int from, int to);
