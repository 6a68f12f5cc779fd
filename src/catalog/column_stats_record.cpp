// The dictionary's calls into the optimizer's per-column statistics operations.
#include "catalog/column_stats_record.h"

#include <atomic>

#include "runtime/service_unavailable.h"

namespace {
std::atomic<ColumnStatsServices*> g_stats_services{nullptr};
}  // namespace

void colstats_set_services(ColumnStatsServices* services) {
  g_stats_services.store(services, std::memory_order_release);
}
ColumnStatsServices* colstats_services() { return g_stats_services.load(std::memory_order_acquire); }

void colstats_init(ColumnStatsRecord* record) {
  if (ColumnStatsServices* s = colstats_services()) {
    s->init(record);
  } else {
    service_unavailable("optcol_stats_init");
  }
}

void colstats_copy(ColumnStatsRecord* target, ColumnStatsRecord* source) {
  if (ColumnStatsServices* s = colstats_services()) {
    s->copy(target, source);
  } else {
    service_unavailable("optcol_stats_copy");
  }
}

void colstats_destroy(ColumnStatsRecord* record) {
  if (ColumnStatsServices* s = colstats_services()) {
    s->destroy(record);
  } else if (record->histogram != nullptr) {
    // Only a record that owns a histogram needs the optimizer to release it.
    service_unavailable("optcol_stats_destroy");
  }
}
