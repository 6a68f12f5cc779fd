#include "exec/filter_iterators.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "exec/exec_registry.h"
#include "exec/iterator_alloc_internal.h"
#include "exec/plan_protocol.h"
#include "exec/table_access_iterator.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "platform/clock.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/properties.h"
#include "runtime/task_context.h"

namespace {

std::atomic<FilterFeedbackHook*> g_feedback_hook{nullptr};

void report_one(PredicateNode* p, TableInstance* inst, uint64_t rows, int flag) {
  if (FilterFeedbackHook* h = g_feedback_hook.load(std::memory_order_acquire); h != nullptr) {
    h->report(p, inst, rows, flag);
    return;
  }
  // The statistics judge a complete scan against its rows; a partial one (a restart, a
  // bounded range) only against the evaluations.
  pred_feedback(p, inst, flag != 0 ? rows : 0);
}

// The counters of no array read 0.
constexpr uint32_t kNoCounters[CONN_COUNTER_LAST - CONN_COUNTER_FIRST + 1] = {};

static_assert([] {
  for (const MeasuredCounter& c : MEASURED_COUNTERS)
    if (!c.connection || c.number < CONN_COUNTER_FIRST || c.number > CONN_COUNTER_LAST) return false;
  return true;
}(), "the measured counters are connection counters, read from one array");

// Reads every measured counter of `source` (a connection's counter array) into `out`, each
// at its constant place (a measured node reads them twice per row).
template <size_t... I>
inline void read_counters_at(const uint32_t* source, uint32_t* out, std::index_sequence<I...>) {
  ((out[I] = std::atomic_ref<const uint32_t>(source[MEASURED_COUNTERS[I].number - CONN_COUNTER_FIRST])
                 .load(std::memory_order_relaxed)),
   ...);
}
inline void read_counters(const uint32_t* source, uint32_t out[MEASURE_COUNTER_COUNT]) {
  read_counters_at(source, out, std::make_index_sequence<MEASURE_COUNTER_COUNT>{});
}

}  // namespace

void filter_set_feedback_hook(FilterFeedbackHook* hook) { g_feedback_hook.store(hook, std::memory_order_release); }

// ---- MeasureBlock ---------------------------------------------------------------------------

void MeasureBlock::set_estimates(const MeasureCostRecord* cost, const MeasureEstimateRecord* estimate,
                                 double row_estimate) {
  if (cost != nullptr) cost_ = *cost;
  if (estimate != nullptr) estimate_ = *estimate;
  row_estimate_ = row_estimate;
}

// The running task's connection's counter array (the connection services look it up).
void MeasureBlock::bind_counters() {
  TaskContext* task = thr_current_task();
  const uint32_t* conn = task != nullptr && task->connection != nullptr ? conn_counter_array(task->connection) : nullptr;
  counter_source_ = conn != nullptr ? conn : kNoCounters;
}

void MeasureBlock::start(PlanIterator*) {
  if (counter_source_ == nullptr) bind_counters();
  read_counters(counter_source_, start_values_);
  timer_start_ = plat_cycle_counter();
}

void MeasureBlock::stop(PlanIterator*) {
  ticks_ += plat_cycles_between(timer_start_, plat_cycle_counter());
  uint32_t now[MEASURE_COUNTER_COUNT];
  read_counters(counter_source_ != nullptr ? counter_source_ : kNoCounters, now);
  for (uint32_t i = 0; i < MEASURE_COUNTER_COUNT; ++i) counters_[i] += now[i] - start_values_[i];
}

int MeasureBlock::counter_number(uint32_t i) { return i < MEASURE_COUNTER_COUNT ? MEASURED_COUNTERS[i].number : -1; }

const char* MeasureBlock::counter_name(uint32_t i) {
  return i < MEASURE_COUNTER_COUNT ? prop_name_by_number(MEASURED_COUNTERS[i].number) : nullptr;
}

double MeasureBlock::elapsed_seconds() const {
  return ticks_ == 0 ? 0.0 : static_cast<double>(ticks_) / static_cast<double>(plat_cycle_frequency());
}

// ---- FilterIterator --------------------------------------------------------------------------

FilterIterator::FilterIterator(const NodeSpec* shape)
    : UnaryIterator(shape), predicate_(static_cast<PredicateNode*>(shape->parameter)) {}

intptr_t FilterIterator::accept(PlanVisitor* visitor) { return visitor->visit_filter(this); }

