// Fuzz target: LIKE patterns compiled under three collations (byte order, UTF-8 lead bytes,
// case-insensitive), with and without an escape character and a stripped prefix, then
// matched against a text and searched in it. Compiling never writes past its room and a
// compiled pattern never makes the matcher read past it or the text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "values/collation.h"
#include "values/like_pattern.h"

namespace {

Collation byte_order() {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, false, false);
  return c;
}

Collation utf8() {
  Collation c = byte_order();
  for (int b = 0xC2; b <= 0xDF; ++b) c.class_bits[b] |= 1;
  for (int b = 0xE0; b <= 0xEF; ++b) c.class_bits[b] |= 2;
  for (int b = 0xF0; b <= 0xF4; ++b) c.class_bits[b] |= 3;
  cpt_finish(&c, false);
  return c;
}

Collation no_case() {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, true, true);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: byte 0 options, byte 1 escape, byte 2 pattern length, the pattern, the text.
  if (size < 3 || size > 2048) return 0;
  static const Collation kCollations[3] = {byte_order(), utf8(), no_case()};
  const Collation* coll = &kCollations[data[0] % 3];
  const bool strip = (data[0] & 0x04) != 0;
  const uint8_t escape = (data[0] & 0x08) != 0 ? data[1] : 0;
  size_t pattern_length = data[2];
  if (pattern_length > size - 3) pattern_length = size - 3;
  // Copies of exactly their length, so any read past either is caught.
  const std::vector<uint8_t> pattern(data + 3, data + 3 + pattern_length);
  const std::vector<uint8_t> text(data + 3 + pattern_length, data + size);
  const uint8_t* pattern_bytes = pattern.empty() ? data : pattern.data();
  const uint8_t* text_bytes = text.empty() ? data : text.data();

  for (uint32_t room : {uint32_t(8), uint32_t(2 * pattern_length + 16)}) {
    std::vector<uint8_t> compiled(room);
    uint32_t compiled_length = 0;
    if (!like_compile(pattern_bytes, uint32_t(pattern_length), escape, compiled.data(), room, strip,
                      &compiled_length, coll)) {
      continue;
    }
    FUZZ_CHECK(compiled_length <= room, "compiled pattern longer than its room");
    compiled.resize(compiled_length);
    const uint8_t* compiled_bytes = compiled.empty() ? data : compiled.data();
    (void)like_match_bytes(text_bytes, uint32_t(text.size()), compiled_bytes, compiled_length, coll);
  }
  (void)like_literal_prefix_length(pattern_bytes, uint32_t(pattern_length), escape, coll);
  uint8_t bound[LIKE_MAX_BOUND + 1];
  const uint32_t prefix = std::min<uint32_t>(uint32_t(pattern_length), LIKE_MAX_BOUND);
  (void)like_upper_bound(coll, pattern_bytes, prefix, bound, sizeof bound);
  (void)like_lower_bound(coll, pattern_bytes, prefix, (data[0] & 0x10) != 0, bound, sizeof bound);
  return 0;
}
