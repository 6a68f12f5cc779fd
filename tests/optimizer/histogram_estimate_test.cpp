// Column histograms built from a column's values answer comparisons and ranges close to the
// brute-force truth over the same values; the edge cases of the estimators as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/scale_test_support.h"
#include "histogram_test_support.h"
#include "optimizer/histogram_tuning.h"

namespace histogram_estimate_test {

using namespace histogram_test;

// Checks what estimators answer from a histogram, first by accuracy and then by rule. The accuracy
// test draws rows from a Distribution, builds a histogram from them, and compares its answers with
// a count over the same rows. The edge-case tests install small handmade histograms and compare
// each answer with a value worked out by hand. The last two tests go through the other ways steps
// can arrive, a stored catalog row and explicit values, and check what is accepted, dropped or
// refused. In each of them the work on a column runs inside in_stats_task, with a CountingLink
// supplying the row count and counting saves.
struct Distribution {
  const char* name;
  int type_code;
  uint16_t param;
  double unit;
  // Tolerated absolute errors of single comparisons and of ranges (mean and worst).
  double mean_tolerance;
  double max_tolerance;
  std::function<double(std::mt19937_64&)> draw;
};

// Zipf(s = 1.1) over 1..n by inverting the cumulative weights.
class Zipf {
 public:
  // Weights 1/k^s are summed as they go and then divided by the total. For n = 3 and s = 1 the
  // running sums 1, 1.5 and 1.833 become 0.545, 0.818 and 1.0.
  Zipf(uint32_t n, double s) : cumulative_(n) {
    double sum = 0.0;
    for (uint32_t k = 1; k <= n; ++k) {
      sum += 1.0 / std::pow(k, s);
      cumulative_[k - 1] = sum;
    }
    // The last entry is divided by itself and becomes exactly 1.0, so a draw below 1.0 finds an
    // entry and the lookup cannot run off the end.
    for (double& c : cumulative_) c /= sum;
  }
  double operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    // The first cumulative weight not below u gives the index, and adding 1 turns it into a value
    // from 1 to n. With the weights 0.545, 0.818, 1.0, a draw of 0.6 lands on index 1 and returns
    // 2.
    return static_cast<double>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin() + 1);
  }

 private:
  std::vector<double> cumulative_;
};

// A six-letter lower-case word as its numeric image: the leading bytes as base-256 digits,
// the order the string type's image keeps.
double word_image(std::mt19937_64& rng) {
  double x = 0.0;
  // Each letter shifts the earlier ones up by one byte, so "ab" would give 97 * 256 + 98 = 24930.
  // Six bytes take 48 bits, which a double holds exactly, so distinct words keep distinct images.
  for (int i = 0; i < 6; ++i) x = x * 256.0 + static_cast<double>('a' + rng() % 26);
  return x;
}

struct Errors {
  double sum = 0.0;
  double max = 0.0;
  size_t count = 0;
  void add(double e) {
    sum += e;
    // Starting the maximum at 0 works because callers pass absolute errors, which are not
    // negative.
    max = std::max(max, e);
    ++count;
  }
  // The empty case returns 0 and so avoids dividing by zero.
  double mean() const { return count == 0 ? 0.0 : sum / static_cast<double>(count); }
};

// The parameter is an index into distributions().
class HistogramAccuracy : public ::testing::TestWithParam<int> {};

// Both objects are built on the first call and kept. zipf has to be static because the lambda in
// the table uses it without capturing it, and it is declared first so that it exists before the
// table does.
const std::vector<Distribution>& distributions() {
  static const Zipf zipf(20000, 1.1);
  // The unit is the gap between neighbouring values, and draw must return multiples of it: whole
  // numbers for a unit of 1.0, and hundredths for the decimals, which are rounded to 0.01. The
  // duplicate-heavy row has just 25 values, 0 to 168 in steps of 7, so each one holds about 4% of
  // the non-NULL rows.
  static const std::vector<Distribution> d = {
      {"uniform integers", TYPE_INT, 0, 1.0, 0.002, 0.015,
       [](std::mt19937_64& r) { return static_cast<double>(r() % 1000000); }},
      {"Zipf integers", TYPE_INT, 0, 1.0, 0.003, 0.03, [](std::mt19937_64& r) { return zipf(r); }},
      {"duplicate-heavy integers", TYPE_INT, 0, 1.0, 0.001, 0.005,
       [](std::mt19937_64& r) { return static_cast<double>(r() % 25) * 7.0; }},
      {"decimals", TYPE_DECIMAL, type_param_decimal(10, 2), 0.01, 0.002, 0.015,
       [](std::mt19937_64& r) {
         std::normal_distribution<double> n(500.0, 120.0);
         return std::round(n(r) * 100.0) / 100.0;
       }},
      {"strings", TYPE_VARCHAR, 6, 1.0, 0.002, 0.02, [](std::mt19937_64& r) { return word_image(r); }},
  };
  return d;
}

