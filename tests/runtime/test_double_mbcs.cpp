// Test double for the character-class table of the strings module until it is merged:
// ASCII letters with their case forms, and bytes 0x81-0x9F as lead bytes of a double-byte
// code page (so multibyte walking can be tested).
#include "runtime/strings.h"

uint32_t g_mbcs_class_table[256];

namespace {
struct Builder {
  Builder() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t w = 1u << 16;
      if (b >= 'A' && b <= 'Z') w |= (b + 32) | (b << 8);
      if (b >= 'a' && b <= 'z') w |= b | ((b - 32) << 8);
      if (b >= 0x81 && b <= 0x9F) w = 2u << 16;
      g_mbcs_class_table[b] = w;
    }
  }
} g_builder;
}  // namespace
