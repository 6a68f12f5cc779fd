/*
 * Turns a client's fixed-layout login record into a connection text, flags and capability masks,
 * and writes the replies to a login. tds_read_login reads the record head first, then a remainder
 * whose size depends on the version, checks the name lengths, builds the text and takes an
 * optional capability token. The results land in one TdsLoginInfo, whose masks and mask lengths
 * tds_send_capabilities later sends back. The password passes through the raw record, so the
 * record is cleared before each return. Logins are run through a replaceable global service
 * pointer that is never null.
 */
#include "server/tds_login.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/parameter_string.h"
#include "runtime/service_unavailable.h"
#include "server/tds_packet_buffer.h"
#include "server/tds_types.h"

namespace {

// A name field and its one-byte length.
struct NameField {
  uint16_t offset;
  uint8_t size;
};
constexpr NameField kHost{TDS_LOGIN_HOST, 30};
constexpr NameField kUser{TDS_LOGIN_USER, 30};
constexpr NameField kPassword{TDS_LOGIN_PASSWORD, 30};
constexpr NameField kHostProcess{TDS_LOGIN_HOST_PROCESS, 30};
constexpr NameField kApplication{TDS_LOGIN_APPLICATION, 30};
constexpr NameField kServer{TDS_LOGIN_SERVER, 30};
constexpr NameField kProgram{TDS_LOGIN_PROGRAM, 10};
constexpr NameField kCharset{TDS_LOGIN_CHARSET, 30};
constexpr NameField kChecked[] = {kHost, kUser, kPassword, kHostProcess, kApplication,
                                  kServer, kProgram, kCharset};

// The length byte sits directly behind the field's full width, so a 30-byte name at offset o has
// its length at o + 30. The value comes from the client and may exceed the field size until
// tds_read_login has checked it.
uint8_t field_length(const uint8_t* record, NameField f) { return record[f.offset + f.size]; }

// Searches raw bytes by length because record fields carry no terminator. An empty word matches
// nothing.
bool contains(const uint8_t* data, size_t n, const char* word) {
  const size_t w = std::strlen(word);
  if (w == 0 || w > n) return false;
  for (size_t i = 0; i + w <= n; ++i) {
    if (std::memcmp(data + i, word, w) == 0) return true;
  }
  return false;
}

void set_error(TdsLoginError* error, int message, int severity, const char* argument) {
  error->message = message;
  error->severity = severity;
  std::snprintf(error->argument, sizeof error->argument, "%s", argument);
}

// The login text under construction, inside the info's fixed area (never reallocated, so
// that the password has no stray copies).
struct TextBuilder {
  TdsLoginInfo* info;
  // Stays set once a piece has been dropped. Later, shorter pieces may still be appended after
  // that gap, so the text is usable only if this is false at the end.
  bool overflow = false;
  void put(const char* data, size_t n) {
    // A piece is added whole or not at all. The comparison is >= because one byte must remain for
    // the terminating zero.
    if (info->text_length + n >= sizeof info->text) {
      overflow = true;
      return;
    }
    std::memcpy(info->text + info->text_length, data, n);
    info->text_length += n;
    info->text[info->text_length] = 0;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  // A value in double quotes, inner quotes doubled: whatever the client put in a name
  // field reads back as that one value and can add no parameter of its own.
  void put_quoted(const uint8_t* data, size_t n) {
    // For example, the three bytes a"b are stored as "a""b", quotes included.
    put("\"", 1);
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '"') put("\"", 1);
      put(&c, 1);
    }
    put("\"", 1);
  }
};

void wipe_vector(StringVector* v) {
  if (v->entries == nullptr) return;
  for (int i = 0; i <= v->count; ++i) {
    if (v->entries[i] != nullptr) explicit_bzero(v->entries[i], std::strlen(v->entries[i]));
  }
}

