// System, property and statistics functions: see system_functions.h.
#include "values/system_functions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "runtime/cache_page_size.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/os_family.h"
#include "runtime/os_wrappers.h"
#include "runtime/properties.h"
#include "runtime/settings.h"
#include "runtime/startup_context.h"
#include "runtime/system_info.h"
#include "runtime/temp_directory.h"
#include "runtime/trace.h"
#include "runtime/connection_services.h"
#include "runtime/comm_link_services.h"
#include "runtime/request_log_services.h"
#include "runtime/server_settings.h"
#include "runtime/server_services.h"
#include "values/conversion.h"
#include "values/date_time.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/procedure_services.h"
#include "values/operator_environment.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

namespace {

// Test override for the calling connection. It counts only while the flag below is set, and
// test_sys_set_current_connection derives that flag from the pointer, so passing null returns to
// the real lookup.
Connection* g_test_connection = nullptr;
bool g_test_connection_set = false;

Connection* calling_connection() { return sys_current_connection(); }

// The operand helpers take a zero-based index and do no bounds check, so a caller tests
// operand_count before it touches an optional operand. operand_null looks only at the flag the
// operand carries at that moment.
ExprNode* sysfn_operand(ExprNode* node, uint32_t i) { return expr_pair(node, i)->operand; }
double operand_double(ExprNode* node, uint32_t i) { return val_double_of(sysfn_operand(node, i)); }
int64_t operand_int(ExprNode* node, uint32_t i) { return val_int_of(sysfn_operand(node, i)); }
bool operand_null(ExprNode* node, uint32_t i) { return (sysfn_operand(node, i)->flags & EXPR_NULL) != 0; }

// Sets both flags, so the node counts as evaluated with a NULL result; the value slot is left as
// it was. It returns void so that callers can leave with it in a single return statement.
void sysfn_set_null(ExprNode* node) {
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

void set_text(ExprNode* node, const char* text, size_t length) {
  val_set_bytes(node, text, uint32_t(length));
}
void set_text(ExprNode* node, const char* text) { set_text(node, text, std::strlen(text)); }

// The bytes of a string operand, NUL-terminated and cut to size - 1 bytes.
size_t operand_text(ExprNode* node, uint32_t i, char* out, size_t size) {
  // A null value slot reads as an empty string. The size must be at least 1, because size - 1 is
  // the room for bytes and would wrap for 0. The terminator goes after the bytes copy_out says it
  // delivered, not after the bytes asked for.
  auto* buffer = static_cast<ValueBufferCore*>(sysfn_operand(node, i)->value.ptr);
  uint32_t n = buffer == nullptr ? 0 : buffer->length;
  if (n > size - 1) n = uint32_t(size - 1);
  uint32_t got = n == 0 ? 0 : buffer->copy_out(out, n);
  out[got] = '\0';
  return got;
}

// Connection ids are the hash of the connection's slot value, so an id handed in by a caller can
// be compared directly with the result for a live connection.
uint32_t connection_id_of(const Connection* c) { return prop_slot_hash(conn_slot_value(c)); }

// Decides whether the value of a key must be masked. The key is given by pointer and length and
// need not be terminated at n. The words match anywhere in it, but "key" only at the end: " DBKEY
// " is trimmed to 5 characters and matches, while "keyfile" does not.
bool password_like_key(const char* key, size_t n) {
  // Keys are compared without blanks around them and without regard to case.
  while (n > 0 && (*key == ' ' || *key == '\t')) ++key, --n;
  while (n > 0 && (key[n - 1] == ' ' || key[n - 1] == '\t')) --n;
  auto contains = [&](const char* word) {
    size_t w = std::strlen(word);
    // The bound i + w <= n keeps the comparison inside the key; without it a match could reach
    // into the '=' and the value behind it.
    for (size_t i = 0; i + w <= n; ++i)
      if (strncasecmp(key + i, word, w) == 0) return true;
    return false;
  };
  if (contains("pwd") || contains("password") || contains("passwd") || contains("secret"))
    return true;
  return n >= 3 && strncasecmp(key + n - 3, "key", 3) == 0;
}

// Text of a ring line, or -1 when the ring no longer holds it.
int ring_line(int n, char* buffer, int size) { return trc_ring_line_copy(n, buffer, size); }

const char* const kSeparator145 = "/";

// Property 136: the platform text by the operating-system family.
const char* platform_text() {
  // The order of the tests matters: the 9x family is settled completely before the other systems
  // are asked about, and the last text serves whatever none of the tests recognised.
  if (os_is_win9x()) {
    if (os_is_win_me()) return PROP_PLATFORM_TEXTS[0];
    return os_is_win98_or_later_9x() ? PROP_PLATFORM_TEXTS[1] : PROP_PLATFORM_TEXTS[2];
  }
  if (os_is_winxp()) return PROP_PLATFORM_TEXTS[3];
  return os_is_win2000() ? PROP_PLATFORM_TEXTS[4] : PROP_PLATFORM_TEXTS[5];
}

// Property 223: the temporary directory named by the environment, else the current one.
int temp_directory_text(char* text, size_t size) {
  // The answer is the length snprintf wanted, which can exceed the buffer; bif_server_property
  // cuts it at its common exit. A failing getcwd gives -1, which becomes NULL there.
  const char* dir = file_temp_dir_from_env();
  if (dir != nullptr) return std::snprintf(text, size, "%s", dir);
  if (getcwd(text, size) == nullptr) return -1;
  return int(std::strlen(text));
}

}  // namespace

Connection* sys_current_connection() {
  return g_test_connection_set ? g_test_connection : op_current_connection();
}

void test_sys_set_current_connection(Connection* connection) {
  g_test_connection = connection;
  g_test_connection_set = connection != nullptr;
}

// ---- Policy -----------------------------------------------------------------------------

bool sys_may_read_connection(const Connection* reader, uint32_t target_id) {
  // The tests run from cheap to costly: the reader's own connection, then DBA authority, then the
  // same user. Only the last needs the target itself, so the first two also answer true for an id
  // that they do not look up.
  if (reader == nullptr || target_id == 0) return false;
  if (connection_id_of(reader) == target_id) return true;
  if (conn_user_has_dba(reader)) return true;
  uint32_t user = conn_user_id(reader);
  // The target comes back locked, and its user id is read under that lock. Whatever is added
  // between here and conn_unlock must not return early, or the connection stays locked. An id that
  // finds no connection is refused.
  Connection* target = conn_find_locked(target_id);
  if (target == nullptr) return false;
  bool same = conn_user_id(target) == user;
  conn_unlock(target);
  return same;
}

bool sys_may_read_trace(const Connection* reader) {
  return reader != nullptr && conn_user_has_dba(reader);
}

// Copies a parameter list of key=value entries, replacing the values of password-like keys. For
// example, UID=a;PWD='b;c';DBN=d keeps its first and last entries and shows SYS_MASKED_VALUE in
// place of 'b;c'. The answer is the length without the terminator. With size 0 nothing is written,
// not even a terminator.
size_t sys_mask_parameter_text(const char* text, char* out, size_t size) {
  if (size == 0) return 0;
  size_t o = 0;
  // Appends as much as fits. Because o never passes size - 1, the subtraction cannot wrap and one
  // byte always stays free for the terminator. Once the output is full the scan still runs to the
  // end of the text but adds nothing.
  auto put = [&](const char* p, size_t n) {
    size_t room = size - 1 - o;
    if (n > room) n = room;
    std::memcpy(out + o, p, n);
    o += n;
  };
  const char* p = text == nullptr ? "" : text;
  while (*p != '\0') {
    // One entry: key, '=', value, up to ';' (a value in braces runs to its brace).
    const char* key = p;
    while (*p != '\0' && *p != '=' && *p != ';') ++p;
    // The key scan stopped at a semicolon or at the end, so there is no value to judge and the
    // entry is copied as it stands.
    if (*p != '=') {  // an entry without a value
      put(key, size_t(p - key));
      if (*p == ';') put(p++, 1);
      continue;
    }
    size_t key_length = size_t(p - key);
    // The key goes out together with its '=', so a reader still sees that the parameter was given
    // even though its value is masked.
    put(key, key_length + 1);
    ++p;
    const char* value = p;
    if (password_like_key(key, key_length)) {
      // The secret runs as far as the parser would take it: over blanks, a value that
      // begins with a quote (a doubled quote stands for one quote) and bracketed parts, so
      // that a semicolon inside them never ends the masked part early. Unterminated: to
      // the end.
      while (*p == ' ' || *p == '\t') ++p;
      // Marks the first character after the blanks. A quote opens a quoted value only at this
      // position; later in the value it is an ordinary character, and a semicolon after it ends
      // the value.
      const char* secret = p;
      while (*p != '\0' && *p != ';') {
        if ((*p == '\'' || *p == '"') && p == secret) {
          const char quote = *p++;
          while (*p != '\0') {
            // Looking at p[1] stays inside the text: *p is a quote here, so the next byte is at
            // worst the terminator. Both quotes of a doubled pair are skipped together, otherwise
            // the first would be taken for the closing one.
            if (*p == quote && p[1] == quote) {
              p += 2;
            } else if (*p == quote) {
              ++p;
              break;
            } else {
              ++p;
            }
          }
        } else if (*p == '{' || *p == '(') {
          const char close = *p == '{' ? '}' : ')';
          while (*p != '\0' && *p != close) ++p;
          if (*p == close) ++p;
        } else {
          ++p;
        }
      }
      // The replacement is the same for every secret, so neither its length nor whether it was
      // empty shows in the output.
      put(SYS_MASKED_VALUE, std::strlen(SYS_MASKED_VALUE));
    } else {
      // Any other value ends at the next semicolon, even inside quotes or brackets, so a
      // password-like key after such a semicolon is masked as an entry of its own. A
      // key=value pair nested in the value itself (a link's parameter list, say) has its
      // secret masked in place.
      const char* word = p;  // start of the current word inside the value
      while (*p != '\0' && *p != ';') {
        const char c = *p;
        if (c == '=' && password_like_key(word, size_t(p - word))) {
          // Writes what has been passed since the last output, up to and including the '=' of the
          // nested pair. Value and word are then moved behind the masked part, so that the closing
          // copy below does not write the skipped bytes.
          put(value, size_t(p - value) + 1);
          ++p;
          while (*p != '\0' && std::strchr(";,)} \t'\"", *p) == nullptr) ++p;
          put(SYS_MASKED_VALUE, std::strlen(SYS_MASKED_VALUE));
          value = word = p;
          continue;
        }
        ++p;
        // A new word begins after an opening bracket, comma, quote, blank or '='. In
        // LINKS=tcp(port=1,pwd=x) the word is "port" at the first nested '=' and "pwd" at the
        // second, so only x is replaced and the closing bracket is copied afterwards.
        if (std::strchr("({,'\" \t=", c) != nullptr) word = p;
      }
      put(value, size_t(p - value));
    }
    // Both branches stop on the semicolon without consuming it; it is copied here once, which also
    // moves the scan on to the next entry.
    if (*p == ';') put(p++, 1);
  }
  out[o] = '\0';
  return o;
}

// Turns a comparison operator into a set of accepted outcomes: 4 for less, 2 for equal, 1 for
// greater. So "<=" is 4 + 2 = 6 and "<>" is 4 + 1 = 5, and a negated form equals its opposite:
// "!<" is 3, as is ">=". The text must match exactly, without blanks; on false the mask is left
// untouched.
bool sys_estimate_compare_mask(const char* text, int* mask) {
  if (text == nullptr) return false;
  struct Row {
    const char* text;
    int mask;
  };
  static const Row kRows[] = {{"<", 4},  {"=", 2},  {">", 1},  {"<=", 6}, {">=", 3}, {"<>", 5},
                              {"!=", 5}, {"~=", 5}, {"!<", 3}, {"~<", 3}, {"!>", 6}, {"~>", 6}};
  for (const Row& r : kRows)
    if (std::strcmp(text, r.text) == 0) {
      *mask = r.mask;
      return true;
    }
  return false;
}

// Fills 16 bytes with four 32-bit words, lowest byte first whatever the machine's byte order. The
// last word mixes the three inputs: page 2, slot 3 and table 1 give (1 | 0x200) << 8 | 3 =
// 0x20103, stored as 03 01 02 00.
void sys_long_value_locator(uint32_t page, uint8_t slot, uint32_t table, uint8_t out[16]) {
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  put32(0, page);
  put32(4, slot);
  put32(8, table);
  put32(12, ((table | (page << 8)) << 8) | slot);
}

// ---- Property names and numbers ----------------------------------------------------------

void bif_property_name(ExprNode* node) {
  if (operand_null(node, 0)) return sysfn_set_null(node);
  int64_t n = operand_int(node, 0);
  // The range is tested on the 64-bit value before it is narrowed. Otherwise 4294967297 could turn
  // into 1 and answer with the name of a different property.
  const char* name = n < 0 || n > INT32_MAX ? nullptr : prop_name_by_number(int(n));
  if (name == nullptr) return sysfn_set_null(node);
  set_text(node, name);
}

void bif_property_description(ExprNode* node) {
  if (operand_null(node, 0)) return sysfn_set_null(node);
  int64_t n = operand_int(node, 0);
  const char* text = n < 0 || n > INT32_MAX ? nullptr : prop_second_text_by_number(int(n));
  if (text == nullptr) return sysfn_set_null(node);
  set_text(node, text);
}

void bif_property_number(ExprNode* node) {
  if (operand_null(node, 0)) return sysfn_set_null(node);
  char name[SYS_PROPERTY_TEXT_SIZE];
  operand_text(node, 0, name, sizeof name);
  // A negative number means that no property has this name. The name was cut to the buffer by
  // operand_text, so a longer one is looked up by its first SYS_PROPERTY_TEXT_SIZE - 1 bytes.
  int n = prop_number_by_name(name);
  if (n < 0) return sysfn_set_null(node);
  val_set_int_result(node, n);
}

// ---- Connection properties ---------------------------------------------------------------

void bif_connection_property(ExprNode* node) {
  if (operand_null(node, 0)) return sysfn_set_null(node);
  int64_t n = operand_int(node, 0);
  Connection* self = calling_connection();
  uint32_t id;
  // An explicit second operand chooses the connection, and a NULL there gives NULL rather than
  // falling back to the caller. Without it the calling connection is used, which must then exist.
  if (node->operand_count >= 2) {
    if (operand_null(node, 1)) return sysfn_set_null(node);
    id = uint32_t(operand_int(node, 1));
  } else {
    if (self == nullptr) return sysfn_set_null(node);
    id = connection_id_of(self);
  }
  if (id == 0 || n < 0 || n > INT32_MAX) return sysfn_set_null(node);
  // Another user's connection shows nothing unless the reader is a DBA.
  if (!sys_may_read_connection(self, id)) return sysfn_set_null(node);
  char text[SYS_PROPERTY_TEXT_SIZE];
  if (!prop_connection_value(id, int(n), text, sizeof text)) return sysfn_set_null(node);
  // The connection parameters can contain passwords, so they pass through the masking before they
  // become the node's value. This holds for the caller's own connection and for a DBA too. The
  // masked text may be longer than the original and is then cut to the buffer.
  if (n == SYS_PROP_CONNECTION_PARAMETERS) {
    char masked[SYS_PROPERTY_TEXT_SIZE];
    size_t length = sys_mask_parameter_text(text, masked, sizeof masked);
    return set_text(node, masked, length);
  }
  set_text(node, text);
}

// ---- Server properties -------------------------------------------------------------------

void bif_server_property(ExprNode* node) {
  // Each case either leaves at once with NULL or its own text, or puts its text into the buffer
  // and its length into length. The common exit after the switch stores the text, and a length
  // still at -1 there means NULL.
  if (operand_null(node, 0)) return sysfn_set_null(node);
  int64_t property = operand_int(node, 0);
  int64_t n = 0;
  if (node->operand_count >= 2) {
    if (operand_null(node, 1)) return sysfn_set_null(node);
    n = operand_int(node, 1);
    if (n == 0 && (property < 143 || property > 145)) return sysfn_set_null(node);
  }
  char text[SYS_SERVER_TEXT_SIZE];
  int length = -1;
  switch (property) {
    case 141:
      length = std::snprintf(text, sizeof text, "%d", msg_log_ring_lines());
      break;
    case 142:
      length = std::snprintf(text, sizeof text, "%d", trc_ring_line_count());
      break;
    case 143:
    case 144:
    case 145: {
      // Trace lines may name users, statements and peers: DBA only.
      if (!sys_may_read_trace(calling_connection())) return sysfn_set_null(node);
      if (n < 0 || n > INT32_MAX) return sysfn_set_null(node);
      char line[SYS_SERVER_TEXT_SIZE];
      int got = ring_line(int(n), line, sizeof line);
      if (got < 0) return sysfn_set_null(node);
      if (property == 143) return set_text(node, line, size_t(got));
      if (property == 144) {
        // Property 144 drops everything up to the first point and the blanks after it, so "ab. cd"
        // gives "cd". A line without a point is returned whole.
        const char* dot = std::strchr(line, '.');
        if (dot == nullptr) return set_text(node, line, size_t(got));
        ++dot;
        while (*dot == ' ') ++dot;
        return set_text(node, dot);
      }
      if (got == 0) return sysfn_set_null(node);
      // Property 145 puts today's year and the separator before the first 14 characters of the
      // line. The year is not read from the line itself. With a four-digit year that is 4 + 1 + 14
      // = 19 characters, within the limit of 20.
      DateParts today{};
      date_parts_today(&today);
      length = std::snprintf(text, sizeof text, "%u%s%.14s", unsigned(today.year), kSeparator145, line);
      if (length > 20) length = 20;
      break;
    }
    case 147:
      length = std::snprintf(text, sizeof text, "%s", "Rowan");
      break;
    case 148:
      length = std::snprintf(text, sizeof text, "%s", "Rowan Database Server");
      break;
    case 149:
      length = std::snprintf(text, sizeof text, "%s", "Rowan project");
      break;
    case 172:
      // The offset is kept in seconds and reported in whole minutes, with its sign: -19800 seconds
      // gives -330.
      length = std::snprintf(text, sizeof text, "%d", int(date_utc_offset_seconds() / 60));
      break;
    case 174:
      length = std::snprintf(text, sizeof text, "%d", sys_processor_count());
      break;
    case 189:
      length = std::snprintf(text, sizeof text, "%s", "Network");
      break;
    case 192:
      length = std::snprintf(text, sizeof text, "%s", PROP_YES_TEXT);
      break;
    case 221:
      length = std::snprintf(text, sizeof text, "%s", "Rowan");
      break;
    case 116: {
      const char* name = g_server_name;
      if (name == nullptr) return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%s", name);
      break;
    }
    case 137:
      os_version_text(text, sizeof text);
      length = int(std::strlen(text));
      break;
    case 150:
    case 151:
      // The buffer is emptied first so that strlen below finds a terminated string even if the
      // message call leaves it alone; an empty result then becomes NULL.
      text[0] = '\0';
      msg_format(property == 150 ? SYS_MESSAGE_PROPERTY_150 : SYS_MESSAGE_PROPERTY_151, text,
                 SYS_PROPERTY_TEXT_SIZE);
      length = int(std::strlen(text));
      if (length == 0) return sysfn_set_null(node);
      break;
    case 183:
      os_computer_name(text, sizeof text);
      length = int(std::strlen(text));
      break;
    case 217:
      length = std::snprintf(text, sizeof text, "%s",
                             path_support_file_present() ? PROP_YES_TEXT : PROP_NO_TEXT);
      break;
    case 119: {
      // A page size of 0 is reported as NULL, not as the number 0. The relaxed load is enough
      // because only this one number is used and nothing else is read on the strength of it.
      uint32_t page_size = g_cache_page_size.load(std::memory_order_relaxed);
      if (page_size == 0) return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%u", page_size);
      break;
    }
    case 136:
      length = std::snprintf(text, sizeof text, "%s", platform_text());
      break;
    case 152:
    case 224: {
      // -1 (NULL) before the server has created its start-up worker.
      const char* picture = conv_picture_for(TYPE_TIMESTAMP);
      length = property == 152 ? srv_state_stop_time_text(picture, text, sizeof text)
                               : srv_state_start_time_text(picture, text, sizeof text);
      break;
    }
    case 153: {
      bool refused = false;
      // The flag has meaning only when the call returns true. On false the answer is NULL, so the
      // starting value false is never reported as a state of the server. Properties 216, 154, 156,
      // 220 and 195 follow the same pattern.
      if (!srv_state_login_refusal(&refused)) return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%s",
                             refused ? PROP_LOGINS_REFUSED_TEXT : PROP_LOGINS_ACCEPTED_TEXT);
      break;
    }
    case 216: {
      bool kept = false;
      if (!srv_state_statement_text_retention(&kept)) return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%s",
                             kept ? PROP_STATEMENT_TEXTS_KEPT_TEXT : PROP_STATEMENT_TEXTS_DROPPED_TEXT);
      break;
    }
    case 154: {
      int32_t level = RLOG_LEVEL_OFF;
      if (!rlog_settings_level(&level)) return sysfn_set_null(node);
      // A level other than full or brief is shown with the text for off.
      length = std::snprintf(text, sizeof text, "%s",
                             level == RLOG_LEVEL_FULL    ? PROP_REQUEST_LOG_FULL_TEXT
                             : level == RLOG_LEVEL_BRIEF ? PROP_REQUEST_LOG_BRIEF_TEXT
                                                         : PROP_REQUEST_LOG_OFF_TEXT);
      break;
    }
    case 155:
      length = rlog_settings_file_name(text, sizeof text);
      if (length == 0) return sysfn_set_null(node);  // no log file
      break;
    case 156:
    case 220: {
      int32_t timeout = 0;
      if (!(property == 156 ? comm_defaults_liveness_timeout(&timeout) : comm_defaults_idle_timeout(&timeout)))
        return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%d", int(timeout));
      break;
    }
    case 159:
    case 161:
      if (!srv_charset_record_text(property == 159 ? 0 : 1, text, sizeof text)) return sysfn_set_null(node);
      length = int(std::strlen(text));
      if (length == 0) return sysfn_set_null(node);
      break;
    case 164:
      text[0] = '\0';
      db_charset_name(text, sizeof text);
      length = int(std::strlen(text));
      if (length == 0) return sysfn_set_null(node);
      break;
    case 175: {
      const StartupContext* context = g_startup_context;
      if (context == nullptr) return sysfn_set_null(node);
      // The cast to uint8_t keeps the printed number between 0 and 255, whatever the sign of the
      // stored field.
      length = std::snprintf(text, sizeof text, "%u", unsigned(uint8_t(context->large_memory_cache)));
      break;
    }
    case 184:
    case 185:
    case 186:
      length = srv_state_process_times_text(property == 184   ? SRV_TIMES_TOTAL
                                            : property == 185 ? SRV_TIMES_USER
                                                              : SRV_TIMES_SYSTEM,
                                            text, sizeof text);
      break;
    case 195: {
      bool captured = false;
      if (!rlog_settings_statement_capture(&captured)) return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%s", captured ? PROP_YES_TEXT : PROP_NO_TEXT);
      break;
    }
    case 218:
      length = builtin_aggregate_function_names(text, sizeof text);
      if (length == 0) return sysfn_set_null(node);  // no such function
      break;
    case 219: {
      Database* db = db_current();
      const char* db_text = db == nullptr ? nullptr : db_current_text(db);
      if (db_text == nullptr || db_text[0] == '\0') return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%s", db_text);
      break;
    }
    case 223:
      length = temp_directory_text(text, sizeof text);
      break;
    // Numbers without a case of their own are looked up as server counters. The range test has to
    // come before the narrowing to int, and a number that is not a counter gives NULL.
    default: {
      uint32_t value = 0;
      if (property < 0 || property > INT32_MAX || !ctr_get_server(int(property), &value))
        return sysfn_set_null(node);
      length = std::snprintf(text, sizeof text, "%u", value);
      break;
    }
  }
  if (length < 0) return sysfn_set_null(node);
  // snprintf reports the length the full text would have had, so a cut text arrives here with a
  // length beyond the buffer. Without this line set_text would read past its end.
  if (size_t(length) >= sizeof text) length = int(sizeof text - 1);  // cut to the buffer
  set_text(node, text, size_t(length));
}

