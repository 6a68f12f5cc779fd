// Histogram builders and the statistics scan (see histogram_builder.h).
#include "optimizer/histogram_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "catalog/catalog_store.h"
#include "catalog/column_def.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "optimizer/column_stats.h"
#include "optimizer/histogram_tuning.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

// Summarises column values into histogram steps and drives the scan that feeds them. One builder
// keeps ordered range steps over the values' numeric images, merging and moving boundaries as rows
// arrive; the other counts digests in a sorted array. The scan creates one builder per usable
// column, passes each row to them in a single read of the table, and installs the results only
// after the whole table was read. Emission may merge steps further to fit the output, so it
// changes the range builder it reads.
constexpr uint32_t kMinSteps = 5;
constexpr uint32_t kDefaultSteps = 20;

}  // namespace

// A negative request means the default and small ones are raised to the minimum: -1 gives 20, 0
// and 4 give 5, 50 stays 50.
uint32_t hist_requested_steps(int32_t requested) {
  if (requested < 0) return kDefaultSteps;
  if (requested < static_cast<int32_t>(kMinSteps)) return kMinSteps;
  return static_cast<uint32_t>(requested);
}

// ---- RangeHistogramBuilder ---------------------------------------------------------------

RangeHistogramBuilder::RangeHistogramBuilder(uint32_t requested_steps)
    : capacity_(requested_steps < kMinSteps ? kMinSteps : requested_steps) {
  // Room for the two sentinels and the one step an insertion adds before its merge: the
  // vector never grows past this.
  steps_.reserve(capacity_ + 3);
  // Real steps occupy positions 1 to used_, between an infinite step at either end, so the code
  // can read both neighbours of a step without special cases. Counts are cumulative: a step's
  // count covers all values up to and including its bound, and its own rows are the difference
  // from the step below.
  const double inf = std::numeric_limits<double>::infinity();
  steps_.push_back(Step{0, 1, -inf, 1});
  steps_.push_back(Step{0, 1, inf, 1});
}

void RangeHistogramBuilder::add_value(ExprNode* value) {
  // A value that was not evaluated has no usable image, so it is counted as NULL rather than read.
  if (value == nullptr || (value->flags & EXPR_NULL) != 0 || (value->flags & EXPR_EVALUATED) == 0) {
    add_null();
    return;
  }
  insert_value(value->type.descriptor->as_double(value));
}

// Width times rows, the measure of how much a range step blurs. An exact step blurs nothing and
// has area 0. Step 1 starts at the smallest value seen because the sentinel's infinite bound would
// make its width infinite.
double RangeHistogramBuilder::area(uint32_t i) const {
  if (i == 0 || i > used_ || steps_[i].exact != 0) return 0.0;
  const double below = i == 1 ? min_seen_ : steps_[i - 1].bound;
  return (steps_[i].bound - below) * static_cast<double>(steps_[i].count - steps_[i - 1].count);
}

// Finds the neighbours i-1 and i whose merge adds the least area, and returns the upper one. Two
// range steps of width 10 with 5 rows each have areas 50 and 50; merged they have 20 * 10 = 200, a
// cost of 100. The result is 0 only with fewer than two steps.
uint32_t RangeHistogramBuilder::merge_cost_index() const {
  // An exact step that already holds a frequent value's share of the rows seen is kept out
  // of merges while another pair can go: once merged into a range step, a frequent value
  // would never get its own step back.
  const double frequent = static_cast<double>(steps_[used_].count) * HIST_FREQUENT_VALUE;
  auto frequent_exact = [&](uint32_t i) {
    return steps_[i].exact != 0 && static_cast<double>(steps_[i].count - steps_[i - 1].count) >= frequent;
  };
  uint32_t best = 0;
  double best_cost = 0.0;
  // The second pass drops the protection of frequent values, and runs only when the first found no
  // pair, so callers with two or more steps get a valid index.
  for (int pass = 0; pass < 2 && best == 0; ++pass) {
    for (uint32_t i = 2; i <= used_; ++i) {
      if (pass == 0 && (frequent_exact(i - 1) || frequent_exact(i))) continue;
      const double below = i == 2 ? min_seen_ : steps_[i - 2].bound;
      const double merged = (steps_[i].bound - below) * static_cast<double>(steps_[i].count - steps_[i - 2].count);
      const double cost = merged - area(i - 1) - area(i);
      if (best == 0 || cost < best_cost) {
        best = i;
        best_cost = cost;
      }
    }
  }
  return best;
}

