// Test double for what the value types reach of the database object, the connection and
// the executor, until the catalog and server modules are merged: the access tests store
// integers and binary strings, whose row forms ask none of these. Each answers the plain
// default (no database collation, no padding, no options, no client). Delete when the real
// modules land.
#include "catalog/database.h"
#include "catalog/database_counters.h"
#include "server/client_channel.h"

const Collation* db_collation(const Database*) { return nullptr; }
NameTable* db_name_table(Database*) { return nullptr; }
bool db_blank_padding(const Database*) { return false; }
uint16_t db_format_version(const Database*) { return 41; }
bool db_month_name_fix(const Database*) { return false; }
uint32_t db_java_setting(Database*) { return 0; }
uint32_t db_flags_word(const Database*) { return 0; }
uint32_t dbopt_value_word(const OptionSet*, int) { return 0; }
void* dbopt_value_ptr(const OptionSet*, int) { return nullptr; }
ClientChannel* conn_client_channel(Connection*) { return nullptr; }
OptionSet* conn_option_set(const Connection*) { return nullptr; }
bool conn_client_blank_padding(const Connection*) { return false; }
bool srv_converts_characters() { return false; }
bool exec_column_row_position(const ExprNode*, ValueRowPosition*) { return false; }
