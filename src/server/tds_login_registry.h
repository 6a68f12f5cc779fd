// The TDS login registry: every fixed name, keyword and capability mask of the TDS login
// that is ours to choose, in one place (tds_login_registry.cpp documents the choices).
//
// Thread-safety: constant tables, read-only.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int TDS_CAPABILITY_MASK_BYTES = 9;

// Client program names (the 10-byte program-name field of the login record) and the kind
// each selects; any other name is kind 0. Kind 1 is every TDS 4.6 login.
struct TdsClientProgram {
  const char* name;
  uint8_t kind;
};
inline constexpr int TDS_CLIENT_PROGRAM_COUNT = 4;
extern const TdsClientProgram g_tds_client_programs[TDS_CLIENT_PROGRAM_COUNT];
// The program kind whose remote-password area carries connection parameters.
inline constexpr uint8_t TDS_PROGRAM_KIND_PARAMETERS = 3;

// The two application names that, contained in a TDS 4.2 login's application name, select
// login version 2 (a 567-byte record).
extern const char* const g_tds_version2_applications[2];

// The server program name of the LOGINACK token: exactly 24 bytes.
inline constexpr size_t TDS_SERVER_PROGRAM_NAME_SIZE = 24;
extern const uint8_t g_tds_server_program_name[TDS_SERVER_PROGRAM_NAME_SIZE];
inline constexpr uint8_t TDS_SERVER_PROGRAM_VERSION[4] = {8, 0, 0, 0};

// Keywords of the login text (the connection-parameter keywords of the user, password and
// server name entries, runtime/parameter_string.cpp).
extern const char* const g_tds_user_keyword;      // 4 characters
extern const char* const g_tds_password_keyword;  // 5 characters, starts with ';'
extern const char* const g_tds_server_keyword;    // 5 characters, starts with ';'

// Capability masks (9 bytes, byte 0 first as stored; response bit n lies in byte 8 - n / 8).
extern const uint8_t g_tds_fixed_request_mask[TDS_CAPABILITY_MASK_BYTES];   // versions 1 to 3
extern const uint8_t g_tds_fixed_response_mask[TDS_CAPABILITY_MASK_BYTES];  // versions 1 to 3
extern const uint8_t g_tds_supported_request_mask[TDS_CAPABILITY_MASK_BYTES];
extern const uint8_t g_tds_refused_response_mask[TDS_CAPABILITY_MASK_BYTES];

// Protocol-message numbers of the login.
inline constexpr int TDS_PROTO_BAD_VERSION = 6556;   // unsupported TDS version (severity 3)
// A login record or capability token whose lengths do not hold (severity 4: the session
// ends): our choice is the message of an unsupported version, made fatal.
inline constexpr int TDS_PROTO_BAD_LOGIN = 6556;
inline constexpr int TDS_SEVERITY_LOGIN_REFUSED = 3;
inline constexpr int TDS_SEVERITY_FATAL = 4;

// The packet size a login gets when its text is empty, 0, too long, or above the limit.
inline constexpr uint32_t TDS_MAX_LOGIN_PACKET_SIZE = 512;

