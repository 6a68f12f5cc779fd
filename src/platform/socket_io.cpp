// Sockets and the epoll reactor (see socket_io.h).
#include "platform/socket_io.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/completion_port.h"

int32_t plat_socket_error(int errno_value) {
  switch (errno_value) {
    case 0: return 0;
    case EAGAIN: return SOCK_ERR_WOULD_BLOCK;
    case EADDRINUSE: return SOCK_ERR_ADDRESS_IN_USE;
    case EADDRNOTAVAIL: return SOCK_ERR_ADDRESS_NOT_AVAILABLE;
    case ECONNABORTED: return SOCK_ERR_CONNECTION_ABORTED;
    case ECONNRESET:
    case EPIPE: return SOCK_ERR_CONNECTION_RESET;
    case ENOBUFS:
    case ENOMEM: return SOCK_ERR_NO_BUFFERS;
    case ENOTCONN: return SOCK_ERR_NOT_CONNECTED;
    case EMFILE:
    case ENFILE: return SOCK_ERR_TOO_MANY_FILES;
    case ECONNREFUSED: return SOCK_ERR_CONNECTION_REFUSED;
    case EINVAL: return SOCK_ERR_INVALID;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH: return SOCK_ERR_NET_DOWN;
    case ETIMEDOUT: return SOCK_ERR_TIMED_OUT_WAIT;
    // A connection that died between its arrival and accept(): retried like a reset.
    case EPROTO:
    case ENONET:
    case EHOSTDOWN:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return SOCK_ERR_PORT_UNREACHABLE;
    default: return SOCK_ERR_OTHER;
  }
}

socklen_t plat_address_length(const sockaddr_storage* address) {
  return address->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t plat_address_port(const sockaddr_storage* address) {
  if (address->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
}

void plat_address_set_port(sockaddr_storage* address, uint16_t port) {
  if (address->ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
  }
}

bool plat_address_same_host(const sockaddr_storage* a, const sockaddr_storage* b) {
  if (a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
}

int32_t plat_tcp_listen(const sockaddr_storage* address, socklen_t length, int* fd, uint16_t* bound_port) {
  *fd = -1;
  const int s = ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return plat_socket_error(errno);
  const int on = 1;
  // Restarting servers rebind at once; a port held by a live listener is still refused.
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->ss_family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(s, reinterpret_cast<const sockaddr*>(address), length) != 0 || ::listen(s, SOMAXCONN) != 0) {
    const int32_t error = plat_socket_error(errno);
    ::close(s);
    return error;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  *bound_port = plat_address_port(&bound);
  *fd = s;
  return 0;
}

int32_t plat_tcp_accept(int listen_fd, int* fd, sockaddr_storage* peer, sockaddr_storage* local) {
  socklen_t length = sizeof *peer;
  const int s = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    *fd = -1;
    return plat_socket_error(errno);
  }
  length = sizeof *local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(local), &length) != 0) std::memset(local, 0, sizeof *local);
  *fd = s;
  return 0;
}

int32_t plat_tcp_connect(const sockaddr_storage* address, socklen_t length, int* fd, bool non_blocking) {
  *fd = -1;
  const int s = ::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0),
                         IPPROTO_TCP);
  if (s < 0) return plat_socket_error(errno);
  if (::connect(s, reinterpret_cast<const sockaddr*>(address), length) != 0 && errno != EINPROGRESS) {
    const int32_t error = plat_socket_error(errno);
    ::close(s);
    return error;
  }
  *fd = s;
  return 0;
}

int32_t plat_recv(int fd, void* buffer, uint32_t length) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, length, 0);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -plat_socket_error(errno);
  }
}

