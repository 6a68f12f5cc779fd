// Estimates, feedback corrections and whole-histogram replacements of one column from
// several tasks at once: every estimate sees a whole histogram (ascending boundaries, an
// answer in [0, 1]) and nothing is freed while another task reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "histogram_test_support.h"
#include "values/expr_node.h"

namespace histogram_concurrent_test {

using namespace histogram_test;

// Runs four tasks against one column: two estimate, check the boundaries and feed corrections
// back, and two build fresh histograms and swap them in. They share the column and two atomic
// counters, which the test body checks once the group has finished. The histogram pointer can
// change between any two calls, so direct reads of it happen under the column's lock.
TEST(HistogramConcurrent, EstimatesFeedbackAndReplacementsShareOneColumn) {
  CountingLink link;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_INT, 4, true);
    install_range(&c, {0.0, 100.0, 200.0, 300.0, 400.0}, {0.1f, 0.2f, 0.2f, 0.3f, 0.2f});
    std::atomic<int> bad{0};
    std::atomic<int> unordered{0};
    constexpr int kRounds = 300;
    TaskGroup group(4);
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while tasks may be running; the rest is
      // captured by reference and has to outlive the group.
      group.spawn([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        for (int i = 0; i < kRounds; ++i) {
          // Values reach 499 while the first histogram ends at 400, so some probes fall above the
          // top step.
          const double v = static_cast<double>(rng() % 500);
          const int kind = (i % 2 == 0) ? CMP_KIND_LE : CMP_KIND_GT;
          // The forwarder reads the pointer and estimates under the column lock.
          ExprNode node{};
          node.type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
          node.value.i32 = static_cast<int32_t>(v);
          node.flags = EXPR_EVALUATED | EXPR_CONSTANT;
          SelEstimate e = fresh_estimate();
          col_stats_estimate_comparison(&c.column, kind, &node, &e);
          // The pointer is read again under the lock, and the lock is held for the whole scan,
          // because a replacing task may have swapped the histogram since the estimate returned.
          lock_acquire(&c.column.stats.lock);
          if (auto* r = dynamic_cast<RangeHistogram*>(c.column.stats.histogram)) {
            for (uint32_t s = 1; s < r->step_count; ++s) {
              if (r->boundaries[s] < r->boundaries[s - 1]) unordered.fetch_add(1);
            }
          }
          lock_release(&c.column.stats.lock);
          // -1.0 means that no estimate was made and is a legal answer.
          if (e.selectivity != -1.0 && (e.selectivity < 0.0 || e.selectivity > 1.0)) bad.fetch_add(1);
          // The fraction fed back is random, 0.00 to 0.99, and unrelated to the data, so
          // boundaries must stay ordered under arbitrary corrections.
          col_stats_feedback_values(&c.column, kind, hist_value(v, 1.0), fresh_estimate(),
                                    static_cast<double>(rng() % 100) / 100.0, true);
          thr_yield();
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      group.spawn([&, t] {
        for (int i = 0; i < kRounds / 10; ++i) {
          RangeHistogramBuilder b(20);
          // 37 shares no factor with 500, so each build holds 200 distinct values, shifted by i +
          // t.
          for (int k = 0; k < 200; ++k) b.insert_value(static_cast<double>((k * 37 + i + t) % 500));
          col_stats_replace_from_builder(&c.column, &b, 20);
          SelEstimate e = fresh_estimate();
          col_stats_estimate_comparison(&c.column, CMP_KIND_EQ, nullptr, &e);
          thr_yield();
        }
      });
    }
    // Must come before the counters are read and before the captured locals go out of scope.
    group.wait("the estimating, correcting and replacing tasks");
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(unordered.load(), 0);
    EXPECT_NE(c.histogram(), nullptr);
  });
}

}  // namespace histogram_concurrent_test
