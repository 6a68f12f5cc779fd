// Rowan's loadable page-cipher library over OpenSSL libcrypto: AES-256 in CBC mode, with the
// key derived from the key text by SHA-256 and a per-page IV that is the page index
// enciphered under the key (so IVs are unpredictable without the key).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/page_cipher_library.h"

namespace {

// Immutable after creation, so one context serves any number of threads.
struct Context {
  unsigned char key[32];
};

void make_iv(const Context* c, uint32_t page, unsigned char iv[16]) {
  unsigned char block[16] = {};
  for (int i = 0; i < 4; ++i) block[i] = static_cast<unsigned char>(page >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, c->key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, iv, &n, block, 16);
  EVP_CIPHER_CTX_free(ctx);
}

void transform(void* context, uint8_t* buffer, uint32_t length, uint32_t page, int encrypt) {
  auto* c = static_cast<Context*>(context);
  uint32_t whole = length & ~15u;
  if (c == nullptr || whole == 0) return;
  unsigned char iv[16];
  make_iv(c, page, iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, c->key, iv, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, buffer, &n, buffer, static_cast<int>(whole));
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(iv, sizeof iv);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* rowan_page_cipher_create(const char* key_text,
                                                                      uint32_t key_length) {
  if (key_text == nullptr || key_length == 0) return nullptr;
  auto* c = static_cast<Context*>(std::calloc(1, sizeof(Context)));
  if (c == nullptr) return nullptr;
  SHA256(reinterpret_cast<const unsigned char*>(key_text), key_length, c->key);
  return c;
}

__attribute__((visibility("default"))) void rowan_page_cipher_destroy(void* context) {
  if (context == nullptr) return;
  OPENSSL_cleanse(context, sizeof(Context));
  std::free(context);
}

__attribute__((visibility("default"))) void rowan_page_cipher_encrypt(void* context, uint8_t* buffer,
                                                                      uint32_t length, uint32_t page) {
  transform(context, buffer, length, page, 1);
}

#ifndef ROWAN_TEST_OMIT_DECRYPT
__attribute__((visibility("default"))) void rowan_page_cipher_decrypt(void* context, uint8_t* buffer,
                                                                      uint32_t length, uint32_t page) {
  transform(context, buffer, length, page, 0);
}
#endif

}  // extern "C"
