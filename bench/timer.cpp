// Timer arm + cancel with the timer task running, beside arming and disarming a kernel
// timerfd. Two cases: the new due time is later than the time the timer task sleeps until
// (no wake, the common case of periodic timers), and earlier (every arm wakes the task).
#include <sys/timerfd.h>
#include <unistd.h>

#include "bench_support.h"
#include "runtime/timer.h"
#include "runtime/timer_internal.h"

namespace {

constexpr uint32_t WORKERS = 4;

class IdleTimer : public Timer {
 public:
  void expire() override {
    ++expiries;
    timer_callback_done(this);
  }
  std::atomic<int> expiries{0};
};

// Starts the timer task once and keeps a sentinel timer armed 10 minutes ahead, so that
// the task sleeps until then.
void start_timer_service() {
  static bool started = false;
  if (started) return;
  started = true;
  thr_start_task_thread(timer_thread_main, 16384, sizeof(TaskContext));
  for (;;) {
    lock_acquire(&g_timer_lock);
    const bool running = g_timer_task_running != 0;
    lock_release(&g_timer_lock);
    if (running) break;
    thr_yield();
  }
  // Timers close in their destructor, which needs a task: these are never destroyed.
  static IdleTimer& sentinel = *new IdleTimer;
  timer_arm(&sentinel, 600000);
}

void arm_cancel(benchmark::State& state, int32_t ms) {
  bench::on_os_task(WORKERS, [&state, ms] {
    start_timer_service();
    static IdleTimer& timer = *new IdleTimer;
    for (auto _ : state) {
      timer_arm(&timer, ms);
      timer_cancel(&timer);
    }
    lock_acquire(&g_timer_lock);
    const bool ok = timer.armed == 0 && timer.expiries.load() == 0;
    lock_release(&g_timer_lock);
    if (!ok) state.SkipWithError("timer left armed or fired");
  });
}

void BM_TimerArmCancel(benchmark::State& state) { arm_cancel(state, 1200000); }
BENCHMARK(BM_TimerArmCancel);

void BM_TimerArmCancelWakingTheTask(benchmark::State& state) { arm_cancel(state, 300000); }
BENCHMARK(BM_TimerArmCancelWakingTheTask);

void BM_TimerfdArmDisarm(benchmark::State& state) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec arm{};
  arm.it_value.tv_sec = 1200;
  itimerspec disarm{};
  for (auto _ : state) {
    timerfd_settime(fd, 0, &arm, nullptr);
    timerfd_settime(fd, 0, &disarm, nullptr);
  }
  itimerspec left{};
  timerfd_gettime(fd, &left);
  if (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0) state.SkipWithError("timerfd left armed");
  close(fd);
}
BENCHMARK(BM_TimerfdArmDisarm);

}  // namespace
