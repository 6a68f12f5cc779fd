// Descriptor classes of the date and time types, and their stored and key forms.
//
//   TYPE_DATE (6)             DateType            a DateTime32 in the value slot
//   TYPE_TIMESTAMP (13)       TimestampType       a Timestamp64
//   TYPE_TIME (14)            TimeType            a Timestamp64 whose minutes are a minute of day
//   TYPE_TIMESTAMP_FIXED (17) TimestampFixedType  a timestamp described to clients as DateParts
//
// Stored forms (rows and log/undo streams), little-endian 32-bit words: a date is its
// relative form (date_to_epoch_minutes), 4 bytes; a timestamp is the relative form of its
// minutes and then its microseconds, 8 bytes; a time is its 8 value bytes as they are.
//
// Index keys (big-endian words, so that keys sort with memcmp) keep the stored format's
// known losses, and index code MUST honour them:
//   - date key k(v): v itself for dates before 1600-02-29; the relative form minus
//     0x80000000 up to 4083-03-23 02:07; and 0xFFFFFFFF for every later date and every
//     date-only value (years 7911 on). All values with key 0xFFFFFFFF share it.
//   - timestamp key: the relative form of the minutes (0 for every timestamp before
//     1600-02-29, which therefore share the minutes word 0 with 1600-02-29 00:00), then the
//     microseconds.
// A key for which date_key_needs_recheck answers true stands for more than one value: a
// range scan that starts, ends or lands on such a key must compare the stored value itself
// (TypeDescriptor::compare_stored) instead of trusting the key order.
//
// Operations that read the current connection's options (picture text forms, literal
// parsing, the checks on write, the 13 -> 6 demotion that reads the date-only option) are
// in date_types_options.cpp. Sending values to a client (the value as DateParts, with the
// code of the client's form) is in date_types_client.cpp.
//
// Thread-safety: descriptors are immutable after start-up; the operations act only on
// the nodes and buffers they are given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/date_time.h"
#include "values/expr_node.h"
#include "values/numeric_types.h"

// Internal checks of the date types.
inline constexpr uint32_t DATE_CHECK_TIMESTAMP_HOST_TYPE = 103100;  // host type not 13, 14 or 17
inline constexpr uint32_t DATE_CHECK_TIME_WITH_DATE = 103101;       // a time value with a date part
inline constexpr uint32_t DATE_CHECK_PRECISION = 103102;            // more precision than allowed
inline constexpr uint32_t DATE_CHECK_DATE_WITH_TIME = 105400;       // a date with a time, date-only on

// The double form of a timestamp: microseconds × C1 + minutes × C2 (in minutes).
inline constexpr double DATE_DOUBLE_MICROSECOND = 1.0 / 60000000.0;  // C1
inline constexpr double DATE_DOUBLE_MINUTE = 1.0;                    // C2

// ---- stored and key forms ----

void date_store_relative(DateTime32 v, uint8_t out[4]);
DateTime32 date_load_relative(const uint8_t in[4]);
void date_timestamp_store_relative(const Timestamp64& t, uint8_t out[8]);
Timestamp64 date_timestamp_load_relative(const uint8_t in[8]);
uint32_t date_key_word(DateTime32 v);
uint32_t date_timestamp_key_minutes(DateTime32 minutes);
// True when the key of that type (TYPE_DATE, TYPE_TIMESTAMP or TYPE_TIMESTAMP_FIXED) is
// shared by several values (see above); needs at least the first 4 key bytes.
bool date_key_needs_recheck(int type_code, const uint8_t* key, size_t length);

// The value of a node of these types.
inline DateTime32 date_node_value(const ExprNode* node) { return node->value.u32; }
Timestamp64 date_node_timestamp(const ExprNode* node);
void date_node_set_timestamp(ExprNode* node, const Timestamp64& t);

class DateType : public IntType {
 public:
  using IntType::IntType;
  void init_params(TypeRef* type) const override;
  uint16_t max_stored_size(uint16_t param) const override;
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override;
  uint32_t stored_size(ExprNode* node) const override;
  int read_stream(ExprNode* node, ByteStream* stream) const override;
  int write_stream(ExprNode* node, ByteStream* stream) const override;
  uint32_t stream_size(ExprNode* node) const override;
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override;
  int compare(const ValueSlot* a, const ValueSlot* b) const override;
  int compare_exact(const ValueSlot* a, const ValueSlot* b) const override;
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override;
  void setup_promotion(ExprNode* node) const override;
  void setup_demotion(ExprNode* node) const override;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override;
  int has_numeric_form() const override;
  double as_double(ExprNode* node) const override;
  double granularity(int scale) const override;
  int bind_host(ExprNode* node, void** value_address) const override;
  int send_value(Connection* connection, ExprNode* node, uint32_t count,
                 int host_type) const override;
};

class TimestampType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  void init_params(TypeRef* type) const override;
  uint16_t max_stored_size(uint16_t param) const override;
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override;
  uint32_t stored_size(ExprNode* node) const override;
  int read_stream(ExprNode* node, ByteStream* stream) const override;
  int write_stream(ExprNode* node, ByteStream* stream) const override;
  uint32_t stream_size(ExprNode* node) const override;
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override;
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
  int compare(const ValueSlot* a, const ValueSlot* b) const override;
  int compare_exact(const ValueSlot* a, const ValueSlot* b) const override;
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override;
  uint32_t hash(ExprNode* node) const override;
  int has_numeric_form() const override;
  double as_double(ExprNode* node) const override;
  double granularity(int scale) const override;
  int bind_host(ExprNode* node, void** value_address) const override;
  // The copy between two forms of one type (a host parameter of the type cast to it, a
  // value assigned to a column of the type): the value as it is. Between two different
  // codes the conversion nodes above run instead.
  void convert(ExprNode* node, ExprNode* operand) const override;
  // Host types 13, 14 and 17 (a time sends through these too); any other gives 0.
  int send_value(Connection* connection, ExprNode* node, uint32_t count,
                 int host_type) const override;
};

class TimeType : public TimestampType {
 public:
  using TimestampType::TimestampType;
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override;
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override;
  int read_stream(ExprNode* node, ByteStream* stream) const override;
  int write_stream(ExprNode* node, ByteStream* stream) const override;
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override;
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override;
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override;
  void setup_promotion(ExprNode* node) const override;
  void setup_demotion(ExprNode* node) const override;
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
  int bind_host(ExprNode* node, void** value_address) const override;
};

class TimestampFixedType : public TimestampType {
 public:
  using TimestampType::TimestampType;
  // The bytes are a DateParts area (16 bytes); the node's type follows what it holds.
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override;
  int bind_host(ExprNode* node, void** value_address) const override;
};

// The conversion routines installed by the promotions and demotions above (operand 0 is
// the value converted; a NULL operand gives NULL).
void date_eval_date_to_timestamp(ExprNode* node);
void date_eval_time_to_timestamp(ExprNode* node);
void date_eval_timestamp_to_time(ExprNode* node);
// 13 -> 6: the minutes as they are, or truncated to the day with the date-only option on.
void date_eval_timestamp_to_date(ExprNode* node);

// Built-in options holding the pictures (the conversions' defaults apply when empty).
inline constexpr int DATE_OPTION_DATE_PICTURE = 4;
inline constexpr int DATE_OPTION_TIMESTAMP_PICTURE = 18;
inline constexpr int DATE_OPTION_TIME_PICTURE = 19;
// Literal text beyond this many characters is not read.
inline constexpr size_t DATE_LITERAL_MAX = 40;
