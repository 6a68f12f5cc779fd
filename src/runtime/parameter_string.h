// Parameter strings: items of keyword=value separated by semicolons (connection requests,
// the default-parameters setting, the locale setting, the catalog's character-set message).
// A string is parsed against a keyword table into a StringVector indexed by keyword; the
// vector can be merged with defaults and written back as a parameter string.
//
// Thread-safety: no shared state; a vector belongs to its caller.
#pragma once

#include <cstdint>

struct StringVector {
  uint16_t count = 0;
  uint16_t flags = 0;             // bit 0: the short positional form was used
  char** entries = nullptr;       // count + 1 texts; entry `count` gets the offending text
  char* scratch = nullptr;        // 256 bytes
};
inline constexpr uint16_t STRVEC_POSITIONAL = 1;

using ParamValidator = const char* (*)(const char* value);  // the value, nullptr = refused

struct ParamKeyword {
  const char* name;
  const char* alternate;          // used when writing; accepted when parsing
  const char* second_alternate;
  ParamValidator validator;
  bool bracketed;                 // value is a bracketed list whose brackets must balance
};

enum ParamStatus : int {
  PARAM_OK = 0,
  PARAM_NO_MEMORY = 1,
  PARAM_NO_EQUALS = 2,
  PARAM_UNTERMINATED_QUOTE = 3,
  PARAM_UNKNOWN_KEYWORD = 4,
  PARAM_UNBALANCED_BRACKET = 5,
  PARAM_INVALID_VALUE = 6,
};

enum ParamTableKind : int {
  PARAM_TABLE_CONNECTION = 0,     // 34 keywords; entry numbers are read by the protocols
  PARAM_TABLE_LOCALE = 100,       // character set, language, locale
  PARAM_TABLE_CATALOG_CHARSET = 101,
};

// Connection parameter entries with a fixed meaning.
enum ConnectionParam : int {
  CONN_PARAM_USER = 0,
  CONN_PARAM_PASSWORD = 1,
  CONN_PARAM_CONNECTION_NAME = 2,
  CONN_PARAM_DATABASE_FILE = 3,
  CONN_PARAM_DATABASE_SWITCHES = 4,
  CONN_PARAM_DATABASE_NAME = 5,
  CONN_PARAM_AUTO_STOP = 6,
  CONN_PARAM_START_LINE = 7,
  CONN_PARAM_SERVER_NAME = 8,
  CONN_PARAM_ENCRYPTED_PASSWORD = 14,
  CONN_PARAM_COUNT = 34,
};

bool strvec_alloc(StringVector* vector, int n);
void strvec_free(StringVector* vector);

ParamStatus param_parse(const char* text, StringVector* vector, const ParamKeyword* table);
// Allocates the vector for the kind's table and parses; the connection kind also takes the
// start line out first and merges the default-parameters setting. Kinds without a table
// here give PARAM_UNKNOWN_KEYWORD.
ParamStatus param_parse_typed(const char* text, StringVector* vector, int kind);
ParamStatus param_parse_connection(const char* text, StringVector* vector);
// A new heap text (mem_free) of the vector's items, or nullptr when empty. With the ";"
// separator the text reads back (param_parse_typed) to the same items: a value is quoted
// whenever its unquoted form would read otherwise.
char* param_format(const StringVector* vector, int kind, bool quote_values, const char* separator);
char* param_format_connection(const StringVector* vector);
const ParamKeyword* param_table(int kind);
int param_table_size(int kind);

// The file name of a path without directory (separators / : @ \) and from its first dot on.
int path_name_part(const char* path, char* buffer, int size);
