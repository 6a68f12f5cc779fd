// Bottom-up index builds and reorganizations in a real database file. A build from sorted
// rows must give the same entries in the same order as inserting the same keys one by one
// (both trees pass the index check), for integer keys, truncated string keys decided by
// the rows, two-column keys with a descending column and case-insensitive character keys
// with blank padding. The index rules stop a build at the row that breaks them. A
// reorganization keeps every entry and packs the leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "../cache/store_db_fixture.h"
#include "../runtime/task_harness.h"
#include "access/btree_build.h"
#include "access/btree_split.h"
#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/index_scan.h"
#include "btree_test_support.h"
#include "runtime/error_state.h"

namespace btree_build_test {

namespace {

using namespace btree_test;

// Keys per kind: 100,000, or ROWAN_BTREE_BUILD_KEYS (1,000,000 for the full run). Inserting
// a million string keys one by one reads rows at every comparison and can take minutes on a
// busy machine: give the full run a longer task wait (ROWAN_TEST_WAIT_S=1800).
uint32_t run_keys() {
  if (const char* text = std::getenv("ROWAN_BTREE_BUILD_KEYS")) {
    long v = std::strtol(text, nullptr, 10);
    if (v >= 1000) return uint32_t(v);
  }
  return 100000;
}

struct Row {
  Key key;
  BtreeRowId row;
};

// Rows in key order from a vector; the values of the row before stay valid (two nodes
// sets in turn), as the builder expects of its source.
class VectorSource final : public IndexRowSource {
 public:
  VectorSource(const BtreeIndex* index, const std::vector<Row>* rows) : index_(index), rows_(rows) {}
  ExprNode* const* next(BtreeRowId* row) override {
    if (at_ >= rows_->size()) return nullptr;
    const Row& r = (*rows_)[at_++];
    KeyNodes& n = nodes_[turn_ ^= 1];
    n.set(*index_, r.key);
    *row = r.row;
    return n.data();
  }
  void close() override { closed = true; }
  bool closed = false;

 private:
  const BtreeIndex* index_;
  const std::vector<Row>* rows_;
  size_t at_ = 0;
  KeyNodes nodes_[2];
  uint32_t turn_ = 0;
};

class BtreeBuildTest : public store_test::StoreDbTest {
 protected:
  void open_index(BtreeIndex* index, KeyKind kind, uint16_t id) {
    describe_index(index, kind, store_test::PAGE);
    index->database = store_test::DB;
    index->index_id = id;
    index->index_flags = IDX_DUPLICATES;
    index->root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index->root, 0u);
    index->rows = rows_.get();
    index->handles = btree_cache_handle_notifier();
  }

