/*
 * Converts decimal values between packed BCD, the TDS numeric form (a sign byte, then a big-endian
 * base-256 magnitude), 64-bit integers and text. Digits travel least significant first: a stream
 * over the source bytes feeds a RadixConverter, itself a stream, which the conversion drains into
 * its output. A packed value is a precision byte, a scale byte and BCD digits ending in a sign
 * nibble. Conversions with an int result answer 0 for success and 1 for refusal; a refusal can
 * leave the output bytes partly written.
 */
#include "server/tds_numeric.h"

#include <algorithm>
#include <cstring>

// --- digit streams --------------------------------------------------------------------------

NibbleDigitStream::NibbleDigitStream(const uint8_t* bcd, int digits)
    : bcd_(bcd), last_byte_(digits / 2) {
  // The caller's area must hold digits / 2 + 1 bytes: 5 digits and the sign fill 3 bytes, and 4
  // digits also take 3, with the top nibble unused.
  remaining_ = digits;
  negative_ = (bcd[last_byte_] & 0x0F) == 0x0D;
}

uint32_t NibbleDigitStream::next_digit() {
  if (remaining_ <= 0) return 0;
  // Nibble position from the end: 0 is the sign, odd positions are high nibbles.
  const int pos = index_ + 1;
  const uint8_t byte = bcd_[last_byte_ - pos / 2];
  const uint32_t digit = (pos & 1) ? uint32_t(byte >> 4) : uint32_t(byte & 0x0F);
  ++index_;
  --remaining_;
  // A bad nibble reads as 0 and only clears the valid flag, so a consumer has to test valid()
  // after draining the stream.
  if (digit > 9) {
    valid_ = false;
    return 0;
  }
  return digit;
}

ByteDigitStream::ByteDigitStream(const uint8_t* bytes, int count, bool negative) : bytes_(bytes) {
  remaining_ = count;
  negative_ = negative;
}

uint32_t ByteDigitStream::next_digit() {
  if (remaining_ <= 0) return 0;
  return bytes_[--remaining_];
}

// Drains the source at once, packing its digits into limbs, lowest first, then divides repeatedly;
// each remainder is the next output limb. Decimal 70000 packs as limbs {0, 7}; dividing by 65536
// leaves 4464, then 1, which next_digit yields as bytes 112, 17, 1, 0.
RadixConverter::RadixConverter(DigitStream& source, int source_radix) {
  negative_ = source.negative();
  uint32_t in_digit_radix, in_limb_radix, out_limb_radix;
  int in_per_limb;
  if (source_radix == 10) {
    in_digit_radix = 10, in_limb_radix = 10000, in_per_limb = 4;
    out_limb_radix = 65536, digit_radix_ = 256, digits_per_limb_ = 2;
  } else {
    in_digit_radix = 256, in_limb_radix = 65536, in_per_limb = 2;
    out_limb_radix = 10000, digit_radix_ = 10, digits_per_limb_ = 4;
  }
  const int in_digits = source.remaining();
  const int needed = (in_digits + in_per_limb - 1) / in_per_limb;
  if (source_radix != 10 && source_radix != 256) valid_ = false;
  if (needed > MAX_LIMBS) valid_ = false;
  if (!valid_) return;

  uint32_t limbs[MAX_LIMBS] = {};
  for (int i = 0; i < needed; ++i) {
    uint32_t value = 0, weight = 1;
    for (int j = 0; j < in_per_limb && source.remaining() > 0; ++j) {
      value += source.next_digit() * weight;
      weight *= in_digit_radix;
    }
    limbs[i] = value;
  }
  if (!source.valid()) {
    valid_ = false;
    return;
  }
  int count = needed;
  while (count > 0 && limbs[count - 1] == 0) --count;
  // One long division by the output limb radix per output limb.
  while (count > 0) {
    uint64_t rem = 0;
    for (int i = count - 1; i >= 0; --i) {
      const uint64_t cur = rem * in_limb_radix + limbs[i];
      limbs[i] = uint32_t(cur / out_limb_radix);
      rem = cur % out_limb_radix;
    }
    out_limbs_[out_count_++] = uint32_t(rem);
    while (count > 0 && limbs[count - 1] == 0) --count;
  }
  // Whole limbs are counted, so the top limb can yield leading zeros that consumers must tolerate;
  // a zero value has no limbs and yields no digits.
  remaining_ = out_count_ * digits_per_limb_;
}

