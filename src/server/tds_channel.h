// TdsChannel: the ClientChannel of clients that speak TDS 4.2, 4.6 and 5.0.
//
// The channel reads the first message of its session as the login record (tds_login.h),
// translates every later message into the engine's ClientRequests, queued and handed out
// one at a time by read_request, and writes the engine's answers as TDS tokens (LOGINACK,
// CAPABILITY, ENVCHANGE, EED or ERROR, DONE) through its TdsPacketBuffer.
//
// Requests: a login queues the login request (type 16, its connection-parameter text as
// deferred long data read through the long-value operations) and, for TDS 5.0, a no-op whose
// completion sends the CAPABILITY answer. A SQL batch packet (type 1) and a LANGUAGE token
// become a batch (type 31); LOGOUT the disconnect (type 19); a CAPABILITY token is answered at
// once. RPCs (packet type 3, RPC and DBRPC tokens), DYNAMIC, the cursor tokens and bulk copy
// and OPTIONCMD are translated in tds_requests.cpp. Other tokens are refused with protocol
// message 6554.
//
// Every request ends with completion (kinds 0 to 6 end the current request and run its
// follow-up work); flush sends the final DONE; end_of_batch sends the buffered packets as the
// end of the reply message.
//
// The channel reaches its session only through a TdsPacketStream (the communication layer
// makes the channel with one bound to the session: comm/tds_session_stream.h).
//
// Safety: the login text holds the password; it lives in the login record's fixed area
// (TdsLoginInfo), is handed to the login as deferred data pointing there and is wiped as soon
// as the login has read it (end_long_value), when the request is popped and at destruction.
// No trace, message, log line or error argument ever carries it. Protocol errors name the
// packet type, token or version only.
//
// Thread-safety: one channel belongs to the task serving its slot (values/client_channel.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/tds_login.h"
#include "server/tds_packet_buffer.h"
#include "server/tds_trace.h"
#include "values/client_channel.h"

struct TaskContext;

struct TdsCursor;
struct TdsDynamicStatement;

// One queued request (the translation of a TDS message part).
struct TdsQueuedRequest {
  uint8_t sub_kind = 0;   // the token (or packet kind) that produced it
  uint8_t type = 0;       // the engine request type
  uint16_t length = 0;    // CLIENT_REQUEST_LONG_FORM: the data is deferred in the buffer
  const uint8_t* data = nullptr;
  uint8_t flags = 0;      // TDS_QUEUED_OWNED: data freed with the entry
  TdsCursor* cursor = nullptr;               // the declared cursor it works on, or none
  TdsDynamicStatement* dynamic = nullptr;    // the dynamic statement it works on, or none
};
inline constexpr uint8_t TDS_QUEUED_OWNED = 0x01;
inline constexpr uint8_t TDS_QUEUED_KEEP_TRANSLATING = 0x02;
// The entry has been handed out by read_request: a request whose end sends no completion
// (the dispatcher's quiet types, such as a statement drop) is ended by the next read, never
// handed out twice.
inline constexpr uint8_t TDS_QUEUED_HANDED_OUT = 0x04;
inline constexpr int TDS_QUEUE_SIZE = 16;
// The largest SQL batch packet message the channel copies.
inline constexpr size_t TDS_BATCH_LIMIT = size_t(64) << 20;
// The character-set name an ENVCHANGE gives when neither the client nor the database names one.
inline constexpr const char* TDS_DEFAULT_CHARSET_NAME = "utf8";

// One column of a result or parameter format.
struct TdsColumnFormat {
  uint16_t number = 0;
  int engine_type = 0;
  TdsColumnType type;        // described entry and the wire entry of its values
  uint32_t length = 0;       // the maximum length described
  uint8_t status = 0;        // TDS column status
  bool nullable = false;
  uint8_t name_length = 0;
  char name[255] = {};
  // An object column (type 0x24): the name of its class, sent with the format and with every
  // value. Empty when the description names none.
  std::string class_name;
};

