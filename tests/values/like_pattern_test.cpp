// LIKE patterns: compiled forms, the cases that matter (escapes, classes, empty values,
// multi-byte characters, errors), agreement with std::wregex on generated patterns and
// texts, searching, and the index key bounds of a literal prefix (property test: the
// bounds contain every value that begins with the prefix).
// g++ 12 warns falsely inside std::regex's automaton when sanitizers are on.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "function_call.h"
#include "operator_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "values/collation.h"
#include "values/like_pattern.h"
#include "values_test_support.h"

// Checks LIKE at three levels: the bytes a pattern compiles to, matching and searching with those
// bytes, and the key bounds built from a literal prefix. Pattern text usually goes through
// compile(), and the result is handed to like_match_bytes or like_search_value under one of three
// shared collations. Generated patterns are written twice, as LIKE text and as a std::wregex, and
// both must give the same answer for the same text. The fixtures carry the shared state:
// LikePatterns clears the error state before each test, because several tests read it afterwards,
// and LikeNodes also sets test-wide database settings that its TearDown takes back.
void test_db_set_block_limit(uint32_t limit);
void test_strings_set_database(const Collation* collation, bool padding, uint16_t format, uint32_t flags);
void test_db_set_widen_like(bool on);

namespace {

// Byte order, single-byte.
Collation make_byte_order() {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, false);
  return c;
}

// Byte order, with UTF-8 lead bytes marked (their trail counts).
Collation make_utf8() {
  Collation c = make_byte_order();
  // The two low bits of class_bits hold the number of trail bytes, so 0xC3 gets 1, 0xE4 gets 2 and
  // 0xF0 gets 3. Bytes that cannot start a well-formed sequence (0xC0, 0xC1, 0xF5 and up) stay
  // unmarked. The marks are or-ed in, which keeps the bits the case tables may have set, and
  // cpt_finish runs once they are all in place.
  for (int b = 0xC2; b <= 0xDF; ++b) c.class_bits[b] |= 1;
  for (int b = 0xE0; b <= 0xEF; ++b) c.class_bits[b] |= 2;
  for (int b = 0xF0; b <= 0xF4; ++b) c.class_bits[b] |= 3;
  cpt_finish(&c, false);
  return c;
}

// Letters compare without regard to case (weights through the lower-case map).
Collation make_case_insensitive() {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, true, true);
  return c;
}

// These live at namespace scope because tests pass their addresses around: LikeNodes installs
// &kUtf8 as the database collation for the length of a test.
const Collation kByteOrder = make_byte_order();
const Collation kUtf8 = make_utf8();
const Collation kNoCase = make_case_insensitive();

// An empty result is ambiguous: like_compile may fail, or it may succeed with zero bytes, as it
// does for a pattern holding an empty class. Callers that must tell the two apart pass `ok`.
std::vector<uint8_t> compile(const std::string& pattern, uint8_t escape, const Collation* coll, bool strip = false,
                             int* ok = nullptr) {
  // A one-byte literal compiles to two bytes, a length and the character, so twice the pattern
  // size covers plain text. The extra 16 leave room for the bound byte and class markers.
  std::vector<uint8_t> out(2 * pattern.size() + 16);
  uint32_t n = 0;
  int r = like_compile(reinterpret_cast<const uint8_t*>(pattern.data()), uint32_t(pattern.size()), escape,
                       out.data(), uint32_t(out.size()), strip, &n, coll);
  if (ok != nullptr) *ok = r;
  out.resize(r ? n : 0);
  return out;
}

// Gives -1 when the pattern does not compile, otherwise the matcher's 0 or 1. A pattern that
// compiles to nothing still reaches the matcher, which is expected to answer 0 even for an empty
// text.
int like(const std::string& text, const std::string& pattern, uint8_t escape = 0, const Collation* coll = &kUtf8) {
  int ok = 0;
  std::vector<uint8_t> cp = compile(pattern, escape, coll, false, &ok);
  if (!ok) return -1;
  return like_match_bytes(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), cp.data(),
                          uint32_t(cp.size()), coll);
}

// A cleared state may show either no row at all or the success row, so both count as no error.
bool no_error() {
  const ErrorTableRow* row = err_current_state()->row;
  return row == nullptr || row == err_row(ERR_SUCCESS);
}

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

class LikePatterns : public ::testing::Test {
 protected:
  void SetUp() override {
    err_clear();
  }
};

