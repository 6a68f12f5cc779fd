// Test double for the per-database and per-connection counter arrays, whose owners (the
// database object, the connection) have not landed yet: the cache tests only use server
// counters. Delete when the catalog and server modules are merged.
#include <cstdint>

#include "cache_test_services.h"
#include "catalog/database_counters.h"
#include "server/connection_properties.h"

namespace {
uint32_t g_scratch_counters[128];
TempPageStack g_temp_page_stack;
}  // namespace

TempPageStack* CacheTestConnection::temp_page_stack(Connection*) { return &g_temp_page_stack; }
TempPageStack* test_temp_page_stack() { return &g_temp_page_stack; }

uint32_t* CacheTestDatabase::counter_array(Database*) { return g_scratch_counters; }
uint32_t* CacheTestConnection::counter_array(Connection*) { return g_scratch_counters; }
