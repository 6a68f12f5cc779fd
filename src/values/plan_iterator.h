// The plan class tree: every object of an execution plan derives from PlanElement. The tree
// has no run-time type information: each class answers a kind number (values/plan_kinds.h),
// a kind test and a display name, and accepts a PlanVisitor. Below the root, PlanNode is the
// abstract plan node, PlanIterator the executable node with the open / fetch / close
// protocol, and UnaryIterator an iterator with exactly one input, which it owns. Statement
// roots and operator nodes (query execution, src/exec) derive from these classes; callers
// drive a node only through the protocol wrappers it_open, it_rewind, it_fetch, it_refetch
// and it_close (exec/plan_protocol.h), never through the do_* operations.
//
// The classes are declared with the expressions because expression evaluation reaches into
// plans: a node that takes its value from a plan keeps the iterator in its plan object
// (expr_set_plan_object, stored as a PlanIterator*):
//   - a value sub-query or other plan-produced value (bif_eval_plan_value) asks the
//     iterator to fill the node (PlanIterator::value); a sub-plan root does so by running
//     itself for the current outer row;
//   - a row counter (bif_eval_plan_counter) reads the iterator's counter: for a statement
//     root its cursor position (1 before the first row, k + 1 on the k-th row from the
//     start, -(k + 1) on the k-th row from the end);
//   - the row-position pseudo column (bif_eval_row_position) reads the current row
//     position of the scan that reads its table (the table instance's current-row record).
//
// Node memory comes from plan_alloc near the plan's heap owner, so that nodes die with the
// plan's heap; PlanElement::destroy with bit 0 frees it.
//
// Thread-safety: a plan belongs to the statement that built it and is driven by one task
// at a time; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/plan_kinds.h"

struct ExprNode;
struct NodeList;
struct NodeVector;
struct TableInstance;     // exec/table_instance.h
class StatementContext;   // exec/statement_context.h
class StatementPlan;      // exec/statement_plan.h
class PlanIterator;
class PlanVisitor;

// Slot byte of a row position that names no row.
inline constexpr uint8_t PLAN_NO_ROW_SLOT = 255;

// Iterator states (bits 0-2 of the state word).
inline constexpr uint32_t IT_STATE_IDLE = 0;          // never opened
inline constexpr uint32_t IT_STATE_BEFORE_FIRST = 1;
inline constexpr uint32_t IT_STATE_AFTER_LAST = 2;
inline constexpr uint32_t IT_STATE_ON_ROW = 3;
inline constexpr uint32_t IT_STATE_CLOSED = 4;
inline constexpr uint32_t IT_STATE_FAILED = 5;
inline constexpr uint32_t IT_STATE_MASK = 0x7;
// Further bits of the state word.
inline constexpr uint32_t IT_FETCHED = 0x8;            // the first fetch since open was made
inline constexpr uint32_t IT_HAS_EXPRESSIONS = 0x10;   // the expression list exists
inline constexpr uint32_t SUBPLAN_NO_CACHE = 0x20;     // statement roots: drop the result cache

// Results of every protocol call.
inline constexpr int IT_OK = 0;         // a row, or success
inline constexpr int IT_ROW_AGAIN = 1;  // refetch found the row (callers treat it as a row)
inline constexpr int IT_NO_ROW = 2;     // no row in the direction of travel
inline constexpr int IT_ERROR = 3;      // failure: the node has been closed and is failed
// Directions: IT_FORWARD; any other value (normally IT_BACKWARD) means backward.
inline constexpr int IT_FORWARD = 1;
inline constexpr int IT_BACKWARD = -1;

// Node memory: a block of `size` bytes with heap tag `tag` in the heap of `near` (a heap
// block, or null for the current task's heap). Null when memory ran out.
void* plan_alloc(size_t size, const void* near, uint32_t tag);
void plan_free(void* block);

// What a plan under construction offers the nodes built for it: the cursor interface of
// a statement root (exec/statement_plan.h) is one.
class PlanOwner {
 public:
  // The statement root behind the interface.
  virtual StatementPlan* plan_object() = 0;
  // The heap block near which nodes of this plan are allocated (null: the task heap).
  virtual void* heap_owner() = 0;

 protected:
  ~PlanOwner() = default;
};

