// The statistics manager: every open database owns one (Database::statistics). It is the
// entry through which the optimizer, the dictionary and the executors reach statistics:
// the table and index figures kept by the database's storage provider, the per-column
// equality selectivities and histograms, the feedback of observed selectivities and the
// disk transfer-time model (disk_model.h). It owns two kinds of background work, each
// driven by a 30-minute timer (stats_timers.h): refreshing the stored statistics of the most
// changed indexes, and (only for databases that keep column statistics, capability 0x800)
// saving changed column histograms.
//
// The column-level work goes through a ColumnStatsService chosen at construction:
// ColumnStatsServiceFull when the database keeps column statistics, ColumnStatsServiceNull
// otherwise (every estimate unknown, every update and save does nothing). The full service
// reaches the histograms through the operations the histogram module installs
// (stats_set_histogram_ops); until then it answers as the null service does for estimates
// and records "not available" where a histogram would be written.
//
// Life: stats_manager_create at the database's initialisation, stats_manager_stop and
// stats_manager_delete at its destruction (through catalog/database_statistics.h, installed
// by stats_install_services). Stopping closes both timers and waits until no expiry runs,
// so no background work ever runs on a deleted manager or a freed database.
//
// Locks: a column's histogram pointer, its changed flag and both equality selectivities
// are changed under the column's ColumnStatsRecord lock; the table list is walked under
// the database's table-list mutex taken shared (the schema mutex); the database's busy
// lock only around its in-use counter. Lock order: table-list mutex, then a record lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "optimizer/column_stats.h"
#include "optimizer/stats_timers.h"

struct Database;
struct ExprNode;
struct SelEstimate;
class ColumnDef;
class ColumnHistogram;
class TableDef;

// What the manager needs of the histogram module (column histograms, their rows in table
// 59 and their feedback), installed with stats_set_histogram_ops (stats_install_services
// installs the histogram module's own, col_stats_histogram_ops). A null member is an
// operation not available yet.
struct ColumnHistogramOps {
  // hist_save_row: writes the column's histogram row; false with the error recorded. Called
  // with the column's record lock held.
  bool (*save_row)(ColumnDef* column, ColumnHistogram* histogram, uint32_t argument) = nullptr;
  // The histogram's equality selectivity (-1.0 unknown); the record lock is held.
  double (*equality_selectivity)(ColumnHistogram* histogram) = nullptr;
  // The column's NULL fraction and distinct values (-1.0 unknown).
  double (*null_fraction)(ColumnDef* column) = nullptr;
  double (*distinct_values)(ColumnDef* column) = nullptr;
  // The share of rows meeting (column mask value); false when no estimate.
  bool (*estimate)(ColumnDef* column, ExprNode* value, int mask, double* fraction, uint32_t* sources) = nullptr;
  // col_stats_feedback_comparison: an observed selectivity of a comparison; `prior` is the
  // estimate the observation is compared with (null: none was made).
  void (*feedback_comparison)(ColumnDef* column, int kind, ExprNode* value, const SelEstimate* prior,
                              double observed, bool update) = nullptr;
  // col_stats_delete: drops the column's statistics.
  void (*drop)(ColumnDef* column, uint32_t flag) = nullptr;
  // The column of a column-reference node of the database, or null.
  ColumnDef* (*column_of)(Database* db, ExprNode* column_node) = nullptr;
  // The predicates' estimates from the column's histogram (comparison kind CMP_KIND_*,
  // strict flags per bound): *out filled and true, or false (no histogram answer).
  bool (*estimate_comparison)(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out) = nullptr;
  bool (*estimate_between)(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                           SelEstimate* out) = nullptr;
  bool (*estimate_is_null)(ColumnDef* column, SelEstimate* out) = nullptr;
  // col_stats_feedback_between and the IS NULL form.
  void (*feedback_between)(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                           const SelEstimate* prior, double observed, bool update) = nullptr;
  void (*feedback_is_null)(ColumnDef* column, const SelEstimate* prior, double observed) = nullptr;
};
void stats_set_histogram_ops(const ColumnHistogramOps* ops);
// The histogram module's operations (column_stats.cpp), which stats_install_services installs.
const ColumnHistogramOps* col_stats_histogram_ops();
const ColumnHistogramOps* stats_histogram_ops();

