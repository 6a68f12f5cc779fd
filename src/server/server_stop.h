// Server stop requests and the stop state: who may stop the server or a database (the stop
// rules), the stop request that every path ends in (srv_request_stop: remember the asking
// slot, then ask the main loop to close), the checks of request 8 and statement kind 140,
// the announcement made when the last database or connection goes, and the stop state's
// steps (running -> announced -> stopping -> stopped).
//
// The shutdown itself (stopping links, closing databases, ending the worker tasks) needs the
// layers above this folder; it is run by the host's main loop (host/server_shutdown.h). What
// this folder needs of it comes through ServerStopServices, which the host installs; until
// then the services answer "not available" and a stop request only remembers its asker.
//
// Thread-safety: the stop state changes under the server mutex; the rules are atomics set at
// start-up.
#pragma once

#include <atomic>
#include <cstdint>

struct Server;
class ConnectionSlot;

// Who may stop the server (g_stop_engine_rule) or stop and start a database
// (g_stop_database_rule).
enum StopRule : int32_t {
  STOP_RULE_DBA = 0,      // connections with DBA authority
  STOP_RULE_NOBODY = 1,
  STOP_RULE_ANYONE = 2,   // any logged-in connection
};
extern std::atomic<int32_t> g_stop_engine_rule;
extern std::atomic<int32_t> g_stop_database_rule;

// Start-up flag of the defaults' entry: the server stops with its last database (and a
// database with its last connection).
inline constexpr uint32_t SRV_FLAG_STOP_WITH_LAST = 0x200000;

// Error-table rows of the stop checks (the request dispatcher raises them).
inline constexpr uint32_t SRV_STOP_ROW_OTHER_CLIENTS = 435;  // unforced, other clients connected
inline constexpr uint32_t SRV_STOP_ROW_NO_BODY = 460;        // request without its flag byte
inline constexpr uint32_t SRV_STOP_ROW_NOT_ALLOWED = 470;    // the rule refuses it

// Who asks: the checks need no connection record, only these facts about the requester.
struct StopRequester {
  bool has_connection = false;  // the requester is a logged-in connection
  bool is_dba = false;          // it holds DBA authority
};

// 0 when the rule lets the requester stop, else SRV_STOP_ROW_NOT_ALLOWED. A requester
// without a connection is never allowed (requests 8 and 9 come after the login). A rule
// outside the three values is an internal error: refused.
uint32_t srv_stop_rule_check(int32_t rule, const StopRequester& requester);
// The checks of request 8 (body and its length) and statement kind 140 (forced given):
// 0 when the stop may go ahead, else the error row. `clients` is conn_count_clients().
uint32_t srv_stop_engine_check(const uint8_t* body, uint32_t length, const StopRequester& requester,
                               uint32_t clients);
uint32_t srv_stop_engine_statement_check(bool forced, const StopRequester& requester, uint32_t clients);
// The check of request 9 and statement kind 139 (the database stop rule): 0 or the row.
// `unconditional` receives bit 0 of the flag byte.
uint32_t srv_stop_database_check(const uint8_t* body, uint32_t length, const StopRequester& requester,
                                 bool* unconditional);

// What the stop needs of the host.
class ServerStopServices {
 public:
  virtual ~ServerStopServices() = default;
  // gui_request_shutdown: the main loop closes (once) and runs the shutdown.
  virtual void request_shutdown();
  // Stops the communication links (srv_stop_links).
  virtual void stop_links();
};
void srv_set_stop_services(ServerStopServices* services);
ServerStopServices* srv_stop_services();

// Remembers the current task's slot as the asking slot and asks the main loop to close.
// `suppress_notification` is kept for the connection's notice, which the connection record
// does not carry yet.
void srv_request_stop(bool suppress_notification);
// 0 -> 1 (announced). False when the server was not started to stop with its last database
// or the state was not 0.
bool srv_announce_stop(Server* server);
// After an announcement: stops the links and remembers the current task's slot. False
// when the state is not 1 or the server was not started that way.
bool srv_stop_links_for_asker(Server* server);
// Used when a database stops: for a server started to stop with its last database, with
// `databases_left` 0 and the state 0, the state becomes 1, the links stop and the asking
// slot is remembered; answers 1 then, else 0.
int srv_stop_if_last_database(Server* server, uint32_t databases_left);
// The defaults' flags the start-up parsed (SRV_FLAG_STOP_WITH_LAST is read here).
void srv_set_stop_flags(uint32_t flags);
uint32_t srv_stop_flags();
