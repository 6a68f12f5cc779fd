// Statistics end to end over a real database file, with the services installed as the
// engine installs them (stats_install_services, exec_install_services, the catalog's
// estimate-cache keys): rows loaded through table instances, table scans whose residual
// comparison hands its observed selectivity to the statistics when the scan ends (as the
// filter node does), estimates of new predicates then answered by the column histogram the
// feedback built and corrected, the values layer's estimate from the same histogram, an
// index range reporting to the same histogram, and the histogram saved into table 59,
// closed, reopened and loaded back field for field.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "access/btree_page.h"
#include "access/estimate_cache.h"
#include "access/estimate_service.h"
#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/database_flags.h"
#include "catalog/estimate_subjects.h"
#include "catalog/database_object.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog_open_test_support.h"
#include "exec/dml_columns.h"
#include "exec/exec_services.h"
#include "exec/plan_protocol.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/column_stats.h"
#include "optimizer/disk_model.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/predicate_services.h"
#include "optimizer/statistics_manager.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/txn_end.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "runtime/queue_lock.h"
#include "values/node_vector.h"
#include "values/statistics_services.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace statistics_wiring_test {

using namespace catalog_open_support;

constexpr int32_t kRows = 2000;  // k = 0 .. 1999, note NULL on every tenth row

// Keeps what it is given and frees it with itself.
class PredicateKeeper final : public PredicateContext {
 public:
  ~PredicateKeeper() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)->destroy(OPT_DESTROY_FREE);
  }
  void* predicate_heap() override { return nullptr; }
  void finish_predicate(PredicateNode* p) override {
    if (p != nullptr) made.push_back(p);
  }
  ExprNode* copy_expression(ExprNode* node) override { return node; }
  std::vector<PredicateNode*> made;
};

// An INT constant node.
class IntConstant {
 public:
  explicit IntConstant(int32_t v) : node_(g_default_expr_builder.new_null(TYPE_INT)) {
    node_->type.descriptor->set_int(node_, v);
    node_->flags = (node_->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  }
  ~IntConstant() { expr_free_with_value(node_); }
  IntConstant(const IntConstant&) = delete;
  IntConstant& operator=(const IntConstant&) = delete;
  ExprNode* node() const { return node_; }

 private:
  ExprNode* node_;
};

class StatisticsWiringTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    stats_install_services();
    exec_install_services();
    est_set_subject_services(cat_estimate_subjects());
  }
  void TearDown() override {
    est_set_subject_services(nullptr);
    tinst_set_storage_factory(nullptr);
    exec_uninstall_services();
    stats_remove_services();
    CatalogFileTest::TearDown();
  }

  // CatalogFileTest::open with column statistics kept and the estimate cache open; the task
  // works in the database (its current database is the one predicates ask).
  std::unique_ptr<OpenDb> open_stats(CatalogOpen mode) {
    auto o = std::make_unique<OpenDb>();
    DatabaseStorageConfig c = config(mode);
    c.estimates = true;
    EXPECT_EQ(db_storage_open(&o->storage, c), 0);
    if (!o->storage.open) return nullptr;
    o->db = test_catalog_db_create(kCaps | DBCAP_COLUMN_STATISTICS, 41);
    // The stand-in is made as a database without a file; this one has the test's file.
    o->db->run_flags.fetch_and(~DBRUN_NO_FILE);
    db_storage_attach_dictionary(&o->storage, db_dictionary(o->db));
    cat_store_register_tables(&o->storage.catalog, &o->directory);
    o->actions = std::make_unique<TableUndoActions>(&o->directory);
    o->actions->set_database(o->db, &o->storage.txn);
    EXPECT_EQ(cat_open_catalog(o->db), 1);
    o->connect();
    o->db->state.store(DBSTATE_RUNNING);
    thr_current_task()->database = o->db;
    factory_ = std::make_unique<StoredTableInstanceFactory>(&o->directory);
    tinst_set_storage_factory(factory_.get());
    return o;
  }
  void close_stats(std::unique_ptr<OpenDb> o) {
    tinst_set_storage_factory(nullptr);
    thr_current_task()->database = nullptr;
    o->db->state.store(DBSTATE_OPENING);
    close(std::move(o));
  }

  // Rows k = 0 .. kRows-1 (note NULL on every tenth row, else 'n<k>').
  void load_rows(TableDef* t) {
    TableInstance* inst = sctx_new_table_instance(nullptr, t);
    ASSERT_NE(inst, nullptr) << err_current_number();
    const RowLayout* layout = inst->stored.layout;
    std::vector<ExprNode*> v;
    for (uint32_t i = 0; i < layout->column_count; ++i) v.push_back(tcur_new_node(layout->columns[i]));
    for (int32_t k = 0; k < kRows; ++k) {
      tcur_clear_node(v[0]);
      v[0]->type.descriptor->set_int(v[0], k);
      v[0]->flags = (v[0]->flags & ~EXPR_NULL) | EXPR_EVALUATED;
      tcur_clear_node(v[1]);
      if (k % 10 == 0) {
        v[1]->flags |= EXPR_NULL | EXPR_EVALUATED;
      } else {
        const std::string text = "n" + std::to_string(k);
        val_set_bytes(v[1], text.data(), static_cast<uint32_t>(text.size()));
      }
      ASSERT_EQ(tinst_insert_row(inst, v.data()), STAB_OK) << k << " " << err_current_number();
    }
    for (ExprNode* n : v) tcur_free_node(n);
    tinst_destroy(inst);
    EXPECT_EQ(cat_table_row_count(t), uint64_t(kRows));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << "after the load";
  }

  // A table scan of `t` with residual `k <kind> value` built in `keeper` on the scan's own
  // instance: the rows it gave; the predicate is left in *out for its feedback.
  uint64_t scan_with(TableDef* t, PredicateKeeper* keeper, int kind, ExprNode* value, CmpPred** out,
                     TableAccessIterator** node_out) {
    TableInstance* inst = sctx_new_table_instance(nullptr, t);
    EXPECT_NE(inst, nullptr) << err_current_number();
    if (inst == nullptr) return 0;
    ExprNode* column = dml_ensure_column_node(inst, t->columns);
    CmpPred* p = pred_new_comparison(keeper, kind, column, value, column, nullptr, nullptr, value);
    EXPECT_NE(p, nullptr);
    AccessScanShape shape;
    shape.instance = inst;
    shape.residual = p;
    TableScanIterator* node = it_new_table_scan(&shape);
    EXPECT_NE(node, nullptr);
    uint64_t rows = 0;
    EXPECT_EQ(it_open(node, IT_FORWARD), IT_OK);
    for (int r = it_fetch(node, IT_FORWARD); r == IT_OK; r = it_fetch(node, IT_FORWARD)) ++rows;
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    *out = p;
    *node_out = node;
    return rows;
  }

  std::unique_ptr<StoredTableInstanceFactory> factory_;
};

