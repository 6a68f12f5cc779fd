// The slot's session seam: see slot_session_services.h.
#include "server/slot_session_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
// One process-wide pointer holds the session implementation, and a base-class object stands in
// whenever that pointer is null, so callers can call through conn_session_services without a null
// test.
SlotSessionServices g_unavailable_session_services;
std::atomic<SlotSessionServices*> g_session_services{nullptr};
}  // namespace

void SlotSessionServices::negotiate(ConnectionSlot*) { service_unavailable("conn_slot_negotiate"); }
void SlotSessionServices::close_session(SessionStream*, uint32_t) { service_unavailable("comm_session_close"); }
void SlotSessionServices::release_session(SessionStream*) { service_unavailable("comm_session_release"); }
void SlotSessionServices::wake_session(SessionStream*) { service_unavailable("session_wake"); }
ClientChannel* SlotSessionServices::session_channel(SessionStream*) {
  service_unavailable("session_channel");
  return nullptr;
}

void SlotSessionServices::log_login(SessionStream*, const char*, uint32_t) {}
void SlotSessionServices::log_connection_end(SessionStream*, int32_t, int32_t) {}

void conn_set_session_services(SlotSessionServices* services) {
  // The release store pairs with the acquire load in conn_session_services: a thread that sees the
  // new pointer also sees the object as built before it. Only the pointer is kept, so the object
  // must outlive its installation.
  g_session_services.store(services, std::memory_order_release);
}

SlotSessionServices* conn_session_services() {
  SlotSessionServices* s = g_session_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_unavailable_session_services;
}
