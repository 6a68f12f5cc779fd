// Expression nodes: building, folding, lazy evaluation, invalidation and freeing.
#include "values/expr_node.h"

#include <cstring>

#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "values/string_values.h"

// This context returns a null statement and a null node heap, so finish_and_fold through this
// builder clears the constant and per-execution marks and hands the node back unevaluated.
DefaultExprContext g_default_expr_context;
ExprBuilder g_default_expr_builder(&g_default_expr_context);

int g_expr_marker = 0;
int g_expr_marker2 = 0;
ExprRoutine g_expr_routine_word_a = nullptr;
ExprRoutine g_expr_routine_word_b = nullptr;

// Each recognition routine writes its own number so that no two bodies are merged and
// every kind keeps an address of its own.
void expr_eval_constant(ExprNode*) { g_expr_marker = 41; }
void expr_eval_untyped_param(ExprNode*) { g_expr_marker = 50; }
void expr_eval_describe_marker(ExprNode*) { g_expr_marker = 58; }
void expr_eval_iterator_fed(ExprNode*) { g_expr_marker = 66; }
void expr_eval_shared_constant(ExprNode*) { g_expr_marker = 86; }

// expr_evaluate has already brought the operand up to date, and unless the node is
// EXPR_NULL_TOLERANT a NULL operand ends the evaluation before this routine runs.
void expr_eval_conversion(ExprNode* node) {
  node->type.descriptor->convert(node, node->operands[0].operand);
}

namespace {

// A recycled block may hold old contents, so everything is set again. The memset covers the
// header, the guard word and two pairs; the loop also reaches the wider pairs. A count of 0 still
// prepares two pairs, a count of 5 prepares five.
void init_header(ExprNode* node, uint32_t count, uint32_t builder_flags) {
  std::memset(static_cast<void*>(node), 0, expr_node_block_size(0));
  node->routine = expr_eval_constant;
  node->flags = EXPR_NULL | ((builder_flags & 1) != 0 ? EXPR_BUILDER_MARK : 0);
  node->operand_count = count;
  for (uint32_t i = 0; i < (count < 2 ? 2 : count); ++i) {
    expr_pair(node, i)->link = EXPR_NO_VALUE_LINK;
    expr_pair(node, i)->operand = nullptr;
  }
}

// A node that never got a type (a bare new_node) still resets and releases.
inline void reset_node(ExprNode* node) {
  if (node->type.descriptor != nullptr)
    node->type.descriptor->reset_value(node, 0);
  else
    node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
}

inline void release_node_value(ExprNode* node) {
  if (node->type.descriptor != nullptr)
    node->type.descriptor->release_value(node);
  else
    node->flags = (node->flags | EXPR_NULL) & ~EXPR_EVALUATED;
}

// Pushes the pair at the head of the list. If A was the only dependent, threading B leaves
// dependents at B's link, B's link at A's link and A's link 0. The last link is therefore 0, not
// 501, and still counts as threaded. The pair must not be threaded already, or the list would
// loop.
inline void thread_pair(ExprOperandPair* pair) {
  ExprNode* operand = pair->operand;
  pair->link = reinterpret_cast<uintptr_t>(operand->dependents);
  operand->dependents = &pair->link;
}

void copy_value(ExprNode* node, bool stored_size) {
  ExprNode* operand = node->operands[0].operand;
  if ((operand->flags & EXPR_NULL) != 0) {
    node->type.descriptor->release_value(node);
    // Set after release_value, so that the node ends as an evaluated NULL whatever the release did
    // to its flags.
    node->flags |= EXPR_EVALUATED | EXPR_NULL;
    return;
  }
  node->type.descriptor->convert(node, operand);
  if (stored_size) node->type.descriptor->stored_size(node);
}

ExprNode* new_copy_node(ExprBuilder* b, ExprNode* operand, ExprRoutine routine) {
  ExprNode* node = b->new_node(1);
  if (node == nullptr) return b->error_result();
  node->type = operand->type;
  node->operands[0].operand = operand;
  // EXPR_CONSTANT is only a proposal here: finish_and_fold withdraws it when the operand is not
  // foldable and turns it into EXPR_PER_EXECUTION when the operand is per-execution.
  // EXPR_NULL_TOLERANT lets a NULL operand reach copy_value.
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_CONSTANT;
  node->routine = routine;
  return b->finish_and_fold(node);
}

// Walks a detached dependents list: every link goes back to 501 and every evaluated
// dependent is invalidated in turn.
void walk_dependents(uintptr_t* link) {
  while (link != nullptr) {
    // The next address is read first because the following line overwrites the word that holds it.
    uintptr_t* next = reinterpret_cast<uintptr_t*>(*link);
    *link = EXPR_NO_VALUE_LINK;
    ExprNode* dependent = expr_node_of_link(link);
    // Only the pair on the changed operand goes back to 501. With operands A and B, a change of A
    // leaves B's pair threaded, so the next evaluation fetches A again and takes B as it stands.
    if ((dependent->flags & EXPR_EVALUATED) != 0) expr_invalidate(dependent);
    link = next;
  }
}

// Takes a threaded pair out of its operand's dependents list.
void unthread_pair(ExprOperandPair* pair) {
  if (pair->link == EXPR_NO_VALUE_LINK || pair->operand == nullptr) return;
  // Walks by the address of the word that points at the current link, so removing the head and
  // removing a middle entry are the same store. The cost grows with the number of dependents.
  uintptr_t** at = &pair->operand->dependents;
  while (*at != nullptr && *at != &pair->link) at = reinterpret_cast<uintptr_t**>(*at);
  if (*at == &pair->link) *at = reinterpret_cast<uintptr_t*>(pair->link);
  pair->link = EXPR_NO_VALUE_LINK;
}

void unthread_operands(ExprNode* node) {
  if ((node->flags & EXPR_COLUMN_REF) != 0) return;  // first link word holds the column
  for (uint32_t i = node->operand_count; i-- > 0;) unthread_pair(expr_pair(node, i));
}

}  // namespace

