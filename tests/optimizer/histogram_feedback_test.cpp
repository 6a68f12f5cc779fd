// Histogram feedback: seeding from the first observation, corrections that lower the error
// of later estimates, restructuring every 200 adjustments, and the edge cases as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "histogram_test_support.h"
#include "optimizer/histogram_tuning.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"

namespace histogram_feedback_test {

using namespace histogram_test;

// An evaluated constant INT node (the form scans hand to the feedback).
ExprNode int_node(int32_t v, bool is_null = false) {
  // Value initialisation clears the members not set below, so a node carries just the type, value
  // and flags given here. The value is stored even when is_null is set; the EXPR_NULL flag alone
  // marks the node as NULL.
  ExprNode n{};
  n.type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
  n.value.i32 = v;
  n.flags = EXPR_EVALUATED | EXPR_CONSTANT | (is_null ? EXPR_NULL : 0);
  return n;
}

// One column runs through the whole sequence, so each block depends on the histogram the block
// before it left. The pointer h is fetched once and reused after later feedback, so the test also
// relies on the histogram being changed in place.
TEST(HistogramFeedback, FirstEqualityObservationSeedsASingleValueHistogram) {
  CountingLink link;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_INT, 4, true);
    ExprNode five = int_node(5);
    // Below the frequent-value threshold: nothing is learned.
    col_stats_feedback_comparison(&c.column, CMP_KIND_EQ, &five, fresh_estimate(), HIST_FREQUENT_VALUE / 2, true);
    EXPECT_EQ(c.histogram(), nullptr);
    col_stats_feedback_comparison(&c.column, CMP_KIND_EQ, &five, fresh_estimate(), 0.2, true);
    RangeHistogram* h = c.range();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->format, HIST_FORMAT_SINGLE);
    // One observed value gives two entries: index 0 opens the histogram and index 1 holds the
    // value 5 with its share. Each further value adds one entry, which is why 9 later appears at
    // index 2 with a count of 3.
    ASSERT_EQ(h->step_count, 2u);
    EXPECT_EQ(h->boundaries[0], 5.0);
    EXPECT_EQ(h->boundaries[1], 5.0);
    EXPECT_FLOAT_EQ(h->frequencies[1], 0.2f);
    EXPECT_NE(c.column.stats.flags & COLSTATS_CHANGED, 0u);
    SelEstimate e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_value(5.0, 1.0), &e);
    EXPECT_NEAR(e.selectivity, 0.2, 1e-6);

    // A second value joins as a single value of its own.
    ExprNode nine = int_node(9);
    col_stats_feedback_comparison(&c.column, CMP_KIND_EQ, &nine, fresh_estimate(), 0.3, true);
    ASSERT_EQ(h->step_count, 3u);
    EXPECT_EQ(h->boundaries[2], 9.0);

    // A range observation turns each single value into a singleton pair before correcting.
    ExprNode twenty = int_node(20);
    // Both known values lie below 20 and together hold 0.2 + 0.3 = 0.5, so an observation of 0.9
    // leaves 0.4 to be placed outside them. The equality check on 9 below shows that its share of
    // 0.3 is not diluted by this.
    col_stats_feedback_comparison(&c.column, CMP_KIND_LT, &twenty, fresh_estimate(), 0.9, true);
    EXPECT_EQ(h->format, HIST_FORMAT_RANGE);
    int pairs = 0;
    // Entry 0 has no entry before it to pair with, so the scan starts at 1.
    for (uint32_t i = 1; i < h->step_count; ++i) pairs += h->is_singleton(i) ? 1 : 0;
    EXPECT_EQ(pairs, 2);
    e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_value(9.0, 1.0), &e);
    EXPECT_NEAR(e.selectivity, 0.3, 1e-6);
    // The unique-key column never learns equality.
    TestColumn unique(TYPE_INT, 4, false);
    // The flag has to be set before the feedback call. The observed 0.5 is well above the
    // frequent-value threshold, so the flag is what keeps the histogram from being created.
    unique.column.flags |= COL_SOLE_UNIQUE_KEY;
    col_stats_feedback_comparison(&unique.column, CMP_KIND_EQ, &five, fresh_estimate(), 0.5, true);
    EXPECT_EQ(unique.histogram(), nullptr);
  });
}

