// TDS numeric and money conversion: between the packed BCD decimal a TDS value becomes on
// its way to the engine and the TDS numeric form, through digit streams.
//
// Packed BCD decimal (the `packed` arguments below): precision / 2 + 3 bytes:
//   byte 0       precision p (1..TDS_MAX_PRECISION)
//   byte 1       scale s (0..p)
//   bytes 2..    p / 2 + 1 bytes of decimal digits, least significant digit in the high
//                nibble of the last byte, then two digits per byte towards the front; the
//                low nibble of the last byte is the sign (0xD negative, anything else
//                positive: 0xC is written, 0xF reads as positive).
// This is the engine's BCD form after the two header bytes (dec_from_bcd / dec_to_bcd).
//
// TDS numeric form: a sign byte (0 positive, 1 negative) and the magnitude, most
// significant byte first, in tds_numeric_magnitude_bytes(p) bytes.
//
// Every function checks its input: a nibble above 9, a sign byte other than 0 or 1, a
// precision or scale out of range, or a magnitude with more digits than the precision
// allows is refused (nonzero answer) and nothing is read past the given length.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int TDS_MAX_PRECISION = 77;

// ((p x 6966589) >> 24) + 1: bytes of magnitude for p decimal digits.
inline int tds_numeric_magnitude_bytes(int precision) {
  return int((uint32_t(precision) * 6966589u) >> 24) + 1;
}
// Sign byte and magnitude.
inline int tds_numeric_bytes(int precision) { return tds_numeric_magnitude_bytes(precision) + 1; }
inline int tds_packed_bytes(int precision) { return precision / 2 + 3; }

// Yields the digits of a number, least significant first.
class DigitStream {
 public:
  virtual ~DigitStream() = default;
  // The next digit; 0 once the digits are used up.
  virtual uint32_t next_digit() = 0;
  int remaining() const { return remaining_; }
  bool negative() const { return negative_; }
  // False when the source held a digit outside its radix.
  bool valid() const { return valid_; }

 protected:
  int remaining_ = 0;
  bool negative_ = false;
  bool valid_ = true;
};

// The decimal digits of packed BCD bytes (`bcd`: digits / 2 + 1 bytes, sign nibble last).
class NibbleDigitStream : public DigitStream {
 public:
  NibbleDigitStream(const uint8_t* bcd, int digits);
  uint32_t next_digit() override;

 private:
  const uint8_t* bcd_;
  int index_ = 0;  // digits yielded
  int last_byte_;
};

// The base-256 digits of a byte string, most significant byte first in memory.
class ByteDigitStream : public DigitStream {
 public:
  ByteDigitStream(const uint8_t* bytes, int count, bool negative);
  uint32_t next_digit() override;

 private:
  const uint8_t* bytes_;
};

// Holds a number from another stream as 32-bit limbs and yields it in the other radix:
// decimal in (four digits a limb, radix 10,000) gives base-256 out (two digits a limb of
// radix 65,536), base-256 in (two bytes a limb) gives decimal out (four digits a limb).
class RadixConverter : public DigitStream {
 public:
  static constexpr int MAX_LIMBS = 64;  // 256 decimal digits or 128 bytes
  // `source_radix` 10 or 256. A source longer than the limbs hold is invalid.
  RadixConverter(DigitStream& source, int source_radix);
  uint32_t next_digit() override;

 private:
  uint32_t out_limbs_[2 * MAX_LIMBS] = {};  // least significant first
  int out_count_ = 0;
  int yielded_ = 0;
  uint32_t digit_radix_ = 0;  // radix of an output digit
  int digits_per_limb_ = 0;
};

// Packed BCD to TDS numeric (tds_numeric_bytes(p) bytes written to out). 0 on success.
int decimal_to_tds_numeric(const uint8_t* packed, uint8_t* out);
// TDS numeric (sign byte and magnitude, `length` bytes in all) to packed BCD of the given
// precision and scale; *out_length gets tds_packed_bytes(precision). 0 on success.
int tds_numeric_to_decimal(const uint8_t* data, size_t length, int precision, int scale,
                           uint8_t* out, size_t* out_length);
// TDS numeric as text: "+" or "-", the digits (at least scale + 1 of them, at most
// `digits`), a point before the last `scale` digits when scale > 0. Writes at most
// out_size bytes and a NUL; answers the text length, 0 when refused or out of room.
size_t tds_numeric_to_text(const uint8_t* data, size_t length, int digits, int scale, char* out,
                           size_t out_size);
// A two's-complement integer of 4 or 8 bytes (host order) as packed BCD with scale 4 (a
// count of ten-thousandths: money) and precision ((bytes x 40403562) >> 24) + 1.
int int_to_decimal(int64_t value, int bytes, uint8_t* out, size_t* out_length);
// Decimal text of the integer; answers its length (out holds at least 21 bytes).
size_t int_to_text(int64_t value, int bytes, char* out);
// The digits of a packed BCD decimal as an integer, its point ignored (money: a count of
// ten-thousandths when the scale is 4). 0 when the value fits 64 bits.
int decimal_to_int64(const uint8_t* packed, int64_t* out);