// Needs i to be at least 2, since with 1 it would erase the lower sentinel. The lower step's bound
// disappears while its rows stay counted, because the upper count already includes them.
void RangeHistogramBuilder::merge_at(uint32_t i) {
  // Steps i-1 and i become one range step with step i's upper bound and count.
  steps_[i].exact = 0;
  steps_[i].dirty = 1;
  steps_.erase(steps_.begin() + (i - 1));
  --used_;
  // After the erase the merged step sits at i-1, so i-2 and i are now its neighbours; both are
  // marked because their best boundary depends on it.
  if (i - 1 >= 1) steps_[i - 2].dirty = 1;
  if (i <= used_ + 1) steps_[i].dirty = 1;
}

void RangeHistogramBuilder::insert_at(uint32_t position, const Step& step) {
  steps_.insert(steps_.begin() + position, step);
  ++used_;
  if (used_ > capacity_) {
    // Neighbours are marked before the merge, which shifts the positions above it.
    steps_[position - 1].dirty = 1;
    if (position + 1 <= used_ + 1) steps_[position + 1].dirty = 1;
    merge_at(merge_cost_index());
  }
}

// Adds one row and keeps the counts cumulative. With exact steps 10 (count 1) and 20 (count 2),
// the value 15 raises the upper count to 3, stops at k = 1 and inserts an exact step 15 with count
// 2.
void RangeHistogramBuilder::insert_value(double x) {
  if (!any_value_ || x < min_seen_) min_seen_ = x;
  any_value_ = true;
  // Walks down from the top, raising the count of each step whose bound is not below x. Afterwards
  // k is the highest step strictly below x, or 0.
  uint32_t k = used_;
  while (k >= 1 && x <= steps_[k].bound) {
    ++steps_[k].count;
    --k;
  }
  steps_[k].dirty = 1;
  steps_[k + 1].dirty = 1;
  if (k + 1 <= used_ && x == steps_[k + 1].bound) {
    place_boundaries();
    return;
  }
  // A new maximum always gets its own step, so the top step's bound is the largest value and its
  // count is the number of non-null rows.
  if (k == used_ && used_ >= 1) {
    insert_at(used_ + 1, Step{steps_[used_].count + 1, 1, x, 1});
  } else if (k >= 1 && k + 1 <= used_ && steps_[k + 1].exact == 0) {
    // Counted in a range step.
  } else {
    // Below an exact step, or below the lowest step (which has no lower boundary to hold x
    // inside it), or the first value: a new exact step under it.
    insert_at(k + 1, Step{steps_[k].count + 1, 1, x, 1});
  }
  place_boundaries();
}

// Fallback placement that assumes rows are spread evenly between p and n. The count is cut to a
// whole row first and the bound follows from it: 3 of 10 rows above p puts the bound at 3/10 of
// the distance.
void RangeHistogramBuilder::linear_point(const Step& p, const Step& n, Step* out) const {
  const double span = static_cast<double>(n.count - p.count);
  const auto c = static_cast<uint32_t>(p.count + span * HIST_SPLIT_FRACTION);
  out->count = c;
  out->bound = p.bound + (span > 0.0 ? (c - p.count) / span : 0.0) * (n.bound - p.bound);
  out->exact = 0;
  out->dirty = 0;
}

