// Packed decimals: the format's fixed points and the edge cases that the random oracle
// run (decimal_oracle_test.cpp) is unlikely to hit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "values/packed_decimal.h"

namespace {

// Checks packed decimals by parsing text into a DecBuffer, running one operation and comparing
// either the raw bytes or the formatted text. A value is a count byte, a byte with the sign bit
// 0x80 (set when not negative) and an exponent field biased by 64, then base-100 digits with the
// lowest first. Zero has a form of its own, {0, 0x81}, and failed arithmetic leaves an invalid
// value that prints as "?". Functions ending in _digits take their limit in base-100 digits, so
// the limits in these tests are not all in the same unit. The closing test checks division on
// random operands by multiplying back.
std::vector<uint8_t> bytes(const PackedDecimal* v) { return {v, v + dec_size(v)}; }

// The default limit of 40 base-100 digits leaves room for the literals used here, so parsing does
// not cut them. A bad literal is reported, but the buffer is still returned.
DecBuffer parse(const char* text, int m = 40) {
  DecBuffer b;
  EXPECT_TRUE(dec_parse_digits(text, 0, b.get(), m, nullptr)) << text;
  return b;
}

// Formats with k places after the point in at most size characters, the terminator not counted.
// The returned length must match the text, which also covers the case where nothing fits and both
// are empty.
std::string text_of(const PackedDecimal* v, int k = 0, size_t size = 200) {
  char buf[512];
  const size_t n = dec_format(v, buf, size, k);
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}

TEST(PackedDecimalFormat, FixedPointsOfTheEncoding) {
  // 0.5 is digit 50 with weight 100^-1, hence field 63 and byte 0x80 + 63 = 0xBF. 100 is digit 1
  // with field 65, not digits 0 and 1, because low zero digits are dropped. 12345 splits into 1,
  // 23 and 45 and is stored from the low end.
  struct Case {
    const char* text;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"0.5", {1, 0xBF, 50}},   {"1", {1, 0xC0, 1}},     {"100", {1, 0xC1, 1}},
      {"-1", {1, 0x40, 1}},     {"0", {0, 0x81}},        {"-0.00", {0, 0x81}},
      {"12345", {3, 0xC0, 45, 23, 1}},                   {"1.5E+2", {1, 0xC0, 150 - 100 + 0}},
  };
  // 150 is digits [50, 1] at exponent field 64.
  cases[7].expected = {2, 0xC0, 50, 1};
  for (const auto& c : cases) {
    DecBuffer b = parse(c.text);
    EXPECT_EQ(bytes(b.get()), c.expected) << c.text;
  }
}

TEST(PackedDecimalParse, ConsumedAndBlanks) {
  DecBuffer b;
  // Starts at a value no case here yields, so a count that was never written would be noticed.
  size_t used = 99;
  EXPECT_TRUE(dec_parse_digits("  -0.00", 0, b.get(), 10, &used));
  EXPECT_EQ(bytes(b.get()), (std::vector<uint8_t>{0, 0x81}));
  // Leading blanks count as consumed: two blanks and five characters make 7.
  EXPECT_EQ(used, 7u);
  // An e without digits after it is not part of the number, so parsing succeeds and stops after
  // the 1.
  EXPECT_TRUE(dec_parse_digits("1e", 2, b.get(), 10, &used));
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(text_of(b.get()), "1");
  EXPECT_TRUE(dec_parse_digits("1.5E+2", 0, b.get(), 10, &used));
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(text_of(b.get()), "150");
  EXPECT_TRUE(dec_parse_digits("1e+", 0, b.get(), 10, &used));
  EXPECT_EQ(used, 1u);
  // An exponent far beyond the range overflows; far below it gives zero.
  EXPECT_FALSE(dec_parse_digits("1e999999999999999999999", 0, b.get(), 10, &used));
  EXPECT_TRUE(dec_is_invalid(b.get()));
  EXPECT_TRUE(dec_parse_digits("1e-999999999999999999999", 0, b.get(), 10, &used));
  EXPECT_TRUE(dec_is_zero(b.get()));
  // Excess digits are cut, not rounded.
  EXPECT_TRUE(dec_parse_digits("123456789", 0, b.get(), 2, &used));
  // 1234 would need three base-100 digits (1|23|40 x 100^2), so only 123 stays.
  EXPECT_EQ(text_of(b.get()), "123000000");
}

