// What statement handles and named cursors ask of Java in the database: the release of the
// Java-side object that stands for a handle or a cursor (a statement or result-set object
// of the server-side Java interface), and the database's Java statement provider. The Java
// support installs them with the VM; until then each answers "not available" (291).
//
// The Java interface's natives reach the handles and cursors through their C++ operations
// (statement_handle.h, named_cursor.h); nothing here calls them.
//
// Thread-safety: the calls run on the task serving the connection.
#pragma once

class Connection;
struct Database;

class JavaStatementServices {
 public:
  virtual ~JavaStatementServices() = default;
  // Releases the Java-side object; false with the error pending.
  virtual bool release_object(Connection* connection, void* object);
  // The database's Java statement provider, or null with the error pending.
  virtual void* statement_provider(Database* database);
};

// Installs (null restores the "not available" answers).
void cur_set_java_statement_services(JavaStatementServices* services);
JavaStatementServices* cur_java_statement_services();
