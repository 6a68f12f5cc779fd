// The native protocol channel (native_channel.h).
#include "comm/native_channel.h"

#include <cstdio>
#include <cstring>

#include "cache/page_header.h"
#include "comm/comm_codes.h"
#include "comm/protocol_settings.h"
#include "comm/session_stream.h"
#include "comm/stream_items.h"
#include "comm/tds_session_stream.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/charset_converter.h"

namespace {

// The largest long-form value the channel accepts from a client.
constexpr uint32_t NATIVE_LONG_LIMIT = 64u << 20;
// Both constants stand in the fixed_size column of kTypes and select a case in decode_value and
// put_value. 255 is a pure marker for values that travel as date text, not a size.
constexpr uint8_t FIXED_DATE_TEXT = 255;
// Marker and real size at once: the bytes pack_parts writes, 2 + 1 + 1 + 2 + 1 + 1 + 1 + 1 + 4 =
// 14.
constexpr uint8_t FIXED_PARTS = 14;
// The attribute-mode refusal.
constexpr uint32_t ERR_ROW_ATTRIBUTE_MODE = 270;
// end_of_request's state bits.
constexpr uint32_t TXN_STATE_REQ_BIT2 = 0x4;
constexpr uint32_t TXN_STATE_REQ_BIT3 = 0x8;
constexpr uint32_t TXN_STATE_REQ_BIT4 = 0x10;
constexpr uint8_t INFO_KIND_TXN_STATE = 17;

// Columns: value type, describe item, value item, layout of the description, fixed size. Type 1 is
// described by item 87, sent as item 117 and takes 2 bytes. A fixed size of 0 means variable
// length. Describe item 0 (type 18) means the type can't be described, and NATIVE_ITEM_EMPTY as
// value item (type 30) means it has no value item; the lookups and senders below test for both.
constexpr NativeTypeItems kTypes[] = {
    {1, 87, 117, 1, 2},  {2, 82, 112, 1, 4},   {3, 85, 115, 3, 0},   {4, 86, 116, 1, 4},
    {5, 81, 111, 1, 8},  {6, 79, 109, 2, FIXED_DATE_TEXT},  {8, 78, 107, 2, 0},  {9, 95, 125, 2, 0},
    {10, 84, 114, 2, 0}, {11, 76, 105, 2, 0},  {12, 83, 113, 2, 0},  {13, 89, 119, 2, FIXED_DATE_TEXT},
    {14, 88, 118, 2, FIXED_DATE_TEXT},           {17, 90, 120, 1, FIXED_PARTS},       {18, 0, 126, 1, 0},
    {19, 91, 121, 1, 0}, {20, 75, 104, 1, 8},   {21, 92, 122, 1, 4},  {22, 94, 124, 1, 2},
    {23, 93, 123, 1, 8}, {24, 77, 106, 1, 0},   {27, 80, 110, 3, 0},  {30, 96, NATIVE_ITEM_EMPTY, 1, 4},
};

// Five 6-bit groups, each plus 48, most significant first.
void put_code5(uint8_t* at, uint32_t packed) {
  // Groups 2, 3, 0, 0, 0 give "23000"; a group of 17 gives 65, the letter A. The two bits above
  // the 30 used are ignored.
  for (int i = 0; i < 5; ++i) at[i] = static_cast<uint8_t>(((packed >> (6 * (4 - i))) & 0x3F) + 48);
}

// Writes field by field so that neither the padding nor the byte order of DateParts reaches the
// wire. The offsets must stay in step with unpack_parts.
void pack_parts(const DateParts& p, uint8_t* out) {
  le16_put(out, p.year);
  out[2] = p.month;
  out[3] = p.weekday;
  le16_put(out + 4, p.day_of_year);
  out[6] = p.day;
  out[7] = p.hour;
  out[8] = p.minute;
  out[9] = p.second;
  le32_put(out + 10, p.microseconds);
}

// The reverse of pack_parts. Values are taken as they come, without range checks, unlike the text
// forms that parse_date_text reads.
void unpack_parts(const uint8_t* in, DateParts* p) {
  p->year = le16_get(in);
  p->month = in[2];
  p->weekday = in[3];
  p->day_of_year = le16_get(in + 4);
  p->day = in[6];
  p->hour = in[7];
  p->minute = in[8];
  p->second = in[9];
  p->microseconds = le32_get(in + 10);
}

// The text forms of dates (6), timestamps (13) and times (14).
int format_date_text(uint8_t type, const DateParts& p, char* out, size_t size) {
  // DateParts counts months from 0, so the text forms add 1: month 0 prints as 01. The default
  // case serves type 13. The result is snprintf's character count, which put_value uses as the
  // item length.
  switch (type) {
    case 6:
      return std::snprintf(out, size, "%04u-%02u-%02u", p.year, p.month + 1u, p.day);
    case 14:
      return std::snprintf(out, size, "%02u:%02u:%02u.%06u", p.hour, p.minute, p.second, p.microseconds);
    default:
      return std::snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u.%06u", p.year, p.month + 1u, p.day, p.hour,
                           p.minute, p.second, p.microseconds);
  }
}

// Needs exactly `count` digits. On failure `at` may already have moved past some of them and *out
// is untouched, so callers give up the whole parse instead of trying another form.
bool read_digits(const char*& at, const char* end, int count, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < count; ++i) {
    if (at >= end || *at < '0' || *at > '9') return false;
    v = v * 10 + static_cast<unsigned>(*at++ - '0');
  }
  *out = v;
  return true;
}

