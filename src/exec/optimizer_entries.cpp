// Statement-level optimise-and-build entries.
#include "exec/optimizer_entries.h"

#include <new>

#include "exec/direct_table.h"
#include "exec/statement_context.h"
#include "optimizer/optimizer.h"
#include "optimizer/optimizer_capture.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"

namespace {

// The optimizer as the statement context's plan builder.
class OptimizerPlanBuilder final : public StatementPlanBuilder {
 public:
  explicit OptimizerPlanBuilder(QueryOptimizer* optimizer) : optimizer_(optimizer) {}
  ExprBuilder* expr_builder() override { return optimizer_->builder(); }
  // Answers from a bit in the optimizer's state word, so the builder keeps no flag of its own that
  // could drift from the search.
  bool optimized() const override { return (optimizer_->state & OPT_STATE_ENUMERATED) != 0; }
  int optimize_statement() override { return opt_optimize_statement(optimizer_); }
  // The builder sits in a heap_alloc block through placement new, so it ends itself with an
  // explicit destructor call and heap_free, not delete. The optimizer is dealt with first because
  // its pointer is a member of that block. Nothing may touch the builder after this call.
  void destroy() override {
    // A built plan took the optimizer over (it holds the plan's expressions).
    if ((optimizer_->state & OPT_STATE_PLAN_OWNED) == 0) opt_delete_optimizer(optimizer_);
    this->~OptimizerPlanBuilder();
    heap_free(this);
  }
  QueryOptimizer* optimizer() const { return optimizer_; }