TEST_P(HistogramAccuracy, BuiltHistogramsAnswerComparisonsAndRangesNearTheTruth) {
  const Distribution& dist = distributions()[static_cast<size_t>(GetParam())];
  const size_t rows = rowan_test::scaled(100000, 20000);
  // A fixed seed per distribution makes the rows and probes repeatable. The same generator goes on
  // to supply the probes, so an extra draw anywhere changes all that follow it.
  std::mt19937_64 rng(0x5EED0000u + static_cast<uint64_t>(GetParam()));
  std::vector<double> values(rows);
  // NAN stands for NULL in values, with a chance of 1 in 20.
  for (double& v : values) v = rng() % 20 == 0 ? NAN : dist.draw(rng);
  std::vector<double> sorted;
  for (double v : values) {
    // NaN has to be left out before sorting, because it breaks the ordering std::sort depends on.
    // The sorted copy is used to pick probes; the true fractions are counted over values.
    if (!std::isnan(v)) sorted.push_back(v);
  }
  std::sort(sorted.begin(), sorted.end());

  CountingLink link;
  link.rows = static_cast<double>(rows);
  Errors comparisons;
  Errors ranges;
  in_stats_task(&link, [&] {
    TestColumn c(dist.type_code, dist.param, true);
    RangeHistogramBuilder builder(HIST_BUILD_STEPS);
    for (double v : values) {
      if (std::isnan(v)) {
        builder.add_null();
      } else {
        builder.insert_value(v);
      }
    }
    // ASSERT_ macros return from the enclosing function, which is this lambda. After a failure
    // here the checks below in_stats_task still run, on whatever errors were tallied so far.
    ASSERT_TRUE(col_stats_replace_from_builder(&c.column, &builder, HIST_BUILD_STEPS));
    RangeHistogram* h = c.range();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(link.saves, 1);
    // Beyond the requested steps this allows for slot 0 and 50 more boundaries, which is what 25
    // singleton pairs take up.
    EXPECT_LE(h->step_count, HIST_BUILD_STEPS + 1u + 2u * 25u);
    // The expected share is the 1 in 20 drawn above; the tolerance of 0.01 covers the chance in
    // the draw.
    EXPECT_NEAR(h->null_fraction(), true_fraction(values, CMP_KIND_EQ, NAN) + 0.05, 0.01);
    for (uint32_t i = 1; i < h->step_count; ++i) ASSERT_LE(h->boundaries[i - 1], h->boundaries[i]) << i;

    const int kinds[] = {CMP_KIND_GT, CMP_KIND_GE, CMP_KIND_LT, CMP_KIND_LE, CMP_KIND_EQ, CMP_KIND_NE};
    auto probe = [&]() {
      // Half the probes are values of the column, half anywhere across its span.
      if (rng() % 2 == 0) return sorted[rng() % sorted.size()];
      const double lo = sorted.front();
      const double hi = sorted.back();
      // The draw reaches 5% past both ends, so probes also land below and above all steps: for a
      // span of 100 to 900 they run from 60 to 940. Rounding to the unit keeps them on the grid of
      // values the type can hold.
      return std::round((lo + (hi - lo) * std::uniform_real_distribution<double>(-0.05, 1.05)(rng)) / dist.unit) *
             dist.unit;
    };
    for (int q = 0; q < 600; ++q) {
      // Cycling through the six kinds gives each one 100 of the 600 probes.
      const int kind = kinds[q % 6];
      const double x = probe();
      SelEstimate e = fresh_estimate();
      hist_estimate_comparison(h, kind, hist_value(x, dist.unit), &e);
      // The lower bound also rejects -1.0, so a missing estimate fails here and does not enter the
      // error tally.
      ASSERT_GE(e.selectivity, 0.0) << "kind " << kind << " at " << x;
      ASSERT_LE(e.selectivity, 1.0);
      EXPECT_EQ(e.source, EST_SOURCE_HISTOGRAM);
      comparisons.add(std::fabs(e.selectivity - true_fraction(values, kind, x)));
    }
    for (int q = 0; q < 300; ++q) {
      double a = probe();
      double b = probe();
      // A low bound above the high one gets no estimate, so the pair is put in order first. Equal
      // bounds are left in, whatever their strictness.
      if (a > b) std::swap(a, b);
      const bool sa = rng() % 2 == 0;
      const bool sb = rng() % 2 == 0;
      SelEstimate e = fresh_estimate();
      hist_estimate_between(h, hist_value(a, dist.unit), sa, hist_value(b, dist.unit), sb, &e);
      ASSERT_GE(e.selectivity, 0.0) << a << ".." << b;
      ranges.add(std::fabs(e.selectivity - true_range(values, a, sa, b, sb)));
    }
  });
  std::printf("[ accuracy ] %-26s comparisons: mean %.4f max %.4f; ranges: mean %.4f max %.4f (steps of %zu rows)\n",
              dist.name, comparisons.mean(), comparisons.max, ranges.mean(), ranges.max, rows);
  // The figures go into the test report as well as to the console, so they can be read even when
  // the run passes.
  RecordProperty("comparison_mean_error", std::to_string(comparisons.mean()));
  RecordProperty("range_max_error", std::to_string(ranges.max));
  // The mean catches a general drift and the maximum a single bad step; one cannot stand in for
  // the other.
  EXPECT_LE(comparisons.mean(), dist.mean_tolerance) << dist.name;
  EXPECT_LE(comparisons.max, dist.max_tolerance) << dist.name;
  EXPECT_LE(ranges.mean(), dist.mean_tolerance) << dist.name;
  EXPECT_LE(ranges.max, dist.max_tolerance) << dist.name;
}

