// Histogram feedback: seeding a histogram from the first observed selectivity, correcting
// its steps from later ones, and restructuring it every HIST_RESTRUCTURE_PERIOD corrections
// (see column_stats.h).
#include <algorithm>
#include <cmath>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "optimizer/column_stats.h"
#include "optimizer/histogram_tuning.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

double clamp01(double f) { return f < 0.0 ? 0.0 : (f > 1.0 ? 1.0 : f); }

// A purely relative margin would vanish for values at or near zero, so the absolute margin is the
// floor. New outer boundaries are placed this far from the old ones.
double margin_of(double v) {
  const double m = std::fabs(v) * HIST_RELATIVE_MARGIN;
  return m > HIST_ABSOLUTE_MARGIN ? m : HIST_ABSOLUTE_MARGIN;
}

// This test is by exclusion: a kind that is neither equality nor inequality counts as a range,
// whatever it is.
bool is_range_kind(int kind) { return kind != CMP_KIND_EQ && kind != CMP_KIND_NE; }

}  // namespace

// ---- Seeding -----------------------------------------------------------------------------

void RangeHistogram::seed_comparison_locked(int kind, const HistValue& v, double t, double z) {
  // An equality or a NULL yields one frequency, so a small array in the single-value format is
  // enough. A range bound says something about both sides of the value and gets the full set of
  // feedback steps.
  const bool single = !is_range_kind(kind) || v.is_null;
  const uint32_t cap = single ? 5 : HIST_FEEDBACK_STEPS;
  // Returning here leaves step_count as it was. For a fresh histogram that is 0, which
  // seed_new_locked takes as the sign to discard it.
  if (!ensure_capacity(cap, false, false)) return;
  format = single ? HIST_FORMAT_SINGLE : HIST_FORMAT_RANGE;
  mark_changed_locked(true);
  t = clamp01(t);
  if (single) {
    // Inequality is stored as its complement: 0.9 observed for "not equal" becomes 0.1 for
    // "equal", so the code below handles one form.
    if (kind == CMP_KIND_NE) {
      kind = CMP_KIND_EQ;
      t = 1.0 - t;
    }
    frequencies[0] = 0.0f;
    boundaries[0] = 0.0;
    // A NULL has no numeric image, so the histogram consists of entry 0 alone. An equality puts
    // the observed share there, and range kinds leave it at 0.
    if (v.is_null) {
      step_count = 1;
      if (kind == CMP_KIND_EQ) frequencies[0] = static_cast<float>(t);
      return;
    }
    step_count = 2;
    // Equal boundaries 0 and 1 give step 1 no width, so it stands for exactly this value.
    boundaries[0] = boundaries[1] = v.image;
    frequencies[1] = static_cast<float>(t);
    return;
  }
  double g = v.image;
  // A step includes its upper boundary, so the cut must fall between v and the value before it.
  // With unit 1, both "x >= 10" and "x < 10" cut at 9: values up to 9 lie below, 10 and up lie
  // above.
  if (kind == CMP_KIND_GE || kind == CMP_KIND_LT) g -= v.unit;
  double lo = g;
  double hi = g;
  const TypeDescriptor* d = owner->type.descriptor;
  if (d != nullptr) d->estimate_range(g, &lo, &hi, cap);
  // Without a descriptor, or with an estimate of no width, the interval is made up around g, cap
  // margins to either side. The divisions by hi - lo further down need it to be positive.
  if (!(hi > lo)) {
    lo = g - margin_of(g) * cap;
    hi = g + margin_of(g) * cap;
  }
  // The estimated interval may not contain the observed value, and g has to lie within it for the
  // step index below to be in range.
  if (g < lo) lo = g;
  if (g > hi) hi = g;
  // Steps narrower than the type's unit hold no value between their boundaries, yet the
  // estimates would count them as below a value just above them: every step gets at least
  // one unit on either side of the seed point.
  if (v.unit > 0.0) {
    // With a cap of 20 and unit 1, half is 10: for g = 50 and lo = 45, lo moves down to 40.
    const double half = v.unit * (cap / 2);
    if (g - lo < half) lo = g - half;
    if (hi - g < half) hi = g + half;
  }
  double nulls = 0.0;
  double n = 1.0;
  // n is the share of rows that are not NULL, and it stays 1 for a column that cannot hold NULLs.
  // The observed share takes precedence over the assumed NULL share: with z = 0.3 and t = 0.9,
  // nulls is cut to 0.1 and n becomes 0.9.
  if ((owner->flags & COL_NULLABLE) != 0) {
    nulls = z >= 0.0 ? z : HIST_SEED_NULL_FRACTION;
    if (nulls + t > 1.0) nulls = 1.0 - t;
    n = 1.0 - nulls;
  }
  frequencies[0] = static_cast<float>(nulls);
  // From here on t means the share at or below g. With n = 0.9, an observed 0.3 for "greater"
  // turns into 0.6 below.
  if (kind == CMP_KIND_GT || kind == CMP_KIND_GE) t = std::max(n - t, 0.0);  // the share below g
  // The steps below g are given in proportion to its position: lo = 0, hi = 100, g = 25 and cap =
  // 20 give l = 5, which leaves 14 steps above. The minimum of 1 keeps the divisions by l defined
  // when g sits at lo.
  uint32_t l = static_cast<uint32_t>((g - lo) / (hi - lo) * cap);
  if (l < 1) l = 1;
  boundaries[0] = lo;
  // With g this close to hi no step is left above it: cap - l - 1 is 0 at l = cap - 1 and would
  // wrap around at l = cap. The steps are therefore laid out from lo upwards with the width (g -
  // lo) / l.
  if (l >= cap - 1) {
    const double w = (g - lo) / l;
    for (uint32_t i = 1; i < cap; ++i) {
      boundaries[i] = lo + w * i;
      frequencies[i] = static_cast<float>(t / l);
    }
  } else {
    const uint32_t upper = cap - l - 1;
    for (uint32_t i = 1; i <= l; ++i) {
      boundaries[i] = lo + (g - lo) * i / l;
      frequencies[i] = static_cast<float>(t / l);
    }
    // The interpolation above may miss g by a rounding error, and later lookups compare values
    // with this boundary, so it is set exactly.
    boundaries[l] = g;
    for (uint32_t k = 1; k <= upper; ++k) {
      boundaries[l + k] = g + (hi - g) * k / upper;
      // The rows that are neither NULL nor at or below g are spread evenly over the upper steps.
      // The floor of 0 absorbs a slightly negative difference.
      frequencies[l + k] = static_cast<float>(std::max(n - t, 0.0) / upper);
    }
  }
  step_count = static_cast<uint16_t>(cap);
}

