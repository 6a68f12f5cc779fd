#include "server/tds_login_registry.h"

#include "runtime/error_table.h"

// Client programs. The names are the library names FreeTDS and our own TDS client put in
// the program-name field; kind 3 is a client that sends connection parameters in the
// remote-password area (a sequence of length-prefixed "keyword=value" texts).
//   2  DB-Library clients
//   3  Rowan's parameter-passing TDS client
//   5  CT-Library clients
//   6  ODBC clients
const TdsClientProgram g_tds_client_programs[TDS_CLIENT_PROGRAM_COUNT] = {
    {"DB-Library", 2},
    {"Rowan TDS", 3},
    {"CT-Library", 5},
    {"ODBC", 6},
};

// Application names of old TDS 4.2 tools that send the 567-byte record.
const char* const g_tds_version2_applications[2] = {"Legacy Query Tool", "Legacy Bulk Loader"};

// "Rowan Database Server" padded with NUL bytes to 24.
const uint8_t g_tds_server_program_name[TDS_SERVER_PROGRAM_NAME_SIZE] = {
    'R', 'o', 'w', 'a', 'n', ' ', 'D', 'a', 't', 'a', 'b', 'a',
    's', 'e', ' ', 'S', 'e', 'r', 'v', 'e', 'r', 0, 0, 0};

const char* const g_tds_user_keyword = "UID=";
const char* const g_tds_password_keyword = ";PWD=";
const char* const g_tds_server_keyword = ";ENG=";

// TDS 4.2 and 4.6 have no capability exchange: nothing beyond the login is requested, and
// the types those versions lack are refused so that the type choice falls back: LONGCHAR
// (22) and LONGBINARY (23) in byte 6, INT8 (35) and Java objects (36) in byte 4, the
// unsigned types (41 to 44) in byte 3.
const uint8_t g_tds_fixed_request_mask[TDS_CAPABILITY_MASK_BYTES] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t g_tds_fixed_response_mask[TDS_CAPABILITY_MASK_BYTES] = {0, 0, 0, 0x1E, 0x18,
                                                                     0, 0xC0, 0, 0};
// A TDS 5.0 client keeps every request capability it announces (the request side is cut
// further as the request translation grows) and is refused nothing beyond what it refuses.
const uint8_t g_tds_supported_request_mask[TDS_CAPABILITY_MASK_BYTES] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t g_tds_refused_response_mask[TDS_CAPABILITY_MASK_BYTES] = {0, 0, 0, 0, 0,
                                                                       0, 0, 0, 0};

// ---- TDS protocol messages ------------------------------------------------------------------

