// The server object: creation with the connection limit and the slot table, release.
#include "server/server.h"

#include <new>

#include "runtime/memory.h"
#include "values/client_channel.h"

// Builds the server record in zeroed memory, publishes it through g_server and takes it down
// again. Creation derives the slot table's size from the connection limit, and the default-server
// path reuses that creation with option 0. Release withdraws the pointer before it frees the
// members.
std::atomic<Server*> g_server{nullptr};

uint32_t srv_slot_capacity(uint32_t connection_limit) {
  // 3276 gives 32760 slots; 3277 would give 32770, more than SRV_MAX_SLOTS.
  return connection_limit < 3277 ? connection_limit * 10 : SRV_MAX_SLOTS;
}

uint16_t srv_connection_limit(uint32_t option_value) {
  if (option_value == 0 || option_value > SRV_DEFAULT_CONNECTION_LIMIT) return SRV_DEFAULT_CONNECTION_LIMIT;
  return static_cast<uint16_t>(option_value);
}

Server* srv_create_server(uint32_t connection_limit_option) {
  void* block = mem_alloc_zeroed(sizeof(Server));
  if (block == nullptr) return nullptr;
  auto* server = new (block) Server();
  server->connection_limit = srv_connection_limit(connection_limit_option);
  conn_slot_table_init(&server->slots, srv_slot_capacity(server->connection_limit));
  // The default channel (the base class itself): connections without a session answer
  // through it and nothing is sent.
  server->default_channel = new ClientChannel();
  Server* none = nullptr;
  // Replaces only a null pointer: a further server is returned to its caller but stays
  // unpublished.
  g_server.compare_exchange_strong(none, server, std::memory_order_acq_rel);
  return server;
}

void srv_release_server(Server* server) {
  if (server == nullptr) return;
  Server* expected = server;
  g_server.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  conn_slot_table_free(&server->slots);
  delete server->default_channel;
  server->default_channel = nullptr;
  // Placement new built the object in a mem_alloc_zeroed block, so the destructor is called by
  // hand.
  server->~Server();
  mem_free(server);
}

Server* srv_default_server() {
  Server* server = g_server.load(std::memory_order_acquire);
  if (server != nullptr) return server;
  static QueueLock creation_lock;
  QueueLockGuard g(&creation_lock);
  // Another task may have created the server while this one waited for the lock.
  server = g_server.load(std::memory_order_acquire);
  return server != nullptr ? server : srv_create_server(0);
}
