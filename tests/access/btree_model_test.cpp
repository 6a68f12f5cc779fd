// B-tree leaves against a model: random inserts, removals and range scans (both
// directions, inclusive and exclusive bounds, partial keys) over integer keys, truncated
// binary-string keys decided by the rows, two-column keys with a descending column, decimal
// keys, and character keys under three collations (byte order; case-insensitive with blank
// padding; a case-sensitive dictionary order), on every page size from 1 KB to 32 KB; once
// in a root leaf, once in a prebuilt two-level tree. The model is a std::multimap ordered
// from the values themselves (character values by each collation's own definition); keys
// equal under it keep their insertion order there, which is their row order as the rows
// are numbered upward, as the tree orders equal keys. Then, for every key kind, a tree grown
// by the splitting insertion in a database file until its leaves and its inner pages split.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "../cache/store_db_fixture.h"
#include "access/btree_split.h"
#include "access/btree_table_check.h"
#include "access/index_scan.h"
#include "btree_test_support.h"
#include "common/scale_test_support.h"

namespace btree_model_test {

namespace {

using namespace btree_test;

struct ModelLess {
  KeyOrder order;
  bool operator()(const Key& a, const Key& b) const { return order(a, b) < 0; }
};
using Model = std::multimap<Key, BtreeRowId, ModelLess>;

class Keys {
 public:
  Keys(KeyKind kind, uint32_t seed) : kind_(kind), rng_(seed) {}
  Key make() {
    Key k;
    auto letters = [&](int n, const char* alphabet, int size) {
      std::string s;
      for (int i = 0; i < n; ++i) s.push_back(alphabet[rng_() % size]);
      return s;
    };
    switch (kind_) {
      case KeyKind::Int: {
        Col c;
        if (rng_() % 20 == 0) c.null = true;
        else c.i = int64_t(rng_() % 101) - 50;
        k.push_back(c);
        break;
      }
      case KeyKind::Str: {
        static const char* prefixes[] = {"aaaaaaaa", "aaaaaaab", "abababab", "bbbbbbbb"};
        Col c;
        if (rng_() % 20 == 0) c.null = true;
        else c.s = std::string(prefixes[rng_() % 4]) + letters(8, "abc", 3);
        k.push_back(c);
        break;
      }
      case KeyKind::Dec: {
        Col c;
        if (rng_() % 20 == 0) c.null = true;
        // Hundredths over a wide range, with many sharing their leading digits.
        else c.i = (int64_t(rng_() % 2000001) - 1000000) * ((rng_() % 3 == 0) ? 1 : 100);
        k.push_back(c);
        break;
      }
      case KeyKind::Exact:
      case KeyKind::NoCase:
      case KeyKind::Dict: {
        Col c;
        uint32_t pick = rng_() % 20;
        if (pick == 0) {
          c.null = true;
        } else if (pick < 4 && !recent_.empty()) {
          // A recent value changed only in the case of one letter or in trailing blanks.
          c.s = recent_[rng_() % recent_.size()];
          if (rng_() % 2 == 0 && !c.s.empty()) {
            char& ch = c.s[rng_() % c.s.size()];
            if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
            else if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
          } else if (rng_() % 2 == 0 && !c.s.empty() && c.s.back() == ' ') {
            c.s.pop_back();
          } else {
            c.s.append(1 + rng_() % 2, ' ');
          }
        } else if (pick < 11) {
          // Short values: stored whole unless they end in the padding.
          c.s = letters(int(rng_() % 7), "aAbB ", 5);
        } else {
          // Longer than the stored eight bytes: equal prefixes are decided by the rows.
          static const char* prefixes[] = {"aaaaaaaa", "AAAAAAAA", "aAaAaAaA", "abababab", "ab  AB  "};
          c.s = std::string(prefixes[rng_() % 5]) + letters(int(rng_() % 13), "aAbB ", 5);
        }
        if (!c.null) {
          if (recent_.size() < 16) recent_.push_back(c.s);
          else recent_[rng_() % 16] = c.s;
        }
        k.push_back(c);
        break;
      }
      case KeyKind::IntDescStr: {
        Col a;
        a.i = int64_t(rng_() % 11);
        Col b;
        if (rng_() % 20 == 0) b.null = true;
        else b.s = letters(8, "ab", 2);
        k.push_back(a);
        k.push_back(b);
        break;
      }
    }
    return k;
  }
  // A bound: the whole key or, for two-column keys, sometimes only its first column.
  Key bound() {
    Key k = make();
    if (kind_ == KeyKind::IntDescStr && rng_() % 2 == 0) k.resize(1);
    return k;
  }
  std::mt19937& rng() { return rng_; }

