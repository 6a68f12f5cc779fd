// How soon the work a blocked network turn owes gets done (fiber mode, four workers, the
// engine's own periodic looks):
// - BlockedTurnWakeToLock: a callback of a worker's network turn wakes a fiber that holds a
//   lock, then takes that lock; the time from the wake until the callback holds the lock
//   (the fiber's wake was queued by the turn and must go to a sleeping worker).
// - TimedWaitWhileDutyHoldersTurnBlocks: three workers run long tasks, the fourth holds the
//   time-out duty and the network turn, whose callback blocks for BLOCK_MS; a freed worker
//   must take the duty over. The length of a fiber's 50 ms timed wait started meanwhile.
// - BlockedPollTurnEntryTaken: the completion port alone, two takers, one running a poll
//   turn that posts an entry, says that it blocks and blocks; the time from the post until
//   the sleeping taker took the entry.
// Each prints the median, the 90th percentile and the largest of its rounds (counters, ms);
// "Time" is the mean. Without the hand-overs the first waits for a sleeper's look (100 to
// 200 ms), the second and third for the end of the block. Nothing is checked here: the unit
// tests (network_turn_concurrent_test.cpp, completion_port_concurrent_test.cpp) check that
// the work is done while the turn blocks, with the looks lengthened.
// Run: `taskset -c 2-7 build/release/bench/bench_network_turn` (note the machine's load).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/completion_port.h"
#include "platform/socket_io.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t WORKERS = 4;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Sleeps the calling thread until `done` holds or `limit_ms` passes; false then.
template <class Done>
bool wait_up_to(int64_t limit_ms, Done done) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

void report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) {
    state.SkipWithError("no round was measured");
    return;
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
  state.counters["max_ms"] = samples.back();
  state.counters["rounds"] = static_cast<double>(samples.size());
}

// A fiber task of the package running `body`; never freed (a fiber parks for ever after
// its routine, its context with it).
struct FiberTask : TaskContext {
  std::function<void()> body;
  std::atomic<ThreadRecord*> record{nullptr};
  std::atomic<bool> done{false};
};

FiberTask* spawn(std::function<void()> body) {
  auto* task = new FiberTask();
  task->body = std::move(body);
  thr_create(
      [](void* value) {
        auto* t = static_cast<FiberTask*>(static_cast<TaskContext*>(value));
        t->record.store(thr_current());
        t->body();
        t->done.store(true, std::memory_order_release);
      },
      static_cast<TaskContext*>(task), 0);
  return task;
}

// A connected pair of local stream sockets; `server` (the watched end) non-blocking.
struct SocketPair {
  int server = -1;
  int client = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    server = fds[0];
    client = fds[1];
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
};

// A reactor whose turns the package's idle workers run.
struct WorkerReactor {
  PlatReactor* reactor = plat_reactor_create();
  std::thread loop;
  WorkerReactor() {
    thr_workers_serve_reactor(reactor);
    loop = std::thread([this] { plat_reactor_run(reactor); });
  }
  ~WorkerReactor() {
    plat_reactor_stop(reactor);
    loop.join();
    plat_reactor_destroy(reactor);
  }
};

// Reads one byte per readiness and runs `on_read` in the turn that read it.
struct CallbackWatch : PlatWatch {
  std::function<void()> on_read;
  std::atomic<int> calls{0};
  void ready(bool readable, bool /*writable*/) override {
    if (!readable) return;
    uint8_t byte = 0;
    if (plat_recv(fd, &byte, 1) != 1) return;
    on_read();
    calls.fetch_add(1);
  }
};

// A reactor served by the package's workers, watching the server end of a socket pair;
// `watching` is false when the watch could not be set up. The watch is forgotten, and the
// reactor quiet, before the pair closes and the reactor stops.
struct WatchedPair {
  WorkerReactor r;
  SocketPair pair;
  CallbackWatch watch;
  bool watching = false;
  WatchedPair() {
    watch.fd = pair.server;
    watching = pair.server >= 0 && plat_reactor_watch(r.reactor, &watch);
  }
  ~WatchedPair() {
    if (!watching) return;
    plat_reactor_forget(r.reactor, &watch);
    plat_reactor_quiesce(r.reactor);
  }
  WatchedPair(const WatchedPair&) = delete;
  WatchedPair& operator=(const WatchedPair&) = delete;