void RangeHistogram::seed_between_locked(const HistValue& low, bool low_strict, const HistValue& high,
                                         bool high_strict, double t, double z) {
  if (!ensure_capacity(HIST_FEEDBACK_STEPS, false, false)) return;
  format = HIST_FORMAT_RANGE;
  mark_changed_locked(true);
  t = clamp01(t);
  // Step 1 holds the values above boundary 0 up to boundary 1: the range itself.
  boundaries[0] = low.image - (low_strict ? 0.0 : low.unit);
  // For 10 <= x < 20 with unit 1 the boundaries become 9 and 19, so step 1 covers 10 to 19.
  boundaries[1] = high.image - (high_strict ? high.unit : 0.0);
  // Moving the bounds can cross them: "x > 5 and x < 5" with unit 1 gives 5 and 4. The step is
  // then collapsed to no width so that boundaries stay in ascending order.
  if (boundaries[1] < boundaries[0]) boundaries[1] = boundaries[0];
  double nulls = 0.0;
  if ((owner->flags & COL_NULLABLE) != 0) {
    // A negative z means the caller does not know the NULL share, so the default stands in for it.
    // It gives way to the observed share when the two would exceed 1.
    nulls = z >= 0.0 ? z : DEFAULT_NULL_FRACTION;
    if (nulls + t > 1.0) nulls = 1.0 - t;
  }
  // The share outside the range is not recorded in a step: nulls = 0.05 and t = 0.2 leave 0.75
  // unassigned until later feedback opens outer steps.
  frequencies[0] = static_cast<float>(nulls);
  frequencies[1] = static_cast<float>(t);
  step_count = 2;
}

// ---- Step changes ------------------------------------------------------------------------

bool RangeHistogram::insert_step_locked(uint32_t i, double b, float f) {
  // The new step i ends at b, and the step that held index i moves up and now begins at b. Passing
  // i == step_count appends. When there is no room the result is false and nothing has been
  // shifted.
  if (!ensure_capacity(uint32_t{step_count} + 1, true, false)) return false;
  // Copying runs from the top down so that an entry is moved before its slot is overwritten.
  for (uint32_t k = step_count; k > i; --k) {
    boundaries[k] = boundaries[k - 1];
    frequencies[k] = frequencies[k - 1];
  }
  boundaries[i] = b;
  frequencies[i] = f;
  ++step_count;
  return true;
}

bool RangeHistogram::append_step_locked(double b, float f) { return insert_step_locked(step_count, b, f); }

