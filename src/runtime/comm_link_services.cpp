/*
 * Answers questions about a client's link and about the default time-outs by passing each call to
 * whichever implementation is installed at that moment. Two independent atomic pointers hold the
 * implementations, one for each service class. While a pointer is null, calls land on a plain
 * base-class object, whose methods record the missing service and return a failure value. A
 * derived class that overrides only some methods therefore keeps the failure answers for the rest.
 */
#include "runtime/comm_link_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
CommLinkServices g_comm_link_unavailable;
// Null means nothing is installed; the fallback object is not stored here, so
// comm_services_installed can tell the two apart.
std::atomic<CommLinkServices*> g_comm_link_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads below, so a thread that sees the pointer also
// sees the finished object behind it. Ownership stays with the installer, and the object must
// outlive its last call.
void comm_set_services(CommLinkServices* services) { g_comm_link_services.store(services, std::memory_order_release); }
CommLinkServices* comm_services() {
  // Loaded once into a local, so the null test and the returned pointer agree even if another
  // thread swaps the implementation in between.
  CommLinkServices* s = g_comm_link_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_comm_link_unavailable;
}
bool comm_services_installed() { return g_comm_link_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

void CommLinkServices::session_peer_address_text(SessionStream*, char* buffer, size_t size) {
  service_unavailable("comm_session_peer_address_text");
  // A zero-sized buffer has no room even for the terminator, so it is left untouched.
  if (size != 0) buffer[0] = 0;
}
int16_t CommLinkServices::link_value(const SessionStream*, int) {
  service_unavailable("comm_link_value");
  return 0;
}
uint16_t CommLinkServices::link_port(const SessionStream*) {
  service_unavailable("comm_link_port");
  return 0;
}
bool CommLinkServices::link_test(const SessionStream*) {
  service_unavailable("comm_link_test");
  return false;
}
const char* CommLinkServices::link_text(const SessionStream*, int) {
  service_unavailable("comm_link_text");
  return nullptr;
}

// ---- The routines the callers call -------------------------------------------------------

void comm_session_peer_address_text(SessionStream* link, char* buffer, size_t size) { comm_services()->session_peer_address_text(link, buffer, size); }
int16_t comm_link_value(const SessionStream* link, int property) { return comm_services()->link_value(link, property); }
uint16_t comm_link_port(const SessionStream* link) { return comm_services()->link_port(link); }
bool comm_link_test(const SessionStream* link) { return comm_services()->link_test(link); }
const char* comm_link_text(const SessionStream* link, int property) { return comm_services()->link_text(link, property); }

// ---- The communication defaults ----------------------------------------------------------

namespace {
CommDefaultsServices g_defaults_unavailable;
std::atomic<CommDefaultsServices*> g_defaults_services{nullptr};
}  // namespace

void comm_defaults_set_services(CommDefaultsServices* services) {
  g_defaults_services.store(services, std::memory_order_release);
}
CommDefaultsServices* comm_defaults_services() {
  CommDefaultsServices* s = g_defaults_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_defaults_unavailable;
}
bool comm_defaults_services_installed() { return g_defaults_services.load(std::memory_order_acquire) != nullptr; }

// The argument is not written on failure, so callers must check the result before reading it.
bool CommDefaultsServices::liveness_timeout(int32_t*) {
  service_unavailable("comm_defaults_liveness_timeout");
  return false;
}
bool CommDefaultsServices::idle_timeout(int32_t*) {
  service_unavailable("comm_defaults_idle_timeout");
  return false;
}

bool comm_defaults_liveness_timeout(int32_t* seconds) { return comm_defaults_services()->liveness_timeout(seconds); }
bool comm_defaults_idle_timeout(int32_t* minutes) { return comm_defaults_services()->idle_timeout(minutes); }
