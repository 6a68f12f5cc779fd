// ExprNode: the one typed value and expression node of the engine, with its builder, the
// context interface through which statement code supplies heaps and takes nodes over,
// lazy evaluation, constant folding, invalidation through the dependents lists and
// freeing.
//
// A node's value stays current until one of its operands changes. Evaluating a node
// threads each operand pair into its operand's dependents list (the pair's link word holds
// the address of the next link word of that list); invalidating the operand walks the list
// and invalidates exactly the nodes that used it.
//
// Thread-safety: a node belongs to the task that builds and evaluates it; nothing here is
// locked. The default context is set up once under a first-use flag.
#pragma once

#include "runtime/heap_tags.h"
#include <cstddef>
#include <cstdint>

#include "values/type_descriptor.h"

struct ExprNode;
struct OperatorSpec;
struct SignatureEntry;
using ExprRoutine = void (*)(ExprNode* node);

// Flags of a node.
inline constexpr uint32_t EXPR_NULL = 0x1;
inline constexpr uint32_t EXPR_EVALUATED = 0x2;
inline constexpr uint32_t EXPR_OWNS_VALUE = 0x4;
inline constexpr uint32_t EXPR_COLUMN_REF = 0x8;
inline constexpr uint32_t EXPR_NULL_TOLERANT = 0x10;
inline constexpr uint32_t EXPR_KEEP_NULL = 0x20;
inline constexpr uint32_t EXPR_LEAF = 0x40;
inline constexpr uint32_t EXPR_CONSTANT = 0x100;
inline constexpr uint32_t EXPR_BUILDER_MARK = 0x200;
inline constexpr uint32_t EXPR_CHANGED = 0x1000;
// An explicit conversion (CAST or CONVERT) rather than one resolution chose.
inline constexpr uint32_t EXPR_CONVERSION_REQUESTED = 0x4000;
inline constexpr uint32_t EXPR_PER_EXECUTION = 0x2000;
inline constexpr uint32_t EXPR_IMPLICIT_CONVERSION = 0x200000;
inline constexpr uint32_t EXPR_HAS_SOURCE = 0x400000;
inline constexpr uint32_t EXPR_NULLABLE = 0x800000;
inline constexpr uint32_t EXPR_NULLABILITY_KNOWN = 0x1000000;
inline constexpr uint32_t EXPR_DISTINCT = 0x2000000;
inline constexpr uint32_t EXPR_PLAN_HELD = 0x8000000;
inline constexpr uint32_t EXPR_AGGREGATE = 0x10000000;
// Set on a node while a substitution walk is inside it (exec/plan_support.h).
inline constexpr uint32_t EXPR_IN_WALK = 0x20000000;
// The value was set by an aggregate accumulator (exec/aggregates.h).
inline constexpr uint32_t EXPR_ACCUMULATED = 0x400;
// The value is lent by a packed row (exec/row_store.h): the node does not own it, and the
// row keeps it until the row's values are released.
inline constexpr uint32_t EXPR_ROW_VALUE = 0x40000;

// Link value of an operand pair not yet threaded into its operand's dependents list.
inline constexpr uintptr_t EXPR_NO_VALUE_LINK = 501;

// An operand pair. The link word holds an address once threaded, so it is pointer-wide.
struct ExprOperandPair {
  uintptr_t link;
  ExprNode* operand;
};

struct ExprNode {
  TypeRef type;
  ValueSlot value;
  uint32_t flags;
  void* source;              // valid with EXPR_HAS_SOURCE
  ExprNode* value_origin;
  void* plan_object;
  ExprNode* next;            // chain of the builder's nodes
  ExprRoutine routine;
  uintptr_t* dependents;     // address of the first dependent's link word; 0 = none
  uint32_t operand_count;
  uint32_t reserved;         // 0
  // Always 0. Pointer-wide so that the word just before operands[0] is 0 while the word
  // before any later pair is the previous pair's (non-null) operand pointer: stepping back
  // pair by pair from a link word finds the node (expr_node_of_link).
  uintptr_t guard_word;
  ExprOperandPair operands[2];  // a node block holds max(count, 2) pairs
};
static_assert(offsetof(ExprNode, operands) == offsetof(ExprNode, guard_word) + sizeof(uintptr_t));

