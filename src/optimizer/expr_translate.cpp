// Translation of bound parse trees into expression nodes, and the scope that records them.
#include "optimizer/expr_translate.h"

#include <cstring>
#include <string>

#include "optimizer/pred_translate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "sql/sql_engine_calls.h"
#include "values/aggregate_functions.h"
#include "values/function_tables.h"
#include "values/operator_environment.h"
#include "values/operator_tables.h"
#include "values/packed_decimal.h"
#include "values/type_codes.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"
#include "runtime/error_table.h"

// ---- Scope -------------------------------------------------------------------------------------

void XlateScope::init(const void* owner_block) {
  // Zero bytes stand for empty lists, null pointers and zero counts here. Anything the scope still
  // held would be forgotten without being freed, so this is for fresh memory or a scope already
  // released.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  owner = owner_block;
}

namespace {

void free_node_list(ExprNode* n, ExprNode* keep) {
  while (n != nullptr) {
    // The link is read before the node is freed. A kept node is skipped but not relinked, so its
    // `next` may point at freed memory until the caller resets it.
    ExprNode* next = n->next;
    if (n != keep) expr_free_with_value(n);
    n = next;
  }
}

}  // namespace

void XlateScope::release() {
  // Nodes are threaded into each other's dependents lists; all of them go together, so no
  // node is unlinked one by one.
  free_node_list(nodes, nullptr);
  free_node_list(constants, nullptr);
  free_node_list(statement_nodes, nullptr);
  nodes = constants = statement_nodes = kept_node = nullptr;
  constant_count = 0;
  // Recycled nodes gave up their values in discard_node, so only their memory is left to free.
  for (ExprNode* n = recycled; n != nullptr;) {
    ExprNode* next = n->next;
    heap_free(n);
    n = next;
  }
  recycled = nullptr;
  while (plain_blocks != nullptr) {
    // The first word of each block links to the next one (xlate_plain_block), so it must be read
    // before the block is freed.
    void* next = *static_cast<void**>(plain_blocks);
    heap_free(plain_blocks);
    plain_blocks = next;
  }
  xlate_delete_owned_objects(this);
  if (links != nullptr) heap_free(links);
  links = nullptr;
  link_count = link_capacity = 0;
}

