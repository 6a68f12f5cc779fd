// Bit-trie indexes in a real database file against a std::map model: random insertions
// (splits at subtree boundaries, root splits), removals (emptied leaves unlinked, the
// root collapsed), range scans with inclusive and exclusive bounds in both directions,
// and the whole-index check after every phase; the same ranges as a B-tree over the same
// rows; a build from sorted rows equal to inserting them one by one; unique keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <random>

#include "../cache/store_db_fixture.h"
#include "access/btree_split.h"
#include "access/index_flags.h"
#include "access/index_scan.h"
#include "access/trie_index.h"
#include "btree_test_support.h"
#include "entry_services_double.h"
#include "runtime/error_state.h"
#include <functional>
#include <set>
#include "access/btree_handle_visitors.h"
#include "access/trie_scan.h"

namespace trie_index_test {

namespace {

using namespace btree_test;

int padded_compare(const std::string& a, const std::string& b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = i < a.size() ? uint8_t(a[i]) : 0xFF;
    uint8_t y = i < b.size() ? uint8_t(b[i]) : 0xFF;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
struct PaddedLess {
  bool operator()(const std::string& a, const std::string& b) const { return padded_compare(a, b) < 0; }
};

// The rows' keys, rebuilt from the model's values as the table's rows would give them.
class ModelTrieRows final : public TrieRowKeys {
 public:
  std::map<uint64_t, Key> rows;
  int row_key(const TrieIndex* index, BtreeRowId row, uint8_t* buffer, uint32_t capacity,
              uint32_t* key_part) override {
    auto it = rows.find(row_key_of(row));
    if (it == rows.end()) return -1;
    KeyNodes nodes;
    nodes.set(*index->def, it->second);
    TrieSearchKey k;
    trie_key_build(&k, index->def, nodes.data(), nodes.size(), &row, 0);
    *key_part = k.key_part;
    uint32_t n = std::min<uint32_t>(capacity, k.length);
    std::memcpy(buffer, k.bytes, n);
    return int(n);
  }
  static uint64_t row_key_of(BtreeRowId r) { return (uint64_t(r.page) << 8) | r.slot; }
};

std::string key_bytes(const BtreeIndex& def, const Key& k, BtreeRowId row) {
  KeyNodes nodes;
  nodes.set(def, k);
  TrieSearchKey t;
  trie_key_build(&t, &def, nodes.data(), nodes.size(), &row, 0);
  return std::string(reinterpret_cast<char*>(t.bytes), t.length);
}

class TrieIndexTest : public store_test::StoreDbTest {
 protected:
  // Runs `body` in a task on a fresh database over a cache of `budget` pages and closes
  // both afterwards (a fatal failure in `body` leaves the database open, as before).
  template <class Body>
  void with_fresh_db(uint32_t budget, Body&& body) {
    start_cache(budget);
    store_test::in_task([&] {
      ASSERT_EQ(open_db(0, true), 0);
      body();
      if (HasFatalFailure()) return;
      clean_close();
    });
    stop_cache();
  }

  void open_trie(TrieIndex* trie, BtreeIndex* def, KeyKind kind) {
    describe_index(def, kind, store_test::PAGE);
    def->database = store_test::DB;
    def->index_flags = IDX_DUPLICATES;
    def->root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(def->root, 0u);
    trie->def = def;
    trie->rows = &rows_;
    ASSERT_EQ(trie_init_root(trie), 1);
  }

  TrieSearchKey search_key(const BtreeIndex& def, const Key& k, uint8_t terminator) {
    KeyNodes nodes;
    nodes.set(def, k);
    TrieSearchKey t;
    trie_key_build(&t, &def, nodes.data(), nodes.size(), nullptr, terminator);
    return t;
  }

  void insert(TrieIndex* trie, const Key& k, BtreeRowId row) {
    rows_.rows[ModelTrieRows::row_key_of(row)] = k;
    KeyNodes nodes;
    nodes.set(*trie->def, k);
    TrieSearchKey t;
    trie_key_build(&t, trie->def, nodes.data(), nodes.size(), &row, 0);
    ASSERT_EQ(trie_insert(trie, &t, row), 1);
    model_.emplace(key_bytes(*trie->def, k, row), row);
  }

  void remove(TrieIndex* trie, std::map<std::string, BtreeRowId, PaddedLess>::iterator it) {
    const BtreeRowId row = it->second;
    const Key k = rows_.rows[ModelTrieRows::row_key_of(row)];
    KeyNodes nodes;
    nodes.set(*trie->def, k);
    TrieSearchKey t;
    trie_key_build(&t, trie->def, nodes.data(), nodes.size(), &row, 0);
    ASSERT_EQ(trie_remove(trie, &t, row), 1);
    model_.erase(it);
    rows_.rows.erase(ModelTrieRows::row_key_of(row));
  }

  void check(TrieIndex* trie, const char* phase) {
    TrieCheckResult r;
    ASSERT_EQ(trie_check_index(trie, &r), 1) << phase << " page " << r.page;
    EXPECT_EQ(r.entries, model_.size()) << phase;
    // Both directions of the whole index.
    TrieCursor c(trie);
    c.set_bounds(nullptr, nullptr);
    BtreeRowId row;
    std::vector<BtreeRowId> fwd, back;
    for (int s = c.first(&row); s == 1; s = c.next(&row)) fwd.push_back(row);
    for (int s = c.last(&row); s == 1; s = c.prior(&row)) back.push_back(row);
    std::reverse(back.begin(), back.end());
    std::vector<BtreeRowId> want;
    for (auto& [k, r2] : model_) want.push_back(r2);
    ASSERT_EQ(fwd, want) << phase;
    ASSERT_EQ(back, want) << phase;
  }

  ModelTrieRows rows_;
  std::map<std::string, BtreeRowId, PaddedLess> model_;
};

// Integer keys with duplicates and NULLs.
Key int_key(std::mt19937& rng, uint32_t range) {
  return Key{Col{rng() % 40 == 0, int64_t(rng() % range) - int64_t(range / 2), {}}};
}

TEST_F(TrieIndexTest, RandomChangesAndRangeScansAgreeWithTheModelAndABtree) {
  with_fresh_db(8192, [&] {
    for (KeyKind kind : {KeyKind::Int, KeyKind::IntDescStr}) {
      model_.clear();
      rows_.rows.clear();
      BtreeIndex def, bdef;
      TrieIndex trie;
      open_trie(&trie, &def, kind);
      // A B-tree over the same rows.
      describe_index(&bdef, kind, store_test::PAGE);
      bdef.database = store_test::DB;
      bdef.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
      ModelRows brows(kind);
      bdef.rows = &brows;
      std::mt19937 rng(kind == KeyKind::Int ? 21 : 22);
      uint32_t next_row = 0;
      auto make_key = [&] {
        if (kind == KeyKind::Int) return int_key(rng, 3000);
        std::string s;
        for (int j = 0; j < 5; ++j) s.push_back(char('a' + rng() % 3));
        return Key{Col{false, int64_t(rng() % 9), {}}, Col{rng() % 30 == 0, 0, s}};
      };
      auto add = [&](uint32_t count) {
        for (uint32_t i = 0; i < count && !HasFailure(); ++i) {
          Key k = make_key();
          ++next_row;
          BtreeRowId row{2000 + next_row / 200, uint8_t(next_row % 200)};
          insert(&trie, k, row);
          brows.put(row, k);
          KeyNodes nodes;
          nodes.set(bdef, k);
          IndexSearchKey key;
          ikey_init_from_values(&key, &bdef, nodes.data(), nodes.size(), false);
          ASSERT_EQ(btree_insert_split(&bdef, &key, row, false), 1);
        }
      };
      // Ascending keys first (right-edge splits), then random ones.
      for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        ++next_row;
        BtreeRowId row{2000 + next_row / 200, uint8_t(next_row % 200)};
        Key k = kind == KeyKind::Int ? Key{Col{false, 5000 + i, {}}} : Key{Col{false, 9, {}}, Col{false, 0, "zzzzz"}};
        insert(&trie, k, row);
        brows.put(row, k);
        KeyNodes nodes;
        nodes.set(bdef, k);
        IndexSearchKey key;
        ikey_init_from_values(&key, &bdef, nodes.data(), nodes.size(), false);
        ASSERT_EQ(btree_insert_split(&bdef, &key, row, false), 1);
      }
      check(&trie, "ascending");
      add(12000);
      check(&trie, "grown");
      TrieCheckResult shape;
      ASSERT_EQ(trie_check_index(&trie, &shape), 1);
      EXPECT_GE(shape.depth, 2u);
      // Range scans: bounds from random keys (or their first column), inclusive or not,
      // compared with the B-tree's rows for the same bounds, in both directions.
      for (int q = 0; q < 300 && !HasFailure(); ++q) {
        Key lo = make_key(), hi = make_key();
        if (kind == KeyKind::IntDescStr && rng() % 2) {
          lo.resize(1);
          hi.resize(1);
        }
        for (auto& c : lo) c.null = false;  // a NULL bound is an empty range to the B-tree scan
        for (auto& c : hi) c.null = false;
        const bool lo_x = rng() % 2, hi_x = rng() % 2;
        const bool has_lo = rng() % 5 != 0, has_hi = rng() % 5 != 0;
        TrieSearchKey lk = search_key(def, lo, lo_x ? TRIE_TERMINATE_PAST : TRIE_TERMINATE_FIRST);
        TrieSearchKey hk = search_key(def, hi, hi_x ? TRIE_TERMINATE_FIRST : TRIE_TERMINATE_PAST);
        TrieCursor c(&trie);
        c.set_bounds(has_lo ? &lk : nullptr, has_hi ? &hk : nullptr);
        std::vector<BtreeRowId> fwd, back, want;
        BtreeRowId row;
        for (int s = c.first(&row); s == 1; s = c.next(&row)) fwd.push_back(row);
        for (int s = c.last(&row); s == 1; s = c.prior(&row)) back.push_back(row);
        std::reverse(back.begin(), back.end());
        KeyNodes ln, hn;
        ln.set(bdef, lo);
        hn.set(bdef, hi);
        IndexScan scan(&bdef);
        scan.set_bounds(has_lo ? ln.data() : nullptr, has_lo ? ln.size() : 0, lo_x, has_hi ? hn.data() : nullptr,
                        has_hi ? hn.size() : 0, hi_x);
        for (int r = scan.first(&row); r == ISCAN_ROW; r = scan.next(&row)) want.push_back(row);
        ASSERT_EQ(fwd, want) << "query " << q << " kind " << int(kind) << " bounds " << has_lo << lo_x << has_hi
                             << hi_x << " " << lo[0].i << "/" << hi[0].i;
        ASSERT_EQ(back, want) << "query " << q;
      }
      // Removals: random ones, then everything; the root collapses back to a leaf.
      while (model_.size() > 6000 && !HasFailure()) {
        auto it = model_.begin();
        std::advance(it, rng() % model_.size());
        remove(&trie, it);
      }
      check(&trie, "half removed");
      add(4000);
      check(&trie, "regrown");
      for (uint32_t i = 0; !model_.empty() && !HasFailure(); ++i) {
        auto it = i % 3 == 0 ? model_.begin() : i % 3 == 1 ? std::prev(model_.end()) : model_.begin();
        if (i % 3 == 2) std::advance(it, rng() % model_.size());
        remove(&trie, it);
        if (i % 7000 == 0) check(&trie, "draining");
      }
      check(&trie, "empty");
      {
        PageReadGuard g = page_cache()->fix_read(store_test::DB, def.root);
        EXPECT_EQ(trie_count(g.data()), 0u);
        EXPECT_TRUE(btree_flags(g.data()) & BTREE_LEAF);
        EXPECT_TRUE(btree_flags(g.data()) & BTREE_ROOT);
      }
      add(500);
      check(&trie, "again");
    }
  });
}

// Rows in key order as the build's source.
class SortedSource final : public IndexRowSource {
 public:
  SortedSource(const BtreeIndex* def, std::vector<std::pair<Key, BtreeRowId>>* rows) : def_(def), rows_(rows) {}
  ExprNode* const* next(BtreeRowId* row) override {
    if (at_ >= rows_->size()) return nullptr;
    auto& r = (*rows_)[at_++];
    KeyNodes& n = nodes_[turn_ ^= 1];
    n.set(*def_, r.first);
    *row = r.second;
    return n.data();
  }
  void close() override {}

