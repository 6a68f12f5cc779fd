// Column descriptors and the mapping of INSERT values onto target columns; ORDER BY lists
// translated against a block's outputs.
#include "xlate_test_support.h"

#include "runtime/error_codes.h"

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "optimizer/column_desc.h"
#include "optimizer/expr_context.h"

namespace plan_values_test {

using namespace xlate_test;

class PlanValuesTest : public XlateSqlTest {
 protected:
  void SetUp() override {
    XlateSqlTest::SetUp();
    const int types[] = {TYPE_SMALLINT, TYPE_INT, TYPE_INT, TYPE_VARCHAR};
    ColumnDef** tail = &table_.columns;
    for (int i = 0; i < 4; ++i) {
      columns_def_[i].column_number = uint32_t(i + 1);
      val_init_type(&columns_def_[i].type, types[i], 0);
      // Only column 2 refuses nulls. With the key on column 1, this gives the descriptor test one
      // nullable key and one column with neither flag.
      columns_def_[i].flags = i == 1 ? 0 : COL_NULLABLE;
      *tail = &columns_def_[i];
      tail = &columns_def_[i].next;
    }
    table_.column_count = 4;
    // Key columns are given by column number, counted from 1, so this names the first column.
    const uint32_t key[] = {1};
    descriptors_ = opt_column_descriptor_set(scope_, &table_, key, 1);
    ASSERT_NE(descriptors_, nullptr);
  }
  void TearDown() override {
    opt_column_descriptor_set_delete(descriptors_);
    // The column definitions are members of the fixture, not owned by the table, and are destroyed
    // before it; the table must not keep a link to them.
    table_.columns = nullptr;
    table_.column_count = 0;
    XlateSqlTest::TearDown();
  }

  // Maps "select <values> from tx" items onto the positions; the error row (473 on success).
  uint32_t map(std::vector<int32_t> positions, const std::string& values, ExprNode*** vector,
               PredicateNode** checks = nullptr) {
    QuerySpecNode* q = bind_query("select " + values + " from tx");
    // Zero marks a statement that did not bind, as distinct from every row the mapping itself
    // reports.
    if (q == nullptr) return 0;
    for (ListCell* c = q->select_list; c != nullptr; c = c->next) {
      auto* item = static_cast<ParseNode*>(c->element);
      // Replaces each select-item wrapper by the expression inside it, so that the list holds bare
      // values as an INSERT list would. The bound tree is changed in place.
      if (item->kind == PN_SELECT_ITEM) c->element = reinterpret_cast<OperatorNode*>(item)->operand[0];
    }
    // The mapping borrows the positions and the value list, so both must live through the call.
    // The fourth member asks for check predicates only when the caller wants them.
    InsertMapping m{positions.data(), uint32_t(positions.size()), q->select_list, checks != nullptr, nullptr};
    // Clears what binding may have left, so the number read afterwards belongs to the mapping
    // alone.
    err_clear();
    const int ok = opt_map_insert_values(ctx_, &m, descriptors_, vector);
    if (checks != nullptr) *checks = m.check_predicates;
    const uint32_t row = err_current_number();
    // The return value and the error state must agree: success exactly when no error was raised.
    EXPECT_EQ(ok == 1, row == ERR_SUCCESS) << values;
    err_clear();
    return row;
  }

