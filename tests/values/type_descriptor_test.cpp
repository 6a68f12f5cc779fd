// Type descriptors: the table of built-in types, the promotion chains and the defaults of
// the base class.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "values/byte_stream.h"
#include "values/date_types.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/java_object_type.h"
#include "values/numeric_types.h"
#include "values/string_types.h"
#include "values/type_descriptor.h"

namespace {

// Checks the built-in type table against an expected copy, then the default behaviour of the
// descriptor base class. The fixture fills the global table once per suite, before that suite's
// first test; the death tests reuse it under a second suite name, so registration runs for them
// too. The table tests look up shared descriptors by code, while most base-class tests build bare
// descriptors locally so that no family override hides a default. Nodes from make_node carry
// values and flags from call to call, and MemoryStream holds the streamed bytes.
class TypeTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
};

// The rows of k_rows fill these fields by position, and nearly all of them are plain ints, so
// swapping two fields without reordering the rows would still compile and compare the wrong
// columns.
struct Row {
  int code, base, promoted;
  uint32_t flags;
  int value_item, describe_item, layout, size;
};

// code, base, promoted-to, class flags, value item, describe item, layout, payload size.
const Row k_rows[] = {
    {0, 0, 0, 0x00, 134, 73, 0, 0},    {1, 1, 2, 0x15, 117, 87, 1, 2},
    {2, 2, 20, 0x15, 112, 82, 1, 2},   {3, 3, 3, 0x14, 115, 85, 3, 4},
    {4, 4, 5, 0x15, 116, 86, 1, 2},    {5, 5, 5, 0x15, 111, 81, 1, 2},
    {6, 6, 13, 0x01, 109, 79, 2, 6},   {7, 7, 10, 0x02, 107, 78, 2, 6},
    {8, 7, 7, 0x02, 107, 78, 2, 6},    {9, 7, 7, 0x02, 125, 95, 2, 6},
    {10, 7, 10, 0x0A, 114, 84, 2, 6},  {11, 11, 12, 0x02, 105, 76, 2, 6},
    {12, 11, 12, 0x0A, 113, 83, 2, 6}, {13, 13, 13, 0x01, 119, 89, 2, 6},
    {14, 14, 13, 0x01, 118, 88, 2, 6}, {15, 3, 3, 0x14, 101, 73, 0, 0},
    {17, 13, 13, 0x01, 120, 90, 1, 2}, {18, 18, 18, 0x00, 126, 73, 0, 0},
    {19, 19, 22, 0x05, 121, 91, 1, 2}, {20, 20, 3, 0x15, 104, 75, 1, 2},
    {21, 21, 23, 0x05, 122, 92, 1, 2}, {22, 22, 21, 0x05, 124, 94, 1, 2},
    {23, 23, 3, 0x05, 123, 93, 1, 2},  {24, 24, 19, 0x05, 106, 77, 1, 2},
    {25, 25, 25, 0x08, 101, 83, 2, 6}, {26, 26, 11, 0x0A, 107, 83, 2, 6},
    {27, 3, 27, 0x14, 110, 80, 3, 4},  {28, 11, 12, 0x02, 105, 76, 2, 6},
    {29, 29, 29, 0x01, 101, 73, 0, 0}, {30, 21, 23, 0x05, 127, 96, 1, 2},
};