// The remote-password area of a parameter-passing client: a sequence of length-prefixed
// texts that must fill the area's length exactly, joined with semicolons into the login
// text when they read as connection parameters. Notes a named user and character set.
void take_remote_parameters(const uint8_t* record, TdsLoginInfo* info, TextBuilder* text) {
  const uint8_t* area = record + TDS_LOGIN_REMOTE;
  // The area holds up to 255 bytes and its used length is in the byte behind them.
  const size_t length = record[TDS_LOGIN_REMOTE + 255];
  if (length == 0) return;
  size_t pos = 0;
  // First pass only checks the framing, before anything is copied. With length 7 and the bytes 3 a
  // = b 2 c d, pos goes 0, 4, 7 and the area is accepted; a last prefix of 3 would reach past 7
  // and the whole area is ignored, though the login itself goes on.
  while (pos < length) {
    const size_t n = area[pos];
    if (pos + 1 + n > length) return;  // does not fill its length exactly
    pos += 1 + n;
  }
  // Each text gives up its prefix byte and gains at most one semicolon, so the result is shorter
  // than the area: at most 254 bytes. The zero fill therefore leaves a terminator for param_parse.
  // The example above becomes a=b;cd.
  char joined[256 + 128] = {};
  size_t used = 0;
  for (pos = 0; pos < length;) {
    const size_t n = area[pos];
    if (used > 0) joined[used++] = ';';
    std::memcpy(joined + used, area + pos + 1, n);
    used += n;
    pos += 1 + n;
  }
  StringVector v;
  bool readable = false;
  if (strvec_alloc(&v, CONN_PARAM_COUNT)) {
    // The parse serves as a check and as a way to look up two entries; what goes into the login
    // text is the joined string itself. If parsing fails, neither the text nor the info is
    // changed.
    readable = param_parse(joined, &v, param_table(PARAM_TABLE_CONNECTION)) == PARAM_OK;
    if (readable) {
      info->remote_named_user = v.entries[CONN_PARAM_USER] != nullptr &&
                                v.entries[CONN_PARAM_USER][0] != 0;
      constexpr int kCharsetEntry = 11;
      const char* cs = v.entries[kCharsetEntry];
      if (cs != nullptr && cs[0] != 0) {
        std::snprintf(info->charset, sizeof info->charset, "%s", cs);
      }
    }
    // The parsed entries can include a password, so they are cleared before their storage is
    // released.
    wipe_vector(&v);
    strvec_free(&v);
  }
  if (readable) text->put(joined, used);
  explicit_bzero(joined, sizeof joined);
}

void read_flags(const uint8_t* r, uint32_t* flags) {
  uint32_t f = 0;
  if (r[TDS_LOGIN_INT2_ORDER] == 2) f |= TDS_FLAG_INT2_BIG;
  // One order byte decides both the 4-byte and the 8-byte integer flags.
  if (r[TDS_LOGIN_INT4_ORDER] == 0) f |= TDS_FLAG_INT4_BIG | TDS_FLAG_INT8_BIG;
  if (r[TDS_LOGIN_FLT4_FORM] == 12) f |= TDS_FLAG_FLT4_BIG;
  // Form 12 sets both the big-endian and the IEEE flag, form 13 only the IEEE one, and other forms
  // neither. The 8-byte forms 4 and 10 work the same way. A missing IEEE flag later makes
  // tds_apply_capability_rules withdraw capabilities.
  if (r[TDS_LOGIN_FLT4_FORM] == 12 || r[TDS_LOGIN_FLT4_FORM] == 13) f |= TDS_FLAG_FLT4_IEEE;
  if (r[TDS_LOGIN_FLT8_FORM] == 4) f |= TDS_FLAG_FLT8_BIG;
  if (r[TDS_LOGIN_FLT8_FORM] == 4 || r[TDS_LOGIN_FLT8_FORM] == 10) f |= TDS_FLAG_FLT8_IEEE;
  if (r[TDS_LOGIN_DATE4_FORM] == 16) f |= TDS_FLAG_DATE4_BIG;
  if (r[TDS_LOGIN_DATE8_FORM] == 8) f |= TDS_FLAG_DATE8_BIG;
  if (r[TDS_LOGIN_NO_SHORT] == 1) f |= TDS_FLAG_NO_SHORT_TYPES;
  if (r[TDS_LOGIN_TELL_CHARSET] == 1) f |= TDS_FLAG_TELL_CHARSET;
  *flags = f;
}

uint8_t program_kind(const uint8_t* r) {
  const size_t n = field_length(r, kProgram);
  for (const TdsClientProgram& p : g_tds_client_programs) {
    // Length and bytes must both match, so a name that merely starts with a listed one does not
    // count. An unlisted program gets kind 0.
    if (std::strlen(p.name) == n && std::memcmp(r + kProgram.offset, p.name, n) == 0) {
      return p.kind;
    }
  }
  return 0;
}

