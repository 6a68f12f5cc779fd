// Four single-input operators that plan construction puts over other nodes:
//   - FilterIterator (kind 11) passes the input rows that satisfy its predicate and, when
//     the table or index scan below it ends or restarts, tells the predicate (selectivity
//     feedback to the statistics);
//   - GuardIterator (kind 12, a kind of filter) evaluates its condition once per open and
//     then passes every input row or none, without fetching its input when the condition
//     is false;
//   - RowLockIterator (kind 39) locks the current row of each listed table instance after
//     every fetch and re-reads rows that went or changed while it waited for a lock;
//   - MeasureIterator (kind 40) wraps any node and accumulates engine counters, elapsed time
//     and row counts (MeasureBlock, which statement roots use as their statistics block).
//
// Thread-safety: a plan runs on its statement's task only. The feedback hook is installed
// before plans run.
#pragma once

#include <bit>
#include <cstdint>

#include "values/plan_iterator.h"

class PredicateNode;
class PredicateContext;
struct TableInstance;

// ---- MeasureBlock -------------------------------------------------------------------------

// The number of engine counters a MeasureBlock follows (MEASURED_COUNTERS in
// exec_registry.h names them).
inline constexpr uint32_t MEASURE_COUNTER_COUNT = 13;

// The planner's cost record as plan output reads it: five words and two flag bits. Each
// word holds the bits of a float figure (measure_cost_figure reads it): read, write and CPU
// time (the three cost components), then pages read and pages written.
struct MeasureCostRecord {
  uint32_t words[5] = {};
  uint8_t flags = 0;  // bits 0 and 1
};
inline double measure_cost_figure(const MeasureCostRecord& r, int i) {
  return static_cast<double>(std::bit_cast<float>(r.words[i]));
}
// The planner's estimate record: the cost words, three further words, a factor, a count.
struct MeasureEstimateRecord {
  MeasureCostRecord cost;
  uint32_t extra[3] = {};
  double factor = 1.0;
  uint32_t count = 1;
  uint32_t last = 0;
  uint8_t last_flag = 0;
};

class MeasureBlock {
 public:
  MeasureBlock() = default;
  // Copies the records (null: left as they are) and the row estimate.
  void set_estimates(const MeasureCostRecord* cost, const MeasureEstimateRecord* estimate, double row_estimate);
  // Around every call of the measured node: start reads the counters and starts the timer,
  // stop stops it and adds the counters' growth. `node` names the statement (the
  // connection's and database's counters are read).
  void start(PlanIterator* node);
  void stop(PlanIterator* node);
  // Forgets where the counters were found: the next start looks them up again (at every
  // open; a plan runs on its connection's task, whose counters stay put while it is open).
  void unbind_counters() { counter_source_ = nullptr; }

  // The property-table name of counter i (null for i out of range).
  static const char* counter_name(uint32_t i);
  // The engine counter number of entry i.
  static int counter_number(uint32_t i);
  uint32_t counter_value(uint32_t i) const { return i < MEASURE_COUNTER_COUNT ? counters_[i] : 0; }
  double elapsed_seconds() const;
  uint64_t elapsed_ticks() const { return ticks_; }
  uint32_t rows() const { return rows_; }
  uint32_t first_fetches() const { return first_fetches_; }
  void count_row() { ++rows_; }
  void count_first_fetch() { ++first_fetches_; }
  double row_estimate() const { return row_estimate_; }
  const MeasureCostRecord& cost() const { return cost_; }
  const MeasureEstimateRecord& estimate() const { return estimate_; }

 private:
  uint32_t counters_[MEASURE_COUNTER_COUNT] = {};
  uint32_t start_values_[MEASURE_COUNTER_COUNT] = {};
  uint32_t rows_ = 0;
  uint32_t first_fetches_ = 0;
  uint64_t ticks_ = 0;  // of plat_cycle_counter
  uint64_t timer_start_ = 0;
  // The connection's counter array the counters are read from (kNoCounters when the task
  // has none), looked up at the first start after an open: the lookups cost more than the
  // reads, and a measured node is started around every row.
  const uint32_t* counter_source_ = nullptr;
  void bind_counters();
  double row_estimate_ = 0;
  MeasureCostRecord cost_;
  MeasureEstimateRecord estimate_;
};

