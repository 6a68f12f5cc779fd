// AES (FIPS 197) block cipher with 128-, 192- and 256-bit keys and CBC mode over whole
// blocks in place, for the page ciphers. Uses the processor's AES instructions when present
// (constant time, fast) and a portable byte-wise implementation otherwise.
//
// Thread-safety: an expanded key is read-only after aes_expand_key; any number of threads
// may encipher with it at once.
#pragma once

#include <cstddef>
#include <cstdint>

struct AesKey {
  uint32_t rounds;                 // 10, 12 or 14 (key words + 6)
  alignas(16) uint8_t enc[15][16];  // encryption round keys
  alignas(16) uint8_t dec[15][16];  // round keys of the equivalent inverse cipher
};

// key_bytes 16, 24 or 32; false (and nothing expanded) otherwise.
bool aes_expand_key(AesKey* key, const uint8_t* bytes, size_t key_bytes);
void aes_encrypt_block(const AesKey* key, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesKey* key, const uint8_t in[16], uint8_t out[16]);
// CBC over `blocks` whole 16-byte blocks of buffer, in place, starting from iv.
void aes_cbc_encrypt(const AesKey* key, const uint8_t iv[16], uint8_t* buffer, size_t blocks);
void aes_cbc_decrypt(const AesKey* key, const uint8_t iv[16], uint8_t* buffer, size_t blocks);
// Clears key material so that it does not linger in memory.
void aes_wipe(void* memory, size_t length);

// Test hook: force the portable implementation (true) or allow the instructions (false).
void test_aes_force_portable(bool portable);
bool aes_uses_instructions();
