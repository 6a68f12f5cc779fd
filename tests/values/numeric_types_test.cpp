// Integer, bit, floating, row-id and decimal descriptors: keys, comparison, conversion steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/names.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/numeric_types.h"
#include "values/packed_decimal.h"
#include "values/type_descriptor.h"

namespace {

// The node is zeroed and then given only a descriptor, so its flags start clear, its value bits
// are zero and no type parameter is set. Tests that need a NULL or a particular value must set it
// after this call.
ExprNode node_of(int code) {
  ExprNode node;
  std::memset(&node, 0, sizeof node);
  node.type.descriptor = type_descriptor_for(code);
  return node;
}

// Copies the slot into a fresh node and asks the descriptor for the key bytes. The slot is copied
// as it stands, so for a decimal, which is held through `ptr`, the pointed-to number must outlive
// the call.
std::vector<uint8_t> key_of(int code, const ValueSlot& v) {
  ExprNode node = node_of(code);
  node.value = v;
  uint8_t buffer[64];
  // The returned count sizes the result and drives the copy out of the buffer, so it must never
  // exceed 64. KeyExamples shows that key_encode differs here: it can return more than the buffer
  // holds.
  uint32_t n = node.type.descriptor->key_prefix(buffer, sizeof buffer, &node);
  // The index puts a NULL marker before the key: 0 for NULL, 1 for a value.
  std::vector<uint8_t> key(n + 1);
  key[0] = 1;
  std::memcpy(key.data() + 1, buffer, n);
  return key;
}

// One zero byte is enough, because real keys start with 1 and vector comparison is decided at the
// first byte.
const std::vector<uint8_t> kNullKey{0};

class NumericTypes : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the tests look up built-in descriptors
  // by type code.
  static void SetUpTestSuite() { type_register_builtins(); }
};

TEST_F(NumericTypes, KeyExamples) {
  ValueSlot v{};
  v.i16 = -1;
  // The sign bit is flipped and the high byte goes first: -1 is 0xFFFF and becomes 7F FF, while 0
  // becomes 80 00. Unsigned byte comparison then puts negatives below zero.
  EXPECT_EQ(key_of(TYPE_SMALLINT, v), (std::vector<uint8_t>{1, 0x7F, 0xFF}));
  v.i16 = 0;
  EXPECT_EQ(key_of(TYPE_SMALLINT, v), (std::vector<uint8_t>{1, 0x80, 0x00}));
  v.i16 = 32767;
  EXPECT_EQ(key_of(TYPE_SMALLINT, v), (std::vector<uint8_t>{1, 0xFF, 0xFF}));

  ExprNode node = node_of(TYPE_INT);
  node.value.i32 = 5;
  uint8_t two[2];
  // The full key of 5 is 80 00 00 05. The return value is that full length, 4, although only the
  // first two bytes fit in the buffer.
  EXPECT_EQ(node.type.descriptor->key_encode(two, 2, &node), 4u);
  EXPECT_EQ(two[0], 0x80);
  EXPECT_EQ(two[1], 0x00);
  EXPECT_EQ(node.type.descriptor->key_prefix(two, 0, &node), 0u);

  ValueSlot row{};
  uint32_t word = 7;
  // The word goes into the slot in the machine's own byte order, but the key must hold it high
  // byte first, followed by the single byte 3. No sign bit is flipped here.
  std::memcpy(row.bytes, &word, 4);
  row.bytes[4] = 3;
  EXPECT_EQ(key_of(TYPE_ROW_ID, row), (std::vector<uint8_t>{1, 0, 0, 0, 7, 3}));

  ValueSlot plus{}, minus{};
  plus.f64 = 0.0;
  minus.f64 = -0.0;
  EXPECT_EQ(key_of(TYPE_DOUBLE, plus), key_of(TYPE_DOUBLE, minus));  // equal values, equal keys
}

