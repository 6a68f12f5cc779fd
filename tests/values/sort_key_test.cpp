// Sort keys and their comparison: orders checked against Python's sorted() with keys that
// do not depend on ICU (accents and case ignored for root and German words with distinct
// letters; the Swedish alphabet with å, ä, ö after z), the -1/0/1 comparison, the byte cut
// of the input on a character boundary, the cut key, NULLs and unknown collations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "charconv_location.h"
#include "function_call.h"
#include "runtime/dynamic_library.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "test_string_services.h"
#include "values/system_functions.h"
#include "values/type_descriptor.h"

namespace {

class SortKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    type_register_builtins();
    ASSERT_EQ(dlib_add_directory(library_directory().c_str()), 1);
  }
  void SetUp() override {
    err_clear();
    test_text_set_charsets(55, 55);  // UTF-8
  }
  void TearDown() override {
    err_clear();
    test_text_set_charsets(2, 2);
  }
  static uint32_t error_row() { return err_row_number(err_current_state()->row); }
};

// The key, or "<null>".
std::string key_of(const std::string& text, const std::string& collation = "") {
  FunctionCall call(TYPE_BINARY, 762);
  call.text_arg(text);
  if (!collation.empty()) call.text_arg(collation);
  call.run(bif_sort_key);
  return call.is_null() ? "<null>" : call.text();
}

std::string key_of_number(const std::string& text, int64_t number) {
  FunctionCall call(TYPE_BINARY, 762);
  call.text_arg(text).int_arg(number, TYPE_BIGINT);
  call.run(bif_sort_key);
  return call.is_null() ? "<null>" : call.text();
}

int64_t compare(const std::string& a, const std::string& b, const std::string& collation = "") {
  FunctionCall call(TYPE_INT);
  call.text_arg(a).text_arg(b);
  if (!collation.empty()) call.text_arg(collation);
  call.run(bif_compare_sort_keys);
  return call.is_null() ? -999 : call.node()->value.i32;
}

std::vector<std::string> order_by_keys(std::vector<std::string> words, const std::string& collation) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& w : words) keyed.emplace_back(key_of(w, collation), w);
  std::sort(keyed.begin(), keyed.end());  // byte order of the keys
  std::vector<std::string> out;
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

std::vector<std::string> python_sorted(const std::string& key_expr, const std::vector<std::string>& words) {
  std::string list;
  for (const auto& w : words) {
    std::string hex;
    for (unsigned char c : w) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    list += "'" + hex + "',";
  }
  const std::string program =
      "import unicodedata,sys\n"
      "ws=[bytes.fromhex(h).decode('utf-8') for h in [" + list + "]]\n"
      "def plain(w): return unicodedata.normalize('NFD',w).encode('ascii','ignore').decode().lower()\n"
      "def swedish(w): a='abcdefghijklmnopqrstuvwxyz\\u00e5\\u00e4\\u00f6'; return [a.index(c) for c in w.lower()]\n"
      "for w in sorted(ws,key=" + key_expr + "): sys.stdout.write(w.encode('utf-8').hex()+'\\n')\n";
  FILE* pipe = popen(("python3 -c \"" + program + "\"").c_str(), "r");
  std::vector<std::string> out;
  if (pipe == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string hex = line;
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    std::string w;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) w.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(w);
  }
  if (pclose(pipe) != 0) out.clear();
  return out;
}

