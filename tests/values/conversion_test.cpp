// Converter routines evaluated: every conversion the table uses, with its values, its
// range failures (389) and text failures (390), the reporting rules (implicit conversions
// and KEEP_NULL nodes stay silent), and the text forms of values and types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "operator_test_support.h"
#include "real_oracle.h"
#include "runtime/error_codes.h"
#include "values/conversion.h"
#include "values/date_time.h"
#include "values/date_types.h"
#include "values/operator_environment.h"
#include "values_test_support.h"

using namespace optest;

namespace {

// Every test starts with the built-in types registered and no options set, and must free each tree
// it builds: TearDown fails when the test heap holds more or fewer live blocks than at the start.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    test_option_clear_all();
    // Counted after the registration, so that blocks allocated by it are not taken for leaks of
    // the test.
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override { EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked"; }
  long live_before_ = 0;
};

// A conversion node of the target type over the operand, with the routine.
ExprNode* conv_node(ExprRoutine routine, int target, uint16_t param, ExprNode* operand,
                    uint32_t flags = 0) {
  // The operand becomes part of the new node's tree, so one free_tree call on the node releases
  // both, and a caller must not free the operand itself.
  ExprNode* n = builder().new_node(1);
  val_init_type(&n->type, target, 0);
  // A param of 0 keeps what val_init_type chose, so a length or a precision and scale take effect
  // only when the value is not 0.
  if (param != 0) n->type.param = param;
  n->operands[0].operand = operand;
  // The routine is set by hand, so a test runs exactly this one, whatever the conversion table
  // would choose for the two types.
  n->routine = routine;
  n->flags |= flags;
  return n;
}

// What one evaluation left behind: the node's null flag, the error number and the first error
// argument, which stays empty when there is none.
struct Outcome {
  bool is_null;
  uint32_t error;
  std::string arg0;
};

// The error number and argument are copied before err_clear, because the next case must start
// without an error. The node stays alive, so the caller can still read its value and has to free
// it.
Outcome evaluate(ExprNode* n) {
  expr_evaluate(n);
  Outcome o{(n->flags & EXPR_NULL) != 0, err_current_number(), ""};
  auto args = error_args();
  if (!args.empty()) o.arg0 = args[0];
  err_clear();
  return o;
}

}  // namespace

// Text to the four integer forms: blanks around the digits, a sign, trailing garbage
// (390), overflow (389) and a minus sign on an unsigned target (389).
TEST_F(ConversionTest, TextToIntegers) {
  run_as_task([] {
    struct Case {
      ExprRoutine routine;
      int target;
      const char* text;
      uint32_t error;  // 473: converts
      int64_t value;   // as signed 64-bit (unsigned bigint: the bit pattern)
    } cases[] = {
        {conv_text_to_int32, TYPE_INT, "12 ", ERR_SUCCESS, 12},
        {conv_text_to_int32, TYPE_INT, "  -42", ERR_SUCCESS, -42},
        {conv_text_to_int32, TYPE_INT, "+7", ERR_SUCCESS, 7},
        {conv_text_to_int32, TYPE_INT, "12a", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_int32, TYPE_INT, "1 2", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_int32, TYPE_INT, "", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_int32, TYPE_INT, "   ", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_int32, TYPE_INT, "-", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_int32, TYPE_INT, "1.5", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_int32, TYPE_INT, "99999999999", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_int32, TYPE_INT, "2147483647", ERR_SUCCESS, 2147483647},
        {conv_text_to_int32, TYPE_INT, "2147483648", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_int32, TYPE_INT, "-2147483648", ERR_SUCCESS, -2147483648LL},
        {conv_text_to_int32, TYPE_INT, "-2147483649", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_int32, TYPE_INT, "123456789012345678901234567890", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_uint32, TYPE_UNSIGNED_INT, "-1", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_uint32, TYPE_UNSIGNED_INT, "4294967295", ERR_SUCCESS, 4294967295LL},
        {conv_text_to_uint32, TYPE_UNSIGNED_INT, "4294967296", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_int64, TYPE_BIGINT, "-9223372036854775808", ERR_SUCCESS, std::numeric_limits<int64_t>::min()},
        {conv_text_to_int64, TYPE_BIGINT, "9223372036854775808", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_int64, TYPE_BIGINT, "x", ERR_CANNOT_CONVERT, 0},
        {conv_text_to_uint64, TYPE_UNSIGNED_BIGINT, "18446744073709551615", ERR_SUCCESS, -1},
        {conv_text_to_uint64, TYPE_UNSIGNED_BIGINT, "18446744073709551616", ERR_VALUE_OUT_OF_RANGE, 0},
        {conv_text_to_uint64, TYPE_UNSIGNED_BIGINT, "-0", ERR_VALUE_OUT_OF_RANGE, 0},
    };
    // Two kinds of failure are kept apart. A text that is no integer is a conversion error, while
    // digits beyond the target are a range error, even with 30 of them. On an unsigned target the
    // minus sign alone is enough: "-0" is out of range although its value is 0.
    for (const Case& c : cases) {
      ExprNode* n = conv_node(c.routine, c.target, 0, string_node(c.text));
      Outcome o = evaluate(n);
      EXPECT_EQ(o.error, c.error) << c.text;
      EXPECT_EQ(o.is_null, c.error != ERR_SUCCESS) << c.text;
      if (c.error == ERR_CANNOT_CONVERT) {
        EXPECT_EQ(o.arg0, c.text);  // the operand's text
      } else if (c.error == ERR_VALUE_OUT_OF_RANGE) {
        // A range error carries only the first CONV_RANGE_TEXT_BYTES bytes of the text, unlike the
        // conversion error above, whose argument is the whole text with its blanks.
        EXPECT_EQ(o.arg0, std::string(c.text).substr(0, CONV_RANGE_TEXT_BYTES));
      } else if (c.target == TYPE_INT) {
        EXPECT_EQ(n->value.i32, c.value) << c.text;
      } else if (c.target == TYPE_UNSIGNED_INT) {
        EXPECT_EQ(n->value.u32, static_cast<uint32_t>(c.value)) << c.text;
      } else {
        // Both 64-bit targets are read through i64, so the unsigned maximum 18446744073709551615
        // is expected as -1.
        EXPECT_EQ(n->value.i64, c.value) << c.text;
      }
      free_tree(n);
    }
  });
}