TEST(PackedDecimalParse, FittedToPrecisionAndScale) {
  DecBuffer b;
  // Trailing blanks are accepted, and the tie at 12.345 rounds away from zero; other trailing
  // characters make the call fail, as the next case shows.
  EXPECT_TRUE(dec_parse_fitted("12.345  ", 0, b.get(), 5, 2, 30));
  EXPECT_EQ(text_of(b.get()), "12.35");
  EXPECT_FALSE(dec_parse_fitted("12.3x", 0, b.get(), 5, 2, 30));
  // Precision 5 with scale 2 leaves three integer digits, and 1234 needs four.
  EXPECT_FALSE(dec_parse_fitted("1234.5", 0, b.get(), 5, 2, 30));
  EXPECT_TRUE(dec_parse_fitted("999.994", 0, b.get(), 5, 2, 30));
  EXPECT_FALSE(dec_parse_fitted("999.995", 0, b.get(), 5, 2, 30));  // rounds to 1000.00
}

TEST(PackedDecimalArithmetic, SpecialCases) {
  DecBuffer big = parse("1e40"), one = parse("1"), r;
  // 1e40 is 100^20, so sixteen base-100 digits reach down to 100^5 and the 1 has no effect on the
  // result.
  dec_add_digits(r.get(), big.get(), one.get(), 16);
  EXPECT_EQ(bytes(r.get()), bytes(big.get()));  // 1 lies below the kept digits

  DecBuffer inv;
  dec_set_invalid(inv.get());
  // Subtracting a value from itself gives zero even when it is invalid, and even with the result
  // written over the operand.
  dec_subtract(inv.get(), inv.get(), inv.get(), 10);
  EXPECT_EQ(bytes(inv.get()), (std::vector<uint8_t>{0, 0x81}));

  // The subtraction replaced inv with zero, so it has to be made invalid again.
  dec_set_invalid(inv.get());
  dec_add(r.get(), inv.get(), one.get(), 10);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  DecBuffer zero = parse("0");
  dec_divide(r.get(), one.get(), zero.get(), 10);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  dec_divide(r.get(), zero.get(), one.get(), 10);
  EXPECT_TRUE(dec_is_zero(r.get()));

  // A negative zero from outside behaves as zero.
  const PackedDecimal neg_zero[2] = {0, 0x01};
  dec_add(r.get(), neg_zero, one.get(), 10);
  EXPECT_EQ(text_of(r.get()), "1");
  dec_multiply(r.get(), neg_zero, one.get(), 10);
  EXPECT_EQ(bytes(r.get()), (std::vector<uint8_t>{0, 0x81}));
  EXPECT_EQ(dec_compare(neg_zero, zero.get()), 0);

  // Overflow of the exponent field.
  DecBuffer huge = parse("1e120", 10);
  // 1e120 is 100^60 and fits, but its square is 100^120, and the seven-bit field ends at 100^63.
  dec_multiply(r.get(), huge.get(), huge.get(), 20);
  EXPECT_TRUE(dec_is_invalid(r.get()));
}

TEST(PackedDecimalArithmetic, UnderflowCutsOnlyTheDigitsBelowTheRange) {
  // 1.23456e-60 squared is about 1.524e-120: representable, though its exact product has
  // digits below 10^-126. Those digits are cut; the value survives.
  DecBuffer a = parse("1.23456e-60"), r;
  dec_multiply_digits(r.get(), a.get(), a.get(), 40);
  char buf[256];
  // Asking for 130 places shows the value down past the smallest weight. The point, 119 zeros and
  // the first three digits make the 123 characters compared below.
  dec_format(r.get(), buf, 200, 130);
  EXPECT_EQ(std::string(buf).substr(0, 123), "." + std::string(119, '0') + "152");
  DecBuffer tiny = parse("1e-126"), two = parse("2");
  dec_divide_digits(r.get(), tiny.get(), two.get(), 10);
  EXPECT_TRUE(dec_is_zero(r.get()));  // 5e-127 lies below the smallest weight
}

