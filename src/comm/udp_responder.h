// A discovery responder: one datagram socket and the thread that answers on it by the
// rules of udp_responder_decide (udp_discovery.h). Answers to the server's own name query
// are counted, and udp_responder_wait_answer waits for them (the start-up name check).
//
// Thread-safety: the responder's thread owns the socket's reads; stopping, the counters
// and the answer wait are safe from any thread. udp_responder_stop waits for the thread
// to end before it frees anything.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "comm/udp_discovery.h"

inline constexpr int32_t UDP_RESPONDER_POLL_MS = 50;  // how soon a stop is seen

// Answers to the server's own name query counted over several responders (a link's).
struct UdpAnswerSink {
  std::mutex lock;
  std::condition_variable changed;
  uint64_t answers = 0;  // lock
};
// True once the sink has counted an answer, waiting at most `milliseconds`.
bool udp_sink_wait_answer(UdpAnswerSink* sink, int32_t milliseconds);

struct UdpResponder {
  UdpResponder* next = nullptr;  // the link's list
  int fd = -1;
  uint16_t port = 0;  // the bound port
  char server_name[256] = {};
  UdpResponderView view{};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> replies{0};  // answers and probe replies sent
  std::mutex lock;                   // guards answers and running
  std::condition_variable changed;
  uint64_t answers = 0;  // answers to a query of this name received
  bool running = false;
  // Set before the thread starts (null: none): the link's answering flag, read for every
  // datagram in place of view.answering, and the link's answer count.
  const std::atomic<bool>* answering = nullptr;
  UdpAnswerSink* sink = nullptr;
};

// Binds a responder to the address text (a.b.c.d[:port], port 0: ephemeral) and starts its
// thread; null with *error set (the socket error, or -1 for a bad address or no thread).
UdpResponder* udp_responder_add(const char* address, const UdpResponderView& view, int32_t* error,
                                const std::atomic<bool>* answering = nullptr, UdpAnswerSink* sink = nullptr);
// Sends the name query for the responder's server name from its socket to `target`
// ("a.b.c.d[:port]"; without a port, `default_port`): 0 sent, -1 the target does not parse,
// else the socket error.
int32_t udp_responder_send_query(UdpResponder* responder, const char* target, uint16_t default_port);
// The receive loop (the responder's thread).
void udp_responder_main(void* responder);
// True once at least one answer was counted, waiting at most `milliseconds`.
bool udp_responder_wait_answer(UdpResponder* responder, int32_t milliseconds);
// Stops the thread, waits for its end, closes the socket and frees the responder.
void udp_responder_stop(UdpResponder* responder);
