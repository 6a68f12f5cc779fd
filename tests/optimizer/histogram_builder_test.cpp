// Histogram builders: bounded steps, singleton pairs for repeated values, ascending output
// in any input order, the NULL fraction, and the frequency builder's frequent keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "histogram_test_support.h"
#include "optimizer/histogram_tuning.h"

namespace histogram_builder_test {

using namespace histogram_test;

// Feeds known value streams to the range and frequency builders and checks the steps they emit.
// Slot 0 of an emitted row carries the NULL fraction, and each later slot i carries the share of
// rows between boundary i-1 and boundary i. The early tests read the raw arrays, through emit()
// for the range builder and emit_keyed for the frequency builder. The last two hand a builder to
// col_stats_replace_from_builder inside in_stats_task and then query the histogram that the column
// ends up with.
struct Emitted {
  std::vector<double> boundaries;
  std::vector<float> frequencies;
};

// The builder writes through raw pointers, so both vectors get their full room first and are cut
// to the returned count afterwards. requested is the number of steps wanted, capacity the room in
// the arrays; they differ when a test forces merging.
Emitted emit(RangeHistogramBuilder* b, uint32_t requested, uint32_t capacity = 400, double unit = 1.0) {
  Emitted out;
  out.boundaries.resize(capacity);
  out.frequencies.resize(capacity);
  const uint32_t n = b->emit_range(requested, capacity, out.boundaries.data(), out.frequencies.data(), unit);
  out.boundaries.resize(n);
  out.frequencies.resize(n);
  return out;
}

// Minus one selects the default of 20, while 0 is an ordinary request that the floor lifts to 5.
// Both builder constructors apply the same floor to their capacity.
TEST(HistogramBuilder, RequestedStepsBelowFiveAreRaisedToFive) {
  EXPECT_EQ(hist_requested_steps(-1), 20u);
  EXPECT_EQ(hist_requested_steps(0), 5u);
  EXPECT_EQ(hist_requested_steps(4), 5u);
  EXPECT_EQ(hist_requested_steps(7), 7u);
  EXPECT_EQ(RangeHistogramBuilder(2).capacity(), 5u);
  EXPECT_EQ(FrequencyHistogramBuilder(3).capacity(), 5u);
}

// With no values at all there is no boundary to place, so just slot 0 comes out, and its share is
// 50 of 50 rows, 1.0.
TEST(HistogramBuilder, OnlyNullsGiveOneStepOfNulls) {
  RangeHistogramBuilder b(20);
  for (int i = 0; i < 50; ++i) b.add_null();
  const Emitted e = emit(&b, 20);
  ASSERT_EQ(e.frequencies.size(), 1u);
  EXPECT_FLOAT_EQ(e.frequencies[0], 1.0f);
  FrequencyHistogramBuilder f(20);
  for (int i = 0; i < 50; ++i) f.add_null();
  uint8_t kinds[8];
  int32_t keys[8];
  float freqs[8];
  ASSERT_EQ(f.emit_keyed(20, 8, kinds, keys, freqs), 1u);
  EXPECT_FLOAT_EQ(freqs[0], 1.0f);
}

TEST(HistogramBuilder, RepeatedValuesBecomeSingletonPairs) {
  // 40% sevens among values spread over 0..1000, and 10% NULLs.
  std::mt19937_64 rng(7);
  RangeHistogramBuilder b(20);
  size_t sevens = 0;
  const size_t total = 10000;
  for (size_t i = 0; i < total; ++i) {
    // Ten equally likely outcomes: 0 gives a NULL (10%), 1 to 4 give a seven (40%), 5 to 9 give a
    // spread value (50%).
    const uint64_t r = rng() % 10;
    if (r == 0) {
      b.add_null();
    } else if (r <= 4) {
      b.insert_value(7.0);
      ++sevens;
    } else {
      b.insert_value(static_cast<double>(rng() % 1000));
    }
  }
  const Emitted e = emit(&b, 20);
  // Three is the least that can hold slot 0 and both boundaries of a singleton pair; a failed
  // check here also stops the reads below.
  ASSERT_GE(e.boundaries.size(), 3u);
  EXPECT_NEAR(e.frequencies[0], 0.1, 0.01);
  bool found = false;
  for (size_t i = 1; i < e.boundaries.size(); ++i) {
    ASSERT_LE(e.boundaries[i - 1], e.boundaries[i]) << i;
    // A singleton shows as two equal neighbouring boundaries, with its share on the second one.
    // The spread half draws about 5000/1000 = 5 more sevens, a share of 0.0005 that the tolerance
    // of 0.005 absorbs.
    if (e.boundaries[i] == 7.0 && e.boundaries[i - 1] == 7.0) {
      found = true;
      // The singleton holds the sevens (and at most the few other sevens drawn).
      EXPECT_NEAR(e.frequencies[i], static_cast<double>(sevens) / total, 0.005);
    }
  }
  EXPECT_TRUE(found) << "no singleton pair for the repeated value";
  double sum = 0.0;
  // Slot 0 is part of the sum, so NULLs and steps together must account for every row.
  for (float f : e.frequencies) sum += f;
  EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST(HistogramBuilder, AnyInputOrderGivesAscendingBoundedSteps) {
  struct Order {
    const char* name;
    bool descending;
  };
  for (const Order& o : {Order{"ascending", false}, Order{"descending", true}}) {
    RangeHistogramBuilder b(10);
    for (int i = 0; i < 5000; ++i) b.insert_value(o.descending ? 4999.0 - i : static_cast<double>(i));
    // Checked before emitting: 5000 distinct values must already have been folded into 10 steps
    // while they were being inserted.
    EXPECT_LE(b.steps_in_use(), 10u) << o.name;
    const Emitted e = emit(&b, 10);
    ASSERT_GE(e.boundaries.size(), 2u) << o.name;
    // The lowest boundary may lie below the smallest value, since a step covers what is above its
    // lower boundary. The top boundary has to be the largest value itself.
    EXPECT_LE(e.boundaries.front(), 0.0) << o.name;
    EXPECT_EQ(e.boundaries.back(), 4999.0) << o.name;
    for (size_t i = 1; i < e.boundaries.size(); ++i) EXPECT_LE(e.boundaries[i - 1], e.boundaries[i]) << o.name << i;
    // Uniform values: every step holds roughly its share.
    for (size_t i = 1; i < e.boundaries.size(); ++i) {
      // Share divided by width should be near 1/5000 per unit: a step 500 wide should hold about
      // 0.1 and may hold 0.05 to 0.15. Pairs of equal boundaries have no width and are skipped to
      // avoid dividing by zero.
      const double width = e.boundaries[i] - e.boundaries[i - 1];
      if (width <= 0.0) continue;
      EXPECT_NEAR(e.frequencies[i] / width, 1.0 / 5000.0, 0.5 / 5000.0) << o.name << " step " << i;
    }
  }
}

TEST(HistogramBuilder, EmitMergesDownToTheRoom) {
  RangeHistogramBuilder b(50);
  // 7919 shares no factor with 2000, so each value from 0 to 1999 appears exactly once, in
  // scattered order.
  for (int i = 0; i < 2000; ++i) b.insert_value(static_cast<double>((i * 7919) % 2000));
  // The builder may hold up to 50 steps, but the arrays have room for 12. The shares must still
  // add up to 1, so surplus steps have to be merged and not cut off.
  const Emitted e = emit(&b, 50, 12);
  ASSERT_GE(e.boundaries.size(), 2u);
  EXPECT_LE(e.boundaries.size(), 12u);
  double sum = 0.0;
  for (float f : e.frequencies) sum += f;
  EXPECT_NEAR(sum, 1.0, 1e-4);
}

TEST(HistogramBuilder, FrequencyBuilderKeepsFrequentKeysAndDropsKeysWhenFull) {
  FrequencyHistogramBuilder f(5);
  // Keys 1..5 fill the pairs; key 6 arrives late and often but finds no room.
  for (uint32_t k = 1; k <= 5; ++k) f.add_key(k);
  for (int i = 0; i < 40; ++i) f.add_key(6);
  for (int i = 0; i < 50; ++i) f.add_key(3);
  for (int i = 0; i < 5; ++i) f.add_null();
  EXPECT_EQ(f.distinct_keys(), 5u);
  // Rows seen are 5 + 40 + 50 + 5 = 100: NULLs and the 40 rows of the refused key count too. They
  // stay in the divisor, which gives NULLs 5/100, key 3 51/100 and the other kept keys 1/100 each,
  // while the 0.40 of key 6 appears in no slot.
  EXPECT_EQ(f.values_seen(), 100u);
  uint8_t kinds[8];
  int32_t keys[8];
  float freqs[8];
  const uint32_t n = f.emit_keyed(20, 8, kinds, keys, freqs);
  EXPECT_FLOAT_EQ(freqs[0], 0.05f);
  // Every kept key holds at least 1%: all five (key 3 with 51%).
  ASSERT_EQ(n, 6u);
  for (uint32_t i = 1; i < n; ++i) {
    EXPECT_EQ(kinds[i], KEYED_VALUE);
    EXPECT_NE(keys[i], 6);
    if (keys[i] == 3) {
      EXPECT_FLOAT_EQ(freqs[i], 0.51f);
    }
  }
}

TEST(HistogramBuilder, ReplacingFromABuilderKeepsTheStoredRowAndAsksForASave) {
  CountingLink link;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_INT, 0, false);
    // The old histogram gets a recognisable row id and generation. After the replacement its
    // pointer is compared as an address but not read through.
    RangeHistogram* old = install_range(&c, {0.0, 10.0}, {0.0f, 1.0f});
    old->stored_row = CatalogRowId{77, 3};
    old->generation = 9;
    RangeHistogramBuilder b(20);
    for (int i = 0; i < 100; ++i) b.insert_value(i % 10);
    ASSERT_TRUE(col_stats_replace_from_builder(&c.column, &b, 20));
    RangeHistogram* h = c.range();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, old);
    EXPECT_EQ(h->stored_row, (CatalogRowId{77, 3}));
    EXPECT_GT(h->generation, 9u);
    EXPECT_NE(h->flags & HIST_STORE_STEP_COUNT, 0u);
    EXPECT_NE(c.column.stats.flags & COLSTATS_CHANGED, 0u);
    EXPECT_EQ(link.saves, 1);
    // Ten values of 10% each: ten singletons.
    SelEstimate e = fresh_estimate();
    // Each value from 0 to 9 was inserted 10 times in 100 rows, so the singleton for 4 answers
    // 10/100 = 0.1.
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_value(4.0, 1.0), &e);
    EXPECT_NEAR(e.selectivity, 0.1, 1e-6);
    EXPECT_EQ(e.stats_word1, HIST_LOOKUP_SINGLETON);
    EXPECT_NEAR(hist_distinct_values(h), 10.0, 1e-9);
  });
}

