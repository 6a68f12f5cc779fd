// Small text helpers the runtime's parsers share: copies of a text or a range of one on the
// engine's memory (released with mem_free), and the ASCII white-space test.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/memory.h"

// A NUL-terminated copy of the n bytes at s.
inline char* mem_dup_range(const char* s, size_t n) {
  char* p = static_cast<char*>(mem_alloc(n + 1));
  if (n) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// A copy of the NUL-terminated text s.
inline char* mem_dup_text(const char* s) { return mem_dup_range(s, std::strlen(s)); }

// Space, tab, newline, vertical tab, form feed or carriage return.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