// Only this variant calls stored_size after converting; the raw one keeps what convert produced. A
// NULL operand takes the same path in both.
void expr_eval_value_copy(ExprNode* node) { copy_value(node, true); }
void expr_eval_value_copy_raw(ExprNode* node) { copy_value(node, false); }

// ---- Builder ------------------------------------------------------------------------------

ExprNode* ExprBuilder::new_node(uint32_t count) {
  // Returns plain null when allocation fails, and the builder methods turn that into
  // error_result(). The type descriptor stays null until the caller sets a type.
  ExprNode* node = context_->recycled_node(count);
  if (node == nullptr) {
    node = static_cast<ExprNode*>(
        heap_alloc(context_->node_heap(), EXPR_NODE_HEAP_TAG, expr_node_block_size(count)));
    if (node == nullptr) return nullptr;
  }
  init_header(node, count, flags_);
  return node;
}

// The caller's constant or per-execution mark is checked against the operands, the node is
// evaluated if the mark survives, and the context then takes it over. Folding keeps the operands
// attached; expr_make_constant is what detaches them.
ExprNode* ExprBuilder::finish_and_fold(ExprNode* node, bool aggregate) {
  if ((node->flags & EXPR_COLUMN_REF) != 0) fatal_internal_error(EXPR_CHECK_COLUMN_FOLD);
  constexpr uint32_t kFoldable = EXPR_CONSTANT | EXPR_PER_EXECUTION;
  if (context_->node_heap() == nullptr) {
    node->flags &= ~kFoldable;
    return node;
  }
  // An aggregate leaves here before the folding step, so it is never evaluated while being built.
  if (aggregate) {
    node->flags = (node->flags & ~EXPR_CONSTANT) | EXPR_AGGREGATE;
    return context_->register_aggregate(node);
  }
  if ((node->flags & kFoldable) != 0) {
    for (uint32_t i = 0; i < node->operand_count; ++i) {
      const ExprNode* operand = expr_pair(const_cast<ExprNode*>(node), i)->operand;
      if (operand == nullptr) continue;
      // One operand that is neither constant nor per-execution takes both marks away. Constant
      // plus per-execution gives per-execution; constant plus a column reference without either
      // mark gives neither.
      if ((operand->flags & kFoldable) == 0) {
        node->flags &= ~kFoldable;
        break;
      }
      if ((operand->flags & EXPR_PER_EXECUTION) != 0)
        node->flags = (node->flags & ~EXPR_CONSTANT) | EXPR_PER_EXECUTION;
    }
  }
  if ((node->flags & kFoldable) != 0 && context_->statement() != nullptr) {
    // Remembers whether an error was already pending, so that only an error raised by this
    // evaluation can be cleared below.
    bool clear_before = !err_pending();
    expr_evaluate(node);
    // A per-execution value may fail now only because its variables are not set yet: it
    // is evaluated again at run time. A constant's failure is the statement's error.
    if (clear_before && err_pending() && (node->flags & EXPR_PER_EXECUTION) != 0 &&
        (node->flags & EXPR_CONSTANT) == 0) {
      err_clear();
      node->type.descriptor->reset_value(node, 0);
      // With both marks gone, a parent built over this node later fails the operand check above
      // and is not folded either.
      node->flags &= ~kFoldable;
    }
  }
  return context_->finish_node(node);
}

