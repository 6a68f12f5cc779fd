// The server process's fixed texts and keywords, written once here: the option names of the
// command line, the keywords of the rule and level options, the encryption kinds and the
// test list, the default texts (server name, banner, version), the temporary-file prefix,
// the run-directory lock file and the start-up handshake's form. The full usage text is in
// host/README.md.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>
#include <cstddef>

// Picture of the dates and times in the start-up, stop-time and database-event lines.
inline constexpr const char* SRV_DATE_TIME_PICTURE = "yyyy-mm-dd hh:nn";

// Element 0 of every argument vector the server makes.
inline constexpr const char* SRV_ARGUMENT_ZERO = "rowan-server";
// The server name when neither -n nor a database gives one (the communication start only).
inline constexpr const char* SRV_DEFAULT_SERVER_NAME = "rowan";
// Longest server name; a longer one is cut (message 8644).
inline constexpr uint32_t SRV_NAME_MAX = 40;
// The banner's first line; messages 5002, 5003, ... follow until one is empty.
inline constexpr const char* SRV_BANNER_FIRST_LINE = "Rowan database server";
// The version text of -v.
inline constexpr const char* SRV_VERSION_TEXT = "Rowan database server, version 1.0 (Linux x86-64)";
// Temporary files of the engine begin with this prefix; leftovers are deleted at start,
// only inside this instance's own temporary directory ($TMPDIR/rowan-<uid>/).
inline constexpr const char* SRV_TEMP_FILE_PREFIX = "rwtm";
// Shown in the database-name error when a name could not be derived.
inline constexpr const char* SRV_UNNAMED_DATABASE_TEXT = "(no name)";

// The lock file of a running server: <run directory>/<server name in lower case><suffix>,
// held with an open-file-description lock while the server runs. The run directory is
// $XDG_RUNTIME_DIR/rowan, else $TMPDIR/rowan-<uid>, mode 0700; ROWAN_RUN_DIR overrides it.
inline constexpr const char* SRV_LOCK_FILE_SUFFIX = ".lock";
inline constexpr const char* SRV_RUN_DIR_SETTING = "ROWAN_RUN_DIR";
inline constexpr const char* SRV_RUN_DIR_NAME = "rowan";

// Readiness notification (sd_notify form) when this variable names a datagram socket.
inline constexpr const char* SRV_NOTIFY_SOCKET_SETTING = "NOTIFY_SOCKET";
// Name under which the server writes to syslog.
inline constexpr const char* SRV_SYSLOG_IDENT = "rowan-server";

// Rule keywords of gd, gk, gl (values 0, 1, 2) and gu (0, 1, 2, 3); case-insensitive.
inline constexpr const char* SRV_RULE_KEYWORDS[] = {"dba", "none", "all", nullptr};
inline constexpr const char* SRV_UTILITY_RULE_KEYWORDS[] = {"dba", "none", "all", "owner", nullptr};
// Priority keywords of gb and the priority they give (idle, normal, high, realtime as high).
inline constexpr const char* SRV_PRIORITY_KEYWORDS[] = {"idle", "normal", "high", "maximum", nullptr};
inline constexpr uint32_t SRV_PRIORITY_CLASSES[] = {0x40, 0x20, 0x80, 0x80};
// Request-log level keywords of zr: two give 2, two give 0, one gives 1.
struct SrvLevelKeyword {
  const char* keyword;
  int32_t level;
};
inline constexpr SrvLevelKeyword SRV_REQUEST_LOG_KEYWORDS[] = {
    {"all", 2}, {"full", 2}, {"none", 0}, {"off", 0}, {"sql", 1}, {nullptr, 0}};

// Communication-encryption kinds of -ec (kind, its bit in g_comm_encryption_kinds); "all"
// selects the three and ends the list.
struct SrvEncryptionKeyword {
  const char* keyword;
  uint32_t kind;
  uint32_t bit;
};
inline constexpr SrvEncryptionKeyword SRV_ENCRYPTION_KEYWORDS[] = {
    {"none", 0, 1}, {"simple", 1, 2}, {"tls", 2, 4}, {nullptr, 0, 0}};
inline constexpr const char* SRV_ENCRYPTION_ALL_KEYWORD = "all";
// The kinds allowed when no -ec is given.
inline constexpr const char* SRV_DEFAULT_ENCRYPTION_KINDS = "none,simple";

// Test-list keywords of hW/hw: the first sets the test flag, the second the alternative
// access path (optionally followed by its period as the next element).
inline constexpr const char* SRV_TEST_LIST_KEYWORDS[] = {"testflag", "altpath", nullptr};

// The start-up handshake text: "<n>,<pid>:<descriptor>"; the 4-byte status (little-endian)
// is written once to <descriptor>, a pipe the launching process passed down.
inline constexpr uint32_t SRV_HANDSHAKE_STATUS_BYTES = 4;

// The administrator a new database file is made with (read only when the server makes an
// absent file; never printed). The password comes from ROWAN_ADMIN_PASSWORD, else from the
// file ROWAN_ADMIN_PASSWORD_FILE names (one trailing newline stripped; refused when its group
// or others may read it), else the default; the name from ROWAN_ADMIN_USER, else the default.
inline constexpr const char* SRV_ADMIN_USER_SETTING = "ROWAN_ADMIN_USER";
inline constexpr const char* SRV_ADMIN_PASSWORD_SETTING = "ROWAN_ADMIN_PASSWORD";
inline constexpr const char* SRV_ADMIN_PASSWORD_FILE_SETTING = "ROWAN_ADMIN_PASSWORD_FILE";
inline constexpr const char* SRV_ADMIN_USER_DEFAULT = "admin";
inline constexpr const char* SRV_ADMIN_PASSWORD_DEFAULT = "rowan";
// The longest administrator password (and name) the setting accepts.
inline constexpr size_t SRV_ADMIN_TEXT_MAX = 255;
// The collation a new database file is made with (read only when the server makes an absent
// file): the label of a shipped collation (catalog/builtin_collations.h, e.g. "binary");
// unset or empty: the default. A label nothing ships makes no file: the start fails.
inline constexpr const char* SRV_NEW_DATABASE_COLLATION_SETTING = "ROWAN_NEW_DATABASE_COLLATION";

// A stop after a fatal error waits at most this long for the engine's worker tasks (one may
// wait for ever on what an unwound task held), and the process then ends with status
// SRV_FATAL_STOP_EXIT_STATUS, its databases left to their next start's recovery.
inline constexpr uint32_t SRV_FATAL_STOP_WAIT_MS = 2000;
inline constexpr int SRV_FATAL_STOP_EXIT_STATUS = 1;

// A forced database stop (request 9, STOP DATABASE ... UNCONDITIONALLY) waits at most this
// long for the other connections it ended to go; still there after it, the stop fails as
// refused by them (row 435).
inline constexpr uint32_t SRV_STOP_DATABASE_WAIT_MS = 30000;