// The slot of code 16 is empty inside the table, whereas -1 and 31 lie just outside the codes 0 to
// 30; the lookup must answer null for both kinds.
TEST_F(TypeTable, EveryBuiltinTypeMatchesItsRow) {
  EXPECT_EQ(type_descriptor_for(16), nullptr);
  EXPECT_EQ(g_type_descriptors[16], nullptr);
  EXPECT_EQ(type_descriptor_for(-1), nullptr);
  EXPECT_EQ(type_descriptor_for(31), nullptr);
  int registered = 0;
  for (const Row& r : k_rows) {
    const TypeDescriptor* d = type_descriptor_for(r.code);
    ASSERT_NE(d, nullptr) << r.code;
    ++registered;
    EXPECT_EQ(d->type_code(), r.code);
    EXPECT_EQ(d->base_code(), r.base) << r.code;
    EXPECT_EQ(d->promoted_code(), r.promoted) << r.code;
    EXPECT_EQ(d->class_flags(), r.flags) << r.code;
    EXPECT_EQ(d->value_item(), r.value_item) << r.code;
    EXPECT_EQ(d->describe_item(), r.describe_item) << r.code;
    EXPECT_EQ(d->describe_layout(), uint32_t(r.layout)) << r.code;
    EXPECT_EQ(d->describe_payload(), r.size) << r.code;
    EXPECT_NE(d->name_text(), nullptr);
    EXPECT_EQ(d->user_type_id(), 0);
  }
  // Codes 0 to 30 without 16 make 30. A missing descriptor already ends the test at the ASSERT
  // above, so this count catches a row dropped from k_rows.
  EXPECT_EQ(registered, 30);
}

// A step count is the number of promotions from one code until the other is reached. For 24 to 3
// the path is 24, 19, 22, 21, 23, 3, which is 5 steps. Equal codes give 0, and -1 means the target
// is not on the path: 27 has base type 3 but promotes to itself, so it never arrives at 3.
TEST_F(TypeTable, PromotionChainsAndStepCounts) {
  struct Chain {
    int from, to, steps;
  } chains[] = {
      {1, 3, 3},   {1, 2, 1},   {2, 20, 1},  {20, 3, 1},  {24, 3, 5},  {24, 22, 2},
      {19, 23, 3}, {22, 21, 1}, {30, 23, 1}, {30, 3, 2},  {15, 3, 1},  {4, 5, 1},
      {6, 13, 1},  {14, 13, 1}, {17, 13, 1}, {8, 7, 1},   {9, 10, 2},  {7, 10, 1},
      {11, 12, 1}, {28, 12, 1}, {26, 11, 1}, {26, 12, 2}, {3, 3, 0},   {27, 27, 0},
      {0, 0, 0},   {18, 18, 0}, {25, 25, 0}, {29, 29, 0}, {5, 5, 0},   {13, 13, 0},
      {10, 10, 0}, {12, 12, 0},
      // Not on the chain (demotions, other families, code 16).
      {3, 20, -1}, {27, 3, -1}, {2, 1, -1},  {5, 3, -1},  {11, 26, -1}, {16, 3, -1},
      {12, 11, -1}, {13, 6, -1},
  };
  for (const Chain& c : chains) {
    EXPECT_EQ(type_promotion_steps(c.from, c.to), c.steps) << c.from << " -> " << c.to;
  }
  // Every chain ends: a type that promotes to itself.
  for (const Row& r : k_rows) {
    int code = r.code, steps = 0;
    // The cap turns a cycle into a failure instead of an endless loop: with 30 registered codes a
    // path without repeats takes at most 29 steps, so 31 is reached only by going round. Each
    // promoted code must itself be registered, because the lookup result is dereferenced
    // unchecked.
    while (type_descriptor_for(code)->promoted_code() != code && steps < 31) {
      code = type_descriptor_for(code)->promoted_code();
      ++steps;
    }
    EXPECT_LT(steps, 31) << r.code;
  }
}

