/*
 * Tests salted digests of two texts from three sides: fixed salts against known answers, random
 * salts through a make and check round trip, and the byte layout by reading the salt back out. The
 * stored digest carries its own salt, so digest_check_salted needs only the digest and the texts.
 * The last test joins the sides: it feeds the recovered salt to digest_make_with_salt and expects
 * the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/digest.h"
#include "runtime/digest_internal.h"

namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Vectors from an independent Python model of the algorithm (its mixing table recomputed from
// the cube roots of the first 13 primes), so a slip in byte truncation or word order shows.
struct Vector {
  const char* text1;
  const char* text2;
  bool fold2;
  uint32_t salt;
  const char* digest_hex;
};
// The salts are all odd, as digest_make_salted's are. Rows 3 and 4 cover both values of fold2, and
// the last row has a text 1 longer than 32 characters and a byte above 0x7F in text 2.
const Vector kVectors[] = {
    {"", "", false, 0x00000001u, "c4007ce2890116744b996e82226400115dc353060479799e4542f2003e661a8982491f8b"},
    {"Secret", "", false, 0x12345679u, "7c1ae34a4513295e413b84094fec49fef5f59d5033a9d7fd3f01129027fb1586381ceab7"},
    {"DBA", "SQL", false, 0xdeadbeefu, "b8de1ad4693f8a5f36ef494a350eeed5554bbe60b3262e43674227ad8cd374be32f790c0"},
    {"dba", "SQL", true, 0x80000001u, "688000000115db65f9f6a99986aa634212c36fe368198da94194441f56d48e36cff1e634"},
    {"a-much-longer-password-of-over-thirty-two-chars", "User\xe9Name", false, 0x0badf00du,
     "c10b4665798b4cc36cb754ef03066c4f930dadb351e5f6b79c6b77d08d3b9d72ca42bcf0"},
};

TEST(Digest, MatchesIndependentModel) {
  for (const Vector& v : kVectors) {
    uint8_t d[DIGEST_SIZE];
    digest_make_with_salt(d, v.text1, std::strlen(v.text1), v.text2, std::strlen(v.text2), v.fold2, v.salt);
    EXPECT_EQ(hex(d, DIGEST_SIZE), v.digest_hex) << v.text1;
    EXPECT_TRUE(digest_check_salted(d, v.text1, v.text2, v.fold2)) << v.text1;
  }
}

TEST(Digest, RoundTripAndRandomSalt) {
  uint8_t a[DIGEST_SIZE], b[DIGEST_SIZE];
  ASSERT_TRUE(digest_make_salted(a, "Password1", 9, "user", 4, false));
  ASSERT_TRUE(digest_make_salted(b, "Password1", 9, "user", 4, false));
  EXPECT_NE(0, std::memcmp(a, b, DIGEST_SIZE)) << "two digests of one text must differ by salt";
  EXPECT_TRUE(digest_check_salted(a, "Password1", "user", false));
  EXPECT_TRUE(digest_check_salted(b, "Password1", "user", false));
  EXPECT_FALSE(digest_check_salted(a, "Password2", "user", false));
  EXPECT_FALSE(digest_check_salted(a, "Password1", "usex", false));
  // A prefix of the right text must fail too.
  EXPECT_FALSE(digest_check_salted(a, "Password", "user", false));
  // Text 1 is always folded; text 2 only when asked.
  EXPECT_TRUE(digest_check_salted(a, "PASSWORD1", "user", false));
  EXPECT_FALSE(digest_check_salted(a, "Password1", "USER", false));
  ASSERT_TRUE(digest_make_salted(a, "pw", 2, "Name", 4, true));
  EXPECT_TRUE(digest_check_salted(a, "PW", "nAME", true));
}

TEST(Digest, EmptyTextsAndEveryByteMatters) {
  uint8_t d[DIGEST_SIZE];
  ASSERT_TRUE(digest_make_salted(d, "", 0, nullptr, 0, false));
  EXPECT_TRUE(digest_check_salted(d, "", nullptr, false));
  // A null text and an empty one are interchangeable, in either position.
  EXPECT_TRUE(digest_check_salted(d, nullptr, "", false));
  EXPECT_FALSE(digest_check_salted(d, "x", nullptr, false));
  // A flip of any single stored byte makes the check fail (the salt or state changes).
  ASSERT_TRUE(digest_make_salted(d, "secret", 6, "", 0, false));
  for (size_t i = 0; i < DIGEST_SIZE; ++i) {
    uint8_t t[DIGEST_SIZE];
    std::memcpy(t, d, DIGEST_SIZE);
    t[i] ^= 0x10;
    EXPECT_FALSE(digest_check_salted(t, "secret", "", false)) << "byte " << i;
  }
}

TEST(Digest, SaltHasBitZeroSetAndIsStoredSpread) {
  // The salt is random, so one round could show bit 0 set by luck; 50 such rounds in a row would
  // not.
  for (int round = 0; round < 50; ++round) {
    uint8_t d[DIGEST_SIZE];
    ASSERT_TRUE(digest_make_salted(d, "abc", 3, "", 0, false));
    // Recover the salt the way a reader of the stored format does.
    int g = d[0];
    while (g % 5 == 0 || g % 7 == 0) ++g;
    // After the loop above, g shares no factor with 35, so stepping by g visits all 35 slots
    // behind d[0] without repeats. The salt takes steps 32 to 35. For d[0] = 196, a multiple of 7,
    // g becomes 197 and the salt bytes, lowest first, are d[5], d[27], d[14] and d[1].
    int h = g * 32;
    uint32_t salt = 0;
    for (int k = 0; k < 4; ++k, h += g) salt |= uint32_t(d[h % 35 + 1]) << (8 * k);
    EXPECT_EQ(1u, salt & 1u);
    uint8_t again[DIGEST_SIZE];
    digest_make_with_salt(again, "abc", 3, "", 0, false, salt);
    EXPECT_EQ(0, std::memcmp(again, d, DIGEST_SIZE));
  }
}

}  // namespace