// Range(0, 5) yields 0 to 4 and has to match the number of rows in distributions(). A sixth row
// would not run until the end is raised, and a removed row would leave an index past the end.
INSTANTIATE_TEST_SUITE_P(Distributions, HistogramAccuracy, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string n = distributions()[static_cast<size_t>(info.param)].name;
                           for (char& ch : n) {
                             // Test names may hold only letters, digits and underscores, so
                             // "uniform integers" becomes "uniform_integers". The cast matters
                             // because isalnum is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// ---- Edge cases ----------------------------------------------------------------------------

struct EdgeCase {
  const char* what;
  std::vector<double> boundaries;
  // The same length as boundaries: entry 0 is the NULL fraction, and entry i belongs to the step
  // that ends at boundary i.
  std::vector<float> frequencies;
  uint32_t format;
  // The share of rows per distinct value, or -1.0 when unknown.
  double density;
  int kind;
  // When set, the probe is NULL and the value field is ignored.
  bool null_value;
  double value;
  double want;          // -1.0: no estimate
  uint32_t want_code;
  float want_nulls;     // the NULL fraction afterwards
};

TEST(HistogramEdgeCases, EstimatorsFollowTheirRules) {
  const EdgeCase cases[] = {
      {"one step: equality is the density", {0.0}, {0.1f}, HIST_FORMAT_RANGE, 0.02, CMP_KIND_EQ, false, 5.0, 0.02,
       HIST_LOOKUP_NO_STEPS, 0.1f},
      {"one step, unknown density: no estimate", {0.0}, {0.1f}, HIST_FORMAT_RANGE, -1.0, CMP_KIND_EQ, false, 5.0,
       -1.0, HIST_LOOKUP_NO_STEPS, 0.1f},
      {"one step: inequality is what NULLs and the density leave", {0.0}, {0.1f}, HIST_FORMAT_RANGE, 0.02,
       CMP_KIND_NE, false, 5.0, 0.88, HIST_LOOKUP_NO_STEPS, 0.1f},
      {"one step: a range kind has no estimate", {0.0}, {0.1f}, HIST_FORMAT_RANGE, 0.02, CMP_KIND_LT, false, 5.0,
       -1.0, HIST_LOOKUP_NO_STEPS, 0.1f},
      {"NULL compared with a range kind", {0.0, 10.0}, {0.25f, 0.75f}, HIST_FORMAT_RANGE, -1.0, CMP_KIND_GE, true,
       0.0, 0.0, HIST_LOOKUP_NULL_VALUE, 0.25f},
      {"NULL compared for equality: the NULL fraction", {0.0, 10.0}, {0.25f, 0.75f}, HIST_FORMAT_RANGE, -1.0,
       CMP_KIND_EQ, true, 0.0, 0.25, HIST_LOOKUP_NULL_VALUE, 0.25f},
      {"NULL compared for inequality", {0.0, 10.0}, {0.25f, 0.75f}, HIST_FORMAT_RANGE, -1.0, CMP_KIND_NE, true, 0.0,
       0.75, HIST_LOOKUP_NULL_VALUE, 0.25f},
      {"inequality on a singleton over-full with NULLs lowers the NULL fraction", {0.0, 5.0, 5.0, 10.0},
       {0.5f, 0.2f, 0.7f, 0.1f}, HIST_FORMAT_RANGE, -1.0, CMP_KIND_NE, false, 5.0, 0.0, HIST_LOOKUP_SINGLETON,
       0.3f},
      {"a value on two equal boundaries is their singleton", {0.0, 5.0, 5.0, 10.0}, {0.0f, 0.2f, 0.3f, 0.5f},
       HIST_FORMAT_RANGE, -1.0, CMP_KIND_EQ, false, 5.0, 0.3, HIST_LOOKUP_SINGLETON, 0.0f},
      {"a value on the lowest boundary only counts as below", {0.0, 5.0, 10.0}, {0.0f, 0.4f, 0.6f},
       HIST_FORMAT_RANGE, -1.0, CMP_KIND_GT, false, 0.0, 1.0, HIST_LOOKUP_BELOW, 0.0f},
      {"above the top: less-than takes every step", {0.0, 5.0, 10.0}, {0.1f, 0.4f, 0.5f}, HIST_FORMAT_RANGE, -1.0,
       CMP_KIND_LE, false, 11.0, 0.9f, HIST_LOOKUP_ABOVE, 0.1f},
      {"above the top: greater-than finds nothing", {0.0, 5.0, 10.0}, {0.1f, 0.4f, 0.5f}, HIST_FORMAT_RANGE, -1.0,
       CMP_KIND_GT, false, 11.0, 0.0, HIST_LOOKUP_ABOVE, 0.1f},
      {"above the single values: no estimate", {3.0, 3.0, 7.0}, {0.0f, 0.4f, 0.3f}, HIST_FORMAT_SINGLE, -1.0,
       CMP_KIND_GT, false, 11.0, -1.0, HIST_LOOKUP_ABOVE, 0.0f},
      {"a sum of single values is at least the minimum", {3.0, 3.0, 7.0}, {0.0f, 0.0f, 0.3f}, HIST_FORMAT_SINGLE,
       -1.0, CMP_KIND_LT, false, 3.0, HIST_SINGLE_MIN_SELECTIVITY, HIST_LOOKUP_SINGLETON, 0.0f},
      {"inside a step: the step's share by width", {0.0, 10.0, 20.0}, {0.0f, 0.5f, 0.5f}, HIST_FORMAT_RANGE, -1.0,
       CMP_KIND_LE, false, 4.0, 0.2, HIST_LOOKUP_INSIDE, 0.0f},
      {"on an inner boundary: less-or-equal takes the step", {0.0, 10.0, 20.0}, {0.0f, 0.5f, 0.5f},
       HIST_FORMAT_RANGE, -1.0, CMP_KIND_LE, false, 10.0, 0.5, HIST_LOOKUP_ON_BOUNDARY, 0.0f},
      {"an estimate above 1.0 is reported as 1.0", {0.0, 10.0, 20.0}, {0.0f, 0.9f, 0.9f}, HIST_FORMAT_RANGE, -1.0,
       CMP_KIND_GE, false, -5.0, 1.0, HIST_LOOKUP_BELOW, 0.0f},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const EdgeCase& k : cases) {
      // Each case needs its own column because an estimate can change the histogram. With NULLs at
      // 0.5 and a singleton at 0.7, inequality would be 1 - 0.5 - 0.7 = -0.2; the answer becomes 0
      // and the NULL fraction drops to 1 - 0.7 = 0.3.
      TestColumn c(TYPE_INT, 0, true);
      RangeHistogram* h = install_range(&c, k.boundaries, k.frequencies, k.format, k.density);
      SelEstimate e = fresh_estimate();
      hist_estimate_comparison(h, k.kind, k.null_value ? hist_null_value() : hist_value(k.value, 1.0), &e);
      EXPECT_NEAR(e.selectivity, k.want, 1e-6) << k.what;
      EXPECT_EQ(e.stats_word1, k.want_code) << k.what;
      // The estimate carries the histogram's generation, which ties it to the state of the steps
      // it was made from.
      EXPECT_EQ(e.stats_word2, h->generation) << k.what;
      // The source stays 0 when there is no estimate, so both fields have to agree on whether one
      // was made.
      EXPECT_EQ(e.source, k.want == -1.0 ? 0 : EST_SOURCE_HISTOGRAM) << k.what;
      EXPECT_NEAR(h->frequencies[0], k.want_nulls, 1e-6) << k.what;
    }
  });
}

