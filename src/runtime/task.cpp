// Tasks and thread records: the wait-word protocol, fiber and thread records, the thread
// table, mode selection, start-up, task creation and the completion-port workers.
#include "runtime/names.h"
#include "runtime/task.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/socket_io.h"
#include "platform/sysinfo.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "runtime/task_registry.h"

// ---- Globals -----------------------------------------------------------------------

std::atomic<int> g_no_fibers{0};
uint32_t g_completion_workers = 0;
uint32_t g_processors_used = 0;
PlatCompletionPort g_completion_port;
PlatCompletionPort g_low_priority_port;
std::atomic<FiberRecord*> g_fiber_records{nullptr};
std::atomic<OsThreadRecord*> g_os_thread_records{nullptr};
std::atomic<int32_t> g_timeout_poll_ms{-1};
std::atomic<uint32_t> g_last_poll_tick{0};
std::mutex g_thread_table_cs;

namespace {

std::atomic<bool> g_mode_chosen{false};
bool g_thread_mode_requested = false;
std::once_flag g_fiber_infrastructure_once;
std::atomic<bool> g_workers_started{false};
std::once_flag g_affinity_once;
LongRunReporter g_long_run_reporter = nullptr;

// The running task's record; reached only through thr_current()/thr_set_current(). Read on
// every hot path (error state, counters, the current task): the initial-exec model makes it
// one load off the thread pointer instead of a __tls_get_addr call. The engine library is
// linked into its programs, never opened later, so its thread-locals are in the static block.
__attribute__((tls_model("initial-exec"))) thread_local ThreadRecord* t_current = nullptr;
// The worker's own context as a switch target (the worker fiber of this thread).
thread_local PlatFiberTarget t_worker_target;
// The port this worker thread serves.
thread_local PlatCompletionPort* t_worker_port = nullptr;
// Error state of threads that are not tasks with a TaskContext.
__attribute__((tls_model("initial-exec"))) thread_local ErrorState t_fallback_error_state;
// A worker's turn at the network. The turn's callbacks take the communication layer's
// locks, which need a current record; between fibers a worker has none, so each worker
// lends its turns an operating-system record of its own (made once, never freed).
thread_local OsThreadRecord* t_turn_record = nullptr;
// The time-out duty of a worker that waits on the port: the milliseconds left (as of
// g_last_poll_tick), -1 when it holds none.
thread_local int32_t t_duty_ms = -1;

// The thread table: one published version holds the entry array; older versions stay
// allocated until process end, so that a lock-free reader never sees freed memory.
struct ThreadTableVersion {
  uint32_t count;
  ThreadTableVersion* older;
  std::atomic<ThreadRecord*> entries[1];
};
std::atomic<ThreadTableVersion*> g_thread_table{nullptr};
uint32_t g_next_thread_id = 1;  // guarded by g_thread_table_cs; 65536 = exhausted

constexpr uint32_t WAIT_PENDING_MASK = 0xFFFF;
// Yields resumed on the spot before one goes through the port.
constexpr uint32_t DIRECT_RESUME_LIMIT = 64;
// Longest sleep of a worker that does not hold the time-out duty.
constexpr uint32_t IDLE_DUTY_LOOK_MS = 2 * TIMEOUT_POLL_MS;
// The workers' periodic looks: the time-out scan's period and an idle worker's look for
// the duty. TIMEOUT_POLL_MS and IDLE_DUTY_LOOK_MS but while a test lengthens them
// (test_thr_set_worker_looks), so that a hand-over the engine owes shows as work left
// undone rather than as a delay.
std::atomic<int32_t> g_scan_period_ms{static_cast<int32_t>(TIMEOUT_POLL_MS)};
std::atomic<int32_t> g_idle_look_ms{static_cast<int32_t>(IDLE_DUTY_LOOK_MS)};

uint32_t pack(uint16_t awaited, uint16_t pending) {
  return (static_cast<uint32_t>(awaited) << 16) | pending;
}

}  // namespace

// ---- The current task -------------------------------------------------------------

__attribute__((noinline)) ThreadRecord* thr_current() {
  // A compiler barrier keeps the thread-local address from being reused across a switch
  // in any caller that inlines around this call.
  asm volatile("" ::: "memory");
  return t_current;
}

