// The statistics manager over a real database file: the service chosen by capability 0x800,
// the equality selectivity corrected from observations, its save through the storage
// provider's estimate cache and the forgetting of every statistic, and the save of changed
// histograms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "optimizer/column_stats.h"
#include "runtime/error_state.h"
#include "stats_test_support.h"
#include "txn/txn_end.h"
#include "values/statistics_services.h"

namespace statistics_manager_test {

using catalog_open_support::create_table;
using stats_test::StatsFileTest;

// Runs the statistics manager on a database file that the tests create and in part reopen, with
// the histogram functions replaced by recording ones. A test loads a table, writes row counts and
// selectivities straight into its storage and columns, calls a stats function, then checks the
// column fields, the estimate cache or the recorder. The recording functions find the recorder
// through a global pointer, so the fixture must set it before they run. They take effect only once
// a test installs them, which lets the same test check the behaviour without them first.
constexpr uint32_t kColumnStatistics = DBCAP_COLUMN_STATISTICS;

// Carries one fixed selectivity, so the recorded equality_selectivity function has a known number
// to return without building real ranges.
class StubHistogram final : public RangeHistogram {
 public:
  explicit StubHistogram(double equality) : RangeHistogram(nullptr), equality_(equality) {}
  double equality() const { return equality_; }

 private:
  double equality_;
};

// The histogram module's part, recorded.
struct HistogramRecorder {
  // Held by the callbacks that append or count, so calls from more than one thread would not
  // corrupt the vectors.
  std::mutex lock;
  std::vector<ColumnDef*> saved;
  std::vector<uint32_t> arguments;
  std::vector<int> feedback_kinds;
  int drops = 0;
  bool fail_saves = false;
};
// The lambdas of recording_ops capture nothing and reach the recorder through this pointer. It is
// null outside a test, so they must not be called then.
HistogramRecorder* g_recorder = nullptr;

ColumnHistogramOps recording_ops() {
  ColumnHistogramOps ops;
  // The call is recorded before its outcome is decided, so a save made to fail still appears in
  // saved and can be counted.
  ops.save_row = [](ColumnDef* c, ColumnHistogram*, uint32_t argument) {
    std::lock_guard<std::mutex> guard(g_recorder->lock);
    g_recorder->saved.push_back(c);
    g_recorder->arguments.push_back(argument);
    return !g_recorder->fail_saves;
  };
  // The downcast holds because the histograms these tests attach to columns are StubHistogram
  // objects.
  ops.equality_selectivity = [](ColumnHistogram* h) { return static_cast<StubHistogram*>(h)->equality(); };
  ops.feedback_comparison = [](ColumnDef*, int kind, ExprNode*, const SelEstimate*, double, bool) {
    std::lock_guard<std::mutex> guard(g_recorder->lock);
    g_recorder->feedback_kinds.push_back(kind);
  };
  ops.drop = [](ColumnDef*, uint32_t) {
    std::lock_guard<std::mutex> guard(g_recorder->lock);
    ++g_recorder->drops;
  };
  // The tests pass a ColumnDef pointer disguised as an ExprNode, and this turns it back. Such a
  // node must never be read as an expression.
  ops.column_of = [](Database*, ExprNode* node) { return reinterpret_cast<ColumnDef*>(node); };
  // The answer depends on the mask, so a test can tell that its mask arrived: mask 2 gives 0.25,
  // another mask 0.5.
  ops.estimate = [](ColumnDef*, ExprNode*, int mask, double* fraction, uint32_t* sources) {
    *fraction = mask == 2 ? 0.25 : 0.5;
    *sources = 8;
    return true;
  };
  return ops;
}

class StatisticsManagerTest : public StatsFileTest {
 protected:
  void SetUp() override {
    StatsFileTest::SetUp();
    g_recorder = &recorder_;
    // Only built here, not installed: each test that needs the functions passes them to
    // stats_set_histogram_ops at the point it chooses.
    ops_ = recording_ops();
  }
  void TearDown() override {
    // The base teardown runs first, while the recorder is still reachable, in case closing down
    // calls a recording function.
    StatsFileTest::TearDown();
    g_recorder = nullptr;
  }
  // A loaded user table (k INT key, note VARCHAR) with `rows` rows as its storage counts them.
  TableDef* table_with_rows(Database* db, const char* name, uint64_t rows) {
    const uint32_t id = create_table(db, name, 1);
    uint32_t status = 0;
    TableDef* t = cat_table_load(db, id, &status);
    EXPECT_NE(t, nullptr) << status;
    // No rows are inserted; only the in-memory count is overwritten, which is enough for
    // calculations based on the row count. The caller releases the returned table.
    if (t != nullptr && t->storage != nullptr) t->storage->live_rows = rows;
    return t;
  }

