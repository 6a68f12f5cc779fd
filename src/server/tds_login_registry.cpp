#include "server/tds_login_registry.h"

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
