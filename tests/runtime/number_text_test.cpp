/*
 * Checks how numbers become text and text becomes numbers. Doubles are written into a field of
 * limited width and compared with a table of expected texts or read back with strtod. Integers are
 * written and parsed in radixes 2 to 36, mostly against std::to_chars, strtoull and strtoll. The
 * double writer is judged by its returned length alone, while the integer writers must also end
 * their text with a NUL. Where a parser is compared with the library, the value, errno and the end
 * pointer must agree together, so errno is cleared before both calls.
 */
#include "runtime/number_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// One row of the table: the double, the room it gets and the exact text due. A text shorter than
// the room is not padded, so 0.5 gives ".5" in width 2 and in width 25 alike.
struct DoubleCase {
  double value;
  // The most characters the text may take, with sign, point and exponent counted. -123.456 gives
  // "-123" in width 4 and nothing in width 3, where the positive value still gives "123".
  size_t width;
  const char* text;  // nullptr: no digit fits, the result is 0
};

// Expected texts computed independently with Python's decimal module from the exact
// binary value of each double (18 significant digits rounded half up, then the choice
// between fixed and exponent form for the width).
const DoubleCase kDoubleCases[] = {
  {0.0, 1, "0"},
  {0.0, 2, "0"},
  {0.0, 3, "0"},
  {0.0, 4, "0"},
  {0.0, 5, "0"},
  {0.0, 8, "0"},
  {0.0, 10, "0"},
  {0.0, 15, "0"},
  {0.0, 20, "0"},
  {0.0, 25, "0"},
  {-0.0, 1, "0"},
  {-0.0, 2, "0"},
  {-0.0, 3, "0"},
  {-0.0, 4, "0"},
  {-0.0, 5, "0"},
  {-0.0, 8, "0"},
  {-0.0, 10, "0"},
  {-0.0, 15, "0"},
  {-0.0, 20, "0"},
  {-0.0, 25, "0"},
  {0.5, 1, nullptr},
  {0.5, 2, ".5"},
  {0.5, 3, ".5"},
  {0.5, 4, ".5"},
  {0.5, 5, ".5"},
  {0.5, 8, ".5"},
  {0.5, 10, ".5"},
  {0.5, 15, ".5"},
  {0.5, 20, ".5"},
  {0.5, 25, ".5"},
  {0.05, 1, nullptr},
  {0.05, 2, nullptr},
  {0.05, 3, ".05"},
  {0.05, 4, ".05"},
  {0.05, 5, ".05"},
  {0.05, 8, ".05"},
  {0.05, 10, ".05"},
  {0.05, 15, ".05"},
  {0.05, 20, ".0500000000000000028"},
  {0.05, 25, ".0500000000000000028"},
  {1e+30, 1, nullptr},
  {1e+30, 2, nullptr},
  {1e+30, 3, nullptr},
  {1e+30, 4, nullptr},
  {1e+30, 5, "1.E30"},
  {1e+30, 8, "1.E30"},
  {1e+30, 10, "1.E30"},
  {1e+30, 15, "1.E30"},
  {1e+30, 20, "1.E30"},
  {1e+30, 25, "1.00000000000000002E30"},
  {5e-324, 1, nullptr},
  {5e-324, 2, nullptr},
  {5e-324, 3, nullptr},
  {5e-324, 4, nullptr},
  {5e-324, 5, nullptr},
  {5e-324, 8, "4.9E-324"},
  {5e-324, 10, "4.941E-324"},
  {5e-324, 15, "4.94065646E-324"},
  {5e-324, 20, "4.9406564584125E-324"},
  {5e-324, 25, "4.94065645841246544E-324"},
  {-5e-324, 1, nullptr},
  {-5e-324, 2, nullptr},
  {-5e-324, 3, nullptr},
  {-5e-324, 4, nullptr},
  {-5e-324, 5, nullptr},
  {-5e-324, 8, "-5.E-324"},
  {-5e-324, 10, "-4.94E-324"},
  {-5e-324, 15, "-4.9406565E-324"},
  {-5e-324, 20, "-4.940656458412E-324"},
  {-5e-324, 25, "-4.94065645841246544E-324"},
  {1.0, 1, "1"},
  {1.0, 2, "1"},
  {1.0, 3, "1"},
  {1.0, 4, "1"},
  {1.0, 5, "1"},
  {1.0, 8, "1"},
  {1.0, 10, "1"},
  {1.0, 15, "1"},
  {1.0, 20, "1"},
  {1.0, 25, "1"},
  {-1.0, 1, nullptr},
  {-1.0, 2, "-1"},
  {-1.0, 3, "-1"},
  {-1.0, 4, "-1"},
  {-1.0, 5, "-1"},
  {-1.0, 8, "-1"},
  {-1.0, 10, "-1"},
  {-1.0, 15, "-1"},
  {-1.0, 20, "-1"},
  {-1.0, 25, "-1"},
  {123.456, 1, nullptr},
  {123.456, 2, nullptr},
  {123.456, 3, "123"},
  {123.456, 4, "123"},
  {123.456, 5, "123.5"},
  {123.456, 8, "123.456"},
  {123.456, 10, "123.456"},
  {123.456, 15, "123.456"},
  {123.456, 20, "123.456000000000003"},
  {123.456, 25, "123.456000000000003"},
  {-123.456, 1, nullptr},
  {-123.456, 2, nullptr},
  {-123.456, 3, nullptr},
  {-123.456, 4, "-123"},
  {-123.456, 5, "-123"},
  {-123.456, 8, "-123.456"},
  {-123.456, 10, "-123.456"},
  {-123.456, 15, "-123.456"},
  {-123.456, 20, "-123.456000000000003"},
  {-123.456, 25, "-123.456000000000003"},
  {0.3333333333333333, 1, nullptr},
  {0.3333333333333333, 2, ".3"},
  {0.3333333333333333, 3, ".33"},
  {0.3333333333333333, 4, ".333"},
  {0.3333333333333333, 5, ".3333"},
  {0.3333333333333333, 8, ".3333333"},
  {0.3333333333333333, 10, ".333333333"},
  {0.3333333333333333, 15, ".33333333333333"},
  {0.3333333333333333, 20, ".333333333333333315"},
  {0.3333333333333333, 25, ".333333333333333315"},
  {0.6666666666666666, 1, nullptr},
  {0.6666666666666666, 2, ".7"},
  {0.6666666666666666, 3, ".67"},
  {0.6666666666666666, 4, ".667"},
  {0.6666666666666666, 5, ".6667"},
  {0.6666666666666666, 8, ".6666667"},
  {0.6666666666666666, 10, ".666666667"},
  {0.6666666666666666, 15, ".66666666666667"},
  {0.6666666666666666, 20, ".66666666666666663"},
  {0.6666666666666666, 25, ".66666666666666663"},
  {1e-05, 1, nullptr},
  {1e-05, 2, nullptr},
  {1e-05, 3, nullptr},
  {1e-05, 4, nullptr},
  {1e-05, 5, "1.E-5"},
  {1e-05, 8, ".00001"},
  {1e-05, 10, ".00001"},
  {1e-05, 15, ".00001"},
  {1e-05, 20, ".00001"},
  {1e-05, 25, ".0000100000000000000008"},
  {1.2345678901234568e+17, 1, nullptr},
  {1.2345678901234568e+17, 2, nullptr},
  {1.2345678901234568e+17, 3, nullptr},
  {1.2345678901234568e+17, 4, nullptr},
  {1.2345678901234568e+17, 5, "1.E17"},
  {1.2345678901234568e+17, 8, "1.235E17"},
  {1.2345678901234568e+17, 10, "1.23457E17"},
  {1.2345678901234568e+17, 15, "1.2345678901E17"},
  {1.2345678901234568e+17, 20, "123456789012345680"},
  {1.2345678901234568e+17, 25, "123456789012345680"},
  {9.999999999, 1, nullptr},
  {9.999999999, 2, "10"},
  {9.999999999, 3, "10"},
  {9.999999999, 4, "10"},
  {9.999999999, 5, "10"},
  {9.999999999, 8, "10"},
  {9.999999999, 10, "10"},
  {9.999999999, 15, "9.999999999"},
  {9.999999999, 20, "9.99999999899999992"},
  {9.999999999, 25, "9.99999999899999992"},
  {999.6, 1, nullptr},
  {999.6, 2, nullptr},
  {999.6, 3, nullptr},
  {999.6, 4, "1000"},
  {999.6, 5, "999.6"},
  {999.6, 8, "999.6"},
  {999.6, 10, "999.6"},
  {999.6, 15, "999.6"},
  {999.6, 20, "999.600000000000023"},
  {999.6, 25, "999.600000000000023"},
  {0.999, 1, nullptr},
  {0.999, 2, "1"},
  {0.999, 3, "1"},
  {0.999, 4, ".999"},
  {0.999, 5, ".999"},
  {0.999, 8, ".999"},
  {0.999, 10, ".999"},
  {0.999, 15, ".999"},
  {0.999, 20, ".998999999999999999"},
  {0.999, 25, ".998999999999999999"},
  {0.0996, 1, nullptr},
  {0.0996, 2, nullptr},
  {0.0996, 3, ".1"},
  {0.0996, 4, ".1"},
  {0.0996, 5, ".0996"},
  {0.0996, 8, ".0996"},
  {0.0996, 10, ".0996"},
  {0.0996, 15, ".0996"},
  {0.0996, 20, ".0995999999999999941"},
  {0.0996, 25, ".0995999999999999941"},
  {1e+100, 1, nullptr},
  {1e+100, 2, nullptr},
  {1e+100, 3, nullptr},
  {1e+100, 4, nullptr},
  {1e+100, 5, nullptr},
  {1e+100, 8, "1.E100"},
  {1e+100, 10, "1.E100"},
  {1e+100, 15, "1.E100"},
  {1e+100, 20, "1.E100"},
  {1e+100, 25, "1.00000000000000002E100"},
  {1.7976931348623157e+308, 1, nullptr},
  {1.7976931348623157e+308, 2, nullptr},
  {1.7976931348623157e+308, 3, nullptr},
  {1.7976931348623157e+308, 4, nullptr},
  {1.7976931348623157e+308, 5, nullptr},
  {1.7976931348623157e+308, 8, "1.8E308"},
  {1.7976931348623157e+308, 10, "1.7977E308"},
  {1.7976931348623157e+308, 15, "1.797693135E308"},
  {1.7976931348623157e+308, 20, "1.79769313486232E308"},
  {1.7976931348623157e+308, 25, "1.79769313486231571E308"},
  {2.2250738585072014e-308, 1, nullptr},
  {2.2250738585072014e-308, 2, nullptr},
  {2.2250738585072014e-308, 3, nullptr},
  {2.2250738585072014e-308, 4, nullptr},
  {2.2250738585072014e-308, 5, nullptr},
  {2.2250738585072014e-308, 8, "2.2E-308"},
  {2.2250738585072014e-308, 10, "2.225E-308"},
  {2.2250738585072014e-308, 15, "2.22507386E-308"},
  {2.2250738585072014e-308, 20, "2.2250738585072E-308"},
  {2.2250738585072014e-308, 25, "2.22507385850720138E-308"},
  {3.14159265358979, 1, "3"},
  {3.14159265358979, 2, "3"},
  {3.14159265358979, 3, "3.1"},
  {3.14159265358979, 4, "3.14"},
  {3.14159265358979, 5, "3.142"},
  {3.14159265358979, 8, "3.141593"},
  {3.14159265358979, 10, "3.14159265"},
  {3.14159265358979, 15, "3.1415926535898"},
  {3.14159265358979, 20, "3.14159265358979001"},
  {3.14159265358979, 25, "3.14159265358979001"},
  {1000000000000000.0, 1, nullptr},
  {1000000000000000.0, 2, nullptr},
  {1000000000000000.0, 3, nullptr},
  {1000000000000000.0, 4, nullptr},
  {1000000000000000.0, 5, "1.E15"},
  {1000000000000000.0, 8, "1.E15"},
  {1000000000000000.0, 10, "1.E15"},
  {1000000000000000.0, 15, "1.E15"},
  {1000000000000000.0, 20, "1000000000000000"},
  {1000000000000000.0, 25, "1000000000000000"},
  {1e+16, 1, nullptr},
  {1e+16, 2, nullptr},
  {1e+16, 3, nullptr},
  {1e+16, 4, nullptr},
  {1e+16, 5, "1.E16"},
  {1e+16, 8, "1.E16"},
  {1e+16, 10, "1.E16"},
  {1e+16, 15, "1.E16"},
  {1e+16, 20, "10000000000000000"},
  {1e+16, 25, "10000000000000000"},
  {1e+17, 1, nullptr},
  {1e+17, 2, nullptr},
  {1e+17, 3, nullptr},
  {1e+17, 4, nullptr},
  {1e+17, 5, "1.E17"},
  {1e+17, 8, "1.E17"},
  {1e+17, 10, "1.E17"},
  {1e+17, 15, "1.E17"},
  {1e+17, 20, "100000000000000000"},
  {1e+17, 25, "100000000000000000"},
  {1e+18, 1, nullptr},
  {1e+18, 2, nullptr},
  {1e+18, 3, nullptr},
  {1e+18, 4, nullptr},
  {1e+18, 5, "1.E18"},
  {1e+18, 8, "1.E18"},
  {1e+18, 10, "1.E18"},
  {1e+18, 15, "1.E18"},
  {1e+18, 20, "1000000000000000000"},
  {1e+18, 25, "1000000000000000000"},
  {12345.0, 1, nullptr},
  {12345.0, 2, nullptr},
  {12345.0, 3, nullptr},
  {12345.0, 4, "1.E4"},
  {12345.0, 5, "12345"},
  {12345.0, 8, "12345"},
  {12345.0, 10, "12345"},
  {12345.0, 15, "12345"},
  {12345.0, 20, "12345"},
  {12345.0, 25, "12345"},
  {100.0, 1, nullptr},
  {100.0, 2, nullptr},
  {100.0, 3, "100"},
  {100.0, 4, "100"},
  {100.0, 5, "100"},
  {100.0, 8, "100"},
  {100.0, 10, "100"},
  {100.0, 15, "100"},
  {100.0, 20, "100"},
  {100.0, 25, "100"},
  {0.1, 1, nullptr},
  {0.1, 2, ".1"},
  {0.1, 3, ".1"},
  {0.1, 4, ".1"},
  {0.1, 5, ".1"},
  {0.1, 8, ".1"},
  {0.1, 10, ".1"},
  {0.1, 15, ".1"},
  {0.1, 20, ".100000000000000006"},
  {0.1, 25, ".100000000000000006"},
  {0.7, 1, nullptr},
  {0.7, 2, ".7"},
  {0.7, 3, ".7"},
  {0.7, 4, ".7"},
  {0.7, 5, ".7"},
  {0.7, 8, ".7"},
  {0.7, 10, ".7"},
  {0.7, 15, ".7"},
  {0.7, 20, ".699999999999999956"},
  {0.7, 25, ".699999999999999956"},
  {9.5, 1, nullptr},
  {9.5, 2, "10"},
  {9.5, 3, "9.5"},
  {9.5, 4, "9.5"},
  {9.5, 5, "9.5"},
  {9.5, 8, "9.5"},
  {9.5, 10, "9.5"},
  {9.5, 15, "9.5"},
  {9.5, 20, "9.5"},
  {9.5, 25, "9.5"},
  {99.5, 1, nullptr},
  {99.5, 2, nullptr},
  {99.5, 3, "100"},
  {99.5, 4, "99.5"},
  {99.5, 5, "99.5"},
  {99.5, 8, "99.5"},
  {99.5, 10, "99.5"},
  {99.5, 15, "99.5"},
  {99.5, 20, "99.5"},
  {99.5, 25, "99.5"},
  {1e-10, 1, nullptr},
  {1e-10, 2, nullptr},
  {1e-10, 3, nullptr},
  {1e-10, 4, nullptr},
  {1e-10, 5, nullptr},
  {1e-10, 8, "1.E-10"},
  {1e-10, 10, "1.E-10"},
  {1e-10, 15, ".0000000001"},
  {1e-10, 20, ".0000000001"},
  {1e-10, 25, "1.00000000000000004E-10"},
  {6.02214076e+23, 1, nullptr},
  {6.02214076e+23, 2, nullptr},
  {6.02214076e+23, 3, nullptr},
  {6.02214076e+23, 4, nullptr},
  {6.02214076e+23, 5, "6.E23"},
  {6.02214076e+23, 8, "6.022E23"},
  {6.02214076e+23, 10, "6.02214E23"},
  {6.02214076e+23, 15, "6.02214076E23"},
  {6.02214076e+23, 20, "6.02214076E23"},
  {6.02214076e+23, 25, "602214075999999987000000"},
  {-2.5e-07, 1, nullptr},
  {-2.5e-07, 2, nullptr},
  {-2.5e-07, 3, nullptr},
  {-2.5e-07, 4, nullptr},
  {-2.5e-07, 5, nullptr},
  {-2.5e-07, 8, "-2.5E-7"},
  {-2.5e-07, 10, "-.00000025"},
  {-2.5e-07, 15, "-.00000025"},
  {-2.5e-07, 20, "-.00000025"},
  {-2.5e-07, 25, "-2.49999999999999989E-7"},
  {255.0, 1, nullptr},
  {255.0, 2, nullptr},
  {255.0, 3, "255"},
  {255.0, 4, "255"},
  {255.0, 5, "255"},
  {255.0, 8, "255"},
  {255.0, 10, "255"},
  {255.0, 15, "255"},
  {255.0, 20, "255"},
  {255.0, 25, "255"},
  {1000000000.0, 1, nullptr},
  {1000000000.0, 2, nullptr},
  {1000000000.0, 3, nullptr},
  {1000000000.0, 4, "1.E9"},
  {1000000000.0, 5, "1.E9"},
  {1000000000.0, 8, "1.E9"},
  {1000000000.0, 10, "1000000000"},
  {1000000000.0, 15, "1000000000"},
  {1000000000.0, 20, "1000000000"},
  {1000000000.0, 25, "1000000000"},
  {0.125, 1, nullptr},
  {0.125, 2, ".1"},
  {0.125, 3, ".13"},
  {0.125, 4, ".125"},
  {0.125, 5, ".125"},
  {0.125, 8, ".125"},
  {0.125, 10, ".125"},
  {0.125, 15, ".125"},
  {0.125, 20, ".125"},
  {0.125, 25, ".125"},
  {1.9073486328125e-06, 1, nullptr},
  {1.9073486328125e-06, 2, nullptr},
  {1.9073486328125e-06, 3, nullptr},
  {1.9073486328125e-06, 4, nullptr},
  {1.9073486328125e-06, 5, "2.E-6"},
  {1.9073486328125e-06, 8, "1.907E-6"},
  {1.9073486328125e-06, 10, "1.90735E-6"},
  {1.9073486328125e-06, 15, "1.9073486328E-6"},
  {1.9073486328125e-06, 20, ".0000019073486328125"},
  {1.9073486328125e-06, 25, ".0000019073486328125"},
};

}  // namespace

