// The task registry (numbers, the list, per-request clearing, the page cache's marks) and
// running routines on a fresh base stack, in both task modes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/task_registry.h"
#include "runtime/task_wait.h"
#include "task_harness.h"
#include "test_double_tasks.h"

namespace {

// Holds the list lock for the whole walk, because other tasks link and unlink themselves
// concurrently. For a task on the list, start_or_link serves as the pointer to the next one.
bool registered(const TaskContext* task) {
  QueueLockGuard g(&g_task_list_lock);
  for (TaskContext* t = g_task_list; t != nullptr; t = static_cast<TaskContext*>(t->start_or_link)) {
    if (t == task) return true;
  }
  return false;
}

class TaskRegistry : public ::testing::TestWithParam<TaskMode> {};

// Each round waits for its group before the next one starts, so the three registrations happen in
// order and the plain vector needs no lock. Every task has unregistered by then, so a number
// handed out again would show up as a repeat; with a first number n the test demands n + 1 and n +
// 2.
TEST_P(TaskRegistry, NumbersAscendAndAreNeverReused) {
  run_in_package(GetParam(), [] {
    std::vector<uint32_t> numbers;
    for (int i = 0; i < 3; ++i) {
      TaskGroup group(1);
      group.spawn([&] {
        TaskContext* self = thr_current_task();
        sched_task_register();
        EXPECT_TRUE(registered(self));
        numbers.push_back(self->task_number);
        sched_task_unregister();
        EXPECT_FALSE(registered(self));
      });
      group.wait();
    }
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_GT(numbers[0], 0u);
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[1] + 1);
  });
}

TEST_P(TaskRegistry, ClearStartsARequestAfresh) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn([] {
      TaskContext* self = thr_current_task();
      sched_task_register();
      int dummy = 0;
      self->exclusive_nesting = 3;
      self->pending_task_reasons = TASK_CANCEL | TASK_WAKE;
      self->connection = reinterpret_cast<Connection*>(&dummy);
      self->database = reinterpret_cast<Database*>(&dummy);
      // The harness saved the outer recovery frame before this body and puts it back afterwards,
      // so the body may overwrite the field and leave it null.
      self->recovery_frame = &dummy;
      self->base_stack_frame = &dummy;
      // Combines 0x1000, which must survive the clearing, with the low four bits 0xF, which must
      // go.
      self->request_flags = 0x100F;
      self->request_words[0] = 9;
      self->wait_result = 100;
      self->page_mode = 4;
      self->request_setting_a = 0;
      self->error_state.row = nullptr;
      self->error_state.arg_used = 3;
      const uint32_t number = self->task_number;
      sched_task_clear(self);
      EXPECT_EQ(self->exclusive_nesting, 0u);
      EXPECT_EQ(self->pending_task_reasons, 0);
      EXPECT_EQ(self->connection, nullptr);
      EXPECT_EQ(self->database, nullptr);
      EXPECT_EQ(self->recovery_frame, nullptr);
      EXPECT_EQ(self->base_stack_frame, nullptr);
      EXPECT_EQ(self->request_flags, 0x1000u);  // only the per-request bits
      EXPECT_EQ(self->request_words[0], 0u);
      EXPECT_EQ(self->wait_result, uint32_t{ERR_SUCCESS});
      EXPECT_EQ(self->page_mode, 0u);
      // Clearing is more than zeroing: this setting was 0 just before and must come back as 15.
      EXPECT_EQ(self->request_setting_a, 15);
      EXPECT_EQ(self->request_setting_b, 2);
      EXPECT_EQ(self->error_state.arg_used, 0);
      // The record, the number and the place in the list belong to the task and not to its
      // request, so they outlast the clearing.
      EXPECT_EQ(self->record, thr_current());
      EXPECT_EQ(self->task_number, number);
      EXPECT_TRUE(registered(self));
      sched_task_unregister();
    });
    group.wait();
  });
}

