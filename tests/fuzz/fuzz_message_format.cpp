// Fuzz target: message formatting over a caller's text and a block of NUL-separated
// argument texts, the way recorded error arguments are formatted. The block is handed over
// in a buffer of exactly its length, so any read past it is caught by the sanitizers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "runtime/message_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: byte 0 = text length (0-255, cut to what is there), the text, then the block.
  if (size < 2) return 0;
  size_t text_length = data[0];
  if (text_length > size - 1) text_length = size - 1;
  std::vector<char> text(reinterpret_cast<const char*>(data) + 1, reinterpret_cast<const char*>(data) + 1 + text_length);
  text.push_back(0);
  const size_t block_length = size - 1 - text_length;
  // An empty vector has no storage to point at: give the routines a null block then.
  std::vector<char> block(reinterpret_cast<const char*>(data) + 1 + text_length,
                          reinterpret_cast<const char*>(data) + size);
  const char* block_data = block.empty() ? nullptr : block.data();
  for (int room : {1, 7, 300}) {
    std::vector<char> out(static_cast<size_t>(room), 'z');
    int n = msg_format_block(out.data(), room, text.data(), block_data, static_cast<int>(block_length));
    FUZZ_CHECK(n >= 0 && n < room && std::strlen(out.data()) == static_cast<size_t>(n), "block result length");
    const char* argv[9];
    for (int i = 0; i < 9; ++i) argv[i] = text.data() + (text_length > static_cast<size_t>(i) ? i : 0);
    n = msg_format_text_argv(out.data(), room, text.data(), argv);
    FUZZ_CHECK(n >= 0 && n < room && std::strlen(out.data()) == static_cast<size_t>(n), "argv result length");
    // Message numbers near the error texts, with the block as their recorded arguments.
    const uint32_t number = 1000u + (text_length > 0 ? static_cast<uint8_t>(text[0]) : 0u) * 4u;
    n = msg_format_by_number(number, out.data(), room, block_data, static_cast<int>(block_length));
    FUZZ_CHECK(n >= 0 && n < room && std::strlen(out.data()) == static_cast<size_t>(n), "by-number result length");
  }
  return 0;
}
