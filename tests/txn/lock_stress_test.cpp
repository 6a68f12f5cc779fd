// 32 tasks take and release random table and row locks in random modes. A model of the
// held locks (added after a grant, removed before a release, so it never holds more than
// the tables) checks that no two incompatible locks are ever held at once, and that every
// 286 answers a real cycle of waits. No time-outs are set: a deadlock that went unreported
// would stop the run, which the watchdog reports. At the end no request, head or row key
// is left over (the world's destructor checks the pools).
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "lock_test_support.h"

namespace {

using locktest::LockWorld;
using locktest::serve;

constexpr int TASKS = 32;
constexpr int MAX_LOCKS = 4;

uint64_t table_key(uint32_t id) { return (uint64_t{1} << 40) | id; }
uint64_t row_key(RowKey k) { return (uint64_t{2} << 40) | (uint64_t{k.page} << 8) | k.slot; }

class Model {
 public:
  void want(int task, uint64_t key, LockMode mode, bool table) {
    std::lock_guard<std::mutex> g(mutex_);
    wanted_[task] = {key, mode, table, true};
  }
  // After a grant: a table request's mode grows (one request per task and table); a row
  // lock is one more lock of its own. No other task may hold a mode that conflicts with it.
  void granted(int task, uint64_t key, LockMode mode, bool table) {
    std::lock_guard<std::mutex> g(mutex_);
    wanted_[task].active = false;
    std::vector<LockMode>& mine = held_[key][task];
    LockMode now = mode;
    if (table) {
      now = lk_mode_combine(mine.empty() ? LK_MODE_NONE : mine[0], mode);
      mine.assign(1, now);
    } else {
      mine.push_back(mode);
    }
    for (const auto& [other, modes] : held_[key]) {
      if (other == task) continue;
      for (LockMode m : modes) {
        if (lk_modes_conflict(m, now)) ++violations;
      }
    }
  }
  // When the lock manager finds a wait that would close a cycle (its waits all still in
  // place): the task must be on a cycle of the model's waits too.
  void cycle_found(int task) {
    std::lock_guard<std::mutex> g(mutex_);
    ++cycles;
    if (!on_cycle_locked(task)) ++false_deadlocks;
  }
  // After 286.
  void deadlocked(int task) {
    std::lock_guard<std::mutex> g(mutex_);
    ++victims;
    wanted_[task].active = false;
  }
  void failed(int task) {
    std::lock_guard<std::mutex> g(mutex_);
    wanted_[task].active = false;
  }
  void release_all(int task) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = held_.begin(); it != held_.end();) {
      it->second.erase(task);
      it = it->second.empty() ? held_.erase(it) : std::next(it);
    }
  }

  int violations = 0;       // guarded by mutex_
  int false_deadlocks = 0;  // guarded by mutex_
  int cycles = 0;           // guarded by mutex_
  int victims = 0;          // guarded by mutex_

 private:
  struct Want {
    uint64_t key = 0;
    LockMode mode = LK_MODE_NONE;
    bool table = false;
    bool active = false;
  };

  // The tasks `t` waits for: holders of a mode on its wanted key that conflicts with what
  // it would hold.
  template <class F>
  void for_each_blocker(int t, F f) {
    const Want& w = wanted_[t];
    if (!w.active) return;
    auto it = held_.find(w.key);
    if (it == held_.end()) return;
    LockMode target = w.mode;
    if (auto own = it->second.find(t); w.table && own != it->second.end()) target = lk_mode_combine(own->second[0], w.mode);
    for (const auto& [other, modes] : it->second) {
      if (other == t) continue;
      for (LockMode m : modes) {
        if (lk_modes_conflict(m, target)) {
          f(other);
          break;
        }
      }
    }
  }

  bool on_cycle_locked(int start) {
    bool seen[TASKS] = {};
    std::vector<int> stack;
    for_each_blocker(start, [&](int b) { stack.push_back(b); });
    while (!stack.empty()) {
      const int t = stack.back();
      stack.pop_back();
      if (t == start) return true;
      if (seen[t]) continue;
      seen[t] = true;
      for_each_blocker(t, [&](int b) { stack.push_back(b); });
    }
    return false;
  }

  std::mutex mutex_;
  std::map<uint64_t, std::map<int, std::vector<LockMode>>> held_;
  Want wanted_[TASKS];
};

LockMode random_mode(std::mt19937& rng) {
  switch (rng() % 7) {
    case 0:
    case 1:
      return LK_MODE_SHARED;
    case 2:
      return LK_MODE_EXCLUSIVE;
    case 3:
      return LK_MODE_QUALIFIED_A | static_cast<LockMode>(1 + rng() % 2);
    case 4:
      return LK_MODE_QUALIFIED_B | static_cast<LockMode>(1 + rng() % 2);
    case 5:
      return LK_MODE_QUALIFIED_A | LK_QUALIFIER_TABLE;
    default:
      return LK_MODE_QUALIFIED_B | LK_QUALIFIER_ALL;
  }
}

