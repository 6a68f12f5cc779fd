/*
 * Turns the program's arguments into positionals and a list of option occurrences that can be
 * looked up by table row. cmdl_parse first gathers the arguments, expanding @ files, then goes
 * through them left to right; the latest positional decides which database an option belongs to. A
 * caller creates a parser, runs cmdl_parse once and then queries it, and a query for an option
 * that was not given converts the table's default on demand. Values and positionals handed out
 * belong to the parser until cmdl_parser_destroy, while the option tables are only borrowed and
 * must outlive it.
 */
#include <climits>
#include <new>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/command_line.h"
#include "runtime/command_line_internal.h"
#include "runtime/memory.h"
#include "runtime/text_dup.h"

struct GivenOption {
  int database_index;  // -1 for a server option
  // Index into the database table when database_index is 0 or more, otherwise into the server
  // table, so the two fields must be read together.
  int row;
  OptionValue value;
};

struct OptionParser {
  ArgList arguments;   // raw arguments after @ expansion
  ArgList positionals;
  int server_rows = 0;
  int database_rows = 0;
  const OptionRow* server_table = nullptr;
  const OptionRow* database_table = nullptr;
  GivenOption* given = nullptr;  // in the order given
  int given_count = 0;
  int given_capacity = 0;
  // Holds pointers rather than values, so that growing the array does not move a default a caller
  // already has.
  OptionValue** defaults = nullptr;  // converted default values handed out
  int default_count = 0;
  CmdlError error;
};

namespace {

int count_rows(const OptionRow* table) {
  int n = 0;
  while (table && table[n].name) ++n;
  return n;
}

// The first row (in table order) whose name begins the text.
int match_row(const OptionRow* table, const char* text) {
  // Table order matters: a name that is a prefix of another must come after it. With "a" listed
  // before "ab", the text "ab5" would match "a" and leave "b5" as its value.
  for (int i = 0; table && table[i].name; ++i) {
    size_t n = std::strlen(table[i].name);
    if (n > 0 && std::strncmp(text, table[i].name, n) == 0) return i;
  }
  return -1;
}

GivenOption* add_given(OptionParser* p) {
  if (p->given_count == p->given_capacity) {
    int cap = p->given_capacity ? p->given_capacity * 2 : 16;
    auto* g = static_cast<GivenOption*>(mem_realloc(p->given, sizeof(GivenOption) * size_t(cap)));
    if (!g) return nullptr;
    p->given = g;
    p->given_capacity = cap;
  }
  // The pointer holds only until the next add_given, which may move the array. Zeroing matters
  // because the slot may be fresh memory and cmdl_value_clear later frees its text.
  GivenOption* g = &p->given[p->given_count++];
  std::memset(g, 0, sizeof *g);
  return g;
}

bool parse_integer(const char* text, long long* out, const char** rest) {
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Checked after each digit, so v * 10 cannot overflow, and the largest accepted value, 2^40,
    // times the 1048576 of an "m" suffix is 2^60, which still fits.
    if (v > (1LL << 40)) return false;  // far beyond any 32-bit result
  }
  *out = negative ? -v : v;
  *rest = p;
  return true;
}

const OptionRow* table_of(const OptionParser* p, int database) {
  return database < 0 ? p->server_table : p->database_table;
}

int special_row(const OptionRow* table) {
  for (int i = 0; table && table[i].name; ++i)
    if (table[i].name[0] == CMDL_COLLECTED_OPTION_NAME[0] && table[i].name[1] == '\0') return i;
  return -1;
}

}  // namespace

int cmdl_convert_value(OptionValue* value, int kind, const char* text) {
  if (kind == OPT_KIND_SWITCH) {
    value->on = (text && strcasecmp(text, CMDL_SWITCH_ON_TEXT) == 0) ? 1 : 0;
    return 0;
  }
  if (kind >= OPT_KIND_TEXT) {
    value->text = text ? mem_dup_text(text) : nullptr;
    return 0;
  }
  long long v;
  const char* rest;
  if (!text || !parse_integer(text, &v, &rest)) return 1;
  // For OPT_KIND_SIZE_KB a bare number below 10000 counts kilobytes: "512" gives 524288, but
  // "12000" stays 12000. OPT_KIND_SIZE takes bare numbers as they are. "2048m" is 2147483648, one
  // more than the 32-bit limit, and fails below.
  if (kind == OPT_KIND_SIZE || kind == OPT_KIND_SIZE_KB) {
    if (*rest == 'k' || *rest == 'K') {
      v *= 1024;
      ++rest;
    } else if (*rest == 'm' || *rest == 'M') {
      v *= 1048576;
      ++rest;
    } else if (kind == OPT_KIND_SIZE_KB && v < 10000) {
      v *= 1024;
    }
  }
  // Trailing text, and values a 32-bit number cannot hold, are bad numbers (never wrapped).
  if (*rest != '\0' || v > INT32_MAX || v < INT32_MIN) return 1;
  value->number = int32_t(v);
  return 0;
}

