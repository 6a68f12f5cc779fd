// Link options: table, value parsers and error texts (see link_options.h).
#include "comm/link_options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A row's position matters: link_opts_parse puts it in its result and link_opts_error_text turns
// it back into the key. The row with a null key ends the loops over the table.
const LinkOption g_tcp_link_options[TCP_OPT_ROWS + 1] = {
    {"Verbose", "VB", 0, nullptr, 0, LINK_OPT_SWITCH},
    {"QueryTargets", "QT", 0, nullptr, 0, LINK_OPT_TEXT_LIST},
    {"QueryWait", "QW", 0, nullptr, 0, LINK_OPT_U32},
    {"NameCheck", "NC", 0, nullptr, 0, LINK_OPT_SWITCH},
    {"Ports", "Port", 0, nullptr, 0, LINK_OPT_U16_LIST},
    {"Listen", "LA", 0, nullptr, 0, LINK_OPT_TEXT_LIST},
    {"ReceiveBuffer", "RB", 0, nullptr, 0, LINK_OPT_U32},
    {"SendBuffer", "SB", 0, nullptr, 0, LINK_OPT_U32},
    {"TDS", nullptr, 0, nullptr, 0, LINK_OPT_SWITCH},
    {"Discovery", "DA", 0, nullptr, 0, LINK_OPT_SWITCH},
    {"SocketLibrary", "SL", 0, nullptr, 0, LINK_OPT_TEXT_LIST},
    {nullptr, nullptr, 0, nullptr, 0, 0},
};

