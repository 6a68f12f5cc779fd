// The statistics manager's periodic work: StatsFlushTimer refreshes the stored statistics
// of at most STATS_REFRESH_MAX_INDEXES indexes (the highest refresh priorities, refreshed
// lowest first), StatsSaveTimer saves changed column histograms. Both fire every
// STATS_TIMER_PERIOD_MS; an expiry posts the timer's work item, so the work runs on an
// engine worker task with an internal connection, inside the database (its run lock) and
// counted in the database's in-use counter. Expiries that arrive while a run is in progress
// cause further runs before the timer is armed again (timer_callback_done).
//
// Closing a timer (timer_close, from stats_manager_stop) waits until its run, queued or
// running, has ended; the run touches neither the timer nor its owner after its last
// timer_callback_done. A run never takes a reference on the database: the database's
// destruction stops the manager first and so waits for the run (a reference held by the
// run could be the last one, and its release would then wait for the run itself).
//
// Thread-safety: the timer fields are guarded by g_timer_lock (runtime/timer.h); the rest
// is written at construction only.
#pragma once

#include <cstdint>

#include "runtime/timer.h"
#include "runtime/work.h"

struct Database;
class IndexDef;
class TableDef;
class StatisticsManager;

// One entry of the refresh heap.
struct IndexRefreshEntry {
  uint32_t priority;
  IndexDef* index;
  TableDef* table;
};

// A bounded min-heap of at most `capacity` entries ordered by priority (unsigned): the root
// holds the lowest priority. When full, a new entry replaces the root only when its
// priority is greater.
class IndexRefreshHeap {
 public:
  explicit IndexRefreshHeap(uint32_t capacity);
  ~IndexRefreshHeap();
  IndexRefreshHeap(const IndexRefreshHeap&) = delete;
  IndexRefreshHeap& operator=(const IndexRefreshHeap&) = delete;

  bool usable() const { return entries_ != nullptr; }
  uint32_t size() const { return size_; }
  IndexRefreshEntry& at(uint32_t i) { return entries_[i]; }
  // Offers an entry (see above).
  void offer(const IndexRefreshEntry& entry);
  // Takes the lowest entry out; false when empty.
  bool pop(IndexRefreshEntry* out);

 private:
  void sift_up(uint32_t i);
  void sift_down(uint32_t i);
  IndexRefreshEntry* entries_;
  uint32_t capacity_;
  uint32_t size_ = 0;
};

// The work of both timers: a timer that posts its own work item.
class StatsTimerBase : public Timer {
 public:
  StatsTimerBase(Database* db, StatisticsManager* manager);
  // Posts the work item (one run per expiry; the item is free again once the run ended).
  void expire() override;
  // Arms the timer for the period.
  void arm();

  uint32_t word = 0;  // cleared at construction
  Database* database;
  StatisticsManager* manager;

 protected:
  // The run's own work (with the database current and an internal connection).
  virtual void work() = 0;

 private:
  class RunItem final : public WorkItem {
   public:
    explicit RunItem(StatsTimerBase* timer) : timer_(timer) {}
    int run(TaskContext* task) override;

   private:
    StatsTimerBase* timer_;
  };
  void run_once(TaskContext* task);
  RunItem item_;
};

class StatsFlushTimer final : public StatsTimerBase {
 public:
  using StatsTimerBase::StatsTimerBase;

 protected:
  void work() override;
};

class StatsSaveTimer final : public StatsTimerBase {
 public:
  using StatsTimerBase::StatsTimerBase;

 protected:
  void work() override;
};

// Refreshes the stored statistics of the most changed indexes of an open database (state
// 1); answers the indexes refreshed.
uint32_t stats_refresh_index_statistics(StatisticsManager* manager);

// How index refresh asks an index for its priority and refreshes it: the catalog's
// idx_stats_refresh_score and idx_compute_stats, unless a test replaces them.
class IndexRefreshOps {
 public:
  virtual ~IndexRefreshOps() = default;
  // True with the priority when the index deserves a refresh.
  virtual bool priority(IndexDef* index, uint32_t* out);
  virtual void refresh(IndexDef* index);
};
// Test hook: replaces the operations (null restores the catalog's).
void test_stats_set_index_refresh_ops(IndexRefreshOps* ops);
