#include "runtime/service_unavailable.h"
#include "values/row_frame.h"

namespace {
RowServices g_unavailable;
RowServices* g_services = nullptr;
}  // namespace

void row_set_services(RowServices* services) { g_services = services; }
RowServices* row_services() { return g_services != nullptr ? g_services : &g_unavailable; }

uint32_t RowServices::long_reference_size(const Database*) {
  service_unavailable("row_long_reference_size");
  return 0;
}

uint32_t row_long_reference_size(const Database* db) { return row_services()->long_reference_size(db); }
