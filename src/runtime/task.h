// The task package: every engine task is a fiber resumed by completion-port workers
// (fiber mode) or its own operating-system thread (thread mode), chosen once at start-up.
// Both modes offer the same operations, so no other module knows which one runs.
//
// Every wait of the engine is a wait on reason bits of the task's ThreadRecord; the
// record's wait word is the one point of agreement between a waiting task and its wakers.
//
// Thread-safety: a ThreadRecord's wait word, deadline, queue link and lock to re-take are
// atomics that any thread may touch through the operations below; its other fields belong
// to the task itself (the condition link to the holder of the lock the task waits on).
// Records are never freed. The thread table is guarded by g_thread_table_cs for writers
// and read without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/completion_port.h"

struct TaskContext;
class QueueLock;

// Wake reasons: the low 16 bits of a wait word hold the pending ones, the high 16 bits the
// awaited ones.
enum WakeReason : uint16_t {
  WAKE_LOCK = 1,      // queue-lock hand-over, condition-list move
  WAKE_SIGNAL = 2,    // condition signal to a waiter that named no lock
  WAKE_IO = 4,        // completion of an overlapped read or write
  WAKE_TIMEOUT = 8,   // deadline passed
  WAKE_WORK = 16,     // a work item or a returned request record was handed over
  WAKE_RUN = 32,      // a bound work item was posted; a new fiber's first start
  WAKE_MUTEX = 64,    // a shared mutex word became free
};

inline constexpr uint32_t THREAD_STACK_SIZE = 1048576;
// A QueueLock waiter watches its link for the hand-over this many pauses (adapted per
// record between the bounds) before it parks. The bound stays in the tens of microseconds:
// on a machine with more runnable threads than processors a holder may be preempted, and
// a long watch then only takes time from the others.
inline constexpr uint32_t LOCK_SPIN_START = 128;
inline constexpr uint32_t LOCK_SPIN_MIN = 16;
inline constexpr uint32_t LOCK_SPIN_MAX = 1024;
// A worker resumes run-next fibers in a row only while nothing waits on the port, and for
// at most about this many milliseconds, so that it still takes its turn at the time-out
// duty. (A count bound costs more: every break moves the lock holder through the port.)
inline constexpr uint32_t RUN_NEXT_CHAIN_MS = 2;
inline constexpr uint32_t TIMEOUT_POLL_MS = 100;
inline constexpr uint32_t LONG_RUN_REPORT_MIN_S = 10;
inline constexpr uint32_t LONG_RUN_REPORT_MAX_S = 82800;
inline constexpr uint32_t STACK_RESERVE_MIN = 5120;
inline constexpr uint16_t THREAD_ID_MAX = 65535;

using TaskRoutine = void (*)(void* value);

// The base of every task's record. The current one is read with thr_current().
class ThreadRecord {
 public:
  ThreadRecord() = default;
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;
  virtual ~ThreadRecord() = default;

  // Waits for any of `reasons` or until the 32-bit tick `deadline`; answers the delivered
  // reasons or WAKE_TIMEOUT.
  virtual uint16_t wait_until(uint16_t reasons, uint32_t deadline) = 0;
  // Waits for any of `reasons`; answers the delivered ones.
  virtual uint16_t wait(uint16_t reasons) = 0;
  // Posts `reasons`; resumes the record when it awaited one of them.
  virtual void wake(uint16_t reasons) = 0;
  // Consumes the pending ones of `reasons`; answers them (0 when none was pending).
  virtual uint16_t try_consume(uint16_t reasons);
  // As wake, but a fiber woken here runs at once on the calling worker. Only code that
  // runs on a worker's own context (packet runs) may call it.
  virtual void wake_here(uint16_t reasons) = 0;
  // Lets other tasks run; a fiber runs again after the completions already queued.
  virtual void yield() = 0;
  // As wake, for a queue-lock hand-over: when the caller is a fiber and the woken record a
  // parked fiber of the same priority, it becomes the caller's run-next fiber instead of
  // going through the port (see run_next).
  virtual void wake_next(uint16_t reasons) { wake(reasons); }

  // Wait-word protocol. begin_wait: consumes and answers pending reasons among `reasons`,
  // or makes them the awaited half and answers 0 (the caller then blocks).
  uint16_t begin_wait(uint16_t reasons);
  // Posts `reasons`: answers the awaited ones it delivered (the caller must then resume
  // the record), or 0 when they were all left pending.
  uint16_t post_reasons(uint16_t reasons);

  TaskContext* task() const { return value_is_context ? static_cast<TaskContext*>(task_value) : nullptr; }
  uint16_t id() const { return record_id; }
  uint16_t pending_reasons() const { return wait_word.load(std::memory_order_acquire) & 0xFFFF; }
  uint16_t awaited_reasons() const { return wait_word.load(std::memory_order_acquire) >> 16; }

