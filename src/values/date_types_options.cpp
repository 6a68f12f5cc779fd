// Operations of the date, time and timestamp descriptors that read the current
// connection: literal parsing, the picture text forms handed to host variables, the
// date-only demotion, and the value hash of timestamps.
#include <cstring>

#include "runtime/database_services.h"
#include "runtime/fatal_error.h"
#include "runtime/names.h"
#include "values/conversion.h"
#include "values/date_functions.h"
#include "values/date_text.h"
#include "values/date_types.h"
#include "values/date_units.h"

namespace {

// Turns literal text into date, timestamp and time values, and turns stored values back into host
// variables. The three set_literal methods share one path: parse_literal copies and parses the
// text, then either reject raises the conversion error or the parts are packed into the node. The
// get_host methods unpack the value and format it by a picture that picture_or takes from the
// connection options. Demotion takes two steps: setup_demotion installs a routine on the node, and
// that routine later computes the date from the operand.
void option_set_null(ExprNode* node) {
  node->value.u64 = 0;
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// Parses at most DATE_LITERAL_MAX characters of the text (length 0: NUL-terminated).
bool parse_literal(const uint8_t* bytes, uint32_t length, DateParts* parts, char* text) {
  // The text buffer must hold DATE_LITERAL_MAX + 1 bytes, because a longer literal is cut to the
  // maximum and a NUL is added. It is filled before the parse, so the caller can still quote it in
  // the error when parsing fails.
  size_t n = length != 0 ? length : std::strlen(reinterpret_cast<const char*>(bytes));
  if (n > DATE_LITERAL_MAX) n = DATE_LITERAL_MAX;
  std::memcpy(text, bytes, n);
  text[n] = '\0';
  *parts = DateParts{};
  return date_parse_for_connection(text, parts, nullptr) != 0;
}

void reject(ExprNode* node, const char* text) {
  type_raise_cannot_convert(text, uint32_t(std::strlen(text)), node);
}

// An unset option and an empty one both give the fallback, so format_for_host can read the first
// picture character without a null test.
const char* picture_or(int option, const char* fallback) {
  const char* p = date_connection_option_text(option);
  return p != nullptr && *p != '\0' ? p : fallback;
}

// Formats parts by a picture into the host buffer; adjusts month names when the picture
// begins with F and the database asks for it. Answers the length written.
int format_for_host(const DateParts& parts, DateTime32 date, const char* picture, void* buffer, uint32_t size) {
  char* out = static_cast<char*>(buffer);
  size_t n = date_format_parts_bounded(parts, out, size, picture);
  Database* db = db_current();
  if ((picture[0] == 'F' || picture[0] == 'f') && db != nullptr && db_month_name_fix(db))
    date_fix_month_name_chars(out, out + n, date, &parts);
  return int(n);
}

ExprNode* option_operand_of(ExprNode* node) {
  ExprNode* operand = node->operand_count > 0 ? node->operands[0].operand : nullptr;
  if (operand == nullptr || (operand->flags & EXPR_NULL) != 0) return nullptr;
  return operand;
}

}  // namespace

// ---- DateType ----

void DateType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  DateParts parts;
  char text[DATE_LITERAL_MAX + 1];
  if (!parse_literal(bytes, length, &parts, text)) return reject(node, text);
  // The time fields are cleared before packing because a date value also carries hour and minute:
  // with the option on, a literal for 10:15 is stored as midnight.
  if (date_connection_option(DATE_OPTION_TRUNCATE_DATES) != 0) {
    parts.hour = parts.minute = parts.second = 0;
    parts.microseconds = 0;
  }
  writable_value(node);
  // Only four of the eight value bytes are written next, so the whole slot is cleared first to
  // leave no remains of an older value.
  node->value.u64 = 0;
  node->value.u32 = date_from_parts(parts);
}

int DateType::get_host(ExprNode* node, void* buffer, uint32_t size, int) const {
  DateParts parts;
  DateTime32 v = date_node_value(node);
  date_to_parts(v, &parts);
  return format_for_host(parts, v, picture_or(DATE_OPTION_DATE_PICTURE, CONV_DEFAULT_DATE_PICTURE), buffer, size);
}

void DateType::setup_demotion(ExprNode* node) const { node->routine = date_eval_timestamp_to_date; }

void date_eval_timestamp_to_date(ExprNode* node) {
  ExprNode* operand = option_operand_of(node);
  if (operand == nullptr) return option_set_null(node);
  // Taking the minutes alone drops seconds and fractions: 10:15:42 becomes 10:15. The hour and
  // minute stay in the date unless the truncate option removes them.
  DateTime32 v = date_node_timestamp(operand).minutes;
  if (date_connection_option(DATE_OPTION_TRUNCATE_DATES) != 0) v = date_truncate(v);
  node->type.descriptor->writable_value(node);
  node->value.u64 = 0;
  node->value.u32 = v;
}

// ---- TimestampType ----

void TimestampType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  DateParts parts;
  char text[DATE_LITERAL_MAX + 1];
  if (!parse_literal(bytes, length, &parts, text)) return reject(node, text);
  Timestamp64 t;
  date_timestamp_from_parts(parts, &t);
  date_apply_timestamp_precision(&t);
  date_node_set_timestamp(node, t);
}

int TimestampType::get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const {
  Timestamp64 t = date_node_timestamp(node);
  DateParts parts;
  date_timestamp_to_parts(t, &parts);
  if (host_type == TYPE_TIMESTAMP_FIXED) {
    // A result larger than size tells the caller that nothing was copied and how many bytes are
    // needed.
    if (size < sizeof parts) return int(sizeof parts);  // the caller's area is too small
    std::memcpy(buffer, &parts, sizeof parts);
    return int(sizeof parts);
  }
  if (host_type == TYPE_TIMESTAMP)
    return format_for_host(parts, t.minutes,
                           picture_or(DATE_OPTION_TIMESTAMP_PICTURE, CONV_DEFAULT_TIMESTAMP_PICTURE), buffer, size);
  if (host_type == TYPE_TIME)
    return format_for_host(parts, t.minutes, picture_or(DATE_OPTION_TIME_PICTURE, CONV_DEFAULT_TIME_PICTURE),
                           buffer, size);
  fatal_internal_error(DATE_CHECK_TIMESTAMP_HOST_TYPE, "timestamp host type");
}

uint32_t TimestampType::hash(ExprNode* node) const {
  uint8_t bytes[8];
  uint32_t n = 0;
  get_bytes(node, bytes, &n);
  return hash_bytes(bytes, n);
}

// ---- TimeType ----

void TimeType::set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const {
  DateParts parts;
  char text[DATE_LITERAL_MAX + 1];
  if (!parse_literal(bytes, length, &parts, text)) return reject(node, text);
  Timestamp64 t;
  date_timestamp_from_parts(parts, &t);
  date_apply_timestamp_precision(&t);
  // The day is dropped last, after the precision step, so the stored minutes are a minute of day
  // whatever that step leaves: 14:30 gives 870.
  t.minutes = date_minute_of_day(t.minutes);
  date_node_set_timestamp(node, t);
}
