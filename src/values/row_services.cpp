/*
 * Forwards the size query for long-value references to the installed RowServices object, or to a
 * static fallback that records the failure and answers 0.
 */
#include "runtime/service_unavailable.h"
#include "values/row_frame.h"

namespace {
RowServices g_row_unavailable;
RowServices* g_row_services = nullptr;
}  // namespace

void row_set_services(RowServices* services) { g_row_services = services; }
RowServices* row_services() { return g_row_services != nullptr ? g_row_services : &g_row_unavailable; }

uint32_t RowServices::long_reference_size(const Database*) {
  service_unavailable("row_long_reference_size");
  return 0;
}

uint32_t row_long_reference_size(const Database* db) { return row_services()->long_reference_size(db); }