  std::atomic<uint32_t> wait_word{0};      // CAS only: pending low, awaited high
  std::atomic<uint32_t> deadline{0};       // tick of a fiber's timed wait
  void* task_value = nullptr;              // handed to the start routine
  std::atomic<ThreadRecord*> queue_link{nullptr};  // predecessor on a QueueLock
  uint32_t lock_spin_budget = LOCK_SPIN_START;       // pauses a QueueLock waiter watches its link
  ThreadRecord* cond_link = nullptr;       // next waiter of a CondList; guarded by its lock
  std::atomic<QueueLock*> relock{nullptr};  // lock named in cond_wait, until moved
  // Next record of a shared-mutex waiter chain; written by the waiter before it publishes
  // its id, read by owner tests and cleared by the releaser that takes the chain apart.
  std::atomic<ThreadRecord*> mutex_link{nullptr};
  uint32_t stack_size = THREAD_STACK_SIZE;
  const void* stack_top = nullptr;         // recorded when the task starts
  uint16_t record_id = 0;                  // index in the thread table; 0 = none
  uint32_t low_priority = 0;
  TaskRoutine start_routine = nullptr;
  std::atomic<uint16_t> delivered{0};      // reasons that ended the last wait
  bool value_is_context = false;           // task_value is a TaskContext
  bool is_fiber = false;                   // a FiberRecord; fixed at creation
  // A fiber's run-next fiber: one it handed a queue lock to, resumed by the worker that
  // runs this one as soon as this one next switches out (a wait, a park or a yield), ahead
  // of the port's queue. Set by this fiber while it runs, taken by its worker; always none
  // for an operating-system task.
  std::atomic<ThreadRecord*> run_next{nullptr};
};

// Everything that passes through a completion port. The overlapped words follow the
// operating system's record: on completion the worker stores the error code in the first
// and the byte count in the second.
struct Overlapped {
  uintptr_t error = 0;
  uintptr_t byte_count = 0;
  uint32_t offset = 0;       // 64-bit file offset, low half first
  uint32_t offset_high = 0;
  void* event = nullptr;     // always none
};

class CompletionPacket : public PlatPortEntry {
 public:
  virtual ~CompletionPacket() = default;
  // Called by the worker after completion.
  virtual void run() = 0;
  // A fixed text naming the kind of packet (long-run report).
  virtual const char* describe() const = 0;

  Overlapped overlapped;
  void* owner = nullptr;
};

// Packet of a thread's wait for an overlapped operation: its completion wakes the owner.
class IoWaitPacket : public CompletionPacket {
 public:
  void run() override;
  const char* describe() const override { return "I/O wait"; }
};

// ---- Mode and start-up -------------------------------------------------------------

extern std::atomic<int> g_no_fibers;          // 1 in thread mode
extern uint32_t g_completion_workers;         // workers of each kind
extern uint32_t g_processors_used;            // completion-port concurrency

// Start-up option: run every task on its own operating-system thread. Only effective
// before the mode is chosen.
void thr_request_thread_mode(bool thread_mode);
// Chooses the mode once; later calls change nothing.
void thr_select_mode();
// Starts the package (once) and runs routine(argument) on the calling thread, which
// becomes an operating-system task; returns when the routine returns. False, without
// running the routine, when the calling thread can get no thread record (every task id is
// taken, or no memory): a routine must never run as a task without one.
bool thr_start_scheduler(uint32_t workers, uint32_t concurrency, TaskRoutine routine, void* argument);
// Runs the package with the start-up settings, starts the timer task, then routine(data)
// on the calling thread. False, without running the routine, as thr_start_scheduler.
bool thr_run_as_first_task(TaskRoutine routine, void* data, size_t context_size);

// Long-run report: when a reporter is installed before the workers start (the server does
// so when diagnostics or request logging are on), a worker whose packet ran between
// LONG_RUN_REPORT_MIN_S and LONG_RUN_REPORT_MAX_S seconds calls it with the packet's
// describe() text and the seconds; the server formats and queues the console line.
using LongRunReporter = void (*)(const char* packet_text, uint32_t seconds);
void thr_set_long_run_reporter(LongRunReporter reporter);
// Whether a run of `seconds` is reported.
bool thr_long_run_is_reported(uint32_t seconds);

// ---- Task creation (each returns the new record, or none) --------------------------

// A fiber in fiber mode, an operating-system thread in thread mode. `task_value` is the
// task's TaskContext. None when the record or its stack cannot be had or when the 16-bit
// record ids are exhausted.
ThreadRecord* thr_create(TaskRoutine routine, void* task_value, uint32_t stack_size);
// Always an operating-system thread (service threads, listeners, blocking pools).
ThreadRecord* thr_create_os_thread(TaskRoutine routine, void* value, uint32_t stack_size);
// A task whose TaskContext is a new zeroed block of `context_size` bytes (at least a
// TaskContext) holding `routine` in its first word; the block is freed when it returns.
using TaskMain = void (*)();
ThreadRecord* thr_start_task_thread(TaskMain routine, uint32_t stack_size, size_t context_size);
// An operating-system thread that runs routine(argument).
ThreadRecord* thr_start_os_thread_with_arg(TaskRoutine routine, void* argument, uint32_t stack_size,
                                           size_t block_size);

// Lets the idle workers of the completion port wait for the network themselves and run
// what they read (fiber mode, once the workers run; call before the reactor's loop
// starts). False when the reactor's own thread must serve it alone.
struct PlatReactor;
bool thr_workers_serve_reactor(PlatReactor* reactor);

// ---- The current task ---------------------------------------------------------------

// The running task's record; never inlined, since a fiber may resume on another thread.
ThreadRecord* thr_current();
TaskContext* thr_current_task();
ThreadRecord* thr_record_by_id(uint16_t id);
int thr_fibers_enabled();
// Milliseconds of the monotonic clock, wrapping at 32 bits; compare with signed differences.
uint32_t thr_tick();
void thr_yield();
[[noreturn]] void thr_park_forever();
void thr_set_low_priority(uint32_t flag);
size_t thr_stack_depth();
size_t thr_stack_remaining();

// Retains the lowest `count` set bits of an affinity mask (thread mode).
uint64_t thr_affinity_keep_lowest(uint64_t mask, uint32_t count);
