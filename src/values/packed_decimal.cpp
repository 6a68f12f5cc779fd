// Packed decimals: normal form, the four operations, comparison, integer conversions,
// precision and scale, packed BCD and index keys. See packed_decimal.h for the format.
#include "values/packed_decimal.h"

#include <cstring>

#include "values/packed_decimal_internal.h"

namespace {

inline int exponent_of(const PackedDecimal* v) { return v[1] & 0x7F; }
inline bool positive_of(const PackedDecimal* v) { return (v[1] & DEC_SIGN_POSITIVE) != 0; }
inline const uint8_t* digits_of(const PackedDecimal* v) { return v + 2; }

}  // namespace

void dec_copy(PackedDecimal* dst, const PackedDecimal* src) {
  if (dst != src) std::memmove(dst, src, dec_size(src));
}

void dec_put_normalized(PackedDecimal* dst, bool positive, const uint8_t* d, int n, int exponent,
                        int m) {
  m = dec_clamp_digits(m);
  int top = n;
  while (top > 0 && d[top - 1] == 0) --top;
  int low = top > m ? top - m : 0;
  // Digits below the smallest weight (100^-63) cannot be kept: they are cut like any other
  // excess digit, and the value becomes zero only when nothing is left above them.
  if (exponent + low < 1) low = 1 - exponent;
  while (low < top && d[low] == 0) ++low;
  if (low >= top) {
    dec_set_zero(dst);
    return;
  }
  if (exponent + low >= 128) {
    dec_set_invalid(dst);
    return;
  }
  const int count = top - low;
  std::memmove(dst + 2, d + low, size_t(count));
  dst[0] = uint8_t(count);
  dst[1] = uint8_t((positive ? DEC_SIGN_POSITIVE : 0) | (exponent + low));
}

void dec_make_digit(PackedDecimal* dst, int digit, int exponent, bool positive) {
  dst[0] = 1;
  dst[1] = uint8_t((positive ? DEC_SIGN_POSITIVE : 0) | exponent);
  dst[2] = uint8_t(digit);
}

void dec_normalize(PackedDecimal* dst, const PackedDecimal* src, int exponent, int m) {
  dec_put_normalized(dst, positive_of(src), digits_of(src), src[0], exponent, m);
}

// --- addition and subtraction -------------------------------------------------------------

namespace {

// a + (negate_b ? -b : b)
void add_signed(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, bool negate_b,
                int m) {
  m = dec_clamp_digits(m);
  const int ea = exponent_of(a), eb = exponent_of(b);
  if (ea == 0 || eb == 0) {
    dec_set_invalid(dst);
    return;
  }
  const bool pa = positive_of(a);
  const bool pb = positive_of(b) != negate_b;
  // X has the larger exponent field (a on a tie).
  const bool x_is_a = ea >= eb;
  const PackedDecimal* x = x_is_a ? a : b;
  const PackedDecimal* y = x_is_a ? b : a;
  const bool px = x_is_a ? pa : pb;
  const bool py = x_is_a ? pb : pa;
  const int nx = x[0], ny = y[0];
  const int ex = exponent_of(x), ey = exponent_of(y);
  const int shift = ex - ey;
  if (ny + m <= nx + shift) {
    // Y lies wholly below the digits the result can keep.
    dec_put_normalized(dst, px, digits_of(x), nx, ex, m);
    return;
  }
  uint8_t sum[DEC_SCRATCH_DIGITS];
  const int width = (nx + shift > ny ? nx + shift : ny);
  const uint8_t* xd = digits_of(x);
  const uint8_t* yd = digits_of(y);
  if (px == py) {
    int carry = 0;
    for (int i = 0; i < width; ++i) {
      int s = carry;
      if (i < ny) s += yd[i];
      if (i >= shift && i - shift < nx) s += xd[i - shift];
      carry = s >= 100;
      sum[i] = uint8_t(carry ? s - 100 : s);
    }
    sum[width] = uint8_t(carry);
    dec_put_normalized(dst, px, sum, width + 1, ey, m);
    return;
  }
  // Different signs: compare the aligned magnitudes from the top.
  int cmp = 0;
  for (int i = width - 1; i >= 0 && cmp == 0; --i) {
    const int xv = (i >= shift && i - shift < nx) ? xd[i - shift] : 0;
    const int yv = i < ny ? yd[i] : 0;
    cmp = xv > yv ? 1 : (xv < yv ? -1 : 0);
  }
  if (cmp == 0) {
    dec_set_zero(dst);
    return;
  }
  int borrow = 0;
  for (int i = 0; i < width; ++i) {
    const int xv = (i >= shift && i - shift < nx) ? xd[i - shift] : 0;
    const int yv = i < ny ? yd[i] : 0;
    int s = cmp > 0 ? xv - yv - borrow : yv - xv - borrow;
    borrow = s < 0;
    sum[i] = uint8_t(borrow ? s + 100 : s);
  }
  dec_put_normalized(dst, cmp > 0 ? px : py, sum, width, ey, m);
}

}  // namespace

