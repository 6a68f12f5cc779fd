// Plan-node support: key comparison with NULLs (lowest, equal to NULL), key saving,
// DISTINCT aggregates moved last, substitution lists (retargeting, nullability, no loop
// through a node that contains its own mapping), vector copies, nullability of
// expressions, the expression-list records and the small lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "exec/plan_support.h"
#include "exec/row_store.h"
#include "rows_test_support.h"
#include "runtime/engine_heap.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/heap_tags.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace plan_support_test {

// The cases run outside any database: the database services answer "no current database"
// (comparisons take the default collation) instead of leaving 291 pending for the next case.

// A vector of evaluated INT nodes (nullopt: NULL), freed with its nodes.
class IntVector {
 public:
  explicit IntVector(std::vector<std::optional<int32_t>> values) {
    v_ = expr_vector_new(nullptr, static_cast<uint32_t>(values.size()));
    for (uint32_t i = 0; i < values.size(); ++i) {
      ExprNode* n = g_default_expr_builder.new_null(TYPE_INT);
      if (values[i]) {
        n->type.descriptor->set_int(n, *values[i]);
        n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      }
      *expr_vector_at(v_, i) = n;
    }
  }
  ~IntVector() { expr_vector_free_with_nodes(v_); }
  IntVector(const IntVector&) = delete;
  IntVector& operator=(const IntVector&) = delete;
  NodeVector* get() { return v_; }
  ExprNode* at(uint32_t i) { return *expr_vector_at(v_, i); }

 private:
  NodeVector* v_;
};

TEST(PlanSupportTest, KeyComparisonPutsNullLowestAndEqualToNull) {
  rows_test::NoDatabaseInstalled no_database;
  using V = std::vector<std::optional<int32_t>>;
  struct Case {
    V a, b;
    uint32_t n;
    int expected;
  };
  const std::optional<int32_t> null;
  const Case cases[] = {
      {{null, 1}, {null, 2}, 2, TYPE_CMP_LESS},     // NULL = NULL, then 1 < 2
      {{null}, {5}, 1, TYPE_CMP_LESS},              // NULL below any value
      {{5}, {null}, 1, TYPE_CMP_GREATER},
      {{null, null}, {null, null}, 2, TYPE_CMP_EQUAL},
      {{3, 9}, {3, 1}, 1, TYPE_CMP_EQUAL},          // only the first n entries count
      {{3, 9}, {3, 1}, 2, TYPE_CMP_GREATER},
      {{-7, 0}, {2, null}, 2, TYPE_CMP_LESS},
  };
  for (const Case& c : cases) {
    IntVector a(c.a), b(c.b);
    EXPECT_EQ(grp_keys_compare(a.get(), b.get(), c.n), c.expected);
  }
}

// Packed rows compare as their value vectors do, across a chunk boundary (30 columns).
TEST(PlanSupportTest, PackedRowsCompareAsTheirVectors) {
  rows_test::NoDatabaseInstalled no_database;
  EngineHeap* heap = heap_create_shared(HEAP_PAGE_CACHE);
  std::vector<std::optional<int32_t>> shape(30, 0);
  IntVector columns(shape);
  RowStore store{};
  rowstore_clear(&store);
  rowstore_init(&store, heap, columns.get());
  std::mt19937 rng(9209);
  auto random_values = [&] {
    std::vector<std::optional<int32_t>> v(30);
    for (auto& x : v) x = rng() % 4 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(rng() % 3) - 1);
    return v;
  };
  for (int round = 0; round < 300; ++round) {
    auto va = random_values();
    auto vb = rng() % 3 == 0 ? va : random_values();
    // Differences only past the first chunk's 27 slots now and then.
    if (round % 5 == 0) {
      vb = va;
      vb[28] = vb[28] ? std::nullopt : std::optional<int32_t>(1);
    }
    IntVector a(va), b(vb);
    char* ra = rowstore_new_row(&store, false, false, false);
    char* rb = rowstore_new_row(&store, false, false, false);
    ASSERT_NE(ra, nullptr);
    ASSERT_NE(rb, nullptr);
    rowstore_pack(&store, ra, a.get(), -1);
    rowstore_pack(&store, rb, b.get(), -1);
    IntVector a2(va), b2(vb);
    for (uint32_t n : {1u, 27u, 30u}) {
      EXPECT_EQ(grp_packed_compare(&store, columns.get(), ra, rb, n), grp_keys_compare(a2.get(), b2.get(), n))
          << "round " << round << " n " << n;
    }
  }
  rowstore_release(&store);
  heap_destroy(&heap);
}

