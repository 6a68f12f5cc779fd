// Packed decimals: the engine's exact numeric format (NUMERIC, DECIMAL, MONEY and every
// intermediate exact result).
//
// A PackedDecimal is a byte string of 2 + n bytes:
//   byte 0      digit count n (0-255)
//   byte 1      bit 7 set for a positive value; bits 0-6 the exponent field E (excess 64)
//   bytes 2..   n base-100 digits (0-99), least significant first
// value = sign * sum(digit[i] * 100^(E - 64 + i)).
// DEC_ZERO is n = 0, byte 1 = 0x81; DEC_INVALID is n = 0, byte 1 = 0x80 (E = 0) and stands
// for overflow, division by zero and every undefined result. Every result is in normal
// form: no zero digit at either end, n = 0 only for the two special values.
//
// Operations take a limit m in base-100 digits (names ending in _digits) or a decimal
// precision p (m = p / 2 + 1). Digits beyond the limit are cut (toward zero); rounding
// happens only in dec_round_to_scale. A result buffer holds 2 + m bytes.
// No operation records an error: callers turn DEC_INVALID into the error they need.
//
// Thread-safety: pure functions over caller buffers; scratch space is on the stack; the
// few shared constants are read-only after their thread-safe first use.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of a packed decimal (see above); always handled through a pointer.
using PackedDecimal = uint8_t;

inline constexpr int DEC_EXPONENT_BIAS = 64;
inline constexpr uint8_t DEC_SIGN_POSITIVE = 0x80;
inline constexpr int DEC_MAX_DIGITS = 255;                // the count byte's limit
inline constexpr size_t DEC_MAX_BYTES = 2 + DEC_MAX_DIGITS;
inline constexpr uint8_t DEC_ZERO_BYTE = 0x81;
inline constexpr uint8_t DEC_INVALID_BYTE = 0x80;

// A stack holder big enough for any packed decimal.
struct DecBuffer {
  PackedDecimal bytes[DEC_MAX_BYTES];
  PackedDecimal* get() { return bytes; }
  const PackedDecimal* get() const { return bytes; }
};

inline int dec_digits_for_precision(int precision) { return precision / 2 + 1; }
inline int dec_count(const PackedDecimal* v) { return v[0]; }
inline int dec_exponent(const PackedDecimal* v) { return v[1] & 0x7F; }
inline bool dec_is_positive(const PackedDecimal* v) { return (v[1] & DEC_SIGN_POSITIVE) != 0; }
inline bool dec_is_invalid(const PackedDecimal* v) { return (v[1] & 0x7F) == 0; }
// True for DEC_ZERO and for a zero with a cleared sign bit read from outside.
inline bool dec_is_zero(const PackedDecimal* v) { return v[0] == 0 && (v[1] & 0x7F) != 0; }
inline size_t dec_size(const PackedDecimal* v) { return 2 + size_t(v[0]); }
inline void dec_set_zero(PackedDecimal* v) { v[0] = 0; v[1] = DEC_ZERO_BYTE; }
inline void dec_set_invalid(PackedDecimal* v) { v[0] = 0; v[1] = DEC_INVALID_BYTE; }
// Copies a packed decimal (2 + n bytes).
void dec_copy(PackedDecimal* dst, const PackedDecimal* src);

// --- normal form and arithmetic -------------------------------------------------------
// dst := src's digits with exponent field E (an int: scratch values may lie outside
// 1..127) normalised to m digits.
void dec_normalize(PackedDecimal* dst, const PackedDecimal* src, int exponent, int m);
void dec_add_digits(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int m);
void dec_add(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int precision);
// a - b; when a and b are the same object the result is DEC_ZERO (even for DEC_INVALID).
void dec_subtract_digits(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int m);
void dec_subtract(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int precision);
void dec_multiply_digits(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int m);
void dec_multiply(PackedDecimal* dst, const PackedDecimal* a, const PackedDecimal* b, int precision);
void dec_divide_digits(PackedDecimal* dst, const PackedDecimal* dividend,
                       const PackedDecimal* divisor, int m);
void dec_divide(PackedDecimal* dst, const PackedDecimal* dividend, const PackedDecimal* divisor,
                int precision);
// Copy with the sign flipped; zero and invalid values are copied unchanged.
void dec_negate_copy(PackedDecimal* dst, const PackedDecimal* src);
// Negative, 0 or positive as a < b, a = b, a > b. Values with n = 0 (zero and invalid)
// compare equal to each other.
int dec_compare(const PackedDecimal* a, const PackedDecimal* b);

