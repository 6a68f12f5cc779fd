// Packed decimals against an independent oracle: decimal_oracle.py computes random cases
// with Python's decimal module under the engine's rules (fixed seed) and this test checks
// every case byte for byte. The default (CI) run checks about 100,000 operations;
// ROWAN_DECIMAL_ORACLE_SCALE=10 runs the million-operation check and larger multipliers
// longer runs; ROWAN_DECIMAL_ORACLE_SEED picks another seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "values/packed_decimal.h"
#include "common/scale_test_support.h"

namespace decimal_oracle_test {

namespace {

// Finds the script next to this source file. If __FILE__ has no slash, npos + 1 wraps to 0 and the
// bare script name is left, relative to the working directory.
std::string script_path() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/') + 1) + "decimal_oracle.py";
}

// An unset or empty variable gives the fallback; text that does not start with a number reads as
// 0.
long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Two spaces in a row yield an empty field, so field positions hold, but a trailing space adds
// none.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t j = line.find(' ', i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// Two hex digits make one byte, so "c181" gives C1 81. A lone "-" stands for no bytes at all.
std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Copies the encoding as it stands, without normalizing it. It must be no longer than the bytes
// array of DecBuffer.
DecBuffer dec_of(const std::string& hex) {
  DecBuffer b;
  const std::vector<uint8_t> v = unhex(hex);
  std::memcpy(b.bytes, v.data(), v.size());
  return b;
}

// Writes the dec_size bytes in lowercase, high half first. The result is compared as text, so the
// oracle has to print the same form.
std::string hex_of(const PackedDecimal* v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < dec_size(v); ++i) {
    out += digits[v[i] >> 4];
    out += digits[v[i] & 15];
  }
  return out;
}

// Runs the oracle for one operation and hands every case line to `check`, which answers
// an empty string when the case passes or a description of the mismatch.
void run_oracle(const char* op, long full_count, const std::function<std::string(const std::vector<std::string>&)>& check) {
  // scaled() adjusts the count first and the environment's multiplier applies on top; the product
  // is what the script is asked for and what must arrive.
  const long count = long(rowan_test::scaled(uint64_t(full_count), 200));
  const long scale = env_long("ROWAN_DECIMAL_ORACLE_SCALE", 1);
  const long seed = env_long("ROWAN_DECIMAL_ORACLE_SEED", 20261214);
  // The quotes keep a script path with spaces together as one shell word.
  const std::string cmd = "python3 '" + script_path() + "' --op " + op + " --seed " +
                          std::to_string(seed) + " --count " + std::to_string(count * scale);
  FILE* pipe = popen(cmd.c_str(), "r");
  // ASSERT_NE returns from the enclosing function, which is why run_oracle returns void. A missing
  // python3 does not show here but in the exit status below.
  ASSERT_NE(pipe, nullptr) << cmd;
  long cases = 0, failures = 0;
  std::string line;
  char chunk[4096];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) {
    // fgets hands over at most 4095 characters at a time, so a longer line is gathered in pieces
    // until its newline arrives. A last line without a newline is not counted as a case.
    line += chunk;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    ++cases;
    const std::string problem = check(split(line));
    if (!problem.empty()) {
      // Ten failures are printed in full; later ones are only counted, which keeps the log
      // readable when an operation is broken throughout.
      if (++failures <= 10) ADD_FAILURE() << op << " case " << line << ": " << problem;
    }
    line.clear();
  }
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << cmd;
  // Without this check a script that printed too few cases, or none, would pass with no failures.
  EXPECT_EQ(cases, count * scale) << "the oracle stopped early: " << cmd;
  EXPECT_EQ(failures, 0) << failures << " of " << cases << " " << op << " cases differ";
}

// Follows the convention of run_oracle's check: an empty string means a match.
std::string expect_bytes(const PackedDecimal* got, const std::string& expected) {
  const std::string h = hex_of(got);
  return h == expected ? std::string() : "got " + h;
}

// Fields are the digit count, both operands and the expected result. The result must match byte
// for byte, not just in value.
void binary_op(const char* op, long count,
               void (*fn)(PackedDecimal*, const PackedDecimal*, const PackedDecimal*, int)) {
  long n = 0;
  run_oracle(op, count, [&](const std::vector<std::string>& f) {
    const int m = std::stoi(f[0]);
    DecBuffer a = dec_of(f[1]), b = dec_of(f[2]), r;
    fn(r.get(), a.get(), b.get(), m);
    std::string problem = expect_bytes(r.get(), f[3]);
    // The counter moves only when the first call passed, so every fifth passing case is run again
    // in place. This comes last because it overwrites a.
    if (problem.empty() && (++n % 5) == 0) {
      // The destination may be the first operand.
      fn(a.get(), a.get(), b.get(), m);
      problem = expect_bytes(a.get(), f[3]);
      if (!problem.empty()) problem = "in place: " + problem;
    }
    return problem;
  });
}

