// B-tree pages byte for byte (packed and wide entries, shared keys, the end entry), the
// search answers of the edge cases, the run-continues flag across leaves, the handle
// visitors under leaf changes, and the table check against a table of seeded corruptions
// (which readers must meet as errors, not crashes).
#include <gtest/gtest.h>

#include <functional>

#include "access/btree_entry.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"
#include "cache/database_file.h"
#include "cache/page_io_request.h"

namespace btree_page_test {

namespace {

using namespace btree_test;

constexpr int EXACT = IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL;

class BtreePageTest : public ::testing::Test {
 protected:
  void make(uint32_t shift, KeyKind kind = KeyKind::Int) {
    file_ = std::make_unique<BtreeFile>(shift, 64, 64);
    describe_index(&index_, kind, 1u << shift);
    rows_ = std::make_unique<ModelRows>(kind);
    index_.rows = rows_.get();
  }
  void TearDown() override { file_.reset(); }

  static Key ikey(int64_t v) {
    Col c;
    c.i = v;
    return Key{c};
  }
  int search(const Key& k, BtreeRowId row, IndexSearchPos* pos) {
    KeyNodes nodes;
    nodes.set(index_, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    pos->target = row;
    return btree_search(&index_, &key, pos);
  }
  int insert(const Key& k, BtreeRowId row, bool* equal_found = nullptr) {
    rows_->put(row, k);
    KeyNodes nodes;
    nodes.set(index_, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    if (btree_search_for_update(&index_, &key, &pos, &leaf) == BTREE_CORRUPT) return BTREE_CORRUPT;
    int r = btree_leaf_insert(&index_, &key, &pos, &leaf, false);
    if (equal_found) *equal_found = key.equal_found;
    return r;
  }
  int remove(const Key& k, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(index_, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    if (btree_search_for_update(&index_, &key, &pos, &leaf) != EXACT) return 0;
    return btree_leaf_remove_entry(&index_, &leaf, pos.position);
  }
  std::vector<uint8_t> page_bytes(uint32_t page) {
    PageReadGuard g = page_cache()->fix_read(DB, page);
    return std::vector<uint8_t>(g.data(), g.data() + index_.page_size);
  }
  std::vector<uint8_t> encoded(int64_t v) {
    KeyNodes nodes;
    nodes.set(index_, ikey(v));
    uint8_t buf[8];
    uint32_t n = index_.columns[0].type->key_encode(buf, 4, nodes.at(0));
    return std::vector<uint8_t>(buf, buf + n);
  }

  std::unique_ptr<BtreeFile> file_;
  BtreeIndex index_;
  std::unique_ptr<ModelRows> rows_;
};

TEST_F(BtreePageTest, PackedLeafBytes) {
  make(10);
  cache_test::in_task([&] {
    make_root_leaf(&index_, file_.get());
    IndexSearchPos pos;
    EXPECT_EQ(search(ikey(5), {1, 1}, &pos), IDXPOS_GREATER);
    EXPECT_EQ(pos.position, 0u);
    pos.leaf.release();
    bool eq = true;
    ASSERT_EQ(insert(ikey(5), {7, 3}, &eq), 1);
    EXPECT_FALSE(eq);
    ASSERT_EQ(insert(ikey(5), {8, 1}, &eq), 1);
    EXPECT_TRUE(eq);  // shares the key of its neighbour
    ASSERT_EQ(insert(ikey(2), {9, 0}), 1);
    std::vector<uint8_t> p = page_bytes(index_.root);
    std::vector<uint8_t> k5 = encoded(5), k2 = encoded(2);
    ASSERT_EQ(k5.size(), 4u);
    uint32_t l = 5;  // header byte and four data bytes (no trailing run in these values)
    EXPECT_EQ(btree_get32(&p[0]), index_.root);
    EXPECT_EQ(btree_get16(&p[4]), BTREE_PAGE_TYPE | BTREE_ROOT | BTREE_LEAF);
    EXPECT_EQ(btree_get16(&p[6]), 3u);
    EXPECT_EQ(btree_get16(&p[8]), 1004u - 2 * l);
    EXPECT_EQ(btree_get16(&p[18]), TABLE);
    struct Want {
      uint32_t page;
      uint8_t slot;
      uint32_t offset;
    } want[] = {{9, 0, 1004 - 2 * l}, {7, 3, 1004 - l}, {8, 1, 1004 - l}};
    for (uint32_t i = 0; i < 3; ++i) {
      const uint8_t* e = &p[20 + 8 * i];
      EXPECT_EQ(btree_get32(e), want[i].page) << i;
      uint32_t word = btree_get32(e + 4);
      EXPECT_EQ(word & 0xff, want[i].slot) << i;
      EXPECT_EQ((word >> 8) & 0x7ff, index_.index_id) << i;
      EXPECT_EQ((word >> 19) & 0xfff, want[i].offset) << i;
      EXPECT_EQ(word >> 31, 0u);
    }
    EXPECT_EQ((btree_get32(&p[20 + 24 + 4]) >> 19) & 0xfff, 1004u);  // end entry
    EXPECT_EQ(p[20 + 1004 - 2 * l], 0x80 | 4);
    EXPECT_TRUE(std::equal(k2.begin(), k2.end(), &p[20 + 1004 - 2 * l + 1]));
    EXPECT_EQ(p[20 + 1004 - l], 0x80 | 4);
    EXPECT_TRUE(std::equal(k5.begin(), k5.end(), &p[20 + 1004 - l + 1]));

    // Exact hit; the same key with another row id: first entry after it, key equal.
    EXPECT_EQ(search(ikey(5), {7, 3}, &pos), EXACT);
    EXPECT_EQ(pos.position, 1u);
    EXPECT_EQ(search(ikey(5), {7, 9}, &pos), IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_GREATER);
    EXPECT_EQ(pos.position, 2u);
    EXPECT_EQ(search(ikey(3), {7, 9}, &pos), IDXPOS_GREATER);
    EXPECT_EQ(pos.position, 1u);
    pos.leaf.release();

    // One entry of a run leaves the shared bytes; the last one takes them.
    ASSERT_EQ(remove(ikey(5), {7, 3}), 1);
    p = page_bytes(index_.root);
    EXPECT_EQ(btree_get16(&p[8]), 1004u - 2 * l);
    ASSERT_EQ(remove(ikey(5), {8, 1}), 1);
    p = page_bytes(index_.root);
    EXPECT_EQ(btree_get16(&p[8]), 1004u - l);
    EXPECT_EQ(btree_get16(&p[6]), 1u);
    EXPECT_EQ((btree_get32(&p[20 + 4]) >> 19) & 0xfff, 1004u - l);
    EXPECT_EQ((btree_get32(&p[20 + 8 + 4]) >> 19) & 0xfff, 1004u);
  });
}

TEST_F(BtreePageTest, WideLeafBytesAndPackedLimit) {
  make(13);
  EXPECT_TRUE(index_.wide);
  EXPECT_FALSE(btree_layout_fits(false, 8192));
  EXPECT_TRUE(btree_layout_fits(false, 4096));
  cache_test::in_task([&] {
    make_root_leaf(&index_, file_.get());
    ASSERT_EQ(insert(ikey(1), {7, 3}), 1);
    std::vector<uint8_t> p = page_bytes(index_.root);
    EXPECT_EQ(p[20 + 5], 0);                          // orphan flag
    EXPECT_EQ(btree_get16(&p[20 + 6]), 8172u - 5);    // key offset, 16 bits
    EXPECT_EQ(btree_get16(&p[20 + 8 + 6]), 8172u);    // end entry
    // The same page read with packed entries: 12 bits cannot address it; an error, not
    // offsets cut to 12 bits.
    index_.wide = false;
    IndexSearchPos pos;
    EXPECT_EQ(search(ikey(1), {7, 3}, &pos), BTREE_CORRUPT);
    EXPECT_FALSE(btree_entry_set_key_offset(&p[20], false, 4096));
    EXPECT_TRUE(btree_entry_set_key_offset(&p[20], false, 4095));
  });
}

TEST_F(BtreePageTest, RunContinuesAcrossLeaves) {
  make(10);
  cache_test::in_task([&] {
    std::vector<Entry> entries;
    for (int i = 0; i < 6; ++i) entries.push_back(Entry{ikey(i * 10), BtreeRowId{uint32_t(100 + i), 0}});
    for (auto& e : entries) rows_->put(e.row, e.key);
    std::vector<uint32_t> leaves = build_tree(&index_, file_.get(), entries, 3);
    ASSERT_EQ(leaves.size(), 2u);
    // A key equal to the left leaf's last (20) with a row id above the separator's goes to
    // position 0 of the right leaf.
    ASSERT_EQ(insert(ikey(20), {500, 0}), 1);
    {
      PageReadGuard right = page_cache()->fix_read(DB, leaves[1]);
      ASSERT_EQ(btree_count(right.data()), 4u);
      EXPECT_EQ(btree_entry_row(btree_entry(right.data(), 0)).page, 500u);
    }
    EXPECT_TRUE(btree_flags(page_bytes(leaves[0]).data()) & BTREE_RUN_CONTINUES);
    ASSERT_EQ(remove(ikey(20), {500, 0}), 1);
    EXPECT_FALSE(btree_flags(page_bytes(leaves[0]).data()) & BTREE_RUN_CONTINUES);
  });
}

// A comparison that must read a row it cannot read fails the operation without blaming
// the index page and with no page changed: an insertion at the front of a leaf (its
// comparison with the previous leaf's last key, which decides that leaf's run flag, is
// made before anything is written), a search, and a count of a key run (a failed
// comparison ends the count with an error, it is not counted as equal).
TEST_F(BtreePageTest, AComparisonThatCannotReadItsRowFailsWithNoPageChanged) {
  auto skey = [](const std::string& tail) {
    Col c;
    c.s = "same8byt" + tail;  // the eight stored bytes tie: the rows decide
    return Key{c};
  };
  enum class Op { FrontInsert, Search, CountRun };
  const struct {
    const char* name;
    Op op;
  } cases[] = {{"insertion at the front of the right leaf", Op::FrontInsert},
               {"search", Op::Search},
               {"count of the key run", Op::CountRun}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_.reset();  // one cache at a time
    make(10, KeyKind::Str);
    cache_test::in_task([&] {
      // Keys a a a | a b c: a run of three "a" over the leaves, the left leaf's last of them.
      std::vector<Entry> entries;
      const char* tails[] = {"a", "a", "a", "a", "b", "c"};
      for (int i = 0; i < 6; ++i) entries.push_back(Entry{skey(tails[i]), BtreeRowId{uint32_t(100 + i), 0}});
      for (auto& e : entries) rows_->put(e.row, e.key);
      std::vector<uint32_t> leaves = build_tree(&index_, file_.get(), entries, 3);
      ASSERT_EQ(leaves.size(), 2u);
      KeyNodes nodes;
      nodes.set(index_, skey("a"));
      IndexSearchKey key;
      ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
      const std::vector<uint8_t> left = page_bytes(leaves[0]);
      const std::vector<uint8_t> right = page_bytes(leaves[1]);
      if (c.op == Op::FrontInsert) {
        // Row 102/1, "a": after the left leaf's last entry (row 102/0) by row id, so at
        // position 0 of the right leaf.
        rows_->put({102, 1}, skey("a"));
        IndexSearchPos pos;
        pos.target = {102, 1};
        PageWriteGuard leaf;
        ASSERT_GE(btree_search_for_update(&index_, &key, &pos, &leaf), 0);
        ASSERT_EQ(leaf.page(), leaves[1]);
        ASSERT_EQ(pos.position, 0u);
        // Row 102, the left leaf's last entry, can no longer be read.
        rows_->forget({102, 0});
        EXPECT_EQ(btree_leaf_insert(&index_, &key, &pos, &leaf, false), BTREE_CORRUPT);
      } else if (c.op == Op::Search) {
        for (int i = 0; i < 4; ++i) rows_->forget(entries[i].row);
        IndexSearchPos pos;
        pos.target = {103, 1};
        EXPECT_EQ(btree_search(&index_, &key, &pos), BTREE_CORRUPT);
      } else {
        IndexSearchPos pos;
        pos.target = {0, 0};
        ASSERT_GE(btree_search(&index_, &key, &pos), 0);
        ASSERT_EQ(pos.position, 0u);
        rows_->forget({101, 0});
        PageHandle h;
        cache_handle_init(&h);
        cache_handle_attach(&h, pos.leaf.detach(), static_cast<uint16_t>(pos.position));
        cache_handle_unpin(&h);
        int error = 0;
        EXPECT_LT(btree_count_key_run(&index_, &h, &key, 0, &error), 2u);
        EXPECT_EQ(error, BTREE_CORRUPT);
        cache_handle_release(&h);
      }
      EXPECT_EQ(dbf_damaged_page(DB), 0u) << "an index page was blamed";
      EXPECT_TRUE(page_bytes(leaves[0]) == left) << "the left leaf changed";
      EXPECT_TRUE(page_bytes(leaves[1]) == right) << "the right leaf changed";
    });
  }
}

// Handles on a leaf follow the entries the leaf changes move.
TEST_F(BtreePageTest, VisitorsMoveHandles) {
  make(10);
  index_.handles = btree_cache_handle_notifier();
  cache_test::in_task([&] {
    std::vector<Entry> entries;
    for (int i = 0; i < 9; ++i) entries.push_back(Entry{ikey(i * 10), BtreeRowId{uint32_t(100 + i), 0}});
    for (auto& e : entries) rows_->put(e.row, e.key);
    std::vector<uint32_t> leaves = build_tree(&index_, file_.get(), entries, 3);
    ASSERT_EQ(leaves.size(), 3u);
    PageHandle fwd_last, back_first, fwd_mid, after;
    cache_handle_reference_at(&fwd_last, DB, leaves[1], 2);
    cache_handle_reference_at(&back_first, DB, leaves[1], 0);
    back_first.flags |= HVIS_BACKWARD;
    cache_handle_reference_at(&fwd_mid, DB, leaves[0], 1);
    cache_handle_reference_at(&after, DB, leaves[0], 2);
    // The last entry of the middle leaf goes under a forward handle: next leaf, position 0.
    ASSERT_EQ(remove(ikey(50), {105, 0}), 1);
    EXPECT_EQ(cache_handle_page(&fwd_last), leaves[2]);
    EXPECT_EQ(fwd_last.position, 0u);
    EXPECT_TRUE(fwd_last.flags & HVIS_REMOVED);
    // Entry 0 under a backward handle: previous leaf, position unset.
    ASSERT_EQ(remove(ikey(30), {103, 0}), 1);
    EXPECT_EQ(cache_handle_page(&back_first), leaves[0]);
    EXPECT_EQ(back_first.position, HVIS_POSITION_UNSET);
    EXPECT_TRUE(back_first.flags & HVIS_REMOVED);
    // An insertion at a forward handle's position: it moves up and is flagged.
    ASSERT_EQ(insert(ikey(5), {200, 0}), 1);
    EXPECT_EQ(cache_handle_page(&fwd_mid), leaves[0]);
    EXPECT_EQ(fwd_mid.position, 2u);
    EXPECT_TRUE(fwd_mid.flags & HVIS_INSERTED);
    EXPECT_EQ(after.position, 3u);
    EXPECT_FALSE(after.flags & HVIS_INSERTED);
    for (PageHandle* h : {&fwd_last, &back_first, &fwd_mid, &after}) cache_handle_release(h);
  });
}

// Each seeded corruption is a finding of the table check, and readers meet it as an error
// (or pass it by) without reading outside the page.
TEST_F(BtreePageTest, TableCheckFindsSeededCorruptions) {
  struct Case {
    const char* name;
    int finding;
    std::function<void(BtreeIndex&, const std::vector<uint32_t>&)> corrupt;
  };
  auto patch = [](uint32_t page, const std::function<void(uint8_t*)>& f) {
    PageWriteGuard g = page_cache()->fix_update(DB, page);
    f(g.data());
  };
  const Case cases[] = {
      {"keys out of order in a leaf", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) {
         patch(l[1], [](uint8_t* d) {
           uint32_t k = btree_entry_key_offset(btree_entry(d, 0), false);
           d[20 + k + 1] = 0xff;  // the first key's top byte: now above the others
         });
       }},
      {"entry count one too high", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) {
         patch(l[2], [](uint8_t* d) { btree_put16(d + 6, btree_count(d) + 1); });
       }},
      {"entry count past the page", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) { patch(l[2], [](uint8_t* d) { btree_put16(d + 6, 60000); }); }},
      {"heap start past the page", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) { patch(l[0], [](uint8_t* d) { btree_put16(d + 8, 65000); }); }},
      {"key offset past the keys", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) {
         patch(l[1], [](uint8_t* d) { btree_entry_set_key_offset(btree_entry(d, 1), false, 4095); });
       }},
      {"key length past the page", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) {
         patch(l[3], [](uint8_t* d) {
           uint32_t n = btree_count(d);
           uint32_t k = btree_entry_key_offset(btree_entry(d, n - 1), false);
           d[20 + k] = 0x80 | 0x7f;
         });
       }},
      {"truncated leaf (second half zero)", TCHK_BAD_LEAF,
       [&](BtreeIndex& ix, const std::vector<uint32_t>& l) {
         patch(l[2], [&](uint8_t* d) { std::memset(d + ix.page_size / 2, 0, ix.page_size / 2); });
       }},
      {"child names a zeroed page", TCHK_BAD_INTERNAL,
       [&](BtreeIndex& ix, const std::vector<uint32_t>&) {
         patch(ix.root, [](uint8_t* d) { btree_put32(d + 28 + 12 * 2, 60); });
       }},
      {"child names another leaf", TCHK_BAD_INTERNAL,
       [&](BtreeIndex& ix, const std::vector<uint32_t>& l) {
         patch(ix.root, [&](uint8_t* d) { btree_put32(d + 28 + 12 * 1, l[3]); });
       }},
      {"child names the root", TCHK_BAD_INTERNAL,
       [&](BtreeIndex& ix, const std::vector<uint32_t>&) {
         patch(ix.root, [&](uint8_t* d) { btree_put32(d + 28, ix.root); });
       }},
      {"separators out of order", TCHK_BAD_INTERNAL,
       [&](BtreeIndex& ix, const std::vector<uint32_t>&) {
         patch(ix.root, [](uint8_t* d) {
           uint32_t k = btree_entry_key_offset(btree_entry(d, 0), false);
           d[20 + k + 1] = 0xff;
         });
       }},
      {"separator offset past the page", TCHK_BAD_INTERNAL,
       [&](BtreeIndex& ix, const std::vector<uint32_t>&) {
         patch(ix.root, [](uint8_t* d) { btree_entry_set_key_offset(btree_entry(d, 1), false, 4090); });
       }},
      {"leaf chain skips a leaf", TCHK_BAD_INTERNAL,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) {
         patch(l[1], [&](uint8_t* d) { btree_put32(d + 14, l[3]); });
         patch(l[3], [&](uint8_t* d) { btree_put32(d + 10, l[1]); });
       }},
      {"leaf of another table", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) { patch(l[4], [](uint8_t* d) { btree_put16(d + 18, 9); }); }},
      {"previous link broken", TCHK_BAD_LEAF,
       [&](BtreeIndex&, const std::vector<uint32_t>& l) { patch(l[4], [](uint8_t* d) { btree_put32(d + 10, 0); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(12);
    cache_test::in_task([&] {
      std::vector<Entry> entries;
      for (int i = 0; i < 60; ++i) entries.push_back(Entry{ikey(i), BtreeRowId{uint32_t(100 + i), 1}});
      for (auto& e : entries) rows_->put(e.row, e.key);
      std::vector<uint32_t> leaves = build_tree(&index_, file_.get(), entries, 10);
      ASSERT_EQ(leaves.size(), 6u);
      BtreeCheckResult result;
      ASSERT_EQ(tchk_check_index(&index_, 60, nullptr, &result), TCHK_OK);
      c.corrupt(index_, leaves);
      EXPECT_EQ(tchk_check_index(&index_, 60, nullptr, &result), c.finding);
      // Readers: every search and a full scan each way end without reading off the page.
      for (int v = -1; v <= 61; v += 3) {
        IndexSearchPos pos;
        (void)search(ikey(v), {0, 0}, &pos);
      }
      for (bool backward : {false, true}) {
        IndexScan scan(&index_);
        scan.set_bounds(nullptr, 0, false, nullptr, 0, false);
        BtreeRowId row;
        int r = backward ? scan.last(&row) : scan.first(&row);
        for (int guard = 0; r == ISCAN_ROW && guard < 1000; ++guard) r = backward ? scan.prior(&row) : scan.next(&row);
        EXPECT_NE(r, ISCAN_ROW);
      }
    });
    file_.reset();
  }
}

TEST_F(BtreePageTest, TableCheckCountsEntriesAgainstRows) {
  make(12);
  cache_test::in_task([&] {
    std::vector<Entry> entries;
    for (int i = 0; i < 30; ++i) entries.push_back(Entry{ikey(i / 3), BtreeRowId{uint32_t(100 + i), 1}});
    for (auto& e : entries) rows_->put(e.row, e.key);
    build_tree(&index_, file_.get(), entries, 7);
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&index_, 30, nullptr, &result), TCHK_OK);
    EXPECT_EQ(result.entries, 30u);
    EXPECT_EQ(tchk_check_index(&index_, 29, nullptr, &result), TCHK_BAD_LEAF);
  });
}

}  // namespace