struct RangeCase {
  const char* what;
  // Replaces the low bound with NULL; the high bound has no such switch.
  bool low_null;
  double low;
  bool low_strict;
  double high;
  bool high_strict;
  double want;
};

// Strictness matters most at the singleton 20. From 20 exclusive to 25 only half of the last step
// counts, 0.5 * 0.1 = 0.05, while 20 to 20 inclusive is the singleton's 0.3. From 5 to 25 the
// parts are 0.15 + 0.2 + 0.3 + 0.05 = 0.7.
TEST(HistogramEdgeCases, RangesFollowTheirRules) {
  const RangeCase cases[] = {
      {"low above high: no estimate", false, 8.0, false, 2.0, false, -1.0},
      {"a NULL bound: nothing", true, 0.0, false, 2.0, false, 0.0},
      {"whole steps", false, 0.0, true, 20.0, false, 0.8},
      {"within one step", false, 12.0, false, 14.0, false, 0.04},
      {"from a singleton, strict at it", false, 20.0, true, 25.0, false, 0.05},
      {"across a singleton pair", false, 5.0, true, 25.0, false, 0.7},
      {"on the singleton itself", false, 20.0, false, 20.0, false, 0.3},
      {"wholly above the steps", false, 40.0, false, 50.0, false, 0.0},
      {"over everything", false, -100.0, false, 100.0, false, 0.9},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const RangeCase& k : cases) {
      TestColumn c(TYPE_DOUBLE, 0, true);
      // (0,10] 0.3, (10,20] 0.2 less the singleton 20, [20] 0.3, (20,30] 0.1; NULLs 0.1.
      RangeHistogram* h = install_range(&c, {0.0, 10.0, 20.0, 20.0, 30.0}, {0.1f, 0.3f, 0.2f, 0.3f, 0.1f});
      SelEstimate e = fresh_estimate();
      // A unit of 0.0 treats the values as continuous, so 12 to 14 is a width of 2 in a step 10
      // wide: 0.2 * 0.2 = 0.04.
      hist_estimate_between(h, k.low_null ? hist_null_value() : hist_value(k.low, 0.0), k.low_strict,
                            hist_value(k.high, 0.0), k.high_strict, &e);
      EXPECT_NEAR(e.selectivity, k.want, 1e-6) << k.what;
      if (k.low_null) {
        // A NULL bound yields 0.0 as its answer, but bit 0 of usage must stay clear.
        EXPECT_EQ(e.usage & 1u, 0u) << k.what;
      }
    }
  });
}