// The generic conversion routine: calls the node's TypeDescriptor::convert with the node
// and its operand.
void expr_eval_conversion(ExprNode* node);

// Pair i of a node (the block may hold more pairs than the declared array).
inline ExprOperandPair* expr_pair(ExprNode* node, uint32_t i) {
  return reinterpret_cast<ExprOperandPair*>(reinterpret_cast<char*>(node) +
                                            offsetof(ExprNode, operands)) + i;
}

// Heap allocation tag of node blocks.
inline constexpr uint32_t EXPR_NODE_HEAP_TAG = HEAP_TAG_EXPR_NODE;
// Internal check: a column-reference node was handed to ExprBuilder::finish_and_fold.
inline constexpr uint32_t EXPR_CHECK_COLUMN_FOLD = 100502;

// Bytes of a node block with room for `count` operand pairs (never fewer than two).
inline size_t expr_node_block_size(uint32_t count) {
  return offsetof(ExprNode, operands) + sizeof(ExprOperandPair) * (count < 2 ? 2 : count);
}

// What statement translation, plans and procedures supply to the builders. The slots this
// module calls come first, in this order; implementers may add their own after them.
class ExprContext {
 public:
  virtual ~ExprContext() = default;
  // The statement object the context builds for, or null (then nothing is folded).
  virtual void* statement() = 0;
  // The heap for new nodes; null means the task heap (then nothing is folded or finished).
  virtual void* node_heap() = 0;
  // The owner (connection) handed to value streams while values are copied.
  virtual void* stream_owner() = 0;
  virtual void register_column_node(ExprNode* node) = 0;
  // Takes a finished aggregate node over; returns the node to use.
  virtual ExprNode* register_aggregate(ExprNode* node) = 0;
  // What a failed build returns.
  virtual ExprNode* error_result() = 0;
  virtual void* aux_object() = 0;
  // Releases the nodes built so far.
  virtual void release_nodes() = 0;
  // A recycled block with room for `count` operand pairs, or null.
  virtual ExprNode* recycled_node(uint32_t count) = 0;
  virtual void flags_changed(uint32_t builder_flags) = 0;
  // Takes a built node and returns the node to use (the same, or one it already holds).
  virtual ExprNode* finish_node(ExprNode* node) = 0;
};

// The context of g_default_expr_builder: task heap, no statement, nothing recycled.
class DefaultExprContext final : public ExprContext {
 public:
  void* statement() override { return nullptr; }
  void* node_heap() override { return nullptr; }
  void* stream_owner() override { return nullptr; }
  void register_column_node(ExprNode*) override {}
  ExprNode* register_aggregate(ExprNode* node) override { return node; }
  ExprNode* error_result() override { return nullptr; }
  void* aux_object() override { return nullptr; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t) override { return nullptr; }
  void flags_changed(uint32_t) override {}
  ExprNode* finish_node(ExprNode* node) override { return node; }
};

// A small handle over a context: the context and a flags word whose bit 0 becomes
// EXPR_BUILDER_MARK on every node made through it.
class ExprBuilder {
 public:
  explicit ExprBuilder(ExprContext* context) : context_(context) {}

  ExprContext* context() const { return context_; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t word) {
    flags_ = word;
    context_->flags_changed(word);
  }

  // A node with `count` operand pairs {501, null}, NULL, routine expr_eval_constant.
  ExprNode* new_node(uint32_t count);
  ExprNode* finish_node(ExprNode* node) { return context_->finish_node(node); }
  ExprNode* error_result() { return context_->error_result(); }
  void release_nodes() { context_->release_nodes(); }
  // Finishing and folding: see expr_node.cpp.
  ExprNode* finish_and_fold(ExprNode* node, bool aggregate = false);

