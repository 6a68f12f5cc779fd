// Sockets and the epoll reactor: the only place of the engine that calls the socket and
// epoll API. Every socket is non-blocking and close-on-exec. Errors come back as the
// socket error numbers the communication layer's messages use (plat_socket_error), as a
// negative number where a byte count is the answer.
//
// The reactor: one epoll set and a wake-up eventfd. A PlatWatch (one socket) is armed for
// reading and/or writing with one-shot interest; when the socket is ready the thread that
// runs plat_reactor_run calls the watch's ready() and the watch is disarmed until armed
// again. Inside, read interest stays registered with epoll (level-triggered) between reads,
// so a read armed again from its own ready() costs no system call; a readiness nobody armed
// is not delivered, and only then is the registration narrowed. Arming may come from any thread. A watch can also be armed after a delay (a
// listener that ran out of descriptors backs off instead of spinning).
//
// Turns: epoll_wait and the ready() calls that follow form a turn, and one thread at a time
// runs a turn. Without a served port the loop thread (plat_reactor_run) runs every turn.
// A reactor may serve a completion port (plat_reactor_serve_port, before the loop starts):
// then an idle taker of the port runs the turn before it would sleep, and runs the work
// the turn queued itself (no hand-over to another thread per request); the loop thread
// stands in, in short turns, only when a turn stayed vacant for TURN_VACANT_MAX_NS while no
// taker was idle, and hands the turn back to the first idle taker.
//
// Thread-safety: every routine may be called from any thread. A watch's ready() runs on
// the thread that runs the turn, one call at a time per reactor. plat_reactor_forget followed by
// plat_reactor_quiesce guarantees that ready() of that watch is not running and will not
// run again (inside a turn, quiesce answers at once: do not rely on it there).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// Socket error numbers (the numbering the layer's messages keep).
enum PlatSocketError : int32_t {
  SOCK_ERR_NET_DOWN = 64,
  SOCK_ERR_TIMED_OUT_WAIT = 121,
  SOCK_ERR_PORT_UNREACHABLE = 1234,
  SOCK_ERR_WOULD_BLOCK = 10035,
  SOCK_ERR_ADDRESS_IN_USE = 10048,
  SOCK_ERR_ADDRESS_NOT_AVAILABLE = 10049,
  SOCK_ERR_CONNECTION_ABORTED = 10053,
  SOCK_ERR_CONNECTION_RESET = 10054,
  SOCK_ERR_NO_BUFFERS = 10055,
  SOCK_ERR_NOT_CONNECTED = 10057,
  SOCK_ERR_TOO_MANY_FILES = 10024,
  SOCK_ERR_CONNECTION_REFUSED = 10061,
  SOCK_ERR_INVALID = 10022,
  SOCK_ERR_OTHER = 10004,
};

// The socket error number of an errno value.
int32_t plat_socket_error(int errno_value);

// A listening TCP socket bound to the address (IPv4 or IPv6; port 0 takes an ephemeral
// port). 0 with *fd and the bound port, or the socket error.
int32_t plat_tcp_listen(const sockaddr_storage* address, socklen_t length, int* fd, uint16_t* bound_port);
// One pending connection: 0 with the new socket and both addresses, SOCK_ERR_WOULD_BLOCK
// when none is pending, SOCK_ERR_TOO_MANY_FILES when descriptors ran out, else the error.
int32_t plat_tcp_accept(int listen_fd, int* fd, sockaddr_storage* peer, sockaddr_storage* local);
// A connected TCP socket (tests and clients): blocking unless `non_blocking`. 0 or error.
int32_t plat_tcp_connect(const sockaddr_storage* address, socklen_t length, int* fd, bool non_blocking);
// Bytes moved, 0 at end of stream (recv), or minus the socket error (SOCK_ERR_WOULD_BLOCK
// when nothing can move now).
int32_t plat_recv(int fd, void* buffer, uint32_t length);
int32_t plat_send(int fd, const void* buffer, uint32_t length);
// Waits at most `milliseconds` until the socket can be written (or read); false on time-out.
bool plat_socket_wait(int fd, bool write, int32_t milliseconds);
void plat_socket_close(int fd);
void plat_socket_shutdown(int fd);
// TCP_NODELAY on; 0 or the error.
int32_t plat_socket_no_delay(int fd);
// SO_RCVBUF (receive) or SO_SNDBUF; 0 or the error; *actual holds the value read back.
int32_t plat_socket_buffer_size(int fd, bool receive, int32_t size, int32_t* actual);
// Parses "a.b.c.d", "a.b.c.d:port", "[v6]:port" or a bare IPv6 address; false when not one.
bool plat_parse_address(const char* text, sockaddr_storage* address, socklen_t* length);
// "address:port" ("[v6]:port") into the buffer (at most size - 1 characters, always terminated; size 0
// writes nothing); answers the characters written.
uint32_t plat_address_text(const sockaddr_storage* address, char* buffer, uint32_t size);
// The address without the port.
uint32_t plat_address_host_text(const sockaddr_storage* address, char* buffer, uint32_t size);
uint16_t plat_address_port(const sockaddr_storage* address);
void plat_address_set_port(sockaddr_storage* address, uint16_t port);
socklen_t plat_address_length(const sockaddr_storage* address);
bool plat_address_same_host(const sockaddr_storage* a, const sockaddr_storage* b);
// The machine's IPv4 interface addresses (getifaddrs; interfaces that are up), at most
// `capacity` of them, port 0; answers how many were written, or -1 when the system refused.
int32_t plat_local_ipv4_addresses(sockaddr_storage* out, int32_t capacity);
// Whether the address is an IPv4 loopback address (127.0.0.0/8) or the IPv6 one.
bool plat_address_is_loopback(const sockaddr_storage* address);
// Raises the soft descriptor limit towards `wanted` (tests); answers the limit now.
uint64_t plat_raise_descriptor_limit(uint64_t wanted);
// Descriptors open in the process (counts /proc/self/fd).
uint32_t plat_open_descriptors();

