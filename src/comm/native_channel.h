// NativeChannel: the ClientChannel (values/client_channel.h) of the engine's own protocol.
// Requests and replies are items of the connection's SessionStream (stream_items.h): a
// length byte, a code and up to 250 data bytes, with the long form for more. The item
// codes and data layouts of every request and reply are fixed here and written down in
// doc/native-protocol.md; the project's client (client/) is written from that
// document, not from this code.
//
// Bounded input: every item the channel reads for a request lies in the request's own
// message: once the message has been read to its end, a reader fails (the handler answers
// 460) instead of waiting for bytes the client never sends. Every length taken from an
// item is checked against the item before use (a parameter description too short for its
// group, a value without data, a date text that does not parse fail the read).
//
// Thread-safety: used by the task serving the session's slot only (values/client_channel.h).
#pragma once

#include <cstdint>

#include "runtime/date_time.h"
#include "values/client_channel.h"

struct SessionStream;
struct ProtocolSettings;
struct ErrorTableRow;
struct ErrorState;

// Reply item codes.
enum NativeItem : uint8_t {
  NATIVE_ITEM_END = 0,
  NATIVE_ITEM_MESSAGE = 2,
  NATIVE_ITEM_OWN_ANSWER = 10,
  NATIVE_ITEM_APPLICATION = 17,
  NATIVE_ITEM_APPLICATION_INTEGRATED = 18,
  NATIVE_ITEM_LOGIN_TOKEN = 18,
  NATIVE_ITEM_STATEMENT_HANDLE = 29,
  NATIVE_ITEM_PREPARED = 30,
  NATIVE_ITEM_CURSOR_HANDLE = 44,
  NATIVE_ITEM_SERVER_FAILING = 64,
  NATIVE_ITEM_ERROR = 65,
  NATIVE_ITEM_SUCCESS = 66,
  NATIVE_ITEM_INFO = 67,
  NATIVE_ITEM_INFO64 = 68,
  NATIVE_ITEM_PARAM_NUMBER = 70,
  NATIVE_ITEM_PARAM_NO_DATA = 73,
  NATIVE_ITEM_USER_TYPE = 74,
  NATIVE_ITEM_EMPTY = 101,
  NATIVE_ITEM_FULL_LENGTH = 102,
  NATIVE_ITEM_NULL = 103,
  NATIVE_ITEM_ATTRIBUTES = 105,
  NATIVE_ITEM_STATUS = 132,
  NATIVE_ITEM_CONNECTION_HANDLE = 133,
  NATIVE_ITEM_STRING = 134,
  NATIVE_ITEM_TEXT = 135,
  NATIVE_ITEM_DTC_ANSWER = 137,
  NATIVE_ITEM_LOGIN_TEXT = 138,
};
inline constexpr uint32_t NATIVE_ERROR_RECORD_SIZE = 19;
inline constexpr uint32_t NATIVE_TEXT_LIMIT = 2048;
inline constexpr uint32_t NATIVE_APPLICATION_MIN = 64;
inline constexpr uint32_t NATIVE_ATTRIBUTE_RECORD_SIZE = 16;
// The protocol's fixed name (protocol_name).
inline constexpr const char* NATIVE_PROTOCOL_NAME = "Rowan native";

// One data type's items on the wire.
struct NativeTypeItems {
  uint8_t type;
  uint8_t describe_item;   // 0: none
  uint8_t value_item;      // NATIVE_ITEM_EMPTY: cannot be sent
  uint8_t layout;          // 1 flags; 2 length and flags; 3 flags, precision, scale
  uint8_t fixed_size;      // 2, 4, 8 or 14 for fixed forms; 0 bytes as they are; 255 date text
};
// The row of a data type, or none.
const NativeTypeItems* native_type_items(uint8_t type);
// The data type of a value item code, or 0.
uint8_t native_type_of_value_item(uint8_t code);
// The data type and layout of a describe item code, or 0.
const NativeTypeItems* native_type_of_describe_item(uint8_t code);

class NativeChannel final : public ClientChannel {
 public:
  NativeChannel() = default;
  ~NativeChannel() override = default;

  // ---- Values -------------------------------------------------------------------------
  int read_long_first_length(uint32_t* length) override;
  int read_bytes(void* destination, uint32_t room, uint32_t* count) override;
  int next_piece_length(uint32_t* length) override;
  int end_long_value() override;
  int send_short_value(int type, const void* bytes, uint32_t count, uint32_t announced,
                       const ValueRowPosition* extra) override;
  int begin_long_value(int type, uint32_t count, uint32_t announced, const ValueRowPosition* extra,
                       int reserved) override;
  int send_piece(const void* bytes, uint32_t count, int reserved) override;
  int end_long_send(int reserved) override;
  int put_value(int type, const void* data, uint32_t size, uint32_t full_size, int reserved) override;