int32_t plat_send(int fd, const void* buffer, uint32_t length) {
  for (;;) {
    const ssize_t n = ::send(fd, buffer, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -plat_socket_error(errno);
  }
}

bool plat_socket_wait(int fd, bool write, int32_t milliseconds) {
  pollfd item{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int n = ::poll(&item, 1, milliseconds);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

void plat_socket_close(int fd) {
  if (fd >= 0) ::close(fd);
}

void plat_socket_shutdown(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

int32_t plat_socket_no_delay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : plat_socket_error(errno);
}

int32_t plat_socket_buffer_size(int fd, bool receive, int32_t size, int32_t* actual) {
  const int option = receive ? SO_RCVBUF : SO_SNDBUF;
  if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) return plat_socket_error(errno);
  socklen_t length = sizeof *actual;
  if (::getsockopt(fd, SOL_SOCKET, option, actual, &length) != 0) return plat_socket_error(errno);
  return 0;
}

bool plat_parse_address(const char* text, sockaddr_storage* address, socklen_t* length) {
  std::memset(address, 0, sizeof *address);
  if (text == nullptr) return false;
  char host[64];
  const char* port_text = nullptr;
  const size_t total = std::strlen(text);
  if (total == 0 || total >= sizeof host) return false;
  if (text[0] == '[') {
    const char* close = std::strchr(text, ']');
    if (close == nullptr) return false;
    const size_t n = static_cast<size_t>(close - text - 1);
    std::memcpy(host, text + 1, n);
    host[n] = '\0';
    if (close[1] == ':') {
      port_text = close + 2;
    } else if (close[1] != '\0') {
      return false;
    }
  } else {
    const char* first_colon = std::strchr(text, ':');
    if (first_colon != nullptr && std::strchr(first_colon + 1, ':') == nullptr) {
      const size_t n = static_cast<size_t>(first_colon - text);
      std::memcpy(host, text, n);
      host[n] = '\0';
      port_text = first_colon + 1;
    } else {
      std::memcpy(host, text, total + 1);  // IPv4 without port, or a bare IPv6 address
    }
  }
  uint32_t port = 0;
  if (port_text != nullptr) {
    if (*port_text == '\0') return false;
    for (const char* p = port_text; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return false;
      port = port * 10 + static_cast<uint32_t>(*p - '0');
      if (port > 65535) return false;
    }
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
  if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in);
    return true;
  }
  std::memset(address, 0, sizeof *address);
  if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

uint32_t plat_address_host_text(const sockaddr_storage* address, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  char text[INET6_ADDRSTRLEN] = "";
  if (address->ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else if (address->ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  }
  const int n = std::snprintf(buffer, size, "%s", text);
  return n < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(n), size - 1);
}

uint32_t plat_address_text(const sockaddr_storage* address, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  char host[INET6_ADDRSTRLEN];
  plat_address_host_text(address, host, sizeof host);
  const bool v6 = address->ss_family == AF_INET6;
  const int n = std::snprintf(buffer, size, v6 ? "[%s]:%u" : "%s:%u", host,
                              static_cast<unsigned>(plat_address_port(address)));
  return n < 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(n), size - 1);
}

int32_t plat_local_ipv4_addresses(sockaddr_storage* out, int32_t capacity) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int32_t count = 0;
  for (const ifaddrs* i = list; i != nullptr && count < capacity; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_storage& a = out[count++];
    std::memset(&a, 0, sizeof a);
    std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = 0;
  }
  ::freeifaddrs(list);
  return count;
}

bool plat_address_is_loopback(const sockaddr_storage* address) {
  if (address->ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) != 0;
  }
  return false;
}

uint64_t plat_raise_descriptor_limit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

uint32_t plat_open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint32_t count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count > 3 ? count - 3 : 0;  // ".", ".." and the directory's own descriptor
}

// ---- Reactor -------------------------------------------------------------------------

