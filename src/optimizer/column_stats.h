// Column statistics: the optimizer's side of the per-column statistics record that every
// ColumnDef embeds (catalog/column_stats_record.h) and the column histograms it owns.
//
// A column may carry one histogram of its values: a RangeHistogram (numeric images of the
// values in ascending steps, HIST_FORMAT_RANGE, or single values only, HIST_FORMAT_SINGLE)
// or a KeyedHistogram (entries keyed by the 32-bit key of a value, HIST_FORMAT_KEYED) for
// long strings and collated strings. Histograms are stored one row per column in
// SYSTAB_COLUMN_STATS (59), loaded on first use (col_stats_load), built from a scan
// (histogram_builder.h), corrected from observed selectivities (col_stats_feedback_*) and
// saved back by the statistics manager (col_stats_save, on its timer).
//
// Frequencies are fractions of the table's rows; frequency 0 is the fraction of NULLs.
// Step i (1 <= i < step count) of a RangeHistogram holds the values above boundary i-1 up
// to and including boundary i; a step whose boundary equals the one before it holds exactly
// that value (a singleton step).
//
// Thread-safety: a column's histogram pointer, the histogram's steps and its derived values
// change only under the record's `lock` (QueueLock). Estimates take the lock; the feedback
// update keeps it from its estimate to its last change, so concurrent scans and the save
// timer never see a half-changed or half-replaced histogram. The lock is not recursive:
// the *_locked members expect it held and never take it.
#pragma once

#include <cstdint>

#include "catalog/column_stats_record.h"
#include "catalog/catalog_row.h"
#include "runtime/date_time.h"
#include "values/table_cursor_services.h"
#include "optimizer/predicate.h"

class ColumnDef;
class TableDef;
struct ExprNode;
struct Database;
class HistogramBuilder;
class TypeDescriptor;

// Comparison kinds are those of optimizer/predicate.h (CMP_KIND_GT .. CMP_KIND_LE). Kind 128
// is also accepted by the estimators (a comparison whose sense the histogram cannot order;
// treated like the range kinds).
inline constexpr int CMP_KIND_OTHER = 128;
// The kind the feedback tests a two-sided range with (neither equality nor inequality).
inline constexpr int HIST_FEEDBACK_KIND_RANGE = 64;

// Stored formats.
inline constexpr uint32_t HIST_FORMAT_RANGE = 0;
inline constexpr uint32_t HIST_FORMAT_SINGLE = 1;
inline constexpr uint32_t HIST_FORMAT_KEYED = 2;

// Lookup codes (a SelEstimate's first statistics word).
inline constexpr uint32_t HIST_LOOKUP_KEYED = 5;  // a keyed histogram before its entry is known
inline constexpr uint32_t HIST_LOOKUP_NULL_VALUE = 6;
inline constexpr uint32_t HIST_LOOKUP_NO_STEPS = 7;
inline constexpr uint32_t HIST_LOOKUP_SINGLETON = 8;
inline constexpr uint32_t HIST_LOOKUP_ABOVE = 9;
inline constexpr uint32_t HIST_LOOKUP_BELOW = 10;
inline constexpr uint32_t HIST_LOOKUP_ON_BOUNDARY = 11;
inline constexpr uint32_t HIST_LOOKUP_INSIDE = 12;

// Flags of ColumnStatsRecord::flags.
inline constexpr uint32_t COLSTATS_CHANGED = 0x1;  // the histogram changed since it was saved
// Flags of ColumnHistogram::flags.
inline constexpr uint32_t HIST_STALE = 0x1;             // recompute the distinct values on next use
inline constexpr uint32_t HIST_STORE_STEP_COUNT = 0x2;  // store the step count as the maximum
// Slot byte of a stored row locator that names no row yet.
inline constexpr uint8_t HIST_NO_ROW_SLOT = 0xFF;
// Steps a histogram made by feedback asks for, and the steps of a statistics scan.
inline constexpr uint32_t HIST_FEEDBACK_STEPS = 20;
inline constexpr uint32_t HIST_BUILD_STEPS = 100;
// Keyed entries kept before the unused ones are dropped.
inline constexpr uint32_t KEYED_KEEP_LIMIT = 20;
// Keyed entry kinds.
inline constexpr uint8_t KEYED_AT_OR_ABOVE = 1;
inline constexpr uint8_t KEYED_AT_OR_BELOW = 2;
inline constexpr uint8_t KEYED_PAIR = 3;
inline constexpr uint8_t KEYED_OTHER = 4;
inline constexpr uint8_t KEYED_VALUE = 8;
inline constexpr uint8_t KEYED_USED = 0x80;  // used since the last compaction (in memory only)
// Database capability that keeps keyed entries of unknown kinds at load.
inline constexpr uint32_t DBCAP_KEEP_KEYED_KINDS = 0x80000;