TEST(PlanSupportTest, SavedKeysCompareEqualAndNullsCopy) {
  rows_test::NoDatabaseInstalled no_database;
  IntVector source({4, std::nullopt, 11});
  IntVector target({0, 0, 0});
  grp_vector_assign(target.get(), source.get());
  EXPECT_EQ(grp_keys_compare(target.get(), source.get(), 3), TYPE_CMP_EQUAL);
  EXPECT_NE(target.at(1)->flags & EXPR_NULL, 0u);
  IntVector other({4, 5, 6});
  grp_keys_save(target.get(), other.get(), 2);
  EXPECT_EQ(grp_keys_compare(target.get(), other.get(), 2), TYPE_CMP_EQUAL);
  EXPECT_EQ(grp_keys_compare(target.get(), other.get(), 3), TYPE_CMP_GREATER);
  vec_set_null(target.get());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(target.at(i)->flags & (EXPR_NULL | EXPR_EVALUATED), EXPR_NULL);
}

TEST(PlanSupportTest, DistinctAggregatesMoveAfterThePlainOnes) {
  rows_test::NoDatabaseInstalled no_database;
  // D1, P1, D2, P2 and a longer mix: every plain entry ends before every DISTINCT one, and
  // no entry is lost.
  for (const char* pattern : {"DPDP", "DDPP", "PPDD", "PDPDPDDP", "D", "PDDDP"}) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(pattern));
    IntVector v(std::vector<std::optional<int32_t>>(n, 0));
    std::vector<ExprNode*> before;
    for (uint32_t i = 0; i < n; ++i) {
      ExprNode* x = v.at(i);
      x->flags |= EXPR_AGGREGATE;
      if (pattern[i] == 'D') x->flags |= EXPR_DISTINCT;
      before.push_back(x);
    }
    agg_move_distinct_last(v.get());
    bool seen_distinct = false;
    std::vector<ExprNode*> after;
    for (uint32_t i = 0; i < n; ++i) {
      const bool d = (v.at(i)->flags & EXPR_DISTINCT) != 0;
      EXPECT_FALSE(seen_distinct && !d) << pattern;
      seen_distinct |= d;
      after.push_back(v.at(i));
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << pattern;
    EXPECT_EQ(agg_all_distinct(v.get()), std::strchr(pattern, 'P') == nullptr) << pattern;
  }
}

TEST(PlanSupportTest, SubstitutionsRetargetMarkNullableAndDoNotLoop) {
  rows_test::NoDatabaseInstalled no_database;
  IntVector nodes({1, 2, 3, 4});
  ExprNode* a = nodes.at(0);
  ExprNode* b = nodes.at(1);
  ExprNode* c = nodes.at(2);
  SubstList list;
  // Nothing for a node mapped to itself, a null node or a constant source.
  EXPECT_TRUE(subst_add(&list, a, a));
  EXPECT_TRUE(subst_add(&list, nullptr, a));
  ExprNode* constant = g_default_expr_builder.new_literal_int(5, TYPE_INT, 0);
  EXPECT_TRUE(subst_add(&list, constant, a));
  EXPECT_EQ(list.first, nullptr);
  // A nullable source makes its target nullable; a second mapping of a source retargets it.
  expr_mark_nullable(a);
  expr_mark_not_null(b);
  ASSERT_TRUE(subst_add(&list, a, b));
  EXPECT_NE(b->flags & EXPR_NULLABLE, 0u);
  ASSERT_TRUE(subst_add(&list, a, c));
  ASSERT_NE(list.first, nullptr);
  EXPECT_EQ(list.first->next, nullptr);
  EXPECT_EQ(list.first->to, c);
  EXPECT_NE(c->flags & EXPR_NULLABLE, 0u);

  // An expression f(a) mapped to g = f'(f(a)) that contains f itself: applying the list to
  // g's operands replaces a below f once and does not walk into g again.
  ExprNode* f = g_default_expr_builder.new_node(1);
  expr_pair(f, 0)->operand = a;
  ExprNode* g = g_default_expr_builder.new_node(1);
  expr_pair(g, 0)->operand = f;
  SubstList loop;
  ASSERT_TRUE(subst_add(&loop, f, g));
  ASSERT_TRUE(subst_add(&loop, a, c));
  ExprNode* slot = f;
  subst_apply(&slot, &loop, true);
  EXPECT_EQ(slot, g);
  EXPECT_EQ(expr_pair(f, 0)->operand, c);
  EXPECT_EQ(g->flags & EXPR_IN_WALK, 0u);
  EXPECT_EQ(f->flags & EXPR_IN_WALK, 0u);

  // A vector from a start position.
  NodeVector* v = expr_vector_new(nullptr, 2);
  *expr_vector_at(v, 0) = a;
  *expr_vector_at(v, 1) = a;
  subst_apply_vector(&loop, v, 1);
  EXPECT_EQ(*expr_vector_at(v, 0), a);
  EXPECT_EQ(*expr_vector_at(v, 1), c);
  expr_vector_free(v);
  subst_free(&list);
  subst_free(&loop);
  EXPECT_EQ(list.first, nullptr);
  expr_free(f);
  expr_free(g);
  expr_free(constant);
}