// ---- TDS protocol messages ------------------------------------------------------------------
// The texts of the channel's protocol messages, numbered in a code space of their own (these
// numbers are not message-catalog numbers: the catalog uses part of the range for month
// names). A text holds at most one argument, written where "%1" stands.
struct TdsMessageText {
  int number;
  const char* text;
};
inline constexpr int TDS_MSG_PROTOCOL_ERROR = 6533;      // prefix of every protocol error
inline constexpr int TDS_MSG_UNKNOWN_MESSAGE = 6561;     // a message without text
inline constexpr int TDS_MSG_QUEUE_EMPTY = 6538;
inline constexpr int TDS_MSG_OUT_OF_MEMORY = 6540;
inline constexpr int TDS_MSG_UNKNOWN_TOKEN = 6554;
inline constexpr int TDS_MSG_UNKNOWN_PACKET = 6555;
inline constexpr int TDS_MSG_ERROR_PREFIX = 6532;        // class 11 and above, with the SQL code
inline constexpr int TDS_MSG_WARNING_PREFIX = 10333;     // below class 11, with the SQL code
inline constexpr int TDS_MSG_NO_CURSOR_ID = 6541;
inline constexpr int TDS_MSG_CURSOR_ID_EXISTS = 6542;
inline constexpr int TDS_MSG_NO_CURSOR_NAME = 6543;
inline constexpr int TDS_MSG_CURSOR_NAME_EXISTS = 6544;
inline constexpr int TDS_MSG_NO_DYNAMIC = 6545;
inline constexpr int TDS_MSG_DYNAMIC_EXISTS = 6546;
inline constexpr int TDS_MSG_BAD_FETCH_TYPE = 6557;
inline constexpr int TDS_MSG_BAD_CURINFO = 6558;
inline constexpr int TDS_MSG_BAD_DYNAMIC_TYPE = 6559;
inline constexpr int TDS_MSG_CURINFO_NO_CURSOR = 6560;
inline constexpr int TDS_MSG_NOT_UPDATABLE = 6584;
// Our own: a procedure, table or column name a client sends that cannot be an identifier,
// and a token whose own lengths do not hold.
inline constexpr int TDS_MSG_NOT_A_NAME = 6585;
inline constexpr int TDS_MSG_BAD_TOKEN = 6586;
// Our own: a bulk-copy record whose lengths, counts or offsets do not hold (severity 3).
inline constexpr int TDS_MSG_BAD_BULK_RECORD = 6587;
inline constexpr int TDS_MSG_NEGATIVE_ABSOLUTE = 6947;
inline constexpr int TDS_MSG_FETCH_TYPE_NOT_NEXT = 6948;
inline constexpr int TDS_MSG_CURSOR_OPTIONS = 7814;
inline constexpr int TDS_MSG_ONE_ROW_FETCH = 7816;
// Bulk copy: the phrase a LANGUAGE text starts with (11 characters, any case), the column
// query around the quoted table name, the name of the bulk-copy record (12 characters), the
// insert statement's pieces, the 12 column names of the description result, and the text of
// error 413 for a bulk copy that names no table (or a table whose columns have no bulk row
// form the channel reads).
inline constexpr const char* TDS_BULK_PHRASE = "insert bulk";
inline constexpr const char* TDS_BULK_QUERY_PREFIX = "select * from ";
inline constexpr const char* TDS_BULK_QUERY_SUFFIX = " where 1 = 0";
inline constexpr const char* TDS_BULK_RECORD_NAME = "#bulk_record";
inline constexpr const char* TDS_BULK_INSERT_PREFIX = "insert into ";
inline constexpr const char* TDS_BULK_INSERT_VALUES = " values (";
extern const char* const g_tds_bulk_columns[12];
inline constexpr const char* TDS_BULK_NO_TABLE = "bulk copy without a table name";
inline constexpr const char* TDS_BULK_NO_ROWS = "bulk copy into text, image or Java columns";
// Option commands (OPTIONCMD): the TDS option numbers below 38 that name an engine option.
// Kinds: 2 a switch (the words for on and off), 4 a day of the week, 5 a date order, 6 an
// isolation level. The value length is the byte count of an inquiry's answer.
struct TdsOptionEntry {
  uint8_t number;           // TDS option number
  const char* name;         // the engine option it sets (a `set temporary option` name)
  uint8_t kind;
  uint8_t value_length;
  const char* default_text;
};
inline constexpr int TDS_OPTION_COUNT = 6;
// The text-size option (kind 3, a 4-byte integer): set through the second dialect's SET
// (TDS_TEXT_SIZE_STATEMENT and the number), not a `set temporary option`.
inline constexpr uint8_t TDS_OPTION_TEXT_SIZE = 2;
inline constexpr const char* TDS_TEXT_SIZE_STATEMENT = "set textsize ";
extern const TdsOptionEntry g_tds_options[TDS_OPTION_COUNT];
// The entry of a TDS option number, or none.
const TdsOptionEntry* tds_option_entry(uint32_t number);
inline constexpr const char* TDS_WORD_ON = "On";

