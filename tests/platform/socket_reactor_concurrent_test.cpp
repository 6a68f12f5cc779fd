// The socket reactor: a read armed again from its own readiness neither loses bytes nor
// runs twice for one arming; a readiness nobody armed waits for the next arming (from any
// thread) and is then delivered exactly once; a write armed beside a waiting read fires once;
// after forget and quiesce a watch's ready() never runs again. Each holds both when the loop
// thread runs every turn and when the idle takers of a completion port run them. With a
// port, the taker that reads a readiness also runs the work it queued, and readiness is
// still read while every taker is busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "platform/completion_port.h"
#include "common/loopback_socket_pair.h"
#include "platform/socket_io.h"

namespace socket_reactor_concurrent_test {

using Clock = std::chrono::steady_clock;

using Pair = rowan_test::LoopbackSocketPair;

// Who runs the reactor's turns.
enum class Turns { kLoopThread, kPortTakers };

// Work queued on a port: runs a function on the taker that took it.
struct Job : PlatPortEntry {
  std::function<void()> run;
};

struct Reactor {
  PlatReactor* reactor = plat_reactor_create();
  PlatCompletionPort port;
  std::thread thread;
  std::vector<std::thread> takers;
  std::atomic<bool> ending{false};
  explicit Reactor(Turns turns = Turns::kLoopThread, int taker_count = 3, int concurrency = 2) {
    EXPECT_NE(reactor, nullptr);
    if (turns == Turns::kPortTakers) {
      port.init(concurrency, true, false);
      plat_reactor_serve_port(reactor, &port, nullptr);
      for (int i = 0; i < taker_count; ++i) {
        takers.emplace_back([this] {
          while (!ending.load()) {
            if (PlatPortEntry* e = port.get(20)) static_cast<Job*>(e)->run();
          }
        });
      }
    }
    thread = std::thread([this] { plat_reactor_run(reactor); });
  }
  ~Reactor() {
    plat_reactor_stop(reactor);
    thread.join();
    ending.store(true);
    for (std::thread& t : takers) t.join();
    plat_reactor_destroy(reactor);
  }
};

class SocketReactorTurns : public ::testing::TestWithParam<Turns> {};

bool wait_until(const std::function<bool()>& done, int milliseconds = 10000) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Counts its calls; a call that no arming asked for is counted apart.
struct CountingWatch : PlatWatch {
  PlatReactor* reactor = nullptr;
  std::atomic<bool> read_armed{false};
  std::atomic<bool> write_armed{false};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> unasked{0};
  std::atomic<bool> gone{false};
  std::atomic<int> after_gone{0};
  std::atomic<uint32_t> bytes{0};
  // What ready() does with a readiness: read at most `chunk` bytes (0: nothing), arm again.
  uint32_t chunk = 0;
  bool rearm = false;
  std::vector<uint8_t> received;

