// What the lower folders need of the server object (srv_*) is declared in
// runtime/server_services.h; the server module installs it. The server's run state as the
// server properties read it (ServerStateServices: the start-up worker's times, the server
// switches, the processor times) is installed here with srv_install_state_services.
#pragma once

#include "runtime/server_services.h"

// Installs the server's ServerStateServices (srv_state_set_services), answering from
// g_startup_worker, the server switches and srv_process_times_text. At start-up, before
// tasks run.
void srv_install_state_services();