// --- integers -------------------------------------------------------------------------
void dec_from_int32_digits(int32_t value, PackedDecimal* dst, int m);
void dec_from_int32(int32_t value, PackedDecimal* dst, int precision);
void dec_from_uint32(uint32_t value, PackedDecimal* dst, int precision);
void dec_from_int64(uint32_t low, int32_t high, PackedDecimal* dst, int precision);
void dec_from_uint64(uint32_t low, uint32_t high, PackedDecimal* dst, int precision);
// Through the decimal text of the value and dec_parse_digits.
void dec_from_uint64_text(uint64_t value, PackedDecimal* dst, int precision);
// Integer part (fraction dropped); 0 beyond 5 (10) integer base-100 digits. Callers test
// dec_fits_int32 (dec_fits_int64) first: within those limits an overflow wraps.
int32_t dec_to_int32(const PackedDecimal* v);
int64_t dec_to_int64(const PackedDecimal* v);
bool dec_fits_int32(const PackedDecimal* v);   // integers only
bool dec_fits_uint32(const PackedDecimal* v);  // integers only
bool dec_fits_int64(const PackedDecimal* v);   // a fraction is allowed
bool dec_fits_uint64(const PackedDecimal* v);  // a fraction is allowed

// --- text -----------------------------------------------------------------------------
// Parses [blanks][sign]digits[.digits][(e|E)[sign]digits]; length 0 means NUL-terminated.
// Excess digits are cut. No digit at all gives DEC_ZERO. False only on overflow.
bool dec_parse_digits(const char* text, size_t length, PackedDecimal* dst, int m,
                      size_t* consumed = nullptr);
bool dec_parse(const char* text, size_t length, PackedDecimal* dst, int precision,
               size_t* consumed = nullptr);
// Parses and fits to DECIMAL(precision, scale) (rounding extra fraction digits).
bool dec_parse_fitted(const char* text, size_t length, PackedDecimal* dst, int precision,
                      int scale, int parse_precision);
// Writes at most `size` characters and a NUL after them (the buffer holds size + 1
// bytes). fraction_digits 0 = as many as the value has. Returns the text length, 0 when
// the value cannot be written in that room.
size_t dec_format(const PackedDecimal* v, char* buffer, size_t size, int fraction_digits);
size_t dec_to_text(const PackedDecimal* v, char* buffer, size_t size);

// --- precision and scale --------------------------------------------------------------
void dec_cut_to_scale_digits(PackedDecimal* v, int precision, int scale, int m);
void dec_cut_to_scale(PackedDecimal* v, int precision, int scale, int working_precision);
// Half away from zero at the scale, then dec_cut_to_scale.
void dec_round_to_scale_digits(PackedDecimal* v, int precision, int scale, int m);
void dec_round_to_scale(PackedDecimal* v, int precision, int scale, int working_precision);
// Significant decimal digits; *fraction_digits gets the digits after the point.
int dec_digit_counts(const PackedDecimal* v, int* fraction_digits);
// Decimal digits left of the point; *scale (optional) gets the fraction digits.
int dec_integer_digits(const PackedDecimal* v, int* scale);

// --- packed BCD (digits / 2 + 1 bytes, sign in the low nibble of the last byte) ---------
bool dec_from_bcd_digits(const uint8_t* bcd, int digits, int scale, PackedDecimal* dst, int m);
bool dec_from_bcd(const uint8_t* bcd, int digits, int scale, PackedDecimal* dst, int precision);
bool dec_to_bcd(const PackedDecimal* v, uint8_t* bcd, int digits, int scale);

// --- powers and roots (destination distinct from the operands) --------------------------
void dec_power_digits(PackedDecimal* dst, const PackedDecimal* base,
                      const PackedDecimal* exponent, int m);
void dec_power(PackedDecimal* dst, const PackedDecimal* base, const PackedDecimal* exponent,
               int precision);
void dec_pow10_digits(PackedDecimal* dst, const PackedDecimal* x, int m);
void dec_log10_digits(PackedDecimal* dst, const PackedDecimal* x, int m);
void dec_sqrt_digits(PackedDecimal* dst, const PackedDecimal* x, int m);
void dec_sqrt(PackedDecimal* dst, const PackedDecimal* x, int precision);
// x * 10^k (dst may be x).
void dec_scale_pow10(PackedDecimal* dst, const PackedDecimal* x, int k, int m);

// --- index keys -----------------------------------------------------------------------
// Order-preserving key bytes (memcmp order = numeric order for |x| < 10^126).
// Fixed width: exactly `length` bytes; answers the full key size n + 2.
size_t dec_key_encode(const PackedDecimal* v, uint8_t* out, size_t length);
// Variable width, self-terminating: at most `length` bytes; answers the bytes written.
size_t dec_key_bytes(const PackedDecimal* v, uint8_t* out, size_t length);
