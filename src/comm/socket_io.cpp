// The layer's socket library: reference count and reactor thread (see socket_io.h).
#include "comm/socket_io.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "runtime/task.h"

namespace {

std::mutex g_library_lock;  // guards the count, the reactor pointer and the thread's state
std::condition_variable g_library_ended;
uint32_t g_library_count = 0;
PlatReactor* g_reactor = nullptr;
bool g_thread_running = false;

void reactor_main(void* value) {
  auto* reactor = static_cast<PlatReactor*>(value);
  plat_reactor_run(reactor);
  std::lock_guard<std::mutex> guard(g_library_lock);
  g_thread_running = false;
  g_library_ended.notify_all();
}

}  // namespace

bool sock_api_bind(const char* /*name*/) { return true; }

bool sock_library_acquire(const char* name) {
  std::unique_lock<std::mutex> guard(g_library_lock);
  if (g_library_count > 0) {
    ++g_library_count;
    return true;
  }
  // A last release from the reactor's own thread may still be ending the old loop.
  g_library_ended.wait(guard, [] { return !g_thread_running; });
  if (g_reactor != nullptr) {
    plat_reactor_destroy(g_reactor);
    g_reactor = nullptr;
  }
  if (!sock_api_bind(name)) return false;
  PlatReactor* reactor = plat_reactor_create();
  if (reactor == nullptr) return false;
  // In the engine the idle workers read the sockets themselves; the reactor's thread
  // stands in while they are all busy.
  thr_workers_serve_reactor(reactor);
  g_thread_running = true;
  if (thr_create_os_thread(reactor_main, reactor, 0) == nullptr) {
    g_thread_running = false;
    plat_reactor_destroy(reactor);
    return false;
  }
  g_reactor = reactor;
  g_library_count = 1;
  return true;
}

void sock_library_release() {
  std::unique_lock<std::mutex> guard(g_library_lock);
  if (g_library_count == 0 || --g_library_count > 0) return;
  PlatReactor* reactor = g_reactor;
  plat_reactor_stop(reactor);
  if (plat_reactor_on_thread(reactor)) return;  // the next acquire waits for the end
  g_library_ended.wait(guard, [] { return !g_thread_running; });
  plat_reactor_destroy(reactor);
  g_reactor = nullptr;
}

void sock_library_cleanup() {}

PlatReactor* sock_reactor() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  return g_reactor;
}

int32_t sock_local_addresses(sockaddr_storage* out, int32_t capacity) {
  if (capacity <= 0) return 0;
  int32_t count = plat_local_ipv4_addresses(out, capacity);
  if (count < 0) count = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (plat_address_is_loopback(&out[i])) return count;
  }
  if (count == capacity) --count;  // the loopback address always has its place
  sockaddr_storage& loopback = out[count++];
  socklen_t length = 0;
  plat_parse_address("127.0.0.1", &loopback, &length);
  return count;
}

bool sock_error_is_transient(int32_t code) {
  return code == SOCK_ERR_NET_DOWN || code == SOCK_ERR_PORT_UNREACHABLE || code == SOCK_ERR_CONNECTION_RESET ||
         code == SOCK_ERR_CONNECTION_ABORTED || code == SOCK_ERR_NO_BUFFERS;
}