// Gives value v a step of its own with frequency f, placed at index i. A value too rare for a step
// is folded into the density instead. The caller has already raised generation, and since no step
// changes in that case the increment is taken back, so estimates made earlier still match.
void RangeHistogram::insert_singleton_locked(uint32_t i, double v, double f) {
  if (f < HIST_FREQUENT_VALUE) {
    --generation;
    update_density_locked(f);
    return;
  }
  // With no value steps yet, a zero-width step 1 is created. Entry 0 keeps its NULL fraction if it
  // existed and is zeroed otherwise.
  if (step_count <= 1) {
    if (!ensure_capacity(2, true, false)) return;
    if (step_count == 0) frequencies[0] = 0.0f;
    boundaries[0] = boundaries[1] = v;
    frequencies[1] = static_cast<float>(f);
    step_count = 2;
  } else if (i == 0) {
    // Below the lowest boundary: the singleton becomes step 1. A range first step simply
    // starts lower (nothing lies between v and its old lower end); a singleton first step
    // keeps its own pair above an empty step.
    const bool keep_old_low = format != HIST_FORMAT_SINGLE && is_singleton(1);
    // Inserting 3 below boundaries 5, 9 (a range step) needs one slot and gives 3, 3, 9. Below the
    // singleton 5, 5 it needs two and gives 3, 3, 5, 5, where the step between 3 and 5 is empty.
    const uint32_t d = keep_old_low ? 2 : 1;
    if (!ensure_capacity(uint32_t{step_count} + d, true, false)) return;
    // The loop stops before entry 0, whose frequency is the NULL fraction and must stay in place.
    for (uint32_t k = step_count - 1 + d; k >= 1 + d; --k) {
      boundaries[k] = boundaries[k - d];
      frequencies[k] = frequencies[k - d];
    }
    if (keep_old_low) {
      boundaries[2] = boundaries[0];
      frequencies[2] = 0.0f;
    }
    boundaries[0] = boundaries[1] = v;
    frequencies[1] = static_cast<float>(f);
    step_count = static_cast<uint16_t>(step_count + d);
  } else {
    // If the step below already ends at v, one zero-width step suffices. Otherwise a step leading
    // up to v is needed first: 0, 10, 20 with v = 14 at index 2 becomes 0, 10, 14, 14, 20.
    const bool one = format == HIST_FORMAT_SINGLE || boundaries[i - 1] == v;
    const uint32_t d = one ? 1 : 2;
    if (!ensure_capacity(uint32_t{step_count} + d, true, false)) return;
    for (uint32_t k = step_count - 1 + d; k >= i + d; --k) {
      boundaries[k] = boundaries[k - d];
      frequencies[k] = frequencies[k - d];
    }
    boundaries[i] = v;
    // The step leading up to v starts at 0. When a range step was split, update_comparison_locked
    // shares out its old rows afterwards.
    frequencies[i] = one ? static_cast<float>(f) : 0.0f;
    if (!one) {
      boundaries[i + 1] = v;
      frequencies[i + 1] = static_cast<float>(f);
    }
    step_count = static_cast<uint16_t>(step_count + d);
  }
  ++adjustments;
  mark_changed_locked(true);
}

// Spreads the error e over steps s to l according to how much of lo to hi they cover. When that
// index range is empty there is no step to correct, and a new outer step takes the observed share
// t instead. Callers rely on this by passing s = n at the top or l = 0 at the bottom.
void RangeHistogram::distribute_error_locked(double lo, double hi, double e, double t, uint32_t s, uint32_t l) {
  const bool large = std::fabs(e) > HIST_FEEDBACK_THRESHOLD;
  if (large) ++adjustments;
  if (l < s || s >= step_count) {
    if (s <= 1) {
      // A new lowest step below the old lowest boundary.
      insert_step_locked(1, boundaries[0], static_cast<float>(clamp01(t)));
      // After the insertion, step 1 ends at the old lowest boundary. Lowering boundary 0 by a
      // margin gives it some width.
      boundaries[0] -= margin_of(boundaries[0]);
    } else {
      // The counterpart at the top: the new last step begins at the old highest boundary and ends
      // one margin above it.
      append_step_locked(boundaries[step_count - 1] + margin_of(boundaries[step_count - 1]),
                         static_cast<float>(clamp01(t)));
    }
  } else {
    const double width = hi - lo;
    for (uint32_t i = s; i <= l && i < step_count; ++i) {
      // A singleton has no width to measure an overlap with. It takes the observed share when it
      // is the sole step concerned, and is otherwise left alone, because the error cannot be
      // pinned on it.
      if (is_singleton(i)) {
        if (s == l) frequencies[i] = static_cast<float>(clamp01(t));
        continue;
      }
      double share = 1.0;
      if (width > 0.0) {
        // For a range of 0 to 100, a step from 25 to 50 overlaps a quarter of it, so an error of
        // 0.2 gives this step 0.05 times the damping factor.
        const double a = std::max(lo, boundaries[i - 1]);
        const double b = std::min(hi, boundaries[i]);
        share = b > a ? (b - a) / width : 0.0;
      } else if (s != l) {
        // A range without width has no overlaps to compare, so the steps get equal parts.
        share = 1.0 / (l - s + 1);
      }
      // Damping scales the correction so that one observation does not by itself dictate the
      // steps. A negative correction cannot push a frequency below 0.
      const double f = frequencies[i] + HIST_DAMPING * e * share;
      frequencies[i] = static_cast<float>(f < 0.0 ? 0.0 : f);
    }
  }
  // Corrections up to the threshold alter the frequencies in memory without marking the histogram
  // as changed.
  if (large) mark_changed_locked(true);
}