// The protocol trace's own texts (tds_trace.h): the escape of a control byte (two upper-case
// hexadecimal digits follow), the separator of fields and columns, the prefix of 8-byte
// integers and binary data, the date-time picture (year, month, day, hour on a 12-hour
// clock, minutes; the 8-byte form adds seconds and milliseconds) and the words after it.
inline constexpr const char* TDS_TRACE_ESCAPE = "\\x";
inline constexpr const char* TDS_TRACE_SEPARATOR = ", ";
inline constexpr const char* TDS_TRACE_HEX_PREFIX = "0x";
inline constexpr const char* TDS_TRACE_DATE_PICTURE = "%04u-%02u-%02u %02u:%02u";
inline constexpr const char* TDS_TRACE_SECONDS_PICTURE = ":%02u.%03u";
inline constexpr const char* TDS_TRACE_AM = "AM";
inline constexpr const char* TDS_TRACE_PM = "PM";
inline constexpr const char* TDS_WORD_OFF = "Off";
// The six date orders, by their TDS number 1 to 6.
extern const char* const g_tds_date_orders[6];
inline constexpr const char* TDS_OPTION_STATEMENT = "set temporary option ";
inline constexpr int TDS_MSG_BAD_OPTION = 6549;          // no such option (3)
inline constexpr int TDS_MSG_BAD_OPTION_COMMAND = 6550;  // command 4 or unknown (3)
inline constexpr int TDS_MSG_OPTION_NO_ARGUMENT = 6551;  // set without a value (3)
inline constexpr int TDS_MSG_BAD_ISOLATION = 6552;       // isolation above 3 (3)
inline constexpr int TDS_MSG_BAD_OPTION_VALUE = 6553;    // a value the kind cannot answer (3)
extern const TdsMessageText g_tds_messages[];
extern const int g_tds_message_count;
// The text of a protocol message, or none.
const char* tds_message_text(int number);

// Error numbers and classes of error-table rows (EED and ERROR tokens): the TDS error number
// of a row is its SQL code made positive (an engine error -559 is TDS error 559, a warning
// 100 stays 100), and its class is the row's severity (10 warning, 16 error, 20 fatal;
// rows without one are sent as class 16 when they are errors and 10 otherwise).
struct ErrorTableRow;
int32_t tds_error_number(const ErrorTableRow* row);
int tds_error_class(const ErrorTableRow* row);
// The SQLSTATE of protocol errors.
inline constexpr const char* TDS_PROTOCOL_SQLSTATE = "08W12";

// The protocol name of each login version (0 none, 1 and 2 TDS 4.2, 3 TDS 4.6, 4 TDS 5.0);
// other versions have the default text.
const char* tds_protocol_name(uint8_t login_version);

// The session-setting batches a login runs on a database older than format 37.
inline constexpr uint16_t TDS_SETTINGS_FORMAT_LIMIT = 37;
extern const char* const g_tds_login_settings[];
extern const int g_tds_login_setting_count;

// The text size of a TDS session (`set textsize`, the channel's query_value): what a
// session starts with, and the largest a setting may give. Long columns (text, image and
// character or binary columns longer than 255 bytes) are described with the session's text
// size as their length and their values are cut to it: a client sizes its row buffers by
// that length, so the default stays modest.
inline constexpr int32_t TDS_DEFAULT_TEXT_SIZE = 32768;
inline constexpr int32_t TDS_MAX_TEXT_SIZE = 2147483647;
