/*
 * Runs a background thread per UDP socket that receives datagrams, lets udp_responder_decide
 * choose the action, and sends the reply or counts the answer. The thread and its owner share the
 * UdpResponder: the stop request is atomic, while the answer count and the running flag are
 * guarded by its lock and announced through its condition variable. An optional sink receives the
 * same counts under its own lock, so one wait can cover several responders. A responder that was
 * added is ended and freed by udp_responder_stop.
 */
#include "comm/udp_responder.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "comm/comm_callbacks.h"
#include "platform/socket_io.h"
#include "platform/udp_socket.h"
#include "runtime/task.h"

namespace {

// Receive errors that leave the socket usable: a datagram cut to the buffer, a reset or
// unreachable report from an earlier send, and nothing waiting.
bool ignorable(int32_t error) {
  return error == SOCK_ERR_WOULD_BLOCK || error == 234 || error == 10054 || error == 1234 || error == 64;
}

}  // namespace

// Returns null on failure, with *error holding the socket layer's code when opening fails and -1
// for a bad address, no memory or no thread. The answering flag and the sink are kept as pointers,
// so both must outlive the responder.
UdpResponder* udp_responder_add(const char* address, const UdpResponderView& view, int32_t* error,
                                const std::atomic<bool>* answering, UdpAnswerSink* sink) {
  sockaddr_storage bind_to{};
  socklen_t length = 0;
  if (!plat_parse_address(address, &bind_to, &length)) {
    *error = -1;
    return nullptr;
  }
  auto* responder = new (std::nothrow) UdpResponder;
  if (responder == nullptr) {
    *error = -1;
    return nullptr;
  }
  snprintf(responder->server_name, sizeof responder->server_name, "%s", view.server_name);
  responder->view = view;
  // The copied view still points at the caller's name; from here it uses the responder's own copy.
  responder->view.server_name = responder->server_name;
  responder->answering = answering;
  responder->sink = sink;
  const bool reuse = view.mode == 0 || view.mode == 2;
  *error = plat_udp_open(&bind_to, length, reuse, &responder->fd, &responder->port);
  if (*error != 0) {
    comm_diag_text("UDP: cannot bind %s (error %d)", address, *error);
    delete responder;
    return nullptr;
  }
  // Set before the thread starts: if the thread set it itself, an early stop could see false and
  // delete the responder under it.
  responder->running = true;
  if (thr_create_os_thread(udp_responder_main, responder, 0) == nullptr) {
    plat_socket_close(responder->fd);
    delete responder;
    *error = -1;
    return nullptr;
  }
  return responder;
}

void udp_responder_main(void* value) {
  auto* responder = static_cast<UdpResponder*>(value);
  uint8_t datagram[UDP_DATAGRAM_SIZE];
  uint8_t probe[UDP_DATAGRAM_SIZE];
  while (!responder->stopping.load(std::memory_order_acquire)) {
    // The bounded wait lets the loop see a stop request even when no datagram arrives.
    if (!plat_socket_wait(responder->fd, false, UDP_RESPONDER_POLL_MS)) continue;
    sockaddr_storage peer{};
    const int32_t n = plat_recv_from(responder->fd, datagram, sizeof datagram, &peer);
    if (n < 0) {
      if (ignorable(-n)) continue;
      comm_diag_text("UDP: receive failed (error %d), responder ends", -n);
      // Ending here does not free the responder; its owner still has to call udp_responder_stop.
      break;
    }
    const auto length = static_cast<uint32_t>(n);
    // Read again for each datagram, so a change of the flag takes effect without a restart.
    if (responder->answering != nullptr) {
      responder->view.answering = responder->answering->load(std::memory_order_acquire);
    }
    switch (udp_responder_decide(responder->view, datagram, length)) {
      case UdpAction::ReplyInPlace:
        if (plat_send_to(responder->fd, datagram, length, &peer) > 0) responder->replies.fetch_add(1);
        break;
      case UdpAction::ReplyProbe: {
        uint32_t probe_length = 0;
        int32_t sent = -1;
        if (udp_probe_build(responder->server_name, responder->view.port, probe, sizeof probe, &probe_length) !=
            nullptr) {
          sent = plat_send_to(responder->fd, probe, probe_length, &peer);
        }
        if (sent > 0) {
          responder->replies.fetch_add(1);
        } else if (comm_diagnostics_on(0)) {
          comm_write_msg(0, MSG_COMM_UDP_PROBE_NOT_ANSWERED, sent < 0 ? -sent : 0);
        }
        break;
      }
      case UdpAction::CountAnswer: {
        {
          // This lock is released before the sink's is taken, so the two are not held together.
          std::lock_guard<std::mutex> guard(responder->lock);
          ++responder->answers;
          responder->changed.notify_all();
        }
        if (responder->sink != nullptr) {
          std::lock_guard<std::mutex> guard(responder->sink->lock);
          ++responder->sink->answers;
          responder->sink->changed.notify_all();
        }
        break;
      }
      case UdpAction::Ignore:
        break;
    }
  }
  // Notifying under the lock keeps udp_responder_stop from waking and deleting the responder
  // before the notification is done.
  std::lock_guard<std::mutex> guard(responder->lock);
  responder->running = false;
  responder->changed.notify_all();
}

// Returns true at once if an answer was counted earlier; waiting does not reset the count.
bool udp_responder_wait_answer(UdpResponder* responder, int32_t milliseconds) {
  std::unique_lock<std::mutex> guard(responder->lock);
  return responder->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                     [responder] { return responder->answers > 0; });
}

// Blocks until the thread has left its loop, and only then closes the socket and frees the memory
// the thread was using.
void udp_responder_stop(UdpResponder* responder) {
  if (responder == nullptr) return;
  responder->stopping.store(true, std::memory_order_release);
  {
    std::unique_lock<std::mutex> guard(responder->lock);
    responder->changed.wait(guard, [responder] { return !responder->running; });
  }
  plat_socket_close(responder->fd);
  delete responder;
}

bool udp_sink_wait_answer(UdpAnswerSink* sink, int32_t milliseconds) {
  std::unique_lock<std::mutex> guard(sink->lock);
  return sink->changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [sink] { return sink->answers > 0; });
}

// Sends from the responder's own socket, so the answer comes back to its thread and is counted
// there when the mode is not 0. Returns 0 when sent, a positive send error, or -1.
int32_t udp_responder_send_query(UdpResponder* responder, const char* target, uint16_t default_port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!plat_parse_address(target, &address, &length)) return -1;
  // A target given without a port gets the default one.
  if (plat_address_port(&address) == 0) plat_address_set_port(&address, default_port);
  uint8_t query[UDP_DATAGRAM_SIZE];
  const uint32_t query_length = udp_query_build(responder->server_name, query, sizeof query);
  if (query_length == 0) return -1;
  const int32_t sent = plat_send_to(responder->fd, query, query_length, &address);
  return sent > 0 ? 0 : (sent < 0 ? -sent : -1);
}
