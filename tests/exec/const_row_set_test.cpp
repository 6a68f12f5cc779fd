// Constant row sets: append, reserve, copy, store, assign, swap, drop and compact.
#include <gtest/gtest.h>

#include <vector>

#include "exec/const_row_set.h"
#include "rows_test_support.h"

namespace const_row_set_test {

using namespace rows_test;

// Value nodes belong to the fixture, which records each one in nodes. The set and the scratch
// vector hold only pointers, so one node can stand in several rows at once.
struct RowSetFixture : ::testing::Test {
  NoDatabaseInstalled no_database;
  std::vector<ExprNode*> nodes;  // value nodes the set points at
  ConstRowSet* set = nullptr;
  NodeVector* scratch = nullptr;

  void TearDown() override {
    // Either pointer is still null if an ASSERT in fill returned early. The nodes go last, after
    // the containers that point at them.
    if (set != nullptr) set->destroy(1);
    if (scratch != nullptr) expr_vector_free(scratch);
    for (ExprNode* n : nodes) heap_free(n);
  }
  ExprNode* value(int32_t v) {
    ExprNode* n = typed_node(TYPE_INT);
    set_int(n, v);
    nodes.push_back(n);
    return n;
  }
  // Rows r = 0..n-1 with column c holding 10 * r + c.
  void fill(uint32_t columns, uint32_t rows) {
    // The scratch vector stays alive after filling and still points at the last row's nodes, so
    // tests can reuse it as a row buffer.
    set = rowset_create(nullptr, columns);
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(rowset_reserve(set, rows));
    scratch = expr_vector_new(nullptr, columns);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < columns; ++c) *expr_vector_at(scratch, c) = value(int32_t(10 * r + c));
      rowset_append_row(set, scratch);
    }
  }
  int32_t at(uint32_t r, uint32_t c) { return (*set->at(r, c))->value.i32; }
};

TEST_F(RowSetFixture, DroppingRowsOneAndThreeAndCompactingKeepsTheOthersInOrder) {
  fill(2, 5);
  EXPECT_EQ(set->kind(), 51);
  EXPECT_STREQ(set->name_text(), "constant row set");
  rowset_drop_row(set, 1);
  // Dropping only marks a row, so 3 is still an original index here. Rows 0, 2 and 4 survive the
  // compaction, which puts 20 at (1, 0) and 41 at (2, 1).
  rowset_drop_row(set, 3);
  rowset_compact(set);
  ASSERT_EQ(set->row_count(), 3u);
  EXPECT_EQ(at(0, 1), 1);
  EXPECT_EQ(at(1, 0), 20);
  EXPECT_EQ(at(2, 1), 41);
  // Nothing marked: nothing changes.
  rowset_compact(set);
  EXPECT_EQ(set->row_count(), 3u);
  EXPECT_EQ(at(2, 0), 40);
}

TEST_F(RowSetFixture, SwapCopyAndStoreMoveWholeRows) {
  fill(3, 4);
  rowset_swap_rows(set, 1, 1);
  EXPECT_EQ(at(1, 2), 12);
  rowset_swap_rows(set, 0, 3);
  EXPECT_EQ(at(0, 0), 30);
  EXPECT_EQ(at(3, 2), 2);
  rowset_copy_row(set, 2, 0);
  EXPECT_EQ(at(2, 1), 31);
  // Scratch now holds row 1, that is 10, 11, 12. Replacing its first entry makes the stored row
  // 99, 11, 12.
  it_rowset_copy_row(set, 1, scratch);
  EXPECT_EQ((*expr_vector_at(scratch, 2))->value.i32, 12);
  *expr_vector_at(scratch, 0) = value(99);
  rowset_store_row(set, 3, scratch);
  EXPECT_EQ(at(3, 0), 99);
  EXPECT_EQ(at(3, 1), 11);
}

TEST_F(RowSetFixture, AssignRowGivesEachNodeItsColumnsValue) {
  fill(3, 2);
  std::vector<ExprNode*> targets = {typed_node(TYPE_INT), typed_node(TYPE_INT), typed_node(TYPE_INT)};
  NodeVector* v = vector_of(targets);
  rowset_assign_row(set, 1, v);
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ((*expr_vector_at(v, c))->flags & EXPR_NULL, 0u);
    EXPECT_EQ((*expr_vector_at(v, c))->value.i32, int32_t(10 + c));
  }
  // The targets never entered the fixture's nodes, so they are freed here.
  free_nodes(v);
}

TEST_F(RowSetFixture, ATruncatedSetReusesItsRoomAndZeroColumnsTouchOnlyTheCount) {
  fill(2, 6);
  const uint32_t capacity = set->capacity();
  rowset_set_row_count(set, 2);
  EXPECT_EQ(set->capacity(), capacity);
  *expr_vector_at(scratch, 0) = value(7);
  *expr_vector_at(scratch, 1) = value(8);
  // The append lands at the truncated count, so 7 and 8 become row 2.
  rowset_append_row(set, scratch);
  EXPECT_EQ(set->row_count(), 3u);
  EXPECT_EQ(at(2, 0), 7);
  // Many rows: the column arrays go past one block.
  ASSERT_TRUE(rowset_reserve(set, 3000));
  // Every append repeats the same two nodes. Three rows plus 3000 make 3002 the last index.
  for (uint32_t r = 0; r < 3000; ++r) rowset_append_row(set, scratch);
  EXPECT_EQ(at(3002, 1), 8);

  ConstRowSet* empty = rowset_create(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  ASSERT_TRUE(rowset_reserve(empty, 4));
  rowset_append_row(empty, scratch);
  rowset_drop_row(empty, 0);
  rowset_compact(empty);
  // Without columns the drop has no effect on the compaction, so the appended row is still
  // counted.
  EXPECT_EQ(empty->row_count(), 1u);
  empty->destroy(1);
}

}  // namespace const_row_set_test
