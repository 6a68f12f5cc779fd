// TDS numeric, money and integer conversion checked against cases Python's decimal module
// computed (tds_numeric_cases.inc, made by tds_numeric_oracle.py), and the type map's choice
// of a column's TDS type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/tds_numeric.h"
#include "server/tds_types.h"
#include "runtime/date_time.h"
#include "values/packed_decimal.h"

namespace tds_types_test {

// One row of the numeric table. text is the decimal value and hex is the value as it travels: a
// sign byte first, then the magnitude with its highest byte first. The case structs stand ahead of
// the include because the tests walk its tables as these types.
struct TdsNumericCase {
  int precision;
  int scale;
  const char* text;
  const char* hex;
};
// count is the amount in ten-thousandths, so 15000 with text 1.5000. bytes is 4 for small money;
// the tests treat anything else as the 8-byte form.
struct TdsMoneyCase {
  int bytes;
  int64_t count;
  const char* text;
};
// days counts from 1900-01-01 and goes negative before it. ticks are 1/300 second since midnight,
// so a day has 25920000 of them and the last one is 25919999.
struct TdsDateTimeCase {
  int32_t days;
  uint32_t ticks;
  const char* text;
};
// Used in the writing direction only: text may name any microsecond, and days and ticks are the
// nearest value the wire can express.
struct TdsTimestampCase {
  const char* text;
  int32_t days;
  uint32_t ticks;
};
#include "tds_numeric_cases.inc"

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time and stops at the terminator, so a lone last digit would be dropped.
// std::stoi throws on a pair that does not start with a hex digit.
Bytes from_hex(const char* hex) {
  Bytes out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
    out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

// Packed BCD built straight from decimal text (the test's own construction): precision,
// scale, digits least significant in the high nibble of the last byte, sign nibble last.
Bytes bcd_from_text(const std::string& text, int precision, int scale) {
  // Two header bytes, then precision / 2 + 1 bytes of nibbles. Precision 3 gives 4 bytes, holding
  // three digits and the sign; an even precision leaves one zero nibble at the front.
  Bytes out(size_t(precision / 2 + 3), 0);
  out[0] = uint8_t(precision);
  out[1] = uint8_t(scale);
  std::string digits;
  bool negative = false;
  for (char c : text) {
    // The sign is taken from the text and not from the value, so "-0" would carry the negative
    // nibble. The decimal point is skipped: the text must already show exactly scale decimals, or
    // the digits land in the wrong places.
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits += c;
  }
  const int last = precision / 2 + 2;
  out[size_t(last)] = negative ? 0x0D : 0x0C;
  // Digits are placed from the last one backwards, starting beside the sign nibble. "1.5" at
  // precision 3, scale 1: the 5 goes to the high nibble of the last byte (0x5C), the 1 to the low
  // nibble of the byte before, giving {3, 1, 0x01, 0x5C}. Digits beyond the precision are left out
  // without an error.
  for (int t = 0; t < int(digits.size()) && t < precision; ++t) {
    const uint8_t d = uint8_t(digits[digits.size() - 1 - size_t(t)] - '0');
    const int pos = t + 1;
    out[size_t(last - pos / 2)] |= (pos & 1) ? uint8_t(d << 4) : d;
  }
  return out;
}

// Gets the expected value through the engine's own parser, so the conversion under test is not
// checked against itself. The bytes are copied out because the DecBuffer ends with the call.
// EXPECT is used since ASSERT cannot stand in a function that returns a value.
Bytes engine_decimal(const std::string& text) {
  DecBuffer d;
  EXPECT_TRUE(dec_parse(text.c_str(), text.size(), d.get(), 160)) << text;
  return Bytes(d.get(), d.get() + dec_size(d.get()));
}

TEST(TdsNumeric, MagnitudeBytesForEveryPrecision) {
  // Sign byte included: 10^10 is more than 256^4, so precision 10 needs 5 magnitude bytes and 6 in
  // all. Precision 38 needs 16 and 17.
  EXPECT_EQ(tds_numeric_bytes(10), 6);
  EXPECT_EQ(tds_numeric_bytes(38), 17);
  for (int p = 1; p <= TDS_MAX_PRECISION; ++p) {
    // The least number of bytes that hold 10^p - 1.
    int need = 0;
    // Floating point is enough here, because powers of 10 and of 256 in this range are never close
    // enough for rounding to change the comparison. For p = 3, 256 is below 1000 and 65536 is not,
    // so need becomes 2.
    long double top = 1;
    for (int i = 0; i < p; ++i) top *= 10;
    long double room = 1;
    while (room < top) room *= 256, ++need;
    EXPECT_EQ(tds_numeric_magnitude_bytes(p), need) << p;
  }
}

TEST(TdsNumeric, EveryOracleCaseConvertsBothWays) {
  int checked = 0;
  for (const TdsNumericCase& c : kTdsNumericCases) {
    // The table is one long loop, so the trace names the row in each failure message.
    SCOPED_TRACE(std::to_string(c.precision) + "," + std::to_string(c.scale) + " " + c.text);
    const Bytes bcd = bcd_from_text(c.text, c.precision, c.scale);
    const Bytes wire = from_hex(c.hex);
    // Must stop the test on a mismatch: decimal_to_tds_numeric takes no buffer length, and the
    // buffer below is sized from this row.
    ASSERT_EQ(int(wire.size()), tds_numeric_bytes(c.precision));
    // Filled with 0xEE so that a byte the conversion leaves unwritten shows up as a difference.
    Bytes got(wire.size(), 0xEE);
    ASSERT_EQ(decimal_to_tds_numeric(bcd.data(), got.data()), 0);
    EXPECT_EQ(got, wire);
    // Four spare bytes let a result that is slightly too long be reported by the comparison below,
    // instead of running past the buffer.
    Bytes back(bcd.size() + 4, 0xEE);
    size_t back_length = 0;
    ASSERT_EQ(tds_numeric_to_decimal(wire.data(), wire.size(), c.precision, c.scale, back.data(),
                                     &back_length), 0);
    back.resize(back_length);
    EXPECT_EQ(back, bcd);
    char text[128];
    // A length of 0 is how this call refuses, so anything above 0 is success.
    ASSERT_GT(tds_numeric_to_text(wire.data(), wire.size(), c.precision, c.scale, text, sizeof text), 0u);
    EXPECT_STREQ(text, c.text);
    // Through the engine's own decimal form and back.
    TdsValueColumn col;
    col.engine_type = 3;
    col.wire = TDS_IX_NUMERIC;
    col.precision = uint8_t(c.precision);
    col.scale = uint8_t(c.scale);
    uint8_t engine[DEC_MAX_BYTES];
    size_t engine_length = 0;
    ASSERT_EQ(tds_value_to_engine(col, wire.data(), wire.size(), engine, sizeof engine, &engine_length), 0);
    const Bytes want = engine_decimal(c.text);
    // Only the value has to agree here, not the bytes of the two engine decimals.
    EXPECT_EQ(dec_compare(engine, want.data()), 0);
    uint8_t out[64];
    size_t out_length = 0;
    // Precision and scale of the outgoing form come from col, so the bytes must match the row
    // again whatever form the engine decimal has.
    ASSERT_EQ(tds_value_from_engine(col, engine, engine_length, out, sizeof out, &out_length), 0);
    EXPECT_EQ(Bytes(out, out + out_length), wire);
    ++checked;
  }
  // A loop over an empty or cut-off table would pass without checking anything.
  EXPECT_GT(checked, 5000);
}

TEST(TdsNumeric, NamedEdgeCases) {
  // 1.5 as DECIMAL(3,1): sign 0 and 15 right-aligned in 2 bytes.
  const Bytes one_five = bcd_from_text("1.5", 3, 1);
  uint8_t wire[3];
  ASSERT_EQ(decimal_to_tds_numeric(one_five.data(), wire), 0);
  EXPECT_EQ(Bytes(wire, wire + 3), (Bytes{0, 0, 15}));
  // Sign nibble 0xD gives sign byte 1; 0xF reads as positive.
  Bytes neg = one_five;
  // Only the low nibble is the sign; the high one holds the last digit, 5, and has to stay.
  neg.back() = uint8_t((neg.back() & 0xF0) | 0x0D);
  ASSERT_EQ(decimal_to_tds_numeric(neg.data(), wire), 0);
  EXPECT_EQ(wire[0], 1);
  Bytes f = one_five;
  f.back() = uint8_t((f.back() & 0xF0) | 0x0F);
  ASSERT_EQ(decimal_to_tds_numeric(f.data(), wire), 0);
  EXPECT_EQ(wire[0], 0);
  // A negative zero goes out as zero.
  Bytes negzero = bcd_from_text("0", 3, 1);
  // The whole byte can be overwritten, as its digit nibble is zero already.
  negzero.back() = 0x0D;
  ASSERT_EQ(decimal_to_tds_numeric(negzero.data(), wire), 0);
  EXPECT_EQ(Bytes(wire, wire + 3), (Bytes{0, 0, 0}));
  // 8-byte money of 15000 is 1.5000.
  uint8_t packed[16];
  size_t n;
  ASSERT_EQ(int_to_decimal(15000, 8, packed, &n), 0);
  EXPECT_EQ(Bytes(packed, packed + n), bcd_from_text("1.5000", 20, 4));
  EXPECT_EQ(packed[0], 20);
  // The precision follows the width and not the value: even -1 in 4 bytes is packed with precision
  // 10, as 8 bytes give 20.
  ASSERT_EQ(int_to_decimal(-1, 4, packed, &n), 0);
  EXPECT_EQ(packed[0], 10);
}

TEST(TdsNumeric, BadInputIsRefused) {
  uint8_t out[128];
  // Starts at a value no refusal should leave behind, so the check for 0 shows that a failed call
  // clears the length.
  size_t n = 99;
  struct Case { const char* what; Bytes data; int precision; int scale; };
  // Each row breaks one rule. The 300-byte magnitude is all zeros, so its value would fit any
  // precision and only its length can get it refused.
  const Case cases[] = {
      {"sign byte 2", {2, 1}, 5, 0},
      {"no sign byte", {}, 5, 0},
      {"more digits than the precision", {0, 0x64}, 2, 0},  // 100
      {"precision 0", {0, 1}, 0, 0},
      {"precision above the limit", {0, 1}, TDS_MAX_PRECISION + 1, 0},
      {"scale above precision", {0, 1}, 3, 4},
      {"magnitude longer than any limb array", Bytes(300, 0), 38, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(tds_numeric_to_decimal(c.data.data(), c.data.size(), c.precision, c.scale, out, &n), 0);
    EXPECT_EQ(n, 0u);
  }
  // A nibble above 9 in a packed decimal.
  Bytes bad = bcd_from_text("12", 3, 0);
  // Puts 0xA in the place of the leading digit; the sign byte stays valid, so the digit is the
  // only reason to refuse.
  bad[2] = 0xA0;
  EXPECT_NE(decimal_to_tds_numeric(bad.data(), out), 0);
  int64_t v;
  EXPECT_NE(decimal_to_int64(bad.data(), &v), 0);
  char text[4];
  const Bytes big{0, 0x27, 0x0F};  // 9999 does not fit 3 characters of room
  // 0x270F is 9999. Its four digits and the terminator need five bytes, and text has four.
  EXPECT_EQ(tds_numeric_to_text(big.data(), big.size(), 4, 0, text, sizeof text), 0u);
  EXPECT_EQ(tds_numeric_to_text(big.data(), big.size(), 3, 0, text, sizeof text), 0u);
  // 2^40 does not fit the 4-byte width it is given with, and 2 in the next call is not a width the
  // function takes.
  EXPECT_EQ(int_to_decimal(int64_t(1) << 40, 4, out, &n), 1);
  EXPECT_EQ(int_to_decimal(1, 2, out, &n), 1);
  // Beyond 64 bits.
  EXPECT_NE(decimal_to_int64(bcd_from_text("9223372036854775808", 20, 0).data(), &v), 0);
  // The negative range reaches one further than the positive one, so the same digits are refused
  // without the minus sign and accepted with it. The limit has to depend on the sign.
  EXPECT_EQ(decimal_to_int64(bcd_from_text("-9223372036854775808", 20, 0).data(), &v), 0);
  EXPECT_EQ(v, INT64_MIN);
}

// Builds the expected money bytes. The 8-byte form is two 4-byte halves with the high half first
// in both byte orders; only the bytes inside each half turn round. 15000 is 0x3A98: little-endian
// 00 00 00 00 98 3A 00 00, big-endian 00 00 00 00 00 00 3A 98.
Bytes money_wire(int64_t count, int bytes, bool big) {
  Bytes w;
  auto put4 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) w.push_back(uint8_t(x >> (8 * (big ? 3 - i : i))));
  };
  if (bytes == 8) {
    // The cast to unsigned comes before the shift so that a negative count is moved as plain bits.
    put4(uint32_t(uint64_t(count) >> 32));
    put4(uint32_t(count));
  } else {
    put4(uint32_t(count));
  }
  return w;
}

TEST(TdsMoney, EveryOracleCaseInBothByteOrders) {
  for (const TdsMoneyCase& c : kTdsMoneyCases) {
    SCOPED_TRACE(c.text);
    const int precision = c.bytes == 4 ? 10 : 20;
    uint8_t packed[16];
    size_t n;
    ASSERT_EQ(int_to_decimal(c.count, c.bytes, packed, &n), 0);
    EXPECT_EQ(Bytes(packed, packed + n), bcd_from_text(c.text, precision, 4));
    int64_t back;
    ASSERT_EQ(decimal_to_int64(packed, &back), 0);
    EXPECT_EQ(back, c.count);
    char text[32];
    // Prints the raw count with no decimal point: 1.5000 comes out as "15000".
    int_to_text(c.count, c.bytes, text);
    EXPECT_EQ(std::string(text), std::to_string(c.count));
    for (bool big : {false, true}) {
      TdsValueColumn col;
      col.engine_type = 3;
      col.wire = c.bytes == 4 ? TDS_IX_SMALLMONEY : TDS_IX_MONEY;
      // The column says 19 digits for 8-byte money, while int_to_decimal packs the same width with
      // precision 20. Both must give the same value.
      col.precision = uint8_t(c.bytes == 4 ? 10 : 19);
      col.scale = 4;
      // Both money sizes follow the flag for 4-byte integers, because the 8-byte form is made of
      // two 4-byte halves.
      col.login_flags = big ? TDS_FLAG_INT4_BIG : 0;
      const Bytes wire = money_wire(c.count, c.bytes, big);
      uint8_t engine[DEC_MAX_BYTES];
      size_t engine_length;
      ASSERT_EQ(tds_value_to_engine(col, wire.data(), wire.size(), engine, sizeof engine, &engine_length), 0);
      EXPECT_EQ(dec_compare(engine, engine_decimal(c.text).data()), 0);
      uint8_t out[8];
      size_t out_length;
      ASSERT_EQ(tds_value_from_engine(col, engine, engine_length, out, sizeof out, &out_length), 0);
      EXPECT_EQ(Bytes(out, out + out_length), wire);
    }
  }
}

TEST(TdsMoney, SmallMoneyOutOfRangeIsRefused) {
  TdsValueColumn col;
  col.engine_type = 3;
  col.wire = TDS_IX_SMALLMONEY;
  col.precision = 10;
  // In ten-thousandths this is 2147483648, one more than a signed 4-byte count can hold. The
  // 8-byte form below takes the same value.
  const Bytes big = engine_decimal("214748.3648");
  uint8_t out[8];
  size_t n;
  EXPECT_EQ(tds_value_from_engine(col, big.data(), big.size(), out, sizeof out, &n), TDS_CONV_BAD_VALUE);
  col.wire = TDS_IX_MONEY;
  col.precision = 19;
  EXPECT_EQ(tds_value_from_engine(col, big.data(), big.size(), out, sizeof out, &n), 0);
  EXPECT_EQ(n, 8u);
}

TEST(TdsValues, FixedFormsFollowTheByteOrderFlags) {
  // host is the value as the engine keeps it and flag the login flag that should turn it round on
  // the wire.
  struct Case { int engine_type; int wire; uint32_t flag; Bytes host; };
  // Reversing each multi-byte row changes it, so a missed swap is seen. The two floating-point
  // rows are both 1.5. The one-byte integer and the text get 0xFF, eight flag bits at once, and
  // must still pass unchanged.
  const Case cases[] = {
      {1, TDS_IX_INT2, TDS_FLAG_INT2_BIG, {0x34, 0x12}},
      {22, TDS_IX_UINT2, TDS_FLAG_INT2_BIG, {0xFF, 0x80}},
      {2, TDS_IX_INT4, TDS_FLAG_INT4_BIG, {1, 2, 3, 0x84}},
      {21, TDS_IX_UINT4, TDS_FLAG_INT4_BIG, {9, 8, 7, 6}},
      {20, TDS_IX_INT8, TDS_FLAG_INT8_BIG, {1, 2, 3, 4, 5, 6, 7, 0x88}},
      {23, TDS_IX_UINT8, TDS_FLAG_INT8_BIG, {0xF1, 2, 3, 4, 5, 6, 7, 8}},
      {4, TDS_IX_REAL, TDS_FLAG_FLT4_BIG, {0, 0, 0xC0, 0x3F}},
      {5, TDS_IX_FLT8, TDS_FLAG_FLT8_BIG, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {19, TDS_IX_INT1, 0xFF, {0xAB}},
      {9, TDS_IX_VARCHAR, 0xFF, {'a', 'b', 'c'}},
  };
  for (const Case& c : cases) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(c.engine_type) + (big ? " big" : " little"));
      TdsValueColumn col;
      col.engine_type = c.engine_type;
      col.wire = c.wire;
      col.login_flags = big ? c.flag : 0;
      Bytes wire = c.host;
      // The expected rule, stated apart from the converter: text keeps its order under every flag,
      // and a single byte has nothing to swap.
      const bool swaps = big && c.host.size() > 1 && g_tds_type_map[c.wire].kind != TDS_KIND_CHAR;
      if (swaps) wire.assign(c.host.rbegin(), c.host.rend());
      uint8_t out[16];
      size_t n;
      ASSERT_EQ(tds_value_to_engine(col, wire.data(), wire.size(), out, sizeof out, &n), 0);
      EXPECT_EQ(Bytes(out, out + n), c.host);
      ASSERT_EQ(tds_value_from_engine(col, c.host.data(), c.host.size(), out, sizeof out, &n), 0);
      EXPECT_EQ(Bytes(out, out + n), wire);
    }
  }
  // A host 2-byte integer reads back as the number it is.
  TdsValueColumn col;
  col.engine_type = 1;
  col.wire = TDS_IX_INT2;
  col.login_flags = TDS_FLAG_INT2_BIG;
  // Writing straight into an int16_t checks the number itself: unswapped bytes on a little-endian
  // host would read 0x3412.
  const uint8_t wire[2] = {0x12, 0x34};
  int16_t v;
  size_t n;
  ASSERT_EQ(tds_value_to_engine(col, wire, 2, reinterpret_cast<uint8_t*>(&v), 2, &n), 0);
  EXPECT_EQ(v, 0x1234);
}