// Handles a value above the top step. The shift by one unit is the same as in seeding: an
// inclusive lower or strict upper bound cuts just below v.
void RangeHistogram::extend_above_locked(int kind, double v, double unit, double t, double e) {
  if (kind == CMP_KIND_GE || kind == CMP_KIND_LT) v -= unit;
  const uint32_t n = step_count;
  switch (kind) {
    case CMP_KIND_LT:
    case CMP_KIND_LE: {
      // Everything recorded lies below v: the top step reaches v, the steps take the error,
      // and the rows not below v go to a new step just above it.
      if (!is_singleton(n - 1)) boundaries[n - 1] = v;
      distribute_error_locked(boundaries[0], v, e, t, 1, n - 1);
      // What is neither NULL nor below v must lie above it: a NULL fraction of 0.1 and t = 0.7
      // leave 0.2 for the new top step.
      const double rest = 1.0 - frequencies[0] - t;
      if (append_step_locked(v + margin_of(v), static_cast<float>(rest > 0.0 ? rest : 0.0))) {
        ++adjustments;
        mark_changed_locked(true);
      }
      break;
    }
    case CMP_KIND_EQ:
      insert_singleton_locked(n, v, t);
      break;
    case CMP_KIND_NE:
      // t is the share of rows that differ from v, so the value's own share is what remains after
      // t and the NULLs.
      insert_singleton_locked(n, v, std::max(1.0 - t - frequencies[0], 0.0));
      break;
    // A "greater" bound above the top step leaves the steps as they are.
    default:
      break;
  }
}

// Mirrors extend_above_locked for a value below the lowest boundary, with the new steps opened at
// the low end.
void RangeHistogram::extend_below_locked(int kind, double v, double unit, double t, double e) {
  if (kind == CMP_KIND_GE || kind == CMP_KIND_LT) v -= unit;
  switch (kind) {
    case CMP_KIND_GT:
    case CMP_KIND_GE:
      if (is_singleton(1)) {
        // Inserting at index 0 also shifts the NULL fraction into entry 1, so the next two lines
        // put it back. Boundaries 5, 5 with v = 3 become 3, 5, 5, and the new step from 3 to 5
        // starts empty.
        insert_step_locked(0, v, 0.0f);
        frequencies[0] = frequencies[1];
        frequencies[1] = 0.0f;
      } else {
        boundaries[0] = v;
      }
      ++adjustments;
      distribute_error_locked(v, boundaries[step_count - 1], e, t, 1, step_count - 1u);
      break;
    case CMP_KIND_LT:
    case CMP_KIND_LE:
      // The observed share at or below v goes to a new step 1, which runs from one margin below v
      // up to the old lowest boundary.
      if (insert_step_locked(1, boundaries[0], static_cast<float>(clamp01(t)))) {
        boundaries[0] = v - margin_of(v);
        ++adjustments;
        mark_changed_locked(true);
      }
      break;
    case CMP_KIND_EQ:
      insert_singleton_locked(0, v, t);
      break;
    case CMP_KIND_NE:
      insert_singleton_locked(0, v, std::max(1.0 - t - frequencies[0], 0.0));
      break;
    default:
      break;
  }
}

// Converts the single-value format so that range predicates can be recorded. Values 3 and 7, held
// as 3, 3, 7, become 3, 3, 7, 7 with a zero frequency for the gap. The result is false when there
// is no value to convert or no room, and the callers then drop the observation.
bool RangeHistogram::make_ranged_locked() {
  if (format != HIST_FORMAT_SINGLE) return true;
  // Each single value becomes a singleton pair; the gaps between them are empty steps.
  const uint32_t n = step_count;
  const uint32_t want = n <= 1 ? 2 : 2 * n - 2;
  std::vector<double> b;
  std::vector<float> f;
  b.reserve(want);
  f.reserve(want);
  f.push_back(frequencies[0]);
  // Entry 0 alone has no boundaries worth converting, so the format stays as it is.
  if (n <= 1) return false;
  b.push_back(boundaries[1]);
  b.push_back(boundaries[1]);
  f.push_back(frequencies[1]);
  for (uint32_t i = 2; i < n; ++i) {
    b.push_back(boundaries[i]);
    f.push_back(0.0f);
    b.push_back(boundaries[i]);
    f.push_back(frequencies[i]);
  }
  // The new layout is assembled in separate vectors because writing it in place would overwrite
  // entries not yet read.
  if (!ensure_capacity(static_cast<uint32_t>(b.size()), true, false)) return false;
  for (uint32_t i = 0; i < b.size(); ++i) {
    boundaries[i] = b[i];
    frequencies[i] = f[i];
  }
  step_count = static_cast<uint16_t>(b.size());
  format = HIST_FORMAT_RANGE;
  mark_changed_locked(true);
  return true;
}

void RangeHistogram::after_adjustment_locked() {
  // The counter is raised by inserted steps, moved boundaries and large corrections, so small
  // corrections do not bring restructuring closer.
  if (adjustments < HIST_RESTRUCTURE_PERIOD) return;
  adjustments = 0;
  restructure_locked();
}

// ---- Updates -----------------------------------------------------------------------------