namespace {

// Literals are marked evaluated at once, so expr_evaluate returns without calling their routine.
// The caller must fill in the value before the node is used.
ExprNode* new_literal_node(ExprBuilder* b, int type_code, int16_t user_type) {
  ExprNode* node = b->new_node(0);
  if (node == nullptr) return nullptr;
  val_init_type(&node->type, type_code, user_type);
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  return node;
}

}  // namespace

ExprNode* ExprBuilder::new_literal_bytes(const uint8_t* bytes, uint32_t length, int type_code,
                                         int16_t user_type) {
  ExprNode* node = new_literal_node(this, type_code, user_type);
  if (node == nullptr) return error_result();
  node->type.descriptor->set_literal(node, bytes, length);
  return finish_node(node);
}

ExprNode* ExprBuilder::new_literal_int(int32_t value, int type_code, int16_t user_type) {
  ExprNode* node = new_literal_node(this, type_code, user_type);
  if (node == nullptr) return error_result();
  node->type.descriptor->set_int(node, value);
  return finish_node(node);
}

ExprNode* ExprBuilder::new_literal_pointer(void* object, int type_code) {
  ExprNode* node = new_literal_node(this, type_code, 0);
  if (node == nullptr) return error_result();
  node->value.ptr = object;
  // Marks the object as the node's own, so expr_free_with_value releases it through the type's
  // release_value.
  node->flags |= EXPR_OWNS_VALUE;
  return finish_node(node);
}

ExprNode* ExprBuilder::new_string_literal(const char* text) {
  // Length 0 is passed, so the descriptor's set_literal gets no size from here.
  return new_literal_bytes(reinterpret_cast<const uint8_t*>(text), 0, TYPE_STRING, 0);
}

ExprNode* ExprBuilder::new_fixchar_literal(const uint8_t* bytes, uint32_t length) {
  return new_literal_bytes(bytes, length, TYPE_FIXCHAR, 0);
}

ExprNode* ExprBuilder::new_bigint_literal(const int64_t* value) {
  return new_literal_bytes(reinterpret_cast<const uint8_t*>(value), 0, TYPE_BIGINT, 0);
}

ExprNode* ExprBuilder::new_unsigned_bigint_literal(const uint64_t* value) {
  return new_literal_bytes(reinterpret_cast<const uint8_t*>(value), 0, TYPE_UNSIGNED_BIGINT, 0);
}

ExprNode* ExprBuilder::new_null(int type_code) {
  ExprNode* node = new_node(0);
  if (node == nullptr) return error_result();
  val_init_type(&node->type, type_code, 0);
  // Neither constant nor per-execution is set, so finish_and_fold does not fold a node built over
  // this one, although expr_is_build_time_value accepts it as already evaluated.
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
  return node;
}

