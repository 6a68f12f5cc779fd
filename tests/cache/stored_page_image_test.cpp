// Stored page images: the compact form, the expansion stream (checked against an independent
// writer of the format in page_image_oracle.py) and the loading of stored images, including
// images of length 0 and of a whole page and streams that overrun.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cache_test_support.h"
#include "cache/page_header.h"
#include "cache/stored_page_image.h"
#include "db_page_ops.h"

namespace stored_page_image_test {

namespace {

constexpr uint32_t PAGE = 4096;

using cache_test::fatal_code_of;

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string oracle_path() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/page_image_oracle.py";
}

TEST(StoredPageImage, StreamsOfAnIndependentWriterExpandToTheirPages) {
  std::string cmd = "python3 '" + oracle_path() + "' 20261214 100 " + std::to_string(PAGE) + " " +
                    std::to_string(PAGE_IMAGE_LITERAL_SEED);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string line;
  int pages = 0;
  char chunk[65536];
  std::string all;
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) all.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0);
  size_t at = 0;
  while (at < all.size()) {
    size_t eol = all.find('\n', at);
    if (eol == std::string::npos) eol = all.size();
    line = all.substr(at, eol - at);
    at = eol + 1;
    if (line.empty()) continue;
    size_t space = line.find(' ');
    std::vector<uint8_t> expected = from_hex(line.substr(0, space));
    std::vector<uint8_t> stream = from_hex(line.substr(space + 1));
    ASSERT_EQ(expected.size(), PAGE);
    ASSERT_LT(stream.size(), PAGE);
    SCOPED_TRACE(pages);
    // As a compressed file's reader does: the image at the start of the page buffer.
    std::vector<uint8_t> page(PAGE, 0xEE);
    std::memcpy(page.data(), stream.data(), stream.size());
    page_load_stored_image(PAGE, page.data(), 0, static_cast<uint32_t>(stream.size()), 1000 + pages, true);
    EXPECT_EQ(page, expected);
    // And the compact form of the page is what the stream held.
    std::vector<uint8_t> compact = expected;
    uint32_t length = page_compact(PAGE, compact.data());
    std::vector<uint8_t> out(PAGE);
    uint8_t* end = page_expand_image(out.data(), stream.data(), stream.data() + stream.size(), out.data() + PAGE);
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(static_cast<uint32_t>(end - out.data()), length);
    EXPECT_EQ(0, std::memcmp(out.data(), compact.data(), length));
    ++pages;
  }
  EXPECT_EQ(pages, 100);
}

