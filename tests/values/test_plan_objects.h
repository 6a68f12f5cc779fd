// A plan iterator double for the routines that take a value from a node's plan object: a
// sub-plan whose next run yields a chosen value node (or no row), a counter the test sets,
// and the row position a scan stands on.
#pragma once

#include <cstdint>

#include "values/expr_node.h"
#include "values/plan_iterator.h"

class TestPlanObject final : public PlanIterator {
 public:
  // What the next value operation delivers: the value of `row` (evaluated and assigned to
  // the node, as a sub-plan root assigns its first result column), or nothing when null
  // (the sub-plan found no row).
  ExprNode* row = nullptr;
  int32_t position = 1;
  uint32_t page = 0;
  uint8_t slot = PLAN_NO_ROW_SLOT;
  int value_calls = 0;

  void destroy(uint32_t) override {}
  const char* name_text() const override { return "test plan object"; }
  intptr_t accept(PlanVisitor*) override { return 0; }
  // The value routines never drive the protocol.
  int do_open(int) override { return IT_ERROR; }
  int do_rewind(int) override { return IT_ERROR; }
  int do_next(int) override { return IT_ERROR; }
  int do_refetch(int) override { return IT_ERROR; }
  int do_close() override { return IT_OK; }

  void value(ExprNode* node) override {
    ++value_calls;
    if (row != nullptr) expr_assign(node, row);
  }
  int32_t counter() override { return position; }
  void current_row_position(uint32_t* out_page, uint8_t* out_slot) override {
    *out_page = page;
    *out_slot = slot;
  }
};

// From test_double_db_field.cpp: the 32-bit field that database-field nodes read.
void test_db_set_field_node_value(uint32_t value);
