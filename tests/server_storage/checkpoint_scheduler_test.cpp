// The checkpoint scheduler over a real database file: an expiry runs its poll on an engine
// worker task, which runs the database's checkpoint when one was asked for or when the
// checkpoint interval (option 46, minutes) has passed since the last one; otherwise it runs
// nothing. The timer task's part of an expiry is done by the test and the interval is
// passed by moving the scheduler's last end tick back, so no test waits for the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "catalog/database_object.h"
#include "catalog/database_perf.h"
#include "catalog/database_scheduler.h"
#include "catalog/option_settings.h"
#include "catalog_open_test_support.h"
#include "runtime/task.h"
#include "runtime/task_registry.h"
#include "runtime/timer.h"
#include "runtime/work.h"
#include "server/checkpoint_scheduler.h"
#include "server/modification_gate.h"

using namespace catalog_open_support;

namespace {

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

// Engine worker tasks running the work loop, as the server starts them.
class Workers {
 public:
  explicit Workers(int count) : count_(count), group_(count) {
    for (int i = 0; i < count; ++i) {
      group_.spawn([this] {
        sched_task_init(thr_current_task());
        registered_.fetch_add(1);
        thr_work_loop();
        sched_task_unregister();
      });
    }
    yield_until([this] { return registered_.load() == count_; }, "the worker tasks' registration");
  }
  void stop() {
    std::vector<Stop> stops(static_cast<size_t>(count_));
    for (Stop& s : stops) thr_post_work(&s);
    group_.wait("the worker tasks to stop");
  }

 private:
  class Stop final : public WorkItem {
   public:
    int run(TaskContext*) override { return 0; }
  };
  int count_;
  TaskGroup group_;
  std::atomic<int> registered_{0};
};

class CheckpointSchedulerTest : public CatalogFileTest {};

TEST_F(CheckpointSchedulerTest, PollRunsTheCheckpointWhenDue) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    Workers workers(2);
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ASSERT_TRUE(dbopt_set_create(&o->db->options, o->db, nullptr, false));
    CheckpointScheduler* s = ckpt_scheduler_create(o->db);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->armed, 1u);
    auto poll = [&](uint32_t polls_before) {
      fire(s);
      ASSERT_TRUE(yield_until([&] { return s->polls.load() > polls_before && running_of(s) == 0; }, "the poll"));
    };
    // No log attached: nothing runs.
    ckpt_scheduler_request(s);
    poll(0);
    EXPECT_EQ(s->runs.load(), 0u);
    ckpt_scheduler_attach_log(s, &o->storage.log);
    o->storage.services.set_request_hooks(&s->request_hooks);
    // Asked for: the checkpoint runs and the request is cleared.
    const uint32_t before = o->storage.log.checkpoints;
    poll(1);
    EXPECT_EQ(s->runs.load(), 1u);
    EXPECT_EQ(o->storage.log.checkpoints, before + 1);
    EXPECT_FALSE(ckptsched_is_urgent(s));
    EXPECT_EQ(s->armed, 1u);  // armed again for the next poll
    // Not asked for and within the interval (60 minutes by default): nothing.
    poll(2);
    EXPECT_EQ(s->runs.load(), 1u);
    EXPECT_LT(ckpt_scheduler_percent_elapsed(s), 100u);
    // The interval passed: the next poll runs one.
    s->last_end_tick.fetch_sub(60u * 60000u + 1);
    EXPECT_EQ(ckpt_scheduler_percent_elapsed(s), 100u);
    EXPECT_TRUE(ckpt_scheduler_due(s, thr_tick()));
    poll(3);
    EXPECT_EQ(s->runs.load(), 2u);
    EXPECT_EQ(o->storage.log.checkpoints, before + 2);
    EXPECT_FALSE(ckpt_scheduler_due(s, thr_tick()));
    o->storage.services.set_request_hooks(nullptr);
    ckpt_scheduler_stop(s);
    close(std::move(o));
    workers.stop();
  });
  stop_cache();
}

class CountingPerfHooks final : public DatabasePerfHooks {
 public:
  void add_database(Database*) override { added.fetch_add(1); }
  void remove_database(Database*) override { removed.fetch_add(1); }
  std::atomic<int> added{0};
  std::atomic<int> removed{0};
};

// The database object creates and stops its scheduler, and adds and removes its
// performance-counter instance, through the hooks.
TEST(CheckpointSchedulerHooksTest, DatabaseMakesAndStopsItsScheduler) {
  EXPECT_EQ(db_scheduler_hooks()->create(nullptr), nullptr);  // the base: none
  ckpt_scheduler_install_hooks();
  CountingPerfHooks perf;
  db_set_perf_hooks(&perf);
  Database* db = test_catalog_db_create(0, 41);
  ASSERT_NE(db->checkpoint_scheduler, nullptr);
  EXPECT_EQ(perf.added.load(), 1);
  EXPECT_EQ(db_scheduler_hooks()->percent_recovery(db), 0u);  // no options: no interval
  test_catalog_db_destroy(db);  // the scheduler's timer is closed with it (LSan checks the rest)
  EXPECT_EQ(perf.removed.load(), 1);
  db_set_scheduler_hooks(nullptr);
  db_set_perf_hooks(nullptr);
}

}  // namespace