uint32_t RadixConverter::next_digit() {
  if (remaining_ <= 0) return 0;
  uint32_t limb = out_limbs_[yielded_ / digits_per_limb_];
  for (int k = yielded_ % digits_per_limb_; k > 0; --k) limb /= digit_radix_;
  ++yielded_;
  --remaining_;
  return limb % digit_radix_;
}

// --- conversions ----------------------------------------------------------------------------

static bool tds_precision_ok(int precision, int scale) {
  return precision >= 1 && precision <= TDS_MAX_PRECISION && scale >= 0 && scale <= precision;
}

// Writes the digits of `source` into the BCD bytes after a packed header; false when more
// significant digits come than the precision holds.
static bool tds_fill_bcd(DigitStream& source, uint8_t* packed) {
  // The precision byte must already be in place, and the digit area zeroed, because nibbles are
  // ORed in. With precision 5 the lowest digit goes to the high nibble of byte 4, beside the sign,
  // and the next to the low nibble of byte 3.
  const int precision = packed[0];
  const int last = precision / 2 + 2;
  for (int t = 0; source.remaining() > 0; ++t) {
    const uint32_t digit = source.next_digit();
    if (t >= precision) {
      if (digit != 0) return false;
      continue;
    }
    const int pos = t + 1;
    uint8_t& byte = packed[last - pos / 2];
    byte = uint8_t((pos & 1) ? (byte | (digit << 4)) : (byte | digit));
  }
  return true;
}

int decimal_to_tds_numeric(const uint8_t* packed, uint8_t* out) {
  const int precision = packed[0], scale = packed[1];
  if (!tds_precision_ok(precision, scale)) return 1;
  NibbleDigitStream decimal(packed + 2, precision);
  RadixConverter base256(decimal, 10);
  if (!base256.valid()) return 1;
  const int bytes = tds_numeric_magnitude_bytes(precision);
  std::memset(out, 0, size_t(bytes) + 1);
  bool nonzero = false;
  for (int i = bytes; base256.remaining() > 0; --i) {
    const uint32_t digit = base256.next_digit();
    // Base-256 digits come in pairs, so a padding zero may fall beyond the magnitude's first byte;
    // only a nonzero digit there is an overflow.
    if (i < 1) {
      if (digit != 0) return 1;
      continue;
    }
    out[i] = uint8_t(digit);
    nonzero |= digit != 0;
  }
  // A negative zero goes out as zero.
  out[0] = (base256.negative() && nonzero) ? 1 : 0;
  return 0;
}

int tds_numeric_to_decimal(const uint8_t* data, size_t length, int precision, int scale,
                           uint8_t* out, size_t* out_length) {
  *out_length = 0;
  if (!tds_precision_ok(precision, scale) || length < 1 || data[0] > 1) return 1;
  // Bounds the length before it is narrowed to int. A length of 1, the sign byte alone, passes and
  // converts to zero.
  if (length - 1 > size_t(2 * RadixConverter::MAX_LIMBS)) return 1;
  ByteDigitStream bytes(data + 1, int(length - 1), data[0] == 1);
  RadixConverter decimal(bytes, 256);
  if (!decimal.valid()) return 1;
  const size_t size = size_t(tds_packed_bytes(precision));
  std::memset(out, 0, size);
  out[0] = uint8_t(precision);
  out[1] = uint8_t(scale);
  out[size - 1] = decimal.negative() ? 0x0D : 0x0C;
  if (!tds_fill_bcd(decimal, out)) return 1;
  *out_length = size;
  return 0;
}

