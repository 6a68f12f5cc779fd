// RangeHistogram: step lookup, estimates, distinct values, building and the stored
// boundaries (see column_stats.h). Feedback is in histogram_feedback.cpp.
#include <cmath>
#include <cstring>
#include <new>

#include "catalog/column_def.h"
#include "optimizer/column_stats.h"
#include "optimizer/histogram_builder.h"
#include "optimizer/histogram_tuning.h"
#include "values/type_descriptor.h"

namespace {


// Copies the bits with memcpy because reading a double through an integer pointer would break the
// aliasing rules. The bits are kept unchanged, so a boundary that is stored and loaded again
// compares equal to itself, which the exact equality tests in the lookup rely on.
uint64_t double_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

double bits_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

}  // namespace

RangeHistogram::~RangeHistogram() { delete[] boundaries; }

// Both new arrays are allocated before the old ones are touched, so a failed allocation returns
// false and leaves the histogram as it was. The caller must not pass a keep beyond the length of
// the old arrays, and looks after step_count and capacity itself, as neither is changed here.
bool RangeHistogram::resize_arrays(uint32_t n, uint32_t keep) {
  auto* b = new (std::nothrow) double[n];
  auto* f = new (std::nothrow) float[n];
  if (b == nullptr || f == nullptr) {
    delete[] b;
    delete[] f;
    return false;
  }
  if (keep > n) keep = n;
  // Slots past keep are cleared because new[] leaves plain numbers uninitialised.
  for (uint32_t i = 0; i < n; ++i) {
    b[i] = i < keep ? boundaries[i] : 0.0;
    f[i] = i < keep ? frequencies[i] : 0.0f;
  }
  delete[] boundaries;
  delete[] frequencies;
  boundaries = b;
  frequencies = f;
  return true;
}

// ---- Lookup and sums ---------------------------------------------------------------------

