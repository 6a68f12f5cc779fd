// Translation of bound parse trees into expression nodes.
//
// A bound statement reaches the engine as parse nodes (sql/parse_nodes.h). xlate_node turns
// an expression tree into ExprNodes built through the statement's ExprBuilder, whose
// context is an XlateContext: the statement's compile context (the QueryOptimizer, a
// procedure or a test). Search conditions met inside an expression (IF, searched CASE)
// go to the condition translator (optimizer/pred_translate.h).
//
// Everything one statement's translation creates is recorded in its XlateScope, which
// shares equal sub-expressions and equal constants between uses, keeps a recycle list of
// small nodes and releases everything in one call.
//
// Failure: translation never fails without a result. A node that cannot be built is
// reported once (error 391 with the node's SQL text) and replaced by the untyped NULL
// node; while an error is pending no further node is translated and nothing more is
// reported, so the first error decides the statement.
//
// Thread-safety: a scope and a context belong to one statement and the task running it;
// nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "optimizer/predicate.h"
#include "values/expr_node.h"

struct ParseNode;
struct NameNode;
struct FunctionCallNode;
struct StatementRecord;
class Connection;
class XlateContext;

// ---- Node flags used by translation (besides those of values/expr_node.h) --------------------
inline constexpr uint32_t XLATE_NODE_COPIED_TOP_BIT = 0x20000;    // the parse node's top flag bit
inline constexpr uint32_t XLATE_NODE_BLOCKS_LINKS = 0x40000;      // an operand carrying it blocks column links
inline constexpr uint32_t XLATE_NODE_REGISTERED = 0x4000000;      // registered (or recycled)
inline constexpr uint32_t XLATE_NODE_STATEMENT_LIFE = 0x8000000;  // lives as long as the statement
inline constexpr uint32_t XLATE_NODE_FRESH_NULL = 0x40000000;     // a fresh NULL node, never shared

// Flags of the statement the context translates for.
inline constexpr uint32_t XLATE_STMT_RECORD_TYPES = 0x2000;       // write result types into parse nodes
inline constexpr uint32_t XLATE_STMT_NO_CASE_LOOKUP = 0x80000;    // no lookup form for CASE; parameter LIKE ranges

// Constants are compared with the registered ones while at most this many are registered:
// the 256th distinct constant is still shared, later ones are registered uncompared.
inline constexpr uint32_t XLATE_SHARED_CONSTANT_LIMIT = 256;
// A text literal this long or longer becomes a long string constant.
inline constexpr uint32_t XLATE_SHORT_TEXT_LIMIT = 255;
// A simple CASE uses the lookup form with at most this many WHEN values.
inline constexpr uint32_t XLATE_CASE_LOOKUP_LIMIT = 99;

// Heap tags of translation's records.
inline constexpr uint32_t XLATE_SCOPE_HEAP_TAG = 208;
inline constexpr uint32_t XLATE_LINK_HEAP_TAG = 205;

// An expression whose value a lower plan node already computes as `column_node`.
struct XlateColumnLink {
  ExprNode* expression;
  ExprNode* column_node;
  void* column;
};

// An object the scope deletes at release (predicates, lists, caches).
struct XlateOwnedCell {
  XlateOwnedCell* next;
  OptElement* object;
};

// Everything that translation of one statement created.
struct XlateScope {
  ExprNode* nodes;            // registered non-constant nodes, through ExprNode::next
  ExprNode* kept_node;        // the last registered untyped NULL constant
  ExprNode* constants;        // registered constants
  ExprNode* statement_nodes;  // nodes registered with XLATE_NODE_STATEMENT_LIFE
  ExprNode* recycled;         // released nodes with at most 2 operand slots
  void* plain_blocks;         // blocks freed one by one at release (first word: next)
  XlateOwnedCell* owned;      // objects deleted at release
  void* subquery_caches;      // reserved for the sub-query result caches of execution
  uint32_t constant_count;
  XlateColumnLink* links;     // column links (XLATE_LINK_HEAP_TAG), grown by doubling
  uint32_t link_count;
  uint32_t link_capacity;
  uint32_t flags;             // bit 0: register from now on with XLATE_NODE_STATEMENT_LIFE
  const void* owner;          // the block near which the scope's records are allocated

  void init(const void* owner_block);
  void release();
};

// A scope near `owner` (heap tag 208), initialised; null when memory ran out.
XlateScope* xlate_scope_new(const void* owner);
// Releases and frees a scope of xlate_scope_new; null is ignored.
void xlate_scope_delete(XlateScope* scope);