// The construction record of every plan node, filled by the plan builders.
struct NodeSpec {
  // The cursor interface of the statement root being built; null when the node is itself a
  // statement root.
  PlanOwner* owner = nullptr;
  // Operator nodes: the node already built (a PlanNode, whose as_iterator is the input to
  // hold). Statement roots: the StatementContext.
  void* input = nullptr;
  // Predicate, lock list, row limit and so on, by kind.
  void* parameter = nullptr;
  // Further words per kind.
  uintptr_t words[4] = {};
  // Statement roots: the heap block near which the root is allocated (the statement's
  // heap owner; null: the task heap). Operator nodes use the owner's heap owner.
  void* heap_near = nullptr;
};

// A search handed down a plan's subtree (PlanIterator::walk): visit answers non-zero to stop
// the walk with that answer.
class PlanSearch {
 public:
  virtual intptr_t visit(PlanIterator* node) = 0;

 protected:
  ~PlanSearch() = default;
};

class PlanElement {
 public:
  // Destructor; with bit 0 of the flags set the object's memory is freed as well.
  virtual void destroy(uint32_t flags);
  // The class's constant display name (the plan-kind registry's).
  virtual const char* name_text() const { return plan_kind_name(kind()); }
  // The class's plan kind number.
  virtual int kind() const = 0;
  // 1 when k is the kind of the class or of one of its base classes, else 0.
  virtual int is_kind(int) const { return 0; }
  // Calls the visitor's operation for the object's own class and returns its result.
  virtual intptr_t accept(PlanVisitor* visitor);

 protected:
  PlanElement() = default;
  virtual ~PlanElement() = default;
  PlanElement(const PlanElement&) = delete;
  PlanElement& operator=(const PlanElement&) = delete;
};