void dec_add_digits(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int m) {
  add_signed(dst, a, b, false, m);
}

void dec_add(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int precision) {
  add_signed(dst, a, b, false, dec_digits_for_precision(precision));
}

void dec_subtract_digits(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b,
                         int m) {
  if (a == b) {
    dec_set_zero(dst);
    return;
  }
  add_signed(dst, a, b, true, m);
}

void dec_subtract(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b,
                  int precision) {
  dec_subtract_digits(dst, a, b, dec_digits_for_precision(precision));
}

// --- multiplication -----------------------------------------------------------------------

void dec_multiply_digits(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b,
                         int m) {
  const int ea = exponent_of(a), eb = exponent_of(b);
  if (ea == 0 || eb == 0) {
    dec_set_invalid(dst);
    return;
  }
  const int na = a[0], nb = b[0];
  const bool positive = positive_of(a) == positive_of(b);
  if (na == 0 || nb == 0) {
    dec_set_zero(dst);
    return;
  }
  uint32_t acc[2 * DEC_MAX_DIGITS + 2];
  const int width = na + nb;
  std::memset(acc, 0, sizeof(uint32_t) * size_t(width));
  const uint8_t* ad = digits_of(a);
  const uint8_t* bd = digits_of(b);
  for (int i = 0; i < na; ++i) {
    const uint32_t ai = ad[i];
    if (ai == 0) continue;
    uint32_t* row = acc + i;
    for (int j = 0; j < nb; ++j) row[j] += ai * bd[j];
  }
  // Column sums stay below 255 * 9801 + carries, well inside 32 bits.
  uint8_t prod[2 * DEC_MAX_DIGITS + 2];
  uint32_t carry = 0;
  for (int i = 0; i < width; ++i) {
    const uint32_t s = acc[i] + carry;
    carry = s / 100;
    prod[i] = uint8_t(s - carry * 100);
  }
  dec_put_normalized(dst, positive, prod, width, ea + eb - DEC_EXPONENT_BIAS, m);
}

void dec_multiply(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b,
                  int precision) {
  dec_multiply_digits(dst, a, b, dec_digits_for_precision(precision));
}

// --- division -----------------------------------------------------------------------------