// The columns of one result (kind 0) or parameter list (kinds 1, 2), key columns (5) or a
// return-status result (6).
struct TdsFormatList {
  std::vector<TdsColumnFormat> columns;
  uint8_t kind = 0;
  bool sent = false;
  size_t next = 0;  // the column the next value fills
  bool ended = false;  // parameters: no column left
  void clear() {
    columns.clear();
    sent = false;
    next = 0;
    ended = false;
  }
};

// A dynamic statement (DYNAMIC prepare, or the statement of a cursor declared with a text).
struct TdsDynamicStatement {
  uint32_t use_count = 0;  // cursors that use it
  uint32_t handle = 0;     // the engine's statement handle (0 until prepared)
  std::string id;
  uint8_t flags = 0;       // TDS_DYNAMIC_*
};
inline constexpr uint8_t TDS_DYNAMIC_FOR_CURSOR = 0x01;  // freed when no cursor uses it
inline constexpr uint8_t TDS_DYNAMIC_IMMEDIATE = 0x02;   // executed once prepared
inline constexpr uint8_t TDS_DYNAMIC_RELEASE = 0x04;     // deallocated by the client
inline constexpr uint8_t TDS_DYNAMIC_READ_ONLY = 0x08;
inline constexpr uint8_t TDS_DYNAMIC_UPDATABLE = 0x10;

// A declared cursor.
struct TdsCursor {
  uint32_t id = 0;
  std::string name;
  uint8_t options = 0;      // the declare options byte
  uint16_t status = 0;      // TDS_CURSOR_STATUS_*
  uint16_t rows_per_fetch = 1;
  uint32_t row_count = 0;   // the CURINFO row count (status 0x20)
  uint32_t handle = 0;      // the engine's cursor handle (0 while closed)
  TdsFormatList rows;       // the row format while open
  TdsFormatList params;     // declared parameter formats
  TdsDynamicStatement* dynamic = nullptr;
  uint8_t flags = 0;        // TDS_CURSOR_FLAG_*
};
inline constexpr uint16_t TDS_CURSOR_DECLARED = 0x01;
inline constexpr uint16_t TDS_CURSOR_OPEN = 0x02;
inline constexpr uint16_t TDS_CURSOR_CLOSED = 0x04;
inline constexpr uint16_t TDS_CURSOR_READ_ONLY = 0x08;
inline constexpr uint16_t TDS_CURSOR_UPDATABLE = 0x10;
inline constexpr uint16_t TDS_CURSOR_ROW_COUNT = 0x20;
inline constexpr uint16_t TDS_CURSOR_DEALLOCATED = 0x40;
// The cursor id that marks the bulk-copy record.
inline constexpr uint32_t TDS_BULK_CURSOR_ID = 2147483647;
inline constexpr uint8_t TDS_CURSOR_FLAG_FREE = 0x01;       // freed with its request
inline constexpr uint8_t TDS_CURSOR_FLAG_MULTI_ROW = 0x04;  // a fetch asks for rows_per_fetch rows
// Lookup modes of tds_find_cursor and tds_find_dynamic.
inline constexpr int TDS_FIND_EXISTING = 0;
inline constexpr int TDS_FIND_NEW = 1;

// Format and row tokens.
inline constexpr uint8_t TDS_TOKEN_COLNAME = 0xA0;
inline constexpr uint8_t TDS_TOKEN_COLFMT = 0xA1;
inline constexpr uint8_t TDS_TOKEN_ROWFMT = 0xEE;
inline constexpr uint8_t TDS_TOKEN_PARAMFMT = 0xEC;
inline constexpr uint8_t TDS_TOKEN_ROW = 0xD1;
inline constexpr uint8_t TDS_TOKEN_PARAMS = 0xD7;
inline constexpr uint8_t TDS_TOKEN_KEY = 0xCA;
// Protocol messages of the result path.
inline constexpr int TDS_MSG_NO_COLUMN = 6538;       // a value with no column to take it (5)
inline constexpr int TDS_MSG_FORMAT_TOO_LONG = 6548;  // a format above 65535 bytes (5)
inline constexpr size_t TDS_NAME_LIMIT = 30;          // column names (246 for kind 3)

