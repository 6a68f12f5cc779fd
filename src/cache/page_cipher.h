// Page ciphers: how the pages of an enciphered database are stored. Kind 0 is the built-in
// scrambler keyed by the database stamp, kind 1 AES-128 in CBC mode with a key folded from
// the key text, kind 2 a cipher library loaded from an absolute, configured path. One cipher
// is created when a database header is decoded and kept in its DbFileInfo; the file layer
// enciphers every page it writes and deciphers every page it reads (except each file's
// header page), and the header code uses it once to prove the key right.
//
// The caller applies a cipher to the bytes from its block size (16 for AES and libraries,
// 0 for the scrambler) to the end of the page.
//
// Thread-safety: a cipher is immutable after creation; encrypt and decrypt may run on any
// number of threads at once. cipher_set_library_path is a start-up setting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/aes.h"
#include "cache/page_cipher_library.h"

enum PageCipherKind : uint32_t {
  CIPHER_KIND_SCRAMBLER = 0,
  CIPHER_KIND_AES = 1,
  CIPHER_KIND_LIBRARY = 2,
};

class PageCipher {
 public:
  virtual ~PageCipher() = default;
  // Nonzero when the cipher is ready.
  virtual int init() = 0;
  virtual void encrypt(uint8_t* buffer, uint32_t length, uint32_t page) = 0;
  virtual void decrypt(uint8_t* buffer, uint32_t length, uint32_t page) = 0;
};

class PageScrambler final : public PageCipher {
 public:
  explicit PageScrambler(uint32_t stamp) : stamp_(stamp) {}
  int init() override { return 1; }
  void encrypt(uint8_t* buffer, uint32_t length, uint32_t page) override;
  void decrypt(uint8_t* buffer, uint32_t length, uint32_t page) override;

 private:
  uint32_t stamp_;  // the database stamp
};

class AesPageCipher final : public PageCipher {
 public:
  // An empty key text is refused (the cipher is not ready) rather than taken as a key of
  // zeros. Only the folded key is kept; the working copies are wiped.
  AesPageCipher(const char* key_text, uint32_t key_length);
  ~AesPageCipher() override;
  int init() override { return ready_ ? 1 : 0; }
  void encrypt(uint8_t* buffer, uint32_t length, uint32_t page) override;
  void decrypt(uint8_t* buffer, uint32_t length, uint32_t page) override;

 private:
  AesKey key_;
  bool ready_ = false;
};

class LibraryPageCipher final : public PageCipher {
 public:
  LibraryPageCipher(const char* key_text, uint32_t key_length);
  ~LibraryPageCipher() override;
  int init() override { return ready_ ? 1 : 0; }
  void encrypt(uint8_t* buffer, uint32_t length, uint32_t page) override;
  void decrypt(uint8_t* buffer, uint32_t length, uint32_t page) override;

 private:
  void* context_ = nullptr;
  void* library_ = nullptr;
  bool ready_ = false;
  PageCipherCreateFn create_ = nullptr;
  PageCipherDestroyFn destroy_ = nullptr;
  PageCipherTransformFn encrypt_ = nullptr;
  PageCipherTransformFn decrypt_ = nullptr;
};

// Creation by kind; the objects live in the C run-time heap and go with cipher_destroy.
PageCipher* cipher_create_scrambler(uint32_t stamp);
PageCipher* cipher_create_aes(const char* key_text, uint32_t key_length);
PageCipher* cipher_create_library(const char* key_text, uint32_t key_length);
PageCipher* cipher_destroy(PageCipher* cipher);  // answers nullptr

// The cipher library is loaded only from this configured path. Answers 0 (and keeps no path)
// for a path that is not absolute or too long; nullptr clears it.
int cipher_set_library_path(const char* absolute_path);

// The scrambler's walk over length bytes (a power of two) with value v; the walk with -v
// undoes the walk with v (for every v but 0x80000000, which the page cipher never meets
// in that form: it passes the direction explicitly).
void scrambler_walk(uint8_t* buffer, uint32_t length, uint32_t v);
// The 128-bit AES key folded from a key text.
void aes_fold_key(const char* key_text, uint32_t key_length, uint8_t key_out[16]);
// The IV of a page: its number four times, little-endian (page 0 by a fixed word).
void aes_page_iv(uint32_t page, uint8_t iv_out[16]);
constexpr uint32_t AES_IV_PAGE_ZERO = 0x4E57524Fu;

// The fixed text whose encipherment proves a key right.
constexpr uint8_t CIPHER_KEY_CHECK_TEXT[16] = {'R', 'o', 'w', 'a', 'n', ' ', 'k', 'e',
                                               'y', ' ', 'c', 'h', 'e', 'c', 'k', '!'};

// Internal-error numbers of this module.
constexpr uint32_t CHECK_CIPHER_READ_NONE = 201300;
constexpr uint32_t CHECK_CIPHER_WRITE_NONE = 201301;
constexpr uint32_t CHECK_CIPHER_LENGTH = 201302;  // scrambler length not a power of two
