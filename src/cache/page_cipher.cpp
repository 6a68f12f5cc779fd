/*
 * Transforms page buffers in place, and back again, behind one PageCipher interface with three
 * implementations: a byte rotation driven by a stamp, AES in CBC mode, and functions taken from a
 * loaded library. In each, the page number takes part in the transform, so a page must be
 * decrypted under the number it was encrypted with. The cipher_create functions build the objects
 * and cipher_destroy ends them. The AES and library constructors report success through ready_
 * rather than by failing, and the library path has to be set before a library cipher is created.
 */
#include "cache/page_cipher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/dynamic_load.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"

namespace {

std::mutex g_library_path_lock;
char g_library_path[PATH_MAX];  // guarded by g_library_path_lock; empty = none configured

// The scrambler's fixed rule: an odd 16-bit step, an odd 8-bit key increment and an 8-bit
// start key from the magnitude of the value.
struct WalkParameters {
  uint32_t step;
  uint8_t increment;
  uint8_t key;
};

// For magnitude 1 the step is 0x9E37, the increment 5 and the key 1. The step must be odd: only
// then does it share no factor with a power-of-two length, so that the walk reaches every byte
// once.
WalkParameters walk_parameters(uint32_t magnitude) {
  WalkParameters p;
  p.step = ((magnitude * 0x9E3779B1u) >> 16) | 1u;
  p.increment = static_cast<uint8_t>(((magnitude >> 8) ^ (magnitude >> 24) ^ (magnitude * 5u)) | 1u);
  p.key = static_cast<uint8_t>(magnitude ^ (magnitude >> 16));
  return p;
}

// Rotates the cycle 0, s, 2s, ... by one position, adding k, k + d, k + 2d, ... The inverse
// walks the cycle the other way with the same increment and the start key that cancels the
// last key of the forward walk.
void scrambler_apply(uint8_t* buffer, uint32_t length, uint32_t magnitude, bool inverse) {
  // Magnitude 0 leaves the buffer unchanged in both directions.
  if (magnitude == 0 || length == 0) return;
  if ((length & (length - 1)) != 0) fatal_internal_error(CHECK_CIPHER_LENGTH);
  WalkParameters p = walk_parameters(magnitude);
  // The mask replaces a modulo, which holds only for a power-of-two length.
  const uint32_t mask = length - 1;
  uint32_t step = p.step & mask;
  uint8_t key = p.key;
  if (inverse) {
    step = (0u - p.step) & mask;
    key = static_cast<uint8_t>(0u - p.key - (length - 1) * p.increment);
  }
  uint32_t pos = 0;
  // The first write overwrites byte 0, yet the last position of the cycle still needs its old
  // value. With magnitude 1 and length 4 the walk visits 0, 3, 2, 1 with keys 1, 6, 11, 16, so 10
  // 20 30 40 becomes 41 26 31 36. The inverse starts with key 240 (minus 16) and step 1 and
  // restores it.
  const uint8_t saved = buffer[0];
  for (uint32_t i = 1; i < length; ++i) {
    uint32_t next = (pos + step) & mask;
    buffer[pos] = static_cast<uint8_t>(buffer[next] + key);
    key = static_cast<uint8_t>(key + p.increment);
    pos = next;
  }
  buffer[pos] = static_cast<uint8_t>(saved + key);
}

// Pairs mem_alloc with placement new, so these objects must end in cipher_destroy and not in a
// plain delete.
template <typename T, typename... Args>
T* heap_new(Args... args) {
  void* memory = mem_alloc(sizeof(T));
  return new (memory) T(args...);
}

// A library is loaded only when nobody but its owner (root or this server's user) can have
// changed it.
bool library_file_trusted(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// The sign bit of v picks the direction and its absolute value the parameters, so walking with v
// and then with minus v restores the buffer.
void scrambler_walk(uint8_t* buffer, uint32_t length, uint32_t v) {
  if (static_cast<int32_t>(v) >= 0) {
    scrambler_apply(buffer, length, v, false);
  } else {
    scrambler_apply(buffer, length, 0u - v, true);
  }
}

void PageScrambler::encrypt(uint8_t* buffer, uint32_t length, uint32_t page) {
  scrambler_walk(buffer, length, page + stamp_);
}

void PageScrambler::decrypt(uint8_t* buffer, uint32_t length, uint32_t page) {
  // The sum wraps at 32 bits exactly as in encrypt. 0x80000000 is its own negation, so negating it
  // would repeat the inverse walk that encrypt made; the forward walk is called directly instead.
  uint32_t v = page + stamp_;
  if (v == 0x80000000u) {
    scrambler_apply(buffer, length, v, false);  // undoes the walk with that value
  } else {
    scrambler_walk(buffer, length, 0u - v);
  }
}

// Folds a key text of any length into 16 bytes: each chunk is XORed into the accumulator, which is
// then encrypted under that same chunk. A 20-byte text takes two rounds, the second with 4 bytes
// of text and 12 zero bytes.
void aes_fold_key(const char* key_text, uint32_t key_length, uint8_t key_out[16]) {
  uint8_t acc[16] = {};
  uint8_t chunk[16];
  AesKey chunk_key;
  for (uint32_t offset = 0; offset < key_length; offset += 16) {
    uint32_t n = key_length - offset < 16 ? key_length - offset : 16;
    std::memset(chunk, 0, sizeof chunk);
    std::memcpy(chunk, key_text + offset, n);
    for (int i = 0; i < 16; ++i) acc[i] ^= chunk[i];
    aes_expand_key(&chunk_key, chunk, 16);
    aes_encrypt_block(&chunk_key, acc, acc);
  }
  std::memcpy(key_out, acc, 16);
  aes_wipe(acc, sizeof acc);
  aes_wipe(chunk, sizeof chunk);
  aes_wipe(&chunk_key, sizeof chunk_key);
}

// Repeats the page number four times, low byte first: page 0x01020304 gives 04 03 02 01 four times
// over. Page 0 takes a constant instead.
void aes_page_iv(uint32_t page, uint8_t iv_out[16]) {
  uint32_t word = page != 0 ? page : AES_IV_PAGE_ZERO;
  for (int i = 0; i < 4; ++i) {
    iv_out[4 * i] = static_cast<uint8_t>(word);
    iv_out[4 * i + 1] = static_cast<uint8_t>(word >> 8);
    iv_out[4 * i + 2] = static_cast<uint8_t>(word >> 16);
    iv_out[4 * i + 3] = static_cast<uint8_t>(word >> 24);
  }
}

AesPageCipher::AesPageCipher(const char* key_text, uint32_t key_length) {
  std::memset(&key_, 0, sizeof key_);
  if (key_text == nullptr || key_length == 0) return;
  uint8_t folded[16];
  aes_fold_key(key_text, key_length, folded);
  ready_ = aes_expand_key(&key_, folded, sizeof folded);
  aes_wipe(folded, sizeof folded);
}

AesPageCipher::~AesPageCipher() { aes_wipe(&key_, sizeof key_); }

void AesPageCipher::encrypt(uint8_t* buffer, uint32_t length, uint32_t page) {
  uint8_t iv[16];
  aes_page_iv(page, iv);
  // CBC works on whole 16-byte blocks, so length has to be a multiple of 16.
  aes_cbc_encrypt(&key_, iv, buffer, length / 16);
}

void AesPageCipher::decrypt(uint8_t* buffer, uint32_t length, uint32_t page) {
  uint8_t iv[16];
  aes_page_iv(page, iv);
  aes_cbc_decrypt(&key_, iv, buffer, length / 16);
}

LibraryPageCipher::LibraryPageCipher(const char* key_text, uint32_t key_length) {
  char path[PATH_MAX];
  {
    std::lock_guard<std::mutex> guard(g_library_path_lock);
    // Working from a copy keeps the lock from being held while the library is loaded and its
    // create function runs.
    std::memcpy(path, g_library_path, sizeof path);
  }
  // Never a search: no configured absolute path, no library.
  if (path[0] != '/' || key_text == nullptr || key_length == 0) return;
  if (!library_file_trusted(path)) return;
  library_ = plat_library_open(path);
  if (library_ == nullptr) return;
  create_ = reinterpret_cast<PageCipherCreateFn>(plat_library_entry(library_, PAGE_CIPHER_ENTRY_CREATE));
  destroy_ = reinterpret_cast<PageCipherDestroyFn>(plat_library_entry(library_, PAGE_CIPHER_ENTRY_DESTROY));
  encrypt_ = reinterpret_cast<PageCipherTransformFn>(plat_library_entry(library_, PAGE_CIPHER_ENTRY_ENCRYPT));
  decrypt_ = reinterpret_cast<PageCipherTransformFn>(plat_library_entry(library_, PAGE_CIPHER_ENTRY_DECRYPT));
  if (create_ != nullptr && destroy_ != nullptr && encrypt_ != nullptr && decrypt_ != nullptr)
    context_ = create_(key_text, key_length);
  // Covers a missing entry as well as a create_ that returned null, which relies on context_
  // starting out null. The entry pointers are not reset here, so encrypt and decrypt may be called
  // only once ready_ is set.
  if (context_ == nullptr) {
    plat_library_close(library_);
    library_ = nullptr;
    return;
  }
  ready_ = true;
}

LibraryPageCipher::~LibraryPageCipher() {
  // The context holds the library's key schedule: it is handed back to be wiped.
  if (context_ != nullptr) destroy_(context_);
  // Closing comes last because destroy_ is code inside the library.
  plat_library_close(library_);
}

void LibraryPageCipher::encrypt(uint8_t* buffer, uint32_t length, uint32_t page) {
  encrypt_(context_, buffer, length, page);
}

void LibraryPageCipher::decrypt(uint8_t* buffer, uint32_t length, uint32_t page) {
  decrypt_(context_, buffer, length, page);
}

PageCipher* cipher_create_scrambler(uint32_t stamp) { return heap_new<PageScrambler>(stamp); }

PageCipher* cipher_create_aes(const char* key_text, uint32_t key_length) {
  return heap_new<AesPageCipher>(key_text, key_length);
}

PageCipher* cipher_create_library(const char* key_text, uint32_t key_length) {
  return heap_new<LibraryPageCipher>(key_text, key_length);
}

// Returns null so that a caller can clear its pointer in the same statement.
PageCipher* cipher_destroy(PageCipher* cipher) {
  if (cipher == nullptr) return nullptr;
  cipher->~PageCipher();
  mem_free(cipher);
  return nullptr;
}

int cipher_set_library_path(const char* absolute_path) {
  std::lock_guard<std::mutex> guard(g_library_path_lock);
  // Cleared before the checks, so a rejected path (result 0) also drops the earlier one. Null is
  // the accepted way to configure none.
  g_library_path[0] = '\0';
  if (absolute_path == nullptr) return 1;
  size_t n = std::strlen(absolute_path);
  if (absolute_path[0] != '/' || n >= sizeof g_library_path) return 0;
  std::memcpy(g_library_path, absolute_path, n + 1);
  return 1;
}