 private:
  KeyKind kind_;
  std::mt19937 rng_;
  std::vector<std::string> recent_;
};

// An index and its model: insertion into a leaf, removal that never empties a leaf below
// the root, range scans compared with the model, and the check of the whole index.
class ModelIndex {
 protected:
  void start_model(KeyKind kind, uint32_t page_size) {
    kind_ = kind;
    describe_index(&index_, kind_, page_size);
    rows_ = std::make_unique<ModelRows>(kind_);
    index_.rows = rows_.get();
    model_ = Model(ModelLess{KeyOrder{kind_}});
  }

  BtreeRowId new_row() {
    ++row_counter_;
    return BtreeRowId{1000 + row_counter_ / 200, uint8_t(row_counter_ % 200)};
  }

  // 1 inserted, 0 the leaf is full; with `split`, a full leaf goes through the insertion
  // that splits full pages on the way down (then 1).
  int insert(const Entry& e, bool split = false) {
    rows_->put(e.row, e.key);
    KeyNodes nodes;
    nodes.set(index_, e.key);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = e.row;
    PageWriteGuard leaf;
    int r = btree_search_for_update(&index_, &key, &pos, &leaf);
    EXPECT_NE(r, BTREE_CORRUPT);
    EXPECT_NE(r, IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    int ins = btree_leaf_insert(&index_, &key, &pos, &leaf, false);
    EXPECT_NE(ins, BTREE_CORRUPT);
    if (ins == 0 && split) {
      leaf.release();
      ++split_path_;
      ins = btree_insert_split(&index_, &key, e.row, false);
      EXPECT_EQ(ins, 1);
    }
    if (ins == 1) model_.emplace(e.key, e.row);
    return ins;
  }

  // Removes the entry; false when it would empty a leaf below the root (not done here).
  bool remove(const Key& k, BtreeRowId row) {
    KeyNodes nodes;
    nodes.set(index_, k);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = row;
    PageWriteGuard leaf;
    int r = btree_search_for_update(&index_, &key, &pos, &leaf);
    EXPECT_EQ(r, IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    if (r != (IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL)) return false;
    if (btree_count(leaf.data()) == 1 && leaf.page() != index_.root) return false;
    EXPECT_EQ(btree_leaf_remove_entry(&index_, &leaf, pos.position), 1);
    return true;
  }

  void remove_random(std::mt19937& rng) {
    if (model_.empty()) return;
    auto it = model_.begin();
    std::advance(it, rng() % model_.size());
    if (remove(it->first, it->second)) {
      model_.erase(it);
      ++removed_;
    }
  }

  std::vector<uint64_t> expected(const Key* lo, bool lo_ex, const Key* hi, bool hi_ex, bool backward) {
    KeyOrder order{kind_};
    std::vector<uint64_t> out;
    for (auto& [k, row] : model_) {
      if (lo != nullptr) {
        Key p(k.begin(), k.begin() + lo->size());
        int c = order(p, *lo);
        if (c < 0 || (c == 0 && lo_ex)) continue;
      }
      if (hi != nullptr) {
        Key p(k.begin(), k.begin() + hi->size());
        int c = order(p, *hi);
        if (c > 0 || (c == 0 && hi_ex)) continue;
      }
      out.push_back(row_key(row));
    }
    if (backward) std::reverse(out.begin(), out.end());
    return out;
  }

  std::vector<uint64_t> scanned(const Key* lo, bool lo_ex, const Key* hi, bool hi_ex, bool backward) {
    KeyNodes lo_nodes, hi_nodes;
    if (lo) lo_nodes.set(index_, *lo);
    if (hi) hi_nodes.set(index_, *hi);
    IndexScan scan(&index_);
    scan.set_bounds(lo_nodes.data(), lo ? lo_nodes.size() : 0, lo_ex, hi_nodes.data(), hi ? hi_nodes.size() : 0,
                    hi_ex);
    std::vector<uint64_t> out;
    BtreeRowId row;
    int r = backward ? scan.last(&row) : scan.first(&row);
    while (r == ISCAN_ROW) {
      out.push_back(row_key(row));
      if (out.size() > model_.size() + 1) break;
      r = backward ? scan.prior(&row) : scan.next(&row);
    }
    EXPECT_EQ(r, ISCAN_END);
    return out;
  }

  void random_scan(Keys& keys) {
    std::mt19937& rng = keys.rng();
    Key lo = keys.bound(), hi = keys.bound();
    KeyOrder order{kind_};
    size_t m = std::min(lo.size(), hi.size());
    if (order(Key(lo.begin(), lo.begin() + m), Key(hi.begin(), hi.begin() + m)) > 0) std::swap(lo, hi);
    bool use_lo = rng() % 4 != 0, use_hi = rng() % 4 != 0;
    // NULL bounds make an empty range by definition; the model covers value bounds.
    for (auto& c : lo) if (c.null) use_lo = false;
    for (auto& c : hi) if (c.null) use_hi = false;
    bool lo_ex = rng() % 2, hi_ex = rng() % 2, backward = rng() % 2;
    const Key* plo = use_lo ? &lo : nullptr;
    const Key* phi = use_hi ? &hi : nullptr;
    ASSERT_EQ(scanned(plo, lo_ex, phi, hi_ex, backward), expected(plo, lo_ex, phi, hi_ex, backward))
        << "lo " << use_lo << lo_ex << " hi " << use_hi << hi_ex << " backward " << backward << dump_keys(plo, phi);
  }
  std::string dump_keys(const Key* lo, const Key* hi) {
    std::string out = "\n";
    if (lo) out += "lo [" + (*lo)[0].s + "]\n";
    if (hi) out += "hi [" + (*hi)[0].s + "]\n";
    for (auto& [k, row] : model_) out += std::to_string(row_key(row)) + " [" + (k[0].null ? "NULL" : k[0].s) + "]\n";
    return out;
  }

  void check_tree() {
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&index_, model_.size(), nullptr, &result), TCHK_OK) << "page " << result.page;
    EXPECT_EQ(result.entries, model_.size());
  }