// One row of the skip table. A want of 1 means the observation is skipped and 0 means it is
// recorded. The last two fields give the comparison kind and share expected after the call,
// because the function may rewrite both.
struct SkipCase {
  const char* what;
  int type_code;
  bool unique;
  bool evaluated;
  bool is_null;
  int kind;
  double observed;
  double prior;
  uint16_t prior_source;
  double rows;
  int want;
  int want_kind;
  double want_observed;
};

// Each row differs from a recordable observation in one respect, so a failure points at a single
// rule. The two rows with prior 0.495 against 0.5 differ just in prior_source: with source 1 the
// close estimate is skipped, with 16 it is recorded.
TEST(HistogramFeedback, ObservationsWorthRecordingFollowTheSkipRules) {
  const SkipCase cases[] = {
      {"a type without a numeric image", TYPE_LONG_VARCHAR, false, true, false, CMP_KIND_LT, 0.5, 0.1, 1, 1e6, 1,
       CMP_KIND_LT, 0.5},
      {"a value not evaluated", TYPE_INT, false, false, false, CMP_KIND_LT, 0.5, 0.1, 1, 1e6, 1, CMP_KIND_LT, 0.5},
      {"equality on a unique column", TYPE_INT, true, true, false, CMP_KIND_EQ, 0.5, 0.1, 1, 1e6, 1, CMP_KIND_EQ,
       0.5},
      {"a small table", TYPE_INT, false, true, false, CMP_KIND_LT, 0.5, 0.1, 1, 10.0, 1, CMP_KIND_LT, 0.5},
      {"an estimate already close", TYPE_INT, false, true, false, CMP_KIND_LT, 0.5, 0.495, 1, 1e6, 1, CMP_KIND_LT,
       0.5},
      {"close, but from index statistics", TYPE_INT, false, true, false, CMP_KIND_LT, 0.5, 0.495, 16, 1e6, 0,
       CMP_KIND_LT, 0.5},
      {"a NULL value is recorded", TYPE_INT, false, true, true, CMP_KIND_EQ, 0.2, 0.0, 1, 1e6, 0, CMP_KIND_EQ, 0.2},
      {"inequality is recorded as equality", TYPE_INT, false, true, false, CMP_KIND_NE, 0.7, 0.0, 1, 1e6, 0,
       CMP_KIND_EQ, 0.3},
      {"rare equality is not recorded", TYPE_INT, false, true, false, CMP_KIND_EQ, 0.005, 0.5, 1, 1e6, 1,
       CMP_KIND_EQ, 0.005},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const SkipCase& k : cases) {
      link.rows = k.rows;
      TestColumn c(k.type_code, 4, true);
      if (k.unique) c.column.flags |= COL_SOLE_UNIQUE_KEY;
      ExprNode v = int_node(7, k.is_null);
      // int_node sets the evaluated flag on each node, so the unevaluated case has to clear it
      // afterwards.
      if (!k.evaluated) v.flags &= ~EXPR_EVALUATED;
      // Kind and observed are passed by pointer and may be changed, so the loop works on copies of
      // the const table row. In the inequality case, not-equal with 0.7 comes back as equality
      // with 1 - 0.7 = 0.3.
      int kind = k.kind;
      double observed = k.observed;
      SelEstimate prior = fresh_estimate();
      prior.selectivity = k.prior;
      prior.source = k.prior_source;
      link.rows = k.rows;
      // The link's smallest table is 0; the table's own rows decide through a link that
      // asks for 100.
      struct SmallTables final : ColumnStatsLink {
        double rows;
        double table_rows(TableDef*) override { return rows; }
      } small;
      // The row count has no initialiser, so it must be set before the link is installed and can
      // be asked for it.
      small.rows = k.rows;
      col_stats_set_link(&small);
      EXPECT_EQ(col_stats_should_skip_feedback(&c.column, &v, &kind, prior, &observed), k.want) << k.what;
      // The shared link goes back before the end of the iteration, because small is a local object
      // and the installed pointer would otherwise outlive it. The EXPECT above does not return on
      // failure, so this line is still reached.
      col_stats_set_link(&link);
      EXPECT_EQ(kind, k.want_kind) << k.what;
      EXPECT_NEAR(observed, k.want_observed, 1e-12) << k.what;
    }
  });
}

