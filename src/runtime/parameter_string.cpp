/*
 * Turns strings of keyword=value items into an array of values indexed by keyword table row, and
 * writes such an array back as text. A connection string without '=' is read as a comma-separated
 * list instead; otherwise its start line is cut out first and the rest goes through the general
 * parser, after which configured defaults fill empty entries. On a syntax error the offending text
 * is left in the extra entry behind the last row. The cutter, the parser and the formatter share
 * the table and the bracket and start-keyword helpers, and must agree on where a value ends, or
 * formatted text would read back differently.
 */
#include "runtime/parameter_string.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "runtime/memory.h"
#include "runtime/text_dup.h"
#include "runtime/settings.h"

namespace {

// ---- validators ---------------------------------------------------------------------------

const char* valid_buffer_size(const char* v) {
  // A validator returns nullptr to refuse a value, otherwise the text to store, which may differ
  // from its argument. Here "1000" passes, while "1000k" fails on the rest after the number and
  // "200" on the range.
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v) return nullptr;
  while (is_ascii_space(*end)) ++end;
  return (*end == 0 && n >= 300 && n <= 16000) ? v : nullptr;
}

// The word is stored as the user wrote it, whereas valid_yes_no reduces its spellings to "YES" or
// "NO", so that readers of those entries have two values to compare with.
const char* valid_switch_word(const char* v) {
  for (const char* w : {"YES", "NO", "ON", "OFF", "TRUE", "FALSE", "ALL"}) {
    if (strcasecmp(v, w) == 0) return v;
  }
  return nullptr;
}

const char* valid_yes_no(const char* v) {
  for (const char* w : {"YES", "Y", "ON", "TRUE", "1"}) {
    if (strcasecmp(v, w) == 0) return "YES";
  }
  for (const char* w : {"NO", "N", "OFF", "FALSE", "0"}) {
    if (strcasecmp(v, w) == 0) return "NO";
  }
  return nullptr;
}

// Returns the text from its first non-blank character, so leading blanks kept by quotes are not
// stored. Just the first character is tested: "30s" passes, "-1" does not.
const char* valid_starts_with_digit(const char* v) {
  while (is_ascii_space(*v)) ++v;
  return std::isdigit(static_cast<unsigned char>(*v)) ? v : nullptr;
}

// The row whose value is cut to 40 characters.
constexpr const char* kServerNameShort = "ENG";
constexpr size_t kServerNameMax = 40;
// The keyword whose value is a start line, cut out before parsing.
constexpr const char* kStartLineKeyword = "START";