void RangeHistogram::update_comparison_locked(int kind, const HistValue& v, const SelEstimate& prior, double t,
                                       bool update) {
  // A single-value histogram has no ranges to correct. It is converted if the observed share is
  // large enough to matter, otherwise the observation is ignored.
  if (is_range_kind(kind) && !v.is_null && format == HIST_FORMAT_SINGLE) {
    if (t < HIST_FREQUENT_VALUE || !make_ranged_locked()) return;
  }
  SelEstimate now = prior;
  HistLookup where;
  // This runs even when the prior estimate is used for the error, because the switch below needs
  // the position it stores in where.
  estimate_comparison_locked(kind, v, &now, &where);
  double e;
  // The earlier estimate is a fair yardstick if the steps have not changed since, which the
  // generation tells. Otherwise the error is measured against what the histogram says now, and
  // with no estimate (-1.0) the whole of t counts as error.
  if (prior.source == EST_SOURCE_HISTOGRAM && prior.stats_word2 == generation && v.fixed) {
    e = t - prior.selectivity;
  } else {
    e = now.selectivity == -1.0 ? t : t - now.selectivity;
  }
  // Overestimates (e <= 0) are corrected only at the caller's request through update.
  if (std::fabs(e) < HIST_FEEDBACK_THRESHOLD || (e <= 0.0 && !update)) return;
  // Estimates handed out before this point no longer match, so later feedback on them is measured
  // afresh.
  ++generation;
  const uint32_t n = step_count;
  const uint32_t i = where.index;
  // The fallback to the value itself avoids reading a boundary that does not exist when there are
  // no steps.
  const double top = n > 0 ? boundaries[n - 1] : v.image;
  const double bottom = n > 0 ? boundaries[0] : v.image;
  auto converted = [&]() { return std::max(1.0 - t - frequencies[0], 0.0); };
  switch (where.code) {
    case HIST_LOOKUP_NULL_VALUE: {
      double nulls = frequencies[0];
      // If NULLs were estimated at 0.1 and 0.3 was observed, e is 0.2 and entry 0 rises to 0.3.
      // For inequality the same error has the opposite sign.
      if (kind == CMP_KIND_EQ) nulls += e;
      if (kind == CMP_KIND_NE) nulls -= e;
      frequencies[0] = static_cast<float>(clamp01(nulls));
      if (std::fabs(e) > HIST_FEEDBACK_THRESHOLD) mark_changed_locked(true);
      break;
    }
    case HIST_LOOKUP_NO_STEPS:
      if (kind == CMP_KIND_EQ) insert_singleton_locked(0, v.image, t);
      if (kind == CMP_KIND_NE) insert_singleton_locked(0, v.image, converted());
      break;
    case HIST_LOOKUP_SINGLETON:
      if (kind == CMP_KIND_EQ || kind == CMP_KIND_NE) {
        // The observation is about this very value, so it replaces the stored frequency without
        // damping.
        frequencies[i] = static_cast<float>(kind == CMP_KIND_EQ ? clamp01(t) : converted());
        mark_changed_locked(true);
      } else if (kind == CMP_KIND_GT || kind == CMP_KIND_GE) {
        // When the singleton is the top step, i + 1 exceeds n - 1, and distribute_error_locked
        // opens a new step above it.
        distribute_error_locked(v.image, top, e, t, i + 1, n - 1);
      } else {
        // For i = 1 the last index becomes 0, an empty range, so a new lowest step is opened.
        distribute_error_locked(bottom, v.image, e, t, 1, i >= 1 ? i - 1 : 0);
      }
      break;
    case HIST_LOOKUP_ON_BOUNDARY:
    case HIST_LOOKUP_INSIDE:
      if (kind == CMP_KIND_GT || kind == CMP_KIND_GE) {
        // Step i contains the value and is partly covered, so its part of the error shrinks with
        // the overlap.
        distribute_error_locked(v.image, top, e, t, i, n - 1);
      } else if (kind == CMP_KIND_LT || kind == CMP_KIND_LE) {
        distribute_error_locked(bottom, v.image, e, t, 1, i);
      } else {
        const double f = kind == CMP_KIND_EQ ? clamp01(t) : converted();
        if (where.code == HIST_LOOKUP_ON_BOUNDARY) {
          // The value equals boundary i, so inserting at i + 1 finds the step below ending at v
          // and adds a single zero-width step without splitting anything.
          insert_singleton_locked(i + 1, v.image, f);
        } else {
          const double lower = boundaries[i - 1];
          const double upper = boundaries[i];
          // These are saved first because the insertion shifts the entries that follow index i.
          const float old = frequencies[i];
          const uint16_t before = step_count;
          insert_singleton_locked(i, v.image, f);
          // The count grows by two only when the step was really split. A rare value or a lack of
          // room adds nothing, and then there are no rows to share out.
          if (step_count == before + 2 && format == HIST_FORMAT_RANGE) {
            // The split step's rows (less the new singleton's) are shared by its two parts
            // in proportion to their widths.
            double rest = static_cast<double>(old) - f;
            if (rest < 0.0) rest = 0.0;
            // Splitting a step from 10 to 20 with frequency 0.4 at v = 14 with f = 0.1 leaves 0.3:
            // 0.12 goes below and 0.18 above.
            const double below = upper > lower ? rest * (v.image - lower) / (upper - lower) : 0.0;
            frequencies[i] = static_cast<float>(below);
            frequencies[i + 2] = static_cast<float>(rest - below);
          }
        }
      }
      break;
    case HIST_LOOKUP_ABOVE:
      extend_above_locked(kind, v.image, v.unit, t, e);
      break;
    case HIST_LOOKUP_BELOW:
      extend_below_locked(kind, v.image, v.unit, t, e);
      break;
    default:
      break;
  }
  after_adjustment_locked();
}