// One range observation on an empty column and the step it must produce. A step excludes its lower
// boundary and includes its upper one, so for integers 10 to 20 inclusive becomes 9 to 20, while
// strictly between 10 and 20 becomes 10 to 19.
struct SeedCase {
  const char* what;
  bool nullable;
  bool low_strict;
  bool high_strict;
  double observed;
  double want_low;
  double want_high;
  float want_nulls;
};

TEST(HistogramFeedback, ARangeSeedsOneStepOverTheRange) {
  const SeedCase cases[] = {
      {"inclusive bounds", true, false, false, 0.3, 9.0, 20.0, 0.06f},
      {"strict bounds", true, true, true, 0.3, 10.0, 19.0, 0.06f},
      {"NULLs lowered to leave room for the range", true, false, false, 0.97, 9.0, 20.0, 0.03f},
      {"a column without NULLs", false, false, false, 0.3, 9.0, 20.0, 0.0f},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const SeedCase& k : cases) {
      // Nullability decides the expected entry 0, which holds the NULL share. A nullable column
      // starts with 0.06, but an observed 0.97 leaves room for just 1 - 0.97 = 0.03. A column that
      // is not nullable gets 0.
      TestColumn c(TYPE_INT, 4, k.nullable);
      col_stats_feedback_range_values(&c.column, hist_value(10.0, 1.0), k.low_strict, hist_value(20.0, 1.0),
                                      k.high_strict, fresh_estimate(), k.observed, true);
      RangeHistogram* h = c.range();
      ASSERT_NE(h, nullptr) << k.what;
      EXPECT_EQ(h->format, HIST_FORMAT_RANGE) << k.what;
      ASSERT_EQ(h->step_count, 2u) << k.what;
      EXPECT_EQ(h->boundaries[0], k.want_low) << k.what;
      EXPECT_EQ(h->boundaries[1], k.want_high) << k.what;
      EXPECT_NEAR(h->frequencies[0], k.want_nulls, 1e-6) << k.what;
      EXPECT_NEAR(h->frequencies[1], k.observed, 1e-6) << k.what;
      SelEstimate e = fresh_estimate();
      // The estimate must use the same strictness flags as the feedback. With strict bounds the
      // step covers 11 to 19, and asking for the inclusive range would be a different question.
      hist_estimate_between(h, hist_value(10.0, 1.0), k.low_strict, hist_value(20.0, 1.0), k.high_strict, &e);
      EXPECT_NEAR(e.selectivity, k.observed, 1e-6) << k.what;
    }
  });
}

// A histogram seeded from one comparison of an integer column answers that comparison
// with the observed share, also where the type's own range guess is narrower than a unit a
// step (each step then gets at least one unit: narrower steps lay below the next value
// and were counted as less than it).
TEST(HistogramFeedback, AComparisonSeedAnswersItsOwnObservation) {
  struct Case {
    int kind;
    double value;
    double observed;
  } cases[] = {{CMP_KIND_LT, 200.0, 0.1}, {CMP_KIND_LE, 200.0, 0.1}, {CMP_KIND_GT, 200.0, 0.7},
               {CMP_KIND_GE, 5000.0, 0.3}, {CMP_KIND_LT, 3.0, 0.2}};
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const Case& k : cases) {
      TestColumn c(TYPE_INT, 4, false);
      col_stats_feedback_values(&c.column, k.kind, hist_value(k.value, 1.0), fresh_estimate(), k.observed, true);
      RangeHistogram* h = c.range();
      ASSERT_NE(h, nullptr) << k.kind << " " << k.value;
      // The width check starts with the step between entries 1 and 2, so the step that begins at
      // boundary 0 is not held to the one-unit minimum. The 1e-9 absorbs floating-point rounding
      // in the subtraction.
      for (uint32_t i = 2; i < h->step_count; ++i) {
        EXPECT_GE(h->boundaries[i] - h->boundaries[i - 1], 1.0 - 1e-9) << "step " << i << " of " << k.value;
      }
      SelEstimate e = fresh_estimate();
      hist_estimate_comparison(h, k.kind, hist_value(k.value, 1.0), &e);
      EXPECT_NEAR(e.selectivity, k.observed, 0.01) << k.kind << " " << k.value;
    }
  });
}

