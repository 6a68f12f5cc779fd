// What the counters and connection properties of the runtime need of connections and
// their slots. Declared here until the connection module lands; the connection module
// implements them. The property numbers served by each routine are noted with it.
//
// Thread-safety: conn_find_locked returns the connection with its slot's lock held; every
// other routine here is called while that lock is held, and conn_unlock releases it.
#pragma once

#include <cstddef>
#include <cstdint>

struct Connection;
struct Database;
struct CommLink;

// The connection with that id, its slot locked; none when there is no such connection.
Connection* conn_find_locked(uint32_t connection_id);
void conn_unlock(Connection* connection);

// The connection's activity counters, numbers 36 to 90 (CONN_COUNTER_COUNT words,
// counter n at index n - 36).
uint32_t* conn_counter_array(Connection* connection);

const char* conn_name_text(const Connection* c);             // 116: the connection's name
int conn_database_number(const Connection* c);               // 124: -1 without a database
const char* conn_login_user_name(const Connection* c);       // 125
// 126: the text of the interned name that is the value of option 36 of the connection's
// option set; none when unset.
const char* conn_option_name_text(const Connection* c, int option);
int conn_last_request_type(const Connection* c);             // 127
const char* rlog_request_name(int request_type);             // 127
CommLink* conn_comm_link(const Connection* c);               // 128, 129, 156, 182, 194, 214, 220
uint32_t conn_slot_value(const Connection* c);               // 130, 133
uint32_t conn_statistic(const Connection* c, int which);     // 131 (which 0), 132 (which 1)
uint32_t conn_related_id(const Connection* c);               // 133, 134: 0 when none
uint64_t conn_task_value(const Connection* c);               // 134
uint64_t conn_undo_log_size(const Connection* c);            // 135
uint32_t conn_flags_word(const Connection* c);               // 157: flag 0x200000
// 158, 159, 161: texts of the connection's client channel; false when it has none (159:
// only when the channel's character converter converts).
bool conn_channel_text(const Connection* c, int property, char* buffer, size_t size);
const char* conn_referenced_object_name(const Connection* c);  // 173
bool conn_test(const Connection* c);                         // 211
const char* conn_parameter_text(const Connection* c);        // 193
const char* conn_held_text(const Connection* c);             // 215

// The connection's random-number state (RAND); null when it has none.
int32_t* conn_random_state(Connection* c);
// Authority of a connection's current user, used before one connection may read another's
// properties: DBA authority, or the same user id. The user module answers through the
// connection; called with the connection's slot locked (or for the calling task's own
// connection).
bool conn_user_has_dba(const Connection* c);
uint32_t conn_user_id(const Connection* c);