namespace {

// Holds 15 characters and the terminator, one buffer per thread.
thread_local char t_last_rejected[16];

bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

const char* skip_space(const char* p, const char* end) {
  while (p < end && is_space(*p)) ++p;
  return p;
}

// Stops at begin, so an all-blank range becomes empty.
const char* trim_end(const char* begin, const char* end) {
  while (end > begin && is_space(end[-1])) --end;
  return end;
}

void keep_rejected(const char* option) {
  size_t n = strnlen(option, sizeof t_last_rejected - 1);
  memcpy(t_last_rejected, option, n);
  t_last_rejected[n] = '\0';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number filling [begin, end) but for white space around it.
bool parse_u32_range(const char* begin, const char* end, uint32_t* out) {
  // link_parse_u32 knows nothing of the range's end and stops at the first character that is no
  // digit. The number must therefore end inside the range, with nothing but white space after it:
  // "80 " passes, "80x" does not.
  const char* p = link_parse_u32(begin, out);
  return p != nullptr && p <= end && skip_space(p, end) == end;
}

bool parse_u16_range(const char* begin, const char* end, uint16_t* out) {
  uint32_t v = 0;
  if (!parse_u32_range(begin, end, &v) || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Grows the row's array by one element; `size` must be the same on each call for a row, as it also
// gives the element's place. When realloc fails the old block and the count stay as they were, so
// the row can still be freed.
bool append(LinkOption* row, const void* value, size_t size) {
  auto* grown = static_cast<uint8_t*>(realloc(row->data, (row->count + 1) * size));
  if (grown == nullptr) return false;
  memcpy(grown + row->count * size, value, size);
  row->data = grown;
  ++row->count;
  return true;
}

bool word_in(const char* begin, const char* end, const char* const (&words)[4]) {
  size_t n = static_cast<size_t>(end - begin);
  for (const char* w : words) {
    // The lengths must match first, so "o" is not taken for "on".
    if (strlen(w) == n && strncasecmp(begin, w, n) == 0) return true;
  }
  return false;
}

// The result is a heap text the caller owns; an empty range gives an empty text, not null.
char* copy_range(const char* begin, const char* end) {
  size_t n = static_cast<size_t>(end - begin);
  auto* text = static_cast<char*>(malloc(n + 1));
  if (text == nullptr) return nullptr;
  memcpy(text, begin, n);
  text[n] = '\0';
  return text;
}

// One value of a list kind; [begin, end) is the value without the separator.
uint32_t parse_list_value(const char* begin, const char* end, LinkOption* row) {
  begin = skip_space(begin, end);
  const char* last = trim_end(begin, end);
  switch (row->kind) {
    case LINK_OPT_U16_LIST: {
      // The first dash splits a range; without one the value is a range of a single number.
      // "80-82" appends 80, 81 and 82, while "82-80" is refused.
      const char* dash = static_cast<const char*>(memchr(begin, '-', static_cast<size_t>(last - begin)));
      uint16_t first = 0;
      uint16_t second = 0;
      if (!parse_u16_range(begin, dash != nullptr ? dash : last, &first)) return LINK_OPT_ERR_MALFORMED;
      second = first;
      if (dash != nullptr && (!parse_u16_range(dash + 1, last, &second) || second < first)) {
        return LINK_OPT_ERR_MALFORMED;
      }
      // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never pass a
      // range that ends at 65535.
      for (uint32_t v = first; v <= second; ++v) {
        uint16_t port = static_cast<uint16_t>(v);
        if (!append(row, &port, sizeof port)) return LINK_OPT_ERR_NO_MEMORY;
      }
      return LINK_OPT_OK;
    }
    case LINK_OPT_IPX_LIST: {
      // The text is parsed from a NUL-ended copy so that the byte parsers stop in it.
      char* text = copy_range(begin, last);
      if (text == nullptr) return LINK_OPT_ERR_NO_MEMORY;
      uint8_t address[LINK_IPX_ADDRESS_SIZE] = {};
      // The text names the node first, but the record holds the network first:
      // "0:0:0:0:0:1/0:0:0:5" puts 1 in byte 9 and 5 in byte 3. Byte 10 stays zero.
      const char* p = link_parse_bytes(text, address + 4, 6, ':');
      if (p != nullptr) p = skip_space(p, text + strlen(text));
      if (p != nullptr && *p == '/') p = link_parse_bytes(p + 1, address, 4, ':');
      else p = nullptr;
      bool ok = p != nullptr && *skip_space(p, text + strlen(text)) == '\0';
      free(text);
      if (!ok) return LINK_OPT_ERR_MALFORMED;
      return append(row, address, sizeof address) ? LINK_OPT_OK : LINK_OPT_ERR_NO_MEMORY;
    }
    case LINK_OPT_TEXT_LIST: {
      // An empty item, as in "a,,b" or after a trailing comma, is refused.
      if (begin == last) return LINK_OPT_ERR_MALFORMED;
      char* text = copy_range(begin, last);
      if (text == nullptr) return LINK_OPT_ERR_NO_MEMORY;
      // What is appended is the pointer, so on success the row owns the text and link_opt_free
      // releases it.
      if (!append(row, &text, sizeof text)) {
        free(text);
        return LINK_OPT_ERR_NO_MEMORY;
      }
      return LINK_OPT_OK;
    }
    default:
      return LINK_OPT_ERR_UNKNOWN;
  }
}

}  // namespace

// The pointer is to this thread's buffer, which the next refusal on the thread overwrites.
const char* link_opts_last_rejected() { return t_last_rejected; }

const char* link_parse_u32(const char* text, uint32_t* out) {
  if (text == nullptr) return nullptr;
  while (is_space(*text)) ++text;
  uint32_t value = 0;
  // The prefix counts only with a hex digit behind it; a bare "0x" reads as the decimal 0 and
  // leaves the position at the "x". `out` is written on success only.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && hex_digit(text[2]) >= 0) {
    const char* p = text + 2;
    for (int d; (d = hex_digit(*p)) >= 0; ++p) {
      // Once the top four bits are in use, another digit would push them out. Leading zeros do no
      // harm, since the test is on the value and not on the number of digits.
      if ((value >> 28) != 0) return nullptr;
      value = (value << 4) | static_cast<uint32_t>(d);
    }
    *out = value;
    return p;
  }
  if (*text < '0' || *text > '9') return nullptr;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    uint32_t d = static_cast<uint32_t>(*p - '0');
    // Tests before multiplying, so the value cannot wrap. With 429496729 read so far, a 5 gives
    // 4294967295 and passes; for a 6 the bound drops to 429496728 and the number is refused.
    if (value > (UINT32_MAX - d) / 10) return nullptr;
    value = value * 10 + d;
  }
  *out = value;
  return p;
}

const char* link_parse_u16(const char* text, uint16_t* out) {
  uint32_t v = 0;
  const char* p = link_parse_u32(text, &v);
  if (p == nullptr || v > 0xFFFF) return nullptr;
  *out = static_cast<uint16_t>(v);
  return p;
}

const char* link_parse_byte(const char* text, uint8_t* out) {
  uint32_t v = 0;
  const char* p = link_parse_u32(text, &v);
  if (p == nullptr || v > 0xFF) return nullptr;
  *out = static_cast<uint8_t>(v);
  return p;
}

// White space may stand on either side of a separator: the loop skips it before, link_parse_u32
// after. On failure the bytes parsed so far remain in `out`.
const char* link_parse_bytes(const char* text, uint8_t* out, int count, char separator) {
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      while (p != nullptr && is_space(*p)) ++p;
      if (p == nullptr || *p != separator) return nullptr;
      ++p;
    }
    p = link_parse_byte(p, out + i);
    if (p == nullptr) return nullptr;
  }
  return p;
}