ExprNode* ExprBuilder::new_value_copy(ExprNode* operand) {
  return new_copy_node(this, operand, expr_eval_value_copy);
}

ExprNode* ExprBuilder::new_value_copy_raw(ExprNode* operand) {
  return new_copy_node(this, operand, expr_eval_value_copy_raw);
}

ExprNode* expr_new_null_detached(void* heap, int type_code) {
  auto* node =
      static_cast<ExprNode*>(heap_alloc(heap, EXPR_NODE_HEAP_TAG, expr_node_block_size(0)));
  if (node == nullptr) return nullptr;
  init_header(node, 0, 0);
  val_init_type(&node->type, type_code, 0);
  node->flags |= EXPR_EVALUATED;
  return node;
}

// ---- Types --------------------------------------------------------------------------------

void val_init_type(TypeRef* type, int type_code, int16_t user_type) {
  // User types are looked up by the catalog once it lands; until a user type is known the
  // type code's descriptor stands for it.
  type->descriptor = type_descriptor_for(type_code);
  type->user_type_id = user_type;
  // Cleared before init_params, so that the defaults the descriptor sets are not overwritten.
  type->param = 0;
  if (type->descriptor != nullptr) type->descriptor->init_params(type);
}

void expr_set_type(ExprNode* node, int type_code, int p1, int p2, int16_t user_type) {
  val_init_type(&node->type, type_code, user_type);
  // Must follow val_init_type, which supplies the descriptor and would otherwise replace these
  // parameters with defaults.
  if (node->type.descriptor != nullptr) node->type.descriptor->set_params(node, p1, p2);
}

int expr_type_placeholder(ExprNode* node, int type_code) {
  // The placeholder is known by its routine address, which is left unchanged, so a later call can
  // give it another type.
  if (node->routine != expr_eval_untyped_param) return 0;
  val_init_type(&node->type, type_code, 0);
  return 1;
}

// ---- Evaluation -----------------------------------------------------------------------------

void expr_evaluate(ExprNode* node) {
  if ((node->flags & EXPR_EVALUATED) != 0) return;
  // Nodes marked EXPR_LEAF go straight to their routine, which can fetch just the operands it
  // needs through expr_operand. Column references are kept out because their first link word is no
  // list link.
  if ((node->flags & (EXPR_LEAF | EXPR_COLUMN_REF)) == 0) {
    for (uint32_t i = node->operand_count; i-- > 0;) {
      ExprOperandPair* pair = expr_pair(node, i);
      // A threaded pair means the operand has not been invalidated since it was last used, so it
      // is not evaluated again.
      if (pair->link == EXPR_NO_VALUE_LINK) {
        thread_pair(pair);
        expr_evaluate(pair->operand);
      }
      // Operands run from last to first and the first NULL decides the result. If operand 2 of
      // three is NULL, operands 1 and 0 are not visited in this pass; pair 2 is threaded, so a
      // change of that operand still makes this node stale.
      if ((pair->operand->flags & EXPR_NULL) != 0 && (node->flags & EXPR_NULL_TOLERANT) == 0) {
        node->flags |= EXPR_NULL | EXPR_EVALUATED;
        return;
      }
    }
  }
  // The flags are set before the routine runs, so the routine can still change them, for instance
  // to report a NULL result. A node whose routine raises an error may stay marked evaluated, which
  // is why finish_and_fold resets it.
  node->flags |= EXPR_EVALUATED;
  if ((node->flags & EXPR_KEEP_NULL) == 0) node->flags &= ~EXPR_NULL;
  node->routine(node);
}

ExprNode* expr_operand(ExprOperandPair* pair) {
  if (pair->link == EXPR_NO_VALUE_LINK) {
    thread_pair(pair);
    expr_evaluate(pair->operand);
  }
  return pair->operand;
}

void expr_thread_operand(ExprOperandPair* pair) {
  if (pair->operand != nullptr && pair->link == EXPR_NO_VALUE_LINK) thread_pair(pair);
}

