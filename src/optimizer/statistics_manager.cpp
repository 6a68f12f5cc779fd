// The statistics manager (see statistics_manager.h).
#include "optimizer/statistics_manager.h"

#include <cmath>
#include <cstring>
#include <new>

#include "cache/database_file.h"
#include "cache/storage_provider.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/database_statistics.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "optimizer/disk_model.h"
#include "optimizer/predicate.h"
#include "optimizer/statistics_constants.h"
#include "optimizer/statistics_service.h"
#include "optimizer/stats_estimates.h"
#include "optimizer/stats_host_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "runtime/queue_lock.h"
#include "runtime/service_unavailable.h"
#include "runtime/shared_mutex.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "values/expr_node.h"

namespace {

// Connects the optimizer, the values layer and the database object to one statistics manager per
// database. stats_install_services publishes two static adapters: one resolves a column node to
// its ColumnDef and passes estimates and feedback on, the other creates, stops and deletes
// managers. Column calls run through the manager's service into this shared table of histogram
// operations, where a null member means the operation cannot answer. Equality selectivities live
// in the column's own record, under its lock, and work without a histogram. A manager has to be
// stopped before it is deleted, so that its timers are closed first.
std::atomic<const ColumnHistogramOps*> g_histogram_ops{nullptr};
// Stands in while no table is installed. All its members are null, so callers test the member they
// need and never the table pointer.
const ColumnHistogramOps g_no_histogram_ops{};

// Restated here by value, so it has to stay equal to the shared constant:
// stats_note_equality_result corrects the selectivity for this kind alone.
constexpr int kEqualKind = 2;  // CMP_KIND_EQ

// Decides which service form a new manager gets, and whether stats_drop_column goes ahead or
// records an error.
bool keeps_column_statistics(const Database* db) {
  return (db->capability_word() & DBCAP_COLUMN_STATISTICS) != 0;
}

void set_needs_column_statistics() {
  char text[128];
  // The fixed text is used when the catalog has no message; with its terminator it takes 18 of the
  // 128 bytes.
  if (msg_get_text(MSG_FEATURE_COLUMN_STATISTICS, text, sizeof text) <= 0) std::strcpy(text, "column statistics");
  err_set1(ERR_NEEDS_NEWER_FORMAT, text);
}

// The record lock of a column for the scope.
class RecordLock {
 public:
  explicit RecordLock(ColumnStatsRecord* record) : record_(record) { lock_acquire(&record_->lock); }
  ~RecordLock() { lock_release(&record_->lock); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  ColumnStatsRecord* record_;
};

// The database's table list taken shared for the scope (the schema mutex).
class SchemaShared {
 public:
  explicit SchemaShared(Database* db) : list_(&db->dictionary.tables) {
    // Lists that do not use the lock are walked without it. The destructor tests uses_lock again,
    // so the field must not change during the scope, or lock and unlock would no longer pair.
    if (list_->uses_lock != 0) mtx_lock_shared(&list_->mutex);
  }
  ~SchemaShared() {
    if (list_->uses_lock != 0) mtx_unlock(&list_->mutex);
  }
  SchemaShared(const SchemaShared&) = delete;
  SchemaShared& operator=(const SchemaShared&) = delete;