TEST(PlanSupportTest, VectorCopiesAndReplacements) {
  rows_test::NoDatabaseInstalled no_database;
  IntVector v({1, 2, 3});
  NodeVector* copy = vec_copy(v.get());
  NodeVector* tail = vec_copy_tail(v.get(), 2);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(tail, nullptr);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*expr_vector_at(copy, i), v.at(i));
    EXPECT_EQ(*expr_vector_at(tail, i), i < 2 ? nullptr : v.at(i));
  }
  IntVector to({7, 8, 9});
  NodeVector* from = vec_copy_tail(v.get(), 1);
  vec_replace_entries(copy, from, to.get());
  EXPECT_EQ(*expr_vector_at(copy, 0), v.at(0));
  EXPECT_EQ(*expr_vector_at(copy, 1), to.at(1));
  EXPECT_EQ(*expr_vector_at(copy, 2), to.at(2));
  vec_assign_from(v.get(), to.get());
  EXPECT_EQ(grp_keys_compare(v.get(), to.get(), 3), TYPE_CMP_EQUAL);
  expr_vector_free(copy);
  expr_vector_free(tail);
  expr_vector_free(from);
}

TEST(PlanSupportTest, NullabilityFollowsMarksConstantsAndOperands) {
  rows_test::NoDatabaseInstalled no_database;
  ExprNode* constant = g_default_expr_builder.new_literal_int(5, TYPE_INT, 0);
  ExprNode* null_constant = g_default_expr_builder.new_null(TYPE_INT);
  expr_make_constant(null_constant);
  ExprNode* not_null = g_default_expr_builder.new_null(TYPE_INT);
  expr_mark_not_null(not_null);
  ExprNode* unknown = g_default_expr_builder.new_null(TYPE_INT);
  ExprNode* op = g_default_expr_builder.new_node(2);
  expr_pair(op, 0)->operand = constant;
  expr_pair(op, 1)->operand = not_null;
  EXPECT_FALSE(plan_expr_nullable(constant));
  EXPECT_TRUE(plan_expr_nullable(null_constant));
  EXPECT_FALSE(plan_expr_nullable(not_null));
  EXPECT_TRUE(plan_expr_nullable(unknown));
  EXPECT_FALSE(plan_expr_nullable(op));
  expr_pair(op, 1)->operand = unknown;
  EXPECT_TRUE(plan_expr_nullable(op));
  for (ExprNode* n : {constant, null_constant, not_null, unknown, op}) expr_free(n);
}

TEST(PlanSupportTest, RecordsAndSmallLists) {
  rows_test::NoDatabaseInstalled no_database;
  TableExprSet* set = tx_new_set(nullptr);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->links, nullptr);
  TableExprLink* link = tx_new_link(nullptr);
  ASSERT_NE(link, nullptr);
  set->links = link;
  set->vectors[0] = expr_vector_new(nullptr, 3);
  tx_free_set(set);

  NamePair* pairs = nullptr;
  ASSERT_TRUE(namepair_append(nullptr, &pairs, "one", nullptr, 1));
  ASSERT_TRUE(namepair_append(nullptr, &pairs, nullptr, "two", 2));
  ASSERT_NE(pairs, nullptr);
  ASSERT_NE(pairs->next, nullptr);
  EXPECT_EQ(pairs->value, 1);
  EXPECT_EQ(pairs->next->value, 2);
  // (texts are interned in the current database: none here, so the names stay empty)
  EXPECT_EQ(pairs->second, nullptr);
  EXPECT_EQ(pairs->next->first, nullptr);
  namepair_free(pairs);

  UseCounted x, y;
  x.uses = 3;
  y.uses = 1;
  auto* node = static_cast<RefListNode*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(RefListNode)));
  ASSERT_NE(node, nullptr);
  *node = RefListNode{nullptr, &x, &y};
  auto* second = static_cast<RefListNode*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(RefListNode)));
  ASSERT_NE(second, nullptr);
  *second = RefListNode{nullptr, &x, nullptr};
  node->next = second;
  reflist_free(node);
  EXPECT_EQ(x.uses.load(), 1);
  EXPECT_EQ(y.uses.load(), 0);
}

}  // namespace plan_support_test
