/*
 * Runs a query plan as a scrolling cursor or as a sub-query, and hands positioned row changes to
 * installable hooks. A cursor move calls the iterator protocol on the plan itself; the plan's do_
 * methods pass the step to the input node and keep the position, and row_status then says whether
 * the row reached is still there. Sub-plans are opened and closed anew for each evaluation unless
 * a result cache has the answer. Table locks belong to the outermost plan, which takes them for
 * its sub-plans too when it opens and gives them up when it closes. The hooks and the cache maker
 * are shared by all plans, so they must be installed before the plans that need them run.
 */
#include "exec/statement_plan.h"

#include "exec/memory_monitor.h"

#include <strings.h>

#include <new>

#include "catalog/table_def.h"
#include "exec/table_instance.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task_context.h"
#include "txn/lock_manager.h"

// ---- Hooks ----------------------------------------------------------------------------------

namespace {

SubqueryCacheMaker g_cache_maker = nullptr;
PlanStatementHooks g_default_hooks;
// Never null: installing null puts the defaults back, so the callers below use the pointer
// untested.
PlanStatementHooks* g_statement_plan_hooks = &g_default_hooks;

// A null name matches nothing, not even another null, so a target without a correlation name is
// not found by accident.
bool same_name(const char* a, const char* b) {
  return a != nullptr && b != nullptr && strcasecmp(a, b) == 0;
}

void set_node_null(ExprNode* node) {
  node->type.descriptor->reset_value(node, 0);
  node->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// Collects the table instances of every scan below a node.
class ScannedTableCollector final : public PlanSearch {
 public:
  TableInstance** out = nullptr;  // null: count only
  uint32_t count = 0;
  // Returning 0 keeps the walk going to the remaining nodes. The same visit serves the counting
  // pass and the filling pass, which must see the same tree for the array to be large enough.
  intptr_t visit(PlanIterator* node) override {
    if (TableInstance* inst = node->scanned_instance(); inst != nullptr) {
      if (out != nullptr) out[count] = inst;
      ++count;
    }
    node->walk(this);
    return 0;
  }
};

}  // namespace

void plan_set_result_cache_maker(SubqueryCacheMaker maker) { g_cache_maker = maker; }

void plan_set_statement_hooks(PlanStatementHooks* hooks) {
  g_statement_plan_hooks = hooks != nullptr ? hooks : &g_default_hooks;
}
PlanStatementHooks* plan_statement_hooks() { return g_statement_plan_hooks; }

void PlanStatementHooks::lock_current_rows(StatementPlan*) {}
bool PlanStatementHooks::row_changed(TableInstance*) { return false; }
// The default changes refuse with a non-zero status, which update_current, delete_current and
// insert_rows take as failure. Locking and change checks default to doing nothing, so a plan can
// still be read with no hooks installed.
int PlanStatementHooks::update_row(StatementPlan*, ChangeTarget*) {
  service_unavailable("update_row");
  return ERR_FATAL;
}
int PlanStatementHooks::delete_row(StatementPlan*, ChangeTarget*) {
  service_unavailable("delete_row");
  return ERR_FATAL;
}
int PlanStatementHooks::insert_rows(StatementPlan*, ChangeTarget*, int32_t* rows) {
  *rows = 0;
  service_unavailable("insert_rows");
  return ERR_FATAL;
}
// -1 stands for an unknown user; find_target then matches no target when an owner was named.
int32_t PlanStatementHooks::user_id_by_name(const char*) { return -1; }

StatementContext* PlanIterator::statement_context() const {
  StatementPlan* plan = owning_plan();
  return plan != nullptr ? plan->statement_context() : nullptr;
}

// ---- Construction and destruction -----------------------------------------------------------

StatementPlan* StatementPlan::create(const NodeSpec* shape) {
  void* block = plan_alloc(sizeof(StatementPlan), shape->heap_near, HEAP_TAG_PLAN_ROOT);
  if (block == nullptr) return nullptr;
  auto* plan = new (block) StatementPlan(shape);
  // The constructor cannot report a failed allocation, so its two parts are checked here and a
  // half-built plan is destroyed, memory included.
  if (plan->builder_ == nullptr || plan->monitor_ == nullptr) {
    plan->destroy(1);
    return nullptr;
  }
  return plan;
}

StatementPlan::StatementPlan(const NodeSpec* shape) : PlanIterator(shape) {
  statement_ = static_cast<StatementContext*>(shape->input);
  // A plan given no owner owns itself, which is how do_open and do_close recognise the plan that
  // holds the table locks. set_sub_plans replaces this owner later for a sub-plan.
  if (owning_plan() == nullptr) set_owning_plan(this);
  if (void* block = heap_alloc(this, HEAP_TAG_PLAN_EXPR_BUILDER, sizeof(ExprBuilder)); block != nullptr) {
    builder_ = new (block) ExprBuilder(static_cast<ExprContext*>(this));
  }
  monitor_ = MemoryMonitor::create(this);
}

void StatementPlan::destroy(uint32_t flags) {
  // The block address is taken before the destructor ends the object. Bit 0 of the flags decides
  // whether the memory is freed as well.
  void* block = static_cast<PlanElement*>(this);
  this->~StatementPlan();
  if ((flags & 1) != 0) plan_free(block);
}

StatementPlan::~StatementPlan() {
  // Only the list entry is freed here, not the expression it points to. The next pointer is read
  // first because the entry is gone after heap_free.
  for (ResultColumn* c = columns_; c != nullptr;) {
    ResultColumn* next = c->next;
    heap_free(c);
    c = next;
  }
  nodelist_free(&correlation_, 0);
  if (builder_ != nullptr) heap_free(builder_);
  if (input_ != nullptr) input_->destroy(1);
  if (scanned_ != nullptr) heap_free(scanned_);
  for (StatementPlan* p = first_sub_plan_; p != nullptr;) {
    StatementPlan* next = p->next_sub_plan_;
    p->destroy(1);
    p = next;
  }
  for (ChangeTarget* t = targets_; t != nullptr;) {
    ChangeTarget* next = t->next;
    for (TargetColumn* c = t->columns; c != nullptr;) {
      TargetColumn* cn = c->next;
      heap_free(c);
      c = cn;
    }
    heap_free(t);
    t = next;
  }
  if (cache_ != nullptr) cache_->destroy(1);
  if (monitor_ != nullptr) monitor_->destroy(1);
  nodelist_free(&row_nodes_, 1);
  nodelist_free(&owned_nodes_, 1);
  // The attached object is released last, after the plan parts and nodes that could still refer to
  // it.
  if (owned_release_ != nullptr) owned_release_(owned_object_);
}

intptr_t StatementPlan::accept(PlanVisitor* visitor) { return visitor->visit_statement(this); }

NodeVector* StatementPlan::bind_output(NodeVector* row, int* flag) {
  *flag = 0;
  uint32_t n = 0;
  for (ResultColumn* c = columns_; c != nullptr; c = c->next) ++n;
  // Without a row from the caller, one is built from the result column expressions in list order.
  // A plan with no result columns and no given row answers null without any failure, so null alone
  // does not mean that memory ran out.
  if (row == nullptr && n != 0) {
    row = expr_vector_new(this, n);
    if (row == nullptr) return nullptr;
    uint32_t i = 0;
    for (ResultColumn* c = columns_; c != nullptr; c = c->next) *expr_vector_at(row, i++) = c->expression;
  }
  set_output_row(row);
  return row;
}

// ---- Iterator operations --------------------------------------------------------------------

void StatementPlan::forget_deleted_rows() {
  for (ChangeTarget* t = targets_; t != nullptr; t = t->next) t->flags &= ~TARGET_ROW_DELETED;
}

int StatementPlan::do_open(int direction) {
  // The root holds every table its statement reads before the first row is read.
  if (owning_plan() == nullptr || owning_plan() == this) {
    if (hold_tables(this) != ERR_SUCCESS) return IT_ERROR;
  }
  // The direction doubles as the starting position: 1 before the first row on a forward open, -1
  // after the last row on a backward one. Positions are thus positive when counted from the start
  // and negative when counted from the end.
  position_ = direction;
  forget_deleted_rows();
  if (monitor_ != nullptr) {
    monitor_->configure(MEMMON_DEFAULT_PAGE_THRESHOLD, MEMMON_DEFAULT_SECOND_SETTING, MEMMON_DEFAULT_THIRD_SETTING);
  }
  return input_ != nullptr ? it_open(input_, direction) : IT_OK;
}

int StatementPlan::do_rewind(int direction) {
  position_ = direction;
  forget_deleted_rows();
  return input_ != nullptr ? it_rewind(input_, direction) : IT_OK;
}

int StatementPlan::do_first(int direction) { return do_next(direction); }

int StatementPlan::do_next(int direction) {
  // A move leaves a row deleted through the cursor.
  forget_deleted_rows();
  // Read before the fetch, so that a step that finds no row can tell whether it left a row or
  // began at an end.
  const uint32_t before = state();
  const int r = input_ != nullptr ? it_fetch(input_, direction) : IT_NO_ROW;
  if (r == IT_OK) {
    // Over three rows opened forward, the position goes 1, then 2, 3 and 4 on the rows, then 5
    // after the last one. Another forward step there leaves 5, and a step back gives 4 on the
    // third row. IT_ROW_AGAIN leaves the position alone.
    position_ += direction;
  } else if (r == IT_NO_ROW) {
    // Past an end the position keeps counting from the end the move started at.
    if (before == IT_STATE_BEFORE_FIRST && direction == IT_FORWARD) position_ += 1;
    else if (before == IT_STATE_AFTER_LAST && direction != IT_FORWARD) position_ -= 1;
    else if (before == IT_STATE_ON_ROW) position_ += direction;
  }
  if (r == IT_OK || r == IT_ROW_AGAIN) g_statement_plan_hooks->lock_current_rows(this);
  return r;
}

// Unlike do_next, this keeps the deleted mark of the change targets: reading in place does not
// leave a row deleted through the cursor, so row_status goes on reporting it deleted.
int StatementPlan::do_refetch(int direction) {
  const int r = input_ != nullptr ? it_refetch(input_, direction) : IT_NO_ROW;
  if (r == IT_OK) {
    for (ResultColumn* c = columns_; c != nullptr; c = c->next) {
      // Stale expressions were invalidated by whoever filled the row's value nodes.
      if (c->expression != nullptr) expr_evaluate(c->expression);
    }
  }
  if (r == IT_OK || r == IT_ROW_AGAIN) g_statement_plan_hooks->lock_current_rows(this);
  return r;
}

int StatementPlan::do_close() {
  const int r = input_ != nullptr ? it_close(input_) : IT_OK;
  // The caches are emptied and the locks released even when closing the input failed; the failure
  // is kept in r and still answered.
  reset_sub_plan_caches();
  if (owning_plan() == nullptr || owning_plan() == this) release_table_holds(this);
  return r;
}

uint32_t StatementPlan::hold_tables(StatementPlan* plan) {
  // Plans run without a connection (the engine's own work) take no table locks.
  const TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr) return ERR_SUCCESS;
  for (TableInstance* inst = plan->table_instances_; inst != nullptr; inst = inst->next) {
    // The flag makes the call repeatable: an instance already marked is not locked a second time,
    // so release_table_holds gives back exactly one hold for each mark.
    if ((inst->flags & TINST_TABLE_LOCK_HELD) != 0) continue;
    const uint32_t status = lk_table_lock(inst->table_id, LK_MODE_SHARED, 1);
    if (status != ERR_SUCCESS) {
      // The same error is cleared and raised again so that it carries the table's name. A
      // different pending error is not cleared.
      if (err_pending() && err_current_number() == status) err_clear();
      const char* name = inst->table != nullptr ? inst->table->name_text() : nullptr;
      err_raise_for_named(status, name != nullptr ? name : "");
      return status;
    }
    inst->flags |= TINST_TABLE_LOCK_HELD;
  }
  for (StatementPlan* p = plan->first_sub_plan_; p != nullptr; p = p->next_sub_plan_) {
    const uint32_t status = hold_tables(p);
    if (status != ERR_SUCCESS) return status;
  }
  return ERR_SUCCESS;
}