// A row's position is the index of its value in `entries`, so it has to agree with the CONN_PARAM_
// constants; the static_assert below checks the number of rows, not their order. The last column
// says whether brackets in the value may enclose a ';'.
constexpr ParamKeyword kConnectionTable[] = {
    {"UserID", "UID", "USER", nullptr, false},                       // 0
    {"Password", "PWD", nullptr, nullptr, false},                    // 1
    {"ConnectionName", "CON", nullptr, nullptr, false},              // 2
    {"DatabaseFile", "DBF", nullptr, nullptr, false},                // 3
    {"DatabaseSwitches", "DBS", nullptr, nullptr, false},            // 4
    {"DatabaseName", "DBN", nullptr, nullptr, false},                // 5
    {"AutoStop", "AStop", nullptr, valid_yes_no, false},             // 6
    {"StartLine", "START", nullptr, nullptr, true},                  // 7
    {"ServerName", "ENG", "EngineName", nullptr, false},             // 8
    {"Unconditional", "UNC", nullptr, valid_yes_no, false},          // 9
    {"CommLinks", "LINKS", nullptr, nullptr, true},                  // 10
    {"CharSet", "CS", nullptr, nullptr, false},                      // 11
    {"Language", "LANG", nullptr, nullptr, false},                   // 12
    {"Debug", "DBG", nullptr, valid_switch_word, false},             // 13
    {"EncryptedPassword", "ENP", nullptr, nullptr, false},           // 14
    {"Encryption", "ENC", nullptr, nullptr, true},                   // 15
    {"LogFile", "LOG", nullptr, nullptr, false},                     // 16
    {"Integrated", "INT", nullptr, valid_yes_no, false},             // 17
    {"CommBufferSize", "CBSIZE", nullptr, valid_buffer_size, false}, // 18
    {"Compress", "COMP", nullptr, valid_yes_no, false},              // 19
    {"CompressionThreshold", "COMPTH", nullptr, valid_starts_with_digit, false},  // 20
    {"Idle", "IDLE", nullptr, valid_starts_with_digit, false},       // 21
    {"LivenessTimeout", "LTO", nullptr, valid_starts_with_digit, false},  // 22
    {"AppInfo", "APP", nullptr, nullptr, false},                     // 23
    {"DataSourceName", "DSN", nullptr, nullptr, false},              // 24
    {"FileDataSourceName", "FILEDSN", nullptr, nullptr, false},      // 25
    {"DisableMultiRowFetch", "DMRF", nullptr, valid_yes_no, false},  // 26
    {"PrefetchRows", "PROWS", nullptr, valid_starts_with_digit, false},  // 27
    {"PrefetchBuffer", "PBUF", nullptr, valid_starts_with_digit, false},  // 28
    {"AutoStart", "ASTART", nullptr, valid_yes_no, false},           // 29
    {"RetryConnectionTimeout", "RETRYTO", nullptr, valid_starts_with_digit, false},  // 30
    {"NodeType", "NODE", nullptr, nullptr, false},                   // 31
    {"DatabaseKey", "DBKEY", nullptr, nullptr, false},               // 32
    {"Elevate", "ELEVATE", nullptr, valid_yes_no, false},            // 33
    {nullptr, nullptr, nullptr, nullptr, false},
};
static_assert(sizeof kConnectionTable / sizeof kConnectionTable[0] == CONN_PARAM_COUNT + 1);

constexpr ParamKeyword kLocaleTable[] = {
    {"CharSet", "CS", nullptr, nullptr, false},
    {"Language", "LANG", nullptr, nullptr, false},
    {"Locale", "LOC", nullptr, nullptr, false},
    {nullptr, nullptr, nullptr, nullptr, false},
};

constexpr ParamKeyword kCatalogCharsetTable[] = {
    {"CharSet", "CS", nullptr, nullptr, false},
    {nullptr, nullptr, nullptr, nullptr, false},
};

int table_rows(const ParamKeyword* t) {
  int n = 0;
  while (t[n].name != nullptr) ++n;
  return n;
}

// Takes ownership of `text` and frees what the entry held before, so the last of several items
// with the same keyword wins.
void set_entry(StringVector* v, int i, char* text) {
  mem_free(v->entries[i]);
  v->entries[i] = text;
}

// Index `count` is one past the last row; strvec_alloc reserves that extra entry for the text an
// error message can show.
void set_error_entry(StringVector* v, const char* text, size_t len) {
  set_entry(v, v->count, mem_dup_range(text, len));
}

// Compares whole names without regard to case: "uid" matches UID, but "U" or "UIDX" does not,
// since the lengths must be equal.
bool keyword_matches(const ParamKeyword& row, const char* kw, size_t len) {
  for (const char* name : {row.name, row.alternate, row.second_alternate}) {
    if (name != nullptr && std::strlen(name) == len && strncasecmp(name, kw, len) == 0) return true;
  }
  return false;
}

