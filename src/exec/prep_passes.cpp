// Plan-preparation passes and the carry node (see prep_passes.h).
#include "exec/prep_passes.h"

#include <cstdio>

#include "exec/dml_columns.h"
#include "exec/iterator_alloc_internal.h"
#include "exec/join_iterators.h"
#include "exec/plan_builder.h"
#include "exec/plan_join.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "exec/sort_iterator.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_descriptor.h"

namespace {

// The distinct table instances a subtree scans, and their current-row column nodes.
struct CarriedSet {
  static constexpr uint32_t kMaxInstances = 64;
  TableInstance* instances[kMaxInstances] = {};
  uint32_t instance_count = 0;
  bool overflow = false;

  void add_instance(TableInstance* inst) {
    for (uint32_t i = 0; i < instance_count; ++i) {
      if (instances[i] == inst) return;
    }
    if (instance_count == kMaxInstances) {
      overflow = true;
      return;
    }
    instances[instance_count++] = inst;
  }
  // The number of column nodes of the instances found.
  uint32_t node_count() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < instance_count; ++i) {
      NodeVector* v = instances[i]->current_values;
      for (uint32_t k = 0; v != nullptr && k < v->count; ++k) {
        if (expr_vector_node(v, k) != nullptr) ++n;
      }
    }
    return n;
  }
  // Appends every column node to `out` from position `at`; returns the next position.
  uint32_t append_nodes(NodeVector* out, uint32_t at) const {
    for (uint32_t i = 0; i < instance_count; ++i) {
      NodeVector* v = instances[i]->current_values;
      for (uint32_t k = 0; v != nullptr && k < v->count; ++k) {
        if (ExprNode* n = expr_vector_node(v, k); n != nullptr) *expr_vector_at(out, at++) = n;
      }
    }
    return at;
  }
};

class InstanceCollector final : public PlanSearch {
 public:
  explicit InstanceCollector(CarriedSet* set) : set_(set) {}
  intptr_t visit(PlanIterator* node) override {
    if (TableInstance* inst = node->scanned_instance(); inst != nullptr) set_->add_instance(inst);
    return node->walk(this);
  }

 private:
  CarriedSet* set_;
};

void collect_instances(PlanIterator* subtree, CarriedSet* set) {
  InstanceCollector c(set);
  c.visit(subtree);
}

// The node under measurement nodes.
PlanIterator* under_measures(PlanIterator* node) {
  while (node != nullptr && node->kind() == PLAN_KIND_MEASURE) node = node->child(0);
  return node;
}

NodeVector* new_vector(uint32_t n) {
  NodeVector* v = expr_vector_new(nullptr, n == 0 ? 1 : n);
  if (v == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  v->count = n;
  return v;
}

// A vector of the set's column nodes.
NodeVector* nodes_of(const CarriedSet& set) {
  NodeVector* v = new_vector(set.node_count());
  if (v != nullptr) set.append_nodes(v, 0);
  return v;
}

// The instances of both sets, null-terminated.
TableInstance** instance_list(const CarriedSet& a, const CarriedSet* b) {
  const uint32_t n = a.instance_count + (b != nullptr ? b->instance_count : 0);
  auto** list = static_cast<TableInstance**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(TableInstance*) * (n + 1)));
  if (list == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < a.instance_count; ++i) list[k++] = a.instances[i];
  for (uint32_t i = 0; b != nullptr && i < b->instance_count; ++i) list[k++] = b->instances[i];
  list[k] = nullptr;
  return list;
}

// Gives an input the column nodes of its subtree as its row (what a hash join stores of it).
bool set_input_row(PlanIterator* input, const CarriedSet& set) {
  NodeVector* v = nodes_of(set);
  if (v == nullptr) return false;
  input->set_output_row(v);
  return true;
}

// Releases a column node's value the way the row buffer does before it reads a row.
void drop_value(ExprNode* n) {
  if ((n->flags & EXPR_NULL) == 0 || (n->flags & EXPR_OWNS_VALUE) != 0) {
    if (n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
  }
  n->flags = (n->flags & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE | DML_NODE_CACHED)) | EXPR_NULL;
}