void xlate_register_node(XlateScope* scope, ExprNode* node);
// The finish operation of translation: registers the node, or answers an equal node already
// registered (the new one is then recycled or freed).
ExprNode* xlate_share_node(XlateScope* scope, ExprNode* node);
// Two nodes compute the same value from the very same operands.
bool xlate_nodes_equal(const ExprNode* a, const ExprNode* b);
void xlate_recycle_node(XlateScope* scope, ExprNode* node);
void xlate_recycle_nodes(XlateScope* scope);
ExprNode* xlate_take_recycled_node(XlateScope* scope, uint32_t count);
bool xlate_add_owned_object(XlateScope* scope, OptElement* object);
// `size` bytes that live until the scope is released (values that constants borrow); null
// with error 417 when memory ran out.
void* xlate_plain_block(XlateScope* scope, size_t size);
void xlate_delete_owned_objects(XlateScope* scope);
// Frees the non-constant and constant lists except the kept node.
void xlate_free_node_lists(XlateScope* scope);
// False when memory ran out; a refused link (an operand that blocks links) answers true.
bool xlate_add_column_link(XlateScope* scope, ExprNode* expression, ExprNode* column_node, void* column);
// Invalidates every evaluated non-constant registered node (between executions).
void xlate_reset_evaluated_nodes(XlateScope* scope);

// ---- The compile context ---------------------------------------------------------------------

// What translation asks of the statement it translates for. The ExprContext and
// PredicateContext slots are answered over the scope; the translation slots default to
// "nothing here" (a missing node is then reported as error 391).
class XlateContext : public ExprContext, public PredicateContext {
 public:
  // `statement` is the StatementContext (or another non-null token: folding needs one);
  // `scope` is the statement's scope, which must outlive the context's use.
  XlateContext(void* statement, XlateScope* scope);
  ~XlateContext() override = default;
  XlateContext(const XlateContext&) = delete;
  XlateContext& operator=(const XlateContext&) = delete;

  ExprBuilder* builder() { return &builder_; }
  XlateScope* scope() const { return scope_; }

  // ExprContext
  void* statement() override { return statement_; }
  void* node_heap() override { return scope_; }
  void* stream_owner() override { return connection(); }
  void register_column_node(ExprNode* node) override { xlate_register_node(scope_, node); }
  ExprNode* register_aggregate(ExprNode* node) override;
  ExprNode* error_result() override { return null_node(); }
  void* aux_object() override { return nullptr; }
  void release_nodes() override {}
  ExprNode* recycled_node(uint32_t count) override { return xlate_take_recycled_node(scope_, count); }
  void flags_changed(uint32_t) override {}
  ExprNode* finish_node(ExprNode* node) override { return xlate_share_node(scope_, node); }

  // PredicateContext
  void* predicate_heap() override { return scope_; }
  void finish_predicate(PredicateNode* predicate) override;
  ExprNode* copy_expression(ExprNode* node) override;