// The bracket that closes the one at `open` (brackets of the same kind nest), or none before
// `end`. Both readers of bracketed values use it, so that they agree where a value ends.
const char* bracket_close(const char* open, const char* end) {
  // In "(a(b)c)d" the depth goes 1, 2, 1, 0, so the second ')' is returned. Brackets of the other
  // kind are plain text: "{a(b}" closes at its '}'.
  const char o = *open;
  const char c = o == '(' ? ')' : '}';
  int depth = 0;
  for (const char* p = open; p < end; ++p) {
    if (*p == o) {
      ++depth;
    } else if (*p == c && --depth == 0) {
      return p;
    }
  }
  return nullptr;
}

// Whether the start-line keyword, blanks and '=' begin at p; *value gets what follows '='.
bool start_keyword_at(const char* p, const char** value) {
  // "START = x" matches. "STARTUP=x" and "StartLine=x" do not, because a letter follows the five
  // matched ones; the long keyword is thus left for param_parse.
  const size_t kw = std::strlen(kStartLineKeyword);
  if (strncasecmp(p, kStartLineKeyword, kw) != 0) return false;
  const char* q = p + kw;
  while (is_ascii_space(*q)) ++q;
  if (*q != '=') return false;
  *value = q + 1;
  return true;
}

// Where a start-line value beginning at `value` ends (at ';' or the end of the NUL-terminated
// text), or none for an unbalanced bracket. A bracket opens a nested part only after a
// blank, at the start, or right after a "-x" or "-ec" switch; inside it ';' is text.
const char* start_line_value_end(const char* value) {
  const char* const end = value + std::strlen(value);
  const char* q = value;
  // Starting with a blank lets a bracket at the very beginning of the value open a nested part.
  char prev = ' ';
  bool after_switch = false;  // just after "-x" or "-ec"
  while (*q != 0 && *q != ';') {
    if ((*q == '(' || *q == '{') && (prev == ' ' || after_switch)) {
      const char* c = bracket_close(q, end);
      if (c == nullptr) return nullptr;
      q = c + 1;
      prev = *c;
      after_switch = false;
      continue;
    }
    // In "srv -x{tcpip(port=1;x=2)} -n a;DBN=d" the '{' follows the switch, so the inner ';' is
    // text and the value ends before DBN. In "-n a(b;c)" the '(' follows a letter, opens nothing,
    // and the value ends at the ';'. A longer word such as "-xyz" is no switch, as a blank or
    // bracket must come next.
    if (*q == '-') {
      const char* s = q + 1;
      bool sw = false;
      if (std::tolower(static_cast<unsigned char>(*s)) == 'x') {
        sw = true;
        ++s;
      } else if (std::tolower(static_cast<unsigned char>(s[0])) == 'e' &&
                 std::tolower(static_cast<unsigned char>(s[1])) == 'c') {
        sw = true;
        s += 2;
      }
      if (sw && (*s == ' ' || *s == '(' || *s == '{')) {
        while (*s == ' ') ++s;
        q = s;
        prev = ' ';
        after_switch = true;
        continue;
      }
    }
    prev = *q++;
    after_switch = false;
  }
  return q;
}

}  // namespace

// `count` has 16 bits, hence the upper bound. The entries start out as null, which means "not
// given" to the code below. When either allocation fails, both are released and the vector is left
// empty, which param_parse detects by its null `entries`.
bool strvec_alloc(StringVector* v, int n) {
  *v = StringVector{};
  if (n < 0 || n > 0xFFFF) return false;
  v->entries = static_cast<char**>(mem_alloc_zeroed(sizeof(char*) * static_cast<size_t>(n + 1)));
  v->scratch = static_cast<char*>(mem_alloc_zeroed(256));
  if (v->entries == nullptr || v->scratch == nullptr) {
    mem_free(v->entries);
    mem_free(v->scratch);
    *v = StringVector{};
    return false;
  }
  v->count = static_cast<uint16_t>(n);
  return true;
}

void strvec_free(StringVector* v) {
  if (v->entries != nullptr) {
    // Runs up to and including `count`, so that the error text is freed too.
    for (int i = 0; i <= v->count; ++i) mem_free(v->entries[i]);
  }
  mem_free(v->entries);
  mem_free(v->scratch);
  *v = StringVector{};
}

