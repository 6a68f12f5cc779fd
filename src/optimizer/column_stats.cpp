// Column statistics: the record operations, the histogram base, the column-level load,
// delete, replace and save, and the stored row of SYSTAB_COLUMN_STATS (see column_stats.h).
#include "optimizer/column_stats.h"
#include "cache/page_header.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "catalog/catalog_interface.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "optimizer/histogram_builder.h"
#include "optimizer/histogram_tuning.h"
#include "optimizer/predicate_services.h"
#include "optimizer/statistics_manager.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// Adapter through which the column records reach the init, copy and destroy functions below; it
// holds no state, so one static instance serves, installed by optcol_install_column_stats.
class OptimizerColumnStats final : public ColumnStatsServices {
 public:
  void init(ColumnStatsRecord* record) override { optcol_stats_init(record); }
  void copy(ColumnStatsRecord* target, ColumnStatsRecord* source) override {
    optcol_stats_copy(target, source);
  }
  void destroy(ColumnStatsRecord* record) override { optcol_stats_destroy(record); }
};

OptimizerColumnStats g_column_stats;
ColumnStatsLink g_builtin_link;
std::atomic<ColumnStatsLink*> g_link{&g_builtin_link};

// Holds a column's statistics lock for a scope.
class ColumnLockScope {
 public:
  explicit ColumnLockScope(QueueLock* lock) : lock_(lock) { lock_acquire(lock_); }
  ~ColumnLockScope() { lock_release(lock_); }
  // A copy would release the same lock a second time.
  ColumnLockScope(const ColumnLockScope&) = delete;
  ColumnLockScope& operator=(const ColumnLockScope&) = delete;

 private:
  QueueLock* lock_;
};

Database* database_of(const ColumnDef* column) {
  return column != nullptr && column->table != nullptr ? column->table->database : nullptr;
}

// Copies the bit pattern, not the value: 1.0f becomes 0x3F800000. Catalog rows keep densities and
// frequencies in this form.
uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace

// ---- Values ------------------------------------------------------------------------------

bool hist_type_has_numeric_image(const TypeDescriptor* type) {
  if (type == nullptr) return false;
  if (type->has_numeric_form() != 0) return true;
  // Integers, decimals and short strings also have an order-preserving image (as_double);
  // long and object values do not (their bytes may not be in memory).
  if (type->has_class(TYPE_CLASS_LONG)) return false;
  const int code = type->type_code();
  if (code == TYPE_JAVA_OBJECT || code == TYPE_ROW_ID || code == TYPE_NONE) return false;
  return type->has_class(TYPE_CLASS_NUMERIC) || type->has_class(TYPE_CLASS_STRING);
}

