// The checkpoint scheduler: its poll, its run on a worker task and the hooks through which
// the database object creates and stops it.
#include "server/checkpoint_scheduler.h"

#include <new>

#include "catalog/database_object.h"
#include "catalog/database_scheduler.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_settings.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "server/modification_gate.h"
#include "txn/checkpoint.h"

namespace {

constexpr uint32_t kMsPerMinute = 60000;

uint32_t minutes_option(Database* db, int index) { return db_option_value(db, index, false); }

// Percent of the period that has passed, capped at 100: 15000 of 60000 gives 25, 90000 gives 100.
// The product is 64 bits wide because elapsed * 100 would overflow 32 bits after about 12 hours.
uint32_t share(uint32_t elapsed, uint32_t period) {
  if (period == 0) return 0;
  const uint64_t p = static_cast<uint64_t>(elapsed) * 100 / period;
  return p > 100 ? 100 : static_cast<uint32_t>(p);
}

}  // namespace

CheckpointScheduler::CheckpointScheduler(Database* db) : database(db), item_(this) {
  // The first period counts from creation; a start at tick 0 could make a new scheduler due at
  // once.
  last_end_tick.store(thr_tick(), std::memory_order_relaxed);
}

// One item is enough: expiries during a running one are only counted, so item_ is not linked into
// a work list twice.
void CheckpointScheduler::expire() { thr_post_work(&item_); }

int CheckpointScheduler::RunItem::run(TaskContext* task) {
  CheckpointScheduler* s = scheduler_;
  // Expiries that came meanwhile poll again; the timer is armed before the last
  // callback_done, after which nothing here touches the scheduler (a closer may free it).
  do {
    s->poll(task);
    // If the timer was closed during poll, this does nothing and timer_callback_done answers 0, so
    // the loop ends after this pass.
    timer_arm(s, CKPT_SCHEDULER_POLL_MS);
  } while (timer_callback_done(s) != 0);
  // Nonzero keeps the worker in thr_work_loop.
  return 1;
}

void CheckpointScheduler::poll(TaskContext* task) {
  polls.fetch_add(1, std::memory_order_relaxed);
  // Pairs with the release store in ckpt_scheduler_attach_log. Until a log is attached, polls are
  // counted but start nothing.
  DatabaseLog* target = log.load(std::memory_order_acquire);
  if (task == nullptr || target == nullptr) return;
  if (!ckpt_scheduler_due(this, thr_tick())) return;
  // Due by time: the checkpoint runs its steps when the scheduler is urgent.
  flags.fetch_or(CKPT_SCHEDULER_URGENT, std::memory_order_relaxed);
  // Counts attempts, since the result of ckpt_database is dropped.
  runs.fetch_add(1, std::memory_order_relaxed);
  // A busy gate leaves the request standing for the next poll; the checkpoint's own end
  // (ckptsched_end through the request hooks) clears it.
  (void)ckpt_database(target, nullptr, 0, 0, 0);
  // A background run reports to nobody: its errors end with it.
  err_clear();
}

void ckptsched_begin(CheckpointScheduler* s) {
  if (s == nullptr) return;
  uint32_t now = thr_tick();
  // Zero in start_tick means that no checkpoint is running, so a real tick of 0 is stored as 1.
  s->start_tick.store(now == 0 ? 1 : now, std::memory_order_relaxed);
}

void ckptsched_end(CheckpointScheduler* s) {
  if (s == nullptr) return;
  const uint32_t now = thr_tick();
  const uint32_t start = s->start_tick.exchange(0, std::memory_order_relaxed);
  // An end without a begin leaves the last duration as it was. The unsigned difference survives a
  // tick wrap: start 4294967290 and now 10 give 16.
  if (start != 0) s->last_duration_ms.store(now - start, std::memory_order_relaxed);
  // Every checkpoint end restarts the period, whether time or a request caused it.
  s->last_end_tick.store(now, std::memory_order_relaxed);
  s->flags.fetch_and(~CKPT_SCHEDULER_URGENT, std::memory_order_relaxed);
}

bool ckptsched_is_urgent(const CheckpointScheduler* s) {
  return s != nullptr && (s->flags.load(std::memory_order_relaxed) & CKPT_SCHEDULER_URGENT) != 0;
}