  KeyKind kind_ = KeyKind::Int;
  BtreeIndex index_;
  std::unique_ptr<ModelRows> rows_;
  Model model_{ModelLess{KeyOrder{KeyKind::Int}}};
  uint32_t row_counter_ = 0;
  uint32_t removed_ = 0;
  uint32_t split_path_ = 0;
};

class BtreeModelTest : public ::testing::TestWithParam<std::tuple<uint32_t, KeyKind>>, protected ModelIndex {
 protected:
  void SetUp() override {
    shift_ = std::get<0>(GetParam());
    const KeyKind kind = std::get<1>(GetParam());
    ops_ = shift_ <= 11 ? 1500 : int(rowan_test::scaled(1500, 750));
    collation_ = std::make_unique<CollationScope>(kind);
    file_ = std::make_unique<BtreeFile>(shift_, 64, 64);
    start_model(kind, 1u << shift_);
    // Odd page shifts run with the key-sharing feature: equal full keys share their bytes
    // and the page search works from the equal run's offset.
    index_.key_sharing = (shift_ % 2) == 1;
  }
  void TearDown() override {
    file_.reset();
    collation_.reset();
  }

  uint32_t shift_ = 12;
  std::unique_ptr<CollationScope> collation_;
  std::unique_ptr<BtreeFile> file_;
  uint32_t full_seen_ = 0;
  // Random operations per case (set up): 1500, scaled down under the sanitizers on pages
  // above 2 KB only, as the smaller leaves need them all to fill up and drain again.
  int ops_ = 1500;
};

TEST_P(BtreeModelTest, RootLeafAgreesWithModel) {
  cache_test::in_task([&] {
    make_root_leaf(&index_, file_.get());
    Keys keys(kind_, 17 + shift_);
    std::mt19937& rng = keys.rng();
    int full = 0;
    for (int op = 0; op < ops_ && !HasFailure(); ++op) {
      uint32_t what = rng() % 10;
      if (what < 5) {
        if (insert(Entry{keys.make(), new_row()}) == 0) {
          ++full;
          ++full_seen_;
        }
      } else if (what < 8) {
        remove_random(rng);
      } else {
        random_scan(keys);
      }
      if (full > 20) {
        // Full: drain a third so the leaf keeps moving between empty and full.
        for (size_t n = model_.size() / 3; n > 0; --n) remove_random(rng);
        full = 0;
      }
    }
    check_tree();
    for (int i = 0; i < 30; ++i) random_scan(keys);
    EXPECT_GT(removed_, 100u);
    // Truncated prefixes were decided by the rows.
    if (kind_ != KeyKind::Int) {
      EXPECT_GT(rows_->reads.load(), 0u);
    }
    if (shift_ <= 11) {
      EXPECT_GT(full_seen_, 0u);
    }
  });
}

TEST_P(BtreeModelTest, TwoLevelTreeAgreesWithModel) {
  cache_test::in_task([&] {
    Keys keys(kind_, 91 + shift_);
    std::mt19937& rng = keys.rng();
    uint32_t per_leaf = std::max<uint32_t>(2, (index_.page_size - 20) / (2 * (8 + btree_max_key_size(&index_))));
    std::vector<Entry> entries;
    for (uint32_t i = 0; i < per_leaf * 8; ++i) entries.push_back(Entry{keys.make(), BtreeRowId{}});
    KeyOrder order{kind_};
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return order(a.key, b.key) < 0; });
    for (auto& e : entries) {
      e.row = new_row();
      rows_->put(e.row, e.key);
      model_.emplace(e.key, e.row);
    }
    std::vector<uint32_t> leaves = build_tree(&index_, file_.get(), entries, per_leaf);
    EXPECT_GE(leaves.size(), 8u);
    check_tree();
    for (int op = 0; op < ops_ && !HasFailure(); ++op) {
      uint32_t what = rng() % 10;
      if (what < 4) insert(Entry{keys.make(), new_row()});
      else if (what < 7) remove_random(rng);
      else random_scan(keys);
    }
    check_tree();
  });
}

