// Installs the cache tests' database, connection and server doubles (cache_test_services.h) before the first test.
#include "cache_test_services.h"

namespace {
struct Installer {
  CacheTestDatabase database;
  CacheTestConnection connection;
  CacheTestServer server;
  Installer() {
    db_set_services(&database);
    conn_set_services(&connection);
    srv_set_services(&server);
  }
};
Installer g_installer;
}  // namespace