// One upward pass over the dirty steps that shifts a boundary between two range steps when this
// lowers their combined area. The top step is never moved, which keeps the maximum and the total
// intact.
void RangeHistogramBuilder::place_boundaries() {
  // Boundaries between two real steps: entry i with a real step above it. The lowest step
  // has no real step below; its lower end is the smallest value seen (count 0), so that a
  // column whose values arrive in descending order still spreads them over the steps.
  for (uint32_t i = 1; i + 1 <= used_; ++i) {
    Step& cur = steps_[i];
    if (cur.dirty == 0) continue;
    cur.dirty = 0;
    // An exact step keeps its value as its bound, and the count under it stays exact: a
    // boundary next to an exact step is never moved (its count would become a guess and the
    // exact step's share with it).
    if (cur.exact != 0 || steps_[i + 1].exact != 0) continue;
    const Step p = i == 1 ? Step{0, 1, min_seen_, 0} : steps_[i - 1];
    const Step& n = steps_[i + 1];
    // Without a whole count strictly between the neighbours, or without width, there is nowhere to
    // move the boundary.
    if (n.count <= p.count + 1 || n.bound <= p.bound) continue;
    Step point{};
    const double span_c = static_cast<double>(n.count - p.count);
    const double span_b = n.bound - p.bound;
    bool fitted = false;
    // Next to either end the curve is not tried and the linear point is used.
    if (i > 2 && i + 1 != used_) {
      const double C = (cur.count - p.count) / span_c;
      const double E = (cur.bound - p.bound) / span_b;
      // C and E are the boundary's share of the rows and of the width. The curve f*x*x + e*x
      // passes through (0,0), (C,E) and (1,1): C = 0.5 and E = 0.25 give f = 1, e = 0. Equal
      // shares would be a straight line with f = 0, and C at 0 or 1 would divide by zero.
      if (C != E && C > 0.0 && C < 1.0) {
        const double f = (E - C) / (C * C - C);
        const double e = (C * C - E) / (C * C - C);
        const double m = -(e + 1.0);
        const double D = m * m + HIST_BOUNDARY_FIT_K * f;
        if (f != 0.0 && D >= 0.0) {
          for (double x : {(m + std::sqrt(D)) / (2.0 * f), (m - std::sqrt(D)) / (2.0 * f)}) {
            if (!(x > 0.0 && x < 1.0)) continue;
            const auto c = static_cast<uint32_t>(p.count + x * span_c);
            // The bound is computed from the truncated count, not from x, so that count and bound
            // describe the same point of the curve.
            const double xn = (c - p.count) / span_c;
            const double b = p.bound + span_b * (f * xn * xn + e * xn);
            if (!(b > p.bound && b < n.bound)) continue;
            point = Step{c, 0, b, 0};
            fitted = true;
            break;
          }
        }
      }
    }
    if (!fitted) linear_point(p, n, &point);
    if (point.count == cur.count || point.count <= p.count || point.count >= n.count) continue;
    if (!(point.bound > p.bound && point.bound < n.bound)) continue;
    const double old_low = (cur.bound - p.bound) * static_cast<double>(cur.count - p.count);
    const double old_high = (n.bound - cur.bound) * static_cast<double>(n.count - cur.count);
    const double new_low = (point.bound - p.bound) * static_cast<double>(point.count - p.count);
    const double new_high = (n.bound - point.bound) * static_cast<double>(n.count - point.count);
    // Only a strictly smaller total area is accepted, so a boundary cannot swing between equally
    // good places.
    if (new_low + new_high >= old_low + old_high) continue;
    const uint32_t moved = point.count > cur.count ? point.count - cur.count : cur.count - point.count;
    // A one-row move that merely changes which side is the larger is not worth making.
    if (moved == 1 && (old_low > old_high) != (new_low > new_high)) continue;
    cur = point;
    // The step below was already passed, so its mark waits for the next call; the one above is
    // still reached in this pass.
    if (i >= 2) steps_[i - 1].dirty = 1;
    steps_[i + 1].dirty = 1;
  }
}

