// The base of the performance-counter hooks (no instance) and their installation.
#include "catalog/database_perf.h"

#include <atomic>

void DatabasePerfHooks::add_database(Database*) {}
void DatabasePerfHooks::remove_database(Database*) {}

namespace {
DatabasePerfHooks g_database_perf_base_hooks;
std::atomic<DatabasePerfHooks*> g_database_perf_hooks{&g_database_perf_base_hooks};
}  // namespace

void db_set_perf_hooks(DatabasePerfHooks* hooks) {
  g_database_perf_hooks.store(hooks != nullptr ? hooks : &g_database_perf_base_hooks, std::memory_order_release);
}
DatabasePerfHooks* db_perf_hooks() { return g_database_perf_hooks.load(std::memory_order_acquire); }