void RangeHistogram::update_between_locked(const HistValue& a, bool a_strict, const HistValue& b, bool b_strict,
                                    const SelEstimate& prior, double t, bool update) {
  // A NULL or reversed range selects no rows, whatever the data, so it teaches nothing about the
  // distribution.
  if (a.is_null || b.is_null || b.image < a.image) return;
  if (format == HIST_FORMAT_SINGLE && (t < HIST_FREQUENT_VALUE || !make_ranged_locked())) return;
  SelEstimate now = prior;
  estimate_between_locked(a, a_strict, b, b_strict, &now);
  double e;
  if (prior.source == EST_SOURCE_HISTOGRAM && prior.stats_word2 == generation) {
    e = t - prior.selectivity;
  } else {
    e = now.selectivity == -1.0 ? t : t - now.selectivity;
  }
  // The code below reads boundary 0 and the top boundary, so at least one real step must exist.
  if (step_count < 2 || std::fabs(e) < HIST_FEEDBACK_THRESHOLD || (e <= 0.0 && !update)) return;
  ++generation;
  const double lo = a.image;
  const double hi = b.image;
  // Bounds outside the steps move the outer boundaries (or open new outer steps).
  if (lo < boundaries[0]) {
    // A singleton first step must keep its zero width, and a range wholly below the steps should
    // not be blended into the first one. Both cases get an empty step underneath, otherwise the
    // first step is stretched.
    if (is_singleton(1) || hi < boundaries[0]) {
      insert_step_locked(1, boundaries[0], 0.0f);
    }
    boundaries[0] = lo - (a_strict ? 0.0 : a.unit);
    ++adjustments;
  }
  if (hi > boundaries[step_count - 1]) {
    // An empty step is put above a singleton top rather than widening the singleton itself.
    if (is_singleton(step_count - 1)) {
      append_step_locked(hi, 0.0f);
    } else {
      boundaries[step_count - 1] = hi;
    }
    ++adjustments;
  }
  // The lookups come after the outer boundaries have moved, so that the bounds are located in the
  // steps as they now stand.
  HistLookup l = find_step(lo);
  HistLookup h = find_step(hi);
  uint32_t s = l.index < 1 ? 1 : l.index;
  uint32_t last = h.index >= step_count ? step_count - 1u : h.index;
  // A large relative error with the low bound inside a step: the affected steps' boundaries
  // are pulled to the range so that it becomes whole steps.
  const double relative = t > 0.0 ? std::fabs(e) / t : 1.0;
  // Above 0.5 the error is large against the observed share: t = 0.1 estimated as 0.3 gives 2. An
  // observed 0 counts as 1, hence large. Singletons are left out because moving a boundary would
  // give them width.
  if (relative > 0.5 && l.code == HIST_LOOKUP_INSIDE && s < last && !is_singleton(s) && !is_singleton(last)) {
    const double pulled = lo - (a_strict ? 0.0 : a.unit);
    // The boundary is moved only if it stays above the one before it, which keeps the boundaries
    // ascending.
    if (s < 2 || pulled > boundaries[s - 2]) boundaries[s - 1] = pulled;
    if (h.code == HIST_LOOKUP_INSIDE) boundaries[last] = b_strict ? hi - b.unit : hi;
    ++adjustments;
  }
  distribute_error_locked(lo, hi, e, t, s, last);
  after_adjustment_locked();
}

// ---- Restructuring -----------------------------------------------------------------------