// Stored columns of a SYSTAB_COLUMN_STATS row.
inline constexpr uint32_t HIST_COL_TABLE = 0;
inline constexpr uint32_t HIST_COL_COLUMN = 1;
inline constexpr uint32_t HIST_COL_FORMAT = 2;
inline constexpr uint32_t HIST_COL_STAMP = 3;
inline constexpr uint32_t HIST_COL_DENSITY = 4;
inline constexpr uint32_t HIST_COL_MAX_STEPS = 5;
inline constexpr uint32_t HIST_COL_STEP_COUNT = 6;
inline constexpr uint32_t HIST_COL_BOUNDARIES = 7;
inline constexpr uint32_t HIST_COL_FREQUENCIES = 8;

// Growing a histogram beyond the database's block limit raises ERR_STATISTICS_TOO_LARGE
// (only when asked); memory runs out as ERR_OUT_OF_MEMORY.

// A value compared with a column, as the histograms see it: its numeric image, the unit of
// its type (smallest difference between two values; 0.0 none), its 32-bit key, and whether
// it is NULL or fixed for the statement or the execution.
struct HistValue {
  double image = 0.0;
  double unit = 0.0;
  int32_t key = 0;
  bool is_null = true;
  bool fixed = false;
};
// The value of an evaluated node (NULL when the node is NULL or not evaluated).
HistValue hist_value_of(ExprNode* node);
// A plain constant (tests and the range feedback's bounds).
inline HistValue hist_value(double image, double unit = 0.0, int32_t key = 0) {
  return HistValue{image, unit, key, false, true};
}
inline HistValue hist_null_value() { return HistValue{}; }

// Whether values of the type have a numeric image the histograms can order: the types
// that say so, and the numeric and short string types whose as_double is order-preserving
// (the only ones a column histogram is kept for).
bool hist_type_has_numeric_image(const TypeDescriptor* type);

// Where a value falls in a RangeHistogram (hist_find_step).
struct HistLookup {
  uint32_t code = HIST_LOOKUP_NO_STEPS;
  uint32_t index = 0;
};

// What the column statistics need of their neighbours, installed by the statistics manager
// (col_stats_set_link); the built-in link answers from the catalog and saves directly.
class ColumnStatsLink {
 public:
  virtual ~ColumnStatsLink() = default;
  // Asks for the column's histogram to be saved (stats_save_column); the built-in link
  // runs col_stats_save at once.
  virtual void save_column(ColumnDef* column);
  // The table's row estimate (cat_table_row_estimate).
  virtual double table_rows(TableDef* table);
  // The smallest table (in rows) whose columns learn from feedback.
  virtual double min_feedback_rows(Database* db);
};
// Installs a link (nullptr: the built-in one again); once at start-up, or by a test.
void col_stats_set_link(ColumnStatsLink* link);
ColumnStatsLink* col_stats_link();

// ---- ColumnHistogram ---------------------------------------------------------------------

// Base of both histogram forms, owned by the column's record.
// Statistics a statement gives for one column, its expressions already translated and
// evaluated: the stored forms of columns 2 and 4 to 8 of SYSTAB_COLUMN_STATS.
struct HistExplicitValues {
  uint32_t format = HIST_FORMAT_RANGE;
  uint32_t max_steps = 0;
  uint32_t step_count = 0;
  double density = -1.0;  // at least 0.0, or -1.0 for unknown
  const uint8_t* boundaries = nullptr;
  uint32_t boundaries_length = 0;
  const uint8_t* frequencies = nullptr;  // little-endian floats
  uint32_t frequencies_length = 0;
};

class ColumnHistogram {
 public:
  explicit ColumnHistogram(ColumnDef* column);
  virtual ~ColumnHistogram();
  ColumnHistogram(const ColumnHistogram&) = delete;
  ColumnHistogram& operator=(const ColumnHistogram&) = delete;

  // hist_set_explicit: takes the statement's statistics (1) after every check passed, or
  // leaves the histogram as it was (0): the format must be the class's (0 or 1 for a range
  // histogram, 2 for a keyed one), the step count 1 to the maximum, room for the maximum
  // available, the density at least 0.0 or exactly -1.0, the boundaries a value of the step
  // count's entries (a range histogram's ascending numbers) and the frequencies step count
  // floats in [0, 1]. A change marks the column changed for the next save.
  int set_explicit(const HistExplicitValues& values);