// The column-level statistics of one database.
class ColumnStatsService {
 public:
  explicit ColumnStatsService(Database* db) : database(db) {}
  virtual ~ColumnStatsService() = default;
  ColumnStatsService(const ColumnStatsService&) = delete;
  ColumnStatsService& operator=(const ColumnStatsService&) = delete;

  // Whether this service keeps column statistics (the full form).
  virtual bool keeps_column_statistics() const = 0;
  // Closes the service's timer (waiting for a running expiry); nothing runs afterwards.
  virtual void stop() {}
  // The figures of a column (-1.0 unknown).
  virtual double null_fraction(ColumnDef* column, uint32_t context) = 0;
  virtual double distinct_values(ColumnDef* column, uint32_t context) = 0;
  // The share of rows meeting the comparison; false when there is no estimate.
  virtual bool estimate(ColumnDef* column, ExprNode* value, int mask, double* fraction, uint32_t* sources,
                        uint32_t context) = 0;
  // An observed comparison result (`prior`: the estimate it is compared with, or null).
  virtual void record_comparison(ColumnDef* column, int kind, ExprNode* value, const SelEstimate* prior,
                                 double observed, bool update, uint32_t context) = 0;
  // The predicates' estimates (false: no answer, the caller's default holds) and the
  // observations of ranges and IS NULL.
  virtual bool estimate_comparison(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out,
                                   uint32_t context) = 0;
  virtual bool estimate_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high,
                                bool high_strict, SelEstimate* out, uint32_t context) = 0;
  virtual bool estimate_is_null(ColumnDef* column, SelEstimate* out, uint32_t context) = 0;
  virtual void record_range(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                            const SelEstimate* prior, double observed, bool update, uint32_t context) = 0;
  virtual void record_is_null(ColumnDef* column, const SelEstimate* prior, double observed, uint32_t context) = 0;
  // Drops the column's statistics.
  virtual void drop_column(ColumnDef* column, uint32_t flag, uint32_t context) = 0;

  Database* database;
};

class ColumnStatsServiceNull final : public ColumnStatsService {
 public:
  using ColumnStatsService::ColumnStatsService;
  bool keeps_column_statistics() const override { return false; }
  double null_fraction(ColumnDef*, uint32_t) override { return -1.0; }
  double distinct_values(ColumnDef*, uint32_t) override { return -1.0; }
  bool estimate(ColumnDef*, ExprNode*, int, double*, uint32_t*, uint32_t) override { return false; }
  void record_comparison(ColumnDef*, int, ExprNode*, const SelEstimate*, double, bool, uint32_t) override {}
  bool estimate_comparison(ColumnDef*, int, ExprNode*, SelEstimate*, uint32_t) override { return false; }
  bool estimate_between(ColumnDef*, ExprNode*, bool, ExprNode*, bool, SelEstimate*, uint32_t) override {
    return false;
  }
  bool estimate_is_null(ColumnDef*, SelEstimate*, uint32_t) override { return false; }
  void record_range(ColumnDef*, ExprNode*, bool, ExprNode*, bool, const SelEstimate*, double, bool,
                    uint32_t) override {}
  void record_is_null(ColumnDef*, const SelEstimate*, double, uint32_t) override {}
  void drop_column(ColumnDef*, uint32_t, uint32_t) override {}
};

class StatisticsManager;

class ColumnStatsServiceFull final : public ColumnStatsService {
 public:
  ColumnStatsServiceFull(Database* db, StatisticsManager* manager);
  ~ColumnStatsServiceFull() override;
  bool keeps_column_statistics() const override { return true; }
  void stop() override;
  double null_fraction(ColumnDef* column, uint32_t context) override;
  double distinct_values(ColumnDef* column, uint32_t context) override;
  bool estimate(ColumnDef* column, ExprNode* value, int mask, double* fraction, uint32_t* sources,
                uint32_t context) override;
  void record_comparison(ColumnDef* column, int kind, ExprNode* value, const SelEstimate* prior, double observed,
                         bool update, uint32_t context) override;
  bool estimate_comparison(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out,
                           uint32_t context) override;
  bool estimate_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                        SelEstimate* out, uint32_t context) override;
  bool estimate_is_null(ColumnDef* column, SelEstimate* out, uint32_t context) override;
  void record_range(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                    const SelEstimate* prior, double observed, bool update, uint32_t context) override;
  void record_is_null(ColumnDef* column, const SelEstimate* prior, double observed, uint32_t context) override;
  void drop_column(ColumnDef* column, uint32_t flag, uint32_t context) override;

  StatsSaveTimer save_timer;  // armed at construction
};