// One correction applied to a known histogram. A positive offset means the estimate was too low
// and a negative one that it was too high; update is the flag passed to the feedback, and changes
// says whether the histogram may be touched.
struct SmallErrorCase {
  const char* what;
  int kind;
  double value;
  double offset;  // observed = estimate + offset
  bool update;
  bool changes;
};

TEST(HistogramFeedback, EdgeCasesOfCorrections) {
  const SmallErrorCase cases[] = {
      {"an error below the threshold changes nothing", CMP_KIND_LE, 35.0, HIST_FEEDBACK_THRESHOLD / 2, true, false},
      {"an overestimate without the update flag is kept", CMP_KIND_LE, 35.0, -0.2, false, false},
      {"an overestimate with the update flag is corrected", CMP_KIND_LE, 35.0, -0.2, true, true},
      {"an underestimate is corrected", CMP_KIND_GT, 35.0, 0.2, false, true},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const SmallErrorCase& k : cases) {
      TestColumn c(TYPE_INT, 4, true);
      // Four steps of width 20 hold 0.25 each, with no NULLs in entry 0. The probe value 35 falls
      // inside the step from 20 to 40, so a correction has to deal with a partly covered step.
      RangeHistogram* h = install_range(&c, {0.0, 20.0, 40.0, 60.0, 80.0}, {0.0f, 0.25f, 0.25f, 0.25f, 0.25f});
      SelEstimate prior = fresh_estimate();
      hist_estimate_comparison(h, k.kind, hist_value(k.value, 1.0), &prior);
      const uint32_t generation = h->generation;
      // The frequencies are copied because a correction writes through h. Comparing pointers or
      // reading them again later would show just the new state.
      const std::vector<float> before(h->frequencies, h->frequencies + h->step_count);
      col_stats_feedback_values(&c.column, k.kind, hist_value(k.value, 1.0), prior, prior.selectivity + k.offset,
                                k.update);
      const std::vector<float> after(h->frequencies, h->frequencies + h->step_count);
      // Generation and frequencies are tested against the same flag, so they must move together: a
      // refused correction leaves both alone, and an applied one changes both.
      EXPECT_EQ(h->generation != generation, k.changes) << k.what;
      EXPECT_EQ(before != after, k.changes) << k.what;
      if (k.changes) {
        // The observed share is the old estimate plus the offset, so the error starts at |offset|,
        // here 0.2. The check asks just that the new error be smaller, which leaves the strength
        // of the damping free.
        SelEstimate now = fresh_estimate();
        hist_estimate_comparison(h, k.kind, hist_value(k.value, 1.0), &now);
        // Damped: the error shrinks by about half.
        EXPECT_LT(std::fabs(now.selectivity - (prior.selectivity + k.offset)), std::fabs(k.offset)) << k.what;
      }
    }
  });
}