TEST_F(SortKeyTest, KeysOrderWordsAsTheCollationsDo) {
  // Every word differs from the others in its letters, so accents and case only break no
  // ties: the root and German orders are the plain-letter orders.
  const std::vector<std::string> german = {"banana", "Apfel", "cherry", "\xc3\x84pfelchen",
                                           "apricot", "Zebra", "\xc3\xa9" "clair", "delta",
                                           "\xc3\x9c" "ber", "uhr", "Ostern", "\xc3\xb6" "l"};
  const std::vector<std::string> expected_plain = {
      "Apfel", "\xc3\x84pfelchen", "apricot", "banana", "cherry", "delta", "\xc3\xa9" "clair",
      "\xc3\xb6" "l", "Ostern", "\xc3\x9c" "ber", "uhr", "Zebra"};
  // Swedish puts å, ä and ö after z.
  const std::vector<std::string> swedish = {"\xc3\xa4rlig", "zebra", "\xc3\xa5ka", "apa",
                                            "\xc3\xb6ra", "orm", "kaka", "\xc3\xa5r"};
  const std::vector<std::string> expected_swedish = {"apa", "kaka", "orm", "zebra", "\xc3\xa5ka",
                                                     "\xc3\xa5r", "\xc3\xa4rlig", "\xc3\xb6ra"};
  const std::vector<std::string> expected_swedish_as_root = {
      "\xc3\xa5ka", "apa", "\xc3\xa5r", "\xc3\xa4rlig", "kaka", "\xc3\xb6ra", "orm", "zebra"};

  EXPECT_EQ(order_by_keys(german, "de"), expected_plain);
  EXPECT_EQ(order_by_keys(german, "root"), expected_plain);
  EXPECT_EQ(order_by_keys(german, ""), expected_plain);  // no collation: root
  EXPECT_EQ(order_by_keys(swedish, "sv"), expected_swedish);
  EXPECT_EQ(order_by_keys(swedish, "de"), expected_swedish_as_root);

  // The same orders from Python.
  std::vector<std::string> by_python = python_sorted("plain", german);
  EXPECT_EQ(by_python, expected_plain);
  by_python = python_sorted("swedish", swedish);
  EXPECT_EQ(by_python, expected_swedish);
  by_python = python_sorted("plain", swedish);
  EXPECT_EQ(by_python, expected_swedish_as_root);
  EXPECT_EQ(error_row(), uint32_t(ERR_SUCCESS));
}

TEST_F(SortKeyTest, CollationNumbersNameTheTableRows) {
  const std::string word = "\xc3\xa4rlig K\xc3\xa5ka";
  struct Case {
    int64_t number;
    const char* name;
  } cases[] = {{0, "root"}, {3, "de"}, {8, "sv"}, {1, "en"}, {22, "zh"}};
  for (const auto& c : cases) {
    EXPECT_EQ(key_of_number(word, c.number), key_of(word, c.name)) << c.number;
    EXPECT_EQ(key_of(word, std::to_string(c.number)), key_of(word, c.name)) << c.number;
  }
  EXPECT_NE(key_of(word, "sv"), key_of(word, "de"));
}

TEST_F(SortKeyTest, CompareGivesMinusOneZeroOrOne) {
  struct Case {
    const char* a;
    const char* b;
    const char* collation;
    int64_t expected;
  } cases[] = {
      {"apple", "Banana", "", -1},
      {"Banana", "apple", "", 1},
      {"same", "same", "de", 0},
      {"abc", "ABC", "root", -1},  // lower case first at the third level
      {"ABC", "abc", "root", 1},
      {"resume", "r\xc3\xa9sum\xc3\xa9", "root", -1},  // unaccented first at the second level
      {"", "a", "root", -1},
      {"a", "", "root", 1},
      {"", "", "root", 0},
      {"\xc3\xa4", "z", "de", -1},
      {"\xc3\xa4", "z", "sv", 1},
      {"\xc3\xa4", "z", "8", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare(c.a, c.b, c.collation), c.expected) << c.a << " / " << c.b << " " << c.collation;
    // The same answer as the byte order of the keys themselves.
    const std::string ka = key_of(c.a, c.collation), kb = key_of(c.b, c.collation);
    EXPECT_EQ(ka < kb ? -1 : ka > kb ? 1 : 0, c.expected);
  }
}

TEST_F(SortKeyTest, InputIsCutTo254BytesOnACharacterBoundary) {
  const std::string a251(251, 'a'), a252(252, 'a'), a253(253, 'a'), a254(254, 'a');
  const std::string e_acute = "\xc3\xa9", grin = "\xf0\x9f\x98\x80";
  // 255 bytes: the two-byte character that does not fit is dropped whole.
  EXPECT_EQ(key_of(a253 + e_acute, "root"), key_of(a253, "root"));
  // 254 bytes fit.
  EXPECT_NE(key_of(a252 + e_acute, "root"), key_of(a252, "root"));
  // A four-byte character from byte 252 on goes whole; a part of it never reaches the key.
  EXPECT_EQ(key_of(a251 + grin, "root"), key_of(a251, "root"));
  EXPECT_NE(key_of(a251 + "\xef\xbf\xbd", "root"), key_of(a251, "root"));
  EXPECT_EQ(key_of(a254 + "zzz", "root"), key_of(a254, "root"));
  EXPECT_EQ(compare(a254 + "b", a254 + "a", "root"), 0);
  EXPECT_EQ(compare(a253 + "b", a253 + "a", "root"), 1);
}