// Runs each row on a fresh buffer and checks both the text and the bytes behind the field. Rows
// next to each other differ only in width, which shows where the form changes: 12345 is "1.E4" in
// width 4, as the fixed form needs five characters, and "12345" from width 5 on.
TEST(DoubleText, TableOfValuesAndWidths) {
  for (const DoubleCase& c : kDoubleCases) {
    SCOPED_TRACE(testing::Message() << c.value << " width " << c.width);
    char buf[64];
    // '#' never occurs in a number's text, so a byte written behind the field shows up in the loop
    // below. The widest field is 25, which leaves at least 39 guard bytes.
    std::memset(buf, '#', sizeof buf);
    size_t n = str_from_double(c.value, buf, c.width);
    // Only the length is checked when nothing fits: bytes inside the field may have been changed,
    // such as a sign written before the digits turned out not to fit.
    if (c.text == nullptr) {
      EXPECT_EQ(n, 0u);
    } else {
      // The string is built from the returned length, as no NUL may be expected. One written
      // behind a text that fills its field would overwrite a guard byte and fail the check below.
      EXPECT_EQ(std::string(buf, n), c.text);
    }
    // Never more than the width, however the value rounds.
    for (size_t k = c.width; k < sizeof buf; ++k) ASSERT_EQ(buf[k], '#') << "wrote past the width";
  }
}

