// The tuning constants of column statistics: histogram estimates, builders, feedback and
// restructuring, and the equality-selectivity bookkeeping of the statistics manager. Each
// value is chosen here once, with the reason for it; src/optimizer/README.md summarises
// them. Selectivities and frequencies are fractions of a table's rows (0.0 to 1.0).
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

#include "optimizer/statistics_constants.h"

// ---- Estimates --------------------------------------------------------------------------

// Equality share of a value inside a range step when the histogram knows no density. A
// value that did not earn a singleton step is rarer than the frequent-value threshold
// (1%); with the 100 steps a scan builds it is also rarer than one step's share, so the
// guess sits a decade below both: 0.1%.
inline constexpr double HIST_DEFAULT_EQUALITY_SELECTIVITY = 0.001;

// Shares of a value that falls between two recorded values of a single-value histogram
// (one that only learned individual values from feedback). Nothing is known about the
// values between them: equality is taken as rare (0.1%), inequality as nearly certain, and
// an open-ended comparison as the classic third of the rows.
inline constexpr double HIST_SINGLE_SHARE_EQ = 0.001;
inline constexpr double HIST_SINGLE_SHARE_NE = 0.999;
inline constexpr double HIST_SINGLE_SHARE_OTHER = 1.0 / 3.0;
// A sum over the few recorded values of a single-value histogram misses every other value;
// such an answer is never taken below 0.1%, so one lucky zero does not make a predicate
// look free.
inline constexpr double HIST_SINGLE_MIN_SELECTIVITY = 0.001;

// Density smoothing: an observed density moves the stored one by the statistics manager's
// observation share (STATS_OBSERVATION_SHARE, statistics_constants.h: a quarter of the
// way), the same factor that smooths the equality selectivities it learns.
// A density change smaller than this is not applied (nor marked as a change to save): it
// is below what any estimate can distinguish and would only cause catalog writes.
inline constexpr double HIST_DENSITY_MIN_CHANGE = 1e-6;

// Distinct values of the rows outside the singleton steps when the density is unknown:
// rest x 100, as if each non-frequent value held at most 1% of the rows (the
// frequent-value threshold).
inline constexpr double HIST_DISTINCT_REST_FACTOR = 100.0;
// The answer of the one-value forwarder (the NULL fraction) for a column without a
// histogram: no NULLs assumed, which leaves every row a candidate (never underestimates).
inline constexpr double HIST_SINGLE_VALUE_DEFAULT = 0.0;

// ---- Builders and restructuring ---------------------------------------------------------

// Where a boundary is placed between its neighbours when the quadratic fit does not apply,
// and the share of steps restructuring may split: halfway, the point that halves the
// larger of two adjoining areas.
inline constexpr double HIST_SPLIT_FRACTION = 0.5;
// The constant of the boundary fit: with counts and bounds normalised to [0, 1] the fit
// places the new point where x + y(x) = k / 4, the anti-diagonal of the unit square, which
// balances the count and the width on either side of it: k = 4.
inline constexpr double HIST_BOUNDARY_FIT_K = 4.0;
// A value holding at least 1% of the rows is frequent: it gets a singleton step of its own
// (builders, feedback) and a keyed entry. With 100 steps, that is one step's share.
inline constexpr double HIST_FREQUENT_VALUE = 0.01;

// ---- Feedback ---------------------------------------------------------------------------

// Observations whose error is below one percentage point change nothing: they are within
// what histograms of 20 to 100 steps can resolve.
inline constexpr double HIST_FEEDBACK_THRESHOLD = 0.01;
// Half of an observed error is applied to the steps it covers: two consistent
// observations close three quarters of it, while a single noisy one cannot swing a step.
inline constexpr double HIST_DAMPING = 0.5;
// A new outer boundary is placed beyond the observed value by 5% of its magnitude, at
// least one unit of an integer domain, so the new step has a width that later values
// can fall into.
inline constexpr double HIST_RELATIVE_MARGIN = 0.05;
inline constexpr double HIST_ABSOLUTE_MARGIN = 1.0;
// Restructuring merges neighbouring step groups whose frequencies differ by at most half
// a percentage point: flat runs carry no information that a wider step would lose.
inline constexpr double HIST_MERGE_THRESHOLD = 0.005;
// The NULL fraction a comparison seeds a histogram of a nullable column with when nothing
// is known: the same 6% the range and keyed seeding use.
inline constexpr double HIST_SEED_NULL_FRACTION = 0.06;
// The NULL fraction of range and keyed seeding.
inline constexpr double DEFAULT_NULL_FRACTION = 0.06;
// Feedback corrections between restructurings.
inline constexpr uint16_t HIST_RESTRUCTURE_PERIOD = 200;
// Tables estimated below this many rows get no histogram from feedback: their scans are
// cheap and their observed fractions are noise.
inline constexpr double HIST_FEEDBACK_MIN_TABLE_ROWS = 100.0;

// The manager's own constants (the observation share, the save threshold of equality
// selectivities) are defined once, in statistics_constants.h.

// A fraction capped at one.
inline double hist_cap_one(double f) { return f > 1.0 ? 1.0 : f; }