void StatementPlan::release_table_holds(StatementPlan* plan) {
  for (TableInstance* inst = plan->table_instances_; inst != nullptr; inst = inst->next) {
    if ((inst->flags & TINST_TABLE_LOCK_HELD) == 0) continue;
    // Clearing the mark with the release keeps a second call from releasing the same hold twice,
    // and lets the next open lock the table again.
    inst->flags &= ~TINST_TABLE_LOCK_HELD;
    lk_table_unuse(inst->table_id);
  }
  for (StatementPlan* p = plan->first_sub_plan_; p != nullptr; p = p->next_sub_plan_) release_table_holds(p);
}

void StatementPlan::reset_sub_plan_caches() {
  // Only the direct sub-plans are reset here; a sub-plan does the same for its own when it closes.
  // Cached answers therefore serve many outer rows within one run of this plan but do not outlive
  // it.
  for (StatementPlan* p = first_sub_plan_; p != nullptr; p = p->next_sub_plan_) {
    if (p->cache_ != nullptr) p->cache_->reset();
  }
}

// ---- Cursor moves ---------------------------------------------------------------------------

bool StatementPlan::cursor_usable() {
  // An error already pending is left as it is, so the caller sees the first failure and not
  // ERR_CURSOR_FAILED in its place.
  if (err_pending()) return false;
  if (state() == IT_STATE_FAILED) {
    err_raise(ERR_CURSOR_FAILED);
    return false;
  }
  return true;
}

