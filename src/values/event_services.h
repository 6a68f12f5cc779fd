// What the system functions need of events, which the procedures module owns: the fields
// of the event-handler run that a connection executes (EventRunRecord; conn_event_run in
// runtime/connection_services.h finds it) and the fixed table of event-parameter names.
// The procedures module installs one implementation with evt_set_services at start-up;
// the evr_* and evh_* routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) and returns its failure value: 0, a zero
// time, null, false, or -1 for a parameter index.
//
// Thread-safety: a run record belongs to the connection running the handler; the name
// table is constant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/date_time.h"

struct EventRunRecord;

// Number of parameter slots of a run (EventParams).
inline constexpr int EVENT_PARAM_SLOTS = 22;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class EventServices {
 public:
  virtual ~EventServices() = default;
  virtual uint32_t firing_connection_id(const EventRunRecord* run);  // evr_firing_connection_id
  virtual const char* firing_user_name(const EventRunRecord* run);  // evr_firing_user_name
  virtual const char* recorded_text(const EventRunRecord* run);  // evr_recorded_text
  virtual const char* event_name(const EventRunRecord* run);  // evr_event_name
  virtual const char* event_text(const EventRunRecord* run);  // evr_event_text
  virtual uint32_t run_count(const EventRunRecord* run);  // evr_run_count
  virtual Timestamp64 previous_run_time(const EventRunRecord* run);  // evr_previous_run_time
  virtual Timestamp64 queued_time(const EventRunRecord* run);  // evr_queued_time
  virtual int32_t param_slot(const EventRunRecord* run, int slot);  // evr_param_slot
  virtual size_t pair_count(const EventRunRecord* run);  // evr_pair_count
  virtual bool pair(const EventRunRecord* run, size_t i, const char** name, const char** value);  // evr_pair
  virtual int parameter_index(const char* name);  // evh_parameter_index
  virtual const char* parameter_name(int row);  // evh_parameter_name
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void evt_set_services(EventServices* services);
// The installed implementation, or the "not available" one; never null.
EventServices* evt_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool evt_services_installed();

// The firing connection's id (conn_slot_hash), 0 when none.
uint32_t evr_firing_connection_id(const EventRunRecord* run);
// The name of the firing connection's user (the run's referenced user record), or null.
const char* evr_firing_user_name(const EventRunRecord* run);
// The text recorded with the run, or null.
const char* evr_recorded_text(const EventRunRecord* run);
// The event's name and its second text.
const char* evr_event_name(const EventRunRecord* run);
const char* evr_event_text(const EventRunRecord* run);
// The event's run count when this run was queued.
uint32_t evr_run_count(const EventRunRecord* run);
// The time of the event's previous run and the time this run was queued (0 = none).
Timestamp64 evr_previous_run_time(const EventRunRecord* run);
Timestamp64 evr_queued_time(const EventRunRecord* run);
// Parameter slot 0 to 21 (slot 6 a table id, 9 to 11 file sizes in megabytes, 12 to 17
// free disk space, 18 idle seconds, 20 a message number, 21 a row difference).
int32_t evr_param_slot(const EventRunRecord* run, int slot);
// The (name, value) pairs given when the event was triggered.
size_t evr_pair_count(const EventRunRecord* run);
bool evr_pair(const EventRunRecord* run, size_t i, const char** name, const char** value);
// The fixed table of event-parameter names: the index (0 to 21) of a name looked up
// without regard to case, or -1; the name of row k (rows 9 to 22), or null.
int evh_parameter_index(const char* name);
const char* evh_parameter_name(int row);