  TableDef table_;
  ColumnDef columns_def_[4];
  OptPtrList* descriptors_ = nullptr;
};

TEST_F(PlanValuesTest, DescriptorsStartWithTheRowIdentifierAndMarkKeysAndNulls) {
  // Four columns plus the row identifier, which takes position 0.
  ASSERT_EQ(optlist_count(descriptors_), 5u);
  auto* row_id = static_cast<ColumnDescriptor*>(optlist_get(descriptors_, 0));
  EXPECT_EQ(row_id->type.descriptor->type_code(), TYPE_ROW_ID);
  EXPECT_EQ(row_id->flags, COLDESC_ROW_ID);
  // The lookup goes by column number, not by list position; number 9 does not exist and gives
  // null.
  auto* a = opt_find_descriptor(descriptors_, 1);
  auto* b = opt_find_descriptor(descriptors_, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->flags, COLDESC_KEY | COLDESC_NULLABLE);
  EXPECT_EQ(b->flags, 0u);
  EXPECT_EQ(opt_find_descriptor(descriptors_, 9), nullptr);
  ValueLink* links = nullptr;
  ExprNode* v = opt_new_value_node(ctx_, a, &links, nullptr);
  ASSERT_NE(v, nullptr);
  // The new node and its descriptor are tied both ways: the descriptor remembers the node, and the
  // link added to the list names the descriptor.
  EXPECT_EQ(a->bound, v);
  EXPECT_EQ(links->descriptor, a);
  EXPECT_NE(v->flags & EXPR_KEEP_NULL, 0u);
  EXPECT_EQ(op_type_code(v), TYPE_SMALLINT);
}

TEST_F(PlanValuesTest, InsertValuesMapOntoTargetColumns) {
  struct Case {
    std::vector<int32_t> positions;
    const char* values;
    uint32_t row;
    uint32_t assignment_flags;  // column flags of column 1
  };
  // Too many and too few values give the same error. A column named twice is an error unless the
  // column's flags say which value wins.
  const Case cases[] = {
      {{1, 2, 3}, "1, 2, 3", ERR_SUCCESS, 0},
      {{3, 1}, "7, 8", ERR_SUCCESS, 0},
      {{1, 2}, "1, 2, 3", ERR_INSERT_VALUE_COUNT, 0},
      {{1, 2, 3}, "1, 2", ERR_INSERT_VALUE_COUNT, 0},
      {{1, 9}, "1, 2", ERR_COLUMN_NOT_FOUND, 0},
      {{1, 1}, "1, 2", ERR_INSERT_COLUMN_TWICE, 0},
      {{1, 1}, "1, 2", ERR_SUCCESS, 0x1000},  // assignment 1: the later value is taken
      {{1, 1}, "1, 2", ERR_SUCCESS, 0x2000},  // assignment 2: the first value is kept
  };
  for (const Case& c : cases) {
    // The descriptors were already built in SetUp, so this works only because the mapping looks at
    // the column's flags when it runs.
    columns_def_[0].flags = COL_NULLABLE | c.assignment_flags;
    ExprNode** vector = nullptr;
    EXPECT_EQ(map(c.positions, c.values, &vector), c.row) << c.values;
    // A failed mapping must leave the caller's vector null, with no partial result.
    if (c.row != ERR_SUCCESS) {
      EXPECT_EQ(vector, nullptr);
      continue;
    }
    ASSERT_NE(vector, nullptr);
    // The vector is indexed by column number, not by the order of the values. Positions {3, 1}
    // with values 7 and 8 put 7 in slot 3 and 8 in slot 1, and slot 2 stays null because column 2
    // got no value.
    if (c.positions == std::vector<int32_t>{3, 1}) {
      EXPECT_EQ(value_text(vector[3]), "7");
      EXPECT_EQ(value_text(vector[1]), "8");
      EXPECT_EQ(vector[2], nullptr);
    }
    if (c.assignment_flags == 0x1000) {
      EXPECT_EQ(value_text(vector[1]), "2");
    }
    if (c.assignment_flags == 0x2000) {
      EXPECT_EQ(value_text(vector[1]), "1");
    }
  }
  columns_def_[0].flags = COL_NULLABLE;
}

TEST_F(PlanValuesTest, AKeyAssignedTwiceAddsAnEqualityCheck) {
  columns_def_[0].flags = COL_NULLABLE | 0x1000;
  ExprNode** vector = nullptr;
  PredicateNode* checks = nullptr;
  // Column 1 is the key and takes both b and c. The later value wins, and the returned predicate
  // demands that the two be equal. Using columns instead of constants lets the test change the
  // outcome through the row.
  ASSERT_EQ(map({1, 1}, "b, c", &vector, &checks), uint32_t(ERR_SUCCESS));
  ASSERT_NE(checks, nullptr);
  set_row({{"b", Cell{false, 5, ""}}, {"c", Cell{false, 5, ""}}});
  EXPECT_EQ(pred_evaluate(checks), PRED_TRUE);
  set_row({{"c", Cell{false, 6, ""}}});
  // With c changed to 6 the two values differ, so the check fails.
  EXPECT_EQ(pred_evaluate(checks), PRED_FALSE);
  columns_def_[0].flags = COL_NULLABLE;
}

class OrderByTest : public XlateSqlTest {
 protected:
  // Translates the ORDER BY list of a query over the outputs of its select list: the error
  // row and the entries.
  uint32_t order(const std::string& sql, int duplicate_mode, std::vector<OrderEntry>* out,
                 std::vector<ExprNode*>* outputs, bool set_operation = false) {
    QuerySpecNode* q = bind_query(sql);
    if (q == nullptr) return 0;
    std::vector<const char*> names;
    for (ListCell* c = q->select_list; c != nullptr; c = c->next) {
      auto* item = static_cast<ParseNode*>(c->element);
      // Select items may be wrapped or bare; both are reduced to the expression itself.
      ParseNode* e = item->kind == PN_SELECT_ITEM ? reinterpret_cast<OperatorNode*>(item)->operand[0] : item;
      outputs->push_back(xlate_node(ctx_->builder(), e));
      // Runs parallel to outputs: entry i names output i, and an output that is not a plain column
      // name gets null.
      names.push_back(e->kind == PN_NAME ? reinterpret_cast<NameNode*>(e)->name : nullptr);
    }
    // The block points into both vectors, so neither may grow until the translation is done.
    OrderByBlock block{outputs->data(), names.data(), uint32_t(outputs->size()), set_operation, duplicate_mode};
    OrderEntry entries[8];
    uint32_t count = 0;
    err_clear();
    const bool ok = opt_translate_order_by(ctx_, &block, q->common.ordering, entries, 8, &count);
    const uint32_t row = err_current_number();
    EXPECT_EQ(ok, row == ERR_SUCCESS) << sql;
    err_clear();
    // Copies only the entries that were filled; the array has room for eight.
    out->assign(entries, entries + count);
    return row;
  }
};

TEST_F(OrderByTest, PositionsNamesAndColumnsOfTheOutputs) {
  struct Case {
    const char* sql;
    int mode;
    bool set_operation;
    uint32_t row;
    uint32_t entries;
  };
  // Positions are valid from 1 to the number of outputs, so 0 and 3 fail for two outputs. Under
  // DISTINCT, b + c is accepted because it is built from outputs, while a and a + 1 are refused,
  // each with its own error. Over a set operation position 1 works but the name b does not.
  const Case cases[] = {
      {"select b, c from tx order by 0", 2, false, ERR_INVALID_ORDER_ITEM, 0},
      {"select b, c from tx order by 3", 2, false, ERR_INVALID_ORDER_ITEM, 0},
      {"select b, c from tx order by 2 desc, 1", 2, false, ERR_SUCCESS, 2},
      {"select distinct b, c from tx order by a", 1, false, ERR_AGGREGATE_IN_ORDER_BY, 0},
      {"select distinct b, c from tx order by b + c", 1, false, ERR_SUCCESS, 1},
      {"select distinct b, c from tx order by a + 1", 1, false, ERR_INVALID_ORDER_ITEM, 0},
      {"select distinct b, c from tx order by c", 1, false, ERR_SUCCESS, 1},
      {"select b, c from tx order by a", 2, false, ERR_SUCCESS, 1},
      {"select b, c from tx order by a, 'x'", 2, false, ERR_SUCCESS, 1},  // a constant orders nothing
      {"select b, c from tx order by b", 2, true, ERR_INVALID_ORDER_ITEM, 0},
      {"select b, c from tx order by 1", 2, true, ERR_SUCCESS, 1},
  };
  for (const Case& c : cases) {
    std::vector<OrderEntry> entries;
    std::vector<ExprNode*> outputs;
    EXPECT_EQ(order(c.sql, c.mode, &entries, &outputs, c.set_operation), c.row) << c.sql;
    EXPECT_EQ(entries.size(), c.entries) << c.sql;
    if (std::string(c.sql).find("2 desc, 1") != std::string::npos && entries.size() == 2) {
      // Compared by pointer: an entry must reuse the translated output node, not an equal copy.
      // Position 2 is therefore outputs[1], and direction 2 is what DESC yields.
      EXPECT_EQ(entries[0].expression, outputs[1]);
      EXPECT_EQ(entries[0].direction, 2);
      EXPECT_EQ(entries[1].expression, outputs[0]);
    }
  }
}

}  // namespace plan_values_test

