// Selectivity estimates over a real stored table with histograms built by a statistics
// scan: random single-table predicates are estimated and compared with the true share of
// the rows inserted (a brute-force count over the same values), with the source each
// answer records; then the edge cases of the estimates as a table, and the conjunction of
// several predicates over a two-column primary key.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "access/table_storage.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "optimizer/column_stats.h"
#include "optimizer/estimate_constants.h"
#include "optimizer/histogram_builder.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/stats_estimates.h"
#include "runtime/error_state.h"
#include "stats_test_support.h"
#include "txn/txn_end.h"
#include "values/expr_node.h"
#include "values/statistics_services.h"
#include "values/node_vector.h"
#include "exec/work_table.h"
#include "access/index_storage.h"
#include "exec/table_instance.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

namespace stats_estimates_test {

using catalog_open_support::CatConn;
using catalog_open_support::column_row;
using catalog_open_support::new_table_row;
using stats_test::StatsFileTest;

// Largest distance between an estimate from a 100-step histogram and the true share.
constexpr double kTolerance = 0.03;
// Largest distance between an index's position estimate and the true share. The B-tree's
// estimate gives every child of an internal page an equal share of its interval, so the
// uneven leaves of a tree filled in random order bias it by up to about a tenth (0.107 was
// the largest error seen over these rows).
constexpr double kIndexTolerance = 0.12;
// One row of 4000 is a share of 0.00025, so a rounded-off row barely touches the 0.03 allowed by
// kTolerance.
constexpr int kRows = 4000;
// As the lowest int it lies below the values and bounds drawn by these tests, so it cannot collide
// with real data. The helpers still test for it by name, because a plain v < x or v != x would
// count it as a match.
constexpr int32_t kNull = INT32_MIN;  // stands for NULL in the row vectors

// A literal node, freed at the end of the scope.
class Literal {
 public:
  // kNull becomes a typed NULL node instead of the number INT32_MIN, so row vectors and predicate
  // operands share one convention.
  explicit Literal(int32_t v)
      : node_(v == kNull ? g_default_expr_builder.new_null(TYPE_INT) : g_default_expr_builder.new_literal_int(v, TYPE_INT, 0)) {}
  ~Literal() { expr_free_with_value(node_); }
  // The destructor frees node_, so a copy would free the same node twice.
  Literal(const Literal&) = delete;
  Literal& operator=(const Literal&) = delete;
  ExprNode* get() const { return node_; }

 private:
  ExprNode* node_;
};

// Builds the request passed to an estimate. The mask of sources the estimate may use goes into the
// source field, which the estimate then overwrites with the sources it did use. The starting
// selectivity of -1.0 is no valid share, so an answer left unset fails the comparisons.
SelEstimate asking(uint16_t mask) { return SelEstimate{-1.0, mask, 0, 0, PRED_USAGE_INITIAL}; }

// Follows SQL comparison: NULL satisfies no kind, not even CMP_KIND_NE. The order of operands is v
// kind x, column value on the left.
bool meets(int32_t v, int kind, int32_t x) {
  if (v == kNull) return false;
  switch (kind) {
    case CMP_KIND_GT: return v > x;
    case CMP_KIND_EQ: return v == x;
    case CMP_KIND_GE: return v >= x;
    case CMP_KIND_LT: return v < x;
    case CMP_KIND_NE: return v != x;
    case CMP_KIND_LE: return v <= x;
    default: return false;
  }
}

// The divisor counts the NULL rows although meets rejects them, so the result is a share of the
// whole table. With a tenth of the rows NULL, a range that covers all other values gives about
// 0.9, not 1.0. The vector must not be empty, or the division is 0/0.
double true_share(const std::vector<int32_t>& values, int kind, int32_t x) {
  size_t n = 0;
  for (int32_t v : values) n += meets(v, kind, x) ? 1 : 0;
  return static_cast<double>(n) / static_cast<double>(values.size());
}

// Each bound is strict or inclusive on its own. For values 3, 5, 7 with lo 3 strict and hi 7
// inclusive the answer is 2/3. Equal bounds with either one strict match nothing. As in
// true_share, NULL rows stay in the divisor.
double true_between(const std::vector<int32_t>& values, int32_t lo, bool lo_strict, int32_t hi, bool hi_strict) {
  size_t n = 0;
  for (int32_t v : values) {
    if (v == kNull) continue;
    if ((lo_strict ? v > lo : v >= lo) && (hi_strict ? v < hi : v <= hi)) ++n;
  }
  return static_cast<double>(n) / static_cast<double>(values.size());
}

class StatsEstimatesTest : public StatsFileTest {
 protected:
  // GoogleTest runs TearDown even after a fatal assertion has cut the test body short, so the link
  // is reset here and not at the end of a test.
  void TearDown() override {
    col_stats_set_link(nullptr);
    StatsFileTest::TearDown();
  }