// Node kinds whose values are all column nodes of the table instances below them: a
// storing node over such a subtree carries everything the plan reads of it.
bool carriable_kind(PlanIterator* node) {
  if (node->is_kind(PLAN_KIND_TABLE_ACCESS) == 1) return true;  // scans, index scans, sorts
  if (node->is_kind(PLAN_KIND_NL_JOIN) == 1 || node->is_kind(PLAN_KIND_HASH_JOIN) == 1 ||
      node->is_kind(PLAN_KIND_MERGE_JOIN) == 1) {
    return true;
  }
  switch (node->kind()) {
    case PLAN_KIND_FILTER:
    case PLAN_KIND_GUARD:
    case PLAN_KIND_MEASURE:
    case PLAN_KIND_ROW_LOCK:
    case PLAN_KIND_SIMPLE_JOIN:
    case PLAN_KIND_CARRIED_VALUES: return true;
    default: return false;
  }
}

// Whether a subtree holds a join that reads its inputs where they stand (a nested loop or a
// merge join): a sort over such a join is not used for a merge join's input yet.
class LiveJoinSearch final : public PlanSearch {
 public:
  intptr_t visit(PlanIterator* node) override {
    if (node->is_kind(PLAN_KIND_NL_JOIN) == 1 || node->is_kind(PLAN_KIND_MERGE_JOIN) == 1 ||
        node->kind() == PLAN_KIND_SIMPLE_JOIN) {
      return 1;
    }
    return node->walk(this);
  }
};

bool has_live_join(PlanIterator* node) {
  LiveJoinSearch s;
  return s.visit(node) != 0;
}

class CarriableSearch final : public PlanSearch {
 public:
  intptr_t visit(PlanIterator* node) override {
    if (!carriable_kind(node)) return 1;
    return node->walk(this);
  }
};

bool subtree_carriable(PlanIterator* node) {
  if (node == nullptr) return false;
  CarriableSearch s;
  return s.visit(node) == 0;
}

// Raises the counter; false when it would pass the most numbers of a plan.
bool raise_number(uint32_t* counter) {
  if (*counter >= PREP_MAX_NODE_NUMBER) return false;
  ++*counter;
  return true;
}

// Numbers a subtree: its children in order (the counter raised between two children), then
// the node takes the counter; a node that hands stored rows on raises it after itself.
bool number_node(PlanIterator* node, uint32_t* counter) {
  const uint32_t n = node->child_count();
  uint32_t numbered = 0;
  for (uint32_t i = 0; i < n; ++i) {
    PlanIterator* c = node->child(i);
    if (c == nullptr) continue;
    if (numbered++ > 0 && !raise_number(counter)) return false;
    if (!number_node(c, counter)) return false;
  }
  node->set_node_number(uint16_t(*counter));
  return node->kind() != PLAN_KIND_CARRIED_VALUES || raise_number(counter);
}

// Binds every carry node of a subtree, innermost first.
bool bind_carries(PlanIterator* node) {
  const uint32_t n = node->child_count();
  for (uint32_t i = 0; i < n; ++i) {
    if (PlanIterator* c = node->child(i); c != nullptr && !bind_carries(c)) return false;
  }
  if (node->kind() == PLAN_KIND_CARRIED_VALUES) return static_cast<CarryIterator*>(node)->bind();
  return true;
}

}  // namespace

// ---- CarryIterator --------------------------------------------------------------------------

CarryIterator::CarryIterator(const NodeSpec* shape, CarryRole role, NodeVector* keys)
    : UnaryIterator(shape), role_(role), keys_(keys) {}

CarryIterator::~CarryIterator() {
  // The storing node below (destroyed after this body) names the bound row but never
  // reads it on its way out.
  expr_vector_free(keys_);
  expr_vector_free(row_);
  expr_vector_free(from_);
  expr_vector_free(to_);
  heap_free(instances_);
}

int CarryIterator::do_next(int direction) {
  const int r = it_fetch(input(), direction);
  if (r == IT_OK) put_back();
  else null_targets();
  return r;
}

int CarryIterator::do_refetch(int direction) {
  const int r = it_refetch(input(), direction);
  if (r == IT_OK || r == IT_ROW_AGAIN) put_back();
  return r;
}

int CarryIterator::do_open(int direction) {
  null_targets();
  return it_open(input(), direction);
}
int CarryIterator::do_rewind(int direction) {
  null_targets();
  return it_rewind(input(), direction);
}
int CarryIterator::do_close() {
  null_targets();
  return it_close(input());
}

