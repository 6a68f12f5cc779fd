/*
 * Routes questions about an event run to one replaceable EventServices object and supplies
 * fallback answers while none is installed. The free routines at the end look up the current
 * object through evt_services() and forward their arguments unchanged. That lookup yields the
 * installed pointer or, when it is null, a static object whose methods report the missing service
 * by name and return an empty result. The atomic pointer is the only state that changes here.
 */
#include "values/event_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
EventServices g_event_unavailable;
std::atomic<EventServices*> g_event_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads below, so a thread that sees the pointer also
// sees the object as it was set up before the call. Ownership is not taken: the object must
// outlive every call that may still use it. Passing null brings the fallback back.
void evt_set_services(EventServices* services) { g_event_services.store(services, std::memory_order_release); }
EventServices* evt_services() {
  // Loaded once into a local, so the pointer tested is the pointer returned even if another thread
  // replaces it in between.
  EventServices* s = g_event_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_event_unavailable;
}
// Lets a caller tell a missing service from a real answer of 0 or null without causing a report.
bool evt_services_installed() { return g_event_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

uint32_t EventServices::firing_connection_id(const EventRunRecord*) {
  service_unavailable("evr_firing_connection_id");
  return 0;
}
const char* EventServices::firing_user_name(const EventRunRecord*) {
  service_unavailable("evr_firing_user_name");
  return nullptr;
}
const char* EventServices::recorded_text(const EventRunRecord*) {
  service_unavailable("evr_recorded_text");
  return nullptr;
}
const char* EventServices::event_name(const EventRunRecord*) {
  service_unavailable("evr_event_name");
  return nullptr;
}
const char* EventServices::event_text(const EventRunRecord*) {
  service_unavailable("evr_event_text");
  return nullptr;
}
uint32_t EventServices::run_count(const EventRunRecord*) {
  service_unavailable("evr_run_count");
  return 0;
}
Timestamp64 EventServices::previous_run_time(const EventRunRecord*) {
  service_unavailable("evr_previous_run_time");
  // A value-initialized timestamp stands for no time, as 0 and null do in the other answers.
  return Timestamp64{};
}
Timestamp64 EventServices::queued_time(const EventRunRecord*) {
  service_unavailable("evr_queued_time");
  return Timestamp64{};
}
int32_t EventServices::param_slot(const EventRunRecord*, int) {
  service_unavailable("evr_param_slot");
  return 0;
}
size_t EventServices::pair_count(const EventRunRecord*) {
  service_unavailable("evr_pair_count");
  return 0;
}
bool EventServices::pair(const EventRunRecord*, size_t, const char**, const char**) {
  // The name and value outputs are not written, so a caller may read them only after true.
  service_unavailable("evr_pair");
  return false;
}
int EventServices::parameter_index(const char*) {
  service_unavailable("evh_parameter_index");
  // Answers -1, unlike the counts and ids, which answer 0.
  return -1;
}
const char* EventServices::parameter_name(int) {
  service_unavailable("evh_parameter_name");
  return nullptr;
}

// ---- The routines the callers call -------------------------------------------------------

uint32_t evr_firing_connection_id(const EventRunRecord* run) { return evt_services()->firing_connection_id(run); }
// The object is looked up anew on each call, so two calls in a row may reach different objects if
// the services are replaced between them.
const char* evr_firing_user_name(const EventRunRecord* run) { return evt_services()->firing_user_name(run); }
const char* evr_recorded_text(const EventRunRecord* run) { return evt_services()->recorded_text(run); }
const char* evr_event_name(const EventRunRecord* run) { return evt_services()->event_name(run); }
const char* evr_event_text(const EventRunRecord* run) { return evt_services()->event_text(run); }
uint32_t evr_run_count(const EventRunRecord* run) { return evt_services()->run_count(run); }
Timestamp64 evr_previous_run_time(const EventRunRecord* run) { return evt_services()->previous_run_time(run); }
Timestamp64 evr_queued_time(const EventRunRecord* run) { return evt_services()->queued_time(run); }
int32_t evr_param_slot(const EventRunRecord* run, int slot) { return evt_services()->param_slot(run, slot); }
size_t evr_pair_count(const EventRunRecord* run) { return evt_services()->pair_count(run); }
bool evr_pair(const EventRunRecord* run, size_t i, const char** name, const char** value) { return evt_services()->pair(run, i, name, value); }
int evh_parameter_index(const char* name) { return evt_services()->parameter_index(name); }
const char* evh_parameter_name(int row) { return evt_services()->parameter_name(row); }