TEST_F(LikePatterns, CompiledForms) {
  // Hex of the compiled bytes, bound byte first: literal characters with their lengths, "_" and "%" runs, classes and ranges
  EXPECT_EQ(hex(compile("ab", 0, &kUtf8)), "0301610162");
  // The "_" elements are gathered ahead of a single "%": two 0x20 bytes, then one 0x40, then the
  // literal "a". The order does not change what matches, since both spellings mean "at least two
  // characters, then a". The first byte is 1, plus 1 per character, plus 2 for the "%": 1 + 2 + 2
  // + 1 = 6.
  EXPECT_EQ(hex(compile("%_%_a", 0, &kUtf8)), "0620204001" "61");
  // The two-byte character carries length 2 but adds only 1 to the bound byte, which therefore
  // stays at 02.
  EXPECT_EQ(hex(compile("\xC3\xA9", 0, &kUtf8)), "0202c3a9");
  EXPECT_EQ(hex(compile("[a-c]", 0, &kUtf8)), "0260a26163c0");
  EXPECT_EQ(hex(compile("[^xy]", 0, &kUtf8)), "02806278" "79c0");
  EXPECT_EQ(hex(compile("[a-]", 0, &kUtf8)), "0260626" "12dc0");
  EXPECT_EQ(hex(compile("[x]", 0, &kUtf8)), "020178");       // one character: a literal
  EXPECT_EQ(hex(compile("!%", '!', &kUtf8)), "020125");
  EXPECT_EQ(hex(compile("[]abc", 0, &kUtf8)), "");           // empty class: nothing
  std::string long_class = "[" + std::string(40, 'q') + "]";
  // A short list carries its count in the low bits of its marker, as 0x62 does for two characters.
  // Forty do not fit there, so the marker is a bare 0x60 and the count follows in a byte of its
  // own, 0x28.
  EXPECT_EQ(hex(compile(long_class, 0, &kUtf8)).substr(0, 8), "02" "60" "60" "28");
  // With the prefix stripped: the literal prefix, or a leading "%", is left out.
  EXPECT_EQ(hex(compile("abc%d", 0, &kUtf8, true)), "04" "40" "0164");
  EXPECT_EQ(hex(compile("%abc", 0, &kUtf8, true)), "04016101620163");
  EXPECT_EQ(hex(compile("%", 0, &kUtf8, true)), "01");
}

TEST_F(LikePatterns, TheCasesThatMatter) {
  // The rows with five "%a" groups before a final "b" guard against runaway backtracking: with no
  // "b" in the text, a matcher that retried every split of the "a" run among the groups would go
  // through tens of thousands of combinations before answering 0.
  struct Case {
    const char* text;
    const char* pattern;
    char escape;
    int expected;  // -1: the pattern does not compile
  } cases[] = {
      {"", "%", 0, 1},
      {"abc", "%", 0, 1},
      {"", "_", 0, 0},
      {"", "", 0, 1},
      {"a", "", 0, 0},
      {"abc", "a%", 0, 1},
      {"abc", "%c", 0, 1},
      {"abc", "%b", 0, 0},
      {"abc", "a_c", 0, 1},
      {"ac", "a_c", 0, 0},
      {"b", "[a-c]", 0, 1},
      {"b", "[^a-c]", 0, 0},
      {"d", "[^a-c]", 0, 1},
      {"a", "[a-]", 0, 1},
      {"-", "[a-]", 0, 1},
      {"b", "[a-]", 0, 0},
      {"x", "[]", 0, 0},
      {"", "[]", 0, 0},
      {"c", "[c-a]", 0, 0},  // an empty range
      {"50%", "50!%", '!', 1},
      {"500", "50!%", '!', 0},
      {"5!", "5!!", '!', 1},
      {"a_b", "a!_b", '!', 1},
      {"axb", "a!_b", '!', 0},
      {"[x]", "![x]", '!', 1},
      {"x", "![x]", '!', 0},
      {"abc", "a!bc", '!', -1},  // "!" before a letter
      {"abc", "abc!", '!', -1},  // "!" at the end
      {"a", "[a", 0, -1},        // unterminated class: no compiled pattern
      {"\xC3\xA9", "_", 0, 1},   // a two-byte character is one character
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "__", 0, 1},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "___", 0, 0},
      {"\xC3\xA9", "[\xC3\xA0-\xC3\xAF]", 0, 1},
      {"\xC3\xA9", "[^\xC3\xA9z]", 0, 0},
      {"x\xC3\xA9y", "%\xC3\xA9%", 0, 1},
      {"aaaaaaaaaaaaaaaaaaaaaaaab", "%a%a%a%a%a%b", 0, 1},
      {"aaaaaaaaaaaaaaaaaaaaaaaaa", "%a%a%a%a%a%b", 0, 0},
  };
  for (const Case& c : cases) {
    // A row with a bad escape leaves its error behind, so the state is cleared before each row.
    err_clear();
    EXPECT_EQ(like(c.text, c.pattern, uint8_t(c.escape)), c.expected) << c.text << " LIKE " << c.pattern;
  }
  // The errors of bad escapes.
  err_clear();
  EXPECT_EQ(like("abc", "a!bc", '!'), -1);
  EXPECT_EQ(err_current_state()->row, err_row(ERR_INVALID_ESCAPE_SEQUENCE));
  // The error argument is the rest of the pattern from the offending escape character on, not the
  // whole pattern.
  EXPECT_STREQ(err_current_state()->args, "!bc");
  err_clear();
  EXPECT_EQ(like("a", "[a", 0), -1);
  EXPECT_TRUE(no_error());  // no error for an unterminated class
  // Weights decide: a case-insensitive collation matches either case.
  EXPECT_EQ(like("ABC", "a[a-c]c", 0, &kNoCase), 1);
  // In byte order the literal "a" already fails against "A", so the class is not what decides
  // here.
  EXPECT_EQ(like("ABC", "a[a-c]c", 0, &kByteOrder), 0);
}