// The node must have at least three pairs and a non-null third operand, since the carrier is used
// without a test.
void expr_thread_carrier(ExprNode* node) {
  ExprOperandPair* pair = expr_pair(node, 2);
  ExprNode* carrier = pair->operand;
  if (pair->link == EXPR_NO_VALUE_LINK) thread_pair(pair);
  // The carrier is marked evaluated without running its routine: walk_dependents passes a change
  // on only through evaluated dependents, so an unmarked carrier would stop it before the
  // conditional node.
  carrier->flags |= EXPR_EVALUATED;
  for (uint32_t i = 0; i < carrier->operand_count; ++i) {
    ExprOperandPair* input = expr_pair(carrier, i);
    // Inputs not yet evaluated are left unthreaded, so that a later evaluation of the pair still
    // sees 501 and fetches them.
    if (input->operand != nullptr && input->link == EXPR_NO_VALUE_LINK &&
        (input->operand->flags & EXPR_EVALUATED) != 0)
      thread_pair(input);
  }
}

ExprNode* expr_node_of_link(uintptr_t* link) {
  auto* pair = reinterpret_cast<ExprOperandPair*>(link);
  // The word before a pair is the previous pair's operand (never null once threaded) or,
  // before the first pair, the guard word (always 0).
  while (reinterpret_cast<const uintptr_t*>(pair)[-1] != 0) --pair;
  return reinterpret_cast<ExprNode*>(reinterpret_cast<char*>(pair) - offsetof(ExprNode, operands));
}

void expr_invalidate(ExprNode* node) {
  reset_node(node);
  uintptr_t* head = node->dependents;
  // The list is detached before the walk, so pairs threaded from then on start a new list and are
  // not mixed with the one being taken apart.
  node->dependents = nullptr;
  walk_dependents(head);
}

void expr_invalidate_dependents(ExprNode* node) {
  uintptr_t* head = node->dependents;
  node->dependents = nullptr;
  walk_dependents(head);
}

void expr_invalidate_and_unlink(ExprNode* node) {
  expr_invalidate(node);
  // Needed before the block is freed: a link left in an operand's list would make that operand's
  // next invalidation write into freed memory.
  unthread_operands(node);
  release_node_value(node);
}

void expr_free(ExprNode* node) {
  if (node == nullptr) return;
  expr_invalidate_and_unlink(node);
  heap_free(node);
}

// Does not touch any dependents list, so the node must be neither threaded into an operand that
// lives on nor used by a threaded dependent.
void expr_free_with_value(ExprNode* node) {
  if (node == nullptr) return;
  // An owned value goes back the way its type holds it: a decimal's is a counted block, not
  // a value buffer (released as one, a plan with a decimal constant crashed at its end).
  if ((node->flags & EXPR_OWNS_VALUE) != 0 && node->type.descriptor != nullptr) {
    node->type.descriptor->release_value(node);
  } else {
    val_drop_owned(node);
  }
  heap_free(node);
}

// The nodes must form a true tree: one reached through two parents would be freed twice. Threaded
// dependents outside the tree must be gone too, because no list is repaired.
void expr_free_tree(ExprNode* node) {
  if (node == nullptr) return;
  if ((node->flags & EXPR_COLUMN_REF) == 0) {
    for (uint32_t i = 0; i < node->operand_count; ++i) expr_free_tree(expr_pair(node, i)->operand);
  }
  release_node_value(node);
  heap_free(node);
}

void expr_release_chain(ExprNode* first) {
  // Only the values go; the nodes stay allocated and chained.
  for (ExprNode* n = first; n != nullptr; n = n->next) release_node_value(n);
}