 private:
  const BtreeIndex* def_;
  std::vector<std::pair<Key, BtreeRowId>>* rows_;
  size_t at_ = 0;
  KeyNodes nodes_[2];
  uint32_t turn_ = 0;
};

TEST_F(TrieIndexTest, BuildFromSortedRowsEqualsInsertingThemOneByOne) {
  with_fresh_db(8192, [&] {
    BtreeIndex def, def2;
    TrieIndex built, inserted;
    open_trie(&built, &def, KeyKind::Int);
    open_trie(&inserted, &def2, KeyKind::Int);
    std::mt19937 rng(8);
    std::vector<std::pair<Key, BtreeRowId>> rows;
    const uint32_t count = 40000;
    for (uint32_t i = 0; i < count; ++i) {
      BtreeRowId row{4000 + i / 200, uint8_t(i % 200)};
      Key k = int_key(rng, 20000);
      rows_.rows[ModelTrieRows::row_key_of(row)] = k;
      rows.emplace_back(k, row);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (auto& [k, row] : rows) {
      KeyNodes nodes;
      nodes.set(def2, k);
      TrieSearchKey t;
      trie_key_build(&t, &def2, nodes.data(), nodes.size(), &row, 0);
      ASSERT_EQ(trie_insert(&inserted, &t, row), 1);
    }
    auto t1 = std::chrono::steady_clock::now();
    std::sort(rows.begin(), rows.end(), [&](auto& a, auto& b) {
      return padded_compare(key_bytes(def, a.first, a.second), key_bytes(def, b.first, b.second)) < 0;
    });
    auto t2 = std::chrono::steady_clock::now();
    SortedSource source(&def, &rows);
    ASSERT_EQ(trie_build_from_rows(&built, &source), ERR_SUCCESS);
    auto t3 = std::chrono::steady_clock::now();
    std::printf("[ trie build ] %u keys: one by one %.0f ms, bottom-up %.0f ms\n", count,
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t3 - t2).count());
    TrieCheckResult a, b;
    ASSERT_EQ(trie_check_index(&built, &a), 1) << "page " << a.page;
    ASSERT_EQ(trie_check_index(&inserted, &b), 1) << "page " << b.page;
    EXPECT_EQ(a.entries, count);
    EXPECT_EQ(b.entries, count);
    EXPECT_LE(a.leaves, b.leaves);
    TrieCursor ca(&built), cb(&inserted);
    ca.set_bounds(nullptr, nullptr);
    cb.set_bounds(nullptr, nullptr);
    BtreeRowId ra, rb;
    size_t i = 0;
    int sa = ca.first(&ra), sb = cb.first(&rb);
    for (; sa == 1 && sb == 1; sa = ca.next(&ra), sb = cb.next(&rb), ++i) {
      ASSERT_EQ(ra, rb) << "entry " << i;
      ASSERT_EQ(ra, rows[i].second) << "entry " << i;
    }
    EXPECT_EQ(sa, 0);
    EXPECT_EQ(sb, 0);
    EXPECT_EQ(i, size_t(count));
    // Position estimates against the exact fraction of entries before a key.
    double worst = 0;
    for (int q = 0; q < 200; ++q) {
      const int64_t v = int64_t(rng() % 20000) - 10000;
      KeyNodes nodes;
      nodes.set(def, Key{Col{false, v, {}}});
      for (bool upper : {false, true}) {
        size_t before = 0;
        for (auto& [k, row] : rows) before += k[0].null || k[0].i < v || (upper && k[0].i == v);
        double num = 0, den = 0;
        double f = trie_estimate_position(&built, nodes.data(), 1, upper, count, &num, &den);
        ASSERT_GE(f, 0.0);
        ASSERT_LE(f, 1.0);
        worst = std::max(worst, std::abs(f - double(before) / count));
      }
    }
    std::printf("[ trie estimate ] worst error %.5f\n", worst);
    EXPECT_LT(worst, 0.01);
    // The built index takes changes afterwards.
    for (uint32_t j = 0; j < 3000; ++j) {
      BtreeRowId row{9000 + j / 200, uint8_t(j % 200)};
      Key k = int_key(rng, 20000);
      rows_.rows[ModelTrieRows::row_key_of(row)] = k;
      KeyNodes nodes;
      nodes.set(def, k);
      TrieSearchKey t;
      trie_key_build(&t, &def, nodes.data(), nodes.size(), &row, 0);
      ASSERT_EQ(trie_insert(&built, &t, row), 1);
    }
    ASSERT_EQ(trie_check_index(&built, &a), 1) << "page " << a.page;
    EXPECT_EQ(a.entries, count + 3000);
  });
}

// A unique index without NULL columns keeps no row id in its keys: a second row with the
// same key is an exact match (refused by the insertion, 364 by the build); NULL keys are
// told apart by their row ids. A lookup finds a key's row.
TEST_F(TrieIndexTest, UniqueKeysAreExactMatchesAndLookupsFindTheirRow) {
  with_fresh_db(1024, [&] {
    BtreeIndex def;
    TrieIndex trie;
    open_trie(&trie, &def, KeyKind::Int);
    def.unique = true;
    def.index_flags = IDX_UNIQUE | IDX_DUPLICATES;
    for (int i = 0; i < 500; ++i) insert(&trie, Key{Col{false, i * 2, {}}}, BtreeRowId{100 + uint32_t(i), 1});
    insert(&trie, Key{Col{true, 0, {}}}, BtreeRowId{50, 1});
    insert(&trie, Key{Col{true, 0, {}}}, BtreeRowId{51, 1});
    check(&trie, "unique");
    KeyNodes nodes;
    nodes.set(def, Key{Col{false, 40, {}}});
    TrieSearchKey t;
    BtreeRowId other{999, 3};
    trie_key_build(&t, &def, nodes.data(), nodes.size(), &other, 0);
    TrieSearchResult r;
    ASSERT_EQ(trie_search(&trie, &t, &r), 1);
    EXPECT_EQ(r.code, TRIE_FOUND_EXACT);
    r.leaf.release();
    rows_.rows[ModelTrieRows::row_key_of(other)] = Key{Col{false, 40, {}}};
    EXPECT_EQ(trie_insert(&trie, &t, other), 0);
    TrieSearchKey probe = search_key(def, Key{Col{false, 40, {}}}, TRIE_TERMINATE_FIRST);
    BtreeRowId found;
    ASSERT_EQ(trie_lookup_row(&trie, &probe, &found), 1);
    EXPECT_EQ(found, (BtreeRowId{120, 1}));
    probe = search_key(def, Key{Col{false, 41, {}}}, TRIE_TERMINATE_FIRST);
    EXPECT_EQ(trie_lookup_row(&trie, &probe, &found), 0);
    // The build refuses the second row of a key.
    BtreeIndex def2;
    TrieIndex built;
    open_trie(&built, &def2, KeyKind::Int);
    def2.unique = true;
    def2.index_flags = IDX_UNIQUE | IDX_DUPLICATES;
    std::vector<std::pair<Key, BtreeRowId>> rows = {{Key{Col{false, 1, {}}}, BtreeRowId{1, 1}},
                                                    {Key{Col{false, 2, {}}}, BtreeRowId{1, 2}},
                                                    {Key{Col{false, 2, {}}}, BtreeRowId{1, 3}}};
    for (auto& [k, row] : rows) rows_.rows[ModelTrieRows::row_key_of(row)] = k;
    SortedSource source(&def2, &rows);
    EXPECT_EQ(trie_build_from_rows(&built, &source), ERR_DUPLICATE_UNIQUE);
    TrieCheckResult cr;
    ASSERT_EQ(trie_check_index(&built, &cr), 1);
    EXPECT_EQ(cr.entries, 2u);
  });
}


// Damaged pages of a bit-trie index are reported, never read past: a child link to a page
// of another kind, a node whose left size is 0, a page-key offset past the page, a count
// past the entry area. Every operation answers the damage (or "not found" where the
// damage is off its path) and the check names the page.
TEST_F(TrieIndexTest, DamagedPagesAreReportedNotRead) {
  with_fresh_db(2048, [&] {
    struct Damage {
      const char* what;
      std::function<void(uint8_t* page, uint32_t psize)> apply;
      bool on_leaf;
    };
    const Damage damages[] = {
        {"child link to a row page", [](uint8_t* d, uint32_t) { btree_put32(d + TRIE_HEADER_SIZE, 3); }, false},
        {"left size 0",
         [](uint8_t* d, uint32_t) {
           const uint32_t n = trie_count(d);
           btree_put16(d + trie_key_offset(d) - 4 * (n - 1) + 2, 0);
         },
         true},
        {"page-key offset past the page", [](uint8_t* d, uint32_t psize) { btree_put16(d + 8, psize + 100); }, true},
        {"count past the entries", [](uint8_t* d, uint32_t) { btree_put16(d + 6, 0xfff0); }, true},
        {"page of another table", [](uint8_t* d, uint32_t) { btree_put16(d + 18, 123); }, true},
    };
    for (const Damage& dmg : damages) {
      model_.clear();
      rows_.rows.clear();
      BtreeIndex def;
      TrieIndex trie;
      open_trie(&trie, &def, KeyKind::Int);
      std::mt19937 rng(3);
      for (uint32_t i = 0; i < 3000; ++i) insert(&trie, int_key(rng, 100000), BtreeRowId{3000 + i / 200, uint8_t(i % 200)});
      // The page to damage: the root (internal) or its first leaf.
      uint32_t page = def.root;
      {
        PageReadGuard g = page_cache()->fix_read(store_test::DB, def.root);
        ASSERT_FALSE(btree_flags(g.data()) & BTREE_LEAF);
        if (dmg.on_leaf) page = btree_get32(g.data() + TRIE_HEADER_SIZE);
      }
      {
        PageWriteGuard g = page_cache()->fix_update(store_test::DB, page);
        g.mark_changed();
        dmg.apply(g.data(), store_test::PAGE);
      }
      TrieCheckResult r;
      EXPECT_EQ(trie_check_index(&trie, &r), 0) << dmg.what;
      // Every key: the operations that reach the damage answer it.
      int damaged = 0;
      for (auto& [bytes, row] : model_) {
        const Key k = rows_.rows[ModelTrieRows::row_key_of(row)];
        KeyNodes nodes;
        nodes.set(def, k);
        TrieSearchKey t;
        trie_key_build(&t, &def, nodes.data(), nodes.size(), &row, 0);
        TrieSearchResult sr;
        int s = trie_search(&trie, &t, &sr);
        sr.leaf.release();
        EXPECT_TRUE(s == 1 || s == BTREE_CORRUPT) << dmg.what;
        damaged += s == BTREE_CORRUPT;
        BtreeRowId other{row.page, uint8_t(row.slot ^ 0x80)};
        int ins = trie_insert(&trie, &t, other);
        EXPECT_TRUE(ins == 0 || ins == 1 || ins == BTREE_CORRUPT) << dmg.what;
        int rem = trie_remove(&trie, &t, BtreeRowId{1, 1});
        EXPECT_TRUE(rem == 0 || rem == BTREE_CORRUPT) << dmg.what;
      }
      EXPECT_GT(damaged, 0) << dmg.what;
      TrieCursor c(&trie);
      c.set_bounds(nullptr, nullptr);
      BtreeRowId row;
      int steps = 0, s = c.first(&row);
      for (; s == 1 && steps < 10000; s = c.next(&row)) ++steps;
      EXPECT_TRUE(s == 0 || s == BTREE_CORRUPT) << dmg.what;
      err_clear();
    }
  });
}


// Random keys grown by splits, most removed: the reorganization keeps every entry in
// order, no leaf could take its right neighbour whole, and the index passes the check and
// takes changes afterwards; leaves that all fit one page end as a root leaf.
TEST_F(TrieIndexTest, ReorganizationKeepsEveryEntryAndPacksTheLeaves) {
  with_fresh_db(4096, [&] {
    BtreeIndex def;
    TrieIndex trie;
    open_trie(&trie, &def, KeyKind::Int);
    std::mt19937 rng(12);
    uint32_t next_row = 0;
    for (uint32_t i = 0; i < 20000; ++i, ++next_row)
      insert(&trie, int_key(rng, 50000), BtreeRowId{6000 + next_row / 200, uint8_t(next_row % 200)});
    auto leaves = [&] {
      std::vector<uint32_t> out;
      uint32_t page = def.root;
      for (;;) {
        PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
        if (btree_flags(g.data()) & BTREE_LEAF) break;
        page = btree_get32(g.data() + TRIE_HEADER_SIZE);
      }
      while (page != 0) {
        out.push_back(page);
        PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
        page = btree_get32(g.data() + 14);
      }
      return out;
    };
    for (size_t keep : {size_t(5000), size_t(60)}) {
      while (model_.size() > keep && !HasFailure()) {
        auto it = model_.begin();
        std::advance(it, rng() % model_.size());
        remove(&trie, it);
      }
      const size_t before = leaves().size();
      ASSERT_EQ(trie_reorganize(&trie), 1);
      check(&trie, "reorganized");
      std::vector<uint32_t> ls = leaves();
      EXPECT_LT(ls.size(), before);
      for (size_t i = 0; i + 1 < ls.size(); ++i) {
        PageReadGuard a = page_cache()->fix_read(store_test::DB, ls[i]);
        PageReadGuard b = page_cache()->fix_read(store_test::DB, ls[i + 1]);
        const uint64_t n = uint64_t(trie_count(a.data())) + trie_count(b.data());
        EXPECT_GT(TRIE_HEADER_SIZE + TRIE_LEAF_ENTRY * n + TRIE_NODE_SIZE * (n - 1), store_test::PAGE - 16u)
            << "leaf " << i;
      }
      if (keep == 60) {
        ASSERT_EQ(ls.size(), 1u);
        EXPECT_EQ(ls[0], def.root);
      }
    }
    for (uint32_t i = 0; i < 5000; ++i, ++next_row)
      insert(&trie, int_key(rng, 50000), BtreeRowId{6000 + next_row / 200, uint8_t(next_row % 200)});
    check(&trie, "regrown");
  });
}


// A foreign key built in the bit-trie form stops at the first row whose referenced key is
// missing; keys with a NULL column are not checked.
TEST_F(TrieIndexTest, ForeignKeyBuildStopsAtAMissingReferencedKey) {
  with_fresh_db(1024, [&] {
    BtreeIndex parent;
    describe_index(&parent, KeyKind::Int, store_test::PAGE);
    parent.database = store_test::DB;
    parent.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    for (int v : {1, 3}) {
      KeyNodes nodes;
      nodes.set(parent, Key{Col{false, v, {}}});
      IndexSearchKey key;
      ikey_init_from_values(&key, &parent, nodes.data(), nodes.size(), false);
      ASSERT_EQ(btree_insert_split(&parent, &key, BtreeRowId{10, uint8_t(v)}, false), 1);
    }
    BtreeIndex def;
    TrieIndex fk;
    open_trie(&fk, &def, KeyKind::Int);
    def.index_flags = IDX_FOREIGN_KEY | IDX_DUPLICATES;
    def.referenced = &parent;
    std::vector<std::pair<Key, BtreeRowId>> rows;
    uint8_t slot = 0;
    for (auto [null, v] : std::vector<std::pair<bool, int>>{{true, 0}, {false, 1}, {false, 1}, {false, 3}, {false, 4}}) {
      BtreeRowId row{20, slot++};
      Key k{Col{null, v, {}}};
      rows_.rows[ModelTrieRows::row_key_of(row)] = k;
      rows.emplace_back(k, row);
    }
    SortedSource source(&def, &rows);
    EXPECT_EQ(trie_build_from_rows(&fk, &source), ERR_FK_NO_PARENT);
    TrieCheckResult r;
    ASSERT_EQ(trie_check_index(&fk, &r), 1);
    EXPECT_EQ(r.entries, 4u);
  });
}


// The entry operations' rules: NULL keys, unique and primary keys, a foreign key's
// referenced key, a referenced key a foreign key still has, a missing entry; and the
// count of a key's run across leaves.
TEST_F(TrieIndexTest, EntryOperationsApplyTheIndexRules) {
  with_fresh_db(2048, [&] {
    EntryServicesDouble services;
    EntryServicesScope installed(&services);
    auto values = [&](const BtreeIndex& def, KeyNodes* nodes, bool null, int v) {
      nodes->set(def, Key{Col{null, v, {}}});
      return nodes->data();
    };
    auto put = [&](BtreeRowId row, bool null, int v) { rows_.rows[ModelTrieRows::row_key_of(row)] = Key{Col{null, v, {}}}; };
    BtreeIndex udef;
    TrieIndex unique;
    open_trie(&unique, &udef, KeyKind::Int);
    udef.unique = true;
    udef.index_flags = IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT;
    KeyNodes n;
    put({1, 1}, false, 5);
    EXPECT_EQ(trie_insert_entry(&unique, values(udef, &n, false, 5), {1, 1}), uint32_t(ERR_SUCCESS));
    put({1, 2}, false, 5);
    EXPECT_EQ(trie_insert_entry(&unique, values(udef, &n, false, 5), {1, 2}), uint32_t(ERR_DUPLICATE_UNIQUE));
    put({1, 3}, true, 0);
    EXPECT_EQ(trie_insert_entry(&unique, values(udef, &n, true, 0), {1, 3}), uint32_t(ERR_NULL_KEY_REFUSED));
    udef.index_flags |= IDX_PRIMARY_KEY;
    EXPECT_EQ(trie_insert_entry(&unique, values(udef, &n, false, 5), {1, 2}), uint32_t(ERR_DUPLICATE_KEY));
    udef.index_flags &= ~IDX_PRIMARY_KEY;
    EXPECT_EQ(trie_delete_entry(&unique, values(udef, &n, false, 6), {1, 1}), uint32_t(ERR_INDEX_ENTRY_MISSING));
    // A B-tree foreign key referencing the unique index holds the key 5.
    BtreeIndex fk;
    describe_index(&fk, KeyKind::Int, store_test::PAGE);
    fk.database = store_test::DB;
    fk.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    {
      IndexSearchKey key;
      ikey_init_from_values(&key, &fk, values(fk, &n, false, 5), 1, false);
      ASSERT_EQ(btree_insert_split(&fk, &key, BtreeRowId{30, 1}, false), 1);
    }
    udef.referencing_head = &fk;
    EXPECT_EQ(trie_delete_entry(&unique, values(udef, &n, false, 5), {1, 1}), uint32_t(ERR_FK_RESTRICT));
    udef.referencing_head = nullptr;
    EXPECT_EQ(trie_delete_entry(&unique, values(udef, &n, false, 5), {1, 1}), uint32_t(ERR_SUCCESS));
    // A bit-trie foreign key over the B-tree as its referenced index.
    BtreeIndex fdef;
    TrieIndex tfk;
    open_trie(&tfk, &fdef, KeyKind::Int);
    fdef.index_flags = IDX_FOREIGN_KEY | IDX_DUPLICATES;
    fdef.referenced = &fk;
    put({2, 1}, false, 5);
    EXPECT_EQ(trie_insert_entry(&tfk, values(fdef, &n, false, 5), {2, 1}), uint32_t(ERR_SUCCESS));
    put({2, 2}, false, 7);
    EXPECT_EQ(trie_insert_entry(&tfk, values(fdef, &n, false, 7), {2, 2}), uint32_t(ERR_FK_NO_PARENT));
    put({2, 3}, true, 0);
    EXPECT_EQ(trie_insert_entry(&tfk, values(fdef, &n, true, 0), {2, 3}), uint32_t(ERR_SUCCESS));
    // A run of one key over several leaves is counted whole.
    BtreeIndex rdef;
    TrieIndex runs;
    open_trie(&runs, &rdef, KeyKind::Int);
    for (uint32_t i = 0; i < 2000; ++i) {
      const int v = i % 3 == 0 ? 42 : int(i);
      put({3000 + i / 200, uint8_t(i % 200)}, false, v);
      ASSERT_EQ(trie_insert_entry(&runs, values(rdef, &n, false, v), {3000 + i / 200, uint8_t(i % 200)}),
                uint32_t(ERR_SUCCESS));
    }
    uint64_t count = 0;
    ASSERT_EQ(trie_count_key_run(&runs, values(rdef, &n, false, 42), 1, &count), 1);
    EXPECT_EQ(count, 667u);
    EXPECT_EQ(trie_key_exists(&runs, values(rdef, &n, false, 45), 1), 0);  // a multiple of 3
    EXPECT_EQ(trie_key_exists(&runs, values(rdef, &n, false, 44), 1), 1);
    TrieCheckResult r;
    ASSERT_EQ(trie_check_index(&runs, &r), 1);
    EXPECT_GT(r.leaves, 2u);
  });
}


// The foreign-key rules with the bit-trie form on either side: a bit-trie referenced index
// with bit-trie and B-tree foreign keys (one counted at commit), and a B-tree referenced
// index with a bit-trie foreign key. Each side reads the other in its own form; immediate
// checks refuse (366 on insertion, 362 naming the foreign key on removal), deferred and
// counted ones keep the pending violations right.
TEST_F(TrieIndexTest, ForeignKeysAcrossBothFormsKeepTheRules) {
  with_fresh_db(2048, [&] {
    EntryServicesDouble services;
    EntryServicesScope installed(&services);
    ModelRows brows(KeyKind::Int);
    struct Index {
      BtreeIndex def;
      TrieIndex trie;
    };
    auto trie_index = [&](Index* x, uint32_t flags, uint16_t id) {
      open_trie(&x->trie, &x->def, KeyKind::Int);
      x->def.index_flags = flags;
      x->def.index_id = id;
      x->def.unique = (flags & IDX_UNIQUE_CONSTRAINT) != 0;
      x->def.trie = &x->trie;
    };
    auto btree_index = [&](Index* x, uint32_t flags, uint16_t id) {
      describe_index(&x->def, KeyKind::Int, store_test::PAGE);
      x->def.database = store_test::DB;
      x->def.index_flags = flags;
      x->def.index_id = id;
      x->def.unique = (flags & IDX_UNIQUE_CONSTRAINT) != 0;
      x->def.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
      x->def.rows = &brows;
    };
    Index parent, child, bchild, counted, bparent, tchild;
    trie_index(&parent, IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT, 1);
    trie_index(&child, IDX_FOREIGN_KEY | IDX_DUPLICATES, 2);
    btree_index(&bchild, IDX_FOREIGN_KEY | IDX_DUPLICATES, 3);
    trie_index(&counted, IDX_FOREIGN_KEY | IDX_DUPLICATES | IDX_FK_LETTER_4, 4);
    for (Index* fk : {&child, &bchild, &counted}) fk->def.referenced = &parent.def;
    parent.def.referencing_head = &child.def;
    child.def.next_referencing = &bchild.def;
    bchild.def.next_referencing = &counted.def;
    btree_index(&bparent, IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT, 5);
    trie_index(&tchild, IDX_FOREIGN_KEY | IDX_DUPLICATES, 6);
    tchild.def.referenced = &bparent.def;
    bparent.def.referencing_head = &tchild.def;

    uint32_t next_row = 0;
    std::map<std::pair<const BtreeIndex*, int>, std::vector<BtreeRowId>> entries;
    auto insert = [&](Index& x, int v, bool null = false) {
      const BtreeRowId row{4000 + next_row / 200, uint8_t(next_row % 200)};
      ++next_row;
      const Key k{Col{null, v, {}}};
      rows_.rows[ModelTrieRows::row_key_of(row)] = k;
      brows.put(row, k);
      KeyNodes nodes;
      nodes.set(x.def, k);
      const uint32_t st = btree_insert_row_key(&x.def, nodes.data(), nodes.size(), row);
      if (st == ERR_SUCCESS && !null) entries[{&x.def, v}].push_back(row);
      return st;
    };
    BtreeIndex* named = nullptr;
    auto remove = [&](Index& x, int v) {
      auto& rows = entries[{&x.def, v}];
      if (rows.empty()) return uint32_t(ERR_INDEX_ENTRY_MISSING);
      KeyNodes nodes;
      nodes.set(x.def, Key{Col{false, v, {}}});
      const uint32_t st = btree_delete_row_key(&x.def, nodes.data(), nodes.size(), rows.back(), &named);
      if (st == ERR_SUCCESS) rows.pop_back();
      return st;
    };
    auto pending = [&](Index& x) { return services.pending_ri(&x.def); };

    // Immediate checks.
    ASSERT_EQ(insert(parent, 10), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(child, 10), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(child, 11), uint32_t(ERR_FK_NO_PARENT)) << "bit-trie over bit-trie";
    EXPECT_EQ(insert(bchild, 10), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(bchild, 11), uint32_t(ERR_FK_NO_PARENT)) << "B-tree over bit-trie";
    EXPECT_EQ(insert(child, 0, true), uint32_t(ERR_SUCCESS)) << "a NULL key is not checked";
    for (int v : {10, 11}) {
      KeyNodes nodes;
      nodes.set(child.def, Key{Col{false, v, {}}});
      EXPECT_EQ(btree_referenced_key_status(&child.def, nodes.data()), v == 10 ? uint32_t(ERR_SUCCESS) : uint32_t(ERR_FK_NO_PARENT))
          << "a build's check of key " << v;
    }
    EXPECT_EQ(remove(parent, 10), uint32_t(ERR_FK_RESTRICT));
    EXPECT_EQ(named, &child.def) << "the bit-trie foreign key is named";
    EXPECT_EQ(remove(child, 10), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(remove(parent, 10), uint32_t(ERR_FK_RESTRICT));
    EXPECT_EQ(named, &bchild.def) << "then the B-tree one";
    EXPECT_EQ(remove(bchild, 10), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(remove(parent, 10), uint32_t(ERR_SUCCESS));
    // A B-tree referenced index with a bit-trie foreign key.
    ASSERT_EQ(insert(bparent, 5), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(tchild, 5), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(tchild, 6), uint32_t(ERR_FK_NO_PARENT));
    EXPECT_EQ(remove(bparent, 5), uint32_t(ERR_FK_RESTRICT));
    EXPECT_EQ(named, &tchild.def);
    EXPECT_EQ(remove(tchild, 5), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(remove(bparent, 5), uint32_t(ERR_SUCCESS));

    // A counted foreign key: its missing keys wait for the commit check as pending counts.
    EXPECT_EQ(insert(counted, 20), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(counted, 20), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(counted), 2);
    ASSERT_EQ(insert(parent, 20), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(counted), 0) << "the referenced key's arrival settles both";
    EXPECT_EQ(remove(parent, 20), uint32_t(ERR_SUCCESS)) << "a counted key does not refuse";
    EXPECT_EQ(pending(counted), 2);
    EXPECT_EQ(remove(counted, 20), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(counted), 1);
    EXPECT_EQ(remove(counted, 20), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(counted), 0);

    // Deferred checks: every missing key is pending, in both forms.
    services.immediate = false;
    EXPECT_EQ(insert(child, 30), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(bchild, 30), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(insert(tchild, 31), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(child), 1);
    EXPECT_EQ(pending(bchild), 1);
    EXPECT_EQ(pending(tchild), 1);
    ASSERT_EQ(insert(parent, 30), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(child), 0);
    EXPECT_EQ(pending(bchild), 0);
    ASSERT_EQ(insert(bparent, 31), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(tchild), 0) << "a B-tree referenced key settles a bit-trie foreign key";
    EXPECT_EQ(remove(parent, 30), uint32_t(ERR_SUCCESS)) << "deferred: no refusal";
    EXPECT_EQ(pending(child), 1);
    EXPECT_EQ(pending(bchild), 1);
    EXPECT_EQ(remove(bparent, 31), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(pending(tchild), 1);
    EXPECT_EQ(remove(child, 30), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(remove(bchild, 30), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(remove(tchild, 31), uint32_t(ERR_SUCCESS));
    EXPECT_TRUE(services.pending.empty());
    for (Index* x : {&parent, &child, &counted, &tchild}) {
      TrieCheckResult r;
      EXPECT_EQ(trie_check_index(&x->trie, &r), 1);
    }
  });
}


// The referenced-key locks of foreign keys over a bit-trie referenced index with key-range
// locking: a present key's row is locked shared and kept; a missing key locks the next
// key's row (also the first row of the next leaf) or the table's end key in the range mode
// and lets it go. Both a bit-trie and a B-tree foreign key ask the same locks.
TEST_F(TrieIndexTest, ForeignKeysLockTheReferencedKeyOfABitTrieIndex) {
  with_fresh_db(2048, [&] {
    RangeLockRecorder locks;
    EntryServicesScope installed(&locks);
    BtreeIndex pdef, fdef;
    TrieIndex parent, child;
    open_trie(&parent, &pdef, KeyKind::Int);
    pdef.index_flags = IDX_UNIQUE | IDX_UNIQUE_CONSTRAINT;
    pdef.unique = true;
    pdef.index_id = 7;
    pdef.trie = &parent;
    open_trie(&child, &fdef, KeyKind::Int);
    fdef.index_flags = IDX_FOREIGN_KEY | IDX_DUPLICATES;
    fdef.index_id = 8;
    fdef.referenced = &pdef;
    fdef.trie = &child;
    ModelRows brows(KeyKind::Int);
    BtreeIndex bdef;
    describe_index(&bdef, KeyKind::Int, store_test::PAGE);
    bdef.database = store_test::DB;
    bdef.index_flags = IDX_FOREIGN_KEY | IDX_DUPLICATES;
    bdef.index_id = 9;
    bdef.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    bdef.rows = &brows;
    bdef.referenced = &pdef;
    pdef.referencing_head = &fdef;
    fdef.next_referencing = &bdef;
    // Parent keys 0, 10, ..., 39990 over several leaves (inserted without locking).
    std::map<int, BtreeRowId> keys;
    uint32_t next_row = 0;
    auto row_for = [&](BtreeIndex* def, int v) {
      const BtreeRowId row{6000 + next_row / 200, uint8_t(next_row % 200)};
      ++next_row;
      const Key k{Col{false, v, {}}};
      rows_.rows[ModelTrieRows::row_key_of(row)] = k;
      brows.put(row, k);
      KeyNodes nodes;
      nodes.set(*def, k);
      return std::make_pair(row, btree_insert_row_key(def, nodes.data(), nodes.size(), row));
    };
    for (int v = 0; v < 40000; v += 10) {
      auto [row, st] = row_for(&pdef, v);
      ASSERT_EQ(st, uint32_t(ERR_SUCCESS));
      keys[v] = row;
    }
    TrieCheckResult shape;
    ASSERT_EQ(trie_check_index(&parent, &shape), 1);
    ASSERT_GT(shape.leaves, 3u);
    pdef.key_range_locking = true;
    const uint32_t range_mode = IKLOCK_RANGE | pdef.index_id;
    std::mt19937 rng(31);
    for (int probe = 0; probe < 400 && !HasFailure(); ++probe) {
      // Present keys, missing ones between, and past the last key.
      const int v = probe % 10 == 9 ? 40000 + int(rng() % 50) : int(rng() % 4000) * 10 + (probe % 2 ? 5 : 0);
      BtreeIndex* def = probe % 3 == 0 ? &bdef : &fdef;
      for (bool immediate : {true, false}) {
        locks.immediate = immediate;
        locks.asks.clear();
        locks.kept = locks.released = 0;
        auto [row, st] = row_for(def, v);
        auto it = keys.lower_bound(v);
        const bool present = it != keys.end() && it->first == v;
        ASSERT_EQ(locks.asks.size(), 1u) << v;
        const RangeLockRecorder::Ask a = locks.asks[0];
        EXPECT_TRUE(a.wait) << v;
        EXPECT_EQ(a.mode, present ? IKLOCK_SHARED : range_mode) << v;
        EXPECT_EQ(a.end, it == keys.end()) << v;
        if (it != keys.end()) {
          EXPECT_EQ(a.row, it->second) << v << ": the referenced or next key's row";
        }
        EXPECT_EQ(st, present || !immediate ? uint32_t(ERR_SUCCESS) : uint32_t(ERR_FK_NO_PARENT)) << v;
        EXPECT_EQ(locks.kept, present ? 1 : 0) << v;
        EXPECT_EQ(locks.released, present ? 0 : 1) << v;
      }
    }
    pdef.key_range_locking = false;
  });
}


// Page handles on bit-trie leaves follow their entries through insertions before them,
// leaf splits, root splits, removals of other entries, emptied leaves and the
// reorganization's merges: each still names its row afterwards.
TEST_F(TrieIndexTest, HandlesFollowTheirEntries) {
  with_fresh_db(4096, [&] {
    BtreeIndex def;
    TrieIndex trie;
    open_trie(&trie, &def, KeyKind::Int);
    def.handles = btree_cache_handle_notifier();
    std::mt19937 rng(31);
    uint32_t next_row = 0;
    auto add = [&](uint32_t count) {
      for (uint32_t i = 0; i < count && !HasFailure(); ++i, ++next_row)
        insert(&trie, int_key(rng, 40000), BtreeRowId{7000 + next_row / 200, uint8_t(next_row % 200)});
    };
    add(300);  // still one root leaf
    struct Tracked {
      PageHandle handle{};
      BtreeRowId row;
      std::string key;
    };
    std::vector<std::unique_ptr<Tracked>> tracked;
    for (int i = 0; i < 40; ++i) {
      auto it = model_.begin();
      std::advance(it, rng() % model_.size());
      TrieSearchKey k;
      k.length = uint16_t(it->first.size());
      std::memcpy(k.bytes, it->first.data(), k.length);
      k.key_part = uint16_t(k.length - 6);
      TrieSearchResult r;
      ASSERT_EQ(trie_search(&trie, &k, &r), 1);
      ASSERT_EQ(r.code, TRIE_FOUND_EXACT);
      auto t = std::make_unique<Tracked>();
      t->row = it->second;
      t->key = it->first;
      const uint32_t page = r.leaf.page();
      r.leaf.release();
      cache_handle_reference_at(&t->handle, store_test::DB, page, uint16_t(r.position));
      tracked.push_back(std::move(t));
    }
    auto verify = [&](const char* phase) {
      for (auto& t : tracked) {
        const uint32_t page = cache_handle_page(&t->handle);
        PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
        ASSERT_LT(t->handle.position, trie_count(g.data())) << phase;
        EXPECT_EQ(trie_leaf_row(g.data(), t->handle.position), t->row) << phase;
      }
    };
    add(15000);
    verify("grown");
    // Removals of entries not tracked.
    std::set<std::string> keep;
    for (auto& t : tracked) keep.insert(t->key);
    while (model_.size() > 3000 && !HasFailure()) {
      auto it = model_.begin();
      std::advance(it, rng() % model_.size());
      if (keep.count(it->first)) continue;
      remove(&trie, it);
    }
    verify("shrunk");
    ASSERT_EQ(trie_reorganize(&trie), 1);
    verify("reorganized");
    check(&trie, "handles");
    for (auto& t : tracked) cache_handle_release(&t->handle);
  });
}

// ---- the scan access method ----

struct RecordingLocker final : TrieRowLocker {
  void attach_row(BtreeRowId row) override { rows.push_back(row); }
  void attach_object() override { ++objects; }
  void release() override { ++releases; }
  std::vector<BtreeRowId> rows;
  uint32_t objects = 0;
  uint32_t releases = 0;
};

class TrieScanTest : public TrieIndexTest {
 protected:
  using Model = std::map<std::string, BtreeRowId, PaddedLess>;
  std::string bytes_of(const TrieSearchKey& k) { return std::string(reinterpret_cast<const char*>(k.bytes), k.length); }

  // The model's rows between the bound keys (bound keys end in a terminator byte, never
  // equal to an entry's key).
  std::vector<BtreeRowId> model_range(const TrieSearchKey* lo, const TrieSearchKey* hi) {
    auto a = lo ? model_.lower_bound(bytes_of(*lo)) : model_.begin();
    auto b = hi ? model_.lower_bound(bytes_of(*hi)) : model_.end();
    std::vector<BtreeRowId> out;
    for (; a != b && (lo == nullptr || hi == nullptr || padded_compare(a->first, bytes_of(*hi)) < 0); ++a)
      out.push_back(a->second);
    return out;
  }
};

Key ikey(int64_t v) { return Key{Col{false, v, {}}}; }

// Ranges with each kind of bound and probes of present and absent keys, walked forward
// and backward, return the model's rows in order; the locker gets each row returned.
TEST_F(TrieScanTest, RangesAndProbesAgreeWithAModelInBothDirections) {
  with_fresh_db(4096, [&] {
    BtreeIndex def;
    TrieIndex trie;
    open_trie(&trie, &def, KeyKind::Int);
    def.handles = btree_cache_handle_notifier();
    std::mt19937 rng(77);
    for (uint32_t i = 0; i < 12000 && !HasFailure(); ++i)
      insert(&trie, Key{Col{false, int64_t(rng() % 3000), {}}}, BtreeRowId{9000 + i / 200, uint8_t(i % 200)});
    uint64_t read_aheads = 0;
    for (int round = 0; round < 120 && !HasFailure(); ++round) {
      const int64_t a = int64_t(rng() % 3200) - 100, b = a + int64_t(rng() % 400);
      const bool probe = round % 5 == 0;
      TrieSearchKey lo = search_key(def, ikey(a), (round & 1) ? TRIE_TERMINATE_PAST : TRIE_TERMINATE_FIRST);
      TrieSearchKey hi = search_key(def, ikey(probe ? a : b), (round & 2) ? TRIE_TERMINATE_FIRST : TRIE_TERMINATE_PAST);
      if (probe) {
        lo = search_key(def, ikey(a), TRIE_TERMINATE_FIRST);
        hi = search_key(def, ikey(a), TRIE_TERMINATE_PAST);
      }
      const TrieSearchKey* lp = (round % 7 == 3) ? nullptr : &lo;
      const TrieSearchKey* hp = (round % 11 == 4) ? nullptr : &hi;
      if (probe) lp = &lo, hp = &hi;
      const std::vector<BtreeRowId> want = model_range(lp, hp);
      TrieScan scan(&trie);
      RecordingLocker locker;
      scan.set_locker(&locker);
      scan.set_bounds(lp, hp, probe, false, false);
      BtreeRowId row;
      std::vector<BtreeRowId> fwd, back;
      int r;
      for (r = scan.first(&row); r == 1; r = scan.next(&row)) fwd.push_back(row);
      ASSERT_EQ(r, 0) << "round " << round;
      // A range ends past its upper end; a probe's run ends either way.
      if (probe) {
        EXPECT_TRUE(scan.state() == TSCAN_CHECK_UPPER || scan.state() == TSCAN_CHECK_LOWER) << "round " << round;
      } else {
        EXPECT_EQ(scan.state(), TSCAN_CHECK_UPPER) << "round " << round;
      }
      EXPECT_EQ(fwd, want) << "round " << round << " forward " << a << ".." << b;
      EXPECT_EQ(locker.rows, want) << "round " << round;
      for (r = scan.last(&row); r == 1; r = scan.prior(&row)) back.push_back(row);
      ASSERT_EQ(r, 0) << "round " << round;
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, want) << "round " << round << " backward " << a << ".." << b;
      // Read-ahead starts after the fourth entry: short walks read nothing ahead.
      if (want.size() <= 4) {
        EXPECT_EQ(scan.read_ahead_count(), 0u) << "round " << round;
      }
      read_aheads += scan.read_ahead_count();
    }
    EXPECT_GT(read_aheads, 0u);
    check(&trie, "scans");
  });
}

// A NULL bound makes the range empty; a probe of an absent key ends at once without a
// lock; a unique probe takes no row-lock mode; an unconditional step off the last leaf
// leaves the lock on the index's object-wide key.
TEST_F(TrieScanTest, EmptyRangesProbesAndLocks) {
  with_fresh_db(4096, [&] {
    BtreeIndex def;
    TrieIndex trie;
    open_trie(&trie, &def, KeyKind::Int);
    def.handles = btree_cache_handle_notifier();
    def.index_id = 9;
    for (uint32_t i = 0; i < 2000 && !HasFailure(); ++i)
      insert(&trie, ikey(int64_t(i) * 2), BtreeRowId{9000 + i / 200, uint8_t(i % 200)});
    BtreeRowId row;
    RecordingLocker locker;
    {
      TrieScan scan(&trie);
      scan.set_locker(&locker);
      scan.set_bounds(nullptr, nullptr, false, false, true);
      EXPECT_EQ(scan.first(&row), 0);
      EXPECT_EQ(scan.state(), TSCAN_CHECK_UPPER);
      EXPECT_EQ(scan.last(&row), 0);
      EXPECT_EQ(scan.state(), TSCAN_CHECK_LOWER);
      EXPECT_EQ(scan.lock_mode(true), 0u);
    }
    {
      TrieScan scan(&trie);
      scan.set_locker(&locker);
      TrieSearchKey lo = search_key(def, ikey(7), TRIE_TERMINATE_FIRST), hi = search_key(def, ikey(7), TRIE_TERMINATE_PAST);
      scan.set_bounds(&lo, &hi, true, true, false);
      EXPECT_EQ(scan.first(&row), 0);
      EXPECT_EQ(scan.last(&row), 0);
      EXPECT_TRUE(locker.rows.empty());
      EXPECT_EQ(scan.lock_mode(true), 0u);
      EXPECT_EQ(scan.lock_mode(false), 9u | 0x4000u);
      BtreeRowId end;
      EXPECT_FALSE(scan.end_key(&end));
      lo = search_key(def, ikey(8), TRIE_TERMINATE_FIRST);
      hi = search_key(def, ikey(8), TRIE_TERMINATE_PAST);
      scan.set_bounds(&lo, &hi, true, true, false);
      ASSERT_EQ(scan.first(&row), 1);
      EXPECT_EQ(row, (BtreeRowId{9000, 4}));
      EXPECT_EQ(scan.next(&row), 0);  // the key's run is done
    }
    {
      TrieScan scan(&trie);
      scan.set_locker(&locker);
      scan.set_bounds(nullptr, nullptr, false, false, false);
      BtreeRowId end;
      ASSERT_TRUE(scan.end_key(&end));
      EXPECT_EQ(end, (BtreeRowId{def.root, 255}));
      EXPECT_EQ(scan.lock_mode(true), 9u | 0x4000u);
      uint32_t n = 0;
      int r;
      for (r = scan.first(&row); r == 1; r = scan.next(&row, true)) ++n;
      EXPECT_EQ(n, 2000u);
      EXPECT_EQ(locker.objects, 1u);
    }
  });
}

// Scans in both directions while entries are inserted and removed around them on the same
// leaves between steps (splits, emptied leaves): every entry present throughout is
// returned once, in order, and no entry is returned after it was removed.
TEST_F(TrieScanTest, ScansFollowTheirEntriesWhileTheLeavesChange) {
  with_fresh_db(4096, [&] {
    BtreeIndex def;
    TrieIndex trie;
    open_trie(&trie, &def, KeyKind::Int);
    def.handles = btree_cache_handle_notifier();
    std::mt19937 rng(5);
    uint32_t next_row = 0;
    auto add = [&] {
      const Key k = ikey(int64_t(rng() % 5000));
      const BtreeRowId r2{20000 + next_row / 200, uint8_t(next_row % 200)};
      ++next_row;
      insert(&trie, k, r2);
      return std::make_pair(ModelTrieRows::row_key_of(r2), key_bytes(def, k, r2));
    };
    for (int i = 0; i < 6000 && !HasFailure(); ++i) add();
    for (bool forward : {true, false}) {
      Model start = model_;
      std::set<std::string> removed;
      TrieScan scan(&trie);
      scan.set_bounds(nullptr, nullptr, false, false, false);
      BtreeRowId row;
      std::vector<std::string> seen;
      std::map<uint64_t, std::string> key_of;
      for (auto& [k, r2] : model_) key_of[ModelTrieRows::row_key_of(r2)] = k;
      int r = forward ? scan.first(&row) : scan.last(&row);
      for (; r == 1 && !HasFailure(); r = forward ? scan.next(&row) : scan.prior(&row)) {
        auto it = key_of.find(ModelTrieRows::row_key_of(row));
        ASSERT_NE(it, key_of.end());
        ASSERT_FALSE(removed.count(it->second)) << "a removed entry came back";
        seen.push_back(it->second);
        const std::string current = it->second;
        for (int c = 0; c < 3; ++c) {
          if (rng() % 2) {
            key_of.insert(add());
          } else if (model_.size() > 10) {
            auto m = model_.begin();
            std::advance(m, rng() % model_.size());
            if (m->first == current) continue;  // not the entry under the scan
            removed.insert(m->first);
            remove(&trie, m);
          }
        }
      }
      ASSERT_EQ(r, 0);
      for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_TRUE(forward ? padded_compare(seen[i - 1], seen[i]) < 0 : padded_compare(seen[i], seen[i - 1]) < 0) << i;
      std::set<std::string> got(seen.begin(), seen.end());
      for (auto& [k, r2] : start)
        if (!removed.count(k)) {
          EXPECT_TRUE(got.count(k)) << "an entry present throughout was skipped";
        }
    }
    check(&trie, "changing scans");
  });
}

}  // namespace

}  // namespace trie_index_test