std::string param_name(const testing::TestParamInfo<std::tuple<uint32_t, KeyKind>>& info) {
  static const char* kinds[] = {"Int", "Str", "IntDescStr", "Dec", "Exact", "NoCase", "Dict"};
  return std::to_string(1u << (std::get<0>(info.param) - 10)) + "K" + kinds[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BtreeModelTest,
                         ::testing::Combine(::testing::Values(10u, 11u, 12u, 13u, 14u, 15u),
                                            ::testing::Values(KeyKind::Int, KeyKind::Str, KeyKind::IntDescStr, KeyKind::Dec,
                                                              KeyKind::Exact, KeyKind::NoCase, KeyKind::Dict)),
                         param_name);

// A tree grown from a root leaf by random insertions through the splitting insertion, with
// removals and range scans against the model on the way, in a real database file (4 KB
// pages) whose allocator gives the new pages: it grows until leaves and then inner pages
// have split (three levels), and agrees with the model at every scan and at the end.
class BtreeModelGrowthTest : public store_test::StoreDbTest,
                             public ::testing::WithParamInterface<KeyKind>,
                             protected ModelIndex {
 protected:
  uint32_t height() {
    uint32_t h = 1;
    uint32_t page = index_.root;
    for (;;) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, page);
      if (btree_is_leaf(g.data())) return h;
      page = btree_child_at(g.data(), 0);
      ++h;
    }
  }
  // A leaf's last entry with a next leaf, or its only entry, takes the removal that
  // repairs the separators above it; any other entry an ordinary leaf removal.
  void remove_any(Keys& keys) {
    if (model_.empty()) return;
    // The first entry at or after a random key: a random pick without walking the model.
    auto it = model_.lower_bound(keys.make());
    if (it == model_.end()) it = model_.begin();
    KeyNodes nodes;
    nodes.set(index_, it->first);
    IndexSearchKey key;
    ikey_init_from_values(&key, &index_, nodes.data(), nodes.size(), false);
    IndexSearchPos pos;
    pos.target = it->second;
    PageWriteGuard leaf;
    ASSERT_EQ(btree_search_for_update(&index_, &key, &pos, &leaf), IDXPOS_KEY_EQUAL | IDXPOS_SAME_INDEX | IDXPOS_EQUAL);
    const uint32_t n = btree_count(leaf.data());
    if (pos.position + 1 == n && (btree_next_leaf(leaf.data()) != 0 || n == 1)) {
      leaf.release();
      ASSERT_EQ(btree_remove_last_entry(&index_, &key, it->second), 1);
    } else {
      ASSERT_EQ(btree_leaf_remove_entry(&index_, &leaf, pos.position), 1);
    }
    model_.erase(it);
    ++removed_;
  }
};

