// Round trips of 64-byte native packets over loopback TCP through the TCP/IP link and the
// protocol session (tcp_link, session_stream, the packet pools and the communication
// manager), beside a minimal epoll echo server written here: the floor of this machine.
//
// Rowan's side is a communication manager over the communication tests' callbacks with a
// TCP/IP link on 127.0.0.1 and an ephemeral port. Each accepted session gets an answering
// owner: when a message arrives (event 1) it reads the request's item through the session's
// reading primitives and writes an answer of the same size (one item holding the request's
// data) through the session's send path, on the thread that completed the read (the link's
// reactor). No SQL engine, no task hand-off: what is measured is the link and the session.
//
// The echo server: one thread, one epoll set, level-triggered, reads what a socket has and
// writes it back.
//
// Clients: at 1 connection one blocking client sends a packet and waits for its answer
// (the time per iteration is the round trip). At 64 connections one client thread sends a
// packet on every connection, then collects every answer (epoll), each iteration 64 round
// trips in flight (items_per_second is the throughput). Every answer is checked: its
// length, type, end-of-message status and the request's sequence number.
//
// Run it pinned off the cores other work uses, e.g. `taskset -c 2-7 bench_link_ping_pong`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/comm_test_support.h"
#include "comm/stream_items.h"
#include "comm/tcp_link.h"
#include "runtime/task_harness.h"

namespace {

constexpr size_t PACKET_BYTES = 64;
constexpr uint8_t REQUEST_ITEM = 42;
constexpr uint8_t ANSWER_ITEM = 43;
constexpr int MANY = 64;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "link_ping_pong: %s (errno %d)\n", what, errno);
  for (const commtest::Line& line : commtest::take_lines()) std::fprintf(stderr, "  server: %s\n", line.text.c_str());
  std::abort();
}

// ---- The client side ---------------------------------------------------------------------

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n <= 0) die("send");
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

void read_all(int fd, uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = recv(fd, bytes, length, 0);
    if (n <= 0) die("recv");
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

// A 64-byte data packet: header (type 24, end of message, length), one item whose data
// starts with the sequence number.
void build_request(uint8_t* packet, uint32_t sequence) {
  std::memset(packet, 0, PACKET_BYTES);
  packet[0] = PACKET_TYPE_DATA;
  packet[1] = PACKET_STATUS_END_OF_MESSAGE;
  packet[2] = 0;
  packet[3] = PACKET_BYTES;
  packet[4] = static_cast<uint8_t>(PACKET_BYTES - 5);  // item length byte: the code and 58 data bytes
  packet[5] = REQUEST_ITEM;
  std::memcpy(packet + 6, &sequence, sizeof sequence);
}

// The answer: the same shape; the echo server's is the request itself, Rowan's carries the
// answer code. Anything else stops the run.
void check_answer(const uint8_t* answer, uint32_t sequence, uint8_t item_code) {
  uint32_t got = 0;
  std::memcpy(&got, answer + 6, sizeof got);
  if (answer[0] != PACKET_TYPE_DATA || (answer[1] & PACKET_STATUS_END_OF_MESSAGE) == 0 || answer[2] != 0 ||
      answer[3] != PACKET_BYTES || answer[5] != item_code || got != sequence) {
    die("a wrong answer");
  }
}

// The native connection request every Rowan connection starts with (scrambled as the
// communication tests' scrambler does).
std::vector<uint8_t> connect_request() { return commtest::scrambled(PACKET_TYPE_CONNECT, 0, {1, 0}); }

// One connection's round trip.
void round_trip(int fd, uint32_t sequence, uint8_t item_code) {
  uint8_t packet[PACKET_BYTES];
  build_request(packet, sequence);
  write_all(fd, packet, sizeof packet);
  read_all(fd, packet, sizeof packet);
  check_answer(packet, sequence, item_code);
}

// Sends one packet on every connection, then reads every answer as they come.
class ManyClient {
 public:
  explicit ManyClient(const std::vector<int>& fds) : fds_(fds), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) die("epoll_create1");
    for (size_t i = 0; i < fds_.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &event) != 0) die("epoll_ctl");
    }
    have_.resize(fds_.size());
    answers_.resize(fds_.size() * PACKET_BYTES);
  }
  ~ManyClient() { close(epoll_); }

  void round(uint32_t sequence, uint8_t item_code) {
    uint8_t packet[PACKET_BYTES];
    build_request(packet, sequence);
    for (int fd : fds_) write_all(fd, packet, sizeof packet);
    std::fill(have_.begin(), have_.end(), 0);
    size_t complete = 0;
    epoll_event events[MANY];
    while (complete < fds_.size()) {
      const int n = epoll_wait(epoll_, events, MANY, 10000);
      if (n <= 0) die("no answer within 10 s");
      for (int e = 0; e < n; ++e) {
        const size_t i = events[e].data.u64;
        uint8_t* at = answers_.data() + i * PACKET_BYTES;
        const ssize_t got = recv(fds_[i], at + have_[i], PACKET_BYTES - have_[i], MSG_DONTWAIT);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          die("recv");
        }
        have_[i] += static_cast<size_t>(got);
        if (have_[i] == PACKET_BYTES) {
          check_answer(at, sequence, item_code);
          ++complete;
        }
      }
    }
  }

 private:
  const std::vector<int>& fds_;
  int epoll_;
  std::vector<size_t> have_;
  std::vector<uint8_t> answers_;
};