// Writes position 0 for the NULL share, then the steps as upper boundaries with their share of all
// rows, NULLs included. Returns the number of positions used, or 0 when there are no rows or no
// room.
uint32_t RangeHistogramBuilder::emit_range(uint32_t requested, uint32_t capacity, double* boundaries,
                                           float* frequencies, double unit) {
  if (capacity < 2) return 0;
  const uint64_t total = uint64_t{used_ > 0 ? steps_[used_].count : 0} + null_count_;
  if (total == 0) return 0;
  const double tot = static_cast<double>(total);
  if (requested < used_) {
    uint32_t frequent = 0;
    for (uint32_t i = 1; i <= used_; ++i) {
      if ((steps_[i].count - steps_[i - 1].count) >= tot * HIST_FREQUENT_VALUE) ++frequent;
    }
    // The request is raised so that each step holding a frequent share can survive the merging
    // below.
    if (frequent > requested) requested = frequent;
  }
  // Output room: step 0 plus at most two positions a step.
  if (requested > capacity - 1) requested = capacity - 1;
  while (used_ > requested && used_ >= 2) {
    merge_at(merge_cost_index());
    place_boundaries();
  }
  // Rounds a range boundary to the nearest multiple of unit, halves upwards: with unit 1, 10.4
  // becomes 10 and 10.5 becomes 11. Bounds of exact steps are written unrounded.
  auto round_unit = [unit](double x) {
    if (!(unit > 0.0) || !std::isfinite(x)) return x;
    const double q = x / unit;
    const double below = std::floor(q);
    if (q - below < 1e-9 || below + 1.0 - q < 1e-9) return x;  // already a multiple
    return (q - below < 0.5 ? below : below + 1.0) * unit;
  };
  for (;;) {
    frequencies[0] = static_cast<float>(null_count_ / tot);
    // Starting one unit below the minimum places the smallest value inside the first range step
    // instead of on its lower edge.
    boundaries[0] = used_ > 0 ? (unit > 0.0 ? min_seen_ - unit : min_seen_) : 0.0;
    uint32_t out = 1;
    bool previous_heavy = false;
    bool previous_exact = false;
    bool fits = true;
    for (uint32_t i = 1; i <= used_ && fits; ++i) {
      const Step& s = steps_[i];
      const double f = (s.count - steps_[i - 1].count) / tot;
      if (s.exact == 0) {
        if (out >= capacity) {
          fits = false;
          break;
        }
        boundaries[out] = round_unit(s.bound);
        frequencies[out] = static_cast<float>(f);
        ++out;
        previous_heavy = f >= HIST_FREQUENT_VALUE;
        previous_exact = false;
        continue;
      }
      // An exact step is written as two equal boundaries, the second carrying its share. Exact 10
      // with 1 row and exact 20 with 3 give boundaries 10, 10, 20, 20 and frequencies 0, 0.25, 0,
      // 0.75.
      if (out == 1 && i == 1) {
        boundaries[0] = s.bound;
      } else if (previous_heavy || previous_exact) {
        // A heavy or exact predecessor keeps its own bound, so an empty step bridges the gap.
        if (out >= capacity) {
          fits = false;
          break;
        }
        boundaries[out] = s.bound;
        frequencies[out] = 0.0f;
        ++out;
      } else {
        // A light range step is stretched up to the exact value instead, which saves a position.
        boundaries[out - 1] = s.bound;
      }
      if (out >= capacity) {
        fits = false;
        break;
      }
      boundaries[out] = s.bound;
      frequencies[out] = static_cast<float>(f);
      ++out;
      previous_exact = true;
      previous_heavy = false;
    }
    if (fits) return out;
    if (used_ < 2) return 0;
    // Exact steps may take two positions, so the output can still overflow; one more merge is made
    // and everything is written again from position 0.
    merge_at(merge_cost_index());
    place_boundaries();
  }
}

// ---- FrequencyHistogramBuilder -----------------------------------------------------------

FrequencyHistogramBuilder::FrequencyHistogramBuilder(uint32_t requested_steps)
    : capacity_(requested_steps < kMinSteps ? kMinSteps : requested_steps) {
  pairs_.reserve(capacity_);
}

void FrequencyHistogramBuilder::add_value(ExprNode* value) {
  if (value == nullptr || (value->flags & EXPR_NULL) != 0 || (value->flags & EXPR_EVALUATED) == 0) {
    add_null();
    return;
  }
  add_key(value->type.descriptor->digest(value));
}

