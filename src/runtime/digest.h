// Salted one-way digest of one or two texts (stored password digests).
//
// A digest is 36 bytes: byte 0 is the first byte of the mixed state; bytes 1 to 35 hold the
// other 31 state bytes and the 4 salt bytes, placed by a stride derived from byte 0. Stored
// digests must keep verifying, so the algorithm and its mixing table never change.
//
// Thread-safety: no shared state; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DIGEST_SIZE = 36;

// Writes a digest of text 1 (always folded to lower case) and text 2 (folded when
// fold_text2 is set) with a fresh random salt. Returns false only when no random salt could
// be obtained (the digest is then left zeroed, which never verifies).
bool digest_make_salted(uint8_t digest[DIGEST_SIZE], const char* text1, size_t length1,
                        const char* text2, size_t length2, bool fold_text2);

// True when `digest` was made from these NUL-terminated texts (a null text counts as empty).
// The comparison takes the same time whatever bytes differ.
bool digest_check_salted(const uint8_t digest[DIGEST_SIZE], const char* text1, const char* text2,
                         bool fold_text2);
