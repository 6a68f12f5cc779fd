/*
 * AES on single 16-byte blocks and CBC over whole blocks in place, each done either with the
 * processor's AES instructions or with byte-wise code that gives the same result. aes_expand_key
 * must have filled the AesKey first, since every other cipher function reads its round count and
 * round keys. The public functions ask use_ni() on each call and branch to the ni_ or the
 * portable_ helpers. Encryption on both paths and portable decryption read key->enc, while
 * instruction decryption reads key->dec, so the two schedules must stay in step. The state shared
 * between calls is the processor check made once at start-up and the test override.
 */
#include "cache/aes.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

namespace {

// Used by SubBytes and by the key schedule. It must stay a permutation of 0 to 255, or InverseSbox
// would leave slots unfilled.
constexpr uint8_t SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Inverts SBOX at compile time by swapping index and value: SBOX[0] is 0x63, so table[0x63]
// becomes 0.
struct InverseSbox {
  uint8_t table[256];
  constexpr InverseSbox() : table() {
    for (int i = 0; i < 256; ++i) table[SBOX[i]] = static_cast<uint8_t>(i);
  }
};
constexpr InverseSbox INV_SBOX;

// Doubles x in the AES field: a bit shifted out of the top is folded back by xoring 0x1b. So 0x57
// gives 0xae, and 0x80 gives 0x1b.
inline uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Field multiplication by shift and add, where addition is xor. For b = 9 (binary 1001) the result
// is a xor a doubled three times; the loop ends after the highest set bit of b.
inline uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

// Undoes mix_column on one 4-byte column in place. The inputs are copied first because each output
// byte needs all four. aes_expand_key also runs it over the inner decryption round keys.
void inv_mix_column(uint8_t* c) {
  uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
  c[0] = gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9);
  c[1] = gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13);
  c[2] = gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11);
  c[3] = gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14);
}

// Computes 2*a0 ^ 3*a1 ^ a2 ^ a3 and its rotations without gmul: c[0] still holds a0, which
// cancels the a0 inside all, and xtime(a0 ^ a1) adds the doubled terms.
void mix_column(uint8_t* c) {
  uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
  uint8_t all = a0 ^ a1 ^ a2 ^ a3;
  c[0] ^= all ^ xtime(a0 ^ a1);
  c[1] ^= all ^ xtime(a1 ^ a2);
  c[2] ^= all ^ xtime(a2 ^ a3);
  c[3] ^= all ^ xtime(a3 ^ a0);
}

// Works in a local state and writes out only at the end, so in and out may be the same block, as
// aes_cbc_encrypt needs.
void portable_encrypt(const AesKey* key, const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ key->enc[0][i];
  for (uint32_t round = 1; round <= key->rounds; ++round) {
    uint8_t t[16];
    // SubBytes and ShiftRows: byte (row r, column c) comes from column c + r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = SBOX[s[r + 4 * ((c + r) & 3)]];
    // The last AES round has no MixColumns.
    if (round != key->rounds)
      for (int c = 0; c < 4; ++c) mix_column(t + 4 * c);
    for (int i = 0; i < 16; ++i) s[i] = t[i] ^ key->enc[round][i];
  }
  std::memcpy(out, s, 16);
}

// Runs the encryption steps backward with the encryption round keys in reverse, so it does not
// touch key->dec. Like portable_encrypt it allows in and out to be the same block.
void portable_decrypt(const AesKey* key, const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  for (int i = 0; i < 16; ++i) s[i] = in[i] ^ key->enc[key->rounds][i];
  // The test comes before the decrement: with 10 rounds the body sees 9 down to 0, key 10 having
  // been removed above.
  for (uint32_t round = key->rounds; round-- > 0;) {
    uint8_t t[16];
    // InvShiftRows and InvSubBytes.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[r + 4 * ((c + r) & 3)] = INV_SBOX.table[s[r + 4 * c]];
    // The key comes off before InvMixColumns, which is why the plain encryption keys fit here.
    // Swapping the two steps would call for the transformed keys of key->dec.
    for (int i = 0; i < 16; ++i) t[i] ^= key->enc[round][i];
    // Key 0 was added before the first round, with no MixColumns ahead of it to undo.
    if (round != 0)
      for (int c = 0; c < 4; ++c) inv_mix_column(t + 4 * c);
    std::memcpy(s, t, 16);
  }
  std::memcpy(out, s, 16);
}