__attribute__((noinline)) void thr_set_current(ThreadRecord* record) {
  asm volatile("" ::: "memory");
  t_current = record;
}

TaskContext* thr_current_task() {
  ThreadRecord* r = thr_current();
  return r == nullptr ? nullptr : r->task();
}

__attribute__((noinline)) ErrorState* err_current_state() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? &task->error_state : &t_fallback_error_state;
}

const char* err_current_object_name() {
  TaskContext* task = thr_current_task();
  return task != nullptr && task->object_name != nullptr ? name_text(task->object_name) : nullptr;
}

void sched_unwind_current_task(int code) {
  TaskContext* task = thr_current_task();
  if (task != nullptr) sched_unwind_task(task, code);
}

int thr_fibers_enabled() { return g_no_fibers.load(std::memory_order_relaxed) == 0 ? 1 : 0; }

uint32_t thr_tick() { return plat_tick_count(); }

void thr_yield() { thr_current()->yield(); }

void thr_park_forever() {
  for (;;) thr_current()->wait(WAKE_RUN);
}

size_t thr_stack_depth() {
  ThreadRecord* r = thr_current();
  if (r == nullptr || r->stack_top == nullptr) return 0;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  const char* top = static_cast<const char*>(r->stack_top);
  return top > here ? static_cast<size_t>(top - here) : 0;
}

size_t thr_stack_remaining() {
  ThreadRecord* r = thr_current();
  const size_t size = r == nullptr ? THREAD_STACK_SIZE : r->stack_size;
  const size_t depth = thr_stack_depth();
  return depth >= size ? 0 : size - depth;
}

void thr_set_low_priority(uint32_t flag) {
  ThreadRecord* r = thr_current();
  if ((r->low_priority != 0) == (flag != 0)) return;
  if (!thr_fibers_enabled() || dynamic_cast<OsThreadRecord*>(r) != nullptr) {
    // Below-normal priority of an operating-system task: one nice step. Going back may
    // be refused to an unprivileged process; the flag still records the request.
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), flag != 0 ? nice_value + 1 : nice_value - 1);
  }
  r->low_priority = flag;
}

uint64_t thr_affinity_keep_lowest(uint64_t mask, uint32_t count) {
  uint64_t kept = 0;
  for (uint32_t bit = 0; bit < 64 && count > 0; ++bit) {
    const uint64_t b = uint64_t{1} << bit;
    if ((mask & b) != 0) {
      kept |= b;
      --count;
    }
  }
  return kept;
}

// ---- Wait-word protocol -----------------------------------------------------------

uint16_t ThreadRecord::begin_wait(uint16_t reasons) {
  uint32_t w = wait_word.load(std::memory_order_acquire);
  for (;;) {
    const uint16_t pending = w & WAIT_PENDING_MASK;
    const uint16_t consumed = pending & reasons;
    const uint32_t next = consumed != 0 ? pack(0, pending & ~reasons) : pack(reasons, pending);
    if (wait_word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return consumed;
    }
  }
}

uint16_t ThreadRecord::post_reasons(uint16_t reasons) {
  uint32_t w = wait_word.load(std::memory_order_acquire);
  for (;;) {
    const uint16_t awaited = w >> 16;
    const uint16_t pending = w & WAIT_PENDING_MASK;
    const uint16_t delivered_now = awaited & reasons;
    const uint32_t next = delivered_now != 0 ? pack(0, (pending | reasons) & ~delivered_now)
                                             : pack(awaited, pending | reasons);
    if (wait_word.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      if (delivered_now != 0) delivered.store(delivered_now, std::memory_order_relaxed);
      return delivered_now;
    }
  }
}

