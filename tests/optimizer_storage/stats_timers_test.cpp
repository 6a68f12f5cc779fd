// The statistics manager's timers: an expiry runs on an engine worker task with an internal
// connection and refreshes the 40 indexes of highest priority, lowest first, skipping an
// index dropped meanwhile; expiries during a run cause another run; stopping the manager
// while a run is in progress waits for it. The timer task's part (taking the timer off its
// list and counting the expiry) is done by the test, so that a 30-minute timer fires at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "runtime/timer.h"
#include "stats_test_support.h"

namespace stats_timers_test {

using stats_test::StatsFileTest;

// The timer task's part of one expiry.
void fire(Timer* timer) {
  timer_cancel(timer);
  lock_acquire(&g_timer_lock);
  const bool first = timer->running++ == 0;
  lock_release(&g_timer_lock);
  if (first) timer->expire();
}

int32_t running_of(Timer* timer) {
  lock_acquire(&g_timer_lock);
  const int32_t n = timer->running;
  lock_release(&g_timer_lock);
  return n;
}

// Priorities are the indexes' ids; refreshes are recorded in order. The first refresh can
// hold the run (until released) and drop an index from its table meanwhile.
class RecordingRefresh final : public IndexRefreshOps {
 public:
  bool priority(IndexDef* index, uint32_t* out) override {
    *out = index->index_id;
    return true;
  }
  void refresh(IndexDef* index) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      order_.push_back(index->index_id);
    }
    if (entered_.fetch_add(1) == 0) {
      if (drop_on_first != nullptr) unlink(drop_on_first);
      if (hold_first) yield_until([this] { return released_.load(); }, "the release of the first refresh");
    }
    index->change_counter = 0;
  }
  std::vector<uint32_t> order() {
    std::lock_guard<std::mutex> guard(lock_);
    return order_;
  }
  int entered() const { return entered_.load(); }
  void release() { released_.store(true); }

  IndexDef* drop_on_first = nullptr;
  bool hold_first = false;

 private:
  static void unlink(IndexDef* index) {
    for (IndexDef** link = &index->table->indexes; *link != nullptr; link = &(*link)->next) {
      if (*link == index) {
        *link = index->next;
        index->next = nullptr;
        return;
      }
    }
  }
  std::mutex lock_;
  std::vector<uint32_t> order_;
  std::atomic<int> entered_{0};
  std::atomic<bool> released_{false};
};

class StatsTimersTest : public StatsFileTest {
 protected:
  // `tables` in-memory tables of the database, each with `per_table` changed indexes whose
  // ids (the priorities) run 1, 2, ...
  void add_tables(Database* db, uint32_t tables, uint32_t per_table) {
    TableList* list = &db_dictionary(db)->tables;
    uint32_t id = 1;
    for (uint32_t t = 0; t < tables; ++t) {
      auto* def = new TableDef();
      def->database = db;
      def->table_id.store(9000 + t);
      def->owning_list = list;
      for (uint32_t i = 0; i < per_table; ++i) {
        IndexDef* index = idx_new(def);
        index->index_id = id++;
        index->change_counter = 7;
        index->flags &= ~IDX_STATS_CACHED;
        cat_table_append_index(def, index);
      }
      mtx_lock(&list->mutex);
      def->next = list->head;
      list->head = def;
      mtx_unlock(&list->mutex);
      tables_.push_back(def);
    }
  }
  void drop_tables(Database* db) {
    TableList* list = &db_dictionary(db)->tables;
    for (TableDef* def : tables_) {
      mtx_lock(&list->mutex);
      for (TableDef** link = &list->head; *link != nullptr; link = &(*link)->next) {
        if (*link == def) {
          *link = def->next;
          break;
        }
      }
      mtx_unlock(&list->mutex);
      def->owning_list = nullptr;
      def->release();
    }
    tables_.clear();
  }
  IndexDef* index_with_id(uint32_t id) {
    for (TableDef* t : tables_) {
      for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
        if (i->index_id == id) return i;
      }
    }
    return nullptr;
  }

  std::vector<TableDef*> tables_;
};

