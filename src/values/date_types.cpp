// Operations of the date, time and timestamp type descriptors that work on the value
// alone: stored and stream forms, comparison, index keys, byte and parts host forms,
// host binding and the promotions between the date-time types.
#include "values/date_types.h"

#include <cstring>

#include "runtime/fatal_error.h"
#include "values/byte_stream.h"
#include "values/conversion.h"
#include "values/date_functions.h"
#include "values/row_frame.h"

namespace {

// Shifting byte by byte gives the same layout whatever the machine's own byte order, and p needs
// no alignment. The value 1439 (0x59F) is written as 9F 05 00 00.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// The most significant byte goes first so that memcmp orders the bytes as it would the unsigned
// numbers. 255 becomes 00 00 00 FF and 256 becomes 00 00 01 00; in little-endian form 256 would
// sort before 255.
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Compares instead of subtracting, because the difference of two unsigned words can wrap and give
// the wrong sign.
int compare_u32(uint32_t a, uint32_t b) {
  return a > b ? TYPE_CMP_GREATER : (a < b ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

// The microseconds decide only between equal minutes, the same precedence the two key words have.
int compare_timestamps(const Timestamp64& a, const Timestamp64& b) {
  if (a.minutes != b.minutes) return compare_u32(a.minutes, b.minutes);
  return compare_u32(a.microseconds, b.microseconds);
}

// The slot keeps a timestamp as two little-endian words, minutes and then microseconds, the layout
// store_raw_timestamp writes. Both must change together.
Timestamp64 slot_timestamp(const ValueSlot* slot) {
  return Timestamp64{get_le32(slot->bytes), get_le32(slot->bytes + 4)};
}

// Writes up to `length` bytes of a key made of big-endian words; answers the bytes written.
uint32_t write_key(uint8_t* buffer, uint32_t length, const uint32_t* words, uint32_t count) {
  // Room for two words, the most a caller here passes; a longer key needs a larger array.
  uint8_t full[8];
  for (uint32_t i = 0; i < count; ++i) put_be32(full + 4 * i, words[i]);
  // A short buffer gets the leading bytes of the key, which still sort correctly but may tie. With
  // a length of 6, a timestamp key keeps its minutes and the upper two bytes of its microseconds.
  uint32_t n = length < 4 * count ? length : 4 * count;
  std::memcpy(buffer, full, n);
  return n;
}

uint32_t timestamp_key(uint8_t* buffer, uint32_t length, const Timestamp64& t) {
  const uint32_t words[2] = {date_timestamp_key_minutes(t.minutes), t.microseconds};
  return write_key(buffer, length, words, 2);
}

// The minutes go in as they are. A minute of day lies far below DATE_RELATIVE_ORIGIN, so
// timestamp_key would turn every time into minutes word 0. 14:30 is minute 870, which gives 00 00
// 03 66 here.
uint32_t time_key(uint8_t* buffer, uint32_t length, const Timestamp64& t) {
  const uint32_t words[2] = {t.minutes, t.microseconds};
  return write_key(buffer, length, words, 2);
}

Timestamp64 load_raw_timestamp(const uint8_t* p) { return Timestamp64{get_le32(p), get_le32(p + 4)}; }
void store_raw_timestamp(const Timestamp64& t, uint8_t* p) {
  put_le32(p, t.minutes);
  put_le32(p + 4, t.microseconds);
}

// Marks the node evaluated as well as NULL, and clears the whole value so that nothing from an
// earlier evaluation stays in the slot.
void set_null_result(ExprNode* node) {
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// Operand 0 of a conversion node, or null when it holds no value.
ExprNode* conversion_operand(ExprNode* node) {
  // Only the operand's flags are read and nothing is evaluated here, so the operand must already
  // hold its result when a conversion routine runs.
  ExprNode* operand = node->operand_count > 0 ? node->operands[0].operand : nullptr;
  if (operand == nullptr || (operand->flags & EXPR_NULL) != 0) return nullptr;
  return operand;
}

void set_date_value(ExprNode* node, DateTime32 v) {
  node->type.descriptor->writable_value(node);
  // A date fills only 32 bits of the slot; clearing all 64 first leaves no remains of a wider
  // value beside it.
  node->value.u64 = 0;
  node->value.u32 = v;
}

// Second 60 is refused, so a leap second is not accepted. The microseconds here are the fraction
// of one second, whereas a Timestamp64 counts microseconds within the minute.
bool time_fields_valid(const DateParts& p) {
  return p.hour < 24 && p.minute < 60 && p.second < 60 && p.microseconds <= 999999;
}

// True when year, month and day name a day that exists (building and breaking down the
// date gives them back).
bool date_round_trips(const DateParts& p) {
  // Months count from 0, so 11 is December. The ranges are checked before the round trip so that
  // date_from_parts is not given fields far outside the calendar.
  if (p.year == 0 || p.month > 11 || p.day < 1 || p.day > 31) return false;
  DateParts back;
  date_to_parts(date_from_parts(p), &back);
  return back.year == p.year && back.month == p.month && back.day == p.day;
}

// Makes the node a value of `type_code` (a TimestampFixedType value takes the type of
// what it holds).
void retype(ExprNode* node, int type_code) {
  // Must run before a value is stored, since the setters call writable_value on the node's current
  // descriptor. init_params then replaces the old type's parameter with that of the new one.
  const TypeDescriptor* d = type_descriptor_for(type_code);
  if (d == nullptr) fatal_internal_error(TYPE_CHECK_BAD_REGISTRATION, "date types not registered");
  node->type.descriptor = d;
  d->init_params(&node->type);
}

// Fixed 11-character text reported for parts that make no date, time or timestamp.
constexpr char kBadPartsText[] = "date fields";
// Ties the text to the length 11 passed in reject_parts: 11 characters and the terminating NUL.
static_assert(sizeof(kBadPartsText) == 12);

// The node becomes a date before the error is raised. No value is stored, so callers must return
// right after this.
void reject_parts(ExprNode* node) {
  retype(node, TYPE_DATE);
  type_raise_cannot_convert(kBadPartsText, 11, node);
}

}  // namespace

// ---- stored and key forms ----

void date_store_relative(DateTime32 v, uint8_t out[4]) { put_le32(out, date_to_epoch_minutes(v)); }

DateTime32 date_load_relative(const uint8_t in[4]) { return date_from_epoch_minutes(get_le32(in)); }

void date_timestamp_store_relative(const Timestamp64& t, uint8_t out[8]) {
  put_le32(out, date_to_epoch_minutes(t.minutes));
  put_le32(out + 4, t.microseconds);
}

// Only the minutes have a relative form; the microseconds are read back unchanged. Must stay the
// exact inverse of date_timestamp_store_relative, or existing rows change their meaning.
Timestamp64 date_timestamp_load_relative(const uint8_t in[8]) {
  return Timestamp64{date_from_epoch_minutes(get_le32(in)), get_le32(in + 4)};
}

// Three ranges keep the order. Values before the origin are below 0x80000000 and stand for
// themselves. From the origin on, subtracting 0x80000000 wraps and sets the high bit: the origin,
// with relative form 0, gets 0x80000000. Values with their own high bit set all share 0xFFFFFFFF,
// so the order among them is lost.
uint32_t date_key_word(DateTime32 v) {
  if (v < DATE_RELATIVE_ORIGIN) return v;
  if ((v & 0x80000000u) != 0) return 0xFFFFFFFFu;
  return date_to_epoch_minutes(v) - 0x80000000u;
}

// Earlier minutes are clamped to 0 to keep them from sorting after later ones. Their microseconds
// still follow in the key, so among these timestamps the key order can contradict the real order.
uint32_t date_timestamp_key_minutes(DateTime32 minutes) {
  return minutes >= DATE_RELATIVE_ORIGIN ? date_to_epoch_minutes(minutes) : 0;
}

// Looks at the first word only, which is where the shared values show: the top word for dates, 0
// for timestamps. Time keys are exact, so with 4 bytes or more they give false.
bool date_key_needs_recheck(int type_code, const uint8_t* key, size_t length) {
  if (length < 4) return true;  // too short to tell: always recheck
  uint32_t word = get_be32(key);
  if (type_code == TYPE_DATE) return word == 0xFFFFFFFFu;
  if (type_code == TYPE_TIMESTAMP || type_code == TYPE_TIMESTAMP_FIXED) return word == 0;
  return false;
}

Timestamp64 date_node_timestamp(const ExprNode* node) { return slot_timestamp(&node->value); }

void date_node_set_timestamp(ExprNode* node, const Timestamp64& t) {
  node->type.descriptor->writable_value(node);
  store_raw_timestamp(t, node->value.bytes);
}

// type_code() is virtual, so TimeType inherits this copy for time to time, while a time and a
// timestamp count as different types and go to the base class. An operand without a descriptor
// goes there too.
void TimestampType::convert(ExprNode* node, ExprNode* operand) const {
  if (operand->type.descriptor == nullptr || operand->type.descriptor->type_code() != type_code()) {
    return TypeDescriptor::convert(node, operand);
  }
  if (operand->flags & EXPR_NULL) return set_null_result(node);
  date_node_set_timestamp(node, date_node_timestamp(operand));
}

// ---- conversion routines ----

void date_eval_date_to_timestamp(ExprNode* node) {
  ExprNode* operand = conversion_operand(node);
  if (!operand) return set_null_result(node);
  // A date already counts minutes, so its word becomes the timestamp's minutes unchanged, any time
  // of day included; only the microseconds are filled in as 0.
  date_node_set_timestamp(node, Timestamp64{date_node_value(operand), 0});
}

void date_eval_time_to_timestamp(ExprNode* node) {
  ExprNode* operand = conversion_operand(node);
  if (!operand) return set_null_result(node);
  Timestamp64 t = date_node_timestamp(operand);
  // A time has no day, so the current one is supplied: 14:30 becomes today at 14:30 with its
  // microseconds kept. The same time therefore converts to different timestamps on different days.
  t.minutes = date_from_day_minute(date_day_number(date_today()), date_minute_of_day(t.minutes));
  date_node_set_timestamp(node, t);
}

void date_eval_timestamp_to_time(ExprNode* node) {
  ExprNode* operand = conversion_operand(node);
  if (!operand) return set_null_result(node);
  Timestamp64 t = date_node_timestamp(operand);
  // Dropping the day establishes the rule TimeType::write_row checks. The microseconds stay, since
  // they hold the seconds and the fraction.
  t.minutes = date_minute_of_day(t.minutes);
  date_node_set_timestamp(node, t);
}

// ---- DateType ----

void DateType::init_params(TypeRef* type) const { type->param = 4; }
uint16_t DateType::max_stored_size(uint16_t) const { return 4; }
uint32_t DateType::skip_row(RowFrame*, uint16_t) const { return 4; }
uint32_t DateType::stored_size(ExprNode*) const { return 4; }
uint32_t DateType::stream_size(ExprNode*) const { return 4; }

// frame->data is not advanced here; the answer tells the caller how many bytes the value takes.
uint32_t DateType::read_row(ExprNode* node, RowFrame* frame) const {
  set_date_value(node, date_load_relative(frame->data));
  return 4;
}

uint32_t DateType::write_row(ExprNode* node, RowFrame* frame) const {
  DateTime32 v = date_node_value(node);
  // With the date-only option on, the time of day must be gone before a value reaches a row. The
  // check stops the write instead of truncating, and runs before the frame is touched.
  if (date_connection_option(DATE_OPTION_TRUNCATE_DATES) != 0 && date_minute_of_day(v) != 0)
    fatal_internal_error(DATE_CHECK_DATE_WITH_TIME, "date value with a time of day");
  date_store_relative(v, frame->data);
  return 4;
}

int DateType::read_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t bytes[4];
  // On a failed read the node keeps its earlier value and 0 is answered.
  if (!stream->read(bytes, 4)) return 0;
  set_date_value(node, date_load_relative(bytes));
  return 1;
}

int DateType::write_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t bytes[4];
  date_store_relative(date_node_value(node), bytes);
  stream->write(bytes, 4);
  return 1;
}

// Gives the value's own word, not the relative form that rows and streams hold, so these bytes
// cannot be passed to date_load_relative.
void DateType::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {
  put_le32(out, date_node_value(node));
  *out_length = 4;
}

// The comparison must be unsigned: dates past 4083-03-23 02:07 have the high bit set and would
// sort before all others as signed numbers.
int DateType::compare(const ValueSlot* a, const ValueSlot* b) const { return compare_u32(a->u32, b->u32); }

int DateType::compare_exact(const ValueSlot* a, const ValueSlot* b) const { return compare(a, b); }

// The stored word is turned back into a value first, so both sides are in the same form. This
// comparison is exact even where index keys are shared.
int DateType::compare_stored(const ValueSlot* a, RowFrame* frame) const {
  return compare_u32(a->u32, date_load_relative(frame->data));
}

// Answers the full key size even when the buffer is shorter; key_prefix answers the bytes really
// written.
uint32_t DateType::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  key_prefix(buffer, length, node);
  return 4;
}

