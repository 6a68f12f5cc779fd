// Integer, floating and decimal types: row and stream forms, stored comparisons and keys,
// conversion steps with their range checks, host binding and sending.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "byte_frames.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "test_string_services.h"
#include "values/byte_stream.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/numeric_types.h"
#include "values/packed_decimal.h"
#include "values/row_frame.h"
#include "values/string_types.h"
#include "values_test_support.h"

namespace {

using Frame = ShortRowFrame;

class Stream : public ByteStream {
 public:
  std::vector<uint8_t> data;
  size_t at = 0;
  int read(void* bytes, size_t n) override {
    if (at + n > data.size()) return 0;
    std::memcpy(bytes, data.data() + at, n);
    at += n;
    return 1;
  }
  void write(const void* bytes, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), p, p + n);
  }
  void write_counted(const void* bytes, size_t n) override {
    data.push_back(uint8_t(n));
    write(bytes, n);
  }
};

class NumericStorage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    live_ = test_heap_live_blocks();
    err_clear();
  }
  void TearDown() override {
    // Every node is in the list: each is freed once, without its operands.
    for (ExprNode* n : nodes_)
      for (uint32_t i = 0; i < n->operand_count; ++i) expr_pair(n, i)->operand = nullptr;
    for (ExprNode* n : nodes_) expr_free_tree(n);
    test_strings_set_connection(nullptr);
    err_clear();
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }
  ExprNode* node(int code, int p = -1, int s = 0) {
    ExprNode* n = g_default_expr_builder.new_node(1);
    val_init_type(&n->type, code, 0);
    n->type.descriptor->init_params(&n->type);
    if (p >= 0) n->type.param = type_param_decimal(p, s);
    n->flags |= EXPR_NULL;
    nodes_.push_back(n);
    return n;
  }
  ExprNode* decimal(const char* text, int p = 30, int s = 6) {
    ExprNode* n = node(TYPE_DECIMAL, p, s);
    DecBuffer v;
    EXPECT_TRUE(dec_parse(text, 0, v.get(), 60));
    // The decimal literal carries its precision and scale in the length argument.
    n->type.descriptor->set_literal(n, v.get(), n->type.param);
    return n;
  }
  std::string text(ExprNode* n) {
    char buf[200];
    dec_to_text(static_cast<const PackedDecimal*>(n->value.ptr), buf, sizeof buf - 1);
    return buf;
  }

  std::vector<ExprNode*> nodes_;
  long live_ = 0;
};