// dynamic_cast also accepts a derived class, so those lines only require the family; the typeid
// lines require exactly the named class and would fail if a subclass were registered for that
// code.
TEST_F(TypeTable, ClassTree) {
  EXPECT_NE(dynamic_cast<const DecimalBaseType*>(type_descriptor_for(TYPE_DECIMAL)), nullptr);
  EXPECT_NE(dynamic_cast<const DecimalBaseType*>(type_descriptor_for(TYPE_DECIMAL_INTERNAL)), nullptr);
  EXPECT_EQ(typeid(*type_descriptor_for(TYPE_DECIMAL_ALT)), typeid(DecimalBaseType));
  EXPECT_NE(dynamic_cast<const IntType*>(type_descriptor_for(TYPE_DATE)), nullptr);
  EXPECT_NE(dynamic_cast<const SmallIntType*>(type_descriptor_for(TYPE_NONE)), nullptr);
  EXPECT_EQ(typeid(*type_descriptor_for(TYPE_INTERNAL_INT16)), typeid(SmallIntType));
  for (int code : {8, 9, 10, 11, 12, 26, 28}) {
    EXPECT_NE(dynamic_cast<const StringType*>(type_descriptor_for(code)), nullptr) << code;
  }
  EXPECT_NE(dynamic_cast<const TimestampType*>(type_descriptor_for(TYPE_TIME)), nullptr);
  EXPECT_NE(dynamic_cast<const TimestampType*>(type_descriptor_for(TYPE_TIMESTAMP_FIXED)), nullptr);
  EXPECT_NE(dynamic_cast<const UIntType*>(type_descriptor_for(TYPE_UNSIGNED_INT_ALT)), nullptr);
  EXPECT_NE(dynamic_cast<const JavaObjectType*>(type_descriptor_for(TYPE_JAVA_OBJECT)), nullptr);
}

// A stream over a byte vector, for the default stream operations.
class MemoryStream : public ByteStream {
 public:
  std::vector<uint8_t> data;
  // Only read moves this position; write appends to the end of data. A value written first can
  // therefore be read back from the same stream without rewinding.
  size_t pos = 0;
  // All or nothing: when fewer than n bytes are left it returns 0, copies nothing and leaves the
  // position alone.
  int read(void* bytes, size_t n) override {
    if (pos + n > data.size()) return 0;
    std::memcpy(bytes, data.data() + pos, n);
    pos += n;
    return 1;
  }
  void write(const void* bytes, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.insert(data.end(), p, p + n);
  }
  // The count prefix is a single byte, so it matches the data only for n up to 255.
  void write_counted(const void* bytes, size_t n) override {
    data.push_back(uint8_t(n));
    write(bytes, n);
  }
};

// The node is zeroed before its fields are set, so tests can tell from a zero slot that nothing
// was stored. It starts as NULL and not evaluated, with no operands.
ExprNode make_node(const TypeDescriptor* d, uint16_t param) {
  ExprNode node;
  std::memset(&node, 0, sizeof node);
  node.type.descriptor = d;
  node.type.param = param;
  node.flags = EXPR_NULL;
  return node;
}