TEST(TdsValues, WrongLengthsAndTypesAreRefused) {
  uint8_t out[8];
  size_t n;
  // One column is changed step by step, so each check depends on the fields set above it; the
  // order of these lines matters.
  TdsValueColumn col;
  col.engine_type = 2;
  col.wire = TDS_IX_INT4;
  const uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(tds_value_to_engine(col, three, 3, out, sizeof out, &n), TDS_CONV_BAD_VALUE);
  EXPECT_EQ(tds_value_from_engine(col, three, 3, out, sizeof out, &n), TDS_CONV_BAD_VALUE);
  col.wire = TDS_IX_VARCHAR;
  const uint8_t text[12] = {};
  // The 12 bytes of text meet an 8-byte output buffer.
  EXPECT_EQ(tds_value_to_engine(col, text, 12, out, sizeof out, &n), TDS_CONV_BAD_VALUE);  // no room
  col.engine_type = 29;
  EXPECT_EQ(tds_value_from_engine(col, text, 8, out, sizeof out, &n), TDS_PROTO_BAD_ENGINE_TYPE);
  col.engine_type = 14;  // a time comes as its 16-byte parts area, not 8 bytes
  col.wire = TDS_IX_DATETIME;
  EXPECT_EQ(tds_value_from_engine(col, text, 8, out, sizeof out, &n), TDS_CONV_BAD_VALUE);
  col.engine_type = 2;  // a date-time value for an engine type that is no date
  EXPECT_EQ(tds_value_to_engine(col, text, 8, out, sizeof out, &n), TDS_CONV_NOT_HERE);
  col.wire = 99;
  EXPECT_EQ(tds_value_to_engine(col, text, 8, out, sizeof out, &n), TDS_CONV_BAD_VALUE);
}