class StatisticsManager {
 public:
  explicit StatisticsManager(Database* db);
  ~StatisticsManager();
  StatisticsManager(const StatisticsManager&) = delete;
  StatisticsManager& operator=(const StatisticsManager&) = delete;

  Database* database;
  float pages_per_64k = 0.0f;         // 65536 / page size
  ColumnStatsService* service = nullptr;  // owned; null when it could not be allocated
  uint32_t service_context = 0;       // passed with every call into the service
  StatsFlushTimer flush_timer;        // armed at construction
  // Set by stats_manager_stop: background runs that start afterwards do nothing, and a
  // running index refresh ends after its current index.
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> refresh_runs{0};  // index-refresh runs done (the run count)
  std::atomic<uint32_t> save_runs{0};     // histogram-save runs done
};

// ---- Life ----------------------------------------------------------------------------------

// A new manager of `db` with its timers armed; null when out of memory.
StatisticsManager* stats_manager_create(Database* db);
// Closes the flush timer and stops the service (both wait for a running expiry).
void stats_manager_stop(StatisticsManager* manager);
// Stops (when not yet stopped) and deletes; null is ignored.
void stats_manager_delete(StatisticsManager* manager);
// The manager of a database (Database::statistics), or null.
StatisticsManager* stats_manager_of(Database* db);

// Installs the database hooks (catalog/database_statistics.h), the values layer's
// StatisticsServices, the column statistics record operations and the histogram module's
// ColumnHistogramOps; once at start-up, before any database opens. stats_remove_services
// takes them out again.
void stats_install_services();
void stats_remove_services();

// ---- Table and column figures -------------------------------------------------------------

// The table's row estimate x the column's equality selectivity; -1.0 when unknown.
double stats_rows_per_value(ColumnDef* column);
// Writes the column's equality selectivity through the storage provider when it differs
// from the copy last written by more than STATS_SAVE_EQUALITY_THRESHOLD of it; the copy
// then takes the current value. True when written.
bool stats_save_equality(ColumnDef* column, uint32_t flag);
// An observed selectivity of a comparison of the column (kind CMP_KIND_*; `value_is_null`
// tells whether the compared value is NULL): without a histogram an equality result
// corrects the column's equality selectivity; then the observation goes to the service.
// `prior` is the estimate the observation is compared with (null: none was made).
void stats_note_equality_result(ColumnDef* column, int kind, ExprNode* value, bool value_is_null, double observed,
                                bool update, const SelEstimate* prior = nullptr);
// An observed share of rows within two bounds of the column, or of its NULLs: to the
// service (the null service ignores both).
void stats_note_range_result(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                             double observed, bool update, const SelEstimate* prior = nullptr);
void stats_note_is_null_result(ColumnDef* column, double observed, const SelEstimate* prior = nullptr);
// The provider forgets its statistics; every column of every loaded table of the
// database gets both equality selectivities reset to -1.0.
void stats_forget_all(Database* db);

// ---- Saving histograms ---------------------------------------------------------------------

// Saves the column's histogram when it changed since it was saved.
void stats_save_column(ColumnDef* column, uint32_t argument);
void stats_save_table(TableDef* table, uint32_t argument = 0);
// Every table of the database, only while the database is open (state 1).
void stats_save_all(StatisticsManager* manager);

// Drops a column's statistics (nothing while its database is not open; error 318 with the
// text of message 10147 without column statistics).
void stats_drop_column(ColumnDef* column, uint32_t flag);

// A column's flag: its values are unique (a sole unique key).
inline constexpr uint32_t STATS_COLUMN_UNIQUE = 0x10;
// Bit 0 of a column's statistics flags: its histogram changed since it was saved (the
// histograms' own name for the bit, column_stats.h).
inline constexpr uint32_t STATS_HISTOGRAM_CHANGED = COLSTATS_CHANGED;