// Stores a mask right-aligned in its 9 bytes.
bool read_mask(TdsPacketBuffer* buffer, size_t n, uint8_t* mask) {
  uint8_t bytes[255];
  if (!buffer->tds_read_bytes(n, bytes)) return false;
  // The last bytes of a mask are the ones that line up. A longer mask loses its leading bytes: of
  // 11, the first 2 are dropped. A shorter one fills only the tail: 4 bytes go to positions 5 to
  // 8, and positions 0 to 4 keep the caller's defaults.
  if (n >= TDS_CAPABILITY_MASK_BYTES) {
    std::memcpy(mask, bytes + (n - TDS_CAPABILITY_MASK_BYTES), TDS_CAPABILITY_MASK_BYTES);
  } else {
    std::memcpy(mask + (TDS_CAPABILITY_MASK_BYTES - n), bytes, n);
  }
  return true;
}

class UnavailableLoginServices : public TdsLoginServices {};
UnavailableLoginServices g_unavailable_login;
std::atomic<TdsLoginServices*> g_login_services{&g_unavailable_login};

}  // namespace

TdsLoginInfo::~TdsLoginInfo() { tds_login_wipe(this); }

void tds_login_wipe(TdsLoginInfo* info) {
  explicit_bzero(info->text, sizeof info->text);
  info->text_length = 0;
}

uint32_t tds_login_packet_size(const uint8_t* text, size_t length) {
  // Unusable sizes fall back to the maximum instead of failing the login. Digits are read up to
  // the first other character, so 51x2 gives 51, while a lone sign gives 0 and thus the maximum.
  if (length == 0 || length > 6) return TDS_MAX_LOGIN_PACKET_SIZE;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  uint32_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + uint32_t(text[i] - '0');  // at most 6 digits: no overflow
  }
  if (negative) value = uint32_t(0) - value;  // read as unsigned: a negative size is huge
  if (value == 0 || value > TDS_MAX_LOGIN_PACKET_SIZE) return TDS_MAX_LOGIN_PACKET_SIZE;
  return value;
}

void tds_apply_capability_rules(uint32_t login_flags, TdsLoginInfo* info) {
  uint8_t* req = info->request_mask;
  uint8_t* resp = info->response_mask;
  const bool kind3 = info->program_kind == TDS_PROGRAM_KIND_PARAMETERS;
  // These three conditions must be taken from the masks as the client sent them, before the loop
  // below changes both. Each needs a parameter-passing client that requested the feature and did
  // not refuse the matching response bits.
  const bool a = kind3 && (req[1] & 0x08) != 0 && (resp[3] & 0x20) == 0;
  const bool b = kind3 && (req[1] & 0x04) != 0 && (resp[4] & 0x40) == 0;
  const bool c = kind3 && (req[1] & 0xE0) == 0xE0 && (req[0] & 0x01) != 0 &&
                 (resp[3] & 0x1E) == 0;
  for (int i = 0; i < TDS_CAPABILITY_MASK_BYTES; ++i) {
    req[i] &= g_tds_supported_request_mask[i];
    resp[i] |= g_tds_refused_response_mask[i];
  }
  // A failed condition forces the refusal bits on. A condition that holds only leaves them alone,
  // so a bit set by the refused table stays set.
  if (!a) resp[3] |= 0x20;
  if (!b) resp[4] |= 0x40;
  if (!c) resp[3] |= 0x1E;
  // Without IEEE floats of a given width, the related request bits are cleared and response bits
  // set. Both widths clear the same bit in req[2], so it survives only when the client has both
  // IEEE forms.
  if ((login_flags & TDS_FLAG_FLT4_IEEE) == 0) {
    req[6] &= uint8_t(~0x40);
    req[2] &= uint8_t(~0x02);
    resp[6] |= 0x03;
  }
  if ((login_flags & TDS_FLAG_FLT8_IEEE) == 0) {
    req[6] &= uint8_t(~0x80);
    req[2] &= uint8_t(~0x02);
    resp[6] |= 0x02;
  }
}