// Pins the rule for a tie at the 18th digit. Width 25 leaves room for all 18 digits in exponent
// form, whereas the fixed form of 2^-27 would need 27 characters: the point, eight zeros and the
// digits.
TEST(DoubleText, ExactHalfWayRoundsUp) {
  // 2^-27 = 7.450580596923828125e-9 has 19 significant digits ending in 5: the 18-digit
  // text rounds up (round-half-even would give ...812).
  char buf[32];
  size_t n = str_from_double(std::ldexp(1.0, -27), buf, 25);
  EXPECT_EQ(std::string(buf, n), "7.45058059692382813E-9");
  // 5 * 2^-26 is ten times 2^-27, so the digits and the tie are the same with another exponent.
  // The minus sign shows that the magnitude is rounded up, away from zero, not the signed value.
  n = str_from_double(-std::ldexp(5.0, -26), buf, 25);
  EXPECT_EQ(std::string(buf, n), "-7.45058059692382813E-8");
  // 3 * 2^-27 is 2.2351741790771484375e-8, with 20 significant digits. The two cut digits, 75, lie
  // above the half, so ...843 becomes ...844 under either tie rule.
  n = str_from_double(std::ldexp(3.0, -27), buf, 25);
  EXPECT_EQ(std::string(buf, n), "2.23517417907714844E-8");
}