void expr_make_constant(ExprNode* node) {
  expr_evaluate(node);
  // A constant no longer depends on its operands: its pairs leave their dependents lists,
  // so that a later change of an operand neither resets the constant nor walks into the
  // node once it is freed.
  unthread_operands(node);
  node->routine = expr_eval_constant;
  // Saved before it is cleared, and cleared only after unthread_operands, which needs the count to
  // find the pairs. With count 0, later tree walks no longer enter the operands.
  uint32_t count = node->operand_count;
  node->operand_count = 0;
  if (count != 1) return;  // operands of wider nodes are left to their heap
  // Each freed node's pair is first taken out of its operand's list, so that the node
  // ending the chain keeps no link into a freed block; a node that other nodes still use
  // ends the chain too.
  ExprNode* parent = node;
  ExprNode* below = node->operands[0].operand;
  while (below != nullptr) {
    unthread_pair(expr_pair(parent, 0));
    expr_pair(parent, 0)->operand = nullptr;
    if (parent != node) heap_free(parent);
    // Tested after the parent's pair was unthreaded, so a remaining dependent is another user. For
    // node over B over leaf C, the first pass detaches B, the second detaches C and frees B, and C
    // ends the chain and stays with its heap.
    if (below->operand_count != 1 || below->dependents != nullptr) return;
    if ((below->flags & EXPR_OWNS_VALUE) != 0) release_node_value(below);
    parent = below;
    below = below->operands[0].operand;
  }
  if (parent != node) {
    unthread_pair(expr_pair(parent, 0));
    heap_free(parent);
  }
}

void expr_assign(ExprNode* target, ExprNode* source) {
  // The source comes first, so that a source computed from the target still reads the target's old
  // value.
  expr_evaluate(source);
  target->type.descriptor->reset_value(target, 0);
  target->type.descriptor->assign(target, source);
}

int expr_values_equal(ExprNode* a, ExprNode* b) {
  if (a == b) return 1;
  if (a->type.descriptor == nullptr || b->type.descriptor == nullptr) return 0;
  if (a->type.descriptor->base_code() != b->type.descriptor->base_code()) return 0;
  constexpr uint32_t kMask = EXPR_EVALUATED | EXPR_NULL;
  // Nothing is evaluated here: a stale or NULL node equals only itself, so two separate NULL nodes
  // give 0. The base codes were compared first, so equal sees two slots of the same base type.
  if ((a->flags & kMask) != EXPR_EVALUATED || (b->flags & kMask) != EXPR_EVALUATED) return 0;
  return a->type.descriptor->equal(&a->value, &b->value) != 0 ? 1 : 0;
}

// ---- Tests and sources --------------------------------------------------------------------

bool expr_uses_column(const ExprNode* node) {
  if ((node->flags & EXPR_COLUMN_REF) != 0) return true;
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    const ExprNode* operand = expr_pair(const_cast<ExprNode*>(node), i)->operand;
    if (operand != nullptr && expr_uses_column(operand)) return true;
  }
  return false;
}

bool expr_is_build_time_value(const ExprNode* node) {
  if ((node->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) return true;
  if (node->routine == expr_eval_shared_constant) return true;
  // Comes before the EXPR_EVALUATED test, because an aggregate that currently holds a value must
  // still not count as known at build time.
  if ((node->flags & EXPR_AGGREGATE) != 0) return false;
  if ((node->flags & EXPR_EVALUATED) != 0) return true;
  if (node->operand_count == 0) return false;
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    const ExprNode* operand = expr_pair(const_cast<ExprNode*>(node), i)->operand;
    if (operand != nullptr && !expr_is_build_time_value(operand)) return false;
  }
  return true;
}

void expr_set_source(ExprNode* node, void* link) {
  node->source = link;
  if (link != nullptr)
    node->flags |= EXPR_HAS_SOURCE;
  else
    node->flags &= ~EXPR_HAS_SOURCE;
}

void expr_set_substitute(ExprNode* node, ExprNode* substitute) {
  // The substitute shares the field that heads the dependents list, so it must be taken out before
  // the node is threaded or invalidated, or a node address would be walked as a link word.
  node->dependents = reinterpret_cast<uintptr_t*>(substitute);
  if (substitute != nullptr && (node->flags & EXPR_NULLABLE) != 0) expr_mark_nullable(substitute);
}
