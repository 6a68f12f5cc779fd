// SET [TEMPORARY] OPTION from a parsed statement (statement kind 27), and the installation
// of what the option statement needs of statement execution (authority, user lookups, the
// definition bracket, audit records) and of the client channel (the notices of options B,
// C and D), both over server/option_statement.h's seams.
//
// Thread-safety: the statement runs on the connection's task; installation happens once at
// start-up with the engine's other services.
#pragma once

#include <cstdint>

class Connection;
struct RequestCall;
struct StatementRecord;

void srv_install_option_statement_services();
void srv_remove_option_statement_services();

// The statement's value (a name as written, a text literal, NULL, or an expression
// evaluated to text) set for the named user (none: the current one). Answers the recorded
// error row, or success.
uint32_t srv_execute_set_option(Connection* connection, StatementRecord* statement);

// Request 49: the body's first byte holds the temporary flag (bit 0); the option name and
// the user name (none: the current user) follow as two string items. The option is set
// without a value, as SET [TEMPORARY] OPTION [user.]name = does: the user's own (or the
// connection's temporary) setting goes and the value the user inherits applies. Not in the
// built-in database without a file. A change of connection option 108 sets task request
// flag 2 (the client caches that option).
void req_set_option(RequestCall& call);
// Request 50: the option name and the user name as for request 49; the named user's option
// returns to PUBLIC's value (its stored setting goes; for the current user, its connection's
// value follows). PUBLIC itself is left as it is; an unknown user is 407. Answered with
// completion status 4.
void req_set_option_public(RequestCall& call);