namespace {

uint64_t reactor_now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

// A watch re-armed once its delay has passed.
struct DelayedArm {
  uint64_t due;
  PlatWatch* watch;
};

struct PlatReactor {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex lock;  // guards delayed, batches, running, holder, fallback
  std::condition_variable batch_done;
  std::condition_variable turn_free;  // the network thread waits here for its turn
  std::vector<DelayedArm> delayed;
  uint64_t batches = 0;
  bool running = false;
  // Who runs the turn (epoll_wait and the calls of ready() that follow): nobody, the
  // reactor's own thread or an idle taker of the served port. One turn at a time.
  enum Holder { kNobody, kLoopThread, kPortTaker };
  Holder holder = kNobody;
  // Set before the loop starts; then the loop thread takes a turn only when told to.
  PlatCompletionPort* port = nullptr;
  bool fallback = false;  // the loop thread is to take the next turn
  // The loop thread looks after the turn while it may be vacant: every turn's end sets
  // this (a taker may leave with work, or time out and go, and nothing else may tell), and
  // the loop thread clears it only when it finds one taker holding the turn through a whole
  // LOOP_LOOK_NS; that turn's end then wakes it. So the turn is never vacant while the loop
  // thread sleeps without a time limit.
  bool watching = false;
  // Since when the turn has been vacant (ns), 0 while somebody runs it. Restarted when a
  // vacancy is reported, so that a taker sent to the turn that takes work instead makes
  // the turn vacant again after another TURN_VACANT_MAX_NS.
  std::atomic<int64_t> vacant_since{0};

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  static void sync(PlatReactor* reactor, PlatWatch* watch, uint32_t wanted);
};

namespace {

// The reactor whose turn the calling thread runs, or nullptr.
thread_local const PlatReactor* t_turn_of = nullptr;

int64_t reactor_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A turn left without a poller for this long is taken by the loop thread: the takers are all
// busy (a long request) or asleep.
constexpr int64_t TURN_VACANT_MAX_NS = 4000000;
// While takers deliver readiness, the loop thread looks this often whether the turn has
// stayed vacant (every taker busy and nothing posted, so that no post or take noticed it).
constexpr int64_t LOOP_LOOK_NS = 20000000;
// The loop thread's turns while it stands in for the port's takers end this often, so that
// it hands the turn back once a taker is idle.
constexpr int FALLBACK_TURN_MS = 2;

}  // namespace

// The bits of PlatWatch::registered_ beyond the interest bits.
constexpr uint32_t kRegisteredGone = 4u;  // taken out of the set: never touched again

void PlatReactor::sync(PlatReactor* reactor, PlatWatch* watch, uint32_t wanted) {
  if (watch->registered_ == wanted || (watch->registered_ & kRegisteredGone) != 0) return;
  epoll_event event{};
  event.events = ((wanted & 1u) != 0 ? EPOLLIN | EPOLLRDHUP : 0u) | ((wanted & 2u) != 0 ? EPOLLOUT : 0u);
  if (wanted == 0) event.events = EPOLLONESHOT;
  event.data.ptr = watch;
  ::epoll_ctl(reactor->epoll_fd, EPOLL_CTL_MOD, watch->fd, &event);
  watch->registered_ = wanted;
}

PlatReactor* plat_reactor_create() {
  auto* reactor = new (std::nothrow) PlatReactor();
  if (reactor == nullptr) return nullptr;
  reactor->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  reactor->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (reactor->epoll_fd < 0 || reactor->wake_fd < 0 ||
      ::epoll_ctl(reactor->epoll_fd, EPOLL_CTL_ADD, reactor->wake_fd, &event) != 0) {
    plat_reactor_destroy(reactor);
    return nullptr;
  }
  return reactor;
}

void plat_reactor_destroy(PlatReactor* reactor) {
  if (reactor == nullptr) return;
  if (reactor->epoll_fd >= 0) ::close(reactor->epoll_fd);
  if (reactor->wake_fd >= 0) ::close(reactor->wake_fd);
  delete reactor;
}

bool plat_reactor_on_thread(const PlatReactor* reactor) { return t_turn_of == reactor; }

namespace {

// The wait for the earliest delayed arming, at most `limit` (-1 = none).
int turn_timeout(PlatReactor* reactor, int limit) {
  std::lock_guard<std::mutex> guard(reactor->lock);
  if (reactor->delayed.empty()) return limit;
  const uint64_t now = reactor_now_ms();
  uint64_t first = UINT64_MAX;
  for (const DelayedArm& d : reactor->delayed) first = std::min(first, d.due);
  const int timeout = first <= now ? 0 : static_cast<int>(std::min<uint64_t>(first - now, 1000));
  return limit < 0 ? timeout : std::min(timeout, limit);
}

// One turn: waits for readiness, calls the ready watches, arms what was delayed. The caller
// holds the turn; the turn is given back (and counted as a batch) by the caller. Answers
// the events it got.
int run_turn(PlatReactor* reactor, int timeout) {
  t_turn_of = reactor;
  epoll_event events[64];
  const int n = ::epoll_wait(reactor->epoll_fd, events, 64, timeout);
  for (int i = 0; i < n; ++i) {
    auto* watch = static_cast<PlatWatch*>(events[i].data.ptr);
    if (watch == nullptr) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(reactor->wake_fd, &count, sizeof count);
      continue;
    }
    const uint32_t got = events[i].events;
    const bool failed = (got & (EPOLLERR | EPOLLHUP)) != 0;
    uint32_t fired = 0;
    if ((got & (EPOLLIN | EPOLLRDHUP)) != 0 || failed) fired |= 1u;
    if ((got & EPOLLOUT) != 0 || failed) fired |= 2u;
    {
      std::lock_guard<std::mutex> guard(watch->arm_lock_);
      const uint32_t wanted = watch->interest_.load(std::memory_order_acquire);
      const uint32_t unwanted = fired & ~wanted;
      fired &= wanted;
      watch->interest_.fetch_and(~fired, std::memory_order_acq_rel);
      // A read that fired stays registered: its completion usually arms it again at once.
      // What fired unwanted (nobody armed it again) and a write that fired are dropped.
      PlatReactor::sync(reactor, watch, watch->registered_ & ~unwanted & ~(fired & 2u));
    }
    if (fired != 0) watch->ready((fired & 1u) != 0, (fired & 2u) != 0);
  }
  std::vector<PlatWatch*> due;
  {
    std::lock_guard<std::mutex> guard(reactor->lock);
    const uint64_t now = reactor_now_ms();
    for (size_t i = 0; i < reactor->delayed.size();) {
      if (reactor->delayed[i].due <= now) {
        due.push_back(reactor->delayed[i].watch);
        reactor->delayed[i] = reactor->delayed.back();
        reactor->delayed.pop_back();
      } else {
        ++i;
      }
    }
  }
  for (PlatWatch* watch : due) plat_reactor_arm(reactor, watch, true, false);
  t_turn_of = nullptr;
  return n;
}

// Gives the turn back (the caller holds reactor->lock) and counts the batch. Answers
// whether the loop thread was not looking after the turn (a taker then wakes it).
bool end_turn_locked(PlatReactor* reactor) {
  reactor->holder = PlatReactor::kNobody;
  ++reactor->batches;
  reactor->vacant_since.store(reactor_now_ns(), std::memory_order_relaxed);
  const bool was_watching = reactor->watching;
  reactor->watching = true;
  return !was_watching;
}

bool take_turn(void* context, int32_t timeout_ms) { return plat_reactor_take_turn(static_cast<PlatReactor*>(context), timeout_ms); }
void kick_turn(void* context) { static_cast<PlatReactor*>(context)->wake(); }
bool turn_vacant(void* context) { return plat_reactor_turn_vacant(static_cast<PlatReactor*>(context)); }
void stand_in(void* context) { plat_reactor_stand_in(static_cast<PlatReactor*>(context)); }

}  // namespace

