// The base of StatsHostServices: every operation is "not available" (see the header).
#include "optimizer/stats_host_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {

// Stateless fallback that stats_host_services() hands out while the pointer below is null, so
// callers can invoke an operation without a null test.
StatsHostServices g_base_host_services;
std::atomic<StatsHostServices*> g_host_services{nullptr};

}  // namespace

// The null result makes StatsTimerBase::run_once skip its work() step; it then clears the recorded
// error.
Connection* StatsHostServices::create_internal_connection() {
  service_unavailable("conn_create_internal");
  return nullptr;
}

void StatsHostServices::destroy_internal_connection(Connection*) { service_unavailable("conn_destroy_internal"); }

bool StatsHostServices::begin_definition() {
  service_unavailable("stmt_begin_definition");
  return false;
}

bool StatsHostServices::check_definition_table(TableDef*) {
  service_unavailable("definition table check");
  return false;
}

void StatsHostServices::end_definition() { service_unavailable("stmt_end_definition"); }

// Only the pointer is stored and nothing here deletes the object, so it must outlive its last use;
// passing null brings the base back.
void stats_set_host_services(StatsHostServices* services) {
  g_host_services.store(services, std::memory_order_release);
}

StatsHostServices* stats_host_services() {
  // Acquire pairs with the release store in the setter, so a task that sees the pointer also sees
  // the object's construction finished.
  StatsHostServices* s = g_host_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_base_host_services;
}
