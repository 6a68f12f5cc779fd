/*
 * Checks the page ciphers at three levels: raw AES blocks and CBC against published answers, whole
 * pages against the openssl program, and the scrambler and loadable library by round trips. The
 * page tests create a cipher, require init() to return 1, encrypt in place, compare, decrypt with
 * the same page number and destroy the cipher. Two settings outlive a single call, the forced
 * portable AES and the configured library path, so the fixtures put both back after each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cache/aes.h"
#include "cache/page_cipher.h"
#include "cache_test_support.h"

namespace {

// Turns each pair of digits into one byte, so "0a1f" gives 0x0a, 0x1f. A single digit left over at
// the end is dropped, and text that does not start as a number makes std::stoul throw.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  // Room for two hex digits and the terminating NUL that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Runs every test of a suite with the processor's AES instructions and without them.
class AesBothWays : public ::testing::TestWithParam<bool> {
 protected:
  // A parameter of true forces the portable code. TearDown always goes back to false, so tests
  // outside this suite do not inherit the setting.
  void SetUp() override { test_aes_force_portable(GetParam()); }
  void TearDown() override { test_aes_force_portable(false); }
};

// Drops the executable's name and then its directory: /b/tests/run becomes /b. readlink does not
// terminate its result, hence the byte kept free for the NUL; if it fails, the result is an empty
// string.
std::string build_dir() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  return std::filesystem::path(self).parent_path().parent_path().string();
}

// The openssl command line is the independent oracle.
std::vector<uint8_t> openssl(const std::string& cipher, const std::string& key_hex,
                             const std::string& iv_hex, const std::vector<uint8_t>& input) {
  ScratchDir dir;
  std::string in = dir.file("in");
  std::string out = dir.file("out");
  write_whole_file(in, std::string(input.begin(), input.end()));
  // -K and -iv take raw hex, so openssl derives nothing from a passphrase. With -nopad the input
  // must be whole 16-byte blocks and the output has the same length. ECB callers pass an empty
  // iv_hex, which leaves the option out.
  std::string cmd = "openssl enc -" + cipher + " -nopad -K " + key_hex +
                    (iv_hex.empty() ? "" : " -iv " + iv_hex) + " -in " + in + " -out " + out;
  // A failure here is recorded but does not stop the test, so the result may be short or empty.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string bytes = read_whole_file(out);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

// The name function makes a failing test show which AES code it ran, instead of a bare parameter
// index.
INSTANTIATE_TEST_SUITE_P(Implementations, AesBothWays, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "instructions"; });

// FIPS-197 appendix C.
TEST_P(AesBothWays, Fips197KnownAnswers) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    std::vector<uint8_t> key = hex(c.key);
    AesKey k;
    ASSERT_TRUE(aes_expand_key(&k, key.data(), key.size()));
    // The round count is the key length in 32-bit words plus 6: 16 bytes give 10 rounds, 24 give
    // 12 and 32 give 14.
    EXPECT_EQ(k.rounds, key.size() / 4 + 6);
    uint8_t out[16];
    aes_encrypt_block(&k, plain.data(), out);
    EXPECT_EQ(to_hex(out, 16), c.cipher);
    uint8_t back[16];
    // The one expanded key must serve both directions; there is no separate expansion for
    // decryption.
    aes_decrypt_block(&k, out, back);
    EXPECT_EQ(to_hex(back, 16), to_hex(plain.data(), 16));
  }
  AesKey k;
  // 20 bytes are whole 32-bit words but not an AES key size, so a check for divisibility by 4
  // alone would not be enough to refuse them.
  uint8_t key[20] = {};
  EXPECT_FALSE(aes_expand_key(&k, key, 20));
  EXPECT_FALSE(aes_expand_key(&k, key, 0));
}

// SP 800-38A F.2.1, F.2.3 and F.2.5 (CBC with 128-, 192- and 256-bit keys).
TEST_P(AesBothWays, Sp80038aCbcKnownAnswers) {
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  std::vector<uint8_t> iv = hex("000102030405060708090a0b0c0d0e0f");
  for (const Case& c : cases) {
    std::vector<uint8_t> key = hex(c.key);
    AesKey k;
    ASSERT_TRUE(aes_expand_key(&k, key.data(), key.size()));
    std::vector<uint8_t> buffer = hex(plain);
    // The last argument counts blocks, not bytes: the 64 bytes of plain text are 4 blocks.
    // Decryption below gets the same iv again, so the round trip also needs encryption to leave it
    // unchanged.
    aes_cbc_encrypt(&k, iv.data(), buffer.data(), 4);
    EXPECT_EQ(to_hex(buffer.data(), buffer.size()), c.cipher);
    aes_cbc_decrypt(&k, iv.data(), buffer.data(), 4);
    EXPECT_EQ(to_hex(buffer.data(), buffer.size()), plain);
  }
}

// Page encryption equals `openssl enc -aes-128-cbc -nopad` with the folded key and the page
// IV, for every page size, and the key folding equals single-block AES-128-ECB steps.
TEST_P(AesBothWays, PagesMatchOpenssl) {
  // 29 characters: the first chunk takes 16 and the second the remaining 13, followed by 3 zero
  // bytes.
  const std::string key_text = "correct horse battery staple!";  // two chunks
  uint8_t folded[16];
  aes_fold_key(key_text.data(), static_cast<uint32_t>(key_text.size()), folded);
  // Oracle for the folding: acc = E_chunk1(chunk1); acc = E_chunk2(acc ^ chunk2).
  std::vector<uint8_t> chunk1(key_text.begin(), key_text.begin() + 16);
  std::vector<uint8_t> chunk2(16, 0);
  std::memcpy(chunk2.data(), key_text.data() + 16, key_text.size() - 16);
  std::vector<uint8_t> acc = openssl("aes-128-ecb", to_hex(chunk1.data(), 16), "", chunk1);
  // The loop below indexes 16 bytes, so a failed openssl run has to end the test here.
  ASSERT_EQ(acc.size(), 16u);
  for (int i = 0; i < 16; ++i) acc[i] ^= chunk2[i];
  // The key of this step is the plain second chunk; only the input carries the result of the first
  // step.
  acc = openssl("aes-128-ecb", to_hex(chunk2.data(), 16), "", acc);
  EXPECT_EQ(to_hex(folded, 16), to_hex(acc.data(), 16));

  PageCipher* cipher = cipher_create_aes(key_text.data(), static_cast<uint32_t>(key_text.size()));
  ASSERT_EQ(cipher->init(), 1);
  // A fixed seed gives the same page contents on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Six sizes, doubling from 1024 to 32768. The first two run all three page numbers and the other
  // four only page 0, ten pages in all.
  for (uint32_t page_size = 1024; page_size <= 32768; page_size *= 2) {
    for (uint32_t page : {0u, 1u, 0x12345678u}) {
      SCOPED_TRACE(std::to_string(page_size) + " page " + std::to_string(page));
      std::vector<uint8_t> data(page_size);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> original = data;
      // The file layer enciphers from the block size on; the first 16 bytes stay clear.
      uint32_t length = page_size - 16;
      // CBC without padding needs whole blocks: 1024 - 16 = 1008 bytes, which is 63 blocks.
      EXPECT_EQ(length % 16, 0u);
      cipher->encrypt(data.data() + 16, length, page);
      uint8_t iv[16];
      aes_page_iv(page, iv);
      std::vector<uint8_t> body(original.begin() + 16, original.end());
      std::vector<uint8_t> expected = openssl("aes-128-cbc", to_hex(folded, 16), to_hex(iv, 16), body);
      ASSERT_EQ(expected.size(), body.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin() + 16));
      EXPECT_TRUE(std::equal(original.begin(), original.begin() + 16, data.begin()));
      // The IV comes from the page number, so decryption must be given the number used to encrypt.
      cipher->decrypt(data.data() + 16, length, page);
      EXPECT_EQ(data, original);
      if (page_size > 2048) break;  // one page per size above 2 KB keeps the run short
    }
  }
  cipher_destroy(cipher);
}

TEST(AesKeyText, FoldingAndRefusals) {
  uint8_t a[16];
  uint8_t b[16];
  // The two texts differ only in their 17th character, which falls into the second chunk.
  aes_fold_key("0123456789abcdefX", 17, a);
  aes_fold_key("0123456789abcdefY", 17, b);
  EXPECT_NE(std::memcmp(a, b, 16), 0);  // characters after the 16th count
  // Exactly 16 characters fold one chunk: E_key(key).
  const uint8_t* text = reinterpret_cast<const uint8_t*>("0123456789abcdef");
  AesKey k;
  aes_expand_key(&k, text, 16);
  uint8_t one[16];
  // With a single chunk nothing has been accumulated yet, so the text is enciphered under itself.
  aes_encrypt_block(&k, text, one);
  aes_fold_key("0123456789abcdef", 16, a);
  EXPECT_EQ(std::memcmp(a, one, 16), 0);
  // An empty key is refused, not taken as a key of zeros.
  PageCipher* empty = cipher_create_aes("", 0);
  // The refusal shows up in init(), not in creation: the object exists and still has to be
  // destroyed.
  EXPECT_EQ(empty->init(), 0);
  cipher_destroy(empty);
  EXPECT_EQ(cipher_destroy(nullptr), nullptr);
  // The IV of page 0 uses the fixed word.
  uint8_t iv[16];
  aes_page_iv(0, iv);
  // Reads the first four bytes as a little-endian word. The top byte is cast before the shift
  // because it would otherwise be promoted to int, where a value of 0x80 or more reaches the sign
  // bit.
  EXPECT_EQ(iv[0] | iv[1] << 8 | iv[2] << 16 | static_cast<uint32_t>(iv[3]) << 24, AES_IV_PAGE_ZERO);
  // The word is stored low byte first, 04 03 02 01, and repeated four times to fill the 16 bytes.
  aes_page_iv(0x01020304, iv);
  EXPECT_EQ(to_hex(iv, 16), "04030201040302010403020104030201");
}

TEST(Scrambler, WalkWithTheNegatedValueUndoesIt) {
  std::mt19937 rng(11);
  for (uint32_t length = 1; length <= 32768; length *= 2) {
    for (uint32_t v : {1u, 2u, 255u, 256u, 0x7FFFFFFFu, 0x12345678u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
      std::vector<uint8_t> data(length);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> original = data;
      scrambler_walk(data.data(), length, v);
      // Only buffers of 16 bytes or more must visibly change; for shorter ones the test asks just
      // that the second walk restores them.
      if (length >= 16) {
        EXPECT_NE(data, original) << length << " " << v;
      }
      // Unsigned negation wraps modulo 2^32, so v = 1 is undone by 0xFFFFFFFF.
      scrambler_walk(data.data(), length, 0u - v);
      ASSERT_EQ(data, original) << length << " " << v;
    }
  }
}

TEST(Scrambler, PagesRoundTripForEveryStamp) {
  std::mt19937 rng(3);
  for (uint32_t stamp : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x5A5A5A5Bu}) {
    PageCipher* s = cipher_create_scrambler(stamp);
    ASSERT_EQ(s->init(), 1);
    // The last two pages are chosen by their sum with the stamp: 0x80000000, which is its own
    // negation modulo 2^32, and 0. For stamp 0xFFFFFFFF they are 0x80000001 and 1.
    for (uint32_t page : {0u, 7u, 0x80000000u - stamp, 0u - stamp}) {
      std::vector<uint8_t> data(1024);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> original = data;
      s->encrypt(data.data(), 1024, page);
      if (page + stamp == 0) {
        EXPECT_EQ(data, original);  // page + stamp = 0 modulo 2^32 leaves the page alone
      } else {
        EXPECT_NE(data, original);
      }
      s->decrypt(data.data(), 1024, page);
      EXPECT_EQ(data, original) << stamp << " " << page;
    }
    cipher_destroy(s);
  }
}

TEST(Scrambler, LengthMustBeAPowerOfTwo) {
  // 24 is a multiple of 8 but not a power of two, so passing an alignment check is not enough.
  uint8_t data[24] = {};
  EXPECT_THROW(scrambler_walk(data, 24, 5), TestFatalError);
}

class CipherLibrary : public ::testing::Test {
 protected:
  // The configured path is shared by all library ciphers. Clearing it lets the "nothing
  // configured" check hold whatever test of this fixture ran before.
  void TearDown() override { cipher_set_library_path(nullptr); }
  std::string library(const char* name) { return build_dir() + "/src/cache/" + name; }
};

TEST_F(CipherLibrary, LoadedFromTheConfiguredPathOnly) {
  std::string path = library("librowan_page_cipher.so");
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // Nothing configured: nothing is searched for.
  PageCipher* none = cipher_create_library("key", 3);
  EXPECT_EQ(none->init(), 0);
  cipher_destroy(none);
  // A relative path is never accepted.
  EXPECT_EQ(cipher_set_library_path("librowan_page_cipher.so"), 0);
  // The rejected path must not have been kept: a cipher created now still finds nothing to load.
  PageCipher* relative = cipher_create_library("key", 3);
  EXPECT_EQ(relative->init(), 0);
  cipher_destroy(relative);

  ASSERT_EQ(cipher_set_library_path(path.c_str()), 1);
  PageCipher* c = cipher_create_library("secret", 6);
  ASSERT_EQ(c->init(), 1);
  // This key differs from the first only in the case of its last letter, and both ciphers are
  // alive together, so they must not share key state.
  PageCipher* other = cipher_create_library("secreT", 6);
  ASSERT_EQ(other->init(), 1);
  std::vector<uint8_t> page(4096);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> a = page;
  std::vector<uint8_t> b = page;
  std::vector<uint8_t> d = page;
  // a and b differ only in the page number, a and d only in the key, so each comparison below
  // tests one input.
  c->encrypt(a.data(), 4096, 5);
  c->encrypt(b.data(), 4096, 6);
  other->encrypt(d.data(), 4096, 5);
  EXPECT_NE(a, page);
  EXPECT_NE(a, b);  // the page index enters the cipher
  EXPECT_NE(a, d);  // so does the key
  c->decrypt(a.data(), 4096, 5);
  EXPECT_EQ(a, page);
  cipher_destroy(other);
  cipher_destroy(c);
  // An empty key is refused by the library as well.
  PageCipher* empty = cipher_create_library("", 0);
  EXPECT_EQ(empty->init(), 0);
  cipher_destroy(empty);
}

TEST_F(CipherLibrary, LibraryWithoutEveryEntryIsNotReady) {
  std::string path = library("libtest_page_cipher_incomplete.so");
  // Without this check a library that was not built could pass for one that is incomplete.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // Setting the path succeeds even for this library; the missing entry is noticed only by init().
  ASSERT_EQ(cipher_set_library_path(path.c_str()), 1);
  PageCipher* c = cipher_create_library("secret", 6);
  EXPECT_EQ(c->init(), 0);
  cipher_destroy(c);
}

// A library that others may have replaced is not loaded.
TEST_F(CipherLibrary, WritableByOthersIsRefused) {
  ScratchDir dir;
  std::string copy = dir.file("libcopy.so");
  std::filesystem::copy_file(library("librowan_page_cipher.so"), copy);
  // A copy is changed so that the built library keeps its permissions. The add option keeps the
  // existing bits; replacing them would also take away read access, and loading could then fail
  // for that reason instead.
  std::filesystem::permissions(copy, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  ASSERT_EQ(cipher_set_library_path(copy.c_str()), 1);
  PageCipher* c = cipher_create_library("secret", 6);
  EXPECT_EQ(c->init(), 0);
  cipher_destroy(c);
}