// Random values of each type: memcmp order of the keys is the value order, NULL first.
template <typename T>
void check_order(int code, std::vector<T> values, auto store) {
  // Keys are built once, then each ordered pair is checked, including a value with itself, so both
  // directions and equality are covered. The values must not contain NaN: it is neither less nor
  // greater than anything, so by_value would wrongly come out as 0.
  std::vector<std::pair<T, std::vector<uint8_t>>> keyed;
  for (T value : values) {
    ValueSlot v{};
    store(&v, value);
    keyed.emplace_back(value, key_of(code, v));
  }
  for (size_t i = 0; i < keyed.size(); ++i) {
    EXPECT_LT(kNullKey, keyed[i].second);
    for (size_t j = 0; j < keyed.size(); ++j) {
      const auto& a = keyed[i];
      const auto& b = keyed[j];
      // Comparing over the length of a alone relies on all keys of one type having the same
      // length. Decimals therefore have their own test with a length-aware comparison.
      int by_key = std::memcmp(a.second.data(), b.second.data(), a.second.size());
      int by_value = a.first < b.first ? -1 : (b.first < a.first ? 1 : 0);
      // Only the sign of a memcmp result is defined, so it is reduced to -1, 0 or 1 first. The
      // unary plus in the message makes a uint8_t print as a number instead of a character.
      ASSERT_EQ(by_key < 0 ? -1 : (by_key > 0 ? 1 : 0), by_value)
          << "type " << code << " " << +a.first << " vs " << +b.first;
      ValueSlot va{}, vb{};
      store(&va, a.first);
      store(&vb, b.first);
      int cmp = type_descriptor_for(code)->compare(&va, &vb);
      // Unlike memcmp, the descriptor's compare must return exactly one of the three constants,
      // not just a value with the right sign.
      ASSERT_EQ(cmp, by_value < 0 ? TYPE_CMP_LESS : (by_value > 0 ? TYPE_CMP_GREATER : TYPE_CMP_EQUAL));
    }
  }
}

template <typename T>
std::vector<T> sample(std::mt19937_64& rng, std::vector<T> edges) {
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 120; ++i) {
    // The random shift of 0 to 63 bits spreads the magnitudes; without it, wide types would almost
    // never get small values. A shift of 60, for example, leaves a number from 0 to 15. Duplicates
    // may occur and must compare equal.
    uint64_t r = bits(rng) >> (rng() % 64);
    T t;
    std::memcpy(&t, &r, sizeof t);
    edges.push_back(t);
  }
  return edges;
}

