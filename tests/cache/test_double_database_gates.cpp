// Test double for what the scheduler's sections need of the database object and the server's
// database list, until the catalog and server modules are merged: the cache tests run tasks
// that belong to no database, so there is no gate, run lock or provider to report. Delete
// when the real modules land.
#include "cache_test_services.h"
#include "catalog/database.h"

uint32_t CacheTestDatabase::state(const Database*) { return 0; }
ExclusiveGate* CacheTestDatabase::exclusive_gate(Database*) { return nullptr; }
uint32_t CacheTestDatabase::run_lock_count(const Database*) { return 0; }
QueueLock* CacheTestDatabase::run_lock(Database*, uint32_t) { return nullptr; }
bool CacheTestDatabase::has_storage_provider(const Database*) { return false; }
uint32_t CacheTestDatabase::provider_enter_exclusive(Database*, Connection*, uintptr_t) { return 0; }
void CacheTestDatabase::provider_leave_exclusive(Database*, Connection*) {}
DatabaseList* CacheTestServer::database_list() { return nullptr; }
Database* CacheTestDatabase::list_get(DatabaseList*, uint32_t, int) { return nullptr; }
void CacheTestDatabase::release_use(Database*) {}