void RangeHistogram::restructure_locked() {
  // Merging needs two neighbouring steps, hence at least three entries including entry 0.
  if (format != HIST_FORMAT_RANGE || step_count < 3) return;
  const uint32_t n = step_count;
  struct Group {
    uint32_t first;
    uint32_t last;
    float low;
    float high;
    bool singleton;
  };
  std::vector<Group> groups;
  groups.reserve(n);
  for (uint32_t i = 1; i < n; ++i) {
    // Groups start as single steps. The step directly below a singleton is also barred from
    // merging, and the check on i + 1 avoids looking past the last step.
    groups.push_back(Group{i, i, frequencies[i], frequencies[i], is_singleton(i) || (i + 1 < n && is_singleton(i + 1))});
  }
  // Merge within runs of range steps (a singleton pair and the step under it separate runs).
  for (;;) {
    size_t best = groups.size();
    double best_diff = 0.0;
    for (size_t g = 1; g < groups.size(); ++g) {
      const Group& a = groups[g - 1];
      const Group& b = groups[g];
      if (a.singleton || b.singleton) continue;
      // Comparing the extremes of both groups keeps a long run of small differences from merging
      // very unlike steps. Groups spanning 0.10 to 0.12 and 0.11 to 0.15 differ by 0.05.
      const double diff = std::max(a.high - b.low, b.high - a.low);
      if (diff <= HIST_MERGE_THRESHOLD && (best == groups.size() || diff < best_diff)) {
        best = g;
        best_diff = diff;
      }
    }
    if (best == groups.size()) break;
    Group& a = groups[best - 1];
    const Group& b = groups[best];
    // The left group absorbs the right one before the erase, which moves the later groups and
    // invalidates b.
    a.last = b.last;
    a.low = std::min(a.low, b.low);
    a.high = std::max(a.high, b.high);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(best));
  }
  uint32_t freed = 0;
  // A group of three steps frees two. Without any merge there is no room to split, so the
  // histogram is left alone.
  for (const Group& g : groups) freed += g.last - g.first;
  if (freed == 0) return;
  // The number of steps to split is limited both by a fraction of the histogram and by the slots
  // that merging has freed.
  uint32_t splits = static_cast<uint32_t>(n * HIST_SPLIT_FRACTION);
  if (splits > freed) splits = freed;
  // Compacted steps: boundary, frequency, whether it may be split.
  struct Out {
    double lower;
    double upper;
    double frequency;
    bool splittable;
    uint32_t pieces;
  };
  std::vector<Out> out;
  out.reserve(groups.size());
  for (const Group& g : groups) {
    double f = 0.0;
    // The sums are taken while the arrays still hold the old steps, as they are rewritten in place
    // at the end. Merging preserves the total frequency.
    for (uint32_t i = g.first; i <= g.last; ++i) f += frequencies[i];
    out.push_back(Out{boundaries[g.first - 1], boundaries[g.last], f, g.first == g.last && !g.singleton, 0});
  }
  // The most frequent unmerged range steps take the freed steps, in proportion to their rows.
  std::vector<size_t> chosen;
  for (uint32_t k = 0; k < splits; ++k) {
    size_t best = out.size();
    for (size_t i = 0; i < out.size(); ++i) {
      // A step without width cannot be cut into narrower ones.
      if (!out[i].splittable || out[i].upper <= out[i].lower) continue;
      if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
      if (best == out.size() || out[i].frequency > out[best].frequency) best = i;
    }
    if (best == out.size()) break;
    chosen.push_back(best);
  }
  if (!chosen.empty()) {
    double total = 0.0;
    for (size_t c : chosen) total += out[c].frequency;
    uint32_t left = freed;
    for (size_t k = 0; k < chosen.size(); ++k) {
      // Three freed slots for frequencies 0.5 and 0.25 are dealt out as 2 and 1. The last chosen
      // step takes whatever rounding has left over, and equal parts are used when the frequencies
      // sum to 0.
      uint32_t share = k + 1 == chosen.size()
                           ? left
                           : static_cast<uint32_t>(total > 0.0 ? freed * out[chosen[k]].frequency / total
                                                               : freed / chosen.size());
      if (share > left) share = left;
      out[chosen[k]].pieces = share;
      left -= share;
    }
  }
  uint32_t at = 1;
  for (const Out& o : out) {
    const uint32_t pieces = o.pieces + 1;
    for (uint32_t p = 1; p <= pieces; ++p) {
      // The last piece takes the exact upper boundary, so rounding leaves no gap. A step from 10
      // to 20 with frequency 0.4 and one extra piece becomes 10 to 15 and 15 to 20 with 0.2 each.
      boundaries[at] = p == pieces ? o.upper : o.lower + (o.upper - o.lower) * p / pieces;
      frequencies[at] = static_cast<float>(o.frequency / pieces);
      ++at;
    }
  }
  // The pieces added do not exceed the slots freed, so the count is no higher than before and the
  // arrays need no growth.
  step_count = static_cast<uint16_t>(at);
  flags |= HIST_STORE_STEP_COUNT;
  mark_changed_locked(true);
}

// ---- Histogram-level entries -------------------------------------------------------------

void hist_seed_comparison(ColumnHistogram* h, int kind, const HistValue& v, double observed, double null_fraction) {
  // The _locked methods do not take this lock themselves, so this entry holds it for the whole
  // change. The three functions below follow the same pattern.
  lock_acquire(h->lock());
  h->seed_comparison_locked(kind, v, observed, null_fraction);
  lock_release(h->lock());
}

void hist_seed_between(ColumnHistogram* h, const HistValue& low, bool low_strict, const HistValue& high,
                       bool high_strict, double observed, double null_fraction) {
  lock_acquire(h->lock());
  h->seed_between_locked(low, low_strict, high, high_strict, observed, null_fraction);
  lock_release(h->lock());
}

void hist_update_comparison(ColumnHistogram* h, int kind, const HistValue& v, const SelEstimate& prior,
                            double observed, bool update) {
  lock_acquire(h->lock());
  h->update_comparison_locked(kind, v, prior, observed, update);
  lock_release(h->lock());
}

void hist_update_between(ColumnHistogram* h, const HistValue& low, bool low_strict, const HistValue& high,
                         bool high_strict, const SelEstimate& prior, double observed, bool update) {
  lock_acquire(h->lock());
  h->update_between_locked(low, low_strict, high, high_strict, prior, observed, update);
  lock_release(h->lock());
}

// ---- Column-level feedback ---------------------------------------------------------------