bool FilterIterator::add_predicate(PredicateContext* context, PredicateNode* predicate) {
  if (predicate_ == nullptr) {
    predicate_ = predicate;
    return true;
  }
  PredicateNode* both = pred_new_and(context, predicate_, predicate);
  if (both == nullptr) return false;
  predicate_ = both;
  return true;
}

bool FilterIterator::row_passes() { return predicate_ == nullptr || pred_evaluate(predicate_) == PRED_TRUE; }

int FilterIterator::do_open(int direction) { return it_open(input(), direction); }

int FilterIterator::do_rewind(int direction) {
  filter_report_scan_end(this, 0);
  return it_rewind(input(), direction);
}

int FilterIterator::do_next(int direction) {
  for (;;) {
    const int r = it_fetch(input(), direction);
    if (r == IT_NO_ROW) {
      filter_report_scan_end(this, 1);
      return IT_NO_ROW;
    }
    if (r != IT_OK) return r;
    if (row_passes()) return IT_OK;
  }
}

int FilterIterator::do_refetch(int direction) {
  const int r = it_refetch(input(), direction);
  if (r == IT_NO_ROW) {
    filter_report_scan_end(this, 1);
    return IT_NO_ROW;
  }
  if (r == IT_OK || r == IT_ROW_AGAIN) {
    if (!row_passes()) return do_next(direction);
  }
  return r;
}

int FilterIterator::do_close() { return it_close(input()); }

void filter_report_scan_end(FilterIterator* node, int flag) {
  PredicateNode* p = node->filter_predicate();
  PlanIterator* in = node->input();
  if (p == nullptr || in == nullptr) return;
  if (!in->is_kind(PLAN_KIND_TABLE_SCAN) && !in->is_kind(PLAN_KIND_INDEX_SCAN)) return;
  auto* scan = static_cast<TableAccessIterator*>(in);
  if (in->is_kind(PLAN_KIND_INDEX_SCAN) && flag != 0) {
    flag = idx_has_no_bounds(static_cast<IndexScanIterator*>(in));
  }
  TableInstance* inst = scan->instance();
  const uint64_t rows = scan->rows_counted();
  if (p->kind() == PRED_KIND_AND) {
    // Later operands only ever see the rows the earlier ones passed: they judge them alone.
    for (PredicateNode* op = p->first_operand(); op != nullptr; op = op->operand_link) {
      report_one(op, inst, rows, flag);
      flag = 0;
    }
    return;
  }
  report_one(p, inst, rows, flag);
}

FilterIterator* it_new_filter(const NodeSpec* shape) {
  return iter_new_node<FilterIterator>(shape->owner, PLAN_KIND_FILTER, shape);
}

// ---- GuardIterator ---------------------------------------------------------------------------

intptr_t GuardIterator::accept(PlanVisitor* visitor) { return visitor->visit_guard(this); }

int GuardIterator::do_first(int direction) {
  held_ = row_passes() ? 1 : 0;
  if (held_ == 0) return IT_NO_ROW;
  return it_fetch(input(), direction);
}

int GuardIterator::do_next(int direction) { return held_ != 0 ? it_fetch(input(), direction) : IT_NO_ROW; }

int GuardIterator::do_refetch(int) { return held_ != 0 ? IT_ROW_AGAIN : IT_NO_ROW; }

int GuardIterator::do_rewind(int direction) {
  // The next fetch evaluates the condition again (it may read outer values).
  set_state_flags(IT_FETCHED, false);
  return it_rewind(input(), direction);
}

GuardIterator* it_new_guard(const NodeSpec* shape) {
  return iter_new_node<GuardIterator>(shape->owner, PLAN_KIND_GUARD, shape);
}

// ---- RowLockIterator -------------------------------------------------------------------------

RowLockIterator::RowLockIterator(const NodeSpec* shape)
    : UnaryIterator(shape), locks_(static_cast<RowLockEntry*>(shape->parameter)) {}

RowLockIterator::~RowLockIterator() {
  while (locks_ != nullptr) {
    RowLockEntry* next = locks_->next;
    plan_free(locks_);
    locks_ = next;
  }
}

intptr_t RowLockIterator::accept(PlanVisitor* visitor) { return visitor->visit_row_lock(this); }