void CarryIterator::null_targets() {
  // Off its rows the carry stands on no row, as a scan past its end does: the columns it
  // wrote read NULL (an outer join over it null-extends them that way) until the next row.
  if (to_ == nullptr) return;
  for (uint32_t i = 0; i < to_->count; ++i) {
    ExprNode* src = expr_vector_node(from_, i);
    ExprNode* dst = expr_vector_node(to_, i);
    if (dst == nullptr || dst == src) continue;
    expr_invalidate(dst);
    drop_value(dst);
    dst->flags |= EXPR_EVALUATED;
  }
  forget_instance_rows();
}

void CarryIterator::forget_instance_rows() {
  // Every value of the instances counts as read: the next move of their own scans resets
  // them all and reads the row afresh. Without it a scan below that has read nothing yet
  // (a sort's input under a merge join under a hash join, read after the carry's open)
  // would leave the NULLs written here in place and hand them on as its row's values.
  for (TableInstance** i = instances_; i != nullptr && *i != nullptr; ++i) {
    TableInstance* inst = *i;
    if (inst->current_values != nullptr) inst->value_count = inst->current_values->count;
    inst->flags &= ~TINST_ROW_CACHED;
  }
}

void CarryIterator::put_back() {
  if (to_ == nullptr) return;
  for (uint32_t i = 0; i < to_->count; ++i) {
    ExprNode* src = expr_vector_node(from_, i);
    ExprNode* dst = expr_vector_node(to_, i);
    if (src == nullptr || dst == nullptr || src == dst) continue;
    expr_evaluate(src);
    expr_invalidate(dst);
    drop_value(dst);
    if ((src->flags & EXPR_NULL) == 0) {
      expr_assign(dst, src);
      dst->flags &= ~EXPR_NULL;
    }
    dst->flags |= EXPR_EVALUATED;
  }
  forget_instance_rows();
}

