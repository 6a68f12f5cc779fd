// The guarded run of a task's work: the task heap it gets on first use, the recovery frame
// it sets only when the task has none, and no run once the server has failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task_registry.h"
#include "task_harness.h"

namespace task_guarded_test {

namespace {

constexpr uint32_t PAGE = 4096;

class Work final : public TaskWork {
 public:
  explicit Work(std::function<void()> body) : body_(std::move(body)) {}
  void run() override {
    ++runs;
    body_();
  }
  int runs = 0;

 private:
  std::function<void()> body_;
};

template <class Body>
void in_task(Body body) {
  run_in_package(TaskMode::Thread, [&] {
    if (g_global_heap == nullptr) heap_init_shared(std::aligned_alloc(PAGE, PAGE), 0, PAGE);
    TaskGroup group(1);
    group.spawn([&] { body(); });
    group.wait();
  });
}

TEST(TaskGuardedRun, TaskGetsAHeapAndAFrameOfItsOwnOnlyWhenItHasNone) {
  in_task([] {
    TaskContext* self = thr_current_task();
    void* start_frame = self->recovery_frame;  // the task start routine's
    self->recovery_frame = nullptr;
    ASSERT_EQ(self->heap, nullptr);

    Work allocate([self] {
      EXPECT_NE(self->recovery_frame, nullptr);
      void* block = heap_alloc(nullptr, 7, 40);
      EXPECT_EQ(heap_of(block), self->heap);
      heap_free(block);
    });
    EXPECT_EQ(sched_run_guarded(self, &allocate), 0);
    EXPECT_EQ(allocate.runs, 1);
    EXPECT_NE(self->heap, nullptr);
    EXPECT_EQ(self->recovery_frame, nullptr);
    EngineHeap* heap = self->heap;

    Work fail([] { sched_unwind_current_task(12); });
    EXPECT_EQ(sched_run_guarded(self, &fail), 12);
    EXPECT_EQ(self->recovery_frame, nullptr);
    EXPECT_EQ(self->heap, heap) << "the heap is kept for the next run";

    // Inside an outer frame the unwind goes past the guarded run to that frame.
    int outer_marker = 0;
    self->recovery_frame = &outer_marker;
    int guarded_result = -1;
    const int outer = fatal_run_in_recovery_frame([&] { guarded_result = sched_run_guarded(self, &fail); });
    EXPECT_EQ(outer, 12);
    EXPECT_EQ(guarded_result, -1);

    heap_destroy(&self->heap);
    self->recovery_frame = start_frame;
  });
}

TEST(TaskGuardedRun, NothingRunsOnceTheServerFailed) {
  in_task([] {
    TaskContext* self = thr_current_task();
    Work work([] {});
    g_server_state = ERR_FATAL;
    EXPECT_EQ(sched_run_guarded(self, &work), 0);
    g_server_state = ERR_SUCCESS;
    EXPECT_EQ(work.runs, 0);
    heap_destroy(&self->heap);
  });
}

}  // namespace

}  // namespace task_guarded_test