void link_format_ipx_address(const uint8_t* a, char* buffer, size_t size) {
  snprintf(buffer, size, "%u:%u:%u:%u:%u:%u/%u:%u:%u:%u", a[4], a[5], a[6], a[7], a[8], a[9], a[0], a[1], a[2],
           a[3]);
}

uint32_t link_opt_parse_value(const char* text, LinkOption* row) {
  if (row->kind > LINK_OPT_TEXT_LIST) return LINK_OPT_ERR_UNKNOWN;
  const char* end = text + strlen(text);
  bool list = row->kind == LINK_OPT_U16_LIST || row->kind == LINK_OPT_IPX_LIST || row->kind == LINK_OPT_TEXT_LIST;
  if (!list) {
    // A single-value row refuses a second value in both forms: the option repeated, or several
    // values in one option such as "VB=1,0".
    if (row->count != 0 || memchr(text, LINK_OPT_VALUE_SEPARATOR, static_cast<size_t>(end - text)) != nullptr) {
      return LINK_OPT_ERR_TWICE;
    }
    const char* begin = skip_space(text, end);
    const char* last = trim_end(begin, end);
    switch (row->kind) {
      case LINK_OPT_SWITCH:
        if (word_in(begin, last, LINK_OPT_ON_WORDS)) row->word = 1;
        else if (word_in(begin, last, LINK_OPT_OFF_WORDS)) row->word = 0;
        else return LINK_OPT_ERR_MALFORMED;
        break;
      case LINK_OPT_BYTE:
      case LINK_OPT_U16:
      case LINK_OPT_U32: {
        uint32_t v = 0;
        uint32_t limit = row->kind == LINK_OPT_BYTE ? 0xFFu : row->kind == LINK_OPT_U16 ? 0xFFFFu : UINT32_MAX;
        if (!parse_u32_range(begin, last, &v) || v > limit) return LINK_OPT_ERR_MALFORMED;
        row->word = v;
        break;
      }
      case LINK_OPT_TEXT: {
        // The count was 0 on entry, so no earlier text of this row is replaced here.
        char* copy = copy_range(begin, last);
        if (copy == nullptr) return LINK_OPT_ERR_NO_MEMORY;
        row->data = copy;
        break;
      }
      default:
        return LINK_OPT_ERR_UNKNOWN;
    }
    // Set only after the value was accepted. The count tells a switch that was given as off (word
    // 0, count 1) from one not given (word 0, count 0).
    row->count = 1;
    return LINK_OPT_OK;
  }
  const char* begin = text;
  for (;;) {
    const char* sep = static_cast<const char*>(memchr(begin, LINK_OPT_VALUE_SEPARATOR, static_cast<size_t>(end - begin)));
    const char* value_end = sep != nullptr ? sep : end;
    // Values are appended as they are parsed, so those before a refused one stay in the row.
    uint32_t result = parse_list_value(begin, value_end, row);
    if (result != LINK_OPT_OK) return result;
    if (sep == nullptr) return LINK_OPT_OK;
    begin = sep + 1;
  }
}

