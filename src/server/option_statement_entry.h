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
struct StatementRecord;

void srv_install_option_statement_services();
void srv_remove_option_statement_services();

// The statement's value (a name as written, a text literal, NULL, or an expression
// evaluated to text) set for the named user (none: the current one). Answers the recorded
// error row, or success.
uint32_t srv_execute_set_option(Connection* connection, StatementRecord* statement);
