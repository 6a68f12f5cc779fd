// The statistics manager's timers and the index refresh (see stats_timers.h).
#include "optimizer/stats_timers.h"

#include <atomic>

#include "catalog/database_object.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "optimizer/statistics_constants.h"
#include "optimizer/statistics_manager.h"
#include "optimizer/stats_host_services.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/queue_lock.h"
#include "runtime/shared_mutex.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"

namespace {

IndexRefreshOps g_catalog_refresh_ops;
std::atomic<IndexRefreshOps*> g_refresh_ops{nullptr};

IndexRefreshOps* refresh_ops() {
  IndexRefreshOps* ops = g_refresh_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops : &g_catalog_refresh_ops;
}

bool index_in_list(const TableDef* table, const IndexDef* index) {
  for (const IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    if (i == index) return true;
  }
  return false;
}

}  // namespace

// ---- Refresh heap --------------------------------------------------------------------------

IndexRefreshHeap::IndexRefreshHeap(uint32_t capacity)
    : entries_(static_cast<IndexRefreshEntry*>(mem_alloc_zeroed(sizeof(IndexRefreshEntry) * capacity))),
      capacity_(capacity) {}

IndexRefreshHeap::~IndexRefreshHeap() {
  if (entries_ != nullptr) mem_free(entries_);
}

void IndexRefreshHeap::sift_up(uint32_t i) {
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!(entries_[i].priority < entries_[parent].priority)) break;
    std::swap(entries_[i], entries_[parent]);
    i = parent;
  }
}

void IndexRefreshHeap::sift_down(uint32_t i) {
  for (;;) {
    const uint32_t left = 2 * i + 1;
    if (left >= size_) return;
    uint32_t least = left;
    if (left + 1 < size_ && entries_[left + 1].priority < entries_[left].priority) least = left + 1;
    if (!(entries_[least].priority < entries_[i].priority)) return;
    std::swap(entries_[i], entries_[least]);
    i = least;
  }
}

void IndexRefreshHeap::offer(const IndexRefreshEntry& entry) {
  if (entries_ == nullptr) return;
  if (size_ < capacity_) {
    entries_[size_] = entry;
    sift_up(size_++);
    return;
  }
  if (capacity_ == 0 || !(entry.priority > entries_[0].priority)) return;
  entries_[0] = entry;
  sift_down(0);
}

bool IndexRefreshHeap::pop(IndexRefreshEntry* out) {
  if (size_ == 0) return false;
  *out = entries_[0];
  entries_[0] = entries_[--size_];
  sift_down(0);
  return true;
}

// ---- Index refresh -------------------------------------------------------------------------

bool IndexRefreshOps::priority(IndexDef* index, uint32_t* out) {
  int32_t score = 0;
  if (idx_stats_refresh_score(index, &score) == 0) return false;
  *out = static_cast<uint32_t>(score);
  return true;
}

void IndexRefreshOps::refresh(IndexDef* index) { (void)idx_compute_stats(index, false); }

void test_stats_set_index_refresh_ops(IndexRefreshOps* ops) { g_refresh_ops.store(ops, std::memory_order_release); }

uint32_t stats_refresh_index_statistics(StatisticsManager* manager) {
  Database* db = manager->database;
  if (db->state.load(std::memory_order_acquire) != DBSTATE_RUNNING) return 0;
  IndexRefreshOps* ops = refresh_ops();
  // 1. Out of memory for the heap: nothing is refreshed in this run.
  IndexRefreshHeap heap(STATS_REFRESH_MAX_INDEXES);
  if (!heap.usable()) return 0;
  // 2. and 3. The candidates with the highest priorities, each table held by a reference.
  TableList* list = &db->dictionary.tables;
  if (list->uses_lock != 0) mtx_lock_shared(&list->mutex);
  for (TableDef* t = list->head; t != nullptr; t = t->next) {
    for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
      if ((i->flags & IDX_STATS_CACHED) != 0 && i->change_counter == 0) continue;
      uint32_t priority = 0;
      if (!ops->priority(i, &priority)) continue;
      heap.offer(IndexRefreshEntry{priority, i, t});
    }
  }
  for (uint32_t k = 0; k < heap.size(); ++k) heap.at(k).table->add_ref();
  if (list->uses_lock != 0) mtx_unlock(&list->mutex);
  // 4. Lowest priority first; after a cancel (or a stop) only the references are dropped.
  uint32_t refreshed = 0;
  bool cancelled = false;
  IndexRefreshEntry e;
  while (heap.pop(&e)) {
    TableDef* t = e.table;
    if (manager->stopping.load(std::memory_order_acquire)) cancelled = true;
    if (!cancelled && t->database != nullptr && t->indexes != nullptr && index_in_list(t, e.index) &&
        e.index->change_counter != 0) {
      ops->refresh(e.index);
      ++refreshed;
      if (sched_yield(1) != 0) cancelled = true;
    }
    t->release();
  }
  return refreshed;
}

// ---- Timers --------------------------------------------------------------------------------

StatsTimerBase::StatsTimerBase(Database* db, StatisticsManager* owner)
    : database(db), manager(owner), item_(this) {
  word = 0;
}

void StatsTimerBase::arm() { timer_arm(this, STATS_TIMER_PERIOD_MS); }

void StatsTimerBase::expire() { thr_post_work(&item_); }

int StatsTimerBase::RunItem::run(TaskContext* task) {
  StatsTimerBase* timer = timer_;
  // 6. Further expiries that came meanwhile run again before the timer is armed. The timer
  // is armed before the last callback_done: after that nothing here touches it (its owner
  // may be destroyed at once by a closer).
  do {
    timer->run_once(task);
    timer->arm();
  } while (timer_callback_done(timer) != 0);
  return 1;
}

void StatsTimerBase::run_once(TaskContext* task) {
  if (task == nullptr || manager->stopping.load(std::memory_order_acquire)) return;
  if (database->state.load(std::memory_order_acquire) != DBSTATE_RUNNING) return;
  // 1. The database becomes the task's current database (its run lock).
  Database* previous_db = task->database;
  if (previous_db != nullptr) return;  // a worker between items has none
  if (sched_set_database(task, database) == 0) return;
  // 2. Counted in the database's in-use counter.
  lock_acquire(&database->busy_lock);
  ++database->attached_count;
  lock_release(&database->busy_lock);
  // 3. An internal connection for the work.
  StatsHostServices* host = stats_host_services();
  Connection* connection = host->create_internal_connection();
  if (connection != nullptr) {
    Connection* previous = sched_set_connection(task, connection);
    work();
    sched_set_connection(task, previous);
    host->destroy_internal_connection(connection);
  }
  // A background run reports to nobody: its errors end with it.
  err_clear();
  // 4. The in-use counter back; the last one out wakes the tasks waiting for that.
  lock_acquire(&database->busy_lock);
  if (--database->attached_count == 0) cond_broadcast_if_waiting(&database->idle_cond);
  lock_release(&database->busy_lock);
  // 5. The task leaves the database.
  if (task->database != nullptr) sched_clear_database(task);
}

void StatsFlushTimer::work() {
  manager->refresh_runs.fetch_add(1, std::memory_order_relaxed);
  (void)stats_refresh_index_statistics(manager);
}

void StatsSaveTimer::work() {
  manager->save_runs.fetch_add(1, std::memory_order_relaxed);
  stats_save_all(manager);
}
