// String functions over single-byte, double-byte and UTF-8 collations: a table of cases
// per routine, and a code-point model that checks character counting on generated UTF-8
// texts (the model works on decoded code points, never on the routines' byte walks).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "function_call.h"
#include "test_string_services.h"
#include "values/collation.h"
#include "values/aggregate_functions.h"
#include "values/string_functions.h"
#include "values_test_support.h"

namespace string_functions_test {

namespace {

// Runs the string routines on hand-built call nodes and compares the value left in each node with
// an expected one. The routines receive no collation as an operand: a test installs one through
// the fixture's use(), and the same bytes can then give another answer. Fixed tables cover
// single-byte and double-byte texts, a random run covers UTF-8, and the last test covers the hooks
// that narrow a node's declared result length. The fixture compares heap block counts around each
// test, so a routine that loses a buffer fails even when its answer is right.
Collation make_collation(int kind) {  // 0 single-byte, 1 double-byte (0x81-0x9F lead), 2 UTF-8
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, false);
  if (kind == 1)
    for (int b = 0x81; b <= 0x9F; ++b) c.class_bits[b] |= 1;
  if (kind == 2) {
    // The number put into a lead byte's class bits is the count of bytes that follow it. For
    // example 0xE4 gets 2, so E4 B8 AD is stepped over as one character of three bytes.
    for (int b = 0xC0; b <= 0xDF; ++b) c.class_bits[b] |= 1;
    for (int b = 0xE0; b <= 0xEF; ++b) c.class_bits[b] |= 2;
    for (int b = 0xF0; b <= 0xF7; ++b) c.class_bits[b] |= 3;
  }
  cpt_finish(&c, false);
  return c;
}

// The model cuts and joins whole code points and encodes only the finished answer, so an expected
// text cannot end inside a character.
std::string enc(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += utf8(c);
  return out;
}

// Owns the three collations because use() passes on only a pointer; they have to stay alive for as
// long as a routine may read them.
class StringFunctionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    // The count is a baseline, not zero: blocks already held before the test, such as those from
    // type registration, must not be taken for leaks.
    live_ = test_heap_live_blocks();
    test_db_set_block_limit(heap_oversize_limit());
  }
  void TearDown() override {
    // The installed collation is a member of this fixture, so the pointer is dropped before the
    // fixture is destroyed.
    test_strings_set_database(nullptr, false);
    test_db_set_block_limit(0);
    // By now the calls built in the test body have gone out of scope, so a higher count means that
    // some block had no owner left to free it.
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }
  // The second argument is blank padding, which stays off throughout these tests.
  void use(const Collation* c) { test_strings_set_database(c, false); }

  Collation single_ = make_collation(0), dbcs_ = make_collation(1), utf8_ = make_collation(2);
  long live_ = 0;
};

// Builds one call, runs it and returns its text. Texts come before integers unless ints_first is
// set, which INSERT needs because its position precedes its strings. A NULL result comes back as
// "<NULL>", so it cannot pass for an expected empty string.
std::string text_of(ExprRoutine r, std::vector<std::string> texts, std::vector<int64_t> ints = {},
                    bool ints_first = false, bool* null = nullptr) {
  FunctionCall call(TYPE_LONG_VARCHAR);
  if (ints_first)
    for (int64_t i : ints) call.int_arg(i);
  for (auto& t : texts) call.text_arg(t);
  if (!ints_first)
    for (int64_t i : ints) call.int_arg(i);
  call.run(r);
  if (null != nullptr) *null = call.is_null();
  return call.is_null() ? std::string("<NULL>") : call.text();
}

// Integer counterpart of text_of, with operands in the order texts, then integers. NULL is
// reported as -999; the real results expected from these routines are zero or positive, so the two
// cannot be confused.
int64_t int_of_call(ExprRoutine r, std::vector<std::string> texts, std::vector<int64_t> ints = {}) {
  FunctionCall call(TYPE_INT);
  for (auto& t : texts) call.text_arg(t);
  for (int64_t i : ints) call.int_arg(i);
  call.run(r);
  return call.is_null() ? -999 : call.node()->value.i32;
}