// ---- Messages ----------------------------------------------------------------------------

void bif_message_text(ExprNode* node) {
  if (operand_null(node, 0)) return sysfn_set_null(node);
  int64_t n = operand_int(node, 0);
  // Unlike the property numbers, 0 is refused here too, so msg_format sees only 1 to INT32_MAX.
  if (n <= 0 || n > INT32_MAX) return sysfn_set_null(node);
  char text[SYS_PROPERTY_TEXT_SIZE];
  text[0] = '\0';
  int length = msg_format(uint32_t(n), text, sizeof text);
  if (length <= 0) return sysfn_set_null(node);
  // The returned length serves only as the sign of success; the bytes stored are measured in the
  // buffer itself.
  set_text(node, text, std::strlen(text));
}

// ---- STR, STUFF, ISNUMERIC, list positions ----------------------------------------------

void bif_str(ExprNode* node) {
  if (operand_null(node, 0)) return sysfn_set_null(node);
  // The defaults are a width of 10 and no decimals. A width outside 1 to 255 gives NULL, whereas
  // decimals are pulled into 0 to 100 instead of being refused.
  int64_t width = 10, decimals = 0;
  if (node->operand_count >= 2) {
    if (operand_null(node, 1)) return sysfn_set_null(node);
    width = operand_int(node, 1);
  }
  if (node->operand_count >= 3) {
    if (operand_null(node, 2)) return sysfn_set_null(node);
    decimals = operand_int(node, 2);
  }
  if (width > 255 || width < 1) return sysfn_set_null(node);
  if (decimals < 0) decimals = 0;
  if (decimals > 100) decimals = 100;
  double v = operand_double(node, 0);
  if (!std::isfinite(v)) return sysfn_set_null(node);
  char text[400];
  // A huge value with many decimals can need more than 400 characters. The buffer is then cut, but
  // length still holds the full count and so leads into the branch for texts that are too wide.
  // What is stored in the end is at most width, 255 bytes.
  int length = std::snprintf(text, sizeof text, "%*.*f", int(width), int(decimals), v);
  if (length > width) {
    // Too wide: fewer decimals when the point lies within the width, else asterisks.
    const char* point = std::strchr(text, '.');
    if (point != nullptr && point - text < width) {
      // For 123.456 with width 5 and 3 decimals the text has 7 characters and the point is at
      // index 3, so keep is 5 - 3 - 1 = 1 and the result is 123.5. When keep is 0 the point
      // disappears as well.
      int keep = int(width) - int(point - text) - 1;  // digits after the point that fit
      length = std::snprintf(text, sizeof text, "%*.*f", int(width), keep, v);
    }
    // Tested again because rounding can add a digit: 99.96 with width 4 and 2 decimals is retried
    // with one decimal, becomes 100.0, and is still too wide, so the result is four asterisks.
    if (length > width) {
      std::memset(text, '*', size_t(width));
      length = int(width);
    }
  }
  set_text(node, text, size_t(length));
}