TEST_F(TypeTable, BaseClassDefaults) {
  const TypeDescriptor* d = type_descriptor_for(TYPE_INT);
  ExprNode node = make_node(d, 4);
  // IntType sets its width; the base default, seen on a bare descriptor, sets 0.
  static const TypeDescriptor bare("bare", TYPE_INT, TYPE_INT, TYPE_INT, 0, 0, 0, 0, 0);
  TypeRef ref{&bare, 0, 77};
  bare.init_params(&ref);
  EXPECT_EQ(ref.param, 0);
  d->init_params(&ref);
  EXPECT_EQ(ref.param, 4);
  // The numeric families now override the rest: the defaults are seen on the bare one.
  d = &bare;
  // From here d is the bare descriptor, while node keeps the int descriptor and parameter 4 it was
  // made with. The calls dispatch on d, so the base defaults answer, and the expected 4 is the
  // node's parameter.
  EXPECT_EQ(d->max_stored_size(9), 9);
  EXPECT_EQ(d->stored_size(&node), 4u);
  EXPECT_EQ(d->stream_size(&node), 4u);
  // The default skips by the given width alone, which is why a null row pointer is enough here.
  EXPECT_EQ(d->skip_row(nullptr, 6), 6u);

  void* where = d->writable_value(&node);
  EXPECT_EQ(where, &node.value);
  // Asking for the writable slot already marks the node evaluated and not NULL, before any value
  // is stored. Masking with both flags checks the two changes at once.
  EXPECT_EQ(node.flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_EVALUATED);
  node.value.i32 = 0x01020304;

  MemoryStream out;
  ASSERT_EQ(d->write_stream(&node, &out), 1);
  // Exactly the parameter's 4 bytes are written, with no count in front.
  EXPECT_EQ(out.data.size(), 4u);
  ExprNode back = make_node(d, 4);
  ASSERT_NE(d->read_stream(&back, &out), 0);
  EXPECT_EQ(back.value.i32, 0x01020304);
  // A parameter wider than the value slot is refused rather than overrunning it.
  ExprNode wide = make_node(d, 9);
  MemoryStream big;
  // With 16 bytes available, a 9-byte read could be served by the stream, so the refusal must come
  // from the width check. The 0xAB filling would show in the slot if anything had been copied.
  big.data.assign(16, 0xAB);
  EXPECT_EQ(d->read_stream(&wide, &big), 0);
  EXPECT_EQ(d->write_stream(&wide, &big), 0);
  EXPECT_EQ(wide.value.u64, 0u);

  d->reset_value(&node, 0);
  EXPECT_EQ(node.flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_NULL);
  EXPECT_EQ(node.value.i32, 0x01020304);  // reset keeps the slot
  // Reset left the node NULL, so it is made evaluated again first; otherwise the flag check after
  // release would pass even if release changed no flags. Unlike reset, release also zeroes the
  // slot.
  d->writable_value(&node);
  d->release_value(&node);
  EXPECT_EQ(node.flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_NULL);
  EXPECT_EQ(node.value.u64, 0u);

  EXPECT_EQ(d->params_valid(5, 2), 1);
  EXPECT_EQ(d->has_numeric_form(), 0);
  EXPECT_STREQ(d->name_text(), d->name());
}

// Both setup calls are made on the source type's descriptor and fill in the node that will hold
// the result, taking its parameter from operand 0.
TEST_F(TypeTable, PromotionInstallsTheGenericConversion) {
  // A descriptor that keeps the defaults (the fixed-width types install their own steps).
  static const TypeDescriptor bare_smallint("bare", TYPE_SMALLINT, TYPE_SMALLINT, TYPE_INT, 0,
                                            0, 0, 0, 0);
  const TypeDescriptor* from = &bare_smallint;
  ExprNode operand = make_node(from, 2);
  ExprNode node = make_node(type_descriptor_for(TYPE_INT), 0);
  node.operand_count = 1;
  node.operands[0] = {EXPR_NO_VALUE_LINK, &operand};
  from->setup_promotion(&node);
  EXPECT_EQ(node.routine, &expr_eval_conversion);
  // The width comes from the smallint operand, so it is 2 and not the 4 that the int type would
  // set for itself.
  EXPECT_EQ(node.type.param, 2);
  ExprNode down = make_node(from, 0);
  down.operands[0] = {EXPR_NO_VALUE_LINK, &node};
  // This must be changed before setup_demotion, which copies the operand's parameter; the 4 then
  // differs both from the 2 left by the promotion and from the 0 in down.
  node.type.param = 4;
  from->setup_demotion(&down);
  EXPECT_EQ(down.routine, &expr_eval_conversion);
  EXPECT_EQ(down.type.param, 4);
}