// Works on a trimmed copy and stops at the first item it cannot accept. Values stored before that
// item stay in the vector, so callers must go by the status and not by which entries are filled.
ParamStatus param_parse(const char* text, StringVector* v, const ParamKeyword* table) {
  if (v->entries == nullptr) return PARAM_NO_MEMORY;
  while (is_ascii_space(*text)) ++text;
  size_t total = std::strlen(text);
  while (total > 0 && (text[total - 1] == ' ' || text[total - 1] == '\t')) --total;
  char* copy = mem_dup_range(text, total);
  ParamStatus status = PARAM_OK;
  char* p = copy;
  char* const end = copy + total;
  // The value is built here: quotes undone, at most as long as the rest of the text.
  char* value = static_cast<char*>(mem_alloc(total + 1));
  while (status == PARAM_OK) {
    while (p < end && (*p == ';' || is_ascii_space(*p))) ++p;
    if (p >= end) break;
    char* eq = static_cast<char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
    char* semi = static_cast<char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
    // The '=' must come before the next ';'. In "abc;UID=x" the first '=' belongs to the second
    // item, so "abc" is reported instead of "abc;UID" being taken as a keyword.
    if (eq == nullptr || (semi != nullptr && semi < eq)) {
      set_error_entry(v, text, total);
      status = PARAM_NO_EQUALS;
      break;
    }
    char* kw_end = eq;
    while (kw_end > p && is_ascii_space(kw_end[-1])) --kw_end;
    size_t kw_len = static_cast<size_t>(kw_end - p);
    int row = -1;
    for (int i = 0; table[i].name != nullptr; ++i) {
      if (keyword_matches(table[i], p, kw_len)) {
        row = i;
        break;
      }
    }
    if (row < 0) {
      set_error_entry(v, p, kw_len);
      status = PARAM_UNKNOWN_KEYWORD;
      break;
    }
    p = eq + 1;
    while (p < end && is_ascii_space(*p)) ++p;
    size_t n = 0;
    if (p < end && (*p == '\'' || *p == '"')) {
      char quote = *p++;
      bool closed = false;
      while (p < end) {
        if (*p == quote) {
          // A doubled quote stands for one quote character and does not end the value: 'it''s' is
          // stored as it's.
          if (p + 1 < end && p[1] == quote) {
            value[n++] = quote;
            p += 2;
            continue;
          }
          ++p;
          closed = true;
          break;
        }
        value[n++] = *p++;
      }
      if (!closed) {
        set_error_entry(v, text, total);
        status = PARAM_UNTERMINATED_QUOTE;
        break;
      }
      while (p < end && *p != ';') ++p;  // anything after the closing quote is dropped
    } else {
      while (p < end && *p != ';') {
        // A bracketed part is copied whole, brackets included, so a ';' inside it does not end the
        // item. In a row without the bracket flag '(' is ordinary text, while the test below
        // refuses '{'.
        if ((*p == '(' || *p == '{') && table[row].bracketed) {
          const char* c = bracket_close(p, end);
          if (c == nullptr) {
            status = PARAM_UNBALANCED_BRACKET;
            break;
          }
          while (p <= c) value[n++] = *p++;
          continue;
        }
        if (*p == '{') {
          status = PARAM_INVALID_VALUE;
          break;
        }
        value[n++] = *p++;
      }
      if (status != PARAM_OK) {
        set_error_entry(v, text, total);
        break;
      }
      while (n > 0 && is_ascii_space(value[n - 1])) --n;
    }
    value[n] = 0;
    const char* accepted = value;
    if (table[row].validator != nullptr) {
      accepted = table[row].validator(value);
      if (accepted == nullptr) {
        set_error_entry(v, value, n);
        status = PARAM_INVALID_VALUE;
        break;
      }
    }
    // Measured anew because the validator may have returned a constant or a later position in the
    // buffer, so `n` no longer fits.
    size_t len = std::strlen(accepted);
    if (table[row].alternate != nullptr && std::strcmp(table[row].alternate, kServerNameShort) == 0 &&
        len > kServerNameMax) {
      len = kServerNameMax;
    }
    // Guards against a vector allocated with fewer entries than the table has rows; such a value
    // is checked but not stored.
    if (row < v->count) set_entry(v, row, mem_dup_range(accepted, len));
  }
  mem_free(value);
  mem_free(copy);
  return status;
}