uint32_t DateType::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  const uint32_t word = date_key_word(date_node_value(node));
  return write_key(buffer, length, &word, 1);
}

uint32_t DateType::key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const {
  const uint32_t word = date_key_word(date_load_relative(frame->data));
  return write_key(buffer, length, &word, 1);
}

// Only installs the routine; the conversion happens when the node is evaluated and operand 0 holds
// the date.
void DateType::setup_promotion(ExprNode* node) const { node->routine = date_eval_date_to_timestamp; }

int DateType::has_numeric_form() const { return 1; }

double DateType::as_double(ExprNode* node) const { return double(date_node_value(node)) * DATE_DOUBLE_MINUTE; }

double DateType::granularity(int) const { return DATE_DOUBLE_MINUTE; }

int DateType::bind_host(ExprNode* node, void** value_address) const {
  DateParts parts;
  // value_address points to the pointer to the host's DateParts. Copying the bytes avoids relying
  // on the alignment of the host's memory.
  std::memcpy(&parts, *value_address, sizeof parts);
  set_date_value(node, date_from_parts(parts));
  return 1;
}

// ---- TimestampType ----

void TimestampType::init_params(TypeRef* type) const { type->param = 8; }
uint16_t TimestampType::max_stored_size(uint16_t) const { return 8; }
uint32_t TimestampType::skip_row(RowFrame*, uint16_t) const { return 8; }
uint32_t TimestampType::stored_size(ExprNode*) const { return 8; }
uint32_t TimestampType::stream_size(ExprNode*) const { return 8; }