// Floating point from and to text and to the integers: ranges of the targets, truncation
// toward zero, not-a-number and text that strtod alone would take.
TEST_F(ConversionTest, FloatingPoint) {
  run_as_task([] {
    // Overflow and underflow differ: 1e999 is too large for a double and fails with the range
    // error, while 1e-400 is too small for one and quietly becomes 0.
    struct TextCase {
      const char* text;
      uint32_t error;
      double value;
    } texts[] = {
        {"1.5e3", ERR_SUCCESS, 1500},  {" -2.5 ", ERR_SUCCESS, -2.5}, {".5", ERR_SUCCESS, 0.5},
        {"1e999", ERR_VALUE_OUT_OF_RANGE, 0}, {"abc", ERR_CANNOT_CONVERT, 0},
        {"0x10", ERR_CANNOT_CONVERT, 0}, {"inf", ERR_CANNOT_CONVERT, 0},
        {"nan", ERR_CANNOT_CONVERT, 0}, {"1.5x", ERR_CANNOT_CONVERT, 0}, {"", ERR_CANNOT_CONVERT, 0},
        {"1e-400", ERR_SUCCESS, 0},
    };
    for (const auto& c : texts) {
      ExprNode* n = conv_node(conv_text_to_double, TYPE_DOUBLE, 0, string_node(c.text));
      Outcome o = evaluate(n);
      EXPECT_EQ(o.error, c.error) << c.text;
      if (c.error == ERR_SUCCESS) { EXPECT_DOUBLE_EQ(n->value.f64, c.value) << c.text; }
      free_tree(n);
    }
    const double nan = std::nan("");
    // For the signed targets the fraction is cut before the range counts: 2147483647.9 becomes
    // 2147483647 and fits, while 2147483648.0 does not. An unsigned target refuses -0.5 although
    // cutting it would give 0. The scaled routine multiplies by 10000 and rounds, so 1.23456
    // becomes 12345.6 and then 12346.
    struct IntCase {
      ExprRoutine routine;
      int target;
      double x;
      bool fits;
      int64_t value;
    } ints[] = {
        {conv_double_to_int32, TYPE_INT, 2147483647.9, true, 2147483647},
        {conv_double_to_int32, TYPE_INT, -2147483648.9, true, -2147483648LL},
        {conv_double_to_int32, TYPE_INT, 2147483648.0, false, 0},
        {conv_double_to_int32, TYPE_INT, -2.7, true, -2},
        {conv_double_to_int32, TYPE_INT, nan, false, 0},
        {conv_double_to_int32, TYPE_INT, INFINITY, false, 0},
        {conv_double_to_int64, TYPE_BIGINT, 9.3e18, false, 0},
        {conv_double_to_int64, TYPE_BIGINT, -9.2e18, true, -9200000000000000000LL},
        {conv_double_to_uint32, TYPE_UNSIGNED_INT, -0.5, false, 0},
        {conv_double_to_uint32, TYPE_UNSIGNED_INT, 4294967295.0, true, 4294967295LL},
        {conv_double_to_uint32, TYPE_UNSIGNED_INT, 4294967296.0, false, 0},
        {conv_double_to_uint64, TYPE_UNSIGNED_BIGINT, 1.8e19, true, static_cast<int64_t>(18000000000000000000ULL)},
        {conv_double_to_uint64, TYPE_UNSIGNED_BIGINT, 1.9e19, false, 0},
        {conv_double_to_uint64, TYPE_UNSIGNED_BIGINT, -1.0, false, 0},
        {conv_double_scaled_to_int32, TYPE_INT, 1.23456, true, 12346},
    };
    for (const auto& c : ints) {
      ExprNode* n = conv_node(c.routine, c.target, 0, raw_node(c.x, TYPE_DOUBLE));
      Outcome o = evaluate(n);
      EXPECT_EQ(o.error, c.fits ? ERR_SUCCESS : ERR_VALUE_OUT_OF_RANGE) << c.x;
      EXPECT_EQ(o.is_null, !c.fits) << c.x;
      if (c.fits) {
        // Each target is read through the slot member of its own width; the other members would
        // take in bytes that the routine need not have set.
        if (c.target == TYPE_INT) { EXPECT_EQ(n->value.i32, c.value) << c.x; }
        if (c.target == TYPE_UNSIGNED_INT) { EXPECT_EQ(n->value.u32, uint32_t(c.value)) << c.x; }
        if (c.target == TYPE_BIGINT || c.target == TYPE_UNSIGNED_BIGINT) { EXPECT_EQ(n->value.i64, c.value); }
      }
      free_tree(n);
    }
    ExprNode* widen = conv_node(conv_int32_to_double, TYPE_DOUBLE, 0, int_node(-5));
    evaluate(widen);
    EXPECT_EQ(widen->value.f64, -5.0);
    free_tree(widen);
    // The operand must be read as unsigned: the same 32 bits taken as a signed integer would give
    // -1.
    ExprNode* uwiden = conv_node(conv_uint32_to_double, TYPE_DOUBLE, 0, raw_node(4294967295u, TYPE_UNSIGNED_INT));
    evaluate(uwiden);
    EXPECT_EQ(uwiden->value.f64, 4294967295.0);
    free_tree(uwiden);
    // The reverse of the scaled case in the table: 12346 divided by 10000 gives 1.2346.
    ExprNode* scaled = conv_node(conv_int32_scaled_to_double, TYPE_DOUBLE, 0, int_node(12346));
    evaluate(scaled);
    EXPECT_DOUBLE_EQ(scaled->value.f64, 1.2346);
    free_tree(scaled);
    ExprNode* text = conv_node(conv_double_to_text, TYPE_VARCHAR, 16, raw_node(-1.5, TYPE_DOUBLE));
    evaluate(text);
    EXPECT_EQ(string_value(text), "-1.5");
    free_tree(text);
    ExprNode* no_room = conv_node(conv_double_to_text, TYPE_VARCHAR, 0, raw_node(nan, TYPE_DOUBLE));
    EXPECT_EQ(evaluate(no_room).error, ERR_CANNOT_CONVERT);
    free_tree(no_room);
  });
}