// Writes a sign, the digits and a point when scale is above 0, and returns the length without the
// NUL. Failure gives 0, which no success does, since the shortest text is "+0".
size_t tds_numeric_to_text(const uint8_t* data, size_t length, int digits, int scale, char* out,
                           size_t out_size) {
  if (out_size > 0) out[0] = 0;
  if (length < 1 || data[0] > 1 || scale < 0 || digits < 1) return 0;
  if (length - 1 > size_t(2 * RadixConverter::MAX_LIMBS)) return 0;
  ByteDigitStream bytes(data + 1, int(length - 1), data[0] == 1);
  RadixConverter decimal(bytes, 256);
  if (!decimal.valid()) return 0;
  uint8_t d[8 * RadixConverter::MAX_LIMBS];
  int n = 0, significant = 0;
  while (decimal.remaining() > 0) {
    d[n] = uint8_t(decimal.next_digit());
    if (d[n] != 0) significant = n + 1;
    ++n;
  }
  // At least one digit stands before the point: magnitude 5 with scale 2 has one significant digit
  // but shows three, giving "+0.05".
  const int shown = std::max(significant, scale + 1);
  if (significant > digits || shown > int(sizeof d)) return 0;
  for (int i = n; i < shown; ++i) d[i] = 0;
  const size_t text_length = 1 + size_t(shown) + (scale > 0 ? 1 : 0);
  // With out_size 0 the subtraction wraps to the largest size_t, so the separate zero test is what
  // refuses it.
  if (text_length > out_size - 1 || out_size == 0) return 0;
  size_t k = 0;
  out[k++] = data[0] == 1 ? '-' : '+';
  for (int i = shown - 1; i >= 0; --i) {
    out[k++] = char('0' + d[i]);
    if (i == scale && scale > 0) out[k++] = '.';
  }
  out[k] = 0;
  return k;
}

static uint64_t tds_magnitude(int64_t value) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined: it gives 2^63, which int64_t cannot
  // hold.
  return value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
}

int int_to_decimal(int64_t value, int bytes, uint8_t* out, size_t* out_length) {
  *out_length = 0;
  if (bytes != 4 && bytes != 8) return 1;
  if (bytes == 4 && (value < INT32_MIN || value > INT32_MAX)) return 1;
  // Gives precision 10 for 4 bytes and 20 for 8, enough for the 10 digits of 2147483648 and the 19
  // of 9223372036854775808.
  const int precision = int((uint32_t(bytes) * 40403562u) >> 24) + 1;
  const size_t size = size_t(tds_packed_bytes(precision));
  std::memset(out, 0, size);
  out[0] = uint8_t(precision);
  out[1] = 4;
  out[size - 1] = value < 0 ? 0x0D : 0x0C;
  uint64_t m = tds_magnitude(value);
  const int last = precision / 2 + 2;
  for (int t = 0; m != 0; ++t, m /= 10) {
    const int pos = t + 1;
    const uint32_t digit = uint32_t(m % 10);
    uint8_t& byte = out[last - pos / 2];
    byte = uint8_t((pos & 1) ? (byte | (digit << 4)) : (byte | digit));
  }
  *out_length = size;
  return 0;
}

// The caller provides at least 21 bytes for the 8-byte case: INT64_MIN takes 20 characters and the
// NUL.
size_t int_to_text(int64_t value, int bytes, char* out) {
  if (bytes == 4) value = int32_t(value);
  char tmp[24];
  int n = 0;
  uint64_t m = tds_magnitude(value);
  do {
    tmp[n++] = char('0' + m % 10);
    m /= 10;
  } while (m != 0);
  size_t k = 0;
  if (value < 0) out[k++] = '-';
  while (n > 0) out[k++] = tmp[--n];
  out[k] = 0;
  return k;
}

// The scale is checked but not applied: 12.34 with scale 2 gives 1234.
int decimal_to_int64(const uint8_t* packed, int64_t* out) {
  *out = 0;
  const int precision = packed[0], scale = packed[1];
  if (!tds_precision_ok(precision, scale)) return 1;
  NibbleDigitStream digits(packed + 2, precision);
  const bool negative = digits.negative();
  unsigned __int128 m = 0, weight = 1;
  // The negative side reaches one further, so -9223372036854775808 is accepted while its positive
  // counterpart is refused.
  const unsigned __int128 limit = negative ? (unsigned __int128)1 << 63 : ((unsigned __int128)1 << 63) - 1;
  for (int t = 0; digits.remaining() > 0; ++t) {
    const uint32_t d = digits.next_digit();
    if (d != 0) {
      // Leading zeros past the 19th digit are harmless, but a nonzero one is at least 10^19,
      // beyond either limit.
      if (t >= 19) return 1;
      m += weight * d;
      if (m > limit) return 1;
    }
    if (t < 19) weight *= 10;
  }
  if (!digits.valid()) return 1;
  *out = negative ? int64_t(uint64_t(0) - uint64_t(m)) : int64_t(uint64_t(m));
  return 0;
}