  // ---- translation slots ----
  // The statement's flags (XLATE_STMT_*).
  virtual uint32_t statement_flags() { return 0; }
  // The connection whose task's errors decide; the task's connection by default.
  virtual Connection* connection();
  // The untyped NULL node (registered, shared).
  virtual ExprNode* null_node();
  // A NULL node never shared (builder flag 1, node flag 0x40000000).
  ExprNode* fresh_null_node();
  // A node already standing for this parse node, or null.
  virtual ExprNode* existing_translation(const ParseNode*) { return nullptr; }
  // Query expressions used as values (parse kinds 60, 61).
  virtual ExprNode* query_value(ParseNode*) { return nullptr; }
  // Column references (kind 83): with a qualifier, without one, and the last resort.
  virtual ExprNode* column_qualified(NameNode*) { return nullptr; }
  virtual ExprNode* column_unqualified(NameNode*) { return nullptr; }
  virtual ExprNode* column_last_resort(NameNode*) { return nullptr; }
  // Kind 49, a column wrapper.
  virtual ExprNode* column_wrapper(ParseNode*) { return nullptr; }
  // A host parameter (kind 86) by number.
  virtual ExprNode* parameter_by_number(int16_t number);
  // The predicate of a sub-query condition (EXISTS, quantified comparisons), or null.
  virtual PredicateNode* predicate_of(ParseNode*) { return nullptr; }
  // Select-item references (kinds 47, 84): lookup, then creation from the translated child.
  virtual ExprNode* select_item_lookup(ParseNode*) { return nullptr; }
  virtual ExprNode* select_item_create(ParseNode*, ExprNode* translated) { return translated; }
  // A call of a user-defined function (kind 40 and calls the built-in table does not hold).
  virtual ExprNode* function_call(FunctionCallNode*);
  // An aggregate call (the built-in row says so), over its translated arguments: the node
  // through which the grouped block delivers it.
  virtual ExprNode* aggregate_call(FunctionCallNode*, ExprNode* aggregate) { return aggregate; }
  // Condition support of the SQL front end: the user-written estimate expression of a
  // condition, and whether an operand can never be NULL.
  virtual ParseNode* user_estimate_of(ParseNode*) { return nullptr; }
  virtual bool operand_never_null(ParseNode*) { return false; }
  // Built-in option 90 (user-written selectivities): 0 ignore, 1 use, 3 only over fixed estimates.
  virtual uint32_t user_estimate_option() { return 1; }
  // Strip-conversions flag of the database's collation.
  virtual bool strip_conversions() { return false; }
  // Bit 0 of the current database's attribute byte: LIKE prefixes give a strict lower bound.
  virtual bool like_strict_lower_bound() { return false; }
  // Error 151 for an operation this context does not offer; answers null.
  ExprNode* unsupported();
  // The statement whose host-parameter values (StatementRecord::parameter_values) the
  // default parameter_by_number answers; without one every marker is missing (372).
  void set_parameter_statement(const StatementRecord* statement) { parameter_statement_ = statement; }

 protected:
  const StatementRecord* parameter_statement_ = nullptr;
  void* statement_;
  XlateScope* scope_;
  ExprBuilder builder_;
};

// ---- Translation -----------------------------------------------------------------------------

// The value of host parameter `number` of the execution under way, as a constant of the
// builder (a copy of StatementRecord::parameter_values[number]). Null without the error when
// the statement carries no values; null with error 372 when this marker has none.
ExprNode* xlate_parameter_value(ExprBuilder* builder, const StatementRecord* statement, int16_t number);

// Translates an expression; on failure the NULL node, with the task holding the error.
ExprNode* xlate_node(ExprBuilder* builder, ParseNode* node);
// Reports error 391 with the SQL text of the parse node, unless an error is pending.
void xlate_report_node_error(ParseNode* node);
// Writes the node's type into the parse node (statement flag XLATE_STMT_RECORD_TYPES).
void xlate_record_result_type(ExprBuilder* builder, ParseNode* parse, ExprNode* node);
// A TYPE_STRING constant over a copy of the bytes (a long string constant); not finished.
ExprNode* xlate_make_string_constant(ExprBuilder* builder, const uint8_t* bytes, uint32_t length);
// The same for any string-class type code.
ExprNode* xlate_make_bytes_constant(ExprBuilder* builder, const uint8_t* bytes, uint32_t length, int type_code);
// IF: the common type of both values, operand 1 when the predicate is true, 2 when false,
// NULL when unknown (`case_form`: unknown gives operand 2, as CASE wants).
ExprNode* xlate_conditional_node(ExprBuilder* builder, ExprNode* if_true, ExprNode* if_false,
                                 PredicateNode* predicate, bool case_form = false);
// SMALLINT flags of conditions (1 / 0 / NULL for the predicate itself).
ExprNode* xlate_predicate_flag(ExprBuilder* builder, PredicateNode* predicate);
ExprNode* xlate_condition_true_flag(ExprBuilder* builder, ParseNode* condition);
ExprNode* xlate_condition_not_false_flag(ExprBuilder* builder, ParseNode* condition);
// A copy of an expression for a second use (shares leaves and constants).
ExprNode* xlate_copy_expression(ExprBuilder* builder, ExprNode* node);
// The context of a builder made by an XlateContext (null for other builders).
XlateContext* xlate_context_of(ExprBuilder* builder);
// The number of a built-in function row by its (internal) name; -1 when there is none.
int32_t xlate_builtin_number(const char* name);
// A value converted to a type code (implicitly); the untyped NULL becomes a typed NULL
// constant. Null with the error pending when the conversion failed.
ExprNode* xlate_convert(ExprBuilder* builder, ExprNode* node, int type_code);
// The routine of a simple CASE's lookup node: the position (1-based) of the first WHEN
// value equal to operand 0, or the operand count (the ELSE) when none is.
void xlate_eval_case_position(ExprNode* node);

