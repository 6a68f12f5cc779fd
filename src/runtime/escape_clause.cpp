/*
 * Copies a statement to the caller's sink and rewrites the escape clauses it meets on the way.
 * Translator::walk scans the text, flushes the plain run before a clause, and hands the clause to
 * translate_clause, which classifies it and picks a translation; call, escape and join bodies go
 * back through walk, so clauses nest. Function arguments are each translated by a second
 * Translator into a Capture buffer and then placed into a template from the mapping tables. Joins
 * depend on LastFunction, which carries the previous join's prefix and end position in the output
 * from clause to clause, so output must be produced strictly in source order.
 */
#include "runtime/escape_clause.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>
#include <strings.h>

#include "runtime/memory.h"
#include "runtime/text_dup.h"

namespace {

// Fixed texts of the translation.
constexpr const char* kCastOpen = "CAST(";
constexpr const char* kCastMiddle = " AS ";
constexpr const char* kJoinOpen = "( ";       // two characters
constexpr const char* kJoinClose = " )";      // two characters
constexpr const char* kJoinKeyword = "LEFT";  // four characters
constexpr const char* kJoinContinue = " LEFT";  // five characters
// Two joins are merged when fewer than this many output bytes lie between them, so a gap of 0 to 9
// bytes qualifies.
constexpr size_t kJoinFoldDistance = 10;
// Escape clauses nest by recursion; a client text nested deeper than this is refused
// instead of exhausting the task's stack.
constexpr int kMaxNesting = 32;

// Searched from the top without regard to case, so the first row with a name wins; the all-null
// row ends the search and must stay last. Templates may reorder arguments: {fn locate('a',x,3)}
// gives LOCATE(x,'a',3). Rows such as position and extract take %1 alone because their arguments
// are separated by keywords, not commas, and so arrive as one piece. Operator results are wrapped
// in parentheses to stay one operand in the surrounding expression.
const FunctionMapRow kFunctions[] = {
    // String functions.
    {"ascii", "ASCII", "%1", nullptr, nullptr, nullptr},
    {"bit_length", nullptr, "(BYTE_LENGTH(%1) * 8)", nullptr, nullptr, nullptr},
    {"char", "CHAR", "%1", nullptr, nullptr, nullptr},
    {"char_length", "CHAR_LENGTH", "%1", nullptr, nullptr, nullptr},
    {"character_length", "CHAR_LENGTH", "%1", nullptr, nullptr, nullptr},
    {"concat", nullptr, "%1 || %2", "(", ")", nullptr},
    {"difference", "DIFFERENCE", "%1,%2", nullptr, nullptr, nullptr},
    {"insert", nullptr, "LEFT(%1,%2 - 1) || %4 || SUBSTR(%1,%2 + %3)", "(", ")", nullptr},
    {"lcase", "LOWER", "%1", nullptr, nullptr, nullptr},
    {"left", "LEFT", "%1,%2", nullptr, nullptr, nullptr},
    {"length", nullptr, "CHAR_LENGTH(RTRIM(%1))", nullptr, nullptr, nullptr},
    {"locate", "LOCATE", "%2,%1%-3", nullptr, nullptr, nullptr},
    {"ltrim", "LTRIM", "%1", nullptr, nullptr, nullptr},
    {"octet_length", "BYTE_LENGTH", "%1", nullptr, nullptr, nullptr},
    {"position", "POSITION", "%1", nullptr, nullptr, nullptr},
    {"repeat", "REPEAT", "%1,%2", nullptr, nullptr, nullptr},
    {"replace", "REPLACE", "%1,%2,%3", nullptr, nullptr, nullptr},
    {"right", "RIGHT", "%1,%2", nullptr, nullptr, nullptr},
    {"rtrim", "RTRIM", "%1", nullptr, nullptr, nullptr},
    {"soundex", "SOUNDEX", "%1", nullptr, nullptr, nullptr},
    {"space", "SPACE", "%1", nullptr, nullptr, nullptr},
    {"substring", "SUBSTR", "%1,%2%-3", nullptr, nullptr, nullptr},
    {"ucase", "UPPER", "%1", nullptr, nullptr, nullptr},
    // Numeric functions.
    {"abs", "ABS", "%1", nullptr, nullptr, nullptr},
    {"acos", "ACOS", "%1", nullptr, nullptr, nullptr},
    {"asin", "ASIN", "%1", nullptr, nullptr, nullptr},
    {"atan", "ATAN", "%1", nullptr, nullptr, nullptr},
    {"atan2", "ATAN2", "%1,%2", nullptr, nullptr, nullptr},
    {"ceiling", "CEILING", "%1", nullptr, nullptr, nullptr},
    {"cos", "COS", "%1", nullptr, nullptr, nullptr},
    {"cot", "COT", "%1", nullptr, nullptr, nullptr},
    {"degrees", "DEGREES", "%1", nullptr, nullptr, nullptr},
    {"exp", "EXP", "%1", nullptr, nullptr, nullptr},
    {"floor", "FLOOR", "%1", nullptr, nullptr, nullptr},
    {"log", "LOG", "%1", nullptr, nullptr, nullptr},
    {"log10", "LOG10", "%1", nullptr, nullptr, nullptr},
    {"mod", "MOD", "%1,%2", nullptr, nullptr, nullptr},
    {"pi", "PI", "", nullptr, nullptr, nullptr},
    {"power", "POWER", "%1,%2", nullptr, nullptr, nullptr},
    {"radians", "RADIANS", "%1", nullptr, nullptr, nullptr},
    {"rand", "RAND", "%1", nullptr, nullptr, nullptr},
    {"round", "ROUND", "%1,%2", nullptr, nullptr, nullptr},
    {"sign", "SIGN", "%1", nullptr, nullptr, nullptr},
    {"sin", "SIN", "%1", nullptr, nullptr, nullptr},
    {"sqrt", "SQRT", "%1", nullptr, nullptr, nullptr},
    {"tan", "TAN", "%1", nullptr, nullptr, nullptr},
    {"truncate", "TRUNCATE", "%1,%2", nullptr, nullptr, nullptr},
    // Date and time functions.
    {"curdate", nullptr, "CURRENT DATE", nullptr, nullptr, nullptr},
    {"current_date", nullptr, "CURRENT DATE", nullptr, nullptr, nullptr},
    {"curtime", nullptr, "CURRENT TIME", nullptr, nullptr, nullptr},
    {"current_time", nullptr, "CURRENT TIME", nullptr, nullptr, nullptr},
    {"now", nullptr, "CURRENT TIMESTAMP", nullptr, nullptr, nullptr},
    {"current_timestamp", nullptr, "CURRENT TIMESTAMP", nullptr, nullptr, nullptr},
    {"dayname", "DAYNAME", "%1", nullptr, nullptr, nullptr},
    {"dayofmonth", "DATEPART", "DAY,%1", nullptr, nullptr, nullptr},
    {"dayofweek", "DATEPART", "WEEKDAY,%1", nullptr, nullptr, nullptr},
    {"dayofyear", "DATEPART", "DAYOFYEAR,%1", nullptr, nullptr, nullptr},
    {"extract", "EXTRACT", "%1", nullptr, nullptr, nullptr},
    {"hour", "DATEPART", "HOUR,%1", nullptr, nullptr, nullptr},
    {"minute", "DATEPART", "MINUTE,%1", nullptr, nullptr, nullptr},
    {"month", "DATEPART", "MONTH,%1", nullptr, nullptr, nullptr},
    {"monthname", "MONTHNAME", "%1", nullptr, nullptr, nullptr},
    {"quarter", "DATEPART", "QUARTER,%1", nullptr, nullptr, nullptr},
    {"second", "DATEPART", "SECOND,%1", nullptr, nullptr, nullptr},
    {"week", "DATEPART", "WEEK,%1", nullptr, nullptr, nullptr},
    {"year", "DATEPART", "YEAR,%1", nullptr, nullptr, nullptr},
    {"timestampadd", "DATEADD", "%T1,%2,%3", nullptr, nullptr, nullptr},
    {"timestampdiff", "DATEDIFF", "%T1,%2,%3", nullptr, nullptr, nullptr},
    // System and conversion functions.
    {"database", "DB_NAME", "", nullptr, nullptr, nullptr},
    {"ifnull", "COALESCE", "%1,%2", nullptr, nullptr, nullptr},
    {"user", nullptr, "CURRENT USER", nullptr, nullptr, nullptr},
    {"convert", nullptr, "CAST(%1 AS %T2)", nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Newer clients may pass CONCAT any number of arguments.
const FunctionMapRow kFunctionsV7[] = {
    {"concat", nullptr, "%*", "(", ")", " || "},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

struct TypeName {
  const char* odbc;
  const char* engine;
};
// Serves every %T marker, so type names and interval names share one lookup. The array is walked
// by its size and needs no terminating row.
const TypeName kTypeNames[] = {
    {"SQL_BIGINT", "BIGINT"},
    {"SQL_BINARY", "BINARY"},
    {"SQL_BIT", "BIT"},
    {"SQL_CHAR", "CHAR"},
    {"SQL_DATE", "DATE"},
    {"SQL_DECIMAL", "DECIMAL"},
    {"SQL_DOUBLE", "DOUBLE"},
    {"SQL_FLOAT", "FLOAT"},
    {"SQL_INTEGER", "INTEGER"},
    {"SQL_LONGVARBINARY", "LONG BINARY"},
    {"SQL_LONGVARCHAR", "LONG VARCHAR"},
    {"SQL_NUMERIC", "NUMERIC"},
    {"SQL_REAL", "REAL"},
    {"SQL_SMALLINT", "SMALLINT"},
    {"SQL_TIME", "TIME"},
    {"SQL_TIMESTAMP", "TIMESTAMP"},
    {"SQL_TINYINT", "TINYINT"},
    {"SQL_TYPE_DATE", "DATE"},
    {"SQL_TYPE_TIME", "TIME"},
    {"SQL_TYPE_TIMESTAMP", "TIMESTAMP"},
    {"SQL_VARBINARY", "VARBINARY"},
    {"SQL_VARCHAR", "VARCHAR"},
    {"SQL_WCHAR", "CHAR"},
    {"SQL_WLONGVARCHAR", "LONG VARCHAR"},
    {"SQL_WVARCHAR", "VARCHAR"},
    // Interval names of TIMESTAMPADD and TIMESTAMPDIFF.
    {"SQL_TSI_FRAC_SECOND", "MILLISECOND"},
    {"SQL_TSI_SECOND", "SECOND"},
    {"SQL_TSI_MINUTE", "MINUTE"},
    {"SQL_TSI_HOUR", "HOUR"},
    {"SQL_TSI_DAY", "DAY"},
    {"SQL_TSI_WEEK", "WEEK"},
    {"SQL_TSI_MONTH", "MONTH"},
    {"SQL_TSI_QUARTER", "QUARTER"},
    {"SQL_TSI_YEAR", "YEAR"},
};

// Bytes from 0x80 up count as word characters, so a multi-byte character never ends a name. The
// cast is needed because plain char may be signed, which would make such bytes negative.
inline bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// Moves both ends inward in place; a range of nothing but spaces ends up empty, with both pointers
// equal.
void trim(const char** b, const char** e) {
  while (*b < *e && is_ascii_space(**b)) ++*b;
  while (*e > *b && is_ascii_space((*e)[-1])) --*e;
}

// The lengths are compared first because [b, e) is a slice of the statement without a terminating
// NUL, and so that a mere prefix does not match.
bool word_is(const char* b, const char* e, const char* word) {
  size_t n = std::strlen(word);
  return size_t(e - b) == n && strncasecmp(b, word, n) == 0;
}

// Past a quoted string that starts at p (a quote character); none when it is unterminated.
// A doubled quote inside stands for itself and simply continues the string.
const char* skip_quoted(const char* p, const char* end) {
  // The opening quote decides which character closes the string, so the other kind of quote
  // inside, as in 'a"b', is ordinary text.
  char q = *p++;
  while (p < end) {
    if (*p == q) {
      // In 'it''s' the quote after "it" is followed by another, so both are stepped over and the
      // string ends at the last quote.
      if (p + 1 < end && p[1] == q) {
        p += 2;
        continue;
      }
      return p + 1;
    }
    ++p;
  }
  return nullptr;
}

// The closing bracket that matches the opening one at p; none when it is missing or a quote
// inside is unterminated (*bad_at tells where).
const char* find_matching(const char* p, const char* end, char open, char close, const char** bad_at) {
  // Expects p to be on the opening bracket, which raises depth to 1; the closing bracket that
  // brings it back to 0 is the match. Brackets of other kinds are not counted.
  int depth = 0;
  for (const char* q = p; q < end;) {
    // Brackets inside quoted text must not change the depth, so the whole string is skipped at
    // once.
    if (*q == '\'' || *q == '"') {
      const char* after = skip_quoted(q, end);
      if (!after) {
        *bad_at = q;
        return nullptr;
      }
      q = after;
      continue;
    }
    if (*q == open) ++depth;
    if (*q == close && --depth == 0) return q;
    ++q;
  }
  *bad_at = p;
  return nullptr;
}

// A growing output buffer used to capture translated arguments.
struct Capture {
  // Owned by the Capture and freed by its destructor, so a Capture must not be copied. It stays
  // null until the first append, which is why readers substitute "" for an argument that produced
  // no text.
  char* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  // The sink of the enclosing translation, to which reports, version queries and error checks are
  // passed on.
  const EscapeSink* outer = nullptr;
  ~Capture() { mem_free(data); }
  void append(const char* s, size_t n) {
    // One extra byte is reserved for the terminating NUL. Capacity starts at 64 and doubles: with
    // 60 bytes held, adding 10 needs 71 and grows the buffer to 128.
    if (length + n + 1 > capacity) {
      size_t cap = capacity ? capacity : 64;
      while (cap < length + n + 1) cap *= 2;
      char* p = static_cast<char*>(mem_realloc(data, cap));
      if (!p) mem_fatal_out_of_memory("escape clause translation");
      data = p;
      capacity = cap;
    }
    if (n) std::memcpy(data + length, s, n);
    length += n;
    data[length] = '\0';
  }
};

// The callbacks from here on make a Capture usable as an EscapeSink: the context is the Capture
// itself and the destination is ignored.
void capture_emit(void* ctx, void*, const char* text, ptrdiff_t length) {
  static_cast<Capture*>(ctx)->append(text, length == ESC_NUL_TERMINATED ? std::strlen(text) : size_t(length));
}
// The event is forwarded unaltered, since its position already counts from the start of the whole
// statement.
void capture_report(void* ctx, const EscapeEvent* event) {
  const EscapeSink* o = static_cast<Capture*>(ctx)->outer;
  o->report(o->context, event);
}
// An outer sink without a version callback counts as version 0, which keeps the tables for newer
// clients out of use.
int capture_version(void* ctx) {
  const EscapeSink* o = static_cast<Capture*>(ctx)->outer;
  return o->protocol_version ? o->protocol_version(o->context) : 0;
}
// The decision to copy everything is taken in esc_translate before any walk begins, so nested text
// has nothing left to decide.
bool capture_copy(void*) { return false; }
size_t capture_length(void* ctx) { return static_cast<Capture*>(ctx)->length; }
// Can shorten the text but not lengthen it. Joins inside an argument use this to withdraw their
// closing text from the captured buffer instead of the main output.
void capture_set_length(void* ctx, size_t n) {
  Capture* c = static_cast<Capture*>(ctx);
  if (n < c->length) {
    c->length = n;
    if (c->data) c->data[n] = '\0';
  }
}
// Lets an error recorded by the outer sink stop the walk of an argument as well.
bool capture_error(void* ctx) {
  const EscapeSink* o = static_cast<Capture*>(ctx)->outer;
  return o->error_occurred && o->error_occurred(o->context);
}

class Translator {
 public:
  // The origin is the start of the whole statement even when a nested range is walked, because
  // event positions are measured from it. Both last and table may be null.
  Translator(const EscapeSink* sink, void* destination, const char* origin, LastFunction* last,
             const FunctionMapRow* table, int depth = 0)
      : sink_(sink), dest_(destination), origin_(origin), last_(last), table_(table), depth_(depth) {}

  bool walk(const char* p, const char* end);

 private:
  // Empty pieces are dropped here, so callers can flush a run without first testing whether it
  // holds anything.
  void emit(const char* s, size_t n) {
    if (n) sink_->emit(sink_->context, dest_, s, ptrdiff_t(n));
  }
  void emit(const char* s) { emit(s, std::strlen(s)); }
  bool failed() { return sink_->error_occurred && sink_->error_occurred(sink_->context); }
  // Reports an event; when the sink does not stop the walk, the clause is copied unchanged.
  bool report(int kind, const char* at) {
    EscapeEvent ev{kind, size_t(at - origin_)};
    if (sink_->report) sink_->report(sink_->context, &ev);
    // Tells translate_clause to output the source clause verbatim. This works because the literal
    // and function translations emit nothing before their last possible report, so no
    // half-translated text precedes the copy.
    copy_clause_ = true;
    return !failed();
  }
  // Without a length callback the result is 0, so a join records an end position of 0, too small
  // to withdraw the closing text from, and the next join is not merged.
  size_t out_length() { return sink_->output_length ? sink_->output_length(sink_->context) : 0; }

  EscapeKind classify(const char* b, const char* e, const char** body);
  bool translate_clause(const char* clause_begin, const char* clause_end, const char* b, const char* e);
  bool translate_literal(EscapeKind kind, const char* body, const char* e);
  bool translate_join(const char* body, const char* e);
  bool translate_function(const char* body, const char* e);
  bool translate_to(Capture* out, const char* b, const char* e);
  const char* long_form_end(const char* p, const char* end, const char** inner_b, const char** inner_e);

  const EscapeSink* sink_;
  void* dest_;
  const char* origin_;
  // Owned by the caller, so join state outlives this object and a later call given the same
  // LastFunction can continue from it.
  LastFunction* last_;
  const FunctionMapRow* table_;
  bool copy_clause_ = false;
  // Passed on to the Translator of a function argument too, so the nesting limit covers both ways
  // of recursing.
  int depth_;  // escape clauses enclosing the text being walked
};

// Determines the kind from the leading word, ignoring case, and sets *body to where translation
// should start: after the keyword for literals, functions and joins, but at the keyword or the
// question mark for escape and call, whose wording remains in the output.
EscapeKind Translator::classify(const char* b, const char* e, const char** body) {
  const char* p = b;
  while (p < e && is_ascii_space(*p)) ++p;
  // Accepts spaces around the equals sign, so both {?=call p} and {? = call p} are calls. A
  // question mark followed by anything else makes the clause unrecognized.
  if (p < e && *p == '?') {
    const char* q = p + 1;
    while (q < e && is_ascii_space(*q)) ++q;
    if (q < e && *q == '=') {
      ++q;
      while (q < e && is_ascii_space(*q)) ++q;
      const char* w = q;
      while (q < e && is_word(*q)) ++q;
      if (word_is(w, q, "call")) {
        *body = p;  // the keyword stays part of the translated text
        return ESC_KIND_CALL;
      }
    }
    return ESC_KIND_NONE;
  }
  const char* w = p;
  while (p < e && is_word(*p)) ++p;
  *body = p;
  if (word_is(w, p, "escape")) {
    // A space must follow this keyword, whereas {d'2024-01-31'} is accepted without one because a
    // quote ends the word.
    if (p < e && is_ascii_space(*p)) {
      *body = w;
      return ESC_KIND_ESCAPE;
    }
    return ESC_KIND_NONE;
  }
  if (word_is(w, p, "call")) {
    *body = w;
    return ESC_KIND_CALL;
  }
  if (word_is(w, p, "d")) return ESC_KIND_DATE;
  if (word_is(w, p, "t")) return ESC_KIND_TIME;
  if (word_is(w, p, "ts")) return ESC_KIND_TIMESTAMP;
  if (word_is(w, p, "fn")) return ESC_KIND_FUNCTION;
  if (word_is(w, p, "oj")) return ESC_KIND_OUTER_JOIN;
  return ESC_KIND_NONE;
}

bool Translator::translate_literal(EscapeKind kind, const char* body, const char* e) {
  const char* b = body;
  trim(&b, &e);
  // The body must be exactly one single-quoted string. Ending the string before e means more text
  // follows, so {d '2024-01-31' x} is reported and not converted.
  const char* after = (b < e && *b == '\'') ? skip_quoted(b, e) : nullptr;
  if (!after || after != e) return report(ESC_EVENT_UNTRANSLATABLE, body);
  // From here the translation cannot fail: {d '2024-01-31'} becomes CAST('2024-01-31' AS DATE).
  // The quoted value is passed through without checking that it is a valid date or time.
  emit(kCastOpen);
  emit(b, size_t(e - b));
  emit(kCastMiddle);
  emit(kind == ESC_KIND_DATE ? "DATE" : kind == ESC_KIND_TIME ? "TIME" : "TIMESTAMP");
  emit(")");
  return true;
}

// The first whole-word, unquoted occurrence of the join keyword in [b, e).
const char* find_join_keyword(const char* b, const char* e) {
  size_t n = std::strlen(kJoinKeyword);
  for (const char* p = b; p + n <= e;) {
    if (*p == '\'' || *p == '"') {
      const char* after = skip_quoted(p, e);
      if (!after) return nullptr;
      p = after;
      continue;
    }
    // Both neighbours must be non-word characters, so LEFTOVER and t_left do not match while "a
    // left outer" does, in any letter case.
    if (strncasecmp(p, kJoinKeyword, n) == 0 && (p == b || !is_word(p[-1])) && (p + n == e || !is_word(p[n])))
      return p;
    ++p;
  }
  return nullptr;
}

bool Translator::translate_join(const char* body, const char* e) {
  const char* b = body;
  trim(&b, &e);
  // The text before the keyword identifies the joined table. With no keyword the prefix is empty,
  // merging is ruled out, and the body is simply put in parentheses.
  const char* kw = find_join_keyword(b, e);
  const char* pb = b;
  const char* pe = kw ? kw : b;
  trim(&pb, &pe);
  size_t prefix_len = size_t(pe - pb);
  size_t now = out_length();
  // Merging needs the same prefix, compared with case, and a small gap since the previous join.
  // Testing now against the old position first keeps the unsigned subtraction from wrapping, and
  // the final test does the same for removing the closing text.
  bool fold = kw && last_ && last_->valid && prefix_len < sizeof last_->name &&
              std::strlen(last_->name) == prefix_len && std::strncmp(last_->name, pb, prefix_len) == 0 &&
              now >= last_->output_length && now - last_->output_length < kJoinFoldDistance &&
              sink_->set_output_length && last_->output_length >= std::strlen(kJoinClose);
  if (fold) {
    // The previous clause joined the same table: withdraw its closing text and continue it.
    sink_->set_output_length(sink_->context, last_->output_length - std::strlen(kJoinClose));
    emit(kJoinContinue);
    // Starts after the keyword, because kJoinContinue has already written it and the shared prefix
    // must not appear twice.
    if (!walk(kw + std::strlen(kJoinKeyword), e)) return false;
  } else {
    emit(kJoinOpen);
    if (!walk(b, e)) return false;
  }
  emit(kJoinClose);
  // Recorded after the closing text and also after a merge, so a third join can extend the same
  // chain. A join nested in the body has written its own values by now, and these replace them.
  if (last_) {
    // A prefix of 256 bytes or more does not fit with its NUL, so such a join is marked as one
    // that cannot be continued.
    last_->valid = kw && prefix_len < sizeof last_->name;
    if (last_->valid) {
      std::memcpy(last_->name, pb, prefix_len);
      last_->name[prefix_len] = '\0';
    }
    last_->output_length = out_length();
  }
  return true;
}

// Walks one argument with its output going to a Capture. It gets its own LastFunction because
// output lengths there count from the start of the capture and would be meaningless against the
// main output.
bool Translator::translate_to(Capture* out, const char* b, const char* e) {
  out->outer = sink_;
  EscapeSink cs{out, capture_emit, capture_report, capture_version, capture_copy,
                capture_length, capture_set_length, capture_error};
  LastFunction local{};
  Translator sub(&cs, nullptr, origin_, &local, table_, depth_);
  return sub.walk(b, e);
}

// A null table is accepted and simply yields no row, so the optional caller table needs no
// separate check.
const FunctionMapRow* find_row(const FunctionMapRow* table, const char* b, const char* e) {
  for (const FunctionMapRow* r = table; r && r->name; ++r)
    if (word_is(b, e, r->name)) return r;
  return nullptr;
}

bool Translator::translate_function(const char* body, const char* e) {
  const char* b = body;
  trim(&b, &e);
  const char* name_b = b;
  const char* p = b;
  while (p < e && is_word(*p)) ++p;
  const char* name_e = p;
  while (p < e && is_ascii_space(*p)) ++p;
  // Requires a name, an opening bracket after it and a closing bracket at the very end, so even a
  // function without arguments must be written with (). Reading e[-1] is valid because p < e has
  // been tested before it.
  if (name_b == name_e || p >= e || *p != '(' || e[-1] != ')') return report(ESC_EVENT_UNTRANSLATABLE, body);
  const char* bad = nullptr;
  const char* close = find_matching(p, e, '(', ')', &bad);
  // The first bracket has to be closed by the last character. In "f(1) + g(2)" it closes after the
  // 1, so the text is not a single call and is reported.
  if (close != e - 1) return report(ESC_EVENT_UNTRANSLATABLE, body);

  // The caller's table comes first so that it can override built-in names. From version 7000 the
  // newer table is tried next, which lets CONCAT take its variable-argument form ahead of the
  // two-argument row.
  const FunctionMapRow* row = find_row(table_, name_b, name_e);
  if (!row && sink_->protocol_version && sink_->protocol_version(sink_->context) >= 7000)
    row = find_row(kFunctionsV7, name_b, name_e);
  if (!row) row = find_row(kFunctions, name_b, name_e);
  if (!row) return report(ESC_EVENT_UNKNOWN_FUNCTION, name_b);

  // Split the arguments at top-level commas; each is translated on its own.
  constexpr int kMaxArgs = 64;
  const char* arg_b[kMaxArgs];
  const char* arg_e[kMaxArgs];
  int nargs = 0;
  const char* a = p + 1;
  int depth = 0;
  // The loop includes the closing bracket itself, since that is what ends the last argument. In
  // "left(f(x,y),2)" the inner comma is met at depth 1 and does not split, leaving the arguments
  // f(x,y) and 2.
  for (const char* q = a; q <= close; ) {
    if (q < close && (*q == '\'' || *q == '"')) {
      q = skip_quoted(q, close);
      if (!q) return report(ESC_EVENT_UNTERMINATED, a);
      continue;
    }
    if (q < close && *q == '(') ++depth;
    if (q < close && *q == ')') --depth;
    if (q == close || (*q == ',' && depth == 0)) {
      const char* ab = a;
      const char* ae = q;
      trim(&ab, &ae);
      if (nargs == kMaxArgs) return report(ESC_EVENT_UNTRANSLATABLE, a);
      // The exemption applies to a lone empty argument; "f(,)" still counts as two empty
      // arguments.
      if (!(nargs == 0 && q == close && ab == ae)) {  // "f()" has no argument
        arg_b[nargs] = ab;
        arg_e[nargs] = ae;
        ++nargs;
      }
      a = q + 1;
    }
    ++q;
  }
  // All arguments are translated before the template is read, so a clause nested in one is already
  // engine SQL when inserted. Returning early frees the captures through their destructors.
  Capture args[kMaxArgs];
  for (int i = 0; i < nargs; ++i)
    if (!translate_to(&args[i], arg_b[i], arg_e[i])) return false;
  // Argument numbers start at 1; a number beyond those supplied gives an empty string, never a
  // null pointer.
  auto arg_text = [&](int n, size_t* len) -> const char* {
    if (n < 1 || n > nargs) {
      *len = 0;
      return "";
    }
    *len = args[n - 1].length;
    return args[n - 1].data ? args[n - 1].data : "";
  };

  // The expansion is collected here before anything reaches the sink, because a bad type name can
  // still turn up halfway through the template.
  Capture out;
  const char* t = row->argument_template ? row->argument_template : "";
  while (*t) {
    if (*t != '%') {
      out.append(t++, 1);
      continue;
    }
    // Now at the character after the percent sign. If it begins no known marker, the percent sign
    // is dropped and the character is copied as ordinary text on the next round.
    ++t;
    size_t len;
    if (*t >= '1' && *t <= '9') {
      const char* s = arg_text(*t++ - '0', &len);
      out.append(s, len);
    } else if (*t == '-' && t[1] >= '1' && t[1] <= '9') {
      int n = t[1] - '0';
      t += 2;
      // The comma depends on the argument being present: with template "%1,%2%-3", substring(s,2)
      // gives s,2 and substring(s,2,5) gives s,2,5.
      if (n <= nargs) {
        const char* s = arg_text(n, &len);
        out.append(",", 1);
        out.append(s, len);
      }
    } else if (*t == 'T' && t[1] >= '1' && t[1] <= '9') {
      int n = t[1] - '0';
      t += 2;
      const char* s = arg_text(n, &len);
      // The whole trimmed argument must be a known name: convert(x, SQL_INTEGER) gives CAST(x AS
      // INTEGER), while plain INTEGER is reported. When the argument is absent, the event points
      // at the function name.
      const char* type = esc_type_name(s, len);
      if (!type) return report(ESC_EVENT_BAD_TYPE, n <= nargs ? arg_b[n - 1] : name_b);
      out.append(type, std::strlen(type));
    } else if (*t == '*') {
      ++t;
      // With the separator " || ", concat(a,b,c) becomes a || b || c, and the row's before and
      // after texts add the parentheses.
      const char* sep = row->separator ? row->separator : ",";
      for (int i = 1; i <= nargs; ++i) {
        if (i > 1) out.append(sep, std::strlen(sep));
        const char* s = arg_text(i, &len);
        out.append(s, len);
      }
    } else if (*t == '%') {
      out.append(t++, 1);
    }
  }
  if (row->before) emit(row->before);
  if (row->replacement) {
    emit(row->replacement);
    emit("(");
  }
  emit(out.data ? out.data : "", out.length);
  if (row->replacement) emit(")");
  if (row->after) emit(row->after);
  return true;
}

bool Translator::translate_clause(const char* clause_begin, const char* clause_end, const char* b, const char* e) {
  // The outermost clause sees depth 0, so 32 levels are translated and the 33rd is refused.
  // Returning false ends the whole translation even if the sink does not treat the event as an
  // error.
  if (depth_ >= kMaxNesting) {
    report(ESC_EVENT_UNTRANSLATABLE, clause_begin);
    return false;
  }
  // Restores the depth on every return path below, so clauses standing side by side do not add up
  // as if they were nested.
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth_);
  const char* body = b;
  EscapeKind kind = classify(b, e, &body);
  // Cleared on entry so that a report made for an earlier clause cannot cause this one to be
  // copied.
  copy_clause_ = false;
  bool ok = true;
  switch (kind) {
    case ESC_KIND_NONE:
      // An unrecognized clause is output with its delimiters and without an event; clauses nested
      // inside it are left as they are.
      emit(clause_begin, size_t(clause_end - clause_begin));
      return true;
    // The delimiters disappear and the rest, keyword included, is walked for nested clauses: {call
    // p(1)} becomes call p(1).
    case ESC_KIND_ESCAPE:
    case ESC_KIND_CALL: {
      const char* ee = e;
      trim(&body, &ee);
      return walk(body, ee);
    }
    case ESC_KIND_DATE:
    case ESC_KIND_TIME:
    case ESC_KIND_TIMESTAMP:
      ok = translate_literal(kind, body, e);
      break;
    case ESC_KIND_OUTER_JOIN:
      return translate_join(body, e);
    case ESC_KIND_FUNCTION:
      ok = translate_function(body, e);
      break;
  }
  // Reached with the flag set when a problem was reported but the sink chose to go on; the source
  // clause then stands in the output in place of a translation.
  if (ok && copy_clause_) emit(clause_begin, size_t(clause_end - clause_begin));
  copy_clause_ = false;
  return ok;
}

// For a long-form escape starting at p ("--(*"), the end of the clause and its inner text;
// none when the text is not a well-formed long form.
const char* Translator::long_form_end(const char* p, const char* end, const char** inner_b, const char** inner_e) {
  const char* bad = nullptr;
  const char* close = find_matching(p + 2, end, '(', ')', &bad);
  // The closing bracket must be preceded by a star and followed by two dashes. Requiring that star
  // at p + 4 or later rejects "--(*)--", where one star would serve as both the opening and the
  // closing one.
  if (!close || close[-1] != '*' || close - 1 < p + 4 || end - close < 3 || close[1] != '-' || close[2] != '-')
    return nullptr;
  const char* q = p + 4;
  const char* stop = close - 1;
  // Both words are required in this order, each with a bracketed value that is skipped without
  // being compared. For --(*vendor(v),product(p) d '2024-01-31'*)-- the inner text is what follows
  // product(p), which classify then treats like the inside of braces.
  for (const char* keyword : {"vendor", "product"}) {
    while (q < stop && (is_ascii_space(*q) || *q == ',')) ++q;
    const char* w = q;
    while (q < stop && is_word(*q)) ++q;
    if (!word_is(w, q, keyword)) return nullptr;
    while (q < stop && is_ascii_space(*q)) ++q;
    if (q >= stop || *q != '(') return nullptr;
    const char* c = find_matching(q, stop, '(', ')', &bad);
    if (!c) return nullptr;
    q = c + 1;
  }
  *inner_b = q;
  *inner_e = stop;
  return close + 3;
}

bool Translator::walk(const char* p, const char* end) {
  // The range from copied to p is plain text seen but not yet emitted. It must be flushed before a
  // clause is translated, or the output would be out of order and join distances would be measured
  // wrongly.
  const char* copied = p;
  while (p < end) {
    char c = *p;
    // Quoted strings are stepped over whole, so a brace inside one does not start a clause; they
    // remain part of the pending run.
    if (c == '\'' || c == '"') {
      const char* after = skip_quoted(p, end);
      if (!after) {
        emit(copied, size_t(p - copied));
        report(ESC_EVENT_UNTERMINATED, p);
        return false;
      }
      p = after;
      continue;
    }
    if (c == '{') {
      const char* bad = nullptr;
      const char* close = find_matching(p, end, '{', '}', &bad);
      emit(copied, size_t(p - copied));
      if (!close) {
        // Points at the unterminated quote if one hid the closing brace, otherwise at the opening
        // brace.
        report(ESC_EVENT_UNTERMINATED, bad);
        return false;
      }
      // The sink is asked as well because it may have recorded an error while text was being
      // emitted, which the translation's own result does not show.
      if (!translate_clause(p, close + 1, p + 1, close) || failed()) return false;
      p = copied = close + 1;
      continue;
    }
    // The length test comes before p[1] to p[3] are read. If the text turns out not to be a
    // well-formed long form, the scan moves on by one character and it stays in the plain run.
    if (c == '-' && end - p >= 4 && p[1] == '-' && p[2] == '(' && p[3] == '*') {
      const char* ib;
      const char* ie;
      const char* clause_end = long_form_end(p, end, &ib, &ie);
      if (clause_end) {
        emit(copied, size_t(p - copied));
        if (!translate_clause(p, clause_end, ib, ie) || failed()) return false;
        p = copied = clause_end;
        continue;
      }
    }
    ++p;
  }
  emit(copied, size_t(p - copied));
  return true;
}

}  // namespace

bool esc_translate(const EscapeSink* sink, void* destination, const char* text, const char* end,
                   LastFunction* last, const FunctionMapRow* table) {
  // In this mode the text goes out in a single piece and is not scanned, so even an unclosed quote
  // or brace passes without an event.
  if (sink->copy_unchanged && sink->copy_unchanged(sink->context)) {
    sink->emit(sink->context, destination, text, end - text);
    return true;
  }
  Translator t(sink, destination, text, last, table);
  bool ok = t.walk(text, end);
  // Asks the sink once more because the last run of plain text is emitted after the final check
  // inside walk. The result is also false when walk gave up on an unterminated quote or brace, or
  // on nesting that is too deep.
  return ok && !(sink->error_occurred && sink->error_occurred(sink->context));
}

const FunctionMapRow* esc_builtin_functions() { return kFunctions; }
const FunctionMapRow* esc_builtin_functions_v7() { return kFunctionsV7; }

// Takes an explicit length, so the name may be a slice without a NUL. The result points to
// constant text that the caller must not free.
const char* esc_type_name(const char* odbc_name, size_t length) {
  for (const TypeName& t : kTypeNames)
    if (std::strlen(t.odbc) == length && strncasecmp(t.odbc, odbc_name, length) == 0) return t.engine;
  return nullptr;
}
