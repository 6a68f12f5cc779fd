// The task registry, per-request reset and the fatal unwind of a task.
#include "runtime/task_registry.h"

#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"

// Keeps tasks in an intrusive singly linked list under one lock and brings a task's context back
// to a blank state between requests. Registering numbers and links a task, then runs the same
// clearing that a reset uses; a reset also frees the chain of saved errors. Page cache marks are
// dropped by walking the list. A fatal unwind ends in a FatalUnwind exception, thrown only while
// the task has a recovery frame.
TaskContext* g_task_list = nullptr;
QueueLock g_task_list_lock;
uint32_t g_task_counter = 0;
constinit SchedSectionUnwinder g_sched_section_unwinder = nullptr;

namespace {

TaskContext*& link_of(TaskContext* task) { return *reinterpret_cast<TaskContext**>(&task->start_or_link); }

// Fields cleared when a task registers.
void clear_registration_state(TaskContext* task) {
  task->register_words[0] = 0;
  task->register_words[1] = 0;
  task->cache_mark.store(nullptr, std::memory_order_relaxed);
  task->flags &= ~uint32_t{7};
  std::memset(task->java_words, 0, sizeof task->java_words);
  std::memset(task->embedded_object, 0, sizeof task->embedded_object);
  task->long_value_readers[0] = task->long_value_readers[1] = nullptr;
}

}  // namespace

// The task must not be in the list yet: relinking the current head would make it its own
// successor, and walks would never end. The final clear reads gate_flags, run_lock and
// object_name, so these need valid values beforehand.
void sched_task_init(TaskContext* task) {
  clear_registration_state(task);
  lock_acquire(&g_task_list_lock);
  task->task_number = ++g_task_counter;
  link_of(task) = g_task_list;
  g_task_list = task;
  lock_release(&g_task_list_lock);
  task->heap = nullptr;
  sched_task_clear(task);
}

void sched_task_register() {
  if (TaskContext* task = thr_current_task()) sched_task_init(task);
}

void sched_task_unregister() {
  TaskContext* task = thr_current_task();
  if (task == nullptr) return;
  lock_acquire(&g_task_list_lock);
  // Steps through the addresses of the links rather than the nodes, so removing the head rewrites
  // g_task_list itself without a special case. A task that is not listed leaves the list as it
  // was.
  for (TaskContext** link = &g_task_list; *link != nullptr; link = &link_of(*link)) {
    if (*link == task) {
      *link = link_of(task);
      break;
    }
  }
  link_of(task) = nullptr;
  lock_release(&g_task_list_lock);
  name_release(const_cast<InternedName*>(task->object_name));
  task->object_name = nullptr;
}

void sched_task_clear(TaskContext* task) {
  ThreadRecord* self = thr_current();
  // A run lock still held would stop every later exclusive section of its database; only
  // its holder can let it go.
  if ((task->gate_flags & TASK_GATE_HOLDS_RUN_LOCK) != 0 && task->run_lock != nullptr &&
      self != nullptr && self->task() == task) {
    // Must come before gate_flags and run_lock are zeroed below, as nothing would then tell which
    // lock to release.
    lock_release(task->run_lock);
  }
  task->request_words[0] = 0;
  task->request_words[1] = 0;
  name_release(const_cast<InternedName*>(task->object_name));
  task->object_name = nullptr;
  task->request_flags &= ~uint32_t{0xF};
  task->small_list_head = nullptr;
  task->small_list_element[0] = 0;
  task->small_list_element[1] = 0;
  task->wait_result = ERR_SUCCESS;
  task->exclusive_nesting = 0;
  task->server_exclusive_nesting = 0;
  task->shared_nesting = 0;
  task->run_lock_release_nesting = 0;
  task->gate_flags = 0;
  task->run_lock = nullptr;
  if (self != nullptr) {
    lock_acquire(&task->wait_state_lock);
    task->awaited_task_reasons = 0;
    task->pending_task_reasons = 0;
    lock_release(&task->wait_state_lock);
  } else {
    task->awaited_task_reasons = 0;
    task->pending_task_reasons = 0;
  }
  task->connection = nullptr;
  task->database = nullptr;
  task->connection_slot = nullptr;
  task->recovery_frame = nullptr;
  task->base_stack_frame = nullptr;
  task->gate = nullptr;
  task->request_setting_a = 15;
  task->request_setting_b = 2;
  task->page_mode = 0;
  task->record = self;
  task->wait_queue_link = nullptr;
  // Back to success (a null row is row 473). Done here rather than through the error
  // module so that the registry links without it.
  task->error_state.row = nullptr;
  task->error_state.arg_used = 0;
  task->error_state.args[0] = 0;
}

void sched_task_reset(TaskContext* task) {
  sched_task_clear(task);
  // sched_task_clear leaves error_state.link alone, so the chain is still whole here. The head
  // moves on before its node is freed.
  while (ErrorState* saved = task->error_state.link) {
    task->error_state.link = saved->link;
    mem_free(saved);
  }
}

void sched_clear_marks_above(const void* address) {
  const auto limit = reinterpret_cast<uintptr_t>(address);
  lock_acquire(&g_task_list_lock);
  for (TaskContext* t = g_task_list; t != nullptr; t = link_of(t)) {
    void* mark = t->cache_mark.load(std::memory_order_relaxed);
    // The limit itself counts: with limit 0x2000, a mark at 0x2000 goes and one at 0x1fff stays.
    if (mark != nullptr && reinterpret_cast<uintptr_t>(mark) >= limit) {
      t->cache_mark.store(nullptr, std::memory_order_relaxed);
    }
  }
  lock_release(&g_task_list_lock);
}

int sched_unwind_task(TaskContext* task, int code) {
  if (task->exclusive_nesting != 0 && g_sched_section_unwinder != nullptr) g_sched_section_unwinder(task);
  if (task->recovery_frame == nullptr) return 0;
  // Cleared before the throw, so another unwind before a new frame is set returns 0 rather than
  // throwing again.
  task->recovery_frame = nullptr;
  throw FatalUnwind(code);
}