  HistogramRecorder recorder_;
  ColumnHistogramOps ops_;
};

TEST_F(StatisticsManagerTest, ServiceFollowsTheColumnStatisticsCapability) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    struct Case {
      uint32_t caps;
      bool full;
    } cases[] = {{0, false}, {kColumnStatistics, true}};
    // The first pass creates the file without the capability and the second opens that same file
    // with it, so the service has to follow the capabilities given at open.
    CatalogOpen mode = CatalogOpen::CREATE;
    for (const Case& c : cases) {
      auto o = open_with(mode, c.caps);
      ASSERT_NE(o, nullptr);
      mode = CatalogOpen::OPEN;
      StatisticsManager* m = stats_manager_of(o->db);
      ASSERT_NE(m, nullptr);
      ASSERT_NE(m->service, nullptr);
      EXPECT_EQ(m->service->keeps_column_statistics(), c.full);
      EXPECT_EQ(m->pages_per_64k, 16.0f);
      EXPECT_EQ(m->service_context, 0u);
      // Both timers armed (the save timer only with column statistics).
      EXPECT_EQ(m->flush_timer.armed, 1u);
      if (c.full) {
        // The cast is valid only under c.full, since the other service is of a different type.
        EXPECT_EQ(static_cast<ColumnStatsServiceFull*>(m->service)->save_timer.armed, 1u);
      }
      o->db->state.store(DBSTATE_RUNNING);
      TableDef* t = table_with_rows(o->db, "figures", 10);
      ASSERT_NE(t, nullptr);
      ColumnDef* k = t->columns;
      double fraction = 0;
      uint32_t sources = 0;
      // The null service answers every estimate unknown, without an error; the full one
      // asks the histograms: "not available" until they are installed.
      EXPECT_FALSE(stat_estimate(o->db, reinterpret_cast<ExprNode*>(k), nullptr, 2, &fraction, &sources));
      EXPECT_EQ(err_pending(), c.full);
      err_clear();
      stats_set_histogram_ops(&ops_);
      // The same question as before, now with the functions installed: only the full service gets
      // an answer, and mask 2 makes it 0.25.
      EXPECT_EQ(stat_estimate(o->db, reinterpret_cast<ExprNode*>(k), nullptr, 2, &fraction, &sources), c.full);
      if (c.full) {
        EXPECT_EQ(fraction, 0.25);
        EXPECT_EQ(sources, 8u);
      }
      // Dropping a column's statistics: 318 without the capability, the service with it.
      stats_drop_column(k, 0);
      EXPECT_EQ(err_current_number(), c.full ? uint32_t{ERR_SUCCESS} : uint32_t{ERR_NEEDS_NEWER_FORMAT});
      // The recorder lives across both passes, so this count is a running total: 0 after the
      // refused drop, 1 after the second pass.
      EXPECT_EQ(recorder_.drops, c.full ? 1 : 0);
      // Each definition statement begun must also have ended, in the refused case too.
      EXPECT_EQ(host_.begun.load(), host_.ended.load());
      err_clear();
      // The functions stay installed across databases, so they are removed here; otherwise the
      // next pass would not see the "not available" error.
      stats_set_histogram_ops(nullptr);
      t->release();
      o->db->state.store(DBSTATE_OPENING);
      ASSERT_TRUE(txn_commit(&o->a->txn));
      close(std::move(o));
    }
  });
  stop_cache();
}