TEST_F(TypeTable, EstimateRangeStartsAtZeroForPositiveValues) {
  const TypeDescriptor* d = type_descriptor_for(TYPE_DOUBLE);
  double low = 0, high = 0;
  d->estimate_range(1000, &low, &high, 2);
  // The half width grows with the value and with the third factor, here 2, and the interval is
  // centred on the value.
  const double e = 1000 * TYPE_RANGE_FRACTION * 2 * TYPE_RANGE_SPREAD;
  EXPECT_DOUBLE_EQ(low, 1000 - e);
  EXPECT_DOUBLE_EQ(high, 1000 + e);
  d->estimate_range(0.0001, &low, &high, 100);
  EXPECT_EQ(low, 0);
  // For a tiny value the minimum width replaces the proportional one. The lower end, 0.0001 - e2,
  // would fall below zero, so the interval is shifted up by that shortfall: low becomes 0 and high
  // becomes 2 * e2, which keeps the full width.
  const double e2 = TYPE_RANGE_MIN_WIDTH * 100 * TYPE_RANGE_SPREAD;
  EXPECT_DOUBLE_EQ(high, 0.0001 + e2 - (0.0001 - e2));
  d->estimate_range(-5, &low, &high, 1);  // negative values keep a symmetric interval
  EXPECT_LT(low, -5);
  EXPECT_GT(high, -5);
}

// A family stand-in that answers compare and get_host, to check the forwarding defaults.
class FixedCompareType : public TypeDescriptor {
 public:
  using TypeDescriptor::TypeDescriptor;
  mutable int answer = TYPE_CMP_EQUAL;
  // Both comparisons ignore their slots, so the test decides the outcome through answer alone.
  int compare(const ValueSlot*, const ValueSlot*) const override { return answer; }
  int compare_exact(const ValueSlot*, const ValueSlot*) const override { return answer; }
  int get_host(ExprNode*, void* buffer, uint32_t size, int host_type) const override {
    // Anything but size 0 and host type 0 is rejected, which pins the arguments that the default
    // get_bytes passes on; the returned 3 becomes its length.
    if (size != 0 || host_type != 0) return -1;
    std::memcpy(buffer, "abc", 3);
    return 3;
  }
};

TEST_F(TypeTable, EqualityFollowsCompare) {
  FixedCompareType t("fixed", 2, 2, 2, 0, 0, 0, 0, 0);
  ValueSlot a{}, b{};
  for (int r : {TYPE_CMP_GREATER, TYPE_CMP_EQUAL, TYPE_CMP_LESS}) {
    t.answer = r;
    EXPECT_EQ(t.equal(&a, &b), r == TYPE_CMP_EQUAL ? 1 : 0);
    EXPECT_EQ(t.identical(&a, &b), r == TYPE_CMP_EQUAL ? 1 : 0);
  }
  ExprNode node = make_node(&t, 0);
  // get_bytes is told no buffer size, so the caller must provide room for whatever get_host
  // writes, here 3 of 8 bytes.
  uint8_t out[8];
  uint32_t len = 0;
  t.get_bytes(&node, out, &len);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
}

using TypeTableDeathTest = TypeTable;

// Each EXPECT_DEATH runs its statement in a child process and matches the child's error output, so
// the parent survives to try the next one. The threadsafe style starts that child by running the
// test binary again, which repeats the setup above the statement.
TEST_F(TypeTableDeathTest, MissingOperationsReportAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A descriptor that provides no operations of its own (every built-in family now has
  // its own), shaped like the Java object type's.
  static const TypeDescriptor bare("java object", TYPE_JAVA_OBJECT, 25, 25, 0x08, 101, 83, 2, 6);
  const TypeDescriptor* d = &bare;
  ValueSlot a{}, b{};
  ExprNode node = make_node(d, 0);
  // The parentheses are escaped because the text is a regular expression and would otherwise treat
  // them as a group.
  EXPECT_DEATH(d->compare(&a, &b), "106500.*type 25 \\(java object\\) has no operation compare");
  EXPECT_DEATH(d->hash(&node), "106500.*hash");
  EXPECT_DEATH(d->set_literal(&node, nullptr, 0), "106500.*set_literal");
  // equal forwards to compare, so it reports compare.
  EXPECT_DEATH(d->equal(&a, &b), "106500.*compare");
}

}  // namespace
