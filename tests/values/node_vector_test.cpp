#include <gtest/gtest.h>

#include <vector>

#include "values/node_vector.h"
#include "values_test_support.h"

void test_db_set_block_limit(uint32_t limit);

namespace {

class NodeContainers : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override {
    test_db_set_block_limit(0);
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked";
  }
  static ExprNode* node() {
    ExprNode* n = g_default_expr_builder.new_node(0);
    val_init_type(&n->type, TYPE_BIGINT, 0);
    n->routine = [](ExprNode* x) { ++x->value.i64; };
    return n;
  }
  long live_before_ = 0;
};

TEST_F(NodeContainers, FlatAndChunkedVectorsAgree) {
  // 16-byte header + 8 bytes per entry: 100 entries fit in 816 bytes, 101 do not.
  test_db_set_block_limit(816);
  NodeVector* flat = expr_vector_new(nullptr, 100);
  EXPECT_EQ(flat->flat, 1u);
  EXPECT_EQ(test_heap_tag(flat), NODE_VECTOR_HEAP_TAG);
  NodeVector* chunked = expr_vector_new(nullptr, 250);
  ASSERT_EQ(chunked->flat, 0u);
  EXPECT_EQ(chunked->per_chunk, 102u);  // 816 / 8
  EXPECT_EQ(test_heap_tag(chunked->slots[0]), NODE_VECTOR_CHUNK_HEAP_TAG);
  // Entry i lies in chunk i / per_chunk at i % per_chunk; the last chunk holds the rest.
  EXPECT_EQ(expr_vector_at(chunked, 205), static_cast<ExprNode**>(chunked->slots[2]) + 1);
  for (NodeVector* v : {flat, chunked}) {
    EXPECT_EQ(expr_vector_used_length(v), 0u);
    std::vector<ExprNode*> made;
    for (uint32_t i = 0; i < v->count; i += 7) {
      *expr_vector_at(v, i) = node();
      made.push_back(*expr_vector_at(v, i));
    }
    EXPECT_EQ(expr_vector_used_length(v), (v->count - 1) / 7 * 7 + 1);
    NodeVectorIter it;
    uint32_t seen = 0, filled = 0;
    for (ExprNode** e = expr_vector_iter_start(&it, v); e != nullptr; e = expr_vector_iter_next(&it)) {
      EXPECT_EQ(e, expr_vector_at(v, it.position));
      filled += *e != nullptr;
      ++seen;
    }
    EXPECT_EQ(seen, v->count);
    EXPECT_EQ(it.position, v->count);
    EXPECT_EQ(filled, made.size());
    expr_vector_evaluate(v);
    expr_vector_evaluate(v);
    for (ExprNode* n : made) EXPECT_EQ(n->value.i64, 1);
    expr_vector_invalidate(v);
    for (ExprNode* n : made) EXPECT_EQ(n->flags & EXPR_EVALUATED, 0u);
    made[0]->flags |= EXPR_PLAN_HELD;
    expr_vector_drop_marked(v);
    EXPECT_EQ(*expr_vector_at(v, 0), nullptr);
    expr_free(made[0]);
    expr_vector_free_with_nodes(v);
  }
  NodeVector* empty = expr_vector_new(nullptr, 0);
  NodeVectorIter it;
  EXPECT_EQ(expr_vector_iter_start(&it, empty), nullptr);
  EXPECT_EQ(expr_vector_used_length(empty), 0u);
  expr_vector_evaluate(empty);
  expr_vector_free(empty);
  expr_vector_free(nullptr);
}