// A fresh comparison's estimate on the scanned table's column (a new instance each time).
SelEstimate estimate_of(TableDef* t, int kind, ExprNode* value) {
  PredicateKeeper keeper;
  TableInstance* inst = sctx_new_table_instance(nullptr, t);
  EXPECT_NE(inst, nullptr);
  if (inst == nullptr) return SelEstimate{};
  ExprNode* column = dml_ensure_column_node(inst, t->columns);
  CmpPred* p = pred_new_comparison(&keeper, kind, column, value, column, nullptr, nullptr, value);
  const SelEstimate e = p != nullptr ? p->estimate : SelEstimate{};
  EXPECT_NE(p->estimate.usage & PRED_USAGE_SEARCH_ARGUMENT, 0u) << "the column is a search argument";
  tinst_destroy(inst);
  return e;
}

double truth(int kind, int32_t v) {
  int32_t n = 0;
  for (int32_t k = 0; k < kRows; ++k) {
    const bool hit = kind == CMP_KIND_LT ? k < v : kind == CMP_KIND_LE ? k <= v : kind == CMP_KIND_GT ? k > v
                   : kind == CMP_KIND_GE                                     ? k >= v
                                                                             : k == v;
    n += hit ? 1 : 0;
  }
  return double(n) / kRows;
}

