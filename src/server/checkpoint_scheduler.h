// The checkpoint scheduler of a database: a timer polled every 2000 ms whose expiry runs on
// an engine worker task. A poll finds a checkpoint due when it was asked for (the urgent
// flag) or when the checkpoint interval (built-in option 46 `checkpoint_time`, minutes, of
// the database's options; 0: none by time) has passed since the last checkpoint ended; it then
// runs the checkpoint of the database's log (ckpt_database, not forced). The log is attached
// by the database open (ckpt_scheduler_attach_log, with the scheduler's request hooks given
// to the storage); a scheduler without one runs nothing. The checkpoint itself reads the
// urgent flag and tells the scheduler its start and end (ckptsched_begin / ckptsched_end,
// through those hooks): the end clears the urgent flag, books the duration and the end tick.
//
// Thread-safety: the flags, ticks and the attached log are atomics; the timer's fields are
// guarded by g_timer_lock. ckpt_scheduler_stop closes the timer, waiting for a run in
// progress, before the scheduler is freed.
#pragma once

#include <atomic>
#include <cstdint>

#include "catalog/storage_services.h"
#include "runtime/timer.h"
#include "runtime/work.h"

struct Database;
struct DatabaseLog;

inline constexpr int32_t CKPT_SCHEDULER_POLL_MS = 2000;
inline constexpr uint32_t CKPT_SCHEDULER_URGENT = 0x1;

class CheckpointScheduler;

// What the storage of an open database asks of the request service (its modification gate
// and this scheduler): installed as its request hooks by the database open
// (StorageTxnServices::set_request_hooks), so that a checkpoint reads the scheduler's urgent
// flag and books its start and end here.
class SchedulerRequestHooks final : public DatabaseRequestHooks {
 public:
  explicit SchedulerRequestHooks(CheckpointScheduler* s) : scheduler_(s) {}
  int gate_close(Connection* connection) override;
  void gate_reopen(Connection* connection, int rejoin) override;
  void scheduler_begin() override;
  void scheduler_end() override;
  bool scheduler_urgent() override;

 private:
  CheckpointScheduler* scheduler_;
};

class CheckpointScheduler final : public Timer {
 public:
  explicit CheckpointScheduler(Database* db);
  void expire() override;

  Database* const database;
  std::atomic<DatabaseLog*> log{nullptr};
  std::atomic<uint32_t> flags{0};
  std::atomic<uint32_t> start_tick{0};
  std::atomic<uint32_t> last_end_tick{0};
  std::atomic<uint32_t> last_duration_ms{0};
  std::atomic<uint32_t> runs{0};        // checkpoints the scheduler started
  std::atomic<uint32_t> polls{0};       // expiries handled
  SchedulerRequestHooks request_hooks{this};

 private:
  class RunItem final : public WorkItem {
   public:
    explicit RunItem(CheckpointScheduler* s) : scheduler_(s) {}
    int run(TaskContext* task) override;

   private:
    CheckpointScheduler* scheduler_;
  };
  void poll(TaskContext* task);
  RunItem item_;
};

// Created armed for the first poll; null when memory ran out.
CheckpointScheduler* ckpt_scheduler_create(Database* db);
// Closes the timer (waiting for a run in progress) and frees the scheduler.
void ckpt_scheduler_stop(CheckpointScheduler* scheduler);
void ckpt_scheduler_attach_log(CheckpointScheduler* scheduler, DatabaseLog* log);
// Asks for a checkpoint at the next poll.
void ckpt_scheduler_request(CheckpointScheduler* scheduler);
// Whether a poll at `now` (thr_tick) finds a checkpoint due.
bool ckpt_scheduler_due(const CheckpointScheduler* scheduler, uint32_t now);
// Properties 139 and 140: the shares (0..100) of the checkpoint interval (option 46) and of
// the recovery time (option 47, minutes) that have passed since the last checkpoint ended.
uint32_t ckpt_scheduler_percent_elapsed(const CheckpointScheduler* scheduler);
uint32_t ckpt_scheduler_percent_recovery(const CheckpointScheduler* scheduler);
// Installs the scheduler as the database object's (catalog/database_scheduler.h).
void ckpt_scheduler_install_hooks();