TEST_F(StatisticsManagerTest, EqualityObservationsCorrectTheSelectivity) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, kColumnStatistics);
    ASSERT_NE(o, nullptr);
    stats_set_histogram_ops(&ops_);
    TableDef* t = table_with_rows(o->db, "observed", 1000);
    ASSERT_NE(t, nullptr);
    ColumnDef* c = t->columns->next;  // note: not unique
    // A known selectivity moves to the larger of old and observed minus three quarters of their
    // gap, so it falls faster than it rises. With 0.01 and 0.05, in either order, the result is
    // 0.05 - 0.03 = 0.02. Raising happens even without update; lowering, or starting from unknown
    // (-1), needs it. The result is never below one row: 0.0002 - 0.000075 = 0.000125 becomes
    // 1/1000. A unique column gets 1/1000 whatever was observed, and an empty table gets 0.
    struct Case {
      const char* name;
      uint64_t rows;
      bool unique;
      double before;
      bool value_null;
      double observed;
      bool update;
      int kind;
      double expected;
    } cases[] = {
        {"no rows", 0, false, 0.3, false, 0.5, true, 2, 0.0},
        {"unique column", 1000, true, 0.3, false, 0.5, true, 2, 0.001},
        {"unknown, no update", 1000, false, -1.0, false, 0.05, false, 2, -1.0},
        {"unknown, update", 1000, false, -1.0, false, 0.05, true, 2, 0.05},
        {"below the observation", 1000, false, 0.01, false, 0.05, false, 2, 0.05 - 0.04 * 0.75},
        {"above, no update", 1000, false, 0.05, false, 0.01, false, 2, 0.05},
        {"above, update", 1000, false, 0.05, false, 0.01, true, 2, 0.05 - 0.04 * 0.75},
        {"NULL compared value", 1000, false, 0.01, true, 0.05, true, 2, 0.01},
        {"floor of one row", 1000, false, 0.0001, false, 0.0002, true, 2, 0.001},
        {"not an equality", 1000, false, 0.01, false, 0.5, true, 4, 0.01},
    };
    for (const Case& k : cases) {
      t->storage->live_rows = k.rows;
      // Only the unique bit changes; the column's other flags are kept from case to case.
      c->flags = k.unique ? (c->flags | STATS_COLUMN_UNIQUE) : (c->flags & ~STATS_COLUMN_UNIQUE);
      c->stats.equality_selectivity = k.before;
      stats_note_equality_result(c, k.kind, nullptr, k.value_null, k.observed, k.update);
      EXPECT_NEAR(c->stats.equality_selectivity, k.expected, 1e-12) << k.name;
    }
    c->flags &= ~STATS_COLUMN_UNIQUE;
    // With a histogram the column's own selectivity is left to it.
    StubHistogram* h = new StubHistogram(0.2);
    c->stats.histogram = h;
    c->stats.equality_selectivity = 0.01;
    stats_note_equality_result(c, 2, nullptr, false, 0.5, true);
    EXPECT_EQ(c->stats.equality_selectivity, 0.01);
    // Detached before the delete, so the column never points to a freed histogram when the table
    // is released.
    c->stats.histogram = nullptr;
    delete h;
    // Every observation reached the full service's feedback.
    EXPECT_EQ(recorder_.feedback_kinds.size(), std::size(cases) + 1);
    // Rows per value: the row count times the selectivity.
    t->storage->live_rows = 1000;
    c->stats.equality_selectivity = 0.02;
    EXPECT_DOUBLE_EQ(stats_rows_per_value(c), 20.0);
    // Unknown must come back as -1, not be multiplied by the row count into -1000.
    c->stats.equality_selectivity = -1.0;
    EXPECT_EQ(stats_rows_per_value(c), -1.0);
    t->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(StatisticsManagerTest, SavedEqualitySurvivesReopenAndForgetClearsEverything) {
  write_new_file(0);
  start_cache(512);
  uint32_t table_id = 0;
  store_test::in_task([&] {
    // Opened without column statistics: saving and forgetting the equality selectivity must work
    // without that capability.
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    TableDef* t = table_with_rows(o->db, "kept", 500);
    ASSERT_NE(t, nullptr);
    table_id = t->id();
    ColumnDef* c = t->columns->next;
    EstimateCache* cache = est_cache_of(store_test::DB);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(est_get_column(cache, table_id, c->column_number), EST_UNKNOWN);
    // Unknown: nothing to save.
    EXPECT_FALSE(stats_save_equality(c, 0));
    c->stats.equality_selectivity = 0.02;
    EXPECT_TRUE(stats_save_equality(c, 0));
    EXPECT_EQ(c->stats.saved_equality_selectivity, 0.02);
    // The saved field is compared exactly, but the cache only within 0.001, so its stored form may
    // be less precise.
    EXPECT_NEAR(est_get_column(cache, table_id, c->column_number), 0.02, 0.001);
    // A drift within a tenth of the saved value is not written; a larger one is.
    c->stats.equality_selectivity = 0.021;
    // The drift is 0.001 and a tenth of the saved 0.02 is 0.002, so nothing is written. The later
    // 0.03 drifts by 0.01 and is.
    EXPECT_FALSE(stats_save_equality(c, 0));
    c->stats.equality_selectivity = 0.03;
    EXPECT_TRUE(stats_save_equality(c, 0));
    t->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));

    auto again = open_with(CatalogOpen::OPEN, 0);
    ASSERT_NE(again, nullptr);
    // Looked up again because the earlier pointer belongs to the opening that was closed.
    cache = est_cache_of(store_test::DB);
    ASSERT_NE(cache, nullptr);
    uint32_t status = 0;
    TableDef* t2 = cat_table_load(again->db, table_id, &status);
    ASSERT_NE(t2, nullptr);
    ColumnDef* c2 = t2->columns->next;
    EXPECT_NEAR(est_get_column(cache, table_id, c2->column_number), 0.03, 0.001);
    // Both fields get known values first; otherwise finding -1 afterwards would not show that
    // stats_forget_all reset the loaded columns.
    for (ColumnDef* col = t2->columns; col != nullptr; col = col->next) {
      col->stats.equality_selectivity = 0.5;
      col->stats.saved_equality_selectivity = 0.5;
    }
    stats_forget_all(again->db);
    EXPECT_EQ(est_get_column(cache, table_id, c2->column_number), EST_UNKNOWN);
    for (ColumnDef* col = t2->columns; col != nullptr; col = col->next) {
      EXPECT_EQ(col->stats.equality_selectivity, -1.0);
      EXPECT_EQ(col->stats.saved_equality_selectivity, -1.0);
    }
    t2->release();
    close(std::move(again));
  });
  stop_cache();
}

