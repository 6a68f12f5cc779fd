#include "runtime/number_text.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Exactly 18 significant digits of |value| (finite, non-zero), rounded half up on the
// exact binary value, with t such that |value| = 0.d1d2... x 10^t. Trailing zeros are
// stripped; answers the count of significant digits (1..18).
int significant_digits(double value, char digits[19], int* t) {
  // The library gives the digits correctly rounded (ties to even); a value whose exact
  // expansion ends exactly half way at the 19th digit is rounded up instead, as the
  // scaling method does.
  char text[64];
  auto r = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific, 17);
  *r.ptr = '\0';
  char wide[80];
  auto rw = std::to_chars(wide, wide + sizeof wide, std::fabs(value), std::chars_format::scientific, 40);
  *rw.ptr = '\0';
  // text: d.ddddddddddddddddde[+-]xx ; wide: d.<40 digits>e[+-]xx
  int n = 0;
  digits[n++] = text[0];
  for (const char* p = text + 2; n < 18; ++p) digits[n++] = *p;
  digits[18] = '\0';
  const char* e = std::strchr(text, 'e');
  int exp10 = std::atoi(e + 1);

  bool tie = wide[19] == '5';  // 19th significant digit is wide[1 + 18]
  for (int k = 20; tie && k < 42; ++k)
    if (wide[k] != '0') tie = false;
  if (tie) {
    // Both texts agree on the first 18 digits unless the even rounding went up already.
    char up[19];
    up[0] = wide[0];
    for (int k = 1; k < 18; ++k) up[k] = wide[k + 1];
    up[18] = '\0';
    int x = std::atoi(std::strchr(wide, 'e') + 1);
    int i = 17;
    while (i >= 0 && up[i] == '9') up[i--] = '0';
    if (i < 0) {
      up[0] = '1';
      ++x;
    } else {
      ++up[i];
    }
    std::memcpy(digits, up, 19);
    exp10 = x;
  }
  *t = exp10 + 1;
  int count = 18;
  while (count > 1 && digits[count - 1] == '0') --count;
  digits[count] = '\0';
  return count;
}

int decimal_length(int v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

size_t str_from_u64(uint64_t value, char* buffer, int radix) {
  if (radix < 2 || radix > 36) {
    buffer[0] = '\0';
    return 0;
  }
  char tmp[STR_INT_TEXT_SIZE];
  size_t n = 0;
  do {
    tmp[n++] = kDigits[value % static_cast<unsigned>(radix)];
    value /= static_cast<unsigned>(radix);
  } while (value != 0);
  for (size_t k = 0; k < n; ++k) buffer[k] = tmp[n - 1 - k];
  buffer[n] = '\0';
  return n;
}

size_t str_from_i64(int64_t value, char* buffer, int radix) {
  if (radix == 10 && value < 0) {
    buffer[0] = '-';
    // The magnitude of the smallest value is 2^63, which only the unsigned type holds.
    uint64_t magnitude = 0 - static_cast<uint64_t>(value);
    return 1 + str_from_u64(magnitude, buffer + 1, radix);
  }
  return str_from_u64(static_cast<uint64_t>(value), buffer, radix);
}

uint64_t str_to_u64(const char* text, const char** end, int radix) {
  if (radix < 2 || radix > 36) {
    errno = EINVAL;
    if (end != nullptr) *end = text;
    return 0;
  }
  const auto r = static_cast<uint64_t>(radix);
  uint64_t value = 0;
  bool overflow = false;
  const char* p = text;
  for (;; ++p) {
    int d = digit_value(static_cast<unsigned char>(*p));
    if (d >= radix) break;
    // Past 64 bits the digits are still consumed so that the end is where it belongs.
    if (!overflow) {
      if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / r)
        overflow = true;
      else
        value = value * r + static_cast<uint64_t>(d);
    }
  }
  if (end != nullptr) *end = p;
  if (overflow) {
    errno = ERANGE;
    return UINT64_MAX;
  }
  return value;
}

int64_t str_to_i64(const char* text, const char** end, int radix) {
  bool negative = *text == '-';
  const char* digits = negative ? text + 1 : text;
  const char* stop = nullptr;
  int saved = errno;
  errno = 0;
  uint64_t magnitude = str_to_u64(digits, &stop, radix);
  bool range = errno == ERANGE;
  bool invalid = errno == EINVAL;
  if (errno == 0) errno = saved;
  if (end != nullptr) *end = (stop == digits) ? text : stop;
  if (invalid) return 0;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (range || magnitude > kLimit) {
      errno = ERANGE;
      return INT64_MIN;
    }
    return static_cast<int64_t>(0 - magnitude);
  }
  if (range || magnitude > kLimit - 1) {
    errno = ERANGE;
    return INT64_MAX;
  }
  return static_cast<int64_t>(magnitude);
}