TEST_F(StatisticsWiringTest, ScanFeedbackBuildsTheHistogramThatAnswersLaterEstimates) {
  write_new_file(0);
  start_cache(1024);
  uint32_t table_id = 0;
  struct Saved {
    uint32_t format = 0, steps = 0;
    std::vector<double> boundaries;
    std::vector<float> frequencies;
  } saved;
  store_test::in_task([&] {
    auto o = open_stats(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    StatisticsManager* m = stats_manager_of(o->db);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->service->keeps_column_statistics());
    table_id = create_table(o->db, "measures", 1);
    uint32_t status = 0;
    TableDef* t = cat_table_load(o->db, table_id, &status);
    ASSERT_NE(t, nullptr) << status;
    ColumnDef* k = t->columns;
    StoredTableBinding binding;
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << "after the table's creation";
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << "after the binding";
    o->directory.add(&binding.ref);
    load_rows(t);
    if (HasFatalFailure()) return;
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << "before the scans";

    // No histogram yet: the manager's default (source 1).
    IntConstant c200(200);
    SelEstimate before = estimate_of(t, CMP_KIND_LT, c200.node());
    EXPECT_EQ(before.source, EST_SOURCE_FIXED);
    EXPECT_DOUBLE_EQ(before.selectivity, 0.25);
    EXPECT_EQ(k->stats.histogram, nullptr);

    // A scan with k < 200 sees a tenth of the rows; its end teaches the column.
    {
      PredicateKeeper keeper;
      CmpPred* p = nullptr;
      TableAccessIterator* node = nullptr;
      EXPECT_EQ(scan_with(t, &keeper, CMP_KIND_LT, c200.node(), &p, &node), 200u);
      EXPECT_EQ(p->evaluation_count, uint64_t(kRows));
      pred_feedback(p, node->instance(), node->rows_counted());
      EXPECT_EQ(p->evaluation_count, 0u) << "the counts go with the observation";
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
    }
    ASSERT_NE(k->stats.histogram, nullptr) << "the observation seeded a histogram";
    SelEstimate after = estimate_of(t, CMP_KIND_LT, c200.node());
    EXPECT_EQ(after.source, EST_SOURCE_HISTOGRAM);
    EXPECT_NEAR(after.selectivity, 0.1, 0.02);

    // The values layer's estimate reads the same histogram.
    {
      TableInstance* inst = sctx_new_table_instance(nullptr, t);
      ExprNode* column = dml_ensure_column_node(inst, k);
      double fraction = -1;
      uint32_t sources = 0;
      EXPECT_TRUE(stat_estimate(o->db, column, c200.node(), CMP_KIND_LT, &fraction, &sources));
      EXPECT_NEAR(fraction, 0.1, 0.02);
      EXPECT_EQ(sources, uint32_t{EST_SOURCE_HISTOGRAM});
      tinst_destroy(inst);
    }

    // Further scans of other ranges correct the histogram: the mean error over the probes
    // drops.
    const int32_t probes[] = {500, 1000, 1500, 1800, 300, 1200};
    auto mean_error = [&] {
      double sum = 0;
      for (int32_t v : probes) {
        IntConstant c(v);
        sum += std::fabs(estimate_of(t, CMP_KIND_LT, c.node()).selectivity - truth(CMP_KIND_LT, v));
      }
      return sum / std::size(probes);
    };
    const double error_before = mean_error();
    // Feedback moves a histogram by half an observed error at most (the damping), and a
    // histogram seeded far from a probe first grows steps toward it: thirty rounds.
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
      for (int32_t v : probes) {
        IntConstant c(v);
        PredicateKeeper keeper;
        CmpPred* p = nullptr;
        TableAccessIterator* node = nullptr;
        EXPECT_EQ(scan_with(t, &keeper, CMP_KIND_LT, c.node(), &p, &node), uint64_t(v));
        pred_feedback(p, node->instance(), node->rows_counted());
        EXPECT_EQ(it_close(node), IT_OK);
        node->destroy(1);
      }
    }
    const double error_after = mean_error();
    std::printf("mean estimate error over the probes: %.4f before, %.4f after feedback\n", error_before,
                error_after);
    EXPECT_LT(error_after, error_before);
    EXPECT_LT(error_after, 0.06);

    // The histogram goes to table 59 with the save run.
    {
      QueueLockGuard hold(&k->stats.lock);
      auto* h = dynamic_cast<RangeHistogram*>(k->stats.histogram);
      ASSERT_NE(h, nullptr);
      saved.format = h->format;
      saved.steps = h->step_count;
      saved.boundaries.assign(h->boundaries, h->boundaries + h->step_count);
      saved.frequencies.assign(h->frequencies, h->frequencies + h->step_count);
      EXPECT_NE(k->stats.flags & STATS_HISTOGRAM_CHANGED, 0u);
    }
    stats_save_all(m);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    EXPECT_EQ(k->stats.flags & STATS_HISTOGRAM_CHANGED, 0u);
    o->directory.remove(binding.ref.id);
    t->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close_stats(std::move(o));

    // Reopened: the first use loads the row back, every field equal.
    auto again = open_stats(CatalogOpen::OPEN);
    ASSERT_NE(again, nullptr);
    TableDef* t2 = cat_table_load(again->db, table_id, &status);
    ASSERT_NE(t2, nullptr) << status;
    ColumnDef* k2 = t2->columns;
    StoredTableBinding binding2;
    ASSERT_TRUE(cat_bind_stored_table(t2, &binding2));
    again->directory.add(&binding2.ref);
    EXPECT_EQ(k2->stats.histogram, nullptr);
    IntConstant c1000(1000);
    const SelEstimate reloaded = estimate_of(t2, CMP_KIND_LT, c1000.node());
    EXPECT_EQ(reloaded.source, EST_SOURCE_HISTOGRAM);
    {
      QueueLockGuard hold(&k2->stats.lock);
      auto* h = dynamic_cast<RangeHistogram*>(k2->stats.histogram);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->format, saved.format);
      ASSERT_EQ(h->step_count, saved.steps);
      for (uint32_t i = 0; i < saved.steps; ++i) {
        EXPECT_EQ(h->boundaries[i], saved.boundaries[i]) << i;
        EXPECT_EQ(h->frequencies[i], saved.frequencies[i]) << i;
      }
    }
    again->directory.remove(binding2.ref.id);
    t2->release();
    close_stats(std::move(again));
  });
  stop_cache();
}

}  // namespace statistics_wiring_test