int RowLockIterator::do_open(int direction) { return it_open(input(), direction); }
int RowLockIterator::do_rewind(int direction) { return it_rewind(input(), direction); }
int RowLockIterator::do_close() { return it_close(input()); }
int RowLockIterator::do_next(int direction) { return lock_rows(it_fetch(input(), direction), direction); }
int RowLockIterator::do_refetch(int direction) { return lock_rows(it_refetch(input(), direction), direction); }

// Locks the current row of every listed instance while the input stands on a row. A row
// that went while the node waited for its lock (the lock manager marked it deleted or its
// page changed: tinst_lock_current_row answers 0 without an error), one whose lock says
// it changed under an exclusive latch, or one locked for update after it was read
// (TINST_ROW_READ_AGAIN: another transaction may have changed it and committed between the
// read and the lock) is read again through the input's refetch, which judges it again and
// moves on in the same direction when the row is no longer there or no longer qualifies.
int RowLockIterator::lock_rows(int result, int direction) {
  while ((result == IT_OK || result == IT_ROW_AGAIN) && locks_ != nullptr) {
    bool reread = false;
    for (RowLockEntry* e = locks_; e != nullptr && !reread; e = e->next) {
      TableInstance* inst = e->instance;
      const bool for_update = (inst->flags & TINST_LOCK_ROWS_FOR_UPDATE) != 0;
      if (tinst_lock_current_row(inst, for_update) == 0) {
        if (err_pending()) {
          // A lock refused or failed: the fetch fails.
          it_close(input());
          return IT_ERROR;
        }
        reread = true;
      } else if ((inst->flags & TINST_ROW_READ_AGAIN) != 0 ||
                 (lk_row_flags(&inst->row_lock.lock) & ROWLOCK_LATCH_CHANGED) != 0) {
        // Locked after it was read: the row is judged again by the input's condition.
        inst->flags &= ~TINST_ROW_READ_AGAIN;
        reread = true;
      }
    }
    if (!reread) return result;
    const int again = it_refetch(input(), direction);
    if (again == IT_ROW_AGAIN) return IT_OK;
    if (again != IT_OK) return again;
    result = again;
  }
  return result;
}

RowLockEntry* row_lock_entry_new(PlanOwner* owner, TableInstance* instance, RowLockEntry* next) {
  auto* e = static_cast<RowLockEntry*>(plan_alloc(sizeof(RowLockEntry), iter_owner_heap(owner), HEAP_TAG_PLAN_ROW_LOCK));
  if (e == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  e->next = next;
  e->instance = instance;
  return e;
}

RowLockIterator* it_new_row_lock(const NodeSpec* shape) {
  return iter_new_node<RowLockIterator>(shape->owner, PLAN_KIND_ROW_LOCK, shape);
}

// ---- MeasureIterator -------------------------------------------------------------------------

MeasureIterator::MeasureIterator(const NodeSpec* shape) : UnaryIterator(shape) {
  double estimate = 0;
  static_assert(sizeof(estimate) == sizeof(shape->words[1]));
  std::memcpy(&estimate, &shape->words[1], sizeof estimate);
  block_.set_estimates(static_cast<const MeasureCostRecord*>(shape->parameter),
                       reinterpret_cast<const MeasureEstimateRecord*>(shape->words[0]), estimate);
}

intptr_t MeasureIterator::accept(PlanVisitor* visitor) { return visitor->visit_measure(this); }

int MeasureIterator::do_open(int direction) {
  block_.unbind_counters();
  block_.start(this);
  const int r = it_open(input(), direction);
  block_.stop(this);
  return r;
}

int MeasureIterator::do_rewind(int direction) {
  block_.start(this);
  const int r = it_rewind(input(), direction);
  block_.stop(this);
  return r;
}

int MeasureIterator::do_first(int direction) {
  block_.count_first_fetch();
  return do_next(direction);
}

int MeasureIterator::do_next(int direction) {
  block_.start(this);
  const int r = it_fetch(input(), direction);
  block_.stop(this);
  if (r == IT_OK) block_.count_row();
  return r;
}

int MeasureIterator::do_refetch(int direction) {
  block_.start(this);
  const int r = it_refetch(input(), direction);
  block_.stop(this);
  return r;
}

int MeasureIterator::do_close() {
  block_.start(this);
  const int r = it_close(input());
  block_.stop(this);
  return r;
}

MeasureIterator* it_new_measure(const NodeSpec* shape) {
  return iter_new_node<MeasureIterator>(shape->owner, PLAN_KIND_MEASURE, shape);
}
