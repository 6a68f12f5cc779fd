// The socket reactor: a read armed again from its own readiness neither loses bytes nor
// runs twice for one arming; a readiness nobody armed waits for the next arming (from any
// thread) and is then delivered exactly once; a write armed beside a waiting read fires once;
// after forget and quiesce a watch's ready() never runs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "platform/socket_io.h"

namespace socket_reactor_concurrent_test {

using Clock = std::chrono::steady_clock;

// A connected loopback pair: `server` is non-blocking (the watched end), `client` blocking.
struct Pair {
  int server = -1;
  int client = -1;
  Pair() {
    sockaddr_storage address{};
    socklen_t length = 0;
    EXPECT_TRUE(plat_parse_address("127.0.0.1:0", &address, &length));
    int listener = -1;
    uint16_t port = 0;
    EXPECT_EQ(plat_tcp_listen(&address, length, &listener, &port), 0);
    plat_address_set_port(&address, port);
    EXPECT_EQ(plat_tcp_connect(&address, length, &client, false), 0);
    sockaddr_storage peer{};
    sockaddr_storage local{};
    EXPECT_TRUE(plat_socket_wait(listener, false, 5000));
    EXPECT_EQ(plat_tcp_accept(listener, &server, &peer, &local), 0);
    plat_socket_close(listener);
  }
  ~Pair() {
    plat_socket_close(server);
    plat_socket_close(client);
  }
};

struct Reactor {
  PlatReactor* reactor = plat_reactor_create();
  std::thread thread;
  Reactor() {
    EXPECT_NE(reactor, nullptr);
    thread = std::thread([this] { plat_reactor_run(reactor); });
  }
  ~Reactor() {
    plat_reactor_stop(reactor);
    thread.join();
    plat_reactor_destroy(reactor);
  }
};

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
TEST(SocketReactorConcurrent, ReadArmedAgainFromItsReadinessLosesNothing) {
  Reactor r;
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
TEST(SocketReactorConcurrent, ReadinessNobodyArmedWaitsForTheNextArming) {
  Reactor r;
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
TEST(SocketReactorConcurrent, WriteBesideAWaitingReadFiresOnce) {
  Reactor r;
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
TEST(SocketReactorConcurrent, ForgetWhileReadsStreamEndsTheCalls) {
  Reactor r;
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

}  // namespace socket_reactor_concurrent_test
