// Keyword table, hash placement, bitmaps, keyword lists and name quoting.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "sql/keywords.h"
#include "sql_test_support.h"

namespace {

// The lookups in these tests take no table or handle, so they depend on shared keyword state being
// ready. Setting up the classifier before each test provides that, whichever test runs first or
// alone.
class KeywordTest : public ::testing::Test {
 protected:
  void SetUp() override { test_ascii_classifier(); }  // builds the hash once
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks the layout other code can rely on: alias rows come first, and after them a row's index
// fixes its code. Inserting or moving a row there shifts the codes of the rows behind it.
TEST_F(KeywordTest, TableShapeAndHashPlacement) {
  std::set<std::string> texts;
  for (int i = 0; i < KEYWORD_COUNT; ++i) {
    const KeywordEntry& e = g_keyword_table[i];
    std::string t = e.text;
    ASSERT_FALSE(t.empty());
    ASSERT_LE(t.size(), size_t(KEYWORD_TEXT_MAX)) << t;
    for (char c : t) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '_') << t;
    // insert reports false in its second member when the text is already present, which catches
    // two rows with the same spelling.
    ASSERT_TRUE(texts.insert(t).second) << "duplicate " << t;
    if (i >= KEYWORD_ALIAS_COUNT) {
      EXPECT_EQ(e.code, i + KEYWORD_CODE_OFFSET) << t;
    } else {
      // An alias row borrows the code of another keyword, so its index says nothing and only the
      // code's range is checked.
      EXPECT_TRUE(tok_is_keyword(e.code)) << t;
    }
  }
  EXPECT_GT(lex_keyword_slots_used(), 0);
  EXPECT_LE(lex_keyword_slots_used(), KEYWORD_SLOTS_MAX);
}

TEST_F(KeywordTest, EveryKeywordLooksUpToItsOwnCodeInAnyCase) {
  for (int i = 0; i < KEYWORD_COUNT; ++i) {
    const KeywordEntry& e = g_keyword_table[i];
    std::string t = e.text;
    // The lexer alone makes the bad-token class and the call form of WITH: typed, their
    // texts are names.
    const TokenCode want = e.code == KW_BAD_TOKEN || e.code == KW_WINDOW_CALL ? TokenCode(TOK_IDENT) : e.code;
    EXPECT_EQ(lex_keyword_lookup(t.data(), t.size(), nullptr), want) << t;
    std::string upper = t;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(lex_keyword_lookup(upper.data(), upper.size(), nullptr), want) << upper;
  }
}

// A lookup that trusted the hash alone would accept a foreign word landing on a used slot. Random
// words and near misses of the real keywords probe for that, and each must come back as a plain
// name.
TEST_F(KeywordTest, NoOtherTextOfLettersAndUnderscoreCollides) {
  std::set<std::string> keywords;
  for (const KeywordEntry& e : g_keyword_table) keywords.insert(e.text);
  std::mt19937 rng(2600);
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  // sizeof counts the terminating zero: 53 characters give 54, so the highest index is 52, the
  // underscore.
  std::uniform_int_distribution<int> len(1, 20), pick(0, int(sizeof alphabet) - 2);
  int tested = 0;
  // Random texts, plus near misses of every keyword (one letter changed, cut, extended).
  std::vector<std::string> candidates;
  for (int n = 0; n < 300000; ++n) {
    std::string s(size_t(len(rng)), 'a');
    for (char& c : s) c = alphabet[pick(rng)];
    candidates.push_back(s);
  }
  for (const std::string& k : keywords) {
    candidates.push_back(k + "_");
    candidates.push_back(k + "s");
    candidates.push_back(k.substr(0, k.size() - 1));
    for (size_t i = 0; i < k.size(); ++i) {
      std::string m = k;
      // Moves one letter to its successor, with z wrapping to a, so "select" yields "telect"
      // first.
      m[i] = m[i] == 'z' ? 'a' : char(m[i] + 1);
      candidates.push_back(m);
    }
  }
  for (const std::string& s : candidates) {
    // Cutting or changing a keyword can produce another keyword or an empty text, and random words
    // may match one in mixed case; those are no counterexamples.
    if (s.empty() || keywords.count(lower(s)) != 0) continue;
    ++tested;
    ASSERT_EQ(lex_keyword_lookup(s.data(), s.size(), nullptr), TOK_IDENT) << s;
  }
  // Makes sure the skips have not emptied the test of its candidates.
  EXPECT_GT(tested, 300000);
}

// A set bit switches a keyword off, so the lookup returns a name for it; other keywords and
// lookups without a map are unaffected.
TEST_F(KeywordTest, BitmapTurnsAReservedKeywordIntoAName) {
  KeywordBitmap map{};
  EXPECT_EQ(lex_keyword_lookup("select", 6, &map), KW_SELECT);
  kw_bitmap_set(&map, KW_SELECT);
  EXPECT_EQ(lex_keyword_lookup("select", 6, &map), TOK_IDENT);
  EXPECT_EQ(lex_keyword_lookup("from", 4, &map), KW_FROM);
  // Bit (t mod 8) of byte (t - 256) / 8.
  EXPECT_NE(map.bits[(KW_SELECT - 256) / 8] & (1 << (KW_SELECT % 8)), 0);
}

TEST_F(KeywordTest, KeywordTextAndAliases) {
  char buffer[KEYWORD_TEXT_MAX + 1];
  // The return value is the text's length, and 0 says that the code has no keyword text.
  EXPECT_EQ(lex_keyword_text(KW_SELECT, buffer), 6);
  EXPECT_STREQ(buffer, "select");
  EXPECT_EQ(lex_keyword_text(TOK_IDENT, buffer), 0);
  EXPECT_EQ(lex_keyword_lookup("proc", 4, nullptr), KW_PROCEDURE);
  EXPECT_EQ(lex_keyword_lookup("TRAN", 4, nullptr), KW_TRANSACTION);
  EXPECT_EQ(lex_keyword_lookup("with", 4, nullptr), 576);
  // the printer writes the column defaults of kinds 108 and 109 as codes 272 and 303 272
  EXPECT_EQ(lex_keyword_text(272, buffer), 13);
  EXPECT_STREQ(buffer, "autoincrement");
  EXPECT_EQ(lex_keyword_text(303, buffer), 6);
  EXPECT_STREQ(buffer, "global");
  EXPECT_EQ(lex_keyword_lookup("local", 5, nullptr), 304);
  EXPECT_EQ(lex_keyword_lookup("archive", 7, nullptr), TOK_IDENT);  // ALTER ARCHIVE reads a name
}

TEST_F(KeywordTest, KeywordListTextStopsBeforeTheBufferRunsShort) {
  KeywordBitmap map{};
  kw_bitmap_set(&map, KW_SELECT);
  kw_bitmap_set(&map, KW_FROM);
  char buffer[200];
  lex_keyword_list_text(&map, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "select,from");  // in code order
  KeywordBitmap all{};
  // These 433 codes give a list far longer than 64 bytes, which forces the cut-off.
  for (TokenCode t = 256; t <= 688; ++t) kw_bitmap_set(&all, t);
  char small[64];
  // Filling with 'x' proves that the zero found in the last byte was written by the call and was
  // not there before.
  std::memset(small, 'x', sizeof small);
  lex_keyword_list_text(&all, small, sizeof small);
  EXPECT_LT(std::strlen(small), sizeof small);
  EXPECT_EQ(small[sizeof small - 1], '\0');
  lex_keyword_list_text(nullptr, small, sizeof small);
  EXPECT_STREQ(small, "");
}

// Zero means the group was recognised. Names match in any case, while an unknown year, an unknown
// family or a missing prefix must each give a non-zero result.
TEST_F(KeywordTest, KeywordGroupsAccumulateToTheNamedLevel) {
  KeywordBitmap map{};
  ASSERT_EQ(lex_keyword_group_apply("keywords_sql1999", 16, &map), 0);
  EXPECT_TRUE(kw_bitmap_test(&map, KW_MERGE));   // 2003 level on the way
  EXPECT_TRUE(kw_bitmap_test(&map, KW_ROLLUP));  // 1999 itself
  EXPECT_FALSE(kw_bitmap_test(&map, KW_INTERSECT));
  KeywordBitmap first{};
  EXPECT_EQ(lex_keyword_group_apply("KEYWORDS_SQL_ALL", 16, &first), 0);
  EXPECT_TRUE(kw_bitmap_test(&first, KW_MERGE));
  KeywordBitmap none{};
  EXPECT_NE(lex_keyword_group_apply("keywords_sql1995", 16, &none), 0);
  EXPECT_NE(lex_keyword_group_apply("keywords_xyz1999", 16, &none), 0);
  EXPECT_NE(lex_keyword_group_apply("other", 5, &none), 0);
}

// 1 means the name must be quoted. Digits and "$" are refused as a first character, though "$" is
// fine later on, and reserved words need quotes in either case while "after" does not. Passing no
// classifier must give the same answers.
TEST_F(KeywordTest, NameQuoting) {
  const CharClassifier* c = test_ascii_classifier();
  struct Case {
    const char* name;
    int expected;
  } cases[] = {{"abc", 0}, {"", 1}, {"1abc", 1}, {"$1", 1}, {"a b", 1}, {"a#$@_", 0},
               {"select", 1}, {"after", 0}, {"SELECT", 1}};
  for (const Case& k : cases) {
    EXPECT_EQ(lex_name_needs_quotes(k.name, c), k.expected) << k.name;
    EXPECT_EQ(lex_name_needs_quotes(k.name, nullptr), k.expected) << k.name;
  }
  // Each letter is harmless here, so the length of 129 alone calls for quotes.
  std::string long_name(129, 'a');
  EXPECT_EQ(lex_name_needs_quotes(long_name.c_str(), c), 1);
}

}  // namespace