// ---- The echo server ----------------------------------------------------------------------

class EchoServer {
 public:
  EchoServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 256) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("listen");
    }
    port = ntohs(address.sin_port);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe2");
    wake_ = wake_pipe_[0];
    add(listener_);
    add(wake_);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_.store(true);
    const uint8_t byte = 1;
    if (write(wake_pipe_[1], &byte, 1) != 1) die("wake");
    thread_.join();
    for (int fd : clients_) close(fd);
    close(listener_);
    close(epoll_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
  }
  uint16_t port = 0;

 private:
  void add(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
  }
  void run() {
    epoll_event events[128];
    uint8_t buffer[4096];
    while (!stop_.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epoll_, events, 128, -1);
      for (int e = 0; e < n; ++e) {
        const int fd = events[e].data.fd;
        if (fd == wake_) continue;
        if (fd == listener_) {
          for (;;) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) break;
            const int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            clients_.push_back(client);
            add(client);
          }
          continue;
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
          continue;
        }
        // Ping-pong: the client waits for the answer, so the socket takes it at once.
        if (send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) die("echo send");
      }
    }
  }

  int listener_ = -1;
  int epoll_ = -1;
  int wake_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

// ---- Rowan's side ---------------------------------------------------------------------------

// Answers each message of its session from the event that announces it.
class AnsweringOwner : public SessionOwner {
 public:
  void session_gone() override {}
  bool wait(int) override { return false; }  // a message is answered only once it is whole
  void set_session(SessionStream* s) override { session_ = s; }
  bool request_running() override { return false; }
  void deliver_event(int32_t code) override {
    if (code != SESSION_EVENT_REQUEST_DATA) return;
    int32_t status = 0;
    if (!stream_message_ready(session_, &status)) return;
    StreamItemRecord request;
    if (stream_get_item(session_, &request) != STREAM_OK || request.code != REQUEST_ITEM || request.data == nullptr) {
      die("the request item could not be read");
    }
    uint8_t* data = nullptr;
    if (stream_put_item(session_, ANSWER_ITEM, &data, request.length, 0) != 0) die("the answer could not be reserved");
    std::memcpy(data, request.data, request.length);
    if (!stream_message_read(session_, &status)) die("the request was longer than one item");
    if (stream_flush(session_) != 0) die("the answer could not be sent");
  }

 private:
  SessionStream* session_ = nullptr;
};

class AnsweringWorker : public CommStartupWorker {
 public:
  ~AnsweringWorker() override {
    for (AnsweringOwner* owner : owners_) delete owner;
  }
  SessionOwner* owner_for_session(CommOwnerWord) override {
    std::lock_guard<std::mutex> guard(lock_);
    owners_.push_back(new AnsweringOwner);
    ++sessions;
    changed_.notify_all();
    return owners_.back();
  }
  void wake() override {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
    changed_.notify_all();
  }
  // Waits for a wake or the pass interval; true to stop.
  bool wait_for_pass(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(5), [&] { return woken_ || stop.load(); });
    woken_ = false;
    return stop.load();
  }
  size_t session_count() {
    std::lock_guard<std::mutex> guard(lock_);
    return sessions;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<AnsweringOwner*> owners_;
  size_t sessions = 0;
  bool woken_ = false;
};