  void insert_one(BtreeIndex* index, const Key& k, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(*index, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, index, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    ASSERT_NE(btree_search_for_update(index, &key, &pos, &leaf), BTREE_CORRUPT);
    int r = btree_leaf_insert(index, &key, &pos, &leaf, false);
    leaf.release();
    if (r == 0) r = btree_insert_split(index, &key, row, false);
    ASSERT_EQ(r, 1);
  }

  void remove_one(BtreeIndex* index, const Key& k, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(*index, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, index, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    ASSERT_EQ(btree_search_for_update(index, &key, &pos, &leaf), IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    uint32_t n = btree_count(leaf.data());
    if (pos.position + 1 == n && (btree_next_leaf(leaf.data()) != 0 || n == 1)) {
      leaf.release();
      ASSERT_EQ(btree_remove_last_entry(index, &key, row), 1);
    } else {
      ASSERT_EQ(btree_leaf_remove_entry(index, &leaf, pos.position), 1);
    }
  }

  std::vector<BtreeRowId> scan(BtreeIndex* index) {
    std::vector<BtreeRowId> out;
    IndexScan s(index);
    s.set_bounds(nullptr, 0, false, nullptr, 0, false);
    BtreeRowId row;
    for (int r = s.first(&row); r == ISCAN_ROW; r = s.next(&row)) out.push_back(row);
    return out;
  }

  void check_index(BtreeIndex* index, size_t entries, const char* what) {
    BtreeCheckResult result;
    ASSERT_EQ(tchk_check_index(index, entries, nullptr, &result), TCHK_OK) << what << " page " << result.page;
    EXPECT_EQ(result.entries, entries) << what;
  }

  // The leaves left to right.
  std::vector<uint32_t> leaves(const BtreeIndex* index) {
    uint32_t page = index->root;
    for (;;) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
      if (btree_is_leaf(g.data())) break;
      page = btree_child_at(g.data(), 0);
    }
    std::vector<uint32_t> out;
    while (page != 0) {
      out.push_back(page);
      PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
      page = btree_next_leaf(g.data());
    }
    return out;
  }

  std::vector<Row> make_rows(KeyKind kind, uint32_t count, uint32_t seed, uint32_t first_row = 0) {
    std::mt19937 rng(seed);
    std::vector<Row> rows;
    rows.reserve(count);
    static const char* prefixes[] = {"aaaaaaaa", "aaaaaaab", "abababab", "bbbbbbbb"};
    for (uint32_t i = 0; i < count; ++i) {
      Key k;
      switch (kind) {
        case KeyKind::Int:
          k.push_back(Col{rng() % 50 == 0, int64_t(rng() % (count / 2 + 1)) - int64_t(count / 4), {}});
          break;
        case KeyKind::Str:
          k.push_back(Col{false, 0, std::string(prefixes[rng() % 4]) + char('a' + rng() % 26) + char('a' + rng() % 26) +
                                        char('a' + rng() % 26)});
          break;
        case KeyKind::IntDescStr: {
          k.push_back(Col{false, int64_t(rng() % 100), {}});
          std::string s;
          for (int j = 0; j < 6; ++j) s.push_back(char('a' + rng() % 4));
          k.push_back(Col{rng() % 40 == 0, 0, s});
          break;
        }
        default: {
          // Case and trailing blanks vary on a small set of words.
          static const char* words[] = {"apple", "Apple", "APPLE  ", "banana", "bananas", "cherry tree", "Cherry Tree "};
          std::string s = words[rng() % 7];
          s += std::to_string(rng() % 500);
          k.push_back(Col{false, 0, s});
          break;
        }
      }
      const uint32_t n = first_row + i;
      BtreeRowId id{5000 + n / 200, uint8_t(n % 200)};
      rows_->put(id, k);
      rows.push_back(Row{std::move(k), id});
    }
    return rows;
  }

  void sort_rows(KeyKind kind, std::vector<Row>* rows) {
    KeyOrder order{kind};
    std::stable_sort(rows->begin(), rows->end(), [&](const Row& a, const Row& b) {
      int r = order(a.key, b.key);
      if (r != 0) return r < 0;
      return row_key(a.row) < row_key(b.row);
    });
  }

  std::unique_ptr<ModelRows> rows_;
};

class BuildEqualsInsert : public BtreeBuildTest, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(BuildEqualsInsert, SameEntriesInTheSameOrderAndBothTreesPassTheCheck) {
  const KeyKind kind = GetParam();
  const uint32_t keys = run_keys();
  start_cache(std::max<uint32_t>(4096, keys / 25));
  store_test::in_task([&] {
    CollationScope collation(kind);
    ASSERT_EQ(open_db(0, true), 0);
    rows_ = std::make_unique<ModelRows>(kind);
    BtreeIndex built, inserted;
    open_index(&built, kind, 3);
    open_index(&inserted, kind, 4);
    const uint32_t root = built.root;
    std::vector<Row> rows = make_rows(kind, keys, 17 + uint32_t(kind));
    auto t0 = std::chrono::steady_clock::now();
    for (const Row& r : rows) {
      insert_one(&inserted, r.key, r.row);
      if (HasFailure()) return;
    }
    auto t1 = std::chrono::steady_clock::now();
    sort_rows(kind, &rows);
    auto t2 = std::chrono::steady_clock::now();
    VectorSource source(&built, &rows);
    ASSERT_EQ(btree_build_from_rows(&built, &source), ERR_SUCCESS);
    auto t3 = std::chrono::steady_clock::now();
    EXPECT_TRUE(source.closed);
    EXPECT_EQ(built.root, root);
    std::printf("[ build ] kind %d, %u keys: one by one %.0f ms, bottom-up %.0f ms (sort %.0f ms)\n", int(kind), keys,
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t3 - t2).count(),
                std::chrono::duration<double, std::milli>(t2 - t1).count());
    check_index(&built, rows.size(), "built");
    check_index(&inserted, rows.size(), "inserted");
    std::vector<BtreeRowId> a = scan(&built), b = scan(&inserted);
    ASSERT_EQ(a.size(), rows.size());
    ASSERT_EQ(b.size(), rows.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i], b[i]) << "entry " << i;
      ASSERT_EQ(a[i], rows[i].row) << "entry " << i;
    }
    // Every probe of the built tree finds its entry (the search agrees with the layout).
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
      const Row& r = rows[rng() % rows.size()];
      KeyNodes nodes;
      nodes.set(built, r.key);
      IndexSearchKey key;
      ikey_init_from_values(&key, &built, nodes.data(), nodes.size(), false);
      IndexSearchPos pos;
      pos.target = r.row;
      ASSERT_EQ(btree_search(&built, &key, &pos), IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    }
    // The built tree is denser: fewer leaves than the one grown by splits.
    EXPECT_LT(leaves(&built).size(), leaves(&inserted).size());
    // The built tree takes insertions and removals afterwards (full internal pages split).
    for (uint32_t i = 0; i < 3000; ++i) {
      const Row& r = rows[(i * 7919u) % rows.size()];
      remove_one(&built, r.key, r.row);
      insert_one(&built, r.key, r.row);
      if (HasFailure()) return;
    }
    check_index(&built, rows.size(), "built, changed");
    clean_close();
  });
  stop_cache();
}

