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
};

// Binds a responder to the address text (a.b.c.d[:port], port 0: ephemeral) and starts its
// thread; null with *error set (the socket error, or -1 for a bad address or no thread).
UdpResponder* udp_responder_add(const char* address, const UdpResponderView& view, int32_t* error);
// The receive loop (the responder's thread).
void udp_responder_main(void* responder);
// True once at least one answer was counted, waiting at most `milliseconds`.
bool udp_responder_wait_answer(UdpResponder* responder, int32_t milliseconds);
// Stops the thread, waits for its end, closes the socket and frees the responder.
void udp_responder_stop(UdpResponder* responder);