bool tds_read_capability_blocks(TdsPacketBuffer* buffer, uint32_t length, uint32_t login_flags,
                                TdsLoginInfo* info) {
  // Defaults for what the client leaves out: nothing requested, everything refused. A token of
  // length 0 is accepted and ends up with these values after the rules are applied.
  std::memset(info->request_mask, 0, TDS_CAPABILITY_MASK_BYTES);
  std::memset(info->response_mask, 0xFF, TDS_CAPABILITY_MASK_BYTES);
  info->request_length = 0;
  info->response_length = 0;
  uint32_t left = length;
  while (left > 0) {
    // left is unsigned, so each size is compared with it before being subtracted. Two blocks with
    // 9-byte masks make a length of 22, counted down 22, 20, 11, 9, 0.
    if (left < 2) return false;
    uint8_t head[2];
    if (!buffer->tds_read_bytes(2, head)) return false;
    left -= 2;
    const uint8_t type = head[0];
    const uint8_t n = head[1];
    if (n > left || (type != 1 && type != 2)) return false;
    if (type == 1) {
      if (!read_mask(buffer, n, info->request_mask)) return false;
      // The length as sent is kept, even when the mask was cut or extended to fit, because
      // tds_send_capabilities answers in the same length.
      info->request_length = n;
    } else {
      if (!read_mask(buffer, n, info->response_mask)) return false;
      info->response_length = n;
    }
    left -= n;
  }
  info->capability_token = true;
  tds_apply_capability_rules(login_flags, info);
  return true;
}