// Between the signed and unsigned forms of each width.
TEST_F(ConversionTest, SignedAndUnsigned) {
  run_as_task([] {
    // Between two forms of equal width a value fits exactly when its top bit is clear. 0x8000 is
    // 32768 as unsigned, one more than a smallint holds, and -1 has the bit set on the signed
    // side. The int64 minimum stands here for the unsigned value 2^63.
    struct Case {
      ExprRoutine routine;
      int from, to;
      int64_t in;
      bool fits;
    } cases[] = {
        {conv_int64_to_uint64, TYPE_BIGINT, TYPE_UNSIGNED_BIGINT, -1, false},
        {conv_int64_to_uint64, TYPE_BIGINT, TYPE_UNSIGNED_BIGINT, std::numeric_limits<int64_t>::max(), true},
        {conv_uint64_to_int64, TYPE_UNSIGNED_BIGINT, TYPE_BIGINT, std::numeric_limits<int64_t>::min(), false},
        {conv_uint64_to_int64, TYPE_UNSIGNED_BIGINT, TYPE_BIGINT, 5, true},
        {conv_int32_to_uint32, TYPE_INT, TYPE_UNSIGNED_INT, -1, false},
        {conv_int32_to_uint32, TYPE_INT, TYPE_UNSIGNED_INT, 2147483647, true},
        {conv_uint32_to_int32, TYPE_UNSIGNED_INT, TYPE_INT, 0x80000000LL, false},
        {conv_uint32_to_int32, TYPE_UNSIGNED_INT, TYPE_INT, 0x7FFFFFFF, true},
        {conv_int16_to_uint16, TYPE_SMALLINT, TYPE_UNSIGNED_SMALLINT, -1, false},
        {conv_int16_to_uint16, TYPE_SMALLINT, TYPE_UNSIGNED_SMALLINT, 32767, true},
        {conv_uint16_to_int16, TYPE_UNSIGNED_SMALLINT, TYPE_SMALLINT, 0x8000, false},
        {conv_uint16_to_int16, TYPE_UNSIGNED_SMALLINT, TYPE_SMALLINT, 300, true},
    };
    for (const Case& c : cases) {
      ExprNode* operand = raw_node(c.in, c.from);  // the slot's low bytes hold the value
      ExprNode* n = conv_node(c.routine, c.to, 0, operand);
      Outcome o = evaluate(n);
      EXPECT_EQ(o.error, c.fits ? ERR_SUCCESS : ERR_VALUE_OUT_OF_RANGE) << c.in;
      // A conversion that fits leaves the bits as they are, so operand and result can be compared
      // directly. Two bytes is the width of the smallint forms, the narrowest in the table.
      if (c.fits) { EXPECT_EQ(std::memcmp(n->value.bytes, operand->value.bytes, 2), 0); }
      free_tree(n);
    }
  });
}