TEST_F(NumericStorage, FixedWidthRowsStreamsAndStoredKeys) {
  struct Case {
    int code;
    ValueSlot a, b;  // a < b
    uint32_t width;
  };
  auto slot_i = [](int64_t v) { ValueSlot s{}; s.i64 = v; return s; };
  auto slot_d = [](double v) { ValueSlot s{}; s.f64 = v; return s; };
  auto slot_f = [](float v) { ValueSlot s{}; s.f32 = v; return s; };
  std::vector<Case> cases = {
      {TYPE_TINYINT, slot_i(3), slot_i(200), 1},        {TYPE_SMALLINT, slot_i(-5), slot_i(7), 2},
      {TYPE_UNSIGNED_SMALLINT, slot_i(5), slot_i(60000), 2},
      {TYPE_INT, slot_i(-70000), slot_i(3), 4},         {TYPE_UNSIGNED_INT, slot_i(1), slot_i(4000000000), 4},
      {TYPE_BIGINT, slot_i(INT64_MIN), slot_i(-1), 8},   {TYPE_REAL, slot_f(-2.5f), slot_f(1e-3f), 4},
      {TYPE_DOUBLE, slot_d(-1e300), slot_d(-1e-300), 8},
  };
  Frame frame;
  uint8_t row[16];
  frame.data = row;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const TypeDescriptor* d = type_descriptor_for(c.code);
    ExprNode* a = node(c.code);
    ExprNode* b = node(c.code);
    a->value = c.a;
    b->value = c.b;
    a->flags &= ~EXPR_NULL;
    EXPECT_EQ(d->max_stored_size(0), c.width);
    EXPECT_EQ(d->write_row(b, &frame), c.width);
    EXPECT_EQ(d->skip_row(&frame, 0), c.width);
    EXPECT_EQ(d->compare_stored(&a->value, &frame), TYPE_CMP_LESS);
    EXPECT_EQ(d->compare_stored(&b->value, &frame), TYPE_CMP_EQUAL);
    uint8_t k1[16], k2[16];
    uint32_t n1 = d->key_prefix_stored(k1, sizeof k1, &frame);
    uint32_t n2 = d->key_prefix(k2, sizeof k2, b);
    EXPECT_EQ(std::vector<uint8_t>(k1, k1 + n1), std::vector<uint8_t>(k2, k2 + n2));
    ExprNode* back = node(c.code);
    EXPECT_EQ(d->read_row(back, &frame), c.width);
    EXPECT_EQ(back->flags & EXPR_NULL, 0u);
    EXPECT_EQ(d->compare(&back->value, &b->value), TYPE_CMP_EQUAL);
    Stream st;
    EXPECT_EQ(d->write_stream(a, &st), 1);
    EXPECT_EQ(st.data.size(), d->stream_size(a));
    ExprNode* again = node(c.code);
    EXPECT_EQ(d->read_stream(again, &st), 1);
    EXPECT_EQ(d->compare(&again->value, &a->value), TYPE_CMP_EQUAL);
  }
}