uint32_t TimestampType::read_row(ExprNode* node, RowFrame* frame) const {
  date_node_set_timestamp(node, date_timestamp_load_relative(frame->data));
  return 8;
}

uint32_t TimestampType::write_row(ExprNode* node, RowFrame* frame) const {
  Timestamp64 t = date_node_timestamp(node);
  if (date_connection_option(DATE_OPTION_TIMESTAMP_PRECISION) != 0) {
    // The precision is applied to a copy, and a changed fraction means the value was not reduced
    // before it got here. The row always receives t itself, never a silently reduced value.
    Timestamp64 reduced = t;
    date_apply_timestamp_precision(&reduced);
    if (reduced.microseconds != t.microseconds)
      fatal_internal_error(DATE_CHECK_PRECISION, "timestamp column value with more precision than allowed");
  }
  date_timestamp_store_relative(t, frame->data);
  return 8;
}

int TimestampType::read_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t bytes[8];
  if (!stream->read(bytes, 8)) return 0;
  date_node_set_timestamp(node, date_timestamp_load_relative(bytes));
  return 1;
}

int TimestampType::write_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t bytes[8];
  date_timestamp_store_relative(date_node_timestamp(node), bytes);
  stream->write(bytes, 8);
  return 1;
}

// The minutes are the plain value here, unlike the relative minutes write_stream produces.
void TimestampType::get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const {
  store_raw_timestamp(date_node_timestamp(node), out);
  *out_length = 8;
}