namespace {

// Long division over limbs of base 10^4 (two base-100 digits each): half the steps of
// a digit loop and a quarter of its products. The divisor is normalised so that its top
// limb is at least 5000; a trial limb from the top three remainder limbs over the top two
// divisor limbs is never too small, and one add-back corrects it when it is too large.
// Answers the quotient's base-100 digit count (its top digit may be zero).
int long_divide_limbs(const uint8_t* u, int nu, const uint8_t* v, int nv, uint8_t* q) {
  constexpr int64_t B = 10000;
  constexpr int MAX_LIMBS = DEC_SCRATCH_DIGITS / 2 + 2;
  int64_t un[MAX_LIMBS + 1], vn[MAX_LIMBS], ql[MAX_LIMBS];
  const int lu = (nu + 1) / 2;
  int lv = (nv + 1) / 2;
  for (int k = 0; k < lu; ++k) un[k] = u[2 * k] + (2 * k + 1 < nu ? 100 * u[2 * k + 1] : 0);
  for (int k = 0; k < lv; ++k) vn[k] = v[2 * k] + (2 * k + 1 < nv ? 100 * v[2 * k + 1] : 0);
  un[lu] = 0;
  int nql;
  if (lv == 1) {
    const int64_t d = vn[0];
    int64_t rem = 0;
    for (int k = lu - 1; k >= 0; --k) {
      const int64_t cur = rem * B + un[k];
      ql[k] = cur / d;
      rem = cur - ql[k] * d;
    }
    nql = lu;
  } else {
    const int64_t f = vn[lv - 1] < B / 2 ? B / (vn[lv - 1] + 1) : 1;
    int64_t carry = 0;
    for (int k = 0; k <= lu; ++k) {
      const int64_t t = un[k] * f + carry;
      carry = t / B;
      un[k] = t - carry * B;
    }
    carry = 0;
    for (int k = 0; k < lv; ++k) {
      const int64_t t = vn[k] * f + carry;
      carry = t / B;
      vn[k] = t - carry * B;
    }
    const int64_t vtop = vn[lv - 1] * B + vn[lv - 2];
    for (int j = lu - lv; j >= 0; --j) {
      const int64_t top3 = (un[j + lv] * B + un[j + lv - 1]) * B + un[j + lv - 2];
      int64_t qhat = top3 / vtop;
      if (qhat > B - 1) qhat = B - 1;
      int64_t borrow = 0;
      for (int i = 0; i < lv; ++i) {
        const int64_t t = un[i + j] - qhat * vn[i] - borrow;
        borrow = t < 0 ? (-t + B - 1) / B : 0;
        un[i + j] = t + borrow * B;
      }
      int64_t t = un[j + lv] - borrow;
      while (t < 0) {
        // The remainder went negative: add the divisor back.
        --qhat;
        int64_t c = 0;
        for (int i = 0; i < lv; ++i) {
          const int64_t a = un[i + j] + vn[i] + c;
          c = a >= B;
          un[i + j] = c ? a - B : a;
        }
        t += c;
      }
      un[j + lv] = t;
      ql[j] = qhat;
    }
    nql = lu - lv + 1;
  }
  for (int k = 0; k < nql; ++k) {
    q[2 * k] = uint8_t(ql[k] % 100);
    q[2 * k + 1] = uint8_t(ql[k] / 100);
  }
  return 2 * nql;
}

// q := floor(u / v) for digit strings (least significant first); v's top digit is nonzero.
// Answers the quotient's digit count (0 when u < v by length). u is not changed.
int long_divide(const uint8_t* u, int nu, const uint8_t* v, int nv, uint8_t* q) {
  while (nu > 0 && u[nu - 1] == 0) --nu;
  if (nu < nv) return 0;
  if (nv == 1) {
    const uint32_t dv = v[0];
    uint32_t rem = 0;
    for (int i = nu - 1; i >= 0; --i) {
      const uint32_t cur = rem * 100 + u[i];
      q[i] = uint8_t(cur / dv);
      rem = cur - q[i] * dv;
    }
    return nu;
  }
  if (nu == 2 && nv == 2) {
    q[0] = uint8_t((u[1] * 100u + u[0]) / (v[1] * 100u + v[0]));
    return 1;
  }
  if (nu <= 19) {
    // Up to 38 decimal digits fit a 128-bit integer: one machine division instead of a
    // digit loop whose carries chain through every step.
    unsigned __int128 un = 0, vn = 0;
    for (int i = nu - 1; i >= 0; --i) un = un * 100 + u[i];
    for (int i = nv - 1; i >= 0; --i) vn = vn * 100 + v[i];
    unsigned __int128 quotient = un / vn;
    const int nq = nu - nv + 1;
    // Split into 64-bit halves so that the digit loop divides 64-bit values.
    uint64_t low = uint64_t(quotient % 1000000000000000000ull);
    uint64_t high = uint64_t(quotient / 1000000000000000000ull);
    for (int i = 0; i < nq; ++i) {
      if (i < 9) {
        q[i] = uint8_t(low % 100);
        low /= 100;
      } else {
        q[i] = uint8_t(high % 100);
        high /= 100;
      }
    }
    return nq;
  }
  return long_divide_limbs(u, nu, v, nv, q);
}

}  // namespace