const TdsMessageText g_tds_messages[] = {
    {6498, "row format:"},
    {6499, "parameter format:"},
    {6500, "return status format:"},
    {6501, "row format sent, columns:"},
    {6502, "parameter format sent, columns:"},
    {6503, "return status format sent, columns:"},
    {6574, "key format:"},
    {6575, "key format sent, columns:"},
    {6504, "long text of"},
    {6505, "value"},
    {6506, "bytes"},
    {6521, "SQL text"},
    {6526, "session attached"},
    {6528, "final DONE sent"},
    {6529, "login received"},
    {6530, "capabilities received"},
    {6531, "logout"},
    {6532, "Error %1: "},
    {6533, "TDS protocol error"},
    {6534, "(unnamed)"},
    {6535, "error sent:"},
    {6538, "a request or value was expected and none is waiting"},
    {6539, "engine type %1 has no TDS form"},
    {6540, "out of memory translating a request (%1 bytes)"},
    {6547, "the client refuses every TDS type for engine type %1"},
    {6548, "result format longer than 65535 bytes"},
    {6554, "unexpected token %1"},
    {6555, "unexpected packet type %1"},
    {6556, "unsupported TDS version %1"},
    {6561, "protocol message %1"},
    {6562, "protocol error:"},
    {6563, "cancel acknowledged"},
    {6576, "TDS version %1"},
    {6579, "login of user %1"},
    {6581, "message sent:"},
    {6583, "protocol warning:"},
    {10333, "Warning %1: "},
    // Requests: cursors, dynamic statements, RPCs and parameters (tds_requests.cpp).
    {6541, "no cursor with id %1"},
    {6542, "a cursor with id %1 exists already"},
    {6543, "no cursor named %1"},
    {6544, "a cursor named %1 exists already"},
    {6545, "no dynamic statement with id %1"},
    {6546, "a dynamic statement with id %1 exists already"},
    {6557, "unknown fetch type %1"},
    {6558, "unknown cursor information command %1"},
    {6559, "unknown dynamic statement type %1"},
    {6560, "cursor information command %1 names no cursor"},
    {6584, "cursor %1 is not updatable"},
    {6585, "%1 is not a name"},
    {6586, "malformed %1 token"},
    {6947, "fetch at negative absolute position %1"},
    {6948, "fetch type %1 is not supported; fetching next"},
    {7814, "cursor options set"},
    {7816, "updatable cursor fetches one row at a time"},
    {6507, "cursor"},
    {6508, "dynamic statement"},
    {6509, "closed"},
    {6510, "delete through"},
    {6511, "fetch"},
    {6512, "information"},
    {6513, "opened"},
    {6514, "update through"},
    {6515, "declared"},
    {6516, "prepared"},
    {6517, "executed"},
    {6518, "deallocated"},
    {6519, "input described"},
    {6520, "output described"},
    {6523, "procedure name"},
    {6525, "declared on a dynamic statement"},
    {6564, "(no name)"},
    {6565, "rows per fetch"},
    {6578, "deallocated"},
    {7812, "read-only"},
    {7813, "updatable"},
    {7815, "neither read-only nor updatable"},
    {6549, "no option %1"},
    {6550, "unknown option command %1"},
    {6551, "option %1 set without a value"},
    {6552, "isolation level %1 has no TDS form"},
    {6553, "option value %1 has no TDS form"},
    {6569, "option"},
    {6568, "(no argument)"},
    {6580, "(unknown option)"},
    {6570, "value attributes"},
    {6571, "NULL"},
    {6572, "empty"},
    {6573, "padded"},
    {6587, "malformed bulk-copy record: %1"},
};
const char* const g_tds_bulk_columns[12] = {"row_fixed_length", "row_max_length", "column_count", "column_name",
                                             "position", "tds_type", "length", "variable",
                                             "offset", "reserved", "precision", "scale"};

// TDS option numbers of the TDS 5.0 definitions: 1 the first day of the week, 7 the date
// format, 8 the isolation level, 25 chained transactions (a session starts unchained,
// tds_session_mode.cpp), 35 quoted identifiers, and 2 the text size: the connection's text-size
// word, set by the second dialect's `set textsize n` (0: the channel's default) and
// answered from that word. The others have no engine option of their own here and are
// refused (6549).
const TdsOptionEntry g_tds_options[TDS_OPTION_COUNT] = {
    {1, "first_day_of_week", 4, 1, "7"},
    {7, "date_order", 5, 1, "YMD"},
    {8, "isolation_level", 6, 1, "0"},
    {25, "chained_transactions", 2, 1, "Off"},
    {35, "quoted_identifier", 2, 1, "On"},
    {TDS_OPTION_TEXT_SIZE, "textsize", 3, 4, "0"},
};

const TdsOptionEntry* tds_option_entry(uint32_t number) {
  for (const TdsOptionEntry& e : g_tds_options) {
    if (e.number == number) return &e;
  }
  return nullptr;
}

const char* const g_tds_date_orders[6] = {"MDY", "DMY", "YMD", "YDM", "MYD", "DYM"};

const int g_tds_message_count = sizeof g_tds_messages / sizeof g_tds_messages[0];

const char* tds_message_text(int number) {
  for (const TdsMessageText& m : g_tds_messages) {
    if (m.number == number) return m.text;
  }
  return nullptr;
}

int32_t tds_error_number(const ErrorTableRow* row) {
  return row->sql_code < 0 ? -row->sql_code : row->sql_code;
}

int tds_error_class(const ErrorTableRow* row) {
  if (row->severity >= 10 && row->severity <= 25) return int(row->severity);
  return err_row_is_error(row) ? 16 : 10;
}

const char* tds_protocol_name(uint8_t login_version) {
  switch (login_version) {
    case 1: case 2: return "TDS 4.2";
    case 3: return "TDS 4.6";
    case 4: return "TDS 5.0";
    default: return "TDS";
  }
}

// Settings an older database expects every TDS session to run: none so far (the table stays
// the one place to add them; the list ends at the first null entry).
const char* const g_tds_login_settings[] = {nullptr};
const int g_tds_login_setting_count = 0;
