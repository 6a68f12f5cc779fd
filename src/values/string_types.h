// Descriptor classes of the character and binary string types (values in a ValueBuffer):
// StringType implements the family once; the subclasses change how literals and host
// values enter and leave and, for the binary types, how values compare and form keys.
// Character comparison, hashing and keys follow the current database's collation and its
// blank-padding flag, so that values equal under the collation hash alike and give equal
// keys; binary values compare bytes.
//
// Thread-safety: descriptors are immutable after start-up; operations act on the node or
// buffers they are given and read the current task's database and connection.
#pragma once

#include <cstdint>

#include "values/type_descriptor.h"
#include "values/value_buffer.h"

struct Collation;

// Longest value stored inline in a row (length byte 0..254); 255 marks a long value.
inline constexpr uint32_t STR_SHORT_MAX = 254;
inline constexpr uint8_t STR_LONG_MARK = 255;
// Internal check: a host form outside the family's forms.
inline constexpr uint32_t STR_CHECK_HOST_TYPE = 103000;
// Base of the double form of a string (the sort weights read as digits).
inline constexpr double STR_DOUBLE_BASE = 256.0;
// Options read by the string family (option numbers: built-in option n is 2n).
inline constexpr int STR_OPTION_HOST_PAD_RESULT = 64;  // built-in 32
inline constexpr int STR_OPTION_TRUNCATION_ERROR = 68;  // built-in 34

// A host variable record handed to TypeDescriptor::bind_host: the value's bytes, their
// length and their host form.
struct HostValueRecord {
  const void* data;
  uint32_t length;
  int32_t host_type;
};

// A value that refers to bytes owned by someone else (a long literal): reading it reads
// those bytes, so a change of the source shows in the value. Never written to.
class BorrowedBytesBuffer : public ValueBufferCore {
 public:
  ValueBuffer* truncated_copy(uint32_t n) override;
  ValueBuffer* copy_into(void* heap) override;
  char* c_string(uint32_t n) override;
  uint32_t leading_blank_bytes(const Collation* table) override;
  uint8_t* contiguous(uint32_t n) override;
  uint8_t* data_with_length(uint32_t* count) override;
  uint8_t* data() override { return const_cast<uint8_t*>(bytes_); }
  uint8_t* writable(uint32_t) override { return nullptr; }
  void open_reader(ValueBufferReader* frame, uint32_t offset) override;
  uint8_t first_byte() override { return length == 0 ? 0 : bytes_[0]; }
  uint32_t copy_out(void* dest, uint32_t n) override { return copy_out_range(0, dest, n); }
  uint32_t trimmed_length(const Collation* table) override;
  bool equals_bytes(const void* bytes, uint32_t n) override;
  uint32_t copy_out_range(uint32_t offset, void* dest, uint32_t n) override;
  void open_writer(ValueBufferWriter* frame) override;
  uint32_t append_bytes(const void*, uint32_t) override { return 0; }
  uint32_t append_value(ValueBufferCore*) override { return 0; }

  // A borrowed view of n bytes near `near`; null when memory ran out.
  static BorrowedBytesBuffer* make(const uint8_t* bytes, uint32_t n, void* near);

 private:
  const uint8_t* bytes_ = nullptr;
};

// Comparison under a collation (results TYPE_CMP_*). Single-byte collations compare
// contiguous bytes by sort weight; multi-byte collations (and values not contiguous) go
// character by character through stream frames. With `pad` the shorter side is extended
// with blanks, else a proper prefix is less.
int str_compare_collated(const Collation* coll, const uint8_t* a, uint32_t la,
                         const uint8_t* b, uint32_t lb, bool pad);
int str_compare_collated_streams(const Collation* coll, ValueBufferCore* a, ValueBufferCore* b,
                                 bool pad);
// Two character values under the current database's collation and padding.
int str_compare_values(ValueBufferCore* a, ValueBufferCore* b);
// Bytewise; with `pad` the shorter side is extended with zero bytes.
int bin_compare_bytes(const uint8_t* a, uint32_t la, const uint8_t* b, uint32_t lb, bool pad);
int bin_compare_streams(ValueBufferCore* a, ValueBufferCore* b, bool pad);
int bin_compare_values(ValueBufferCore* a, ValueBufferCore* b, bool pad);
// Fixed-width sort key of L bytes: answers the value bytes used.
uint32_t str_sort_key(const Collation* coll, bool pad, uint16_t format_version,
                      ValueBufferCore* value, uint8_t* out, uint32_t length);
// Variable key (the index key bytes of character columns); answers the bytes written.
uint32_t str_key_bytes(const Collation* coll, bool pad, const uint8_t* value, uint32_t n,
                       uint8_t* out, uint32_t length);
// Hash of a character value: equal values under the collation hash alike.
uint32_t str_hash(const Collation* coll, bool pad, ValueBufferCore* value);
// The collation and padding in effect for the current task: the current database's, or a
// plain byte-order collation without padding when there is none.
const Collation* str_current_collation();
bool str_current_padding();
// Blank-padded copy for host type 8: fills the buffer from its end down to the value's
// length with blanks and copies the value in front; answers the value's length.
uint32_t str_fixchar_host_copy(ValueBufferCore* value, uint8_t* buffer, uint32_t size);

#define ROWAN_STRING_OPERATIONS                                                              \
  void set_params(ExprNode* node, int first, int second) const override;                     \
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;                         \
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;                        \
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override;                         \
  uint32_t stored_size(ExprNode* node) const override;                                       \
  int read_stream(ExprNode* node, ByteStream* stream) const override;                        \
  int write_stream(ExprNode* node, ByteStream* stream) const override;                       \
  uint32_t stream_size(ExprNode* node) const override;                                       \
  void set_bytes(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;      \
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override;         \
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override;   \
  void* writable_value(ExprNode* node) const override;                                       \
  void release_value(ExprNode* node) const override;                                         \
  void reset_value(ExprNode* node, int second) const override;                               \
  int compare(const ValueSlot* a, const ValueSlot* b) const override;                        \
  int compare_exact(const ValueSlot* a, const ValueSlot* b) const override;                  \
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;                    \
  void convert(ExprNode* node, ExprNode* operand) const override;                            \
  void assign(ExprNode* node, ExprNode* source) const override;                              \
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;      \
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;      \
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override; \
  uint32_t digest(ExprNode* node) const override;                                            \
  uint32_t hash(ExprNode* node) const override;                                              \
  double as_double(ExprNode* node) const override;                                           \
  double granularity(int scale) const override;                                              \
  char* jni_signature(const TypeRef* type, char* buffer, size_t size) const override;        \
  int bind_host(ExprNode* node, void** value_address) const override;                        \
  int send_value(Connection* connection, ExprNode* node, uint32_t count,                     \
                 int host_type) const override;

class StringType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  ROWAN_STRING_OPERATIONS
  // Text up to its NUL terminator (the length is ignored).
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;

 protected:
  // Type 26 is a chain of its own (base 26) but holds bytes like the binary types.
  bool is_binary() const { return base_code_ == TYPE_BINARY || type_code_ == TYPE_LONG_BINARY_ALT; }
  bool is_long() const { return (class_flags_ & TYPE_CLASS_LONG) != 0; }
};

// Literal: bytes and a length.
class FixCharType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

// Literal: a 16-bit length prefix, then the bytes (null: an empty value).
class VarCharType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

// Literal: a 32-bit length prefix; conversion shares the source without a length check.
class LongVarCharType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

class BinaryType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

class BinaryAltType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

class LongBinaryType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};

class LongBinaryAltType : public StringType {
 public:
  using StringType::StringType;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
};