int TimestampType::compare(const ValueSlot* a, const ValueSlot* b) const {
  return compare_timestamps(slot_timestamp(a), slot_timestamp(b));
}

int TimestampType::compare_exact(const ValueSlot* a, const ValueSlot* b) const { return compare(a, b); }

int TimestampType::compare_stored(const ValueSlot* a, RowFrame* frame) const {
  return compare_timestamps(slot_timestamp(a), date_timestamp_load_relative(frame->data));
}

uint32_t TimestampType::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  key_prefix(buffer, length, node);
  return 8;
}

uint32_t TimestampType::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  return timestamp_key(buffer, length, date_node_timestamp(node));
}

uint32_t TimestampType::key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const {
  return timestamp_key(buffer, length, date_timestamp_load_relative(frame->data));
}

int TimestampType::has_numeric_form() const { return 1; }

// The unit is the minute. Minutes 1 with 30000000 microseconds gives 0.5 + 1 = 1.5.
double TimestampType::as_double(ExprNode* node) const {
  Timestamp64 t = date_node_timestamp(node);
  return double(t.microseconds) * DATE_DOUBLE_MICROSECOND + double(t.minutes) * DATE_DOUBLE_MINUTE;
}

double TimestampType::granularity(int) const { return DATE_DOUBLE_MICROSECOND; }

int TimestampType::bind_host(ExprNode* node, void** value_address) const {
  DateParts parts;
  std::memcpy(&parts, *value_address, sizeof parts);
  Timestamp64 t;
  date_timestamp_from_parts(parts, &t);
  date_node_set_timestamp(node, t);
  return 1;
}

// ---- TimeType ----

uint32_t TimeType::read_row(ExprNode* node, RowFrame* frame) const {
  // Times are stored raw because their minutes are not a calendar date and have no relative form.
  // The reading, writing, comparing and key methods of this class must all use the raw form
  // together; sizes and value comparison are inherited.
  date_node_set_timestamp(node, load_raw_timestamp(frame->data));
  return 8;
}

