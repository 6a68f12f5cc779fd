// Command lines and argument lists: splitting the host's command line into an argument
// vector, expanding "@name" arguments (an environment variable or a file of further
// arguments), the generic option parser the server matches its option tables with, and the
// parser of comma-separated item lists that several options take.
//
// "@" expansion nests (a file may name further @ sources) but refuses a source that is
// already being expanded (a cycle) and stops at CMDL_MAX_NESTING levels; an argument-file word
// longer than CMDL_MAX_WORD characters is refused, never cut. All three come back as a
// CmdlError naming the source, so the caller can print a clear message.
//
// Thread-safety: no shared state; an OptionParser belongs to one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest word an argument file (or @ variable) may hold.
constexpr size_t CMDL_MAX_WORD = 255;
// Deepest nesting of @ sources.
constexpr int CMDL_MAX_NESTING = 16;

// Why an expansion failed.
enum CmdlErrorKind : int {
  CMDL_ERR_NONE = 0,
  CMDL_ERR_NO_MEMORY,
  CMDL_ERR_UNREADABLE,     // no variable of that name and the file cannot be read
  CMDL_ERR_CYCLE,          // the source names itself, directly or through others
  CMDL_ERR_TOO_DEEP,       // more than CMDL_MAX_NESTING nested sources
  CMDL_ERR_WORD_TOO_LONG,  // a word longer than CMDL_MAX_WORD
};

struct CmdlError {
  CmdlErrorKind kind = CMDL_ERR_NONE;
  char source[256] = {};  // the @ name concerned (cut to fit)
};

// Writes an English description of `error` into `buffer` (always terminated).
void cmdl_error_text(const CmdlError* error, char* buffer, size_t size);

// ---- Argument vectors ----

// Splits `text` in place (arguments are NUL-terminated inside it) into a new vector whose
// entry 0 is `first_argument`, then the arguments, then none. Returns the count (entries
// before the none), 0 when memory ran out (*vector is then none).
int cmdl_split_command_line(char* text, const char* first_argument, char*** vector);
// Frees a vector made by cmdl_split_command_line (its texts live in the split text).
void cmdl_free_command_line(int count, char** vector);

// Replaces *vector by a new vector of heap words in which every argument beginning with "@"
// is replaced by its words (recursively). Returns 1 and the new count; 0 on failure (the old
// vector stays, *error tells why when given). The old vector is not freed: it belongs to
// whoever made it.
int cmdl_expand_arguments(char*** vector, int* count, CmdlError* error = nullptr);
// Splits a text into a new vector of heap words (blanks separate; a word that begins with a
// double quote runs to the next one, quotes removed). Returns 1, or 0 when memory ran out.
int cmdl_split_words(const char* text, char*** vector, int* count = nullptr);
// Frees a vector built here and its words; sets *count to 0.
void cmdl_free_arguments(char** vector, int* count);

// ---- Option parser ----

enum OptionKind : int16_t {
  OPT_KIND_SWITCH = 0,
  OPT_KIND_INTEGER = 1,
  OPT_KIND_SIZE = 2,          // K or M suffix
  OPT_KIND_SIZE_KB = 3,       // like SIZE, plain numbers below 10000 are kilobytes
  OPT_KIND_TEXT = 4,          // 4 and above
};

// The texts a switch's default may be written with.
constexpr const char* CMDL_SWITCH_ON_TEXT = "on";
constexpr const char* CMDL_SWITCH_OFF_TEXT = "off";
// Name of the collected row: every "-X <value>" is gathered into one given option whose text
// is the arguments and their values joined with blanks, in the order given.
constexpr const char* CMDL_COLLECTED_OPTION_NAME = "X";

// A row of a caller's option table; a table ends with a row whose name is none.
struct OptionRow {
  const char* name;          // without the dash
  int16_t kind;              // OptionKind
  const char* default_text;  // converted by the kind when the option was not given; may be none
};

struct OptionValue {
  uint8_t on;       // switch: 1 = on
  int32_t number;   // integer kinds
  char* text;       // text kinds (heap)
  uint32_t reserved;
};

struct OptionParser;

OptionParser* cmdl_parser_create();
// Frees all records and lists, and the parser.
void cmdl_parser_destroy(OptionParser* parser);

// Parses vector[1..count-1] (argument files expanded) against the tables. Returns 0 on
// success, -1 when there are no arguments (count 1), or the 1-based index of the offending
// argument (unknown option, missing value, bad number, unreadable or refused argument file;
// see cmdl_parse_error for the latter).
int cmdl_parse(OptionParser* parser, int count, char** vector, const OptionRow* server_table,
               const OptionRow* database_table);
// Why an argument file was refused by the last cmdl_parse (kind none otherwise).
const CmdlError* cmdl_parse_error(const OptionParser* parser);

// Rows of the server table (database -1) or the database table (database >= 0).
int cmdl_option_count(const OptionParser* parser, int database);
const char* cmdl_option_name(const OptionParser* parser, int row, int database);
// Whether row `row` was given for that database index (-1 = server option).
bool cmdl_option_given(const OptionParser* parser, int row, int database_index);
// The value of the last given occurrence, or the row's default converted by its kind.
// False when the row does not exist or its default does not convert.
bool cmdl_option_value(OptionParser* parser, int row, const OptionValue** value, int database_index);
// The given options in the order given: their count, and option i's row, database index
// (-1 = server option) and value. False when i is out of range.
int cmdl_given_count(const OptionParser* parser);
bool cmdl_given_at(const OptionParser* parser, int i, int* row, int* database_index, const OptionValue** value);
// Positional argument i (0-based), none beyond the count.
const char* cmdl_positional(const OptionParser* parser, int i);
int cmdl_positional_count(const OptionParser* parser);

// Converts `text` by `kind` into *value (text kinds get a heap copy). Returns 0, or 1 for a
// bad number.
int cmdl_convert_value(OptionValue* value, int kind, const char* text);
// Frees a text held by a value converted with cmdl_convert_value.
void cmdl_value_clear(OptionValue* value);

// ---- Small text helpers ----

// Heap copy without leading and trailing blanks (none for none).
char* str_trim_dup(const char* text);
// Cuts trailing blanks in place; returns the new length.
size_t str_trim_right(char* text);
