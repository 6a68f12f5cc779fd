// Test double for the connection fields the value functions read, until the connection
// module is merged: value tests run without connections, so no connection has a state.
#include "values_test_services.h"

int32_t* ValuesTestConnection::random_state(Connection*) { return nullptr; }