TEST(PackedDecimalScale, RoundAndCut) {
  // The integer part may use precision minus scale digits. 9.95 rounded to one place becomes 10.0,
  // which fits (3,1) with its two integer digits but not (2,1) with one, and a value that does not
  // fit becomes invalid.
  struct Case {
    const char* in;
    int precision, scale;
    bool round;
    const char* out;
  } cases[] = {
      {"2.345", 10, 2, true, "2.35"},  {"-2.345", 10, 2, true, "-2.35"},
      {"2.349", 10, 2, false, "2.34"}, {"123", 2, 0, false, "?"},
      {"99", 2, 0, false, "99"},       {"9.95", 3, 1, true, "10"},
      {"9.95", 2, 1, true, "?"},       {"0.004", 5, 2, true, "0"},
      {"0.005", 5, 2, true, ".01"},    {"12", 5, 1, false, "12"},
      {"0.05", 5, 1, true, ".1"},      {"1234.5678", 10, 3, false, "1234.567"},
  };
  for (const auto& c : cases) {
    DecBuffer b = parse(c.in);
    if (c.round) {
      dec_round_to_scale(b.get(), c.precision, c.scale, 40);
    } else {
      dec_cut_to_scale(b.get(), c.precision, c.scale, 40);
    }
    EXPECT_EQ(text_of(b.get()), c.out) << c.in << " " << c.precision << "," << c.scale;
  }
}

TEST(PackedDecimalText, Format) {
  DecBuffer v = parse("1234.5");
  char buf[64];
  // Four integer digits do not fit into three characters, and the exponent form would be longer
  // still, so nothing is written.
  EXPECT_EQ(dec_format(v.get(), buf, 3, 0), 0u);
  EXPECT_EQ(dec_format(v.get(), buf, 12, 3), 8u);
  EXPECT_STREQ(buf, "1234.500");
  v = parse("0.05");
  EXPECT_EQ(dec_format(v.get(), buf, 12, 0), 3u);
  EXPECT_STREQ(buf, ".05");
  v = parse("-0.05");
  EXPECT_EQ(dec_format(v.get(), buf, 1, 0), 0u);  // not a digit fits
  v = parse("0");
  EXPECT_EQ(text_of(v.get(), 3), "0.000");
  EXPECT_EQ(text_of(v.get(), 3, 3), "0.0");
  v = parse("12345678901234567890");
  // The exponent form shows seven fewer digits than the size: three for 10, and 13 for 20 further
  // down, where the minus sign takes none of them away. A size of 8 is too small and gives an
  // empty text.
  EXPECT_EQ(text_of(v.get(), 0, 10), "1.23E19");
  EXPECT_EQ(text_of(v.get(), 0, 8), "");
  v = parse("-12345678901234567890");
  EXPECT_EQ(text_of(v.get(), 0, 20), "-1.234567890123E19");
  DecBuffer inv;
  dec_set_invalid(inv.get());
  EXPECT_EQ(text_of(inv.get()), "?");
  v = parse("1e30");
  EXPECT_EQ(text_of(v.get()), "1000000000000000000000000000000");
}

TEST(PackedDecimalIntegers, RangeTestsAndConversions) {
  // The range test looks at the value with its fraction: 2147483647.5 is refused although cutting
  // it would fit, while 2.5 below passes for int64.
  EXPECT_FALSE(dec_fits_int32(parse("2147483647.5").get()));
  EXPECT_TRUE(dec_fits_int32(parse("2147483647").get()));
  EXPECT_FALSE(dec_fits_int32(parse("2147483648").get()));
  EXPECT_TRUE(dec_fits_int32(parse("-2147483648").get()));
  EXPECT_TRUE(dec_fits_int64(parse("2.5").get()));
  EXPECT_TRUE(dec_fits_int64(parse("9223372036854775807").get()));
  EXPECT_FALSE(dec_fits_int64(parse("9223372036854775807.5").get()));
  EXPECT_FALSE(dec_fits_int64(parse("9223372036854775808").get()));
  EXPECT_TRUE(dec_fits_int64(parse("-9223372036854775808").get()));
  EXPECT_TRUE(dec_fits_uint64(parse("18446744073709551615").get()));
  EXPECT_FALSE(dec_fits_uint64(parse("18446744073709551616").get()));
  EXPECT_FALSE(dec_fits_uint32(parse("-1").get()));
  EXPECT_TRUE(dec_fits_uint32(parse("4294967295").get()));
  // Conversion cuts toward zero, and a value out of range, such as 1e20 two lines down, gives 0.
  EXPECT_EQ(dec_to_int32(parse("-123.9").get()), -123);
  EXPECT_EQ(dec_to_int64(parse("-9223372036854775808").get()), INT64_MIN);
  EXPECT_EQ(dec_to_int32(parse("1e20").get()), 0);

  DecBuffer r;
  // The low word comes first and the high word second, so this is the high bit alone, -2^63.
  dec_from_int64(0, int32_t(0x80000000u), r.get(), 40);
  EXPECT_EQ(text_of(r.get()), "-9223372036854775808");
  dec_from_uint64(0xFFFFFFFFu, 0xFFFFFFFFu, r.get(), 40);
  EXPECT_EQ(text_of(r.get()), "18446744073709551615");
  dec_from_uint64_text(1000, r.get(), 40);
  // 1000 is stored as the single digit 10 with weight 100; the zero digit below it is dropped.
  EXPECT_EQ(bytes(r.get()), (std::vector<uint8_t>{1, 0xC1, 10}));
  dec_from_int32(INT32_MIN, r.get(), 40);
  EXPECT_EQ(text_of(r.get()), "-2147483648");
}