  // A table (k INT key, v INT nullable, w INT) holding the given rows; loaded, its id in *id.
  TableDef* table_of(Database* db, CatConn* conn, const char* name, const std::vector<int32_t>& v,
                     const std::vector<int32_t>& w) {
    // The order matters: the table row yields the id that the three column rows refer to, the
    // definition is unloaded and the catalog rows committed, and only then is the table loaded and
    // filled. Failures here are mostly EXPECTs, so the caller must check for nullptr. The caller
    // also releases the returned definition.
    DbDictionary* d = db_dictionary(db);
    CatalogRow row = new_table_row(d, name, 1);
    uint32_t id = 0;
    EXPECT_EQ(cat_create_table_row(db, &row, false, &id), uint32_t{ERR_SUCCESS});
    CatalogRowId at;
    EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "k", TYPE_INT, 4, false, true), true), 1);
    EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 2, "v", TYPE_INT, 4, true, false), true), 1);
    EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_COLUMNS, column_row(d, id, 3, "w", TYPE_INT, 4, false, false), true), 1);
    // Drops any definition held in memory before the column rows existed, so that the load below
    // starts from the complete catalog rows.
    cat_unload_table_by_id(db, id);
    EXPECT_TRUE(txn_commit(&conn->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    EXPECT_NE(t, nullptr) << status;
    if (t == nullptr) return nullptr;
    StoredTableBinding binding;
    EXPECT_TRUE(cat_bind_stored_table(t, &binding));
    // The loop runs over v and reads w at the same position, so w must be at least as long as v.
    // An empty v leaves a table with no rows, which the edge cases use.
    for (size_t i = 0; i < v.size(); ++i) {
      // Positions passed to the row access count from 0, while the catalog numbers the same
      // columns from 1: position 1 here is column number 2, v.
      TableRowAccess cur(&binding.ref, &conn->undo, &conn->txn);
      ExprNode* k = cur.new_value(0);
      tcur_clear_node(k);
      // k receives the row's position, so its values are 0 to n - 1 without repeats. Tests rely on
      // this when they set STATS_COLUMN_UNIQUE on k by hand.
      k->type.descriptor->set_int(k, static_cast<int32_t>(i));
      if (v[i] == kNull) {
        cur.set_null(1);
      } else {
        ExprNode* n = cur.new_value(1);
        tcur_clear_node(n);
        n->type.descriptor->set_int(n, v[i]);
      }
      ExprNode* m = cur.new_value(2);
      tcur_clear_node(m);
      m->type.descriptor->set_int(m, w[i]);
      EXPECT_EQ(cur.insert(), uint32_t{STAB_OK});
    }
    // A second commit, for the rows; the one above covered only the catalog rows.
    EXPECT_TRUE(txn_commit(&conn->txn));
    return t;
  }
};

// Skewed v (a tenth NULL, 30% the value 500, the rest crowding toward 0) and uniform w.
void make_rows(std::vector<int32_t>* v, std::vector<int32_t>* w, int n, unsigned seed) {
  // The seed is a parameter, so a run is repeatable and each test can have its own rows.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < n; ++i) {
    const double u = unit(gen);
    // A single draw picks the group: below 0.1 is NULL, 0.1 up to 0.4 is the value 500, and the
    // remaining 0.6 takes a second draw for its value.
    if (u < 0.1) {
      v->push_back(kNull);
    } else if (u < 0.4) {
      v->push_back(500);
    } else {
      // Squaring a uniform number pulls it toward 0: half of the draws have r below 0.5 and land
      // below 250. As r stays below 1, the largest value is 999.
      const double r = unit(gen);
      v->push_back(static_cast<int32_t>(r * r * 1000.0));
    }
    w->push_back(static_cast<int32_t>(gen() % 200u));
  }
}

