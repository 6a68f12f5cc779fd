// Internals of the salted digest, shared with its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/digest.h"

// The deterministic part of digest_make_salted: the digest of the texts under a given salt.
void digest_make_with_salt(uint8_t digest[DIGEST_SIZE], const char* text1, size_t length1,
                           const char* text2, size_t length2, bool fold_text2, uint32_t salt);

// Constant-time equality of two byte ranges of the same length.
bool digest_equal_constant_time(const uint8_t* a, const uint8_t* b, size_t length);