TEST(PackedDecimalBcd, RoundTripAndBadInput) {
  DecBuffer v = parse("-123.45"), r;
  uint8_t bcd[8];
  ASSERT_TRUE(dec_to_bcd(v.get(), bcd, 7, 2));
  // Seven digits and a sign nibble fill four bytes: 0012345 followed by D for minus. The scale is
  // not stored, so reading back needs the same 7 and 2.
  EXPECT_EQ(std::vector<uint8_t>(bcd, bcd + 4), (std::vector<uint8_t>{0x00, 0x12, 0x34, 0x5D}));
  ASSERT_TRUE(dec_from_bcd(bcd, 7, 2, r.get(), 20));
  EXPECT_EQ(bytes(r.get()), bytes(v.get()));
  v = parse("12.5");
  ASSERT_TRUE(dec_to_bcd(v.get(), bcd, 4, 1));  // even digit count: a pad nibble first
  EXPECT_EQ(std::vector<uint8_t>(bcd, bcd + 3), (std::vector<uint8_t>{0x00, 0x12, 0x5C}));
  ASSERT_TRUE(dec_from_bcd(bcd, 4, 1, r.get(), 20));
  EXPECT_EQ(text_of(r.get()), "12.5");
  // Precision 4 with scale 1 has room for three integer digits.
  EXPECT_FALSE(dec_to_bcd(parse("1234").get(), bcd, 4, 1));
  // A is not accepted as a sign nibble, though F below is read as plus. B in a digit position
  // makes the input invalid as well.
  const uint8_t bad_sign[] = {0x12, 0x3A};
  EXPECT_FALSE(dec_from_bcd(bad_sign, 3, 0, r.get(), 10));
  EXPECT_TRUE(dec_is_invalid(r.get()));
  const uint8_t bad_digit[] = {0x1B, 0x3C};
  EXPECT_FALSE(dec_from_bcd(bad_digit, 3, 0, r.get(), 10));
  const uint8_t f_sign[] = {0x12, 0x3F};
  EXPECT_TRUE(dec_from_bcd(f_sign, 3, 0, r.get(), 10));
  EXPECT_EQ(text_of(r.get()), "123");
}

TEST(PackedDecimalMath, ExactCasesAndDomainErrors) {
  DecBuffer r;
  // A negative whole exponent must come out exactly as .25, without digits left over from a
  // logarithm.
  dec_power(r.get(), parse("2").get(), parse("-2").get(), 20);
  EXPECT_EQ(text_of(r.get()), ".25");
  dec_power(r.get(), parse("0").get(), parse("0").get(), 20);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  dec_power(r.get(), parse("0").get(), parse("-1").get(), 20);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  dec_power(r.get(), parse("-8").get(), parse("0.5").get(), 20);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  dec_log10_digits(r.get(), parse("1000").get(), 10);
  EXPECT_EQ(text_of(r.get()), "3");
  dec_log10_digits(r.get(), parse("0.001").get(), 10);
  EXPECT_EQ(text_of(r.get()), "-3");
  dec_log10_digits(r.get(), parse("-1").get(), 10);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  dec_sqrt(r.get(), parse("-4").get(), 20);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  // The limit here counts decimal digits: the expected text has 20 of them.
  dec_sqrt(r.get(), parse("2").get(), 20);
  EXPECT_EQ(text_of(r.get()), "1.4142135623730950488");
  dec_sqrt(r.get(), parse("0.0144").get(), 20);
  EXPECT_EQ(text_of(r.get()), ".12");
  dec_pow10_digits(r.get(), parse("-3").get(), 10);
  EXPECT_EQ(text_of(r.get()), ".001");
  // The limit here counts base-100 digits: 3, then ten pairs, makes 11. The digits are cut, since
  // the expansion goes on with 88 and rounding would have changed the last pair.
  dec_pow10_digits(r.get(), parse("0.5").get(), 11);
  EXPECT_EQ(text_of(r.get()), "3.16227766016837933199");
  // A power far above the range is invalid, while one far below it is zero.
  dec_pow10_digits(r.get(), parse("1e12").get(), 10);
  EXPECT_TRUE(dec_is_invalid(r.get()));
  dec_pow10_digits(r.get(), parse("-1e12").get(), 10);
  EXPECT_TRUE(dec_is_zero(r.get()));
  dec_scale_pow10(r.get(), parse("1.5").get(), 3, 10);
  EXPECT_EQ(text_of(r.get()), "1500");
  dec_scale_pow10(r.get(), parse("1.5").get(), 300, 10);
  EXPECT_TRUE(dec_is_invalid(r.get()));
}

