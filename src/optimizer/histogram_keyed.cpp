// KeyedHistogram: entries by the 32-bit key of a value (see column_stats.h): estimates,
// feedback notes, compaction, building and the stored keys and kinds.
#include <cmath>
#include <new>

#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/table_def.h"
#include "optimizer/column_stats.h"
#include "optimizer/histogram_builder.h"
#include "optimizer/histogram_tuning.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

namespace {


// The stored byte combines the kind with the KEYED_USED mark, so comparisons of kinds must strip
// the mark first.
uint8_t kind_of(uint8_t stored) { return stored & static_cast<uint8_t>(~KEYED_USED); }

}  // namespace

KeyedHistogram::~KeyedHistogram() {
  delete[] kinds;
  delete[] keys;
}

bool KeyedHistogram::resize_arrays(uint32_t n, uint32_t keep) {
  auto* k = new (std::nothrow) uint8_t[n];
  auto* y = new (std::nothrow) int32_t[n];
  auto* f = new (std::nothrow) float[n];
  // The three new arrays are obtained before the old ones are touched, so a failure leaves the
  // histogram as it was. Deleting a null pointer has no effect, which covers a partial failure.
  if (k == nullptr || y == nullptr || f == nullptr) {
    delete[] k;
    delete[] y;
    delete[] f;
    return false;
  }
  if (keep > n) keep = n;
  for (uint32_t i = 0; i < n; ++i) {
    // Entries from keep on are zeroed, so no slot is left with an undefined value.
    k[i] = i < keep ? kinds[i] : 0;
    y[i] = i < keep ? keys[i] : 0;
    f[i] = i < keep ? frequencies[i] : 0.0f;
  }
  delete[] kinds;
  delete[] keys;
  delete[] frequencies;
  kinds = k;
  keys = y;
  frequencies = f;
  return true;
}

uint32_t KeyedHistogram::find_locked(uint8_t kind, int32_t key) {
  // The search starts at 1 because entry 0 holds the NULL fraction, which also leaves 0 free to
  // mean "not found". A hit marks the entry as used, and that mark is what saves it in
  // keep_used_locked.
  for (uint32_t i = 1; i < step_count; ++i) {
    if (kind_of(kinds[i]) == kind && keys[i] == key) {
      // A pair's second entry is not an entry of its own.
      if (kind == KEYED_PAIR && i > 1 && kind_of(kinds[i - 1]) == KEYED_PAIR) continue;
      kinds[i] |= KEYED_USED;
      return i;
    }
  }
  return 0;
}

uint32_t KeyedHistogram::find_pair_locked(int32_t low, int32_t high) {
  // A pair occupies two neighbouring entries, low key first. Both bounds must match exactly, and
  // both halves are marked so that they survive compaction together. The index returned is that of
  // the low half, which carries the frequency.
  for (uint32_t i = 1; i + 1 < step_count; ++i) {
    if (kind_of(kinds[i]) != KEYED_PAIR) continue;
    if (keys[i] == low && keys[i + 1] == high) {
      kinds[i] |= KEYED_USED;
      kinds[i + 1] |= KEYED_USED;
      return i;
    }
    ++i;  // skip the pair's second entry
  }
  return 0;
}

// ---- Estimates ---------------------------------------------------------------------------

