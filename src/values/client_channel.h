// ClientChannel: the engine's only reader of client requests and only writer of replies.
//
// Every communication session carries one channel, made by the channel factory of the
// protocol settings from the session's protocol (the native channel of src/comm for
// protocol 1, the TDS channel for protocol 2); the Server embeds one channel of this base
// class, the default channel, for connections without a session: it answers every
// operation with the defaults below and sends nothing. A RelayChannel (server/
// client_channel_relay.h) lets a statement that runs its work on another task send its
// messages through the connection's real channel.
//
// The channel also owns the connection's character-set conversion state: the client's
// character set, the converter pair between it and the database's set, and the policy that
// decides whether a lossy conversion is ignored, warned about or refused.
//
// Results: 1 success, 0 failure (a failed write means the session failed; the caller
// records error 460 where it needs an error); reads answer stream results (0 ok, 3 failure,
// 6 connection lost, 7 cancelled).
//
// The value layer, the lowest user, declares the class: values move through the first group
// of operations (long values read in pieces, conversion judgement, short, long and fixed-form
// values sent). The value layer's names stand for these operations of the request service:
// read_long_first_length = begin_long_read, read_bytes = read_long_chunk, next_piece_length
// = next_chunk, end_long_value = end_long_read (the end of a value *read*), send_short_value
// = put_value of a text or binary value, send_piece = put_long_chunk, end_long_send = the end
// of a value *sent*, client_converters = converter, judge_conversion = report_conversion.
// put_value sends every other value in its wire form.
//
// The defaults of the base class that are not trivial (message text, character-set
// selection, the conversion policy, the answer without a connection, the connection-string
// parse) are defined by the request service (server/client_channel.cpp).
//
// Thread-safety: a channel belongs to the task serving its connection; nothing is locked.
#pragma once

#include <cstdint>

#include "runtime/connection_services.h"
#include "runtime/server_services.h"

struct Connection;
struct Database;
struct ExprNode;
struct OptionSet;
struct ConverterPair;
struct CharsetEntry;
struct SessionStream;
struct StringVector;
struct TaskContext;

// Where a long value sent from a column lives, so that a protocol may fetch the rest of it
// later; all zero for values that are not column references. `locator` is set when the row
// has a long-value locator of its own (a stored base table's row, the one TEXTPTR gives):
// a temporary file, a view or a work table has a position but no locator.
struct ValueRowPosition {
  uint32_t table_id;
  uint32_t page;    // row locator: page number
  uint8_t slot;     // row locator: slot
  uint16_t column;
  bool locator;
};

// One client request as read from a channel: the bytes belong to the channel's receive
// buffer and stay valid until the next read from the channel.
struct ClientRequest {
  const uint8_t* data = nullptr;  // none for an empty request
  uint16_t length = 0;            // 0 for an empty request or one whose data is in the long form
  uint8_t type = 0;               // the request type (request_types.h); 57 = no request
};
// The length of a text request whose text follows in the long form.
inline constexpr uint16_t CLIENT_REQUEST_LONG_FORM = 251;
// The request type that means "no request was read" (the default channel's answer).
inline constexpr uint8_t CLIENT_REQUEST_NONE = 57;

// Flags of a parameter description and of a parameter value.
inline constexpr uint32_t PARAM_FLAG_NULL = 0x1;       // value: NULL
inline constexpr uint32_t PARAM_FLAG_EMPTY = 0x2;      // value: empty; description: no data wanted
inline constexpr uint32_t PARAM_FLAG_NONE_LEFT = 0x4;  // no more parameters
inline constexpr uint32_t PARAM_FLAG_MORE = 0x8;       // value: a status item (more follows)

// The client's description of one parameter.
struct ParamDesc {
  uint32_t length = 0;
  uint32_t flags = 0;
  uint16_t number = 0;
  uint8_t type = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
};

// One parameter value read from the client. `data` points into the channel (its receive
// buffer or a scratch of its own) until the next read.
struct ParamValue {
  const void* data = nullptr;
  uint32_t length = 0;
  uint32_t full_length = 0;
  uint32_t flags = 0;
  uint8_t type = 0;
};

// One result or parameter column as describe_column sends it.
struct ColumnDescription {
  uint32_t number = 0;
  const char* name = nullptr;
  uint32_t name_length = 0;
  const char* table_name = nullptr;
  const char* owner_name = nullptr;
  const char* base_name = nullptr;
  uint8_t type = 0;
  const char* user_type = nullptr;  // the name of the column's user-defined type, or none
  uint16_t column_flags = 0;        // bit 0 nullable
  uint32_t length = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  uint32_t description_flags = 0;   // bit 1 or bit 2: no column name
};

// The conversion policy's positions (set_conversion_policy).
inline constexpr int CHANNEL_POLICY_SIZE = 4;
// Directions of report_conversion.
inline constexpr int CHANNEL_RECEIVED = 1;
inline constexpr int CHANNEL_SENT = 2;

