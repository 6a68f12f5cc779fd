// The plan class root and the plan iterator: the classes every object of an execution
// plan derives from, declared as far as expression evaluation reaches into plans.
//
// An expression node that takes its value from a plan keeps the plan iterator in its plan
// object (expr_set_plan_object, stored as a PlanIterator*):
//   - a value sub-query or other plan-produced value (bif_eval_plan_value) asks the
//     iterator to fill the node; a sub-plan root (StatementPlan) does so by running itself
//     for the current outer row (its scalar evaluation: the first result column of the
//     first row, NULL when there is no row);
//   - a row counter (bif_eval_plan_counter) reads the iterator's counter: for a statement
//     root its cursor position (1 before the first row, k + 1 on the k-th row from the
//     start, -(k + 1) on the k-th row from the end);
//   - the row-position pseudo column (bif_eval_row_position) reads the current row
//     position of the scan that reads its table (the table instance's current-row record).
// The tree has no run-time type information: each class answers its kind and a kind test.
//
// Thread-safety: a plan belongs to the statement that built it and is driven by one task
// at a time; nothing here is locked.
#pragma once

#include <cstdint>

struct ExprNode;
class PlanVisitor;

// Slot byte of a row position that names no row.
inline constexpr uint8_t PLAN_NO_ROW_SLOT = 255;

class PlanElement {
 public:
  // Destructor; with bit 0 of the flags set the object's memory is freed as well.
  virtual void destroy(uint32_t flags) = 0;
  // The class's constant display name.
  virtual const char* name_text() const = 0;
  // The class's plan kind number.
  virtual int kind() const = 0;
  // 1 when k is the kind of the class or of one of its base classes, else 0.
  virtual int is_kind(int k) const = 0;
  // Calls the visitor's operation for the object's own class and returns its result.
  virtual intptr_t accept(PlanVisitor* visitor) = 0;

 protected:
  ~PlanElement() = default;
};

// The abstract plan node (kind 0).
class PlanNode : public PlanElement {
 protected:
  ~PlanNode() = default;
};

// The executable node (kind 1) with the open / fetch / close protocol.
class PlanIterator : public PlanNode {
 public:
  // The value operation: fills the node with the value the plan produces for the current
  // outer row (a NULL node when the plan produces no value).
  virtual void value(ExprNode* node) = 0;
  // The counter operation: a statement root's cursor position.
  virtual int32_t counter() = 0;
  // The current row position: the 32-bit page part and the 8-bit slot of the row the
  // iterator stands on; the slot is PLAN_NO_ROW_SLOT when it stands on no row.
  virtual void current_row_position(uint32_t* page, uint8_t* slot) = 0;

 protected:
  ~PlanIterator() = default;
};