void KeyedHistogram::estimate_comparison_locked(int kind, const HistValue& v, SelEstimate* out, HistLookup* where) {
  out->stats_word2 = generation;
  // -1.0 stands for "no estimate" and remains unless one of the cases below finds an answer.
  out->selectivity = -1.0;
  where->index = 0;
  if (v.is_null || step_count < 2) {
    const bool null_value = v.is_null;
    where->code = null_value ? HIST_LOOKUP_NULL_VALUE : HIST_LOOKUP_NO_STEPS;
    out->stats_word1 = where->code;
    const double nulls = step_count > 0 ? hist_cap_one(frequencies[0]) : 0.0;
    if (null_value) {
      // NULL rows are counted by entry 0, while a range comparison with NULL selects no rows.
      if (kind == CMP_KIND_EQ) out->selectivity = nulls;
      else if (kind == CMP_KIND_NE) out->selectivity = 1.0 - nulls;
      else out->selectivity = 0.0;
      return;
    }
    // Without entries the density serves as the estimate for an equality. An unknown density of
    // -1.0 passes through as "no estimate".
    if (kind == CMP_KIND_EQ) out->selectivity = density;
    if (kind == CMP_KIND_NE && density >= 0.0) {
      double r = 1.0 - nulls - density;
      // The fractions can contradict each other: nulls = 0.8 and density = 0.3 give -0.1. The NULL
      // fraction is then lowered to 0.7 and the answer is 0, so even an estimate may change the
      // histogram.
      if (r < 0.0) {
        frequencies[0] = static_cast<float>(nulls + r < 0.0 ? 0.0 : nulls + r);
        mark_changed_locked(true);
        r = 0.0;
      }
      out->selectivity = r;
    }
    return;
  }
  where->code = HIST_LOOKUP_KEYED;
  out->stats_word1 = HIST_LOOKUP_KEYED;
  // The value's own frequency (or the density) for the strict forms.
  const uint32_t value_entry = find_locked(KEYED_VALUE, v.key);
  // own can be -1.0 when the value has no entry and the density is unknown, which is why it is
  // tested before use.
  const double own = value_entry != 0 ? frequencies[value_entry] : density;
  uint32_t entry = 0;
  double s = -1.0;
  switch (kind) {
    case CMP_KIND_GT:
    case CMP_KIND_GE:
      entry = find_locked(KEYED_AT_OR_ABOVE, v.key);
      if (entry != 0) {
        s = frequencies[entry];
        // Entries hold the inclusive share, so the strict form takes off the value itself: 0.4 at
        // or above with 0.1 for the value gives 0.3.
        if (kind == CMP_KIND_GT && own >= 0.0) s -= own;
      }
      break;
    case CMP_KIND_LT:
    case CMP_KIND_LE:
      entry = find_locked(KEYED_AT_OR_BELOW, v.key);
      if (entry != 0) {
        s = frequencies[entry];
        if (kind == CMP_KIND_LT && own >= 0.0) s -= own;
      }
      break;
    case CMP_KIND_EQ:
      entry = value_entry;
      s = own;
      break;
    case CMP_KIND_NE:
      entry = value_entry;
      if (own >= 0.0) {
        const double nulls = frequencies[0];
        // The same correction as without entries: a negative remainder is taken out of the NULL
        // fraction.
        s = 1.0 - hist_cap_one(own) - nulls;
        if (s < 0.0) {
          frequencies[0] = static_cast<float>(nulls + s < 0.0 ? 0.0 : nulls + s);
          mark_changed_locked(true);
          s = 0.0;
        }
      }
      break;
    case CMP_KIND_OTHER:
      entry = find_locked(KEYED_OTHER, v.key);
      if (entry != 0) s = frequencies[entry];
      break;
    default:
      break;
  }
  if (entry != 0) {
    where->code = kind_of(kinds[entry]);
    where->index = entry;
    out->stats_word1 = where->code;
  }
  // The subtractions above can dip below 0 and are cut off there, but -1.0 has to pass as the mark
  // for "no estimate".
  if (s != -1.0 && s < 0.0) s = 0.0;
  out->selectivity = s;
}

void KeyedHistogram::estimate_between_locked(const HistValue& low, bool low_strict, const HistValue& high,
                                             bool high_strict, SelEstimate* out) {
  out->stats_word2 = generation;
  out->selectivity = -1.0;
  if (low.is_null || high.is_null) {
    out->stats_word1 = HIST_LOOKUP_NULL_VALUE;
    out->selectivity = 0.0;
    out->usage &= ~uint32_t{1};
    return;
  }
  if (step_count < 2) {
    out->stats_word1 = HIST_LOOKUP_NO_STEPS;
    return;
  }
  out->stats_word1 = HIST_LOOKUP_KEYED;
  const uint32_t pair = find_pair_locked(low.key, high.key);
  // A keyed histogram has no order between keys to interpolate on, so only a range noted earlier
  // with the same two bounds gets an answer.
  if (pair == 0) return;
  out->stats_word1 = KEYED_PAIR;
  double s = frequencies[pair];
  const HistValue* bounds[2] = {&low, &high};
  const bool strict[2] = {low_strict, high_strict};
  for (int b = 0; b < 2; ++b) {
    // A pair stores the share strictly between its bounds, so an inclusive bound adds its own
    // value. With 0.2 stored, 0.05 for the low value and a density of 0.01 for the high one, the
    // result is 0.26.
    if (strict[b]) continue;
    const uint32_t e = find_locked(KEYED_VALUE, bounds[b]->key);
    if (e != 0) {
      s += frequencies[e];
    } else if (density >= 0.0) {
      s += density;
    }
  }
  out->selectivity = s < 0.0 ? 0.0 : s;
}

// ---- Distinct values ---------------------------------------------------------------------