TEST_F(NodeContainers, ListsAppendFindRemoveAndMark) {
  NodeList list;
  expr_list_clear(&list);
  ExprNode* a = node();
  ExprNode* b = node();
  ExprNode* c = node();
  EXPECT_EQ(nodelist_append_unique_marked(&list, a), NODELIST_OK);
  EXPECT_EQ(nodelist_append_unique_marked(&list, b), NODELIST_OK);
  EXPECT_EQ(nodelist_append_unique_marked(&list, a), NODELIST_PRESENT);
  EXPECT_EQ(nodelist_append_unique_marked(&list, c), NODELIST_OK);
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(nodelist_item_at(&list, 2), c);
  EXPECT_EQ(nodelist_item_at(&list, 3), nullptr);
  EXPECT_EQ(nodelist_mark_item(&list, b), NODELIST_OK);
  EXPECT_EQ(nodelist_mark_item(&list, b), NODELIST_PRESENT);
  ExprNode* absent = node();
  EXPECT_EQ(nodelist_mark_item(&list, absent), NODELIST_ABSENT);
  EXPECT_EQ(list.marked, 1u);
  nodelist_clear_marks(&list);
  EXPECT_EQ(list.marked, 0u);
  EXPECT_EQ(nodelist_mark_item(&list, b), NODELIST_OK);

  nodelist_remove_link(&list, nodelist_find(&list, a));  // first
  EXPECT_EQ(list.first->item, b);
  nodelist_remove_link(&list, nodelist_find(&list, c));  // last
  EXPECT_EQ(list.last->item, b);
  EXPECT_EQ(list.count, 1u);

  nodelist_evaluate_all(&list);
  EXPECT_NE(b->flags & EXPR_EVALUATED, 0u);
  NodeVector* v = nodelist_to_vector(&list, nullptr);
  EXPECT_EQ(v->count, 1u);
  EXPECT_EQ(*expr_vector_at(v, 0), b);
  expr_vector_free(v);
  nodelist_invalidate_all(&list);
  EXPECT_EQ(b->flags & EXPR_EVALUATED, 0u);
  nodelist_free(&list, 1);  // frees b
  EXPECT_EQ(list.count, 0u);
  for (ExprNode* n : {a, c, absent}) expr_free(n);

  NodeList plain;
  expr_list_clear(&plain);
  ExprNode* d = node();
  EXPECT_EQ(nodelist_append(&plain, d), NODELIST_OK);
  EXPECT_EQ(nodelist_append_unique(&plain, d), NODELIST_PRESENT);
  EXPECT_EQ(nodelist_append_column_link(&plain, d, d, &plain), NODELIST_OK);
  EXPECT_EQ(test_heap_tag(plain.last), NODE_LIST_COLUMN_LINK_HEAP_TAG);
  nodelist_clear(&plain);
  expr_free(d);
}

TEST_F(NodeContainers, OrderedLists) {
  NodeList list;
  expr_list_clear(&list);
  const uint32_t keys[] = {5, 1, 9, 3, 7};
  ExprNode* by_key[10] = {};
  for (uint32_t k : keys) {
    by_key[k] = node();
    EXPECT_EQ(nodelist_insert_ordered(&list, by_key[k], k), NODELIST_OK);
  }
  ExprNode* dup = node();
  EXPECT_EQ(nodelist_insert_ordered(&list, dup, 3), NODELIST_PRESENT);
  EXPECT_EQ(list.count, 5u);
  uint32_t previous = 0;
  for (NodeListLink* l = list.first; l != nullptr; l = l->next) {
    EXPECT_GT(static_cast<NodeListKeyedLink*>(l)->key, previous);
    previous = static_cast<NodeListKeyedLink*>(l)->key;
  }
  EXPECT_EQ(nodelist_find_by_key(&list, 7), by_key[7]);
  EXPECT_EQ(nodelist_find_by_key(&list, 4), nullptr);
  EXPECT_EQ(nodelist_find_by_key(&list, 10), nullptr);
  // Putting an existing key replaces the item and frees the old one's tree.
  EXPECT_EQ(nodelist_put_ordered(&list, dup, 3), NODELIST_REPLACED);
  EXPECT_EQ(nodelist_find_by_key(&list, 3), dup);
  EXPECT_EQ(nodelist_put_ordered(&list, dup, 3), NODELIST_REPLACED);  // same item: kept
  EXPECT_EQ(list.count, 5u);

  NodeList other;
  expr_list_clear(&other);
  ExprNode* two = node();
  ExprNode* five = node();
  ASSERT_EQ(nodelist_insert_ordered(&other, two, 2), NODELIST_OK);
  ASSERT_EQ(nodelist_insert_ordered(&other, five, 5), NODELIST_OK);
  EXPECT_EQ(nodelist_merge_ordered(&list, &other), NODELIST_OK);
  EXPECT_EQ(list.count, 6u);
  EXPECT_EQ(nodelist_item_at(&list, 1), two);
  nodelist_clear(&other);
  expr_free(five);
  nodelist_free(&list, 2);
}

}  // namespace