// Turns oracle text into DateParts. All seven fields must be present and the fraction must have
// six digits, because it is read as a whole number: ".5" would become 5 microseconds, not half a
// second.
DateParts parts_from_text(const char* text) {
  int y, mo, d, h, mi, se, us;
  EXPECT_EQ(std::sscanf(text, "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &se, &us), 7) << text;
  DateParts p{};
  p.year = uint16_t(y);
  // The engine counts months from 0, so February is stored as 1.
  p.month = uint8_t(mo - 1);
  p.day = uint8_t(d);
  p.hour = uint8_t(h);
  p.minute = uint8_t(mi);
  p.second = uint8_t(se);
  p.microseconds = uint32_t(us);
  return p;
}

// Days first, then ticks, in both byte orders; the order applies within each 4-byte number. Day 1
// at one second past midnight (300 ticks) is 01 00 00 00 2C 01 00 00 in little-endian. Negative
// days go out in two's complement.
Bytes datetime_wire(int32_t days, uint32_t ticks, bool big) {
  Bytes w;
  for (uint32_t x : {uint32_t(days), ticks}) {
    for (int i = 0; i < 4; ++i) w.push_back(uint8_t(x >> (8 * (big ? 3 - i : i))));
  }
  return w;
}

TEST(TdsDateTime, EveryOracleCaseReadsAndWritesInBothByteOrders) {
  for (const TdsDateTimeCase& c : kTdsDateTimeCases) {
    SCOPED_TRACE(c.text);
    const DateParts want = parts_from_text(c.text);
    for (bool big : {false, true}) {
      TdsValueColumn col;
      col.engine_type = 13;
      col.wire = TDS_IX_DATETIME;
      col.login_flags = big ? TDS_FLAG_DATE8_BIG : TDS_FLAG_DATE4_BIG;  // the other flag is ignored
      const Bytes wire = datetime_wire(c.days, c.ticks, big);
      Timestamp64 t;
      size_t n;
      ASSERT_EQ(tds_value_to_engine(col, wire.data(), wire.size(), reinterpret_cast<uint8_t*>(&t), sizeof t, &n), 0);
      DateParts got;
      date_timestamp_to_parts(t, &got);
      EXPECT_EQ(got.year, want.year);
      EXPECT_EQ(got.month, want.month);
      EXPECT_EQ(got.day, want.day);
      EXPECT_EQ(got.hour, want.hour);
      EXPECT_EQ(got.minute, want.minute);
      EXPECT_EQ(got.second, want.second);
      EXPECT_EQ(got.microseconds, want.microseconds);
      uint8_t out[8];
      // Writing the value just read must give back the same tick. A tick is about 3333.33
      // microseconds, so what is lost by holding whole microseconds is far less than half a tick:
      // 3333 microseconds are 0.9999 ticks and round to 1 again.
      ASSERT_EQ(tds_value_from_engine(col, reinterpret_cast<uint8_t*>(&t), sizeof t, out, sizeof out, &n), 0);
      EXPECT_EQ(Bytes(out, out + n), wire);
    }
  }
}

TEST(TdsDateTime, EngineTimestampsRoundToTheNearestTick) {
  for (const TdsTimestampCase& c : kTdsTimestampCases) {
    SCOPED_TRACE(c.text);
    Timestamp64 t;
    date_timestamp_from_parts(parts_from_text(c.text), &t);
    uint8_t out[8];
    ASSERT_EQ(tds_datetime_from_timestamp(t, 8, false, out), 0);
    EXPECT_EQ(Bytes(out, out + 8), datetime_wire(c.days, c.ticks, false));
  }
  // The last microsecond of 7910-12-31 rounds to midnight of the next day.
  Timestamp64 t;
  date_timestamp_from_parts(parts_from_text("7910-12-31 23:59:59.999999"), &t);
  uint8_t out[8];
  ASSERT_EQ(tds_datetime_from_timestamp(t, 8, false, out), 0);
  // The time rounds up to 25920000 ticks, a full day, which the tick field may not hold. It has to
  // carry into the day count and leave 0 ticks.
  EXPECT_EQ(Bytes(out, out + 8), datetime_wire(int32_t(DATE_FIRST_DATE_ONLY_DAY - DATE_DAY_1900_01_01), 0, false));
  // An engine value with a broken microsecond field is refused, not sent.
  t.microseconds = DATE_MICROS_PER_MINUTE;
  // The field counts microseconds within the minute, seconds included, so a whole minute's worth
  // is the first value out of range.
  EXPECT_EQ(tds_datetime_from_timestamp(t, 8, false, out), TDS_CONV_BAD_VALUE);
}

TEST(TdsDateTime, ShortFormAndBadValues) {
  uint8_t w[4];
  Timestamp64 t;
  // 1900-01-03 00:30 as SMALLDATETIME, big-endian.
  const uint8_t small[4] = {0, 2, 0, 30};
  ASSERT_EQ(tds_datetime_to_timestamp(small, 4, true, &t), 0);
  DateParts p;
  date_timestamp_to_parts(t, &p);
  EXPECT_EQ(p.year, 1900);
  EXPECT_EQ(p.day, 3);
  EXPECT_EQ(p.minute, 30);
  ASSERT_EQ(tds_datetime_from_timestamp(t, 4, true, w), 0);
  EXPECT_EQ(Bytes(w, w + 4), Bytes(small, small + 4));
  // 29.999999 seconds round up a minute; 23:59:30 rounds into the next day.
  date_timestamp_from_parts(parts_from_text("1900-01-01 23:59:30.000000"), &t);
  // 23:59 is minute 1439, and the 30 seconds round it up to 1440. That is a whole day, so the
  // result is day 1, minute 0.
  ASSERT_EQ(tds_datetime_from_timestamp(t, 4, false, w), 0);
  EXPECT_EQ(Bytes(w, w + 4), (Bytes{1, 0, 0, 0}));
  date_timestamp_from_parts(parts_from_text("1899-12-31 10:00:00.000000"), &t);
  EXPECT_EQ(tds_datetime_from_timestamp(t, 4, false, w), TDS_CONV_BAD_VALUE);  // before day 0
  date_timestamp_from_parts(parts_from_text("2079-06-07 00:00:00.000000"), &t);
  EXPECT_EQ(tds_datetime_from_timestamp(t, 4, false, w), TDS_CONV_BAD_VALUE);  // past 65535 days
  struct Bad { const char* what; Bytes data; };
  // Mostly values just past a limit. Minute 1440 is 0x05A0, one above the last minute of a day,
  // and 300 * 86400 is one above the last tick. 0001-01-01 is day -693595, so -693596 is the day
  // before it.
  const Bad bad[] = {
      {"minute 1440", {0, 0, 0xA0, 0x05}},
      {"ticks of a whole day", datetime_wire(0, 300 * 86400, false)},
      {"before year 1", datetime_wire(-693596, 0, false)},
      {"after 9999", datetime_wire(2958465, 0, false)},
      {"a time on 7911-01-01, where the engine keeps dates only",
       datetime_wire(int32_t(DATE_FIRST_DATE_ONLY_DAY - DATE_DAY_1900_01_01), 1, false)},
      {"odd length", {1, 2, 3}},
  };
  for (const Bad& b : bad) {
    // Bad bytes received are a protocol error, whereas an engine value that cannot be sent gives
    // TDS_CONV_BAD_VALUE.
    EXPECT_EQ(tds_datetime_to_timestamp(b.data.data(), b.data.size(), false, &t), TDS_PROTO_BAD_DATETIME) << b.what;
  }
}

// Dates (6), times (14) and fixed timestamps (17) go out from the parts area the engine
// sends and come in as their value-slot forms, checked against the same oracle cases.
TEST(TdsDateTime, DatesTimesAndFixedTimestampsFromPartsAndBack) {
  for (const TdsDateTimeCase& c : kTdsDateTimeCases) {
    SCOPED_TRACE(c.text);
    const DateParts full = parts_from_text(c.text);
    for (bool big : {false, true}) {
      const Bytes wire = datetime_wire(c.days, c.ticks, big);
      struct Row {
        int type;
        DateParts parts;
        Bytes sent;
      };
      // A date has its clock fields cleared and a time its date fields. The expected bytes follow:
      // a date goes out with 0 ticks, and a time goes out on day 0, which is 1900-01-01.
      DateParts date = full, time = full;
      date.hour = date.minute = date.second = 0;
      date.microseconds = 0;
      time.year = 0;
      time.month = 0;
      time.day = 0;
      const Row rows[] = {{17, full, wire},
                          {6, date, datetime_wire(c.days, 0, big)},
                          {14, time, datetime_wire(0, c.ticks, big)}};
      for (const Row& r : rows) {
        TdsValueColumn col;
        col.engine_type = r.type;
        col.wire = TDS_IX_DATETIME;
        col.login_flags = big ? TDS_FLAG_DATE8_BIG : 0;
        // Holds the 8 wire bytes first and then the engine's form of the same value, so n is
        // checked before the bytes are used.
        uint8_t out[16];
        size_t n;
        ASSERT_EQ(tds_value_from_engine(col, reinterpret_cast<const uint8_t*>(&r.parts),
                                        sizeof(DateParts), out, sizeof out, &n),
                  0)
            << r.type;
        EXPECT_EQ(Bytes(out, out + n), r.sent) << r.type;
        // Received: the full value, cut to the type's form.
        ASSERT_EQ(tds_value_to_engine(col, wire.data(), wire.size(), out, sizeof out, &n), 0);
        DateParts got{};
        if (r.type == 6) {
          ASSERT_EQ(n, sizeof(DateTime32));
          DateTime32 d;
          // Copied rather than cast, since a byte array need not be aligned for the engine's
          // types.
          std::memcpy(&d, out, sizeof d);
          date_to_parts(d, &got);
          EXPECT_EQ(got.hour * 60 + got.minute, 0);
        } else {
          ASSERT_EQ(n, sizeof(Timestamp64));
          Timestamp64 t;
          std::memcpy(&t, out, sizeof t);
          if (r.type == 14) {
            // A received time must have lost its days: minutes counts from midnight only, so 13:05
            // is 785. It is taken apart by hand because it has no date to convert.
            EXPECT_LT(t.minutes, DATE_MINUTES_PER_DAY);
            got.hour = uint8_t(t.minutes / 60);
            got.minute = uint8_t(t.minutes % 60);
            // The seconds sit inside the microsecond field: 5250000 is 5 seconds and 250000
            // microseconds.
            got.second = uint8_t(t.microseconds / 1000000);
            got.microseconds = t.microseconds % 1000000;
          } else {
            date_timestamp_to_parts(t, &got);
          }
        }
        // Fields that the type does not carry are left out of the comparison.
        if (r.type != 14) {
          EXPECT_EQ(got.year, full.year);
          EXPECT_EQ(got.month, full.month);
          EXPECT_EQ(got.day, full.day);
        }
        if (r.type != 6) {
          EXPECT_EQ(got.hour, full.hour);
          EXPECT_EQ(got.minute, full.minute);
          EXPECT_EQ(got.second, full.second);
          EXPECT_EQ(got.microseconds, full.microseconds);
        }
      }
    }
  }
  // The short form carries dates too.
  TdsValueColumn col;
  col.engine_type = 6;
  col.wire = TDS_IX_SMALLDATETIME;
  const DateParts d = parts_from_text("1900-01-03 00:00:00.000000");
  uint8_t out[8];
  size_t n;
  ASSERT_EQ(tds_value_from_engine(col, reinterpret_cast<const uint8_t*>(&d), sizeof d, out,
                                  sizeof out, &n), 0);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{2, 0, 0, 0}));
}

