#include "optimizer/column_stats.h"

namespace {

class OptimizerColumnStats final : public ColumnStatsServices {
 public:
  void init(ColumnStatsRecord* record) override { optcol_stats_init(record); }
  void copy(ColumnStatsRecord* target, ColumnStatsRecord* source) override {
    optcol_stats_copy(target, source);
  }
  void destroy(ColumnStatsRecord* record) override { optcol_stats_destroy(record); }
};

OptimizerColumnStats g_column_stats;

}  // namespace

void optcol_stats_init(ColumnStatsRecord* record) {
  record->equality_selectivity = -1.0;
  record->saved_equality_selectivity = -1.0;
  record->histogram = nullptr;
  record->flags = 0;
}

void optcol_stats_copy(ColumnStatsRecord* target, ColumnStatsRecord* source) {
  // The histogram stays with the source column (it is loaded again from the catalog for
  // the copy when asked); the selectivities travel, read under the source's lock so that
  // both come from one update.
  lock_acquire(&source->lock);
  double equality = source->equality_selectivity;
  double saved = source->saved_equality_selectivity;
  lock_release(&source->lock);
  target->equality_selectivity = equality;
  target->saved_equality_selectivity = saved;
}

void optcol_stats_destroy(ColumnStatsRecord* record) {
  ColumnHistogram* histogram = record->histogram;
  record->histogram = nullptr;
  if (histogram != nullptr) histogram->destroy();
  record->equality_selectivity = -1.0;
  record->saved_equality_selectivity = -1.0;
}

void optcol_install_column_stats() { colstats_set_services(&g_column_stats); }
