// The provider interface's slot names, the providers of open databases and the services the
// built-in provider forwards to.
#include "cache/storage_provider.h"

#include "cache/page_cache.h"

namespace {

constexpr const char* kSlotNames[] = {
#define PROV_SLOT_NAME(name, result, params) #name,
    PROV_SLOT_LIST(PROV_SLOT_NAME)
#undef PROV_SLOT_NAME
};
static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == PROV_SLOT_COUNT);

// One provider per cache number (FRAME_NO_DATABASE is not a database). Set before the
// database admits tasks, cleared after the last one left.
std::atomic<StorageProvider*> g_database_providers[FRAME_NO_DATABASE] = {};

std::atomic<ProviderRowLockService*> g_row_lock_service{nullptr};
std::atomic<ProviderEstimateService*> g_estimate_service{nullptr};
std::atomic<ProviderFileUtilityService*> g_file_utility_service{nullptr};

}  // namespace

std::atomic<StorageProvider*> g_builtin_provider{nullptr};

const char* prov_slot_name(uint32_t slot) { return slot < PROV_SLOT_COUNT ? kSlotNames[slot] : nullptr; }

StorageProvider* prov_of_database(uint8_t database) {
  if (database < FRAME_NO_DATABASE) {
    if (StorageProvider* p = g_database_providers[database].load(std::memory_order_acquire)) return p;
  }
  return g_builtin_provider.load(std::memory_order_acquire);
}

void prov_set_database_provider(uint8_t database, StorageProvider* provider) {
  if (database < FRAME_NO_DATABASE) g_database_providers[database].store(provider, std::memory_order_release);
}

void prov_install_row_lock_service(ProviderRowLockService* s) { g_row_lock_service.store(s); }
void prov_install_estimate_service(ProviderEstimateService* s) { g_estimate_service.store(s); }
void prov_install_file_utility_service(ProviderFileUtilityService* s) { g_file_utility_service.store(s); }
ProviderRowLockService* prov_row_lock_service() { return g_row_lock_service.load(std::memory_order_acquire); }
ProviderEstimateService* prov_estimate_service() { return g_estimate_service.load(std::memory_order_acquire); }
ProviderFileUtilityService* prov_file_utility_service() {
  return g_file_utility_service.load(std::memory_order_acquire);
}