CheckpointScheduler* ckpt_scheduler_create(Database* db) {
  auto* s = new (std::nothrow) CheckpointScheduler(db);
  // Arms only the first poll; after that RunItem::run re-arms the timer on each pass.
  if (s != nullptr) timer_arm(s, CKPT_SCHEDULER_POLL_MS);
  return s;
}

void ckpt_scheduler_stop(CheckpointScheduler* s) {
  if (s == nullptr) return;
  // Must come before the delete: it waits until no handler uses the scheduler, while item_ still
  // exists. Calling this from the scheduler's own poll would wait for itself.
  timer_close(s);
  delete s;
}

void ckpt_scheduler_attach_log(CheckpointScheduler* s, DatabaseLog* log) { s->log.store(log, std::memory_order_release); }

// Only sets the flag; the checkpoint starts at a later poll, which sees it through
// ckpt_scheduler_due.
void ckpt_scheduler_request(CheckpointScheduler* s) { s->flags.fetch_or(CKPT_SCHEDULER_URGENT, std::memory_order_relaxed); }

bool ckpt_scheduler_due(const CheckpointScheduler* s, uint32_t now) {
  if (ckptsched_is_urgent(s)) return true;
  const uint32_t period = minutes_option(s->database, BOPT_CHECKPOINT_TIME) * kMsPerMinute;
  // A period of 0 turns the time trigger off, leaving only requests. With the option at 1 and the
  // last end at tick 5000, tick 64999 is not due and 65000 is.
  return period != 0 && now - s->last_end_tick.load(std::memory_order_relaxed) >= period;
}

uint32_t ckpt_scheduler_percent_elapsed(const CheckpointScheduler* s) {
  const uint32_t elapsed = thr_tick() - s->last_end_tick.load(std::memory_order_relaxed);
  return share(elapsed, minutes_option(s->database, BOPT_CHECKPOINT_TIME) * kMsPerMinute);
}

uint32_t ckpt_scheduler_percent_recovery(const CheckpointScheduler* s) {
  const uint32_t elapsed = thr_tick() - s->last_end_tick.load(std::memory_order_relaxed);
  // Same elapsed time as in ckpt_scheduler_percent_elapsed, measured against another option.
  return share(elapsed, minutes_option(s->database, BOPT_RECOVERY_TIME) * kMsPerMinute);
}

int SchedulerRequestHooks::gate_close(Connection* connection) {
  ModificationGate* gate = scheduler_->database->modification_gate;
  // The :: reaches the free function, which this method's own name hides. Without a gate the
  // answer is 1 and nothing is closed.
  return gate != nullptr ? ::gate_close(gate, connection) : 1;
}
void SchedulerRequestHooks::gate_reopen(Connection* connection, int rejoin) {
  ModificationGate* gate = scheduler_->database->modification_gate;
  if (gate != nullptr) ::gate_reopen(gate, connection, rejoin);
}
void SchedulerRequestHooks::scheduler_begin() { ckptsched_begin(scheduler_); }
void SchedulerRequestHooks::scheduler_end() { ckptsched_end(scheduler_); }
bool SchedulerRequestHooks::scheduler_urgent() { return ckptsched_is_urgent(scheduler_); }

namespace {

// The database holds its scheduler as an untyped pointer. The casts back rely on create returning
// exactly a CheckpointScheduler*; a null one is accepted by stop and reads as 0 percent.
class ServerSchedulerHooks final : public DatabaseSchedulerHooks {
 public:
  void* create(Database* db) override { return ckpt_scheduler_create(db); }
  void stop(Database* db) override {
    ckpt_scheduler_stop(static_cast<CheckpointScheduler*>(db->checkpoint_scheduler));
  }
  uint32_t percent_elapsed(Database* db) override {
    auto* s = static_cast<CheckpointScheduler*>(db->checkpoint_scheduler);
    return s != nullptr ? ckpt_scheduler_percent_elapsed(s) : 0;
  }
  uint32_t percent_recovery(Database* db) override {
    auto* s = static_cast<CheckpointScheduler*>(db->checkpoint_scheduler);
    return s != nullptr ? ckpt_scheduler_percent_recovery(s) : 0;
  }
};
ServerSchedulerHooks g_scheduler_hooks;

}  // namespace

void ckpt_scheduler_install_hooks() { db_set_scheduler_hooks(&g_scheduler_hooks); }
