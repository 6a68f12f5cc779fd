// Orderings: the comparison of a required with a delivered ordering against a brute-force
// definition over every pair of rows of a small value domain, then the edge cases that
// matter, index comparisons, access-path comparisons and the small operations.
//
// The oracle: a fully directed ordering R' is satisfied by D (read forwards, or backwards)
// when every pair of rows that D puts strictly in order is in the same (or the opposite)
// order or tied on R', and every pair D leaves tied is tied on R' (a pair D leaves tied may
// come in either order). A D whose rows are unique on it never leaves a pair tied. A
// required ordering with free entries or entries without direction is satisfied when some
// assignment of the free expressions to the free entries and of directions to the
// undirected entries is. The rule keeps one conservative step the oracle states too: a
// unique D shorter than R serves only when every free expression falls within D's entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "access/index_flags.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "optimizer/ordering.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"

namespace ordering_test {

constexpr int kColumns = 4;
constexpr int kValues = 3;

// Four column nodes of one table (and one node of a second table), their ColumnDefs.
struct Columns final : OrderingColumns {
  Columns() {
    for (int i = 0; i < kColumns + 1; ++i) {
      nodes[i] = ExprNode{};
      defs[i].column_number = uint32_t(i + 1);
    }
  }
  ColumnDef* column_of(const ExprNode* node) override {
    for (int i = 0; i < kColumns + 1; ++i) {
      if (node == &nodes[i]) return &defs[i];
    }
    return nullptr;
  }
  const void* table_of(const ExprNode* node) override {
    for (int i = 0; i < kColumns + 1; ++i) {
      if (node == &nodes[i]) return i < kColumns ? &table_a : &table_b;
    }
    return nullptr;
  }
  ExprNode* expression_of(const void* table, const ColumnDef* column) override {
    for (int i = 0; i < kColumns + 1; ++i) {
      if (column == &defs[i] && table_of(&nodes[i]) == table) return &nodes[i];
    }
    return nullptr;
  }
  int index_of(const ExprNode* node) const {
    for (int i = 0; i < kColumns + 1; ++i) {
      if (node == &nodes[i]) return i;
    }
    return -1;
  }
  std::array<ExprNode, kColumns + 1> nodes;
  std::array<ColumnDef, kColumns + 1> defs;
  int table_a = 0;
  int table_b = 0;
};

struct Item {
  int column;     // -1: a free entry
  int direction;  // 0, 1, 2
};

struct Shape {
  std::vector<int> free;    // the free set (derived form)
  std::vector<Item> items;  // entries in order
  bool unique = false;
};

class OrderingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Ordering* o : made_) opt_destroy(o);
    err_clear();
  }
  Ordering* make(const Shape& s) {
    Ordering* o = ordering_new(nullptr, 2, &cols_, !s.free.empty());
    EXPECT_NE(o, nullptr);
    made_.push_back(o);
    size_t next_free = 0;
    for (const Item& it : s.items) {
      if (it.column < 0) {
        EXPECT_TRUE(ordering_add_free(o, &cols_.nodes[s.free[next_free++]]));
      } else {
        ordering_append(o, &cols_.nodes[it.column], it.direction);
      }
    }
    if (s.unique) o->flags |= ORDERING_UNIQUE;
    return o;
  }
  Ordering* plain(std::vector<Item> items, bool unique = false) {
    Shape s;
    s.items = std::move(items);
    s.unique = unique;
    return make(s);
  }
  Columns cols_;
  std::vector<Ordering*> made_;
};

// ---- the oracle ---------------------------------------------------------------------------

using Row = std::array<int, kColumns>;