void plat_reactor_serve_port(PlatReactor* reactor, PlatCompletionPort* port,
                             bool (*poll)(void* context, int32_t timeout_ms)) {
  reactor->port = port;
  PlatPortPoller poller;
  poller.poll = poll != nullptr ? poll : take_turn;
  poller.kick = kick_turn;
  poller.vacant = turn_vacant;
  poller.stand_in = stand_in;
  poller.context = reactor;
  port->set_poller(&poller);
}

bool plat_reactor_take_turn(PlatReactor* reactor, int32_t timeout_ms) {
  {
    std::lock_guard<std::mutex> guard(reactor->lock);
    if (reactor->stopping.load(std::memory_order_acquire) || !reactor->running ||
        reactor->holder != PlatReactor::kNobody) {
      return false;
    }
    reactor->holder = PlatReactor::kPortTaker;
    reactor->fallback = false;
    reactor->vacant_since.store(0, std::memory_order_relaxed);
  }
  run_turn(reactor, turn_timeout(reactor, timeout_ms));
  {
    std::lock_guard<std::mutex> guard(reactor->lock);
    // Whether it read something or not, the taker may leave with work now, or leave the
    // port: the loop thread starts looking for a vacant turn (woken once per busy spell),
    // and it waits for the turn when it was told to end.
    if (end_turn_locked(reactor) || reactor->stopping.load(std::memory_order_acquire)) {
      reactor->turn_free.notify_all();
    }
  }
  reactor->batch_done.notify_all();
  return true;
}

