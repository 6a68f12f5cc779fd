// Test double for the connection fields the value functions read, until the connection
// module is merged: value tests run without connections, so no connection has a state.
#include "server/connection_properties.h"

int32_t* conn_random_state(Connection*) { return nullptr; }