// Integers to text: digits and a minus sign; longer than the declared length fails (390).
TEST_F(ConversionTest, IntegersToText) {
  // A length of 2 cannot hold the three characters of -42, so the result is NULL and not a
  // shortened number. The smallest 32-bit and 64-bit values are here because their positive
  // counterparts do not exist in the same width.
  run_as_task([] {
    struct Case {
      ExprRoutine routine;
      // The operands are allocated together with the table, so the loop has to reach and free each
      // case, including those that are expected to fail.
      ExprNode* operand;
      uint16_t length;
      const char* want;  // null: fails
    } cases[] = {
        {conv_int32_to_text, int_node(-42), 11, "-42"},
        {conv_int32_to_text, int_node(-42), 2, nullptr},
        {conv_int32_to_text, int_node(-2147483647 - 1), 11, "-2147483648"},
        {conv_uint32_to_text, raw_node(4294967295u, TYPE_UNSIGNED_INT), 11, "4294967295"},
        {conv_int64_to_text, raw_node(std::numeric_limits<int64_t>::min(), TYPE_BIGINT), 21,
         "-9223372036854775808"},
        {conv_uint64_to_text, raw_node(std::numeric_limits<uint64_t>::max(), TYPE_UNSIGNED_BIGINT), 21,
         "18446744073709551615"},
        {conv_uint64_to_text, raw_node(uint64_t{0}, TYPE_UNSIGNED_BIGINT), 1, "0"},
    };
    for (const Case& c : cases) {
      ExprNode* n = conv_node(c.routine, TYPE_VARCHAR, c.length, c.operand);
      Outcome o = evaluate(n);
      if (c.want == nullptr) {
        EXPECT_EQ(o.error, ERR_CANNOT_CONVERT);
        EXPECT_TRUE(o.is_null);
      } else {
        EXPECT_EQ(o.error, ERR_SUCCESS);
        EXPECT_EQ(string_value(n), c.want);
      }
      free_tree(n);
    }
  });
}

// Binary strings: big-endian integers without leading zero bytes, the low-order bytes
// when the declared length is shorter, the last 4 or 8 bytes back, raw slot bytes.
TEST_F(ConversionTest, BinaryStrings) {
  run_as_task([] {
    // 258 is 0x0102 and gives 01 02; 0 has no significant byte and gives an empty string; 0x010203
    // cut to two bytes keeps 02 03. Negative numbers fill the full width, as -2 does with FF FF FF
    // FE. The raw routines copy the slot in memory order instead, so the 3F of the double 1.0
    // comes last.
    struct ToBinary {
      ExprRoutine routine;
      ExprNode* operand;
      uint16_t length;
      // A std::string with an explicit length, because several results hold zero bytes at which a
      // C string would end.
      std::string want;
    } to[] = {
        {conv_int64_to_binary, raw_node(int64_t{258}, TYPE_BIGINT), 8, std::string("\x01\x02", 2)},
        {conv_int64_to_binary, raw_node(int64_t{0}, TYPE_BIGINT), 8, std::string()},
        {conv_int64_to_binary, raw_node(int64_t{-1}, TYPE_BIGINT), 8, std::string(8, '\xFF')},
        {conv_int64_to_binary, raw_node(int64_t{0x010203}, TYPE_BIGINT), 2, std::string("\x02\x03", 2)},
        {conv_int32_to_binary, int_node(258), 4, std::string("\x01\x02", 2)},
        {conv_int32_to_binary, int_node(258), 1, std::string("\x02", 1)},
        {conv_int32_to_binary, int_node(-2), 4, std::string("\xFF\xFF\xFF\xFE", 4)},
        {conv_raw8_to_binary, raw_node(1.0, TYPE_DOUBLE), 8, std::string("\0\0\0\0\0\0\xF0\x3F", 8)},
        {conv_raw4_to_binary, raw_node(1.0f, TYPE_REAL), 4, std::string("\0\0\x80\x3F", 4)},
    };
    for (const auto& c : to) {
      ExprNode* n = conv_node(c.routine, TYPE_BINARY, c.length, c.operand);
      EXPECT_EQ(evaluate(n).error, ERR_SUCCESS);
      EXPECT_EQ(string_value(n), c.want);
      free_tree(n);
    }
    // Five bytes are one too many for an int: the leading 01 is dropped, and 02 03 04 05 are read
    // with the high byte first.
    ExprNode* five = conv_node(conv_binary_to_int32, TYPE_INT, 0,
                               string_node(std::string("\x01\x02\x03\x04\x05", 5), TYPE_BINARY));
    evaluate(five);
    EXPECT_EQ(five->value.u32, 0x02030405u);
    free_tree(five);
    // An empty binary string is the number 0 and not NULL, which matches the way 0 turns into an
    // empty string above.
    ExprNode* empty = conv_node(conv_binary_to_int64, TYPE_BIGINT, 0, string_node("", TYPE_BINARY));
    EXPECT_FALSE(evaluate(empty).is_null);
    EXPECT_EQ(empty->value.i64, 0);
    free_tree(empty);
    // Only the first 254 bytes count: the last 8 of those.
    std::string long_value(300, '\0');
    // Byte i holds i modulo 256, so the result shows which bytes were read: positions 246 to 253,
    // that is F6 to FD.
    for (size_t i = 0; i < long_value.size(); ++i) long_value[i] = char(i);
    ExprNode* capped = conv_node(conv_binary_to_int64, TYPE_BIGINT, 0, string_node(long_value, TYPE_LONG_BINARY));
    evaluate(capped);
    EXPECT_EQ(capped->value.u64, 0xF6F7F8F9FAFBFCFDull);
    free_tree(capped);
    // The raw direction takes bytes from the front and not from the end: the first eight form the
    // double 1.0, and the ninth, 55, is ignored.
    ExprNode* raw = conv_node(conv_binary_to_raw8, TYPE_DOUBLE, 0,
                              string_node(std::string("\0\0\0\0\0\0\xF0\x3F\x55", 9), TYPE_BINARY));
    evaluate(raw);
    EXPECT_EQ(raw->value.f64, 1.0);
    free_tree(raw);
    // A value shorter than the slot fills it from the front and leaves the rest zero, so the
    // single byte 01 reads as 1.
    ExprNode* short_raw = conv_node(conv_binary_to_raw4, TYPE_REAL, 0, string_node(std::string("\x01", 1), TYPE_BINARY));
    evaluate(short_raw);
    EXPECT_EQ(short_raw->value.u32, 1u);
    free_tree(short_raw);
  });
}

