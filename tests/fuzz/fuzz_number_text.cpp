// Fuzz target: integers and doubles as text. Reading any text stays inside it, and a number
// written in any radix reads back as the same number.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "runtime/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256) return 0;
  // Maps the first byte to a radix from 2 to 36: 0 gives 2, 34 gives 36 and 35 starts over at 2.
  const int radix = 2 + data[0] % 35;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The input may hold a NUL, where the C text ends early, so the end checks measure with
  // strlen(c) and not with the size of the string.
  const char* c = text.c_str();
  const char* end = nullptr;
  const uint64_t u = str_to_u64(c, &end, radix);
  FUZZ_CHECK(end >= c && end <= c + std::strlen(c), "unsigned end outside the text");
  const int64_t i = str_to_i64(c, &end, radix);
  FUZZ_CHECK(end >= c && end <= c + std::strlen(c), "signed end outside the text");
  (void)str_to_u64_checked(c);

  // The longest text is a 64-bit value in radix 2: 64 digits, a possible sign and the NUL, which
  // fit in 80.
  char buffer[80];
  size_t n = str_from_u64(u, buffer, radix);
  FUZZ_CHECK(n == std::strlen(buffer), "unsigned length");
  FUZZ_CHECK(str_to_u64(buffer, &end, radix) == u && *end == 0, "unsigned round trip: " + std::string(buffer));
  n = str_from_i64(i, buffer, radix);
  FUZZ_CHECK(n == std::strlen(buffer), "signed length");
  // Other radices write a negative value's bits unsigned, which reads back only unsigned.
  if (radix == 10 || i >= 0) {
    FUZZ_CHECK(str_to_i64(buffer, &end, radix) == i && *end == 0, "signed round trip: " + std::string(buffer));
  } else {
    // For example, -1 in radix 16 is written as sixteen f digits, which read back unsigned as 2^64
    // - 1, the same bits as the cast of i.
    FUZZ_CHECK(str_to_u64(buffer, &end, radix) == static_cast<uint64_t>(i) && *end == 0,
               "signed bits round trip: " + std::string(buffer));
  }
  n = str_u64_padded(u, buffer);
  FUZZ_CHECK(n == std::strlen(buffer), "padded length");

  // One selector byte and the eight bytes of a double; any bit pattern is let through, infinities
  // and NaNs included.
  if (size >= 9) {
    double d;
    std::memcpy(&d, data + 1, sizeof d);
    char wide[400];
    for (size_t width : {size_t(1), size_t(8), size_t(20), size_t(64)}) {
      std::memset(wide, 0x55, sizeof wide);
      n = str_from_double(d, wide, width);
      FUZZ_CHECK(n <= width, "double text wider than its room");
    }
    char digits[64];
    const int length = static_cast<int>(std::min<size_t>(size - 1, sizeof digits - 1));
    for (int k = 0; k < length; ++k) digits[k] = static_cast<char>('1' + data[1 + k] % 9);
    digits[length] = 0;
    int exponent = data[0];
    // Here size is at least 9, so length is 8 to 63: the modulus is never zero and the requested
    // count stays within 1 to length.
    const int kept = str_round_digits(digits, 1 + data[0] % length, &exponent);
    FUZZ_CHECK(kept >= 1 && kept <= length, "rounded digit count");
  }
  return 0;
}