TEST(StoredPageImage, HandMadeStreamsOfEachControlForm) {
  const uint8_t s = PAGE_IMAGE_LITERAL_SEED;
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    std::vector<uint8_t> expected;  // empty: the expansion fails
  } cases[] = {
      // "AB": A ^ s, then r = s + 'A'.
      {"literal run", {0x02, static_cast<uint8_t>('A' ^ s), static_cast<uint8_t>('B' ^ static_cast<uint8_t>(s + 'A'))},
       {'A', 'B'}},
      // A second run starts its running byte one higher.
      {"two runs", {0x01, static_cast<uint8_t>('x' ^ s), 0x01, static_cast<uint8_t>('y' ^ static_cast<uint8_t>(s + 1))},
       {'x', 'y'}},
      // One-byte reference: length 3, distance 3 + 0 -> repeats "abc".
      {"one-byte reference",
       {0x03, static_cast<uint8_t>('a' ^ s), static_cast<uint8_t>('b' ^ static_cast<uint8_t>(s + 'a')),
        static_cast<uint8_t>('c' ^ static_cast<uint8_t>(s + 'a' + 'b')), 0x40},
       {'a', 'b', 'c', 'a', 'b', 'c'}},
      // Two-byte reference, short distance form: distance 1, length 5 (overlapping copy).
      {"overlapping two-byte reference", {0x01, static_cast<uint8_t>('z' ^ s), 0xC2, 0x02},
       {'z', 'z', 'z', 'z', 'z', 'z'}},
      // Two-byte reference, long distance form: distance 2, length 4.
      {"long-distance form", {0x02, static_cast<uint8_t>('p' ^ s), static_cast<uint8_t>('q' ^ static_cast<uint8_t>(s + 'p')), 0x82, 0x02},
       {'p', 'q', 'p', 'q', 'p', 'q'}},
      {"reference before the output", {0x01, static_cast<uint8_t>('z' ^ s), 0xC4, 0x00}, {}},
      {"reference of distance 0", {0x01, static_cast<uint8_t>('z' ^ s), 0xC0, 0x00}, {}},
      {"reference without its second byte", {0x01, static_cast<uint8_t>('z' ^ s), 0xC2}, {}},
      {"run longer than the input", {0x05, 1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(64, 0);
    uint8_t* end = page_expand_image(out.data(), c.stream.data(), c.stream.data() + c.stream.size(), out.data() + out.size());
    if (c.expected.empty()) {
      EXPECT_EQ(end, nullptr);
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(out.data(), end), c.expected);
  }
  // Output bounded by its end: a reference of 300 bytes into a 64-byte buffer fails.
  std::vector<uint8_t> big = {0x01, static_cast<uint8_t>('z' ^ s), 0xC3, 0xFF};
  std::vector<uint8_t> out(64);
  EXPECT_EQ(page_expand_image(out.data(), big.data(), big.data() + big.size(), out.data() + out.size()), nullptr);
}

TEST(StoredPageImage, EmptyWholeAndOverrunningImages) {
  // Length 0: an empty row page of the file.
  std::vector<uint8_t> page(PAGE, 0xCC);
  page_load_stored_image(PAGE, page.data(), 0x10000000, 0, 77, true);
  EXPECT_EQ(page_number(page.data()), 0x1000004Du);
  EXPECT_EQ(page_type(page.data()), PAGE_TYPE_ROW);
  EXPECT_FALSE(page_has_flag(page.data(), PAGE_FLAG_ALT));
  EXPECT_EQ(page_count(page.data()), 0);
  EXPECT_EQ(page_area(page.data()), PAGE - PAGE_HEADER_SIZE);
  // Length P: the page as stored.
  std::vector<uint8_t> whole(PAGE);
  std::mt19937 rng(5);
  for (auto& b : whole) b = static_cast<uint8_t>(rng());
  page_set_type_word(whole.data(), PAGE_TYPE_INDEX);
  page = whole;
  page_load_stored_image(PAGE, page.data(), 0, PAGE, 9, true);
  EXPECT_EQ(page, whole);
  // A stream whose output would overtake its unread input: 201200. The image (3000 bytes at
  // the end of the page) is one literal and then references of 259 bytes each, which grow
  // the output far faster than they consume the input.
  std::vector<uint8_t> bad(PAGE, 0);
  std::vector<uint8_t> stream = {0x01, 0x41};
  while (stream.size() < 3000) {
    stream.push_back(0xC3);  // distance 1, length 256 + n + 3
    stream.push_back(0x00);
  }
  std::memcpy(bad.data(), stream.data(), stream.size());
  EXPECT_EQ(fatal_code_of([&] { page_load_stored_image(PAGE, bad.data(), 0, 3000, 3, true); }), CHECK_IMAGE_EXPANSION);
  // A stream that expands to something other than a compacted page of its kind: 201200.
  std::vector<uint8_t> odd(PAGE, 0);
  std::vector<uint8_t> lit = {0x00};
  for (int i = 0; i < 30; ++i) lit.push_back(0);
  std::memcpy(odd.data(), lit.data(), lit.size());
  EXPECT_EQ(fatal_code_of([&] { page_load_stored_image(PAGE, odd.data(), 0, static_cast<uint32_t>(lit.size()), 3, true); }),
            CHECK_IMAGE_EXPANSION);
}

TEST(StoredPageImage, CompactAndUncompactRoundTripEveryKind) {
  struct Case {
    const char* what;
    uint16_t type_word;
    uint16_t count;
    uint16_t area;
    uint32_t front;  // expected front area length
    uint32_t data;   // expected data start
  } cases[] = {
      {"row page", PAGE_TYPE_ROW, 10, 3000, 40, 3020},
      {"free-list page", PAGE_TYPE_FREE_LIST, 12, PAGE - 20, 68, PAGE},
      {"b-tree page", PAGE_TYPE_INDEX, 5, 1000, 92, 1020},
      {"b-tree page, wide children", PAGE_TYPE_INDEX | PAGE_FLAG_WIDE_CHILD, 5, 1000, 68, 1020},
      {"bit-trie page", PAGE_TYPE_INDEX | 0x200, 6, 2000, 52, 1980},
      {"bit-trie page, wide", PAGE_TYPE_INDEX | 0x200 | PAGE_FLAG_WIDE_CHILD, 6, 2000, 58, 1980},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> page(PAGE);
    std::mt19937 rng(c.count);
    for (auto& b : page) b = static_cast<uint8_t>(rng());
    PageHeader h{123, c.type_word, c.count, c.area, 0, 0, 0};
    page_header_encode(page.data(), h);
    uint32_t front = 0, data = 0;
    ASSERT_TRUE(page_compact_bounds(page.data(), PAGE, &front, &data));
    EXPECT_EQ(front, c.front);
    EXPECT_EQ(data, c.data);
    std::vector<uint8_t> compact = page;
    uint32_t length = page_compact(PAGE, compact.data());
    EXPECT_EQ(length, front + PAGE - data);
    EXPECT_EQ(0, std::memcmp(compact.data(), page.data(), front));
    EXPECT_EQ(0, std::memcmp(compact.data() + front, page.data() + data, PAGE - data));
    ASSERT_TRUE(page_uncompact(PAGE, compact.data()));
    std::vector<uint8_t> expected = page;
    std::fill(expected.begin() + front, expected.begin() + data, 0);
    EXPECT_EQ(compact, expected);
  }
  // Kinds that are not compacted, and counts that do not fit the page.
  std::vector<uint8_t> page(PAGE, 0);
  page_header_encode(page.data(), PageHeader{1, PAGE_TYPE_DIRECTORY, 3, 100, 0, 0, 0});
  EXPECT_EQ(page_compact(PAGE, page.data()), PAGE);
  page_header_encode(page.data(), PageHeader{1, PAGE_TYPE_INDEX | 0x200, 0, 100, 0, 0, 0});
  EXPECT_EQ(page_compact(PAGE, page.data()), PAGE);
  page_header_encode(page.data(), PageHeader{1, PAGE_TYPE_ROW, 3000, 100, 0, 0, 0});
  EXPECT_EQ(page_compact(PAGE, page.data()), PAGE);
  EXPECT_FALSE(page_uncompact(PAGE, page.data()));
}

}  // namespace

}  // namespace stored_page_image_test
