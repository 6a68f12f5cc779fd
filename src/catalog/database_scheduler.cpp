// The base answers of the scheduler hooks (no scheduler) and their installation.
#include "catalog/database_scheduler.h"

#include <atomic>

// Supplies scheduler hooks that do nothing and return null or 0, and keeps the current hooks in
// one atomic pointer.
void* DatabaseSchedulerHooks::create(Database*) { return nullptr; }
void DatabaseSchedulerHooks::stop(Database*) {}
uint32_t DatabaseSchedulerHooks::percent_elapsed(Database*) { return 0; }
uint32_t DatabaseSchedulerHooks::percent_recovery(Database*) { return 0; }

namespace {
DatabaseSchedulerHooks g_database_scheduler_base_hooks;
std::atomic<DatabaseSchedulerHooks*> g_database_scheduler_hooks{&g_database_scheduler_base_hooks};
}  // namespace

void db_set_scheduler_hooks(DatabaseSchedulerHooks* hooks) {
  // The release store pairs with the acquire load in db_scheduler_hooks. Only the pointer is kept,
  // so the hooks must outlive their use.
  g_database_scheduler_hooks.store(hooks != nullptr ? hooks : &g_database_scheduler_base_hooks, std::memory_order_release);
}
DatabaseSchedulerHooks* db_scheduler_hooks() { return g_database_scheduler_hooks.load(std::memory_order_acquire); }