TEST(DecimalOracle, Add) { binary_op("add", 10000, dec_add_digits); }
TEST(DecimalOracle, Subtract) { binary_op("subtract", 10000, dec_subtract_digits); }
TEST(DecimalOracle, Multiply) { binary_op("multiply", 10000, dec_multiply_digits); }
TEST(DecimalOracle, Divide) { binary_op("divide", 10000, dec_divide_digits); }

// Fields are m, p, s, the value and the expected result. Both functions change the value in place,
// so a is operand and result at once.
void scale_op(const char* op, bool round) {
  run_oracle(op, 8000, [&](const std::vector<std::string>& f) {
    const int m = std::stoi(f[0]), p = std::stoi(f[1]), s = std::stoi(f[2]);
    DecBuffer a = dec_of(f[3]);
    if (round) {
      dec_round_to_scale_digits(a.get(), p, s, m);
    } else {
      dec_cut_to_scale_digits(a.get(), p, s, m);
    }
    return expect_bytes(a.get(), f[4]);
  });
}

TEST(DecimalOracle, Round) { scale_op("round", true); }
TEST(DecimalOracle, Cut) { scale_op("cut", false); }

TEST(DecimalOracle, Compare) {
  run_oracle("compare", 10000, [](const std::vector<std::string>& f) {
    DecBuffer a = dec_of(f[0]), b = dec_of(f[1]);
    const int want = std::stoi(f[2]);
    const int got = dec_compare(a.get(), b.get());
    // Only the sign of dec_compare's answer is checked, so its size is free to vary. Swapping the
    // operands must flip the sign, and equal values must give 0 both ways.
    const int sign = (got > 0) - (got < 0);
    const int back = dec_compare(b.get(), a.get());
    if (sign != want) return "got " + std::to_string(got);
    if ((back > 0) - (back < 0) != -want) return "not antisymmetric: " + std::to_string(back);
    return std::string();
  });
}

TEST(DecimalOracle, TextIn) {
  run_oracle("parse", 10000, [](const std::vector<std::string>& f) {
    const int m = std::stoi(f[0]);
    const std::vector<uint8_t> text = unhex(f[1]);
    const std::string s(text.begin(), text.end());
    DecBuffer r;
    // A starting value that shows up in the report if the parser leaves the count unset.
    size_t used = 12345;
    const bool ok = dec_parse_digits(s.c_str(), s.size(), r.get(), m, &used);
    std::string problem = expect_bytes(r.get(), f[2]);
    if (problem.empty() && used != std::stoul(f[3])) problem = "consumed " + std::to_string(used);
    // Success and an invalid result exclude each other, so equal flags mean that the return value
    // contradicts the stored number.
    if (problem.empty() && ok == dec_is_invalid(r.get())) problem = "wrong answer";
    return problem;
  });
}

TEST(DecimalOracle, TextOut) {
  run_oracle("format", 10000, [](const std::vector<std::string>& f) {
    const size_t size = std::stoul(f[0]);
    const int k = std::stoi(f[1]);
    DecBuffer a = dec_of(f[2]);
    const std::vector<uint8_t> want = unhex(f[3]);
    // The spare byte keeps buf[len] inside the buffer even when len equals size, and the 'Z'
    // filling makes a missing terminator visible.
    std::vector<char> buf(size + 1, 'Z');
    const size_t len = dec_format(a.get(), buf.data(), size, k);
    const std::string got(buf.data(), len);
    if (got != std::string(want.begin(), want.end())) return "got '" + got + "'";
    if (buf[len] != '\0') return std::string("no NUL after the text");
    return std::string();
  });
}