bool read_time(const char*& at, const char* end, DateParts* p) {
  unsigned h = 0, m = 0, s = 0;
  // Each separator is tested for the end of the text before it is read, because the text has no
  // terminating zero to stop at. The order of the || terms matters.
  if (!read_digits(at, end, 2, &h) || at >= end || *at++ != ':' || !read_digits(at, end, 2, &m) || at >= end ||
      *at++ != ':' || !read_digits(at, end, 2, &s)) {
    return false;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  unsigned micro = 0;
  // The fraction is optional, but a point needs at least one digit after it. It is scaled up to
  // six digits: ".5" reads 5 with one digit, then five multiplications give 500000. A seventh
  // digit stays unread and makes the end test in parse_date_text fail.
  if (at < end && *at == '.') {
    ++at;
    int digits = 0;
    while (at < end && *at >= '0' && *at <= '9' && digits < 6) {
      micro = micro * 10 + static_cast<unsigned>(*at++ - '0');
      ++digits;
    }
    if (digits == 0) return false;
    for (; digits < 6; ++digits) micro *= 10;
  }
  // The fields are stored only once the whole time has passed its checks, so a failed parse leaves
  // the time part of *p as it was.
  p->hour = static_cast<uint8_t>(h);
  p->minute = static_cast<uint8_t>(m);
  p->second = static_cast<uint8_t>(s);
  p->microseconds = micro;
  return true;
}

// At most the first 40 characters are read; the whole text must be one of the three forms.
bool parse_date_text(uint8_t type, const uint8_t* data, uint32_t length, DateParts* p) {
  if (length > 40) length = 40;
  const char* at = reinterpret_cast<const char*>(data);
  const char* end = at + length;
  *p = DateParts{};
  if (type != 14) {
    unsigned y = 0, mo = 0, d = 0;
    if (!read_digits(at, end, 4, &y) || at >= end || *at++ != '-' || !read_digits(at, end, 2, &mo) || at >= end ||
        *at++ != '-' || !read_digits(at, end, 2, &d)) {
      return false;
    }
    // The month is checked before it is used to look up the month's length; the short circuit
    // keeps mo - 1 within 0 to 11. Year 0 is refused. The weekday and day of year are not worked
    // out here and keep their DateParts{} values.
    if (y == 0 || mo < 1 || mo > 12 || d < 1 || d > date_month_length(y, mo - 1)) return false;
    p->year = static_cast<uint16_t>(y);
    p->month = static_cast<uint8_t>(mo - 1);
    p->day = static_cast<uint8_t>(d);
    // The time is optional for type 13: a date alone is accepted and the time fields keep their
    // initial values. Type 6 skips this step, so a time after its date is left over and refused by
    // the end test.
    if (type == 13 && at < end) {
      if (*at != ' ' && *at != 'T') return false;
      ++at;
      if (!read_time(at, end, p)) return false;
    }
  } else if (!read_time(at, end, p)) {
    return false;
  }
  // Leftover characters, even a trailing space, make the text invalid.
  return at == end;
}

}  // namespace

