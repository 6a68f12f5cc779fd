// Index keys of packed decimals: memcmp order must be numeric order (property test over
// random values of every sign, length and exponent that a key can order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "values/packed_decimal.h"

namespace decimal_key_test {

namespace {

struct Value {
  std::vector<uint8_t> bytes;
};

// A random normal value; top digit position E + n below 128 (magnitude below 10^126),
// the range in which the key's first byte orders magnitudes.
std::vector<uint8_t> random_value(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 99);
  const int kind = pick(rng);
  if (kind < 3) return {0, 0x81};
  const int n = 1 + int(rng() % (kind < 50 ? 4 : 20));
  int e = 1 + int(rng() % 126);
  if (e + n >= 128) e = 127 - n;
  std::vector<uint8_t> v = {uint8_t(n), uint8_t(((rng() & 1) ? 0x80 : 0) | e)};
  for (int i = 0; i < n; ++i) {
    int d = pick(rng);
    if (kind < 30 && (rng() & 1)) d = (rng() & 1) ? 99 : 0;  // runs that share prefixes
    v.push_back(uint8_t(d));
  }
  if (v[2] == 0) v[2] = 1;
  if (v[1 + n] == 0) v[1 + n] = 1;
  return v;
}

int sign(int x) { return (x > 0) - (x < 0); }

TEST(DecimalKey, MemcmpOrderIsNumericOrder) {
  std::mt19937_64 rng(20261214);
  std::vector<std::vector<uint8_t>> values;
  for (int i = 0; i < 20000; ++i) values.push_back(random_value(rng));
  // Neighbours that differ only in the last digit or in length.
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> v = values[size_t(i)];
    if (v[0] == 0) continue;
    std::vector<uint8_t> longer = v;
    longer.insert(longer.begin() + 2, uint8_t(1 + rng() % 99));
    longer[0] = uint8_t(longer[0] + 1);
    longer[1] = uint8_t(longer[1] - 1);
    if ((longer[1] & 0x7F) >= 1) values.push_back(longer);
  }
  size_t checked = 0;
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    for (size_t j : {i + 1, size_t(rng() % values.size())}) {
      const uint8_t* a = values[i].data();
      const uint8_t* b = values[j].data();
      const int want = sign(dec_compare(a, b));
      uint8_t ka[300], kb[300];
      const size_t la = dec_key_bytes(a, ka, sizeof ka);
      const size_t lb = dec_key_bytes(b, kb, sizeof kb);
      int got = sign(std::memcmp(ka, kb, std::min(la, lb)));
      if (got == 0) got = sign(int(la) - int(lb));
      ASSERT_EQ(got, want) << "variable key, values " << i << " and " << j;
      uint8_t fa[40], fb[40];
      dec_key_encode(a, fa, sizeof fa);
      dec_key_encode(b, fb, sizeof fb);
      ASSERT_EQ(sign(std::memcmp(fa, fb, sizeof fa)), want) << "fixed key, values " << i << " and " << j;
      ++checked;
    }
  }
  EXPECT_GT(checked, 40000u);
}

TEST(DecimalKey, KnownKeys) {
  DecBuffer v;
  uint8_t k[8];
  dec_parse_digits("0", 0, v.get(), 10, nullptr);
  ASSERT_EQ(dec_key_bytes(v.get(), k, sizeof k), 2u);
  EXPECT_EQ(k[0], 0x80);
  EXPECT_EQ(k[1], 0x00);
  dec_parse_digits("1", 0, v.get(), 10, nullptr);  // n 1, byte 0xC0, digit 1
  ASSERT_EQ(dec_key_bytes(v.get(), k, sizeof k), 3u);
  EXPECT_EQ(std::vector<uint8_t>(k, k + 3), (std::vector<uint8_t>{0xC1, 0x81, 0x00}));
  dec_parse_digits("-1", 0, v.get(), 10, nullptr);
  ASSERT_EQ(dec_key_bytes(v.get(), k, sizeof k), 3u);
  EXPECT_EQ(std::vector<uint8_t>(k, k + 3), (std::vector<uint8_t>{0x3E, 0x7E, 0xFF}));
  // A short buffer gets the bytes that fit.
  EXPECT_EQ(dec_key_bytes(v.get(), k, 2), 2u);
  // Fixed width: zero bytes after the digits, all inverted for a negative value.
  ASSERT_EQ(dec_key_encode(v.get(), k, 4), 3u);
  EXPECT_EQ(std::vector<uint8_t>(k, k + 4), (std::vector<uint8_t>{0x3E, 0xFE, 0xFF, 0xFF}));
  DecBuffer a, b;
  dec_parse_digits("10", 0, a.get(), 10, nullptr);
  dec_parse_digits("9.5", 0, b.get(), 10, nullptr);
  uint8_t ka[8], kb[8];
  dec_key_encode(a.get(), ka, 8);
  dec_key_encode(b.get(), kb, 8);
  EXPECT_GT(std::memcmp(ka, kb, 8), 0);
}

}  // namespace

}  // namespace decimal_key_test