// Frees without looking at the option's kind, so text must be null or a block the value owns.
void cmdl_value_clear(OptionValue* value) {
  value->text = static_cast<char*>(mem_free(value->text));
}

OptionParser* cmdl_parser_create() {
  auto* p = static_cast<OptionParser*>(mem_alloc(sizeof(OptionParser)));
  new (p) OptionParser();
  return p;
}

void cmdl_parser_destroy(OptionParser* p) {
  if (!p) return;
  p->arguments.clear();
  p->positionals.clear();
  for (int i = 0; i < p->given_count; ++i) cmdl_value_clear(&p->given[i].value);
  mem_free(p->given);
  for (int i = 0; i < p->default_count; ++i) {
    cmdl_value_clear(p->defaults[i]);
    mem_free(p->defaults[i]);
  }
  mem_free(p->defaults);
  p->~OptionParser();
  mem_free(p);
}

const CmdlError* cmdl_parse_error(const OptionParser* p) { return &p->error; }

// Answers 0 on success, -1 when nothing follows vector[0], otherwise the 1-based position of the
// failing argument. During collection that position counts in vector; afterwards it counts in the
// expanded list, so the two differ once an @ file has been read. Options accepted before a failure
// stay recorded.
int cmdl_parse(OptionParser* p, int count, char** vector, const OptionRow* server_table,
               const OptionRow* database_table) {
  p->error = CmdlError{};
  p->server_table = server_table;
  p->database_table = database_table;
  if (count <= 1) return -1;

  // 1. Collect the arguments, expanding argument files.
  for (int i = 1; i < count; ++i) {
    const char* a = vector[i];
    bool ok = a[0] == '@' ? cmdl_read_argument_file(a + 1, &p->arguments, &p->error)
                          : p->arguments.push(mem_dup_text(a));
    if (!ok) return i;
  }
  p->server_rows = count_rows(server_table);
  p->database_rows = count_rows(database_table);
  int collected = special_row(server_table);
  // An index, not a pointer: add_given may move the array.
  int collected_index = -1;

  const int n = p->arguments.count;
  char** args = p->arguments.items;
  for (int k = 0; k < n; ++k) {
    const char* arg = args[k];
    // Fixed before a value is fetched with ++k, so a bad separate value is reported at its option.
    const int at = k + 1;  // 1-based index reported on error
    if (arg[0] != '-') {
      if (!p->positionals.push(mem_dup_text(arg))) return at;
      continue;
    }
    const char* text = arg + 1;
    bool negated = false;
    if (*text == '-') {
      negated = true;
      ++text;
    }
    if (collected >= 0 && text[0] == CMDL_COLLECTED_OPTION_NAME[0] && text[1] == '\0') {
      if (k + 1 >= n) return at;
      const char* value = args[++k];
      if (collected_index < 0) {
        GivenOption* g = add_given(p);
        if (!g) return at;
        g->database_index = -1;
        g->row = collected;
        collected_index = p->given_count - 1;
      }
      // Appends "<argument> <value>" to the gathered text.
      OptionValue& v = p->given[collected_index].value;
      size_t old = v.text ? std::strlen(v.text) : 0;
      // The sum covers a separating space if there is older text, the argument, a space, the value
      // and the NUL. With a two-character argument, "a=1" needs 7 bytes; adding "b=2" to those 6
      // characters needs 14.
      size_t need = old + (old ? 1 : 0) + std::strlen(arg) + 1 + std::strlen(value) + 1;
      char* t = static_cast<char*>(mem_realloc(v.text, need));
      if (!t) return at;
      std::snprintf(t + old, need - old, "%s%s %s", old ? " " : "", arg, value);
      v.text = t;
      continue;
    }
    int database_index = -1;
    int row = -1;
    const OptionRow* table = server_table;
    // Options after a positional are tried against the database table first and attach to the
    // latest positional. Names not found there fall through to the server table, so server options
    // may also follow a database name.
    if (p->positionals.count > 0 && database_table) {
      row = match_row(database_table, text);
      if (row >= 0) {
        database_index = p->positionals.count - 1;
        table = database_table;
      }
    }
    if (row < 0) row = match_row(server_table, text);
    if (row < 0) return at;
    const OptionRow& r = table[row];
    const char* rest = text + std::strlen(r.name);
    GivenOption* g = add_given(p);
    if (!g) return at;
    g->database_index = database_index;
    g->row = row;
    // "-x" and "-x+" switch on; "-x-" switches off, and a double dash switches off even with "+".
    // Other trailing text is an error. For options with values the double dash has no effect.
    if (r.kind == OPT_KIND_SWITCH) {
      if (rest[0] == '\0' || (rest[0] == '+' && rest[1] == '\0')) {
        g->value.on = negated ? 0 : 1;
      } else if (rest[0] == '-' && rest[1] == '\0') {
        g->value.on = 0;
      } else {
        --p->given_count;
        return at;
      }
      continue;
    }
    const char* value = rest;
    if (*value == '\0') {
      if (k + 1 >= n) {
        --p->given_count;
        return at;
      }
      // The next argument is taken even when it begins with '-', which lets a negative number be
      // given separately.
      value = args[++k];
    }
    // A failed conversion has stored nothing in the value, so lowering the count is enough to undo
    // the entry.
    if (cmdl_convert_value(&g->value, r.kind, value) != 0) {
      --p->given_count;
      return at;
    }
  }
  return 0;
}