 private:
  TableList* list_;
};

// Both kinds of temporary table are left out, so stats_save_equality never writes a figure for
// them.
bool has_stored_statistics(const TableDef* table) {
  return table->kind != TABLE_KIND_TEMP_GLOBAL && table->kind != TABLE_KIND_TEMP_LOCAL;
}

// The storage provider of a database and its page-cache number.
StorageProvider* provider_of(Database* db, uint8_t* number) {
  DbFileSet* set = db_file_set(db);
  // Without a file set *number stays untouched, which is why callers set it to 0 first.
  if (set == nullptr) return nullptr;
  *number = set->database;
  return prov_of_database(set->database);
}

// The manager of a database and its column for a column-reference node, when the database
// keeps column statistics (the null service answers nothing): null otherwise. Without the
// histogram module's column lookup the answer is "not available".
ColumnStatsService* column_service(Database* db, ExprNode* node, ColumnDef** column, uint32_t* context) {
  // Every failure gives null, and *context is written only on success. The service test comes
  // before the node lookup, so a database without column statistics gets a quiet "no answer" and
  // never reaches the missing-lookup error below.
  StatisticsManager* m = stats_manager_of(db);
  if (m == nullptr || m->service == nullptr || !m->service->keeps_column_statistics() || node == nullptr) {
    return nullptr;
  }
  const ColumnHistogramOps* ops = stats_histogram_ops();
  if (ops->column_of == nullptr) {
    service_unavailable("stat_estimate");
    return nullptr;
  }
  *column = ops->column_of(db, node);
  if (*column == nullptr) return nullptr;
  *context = m->service_context;
  return m->service;
}

// Only the histogram may answer when the predicate allows it.
bool histogram_allowed(const SelEstimate* estimate) { return (estimate->source & EST_SOURCE_HISTOGRAM) != 0; }

// The values layer's estimates and the predicates' estimates and feedback, answered from
// the database's manager.
class ManagerStatisticsServices final : public StatisticsServices {
 public:
  bool estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                uint32_t* sources) override {
    *fraction = -1.0;
    *sources = 0;
    // The two outputs already hold "unknown" (-1.0 and no sources), so a failed lookup here leaves
    // the caller with defined values.
    ColumnDef* c = nullptr;
    uint32_t context = 0;
    ColumnStatsService* s = column_service(db, column, &c, &context);
    return s != nullptr && s->estimate(c, value, mask, fraction, sources, context);
  }
  const char* estimate_source_text(Database*, ExprNode*, uint32_t sources) override {
    return stat_estimate_source_text(sources);
  }

  // A comparison of two columns (a join) has no histogram answer.
  bool estimate_comparison(Database* db, ExprNode* column, ExprNode* other_column, ExprNode* value, int kind,
                           SelEstimate* estimate) override {
    if (other_column != nullptr || value == nullptr || !histogram_allowed(estimate)) return false;
    ColumnDef* c = nullptr;
    uint32_t context = 0;
    // column_service fills c and context as a side effect, so its result has to be tested before
    // either is used.
    ColumnStatsService* s = column_service(db, column, &c, &context);
    return s != nullptr && s->estimate_comparison(c, kind, value, estimate, context);
  }
  bool estimate_between(Database* db, ExprNode* column, ExprNode* low, ExprNode* high, bool low_strict,
                        bool high_strict, SelEstimate* estimate) override {
    if (low == nullptr || high == nullptr || !histogram_allowed(estimate)) return false;
    ColumnDef* c = nullptr;
    uint32_t context = 0;
    ColumnStatsService* s = column_service(db, column, &c, &context);
    // The bounds and strict flags arrive as low, high, low_strict, high_strict and leave with each
    // flag behind its own bound. Swapping the two flags would still compile and would silently
    // exchange open and closed ends.
    return s != nullptr && s->estimate_between(c, low, low_strict, high, high_strict, estimate, context);
  }
  bool estimate_is_null(Database* db, ExprNode* column, SelEstimate* estimate) override {
    if (!histogram_allowed(estimate)) return false;
    ColumnDef* c = nullptr;
    uint32_t context = 0;
    ColumnStatsService* s = column_service(db, column, &c, &context);
    return s != nullptr && s->estimate_is_null(c, estimate, context);
  }
  // Patterns have no histogram form: the predicate's default holds, and there is nothing
  // to correct.
  bool estimate_pattern(Database*, ExprNode*, ExprNode*, SelEstimate*) override { return false; }
  void feedback_pattern(Database*, ExprNode*, ExprNode*, const SelEstimate*, double) override {}

