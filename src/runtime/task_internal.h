// Internals of the task package: the two record kinds, the completion ports and the
// thread table. Only the task, lock and work modules and their tests include this.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/completion_port.h"
#include "platform/fiber.h"
#include "platform/wait_event.h"
#include "runtime/task.h"

class FiberRecord;

// A fiber's wake packet: its run resumes the fiber on the worker that took it.
class FiberWakePacket final : public CompletionPacket {
 public:
  void run() override;
  const char* describe() const override { return "task resume"; }
};

class FiberRecord final : public ThreadRecord {
 public:
  uint16_t wait_until(uint16_t reasons, uint32_t deadline) override;
  uint16_t wait(uint16_t reasons) override;
  void wake(uint16_t reasons) override;
  void wake_here(uint16_t reasons) override;
  void yield() override;
  void wake_next(uint16_t reasons) override;

  // Runs the fiber on the calling worker until it waits or yields, then parks it or
  // posts its wake packet again; then the run-next fibers it left, in a bounded chain.
  void resume();
  // Time-out scan: posts WAKE_TIMEOUT when the record awaits it and its deadline passed.
  void check_timeout(uint32_t now);
  void post_wake_packet();

  FiberWakePacket wake_packet;
  FiberRecord* next_fiber = nullptr;        // g_fiber_records chain
  PlatFiberStack stack;
  PlatFiberContext context = nullptr;       // the suspended fiber; touched by its runner only
  PlatFiberContext return_context = nullptr;  // the worker that runs it now
  const PlatFiberTarget* worker_target = nullptr;  // that worker's stack, for the sanitizers
  PlatFiberTarget fiber_target;             // this fiber's stack, for the sanitizers

 private:
  void switch_to_worker();
  // One fiber's turn of resume(): answers the run-next fiber the calling worker resumes
  // next, or none.
  struct RunNextChain {
    uint32_t hops = 0;
    uint32_t start_tick = 0;
  };
  FiberRecord* run_until_switch(RunNextChain* chain);
  static bool run_next_here(FiberRecord* next, RunNextChain* chain);
  friend void thr_fiber_entry(PlatFiberTransfer transfer);
};

class OsThreadRecord final : public ThreadRecord {
 public:
  uint16_t wait_until(uint16_t reasons, uint32_t deadline) override;
  uint16_t wait(uint16_t reasons) override;
  void wake(uint16_t reasons) override;
  void wake_here(uint16_t reasons) override;
  void yield() override;
  // Waits at most `ms` milliseconds (-1 = without limit).
  uint16_t wait_ms(uint16_t reasons, int32_t ms);

  PlatEvent event;                       // auto-reset
  OsThreadRecord* next_os_thread = nullptr;  // g_os_thread_records chain
};

extern PlatCompletionPort g_completion_port;
extern PlatCompletionPort g_low_priority_port;
extern std::atomic<FiberRecord*> g_fiber_records;
extern std::atomic<OsThreadRecord*> g_os_thread_records;
extern std::atomic<int32_t> g_timeout_poll_ms;
extern std::atomic<uint32_t> g_last_poll_tick;
extern std::mutex g_thread_table_cs;

// Sets the current record of the calling thread.
void thr_set_current(ThreadRecord* record);

// Start routine of tasks made by thr_start_task_thread: runs the routine kept in the
// context's first word, then frees the context.
void thr_task_thread_entry(void* value);

// Time-out duty of the workers.
int32_t thr_poll_time_left(int32_t t);
void thr_scan_fiber_timeouts();

// Thread table: registers a record under the next id; false when the ids are exhausted.
bool thr_table_add(ThreadRecord* record);
// Entry count of the table (for tests of its growth).
uint32_t thr_table_size();
// Frees the table at process end.
void thr_table_release();

// Test hooks.
void test_thr_force_mode(bool fibers);
// Whether the calling worker holds the time-out duty (false on any other thread).
bool test_thr_worker_holds_duty();
// Sets the period of the workers' time-out scan and the longest sleep of a worker without
// the duty (0 = the engine's own, TIMEOUT_POLL_MS and twice that). A worker takes the new
// values when it next comes back to its loop; a duty holder's wait never exceeds the scan
// period in force then.
void test_thr_set_worker_looks(uint32_t scan_ms, uint32_t idle_look_ms);
uint32_t test_thr_next_id();
void test_thr_set_next_id(uint32_t id);
