// Bit-trie pages against a model: the first differing bit (keys read as going on with 1
// bits), keys built from values in value order, and one leaf page taking random
// insertions and removals of byte-string keys (many of them prefixes of one another)
// until full and back, with every node check holding, the entries in the model's order
// and every search, of present and absent keys, at the model's position. Damaged node
// arrays are refused by the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/trie_page.h"
#include "btree_test_support.h"

namespace trie_page_test {

namespace {

using namespace btree_test;

// Byte strings ordered as the trie orders keys: compared as if padded with 0xFF.
int padded_compare(const std::string& a, const std::string& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = i < a.size() ? uint8_t(a[i]) : 0xFF;
    uint8_t y = i < b.size() ? uint8_t(b[i]) : 0xFF;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

TEST(TrieKeyTest, FirstDifferingBitTable) {
  struct Case {
    std::string a, b;
    int a_has_one;
    uint32_t bit;
  };
  const Case cases[] = {
      {std::string("\x80", 1), std::string("\x00", 1), 1, 0},
      {std::string("\x00", 1), std::string("\x80", 1), 0, 0},
      {std::string("\x80", 1), "", 0, 1},  // the empty key reads as 1 bits
      {"ab", "ac", 0, 15},       // 0x62 against 0x63: bit 7 of byte 1
      {"ab", "ab", 0, 16},       // equal: the length in bits
      {"ab", "abc", 1, 16},      // 'c' 0x63 has a 0 bit at once: the shorter has the 1
      {"ab", "ab\xff\xfe", 1, 31},
      {"ab\xff", "ab", 0, 24},   // equal after padding: the longer length
      {std::string("\x7f", 1), std::string("\x7f\x00", 2), 1, 8},
  };
  for (const Case& c : cases) {
    uint32_t bit = 0;
    int r = trie_first_diff_bit(reinterpret_cast<const uint8_t*>(c.a.data()), uint32_t(c.a.size()),
                                reinterpret_cast<const uint8_t*>(c.b.data()), uint32_t(c.b.size()), &bit);
    EXPECT_EQ(r, c.a_has_one) << c.a << " / " << c.b;
    EXPECT_EQ(bit, c.bit) << c.a << " / " << c.b;
  }
}

TEST(TrieKeyTest, KeysFromValuesSortInValueOrder) {
  BtreeIndex index;
  describe_index(&index, KeyKind::IntDescStr, 4096);
  std::mt19937 rng(4);
  struct Built {
    Key key;
    std::string bytes;
  };
  std::vector<Built> all;
  for (int i = 0; i < 400; ++i) {
    Key k{Col{false, int64_t(rng() % 7) - 3, {}}, Col{rng() % 10 == 0, 0, std::string(rng() % 5, char('a' + rng() % 3))}};
    KeyNodes nodes;
    nodes.set(index, k);
    TrieSearchKey t;
    BtreeRowId row{100 + uint32_t(i), uint8_t(i)};
    trie_key_build(&t, &index, nodes.data(), nodes.size(), &row, 0);
    EXPECT_EQ(bool(t.flags & TRIE_KEY_HAS_NULL), k[1].null);
    EXPECT_EQ(t.length, t.key_part + 6);
    all.push_back({k, std::string(reinterpret_cast<char*>(t.bytes), t.key_part)});
  }
  KeyOrder order{KeyKind::IntDescStr};
  for (const Built& a : all)
    for (const Built& b : all) {
      int want = order(a.key, b.key);
      int got = padded_compare(a.bytes, b.bytes);
      ASSERT_EQ(want, got) << a.key[0].i << "," << a.key[1].s << " vs " << b.key[0].i << "," << b.key[1].s;
    }
  // A unique index without NULL columns keeps no row id; a search key ends with its
  // terminator.
  index.unique = true;
  KeyNodes nodes;
  nodes.set(index, Key{Col{false, 1, {}}, Col{false, 0, "ab"}});
  TrieSearchKey t;
  BtreeRowId row{7, 7};
  trie_key_build(&t, &index, nodes.data(), nodes.size(), &row, 0);
  EXPECT_EQ(t.length, t.key_part + 1);
  trie_key_build(&t, &index, nodes.data(), 1, nullptr, TRIE_TERMINATE_PAST);
  EXPECT_EQ(t.bytes[t.length - 1], TRIE_TERMINATE_PAST);
}

// A leaf's entries name model rows; their keys come from the model.
class ModelKeys final : public TrieKeySource {
 public:
  std::map<uint32_t, std::string> keys;  // row page -> key
  int entry_key(const uint8_t* page, uint32_t i, uint8_t* buffer, uint32_t capacity) override {
    auto it = keys.find(trie_leaf_row(page, i).page);
    if (it == keys.end()) return -1;
    uint32_t n = std::min<uint32_t>(capacity, uint32_t(it->second.size()));
    std::memcpy(buffer, it->second.data(), n);
    return int(n);
  }
};

class TrieLeafModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(TrieLeafModel, RandomInsertionsAndRemovalsKeepTheModelsOrder) {
  const uint32_t page_size = GetParam();
  std::vector<uint8_t> page(page_size, 0);
  btree_put32(page.data(), 77);
  trie_page_format(page.data(), page_size, BTREE_LEAF | BTREE_ROOT, 700, 0);
  ModelKeys keys;
  std::map<std::string, uint32_t, bool (*)(const std::string&, const std::string&)> model(
      [](const std::string& a, const std::string& b) { return padded_compare(a, b) < 0; });
  std::mt19937 rng(page_size);
  uint32_t next_row = 1;
  auto random_key = [&] {
    // Short keys over a small alphabet, with 0xFF and 0x00 bytes: prefixes, and keys
    // equal after padding, are common.
    static const uint8_t alphabet[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff, 'a', 'b'};
    std::string s;
    size_t n = 1 + rng() % 5;
    for (size_t i = 0; i < n; ++i) s.push_back(char(alphabet[rng() % 8]));
    return s;
  };
  auto verify = [&](const char* what) {
    ASSERT_EQ(trie_check_nodes(page.data(), page_size), 1) << what;
    ASSERT_EQ(trie_count(page.data()), model.size()) << what;
    uint32_t i = 0;
    for (auto& [k, row] : model) {
      ASSERT_EQ(trie_leaf_row(page.data(), i).page, row) << what << " entry " << i;
      ++i;
    }
  };
  auto search = [&](const std::string& k) {
    TriePagePos pos;
    EXPECT_EQ(trie_page_search(page.data(), page_size, reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()),
                               &keys, &pos),
              1);
    return pos;
  };
  uint32_t grew = 0;
  for (int round = 0; round < 6; ++round) {
    // Fill up, then empty most of it.
    while (trie_page_has_room(page.data())) {
      std::string k = random_key();
      if (model.count(k)) continue;
      TriePagePos pos = search(k);
      auto lb = model.lower_bound(k);
      ASSERT_EQ(pos.position, uint32_t(std::distance(model.begin(), lb))) << "insert position";
      uint8_t entry[TRIE_LEAF_ENTRY];
      btree_put32(entry, next_row);
      entry[4] = 1;
      ASSERT_EQ(trie_node_insert(page.data(), pos, entry), pos.position);
      keys.keys[next_row] = k;
      model.emplace(k, next_row++);
      ++grew;
      if (model.size() % 37 == 0) verify("growing");
      if (HasFailure()) return;
      if (model.size() >= 250) break;  // the alphabet runs out of new keys near there
    }
    verify("full");
    // Present keys are found exactly (the out bit at their length).
    for (auto& [k, row] : model) {
      TriePagePos pos = search(k);
      ASSERT_LT(pos.position, trie_count(page.data()));
      EXPECT_EQ(trie_leaf_row(page.data(), pos.position).page, row);
      EXPECT_GE(pos.bit, 8 * k.size());
    }
    size_t keep = rng() % 20;
    while (model.size() > keep) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      TriePagePos pos = search(it->first);
      trie_entry_remove(page.data(), pos.position);
      keys.keys.erase(it->second);
      model.erase(it);
      if (model.size() % 29 == 0) verify("shrinking");
      if (HasFailure()) return;
    }
    verify("shrunk");
  }
  EXPECT_GT(grew, 600u);
  // A damaged node (a left size of 0) fails the check; a count beyond the page fails the
  // soundness check.
  while (model.size() < 8) {
    std::string k = random_key();
    if (model.count(k)) continue;
    TriePagePos pos = search(k);
    uint8_t entry[TRIE_LEAF_ENTRY] = {uint8_t(next_row), 0, 0, 0, 1};
    trie_node_insert(page.data(), pos, entry);
    keys.keys[next_row] = k;
    model.emplace(k, next_row++);
  }
  std::vector<uint8_t> bad = page;
  const uint32_t base = trie_key_offset(bad.data()) - 4 * (trie_count(bad.data()) - 1);
  btree_put16(bad.data() + base + 2, 0);
  EXPECT_EQ(trie_check_nodes(bad.data(), page_size), 0);
  bad = page;
  btree_put16(bad.data() + 6, 0xfff0);
  EXPECT_EQ(trie_check_nodes(bad.data(), page_size), 0);
  TriePagePos pos;
  EXPECT_EQ(trie_page_search(bad.data(), page_size, bad.data(), 4, &keys, &pos), 0);
}

// Random bytes written over a sound page's header and node array: the checks refuse the
// page or the search stays inside it (the sanitizer builds watch every read).
TEST(TrieDamagedPage, RandomDamageIsRefusedOrReadInBounds) {
  const uint32_t page_size = 1024;
  std::vector<uint8_t> page(page_size, 0);
  btree_put32(page.data(), 9);
  trie_page_format(page.data(), page_size, BTREE_LEAF, 700, 0);
  ModelKeys keys;
  std::mt19937 rng(77);
  std::vector<std::string> present;
  for (uint32_t row = 1; trie_page_has_room(page.data()) && row < 90; ++row) {
    std::string k = std::to_string(rng() % 100000);
    bool dup = false;
    for (auto& p : present) dup = dup || padded_compare(p, k) == 0;
    if (dup) continue;
    TriePagePos pos;
    ASSERT_EQ(trie_page_search(page.data(), page_size, reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()),
                               &keys, &pos), 1);
    uint8_t entry[TRIE_LEAF_ENTRY] = {uint8_t(row), 0, 0, 0, 1};
    trie_node_insert(page.data(), pos, entry);
    keys.keys[row] = k;
    present.push_back(k);
  }
  ASSERT_EQ(trie_check_nodes(page.data(), page_size), 1);
  uint32_t refused = 0, searched = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = page;
    const uint32_t node_start = trie_key_offset(bad.data()) - 4 * (trie_count(bad.data()) - 1);
    for (int j = 0; j < 1 + int(rng() % 3); ++j) {
      // A header byte, or a byte of the node array.
      const uint32_t at = rng() % 2 == 0 ? 4 + rng() % 22 : node_start + rng() % (page_size - node_start);
      bad[at] = uint8_t(rng());
    }
    if (trie_check_nodes(bad.data(), page_size) != 1) {
      ++refused;
      // The search checks what it walks: it may answer a position or refuse, never read out.
    }
    const std::string& k = present[rng() % present.size()];
    TriePagePos pos;
    if (trie_page_search(bad.data(), page_size, reinterpret_cast<const uint8_t*>(k.data()), uint32_t(k.size()),
                         &keys, &pos) == 1) {
      ++searched;
      EXPECT_LE(pos.position, trie_count(bad.data()));
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(searched, 0u);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, TrieLeafModel, ::testing::Values(1024u, 4096u));

}  // namespace

}  // namespace trie_page_test
