// Packed decimals as text: the parser and the formatter.
#include <cstring>

#include "values/packed_decimal.h"
#include "values/packed_decimal_internal.h"

namespace {

inline bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
// Rounds toward minus infinity, where plain division would round toward zero: -3 gives -2, not -1.
// Each base-100 digit starts at an even power of ten, so 10^-3 belongs to the pair at 100^-2.
inline long floor_half(long f) { return f >= 0 ? f / 2 : -((-f + 1) / 2); }

// Decimal digit at 10^p of a nonzero value.
inline int decimal_digit_at(const PackedDecimal* v, long p) {
  // Digits are stored least significant first, so the position of the pair less the value's
  // exponent is its index. Positions outside the stored pairs read as 0, which lets dec_format()
  // ask for padding zeros.
  const long bp = floor_half(p) - (dec_exponent(v) - DEC_EXPONENT_BIAS);
  if (bp < 0 || bp >= v[0]) return 0;
  const int d = v[2 + bp];
  return (p % 2 != 0) ? d / 10 : d % 10;
}

// Exponents beyond this overflow or underflow whatever the mantissa; the accumulation
// stops growing there so that a long run of exponent digits cannot overflow.
constexpr long PARSE_EXPONENT_LIMIT = 100000000;

}  // namespace

// Reads blanks, a sign, digits with at most one point and an optional exponent, working on the
// text itself and keeping only a digit count e and a power of ten f. A length of 0 means the text
// ends at its NUL. Parsing stops at the first character that does not fit; judging the rest is
// left to the caller through `consumed`.
bool dec_parse_digits(const char* text, size_t length, PackedDecimal* dst, int m,
                      size_t* consumed) {
  m = dec_clamp_digits(m);
  const size_t len = length != 0 ? length : std::strlen(text);
  size_t i = 0;
  while (i < len && text[i] == ' ') ++i;
  bool negative = false;
  if (i < len && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t mantissa_start = i;
  long mantissa_digits = 0, after_point = 0;
  bool seen_point = false;
  for (; i < len; ++i) {
    const char c = text[i];
    if (is_decimal_digit(c)) {
      ++mantissa_digits;
      if (seen_point) ++after_point;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  const size_t mantissa_end = i;
  size_t end = mantissa_end;
  long exponent = 0;
  if (len - i >= 2 && (text[i] == 'e' || text[i] == 'E')) {
    size_t k = i + 1;
    bool exp_negative = false;
    if (k < len && (text[k] == '+' || text[k] == '-')) {
      exp_negative = text[k] == '-';
      ++k;
    }
    // Without a digit after the letter and sign, `end` stays at the mantissa, so "12e+" is read as
    // 12 with two characters consumed.
    if (k < len && is_decimal_digit(text[k])) {
      for (; k < len && is_decimal_digit(text[k]); ++k) {
        if (exponent < PARSE_EXPONENT_LIMIT) exponent = exponent * 10 + (text[k] - '0');
      }
      if (exp_negative) exponent = -exponent;
      end = k;
    }
  }
  if (consumed) *consumed = end;

  // f: the decimal exponent of the last mantissa digit; e: the significant digit count.
  long f = exponent - after_point;
  // Example: "1.50e3" has exponent 3 and two digits after the point, so f = 1 and e = 3. Dropping
  // the trailing zero below gives e = 2, f = 2, that is 15 * 10^2.
  long e = mantissa_digits;
  size_t first = mantissa_start;  // first significant digit
  while (first < mantissa_end && (text[first] == '0' || text[first] == '.')) {
    if (text[first] == '0') --e;
    ++first;
  }
  size_t last = mantissa_end;  // one past the last significant digit
  while (e > 0 && last > first && (text[last - 1] == '0' || text[last - 1] == '.')) {
    if (text[last - 1] == '0') {
      --e;
      ++f;
    }
    --last;
  }
  // Cut excess digits (never rounded) and those below 10^-126.
  while (e > 0 && (e + (((e + f) % 2 + 2) % 2) > 2L * m || f < -126)) {
    // When e + f is odd the leading digit sits alone in its pair and costs a whole one. With m =
    // 2, 12345 counts as 6 places and is cut to 123 * 10^2, the pairs 1 and 23. The sum e + f does
    // not change here, so neither does the parity.
    --e;
    ++f;
  }
  // A mantissa without digits, of zeros only, or cut away entirely ends here as zero and counts as
  // success.
  if (e <= 0) {
    dec_set_zero(dst);
    return true;
  }
  // Collect the e kept digits, most significant first.
  char kept[2 * DEC_MAX_DIGITS + 4];
  long got = 0;
  for (size_t k = first; got < e && k < mantissa_end; ++k) {
    if (text[k] != '.') kept[got++] = text[k];
  }
  uint8_t d[DEC_MAX_DIGITS + 4];
  // Pairs must start at an even power of ten, so an odd f leaves the lowest units place 0. For 123
  // * 10^1 the bytes become 30 and 12, that is 1230.
  const int odd = (f % 2 != 0) ? 1 : 0;
  const int n = int((e + odd + 1) / 2);
  std::memset(d, 0, size_t(n));
  int p = odd;
  for (long k = e - 1; k >= 0; --k, ++p) {
    const int digit = kept[k] - '0';
    d[p / 2] = uint8_t(d[p / 2] + ((p & 1) ? digit * 10 : digit));
  }
  dec_put_normalized(dst, !negative, d, n, int(floor_half(f) + DEC_EXPONENT_BIAS), m);
  return !dec_is_invalid(dst);
}

bool dec_parse(const char* text, size_t length, PackedDecimal* dst, int precision,
               size_t* consumed) {
  return dec_parse_digits(text, length, dst, dec_digits_for_precision(precision), consumed);
}

// Parses, accepts nothing but blanks after the number, then fits it to the scale and checks the
// precision. `dst` is written before the later checks, so its content counts only when true is
// returned.
bool dec_parse_fitted(const char* text, size_t length, PackedDecimal* dst, int precision,
                      int scale, int parse_precision) {
  const int m = dec_digits_for_precision(parse_precision);
  size_t used = 0;
  if (!dec_parse_digits(text, length, dst, m, &used)) return false;
  const size_t len = length != 0 ? length : std::strlen(text);
  for (size_t i = used; i < len; ++i) {
    if (text[i] != ' ') return false;
  }
  int fraction = 0;
  dec_digit_counts(dst, &fraction);
  if (fraction > scale) {
    const int int_digits = dec_integer_digits(dst, nullptr);
    // The extra digit leaves room for a carry into a new integer digit. The integer digits are
    // counted again afterwards for the same reason: 999.996 at precision 5 and scale 2 becomes
    // 1000.00, which needs 6 digits and is refused.
    dec_round_to_scale_digits(dst, int_digits + scale + 1, scale, m);
    if (dec_is_invalid(dst)) return false;
  }
  return dec_integer_digits(dst, nullptr) + scale <= precision;
}

// `size` excludes the terminator, so the buffer needs size + 1 bytes. Fraction digits are cut or
// padded with zeros, not rounded: 1.239 with two gives "1.23". A count of 0 or less asks for as
// many as the value has. An empty string and 0 mean that nothing useful fitted.
size_t dec_format(const PackedDecimal* v, char* buffer, size_t size, int fraction_digits) {
  const long room = long(size);
  long k = fraction_digits < 0 ? 0 : fraction_digits;
  size_t len = 0;
  if (dec_is_invalid(v)) {
    if (room >= 1) buffer[len++] = '?';
    buffer[len] = '\0';
    return len;
  }
  if (v[0] == 0) {
    if (room < 1) {
      buffer[0] = '\0';
      return 0;
    }
    if (k > room - 2) k = room - 2;
    buffer[len++] = '0';
    if (k > 0) {
      buffer[len++] = '.';
      for (long i = 0; i < k; ++i) buffer[len++] = '0';
    }
    buffer[len] = '\0';
    return len;
  }
  const int n = v[0];
  const uint8_t* d = v + 2;
  const bool negative = !dec_is_positive(v);
  // Counts decimal digits from the pairs, leaving out a zero at either end. For 12.5 the pairs are
  // 50 and 12 at exponent -1: four digits from 10^-2, then three from 10^-1, so two stand before
  // the point.
  const long significant = 2L * n - (d[n - 1] < 10 ? 1 : 0);
  long e2 = 2L * dec_exponent(v) - 2L * DEC_EXPONENT_BIAS;
  long f = significant;
  if (d[0] % 10 == 0) {
    ++e2;
    --f;
  }
  const long before_point = e2 + f;
  long int_len = before_point > 0 ? before_point : 0;
  if (e2 < 0 && k == 0) k = -e2;
  const long sign_len = negative ? 1 : 0;
  if (int_len + sign_len > room) {
    if (room < 9) {
      buffer[0] = '\0';
      return 0;
    }
    // Exponent form: one integer digit, the fraction digits that fit, the exponent.
    long fd = f - 1;
    // The eight reserved places hold the sign, first digit, point, E and up to four exponent
    // digits. With room for 10, 123456789012 becomes "1.23E11". The exponent cannot be negative,
    // since this form is used only when the integer part is too long.
    if (fd > room - 8) fd = room - 8;
    if (negative) buffer[len++] = '-';
    buffer[len++] = char('0' + decimal_digit_at(v, before_point - 1));
    if (fd > 0) {
      buffer[len++] = '.';
      for (long i = 1; i <= fd; ++i) buffer[len++] = char('0' + decimal_digit_at(v, before_point - 1 - i));
    }
    buffer[len++] = 'E';
    char exp_text[24];
    long x = before_point - 1;
    int el = 0;
    do {
      exp_text[el++] = char('0' + x % 10);
      x /= 10;
    } while (x != 0);
    while (el > 0) buffer[len++] = exp_text[--el];
    buffer[len] = '\0';
    return len;
  }
  // One place is set aside for the point. With room for 3, 12.5 leaves none for the fraction and
  // prints as "12".
  const long avail = room - (int_len + sign_len) - 1;
  if (k > avail) k = avail < 0 ? 0 : avail;
  if (int_len == 0 && k <= 0) {
    // Not one digit of a nonzero value below 1 fits.
    buffer[0] = '\0';
    return 0;
  }
  if (negative) buffer[len++] = '-';
  // A value below 1 has no integer digits, so 0.5 is written as ".5".
  for (long i = int_len - 1; i >= 0; --i) buffer[len++] = char('0' + decimal_digit_at(v, i));
  if (k > 0) {
    buffer[len++] = '.';
    for (long i = 1; i <= k; ++i) buffer[len++] = char('0' + decimal_digit_at(v, -i));
  }
  buffer[len] = '\0';
  return len;
}

size_t dec_to_text(const PackedDecimal* v, char* buffer, size_t size) {
  return dec_format(v, buffer, size, 0);
}