HistValue hist_value_of(ExprNode* node) {
  HistValue v;
  if (node == nullptr || (node->flags & EXPR_NULL) != 0 || (node->flags & EXPR_EVALUATED) == 0 ||
      node->type.descriptor == nullptr) {
    // A node that is missing, NULL or not evaluated yields a value without image or key, but the
    // result still tells whether an existing node is fixed for the execution.
    v.fixed = node != nullptr && (node->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0;
    return v;
  }
  const TypeDescriptor* d = node->type.descriptor;
  v.is_null = false;
  v.fixed = (node->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0;
  if (hist_type_has_numeric_image(d)) {
    v.image = d->as_double(node);
    v.unit = d->granularity(type_param_scale(node->type.param));
  }
  v.key = static_cast<int32_t>(d->digest(node));
  return v;
}

// ---- Link --------------------------------------------------------------------------------

void ColumnStatsLink::save_column(ColumnDef* column) { col_stats_save(column); }

double ColumnStatsLink::table_rows(TableDef* table) {
  return table != nullptr ? cat_table_row_estimate(table) : -1.0;
}

double ColumnStatsLink::min_feedback_rows(Database*) { return HIST_FEEDBACK_MIN_TABLE_ROWS; }

void col_stats_set_link(ColumnStatsLink* link) {
  // Null restores the built-in link. The release store pairs with the acquire load in
  // col_stats_link, so a thread that sees the new pointer also sees the object behind it set up.
  g_link.store(link != nullptr ? link : &g_builtin_link, std::memory_order_release);
}

ColumnStatsLink* col_stats_link() { return g_link.load(std::memory_order_acquire); }

// ---- ColumnHistogram ---------------------------------------------------------------------

ColumnHistogram::ColumnHistogram(ColumnDef* column) : owner(column) {}

ColumnHistogram::~ColumnHistogram() { delete[] frequencies; }

// The lock belongs to the column's record, not to the histogram, so it stays valid while one
// histogram replaces another.
QueueLock* ColumnHistogram::lock() const { return &owner->stats.lock; }

double ColumnHistogram::table_rows() const {
  return col_stats_link()->table_rows(owner != nullptr ? owner->table : nullptr);
}

uint32_t ColumnHistogram::capacity_limit(uint32_t width) const {
  Database* db = database_of(owner);
  // Without a database (a histogram being tested alone) the limit of a 32 KB page.
  const uint32_t block = db != nullptr && db->max_block_size != 0 ? db->max_block_size : 32768;
  // With the 32768-byte default and a width of 12 this gives 2730 steps. The cap at 0xFFFF fits
  // the 16-bit capacity and step counters.
  uint32_t n = block / width;
  return n > 0xFFFF ? 0xFFFF : n;
}

bool ColumnHistogram::ensure_capacity(uint32_t n, bool keep, bool raise) {
  if (n == 0) n = 1;
  // A request that already fits returns here, and step_count is then left alone even when keep is
  // false.
  if (n <= capacity) return true;
  const uint32_t block_steps = capacity_limit(step_bytes());
  if (n > block_steps || n > 0xFFFF) {
    if (raise) err_set(ERR_STATISTICS_TOO_LARGE);
    return false;
  }
  if (!resize_arrays(n, keep ? step_count : 0)) {
    if (raise) err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  capacity = static_cast<uint16_t>(n);
  if (!keep) step_count = 0;
  return true;
}

void ColumnHistogram::take_state(const ColumnHistogram* previous) {
  if (previous == nullptr) return;
  // The new histogram inherits the stored row's locator and continues the generation count.
  stored_row = previous->stored_row;
  generation = previous->generation + 1;
  // A known density is carried over only when the new histogram has none and both use the same
  // format.
  if (density < 0.0 && previous->density >= 0.0 && previous->format == format) density = previous->density;
}

double ColumnHistogram::distinct_values() {
  if ((flags & HIST_STALE) == 0) return distinct;
  // The flag is tested again under the lock in distinct_values_locked, so of two callers that both
  // found it stale only the first recomputes.
  ColumnLockScope hold(lock());
  return distinct_values_locked();
}

double ColumnHistogram::distinct_values_locked() {
  if ((flags & HIST_STALE) != 0) {
    recompute_distinct_locked();
    flags &= ~HIST_STALE;
  }
  return distinct;
}

double ColumnHistogram::equality_selectivity_locked() {
  if ((owner->flags & COL_SOLE_UNIQUE_KEY) != 0) {
    const double rows = table_rows();
    return rows >= 1.0 ? 1.0 / rows : -1.0;
  }
  const double d = distinct_values_locked();
  if (d <= 0.0) return -1.0;
  double nulls = null_fraction();
  if (nulls > 1.0) nulls = 1.0;
  return (1.0 - nulls) / d;
}

// Validates the whole input before it takes the lock, so a refused set leaves the histogram
// untouched; returns 1 when the values are in place, else 0, without recording an error itself.
int ColumnHistogram::set_explicit(const HistExplicitValues& v) {
  // A boundary width of 5 bytes marks a keyed histogram. Its object cannot take range or single
  // boundaries, nor the reverse, while range and single may replace each other.
  const bool keyed = boundary_width() == 5;
  if (keyed ? v.format != HIST_FORMAT_KEYED : (v.format != HIST_FORMAT_RANGE && v.format != HIST_FORMAT_SINGLE)) {
    return 0;
  }
  if (v.step_count == 0 || v.step_count > v.max_steps || v.max_steps > 0xFFFF) return 0;
  // -1.0 stands for no density; the negated comparison also refuses NaN.
  if (!(v.density >= 0.0 || v.density == -1.0)) return 0;
  // Lengths must match exactly: three keyed steps need 15 boundary bytes and 12 frequency bytes.
  if (v.boundaries == nullptr || v.boundaries_length != v.step_count * boundary_width()) return 0;
  if (v.frequencies == nullptr || v.frequencies_length != v.step_count * 4) return 0;
  for (uint32_t i = 0; i < v.step_count; ++i) {
    const float f = bits_float(le32_get(v.frequencies + 4 * i));
    if (!(f >= 0.0f && f <= 1.0f)) return 0;
  }
  if (!keyed) {
    // Starts below any finite number so that the first boundary passes; equal neighbours are
    // allowed, a descending pair is not.
    double previous = -HUGE_VAL;
    for (uint32_t i = 0; i < v.step_count; ++i) {
      uint64_t bits = 0;
      // Assembles the eight bytes lowest first, so the result does not depend on the machine's
      // byte order.
      for (int k = 0; k < 8; ++k) bits |= uint64_t{v.boundaries[8 * i + k]} << (8 * k);
      double b;
      std::memcpy(&b, &bits, 8);
      if (!std::isfinite(b) || b < previous) return 0;
      previous = b;
    }
  }
  ColumnLockScope hold(lock());
  // Room first: a refusal here leaves the steps as they were.
  if (!ensure_capacity(v.max_steps, true, false)) return 0;
  format = v.format;
  step_count = static_cast<uint16_t>(v.step_count);
  density = v.density;
  load_boundaries(v.boundaries, v.boundaries_length);
  for (uint32_t i = 0; i < v.step_count; ++i) frequencies[i] = bits_float(le32_get(v.frequencies + 4 * i));
  post_load_fixup();
  ++generation;
  mark_changed_locked(true);
  return 1;
}

// Two separate marks: HIST_STALE defers the distinct count to the next request, while
// COLSTATS_CHANGED tells col_stats_save there is something to write. The caller holds the column
// lock.
void ColumnHistogram::mark_changed_locked(bool stale) {
  if (stale) flags |= HIST_STALE;
  owner->stats.flags |= COLSTATS_CHANGED;
}

void ColumnHistogram::update_density_locked(double observed) {
  if (observed < 0.0) return;
  if (density < 0.0) {
    density = observed;
    mark_changed_locked(true);
    return;
  }
  // Later observations move the density by a share of the difference: from 0.10 towards 0.30 the
  // step is 0.20 times the share. Steps no larger than the minimum are dropped, which spares a
  // recomputation and a catalog write.
  const double change = (observed - density) * STATS_OBSERVATION_SHARE;
  if (std::fabs(change) <= HIST_DENSITY_MIN_CHANGE) return;
  density += change;
  mark_changed_locked(true);
}

void ColumnHistogram::write_rows(void (*sink)(void*, const StepRow&), void* context) {
  ColumnLockScope hold(lock());
  // The base knows frequencies but not boundaries, so it passes NAN for the two fields it cannot
  // fill. The sink runs with the column lock held.
  for (uint32_t i = 0; i < step_count; ++i) sink(context, StepRow{i, NAN, NAN, frequencies[i]});
}

// ---- Record operations -------------------------------------------------------------------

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
  // Only the source lock was held, so the target must not be shared with other threads yet.
  target->equality_selectivity = equality;
  target->saved_equality_selectivity = saved;
}

void optcol_stats_destroy(ColumnStatsRecord* record) {
  ColumnHistogram* histogram = record->histogram;
  // The record lets go of the histogram before it is destroyed, so destroying the record twice
  // finds null.
  record->histogram = nullptr;
  if (histogram != nullptr) histogram->destroy();
  record->equality_selectivity = -1.0;
  record->saved_equality_selectivity = -1.0;
}

void optcol_install_column_stats() { colstats_set_services(&g_column_stats); }

// ---- Column-level operations -------------------------------------------------------------

bool col_stats_uses_keyed(const ColumnDef* column) {
  const TypeDescriptor* d = column->type.descriptor;
  if (d == nullptr || !d->has_class(TYPE_CLASS_STRING)) return false;
  // A string column of width 10 is keyed; one of width 5 is so only under a multi-byte collation.
  if (column->width() > 7) return true;
  // A multi-byte collation: the numeric image of the leading bytes does not order its texts.
  Database* db = database_of(column);
  const Collation* c = db != nullptr ? db->collation : nullptr;
  return c != nullptr && c->multi_byte != 0;
}

ColumnHistogram* hist_new_for_column(ColumnDef* column) {
  if (col_stats_uses_keyed(column)) return new (std::nothrow) KeyedHistogram(column);
  return new (std::nothrow) RangeHistogram(column);
}

namespace {

// Whether the column's table keeps stored statistics at all.
bool table_has_no_stored_stats(const ColumnDef* column) {
  const TableDef* t = column->table;
  return t == nullptr || t->kind == TABLE_KIND_TEMP_GLOBAL || t->kind == TABLE_KIND_TEMP_LOCAL;
}

}  // namespace

// Brings the stored histogram into memory once. 1 means that statistics can be used, even if the
// column has none and the pointer stays null; 0 means they cannot, so callers must test both the
// result and the pointer. Call it before taking the column lock, which is taken inside.
int col_stats_load(ColumnDef* column) {
  {
    // The pointer is read under the lock: a replacement may be storing it meanwhile.
    ColumnLockScope hold(&column->stats.lock);
    if (column->stats.histogram != nullptr) return 1;
  }
  if (!hist_type_has_numeric_image(column->type.descriptor)) return 0;
  // An error already pending stops the load, or err_clear below could wipe it.
  if (err_pending()) return 0;
  if (table_has_no_stored_stats(column)) return 1;
  Database* db = database_of(column);
  if (db == nullptr || db->state.load(std::memory_order_acquire) == DBSTATE_OPENING) return 0;
  if (column->table->id() == SYSTAB_COLUMN_STATS) return 0;
  CatalogRowCursor cursor(db, SYSTAB_COLUMN_STATS, false);
  if (!cursor.usable()) {
    // No statistics table to read: statistics are usable, there are none.
    err_clear();
    return 1;
  }
  if (!cursor.key(HIST_COL_TABLE, column->table->id()) || !cursor.key(HIST_COL_COLUMN, column->column_number)) {
    return 1;
  }
  // Negative is a failure; zero means that no row is stored, which is a normal answer.
  const int at = cursor.fetch();
  if (at < 0) return 0;
  if (at == 0) return 1;
  CatalogRow row;
  cursor.row(&row);
  const CatalogRowId row_id = cursor.row_id();
  ColumnLockScope hold(&column->stats.lock);
  // The lock was free during the catalog read, so another task may have installed a histogram
  // meanwhile; that one stays and the row just read is dropped.
  if (column->stats.histogram != nullptr) return 1;
  ColumnHistogram* h = hist_load_row(column, row, row_id);
  if (h == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return 0;
  }
  column->stats.histogram = h;
  return 1;
}

// Clears the memory state first, then removes the stored row. With the pointer null and the
// changed mark gone, a later save has nothing to write back.
void col_stats_delete(ColumnDef* column) {
  ColumnHistogram* old;
  {
    ColumnLockScope hold(&column->stats.lock);
    old = column->stats.histogram;
    column->stats.histogram = nullptr;
    column->stats.equality_selectivity = -1.0;
    column->stats.saved_equality_selectivity = -1.0;
    column->stats.flags &= ~COLSTATS_CHANGED;
  }
  // Destroyed after the lock is released; the column's readers take the pointer under the lock and
  // so can no longer reach it.
  if (old != nullptr) old->destroy();
  Database* db = database_of(column);
  if (db == nullptr || table_has_no_stored_stats(column)) return;
  // The row is looked up by its keys: a histogram never loaded may still have one.
  CatalogRowCursor cursor(db, SYSTAB_COLUMN_STATS, true);
  if (!cursor.usable()) return;
  if (cursor.key(HIST_COL_TABLE, column->table->id()) && cursor.key(HIST_COL_COLUMN, column->column_number)) {
    cursor.remove_all(column->table->id());
  }
}

bool col_stats_replace_from_builder(ColumnDef* column, HistogramBuilder* builder, int32_t steps) {
  if (builder == nullptr) return false;
  // Loading first makes the stored row's locator, generation and density available to take_state.
  if (col_stats_load(column) == 0) return false;
  ColumnHistogram* fresh = hist_new_for_column(column);
  if (fresh == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  {
    ColumnLockScope hold(&column->stats.lock);
    // The steps are built in the fresh object, so a failure leaves the installed histogram in
    // place.
    if (!fresh->build_from(builder, steps)) {
      fresh->destroy();
      return false;
    }
    ColumnHistogram* old = column->stats.histogram;
    // take_state reads the old histogram, hence that one is destroyed last, still under the lock
    // that keeps readers out.
    fresh->take_state(old);
    column->stats.histogram = fresh;
    fresh->mark_changed_locked(true);
    if (old != nullptr) old->destroy();
  }
  // Called outside the lock scope because col_stats_save takes the lock itself. The link returns
  // nothing, so true means that the new histogram is installed, not that its row was written.
  col_stats_link()->save_column(column);
  return true;
}

bool col_stats_save(ColumnDef* column) {
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr || (column->stats.flags & COLSTATS_CHANGED) == 0) return true;
  column->stats.flags &= ~COLSTATS_CHANGED;
  if (hist_save_row(h)) return true;
  // Restored after a failed write so that a later save tries again.
  column->stats.flags |= COLSTATS_CHANGED;
  return false;
}

// ---- Stored row --------------------------------------------------------------------------

ColumnHistogram* hist_load_row(ColumnDef* column, const CatalogRow& row, CatalogRowId row_id) {
  // The keyed format selects the keyed class and other codes the range class, which decides how
  // the boundary bytes are read. The caller holds the column lock and installs the result.
  const uint32_t format = static_cast<uint32_t>(row.number(HIST_COL_FORMAT)) & 0xFFFF;
  ColumnHistogram* h = format == HIST_FORMAT_KEYED ? static_cast<ColumnHistogram*>(new (std::nothrow) KeyedHistogram(column))
                                                   : new (std::nothrow) RangeHistogram(column);
  if (h == nullptr) return nullptr;
  h->stored_row = row_id;
  // Defaults that stand when the arrays cannot be sized below: no steps, density and distinct
  // count unknown.
  h->format = HIST_FORMAT_RANGE;
  h->step_count = 0;
  h->density = -1.0;
  h->distinct = -1.0;
  h->generation = 1;
  h->flags = HIST_STALE;
  uint32_t max_steps = static_cast<uint32_t>(row.number(HIST_COL_MAX_STEPS)) & 0xFFFF;
  if (max_steps == 0) max_steps = 1;
  if (h->ensure_capacity(max_steps, false, false)) {
    h->format = format;
    uint32_t steps = static_cast<uint32_t>(row.number(HIST_COL_STEP_COUNT)) & 0xFFFF;
    // A step count beyond the row's own maximum cannot be held: no usable steps.
    h->step_count = static_cast<uint16_t>(steps <= h->capacity ? steps : 0);
    // The stamp is one 64-bit number with minutes in the upper half and microseconds in the lower;
    // hist_save_row packs it the same way.
    const uint64_t packed = static_cast<uint64_t>(row.number(HIST_COL_STAMP));
    h->stamp.minutes = static_cast<DateTime32>(packed >> 32);
    h->stamp.microseconds = static_cast<uint32_t>(packed);
    // The column holds the bits of a float in an integer, so it goes through bits_float instead of
    // a numeric conversion.
    h->density = row.is_null(HIST_COL_DENSITY)
                     ? -1.0
                     : static_cast<double>(bits_float(static_cast<uint32_t>(row.number(HIST_COL_DENSITY))));
    uint32_t length = 0;
    const char* bytes = row.text(HIST_COL_BOUNDARIES, &length);
    // Boundary bytes are loaded only at the exact length, such as 32 bytes for four steps of width
    // 8.
    if (bytes != nullptr && length == uint32_t{h->step_count} * h->boundary_width()) {
      h->load_boundaries(reinterpret_cast<const uint8_t*>(bytes), length);
    }
    bytes = row.text(HIST_COL_FREQUENCIES, &length);
    if (bytes != nullptr && length == uint32_t{h->step_count} * 4) {
      const auto* in = reinterpret_cast<const uint8_t*>(bytes);
      for (uint32_t i = 0; i < h->step_count; ++i) h->frequencies[i] = bits_float(le32_get(in + 4 * i));
    }
    // Bytes from the file are checked before any estimate relies on them: a frequency that
    // is not a number in [0, 1] reads as 0, and steps whose boundaries are not ascending
    // numbers are dropped (the NULL fraction stays).
    for (uint32_t i = 0; i < h->step_count; ++i) {
      const float f = h->frequencies[i];
      if (!(f >= 0.0f && f <= 1.0f)) h->frequencies[i] = 0.0f;
    }
    if (auto* r = dynamic_cast<RangeHistogram*>(h)) {
      for (uint32_t i = 0; i < r->step_count; ++i) {
        // Boundaries 1, 5, 3 fail at the third step and leave a step count of 1, which is the NULL
        // step at index 0. Equal neighbours pass.
        if (!std::isfinite(r->boundaries[i]) || (i > 0 && r->boundaries[i] < r->boundaries[i - 1])) {
          r->step_count = r->step_count > 0 ? 1 : 0;
          column->stats.flags |= COLSTATS_CHANGED;
          break;
        }
      }
    }
    // NaN and a stored -1.0 also end up as unknown here.
    if (!(h->density >= 0.0 && h->density <= 1.0)) h->density = -1.0;
    h->post_load_fixup();
  }
  // Step 0 holds the NULL fraction, so a histogram without steps gets one with a fraction of 0.
  if (h->step_count == 0 && h->capacity >= 1) {
    h->step_count = 1;
    h->frequencies[0] = 0.0f;
    column->stats.flags |= COLSTATS_CHANGED;
  }
  return h;
}

// Writes the histogram as its column's single row in the statistics table, inserting or updating
// as needed. The caller must hold the column lock so that the steps stay still between the count
// and the arrays.
bool hist_save_row(ColumnHistogram* h) {
  ColumnDef* column = h->owner;
  Database* db = database_of(column);
  if (db == nullptr) {
    err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  Timestamp64 now{};
  date_now_timestamp(&now);
  h->stamp = now;
  CatalogRowCursor cursor(db, SYSTAB_COLUMN_STATS, true);
  if (!cursor.usable()) return false;
  // The stored row is found by its keys, also when this histogram has no locator yet, so
  // that a column never gets two rows.
  if (!cursor.key(HIST_COL_TABLE, column->table->id()) || !cursor.key(HIST_COL_COLUMN, column->column_number)) {
    return false;
  }
  const int found = cursor.fetch();
  if (found < 0) return false;
  // The key columns are set just for a new row; an existing one was found by them.
  const bool insert = found == 0;
  if (insert) {
    cursor.set_number(HIST_COL_TABLE, column->table->id());
    cursor.set_number(HIST_COL_COLUMN, column->column_number);
  }
  const uint32_t n = h->step_count;
  cursor.set_number(HIST_COL_FORMAT, h->format);
  cursor.set_number(HIST_COL_STAMP, static_cast<int64_t>((uint64_t{h->stamp.minutes} << 32) | h->stamp.microseconds));
  // An unknown density of -1.0 is stored as its bits too, and the range check at load turns it
  // back into unknown.
  cursor.set_number(HIST_COL_DENSITY, static_cast<int32_t>(float_bits(static_cast<float>(h->density))));
  // The stored maximum sizes the arrays at the next load: with capacity 20 and 12 steps it is 12
  // when the flag is set, otherwise 20.
  cursor.set_number(HIST_COL_MAX_STEPS, (h->flags & HIST_STORE_STEP_COUNT) != 0 ? n : h->capacity);
  cursor.set_number(HIST_COL_STEP_COUNT, n);
  std::vector<uint8_t> bytes(size_t{n} * h->boundary_width());
  if (n > 0) h->store_boundaries(bytes.data());
  cursor.set_text(HIST_COL_BOUNDARIES, reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  bytes.assign(size_t{n} * 4, 0);
  for (uint32_t i = 0; i < n; ++i) le32_put(bytes.data() + 4 * i, float_bits(h->frequencies[i]));
  cursor.set_text(HIST_COL_FREQUENCIES, reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  if (!cursor.write(insert, column->table->id())) return false;
  h->stored_row = cursor.row_id();
  return true;
}

// ---- Estimates ---------------------------------------------------------------------------

namespace {

// -1.0 means no estimate and must pass through with its source unchanged; a result above 1.0 is
// cut to 1.0.
void clamp_and_mark(SelEstimate* out) {
  if (out->selectivity == -1.0) return;
  out->source = EST_SOURCE_HISTOGRAM;
  if (out->selectivity > 1.0) out->selectivity = 1.0;
}

}  // namespace

// Takes the lock through the histogram it is given, so the caller must keep that histogram from
// being replaced; the column versions below read the pointer under the lock instead.
void hist_estimate_comparison(ColumnHistogram* h, int kind, const HistValue& v, SelEstimate* out) {
  ColumnLockScope hold(h->lock());
  HistLookup where;
  h->estimate_comparison_locked(kind, v, out, &where);
  clamp_and_mark(out);
}

void hist_estimate_between(ColumnHistogram* h, const HistValue& low, bool low_strict, const HistValue& high,
                           bool high_strict, SelEstimate* out) {
  ColumnLockScope hold(h->lock());
  h->estimate_between_locked(low, low_strict, high, high_strict, out);
  clamp_and_mark(out);
}

double hist_distinct_values(ColumnHistogram* h) { return h->distinct_values(); }

bool hist_ensure_capacity(ColumnHistogram* h, uint32_t n, bool keep, bool raise) {
  return h->ensure_capacity(n, keep, raise);
}

// The forwarders read the histogram pointer under the column lock and keep it while they
// use the histogram, so a replacement cannot free it under them.
void col_stats_estimate_comparison(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out) {
  const HistValue v = hist_value_of(value);
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr) {
    out->selectivity = -1.0;
    return;
  }
  HistLookup where;
  h->estimate_comparison_locked(kind, v, out, &where);
  clamp_and_mark(out);
}

void col_stats_estimate_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                                SelEstimate* out) {
  const HistValue a = hist_value_of(low);
  const HistValue b = hist_value_of(high);
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr) {
    out->selectivity = -1.0;
    return;
  }
  h->estimate_between_locked(a, low_strict, b, high_strict, out);
  clamp_and_mark(out);
}

double col_stats_null_fraction(ColumnDef* column) {
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  return h != nullptr ? h->null_fraction() : HIST_SINGLE_VALUE_DEFAULT;
}

double col_stats_distinct_values(ColumnDef* column) {
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h != nullptr) return h->distinct_values_locked();
  const double e = column->stats.equality_selectivity;
  // Without a histogram the distinct count is the inverse of the equality selectivity: 0.05 gives
  // 20. Zero and -1.0 both give unknown, which also avoids a division by zero.
  return e > 0.0 ? 1.0 / e : -1.0;
}

double col_stats_equality_selectivity(ColumnDef* column) {
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  return h != nullptr ? h->equality_selectivity_locked() : column->stats.equality_selectivity;
}

// ---- The operations the statistics manager reaches the histograms through ---------------------

namespace {

// The compared value as the histograms need it: a fixed value is evaluated now (a constant
// or this execution's parameter); any other value gives no estimate.
bool hist_value_ready(ExprNode* value) {
  if (value == nullptr) return false;
  if ((value->flags & EXPR_EVALUATED) != 0) return true;
  if ((value->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) == 0) return false;
  expr_evaluate(value);
  // The evaluation can fail, so both the mark and the error state are tested.
  return (value->flags & EXPR_EVALUATED) != 0 && !err_pending();
}

SelEstimate hist_prior_of(const SelEstimate* prior) {
  if (prior != nullptr) return *prior;
  return SelEstimate{-1.0, EST_SOURCE_NOT_ESTIMATED, 0, 0, 0};
}

bool ops_save_row(ColumnDef*, ColumnHistogram* h, uint32_t) { return hist_save_row(h); }

double ops_equality_selectivity(ColumnHistogram* h) { return h->equality_selectivity_locked(); }

double ops_null_fraction(ColumnDef* column) {
  if (col_stats_load(column) == 0) return -1.0;
  return col_stats_null_fraction(column);
}

double ops_distinct_values(ColumnDef* column) {
  if (col_stats_load(column) == 0) return -1.0;
  return col_stats_distinct_values(column);
}

bool ops_estimate_comparison(ColumnDef* column, int kind, ExprNode* value, SelEstimate* out) {
  if (!hist_value_ready(value) || col_stats_load(column) == 0) return false;
  // Works on a copy so that the caller's estimate stays intact when the histogram has none to
  // give.
  SelEstimate e = *out;
  e.selectivity = -1.0;
  col_stats_estimate_comparison(column, kind, value, &e);
  if (e.selectivity < 0.0) return false;
  *out = e;
  return true;
}

// The mask of the values layer's estimate (1 greater, 2 equal, 4 less, combined) is the
// comparison kind's number.
bool ops_estimate(ColumnDef* column, ExprNode* value, int mask, double* fraction, uint32_t* sources) {
  SelEstimate e{-1.0, EST_SOURCE_NOT_ESTIMATED, 0, 0, 0};
  // 6 is less or equal, the highest mask accepted; 0 and 7 fall outside and give no estimate.
  if (mask < CMP_KIND_GT || mask > CMP_KIND_LE || !ops_estimate_comparison(column, mask, value, &e)) return false;
  *fraction = e.selectivity;
  *sources = e.source;
  return true;
}

bool ops_estimate_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                          SelEstimate* out) {
  if (!hist_value_ready(low) || !hist_value_ready(high) || col_stats_load(column) == 0) return false;
  SelEstimate e = *out;
  e.selectivity = -1.0;
  col_stats_estimate_between(column, low, low_strict, high, high_strict, &e);
  if (e.selectivity < 0.0) return false;
  *out = e;
  return true;
}

bool ops_estimate_is_null(ColumnDef* column, SelEstimate* out) {
  // The load comes before the lock because it takes the same lock inside.
  if (col_stats_load(column) == 0) return false;
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr) return false;
  out->selectivity = h->null_fraction();
  out->source = EST_SOURCE_HISTOGRAM;
  return true;
}

