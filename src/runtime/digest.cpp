#include "runtime/digest.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "runtime/digest_internal.h"

namespace {

constexpr int kStateSize = 32;
constexpr int kSpreadPositions = 35;  // digest bytes 1..35
constexpr int kMixRounds = 5;

// The mixing table. These are the first 13 round constants of SHA-256 (the first 32 bits of
// the fractional parts of the cube roots of the first 13 primes): a published, checkable
// source, chosen once. Every stored digest depends on them: NEVER change them.
constexpr uint32_t kMixTable[13] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u,
};

inline uint8_t fold_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c; }

// Stride through the 35 spread positions: coprime to 35 so each position is hit once.
int digest_stride(uint8_t first) {
  int g = first;
  while (g % 5 == 0 || g % 7 == 0) ++g;
  return g;
}

void compute_state(uint8_t state[kStateSize], const uint8_t* t1, size_t l1, const uint8_t* t2,
                   size_t l2, bool fold2, const uint8_t salt_bytes[4], uint32_t salt) {
  std::memset(state, 0xAD, kStateSize);

  // Byte 0 absorbs every input byte once, with a running counter.
  uint32_t counter = 0;
  for (size_t i = 0; i < l1; ++i, ++counter) state[0] = uint8_t(state[0] + (counter ^ fold_lower(t1[i])));
  for (size_t i = 0; i < l2; ++i, ++counter) {
    uint8_t c = fold2 ? fold_lower(t2[i]) : t2[i];
    state[0] = uint8_t(state[0] + (counter ^ c));
  }
  for (int k = 0; k < 4; ++k, ++counter) state[0] = uint8_t(state[0] + (counter ^ salt_bytes[k]));

  // Positions 1 onwards absorb in whole passes until a pass has reached position 31.
  int pos = 1;
  bool wrote_last = false;
  while (!wrote_last) {
    auto put = [&](uint8_t v) {
      state[pos] ^= v;
      if (pos == kStateSize - 1) wrote_last = true;
      pos = (pos + 1) % kStateSize;
    };
    for (size_t j = 0; j < l1; ++j) put(uint8_t(fold_lower(t1[j]) + j + 1));
    for (size_t k = 0; k < l2; ++k) put(uint8_t((fold2 ? fold_lower(t2[k]) : t2[k]) + k + 1));
    for (int s = 0; s < 4; ++s) put(salt_bytes[s]);
  }

  // Mix the state as eight little-endian words.
  uint32_t words[8];
  for (int w = 0; w < 8; ++w) {
    words[w] = uint32_t(state[4 * w]) | uint32_t(state[4 * w + 1]) << 8 |
               uint32_t(state[4 * w + 2]) << 16 | uint32_t(state[4 * w + 3]) << 24;
  }
  uint32_t a = salt;
  int b = 0;
  for (int round = 0; round < kMixRounds; ++round) {
    for (int w = 0; w < 8; ++w) {
      uint32_t r = kMixTable[b];
      switch (a % 3) {
        case 0: a ^= r; words[w] += a; break;
        case 1: a += r; words[w] *= a; break;
        default: a *= r; words[w] ^= a; break;
      }
      b = (b + 1) % 13;
    }
  }
  for (int w = 0; w < 8; ++w) {
    state[4 * w] = uint8_t(words[w]);
    state[4 * w + 1] = uint8_t(words[w] >> 8);
    state[4 * w + 2] = uint8_t(words[w] >> 16);
    state[4 * w + 3] = uint8_t(words[w] >> 24);
  }
}

void salt_to_bytes(uint32_t salt, uint8_t out[4]) {
  for (int k = 0; k < 4; ++k) out[k] = uint8_t(salt >> (8 * k));
}

}  // namespace

void digest_make_with_salt(uint8_t digest[DIGEST_SIZE], const char* text1, size_t length1,
                           const char* text2, size_t length2, bool fold_text2, uint32_t salt) {
  uint8_t salt_bytes[4];
  salt_to_bytes(salt, salt_bytes);
  uint8_t state[kStateSize];
  compute_state(state, reinterpret_cast<const uint8_t*>(text1 ? text1 : ""), text1 ? length1 : 0,
                reinterpret_cast<const uint8_t*>(text2 ? text2 : ""), text2 ? length2 : 0, fold_text2,
                salt_bytes, salt);
  digest[0] = state[0];
  int g = digest_stride(state[0]);
  int h = g;
  for (int j = 1; j < kStateSize; ++j, h += g) digest[h % kSpreadPositions + 1] = state[j];
  for (int k = 0; k < 4; ++k, h += g) digest[h % kSpreadPositions + 1] = salt_bytes[k];
}

bool digest_equal_constant_time(const uint8_t* a, const uint8_t* b, size_t length) {
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < length; ++i) diff = uint8_t(diff | (a[i] ^ b[i]));
  return diff == 0;
}

bool digest_make_salted(uint8_t digest[DIGEST_SIZE], const char* text1, size_t length1,
                        const char* text2, size_t length2, bool fold_text2) {
  // The salt comes from the kernel's generator, never from a time-seeded rand(): a
  // predictable salt would let one precomputed table serve every stored digest.
  uint32_t salt = 0;
  size_t got = 0;
  while (got < sizeof salt) {
    ssize_t n = getrandom(reinterpret_cast<uint8_t*>(&salt) + got, sizeof salt - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(digest, 0, DIGEST_SIZE);
      return false;
    }
    got += size_t(n);
  }
  salt |= 1u;  // the stored format always has bit 0 of the salt set
  digest_make_with_salt(digest, text1, length1, text2, length2, fold_text2, salt);
  return true;
}

bool digest_check_salted(const uint8_t digest[DIGEST_SIZE], const char* text1, const char* text2,
                         bool fold_text2) {
  int g = digest_stride(digest[0]);
  int h = g + 31 * g;  // skip the 31 state positions
  uint32_t salt = 0;
  for (int k = 0; k < 4; ++k, h += g) salt |= uint32_t(digest[h % kSpreadPositions + 1]) << (8 * k);
  uint8_t expected[DIGEST_SIZE];
  digest_make_with_salt(expected, text1, text1 ? std::strlen(text1) : 0, text2,
                        text2 ? std::strlen(text2) : 0, fold_text2, salt);
  return digest_equal_constant_time(expected, digest, DIGEST_SIZE);
}
