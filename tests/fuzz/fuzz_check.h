// Checks of the fuzz targets: a broken property prints what broke and aborts, which both
// libFuzzer and the replay driver report as a finding (with the input that caused it).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// The text with control bytes, bytes above 0x7E and backslashes written as \xNN, for messages.
inline std::string fuzz_visible(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

#define FUZZ_CHECK(condition, message)                                                   \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__,      \
                   std::string(message).c_str());                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