TEST_F(SortKeyTest, KeysAreCutTo762Bytes) {
  // U+FDFA expands to eighteen letters, so a few dozen of them make a long key.
  std::string ligatures, fewer;
  for (int i = 0; i < 84; ++i) ligatures += "\xef\xb7\xba";
  for (int i = 0; i < 40; ++i) fewer += "\xef\xb7\xba";
  EXPECT_EQ(key_of(ligatures, "root").size(), 762u);
  EXPECT_EQ(key_of(fewer, "root").size(), 762u);
  // Equal once cut: neither is the shorter, so they compare equal.
  EXPECT_EQ(compare(ligatures, fewer, "root"), 0);
  EXPECT_LT(key_of("a", "root").size(), 762u);
}

TEST_F(SortKeyTest, TextInASingleByteSetKeysAsItsCharacters) {
  const std::string utf8_key = key_of("\xc3\x84pfel \xe2\x82\xac", "de");
  test_text_set_charsets(2, 2);  // windows-1252: Ä is C4, the euro sign 80
  EXPECT_EQ(key_of("\xc4pfel \x80", "de"), utf8_key);
}

TEST_F(SortKeyTest, NullOperandsGiveNull) {
  FunctionCall k1(TYPE_BINARY, 762);
  k1.null_arg(TYPE_VARCHAR).text_arg("de").run(bif_sort_key);
  EXPECT_TRUE(k1.is_null());
  FunctionCall k2(TYPE_BINARY, 762);
  k2.text_arg("x").null_arg(TYPE_VARCHAR).run(bif_sort_key);
  EXPECT_TRUE(k2.is_null());
  FunctionCall k3(TYPE_BINARY, 762);
  k3.text_arg("x").null_arg(TYPE_INT).run(bif_sort_key);
  EXPECT_TRUE(k3.is_null());
  for (int which = 0; which < 3; ++which) {
    FunctionCall c(TYPE_INT);
    if (which == 0) c.null_arg(TYPE_VARCHAR); else c.text_arg("a");
    if (which == 1) c.null_arg(TYPE_VARCHAR); else c.text_arg("b");
    if (which == 2) c.null_arg(TYPE_VARCHAR); else c.text_arg("de");
    c.run(bif_compare_sort_keys);
    EXPECT_TRUE(c.is_null()) << which;
  }
  EXPECT_EQ(error_row(), uint32_t(ERR_SUCCESS));
}

TEST_F(SortKeyTest, UnknownCollationsRaise143) {
  for (const char* name : {"xx", "zz_QQ", "C", "de; drop", "../../etc/passwd", "24", "99999"}) {
    err_clear();
    EXPECT_EQ(key_of("text", name), "<null>") << name;
    EXPECT_EQ(error_row(), uint32_t(ERR_COLLATION_NOT_SUPPORTED)) << name;
    err_clear();
    EXPECT_EQ(compare("a", "b", name), -999) << name;
    EXPECT_EQ(error_row(), uint32_t(ERR_COLLATION_NOT_SUPPORTED)) << name;
  }
  for (int64_t number : {int64_t(-1), int64_t(24), int64_t(1) << 40}) {
    err_clear();
    EXPECT_EQ(key_of_number("text", number), "<null>") << number;
    EXPECT_EQ(error_row(), uint32_t(ERR_COLLATION_NOT_SUPPORTED)) << number;
  }
  // Names of known locales without rules of their own are collations too.
  err_clear();
  EXPECT_NE(key_of("text", "en_US"), "<null>");
  EXPECT_EQ(error_row(), uint32_t(ERR_SUCCESS));
}

}  // namespace