TEST(TdsDateTime, PartsOutOfRangeAreRefused) {
  struct Row {
    const char* what;
    int type;
    DateParts parts;
  };
  // Starts from valid parts and spoils one field, so a refusal can have only that cause. The
  // change is a plain function pointer, so the lambdas passed in must not capture anything.
  auto with = [](const char* text, void (*change)(DateParts*)) {
    DateParts p = parts_from_text(text);
    change(&p);
    return p;
  };
  // Each row's type is one that uses the spoiled field. Months count from 0, so 12 is a thirteenth
  // month, and February 2020 has 29 days. Year 0 is refused for a date, though a time is sent with
  // its year at 0.
  const Row rows[] = {
      {"month 12", 17, with("2020-01-01 00:00:00.000000", [](DateParts* p) { p->month = 12; })},
      {"30 February", 6, with("2020-02-01 00:00:00.000000", [](DateParts* p) { p->day = 30; })},
      {"day 0", 6, with("2020-02-01 00:00:00.000000", [](DateParts* p) { p->day = 0; })},
      {"hour 24", 14, with("2020-02-01 00:00:00.000000", [](DateParts* p) { p->hour = 24; })},
      {"second 60", 17, with("2020-02-01 00:00:00.000000", [](DateParts* p) { p->second = 60; })},
      {"a million microseconds", 14,
       with("2020-02-01 00:00:00.000000", [](DateParts* p) { p->microseconds = 1000000; })},
      {"no date", 6, with("2020-02-01 00:00:00.000000", [](DateParts* p) { p->year = 0; })},
      {"a time in the date-only years", 17, parts_from_text("8000-01-01 10:00:00.000000")},
  };
  for (const Row& r : rows) {
    TdsValueColumn col;
    col.engine_type = r.type;
    col.wire = TDS_IX_DATETIME;
    // Eight bytes are enough for the wire form, so lack of room is not the reason for the refusal.
    uint8_t out[8];
    size_t n;
    EXPECT_EQ(tds_value_from_engine(col, reinterpret_cast<const uint8_t*>(&r.parts),
                                    sizeof(DateParts), out, sizeof out, &n),
              TDS_CONV_BAD_VALUE)
        << r.what;
  }
  // A date of those years without a time goes out.
  TdsValueColumn col;
  col.engine_type = 6;
  col.wire = TDS_IX_DATETIME;
  const DateParts late = parts_from_text("8000-01-01 00:00:00.000000");
  uint8_t out[8];
  size_t n;
  EXPECT_EQ(tds_value_from_engine(col, reinterpret_cast<const uint8_t*>(&late), sizeof late, out,
                                  sizeof out, &n), 0);
}

