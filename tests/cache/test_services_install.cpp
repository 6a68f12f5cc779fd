// Installs the cache tests' database double (cache_test_services.h) before the first test.
#include "cache_test_services.h"

namespace {
struct Installer {
  CacheTestDatabase database;
  Installer() { db_set_services(&database); }
};
Installer g_installer;
}  // namespace