// The manager and its link live in a package task on their own thread (the link's reactor
// runs inside the package); that thread runs the manager's passes, as the server's
// communication service thread does, until the benchmark is over.
class RowanServer {
 public:
  RowanServer() {
    thread_ = std::thread([this] {
      run_in_one_task(TaskMode::Fiber, [this] { serve(); });
    });
    std::unique_lock<std::mutex> guard(lock_);
    ready_.wait(guard, [&] { return port != 0 || failed_; });
    if (failed_) die("the TCP/IP link did not start");
  }
  ~RowanServer() {
    stop_.store(true);
    worker_->wake();
    thread_.join();
    delete worker_;
  }
  // Waits until the link made `count` sessions.
  void await_sessions(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (worker_->session_count() < count) {
      if (std::chrono::steady_clock::now() > deadline) die("the sessions were not made");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  uint16_t port = 0;

 private:
  void serve() {
    worker_ = new AnsweringWorker;
    CommManager* manager = nullptr;
    bool ok = comm_manager_create(&manager, worker_, 0, commtest::test_callbacks(), 0) == 0;
    TcpLink* link = nullptr;
    if (ok) {
      ProtocolSettings defaults;
      comm_protocol_settings_defaults(&defaults);
      comm_set_protocol_settings(manager, &defaults);
      comm_set_packet_scrambler(commtest::test_scrambler());
      TcpLinkConfig config;
      std::snprintf(config.addresses[0], sizeof config.addresses[0], "127.0.0.1");
      config.address_count = 1;
      config.ports[0] = 0;
      config.port_count = 1;
      uint32_t status = LINK_CONSTRUCT_PENDING;
      link = tcp_link_create(worker_, manager, "rowan_bench", config, &status);
      ok = link != nullptr && link->start(manager->pools->default_pool, 0) == LINK_DONE;
      if (ok) {
        CommLockGuard guard(&manager->core.links.lock);
        list_insert_before(&manager->core.links.links, link);
      } else {
        delete link;
      }
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (ok) {
        port = link->port;
      } else {
        failed_ = true;
      }
      ready_.notify_all();
    }
    if (!ok) return;
    while (!worker_->wait_for_pass(stop_)) {
      while (comm_run_timers(manager) != 0) {
      }
    }
    // As the server's slots do when their connections end: release every session, then the
    // manager drains and deletes the link.
    for (;;) {
      SessionStream* session = nullptr;
      {
        CommLockGuard guard(&manager->core.lock);
        if (list_is_empty(&manager->core.active_sessions)) break;
        session = static_cast<SessionStream*>(manager->core.active_sessions.next);
      }
      comm_session_release(session);
    }
    comm_manager_destroy(manager, false);  // the worker outlives the serving thread
    comm_set_packet_scrambler(nullptr);
  }

  std::thread thread_;
  std::mutex lock_;
  std::condition_variable ready_;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  AnsweringWorker* worker_ = nullptr;
};

// ---- The benchmarks ---------------------------------------------------------------------

std::vector<int> open_connections(uint16_t port, int count, bool native) {
  std::vector<int> fds;
  const std::vector<uint8_t> hello = connect_request();
  for (int i = 0; i < count; ++i) {
    fds.push_back(connect_loopback(port));
    if (native) write_all(fds.back(), hello.data(), hello.size());
  }
  return fds;
}

void run(benchmark::State& state, uint16_t port, bool native, const std::function<void(size_t)>& await) {
  const int connections = static_cast<int>(state.range(0));
  std::vector<int> fds = open_connections(port, connections, native);
  if (await) await(static_cast<size_t>(connections));
  const uint8_t code = native ? ANSWER_ITEM : REQUEST_ITEM;
  uint32_t sequence = 0;
  if (connections == 1) {
    for (int i = 0; i < 1000; ++i) round_trip(fds[0], ++sequence, code);  // warm-up
    for (auto _ : state) round_trip(fds[0], ++sequence, code);
  } else {
    ManyClient client(fds);
    for (int i = 0; i < 200; ++i) client.round(++sequence, code);
    for (auto _ : state) client.round(++sequence, code);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * connections);
  state.counters["connections"] = connections;
  for (int fd : fds) close(fd);
}

void BM_EpollEcho(benchmark::State& state) {
  EchoServer server;
  run(state, server.port, false, nullptr);
}

void BM_RowanLinkSession(benchmark::State& state) {
  RowanServer server;
  run(state, server.port, true, [&](size_t count) { server.await_sessions(count); });
}

BENCHMARK(BM_EpollEcho)->Arg(1)->Arg(MANY)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RowanLinkSession)->Arg(1)->Arg(MANY)->UseRealTime()->MinTime(1.0);

}  // namespace
