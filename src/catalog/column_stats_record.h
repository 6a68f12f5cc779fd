// The optimizer's per-column statistics record, embedded in every ColumnDef, and the three
// operations the dictionary runs on it (set up, copy, release). The record's fields are
// laid out here because the column owns the storage; their meaning and the histogram
// class belong to the optimizer, which implements the operations and installs them with
// colstats_set_services at start-up (optimizer/column_stats.h). Until then each operation
// reports service_unavailable.
//
// Thread-safety: `lock` guards the histogram pointer and the histogram's derived values;
// the selectivities are written by the statistics code under the same lock.
#pragma once

#include <cstdint>

#include "runtime/queue_lock.h"

class ColumnHistogram;  // the optimizer's histogram (base class of its two forms)

struct ColumnStatsRecord {
  QueueLock lock;
  double equality_selectivity = -1.0;        // -1.0 unknown
  double saved_equality_selectivity = -1.0;  // the value last written to the catalog
  ColumnHistogram* histogram = nullptr;      // owned; null = none loaded or none exists
  uint32_t flags = 0;                        // bit 0: histogram changed since saved
};

class ColumnStatsServices {
 public:
  virtual ~ColumnStatsServices() = default;
  virtual void init(ColumnStatsRecord* record) = 0;
  // `target` takes over what the optimizer keeps of `source` (target is initialised).
  virtual void copy(ColumnStatsRecord* target, ColumnStatsRecord* source) = 0;
  virtual void destroy(ColumnStatsRecord* record) = 0;
};

void colstats_set_services(ColumnStatsServices* services);
ColumnStatsServices* colstats_services();

// The dictionary's calls (optcol_stats_init, optcol_stats_copy, optcol_stats_destroy).
void colstats_init(ColumnStatsRecord* record);
void colstats_copy(ColumnStatsRecord* target, ColumnStatsRecord* source);
void colstats_destroy(ColumnStatsRecord* record);