// Removes count characters from position start (the first is 1) and puts the fourth operand in
// their place. 'abcdef' with start 2, count 3 and 'XY' has head 1 and tail 4, which gives 'aXYef'.
// NULL in one of the first three operands gives NULL; a NULL fourth operand just inserts nothing.
void bif_stuff(ExprNode* node) {
  for (uint32_t i = 0; i < 3; ++i)
    if (operand_null(node, i)) return sysfn_set_null(node);
  int64_t start = operand_int(node, 1), count = operand_int(node, 2);
  auto* source = static_cast<ValueBufferCore*>(sysfn_operand(node, 0)->value.ptr);
  uint32_t total = source == nullptr ? 0 : source->length;
  if (start < 1 || count < 0 || start > UINT32_MAX) return sysfn_set_null(node);
  // Start and count are in characters but the copying is in bytes, so both ends of the removed
  // part are converted. Head is the number of bytes before it, tail the offset of the first byte
  // after it.
  uint32_t head = source == nullptr ? 0 : vbuf_char_byte_length(source, uint32_t(start - 1));
  // This also covers an empty or null source, where total is 0, so the copies below can use source
  // without a test.
  if (head >= total) return sysfn_set_null(node);  // start beyond the last character
  uint32_t tail = total;
  // When start and count together would pass the 32-bit range, tail stays at total and everything
  // from start on is removed.
  if (count < int64_t(UINT32_MAX) - start)
    tail = vbuf_char_byte_length(source, uint32_t(start - 1 + count));
  if (tail < head) tail = head;
  auto* insertion = operand_null(node, 3) ? nullptr
                                          : static_cast<ValueBufferCore*>(sysfn_operand(node, 3)->value.ptr);
  uint32_t insert_length = insertion == nullptr ? 0 : insertion->length;
  size_t size = size_t(head) + insert_length + (total - tail);
  // The size is 0 when the whole string is removed and nothing inserted. Asking for one byte then
  // keeps a null pointer meaning only that memory ran out.
  char* bytes = static_cast<char*>(mem_alloc(size == 0 ? 1 : size));
  if (bytes == nullptr) return sysfn_set_null(node);
  source->copy_out_range(0, bytes, head);
  if (insert_length != 0) insertion->copy_out(bytes + head, insert_length);
  if (total > tail) source->copy_out_range(tail, bytes + head + insert_length, total - tail);
  // The result is put together in a separate block because the source pieces are needed until the
  // last copy. The block is freed directly afterwards, so the node has to hold its own copy of the
  // bytes by then.
  set_text(node, bytes, size);
  mem_free(bytes);
}