void KeyedHistogram::recompute_distinct_locked() {
  double n = 0.0;
  double s = 0.0;
  for (uint32_t i = 1; i < step_count; ++i) {
    // Only entries for single values count as distinct values, since the other kinds describe
    // ranges that may overlap them.
    if (kind_of(kinds[i]) == KEYED_VALUE) {
      n += 1.0;
      s += frequencies[i];
    }
  }
  const double nulls = step_count > 0 ? frequencies[0] : 0.0;
  const double rest = 1.0 - nulls - s;
  // Entries exist, yet neither they nor the NULL fraction account for any rows, so the number of
  // distinct values is unknown.
  if (step_count >= 2 && rest == 1.0) {
    distinct = -1.0;
    return;
  }
  // The density is the share of one typical value, so a rest of 0.5 at a density of 0.01 adds 50
  // values. Without a density a fixed factor is applied to the rest.
  if (rest >= 0.0) n += density > 0.0 ? rest / density : rest * HIST_DISTINCT_REST_FACTOR;
  const double rows = table_rows();
  // There cannot be more distinct values than rows. The cap is skipped when the row count is not
  // known to be positive.
  if (rows > 0.0 && n > rows) n = rows;
  distinct = n;
}

// ---- Feedback notes ----------------------------------------------------------------------

bool KeyedHistogram::put_locked(uint8_t kind, int32_t key, double frequency) {
  const float f = static_cast<float>(frequency > 1.0 ? 0.0 : frequency);
  if (uint32_t at = find_locked(kind, key)) {
    frequencies[at] = f;
    return true;
  }
  // Entry 0 is reserved for the NULL fraction and has to exist before the first key is appended.
  if (step_count == 0) {
    if (!ensure_capacity(1, true, false)) return false;
    step_count = 1;
    frequencies[0] = 0.0f;
  }
  if (!ensure_capacity(uint32_t{step_count} + 1, true, false)) return false;
  // A new entry starts out as used, otherwise the compaction that may follow at once would remove
  // it.
  kinds[step_count] = static_cast<uint8_t>(kind | KEYED_USED);
  keys[step_count] = key;
  frequencies[step_count] = f;
  ++step_count;
  if (step_count > KEYED_KEEP_LIMIT + 1) keep_used_locked();
  return true;
}

// Records an observation in the inclusive form that the estimates read back. For "greater" with
// 0.3 observed and 0.1 for the value itself, 0.4 is stored as at or above. The value's own share
// is looked up before the new entry is written.
void KeyedHistogram::note_value_locked(int kind, int32_t key, double t) {
  const uint32_t value_entry = find_locked(KEYED_VALUE, key);
  const double own = value_entry != 0 ? frequencies[value_entry] : (density >= 0.0 ? density : 0.0);
  switch (kind) {
    case CMP_KIND_GT: put_locked(KEYED_AT_OR_ABOVE, key, t + own); break;
    case CMP_KIND_GE: put_locked(KEYED_AT_OR_ABOVE, key, t); break;
    case CMP_KIND_LT: put_locked(KEYED_AT_OR_BELOW, key, t + own); break;
    case CMP_KIND_LE: put_locked(KEYED_AT_OR_BELOW, key, t); break;
    case CMP_KIND_EQ: put_locked(KEYED_VALUE, key, t); break;
    case CMP_KIND_NE: {
      // The value's share is what remains after the rows that differ from it and the NULLs.
      double f = 1.0 - t - frequencies[0];
      put_locked(KEYED_VALUE, key, f < 0.0 ? 0.0 : f);
      break;
    }
    case CMP_KIND_OTHER: put_locked(KEYED_OTHER, key, t); break;
    // An unknown kind leaves before generation is raised, so earlier estimates still count as
    // current.
    default: return;
  }
  ++generation;
  mark_changed_locked(true);
}

// The reverse of estimate_between_locked: inclusive bounds have their own share taken off, so that
// what is stored is the part strictly between them. An observed 0.26 with 0.05 and 0.01 for the
// bounds is kept as 0.2.
void KeyedHistogram::note_range_locked(int32_t low, bool low_strict, int32_t high, bool high_strict, double t) {
  double f = t;
  const int32_t bounds[2] = {low, high};
  const bool strict[2] = {low_strict, high_strict};
  for (int b = 0; b < 2; ++b) {
    if (strict[b]) continue;
    const uint32_t e = find_locked(KEYED_VALUE, bounds[b]);
    if (e != 0) f -= frequencies[e];
    else if (density >= 0.0) f -= density;
  }
  if (f < 0.0) f = 0.0;
  const float stored = static_cast<float>(f > 1.0 ? 0.0 : f);
  if (uint32_t at = find_pair_locked(low, high)) {
    frequencies[at] = stored;
  } else {
    if (step_count == 0) {
      if (!ensure_capacity(1, true, false)) return;
      step_count = 1;
      frequencies[0] = 0.0f;
    }
    // Room for both halves is secured at once, so a pair is not left half written.
    if (!ensure_capacity(uint32_t{step_count} + 2, true, false)) return;
    kinds[step_count] = KEYED_PAIR | KEYED_USED;
    keys[step_count] = low;
    frequencies[step_count] = stored;
    kinds[step_count + 1] = KEYED_PAIR | KEYED_USED;
    keys[step_count + 1] = high;
    // The second half serves to hold the high key, and its frequency stays 0.
    frequencies[step_count + 1] = 0.0f;
    step_count = static_cast<uint16_t>(step_count + 2);
    if (step_count > KEYED_KEEP_LIMIT + 1) keep_used_locked();
  }
  ++generation;
  mark_changed_locked(true);
}

