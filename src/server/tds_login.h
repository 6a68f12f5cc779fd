// The TDS login: reading and checking the client's login record, telling its version apart,
// the login flags (byte orders and types), the packet size, the capability exchange, the
// login text handed to the engine's login, and the LOGINACK, CAPABILITY and ENVCHANGE
// answers.
//
// Safety: the record is read into a zeroed 568-byte area; every field length byte is checked
// against its field before the field is used, and every capability block against its token.
// A short record or a lying length refuses the login with a fatal protocol error (the
// session ends cleanly); nothing is read past the message.
//
// The TDS login record carries the password in clear text (the protocol demands it), so TDS
// belongs on loopback or a trusted network; the TCP/IP link option that turns TDS logins off
// is the way to refuse it elsewhere. The password is copied only into the login text, which
// lives in a fixed area of TdsLoginInfo that is wiped (tds_login_wipe, and at destruction);
// the record area is wiped before tds_read_login returns. Neither is ever traced or logged.
//
// Thread-safety: the functions work on the caller's buffer and records only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/tds_login_registry.h"
#include "server/tds_types.h"

class TdsPacketBuffer;

inline constexpr size_t TDS_LOGIN_RECORD_SIZE = 568;
inline constexpr size_t TDS_LOGIN_HEAD_SIZE = 462;  // up to the TDS version

// Field offsets of the login record; a name field is followed by its one-byte length.
enum TdsLoginOffset : uint16_t {
  TDS_LOGIN_HOST = 0,
  TDS_LOGIN_USER = 31,
  TDS_LOGIN_PASSWORD = 62,
  TDS_LOGIN_HOST_PROCESS = 93,
  TDS_LOGIN_INT2_ORDER = 124,
  TDS_LOGIN_INT4_ORDER = 125,
  TDS_LOGIN_FLT8_FORM = 127,
  TDS_LOGIN_DATE8_FORM = 128,
  TDS_LOGIN_APPLICATION = 140,
  TDS_LOGIN_SERVER = 171,
  TDS_LOGIN_REMOTE = 202,       // 255 bytes, length at 457
  TDS_LOGIN_VERSION = 458,
  TDS_LOGIN_PROGRAM = 462,      // 10 bytes, length at 472
  TDS_LOGIN_NO_SHORT = 477,
  TDS_LOGIN_FLT4_FORM = 478,
  TDS_LOGIN_DATE4_FORM = 479,
  TDS_LOGIN_CHARSET = 525,
  TDS_LOGIN_TELL_CHARSET = 556,
  TDS_LOGIN_PACKET_SIZE = 557,  // 6 bytes, length at 563
};

// Login versions.
enum TdsLoginVersion : uint8_t {
  TDS_LOGIN_NONE = 0,
  TDS_LOGIN_42 = 1,
  TDS_LOGIN_42_PROGRAM = 2,
  TDS_LOGIN_46 = 3,
  TDS_LOGIN_50 = 4,
};

// Login flags beyond those of tds_types.h (byte orders, no short types).
inline constexpr uint32_t TDS_FLAG_FLT4_IEEE = 0x100;
inline constexpr uint32_t TDS_FLAG_FLT8_IEEE = 0x200;
inline constexpr uint32_t TDS_FLAG_TELL_CHARSET = 0x400;
inline constexpr uint32_t TDS_FLAG_NO_CHARSET = 0x800;

inline constexpr uint8_t TDS_TOKEN_CAPABILITY = 0xE2;
inline constexpr uint8_t TDS_TOKEN_LOGINACK = 0xAD;
inline constexpr uint8_t TDS_TOKEN_ENVCHANGE = 0xE3;
inline constexpr uint8_t TDS_LOGINACK_SUCCESS = 5;
inline constexpr uint8_t TDS_LOGINACK_FAILURE = 6;
inline constexpr uint8_t TDS_ENV_CHARSET = 3;

// Room for the login text: the remote-password parameters (at most 255 bytes and a
// separator each) and three quoted values of 30 bytes whose quotes may all be doubled.
inline constexpr size_t TDS_LOGIN_TEXT_SIZE = 1024;