TEST(HistogramEdgeCases, DistinctValuesCountSingletonsAndTheRestByDensity) {
  CountingLink link;
  link.rows = 1000.0;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_INT, 0, true);
    // Two singletons holding 0.5, NULLs 0.1: the rest 0.4 at density 0.01 is 40 values.
    RangeHistogram* h =
        install_range(&c, {0.0, 5.0, 5.0, 9.0, 9.0, 50.0}, {0.1f, 0.0f, 0.3f, 0.0f, 0.2f, 0.4f}, HIST_FORMAT_RANGE, 0.01);
    // Each singleton counts as one value, and the rest is its share divided by the density: 2 +
    // 0.4 / 0.01 = 42.
    EXPECT_NEAR(hist_distinct_values(h), 42.0, 1e-3);
    // An average value holds the non-NULL share divided by the distinct count, 0.9 / 42, or about
    // 0.021.
    EXPECT_NEAR(col_stats_equality_selectivity(&c.column), 0.9 / 42.0, 1e-6);
    h->density = -1.0;
    // The fields are changed directly here, so the flag is set by hand to have the next call work
    // the count out again. The row-count change below needs the same.
    h->flags |= HIST_STALE;
    EXPECT_NEAR(hist_distinct_values(h), 2.0 + 0.4 * HIST_DISTINCT_REST_FACTOR, 1e-3);
    // Capped by the table's rows.
    link.rows = 10.0;
    h->flags |= HIST_STALE;
    EXPECT_NEAR(hist_distinct_values(h), 10.0, 1e-9);
    // Steps with no rows at all: unknown.
    install_range(&c, {0.0, 5.0, 9.0}, {0.0f, 0.0f, 0.0f});
    // The second install put another histogram into the column, so it is fetched from there and
    // not through h.
    EXPECT_EQ(hist_distinct_values(c.histogram()), -1.0);
  });
}

