// The bit-trie access method against the B-tree one over the same rows: bounds given as key
// values (inclusive and exclusive, one side open, probes of keys with many rows and of
// absent keys, a NULL bound), walked forward and backward through the AccessMethod moves
// the stored-table instance makes, reach the same rows in the same order with each row's
// lock attached; the end key, the lock modes and the object-wide key at the end agree.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "access/btree_build.h"
#include "access/index_access.h"
#include "access/index_row_source.h"
#include "access/trie_access.h"
#include "access/trie_row_keys.h"
#include "row_lock_test_support.h"
#include "row_test_support.h"
#include "stored_table_fixture_test_support.h"

namespace trie_access_test {

namespace {

using namespace row_test;

struct Walk {
  std::vector<BtreeRowId> rows;
  bool locks_follow = true;  // every row's lock named that row
  RowLock end_lock{};        // the lock after the move that found the end
};

// The instance's moves: an edge, then steps until the handle is past the end. The handle
// is the instance's: it outlives the walk (the B-tree scan keeps pointing at it).
Walk walk_method(AccessMethod* m, PageHandle* hp, bool forward, bool lock_end) {
  Walk w;
  PageHandle& h = *hp;
  RowLock lock{};
  m->open();
  if (forward) m->first(&h);
  else m->last(&h);
  for (int guard = 0; guard < 100000; ++guard) {
    if (forward) m->next(&h, &lock, lock_end);
    else m->prior(&h, &lock, lock_end);
    if (cache_handle_is_empty(&h) || (h.flags & HVIS_STATE_MASK) == SCAN_STATE_END) break;
    w.rows.push_back(m->current);
    if (lock.key1 != m->current.page || lock.key2 != m->current.slot) w.locks_follow = false;
  }
  w.end_lock = lock;
  return w;
}

class TrieAccessTest : public StoredTableFixture<PlainRowLocks> {};

TEST_F(TrieAccessTest, RangesAndProbesReachTheRowsTheBtreeAccessReaches) {
  make_layout(3);
  start_cache(1024);
  in_task([&] {
    open_table(true);
    std::mt19937 rng(21);
    static const char* prefixes[] = {"aaaaaaaa", "aaaaaaab", "abababab", "zzzzzzzz"};
    for (uint32_t i = 0; i < 4000; ++i) {
      RowValues v;
      v.present = {true, rng() % 12 != 0, true};
      v.bytes = {std::to_string(i), std::string(prefixes[rng() % 4]) + std::string(rng() % 3, char('a' + rng() % 2)),
                 "x"};
      insert(v);
    }
    StabRowSource source_rows(ts_, &layout_);
    BtreeIndex btree, tdef;
    open_binary_column_index(&btree, 4, 1, false, &source_rows);
    open_binary_column_index(&tdef, 5, 1, false, &source_rows);
    ASSERT_EQ(istore_build_bottom_up(&btree, ts_, &layout_), uint32_t(ERR_SUCCESS));
    TableTrieRowKeys trie_keys(ts_, &layout_);
    TrieIndex trie;
    trie.def = &tdef;
    trie.rows = &trie_keys;
    ASSERT_EQ(trie_init_root(&trie), 1);
    {
      uint32_t st = 0;
      TableIndexRowSource* src = tacc_index_row_source(&tdef, ts_, &layout_, &st);
      ASSERT_NE(src, nullptr);
      ASSERT_EQ(trie_build_from_rows(&trie, src), int(ERR_SUCCESS));
      delete src;
    }
    PageHandle hb, ht;
    cache_handle_init(&hb);
    cache_handle_init(&ht);
    IndexAccess b(&btree);
    TrieAccess t(&trie);

    // A bound: the key's bytes, NULL ("~"), or none.
    using Bound = std::optional<std::string>;
    struct Case {
      const char* name;
      Bound lower;
      bool lower_exclusive;
      Bound upper;
      bool upper_exclusive;
      bool probe;  // the lower vector as both bounds
      size_t at_least;
    };
    const Case cases[] = {
        {"whole index", {}, false, {}, false, false, 4000},
        {"inclusive range", "aaaaaaab", false, "abababab", false, false, 1},
        {"exclusive range", "aaaaaaab", true, "abababab", true, false, 1},
        {"lower inclusive, upper exclusive", "aaaaaaaaa", false, "aaaaaaabb", true, false, 1},
        {"lower only", "abababab", false, {}, false, false, 1},
        {"lower only, exclusive", "abababab", true, {}, false, false, 1},
        {"upper only", {}, false, "aaaaaaab", false, false, 1},
        {"upper only, exclusive", {}, false, "aaaaaaab", true, false, 1},
        {"probe of a key with many rows", "aaaaaaaa", false, {}, false, true, 2},
        {"probe of a longer key", "abababab" "aa", false, {}, false, true, 1},
        {"probe of an absent key", "aaaaaaaac", false, {}, false, true, 0},
        {"range past every key", "zzzzzzzzzz", true, {}, false, false, 0},
        {"NULL lower bound", "~", false, "zzzzzzzz", false, false, 0},
        {"NULL probe", "~", false, {}, false, true, 0},
    };
    for (const Case& c : cases) {
      auto node_of = [&](const Bound& b) {
        RowValues v;
        v.present = {true, b.has_value() && *b != "~", true};
        v.bytes = {"0", b.value_or(""), "x"};
        return nodes_for(v);
      };
      RowNodes low = node_of(c.lower), high = node_of(c.upper);
      ExprNode* const* lv = c.lower ? low.pointers() + 1 : nullptr;
      ExprNode* const* uv = c.probe ? lv : (c.upper ? high.pointers() + 1 : nullptr);
      const uint32_t ln = c.lower ? 1 : 0;
      const uint32_t un = c.probe ? 1 : (c.upper ? 1 : 0);
      for (bool forward : {true, false}) {
        for (bool lock_end : {false, true}) {
          const std::string name = std::string(c.name) + (forward ? ", forward" : ", backward") +
                                   (lock_end ? ", end locked" : "");
          cache_handle_release(&hb);
          cache_handle_release(&ht);
          b.set_range(lv, ln, c.lower_exclusive, uv, un, c.probe ? c.lower_exclusive : c.upper_exclusive);
          t.set_range(lv, ln, c.lower_exclusive, uv, un, c.probe ? c.lower_exclusive : c.upper_exclusive);
          const Walk wb = walk_method(&b, &hb, forward, lock_end), wt = walk_method(&t, &ht, forward, lock_end);
          EXPECT_EQ(wt.rows, wb.rows) << name << ": " << wt.rows.size() << " rows against " << wb.rows.size();
          EXPECT_GE(wb.rows.size(), c.at_least) << name;
          EXPECT_TRUE(wt.locks_follow) << name;
          EXPECT_EQ(t.failure, 0u) << name;
          if (lock_end) {
            // Past the end the lock stands on the index's object-wide key, as the B-tree's.
            EXPECT_EQ(wt.end_lock.key1, wb.end_lock.key1 == btree.root ? tdef.root : wb.end_lock.key1) << name;
            EXPECT_EQ(wt.end_lock.key2, wb.end_lock.key2) << name;
          }
          uint32_t bp = 0, tp = 0;
          uint8_t bs = 0, tslot = 0;
          const bool b_end = b.end_key(&bp, &bs), t_end = t.end_key(&tp, &tslot);
          EXPECT_EQ(t_end, b_end) << name;
          if (t_end) {
            EXPECT_EQ(tp, tdef.root) << name;
            EXPECT_EQ(tslot, bs) << name;
          }
          EXPECT_EQ(t.unique_probe(), b.unique_probe()) << name;
          EXPECT_EQ(t.lock_mode(false), uint32_t{tdef.index_id} | STAB_MODE_INDEX_RANGE) << name;
        }
      }
      drop_nodes(low);
      drop_nodes(high);
    }
    // A step after the walk ended backward starts again from the last row.
    {
      cache_handle_release(&ht);
      t.set_range(nullptr, 0, false, nullptr, 0, false);
      PageHandle& h = ht;
      RowLock lock{};
      t.open();
      t.last(&h);
      t.prior(&h, &lock, false);
      ASSERT_FALSE(cache_handle_is_empty(&h));
      const BtreeRowId last = t.current;
      t.next(&h, &lock, false);
      EXPECT_TRUE(cache_handle_is_empty(&h));
      EXPECT_EQ(h.flags & HVIS_STATE_MASK, SCAN_STATE_END);
      t.prior(&h, &lock, false);
      ASSERT_FALSE(cache_handle_is_empty(&h));
      EXPECT_EQ(t.current, last);
      EXPECT_EQ(t.check_position(&h), 1);
      RowLock again{};
      EXPECT_EQ(t.lock_current(&h, &again, false), 1);
      EXPECT_EQ(again.key1, last.page);
      EXPECT_EQ(again.key2, last.slot);
    }
    cache_handle_release(&hb);
    cache_handle_release(&ht);
    b.set_range(nullptr, 0, false, nullptr, 0, false);
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    clean_close();
  });
  stop_cache();
}

}  // namespace

}  // namespace trie_access_test
