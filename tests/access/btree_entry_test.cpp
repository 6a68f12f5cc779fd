// Entry operations in a real database file: the statuses of the index rules (one table of
// cases), NULL keys, uniqueness under concurrent inserters, foreign keys with immediate
// and counted checks through a test double of the transaction layer's services.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "../cache/store_db_fixture.h"
#include "../runtime/task_harness.h"
#include "access/btree_entry.h"
#include "cache/checkpoint_journal.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"
#include "entry_services_double.h"

namespace btree_entry_test {

using namespace btree_test;

Key ikey(int64_t v) { return Key{Col{false, v, {}}}; }
Key null_key() { return Key{Col{true, 0, {}}}; }

// One index in the fixture's database, with its rows' keys for the row comparisons.
struct TestIndex {
  BtreeIndex index;
  std::unique_ptr<ModelRows> rows;
  void open(uint32_t flags, uint16_t id) {
    describe_index(&index, KeyKind::Int, store_test::PAGE);
    index.database = store_test::DB;
    index.index_id = id;
    index.index_flags = flags;
    index.unique = (flags & (IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT | IDX_PRIMARY_KEY)) != 0;
    index.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index.root, 0u);
    rows = std::make_unique<ModelRows>(KeyKind::Int);
    index.rows = rows.get();
    index.handles = btree_cache_handle_notifier();
  }
  uint32_t insert(const Key& k, BtreeRowId row) {
    rows->put(row, k);
    KeyNodes nodes;
    nodes.set(index, k);
    return btree_insert_row_key(&index, nodes.data(), nodes.size(), row);
  }
  uint32_t remove(const Key& k, BtreeRowId row, BtreeIndex** out = nullptr) {
    KeyNodes nodes;
    nodes.set(index, k);
    return btree_delete_row_key(&index, nodes.data(), nodes.size(), row, out);
  }
  std::vector<BtreeRowId> scan() {
    std::vector<BtreeRowId> out;
    IndexScan s(&index);
    s.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) out.push_back(row);
    return out;
  }
};

class BtreeEntryTest : public store_test::StoreDbTest {};

BtreeRowId rid(uint32_t n) { return BtreeRowId{9000 + n / 200, uint8_t(n % 200)}; }

// Each status of the rules without foreign keys: flags of the index, the entries put
// first, then one operation and its status.
struct RuleCase {
  const char* name;
  uint32_t flags;
  bool insert;  // else remove
  Key key;
  uint32_t row;
  uint32_t expected;
};

TEST_F(BtreeEntryTest, RuleStatusesTable) {
  const RuleCase cases[] = {
      {"unique duplicate", IDX_UNIQUE | IDX_DUPLICATES, true, ikey(5), 2, ERR_DUPLICATE_UNIQUE},
      {"unique new key", IDX_UNIQUE | IDX_DUPLICATES, true, ikey(6), 2, ERR_SUCCESS},
      {"unique NULL key accepted", IDX_UNIQUE | IDX_DUPLICATES, true, null_key(), 2, ERR_SUCCESS},
      {"primary key duplicate", IDX_UNIQUE | IDX_PRIMARY_KEY, true, ikey(5), 2, ERR_DUPLICATE_KEY},
      {"NULL key refused", IDX_UNIQUE, true, null_key(), 2, ERR_NULL_KEY_REFUSED},
      {"NULL key refused (not unique)", 0, true, null_key(), 2, ERR_NULL_KEY_REFUSED},
      {"ordinary duplicate", IDX_DUPLICATES, true, ikey(5), 2, ERR_SUCCESS},
      {"remove missing row", IDX_DUPLICATES, false, ikey(5), 3, ERR_INDEX_ENTRY_MISSING},
      {"remove missing key", IDX_DUPLICATES, false, ikey(4), 1, ERR_INDEX_ENTRY_MISSING},
      {"remove present", IDX_DUPLICATES, false, ikey(5), 1, ERR_SUCCESS},
  };
  start_cache(512);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    for (const RuleCase& c : cases) {
      TestIndex t;
      t.open(c.flags, 3);
      ASSERT_EQ(t.insert(ikey(5), rid(1)), ERR_SUCCESS) << c.name;
      if (c.insert) {
        EXPECT_EQ(t.insert(c.key, rid(c.row)), c.expected) << c.name;
      } else {
        EXPECT_EQ(t.remove(c.key, rid(c.row)), c.expected) << c.name;
      }
      size_t expect_entries = 1;
      if (c.expected == ERR_SUCCESS) expect_entries = c.insert ? 2 : 0;
      EXPECT_EQ(t.scan().size(), expect_entries) << c.name;
    }
    // An index without a root page has no entry to remove.
    TestIndex t;
    t.open(IDX_DUPLICATES, 3);
    t.index.root = 0;
    EXPECT_EQ(t.remove(ikey(5), rid(1)), ERR_INDEX_ENTRY_MISSING);
    clean_close();
  });
  stop_cache();
}