  // Releases the histogram (its first virtual operation).
  virtual void destroy() { delete this; }
  // hist_distinct_values: the cached estimate, recomputed under the column lock when stale
  // (the _locked form: the caller holds it).
  double distinct_values();
  double distinct_values_locked();
  // Takes the steps a builder emits (capacity and step count as the class's limits say);
  // false when the capacity cannot be had or the builder gives nothing of this kind.
  virtual bool build_from(HistogramBuilder* builder, int32_t requested_steps) = 0;
  // Takes over what a replaced histogram knew beyond its steps: its stored row (so the save
  // updates it rather than inserting a second row) and its generation (so estimates made
  // from the old one are not taken for this one's).
  virtual void take_state(const ColumnHistogram* previous);
  // hist_ensure_capacity: room for n steps, keeping the contents when asked; false (error
  // ERR_STATISTICS_TOO_LARGE or ERR_OUT_OF_MEMORY when `raise`) with the histogram unchanged.
  virtual bool ensure_capacity(uint32_t n, bool keep, bool raise);

  // Feedback (histogram_feedback.cpp); the *_locked forms run under the column lock.
  virtual void seed_comparison_locked(int kind, const HistValue& v, double observed, double null_fraction) = 0;
  virtual void seed_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                                   double observed, double null_fraction) = 0;
  virtual void update_comparison_locked(int kind, const HistValue& v, const SelEstimate& prior, double observed,
                                        bool update) = 0;
  virtual void update_between_locked(const HistValue& low, bool low_strict, const HistValue& high,
                                     bool high_strict, const SelEstimate& prior, double observed, bool update) = 0;

  // Estimates under the column lock (the caller holds it): selectivity -1.0 = none.
  virtual void estimate_comparison_locked(int kind, const HistValue& v, SelEstimate* out, HistLookup* where) = 0;
  virtual void estimate_between_locked(const HistValue& low, bool low_strict, const HistValue& high,
                                       bool high_strict, SelEstimate* out) = 0;

  // 1.0 / rows for a unique column; else (1.0 - NULL fraction) / distinct values, or -1.0
  // (the caller holds the column lock).
  double equality_selectivity_locked();
  double null_fraction() const { return step_count > 0 ? frequencies[0] : 0.0; }

  // The stored forms of column 7 (boundaries or keys and kinds): loading ignores a value of
  // the wrong length; storing appends the step count's worth.
  virtual void load_boundaries(const uint8_t* bytes, uint32_t length) = 0;
  virtual void store_boundaries(uint8_t* out) const = 0;
  virtual uint32_t boundary_width() const = 0;
  // Recomputes `distinct` (the caller holds the lock).
  virtual void recompute_distinct_locked() = 0;
  virtual void post_load_fixup() {}

  // Steps as rows for a result table: step number, lower bound, upper bound, frequency
  // (bounds of step 0 and keyed entries are NaN).
  struct StepRow {
    uint32_t step;
    double lower;
    double upper;
    double frequency;
  };
  // hist_write_rows: calls `sink` for every step in use, under the column lock.
  virtual void write_rows(void (*sink)(void* context, const StepRow& row), void* context);

  // Marks the derived values stale and the column changed (the caller holds the lock).
  void mark_changed_locked(bool stale);
  // hist_update_density: moves the density toward an observed one.
  void update_density_locked(double observed);
  // The largest step count the database's block limit allows for `width` bytes a step.
  uint32_t capacity_limit(uint32_t width) const;
  // The column's lock.
  QueueLock* lock() const;
  double table_rows() const;

  ColumnDef* owner;
  CatalogRowId stored_row{0, HIST_NO_ROW_SLOT};
  uint32_t format = HIST_FORMAT_RANGE;
  uint16_t capacity = 0;
  uint16_t step_count = 0;
  Timestamp64 stamp{};
  double density = -1.0;
  float* frequencies = nullptr;  // [capacity]
  uint32_t generation = 1;
  uint16_t adjustments = 0;
  double distinct = -1.0;
  uint32_t flags = HIST_STALE;

 protected:
  // Reallocates the class's arrays to n entries (keeping the first `keep` entries); false
  // when memory is short (nothing changed).
  virtual bool resize_arrays(uint32_t n, uint32_t keep) = 0;
  // Bytes a step takes in the block limit (8 for ranges, 4 for keyed).
  virtual uint32_t step_bytes() const = 0;
};

// ---- RangeHistogram ----------------------------------------------------------------------

class RangeHistogram : public ColumnHistogram {
 public:
  explicit RangeHistogram(ColumnDef* column) : ColumnHistogram(column) {}
  ~RangeHistogram() override;