void dec_divide_digits(PackedDecimal* dst, const PackedDecimal* dividend,
                       const PackedDecimal* divisor, int m) {
  m = dec_clamp_digits(m);
  const int ed = exponent_of(dividend), ev = exponent_of(divisor);
  const int nd = dividend[0], nv = divisor[0];
  if (ed == 0 || ev == 0 || nv == 0) {
    dec_set_invalid(dst);
    return;
  }
  if (nd == 0) {
    dec_set_zero(dst);
    return;
  }
  const bool positive = positive_of(dividend) == positive_of(divisor);
  const uint8_t* vd = digits_of(divisor);
  int vlen = nv;
  while (vlen > 0 && vd[vlen - 1] == 0) --vlen;
  if (vlen == 0) {
    dec_set_invalid(dst);
    return;
  }
  // Shift the dividend so that the integer quotient has m or m + 1 digits. The shift is
  // not capped by the dividend's exponent: the quotient's exponent is an int here and
  // the normal form cuts whatever falls below the smallest weight.
  const int shift = m + vlen - nd;
  uint8_t u[DEC_SCRATCH_DIGITS];
  int nu;
  if (shift >= 0) {
    std::memset(u, 0, size_t(shift));
    std::memcpy(u + shift, digits_of(dividend), size_t(nd));
    nu = nd + shift;
  } else {
    // Dropping low dividend digits first gives the same integer quotient.
    nu = nd + shift;
    std::memcpy(u, digits_of(dividend) - shift, size_t(nu));
  }
  uint8_t q[DEC_SCRATCH_DIGITS];
  const int nq = long_divide(u, nu, vd, vlen, q);
  dec_put_normalized(dst, positive, q, nq, ed - ev - shift + DEC_EXPONENT_BIAS, m);
}

void dec_divide(PackedDecimal* dst, const PackedDecimal* dividend, const PackedDecimal* divisor,
                int precision) {
  dec_divide_digits(dst, dividend, divisor, dec_digits_for_precision(precision));
}

void dec_negate_copy(PackedDecimal* dst, const PackedDecimal* src) {
  dec_copy(dst, src);
  if (src[0] != 0) dst[1] = uint8_t(src[1] ^ DEC_SIGN_POSITIVE);
}

int dec_compare(const PackedDecimal* a, const PackedDecimal* b) {
  const int na = a[0], nb = b[0];
  if (na == 0 && nb == 0) return 0;
  if (na == 0) return positive_of(b) ? -1 : 1;
  if (nb == 0) return positive_of(a) ? 1 : -1;
  const bool pa = positive_of(a), pb = positive_of(b);
  if (pa != pb) return pa ? 1 : -1;
  int mag = 0;
  const int ta = exponent_of(a) + na, tb = exponent_of(b) + nb;
  if (ta != tb) {
    mag = ta > tb ? 1 : -1;
  } else {
    const uint8_t* ad = digits_of(a);
    const uint8_t* bd = digits_of(b);
    int i = na - 1, j = nb - 1;
    for (; i >= 0 && j >= 0; --i, --j) {
      if (ad[i] != bd[j]) {
        mag = ad[i] > bd[j] ? 1 : -1;
        break;
      }
    }
    if (mag == 0) mag = i >= 0 ? 1 : (j >= 0 ? -1 : 0);
  }
  return pa ? mag : -mag;
}

// --- integers -----------------------------------------------------------------------------

namespace {

void from_magnitude(uint64_t magnitude, bool negative, PackedDecimal* dst, int m) {
  uint8_t d[12];
  int n = 0;
  while (magnitude != 0) {
    d[n++] = uint8_t(magnitude % 100);
    magnitude /= 100;
  }
  dec_put_normalized(dst, !negative, d, n, DEC_EXPONENT_BIAS, m);
}

// The integer part's magnitude; valid while the value has at most `limit` integer
// base-100 digits (otherwise *ok is cleared). Wraps like unsigned arithmetic.
unsigned __int128 integer_magnitude(const PackedDecimal* v, int limit, bool* ok, bool* fraction) {
  const int n = v[0], e = exponent_of(v);
  *ok = true;
  *fraction = false;
  if (n == 0 || e == 0) return 0;
  const int int_digits = n + e - DEC_EXPONENT_BIAS;
  if (int_digits > limit) {
    *ok = false;
    return 0;
  }
  if (int_digits <= 0) {
    *fraction = true;
    return 0;
  }
  const uint8_t* d = digits_of(v);
  unsigned __int128 acc = 0;
  int lowest = DEC_EXPONENT_BIAS - e;  // index of the units digit
  if (lowest > 0) {
    for (int i = 0; i < lowest; ++i) {
      if (d[i] != 0) *fraction = true;
    }
  }
  for (int i = n - 1; i >= 0 && i >= lowest; --i) acc = acc * 100 + d[i];
  for (int i = 0; i < -lowest; ++i) acc *= 100;
  return acc;
}

}  // namespace