TEST_F(LikePatterns, CompiledPatternsThatDoNotFitAreRefused) {
  // Six literals need 1 + 6 * 2 = 13 bytes, so four are far too few and the compiler must refuse
  // rather than write past the end.
  std::vector<uint8_t> out(4);
  uint32_t n = 0;
  EXPECT_EQ(like_compile(reinterpret_cast<const uint8_t*>("abcdef"), 6, 0, out.data(), 4, false, &n, &kUtf8), 0);
  EXPECT_EQ(err_current_state()->row, err_row(ERR_PATTERN_TOO_LONG));
  // More positions than the bound byte can count.
  err_clear();
  std::string many;
  // Each "a%" adds 3 to the bound byte, 1 for the letter and 2 for the "%", so 90 of them need 1 +
  // 270 = 271, beyond the 255 a byte can hold. The 1000-byte buffer is large enough, so the
  // refusal comes from the count and not from the space.
  for (int i = 0; i < 90; ++i) many += "a%";
  std::vector<uint8_t> big(1000);
  EXPECT_EQ(like_compile(reinterpret_cast<const uint8_t*>(many.data()), uint32_t(many.size()), 0, big.data(),
                         1000, false, &n, &kUtf8),
            0);
  EXPECT_EQ(err_current_state()->row, err_row(ERR_PATTERN_TOO_LONG));
}

// ---- the regular-expression oracle ----

struct Alphabet {
  std::vector<std::u32string> chars;
};

// Escapes whatever std::regex treats as special, including "-", which matters inside a class. The
// cast keeps a character whole only where wchar_t has 32 bits, as with g++ on Linux; there one
// regex unit is one character, just as "_" takes one.
std::wstring regex_literal(char32_t c) {
  static const std::u32string special = U"\\^$.|?*+()[]{}-/";
  std::wstring s;
  if (special.find(c) != std::u32string::npos) s += L'\\';
  s += wchar_t(c);
  return s;
}

// Characters of texts and patterns: ASCII letters, the pattern's own special characters,
// and two-, three- and four-byte characters.
const std::u32string kChars = U"abcAB%_[]-^!\u00e9\u00e0\u4e2d\u4e2e\U0001F600\U0001F601";
// Characters usable inside a class (no "]", "[", "^", "-" and no escape character).
const std::u32string kClassChars = U"abcAB%_\u00e9\u00e0\u4e2d\u4e2e\U0001F600\U0001F601";

// One element of a generated pattern, kept so that texts that match can be made from it.
struct Element {
  enum Kind { LITERAL, ANY_ONE, ANY_RUN, CLASS };
  Element(Kind k, char32_t c = 0) : kind(k), literal(c) {}
  Kind kind;
  // Read for LITERAL elements only; the other kinds leave it 0.
  char32_t literal;
  std::vector<std::pair<char32_t, char32_t>> members;  // ranges; a single character is (c, c)
  bool negated = false;
};