// The round keys are read as aligned vectors, which relies on the alignas(16) in AesKey; in and
// out may have any alignment.
__attribute__((target("aes,sse2"))) void ni_encrypt(const AesKey* key, const uint8_t* in, uint8_t* out) {
  const auto* rk = reinterpret_cast<const __m128i*>(key->enc);
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), rk[0]);
  for (uint32_t r = 1; r < key->rounds; ++r) s = _mm_aesenc_si128(s, rk[r]);
  s = _mm_aesenclast_si128(s, rk[key->rounds]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

// The aesdec instruction applies InvMixColumns before it adds the round key, so it needs the
// transformed keys of key->dec, already stored in the order of use.
__attribute__((target("aes,sse2"))) inline __m128i ni_decrypt_one(const AesKey* key, __m128i s) {
  const auto* dk = reinterpret_cast<const __m128i*>(key->dec);
  s = _mm_xor_si128(s, dk[0]);
  for (uint32_t r = 1; r < key->rounds; ++r) s = _mm_aesdec_si128(s, dk[r]);
  return _mm_aesdeclast_si128(s, dk[key->rounds]);
}

__attribute__((target("aes,sse2"))) void ni_cbc_encrypt(const AesKey* key, const uint8_t* iv,
                                                        uint8_t* buffer, size_t blocks) {
  const auto* rk = reinterpret_cast<const __m128i*>(key->enc);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  // Each block needs the ciphertext of the one before, so blocks cannot be enciphered side by side
  // here.
  for (size_t b = 0; b < blocks; ++b) {
    auto* p = reinterpret_cast<__m128i*>(buffer + 16 * b);
    __m128i s = _mm_xor_si128(_mm_xor_si128(_mm_loadu_si128(p), chain), rk[0]);
    for (uint32_t r = 1; r < key->rounds; ++r) s = _mm_aesenc_si128(s, rk[r]);
    chain = _mm_aesenclast_si128(s, rk[key->rounds]);
    _mm_storeu_si128(p, chain);
  }
}

// CBC decryption has no chain dependency between blocks: four are deciphered at once.
__attribute__((target("aes,sse2"))) void ni_cbc_decrypt(const AesKey* key, const uint8_t* iv,
                                                        uint8_t* buffer, size_t blocks) {
  const auto* dk = reinterpret_cast<const __m128i*>(key->dec);
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    auto* p = reinterpret_cast<__m128i*>(buffer + 16 * b);
    __m128i c0 = _mm_loadu_si128(p), c1 = _mm_loadu_si128(p + 1);
    __m128i c2 = _mm_loadu_si128(p + 2), c3 = _mm_loadu_si128(p + 3);
    __m128i s0 = _mm_xor_si128(c0, dk[0]), s1 = _mm_xor_si128(c1, dk[0]);
    __m128i s2 = _mm_xor_si128(c2, dk[0]), s3 = _mm_xor_si128(c3, dk[0]);
    for (uint32_t r = 1; r < key->rounds; ++r) {
      s0 = _mm_aesdec_si128(s0, dk[r]);
      s1 = _mm_aesdec_si128(s1, dk[r]);
      s2 = _mm_aesdec_si128(s2, dk[r]);
      s3 = _mm_aesdec_si128(s3, dk[r]);
    }
    s0 = _mm_aesdeclast_si128(s0, dk[key->rounds]);
    s1 = _mm_aesdeclast_si128(s1, dk[key->rounds]);
    s2 = _mm_aesdeclast_si128(s2, dk[key->rounds]);
    s3 = _mm_aesdeclast_si128(s3, dk[key->rounds]);
    // The stores overwrite the ciphertext in the buffer, so each block is chained with the copy in
    // c0 to c2 of its predecessor; c3 carries over to the next group.
    _mm_storeu_si128(p, _mm_xor_si128(s0, chain));
    _mm_storeu_si128(p + 1, _mm_xor_si128(s1, c0));
    _mm_storeu_si128(p + 2, _mm_xor_si128(s2, c1));
    _mm_storeu_si128(p + 3, _mm_xor_si128(s3, c2));
    chain = c3;
  }
  // Handles the last 0 to 3 blocks. With 6 blocks the loop above does 0 to 3, and this one does 4
  // and 5 starting from block 3's ciphertext.
  for (; b < blocks; ++b) {
    auto* p = reinterpret_cast<__m128i*>(buffer + 16 * b);
    __m128i c = _mm_loadu_si128(p);
    _mm_storeu_si128(p, _mm_xor_si128(ni_decrypt_one(key, c), chain));
    chain = c;
  }
}

// Runs during static initialization, when the builtin's processor data may not be set up yet,
// hence the explicit init call.
bool cpu_has_aes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

// Reads as false until its initializer has run, so an earlier call from another static initializer
// takes the portable path, with the same result.
const bool g_cpu_has_aes = cpu_has_aes();
std::atomic<bool> g_force_portable{false};