// Always answers 0 or 1: a NULL operand gives 0, not NULL.
void bif_is_numeric(ExprNode* node) {
  if (operand_null(node, 0)) return val_set_int_result(node, 0);
  char text[SYS_SERVER_TEXT_SIZE];
  auto* buffer = static_cast<ValueBufferCore*>(sysfn_operand(node, 0)->value.ptr);
  // Text that does not fit the buffer is answered with 0 instead of being cut, since a cut prefix
  // could look like a number although the whole is not one.
  if (buffer != nullptr && buffer->length >= sizeof text) return val_set_int_result(node, 0);
  operand_text(node, 0, text, sizeof text);
  // Hexadecimal forms, infinities and NaN are not numbers in SQL's sense.
  for (const char* p = text; *p != '\0'; ++p)
    if (*p == 'x' || *p == 'X' || *p == 'n' || *p == 'N' || *p == 'i' || *p == 'I')
      return val_set_int_result(node, 0);
  // strtod reports a range error through errno but does not clear it on success, so an older
  // ERANGE would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // end still at the start means that no number was found, as with an empty string. Values too
  // large or too small for a double also give 0.
  if (end == text || errno == ERANGE || !std::isfinite(v)) return val_set_int_result(node, 0);
  while (*end == ' ') ++end;
  // Only blanks may follow the number: "12 " gives 1 and "12a" gives 0.
  val_set_int_result(node, *end == '\0' ? 1 : 0);
}

