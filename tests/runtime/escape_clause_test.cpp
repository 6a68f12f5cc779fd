/*
 * Tests the translation of ODBC escape clauses, such as {fn ...} and {d ...}, into plain SQL.
 * esc_translate walks the text and talks only to an EscapeSink, a set of callbacks that StringSink
 * implements with a string for the output and a vector for the events. The sink also steers the
 * walk: it supplies the version and the copy mode, and decides whether an event ends the
 * translation. Most tests go through StringSink::run and compare output, events or both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/escape_clause.h"

namespace {

// The defaults stop at the first event, translate instead of copying, and report version 6000;
// tests change single fields before calling run.
struct StringSink {
  std::string out;
  std::vector<EscapeEvent> events;
  bool stop_on_event = true;
  bool copy = false;
  int version = 6000;

  // The lambdas capture nothing and get this object back as their first argument, so the sink must
  // not outlive the StringSink. Their order must match the fields of EscapeSink. The size and
  // resize callbacks let output already written be cut back to an earlier length.
  EscapeSink sink() {
    return EscapeSink{
        this,
        [](void* c, void*, const char* t, ptrdiff_t n) {
          // The length may be a marker instead of a count, in which case the text is measured up
          // to its NUL.
          static_cast<StringSink*>(c)->out.append(t, n == ESC_NUL_TERMINATED ? std::strlen(t) : size_t(n));
        },
        [](void* c, const EscapeEvent* e) { static_cast<StringSink*>(c)->events.push_back(*e); },
        [](void* c) { return static_cast<StringSink*>(c)->version; },
        [](void* c) { return static_cast<StringSink*>(c)->copy; },
        [](void* c) { return static_cast<StringSink*>(c)->out.size(); },
        [](void* c, size_t n) { static_cast<StringSink*>(c)->out.resize(n); },
        [](void* c) {
          auto* s = static_cast<StringSink*>(c);
          return s->stop_on_event && !s->events.empty();
        },
    };
  }
  bool run(const std::string& text, const FunctionMapRow* table = nullptr) {
    // Each run starts with a fresh sink and a zeroed LastFunction, but out and events belong to
    // the object and would add up over several runs, so the tests use one StringSink per text.
    EscapeSink s = sink();
    LastFunction last{};
    return esc_translate(&s, nullptr, text.data(), text.data() + text.size(), &last, table);
  }
};

std::string translate(const std::string& text) {
  StringSink s;
  EXPECT_TRUE(s.run(text)) << text;
  EXPECT_TRUE(s.events.empty()) << text;
  return s.out;
}

// Some rows do more than rename: locate swaps its first two arguments, concat becomes an operator,
// and a second {oj} that starts with the same table as the one before it is joined into the same
// parentheses, while one starting with z keeps its own. Quoted text, unknown clauses and
// incomplete vendor forms come out unchanged.
TEST(EscapeClause, TableOfTranslations) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"select 1", "select 1"},
      {"select {d '2024-02-29'}", "select CAST('2024-02-29' AS DATE)"},
      {"select {t '12:30:00'}, {ts '2024-01-01 00:00:00.5'}",
       "select CAST('12:30:00' AS TIME), CAST('2024-01-01 00:00:00.5' AS TIMESTAMP)"},
      {"select {D'2024-01-01'}", "select CAST('2024-01-01' AS DATE)"},
      {"select {fn ucase('a')}", "select UPPER('a')"},
      {"select {FN LCase( name )} from t", "select LOWER(name) from t"},
      {"select {fn concat('a', {fn ucase('b')})}", "select ('a' || UPPER('b'))"},
      {"select {fn locate('b', 'abc')}", "select LOCATE('abc','b')"},
      {"select {fn locate('b', 'abc', 2)}", "select LOCATE('abc','b',2)"},
      {"select {fn substring(x, 2)}, {fn substring(x, 2, 3)}", "select SUBSTR(x,2), SUBSTR(x,2,3)"},
      {"select {fn pi()}, {fn now()}", "select PI(), CURRENT TIMESTAMP"},
      {"select {fn mod(f(1, 2), 3)}", "select MOD(f(1, 2),3)"},
      {"select {fn ucase('a,b)')}", "select UPPER('a,b)')"},
      {"select {fn convert(x, SQL_INTEGER)}", "select CAST(x AS INTEGER)"},
      {"select {fn timestampadd(SQL_TSI_DAY, 1, d)}", "select DATEADD(DAY,1,d)"},
      {"select * from {oj a LEFT OUTER JOIN b ON a.x = b.x}", "select * from ( a LEFT OUTER JOIN b ON a.x = b.x )"},
      {"select * from {oj a LEFT OUTER JOIN b ON {fn ucase(a.n)} = b.n}",
       "select * from ( a LEFT OUTER JOIN b ON UPPER(a.n) = b.n )"},
      {"select * from {oj a LEFT OUTER JOIN b ON a.x=b.x}, {oj a LEFT OUTER JOIN c ON a.y=c.y}",
       "select * from ( a LEFT OUTER JOIN b ON a.x=b.x LEFT OUTER JOIN c ON a.y=c.y )"},
      {"select * from {oj a LEFT OUTER JOIN b ON a.x=b.x}, {oj z LEFT OUTER JOIN c ON z.y=c.y}",
       "select * from ( a LEFT OUTER JOIN b ON a.x=b.x ), ( z LEFT OUTER JOIN c ON z.y=c.y )"},
      {"{call proc(1, {d '2020-01-01'})}", "call proc(1, CAST('2020-01-01' AS DATE))"},
      {"{ ?= call f(?) }", "?= call f(?)"},
      {"{?=call f}", "?=call f"},
      {"select * from t where a like 'x\\%' {escape '\\'}", "select * from t where a like 'x\\%' escape '\\'"},
      {"select '{fn ucase(1)}', \"{d\" from t", "select '{fn ucase(1)}', \"{d\" from t"},
      {"select 'it''s {', x", "select 'it''s {', x"},
      {"select {unknown stuff}", "select {unknown stuff}"},
      {"select {escapeX}", "select {escapeX}"},
      {"select --(*vendor(Microsoft),product(ODBC) fn ucase('a') *)-- from t", "select UPPER('a') from t"},
      {"select --(* vendor(x), product(y) d '2020-01-02'*)--", "select CAST('2020-01-02' AS DATE)"},
      {"select --(*vendor(Microsoft),product(ODBC) fn ucase('a') )-- x", "select --(*vendor(Microsoft),product(ODBC) fn ucase('a') )-- x"},
      {"select --(*product(x) fn pi() *)--", "select --(*product(x) fn pi() *)--"},
      {"x --(*", "x --(*"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, translate(c.in)) << c.in;
}

// Positions are offsets into the whole text, also for nested clauses. An unterminated quote or
// clause is reported at its opening character, 7 in both rows; an unknown function at its name, 11
// after "select {fn "; a bad type at the type, 22; and an untranslatable clause just behind its
// keyword.
TEST(EscapeClause, EventsAndPositions) {
  struct Case {
    const char* in;
    int kind;
    size_t position;
  } cases[] = {
      {"select 'abc", ESC_EVENT_UNTERMINATED, 7},
      {"select {fn ucase('a')", ESC_EVENT_UNTERMINATED, 7},
      {"select {fn nosuch(1)}", ESC_EVENT_UNKNOWN_FUNCTION, 11},
      {"select {fn convert(x, SQL_WHATEVER)}", ESC_EVENT_BAD_TYPE, 22},
      {"select {d 2020}", ESC_EVENT_UNTRANSLATABLE, 9},
      {"select {fn ucase}", ESC_EVENT_UNTRANSLATABLE, 10},
      {"select {oj a LEFT JOIN b ON {fn bad()} }", ESC_EVENT_UNKNOWN_FUNCTION, 32},
  };
  for (const Case& c : cases) {
    StringSink s;
    EXPECT_FALSE(s.run(c.in)) << c.in;
    // Exactly one event: a failure in an inner clause must not be reported again by the clause
    // around it.
    ASSERT_EQ(1u, s.events.size()) << c.in;
    EXPECT_EQ(c.kind, s.events[0].kind) << c.in;
    EXPECT_EQ(c.position, s.events[0].position) << c.in;
  }
  // A sink that tolerates an unmapped function gets the clause unchanged and the walk goes on.
  StringSink tolerant;
  tolerant.stop_on_event = false;
  EXPECT_TRUE(tolerant.run("select {fn nosuch(1)}, {fn ucase(x)}"));
  EXPECT_EQ("select {fn nosuch(1)}, UPPER(x)", tolerant.out);
  EXPECT_EQ(1u, tolerant.events.size());
}

TEST(EscapeClause, DeepNestingIsRefusedNotOverflowed) {
  // Wraps 'x' in the given number of clauses, so depth 2 gives {fn ucase({fn ucase('x')})}.
  auto nested = [](int depth) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += "{fn ucase(";
    t += "'x'";
    for (int i = 0; i < depth; ++i) t += ")}";
    return t;
  };
  StringSink ok;
  EXPECT_TRUE(ok.run(nested(20)));
  EXPECT_EQ(0u, ok.out.find("UPPER(UPPER("));
  StringSink deep;
  // Depth 20 must work, and 10000 must end in a single event instead of exhausting the stack; the
  // limit lies somewhere between.
  EXPECT_FALSE(deep.run(nested(10000)));
  ASSERT_EQ(1u, deep.events.size());
  EXPECT_EQ(ESC_EVENT_UNTRANSLATABLE, deep.events[0].kind);
}

TEST(EscapeClause, CallerTableVersionTableAndCopyMode) {
  // The caller's rows come before the built-in ones: ucase is taken from here, while lcase still
  // falls back to LOWER. In a template %1 and %2 stand for arguments and %% for a percent sign, so
  // pair(1,2) gives 2 - 1%, set in the row's own brackets instead of parentheses. A row with a
  // null name ends the table.
  const FunctionMapRow mine[] = {
      {"ucase", "MY_UPPER", "%1", nullptr, nullptr, nullptr},
      {"pair", nullptr, "%2 - %1%%", "[", "]", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  StringSink s;
  EXPECT_TRUE(s.run("{fn ucase(a)} {fn pair(1,2)} {fn lcase(b)}", mine));
  EXPECT_EQ("MY_UPPER(a) [2 - 1%] LOWER(b)", s.out);

  StringSink v6, v7;
  // The version reported by the sink reaches the function mapping: at 7000 concat takes three
  // arguments and joins them all.
  v7.version = 7000;
  EXPECT_TRUE(v6.run("{fn concat(a, b)}"));
  EXPECT_TRUE(v7.run("{fn concat(a, b, c)}"));
  EXPECT_EQ("(a || b)", v6.out);
  EXPECT_EQ("(a || b || c)", v7.out);

  StringSink copy;
  // In copy mode the text passes through untouched, and even the open quote at the end raises no
  // failure.
  copy.copy = true;
  EXPECT_TRUE(copy.run("{fn ucase('a')} 'unterminated"));
  EXPECT_EQ("{fn ucase('a')} 'unterminated", copy.out);
}

TEST(EscapeClause, EveryOdbcScalarFunctionIsMapped) {
  const char* odbc[] = {
      "ascii", "bit_length", "char", "char_length", "character_length", "concat", "difference", "insert",
      "lcase", "left", "length", "locate", "ltrim", "octet_length", "position", "repeat", "replace",
      "right", "rtrim", "soundex", "space", "substring", "ucase", "abs", "acos", "asin", "atan", "atan2",
      "ceiling", "cos", "cot", "degrees", "exp", "floor", "log", "log10", "mod", "pi", "power", "radians",
      "rand", "round", "sign", "sin", "sqrt", "tan", "truncate", "curdate", "current_date", "curtime",
      "current_time", "now", "current_timestamp", "dayname", "dayofmonth", "dayofweek", "dayofyear",
      "extract", "hour", "minute", "month", "monthname", "quarter", "second", "week", "year",
      "timestampadd", "timestampdiff", "database", "ifnull", "user", "convert"};
  for (const char* name : odbc) {
    bool found = false;
    // Walks the built-in table up to its null-name row. strcmp is exact, so the table must hold
    // the names in lower case; only their presence is checked here, not what they map to.
    for (const FunctionMapRow* r = esc_builtin_functions(); r->name; ++r) found |= std::strcmp(r->name, name) == 0;
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