TEST(HistogramFeedback, ValuesAboveTheTopAddStepsWhileCapacityLasts) {
  CountingLink link;
  in_stats_task(&link, [&] {
    // A database whose blocks hold twelve steps of eight bytes.
    Database* db = db_create_placeholder(nullptr, "small blocks");
    ASSERT_NE(db, nullptr);
    // 12 * 8 = 96 bytes. The limit is set and the table linked to this database before the
    // histogram is installed, and the capacity check below confirms that 96 bytes at 8 a step give
    // 12 steps.
    db->max_block_size = 12 * 8;
    TestColumn c(TYPE_INT, 4, false);
    c.table.database = db;
    RangeHistogram* h = install_range(&c, {0.0, 10.0, 20.0}, {0.0f, 0.5f, 0.5f});
    const uint32_t capacity = h->capacity_limit(8);
    ASSERT_EQ(capacity, 12u);
    double v = 30.0;
    uint32_t added = 0;
    // Three entries exist and twelve fit, so nine rounds can add a step. The remaining eleven of
    // the twenty rounds exercise a histogram that is already full.
    for (int i = 0; i < 20; ++i) {
      const uint16_t before = h->step_count;
      SelEstimate prior = fresh_estimate();
      hist_estimate_comparison(h, CMP_KIND_LT, hist_value(v, 1.0), &prior);
      // This guards the setup: the round tests growth only if the value really lies above the top
      // step. The estimate records that position in prior, which is then handed to the feedback.
      ASSERT_EQ(prior.stats_word1, HIST_LOOKUP_ABOVE);
      col_stats_feedback_values(&c.column, CMP_KIND_LT, hist_value(v, 1.0), prior, 0.6, true);
      if (h->step_count == before + 1) ++added;
      ASSERT_LE(h->step_count, capacity);
      EXPECT_FALSE(err_pending()) << "a full histogram refuses quietly";
      // The next value is taken from the current top boundary rather than from the last value, so
      // it lies 10 above the top whether the step was added or refused.
      v = h->boundaries[h->step_count - 1] + 10.0;
    }
    EXPECT_EQ(added, capacity - 3);
    EXPECT_EQ(h->step_count, capacity);
    for (uint32_t i = 1; i < h->step_count; ++i) EXPECT_LE(h->boundaries[i - 1], h->boundaries[i]) << i;
    // The column's table still exists after the database is released, so its pointer is cleared
    // first and nothing is left pointing at a released object.
    c.table.database = nullptr;
    db_release(db);
  });
}

TEST(HistogramFeedback, RestructuringAfter200AdjustmentsKeepsTheStepCount) {
  CountingLink link;
  in_stats_task(&link, [&] {
    // DOUBLE values are built with a unit of 0.0 here, unlike the 1.0 used for INT, so
    // whole-number spacing does not limit how finely the heavy step can be cut.
    TestColumn c(TYPE_DOUBLE, 0, false);
    // Twenty steps of width 10: ten flat ones, then one heavy step among others.
    std::vector<double> b;
    std::vector<float> f;
    for (int i = 0; i <= 20; ++i) b.push_back(10.0 * i);
    f.push_back(0.0f);
    // The shares add up to one: ten flat steps give 10 * 0.01 = 0.1, step 15 gives 0.5 and the
    // other nine share 0.4. Step 15 spans 140 to 150.
    for (int i = 1; i <= 20; ++i) f.push_back(i <= 10 ? 0.01f : (i == 15 ? 0.5f : 0.4f / 9.0f));
    RangeHistogram* h = install_range(&c, b, f);
    // The counter stands one short of the period, so the single correction below triggers the
    // restructuring without 199 earlier ones.
    h->adjustments = HIST_RESTRUCTURE_PERIOD - 1;
    const uint16_t steps = h->step_count;
    // One more correction: a large error over the heavy step.
    SelEstimate prior = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_LE, hist_value(148.0, 0.0), &prior);
    col_stats_feedback_values(&c.column, CMP_KIND_LE, hist_value(148.0, 0.0), prior, prior.selectivity + 0.1, true);
    EXPECT_EQ(h->adjustments, 0u);
    EXPECT_EQ(h->step_count, steps);
    // The flat run is one step now, and the heavy step is cut into narrower ones.
    uint32_t below_100 = 0;
    uint32_t in_heavy = 0;
    for (uint32_t i = 1; i < h->step_count; ++i) {
      if (h->boundaries[i] <= 100.0) ++below_100;
      if (h->boundaries[i] > 140.0 && h->boundaries[i] <= 150.0) ++in_heavy;
    }
    EXPECT_LT(below_100, 10u);
    EXPECT_GT(in_heavy, 1u);
    // The sum includes entry 0, the NULL share. The tolerance of 0.1 is wide because the
    // correction itself changes the total and this test does not demand exact normalisation.
    double sum = 0.0;
    for (uint32_t i = 0; i < h->step_count; ++i) sum += h->frequencies[i];
    EXPECT_NEAR(sum, 1.0, 0.1);
    for (uint32_t i = 1; i < h->step_count; ++i) EXPECT_LE(h->boundaries[i - 1], h->boundaries[i]) << i;
  });
}