  // Literals: evaluated, constant, not NULL, finished.
  ExprNode* new_literal_bytes(const uint8_t* bytes, uint32_t length, int type_code,
                              int16_t user_type);
  ExprNode* new_literal_int(int32_t value, int type_code, int16_t user_type);
  ExprNode* new_literal_pointer(void* object, int type_code);
  ExprNode* new_string_literal(const char* text);
  ExprNode* new_fixchar_literal(const uint8_t* bytes, uint32_t length);
  ExprNode* new_bigint_literal(const int64_t* value);
  ExprNode* new_unsigned_bigint_literal(const uint64_t* value);
  // NULL and evaluated, not finished.
  ExprNode* new_null(int type_code);
  // One-operand copies of an operand's value (expr_eval_value_copy / _raw).
  ExprNode* new_value_copy(ExprNode* operand);
  ExprNode* new_value_copy_raw(ExprNode* operand);

  // ---- Operators and conversions (operator_resolution.cpp) ----
  // Resolves a node whose operands are set against the opspec's table: the finished node,
  // null, or error_result() (error 391 when no signature accepts the operands).
  ExprNode* resolve_operator(const OperatorSpec* opspec, ExprNode* node, const TypeRef* target,
                             bool implicit);
  ExprNode* new_binary_operator(const OperatorSpec* opspec, ExprNode* left, ExprNode* right);
  ExprNode* new_unary_operator(const OperatorSpec* opspec, ExprNode* operand);
  // A node of n operands (array order), EXPR_DISTINCT when asked, resolved with fallback.
  ExprNode* build_operator(ExprNode** operands, uint32_t n, const SignatureEntry* table,
                           bool aggregate, bool distinct);
  // Converts one promotion-chain step (one node) at a time until the node has the code.
  ExprNode* promote_to_type(ExprNode* node, int type_code, const TypeRef* target, bool implicit);
  // Resolves a prepared one-operand conversion node against the conversion table.
  ExprNode* convert_node(ExprNode* conversion, const TypeRef* target, bool requested,
                         bool implicit);
  ExprNode* convert_to_typeref(ExprNode* node, const TypeRef* target, int flag_a, bool implicit);
  ExprNode* convert_to_type(ExprNode* node, int type_code, bool implicit, int class_id);
  // One-operand node of the operand's own TypeRef with the generic conversion; unfinished.
  ExprNode* new_copy_conversion(ExprNode* operand);

 private:
  ExprContext* context_;
  uint32_t flags_ = 0;
};

extern DefaultExprContext g_default_expr_context;
extern ExprBuilder g_default_expr_builder;

// Marker words written by the recognition-only routines.
extern int g_expr_marker;
extern int g_expr_marker2;
// Routine addresses that query rewriting treats as wrappers (set by their owners).
extern ExprRoutine g_expr_routine_word_a;
extern ExprRoutine g_expr_routine_word_b;

// Recognition-only routines.
void expr_eval_constant(ExprNode* node);
void expr_eval_untyped_param(ExprNode* node);
void expr_eval_describe_marker(ExprNode* node);
void expr_eval_iterator_fed(ExprNode* node);
void expr_eval_shared_constant(ExprNode* node);
// Copies of the operand's value.
void expr_eval_value_copy(ExprNode* node);
void expr_eval_value_copy_raw(ExprNode* node);

// A NULL node of a type, two pairs and count 0, straight from a heap (0 = task heap).
ExprNode* expr_new_null_detached(void* heap, int type_code);