const ParamKeyword* param_table(int kind) {
  switch (kind) {
    case PARAM_TABLE_CONNECTION:
      return kConnectionTable;
    case PARAM_TABLE_LOCALE:
      return kLocaleTable;
    case PARAM_TABLE_CATALOG_CHARSET:
      return kCatalogCharsetTable;
    default:
      return nullptr;
  }
}

int param_table_size(int kind) {
  const ParamKeyword* t = param_table(kind);
  return t != nullptr ? table_rows(t) : 0;
}

// Keeps what follows the last '/', ':', '@' or '\', up to the first '.': "/data/sales.old.db"
// gives "sales". The name is cut to size - 1 characters and terminated, and its length is
// returned; a name that begins with a dot gives an empty string.
int path_name_part(const char* path, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const char* start = path;
  for (const char* p = path; *p != 0; ++p) {
    if (*p == '/' || *p == ':' || *p == '@' || *p == '\\') start = p + 1;
  }
  size_t len = std::strcspn(start, ".");
  if (len >= static_cast<size_t>(size)) len = static_cast<size_t>(size) - 1;
  std::memcpy(buffer, start, len);
  buffer[len] = 0;
  return static_cast<int>(len);
}

namespace {

// Looks in the connection table, the one kind of text the cutter is used for. An unknown keyword
// counts as not bracketed; param_parse reports it afterwards.
bool bracketed_keyword(const char* keyword, const char* keyword_end) {
  while (keyword_end > keyword && is_ascii_space(keyword_end[-1])) --keyword_end;
  const size_t len = static_cast<size_t>(keyword_end - keyword);
  for (const ParamKeyword* row = kConnectionTable; row->name != nullptr; ++row) {
    if (keyword_matches(*row, keyword, len)) return row->bracketed;
  }
  return false;
}

// Cuts "START=value" out of `text` at `at` (the value begins at `value`); the value replaces
// *out.
ParamStatus cut_start_item(char* at, const char* value, char** out) {
  // `value` points into the same text that memmove shifts, so it must be copied first. The move
  // takes the terminator along: "START=a;UID=b" becomes ";UID=b". A value found earlier is freed,
  // so the last one wins.
  const char* end = start_line_value_end(value);
  if (end == nullptr) return PARAM_UNBALANCED_BRACKET;
  mem_free(*out);
  *out = mem_dup_range(value, static_cast<size_t>(end - value));
  std::memmove(at, end, std::strlen(end) + 1);
  return PARAM_OK;
}

// Finds every start-line item (the keyword at the start of an item, or after white space in
// an unquoted value, followed by '='), cuts it out of `text` and returns the last value in
// *out (nullptr when there is none). The other items are stepped over the way param_parse
// reads them: a quoted value or a bracketed part is never searched, so that param_format
// can keep a keyword-like text inside a value by quoting it. A text param_parse refuses is
// left for it to report.
ParamStatus cut_start_line(char* text, char** out) {
  *out = nullptr;
  char* p = text;
  const char* value = nullptr;
  ParamStatus st = PARAM_OK;
  for (;;) {
    while (*p == ';' || is_ascii_space(*p)) ++p;
    if (*p == 0) return PARAM_OK;
    // From "UID=ann START=srv -n x;DBN=d" the loop takes "srv -n x" and leaves "UID=ann ;DBN=d".
    // After a cut `p` stays where it is, because the rest of the text has moved up to it.
    if (start_keyword_at(p, &value)) {
      if ((st = cut_start_item(p, value, out)) != PARAM_OK) break;
      continue;
    }
    char* eq = std::strchr(p, '=');
    char* semi = std::strchr(p, ';');
    if (eq == nullptr || (semi != nullptr && semi < eq)) return PARAM_OK;
    const bool bracketed = bracketed_keyword(p, eq);
    p = eq + 1;
    while (is_ascii_space(*p)) ++p;
    if (*p == '\'' || *p == '"') {
      const char quote = *p++;
      for (;;) {
        if (*p == 0) return PARAM_OK;
        // Doubled quotes are stepped over as a pair, just as param_parse reads them; otherwise the
        // search could resume inside a quoted value and cut text out of it.
        if (*p == quote && p[1] == quote) {
          p += 2;
        } else if (*p++ == quote) {
          break;
        }
      }
      while (*p != 0 && *p != ';') ++p;
      continue;
    }
    while (*p != 0 && *p != ';') {
      if (bracketed && (*p == '(' || *p == '{')) {
        const char* c = bracket_close(p, p + std::strlen(p));
        if (c == nullptr) return PARAM_OK;
        // `c` is a pointer to const while `p` must stay writable, so `p` is advanced by the
        // distance instead of being assigned.
        p += c - p + 1;
        continue;
      }
      // Needs white space in front, so "LOG=xSTART=y" stays one value. Looking at p[-1] is fine
      // because at least the '=' comes before `p` here.
      if (is_ascii_space(p[-1]) && start_keyword_at(p, &value)) {
        if ((st = cut_start_item(p, value, out)) != PARAM_OK) break;
        continue;
      }
      ++p;
    }
    // The break above leaves just the inner loop; this one reaches the cleanup, which drops a
    // start line found earlier so that the caller gets none together with an error.
    if (st != PARAM_OK) break;
  }
  mem_free(*out);
  *out = nullptr;
  return st;
}

// "ann, pw, /data/sales.db" sets user, password and database file, and derives "sales" as both
// database and server name. Blanks around an item are dropped, and an empty item leaves its entry
// unset, so "ann,,x.db" gives no password. A fourth item is an error and is the text reported.
ParamStatus parse_positional(const char* text, StringVector* v) {
  v->flags |= STRVEC_POSITIONAL;
  static constexpr int kTargets[3] = {CONN_PARAM_USER, CONN_PARAM_PASSWORD, CONN_PARAM_DATABASE_FILE};
  int item = 0;
  const char* p = text;
  while (true) {
    const char* comma = std::strchr(p, ',');
    size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (item >= 3) {
      set_error_entry(v, p, len);
      return PARAM_INVALID_VALUE;
    }
    const char* s = p;
    while (len > 0 && is_ascii_space(*s)) ++s, --len;
    while (len > 0 && is_ascii_space(s[len - 1])) --len;
    if (len > 0) set_entry(v, kTargets[item], mem_dup_range(s, len));
    if (item == 2 && len > 0) {
      char name[256];
      path_name_part(v->entries[CONN_PARAM_DATABASE_FILE], name, sizeof name);
      set_entry(v, CONN_PARAM_DATABASE_NAME, mem_dup_text(name));
      // cut as the keyword form cuts it, so that one file gives one server name
      set_entry(v, CONN_PARAM_SERVER_NAME, mem_dup_range(name, std::min(std::strlen(name), kServerNameMax)));
    }
    ++item;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return PARAM_OK;
}

// Allocates the vector before reading the text, so after a syntax error `v` still owns memory and
// the offending text until strvec_free. An unknown kind returns before `v` is touched. A null or
// empty text succeeds and leaves the entries unset.
ParamStatus parse_kind(const char* text, StringVector* v, int kind) {
  const ParamKeyword* table = param_table(kind);
  if (table == nullptr) return PARAM_UNKNOWN_KEYWORD;
  if (!strvec_alloc(v, table_rows(table))) return PARAM_NO_MEMORY;
  if (text == nullptr) text = "";
  if (std::strchr(text, '=') == nullptr && text[0] != 0) {
    if (kind != PARAM_TABLE_CONNECTION) {
      set_error_entry(v, text, std::strlen(text));
      return PARAM_NO_EQUALS;
    }
    return parse_positional(text, v);
  }
  if (kind != PARAM_TABLE_CONNECTION) return param_parse(text, v, table);
  char* copy = mem_dup_text(text);
  char* start_line = nullptr;
  ParamStatus st = cut_start_line(copy, &start_line);
  if (st == PARAM_OK) {
    // Hands the allocated text over to the vector. A StartLine item in the remaining text is
    // parsed afterwards and would replace it.
    if (start_line != nullptr) set_entry(v, CONN_PARAM_START_LINE, start_line);
    st = param_parse(copy, v, table);
  } else {
    set_error_entry(v, text, std::strlen(text));
  }
  mem_free(copy);
  return st;
}

}  // namespace

ParamStatus param_parse_typed(const char* text, StringVector* v, int kind) {
  ParamStatus st = parse_kind(text, v, kind);
  if (st != PARAM_OK || kind != PARAM_TABLE_CONNECTION) return st;
  char defaults_text[1024];
  if (cfg_get_env_or_ini(CFG_DEFAULT_PARAMETERS, defaults_text, sizeof defaults_text) == nullptr) {
    return st;
  }
  StringVector d;
  // The defaults follow the same rules, the positional form included. An error in them fails the
  // whole call even when the caller's own text was good; the offending part is copied into `v`
  // because `d` is freed here.
  st = parse_kind(defaults_text, &d, kind);
  if (st != PARAM_OK) {
    const char* bad = d.entries != nullptr ? d.entries[d.count] : nullptr;
    if (bad != nullptr) set_error_entry(v, bad, std::strlen(bad));
    strvec_free(&d);
    return st;
  }
  // Taken before the loop, since the loop itself may fill the user entry and the tests for the
  // password entries would then take a default user for a given one. With "UID=ann" and defaults
  // "UID=dba;PWD=x;DBN=d", just DBN is added; without a user in the text, all three are.
  bool user_given = v->entries[CONN_PARAM_USER] != nullptr;
  for (int i = 0; i < v->count; ++i) {
    if (v->entries[i] != nullptr || d.entries[i] == nullptr) continue;
    // The default user's password goes only with the default user.
    if ((i == CONN_PARAM_USER || i == CONN_PARAM_PASSWORD || i == CONN_PARAM_ENCRYPTED_PASSWORD) &&
        user_given) {
      continue;
    }
    // The string moves from one vector to the other; clearing the source keeps strvec_free from
    // releasing it while `v` uses it.
    v->entries[i] = d.entries[i];
    d.entries[i] = nullptr;
  }
  strvec_free(&d);
  return PARAM_OK;
}

ParamStatus param_parse_connection(const char* text, StringVector* v) {
  return param_parse_typed(text, v, PARAM_TABLE_CONNECTION);
}

namespace {

// Whether param_parse (after the start-line cutter) reads `value`, written unquoted, back as
// it is: no outer blanks, no quote to open it (nor anywhere, outside a bracketed list), no
// ';' or separator outside a bracketed list's brackets (which nest), no '{' in a value that
// is no bracketed list, and no start-line item after a blank.
bool reads_back_unquoted(const char* value, bool bracketed, const char* separator) {
  const size_t len = std::strlen(value);
  if (len > 0 && (is_ascii_space(value[0]) || is_ascii_space(value[len - 1]))) return false;
  if (!bracketed && std::strpbrk(value, "'\"{") != nullptr) return false;
  if (value[0] == '\'' || value[0] == '"') return false;
  const char* const end = value + len;
  const size_t separator_length = std::strlen(separator);
  for (const char* p = value; p < end; ++p) {
    if (bracketed && (*p == '(' || *p == '{')) {
      const char* c = bracket_close(p, end);
      if (c == nullptr) return false;
      // Jumps to the closing bracket, and the loop's increment steps past it, so a ';' or
      // separator inside the brackets is not looked at.
      p = c;
      continue;
    }
    if (*p == ';' || (separator_length > 0 && std::strncmp(p, separator, separator_length) == 0)) return false;
    const char* after = nullptr;
    if (p > value && is_ascii_space(p[-1]) && start_keyword_at(p, &after)) return false;
  }
  return true;
}

}  // namespace

// The caller owns the returned text. The result is nullptr for an unknown kind, for a vector
// without entries, and when no value is set.
char* param_format(const StringVector* v, int kind, bool quote_values, const char* separator) {
  const ParamKeyword* table = param_table(kind);
  if (table == nullptr || v->entries == nullptr) return nullptr;
  if (separator == nullptr) separator = ";";
  size_t cap = 1;
  int rows = table_rows(table);
  for (int i = 0; i < rows && i < v->count; ++i) {
    if (v->entries[i] == nullptr) continue;
    // An upper bound that the quoting loop relies on, as it writes without checking the space. The
    // value counts twice because each character may be a quote to double; the 4 covers '=', two
    // quotes and one spare. For a"b that is 2 * 3 + 4 = 10, and ="a""b" takes 7.
    cap += std::strlen(table[i].name) + 2 * std::strlen(v->entries[i]) + 4 + std::strlen(separator) +
           (table[i].alternate != nullptr ? std::strlen(table[i].alternate) : 0);
  }
  if (cap == 1) return nullptr;
  char* out = static_cast<char*>(mem_alloc(cap));
  size_t n = 0;
  for (int i = 0; i < rows && i < v->count; ++i) {
    const char* value = v->entries[i];
    if (value == nullptr) continue;
    if (n > 0) n += static_cast<size_t>(std::snprintf(out + n, cap - n, "%s", separator));
    const char* name = table[i].alternate != nullptr ? table[i].alternate : table[i].name;
    // A value that would read back differently is quoted even when the caller did not ask,
    // so that no value can add items of its own. The start line is read unquoted by the
    // cutter under its short keyword; one the cutter would read otherwise goes quoted under
    // the long keyword, which param_parse reads.
    bool must_quote = !reads_back_unquoted(value, table[i].bracketed, separator);
    if (table == kConnectionTable && i == CONN_PARAM_START_LINE) {
      // For the value srv;x the cutter would stop at the ';', so it is written as
      // StartLine="srv;x". The cutter does not take that for START, and param_parse undoes the
      // quotes.
      must_quote = start_line_value_end(value) != value + std::strlen(value);
      if (must_quote) name = table[i].name;
    }
    n += static_cast<size_t>(std::snprintf(out + n, cap - n, "%s=", name));
    // A request for quotes applies to rows without the bracket flag; a bracketed row is quoted
    // only when it would not read back otherwise.
    if (must_quote || (quote_values && !table[i].bracketed)) {
      out[n++] = '"';
      for (const char* c = value; *c != 0; ++c) {
        if (*c == '"') out[n++] = '"';
        out[n++] = *c;
      }
      out[n++] = '"';
      // The characters were stored one by one, and no later snprintf adds a terminator when this
      // is the last item.
      out[n] = 0;
    } else {
      n += static_cast<size_t>(std::snprintf(out + n, cap - n, "%s", value));
    }
  }
  return out;
}

char* param_format_connection(const StringVector* v) {
  return param_format(v, PARAM_TABLE_CONNECTION, false, ";");
}
