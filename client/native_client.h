// The project's own client of the native protocol, written from doc/native-protocol.md
// alone: it includes nothing of src/, so that a misreading of the wire cannot hide in both
// ends. It connects over TCP, sends the connection request (scrambled), logs in, sends
// requests, reads the answer messages and decodes their items.
//
// Thread-safety: one NativeClient per thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rowan_client {

using Bytes = std::vector<uint8_t>;

// ---- Packets (section 1) ------------------------------------------------------------------
constexpr uint8_t kPacketData = 24;
constexpr uint8_t kPacketConnect = 25;
constexpr uint8_t kStatusEnd = 0x01;
constexpr uint8_t kStatusScrambled = 0x20;

// Scrambles / unscrambles a whole packet (header and body) in place.
void scramble(uint8_t* packet);
void unscramble(uint8_t* packet);
Bytes make_packet(uint8_t type, uint8_t status, const Bytes& body);

// ---- Items (section 3) --------------------------------------------------------------------
struct Item {
  uint8_t code = 0;
  Bytes data;
  bool long_form = false;  // the value came in the long form (data holds it whole)
};
// Appends an item (the long form for more than 250 bytes).
void put_item(Bytes* body, uint8_t code, const Bytes& data);
void put_item(Bytes* body, uint8_t code, const std::string& text);
void put_empty(Bytes* body, uint8_t code);
// Splits a message's bodies into items; false when an item does not fit its packet or a
// long form is broken.
bool decode_items(const std::vector<Bytes>& bodies, std::vector<Item>* items);

// ---- Connection request (section 2) ------------------------------------------------------
struct ConnectRequest {
  uint8_t version = 2;
  uint8_t encryption_level = 6;
  int16_t liveness = -1;
  uint8_t encryption_kind = 0;
  uint16_t protocol_level = 6;
  uint16_t packet_size = 1460;
  uint32_t options = 0;
  int16_t idle = -1;
  std::string charset = "utf8";
};
Bytes connect_record(const ConnectRequest& request);
struct ConnectReply {
  uint8_t version = 0;
  uint8_t refusal = 0xFF;
  uint16_t protocol_level = 0;
  uint16_t packet_size = 0;
  uint16_t interface_version = 0;
  uint32_t options = 0;                // granted: 0x1 server's packet size, 0x2 can compress, 0x4 compress
  uint16_t compression_threshold = 0;  // the threshold used
};
bool decode_connect_reply(const Bytes& record, ConnectReply* reply);

// ---- Replies (section 5) -----------------------------------------------------------------
struct ErrorReply {
  int32_t sql_code = 0;
  std::string sqlstate;
  std::string legacy_state;  // the record's second code (the older convention's state)
  std::string class_state;   // the record's third code (the SQLSTATE's class and "000")
  std::string text;
  std::vector<std::string> arguments;
};
struct Answer {
  std::vector<Item> items;
  std::optional<ErrorReply> error;  // the first error record of the answer
  bool success = false;             // item 66 seen
  std::optional<uint32_t> connection_handle;
  std::optional<uint32_t> statement_handle;  // item 29
  std::optional<uint32_t> cursor_handle;     // item 44
  std::vector<std::pair<uint8_t, uint32_t>> infos;  // items 67: (kind, value)
  int completions = 0;              // items 0 outside an error's argument list
  bool well_formed = false;         // every item decoded and the error records' shape holds
  bool completed = false;           // the answer ends with a completion item (0)
  // Why no answer was read, when none was: the request could not be sent, no answer came
  // within the client's time-out, the server closed the connection, or the bytes that came
  // are no answer.
  enum class Failure { none, not_sent, timed_out, closed, malformed };
  Failure failure = Failure::none;
};
// "timed out", "connection closed", "request not sent", "malformed answer" or "none".
const char* failure_text(Answer::Failure failure);
// Reads the answer's shape from its items.
Answer interpret(const std::vector<Item>& items);
// One line for a test's message: "no whole answer (<why>)", "error <code> <state> <text>"
// or "ok".
std::string summary(const Answer& a);
// A whole answer without an error.
bool answered_ok(const Answer& a);
// A statement's outcome as tests judge it: a warning (class 01) is no error.
struct Outcome {
  bool whole = false;  // the answer was whole and well formed
  bool ok = false;
  std::string sqlstate;
  std::string text;
  int32_t sql_code = 0;
};
Outcome outcome_of(const Answer& a);

