// The server object: the one server-wide record of the request service (g_server). It holds
// the server mutex, the connection limit and the table of connection slots, the count of
// client connections, the stop state and the slot whose client asked for the stop, and the
// server-wide counts of slot events.
//
// The start-up sequence creates the server (srv_create_server) and releases it last
// (srv_release_server). Tests and code that need a server before start-up exists take the
// default one (srv_default_server): a server with the default connection limit, created on
// first use.
//
// Thread-safety: `mutex` guards the stop state, the client-connection count and server-wide
// changes. The slot table has its own lock (connection_slot.h). The event counts change with
// atomic adds.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/queue_lock.h"
#include "server/connection_slot.h"

class ClientChannel;

// The largest connection limit, and the most slots a table may hold (the low 16 bits of a
// slot number are its position, and positions stay below 2^15).
inline constexpr uint32_t SRV_DEFAULT_CONNECTION_LIMIT = 32766;
inline constexpr uint32_t SRV_MAX_SLOTS = 32767;

// Stop states.
enum ServerStopState : uint32_t {
  SRV_RUNNING = 0,
  SRV_STOP_ANNOUNCED = 1,
  SRV_STOPPING = 2,
  SRV_STOPPED = 3,
};

struct Server {
  QueueLock mutex;                      // guards stop_state, client_connections
  uint16_t connection_limit = SRV_DEFAULT_CONNECTION_LIMIT;
  ConnectionSlotTable slots;            // its own lock
  ClientChannel* default_channel = nullptr;  // the channel of slots without a session
  uint32_t client_connections = 0;      // mutex: connections counted by conn_create
  std::atomic<uint32_t> stop_state{SRV_RUNNING};  // written under mutex
  std::atomic<ConnectionSlot*> asking_slot{nullptr};  // the slot whose client asked for the stop
  // Slot events: queued and not yet taken, being processed, processed.
  std::atomic<int32_t> pending_slot_events{0};
  std::atomic<int32_t> slot_events_in_progress{0};
  std::atomic<uint64_t> slot_events_processed{0};
  // The diagnostic classes the server reports (bit 0: the client's null-option notice is
  // passed to channels that take it). The start-up keeps none yet.
  std::atomic<uint32_t> diagnostic_classes{0};
};
inline constexpr uint32_t SRV_DIAGNOSTIC_CLASS_NULL_OPTION = 0x1;

// The server of the request service; null until created.
extern std::atomic<Server*> g_server;

// The slot-table capacity of a connection limit: ten slots per connection below 3277,
// else SRV_MAX_SLOTS.
uint32_t srv_slot_capacity(uint32_t connection_limit);
// The connection limit given the connection-limit start-up option (0: not set).
uint16_t srv_connection_limit(uint32_t option_value);

// A new server whose connection limit follows the start-up option (0: not set); it becomes
// g_server when there is none yet.
Server* srv_create_server(uint32_t connection_limit_option);
// Releases the server's members (the slot table last) and frees it; g_server is cleared when
// it was this one. Every slot must be free.
void srv_release_server(Server* server);
// g_server, created with the default limit when there is none.
Server* srv_default_server();
