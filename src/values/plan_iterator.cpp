/*
 * Supplies the default behaviour plan nodes inherit: block allocation, destruction, visitor
 * dispatch and answers for classes that override nothing. Ownership runs down the tree, so
 * destroying a unary node destroys its input first and then its own row vector and expression
 * list. Requests for the output row, a value, the counter or the row position pass through
 * single-child nodes until one answers itself or the chain ends. A visitor enters through accept,
 * which calls the operation matching the node's class.
 */
#include "values/plan_iterator.h"

#include <new>

#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "values/node_vector.h"

void* plan_alloc(size_t size, const void* near, uint32_t tag) {
  return heap_alloc(const_cast<void*>(near), tag, size);
}

void plan_free(void* block) { heap_free(block); }

// ---- PlanElement, PlanNode ------------------------------------------------------------------

// The object is the block's start: PlanElement is the primary base of every plan class.
void PlanElement::destroy(uint32_t flags) {
  void* block = this;
  // The destructor is virtual, so this call runs the most derived one; the block may be released
  // only afterwards.
  this->~PlanElement();
  if ((flags & 1) != 0) heap_free(block);
}

intptr_t PlanElement::accept(PlanVisitor* visitor) { return visitor->visit_element(this); }

void PlanNode::destroy(uint32_t flags) {
  void* block = this;
  this->~PlanNode();
  if ((flags & 1) != 0) plan_free(block);
}

intptr_t PlanNode::accept(PlanVisitor* visitor) { return visitor->visit_node(this); }

// ---- PlanIterator ---------------------------------------------------------------------------

PlanIterator::PlanIterator(const NodeSpec* shape) {
  if (shape != nullptr && shape->owner != nullptr) owning_plan_ = shape->owner->plan_object();
}

PlanIterator::~PlanIterator() {
  if (output_row_ != nullptr) expr_vector_free(output_row_);
  if (expressions_ != nullptr) {
    // Two steps: the list's own contents go first, then the block that add_expression allocated
    // for the list object.
    nodelist_free(expressions_, 0);
    heap_free(expressions_);
  }
}

intptr_t PlanIterator::accept(PlanVisitor* visitor) { return visitor->visit_iterator(this); }

// Hands over direct children only. To reach deeper nodes, the search's visit must itself call walk
// on the node it receives.
intptr_t PlanIterator::walk(PlanSearch* search) {
  const uint32_t n = child_count();
  for (uint32_t i = 0; i < n; ++i) {
    PlanIterator* c = child(i);
    if (c == nullptr) continue;
    if (intptr_t r = search->visit(c); r != 0) return r;
  }
  return 0;
}

NodeVector* PlanIterator::output_row() {
  if (output_row_ != nullptr) return output_row_;
  if (child_count() == 1) {
    PlanIterator* c = child(0);
    if (c != nullptr) return c->output_row();
  }
  return nullptr;
}

NodeVector* PlanIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  set_output_row(row);
  return row;
}

// Flags above bit 2 survive the change. With the word at 0x1B (on a row, fetched, has
// expressions), set_state(4) stores 0x1C and returns 0x1B, so a caller wanting just the old state
// must mask the result.
uint32_t PlanIterator::set_state(uint32_t s) {
  const uint32_t previous = state_word_;
  state_word_ = (state_word_ & ~IT_STATE_MASK) | (s & IT_STATE_MASK);
  return previous;
}

void PlanIterator::value(ExprNode* node) {
  if (child_count() == 1 && child(0) != nullptr) child(0)->value(node);
}

int32_t PlanIterator::counter() {
  if (child_count() == 1 && child(0) != nullptr) return child(0)->counter();
  return 1;
}

void PlanIterator::current_row_position(uint32_t* page, uint8_t* slot) {
  if (child_count() == 1 && child(0) != nullptr) return child(0)->current_row_position(page, slot);
  *page = 0;
  *slot = PLAN_NO_ROW_SLOT;
}

bool PlanIterator::add_expression(ExprNode* node) {
  if (expressions_ == nullptr) {
    // In the heap of the node (and so of its plan): nodes are plan_alloc blocks.
    void* block = heap_alloc(this, HEAP_TAG_PLAN_EXPRESSION_LIST, sizeof(NodeList));
    if (block == nullptr) return false;
    expressions_ = new (block) NodeList{};
    state_word_ |= IT_HAS_EXPRESSIONS;
  }
  const NodeListResult r = nodelist_append_unique(expressions_, node);
  // A node already in the list counts as success, so repeated calls are harmless.
  return r == NODELIST_OK || r == NODELIST_PRESENT;
}

intptr_t PlanIterator::visit_children(PlanVisitor* visitor) {
  intptr_t result = 0;
  const uint32_t n = child_count();
  for (uint32_t i = 0; i < n; ++i) {
    PlanIterator* c = child(i);
    // Unlike walk, a non-zero answer does not stop the loop; each later child overwrites the
    // result.
    if (c != nullptr) result = c->accept(visitor);
  }
  return result;
}

// ---- UnaryIterator --------------------------------------------------------------------------

UnaryIterator::UnaryIterator(const NodeSpec* shape) : PlanIterator(shape) {
  // The void pointer is cast straight to PlanNode, so the builder must have stored exactly that
  // pointer type.
  if (shape != nullptr && shape->input != nullptr) input_ = static_cast<PlanNode*>(shape->input)->as_iterator();
}

UnaryIterator::~UnaryIterator() {
  if (input_ != nullptr) input_->destroy(1);
}

intptr_t UnaryIterator::accept(PlanVisitor* visitor) { return visitor->visit_unary(this); }

// ---- PlanVisitor ----------------------------------------------------------------------------

intptr_t PlanVisitor::visit_kind(PlanElement* p, int kind) {
  switch (kind) {
    case PLAN_KIND_ELEMENT: return visit_element(p);
    case PLAN_KIND_NODE: return visit_node(p);
    case PLAN_KIND_ITERATOR: return visit_iterator(p);
    case PLAN_KIND_UNARY: return visit_unary(p);
    case PLAN_KIND_STATEMENT: return visit_statement(p);
    case PLAN_KIND_STATEMENT_SCROLLABLE: return visit_statement_scrollable(p);
    case PLAN_KIND_STATEMENT_INSERT: return visit_statement_insert(p);
    case PLAN_KIND_WORK_TABLE_ROOT: return visit_work_table_root(p);
    case PLAN_KIND_STATEMENT_UPDATE: return visit_statement_update(p);
    case PLAN_KIND_STATEMENT_DELETE: return visit_statement_delete(p);
    case PLAN_KIND_STATIC_CURSOR: return visit_static_cursor(p);
    case PLAN_KIND_KEYSET_CURSOR: return visit_keyset_cursor(p);
    case PLAN_KIND_FILTER: return visit_filter(p);
    case PLAN_KIND_GUARD: return visit_guard(p);
    case PLAN_KIND_ROW_LOCK: return visit_row_lock(p);
    case PLAN_KIND_MEASURE: return visit_measure(p);
    // By default visit_operator calls back here with the kind's base, climbing until a case
    // matches: a kind whose base is PLAN_KIND_UNARY ends in visit_unary.
    default: return visit_operator(p, kind);
  }
}