// On a new parser both counts are 0 until cmdl_parse has collected the arguments, so row lookups
// before that fail without touching a table.
int cmdl_option_count(const OptionParser* p, int database) {
  return database < 0 ? p->server_rows : p->database_rows;
}

const char* cmdl_option_name(const OptionParser* p, int row, int database) {
  if (row < 0 || row >= cmdl_option_count(p, database)) return nullptr;
  return table_of(p, database)[row].name;
}

static const GivenOption* last_given(const OptionParser* p, int row, int database_index) {
  // Searched backwards so that the last occurrence of a repeated option wins.
  for (int i = p->given_count - 1; i >= 0; --i) {
    const GivenOption& g = p->given[i];
    if (g.row == row && (database_index < 0 ? g.database_index < 0 : g.database_index == database_index)) return &g;
  }
  return nullptr;
}

bool cmdl_option_given(const OptionParser* p, int row, int database_index) {
  return last_given(p, row, database_index) != nullptr;
}

bool cmdl_option_value(OptionParser* p, int row, const OptionValue** value, int database_index) {
  *value = nullptr;
  if (row < 0 || row >= cmdl_option_count(p, database_index)) return false;
  if (const GivenOption* g = last_given(p, row, database_index)) {
    *value = &g->value;
    return true;
  }
  // Each call for an option not given converts the default again and keeps the result until the
  // parser is destroyed, so callers must not free it. A row without default text yields a zeroed
  // value and still answers true.
  const OptionRow& r = table_of(p, database_index)[row];
  auto* v = static_cast<OptionValue*>(mem_alloc_zeroed(sizeof(OptionValue)));
  if (r.default_text && cmdl_convert_value(v, r.kind, r.default_text) != 0) {
    mem_free(v);
    return false;
  }
  auto** d = static_cast<OptionValue**>(mem_realloc(p->defaults, sizeof(OptionValue*) * size_t(p->default_count + 1)));
  if (!d) {
    cmdl_value_clear(v);
    mem_free(v);
    return false;
  }
  p->defaults = d;
  p->defaults[p->default_count++] = v;
  *value = v;
  return true;
}

const char* cmdl_positional(const OptionParser* p, int i) {
  return (i >= 0 && i < p->positionals.count) ? p->positionals.items[i] : nullptr;
}

int cmdl_positional_count(const OptionParser* p) { return p->positionals.count; }

int cmdl_given_count(const OptionParser* p) { return p->given_count; }

// Lists repeated options one by one in the order given, but the collected option appears once, at
// its first occurrence. The outputs are left untouched when i is out of range.
bool cmdl_given_at(const OptionParser* p, int i, int* row, int* database_index, const OptionValue** value) {
  if (i < 0 || i >= p->given_count) return false;
  *row = p->given[i].row;
  *database_index = p->given[i].database_index;
  *value = &p->given[i].value;
  return true;
}