  // Observations of a finished scan: the predicate saw every row it was asked about, so an
  // overestimate is corrected too (update).
  void feedback_comparison(Database* db, ExprNode* column, int kind, ExprNode* value, const SelEstimate* prior,
                           double observed) override {
    // Unlike the estimates, feedback does not ask whether the database keeps column statistics:
    // the equality selectivity is learned in the column's record even when the service is the null
    // one.
    ColumnDef* c = column_of_database(db, column);
    if (c == nullptr || value == nullptr) return;
    const bool value_is_null = (value->flags & EXPR_NULL) != 0;
    stats_note_equality_result(c, kind, value, value_is_null, observed, true, prior);
  }
  void feedback_between(Database* db, ExprNode* column, ExprNode* low, ExprNode* high, bool low_strict,
                        bool high_strict, const SelEstimate* prior, double observed) override {
    ColumnDef* c = column_of_database(db, column);
    if (c != nullptr) stats_note_range_result(c, low, low_strict, high, high_strict, observed, true, prior);
  }
  void feedback_is_null(Database* db, ExprNode* column, const SelEstimate* prior, double observed) override {
    ColumnDef* c = column_of_database(db, column);
    if (c != nullptr) stats_note_is_null_result(c, observed, prior);
  }

 private:
  // Feedback is advice: without the histogram module's column lookup nothing is recorded
  // (the lookup itself answers as execution's seam does).
  static ColumnDef* column_of_database(Database* db, ExprNode* node) {
    // A database without a manager is skipped before the lookup, so feedback costs nothing there.
    if (stats_manager_of(db) == nullptr || node == nullptr) return nullptr;
    const ColumnHistogramOps* ops = stats_histogram_ops();
    return ops->column_of != nullptr ? ops->column_of(db, node) : nullptr;
  }
};

// The database object's hooks.
class ManagerDatabaseHooks final : public DatabaseStatisticsHooks {
 public:
  // Only returns the new manager; db->statistics is not set here. stats_manager_of casts that
  // field back from void*, so it must hold exactly this pointer or null.
  void* create(Database* db) override { return stats_manager_create(db); }
  void stop(Database* db) override { stats_manager_stop(stats_manager_of(db)); }
  void destroy(Database* db) override {
    stats_manager_delete(stats_manager_of(db));
    // Cleared after the delete so that stats_manager_of answers null instead of a dangling
    // pointer.
    db->statistics = nullptr;
  }
};

// Both objects have static lifetime because the installers are handed their addresses, not copies.
ManagerStatisticsServices g_statistics_services;
ManagerDatabaseHooks g_database_hooks;

}  // namespace

// Stores the pointer only, so the table must outlive its installation. The release store pairs
// with the acquire load in stats_histogram_ops: a thread that sees the pointer also sees the
// members filled in before it was published.
void stats_set_histogram_ops(const ColumnHistogramOps* ops) { g_histogram_ops.store(ops, std::memory_order_release); }

const ColumnHistogramOps* stats_histogram_ops() {
  const ColumnHistogramOps* ops = g_histogram_ops.load(std::memory_order_acquire);
  return ops != nullptr ? ops : &g_no_histogram_ops;
}

// ---- Services ------------------------------------------------------------------------------

ColumnStatsServiceFull::ColumnStatsServiceFull(Database* db, StatisticsManager* manager)
    : ColumnStatsService(db), save_timer(db, manager) {
  // Armed in the constructor body, when the base class and the timer itself are complete.
  save_timer.arm();
}

ColumnStatsServiceFull::~ColumnStatsServiceFull() { timer_close(&save_timer); }

// Closes the timer only; estimates and feedback still pass through to the histogram operations
// afterwards. The destructor closes the same timer again, so a service can also be deleted without
// an earlier stop.
void ColumnStatsServiceFull::stop() { timer_close(&save_timer); }