// Covers results the table leaves out: no room at all, values without digits, and what the buffer
// holds after a return of 0.
TEST(DoubleText, EdgeResults) {
  char buf[32];
  EXPECT_EQ(str_from_double(1.5, buf, 0), 0u);
  EXPECT_EQ(str_from_double(0.0, buf, 5), 1u);
  EXPECT_EQ(buf[0], '0');
  // The sign of negative zero is dropped, so the text reads back as positive zero.
  EXPECT_EQ(str_from_double(-0.0, buf, 5), 1u);
  EXPECT_EQ(buf[0], '0');
  // Infinity and NaN return 0 although 20 characters are free. A caller cannot tell them from a
  // number that does not fit by the length alone.
  EXPECT_EQ(str_from_double(std::numeric_limits<double>::infinity(), buf, 20), 0u);
  EXPECT_EQ(str_from_double(std::nan(""), buf, 20), 0u);
  // Overwrites what earlier calls left, so that the '-' found afterwards must come from the next
  // call. A return of 0 therefore does not mean an untouched buffer.
  buf[0] = 'x';
  EXPECT_EQ(str_from_double(-7.0, buf, 1), 0u);
  EXPECT_EQ(buf[0], '-');  // the sign is written, nothing else fits
  // 999.6 rounds to 1000 in width 3: neither form fits.
  EXPECT_EQ(str_from_double(999.6, buf, 3), 0u);
}

