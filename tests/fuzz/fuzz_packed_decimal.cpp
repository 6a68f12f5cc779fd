// Fuzz target: packed decimals from text, the four operations over them and their text
// again. Any text parses without reading past it; every result is in normal form; a valid
// value written as text reads back as the same value.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "values/packed_decimal.h"

namespace {

// Normal form: no zero digit at either end; digits below 100; n = 0 only for the specials.
void check_normal(const PackedDecimal* v, const char* what) {
  const int n = dec_count(v);
  if (n == 0) {
    // Without digits the second byte alone tells the value, so it must be one of the two special
    // bytes.
    FUZZ_CHECK(v[1] == DEC_ZERO_BYTE || v[1] == DEC_INVALID_BYTE, std::string(what) + ": bad special value");
    return;
  }
  FUZZ_CHECK(!dec_is_invalid(v), std::string(what) + ": digits with an invalid exponent");
  for (int i = 0; i < n; ++i) FUZZ_CHECK(v[2 + i] < 100, std::string(what) + ": digit above 99");
  // Digits start at v[2], so the last is v[1 + n]: with n = 3 they are v[2] to v[4]. A zero at
  // either end would give one value several forms.
  FUZZ_CHECK(v[2] != 0 && v[1 + n] != 0, std::string(what) + ": zero digit at an end");
}

void check_text_round_trip(const PackedDecimal* v) {
  if (dec_is_invalid(v)) return;
  char text[2 * DEC_MAX_BYTES + 300];
  // The capacity passed is one below the array's size, which keeps a byte spare for the terminator
  // that strlen needs below.
  const size_t n = dec_to_text(v, text, sizeof text - 1);
  // A length of 0 means no text was produced, so there is nothing to read back and it does not
  // count as a failure.
  if (n == 0) return;
  FUZZ_CHECK(n == std::strlen(text), "text length");
  DecBuffer back;
  // Reads back at the full digit limit and not at the input's precision, so that a small precision
  // cannot round the value and spoil the comparison.
  const bool ok = dec_parse_digits(text, n, back.get(), DEC_MAX_DIGITS);
  FUZZ_CHECK(ok && !dec_is_invalid(back.get()) && dec_compare(v, back.get()) == 0,
             "text does not read back: " + std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1024) return 0;
  const int precision = 1 + data[0] % 126;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = input.find('|');
  // Without a '|' split is npos, so substr takes the whole input and the second operand becomes 7.
  // Only the first '|' separates: "1|2|3" gives "1" and "2|3".
  const std::string a_text = input.substr(0, split);
  const std::string b_text = split == std::string::npos ? std::string("7") : input.substr(split + 1);

  DecBuffer a, b, r;
  size_t consumed = 0;
  // The result of the parse is ignored on purpose: a refused text must also leave a value in
  // normal form, which the checks below test. The consumed count is checked at once because the
  // next parse overwrites it.
  dec_parse(a_text.data(), a_text.size(), a.get(), precision, &consumed);
  FUZZ_CHECK(consumed <= a_text.size(), "consumed beyond the text");
  dec_parse(b_text.data(), b_text.size(), b.get(), precision, &consumed);
  FUZZ_CHECK(consumed <= b_text.size(), "consumed beyond the text");
  check_normal(a.get(), "parse");
  check_normal(b.get(), "parse");
  check_text_round_trip(a.get());
  // The fifth argument stays within 0 to precision: a first byte of 200 gives precision 75 and 200
  // % 76 = 48.
  dec_parse_fitted(a_text.data(), a_text.size(), r.get(), precision, data[0] % (precision + 1), precision);
  check_normal(r.get(), "fitted");

  dec_add(r.get(), a.get(), b.get(), precision);
  check_normal(r.get(), "add");
  check_text_round_trip(r.get());
  dec_subtract(r.get(), a.get(), b.get(), precision);
  check_normal(r.get(), "subtract");
  dec_multiply(r.get(), a.get(), b.get(), precision);
  check_normal(r.get(), "multiply");
  check_text_round_trip(r.get());
  // A zero divisor is not filtered out: "1|0" gets here, and its result must be in normal form
  // too.
  dec_divide(r.get(), a.get(), b.get(), precision);
  check_normal(r.get(), "divide");
  check_text_round_trip(r.get());
  (void)dec_compare(a.get(), b.get());
  (void)dec_to_int64(a.get());
  char formatted[600];
  const size_t n = dec_format(a.get(), formatted, sizeof formatted - 1, data[0] % 40);
  FUZZ_CHECK(n < sizeof formatted, "formatted length");
  return 0;
}