// Sub-kinds of queued requests the channel itself produces.
inline constexpr uint8_t TDS_SUB_LOGIN = 1;
inline constexpr uint8_t TDS_SUB_NONE = 0;
inline constexpr uint8_t TDS_SUB_SQL_PACKET = 1;   // packet type 1 shares the LANGUAGE handling
inline constexpr uint8_t TDS_SUB_LANGUAGE = 0x21;
inline constexpr uint8_t TDS_SUB_LOGOUT = 0x71;
inline constexpr uint8_t TDS_SUB_CAPABILITY = 0xE2;
inline constexpr uint8_t TDS_SUB_CURSOR_DEALLOCATE = 2;
inline constexpr uint8_t TDS_SUB_DYNAMIC_PREPARE = 3;
inline constexpr uint8_t TDS_SUB_DESCRIBE_INPUT = 7;
inline constexpr uint8_t TDS_SUB_DESCRIBE_OUTPUT = 8;
inline constexpr uint8_t TDS_SUB_CURCLOSE = 0x80;
inline constexpr uint8_t TDS_SUB_CURDELETE = 0x81;
inline constexpr uint8_t TDS_SUB_CURFETCH = 0x82;
inline constexpr uint8_t TDS_SUB_CUROPEN = 0x84;
inline constexpr uint8_t TDS_SUB_CURUPDATE = 0x85;
inline constexpr uint8_t TDS_SUB_CURDECLARE = 0x86;
inline constexpr uint8_t TDS_SUB_RPC = 0xE0;       // also packet type 3
inline constexpr uint8_t TDS_SUB_DBRPC = 0xE6;
inline constexpr uint8_t TDS_SUB_DYNAMIC = 0xE7;
inline constexpr uint8_t TDS_SUB_BULK_ROW = 0x09;  // the INSERT of one bulk-copy row
// The engine request a DYNAMIC execute becomes (execute and stream).
inline constexpr uint8_t TDS_REQUEST_EXECUTE_STREAM = 26;

// TDS tokens written and read by the channel.
inline constexpr uint8_t TDS_TOKEN_LANGUAGE = 0x21;
inline constexpr uint8_t TDS_TOKEN_LOGOUT = 0x71;
inline constexpr uint8_t TDS_TOKEN_RETURNSTATUS = 0x79;
inline constexpr uint8_t TDS_TOKEN_ERROR = 0xAA;
inline constexpr uint8_t TDS_TOKEN_EED = 0xE5;
inline constexpr uint8_t TDS_TOKEN_DONE = 0xFD;
inline constexpr uint8_t TDS_TOKEN_DONEPROC = 0xFE;
inline constexpr uint8_t TDS_TOKEN_DONEINPROC = 0xFF;
inline constexpr uint8_t TDS_TOKEN_CURCLOSE = 0x80;
inline constexpr uint8_t TDS_TOKEN_CURDELETE = 0x81;
inline constexpr uint8_t TDS_TOKEN_CURFETCH = 0x82;
inline constexpr uint8_t TDS_TOKEN_CURINFO = 0x83;
inline constexpr uint8_t TDS_TOKEN_CUROPEN = 0x84;
inline constexpr uint8_t TDS_TOKEN_CURUPDATE = 0x85;
inline constexpr uint8_t TDS_TOKEN_CURDECLARE = 0x86;
inline constexpr uint8_t TDS_TOKEN_RPC = 0xE0;
inline constexpr uint8_t TDS_TOKEN_DBRPC = 0xE6;
inline constexpr uint8_t TDS_TOKEN_DYNAMIC = 0xE7;
inline constexpr uint8_t TDS_TOKEN_OPTIONCMD = 0xA6;