TEST(HistogramEdgeCases, CapacityStopsAtTheBlockLimit) {
  CountingLink link;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_INT, 0, true);
    RangeHistogram* h = install_range(&c, {0.0, 1.0}, {0.0f, 1.0f});
    const uint32_t limit = h->capacity_limit(8);
    // Growing to exactly the limit succeeds and one more is refused. The last argument decides
    // whether a refusal also raises an error: none is pending after the quiet call, one is after
    // the other.
    EXPECT_TRUE(hist_ensure_capacity(h, limit, true, true));
    EXPECT_EQ(h->boundaries[1], 1.0);  // kept
    EXPECT_FALSE(hist_ensure_capacity(h, limit + 1, true, false));
    EXPECT_FALSE(err_pending());
    EXPECT_FALSE(hist_ensure_capacity(h, limit + 1, true, true));
    EXPECT_TRUE(err_pending());
    // Clears the error provoked above so that it does not outlast this check.
    err_clear();
    EXPECT_EQ(h->capacity, limit);
  });
}

}  // namespace histogram_estimate_test

namespace histogram_estimate_test {

// Stored rows as a database file may hold them: lengths, counts and values are checked
// before any estimate relies on them.
struct RowCase {
  const char* what;
  int64_t max_steps;
  int64_t steps;
  std::vector<double> boundaries;  // written as little-endian doubles
  size_t boundary_bytes;           // bytes actually stored (a wrong length is ignored)
  std::vector<float> frequencies;
  // A row whose steps are dropped still keeps one, slot 0, so the smallest count is 1 and not 0.
  uint16_t want_steps;
  // Set when loading had to alter the steps, which marks the column as changed.
  bool want_changed;
};

// Copies the bytes as they lie in memory, so the result is little-endian on a little-endian host.
std::string le_bytes(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

TEST(HistogramStoredRow, LoadChecksLengthsCountsAndValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RowCase cases[] = {
      {"a sound row", 5, 3, {0.0, 1.0, 2.0}, 24, {0.1f, 0.4f, 0.5f}, 3, false},
      {"step count 0: one step of no NULLs", 0, 0, {}, 0, {}, 1, true},
      {"step count above the stored maximum: no steps", 2, 9, {0.0, 1.0}, 16, {0.1f, 0.9f}, 1, true},
      {"boundaries of the wrong length are ignored", 5, 3, {0.0, 1.0, 2.0}, 20, {0.1f, 0.4f, 0.5f}, 3, false},
      {"descending boundaries drop the steps", 5, 3, {0.0, 2.0, 1.0}, 24, {0.1f, 0.4f, 0.5f}, 1, true},
      {"a NaN boundary drops the steps", 5, 3, {0.0, nan, 2.0}, 24, {0.1f, 0.4f, 0.5f}, 1, true},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const RowCase& k : cases) {
      TestColumn c(TYPE_INT, 0, true);
      std::string b;
      for (double d : k.boundaries) b += le_bytes(&d, 8);
      // Cuts the bytes to the stored length: 24 become 20 in the wrong-length case, and the other
      // cases keep theirs.
      b.resize(k.boundary_bytes);
      std::string f;
      for (float x : k.frequencies) f += le_bytes(&x, 4);
      CatalogRow row;
      row.set_number(HIST_COL_TABLE, 70);
      row.set_number(HIST_COL_COLUMN, 1);
      row.set_number(HIST_COL_FORMAT, HIST_FORMAT_RANGE);
      row.set_number(HIST_COL_STAMP, 0);
      const float density = -1.0f;
      uint32_t bits;
      // The density is stored as the bit pattern of a float in an integer column. -1.0f is
      // 0xBF800000, which reads as -1082130432 once signed; converting the value and not the bits
      // would store -1.
      std::memcpy(&bits, &density, 4);
      row.set_number(HIST_COL_DENSITY, static_cast<int32_t>(bits));
      row.set_number(HIST_COL_MAX_STEPS, k.max_steps);
      row.set_number(HIST_COL_STEP_COUNT, k.steps);
      row.set_text(HIST_COL_BOUNDARIES, b.data(), static_cast<uint32_t>(b.size()));
      row.set_text(HIST_COL_FREQUENCIES, f.data(), static_cast<uint32_t>(f.size()));
      ColumnHistogram* h = hist_load_row(&c.column, row, CatalogRowId{12, 4});
      ASSERT_NE(h, nullptr) << k.what;
      c.column.stats.histogram = h;
      EXPECT_EQ(h->step_count, k.want_steps) << k.what;
      EXPECT_EQ((c.column.stats.flags & COLSTATS_CHANGED) != 0, k.want_changed) << k.what;
      EXPECT_EQ(h->stored_row, (CatalogRowId{12, 4})) << k.what;
      EXPECT_EQ(h->density, -1.0) << k.what;
      // Rows whose steps were dropped are queried too: whatever was loaded, an answer is either
      // -1.0 or within 0 to 1.
      for (int kind : {CMP_KIND_GT, CMP_KIND_EQ, CMP_KIND_LE, CMP_KIND_NE}) {
        SelEstimate e = fresh_estimate();
        hist_estimate_comparison(h, kind, hist_value(1.5, 1.0), &e);
        EXPECT_TRUE(e.selectivity == -1.0 || (e.selectivity >= 0.0 && e.selectivity <= 1.0)) << k.what;
      }
    }
  });
}