TEST(DecimalOracle, Integers) {
  run_oracle("int", 4000, [](const std::vector<std::string>& f) {
    const int p = std::stoi(f[0]);
    const long long v = std::stoll(f[1]);
    DecBuffer r;
    // The value goes in as an unsigned low half and a signed high half: 2^32 + 5 is passed as 5
    // and 1, and -1 as 0xFFFFFFFF and -1.
    dec_from_int64(uint32_t(uint64_t(v)), int32_t(uint64_t(v) >> 32), r.get(), p);
    std::string problem = expect_bytes(r.get(), f[2]);
    if (!problem.empty()) return problem;
    DecBuffer full;
    // Precision p may round the value, so the way back is tested on a second conversion with 40
    // digits, more than the 19 an int64 can need.
    dec_from_int64(uint32_t(uint64_t(v)), int32_t(uint64_t(v) >> 32), full.get(), 40);
    if (!dec_fits_int64(full.get()) || dec_to_int64(full.get()) != v) return std::string("round trip");
    // The 32-bit test is checked in both directions; dec_to_int32 is called only for values in
    // range.
    const bool fits32 = v >= INT32_MIN && v <= INT32_MAX;
    if (dec_fits_int32(full.get()) != fits32) return std::string("fits_int32");
    if (fits32 && dec_to_int32(full.get()) != int32_t(v)) return std::string("to_int32");
    return std::string();
  });
}

TEST(DecimalOracle, SquareRoot) {
  run_oracle("sqrt", 4000, [](const std::vector<std::string>& f) {
    DecBuffer a = dec_of(f[1]), r;
    dec_sqrt_digits(r.get(), a.get(), std::stoi(f[0]));
    return expect_bytes(r.get(), f[2]);
  });
}

TEST(DecimalOracle, IntegerPower) {
  // Integer exponents must match byte for byte, unlike the fractional ones below, which go through
  // the same function.
  run_oracle("power", 3000, [](const std::vector<std::string>& f) {
    DecBuffer a = dec_of(f[1]), b = dec_of(f[2]), r;
    dec_power_digits(r.get(), a.get(), b.get(), std::stoi(f[0]));
    return expect_bytes(r.get(), f[3]);
  });
}

// Within one unit of the last of the m digits of the expected value.
std::string within_one_unit(const PackedDecimal* got, const std::string& expected_hex, int m) {
  DecBuffer want = dec_of(expected_hex);
  // An invalid or zero expectation has no last digit to measure from, so the bytes must match
  // exactly.
  if (dec_is_invalid(want.get()) || want.get()[0] == 0) return expect_bytes(got, expected_hex);
  if (dec_is_invalid(got)) return "got invalid";
  DecBuffer diff, unit;
  // Subtracts at full precision, because rounding the difference to m digits could hide part of
  // the error.
  dec_subtract_digits(diff.get(), got, want.get(), DEC_MAX_DIGITS);
  // Exponent plus length marks the top of the number, and m digits below it lies the last one
  // kept. With exponent 64, 3 digits and m = 12, the unit gets exponent 64 + 3 - 12 = 55. Below 1
  // it is raised to 1.
  int field = dec_exponent(want.get()) + want.get()[0] - m;
  if (field < 1) field = 1;
  // Builds the unit by hand: one digit, positive sign with the exponent, digit value 1.
  unit.get()[0] = 1;
  unit.get()[1] = uint8_t(DEC_SIGN_POSITIVE | field);
  unit.get()[2] = 1;
  // Setting the sign bit gives the absolute value, so errors in either direction count. A zero
  // difference keeps its own encoding.
  if (diff.get()[0] != 0) diff.get()[1] |= DEC_SIGN_POSITIVE;
  if (dec_compare(diff.get(), unit.get()) > 0) return "got " + hex_of(got) + ", off by more than one unit";
  return std::string();
}

TEST(DecimalOracle, Logarithm) {
  run_oracle("log10", 1000, [](const std::vector<std::string>& f) {
    const int m = std::stoi(f[0]);
    DecBuffer a = dec_of(f[1]), r;
    dec_log10_digits(r.get(), a.get(), m);
    // The expected value is the fourth field, as for two-operand operations; the third is not read
    // here.
    return within_one_unit(r.get(), f[3], m);
  });
}

TEST(DecimalOracle, PowerOfTen) {
  run_oracle("pow10", 1000, [](const std::vector<std::string>& f) {
    const int m = std::stoi(f[0]);
    DecBuffer a = dec_of(f[1]), r;
    dec_pow10_digits(r.get(), a.get(), m);
    return within_one_unit(r.get(), f[3], m);
  });
}

TEST(DecimalOracle, FractionalPower) {
  run_oracle("powfrac", 1000, [](const std::vector<std::string>& f) {
    const int m = std::stoi(f[0]);
    DecBuffer a = dec_of(f[1]), b = dec_of(f[2]), r;
    // The same call as in IntegerPower, but the result may differ from the oracle by one unit in
    // the last of the m digits.
    dec_power_digits(r.get(), a.get(), b.get(), m);
    return within_one_unit(r.get(), f[3], m);
  });
}

}  // namespace

}  // namespace decimal_oracle_test