// DONE status bits.
inline constexpr uint16_t TDS_DONE_MORE = 0x01;
inline constexpr uint16_t TDS_DONE_ERROR = 0x02;
inline constexpr uint16_t TDS_DONE_COUNT = 0x10;
inline constexpr uint16_t TDS_DONE_ATTENTION = 0x20;

// Packet types of client messages.
inline constexpr uint8_t TDS_PACKET_SQL_BATCH = 1;
inline constexpr uint8_t TDS_PACKET_LOGIN = 2;
inline constexpr uint8_t TDS_PACKET_RPC = 3;
inline constexpr uint8_t TDS_PACKET_BULK = 7;
inline constexpr uint8_t TDS_PACKET_TOKENS = 15;
// The longest bulk-copy record the channel reads (its row buffer).
inline constexpr uint32_t TDS_BULK_ROW_LIMIT = 10000;

// The SQLSTATE argument of tds_send_eed that means "none".
inline constexpr uint32_t TDS_NO_SQLSTATE = 473;

class TdsChannel final : public ClientChannel {
 public:
  TdsChannel();
  ~TdsChannel() override;
  TdsChannel(const TdsChannel&) = delete;
  TdsChannel& operator=(const TdsChannel&) = delete;

  // Binds the packet buffer to the session's stream; the channel owns `stream` from here
  // (deleted with the channel).
  void attach_stream(TdsPacketStream* stream);
  void attach_session(SessionStream* session) override;

  // ---- Requests ---------------------------------------------------------------------------
  int read_request(ClientRequest* request) override;
  int read_long_first_length(uint32_t* length) override;
  int read_bytes(void* destination, uint32_t room, uint32_t* count) override;
  int next_piece_length(uint32_t* length) override;
  int end_long_value() override;
  int read_application_item(char** text, int* integrated) override;
  int read_handle_item(uint32_t* value) override;
  int expect_end() override { return fatal_ || buffer_.failed() ? 0 : 1; }

  // ---- Replies ----------------------------------------------------------------------------
  int login_result(int status) override;
  int completion(uint8_t kind, int32_t transaction_state, int32_t rows) override;
  int flush() override;
  int end_of_batch() override;
  int send_message(uint8_t kind, int32_t value, const char* text) override;
  int send_error(TaskContext* task) override;
  int end_of_request(Connection* connection, int send_state, int report_txn) override;
  int error_pending(int flag) override;
  bool input_exhausted() override;
  int cancel_ack() override;
  const char* protocol_name() override;
  bool query_capability(int32_t question) override { return question != 0; }
  // Question 0: the default text size of a session; 1: the largest a setting may give.
  int32_t query_value(int32_t question) override;
  // The session's text size: the connection's setting, or the default without one.
  uint32_t text_size() const;
  void set_option_a(bool flag) override { empty_as_null_ = flag; }
  // Turns the protocol trace on or off.
  void set_option_b(bool flag) override { trace_.tds_trace_set(flag); }
  TdsTrace* trace() { return &trace_; }

  // ---- Results (rows and their formats) -------------------------------------------------
  int begin_rows(int kind, int32_t value) override;
  int describe_column(const ColumnDescription& column) override;
  int end_description() override;
  int put_value(int type, const void* data, uint32_t size, uint32_t full_size, int flags) override;
  int send_short_value(int type, const void* bytes, uint32_t count, uint32_t announced,
                       const ValueRowPosition* extra) override;
  int begin_long_value(int type, uint32_t count, uint32_t announced, const ValueRowPosition* extra,
                       int flags) override;
  int send_piece(const void* bytes, uint32_t count, int flags) override;
  int end_long_send(int flags) override;
  int put_null(int type, int32_t value) override;
  int put_empty(int type) override;
  int end_result() override;
  int send_status(uint32_t error_row, int32_t value) override;
  int return_status(int32_t value) override;
  // The format token(s) of a list: ROWFMT or ROWFMT2 (TDS 5.0), COLNAME and COLFMT (4.x).
  bool tds_send_format(TdsFormatList* list);
  const TdsFormatList& format_list() const { return *list_; }