uint16_t ThreadRecord::try_consume(uint16_t reasons) {
  uint32_t w = wait_word.load(std::memory_order_acquire);
  for (;;) {
    const uint16_t pending = w & WAIT_PENDING_MASK;
    const uint16_t consumed = pending & reasons;
    if (consumed == 0) return 0;
    if (wait_word.compare_exchange_weak(w, pack(0, pending & ~consumed), std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return consumed;
    }
  }
}

// ---- Fiber records ---------------------------------------------------------------

void FiberWakePacket::run() { static_cast<FiberRecord*>(owner)->resume(); }

void IoWaitPacket::run() { static_cast<ThreadRecord*>(owner)->wake_here(WAKE_IO); }

void FiberRecord::switch_to_worker() {
  PlatFiberTransfer t = plat_fiber_switch(return_context, nullptr, *worker_target);
  return_context = t.from;
}

uint16_t FiberRecord::wait(uint16_t reasons) {
  const uint16_t consumed = try_consume(reasons);
  if (consumed != 0) return consumed;
  // The awaited half is set by the worker once this fiber has left its stack.
  delivered.store(reasons, std::memory_order_relaxed);
  switch_to_worker();
  return delivered.load(std::memory_order_relaxed);
}

uint16_t FiberRecord::wait_until(uint16_t reasons, uint32_t deadline_tick) {
  while (static_cast<int32_t>(deadline_tick - thr_tick()) > 0) {
    deadline.store(deadline_tick, std::memory_order_relaxed);
    const uint16_t r = wait(reasons | WAKE_TIMEOUT);
    if (r != WAKE_TIMEOUT) return r & ~WAKE_TIMEOUT;
  }
  return WAKE_TIMEOUT;
}

void FiberRecord::post_wake_packet() {
  PlatCompletionPort& port = low_priority != 0 ? g_low_priority_port : g_completion_port;
  port.post(&wake_packet, 1, 0);
}

void FiberRecord::wake(uint16_t reasons) {
  if (post_reasons(reasons) != 0) post_wake_packet();
}

void FiberRecord::wake_here(uint16_t reasons) {
  if (post_reasons(reasons) != 0) resume();
}

void FiberRecord::yield() {
  delivered.store(0, std::memory_order_relaxed);
  switch_to_worker();
}

void FiberRecord::wake_next(uint16_t reasons) {
  if (post_reasons(reasons) == 0) return;
  // The woken fiber has left its stack; whoever delivered resumes it. A fiber caller runs
  // on a worker that will take it back at its next switch: the new lock holder runs there
  // then, without a sleeping worker's wake-up through the port.
  ThreadRecord* self = thr_current();
  if (self != nullptr && self->is_fiber && self->low_priority == low_priority &&
      self->run_next.load(std::memory_order_relaxed) == nullptr) {
    self->run_next.store(this, std::memory_order_release);
    return;
  }
  post_wake_packet();
}

namespace {

// Hops of a run-next chain between looks at the clock.
constexpr uint32_t RUN_NEXT_CLOCK_HOPS = 64;

}  // namespace

// Whether the calling worker may resume a run-next fiber on the spot: it serves the fiber's
// port, nothing waits on that port, and the chain of such resumes is still young.
bool FiberRecord::run_next_here(FiberRecord* next, RunNextChain* chain) {
  PlatCompletionPort& port = next->low_priority != 0 ? g_low_priority_port : g_completion_port;
  if (&port != t_worker_port || port.queued() != 0) return false;
  if (chain->hops++ % RUN_NEXT_CLOCK_HOPS != 0) return true;
  const uint32_t now = thr_tick();
  if (chain->hops == 1) chain->start_tick = now;
  return now - chain->start_tick < RUN_NEXT_CHAIN_MS;
}

void FiberRecord::resume() {
  RunNextChain chain;
  for (FiberRecord* fiber = this; fiber != nullptr;) fiber = fiber->run_until_switch(&chain);
}

FiberRecord* FiberRecord::run_until_switch(RunNextChain* chain) {
  uint32_t direct_resumes = 0;
  for (;;) {
    thr_set_current(this);
    worker_target = &t_worker_target;
    PlatFiberTransfer t = plat_fiber_switch(context, this, fiber_target);
    context = t.from;
    thr_set_current(nullptr);
    // Read before this fiber parks: from then on another worker may resume it.
    auto* next = static_cast<FiberRecord*>(run_next.exchange(nullptr, std::memory_order_acq_rel));
    if (next != nullptr && !run_next_here(next, chain)) {
      next->post_wake_packet();
      next = nullptr;
    }
    const uint16_t mask = delivered.load(std::memory_order_relaxed);
    if (mask == 0) {
      // Yielded: it runs again behind whatever is queued already. With nothing queued on
      // its port (and no run-next fiber) that is at once, on this worker, without a trip
      // through the port.
      PlatCompletionPort& port = low_priority != 0 ? g_low_priority_port : g_completion_port;
      // Every so often it goes through the port anyway, so that this worker still takes
      // its turn at the time-out duty.
      if (next == nullptr && &port == t_worker_port && port.queued() == 0 &&
          ++direct_resumes < DIRECT_RESUME_LIMIT) {
        continue;
      }
      post_wake_packet();
      return next;
    }
    uint32_t w = wait_word.load(std::memory_order_acquire);
    uint16_t consumed;
    for (;;) {
      const uint16_t pending = w & WAIT_PENDING_MASK;
      consumed = pending & mask;
      const uint32_t next_word = consumed != 0 ? pack(0, pending & ~mask) : pack(mask, pending);
      if (wait_word.compare_exchange_weak(w, next_word, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    if (consumed == 0) return next;  // parked
    delivered.store(consumed, std::memory_order_relaxed);
    if (next != nullptr) {
      // Its wait ended at once, but the fiber it handed a lock to goes first.
      post_wake_packet();
      return next;
    }
  }
}

void FiberRecord::check_timeout(uint32_t now) {
  const uint32_t w = wait_word.load(std::memory_order_acquire);
  if (((w >> 16) & WAKE_TIMEOUT) == 0) return;
  if (static_cast<int32_t>(deadline.load(std::memory_order_relaxed) - now) > 0) return;
  wake(WAKE_TIMEOUT);
}

// ---- Operating-system thread records ---------------------------------------------

namespace {

// Posted by a worker that gives its time-out duty back: the idle worker that takes it
// comes back to its loop, where it takes the duty.
class DutyNudgePacket final : public CompletionPacket {
 public:
  void run() override { queued.exchange(false, std::memory_order_acq_rel); }
  const char* describe() const override { return "time-out duty"; }
  std::atomic<bool> queued{false};
};
// Never freed: a worker may still take it while the process ends.
DutyNudgePacket* const g_duty_nudge = new DutyNudgePacket();

// A callback of the worker's network turn is about to block (a lock whose new holder is
// queued on the port, say). Nothing else runs on this worker meanwhile: the work the turn
// queued for it goes to another worker now, and so does its time-out duty, whose scan
// must not wait for the callback.
void worker_turn_blocks() {
  g_completion_port.poll_turn_blocks();
  if (t_duty_ms == -1) return;
  const int32_t left = thr_poll_time_left(t_duty_ms);
  t_duty_ms = -1;
  g_timeout_poll_ms.store(left, std::memory_order_release);
  if (!g_duty_nudge->queued.exchange(true, std::memory_order_acq_rel)) g_completion_port.post(g_duty_nudge, 0, 0);
}

}  // namespace

uint16_t OsThreadRecord::wait_ms(uint16_t reasons, int32_t ms) {
  const uint16_t consumed = begin_wait(reasons);
  if (consumed != 0) return consumed;
  if (this == t_turn_record && ms != 0) worker_turn_blocks();
  if (!event.wait(ms)) {
    uint32_t w = wait_word.load(std::memory_order_acquire);
    while ((w >> 16) != 0) {
      if (wait_word.compare_exchange_weak(w, w & WAIT_PENDING_MASK, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
        return WAKE_TIMEOUT;
      }
    }
    // A waker cleared the awaited half first: its event is set or about to be.
    event.wait(-1);
  }
  return delivered.load(std::memory_order_relaxed);
}

uint16_t OsThreadRecord::wait(uint16_t reasons) { return wait_ms(reasons, -1); }

uint16_t OsThreadRecord::wait_until(uint16_t reasons, uint32_t deadline_tick) {
  const int32_t left = static_cast<int32_t>(deadline_tick - thr_tick());
  return wait_ms(reasons, left < 0 ? 0 : left);
}

void OsThreadRecord::wake(uint16_t reasons) {
  if (post_reasons(reasons) != 0) event.set();
}

void OsThreadRecord::wake_here(uint16_t reasons) { wake(reasons); }

void OsThreadRecord::yield() { sched_yield(); }

// ---- Thread table -----------------------------------------------------------------

bool thr_table_add(ThreadRecord* record) {
  std::lock_guard<std::mutex> guard(g_thread_table_cs);
  if (g_next_thread_id > THREAD_ID_MAX) return false;  // ids are never reused
  const uint32_t id = g_next_thread_id++;
  ThreadTableVersion* table = g_thread_table.load(std::memory_order_relaxed);
  const uint32_t count = table == nullptr ? 0 : table->count;
  if (id >= count) {
    const uint32_t new_count = id + 10 > 20 ? id + 10 : 20;
    const size_t bytes = sizeof(ThreadTableVersion) + (new_count - 1) * sizeof(std::atomic<ThreadRecord*>);
    auto* grown = static_cast<ThreadTableVersion*>(mem_alloc(bytes));
    std::memset(static_cast<void*>(grown), 0, bytes);
    grown->count = new_count;
    grown->older = table;
    for (uint32_t i = 0; i < count; ++i) {
      grown->entries[i].store(table->entries[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    table = grown;
  }
  record->record_id = static_cast<uint16_t>(id);
  table->entries[id].store(record, std::memory_order_release);
  g_thread_table.store(table, std::memory_order_release);
  return true;
}

ThreadRecord* thr_record_by_id(uint16_t id) {
  ThreadTableVersion* table = g_thread_table.load(std::memory_order_acquire);
  if (table == nullptr || id >= table->count) return nullptr;
  return table->entries[id].load(std::memory_order_acquire);
}

uint32_t thr_table_size() {
  ThreadTableVersion* table = g_thread_table.load(std::memory_order_acquire);
  return table == nullptr ? 0 : table->count;
}

void thr_table_release() {
  std::lock_guard<std::mutex> guard(g_thread_table_cs);
  ThreadTableVersion* table = g_thread_table.exchange(nullptr);
  while (table != nullptr) {
    ThreadTableVersion* older = table->older;
    mem_free(table);
    table = older;
  }
  g_next_thread_id = 1;
}

uint32_t test_thr_next_id() {
  std::lock_guard<std::mutex> guard(g_thread_table_cs);
  return g_next_thread_id;
}

void test_thr_set_next_id(uint32_t id) {
  std::lock_guard<std::mutex> guard(g_thread_table_cs);
  g_next_thread_id = id;
}

// ---- Task start -------------------------------------------------------------------

namespace {

// Runs a task's start routine inside the task's outermost recovery frame: a fatal error
// unwinds to here at the latest, and the task then ends as if its routine had returned.
void run_start_routine(ThreadRecord* record) {
  if (!record->value_is_context) {
    record->start_routine(record->task_value);
    return;
  }
  // The frame is marked by an address on this stack. The context is not touched once the
  // routine has returned: its owner may free it as soon as the task's work is done, and
  // the task runs no engine code afterwards (a fiber parks, a thread ends).
  int frame_marker = 0;
  record->task()->recovery_frame = &frame_marker;
  fatal_run_in_recovery_frame([record] { record->start_routine(record->task_value); });
}

void thr_fiber_start(FiberRecord* record) {
  record->stack_top = __builtin_frame_address(0);
  run_start_routine(record);
  thr_park_forever();  // a fiber never ends; its record, id and stack remain
}

void* thr_os_thread_start(void* argument) {
  auto* record = static_cast<OsThreadRecord*>(argument);
  record->stack_top = __builtin_frame_address(0);
  thr_set_current(record);
  run_start_routine(record);
  thr_set_current(nullptr);
  return nullptr;
}

template <class Record>
void push_record(std::atomic<Record*>& head, Record* record, Record* Record::*link) {
  Record* h = head.load(std::memory_order_relaxed);
  do {
    record->*link = h;
  } while (!head.compare_exchange_weak(h, record, std::memory_order_release, std::memory_order_relaxed));
}

bool start_detached_thread(void* (*entry)(void*), void* argument) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, entry, argument) != 0) return false;
  pthread_detach(thread);
  return true;
}

OsThreadRecord* new_os_thread_record(TaskRoutine routine, void* value, bool value_is_context) {
  auto* record = new (std::nothrow) OsThreadRecord();
  if (record == nullptr) return nullptr;
  record->task_value = value;
  record->start_routine = routine;
  record->value_is_context = value_is_context;
  if (!thr_table_add(record)) {
    delete record;
    return nullptr;
  }
  push_record(g_os_thread_records, record, &OsThreadRecord::next_os_thread);
  return record;
}

}  // namespace

void thr_fiber_entry(PlatFiberTransfer transfer) {
  plat_fiber_entered();
  auto* record = static_cast<FiberRecord*>(transfer.data);
  record->return_context = transfer.from;
  thr_fiber_start(record);
}

namespace {

ThreadRecord* create_fiber(TaskRoutine routine, void* value) {
  auto* record = new (std::nothrow) FiberRecord();
  if (record == nullptr) return nullptr;
  record->is_fiber = true;
  if (!plat_fiber_stack_alloc(&record->stack, THREAD_STACK_SIZE)) {
    delete record;
    return nullptr;
  }
  record->task_value = value;
  record->value_is_context = true;
  record->start_routine = routine;
  record->delivered.store(WAKE_RUN, std::memory_order_relaxed);
  record->wait_word.store(pack(WAKE_RUN, 0), std::memory_order_relaxed);
  record->wake_packet.owner = record;
  record->fiber_target.stack_bottom = record->stack.bottom;
  record->fiber_target.stack_size = record->stack.size;
  record->fiber_target.tsan_fiber = plat_fiber_tsan_create();
  record->context = plat_fiber_make(record->stack, thr_fiber_entry);
  if (!thr_table_add(record)) {
    plat_fiber_stack_free(&record->stack);
    delete record;
    return nullptr;
  }
  push_record(g_fiber_records, record, &FiberRecord::next_fiber);
  record->wake(WAKE_RUN);
  return record;
}

ThreadRecord* create_os_thread(TaskRoutine routine, void* value, bool value_is_context) {
  OsThreadRecord* record = new_os_thread_record(routine, value, value_is_context);
  if (record == nullptr) return nullptr;
  if (!start_detached_thread(thr_os_thread_start, record)) return nullptr;  // the record stays
  return record;
}

}  // namespace

ThreadRecord* thr_create(TaskRoutine routine, void* task_value, uint32_t /*stack_size*/) {
  if (thr_fibers_enabled()) return create_fiber(routine, task_value);
  return create_os_thread(routine, task_value, true);
}

ThreadRecord* thr_create_os_thread(TaskRoutine routine, void* value, uint32_t /*stack_size*/) {
  return create_os_thread(routine, value, false);
}

void thr_task_thread_entry(void* value) {
  auto* task = static_cast<TaskContext*>(value);
  auto routine = reinterpret_cast<TaskMain>(task->start_or_link);
  task->start_or_link = nullptr;
  routine();
  ThreadRecord* self = thr_current();
  self->task_value = nullptr;
  self->value_is_context = false;
  mem_free(task);
}

namespace {

struct OsThreadBlock {
  TaskRoutine routine;
  void* argument;
};

void thr_os_thread_entry(void* value) {
  auto* block = static_cast<OsThreadBlock*>(value);
  TaskRoutine routine = block->routine;
  void* argument = block->argument;
  routine(argument);
  thr_current()->task_value = nullptr;
  mem_free(block);
}

}  // namespace

ThreadRecord* thr_start_task_thread(TaskMain routine, uint32_t stack_size, size_t context_size) {
  if (context_size < sizeof(TaskContext)) context_size = sizeof(TaskContext);
  auto* task = new (mem_alloc_zeroed(context_size + sizeof(void*))) TaskContext();
  task->start_or_link = reinterpret_cast<void*>(routine);
  ThreadRecord* record = thr_create(thr_task_thread_entry, task, stack_size);
  if (record == nullptr) mem_free(task);
  return record;
}

ThreadRecord* thr_start_os_thread_with_arg(TaskRoutine routine, void* argument, uint32_t stack_size,
                                           size_t block_size) {
  if (block_size < sizeof(OsThreadBlock)) block_size = sizeof(OsThreadBlock);
  auto* block = static_cast<OsThreadBlock*>(mem_alloc_zeroed(block_size + 2 * sizeof(void*)));
  block->routine = routine;
  block->argument = argument;
  ThreadRecord* record = thr_create_os_thread(thr_os_thread_entry, block, stack_size);
  if (record == nullptr) mem_free(block);
  return record;
}

// ---- Workers --------------------------------------------------------------------

int32_t thr_poll_time_left(int32_t t) {
  if (t == -1) return -1;
  const uint32_t now = thr_tick();
  const uint32_t last = g_last_poll_tick.exchange(now, std::memory_order_relaxed);
  const int64_t left = static_cast<int64_t>(t) - static_cast<int32_t>(now - last);
  return left < 0 ? 0 : static_cast<int32_t>(left);
}

void thr_scan_fiber_timeouts() {
  const uint32_t now = thr_tick();
  for (FiberRecord* r = g_fiber_records.load(std::memory_order_acquire); r != nullptr; r = r->next_fiber) {
    r->check_timeout(now);
    // A run-next fiber waits for its hander's next switch. A hander that runs on (a busy
    // wait, a blocking call) must not keep the new lock holder from running for long: the
    // duty sends what it finds through the port. A slot is set for a moment only, so a
    // fiber taken from it while its hander was about to switch merely goes the slow way.
    if (r->run_next.load(std::memory_order_relaxed) != nullptr) {
      if (ThreadRecord* next = r->run_next.exchange(nullptr, std::memory_order_acq_rel)) {
        static_cast<FiberRecord*>(next)->post_wake_packet();
      }
    }
  }
}

bool thr_long_run_is_reported(uint32_t seconds) {
  return seconds >= LONG_RUN_REPORT_MIN_S && seconds < LONG_RUN_REPORT_MAX_S;
}

void thr_set_long_run_reporter(LongRunReporter reporter) { g_long_run_reporter = reporter; }

namespace {

void run_packet(PlatPortEntry* entry) {
  auto* packet = static_cast<CompletionPacket*>(entry);
  packet->overlapped.error = 0;
  packet->overlapped.byte_count = entry->port_bytes;
  packet->run();
}

void* thr_worker_loop(void*) {
  t_worker_target = plat_fiber_thread_target();
  t_worker_port = &g_completion_port;
  const LongRunReporter reporter = g_long_run_reporter;
  for (;;) {
    int32_t t = g_timeout_poll_ms.exchange(-1, std::memory_order_acq_rel);
    const bool duty = t != -1;
    const int32_t period = g_scan_period_ms.load(std::memory_order_relaxed);
    // Never longer than a period: one left from a lengthened period ends with the test.
    if (duty) t = std::min(thr_poll_time_left(t), period);
    t_duty_ms = t;
    // A worker without the duty still looks for it now and then: its holder gives it up
    // when it takes an entry (or when a callback of its network turn blocks), and the
    // others may all be asleep by then, so that time-outs (and run-next fibers of a fiber
    // that runs on) would wait for the next post.
    PlatPortEntry* entry = g_completion_port.get(duty ? t : g_idle_look_ms.load(std::memory_order_relaxed));
    if (t_duty_ms != -1) {
      t = thr_poll_time_left(t_duty_ms);
      t_duty_ms = -1;
      if (t == 0) {
        thr_scan_fiber_timeouts();
        t = period;
      }
      g_timeout_poll_ms.store(t, std::memory_order_release);
    }
    if (entry == nullptr) continue;
    if (reporter == nullptr) {
      run_packet(entry);
      continue;
    }
    const char* text = static_cast<CompletionPacket*>(entry)->describe();
    const uint32_t start = g_last_poll_tick.load(std::memory_order_relaxed);
    run_packet(entry);
    const uint32_t seconds = (thr_tick() - start) / 1000;
    if (thr_long_run_is_reported(seconds)) reporter(text, seconds);
  }
  return nullptr;
}

bool worker_network_turn(void* reactor, int32_t timeout_ms) {
  if (t_turn_record == nullptr) {
    t_turn_record = new_os_thread_record(nullptr, nullptr, false);
    if (t_turn_record == nullptr) return false;
    t_turn_record->stack_top = __builtin_frame_address(0);
  }
  ThreadRecord* previous = thr_current();
  thr_set_current(t_turn_record);
  const bool ran = plat_reactor_take_turn(static_cast<PlatReactor*>(reactor), timeout_ms);
  thr_set_current(previous);
  return ran;
}

void* thr_low_priority_worker_loop(void*) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) + 1);
  t_worker_target = plat_fiber_thread_target();
  t_worker_port = &g_low_priority_port;
  for (;;) {
    PlatPortEntry* entry = g_low_priority_port.get(-1);
    if (entry != nullptr) run_packet(entry);
  }
  return nullptr;
}

uint32_t default_processors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<uint32_t>(n);
}

void start_fiber_infrastructure(uint32_t workers, uint32_t concurrency) {
  std::call_once(g_fiber_infrastructure_once, [workers, concurrency] {
    // The long spin only where the process may use more processors than the tasks that run
    // at once: with as many as the port's concurrency (the default), a spinning taker takes
    // the processor a woken task, the network thread or the log writer needs next.
    const bool spare_processors = plat_processor_count() > static_cast<int>(concurrency);
    g_completion_port.init(static_cast<int>(concurrency), true, spare_processors);
    g_low_priority_port.init(1, false);
    g_last_poll_tick.store(thr_tick(), std::memory_order_relaxed);
    g_timeout_poll_ms.store(static_cast<int32_t>(TIMEOUT_POLL_MS), std::memory_order_release);
    for (uint32_t i = 0; i < workers; ++i) {
      start_detached_thread(thr_worker_loop, nullptr);
      start_detached_thread(thr_low_priority_worker_loop, nullptr);
    }
    g_workers_started.store(true, std::memory_order_release);
  });
}

void restrict_affinity(uint32_t concurrency) {
  std::call_once(g_affinity_once, [concurrency] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return;
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
      if (CPU_ISSET(cpu, &set)) mask |= uint64_t{1} << cpu;
    }
    const uint64_t kept = thr_affinity_keep_lowest(mask, concurrency);
    if (kept == 0) return;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64; ++cpu) {
      if ((kept & (uint64_t{1} << cpu)) != 0) CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
  });
}

}  // namespace

