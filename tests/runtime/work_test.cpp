// Work items, the work loop and the request pool in both task modes.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/work.h"
#include "task_harness.h"

// The page-I/O service's request record, as far as the pool sees it.
struct RequestRecord {
  RequestRecord* next;
  int payload;
};

namespace {

class CountingItem : public WorkItem {
 public:
  int run(TaskContext* task) override {
    ran_by = task;
    runs->fetch_add(1);
    if (done != nullptr) done->arrive();
    return keep_going;
  }
  std::atomic<int>* runs = nullptr;
  Latch* done = nullptr;
  TaskContext* ran_by = nullptr;
  int keep_going = 1;
};

class PriorityItem : public CountingItem {
 public:
  int is_priority() const override { return 1; }
};

// Starts `count` engine worker tasks that run thr_work_loop until a stop item ends them.
void start_work_tasks(TaskGroup& group, int count) {
  for (int i = 0; i < count; ++i) ASSERT_NE(group.spawn([] { thr_work_loop(); }), nullptr);
}

void stop_work_tasks(TaskGroup& group, int count, std::atomic<int>& runs) {
  std::vector<CountingItem> stops(count);
  for (auto& s : stops) {
    s.runs = &runs;
    s.keep_going = 0;
    thr_post_work(&s);
  }
  group.wait();
}

class WorkLoop : public testing::TestWithParam<TaskMode> {
 protected:
  void SetUp() override { test_thr_request_pool_reset(); }
  void TearDown() override { test_thr_request_pool_reset(); }
};

TEST_P(WorkLoop, PostedItemsAllRunOnWorkerTasks) {
  run_in_package(GetParam(), [] {
    constexpr int WORKERS = 3, ITEMS = 2000;
    TaskGroup group(WORKERS);
    start_work_tasks(group, WORKERS);
    std::atomic<int> runs{0};
    Latch done(ITEMS);
    std::vector<CountingItem> items(ITEMS);
    for (auto& item : items) {
      item.runs = &runs;
      item.done = &done;
      thr_post_work(&item);
    }
    done.wait();
    EXPECT_EQ(runs.load(), ITEMS);
    for (auto& item : items) {
      ASSERT_NE(item.ran_by, nullptr);
      EXPECT_EQ(item.runner, item.ran_by->record);  // bound to the task that ran it
    }
    stop_work_tasks(group, WORKERS, runs);
  });
}

TEST_P(WorkLoop, MoreThan255ItemsQueuedAtOnceAreAllTaken) {
  // Thread mode counts queued items with the work semaphore: posting far more items than
  // any small cap before a worker task exists must not lose wake-ups.
  run_in_package(GetParam(), [] {
    constexpr int ITEMS = 1000;
    std::atomic<int> runs{0};
    Latch done(ITEMS);
    std::vector<CountingItem> items(ITEMS);
    for (auto& item : items) {
      item.runs = &runs;
      item.done = &done;
      thr_post_work(&item);
    }
    TaskGroup group(2);
    start_work_tasks(group, 2);
    done.wait();
    EXPECT_EQ(runs.load(), ITEMS);
    stop_work_tasks(group, 2, runs);
  });
}

TEST_P(WorkLoop, ItemReturningZeroEndsOnlyTheLoopThatRanIt) {
  run_in_package(GetParam(), [] {
    std::atomic<int> runs{0};
    TaskGroup group(1);
    start_work_tasks(group, 1);
    CountingItem stop;
    stop.runs = &runs;
    stop.keep_going = 0;
    thr_post_work(&stop);
    group.wait();  // the loop ended
    // The next item stays queued until another worker task takes it.
    CountingItem next;
    Latch done(1);
    next.runs = &runs;
    next.done = &done;
    thr_post_work(&next);
    for (int i = 0; i < 20; ++i) thr_yield();
    EXPECT_EQ(runs.load(), 1);
    TaskGroup second(1);
    start_work_tasks(second, 1);
    done.wait();
    EXPECT_EQ(runs.load(), 2);
    stop_work_tasks(second, 1, runs);
  });
}

TEST_P(WorkLoop, NormalItemsAreTakenBeforePriorityItems) {
  run_in_package(GetParam(), [] {
    std::atomic<int> sequence{0};
    std::atomic<int> runs{0};
    struct Ordered : CountingItem {
      int run(TaskContext* task) override {
        order = seq->fetch_add(1);
        return CountingItem::run(task);
      }
      std::atomic<int>* seq = nullptr;
      int order = -1;
    };
    struct OrderedPriority : Ordered {
      int is_priority() const override { return 1; }
    };
    Latch done(2);
    OrderedPriority first;
    Ordered second;
    for (Ordered* item : {static_cast<Ordered*>(&first), &second}) {
      item->seq = &sequence;
      item->runs = &runs;
      item->done = &done;
      thr_post_work(item);
    }
    // Both items must be on the lists before a worker task exists. In fiber mode a port
    // worker may have taken a completion and not yet run it (an empty port is not enough):
    // the priority item would then be handed to the waiting worker task directly.
    yield_until([] { return test_thr_work_queued() == 2; });
    TaskGroup group(1);
    start_work_tasks(group, 1);
    done.wait();
    EXPECT_EQ(second.order, 0);
    EXPECT_EQ(first.order, 1);
    stop_work_tasks(group, 1, runs);
  });
}

TEST_P(WorkLoop, RequestPoolTakeReturnAndWaiterWakeUp) {
  run_in_package(GetParam(), [] {
    RequestRecord records[2] = {};
    thr_request_pool_add(&records[0]);
    thr_request_pool_add(&records[1]);
    RequestRecord* a = thr_request_pool_take();
    RequestRecord* b = thr_request_pool_take();
    EXPECT_EQ(thr_request_pool_take(), nullptr);
    EXPECT_EQ(thr_requests_in_use(), 2u);

    TaskGroup group(1);
    std::atomic<int> result{-1};
    std::atomic<bool> started{false};
    ThreadRecord* waiter = group.spawn([&] {
      started.store(true);
      result.store(thr_wait_request_or_work());
    });
    yield_until([&] { return started.load() && waiter->awaited_reasons() == WAKE_WORK; });
    thr_request_pool_return(a);
    group.wait();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(thr_requests_in_use(), 1u);
    thr_request_pool_return(b);
    EXPECT_EQ(thr_requests_in_use(), 0u);
    // With nothing outstanding the wait answers 0 at once.
    TaskGroup idle(1);
    idle.spawn([&] { result.store(thr_wait_request_or_work()); });
    idle.wait();
    EXPECT_EQ(result.load(), 0);
    EXPECT_NE(thr_request_pool_take(), nullptr);
    EXPECT_NE(thr_request_pool_take(), nullptr);
  });
}

TEST_P(WorkLoop, PriorityItemGoesStraightToARequestWaiterButANormalItemDoesNot) {
  run_in_package(GetParam(), [] {
    RequestRecord record = {};
    thr_request_pool_add(&record);
    ASSERT_EQ(thr_request_pool_take(), &record);

    std::atomic<int> runs{0};
    TaskGroup group(1);
    std::atomic<int> result{-1};
    ThreadRecord* waiter = group.spawn([&] { result.store(thr_wait_request_or_work()); });
    yield_until([&] { return waiter->awaited_reasons() == WAKE_WORK; });

    CountingItem normal;
    normal.runs = &runs;
    thr_post_work(&normal);
    for (int i = 0; i < 20; ++i) thr_yield();
    EXPECT_EQ(runs.load(), 0);  // still queued: normal work is not handed to this waiter

    PriorityItem urgent;
    urgent.runs = &runs;
    thr_post_work(&urgent);
    group.wait();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(urgent.ran_by, waiter->task());

    // Drain the normal item with a worker task, then give the record back.
    Latch done(1);
    normal.done = &done;
    TaskGroup workers(1);
    start_work_tasks(workers, 1);
    yield_until([&] { return runs.load() == 2; });
    stop_work_tasks(workers, 1, runs);
    thr_request_pool_return(&record);
    EXPECT_EQ(thr_request_pool_take(), &record);
  });
}

TEST_P(WorkLoop, RequestWaitOfAServerInFatalStateUnwindsTheTask) {
  run_in_package(GetParam(), [] {
    static std::atomic<int> returned{0}, destroyed{0};
    returned.store(0);
    destroyed.store(0);
    struct Guard {
      ~Guard() { destroyed.fetch_add(1); }
    };
    g_server_state.store(ERR_FATAL);
    TaskGroup group(1);
    group.spawn_unframed([] {
      Guard guard;
      thr_wait_request_or_work();
      returned.store(1);
    });
    yield_until([] { return destroyed.load() == 1; });
    g_server_state.store(ERR_SUCCESS);
    EXPECT_EQ(returned.load(), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkLoop, testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

}  // namespace