  // ---- Requests -----------------------------------------------------------------------
  int read_request(ClientRequest* request) override;
  int read_raw_item(uint8_t* code, uint32_t* length, const uint8_t** data) override;
  int read_item(ClientRequest* item) override;
  int read_number_item(int32_t* value) override;
  int read_string_item(char** text) override;
  int read_cursor_name(char** text, int* owned) override;
  int read_data_item(ClientRequest* item) override;
  int expect_end() override;
  int read_param_desc(ParamDesc* desc) override;
  int read_param_value(ParamValue* value, uint16_t* number) override;
  int read_handle_item(uint32_t* value) override;
  int read_login_text_item(const uint8_t** data, uint32_t* length) override;
  int read_application_item(char** text, int* integrated) override;

  // ---- Replies ------------------------------------------------------------------------
  int own_answer() override;
  int put_info64(uint8_t kind, uint32_t low, uint32_t high) override;
  int put_info(uint8_t kind, uint32_t value) override;
  int flush() override;
  int completion(uint8_t kind, int32_t value, int32_t rows) override;
  int send_message(uint8_t kind, int32_t value, const char* text) override;
  int end_of_request(Connection* connection, int send_state, int report_txn) override;
  int send_error(TaskContext* task) override;
  void attach_session(SessionStream* session) override;
  int send_prepared(uint16_t entries, uint8_t kind_flag) override;
  int send_dtc_answer(const ClientRequest* answer, int flag) override;
  int send_login_token(const uint32_t* value, const void* first, uint32_t first_length, const void* second,
                       uint32_t second_length) override;
  int begin_rows(int kind, int32_t value) override;
  int describe_column(const ColumnDescription& column) override;
  int put_null(int type, int32_t value) override;
  int put_empty(int type) override;
  int put_text(const void* data, uint32_t length) override;
  int send_status(uint32_t error_row, int32_t value) override;
  int cursor_handle(uint32_t handle) override;
  int statement_handle(uint32_t handle) override;
  int connection_handle(uint32_t handle) override;
  int error_pending(int flag) override;
  int end_of_batch() override;
  bool input_exhausted() override;
  const char* protocol_name() override { return NATIVE_PROTOCOL_NAME; }
  int32_t query_value(int32_t question) override { return question == 2 ? 1 : 32765; }
  int cancel_ack() override;
  void begin_attribute_mode() override { attribute_mode_ = true; }
  void end_attribute_mode() override { attribute_mode_ = false; }

  SessionStream* session() const { return session_; }

 private:
  // The next item of the current request's message: STREAM_FAILURE without waiting once
  // the message has been read to its end.
  int32_t next_item(uint8_t* code, uint32_t* length, const uint8_t** data);
  int put(uint8_t code, const void* data, uint32_t length);
  int put_empty_item(uint8_t code);
  int put_error_record(const ErrorTableRow* row, int32_t user_code);
  int put_error(const ErrorState* state, bool with_arguments);
  int put_attributes(const ValueRowPosition* extra);
  // What goes before a value's item: its attributes in attribute mode, and the full length
  // when only part of it is sent. VALUE_HEAD_PUT when the value's item may follow; else the
  // value call's answer (0 failed, 1 left out by the attributes).
  static constexpr int VALUE_HEAD_PUT = 2;
  int put_value_head(uint32_t count, uint32_t announced, const ValueRowPosition* extra);
  int decode_value(uint8_t type, const uint8_t* data, uint32_t length, ParamValue* value);

  SessionStream* session_ = nullptr;
  int scramble_ = 0;
  bool attribute_mode_ = false;
  bool reading_request_ = false;  // items after the request item belong to its message
  uint16_t param_number_ = 0;
  // The request's value list was closed by its end item: later value reads of the same
  // request answer "none left" without reading on, so the next request of the message stays
  // for the dispatcher.
  bool values_closed_ = false;
  alignas(8) uint8_t date_scratch_[16] = {};
  alignas(8) uint8_t scratch8_[8] = {};
  alignas(4) uint8_t scratch4_[4] = {};
  alignas(2) uint8_t scratch2_[2] = {};
};

// The channel factory of the protocol settings: a NativeChannel for protocol 1, a TdsChannel
// (comm/tds_session_stream.h) for protocol 2.
ClientChannel* comm_create_channel(SessionStream* session, int channel_type);
void comm_destroy_channel(ClientChannel* channel);
// Puts the factory into the settings (start-up: before comm_manager_create).
void comm_install_channel_factory(ProtocolSettings* settings);