 private:
  QueryOptimizer* optimizer_;
};

// A null top node counts as having no planner, so the caller reports it with the same error as an
// unlisted kind.
bool top_kind_has_planner(const ParseNode* top) {
  if (top == nullptr) return false;
  switch (top->kind) {
    case PN_INSERT_BODY: case PN_UPDATE_BODY: case PN_DELETE_BODY: case PN_STATEMENT_BODY5:
    case PN_STATEMENT_BODY0: case PN_QUERY_SPEC: case PN_SET_OPERATION:
      return true;
    default:
      return false;
  }
}

// Attaches a new optimizer for the statement; false with the error recorded.
bool attach_optimizer(StatementContext* context, StatementRecord* statement) {
  QueryOptimizer* optimizer = opt_alloc_optimizer(context, context, statement, &context->flags);
  if (optimizer == nullptr) return false;
  void* block = heap_alloc(context, HEAP_TAG_GENERIC, sizeof(OptimizerPlanBuilder));
  // No builder holds the optimizer yet, so this path has to delete it by hand.
  if (block == nullptr) {
    opt_delete_optimizer(optimizer);
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  // From here the attached builder holds the optimizer. The failure return below therefore leaves
  // it alone: deleting it there would leave the builder with a dangling pointer.
  sctx_attach_plan_builder(context, new (block) OptimizerPlanBuilder(optimizer));
  if (!top_kind_has_planner(opt_top_parse_node(optimizer))) {
    err_set1(ERR_NEEDS_NEWER_FORMAT, OPT_ENTRY_NO_PLANNER_TEXT);
    return false;
  }
  // Clears bits 0x100 and 0x200 and keeps the others, then sets the storage flag: 0x305 becomes
  // 0x005 before the OR.
  context->flags = (context->flags & ~0x300u) | SCTX_OWN_STORAGE_ONLY;
  // A captured statement gets its record (and its statement row) with its optimizer.
  if (OptcapStatement* capture = optcap_new_statement_for_current()) {
    optimizer->capture = capture;
    optcap_write_statement(capture, statement);
  }
  return true;
}

}  // namespace

QueryOptimizer* opt_statement_optimizer(StatementContext* context) {
  // The cast gives null both for a context without a plan builder and for one whose builder is of
  // another class, so callers must test the result.
  auto* builder = context != nullptr ? dynamic_cast<OptimizerPlanBuilder*>(context->plan_builder) : nullptr;
  return builder != nullptr ? builder->optimizer() : nullptr;
}

StatementContext* opt_create_statement(void* heap_owner, StatementRecord* statement, uint32_t flag) {
  StatementContext* context = sctx_create(heap_owner, flag);
  if (context == nullptr) return nullptr;
  // A context whose optimizer could not be attached is destroyed here, so callers get either null
  // or a context ready for planner selection.
  if (!attach_optimizer(context, statement)) {
    sctx_destroy(context);
    return nullptr;
  }
  return context;
}

StatementContext* opt_prepare_statement(void* heap_owner, StatementRecord* statement) {
  if (err_pending()) return nullptr;
  StatementContext* context = opt_create_statement(heap_owner, statement, 0);
  if (context == nullptr) return nullptr;
  QueryOptimizer* optimizer = opt_statement_optimizer(context);
  // Selection counts as failed if it returns 0 or leaves an error pending. The plan builder is
  // dropped before its context is destroyed.
  if (opt_select_planner(optimizer) == 0 || err_pending()) {
    sctx_drop_plan_builder(context);
    sctx_destroy(context);
    return nullptr;
  }
  // The bound statement's text goes into the captured statement's row.
  if (optimizer != nullptr && optimizer->capture != nullptr) optcap_write_statement_text(optimizer->capture, statement);
  return context;
}

StatementContext* opt_prepare_query_statement(void* heap_owner, StatementRecord* statement) {
  if (err_pending()) return nullptr;
  // A query by the full primary key of one table runs on a table cursor, without the optimizer.
  if (direct_query_eligible(nullptr, statement) != 0) {
    StatementContext* context = sctx_create(heap_owner, 0);
    if (context == nullptr) return nullptr;
    return direct_query_build(context, statement) != 0 ? context : nullptr;
  }
  return opt_prepare_statement(heap_owner, statement);
}

StatementContext* opt_prepare_delete(void* heap_owner, StatementRecord* statement, QueryOptimizer** optimizer) {
  // Cleared before the first return, so a call refused for a pending error does not leave the
  // caller's old pointer in place.
  if (optimizer != nullptr) *optimizer = nullptr;
  if (err_pending()) return nullptr;
  if (direct_delete_eligible(nullptr, statement) != 0) {
    StatementContext* context = sctx_create(heap_owner, 0);
    if (context == nullptr || direct_delete_build(context, statement) == 0) return nullptr;
    if (optimizer != nullptr) *optimizer = direct_parameter_holder(context);
    return context;
  }
  return opt_prepare_statement(heap_owner, statement);
}

StatementContext* opt_prepare_update(void* heap_owner, StatementRecord* search, ListCell* update_values,
                                     QueryOptimizer** optimizer) {
  if (optimizer != nullptr) *optimizer = nullptr;
  if (err_pending()) return nullptr;
  // Pairs the search with its new values so that the eligibility test and the build work from the
  // same input.
  DirectUpdate update{search, update_values};
  if (direct_update_eligible(nullptr, &update) != 0) {
    StatementContext* context = sctx_create(heap_owner, 0);
    if (context == nullptr || direct_update_build(context, &update) == 0) return nullptr;
    if (optimizer != nullptr) *optimizer = direct_parameter_holder(context);
    return context;
  }
  // Creation and planner selection are separate steps here, unlike in opt_prepare_statement,
  // because the update values must be on the optimizer before opt_select_planner runs.
  StatementContext* context = opt_create_statement(heap_owner, search, 0);
  if (context == nullptr) return nullptr;
  QueryOptimizer* o = opt_statement_optimizer(context);
  if (o != nullptr) o->update_values = update_values;
  if (optimizer != nullptr) *optimizer = o;
  if (o == nullptr || opt_select_planner(o) == 0 || err_pending()) {
    // The pointer was handed out before selection. It is taken back here because the builder, and
    // with it the optimizer, is about to be dropped.
    if (optimizer != nullptr) *optimizer = nullptr;
    sctx_drop_plan_builder(context);
    sctx_destroy(context);
    return nullptr;
  }
  return context;
}

// With only_select the attached optimizer is kept and just planner selection runs again; statement
// is not read. Otherwise the old builder is dropped and a fresh optimizer attached, with selection
// left to a later call. Returns 1 on success and 0 on failure, and in neither case destroys the
// context, which stays with the caller.
int opt_replan_statement(StatementContext* context, StatementRecord* statement, bool only_select) {
  if (only_select) {
    QueryOptimizer* optimizer = opt_statement_optimizer(context);
    if (optimizer != nullptr && opt_select_planner(optimizer) != 0 && !err_pending()) return 1;
    sctx_drop_plan_builder(context);
    return 0;
  }
  sctx_drop_plan_builder(context);
  return attach_optimizer(context, statement) ? 1 : 0;
}

void opt_destroy_statement(StatementContext* context) { sctx_destroy(context); }
