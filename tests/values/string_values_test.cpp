// String value operations: character counts and skips in multi-byte sets, trimming,
// substring by characters and bytes, concatenation, appending and buffer reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "test_string_services.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"
#include "values_test_support.h"

namespace string_values_test {

namespace {

// A collation whose bytes 0x81 to 0x9F lead two-byte characters.
Collation make_collation(bool multi) {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, false);
  if (multi)
    for (int b = 0x81; b <= 0x9F; ++b) c.class_bits[b] |= 1;
  cpt_finish(&c, false);
  return c;
}

ValueBuffer* make(const std::string& s) {
  return vbuf_new_from_bytes(s.data(), uint32_t(s.size()), nullptr);
}

class StringValuesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    live_ = test_heap_live_blocks();
    single_ = make_collation(false);
    multi_ = make_collation(true);
  }
  void TearDown() override {
    for (ExprNode* n : roots_) expr_free_tree(n);
    test_strings_set_database(nullptr, false);
    test_db_set_block_limit(0);
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }
  ExprNode* str(const char* s) { return g_default_expr_builder.new_string_literal(s); }
  ExprNode* bytes(const std::string& s) {
    return g_default_expr_builder.new_fixchar_literal(reinterpret_cast<const uint8_t*>(s.data()),
                                                      uint32_t(s.size()));
  }
  ExprNode* num(int v) { return g_default_expr_builder.new_literal_int(v, TYPE_INT, 0); }
  ExprNode* null() { return g_default_expr_builder.new_null(TYPE_STRING); }
  ExprNode* op(std::vector<ExprNode*> operands) {
    ExprNode* n = g_default_expr_builder.new_node(uint32_t(operands.size()));
    val_init_type(&n->type, TYPE_LONG_VARCHAR, 0);
    for (size_t i = 0; i < operands.size(); ++i) expr_pair(n, uint32_t(i))->operand = operands[i];
    roots_.push_back(n);
    return n;
  }

  Collation single_, multi_;
  std::vector<ExprNode*> roots_;
  long live_ = 0;
};

TEST_F(StringValuesTest, CharactersOfMultiByteValues) {
  // a, 0x81 0x40, b, 0x82 0x41, c: five characters in seven bytes.
  ValueBuffer* v = make("a\x81\x40" "b\x82\x41" "c");
  EXPECT_EQ(vbuf_char_count(v, &multi_), 5u);
  EXPECT_EQ(vbuf_char_count(v, &single_), 7u);
  EXPECT_EQ(vbuf_char_count(v, nullptr), 7u);

  ValueBufferReader r{};
  v->open_reader(&r, 0);
  EXPECT_EQ(vstream_skip_chars(&r, 2, &multi_), 3u);
  EXPECT_EQ(*r.current, 'b');
  sbuf_close(&r);

  // The database's collation decides; a lead byte cut by the end counts what is there.
  test_db_set_block_limit(heap_oversize_limit());
  test_strings_set_database(&multi_, false);
  EXPECT_EQ(vbuf_char_byte_length(v, 2), 3u);
  ValueBuffer* cut = make("a\x81");
  EXPECT_EQ(vbuf_char_byte_length(cut, 2), 2u);
  EXPECT_EQ(vbuf_char_byte_length(cut, 9), 2u);
  ref_release(cut);
  ref_release(v);
}

TEST_F(StringValuesTest, Trimming) {
  struct Case {
    std::string in, l, r, both;
  };
  std::vector<Case> cases = {
      {"  ab c  ", "ab c  ", "  ab c", "ab c"},
      {"    ", "", "", ""},
      {"", "", "", ""},
      {"x", "x", "x", "x"},
      {"\t x\t", "x\t", "\t x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.in + "]");
    ValueBuffer* v = make(c.in);
    ValueBuffer* l = vbuf_ltrim(v, &single_);
    ValueBuffer* r = vbuf_rtrim(v, &single_);
    ValueBuffer* t = vbuf_trim(v, &single_);
    EXPECT_EQ(contents(l), c.l);
    EXPECT_EQ(contents(r), c.r);
    EXPECT_EQ(contents(t), c.both);
    for (ValueBuffer* b : {v, l, r, t}) ref_release(b);
  }
  // A trail byte equal to a blank is not a blank.
  ValueBuffer* v = make("\x81 ");
  ValueBuffer* t = vbuf_trim(v, &multi_);
  EXPECT_EQ(contents(t), "\x81 ");
  ref_release(t);
  ref_release(v);
}

