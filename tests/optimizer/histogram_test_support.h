// Shared helpers of the histogram tests: a column of a temporary table (no stored
// statistics, so no database is needed), a statistics link with a fixed row count that
// counts save requests, hand-made histograms, and the brute-force truth over a column's
// values (their numeric images; NaN stands for NULL).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <functional>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "optimizer/column_stats.h"
#include "optimizer/histogram_builder.h"
#include "runtime/task_harness.h"
#include "values/type_descriptor.h"

namespace histogram_test {

class CountingLink final : public ColumnStatsLink {
 public:
  void save_column(ColumnDef*) override { ++saves; }
  double table_rows(TableDef*) override { return rows; }
  double min_feedback_rows(Database*) override { return 0.0; }
  double rows = 100000.0;
  std::atomic<int> saves{0};  // several tasks save at once in the concurrent test
};

// A column of a local temporary table of the given type.
struct TestColumn {
  TestColumn(int type_code, uint16_t param, bool nullable) {
    table.kind = TABLE_KIND_TEMP_LOCAL;
    column.table = &table;
    column.type = TypeRef{type_descriptor_for(type_code), 0, param};
    column.flags = nullable ? COL_NULLABLE : 0;
  }
  ~TestColumn() {
    table.database = nullptr;
    ColumnHistogram* h = column.stats.histogram;
    column.stats.histogram = nullptr;
    if (h != nullptr) h->destroy();
  }
  ColumnHistogram* histogram() const { return column.stats.histogram; }
  RangeHistogram* range() const { return dynamic_cast<RangeHistogram*>(column.stats.histogram); }
  KeyedHistogram* keyed() const { return dynamic_cast<KeyedHistogram*>(column.stats.histogram); }

  TableDef table;
  ColumnDef column;
};

// Installs a hand-made range histogram on the column.
inline RangeHistogram* install_range(TestColumn* c, const std::vector<double>& boundaries,
                                     const std::vector<float>& frequencies, uint32_t format = HIST_FORMAT_RANGE,
                                     double density = -1.0) {
  auto* h = new RangeHistogram(&c->column);
  EXPECT_TRUE(h->ensure_capacity(static_cast<uint32_t>(boundaries.size()) + 8, false, false));
  for (size_t i = 0; i < boundaries.size(); ++i) {
    h->boundaries[i] = boundaries[i];
    h->frequencies[i] = frequencies[i];
  }
  h->step_count = static_cast<uint16_t>(boundaries.size());
  h->format = format;
  h->density = density;
  if (c->column.stats.histogram != nullptr) c->column.stats.histogram->destroy();
  c->column.stats.histogram = h;
  return h;
}

// The fraction of all rows (NULLs included) meeting `v <kind> x` for the non-NULL values.
inline double true_fraction(const std::vector<double>& values, int kind, double x) {
  if (values.empty()) return 0.0;
  size_t n = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    bool hit = false;
    switch (kind) {
      case CMP_KIND_GT: hit = v > x; break;
      case CMP_KIND_GE: hit = v >= x; break;
      case CMP_KIND_LT: hit = v < x; break;
      case CMP_KIND_LE: hit = v <= x; break;
      case CMP_KIND_EQ: hit = v == x; break;
      case CMP_KIND_NE: hit = v != x; break;
      default: break;
    }
    n += hit ? 1 : 0;
  }
  return static_cast<double>(n) / static_cast<double>(values.size());
}

inline double true_range(const std::vector<double>& values, double lo, bool lo_strict, double hi, bool hi_strict) {
  size_t n = 0;
  for (double v : values) {
    if (std::isnan(v)) continue;
    const bool above = lo_strict ? v > lo : v >= lo;
    const bool below = hi_strict ? v < hi : v <= hi;
    n += above && below ? 1 : 0;
  }
  return values.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(values.size());
}

// Runs the body as a task of the package (the column locks are queue locks of tasks), with
// the column statistics services and a counting link installed for its duration.
inline void in_stats_task(CountingLink* link, const std::function<void()>& body) {
  type_register_builtins();
  optcol_install_column_stats();
  col_stats_set_link(link);
  run_in_package(TaskMode::Thread, body);
  col_stats_set_link(nullptr);
}

inline SelEstimate fresh_estimate() { return SelEstimate{-1.0, 0, 0, 0, PRED_USAGE_INITIAL}; }

}  // namespace histogram_test
