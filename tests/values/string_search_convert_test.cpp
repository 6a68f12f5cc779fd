// Pattern index (checked against Python's re on decoded text: positions count characters,
// not bytes), collated comparison and similarity, error texts by SQL code and SQLSTATE,
// character-set conversion (checked against Python's codecs) and the hooks that add or
// convert operands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "charconv_location.h"
#include "function_call.h"
#include "operator_test_support.h"
#include "runtime/dynamic_library.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "test_string_services.h"
#include "values/collation.h"
#include "values/operator_resolution.h"
#include "values/string_functions.h"
#include "values/string_values.h"
#include "values_test_support.h"

namespace string_search_convert_test {

namespace {

// Checks pattern search, comparison, similarity, error texts, character-set conversion and operand
// hooks, partly against answers computed by Python. Test texts and oracle results travel as
// hexadecimal, so arbitrary bytes survive the command line and the line-based output, with "-"
// standing for an empty text. Routine tests build a call, run it and read both the node's value
// and the pending error; hook tests build small expression trees and inspect the node that the
// hook returns. The database character set, collation and last error are shared settings that
// tests change and the fixture restores.
std::string unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lower-case digits per byte, the form Python's bytes.hex() prints, so results can be
// compared as strings. An empty input gives an empty string, not "-", and callers have to allow
// for that difference.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns the command's output, one entry per line without its line ending. A command that cannot
// start or exits with an error gives no lines at all, so a script that dies halfway does not leave
// a partial list to be taken for the full one.
std::vector<std::string> run_python(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  // A line has to fit in 4095 characters with its newline; fgets would return a longer one in
  // pieces, and each piece would become an entry of its own.
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    lines.push_back(s);
  }
  if (pclose(pipe) != 0) lines.clear();
  return lines;
}

// Besides the block count, this fixture guards the error state: each test begins with none
// pending, because many checks read the current error right after a call.
class StringSearchConvertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    type_register_builtins();
    ASSERT_EQ(dlib_add_directory(library_directory().c_str()), 1);
  }
  void SetUp() override {
    live_ = test_heap_live_blocks();
    test_db_set_block_limit(heap_oversize_limit());
    err_clear();
  }
  void TearDown() override {
    err_clear();
    // The settings are put back here and not only in the tests, since a failed ASSERT leaves a
    // test body early and would otherwise pass its character sets on to the next test.
    test_strings_set_database(nullptr, false);
    test_text_set_charsets(2, 2);
    test_text_set_last_error(nullptr);
    test_db_set_block_limit(0);
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }
  // Gives the row number of the task's current error. It says something about a call only if the
  // state was cleared before that call.
  static uint32_t error_row() { return err_row_number(err_current_state()->row); }
  const Collation* utf8_ = test_utf8_collation();
  long live_ = 0;
};

// The pattern is the first operand and the text the second. NULL is reported as -999, which no
// position can equal.
int64_t pattern_index(const std::string& pattern, const std::string& text) {
  FunctionCall call(TYPE_INT);
  call.text_arg(pattern).text_arg(text).run(bif_pattern_index);
  return call.is_null() ? -999 : call.node()->value.i32;
}