const NativeTypeItems* native_type_items(uint8_t type) {
  for (const NativeTypeItems& row : kTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

uint8_t native_type_of_value_item(uint8_t code) {
  // The row of type 30 carries NATIVE_ITEM_EMPTY as its value item; without this test the loop
  // would match it and report an empty item as a value of type 30.
  if (code == NATIVE_ITEM_EMPTY) return 0;
  for (const NativeTypeItems& row : kTypes) {
    if (row.value_item == code) return row.type;
  }
  return 0;
}

const NativeTypeItems* native_type_of_describe_item(uint8_t code) {
  // Code 0 marks a type without a describe item (type 18), so it must not be looked up or it would
  // match that row.
  if (code == 0) return nullptr;
  for (const NativeTypeItems& row : kTypes) {
    if (row.describe_item == code) return &row;
  }
  return nullptr;
}

// ---- Reading --------------------------------------------------------------------------------

void NativeChannel::attach_session(SessionStream* session) {
  session_ = session;
  // Worked out once when the session is attached; put, put_empty_item and the long-form senders
  // then pass the flag on with each write. Any encryption kind other than ENCRYPTION_SCRAMBLE
  // leaves it 0.
  scramble_ = comm_session_encryption_kind(session) == ENCRYPTION_SCRAMBLE ? 1 : 0;
}

// The single way to the item stream for the read methods, except the long-form ones. The outputs
// are cleared first, so a failure leaves no stale pointer. Returns a stream status, which most
// callers turn into 1 or 0.
int32_t NativeChannel::next_item(uint8_t* code, uint32_t* length, const uint8_t** data) {
  *code = 0;
  *length = 0;
  *data = nullptr;
  if (session_ == nullptr) return STREAM_FAILURE;
  int32_t status = STREAM_OK;
  // Inside a request, running out of message is a failure: the client sent fewer items than the
  // caller expects. The test is skipped while reading_request_ is false, so that read_request can
  // take the first item of the next message.
  if (reading_request_ && stream_message_read(session_, &status)) return STREAM_FAILURE;
  if (status != STREAM_OK) return status;
  const int32_t r = stream_get_item_raw(session_, length, code, data);
  if (r != STREAM_OK) return r;
  // Such a length comes with no usable inline bytes. Nulling the pointer lets callers test `data`
  // alone before they read.
  if (*length == 0 || *length > ITEM_DATA_MAX) *data = nullptr;
  return STREAM_OK;
}

// Takes the item that opens a request: its code becomes the request type and its bytes the request
// data, which are not copied. Returns a stream status, not the 1 or 0 of the other read methods.
int NativeChannel::read_request(ClientRequest* request) {
  *request = ClientRequest{nullptr, 0, CLIENT_REQUEST_NONE};
  if (session_ == nullptr) return STREAM_FAILURE;
  set_client_version(session_->protocol_version, static_cast<int16_t>(comm_session_protocol_level(session_)));
  // Cleared so that next_item doesn't apply the end-of-message test to the opening item, and set
  // again only after that item has arrived. The parameter counter and values_closed_ restart here
  // for the same request.
  reading_request_ = false;
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  const int32_t r = next_item(&code, &length, &data);
  if (r != STREAM_OK) return r;
  reading_request_ = true;
  param_number_ = 0;
  values_closed_ = false;
  request->type = code;
  // The start of a long value has no byte count of its own. The marker length tells the caller to
  // fetch the content with the long-form methods, and data stays null.
  if (length == ITEM_DATA_LONG_START) {
    request->length = CLIENT_REQUEST_LONG_FORM;
  } else {
    request->length = static_cast<uint16_t>(length);
    request->data = length != 0 ? data : nullptr;
  }
  return STREAM_OK;
}

int NativeChannel::read_raw_item(uint8_t* code, uint32_t* length, const uint8_t** data) {
  return next_item(code, length, data);
}

// Accepts any item code and leaves the check to the caller. The data pointer refers to the
// stream's bytes, not to a copy.
int NativeChannel::read_item(ClientRequest* item) {
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  *item = ClientRequest{};
  if (next_item(&code, &length, &data) != STREAM_OK) return 0;
  item->type = code;
  item->length = length == ITEM_DATA_LONG_START ? CLIENT_REQUEST_LONG_FORM : static_cast<uint16_t>(length);
  item->data = data;
  return 1;
}

int NativeChannel::read_number_item(int32_t* value) {
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  *value = 0;
  // Needs at least two bytes. With four or more the first four are used; with two or three the
  // first two are sign-extended, so FF FF gives -1, not 65535.
  if (next_item(&code, &length, &data) != STREAM_OK || data == nullptr || length < 2) return 0;
  *value = length >= 4 ? static_cast<int32_t>(le32_get(data)) : static_cast<int16_t>(le16_get(data));
  return 1;
}

int NativeChannel::read_string_item(char** text) {
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  *text = nullptr;
  if (next_item(&code, &length, &data) != STREAM_OK || code != NATIVE_ITEM_STRING || length > ITEM_DATA_MAX) return 0;
  // An empty string succeeds with *text null. Callers must tell it from a failure by the return
  // value, not by the pointer.
  if (length == 0) return 1;
  // The item has no terminating zero, hence the extra byte. The copy comes from mem_alloc and
  // passes to the caller.
  char* copy = static_cast<char*>(mem_alloc(length + 1));
  std::memcpy(copy, data, length);
  copy[length] = '\0';
  *text = copy;
  return 1;
}

// Sets *owned even when the read fails or the name is empty; *text is null in both cases, so there
// is then nothing to release.
int NativeChannel::read_cursor_name(char** text, int* owned) {
  *owned = 1;
  return read_string_item(text);
}

int NativeChannel::read_data_item(ClientRequest* item) {
  if (!read_item(item)) return 0;
  return item->type == 18 ? 1 : 0;
}

// The item is consumed whatever it is, so after a 0 the stream stands behind the unexpected item
// and it can't be read again.
int NativeChannel::expect_end() {
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  return next_item(&code, &length, &data) == STREAM_OK && code == NATIVE_ITEM_END && length == 0 ? 1 : 0;
}

int NativeChannel::read_handle_item(uint32_t* value) {
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  *value = 0xFFFFFFFFu;
  // An item of another kind or under four bytes leaves the all-ones value set above, so a failed
  // read doesn't look like handle 0. Bytes after the fourth are ignored.
  if (next_item(&code, &length, &data) != STREAM_OK || code != NATIVE_ITEM_CONNECTION_HANDLE || data == nullptr ||
      length < 4) {
    return 0;
  }
  *value = le32_get(data);
  return 1;
}

int NativeChannel::read_login_text_item(const uint8_t** data, uint32_t* length) {
  uint8_t code = 0;
  *data = nullptr;
  // Writes straight into the caller's outputs, so an item of the wrong kind has to be cleared from
  // them below. On success the bytes are not copied.
  const int32_t r = next_item(&code, length, data);
  if (r != STREAM_OK || code != NATIVE_ITEM_LOGIN_TEXT) {
    *length = 0;
    *data = nullptr;
    return 0;
  }
  return 1;
}

int NativeChannel::read_application_item(char** text, int* integrated) {
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  *text = nullptr;
  *integrated = 0;
  if (next_item(&code, &length, &data) != STREAM_OK) return 0;
  // Two item codes carry the same content; which one arrived is reported through *integrated.
  if ((code != NATIVE_ITEM_APPLICATION && code != NATIVE_ITEM_APPLICATION_INTEGRATED) || data == nullptr ||
      length < NATIVE_APPLICATION_MIN || length > ITEM_DATA_MAX) {
    return 0;
  }
  // The copy is always NATIVE_APPLICATION_MIN characters plus a zero, however long the item is;
  // the check above guarantees that many bytes. The caller owns it.
  char* copy = static_cast<char*>(mem_alloc(NATIVE_APPLICATION_MIN + 1));
  std::memcpy(copy, data, NATIVE_APPLICATION_MIN);
  copy[NATIVE_APPLICATION_MIN] = '\0';
  *text = copy;
  *integrated = code == NATIVE_ITEM_APPLICATION_INTEGRATED ? 1 : 0;
  return 1;
}

// Reads one parameter description: an optional number item, then the descriptor, an end or a
// no-data item. Each pass of the loop takes one item, and only the number item leads to a second
// pass.
int NativeChannel::read_param_desc(ParamDesc* desc) {
  *desc = ParamDesc{};
  bool numbered = false;
  for (;;) {
    uint8_t code = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    if (next_item(&code, &length, &data) != STREAM_OK) return 0;
    if (code == NATIVE_ITEM_PARAM_NUMBER) {
      // A second number before the descriptor is a malformed request; refusing it also bounds the
      // loop to two passes.
      if (data == nullptr || length < 2 || numbered) return 0;
      desc->number = le16_get(data);
      numbered = true;
      continue;
    }
    // Without a number item the running counter supplies the number. An explicit number applies to
    // this parameter only; the counter still moves on by one.
    if (!numbered) desc->number = param_number_;
    if (code == NATIVE_ITEM_END) {
      // The end is not a parameter, so param_number_ stays where it is, unlike the no-data case
      // below, which does take up a number.
      desc->flags = PARAM_FLAG_NONE_LEFT;
      return 1;
    }
    if (code == NATIVE_ITEM_PARAM_NO_DATA) {
      desc->flags = PARAM_FLAG_EMPTY;
      ++param_number_;
      return 1;
    }
    const NativeTypeItems* row = native_type_of_describe_item(code);
    // A description must be inline: the long form would leave no bytes for the layouts below to
    // read.
    if (row == nullptr || length == ITEM_DATA_LONG_START) return 0;
    desc->type = row->type;
    switch (row->layout) {
      case 2:
        // All six bytes must be present although only the four of the length are used.
        if (data == nullptr || length < 6) return 0;
        desc->length = le32_get(data);
        break;
      case 3:
        if (data == nullptr || length < 4) return 0;
        desc->precision = data[2];
        desc->scale = data[3];
        // The length is derived from the precision, not sent: a precision of 30 gives 60.
        desc->length = 2u * desc->precision;
        break;
      default:
        desc->length = length;
        break;
    }
    ++param_number_;
    return 1;
  }
}

// Turns the bytes of one value item into the form the engine's ParamValue holds. Fixed sizes must
// match exactly, dates end up as DateParts, and everything else is passed through. full_length
// starts as the wire length.
int NativeChannel::decode_value(uint8_t type, const uint8_t* data, uint32_t length, ParamValue* value) {
  const NativeTypeItems* row = native_type_items(type);
  if (row == nullptr) return 0;
  value->type = type;
  value->full_length = length;
  switch (row->fixed_size) {
    case 2:
    case 4:
    case 8: {
      if (data == nullptr || length != row->fixed_size) return 0;
      // One buffer per size: the value stays valid only until the next value of the same size is
      // decoded, so a caller that collects several must copy each first.
      uint8_t* scratch = row->fixed_size == 2 ? scratch2_ : row->fixed_size == 4 ? scratch4_ : scratch8_;
      std::memcpy(scratch, data, length);
      value->data = scratch;
      value->length = length;
      return 1;
    }
    case FIXED_PARTS: {
      if (data == nullptr || length != FIXED_PARTS) return 0;
      DateParts parts;
      unpack_parts(data, &parts);
      // Both date forms share this buffer, so a later date of either form overwrites it. The
      // value's length becomes the size of DateParts, while full_length keeps the 14 of the wire.
      std::memcpy(date_scratch_, &parts, sizeof parts);
      value->data = date_scratch_;
      value->length = sizeof parts;
      return 1;
    }
    case FIXED_DATE_TEXT: {
      if (data == nullptr || length == 0) return 0;
      DateParts parts;
      // Text that isn't a complete, valid date refuses the value; nothing is rounded or cut to
      // fit.
      if (!parse_date_text(type, data, length, &parts)) return 0;
      std::memcpy(date_scratch_, &parts, sizeof parts);
      value->data = date_scratch_;
      value->length = sizeof parts;
      return 1;
    }
    default:
      if (length == ITEM_DATA_LONG_START) {
        // The value follows in the long form (read_long_first_length and read_bytes).
        value->data = nullptr;
        value->length = CLIENT_REQUEST_LONG_FORM;
        value->full_length = 0;
        return 1;
      }
      // Variable-length data is not copied: the pointer refers to the stream's bytes.
      value->data = data;
      value->length = length;
      return 1;
  }
}

// Reads the next value and hands out its number, which advances on each call, including those that
// only report the end. Codes that carry no value become flags; the others go through
// native_type_of_value_item to decode_value.
int NativeChannel::read_param_value(ParamValue* value, uint16_t* number) {
  *value = ParamValue{};
  *number = param_number_++;
  // Once the end item has been read, further calls repeat that answer without touching the stream,
  // where the next item would belong to something else. read_request clears the flag.
  if (values_closed_) {
    value->flags = PARAM_FLAG_NONE_LEFT;
    return 1;
  }
  uint8_t code = 0;
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  if (next_item(&code, &length, &data) != STREAM_OK) return 0;
  switch (code) {
    case NATIVE_ITEM_END:
      values_closed_ = true;
      value->flags = PARAM_FLAG_NONE_LEFT;
      return 1;
    // Ends this set of values but leaves values_closed_ false, so the next call reads on from the
    // stream.
    case NATIVE_ITEM_STATUS: value->flags = PARAM_FLAG_NONE_LEFT | PARAM_FLAG_MORE; return 1;
    case NATIVE_ITEM_EMPTY: value->flags = PARAM_FLAG_EMPTY; return 1;
    case NATIVE_ITEM_NULL: value->flags = PARAM_FLAG_NULL; return 1;
    default: break;
  }
  const uint8_t type = native_type_of_value_item(code);
  // A code that is not a value item in kTypes fails the read before anything is decoded.
  if (type == 0) return 0;
  return decode_value(type, data, length, value);
}

// Starts a long value after decode_value or read_request has reported CLIENT_REQUEST_LONG_FORM;
// read_bytes then fetches the content and end_long_value closes it. It bypasses next_item and so
// repeats the end-of-message test. A length above the limit, 64 << 20 = 67108864 bytes, is for the
// stream to refuse.
int NativeChannel::read_long_first_length(uint32_t* length) {
  *length = 0;
  if (session_ == nullptr) return 0;
  int32_t status = STREAM_OK;
  if (reading_request_ && stream_message_read(session_, &status)) return 0;
  return stream_get_long_start(session_, length, NATIVE_LONG_LIMIT) == STREAM_OK ? 1 : 0;
}

// Always returns 1; the count is the only sign of how much arrived, and it is 0 without a session.
int NativeChannel::read_bytes(void* destination, uint32_t room, uint32_t* count) {
  *count = session_ != nullptr ? stream_get_long_chunk(session_, destination, room) : 0;
  return 1;
}

int NativeChannel::next_piece_length(uint32_t* length) {
  *length = 0;  // the native long form is one piece
  return 1;
}

int NativeChannel::end_long_value() {
  return session_ != nullptr && stream_get_long_end(session_) == STREAM_OK ? 1 : 0;
}

// A missing session and a failing status count as exhausted too, so a loop that reads until this
// is true also ends on a broken link.
bool NativeChannel::input_exhausted() {
  if (session_ == nullptr) return true;
  int32_t status = STREAM_OK;
  return stream_message_read(session_, &status) || status != STREAM_OK;
}

// Drops the rest of the client's message. Clearing reading_request_ lets the next read start on a
// new message without the end-of-message test.
int NativeChannel::error_pending(int flag) {
  if (session_ != nullptr) stream_skip_message(session_, flag);
  reading_request_ = false;
  return 1;
}

// ---- Writing --------------------------------------------------------------------------------

int NativeChannel::put(uint8_t code, const void* data, uint32_t length) {
  if (session_ == nullptr) return 0;
  return stream_put_data_item(session_, code, data, length, scramble_) == STREAM_OK ? 1 : 0;
}

int NativeChannel::put_empty_item(uint8_t code) {
  if (session_ == nullptr) return 0;
  return stream_put_empty_item(session_, code, scramble_) == STREAM_OK ? 1 : 0;
}

// Three results: 1 written, 0 write failed, -1 refused because the caller has no row position. In
// the last case the error has been raised and nothing has been written.
int NativeChannel::put_attributes(const ValueRowPosition* extra) {
  if (extra == nullptr) {
    err_raise(ERR_ROW_ATTRIBUTE_MODE);
    return -1;
  }
  // Zeroed first because byte 9, between the slot and the column, is never assigned and still goes
  // out.
  uint8_t record[NATIVE_ATTRIBUTE_RECORD_SIZE] = {};
  le32_put(record, extra->table_id);
  le32_put(record + 4, extra->page);
  record[8] = extra->slot;
  le16_put(record + 10, extra->column);
  return put(NATIVE_ITEM_ATTRIBUTES, record, sizeof record);
}

// Writes what must come before a value: the attributes, then the full length. VALUE_HEAD_PUT tells
// the caller to go on with the value; any other result is the caller's own return value.
int NativeChannel::put_value_head(uint32_t count, uint32_t announced, const ValueRowPosition* extra) {
  if (attribute_mode_) {
    const int a = put_attributes(extra);
    // A refusal returns 1, not 0: the link still works and the raised error reports the problem,
    // so the value is skipped without looking like a failed write.
    if (a < 0) return 1;
    if (a == 0) return 0;
  }
  // Tells the client that the value is cut: 100 bytes out of an announced 250 are preceded by an
  // item holding 250. An announced length of 0 or one that isn't larger sends nothing extra.
  if (announced != 0 && count < announced) {
    uint8_t full[4];
    le32_put(full, announced);
    if (!put(NATIVE_ITEM_FULL_LENGTH, full, sizeof full)) return 0;
  }
  return VALUE_HEAD_PUT;
}

int NativeChannel::send_short_value(int type, const void* bytes, uint32_t count, uint32_t announced,
                                    const ValueRowPosition* extra) {
  const NativeTypeItems* row = native_type_items(static_cast<uint8_t>(type));
  // Refused before the head is written, so a type without a value item leaves no stray attributes
  // or length in the stream.
  if (row == nullptr || row->value_item == NATIVE_ITEM_EMPTY) return 0;
  const int head = put_value_head(count, announced, extra);
  if (head != VALUE_HEAD_PUT) return head;
  return put(row->value_item, bytes, count);
}

// Opens a long value whose byte count is stated up front. send_piece then supplies the content and
// end_long_send closes it.
int NativeChannel::begin_long_value(int type, uint32_t count, uint32_t announced, const ValueRowPosition* extra,
                                    int) {
  const NativeTypeItems* row = native_type_items(static_cast<uint8_t>(type));
  if (row == nullptr || row->value_item == NATIVE_ITEM_EMPTY || session_ == nullptr) return 0;
  const int head = put_value_head(count, announced, extra);
  if (head != VALUE_HEAD_PUT) return head;
  return stream_put_long_start(session_, row->value_item, count, scramble_) == STREAM_OK ? 1 : 0;
}

int NativeChannel::send_piece(const void* bytes, uint32_t count, int) {
  return session_ != nullptr && stream_put_long_chunk(session_, bytes, count, scramble_) == STREAM_OK ? 1 : 0;
}

int NativeChannel::end_long_send(int) {
  return session_ != nullptr && stream_put_long_end(session_, scramble_) == STREAM_OK ? 1 : 0;
}

int NativeChannel::put_value(int type, const void* data, uint32_t size, uint32_t full_size, int) {
  const NativeTypeItems* row = native_type_items(static_cast<uint8_t>(type));
  if (row == nullptr || row->value_item == NATIVE_ITEM_EMPTY) return 0;
  if (attribute_mode_) {
    // This method has no row position to pass, so in attribute mode the call raises the refusal,
    // nothing is written and the result is 1.
    const int a = put_attributes(nullptr);
    if (a < 0) return 1;
  }
  switch (row->fixed_size) {
    case 2:
    case 4:
    case 8:
      // A larger buffer is accepted, but just the fixed size is sent, since decode_value on the
      // reading side insists on the exact length.
      if (data == nullptr || size < row->fixed_size) return 0;
      return put(row->value_item, data, row->fixed_size);
    case FIXED_PARTS: {
      if (data == nullptr || size < sizeof(DateParts)) return 0;
      DateParts parts;
      // Copied instead of cast, so the caller's bytes need no particular alignment.
      std::memcpy(&parts, data, sizeof parts);
      uint8_t wire[FIXED_PARTS];
      pack_parts(parts, wire);
      return put(row->value_item, wire, sizeof wire);
    }
    case FIXED_DATE_TEXT: {
      if (data == nullptr || size < sizeof(DateParts)) return 0;
      DateParts parts;
      std::memcpy(&parts, data, sizeof parts);
      // Ample room: a timestamp takes 26 characters, as in "2024-01-31 12:34:56.000000", and even
      // out-of-range fields stay under 64. The returned count is therefore the number of
      // characters really in the buffer.
      char text[64];
      const int n = format_date_text(row->type, parts, text, sizeof text);
      return n > 0 ? put(row->value_item, text, static_cast<uint32_t>(n)) : 0;
    }
    default:
      // The same rule as in put_value_head: the full length goes first when the data is shorter
      // than it.
      if (full_size != 0 && size < full_size) {
        uint8_t full[4];
        le32_put(full, full_size);
        if (!put(NATIVE_ITEM_FULL_LENGTH, full, sizeof full)) return 0;
      }
      return put(row->value_item, data, size);
  }
}

int NativeChannel::own_answer() { return put_empty_item(NATIVE_ITEM_OWN_ANSWER); }

// The kind follows the number it describes; put_info64 keeps the same order with the low half
// first.
int NativeChannel::put_info(uint8_t kind, uint32_t value) {
  uint8_t data[5];
  le32_put(data, value);
  data[4] = kind;
  return put(NATIVE_ITEM_INFO, data, sizeof data);
}

int NativeChannel::put_info64(uint8_t kind, uint32_t low, uint32_t high) {
  uint8_t data[9];
  le32_put(data, low);
  le32_put(data + 4, high);
  data[8] = kind;
  return put(NATIVE_ITEM_INFO64, data, sizeof data);
}

// Sends nothing; it restarts the parameter numbering. Buffered output leaves through end_of_batch,
// cancel_ack or send_message.
int NativeChannel::flush() {
  param_number_ = 0;
  return 1;
}

int NativeChannel::begin_rows(int, int32_t) {
  param_number_ = 0;
  return 1;
}

int NativeChannel::completion(uint8_t kind, int32_t, int32_t) {
  // Kinds above 6 have no item in this protocol and count as done.
  if (kind > 6) return 1;
  return put_empty_item(NATIVE_ITEM_END);
}

int NativeChannel::send_message(uint8_t kind, int32_t value, const char* text) {
  // Clients below protocol level 3 get no message items. Skipping them is a success, so the
  // request goes on.
  if (protocol_level_ < 3) return 1;
  uint8_t head[5];
  head[0] = kind;
  le32_put(head + 1, static_cast<uint32_t>(value));
  if (!put(NATIVE_ITEM_MESSAGE, head, sizeof head)) return 0;
  const char* body = text != nullptr ? text : "";
  uint32_t length = static_cast<uint32_t>(std::strlen(body));
  char converted[NATIVE_TEXT_LIMIT];
  ConverterPair* pair = converter();
  // Only the two modes that change bytes need a conversion. A status above CONV_STATUS_INVALID
  // keeps the original text, so the client gets the message unconverted instead of none.
  if (pair != nullptr && (pair->to_client.mode == CONV_MAP || pair->to_client.mode == CONV_EXTERNAL)) {
    size_t out = 0;
    if (pair->to_client.convert(reinterpret_cast<uint8_t*>(converted), sizeof converted, &out,
                                reinterpret_cast<const uint8_t*>(body), length) <= CONV_STATUS_INVALID) {
      body = converted;
      length = static_cast<uint32_t>(out);
    }
  }
  // Matters for unconverted text, which can be longer than the limit; converted text already fits
  // its buffer.
  if (length > NATIVE_TEXT_LIMIT) length = NATIVE_TEXT_LIMIT;
  if (!put(NATIVE_ITEM_TEXT, body, length)) return 0;
  // Flushed at once, unlike the other items, which stay with the stream until the answer is
  // finished.
  return session_ != nullptr && stream_flush_partial(session_) == 0 ? 1 : 0;
}

// Nineteen bytes are filled: the code in 0 to 3, then three five-character states at 4, 9 and 14.
// A nonzero user_code replaces the row's own code.
int NativeChannel::put_error_record(const ErrorTableRow* row, int32_t user_code) {
  uint8_t record[NATIVE_ERROR_RECORD_SIZE];
  le32_put(record, static_cast<uint32_t>(user_code != 0 ? user_code : row->sql_code));
  put_code5(record + 4, row->sqlstate);
  // The row's two further codes (runtime/error_table.h): the legacy state, the class state.
  put_code5(record + 9, row->legacy_state);
  put_code5(record + 14, row->class_state);
  return put(NATIVE_ITEM_ERROR, record, sizeof record);
}

// Item order: a server-failing item if the server state is not success, the error record, the
// text, then on request the arguments. Each write is tested, so a broken link stops the sequence.
int NativeChannel::put_error(const ErrorState* state, bool with_arguments) {
  const ErrorTableRow* row = err_state_row(state);
  if (g_server_state.load(std::memory_order_acquire) != ERR_SUCCESS && !put_empty_item(NATIVE_ITEM_SERVER_FAILING)) {
    return 0;
  }
  if (!put_error_record(row, 0)) return 0;
  char text[NATIVE_TEXT_LIMIT + 1];
  const int length = message_text(row->message, text, sizeof text, state->args, state->arg_used);
  // A length of 0 or less still sends a text item, so the record is always followed by one.
  if (!put(NATIVE_ITEM_TEXT, text, static_cast<uint32_t>(length > 0 ? length : 0))) return 0;
  if (!with_arguments) return 1;
  const char* at = state->args;
  // Clamped to the size of the area, so a larger arg_used can't carry the scan beyond it.
  const char* end = state->args + (state->arg_used <= ERR_ARG_AREA_SIZE ? state->arg_used : ERR_ARG_AREA_SIZE);
  while (at < end) {
    const char* stop = static_cast<const char*>(std::memchr(at, '\0', static_cast<size_t>(end - at)));
    // Arguments lie one after another, each ended by a zero: "ab", 0, "c", 0 with arg_used 5 gives
    // items of 2 and 1 bytes. An empty argument is sent as an empty string, which keeps the
    // positions of the later ones.
    const uint32_t n = static_cast<uint32_t>((stop != nullptr ? stop : end) - at);
    if (!put(NATIVE_ITEM_STRING, at, n)) return 0;
    at += n + 1;
  }
  return put_empty_item(NATIVE_ITEM_END) && put_empty_item(NATIVE_ITEM_END);
}

int NativeChannel::send_error(TaskContext* task) {
  const ErrorState* state = task != nullptr ? &task->error_state : err_current_state();
  // No state and a success row are answered alike, so each call puts either a success item or an
  // error sequence.
  if (state == nullptr || err_state_row(state) == err_row(ERR_SUCCESS)) return put_empty_item(NATIVE_ITEM_SUCCESS);
  return put_error(state, true);
}

int NativeChannel::end_of_request(Connection*, int, int report_txn) {
  TaskContext* task = thr_current_task();
  // The outcome comes first; the transaction state follows it as a separate info item.
  if (!send_error(task)) return 0;
  if (report_txn != 0 && task != nullptr) {
    uint32_t state = 0;
    // Bit 2 wins over bit 3, and only the reported one is cleared, so with both set bit 3 stays
    // for a later request. Bit 4 is reported but kept. Flags 0x14 give state 0x44 and leave 0x10.
    if ((task->request_flags & TXN_STATE_REQ_BIT2) != 0) {
      state |= 0x04;
      task->request_flags &= ~TXN_STATE_REQ_BIT2;
    } else if ((task->request_flags & TXN_STATE_REQ_BIT3) != 0) {
      state |= 0x08;
      task->request_flags &= ~TXN_STATE_REQ_BIT3;
    }
    if ((task->request_flags & TXN_STATE_REQ_BIT4) != 0) state |= 0x40;
    if (state != 0 && !put_info(INFO_KIND_TXN_STATE, state)) return 0;
  }
  return 1;
}

// Puts a one-byte status, 0 or 1, and after a 1 the error itself, without arguments or closing end
// items.
int NativeChannel::send_status(uint32_t error_row, int32_t) {
  const uint8_t failed = error_row == ERR_SUCCESS ? 0 : 1;
  if (!put(NATIVE_ITEM_STATUS, &failed, 1)) return 0;
  if (failed == 0) return 1;
  ErrorState state;
  // A row number outside the table is reported as ERR_FATAL, which keeps the lookup in range.
  state.row = err_row(error_row < ERROR_TABLE_ROWS ? error_row : uint32_t{ERR_FATAL});
  return put_error(&state, false);
}

int NativeChannel::send_prepared(uint16_t entries, uint8_t kind_flag) {
  // With no entries and no flag there is nothing to tell, and leaving the item out counts as
  // success.
  if (entries == 0 && kind_flag == 0) return 1;
  uint8_t data[4];
  le16_put(data, entries);
  data[2] = 0;
  data[3] = kind_flag;
  return put(NATIVE_ITEM_PREPARED, data, sizeof data);
}

int NativeChannel::send_dtc_answer(const ClientRequest* answer, int) {
  if (answer == nullptr || answer->data == nullptr) return put_empty_item(NATIVE_ITEM_DTC_ANSWER);
  return put(NATIVE_ITEM_DTC_ANSWER, answer->data, answer->length);
}

int NativeChannel::send_login_token(const uint32_t* value, const void* first, uint32_t first_length,
                                    const void* second, uint32_t second_length) {
  uint8_t v[4];
  // Three items with the same code follow each other: the number, the first part, the second part.
  // Their order is all that tells them apart, and a failed write stops the rest.
  le32_put(v, value != nullptr ? *value : 0);
  return put(NATIVE_ITEM_LOGIN_TOKEN, v, sizeof v) && put(NATIVE_ITEM_LOGIN_TOKEN, first, first_length) &&
         put(NATIVE_ITEM_LOGIN_TOKEN, second, second_length);
}

// Puts the describe item, then the user type if there is one, then the column name. The data of
// the first depends on the type's layout in kTypes.
int NativeChannel::describe_column(const ColumnDescription& column) {
  const NativeTypeItems* row = native_type_items(column.type);
  if (row == nullptr || row->describe_item == 0) return 0;
  uint8_t data[6];
  uint32_t length = 0;
  switch (row->layout) {
    case 2:
      // The field has four bytes, but only the low 16 bits of the length are sent: 70000 would go
      // out as 4464.
      le32_put(data, column.length & 0xFFFFu);
      le16_put(data + 4, column.column_flags);
      length = 6;
      break;
    case 3:
      le16_put(data, column.column_flags);
      data[2] = column.precision;
      data[3] = column.scale;
      length = 4;
      break;
    default:
      le16_put(data, column.column_flags);
      length = 2;
      break;
  }
  if (!put(row->describe_item, data, length)) return 0;
  if (column.user_type != nullptr && column.user_type[0] != '\0' &&
      !put(NATIVE_ITEM_USER_TYPE, column.user_type, static_cast<uint32_t>(std::strlen(column.user_type)))) {
    return 0;
  }
  // Either of these two flag bits leaves the name item out, so the description ends here.
  if ((column.description_flags & 0x6u) != 0) return 1;
  // A null name gets length 0 and still sends a string item, so the client can count on one when
  // neither flag is set.
  uint32_t name_length = column.name != nullptr ? column.name_length : 0;
  if (name_length > ITEM_DATA_MAX) name_length = ITEM_DATA_MAX;
  return put(NATIVE_ITEM_STRING, column.name, name_length);
}

int NativeChannel::put_null(int, int32_t) {
  // A null has no row position to send along, so attribute mode refuses it: the error is raised
  // and 1 returned, as with a refused value.
  if (attribute_mode_) {
    err_raise(ERR_ROW_ATTRIBUTE_MODE);
    return 1;
  }
  return put_empty_item(NATIVE_ITEM_NULL);
}

int NativeChannel::put_empty(int) {
  if (attribute_mode_) {
    err_raise(ERR_ROW_ATTRIBUTE_MODE);
    return 1;
  }
  return put_empty_item(NATIVE_ITEM_EMPTY);
}

// Reads before it writes: the client's next parameter description decides the form and the largest
// size of the answer.
int NativeChannel::put_text(const void* data, uint32_t length) {
  ParamDesc desc;
  if (!read_param_desc(&desc)) {
    err_raise(ERR_CLIENT_READ);
    return 0;
  }
  // The client wants no data for this item or there is none to give; nothing is written, but the
  // description has been consumed.
  if ((desc.flags & PARAM_FLAG_EMPTY) != 0 || data == nullptr) return 1;
  const NativeTypeItems* row = native_type_items(desc.type);
  if (row == nullptr) {
    err_raise(ERR_CLIENT_READ);
    return 0;
  }
  // Text can't be put into a fixed-size type, so the client gets an empty item in its place.
  if (row->fixed_size != 0) return put_empty_item(NATIVE_ITEM_EMPTY);
  uint32_t n = length;
  // Cuts to the room the client described and sends the true length first: 300 bytes for a room of
  // 255 give a full length of 300, then 255 bytes.
  if (n > desc.length) {
    n = desc.length;
    uint8_t full[4];
    le32_put(full, length);
    if (!put(NATIVE_ITEM_FULL_LENGTH, full, sizeof full)) return 0;
  }
  return put(row->value_item, data, n);
}

int NativeChannel::cursor_handle(uint32_t handle) {
  uint8_t data[4];
  le32_put(data, handle);
  return put(NATIVE_ITEM_CURSOR_HANDLE, data, sizeof data);
}

int NativeChannel::statement_handle(uint32_t handle) {
  uint8_t data[4];
  le32_put(data, handle);
  return put(NATIVE_ITEM_STATEMENT_HANDLE, data, sizeof data);
}

// Four little-endian bytes under the same item code that read_handle_item accepts, so a client can
// send the handle back as it got it.
int NativeChannel::connection_handle(uint32_t handle) {
  uint8_t data[4];
  le32_put(data, handle);
  return put(NATIVE_ITEM_CONNECTION_HANDLE, data, sizeof data);
}

int NativeChannel::end_of_batch() {
  reading_request_ = false;
  if (session_ == nullptr) return 0;
  for (;;) {
    bool retry = false;
    // Flushes the answer; stream_send_result judges the outcome and may ask for another attempt,
    // for which the flush is called afresh. The request is closed for reading first, so the next
    // item read opens a new one.
    const int32_t r = stream_send_result(session_, stream_flush(session_), &retry);
    if (!retry) return r == STREAM_OK ? 1 : 0;
  }
}

int NativeChannel::cancel_ack() {
  reading_request_ = false;
  if (session_ == nullptr) return 0;
  for (;;) {
    const int32_t r = stream_end_request_after_cancel(session_);
    // 0 and 1 both mean the cancel is settled. Other results go through stream_send_result, and
    // unless it asks for a retry the acknowledgement has failed.
    if (r == 0 || r == 1) return 1;
    bool retry = false;
    stream_send_result(session_, r, &retry);
    if (!retry) return 0;
  }
}

// ---- The factory ----------------------------------------------------------------------------

ClientChannel* comm_create_channel(SessionStream* session, int channel_type) {
  if (channel_type == static_cast<int>(PROTOCOL_TDS)) return comm_create_tds_channel(session);
  if (channel_type != static_cast<int>(PROTOCOL_NATIVE)) return nullptr;
  auto* channel = new NativeChannel();
  channel->attach_session(session);
  return channel;
}

void comm_destroy_channel(ClientChannel* channel) { delete channel; }

void comm_install_channel_factory(ProtocolSettings* settings) {
  // Set as a pair, so that a channel is deleted by the same layer that allocated it.
  settings->create_channel = comm_create_channel;
  settings->destroy_channel = comm_destroy_channel;
}
