// The TDS protocol trace: a readable account of what a TdsChannel receives and sends, one
// record per event, written to the message log (msg_print_line) a line at a time.
//
// A record starts with the header "TDS[<session>] " followed by the caption text (the TDS
// message registry, tds_login_registry.h) and its details. Bytes below 0x20 are written as "\x" and two
// upper-case hexadecimal digits; a line holds at most 500 characters and goes on in the next.
// The login record is traced without its password (tds_trace_login takes no password
// argument at all); login texts and request texts are never traced while the login request
// is current.
//
// Thread-safety: a trace belongs to its channel (one task at a time); the sink is set once
// (tests: in a fixture, removed after).
#pragma once

#include <cstddef>
#include <cstdint>

struct TdsFormatList;
struct TdsColumnFormat;
struct TdsCursor;
struct TdsDynamicStatement;

inline constexpr size_t TDS_TRACE_LINE_LIMIT = 500;

class TdsTrace {
 public:
  TdsTrace() = default;
  ~TdsTrace() { tds_trace_set(false); }
  TdsTrace(const TdsTrace&) = delete;
  TdsTrace& operator=(const TdsTrace&) = delete;

  // On allocates the line buffer (on failure the trace stays off); off frees it.
  void tds_trace_set(bool on);
  bool on() const { return line_ != nullptr; }
  void set_session(uint32_t number) { session_ = number; }

  void tds_trace_bytes(const void* data, size_t n);
  void tds_trace_char(char c);
  void tds_trace_text(const char* text);
  void tds_trace_number(int64_t n);
  // A message of the TDS registry with its argument, at most 240 bytes.
  void tds_trace_message(int number, const char* argument);
  void tds_trace_flush();

  // Records.
  void tds_trace_event(int caption);
  void tds_trace_event_args(int caption, const char* argument);
  void tds_trace_request_text(int caption, const void* text, size_t length, uint64_t deferred_length);
  void tds_trace_login(const char* user, const char* application, const char* host, const char* host_process,
                       const char* charset, uint8_t version);
  void tds_trace_format(const TdsFormatList& list);
  // A value in the engine's form (host-order integers and floats, a PackedDecimal for money
  // and decimals, a Timestamp64 or DateTime32 for dates and times): nothing for NULL or
  // empty values; integers in decimal (8-byte ones in hexadecimal), floating point in decimal,
  // money and decimals as signed decimal text, dates and times by the registry's picture,
  // character data quoted, other data in hexadecimal.
  void tds_trace_value(const TdsColumnFormat& column, const void* data, size_t length);
  // A value read from the client (a parameter): the caption and the quoted bytes.
  void tds_trace_value_data(const void* data, size_t length);
  // A format token as it goes out: the caption by the list's kind and the column count.
  void tds_trace_format_header(const TdsFormatList& list);
  // A text or image value's 16-byte attribute record in hexadecimal, then the words for the
  // flags (TDS_TRACE_FLAG_*).
  void tds_trace_value_attributes(const TdsColumnFormat& column, const uint8_t* record, unsigned flags);
  // An option command: its number, the option's name and the argument bytes (quoted).
  void tds_trace_option(unsigned command, unsigned option, const uint8_t* argument, size_t length);
  // A cursor command: the cursor's quoted name, the caption, and for a declare or an options
  // change whether it is read-only, updatable or neither.
  void tds_trace_cursor(int caption, const TdsCursor& cursor);
  // The rows per fetch a cursor was given.
  void tds_trace_cursor_rows(const TdsCursor& cursor, uint32_t count);
  // A dynamic-statement command: the statement's quoted id and the caption.
  void tds_trace_dynamic(int caption, const TdsDynamicStatement& statement);

 private:
  void header(int caption, const char* argument);
  void end_record();
  char* line_ = nullptr;
  size_t used_ = 0;
  uint32_t session_ = 0;
};

// Where trace lines go: msg_print_line unless a sink is installed (nullptr restores it).
using TdsTraceSink = void (*)(const char* line);
void tds_set_trace_sink(TdsTraceSink sink);