TEST_F(NumericTypes, IntegerAndFloatKeysSortLikeValues) {
  // The fixed seed makes a failure repeatable with the same build.
  std::mt19937_64 rng(11);
  check_order<int16_t>(TYPE_SMALLINT, sample<int16_t>(rng, {INT16_MIN, -1, 0, 1, INT16_MAX}),
                       [](ValueSlot* v, int16_t x) { v->i16 = x; });
  check_order<uint16_t>(TYPE_UNSIGNED_SMALLINT, sample<uint16_t>(rng, {0, 1, 0x8000, 0xFFFF}),
                        [](ValueSlot* v, uint16_t x) { v->u16 = x; });
  check_order<int32_t>(TYPE_INT, sample<int32_t>(rng, {INT32_MIN, -1, 0, 1, INT32_MAX}),
                       [](ValueSlot* v, int32_t x) { v->i32 = x; });
  check_order<uint32_t>(TYPE_UNSIGNED_INT, sample<uint32_t>(rng, {0, 1, 0x80000000u, UINT32_MAX}),
                        [](ValueSlot* v, uint32_t x) { v->u32 = x; });
  check_order<int64_t>(TYPE_BIGINT, sample<int64_t>(rng, {INT64_MIN, -1, 0, 1, INT64_MAX}),
                       [](ValueSlot* v, int64_t x) { v->i64 = x; });
  check_order<uint64_t>(TYPE_UNSIGNED_BIGINT, sample<uint64_t>(rng, {0, 1, UINT64_MAX}),
                        [](ValueSlot* v, uint64_t x) { v->u64 = x; });
  check_order<uint8_t>(TYPE_TINYINT, sample<uint8_t>(rng, {0, 1, 0x80, 0xFF}),
                       [](ValueSlot* v, uint8_t x) { v->u8 = x; });
  std::normal_distribution<double> normal(0, 1e6);
  std::vector<double> doubles{-DBL_MAX, -1.0, -DBL_MIN, 0.0, DBL_MIN, 1.0, DBL_MAX,
                              -INFINITY, INFINITY, 1e-300, -1e-300};
  std::vector<float> floats{-FLT_MAX, -1.0f, 0.0f, FLT_MIN, 1.0f, FLT_MAX, -INFINITY, INFINITY};
  for (int i = 0; i < 100; ++i) {
    // The remainder is cast to int before 20 is subtracted, since unsigned arithmetic would wrap.
    // The exponent runs from -20 to 19, which keeps the products well below the float maximum for
    // the cast that follows.
    double d = normal(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    doubles.push_back(d);
    floats.push_back(static_cast<float>(d));
  }
  check_order<double>(TYPE_DOUBLE, doubles, [](ValueSlot* v, double x) { v->f64 = x; });
  check_order<float>(TYPE_REAL, floats, [](ValueSlot* v, float x) { v->f32 = x; });
}

TEST_F(NumericTypes, DecimalKeysSortLikeValues) {
  std::mt19937_64 rng(5);
  std::vector<std::string> texts{"0", "-1", "1", "9.5", "10", "-0.001", "123456789012345678901234567890",
                                 "-99999999999999999999", "0.5", "-0.5"};
  for (int i = 0; i < 80; ++i) {
    char t[48];
    // The fraction is padded to four digits, so a remainder of 7 gives ".0007" and not ".7".
    std::snprintf(t, sizeof t, "%s%llu.%04llu", (rng() % 2) ? "-" : "",
                  static_cast<unsigned long long>(rng() % 1000000),
                  static_cast<unsigned long long>(rng() % 10000));
    texts.emplace_back(t);
  }
  // Sized once and never resized afterwards, because the slots below hold pointers into its
  // elements.
  std::vector<DecBuffer> values(texts.size());
  for (size_t i = 0; i < texts.size(); ++i)
    ASSERT_TRUE(dec_parse(texts[i].data(), texts[i].size(), values[i].get(), 40)) << texts[i];
  const TypeDescriptor* d = type_descriptor_for(TYPE_DECIMAL);
  for (size_t i = 0; i < values.size(); ++i) {
    ValueSlot a{};
    a.ptr = values[i].get();
    std::vector<uint8_t> ka = key_of(TYPE_DECIMAL, a);
    EXPECT_LT(kNullKey, ka);
    for (size_t j = 0; j < values.size(); ++j) {
      ValueSlot b{};
      b.ptr = values[j].get();
      std::vector<uint8_t> kb = key_of(TYPE_DECIMAL, b);
      int c = dec_compare(values[i].get(), values[j].get());
      // Decimal keys are compared as whole vectors, so differing lengths are allowed: a key that
      // is a prefix of another sorts first. dec_compare is the reference for both the key order
      // and the descriptor's compare.
      int k = std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end()) ? -1
              : (ka == kb ? 0 : 1);
      ASSERT_EQ(k, c < 0 ? -1 : (c > 0 ? 1 : 0)) << texts[i] << " vs " << texts[j];
      ASSERT_EQ(d->compare(&a, &b), c < 0 ? TYPE_CMP_LESS : (c > 0 ? TYPE_CMP_GREATER : TYPE_CMP_EQUAL));
    }
  }
  EXPECT_EQ(d->max_stored_size(type_param_decimal(5, 0)), 5);
}

