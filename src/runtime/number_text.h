// Conversion of 64-bit integers and doubles to and from text. The engine uses these
// instead of the C run-time's formatted input and output because their exact results
// (digits, signs, rounding, the exponent form, errno values) are what clients see in
// SQL conversions, message arguments, unload files and plan text.
//
// Thread-safety: every routine works on its arguments only (errno is per thread).
#pragma once

#include <cstddef>
#include <cstdint>

// Room for the longest integer text: 64 binary digits, a sign and the NUL.
constexpr size_t STR_INT_TEXT_SIZE = 66;

// Digits of `value` in `radix` 2..36 (0-9 then A-Z), NUL-terminated; "0" for zero; an
// empty text for any other radix. `buffer` holds STR_INT_TEXT_SIZE bytes. Answers the
// number of characters written.
size_t str_from_u64(uint64_t value, char* buffer, int radix);
// As str_from_u64; in radix 10 a negative value gets a minus sign and its magnitude, in
// other radices the value's bits are written unsigned.
size_t str_from_i64(int64_t value, char* buffer, int radix);

// Parses digits of `radix` (0-9, letters of either case below the radix); no white space
// and no sign. `end` (may be nullptr) receives the first character that is no digit of
// the radix. A radix outside 2..36 sets errno to EINVAL, `end` to `text`, and answers 0.
// A value beyond 64 bits answers UINT64_MAX with errno ERANGE (the digits are all read),
// as strtoull does.
uint64_t str_to_u64(const char* text, const char** end, int radix);
// As str_to_u64 after an optional minus sign. Out of range: INT64_MIN (negative) or
// INT64_MAX with errno ERANGE. Without digits `end` is `text` itself.
int64_t str_to_i64(const char* text, const char** end, int radix);

// Decimal text of at least 10 characters: values of fewer than 9 digits are zero-padded
// on the left to 10 characters, longer ones get one leading zero (123456789 becomes
// 0123456789). `buffer` holds 22 bytes. Answers the length.
size_t str_u64_padded(uint64_t value, char* buffer);
// The value of the leading decimal digits of `text`; 0 when it does not fit 64 bits.
uint64_t str_to_u64_checked(const char* text);

// Writes `value` into `buffer` in at most `width` characters (no NUL), in fixed or
// exponent form, whichever shows more significant digits (up to 18). Answers the number
// of characters written; 0 when no digit fits (a minus sign may then have been written),
// for width 0 and for values that are not finite. Zero, also negative zero, is "0".
size_t str_from_double(double value, char* buffer, size_t width);

// Rounds the NUL-terminated digit string `digits` to `count` digits in place: below 5
// the trailing zeros of the kept digits are dropped; otherwise the last kept digit is
// incremented with carry (trailing nines are dropped), and a string of nines becomes
// "1" with *exponent one larger. Answers the new digit count (at least 1).
int str_round_digits(char* digits, int count, int* exponent);