double ColumnStatsServiceFull::null_fraction(ColumnDef* column, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  // A missing operation reads as "unknown" without an error, so a caller cannot tell it from a
  // column that has no figure.
  return ops->null_fraction != nullptr ? ops->null_fraction(column) : -1.0;
}

double ColumnStatsServiceFull::distinct_values(ColumnDef* column, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  return ops->distinct_values != nullptr ? ops->distinct_values(column) : -1.0;
}

bool ColumnStatsServiceFull::estimate(ColumnDef* column, ExprNode* value, int mask, double* fraction,
                                      uint32_t* sources, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  // Here a missing operation is recorded as an error before the answer is false, whereas the
  // predicate estimates below just return false and let the default hold.
  if (ops->estimate == nullptr) {
    service_unavailable("column histogram estimate");
    return false;
  }
  return ops->estimate(column, value, mask, fraction, sources);
}

void ColumnStatsServiceFull::record_comparison(ColumnDef* column, int kind, ExprNode* value, const SelEstimate* prior,
                                               double observed, bool update, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  // An observation that nothing can take is dropped silently, since losing it only leaves the
  // estimate as it was.
  if (ops->feedback_comparison != nullptr) ops->feedback_comparison(column, kind, value, prior, observed, update);
}

bool ColumnStatsServiceFull::estimate_comparison(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out,
                                                 uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  return ops->estimate_comparison != nullptr && ops->estimate_comparison(column, kind, value, out);
}

bool ColumnStatsServiceFull::estimate_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high,
                                              bool high_strict, SelEstimate* out, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  return ops->estimate_between != nullptr && ops->estimate_between(column, low, low_strict, high, high_strict, out);
}

bool ColumnStatsServiceFull::estimate_is_null(ColumnDef* column, SelEstimate* out, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  return ops->estimate_is_null != nullptr && ops->estimate_is_null(column, out);
}

void ColumnStatsServiceFull::record_range(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high,
                                          bool high_strict, const SelEstimate* prior, double observed, bool update,
                                          uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  if (ops->feedback_between != nullptr) {
    ops->feedback_between(column, low, low_strict, high, high_strict, prior, observed, update);
  }
}

void ColumnStatsServiceFull::record_is_null(ColumnDef* column, const SelEstimate* prior, double observed, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  if (ops->feedback_is_null != nullptr) ops->feedback_is_null(column, prior, observed);
}

void ColumnStatsServiceFull::drop_column(ColumnDef* column, uint32_t flag, uint32_t) {
  const ColumnHistogramOps* ops = stats_histogram_ops();
  // Dropping is an explicit request, so a missing operation is reported rather than ignored as it
  // is for feedback.
  if (ops->drop == nullptr) {
    service_unavailable("col_stats_delete");
    return;
  }
  ops->drop(column, flag);
}

// ---- Life ----------------------------------------------------------------------------------

StatisticsManager::StatisticsManager(Database* db) : database(db), flush_timer(db, this) {
  // The page size comes from its shift: a shift of 12 gives 4096 bytes and so 16 pages per 64 KB.
  const uint32_t page_size = uint32_t{1} << db->page_shift;
  pages_per_64k = static_cast<float>(65536u / (page_size != 0 ? page_size : 4096u));
  // The form is chosen once and kept for the manager's life. Allocation does not throw, so service
  // can be null even in a live manager, and code that uses it tests for that.
  if (keeps_column_statistics(db)) {
    service = new (std::nothrow) ColumnStatsServiceFull(db, this);
  } else {
    service = new (std::nothrow) ColumnStatsServiceNull(db);
  }
  service_context = 0;
  flush_timer.arm();
}

StatisticsManager::~StatisticsManager() {
  // The service goes first, while the rest of the manager its timer was given still exists.
  delete service;  // closes its timer
  service = nullptr;
  timer_close(&flush_timer);
}

