// The request layer's services for statement handles and named cursors
// (exec/handle_request_services.h), over the connection's statement and cursor records.
// Installed with the engine's services (srv_install_engine_services).
//
// Thread-safety: the services run on the task serving the connection.
#pragma once

void srv_install_handle_services();
void srv_remove_handle_services();
