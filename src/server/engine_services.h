// The services the server's start-up installs into the lower folders before any database
// opens, in one call: the statistics (the database hooks that give every database its
// statistics manager, the values layer's estimates, the histogram operations), execution's
// (plan services, statement hooks, the predicates' table services, the index scans'
// feedback), the connection record's, and the memory monitor's count of engine worker
// tasks. srv_remove_engine_services takes them out again, in the reverse order.
//
// Thread-safety: called once at start-up and once at the end, while no task runs.
#pragma once

void srv_install_engine_services();
void srv_remove_engine_services();