// Keys stay sorted for the binary search. Values with equal digests share one entry, and once the
// array is full only keys already in it are counted further.
void FrequencyHistogramBuilder::add_key(uint32_t key) {
  ++seen_;
  auto it = std::lower_bound(pairs_.begin(), pairs_.end(), key, [](const Pair& p, uint32_t k) { return p.key < k; });
  if (it != pairs_.end() && it->key == key) {
    ++it->count;
    return;
  }
  // A full array drops new keys: their values still count in the totals.
  if (pairs_.size() >= capacity_) return;
  pairs_.insert(it, Pair{key, 1});
  ++distinct_;
}

uint32_t FrequencyHistogramBuilder::emit_keyed(uint32_t, uint32_t capacity, uint8_t* kinds, int32_t* keys,
                                               float* frequencies) {
  if (seen_ == 0 || capacity < 1) return 0;
  const double total = seen_;
  kinds[0] = 0;
  keys[0] = 0;
  frequencies[0] = static_cast<float>(null_count_ / total);
  uint32_t out = 1;
  for (const Pair& p : pairs_) {
    // The divisor includes rows whose keys were dropped, so a share is never inflated by a full
    // array.
    const double f = p.count / total;
    if (f < HIST_FREQUENT_VALUE) continue;
    if (out >= capacity) break;
    kinds[out] = KEYED_VALUE;
    keys[out] = static_cast<int32_t>(p.key);
    frequencies[out] = static_cast<float>(f);
    ++out;
  }
  return out;
}

// ---- Builders by value -------------------------------------------------------------------

HistogramBuilder* hist_new_builder_for_type(const TypeDescriptor* type, int32_t requested_steps, bool keyed) {
  // Null is returned both for a type without a numeric image and when memory runs out; the caller
  // ends a builder's life with destroy().
  if (!hist_type_has_numeric_image(type)) return nullptr;
  const uint32_t steps = hist_requested_steps(requested_steps);
  if (keyed) return new (std::nothrow) FrequencyHistogramBuilder(steps);
  return new (std::nothrow) RangeHistogramBuilder(steps);
}

HistogramBuilder* hist_new_builder(ExprNode* value, int32_t requested_steps, bool keyed) {
  if (value == nullptr) return nullptr;
  return hist_new_builder_for_type(value->type.descriptor, requested_steps, keyed);
}

void hist_builder_add_value(HistogramBuilder* builder, ExprNode* value) {
  if (builder != nullptr) builder->add_value(value);
}

// ---- Statistics scan ---------------------------------------------------------------------

int stats_build_table_histograms(TableDef* table, ColumnDef* const* columns, uint32_t count, int32_t steps,
                                 uint32_t) {
  if (table == nullptr || count == 0) return 0;
  StoredTableBinding binding;
  if (!cat_bind_stored_table(table, &binding)) return -1;
  std::vector<HistogramBuilder*> builders(count, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    ColumnDef* c = columns[i];
    if (c == nullptr || c->table != table) continue;
    // Built with the finer HIST_BUILD_STEPS; the caller's step count is applied only at
    // installation.
    builders[i] = hist_new_builder_for_type(c->type.descriptor, static_cast<int32_t>(HIST_BUILD_STEPS),
                                            col_stats_uses_keyed(c));
  }
  bool read = true;
  {
    TableRowAccess cursor(&binding.ref, nullptr, nullptr);
    if (!cursor.usable()) {
      err_set(ERR_OUT_OF_MEMORY);
      read = false;
    }
    for (;;) {
      if (!read) break;
      // 0 ends the scan, 1 delivers a row, and other results are error codes, reported only if no
      // error is already pending.
      const uint32_t at = cursor.fetch_next();
      if (at == 0) break;
      if (at != 1) {
        if (!err_pending()) err_set(at);
        read = false;
        break;
      }
      for (uint32_t i = 0; i < count; ++i) {
        if (builders[i] != nullptr) builders[i]->add_value(cursor.value(columns[i]->position));
      }
    }
  }
  int installed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (builders[i] == nullptr) continue;
    // After a failed read nothing is installed, yet every builder is still destroyed.
    if (read && col_stats_replace_from_builder(columns[i], builders[i], steps)) ++installed;
    builders[i]->destroy();
  }
  return read ? installed : -1;
}