// Drops the entries not looked up or written since the last compaction, and clears the mark on the
// survivors. They must be used again to outlast the next one. If everything was in use, nothing is
// removed this time.
void KeyedHistogram::keep_used_locked() {
  // Writing starts at 1 so that the NULL fraction is kept. The write position does not overtake
  // the read position, so compacting in place works.
  uint32_t out = 1;
  for (uint32_t i = 1; i < step_count; ++i) {
    if ((kinds[i] & KEYED_USED) == 0) continue;
    kinds[out] = kind_of(kinds[i]);
    keys[out] = keys[i];
    frequencies[out] = frequencies[i];
    ++out;
  }
  step_count = static_cast<uint16_t>(out);
  mark_changed_locked(true);
}

void KeyedHistogram::compact_invalid_locked(bool keep_unknown_kinds) {
  if (!keep_unknown_kinds) {
    uint32_t out = 1;
    for (uint32_t i = 1; i < step_count; ++i) {
      const uint8_t k = kind_of(kinds[i]);
      const bool known = k == KEYED_AT_OR_ABOVE || k == KEYED_AT_OR_BELOW || k == KEYED_PAIR || k == KEYED_OTHER ||
                         k == KEYED_VALUE;
      if (!known) continue;
      // The kind is copied with its used mark, unlike in keep_used_locked, so this pass does not
      // affect what the next compaction keeps.
      kinds[out] = kinds[i];
      keys[out] = keys[i];
      frequencies[out] = frequencies[i];
      ++out;
    }
    step_count = static_cast<uint16_t>(out);
  }
  flags |= HIST_STORE_STEP_COUNT;
}

void KeyedHistogram::post_load_fixup() {
  const Database* db = owner != nullptr && owner->table != nullptr ? owner->table->database : nullptr;
  const bool keep = db != nullptr && (db->capability_word() & DBCAP_KEEP_KEYED_KINDS) != 0;
  // The compaction leaves a count of at least 1, so running it on an empty histogram would invent
  // an entry 0.
  if (step_count > 0) compact_invalid_locked(keep);
}

// Feedback: a keyed histogram records each observation under its value's key.
void KeyedHistogram::seed_comparison_locked(int kind, const HistValue& v, double t, double null_fraction) {
  if (!ensure_capacity(HIST_FEEDBACK_STEPS, false, false)) return;
  // The histogram is reset to entry 0 alone. That entry must be in place first, because noting an
  // inequality reads the NULL fraction.
  step_count = 1;
  double nulls = 0.0;
  if ((owner->flags & COL_NULLABLE) != 0) nulls = null_fraction >= 0.0 ? null_fraction : DEFAULT_NULL_FRACTION;
  if (v.is_null) {
    // An observation about NULL gives the NULL fraction directly, and no key is noted for it.
    if (kind == CMP_KIND_EQ) nulls = t;
    if (kind == CMP_KIND_NE) nulls = 1.0 - t;
  }
  frequencies[0] = static_cast<float>(nulls);
  mark_changed_locked(true);
  if (!v.is_null) note_value_locked(kind, v.key, t);
}

void KeyedHistogram::seed_between_locked(const HistValue& low, bool low_strict, const HistValue& high,
                                         bool high_strict, double t, double null_fraction) {
  if (!ensure_capacity(HIST_FEEDBACK_STEPS, false, false)) return;
  step_count = 1;
  double nulls = 0.0;
  if ((owner->flags & COL_NULLABLE) != 0) nulls = null_fraction >= 0.0 ? null_fraction : DEFAULT_NULL_FRACTION;
  // The observed range takes precedence over the assumed NULL share, so that the two do not exceed
  // 1.
  if (nulls + t > 1.0) nulls = 1.0 - t;
  frequencies[0] = static_cast<float>(nulls < 0.0 ? 0.0 : nulls);
  mark_changed_locked(true);
  note_range_locked(low.key, low_strict, high.key, high_strict, t);
}