  // ---- The login (tds_login.h reads the record) ------------------------------------------
  // Reads a login message (packet type 2) and queues its requests; false when it queued
  // nothing (a protocol error has been reported).
  bool tds_login();
  // Reports a protocol error: severity 0 to 5 (above 5 counts as 2), the message number of
  // the TDS message registry (tds_login_registry.h) and its argument (never a secret).
  void tds_protocol_error(int severity, int message, const char* argument);
  // Queues the session-setting batches of a login (databases older than format 37).
  void tds_login_settings();

  // ---- Tokens -----------------------------------------------------------------------------
  // DONE, DONEPROC or DONEINPROC with the pending status and row count (then reset).
  bool tds_send_done(uint8_t token);
  // An EED (or ERROR, by the client's capabilities) token; `sqlstate` packed, or
  // TDS_NO_SQLSTATE.
  bool tds_send_eed(uint32_t sqlstate, int transaction_state, int32_t number, int error_class, int state,
                    const char* text, uint32_t text_length);
  // The error of an error-table row as a message token (none for SQL codes 0, 100 and 105).
  bool tds_send_engine_error(const ErrorState* state, int transaction_state);

  // ---- Queue ------------------------------------------------------------------------------
  bool tds_queue_request(uint8_t sub_kind, uint8_t type, uint16_t length, const uint8_t* data, uint8_t flags,
                         TdsCursor* cursor = nullptr, TdsDynamicStatement* dynamic = nullptr);
  void tds_pop_request();
  void tds_request_done();
  int queued() const { return queue_count_; }
  const TdsQueuedRequest* current_request() const { return queue_count_ > 0 ? &queue_[queue_head_] : nullptr; }

  // ---- Cursors and dynamic statements (tds_requests.cpp) -------------------------------
  // Looks a cursor up by id (when nonzero) or name and moves it to the front. Mode
  // TDS_FIND_EXISTING: it must exist (protocol errors 6541 by id, 6543 by name); mode
  // TDS_FIND_NEW: it must not (6542, 6544; the answer is then none).
  TdsCursor* tds_find_cursor(uint32_t id, const std::string& name, int mode);
  TdsDynamicStatement* tds_find_dynamic(const std::string& id, int mode);
  TdsCursor* tds_new_cursor(uint32_t id, const std::string& name);
  TdsDynamicStatement* tds_new_dynamic(const std::string& id);
  size_t cursor_count() const { return cursors_.size(); }
  size_t dynamic_count() const { return dynamics_.size(); }

  // ---- Parameters and handles -------------------------------------------------------------
  int read_param_desc(ParamDesc* desc) override;
  int read_param_value(ParamValue* value, uint16_t* number) override;
  int read_one_value(ParamValue* value) override;
  int read_cursor_name(char** text, int* owned) override;
  int cursor_handle(uint32_t handle) override;
  int statement_handle(uint32_t handle) override;
  void set_cursor_options(int flags) override;
  void set_cursor_positioning(int first, int second) override;

  // ---- State (tests and the trace) --------------------------------------------------------
  uint32_t session_number() const { return session_number_; }
  uint8_t login_version() const { return login_version_; }
  uint32_t login_flags() const { return login_flags_; }
  bool fatal() const { return fatal_; }
  uint16_t done_status() const { return done_status_; }
  const TdsLoginInfo& login_info() const { return login_; }
  TdsPacketBuffer* packet_buffer() { return &buffer_; }