// Width 30 is enough for any finite double: the longest exponent form takes 25 characters, as in
// "-2.22507385850720138E-308". The fixed seed repeats the same values on every run, so a failure
// can be reproduced.
TEST(DoubleText, WideFieldRoundTripsLikeShortestForm) {
  // With room for 18 digits every double reads back to itself.
  std::mt19937_64 rng(1234);
  for (int k = 0; k < 20000; ++k) {
    // Random bits rather than random values spread the samples evenly over the binary exponents,
    // so very large and very small magnitudes come up as often as ordinary ones. memcpy
    // reinterprets the bits without breaking the aliasing rules.
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinity and NaN have no text and would fail the length check below; NaN would not even
    // compare equal to itself. About one pattern in 2048 is skipped here.
    if (!std::isfinite(v)) continue;
    char buf[40];
    size_t n = str_from_double(v, buf, 30);
    ASSERT_GT(n, 0u);
    // strtod needs a terminated string, and the writer gives only a length. The buffer's 40 bytes
    // leave room for the NUL behind a full field of 30.
    buf[n] = '\0';
    // A fraction is written without a zero before the point, so one is put in, behind the sign if
    // there is one: "-.25" becomes "-0" followed by ".25". The value read stays the same.
    if (buf[0] == '.' || (buf[0] == '-' && buf[1] == '.')) {
      std::string t = buf[0] == '-' ? std::string("-0") + (buf + 1) : std::string("0") + buf;
      ASSERT_EQ(std::strtod(t.c_str(), nullptr), v) << buf;
    } else {
      ASSERT_EQ(std::strtod(buf, nullptr), v) << buf;
    }
  }
}

