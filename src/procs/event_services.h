// What the system functions need of events and procedures: the event-handler run that a
// connection executes (EventRunRecord), the fixed table of event-parameter names, the
// procedure value service and the procedure-call setup run on the base stack. Declared
// here until the procedures module lands; that module implements them.
//
// Thread-safety: a run record belongs to the connection running the handler; the name
// table is constant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/date_time.h"

struct Connection;
struct ExprNode;

// Number of parameter slots of a run (EventParams).
inline constexpr int EVENT_PARAM_SLOTS = 22;

struct EventRunRecord;
// The connection's current run while it runs an event handler, else null.
EventRunRecord* conn_event_run(Connection* connection);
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

// The procedure service: asks the connection's procedure state for a value object for the
// node; nonzero when it stored one (the node is then not NULL, evaluated and owns it).
int proc_value_for_node(Connection* connection, ExprNode* node);
// The procedure-call setup of a node, run on the base stack.
void proc_call_setup(ExprNode* node);