TEST(HistogramBuilder, KeyedColumnsGetFrequentKeys) {
  CountingLink link;
  in_stats_task(&link, [&] {
    TestColumn c(TYPE_VARCHAR, 40, true);
    // Keyed statistics are a precondition here: without them c.keyed() below would have nothing to
    // return.
    ASSERT_TRUE(col_stats_uses_keyed(&c.column));
    FrequencyHistogramBuilder b(HIST_BUILD_STEPS);
    for (int i = 0; i < 1000; ++i) {
      if (i % 10 == 0) {
        b.add_null();
      } else {
        // Of 1000 rows 100 are NULL. Among the other 900, 300 have an i divisible by 3 and share
        // key 42, and 600 get a key of their own with 0.1% each. Equality with 42 is therefore 0.3
        // and inequality 1 - 0.1 - 0.3 = 0.6.
        b.add_key(i % 3 == 0 ? 42u : 1000u + static_cast<uint32_t>(i));
      }
    }
    ASSERT_TRUE(col_stats_replace_from_builder(&c.column, &b, 20));
    KeyedHistogram* h = c.keyed();
    ASSERT_NE(h, nullptr);
    SelEstimate e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_value(0.0, 0.0, 42), &e);
    EXPECT_NEAR(e.selectivity, 0.3, 1e-6);
    e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_NE, hist_value(0.0, 0.0, 42), &e);
    EXPECT_NEAR(e.selectivity, 0.6, 1e-6);
    e = fresh_estimate();
    hist_estimate_comparison(h, CMP_KIND_EQ, hist_null_value(), &e);
    EXPECT_NEAR(e.selectivity, 0.1, 1e-6);
  });
}

}  // namespace histogram_builder_test