namespace plan_values_test {

// Blocks nested as B1 (outermost) > B2 > B3.
class TestBlock final : public OuterRefBlock {
 public:
  explicit TestBlock(TestBlock* around) : around_(around) {}
  // Null for the outermost block, which ends the walk outwards.
  OuterRefBlock* enclosing() override { return around_; }
  // Always false, so a block cannot use an outer column as it stands and needs a reference node of
  // its own.
  bool reads_directly(OuterRefBlock*) override { return false; }
  // The returned pointer goes straight into refs and holds only until the next reference is added,
  // which may move the storage.
  ExprNode** outer_references(uint32_t* count) override {
    *count = uint32_t(refs.size());
    return refs.data();
  }
  bool add_outer_reference(ExprNode* node) override {
    refs.push_back(node);
    return true;
  }
  std::vector<ExprNode*> refs;

 private:
  TestBlock* around_;
};

class OuterReferenceTest : public XlateSqlTest {};

TEST_F(OuterReferenceTest, AColumnTwoBlocksOutGetsANodeInEachBlockBetween) {
  TestBlock b1(nullptr);
  TestBlock b2(&b1);
  TestBlock b3(&b2);
  ExprNode* column = columns_["b"].node;
  // Asks for b, owned by B1, from inside B3. B2 lies between and must get a node too, even though
  // the request does not mention it.
  ExprNode* in3 = opt_outer_reference(ctx_, &b3, column, &b1);
  ASSERT_NE(in3, nullptr);
  ASSERT_EQ(b2.refs.size(), 1u);
  ASSERT_EQ(b3.refs.size(), 1u);
  EXPECT_EQ(b3.refs[0], in3);
  // The nodes form a chain: the one in B3 reads the one in B2, which reads the column itself.
  EXPECT_EQ(expr_pair(in3, 0)->operand, b2.refs[0]);
  EXPECT_EQ(expr_pair(b2.refs[0], 0)->operand, column);
  // The same reference again, from either block, adds nothing.
  EXPECT_EQ(opt_outer_reference(ctx_, &b3, column, &b1), in3);
  EXPECT_EQ(opt_outer_reference(ctx_, &b2, column, &b1), b2.refs[0]);
  EXPECT_EQ(b2.refs.size(), 1u);
  // From the owning block no node is needed, and the column comes back unchanged.
  EXPECT_EQ(opt_outer_reference(ctx_, &b1, column, &b1), column);
  // The outer value reaches the inner block.
  set_row({{"b", Cell{false, 7, ""}}});
  // Evaluating the innermost node follows the chain to the current row, so changing b from 7 to 8
  // must show up on the next read.
  EXPECT_EQ(value_text(in3), "7");
  set_row({{"b", Cell{false, 8, ""}}});
  EXPECT_EQ(value_text(in3), "8");

  // Substitution: b + c in B3 where B1 owns b and B3 owns c.
  struct Owners {
    ExprNode* b;
    OuterRefBlock* b_owner;
  } owners{column, &b1};
  ExprNode* sum = expression("b + c");
  ASSERT_NE(sum, nullptr);
  // Null means the node is not an outer column and stays as it is; here that applies to everything
  // but b.
  auto owner_of = [](void* user, ExprNode* n) -> OuterRefBlock* {
    auto* o = static_cast<Owners*>(user);
    return n == o->b ? o->b_owner : nullptr;
  };
  // With the last argument 1 the expression is returned untouched, even though b belongs to an
  // outer block.
  EXPECT_EQ(opt_substitute_outer_refs(ctx_, &b3, sum, owner_of, &owners, 1), sum) << "inside an aggregate";
  ExprNode* inner = opt_substitute_outer_refs(ctx_, &b3, sum, owner_of, &owners, 0);
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, sum) << "the shared node is copied, not changed";
  // The original sum still reads the column directly; only the copy goes through the outer
  // reference.
  EXPECT_EQ(expr_pair(sum, 0)->operand, column);
  // With b = 2 and c = 3 both forms must give 5, so the substitution changes the route to b but
  // not the value.
  set_row({{"b", Cell{false, 2, ""}}, {"c", Cell{false, 3, ""}}});
  EXPECT_EQ(value_text(inner), "5");
  EXPECT_EQ(value_text(sum), "5");
}

}  // namespace plan_values_test