// Flags of tds_trace_value_attributes.
inline constexpr unsigned TDS_TRACE_FLAG_NULL = 1;
inline constexpr unsigned TDS_TRACE_FLAG_EMPTY = 2;
inline constexpr unsigned TDS_TRACE_FLAG_PADDED = 4;

// Trace captions (numbers of the TDS message registry).
enum TdsTraceCaption : int {
  TDS_TRACE_ATTACHED = 6526,
  TDS_TRACE_FINAL_DONE = 6528,
  TDS_TRACE_LOGIN = 6529,
  TDS_TRACE_CAPABILITIES = 6530,
  TDS_TRACE_LOGOUT = 6531,
  TDS_TRACE_SQL_TEXT = 6521,
  TDS_TRACE_ERROR_TEXT = 6535,
  TDS_TRACE_CANCEL = 6563,
  TDS_TRACE_VERSION = 6576,
  TDS_TRACE_LOGIN_RECORD = 6579,
  TDS_TRACE_MESSAGE_TEXT = 6581,
  TDS_TRACE_WARNING = 6583,
  TDS_TRACE_PROTOCOL_ERROR = 6562,
  TDS_TRACE_ROW_FORMAT = 6498,
  TDS_TRACE_PARAM_FORMAT = 6499,
  TDS_TRACE_STATUS_FORMAT = 6500,
  TDS_TRACE_KEY_FORMAT = 6574,
  TDS_TRACE_ROW_FORMAT_SENT = 6501,
  TDS_TRACE_PARAM_FORMAT_SENT = 6502,
  TDS_TRACE_STATUS_FORMAT_SENT = 6503,
  TDS_TRACE_KEY_FORMAT_SENT = 6575,
  TDS_TRACE_NO_ARGUMENT = 6568,
  TDS_TRACE_UNKNOWN_OPTION = 6580,
  TDS_TRACE_ATTRIBUTES = 6570,
  TDS_TRACE_NULL_WORD = 6571,
  TDS_TRACE_EMPTY_WORD = 6572,
  TDS_TRACE_PADDED_WORD = 6573,
  TDS_TRACE_LONG_TEXT = 6504,
  TDS_TRACE_VALUE = 6505,
  TDS_TRACE_BYTES = 6506,
  TDS_TRACE_UNNAMED = 6534,
  TDS_TRACE_CURSOR = 6507,
  TDS_TRACE_OPTION = 6569,
  TDS_TRACE_DYNAMIC = 6508,
  TDS_TRACE_CURSOR_CLOSE = 6509,
  TDS_TRACE_CURSOR_DELETE = 6510,
  TDS_TRACE_CURSOR_FETCH = 6511,
  TDS_TRACE_CURSOR_INFO = 6512,
  TDS_TRACE_CURSOR_OPEN = 6513,
  TDS_TRACE_CURSOR_UPDATE = 6514,
  TDS_TRACE_CURSOR_DECLARE = 6515,
  TDS_TRACE_DYNAMIC_PREPARE = 6516,
  TDS_TRACE_DYNAMIC_EXECUTE = 6517,
  TDS_TRACE_DYNAMIC_DEALLOCATE = 6518,
  TDS_TRACE_DYNAMIC_DESCRIBE_INPUT = 6519,
  TDS_TRACE_DYNAMIC_DESCRIBE_OUTPUT = 6520,
  TDS_TRACE_PROCEDURE_NAME = 6523,
  TDS_TRACE_CURSOR_ON_DYNAMIC = 6525,
  TDS_TRACE_NO_NAME = 6564,
  TDS_TRACE_ROWS_PER_FETCH = 6565,
  TDS_TRACE_CURSOR_DEALLOCATE = 6578,
  TDS_TRACE_READ_ONLY = 7812,
  TDS_TRACE_UPDATABLE = 7813,
  TDS_TRACE_NEITHER = 7815,
};
