// The statement heap of a connection and its compilation contexts. See statement_heap.h.
#include "statements/statement_heap.h"

#include <bitset>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "exec/optimizer_entries.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "optimizer/predicate_classes.h"
#include "runtime/connection_flags.h"
#include "runtime/connection_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "statements/statement_execution.h"
#include "values/expr_node_relocation.h"
#include "values/value_buffer.h"
#include "values/operator_environment.h"

namespace {

// Stands in while no services are installed, so g_heap_services is never null and slot_of can call
// through it without a test.
StatementHeapServices g_unavailable_heap_services;
StatementHeapServices* g_heap_services = &g_unavailable_heap_services;

// Error 58: a procedure statement's tables do not bind.
constexpr uint32_t ERR_PROCEDURE_TABLES = 58;
// Error 375: a query run for one value gave a second row.
constexpr uint32_t ERR_QUERY_VALUE_MANY_ROWS = 375;

// ---- Relocation data ---------------------------------------------------------------------------

// Tags whose records may be in a statement heap with every pointer field known: the records
// of this module, what they hold, and what the runtime relocates itself.
std::bitset<65536> g_known_tags;
std::mutex g_known_tags_mutex;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Byte offsets of the scope's pointer fields, ended by HEAP_RELOC_END. A heap that was paged out
// may come back at another address, so a pointer field added to StatementScope needs an entry here
// too, or it would keep its old value.
const HeapRelocOffset SCOPE_OFFSETS[] = {
    offsetof(StatementScope, positional_groups), offsetof(StatementScope, variables),
    offsetof(StatementScope, free_variable_nodes), offsetof(StatementScope, procedure_context),
    offsetof(StatementScope, scope_context), offsetof(StatementScope, record_scopes),
    offsetof(StatementScope, trigger_firing), offsetof(StatementScope, reserved),
    offsetof(StatementScope, java_record), HEAP_RELOC_END};

// ExprBuilder is standard layout: its context pointer is its first member.
static_assert(std::is_standard_layout_v<ExprBuilder>);
// The single offset 0 holds only while the context pointer is the builder's first member, which
// the standard-layout assertion above helps to keep true.
const HeapRelocOffset BUILDER_OFFSETS[] = {0, HEAP_RELOC_END};

const HeapRelocOffset XLATE_SCOPE_OFFSETS[] = {
    offsetof(XlateScope, nodes), offsetof(XlateScope, kept_node), offsetof(XlateScope, constants),
    offsetof(XlateScope, statement_nodes), offsetof(XlateScope, recycled), offsetof(XlateScope, plain_blocks),
    offsetof(XlateScope, owned), offsetof(XlateScope, subquery_caches), offsetof(XlateScope, links),
    offsetof(XlateScope, owner), HEAP_RELOC_END};

constexpr size_t SC_API = offsetof(StatementContext, api);
// Embedded structures contribute the sum of two offsets, their own and that of the field inside
// them. bindings takes two entries because two adjacent pointers are adjusted there, the second
// found sizeof(void*) after the first.
const HeapRelocOffset STATEMENT_CONTEXT_OFFSETS[] = {
    offsetof(StatementContext, parameters) + offsetof(NodeList, first),
    offsetof(StatementContext, parameters) + offsetof(NodeList, last),
    offsetof(StatementContext, connection),
    offsetof(StatementContext, provider_parts),
    offsetof(StatementContext, bindings),
    offsetof(StatementContext, bindings) + sizeof(void*),
    offsetof(StatementContext, named_entries),
    offsetof(StatementContext, tables),
    offsetof(StatementContext, converted) + offsetof(ConvertedValueCache, value),
    SC_API + offsetof(StatementApi, context),
    SC_API + offsetof(StatementApi, transfer),
    SC_API + offsetof(StatementApi, provider),
    SC_API + offsetof(StatementApi, tables),
    SC_API + offsetof(StatementApi, result),
    offsetof(StatementContext, sub_statements),
    offsetof(StatementContext, sub_statement_heap),
    offsetof(StatementContext, plan_builder),
    offsetof(StatementContext, cursor),
    offsetof(StatementContext, direct_cursor),
    offsetof(StatementContext, expr_builder),
    offsetof(StatementContext, cursor_auxiliary),
    offsetof(StatementContext, capture_writer),
    HEAP_RELOC_END};

const HeapRelocOffset NAMED_ENTRY_OFFSETS[] = {offsetof(NamedEntry, next), offsetof(NamedEntry, name),
                                               offsetof(NamedEntry, expression), offsetof(NamedEntry, object),
                                               HEAP_RELOC_END};

const HeapRelocOffset TEXT_PIECE_OFFSETS[] = {offsetof(TextPiece, header) + offsetof(ParseNode, link),
                                              offsetof(TextPiece, next), offsetof(TextPiece, last), HEAP_RELOC_END};
#pragma GCC diagnostic pop

// The first block of a long text of kind 92 and a piece share the layout this module reads.
static_assert(offsetof(TextNode, length) == offsetof(TextPiece, length));
// scope_long_value_from_chunks is handed either layout as a TextPiece and reads length and text
// through it, so both offsets must agree.
static_assert(offsetof(TextNode, text) == offsetof(TextPiece, text));

// ---- Connection slots ------------------------------------------------------------------------


StatementHeapSlot* slot_of(Connection* connection) {
  if (connection == nullptr) return nullptr;
  return g_heap_services->slot(connection);
}

// Valid only while the heap is in memory. The slot keeps the address of the scope record, not of
// the heap's first page, from the moment scope_create_statement_heap has stored it.
StatementScope* scope_in(StatementHeapSlot* slot) { return reinterpret_cast<StatementScope*>(slot->ref.heap); }

// The first constant is the mask and the second the new value, so the connection's other flag bits
// stay as they are.
void set_resident(Connection* connection, bool resident) {
  conn_exchange_flag_bits(connection, CONN_FLAG_HEAP_RESIDENT, resident ? CONN_FLAG_HEAP_RESIDENT : 0);
}
bool is_resident(Connection* connection) { return (conn_flags_word(connection) & CONN_FLAG_HEAP_RESIDENT) != 0; }

// ---- Contexts ----------------------------------------------------------------------------------

// A compilation context in the heap: the context, its translation scope and its builder.
// Null when memory ran out (417 raised, nothing left allocated).
StatementExprContext* new_context(StatementScope* scope, void* owner_data, bool transient) {
  // All three blocks are requested before the single check below, so one failure gives back
  // whichever of the others were obtained.
  void* block = heap_alloc(scope, HEAP_TAG_STATEMENT_EXPR_CONTEXT, sizeof(StatementExprContext));
  auto* xs = static_cast<XlateScope*>(heap_alloc(scope, HEAP_TAG_XLATE_SCOPE, sizeof(XlateScope)));
  void* builder_block = heap_alloc(scope, HEAP_TAG_PLAN_EXPR_BUILDER, sizeof(ExprBuilder));
  if (block == nullptr || xs == nullptr || builder_block == nullptr) {
    heap_free(block);
    heap_free(xs);
    heap_free(builder_block);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  xs->init(scope);
  // Contexts opened for a compilation are transient; the heap's own context, made by
  // build_scope_context, is not, since its nodes live as long as the heap.
  if (transient) {
    xs->flags |= XLATE_TRANSIENT;
  } else {
    xs->flags &= ~XLATE_TRANSIENT;
  }
  // Both objects are built in heap blocks, so they are ended by an explicit destructor call and
  // heap_free, never by delete.
  auto* context = new (block) StatementExprContext(scope, xs, owner_data);
  auto* builder = new (builder_block) ExprBuilder(context);
  // On failure the context's destructor already releases and frees the translation scope, so only
  // the context's and the builder's blocks are left to free here. Freeing xs as well would free it
  // twice.
  if (!context->bind_builder(builder)) {
    context->~StatementExprContext();
    heap_free(context);
    heap_free(builder_block);
    return nullptr;
  }
  return context;
}

// Releases the context's nodes, deletes it and frees its builder.
void delete_context(StatementExprContext* context) {
  if (context == nullptr) return;
  // Read before the destructor runs: the context is the only path to its builder block, and that
  // block is freed last.
  ExprBuilder* builder = context->heap_builder();
  context->release_nodes();
  context->~StatementExprContext();
  heap_free(context);
  heap_free(builder);
}

// The scope's statement context and the heap's own compilation context (nodes that live as
// long as the heap). False when memory ran out.
bool build_scope_context(StatementScope* scope) {
  // Two statement contexts come into being here: this one, held by the scope, and the one
  // new_context makes for the compilation context itself. Either both parts exist on return or
  // scope_context is null.
  scope->scope_context = sctx_create(scope, 1);
  if (scope->scope_context == nullptr) return false;
  StatementExprContext* context = new_context(scope, nullptr, false);
  if (context == nullptr) {
    sctx_destroy(scope->scope_context);
    scope->scope_context = nullptr;
    return false;
  }
  // The scope has no field for the compilation context. From here on it is reached only through
  // this builder pointer, which destroy_scope_context follows back.
  scope->scope_context->expr_builder = context->heap_builder();
  return true;
}

// The compilation context goes first because it is found through scope_context. Its builder
// pointer is then cleared, so that sctx_destroy does not meet a builder already freed.
void destroy_scope_context(StatementScope* scope) {
  if (scope->scope_context == nullptr) return;
  delete_context(scope_context_of(scope->scope_context->expr_builder));
  scope->scope_context->expr_builder = nullptr;
  sctx_destroy(scope->scope_context);
  scope->scope_context = nullptr;
}

// A sub-query run on its own for a compilation context: bound as a query of the connection,
// planned, opened, its rows moved through one at a time; everything it took goes with it.
class SubqueryRun {
 public:
  SubqueryRun() = default;
  SubqueryRun(const SubqueryRun&) = delete;
  SubqueryRun& operator=(const SubqueryRun&) = delete;
  // Undone in reverse order of open: the cursor is closed, the prepared statement destroyed, and
  // the bound record freed last, because the statement was prepared from it. This also cleans up
  // after an open that failed half way, as each member is null until its step succeeds.
  ~SubqueryRun() {
    if (context_ != nullptr) {
      sctx_close_cursor(context_);
      opt_destroy_statement(context_);
    }
    stmt_exec_free(bound_);
  }

  // False with the error pending when the query does not bind or plan.
  bool open(Connection* connection, ParseNode* query) {
    bound_ = stmt_exec_bind_query_node(connection, query);
    if (bound_ == nullptr) return false;
    context_ = opt_prepare_query_statement(nullptr, bound_);
    if (context_ == nullptr) return fail();
    // Filled in only when the preparation left it empty, so a connection it did set is kept.
    if (context_->connection == nullptr) context_->connection = connection;
    // A pending error counts as failure even if the optimiser returned a nonzero result.
    if (sctx_optimize(context_) == 0 || err_pending()) return fail();
    plan_ = static_cast<StatementPlan*>(context_->cursor);
    if (plan_ == nullptr) {
      service_unavailable("a query without a plan");
      return false;
    }
    return true;
  }

  // 1 on a row, 0 past the last, -1 on failure (error pending).
  int next() {
    // The nodes of the previous row are recycled before moving on, so what first_column returned
    // is good only until the next call. The first call has no row to recycle.
    if (moved_) plan_->recycle_row_nodes();
    int32_t not_moved = 0;
    const int r = plan_->move_relative(1, &not_moved);
    moved_ = true;
    // Result 3 is the end of the rows; 0 and 1 both count as a row. Anything else, or a pending
    // error, is a failure. fail() always returns false, so the conditional below always yields -1;
    // it is called for its effect of making sure an error is pending.
    if (r == 3) return 0;
    if ((r != 0 && r != 1) || err_pending()) return fail() ? 0 : -1;
    return 1;
  }

  // The first column of the row just moved to, evaluated; null with the error pending.
  ExprNode* first_column() {
    ResultColumn* column = plan_->result_columns();
    if (column == nullptr || column->expression == nullptr) {
      service_unavailable("a query without a column");
      return nullptr;
    }
    // Evaluation reports trouble through the error state, not through a result, hence the test
    // after it.
    expr_evaluate(column->expression);
    return err_pending() ? nullptr : column->expression;
  }

 private:
  static bool fail() {
    // An error already pending is more precise and is kept; the general one is raised only when a
    // step failed without saying why.
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }

  StatementRecord* bound_ = nullptr;
  StatementContext* context_ = nullptr;
  StatementPlan* plan_ = nullptr;
  bool moved_ = false;
};

// An evaluated value copied into a constant of the builder (its own copy: the plan that
// computed the source goes away); not finished. Null when memory ran out.
ExprNode* constant_copy(ExprBuilder* builder, ExprNode* source) {
  // The type is copied before the value because assign is called through the new node's own
  // descriptor. A source without a descriptor has no way to copy a value and becomes null, like
  // one flagged EXPR_NULL.
  ExprNode* node = builder->new_node(0);
  if (node == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->type = source->type;
  if ((source->flags & EXPR_NULL) != 0 || source->type.descriptor == nullptr) {
    node->flags |= EXPR_NULL;
  } else {
    node->flags &= ~EXPR_NULL;
    node->type.descriptor->assign(node, source);
    if (err_pending()) return nullptr;
  }
  node->flags |= EXPR_CONSTANT | EXPR_EVALUATED;
  return node;
}

// Called for each block visited by scope_heap_is_relocatable. The argument starts true and is only
// ever turned false, so a single unknown tag decides the answer.
int walk_known(void* block, void* argument) {
  const uint16_t tag = heap_block_tag(block);
  if (g_known_tags.test(tag)) return 1;
  *static_cast<bool*>(argument) = false;
  return 0;
}

}  // namespace

// ---- Services --------------------------------------------------------------------------------

StatementHeapSlot* StatementHeapServices::slot(Connection*) {
  service_unavailable("scope_heap_slot");
  return nullptr;
}

// Null puts the unavailable services back, so callers can uninstall theirs without leaving a
// dangling pointer.
void scope_set_heap_services(StatementHeapServices* services) {
  g_heap_services = services != nullptr ? services : &g_unavailable_heap_services;
}
StatementHeapServices* scope_heap_services() { return g_heap_services; }

// Both ranges include their ends: 14, 19, 30 and 36 answer true, while 20 and 29 fall outside and
// answer false.
bool scope_kind_is_predicate(int32_t kind) {
  switch (kind) {
    case 8: case 9: case 25: case 27: case 28: case 43:
      return true;
    default:
      return (kind >= 14 && kind <= 19) || (kind >= 30 && kind <= 36);
  }
}

// ---- StatementExprContext --------------------------------------------------------------------

StatementExprContext::StatementExprContext(StatementScope* heap, XlateScope* scope, void* owner_data)
    : XlateContext(nullptr, scope), heap_(heap), owner_data_(owner_data) {}

// The builder is not freed here. Its pointer is cleared before sctx_destroy because the block
// belongs to whoever destroys the context, which frees it afterwards (delete_context, or
// new_context on failure).
StatementExprContext::~StatementExprContext() {
  if (statement_context_ != nullptr) {
    statement_context_->expr_builder = nullptr;
    sctx_destroy(statement_context_);
    statement_context_ = nullptr;
  }
  if (scope_ != nullptr) {
    scope_->release();
    heap_free(scope_);
    scope_ = nullptr;
  }
}

// Drops the nodes but keeps the translation scope itself, which the destructor frees.
void StatementExprContext::release_nodes() {
  if (scope_ != nullptr) scope_->release();
}

// The builder is recorded even when sctx_create fails; statement_context_ then stays null and the
// destructor skips it. On success the new statement context is also the one the base class works
// with.
bool StatementExprContext::bind_builder(ExprBuilder* builder) {
  builder_block_ = builder;
  StatementContext* made = sctx_create(heap_, 1);
  if (made == nullptr) return false;
  made->expr_builder = builder;
  statement_context_ = made;
  statement_ = made;
  return true;
}

// Null has two meanings: the node is not a predicate, with no new error, or the translation failed
// with the error pending. A caller has to look at the error state to tell them apart.
ExprNode* StatementExprContext::predicate_value(ParseNode* node) {
  if (node == nullptr || !scope_kind_is_predicate(node->kind) || builder_block_ == nullptr) return nullptr;
  ExprNode* flag = xlate_condition_true_flag(builder_block_, node);
  if (flag == nullptr || err_pending()) return nullptr;
  return flag;
}

// Moves at most twice, the second time only to prove there is no further row. No row gives
// error_result with the old error state, one row gives its value as a constant, and two or more
// raise 375. Null means failure with the error pending.
ExprNode* StatementExprContext::query_value(ParseNode* query) {
  ExprBuilder* b = builder_block_ != nullptr ? builder_block_ : builder();
  ErrorState before;
  // Restored on the two good outcomes, so what the run leaves in the error state does not reach
  // the statement being compiled. The failure paths skip the restore, which is how their error
  // gets out.
  err_save_state(&before);
  SubqueryRun run;
  if (!run.open(connection(), query)) return nullptr;
  const int first = run.next();
  if (first < 0) return nullptr;
  if (first == 0) {
    // No row: the failed-build result, with the error state as it was.
    err_restore_state(&before);
    return b->error_result();
  }
  ExprNode* source = run.first_column();
  if (source == nullptr) return nullptr;
  // The copy must come before the second move, because next() recycles the nodes of the row the
  // source belongs to.
  ExprNode* value = constant_copy(b, source);
  if (value == nullptr) return nullptr;
  value = b->finish_node(value);
  const int second = run.next();
  if (second < 0) return nullptr;
  if (second > 0) {
    err_raise(ERR_QUERY_VALUE_MANY_ROWS);
    return b->error_result();
  }
  err_restore_state(&before);
  return value;
}

// Handles only PN_EXISTS, whose first operand is the query. One move settles the answer, so the
// query's other rows are not fetched and no column is evaluated.
PredicateNode* StatementExprContext::predicate_of(ParseNode* node) {
  if (node == nullptr || node->kind != PN_EXISTS) {
    unsupported();
    return nullptr;
  }
  ExprBuilder* b = builder_block_ != nullptr ? builder_block_ : builder();
  ErrorState before;
  err_save_state(&before);
  bool found = false;
  {
    // The inner block ends the run before the error state is restored, so anything closing the
    // cursor leaves there is dropped as well.
    SubqueryRun run;
    if (!run.open(connection(), reinterpret_cast<OperatorNode*>(node)->operand[0])) return nullptr;
    const int first = run.next();
    if (first < 0) return nullptr;
    found = first > 0;
  }
  // The test itself leaves no trace in the error state.
  err_restore_state(&before);
  // The outcome is fixed now as the literal 1 or 0, and the query is not run again when the
  // predicate is used.
  ExprNode* flag = b->new_literal_int(found ? 1 : 0, TYPE_INT, 0);
  if (flag == nullptr) return nullptr;
  return pred_new_constant(this, flag);
}

const HeapRelocOffset* StatementExprContext::relocation_offsets() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  // Pointers inherited from the base class are listed with the class's own, since one heap block
  // holds them all.
  static const HeapRelocOffset offsets[] = {
      offsetof(StatementExprContext, parameter_statement_),
      offsetof(StatementExprContext, statement_),
      offsetof(StatementExprContext, scope_),
      offsetof(StatementExprContext, builder_),  // the embedded builder's context pointer
      offsetof(StatementExprContext, heap_),
      offsetof(StatementExprContext, builder_block_),
      offsetof(StatementExprContext, statement_context_),
      offsetof(StatementExprContext, owner_data_),
      offsetof(StatementExprContext, procedure_statement_),
      HEAP_RELOC_END};
#pragma GCC diagnostic pop
  return offsets;
}

// Null for a null builder and also for a builder whose context is of another class.
// scope_compile_in_scope relies on that to choose plain translation, and delete_context ignores
// the null.
StatementExprContext* scope_context_of(ExprBuilder* builder) {
  return builder == nullptr ? nullptr : dynamic_cast<StatementExprContext*>(builder->context());
}

// ---- Relocation ------------------------------------------------------------------------------

void scope_register_heap_record(uint16_t tag) {
  std::lock_guard<std::mutex> hold(g_known_tags_mutex);
  g_known_tags.set(tag);
}

// Safe to call repeatedly, as the work is done once per process. scope_create_statement_heap calls
// it before making a heap, so the offsets are in place before any such heap can be paged out.
void scope_register_relocation() {
  static std::once_flag once;
  std::call_once(once, [] {
    expr_register_relocation();
    heap_set_relocation_offsets(HEAP_TAG_STATEMENT_SCOPE, SCOPE_OFFSETS);
    heap_set_relocation_offsets(HEAP_TAG_STATEMENT_EXPR_CONTEXT, StatementExprContext::relocation_offsets());
    heap_set_relocation_offsets(HEAP_TAG_XLATE_SCOPE, XLATE_SCOPE_OFFSETS);
    heap_set_relocation_offsets(HEAP_TAG_PLAN_EXPR_BUILDER, BUILDER_OFFSETS);
    heap_set_relocation_offsets(HEAP_TAG_STATEMENT_CONTEXT, STATEMENT_CONTEXT_OFFSETS);
    heap_set_relocation_offsets(HEAP_TAG_NAMED_ENTRY, NAMED_ENTRY_OFFSETS);
    heap_set_relocation_offsets(HEAP_TAG_TEXT_PIECE, TEXT_PIECE_OFFSETS);
    for (uint16_t tag : {HEAP_TAG_STATEMENT_SCOPE, HEAP_TAG_STATEMENT_EXPR_CONTEXT, HEAP_TAG_XLATE_SCOPE,
                         HEAP_TAG_PLAN_EXPR_BUILDER, HEAP_TAG_STATEMENT_CONTEXT, HEAP_TAG_NAMED_ENTRY,
                         HEAP_TAG_TEXT_PIECE, HEAP_TAG_EXPR_NODE,
                         // relocated by the runtime itself
                         HEAP_TAG_PAGE_DIRECTORY, HEAP_TAG_SAVED_BYTES,
                         // values of nodes: no pointer into the heap (a value buffer's own
                         // pointers lead to its table of operations and to C-heap records)
                         HEAP_TAG_VALUE_BUFFER, HEAP_TAG_DECIMAL_VALUE}) {
      scope_register_heap_record(tag);
    }
  });
}

// One block with an unregistered tag keeps the whole heap in memory, since its pointers could not
// be adjusted. A module that puts its own records in this heap must register their tag, and their
// offsets if they hold pointers.
bool scope_heap_is_relocatable(StatementScope* scope) {
  if (scope == nullptr) return true;
  bool known = true;
  heap_walk(scope, walk_known, &known);
  return known;
}

// ---- The heap --------------------------------------------------------------------------------

StatementScope* scope_create_statement_heap(Connection* connection) {
  StatementHeapSlot* slot = slot_of(connection);
  if (slot == nullptr) return nullptr;
  scope_register_relocation();
  heap_create_for(&slot->ref, HEAP_PAGE_FILE);
  // At this point the slot names the heap's first page. It is used once, to allocate the scope,
  // and then replaced by the scope's address.
  void* first_page = reinterpret_cast<void*>(slot->ref.heap);
  auto* scope = static_cast<StatementScope*>(heap_alloc(first_page, HEAP_TAG_STATEMENT_SCOPE, sizeof(StatementScope)));
  if (scope == nullptr) {
    EngineHeap* h = heap_of(first_page);
    heap_destroy(&h);
    slot->ref.heap = 0;
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  slot->ref.heap = reinterpret_cast<uintptr_t>(scope);
  // Creation counts as the first entry, which is why scope_statement_heap returns a new heap
  // directly without adding one.
  slot->nesting = 1;
  // Must precede build_scope_context, which fills in scope_context; the other pointers have to
  // start null because the closing routines test them.
  std::memset(static_cast<void*>(scope), 0, sizeof *scope);
  if (!build_scope_context(scope)) {
    EngineHeap* h = heap_of(scope);
    heap_destroy(&h);
    slot->ref.heap = 0;
    slot->nesting = 0;
    return nullptr;
  }
  set_resident(connection, false);
  return scope;
}

// Each successful call needs one scope_statement_heap_leave. Only an entry at nesting 0 can create
// the heap or read it back, so nested entries see it at an unchanged address. Pointers kept from
// before the last outermost leave may be stale, as paging can move the heap.
StatementScope* scope_statement_heap() {
  Connection* connection = op_current_connection();
  StatementHeapSlot* slot = slot_of(connection);
  if (slot == nullptr) {
    if (connection == nullptr) service_unavailable("scope_statement_heap");
    return nullptr;
  }
  if (slot->nesting == 0) {
    if (slot->ref.heap == 0) return scope_create_statement_heap(connection);
    // The flag was set by the last outermost leave: clear means the heap was paged out then and
    // has to be read back before the scope is touched.
    if (!is_resident(connection)) heap_page_in(&slot->ref, nullptr, nullptr);
  }
  ++slot->nesting;
  return scope_in(slot);
}

void scope_statement_heap_leave(Connection* connection) {
  StatementHeapSlot* slot = slot_of(connection);
  if (slot == nullptr || slot->nesting <= 0) return;
  // Only the outermost leave goes further: with nesting at 2 the first leave makes it 1 and
  // returns, the second makes it 0 and may page the heap out.
  if (--slot->nesting != 0) return;
  StatementScope* scope = scope_in(slot);
  // The page count is tested first, so the walk over every block is spent only on heaps large
  // enough to be worth paging out.
  if (heap_page_count(scope) > STATEMENT_HEAP_RESIDENT_PAGES && scope_heap_is_relocatable(scope)) {
    heap_page_out(&slot->ref);
  }
  // A database that cannot page keeps the heap in memory: the flag says where it is.
  set_resident(connection, slot->ref.paged_out == 0);
}

// Drops all nodes made in the heap's own context and starts with an empty one; the procedure
// context is left alone. If memory runs out, scope_context is null afterwards.
void scope_reset_statement_context(StatementScope* scope) {
  if (scope == nullptr) return;
  destroy_scope_context(scope);
  build_scope_context(scope);
}

void scope_destroy_statement_heap(Connection* connection) { scope_destroy_heap_slot(connection, slot_of(connection)); }

void scope_destroy_heap_slot(Connection* connection, StatementHeapSlot* slot) {
  // Without a heap the flag is clear already (it is set only beside a heap in memory).
  if (slot == nullptr || (slot->ref.heap == 0 && slot->nesting == 0)) return;
  if (slot->ref.heap != 0) {
    // Read back (never made): the contexts' statement contexts give back what they hold
    // outside the heap before the heap goes.
    if (slot->ref.paged_out != 0) heap_page_in(&slot->ref, nullptr, nullptr);
    StatementScope* scope = scope_in(slot);
    // The contexts are closed while the heap still exists, because their records are blocks inside
    // it; after heap_destroy there would be nothing left to follow.
    scope_close_procedure_context(scope);
    destroy_scope_context(scope);
    EngineHeap* h = heap_of(scope);
    heap_destroy(&h);
    slot->ref.heap = 0;
    slot->ref.paged_out = 0;
  }
  // Cleared whatever the count was, so a later unmatched leave finds nesting at 0 and does
  // nothing.
  slot->nesting = 0;
  set_resident(connection, false);
}

uint32_t scope_statement_heap_pages(StatementScope* scope) { return scope == nullptr ? 0 : heap_page_count(scope); }

// ---- Compilation contexts ----------------------------------------------------------------------

ExprBuilder* scope_compile_context_open(StatementScope* scope, void* owner_data) {
  // A scope has one procedure context, shared by successive opens. When it already exists,
  // owner_data is not looked at and the first opener's stays in force.
  if (scope->procedure_context != nullptr) return scope->procedure_context->expr_builder;
  StatementExprContext* context = new_context(scope, owner_data, true);
  if (context == nullptr) return nullptr;
  scope->procedure_context = context->statement_context();
  return context->heap_builder();
}

void scope_compile_context_close(ExprBuilder* builder) {
  StatementExprContext* context = scope_context_of(builder);
  if (context == nullptr || context->scope() == nullptr) return;
  // Ends one compilation but keeps the context for the next scope_compile_context_open;
  // scope_close_procedure_context is what deletes it. Owned objects go first, before the nodes are
  // recycled.
  xlate_delete_owned_objects(context->scope());
  xlate_recycle_nodes(context->scope());
}

void scope_close_procedure_context(StatementScope* scope) {
  if (scope == nullptr || scope->procedure_context == nullptr) return;
  // The context is looked up before the field is cleared, since the field is the only way to it.
  StatementExprContext* context = scope_context_of(scope->procedure_context->expr_builder);
  scope->procedure_context = nullptr;
  delete_context(context);
}

// Unlike the procedure context this one is not recorded in the scope, so the caller must pass the
// builder to scope_close_transient_context; each call makes a new context.
ExprBuilder* scope_open_transient_context(StatementScope* scope, void* owner_data) {
  StatementExprContext* context = new_context(scope, owner_data, true);
  return context != nullptr ? context->heap_builder() : nullptr;
}

void scope_close_transient_context(ExprBuilder* builder) { delete_context(scope_context_of(builder)); }

ExprNode* scope_compile_in_scope(ExprBuilder* builder, void* procedure_statement, ParseNode* node) {
  StatementExprContext* context = scope_context_of(builder);
  if (context == nullptr) return scope_translate_node(builder, node);
  // A procedure statement's node has its names resolved by the front end first, as the
  // connection's user: a table it names that is not there (or not the user's to read)
  // fails the statement before anything runs. The binding holds the tables open for the
  // translation and lets them go after it.
  StatementRecord* bound = nullptr;
  if (procedure_statement != nullptr && node != nullptr) {
    bound = stmt_exec_bind_expression_node(context->connection(), node);
    if (bound == nullptr) {
      err_set(ERR_PROCEDURE_TABLES);
      return nullptr;
    }
  }
  // Put back at the end, so a compilation nested inside another leaves the outer one's statement
  // in place.
  void* previous = context->procedure_statement();
  context->set_procedure_statement(procedure_statement);
  ExprNode* result = xlate_node(builder, node);
  // The statement context outlives this translation, so its table list is freed and cleared now,
  // before the bound record that holds the tables open is released.
  StatementContext* sctx = context->statement_context();
  if (sctx != nullptr && sctx->tables != nullptr) {
    sctx_free_table_list(sctx->tables);
    sctx->tables = nullptr;
  }
  stmt_exec_free(bound);
  context->set_procedure_statement(previous);
  // A node is not handed out while an error is pending, even if the translation produced one.
  return err_pending() ? nullptr : result;
}

ExprNode* scope_translate_node(ExprBuilder* builder, ParseNode* node) { return xlate_node(builder, node); }

void scope_eval_expr(ExprNode* node) {
  if (node != nullptr) expr_evaluate(node);
}

// Bit 0 of the builder's flags is on only while the node is finished and folded, and is off on
// return. The other bits are taken from the builder afterwards, so changes made to them meanwhile
// survive. A null node gives the builder's error result.
ExprNode* scope_finish_marked_node(ExprBuilder* builder, ExprNode* node) {
  const uint32_t saved = builder->flags();
  builder->set_flags(saved | 1);
  ExprNode* result = node != nullptr ? builder->finish_and_fold(node) : builder->error_result();
  builder->set_flags(builder->flags() & ~1u);
  return result;
}

// ---- Long texts ------------------------------------------------------------------------------

ValueBuffer* scope_long_value_from_chunks(void* heap, const TextPiece* first, int32_t node_kind) {
  uint64_t total = 0;
  if (first != nullptr) {
    // A PN_STRING_TEXT block is a single text whose layout matches a piece only in length and
    // text, so its next is not followed. For other kinds the lengths of the chain are added up:
    // pieces of 1000, 1000 and 500 give 2500.
    if (node_kind == PN_STRING_TEXT) {
      total = first->length;
    } else {
      for (const TextPiece* p = first; p != nullptr; p = p->next) total += p->length;
    }
  }
  // The sum is kept in 64 bits so it cannot wrap before this test. The largest accepted total is
  // 4294967294.
  if (total > UINT32_MAX - 1) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  ValueBuffer* value = vbuf_new(heap, uint32_t(total));
  if (value == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  ValueBufferWriter w{};
  w.buffer = value;
  value->open_writer(&w);
  uint64_t left = total;
  for (const TextPiece* p = first; p != nullptr && left > 0; p = p->next) {
    const uint32_t n = p->length < left ? p->length : uint32_t(left);
    if (sbuf_write(&w, p->text, n) != n) break;
    left -= n;
  }
  // The writer is closed before the outcome is judged, on success and on a short write alike.
  // Bytes still left then mean the value is incomplete, so it is released and null returned.
  sbuf_close(&w);
  if (left != 0) {
    vbuf_release(value);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return value;
}

// Null stands for an empty value or an unusable chunk size as well as for lack of memory; only the
// last raises an error. The size may not exceed 65535 because a piece stores its length in 16
// bits.
TextPiece* scope_chunks_from_value(void* heap, ValueBufferCore* value, uint32_t chunk_size) {
  if (value == nullptr || value->length == 0 || chunk_size == 0 || chunk_size > UINT16_MAX) return nullptr;
  // A piece's block holds its record, the bytes and a closing NUL; never more than a block
  // of the heap may hold.
  const size_t header = offsetof(TextPiece, text);
  const uint32_t limit = heap_page_block_limit();
  // The size is cut so that record, bytes and NUL exactly fill the largest block. If the limit
  // were header + 101, a request for 200 would become 100.
  if (header + chunk_size + 1 > limit) chunk_size = uint32_t(limit - header - 1);
  ValueBufferReader r{};
  value->open_reader(&r, 0);
  TextPiece* first = nullptr;
  TextPiece* last = nullptr;
  uint32_t left = value->length;
  while (left > 0) {
    // The last piece takes what remains: a value of 2500 with a chunk size of 1000 gives pieces of
    // 1000, 1000 and 500.
    const uint32_t n = left < chunk_size ? left : chunk_size;
    auto* piece = static_cast<TextPiece*>(heap_alloc(heap, HEAP_TAG_TEXT_PIECE, header + n + 1));
    if (piece == nullptr) {
      sbuf_close(&r);
      scope_free_chunks(first);
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    // Only the record is cleared, not the text. The null next ends the chain at every stage, so
    // scope_free_chunks can release a partly built one.
    std::memset(static_cast<void*>(piece), 0, header);
    piece->header.kind = PN_TEXT_PIECE;
    piece->length = uint16_t(n);
    const size_t got = sbuf_read(&r, piece->text, n);
    // The length and the NUL follow what was really read, which may be less than n.
    piece->text[got] = '\0';
    piece->length = uint16_t(got);
    if (last != nullptr) {
      last->next = piece;
    } else {
      first = piece;
    }
    last = piece;
    if (got != n) break;  // the value ended early
    left -= n;
  }
  sbuf_close(&r);
  // Only the first piece's last is set, giving its holder the end of the chain. first cannot be
  // null here, as a value of nonzero length goes through the loop at least once.
  first->last = last;
  return first;
}

void scope_free_chunks(TextPiece* first) {
  while (first != nullptr) {
    // Read before the piece is freed, since the link lies inside it.
    TextPiece* next = first->next;
    heap_free(first);
    first = next;
  }
}