// A parent key index and two foreign keys on it (one immediate, one counted for commit).
struct FkWorld {
  TestIndex parent, child, counted;
  EntryServicesDouble services;
  FkWorld() {
    parent.open(IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT, 1);
    child.open(IDX_FOREIGN_KEY | IDX_DUPLICATES, 2);
    counted.open(IDX_FOREIGN_KEY | IDX_DUPLICATES | IDX_FK_LETTER_4, 3);
    for (TestIndex* fk : {&child, &counted}) fk->index.referenced = &parent.index;
    parent.index.referencing_head = &child.index;
    child.index.next_referencing = &counted.index;
    btree_set_entry_services(&services);
  }
  ~FkWorld() { btree_set_entry_services(nullptr); }
  int64_t pending(TestIndex& fk) { return services.pending_ri(&fk.index); }
  // The orphan flag of the entry of `row` in a foreign key.
  bool orphan(TestIndex& fk, const Key& k, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(fk.index, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &fk.index, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    EXPECT_EQ(btree_search(&fk.index, &key, &pos), IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    return btree_entry_unpack(btree_entry(pos.leaf.data(), pos.position), fk.index.wide).orphan;
  }
};

TEST_F(BtreeEntryTest, ForeignKeyStatusesAndPendingCounts) {
  start_cache(512);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    FkWorld w;
    ASSERT_EQ(w.parent.insert(ikey(10), rid(1)), ERR_SUCCESS);
    // A child of an existing parent: no count.
    EXPECT_EQ(w.child.insert(ikey(10), rid(100)), ERR_SUCCESS);
    EXPECT_FALSE(w.orphan(w.child, ikey(10), rid(100)));
    // A missing parent: refused at once by the immediate key (366), counted by the other.
    EXPECT_EQ(w.child.insert(ikey(20), rid(101)), ERR_FK_NO_PARENT);
    EXPECT_EQ(w.child.scan().size(), 1u);
    EXPECT_EQ(w.counted.insert(ikey(20), rid(102)), ERR_SUCCESS);
    EXPECT_EQ(w.counted.insert(ikey(20), rid(103)), ERR_SUCCESS);
    EXPECT_TRUE(w.orphan(w.counted, ikey(20), rid(102)));
    EXPECT_EQ(w.pending(w.counted), 2);
    // With immediate checks off the immediate key counts too.
    w.services.immediate = false;
    EXPECT_EQ(w.child.insert(ikey(20), rid(104)), ERR_SUCCESS);
    EXPECT_EQ(w.pending(w.child), 1);
    w.services.immediate = true;
    // A NULL key column: no parent needed, nothing counted.
    EXPECT_EQ(w.counted.insert(null_key(), rid(105)), ERR_SUCCESS);
    EXPECT_EQ(w.pending(w.counted), 2);
    // The parent key arrives: the pending counts drop by the children that use it.
    EXPECT_EQ(w.parent.insert(ikey(20), rid(2)), ERR_SUCCESS);
    EXPECT_EQ(w.pending(w.counted), 0);
    EXPECT_EQ(w.pending(w.child), 0);
    // Removing a parent an immediate key still uses: 362 naming that key, nothing removed.
    BtreeIndex* out = nullptr;
    EXPECT_EQ(w.parent.remove(ikey(10), rid(1), &out), ERR_FK_RESTRICT);
    EXPECT_EQ(out, &w.child.index);
    EXPECT_EQ(w.parent.scan().size(), 2u);
    // Only the counted key uses 30: its entries become pending again.
    ASSERT_EQ(w.parent.insert(ikey(30), rid(3)), ERR_SUCCESS);
    ASSERT_EQ(w.counted.insert(ikey(30), rid(106)), ERR_SUCCESS);
    EXPECT_EQ(w.parent.remove(ikey(30), rid(3), &out), ERR_SUCCESS);
    EXPECT_EQ(w.pending(w.counted), 1);
    // Removing that orphan child settles it; a foreign key's removal names its parent.
    EXPECT_EQ(w.counted.remove(ikey(30), rid(106), &out), ERR_SUCCESS);
    EXPECT_EQ(out, &w.parent.index);
    EXPECT_EQ(w.pending(w.counted), 0);
    // With immediate checks off the parent goes and the immediate key's children count.
    w.services.immediate = false;
    EXPECT_EQ(w.parent.remove(ikey(10), rid(1), &out), ERR_SUCCESS);
    EXPECT_EQ(w.pending(w.child), 1);
    clean_close();
  });
  stop_cache();
}