StatisticsManager* stats_manager_create(Database* db) {
  if (db == nullptr) return nullptr;
  // Null means either no database or no memory. The allocation itself is the nothrow form, so
  // callers test the result instead of catching an exception.
  return new (std::nothrow) StatisticsManager(db);
}

void stats_manager_stop(StatisticsManager* manager) {
  if (manager == nullptr) return;
  // Set before the timers are closed, because closing waits for a running expiry: an index refresh
  // in progress sees the flag and ends after its current index instead of holding up the stop for
  // its whole run.
  manager->stopping.store(true, std::memory_order_release);
  timer_close(&manager->flush_timer);
  if (manager->service != nullptr) manager->service->stop();
}

void stats_manager_delete(StatisticsManager* manager) {
  if (manager == nullptr) return;
  // Stopping twice is allowed, so this works whether or not the stop hook ran before.
  stats_manager_stop(manager);
  delete manager;
}

StatisticsManager* stats_manager_of(Database* db) {
  return db == nullptr ? nullptr : static_cast<StatisticsManager*>(db->statistics);
}

void stats_install_services() {
  optcol_install_column_stats();
  // The histogram operations are published before the database hooks, so a manager created through
  // those hooks already finds them.
  stats_set_histogram_ops(col_stats_histogram_ops());
  db_set_statistics_hooks(&g_database_hooks);
  stat_set_services(&g_statistics_services);
  cat_set_pages_for_rows(stats_pages_for_rows);
}

void stats_remove_services() {
  cat_set_pages_for_rows(nullptr);
  db_set_statistics_hooks(nullptr);
  stat_set_services(nullptr);
  // Taken out last, after the hooks and services that lead to it. From then on stats_histogram_ops
  // hands out the empty table.
  stats_set_histogram_ops(nullptr);
}

// ---- Table and column figures -------------------------------------------------------------

double stats_rows_per_value(ColumnDef* column) {
  TableDef* table = column->table;
  if (table == nullptr) return -1.0;
  double selectivity;
  {
    // The lock covers only the copy of the figure; the row count is read after it is released. For
    // example, 1,000,000 rows at a selectivity of 0.001 give 1000 rows per value.
    RecordLock lock(&column->stats);
    selectivity = column->stats.equality_selectivity;
  }
  if (selectivity < 0.0) return -1.0;
  return static_cast<double>(cat_table_row_count(table)) * selectivity;
}

bool stats_save_equality(ColumnDef* column, uint32_t flag) {
  TableDef* table = column->table;
  if (table == nullptr || table->database == nullptr || !has_stored_statistics(table)) return false;
  double current;
  double saved;
  {
    // Both figures are copied under one lock so that they belong together, and the lock is
    // released before the provider is called.
    RecordLock lock(&column->stats);
    current = column->stats.equality_selectivity;
    saved = column->stats.saved_equality_selectivity;
  }
  // An unknown copy differs from every known value; a known one only beyond the threshold.
  const bool differs = saved < 0.0 ? current >= 0.0
                                   : std::fabs(current - saved) > STATS_SAVE_EQUALITY_THRESHOLD * saved;
  // With a saved copy of 0.010 the step is 0.001: a current value of 0.0105 is not written, 0.012
  // is. A saved copy of 0 makes the step 0, so any other value counts as different.
  if (!differs) return false;
  uint8_t number = 0;
  StorageProvider* provider = provider_of(table->database, &number);
  if (provider == nullptr) {
    service_unavailable("stats_save_equality");
    return false;
  }
  provider->ops->est_note_column(table, column->column_number, current, flag);
  RecordLock lock(&column->stats);
  // Takes the value handed to the provider, not a fresh read of the record. If feedback moved the
  // selectivity meanwhile, the next save compares against what was really passed on.
  column->stats.saved_equality_selectivity = current;
  return true;
}

