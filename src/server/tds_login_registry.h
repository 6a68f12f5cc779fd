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