// Explicit statistics: every refused value leaves the histogram as it was, field by field;
// an accepted set replaces the steps, moves the generation on and marks the column changed.
TEST(HistogramExplicit, EveryCheckPrecedesTheChange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    uint32_t format;
    uint32_t max_steps;
    uint32_t steps;
    double density;
    std::vector<double> boundaries;
    // One byte off leaves 23 where three boundaries need 24, so the length check has to be exact.
    int cut_boundaries;  // bytes taken off the boundaries value
    std::vector<float> frequencies;
    int accepted;
  };
  const Case cases[] = {
      {"sound", HIST_FORMAT_RANGE, 10, 3, 0.01, {0.0, 5.0, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 1},
      {"single-value format, unknown density", HIST_FORMAT_SINGLE, 3, 3, -1.0, {1.0, 1.0, 2.0}, 0, {0.f, .5f, .5f}, 1},
      {"keyed format on a range histogram", HIST_FORMAT_KEYED, 10, 3, 0.01, {0.0, 5.0, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"no steps", HIST_FORMAT_RANGE, 10, 0, 0.01, {}, 0, {}, 0},
      {"more steps than the maximum", HIST_FORMAT_RANGE, 2, 3, 0.01, {0.0, 5.0, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"a maximum past the block limit", HIST_FORMAT_RANGE, 0xFFFF, 3, 0.01, {0.0, 5.0, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"a negative density", HIST_FORMAT_RANGE, 10, 3, -0.5, {0.0, 5.0, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"a NaN density", HIST_FORMAT_RANGE, 10, 3, nan, {0.0, 5.0, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"boundaries cut short", HIST_FORMAT_RANGE, 10, 3, 0.01, {0.0, 5.0, 9.0}, 1, {0.1f, 0.5f, 0.4f}, 0},
      {"descending boundaries", HIST_FORMAT_RANGE, 10, 3, 0.01, {0.0, 9.0, 5.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"a NaN boundary", HIST_FORMAT_RANGE, 10, 3, 0.01, {0.0, nan, 9.0}, 0, {0.1f, 0.5f, 0.4f}, 0},
      {"frequencies of the wrong count", HIST_FORMAT_RANGE, 10, 3, 0.01, {0.0, 5.0, 9.0}, 0, {0.1f, 0.9f}, 0},
      {"a frequency above one", HIST_FORMAT_RANGE, 10, 3, 0.01, {0.0, 5.0, 9.0}, 0, {0.1f, 1.5f, 0.4f}, 0},
  };
  CountingLink link;
  in_stats_task(&link, [&] {
    for (const Case& k : cases) {
      TestColumn c(TYPE_INT, 0, true);
      // The starting histogram has four steps and a density of 0.2, unlike any case in the table,
      // so a partly applied set would show in the comparisons below.
      RangeHistogram* h = install_range(&c, {0.0, 10.0, 20.0, 30.0}, {0.05f, 0.3f, 0.3f, 0.35f}, HIST_FORMAT_RANGE, 0.2);
      // Cleared after the install, so that a COLSTATS_CHANGED bit seen later can only come from
      // set_explicit.
      c.column.stats.flags = 0;
      // These are copies, since a pointer into the histogram would follow the change it is meant
      // to detect.
      const std::vector<double> old_bounds(h->boundaries, h->boundaries + h->step_count);
      const std::vector<float> old_freqs(h->frequencies, h->frequencies + h->step_count);
      const uint32_t old_generation = h->generation;
      const uint16_t old_capacity = h->capacity;
      std::string b;
      for (double d : k.boundaries) b += le_bytes(&d, 8);
      b.resize(b.size() - static_cast<size_t>(k.cut_boundaries));
      std::string f;
      for (float x : k.frequencies) f += le_bytes(&x, 4);
      HistExplicitValues v;
      v.format = k.format;
      v.max_steps = k.max_steps;
      v.step_count = k.steps;
      v.density = k.density;
      // v points into b and f without owning them, so both strings must stay alive and unmodified
      // until set_explicit returns.
      v.boundaries = reinterpret_cast<const uint8_t*>(b.data());
      v.boundaries_length = static_cast<uint32_t>(b.size());
      v.frequencies = reinterpret_cast<const uint8_t*>(f.data());
      v.frequencies_length = static_cast<uint32_t>(f.size());
      ASSERT_EQ(h->set_explicit(v), k.accepted) << k.what;
      if (k.accepted == 0) {
        EXPECT_EQ(h->format, HIST_FORMAT_RANGE) << k.what;
        EXPECT_EQ(h->density, 0.2) << k.what;
        EXPECT_EQ(h->capacity, old_capacity) << k.what;
        EXPECT_EQ(h->generation, old_generation) << k.what;
        EXPECT_EQ(std::vector<double>(h->boundaries, h->boundaries + h->step_count), old_bounds) << k.what;
        EXPECT_EQ(std::vector<float>(h->frequencies, h->frequencies + h->step_count), old_freqs) << k.what;
        EXPECT_EQ(c.column.stats.flags & COLSTATS_CHANGED, 0u) << k.what;
        continue;
      }
      EXPECT_EQ(h->format, k.format) << k.what;
      EXPECT_EQ(h->step_count, k.steps) << k.what;
      EXPECT_EQ(h->density, k.density) << k.what;
      // The maximum is a lower bound for the room; capacity may be larger.
      EXPECT_GE(h->capacity, k.max_steps) << k.what;
      EXPECT_EQ(std::vector<double>(h->boundaries, h->boundaries + h->step_count), k.boundaries) << k.what;
      EXPECT_EQ(std::vector<float>(h->frequencies, h->frequencies + h->step_count), k.frequencies) << k.what;
      // One accepted set moves the generation by exactly one, however many fields it replaces.
      EXPECT_EQ(h->generation, old_generation + 1) << k.what;
      EXPECT_NE(c.column.stats.flags & COLSTATS_CHANGED, 0u) << k.what;
      if (k.format == HIST_FORMAT_RANGE) {
        // The estimates now come from the new steps: half the rows lie in (0, 5].
        SelEstimate e = fresh_estimate();
        // 5.0 is the upper boundary of the first step, so less-or-equal takes that whole step and
        // not a part by width.
        hist_estimate_comparison(h, CMP_KIND_LE, hist_value(5.0, 1.0), &e);
        EXPECT_NEAR(e.selectivity, 0.5, 1e-6) << k.what;
      }
    }
  });
}

}  // namespace histogram_estimate_test