  // Arms the watch and sends one byte.
  bool send_one() {
    plat_reactor_arm(r.reactor, &watch, true, false);
    const uint8_t byte = 1;
    return plat_send(pair.client, &byte, 1) == 1;
  }
  // Sends one byte and waits until the watch's callback has run for it.
  bool read_one() {
    const int before = watch.calls.load();
    return send_one() && wait_up_to(10000, [&] { return watch.calls.load() > before; });
  }
};

void BM_BlockedTurnWakeToLock(benchmark::State& state) {
  std::vector<double> samples;
  bench::on_os_task(WORKERS, [&] {
    WatchedPair w;
    if (!w.watching) {
      state.SkipWithError("no watch");
      return;
    }
    QueueLock lock;
    for (auto _ : state) {
      FiberTask* holder = spawn([&] {
        lock_acquire(&lock);
        thr_current()->wait(WAKE_SIGNAL);
        lock_release(&lock);
      });
      wait_up_to(10000, [&] {
        ThreadRecord* h = holder->record.load();
        return h != nullptr && (h->awaited_reasons() & WAKE_SIGNAL) != 0;
      });
      // Idle again: every other worker has gone back to sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      double took = -1;
      w.watch.on_read = [&] {
        ThreadRecord* h = holder->record.load();
        if (thr_current() == nullptr) {  // the loop thread stood in: not measured
          h->wake(WAKE_SIGNAL);
          return;
        }
        const auto start = Clock::now();
        h->wake(WAKE_SIGNAL);
        lock_acquire(&lock);
        took = ms_between(start, Clock::now());
        lock_release(&lock);
      };
      if (!w.read_one() || !wait_up_to(10000, [&] { return holder->done.load(); })) {
        state.SkipWithError("a round did not end");
        break;
      }
      state.SetIterationTime(std::max(took, 0.0) / 1000);
      if (took >= 0) samples.push_back(took);
    }
  });
  report(state, samples);
}
BENCHMARK(BM_BlockedTurnWakeToLock)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TimedWaitWhileDutyHoldersTurnBlocks(benchmark::State& state) {
  constexpr int HOGS = static_cast<int>(WORKERS) - 1;
  constexpr uint32_t TIMED_WAIT_MS = 50;
  constexpr int64_t BLOCK_MS = 1000;
  std::vector<double> samples;
  bench::on_os_task(WORKERS, [&] {
    WatchedPair w;
    if (!w.watching) {
      state.SkipWithError("no watch");
      return;
    }
    for (auto _ : state) {
      std::atomic<int> hogging{0};
      std::atomic<int> released{0};
      std::vector<FiberTask*> hogs;
      for (int i = 0; i < HOGS; ++i) {
        hogs.push_back(spawn([&, i] {
          hogging.fetch_add(1);
          // Holds its worker: no switch, an operating-system sleep.
          while (released.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
      }
      wait_up_to(10000, [&] { return hogging.load() == HOGS; });
      // The free worker takes the duty at its next look.
      wait_up_to(10000, [&] { return g_timeout_poll_ms.load() == -1; });
      QueueLock lock;
      lock_acquire(&lock);
      std::atomic<bool> had_duty{false};
      std::atomic<bool> blocking{false};
      w.watch.on_read = [&] {
        if (thr_current() == nullptr) return;  // the loop thread stood in: not measured
        had_duty.store(test_thr_worker_holds_duty());
        blocking.store(true);
        lock_acquire(&lock);
        lock_release(&lock);
      };
      const int calls_before = w.watch.calls.load();
      w.send_one();
      wait_up_to(10000, [&] { return blocking.load() || w.watch.calls.load() > calls_before; });
      std::atomic<double> waited{-1};
      FiberTask* waiter = spawn([&] {
        const auto start = Clock::now();
        thr_current()->wait_until(WAKE_SIGNAL, thr_tick() + TIMED_WAIT_MS);
        waited.store(ms_between(start, Clock::now()));
      });
      released.store(1);  // one worker free again
      wait_up_to(BLOCK_MS, [&] { return waited.load() >= 0; });
      lock_release(&lock);
      released.store(HOGS);
      const bool ended = wait_up_to(10000, [&] {
        return w.watch.calls.load() > calls_before && waiter->done.load() &&
               std::all_of(hogs.begin(), hogs.end(), [](FiberTask* t) { return t->done.load(); });
      });
      if (!ended) {
        state.SkipWithError("a round did not end");
        break;
      }
      const bool measured = blocking.load() && had_duty.load();
      state.SetIterationTime(measured ? waited.load() / 1000 : 0);
      if (measured) samples.push_back(waited.load());
    }
  });
  report(state, samples);
}
BENCHMARK(BM_TimedWaitWhileDutyHoldersTurnBlocks)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A poll turn that, once armed, posts an entry, says that it blocks and blocks until the
// entry was taken (at most BLOCK_MS).
struct BlockingPoller {
  static constexpr int64_t BLOCK_MS = 1000;
  PlatCompletionPort* port = nullptr;
  PlatPortEntry entry;
  std::mutex lock;
  std::condition_variable changed;
  bool kicked = false;  // under lock
  bool armed = false;   // under lock
  std::atomic<bool> polling{false};
  std::atomic<bool> taken{false};
  std::atomic<bool> turn_ended{false};
  Clock::time_point posted;

  static bool poll(void* context, int32_t timeout_ms) {
    auto* self = static_cast<BlockingPoller*>(context);
    self->polling.store(true);
    std::unique_lock<std::mutex> guard(self->lock);
    const auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 60000 : timeout_ms);
    self->changed.wait_for(guard, limit, [&] { return self->kicked || self->armed; });
    self->kicked = false;
    const bool armed = self->armed;
    self->armed = false;
    guard.unlock();
    self->polling.store(false);
    if (!armed) return true;
    self->posted = Clock::now();
    self->port->post(&self->entry, 0, 0);
    self->port->poll_turn_blocks();
    wait_up_to(BLOCK_MS, [&] { return self->taken.load(); });
    self->turn_ended.store(true);
    return true;
  }
  static void kick(void* context) {
    auto* self = static_cast<BlockingPoller*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->kicked = true;
    self->changed.notify_all();
  }
  static bool vacant(void*) { return false; }
  static void stand_in(void*) {}
};

void BM_BlockedPollTurnEntryTaken(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    PlatCompletionPort port;
    port.init(4, true, false);
    BlockingPoller poller;
    poller.port = &port;
    PlatPortPoller hooks;
    hooks.poll = BlockingPoller::poll;
    hooks.kick = BlockingPoller::kick;
    hooks.vacant = BlockingPoller::vacant;
    hooks.stand_in = BlockingPoller::stand_in;
    hooks.context = &poller;
    port.set_poller(&hooks);
    PlatPortEntry stop[2];
    std::atomic<double> took{-1};
    std::vector<std::thread> takers;
    for (int t = 0; t < 2; ++t) {
      takers.emplace_back([&] {
        for (;;) {
          PlatPortEntry* e = port.get(-1);
          if (e == &poller.entry) {
            took.store(ms_between(poller.posted, Clock::now()));
            poller.taken.store(true);
          }
          if (e == &stop[0] || e == &stop[1]) return;
        }
      });
    }
    wait_up_to(10000, [&] { return port.test_sleeping_takers() == 1 && poller.polling.load(); });
    {
      std::lock_guard<std::mutex> guard(poller.lock);
      poller.armed = true;
      poller.changed.notify_all();
    }
    wait_up_to(10000, [&] { return poller.turn_ended.load() && took.load() >= 0; });
    port.post(&stop[0], 0, 0);
    port.post(&stop[1], 0, 0);
    for (std::thread& t : takers) t.join();
    port.set_poller(nullptr);
    state.SetIterationTime(std::max(took.load(), 0.0) / 1000);
    if (took.load() >= 0) samples.push_back(took.load());
  }
  report(state, samples);
}
BENCHMARK(BM_BlockedPollTurnEntryTaken)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