TEST_F(StatsEstimatesTest, RandomPredicatesAgreeWithTheTrueShareOfTheRows) {
  write_new_file(0);
  start_cache(1024);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, DBCAP_COLUMN_STATISTICS);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    // Gives the estimates access to histograms. The matching call with nullptr near the end takes
    // it away again before the database is closed.
    stats_set_histogram_ops(col_stats_histogram_ops());
    std::vector<int32_t> v, w;
    make_rows(&v, &w, kRows, 20261215);
    TableDef* t = table_of(o->db, o->a.get(), "facts", v, w);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(stats_table_rows(t), static_cast<double>(kRows));
    ColumnDef* cv = cat_table_column_by_number(t, 2);
    ColumnDef* cw = cat_table_column_by_number(t, 3);
    ColumnDef* listed[2] = {cv, cw};
    // The return value is the number of histograms built, so 2 means both v and w have one. The
    // commit that follows ends the building transaction before estimates are asked for.
    ASSERT_EQ(stats_build_table_histograms(t, listed, 2, HIST_BUILD_STEPS, 0), 2) << err_current_number();
    ASSERT_TRUE(txn_commit(&o->a->txn));

    std::mt19937 gen(7);
    int worst_kind = 0;
    double worst = 0.0;
    for (int trial = 0; trial < 400; ++trial) {
      const bool on_v = trial % 2 == 0;
      ColumnDef* c = on_v ? cv : cw;
      const std::vector<int32_t>& values = on_v ? v : w;
      const int32_t hi_value = on_v ? 1000 : 200;
      // For v, gen() % 1020 - 10 gives -10 to 1009; for w, gen() % 220 - 10 gives -10 to 209. Both
      // ends reach past the stored values, so predicates that match no row or nearly all rows
      // occur as well.
      const int32_t x = static_cast<int32_t>(gen() % static_cast<uint32_t>(hi_value + 20)) - 10;
      const int kind = 1 + static_cast<int>(gen() % 6u);
      Literal lit(x);
      SelEstimate e = asking(EST_SOURCE_HISTOGRAM);
      double truth;
      // Equality and inequality go through one estimate and the four ranges through the other.
      // Skipping an inequality on v leaves the whole trial, so its two-sided range is not tested
      // either.
      if (kind == CMP_KIND_EQ || kind == CMP_KIND_NE) {
        // The complement of an equality counts the NULLs as unequal: test it on w only.
        if (kind == CMP_KIND_NE && on_v) continue;
        stats_estimate_equality(c, lit.get(), nullptr, kind, &e);
      } else {
        stats_estimate_comparison(c, lit.get(), kind, &e);
      }
      truth = true_share(values, kind, x);
      // EST_SOURCE_NO_ROWS may accompany the histogram bit: the edge-case table below shows it on
      // an equality estimate raised to one row. A different source would mean the answer did not
      // come from the histogram.
      EXPECT_TRUE(e.source == EST_SOURCE_HISTOGRAM || e.source == (EST_SOURCE_HISTOGRAM | EST_SOURCE_NO_ROWS))
          << "source " << e.source << " kind " << kind << " x " << x;
      // Only one-sided comparisons and equalities feed the worst error; the two-sided ranges below
      // are checked but not recorded.
      const double error = std::fabs(e.selectivity - truth);
      if (error > worst) {
        worst = error;
        worst_kind = kind;
      }
      EXPECT_LE(error, kTolerance) << (on_v ? "v" : "w") << " kind " << kind << " x " << x << " estimate "
                                   << e.selectivity << " truth " << truth;
      // Two-sided ranges.
      const int32_t y = x + static_cast<int32_t>(gen() % 300u);
      const bool ls = (gen() & 1u) != 0;
      const bool hs = (gen() & 1u) != 0;
      Literal hi(y);
      SelEstimate b = asking(EST_SOURCE_HISTOGRAM);
      stats_estimate_between(c, lit.get(), hi.get(), ls, hs, &b);
      EXPECT_LE(std::fabs(b.selectivity - true_between(values, x, ls, y, hs)), kTolerance)
          << "between " << x << " and " << y;
      EXPECT_EQ(b.source & EST_SOURCE_HISTOGRAM, EST_SOURCE_HISTOGRAM);
    }
    // IS NULL from the histogram's NULL step.
    Literal null_value(kNull);
    // The mask is empty, yet the expected source is the histogram: unlike the comparisons, this
    // estimate reads the NULL step without being given the source.
    SelEstimate n = asking(0);
    stats_estimate_is_null(cv, null_value.get(), &n);
    size_t nulls = 0;
    for (int32_t x : v) nulls += x == kNull ? 1 : 0;
    EXPECT_NEAR(n.selectivity, static_cast<double>(nulls) / kRows, kTolerance);
    EXPECT_EQ(n.source, EST_SOURCE_HISTOGRAM);
    // Distinct combinations from the histograms, and the keyed-join factor over them.
    std::set<int32_t> distinct_w(w.begin(), w.end());
    ColumnDef* only_w[] = {cw};
    const double dw = stats_distinct_combinations(only_w, 1);
    // The histogram's distinct-value estimate of a column without frequent values is rough
    // (114 for these 200 values): the combination takes it as it is, within a factor of two.
    EXPECT_EQ(dw, col_stats_distinct_values(cw));
    EXPECT_GE(dw, 0.5 * static_cast<double>(distinct_w.size()));
    EXPECT_LE(dw, 2.0 * static_cast<double>(distinct_w.size()));
    // The factor is the constant divided by the distinct combinations, rounded up, so it falls as
    // the column has more distinct values.
    EXPECT_EQ(stats_keyed_join_factor(only_w, 1, true), std::ceil(STATS_KEYED_JOIN_CONSTANT / dw));
    EXPECT_EQ(stats_keyed_join_factor(only_w, 1, false), 1.0);  // the walk stopped early
    ColumnDef* both[] = {cw, cv};
    const double dvw = stats_distinct_combinations(both, 2);
    EXPECT_GE(dvw, dw);
    EXPECT_LE(dvw, static_cast<double>(kRows));  // capped at the first column's rows
    // A column that cannot be resolved, or an empty list, answers -1.0, a value no real count can
    // take. Callers must test for it before dividing.
    ColumnDef* with_gap[] = {cw, nullptr};
    EXPECT_EQ(stats_distinct_combinations(with_gap, 2), -1.0);
    EXPECT_EQ(stats_distinct_combinations(nullptr, 0), -1.0);
    ColumnDef* key = cat_table_column_by_number(t, 1);
    // The flag is true of the data, since k is the row position. One unique column already makes
    // each combination distinct, so the answer is the row count, 4000, whatever w adds. The flag
    // sits on the loaded definition and is therefore cleared again after the check.
    key->flags |= STATS_COLUMN_UNIQUE;
    ColumnDef* keyed[] = {cw, key};
    EXPECT_EQ(stats_distinct_combinations(keyed, 2), static_cast<double>(kRows));
    key->flags &= ~STATS_COLUMN_UNIQUE;
    // Without the histogram source the defaults hold.
    SelEstimate d = asking(0);
    Literal mid(100);
    stats_estimate_comparison(cw, mid.get(), CMP_KIND_LT, &d);
    EXPECT_EQ(d.selectivity, EST_DEFAULT_RANGE);
    EXPECT_EQ(d.source, EST_SOURCE_FIXED);
    // These values go into GoogleTest's XML report, where the margin left under kTolerance can be
    // read even when the test passes.
    RecordProperty("worst_error", std::to_string(worst));
    RecordProperty("worst_kind", worst_kind);
    t->release();
    stats_set_histogram_ops(nullptr);
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(StatsEstimatesTest, EdgeCasesOfTheEstimates) {
  write_new_file(0);
  start_cache(1024);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, DBCAP_COLUMN_STATISTICS);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    stats_set_histogram_ops(col_stats_histogram_ops());
    std::vector<int32_t> v, w;
    // 400 rows make one row a share of 0.0025, the lower limit that several expected values below
    // are built on.
    make_rows(&v, &w, 400, 5);
    TableDef* t = table_of(o->db, o->a.get(), "edges", v, w);
    ASSERT_NE(t, nullptr);
    // Ten equal rows: one row is a share of 0.1, which is the answer expected for the two-sided
    // range of a small table in place of EST_DEFAULT_NARROW.
    std::vector<int32_t> v10(10, 3), w10(10, 4);
    TableDef* small = table_of(o->db, o->a.get(), "small", v10, w10);
    ASSERT_NE(small, nullptr);
    TableDef* empty = table_of(o->db, o->a.get(), "empty", {}, {});
    ASSERT_NE(empty, nullptr);
    ColumnDef* k = cat_table_column_by_number(t, 1);
    ColumnDef* cv = cat_table_column_by_number(t, 2);
    ColumnDef* cw = cat_table_column_by_number(t, 3);
    ColumnDef* small_v = cat_table_column_by_number(small, 2);
    ColumnDef* empty_w = cat_table_column_by_number(empty, 3);
    const double r = 400.0;
    k->flags |= STATS_COLUMN_UNIQUE;
    // A histogram on w whose step around 50 holds almost nothing.
    auto* h = new RangeHistogram(cw);
    ASSERT_TRUE(h->ensure_capacity(8, false, false));
    // The value 50 falls into the step from 49 to 60, whose frequency is 1.0e-6. Over 400 rows
    // that is 0.0004 rows, so the equality estimate must be lifted to 1/400. The frequencies add
    // up to 1.
    const double bounds[] = {0.0, 49.0, 60.0, 200.0};
    const float freqs[] = {0.0f, 0.5f, 1.0e-6f, 0.499999f};
    for (int i = 0; i < 4; ++i) {
      h->boundaries[i] = bounds[i];
      h->frequencies[i] = freqs[i];
    }
    h->step_count = 4;
    // The density is tiny too: 1.0e-7 x 400 is 0.00004 rows, so an estimate taken from it would
    // also lie below one row.
    h->density = 1.0e-7;
    // From here the column refers to the histogram; the test does not delete it itself.
    cw->stats.histogram = h;

    Literal five(5), fifty(50), nothing(kNull), two(2), nine(9);
    // Each entry names the call, the sources allowed to it, and the expected selectivity, source
    // and usage bit. The calls are stored as functions, so nothing is estimated until the loop
    // below hands each one a fresh request.
    struct Case {
      const char* name;
      std::function<void(SelEstimate*)> run;
      uint16_t mask;
      double expected;
      uint16_t source;
      bool search_argument;  // usage bit 0 kept
    } cases[] = {
        {"equality on a unique column", [&](SelEstimate* e) { stats_estimate_equality(k, five.get(), nullptr, CMP_KIND_EQ, e); },
         EST_SOURCE_KEY, 1.0 / r, EST_SOURCE_KEY | EST_SOURCE_NO_ROWS, false},
        {"inequality on a unique column", [&](SelEstimate* e) { stats_estimate_equality(k, five.get(), nullptr, CMP_KIND_NE, e); },
         EST_SOURCE_KEY, 1.0 - 1.0 / r, EST_SOURCE_KEY | EST_SOURCE_NO_ROWS, false},
        {"histogram below one row is raised", [&](SelEstimate* e) { stats_estimate_equality(cw, fifty.get(), nullptr, CMP_KIND_EQ, e); },
         EST_SOURCE_HISTOGRAM, 1.0 / r, EST_SOURCE_HISTOGRAM | EST_SOURCE_NO_ROWS, true},
        {"IS NULL on a NOT NULL column", [&](SelEstimate* e) { stats_estimate_is_null(cw, nothing.get(), e); },
         0, 0.0, EST_SOURCE_KEY, false},
        {"expression reading no column", [&](SelEstimate* e) { stats_estimate_comparison(nullptr, five.get(), CMP_KIND_LT, e); },
         EST_SOURCE_HISTOGRAM, EST_DEFAULT_NARROW, EST_SOURCE_FIXED, false},
        {"no rows", [&](SelEstimate* e) { stats_estimate_comparison(empty_w, five.get(), CMP_KIND_GT, e); },
         EST_SOURCE_HISTOGRAM, 0.0, EST_SOURCE_NO_ROWS, true},
        {"equality with no statistics", [&](SelEstimate* e) { stats_estimate_equality(cv, five.get(), nullptr, CMP_KIND_EQ, e); },
         0, EST_DEFAULT_EQUALITY, EST_SOURCE_FIXED, true},
        {"two-sided range of a small table", [&](SelEstimate* e) { stats_estimate_between(small_v, two.get(), nine.get(), false, false, e); },
         0, 0.1, EST_SOURCE_FIXED | EST_SOURCE_NO_ROWS, true},
        {"two-sided range default", [&](SelEstimate* e) { stats_estimate_between(cv, two.get(), nine.get(), false, false, e); },
         0, EST_DEFAULT_NARROW, EST_SOURCE_FIXED, true},
        {"pattern", [&](SelEstimate* e) { stats_estimate_pattern(cv, five.get(), e); },
         EST_SOURCE_HISTOGRAM, EST_DEFAULT_PATTERN, EST_SOURCE_FIXED, true},
    };
    for (const Case& c : cases) {
      SelEstimate e = asking(c.mask);
      c.run(&e);
      // The tolerance only absorbs rounding; the expected values are exact formulas, not measured
      // shares.
      EXPECT_NEAR(e.selectivity, c.expected, 1e-12) << c.name;
      EXPECT_EQ(e.source, c.source) << c.name;
      EXPECT_EQ((e.usage & PRED_USAGE_SEARCH_ARGUMENT) != 0, c.search_argument) << c.name;
    }
    // Joins: two unique columns keep min(N, N') / (R x R'); one unique the other's rows.
    ColumnDef* small_k = cat_table_column_by_number(small, 1);
    small_k->flags |= STATS_COLUMN_UNIQUE;
    SelEstimate j = asking(EST_SOURCE_JOIN);
    // With 400 and 10 rows the expected selectivity is 10 / 4000 = 0.0025, that is 10 matching
    // pairs out of the 4000 possible ones.
    stats_estimate_join(&j, CMP_KIND_EQ, k, small_k, stats_join_rows_of(k), stats_join_rows_of(small_k));
    EXPECT_DOUBLE_EQ(j.selectivity, 10.0 / (400.0 * 10.0));
    EXPECT_EQ(j.source, EST_SOURCE_JOIN | EST_SOURCE_NO_ROWS);
    EXPECT_EQ(j.usage & PRED_USAGE_SEARCH_ARGUMENT, 0u);
    // The call before replaced the source and may have changed the usage bits, so the request is
    // built anew for each join.
    j = asking(EST_SOURCE_JOIN);
    // The number equals that of the previous case because the other side has 10 rows, which is
    // also the minimum. The two cases differ in the source: EST_SOURCE_NO_ROWS is absent when only
    // one side is unique.
    stats_estimate_join(&j, CMP_KIND_EQ, k, small_v, stats_join_rows_of(k), stats_join_rows_of(small_v));
    EXPECT_DOUBLE_EQ(j.selectivity, 10.0 / (400.0 * 10.0));
    EXPECT_EQ(j.source, EST_SOURCE_JOIN);
    j = asking(EST_SOURCE_JOIN);
    // With an empty side R x R' is 0, so the answer has to be 0.0 without performing the division.
    stats_estimate_join(&j, CMP_KIND_EQ, k, empty_w, stats_join_rows_of(k), stats_join_rows_of(empty_w));
    EXPECT_EQ(j.selectivity, 0.0);
    EXPECT_EQ(j.source, EST_SOURCE_JOIN | EST_SOURCE_NO_ROWS);
    // Source texts: both tables.
    EXPECT_STREQ(stat_estimate_source_text(EST_SOURCE_HISTOGRAM), "column statistics");
    // The same bit reads differently by context: beside another source it means the estimate was
    // raised to one row, alone it means the table has no rows.
    EXPECT_STREQ(stat_estimate_source_text(EST_SOURCE_HISTOGRAM | EST_SOURCE_NO_ROWS), "column statistics, at least one row");
    EXPECT_STREQ(stat_estimate_source_text(EST_SOURCE_NO_ROWS), "no rows");
    EXPECT_STREQ(stat_estimate_source_text(EST_SOURCE_USER), "user estimate");
    EXPECT_STREQ(stat_estimate_source_text(EST_SOURCE_KEY | EST_SOURCE_HISTOGRAM), "combined");
    // The same texts through the values layer's service (plan text, built-in functions).
    EXPECT_STREQ(stat_estimate_source_text(o->db, nullptr, EST_SOURCE_INDEX), "index");

    k->flags &= ~STATS_COLUMN_UNIQUE;
    small_k->flags &= ~STATS_COLUMN_UNIQUE;
    t->release();
    small->release();
    empty->release();
    stats_set_histogram_ops(nullptr);
    close(std::move(o));
  });
  stop_cache();
}