namespace statistics_wiring_test {

// What an index range reports reaches the column behind the key column: an equality share
// becomes the column's equality selectivity, which the manager writes into the estimate
// cache under the catalog's keys (table id, column number); a two-sided share seeds a
// histogram whose range estimate then answers it.
TEST_F(StatisticsWiringTest, IndexRangeObservationsReachTheKeyColumn) {
  write_new_file(0);
  start_cache(1024);
  store_test::in_task([&] {
    auto o = open_stats(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    const uint32_t table_id = create_table(o->db, "ranges", 1);
    uint32_t status = 0;
    TableDef* t = cat_table_load(o->db, table_id, &status);
    ASSERT_NE(t, nullptr) << status;
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    o->directory.add(&binding.ref);
    load_rows(t);
    if (HasFatalFailure()) return;
    ColumnDef* k = t->columns;
    // An index whose one key column reads k.
    BtreeIndex index;
    index.key_columns = 1;
    index.columns[0].row_column = static_cast<uint16_t>(k->position);
    ScanFeedbackServices* fb = it_scan_feedback();
    ASSERT_NE(fb, nullptr) << "execution installed the scans' feedback";
    ScanObservation block;

    IntConstant c7(7);
    fb->record_equality(t, &index, 0, c7.node(), 1.0 / kRows, true, &block);
    EXPECT_DOUBLE_EQ(k->stats.equality_selectivity, 1.0 / kRows);
    EXPECT_TRUE(stats_save_equality(k, 0));
    EstimateCache* cache = est_cache_of(store_test::DB);
    ASSERT_NE(cache, nullptr);
    EXPECT_NEAR(est_get_column(cache, table_id, k->column_number), 1.0 / kRows, 0.001);
    EXPECT_EQ(k->stats.histogram, nullptr) << "a rare equality seeds no histogram";

    // A key column the index does not have reports nothing.
    fb->record_equality(t, &index, 1, c7.node(), 0.5, true, &block);
    EXPECT_DOUBLE_EQ(k->stats.equality_selectivity, 1.0 / kRows);

    IntConstant c100(100), c300(300);
    fb->record_range(t, &index, 0, c100.node(), false, c300.node(), true, 0.1, true, &block);
    ASSERT_NE(k->stats.histogram, nullptr);
    SelEstimate e{-1.0, EST_SOURCE_NOT_ESTIMATED, 0, 0, 0};
    col_stats_estimate_between(k, c100.node(), false, c300.node(), true, &e);
    EXPECT_EQ(e.source, EST_SOURCE_HISTOGRAM);
    EXPECT_NEAR(e.selectivity, 0.1, 0.01);

    o->directory.remove(binding.ref.id);
    t->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close_stats(std::move(o));
  });
  stop_cache();
}

}  // namespace statistics_wiring_test