bool tds_read_login(TdsPacketBuffer* buffer, uint32_t* login_flags, TdsLoginInfo* info,
                    TdsLoginError* error) {
  // Starts zeroed, so bytes that a shorter record of an older version does not send read as zero,
  // including length bytes.
  uint8_t record[TDS_LOGIN_RECORD_SIZE] = {};
  *error = TdsLoginError{};
  bool ok = buffer->tds_read_bytes(TDS_LOGIN_HEAD_SIZE, record);
  if (!ok) {
    explicit_bzero(record, sizeof record);
    set_error(error, TDS_PROTO_BAD_LOGIN, TDS_SEVERITY_FATAL, "login record");
    return false;
  }
  const uint8_t* v = record + TDS_LOGIN_VERSION;
  size_t size = 0;
  if (v[0] == 5) {
    info->version = TDS_LOGIN_50;
    size = 568;
  } else if (v[0] == 4 && v[1] == 6) {
    info->version = TDS_LOGIN_46;
    size = 568;
  } else if (v[0] == 4 && v[1] == 2) {
    const size_t n = field_length(record, kApplication);
    bool known = false;
    // This runs before the general length check, so the length has to be tested here. The head
    // must already cover the application name, because its content decides how many more bytes to
    // read.
    if (n <= kApplication.size) {
      for (const char* name : g_tds_version2_applications) {
        known = known || contains(record + kApplication.offset, n, name);
      }
    }
    info->version = known ? TDS_LOGIN_42_PROGRAM : TDS_LOGIN_42;
    size = known ? 567 : 528;
  } else {
    info->version = TDS_LOGIN_NONE;
    *login_flags = record[TDS_LOGIN_INT2_ORDER] == 2 ? TDS_FLAG_INT2_BIG : 0;
    char text[24];
    // The text must be formatted before the record is cleared, since v points into it. The bytes 7
    // 0 0 0 give 7.0.0.0.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    explicit_bzero(record, sizeof record);
    set_error(error, TDS_PROTO_BAD_VERSION, TDS_SEVERITY_LOGIN_REFUSED, text);
    return false;
  }
  ok = buffer->tds_read_bytes(size - TDS_LOGIN_HEAD_SIZE, record + TDS_LOGIN_HEAD_SIZE);
  for (const NameField& f : kChecked) {
    // From here on the copies rely on these lengths being within their fields.
    ok = ok && field_length(record, f) <= f.size;
  }
  if (!ok) {
    explicit_bzero(record, sizeof record);
    info->version = TDS_LOGIN_NONE;
    set_error(error, TDS_PROTO_BAD_LOGIN, TDS_SEVERITY_FATAL, "login record");
    return false;
  }

  uint32_t flags = 0;
  read_flags(record, &flags);
  // Version 4.6 clients get kind 1 whatever program name they send; for the others the name is
  // looked up.
  info->program_kind = info->version == TDS_LOGIN_46 ? 1 : program_kind(record);
  info->packet_size = tds_login_packet_size(record + TDS_LOGIN_PACKET_SIZE,
                                            record[TDS_LOGIN_PACKET_SIZE + 6]);

  // The names the trace shows (the password is not among them).
  const struct {
    NameField field;
    char* out;
  } kept[] = {{kUser, info->user}, {kApplication, info->application}, {kHost, info->host},
              {kHostProcess, info->host_process}};
  for (const auto& k : kept) {
    // Clearing 31 bytes for a name of at most 30 leaves a terminator and removes a longer earlier
    // name.
    std::memset(k.out, 0, 31);
    std::memcpy(k.out, record + k.field.offset, field_length(record, k.field));
  }

  // Character set of the record (versions 3 and 4 only); the remote parameters may replace it.
  std::memset(info->charset, 0, sizeof info->charset);
  if (info->version == TDS_LOGIN_46 || info->version == TDS_LOGIN_50) {
    std::memcpy(info->charset, record + kCharset.offset, field_length(record, kCharset));
  }

  // Login text.
  tds_login_wipe(info);
  info->remote_named_user = false;
  TextBuilder text{info};
  if (info->program_kind == TDS_PROGRAM_KIND_PARAMETERS) {
    take_remote_parameters(record, info, &text);
  }
  if (const uint8_t n = field_length(record, kUser); n > 0) {
    // The separator is needed only when remote parameters were put in front.
    if (info->text_length > 0) text.put(";");
    text.put(g_tds_user_keyword);
    text.put_quoted(record + kUser.offset, n);
  }
  if (const uint8_t n = field_length(record, kPassword); n > 0) {
    text.put(g_tds_password_keyword);
    text.put_quoted(record + kPassword.offset, n);
  }
  // The record's server name is left out when the remote parameters already named a user.
  if (const uint8_t n = field_length(record, kServer); n > 0 && !info->remote_named_user) {
    // With nothing before it, the keyword is used without its first character, which serves to
    // separate it from preceding text.
    text.put(info->text_length > 0 ? g_tds_server_keyword : g_tds_server_keyword + 1);
    text.put_quoted(record + kServer.offset, n);
  }
  explicit_bzero(record, sizeof record);
  if (text.overflow) {  // cannot happen with the field sizes checked; refuse rather than cut
    tds_login_wipe(info);
    info->version = TDS_LOGIN_NONE;
    set_error(error, TDS_PROTO_BAD_LOGIN, TDS_SEVERITY_FATAL, "login record");
    return false;
  }
  if (info->version < TDS_LOGIN_46 || info->charset[0] == 0) flags |= TDS_FLAG_NO_CHARSET;
  *login_flags = flags;

  // Capabilities: fixed for the versions without an exchange, then whatever the client sent.
  if (info->version == TDS_LOGIN_50) {
    std::memset(info->request_mask, 0, TDS_CAPABILITY_MASK_BYTES);
    std::memset(info->response_mask, 0xFF, TDS_CAPABILITY_MASK_BYTES);
  } else {
    std::memcpy(info->request_mask, g_tds_fixed_request_mask, TDS_CAPABILITY_MASK_BYTES);
    std::memcpy(info->response_mask, g_tds_fixed_response_mask, TDS_CAPABILITY_MASK_BYTES);
  }
  if (buffer->tds_peek_token(TDS_TOKEN_CAPABILITY)) {
    uint8_t token = 0;
    uint32_t length = 0;
    if (!buffer->tds_read_token(&token, &length) ||
        !tds_read_capability_blocks(buffer, length, flags, info)) {
      // The text already holds the password at this point, so it is cleared along with the
      // version.
      tds_login_wipe(info);
      info->version = TDS_LOGIN_NONE;
      set_error(error, TDS_PROTO_BAD_LOGIN, TDS_SEVERITY_FATAL, "capability token");
      return false;
    }
  }
  // Done last, so a failed login leaves the packet type unchanged.
  buffer->set_packet_type(TDS_PACKET_AFTER_LOGIN);
  return true;
}