// Three views of one pattern, extended together item by item. A change to how an item is generated
// must reach all three, or the oracle and the sample texts stop describing the pattern under test.
struct Generated {
  std::string pattern;
  std::wstring regex;
  std::vector<Element> elements;
};

// A text made from the elements: matches unless a negated class was involved.
std::u32string instance(std::mt19937& rng, const std::vector<Element>& elements) {
  std::u32string t;
  for (const Element& e : elements) {
    switch (e.kind) {
      case Element::LITERAL: t += e.literal; break;
      case Element::ANY_ONE: t += kChars[rng() % kChars.size()]; break;
      case Element::ANY_RUN:
        // Zero to two characters, so that a "%" standing for nothing is also exercised.
        for (int n = int(rng() % 3); n > 0; --n) t += kChars[rng() % kChars.size()];
        break;
      case Element::CLASS: {
        if (e.negated) {
          // The character drawn may be one the class excludes. That does no harm, because the
          // expected answer comes from the regex and not from the fact that the text was built
          // here.
          t += kChars[rng() % kChars.size()];
        } else {
          auto [x, y] = e.members[rng() % e.members.size()];
          // Draws from the whole range, both ends included: for (a, c) the width is 3, giving a, b
          // or c. It relies on x <= y, which generate_pattern ensures; otherwise the unsigned
          // width would wrap.
          t += char32_t(x + rng() % (y - x + 1));
        }
      }
    }
  }
  return t;
}

// Builds one to six items. Of seven equally likely draws, one gives "%", one "_", one a class, one
// an escaped special character and three a plain character; without an escape character the fourth
// draw falls through to the plain case.
Generated generate_pattern(std::mt19937& rng, char32_t escape) {
  Generated g;
  auto pick = [&](const std::u32string& from) { return from[rng() % from.size()]; };
  int items = 1 + int(rng() % 6);
  for (int i = 0; i < items; ++i) {
    switch (rng() % 7) {
      case 0:
        g.elements.emplace_back(Element::ANY_RUN);
        g.pattern += "%";
        // Written as [\s\S] because "." in ECMAScript syntax leaves out line terminators, while
        // "%" and "_" take any character.
        g.regex += L"[\\s\\S]*";
        break;
      case 1:
        g.elements.emplace_back(Element::ANY_ONE);
        g.pattern += "_";
        g.regex += L"[\\s\\S]";
        break;
      case 2: {  // a class
        bool negated = rng() % 3 == 0;
        Element element(Element::CLASS);
        element.negated = negated;
        std::string members;
        std::wstring rmembers;
        int n = 1 + int(rng() % 3);
        int chars = 0;
        for (int k = 0; k < n; ++k) {
          char32_t x = pick(kClassChars);
          if (rng() % 2 == 0) {
            char32_t y = pick(kClassChars);
            // The ends must be in order for both users of the range: std::wregex throws on a
            // reversed one, and instance() computes y - x + 1. LIKE itself accepts a reversed
            // range as empty, which the fixed cases cover with "[c-a]".
            if (y < x) std::swap(x, y);
            element.members.emplace_back(x, y);
            members += utf8(x);
            members += '-';
            members += utf8(y);
            rmembers += regex_literal(x) + L"-" + regex_literal(y);
            chars += 3;
          } else {
            members += utf8(x);
            rmembers += regex_literal(x);
            element.members.emplace_back(x, x);
            chars += 1;
          }
        }
        if (rng() % 4 == 0) {  // a "-" just before "]" is a member
          members += "-";
          rmembers += L"\\-";
          element.members.emplace_back(U'-', U'-');
          chars += 1;
        }
        g.elements.push_back(element);
        g.pattern += '[';
        // In a third of the runs "^" is also the escape character. Directly after "[" it must
        // still negate, since the regex gets a plain negation whatever the escape is.
        if (negated) g.pattern += '^';
        g.pattern += members;
        g.pattern += ']';
        g.regex += L"[" + std::wstring(negated ? L"^" : L"") + rmembers + L"]";
        break;
      }
      case 3:
        if (escape != 0) {  // an escaped special character
          char32_t c = std::u32string(U"%_[")[rng() % 3];
          // One time in four the escape character escapes itself, so "!!" has to mean a literal
          // "!".
          if (rng() % 4 == 0) c = escape;
          g.pattern += utf8(escape);
          g.pattern += utf8(c);
          g.regex += regex_literal(c);
          g.elements.emplace_back(Element::LITERAL, c);
          break;
        }
        [[fallthrough]];
      default: {
        char32_t c = pick(kChars);
        // These characters would not be literals if written bare. With an escape character they
        // get it as a prefix, so "%" becomes "!%"; without one they are replaced by "a", since
        // there is no way to quote them here. "]", "-" and "^" need no escape outside a class
        // unless "^" is the escape itself.
        if (c == U'%' || c == U'_' || c == U'[' || c == escape) {
          if (escape == 0) c = U'a';
          else g.pattern += utf8(escape);
        }
        g.pattern += utf8(c);
        g.regex += regex_literal(c);
        g.elements.emplace_back(Element::LITERAL, c);
      }
    }
  }
  return g;
}

