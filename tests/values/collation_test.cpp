#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "values/collation.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// A single-byte collation from the identity order, letters folded.
Collation folded() {
  Collation c;
  cpt_init(&c);
  cpt_build_case_tables(&c, nullptr, true, true);
  return c;
}

// A double-byte collation: bytes 0x81 to 0x9F lead one trail byte, and lead 0x81 sorts
// with 'B' (so a one-byte 'B' and a two-byte 0x81 xx share their lead sort value).
Collation double_byte() {
  Collation c;
  cpt_init(&c);
  uint8_t order[256];
  for (int b = 0; b < 256; ++b) order[b] = uint8_t(b);
  order[0x81] = 'B';
  cpt_build_case_tables(&c, order, false, true);
  for (int b = 0x81; b <= 0x9F; ++b) c.class_bits[b] |= 1;
  cpt_finish(&c, false);
  return c;
}

struct CompareCase {
  const char* a;
  const char* b;
  size_t n;  // 0: NUL-terminated form
  int expected;
};

void check(const Collation& c, const CompareCase& k) {
  auto* a = reinterpret_cast<const uint8_t*>(k.a);
  auto* b = reinterpret_cast<const uint8_t*>(k.b);
  int got = k.n == 0 ? c.compare(&c, a, b) : c.compare_n(&c, a, b, k.n);
  EXPECT_EQ(sign(got), k.expected) << k.a << " vs " << k.b << " n=" << k.n;
  int back = k.n == 0 ? c.compare(&c, b, a) : c.compare_n(&c, b, a, k.n);
  EXPECT_EQ(sign(back), -k.expected) << "antisymmetry";
}

TEST(Collation, SingleByteCases) {
  Collation c = folded();
  EXPECT_EQ(c.multi_byte, 0);
  EXPECT_EQ(c.case_insensitive, 1);
  EXPECT_EQ(c.sort_table, c.collation_map);
  const CompareCase cases[] = {
      {"ABC", "abc", 0, 0},  {"abc", "abd", 0, -1}, {"abc", "ab", 0, 1},
      {"", "", 0, 0},        {"abcX", "ABCy", 3, 0}, {"abcX", "ABCy", 4, -1},
      {"Zeta", "alpha", 0, 1}, {"a", "a\0b", 0, 0},
  };
  for (const auto& k : cases) check(c, k);

  // Without the collation map the order table is case-sensitive.
  Collation s;
  cpt_init(&s);
  cpt_build_case_tables(&s, nullptr, false, true);
  EXPECT_EQ(s.case_insensitive, 0);
  check(s, {"ABC", "abc", 0, -1});
  EXPECT_EQ(s.lowest_byte, 1);
  EXPECT_EQ(s.highest_byte, 255);
}

TEST(Collation, MultiByteCases) {
  Collation c = double_byte();
  EXPECT_EQ(c.multi_byte, 1);
  const CompareCase cases[] = {
      {"\x81\x40", "\x81\x40", 0, 0},
      {"\x81\x40", "\x81\x41", 0, -1},   // trail bytes by raw value
      {"B", "\x81\x40", 0, -1},          // same lead sort value: the longer sorts higher
      {"Bz", "\x81\x40", 0, -1},
      {"A", "\x81\x40", 0, -1},          // lead sort values first
      {"C", "\x81\x40", 0, 1},
      {"x\x81\x40y", "x\x81\x40z", 3, 0},
      {"x\x81\x40y", "x\x81\x40z", 4, -1},
      {"\x81", "\x81\x40", 0, -1},       // a character cut short by the end
      {"\x81\x40", "\x81\x40", 1, 0},    // a bound inside a character
  };
  for (const auto& k : cases) check(c, k);
  const uint8_t text[] = {'a', 0x81, 0x40, 0x9F, 0x61, 'b'};
  EXPECT_EQ(cpt_char_count(&c, text, sizeof text), 4u);
}

TEST(Collation, MapStringLeavesTrailBytes) {
  Collation c = double_byte();
  // The trail byte 0x61 ('a') must not change to 'A'.
  uint8_t text[] = {'a', 0x81, 'a', 'b', 0};
  cpt_map_string(&c, text, c.upper_map);
  const uint8_t expected[] = {'A', 0x81, 'a', 'B', 0};
  EXPECT_EQ(std::memcmp(text, expected, sizeof text), 0);
}

TEST(Collation, ImagesAndTexts) {
  uint8_t image[CPT_IMAGE_SIZE];
  for (int b = 0; b < 256; ++b) {
    image[b] = uint8_t(255 - b);  // reversed order
    image[256 + b] = uint8_t(255 - b);
    image[512 + b] = uint8_t(b);
    image[768 + b] = uint8_t(b);
    image[1024 + b] = 0;
  }
  image[1024 + 0xE0] = 2 | CPT_CLASS_LETTER;
  Collation c;
  cpt_init(&c);
  cpt_load_image(&c, image, false);
  EXPECT_EQ(c.multi_byte, 1);
  EXPECT_EQ(c.lowest_byte, 255);
  EXPECT_EQ(c.highest_byte, 1);
  check(c, {"\xE0\x41\x42", "\xE0\x41\x43", 0, -1});
  cpt_load_short_image(&c, image, false);
  EXPECT_EQ(c.multi_byte, 0);
  EXPECT_EQ(c.class_bits[' '], CPT_CLASS_BLANK);
  EXPECT_EQ(c.class_bits['7'], CPT_CLASS_DIGIT);
  EXPECT_EQ(c.class_bits['q'], CPT_CLASS_LETTER);
  check(c, {"a", "b", 0, 1});

  const char* texts[5] = {"one", "two", "three", "four", ""};
  const size_t lengths[5] = {3, 3, 5, 4, 0};
  ASSERT_TRUE(cpt_set_texts(&c, texts, lengths));
  EXPECT_STREQ(c.texts[2], "three");
  EXPECT_EQ(c.texts[4], nullptr);
  ASSERT_TRUE(cpt_set_texts(&c, texts, lengths));  // replacing frees the old copies
  cpt_free(&c);
  EXPECT_EQ(c.texts[0], nullptr);
}

}  // namespace