size_t str_u64_padded(uint64_t value, char* buffer) {
  char digits[STR_INT_TEXT_SIZE];
  size_t n = str_from_u64(value, digits, 10);
  size_t pad = n < 9 ? 10 - n : 1;
  std::memset(buffer, '0', pad);
  std::memcpy(buffer + pad, digits, n + 1);
  return pad + n;
}

uint64_t str_to_u64_checked(const char* text) {
  uint64_t value = 0;
  for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    auto d = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

int str_round_digits(char* digits, int count, int* exponent) {
  int total = static_cast<int>(std::strlen(digits));
  if (count >= total) {
    while (total > 1 && digits[total - 1] == '0') --total;
    digits[total] = '\0';
    return total;
  }
  if (count < 1) count = 1;  // callers never ask for fewer; keep one digit
  char next = digits[count];
  int n = count;
  if (next < '5') {
    while (n > 1 && digits[n - 1] == '0') --n;
  } else {
    while (n > 0 && digits[n - 1] == '9') --n;
    if (n == 0) {
      digits[0] = '1';
      n = 1;
      ++*exponent;
    } else {
      ++digits[n - 1];
    }
  }
  digits[n] = '\0';
  return n;
}

size_t str_from_double(double value, char* buffer, size_t width) {
  if (width == 0) return 0;
  if (value == 0.0) {
    buffer[0] = '0';
    return 1;
  }
  if (!std::isfinite(value)) return 0;
  size_t pos = 0;
  long w = static_cast<long>(width > 4096 ? 4096 : width);
  if (value < 0) {
    buffer[pos++] = '-';
    if (w == 1) return 0;
    --w;
  }
  char digits[19];
  int t = 0;
  const int i = significant_digits(value, digits, &t);

  // Digits each notation can show.
  long fixed = 0;
  if (t > w)
    fixed = 0;
  else if (t < 0)
    fixed = t - 1 + w > 0 ? t - 1 + w : 0;
  else
    fixed = t == w ? w : w - 1;
  if (fixed > i) fixed = i;

  int e = t - 1;
  long expo = w - 2 - decimal_length(e < 0 ? -e : e) - (e < 0 ? 1 : 0);
  if (expo > i) expo = i;
  if (expo < i && expo > 0) {
    char cut = digits[expo];
    char dropped = cut < '5' ? '0' : '9';
    while (expo > 1 && digits[expo - 1] == dropped) --expo;
  }

  auto write_exponent_form = [&](long max_digits) -> size_t {
    for (long n = max_digits; n >= 1; --n) {
      char d[19];
      std::memcpy(d, digits, sizeof d);
      int tt = t;
      int c = str_round_digits(d, static_cast<int>(n), &tt);
      int ee = tt - 1;
      long len = 1 + 1 + (c - 1) + 1 + decimal_length(ee < 0 ? -ee : ee) + (ee < 0 ? 1 : 0);
      if (len > w) continue;
      char* out = buffer + pos;
      size_t k = 0;
      out[k++] = d[0];
      out[k++] = '.';
      for (int j = 1; j < c; ++j) out[k++] = d[j];
      out[k++] = 'E';
      if (ee < 0) out[k++] = '-';
      char exp_text[16];
      size_t el = str_from_u64(static_cast<uint64_t>(ee < 0 ? -ee : ee), exp_text, 10);
      std::memcpy(out + k, exp_text, el);
      k += el;
      return pos + k;
    }
    return 0;
  };

  if (expo > fixed) return write_exponent_form(expo);
  if (fixed < 1) return 0;

  char d[19];
  std::memcpy(d, digits, sizeof d);
  int tt = t;
  int c = str_round_digits(d, static_cast<int>(fixed), &tt);
  // A carry can lengthen the integer part (999.6 in width 3); such a text would not fit
  // the caller's width, so the exponent form or nothing is written instead.
  long len = tt <= 0 ? 1 + (-tt) + c : (c > tt ? c + 1 : tt);
  if (len > w) return expo >= 1 ? write_exponent_form(expo) : 0;
  char* out = buffer + pos;
  size_t k = 0;
  if (tt <= 0) {
    out[k++] = '.';
    for (int j = 0; j < -tt; ++j) out[k++] = '0';
    for (int j = 0; j < c; ++j) out[k++] = d[j];
  } else {
    for (int j = 0; j < tt; ++j) out[k++] = j < c ? d[j] : '0';
    if (c > tt) {
      out[k++] = '.';
      for (int j = tt; j < c; ++j) out[k++] = d[j];
    }
  }
  return pos + k;
}