bool CarryIterator::bind() {
  if (bound_) return true;
  bound_ = true;
  PlanIterator* storing = under_measures(input());
  if (storing == nullptr) return true;
  if (role_ == CarryRole::sort) {
    if (storing->kind() != PLAN_KIND_SORT) return true;
    CarriedSet set;
    for (uint32_t i = 0; i < storing->child_count(); ++i) {
      if (PlanIterator* c = storing->child(i); c != nullptr) collect_instances(c, &set);
    }
    if (set.overflow) {
      err_set1(ERR_FATAL, "plan preparation: too many tables below a sort");
      return false;
    }
    const uint32_t key_count = keys_ != nullptr ? keys_->count : 0;
    const uint32_t carried = set.node_count();
    // The stored row: the keys, then every column node that is no key.
    row_ = new_vector(key_count + carried);
    from_ = new_vector(carried);
    to_ = new_vector(carried);
    NodeVector* columns = nodes_of(set);
    instances_ = instance_list(set, nullptr);
    if (row_ == nullptr || from_ == nullptr || to_ == nullptr || columns == nullptr || instances_ == nullptr) {
      expr_vector_free(columns);
      return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < key_count; ++i) *expr_vector_at(row_, n++) = expr_vector_node(keys_, i);
    uint32_t* position = static_cast<uint32_t*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(uint32_t) * (carried + 1)));
    if (position == nullptr) {
      expr_vector_free(columns);
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    for (uint32_t i = 0; i < carried; ++i) {
      ExprNode* c = expr_vector_node(columns, i);
      uint32_t at = n;
      for (uint32_t j = 0; j < key_count; ++j) {
        if (expr_vector_node(row_, j) == c) at = j;
      }
      if (at == n) *expr_vector_at(row_, n++) = c;
      position[i] = at;
    }
    row_->count = n;
    int flag = 0;
    NodeVector* out = storing->bind_output(row_, &flag);
    if (out == nullptr) {
      heap_free(position);
      expr_vector_free(columns);
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    for (uint32_t i = 0; i < carried; ++i) {
      *expr_vector_at(from_, i) = expr_vector_node(out, position[i]);
      *expr_vector_at(to_, i) = expr_vector_node(columns, i);
    }
    heap_free(position);
    expr_vector_free(columns);
    return true;
  }
  // A keyed join.
  if (storing->is_kind(PLAN_KIND_TWO_INPUT) != 1) return true;
  auto* join = static_cast<TwoInputIterator*>(storing);
  CarriedSet left;
  CarriedSet right;
  if (join->left() != nullptr) collect_instances(join->left(), &left);
  if (join->right() != nullptr) collect_instances(join->right(), &right);
  if (left.overflow || right.overflow) {
    err_set1(ERR_FATAL, "plan preparation: too many tables below a join");
    return false;
  }
  const uint32_t nl = left.node_count();
  const uint32_t nr = right.node_count();
  row_ = new_vector(nl + nr);
  if (row_ == nullptr) return false;
  right.append_nodes(row_, left.append_nodes(row_, 0));
  int flag = 0;
  if (join->is_kind(PLAN_KIND_HASH_JOIN) == 1) {
    // Each input hands the hash join the column nodes of its tables; the join's result
    // rows hold them all, and are put back into them after every fetch.
    if (!set_input_row(join->left(), left) || !set_input_row(join->right(), right)) return false;
    instances_ = instance_list(left, &right);
    if (instances_ == nullptr) return false;
    NodeVector* out = join->bind_output(row_, &flag);
    if (out == nullptr) {
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    from_ = vec_copy(out);
    to_ = vec_copy(row_);
    if (from_ == nullptr || to_ == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    return true;
  }
  // A merge join reads its inputs' rows where they stand (a sorted input is carried by
  // its own carry): it is bound to make its sides.
  if (join->is_kind(PLAN_KIND_MERGE_JOIN) != 1) return true;  // a nested loop the builder fell back to
  if (join->bind_output(row_, &flag) == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

// ---- Builders ------------------------------------------------------------------------------

namespace {

PlanIterator* new_carry(PlanBuilder* builder, PlanIterator* input, CarryRole role, NodeVector* keys) {
  NodeSpec shape;
  shape.owner = builder->current_root;
  shape.input = input;
  CarryIterator* node = iter_new_node<CarryIterator>(builder->current_root, PLAN_KIND_CARRIED_VALUES, &shape, role, keys);
  if (node == nullptr) {
    expr_vector_free(keys);
    input->destroy(1);
  }
  return node;
}

}  // namespace

PlanIterator* prep_carry_keyed_join(PlanBuilder* builder, PlanIterator* join) {
  if (join == nullptr) return nullptr;
  return new_carry(builder, join, CarryRole::join, nullptr);
}

PlanIterator* prep_carried_sort(PlanBuilder* builder, PlanIterator* input, NodeVector* keys) {
  NodeVector* for_sort = vec_copy(keys);
  NodeVector* for_carry = vec_copy(keys);
  if (for_sort == nullptr || for_carry == nullptr) {
    expr_vector_free(for_sort);
    expr_vector_free(for_carry);
    if (input != nullptr) input->destroy(1);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  PlanIterator* sort = plan_build_sort(builder, input, for_sort, false);
  if (sort == nullptr) {
    expr_vector_free(for_carry);
    return nullptr;
  }
  return new_carry(builder, sort, CarryRole::sort, for_carry);
}

bool prep_keyed_code_supported(PlanBuilder* builder, int32_t code) {
  // A change statement acts on the rows its instances stand on: those a stored row came
  // from are gone by the time it is read.
  auto* planner = builder->optimizer != nullptr ? builder->optimizer->current_planner : nullptr;
  const int kind = planner != nullptr ? planner->planner_kind() : -1;
  if (kind != PLANNER_KIND_QUERY && kind != PLANNER_KIND_SET_OPERATION && kind != PLANNER_KIND_INSERT) return false;
  switch (code) {
    case JOIN_NODE_HASH_INNER:
    case JOIN_NODE_HASH_OUTER:
    case JOIN_NODE_MERGE_INNER: return true;
    default: return false;  // group joins and outer merge joins: not bound yet
  }
}

bool prep_keyed_node_supported(PlanBuilder* builder, int32_t code, PlanIterator* outer, PlanIterator* inner) {
  if (!prep_keyed_code_supported(builder, code)) return false;
  if (code == JOIN_NODE_MERGE_INNER && (has_live_join(outer) || has_live_join(inner))) return false;
  return subtree_carriable(outer) && subtree_carriable(inner);
}

// ---- The passes -----------------------------------------------------------------------------

uint32_t prep_number_plan(PlanIterator* root) {
  uint32_t counter = 1;
  if (root == nullptr) return 0;
  if (!number_node(root, &counter)) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "plan preparation check %u (%u)", PREP_NUMBER_CHECK, PREP_MAX_NODE_NUMBER + 1);
    err_set1(ERR_FATAL, detail);
    return 0;
  }
  return root->node_number();
}

int prep_run_passes(StatementPlan* root) {
  if (root == nullptr) return 1;
  if (prep_number_plan(root) == 0) return 0;
  return bind_carries(root) ? 1 : 0;
}
