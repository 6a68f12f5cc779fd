// The database life cycle as start-up sees it: see database_start_services.h.
#include "server/database_start_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
// Holds the one pointer through which start-up reaches the database life cycle; while none is
// installed, callers get a fallback object that fails starts, closes nothing and reports page
// shift 0, so the getter never returns null.
DatabaseStartServices g_unavailable;
std::atomic<DatabaseStartServices*> g_installed{nullptr};
}  // namespace

int32_t DatabaseStartServices::start_database(const DatabaseStartDesc&, Database** database) {
  service_unavailable("db_start_database");
  *database = nullptr;
  return DB_START_NOT_AVAILABLE;
}

void DatabaseStartServices::close_all_databases() {}

uint32_t DatabaseStartServices::file_page_shift(const char*) { return 0; }

void srv_set_database_start_services(DatabaseStartServices* services) { g_installed.store(services); }
DatabaseStartServices* srv_database_start_services() {
  DatabaseStartServices* s = g_installed.load();
  return s != nullptr ? s : &g_unavailable;
}
// The getter hides the fallback, so this reads the pointer itself.
bool srv_database_start_services_installed() { return g_installed.load() != nullptr; }
