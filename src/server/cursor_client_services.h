// The server's client-cursor services (exec/cursor_fetch_client.h): what client cursors and
// statement execution ask of a connection, its client channel and its result consumer,
// answered from the Connection record and its channel.
//
// Result sets: a connection whose `result_consumer` is set (a component that collects the
// rows itself) gets starts and column values through it; every other connection writes
// them straight to its `client_channel`:
//   start: begin_rows(0); when described, every result column (desc_result_columns of the
//          statement the connection runs, Connection::running_statement), end_description;
//   value: put_null for NULL (the bound type code and parameter), else the value's type
//          sends it (TypeDescriptor::send_value with the bound parameter as its count and
//          the bound type code as the host type);
//   rows ended: the TDS channel ends the result (end_result, the DONE carries the count);
//          the native channel sends the empty item with no row (put_empty), the end of rows;
//   status rows: send_status with the connection's completion value.
// The rows sent since the start are counted in Connection::statement_row_count; the end of
// rows makes them the count the completion reports (unless a count was set already).
//
// Connections without a channel (internal ones) refuse result sets (460 at the caller).
//
// Thread-safety: every member runs on the task serving the connection; nothing is shared.
#pragma once

// Installs the services (cur_set_client_services); srv_remove_cursor_client_services takes
// them out. Called by srv_install_engine_services / srv_remove_engine_services.
void srv_install_cursor_client_services();
void srv_remove_cursor_client_services();