TEST_F(NumericStorage, ChainStepsAndRangeErrors) {
  struct Case {
    int from, to;
    int64_t value;
    bool fits;
    int64_t expect;
  };
  std::vector<Case> cases = {
      {TYPE_INT, TYPE_SMALLINT, 70000, false, 0},  {TYPE_INT, TYPE_SMALLINT, -32768, true, -32768},
      {TYPE_SMALLINT, TYPE_INT, -3, true, -3},      {TYPE_BIGINT, TYPE_INT, int64_t{1} << 31, false, 0},
      {TYPE_BIGINT, TYPE_INT, -(int64_t{1} << 31), true, -(int64_t{1} << 31)},
      {TYPE_TINYINT, TYPE_BIT, 2, false, 0},        {TYPE_UNSIGNED_INT, TYPE_UNSIGNED_SMALLINT, 65536, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to) + " " + std::to_string(c.value));
    for (bool implicit : {false, true}) {
      err_clear();
      ExprNode* op = node(c.from);
      op->value.i64 = 0;
      ExprNode* tmp = node(c.from);
      tmp->value.i64 = c.value;
      // Narrow the test value to the operand's width as its type holds it.
      op->value = tmp->value;
      op->flags = (op->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      ExprNode* conv = node(c.to);
      expr_pair(conv, 0)->operand = op;
      if (implicit) conv->flags |= EXPR_IMPLICIT_CONVERSION;
      const TypeDescriptor* from = type_descriptor_for(c.from);
      if (type_promotion_steps(c.from, c.to) == 1)
        from->setup_promotion(conv);
      else
        type_descriptor_for(c.to)->setup_demotion(conv);
      ASSERT_EQ(conv->routine, &num_eval_chain_step);
      conv->routine(conv);
      if (c.fits) {
        EXPECT_EQ(conv->flags & EXPR_NULL, 0u);
        ExprNode* expect = node(c.to);
        expect->value.i64 = c.expect;
        EXPECT_EQ(conv->type.descriptor->compare(&conv->value, &expect->value), TYPE_CMP_EQUAL);
      } else {
        EXPECT_NE(conv->flags & EXPR_NULL, 0u);
        EXPECT_EQ(err_current_number(), implicit ? uint32_t(ERR_SUCCESS) : uint32_t(ERR_VALUE_OUT_OF_RANGE));
      }
    }
  }
  // A bigint to decimal takes the constant's digits; a decimal to bigint cuts the fraction.
  ExprNode* big = node(TYPE_BIGINT);
  big->value.i64 = -1234567;
  big->flags = (big->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  ExprNode* dec = node(TYPE_DECIMAL);
  expr_pair(dec, 0)->operand = big;
  type_descriptor_for(TYPE_BIGINT)->setup_promotion(dec);
  EXPECT_EQ(type_param_precision(dec->type.param), 7);
  dec->routine(dec);
  EXPECT_EQ(text(dec), "-1234567");
  ExprNode* frac = decimal("-98.76");
  ExprNode* back = node(TYPE_BIGINT);
  expr_pair(back, 0)->operand = frac;
  type_descriptor_for(TYPE_BIGINT)->setup_demotion(back);
  back->routine(back);
  EXPECT_EQ(back->value.i64, -98);
  ExprNode* huge = decimal("1e25", 40, 0);
  ExprNode* over = node(TYPE_BIGINT);
  expr_pair(over, 0)->operand = huge;
  type_descriptor_for(TYPE_BIGINT)->setup_demotion(over);
  over->routine(over);
  EXPECT_NE(over->flags & EXPR_NULL, 0u);
}

TEST_F(NumericStorage, DoubleHostValuesAndSending) {
  ExprNode* d = node(TYPE_DOUBLE);
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    err_clear();
    HostValueRecord host{&bad, 8, TYPE_DOUBLE};
    EXPECT_EQ(d->type.descriptor->bind_host(d, reinterpret_cast<void**>(&host)), 0);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
  }
  err_clear();
  double good = 2.5;
  HostValueRecord host{&good, 8, TYPE_DOUBLE};
  EXPECT_EQ(d->type.descriptor->bind_host(d, reinterpret_cast<void**>(&host)), 1);
  EXPECT_EQ(d->value.f64, 2.5);

  RecordingChannel channel;
  TestConnectionState conn;
  conn.channel = &channel;
  test_strings_set_connection(&conn);
  struct Case {
    int code;
    int64_t value;
    uint32_t size;
  };
  for (Case c : {Case{TYPE_TINYINT, 7, 1}, Case{TYPE_SMALLINT, -2, 2}, Case{TYPE_UNSIGNED_INT_ALT, 9, 4},
                 Case{TYPE_BIGINT, -3, 8}}) {
    ExprNode* n = node(c.code);
    n->value.i64 = c.value;
    n->type.descriptor->send_value(test_strings_connection(), n, 0, c.code);
    EXPECT_EQ(channel.put_type, c.code);
    EXPECT_EQ(channel.put_size, c.size);
    EXPECT_EQ(std::memcmp(channel.put_bytes.data(), &n->value, c.size), 0);
  }
  ExprNode* rowid = node(TYPE_ROW_ID);
  channel.put_type = -1;
  EXPECT_EQ(rowid->type.descriptor->send_value(test_strings_connection(), rowid, 0, TYPE_ROW_ID), 0);
  EXPECT_EQ(channel.put_type, -1);
}