// ---- Query results (section 5, "Query results") ---------------------------------------
struct ResultColumn {
  uint8_t describe_code = 0;  // 75 to 96
  uint16_t flags = 0;         // bit 0: nullable
  uint32_t length = 0;        // character and binary types
  uint8_t precision = 0, scale = 0;
  std::string user_type;      // item 74, when sent
  std::string name;           // item 134, when sent
};
struct ResultValue {
  uint8_t code = 0;           // the value item's code; 103 NULL, 101 empty
  Bytes data;
  uint32_t full_length = 0;   // item 102 ahead of the value: its full length (0: none)
  bool is_null() const { return code == 103; }
};
struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<ResultValue>> rows;
  bool ended = false;         // item 101 closed the rows (else an error or the answer's end cut them)
};
// Reads the columns and rows an answer carries ahead of its completion; false when the
// answer holds no result description or the result's items are out of shape.
bool decode_result(const std::vector<Item>& items, ResultSet* result);
// The text of a value: numbers in decimal, dates and strings as sent, binary as 0x and
// lower-case hex; nullopt for NULL.
std::optional<std::string> value_text(const ResultValue& value);
// Each row of a result as its values' texts joined by '|' (NULL as "NULL").
std::vector<std::string> joined_rows(const ResultSet& result);

// ---- The client -----------------------------------------------------------------------------
class NativeClient {
 public:
  NativeClient() = default;
  ~NativeClient();
  NativeClient(const NativeClient&) = delete;
  NativeClient& operator=(const NativeClient&) = delete;

  // TCP connection to host:port (loopback only in tests); false on failure. With a source
  // address the socket is bound to it first (another loopback address, 127.0.0.2).
  bool connect(const std::string& host, uint16_t port, int timeout_ms = 30000, const std::string& source = "");
  // The port of this end of the connection; 0 when not connected.
  uint16_t local_port() const;
  // How long a read of an answer waits before it fails as timed out (connect sets it).
  void set_receive_timeout(int timeout_ms);
  // Sends the connection request and reads the reply; false when no reply came.
  bool negotiate(const ConnectRequest& request, ConnectReply* reply);
  // Connects to 127.0.0.1:port, negotiates with the default request and logs in; true when
  // the server accepted the login.
  bool open_session(uint16_t port, const std::string& connection_string,
                    const std::string& application = "rowan-test-client");
  // Request 16 with the connection string and application name.
  Answer login(const std::string& connection_string, const std::string& application = "rowan-test-client");
  // Sends one request item (long form when needed) as one message and reads the answer.
  Answer request(uint8_t type, const Bytes& body);
  Answer execute(const std::string& sql) { return request(25, Bytes(sql.begin(), sql.end())); }
  Answer disconnect() { return request(19, {}); }
  // Sends a message of ready-made items and reads the answer.
  Answer send_items(const Bytes& items);