int StatementPlan::open_cursor() {
  const uint32_t s = state();
  // A cursor that is already open stays where it stands and counts as success; only an idle or
  // closed one is opened, before its first row.
  if (s != IT_STATE_IDLE && s != IT_STATE_CLOSED) return 1;
  return it_open(this, IT_FORWARD) == IT_ERROR ? 0 : 1;
}

int StatementPlan::rewind_cursor() { return it_rewind(this, IT_FORWARD) == IT_ERROR ? 0 : 1; }

int StatementPlan::close_cursor() {
  const uint32_t s = state();
  // A failed plan needs no close: it answers success here like one that was never opened.
  if (s == IT_STATE_IDLE || s == IT_STATE_CLOSED || s == IT_STATE_FAILED) return 1;
  return it_close(this) == IT_ERROR ? 0 : 1;
}

int StatementPlan::move_relative(int32_t n, int32_t* rows_not_moved) {
  *rows_not_moved = 0;
  if (!cursor_usable()) return CURSOR_FAILED;
  const uint32_t s = state();
  // A move of 0 reads the current row again. At either end there is no row to read, which is a
  // normal answer; in any other state off a row it is a failure.
  if (n == 0) {
    if (s == IT_STATE_BEFORE_FIRST || s == IT_STATE_AFTER_LAST) return CURSOR_NO_ROW;
    if (s != IT_STATE_ON_ROW) return CURSOR_FAILED;
    const int r = it_refetch(this, IT_FORWARD);
    if (r == IT_NO_ROW) return CURSOR_NO_ROW;
    if (r != IT_OK && r != IT_ROW_AGAIN) return CURSOR_FAILED;
    return row_status();
  }
  const int direction = n > 0 ? IT_FORWARD : IT_BACKWARD;
  // |n| as an unsigned count: -2^31 has no positive int32.
  const uint32_t steps = n > 0 ? uint32_t(n) : uint32_t(0) - uint32_t(n);
  for (uint32_t i = 0; i < steps; ++i) {
    const int r = it_fetch(this, direction);
    if (r == IT_OK) continue;
    if (r != IT_NO_ROW) return CURSOR_FAILED;
    // The step that ran into the end counts as made, unless the move started at that very
    // end and went beyond it.
    uint32_t left = steps - i - 1;
    // Before the first of three rows, a move of 5 makes three fetches and meets the end on the
    // fourth (i = 3), so 5 - 3 - 1 = 1 is left. Started after the last row, the same move fails at
    // i = 0 and all 5 are left. Backward from row 2, a move of -5 reaches row 1, meets the end at
    // i = 1 and reports -3.
    if ((s == IT_STATE_AFTER_LAST && direction == IT_FORWARD) ||
        (s == IT_STATE_BEFORE_FIRST && direction != IT_FORWARD)) {
      left = steps - i;
    }
    // Backward, left may be 2^31 (a move of -2^31 from before the first row).
    *rows_not_moved = direction == IT_FORWARD ? int32_t(left) : int32_t(-int64_t(left));
    return CURSOR_NO_ROW;
  }
  // Only the row landed on has its status checked; deleted rows passed on the way still count as
  // steps.
  return row_status();
}