// Fills the table's rows in text order and stops at the first refusal. Rows filled before that
// keep their heap data, so the table needs link_opts_free after a failure too.
uint32_t link_opts_parse(const char* text, LinkOption* table) {
  if (text == nullptr || text[0] == '\0') return LINK_OPT_OK;
  // The separators are overwritten with zeros below, so the work is done on a copy.
  char* copy = strdup(text);
  if (copy == nullptr) return LINK_OPT_ERR_NO_MEMORY;
  uint32_t result = LINK_OPT_OK;
  char* next = copy;
  while (next != nullptr && result == LINK_OPT_OK) {
    char* option = next;
    char* sep = strchr(option, LINK_OPT_SEPARATOR);
    if (sep != nullptr) {
      *sep = '\0';
      next = sep + 1;
    } else {
      next = nullptr;
    }
    char* end = option + strlen(option);
    option = const_cast<char*>(skip_space(option, end));
    // Blank options are skipped, which allows a trailing separator or two in a row.
    if (*option == '\0') continue;
    char* mark = strchr(option, '=');
    // The "#" is looked for only when there is no "=", so "QT=a#b" keeps the "#" in its value.
    if (mark == nullptr) mark = strchr(option, '#');
    if (mark == nullptr) {
      keep_rejected(option);
      result = LINK_OPT_ERR_NO_EQUALS;
      break;
    }
    const char* key_end = trim_end(option, mark);
    size_t key_length = static_cast<size_t>(key_end - option);
    int row = -1;
    for (int i = 0; table[i].key != nullptr && row < 0; ++i) {
      const char* names[2] = {table[i].key, table[i].short_key};
      for (const char* name : names) {
        // Equal lengths are required, so "Por" does not match "Port". The short key may be null,
        // as in the TDS row.
        if (name != nullptr && key_length > 0 && strlen(name) == key_length &&
            strncasecmp(name, option, key_length) == 0) {
          row = i;
        }
      }
    }
    if (row < 0) {
      // The option is not cut at its mark, so the kept text includes the value: "Colour=blue" is
      // reported whole.
      keep_rejected(option);
      result = LINK_OPT_ERR_UNKNOWN;
      break;
    }
    uint32_t value = link_opt_parse_value(mark + 1, &table[row]);
    if (value == LINK_OPT_ERR_UNKNOWN) keep_rejected(option);  // a row of an unknown kind
    // The row number joins the error bits: a bad value for "Ports" in the TCP/IP table gives the
    // malformed bit with row 4. A result other than LINK_OPT_OK also ends the loop.
    if (value != LINK_OPT_OK) result = value | static_cast<uint32_t>(row);
  }
  free(copy);
  return result;
}

void link_opts_error_text(uint32_t result, char* buffer, size_t size, const LinkOption* table) {
  if (size == 0) return;
  buffer[0] = '\0';
  const char* key = "";
  if ((result & (LINK_OPT_ERR_MALFORMED | LINK_OPT_ERR_TWICE)) != 0) {
    uint32_t row = result & LINK_OPT_ROW_MASK;
    // Walking to the terminator instead of indexing keeps the read inside the table; a row number
    // beyond it leaves the key empty.
    for (uint32_t i = 0; table[i].key != nullptr; ++i) {
      if (i == row) key = table[i].key;
    }
  }
  // A result without any of these bits leaves the text empty.
  if ((result & LINK_OPT_ERR_NO_MEMORY) != 0) snprintf(buffer, size, "Not enough memory for the link options");
  else if ((result & LINK_OPT_ERR_UNKNOWN) != 0) snprintf(buffer, size, "Unknown link option: %s", t_last_rejected);
  else if ((result & LINK_OPT_ERR_MALFORMED) != 0) snprintf(buffer, size, "Link option %s has a value that is not valid", key);
  else if ((result & LINK_OPT_ERR_NO_EQUALS) != 0) snprintf(buffer, size, "Link option without a value: %s", t_last_rejected);
  else if ((result & LINK_OPT_ERR_TWICE) != 0) snprintf(buffer, size, "Link option %s is given more than once", key);
}

bool link_opt_is_off(const LinkOption* row) {
  return row->kind == LINK_OPT_SWITCH && row->count != 0 && row->word == 0;
}

// The plain opposite of link_opt_is_off, so a row that is not a switch also answers true.
bool link_opt_is_on(const LinkOption* row) { return !link_opt_is_off(row); }

// A text list owns both its array and each text in it; the other kinds have at most one block.
// Afterwards the row counts as not given and can be parsed into again, its key and kind unchanged.
void link_opt_free(LinkOption* row) {
  if (row->kind == LINK_OPT_TEXT_LIST && row->data != nullptr) {
    auto** texts = static_cast<char**>(row->data);
    for (uint32_t i = 0; i < row->count; ++i) free(texts[i]);
  }
  free(row->data);
  row->data = nullptr;
  row->count = 0;
  row->word = 0;
}

// Frees what the rows hold; the table itself stays the caller's.
void link_opts_free(LinkOption* table) {
  for (int i = 0; table[i].key != nullptr; ++i) link_opt_free(&table[i]);
}