INSTANTIATE_TEST_SUITE_P(Kinds, BuildEqualsInsert,
                         ::testing::Values(KeyKind::Int, KeyKind::Str, KeyKind::IntDescStr, KeyKind::NoCase));

TEST_F(BtreeBuildTest, RulesStopTheBuildAtTheOffendingRow) {
  start_cache(1024);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    rows_ = std::make_unique<ModelRows>(KeyKind::Int);
    auto int_rows = [&](std::vector<std::pair<bool, int64_t>> keys) {
      std::vector<Row> out;
      uint8_t slot = 0;
      for (auto [null, v] : keys) {
        BtreeRowId id{6000, slot++};
        Key k{Col{null, v, {}}};
        rows_->put(id, k);
        out.push_back(Row{k, id});
      }
      return out;
    };
    struct Case {
      const char* what;
      uint32_t flags;
      bool unique;
      std::vector<std::pair<bool, int64_t>> keys;
      int status;
      size_t entries;  // entered before the stop
    };
    const Case cases[] = {
        {"empty table", IDX_DUPLICATES, false, {}, ERR_SUCCESS, 0},
        {"unique, equal keys", IDX_UNIQUE | IDX_DUPLICATES, true, {{false, 1}, {false, 2}, {false, 2}, {false, 3}},
         ERR_DUPLICATE_UNIQUE, 2},
        {"unique, equal NULL keys", IDX_UNIQUE | IDX_DUPLICATES, true, {{true, 0}, {true, 0}, {false, 1}},
         ERR_SUCCESS, 3},
        {"primary key, equal keys", IDX_PRIMARY_KEY | IDX_UNIQUE, true, {{false, 1}, {false, 1}}, ERR_DUPLICATE_KEY,
         1},
        {"NULL refused", 0, false, {{false, 1}, {true, 0}}, ERR_NULL_KEY_REFUSED, 1},
    };
    for (const Case& c : cases) {
      BtreeIndex index;
      open_index(&index, KeyKind::Int, 5);
      index.index_flags = c.flags;
      index.unique = c.unique;
      std::vector<Row> rows = int_rows(c.keys);
      VectorSource source(&index, &rows);
      EXPECT_EQ(btree_build_from_rows(&index, &source), c.status) << c.what;
      EXPECT_TRUE(source.closed) << c.what;
      EXPECT_EQ(scan(&index).size(), c.entries) << c.what;
      check_index(&index, c.entries, c.what);
      PageReadGuard g = page_cache()->fix_read(store_test::DB, index.root);
      EXPECT_TRUE(btree_flags(g.data()) & BTREE_ROOT) << c.what;
    }
    // A foreign key: a row whose referenced key is missing stops the build (366); a key
    // with a NULL column is not checked.
    BtreeIndex parent, fk;
    open_index(&parent, KeyKind::Int, 6);
    std::vector<Row> parents = int_rows({{false, 1}, {false, 3}});
    VectorSource ps(&parent, &parents);
    ASSERT_EQ(btree_build_from_rows(&parent, &ps), ERR_SUCCESS);
    open_index(&fk, KeyKind::Int, 7);
    fk.index_flags = IDX_FOREIGN_KEY | IDX_DUPLICATES;
    fk.referenced = &parent;
    std::vector<Row> children = int_rows({{true, 0}, {false, 1}, {false, 1}, {false, 3}, {false, 4}});
    VectorSource cs(&fk, &children);
    EXPECT_EQ(btree_build_from_rows(&fk, &cs), ERR_FK_NO_PARENT);
    EXPECT_EQ(scan(&fk).size(), 4u);
    clean_close();
  });
  stop_cache();
}