int StatementPlan::move_absolute(int32_t n, int32_t* rows_not_moved) {
  *rows_not_moved = 0;
  if (!cursor_usable()) return CURSOR_FAILED;
  // Every absolute move starts again from an end: 3 is the third row from the start, -1 the last
  // row. Position 0 stops before the first row and answers no row.
  if (it_rewind(this, n >= 0 ? IT_FORWARD : IT_BACKWARD) != IT_OK) return CURSOR_FAILED;
  if (n == 0) return CURSOR_NO_ROW;
  return move_relative(n, rows_not_moved);
}

int StatementPlan::refresh_current() {
  // Only IT_ERROR is a failure here. When the refetch finds no row, row_status answers from the
  // plan's state.
  const int r = it_refetch(this, IT_FORWARD);
  if (r == IT_ERROR) return CURSOR_FAILED;
  return row_status();
}

void StatementPlan::build_scanned_tables() {
  // Set before the walk so that a plan with no scanned tables is not walked again at every status;
  // scanned_ then stays null. The array is built in two passes, count then fill, and ends with a
  // null entry, hence the extra slot.
  scanned_built_ = true;
  ScannedTableCollector counter;
  walk(&counter);
  if (counter.count == 0) return;
  void* block = heap_alloc(this, HEAP_TAG_GENERIC, sizeof(TableInstance*) * (counter.count + 1));
  if (block == nullptr) {
    scanned_built_ = false;  // asked again at the next status
    return;
  }
  ScannedTableCollector fill;
  fill.out = static_cast<TableInstance**>(block);
  walk(&fill);
  fill.out[fill.count] = nullptr;
  scanned_ = fill.out;
}