// Shared trees: a referenced key and its foreign keys' entries in one tree, the key's
// leading row id naming the referenced row, or a placeholder row while the key is missing.
TEST_F(BtreeEntryTest, SharedTreePlaceholderRowsFollowTheReferencedKey) {
  start_cache(512);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    FkWorld w;
    // One tree for the three indexes, rows read from one source.
    for (TestIndex* t : {&w.parent, &w.child, &w.counted}) {
      t->index.old_format = true;
      t->index.index_flags |= IDX_OLD_FORMAT;
      t->index.key_width = btree_max_key_size(&t->index);
      t->index.rows = w.parent.rows.get();
    }
    w.child.index.root = w.counted.index.root = w.parent.index.root;
    ModelRows* rows = w.parent.rows.get();
    auto put = [&](TestIndex& t, const Key& k, BtreeRowId r) {
      KeyNodes nodes;
      nodes.set(t.index, k);
      return btree_insert_row_key(&t.index, nodes.data(), nodes.size(), r);
    };
    auto take = [&](TestIndex& t, const Key& k, BtreeRowId r) {
      KeyNodes nodes;
      nodes.set(t.index, k);
      BtreeIndex* out = nullptr;
      return btree_delete_row_key(&t.index, nodes.data(), nodes.size(), r, &out);
    };
    w.services.rows = rows;
    rows->put(rid(1), ikey(20));
    // A counted child without its parent: a placeholder row carries the key.
    EXPECT_EQ(put(w.counted, ikey(20), rid(100)), ERR_SUCCESS);
    EXPECT_EQ(w.services.placeholders, 1u);
    EXPECT_EQ(w.pending(w.counted), 1);
    EXPECT_TRUE(w.orphan(w.counted, ikey(20), rid(100)));
    // The parent arrives: the key names it, the placeholder goes, the orphan is settled.
    EXPECT_EQ(put(w.parent, ikey(20), rid(1)), ERR_SUCCESS);
    EXPECT_EQ(w.services.placeholders, 0u);
    EXPECT_EQ(w.pending(w.counted), 0);
    EXPECT_FALSE(w.orphan(w.counted, ikey(20), rid(100)));
    // An immediate child keeps the parent: 362.
    EXPECT_EQ(put(w.child, ikey(20), rid(101)), ERR_SUCCESS);
    EXPECT_EQ(take(w.parent, ikey(20), rid(1)), ERR_FK_RESTRICT);
    EXPECT_EQ(take(w.child, ikey(20), rid(101)), ERR_SUCCESS);
    // Only the counted child left: the parent goes, a placeholder comes back.
    EXPECT_EQ(take(w.parent, ikey(20), rid(1)), ERR_SUCCESS);
    EXPECT_EQ(w.services.placeholders, 1u);
    EXPECT_EQ(w.pending(w.counted), 1);
    EXPECT_TRUE(w.orphan(w.counted, ikey(20), rid(100)));
    // The last child goes with its placeholder.
    EXPECT_EQ(take(w.counted, ikey(20), rid(100)), ERR_SUCCESS);
    EXPECT_EQ(w.services.placeholders, 0u);
    EXPECT_EQ(w.pending(w.counted), 0);
    clean_close();
  });
  stop_cache();
}

// A crash while the tree grows: with a cache far smaller than the tree, pages are written
// out as victims while splits are under way, so the disk holds some of a split's pages
// and not others when the unsynced writes are dropped. The checkpoint restore brings back
// the tree of the checkpoint: every page check holds and the entries are those it had.
TEST_F(BtreeEntryTest, CrashDuringSplitsRestoresTheCheckpointTree) {
  constexpr uint32_t BEFORE = 6000, AFTER = 6000;
  start_cache(48);
  TestIndex t;
  std::mt19937 rng(5);
  std::multimap<int64_t, uint64_t> model;
  std::vector<BtreeRowId> expected;
  uint32_t root = 0;
  store_test::in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, true), 0);
    t.open(IDX_DUPLICATES, 3);
    root = t.index.root;
    for (uint32_t i = 0; i < BEFORE; ++i) {
      int64_t k = int64_t(rng() % 100000);
      ASSERT_EQ(t.insert(ikey(k), rid(i)), ERR_SUCCESS);
      model.emplace(k, row_key(rid(i)));
    }
    checkpoint();
    test_file_track_unsynced(true);
    for (uint32_t i = BEFORE; i < BEFORE + AFTER; ++i) {
      ASSERT_EQ(t.insert(ikey(int64_t(rng() % 100000)), rid(i)), ERR_SUCCESS);
      if (i == BEFORE + AFTER / 2) flush_all();
    }
    // Pages changed since the checkpoint went to the disk (their images first).
    EXPECT_GT(set_->journal->images_logged.load(), 10u);
  });
  // The model's order: key, then row id.
  std::vector<std::pair<int64_t, uint64_t>> sorted(model.begin(), model.end());
  std::sort(sorted.begin(), sorted.end());
  store_test::in_task([&] { crash(); });
  start_cache(48);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(HDR_EXT0_JOURNAL, false), 0);
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&t.index, BEFORE, nullptr, &result), TCHK_OK) << "page " << result.page;
    EXPECT_EQ(result.entries, BEFORE);
    std::vector<BtreeRowId> rows = t.scan();
    ASSERT_EQ(rows.size(), sorted.size());
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(row_key(rows[i]), sorted[i].second) << i;
    EXPECT_EQ(t.index.root, root);
    // The tree grows on from there.
    for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(t.insert(ikey(int64_t(i)), rid(50000 + i)), ERR_SUCCESS);
    EXPECT_EQ(t.scan().size(), BEFORE + 500u);
    clean_close();
  });
  stop_cache();
}

}  // namespace btree_entry_test