void stats_note_equality_result(ColumnDef* column, int kind, ExprNode* value, bool value_is_null, double observed,
                                bool update, const SelEstimate* prior) {
  TableDef* table = column->table;
  StatisticsManager* manager = table != nullptr ? stats_manager_of(table->database) : nullptr;
  // Other comparison kinds say nothing about how often one value repeats, so they skip the
  // correction and go straight to the service.
  if (kind == kEqualKind && table != nullptr) {
    const double rows = static_cast<double>(cat_table_row_count(table));
    const ColumnHistogramOps* ops = stats_histogram_ops();
    RecordLock lock(&column->stats);
    // With a histogram the record's own figure is left alone, and the observation reaches the
    // histogram through the service call at the end.
    if (column->stats.histogram == nullptr) {
      double a = column->stats.equality_selectivity;
      const double t = observed;
      if (rows < 1.0) {
        // An empty table gets 0, and the 1/rows floor below is skipped because it would divide by
        // a row count under 1.
        a = 0.0;
      } else if ((column->flags & STATS_COLUMN_UNIQUE) != 0) {
        // In a unique column a value matches one row at most, so the observation is ignored and
        // 1/rows is exact: 0.001 for 1000 rows.
        a = 1.0 / rows;
      } else if (!value_is_null) {
        // A histogram created meanwhile has its own equality selectivity.
        double m = a;
        if (column->stats.histogram != nullptr && ops->equality_selectivity != nullptr) {
          m = ops->equality_selectivity(column->stats.histogram);
        }
        if (m >= 0.0) {
          // s = 1 - share: a rise moves the estimate by the share, a fall (only when the
          // caller asks for updates) by the rest of the way.
          constexpr double s = 1.0 - STATS_OBSERVATION_SHARE;
          if (m < t) {
            // With s = 0.75, m = 0.01 and t = 0.05 give 0.05 - 0.04 x 0.75 = 0.02, a quarter of
            // the way up.
            a = t - (t - m) * s;
          } else if (update) {
            // With m = 0.05 and t = 0.01 this gives 0.05 - 0.04 x 0.75 = 0.02, three quarters of
            // the way down. Without update a lower observation changes nothing.
            a = m - (m - t) * s;
          }
        } else if (update) {
          // Nothing is known yet, so there is no old figure to blend with and the observation is
          // taken whole. Without update the figure stays unknown.
          a = t;
        }
      }
      // A value that occurs matches at least one row, so a known figure never falls below 1/rows:
      // in 1000 rows a result of 0.0005 becomes 0.001. The first test keeps the unknown mark -1.0
      // from being lifted to a real figure.
      if (a >= 0.0 && rows >= 1.0 && a < 1.0 / rows) a = 1.0 / rows;
      column->stats.equality_selectivity = a;
    }
  }
  // Runs for every kind and after the record lock has been released at the end of the block above.
  // A column without a table has no manager and records nothing.
  if (manager != nullptr && manager->service != nullptr) {
    manager->service->record_comparison(column, kind, value, prior, observed, update, manager->service_context);
  }
}

namespace {

// Answers only a manager that has a service, so its callers need one test before they call through
// it.
StatisticsManager* manager_of_column(ColumnDef* column) {
  TableDef* table = column->table;
  StatisticsManager* m = table != nullptr ? stats_manager_of(table->database) : nullptr;
  return m != nullptr && m->service != nullptr ? m : nullptr;
}

}  // namespace

void stats_note_range_result(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                             double observed, bool update, const SelEstimate* prior) {
  if (StatisticsManager* m = manager_of_column(column)) {
    m->service->record_range(column, low, low_strict, high, high_strict, prior, observed, update, m->service_context);
  }
}

void stats_note_is_null_result(ColumnDef* column, double observed, const SelEstimate* prior) {
  if (StatisticsManager* m = manager_of_column(column)) {
    m->service->record_is_null(column, prior, observed, m->service_context);
  }
}