 private:
  bool translate_message();
  bool translate_sql_packet();
  bool translate_tokens();
  bool read_language_token(uint32_t length);
  // tds_requests.cpp: the translation of RPC, cursor and dynamic-statement messages.
  bool translate_rpc_packet();
  bool read_rpc_token(uint8_t token, uint32_t length);
  bool read_dynamic_token(uint32_t length);
  bool read_cursor_token(uint8_t token, uint32_t length);
  bool read_curdeclare(uint32_t length);
  bool read_curinfo(uint32_t length);
  bool read_optioncmd(uint32_t length);
  // Reads the cursor reference of a cursor token: a 4-byte id, and for id 0 a name.
  TdsCursor* read_cursor_reference(uint32_t* length_left, bool optional);
  bool send_curinfo(TdsCursor* cursor, uint8_t command);
  bool send_dynamic_ack(const std::string& id);
  // The parameter list of the current request.
  TdsFormatList* current_params();
  // Reads a PARAMFMT token's columns into `list` (the token's length is `length`).
  bool read_param_format(uint32_t length, TdsFormatList* list);
  // Reads one parameter's format (the RPC form of packet type 3: no user type).
  bool read_one_param_format(TdsColumnFormat* c, bool with_user_type, uint32_t* left);
  // Drops the parameters of the current request the engine has not read.
  void skip_unread_params();
  void release_cursor(TdsCursor* cursor);
  // Bulk copy (tds_requests.cpp): the start from a LANGUAGE text that begins with the
  // bulk-copy phrase, and the description result sent in place of the column query's format.
  bool start_bulk(const uint8_t* text, size_t length);
  bool send_bulk_description();
  // tds_bulk.cpp: the rows of a bulk message. True when every described column has a row
  // form the channel reads; the next row's INSERT queued (or, at the message end, the bulk
  // copy ended and a no-op queued); a row's INSERT done; the end of the bulk copy (commit
  // with the rows loaded as the DONE's count, or roll back); a malformed record refused.
  bool bulk_columns_supported();
  // True (with its length) for a column a client lays out in the fixed part of a record.
  bool bulk_fixed_column(const TdsColumnFormat& column, uint32_t* length) const;
  bool bulk_next_row();
  void bulk_row_done();
  void bulk_finish(bool commit);
  void bulk_refuse(const char* what);
  // Commit mode (tds_session_mode.cpp): a session starts unchained; outside an explicit
  // transaction and in unchained mode each statement commits as it ends.
  void begin_unchained();
  bool autocommit(Connection* connection);
  // The INSERT text of one record; false when a length, offset or value does not check.
  bool bulk_row_text(const uint8_t* record, size_t length, std::string* text);
  bool bulk_literal(const TdsColumnFormat& column, const uint8_t* data, size_t length, std::string* out);
  void release_dynamic(TdsDynamicStatement* dynamic);
  // The list values go to: the current request cursor's row list, or the channel's own.
  TdsFormatList* result_list();
  void drop_queue_after_current();
  // Ends the current request when it was handed out and its end sent no completion.
  void end_quiet_request();
  bool put_byte(uint8_t value) { return buffer_.tds_put_bytes(&value, 1); }
  // The column the next value fills (a row token first when it starts a row); none with
  // protocol error 6538.
  TdsColumnFormat* next_column();
  bool put_status_byte(const TdsColumnFormat& column, bool null);
  // The bytes of a NULL in `column` (zeros for a fixed-length column that cannot carry one).
  bool put_null_bytes(const TdsColumnFormat& column);
  // Completes a row cut short by an error or a cancel (the rest of a long value, then a NULL
  // per column left) so that the token written next is read as a token.
  void finish_partial_row();
  bool put_length(const TdsColumnFormat& column, uint32_t length);
  // The bytes of a character or binary value that fit its column (255 for one-byte lengths).
  uint32_t value_room(const TdsColumnFormat& column, uint32_t count) const;
  // The status byte, text pointer (text and image) and length of a value. A text or image
  // value read from a row that has a long-value locator (`extra`) carries that locator as its
  // text pointer, the one TEXTPTR gives for the row; any other carries 16 zero bytes. The
  // timestamp after it is always 8 zero bytes.
  bool put_value_head(const TdsColumnFormat& column, uint32_t length, const ValueRowPosition* extra = nullptr);
  // An empty value of the next column (`extra` as for put_value_head).
  int put_empty_value(const ValueRowPosition* extra);
  // An object value's head (type byte 1 and the class name) and its data as chunks of at most
  // 246 bytes, each with a 4-byte length whose high bit says that more follows.
  bool put_object_head(const TdsColumnFormat& column);
  // A column's type description after the type byte (capped: the COLFMT length limit).
  bool put_type_tail(const TdsColumnFormat& column, bool capped);
  bool put_object_chunks(const void* data, uint32_t n, bool more_after);
  bool failed() const { return fatal_ || buffer_.failed(); }
  // After a fatal protocol error: sends the answer so far and ends the session (once).
  void end_after_fatal();