bool plat_reactor_turn_vacant(PlatReactor* reactor) {
  const int64_t since = reactor->vacant_since.load(std::memory_order_relaxed);
  if (since == 0 || reactor_now_ns() - since < TURN_VACANT_MAX_NS) return false;
  std::lock_guard<std::mutex> guard(reactor->lock);
  const int64_t now = reactor_now_ns();
  const int64_t vacant = reactor->vacant_since.load(std::memory_order_relaxed);
  if (reactor->holder != PlatReactor::kNobody || vacant == 0 || now - vacant < TURN_VACANT_MAX_NS) return false;
  // Reported once per period: the taker sent to the turn may take queued work instead.
  reactor->vacant_since.store(now, std::memory_order_relaxed);
  return true;
}

void plat_reactor_stand_in(PlatReactor* reactor) {
  std::lock_guard<std::mutex> guard(reactor->lock);
  if (reactor->holder != PlatReactor::kNobody) return;
  reactor->fallback = true;
  reactor->turn_free.notify_all();
}

void plat_reactor_run(PlatReactor* reactor) {
  {
    std::lock_guard<std::mutex> guard(reactor->lock);
    reactor->running = true;
    // Serving a port, the loop thread takes the first turn and hands it to an idle taker.
    reactor->fallback = true;
  }
  PlatCompletionPort* port = reactor->port;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(reactor->lock);
      uint64_t seen = reactor->batches;
      while (port != nullptr && !reactor->stopping.load(std::memory_order_acquire)) {
        int64_t look_ns = LOOP_LOOK_NS;
        if (reactor->holder == PlatReactor::kNobody) {
          const int64_t since = reactor->vacant_since.load(std::memory_order_relaxed);
          const int64_t vacant_ns = since != 0 ? reactor_now_ns() - since : 0;
          if (since != 0 && vacant_ns >= TURN_VACANT_MAX_NS) reactor->fallback = true;
          if (reactor->fallback) break;
          // Vacant now: look again when it would have been vacant too long.
          look_ns = std::min(look_ns, TURN_VACANT_MAX_NS - vacant_ns);
        }
        if (!reactor->watching && reactor->holder != PlatReactor::kNobody) {
          reactor->turn_free.wait(guard);
          seen = reactor->batches;
          continue;
        }
        if (reactor->turn_free.wait_for(guard, std::chrono::nanoseconds(look_ns)) ==
                std::cv_status::timeout &&
            look_ns == LOOP_LOOK_NS && reactor->holder == PlatReactor::kPortTaker && reactor->batches == seen) {
          // One taker held the turn through a whole period: its turn's end wakes us.
          reactor->watching = false;
        }
        seen = reactor->batches;
      }
      if (reactor->stopping.load(std::memory_order_acquire)) break;
      reactor->holder = PlatReactor::kLoopThread;
      reactor->vacant_since.store(0, std::memory_order_relaxed);
    }
    run_turn(reactor, turn_timeout(reactor, port != nullptr ? FALLBACK_TURN_MS : -1));
    {
      std::lock_guard<std::mutex> guard(reactor->lock);
      end_turn_locked(reactor);
      if (port != nullptr) reactor->fallback = false;
    }
    // The turn's readiness may have woken takers already; they look for the turn before
    // they sleep again.
    reactor->batch_done.notify_all();
    // An idle taker of the port takes the next turn; with every taker busy the loop
    // thread goes on standing in.
    if (port != nullptr && !port->wake_idle_taker()) {
      std::lock_guard<std::mutex> guard(reactor->lock);
      reactor->fallback = true;
    }
  }
  // No taker starts a turn any more; one that runs ends at the stop's wake-up.
  if (port != nullptr) port->set_poller(nullptr);
  {
    std::unique_lock<std::mutex> guard(reactor->lock);
    reactor->turn_free.wait(guard, [&] { return reactor->holder == PlatReactor::kNobody; });
    reactor->running = false;
    ++reactor->batches;
  }
  reactor->batch_done.notify_all();
}