int StatementPlan::row_status() {
  if (state() != IT_STATE_ON_ROW) return CURSOR_NO_ROW;
  // A row deleted through this cursor is recognised by the target's mark alone, before any lock
  // record is looked at.
  for (const ChangeTarget* t = targets_; t != nullptr; t = t->next) {
    if ((t->flags & TARGET_ROW_DELETED) != 0) return CURSOR_ROW_DELETED;
  }
  if (!scanned_built_) build_scanned_tables();
  // With no table list, either because nothing is scanned or because memory ran out, the row
  // counts as valid.
  if (scanned_ == nullptr) return CURSOR_ROW;
  for (TableInstance** p = scanned_; *p != nullptr; ++p) {
    // The lock record's deleted mark: the row was deleted since the scan read it.
    if ((lk_row_flags(&(*p)->row_lock.lock) & ROWLOCK_DELETED_MARK) != 0 || g_statement_plan_hooks->row_changed(*p)) {
      return CURSOR_ROW_DELETED;
    }
  }
  return CURSOR_ROW;
}

// A non-zero answer ends the search and is passed up through the nested walks, so scans_table only
// tests the final result for non-zero.
intptr_t TableSearch::visit(PlanIterator* node) {
  if (node->scanned_instance() == sought_) return 1;
  return node->walk(this);
}

bool StatementPlan::scans_table(const TableInstance* instance) {
  TableSearch search(instance);
  return walk(&search) != 0;
}

StatementPlan* StatementPlan::top_plan() {
  StatementPlan* plan = this;
  // A root owns itself; a sub-plan's owner is the plan it belongs to.
  while (plan->owning_plan() != nullptr && plan->owning_plan() != plan) plan = plan->owning_plan();
  return plan;
}

// ---- Expression context ---------------------------------------------------------------------

ExprNode* StatementPlan::register_node(ExprNode* node) {
  if (node == nullptr) return node;
  // The plan's state decides how long a node lives. Nodes registered while the plan is idle stay
  // until it is destroyed; later ones join the row nodes, which recycle_row_nodes frees.
  if (state() != IT_STATE_IDLE) {
    node->flags |= EXPR_PLAN_HELD;
    // The node is returned even when the list refused it, so a caller learns of the failure only
    // from the pending error.
    if (nodelist_append_unique(&row_nodes_, node) == NODELIST_REFUSED) err_raise(ERR_OUT_OF_MEMORY);
  } else if (nodelist_append_unique(&owned_nodes_, node) == NODELIST_REFUSED) {
    err_raise(ERR_OUT_OF_MEMORY);
  }
  return node;
}

void StatementPlan::recycle_row_nodes() {
  if (row_nodes_.count == 0) return;
  // The converted values may be row nodes, so the pointers are cleared before the nodes are freed;
  // otherwise the result columns would keep dangling pointers.
  for (ResultColumn* c = columns_; c != nullptr; c = c->next) c->converted = nullptr;
  nodelist_free(&row_nodes_, 1);
}

ChangeTarget* StatementPlan::find_target_by_names(const char* correlation, const char* table) {
  for (ChangeTarget* t = targets_; t != nullptr; t = t->next) {
    // A null argument matches every target. A correlation name hides the table name: for a table
    // orders named o, "o" matches and "orders" does not, while without a correlation name "orders"
    // does. The first match in list order is answered.
    const bool corr_ok = correlation == nullptr || same_name(correlation, t->correlation_name) ||
                         (t->correlation_name == nullptr && same_name(correlation, t->table_name));
    const bool table_ok = table == nullptr || same_name(table, t->table_name);
    if (corr_ok && table_ok) return t;
  }
  return nullptr;
}