int col_stats_should_skip_feedback(ColumnDef* column, ExprNode* value, int* kind, const SelEstimate& prior,
                                   double* observed) {
  // A result of 1 drops the observation and 0 lets it through. For an inequality that would create
  // a histogram, *kind and *observed may also be rewritten, and the caller must go on with the
  // changed values.
  if (!hist_type_has_numeric_image(column->type.descriptor)) return 1;
  TableDef* table = column->table;
  Database* db = table != nullptr ? table->database : nullptr;
  if (db != nullptr && db->state.load(std::memory_order_acquire) == DBSTATE_OPENING) return 1;
  if (table != nullptr && table->id() == SYSTAB_COLUMN_STATS) return 1;
  if (value == nullptr || (value->flags & EXPR_EVALUATED) == 0) return 1;
  const bool is_null = (value->flags & EXPR_NULL) != 0;
  // In a column that is a unique key by itself a value matches at most one row, so its frequency
  // is no news. NULL is exempt from this rule.
  if (!is_null && (column->flags & COL_SOLE_UNIQUE_KEY) != 0 && (*kind == CMP_KIND_EQ || *kind == CMP_KIND_NE)) {
    return 1;
  }
  // The remaining tests decide whether a new histogram is worth creating, so an existing one skips
  // them.
  if (column->stats.histogram != nullptr) return 0;
  const double rows = col_stats_link()->table_rows(table);
  if (rows < col_stats_link()->min_feedback_rows(db)) return 1;
  // An estimate that was already close gives no reason to start a histogram, unless it came from
  // an index.
  if (prior.source != EST_SOURCE_INDEX && std::fabs(*observed - prior.selectivity) < HIST_FEEDBACK_THRESHOLD) {
    return 1;
  }
  if (is_null) return 0;
  // Converting first lets the frequency test below judge the value's own share: 0.7 for "not
  // equal" is tested as 0.3.
  if (*kind == CMP_KIND_NE) {
    *kind = CMP_KIND_EQ;
    *observed = 1.0 - *observed;
  }
  // Rare values are not worth a histogram where it would record single values, that is for
  // equality or a keyed column.
  if ((*kind == CMP_KIND_EQ || col_stats_uses_keyed(column)) && *observed < HIST_FREQUENT_VALUE) return 1;
  return 0;
}

namespace {

// Installs a new histogram seeded by `seed` (the column lock held, no histogram there);
// out of memory records the error and installs nothing.
template <typename Seed>
void seed_new_locked(ColumnDef* column, Seed seed) {
  ColumnHistogram* h = hist_new_for_column(column);
  if (h == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return;
  }
  seed(h);
  // Seeding reports failure by leaving no steps. The histogram is attached to the column only
  // after it has been seeded.
  if (h->step_count == 0) {
    h->destroy();
  } else {
    column->stats.histogram = h;
  }
}

}  // namespace

void col_stats_feedback_values(ColumnDef* column, int kind, const HistValue& v, const SelEstimate& prior,
                               double observed, bool update) {
  // When this yields 0 the observation is dropped before the lock is taken.
  if (col_stats_load(column) == 0) return;
  lock_acquire(&column->stats.lock);
  // The pointer is read under the column lock, so the choice between seeding and updating rests on
  // the current state. The _locked methods are called directly because the lock is already held.
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr) {
    // The NULL share is unknown here, and -1.0 makes seeding fall back on its default.
    seed_new_locked(column, [&](ColumnHistogram* fresh) { fresh->seed_comparison_locked(kind, v, observed, -1.0); });
  } else {
    h->update_comparison_locked(kind, v, prior, observed, update);
  }
  lock_release(&column->stats.lock);
}

// Works like col_stats_feedback_values, but for a range with two bounds.
void col_stats_feedback_range_values(ColumnDef* column, const HistValue& low, bool low_strict, const HistValue& high,
                                     bool high_strict, const SelEstimate& prior, double observed, bool update) {
  if (col_stats_load(column) == 0) return;
  lock_acquire(&column->stats.lock);
  ColumnHistogram* h = column->stats.histogram;
  if (h == nullptr) {
    seed_new_locked(column, [&](ColumnHistogram* fresh) {
      fresh->seed_between_locked(low, low_strict, high, high_strict, observed, -1.0);
    });
  } else {
    h->update_between_locked(low, low_strict, high, high_strict, prior, observed, update);
  }
  lock_release(&column->stats.lock);
}

void col_stats_feedback_comparison(ColumnDef* column, int kind, ExprNode* value, const SelEstimate& prior,
                                   double observed, bool update) {
  // This check comes before hist_value_of because it rejects missing and unevaluated values. It
  // may also turn an inequality into an equality, changing the local kind and observed.
  if (col_stats_should_skip_feedback(column, value, &kind, prior, &observed) != 0) return;
  col_stats_feedback_values(column, kind, hist_value_of(value), prior, observed, update);
}

void col_stats_feedback_between(ColumnDef* column, ExprNode* low, ExprNode* high, bool low_strict, bool high_strict,
                                const SelEstimate& prior, double observed, bool update) {
  if (low == nullptr || (low->flags & EXPR_NULL) != 0) return;
  // The high bound is tested for evaluation here, since the skip check below looks at the low
  // bound alone.
  if (high == nullptr || (high->flags & EXPR_NULL) != 0 || (high->flags & EXPR_EVALUATED) == 0) return;
  int kind = HIST_FEEDBACK_KIND_RANGE;
  if (col_stats_should_skip_feedback(column, low, &kind, prior, &observed) != 0) return;
  col_stats_feedback_range_values(column, hist_value_of(low), low_strict, hist_value_of(high), high_strict, prior,
                                  observed, update);
}