struct PlatReactor;
class PlatCompletionPort;

// One socket watched by a reactor.
class PlatWatch {
 public:
  virtual ~PlatWatch() = default;
  // Runs on the reactor's thread; the watch is disarmed when it runs.
  virtual void ready(bool readable, bool writable) = 0;
  int fd = -1;

  // The reactor's own (touched only by the plat_reactor_* routines).
  std::mutex arm_lock_;                // orders the interest update with its epoll_ctl
  std::atomic<uint32_t> interest_{0};  // bit 0 read, bit 1 write
  uint32_t registered_ = 0;            // under arm_lock_: the interest bits epoll holds; 4: removed
};

// Null when epoll or the eventfd cannot be had.
PlatReactor* plat_reactor_create();
// Runs the loop on the calling thread until plat_reactor_stop; then answers.
void plat_reactor_run(PlatReactor* reactor);
void plat_reactor_stop(PlatReactor* reactor);
// Frees it; the loop must have ended.
void plat_reactor_destroy(PlatReactor* reactor);
// Adds the watch's socket (not armed). False when epoll refuses it.
bool plat_reactor_watch(PlatReactor* reactor, PlatWatch* watch);
// Adds interest (read and/or write) to the watch and arms it.
void plat_reactor_arm(PlatReactor* reactor, PlatWatch* watch, bool read, bool write);
// Arms the watch for reading once `milliseconds` have passed.
void plat_reactor_arm_read_later(PlatReactor* reactor, PlatWatch* watch, uint32_t milliseconds);
// Removes the socket from the set and drops any delayed arming of the watch.
void plat_reactor_forget(PlatReactor* reactor, PlatWatch* watch);
// Waits until the reactor has finished the batch of events it was running.
void plat_reactor_quiesce(PlatReactor* reactor);
// Whether the calling thread runs a turn of the reactor now.
bool plat_reactor_on_thread(const PlatReactor* reactor);
// Lets the port's idle takers run the reactor's turns (call before plat_reactor_run).
// `poll` is the port's poll routine (it may set up the taker's thread state around
// plat_reactor_take_turn, called with the reactor as its context); nullptr calls it bare.
void plat_reactor_serve_port(PlatReactor* reactor, PlatCompletionPort* port,
                             bool (*poll)(void* context, int32_t timeout_ms));
// Runs one turn on the calling thread, waiting at most `timeout_ms` (-1 = without limit);
// false at once when another thread runs the turn or the reactor is stopping.
bool plat_reactor_take_turn(PlatReactor* reactor, int32_t timeout_ms);
// True, once per period, while nobody has run a turn for TURN_VACANT_MAX_NS (the caller
// then sends an idle taker to it, or calls plat_reactor_stand_in; it may come back).
bool plat_reactor_turn_vacant(PlatReactor* reactor);
// Tells the loop thread to run turns until an idle taker can take them again.
void plat_reactor_stand_in(PlatReactor* reactor);
