/*
 * Forwards page-buffer requests through one atomic pointer to the installed source. While that
 * pointer is null, a base-class object takes the calls and records the error, so the forwarding
 * routines need no null test.
 */
#include "runtime/page_source_services.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
PageSourceServices g_page_source_unavailable;
std::atomic<PageSourceServices*> g_page_source_services{nullptr};
}  // namespace

// The release store pairs with the acquire loads: a thread that sees the pointer also sees the
// source as built before installation. The object is not copied and must outlive its use.
void page_source_set_services(PageSourceServices* services) { g_page_source_services.store(services, std::memory_order_release); }
PageSourceServices* page_source_services() {
  // Loaded once, so the pointer tested is the pointer returned even if the source changes
  // meanwhile.
  PageSourceServices* s = g_page_source_services.load(std::memory_order_acquire);
  return s != nullptr ? s : &g_page_source_unavailable;
}
bool page_source_services_installed() { return g_page_source_services.load(std::memory_order_acquire) != nullptr; }

// ---- The "not available" answers ---------------------------------------------------------

void* PageSourceServices::take_buffer(int32_t* physical_index) {
  service_unavailable("page_source_take_buffer");
  *physical_index = -1;
  return nullptr;
}
void PageSourceServices::return_buffer(void*, int32_t) { service_unavailable("page_source_return_buffer"); }
void PageSourceServices::service_step(int) { service_unavailable("cache_service_step"); }

// ---- The routines the callers call -------------------------------------------------------

void* page_source_take_buffer(int32_t* physical_index) { return page_source_services()->take_buffer(physical_index); }
void page_source_return_buffer(void* buffer, int32_t physical_index) {
  page_source_services()->return_buffer(buffer, physical_index);
}
void cache_service_step(int argument) { page_source_services()->service_step(argument); }
