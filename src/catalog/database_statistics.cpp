// The database's statistics-manager hooks (see database_statistics.h).
#include "catalog/database_statistics.h"

#include <atomic>

namespace {

DatabaseStatisticsHooks g_base_statistics_hooks;
// Null means none installed; the getter then substitutes the base object.
std::atomic<DatabaseStatisticsHooks*> g_statistics_hooks{nullptr};

}  // namespace

void* DatabaseStatisticsHooks::create(Database*) { return nullptr; }
void DatabaseStatisticsHooks::stop(Database*) {}
void DatabaseStatisticsHooks::destroy(Database*) {}

// Only the pointer is kept, so the caller's object must outlive its use as hooks.
void db_set_statistics_hooks(DatabaseStatisticsHooks* hooks) {
  g_statistics_hooks.store(hooks, std::memory_order_release);
}

DatabaseStatisticsHooks* db_statistics_hooks() {
  // Acquire pairs with the release store: a task that sees the pointer also sees the object's
  // fields as written before installation.
  DatabaseStatisticsHooks* hooks = g_statistics_hooks.load(std::memory_order_acquire);
  return hooks != nullptr ? hooks : &g_base_statistics_hooks;
}