// What a login record gave. Holds the password inside `text`: wiped by tds_login_wipe and
// at destruction; never copied elsewhere.
struct TdsLoginInfo {
  uint8_t version = TDS_LOGIN_NONE;
  uint8_t program_kind = 0;
  uint32_t packet_size = TDS_MAX_LOGIN_PACKET_SIZE;
  uint8_t request_mask[TDS_CAPABILITY_MASK_BYTES] = {};
  uint8_t response_mask[TDS_CAPABILITY_MASK_BYTES] = {};
  uint8_t request_length = 0;   // mask lengths the client sent (0: no block)
  uint8_t response_length = 0;
  bool capability_token = false;  // a CAPABILITY token followed the record
  bool remote_named_user = false;
  char charset[31] = {};        // the client's character-set name (NUL-terminated)
  // Names of the record kept for the trace (never the password).
  char user[31] = {};
  char application[31] = {};
  char host[31] = {};
  char host_process[31] = {};
  size_t text_length = 0;
  char text[TDS_LOGIN_TEXT_SIZE] = {};  // the connection-parameter text of the login

  TdsLoginInfo() = default;
  TdsLoginInfo(const TdsLoginInfo&) = delete;
  TdsLoginInfo& operator=(const TdsLoginInfo&) = delete;
  ~TdsLoginInfo();
};

// Clears the login text (the password with it) so that no copy stays in memory.
void tds_login_wipe(TdsLoginInfo* info);

// A protocol error the login raises: message number, severity and the argument text.
struct TdsLoginError {
  int message = 0;
  int severity = 0;
  char argument[32] = {};
};

// Reads a login message (packet type 2) from the buffer: steps 1 to 9 of the login. Sets
// *login_flags (the flags the buffer's byte order follows) and fills *info. Answers true when
// a login request is to be run; false with *error set for an unsupported version (severity 3,
// only the 2-byte integer order taken) or a record or capability token that does not hold
// (severity 4). The rest of the message is left as a token stream (packet type 15).
bool tds_read_login(TdsPacketBuffer* buffer, uint32_t* login_flags, TdsLoginInfo* info,
                    TdsLoginError* error);

// The packet size of a login's packet-size field (`length` bytes of decimal text, optional
// sign, read as unsigned): at most TDS_MAX_LOGIN_PACKET_SIZE; an empty text, a text longer
// than 6 bytes and a value of 0 give TDS_MAX_LOGIN_PACKET_SIZE.
uint32_t tds_login_packet_size(const uint8_t* text, size_t length);

// Reads a CAPABILITY token's body (the token byte and length already read: `length`) into
// the info's masks and applies the capability rules with the login flags. False when a
// block runs past the token or its type is neither 1 nor 2.
bool tds_read_capability_blocks(TdsPacketBuffer* buffer, uint32_t length, uint32_t login_flags,
                                TdsLoginInfo* info);
// The server's side of the exchange after the masks are stored: tests A to C on the
// received masks, the supported and refused masks, and the floating-point forms.
void tds_apply_capability_rules(uint32_t login_flags, TdsLoginInfo* info);

// The CAPABILITY answer (token 0xE2) for the stored masks.
bool tds_send_capabilities(TdsPacketBuffer* buffer, const TdsLoginInfo& info);
// The LOGINACK token for the login version (success: status 5, else 6).
bool tds_send_loginack(TdsPacketBuffer* buffer, uint8_t version, bool success);
// An ENVCHANGE token of one change.
bool tds_send_envchange(TdsPacketBuffer* buffer, uint8_t type, const char* new_value,
                        const char* old_value);

// The engine's login (the handler of the login request) as the TDS channel reaches it. The
// server installs it once the login request handler exists; until then the default answers
// "service not available" (internal error 291) and refuses the login.
class TdsLoginServices {
 public:
  virtual ~TdsLoginServices() = default;
  // Runs the login of a connection-parameter text; true when it succeeded.
  virtual bool run_login(const char* text, size_t length);
};
void tds_set_login_services(TdsLoginServices* services);  // nullptr restores the default
TdsLoginServices* tds_login_services();