namespace {

using namespace btree_test;

class BtreeScanTest : public ::testing::Test {
 protected:
  void TearDown() override { file_.reset(); }
  std::unique_ptr<BtreeFile> file_;
  BtreeIndex index_;
};

// Row pages are read ahead only once a scan has returned 16 entries, then at a growing
// distance, never the same page twice in a row.
TEST_F(BtreeScanTest, ReadsRowPagesAheadOfLongScans) {
  file_ = std::make_unique<BtreeFile>(12, 700, 64);
  describe_index(&index_, KeyKind::Int, 4096);
  cache_test::in_task([&] {
    // Reads ahead are page I/O requests: in_task starts the cache's request pool.
    std::vector<Entry> entries;
    for (int i = 0; i < 400; ++i) {
      Col c;
      c.i = i;
      entries.push_back(Entry{Key{c}, BtreeRowId{uint32_t(200 + i), 1}});  // one row page each
    }
    build_tree(&index_, file_.get(), entries, 100);
    IndexScan scan(&index_);
    scan.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    int r = scan.first(&row);
    for (int n = 1; n < 16; ++n) r = scan.next(&row);
    ASSERT_EQ(r, ISCAN_ROW);
    EXPECT_EQ(scan.read_ahead_count(), 0u);
    uint32_t returned = 16;
    while (scan.next(&row) == ISCAN_ROW) ++returned;
    EXPECT_EQ(returned, 400u);
    EXPECT_GT(scan.read_ahead_count(), 300u);
    EXPECT_LE(scan.read_ahead_count(), 400u);
  });
}

// A NULL bound value makes the range empty without touching the index (which here has no
// tree at all), and an equality probe returns exactly the entries of its key.
TEST_F(BtreeScanTest, NullBoundIsEmptyAndProbeStaysOnItsKey) {
  file_ = std::make_unique<BtreeFile>(12, 64, 64);
  describe_index(&index_, KeyKind::Int, 4096);
  cache_test::in_task([&] {
    KeyNodes null_key;
    Col n;
    n.null = true;
    null_key.set(index_, Key{n});
    {
      IndexScan scan(&index_);
      scan.set_bounds(null_key.data(), 1, false, nullptr, 0, false);
      EXPECT_TRUE(scan.flags() & ISCAN_EMPTY);
      BtreeRowId row;
      EXPECT_EQ(scan.first(&row), ISCAN_END);
      EXPECT_EQ(scan.last(&row), ISCAN_END);
    }
    std::vector<Entry> entries;
    for (int i = 0; i < 90; ++i) {
      Col c;
      c.i = i / 30;  // 30 entries of each key, spread over leaves of 20
      entries.push_back(Entry{Key{c}, BtreeRowId{uint32_t(100 + i), 1}});
    }
    build_tree(&index_, file_.get(), entries, 20);
    KeyNodes one;
    Col c;
    c.i = 1;
    one.set(index_, Key{c});
    for (bool backward : {false, true}) {
      IndexScan scan(&index_);
      scan.set_bounds(one.data(), 1, false, one.data(), 1, false);
      EXPECT_TRUE(scan.flags() & ISCAN_PROBE);
      std::vector<uint32_t> pages;
      BtreeRowId row;
      for (int r = backward ? scan.last(&row) : scan.first(&row); r == ISCAN_ROW;
           r = backward ? scan.prior(&row) : scan.next(&row))
        pages.push_back(row.page);
      ASSERT_EQ(pages.size(), 30u);
      EXPECT_EQ(pages.front(), backward ? 159u : 130u);
      EXPECT_EQ(pages.back(), backward ? 130u : 159u);
    }
    // Exclusive bounds leave out their own key.
    Col z, t;
    z.i = 0;
    t.i = 2;
    KeyNodes lo, hi;
    lo.set(index_, Key{z});
    hi.set(index_, Key{t});
    IndexScan scan(&index_);
    scan.set_bounds(lo.data(), 1, true, hi.data(), 1, true);
    uint32_t count = 0;
    BtreeRowId row;
    for (int r = scan.first(&row); r == ISCAN_ROW; r = scan.next(&row)) ++count;
    EXPECT_EQ(count, 30u);
    BtreeRowId found;
    EXPECT_EQ(istore_lookup_row(&index_, one.data(), 1, &found), 1);
    EXPECT_EQ(found.page, 130u);
  });
}

// A leaf's layout is walked once per version of its bytes: a probe marks a sound leaf
// checked and later probes find it so, while bytes changed afterwards (a key offset sent
// into the entries, written under a write pin as any change is) lose the mark and are refused
// at the next probe, in either direction, as damaged, not read.
TEST_F(BtreeScanTest, ALeafIsCheckedOncePerVersionOfItsBytes) {
  file_ = std::make_unique<BtreeFile>(12, 64, 64);
  describe_index(&index_, KeyKind::Int, 4096);
  cache_test::in_task([&] {
    std::vector<Entry> entries;
    for (int i = 0; i < 60; ++i) {
      Col c;
      c.i = i;
      entries.push_back(Entry{Key{c}, BtreeRowId{uint32_t(100 + i), 1}});
    }
    const std::vector<uint32_t> leaves = build_tree(&index_, file_.get(), entries, 20);
    ASSERT_EQ(leaves.size(), 3u);
    const auto probe = [&](int64_t v, bool backward, BtreeRowId* row) {
      KeyNodes key;
      Col c;
      c.i = v;
      key.set(index_, Key{c});
      IndexScan scan(&index_);
      scan.set_bounds(key.data(), 1, false, key.data(), 1, false);
      err_clear();
      return backward ? scan.last(row) : scan.first(row);
    };
    const auto marked = [&](uint32_t page) {
      PageReadGuard g = page_cache()->fix_read(DB, page);
      return cache_frame_is_checked(g.frame());
    };
    BtreeRowId row;
    ASSERT_EQ(probe(25, false, &row), ISCAN_ROW);
    EXPECT_EQ(row.page, 125u);
    EXPECT_TRUE(marked(leaves[1]));
    EXPECT_EQ(probe(26, true, &row), ISCAN_ROW);
    EXPECT_EQ(row.page, 126u);
    {
      PageWriteGuard g = page_cache()->fix_update(DB, leaves[1]);
      g.mark_changed();
      ASSERT_TRUE(btree_entry_set_key_offset(btree_entry(g.data(), 3), index_.wide, 2));  // inside the entries
    }
    EXPECT_FALSE(marked(leaves[1]));
    for (bool backward : {false, true}) {
      SCOPED_TRACE(backward ? "backward" : "forward");
      EXPECT_EQ(probe(27, backward, &row), BTREE_CORRUPT);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_TEXT_GENERATION));
      EXPECT_FALSE(marked(leaves[1]));
    }
    // The other leaves keep their marks and their answers.
    EXPECT_EQ(probe(45, false, &row), ISCAN_ROW);
    EXPECT_EQ(row.page, 145u);
    err_clear();
  });
}

}  // namespace