bool tds_send_capabilities(TdsPacketBuffer* buffer, const TdsLoginInfo& info) {
  // The 4 extra bytes are a type and a length byte for each of the two blocks.
  const uint32_t length = uint32_t(info.request_length) + info.response_length + 4;
  bool ok = buffer->tds_put_token(TDS_TOKEN_CAPABILITY, length);
  const struct {
    uint8_t type;
    uint8_t n;
    const uint8_t* mask;
    uint8_t pad;
  } blocks[2] = {{1, info.request_length, info.request_mask, 0},
                 {2, info.response_length, info.response_mask, 0xFF}};
  for (const auto& b : blocks) {
    const uint8_t head[2] = {b.type, b.n};
    ok = ok && buffer->tds_put_bytes(head, 2);
    // Reverses read_mask. For a length of 11, 2 pad bytes precede the 9 stored ones; for 4, only
    // the last 4 stored bytes go out. Padding is 0 for requests and 0xFF for responses, so
    // positions that were not stored are answered as unsupported or refused.
    for (int i = TDS_CAPABILITY_MASK_BYTES; i < b.n && ok; ++i) {
      ok = buffer->tds_put_bytes(&b.pad, 1);
    }
    const size_t kept = b.n < TDS_CAPABILITY_MASK_BYTES ? b.n : TDS_CAPABILITY_MASK_BYTES;
    ok = ok && (kept == 0 ||
                buffer->tds_put_bytes(b.mask + (TDS_CAPABILITY_MASK_BYTES - kept), kept));
  }
  return ok;
}

bool tds_send_loginack(TdsPacketBuffer* buffer, uint8_t version, bool success) {
  // Layout: 1 status byte, 4 version bytes, 1 name length, 24 name bytes, 4 program version bytes.
  // The program name must fill bytes 6 to 29 exactly, since the array is not initialised and the
  // last part sits at a fixed offset.
  uint8_t body[34];
  body[0] = success ? TDS_LOGINACK_SUCCESS : TDS_LOGINACK_FAILURE;
  const uint8_t v42[4] = {4, 2, 0, 0}, v46[4] = {4, 6, 0, 0}, v50[4] = {5, 0, 0, 0};
  // Versions other than 5.0 and 4.6 are acknowledged as 4.2.
  std::memcpy(body + 1, version == TDS_LOGIN_50 ? v50 : version == TDS_LOGIN_46 ? v46 : v42, 4);
  body[5] = TDS_SERVER_PROGRAM_NAME_SIZE;
  std::memcpy(body + 6, g_tds_server_program_name, TDS_SERVER_PROGRAM_NAME_SIZE);
  std::memcpy(body + 30, TDS_SERVER_PROGRAM_VERSION, 4);
  return buffer->tds_put_token(TDS_TOKEN_LOGINACK, sizeof body) &&
         buffer->tds_put_bytes(body, sizeof body);
}

bool tds_send_envchange(TdsPacketBuffer* buffer, uint8_t type, const char* new_value,
                        const char* old_value) {
  const size_t nn = std::strlen(new_value), on = std::strlen(old_value);
  // Each length travels in one byte. Checking before the token is put means an oversized value
  // leaves nothing half-written in the buffer.
  if (nn > 255 || on > 255) return false;
  const uint8_t t = type, nl = uint8_t(nn), ol = uint8_t(on);
  // The 3 counts the type byte and two length bytes: a new value of 10 characters with an empty
  // old one gives 13.
  return buffer->tds_put_token(TDS_TOKEN_ENVCHANGE, uint32_t(nn + on + 3)) &&
         buffer->tds_put_bytes(&t, 1) && buffer->tds_put_bytes(&nl, 1) &&
         (nn == 0 || buffer->tds_put_bytes(new_value, nn)) && buffer->tds_put_bytes(&ol, 1) &&
         (on == 0 || buffer->tds_put_bytes(old_value, on));
}

bool TdsLoginServices::run_login(const char*, size_t) {
  service_unavailable("tds_run_login");
  return false;
}

void tds_set_login_services(TdsLoginServices* services) {
  // Null restores the built-in default, which reports the service as unavailable. Only the pointer
  // is stored, so the object must outlive its use here and by callers that fetched it earlier.
  g_login_services.store(services != nullptr ? services : &g_unavailable_login);
}

TdsLoginServices* tds_login_services() { return g_login_services.load(); }