  bool build_from(HistogramBuilder* builder, int32_t requested_steps) override;
  void seed_comparison_locked(int kind, const HistValue& v, double observed, double null_fraction) override;
  void seed_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                           double observed, double null_fraction) override;
  void update_comparison_locked(int kind, const HistValue& v, const SelEstimate& prior, double observed,
                                bool update) override;
  void update_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                             const SelEstimate& prior, double observed, bool update) override;
  void estimate_comparison_locked(int kind, const HistValue& v, SelEstimate* out, HistLookup* where) override;
  void estimate_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                               SelEstimate* out) override;
  void load_boundaries(const uint8_t* bytes, uint32_t length) override;
  void store_boundaries(uint8_t* out) const override;
  uint32_t boundary_width() const override { return 8; }
  void recompute_distinct_locked() override;
  void write_rows(void (*sink)(void* context, const StepRow& row), void* context) override;

  // hist_find_step.
  HistLookup find_step(double v) const;
  // S(a, b), clamped to 1.0; 0.0 when b < a.
  double sum(int32_t a, int32_t b) const;
  double step_width(uint32_t i, double unit) const;
  double equality_share(uint32_t i, double f, double unit) const;
  // hist_step_fraction.
  double step_fraction(uint32_t i, int kind, double v, double unit) const;
  bool is_singleton(uint32_t i) const { return i >= 1 && i < step_count && boundaries[i] == boundaries[i - 1]; }

  // Feedback helpers (histogram_feedback.cpp), under the column lock.
  bool make_ranged_locked();
  void insert_singleton_locked(uint32_t i, double v, double f);
  void distribute_error_locked(double lo, double hi, double error, double observed, uint32_t first, uint32_t last);
  void extend_above_locked(int kind, double v, double unit, double observed, double error);
  void extend_below_locked(int kind, double v, double unit, double observed, double error);
  void restructure_locked();
  void after_adjustment_locked();
  // Appends a step at the top with boundary b and frequency f when capacity allows.
  bool append_step_locked(double b, float f);
  // Inserts a step at index i (boundary b, frequency f), moving the steps from i upward.
  bool insert_step_locked(uint32_t i, double b, float f);

  double* boundaries = nullptr;  // [capacity]

 protected:
  bool resize_arrays(uint32_t n, uint32_t keep) override;
  uint32_t step_bytes() const override { return 8; }
};

// ---- KeyedHistogram ----------------------------------------------------------------------

class KeyedHistogram : public ColumnHistogram {
 public:
  explicit KeyedHistogram(ColumnDef* column) : ColumnHistogram(column) { format = HIST_FORMAT_KEYED; }
  ~KeyedHistogram() override;

  bool build_from(HistogramBuilder* builder, int32_t requested_steps) override;
  void seed_comparison_locked(int kind, const HistValue& v, double observed, double null_fraction) override;
  void seed_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                           double observed, double null_fraction) override;
  void update_comparison_locked(int kind, const HistValue& v, const SelEstimate& prior, double observed,
                                bool update) override;
  void update_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                             const SelEstimate& prior, double observed, bool update) override;
  void estimate_comparison_locked(int kind, const HistValue& v, SelEstimate* out, HistLookup* where) override;
  void estimate_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                               SelEstimate* out) override;
  void load_boundaries(const uint8_t* bytes, uint32_t length) override;
  void store_boundaries(uint8_t* out) const override;
  uint32_t boundary_width() const override { return 5; }
  void recompute_distinct_locked() override;
  void post_load_fixup() override;

  // The entry of (kind, key), or 0 when none; marks it used.
  uint32_t find_locked(uint8_t kind, int32_t key);
  uint32_t find_pair_locked(int32_t low, int32_t high);
  // keyed_note_value and its range form.
  void note_value_locked(int kind, int32_t key, double observed);
  void note_range_locked(int32_t low, bool low_strict, int32_t high, bool high_strict, double observed);
  // keyed_keep_used / keyed_compact_invalid.
  void keep_used_locked();
  void compact_invalid_locked(bool keep_unknown_kinds);
  // Sets (or appends) the entry of (kind, key); false when there is no room.
  bool put_locked(uint8_t kind, int32_t key, double frequency);

  uint8_t* kinds = nullptr;  // [capacity]
  int32_t* keys = nullptr;   // [capacity]

 protected:
  bool resize_arrays(uint32_t n, uint32_t keep) override;
  uint32_t step_bytes() const override { return 4; }
};

// ---- Column-level operations -------------------------------------------------------------