  TdsPacketStream* stream_ = nullptr;  // owned
  SessionStream* session_ = nullptr;
  uint32_t login_flags_ = 0;
  TdsPacketBuffer buffer_;
  uint32_t session_number_ = 0;
  bool fatal_ = false;
  bool session_ended_ = false;  // end_after_fatal has ended the session
  bool login_refused_ = false;  // the login was refused: the session ends after the answer
  bool logged_in_ = false;        // the login message has been read
  bool translating_ = false;
  bool error_sent_ = false;       // the current request's error token has gone out
  bool final_done_sent_ = false;  // the last token written is a final DONE
  bool empty_as_null_ = false;
  // An executed dynamic statement sent a row format: its result ends with a DONEINPROC.
  bool dynamic_result_open_ = false;
  uint8_t login_version_ = TDS_LOGIN_NONE;
  uint8_t program_kind_ = 0;
  uint16_t done_status_ = 0;
  int32_t row_count_ = -1;
  int transaction_state_ = 0;
  TdsLoginInfo login_;
  TdsTrace trace_;
  TdsFormatList rows_;
  uint32_t long_left_ = 0;  // bytes of the long value being sent still owed
  uint32_t long_drop_ = 0;  // bytes of it cut off by its column
  uint8_t long_pad_ = 0;
  bool long_object_ = false;  // the long value being sent is an object's (chunked)
  bool return_status_pending_ = false;
  int32_t return_status_value_ = 0;
  std::vector<std::unique_ptr<TdsCursor>> cursors_;              // most recently used first
  std::vector<std::unique_ptr<TdsDynamicStatement>> dynamics_;   // most recently used first
  uint32_t next_cursor_id_ = 1;
  TdsCursor* bulk_ = nullptr;     // the bulk-copy record while a bulk copy is being set up
  std::string bulk_table_;        // its table, as quoted identifiers
  bool bulk_ready_ = false;       // the description went out: a bulk message may follow
  bool bulk_active_ = false;      // the rows of a bulk message are being loaded
  uint32_t bulk_rows_ = 0;        // rows of it loaded so far
  std::vector<uint8_t> bulk_row_; // the record being read
  TdsFormatList* list_ = &rows_;  // the list values go to (begin_rows)
  TdsFormatList params_;          // the parameters of a request without a declared cursor
  bool params_row_started_ = false;
  bool params_read_ = false;      // the current request's parameters have been read to their end
  bool ignore_description_ = false;  // a fetch re-describes an open cursor's sent format
  uint8_t param_value_scratch_[64] = {};
  TdsQueuedRequest queue_[TDS_QUEUE_SIZE];
  int queue_head_ = 0;
  int queue_count_ = 0;
};

// The process-wide session counter (1 at engine start; each channel takes the next value).
uint32_t tds_next_session_number();
void tds_reset_session_numbers();