ExprNode* StatementPlan::resolve_name(const char* correlation, const char* column) {
  ExprNode* found = nullptr;
  const ChangeTarget* found_in = nullptr;
  for (ChangeTarget* t = targets_; t != nullptr; t = t->next) {
    if (correlation != nullptr && !same_name(correlation, t->correlation_name) &&
        !(t->correlation_name == nullptr && same_name(correlation, t->table_name))) {
      continue;
    }
    for (TargetColumn* c = t->columns; c != nullptr; c = c->next) {
      if (!same_name(column, c->name)) continue;
      // A column is ambiguous only when two different targets have it; within one target the last
      // entry of that name is taken. Null without a pending error means that the name was not
      // found.
      if (found != nullptr && found_in != t) {
        err_raise1(ERR_AMBIGUOUS_COLUMN, column);
        return nullptr;
      }
      found = c->node;
      found_in = t;
    }
  }
  return found;
}

// ---- Result columns and sub-plans -----------------------------------------------------------

bool StatementPlan::add_result_column(ExprNode* expression, void* source_column) {
  void* block = heap_alloc(this, HEAP_TAG_PLAN_RESULT_COLUMN, sizeof(ResultColumn));
  if (block == nullptr) return false;
  // New entries go to the end of the list, because its order is the order of the output row and
  // evaluate_scalar takes the first column as the sub-query's value.
  auto* entry = new (block) ResultColumn{nullptr, expression, nullptr, source_column};
  ResultColumn** tail = &columns_;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry;
  return true;
}

bool StatementPlan::add_correlation_parameter(ExprNode* parameter) {
  return nodelist_append(&correlation_, parameter) == NODELIST_OK;
}

void StatementPlan::set_sub_plans(StatementPlan* first) {
  first_sub_plan_ = first;
  uint32_t number = 1;
  for (StatementPlan* p = first; p != nullptr; p = p->next_sub_plan_) {
    // From here on the sub-plan no longer owns itself, so its own open and close leave table locks
    // alone; hold_tables of the owning plan reaches it through this list.
    p->set_owning_plan(this);
    p->sub_plan_number_ = number++;
  }
}

void StatementPlan::bind_outer_row(ExprNode* const* outer_row) {
  // The values are given again even for the same row array: its nodes may hold the values
  // of another outer row by now.
  uint32_t i = 0;
  // Parameters and outer values are paired by place, so outer_row needs at least as many entries
  // as the correlation list, in the same order.
  for (NodeListLink* l = correlation_.first; l != nullptr; l = l->next, ++i) {
    ExprNode* source = outer_row[i];
    expr_evaluate(source);
    // Whoever fills a value node must invalidate what was computed from its old value; without
    // this the sub-query could answer for the previous outer row.
    expr_invalidate(l->item);
    expr_assign(l->item, source);
  }
  outer_row_ = outer_row;
}

void StatementPlan::prepare_sub_plan_run(ExprNode* const* outer_row) {
  // Parameters are bound before any cache lookup, since the cache was made over the correlation
  // list and must see the new outer row.
  if (outer_row != nullptr) bind_outer_row(outer_row);
  if ((state_word() & SUBPLAN_NO_CACHE) != 0 && cache_ != nullptr) {
    cache_->destroy(1);
    cache_ = nullptr;
  }
}

bool StatementPlan::evaluate_exists(ExprNode* const* outer_row) {
  prepare_sub_plan_run(outer_row);
  if (cache_ != nullptr) {
    // 2 is a cached true and 3 a cached false; any other answer means that the sub-query has to
    // run.
    const int cached = cache_->lookup_truth();
    if (cached == 2) return true;
    if (cached == 3) return false;
  }
  // A failed open or fetch also answers false, but nothing is stored in the cache, so callers must
  // look at the pending error before trusting a false.
  if (it_open(this, IT_FORWARD) != IT_OK) return false;
  const int r = it_fetch(this, IT_FORWARD);
  if (r == IT_ERROR) return false;  // the protocol closed the plan
  const bool answer = r == IT_OK || r == IT_ROW_AGAIN;
  if (cache_ != nullptr) cache_->store_truth(answer);
  it_close(this);
  return answer;
}