// Index statistics: a table whose first column is indexed (a work table in the database's
// temporary file, with its index built as rows go in) and no column statistics; estimates
// allowed only from index statistics against the true share of the rows.
TEST_F(StatsEstimatesTest, IndexStatisticsAgreeWithTheTrueShareOfTheRows) {
  write_new_file(0);
  start_cache(1024);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    // The work table calls below are given no database, so the task's current one is set first. It
    // is reset to nullptr before the database is closed.
    thr_current_task()->database = o->db;
    // The two nodes serve twice: first as the template for the work table's columns, then as the
    // buffer that carries each row into wt_insert_row.
    NodeVector* shape = expr_vector_new(nullptr, 2);
    for (uint32_t i = 0; i < 2; ++i) *expr_vector_at(shape, i) = g_default_expr_builder.new_null(TYPE_INT);
    // The first column takes v, which holds NULLs, and the second takes w, which has none;
    // nullability must be marked before the columns are added.
    expr_mark_nullable(*expr_vector_at(shape, 0));
    expr_mark_not_null(*expr_vector_at(shape, 1));
    WorkTable wt;
    wt_create(&wt, &wt);
    ASSERT_NE(wt.definition, nullptr);
    ASSERT_TRUE(wt_add_columns(&wt, shape));
    TableInstance* inst = wt_new_instance(&wt, nullptr);
    ASSERT_NE(inst, nullptr);
    const uint32_t cols[] = {0};
    const bool asc[] = {true};
    // The index exists before the first row, so the inserts fill it. IDX_DUPLICATES is needed
    // because v repeats: about 30% of its rows hold 500.
    IndexDef* index = wt_create_index(&wt, cols, asc, 1, ISTORE_MODE_ORDERING, IDX_DUPLICATES);
    ASSERT_NE(index, nullptr) << err_current_number();
    std::vector<int32_t> v, w;
    make_rows(&v, &w, 3000, 77);
    for (size_t i = 0; i < v.size(); ++i) {
      ExprNode* a = *expr_vector_at(shape, 0);
      ExprNode* b = *expr_vector_at(shape, 1);
      if (v[i] == kNull) {
        a->flags |= EXPR_NULL | EXPR_EVALUATED;
      } else {
        a->type.descriptor->set_int(a, v[i]);
        // The node is reused from row to row, so the NULL flag left by an earlier row has to be
        // cleared, or this value would be inserted as NULL.
        a->flags = (a->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      }
      b->type.descriptor->set_int(b, w[i]);
      b->flags = (b->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      ASSERT_EQ(wt_insert_row(&wt, inst, shape), uint32_t{ERR_SUCCESS}) << err_current_number();
    }
    TableDef* t = wt.definition;
    ColumnDef* column = index->keys[0].column;
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(stats_table_rows(t), 3000.0);
    // The temporary Literal lives until the end of the full expression, long enough for the
    // lookup. The index is found only when a value is given, as the next check shows.
    ASSERT_EQ(stats_find_column_index(column, Literal(3).get()), index);
    EXPECT_EQ(stats_find_column_index(column, nullptr), nullptr);  // no value known now

    std::mt19937 gen(11);
    for (int trial = 0; trial < 200; ++trial) {
      const int32_t x = static_cast<int32_t>(gen() % 1040u) - 20;
      const int kind = 1 + static_cast<int>(gen() % 6u);
      // An inequality computed as a complement would count the NULL rows as matches. About a tenth
      // of v is NULL, which would use up most of kIndexTolerance.
      if (kind == CMP_KIND_NE) continue;
      Literal lit(x);
      SelEstimate e = asking(EST_SOURCE_INDEX);
      if (kind == CMP_KIND_EQ) {
        stats_estimate_equality(column, lit.get(), nullptr, kind, &e);
      } else {
        stats_estimate_comparison(column, lit.get(), kind, &e);
      }
      EXPECT_TRUE(e.source == EST_SOURCE_INDEX || e.source == (EST_SOURCE_INDEX | EST_SOURCE_NO_ROWS)) << e.source;
      EXPECT_LE(std::fabs(e.selectivity - true_share(v, kind, x)), kIndexTolerance)
          << "kind " << kind << " x " << x << " estimate " << e.selectivity << " truth " << true_share(v, kind, x);
      const int32_t y = x + static_cast<int32_t>(gen() % 400u);
      const bool ls = (gen() & 1u) != 0;
      const bool hs = (gen() & 1u) != 0;
      Literal hi(y);
      SelEstimate b = asking(EST_SOURCE_INDEX);
      stats_estimate_between(column, lit.get(), hi.get(), ls, hs, &b);
      EXPECT_EQ(b.source & EST_SOURCE_INDEX, EST_SOURCE_INDEX);
      EXPECT_LE(std::fabs(b.selectivity - true_between(v, x, ls, y, hs)), kIndexTolerance)
          << "between " << x << " and " << y;
    }
    // IS NULL without a histogram: the index's share of NULL keys.
    ExprNode* null_key = g_default_expr_builder.new_null(TYPE_INT);
    // The flags mark the node as a NULL whose value is already known. It is made without Literal,
    // so it is freed by hand below.
    null_key->flags |= EXPR_NULL | EXPR_EVALUATED;
    SelEstimate n = asking(0);
    stats_estimate_is_null(column, null_key, &n);
    size_t nulls = 0;
    for (int32_t x : v) nulls += x == kNull ? 1 : 0;
    EXPECT_EQ(n.source, EST_SOURCE_INDEX);
    EXPECT_NEAR(n.selectivity, static_cast<double>(nulls) / 3000.0, kIndexTolerance);
    expr_free_with_value(null_key);

    // Teardown runs from the dependent to its base: the instance, then the work table, then the
    // nodes that carried the rows, and the database last.
    tinst_destroy(inst);
    wt_destroy(&wt);
    expr_vector_free_with_nodes(shape);
    thr_current_task()->database = nullptr;
    err_clear();
    close(std::move(o));
  });
  stop_cache();
}

