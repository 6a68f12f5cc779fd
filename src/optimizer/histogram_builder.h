// Histogram builders: one pass over a column's values, in any order, in bounded memory,
// ending in the steps of a RangeHistogram (RangeHistogramBuilder) or the entries of a
// KeyedHistogram (FrequencyHistogramBuilder). Statistics scans
// (stats_build_table_histograms) and bulk load feed them.
//
// RangeHistogramBuilder keeps at most capacity + 2 steps of (cumulative count, exact flag,
// upper bound): a value above every step or below an exact step opens a new exact step,
// and when the steps are full the neighbouring pair whose merge adds the least area
// (width x count) is merged. Boundaries of range steps are re-placed after every change
// so that the steps follow the density of the values.
//
// Thread-safety: a builder belongs to the task feeding it.
#pragma once

#include <cstdint>
#include <vector>

class ColumnDef;
class TableDef;
class TypeDescriptor;
struct ExprNode;

class HistogramBuilder {
 public:
  virtual ~HistogramBuilder() = default;
  virtual void destroy() { delete this; }
  // hist_builder_add_value.
  virtual void add_value(ExprNode* value) = 0;
  // Entries of a KeyedHistogram (entry 0 = the NULL fraction): the count written; 0 from a
  // range builder.
  virtual uint32_t emit_keyed(uint32_t requested, uint32_t capacity, uint8_t* kinds, int32_t* keys,
                              float* frequencies) = 0;
  // Steps of a RangeHistogram (step 0: the lowest boundary and the NULL fraction): the count
  // written; 0 from a frequency builder.
  virtual uint32_t emit_range(uint32_t requested, uint32_t capacity, double* boundaries, float* frequencies,
                              double unit) = 0;
};

class RangeHistogramBuilder final : public HistogramBuilder {
 public:
  explicit RangeHistogramBuilder(uint32_t requested_steps);
  void add_value(ExprNode* value) override;
  uint32_t emit_keyed(uint32_t, uint32_t, uint8_t*, int32_t*, float*) override { return 0; }
  uint32_t emit_range(uint32_t requested, uint32_t capacity, double* boundaries, float* frequencies,
                      double unit) override;

  // range_builder_insert_value (the value's numeric image) and a NULL.
  void insert_value(double x);
  void add_null() { ++null_count_; }

  struct Step {
    uint32_t count;  // values at or below the upper bound
    uint32_t exact;  // 1: the step holds only the value of its upper bound
    double bound;
    uint32_t dirty;
  };
  uint32_t capacity() const { return capacity_; }
  uint32_t steps_in_use() const { return used_; }
  uint32_t null_count() const { return null_count_; }
  // Entries 0 .. steps + 1 (both sentinels included).
  const std::vector<Step>& steps() const { return steps_; }

 private:
  double area(uint32_t i) const;
  // The cheapest pair (i-1, i) to merge among the real steps: its index i.
  uint32_t merge_cost_index() const;
  void merge_at(uint32_t i);
  void insert_at(uint32_t position, const Step& step);
  void place_boundaries();
  void linear_point(const Step& previous, const Step& next, Step* out) const;

  uint32_t capacity_;
  uint32_t used_ = 0;
  uint32_t null_count_ = 0;
  bool any_value_ = false;
  double min_seen_ = 0.0;    // the smallest value seen: the lower end of a range first step
  std::vector<Step> steps_;  // capacity + 2 (one more while an insertion merges)
};

class FrequencyHistogramBuilder final : public HistogramBuilder {
 public:
  explicit FrequencyHistogramBuilder(uint32_t requested_steps);
  void add_value(ExprNode* value) override;
  uint32_t emit_keyed(uint32_t requested, uint32_t capacity, uint8_t* kinds, int32_t* keys,
                      float* frequencies) override;
  uint32_t emit_range(uint32_t, uint32_t, double*, float*, double) override { return 0; }

  // One value by its key, and a NULL.
  void add_key(uint32_t key);
  void add_null() {
    ++seen_;
    ++null_count_;
  }

  uint32_t capacity() const { return capacity_; }
  uint32_t distinct_keys() const { return distinct_; }
  uint32_t values_seen() const { return seen_; }

 private:
  struct Pair {
    uint32_t key;
    uint32_t count;
  };
  uint32_t distinct_ = 0;
  uint32_t capacity_;
  uint32_t seen_ = 0;
  uint32_t null_count_ = 0;
  std::vector<Pair> pairs_;  // sorted by key, at most capacity_
};

// Requested step counts: negative = 20, below 5 = 5.
uint32_t hist_requested_steps(int32_t requested);
// A builder for values like `value` (range or keyed), or nullptr when the type has no
// numeric image or memory is short.
HistogramBuilder* hist_new_builder(ExprNode* value, int32_t requested_steps, bool keyed);
HistogramBuilder* hist_new_builder_for_type(const TypeDescriptor* type, int32_t requested_steps, bool keyed);
void hist_builder_add_value(HistogramBuilder* builder, ExprNode* value);

// Scans the table's stored rows once (a table cursor over its storage, reading without
// row locks: the statistics are an estimate) and installs a histogram built from each
// listed column's values (col_stats_replace_from_builder with `steps`). Answers the number
// of histograms installed, or -1 when the table cannot be read (error recorded). `flags`
// is kept for the callers' argument list; no flag is defined.
int stats_build_table_histograms(TableDef* table, ColumnDef* const* columns, uint32_t count, int32_t steps,
                                 uint32_t flags);