TEST(PackedDecimalCounts, DigitCounts) {
  // Digits are counted on the stored form. 10 is the single digit 10 and has two significant
  // digits; 100 is digit 1 with weight 100 and has one. 0.5 is stored as 50, but the zero at the
  // end of the fraction is not counted.
  struct Case {
    const char* text;
    int significant, fraction, integer;
  } cases[] = {
      {"0.5", 1, 1, 0},  {"12.5", 3, 1, 2}, {"0.05", 1, 2, 0}, {"10", 2, 0, 2},
      {"100", 1, 0, 3},  {"0.1", 1, 1, 0},  {"123.456", 6, 3, 3}, {"0", 0, 0, 0},
  };
  for (const auto& c : cases) {
    DecBuffer v = parse(c.text);
    int fraction = -1, scale = -1;
    EXPECT_EQ(dec_digit_counts(v.get(), &fraction), c.significant) << c.text;
    EXPECT_EQ(fraction, c.fraction) << c.text;
    EXPECT_EQ(dec_integer_digits(v.get(), &scale), c.integer) << c.text;
  }
}

}  // namespace

namespace {

// Division is the cut quotient: |b| * q <= |a| < |b| * (q + one unit of q's last kept
// digit), checked with exact products. Digit patterns of 99s and 00s drive the trial
// quotients of the long division to their corrections.
TEST(PackedDecimalArithmetic, DivisionIsTheCutQuotient) {
  // The fixed seed repeats the same operands on each run, so a failing iteration number can be
  // reproduced.
  std::mt19937_64 rng(42);
  auto random_digits = [&](int n, PackedDecimal* out) {
    out[0] = uint8_t(n);
    out[1] = uint8_t(0x80 | 64);
    for (int i = 0; i < n; ++i) {
      const int kind = int(rng() % 4);
      out[2 + i] = uint8_t(kind == 0 ? 99 : kind == 1 ? 0 : kind == 2 ? 50 : rng() % 100);
    }
    // The highest and lowest digits must not be zero, as the format stores neither leading nor
    // trailing zero digits.
    if (out[2] == 0) out[2] = 1;
    if (out[1 + n] == 0) out[1 + n] = 1;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    const int m = 3 + int(rng() % 40);
    DecBuffer a, b, q, prod, next, unit, back;
    random_digits(1 + int(rng() % m), a.get());
    random_digits(1 + int(rng() % m), b.get());
    dec_divide_digits(q.get(), a.get(), b.get(), m);
    ASSERT_FALSE(dec_is_invalid(q.get()));
    // The product must not lose digits, or a quotient that is too large could pass, so it uses the
    // full digit limit instead of m.
    dec_multiply_digits(prod.get(), q.get(), b.get(), DEC_MAX_DIGITS);
    ASSERT_LE(dec_compare(prod.get(), a.get()), 0) << iter;
    // Finds the field of the m-th digit from the top, since q may hold fewer than m digits once
    // its low zeros are dropped. For 1 / 2 with m = 3, q is digit 50 with field 63, so the last
    // place is 63 + 1 - 3 = 61, a unit of 100^-3.
    int field = dec_exponent(q.get()) + q.get()[0] - m;
    // Field 1 is the smallest weight. With m = 42, a one-digit dividend over a 42-digit divisor
    // starts near 100^-42, and 41 further places would fall below 100^-63.
    if (field < 1) field = 1;
    unit.get()[0] = 1;
    unit.get()[1] = uint8_t(0x80 | field);
    unit.get()[2] = 1;
    dec_add_digits(next.get(), q.get(), unit.get(), DEC_MAX_DIGITS);
    dec_multiply_digits(back.get(), next.get(), b.get(), DEC_MAX_DIGITS);
    ASSERT_GT(dec_compare(back.get(), a.get()), 0) << iter;
  }
}

}  // namespace