TEST_F(NumericStorage, DecimalRowsStreamsAndAssignment) {
  // Writing 1.235 into a column of scale 2 stores 1.24; -1.235 stores -1.24.
  Frame frame;
  uint8_t row[64];
  frame.data = row;
  const TypeDescriptor* d = type_descriptor_for(TYPE_DECIMAL);
  for (auto [in, out] : {std::pair<const char*, const char*>{"1.235", "1.24"}, {"-1.235", "-1.24"}}) {
    ExprNode* v = decimal(in, 10, 2);
    uint32_t n = d->write_row(v, &frame);
    EXPECT_EQ(n, d->stored_size(v));
    EXPECT_EQ(d->skip_row(&frame, 0), n);
    ExprNode* back = node(TYPE_DECIMAL, 10, 2);
    EXPECT_EQ(d->read_row(back, &frame), n);
    EXPECT_EQ(text(back), out);
    EXPECT_EQ(d->compare_stored(&back->value, &frame), TYPE_CMP_EQUAL);
    uint8_t k1[32], k2[32];
    uint32_t n1 = d->key_prefix_stored(k1, sizeof k1, &frame);
    uint32_t n2 = d->key_prefix(k2, sizeof k2, back);
    EXPECT_EQ(std::vector<uint8_t>(k1, k1 + n1), std::vector<uint8_t>(k2, k2 + n2));
  }
  EXPECT_EQ(d->max_stored_size(type_param_decimal(5, 0)), 5);

  // Streams carry the value unrounded.
  ExprNode* v = decimal("123.456789", 30, 2);
  Stream st;
  EXPECT_EQ(d->write_stream(v, &st), 1);
  EXPECT_EQ(st.data.size(), d->stream_size(v));
  ExprNode* back = node(TYPE_DECIMAL, 30, 2);
  EXPECT_EQ(d->read_stream(back, &st), 1);
  EXPECT_EQ(text(back), "123.456789");
  EXPECT_EQ(d->hash(back), d->hash(v));

  // Assigning 12345.6 to precision 4, scale 1 is out of range.
  ExprNode* target = node(TYPE_DECIMAL, 4, 1);
  d->assign(target, decimal("12345.6"));
  EXPECT_NE(target->flags & EXPR_NULL, 0u);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
  err_clear();
  ExprNode* fits = node(TYPE_DECIMAL, 6, 1);
  d->assign(fits, decimal("12345.64"));
  EXPECT_EQ(fits->flags & EXPR_NULL, 0u);
  EXPECT_EQ(text(fits), "12345.6");
  // An integer source becomes its decimal.
  ExprNode* i = node(TYPE_INT);
  i->value.i32 = -42;
  i->flags &= ~EXPR_NULL;
  ExprNode* from_int = node(TYPE_DECIMAL, 10, 2);
  d->convert(from_int, i);
  EXPECT_EQ(text(from_int), "-42");
}

TEST_F(NumericStorage, DecimalHostFormsAndSending) {
  const TypeDescriptor* d = type_descriptor_for(TYPE_DECIMAL);
  ExprNode* v = decimal("-12.345", 7, 3);
  uint8_t area[16] = {};
  EXPECT_EQ(d->get_host(v, area, sizeof area, TYPE_DECIMAL), 0);
  // Precision 7, scale 3, then 7 / 2 + 1 = 4 BCD bytes: 0012345 and the sign nibble.
  EXPECT_EQ(std::vector<uint8_t>(area, area + 6), (std::vector<uint8_t>{7, 3, 0x00, 0x12, 0x34, 0x5D}));

  // Bound from a packed BCD host area: the node takes its precision and scale.
  ExprNode* bound = node(TYPE_DECIMAL);
  HostValueRecord host{area, 6, TYPE_DECIMAL};
  EXPECT_EQ(d->bind_host(bound, reinterpret_cast<void**>(&host)), 1);
  EXPECT_EQ(type_param_precision(bound->type.param), 7);
  EXPECT_EQ(type_param_scale(bound->type.param), 3);
  EXPECT_EQ(text(bound), "-12.345");

  RecordingChannel channel;
  TestConnectionState conn;
  conn.channel = &channel;
  test_strings_set_connection(&conn);
  EXPECT_EQ(d->send_value(test_strings_connection(), v, type_param_decimal(5, 1), TYPE_DECIMAL), 0);
  EXPECT_EQ(channel.put_type, TYPE_DECIMAL);
  EXPECT_EQ(channel.put_size, 5u);
  // Rounded to scale 1: -12.3 as 00123 and the sign.
  EXPECT_EQ(std::vector<uint8_t>(channel.put_bytes.begin(), channel.put_bytes.end()),
            (std::vector<uint8_t>{5, 1, 0x00, 0x12, 0x3D}));
  channel.put_type = -1;
  EXPECT_EQ(d->send_value(test_strings_connection(), v, 0, TYPE_STRING), 0);
  EXPECT_EQ(channel.put_type, -1);
}

}  // namespace