TEST_F(StringSearchConvertTest, PatternIndexAgreesWithPythonOnUtf8Text) {
  test_strings_set_database(utf8_, false);
  std::vector<std::string> lines = run_python("python3 " + here() + "/pattern_index_oracle.py");
  // Without this check an oracle that printed nothing would leave the loop empty and the test
  // would pass.
  ASSERT_GT(lines.size(), 1000u) << "the Python oracle did not run";
  int failures = 0;
  for (const std::string& line : lines) {
    // Each line has three fields: pattern and text in hexadecimal, then the expected position. An
    // empty string must be written as "-", because >> skips white space and would shift the
    // fields.
    std::istringstream in(line);
    std::string p, t;
    int64_t want;
    in >> p >> t >> want;
    const std::string pattern = unhex(p), text = unhex(t);
    const int64_t got = pattern_index(pattern, text);
    // Only the first ten mismatches are printed, but all are counted, so 25 failures give ten
    // messages and a final count of 25.
    if (got != want && ++failures <= 10)
      ADD_FAILURE() << "pattern " << pattern << " text " << text << ": got " << got << " want " << want;
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(StringSearchConvertTest, PatternIndexEdges) {
  test_strings_set_database(utf8_, false);
  {
    // A NULL on either side gives the position 0, not NULL; the similarity and comparison routines
    // further down return NULL instead.
    FunctionCall call(TYPE_INT);
    call.null_arg(TYPE_VARCHAR).text_arg("abc").run(bif_pattern_index);
    EXPECT_FALSE(call.is_null());
    EXPECT_EQ(call.node()->value.i32, 0);
  }
  {
    FunctionCall call(TYPE_INT);
    call.text_arg("%b%").null_arg(TYPE_VARCHAR).run(bif_pattern_index);
    EXPECT_EQ(call.node()->value.i32, 0);
  }
  // The position counts characters: two 3-byte characters come before the match.
  EXPECT_EQ(pattern_index("%x%", "\xe4\xb8\xad\xe6\x96\x87x"), 3);
  // "%" matches even an empty text, at position 1. An empty pattern matches only an empty text, so
  // against "a" it gives 0.
  EXPECT_EQ(pattern_index("%", ""), 1);
  EXPECT_EQ(pattern_index("", ""), 1);
  EXPECT_EQ(pattern_index("", "a"), 0);
  EXPECT_EQ(pattern_index("%[ab", "ab"), 0);  // an unterminated class matches nowhere
  EXPECT_FALSE(err_pending());
  // A long text beyond the stack scratch.
  std::string longer(3000, 'a');
  longer += "xyz";
  // The pattern has no trailing "%", so the match must reach the end of the text: 3000 letters
  // come before it, hence 3001.
  EXPECT_EQ(pattern_index("%xyz", longer), 3001);
}

// Expected similarities are worked by hand from the scoring rule: a match scores
// min(w + 1, 4) with w starting at 3 and dropping by one for each skip, and the answer is
// score * 200 / (4 * (characters of both texts)).
TEST_F(StringSearchConvertTest, CollatedComparisonAndSimilarity) {
  test_strings_set_database(utf8_, false);
  // Both loops use this struct: in the first, want is the sign of the comparison, in the second a
  // similarity from 0 to 100.
  struct Case {
    std::string a, b;
    int want;
  };
  // The strings with a NUL are built with an explicit length, since a plain literal would stop at
  // the NUL. They differ only after it, so an answer of 0 would mean that the comparison ended
  // there.
  for (const Case& c : std::vector<Case>{{"abc", "abd", -1},
                                         {"b", "a", 1},
                                         {"same", "same", 0},
                                         {"ab", "abc", -1},
                                         {"abc", "ab", 1},
                                         {"", "", 0},
                                         {std::string("a\0b", 3), std::string("a\0c", 3), -1},
                                         {"\xe4\xb8\xad", "\xe4\xb8\xae", -1},
                                         {"\xe4\xb8\xad", "z", 1}}) {
    SCOPED_TRACE(c.a + " / " + c.b);
    FunctionCall call(TYPE_INT);
    call.text_arg(c.a).text_arg(c.b).run(bif_compare_collated);
    ASSERT_FALSE(call.is_null());
    EXPECT_EQ(call.node()->value.i32, c.want);
  }
  // Division drops the remainder. "abc" and "abd" score 8, and 8 * 200 / 24 is 66; "ab" and "ba"
  // score 3, and 3 * 200 / 16 is 37. Two empty texts would divide by zero under the rule, so their
  // 100 is a case of its own.
  for (const Case& c : std::vector<Case>{{"", "", 100},
                                         {"a", "", 0},
                                         {"", "abc", 0},
                                         {"abc", "abc", 100},
                                         {"abc", "abd", 66},   // 4 + 4 of 6 characters
                                         {"abc", "xyz", 0},
                                         {"ab", "ba", 37},     // one late match scores 3
                                         {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87", 100},
                                         {std::string(700, 'q'), std::string(700, 'q'), 100},
                                         {std::string(700, 'q'), "\xe4\xb8\xad", 0}}) {
    // The trace is cut to 20 bytes so that the 700-character texts do not fill the output.
    SCOPED_TRACE(c.a.substr(0, 20) + " / " + c.b.substr(0, 20));
    FunctionCall sim(TYPE_INT);
    sim.text_arg(c.a).text_arg(c.b).run(bif_similarity);
    ASSERT_FALSE(sim.is_null());
    EXPECT_EQ(sim.node()->value.i32, c.want);
  }
  for (ExprRoutine r : {bif_similarity, bif_compare_collated}) {
    FunctionCall call(TYPE_INT);
    call.text_arg("a").null_arg(TYPE_VARCHAR).run(r);
    EXPECT_TRUE(call.is_null());
  }
}

// Lets a failed lookup show up as "<NULL>" in the comparison message instead of asking a NULL node
// for its text.
std::string text_or_null(FunctionCall& call) { return call.is_null() ? "<NULL>" : call.text(); }

TEST_F(StringSearchConvertTest, ErrorTexts) {
  // Every row with a real SQL code is found by its code and by its SQLSTATE (the first row
  // of that state), and the two paths agree with the row's own formatted text.
  int checked = 0;
  for (uint32_t n = 0; n < ERROR_TABLE_ROWS; ++n) {
    const ErrorTableRow* row = err_row(n);
    // Code 0 leads to the success row, so another row carrying 0 could not be found by its code
    // and is passed over.
    if (row->sql_code == 0 && n != ERR_SUCCESS) continue;
    ErrorState state;
    // The state has a row but no recorded arguments, which matches what a lookup by code or by
    // SQLSTATE can know.
    state.row = row;
    char want[512];
    err_format_text(&state, want, sizeof want);
    FunctionCall by_code(TYPE_LONG_VARCHAR);
    by_code.int_arg(row->sql_code).run(bif_error_text);
    ASSERT_FALSE(by_code.is_null()) << n;
    EXPECT_EQ(by_code.text(), want) << n;
    if (err_row_by_sqlstate(row->sqlstate) == row) {
      FunctionCall by_state(TYPE_LONG_VARCHAR);
      by_state.text_arg(row->sqlstate_text).run(bif_error_text_by_state);
      EXPECT_EQ(text_or_null(by_state), want) << n << " " << row->sqlstate_text;
    }
    ++checked;
  }
  // Guards against a table in which nearly every row was skipped, which would leave the loop with
  // little to prove.
  EXPECT_GT(checked, 100);
  EXPECT_NE(std::string(err_row(ERR_VALUE_OUT_OF_RANGE)->sqlstate_text), "");

  // Codes and states without a row, and operands of another length, give NULL.
  for (const std::string& s : {std::string("ZZZZZ"), std::string("2200"), std::string("220030"), std::string("")}) {
    FunctionCall call(TYPE_LONG_VARCHAR);
    call.text_arg(s).run(bif_error_text_by_state);
    EXPECT_TRUE(call.is_null()) << s;
  }
  FunctionCall unknown(TYPE_LONG_VARCHAR);
  unknown.int_arg(-999999).run(bif_error_text);
  EXPECT_TRUE(unknown.is_null());
  FunctionCall wide(TYPE_LONG_VARCHAR);
  // The low 32 bits of this value are all zero. A routine that narrowed the operand before the
  // lookup would search for code 0 and return a text where NULL is expected.
  wide.int_arg(int64_t(1) << 40, TYPE_BIGINT).run(bif_error_text);
  EXPECT_TRUE(wide.is_null());
}

TEST_F(StringSearchConvertTest, LastErrorOfTheConnection) {
  optest::run_as_task([&] {
    // Without a recorded last error: NULL.
    FunctionCall none(TYPE_LONG_VARCHAR);
    // Called without an operand, the routine reports the connection's last error instead of
    // looking up a state.
    none.run(bif_error_text_by_state);
    EXPECT_TRUE(none.is_null());
    // The text of the last error carries its recorded arguments.
    err_set1(ERR_CHARSET_NOT_SUPPORTED, "klingon-8");
    // The error is copied before err_clear, because err_current_state returns a pointer to the
    // live state. The copy has to outlive the call, as only its address is handed over.
    ErrorState last = *err_current_state();
    char want[512];
    err_format_text(&last, want, sizeof want);
    err_clear();
    test_text_set_last_error(&last);
    FunctionCall call(TYPE_LONG_VARCHAR);
    call.run(bif_error_text_by_state);
    ASSERT_FALSE(call.is_null());
    EXPECT_EQ(call.text(), want);
    // last is local to this lambda, so the pointer to it is withdrawn before it goes out of scope.
    test_text_set_last_error(nullptr);
  });
}

// ---- character-set conversion ----

struct Conversion {
  std::string text_utf8;
  // The two names stand for the same character set; they are kept apart because the registry and
  // Python can spell it differently, as with cp1252 and windows-1252.
  const char* target;         // registry name
  const char* python_target;  // codec name
};

// Runs a conversion with the source as an optional third operand; nullptr leaves it out, and the
// routine then takes the database's character set. The null flag is needed because NULL and an
// empty result both come back as an empty string.
std::string convert(const std::string& text, const std::string& target, const char* source, bool* null) {
  FunctionCall call(TYPE_LONG_BINARY);
  call.text_arg(text).text_arg(target);
  if (source != nullptr) call.text_arg(source);
  call.run(bif_charset_convert);
  *null = call.is_null();
  return call.is_null() ? std::string() : call.text();
}

TEST_F(StringSearchConvertTest, ConversionsAgreeWithPythonCodecs) {
  const std::vector<Conversion> cases = {
      {"\xc3\xa9\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80", "UTF-16LE", "utf-16-le"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "windows-1251", "cp1251"},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "KOI8-R", "koi8-r"},
      {"\xe2\x82\xac uro", "cp1252", "cp1252"},
      {"\xe2\x82\xac", "ISO-8859-15", "iso8859-15"},
      {"\xe3\x82\xa2\xe3\x82\xa4\xe3\x82\xa6", "Shift_JIS", "shift_jis"},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", "GBK", "gbk"},
      {"\xc3\x84rger", "IBM437", "cp437"},
      {"plain", "utf8", "utf-8"},
      {"", "windows-1252", "cp1252"},
  };
  // One interpreter handles all the cases, each passed as hexadecimal text, a colon and a codec
  // name. These contain nothing the shell would treat specially, so they need no quotes. The empty
  // text becomes ":cp1252", which still splits in two, and prints "-".
  std::string command = "python3 -c 'import sys\nfor a in sys.argv[1:]:\n  t, c = a.split(\":\")\n"
                        "  print(bytes.fromhex(t).decode(\"utf-8\").encode(c).hex() or \"-\")'";
  for (const Conversion& c : cases) {
    command.append(" ");
    command.append(hex(c.text_utf8));
    command.append(":");
    command.append(c.python_target);
  }
  std::vector<std::string> want = run_python(command);
  // Results are matched to cases by index, so the counts must agree before any are compared.
  ASSERT_EQ(want.size(), cases.size()) << "the Python oracle did not run";
  for (size_t i = 0; i < cases.size(); ++i) {
    bool null = true;
    // The source named by the third operand, and the database's character set by default.
    EXPECT_EQ(hex(convert(cases[i].text_utf8, cases[i].target, "UTF-8", &null)), want[i] == "-" ? "" : want[i])
        << cases[i].target;
    EXPECT_FALSE(null) << cases[i].target;
    // Only the call without a source operand needs UTF-8 as the database's character set; the
    // setting is put back at once so that the next round's explicit source is tested against
    // another default.
    test_text_set_charsets(2, CSET_UTF8);
    EXPECT_EQ(hex(convert(cases[i].text_utf8, cases[i].target, nullptr, &null)), want[i] == "-" ? "" : want[i])
        << cases[i].target;
    test_text_set_charsets(2, 2);
    EXPECT_FALSE(err_pending()) << cases[i].target;
    // And back again.
    EXPECT_EQ(convert(unhex(want[i]), "UTF-8", cases[i].target, &null), cases[i].text_utf8) << cases[i].target;
  }
}

TEST_F(StringSearchConvertTest, FixedNamesStandForServerAndDatabase) {
  test_text_set_charsets(CSET_UTF8, 2);  // server UTF-8, database windows-1252
  bool null = true;
  // database_charset as the source (the default too), server_charset as the target.
  EXPECT_EQ(convert("\xe9", "server_charset", nullptr, &null), "\xc3\xa9");
  // The fixed names are accepted in any letter case, and naming the default source explicitly
  // gives the same bytes as leaving it out.
  EXPECT_EQ(convert("\xe9", "SERVER_CHARSET", "database_charset", &null), "\xc3\xa9");
  EXPECT_EQ(convert("\xc3\xa9", "database_charset", "server_charset", &null), "\xe9");
  EXPECT_FALSE(null);
  EXPECT_FALSE(err_pending());
}

TEST_F(StringSearchConvertTest, ConversionFailures) {
  bool null = false;
  // A name that is not registered: error 14, NULL, whichever operand names it.
  convert("abc", "klingon-8", nullptr, &null);
  EXPECT_TRUE(null);
  EXPECT_EQ(error_row(), ERR_CHARSET_NOT_SUPPORTED);
  // The state is cleared after every failure, since an error left over from one call would satisfy
  // the check on the next.
  err_clear();
  convert("abc", "UTF-8", "klingon-8", &null);
  EXPECT_TRUE(null);
  EXPECT_EQ(error_row(), ERR_CHARSET_NOT_SUPPORTED);
  err_clear();
  // A name with a NUL inside, or longer than any name, names nothing.
  convert("abc", std::string("UTF-8\0x", 7), nullptr, &null);
  // The name is seven bytes long. A lookup that stopped at the NUL would see "UTF-8", find it and
  // convert without an error.
  EXPECT_TRUE(null);
  EXPECT_EQ(error_row(), ERR_CHARSET_NOT_SUPPORTED);
  err_clear();
  convert("abc", std::string(500, 'u'), nullptr, &null);
  EXPECT_TRUE(null);
  EXPECT_EQ(error_row(), ERR_CHARSET_NOT_SUPPORTED);
  err_clear();
  // Malformed input: error 12 and NULL, never bytes passed through.
  convert("ab\xff\xfe", "UTF-16LE", "UTF-8", &null);
  EXPECT_TRUE(null);
  EXPECT_EQ(error_row(), ERR_CHARSET_CONVERSION);
  err_clear();
  // A character the target lacks becomes its replacement character, without an error.
  std::string lossy = convert("a\xe4\xb8\xad", "windows-1252", "UTF-8", &null);
  EXPECT_FALSE(null);
  EXPECT_FALSE(err_pending());
  // One byte for the letter and one for the replacement: the three-byte character is replaced
  // once, not once per byte.
  EXPECT_EQ(lossy.size(), 2u);
  EXPECT_EQ(lossy[0], 'a');
  // NULL operands give NULL without an error.
  FunctionCall call(TYPE_LONG_BINARY);
  call.null_arg(TYPE_VARCHAR).text_arg("UTF-8").run(bif_charset_convert);
  EXPECT_TRUE(call.is_null());
  EXPECT_FALSE(err_pending());
}

// ---- hooks ----

ExprBuilder& b() { return g_default_expr_builder; }

// Makes an operand with a type and a declared length but no value, which is enough for hooks that
// work from the declaration. It is freed with the tree it is placed in.
ExprNode* typed(int type_code, uint16_t length) {
  ExprNode* n = b().new_node(0);
  val_init_type(&n->type, type_code, 0);
  n->type.param = length;
  return n;
}

// Builds a parent that owns the given operands, so freeing it frees them too. The routine is set
// so that a test can see whether it survives when a hook adds an operand.
ExprNode* call_of(std::vector<ExprNode*> operands) {
  ExprNode* n = b().new_node(uint32_t(operands.size()));
  val_init_type(&n->type, TYPE_LONG_VARCHAR, 0);
  for (size_t i = 0; i < operands.size(); ++i) expr_pair(n, uint32_t(i))->operand = operands[i];
  n->routine = bif_substr_chars;
  return n;
}

// Reads the operand's stored integer directly, so it suits only operands that already hold an
// integer value.
int32_t int_operand(ExprNode* n, uint32_t i) { return expr_pair(n, i)->operand->value.i32; }

// A hook may return a different node from the one it was given, so the tests go on with the
// returned node and free only that one.
TEST_F(StringSearchConvertTest, SubstrGetsItsDefaultLength) {
  // Declared length of a fixed character operand; the result becomes variable-length.
  ExprNode* s = hook_substr_default_length(nullptr, call_of({typed(TYPE_FIXCHAR, 40), optest::int_node(3)}));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->operand_count, 3u);
  EXPECT_EQ(int_operand(s, 2), 40);
  EXPECT_EQ(s->type.descriptor->type_code(), TYPE_VARCHAR);
  EXPECT_EQ(s->type.param, 40);
  EXPECT_EQ(s->routine, bif_substr_chars);
  expr_free_tree(s);
  // A long constant already evaluated: its real length.
  ExprNode* text = optest::string_node(std::string(3000, 'z'), TYPE_LONG_VARCHAR);
  // The declared length is far above the 3000 characters held, so the check below shows which of
  // the two the hook used.
  text->type.param = 32767;
  ExprNode* l = hook_substr_default_length(nullptr, call_of({text, optest::int_node(2)}));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(int_operand(l, 2), 3000);
  expr_free_tree(l);
  // Three operands stay as they are.
  ExprNode* t = call_of({typed(TYPE_VARCHAR, 10), optest::int_node(1), optest::int_node(4)});
  ExprNode* same = hook_substr_default_length(nullptr, t);
  // The same pointer comes back, so the tree is freed once, through t.
  EXPECT_EQ(same, t);
  EXPECT_EQ(int_operand(t, 2), 4);
  expr_free_tree(t);
  // The binary form converts operand 1 to long binary first.
  ExprNode* bin = hook_substr_binary(nullptr, call_of({typed(TYPE_VARCHAR, 12), optest::int_node(1)}));
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(op_type_code(expr_pair(bin, 0)->operand), TYPE_LONG_BINARY);
  // The conversion does not replace the default length: the third operand is still added.
  EXPECT_EQ(bin->operand_count, 3u);
  expr_free_tree(bin);
  ExprNode* lb = hook_to_long_binary(nullptr, call_of({typed(TYPE_VARCHAR, 12)}));
  EXPECT_EQ(op_type_code(expr_pair(lb, 0)->operand), TYPE_LONG_BINARY);
  expr_free_tree(lb);
}

// A missing start operand is added as 0, which LOCATE treats like the first character. The hook
// also looks at the declared length of the text: at 254 the EXPR_KEEP_NULL flag stays clear, at
// 255 it is set. A call that already has three operands is returned as it is.
TEST_F(StringSearchConvertTest, LocateGetsItsStart) {
  ExprNode* n = hook_locate_operands(nullptr, call_of({typed(TYPE_VARCHAR, 254), typed(TYPE_VARCHAR, 3)}));
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(n->operand_count, 3u);
  EXPECT_EQ(int_operand(n, 2), 0);
  EXPECT_EQ(n->flags & EXPR_KEEP_NULL, 0u);
  expr_free_tree(n);
  ExprNode* wide = hook_locate_operands(nullptr, call_of({typed(TYPE_VARCHAR, 255), typed(TYPE_VARCHAR, 3)}));
  EXPECT_NE(wide->flags & EXPR_KEEP_NULL, 0u);
  expr_free_tree(wide);
  ExprNode* three = call_of({typed(TYPE_VARCHAR, 10), typed(TYPE_VARCHAR, 3), optest::int_node(5)});
  EXPECT_EQ(hook_locate_operands(nullptr, three), three);
  EXPECT_EQ(int_operand(three, 2), 5);
  expr_free_tree(three);
}

}  // namespace

}  // namespace string_search_convert_test