// Rounds a string of decimal digits in place to at most `count` digits, half up, then drops
// trailing zeros. "1250" cut to two digits gives "13"; "1049" gives "10" and, with the zero
// dropped, "1". A count beyond the length leaves "123" as it is, but "1200" loses its zeros even
// though nothing is rounded.
TEST(RoundDigits, CarryAndTrailingZeros) {
  struct Case {
    const char* digits;
    int count;
    const char* rounded;
    // What rounding adds to the decimal exponent: 1 only when the carry runs out past the first
    // digit. "9999" becomes 100 and then "1", one decade higher, while in "1951" the carry stops
    // at the first digit, 19 to 20, and the step is 0.
    int exponent_step;
  };
  const Case cases[] = {
      {"1234", 2, "12", 0}, {"1250", 2, "13", 0}, {"1049", 2, "1", 0},
      {"1951", 2, "2", 0},  {"9999", 2, "1", 1},  {"95", 1, "1", 1},
      {"123", 5, "123", 0}, {"1200", 4, "12", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    // A writable copy, as the digits are changed in place; it holds up to 18 digits and the NUL.
    // The result is read by its returned length.
    char d[19];
    std::strcpy(d, c.digits);
    // Starts at a value other than 0, so that a function which set the exponent instead of
    // adjusting it would fail.
    int e = 5;
    int n = str_round_digits(d, c.count, &e);
    EXPECT_EQ(std::string(d, n), c.rounded);
    EXPECT_EQ(e, 5 + c.exponent_step);
  }
}

// Writes each value twice, as unsigned and as the same bits taken as signed, and compares both
// with std::to_chars in every radix. Single checks of invalid radixes and the smallest signed
// value follow.
TEST(IntegerText, RadixOutputAgreesWithToChars) {
  std::mt19937_64 rng(99);
  // Values at the edges: 9 and 10 for the step from digits to letters, 35 and 36 for the last
  // one-digit and first two-digit number in radix 36, and 2^63 for the sign bit alone.
  const uint64_t fixed[] = {0, 1, 9, 10, 35, 36, 255, UINT32_MAX, uint64_t{1} << 63, UINT64_MAX};
  for (int radix = 2; radix <= 36; ++radix) {
    for (int k = 0; k < 60; ++k) {
      // The first ten rounds take the fixed values, so the 10 must match the length of that array.
      // The random shift of 0 to 63 bits gives numbers of all lengths; unshifted ones would nearly
      // all be close to 64 bits long.
      uint64_t u = k < 10 ? fixed[k] : rng() >> (rng() % 64);
      auto i = static_cast<int64_t>(u);
      // UINT64_MAX in radix 2 is 64 digits long, so the size must be at least 65 with the NUL.
      char ours[STR_INT_TEXT_SIZE];
      char ref[STR_INT_TEXT_SIZE];
      size_t n = str_from_u64(u, ours, radix);
      auto r = std::to_chars(ref, ref + sizeof ref, u, radix);
      std::string want(ref, r.ptr);
      // to_chars writes lower-case letters and the functions tested write upper case. The cast to
      // unsigned char keeps the argument in the range toupper accepts.
      for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ASSERT_EQ(std::string(ours, n), want) << "radix " << radix;
      // Proves that the text is terminated right behind its last digit and that the NUL is not
      // counted in the length.
      ASSERT_EQ(std::strlen(ours), n);

      n = str_from_i64(i, ours, radix);
      // Only radix 10 writes a minus sign. The bits of UINT64_MAX taken as signed are -1: "-1" in
      // radix 10, but sixteen F in radix 16.
      if (radix == 10)
        r = std::to_chars(ref, ref + sizeof ref, i, radix);
      else
        r = std::to_chars(ref, ref + sizeof ref, u, radix);  // bits written unsigned
      want.assign(ref, r.ptr);
      for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ASSERT_EQ(std::string(ours, n), want) << "radix " << radix;
    }
  }
  char buf[STR_INT_TEXT_SIZE];
  EXPECT_EQ(str_from_u64(255, buf, 16), 2u);
  EXPECT_STREQ(buf, "FF");
  // A radix outside 2 to 36 returns 0 and leaves an empty string, so the "FF" of the call before
  // must be gone.
  EXPECT_EQ(str_from_u64(255, buf, 37), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(str_from_u64(5, buf, 1), 0u);
  // The magnitude of INT64_MIN does not fit in int64_t, so simply negating the value would
  // overflow. The length is the sign and 19 digits.
  EXPECT_EQ(str_from_i64(INT64_MIN, buf, 10), 20u);
  EXPECT_STREQ(buf, "-9223372036854775808");
}

// The texts sit on both sides of each limit, for example 2^64 - 1 and 2^64. Many leading zeros
// must not count as overflow, and 2^128 must be caught although it is 0 modulo 2^64. "-" and the
// empty text hold no digit, so the end pointer stays at the start.
TEST(IntegerText, ParsingAgreesWithStrtoullAndStrtoll) {
  const char* texts[] = {
      "0", "7", "12ab", "00000000000000000000042", "18446744073709551615", "18446744073709551616",
      "99999999999999999999999", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "-18446744073709551617", "-0", "-", "",
      "x1", "123 456", "340282366920938463463374607431768211456",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // strtoull accepts a minus sign and negates the result as unsigned, so only texts without one
    // are compared with it. The signed comparison below takes every text.
    if (text[0] != '-') {
      errno = 0;
      char* ref_end = nullptr;
      unsigned long long want = std::strtoull(text, &ref_end, 10);
      // Saved at once, as errno is cleared again for the second call. Library calls do not reset
      // it on success, so an old ERANGE would otherwise pass for a new one.
      int want_errno = errno;
      errno = 0;
      const char* end = nullptr;
      uint64_t got = str_to_u64(text, &end, 10);
      EXPECT_EQ(got, want);
      EXPECT_EQ(errno, want_errno);
      // Compares addresses, not the remaining text: for "12ab" both must point at the 'a' of the
      // same string.
      EXPECT_EQ(end, ref_end);
    }
    errno = 0;
    char* ref_end = nullptr;
    long long want = std::strtoll(text, &ref_end, 10);
    int want_errno = errno;
    errno = 0;
    const char* end = nullptr;
    int64_t got = str_to_i64(text, &end, 10);
    EXPECT_EQ(got, want);
    EXPECT_EQ(errno, want_errno);
    EXPECT_EQ(end, ref_end);
  }
}

// Up to 25 digits go well past the 20 of the largest 64-bit value, so overflow is frequent. About
// half the rounds are forced to radix 10; the others draw from 2 to 36.
TEST(IntegerText, RandomDigitStringsAgreeWithLibrary) {
  std::mt19937_64 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::string s;
    if (rng() % 3 == 0) s += '-';
    int len = 1 + static_cast<int>(rng() % 25);
    // Digits too large for the radix are left in on purpose of the comparison: "1023" in radix 2
    // stops at the '2' with value 2, and a text starting with such a digit reads nothing. With no
    // letters, the "0x" prefix that strtoll takes in radix 16 cannot occur.
    for (int j = 0; j < len; ++j) s += static_cast<char>('0' + rng() % 10);
    int radix = 2 + static_cast<int>(rng() % 35);
    if (rng() % 2) radix = 10;
    errno = 0;
    char* ref_end = nullptr;
    long long want = std::strtoll(s.c_str(), &ref_end, radix);
    int want_errno = errno;
    errno = 0;
    const char* end = nullptr;
    int64_t got = str_to_i64(s.c_str(), &end, radix);
    ASSERT_EQ(got, want) << s << " radix " << radix;
    ASSERT_EQ(errno, want_errno) << s;
    ASSERT_EQ(end, ref_end) << s;
    if (s[0] != '-') {
      errno = 0;
      unsigned long long uwant = std::strtoull(s.c_str(), &ref_end, radix);
      want_errno = errno;
      errno = 0;
      uint64_t ugot = str_to_u64(s.c_str(), &end, radix);
      ASSERT_EQ(ugot, uwant) << s << " radix " << radix;
      ASSERT_EQ(errno, want_errno) << s;
      ASSERT_EQ(end, ref_end) << s;
    }
  }
}

// Letters count in either case, and one too large for the radix ends the number: in radix 16 "ffZ"
// gives 15 * 16 + 15 and stops at the Z, which stands for 35.
TEST(IntegerText, RadixLettersAndInvalidRadix) {
  const char* end = nullptr;
  EXPECT_EQ(str_to_u64("ffZ", &end, 16), 255u);
  EXPECT_STREQ(end, "Z");
  EXPECT_EQ(str_to_u64("zZ", &end, 36), 35u * 36 + 35);
  errno = 0;
  const char* text = "123";
  EXPECT_EQ(str_to_u64(text, &end, 1), 0u);
  EXPECT_EQ(errno, EINVAL);
  // An invalid radix reads nothing, yet the end pointer is still set, here to the start of the
  // text; before the call it pointed into another string.
  EXPECT_EQ(end, text);
  errno = 0;
  EXPECT_EQ(str_to_u64(text, &end, 37), 0u);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(str_to_u64(" 1", &end, 10), 0u);  // no white space
  EXPECT_EQ(str_to_u64("+1", &end, 10), 0u);  // no sign
}

// The padded texts have at least ten characters and at least one leading zero: 7 gets nine zeros,
// while the ten-digit 1234567890 still gets one and grows to eleven characters.
TEST(IntegerText, PaddedAndChecked) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0000000000"},           {7, "0000000007"},
                        {12345678, "0012345678"},    {123456789, "0123456789"},
                        {1234567890, "01234567890"}, {UINT64_MAX, "018446744073709551615"}};
  for (const Case& c : cases) {
    // The longest text is a zero and the 20 digits of UINT64_MAX, 21 characters, and the NUL fills
    // the last byte.
    char buf[22];
    size_t n = str_u64_padded(c.value, buf);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(n, std::strlen(c.text));
  }
  // Text behind the number is ignored rather than refused.
  EXPECT_EQ(str_to_u64_checked("12345abc"), 12345u);
  EXPECT_EQ(str_to_u64_checked("18446744073709551615"), UINT64_MAX);
  // One past the largest value gives 0, not the maximum that strtoull returns on overflow. An
  // empty text gives 0 as well, so the result alone does not tell these from a real zero.
  EXPECT_EQ(str_to_u64_checked("18446744073709551616"), 0u);
  EXPECT_EQ(str_to_u64_checked("36893488147419103232"), 0u);  // wraps to a larger value
  EXPECT_EQ(str_to_u64_checked(""), 0u);
}