  void arm_read() {
    read_armed.store(true);
    plat_reactor_arm(reactor, this, true, false);
  }
  void arm_write() {
    write_armed.store(true);
    plat_reactor_arm(reactor, this, false, true);
  }
  void ready(bool readable, bool writable) override {
    if (gone.load()) after_gone.fetch_add(1);
    if (writable) {
      if (!write_armed.exchange(false)) unasked.fetch_add(1);
      writes.fetch_add(1);
    }
    if (!readable) return;
    if (!read_armed.exchange(false)) unasked.fetch_add(1);
    if (chunk != 0) {
      uint8_t buffer[64];
      const int32_t got = plat_recv(fd, buffer, chunk);
      if (got > 0) {
        received.insert(received.end(), buffer, buffer + got);
        bytes.fetch_add(static_cast<uint32_t>(got));
      }
    }
    reads.fetch_add(1);
    if (rearm && !gone.load()) arm_read();
  }
};

// Small reads armed again from ready(): every byte arrives once and in order although the
// socket still holds data when the read is armed again (no new arrival announces it).
TEST_P(SocketReactorTurns, ReadArmedAgainFromItsReadinessLosesNothing) {
  Reactor r(GetParam());
  Pair pair;
  CountingWatch watch;
  watch.fd = pair.server;
  watch.reactor = r.reactor;
  watch.chunk = 7;
  watch.rearm = true;
  ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
  watch.arm_read();
  constexpr uint32_t TOTAL = 48 * 1024;
  std::vector<uint8_t> sent(TOTAL);
  std::mt19937 random(7);
  for (uint8_t& b : sent) b = static_cast<uint8_t>(random());
  std::thread writer([&] {
    uint32_t done = 0;
    while (done < TOTAL) {
      const uint32_t n = std::min<uint32_t>(TOTAL - done, 1 + random() % 3000);
      ASSERT_EQ(plat_send(pair.client, sent.data() + done, n), static_cast<int32_t>(n));
      done += n;
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
  });
  writer.join();
  EXPECT_TRUE(wait_until([&] { return watch.bytes.load() >= TOTAL; }));
  plat_reactor_forget(r.reactor, &watch);
  plat_reactor_quiesce(r.reactor);
  EXPECT_EQ(watch.received, sent);
  EXPECT_EQ(watch.unasked.load(), 0);
}

// A readiness that came while no read was armed is kept for the next arming, which may come
// from another thread, and then gives exactly one ready(): the data never stops being there,
// so a lost wake-up would hang and a level readiness delivered unarmed would count twice.
TEST_P(SocketReactorTurns, ReadinessNobodyArmedWaitsForTheNextArming) {
  Reactor r(GetParam());
  Pair pair;
  CountingWatch watch;
  watch.fd = pair.server;
  watch.reactor = r.reactor;
  ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
  const uint8_t byte = 1;
  ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
  for (int round = 1; round <= 40; ++round) {
    if (round % 3 == 0) {
      ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);  // more arrives while unarmed
    }
    watch.arm_read();
    ASSERT_TRUE(wait_until([&] { return watch.reads.load() == round; })) << "round " << round;
    if (round % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(watch.reads.load(), round);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(watch.reads.load(), 40);
  EXPECT_EQ(watch.unasked.load(), 0);
  plat_reactor_forget(r.reactor, &watch);
  plat_reactor_quiesce(r.reactor);
}

// A write armed while a read waits fires once; the read still fires when data comes; after
// the peer hangs up an unarmed watch is not called.
TEST_P(SocketReactorTurns, WriteBesideAWaitingReadFiresOnce) {
  Reactor r(GetParam());
  Pair pair;
  CountingWatch watch;
  watch.fd = pair.server;
  watch.reactor = r.reactor;
  watch.chunk = 64;
  ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
  watch.arm_read();
  std::vector<uint8_t> block(65536, 0x5a);
  // Fill the server's send side so that the write has to wait for the peer.
  while (plat_send(pair.server, block.data(), static_cast<uint32_t>(block.size())) > 0) {
  }
  watch.arm_write();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(watch.writes.load(), 0);
  std::vector<uint8_t> sink(1 << 20);
  while (plat_socket_wait(pair.client, false, 100)) {
    if (::recv(pair.client, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
  ASSERT_TRUE(wait_until([&] { return watch.writes.load() == 1; }));
  EXPECT_EQ(watch.reads.load(), 0);
  const uint8_t byte = 2;
  ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
  ASSERT_TRUE(wait_until([&] { return watch.reads.load() == 1; }));
  ::shutdown(pair.client, SHUT_RDWR);
  plat_socket_shutdown(pair.server);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(watch.writes.load(), 1);
  EXPECT_EQ(watch.reads.load(), 1);
  EXPECT_EQ(watch.unasked.load(), 0);
  plat_reactor_forget(r.reactor, &watch);
  plat_reactor_quiesce(r.reactor);
}

// Forget and quiesce while the watch keeps arming itself on streaming data: once quiesce
// answers, ready() never runs again, whatever the last re-arming raced with.
TEST_P(SocketReactorTurns, ForgetWhileReadsStreamEndsTheCalls) {
  Reactor r(GetParam());
  for (int round = 0; round < 50; ++round) {
    Pair pair;
    CountingWatch watch;
    watch.fd = pair.server;
    watch.reactor = r.reactor;
    watch.chunk = 16;
    watch.rearm = true;
    ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
    watch.arm_read();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const uint8_t bytes[32] = {};
      while (!stop.load() && plat_send(pair.client, bytes, sizeof bytes) > 0) std::this_thread::yield();
    });
    ASSERT_TRUE(wait_until([&] { return watch.reads.load() > round % 5; }));
    plat_reactor_forget(r.reactor, &watch);
    plat_reactor_quiesce(r.reactor);
    watch.gone.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.store(true);
    ::shutdown(pair.client, SHUT_RDWR);
    writer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(watch.after_gone.load(), 0) << "round " << round;
    EXPECT_EQ(watch.unasked.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SocketReactorConcurrent, SocketReactorTurns,
                         ::testing::Values(Turns::kLoopThread, Turns::kPortTakers),
                         [](const ::testing::TestParamInfo<Turns>& info) {
                           return info.param == Turns::kLoopThread ? "LoopThread" : "PortTakers";
                         });

// A watch that reads one byte per readiness and queues a job for it on the port.
struct JobWatch : PlatWatch {
  PlatReactor* reactor = nullptr;
  PlatCompletionPort* port = nullptr;
  Job job;
  std::atomic<std::thread::id> read_on{};
  std::atomic<std::thread::id> ran_on{};
  std::atomic<int> jobs{0};
  void ready(bool readable, bool /*writable*/) override {
    if (!readable) return;
    uint8_t byte = 0;
    if (plat_recv(fd, &byte, 1) != 1) return;
    read_on.store(std::this_thread::get_id());
    port->post(&job, 1, 0);
  }
};

// The taker that reads a request runs it: no other thread is woken for it. Before, the
// loop thread read every request and a taker ran it, so no round had both on one thread.
TEST(SocketReactorConcurrent, TheTakerThatReadsARequestRunsIt) {
  Reactor r(Turns::kPortTakers);
  Pair pair;
  JobWatch watch;
  watch.fd = pair.server;
  watch.reactor = r.reactor;
  watch.port = &r.port;
  watch.job.run = [&] {
    watch.ran_on.store(std::this_thread::get_id());
    watch.jobs.fetch_add(1);
    plat_reactor_arm(watch.reactor, &watch, true, false);
  };
  ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
  plat_reactor_arm(r.reactor, &watch, true, false);
  constexpr int ROUNDS = 200;
  int same = 0;
  for (int round = 1; round <= ROUNDS; ++round) {
    const uint8_t byte = 1;
    ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
    ASSERT_TRUE(wait_until([&] { return watch.jobs.load() == round; })) << "round " << round;
    if (watch.read_on.load() == watch.ran_on.load()) ++same;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  plat_reactor_forget(r.reactor, &watch);
  plat_reactor_quiesce(r.reactor);
  // A spinning taker may take a job now and then; most rounds stay on one thread.
  EXPECT_GE(same, ROUNDS * 8 / 10);
}

// While every taker is busy with long work and nothing is posted, readiness is still read
// (the loop thread stands in), and the takers get the turn back afterwards.
TEST(SocketReactorConcurrent, ReadinessIsReadWhileEveryTakerIsBusy) {
  Reactor r(Turns::kPortTakers, 2, 2);
  Pair pair;
  JobWatch watch;
  watch.fd = pair.server;
  watch.reactor = r.reactor;
  watch.port = &r.port;
  std::atomic<bool> release{false};
  std::atomic<int> busy{0};
  watch.job.run = [&] {
    watch.ran_on.store(std::this_thread::get_id());
    watch.jobs.fetch_add(1);
    plat_reactor_arm(watch.reactor, &watch, true, false);
  };
  ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
  plat_reactor_arm(r.reactor, &watch, true, false);
  // One request first, so that a taker has read and left with work.
  const uint8_t byte = 1;
  ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
  ASSERT_TRUE(wait_until([&] { return watch.jobs.load() == 1; }));
  Job hold[2];
  for (Job& j : hold) {
    j.run = [&] {
      busy.fetch_add(1);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    r.port.post(&j, 1, 0);
  }
  ASSERT_TRUE(wait_until([&] { return busy.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  watch.read_on.store(std::thread::id());
  ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
  // Read within a few vacancy periods, though no taker can run the job yet (the limit only
  // tells a hang from a slow machine).
  EXPECT_TRUE(wait_until([&] { return watch.read_on.load() != std::thread::id(); }));
  EXPECT_EQ(watch.read_on.load(), r.thread.get_id());
  EXPECT_EQ(watch.jobs.load(), 1);
  release.store(true);
  ASSERT_TRUE(wait_until([&] { return watch.jobs.load() == 2; }));
  // The takers get the turn back: a later request is read by one of them. The loop thread
  // may still stand in for a few while the takers are slow to be scheduled.
  bool taker_read = false;
  for (int round = 3; round <= 400 && !taker_read; ++round) {
    ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
    ASSERT_TRUE(wait_until([&] { return watch.jobs.load() == round; })) << "round " << round;
    taker_read = watch.read_on.load() != r.thread.get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(taker_read);
  plat_reactor_forget(r.reactor, &watch);
  plat_reactor_quiesce(r.reactor);
}

// How the only taker left the turn before it went busy.
enum class Leaving {
  kTimedOut,     // its wait for work ran out during the turn with nothing read
  kReadRequest,  // it read a request and left to run it
  kKickedByPost  // work posted from another thread ended its turn and it took that work
};

// However the last idle taker left the turn, once it is busy the turn is vacant and the
// loop thread must read the next readiness. A taker whose turn ended with nothing read
// used to leave the loop thread asleep without a limit: nothing read the socket until the
// taker came back (a server whose workers all run long statements read no cancel).
class SocketReactorLeaving : public ::testing::TestWithParam<Leaving> {};

TEST_P(SocketReactorLeaving, ConcurrentReadinessIsReadOnceTheLastTakerIsBusy) {
  const Leaving leaving = GetParam();
  Reactor r(Turns::kPortTakers, 0, 1);
  Pair pair;
  JobWatch watch;
  watch.fd = pair.server;
  watch.reactor = r.reactor;
  watch.port = &r.port;
  std::atomic<bool> hold_next{leaving == Leaving::kReadRequest};
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  auto hold = [&] {
    holding.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  watch.job.run = [&] {
    watch.ran_on.store(std::this_thread::get_id());
    watch.jobs.fetch_add(1);
    plat_reactor_arm(watch.reactor, &watch, true, false);
    if (hold_next.exchange(false)) hold();
  };
  ASSERT_TRUE(plat_reactor_watch(r.reactor, &watch));
  plat_reactor_arm(r.reactor, &watch, true, false);
  Job blocker;
  blocker.run = hold;

  std::atomic<bool> ending{false};
  std::thread taker([&] {
    if (leaving == Leaving::kTimedOut) {
      // One wait that runs out with nothing read, then busy elsewhere.
      EXPECT_EQ(r.port.get(60), nullptr);
      hold();
    }
    while (!ending.load()) {
      if (PlatPortEntry* e = r.port.get(20)) static_cast<Job*>(e)->run();
    }
  });
  const uint8_t byte = 1;
  if (leaving == Leaving::kReadRequest) {
    ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
  } else if (leaving == Leaving::kKickedByPost) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    r.port.post(&blocker, 1, 0);
  }
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  const int before = watch.jobs.load();
  // The loop thread looked a whole period at a taker holding the turn in most rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  watch.read_on.store(std::thread::id());
  ASSERT_EQ(plat_send(pair.client, &byte, 1), 1);
  EXPECT_TRUE(wait_until([&] { return watch.read_on.load() != std::thread::id(); }));
  EXPECT_EQ(watch.read_on.load(), r.thread.get_id());
  EXPECT_EQ(watch.jobs.load(), before);  // queued: the only taker is busy
  release.store(true);
  EXPECT_TRUE(wait_until([&] { return watch.jobs.load() == before + 1; }));
  ending.store(true);
  taker.join();
  plat_reactor_forget(r.reactor, &watch);
  plat_reactor_quiesce(r.reactor);
}

INSTANTIATE_TEST_SUITE_P(SocketReactorConcurrent, SocketReactorLeaving,
                         ::testing::Values(Leaving::kTimedOut, Leaving::kReadRequest, Leaving::kKickedByPost),
                         [](const ::testing::TestParamInfo<Leaving>& info) {
                           switch (info.param) {
                             case Leaving::kTimedOut: return "TimedOut";
                             case Leaving::kReadRequest: return "ReadRequest";
                             default: return "KickedByPost";
                           }
                         });

}  // namespace socket_reactor_concurrent_test