void StatementPlan::evaluate_scalar(ExprNode* target, ExprNode* const* outer_row) {
  prepare_sub_plan_run(outer_row);
  if (cache_ != nullptr && cache_->lookup_value(target)) return;
  if (it_open(this, IT_FORWARD) != IT_OK) return;
  int r = it_fetch(this, IT_FORWARD);
  if (r == IT_ERROR) return;
  if (r == IT_OK || r == IT_ROW_AGAIN) {
    ExprNode* first = columns_ != nullptr ? columns_->expression : nullptr;
    if (first != nullptr) {
      // The value is copied into the target before the second fetch, which moves the plan off the
      // row that the column reads.
      expr_assign(target, first);
    } else {
      set_node_null(target);
    }
    // One more fetch proves that there is no second row. With exactly one row it finds none and
    // the copied value stands; with two, ERR_SUBQUERY_MANY_ROWS is raised and nothing is cached.
    r = it_fetch(this, IT_FORWARD);
    if (r == IT_ERROR) return;
    if (r == IT_OK || r == IT_ROW_AGAIN) {
      err_raise(ERR_SUBQUERY_MANY_ROWS);
      it_close(this);
      return;
    }
  } else {
    set_node_null(target);
  }
  // An error raised while copying the value must not leave a cached answer behind.
  if (err_pending()) {
    it_close(this);
    return;
  }
  if (cache_ != nullptr) cache_->store_value(target);
  it_close(this);
}

void StatementPlan::attach_result_cache() {
  if (g_subplan_result_cache.load(std::memory_order_relaxed) == 0 || g_cache_maker == nullptr) return;
  // An uncorrelated plan with result columns is evaluated once per statement anyway.
  if (correlation_.count == 0 && columns_ != nullptr) return;
  if (cache_ != nullptr) return;
  // The cache gets the correlation list as its key source. A plan without result columns passes
  // null for the value, as only its truth can be asked.
  cache_ = g_cache_maker(this, &correlation_, columns_ != nullptr ? columns_->expression : nullptr);
}

// ---- Positioned changes ---------------------------------------------------------------------

ChangeTarget* StatementPlan::find_target(const char* owner, const char* table) {
  if (table == nullptr) {
    ChangeTarget* only = targets_;
    // Without a table name the target must be the only one: with two, nothing says which is meant,
    // and the change is refused.
    if (only == nullptr || only->next != nullptr || (only->flags & TARGET_USABLE) == 0) {
      err_raise(ERR_VIEW_NOT_UPDATABLE);
      return nullptr;
    }
    return only;
  }
  const int32_t owner_id = owner != nullptr ? g_statement_plan_hooks->user_id_by_name(owner) : -1;
  ChangeTarget* match = nullptr;
  for (ChangeTarget* t = targets_; t != nullptr; t = t->next) {
    const bool named = same_name(table, t->correlation_name) || same_name(table, t->table_name);
    if (!named) continue;
    // An unknown owner never matches.
    if (owner != nullptr && (owner_id < 0 || owner_id != t->creator)) continue;
    // A second match is refused before usability is looked at, so an unusable target still makes
    // the name ambiguous.
    if (match != nullptr) {
      err_raise1(ERR_TABLE_NOT_REACHABLE, table);
      return nullptr;
    }
    match = t;
  }
  if (match == nullptr) {
    err_raise1(ERR_OBJECT_NOT_FOUND, table);
    return nullptr;
  }
  if ((match->flags & TARGET_USABLE) == 0) {
    err_raise(ERR_VIEW_NOT_UPDATABLE);
    return nullptr;
  }
  return match;
}

namespace {

// Plan nodes that pass their input's rows on as they are: the current row of the scan
// below is the row the cursor shows.
bool passes_rows_in_place(int kind) {
  // Any kind not listed here makes the cursor's rows unchangeable, so a new node kind must be
  // added only if it shows its input's current row unaltered.
  switch (kind) {
    case PLAN_KIND_FILTER: case PLAN_KIND_GUARD: case PLAN_KIND_ROW_LOCK: case PLAN_KIND_MEASURE:
    case PLAN_KIND_LIMIT:
      return true;
    default:
      return false;
  }
}

}  // namespace

