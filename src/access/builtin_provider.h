// The built-in database-file provider (component kind 0): its factory, its component object
// and its interface table, whose slots forward into the cache layer (headers, page headers,
// database files, directories, stored images, page bitmaps) and the row layer (rows, table
// storage, table instances, B-tree pages, long values). The row-lock table, the estimate
// caches and the file copy utilities are reached through the services of
// cache/storage_provider.h, which their modules install.
//
// Thread-safety: the table is constant. The factory runs under the component host's load
// lock (component loads are serialised); the component's reference count is atomic.
#pragma once

#include <cstdint>

#include "cache/storage_provider.h"
#include "runtime/component_loader.h"

// The factory (ProviderFactory): version, host, host value 1 (the library word), host value 2
// (the kind word), the freed-page marking option. A COM-style status: 0; 0x80004002 for a
// version other than 2600; 0x8007000E when the component cannot be allocated; 0x80004005
// when the component does not answer the provider interface; 0x80040010 when the host
// refuses the registration (the component is destroyed in the last three cases).
int32_t prov_builtin_factory(uint32_t version, ComponentHost* host, void* host_value1, uint32_t host_value2,
                             uint32_t mark_freed_pages);
inline constexpr ComResult PROV_E_REGISTRATION_REFUSED = int32_t(0x80040010u);

// The built-in interface table (every slot bound).
const ProviderOps* prov_builtin_ops();

// Component operations (slots 0 to 3 of the built-in table).
void prov_component_init(ProviderComponent* component, void* host_value1, uint16_t host_value2,
                         ComponentHost* host);
ComResult prov_query(StorageProvider* self, const InterfaceId& id, void** out);
uint32_t prov_add_ref(StorageProvider* self);
uint32_t prov_release(StorageProvider* self);
void prov_destroy(StorageProvider* self, int free_memory);

// Process-wide values set by the factory: the host kept for later calls into it, and the
// freed-page marking option (the factory's fifth argument).
extern ComponentHost* g_provider_host;
extern uint32_t g_mark_freed_pages;

// Installs the built-in factory for the component loader (g_builtin_provider_factory); once at
// start-up.
void prov_builtin_install();
// The built-in provider, loaded through the component loader on first use: with the server's
// host (g_component_host) when there is one, else with a host of this process kept for the
// storage opened without a server (tools and tests). nullptr with the task's error set when
// the factory refused.
StorageProvider* prov_builtin_provider();

// 1 when the table's primary row-page chain holds at least 100 pages: the chain's page
// count when known, else the chain walked (at most 100 pages, stopping at a damaged link).
int pbm_table_is_large(TableStorage* ts);
inline constexpr uint32_t PBM_LARGE_TABLE_PAGES = 100;

// Internal error: a page re-fixed for a table that another table owns.
inline constexpr uint32_t CHECK_PROV_WRONG_OWNER = 201118;
// Internal error: a fixed page handed to the free-page operation is in none of its
// database's files.
inline constexpr uint32_t CHECK_PROV_FREED_PAGE_OUTSIDE_FILES = 201130;
