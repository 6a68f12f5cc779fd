// Packed decimals: powers of ten, logarithm, square root and general powers.
//
// The series work with a few guard digits above the caller's limit and cut the result to
// the limit at the end, so results are exact to within one unit of the last kept digit
// (the square root and integer powers are exact cuts).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "values/packed_decimal.h"
#include "values/packed_decimal_internal.h"

namespace {

constexpr int GUARD_DIGITS = 5;

inline int working_digits(int m) {
  const int w = dec_clamp_digits(m) + GUARD_DIGITS;
  return w > DEC_MAX_DIGITS ? DEC_MAX_DIGITS : w;
}

// Exponent field of the top digit; meaningful for nonzero values.
inline int top_field(const PackedDecimal* v) { return dec_exponent(v) + v[0] - 1; }

void make_int(PackedDecimal* dst, int32_t value) { dec_from_int32_digits(value, dst, 8); }

// ln 10 to 530 significant digits, enough for the widest working limit.
const PackedDecimal* ln10() {
  static const DecBuffer value = [] {
    static const char text[] =
        "2.30258509299404568401799145468436420760110148862877297603332790096757260967735248023599720508959829"
        "8341967784042286248633409525465082806756666287369098781689482907208325554680843799894826233198528393"
        "5053089653777326288461633662222876982198867465436674744042432743651550489343149393914796194044002221"
        "0510171417480036880840126470806855677432162283552201148046637156591213734507478569476834636167921018"
        "0644507064800027750268491674655058685693567342067058113642922455440575892572420824131469568901675894"
        "0256776311356919292033376587142";
    DecBuffer b;
    dec_parse_digits(text, 0, b.get(), DEC_MAX_DIGITS, nullptr);
    return b;
  }();
  return value.get();
}

// True when the term no longer changes a sum of w digits.
bool negligible(const PackedDecimal* term, const PackedDecimal* sum, int w) {
  if (term[0] == 0) return true;
  if (sum[0] == 0) return false;
  return top_field(term) < top_field(sum) - w - 1;
}

// e^y for 0 <= y < 3 at w digits: halve y until it is below 0.01, sum the series, square
// back.
void exp_small(PackedDecimal* dst, const PackedDecimal* y, int w) {
  DecBuffer r, half, one, term, sum, tmp, k;
  dec_copy(r.get(), y);
  dec_make_digit(half.get(), 50, 63, true);
  make_int(one.get(), 1);
  PackedDecimal limit[3];
  dec_make_digit(limit, 1, 63, true);  // 0.01
  int halvings = 0;
  while (dec_compare(r.get(), limit) >= 0) {
    dec_multiply_digits(tmp.get(), r.get(), half.get(), w);
    dec_copy(r.get(), tmp.get());
    ++halvings;
  }
  dec_copy(sum.get(), one.get());
  dec_copy(term.get(), one.get());
  for (int i = 1; i < 1000; ++i) {
    dec_multiply_digits(tmp.get(), term.get(), r.get(), w);
    make_int(k.get(), i);
    dec_divide_digits(term.get(), tmp.get(), k.get(), w);
    if (negligible(term.get(), sum.get(), w)) break;
    dec_add_digits(tmp.get(), sum.get(), term.get(), w);
    dec_copy(sum.get(), tmp.get());
  }
  for (int i = 0; i < halvings; ++i) {
    dec_multiply_digits(tmp.get(), sum.get(), sum.get(), w);
    dec_copy(sum.get(), tmp.get());
  }
  dec_copy(dst, sum.get());
}

// 10^f for 0 <= f < 1 at w digits.
void pow10_fraction(PackedDecimal* dst, const PackedDecimal* f, int w) {
  DecBuffer y;
  dec_multiply_digits(y.get(), f, ln10(), w);
  exp_small(dst, y.get(), w);
}

// ln r for r in (0.3, 3.2] at w digits: 2 atanh((r - 1) / (r + 1)).
void ln_near_one(PackedDecimal* dst, const PackedDecimal* r, int w) {
  DecBuffer one, num, den, t, t2, power, term, sum, tmp, k;
  make_int(one.get(), 1);
  dec_subtract_digits(num.get(), r, one.get(), w);
  dec_add_digits(den.get(), r, one.get(), w);
  dec_divide_digits(t.get(), num.get(), den.get(), w);
  dec_multiply_digits(t2.get(), t.get(), t.get(), w);
  dec_copy(sum.get(), t.get());
  dec_copy(power.get(), t.get());
  for (int i = 1; i < 100000; ++i) {
    dec_multiply_digits(tmp.get(), power.get(), t2.get(), w);
    dec_copy(power.get(), tmp.get());
    make_int(k.get(), 2 * i + 1);
    dec_divide_digits(term.get(), power.get(), k.get(), w);
    if (negligible(term.get(), sum.get(), w)) break;
    dec_add_digits(tmp.get(), sum.get(), term.get(), w);
    dec_copy(sum.get(), tmp.get());
  }
  make_int(k.get(), 2);
  dec_multiply_digits(dst, sum.get(), k.get(), w);
}

// log10 of a positive value at w digits (no exact-power shortcut).
void log10_positive(PackedDecimal* dst, const PackedDecimal* x, int w) {
  const int n = x[0];
  const uint8_t* d = x + 2;
  // K: decimal exponent of the top digit, so that r = x / 10^K lies in [1, 10).
  int big_k = 2 * (dec_exponent(x) - DEC_EXPONENT_BIAS) + 2 * n - 1 - (d[n - 1] < 10 ? 1 : 0);
  DecBuffer r, sqrt10, ln_r, lg, kv;
  dec_scale_pow10(r.get(), x, -big_k, w);
  dec_parse_digits("3.16227766016837933199889354", 0, sqrt10.get(), 14, nullptr);
  if (dec_compare(r.get(), sqrt10.get()) > 0) {
    dec_scale_pow10(r.get(), r.get(), -1, w);
    ++big_k;
  }
  ln_near_one(ln_r.get(), r.get(), w);
  dec_divide_digits(lg.get(), ln_r.get(), ln10(), w);
  make_int(kv.get(), big_k);
  dec_add_digits(dst, lg.get(), kv.get(), w);
}

// 10^x at w digits for any x (integer or not).
void pow10_any(PackedDecimal* dst, const PackedDecimal* x, int w) {
  if (dec_is_invalid(x)) {
    dec_set_invalid(dst);
    return;
  }
  const bool positive = dec_is_positive(x);
  const int int_digits = x[0] + dec_exponent(x) - DEC_EXPONENT_BIAS;
  if (x[0] != 0 && int_digits > 5) {
    // 10^(at least 10^10) overflows; its reciprocal underflows.
    if (positive) {
      dec_set_invalid(dst);
    } else {
      dec_set_zero(dst);
    }
    return;
  }
  const int64_t t64 = dec_to_int64(x);
  const int t = int(t64 > 1000000 ? 1000000 : (t64 < -1000000 ? -1000000 : t64));
  DecBuffer one, tv, frac, g, tmp;
  make_int(one.get(), 1);
  make_int(tv.get(), t);
  dec_subtract_digits(frac.get(), x, tv.get(), DEC_MAX_DIGITS);
  if (frac.get()[0] == 0) {
    dec_scale_pow10(dst, one.get(), t, w);
    return;
  }
  // The fraction of |x|, then 10 to it, inverted for a negative x.
  dec_negate_copy(tmp.get(), frac.get());
  const PackedDecimal* abs_frac = positive ? frac.get() : tmp.get();
  pow10_fraction(g.get(), abs_frac, w);
  if (!positive) {
    dec_divide_digits(tmp.get(), one.get(), g.get(), w);
    dec_copy(g.get(), tmp.get());
  }
  dec_scale_pow10(dst, g.get(), t, w);
}

// dst := v cut to m digits; DEC_INVALID stays invalid.
void cut_result(PackedDecimal* dst, const PackedDecimal* v, int m) {
  if (dec_is_invalid(v)) {
    dec_set_invalid(dst);
  } else {
    dec_normalize(dst, v, dec_exponent(v), m);
  }
}

// The value's top digits as a double in [0.01, 1) and its base-100 scale J.
double mantissa_double(const PackedDecimal* x, int* j) {
  const int n = x[0];
  double r = 0;
  double weight = 0.01;
  for (int i = n - 1; i >= 0 && i >= n - 9; --i) {
    r += x[2 + i] * weight;
    weight /= 100;
  }
  *j = dec_exponent(x) + n - DEC_EXPONENT_BIAS;
  return r;
}

// Sign of c^2 - x, exact for any exponents (no cut, no range limit).
int compare_square(const PackedDecimal* c, const PackedDecimal* x) {
  const int nc = c[0], nx = x[0];
  uint32_t acc[2 * DEC_MAX_DIGITS + 2] = {};
  for (int i = 0; i < nc; ++i) {
    for (int j = 0; j < nc; ++j) acc[i + j] += uint32_t(c[2 + i]) * c[2 + j];
  }
  uint8_t sq[2 * DEC_MAX_DIGITS + 2];
  uint32_t carry = 0;
  const int ns = 2 * nc;
  for (int i = 0; i < ns; ++i) {
    const uint32_t t = acc[i] + carry;
    carry = t / 100;
    sq[i] = uint8_t(t - carry * 100);
  }
  // Positions as exponent fields: sq[i] at 2 Ec - 64 + i, x[2 + i] at Ex + i.
  const int es = 2 * dec_exponent(c) - DEC_EXPONENT_BIAS;
  const int ex = dec_exponent(x);
  const int lo = es < ex ? es : ex;
  const int hi = (es + ns > ex + nx ? es + ns : ex + nx) - 1;
  for (int pos = hi; pos >= lo; --pos) {
    const int a = (pos - es >= 0 && pos - es < ns) ? sq[pos - es] : 0;
    const int b = (pos - ex >= 0 && pos - ex < nx) ? x[2 + pos - ex] : 0;
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

// A start for the root of r * 100^J (r in [0.01, 1)) from the double root of r. A value
// far above 1 cannot have few digits (its lowest digit must lie at a field of 127 or
// below), so the start gets a nonzero digit at field 120 or below.
void root_start(PackedDecimal* dst, double r, int j, int w) {
  const int half_j = j >= 0 ? j / 2 : -((-j + 1) / 2);
  double s = std::sqrt(r) * ((j - 2 * half_j) != 0 ? 10.0 : 1.0);  // in [0.1, 10)
  uint64_t top = uint64_t(s * 1e8);  // s * 100^4
  int lowest = DEC_EXPONENT_BIAS - 4 + half_j;
  int offset = 0;
  if (lowest > 120) {
    offset = lowest - 120;
    lowest = 120;
  }
  uint8_t d[DEC_SCRATCH_DIGITS];
  const int len = offset + 6;
  std::memset(d, 0, size_t(len));
  for (int i = offset; top != 0; ++i) {
    d[i] = uint8_t(top % 100);
    top /= 100;
  }
  d[0] |= 1;  // a nonzero lowest digit keeps the start's exponent field in range
  dec_put_normalized(dst, true, d, len, lowest, w);
}

// One unit at the lowest of the m digits that a value with c's top digit keeps.
void unit_below(PackedDecimal* dst, const PackedDecimal* c, int m) {
  int field = top_field(c) - m + 1;
  if (field < 1) field = 1;
  dec_make_digit(dst, 1, field, true);
}

}  // namespace

void dec_scale_pow10(PackedDecimal* dst, const PackedDecimal* x, int k, int m) {
  if (dec_is_invalid(x)) {
    dec_set_invalid(dst);
    return;
  }
  if (x[0] == 0) {
    dec_set_zero(dst);
    return;
  }
  // An odd k first multiplies the digits by 10. The product stays in scratch with an int
  // exponent, so that a value near either end of the range does not overflow on the way
  // to a result that lies inside it; the normal form then cuts to m digits and turns a
  // field of 128 or more into DEC_INVALID.
  const int n = x[0];
  uint8_t d[DEC_MAX_DIGITS + 2];
  int count = n;
  if (k % 2 != 0) {
    int carry = 0;
    for (int i = 0; i < n; ++i) {
      const int t = x[2 + i] * 10 + carry;
      carry = t / 100;
      d[i] = uint8_t(t - carry * 100);
    }
    d[n] = uint8_t(carry);
    count = n + 1;
    k -= 1;
  } else {
    std::memcpy(d, x + 2, size_t(n));
  }
  dec_put_normalized(dst, dec_is_positive(x), d, count, dec_exponent(x) + k / 2, m);
}

void dec_pow10_digits(PackedDecimal* dst, const PackedDecimal* x, int m) {
  DecBuffer r;
  pow10_any(r.get(), x, working_digits(m));
  cut_result(dst, r.get(), m);
}

void dec_log10_digits(PackedDecimal* dst, const PackedDecimal* x, int m) {
  if (dec_is_invalid(x) || x[0] == 0 || !dec_is_positive(x)) {
    dec_set_invalid(dst);
    return;
  }
  if (x[0] == 1 && (x[2] == 1 || x[2] == 10)) {
    // Exact powers of ten: 100^j gives 2j, 10 * 100^j gives 2j + 1.
    const int j = dec_exponent(x) - DEC_EXPONENT_BIAS;
    dec_from_int32_digits(2 * j + (x[2] == 10 ? 1 : 0), dst, m);
    return;
  }
  DecBuffer r;
  log10_positive(r.get(), x, working_digits(m));
  cut_result(dst, r.get(), m);
}

void dec_sqrt_digits(PackedDecimal* dst, const PackedDecimal* x, int m) {
  m = dec_clamp_digits(m);
  if (dec_is_invalid(x) || (x[0] != 0 && !dec_is_positive(x))) {
    dec_set_invalid(dst);
    return;
  }
  if (x[0] == 0) {
    dec_set_zero(dst);
    return;
  }
  const int w = working_digits(m);
  // A start from the double root of the top digits: x = r * 100^J with r in [0.01, 1),
  // so sqrt(x) = sqrt(r) * 10^J. Newton's steps then run at x's own scale, because the
  // digits the result needs reach down to the smallest weight and no further.
  int j = 0;
  const double rd = mantissa_double(x, &j);
  DecBuffer g, q, sum, half, tmp;
  root_start(g.get(), rd, j, w);
  dec_make_digit(half.get(), 50, 63, true);
  for (int i = 0; i < 16; ++i) {
    dec_divide_digits(q.get(), x, g.get(), w);
    dec_add_digits(sum.get(), q.get(), g.get(), w);
    dec_multiply_digits(tmp.get(), sum.get(), half.get(), w);
    const bool same = dec_compare(tmp.get(), g.get()) == 0;
    dec_copy(g.get(), tmp.get());
    if (same) break;
  }
  dec_copy(tmp.get(), g.get());
  DecBuffer c, unit, next;
  cut_result(c.get(), tmp.get(), m);
  // Make c the exact cut of the root: c^2 <= x < (c + unit)^2.
  for (int i = 0; i < 8; ++i) {
    unit_below(unit.get(), c.get(), m);
    if (compare_square(c.get(), x) > 0) {
      dec_subtract_digits(tmp.get(), c.get(), unit.get(), m);
      dec_copy(c.get(), tmp.get());
      continue;
    }
    dec_add_digits(next.get(), c.get(), unit.get(), m);
    if (compare_square(next.get(), x) <= 0) {
      dec_copy(c.get(), next.get());
      continue;
    }
    break;
  }
  dec_copy(dst, c.get());
}

void dec_sqrt(PackedDecimal* dst, const PackedDecimal* x, int precision) {
  dec_sqrt_digits(dst, x, dec_digits_for_precision(precision));
}

void dec_power_digits(PackedDecimal* dst, const PackedDecimal* base, const PackedDecimal* exponent,
                      int m) {
  m = dec_clamp_digits(m);
  if (dec_is_invalid(base) || dec_is_invalid(exponent)) {
    dec_set_invalid(dst);
    return;
  }
  if (base[0] == 0) {
    // 0^0 is undefined and 0 to a negative power divides by zero.
    if (exponent[0] == 0 || !dec_is_positive(exponent)) {
      dec_set_invalid(dst);
    } else {
      dec_set_zero(dst);
    }
    return;
  }
  DecBuffer one;
  make_int(one.get(), 1);
  if (dec_fits_int32(exponent)) {
    int64_t e = dec_to_int32(exponent);
    if (e == 0) {
      dec_copy(dst, one.get());
      return;
    }
    DecBuffer b, result, tmp;
    if (e < 0) {
      dec_divide_digits(b.get(), one.get(), base, m);
      e = -e;
    } else {
      dec_copy(b.get(), base);
    }
    dec_copy(result.get(), one.get());
    // Repeated squaring, each product cut to m digits.
    while (e != 0) {
      if (e & 1) {
        dec_multiply_digits(tmp.get(), result.get(), b.get(), m);
        dec_copy(result.get(), tmp.get());
      }
      e >>= 1;
      if (e != 0) {
        dec_multiply_digits(tmp.get(), b.get(), b.get(), m);
        dec_copy(b.get(), tmp.get());
      }
    }
    dec_copy(dst, result.get());
    return;
  }
  if (!dec_is_positive(base)) {
    dec_set_invalid(dst);
    return;
  }
  // 10^(log10(a) * b) with extra guard digits for the integer part of the logarithm.
  const int w = working_digits(m + 2);
  DecBuffer lg, prod, r;
  if (base[0] == 1 && (base[2] == 1 || base[2] == 10)) {
    dec_log10_digits(lg.get(), base, w);
  } else {
    log10_positive(lg.get(), base, w);
  }
  dec_multiply_digits(prod.get(), lg.get(), exponent, w);
  pow10_any(r.get(), prod.get(), w);
  cut_result(dst, r.get(), m);
}

void dec_power(PackedDecimal* dst, const PackedDecimal* base, const PackedDecimal* exponent,
               int precision) {
  dec_power_digits(dst, base, exponent, dec_digits_for_precision(precision));
}