void dec_from_int32_digits(int32_t value, PackedDecimal* dst, int m) {
  const bool negative = value < 0;
  from_magnitude(negative ? uint64_t(-int64_t(value)) : uint64_t(value), negative, dst, m);
}

void dec_from_int32(int32_t value, PackedDecimal* dst, int precision) {
  dec_from_int32_digits(value, dst, dec_digits_for_precision(precision));
}

void dec_from_uint32(uint32_t value, PackedDecimal* dst, int precision) {
  from_magnitude(value, false, dst, dec_digits_for_precision(precision));
}

void dec_from_int64(uint32_t low, int32_t high, PackedDecimal* dst, int precision) {
  const int64_t value = int64_t((uint64_t(uint32_t(high)) << 32) | low);
  const bool negative = value < 0;
  const uint64_t magnitude = negative ? (~uint64_t(value) + 1) : uint64_t(value);
  from_magnitude(magnitude, negative, dst, dec_digits_for_precision(precision));
}

void dec_from_uint64(uint32_t low, uint32_t high, PackedDecimal* dst, int precision) {
  from_magnitude((uint64_t(high) << 32) | low, false, dst, dec_digits_for_precision(precision));
}

void dec_from_uint64_text(uint64_t value, PackedDecimal* dst, int precision) {
  char text[32];
  int n = 0;
  char rev[24];
  do {
    rev[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) text[i] = rev[n - 1 - i];
  dec_parse_digits(text, size_t(n), dst, dec_digits_for_precision(precision), nullptr);
}

int32_t dec_to_int32(const PackedDecimal* v) {
  bool ok, fraction;
  const unsigned __int128 mag = integer_magnitude(v, 5, &ok, &fraction);
  if (!ok) return 0;
  const uint32_t low = uint32_t(mag);
  return int32_t(positive_of(v) ? low : 0u - low);
}

int64_t dec_to_int64(const PackedDecimal* v) {
  bool ok, fraction;
  const unsigned __int128 mag = integer_magnitude(v, 10, &ok, &fraction);
  if (!ok) return 0;
  const uint64_t low = uint64_t(mag);
  return int64_t(positive_of(v) ? low : 0ull - low);
}

bool dec_fits_int32(const PackedDecimal* v) {
  const int n = v[0], e = exponent_of(v);
  if (e == 0) return false;
  if (n == 0) return true;
  if (e < DEC_EXPONENT_BIAS) return false;
  if (n + e < 69) return true;
  bool ok, fraction;
  const unsigned __int128 mag = integer_magnitude(v, 5, &ok, &fraction);
  if (!ok) return false;
  return positive_of(v) ? mag <= 2147483647u : mag <= 2147483648u;
}

bool dec_fits_uint32(const PackedDecimal* v) {
  const int n = v[0], e = exponent_of(v);
  if (e == 0) return false;
  if (n == 0) return true;
  if (!positive_of(v) || e < DEC_EXPONENT_BIAS) return false;
  if (n + e <= 68) return true;
  bool ok, fraction;
  const unsigned __int128 mag = integer_magnitude(v, 5, &ok, &fraction);
  return ok && mag <= 4294967295u;
}

bool dec_fits_int64(const PackedDecimal* v) {
  const int n = v[0], e = exponent_of(v);
  if (e == 0) return false;
  if (n == 0) return true;
  if (n + e < 74) return true;
  bool ok, fraction;
  const unsigned __int128 mag = integer_magnitude(v, 10, &ok, &fraction);
  if (!ok) return false;
  const unsigned __int128 limit =
      positive_of(v) ? ((unsigned __int128)1 << 63) - 1 : ((unsigned __int128)1 << 63);
  return mag < limit || (mag == limit && !fraction);
}

bool dec_fits_uint64(const PackedDecimal* v) {
  const int n = v[0], e = exponent_of(v);
  if (e == 0) return false;
  if (n == 0) return true;
  if (!positive_of(v)) return false;
  if (n + e <= 73) return true;
  bool ok, fraction;
  const unsigned __int128 mag = integer_magnitude(v, 10, &ok, &fraction);
  if (!ok) return false;
  const unsigned __int128 limit = ~uint64_t(0);
  return mag < limit || (mag == limit && !fraction);
}

// --- precision and scale --------------------------------------------------------------------

void dec_cut_to_scale_digits(PackedDecimal* v, int precision, int scale, int m) {
  const int n = v[0], e = exponent_of(v);
  if (n == 0) return;  // zero and invalid stay as they are
  const int int_room = (precision - scale + 1) >> 1;  // ceil((P - S) / 2), also below 0
  const int int_digits = n + e - DEC_EXPONENT_BIAS;
  uint8_t* d = v + 2;
  if (int_digits > int_room ||
      (int_digits == int_room && ((precision - scale) & 1) != 0 && d[n - 1] > 9)) {
    dec_set_invalid(v);
    return;
  }
  // Keep the digits at exponent fields from 64 - ceil(S / 2) up; with an odd scale the
  // digit at that lowest kept position keeps only its tens.
  const int keep_from = DEC_EXPONENT_BIAS - ((scale + 1) >> 1);
  int first = keep_from - e;  // index of the lowest kept digit
  if (first > 0) {
    if (first > n) first = n;
    std::memset(d, 0, size_t(first));
  }
  if ((scale & 1) != 0) {
    const int idx = keep_from - e;
    if (idx >= 0 && idx < n) d[idx] = uint8_t(d[idx] / 10 * 10);
  }
  dec_put_normalized(v, positive_of(v), d, n, e, m);
}

void dec_cut_to_scale(PackedDecimal* v, int precision, int scale, int working_precision) {
  dec_cut_to_scale_digits(v, precision, scale, dec_digits_for_precision(working_precision));
}

void dec_round_to_scale_digits(PackedDecimal* v, int precision, int scale, int m) {
  const int n = v[0], e = exponent_of(v);
  if (n != 0) {
    const int pos = DEC_EXPONENT_BIAS - (scale + 2) / 2;
    if (pos >= e && pos < e + n) {
      PackedDecimal half[3];
      dec_make_digit(half, (scale & 1) == 0 ? 50 : 5, pos, positive_of(v));
      // One more digit than the limit (in scratch: v holds only m) so that a carry keeps
      // the digits at the scale; the cut brings the value back to m digits.
      DecBuffer sum;
      add_signed(sum.get(), v, half, false, m + 1);
      dec_cut_to_scale_digits(sum.get(), precision, scale, m);
      dec_copy(v, sum.get());
      return;
    }
  }
  dec_cut_to_scale_digits(v, precision, scale, m);
}

void dec_round_to_scale(PackedDecimal* v, int precision, int scale, int working_precision) {
  dec_round_to_scale_digits(v, precision, scale, dec_digits_for_precision(working_precision));
}

int dec_digit_counts(const PackedDecimal* v, int* fraction_digits) {
  const int n = v[0], e = exponent_of(v);
  int fraction = 0, significant = 0;
  if (n != 0 && e != 0) {
    const uint8_t* d = digits_of(v);
    significant = 2 * n - (d[n - 1] < 10 ? 1 : 0);
    if (e < DEC_EXPONENT_BIAS) {
      fraction = 2 * (DEC_EXPONENT_BIAS - e);
      if (d[0] % 10 == 0) {
        --fraction;
        --significant;
      }
    }
  }
  if (fraction_digits) *fraction_digits = fraction;
  return significant;
}

int dec_integer_digits(const PackedDecimal* v, int* scale) {
  int fraction = 0;
  const int significant = dec_digit_counts(v, &fraction);
  if (scale) *scale = fraction;
  if (significant == 0) return 0;
  const int e = exponent_of(v);
  if (e < DEC_EXPONENT_BIAS) {
    const int digits = significant - fraction;
    return digits > 0 ? digits : 0;
  }
  return significant + 2 * (e - DEC_EXPONENT_BIAS);
}

// --- packed BCD -----------------------------------------------------------------------------

namespace {

// Nibble t counted from the last digit (t = 0) of a D-digit BCD string.
inline int bcd_digit(const uint8_t* bcd, int digits, int t) {
  const int nibble = 2 * (digits / 2) - t;
  const uint8_t byte = bcd[nibble >> 1];
  return (nibble & 1) ? (byte & 0x0F) : (byte >> 4);
}

inline void bcd_set(uint8_t* bcd, int digits, int t, int value) {
  const int nibble = 2 * (digits / 2) - t;
  uint8_t& byte = bcd[nibble >> 1];
  byte = (nibble & 1) ? uint8_t((byte & 0xF0) | value) : uint8_t((byte & 0x0F) | (value << 4));
}

}  // namespace

bool dec_from_bcd_digits(const uint8_t* bcd, int digits, int scale, PackedDecimal* dst, int m) {
  const int sign = digits < 0 ? 0 : bcd[digits / 2] & 0x0F;
  if (sign != 0xC && sign != 0xF && sign != 0xD) {
    dec_set_invalid(dst);
    return false;
  }
  uint8_t d[DEC_SCRATCH_DIGITS / 2];
  const int odd = scale & 1;
  const int total = digits + odd;  // decimal positions including a units 0 for odd scales
  const int n = (total + 1) / 2;
  if (n > int(sizeof d)) {
    dec_set_invalid(dst);
    return false;
  }
  std::memset(d, 0, size_t(n));
  for (int t = 0; t < digits; ++t) {
    const int value = bcd_digit(bcd, digits, t);
    if (value > 9) {
      // Not a decimal digit: refuse rather than build a digit above 99.
      dec_set_invalid(dst);
      return false;
    }
    const int pos = t + odd;
    d[pos / 2] = uint8_t(d[pos / 2] + ((pos & 1) ? value * 10 : value));
  }
  dec_put_normalized(dst, sign != 0xD, d, n, DEC_EXPONENT_BIAS - (scale + 1) / 2, m);
  return true;
}

bool dec_from_bcd(const uint8_t* bcd, int digits, int scale, PackedDecimal* dst, int precision) {
  return dec_from_bcd_digits(bcd, digits, scale, dst, dec_digits_for_precision(precision));
}

bool dec_to_bcd(const PackedDecimal* v, uint8_t* bcd, int digits, int scale) {
  std::memset(bcd, 0, size_t(digits / 2 + 1));
  const bool invalid = dec_is_invalid(v);
  bcd_set(bcd, digits, -1, (invalid || positive_of(v)) ? 0xC : 0xD);
  if (invalid) return false;
  const int n = v[0], e = exponent_of(v);
  const uint8_t* d = digits_of(v);
  // Decimal position p (10^p) of the value: base-100 index (p / 2 relative to the
  // exponent), units or tens.
  for (int t = 0; t < digits; ++t) {
    const int p = t - scale;
    const int bp = (p >= 0 ? p / 2 : -((-p + 1) / 2)) + DEC_EXPONENT_BIAS - e;  // floor(p/2)
    if (bp < 0 || bp >= n) continue;
    const int digit = (p & 1) ? d[bp] / 10 : d[bp] % 10;
    bcd_set(bcd, digits, t, digit);
  }
  if (n == 0) return true;
  return dec_integer_digits(v, nullptr) <= digits - scale;
}

// --- index keys ---------------------------------------------------------------------------

size_t dec_key_encode(const PackedDecimal* v, uint8_t* out, size_t length) {
  const int n = v[0];
  if (length == 0) return size_t(n) + 2;
  std::memset(out, 0, length);
  if (n == 0) {
    out[0] = 0x80;
    return size_t(n) + 2;
  }
  out[0] = uint8_t((v[1] + n) | 0x80);
  const uint8_t* d = digits_of(v);
  for (size_t i = 1; i < length && int(i) <= n; ++i) out[i] = d[n - int(i)];
  if (!positive_of(v)) {
    for (size_t i = 0; i < length; ++i) out[i] = uint8_t(~out[i]);
  }
  return size_t(n) + 2;
}

size_t dec_key_bytes(const PackedDecimal* v, uint8_t* out, size_t length) {
  const int n = v[0];
  size_t w = 0;
  if (n == 0) {
    if (w < length) out[w++] = 0x80;
    if (w < length) out[w++] = 0x00;
    return w;
  }
  const uint8_t mask = positive_of(v) ? 0x00 : 0xFF;
  if (w < length) out[w++] = uint8_t(((v[1] + n) | 0x80) ^ mask);
  const uint8_t* d = digits_of(v);
  for (int i = n - 1; i >= 0 && w < length; --i) out[w++] = uint8_t((d[i] | 0x80) ^ mask);
  if (w < length) out[w++] = mask;
  return w;
}