void stats_forget_all(Database* db) {
  uint8_t number = 0;
  StorageProvider* provider = provider_of(db, &number);
  // A missing provider is reported but does not end the call: the figures in memory are still
  // reset below.
  if (provider != nullptr) {
    (void)provider->ops->est_reset(number);
  } else {
    service_unavailable("stats_forget_all");
  }
  // The table list is locked before any record lock, which is the order to keep everywhere. It
  // stays shared for the whole walk, so that tables do not leave the list under the loop.
  SchemaShared schema(db);
  for (TableDef* t = db->dictionary.tables.head; t != nullptr; t = t->next) {
    for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
      RecordLock lock(&c->stats);
      c->stats.equality_selectivity = -1.0;
      // With the saved copy unknown as well, the next known selectivity counts as different and
      // stats_save_equality writes it again.
      c->stats.saved_equality_selectivity = -1.0;
    }
  }
}

// ---- Saving histograms ---------------------------------------------------------------------

void stats_save_column(ColumnDef* column, uint32_t argument) {
  ColumnStatsRecord* record = &column->stats;
  // A first look without the lock; the lock's holder decides.
  lock_acquire(&record->lock);
  // Read under the record lock, which is held until the row is written: the pointer changes only
  // under this lock, so the histogram cannot be replaced during the save.
  ColumnHistogram* histogram = record->histogram;
  const bool changed = histogram != nullptr && (record->flags & STATS_HISTOGRAM_CHANGED) != 0;
  if (!changed) {
    lock_release(&record->lock);
    return;
  }
  // Cleared before the write and set again on either failure path, so a histogram that was not
  // written is tried again at a later save.
  record->flags &= ~STATS_HISTOGRAM_CHANGED;
  const ColumnHistogramOps* ops = stats_histogram_ops();
  if (ops->save_row == nullptr) {
    // Nothing can write it yet: it stays marked changed for a later save.
    record->flags |= STATS_HISTOGRAM_CHANGED;
    lock_release(&record->lock);
    service_unavailable("hist_save_row");
    return;
  }
  if (!ops->save_row(column, histogram, argument)) record->flags |= STATS_HISTOGRAM_CHANGED;
  lock_release(&record->lock);
}

void stats_save_table(TableDef* table, uint32_t argument) {
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) stats_save_column(c, argument);
}

void stats_save_all(StatisticsManager* manager) {
  if (manager == nullptr) return;
  Database* db = manager->database;
  // Checked before the table list is locked, so a database that is starting or closing is left
  // alone.
  if (db->state.load(std::memory_order_acquire) != DBSTATE_RUNNING) return;
  SchemaShared schema(db);
  for (TableDef* t = db->dictionary.tables.head; t != nullptr; t = t->next) stats_save_table(t, 0);
}

void stats_drop_column(ColumnDef* column, uint32_t flag) {
  TableDef* table = column->table;
  Database* db = table != nullptr ? table->database : nullptr;
  // A detached column or a database that is not running ends the call silently; only the missing
  // capability below records an error.
  if (db == nullptr || db->state.load(std::memory_order_acquire) != DBSTATE_RUNNING) return;
  if (!keeps_column_statistics(db)) {
    set_needs_column_statistics();
    return;
  }
  StatisticsManager* manager = stats_manager_of(db);
  if (manager == nullptr || manager->service == nullptr) return;
  StatsHostServices* host = stats_host_services();
  // On false the definition was not begun, so the call returns without the matching
  // end_definition.
  if (!host->begin_definition()) return;
  TaskContext* task = thr_current_task();
  // A thread without a current task skips the engine entry. The leave below tests the same
  // pointer, so the two stay paired, and it comes before end_definition to undo the steps in
  // reverse order.
  if (task != nullptr) sched_enter_engine(task, 0, 0);
  manager->service->drop_column(column, flag, manager->service_context);
  if (task != nullptr) sched_leave_engine(task);
  host->end_definition();
}