// The column's values: 70% in 0..99, the rest over 100..999, 5% NULLs.
std::vector<double> skewed_values(std::mt19937_64* rng, size_t n) {
  // NaN stands for NULL. Of the 100 values of r, 0 to 4 give NULL, 5 to 74 the dense low range and
  // 75 to 99 the sparse high one. Plain remainders on the generator keep the data the same on each
  // platform, which the standard distribution classes do not promise.
  std::vector<double> v(n);
  for (double& x : v) {
    const uint64_t r = (*rng)() % 100;
    x = r < 5 ? NAN : (r < 75 ? static_cast<double>((*rng)() % 100) : static_cast<double>(100 + (*rng)() % 900));
  }
  return v;
}

// With range set, the predicate is a to b with both ends included and kind is ignored. Otherwise
// it compares with a by kind, and b is unused.
struct Predicate {
  bool range;
  int kind;
  double a;
  double b;
};

// Both bounds are passed as not strict, just as in estimate and in the feedback calls below. If
// one of them differed, the measured error would include a mismatch in the question itself.
double truth(const std::vector<double>& values, const Predicate& p) {
  return p.range ? true_range(values, p.a, false, p.b, false) : true_fraction(values, p.kind, p.a);
}

double estimate(ColumnDef* c, const Predicate& p) {
  ColumnHistogram* h = c->stats.histogram;
  // One third is the fallback guess both for a column without a histogram and for a negative
  // selectivity, which means the histogram gave no answer. The error measured before training
  // therefore reflects this guess.
  if (h == nullptr) return 1.0 / 3.0;
  SelEstimate e = fresh_estimate();
  if (p.range) {
    hist_estimate_between(h, hist_value(p.a, 1.0), false, hist_value(p.b, 1.0), false, &e);
  } else {
    hist_estimate_comparison(h, p.kind, hist_value(p.a, 1.0), &e);
  }
  return e.selectivity < 0.0 ? 1.0 / 3.0 : e.selectivity;
}

TEST(HistogramFeedback, ObservedSelectivitiesLowerTheErrorOfLaterEstimates) {
  std::mt19937_64 rng(1164);
  const std::vector<double> values = skewed_values(&rng, 20000);
  auto random_predicate = [&]() {
    const int kinds[] = {CMP_KIND_LT, CMP_KIND_LE, CMP_KIND_GT, CMP_KIND_GE};
    // Members in a braced list are evaluated left to right, so the order of the random draws is
    // fixed. About one predicate in four is a range, and its upper end may pass 999, the largest
    // value in the data.
    Predicate p{rng() % 4 == 0, kinds[rng() % 4], static_cast<double>(rng() % 1000), 0.0};
    if (p.range) {
      p.b = p.a + static_cast<double>(rng() % 300);
    }
    return p;
  };
  // The probes are drawn before training and kept, so both means are taken over the same
  // questions. The training loop draws its own predicates, so the test measures how learning
  // carries over rather than recall of the probes.
  std::vector<Predicate> probes;
  for (int i = 0; i < 200; ++i) probes.push_back(random_predicate());
  CountingLink link;
  link.rows = static_cast<double>(values.size());
  double before = 0.0;
  double after = 0.0;
  uint32_t restructured = 0;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_INT, 4, true);
    for (const Predicate& p : probes) before += std::fabs(estimate(&c.column, p) - truth(values, p));
    before /= static_cast<double>(probes.size());
    uint16_t last_adjustments = 0;
    for (int i = 0; i < 3000; ++i) {
      const Predicate p = random_predicate();
      // The prior must be estimated before the feedback call, because the correction is judged
      // against what the histogram said at that time. While there is no histogram it stays a fresh
      // estimate.
      SelEstimate prior = fresh_estimate();
      ColumnHistogram* h = c.histogram();
      if (h != nullptr) {
        if (p.range) {
          hist_estimate_between(h, hist_value(p.a, 1.0), false, hist_value(p.b, 1.0), false, &prior);
        } else {
          hist_estimate_comparison(h, p.kind, hist_value(p.a, 1.0), &prior);
        }
      }
      if (p.range) {
        col_stats_feedback_range_values(&c.column, hist_value(p.a, 1.0), false, hist_value(p.b, 1.0), false, prior,
                                        truth(values, p), true);
      } else {
        col_stats_feedback_values(&c.column, p.kind, hist_value(p.a, 1.0), prior, truth(values, p), true);
      }
      // The pointer is read again because the feedback may just have created the histogram.
      h = c.histogram();
      if (h != nullptr) {
        // The counter falls back to zero when the histogram is restructured, so a value lower than
        // in the previous round marks one restructuring.
        if (h->adjustments < last_adjustments) ++restructured;
        last_adjustments = h->adjustments;
      }
    }
    for (const Predicate& p : probes) after += std::fabs(estimate(&c.column, p) - truth(values, p));
    after /= static_cast<double>(probes.size());
    ASSERT_NE(c.range(), nullptr);
    EXPECT_EQ(c.range()->format, HIST_FORMAT_RANGE);
  });
  std::printf("[ feedback ] mean error before %.4f, after %.4f, restructured %u times\n", before, after, restructured);
  // The two limits complement each other: halving proves progress against the one-third guess, and
  // 0.08 caps the remaining error even if that starting error was large.
  EXPECT_LT(after, before / 2);
  EXPECT_LT(after, 0.08);
  EXPECT_GE(restructured, 1u);
}