// The member of the conjunction cases: a stored table, and the column behind each
// equality's member side (the left side is the column here).
class ConjunctionMember final : public StatsConjunctionMember {
 public:
  // The table is only referenced, so the test keeps its own hold on it for as long as this object
  // is used. A nullptr stands for a member that is no stored table.
  explicit ConjunctionMember(TableDef* t) : table(t) {}
  TableDef* stored_table() override { return table; }
  // A predicate missing from the list gets nullptr, meaning it is no equality on a column; the
  // test's range predicate takes this path.
  ColumnDef* equality_column(PredicateNode* p) override {
    for (const auto& [pred, column] : columns) {
      if (pred == p) return column;
    }
    return nullptr;
  }
  TableDef* table;
  std::vector<std::pair<PredicateNode*, ColumnDef*>> columns;
};

TEST_F(StatsEstimatesTest, ConjunctionOverATwoColumnPrimaryKey) {
  write_new_file(0);
  start_cache(1024);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, DBCAP_COLUMN_STATISTICS);
    ASSERT_NE(o, nullptr);
    std::vector<int32_t> v, w;
    make_rows(&v, &w, 500, 9);
    TableDef* t = table_of(o->db, o->a.get(), "keyed", v, w);
    ASSERT_NE(t, nullptr);
    ColumnDef* k = cat_table_column_by_number(t, 1);
    ColumnDef* cv = cat_table_column_by_number(t, 2);
    ColumnDef* cw = cat_table_column_by_number(t, 3);
    // A primary key over (k, w) in front of the table's indexes for the case.
    IndexDef pk;
    IndexKeyEntry keys[2];
    keys[0].column = k;
    keys[1].column = cw;
    pk.keys = keys;
    pk.key_count = 2;
    pk.flags = IDX_PRIMARY_KEY;
    pk.table = t;
    // The index lives on the stack and is linked at the head of the table's list. It must be
    // unlinked before the table is released, or the list would point at a dead object.
    pk.next = t->indexes;
    t->indexes = &pk;

    CmpPred on_k, on_w, on_w_default, on_v, range;
    // Assigning the flags, not adding to them, also clears PRED_STATE_COUNTED from an earlier
    // case. PRED_STATE_MARK is what lets a predicate take part.
    auto set = [](PredicateNode* p, double s, uint16_t source) {
      p->estimate = SelEstimate{s, source, 0, 0, 0};
      p->state_flags = PRED_STATE_MARK;
    };
    // A range binds no key column, so its selectivity is multiplied in beside whatever the
    // equalities give.
    range.compare_kind = CMP_KIND_LT;
    ConjunctionMember member(t);
    member.columns = {{&on_k, k}, {&on_w, cw}, {&on_w_default, cw}, {&on_v, cv}};
    const double r = 500.0;
    struct Case {
      const char* name;
      std::vector<PredicateNode*> set;
      // When true, predicates already carrying PRED_STATE_COUNTED are counted again.
      bool recount;
      double expected;
    };
    auto reset_all = [&] {
      set(&on_k, 0.3, EST_SOURCE_HISTOGRAM);
      set(&on_w, 0.7, EST_SOURCE_HISTOGRAM);
      set(&on_w_default, 0.05, EST_SOURCE_FIXED);
      set(&on_v, 0.2, EST_SOURCE_HISTOGRAM);
      set(&range, 0.25, EST_SOURCE_FIXED);
    };
    // A fully bound key replaces the product of its parts: with 500 rows, 1/500 x 0.25 x 0.2 is
    // 0.0001, where multiplying all four would give 0.0105. In the last case w has two equalities,
    // and the histogram's 0.7 is kept over the default 0.05 although the default is more
    // selective, so the result is 0.7 x 0.2 = 0.14.
    const Case cases[] = {
        {"empty set", {}, false, 1.0},
        {"whole primary key: exactly 1/R", {&on_k, &on_w}, false, 1.0 / r},
        {"whole primary key with a default beside", {&on_w_default, &on_k, &on_w}, false, 1.0 / r},
        {"primary key and other predicates", {&on_k, &range, &on_w, &on_v}, false, 1.0 / r * 0.25 * 0.2},
        {"half the key", {&on_k, &range}, false, 0.3 * 0.25},
        {"the histogram beats a default on one column", {&on_w_default, &on_w, &on_v}, false, 0.7 * 0.2},
    };
    for (const Case& c : cases) {
      reset_all();
      EXPECT_DOUBLE_EQ(stats_conjunction_selectivity(c.set.data(), static_cast<uint32_t>(c.set.size()), &member, c.recount),
                       c.expected)
          << c.name;
      // The mark is set even on a predicate whose selectivity was dropped, such as the default on
      // w, so a later call without recount does not bring it back.
      for (PredicateNode* p : c.set) EXPECT_NE(p->state_flags & PRED_STATE_COUNTED, 0u) << c.name;
    }
    EXPECT_EQ(stats_conjunction_selectivity(nullptr, 0, &member, false), 1.0);
    // Counted before: without recount the column's slot is blocked and the key not bound.
    reset_all();
    on_k.state_flags |= PRED_STATE_COUNTED;
    PredicateNode* again[] = {&on_k, &on_w};
    // on_k adds nothing because it was counted, and the key is not whole without it, so only the
    // 0.7 of on_w remains.
    EXPECT_DOUBLE_EQ(stats_conjunction_selectivity(again, 2, &member, false), 0.7);
    // The call above has marked on_w as counted too. With recount both take part again and bind
    // the whole key, giving 1/500.
    on_k.state_flags |= PRED_STATE_COUNTED;
    EXPECT_DOUBLE_EQ(stats_conjunction_selectivity(again, 2, &member, true), 1.0 / r);
    // A predicate not taking part is left out.
    reset_all();
    // Without PRED_STATE_MARK the 0.2 of on_v is ignored and only the 0.25 of the range is left.
    on_v.state_flags = 0;
    PredicateNode* idle[] = {&on_v, &range};
    EXPECT_DOUBLE_EQ(stats_conjunction_selectivity(idle, 2, &member, false), 0.25);
    // A member that is no stored table multiplies everything.
    reset_all();
    // With no table there is no primary key to recognise, so the result is the plain product 0.21
    // and not 1/500.
    ConjunctionMember loose(nullptr);
    PredicateNode* all[] = {&on_k, &on_w};
    EXPECT_DOUBLE_EQ(stats_conjunction_selectivity(all, 2, &loose, false), 0.3 * 0.7);

    // Restores the table's own index list before the release. The pointers in pk are then cleared,
    // so its destruction at the end of the scope finds neither the key array nor the table.
    t->indexes = pk.next;
    pk.keys = nullptr;
    pk.key_count = 0;
    pk.table = nullptr;
    pk.next = nullptr;
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace stats_estimates_test