// ---- The nodes -----------------------------------------------------------------------------

class FilterIterator : public UnaryIterator {
 public:
  // shape: owner, input, parameter the predicate (may be null: every row passes).
  explicit FilterIterator(const NodeSpec* shape);
  int kind() const override { return PLAN_KIND_FILTER; }
  int is_kind(int k) const override { return k == PLAN_KIND_FILTER ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;
  void* predicate() override { return predicate_; }

  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

  // The first predicate is stored; a further one replaces it by the AND of both, made in
  // `context` (the statement's). False when the AND could not be made (error raised).
  bool add_predicate(PredicateContext* context, PredicateNode* predicate);
  PredicateNode* filter_predicate() const { return predicate_; }

 protected:
  // 1 when the current input row satisfies the predicate (counted by pred_evaluate).
  bool row_passes();

 private:
  PredicateNode* predicate_ = nullptr;
};

// Reports the end (flag 1) or restart (flag 0) of the scan under a filter to its predicate:
// only over a table scan or an index scan (whose flag stays 1 only without key columns and
// bounds). An AND hands the flag to its first operand and 0 to the later ones.
void filter_report_scan_end(FilterIterator* node, int flag);

class GuardIterator final : public FilterIterator {
 public:
  explicit GuardIterator(const NodeSpec* shape) : FilterIterator(shape) {}
  int kind() const override { return PLAN_KIND_GUARD; }
  int is_kind(int k) const override { return k == PLAN_KIND_GUARD ? 1 : FilterIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;

  int do_rewind(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;

  bool condition_held() const { return held_ != 0; }

 private:
  uint32_t held_ = 0;
};

// One table instance whose current row a RowLockIterator locks.
struct RowLockEntry {
  RowLockEntry* next;
  TableInstance* instance;
};

class RowLockIterator final : public UnaryIterator {
 public:
  // shape: owner, input, parameter the first RowLockEntry (owned: freed with the node; the
  // entries are plan memory, plan_alloc).
  explicit RowLockIterator(const NodeSpec* shape);
  int kind() const override { return PLAN_KIND_ROW_LOCK; }
  int is_kind(int k) const override { return k == PLAN_KIND_ROW_LOCK ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;

  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

  RowLockEntry* locks() const { return locks_; }

 protected:
  ~RowLockIterator() override;

 private:
  int lock_rows(int result, int direction);
  RowLockEntry* locks_ = nullptr;
};

// A lock-list entry in plan memory near `owner`'s heap (null with 417 when memory ran out).
RowLockEntry* row_lock_entry_new(PlanOwner* owner, TableInstance* instance, RowLockEntry* next);

class MeasureIterator final : public UnaryIterator {
 public:
  // shape: owner, input, parameter a MeasureCostRecord (or null), words[0] a
  // MeasureEstimateRecord* (or 0), words[1] the row estimate's bits (a double).
  explicit MeasureIterator(const NodeSpec* shape);
  int kind() const override { return PLAN_KIND_MEASURE; }
  int is_kind(int k) const override { return k == PLAN_KIND_MEASURE ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override;

  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_first(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

  MeasureBlock* block() { return &block_; }

 private:
  MeasureBlock block_;
};

// Builders: the node near the shape's owner (null with 417 when memory ran out).
FilterIterator* it_new_filter(const NodeSpec* shape);
GuardIterator* it_new_guard(const NodeSpec* shape);
RowLockIterator* it_new_row_lock(const NodeSpec* shape);
MeasureIterator* it_new_measure(const NodeSpec* shape);

// What a filter tells the predicate at a scan end: by default the statistics' feedback
// (pred_feedback). Tests install a recorder; null puts the default back.
class FilterFeedbackHook {
 public:
  virtual ~FilterFeedbackHook() = default;
  // One predicate (an AND's operands one by one), the scanned instance, the rows the scan
  // stood on and the flag (1 the whole table was scanned to its end).
  virtual void report(PredicateNode* predicate, TableInstance* instance, uint64_t scan_rows, int flag) = 0;
};
void filter_set_feedback_hook(FilterFeedbackHook* hook);