TEST_F(StatsTimersTest, FlushTimerRefreshesTheFortyHighestLowestFirst) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    stats_test::WorkerTasks workers(2);
    auto o = open_with(CatalogOpen::CREATE, 0);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    add_tables(o->db, 9, 5);  // 45 candidates, priorities 1..45
    RecordingRefresh refresh;
    // Priority 7 would be refreshed second: it is dropped during the first refresh.
    refresh.drop_on_first = index_with_id(7);
    ASSERT_NE(refresh.drop_on_first, nullptr);
    test_stats_set_index_refresh_ops(&refresh);
    StatisticsManager* m = stats_manager_of(o->db);
    fire(&m->flush_timer);
    ASSERT_TRUE(yield_until([&] { return host_.destroyed.load() == 1; }, "the refresh run"));
    std::vector<uint32_t> expected;
    for (uint32_t p = 6; p <= 45; ++p) {
      if (p != 7) expected.push_back(p);
    }
    EXPECT_EQ(refresh.order(), expected);
    EXPECT_EQ(m->refresh_runs.load(), 1u);
    EXPECT_EQ(host_.created.load(), 1);
    // The run is over and the timer armed again for the next period.
    ASSERT_TRUE(yield_until([&] { return running_of(&m->flush_timer) == 0; }, "the end of the expiry"));
    EXPECT_EQ(m->flush_timer.armed, 1u);
    EXPECT_EQ(o->db->attached_count, 0);
    // A closed database runs nothing.
    o->db->state.store(DBSTATE_CLOSING);
    fire(&m->flush_timer);
    ASSERT_TRUE(yield_until([&] { return running_of(&m->flush_timer) == 0; }, "the second expiry"));
    EXPECT_EQ(m->refresh_runs.load(), 1u);
    test_stats_set_index_refresh_ops(nullptr);
    idx_free(refresh.drop_on_first);
    drop_tables(o->db);
    o->db->state.store(DBSTATE_OPENING);
    close(std::move(o));
    workers.stop();
  });
  stop_cache();
}

TEST_F(StatsTimersTest, ExpiriesDuringARunCauseAnotherRun) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    stats_test::WorkerTasks workers(2);
    auto o = open_with(CatalogOpen::CREATE, DBCAP_COLUMN_STATISTICS);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    add_tables(o->db, 1, 2);
    RecordingRefresh refresh;
    refresh.hold_first = true;
    test_stats_set_index_refresh_ops(&refresh);
    StatisticsManager* m = stats_manager_of(o->db);
    fire(&m->flush_timer);
    ASSERT_TRUE(yield_until([&] { return refresh.entered() == 1; }, "the first refresh"));
    fire(&m->flush_timer);  // counted only
    fire(&m->flush_timer);
    EXPECT_EQ(running_of(&m->flush_timer), 3);
    refresh.release();
    ASSERT_TRUE(yield_until([&] { return running_of(&m->flush_timer) == 0; }, "the repeated runs"));
    EXPECT_EQ(m->refresh_runs.load(), 3u);
    EXPECT_EQ(host_.created.load(), 3);
    EXPECT_EQ(host_.destroyed.load(), 3);
    // The save timer of the full service runs the histogram save the same way.
    auto* full = static_cast<ColumnStatsServiceFull*>(m->service);
    fire(&full->save_timer);
    ASSERT_TRUE(yield_until([&] { return running_of(&full->save_timer) == 0; }, "the save run"));
    EXPECT_EQ(m->save_runs.load(), 1u);
    EXPECT_EQ(full->save_timer.armed, 1u);
    test_stats_set_index_refresh_ops(nullptr);
    drop_tables(o->db);
    o->db->state.store(DBSTATE_OPENING);
    close(std::move(o));
    workers.stop();
  });
  stop_cache();
}

TEST_F(StatsTimersTest, ConcurrentStopWaitsForTheRunningRefresh) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    stats_test::WorkerTasks workers(2);
    auto o = open_with(CatalogOpen::CREATE, DBCAP_COLUMN_STATISTICS);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    add_tables(o->db, 2, 3);
    RecordingRefresh refresh;
    refresh.hold_first = true;
    test_stats_set_index_refresh_ops(&refresh);
    StatisticsManager* m = stats_manager_of(o->db);
    fire(&m->flush_timer);
    ASSERT_TRUE(yield_until([&] { return refresh.entered() == 1; }, "the first refresh"));
    std::atomic<bool> stopped{false};
    std::atomic<int> destroyed_at_stop{-1};
    TaskGroup stopper(1);
    stopper.spawn([&] {
      stats_manager_stop(m);
      destroyed_at_stop.store(host_.destroyed.load());
      stopped.store(true);
    });
    // The stop has begun (the manager is marked) and waits while the run is held (a bounded
    // look, not a wait for an event); only then does the held refresh go on.
    ASSERT_TRUE(yield_until([&] { return m->stopping.load(); }, "the stop's mark"));
    for (int i = 0; i < 200 && !stopped.load(); ++i) thr_yield();
    EXPECT_FALSE(stopped.load());
    refresh.release();
    ASSERT_TRUE(stopper.wait("the stop"));
    // The run had ended (its connection destroyed) before the stop returned, and the
    // stop ended the refresh after its current index.
    EXPECT_EQ(destroyed_at_stop.load(), 1);
    EXPECT_EQ(refresh.order().size(), 1u);
    EXPECT_EQ(m->flush_timer.closed, 1u);
    EXPECT_EQ(static_cast<ColumnStatsServiceFull*>(m->service)->save_timer.closed, 1u);
    // A stopped manager's timers never run again.
    fire(&m->flush_timer);
    EXPECT_EQ(m->refresh_runs.load(), 1u);
    test_stats_set_index_refresh_ops(nullptr);
    drop_tables(o->db);
    o->db->state.store(DBSTATE_OPENING);
    close(std::move(o));
    workers.stop();
  });
  stop_cache();
}

}  // namespace stats_timers_test