// Decimals and text: rounded to the operand's scale, parsed to the node's precision and
// scale; a value the precision cannot hold or a text that is no number fails with 390.
TEST_F(ConversionTest, DecimalsAndText) {
  // Declared outside the task, so it lives until the nodes built inside have been freed.
  DecimalStorageScope decimals;
  run_as_task([] {
    // A half rounds away from zero: 1.235 gives 1.24, -1.235 gives -1.24 and 1234.5 gives 1235,
    // where rounding to even would give 1234. The text is padded to the scale and has no zero
    // before the point, so 0.5 becomes .500. 1234.5 needs six characters and fails in three.
    struct ToText {
      const char* value;
      int precision, scale;
      uint16_t length;
      const char* want;
    } to[] = {
        {"1.235", 10, 2, 12, "1.24"},   {"-1.235", 10, 2, 12, "-1.24"},
        {"1234.5", 10, 0, 12, "1235"},  {"1234.5", 10, 1, 3, nullptr},
        {"0.5", 10, 3, 12, ".500"},
    };
    for (const auto& c : to) {
      ExprNode* n = conv_node(conv_decimal_to_text, TYPE_VARCHAR, c.length,
                              decimal_node(c.value, c.precision, c.scale));
      Outcome o = evaluate(n);
      if (c.want == nullptr) {
        EXPECT_EQ(o.error, ERR_CANNOT_CONVERT) << c.value;
      } else {
        EXPECT_EQ(o.error, ERR_SUCCESS) << c.value;
        EXPECT_EQ(string_value(n), c.want) << c.value;
      }
      free_tree(n);
    }
    // Blanks around the number and an exponent are accepted, and 12.345 is rounded to scale 2 as
    // 12.35. 123456 has six digits where the precision allows four; that is reported like a bad
    // text and not as a range error.
    struct FromText {
      const char* text;
      int precision, scale;
      const char* want;  // null: 390
    } from[] = {
        {" 12.345 ", 10, 2, "12.35"}, {"-0.001", 10, 3, "-.001"}, {"1e2", 10, 0, "100"},
        {"12x", 10, 2, nullptr},      {"123456", 4, 0, nullptr},
    };
    for (const auto& c : from) {
      // Precision and scale travel packed together in the single param of the type.
      ExprNode* n = conv_node(conv_text_to_decimal, TYPE_DECIMAL, type_param_decimal(c.precision, c.scale),
                              string_node(c.text));
      Outcome o = evaluate(n);
      if (c.want == nullptr) {
        EXPECT_EQ(o.error, ERR_CANNOT_CONVERT) << c.text;
        EXPECT_TRUE(o.is_null);
      } else {
        EXPECT_EQ(o.error, ERR_SUCCESS) << c.text;
        EXPECT_EQ(decimal_text(n), c.want) << c.text;
      }
      free_tree(n);
    }
  });
}