// Random keys grown by splits, most removed at random: the reorganization keeps every
// remaining entry in order, every leaf but the last is full as far as the next leaf's
// first run goes, and the tree passes the check and takes changes afterwards. Leaves that
// all fit one page end as a root leaf.
TEST_F(BtreeBuildTest, ReorganizationKeepsEveryEntryAndPacksTheLeaves) {
  start_cache(4096);
  store_test::in_task([&] {
    for (KeyKind kind : {KeyKind::Int, KeyKind::Str}) {
      ASSERT_EQ(open_db(0, true), 0);
      rows_ = std::make_unique<ModelRows>(kind);
      BtreeIndex index;
      open_index(&index, kind, 3);
      std::vector<Row> rows = make_rows(kind, 40000, 99);
      for (const Row& r : rows) insert_one(&index, r.key, r.row);
      std::mt19937 rng(3);
      std::shuffle(rows.begin(), rows.end(), rng);
      for (size_t keep : {size_t(12000), size_t(150)}) {
        while (rows.size() > keep) {
          remove_one(&index, rows.back().key, rows.back().row);
          rows.pop_back();
        }
        const size_t before = leaves(&index).size();
        ASSERT_EQ(btree_reorganize(&index), 1);
        std::vector<Row> sorted = rows;
        sort_rows(kind, &sorted);
        check_index(&index, sorted.size(), "reorganized");
        std::vector<BtreeRowId> got = scan(&index);
        ASSERT_EQ(got.size(), sorted.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], sorted[i].row) << "entry " << i;
        std::vector<uint32_t> ls = leaves(&index);
        EXPECT_LT(ls.size(), before);
        for (size_t i = 0; i + 1 < ls.size(); ++i) {
          PageReadGuard a = page_cache()->fix_read(store_test::DB, ls[i]);
          PageReadGuard b = page_cache()->fix_read(store_test::DB, ls[i + 1]);
          EXPECT_EQ(btree_leaf_fit_count(&index, a.data(), b.data()), 0u) << "leaf " << i;
        }
        if (keep == 150) {
          ASSERT_EQ(ls.size(), 1u);
          EXPECT_EQ(ls[0], index.root);
          PageReadGuard g = page_cache()->fix_read(store_test::DB, index.root);
          EXPECT_EQ(btree_flags(g.data()) & (BTREE_ROOT | BTREE_LEAF), BTREE_ROOT | BTREE_LEAF);
        }
      }
      for (int i = 0; i < 5000; ++i) {
        Row r = make_rows(kind, 1, 1000 + i, 1000000 + i)[0];
        insert_one(&index, r.key, r.row);
        rows.push_back(r);
      }
      check_index(&index, rows.size(), "regrown");
      clean_close();
    }
  });
  stop_cache();
}

// A damaged leaf met by the reorganization (a next link to a page that is no leaf of the
// index, a key offset past the page) stops it with the damage reported, before anything
// is read past a page.
TEST_F(BtreeBuildTest, ReorganizationReportsDamagedLeaves) {
  start_cache(2048);
  store_test::in_task([&] {
    for (int damage = 0; damage < 2; ++damage) {
      ASSERT_EQ(open_db(0, true), 0);
      rows_ = std::make_unique<ModelRows>(KeyKind::Int);
      BtreeIndex index;
      open_index(&index, KeyKind::Int, 3);
      std::vector<Row> rows = make_rows(KeyKind::Int, 5000, 4);
      for (const Row& r : rows) insert_one(&index, r.key, r.row);
      std::vector<uint32_t> ls = leaves(&index);
      ASSERT_GE(ls.size(), 4u);
      {
        PageWriteGuard g = page_cache()->fix_update(store_test::DB, ls[2]);
        g.mark_changed();
        if (damage == 0) btree_put32(g.data() + 14, 3);
        else btree_entry_set_key_offset(btree_entry(g.data(), 1), index.wide, store_test::PAGE - 2);
      }
      EXPECT_EQ(btree_reorganize(&index), BTREE_CORRUPT) << damage;
      err_clear();
      clean_close();
    }
  });
  stop_cache();
}

}  // namespace

}  // namespace btree_build_test