// A response-capability mask refusing the given bits.
Bytes refusing(std::initializer_list<int> bits) {
  Bytes mask(TDS_CAPABILITY_BYTES, 0);
  // The mask is read from its end: bit 0 is the lowest bit of the last byte. With 9 bytes, bit 35
  // lands in byte 8 - 4 = 4 as 1 << 3. A set bit means refused.
  for (int b : bits) mask[size_t(TDS_CAPABILITY_BYTES - 1 - b / 8)] |= uint8_t(1 << (b % 8));
  return mask;
}

TEST(TdsTypeMap, ChoiceFollowsNullabilityLengthFlagsAndCapabilities) {
  // entry is the type the column is announced as, and wire the type that fixes the layout of its
  // values. They differ for nullable columns: a nullable int is INTN on the outside and INT4
  // within. An empty mask stands for a client that sent none.
  struct Case {
    const char* what;
    int engine_type;
    bool nullable;
    uint32_t length;
    uint32_t flags;
    Bytes mask;
    int list_kind;
    int entry;
    int wire;
  };
  const Bytes none;
  // A refused type moves to another that can hold its values: tinyint to INT2, real to FLT8,
  // bigint to NUMERIC. A nullable bigint would be INTN, but with bit 35 refused it becomes NUMERIC
  // too, so the refusal also covers the 8-byte form inside INTN.
  const Case cases[] = {
      {"int", 2, false, 4, 0, none, 0, TDS_IX_INT4, TDS_IX_INT4},
      {"nullable int", 2, true, 4, 0, none, 0, TDS_IX_INTN, TDS_IX_INT4},
      {"nullable smallint", 1, true, 2, 0, none, 0, TDS_IX_INTN, TDS_IX_INT2},
      {"nullable bigint", 20, true, 8, 0, none, 0, TDS_IX_INTN, TDS_IX_INT8},
      {"nullable bigint, INT8 refused", 20, true, 8, 0, refusing({35}), 0, TDS_IX_NUMERIC, TDS_IX_NUMERIC},
      {"bigint refused", 20, false, 8, 0, refusing({35}), 0, TDS_IX_NUMERIC, TDS_IX_NUMERIC},
      {"tinyint refused", 19, false, 1, 0, refusing({4}), 0, TDS_IX_INT2, TDS_IX_INT2},
      {"real, no short types", 4, false, 4, TDS_FLAG_NO_SHORT_TYPES, none, 0, TDS_IX_FLT8, TDS_IX_FLT8},
      {"nullable double", 5, true, 8, 0, none, 0, TDS_IX_FLTN, TDS_IX_FLT8},
      {"real refused", 4, false, 4, 0, refusing({16}), 0, TDS_IX_FLT8, TDS_IX_FLT8},
      {"long char", 9, false, 300, 0, none, 0, TDS_IX_LONGCHAR, TDS_IX_LONGCHAR},
      {"long char parameter", 9, false, 300, 0, none, 2, TDS_IX_TEXT, TDS_IX_TEXT},
      {"long binary", 11, false, 256, 0, none, 0, TDS_IX_LONGBINARY, TDS_IX_LONGBINARY},
      {"long char refused", 9, false, 300, 0, refusing({22}), 0, TDS_IX_TEXT, TDS_IX_TEXT},
      {"fixed char nullable", 8, true, 10, 0, none, 0, TDS_IX_VARCHAR, TDS_IX_VARCHAR},
      {"decimal", 3, false, 10, 0, none, 0, TDS_IX_NUMERIC, TDS_IX_NUMERIC},
      {"decimal, numeric refused", 3, true, 10, 0, refusing({18}), 0, TDS_IX_DECIMAL, TDS_IX_DECIMAL},
      {"timestamp nullable", 13, true, 8, 0, none, 0, TDS_IX_DATETIMN, TDS_IX_DATETIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TdsClientTypes client;
    client.login_flags = c.flags;
    // The client keeps only a pointer, so the mask has to live as long as it does; here the case
    // table owns it.
    client.response_mask = c.mask.empty() ? nullptr : c.mask.data();
    TdsColumnType t;
    ASSERT_EQ(tds_choose_type(tds_entry_for_engine_type(c.engine_type), c.nullable, c.length, 12, 2,
                              client, c.list_kind, &t), 0);
    EXPECT_EQ(t.entry, c.entry);
    EXPECT_EQ(t.wire, c.wire);
    // Every row passes 12 and 2, but only a decimal column has to keep them. A bigint that ends as
    // NUMERIC is not held to them.
    if (g_tds_type_map[t.entry].kind == TDS_KIND_DECIMAL && c.engine_type == 3) {
      EXPECT_EQ(t.precision, 12);
      EXPECT_EQ(t.scale, 2);
    }
  }
}

TEST(TdsTypeMap, EveryChainEndsAndRefusingEverythingIsAProtocolError) {
  Bytes all(TDS_CAPABILITY_BYTES, 0xFF);
  TdsClientTypes client;
  client.response_mask = all.data();
  for (int e = 1; e < TDS_IX_COUNT; ++e) {
    for (bool nullable : {false, true}) {
      // Only a type no capability bit refuses (FLTN) survives a mask refusing everything.
      TdsColumnType t;
      // A marker, so that finding TDS_IX_VOID after a refusal proves the call wrote it.
      t.entry = 7;
      const int r = tds_choose_type(e, nullable, 8, 10, 0, client, 0, &t);
      if (r == 0) {
        // -1 in the map means that no capability bit can refuse the entry.
        EXPECT_EQ(g_tds_type_map[t.entry].capability_bit, -1) << e;
      } else {
        EXPECT_EQ(r, TDS_PROTO_NO_TYPE) << e;
        EXPECT_EQ(t.entry, TDS_IX_VOID);
      }
    }
  }
  // Nothing refused: every entry is taken as it is (or its nullable alternative).
  client.response_mask = nullptr;
  for (int e = 1; e < TDS_IX_COUNT; ++e) {
    const TdsTypeMapEntry& m = g_tds_type_map[e];
    // Looking up an entry's TDS type must lead back to the same index, so two entries may not
    // share one type.
    EXPECT_EQ(tds_entry_for_tds_type(m.tds_type), e);
    if (m.nullable >= 0) {
      // A nullable alternative needs a length in front of its values, because a length of zero is
      // how these types send a null.
      EXPECT_NE(g_tds_type_map[m.nullable].prefix_size, 0) << e;
    }
    TdsColumnType t;
    ASSERT_EQ(tds_choose_type(e, false, 4, 10, 0, client, 0, &t), 0);
    EXPECT_EQ(t.entry, e);
  }
  TdsColumnType none;
  // Both calls use an index that names no usable type; TDS_IX_COUNT is one past the last entry.
  EXPECT_EQ(tds_choose_type(TDS_IX_VOID, false, 4, 0, 0, client, 0, &none), TDS_PROTO_NO_TYPE);
  EXPECT_EQ(tds_choose_type(TDS_IX_COUNT, false, 4, 0, 0, client, 0, &none), TDS_PROTO_NO_TYPE);
}

TEST(TdsTypeMap, VariableTypesResolveByLength) {
  struct Case { int entry; uint32_t length; int wire; };
  // A length that matches no integer size, such as 3, resolves to INT8, and an entry that is not a
  // variable form of a fixed type comes back as itself.
  const Case cases[] = {
      {TDS_IX_INTN, 1, TDS_IX_INT1}, {TDS_IX_INTN, 2, TDS_IX_INT2}, {TDS_IX_INTN, 4, TDS_IX_INT4},
      {TDS_IX_INTN, 8, TDS_IX_INT8}, {TDS_IX_INTN, 3, TDS_IX_INT8},
      {TDS_IX_UINTN, 2, TDS_IX_UINT2}, {TDS_IX_UINTN, 4, TDS_IX_UINT4}, {TDS_IX_UINTN, 8, TDS_IX_UINT8},
      {TDS_IX_FLTN, 4, TDS_IX_REAL}, {TDS_IX_FLTN, 8, TDS_IX_FLT8},
      {TDS_IX_DATETIMN, 4, TDS_IX_SMALLDATETIME}, {TDS_IX_DATETIMN, 8, TDS_IX_DATETIME},
      {TDS_IX_MONEYN, 4, TDS_IX_SMALLMONEY}, {TDS_IX_MONEYN, 8, TDS_IX_MONEY},
      {TDS_IX_VARCHAR, 4, TDS_IX_VARCHAR},
  };
  for (const Case& c : cases) EXPECT_EQ(tds_resolve_n_type(c.entry, c.length), c.wire) << c.entry << " " << c.length;
}

TEST(TdsTypeMap, CapabilityBitLiesInByteEightMinusBitOverEight) {
  Bytes mask(TDS_CAPABILITY_BYTES, 0);
  mask[4] = 0x08;  // byte 4, bit 3: bit 35
  EXPECT_TRUE(tds_capability_refused(mask.data(), 35));
  // Bit 34 is the neighbour in the same byte, and 43 has the same place in the byte before, so an
  // error in either half of the calculation is caught.
  EXPECT_FALSE(tds_capability_refused(mask.data(), 34));
  EXPECT_FALSE(tds_capability_refused(mask.data(), 43));
  EXPECT_FALSE(tds_capability_refused(mask.data(), 72));  // outside the mask
  // -1 is what the type map holds for an entry without a capability bit, so it must count as not
  // refused and must not index the mask.
  EXPECT_FALSE(tds_capability_refused(mask.data(), -1));
}

}  // namespace tds_types_test