// Dates, times and timestamps to text by the default and the connection's pictures, and
// back, free-form or by a style; impossible dates fail with 390.
TEST_F(ConversionTest, DatesAndText) {
  run_as_task([] {
    // A leap day: the same day and month are valid in 2024 and impossible in 2023, which the parse
    // table below uses.
    const DateTime32 d = date_from_year_month_day(2024, 2, 29);
    ExprNode* text = conv_node(conv_datetime_to_text, TYPE_VARCHAR, 100, raw_node(d, TYPE_DATE));
    evaluate(text);
    EXPECT_EQ(string_value(text), "2024-02-29");
    free_tree(text);

    // The connection's date picture.
    static char record[64] = {};
    // The option's text begins OPT_TEXT_OFFSET bytes into the record. The record is static, so it
    // stays in place for as long as the option may refer to it.
    std::strcpy(record + OPT_TEXT_OFFSET, "DD/MM/YYYY");
    test_option_set_text(OPT_DATE_PICTURE, record);
    ExprNode* pictured = conv_node(conv_datetime_to_text, TYPE_VARCHAR, 100, raw_node(d, TYPE_DATE));
    evaluate(pictured);
    EXPECT_EQ(string_value(pictured), "29/02/2024");
    free_tree(pictured);
    // Back to the default pictures, which the cases below expect.
    test_option_clear_all();

    // A timestamp is a count of minutes and the microseconds within the last minute. 13:05 is
    // minute 785 of the day, and 7.000250 seconds are 7000250 microseconds, so seconds never
    // appear in the minutes.
    Timestamp64 ts{date_from_day_minute(date_day_number(d), 13 * 60 + 5), 7 * 1000000 + 250};
    ExprNode* ts_text = conv_node(conv_datetime_to_text, TYPE_VARCHAR, 100, raw_node(ts, TYPE_TIMESTAMP));
    evaluate(ts_text);
    EXPECT_EQ(string_value(ts_text), "2024-02-29 13:05:07.000250");
    free_tree(ts_text);

    struct Parse {
      int target;
      const char* text;
      bool ok;
    } parses[] = {
        {TYPE_DATE, "2024-02-29", true},      {TYPE_DATE, "2023-02-29", false},
        {TYPE_DATE, "not a date", false},     {TYPE_TIMESTAMP, "2024-02-29 13:05:07.000250", true},
        {TYPE_TIME, "13:05:07", true},        {TYPE_TIME, "25:00", false},
    };
    for (const auto& p : parses) {
      ExprNode* n = conv_node(conv_text_to_datetime, p.target, 0, string_node(p.text));
      Outcome o = evaluate(n);
      EXPECT_EQ(o.error, p.ok ? ERR_SUCCESS : ERR_CANNOT_CONVERT) << p.text;
      EXPECT_EQ(o.is_null, !p.ok) << p.text;
      // A date is compared by its raw 32-bit slot, which has to equal the value built from year,
      // month and day.
      if (p.ok && p.target == TYPE_DATE) { EXPECT_EQ(n->value.u32, d); }
      if (p.ok && p.target == TYPE_TIMESTAMP) {
        Timestamp64 got = date_node_timestamp(n);
        EXPECT_EQ(got.minutes, ts.minutes);
        EXPECT_EQ(got.microseconds, ts.microseconds);
      }
      if (p.ok && p.target == TYPE_TIME) {
        // A time has no day part, so the minutes are 785 alone, with the 7 seconds in the
        // microseconds.
        Timestamp64 got = date_node_timestamp(n);
        EXPECT_EQ(got.minutes, 13u * 60 + 5);
        EXPECT_EQ(got.microseconds, 7000000u);
      }
      free_tree(n);
    }

    // Dates and integers.
    ExprNode* number = conv_node(conv_date_to_int, TYPE_INT, 0, raw_node(d, TYPE_DATE));
    evaluate(number);
    // The decimal digits spell the date: 2024 * 10000 + 2 * 100 + 29.
    EXPECT_EQ(number->value.i32, 20240229);
    free_tree(number);
  });
}

// Reporting: an implicit conversion never raises; a KEEP_NULL node raises only while the
// task's conversion-error bit is on. The node is NULL in every case.
TEST_F(ConversionTest, ReportingRules) {
  // The same four cases run with the task's bit off and then on. Only the plain KEEP_NULL case
  // changes its answer; with both flags set the implicit conversion wins and nothing is raised
  // even while the bit is on.
  for (uint32_t task_bit : {0u, TASK_FLAG_CONVERSION_ERRORS}) {
    run_as_task(
        [task_bit] {
          struct Case {
            uint32_t flags;
            bool reports;
          } cases[] = {
              {0, true},
              {EXPR_IMPLICIT_CONVERSION, false},
              {EXPR_KEEP_NULL, task_bit != 0},
              {EXPR_KEEP_NULL | EXPR_IMPLICIT_CONVERSION, false},
          };
          for (const Case& c : cases) {
            // Kind 0 is a text that is no number, kind 1 a number out of range, so both errors are
            // held to the same rules.
            for (int kind = 0; kind < 2; ++kind) {
              ExprNode* n = kind == 0
                                ? conv_node(conv_text_to_int32, TYPE_INT, 0, string_node("zz"), c.flags)
                                : conv_node(conv_text_to_int32, TYPE_INT, 0, string_node("99999999999"), c.flags);
              Outcome o = evaluate(n);
              EXPECT_TRUE(o.is_null);
              const uint32_t expected = kind == 0 ? ERR_CANNOT_CONVERT : ERR_VALUE_OUT_OF_RANGE;
              EXPECT_EQ(o.error, c.reports ? expected : uint32_t{ERR_SUCCESS}) << c.flags << " bit " << task_bit;
              free_tree(n);
            }
          }
          // type_raise_cannot_convert: the first 50 bytes of the text and the type name.
          ExprNode* n = builder().new_node(0);
          // The type name in the message comes from the node, so it is made a date here without
          // any operand.
          val_init_type(&n->type, TYPE_DATE, 0);
          const std::string long_text(80, 'q');
          type_raise_cannot_convert(long_text.data(), uint32_t(long_text.size()), n);
          // Raising does more than record the error: the node itself becomes NULL and is marked
          // EXPR_PER_EXECUTION.
          EXPECT_TRUE(n->flags & EXPR_NULL);
          EXPECT_TRUE(n->flags & EXPR_PER_EXECUTION);
          auto args = error_args();
          ASSERT_EQ(args.size(), 2u);
          EXPECT_EQ(args[0], long_text.substr(0, 50));
          EXPECT_EQ(args[1], "date");
          err_clear();
          free_tree(n);
        },
        task_bit);
  }
}