class ClientChannel {
 public:
  ClientChannel();
  virtual ~ClientChannel();
  // A copy takes the character sets, policy and client version, never the converter
  // (owned by one channel; the copy rebuilds its own with update_conversion).
  ClientChannel(const ClientChannel& other);
  ClientChannel& operator=(const ClientChannel& other);

  // ---- Values (the value layer's operations) --------------------------------------------
  // Receiving a long value. Every operation answers nonzero on success.
  // The length of the first piece of the value being read.
  virtual int read_long_first_length(uint32_t* length) { *length = 0; return 1; }
  // Reads at most `room` bytes of the current piece; *count = 0 ends the piece.
  virtual int read_bytes(void*, uint32_t, uint32_t* count) { *count = 0; return 1; }
  // The length of the next piece; 0 when the value has no more pieces.
  virtual int next_piece_length(uint32_t* length) { *length = 0; return 1; }
  // Ends the value being read; its result is the result of the read.
  virtual int end_long_value() { return 1; }

  // Characters: the connection's pair of converters (client to database and database to
  // client), or none.
  virtual ConverterPair* client_converters() { return converter_; }
  // Whether a conversion that ended with `status` may stand (kind 1: a value read from the
  // client, 2: sent); nonzero to go on. The policy decides (report_conversion).
  virtual int judge_conversion(int kind, int status) { return report_conversion(kind, status); }
  // Reports a length of the given kind for the value being sent (kind 2: converted length).
  virtual void report_length(int, uint32_t) {}

  // Sending values.
  virtual int send_short_value(int, const void*, uint32_t, uint32_t, const ValueRowPosition*) { return 1; }
  virtual int begin_long_value(int, uint32_t, uint32_t, const ValueRowPosition*, int) { return 1; }
  virtual int send_piece(const void*, uint32_t, int) { return 1; }
  virtual int end_long_send(int) { return 1; }
  // One value of a fixed-size or structured form (integers, floats, DateParts, packed
  // BCD decimals); answers the status of the send.
  virtual int put_value(int, const void*, uint32_t, uint32_t, int) { return 1; }

  // ---- Requests --------------------------------------------------------------------------
  // The next request: 0 ok, else the stream's result (3 failure, 6 lost, 7 cancelled).
  virtual int read_request(ClientRequest* request) {
    *request = ClientRequest{nullptr, 0, CLIENT_REQUEST_NONE};
    return 0;
  }
  // The next item of the request, whatever its code: its code, data length and data.
  virtual int read_raw_item(uint8_t* code, uint32_t* length, const uint8_t** data) {
    *code = 0;
    *length = 0;
    *data = nullptr;
    return 0;
  }
  virtual int read_item(ClientRequest* item) {
    *item = ClientRequest{nullptr, 0, CLIENT_REQUEST_NONE};
    return 1;
  }
  // A number sent with the request (at least two bytes of data). A channel whose protocol
  // sends none (TDS: a dynamic statement's prepare has no options word) answers 0.
  virtual int read_number_item(int32_t* value) {
    *value = 0;
    return 1;
  }
  // A string item as a new heap text (mem_free), none for an empty one.
  virtual int read_string_item(char** text) { *text = nullptr; return 0; }
  virtual int read_cursor_name(char** text, int* owned) {
    *text = nullptr;
    *owned = 0;
    return 0;
  }
  // Two string items; a string that is empty or longer than 250 bytes gives none.
  int read_two_strings(char** first, char** second);
  virtual int read_data_item(ClientRequest* item) {
    *item = ClientRequest{};
    return 0;
  }
  virtual int expect_end() { return 1; }
  virtual int read_param_desc(ParamDesc* desc) {
    *desc = ParamDesc{};
    desc->flags = PARAM_FLAG_NONE_LEFT;
    return 1;
  }
  virtual int read_param_value(ParamValue* value, uint16_t* number) {
    *value = ParamValue{};
    value->flags = PARAM_FLAG_NONE_LEFT;
    *number = 0;
    return 1;
  }
  virtual int read_one_value(ParamValue* value) {
    *value = ParamValue{};
    value->flags = PARAM_FLAG_NONE_LEFT;
    return 1;
  }
  // The readers the login uses: a 4-byte handle item (code 133), the connection-string
  // item (code 138), the application item (17 or 18, 64 to 250 bytes; *integrated set for
  // 18). Failure when the next item is not of the kind.
  virtual int read_handle_item(uint32_t* value) { *value = 0xFFFFFFFFu; return 0; }
  virtual int read_login_text_item(const uint8_t** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    return 0;
  }
  virtual int read_application_item(char** text, int* integrated) {
    *text = nullptr;
    *integrated = 0;
    return 0;
  }
  // Parses a connection-parameter text into `out` (runtime/parameter_string.h).
  virtual int parse_parameters(const char* text, uint32_t length, StringVector* out);