TEST_F(StringValuesTest, SubstringByCharacters) {
  struct Case {
    int start, length;
    std::string expect;
  };
  std::vector<Case> cases = {
      {1, 2, "he"},  {0, 2, "he"},  {-2, 5, "lo"}, {5, -2, "lo"}, {3, -3, "hel"},
      {-7, 3, "h"},  {10, 3, ""},   {2, 0, ""},    {-9, 2, ""},   {4, 100, "lo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.length));
    ExprNode* n = op({str("hello"), num(c.start), num(c.length)});
    val_substr_chars(n, nullptr);
    ASSERT_EQ(n->flags & EXPR_NULL, 0u);
    EXPECT_EQ(contents(val_buffer(n)), c.expect);
  }
  // Multi-byte: positions count characters; the result keeps whole characters.
  const std::string mb = "a\x81\x40" "b\x82\x41" "c";
  ExprNode* n = op({bytes(mb), num(2), num(3)});
  val_substr_chars(n, &multi_);
  EXPECT_EQ(contents(val_buffer(n)), "\x81\x40" "b\x82\x41");
  ExprNode* tail = op({bytes(mb), num(-2), num(2)});
  val_substr_chars(tail, &multi_);
  EXPECT_EQ(contents(val_buffer(tail)), "\x82\x41" "c");
  // A single-byte collation is walked byte by byte.
  ExprNode* plain = op({bytes(mb), num(2), num(2)});
  val_substr_chars(plain, &single_);
  EXPECT_EQ(contents(val_buffer(plain)), "\x81\x40");
  // A NULL operand gives NULL.
  ExprNode* nul = op({null(), num(1), num(1)});
  val_substr_chars(nul, nullptr);
  EXPECT_NE(nul->flags & EXPR_NULL, 0u);
}

TEST_F(StringValuesTest, SubstringByBytes) {
  ExprNode* n = op({});
  val_set_bytes(n, "abcdef", 6);
  val_substr_bytes(n, 1, 3);
  EXPECT_EQ(contents(val_buffer(n)), "bcd");
  val_substr_bytes(n, 2, 10);
  EXPECT_EQ(contents(val_buffer(n)), "d");
}

TEST_F(StringValuesTest, Concatenation) {
  struct Case {
    std::vector<const char*> parts;  // null: a NULL operand
    bool is_null;
    std::string expect;
  };
  std::vector<Case> cases = {
      {{nullptr, ""}, false, ""},
      {{nullptr, nullptr}, true, ""},
      {{"ab", nullptr, "cd"}, false, "abcd"},
      {{"", ""}, false, ""},
      {{"x", "y", "z", "w"}, false, "xyzw"},
  };
  for (const Case& c : cases) {
    std::vector<ExprNode*> ops;
    for (const char* p : c.parts) ops.push_back(p != nullptr ? str(p) : null());
    ExprNode* n = op(ops);
    val_concat(n);
    EXPECT_EQ((n->flags & EXPR_NULL) != 0, c.is_null);
    if (!c.is_null) {
      EXPECT_EQ(contents(val_buffer(n)), c.expect);
    }
  }
  // Longer than a first guess of the block: nothing is lost.
  std::string big(3000, 'k');
  ExprNode* n = op({str(big.c_str()), str("!")});
  val_concat(n);
  EXPECT_EQ(contents(val_buffer(n)), big + "!");
}

TEST_F(StringValuesTest, AppendAndPreparedBuffers) {
  ExprNode* n = op({});
  n->flags |= EXPR_NULL;
  ExprNode* nul = null();
  roots_.push_back(nul);
  val_append_value(n, nul);
  ASSERT_EQ(n->flags & EXPR_NULL, 0u);
  EXPECT_EQ(val_buffer(n)->length, 0u);
  std::string expect;
  ExprNode* piece = str("0123456789abcdefghij");
  roots_.push_back(piece);
  for (int i = 0; i < 100; ++i) {
    val_append_value(n, piece);
    expect += "0123456789abcdefghij";
  }
  EXPECT_EQ(contents(val_buffer(n)), expect);

  // A prepared buffer is reused in place when it is large enough.
  ExprNode* p = op({});
  ValueBuffer* first = val_prepare_buffer(p, 100);
  ASSERT_NE(first, nullptr);
  first->append_bytes("xyz", 3);
  EXPECT_NE(p->flags & EXPR_REUSABLE_BUFFER, 0u);
  ValueBuffer* again = val_prepare_buffer(p, 50);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->length, 0u);
  // Too small: a new block (the old one is freed).
  ValueBuffer* bigger = val_prepare_buffer(p, 5000);
  ASSERT_NE(bigger, nullptr);
  EXPECT_GE(bigger->capacity, 100u);

  // val_set_bytes cuts to the declared length unless the type is long.
  ExprNode* v = op({});
  val_init_type(&v->type, TYPE_VARCHAR, 0);
  v->type.param = 3;
  val_set_bytes(v, "abcdef", 6);
  EXPECT_EQ(contents(val_buffer(v)), "abc");
  val_init_type(&v->type, TYPE_LONG_VARCHAR, 0);
  v->type.param = 3;
  val_set_bytes(v, "abcdef", 6);
  EXPECT_EQ(contents(val_buffer(v)), "abcdef");
}

