// Shared scratch helpers of the packed-decimal module (arithmetic, text, maths files).
// Thread-safety: pure functions over caller buffers.
#pragma once

#include <cstdint>

#include "values/packed_decimal.h"

// Room for the widest intermediate digit string (two 255-digit operands and a shift).
inline constexpr int DEC_SCRATCH_DIGITS = 1024;

// Writes digits d[0..n) (least significant first, exponent field `exponent` for d[0],
// sign `positive`) to dst in normal form cut to m digits. d may overlap dst + 2.
void dec_put_normalized(PackedDecimal* dst, bool positive, const uint8_t* d, int n, int exponent,
                        int m);
// Clamps a digit limit to what the count byte can hold.
inline int dec_clamp_digits(int m) { return m < 1 ? 1 : (m > DEC_MAX_DIGITS ? DEC_MAX_DIGITS : m); }
// A one-digit constant: digit at exponent field, with sign.
void dec_make_digit(PackedDecimal* dst, int digit, int exponent, bool positive);