TEST_F(NumericTypes, ConversionStepsFollowTheRangeTable) {
  // Rows sit on both sides of a range limit where possible: int -32768 fits a smallint and -32769
  // does not. A tinyint of 2 is a range error for bit; it is not turned into 1.
  struct Case {
    int from, to;
    int64_t in;      // integer input (raw bits for the width)
    int expect;      // 1 converted, 0 range error
    int64_t out;
  } cases[] = {
      {TYPE_BIT, TYPE_TINYINT, 1, 1, 1},
      {TYPE_TINYINT, TYPE_BIT, 2, 0, 0},
      {TYPE_TINYINT, TYPE_BIT, 1, 1, 1},
      {TYPE_TINYINT, TYPE_UNSIGNED_SMALLINT, 255, 1, 255},
      {TYPE_UNSIGNED_SMALLINT, TYPE_TINYINT, 256, 0, 0},
      {TYPE_UNSIGNED_SMALLINT, TYPE_TINYINT, 255, 1, 255},
      {TYPE_UNSIGNED_SMALLINT, TYPE_UNSIGNED_INT, 65535, 1, 65535},
      {TYPE_UNSIGNED_INT, TYPE_UNSIGNED_SMALLINT, 65536, 0, 0},
      {TYPE_UNSIGNED_INT, TYPE_UNSIGNED_BIGINT, 0xFFFFFFFFll, 1, 0xFFFFFFFFll},
      {TYPE_UNSIGNED_BIGINT, TYPE_UNSIGNED_INT, 0x100000000ll, 0, 0},
      {TYPE_SMALLINT, TYPE_INT, -5, 1, -5},
      {TYPE_INT, TYPE_SMALLINT, 70000, 0, 0},
      {TYPE_INT, TYPE_SMALLINT, -32768, 1, -32768},
      {TYPE_INT, TYPE_SMALLINT, -32769, 0, 0},
      {TYPE_INT, TYPE_BIGINT, -7, 1, -7},
      {TYPE_BIGINT, TYPE_INT, 2147483648ll, 0, 0},
      {TYPE_BIGINT, TYPE_INT, -2147483648ll, 1, -2147483648ll},
  };
  for (const Case& c : cases) {
    ValueSlot in{}, out{};
    // The input is written through the member of the source's width, as the step reads it. The
    // default case serves both 64-bit types, which share the same bits.
    switch (c.from) {
      case TYPE_SMALLINT: in.i16 = static_cast<int16_t>(c.in); break;
      case TYPE_INT: in.i32 = static_cast<int32_t>(c.in); break;
      case TYPE_UNSIGNED_SMALLINT: in.u16 = static_cast<uint16_t>(c.in); break;
      case TYPE_UNSIGNED_INT: in.u32 = static_cast<uint32_t>(c.in); break;
      case TYPE_BIT:
      case TYPE_TINYINT: in.u8 = static_cast<uint8_t>(c.in); break;
      default: in.i64 = c.in;
    }
    ASSERT_EQ(num_convert_step(c.from, c.to, &in, &out), c.expect) << c.from << "->" << c.to << " " << c.in;
    if (c.expect != 1) continue;
    // Reading through the target's own member sign-extends signed results and zero-extends
    // unsigned ones, so 65535 does not come back as -1.
    int64_t got;
    switch (c.to) {
      case TYPE_SMALLINT: got = out.i16; break;
      case TYPE_INT: got = out.i32; break;
      case TYPE_UNSIGNED_SMALLINT: got = out.u16; break;
      case TYPE_UNSIGNED_INT: got = out.u32; break;
      case TYPE_BIT:
      case TYPE_TINYINT: got = out.u8; break;
      default: got = out.i64;
    }
    EXPECT_EQ(got, c.out) << c.from << "->" << c.to;
  }
  ValueSlot in{}, out{};
  // 1e300 is too large for a float and 1e-300 would round to zero; both count as range errors, as
  // does NaN. An exact 0.0 must still convert, so a zero result alone cannot signal underflow.
  for (double d : {1e300, -1e300, 1e-300, static_cast<double>(NAN)}) {
    in.f64 = d;
    EXPECT_EQ(num_convert_step(TYPE_DOUBLE, TYPE_REAL, &in, &out), 0) << d;
  }
  in.f64 = 0.0;
  EXPECT_EQ(num_convert_step(TYPE_DOUBLE, TYPE_REAL, &in, &out), 1);
  in.f64 = 1.5;
  ASSERT_EQ(num_convert_step(TYPE_DOUBLE, TYPE_REAL, &in, &out), 1);
  EXPECT_EQ(out.f32, 1.5f);
  // -1 is a third outcome, distinct from the range error 0: there is no single step from int to
  // double.
  EXPECT_EQ(num_convert_step(TYPE_INT, TYPE_DOUBLE, &in, &out), -1);
}