uint32_t TimeType::write_row(ExprNode* node, RowFrame* frame) const {
  Timestamp64 t = date_node_timestamp(node);
  // The minutes must lie in 0..1439. A day part would make equal times of day compare and sort as
  // different values.
  if (date_minute_of_day(t.minutes) != t.minutes) {
    fatal_internal_error(DATE_CHECK_TIME_WITH_DATE, "time value with a date part");
  }
  store_raw_timestamp(t, frame->data);
  return 8;
}

int TimeType::read_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t bytes[8];
  if (!stream->read(bytes, 8)) return 0;
  date_node_set_timestamp(node, load_raw_timestamp(bytes));
  return 1;
}

int TimeType::write_stream(ExprNode* node, ByteStream* stream) const {
  uint8_t bytes[8];
  store_raw_timestamp(date_node_timestamp(node), bytes);
  stream->write(bytes, 8);
  return 1;
}

int TimeType::compare_stored(const ValueSlot* a, RowFrame* frame) const {
  // Must load the raw form; the inherited version would take the stored minutes as relative and
  // compare with a date.
  return compare_timestamps(slot_timestamp(a), load_raw_timestamp(frame->data));
}

uint32_t TimeType::key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  key_prefix(buffer, length, node);
  return 8;
}

uint32_t TimeType::key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const {
  return time_key(buffer, length, date_node_timestamp(node));
}

uint32_t TimeType::key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const {
  return time_key(buffer, length, load_raw_timestamp(frame->data));
}

void TimeType::setup_promotion(ExprNode* node) const { node->routine = date_eval_time_to_timestamp; }

void TimeType::setup_demotion(ExprNode* node) const { node->routine = date_eval_timestamp_to_time; }

int TimeType::bind_host(ExprNode* node, void** value_address) const {
  DateParts parts;
  std::memcpy(&parts, *value_address, sizeof parts);
  Timestamp64 t;
  date_timestamp_from_parts(parts, &t);
  // Any date the host put in the parts is dropped, so the bound value passes the check in
  // write_row.
  t.minutes = date_minute_of_day(t.minutes);
  date_node_set_timestamp(node, t);
  return 1;
}

// ---- TimestampFixedType ----

void TimestampFixedType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  DateParts parts;
  // Bytes beyond the size of DateParts are ignored; fewer are refused before anything is copied.
  if (length < sizeof parts) return reject_parts(node);
  std::memcpy(&parts, bytes, sizeof parts);
  if (!time_fields_valid(parts)) return reject_parts(node);
  const bool time_set = parts.hour != 0 || parts.minute != 0 || parts.second != 0 || parts.microseconds != 0;
  // Day 0 exists in no month, so all three fields at zero can stand for "no date" without hiding a
  // January date, whose month is also 0. Midnight without a date is thus a time.
  if (parts.year == 0 && parts.month == 0 && parts.day == 0) {
    retype(node, TYPE_TIME);
    Timestamp64 t;
    date_timestamp_from_parts(parts, &t);
    date_node_set_timestamp(node, t);
    return;
  }
  // A day the month does not have (30 February) is refused rather than rolled over.
  if (!date_round_trips(parts)) return reject_parts(node);
  // The time of day picks the type: 29 February 2024 at 14:30 becomes a timestamp, and the same
  // day at 00:00 a date.
  if (time_set) {
    retype(node, TYPE_TIMESTAMP);
    Timestamp64 t;
    date_timestamp_from_parts(parts, &t);
    date_node_set_timestamp(node, t);
  } else {
    retype(node, TYPE_DATE);
    set_date_value(node, date_from_parts(parts));
  }
}

// Differs from set_literal in one case: a valid day at midnight stays a timestamp and does not
// become a date. Refused parts also answer 1, so the refusal shows only through the error
// reject_parts raises.
int TimestampFixedType::bind_host(ExprNode* node, void** value_address) const {
  DateParts parts;
  std::memcpy(&parts, *value_address, sizeof parts);
  if (!time_fields_valid(parts)) {
    reject_parts(node);
    return 1;
  }
  Timestamp64 t;
  if (parts.year == 0 && parts.month == 0 && parts.day == 0) {
    retype(node, TYPE_TIME);
  } else if (date_round_trips(parts)) {
    retype(node, TYPE_TIMESTAMP);
  } else {
    reject_parts(node);
    return 1;
  }
  // Both accepted cases meet here with the type already set, so the value is stored through the
  // new descriptor.
  date_timestamp_from_parts(parts, &t);
  date_node_set_timestamp(node, t);
  return 1;
}