TEST_P(TaskRegistry, MarksAtOrAboveAnAddressAreCleared) {
  run_in_package(GetParam(), [] {
    static char area[64];
    struct Case {
      int offset;
      bool kept;
    };
    // With the limit at area + 32, offsets 31 and 32 straddle it: a mark exactly on the limit is
    // cleared, one a byte below stays.
    const std::vector<Case> cases = {{0, true}, {31, true}, {32, false}, {63, false}};
    std::atomic<int> ready{0};
    std::atomic<bool> cleared{false};
    TaskGroup group(static_cast<int>(cases.size()));
    for (const Case c : cases) {
      // The case is copied because the loop variable is gone after its iteration, possibly before
      // the task runs.
      group.spawn([&, c] {
        TaskContext* self = thr_current_task();
        sched_task_register();
        self->cache_mark = area + c.offset;
        // Counted only after the mark is stored, so once ready reaches 4 every mark is in place; a
        // mark stored after the clearing would wrongly survive.
        ++ready;
        yield_until([&] { return cleared.load(); });
        EXPECT_EQ(self->cache_mark.load() != nullptr, c.kept) << c.offset;
        sched_task_unregister();
      });
    }
    yield_until([&] { return ready.load() == static_cast<int>(cases.size()); });
    sched_clear_marks_above(area + 32);
    cleared = true;
    group.wait();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskRegistry, ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

// ---- Base stack ----

class Routine final : public TaskWork {
 public:
  // Wraps a callable as the TaskWork that sched_call_on_base_stack takes; locals captured by
  // reference must outlive the call.
  explicit Routine(std::function<void()> body) : body_(std::move(body)) {}
  void run() override { body_(); }

 private:
  std::function<void()> body_;
};

// Uses about `bytes` of stack, then calls `at_depth`.
__attribute__((noinline)) int burn(size_t bytes, const std::function<void()>& at_depth) {
  // Volatile keeps the array in the frame, so each level costs at least 4096 bytes; 600 KiB makes
  // 150 levels.
  volatile char pad[4096];
  pad[0] = 1;
  if (bytes <= sizeof pad) {
    at_depth();
    return pad[0];
  }
  // Adding pad[0] after the call keeps this frame alive during the recursion, which a tail call
  // would not.
  return burn(bytes - sizeof pad, at_depth) + pad[0];
}

class BaseStack : public ::testing::TestWithParam<TaskMode> {};

TEST_P(BaseStack, NestedCallRunsOnAWholeFreshStack) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn([] {
      TaskContext* self = thr_current_task();
      size_t nested_depth = 0;
      bool nested_ran = false;
      Routine nested([&] {
        nested_depth = thr_stack_depth();
        thr_sleep(5);  // a wait on the fresh stack resumes there
        // Together with the caller's use this would overflow one task stack.
        burn(600 * 1024, [&] { nested_ran = true; });
      });
      Routine outer([&] {
        EXPECT_NE(self->base_stack_frame, nullptr);
        burn(500 * 1024, [&] {
          void* base = self->base_stack_frame;
          sched_call_on_base_stack(self, &nested);
          // A nested call must restore the outer call's frame, not null; only the outermost return
          // leaves null.
          EXPECT_EQ(self->base_stack_frame, base);
        });
      });
      sched_call_on_base_stack(self, &outer);
      EXPECT_TRUE(nested_ran);
      // Measured as nested starts, while outer holds about 500 KiB; running on the same stack
      // would give a depth far above 64 KiB.
      EXPECT_LT(nested_depth, 64u * 1024);
      EXPECT_EQ(self->base_stack_frame, nullptr);
    });
    group.wait();
  });
}

TEST_P(BaseStack, FatalUnwindContinuesOnTheCallersStack) {
  run_in_package(GetParam(), [] {
    TaskGroup group(1);
    group.spawn([] {
      TaskContext* self = thr_current_task();
      bool after_unwind = false;
      Routine nested([] { sched_unwind_current_task(6); });
      Routine outer([&] {
        sched_call_on_base_stack(self, &nested);
        after_unwind = true;
      });
      // The recovery frame lies outside both base stack calls, so the unwind passes through nested
      // and outer and arrives with its code, 6. The harness's own frame never sees it.
      EXPECT_EQ(test_run_in_recovery_frame([&] { sched_call_on_base_stack(self, &outer); }), 6);
      EXPECT_FALSE(after_unwind);
      // Must be null even though neither call returned normally.
      EXPECT_EQ(self->base_stack_frame, nullptr);
      EXPECT_LT(thr_stack_depth(), 256u * 1024);  // the record describes the task's own stack again
    });
    group.wait();
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, BaseStack, ::testing::Values(TaskMode::Fiber, TaskMode::Thread), task_mode_name);

}  // namespace