// A long value is kept whole or refused: with blocks of at most 2 KB and no paged form to
// go on in, values past the block (4 KB + 1, 64 KB, 1 MB among them) are NULL with error
// 417, never their first bytes, while values that fit come back whole; without a database
// the heap's own block limit decides the same way. tests/cache/paged_value_buffer_test.cpp
// keeps 4 KB + 1, 64 KB and 1 MB whole through the paged form.
TEST_F(StringValuesTest, SetBytesKeepsTheWholeValueOrRefusesIt) {
  ExprNode* v = op({});
  val_init_type(&v->type, TYPE_LONG_BINARY, 0);
  struct Case {
    uint32_t block_limit;
    uint32_t size;
    bool held;
  };
  const uint32_t heap_limit = heap_oversize_limit();
  const Case cases[] = {{2048, 100, true},        {2048, 2048 - 64, true},      {2048, 2049, false},
                        {2048, 4097, false},      {2048, 65536, false},         {2048, 1u << 20, false},
                        {0, heap_limit - 64, true}, {0, heap_limit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.block_limit) + " / " + std::to_string(c.size));
    test_db_set_block_limit(c.block_limit);
    std::string value(c.size, '\0');
    for (uint32_t i = 0; i < c.size; ++i) value[i] = char(i * 131 + (i >> 9));
    err_clear();
    val_set_bytes(v, value.data(), c.size);
    if (c.held) {
      EXPECT_FALSE(err_pending());
      ASSERT_FALSE(v->flags & EXPR_NULL);
      EXPECT_EQ(contents(val_buffer(v)), value);
    } else {
      EXPECT_EQ(err_current_number(), uint32_t(ERR_OUT_OF_MEMORY));
      EXPECT_TRUE(v->flags & EXPR_NULL);
      EXPECT_EQ(v->value.ptr, nullptr);
    }
  }
  err_clear();
  test_db_set_block_limit(0);
}

// Setting a node's bytes again refills its own block when nobody else holds it and it is
// big enough; a block another holder shares is left as it was.
TEST_F(StringValuesTest, SetBytesRefillsTheNodesOwnBlock) {
  ExprNode* v = op({});
  val_init_type(&v->type, TYPE_LONG_BINARY, 0);
  val_set_bytes(v, "first value", 11);
  ValueBufferCore* block = val_buffer(v);
  val_set_bytes(v, "second", 6);
  EXPECT_EQ(val_buffer(v), block);
  EXPECT_EQ(contents(val_buffer(v)), "second");
  EXPECT_FALSE(v->flags & EXPR_NULL);
  ref_add(block);  // another holder
  val_set_bytes(v, "third", 5);
  EXPECT_NE(val_buffer(v), block);
  EXPECT_EQ(contents(val_buffer(v)), "third");
  EXPECT_EQ(contents(block), "second");
  ref_release(block);
  const std::string longer(1000, 'x');
  test_db_set_block_limit(0);
  val_set_bytes(v, longer.data(), uint32_t(longer.size()));
  EXPECT_EQ(contents(val_buffer(v)), longer);
  val_set_bytes(v, nullptr, 0);
  EXPECT_EQ(val_buffer(v)->length, 0u);
  EXPECT_FALSE(v->flags & EXPR_NULL);
}

}  // namespace

}  // namespace string_values_test