// Relaxed order is enough: the flag guards no other data, and either path gives the same bytes.
inline bool use_ni() { return g_cpu_has_aes && !g_force_portable.load(std::memory_order_relaxed); }

}  // namespace

// A 16-byte key gives nk 4, 10 rounds and 44 words; a 32-byte key gives nk 8, 14 rounds and 60
// words, the full size of w.
bool aes_expand_key(AesKey* key, const uint8_t* bytes, size_t key_bytes) {
  if (key_bytes != 16 && key_bytes != 24 && key_bytes != 32) return false;
  const uint32_t nk = static_cast<uint32_t>(key_bytes / 4);
  key->rounds = nk + 6;
  const uint32_t total = 4 * (key->rounds + 1);
  uint8_t w[60][4];
  std::memcpy(w, bytes, key_bytes);
  uint8_t rcon = 1;
  for (uint32_t i = nk; i < total; ++i) {
    uint8_t t[4] = {w[i - 1][0], w[i - 1][1], w[i - 1][2], w[i - 1][3]};
    // Each nk-th word is rotated by one byte, substituted and mixed with the round constant, which
    // doubles in the field: 1, 2, 4 up to 0x80, then 0x1b and 0x36.
    if (i % nk == 0) {
      uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(SBOX[t[1]] ^ rcon);
      t[1] = SBOX[t[2]];
      t[2] = SBOX[t[3]];
      t[3] = SBOX[first];
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached only with 32-byte keys, halfway between two rotated words, for example at word 12.
      for (uint8_t& b : t) b = SBOX[b];
    }
    for (int j = 0; j < 4; ++j) w[i][j] = w[i - nk][j] ^ t[j];
  }
  std::memcpy(key->enc, w, 16 * (key->rounds + 1));
  // Equivalent inverse cipher: reversed order, InvMixColumns on the inner round keys.
  for (uint32_t r = 0; r <= key->rounds; ++r) {
    std::memcpy(key->dec[r], key->enc[key->rounds - r], 16);
    if (r != 0 && r != key->rounds)
      for (int c = 0; c < 4; ++c) inv_mix_column(key->dec[r] + 4 * c);
  }
  // w holds the key itself in its first words, so it is cleared before the stack frame is given
  // up.
  aes_wipe(w, sizeof w);
  return true;
}

void aes_encrypt_block(const AesKey* key, const uint8_t in[16], uint8_t out[16]) {
  if (use_ni()) {
    ni_encrypt(key, in, out);
  } else {
    portable_encrypt(key, in, out);
  }
}

void aes_decrypt_block(const AesKey* key, const uint8_t in[16], uint8_t out[16]) {
  if (use_ni()) {
    // One block of CBC with a zero iv is plain block decryption, as the final xor changes nothing.
    // The input is copied to out first because the CBC routine works in place.
    static const uint8_t ZERO_IV[16] = {};
    std::memcpy(out, in, 16);
    ni_cbc_decrypt(key, ZERO_IV, out, 1);
    return;
  }
  portable_decrypt(key, in, out);
}

void aes_cbc_encrypt(const AesKey* key, const uint8_t iv[16], uint8_t* buffer, size_t blocks) {
  if (use_ni()) {
    ni_cbc_encrypt(key, iv, buffer, blocks);
    return;
  }
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* p = buffer + 16 * b;
    for (int i = 0; i < 16; ++i) p[i] ^= chain[i];
    portable_encrypt(key, p, p);
    // The ciphertext just written becomes the next block's chain value; the caller's iv is left
    // unchanged.
    std::memcpy(chain, p, 16);
  }
}

void aes_cbc_decrypt(const AesKey* key, const uint8_t iv[16], uint8_t* buffer, size_t blocks) {
  if (use_ni()) {
    ni_cbc_decrypt(key, iv, buffer, blocks);
    return;
  }
  uint8_t chain[16];
  uint8_t next[16];
  std::memcpy(chain, iv, 16);
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* p = buffer + 16 * b;
    // Decryption in place destroys the ciphertext that the next block is chained with, so it is
    // saved first.
    std::memcpy(next, p, 16);
    portable_decrypt(key, p, p);
    for (int i = 0; i < 16; ++i) p[i] ^= chain[i];
    std::memcpy(chain, next, 16);
  }
}

// explicit_bzero is used because a plain memset of memory that is not read again may be optimized
// away. Null is accepted and ignored.
void aes_wipe(void* memory, size_t length) {
  if (memory != nullptr) ::explicit_bzero(memory, length);
}

// Passing false only lifts the override; a processor without the instructions stays on the
// portable path.
void test_aes_force_portable(bool portable) { g_force_portable.store(portable); }

bool aes_uses_instructions() { return use_ni(); }