XlateScope* xlate_scope_new(const void* owner) {
  auto* scope = static_cast<XlateScope*>(opt_alloc(sizeof(XlateScope), owner, XLATE_SCOPE_HEAP_TAG));
  if (scope == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  // The memory comes raw from opt_alloc; init gives the scope its empty state before anyone can
  // register a node.
  scope->init(owner);
  return scope;
}

void xlate_scope_delete(XlateScope* scope) {
  if (scope == nullptr) return;
  scope->release();
  opt_free(scope);
}

// Puts the node into exactly one of three lists and makes the scope its owner. A node has a single
// `next` pointer, so linking it twice would corrupt a list; the registered flag turns a second
// call into a no-op. Statement life takes precedence over being a constant.
void xlate_register_node(XlateScope* scope, ExprNode* node) {
  if (node == nullptr || (node->flags & XLATE_NODE_REGISTERED) != 0) return;
  // While bit 0 of the scope's flags is set, each newly registered node goes to the statement list
  // and can be reclaimed by xlate_recycle_nodes.
  if ((scope->flags & 1) != 0) node->flags |= XLATE_NODE_STATEMENT_LIFE;
  if ((node->flags & XLATE_NODE_STATEMENT_LIFE) != 0) {
    node->next = scope->statement_nodes;
    scope->statement_nodes = node;
  } else if ((node->flags & EXPR_CONSTANT) != 0) {
    node->next = scope->constants;
    scope->constants = node;
    ++scope->constant_count;
    // The untyped NULL constant is remembered so that null_node can hand out the same node again
    // and xlate_free_node_lists can spare it.
    if ((node->flags & EXPR_NULL) != 0 && op_type_code(node) == 0) scope->kept_node = node;
  } else {
    node->next = scope->nodes;
    scope->nodes = node;
  }
  node->flags |= XLATE_NODE_REGISTERED;
  if ((node->flags & EXPR_LEAF) != 0) {
    for (uint32_t i = 0; i < node->operand_count; ++i) {
      ExprNode* op = expr_pair(node, i)->operand;
      // The mark takes the operands of a leaf-flagged node out of sharing: xlate_share_node passes
      // over marked candidates and registers a marked node without looking for an equal.
      if (op != nullptr) op->flags |= EXPR_BUILDER_MARK;
    }
  }
}

namespace {

// The flag bits that must agree before two nodes count as the same expression. Bits that describe
// only the present state, such as evaluated, registered or owning a value, are left out, since
// they may differ between equal expressions.
constexpr uint32_t kCompareFlags = XLATE_NODE_FRESH_NULL | EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF |
                                   EXPR_PER_EXECUTION | 0x4000 | 0x8000 | 0x10000 | XLATE_NODE_COPIED_TOP_BIT |
                                   0x80000 | EXPR_IMPLICIT_CONVERSION | EXPR_DISTINCT;

bool is_conditional(const ExprNode* n) { return n->routine == bif_eval_if || n->routine == bif_eval_case; }

bool same_type(const ExprNode* a, const ExprNode* b) {
  if (a->type.descriptor != b->type.descriptor || a->type.param != b->type.param) return false;
  // Java objects share a type code, so the user type must agree as well.
  if (op_type_code(a) == TYPE_JAVA_OBJECT && a->type.user_type_id != b->type.user_type_id) return false;
  return true;
}

bool constants_equal(const ExprNode* a, const ExprNode* b) {
  if (!same_type(a, b)) return false;
  const bool an = (a->flags & EXPR_NULL) != 0;
  const bool bn = (b->flags & EXPR_NULL) != 0;
  // Two NULLs of one type are equal only if both or neither are fresh NULLs. A NULL and a value
  // are not equal, and the stored value of a NULL is not looked at.
  if (an || bn) return an && bn && ((a->flags ^ b->flags) & XLATE_NODE_FRESH_NULL) == 0;
  if (a->type.descriptor == nullptr) return false;
  // Texts that the collation holds equal may still differ in letter case or trailing
  // blanks ('ABC' and 'abc'): a shared constant must be the very same value.
  if (dynamic_cast<const StringType*>(a->type.descriptor) != nullptr)
    return a->type.descriptor->identical(&a->value, &b->value) != 0;
  return a->type.descriptor->equal(&a->value, &b->value) != 0;
}

// Nodes that are never shared with another use.
bool never_shared(const ExprNode* n) {
  return expr_is_constant_marker(n) || expr_is_iterator_fed(n) || is_conditional(n) ||
         n->routine == bif_eval_plan_counter || n->routine == bif_eval_row_position ||
         n->routine == bif_eval_db_field;
}

// Takes a node out of use. It is not removed from any scope list, so the node must be in none: its
// `next` is overwritten here, and a list still running through it would continue into the recycled
// nodes.
void discard_node(XlateScope* scope, ExprNode* node) {
  expr_invalidate_and_unlink(node);
  if ((node->flags & EXPR_OWNS_VALUE) != 0 && node->type.descriptor != nullptr) {
    node->type.descriptor->release_value(node);
  }
  node->flags &= ~EXPR_OWNS_VALUE;
  // Only nodes with up to two operands are kept, the same bound that xlate_take_recycled_node
  // serves. The registered flag makes later register or share calls on the idle node return at
  // once, leaving its `next` alone.
  if (node->operand_count <= 2) {
    node->flags |= XLATE_NODE_REGISTERED;
    node->next = scope->recycled;
    scope->recycled = node;
  } else {
    heap_free(node);
  }
}

}  // namespace

// Operands are compared by address, not in depth. This works because operands are shared before
// the node above them is built: two uses of a + b reach this point with the same a and the same b.
bool xlate_nodes_equal(const ExprNode* a, const ExprNode* b) {
  if (a == b) return true;
  if (is_conditional(a) || is_conditional(b)) return false;
  if (a->routine != b->routine || !same_type(a, b) || a->operand_count != b->operand_count) return false;
  if (((a->flags ^ b->flags) & kCompareFlags) != 0) return false;
  // The source field counts only when at least one of the nodes says it has one; otherwise its
  // content is ignored.
  if ((a->flags & EXPR_HAS_SOURCE) != 0 || (b->flags & EXPR_HAS_SOURCE) != 0) {
    if (a->source != b->source) return false;
  }
  if (a->plan_object != b->plan_object) return false;
  for (uint32_t i = 0; i < a->operand_count; ++i) {
    if (expr_pair(const_cast<ExprNode*>(a), i)->operand != expr_pair(const_cast<ExprNode*>(b), i)->operand)
      return false;
  }
  // A leaf without operands (a column reader, a value node) stands for itself.
  return a->operand_count != 0 || (a->flags & EXPR_CONSTANT) != 0;
}

// Callers must go on with the returned node, because the one passed in may have been recycled in
// favour of an equal one. A node already registered comes back unchanged.
ExprNode* xlate_share_node(XlateScope* scope, ExprNode* node) {
  if (node == nullptr) return nullptr;
  if ((node->flags & XLATE_NODE_REGISTERED) != 0) return node;
  if ((node->flags & (EXPR_BUILDER_MARK | XLATE_NODE_STATEMENT_LIFE)) != 0) {
    xlate_register_node(scope, node);
    return node;
  }
  ExprNode* equal = nullptr;
  if ((node->flags & EXPR_CONSTANT) != 0) {
    // The search is linear, so it stops once the scope holds more constants than the limit; later
    // constants are registered without looking for a twin. Unevaluated constants are not compared,
    // since their values are not there yet.
    if (scope->constant_count <= XLATE_SHARED_CONSTANT_LIMIT && (node->flags & EXPR_EVALUATED) != 0) {
      for (ExprNode* c = scope->constants; c != nullptr; c = c->next) {
        if ((c->flags & EXPR_BUILDER_MARK) != 0 || (c->flags & EXPR_EVALUATED) == 0) continue;
        if (constants_equal(c, node)) {
          equal = c;
          break;
        }
      }
    }
  } else if (!never_shared(node)) {
    for (uint32_t i = 0; i < scope->link_count && equal == nullptr; ++i) {
      // Linked expressions are tried before ordinary nodes: an expression equal to one computed
      // into a column is replaced by the node that reads this column.
      if (xlate_nodes_equal(scope->links[i].expression, node)) equal = scope->links[i].column_node;
    }
    for (ExprNode* c = scope->nodes; c != nullptr && equal == nullptr; c = c->next) {
      if ((c->flags & (XLATE_NODE_STATEMENT_LIFE | EXPR_BUILDER_MARK)) != 0) continue;
      if (xlate_nodes_equal(c, node)) equal = c;
    }
  }
  if (equal != nullptr && equal != node) {
    if ((equal->flags & EXPR_EVALUATED) == 0 && (node->flags & EXPR_EVALUATED) != 0 &&
        (node->flags & EXPR_CONSTANT) != 0) {
      // An evaluated constant never gives way to an unevaluated node.
      xlate_register_node(scope, node);
      return node;
    }
    discard_node(scope, node);
    return equal;
  }
  xlate_register_node(scope, node);
  return node;
}

void xlate_recycle_node(XlateScope* scope, ExprNode* node) {
  if (node != nullptr) discard_node(scope, node);
}

void xlate_recycle_nodes(XlateScope* scope) {
  ExprNode* n = scope->statement_nodes;
  // The list is detached first, because discard_node reuses each node's `next` for the recycled
  // list.
  scope->statement_nodes = nullptr;
  while (n != nullptr) {
    ExprNode* next = n->next;
    discard_node(scope, n);
    n = next;
  }
}

// Only `next` and the flags are reset. Type, routine, value and operands still hold what the
// former use left there, so the taker must set them. Null means that a node has to be allocated.
ExprNode* xlate_take_recycled_node(XlateScope* scope, uint32_t count) {
  if (count > 2 || scope->recycled == nullptr) return nullptr;
  ExprNode* n = scope->recycled;
  scope->recycled = n->next;
  n->next = nullptr;
  n->flags = 0;
  return n;
}

void* xlate_plain_block(XlateScope* scope, size_t size) {
  auto* block = static_cast<void**>(heap_alloc(scope, HEAP_TAG_GENERIC, sizeof(void*) + size));
  if (block == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  block[0] = scope->plain_blocks;
  scope->plain_blocks = block;
  // The caller gets the address after the hidden link word. It must not be passed to heap_free;
  // the block lives until the scope is released.
  return block + 1;
}

// On false nothing was recorded: the object still belongs to the caller, and reporting the error
// is the caller's task as well.
bool xlate_add_owned_object(XlateScope* scope, OptElement* object) {
  auto* cell = static_cast<XlateOwnedCell*>(heap_alloc(scope, HEAP_TAG_GENERIC, sizeof(XlateOwnedCell)));
  if (cell == nullptr) return false;
  cell->object = object;
  cell->next = scope->owned;
  scope->owned = cell;
  return true;
}

void xlate_delete_owned_objects(XlateScope* scope) {
  while (scope->owned != nullptr) {
    XlateOwnedCell* cell = scope->owned;
    // The cell leaves the list before its object is destroyed, so the list head does not point at
    // a cell about to be freed. Objects go in reverse order of their registration.
    scope->owned = cell->next;
    opt_destroy(cell->object);
    heap_free(cell);
  }
}

// Frees the ordinary nodes and the constants but spares the shared untyped NULL, which becomes the
// whole constants list. Statement nodes, recycled nodes and owned objects are left as they are.
void xlate_free_node_lists(XlateScope* scope) {
  free_node_list(scope->nodes, nullptr);
  free_node_list(scope->constants, scope->kept_node);
  scope->nodes = nullptr;
  scope->constants = scope->kept_node;
  // The kept node's link still points at a constant freed just above.
  if (scope->kept_node != nullptr) scope->kept_node->next = nullptr;
  scope->constant_count = scope->kept_node != nullptr ? 1 : 0;
}

namespace {

bool blocks_links(const ExprNode* n, int depth) {
  // An expression too deep to check counts as blocking. The cost is only a missed link.
  if (depth > 200) return true;
  if ((n->flags & XLATE_NODE_BLOCKS_LINKS) != 0) return true;
  for (uint32_t i = 0; i < n->operand_count; ++i) {
    const ExprNode* op = expr_pair(const_cast<ExprNode*>(n), i)->operand;
    if (op != nullptr && blocks_links(op, depth + 1)) return true;
  }
  return false;
}

}  // namespace

// True does not prove that a link was made: missing nodes and blocked expressions are quietly
// passed over. False means only that the table could not grow.
bool xlate_add_column_link(XlateScope* scope, ExprNode* expression, ExprNode* column_node, void* column) {
  if (column_node == nullptr || expression == nullptr) return true;
  if (blocks_links(expression, 0)) return true;
  if (scope->link_count == scope->link_capacity) {
    // The table grows 8, 16, 32 and so on. The old array is freed after the new one is filled, so
    // a failed allocation leaves the existing links intact.
    const uint32_t capacity = scope->link_capacity == 0 ? 8 : scope->link_capacity * 2;
    auto* grown = static_cast<XlateColumnLink*>(
        heap_alloc(scope, XLATE_LINK_HEAP_TAG, sizeof(XlateColumnLink) * capacity));
    if (grown == nullptr) return false;
    if (scope->links != nullptr) {
      std::memcpy(grown, scope->links, sizeof(XlateColumnLink) * scope->link_count);
      heap_free(scope->links);
    }
    scope->links = grown;
    scope->link_capacity = capacity;
  }
  scope->links[scope->link_count++] = XlateColumnLink{expression, column_node, column};
  return true;
}

// Makes computed nodes evaluate again. Constants keep their values, whether in their own list,
// which is not walked, or among the statement nodes. Nodes with operands are also unlinked from
// the operands' dependents.
void xlate_reset_evaluated_nodes(XlateScope* scope) {
  ExprNode* lists[] = {scope->nodes, scope->statement_nodes};
  for (ExprNode* n : lists) {
    for (; n != nullptr; n = n->next) {
      if ((n->flags & EXPR_EVALUATED) != 0 && (n->flags & EXPR_CONSTANT) == 0) {
        if (n->operand_count != 0) expr_invalidate_and_unlink(n);
        else expr_invalidate(n);
      }
    }
  }
}

// ---- Context -------------------------------------------------------------------------------

XlateContext::XlateContext(void* statement, XlateScope* scope)
    : statement_(statement != nullptr ? statement : scope), scope_(scope), builder_(this) {}

ExprNode* XlateContext::register_aggregate(ExprNode* node) {
  xlate_register_node(scope_, node);
  return node;
}

void XlateContext::finish_predicate(PredicateNode* predicate) {
  // A null predicate is taken as a failed allocation by the code that built it, so callers can
  // pass the result of a construction straight in.
  if (predicate == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return;
  }
  if (!xlate_add_owned_object(scope_, predicate)) {
    err_set(ERR_OUT_OF_MEMORY);
  }
}

ExprNode* XlateContext::copy_expression(ExprNode* node) { return xlate_copy_expression(&builder_, node); }

Connection* XlateContext::connection() { return op_current_connection(); }

// One untyped NULL serves the whole scope. Registering it sets `kept_node`, which is why the next
// call finds it at once.
ExprNode* XlateContext::null_node() {
  if (scope_->kept_node != nullptr) return scope_->kept_node;
  ExprNode* n = builder_.new_node(0);
  if (n == nullptr) return nullptr;
  n->type.descriptor = nullptr;
  n->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT;
  xlate_register_node(scope_, n);
  return n;
}

// Gives each caller a node of its own where the shared NULL would not do, for instance because the
// caller changes it. The fresh-NULL flag keeps constants_equal from merging it with an ordinary
// NULL. If no node can be had, the shared one is returned.
ExprNode* XlateContext::fresh_null_node() {
  const uint32_t saved = builder_.flags();
  builder_.set_flags(saved | 1);
  ExprNode* n = builder_.new_node(0);
  builder_.set_flags(saved);
  if (n == nullptr) return null_node();
  n->flags |= EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT | XLATE_NODE_FRESH_NULL;
  xlate_register_node(scope_, n);
  return n;
}

ExprNode* XlateContext::parameter_by_number(int16_t number) {
  // Null without a pending error means that the statement carries no parameter values at all. Both
  // failures answer a NULL node, so the pending error is what tells them from a real NULL.
  if (ExprNode* v = xlate_parameter_value(builder(), parameter_statement_, number)) return v;
  if (err_pending()) return null_node();
  // No value came with the statement for this marker.
  err_raise(ERR_PARAMETER_MISSING);
  return null_node();
}

ExprNode* xlate_parameter_value(ExprBuilder* b, const StatementRecord* statement, int16_t number) {
  if (statement == nullptr || statement->parameter_values == nullptr) return nullptr;
  // A value folded in as a constant ties the plan to this run: whoever meant to keep it
  // (STMT_FLAG_PARAMETER_NODES) learns that it cannot.
  const_cast<StatementRecord*>(statement)->flags &= ~STMT_FLAG_PARAMETER_NODES;
  // Numbers count from 0, and a negative one is caught before the unsigned comparison. A slot that
  // exists but holds no value is the same error.
  if (number < 0 || uint32_t(number) >= statement->parameter_value_count ||
      statement->parameter_values[number] == nullptr) {
    err_raise(ERR_PARAMETER_MISSING);
    return nullptr;
  }
  // A constant of the statement's own builder holding a copy of the client's value: the
  // statement is compiled afresh for each execution, so the value folds and keys index
  // ranges as a literal would.
  ExprNode* v = statement->parameter_values[number];
  const int code = v->type.descriptor != nullptr ? v->type.descriptor->type_code() : 0;
  ExprNode* n = b->new_null(code);
  if (n == nullptr || err_pending()) return nullptr;
  // The full type is copied because new_null was given only the type code, which does not carry
  // the length or precision.
  n->type = v->type;
  if ((v->flags & EXPR_NULL) == 0 && v->type.descriptor != nullptr) {
    n->type.descriptor->assign(n, v);
    if (err_pending()) return nullptr;
    // The NULL flag goes only after the value was assigned without an error; a NULL from the
    // client keeps it.
    n->flags &= ~EXPR_NULL;
  }
  n->flags |= EXPR_EVALUATED | EXPR_CONSTANT;
  return b->finish_node(n);
}

ExprNode* XlateContext::function_call(FunctionCallNode*) { return unsupported(); }

ExprNode* XlateContext::unsupported() {
  err_set(ERR_PRED_ALREADY_IN_JUNCTION);  // row 151: an operation the context does not offer
  return nullptr;
}

XlateContext* xlate_context_of(ExprBuilder* builder) {
  // The cast also gives null for a builder whose context is of another class, so callers can use
  // this to test whether a scope is at hand.
  return builder == nullptr ? nullptr : dynamic_cast<XlateContext*>(builder->context());
}

// The index in the table is the function number. The comparison is case-sensitive, and -1 means
// that no entry has the name.
int32_t xlate_builtin_number(const char* name) {
  const size_t n = bif_function_count();
  for (size_t i = 0; i < n; ++i) {
    if (g_builtin_functions[i].name != nullptr && std::strcmp(g_builtin_functions[i].name, name) == 0)
      return int32_t(i);
  }
  return -1;
}

// ---- Reporting -----------------------------------------------------------------------------

void xlate_report_node_error(ParseNode* node) {
  // The first error stands: one raised deeper in the expression is more precise than the general
  // one set here.
  if (err_pending()) return;
  ValueBuffer* text = sql_unparse_mode1_into(node, false);
  char shown[256] = "?";
  if (text != nullptr) {
    // At most 255 bytes of the expression are shown, leaving room for the closing zero; without
    // any text the message shows a question mark.
    const size_t n = vbuf_copy_out_range(text, 0, shown, sizeof shown - 1);
    shown[n] = 0;
    vbuf_release(text);
  }
  err_set1(ERR_NO_MATCHING_OPERATOR, shown);
}

void xlate_record_result_type(ExprBuilder* builder, ParseNode* parse, ExprNode* node) {
  XlateContext* ctx = xlate_context_of(builder);
  if (ctx == nullptr || (ctx->statement_flags() & XLATE_STMT_RECORD_TYPES) == 0 || node == nullptr) return;
  // The two top bits of the word are kept and the lower 14 take the type code: a word of 0xC005
  // and a result of code 7 give 0xC007.
  parse->type_word = uint16_t((parse->type_word & 0xC000) | (op_type_code(node) & 0x3FFF));
  parse->type_param = node->type.param;
}

// ---- Building helpers ----------------------------------------------------------------------

namespace {

ExprNode* nul(XlateContext* ctx) { return ctx->null_node(); }

bool is_untyped_null(const ExprNode* n) { return n != nullptr && n->type.descriptor == nullptr; }

bool has_class(const ExprNode* n, uint32_t cls) {
  return n != nullptr && n->type.descriptor != nullptr && n->type.descriptor->has_class(cls);
}

// An untyped NULL adopts the other side's type. Code 0 comes back when both are untyped.
int expr_common_code(ExprNode* a, ExprNode* b) {
  const int ca = op_type_code(a);
  const int cb = op_type_code(b);
  if (ca == 0) return cb;
  if (cb == 0) return ca;
  return type_common_type(ca, cb);
}

}  // namespace

// A value converted to a type code; the untyped NULL becomes a typed NULL constant.
ExprNode* xlate_convert(ExprBuilder* b, ExprNode* node, int code) {
  // Code 0 asks for no particular type. A node that already has the code is returned as it is,
  // even if its length or precision differs.
  if (node == nullptr || code == 0 || op_type_code(node) == code) return node;
  if (is_untyped_null(node)) {
    ExprNode* n = b->new_null(code);
    if (n == nullptr || err_pending()) return nullptr;
    n->flags |= EXPR_CONSTANT;
    return b->finish_node(n);
  }
  ExprNode* r = b->convert_to_type(node, code, true, 0);
  return err_pending() ? nullptr : r;
}

// The node is filled but not passed through finish_node; callers that want it shared or registered
// do that themselves, as text_literal and piece_literal do.
ExprNode* xlate_make_bytes_constant(ExprBuilder* b, const uint8_t* bytes, uint32_t length, int type_code) {
  ExprNode* n = b->new_null(type_code);
  if (n == nullptr || err_pending()) return nullptr;
  ValueBuffer* value = vbuf_new_from_bytes(bytes, length, n);
  if (value == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  val_take_buffer(n, value);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT | EXPR_OWNS_VALUE;
  // A long type has no declared length (as a long column's): a length here would cut the
  // value where it is sent to a client.
  const bool long_type = type_code == TYPE_LONG_VARCHAR || type_code == TYPE_LONG_BINARY;
  // Only the declared length is capped: a text of 40,000 bytes declares 32,767 while its buffer
  // keeps every byte.
  n->type.param = long_type ? 0 : uint16_t(length > 0x7FFF ? 0x7FFF : length);
  return n;
}

ExprNode* xlate_make_string_constant(ExprBuilder* b, const uint8_t* bytes, uint32_t length) {
  return xlate_make_bytes_constant(b, bytes, length, TYPE_STRING);
}

// Builds a node of three operands: the value if the predicate holds, the value otherwise, and a
// carrier of the predicate's inputs. The predicate itself hangs on `plan_object`. Both values are
// brought to one type first, because the node has a single type whichever value it takes.
ExprNode* xlate_conditional_node(ExprBuilder* b, ExprNode* t, ExprNode* f, PredicateNode* predicate,
                                 bool case_form) {
  if (t == nullptr || f == nullptr || predicate == nullptr) return nullptr;
  const int code = expr_common_code(t, f);
  // Both values the untyped NULL: so is the result, whatever the predicate says.
  if (code == 0) return t;
  {
    t = xlate_convert(b, t, code);
    f = xlate_convert(b, f, code);
    if (t == nullptr || f == nullptr) return nullptr;
  }
  // The third operand gathers what the predicate reads, so that a change of any of it
  // invalidates the node (expr_thread_carrier).
  struct Gather {
    ExprNode* nodes[64];
    uint32_t count = 0;
    bool overflow = false;
  } g;
  pred_visit_operands(predicate, [](void* user, ExprNode** slot) {
    auto* gather = static_cast<Gather*>(user);
    if (*slot == nullptr) return;
    // Each distinct node takes one slot however often the predicate reads it. The 65th distinct
    // one makes the statement too complex, since a dropped input would leave the node with a stale
    // value when that input changes.
    for (uint32_t i = 0; i < gather->count; ++i)
      if (gather->nodes[i] == *slot) return;
    if (gather->count == 64) {
      gather->overflow = true;
      return;
    }
    gather->nodes[gather->count++] = *slot;
  }, &g);
  if (g.overflow) {
    err_set(ERR_STATEMENT_TOO_COMPLEX);
    return nullptr;
  }
  XlateContext* ctx = xlate_context_of(b);
  ExprNode* carrier = b->new_node(g.count);
  if (carrier == nullptr) return nullptr;
  carrier->operand_count = g.count;
  for (uint32_t i = 0; i < g.count; ++i) expr_pair(carrier, i)->operand = g.nodes[i];
  carrier->routine = bif_eval_nothing;
  // The carrier computes nothing and only holds operands. The leaf flag makes its registration
  // mark those operands, which takes them out of sharing.
  carrier->flags = (carrier->flags & ~EXPR_NULL) | EXPR_LEAF | EXPR_BUILDER_MARK;
  if (ctx != nullptr) xlate_register_node(ctx->scope(), carrier);
  ExprNode* n = b->new_node(3);
  if (n == nullptr) return nullptr;
  n->operand_count = 3;
  n->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  n->routine = case_form ? bif_eval_case : bif_eval_if;
  if (code != 0) {
    n->type = t->type;
    // The larger length wins: values declared with 5 and 10 characters give a result declared with
    // 10, so the longer one fits.
    if (op_type_code(f) == code && f->type.param > n->type.param) n->type.param = f->type.param;
  }
  expr_pair(n, 0)->operand = t;
  expr_pair(n, 1)->operand = f;
  expr_pair(n, 2)->operand = carrier;
  n->plan_object = static_cast<ExprCondition*>(predicate);
  // Even with two constant values, such as 1 and 0, the result changes with the predicate, so it
  // must not be folded.
  n->flags &= ~(EXPR_CONSTANT | EXPR_PER_EXECUTION);
  // Registered directly instead of through finish_node: a conditional is not merged with another
  // one, as xlate_nodes_equal refuses them too.
  if (ctx != nullptr) xlate_register_node(ctx->scope(), n);
  return n;
}

ExprNode* xlate_predicate_flag(ExprBuilder* b, PredicateNode* predicate) {
  ExprNode* one = b->new_literal_int(1, TYPE_SMALLINT, 0);
  ExprNode* zero = b->new_literal_int(0, TYPE_SMALLINT, 0);
  if (err_pending()) return nullptr;
  return xlate_conditional_node(b, one, zero, predicate);
}

ExprNode* xlate_condition_true_flag(ExprBuilder* b, ParseNode* condition) {
  XlateContext* ctx = xlate_context_of(b);
  PredicateNode* p = xlate_condition(b, condition);
  // With IS TRUE around the condition, UNKNOWN gives 0 just as FALSE does.
  PredicateNode* t = pred_new_is_true(ctx, p);
  return t == nullptr ? nullptr : xlate_predicate_flag(b, t);
}

ExprNode* xlate_condition_not_false_flag(ExprBuilder* b, ParseNode* condition) {
  XlateContext* ctx = xlate_context_of(b);
  PredicateNode* p = xlate_condition(b, condition);
  PredicateNode* f = pred_new_is_false(ctx, p);
  if (f == nullptr) return nullptr;
  ExprNode* zero = b->new_literal_int(0, TYPE_SMALLINT, 0);
  ExprNode* one = b->new_literal_int(1, TYPE_SMALLINT, 0);
  if (err_pending()) return nullptr;
  // The values are swapped because the test is IS FALSE: FALSE gives 0, while TRUE and UNKNOWN
  // both give 1.
  return xlate_conditional_node(b, zero, one, f);
}

// Copies the operator nodes and reuses what lies below them: for a + 1 a new addition is made over
// the same column node and the same constant.
ExprNode* xlate_copy_expression(ExprBuilder* b, ExprNode* node) {
  if (node == nullptr) return nullptr;
  if ((node->flags & (EXPR_COLUMN_REF | EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0 || node->operand_count == 0 ||
      expr_is_shared_constant(node) || is_conditional(node)) {
    // Leaves, constants and conditionals (whose predicate belongs to the statement) are
    // used as they are: a copy of their value would read the same inputs.
    return node;
  }
  ExprNode* copy = b->new_node(node->operand_count);
  if (copy == nullptr) return nullptr;
  copy->type = node->type;
  constexpr uint32_t kCopied = EXPR_EVALUATED | EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF | 0x4000 | 0x8000 |
                               0x10000 | 0x20000 | 0x40000 | 0x200000 | EXPR_HAS_SOURCE;
  // The copy starts unevaluated and NULL. Its own builder mark is kept, since it tells how this
  // node was allocated, not what it computes.
  copy->flags = (copy->flags & EXPR_BUILDER_MARK) | (node->flags & kCopied & ~EXPR_EVALUATED) | EXPR_NULL;
  copy->routine = node->routine;
  copy->source = node->source;
  copy->value_origin = node->value_origin;
  copy->plan_object = node->plan_object;
  for (uint32_t i = 0; i < node->operand_count; ++i) {
    ExprOperandPair* from = expr_pair(node, i);
    ExprOperandPair* to = expr_pair(copy, i);
    to->link = EXPR_NO_VALUE_LINK;
    to->operand = xlate_copy_expression(b, from->operand);
  }
  return b->finish_node(copy);
}

// ---- xlate_node ----------------------------------------------------------------------------

namespace {

// Works on one parse node. Operands go back through xlate_node instead of dispatch, so that
// parentheses, existing translations, error reports and type recording are handled at each level.
struct Xlator {
  ExprBuilder* b;
  XlateContext* ctx;
  int depth = 0;

  ExprNode* child(ParseNode* n) { return xlate_node(b, n); }
  ParseNode* op(ParseNode* n, int i) { return reinterpret_cast<OperatorNode*>(n)->operand[i]; }

  ExprNode* binary(const OperatorSpec* operation, ParseNode* n) {
    ExprNode* l = child(op(n, 0));
    ExprNode* r = child(op(n, 1));
    if (err_pending()) return nullptr;
    // Two untyped NULLs give no type to choose an operator by, so the result is the NULL itself. A
    // single one first takes the type of the other operand.
    if (is_untyped_null(l) && is_untyped_null(r)) return l;
    if (is_untyped_null(l)) l = xlate_convert(b, l, op_type_code(r));
    if (is_untyped_null(r)) r = xlate_convert(b, r, op_type_code(l));
    if (l == nullptr || r == nullptr) return nullptr;
    return b->new_binary_operator(operation, l, r);
  }

  ExprNode* call(const char* name, ExprNode** ops, uint32_t n) {
    const int32_t number = xlate_builtin_number(name);
    // An unknown name gives null without an error; xlate_node then reports the expression as
    // having no matching operator.
    if (number < 0) return nullptr;
    return bif_build_call(b, uint32_t(number), ops, n, false);
  }

  ExprNode* concat(ExprNode** ops, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      ops[i] = xlate_convert(b, ops[i], TYPE_STRING);
      if (ops[i] == nullptr) return nullptr;
    }
    ExprNode* node = b->new_node(n);
    if (node == nullptr) return nullptr;
    val_init_type(&node->type, TYPE_STRING, 0);
    uint32_t length = 0;
    bool constant = true;
    for (uint32_t i = 0; i < n; ++i) {
      expr_pair(node, i)->operand = ops[i];
      length += ops[i]->type.param;
      if ((ops[i]->flags & EXPR_CONSTANT) == 0) constant = false;
    }
    // The declared length is the sum of the operands' lengths, capped at the largest string:
    // 20,000 and 20,000 give 32,767.
    node->type.param = uint16_t(length > 32767 ? 32767 : length);
    node->operand_count = n;
    node->routine = val_concat;
    node->flags &= ~EXPR_NULL;
    node->flags |= EXPR_NULL_TOLERANT;
    // The result may be folded only if each operand is a constant; one column among them is enough
    // to prevent it.
    if (constant) node->flags |= EXPR_CONSTANT;
    return b->finish_and_fold(node);
  }

  ExprNode* concat_chain(ParseNode* n) {
    // a || b || c is a left-nested chain of kind 37: flatten it into one node.
    ParseNode* items[64];
    uint32_t count = 0;
    ParseNode* cur = n;
    ParseNode* rights[64];
    uint32_t nr = 0;
    // The walk goes down the left side and meets the right operands last to first: for a || b || c
    // it collects c, then b, and stops at a. At most 63 are taken, so with the leftmost item the
    // arrays of 64 suffice; what remains of a longer chain becomes the first item and is flattened
    // by its own call.
    while (cur->kind == PN_CONCAT && nr < 63) {
      rights[nr++] = op(cur, 1);
      cur = op(cur, 0);
      while (cur->kind == PN_PAREN) cur = op(cur, 0);
    }
    items[count++] = cur;
    while (nr > 0) items[count++] = rights[--nr];
    ExprNode* ops[64];
    for (uint32_t i = 0; i < count; ++i) {
      ops[i] = child(items[i]);
      if (err_pending()) return nullptr;
    }
    return concat(ops, count);
  }

  ExprNode* text_literal(ParseNode* n) {
    auto* t = reinterpret_cast<TextNode*>(n);
    ExprNode* v;
    if (t->length < XLATE_SHORT_TEXT_LIMIT) {
      v = b->new_fixchar_literal(reinterpret_cast<const uint8_t*>(t->text), t->length);
    } else {
      v = xlate_make_string_constant(b, reinterpret_cast<const uint8_t*>(t->text), t->length);
      // The long form comes from xlate_make_bytes_constant unfinished, so it is finished here.
      if (v != nullptr) v = b->finish_node(v);
    }
    if (v == nullptr || err_pending()) return nullptr;
    if (n->kind == PN_BINARY_TEXT) return xlate_convert(b, v, TYPE_BINARY);
    if (n->kind == PN_APPROX_TEXT) return xlate_convert(b, v, TYPE_DOUBLE);
    return v;
  }

  // A string literal longer than the scanner's token: its pieces joined into one constant.
  ExprNode* piece_literal(ParseNode* n) {
    size_t total = 0;
    for (auto* p = reinterpret_cast<TextPiece*>(n); p != nullptr; p = p->next) total += p->length;
    // The joined length is passed on as 32 bits, so a larger total is refused before any bytes are
    // copied.
    if (total > UINT32_MAX - 1) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    std::string bytes;
    bytes.reserve(total);
    for (auto* p = reinterpret_cast<TextPiece*>(n); p != nullptr; p = p->next) bytes.append(p->text, p->length);
    ExprNode* v = xlate_make_string_constant(b, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(total));
    if (v != nullptr && !err_pending()) v = b->finish_node(v);
    return err_pending() ? nullptr : v;
  }

  ExprNode* integer_literal(int64_t value) {
    // The smallest fitting type is chosen: 32767 is a SMALLINT, 32768 an INT. The negation below
    // has to make up for this at the lower bound.
    if (value >= -32768 && value <= 32767) return b->new_literal_int(int32_t(value), TYPE_SMALLINT, 0);
    return b->new_literal_int(int32_t(value), TYPE_INT, 0);
  }

  ExprNode* negate(ParseNode* n) {
    ExprNode* v = child(op(n, 0));
    if (err_pending()) return nullptr;
    // The text -32768 arrives as the negation of 32768, which was typed INT because it does not
    // fit a SMALLINT. The negated value does fit, so it becomes a SMALLINT literal.
    if (op_type_code(v) == TYPE_INT && (v->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0 &&
        (v->flags & EXPR_NULL) == 0 && v->value.i32 == 32768) {
      return b->new_literal_int(-32768, TYPE_SMALLINT, 0);
    }
    if (is_untyped_null(v)) return v;
    // Other values are negated as 0 - v, so the result type follows the rules of subtraction.
    ExprNode* zero = b->new_literal_int(0, TYPE_SMALLINT, 0);
    if (err_pending()) return nullptr;
    return b->new_binary_operator(&g_op_subtract, zero, v);
  }

  ExprNode* cast(ParseNode* n) {
    ExprNode* v = child(op(n, 0));
    if (err_pending()) return nullptr;
    const int code = n->type_word & 0x3FFF;
    if (code == 0) return v;
    TypeRef target;
    val_init_type(&target, code, 0);
    // A parameter of 0 means that the cast named no length or precision; the type's initial one
    // then stays.
    if (n->type_param != 0) target.param = n->type_param;
    if (is_untyped_null(v)) {
      ExprNode* nn = b->new_null(code);
      if (nn == nullptr || err_pending()) return nullptr;
      // The NULL takes the whole target type, including length or precision, not just the code.
      nn->type = target;
      nn->flags |= EXPR_CONSTANT;
      return b->finish_node(nn);
    }
    ExprNode* r = b->convert_to_typeref(v, &target, 0, false);
    return err_pending() ? nullptr : r;
  }

  // Builds nested conditionals, each holding the rest of the chain as its second value: WHEN p
  // THEN a WHEN q THEN b ELSE c becomes p ? a : (q ? b : c). Without an ELSE the innermost value
  // is the untyped NULL, which takes the type of the last THEN.
  ExprNode* searched_case(ParseNode* when, ParseNode* else_node) {
    // Chain of kind-46 nodes: condition, result, next WHEN.
    if (when == nullptr) return else_node != nullptr ? child(else_node) : nul(ctx);
    PredicateNode* p = xlate_condition(b, op(when, 0));
    ExprNode* t = child(op(when, 1));
    if (err_pending()) return nullptr;
    ExprNode* rest = searched_case(op(when, 2), else_node);
    if (err_pending() || rest == nullptr) return nullptr;
    return xlate_conditional_node(b, t, rest, p, true);
  }

  ExprNode* simple_case(ParseNode* n) {
    ParseNode* inner = op(n, 1);  // kind 44: first WHEN, ELSE
    // The subject is translated once, and the same node goes into the comparison of each WHEN.
    ExprNode* subject = child(op(n, 0));
    if (err_pending()) return nullptr;
    return simple_level(subject, op(inner, 0), op(inner, 1));
  }

  ExprNode* simple_level(ExprNode* subject, ParseNode* when, ParseNode* else_node) {
    if (when == nullptr) return else_node != nullptr ? child(else_node) : nul(ctx);
    ExprNode* w = child(op(when, 0));
    if (err_pending()) return nullptr;
    PredicateNode* p = xlate_comparison_nodes(b, subject, w, CMP_KIND_EQ);
    if (p == nullptr) return nullptr;
    ExprNode* t = child(op(when, 1));
    if (err_pending()) return nullptr;
    ExprNode* rest = simple_level(subject, op(when, 2), else_node);
    if (err_pending() || rest == nullptr) return nullptr;
    return xlate_conditional_node(b, t, rest, p, true);
  }

  // The lookup form of a simple CASE: [subject, WHEN values...] gives the position of the
  // first equal value (n + 1 when none), and argn(position, THEN values..., ELSE) the result.
  ExprNode* case_lookup(ParseNode* n) {
    // Null without an error means that the lookup form does not fit and the caller should build
    // the nested form. For WHEN 10 THEN 'a' WHEN 20 THEN 'b' ELSE 'c', a subject of 20 has
    // position 2 and argn picks 'b'; a subject of 30 has position 3, which is the ELSE.
    ParseNode* inner = op(n, 1);
    uint32_t count = 0;
    int literal_kind = 0;
    for (ParseNode* w = op(inner, 0); w != nullptr; w = op(w, 2)) {
      ParseNode* v = op(w, 0);
      if (literal_kind == 0) literal_kind = v->kind;
      // The WHEN values must all be integer literals or all string literals. This is checked on
      // the parse tree, before anything is translated, so a refusal here leaves no nodes behind.
      if (v->kind != literal_kind || (v->kind != PN_INTEGER && v->kind != PN_STRING_TEXT)) return nullptr;
      if (++count > XLATE_CASE_LOOKUP_LIMIT) return nullptr;
    }
    if (count == 0 || (ctx->statement_flags() & XLATE_STMT_NO_CASE_LOOKUP) != 0) return nullptr;
    ExprNode* subject = child(op(n, 0));
    if (err_pending()) return nullptr;
    const bool ints = literal_kind == PN_INTEGER;
    // Integer values need a subject of exactly type INT, and texts need a string; other subjects
    // go to the nested form with its ordinary comparison rules.
    if (ints ? !has_class(subject, TYPE_CLASS_NUMERIC) || op_type_code(subject) != TYPE_INT
             : !has_class(subject, TYPE_CLASS_STRING)) {
      return nullptr;
    }
    // Two more than the WHEN count: `results` holds the position, the THEN values and the ELSE.
    // `values` needs one less, the subject and the WHEN values.
    auto* values = static_cast<ExprNode**>(heap_alloc(ctx->scope(), HEAP_TAG_GENERIC, sizeof(ExprNode*) * (count + 2)));
    auto* results = static_cast<ExprNode**>(heap_alloc(ctx->scope(), HEAP_TAG_GENERIC, sizeof(ExprNode*) * (count + 2)));
    ExprNode* answer = nullptr;
    if (values != nullptr && results != nullptr) {
      uint32_t i = 0;
      values[0] = subject;
      for (ParseNode* w = op(inner, 0); w != nullptr; w = op(w, 2)) {
        ++i;
        values[i] = child(op(w, 0));
        results[i] = child(op(w, 1));
      }
      results[count + 1] = op(inner, 1) != nullptr ? child(op(inner, 1)) : nul(ctx);
      if (!err_pending()) {
        ExprNode* position = case_position(values, count + 1);
        if (position != nullptr) {
          results[0] = position;
          answer = call("argn", results, count + 2);
        }
      }
    }
    heap_free(values);
    heap_free(results);
    return err_pending() ? nullptr : answer;
  }

  ExprNode* case_position(ExprNode** values, uint32_t n) {
    const int code = op_type_code(values[0]);
    for (uint32_t i = 1; i < n; ++i) {
      // The WHEN values take the subject's type because xlate_eval_case_position compares raw
      // values with the subject's descriptor alone.
      values[i] = xlate_convert(b, values[i], code);
      if (values[i] == nullptr) return nullptr;
    }
    ExprNode* node = b->new_node(n);
    if (node == nullptr) return nullptr;
    for (uint32_t i = 0; i < n; ++i) expr_pair(node, i)->operand = values[i];
    node->operand_count = n;
    val_init_type(&node->type, TYPE_INT, 0);
    node->routine = xlate_eval_case_position;
    node->flags &= ~EXPR_NULL;
    node->flags |= EXPR_NULL_TOLERANT;
    return b->finish_and_fold(node);
  }

  // An aggregate's DISTINCT stands as a wrapper (kind 38) around its argument, which
  // translates to the argument itself; the call's flag 0x1 only says that the function is
  // an aggregate.
  static bool has_distinct_argument(const FunctionCallNode* c) {
    for (ListCell* a = c->arguments; a != nullptr; a = a->next) {
      if (a->element != LIST_NOTHING && a->element != nullptr && static_cast<ParseNode*>(a->element)->kind == PN_DISTINCT) {
        return true;
      }
    }
    return false;
  }

  ExprNode* builtin_call(ParseNode* n) {
    auto* c = reinterpret_cast<FunctionCallNode*>(n);
    const BuiltinFunctionSpec* row = bif_function_by_number(c->function_number);
    if (row == nullptr) return ctx->function_call(c);
    ExprNode* ops[64];
    uint32_t count = 0;
    for (ListCell* a = c->arguments; a != nullptr; a = a->next) {
      // More arguments than the array holds give null, which xlate_node reports as an expression
      // without a match.
      if (count == 64) return nullptr;
      if (a->element == LIST_NOTHING || a->element == nullptr) continue;
      auto* arg = static_cast<ParseNode*>(a->element);
      if (count == 0 && (c->call_flags & CALL_KEYWORD_FIRST_ARG) != 0 && arg->kind == PN_NAME) {
        // A date-part keyword (DATEADD(day, ...)): the parse matched it; the routines take
        // its unit as an integer.
        const int32_t unit = keyword_argument_date_unit(uint16_t(reinterpret_cast<NameNode*>(arg)->column_handle));
        if (unit == 0) {
          xlate_report_node_error(arg);
          return nullptr;
        }
        ops[count++] = b->new_literal_int(unit, TYPE_INT, 0);
      } else {
        ops[count++] = child(arg);
      }
      if (err_pending()) return nullptr;
    }
    // Untyped NULL arguments take the type the typed ones share (INT when none is typed):
    // the routines read every operand through its type.
    int code = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const int c2 = op_type_code(ops[i]);
      if (c2 != 0) code = code == 0 ? c2 : type_common_type(code, c2);
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (is_untyped_null(ops[i])) ops[i] = xlate_convert(b, ops[i], code != 0 ? code : TYPE_INT);
      if (ops[i] == nullptr) return nullptr;
    }
    // DISTINCT is passed on only for aggregates; around an argument of another function it has no
    // effect.
    const bool distinct = (row->flags & BIF_AGGREGATE) != 0 && has_distinct_argument(c);
    ExprNode* r = bif_build_call(b, c->function_number, ops, count, distinct);
    if (err_pending() || r == nullptr) return nullptr;
    // An aggregate belongs to a query block, so the finished call goes through the context, which
    // decides what node stands for it.
    if ((row->flags & BIF_AGGREGATE) != 0) return ctx->aggregate_call(c, r);
    return r;
  }

  ExprNode* niladic(const char* name, int convert_to) {
    ExprNode* r = call(name, nullptr, 0);
    if (r == nullptr || err_pending()) return nullptr;
    return convert_to != 0 ? xlate_convert(b, r, convert_to) : r;
  }

  // Null without an error means that the kind has no translation or a lookup found nothing;
  // xlate_node turns either into an error that shows the expression.
  ExprNode* dispatch(ParseNode* n) {
    switch (n->kind) {
      case PN_ADD: {
        ExprNode* l = child(op(n, 0));
        ExprNode* r = child(op(n, 1));
        if (err_pending()) return nullptr;
        // Plus joins two strings, but only if neither type also counts as numeric; such types go
        // to the addition operator.
        if (has_class(l, TYPE_CLASS_STRING) && has_class(r, TYPE_CLASS_STRING) &&
            !has_class(l, TYPE_CLASS_NUMERIC) && !has_class(r, TYPE_CLASS_NUMERIC)) {
          ExprNode* ops[2] = {l, r};
          return concat(ops, 2);
        }
        // Unlike the other arithmetic operators, plus gives no type to an untyped NULL: NULL + 1
        // is the untyped NULL itself.
        if (is_untyped_null(l) || is_untyped_null(r)) return is_untyped_null(l) ? l : r;
        return b->new_binary_operator(&g_op_add, l, r);
      }
      case PN_SUBTRACT: return binary(&g_op_subtract, n);
      case PN_MULTIPLY: return binary(&g_op_multiply, n);
      case PN_DIVIDE: return binary(&g_op_divide, n);
      case PN_BIT_AND: return binary(&g_op_bit_and, n);
      case PN_BIT_OR: return binary(&g_op_bit_or, n);
      case PN_BIT_XOR: return binary(&g_op_bit_xor, n);
      case PN_MODULO: {
        ExprNode* ops[2] = {child(op(n, 0)), child(op(n, 1))};
        if (err_pending()) return nullptr;
        return call("mod", ops, 2);
      }
      case PN_BIT_NOT: {
        ExprNode* v = child(op(n, 0));
        if (err_pending()) return nullptr;
        return b->new_unary_operator(&g_op_bit_not, v);
      }
      case PN_NEGATE: return negate(n);
      case PN_DISTINCT: return child(op(n, 0));  // an aggregate's DISTINCT argument
      case PN_CONCAT: return concat_chain(n);
      case PN_OLD_LEFT_OUTER:
      case PN_OLD_RIGHT_OUTER:
        err_set(ERR_OLD_OUTER_JOIN_IN_ON);
        return nullptr;
      case PN_BUILTIN_CALL: return builtin_call(n);
      case PN_FUNCTION_CALL: return ctx->function_call(reinterpret_cast<FunctionCallNode*>(n));
      case PN_LIST_FUNCTION: return child(op(n, 0));
      case PN_IF_EXPR: {
        PredicateNode* p = xlate_condition(b, op(n, 0));
        ExprNode* t = child(op(n, 1));
        ExprNode* f = op(n, 2) != nullptr ? child(op(n, 2)) : nul(ctx);
        if (err_pending()) return nullptr;
        return xlate_conditional_node(b, t, f, p);
      }
      case PN_CAST: return cast(n);
      case PN_SEARCHED_CASE: return searched_case(op(n, 0), op(n, 1));
      case PN_SIMPLE_CASE: {
        // A null answer may be a refusal or a failure. Only a refusal may go on to the nested
        // form, so the error is checked in between.
        if (ExprNode* r = case_lookup(n)) return r;
        if (err_pending()) return nullptr;
        return simple_case(n);
      }
      case PN_SELECT_ITEM: {
        // The context is asked first, so a select item already known to it is not translated a
        // second time. A new one is translated and then handed over to be recorded.
        if (ExprNode* r = ctx->select_item_lookup(n)) return r;
        if (err_pending()) return nullptr;
        ExprNode* v = child(op(n, 0));
        if (err_pending()) return nullptr;
        return ctx->select_item_create(n, v);
      }
      case PN_COLUMN_REF: return ctx->select_item_lookup(n);
      case PN_QUALIFIED_NAME: {
        auto* q = reinterpret_cast<QualifiedNameNode*>(n);
        if (q->equivalent == nullptr) return nullptr;
        return name_reference(q->equivalent);
      }
      case PN_COLUMN_WRAPPER: return ctx->column_wrapper(n);
      case PN_QUERY_SPEC:
      case PN_SET_OPERATION: return ctx->query_value(n);
      case PN_NAME: return name_reference(reinterpret_cast<NameNode*>(n));
      case PN_PARAMETER: {
        // A parameter node takes the type the binder gave the marker (an untyped node would
        // be read as a NULL constant).
        ExprNode* v = ctx->parameter_by_number(reinterpret_cast<ParameterNode*>(n)->number);
        const int code = int(n->type_word & 0x3FFF);
        if (v != nullptr && v->type.descriptor == nullptr && code != 0) {
          val_init_type(&v->type, code, 0);
          v->type.param = n->type_param;
        } else if (v != nullptr && code != 0 && v->routine != expr_eval_untyped_param && op_type_code(v) != code &&
                   !err_pending()) {
          // A client's value of another type than the one declared for the marker is
          // converted to it, and a value that cannot be converted is an error, not a NULL.
          if ((v->flags & EXPR_NULL) != 0) {
            ExprNode* typed = b->new_null(code);
            if (typed == nullptr || err_pending()) return nullptr;
            typed->flags |= EXPR_CONSTANT;
            return b->finish_node(typed);
          }
          ExprNode* converted = b->convert_to_type(v, code, false, 0);
          if (converted == nullptr || err_pending()) return nullptr;
          // The conversion is carried out now, so that a value that cannot be converted is
          // reported during translation.
          if ((converted->flags & EXPR_EVALUATED) == 0) expr_evaluate(converted);
          return err_pending() ? nullptr : converted;
        }
        return v;
      }
      case PN_DECIMAL: {
        auto* d = reinterpret_cast<DecimalNode*>(n);
        // The binder's precision word (precision low byte, scale high byte, as written).
        return b->new_literal_bytes(d->bytes, n->type_param, TYPE_DECIMAL_INTERNAL, 0);
      }
      case PN_INTEGER: return integer_literal(reinterpret_cast<IntegerNode*>(n)->value);
      case PN_HEX_TEXT: {
        auto* t = reinterpret_cast<TextNode*>(n);
        uint32_t v = 0;
        // The bytes are read with the most significant first: 01 02 gives 258. Four bytes FF give
        // -1 after the signed conversion and so become a SMALLINT.
        for (uint32_t i = 0; i < t->length; ++i) v = (v << 8) | uint8_t(t->text[i]);
        return integer_literal(int32_t(v));
      }
      case PN_BINARY_TEXT:
      case PN_APPROX_TEXT:
      case PN_STRING_TEXT: return text_literal(n);
      case PN_TEXT_PIECE: return piece_literal(n);
      case PN_NULL:
      case PN_CHECK: return nul(ctx);
      case PN_CURRENT_DATE: return niladic("today", 0);
      case PN_CURRENT_TIMESTAMP: return niladic("now", 0);
      case PN_CURRENT_TIME: return niladic("now", TYPE_TIME);
      case PN_CURRENT_UTC_TIMESTAMP: return niladic("utc_now", 0);
      default: return nullptr;
    }
  }

  // Tries the qualified lookup, then the unqualified one, then the last resort, and stops at the
  // first result or error. A qualified name that is not found also gets the unqualified lookup
  // unless its flag 0x4 forbids it, but the last resort is for names without a qualifier.
  ExprNode* name_reference(NameNode* name) {
    ExprNode* r = nullptr;
    if (name->qualifier != nullptr) r = ctx->column_qualified(name);
    if (r == nullptr && !err_pending() && (name->header.flags & 0x4) == 0) r = ctx->column_unqualified(name);
    if (r == nullptr && !err_pending() && name->qualifier == nullptr) r = ctx->column_last_resort(name);
    return r;
  }
};

// SQLSTATE 42W08 in its packed form.
constexpr uint32_t kPackedSqlstate42W08 = 0x040A7008;

bool pending_is_42w08() { return err_pending() && err_current_row()->sqlstate == kPackedSqlstate42W08; }

}  // namespace

void xlate_eval_case_position(ExprNode* node) {
  ExprNode* subject = expr_operand(expr_pair(node, 0));
  // With three WHEN values the node has four operands, so the default is 4, one past the last
  // WHEN. A NULL subject keeps this default, since NULL equals nothing.
  uint32_t position = node->operand_count;  // past the WHEN values: the ELSE
  if ((subject->flags & EXPR_NULL) == 0) {
    for (uint32_t i = 1; i < node->operand_count; ++i) {
      ExprNode* v = expr_operand(expr_pair(node, i));
      // NULL values are passed over, and of several equal values the first wins, as the WHEN order
      // demands.
      if ((v->flags & EXPR_NULL) == 0 && subject->type.descriptor->equal(&subject->value, &v->value) != 0) {
        position = i;
        break;
      }
    }
  }
  node->value.i32 = int32_t(position);
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// A failure normally yields the context's NULL node with an error pending, so that callers can go
// on reading the result. They must test err_pending(), because neither the pointer nor a NULL
// value tells a failure from a NULL in the statement.
ExprNode* xlate_node(ExprBuilder* builder, ParseNode* node) {
  XlateContext* ctx = xlate_context_of(builder);
  if (ctx == nullptr) {
    err_set(ERR_PRED_ALREADY_IN_JUNCTION);
    return nullptr;
  }
  if (node == nullptr) return ctx->null_node();
  for (int guard = 0; guard < 10000; ++guard) {
    if (node->kind == PN_PAREN) node = reinterpret_cast<OperatorNode*>(node)->operand[0];
    else break;
  }
  if (err_pending()) return ctx->null_node();
  // A parse node the context has already translated keeps its node, so the dispatch runs only for
  // new ones.
  ExprNode* result = ctx->existing_translation(node);
  if (result == nullptr) {
    if (err_pending()) return ctx->null_node();
    Xlator x{builder, ctx};
    result = x.dispatch(node);
    // This error is dropped so that the report below can replace it; xlate_report_node_error would
    // otherwise leave the pending one in place, without the text of the expression.
    if (pending_is_42w08()) {
      err_clear();
      result = nullptr;
    }
  }
  if (result == nullptr || err_pending()) {
    xlate_report_node_error(node);
    return ctx->null_node();
  }
  // The type is recorded only for a successful translation; after an error the parse node keeps
  // the type it had.
  xlate_record_result_type(builder, node, result);
  if ((node->flags & 0x80000000u) != 0) result->flags |= XLATE_NODE_COPIED_TOP_BIT;
  return result;
}