HistLookup RangeHistogram::find_step(double v) const {
  // Boundaries must ascend. Step i covers the values above boundaries[i - 1] up to and including
  // boundaries[i], so steps count from 1, and slot 0 holds the lowest boundary and, in
  // frequencies, the NULL fraction.
  const uint32_t n = step_count;
  if (n <= 1) return HistLookup{HIST_LOOKUP_NO_STEPS, 0};
  if (v < boundaries[0]) return HistLookup{HIST_LOOKUP_BELOW, 0};
  // The index n is one past the last step, so a caller must clamp it before using it on the
  // arrays.
  if (v > boundaries[n - 1]) return HistLookup{HIST_LOOKUP_ABOVE, n};
  // The first boundary at or above v.
  uint32_t low = 0;
  // The two range checks guarantee that some boundary is at or above v, so the search cannot run
  // off the end. With boundaries 10, 20, 20, 30 and v = 20 it tries slot 1, then slot 0, and ends
  // at j = 1; slot 2 is equal too, so the answer is singleton step 2.
  uint32_t high = n - 1;
  while (low < high) {
    const uint32_t mid = (low + high) / 2;
    if (boundaries[mid] < v) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  const uint32_t j = low;
  if (boundaries[j] != v) return HistLookup{HIST_LOOKUP_INSIDE, j};
  // In this format each recorded value is a step of its own without a pair. Slot 0 is the NULL
  // fraction, so a match there is moved to step 1.
  if (format == HIST_FORMAT_SINGLE) return HistLookup{HIST_LOOKUP_SINGLETON, j > 1 ? j : 1};
  // j is the first boundary equal to v: a pair (j, j+1) is the singleton step j+1.
  if (j + 1 < n && boundaries[j + 1] == v) return HistLookup{HIST_LOOKUP_SINGLETON, j + 1};
  // A step excludes its lower boundary, so a value equal to an unpaired lowest boundary lies in no
  // step and counts as below them.
  if (j == 0) return HistLookup{HIST_LOOKUP_BELOW, 0};
  return HistLookup{HIST_LOOKUP_ON_BOUNDARY, j};
}

// Adds the steps a to b inclusive. An empty range gives 0.0, so callers may pass i + 1 to n - 1
// even for the last step. Starting at 0 would include the NULL fraction, which is why the
// estimates start at 1.
double RangeHistogram::sum(int32_t a, int32_t b) const {
  if (b < a) return 0.0;
  if (a < 0) a = 0;
  if (b >= static_cast<int32_t>(step_count)) b = static_cast<int32_t>(step_count) - 1;
  double s = 0.0;
  for (int32_t i = a; i <= b; ++i) s += frequencies[i];
  return hist_cap_one(s);
}

// Needs i >= 1. With boundaries 10, 20, 20 and unit 1, step 1 holds 11 to 19 and its width is 9,
// not 10.
double RangeHistogram::step_width(uint32_t i, double unit) const {
  double w = boundaries[i] - boundaries[i - 1];
  // The next step is a singleton on this step's upper boundary: that value is not here.
  if (i + 1 < step_count && boundaries[i] == boundaries[i + 1]) w -= unit;
  return w;
}

// Spreads the step's frequency evenly over its values: f = 0.2, width 10 and unit 1 give 0.02. A
// known density is a lower limit, so 0.05 would raise that to 0.05. With no unit the values cannot
// be counted and the density alone decides.
double RangeHistogram::equality_share(uint32_t i, double f, double unit) const {
  f = hist_cap_one(f);
  double share;
  if (density < 0.0) {
    share = HIST_DEFAULT_EQUALITY_SELECTIVITY;
  } else if (unit == 0.0) {
    share = density;
  } else {
    const double width = step_width(i, unit);
    share = width > 0.0 ? unit / width * f : f;
    if (share < density) share = density;
  }
  // One value cannot hold more rows than the step it lies in.
  return share > f ? f : share;
}

// Interpolates linearly within step i. For a step from 10 to 20 with f = 0.2, unit 1 and v = 14, d
// is 4 and r is 6, giving GT 0.12, GE 0.14, LT 0.06 and LE 0.08; GT and LE add up to f, as do GE
// and LT.
double RangeHistogram::step_fraction(uint32_t i, int kind, double v, double unit) const {
  if (format == HIST_FORMAT_SINGLE) {
    if (kind == CMP_KIND_EQ) return HIST_SINGLE_SHARE_EQ;
    if (kind == CMP_KIND_NE) return HIST_SINGLE_SHARE_NE;
    return HIST_SINGLE_SHARE_OTHER;
  }
  const double f = hist_cap_one(frequencies[i]);
  const double width = step_width(i, unit);
  if (width <= 0.0) return f;
  const double d = v - boundaries[i - 1];
  const double r = width - d;
  double share;
  switch (kind) {
    case CMP_KIND_GT:
      share = f * r / width;
      break;
    case CMP_KIND_GE:
      share = f * (unit + r) / width;
      break;
    case CMP_KIND_LT:
      share = f * (d - unit) / width;
      break;
    default:
      share = f * d / width;
      break;
  }
  // The unit correction can overshoot near the edges: LT turns negative when d is less than one
  // unit, and GE can exceed f when v is close to the lower boundary.
  if (share < 0.0) share = 0.0;
  return share > f ? f : share;
}

// ---- Estimates ---------------------------------------------------------------------------

namespace {

// 1.0 - x - NULL fraction; a negative answer lowers the NULL fraction by the excess (the two
// observations contradict each other and the steps are the fresher) and gives 0.0.
double complement(ColumnHistogram* h, double x) {
  const double nulls = h->frequencies[0];
  const double r = 1.0 - x - nulls;
  if (r >= 0.0) return r;
  double lowered = nulls + r;
  if (lowered < 0.0) lowered = 0.0;
  // With nulls = 0.3 and x = 0.8 the remainder is -0.1, so the NULL fraction drops to 0.2. An
  // estimate can therefore modify the histogram and mark it changed, so it needs the lock just as
  // an update does.
  h->frequencies[0] = static_cast<float>(lowered);
  h->mark_changed_locked(true);
  return 0.0;
}

bool range_kind(int kind) {
  return kind == CMP_KIND_GT || kind == CMP_KIND_GE || kind == CMP_KIND_LT || kind == CMP_KIND_LE ||
         kind == CMP_KIND_OTHER;
}

}  // namespace

// A selectivity of -1.0 means no estimate. The lookup result also goes to where, so the caller
// knows which step the value fell in.
void RangeHistogram::estimate_comparison_locked(int kind, const HistValue& v, SelEstimate* out, HistLookup* where) {
  out->stats_word2 = generation;
  out->selectivity = -1.0;
  if (v.is_null) {
    where->code = HIST_LOOKUP_NULL_VALUE;
    where->index = 0;
    out->stats_word1 = HIST_LOOKUP_NULL_VALUE;
    const double nulls = step_count > 0 ? hist_cap_one(frequencies[0]) : 0.0;
    if (range_kind(kind)) out->selectivity = 0.0;
    if (kind == CMP_KIND_EQ) out->selectivity = nulls;
    if (kind == CMP_KIND_NE) out->selectivity = 1.0 - nulls;
    return;
  }
  if (step_count < 2) {
    where->code = HIST_LOOKUP_NO_STEPS;
    where->index = 0;
    out->stats_word1 = HIST_LOOKUP_NO_STEPS;
    // An unknown density is negative and is passed on as such. NE subtracts from the density and
    // the NULL fraction, so it needs a known density and a filled slot 0.
    if (kind == CMP_KIND_EQ) out->selectivity = density;
    if (kind == CMP_KIND_NE && density >= 0.0 && step_count > 0) {
      out->selectivity = complement(this, density);
    }
    return;
  }
  const HistLookup at = find_step(v.image);
  *where = at;
  out->stats_word1 = at.code;
  const uint32_t n = step_count;
  const auto i = static_cast<int32_t>(at.index);
  double s = -1.0;
  bool summed = false;
  switch (at.code) {
    case HIST_LOOKUP_SINGLETON:
      switch (kind) {
        case CMP_KIND_GT: s = sum(i + 1, n - 1); summed = true; break;
        case CMP_KIND_EQ: s = hist_cap_one(frequencies[i]); break;
        case CMP_KIND_GE: s = sum(i, n - 1); summed = true; break;
        case CMP_KIND_LT: s = sum(1, i - 1); summed = true; break;
        case CMP_KIND_LE: s = sum(1, i); summed = true; break;
        case CMP_KIND_NE: s = complement(this, hist_cap_one(frequencies[i])); break;
        default: break;
      }
      break;
    case HIST_LOOKUP_ABOVE:
    case HIST_LOOKUP_BELOW: {
      // True when the comparison takes in all steps: less-than kinds for a value above the top,
      // greater-than kinds for one below the bottom.
      const bool below_kind = at.code == HIST_LOOKUP_ABOVE ? (kind == CMP_KIND_LT || kind == CMP_KIND_LE)
                                                           : (kind == CMP_KIND_GT || kind == CMP_KIND_GE);
      if (below_kind) {
        s = sum(1, n - 1);
        summed = true;
      } else if (kind == CMP_KIND_NE) {
        s = complement(this, 0.0);
      } else {
        // Range steps cover the known values, so nothing is expected outside them. A single-value
        // histogram knows only the values it recorded and gives no estimate here.
        s = format == HIST_FORMAT_SINGLE ? -1.0 : 0.0;
      }
      break;
    }
    case HIST_LOOKUP_ON_BOUNDARY: {
      // The boundary value belongs to step i, so its share is split off: GE adds it to the steps
      // above, LT takes it from the steps up to i.
      const double share = equality_share(at.index, sum(i, i), v.unit);
      switch (kind) {
        case CMP_KIND_GT: s = sum(i + 1, n - 1); summed = true; break;
        case CMP_KIND_EQ: s = share; break;
        case CMP_KIND_GE: s = share + sum(i + 1, n - 1); summed = true; break;
        case CMP_KIND_LT: s = sum(1, i) - share; summed = true; break;
        case CMP_KIND_LE: s = sum(1, i); summed = true; break;
        case CMP_KIND_NE: s = complement(this, share); break;
        default: break;
      }
      break;
    }
    case HIST_LOOKUP_INSIDE:
      switch (kind) {
        case CMP_KIND_GT:
        case CMP_KIND_GE:
          // The part of v's own step plus the whole steps beyond it. The index is at least 1 here,
          // because a value at or below boundaries[0] never gets the INSIDE code.
          s = step_fraction(at.index, kind, v.image, v.unit) + sum(i + 1, n - 1);
          summed = true;
          break;
        case CMP_KIND_LT:
        case CMP_KIND_LE:
          s = step_fraction(at.index, kind, v.image, v.unit) + (i >= 2 ? sum(1, i - 1) : 0.0);
          summed = true;
          break;
        case CMP_KIND_EQ:
          s = equality_share(at.index, frequencies[i], v.unit);
          break;
        case CMP_KIND_NE:
          s = complement(this, equality_share(at.index, frequencies[i], v.unit));
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Exactly -1.0 must survive as "no estimate"; other negative results come from the subtractions
  // and become 0.0.
  if (s != -1.0 && s < 0.0) s = 0.0;
  if (summed && format == HIST_FORMAT_SINGLE && s >= 0.0 && s < HIST_SINGLE_MIN_SELECTIVITY) {
    s = HIST_SINGLE_MIN_SELECTIVITY;
  }
  out->selectivity = s;
}

void RangeHistogram::estimate_between_locked(const HistValue& low, bool low_strict, const HistValue& high,
                                             bool high_strict, SelEstimate* out) {
  out->stats_word2 = generation;
  out->selectivity = -1.0;
  if (low.is_null || high.is_null) {
    out->stats_word1 = HIST_LOOKUP_NULL_VALUE;
    out->selectivity = 0.0;
    out->usage &= ~uint32_t{1};
    return;
  }
  // Reversed bounds leave the selectivity at -1.0, without a lookup.
  if (low.image > high.image) return;
  const HistLookup lo = find_step(low.image);
  out->stats_word1 = lo.code;
  if (lo.code == HIST_LOOKUP_NO_STEPS) return;
  const HistLookup hi = find_step(high.image);
  const uint32_t n = step_count;
  // Wholly above or below the steps: no rows there.
  if (lo.code == HIST_LOOKUP_ABOVE || hi.code == HIST_LOOKUP_BELOW) {
    out->selectivity = 0.0;
    return;
  }
  // Brings the below index 0 up to the first step and the above index n down to the last one, so
  // both can index frequencies.
  const uint32_t li = lo.index < 1 ? 1 : lo.index;
  const uint32_t hj = hi.index >= n ? n - 1 : hi.index;
  double low_share;
  switch (lo.code) {
    case HIST_LOOKUP_INSIDE:
      low_share = step_fraction(li, low_strict ? CMP_KIND_GT : CMP_KIND_GE, low.image, low.unit);
      break;
    case HIST_LOOKUP_SINGLETON:
      low_share = low_strict ? 0.0 : hist_cap_one(frequencies[li]);
      break;
    case HIST_LOOKUP_ON_BOUNDARY:
      // Only the boundary's own value of the step lies at or above the low bound.
      low_share = low_strict ? 0.0 : equality_share(li, frequencies[li], low.unit);
      break;
    default:  // below the lowest boundary: the whole first step
      low_share = hist_cap_one(frequencies[li]);
      break;
  }
  double s;
  // For a step from 10 to 20 with f = 0.2 and unit 1, BETWEEN 13 AND 16 takes GE 13 = 0.16 and
  // removes GT 16 = 0.08, leaving 0.08: four values of ten.
  if (li >= hj) {
    // Both bounds in one step: take away what lies above the high bound.
    double above = 0.0;
    switch (hi.code) {
      case HIST_LOOKUP_INSIDE:
        // The kinds are reversed because this part is removed: a strict high bound must also take
        // away the bound's own value.
        above = step_fraction(hj, high_strict ? CMP_KIND_GE : CMP_KIND_GT, high.image, high.unit);
        break;
      case HIST_LOOKUP_ON_BOUNDARY:
        above = high_strict ? equality_share(hj, frequencies[hj], high.unit) : 0.0;
        break;
      case HIST_LOOKUP_SINGLETON:
        above = high_strict ? hist_cap_one(frequencies[hj]) : 0.0;
        break;
      default:
        break;
    }
    s = low_share - above;
  } else {
    double high_share;
    switch (hi.code) {
      case HIST_LOOKUP_INSIDE:
        high_share = step_fraction(hj, high_strict ? CMP_KIND_LT : CMP_KIND_LE, high.image, high.unit);
        break;
      case HIST_LOOKUP_ON_BOUNDARY:
        high_share = hist_cap_one(frequencies[hj]) - (high_strict ? equality_share(hj, frequencies[hj], high.unit) : 0.0);
        break;
      case HIST_LOOKUP_SINGLETON:
        high_share = high_strict ? 0.0 : hist_cap_one(frequencies[hj]);
        break;
      default:  // above the top: the whole last step
        high_share = hist_cap_one(frequencies[hj]);
        break;
    }
    // The low step from its bound upwards, the whole steps between, and the high step up to its
    // bound. For adjacent steps the middle sum is empty.
    s = low_share + sum(static_cast<int32_t>(li) + 1, static_cast<int32_t>(hj) - 1) + high_share;
  }
  if (s < 0.0) s = 0.0;
  out->selectivity = s;
}

// ---- Distinct values ---------------------------------------------------------------------

void RangeHistogram::recompute_distinct_locked() {
  // Counts each singleton step as one value and estimates the others from the remaining rows.
  // Three singletons holding 0.4, NULLs of 0.1 and a density of 0.02 leave 0.5 / 0.02 = 25, so 28
  // in total; with no density it is 0.5 x 100 + 3 = 53.
  double n = 0.0;
  double s = 0.0;
  for (uint32_t i = 1; i < step_count; ++i) {
    if (format == HIST_FORMAT_SINGLE || boundaries[i] == boundaries[i - 1]) {
      n += 1.0;
      s += frequencies[i];
    }
  }
  const double nulls = step_count > 0 ? frequencies[0] : 0.0;
  const double rest = 1.0 - nulls - s;
  // No NULLs and no singleton rows: the steps say nothing about distinct values, so the count is
  // marked unknown.
  if (step_count >= 2 && rest == 1.0) {
    distinct = -1.0;
    return;
  }
  if (rest >= 0.0) n += density > 0.0 ? rest / density : rest * HIST_DISTINCT_REST_FACTOR;
  const double rows = table_rows();
  if (rows > 0.0 && n > rows) n = rows;
  distinct = n;
}

// ---- Building and storing ----------------------------------------------------------------

bool RangeHistogram::build_from(HistogramBuilder* builder, int32_t requested_steps) {
  const uint32_t room = capacity_limit(8);
  if (room < 1 || !ensure_capacity(room, false, false)) return false;
  const TypeDescriptor* d = owner->type.descriptor;
  const double unit = d != nullptr && hist_type_has_numeric_image(d) ? d->granularity(type_param_scale(owner->type.param)) : 0.0;
  const uint32_t written =
      builder->emit_range(hist_requested_steps(requested_steps), capacity, boundaries, frequencies, unit);
  // Nothing was emitted: step_count, format and the other fields set below keep their old values,
  // though the arrays may already have been resized.
  if (written == 0) return false;
  step_count = static_cast<uint16_t>(written);
  format = HIST_FORMAT_RANGE;
  // The old density and distinct count described the previous steps, so both return to unknown.
  // The flags are assigned rather than added, which drops earlier ones.
  density = -1.0;
  distinct = -1.0;
  flags = HIST_STALE | HIST_STORE_STEP_COUNT;
  return true;
}

// Reads each boundary as eight bytes, lowest first, whatever the machine's byte order. Trailing
// bytes short of a full boundary are ignored and capacity limits the count; step_count is left to
// the caller.
void RangeHistogram::load_boundaries(const uint8_t* bytes, uint32_t length) {
  const uint32_t n = length / 8;
  for (uint32_t i = 0; i < n && i < capacity; ++i) {
    uint64_t b = 0;
    // The byte is widened before the shift, since shifting a promoted int by 32 or more is
    // undefined.
    for (int k = 0; k < 8; ++k) b |= uint64_t{bytes[8 * i + k]} << (8 * k);
    boundaries[i] = bits_double(b);
  }
}

// The buffer must have room for 8 x step_count bytes, in the byte order load_boundaries reads.
void RangeHistogram::store_boundaries(uint8_t* out) const {
  for (uint32_t i = 0; i < step_count; ++i) {
    const uint64_t b = double_bits(boundaries[i]);
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<uint8_t>(b >> (8 * k));
  }
}

// The lock is held across all rows so that they describe one state of the histogram; the sink runs
// under it. Row 0 carries the NULL fraction and keeps NAN bounds.
void RangeHistogram::write_rows(void (*sink)(void*, const StepRow&), void* context) {
  lock_acquire(lock());
  for (uint32_t i = 0; i < step_count; ++i) {
    StepRow row{i, NAN, NAN, frequencies[i]};
    if (i > 0) {
      row.lower = format == HIST_FORMAT_SINGLE ? boundaries[i] : boundaries[i - 1];
      row.upper = boundaries[i];
    }
    sink(context, row);
  }
  lock_release(lock());
}