struct Totals {
  std::atomic<int64_t> grants{0};
  std::atomic<int64_t> deadlocks{0};
  std::atomic<int64_t> transactions{0};
  std::atomic<int> unexpected{0};
};

void run_task(int index, LockWorld& w, Model& model, Totals& totals, uint32_t seed, uint32_t end_tick) {
  serve(w.conn(index));
  std::mt19937 rng(seed);
  RowLock rows[MAX_LOCKS];
  while (static_cast<int32_t>(thr_tick() - end_tick) < 0) {
    const int count = 1 + static_cast<int>(rng() % MAX_LOCKS);
    int used_rows = 0;
    bool victim = false;
    for (int i = 0; i < count && !victim; ++i) {
      const LockMode mode = random_mode(rng);
      uint64_t key;
      uint32_t status;
      bool table = false;
      if (rng() % 2 == 0) {
        const uint32_t id = static_cast<uint32_t>(100 + rng() % 4);
        key = table_key(id);
        table = true;
        model.want(index, key, mode, true);
        status = lk_table_lock(id, mode, 0);
      } else {
        const RowKey rk{static_cast<uint32_t>(1000 + rng() % 6), static_cast<uint8_t>(rng() % 2)};
        key = row_key(rk);
        model.want(index, key, mode, false);
        status = lk_row_attach_acquire(&rows[used_rows++], rk, mode, nullptr);
      }
      if (status == ERR_SUCCESS) {
        model.granted(index, key, mode, table);
        totals.grants.fetch_add(1, std::memory_order_relaxed);
      } else if (status == ERR_DEADLOCK) {
        model.deadlocked(index);
        totals.deadlocks.fetch_add(1, std::memory_order_relaxed);
        victim = true;
      } else {
        model.failed(index);
        ++totals.unexpected;
        victim = true;
      }
    }
    // Commit or roll back: the model lets go first.
    model.release_all(index);
    for (int i = 0; i < used_rows; ++i) lk_row_release(&rows[i], LK_MODE_NONE);
    lk_release_at_end();
    totals.transactions.fetch_add(1, std::memory_order_relaxed);
    if (rng() % 8 == 0) thr_yield();
  }
}

class LockManagerStress : public ::testing::TestWithParam<TaskMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, LockManagerStress, ::testing::Values(TaskMode::Fiber, TaskMode::Thread),
                         task_mode_name);

TEST_P(LockManagerStress, RandomLocksOfThirtyTwoTasksKeepTheMatrixAndFindEveryDeadlock) {
  // Ten seconds in all at scale 1, half in each task mode.
  const uint32_t run_ms = static_cast<uint32_t>(5000 * locktest::test_scale());
  const uint32_t seed = 0x5eed0000u + (GetParam() == TaskMode::Fiber ? 1 : 2);
  run_in_package(GetParam(), [&] {
    LockWorld w(TASKS);
    Model model;
    static Model* observed;
    observed = &model;
    test_lk_set_deadlock_observer([](Connection* victim) { observed->cycle_found(victim->number - 1); });
    Totals totals;
    std::vector<TaskContext*> contexts(TASKS, nullptr);
    std::atomic<int> finished{0};
    TaskGroup g(TASKS);
    const uint32_t end_tick = thr_tick() + run_ms;
    for (int i = 0; i < TASKS; ++i) {
      g.spawn([&, i] {
        contexts[static_cast<size_t>(i)] = thr_current_task();
        run_task(i, w, model, totals, seed * 131 + static_cast<uint32_t>(i), end_tick);
        ++finished;
      });
    }
    // Watchdog: a deadlock nobody reported would leave tasks waiting for ever.
    const uint32_t give_up = end_tick + 30000;
    while (finished.load() < TASKS && static_cast<int32_t>(thr_tick() - give_up) < 0) thr_sleep(20);
    if (finished.load() < TASKS) {
      ADD_FAILURE() << (TASKS - finished.load()) << " tasks still wait 30 s after the end: an unreported deadlock";
      for (TaskContext* t : contexts) {
        if (t != nullptr) sched_cancel_task(t);
      }
    }
    g.wait();
    test_lk_set_deadlock_observer(nullptr);
    std::printf("[ stress ] %s: %lld transactions, %lld grants, %lld deadlocks in %u ms\n",
                GetParam() == TaskMode::Fiber ? "fibers" : "threads",
                static_cast<long long>(totals.transactions.load()), static_cast<long long>(totals.grants.load()),
                static_cast<long long>(totals.deadlocks.load()), run_ms);
    EXPECT_EQ(model.violations, 0);
    EXPECT_EQ(model.false_deadlocks, 0);
    // Every cycle found had exactly one victim, and every 286 came from a cycle.
    EXPECT_EQ(model.cycles, model.victims);
    EXPECT_EQ(static_cast<int64_t>(model.victims), totals.deadlocks.load());
    EXPECT_EQ(totals.unexpected.load(), 0);
    EXPECT_GT(totals.grants.load(), 0);
    EXPECT_GT(totals.deadlocks.load(), 0);
  });
}

}  // namespace