TEST_P(BtreeModelGrowthTest, TreeGrownBySplitsAgreesWithModel) {
  const KeyKind kind = GetParam();
  CollationScope collation(kind);
  start_cache(4096);
  cache_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    start_model(kind, store_test::PAGE);
    index_.database = store_test::DB;
    index_.root = btree_create_root(store_test::DB, store_test::PAGE, false, 0, TABLE);
    ASSERT_NE(index_.root, 0u);
    index_.handles = btree_cache_handle_notifier();
    const uint32_t root = index_.root;
    Keys keys(kind, 29);
    std::mt19937& rng = keys.rng();
    uint32_t leaf_levels_at = 0;  // entries when the root first had leaves below it
    constexpr uint32_t LIMIT = 400000;
    uint32_t op = 0;
    for (; op < LIMIT && !HasFailure() && height() < 3; ++op) {
      const uint32_t what = rng() % 20;
      if (what < 16) {
        insert(Entry{keys.make(), new_row()}, true);
      } else if (what < 19) {
        remove_any(keys);
      } else if (op % 64 == 0) {
        random_scan(keys);
      }
      if (leaf_levels_at == 0 && op % 16 == 0 && height() == 2) leaf_levels_at = static_cast<uint32_t>(model_.size());
    }
    ASSERT_LT(op, LIMIT) << "the tree did not reach three levels";
    // The root leaf split, then its leaves, then the inner root: three levels, the root
    // still at its page.
    EXPECT_EQ(height(), 3u);
    EXPECT_GT(leaf_levels_at, 0u);
    EXPECT_GT(split_path_, 100u);
    EXPECT_GT(removed_, 0u);
    EXPECT_EQ(index_.root, root);
    check_tree();
    for (int i = 0; i < 30; ++i) random_scan(keys);
    clean_close();
  });
  stop_cache();
}

std::string kind_name(const testing::TestParamInfo<KeyKind>& info) {
  static const char* kinds[] = {"Int", "Str", "IntDescStr", "Dec", "Exact", "NoCase", "Dict"};
  return kinds[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, BtreeModelGrowthTest,
                         ::testing::Values(KeyKind::Int, KeyKind::Str, KeyKind::IntDescStr, KeyKind::Dec, KeyKind::Exact,
                                           KeyKind::NoCase, KeyKind::Dict),
                         kind_name);

}  // namespace

namespace {

using namespace btree_test;

// Byte strings whose encodings differ only in a trailing run of equal bytes ("ab", "abb",
// "ab\0"...) keep their own order and are found one by one, with the whole key stored and
// with the rows consulted.
TEST(BtreeKeyEncoding, TrailingRunsOfEqualBytesStayDistinct) {
  const std::vector<std::string> values = {std::string(), std::string("a"), std::string("a\0", 2),
                                           std::string("a\0\0", 3), std::string("aa"), std::string("ab"),
                                           std::string("ab\0", 3), std::string("abb"), std::string("abbb"),
                                           std::string("abc"), std::string("b"), std::string("bb")};
  for (bool whole_key : {true, false}) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(testing::Message() << "whole key " << whole_key << " descending " << descending);
      BtreeFile file(12, 8, 8);
      BtreeIndex index;
      describe_index(&index, KeyKind::Str, 4096);
      index.last_column_bytes = 0;
      index.whole_key = whole_key;
      index.columns[0].ascending = !descending;
      index.key_width = btree_max_key_size(&index);
      ModelRows rows(KeyKind::Str);
      index.rows = &rows;
      cache_test::in_task([&] {
        make_root_leaf(&index, &file);
        for (size_t i = 0; i < values.size(); ++i) {
          // Inserted in a scrambled order so that neighbours are compared both ways.
          size_t v = (i * 5) % values.size();
          BtreeRowId row{2000, uint8_t(v)};
          rows.put(row, Key{Col{false, 0, values[v]}});
          KeyNodes nodes;
          nodes.set(index, Key{Col{false, 0, values[v]}});
          IndexSearchKey key;
          ikey_init_from_values(&key, &index, nodes.data(), nodes.size(), false);
          IndexSearchPos pos;
          pos.target = BtreeRowId{0, 0};
          PageWriteGuard leaf;
          int r = btree_search_for_update(&index, &key, &pos, &leaf);
          // No other value may count as an equal key.
          EXPECT_EQ(r & IDXPOS_KEY_EQUAL, 0) << "value " << v;
          pos.target = row;
          r = btree_search_for_update(&index, &key, &pos, &leaf);
          ASSERT_EQ(btree_leaf_insert(&index, &key, &pos, &leaf, false), 1);
        }
        // A scan of the whole index gives the values' own order.
        std::vector<size_t> order(values.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
          return descending ? values[a] > values[b] : values[a] < values[b];
        });
        IndexScan all(&index);
        all.set_bounds(nullptr, 0, false, nullptr, 0, false);
        std::vector<size_t> seen;
        BtreeRowId row;
        for (int r = all.first(&row); r == ISCAN_ROW; r = all.next(&row)) seen.push_back(row.slot);
        EXPECT_EQ(seen, order);
        // Each value as both bounds finds exactly its own row.
        for (size_t v = 0; v < values.size(); ++v) {
          KeyNodes nodes;
          nodes.set(index, Key{Col{false, 0, values[v]}});
          IndexScan one(&index);
          one.set_bounds(nodes.data(), 1, false, nodes.data(), 1, false);
          std::vector<size_t> got;
          for (int r = one.first(&row); r == ISCAN_ROW; r = one.next(&row)) got.push_back(row.slot);
          EXPECT_EQ(got, std::vector<size_t>{v}) << "value " << v;
        }
        BtreeCheckResult result;
        EXPECT_EQ(tchk_check_index(&index, values.size(), nullptr, &result), TCHK_OK);
      });
    }
  }
}

