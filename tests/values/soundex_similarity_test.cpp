// The similarity percentage, Soundex codes and their difference, against an independent
// Python model of the rules (soundex_similarity_oracle.py) over a word list with mixed
// letter case, multi-byte characters, texts without letters and texts longer than 255
// bytes; the edge cases as a table; and the SQL functions SIMILAR, SOUNDEX and DIFFERENCE
// answering through the same routines.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "function_call.h"
#include "common/task_trace.h"
#include "runtime/error_state.h"
#include "test_string_services.h"
#include "values/collation.h"
#include "values/function_tables.h"
#include "values/string_functions.h"
#include "values/type_descriptor.h"
#include "values_test_support.h"

namespace soundex_similarity_test {

namespace {

// The model's fields are separated by blanks, so an empty text could not be read as a field; "-"
// stands for it. Otherwise two digits make one byte: "c3a9" gives the bytes C3 A9.
std::string unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The pointer is borrowed from the string and is valid only while that string lives unchanged.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Each text is passed as a start pointer and a pointer one past its last byte, so an empty text is
// two equal pointers.
int similarity(const std::string& a, const std::string& b, const Collation* c) {
  return coll_similarity(bytes(a), bytes(a) + a.size(), bytes(b), bytes(b) + b.size(), c);
}

uint16_t soundex(const std::string& s, const Collation* c) { return coll_soundex(bytes(s), s.size(), c); }

// The code of a first letter and three digits.
uint16_t code(char first, int d1, int d2, int d3) { return uint16_t(first | d1 << 7 | d2 << 10 | d3 << 13); }

class SoundexSimilarityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  // Undoes the database collation that the SQL function test installs, so no test depends on the
  // order they run in.
  void TearDown() override {
    test_strings_set_database(nullptr, false);
    err_clear();
  }
  const Collation* utf8_ = test_utf8_collation();
};

TEST_F(SoundexSimilarityTest, AgreesWithThePythonModel) {
  // Only the script's standard output comes through the pipe, one line for each pair of texts.
  FILE* pipe = popen(("python3 " + here() + "/soundex_similarity_oracle.py").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) lines.push_back(line);
  // The exit status is known only after the output has been read to its end. A script that stopped
  // halfway fails here, before its partial output is compared.
  ASSERT_EQ(pclose(pipe), 0) << "the Python model did not run";
  // Guards against a nearly empty word list, with which the loop below would pass having compared
  // almost nothing.
  ASSERT_GT(lines.size(), 4000u);
  int failures = 0;
  for (const std::string& l : lines) {
    std::istringstream in(l);
    std::string ha, hb;
    int sim = 0, sa = 0, sb = 0, diff = 0;
    in >> ha >> hb >> sim >> sa >> sb >> diff;
    const std::string a = unhex(ha), b = unhex(hb);
    const int got_sim = similarity(a, b, utf8_);
    const int got_sa = soundex(a, utf8_), got_sb = soundex(b, utf8_);
    // Computed from the codes just obtained, not from the model's, so a wrong code can also show
    // up as a wrong difference.
    const int got_diff = coll_soundex_difference(uint16_t(got_sa), uint16_t(got_sb));
    // The counter goes up only on a mismatch, because && skips it otherwise. The first ten are
    // printed in full; later ones are just counted and still fail the final check.
    if ((got_sim != sim || got_sa != sa || got_sb != sb || got_diff != diff) && ++failures <= 10)
      ADD_FAILURE() << ha << " / " << hb << ": similarity " << got_sim << " want " << sim << ", soundex " << got_sa
                    << "," << got_sb << " want " << sa << "," << sb << ", difference " << got_diff << " want "
                    << diff;
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(SoundexSimilarityTest, EdgeCases) {
  struct Case {
    const char* what;
    std::string a, b;
    int similarity;   // -1: not checked
    int difference;
  };
  // Both texts share their first 255 bytes and differ in every byte after them, so a similarity of
  // 100 shows that the tails were not read.
  const std::string long_a = std::string(255, 'q') + "abcdef";
  const std::string long_b = std::string(255, 'q') + "uvwxyz";
  for (const Case& c : std::vector<Case>{
           {"two empty texts", "", "", 100, 4},
           {"empty and non-empty (only the missing third digits agree)", "", "abc", 0, 1},
           {"no letters on either side", "1234 --", "#!", 0, 4},
           {"no letters against letters (two missing digits agree)", "42", "Ada", 0, 2},
           {"only the first 255 bytes count", long_a, long_b, 100, -1},
           {"equal words in other letter case", "Robert", "ROBERT", -1, 4},
           {"classic pair", "Robert", "Rupert", -1, 4},
       }) {
    TASK_TRACE(c.what);
    if (c.similarity >= 0) {
      EXPECT_EQ(similarity(c.a, c.b, utf8_), c.similarity);
    }
    // The difference counts agreeing places among the letter and three digits, from 0 to 4. "Ada"
    // is a, 3, 0, 0 and "42" has the code 0, so only the last two digits agree: 2.
    if (c.difference >= 0) {
      EXPECT_EQ(coll_soundex_difference(soundex(c.a, utf8_), soundex(c.b, utf8_)), c.difference);
    }
  }
  // Codes of the classic rules as chosen: the first letter's own class does not count (so
  // "B-b-b" takes the second b's digit), a vowel separates equal digits, h and w separate
  // as vowels do, other characters are skipped without separating, missing digits are 0.
  struct CodeCase {
    const char* text;
    uint16_t want;
  };
  // The letter fills the low 7 bits and each digit takes 3 more, 16 in all. "Robert" is 114 + 128
  // + 6144 + 24576 = 30962. In "Tymczak" c and z are adjacent and share digit 2, which counts
  // once; the a then lets k add another 2.
  for (const CodeCase& c : std::vector<CodeCase>{{"Robert", code('r', 1, 6, 3)},
                                                 {"Pfister", code('p', 1, 2, 3)},
                                                 {"Tymczak", code('t', 5, 2, 2)},
                                                 {"Ashcraft", code('a', 2, 2, 6)},
                                                 {"Lee", code('l', 0, 0, 0)},
                                                 {"B-b-b", code('b', 1, 0, 0)},
                                                 {"12 Smith", code('s', 5, 3, 0)},
                                                 {"\xc3\xa9mile", code('m', 4, 0, 0)},
                                                 {"", 0},
                                                 {"\xe4\xb8\xad 123", 0}}) {
    TASK_TRACE(c.text);
    EXPECT_EQ(soundex(c.text, utf8_), c.want);
  }
}

TEST_F(SoundexSimilarityTest, SqlFunctionsAnswerThroughTheSameRoutines) {
  // The SQL calls below pass no collation, so the one used for the expected values is installed as
  // the database's before they run.
  test_strings_set_database(utf8_, false);
  for (const char* name : {"soundex", "difference", "similar"}) {
    TASK_TRACE(name);
    // The calls below name the C++ routines directly, so this lookup is what checks that the SQL
    // names are registered.
    EXPECT_NE(bif_find_function(name), nullptr);
  }
  // Besides ordinary words, the pairs cover an empty text on either side, digits only, and a
  // multi-byte character without a Soundex letter.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Robert", "Rupert"}, {"Ashcraft", "ashcroft"}, {"", "x"}, {"123", ""}, {"\xe4\xb8\xad", "\xe4\xb8\xad"}};
  for (const auto& [a, b] : pairs) {
    TASK_TRACE(a + " / " + b);
    FunctionCall s(TYPE_INT);
    s.text_arg(a).run(bif_soundex);
    // A NULL result has no number to compare, so the test stops here before reading the value.
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(s.node()->value.i32, soundex(a, utf8_));
    FunctionCall d(TYPE_INT);
    d.text_arg(a).text_arg(b).run(bif_soundex_difference);
    ASSERT_FALSE(d.is_null());
    EXPECT_EQ(d.node()->value.i32, coll_soundex_difference(soundex(a, utf8_), soundex(b, utf8_)));
    FunctionCall m(TYPE_INT);
    m.text_arg(a).text_arg(b).run(bif_similarity);
    EXPECT_EQ(m.node()->value.i32, similarity(a, b, utf8_));
  }
  // A NULL operand must give NULL and not 0, which is the code of a text without letters.
  FunctionCall null_call(TYPE_INT);
  null_call.null_arg(TYPE_VARCHAR).run(bif_soundex);
  EXPECT_TRUE(null_call.is_null());
}

}  // namespace

}  // namespace soundex_similarity_test