// Text forms of values and types.
TEST_F(ConversionTest, TextForms) {
  DecimalStorageScope decimals;
  run_as_task([] {
    char buffer[1024];
    // The size counts the terminator, and a text that is too long is cut without an error: "hello"
    // in 4 bytes gives "hel", and the smallest bigint in 8 gives "-922337". This differs from
    // conversion to varchar, which fails. A NULL value gives an empty text.
    struct Case {
      ExprNode* node;
      size_t size;
      std::string want;
    } cases[] = {
        {int_node(-7, TYPE_SMALLINT), 40, "-7"},
        {int_node(255, TYPE_TINYINT), 40, "255"},
        {raw_node(std::numeric_limits<uint64_t>::max(), TYPE_UNSIGNED_BIGINT), 40, "18446744073709551615"},
        {raw_node(std::numeric_limits<int64_t>::min(), TYPE_BIGINT), 8, "-922337"},
        {raw_node(0.25f, TYPE_REAL), 40, ".25"},
        {decimal_node("-12.5", 10, 1), 40, "-12.5"},
        {string_node("hello"), 4, "hel"},
        {string_node(std::string("\x01\xAB", 2), TYPE_BINARY), 40, "0x01ab"},
        {null_node(TYPE_INT), 40, ""},
        {raw_node(date_from_year_month_day(1999, 12, 31), TYPE_DATE), 40, "1999-12-31"},
    };
    for (const auto& c : cases) {
      val_format_text(c.node, buffer, c.size);
      EXPECT_EQ(std::string(buffer), c.want);
      free_tree(c.node);
    }
    // At most 254 bytes of a binary value, and no more than the buffer holds.
    ExprNode* big = string_node(std::string(300, '\x5A'), TYPE_LONG_BINARY);
    val_format_text(big, buffer, sizeof buffer);
    // The 508 zeros are only a placeholder: replace() swaps them for "5a" written 254 times, so
    // the expected text is "0x" and two digits for each of the first 254 bytes.
    EXPECT_EQ(std::string(buffer), "0x" + std::string(254 * 2, '0').replace(0, 508, [] {
      std::string s;
      for (int i = 0; i < 254; ++i) s += "5a";
      return s;
    }()));
    // Eleven bytes hold "0x", four whole digit pairs and the terminator: 2 + 8 + 1.
    val_format_text(big, buffer, 11);
    EXPECT_EQ(std::string(buffer), "0x5a5a5a5a");
    free_tree(big);
    // A null node is allowed and gives an empty text, as a NULL value does.
    val_format_text(nullptr, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), "");

    // The flag adds the length to the string and binary names. A decimal shows its precision and
    // scale even with the flag off, and an integer shows no length even with the flag on and a
    // param of 4.
    struct Name {
      int code;
      uint16_t param;
      bool with_length;
      const char* want;
    } names[] = {
        {TYPE_DECIMAL, type_param_decimal(10, 2), false, "decimal(10,2)"},
        {TYPE_VARCHAR, 20, true, "varchar(20)"},
        {TYPE_VARCHAR, 20, false, "varchar"},
        {TYPE_INT, 4, true, "integer"},
        {TYPE_LONG_BINARY, 0, true, "long binary(0)"},
    };
    for (const auto& n : names) {
      TypeRef t;
      val_init_type(&t, n.code, 0);
      t.param = n.param;
      type_format_name(&t, buffer, sizeof buffer, n.with_length);
      EXPECT_STREQ(buffer, n.want);
    }
    TypeRef t;
    val_init_type(&t, TYPE_DECIMAL, 0);
    t.param = type_param_decimal(10, 2);
    // Type names are cut in the same way: 6 bytes leave room for five characters and the
    // terminator.
    type_format_name(&t, buffer, 6, false);
    EXPECT_STREQ(buffer, "decim");

    // The last argument chooses the signed range. With true, 9223372036854775808 is one too many;
    // with false the unsigned maximum passes, its bits stored in the int64_t, and a minus sign is
    // refused. Failure is told by the result 0.
    int64_t v = 0;
    EXPECT_EQ(text_to_int64_valid(" 42 ", &v, true), 1);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(text_to_int64_valid("-42", &v, false), 0);
    EXPECT_EQ(text_to_int64_valid("18446744073709551615", &v, false), 1);
    EXPECT_EQ(text_to_int64_valid("9223372036854775808", &v, true), 0);
    EXPECT_EQ(text_to_int64_valid("4x", &v, true), 0);
    EXPECT_EQ(text_to_int64_valid("", &v, true), 0);
  });
}

namespace {

// The float's bits as eight hex digits, 1.5 giving "3fc00000". Comparing these texts shows a
// difference in the last bit, or in the sign of a zero, that a comparison with tolerance would let
// pass.
std::string float_bits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  char text[16];
  std::snprintf(text, sizeof text, "%08x", bits);
  return text;
}

}  // namespace