void KeyedHistogram::update_comparison_locked(int kind, const HistValue& v, const SelEstimate& prior, double t,
                                       bool update) {
  SelEstimate now = prior;
  HistLookup where;
  double error;
  // The earlier estimate is used as long as no feedback has changed the entries since and the
  // value is fixed. Otherwise the histogram is asked again, and with no estimate the whole of t is
  // the error.
  if (prior.source == EST_SOURCE_HISTOGRAM && prior.stats_word2 == generation && v.fixed) {
    error = t - prior.selectivity;
  } else {
    estimate_comparison_locked(kind, v, &now, &where);
    error = now.selectivity == -1.0 ? t : t - now.selectivity;
  }
  if (std::fabs(error) < HIST_FEEDBACK_THRESHOLD || (error <= 0.0 && !update)) {
    return;
  }
  if (v.is_null) {
    // The NULL fraction is moved by the error, whereas a key in the other branch simply takes over
    // the observed share.
    double nulls = frequencies[0];
    if (kind == CMP_KIND_EQ) nulls += error;
    if (kind == CMP_KIND_NE) nulls -= error;
    frequencies[0] = static_cast<float>(nulls < 0.0 ? 0.0 : (nulls > 1.0 ? 1.0 : nulls));
    ++generation;
    mark_changed_locked(true);
  } else {
    note_value_locked(kind, v.key, t);
  }
}

void KeyedHistogram::update_between_locked(const HistValue& low, bool low_strict, const HistValue& high, bool high_strict,
                                    const SelEstimate& prior, double t, bool update) {
  if (low.is_null || high.is_null) return;
  SelEstimate now = prior;
  double error;
  if (prior.source == EST_SOURCE_HISTOGRAM && prior.stats_word2 == generation) {
    error = t - prior.selectivity;
  } else {
    estimate_between_locked(low, low_strict, high, high_strict, &now);
    error = now.selectivity == -1.0 ? t : t - now.selectivity;
  }
  // The same rule as for comparisons: small errors are ignored, and overestimates are corrected
  // only when update is set.
  if (std::fabs(error) >= HIST_FEEDBACK_THRESHOLD && (error > 0.0 || update)) {
    note_range_locked(low.key, low_strict, high.key, high_strict, t);
  }
}

// ---- Building and storing ----------------------------------------------------------------

bool KeyedHistogram::build_from(HistogramBuilder* builder, int32_t requested_steps) {
  const uint32_t room = capacity_limit(4);
  if (room < 1 || !ensure_capacity(room, false, false)) return false;
  const uint32_t written = builder->emit_keyed(hist_requested_steps(requested_steps), capacity, kinds, keys, frequencies);
  // A range builder writes no keyed entries, so handing one in ends here with the step count
  // unchanged.
  if (written == 0) return false;
  step_count = static_cast<uint16_t>(written);
  format = HIST_FORMAT_KEYED;
  // Values derived from the previous entries no longer apply, and -1.0 marks them as unknown.
  density = -1.0;
  distinct = -1.0;
  flags = HIST_STALE | HIST_STORE_STEP_COUNT;
  return true;
}

void KeyedHistogram::load_boundaries(const uint8_t* bytes, uint32_t length) {
  // An entry takes five bytes: the four-byte keys come first, then one kind byte for each. A
  // length of 15 gives three entries, with keys in bytes 0 to 11 and kinds in 12 to 14. The kinds
  // are located by the stored count, even when capacity allows fewer entries to be read.
  const uint32_t n = length / 5;
  for (uint32_t i = 0; i < n && i < capacity; ++i) {
    const uint8_t* k = bytes + 4 * i;
    // The bytes are widened to unsigned before shifting, so the top byte cannot run into the sign
    // bit of an int.
    keys[i] = static_cast<int32_t>(uint32_t{k[0]} | uint32_t{k[1]} << 8 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 24);
    kinds[i] = bytes[4 * n + i];
  }
}

void KeyedHistogram::store_boundaries(uint8_t* out) const {
  // The caller's buffer must hold five bytes per entry. The layout is the one load_boundaries
  // reads, lowest key byte first whatever the machine's byte order.
  const uint32_t n = step_count;
  for (uint32_t i = 0; i < n; ++i) {
    const auto k = static_cast<uint32_t>(keys[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(k >> (8 * b));
    // The used mark concerns the histogram in memory and is stripped before storing.
    out[4 * n + i] = kind_of(kinds[i]);
  }
}
