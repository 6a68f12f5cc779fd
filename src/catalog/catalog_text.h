// Owned text copies of the dictionary (default, expression, check, remote and location
// texts): NUL-terminated copies in the C++ heap, freed with cat_text_free.
//
// Thread-safety: none needed (plain copies).
#pragma once

#include <cstddef>
#include <cstdint>

// A terminated copy of at most `limit` bytes (0: no limit); nullptr for nullptr text.
char* cat_text_dup(const char* text, size_t length, size_t limit = 0);
char* cat_text_dup(const char* text);
void cat_text_free(char* text);