  // ---- Replies ---------------------------------------------------------------------------
  virtual int own_answer() { return 1; }
  virtual int put_info64(uint8_t, uint32_t, uint32_t) { return 1; }
  virtual int put_info(uint8_t, uint32_t) { return 1; }
  virtual int flush() { return 1; }
  virtual int completion(uint8_t, int32_t, int32_t) { return 1; }
  virtual int send_message(uint8_t, int32_t, const char*) { return 1; }
  virtual int end_of_request(Connection*, int, int) { return 1; }
  virtual int send_error(TaskContext*) { return 1; }
  virtual int login_result(int) { return 1; }
  virtual void set_option_a(bool) {}
  virtual void set_option_b(bool) {}
  virtual void attach_session(SessionStream*) {}
  virtual int send_prepared(uint16_t, uint8_t) { return 1; }
  virtual void set_cursor_options(int) {}
  virtual int send_dtc_answer(const ClientRequest*, int) { return 1; }
  virtual int send_login_token(const uint32_t*, const void*, uint32_t, const void*, uint32_t) { return 1; }
  virtual int begin_rows(int, int32_t) { return 1; }
  virtual int describe_column(const ColumnDescription&) { return 1; }
  virtual int end_description() { return 1; }
  virtual int put_null(int, int32_t) { return 1; }
  virtual int put_empty(int) { return 1; }
  virtual int put_text(const void*, uint32_t) { return 1; }
  virtual int return_status(int32_t) { return 1; }
  virtual int send_status(uint32_t, int32_t) { return 1; }
  virtual int end_result() { return 1; }
  virtual int cursor_handle(uint32_t) { return 1; }
  virtual int cursor_handle2(uint32_t handle) { return cursor_handle(handle); }
  virtual int statement_handle(uint32_t) { return 1; }
  virtual int connection_handle(uint32_t) { return 1; }
  virtual int error_pending(int) { return 1; }
  virtual int end_of_batch() { return 1; }
  virtual bool input_exhausted() { return true; }
  virtual const char* protocol_name() { return "none"; }
  virtual int32_t query_value(int32_t question) { return question == 2 ? 1 : 2147483647; }
  virtual bool query_capability(int32_t question) { return question == 0; }
  virtual void set_cursor_positioning(int, int) {}
  virtual int cancel_ack() { return 1; }
  virtual void begin_attribute_mode() {}
  virtual void end_attribute_mode() {}

  // ---- Session facts and characters -------------------------------------------------------
  virtual void set_client_version(uint8_t version, int16_t level) {
    protocol_version_ = version;
    protocol_level_ = level;
  }
  virtual void client_version(uint8_t* version, int16_t* level) {
    *version = protocol_version_;
    *level = protocol_level_;
  }
  virtual const CharsetEntry* client_charset() { return client_charset_; }
  virtual CharsetRegistry* charset_table() { return charset_table_; }
  virtual void set_client_charset(const CharsetEntry* entry) { client_charset_ = entry; }
  // Rebuilds the converter for the database's character set.
  virtual void update_conversion(Database* database);
  virtual ConverterPair* converter() { return converter_; }
  // Sets the four policy characters from a text (none: "iiii").
  virtual void set_conversion_policy(const char* text);
  // Applies the policy to one conversion outcome (direction CHANNEL_RECEIVED or
  // CHANNEL_SENT): 1 to go on (an error may now be pending), 0 for outcomes above 5.
  virtual int report_conversion(int direction, int outcome);
  // Sends the task's current error (the server's state when none is pending) as a whole
  // answer of its own: error_pending, send_error, end_of_batch.
  virtual int error_without_connection(TaskContext* task);

  // The client names its character set (request service): errors 14 and 12.
  void select_charset(const char* name);
  // The text of a message number for the client, formatted with the NUL-separated
  // arguments; answers the length written.
  int message_text(uint32_t message, char* output, int size, const char* args, int args_length);
  // The policy characters (for tests and the connection's properties).
  const char* conversion_policy() const { return policy_; }

 protected:
  void free_converter();

  const CharsetEntry* client_charset_ = nullptr;
  CharsetRegistry* charset_table_ = nullptr;
  ConverterPair* converter_ = nullptr;  // owned; none when no conversion is needed
  char policy_[CHANNEL_POLICY_SIZE + 1] = {'i', 'i', 'i', 'i', '\0'};
  uint8_t protocol_version_ = 0;
  int16_t protocol_level_ = 0;
};

// conn_client_channel, conn_option_set and conn_client_blank_padding:
// runtime/connection_services.h; srv_converts_characters, srv_charset_registry and
// srv_charset: runtime/server_services.h.
