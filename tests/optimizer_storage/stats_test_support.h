// The statistics manager over a real database file: the stored-catalog harness with the
// optimizer's services installed, a database of a chosen capability set (0x800 gives the
// full column-statistics service), the host services of the layers above as a counting
// double, and the estimate cache's subjects keyed by table id and column number.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "access/estimate_service.h"
#include "catalog/database_object.h"
#include "catalog_open_test_support.h"
#include "optimizer/disk_model.h"
#include "optimizer/statistics_manager.h"
#include "optimizer/stats_host_services.h"
#include "runtime/task_gate.h"
#include "runtime/task_registry.h"
#include "runtime/work.h"

namespace stats_test {

// The connection layer's and the statement layer's part, counted.
class HostDouble final : public StatsHostServices {
 public:
  Connection* create_internal_connection() override {
    created.fetch_add(1);
    return reinterpret_cast<Connection*>(&token_);
  }
  void destroy_internal_connection(Connection*) override { destroyed.fetch_add(1); }
  bool begin_definition() override {
    if (!allow_definitions.load()) return false;
    begun.fetch_add(1);
    return true;
  }
  bool check_definition_table(TableDef*) override { return true; }
  void end_definition() override { ended.fetch_add(1); }

  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  std::atomic<bool> allow_definitions{true};

 private:
  int token_ = 0;
};

// Tables and columns of the test database as the estimate cache keys them.
class SubjectsDouble final : public EstimateSubjectServices {
 public:
  bool table(void* t, EstSubject* out) override {
    auto* def = static_cast<TableDef*>(t);
    out->database = store_test::DB;
    out->table_id = def->id();
    return true;
  }
  bool column(void* c, EstSubject* out) override {
    auto* def = static_cast<ColumnDef*>(c);
    if (def->table == nullptr || !table(def->table, out)) return false;
    out->column = def->column_number;
    out->column_flags = 0;
    return true;
  }
  bool value(ExprNode*, EstValue*) override { return false; }
  bool statistics_lower(void*, double*) override { return false; }
};

// Engine worker tasks running the work loop, as the server starts them; made before the
// database so that their task numbers have run locks in it. stop() ends them.
class WorkerTasks {
 public:
  explicit WorkerTasks(int count) : count_(count), group_(count) {
    for (int i = 0; i < count; ++i) {
      group_.spawn([this] {
        // Registered, as the server's worker tasks are: a task number with a run lock.
        TaskContext* self = thr_current_task();
        sched_task_init(self);
        registered_.fetch_add(1);
        thr_work_loop();
        sched_clear_database(self);
        sched_task_unregister();
      });
    }
    yield_until([this] { return registered_.load() == count_; }, "the worker tasks' registration");
  }
  void stop() {
    std::vector<StopItem> stops(static_cast<size_t>(count_));
    for (StopItem& s : stops) thr_post_work(&s);
    group_.wait("the worker tasks to stop");
  }

 private:
  class StopItem final : public WorkItem {
   public:
    int run(TaskContext*) override { return 0; }
  };
  int count_;
  std::atomic<int> registered_{0};
  TaskGroup group_;
};

class StatsFileTest : public catalog_open_support::CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    stats_install_services();
    // The manager's tests put their own histogram doubles in (or none).
    stats_set_histogram_ops(nullptr);
    stats_set_host_services(&host_);
    est_set_subject_services(&subjects_);
  }
  void TearDown() override {
    est_set_subject_services(nullptr);
    test_stats_set_index_refresh_ops(nullptr);
    stats_set_histogram_ops(nullptr);
    stats_set_host_services(nullptr);
    stats_remove_services();
    CatalogFileTest::TearDown();
  }

  // CatalogFileTest::open with `extra` capability bits and the estimate cache open.
  std::unique_ptr<catalog_open_support::OpenDb> open_with(CatalogOpen mode, uint32_t extra) {
    auto o = std::make_unique<catalog_open_support::OpenDb>();
    DatabaseStorageConfig c = config(mode);
    c.estimates = true;
    EXPECT_EQ(db_storage_open(&o->storage, c), 0);
    if (!o->storage.open) return nullptr;
    o->db = test_catalog_db_create(catalog_open_support::kCaps | extra, 41);
    db_storage_attach_dictionary(&o->storage, db_dictionary(o->db));
    cat_store_register_tables(&o->storage.catalog, &o->directory);
    o->actions = std::make_unique<TableUndoActions>(&o->directory);
    o->actions->set_database(o->db, &o->storage.txn);
    EXPECT_EQ(cat_open_catalog(o->db), 1);
    o->connect();
    return o;
  }

  HostDouble host_;
  SubjectsDouble subjects_;
};

}  // namespace stats_test
