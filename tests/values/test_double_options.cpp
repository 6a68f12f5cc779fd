// Test double of the option and connection accessors the date functions read, until the
// database and connection modules are merged: no connection ever has options here (the
// tests set options through test_date_set_option_source).
#include "catalog/database_counters.h"
#include "server/connection_properties.h"

uint32_t dbopt_value_word(const OptionSet*, int) { return 0; }
const OptionSet* conn_option_set(const Connection*) { return nullptr; }
