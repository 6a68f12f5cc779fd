// What statement contexts need of their connection, which the server's connection module
// owns (server/connection.h, above this folder): the head of the connection's list of free
// binding chunks, its isolation setting and the cursor number it carries while a statement
// fetches. The server installs one implementation at start-up (conn_install_services);
// until then every member answers "service not available" (internal error 291) with the
// failure value written next to it.
//
// Thread-safety: a connection is used by one task at a time; these members are called by
// the task that serves it. The installed pointer is read with acquire order.
#pragma once

#include <cstdint>

class Connection;
struct BindingChunk;

class StatementConnectionServices {
 public:
  virtual ~StatementConnectionServices() = default;
  // The address of the head of the connection's free binding-chunk list (null: 291).
  virtual BindingChunk** free_binding_chunks(Connection* connection);
  // The connection's isolation setting, 0 to 3 (-1: 291).
  virtual int isolation_setting(const Connection* connection);
  // The cursor number the connection carries while a statement fetches (null: 291).
  virtual int16_t* cursor_number(Connection* connection);
};

// Installs (or with nullptr removes) the implementation.
void sctx_set_connection_services(StatementConnectionServices* services);
StatementConnectionServices* sctx_connection_services();
