// Shared by the slot and connection tests: a server of its own for one test (made the
// server of the request service while it lives), and slot services that record what the
// slots asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "server/connection_slot.h"
#include "server/server.h"

namespace server_test {

// A server with the given connection-limit option, installed as g_server for the test's
// duration; the previous one comes back at the end.
class ScopedServer {
 public:
  explicit ScopedServer(uint32_t limit_option = 0) {
    previous_ = g_server.exchange(nullptr);
    server_ = srv_create_server(limit_option);
  }
  ~ScopedServer() {
    // Every slot goes back to free first (a test may leave claimed slots behind).
    for (uint32_t p = 1; p <= server_->slots.created.load(); ++p) {
      ConnectionSlot* s = conn_slot_at(&server_->slots, p);
      s->flags.store(0);
    }
    srv_release_server(server_);
    g_server.store(previous_);
  }
  ScopedServer(const ScopedServer&) = delete;
  ScopedServer& operator=(const ScopedServer&) = delete;
  Server* get() const { return server_; }
  ConnectionSlotTable* table() const { return &server_->slots; }

 private:
  Server* previous_;
  Server* server_;
};

}  // namespace server_test