// ---- Evaluation, invalidation, freeing ---------------------------------------------------
void expr_evaluate(ExprNode* node);
// Threads and evaluates the pair's operand when it is not threaded yet; returns it.
ExprNode* expr_operand(ExprOperandPair* pair);
// Threads the pair into its operand's dependents list, when it is not threaded yet, without
// evaluating the operand: for a node that reads where its operand stands rather than its
// value, so that the operand's next value still makes the node stale.
void expr_thread_operand(ExprOperandPair* pair);
// Threads a conditional node's third operand (a dependency carrier) and the carrier's
// evaluated operands, so that a change of any predicate input invalidates the node.
void expr_thread_carrier(ExprNode* node);
// Makes the node not current and invalidates every evaluated node that used it.
void expr_invalidate(ExprNode* node);
// The same walk without resetting the node itself.
void expr_invalidate_dependents(ExprNode* node);
// Invalidates the node and takes its pairs out of their operands' dependents lists.
void expr_invalidate_and_unlink(ExprNode* node);
// expr_invalidate_and_unlink, then frees the block; null is ignored.
void expr_free(ExprNode* node);
// Frees operands first (recursively), then the node, without unthreading.
void expr_free_tree(ExprNode* node);
// Drops the node's value buffer reference (the buffer goes with its last reference; the
// slot and EXPR_OWNS_VALUE are cleared), then frees the node; null is ignored.
void expr_free_with_value(ExprNode* node);
// Releases the value of every node along the next links.
void expr_release_chain(ExprNode* first);
// Evaluates the node and turns it into a constant without operands.
void expr_make_constant(ExprNode* node);
// The node whose operand pair holds `link` (the guard-word scan).
ExprNode* expr_node_of_link(uintptr_t* link);

void expr_assign(ExprNode* target, ExprNode* source);
int expr_values_equal(ExprNode* a, ExprNode* b);

// Types of nodes.
void val_init_type(TypeRef* type, int type_code, int16_t user_type);
void expr_set_type(ExprNode* node, int type_code, int p1, int p2, int16_t user_type);
// Gives an untyped placeholder the descriptor of a type code: 1, or 0 for other nodes.
int expr_type_placeholder(ExprNode* node, int type_code);

// ---- Node tests ----------------------------------------------------------------------------
inline bool expr_is_constant_marker(const ExprNode* n) { return n->routine == expr_eval_constant; }
inline bool expr_is_iterator_fed(const ExprNode* n) { return n->routine == expr_eval_iterator_fed; }
inline bool expr_is_shared_constant(const ExprNode* n) {
  return n->routine == expr_eval_shared_constant;
}
inline bool expr_is_conversion(const ExprNode* n) { return n->routine == expr_eval_conversion; }
inline bool expr_is_routine_word_a(const ExprNode* n) {
  return g_expr_routine_word_a != nullptr && n->routine == g_expr_routine_word_a;
}
inline bool expr_is_routine_word_b(const ExprNode* n) {
  return g_expr_routine_word_b != nullptr && n->routine == g_expr_routine_word_b;
}
// The node or an operand, recursively, is a column reference.
bool expr_uses_column(const ExprNode* node);
bool expr_is_build_time_value(const ExprNode* node);

// ---- Sources, nullability, substitutes -------------------------------------------------------
void expr_set_source(ExprNode* node, void* link);
inline void* expr_source_owner(const ExprNode* n) {
  return n->source == nullptr ? nullptr : static_cast<void**>(n->source)[1];
}
inline void* expr_source_item(const ExprNode* n) {
  return n->source == nullptr ? nullptr : static_cast<void**>(n->source)[2];
}
inline void expr_mark_nullable(ExprNode* n) { n->flags |= EXPR_NULLABLE | EXPR_NULLABILITY_KNOWN; }
inline void expr_mark_not_null(ExprNode* n) {
  n->flags = (n->flags | EXPR_NULLABILITY_KNOWN) & ~EXPR_NULLABLE;
}
// While plans are built the dependents field carries the node's substitute.
void expr_set_substitute(ExprNode* node, ExprNode* substitute);
inline ExprNode* expr_substitute(const ExprNode* n) {
  return reinterpret_cast<ExprNode*>(n->dependents);
}
inline void expr_set_plan_object(ExprNode* n, void* object) { n->plan_object = object; }