TEST_F(StatisticsManagerTest, ChangedHistogramsAreSavedOnlyWhileOpen) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_with(CatalogOpen::CREATE, kColumnStatistics);
    ASSERT_NE(o, nullptr);
    TableDef* a = table_with_rows(o->db, "first", 5);
    TableDef* b = table_with_rows(o->db, "second", 5);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    // These histograms are locals of the test, so the columns only borrow them and must drop the
    // pointers before the tables are released.
    StubHistogram ha(0.1), hb(0.1), hc(0.1);
    a->columns->stats.histogram = &ha;
    a->columns->stats.flags |= STATS_HISTOGRAM_CHANGED;
    a->columns->next->stats.histogram = &hb;  // unchanged: not saved
    b->columns->next->stats.histogram = &hc;
    b->columns->next->stats.flags |= STATS_HISTOGRAM_CHANGED;
    b->columns->stats.flags |= STATS_HISTOGRAM_CHANGED;  // no histogram: nothing to save
    StatisticsManager* m = stats_manager_of(o->db);
    // Not open: nothing happens.
    stats_save_all(m);
    EXPECT_TRUE(recorder_.saved.empty());
    o->db->state.store(DBSTATE_RUNNING);
    // Open, without the histogram module: the histograms stay marked, "not available".
    stats_save_all(m);
    EXPECT_TRUE(recorder_.saved.empty());
    EXPECT_NE(a->columns->stats.flags & STATS_HISTOGRAM_CHANGED, 0u);
    EXPECT_TRUE(err_pending());
    err_clear();
    stats_set_histogram_ops(&ops_);
    // A failed save keeps its mark for the next run.
    recorder_.fail_saves = true;
    stats_save_all(m);
    // Both marked histograms are tried although the first save fails: one failure does not end the
    // run.
    EXPECT_EQ(recorder_.saved.size(), 2u);
    EXPECT_NE(a->columns->stats.flags & STATS_HISTOGRAM_CHANGED, 0u);
    recorder_.fail_saves = false;
    // Cleared so that the next check sees only the retried saves, not the failed attempts.
    recorder_.saved.clear();
    stats_save_all(m);
    std::vector<ColumnDef*> expected{a->columns, b->columns->next};
    // The order of the saves is not part of what is tested, so both lists are sorted by address
    // before they are compared.
    std::sort(recorder_.saved.begin(), recorder_.saved.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recorder_.saved, expected);
    // Only a successful save removes the mark, which is why the next run finds nothing to do.
    EXPECT_EQ(a->columns->stats.flags & STATS_HISTOGRAM_CHANGED, 0u);
    EXPECT_EQ(b->columns->next->stats.flags & STATS_HISTOGRAM_CHANGED, 0u);
    recorder_.saved.clear();
    stats_save_all(m);  // nothing changed since
    EXPECT_TRUE(recorder_.saved.empty());
    for (TableDef* t : {a, b}) {
      // Every column is cleared, including those that never had a histogram, before the release
      // that could otherwise reach the test's local objects.
      for (ColumnDef* col = t->columns; col != nullptr; col = col->next) col->stats.histogram = nullptr;
      t->release();
    }
    o->db->state.store(DBSTATE_OPENING);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace statistics_manager_test
