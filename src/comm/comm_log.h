// Capture files of native sessions and the summary file of logins and connection ends.
//
// When the protocol settings name a communication-log directory, each native session writes
// its traffic into a capture file of its own there: records of a 19-byte header (data
// length, format 4, kind, local date and time, link kind; little-endian) followed by the
// data (kind 0 a packet sent, 1 a packet received, 2 the peer address, 3 the close, 4 a
// text). A summary file in the same directory collects one line per login and per end of
// connection.
//
// Capture files hold whole packets, so they are private: the directory is created with
// mode 0700, each file with 0600, exclusively and without following a link, and the
// password of a connection string in a received packet (the value after a "PWD=" or
// "Password=" keyword, up to ';' or the end of the text, also across packets) is blanked
// with '*' before it is written. Every file error is silent: the session then logs nothing.
//
// Names: "rowan-capture-<n>.rcap" with n from a process-wide counter starting at 1 (names
// in use are skipped); the summary is "rowan-comm-summary.txt".
#pragma once

#include <cstdint>
#include <cstdio>

#include "comm/comm_lock.h"

struct SessionStream;

enum : uint8_t {
  COMM_LOG_PACKET_SENT = 0,
  COMM_LOG_PACKET_RECEIVED = 1,
  COMM_LOG_PEER_ADDRESS = 2,
  COMM_LOG_CLOSED = 3,
  COMM_LOG_TEXT = 4,
};
inline constexpr int COMM_LOG_RECORD_HEADER = 19;
inline constexpr int COMM_LOG_PATH_MAX = 260;

struct CommLogFile {
  FILE* file = nullptr;
  bool open = false;
  bool in_password = false;  // a received password value continues in the next packet
  uint32_t tds_login_offset = 0;  // bytes of a TDS login message seen so far
  CommLock lock;             // one record at a time
  SessionStream* session = nullptr;
  uint8_t* scratch = nullptr;  // a received packet's copy while it is blanked
  char path[COMM_LOG_PATH_MAX + 1] = {};
};

// Creates the directory when needed and opens the session's capture file (session->comm_log);
// nothing when the directory is null or empty, or when a file error occurs.
void comm_log_open_for_session(SessionStream* session, const char* directory);
// One record. Kinds 0 and 1: `data` is a whole packet (its length field gives the size);
// 2: a 42-byte block; 3: nothing; 4: a NUL-terminated text.
void comm_log_write(CommLogFile* log, uint8_t kind, const void* data);
void comm_log_close(CommLogFile* log);
// Closes and deletes the session's log object.
void comm_log_delete(SessionStream* session);
// The configured directory copied (under the core lock) into `directory`
// (COMM_LOG_PATH_MAX + 1 bytes): empty when none is set, or when it is too long for a
// capture path (it is never cut short).
void comm_log_directory_copy(SessionStream* session, char* directory);
// Summary lines (nothing without a directory).
void comm_log_login_line(SessionStream* session, const char* directory, const char* user, uint32_t connection_number);
void comm_log_end_line(SessionStream* session, const char* directory, int32_t first, int32_t second);

// Blanks connection-string passwords in `bytes` in place; `in_password` carries a value cut
// at the end of one buffer into the next. Exposed for the tests.
void comm_log_blank_passwords(uint8_t* bytes, size_t count, bool* in_password);
// Blanks the password field and the remote-password area of a TDS login record in one packet
// body of a login message; `offset` is the message position of the body's first byte and
// moves on by `count` (back to 0 after the message's last packet, `last`).
void comm_log_blank_tds_login(uint8_t* body, size_t count, uint32_t* offset, bool last);