// Whether the column gets a KeyedHistogram: a string type longer than 7 or under a
// collation that asks for it.
bool col_stats_uses_keyed(const ColumnDef* column);
// Makes the column's histogram available: 1 when statistics may be used (histogram loaded
// or none stored), 0 when they may not (no numeric image, error pending, database opening,
// the statistics table itself).
int col_stats_load(ColumnDef* column);
// Detaches and destroys the histogram, forgets both equality selectivities and deletes the
// stored row (inside the current connection's transaction).
void col_stats_delete(ColumnDef* column);
// Builds the column's histogram from a builder and installs it in place of the old one,
// then asks the manager to save it. False when no histogram could be built.
bool col_stats_replace_from_builder(ColumnDef* column, HistogramBuilder* builder, int32_t steps);
// Saves the column's histogram when it changed since its last save (the per-column part of
// stats_save_column): under the column lock the changed flag is cleared and the row
// written; a failed write sets the flag again. True when nothing failed.
bool col_stats_save(ColumnDef* column);

// hist_load_row: a fresh histogram of the row's format for the column (nullptr when memory
// is short); the row's locator is remembered.
ColumnHistogram* hist_load_row(ColumnDef* column, const CatalogRow& row, CatalogRowId row_id);
// hist_save_row: stamps the histogram and inserts or updates its row; false with the error
// recorded.
bool hist_save_row(ColumnHistogram* histogram);

// Estimates (the histogram's own lock taken and released).
void hist_estimate_comparison(ColumnHistogram* histogram, int kind, const HistValue& v, SelEstimate* out);
void hist_estimate_between(ColumnHistogram* histogram, const HistValue& low, bool low_strict, const HistValue& high,
                           bool high_strict, SelEstimate* out);
double hist_distinct_values(ColumnHistogram* histogram);
bool hist_ensure_capacity(ColumnHistogram* histogram, uint32_t n, bool keep, bool raise);

// Manager-level forwarders (each under the column lock): without a histogram the estimates
// leave -1.0, the NULL fraction is HIST_SINGLE_VALUE_DEFAULT, the distinct values 1.0 /
// equality selectivity and the equality selectivity the record's.
void col_stats_estimate_comparison(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out);
void col_stats_estimate_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                                SelEstimate* out);
double col_stats_null_fraction(ColumnDef* column);
double col_stats_distinct_values(ColumnDef* column);
double col_stats_equality_selectivity(ColumnDef* column);

// Feedback (histogram_feedback.cpp).
// 1 = do not record the observation; `kind` and `observed` may be rewritten.
int col_stats_should_skip_feedback(ColumnDef* column, ExprNode* value, int* kind, const SelEstimate& prior,
                                   double* observed);
void col_stats_feedback_comparison(ColumnDef* column, int kind, ExprNode* value, const SelEstimate& prior,
                                   double observed, bool update);
void col_stats_feedback_between(ColumnDef* column, ExprNode* low, ExprNode* high, bool low_strict, bool high_strict,
                                const SelEstimate& prior, double observed, bool update);
// The same over plain values (the node forms and tests).
void col_stats_feedback_values(ColumnDef* column, int kind, const HistValue& v, const SelEstimate& prior,
                               double observed, bool update);
void col_stats_feedback_range_values(ColumnDef* column, const HistValue& low, bool low_strict, const HistValue& high,
                                     bool high_strict, const SelEstimate& prior, double observed, bool update);
// The histogram-level feedback operations, each under the column lock: seed a fresh
// histogram from one comparison or one range (NULL fraction -1.0 = unknown), or correct it
// from one (the update flag lets an overestimate be corrected too).
void hist_seed_comparison(ColumnHistogram* histogram, int kind, const HistValue& v, double observed,
                          double null_fraction);
void hist_seed_between(ColumnHistogram* histogram, const HistValue& low, bool low_strict, const HistValue& high,
                       bool high_strict, double observed, double null_fraction);
void hist_update_comparison(ColumnHistogram* histogram, int kind, const HistValue& v, const SelEstimate& prior,
                            double observed, bool update);
void hist_update_between(ColumnHistogram* histogram, const HistValue& low, bool low_strict, const HistValue& high,
                         bool high_strict, const SelEstimate& prior, double observed, bool update);
// A new, empty histogram of the column's class (capacity 0); nullptr when memory is short.
ColumnHistogram* hist_new_for_column(ColumnDef* column);

// Record operations (optcol_stats_*).
void optcol_stats_init(ColumnStatsRecord* record);
void optcol_stats_copy(ColumnStatsRecord* target, ColumnStatsRecord* source);
void optcol_stats_destroy(ColumnStatsRecord* record);

// Installs the operations into the dictionary (start-up; tests call it too).
void optcol_install_column_stats();
