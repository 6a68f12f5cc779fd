// The optimizer's side of the per-column statistics record that every ColumnDef embeds
// (catalog/column_stats_record.h): setting it up, copying it for a cloned column and
// releasing its histogram, installed into the dictionary with optcol_install_column_stats
// at start-up. The histogram classes themselves come with the statistics module; here is
// only their common base, which the record owns and releases.
//
// Thread-safety: each operation takes the record's lock where it reads or changes the
// histogram pointer or the selectivities of a record other tasks can reach (the copy's
// source); a record being set up or destroyed belongs to its builder.
#pragma once

#include "catalog/column_stats_record.h"

// Base of the optimizer's histogram forms (range and keyed), owned by one record.
class ColumnHistogram {
 public:
  virtual ~ColumnHistogram() = default;
  // Releases the histogram (its first virtual operation).
  virtual void destroy() { delete this; }
};

// Record operations (optcol_stats_*).
void optcol_stats_init(ColumnStatsRecord* record);
void optcol_stats_copy(ColumnStatsRecord* target, ColumnStatsRecord* source);
void optcol_stats_destroy(ColumnStatsRecord* record);

// Installs the operations into the dictionary (start-up; tests call it too).
void optcol_install_column_stats();