// Under blank padding the character key encoder sees A + 1 bytes and drops the blanks
// ending them, so a value whose first A + 1 bytes end in blanks but which goes on past them
// must not be taken for the short value its stored bytes look like: the rows decide. Each
// value as both bounds finds the values equal to it under the collation, and a whole scan
// gives the collation's order (equal values by row).
TEST(BtreeKeyEncoding, PaddedValuesRunningPastTheEncodedBlanksGoToTheRows) {
  const std::vector<std::string> values = {"ab  ab",     "ab  ab   x", "ab  ab  a", "ab  ab   ",  "AB  AB    b",
                                           "ab  ab    ", "ab  AB",     "ab  ab   \x01", "ab  ab  ", "Ab  ab   A"};
  CollationScope scope(KeyKind::NoCase);
  BtreeFile file(12, 8, 8);
  BtreeIndex index;
  describe_index(&index, KeyKind::NoCase, 4096);
  ModelRows rows(KeyKind::NoCase);
  index.rows = &rows;
  cache_test::in_task([&] {
    make_root_leaf(&index, &file);
    for (size_t i = 0; i < values.size(); ++i) {
      size_t v = (i * 7) % values.size();
      BtreeRowId row{2000, uint8_t(v)};
      rows.put(row, Key{Col{false, 0, values[v]}});
      KeyNodes nodes;
      nodes.set(index, Key{Col{false, 0, values[v]}});
      IndexSearchKey key;
      ikey_init_from_values(&key, &index, nodes.data(), nodes.size(), false);
      IndexSearchPos pos;
      pos.target = row;
      PageWriteGuard leaf;
      ASSERT_NE(btree_search_for_update(&index, &key, &pos, &leaf), BTREE_CORRUPT);
      ASSERT_EQ(btree_leaf_insert(&index, &key, &pos, &leaf, false), 1);
    }
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return collated_order(KeyKind::NoCase, values[a], values[b]) < 0;
    });
    IndexScan all(&index);
    all.set_bounds(nullptr, 0, false, nullptr, 0, false);
    std::vector<size_t> seen;
    BtreeRowId row;
    for (int r = all.first(&row); r == ISCAN_ROW; r = all.next(&row)) seen.push_back(row.slot);
    EXPECT_EQ(seen, order);
    for (size_t v = 0; v < values.size(); ++v) {
      std::vector<size_t> want;
      for (size_t w : order)
        if (collated_order(KeyKind::NoCase, values[v], values[w]) == 0) want.push_back(w);
      KeyNodes nodes;
      nodes.set(index, Key{Col{false, 0, values[v]}});
      IndexScan one(&index);
      one.set_bounds(nodes.data(), 1, false, nodes.data(), 1, false);
      std::vector<size_t> got;
      for (int r = one.first(&row); r == ISCAN_ROW; r = one.next(&row)) got.push_back(row.slot);
      EXPECT_EQ(got, want) << "value [" << values[v] << "]";
    }
    BtreeCheckResult result;
    EXPECT_EQ(tchk_check_index(&index, values.size(), nullptr, &result), TCHK_OK);
  });
}

}  // namespace

}  // namespace btree_model_test