ChangeTarget* StatementPlan::ensure_change_targets() {
  // Targets are built once, at the first positioned change, and kept until the plan is destroyed.
  // The read-only tests below therefore run only on the first call.
  if (targets_ != nullptr) return targets_;
  if ((flags_ & SPLAN_FLAG_READ_ONLY) != 0 || (statement_ != nullptr && (statement_->flags & SCTX_READ_ONLY) != 0)) {
    err_raise(ERR_CURSOR_READ_ONLY);
    return nullptr;
  }
  TableInstance* inst = table_instances_;
  bool usable = inst != nullptr && inst->next == nullptr && inst->table != nullptr && inst->stored.storage != nullptr &&
                (statement_ == nullptr || (statement_->flags & SCTX_NO_POSITIONED_CHANGE) == 0);
  PlanIterator* node = input_;
  // Goes down single-child nodes until it meets a scan. A limit over a filter over a scan passes;
  // a join stops the descent. A chain longer than 64 nodes ends off the scan and fails the next
  // test.
  for (int depth = 0; usable && node != nullptr && node->scanned_instance() == nullptr && depth < 64; ++depth) {
    usable = passes_rows_in_place(node->kind()) && node->child_count() == 1;
    node = usable ? node->child(0) : nullptr;
  }
  usable = usable && node != nullptr && node->scanned_instance() == inst;
  void* block = usable ? heap_alloc(this, HEAP_TAG_PLAN_ROOT, sizeof(ChangeTarget)) : nullptr;
  if (block == nullptr) {
    // A null block with usable still true can only mean that the allocation failed.
    err_raise(usable ? ERR_OUT_OF_MEMORY : ERR_VIEW_NOT_UPDATABLE);
    return nullptr;
  }
  TableDef* table = inst->table;
  const bool temporary = table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL;
  // The target borrows the table definition's name and has no column list, so resolve_name finds
  // no columns in it. A temporary table is marked so that insert_rows refuses it, while update and
  // delete stay possible.
  targets_ = new (block) ChangeTarget{nullptr, int32_t(table->owner), table->name_text(), nullptr,
                                      TARGET_USABLE | (temporary ? TARGET_NO_INSERT : 0u), nullptr, inst};
  return targets_;
}

bool StatementPlan::update_current(bool) {
  if (!cursor_usable()) return false;
  // Tested here as well because ensure_change_targets returns existing targets without looking at
  // the flags.
  if ((flags_ & SPLAN_FLAG_READ_ONLY) != 0) {
    err_raise(ERR_CURSOR_READ_ONLY);
    return false;
  }
  if (ensure_change_targets() == nullptr) return false;
  ChangeTarget* target = find_target(nullptr, nullptr);
  if (target == nullptr) return false;
  if (!on_row() || (target->flags & TARGET_ROW_DELETED) != 0) {
    err_raise(ERR_CURSOR_NOT_ON_ROW);
    return false;
  }
  // A hook that answers 0 but leaves an error pending has failed too.
  return g_statement_plan_hooks->update_row(this, target) == 0 && !err_pending();
}

bool StatementPlan::delete_current(const char* owner, const char* table, bool check) {
  if (!cursor_usable()) return false;
  if ((flags_ & SPLAN_FLAG_READ_ONLY) != 0) {
    err_raise(ERR_CURSOR_READ_ONLY);
    return false;
  }
  if (ensure_change_targets() == nullptr) return false;
  ChangeTarget* target = find_target(owner, table);
  if (target == nullptr) return false;
  // The exclusion mark counts only when the caller asks for the check; without it the delete goes
  // ahead.
  if (check && (target->flags & TARGET_EXCLUDED) != 0) {
    err_raise(ERR_VIEW_NOT_UPDATABLE);
    return false;
  }
  // After a positioned delete the plan still counts as on a row, so the deleted mark is what stops
  // a second delete or an update until the cursor moves.
  if (!on_row() || (target->flags & TARGET_ROW_DELETED) != 0) {
    err_raise(ERR_CURSOR_NOT_ON_ROW);
    return false;
  }
  // The row is gone: the cursor stands on no row to change or show until it moves.
  const bool deleted = g_statement_plan_hooks->delete_row(this, target) == 0 && !err_pending();
  if (deleted) target->flags |= TARGET_ROW_DELETED;
  return deleted;
}

int32_t StatementPlan::insert_rows(bool) {
  if (!cursor_usable()) return 0;
  if ((flags_ & SPLAN_FLAG_READ_ONLY) != 0) {
    err_raise(ERR_CURSOR_READ_ONLY);
    return 0;
  }
  if (ensure_change_targets() == nullptr) return 0;
  ChangeTarget* target = find_target(nullptr, nullptr);
  // No current row is needed for an insert, so on_row is not tested here as it is for update and
  // delete.
  if (target == nullptr) return 0;
  if ((target->flags & TARGET_NO_INSERT) != 0) {
    err_raise(ERR_VIEW_NOT_UPDATABLE);
    return 0;
  }
  int32_t rows = 0;
  // A failure and an insert of no rows both answer 0; only the pending error tells them apart.
  if (g_statement_plan_hooks->insert_rows(this, target, &rows) != 0) return 0;
  return rows;
}