// Decimals, wide integers and text taken to REAL through the conversion table, each
// value rounded once to the nearest float as Python's decimal module computes it: signs,
// scales, ties, a value that rounding through double would round twice the wrong way,
// and the range limits (389). A decimal used to reach REAL down the integer chain and was
// read as an int.
TEST_F(ConversionTest, ToRealRoundedOnceAgainstOracle) {
  DecimalStorageScope decimals;
  run_as_task([] {
    // The literals below go up to precision 50 and scale 48, so the task's limits are set above
    // both for this test.
    test_task_decimal_settings(127, 60);
    // 16777217 is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216;
    // 16777219 goes up to 16777220. The value just above a tie must give 3f800001: as a double it
    // becomes the tie itself, which would then round to 3f800000.
    struct Case {
      const char* text;
      int precision, scale;  // 0: not a decimal (a bigint when integral, else text only)
    } cases[] = {
        {"1.5", 2, 1},
        {"-1.5", 2, 1},
        {"0.1", 5, 4},
        {"-0.1", 1, 1},
        {"123456789.123456789", 18, 9},
        {"16777217", 8, 0},
        {"16777219", 8, 0},
        {"-16777219", 8, 0},
        {"1.0000000596046447754", 20, 19},  // just above a tie: through double it rounds down
        {"0.00000000000000000000000000000000000001", 40, 38},      // below the smallest normal
        {"0.000000000000000000000000000000000000011754944", 50, 48},  // the smallest normal
        {"340282346638528859811704183484516925440", 39, 0},          // the largest float
        {"340282356779733661637539395458142568447", 39, 0},          // rounds down to it
        {"340282356779733661637539395458142568448", 39, 0},          // half an ulp past: range
        {"-1000000000000000000000000000000000000000", 40, 0},
        {"0", 1, 0},
        {"1e-50", 0, 0},
        {"3.4e39", 0, 0},
        {"-2.5e-3", 0, 0},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) texts.push_back(c.text);
    // All texts go to the script in one call and the answers are matched by position, so their
    // number is checked before any of them is indexed. An answer is the float's hex digits or the
    // word "range".
    const std::vector<std::string> want = real_oracle(texts);
    ASSERT_EQ(want.size(), texts.size()) << "real_oracle.py";

    // Unlike conv_node, this lets the builder choose the routine, so a wrong choice for the source
    // type shows up here as well. The converted node takes over the source, and free_tree releases
    // both.
    auto check = [](ExprNode* source, const std::string& expect, const std::string& what) {
      ExprNode* n = builder().convert_to_type(source, TYPE_REAL, false, 0);
      ASSERT_NE(n, nullptr) << what;
      EXPECT_EQ(op_type_code(n), TYPE_REAL) << what;
      Outcome o = evaluate(n);
      if (expect == "range") {
        EXPECT_EQ(o.error, ERR_VALUE_OUT_OF_RANGE) << what;
        EXPECT_TRUE(o.is_null) << what;
      } else {
        EXPECT_EQ(o.error, ERR_SUCCESS) << what;
        EXPECT_EQ(float_bits(n->value.f32), expect) << what;
      }
      free_tree(n);
    };
    int64_t wide = 0;
    // One answer serves up to three sources: the text, a decimal when a precision is given, and a
    // bigint when the value is an integer of at most 18 digits, which surely fits 64 bits. Rows
    // with precision 0, such as 1e-50, run as text only.
    for (size_t i = 0; i < texts.size(); ++i) {
      const Case& c = cases[i];
      check(string_node(c.text), want[i], std::string("text ") + c.text);
      if (c.precision != 0) check(decimal_node(c.text, c.precision, c.scale), want[i], std::string("decimal ") + c.text);
      if (c.scale == 0 && c.precision != 0 && c.precision <= 18 &&
          text_to_int64_valid(c.text, &wide, true) == 1)
        check(raw_node<int64_t>(wide, TYPE_BIGINT), want[i], std::string("bigint ") + c.text);
    }
    // The ends of the 64-bit integers, against the oracle too.
    const std::vector<std::string> ends = real_oracle({"9223372036854775807", "-9223372036854775808",
                                                       "18446744073709551615", "9007199254740993"});
    ASSERT_EQ(ends.size(), 4u);
    // Both maxima round up to a power of two, 2^63 and 2^64, which a float holds, so no range
    // error is expected. 9007199254740993 is 2^53 + 1, the first integer that a double cannot hold
    // exactly.
    check(raw_node<int64_t>(std::numeric_limits<int64_t>::max(), TYPE_BIGINT), ends[0], "bigint max");
    check(raw_node<int64_t>(std::numeric_limits<int64_t>::min(), TYPE_BIGINT), ends[1], "bigint min");
    check(raw_node<uint64_t>(std::numeric_limits<uint64_t>::max(), TYPE_UNSIGNED_BIGINT), ends[2], "ubigint max");
    check(raw_node<int64_t>(9007199254740993LL, TYPE_BIGINT), ends[3], "bigint 2^53+1");
    // The 32-bit integers convert straight, rounded once as well.
    check(int_node(16777217), "4b800000", "int 16777217");
    // 4294967295 needs 32 significant bits and a float has 24, so it rounds up to 2^32, which is
    // 4f800000.
    check(raw_node<uint32_t>(4294967295u, TYPE_UNSIGNED_INT), "4f800000", "uint max");
    test_task_decimal_settings(0, 0);
  }, TASK_FLAG_CONVERSION_ERRORS);  // text conversions report their range errors too
}