  // ---- Prepared statements and transactions (section 4, requests 22 to 24, 58 to 60, 138) ----
  // Request 22: the text, then item 130 with the 32-bit statement options.
  Answer prepare(const std::string& sql, uint32_t options = 0);
  // Request 24: handle and 16-bit flags; the parameter value items follow, closed by item 0.
  Answer execute_prepared(uint32_t handle, uint16_t flags = 0, const Bytes& parameter_items = {});
  Answer drop_statement(uint32_t handle) { return request(23, le32(handle)); }
  // ---- Describe and cursors (requests 27, 28, 33 to 38, 42, 43, 45, 46, 69) ----------------
  // Requests 27/28 (statement) and 45/46 (cursor): the handle and the 16-bit describe options.
  Answer describe(uint8_t type, uint32_t handle, uint16_t options = 0);
  // Request 33: the statement handle, fetch count, cursor flags; item 134 with the cursor's
  // name; the parameter value items, closed by item 0.
  Answer open_cursor(uint32_t statement, const std::string& name, const Bytes& parameter_items = {},
                     uint16_t flags = 0, uint16_t fetch_count = 0);
  // Request 35: up to `rows` rows after a move of `position`; flags bit 0 an absolute move,
  // bit 1 no status at the end of the rows, bit 3 an absolute move past the end steps back.
  Answer fetch(uint32_t cursor, int32_t position, uint16_t flags, uint16_t rows = 1);
  // Request 36: up to `count` rows, the first after a move of `move` (flags as 35);
  // `nothing` sets body bit 0 of byte 14.
  Answer fetch_block(uint32_t cursor, uint32_t count, uint16_t flags = 0, int16_t move = 1, bool nothing = false);
  Answer close_cursor(uint32_t cursor) { return request(34, le32(cursor)); }
  // Changes through a cursor: insert a row (39) and update the current row (40) with one
  // value item per result column (fewer leave the rest as they are); delete the current row
  // (41), naming the target's owner and table (empty for none).
  Answer cursor_insert(uint32_t cursor, const Bytes& value_items) { return cursor_change(39, cursor, value_items); }
  Answer cursor_update(uint32_t cursor, const Bytes& value_items) { return cursor_change(40, cursor, value_items); }
  Answer cursor_delete(uint32_t cursor, const std::string& owner = "", const std::string& table = "");
  // Sends the cursor's current row again (69).
  Answer refresh(uint32_t cursor);
  Answer rewind(uint32_t cursor) { return request(43, le32(cursor)); }
  Answer commit() { return request(58, {}); }
  Answer rollback() { return request(59, {}); }
  Answer check_commit() { return request(60, {}); }
  static Bytes le32(uint32_t value);
  Answer cursor_change(uint8_t type, uint32_t cursor, const Bytes& value_items);

  // Raw access for malformed-input tests.
  bool send_bytes(const Bytes& bytes);
  bool send_message(const Bytes& items);
  // Reads one whole message (packets until status 0x01); false on end of stream/time-out.
  bool read_message(std::vector<Bytes>* bodies);
  // True when the server closed the connection within the time-out.
  bool closed_by_server(int timeout_ms);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  bool read_exact(uint8_t* at, size_t count);
  // Reads and decodes one answer message; on failure the answer says why.
  Answer read_answer();
  int fd_ = -1;
  Answer::Failure read_failure_ = Answer::Failure::none;  // why the last read stopped
  uint16_t packet_size_ = 1460;
  bool scramble_all_ = false;
};

// The rows of a fetch answer (section 5, cursor fetches): the value items of each row, the
// error record after a failing status item (the end of the rows: 474 past the last row), and
// the request's own error record (one not after a status item).
struct FetchedRows {
  std::vector<std::vector<Item>> rows;
  std::optional<ErrorReply> status;   // after status item 132 with 1
  std::optional<ErrorReply> error;    // the request's error
};
FetchedRows fetched_rows(const Answer& answer);
// The columns of a describe answer: (describe item code, name) in order.
std::vector<std::pair<uint8_t, std::string>> described_columns(const Answer& answer);
// The value of an info item of the answer (kind), if present.
std::optional<uint32_t> info_of(const Answer& answer, uint8_t kind);

// The bytes of a login request message (its items), as section 4 lays them out.
Bytes login_items(const std::string& connection_string, const std::string& application);

// Runs `sql` and answers its rows as joined_rows does; one line "(no result: <summary>)"
// when the answer holds no result.
std::vector<std::string> query_rows(NativeClient* client, const std::string& sql);

// Connects to 127.0.0.1:port, negotiates and logs in as the test servers' administrator
// (admin, password rowan) to `database`; false when a step fails or the login is refused.
// `handle`, when given, gets the login's connection handle.
bool open_test_session(NativeClient* client, uint16_t port, const std::string& database, const std::string& application,
                       int timeout_ms = 30000, std::optional<uint32_t>* handle = nullptr);

}  // namespace rowan_client