namespace {

using namespace btree_test;

// A page copied onto another keeps the target's number and own bit, and its handles go
// with it; a split sends the handles before the split position to the new page.
TEST(BtreeCopyAndSplit, HandlesFollowTheContent) {
  BtreeFile file(10, 16, 16);
  BtreeIndex index;
  describe_index(&index, KeyKind::Int, 1024);
  index.handles = btree_cache_handle_notifier();
  cache_test::in_task([&] {
    make_root_leaf(&index, &file);
    for (int i = 0; i < 6; ++i) {
      Col c;
      c.i = i;
      ASSERT_TRUE(append_to_leaf(&index, index.root, Entry{Key{c}, BtreeRowId{uint32_t(100 + i), 0}}));
    }
    uint32_t target = file.new_page();
    format_page(index, target, BTREE_LEAF);
    {
      PageWriteGuard t = page_cache()->fix_update(DB, target);
      btree_put16(t.data() + 4, btree_flags(t.data()) | BTREE_OWN_BIT);
    }
    PageHandle h;
    cache_handle_reference_at(&h, DB, index.root, 4);
    {
      PageReadGuard src = page_cache()->fix_read(DB, index.root);
      std::vector<uint8_t> copy(src.data(), src.data() + 1024);
      src.release();
      PageWriteGuard t = page_cache()->fix_update(DB, target);
      btree_copy_page(&index, &t, copy.data(), index.root);
      EXPECT_EQ(btree_get32(t.data()), target);
      EXPECT_TRUE(btree_flags(t.data()) & BTREE_OWN_BIT);
      EXPECT_EQ(btree_count(t.data()), 6u);
      EXPECT_EQ(std::memcmp(t.data() + 6, copy.data() + 6, 1024 - 6), 0);
    }
    EXPECT_EQ(cache_handle_page(&h), target);
    EXPECT_EQ(h.position, 4u);
    // Split at 3 with shift 2: position 4 stays as 1; a handle at 1 goes to the new page at 3.
    PageHandle before;
    cache_handle_reference_at(&before, DB, target, 1);
    uint32_t other = file.new_page();
    hvis_page_split(DB, target, other, 6 | (2u << 16), 3);
    EXPECT_EQ(cache_handle_page(&h), target);
    EXPECT_EQ(h.position, 1u);
    EXPECT_EQ(cache_handle_page(&before), other);
    EXPECT_EQ(before.position, 3u);
    // A page that empties sends forward handles to its next page, backward ones to its
    // previous page with the position unset.
    PageHandle back;
    cache_handle_reference_at(&back, DB, target, 2);
    back.flags |= HVIS_BACKWARD;
    hvis_page_gone(DB, target, 7, 8);
    EXPECT_EQ(cache_handle_page(&h), 8u);
    EXPECT_EQ(h.position, 0u);
    EXPECT_EQ(cache_handle_page(&back), 7u);
    EXPECT_EQ(back.position, HVIS_POSITION_UNSET);
    EXPECT_TRUE(back.flags & HVIS_REMOVED);
    for (PageHandle* p : {&h, &before, &back}) cache_handle_release(p);
  });
}

}  // namespace

}  // namespace btree_page_test