void ops_feedback_comparison(ColumnDef* column, int kind, ExprNode* value, const SelEstimate* prior,
                             double observed, bool update) {
  col_stats_feedback_comparison(column, kind, value, hist_prior_of(prior), observed, update);
}

void ops_feedback_between(ColumnDef* column, ExprNode* low, bool low_strict, ExprNode* high, bool high_strict,
                          const SelEstimate* prior, double observed, bool update) {
  // The argument order changes here: both bounds come first, then their strict marks.
  col_stats_feedback_between(column, low, high, low_strict, high_strict, hist_prior_of(prior), observed, update);
}

// An observed NULL share corrects the NULL step of an existing histogram; alone it seeds
// none (it says nothing about the values).
void ops_feedback_is_null(ColumnDef* column, const SelEstimate* prior, double observed) {
  if (!hist_type_has_numeric_image(column->type.descriptor) || col_stats_load(column) == 0) return;
  ColumnLockScope hold(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr) return;
  // A NULL test is reported as equality with the NULL value. The locked form is used since the
  // lock is already held.
  h->update_comparison_locked(CMP_KIND_EQ, hist_null_value(), hist_prior_of(prior), observed, true);
}

void ops_drop(ColumnDef* column, uint32_t) { col_stats_delete(column); }

// Column-reference nodes are execution's: it says which column a node reads.
ColumnDef* ops_column_of(Database* db, ExprNode* node) {
  if (node == nullptr) return nullptr;
  ColumnDef* c = pred_table_services()->column_of(node);
  return c != nullptr && database_of(c) == db ? c : nullptr;
}

// Filled member by member at start-up, so each entry is bound by name and not by its place in the
// structure; constant afterwards.
const ColumnHistogramOps g_histogram_module_ops = [] {
  ColumnHistogramOps ops;
  ops.save_row = ops_save_row;
  ops.equality_selectivity = ops_equality_selectivity;
  ops.null_fraction = ops_null_fraction;
  ops.distinct_values = ops_distinct_values;
  ops.estimate = ops_estimate;
  ops.feedback_comparison = ops_feedback_comparison;
  ops.drop = ops_drop;
  ops.column_of = ops_column_of;
  ops.estimate_comparison = ops_estimate_comparison;
  ops.estimate_between = ops_estimate_between;
  ops.estimate_is_null = ops_estimate_is_null;
  ops.feedback_between = ops_feedback_between;
  ops.feedback_is_null = ops_feedback_is_null;
  return ops;
}();

}  // namespace

const ColumnHistogramOps* col_stats_histogram_ops() { return &g_histogram_module_ops; }