TEST(HistogramFeedback, KeyedColumnsRecordObservationsByKey) {
  CountingLink link;
  in_stats_task(&link, [&] {
    // For this VARCHAR column the values are told apart by the third argument of hist_value, the
    // key, while the numeric part is 0.0 throughout. The columns above pass no key.
    TestColumn c(TYPE_VARCHAR, 40, true);
    col_stats_feedback_values(&c.column, CMP_KIND_EQ, hist_value(0.0, 0.0, 11), fresh_estimate(), 0.2, true);
    KeyedHistogram* h = c.keyed();
    ASSERT_NE(h, nullptr);
    EXPECT_NEAR(h->null_fraction(), DEFAULT_NULL_FRACTION, 1e-6);
    SelEstimate e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_value(0.0, 0.0, 11), &e);
    EXPECT_NEAR(e.selectivity, 0.2, 1e-6);
    EXPECT_EQ(e.stats_word1, KEYED_VALUE);
    // At-or-above observed through a strict comparison: the value's own share is added.
    col_stats_feedback_values(&c.column, CMP_KIND_GT, hist_value(0.0, 0.0, 11), fresh_estimate(), 0.5, true);
    // Key 11 already holds 0.2 from the equality observation, so 0.5 strictly above it is kept as
    // 0.5 + 0.2 = 0.7 at or above.
    e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_GE, hist_value(0.0, 0.0, 11), &e);
    EXPECT_NEAR(e.selectivity, 0.7, 1e-6);
    e = fresh_estimate();
    // Reading back the strict comparison takes the value's own share off again: 0.7 - 0.2 = 0.5.
    hist_estimate_comparison(h, CMP_KIND_GT, hist_value(0.0, 0.0, 11), &e);
    EXPECT_NEAR(e.selectivity, 0.5, 1e-6);
    // A range pair.
    col_stats_feedback_range_values(&c.column, hist_value(0.0, 0.0, 11), false, hist_value(0.0, 0.0, 12), true,
                                    fresh_estimate(), 0.45, true);
    e = fresh_estimate();
    hist_estimate_between(h, hist_value(0.0, 0.0, 11), false, hist_value(0.0, 0.0, 12), true, &e);
    EXPECT_NEAR(e.selectivity, 0.45, 1e-6);
    // Beyond twenty entries the ones unused since the last compaction go.
    lock_acquire(&c.column.stats.lock);
    // The stats lock is held just around this call and released before the feedback below runs.
    h->keep_used_locked();  // everything so far is marked unused now
    lock_release(&c.column.stats.lock);
    // Twenty-five new keys are more than the limit allows, so compaction has to happen during the
    // loop. Key 124 is recorded last, and the final check makes sure that its share survives.
    for (int k = 100; k < 125; ++k) {
      col_stats_feedback_values(&c.column, CMP_KIND_EQ, hist_value(0.0, 0.0, k), fresh_estimate(), 0.02, true);
    }
    EXPECT_LE(h->step_count, KEYED_KEEP_LIMIT + 1u);
    e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_value(0.0, 0.0, 124), &e);
    EXPECT_NEAR(e.selectivity, 0.02, 1e-6);
  });
}

}  // namespace histogram_feedback_test