TEST_F(LikePatterns, AgreesWithRegularExpressions) {
  // The fixed seed makes every run generate the same patterns and texts, so a reported failure can
  // be reproduced.
  std::mt19937 rng(20261214);
  int checked = 0, matches = 0, failures = 0;
  for (int p = 0; p < 1500; ++p) {
    // Runs rotate through no escape, "!" and "^"; the last also has a meaning of its own inside
    // classes.
    char32_t escape = p % 3 == 0 ? 0 : (p % 3 == 1 ? U'!' : U'^');
    Generated g = generate_pattern(rng, escape);
    int ok = 0;
    std::vector<uint8_t> cp = compile(g.pattern, uint8_t(escape), &kUtf8, false, &ok);
    // A fatal check: without a compiled pattern the 40 comparisons below would mean nothing.
    ASSERT_EQ(ok, 1) << g.pattern;
    std::wregex re(g.regex);
    for (int t = 0; t < 40; ++t) {
      std::u32string text;
      if (t % 2 == 0) {  // made from the pattern, sometimes with one character changed
        text = instance(rng, g.elements);
        // Changing a single character in about a third of the built texts gives near misses, which
        // probe the matcher harder than random text.
        if (!text.empty() && rng() % 3 == 0) text[rng() % text.size()] = kChars[rng() % kChars.size()];
      } else {
        int n = int(rng() % 8);
        for (int k = 0; k < n; ++k) text += kChars[rng() % kChars.size()];
      }
      std::string bytes;
      std::wstring wide;
      for (char32_t c : text) {
        // The same text in two encodings: UTF-8 bytes for the matcher and one wchar_t per
        // character for the regex.
        bytes += utf8(c);
        wide += wchar_t(c);
      }
      // regex_match must consume the whole text, as LIKE does; regex_search would accept a match
      // in the middle.
      bool expected = std::regex_match(wide, re);
      int got = like_match_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), cp.data(),
                                 uint32_t(cp.size()), &kUtf8);
      ++checked;
      matches += expected;
      // Counts each mismatch but prints only the first 20, so a broad breakage does not flood the
      // log. The total is checked after the loop.
      if (got != int(expected) && ++failures <= 20)
        ADD_FAILURE() << "'" << bytes << "' LIKE '" << g.pattern << "' escape " << uint32_t(escape) << ": got "
                      << got;
    }
  }
  EXPECT_EQ(failures, 0);
  // With 1500 * 40 = 60000 comparisons, matches must lie strictly between 15000 and 45000.
  // Otherwise a matcher that gives one constant answer could pass almost unnoticed.
  EXPECT_GT(matches, checked / 4);  // the generator reaches both outcomes
  EXPECT_LT(matches, checked - checked / 4);
}

