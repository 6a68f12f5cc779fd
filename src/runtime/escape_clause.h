// Translator of ODBC escape clauses in client statements into the engine's SQL.
//
// Handles {d '...'}, {t '...'}, {ts '...'} literals, {fn name(args)} scalar functions,
// {oj ...} outer joins, {call ...} and {?= call ...} procedure calls, {escape '...'} LIKE
// escapes and the long form --(*vendor(v),product(p) ... *)--. Everything else is copied.
// The translator is driven by the caller's EscapeSink: where the text goes, how problems are
// reported and whether to stop are the caller's decisions.
//
// Thread-safety: no shared mutable state; the tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>

// Kinds of escape clause.
enum EscapeKind : int {
  ESC_KIND_NONE = 1,
  ESC_KIND_ESCAPE = 2,
  ESC_KIND_DATE = 3,
  ESC_KIND_TIME = 4,
  ESC_KIND_TIMESTAMP = 5,
  ESC_KIND_FUNCTION = 6,
  ESC_KIND_OUTER_JOIN = 7,
  ESC_KIND_CALL = 8,
};

// Problems reported through EscapeSink::report.
enum EscapeEventKind : int {
  ESC_EVENT_UNTERMINATED = 1,      // a quote or brace that is never closed
  ESC_EVENT_UNKNOWN_FUNCTION = 2,  // {fn name(...)} that no table maps
  ESC_EVENT_BAD_TYPE = 3,          // a type argument that is no known type name
  ESC_EVENT_UNTRANSLATABLE = 4,    // a clause that cannot be translated
};

struct EscapeEvent {
  int kind;         // EscapeEventKind
  size_t position;  // byte offset in the text given to esc_translate
};

// Length value meaning "NUL-terminated" for EscapeSink::emit.
constexpr ptrdiff_t ESC_NUL_TERMINATED = -3;

struct EscapeSink {
  void* context;
  void (*emit)(void* context, void* destination, const char* text, ptrdiff_t length);
  void (*report)(void* context, const EscapeEvent* event);
  int (*protocol_version)(void* context);
  bool (*copy_unchanged)(void* context);
  size_t (*output_length)(void* context);
  void (*set_output_length)(void* context, size_t length);
  bool (*error_occurred)(void* context);
};

// A row of a function-mapping table (a table ends with a row whose name is none).
// The template refers to arguments with the marker '%': %n inserts argument n (1-based,
// empty when absent), %-n a comma and argument n (nothing when absent), %Tn argument n as a
// type name mapped through the type-name table, %* every argument joined by `separator`
// (a comma when none), %% a percent sign. With a replacement name the output is
// before + name + "(" + template + ")" + after; without one, before + template + after.
struct FunctionMapRow {
  const char* name;
  const char* replacement;
  const char* argument_template;
  const char* before;
  const char* after;
  const char* separator;
};

// What the previous outer-join clause left behind, so that a directly following one that
// joins the same table continues it.
struct LastFunction {
  char name[256];        // text before the join keyword of the previous {oj}
  size_t output_length;  // output length after that clause
  bool valid;
};

// Translates [text, end) through `sink`, writing to `destination`. `table` (may be none) is
// searched before the built-in tables. Returns false when the sink reported an error.
bool esc_translate(const EscapeSink* sink, void* destination, const char* text, const char* end,
                   LastFunction* last, const FunctionMapRow* table);

// The built-in tables (exposed for tests and for callers that extend them).
const FunctionMapRow* esc_builtin_functions();
const FunctionMapRow* esc_builtin_functions_v7();  // consulted first from protocol 7000 on
// The engine type name for an ODBC type or interval name, none when unknown.
const char* esc_type_name(const char* odbc_name, size_t length);
