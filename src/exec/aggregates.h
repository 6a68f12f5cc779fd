// Aggregate accumulators: for the grouping that keeps many groups at once (hash grouping
// keeps each group as a packed row, work-table grouping accumulates into the result nodes
// of the group being updated) every aggregate gets a small object that knows the
// aggregate's kind, its argument node and its result node, and that starts, extends and
// finishes the aggregate either in the result node or in an 8-byte value slot of a packed
// row. aggset_build makes them for a vector of aggregate nodes from each node's evaluation
// routine; aggset_accumulate_row and aggset_accumulate_nodes feed one input row to all.
//
// Accumulators handle neither DISTINCT (callers feed only the rows that count) nor the
// grouping itself. A NULL argument never reaches an accumulator; it may record warning 482
// (ERR_NULL_ELIMINATED_IN_AGGREGATE) when the caller asks for it and nothing of SQLSTATE
// class 02 or above is pending.
//
// COUNT and integer SUM count exactly (64 bits and more) and raise ERR_VALUE_OUT_OF_RANGE
// (389) as soon as the running result leaves the range of the result node's type, so a
// wrong count or sum is never returned; a decimal SUM raises the same error when its
// integer digits outgrow the result's precision.
//
// Thread-safety: the objects belong to the task that runs the plan node.
#pragma once

#include <cstdint>

#include "runtime/segarray.h"
#include "values/expr_node.h"

struct NodeVector;
struct RowStore;
class Connection;

class Accumulator {
 public:
  Accumulator(ExprNode* target, ExprNode* argument) : target_(target), argument_(argument) {}
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;
  // 1: deleting destructor (the memory goes back to its heap).
  virtual ~Accumulator() = default;
  static void operator delete(void* block);
  // 2: the result of an empty group into a slot: 1 when that result is NULL (the slot is
  // then not written), else 0.
  virtual int empty_into_slot(ValueSlot* slot) = 0;
  // 3: the same into the target node, with its flags.
  virtual void empty_into_node();
  // 4: the first non-NULL argument into a slot.
  virtual void first_into_slot(ValueSlot* slot) = 0;
  // 5: the same into the target node (flags EXPR_ACCUMULATED and owns-value set).
  virtual void first_into_node();
  // 6: accumulates the argument into a slot's value.
  virtual void add_into_slot(ValueSlot* slot) = 0;
  // 7: the same into the target node (flag EXPR_ACCUMULATED set).
  virtual void add_into_node();

  ExprNode* target() const { return target_; }
  ExprNode* argument() const { return argument_; }

 protected:
  ExprNode* target_;
  ExprNode* argument_;
};

class CountAccumulator final : public Accumulator {
 public:
  using Accumulator::Accumulator;
  int empty_into_slot(ValueSlot* slot) override;
  void first_into_slot(ValueSlot* slot) override;
  void add_into_slot(ValueSlot* slot) override;
};

class DecimalSumAccumulator final : public Accumulator {
 public:
  DecimalSumAccumulator(ExprNode* target, ExprNode* argument, int precision)
      : Accumulator(target, argument), precision_(precision) {}
  int empty_into_slot(ValueSlot* slot) override;
  void first_into_slot(ValueSlot* slot) override;
  void add_into_slot(ValueSlot* slot) override;

 private:
  int precision_;
};

class IntSumAccumulator final : public Accumulator {
 public:
  using Accumulator::Accumulator;
  int empty_into_slot(ValueSlot* slot) override;
  void first_into_slot(ValueSlot* slot) override;
  void add_into_slot(ValueSlot* slot) override;
};

class DoubleSumAccumulator final : public Accumulator {
 public:
  using Accumulator::Accumulator;
  int empty_into_slot(ValueSlot* slot) override;
  void first_into_slot(ValueSlot* slot) override;
  void add_into_slot(ValueSlot* slot) override;
};

// Mask TYPE_CMP_GREATER keeps the maximum, TYPE_CMP_LESS the minimum; an equal value never
// replaces the one kept.
class MinMaxAccumulator final : public Accumulator {
 public:
  MinMaxAccumulator(ExprNode* target, ExprNode* argument, int mask)
      : Accumulator(target, argument), mask_(mask) {}
  int empty_into_slot(ValueSlot* slot) override;
  void first_into_slot(ValueSlot* slot) override;
  void add_into_slot(ValueSlot* slot) override;
  void first_into_node() override;
  void add_into_node() override;

 private:
  // Replaces the slot's value by the argument's through the target node.
  void assign_into_slot(ValueSlot* slot, bool release_old);
  int mask_;
};

// The string list: the separator stands only between non-empty values.
class ListAccumulator final : public Accumulator {
 public:
  ListAccumulator(ExprNode* target, ExprNode* argument, ExprNode* separator, Connection* owner)
      : Accumulator(target, argument), separator_(separator), owner_(owner) {}
  int empty_into_slot(ValueSlot* slot) override;
  void first_into_slot(ValueSlot* slot) override;
  void add_into_slot(ValueSlot* slot) override;

 private:
  ExprNode* separator_;
  Connection* owner_;
};

// Aggregates refused in their context: every operation raises error 413 with the fixed
// text MSG_AGGREGATE_REFUSED_HERE.
class RefusingAccumulator final : public Accumulator {
 public:
  RefusingAccumulator() : Accumulator(nullptr, nullptr) {}
  int empty_into_slot(ValueSlot* slot) override;
  void empty_into_node() override;
  void first_into_slot(ValueSlot* slot) override;
  void first_into_node() override;
  void add_into_slot(ValueSlot* slot) override;
  void add_into_node() override;
};

// One pointer per aggregate, in the order of the aggregate nodes from the start index; a
// null entry for a node whose routine is not an aggregate step. The SegArray must live in
// engine memory (see runtime/segarray.h); its storage stays with its owner.
struct AggregateSet {
  SegArray* accumulators;
};

// The evaluation routines that refuse an aggregate in their context (error 413); the values
// layer registers them here when it has such routines (none yet).
void aggset_set_refusing_routines(const ExprRoutine* routines, uint32_t count);

// A substitution list's lookup: the node that stands for `node` (itself when none). The
// plan-node support's substitution lists answer it (subst_apply over (node, replacement)
// pairs: every matching pair whose replacement is not being substituted itself replaces
// the node, in list order, and the replacement is not searched again).
using AggSubstitute = ExprNode* (*)(void* list, ExprNode* node);

// Resizes the set to (aggregate count - start) entries and fills entry i - start for
// every aggregate node i from `start` on: argument = operand 0, separator = operand 1, each
// passed through the substitution (none when null); target = target node i. The set's
// array is made near the aggregate vector on first use; accumulators are allocated near
// their aggregate node (heap tag 1). False when memory ran out.
bool aggset_build(AggregateSet* set, NodeVector* aggregates, NodeVector* targets, uint32_t start,
                  AggSubstitute substitute, void* list);
// Destroys every accumulator; the array stays with the set.
void aggset_destroy(AggregateSet* set);
// aggset_destroy, then frees the array.
void aggset_free_storage(AggregateSet* set);
// Accumulates into the value slots of a packed row after its first key_count slots.
void aggset_accumulate_row(AggregateSet* set, RowStore* store, char* row, uint32_t key_count, bool warn);
// Accumulates into result nodes start + i of the target vector (arguments evaluated first).
void aggset_accumulate_nodes(AggregateSet* set, NodeVector* targets, uint32_t start, bool warn);
// The empty-group results into the value slots of a packed row after its key slots (sets
// the null bit where the result is NULL).
void aggset_empty_row(AggregateSet* set, RowStore* store, char* row, uint32_t key_count);