// The matcher gives way every 50 characters and stops at such a point once the task's
// request is cancelled: a cancelled task still matches a text shorter than one stretch,
// but no longer a long one.
TEST_F(LikePatterns, MatchingStopsAtAYieldPointWhenCancelled) {
  std::vector<uint8_t> cp = compile("%b", 0, &kUtf8);
  auto match = [&](const std::string& text) {
    return like_match_bytes(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()), cp.data(),
                            uint32_t(cp.size()), &kUtf8);
  };
  const std::string longer = std::string(500, 'a') + "b";
  const std::string shorter = std::string(40, 'a') + "b";
  // Both answers are pinned down before any cancelling. The later 0 for the long text that ends in
  // "b" can then only come from the stop, because the return value alone does not tell a stopped
  // match from a failed one.
  EXPECT_EQ(match(std::string(500, 'a')), 0);
  EXPECT_EQ(match(longer), 1);
  // Outside any task, with the processor's give-away due at the first yield point: the
  // match goes on (there is no thread record to yield through).
  g_last_yield_tick.store(thr_tick() - 2 * YIELD_INTERVAL_MS);
  EXPECT_EQ(match(longer), 1);
  optest::run_as_task([&] {
    EXPECT_EQ(match(longer), 1);
    sched_cancel_task(thr_current_task());
    // 41 characters end before the first yield point at 50, so the cancellation is not noticed.
    EXPECT_EQ(match(shorter), 1);
    EXPECT_EQ(match(longer), 0);
    sched_clear_cancel(thr_current_task());
  });
}

// ---- nodes ----

class LikeNodes : public LikePatterns {
 protected:
  // Runs once before the suite's first test, because the nodes built here look up descriptors of
  // the built-in types.
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    LikePatterns::SetUp();
    test_db_set_block_limit(4000);
    test_strings_set_database(&kUtf8, false, 41, 0);
  }
  // Runs even when an ASSERT has ended the test early, so the collation, the block limit and the
  // widening that BoundNodes switches on do not leak into later tests.
  void TearDown() override {
    LikePatterns::TearDown();
    test_strings_set_database(nullptr, false, 41, 0);
    test_db_set_block_limit(0);
    test_db_set_widen_like(false);
  }
};

TEST_F(LikeNodes, PatternCodePredicateAndErrors) {
  FunctionCall code(TYPE_BINARY);
  code.text_arg("50!%");
  code.text_arg("!");
  ExprNode* hooked = bif_like_pattern_code_type(nullptr, code.run(bif_eval_like_pattern_code));
  EXPECT_NE(hooked->flags & EXPR_NULL_TOLERANT, 0u);
  // The declared size is a worst case taken from the pattern's length: two bytes for each of its
  // four bytes plus the bound byte, 9 in all. The actual result needs only 7, since "!%" becomes
  // one literal.
  EXPECT_EQ(hooked->type.param, 2 * 4 + 1);
  code.run(bif_eval_like_pattern_code);
  ASSERT_FALSE(code.is_null());
  // The compiled pattern belongs to the node, which the loop below uses again as the second
  // operand of three LIKE evaluations.
  EXPECT_NE(code.node()->flags & EXPR_OWNS_VALUE, 0u);

  for (const char* text : {"50%", "500", "50"}) {
    FunctionCall value(TYPE_INT);
    ExprNode* v = FunctionCall::new_node(TYPE_VARCHAR);
    v->value.ptr = static_cast<ValueBufferCore*>(vbuf_new_from_cstring(text, nullptr));
    v->flags |= EXPR_OWNS_VALUE;
    // The LIKE node is put together by hand: a block with room for two operand pairs, the first
    // for the value and the second for the compiled pattern.
    ExprNode* pair_block = test_node_block(2);
    pair_block->type.descriptor = type_descriptor_for(TYPE_INT);
    pair_block->operand_count = 2;
    *expr_pair(pair_block, 0) = ExprOperandPair{EXPR_NO_VALUE_LINK, v};
    *expr_pair(pair_block, 1) = ExprOperandPair{EXPR_NO_VALUE_LINK, code.node()};
    bif_eval_like(pair_block);
    // "500" and "50" would both match if the escaped "%" had stayed a wildcard, so they show that
    // the escape survived compilation.
    EXPECT_EQ(pair_block->value.i32, std::string(text) == "50%" ? 1 : 0) << text;
    ref_release(static_cast<ValueBufferCore*>(v->value.ptr));
    test_free_node(v);
    test_free_node(pair_block);
  }

  // An escape text of two bytes: error 249.
  FunctionCall two(TYPE_BINARY, 20);
  two.text_arg("a%").text_arg("!!").run(bif_eval_like_pattern_code);
  EXPECT_TRUE(two.is_null());
  EXPECT_EQ(err_current_state()->row, err_row(ERR_INVALID_ESCAPE_CHARACTER));
  // An unterminated class: NULL without an error; a NULL pattern gives NULL.
  err_clear();
  FunctionCall open(TYPE_BINARY, 20);
  open.text_arg("[ab").run(bif_eval_like_pattern_code);
  EXPECT_TRUE(open.is_null());
  EXPECT_TRUE(no_error());
  FunctionCall null_pattern(TYPE_BINARY, 20);
  null_pattern.null_arg(TYPE_VARCHAR).run(bif_eval_like_pattern_code);
  EXPECT_TRUE(null_pattern.is_null());
}