TEST_F(StringFunctionsTest, DoubleByteTableCountsCharacters) {
  // x = a, 0x81 0x40, b, 0x82 0x41, c: five characters in seven bytes.
  const std::string x = "a\x81\x40" "b\x82\x41" "c";
  // Operands are passed as texts first, then ints, which fits the routines in this table; INSERT
  // takes its position first and is checked after the loop.
  struct Case {
    const Collation* coll;
    ExprRoutine routine;
    std::vector<std::string> texts;
    std::vector<int64_t> ints;
    std::string want;
  };
  const Collation* d = &dbcs_;
  const Collation* s = &single_;
  // Many rows repeat a call under both collations. LEFT(x, 2) takes "a" and the pair 81 40 under
  // the double-byte table, but only "a" and 81 under the single-byte one. SUBSTR(2, 3) by
  // characters gives five bytes, by bytes only three. A start of -2 counts from the end: of five
  // characters it begins at the fourth, 82 41. Negative counts act as zero, and counts beyond the
  // text return all of it.
  std::vector<Case> cases = {
      {d, bif_left, {x}, {2}, "a\x81\x40"},
      {s, bif_left, {x}, {2}, "a\x81"},
      {d, bif_left, {x}, {-3}, ""},
      {d, bif_left, {x}, {99}, x},
      {d, bif_right, {x}, {2}, "\x82\x41" "c"},
      {s, bif_right, {x}, {2}, "\x41" "c"},
      {d, bif_right, {x}, {0}, ""},
      {d, bif_right, {x}, {50}, x},
      {d, bif_substr_chars, {x}, {2, 3}, "\x81\x40" "b\x82\x41"},
      {d, bif_substr_chars, {x}, {-2, 2}, "\x82\x41" "c"},
      {s, bif_substr_chars, {x}, {2, 3}, "\x81\x40" "b"},
      {d, bif_substr_bytes, {x}, {2, 3}, "\x81\x40" "b"},
      {d, bif_repeat, {"\x81\x40"}, {3}, "\x81\x40\x81\x40\x81\x40"},
      {d, bif_repeat, {"ab"}, {0}, ""},
      {d, bif_repeat, {"ab"}, {-4}, ""},
      // 0x81 0x61 is one character whose trail byte is 'a': it is not upper-cased.
      {d, bif_upper, {"ab\x81\x61" "c"}, {}, "AB\x81\x61" "C"},
      {d, bif_lower, {"AB\x81\x41" "C"}, {}, "ab\x81\x41" "c"},
      {s, bif_upper, {"ab\x81\x61"}, {}, "AB\x81\x41"},
      // A search must not match across a character: 0x40 'b' starts inside 0x81 0x40.
      {d, bif_replace, {x, "\x40" "b", "Z"}, {}, x},
      {s, bif_replace, {x, "\x40" "b", "Z"}, {}, "a\x81" "Z\x82\x41" "c"},
      {d, bif_replace, {"abcabc", "bc", "\x81\x40"}, {}, "a\x81\x40" "a\x81\x40"},
      {d, bif_replace, {"aaaa", "aa", "b"}, {}, "bb"},
      {d, bif_replace, {"abc", "", "zz"}, {}, "abc"},
      {d, bif_ltrim, {"  \x81\x40 "}, {}, "\x81\x40 "},
      {d, bif_rtrim, {"  \x81\x40 "}, {}, "  \x81\x40"},
      {d, bif_trim, {"  \x81\x40 "}, {}, "\x81\x40"},
      {d, bif_trim, {"   "}, {}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The collation can change from row to row, so it is installed again before each call.
    use(c.coll);
    EXPECT_EQ(text_of(c.routine, c.texts, c.ints), c.want) << "case " << i;
  }
  use(d);
  // INSERT(position, string, insertion): the position counts characters.
  EXPECT_EQ(text_of(bif_insert_string, {x, "XY"}, {2}, true), "a\x81\x40" "XYb\x82\x41" "c");
  // Positions out of range are clamped, not refused: -7 puts the insertion in front, and 40
  // appends it because x has only five characters.
  EXPECT_EQ(text_of(bif_insert_string, {x, "XY"}, {-7}, true), "XY" + x);
  EXPECT_EQ(text_of(bif_insert_string, {x, "XY"}, {40}, true), x + "XY");
  use(s);
  // Here position 2 counts bytes, so the insertion falls between 0x81 and 0x40, which the
  // double-byte table would keep together.
  EXPECT_EQ(text_of(bif_insert_string, {x, "XY"}, {2}, true), "a\x81" "XY\x40" "b\x82\x41" "c");
}

TEST_F(StringFunctionsTest, DoubleByteCountsAndSearches) {
  // The literal is broken after \x40 and \x41 because b and c are hexadecimal digits and would
  // otherwise be read as part of the escape.
  const std::string x = "a\x81\x40" "b\x82\x41" "c";
  use(&dbcs_);
  EXPECT_EQ(int_of_call(bif_char_length, {x}), 5);
  EXPECT_EQ(int_of_call(bif_byte_length, {x}), 7);
  EXPECT_EQ(int_of_call(bif_char_count_collated, {x}), 5);
  // Positions start at 1 and count characters: b is the fourth byte of x but its third character.
  // Zero means not found.
  EXPECT_EQ(int_of_call(bif_locate, {x, "b"}, {0}), 3);
  EXPECT_EQ(int_of_call(bif_locate, {x, "\x82\x41"}, {0}), 4);
  EXPECT_EQ(int_of_call(bif_locate, {x, "\x40"}, {0}), 0);  // only a trail byte
  // The start is inclusive: c is character 5 and is still found from 5, while the next line starts
  // at 2 and so misses the a at 1.
  EXPECT_EQ(int_of_call(bif_locate, {x, "c"}, {5}), 5);
  EXPECT_EQ(int_of_call(bif_locate, {x, "a"}, {2}), 0);
  EXPECT_EQ(int_of_call(bif_locate, {x, ""}, {0}), 1);
  EXPECT_EQ(int_of_call(bif_locate, {x, "zz"}, {0}), 0);
  EXPECT_EQ(int_of_call(bif_locate, {"ab", "abc"}, {0}), 0);
  // POSITION takes the sought string first, the reverse of LOCATE's operand order.
  EXPECT_EQ(int_of_call(bif_position, {"\x82\x41", x}), 4);
  EXPECT_EQ(int_of_call(bif_ascii, {"\x81\x40"}), -999);  // lead byte of a double-byte character
  EXPECT_EQ(int_of_call(bif_ascii, {"Ab"}), 65);
  EXPECT_EQ(int_of_call(bif_ascii, {""}), 0);
  use(&single_);
  EXPECT_EQ(int_of_call(bif_char_length, {x}), 7);
  EXPECT_EQ(int_of_call(bif_locate, {x, "\x40"}, {0}), 3);
  EXPECT_EQ(int_of_call(bif_ascii, {"\x81\x40"}), 0x81);
}

TEST_F(StringFunctionsTest, NullsAndClamps) {
  use(&single_);
  {
    // bif_ascii turns a NULL operand into 0, the same answer as for an empty string, whereas
    // REPLACE and LEFT below return NULL.
    FunctionCall call(TYPE_INT);
    call.null_arg(TYPE_VARCHAR).run(bif_ascii);
    EXPECT_FALSE(call.is_null());
    EXPECT_EQ(call.node()->value.i32, 0);
  }
  // Codes outside 0 to 255 give NULL and are not reduced to a byte; 256 is the first one refused,
  // and 255 below is the last accepted.
  for (int64_t code : {256, -1, 1000}) {
    FunctionCall call(TYPE_VARCHAR, 1);
    call.int_arg(code).run(bif_char);
    EXPECT_TRUE(call.is_null()) << code;
  }
  {
    FunctionCall call(TYPE_VARCHAR, 1);
    call.int_arg(255).run(bif_char);
    EXPECT_EQ(call.text(), "\xFF");
  }
  // A negative count gives an empty string, not NULL, so the expected length is the larger of n
  // and 0.
  for (int64_t n : {-5, 0, 3, 600}) {
    FunctionCall call(TYPE_LONG_VARCHAR);
    call.int_arg(n).run(bif_space);
    ASSERT_FALSE(call.is_null()) << n;
    EXPECT_EQ(call.text(), std::string(size_t(std::max<int64_t>(n, 0)), ' '));
  }
  {
    FunctionCall call(TYPE_LONG_VARCHAR);
    call.null_arg(TYPE_VARCHAR).text_arg("x").text_arg("y").run(bif_replace);
    EXPECT_TRUE(call.is_null());
  }
  {
    FunctionCall call(TYPE_LONG_VARCHAR);
    call.text_arg("abc").null_arg(TYPE_INT).run(bif_left);
    EXPECT_TRUE(call.is_null());
  }
  // A long result grows past its first block.
  std::string big = text_of(bif_repeat, {"0123456789"}, {300});
  EXPECT_EQ(big.size(), 3000u);
  EXPECT_EQ(big.substr(2990), "0123456789");
  // The same node evaluated again replaces its value and keeps no old buffer.
  FunctionCall call(TYPE_LONG_VARCHAR);
  call.text_arg("abcdef").int_arg(2);
  // This run leaves "ab" in the node. The second run must end with "ef", and the block count in
  // TearDown shows whether the first buffer was released.
  call.run(bif_left);
  call.run(bif_right);
  EXPECT_EQ(call.text(), "ef");
}

TEST_F(StringFunctionsTest, Utf8AgreesWithCodePointModel) {
  use(&utf8_);
  // The fixed seed repeats the same rounds on every run, so a failure can be reproduced from its
  // trace.
  std::mt19937 rng(1405);
  // The alphabet has encodings of one, two, three and four bytes. U+00E9 and U+00C9 are a pair
  // that differs in case, which shows that upper-casing leaves letters outside ASCII alone.
  const char32_t alphabet[] = {U'a', U'b', U' ', U'\u00E9', U'\u00C9', U'\u4E2D', U'\u6587', U'\U0001F600'};
  auto gen = [&](int max) {
    std::u32string s;
    int n = int(rng() % uint32_t(max + 1));
    for (int i = 0; i < n; ++i) s += alphabet[rng() % 8];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    std::u32string a = gen(9), b = gen(2), r = gen(2);
    // The range is -2 to 10 while a has at most 9 characters, so negative counts and counts beyond
    // the end both occur.
    int64_t n = int64_t(rng() % 13) - 2;
    // The routines clamp a count to the text; the model does the same, so with four characters -2
    // becomes 0 and 10 becomes 4.
    size_t k = size_t(std::clamp<int64_t>(n, 0, int64_t(a.size())));
    SCOPED_TRACE(enc(a) + " | " + enc(b) + " | " + std::to_string(n));
    EXPECT_EQ(int_of_call(bif_char_length, {enc(a)}), int64_t(a.size()));
    EXPECT_EQ(int_of_call(bif_byte_length, {enc(a)}), int64_t(enc(a).size()));
    EXPECT_EQ(text_of(bif_left, {enc(a)}, {n}), enc(a.substr(0, k)));
    EXPECT_EQ(text_of(bif_right, {enc(a)}, {n}), enc(a.substr(a.size() - k)));
    EXPECT_EQ(text_of(bif_insert_string, {enc(a), enc(b)}, {n}, true),
              enc(a.substr(0, k) + b + a.substr(k)));
    size_t at = b.empty() ? 0 : a.find(b);
    EXPECT_EQ(int_of_call(bif_locate, {enc(a), enc(b)}, {0}), at == std::u32string::npos ? 0 : int64_t(at) + 1);
    int64_t start = int64_t(rng() % 6);
    // Starts of 0 and 1 both mean the first character; a start of 3 is index 2 in the model.
    size_t from = size_t(start > 0 ? start - 1 : 0);
    size_t at2 = from > a.size() ? std::u32string::npos : a.find(b, from);
    // An empty search string gives 1 whatever the start, even beyond the end of the text, so it is
    // decided before the model's own search result is used.
    int64_t want2 = b.empty() ? 1 : (at2 == std::u32string::npos ? 0 : int64_t(at2) + 1);
    EXPECT_EQ(int_of_call(bif_locate, {enc(a), enc(b)}, {start}), want2);
    std::u32string replaced;
    if (b.empty()) {
      replaced = a;
    } else {
      size_t p = 0;
      // The search resumes after each match, so matches do not overlap and inserted text is not
      // searched again. With a = "aaa", b = "aa" and r = "b", p moves to 2 and the rest is copied,
      // giving "ba".
      for (size_t q; (q = a.find(b, p)) != std::u32string::npos; p = q + b.size()) replaced += a.substr(p, q - p) + r;
      replaced += a.substr(p);
    }
    EXPECT_EQ(text_of(bif_replace, {enc(a), enc(b), enc(r)}), enc(replaced));
    // The model handles positive starts only. The start is 1-based, and one past the end must give
    // an empty text; the size check also keeps substr from throwing.
    if (n >= 1) {
      EXPECT_EQ(text_of(bif_substr_chars, {enc(a)}, {n, 2}),
                enc(size_t(n - 1) < a.size() ? a.substr(size_t(n - 1), 2) : U""));
    }
    std::u32string up;
    for (char32_t c : a) up += (c >= U'a' && c <= U'z') ? c - 32 : c;
    EXPECT_EQ(text_of(bif_upper, {enc(a)}), enc(up));
  }
}

// The SUBSTR hook may shorten the declared result when the length operand is constant: the new
// length is the smaller of the declared one and the operand's magnitude, so -7 gives 7, and 90
// against a declared 4 stays 4. A fixed or long type turns into its variable-length form along
// with it.
TEST_F(StringFunctionsTest, ConstantLengthHooks) {
  struct Case {
    const Collation* coll;
    int node_type;
    uint16_t declared;
    int64_t n;
    bool constant;
    int want_type;
    uint16_t want_length;
  };
  const Collation* s = &single_;
  const Collation* d = &dbcs_;
  std::vector<Case> cases = {
      {s, TYPE_FIXCHAR, 40, 5, true, TYPE_VARCHAR, 5},
      {s, TYPE_VARCHAR, 40, -7, true, TYPE_VARCHAR, 7},
      {s, TYPE_VARCHAR, 4, 90, true, TYPE_VARCHAR, 4},
      {s, TYPE_LONG_BINARY, 32767, 12, true, TYPE_BINARY, 12},
      {s, TYPE_VARCHAR, 40, 5, false, TYPE_VARCHAR, 40},
      {d, TYPE_VARCHAR, 40, 5, true, TYPE_VARCHAR, 40},  // characters may take more bytes
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    use(c.coll);
    FunctionCall call(c.node_type, c.declared);
    call.text_arg("abc").int_arg(1).int_arg(c.n);
    // The run serves to get the built node with its operands; the hook is then called on it
    // directly.
    ExprNode* node = call.run(bif_eval_nothing);
    // Only the length operand is marked constant. The start stays unmarked, and the hook narrows
    // the type all the same.
    if (c.constant) expr_pair(node, 2)->operand->flags |= EXPR_CONSTANT;
    hook_substr_constant_length(nullptr, node);
    EXPECT_EQ(node->type.descriptor->type_code(), c.want_type) << i;
    EXPECT_EQ(node->type.param, c.want_length) << i;
  }
  use(s);
  for (int64_t n : {0, 1, 500, 40000}) {
    FunctionCall call(TYPE_VARCHAR, 80);
    call.text_arg("abc").int_arg(n);
    ExprNode* node = call.run(bif_eval_nothing);
    expr_pair(node, 1)->operand->flags |= EXPR_CONSTANT;
    hook_left_constant_length(nullptr, node);
    // Unlike the SUBSTR hook, this one takes a constant from 1 to 32767 even when it exceeds the
    // declared length: 500 replaces 80. For 0 and 40000 the declaration stays as it was.
    EXPECT_EQ(node->type.param, n >= 1 && n <= 32767 ? uint16_t(n) : 80) << n;
  }
}

}  // namespace

}  // namespace string_functions_test