void plat_reactor_stop(PlatReactor* reactor) {
  {
    std::lock_guard<std::mutex> guard(reactor->lock);
    reactor->stopping.store(true, std::memory_order_release);
    reactor->turn_free.notify_all();
  }
  reactor->wake();
}

bool plat_reactor_watch(PlatReactor* reactor, PlatWatch* watch) {
  {
    std::lock_guard<std::mutex> guard(watch->arm_lock_);
    watch->interest_.store(0, std::memory_order_relaxed);
    watch->registered_ = 0;
  }
  epoll_event event{};
  event.events = EPOLLONESHOT;
  event.data.ptr = watch;
  if (::epoll_ctl(reactor->epoll_fd, EPOLL_CTL_ADD, watch->fd, &event) == 0) return true;
  // Not in the set: an arming must not reach a descriptor number another watch may hold.
  std::lock_guard<std::mutex> guard(watch->arm_lock_);
  watch->registered_ = kRegisteredGone;
  return false;
}

void plat_reactor_arm(PlatReactor* reactor, PlatWatch* watch, bool read, bool write) {
  std::lock_guard<std::mutex> guard(watch->arm_lock_);
  const uint32_t add = (read ? 1u : 0u) | (write ? 2u : 0u);
  const uint32_t wanted = watch->interest_.fetch_or(add, std::memory_order_acq_rel) | add;
  // Only what is not registered yet costs a system call.
  if ((watch->registered_ & add) != add) PlatReactor::sync(reactor, watch, watch->registered_ | wanted);
}

void plat_reactor_arm_read_later(PlatReactor* reactor, PlatWatch* watch, uint32_t milliseconds) {
  {
    std::lock_guard<std::mutex> guard(reactor->lock);
    reactor->delayed.push_back({reactor_now_ms() + milliseconds, watch});
  }
  reactor->wake();
}

void plat_reactor_forget(PlatReactor* reactor, PlatWatch* watch) {
  {
    std::lock_guard<std::mutex> guard(watch->arm_lock_);
    watch->interest_.store(0, std::memory_order_release);
    if ((watch->registered_ & kRegisteredGone) == 0) ::epoll_ctl(reactor->epoll_fd, EPOLL_CTL_DEL, watch->fd, nullptr);
    watch->registered_ = kRegisteredGone;
  }
  std::lock_guard<std::mutex> guard(reactor->lock);
  for (size_t i = 0; i < reactor->delayed.size();) {
    if (reactor->delayed[i].watch == watch) {
      reactor->delayed[i] = reactor->delayed.back();
      reactor->delayed.pop_back();
    } else {
      ++i;
    }
  }
}

void plat_reactor_quiesce(PlatReactor* reactor) {
  if (plat_reactor_on_thread(reactor)) return;
  std::unique_lock<std::mutex> guard(reactor->lock);
  // Between turns nobody holds readiness in hand.
  if (!reactor->running || reactor->holder == PlatReactor::kNobody) return;
  const uint64_t seen = reactor->batches;
  reactor->wake();
  reactor->batch_done.wait(guard, [&] { return reactor->batches > seen || !reactor->running; });
}
