// The fixed texts and names of the client channel, the request dispatcher and the statement
// entry: one place for each datum the request service chooses itself (documented in
// src/server/README.md, "Channel and request data").
//
// Thread-safety: constant data.
#pragma once

#include <cstdint>

// set_conversion_policy: the three keywords (case-insensitive) that set every position.
inline constexpr const char* CHANNEL_POLICY_IGNORE_ALL = "ignore";  // "iiii"
inline constexpr const char* CHANNEL_POLICY_WARN_ALL = "warn";      // "wwww"
inline constexpr const char* CHANNEL_POLICY_ERROR_ALL = "error";    // "eeee"

// select_charset: the three names (case-insensitive) that mean "no conversion".
inline constexpr const char* CHANNEL_NO_CONVERSION_NAMES[3] = {"none", "database", "native"};

// ClientChannel::message_text: the template of a message number the catalog has no text
// for (its one argument is the number in decimal).
inline constexpr const char* CHANNEL_MESSAGE_NUMBER_TEMPLATE = "Message %1";
// The two diagnostic lines written when a message template (first) or a formatted message
// (second) cannot be converted; the argument is the message number.
inline constexpr const char* CHANNEL_TEMPLATE_CONVERSION_FAILED =
    "A message template (number %u) could not be converted to the database's character set";
inline constexpr const char* CHANNEL_MESSAGE_CONVERSION_FAILED =
    "A message (number %u) could not be converted to the client's character set";

// req_compile_text: the five built-in functions a query of the utility database may not
// call (compared without regard to case with the function's name).
inline constexpr const char* REQ_UTILITY_REFUSED_FUNCTIONS[5] = {"db_property", "connection_property",
                                                                 "next_connection", "next_database",
                                                                 "property"};

// Request 1 answers protocol level 25 instead of 153 while the server runs in its
// compatibility mode for old clients; Rowan has no such mode, so this word stays 0 and the
// answer is 153. (One word, so that the mode can be added without touching the dispatcher.)
inline constexpr uint32_t REQ_PROTOCOL_LEVEL = 153;
inline constexpr uint32_t REQ_PROTOCOL_LEVEL_COMPAT = 25;

// The login: the application text that marks a connection as a utility connection, and the
// option (of the database's option table) that names the login procedure.
inline constexpr const char* LOGIN_UTILITY_APPLICATION = "rowan-utility";
inline constexpr const char* LOGIN_PROCEDURE_OPTION = "login_procedure";