TEST_F(LikeNodes, SearchFindsTheFirstMatch) {
  struct Case {
    const char* value;
    const char* pattern;
    int found;
    uint32_t position;
  } cases[] = {
      {"hello world", "%wor%", 1, 6},  {"hello world", "%o%", 1, 4},   {"hello", "%xyz%", 0, 0},
      {"hello", "he%", 1, 0},          {"hello", "hx%", 0, 0},          {"hello", "h_l%", 1, 0},
      {"a\xC3\xA9\xE4\xB8\xAD" "b", "%b", 1, 3},  // positions count characters
      {"abc", "%", 1, 3},  // only an empty remainder matches a pattern of "%" alone
  };
  for (const Case& c : cases) {
    std::string pattern = c.pattern;
    // Compiled with the prefix stripped, so the bytes lack a leading "%" or literal prefix. The
    // search therefore takes the original pattern text as well.
    std::vector<uint8_t> cp = compile(pattern, 0, &kUtf8, true);
    ValueBuffer* value = vbuf_new_from_cstring(c.value, nullptr);
    // A starting value that no row expects, so a search that reports success without setting the
    // position is caught.
    uint32_t position = 99;
    int found = like_search_value(value, cp.data(), uint32_t(cp.size()),
                                  reinterpret_cast<const uint8_t*>(pattern.data()), uint32_t(pattern.size()), 0,
                                  &position, &kUtf8);
    EXPECT_EQ(found, c.found) << c.value << " / " << c.pattern;
    if (found) {
      EXPECT_EQ(position, c.position) << c.value << " / " << c.pattern;
    }
    ref_release(value);
  }
}

// ---- key bounds ----

// Keys compare by the weights of their bytes, then by length (what an index of that
// collation does with the bytes of a bound).
int key_compare(const Collation* coll, const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The casts matter where char is signed: byte 0xFF would otherwise index the table at -1.
    int wa = coll->sort_table[uint8_t(a[i])], wb = coll->sort_table[uint8_t(b[i])];
    if (wa != wb) return wa - wb;
  }
  // With equal weights the shorter key sorts first, so a prefix is never greater than a value that
  // extends it.
  return int(a.size()) - int(b.size());
}