// The abstract plan node (kind 0): the node operations up to as_iterator.
class PlanNode : public PlanElement {
 public:
  void destroy(uint32_t flags) override;
  int kind() const override { return PLAN_KIND_NODE; }
  int is_kind(int k) const override { return k == PLAN_KIND_NODE ? 1 : PlanElement::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;

  // Hands a search object on into the node's subtree; the first non-zero answer of the
  // search ends the walk.
  virtual intptr_t walk(PlanSearch* search) = 0;
  // The nodes of the row the node produces, or null.
  virtual NodeVector* output_row() = 0;
  virtual void set_output_row(NodeVector* row) = 0;
  // Binds the row the node is to produce: sets *flag and returns the row used.
  virtual NodeVector* bind_output(NodeVector* row, int* flag) = 0;
  virtual uint32_t state() const = 0;
  // The node's predicate (a PredicateNode), or null.
  virtual void* predicate() = 0;
  virtual StatementPlan* owning_plan() const = 0;
  virtual uint32_t child_count() const = 0;
  virtual PlanIterator* child(uint32_t i) const = 0;
  // The node's source object (plan output reads it), or null.
  virtual void* source() = 0;
  virtual PlanIterator* as_iterator() = 0;

 protected:
  PlanNode() = default;
};

// The executable node (kind 1).
class PlanIterator : public PlanNode {
 public:
  int kind() const override { return PLAN_KIND_ITERATOR; }
  int is_kind(int k) const override { return k == PLAN_KIND_ITERATOR ? 1 : PlanNode::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;

  intptr_t walk(PlanSearch* search) override;
  NodeVector* output_row() override;
  void set_output_row(NodeVector* row) override { output_row_ = row; }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  uint32_t state() const override { return state_word_ & IT_STATE_MASK; }
  void* predicate() override { return nullptr; }
  StatementPlan* owning_plan() const override { return owning_plan_; }
  uint32_t child_count() const override { return 0; }
  PlanIterator* child(uint32_t) const override { return nullptr; }
  void* source() override { return nullptr; }
  PlanIterator* as_iterator() override { return this; }
  // Replaces the state (bits 0-2) and returns the previous state word.
  virtual uint32_t set_state(uint32_t s);

  // The implementation operations, called only by the protocol wrappers. Each answers an
  // IT_* result; do_first defaults to do_next.
  virtual int do_open(int direction) = 0;
  virtual int do_rewind(int direction) = 0;
  virtual int do_first(int direction) { return do_next(direction); }
  virtual int do_next(int direction) = 0;
  virtual int do_refetch(int direction) = 0;
  virtual int do_close() = 0;

  // Expression evaluation's operations (see the header comment). The defaults answer for
  // the only child when the node has one, else: no value (the node stays NULL), counter 1
  // and no row position.
  virtual void value(ExprNode* node);
  virtual int32_t counter();
  virtual void current_row_position(uint32_t* page, uint8_t* slot);
  // The table instance a scan reads (the statement root's row status and row locks look
  // at it); null for nodes that scan no table.
  virtual TableInstance* scanned_instance() { return nullptr; }

  bool has_source() { return source() != nullptr; }
  uint16_t node_number() const { return node_number_; }
  void set_node_number(uint16_t n) { node_number_ = n; }
  NodeList* expressions() const { return expressions_; }
  // Adds a node to the list of expressions re-evaluated on every protocol call (once per
  // node); false when memory ran out.
  bool add_expression(ExprNode* node);
  // The StatementContext of the owning plan (exec/statement_plan.cpp).
  StatementContext* statement_context() const;
  // Accepts the visitor on every non-null child in order; returns the last result.
  intptr_t visit_children(PlanVisitor* visitor);

  // The whole state word (state, IT_FETCHED, IT_HAS_EXPRESSIONS, SUBPLAN_NO_CACHE).
  uint32_t state_word() const { return state_word_; }
  void set_state_flags(uint32_t bits, bool on) {
    state_word_ = on ? (state_word_ | bits) : (state_word_ & ~bits);
  }

 protected:
  // Owning plan from the node description's owner (null without one); everything else cleared.
  explicit PlanIterator(const NodeSpec* shape = nullptr);
  // Frees the output-row vector (not its nodes) and the expression list (not its nodes).
  ~PlanIterator() override;
  void set_owning_plan(StatementPlan* plan) { owning_plan_ = plan; }

 private:
  StatementPlan* owning_plan_ = nullptr;
  NodeList* expressions_ = nullptr;
  NodeVector* output_row_ = nullptr;
  uint16_t node_number_ = 0;
  uint32_t state_word_ = 0;
};

// An iterator with exactly one input (kind 2), which it owns.
class UnaryIterator : public PlanIterator {
 public:
  int kind() const override { return PLAN_KIND_UNARY; }
  int is_kind(int k) const override { return k == PLAN_KIND_UNARY ? 1 : PlanIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  uint32_t child_count() const override { return 1; }
  PlanIterator* child(uint32_t) const override { return input_; }
  PlanIterator* input() const { return input_; }

 protected:
  // The input is the as_iterator of the node description's input node.
  explicit UnaryIterator(const NodeSpec* shape);
  // Destroys (and frees) the input before the PlanIterator part.
  ~UnaryIterator() override;

 private:
  PlanIterator* input_ = nullptr;
};

// One operation per plan class, each taking the plan object. The defaults call the
// operation of the class's base class, so a visitor implements only the classes it cares
// about; the root's default answers 0. Operator classes without an operation of their own
// yet reach visit_operator with their kind, whose default follows the plan-kind registry.
class PlanVisitor {
 public:
  virtual ~PlanVisitor() = default;
  virtual intptr_t visit_statement(PlanElement* p) { return visit_iterator(p); }             // 3
  virtual intptr_t visit_statement_scrollable(PlanElement* p) { return visit_statement(p); }  // 4
  virtual intptr_t visit_statement_insert(PlanElement* p) { return visit_statement(p); }      // 5
  virtual intptr_t visit_statement_update(PlanElement* p) { return visit_statement(p); }      // 7
  virtual intptr_t visit_statement_delete(PlanElement* p) { return visit_statement(p); }      // 8
  virtual intptr_t visit_static_cursor(PlanElement* p) { return visit_work_table_root(p); }   // 9
  virtual intptr_t visit_keyset_cursor(PlanElement* p) { return visit_work_table_root(p); }   // 10
  virtual intptr_t visit_filter(PlanElement* p) { return visit_unary(p); }                    // 11
  virtual intptr_t visit_guard(PlanElement* p) { return visit_filter(p); }                    // 12
  virtual intptr_t visit_row_lock(PlanElement* p) { return visit_unary(p); }                  // 39
  virtual intptr_t visit_measure(PlanElement* p) { return visit_unary(p); }                   // 40
  virtual intptr_t visit_operator(PlanElement* p, int kind) { return visit_kind(p, plan_kind_base(kind)); }
  virtual intptr_t visit_element(PlanElement*) { return 0; }
  virtual intptr_t visit_node(PlanElement* p) { return visit_element(p); }
  virtual intptr_t visit_iterator(PlanElement* p) { return visit_node(p); }
  virtual intptr_t visit_unary(PlanElement* p) { return visit_iterator(p); }
  virtual intptr_t visit_work_table_root(PlanElement* p) { return visit_statement(p); }       // 6

  // The operation of a kind: its named operation, else visit_operator.
  intptr_t visit_kind(PlanElement* p, int kind);
};
