// Writes the seed corpora of the row-page and index-page fuzz targets (tests/fuzz) from pages
// the engine itself wrote: rows inserted through the row layer, trees laid out through the
// leaf insertion. Run by hand when the page formats change:
//   ROWAN_FUZZ_SEED_DIR=tests/fuzz/corpus build/release/tests/test_access
//     --gtest_also_run_disabled_tests --gtest_filter='FuzzSeeds*'  (one command line)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "access/btree_test_support.h"
#include "access/row_test_support.h"

namespace fuzz_seed_writer_test {

// Gives an empty string when the variable is unset, which both tests take as the signal to skip.
std::string seed_dir(const char* target) {
  const char* base = std::getenv("ROWAN_FUZZ_SEED_DIR");
  return base == nullptr ? std::string() : std::string(base) + "/" + target;
}

// Writes one seed as the head bytes followed by the page. The directory must already exist, since
// ofstream does not create it. A page of zeros alone leaves just the head.
void write_seed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& head,
                const uint8_t* page, size_t size) {
  std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // Trailing zero bytes are what the target fills in anyway.
  while (size > 0 && page[size - 1] == 0) --size;
  f.write(reinterpret_cast<const char*>(page), static_cast<std::streamsize>(size));
}

// A suite cannot mix TEST and TEST_F, so the row test gets its own name, which the FuzzSeeds*
// filter still matches.
class FuzzSeedsRows : public row_test::RowTableTest {};

TEST_F(FuzzSeedsRows, DISABLED_WriteRowPages) {
  const std::string dir = seed_dir("row_page");
  if (dir.empty()) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  make_layout(3);
  start_cache(128);
  store_test::in_task([&] {
    open_table(true);
    std::vector<RowLocator> rows;
    const size_t lengths[] = {0, 1, 10, 30, 200, 250};
    for (size_t i = 0; i < 24; ++i) {
      row_test::RowValues v;
      // Every third row lacks its middle column. Row 3, for example, has 30 bytes of 'd', no
      // middle value and 250 bytes of 'z'.
      v.present = {true, i % 3 != 0, true};
      v.bytes = {std::string(lengths[i % 6], char('a' + i)), std::string(i, 'x'), std::string(lengths[(i + 2) % 6], 'z')};
      rows.push_back(insert(v));
    }
    // Holes in the slot table, and a page with one slot left.
    rowpg_remove_pieces(&rows[1], ts_, &layout_, true);
    rowpg_remove_pieces(&rows[4], ts_, &layout_, true);
    std::vector<uint32_t> pages;
    for (const auto& r : rows) pages.push_back(r.page);
    // Several rows can share a page. unique drops only adjacent repeats, so the sort has to come
    // first for each page to be written once.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    // The head is the page size as a power of two less 10, so 1024-byte pages give 0.
    const uint8_t size_code = static_cast<uint8_t>(store_test::SHIFT - 10);
    for (uint32_t page : pages) {
      const std::vector<uint8_t> bytes = cache_test::cached_page(cache_, store_test::DB, page);
      write_seed(dir, "table-page-" + std::to_string(page), {size_code}, bytes.data(), bytes.size());
    }
    close_table();
  });
  stop_cache();
}

TEST(FuzzSeeds, DISABLED_WriteIndexPages) {
  using namespace btree_test;
  const std::string dir = seed_dir("index_page");
  if (dir.empty()) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  struct Case {
    uint32_t shift;
    KeyKind kind;
    uint8_t kind_code;
    bool wide;
  };
  const Case cases[] = {{10, KeyKind::Int, 0, false}, {10, KeyKind::Str, 1, false}, {12, KeyKind::IntDescStr, 2, false},
                        {12, KeyKind::Dec, 3, true},  {13, KeyKind::Str, 1, true},  {13, KeyKind::Int, 0, true}};
  for (const Case& c : cases) {
    BtreeFile file(c.shift, 16, 16);
    BtreeIndex index;
    describe_index(&index, c.kind, 1u << c.shift);
    if (c.wide) index.wide = true;
    cache_test::in_task([&] {
      std::vector<Entry> entries;
      for (int i = 0; i < 60; ++i) {
        Key key;
        for (uint32_t k = 0; k < index.key_columns; ++k) {
          Col col;
          // Entry 0 is NULL in every key column.
          col.null = i == 0;
          // The first column of IntDescStr falls by one every four entries (1000 for 0 to 3, 999
          // for 4 to 7), so the string column has ties to decide. Other integers run from -500 to
          // 1683.
          col.i = (c.kind == KeyKind::IntDescStr && k == 0) ? 1000 - i / 4 : i * 37 - 500;
          // Lengths cycle through 0 to 12, so entries 13, 26, 39 and 52 have empty strings.
          col.s = std::string(i % 13, char('a' + i / 3));
          key.push_back(col);
        }
        entries.push_back(Entry{key, BtreeRowId{uint32_t(100 + i), uint8_t(i % 7)}});
      }
      KeyOrder order{c.kind};
      // Equal keys keep their generation order, in which the first row id field rises.
      std::stable_sort(entries.begin(), entries.end(),
                       [&](const Entry& a, const Entry& b) { return order(a.key, b.key) < 0; });
      std::vector<uint32_t> leaves = build_tree(&index, &file, entries, 20);
      // If the root is already in the list, its file is just rewritten with the same bytes.
      leaves.push_back(index.root);
      // Bits 0 to 2 hold the page size code, bits 3 and 4 the key kind, bit 5 the wide flag. The
      // Dec case gives 2 | 24 | 32 = 0x3A.
      const uint8_t mode = static_cast<uint8_t>((c.shift - 10) | (c.kind_code << 3) | (c.wide ? 0x20 : 0));
      // Search value: flags byte, then an integer of 300 / the string bytes "eeee".
      const std::vector<uint8_t> head = {mode, 0x14, 0x2C, 0x01, 0x00, 0x00, 'e', 'e', 'e', 'e'};
      for (uint32_t page : leaves) {
        PageReadGuard g = page_cache()->fix_read(DB, page);
        write_seed(dir, "tree-" + std::to_string(c.shift) + "-" + std::to_string(c.kind_code) + "-page-" +
                            std::to_string(page),
                   head, g.data(), index.page_size);
      }
    });
  }
}

}  // namespace fuzz_seed_writer_test