// Finds the first operand among the ones after it and answers the position, counted from 1. For 7
// in the list 3, 7 that is 2; for 9 it is 3, the operand count, one past the last item. A NULL
// value, or one that is neither integer nor string, gives NULL.
void bif_list_position(ExprNode* node) {
  ExprNode* value = expr_operand(expr_pair(node, 0));
  if (value == nullptr || (value->flags & EXPR_NULL) != 0) return sysfn_set_null(node);
  const TypeDescriptor* d = value->type.descriptor;
  int base = d->base_code();
  bool is_int = base == TYPE_INT;
  bool is_char = base == TYPE_STRING;
  if (!is_int && !is_char) return sysfn_set_null(node);
  uint32_t n = node->operand_count;
  for (uint32_t k = 1; k < n; ++k) {
    // The list is constants: read without evaluation.
    ExprNode* item = sysfn_operand(node, k);
    // A NULL item ends the search with its own position, even when a later item would be equal.
    if ((item->flags & EXPR_NULL) != 0) return val_set_int_result(node, k);
    // Both sides are read as the type of the searched value and nothing is converted here, so the
    // list items must already have that type.
    bool equal = is_int ? item->value.i32 == value->value.i32
                        : d->compare(&value->value, &item->value) == TYPE_CMP_EQUAL;
    if (equal) return val_set_int_result(node, k);
  }
  val_set_int_result(node, n);
}
