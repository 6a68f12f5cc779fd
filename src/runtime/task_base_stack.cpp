// Running a routine "on the base stack": on a fresh context with a whole task stack of its
// own, never by copying a live stack. Deeply recursive work (plan building) uses it to
// regain stack room.
#include <new>

#include "platform/fiber.h"
#include "runtime/fatal_error.h"
#include "runtime/task_internal.h"
#include "runtime/task_registry.h"

#if defined(ROWAN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif
#if defined(ROWAN_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct BaseStackCall {
  TaskWork* routine;
  PlatFiberContext caller = nullptr;  // the suspended caller, resumed when the routine ends
  PlatFiberTarget caller_target;
  int unwind_code = 0;
  bool unwound = false;
};

[[noreturn]] void base_stack_entry(PlatFiberTransfer transfer) {
  plat_fiber_entered();
  auto* call = static_cast<BaseStackCall*>(transfer.data);
  call->caller = transfer.from;
  // A fatal unwind cannot cross a context switch: it is carried over to the caller's
  // stack, which continues it towards the task's recovery frame.
  try {
    call->routine->run();
  } catch (const FatalUnwind& unwind) {
    call->unwound = true;
    call->unwind_code = unwind.code();
  }
  plat_fiber_switch(call->caller, call, call->caller_target);
  __builtin_trap();  // never resumed again
}

}  // namespace

void sched_call_on_base_stack(TaskContext* task, TaskWork* routine) {
  if (task->base_stack_frame == nullptr) {
    // The outermost call: this frame is the base for the calls made below it.
    struct ClearBase {
      TaskContext* task;
      ~ClearBase() { task->base_stack_frame = nullptr; }
    } clear{task};
    task->base_stack_frame = __builtin_frame_address(0);
    routine->run();
    return;
  }
  ThreadRecord* record = thr_current();
  const size_t size = record->stack_size != 0 ? record->stack_size : THREAD_STACK_SIZE;
  PlatFiberStack stack;
  if (!plat_fiber_stack_alloc(&stack, size)) {
    // No memory for a stack: the routine runs where it is, still guarded by its own
    // stack-depth checks.
    routine->run();
    return;
  }
  auto* fiber = dynamic_cast<FiberRecord*>(record);
  PlatFiberTarget target;
  target.stack_bottom = stack.bottom;
  target.stack_size = stack.size;
  target.tsan_fiber = plat_fiber_tsan_create();
  BaseStackCall call;
  call.routine = routine;
  call.caller_target = fiber != nullptr ? fiber->fiber_target : plat_fiber_thread_target();

  // While the routine runs there, the record describes the new stack (depth checks, and
  // a fiber's resumption by the workers), and calls made from the routine start further
  // fresh contexts.
  const void* saved_top = record->stack_top;
  const uint32_t saved_size = record->stack_size;
  void* saved_base = task->base_stack_frame;
  record->stack_top = static_cast<char*>(stack.bottom) + stack.size;
  record->stack_size = static_cast<uint32_t>(stack.size);
  task->base_stack_frame = const_cast<void*>(record->stack_top);
  if (fiber != nullptr) fiber->fiber_target = target;

  plat_fiber_switch(plat_fiber_make(stack, base_stack_entry), &call, target);

  // Back on the caller's stack, possibly on another worker thread.
  record = thr_current();
  fiber = dynamic_cast<FiberRecord*>(record);
  if (fiber != nullptr) fiber->fiber_target = call.caller_target;
  record->stack_top = saved_top;
  record->stack_size = saved_size;
  task->base_stack_frame = saved_base;
#if defined(ROWAN_ASAN)
  // Frames left on the abandoned stack keep their poisoned redzones in the shadow memory,
  // which a later mapping at the same address would inherit.
  __asan_unpoison_memory_region(stack.bottom, stack.size);
#endif
  plat_fiber_stack_free(&stack);
#if defined(ROWAN_TSAN)
  if (target.tsan_fiber != nullptr) __tsan_destroy_fiber(target.tsan_fiber);
#endif
  if (call.unwound) throw FatalUnwind(call.unwind_code);
}
