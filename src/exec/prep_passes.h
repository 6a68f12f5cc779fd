// Plan-preparation passes: run once over a built plan before it runs (prep_run_passes,
// called by plan_build_statement). They number the plan nodes and bind the nodes that
// store rows and hand them on later (a hash join's result, a sort feeding a merge join) to
// the values the rest of the plan reads.
//
// How values reach the nodes above a storing node: every node of the plan reads the
// current-row column nodes of the table instances (TableInstance::current_values). A
// storing node copies those values of the instances below it into the rows it stores; a
// CarryIterator over it puts each row's stored values back into the instances' column
// nodes after every fetch (invalidating whatever was computed from them), so the nodes
// above, and the inner inputs of nested loops above, read the stored row through the same
// nodes they were built over. The instance's row bookkeeping is reset with it (all of its
// values count as read), so the next move of the instance's own scan reads afresh.
//
// Keyed nodes the passes cannot bind are not built (prep_keyed_node_supported): the join
// step uses the nested loop of the same join type instead, which gives the same rows.
//
// Thread-safety: plans are built and prepared on the task compiling the statement.
#pragma once

#include <cstdint>

#include "values/plan_iterator.h"

struct NodeVector;
struct PlanBuilder;
struct TableInstance;
class StatementPlan;

// The most plan-node numbers of one plan; passing it is internal check PREP_NUMBER_CHECK.
inline constexpr uint32_t PREP_MAX_NODE_NUMBER = 65524;
inline constexpr uint32_t PREP_NUMBER_CHECK = 105900;

// What a CarryIterator binds at preparation.
enum class CarryRole : uint8_t {
  join,  // over a keyed join node (under measure nodes): binds it; a hash join's result is carried
  sort,  // over a sort feeding a merge join (under measure nodes): its stored row is carried
};

// A node over a storing node that puts each stored row's values back into the column
// nodes they were taken from. Before preparation it passes rows through unchanged.
class CarryIterator final : public UnaryIterator {
 public:
  CarryIterator(const NodeSpec* shape, CarryRole role, NodeVector* keys);
  int kind() const override { return PLAN_KIND_CARRIED_VALUES; }
  int is_kind(int k) const override { return plan_kind_is(PLAN_KIND_CARRIED_VALUES, k); }
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

  // Binds the storing node under the carry (once); false with the error raised.
  bool bind();
  CarryRole role() const { return role_; }
  bool bound() const { return bound_; }
  // The column nodes a fetch writes (null before binding or when nothing is carried).
  NodeVector* carried_targets() const { return to_; }

 protected:
  ~CarryIterator() override;

 private:
  void put_back();
  void null_targets();
  void forget_instance_rows();
  CarryRole role_;
  bool bound_ = false;
  NodeVector* keys_ = nullptr;      // sort role: the sort keys (owned)
  NodeVector* row_ = nullptr;       // the row the storing node is bound to (owned)
  NodeVector* from_ = nullptr;      // the storing node's output nodes, per target (owned vector)
  NodeVector* to_ = nullptr;        // the column nodes written (owned vector)
  TableInstance** instances_ = nullptr;  // the targets' instances, null-terminated (owned)
};

// A carry over a keyed join node (as the join builders return it); null, with the node
// destroyed, when memory ran out.
PlanIterator* prep_carry_keyed_join(PlanBuilder* builder, PlanIterator* join);
// A sort of `input` on `keys` (copied; the caller keeps its vector) under a carry: the
// input of a merge join. Null, with the input destroyed, on failure.
PlanIterator* prep_carried_sort(PlanBuilder* builder, PlanIterator* input, NodeVector* keys);
// Whether the passes bind a keyed node of join-node code `code` at all in the statement
// being built (known before the inputs are built).
bool prep_keyed_code_supported(PlanBuilder* builder, int32_t code);
// Whether the passes can bind a keyed node of join-node code `code` over these inputs:
// the hash join and the inner merge join, over inputs whose values are all column nodes
// of table instances (scans, filters, nested loops, keyed joins), in a query's plan.
bool prep_keyed_node_supported(PlanBuilder* builder, int32_t code, PlanIterator* outer, PlanIterator* inner);

// Numbers the nodes of a plan with the levels their values are produced at, from 1: a
// node's children first, in order, the counter raised by 1 between two children; the node
// then takes the counter (a filter has its input's number), and a node that hands stored
// rows on (a carry) raises it after itself, so that what is read above it has a higher
// number than what is stored below. Returns the root's number; 0 with the internal check
// raised when the counter would pass PREP_MAX_NODE_NUMBER.
uint32_t prep_number_plan(PlanIterator* root);
// The whole sequence over a built plan: numbering, then binding of every carry node
// (innermost first). 1, or 0 with the error raised.
int prep_run_passes(StatementPlan* root);