TEST_F(NumericTypes, SetIntHostFormsAndHashes) {
  ExprNode small = node_of(TYPE_SMALLINT);
  // Starting as NULL proves that set_int clears that flag as well as setting EXPR_EVALUATED. The
  // value is cut to its low 16 bits, 0x12345 to 0x2345, without a range error.
  small.flags = EXPR_NULL;
  small.type.descriptor->set_int(&small, 0x12345);
  EXPECT_EQ(small.value.i16, 0x2345);
  EXPECT_EQ(small.flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_EVALUATED);
  ExprNode real = node_of(TYPE_REAL);
  real.type.descriptor->set_int(&real, 3);
  EXPECT_EQ(real.value.f32, 3.0f);
  ExprNode i = node_of(TYPE_INT);
  i.value.i32 = 42;
  EXPECT_EQ(i.type.descriptor->hash(&i), 42u ^ TYPE_HASH_SEED);
  ExprNode big = node_of(TYPE_BIGINT);
  big.value.i64 = 0x0000000500000007ll;
  // The low word, 7, is the first argument and the high word, 5, the second.
  EXPECT_EQ(big.type.descriptor->hash(&big), hash_combine(7, 5));
  ExprNode zero = node_of(TYPE_DOUBLE), negative_zero = node_of(TYPE_DOUBLE);
  zero.value.f64 = 0.0;
  negative_zero.value.f64 = -0.0;
  // Equal values must hash equally, although the two zeros differ in their sign bit.
  EXPECT_EQ(zero.type.descriptor->hash(&zero), zero.type.descriptor->hash(&negative_zero));
  uint8_t host[8];
  EXPECT_EQ(i.type.descriptor->get_host(&i, host, sizeof host, 0), 0);
  ExprNode row = node_of(TYPE_ROW_ID);
  EXPECT_EQ(row.type.descriptor->get_host(&row, host, sizeof host, 0), 5);
  TypeRef ref{type_descriptor_for(TYPE_BIGINT), 0, 0};
  ref.descriptor->init_params(&ref);
  EXPECT_EQ(ref.param, 8);
  ExprNode u = node_of(TYPE_UNSIGNED_BIGINT);
  u.value.u64 = UINT64_MAX;
  // The expected literal rounds to 2^64 as a double. Reading the bits as signed would give -1.0
  // instead.
  EXPECT_EQ(u.type.descriptor->as_double(&u), 18446744073709551615.0);
  ExprNode from = node_of(TYPE_INT);
  from.flags = EXPR_NULL;
  ExprNode to = node_of(TYPE_INT);
  to.value.i32 = 9;
  to.type.descriptor->assign(&to, &from);
  // Assigning a NULL marks the target as both NULL and evaluated, even though it held 9 before.
  EXPECT_EQ(to.flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_NULL | EXPR_EVALUATED);
}

TEST_F(NumericTypes, DecimalResultParams) {
  int p, s;
  // The exact product can need 40 digits with scale 10. The limit of 30 cuts the precision, and
  // the scale drops to its minimum of 6.
  dec_multiply_result_params(20, 5, 20, 5, 30, 6, &p, &s);
  EXPECT_EQ(p, 30);
  EXPECT_EQ(s, 6);
  // The scale is the larger of 2 and 4. The precision is 8 integral digits, plus 4 for the scale,
  // plus 1 for a carry: 13.
  dec_add_result_params(10, 2, 8, 4, &p, &s);
  EXPECT_EQ(s, 4);
  EXPECT_EQ(p, 13);
  // With scale 7, a precision of 16 leaves 9 integral digits: 8 from the dividend and 1 more
  // because the divisor can be as small as 0.1.
  dec_divide_result_params(10, 2, 5, 1, 30, 0, &p, &s);
  EXPECT_EQ(p, 16);
  EXPECT_EQ(s, 7);
  p = 40;
  s = 3;
  dec_cap_result_params(&p, &s, 30, 6);  // a scale at or below the minimum stays
  EXPECT_EQ(p, 30);
  EXPECT_EQ(s, 3);
}

}  // namespace