// ---- Mode and start-up ----------------------------------------------------------

bool thr_workers_serve_reactor(PlatReactor* reactor) {
  if (!thr_fibers_enabled() || !g_workers_started.load(std::memory_order_acquire)) return false;
  plat_reactor_serve_port(reactor, &g_completion_port, worker_network_turn);
  return true;
}

void thr_request_thread_mode(bool thread_mode) {
  if (!g_mode_chosen.load(std::memory_order_acquire)) g_thread_mode_requested = thread_mode;
}

void thr_select_mode() {
  bool expected = false;
  if (!g_mode_chosen.compare_exchange_strong(expected, true)) return;
  g_no_fibers.store(g_thread_mode_requested ? 1 : 0, std::memory_order_relaxed);
  if (g_processors_used == 0) g_processors_used = default_processors();
  if (g_completion_workers == 0) g_completion_workers = g_processors_used + 1;
  if (g_completion_workers < g_processors_used) g_completion_workers = g_processors_used;
}

bool test_thr_worker_holds_duty() { return t_duty_ms != -1; }

void test_thr_set_worker_looks(uint32_t scan_ms, uint32_t idle_look_ms) {
  g_scan_period_ms.store(static_cast<int32_t>(scan_ms == 0 ? TIMEOUT_POLL_MS : scan_ms), std::memory_order_relaxed);
  g_idle_look_ms.store(static_cast<int32_t>(idle_look_ms == 0 ? IDLE_DUTY_LOOK_MS : idle_look_ms),
                       std::memory_order_relaxed);
}

void test_thr_force_mode(bool fibers) {
  g_mode_chosen.store(true, std::memory_order_release);
  g_no_fibers.store(fibers ? 0 : 1, std::memory_order_relaxed);
}

bool thr_start_scheduler(uint32_t workers, uint32_t concurrency, TaskRoutine routine, void* argument) {
  thr_select_mode();
  if (thr_fibers_enabled()) {
    start_fiber_infrastructure(workers, concurrency);
  } else {
    restrict_affinity(concurrency);
  }
  // The calling thread stays an operating-system task in both modes.
  OsThreadRecord* record = new_os_thread_record(nullptr, argument, false);
  if (record == nullptr) return false;
  ThreadRecord* previous = thr_current();
  record->stack_top = __builtin_frame_address(0);
  thr_set_current(record);
  routine(argument);
  thr_set_current(previous);
  return true;
}