// -1, 0, 1: how x and y compare on fully directed entries (direction 2 descending).
int compare_rows(const Row& x, const Row& y, const std::vector<Item>& order) {
  for (const Item& it : order) {
    int c = x[it.column] < y[it.column] ? -1 : x[it.column] > y[it.column] ? 1 : 0;
    if (it.direction == 2) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

bool satisfied_directed(const std::vector<Item>& r, const std::vector<Item>& d, bool unique, bool backwards) {
  std::vector<Row> rows;
  for (int code = 0; code < 81; ++code) {
    Row row;
    int v = code;
    for (int c = 0; c < kColumns; ++c) {
      row[c] = v % kValues;
      v /= kValues;
    }
    rows.push_back(row);
  }
  for (const Row& x : rows) {
    for (const Row& y : rows) {
      const int dc = compare_rows(x, y, d);
      const int rc = compare_rows(x, y, r);
      if (dc == 0) {
        if (!unique && rc != 0) return false;
      } else if (dc < 0 && (backwards ? rc < 0 : rc > 0)) {
        return false;
      }
    }
  }
  return true;
}

int oracle(const Shape& r, const Shape& d) {
  if (r.items.empty()) return ORDER_SATISFIED;
  if (d.items.empty()) return ORDER_NOT_SATISFIED;
  if (d.unique && d.items.size() < r.items.size()) {
    // Conservative step: the free entries must fall within D's entries.
    size_t last_free = 0;
    for (size_t i = 0; i < r.items.size(); ++i) {
      if (r.items[i].column < 0) last_free = i + 1;
    }
    if (last_free > d.items.size()) return ORDER_NOT_SATISFIED;
  }
  std::vector<int> perm = r.free;
  std::sort(perm.begin(), perm.end());
  bool forward = false;
  bool backward = false;
  do {
    std::vector<Item> base;
    size_t next = 0;
    std::vector<size_t> open;  // entries whose direction is free
    for (const Item& it : r.items) {
      Item x = it;
      if (x.column < 0) x.column = perm[next++];
      if (x.direction == 0) open.push_back(base.size());
      base.push_back(x);
    }
    for (uint32_t mask = 0; mask < (1u << open.size()); ++mask) {
      std::vector<Item> directed = base;
      for (size_t k = 0; k < open.size(); ++k) directed[open[k]].direction = (mask >> k) & 1 ? 2 : 1;
      forward = forward || satisfied_directed(directed, d.items, d.unique, false);
      backward = backward || satisfied_directed(directed, d.items, d.unique, true);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  return forward ? ORDER_SATISFIED : backward ? ORDER_SATISFIED_BACKWARDS : ORDER_NOT_SATISFIED;
}

std::string describe(const Shape& s) {
  std::string out = "(";
  for (const Item& it : s.items) {
    out += it.column < 0 ? std::string("*") : std::string(1, char('a' + it.column));
    out += it.direction == 1 ? "+ " : it.direction == 2 ? "- " : " ";
  }
  out += ")";
  if (!s.free.empty()) {
    out += " free {";
    for (int f : s.free) out += char('a' + f);
    out += "}";
  }
  if (s.unique) out += " unique";
  return out;
}

Shape random_shape(std::mt19937& rng, bool required) {
  std::vector<int> cols = {0, 1, 2, 3};
  std::shuffle(cols.begin(), cols.end(), rng);
  Shape s;
  const int length = int(rng() % (required ? 4 : 5));
  size_t used = 0;
  if (required) {
    const int free = length >= 1 ? int(rng() % 3) : 0;
    for (int i = 0; i < free && i < length; ++i) {
      s.free.push_back(cols[used++]);
      s.items.push_back({-1, 0});
    }
  }
  while (int(s.items.size()) < length) {
    const int dir = required ? int(rng() % 5 == 0 ? 0 : 1 + rng() % 2) : int(1 + rng() % 2);
    s.items.push_back({cols[used++], dir});
  }
  if (!required) s.unique = !s.items.empty() && rng() % 3 == 0;
  return s;
}

Shape near_shape(const Shape& r, std::mt19937& rng) {
  Shape d;
  std::vector<int> free = r.free;
  std::shuffle(free.begin(), free.end(), rng);
  const bool flip = rng() % 2 == 0;
  size_t next = 0;
  std::vector<bool> used(kColumns, false);
  for (const Item& it : r.items) {
    const int column = it.column < 0 ? free[next++] : it.column;
    int dir = it.direction == 0 ? int(1 + rng() % 2) : it.direction;
    if (flip) dir = 3 - dir;
    if (rng() % 8 == 0) dir = 3 - dir;  // one broken direction now and then
    d.items.push_back({column, dir});
    used[size_t(column)] = true;
  }
  for (int c = 0; c < kColumns; ++c) {
    if (!used[size_t(c)] && rng() % 3 == 0) d.items.push_back({c, int(1 + rng() % 2)});
  }
  if (rng() % 4 == 0 && d.items.size() > 1) d.items.pop_back();
  d.unique = !d.items.empty() && rng() % 3 == 0;
  return d;
}

TEST_F(OrderingTest, ComparisonAgreesWithTheBruteForceDefinition) {
  std::mt19937 rng(20261215);
  int counts[3] = {0, 0, 0};
  for (int round = 0; round < 600; ++round) {
    const Shape rs = random_shape(rng, true);
    // Every other delivered ordering is made from the required one (read forwards or
    // backwards, sometimes with one direction broken), so that every answer is reached often.
    const Shape ds = round % 2 == 0 ? random_shape(rng, false) : near_shape(rs, rng);
    SCOPED_TRACE("required " + describe(rs) + " delivered " + describe(ds));
    Ordering* r = make(rs);
    Ordering* d = make(ds);
    const int expected = oracle(rs, ds);
    ASSERT_EQ(ordering_satisfied_by(r, d), expected);
    ++counts[expected];
    // Read backwards, the delivered ordering answers the other direction.
    d->reverse = 1;
    const int flipped = expected == ORDER_SATISFIED ? ORDER_SATISFIED_BACKWARDS
                        : expected == ORDER_SATISFIED_BACKWARDS ? ORDER_SATISFIED
                                                                : ORDER_NOT_SATISFIED;
    bool any_direction = false;
    for (size_t i = 0; i < rs.items.size() && i < ds.items.size(); ++i) {
      any_direction = any_direction || rs.items[i].direction != 0;
    }
    if (!any_direction && expected != ORDER_NOT_SATISFIED) {
      EXPECT_EQ(ordering_satisfied_by(r, d), ORDER_SATISFIED);
    } else {
      EXPECT_EQ(ordering_satisfied_by(r, d), flipped);
    }
  }
  // The random cases reach every answer.
  EXPECT_GT(counts[0], 20);
  EXPECT_GT(counts[1], 10);
  EXPECT_GT(counts[2], 20);
}

TEST_F(OrderingTest, EdgeCases) {
  // a asc, b desc required.
  Ordering* r = plain({{0, 1}, {1, 2}});
  EXPECT_EQ(ordering_satisfied_by(r, plain({{0, 2}, {1, 1}})), ORDER_SATISFIED_BACKWARDS);
  EXPECT_EQ(ordering_satisfied_by(r, plain({{0, 1}, {1, 1}})), ORDER_NOT_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by(r, plain({{0, 1}, {1, 2}, {2, 1}})), ORDER_SATISFIED);
  // Empty required: satisfied by anything, even nothing.
  Ordering* empty = plain({});
  EXPECT_EQ(ordering_satisfied_by(empty, plain({{2, 2}})), ORDER_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by(empty, nullptr), ORDER_SATISFIED);
  // A shorter delivered ordering: not satisfied, unless its rows are unique on it.
  EXPECT_EQ(ordering_satisfied_by(r, plain({{0, 1}})), ORDER_NOT_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by(r, plain({{0, 2}}, true)), ORDER_SATISFIED_BACKWARDS);
  EXPECT_EQ(ordering_satisfied_by(r, nullptr), ORDER_NOT_SATISFIED);
  // Free set {a, b} with two free entries.
  Shape f;
  f.free = {0, 1};
  f.items = {{-1, 0}, {-1, 0}};
  Ordering* free = make(f);
  EXPECT_EQ(ordering_satisfied_by(free, plain({{1, 1}, {0, 2}, {2, 1}})), ORDER_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by(free, plain({{0, 1}, {1, 1}})), ORDER_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by(free, plain({{0, 1}, {2, 1}})), ORDER_NOT_SATISFIED);
  // The marks are reset by each comparison.
  EXPECT_EQ(ordering_satisfied_by(free, plain({{1, 2}, {0, 2}})), ORDER_SATISFIED);
  // Reading backwards swaps 1 and 2 and keeps 0.
  Ordering* rev = plain({{0, 1}, {1, 2}, {2, 0}});
  rev->reverse = 1;
  EXPECT_EQ(ordering_direction(rev, 0), ORDER_DESCENDING);
  EXPECT_EQ(ordering_direction(rev, 1), ORDER_ASCENDING);
  EXPECT_EQ(ordering_direction(rev, 2), ORDER_NONE);
  EXPECT_EQ(ordering_raw_direction(rev, 0), ORDER_ASCENDING);
}

TEST_F(OrderingTest, SmallOperations) {
  Ordering* o = plain({{0, 1}, {1, 2}, {0, 2}, {2, 1}, {1, 1}});
  EXPECT_EQ(o->count, 5);
  ordering_remove_duplicates(o);
  ASSERT_EQ(o->count, 3);
  EXPECT_EQ(cols_.index_of(ordering_expression(o, 0)), 0);
  EXPECT_EQ(cols_.index_of(ordering_expression(o, 1)), 1);
  EXPECT_EQ(cols_.index_of(ordering_expression(o, 2)), 2);
  EXPECT_EQ(ordering_direction(o, 1), ORDER_DESCENDING);
  EXPECT_NE(o->flags & ORDERING_UNIQUE, 0u);
  // append_unique finds the existing entry.
  OrderingEntry* e = ordering_append_unique(o, &cols_.nodes[1], ORDER_ASCENDING);
  EXPECT_EQ(e, &o->entries[1]);
  EXPECT_EQ(o->count, 3);
  // covers: the vector (c, a, c) has one pair, so the first two entries must hold a and c.
  ExprNode* v1[] = {&cols_.nodes[2], &cols_.nodes[0], &cols_.nodes[2]};
  EXPECT_EQ(ordering_covers(o, v1, 3), 0);  // first two entries are a, b
  ExprNode* v2[] = {&cols_.nodes[1], &cols_.nodes[0]};
  EXPECT_EQ(ordering_covers(o, v2, 2), 1);
  ExprNode* v3[] = {&cols_.nodes[0], &cols_.nodes[1], &cols_.nodes[2], &cols_.nodes[3]};
  EXPECT_EQ(ordering_covers(o, v3, 4), 0);  // shorter than 4
  // copy and clear.
  Ordering* c = plain({});
  o->reverse = 1;
  ASSERT_TRUE(ordering_copy_from(c, o));
  EXPECT_EQ(c->count, 3);
  EXPECT_EQ(c->reverse, 1u);
  EXPECT_NE(c->flags & ORDERING_UNIQUE, 0u);
  ordering_copy_from(c, nullptr);
  EXPECT_EQ(c->count, 0);
  EXPECT_EQ(c->flags & ORDERING_UNIQUE, 0u);
  // Growth past the initial capacity keeps the entries.
  Ordering* g = plain({});
  for (int i = 0; i < 40; ++i) ordering_append(g, &cols_.nodes[i % kColumns], 1 + i % 2);
  ASSERT_EQ(g->count, 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(cols_.index_of(ordering_expression(g, uint32_t(i))), i % kColumns);
  // Single table: columns of two tables give none.
  EXPECT_EQ(ordering_single_table(plain({{0, 1}, {3, 1}})), &cols_.table_a);
  EXPECT_EQ(ordering_single_table(plain({{0, 1}, {4, 1}})), nullptr);
  // The base form has no free set.
  EXPECT_FALSE(ordering_add_free(plain({}), &cols_.nodes[0]));
}

// An index over columns of table a: key (column, ascending, repeated).
struct KeyShape {
  int column;
  bool ascending;
  bool repeated;
};

class OrderingIndexTest : public OrderingTest {
 protected:
  IndexDef* index(std::vector<KeyShape> keys, bool unique = false) {
    auto* ix = new IndexDef();
    indexes_.push_back(ix);
    storage_.emplace_back(keys.size());
    ix->keys = storage_.back().data();
    ix->key_count = uint32_t(keys.size());
    ix->uniqueness = unique ? IDX_KIND_UNIQUE : IDX_KIND_NOT_UNIQUE;
    for (size_t i = 0; i < keys.size(); ++i) {
      ix->keys[i].column = &cols_.defs[keys[i].column];
      ix->keys[i].flags = (keys[i].ascending ? IDX_KEY_ASCENDING : 0) | (keys[i].repeated ? IDX_KEY_REPEATED : 0);
    }
    return ix;
  }
  void TearDown() override {
    for (IndexDef* ix : indexes_) {
      ix->keys = nullptr;
      ix->key_count = 0;
      delete ix;
    }
    OrderingTest::TearDown();
  }
  std::vector<IndexDef*> indexes_;
  std::vector<std::vector<IndexKeyEntry>> storage_;
};

TEST_F(OrderingIndexTest, SatisfiedByIndex) {
  const void* a = &cols_.table_a;
  IndexDef* ab = index({{0, true, false}, {1, false, false}});
  struct Case {
    const char* name;
    std::vector<Item> required;
    int expected;
  };
  const Case cases[] = {
      {"prefix", {{0, 1}}, ORDER_SATISFIED},
      {"whole key", {{0, 1}, {1, 2}}, ORDER_SATISFIED},
      {"whole key backwards", {{0, 2}, {1, 1}}, ORDER_SATISFIED_BACKWARDS},
      {"mixed directions", {{0, 1}, {1, 1}}, ORDER_NOT_SATISFIED},
      {"longer than the key", {{0, 1}, {1, 2}, {2, 1}}, ORDER_NOT_SATISFIED},
      {"second column first", {{1, 2}}, ORDER_NOT_SATISFIED},
      {"other table", {{4, 1}}, ORDER_NOT_SATISFIED},
      {"no direction", {{0, 0}, {1, 0}}, ORDER_SATISFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ordering_satisfied_by_index(plain(c.required), ab, a), c.expected);
  }
  EXPECT_EQ(ordering_satisfied_by_index(plain({}), ab, a), ORDER_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by_index(plain({{0, 1}}), index({}), a), ORDER_NOT_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by_index(plain({{0, 1}}), ab, &cols_.table_b), ORDER_NOT_SATISFIED);
  // Repeated key columns are skipped.
  IndexDef* rep = index({{0, true, false}, {0, true, true}, {2, true, false}});
  EXPECT_EQ(ordering_satisfied_by_index(plain({{0, 1}, {2, 1}}), rep, a), ORDER_SATISFIED);
  // A free set {b, a}: the first two key columns in any order.
  Shape f;
  f.free = {1, 0};
  f.items = {{-1, 0}, {-1, 0}};
  EXPECT_EQ(ordering_satisfied_by_index(make(f), ab, a), ORDER_SATISFIED);
  Shape g;
  g.free = {2, 0};
  g.items = {{-1, 0}, {-1, 0}};
  EXPECT_EQ(ordering_satisfied_by_index(make(g), ab, a), ORDER_NOT_SATISFIED);
}

TEST_F(OrderingIndexTest, FromIndex) {
  IndexDef* ix = index({{2, false, false}, {2, true, true}, {0, true, false}}, true);
  for (int i = 0; i < kColumns; ++i) cols_.defs[i].flags = 0;  // no nullable key column
  Ordering* o = plain({});
  ordering_from_index(o, &cols_.table_a, ix);
  ASSERT_EQ(o->count, 2);
  EXPECT_EQ(cols_.index_of(ordering_expression(o, 0)), 2);
  EXPECT_EQ(ordering_direction(o, 0), ORDER_DESCENDING);
  EXPECT_EQ(cols_.index_of(ordering_expression(o, 1)), 0);
  EXPECT_EQ(ordering_direction(o, 1), ORDER_ASCENDING);
  EXPECT_NE(o->flags & ORDERING_UNIQUE, 0u);
  // A nullable key column: not unique.
  cols_.defs[0].flags = COL_NULLABLE;
  Ordering* n = plain({});
  ordering_from_index(n, &cols_.table_a, ix);
  EXPECT_EQ(n->flags & ORDERING_UNIQUE, 0u);
  // Read through the other table: no expression for the first key column, nothing appended.
  Ordering* b = plain({});
  ordering_from_index(b, &cols_.table_b, ix);
  EXPECT_EQ(b->count, 0);
  EXPECT_EQ(b->flags & ORDERING_UNIQUE, 0u);
}

TEST_F(OrderingIndexTest, SatisfiedByAccess) {
  IndexDef* ix = index({{0, true, false}, {1, true, false}, {2, false, false}});
  auto usage = [&](int column, int32_t chosen, bool ranges, int32_t direction) {
    return OrderingKeyUsage{&cols_.defs[column], chosen, ranges, direction};
  };
  // a = constant, b in a range, c unused.
  const OrderingKeyUsage u1[] = {usage(0, ORDER_USAGE_PRED_COMPARISON, false, 1),
                                 usage(1, ORDER_USAGE_PRED_RANGE, true, 1), usage(2, 0, false, 2)};
  OrderingAccessView v1{ix, &cols_.table_a, false, u1, 3};
  struct Case {
    const char* name;
    std::vector<Item> required;
    int expected;
  };
  const Case cases[] = {
      {"fixed column in any direction", {{0, 2}}, ORDER_SATISFIED},
      {"range column ascending", {{1, 1}}, ORDER_SATISFIED},
      {"range column descending", {{1, 2}}, ORDER_SATISFIED_BACKWARDS},
      {"fixed then range", {{0, 2}, {1, 2}}, ORDER_SATISFIED_BACKWARDS},
      {"unused column", {{2, 2}}, ORDER_NOT_SATISFIED},
      {"not a key column", {{3, 1}}, ORDER_NOT_SATISFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ordering_satisfied_by_access(plain(c.required), &v1), c.expected);
  }
  // After a record without a chosen predicate, later matches need a comparison.
  const OrderingKeyUsage u2[] = {usage(0, 0, true, 1), usage(1, ORDER_USAGE_PRED_RANGE, true, 1)};
  OrderingAccessView v2{ix, &cols_.table_a, false, u2, 2};
  EXPECT_EQ(ordering_satisfied_by_access(plain({{0, 1}}), &v2), ORDER_SATISFIED);
  EXPECT_EQ(ordering_satisfied_by_access(plain({{0, 1}, {1, 1}}), &v2), ORDER_NOT_SATISFIED);
  // A scan, and a path marked as delivering an order without usage records.
  OrderingAccessView scan{nullptr, &cols_.table_a, false, nullptr, 0};
  EXPECT_EQ(ordering_satisfied_by_access(plain({{0, 1}}), &scan), ORDER_NOT_SATISFIED);
  OrderingAccessView bare{ix, &cols_.table_a, true, nullptr, 0};
  EXPECT_EQ(ordering_satisfied_by_access(plain({{0, 1}}), &bare), ORDER_NOT_SATISFIED);
}

}  // namespace ordering_test