// Returns an empty string when there is no bound. `widen` affects lower bounds only. The size
// passed on is the prefix plus 16 bytes, capped so that it cannot exceed `out`.
std::string bound(const Collation* coll, const std::string& prefix, bool upper, bool widen) {
  uint8_t out[LIKE_MAX_BOUND];
  uint32_t size = std::min<uint32_t>(uint32_t(prefix.size()) + 16, LIKE_MAX_BOUND);
  const auto* p = reinterpret_cast<const uint8_t*>(prefix.data());
  uint32_t n = upper ? like_upper_bound(coll, p, uint32_t(prefix.size()), out, size)
                     : like_lower_bound(coll, p, uint32_t(prefix.size()), widen, out, size);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST_F(LikePatterns, BoundsOfAPrefix) {
  // An upper bound is exclusive: whatever begins with "ab" sorts below "ac".
  EXPECT_EQ(bound(&kByteOrder, "ab", true, false), "ac");
  // 0xFF has no successor, so it is dropped and the byte before it grows instead. When no byte can
  // grow, as in the next case, there is no bound.
  EXPECT_EQ(bound(&kByteOrder, "a\xFF", true, false), "b");
  EXPECT_EQ(bound(&kByteOrder, "\xFF\xFF", true, false), "");  // no upper bound
  EXPECT_EQ(bound(&kByteOrder, "ab", false, false), "ab");
  std::string widened = "aa";
  // The widened lower bound steps the last character down and fills the rest of the buffer with
  // the highest byte: "aa" plus 16 times 0xFF is 18 bytes, just below "ab".
  widened.append(16, '\xFF');
  EXPECT_EQ(bound(&kByteOrder, "ab", false, true), widened);
  EXPECT_EQ(bound(&kUtf8, "a\xC3\xA9", true, false), "a\xC4\x01");  // the lead byte grows first
  EXPECT_EQ(bound(&kUtf8, "a\xC3\xBF", true, false), "a\xC4\x01");
  uint8_t next = 0;
  EXPECT_TRUE(collation_next_char(&kNoCase, 'a', &next));
  // Compares weights and not bytes, because under this collation "b" and "B" are equally valid
  // successors of "a".
  EXPECT_EQ(kNoCase.sort_table[next], kNoCase.sort_table[uint8_t('b')]);
}

TEST_F(LikePatterns, BoundsContainEveryValueWithThePrefix) {
  std::mt19937 rng(7);
  const Collation* collations[] = {&kByteOrder, &kNoCase, &kUtf8};
  int upper_seen = 0, lower_seen = 0;
  for (const Collation* coll : collations) {
    for (int round = 0; round < 3000; ++round) {
      auto random_char = [&]() -> std::string {
        if (coll == &kUtf8) {
          static const char32_t pool[] = {U'a', U'z', U'\u00ff', U'\u07ff', U'\u4e2d', U'\uffff', U'\U0010FFFF',
                                          U'\U0001F600'};
          // One draw in six gives a lone byte, and 0xFF is not valid UTF-8, so the bounds must
          // also hold for malformed prefixes.
          if (rng() % 6 == 0) return std::string(1, char(rng() % 2 ? 0x7F : 0xFF));
          return utf8(pool[rng() % (sizeof pool / sizeof pool[0])]);
        }
        uint8_t b = uint8_t(1 + rng() % 255);
        // The extremes are drawn more often than chance would give, since 0xFF forces the carry
        // into the previous byte and 0x01 leaves little room to step down.
        if (rng() % 5 == 0) b = rng() % 2 ? 0xFF : 0x01;
        return std::string(1, char(b));
      };
      std::string prefix;
      int n = 1 + int(rng() % 5);
      for (int i = 0; i < n; ++i) prefix += random_char();
      bool widen = rng() % 2 == 0;
      std::string upper = bound(coll, prefix, true, false);
      std::string lower = bound(coll, prefix, false, widen);
      upper_seen += !upper.empty();
      lower_seen += !lower.empty();
      for (int v = 0; v < 10; ++v) {
        std::string value = prefix;
        // Zero extra characters is possible, so the bare prefix is tested as a value too.
        int m = int(rng() % 6);
        for (int i = 0; i < m; ++i) value += random_char();
        if (!upper.empty()) {
          // Strictly below the upper bound, while the lower bound further down may be equal to the
          // value.
          ASSERT_LT(key_compare(coll, value, upper), 0) << hex({prefix.begin(), prefix.end()});
        }
        if (!lower.empty()) {
          ASSERT_GE(key_compare(coll, value, lower), 0) << hex({prefix.begin(), prefix.end()}) << " widen " << widen;
        }
      }
    }
  }
  // Out of 9000 rounds, more than 8000 must yield a bound. Empty bounds skip the checks above, so
  // without this the test could pass by checking nothing.
  EXPECT_GT(upper_seen, 8000);
  EXPECT_GT(lower_seen, 8000);
}

TEST_F(LikeNodes, BoundNodes) {
  FunctionCall upper(TYPE_VARCHAR);
  upper.text_arg("ab%").run(bif_eval_like_upper_bound);
  EXPECT_EQ(upper.text(), "ac");
  EXPECT_EQ(upper.node()->type.param, 2);
  FunctionCall lower(TYPE_VARCHAR);
  lower.text_arg("ab!_x%").text_arg("!").run(bif_eval_like_lower_bound);
  // The prefix ends at the escape character, although "!_" stands for a literal "_". The shorter
  // prefix gives a lower bound that still admits every match.
  EXPECT_EQ(lower.text(), "ab");
  test_db_set_widen_like(true);
  FunctionCall widened(TYPE_VARCHAR);
  widened.text_arg("ab%").run(bif_eval_like_lower_bound);
  std::string expected = "aa";
  expected.append(16, '\xFF');
  EXPECT_EQ(widened.text(), expected);
  FunctionCall none(TYPE_VARCHAR);
  // No key lies above everything that starts with 0xFF, so the node must yield NULL rather than an
  // empty string.
  none.text_arg("\xFF%").run(bif_eval_like_upper_bound);
  EXPECT_TRUE(none.is_null());
  EXPECT_EQ(none.node()->flags & EXPR_EVALUATED, 0u);  // asked again at every evaluation
}

}  // namespace
