// Selectivity and cost estimates of the statistics manager (see stats_estimates.h).
#include "optimizer/stats_estimates.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "access/btree_estimate.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "catalog/table_parts.h"
#include "optimizer/column_stats.h"
#include "optimizer/disk_model.h"
#include "optimizer/estimate_constants.h"
#include "optimizer/histogram_tuning.h"
#include "optimizer/predicate_classes.h"
#include "optimizer/search_budget.h"
#include "optimizer/statistics_manager.h"
#include "values/expr_node.h"

namespace {

// Flag bit carried in an estimate's source beside the code of where the figure came from. It marks
// a zero selectivity from a column without usable rows, or a figure that stands for about one row.
// stat_estimate_source_text strips it before looking up the code.
constexpr uint16_t kNoRows = EST_SOURCE_NO_ROWS;

// Overwrites the whole source word. The estimators receive their set of permitted sources in that
// same field, so they copy it to a local mask before calling this.
void set_estimate(SelEstimate* e, double selectivity, uint16_t source) {
  e->selectivity = selectivity;
  e->source = source;
}

bool is_unique(const ColumnDef* column) { return (column->flags & STATS_COLUMN_UNIQUE) != 0; }

// The one-row rule: an estimate strictly between 0.0 and 1 / R is raised to 1 / R and
// EST_SOURCE_NO_ROWS is added to its source.
void raise_to_one_row(SelEstimate* e, double rows) {
  // Without rows there is no one-row share, and the division below would be by zero.
  if (rows <= 0.0) return;
  const double floor = 1.0 / rows;
  // Zero is left alone, so "no match" stays distinct from "very few". With 1000 rows, 0.0002
  // becomes 0.001, while 0.0 and 0.3 are unchanged.
  if (e->selectivity > 0.0 && e->selectivity < floor) {
    e->selectivity = floor;
    e->source = static_cast<uint16_t>(e->source | kNoRows);
  }
}

// Turns the estimate of = into that of <>. Callers run it last, after clamping and the one-row
// rule, because those apply to the share of equal rows: 0.0002 of 1000 rows is first raised to
// 0.001 and then becomes 0.999.
void complement_for_ne(SelEstimate* e, int kind) {
  if (kind != CMP_KIND_NE) return;
  e->selectivity = e->selectivity >= 1.0 ? 0.0 : 1.0 - e->selectivity;
}

void clamp_unit(SelEstimate* e) {
  if (e->selectivity > 1.0) e->selectivity = 1.0;
  if (e->selectivity < 0.0) e->selectivity = 0.0;
}

StatisticsManager* manager_of(const ColumnDef* column) {
  return column->table != nullptr ? stats_manager_of(column->table->database) : nullptr;
}

// Writes the context only when it returns a service, so callers start with a context of 0 and use
// it only with a non-null result.
ColumnStatsService* service_of(const ColumnDef* column, uint32_t* context) {
  StatisticsManager* m = manager_of(column);
  if (m == nullptr || m->service == nullptr) return nullptr;
  *context = m->service_context;
  return m->service;
}

bool evaluated(const ExprNode* node) { return node != nullptr && (node->flags & EXPR_EVALUATED) != 0; }
bool is_null_value(const ExprNode* node) { return node != nullptr && (node->flags & EXPR_NULL) != 0; }

// The column's equality selectivity; for an unknown one of a table below the smallest
// trusted size, 1 / rows. -1.0 when unknown.
double equality_selectivity_or_small(ColumnDef* column, double rows) {
  double s = col_stats_equality_selectivity(column);
  // A known selectivity is kept whatever the table's size. For an unknown one in a table of 40
  // rows, with a minimum of 500, the result is 1 / 40 = 0.025; a table at or above the minimum
  // stays unknown.
  if (s < 0.0 && rows > 0.0 && column->table != nullptr && rows < stats_min_table_rows(column->table->database)) {
    s = 1.0 / rows;
  }
  return s;
}

// The index's share of entries sorting at or below (inclusive) or below the value, with
// NULLs (which sort lowest) left out for a non-NULL value. -1.0 when the index cannot tell.
double index_share(IndexDef* index, ExprNode* value, bool inclusive) {
  if (index == nullptr || index->storage == nullptr || index->table == nullptr) return -1.0;
  TableDef* table = index->table;
  const uint64_t rows = table->storage != nullptr ? table->storage->live_rows.load() : 0;
  // One value is passed, so the position is judged on the leading key column alone, which is why
  // stats_find_column_index matches keys[0].
  ExprNode* values[1] = {value};
  double num = 0.0;
  double den = 0.0;
  // The call also reports a numerator and a denominator; the estimates here need just the share.
  const double share = btree_estimate_position(&index->storage->index, values, 1, inclusive, rows, &num, &den);
  if (share < 0.0) return -1.0;
  return share;
}

}  // namespace

// ---- Cost records --------------------------------------------------------------------------

void plan_cost_copy(PlanCost* target, const PlanCost& source) {
  target->read_time = source.read_time;
  target->write_time = source.write_time;
  target->cpu_time = source.cpu_time;
  target->pages_read = source.pages_read;
  target->pages_written = source.pages_written;
  // Flag bits outside the mask belong to the target and survive the copy; those inside are
  // replaced.
  target->flags = (target->flags & ~PLAN_COST_FLAG_MASK) | (source.flags & PLAN_COST_FLAG_MASK);
}

// Flags are united rather than replaced, so a sort in either part shows in the sum. The float
// fields are added without a cap; stats_join_cost caps its own total afterwards.
void plan_cost_add(PlanCost* target, const PlanCost& source) {
  target->read_time += source.read_time;
  target->write_time += source.write_time;
  target->cpu_time += source.cpu_time;
  target->pages_read += source.pages_read;
  target->pages_written += source.pages_written;
  target->flags |= source.flags & PLAN_COST_FLAG_MASK;
}

// ---- Table and column figures --------------------------------------------------------------

double stats_table_rows(const TableDef* table) {
  if (table == nullptr) return 0.0;
  const double r = cat_table_row_estimate(table);
  // A negative estimate becomes 0.0, and so does a NaN, which fails the comparison. Callers can
  // therefore test for an empty table with a plain rows <= 0.0.
  return r > 0.0 ? r : 0.0;
}

// The share of NULLs, 0.0 when the column forbids them or the service has no answer. An unknown
// share thus counts the full table as non-null rows.
double stats_null_fraction(ColumnDef* column) {
  if (column == nullptr || !column->accepts_null()) return 0.0;
  uint32_t context = 0;
  ColumnStatsService* s = service_of(column, &context);
  const double f = s != nullptr ? s->null_fraction(column, context) : -1.0;
  return f >= 0.0 && f <= 1.0 ? f : 0.0;
}

double stats_non_null_rows(ColumnDef* column) {
  if (column == nullptr) return 0.0;
  return stats_table_rows(column->table) * (1.0 - stats_null_fraction(column));
}

double stats_min_table_rows(Database* db) { return col_stats_link()->min_feedback_rows(db); }

// Estimates how many different value combinations the columns hold by multiplying their distinct
// counts as if they were independent. With 1000 non-null rows, counts of 20 and 30 give 600; a
// further column with 5 would give 3000 and is cut to 1000.
double stats_distinct_combinations(ColumnDef* const* columns, uint32_t count) {
  if (count == 0 || columns == nullptr) return DISTINCT_ESTIMATE_NONE;
  const TableDef* table = nullptr;
  double cap = 0.0;
  double product = 1.0;
  for (uint32_t i = 0; i < count; ++i) {
    ColumnDef* c = columns[i];
    if (c == nullptr) return DISTINCT_ESTIMATE_NONE;
    if (table == nullptr) {
      table = c->table;
      // The first column alone sets the cap, so its NULLs lower the result and those of later
      // columns do not.
      cap = stats_non_null_rows(c);
      if (cap <= 1.0) return cap;
    } else if (c->table != table) {
      return DISTINCT_ESTIMATE_NONE;
    }
    // One unique column already makes the combination unique, so the columns after it are not
    // looked at. An earlier column with unknown counts has ended the loop before this point.
    if (is_unique(c)) return stats_table_rows(c->table);
    uint32_t context = 0;
    ColumnStatsService* s = service_of(c, &context);
    double d = s != nullptr ? s->distinct_values(c, context) : -1.0;
    if (d < 0.0) {
      // Without a histogram the column's equality selectivity still tells its distinct values.
      const double e = col_stats_equality_selectivity(c);
      // An equality selectivity of 0.02 stands for 50 distinct values. A selectivity of zero says
      // nothing about them and counts as unknown.
      d = e > 0.0 ? 1.0 / e : -1.0;
    }
    if (d < 0.0) return DISTINCT_ESTIMATE_NONE;
    product *= d;
    // More columns cannot raise the result above the cap, so the loop stops here and an unknown
    // count in a later column does no harm.
    if (product >= cap) return cap;
  }
  return product;
}

StatsJoinRows stats_join_rows_of(ColumnDef* column) {
  StatsJoinRows r;
  if (column == nullptr) return r;
  // The row estimate is read once and reused for the non-null figure, so the two numbers of one
  // side agree with each other.
  r.rows = stats_table_rows(column->table);
  r.non_null_rows = r.rows * (1.0 - stats_null_fraction(column));
  return r;
}

// ---- Selectivity estimates -----------------------------------------------------------------

void stats_estimate_join(SelEstimate* e, int kind, ColumnDef* left, ColumnDef* right, const StatsJoinRows& l,
                         const StatsJoinRows& r) {
  // Every path of the join estimate clears this usage bit, including the early return for an empty
  // side.
  e->usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
  // NULL matches nothing, so a side without non-null rows yields no pairs. The return skips the
  // complement: <> finds no pairs either. It also keeps a cross product of zero out of the
  // division below.
  if (r.non_null_rows < 1.0 || l.non_null_rows < 1.0) {
    set_estimate(e, 0.0, EST_SOURCE_JOIN | kNoRows);
    return;
  }
  const double cross = l.rows * r.rows;
  // The share that one pair has in the cross product, the smallest useful estimate.
  const double floor = 1.0 / cross;
  const bool lu = left != nullptr && is_unique(left);
  const bool ru = right != nullptr && is_unique(right);
  // A row can meet at most one partner on a unique side, so the other side's non-null rows bound
  // the matches. With a unique left side of 100 rows and 5000 non-null rows on the right, 5000 /
  // 500000 = 0.01; if both are unique, 100 / 500000 = 0.0002.
  if (lu && ru) {
    set_estimate(e, std::min(l.non_null_rows, r.non_null_rows) / cross, EST_SOURCE_JOIN | kNoRows);
  } else if (lu) {
    set_estimate(e, r.non_null_rows / cross, EST_SOURCE_JOIN);
  } else if (ru) {
    set_estimate(e, l.non_null_rows / cross, EST_SOURCE_JOIN);
  } else {
    const double a = left != nullptr ? equality_selectivity_or_small(left, l.rows) : -1.0;
    const double b = right != nullptr ? equality_selectivity_or_small(right, r.rows) : -1.0;
    if (a >= 0.0 && b >= 0.0) {
      // The larger selectivity wins, so the side with fewer distinct values decides: 0.01 and
      // 0.001 give 0.01.
      set_estimate(e, std::max(a, b), EST_SOURCE_JOIN);
      if (e->selectivity > 0.0 && e->selectivity < floor) {
        e->selectivity = floor;
        e->source |= kNoRows;
      }
    } else {
      set_estimate(e, EST_DEFAULT_EQUALITY, EST_SOURCE_FIXED);
      // One unknown side is enough to fall back to the default. One pair replaces it only when the
      // cross product is so small that its share exceeds both default constants; a cross product
      // of a single pair keeps the default.
      if (floor > 0.0 && floor < 1.0 && floor > HIST_DEFAULT_EQUALITY_SELECTIVITY && floor > e->selectivity) {
        set_estimate(e, floor, EST_SOURCE_FIXED | kNoRows);
      }
    }
  }
  clamp_unit(e);
  complement_for_ne(e, kind);
}

// Picks the index whose position estimates can stand in for a histogram: it must have storage and
// the column as its first key. The result points into the table's own index list.
IndexDef* stats_find_column_index(ColumnDef* column, ExprNode* value) {
  if (column == nullptr || !evaluated(value)) return nullptr;
  TableDef* table = column->table;
  if (table == nullptr || !table->has_flag(TDEF_HAS_STORAGE)) return nullptr;
  IndexDef* best = nullptr;
  for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
    if (i->key_count == 0 || i->keys == nullptr || i->keys[0].column != column || i->storage == nullptr) continue;
    if (best == nullptr) {
      best = i;
      continue;
    }
    // An index with neither of these two flags beats one that has either, whatever their widths,
    // so a plain three-column index wins over a one-column foreign key index. Among equals the one
    // with fewer keys wins, and on a tie the first in the list stays.
    const bool i_plain = (i->flags & (IDX_OLD_FORMAT | IDX_FOREIGN_KEY)) == 0;
    const bool b_plain = (best->flags & (IDX_OLD_FORMAT | IDX_FOREIGN_KEY)) == 0;
    if (i_plain != b_plain) {
      if (i_plain) best = i;
    } else if (i->key_count < best->key_count) {
      best = i;
    }
  }
  return best;
}

// On entry e->source holds the sources the caller permits; on return it names the one used. When
// fitted is given it replaces value in the histogram and index lookups, while value still decides
// whether the comparison is with NULL and whether it is known.
void stats_estimate_equality(ColumnDef* column, ExprNode* value, ExprNode* fitted, int kind, SelEstimate* e) {
  const uint16_t mask = e->source;
  if (column == nullptr) {
    set_estimate(e, EST_DEFAULT_NARROW, EST_SOURCE_FIXED);
    e->usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
    return;
  }
  const double rows = stats_table_rows(column->table);
  // With no non-null rows neither = nor <> a real value can match, so zero is returned without the
  // complement. A NULL value goes on, since the column's NULLs may be what is counted.
  if (stats_non_null_rows(column) < 1.0 && !is_null_value(value)) {
    set_estimate(e, 0.0, kNoRows);
    return;
  }
  // 1. A comparison with another column is a join.
  if ((mask & EST_SOURCE_JOIN) != 0 && value != nullptr && (value->flags & EXPR_COLUMN_REF) != 0) {
    // The lookup function is optional. When it is absent or finds no column, the comparison is
    // handled below like one with an unknown value.
    const ColumnHistogramOps* ops = stats_histogram_ops();
    ColumnDef* other =
        ops->column_of != nullptr && column->table != nullptr ? ops->column_of(column->table->database, value) : nullptr;
    if (other != nullptr) {
      stats_estimate_join(e, kind, column, other, stats_join_rows_of(column), stats_join_rows_of(other));
      return;
    }
  }
  // 2. A unique column keeps one row per value.
  if ((mask & EST_SOURCE_KEY) != 0 && is_unique(column) && rows > 0.0) {
    // Here the estimate is one row by definition, so no statistics are read. For <> on 1000 rows
    // the result is 0.999.
    set_estimate(e, 1.0 / rows, EST_SOURCE_KEY | kNoRows);
    e->usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
    complement_for_ne(e, kind);
    return;
  }
  // 3. The key estimate.
  double c = -1.0;
  // Only a comparison with NULL gets here without rows, because other values returned at the check
  // for non-null rows. The zero also avoids dividing by the row count.
  if (rows <= 0.0) {
    c = 0.0;
  } else if (is_unique(column)) {
    c = 1.0 / rows;
  } else {
    c = equality_selectivity_or_small(column, rows);
  }
  // 4. Histogram, then index statistics, for a value known now.
  ExprNode* v = fitted != nullptr ? fitted : value;
  if ((c < 0.0 || evaluated(value)) && evaluated(v) && is_null_value(v) == is_null_value(value)) {
    uint32_t context = 0;
    ColumnStatsService* s = service_of(column, &context);
    if ((mask & EST_SOURCE_HISTOGRAM) != 0 && s != nullptr) {
      // The service works on a copy, so a refusal leaves the caller's estimate as it was for the
      // next source.
      SelEstimate h = *e;
      h.source = EST_SOURCE_HISTOGRAM;
      // The lookup is made for = even when kind is <>; the complement after the one-row rule turns
      // the result round.
      if (s->estimate_comparison(column, CMP_KIND_EQ, v, &h, context) && h.selectivity >= 0.0) {
        set_estimate(e, h.selectivity, EST_SOURCE_HISTOGRAM);
        clamp_unit(e);
        raise_to_one_row(e, rows);
        complement_for_ne(e, kind);
        return;
      }
    }
    if ((mask & EST_SOURCE_INDEX) != 0) {
      if (IndexDef* index = stats_find_column_index(column, v)) {
        double share;
        if (is_null_value(v)) {
          // NULLs sort lowest, so the share at or below NULL is the share of NULLs themselves.
          share = index_share(index, v, true);
        } else {
          // Equal entries lie between the two positions: 0.42 at or below the value and 0.40 below
          // it leave 0.02. Both are separate estimates and may cross, hence the floor at zero. One
          // unknown position makes the share unknown.
          const double at_or_below = index_share(index, v, true);
          const double below = index_share(index, v, false);
          share = at_or_below >= 0.0 && below >= 0.0 ? std::max(0.0, at_or_below - below) : -1.0;
        }
        if (share >= 0.0) {
          set_estimate(e, share, EST_SOURCE_INDEX);
          clamp_unit(e);
          // Passed on before the one-row rule and the complement, so the service gets the measured
          // share for = and not an adjusted figure or that of <>. An index can answer without a
          // service, so the pointer is tested again.
          if (s != nullptr) s->record_comparison(column, CMP_KIND_EQ, v, nullptr, e->selectivity, false, context);
          raise_to_one_row(e, rows);
          complement_for_ne(e, kind);
          return;
        }
      }
    }
  }
  // 5. The key estimate, or the default.
  if (c >= 0.0) {
    set_estimate(e, c, EST_SOURCE_KEY);
  } else {
    set_estimate(e, EST_DEFAULT_EQUALITY, EST_SOURCE_FIXED);
    // A table of 5 rows cannot hold less than 0.2 for a matching value, so a smaller default is
    // lifted to that.
    raise_to_one_row(e, rows);
  }
  clamp_unit(e);
  complement_for_ne(e, kind);
}

// Estimates <, <=, > and >=. The default is stored first and a source replaces it only when it has
// an answer, so an unevaluated or NULL value simply keeps the default.
void stats_estimate_comparison(ColumnDef* column, ExprNode* value, int kind, SelEstimate* e) {
  const uint16_t mask = e->source;
  if (column == nullptr) {
    set_estimate(e, EST_DEFAULT_NARROW, EST_SOURCE_FIXED);
    e->usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
    return;
  }
  set_estimate(e, EST_DEFAULT_RANGE, EST_SOURCE_FIXED);
  if (stats_non_null_rows(column) < 1.0) {
    set_estimate(e, 0.0, kNoRows);
    return;
  }
  const double rows = stats_table_rows(column->table);
  if (evaluated(value) && !is_null_value(value)) {
    uint32_t context = 0;
    ColumnStatsService* s = service_of(column, &context);
    bool done = false;
    if ((mask & EST_SOURCE_HISTOGRAM) != 0 && s != nullptr) {
      // A copy again: a failed histogram lookup must not disturb the default already stored.
      SelEstimate h = *e;
      h.source = EST_SOURCE_HISTOGRAM;
      if (s->estimate_comparison(column, kind, value, &h, context) && h.selectivity >= 0.0) {
        set_estimate(e, h.selectivity, EST_SOURCE_HISTOGRAM);
        done = true;
      }
    }
    if (!done && (mask & EST_SOURCE_INDEX) != 0) {
      if (IndexDef* index = stats_find_column_index(column, value)) {
        // At or below, inclusive for > and <=; > and >= take the complement.
        const bool inclusive = kind == CMP_KIND_GT || kind == CMP_KIND_LE;
        // Stays zero for a column that forbids NULL, so the complement below then reduces to 1 -
        // share.
        double null_share = 0.0;
        double share = index_share(index, value, inclusive);
        if (share >= 0.0 && column->accepts_null()) {
          // The NULLs sort below every value: they are no part of either side.
          ExprNode null_key{};
          // The key is an evaluated NULL of the compared value's type, built here just to find
          // where the index's NULLs end.
          null_key.type = value->type;
          null_key.flags = EXPR_NULL | EXPR_EVALUATED;
          // An index that cannot place NULL returns -1.0; the floor turns that into no NULLs
          // instead of adding to the share.
          null_share = std::max(0.0, index_share(index, &null_key, true));
          share = std::max(0.0, share - null_share);
        }
        if (share >= 0.0) {
          const bool upper = kind == CMP_KIND_GT || kind == CMP_KIND_GE;
          // With 0.1 of the entries NULL and a position of 0.4, the lower side is 0.3 and the
          // upper side 1 - 0.1 - 0.3 = 0.6. Without the null share in the subtraction, > would
          // count the NULLs as matches.
          set_estimate(e, upper ? std::max(0.0, 1.0 - null_share - share) : share, EST_SOURCE_INDEX);
          done = true;
        }
      }
    }
    // Last resort when neither the comparison histogram nor an index answered: the service's more
    // general estimate. If it declines too, the default stands.
    if (!done && (mask & EST_SOURCE_HISTOGRAM) != 0 && s != nullptr) {
      double fraction = -1.0;
      uint32_t sources = 0;
      if (s->estimate(column, value, kind, &fraction, &sources, context) && fraction >= 0.0) {
        set_estimate(e, fraction, EST_SOURCE_HISTOGRAM);
      }
    }
  }
  clamp_unit(e);
  raise_to_one_row(e, rows);
}

// Estimates both bounds as one range rather than as two independent predicates. Sources are tried
// as histogram, then index, then the default, with the one-row rule applied to whichever answers.
void stats_estimate_between(ColumnDef* column, ExprNode* low, ExprNode* high, bool low_strict, bool high_strict,
                            SelEstimate* e) {
  const uint16_t mask = e->source;
  set_estimate(e, EST_DEFAULT_NARROW, EST_SOURCE_FIXED);
  if (column == nullptr) {
    e->usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
    return;
  }
  if (stats_non_null_rows(column) < 1.0) {
    set_estimate(e, 0.0, kNoRows);
    return;
  }
  const double rows = stats_table_rows(column->table);
  uint32_t context = 0;
  ColumnStatsService* s = service_of(column, &context);
  // The bounds go to the service as they are, evaluated or not. The index path below needs both to
  // be evaluated and non-null, because it has to search for them.
  if ((mask & EST_SOURCE_HISTOGRAM) != 0 && s != nullptr) {
    SelEstimate h = *e;
    h.source = EST_SOURCE_HISTOGRAM;
    if (s->estimate_between(column, low, low_strict, high, high_strict, &h, context) && h.selectivity >= 0.0) {
      set_estimate(e, h.selectivity, EST_SOURCE_HISTOGRAM);
      clamp_unit(e);
      raise_to_one_row(e, rows);
      return;
    }
  }
  if ((mask & EST_SOURCE_INDEX) != 0 && evaluated(low) && evaluated(high) && !is_null_value(low) &&
      !is_null_value(high)) {
    if (IndexDef* index = stats_find_column_index(column, low)) {
      // Rows up to the high bound minus the rows below the low bound.
      const double upto = index_share(index, high, !high_strict);
      // A strict low bound excludes rows equal to it, so they must be counted here as lying under
      // the range. For 10 to 20 with both ends included, 0.5 at or below 20 minus 0.2 below 10
      // leaves 0.3. NULL entries counted in both positions cancel out.
      const double under = index_share(index, low, low_strict);
      if (upto >= 0.0 && under >= 0.0) {
        // Bounds in reverse order, such as 20 to 10, give a negative difference, which becomes an
        // empty range.
        set_estimate(e, std::max(0.0, upto - under), EST_SOURCE_INDEX);
        clamp_unit(e);
        raise_to_one_row(e, rows);
        return;
      }
    }
  }
  if (rows > 0.0) {
    const double one = 1.0 / rows;
    // With 4 rows a default under 0.25 becomes 0.25. A one-row table has a share of exactly 1.0
    // and is left to the one-row rule below.
    if (one > 0.0 && one < 1.0 && one > e->selectivity) set_estimate(e, one, EST_SOURCE_FIXED | kNoRows);
  }
  raise_to_one_row(e, rows);
}

// Unlike its neighbours this ignores the source mask it is given: it asks the service first and
// otherwise estimates an equality with the value.
void stats_estimate_is_null(ColumnDef* column, ExprNode* value, SelEstimate* e) {
  set_estimate(e, EST_DEFAULT_NARROW, EST_SOURCE_FIXED);
  if (column == nullptr) return;
  if (!column->accepts_null()) {
    // The column's definition settles the answer, so zero is exact and no statistics are needed.
    set_estimate(e, 0.0, EST_SOURCE_KEY);
    e->usage &= ~PRED_USAGE_SEARCH_ARGUMENT;
    return;
  }
  const double rows = stats_table_rows(column->table);
  uint32_t context = 0;
  ColumnStatsService* s = service_of(column, &context);
  if (rows >= 1.0 && s != nullptr) {
    SelEstimate h = *e;
    h.source = EST_SOURCE_HISTOGRAM;
    if (s->estimate_is_null(column, &h, context) && h.selectivity >= 0.0) {
      // The one-row minimum that follows also lifts an estimate of exactly zero, which
      // raise_to_one_row would keep: with 200 rows, 0.0 becomes 0.005.
      set_estimate(e, std::min(1.0, h.selectivity), EST_SOURCE_HISTOGRAM);
      // A column that accepts NULL may hold one any time: never below one row.
      if (e->selectivity < 1.0 / rows) set_estimate(e, 1.0 / rows, EST_SOURCE_HISTOGRAM | kNoRows);
      return;
    }
  }
  SelEstimate q = *e;
  // All four sources are permitted here, since the field acts as the mask for the call. Working on
  // a copy means that usage bits cleared by the call are not carried back; just selectivity and
  // source are.
  q.source = EST_SOURCE_JOIN | EST_SOURCE_KEY | EST_SOURCE_HISTOGRAM | EST_SOURCE_INDEX;
  stats_estimate_equality(column, value, value, CMP_KIND_EQ, &q);
  set_estimate(e, q.selectivity, q.source);
}

void stats_estimate_pattern(ColumnDef* column, ExprNode* pattern, SelEstimate* e) {
  // The statistics keep no pattern estimates (histograms order values, not their text): a
  // column with an evaluated pattern gets the pattern default as well.
  (void)pattern;
  (void)column;
  set_estimate(e, EST_DEFAULT_PATTERN, EST_SOURCE_FIXED);
}

// ---- Source texts --------------------------------------------------------------------------

namespace {

// The position in the array is the source code itself, so 4 reads "key", 8 "column statistics" and
// 16 "index", with mixed codes between them reading "combined". Inserting or moving an entry would
// mislabel those after it.
const char* const kSourceTexts[] = {
    "none",        "default",           "join",          "combined", "key",      "combined", "combined",
    "combined",    "column statistics", "combined",      "combined", "combined", "combined", "combined",
    "combined",    "combined",          "index",         "combined", "combined", "combined", "combined",
    "combined",    "combined",          "combined",      "combined", "combined", "combined", "combined",
    "combined",    "combined",          "combined",      "not estimated", "user estimate",
};
// The same codes with the one-row flag set. The list ends at 8; the index code lies beyond it and
// is handled in stat_estimate_source_text.
const char* const kRaisedTexts[] = {
    "no rows",         "default, at least one row", "join, at least one row", "combined, at least one row",
    "key, one row",    "combined, at least one row", "combined, at least one row", "combined, at least one row",
    "column statistics, at least one row",
};
constexpr uint32_t kSourceTextCount = sizeof kSourceTexts / sizeof kSourceTexts[0];
constexpr uint32_t kRaisedTextCount = sizeof kRaisedTexts / sizeof kRaisedTexts[0];

}  // namespace

const char* stat_estimate_source_text(uint32_t source) {
  // The flag is removed first so that both tables can be indexed by the bare code. Code 0 reads
  // "none" without the flag and "no rows" with it.
  const uint32_t code = source & ~uint32_t{EST_SOURCE_NO_ROWS};
  if ((source & EST_SOURCE_NO_ROWS) == 0) {
    if (code < kSourceTextCount) return kSourceTexts[code];
    return code == EST_SOURCE_TRUTH_DEFAULT ? "default of a truth test" : "combined";
  }
  if (code < kRaisedTextCount) return kRaisedTexts[code];
  if (code == EST_SOURCE_INDEX) return "index, at least one row";
  return "combined, at least one row";
}

// ---- Conjunctions --------------------------------------------------------------------------

namespace {

// What the equality predicates on one column contribute to a conjunction. A slot is empty, blocked
// or holding an estimate; the neutral 1.0 leaves a product unchanged in the first two states.
struct Slot {
  double selectivity = 1.0;
  uint16_t source = EST_SOURCE_NOT_ESTIMATED;  // empty
};

bool slot_holds(const Slot& s) { return s.source != EST_SOURCE_NOT_ESTIMATED && s.source != EST_SLOT_BLOCKED; }

// Sources that outrank the others when two equalities on the same column compete for its slot.
constexpr uint16_t kStrongSources = EST_SOURCE_HISTOGRAM | EST_SOURCE_INDEX | EST_SOURCE_USER;

bool takes_part(PredicateNode* p) { return p != nullptr && (p->state_flags & PRED_STATE_MARK) != 0; }

// Counts the predicate; false when it was counted before and is not to be counted again.
bool count_predicate(PredicateNode* p, bool recount) {
  // The mark is set in either case and stays on the predicate, so a later conjunction over the
  // same predicates does not apply their selectivity twice unless it asks for a recount.
  const bool before = (p->state_flags & PRED_STATE_COUNTED) != 0;
  p->state_flags |= PRED_STATE_COUNTED;
  return !before || recount;
}

// Whether every key column of the index has a slot holding a predicate.
bool keys_all_held(const IndexDef* index, const Slot* slots, uint32_t slot_count) {
  // An index without keys would pass the loop untested and count as fully bound.
  if (index->key_count == 0 || index->keys == nullptr) return false;
  for (uint32_t k = 0; k < index->key_count; ++k) {
    const ColumnDef* c = index->keys[k].column;
    if (c == nullptr || c->column_number >= slot_count || !slot_holds(slots[c->column_number])) return false;
  }
  return true;
}

// Call this only after keys_all_held returned true for the index: it uses the key columns and
// their numbers without checking them.
void empty_key_slots(const IndexDef* index, Slot* slots) {
  for (uint32_t k = 0; k < index->key_count; ++k) slots[index->keys[k].column->column_number] = Slot{};
}

}  // namespace

// Combines the marked predicates by multiplying their selectivities. Equalities on the member's
// own columns first go into one slot per column, so duplicates count once and a fully bound
// multi-column key can replace the product of its columns.
double stats_conjunction_selectivity(PredicateNode* const* predicates, uint32_t count, StatsConjunctionMember* member,
                                     bool recount) {
  if (predicates == nullptr || count == 0) return 1.0;
  TableDef* table = member != nullptr ? member->stored_table() : nullptr;
  const int64_t stored_rows = table != nullptr ? cat_table_row_count(table) : 0;
  // Without a stored table the result is the plain product. For an empty table it is zero, but the
  // loop still runs because it marks the predicates as counted.
  if (table == nullptr || stored_rows <= 0) {
    double product = 1.0;
    for (uint32_t i = 0; i < count; ++i) {
      PredicateNode* p = predicates[i];
      if (!takes_part(p)) continue;
      if (count_predicate(p, recount)) product *= p->estimate.selectivity;
    }
    return table != nullptr ? 0.0 : product;
  }
  // One slot per column number (numbers start at 1).
  uint32_t slot_count = 1;
  // One more than the highest column number, so that number is itself a valid index. Gaps in the
  // numbering leave slots that stay empty.
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) slot_count = std::max(slot_count, c->column_number + 1);
  Slot small[64];
  // Tables with up to 64 slots need no allocation. A larger array must be freed on both ways out,
  // the early return for an empty referenced table and the end.
  Slot* slots = slot_count <= 64 ? small : new Slot[slot_count];
  for (uint32_t i = 0; i < slot_count; ++i) slots[i] = Slot{};
  double product = 1.0;
  for (uint32_t i = 0; i < count; ++i) {
    PredicateNode* p = predicates[i];
    if (!takes_part(p)) continue;
    ColumnDef* c = p->kind() == PRED_KIND_COMPARISON && static_cast<CmpPred*>(p)->compare_kind == CMP_KIND_EQ
                       ? member->equality_column(p)
                       : nullptr;
    if (c == nullptr || c->table != table || c->column_number >= slot_count) {
      // Ranges, <> and equalities on other tables have no slot and enter the product directly.
      if (count_predicate(p, recount)) product *= p->estimate.selectivity;
      continue;
    }
    Slot& s = slots[c->column_number];
    if (!count_predicate(p, recount)) {
      // An equality counted earlier has already had its effect, so the column is shut: it adds no
      // factor, later equalities on it are ignored, and it cannot help to complete a key.
      s.source = EST_SLOT_BLOCKED;
      s.selectivity = 1.0;
      continue;
    }
    const uint16_t source = p->estimate.source;
    bool take;
    // An empty slot or a plain default gives way to whatever comes next; a strong source stays,
    // and a weak one yields to a strong one. A key estimate of 0.01 followed by a histogram
    // estimate of 0.2 leaves 0.2, and the reverse order does too.
    if (s.source == EST_SOURCE_NOT_ESTIMATED || s.source == EST_SOURCE_FIXED) {
      take = true;
    } else if (s.source == EST_SLOT_BLOCKED || (s.source & kStrongSources) != 0) {
      take = false;
    } else {
      take = (source & kStrongSources) != 0;
    }
    if (take) {
      s.selectivity = p->estimate.selectivity;
      // A predicate without an estimate is stored as a default, because its own source value is
      // the mark of an empty slot and its selectivity would be dropped.
      s.source = source == EST_SOURCE_NOT_ESTIMATED ? EST_SOURCE_FIXED : source;
    }
  }
  const double rows = static_cast<double>(stored_rows);
  // A multi-column primary key bound on every column keeps one row.
  IndexDef* primary = cat_table_primary_index(table);
  // Single-column keys are left to their slot, whose estimate already describes that one column.
  if (primary != nullptr && primary->key_count > 1 && keys_all_held(primary, slots, slot_count)) {
    // Independent factors can miss the key's meaning: with 10000 rows, 0.01 and 0.05 would predict
    // 5 rows, while the bound key allows one, or 0.0001. Emptying the slots keeps the column
    // factors from being applied on top.
    product *= 1.0 / rows;
    empty_key_slots(primary, slots);
  }
  // Multi-column foreign keys bound on every column: one row of the referenced table each,
  // the widest first.
  for (;;) {
    // Each round empties the slots of the index it used, so that index no longer qualifies and the
    // loop ends. A narrower foreign key sharing one of those columns drops out as well, which is
    // why the widest goes first.
    IndexDef* best = nullptr;
    for (IndexDef* i = table->indexes; i != nullptr; i = i->next) {
      if ((i->flags & IDX_FOREIGN_KEY) == 0 || i->key_count < 2 || !keys_all_held(i, slots, slot_count)) continue;
      if (best == nullptr || i->key_count > best->key_count) best = i;
    }
    if (best == nullptr) break;
    TableDef* referenced = cat_fk_referenced_table(best);
    const double referenced_rows = referenced != nullptr ? static_cast<double>(cat_table_row_count(referenced)) : -1.0;
    // The reference is given back right after the row count has been read; the table must not be
    // used below this line.
    if (referenced != nullptr) referenced->release();
    // A foreign key into an empty table can have no matching rows, so the whole conjunction is
    // empty.
    if (referenced_rows >= 0.0 && referenced_rows < 1.0) {
      if (slots != small) delete[] slots;
      return 0.0;
    }
    // With 500 referenced rows the bound key contributes 1 / 500 = 0.002 in place of its columns'
    // own factors.
    if (referenced_rows >= 1.0) product *= 1.0 / referenced_rows;
    empty_key_slots(best, slots);
  }
  for (uint32_t i = 0; i < slot_count; ++i) {
    if (slot_holds(slots[i])) product *= slots[i].selectivity;
  }
  if (slots != small) delete[] slots;
  return product;
}

// ---- Costs ---------------------------------------------------------------------------------

namespace {

double block_size(Database* db) {
  // A missing database or a shift of 0 gives 12, that is pages of 4096 bytes, so the result is a
  // usable divisor.
  const uint32_t shift = db != nullptr ? db->page_shift : 12;
  return static_cast<double>(uint32_t{1} << (shift != 0 ? shift : 12));
}

double first_cost(Database* db, uint32_t file, double pages) {
  if (db == nullptr) return 0.0;
  return static_cast<double>(disk_model_read_cost(db, file, static_cast<float>(pages)));
}
double second_cost(Database* db, uint32_t file, double pages) {
  if (db == nullptr) return 0.0;
  return static_cast<double>(disk_model_read_cost2(db, file, static_cast<float>(pages)));
}

double pages_per_64k(Database* db) {
  StatisticsManager* m = stats_manager_of(db);
  // The manager's figure is used when it is positive; otherwise it follows from the page size, for
  // example 8 with pages of 8192 bytes.
  if (m != nullptr && m->pages_per_64k > 0.0f) return m->pages_per_64k;
  return 65536.0 / block_size(db);
}

// Pages for rows of one assumed width, used where sorts and hash joins do not know the real one.
// Rounding up charges a partly filled page in full.
double pages_of(Database* db, double rows) { return std::ceil(rows * STATS_ROW_SIZE_FACTOR / block_size(db)); }

// Casting a double beyond the float range is undefined in C++, so large values stop at FLT_MAX. A
// NaN passes through.
float to_float(double v) { return v >= static_cast<double>(FLT_MAX) ? FLT_MAX : static_cast<float>(v); }

void add(float* field, double v) { *field = to_float(static_cast<double>(*field) + v); }
void scale(float* field, double m) { *field = to_float(static_cast<double>(*field) * m); }

bool table_has_row_order(const TableDef* table) {
  return table != nullptr && table->storage != nullptr && table->storage->page_bitmap != nullptr;
}

}  // namespace

// 1000 rows of 100 bytes on pages of 4096 bytes need 24.4 pages, so 25.
double stats_pages_for_rows(Database* db, double rows, double width) {
  if (rows <= 0.0 || width <= 0.0) return 0.0;
  return std::ceil(rows * width / block_size(db));
}

// Expected physical reads for n page requests against an object of t pages, with b buffers and c
// pages already in memory. The first test also covers t = 0, which would otherwise be a divisor.
double stats_buffered_page_reads(double n, double c, double t, double b, bool all_cached) {
  if (c >= t) return 0.0;
  const double m = std::min(t, n);
  // If the pages touched fit the buffers, each is read once, less the share already cached: n =
  // 50, c = 20, t = 100, b = 60 gives 50 - 10 = 40.
  if (m <= b) return m - m * c / t;
  const double l = all_cached ? m : std::max(b - c, 0.0);
  // Otherwise repeated requests miss in proportion to the part that does not fit. For n = 1000, c
  // = 0, t = 100, b = 60 and all_cached set, 100 first reads plus 900 * 0.4 make 460. Here t
  // exceeds b, so the factor is positive.
  return l + (n - m) * (t - b) / t;
}

double stats_relative_read_cost(Database* db, uint32_t file_number, uint32_t band) {
  const double base = first_cost(db, file_number, 0.0);
  const double ratio = base > 0.0 ? first_cost(db, file_number, band) / base : 0.0;
  // A base cost of zero, as without a database, gives a ratio of 0.0 and so also ends at the floor
  // constant.
  return ratio < 1.0 ? STATS_RELATIVE_READ_FLOOR : ratio;
}

// Adds the cost of an external merge sort to what is already in the record, so callers clear or
// fill it first. The input is read from the given file; runs and merges go through the temporary
// file.
void stats_sort_cost(Database* db, PlanCost* cost, uint32_t file_number, double rows, double buffers) {
  if (rows <= 0.0) return;
  // Fewer than four buffers leave no merge fan-in of two: the passes would be unbounded.
  const double k = std::max(buffers, 4.0);
  const double pages = pages_of(db, rows);
  const double runs = std::max(1.0, pages / (k - 1.0));
  // One buffer fewer than k forms the runs and two fewer merge them. 1000 pages with k = 10 make
  // about 111 runs, and log 111 / log 8 = 2.27 gives 3 passes. Input that fits one run has a
  // logarithm of zero and needs none.
  const double passes = std::ceil(std::log(runs) / std::log(k - 2.0));
  // Reading the input and writing the runs.
  add(&cost->pages_read, pages);
  add(&cost->read_time, pages * first_cost(db, file_number, 1.0));
  add(&cost->pages_written, pages);
  add(&cost->write_time, pages * second_cost(db, TEMP_FILE_NUMBER, 1.0));
  if (passes > 0.0) {
    // Each pass moves the full volume once in both directions. In the example above that is 3000
    // pages, for a total of 5000 read and 5000 written with the first and final steps.
    const double x = passes * pages;
    add(&cost->pages_read, x);
    add(&cost->read_time, x * first_cost(db, TEMP_FILE_NUMBER, 2.0 * pages));
    add(&cost->pages_written, x);
    add(&cost->write_time, x * second_cost(db, TEMP_FILE_NUMBER, 2.0 * pages));
  }
  // The final merge.
  const double band = pages * STATS_SORT_FINAL_MERGE_BAND;
  add(&cost->pages_read, pages);
  add(&cost->read_time, pages * first_cost(db, TEMP_FILE_NUMBER, band));
  add(&cost->pages_written, pages);
  add(&cost->write_time, pages * second_cost(db, TEMP_FILE_NUMBER, band));
  // The work per row grows with the passes: three passes cost 470 units a row, none 170.
  add(&cost->cpu_time, (100.0 * std::max(passes, 0.0) + 170.0) * rows);
}

// Prices one full read of the table and replaces what the record held. For a null table the record
// is left cleared.
void stats_scan_cost(TableDef* table, PlanCost* cost, const StatsScanNode* node) {
  plan_cost_clear(cost);
  if (table == nullptr) return;
  Database* db = table->database;
  const double pages = cat_table_page_estimate(table);
  const double rows = stats_table_rows(table);
  cost->pages_read = to_float(pages);
  cost->read_time = to_float(pages * first_cost(db, table->file_number, 1.0));
  double cpu = rows * STATS_ROW_CPU_FACTOR;
  // A surcharge per row for these two kinds of scan; it changes the processor time but not the
  // pages.
  if (node != nullptr && (node->statement_count >= 3 || node->access_kind == 3)) cpu += rows * STATS_ROW_SIZE_FACTOR;
  cost->cpu_time = to_float(cpu);
}

// Describes what the inner side of a join reads, for stats_join_cost. The table flag is set only
// when no index is used, and that flag is what makes the join weight its read times by the disk
// model.
StatsAccessInfo stats_access_info_for_table(TableDef* table, IndexDef* index, float table_pages, float index_pages,
                                            bool index_stats_table_pages) {
  StatsAccessInfo info;
  if (table == nullptr) return info;
  info.flags = STATS_ACCESS_STORED;
  if (index == nullptr) {
    info.flags |= STATS_ACCESS_TABLE;
    info.pages = table_pages;
    info.file = table->file_number;
    if (table_has_row_order(table)) info.flags |= STATS_ACCESS_ROW_ORDER;
  } else {
    info.file = index->file_number;
    info.pages = index_stats_table_pages ? table_pages : index_pages;
  }
  return info;
}

// Starts from one run of the inner side, then repeats it or adds sort or hash work depending on
// the code, and adds the outer cost and the result rows last. An unlisted code keeps a single
// inner run.
void stats_join_cost(Database* db, const StatsJoinCostInput& in, PlanCost* c, bool* outer_is_build) {
  if (outer_is_build != nullptr) *outer_is_build = false;
  plan_cost_clear(c);
  plan_cost_copy(c, in.inner_cost);
  const int code = in.code;
  const double o = in.outer_rows;
  const double a = in.inner_rows;
  const double b = in.buffers;
  bool page_limit_applies = false;
  double test_pages = 0.0;
  switch (code) {
    case 1: case 5: case 6: case 10: case 2: case 7: {
      // Without outer rows the inner side does not run at all; the outer cost is still added at
      // the end.
      if (o == 0.0) {
        plan_cost_clear(c);
        break;
      }
      double m = o > 1.0 ? o : 1.0;
      // m is the number of inner runs. Codes 2 and 7 share a run among several outer rows: 1000
      // rows with a factor of 50 need 20 runs, and a factor at or above the row count needs one.
      if (code == 2 || code == 7) m = in.keyed_factor < o ? o / std::max(in.keyed_factor, 1.0) : 1.0;
      // Done before buffering lowers m, because pages found in memory still cost processor time on
      // each run.
      scale(&c->cpu_time, m);
      if ((in.access.flags & STATS_ACCESS_STORED) != 0 && c->pages_read > 0.0f) {
        const double pages = c->pages_read;
        // Compares the pages requested over the runs with those expected to reach the disk. An
        // inner side of 10 pages run 100 times asks for 1000, but with 50 buffers and 10 pages in
        // total it reads 10, so m drops to 1.
        const double p = pages * m;
        const double r = stats_buffered_page_reads(p, 0.0, in.access.pages, b, true);
        if (r < p) m = r / pages;
        scale(&c->pages_read, m);
        scale(&c->pages_written, m);
        if ((code == 1 || code == 2 || code == 6) && (in.access.flags & STATS_ACCESS_TABLE) != 0) {
          // Kept within the unsigned 32-bit range, because the cast below is undefined outside it.
          const double band = std::min(std::max(static_cast<double>(in.access.pages), 0.0), 4294967295.0);
          // The page counts have been scaled by now, so these weights raise the read and write
          // times alone.
          m *= stats_relative_read_cost(db, in.access.file, static_cast<uint32_t>(band));
          if ((in.access.flags & STATS_ACCESS_ROW_ORDER) == 0) m *= pages_per_64k(db);
        }
      } else {
        scale(&c->pages_read, m);
        scale(&c->pages_written, m);
      }
      scale(&c->read_time, m);
      scale(&c->write_time, m);
      if (code == 5) {
        scale(&c->read_time, STATS_CODE5_FACTOR);
        scale(&c->write_time, STATS_CODE5_FACTOR);
        scale(&c->cpu_time, STATS_CODE5_FACTOR);
      } else if (code == 2 || code == 7) {
        add(&c->cpu_time, o * STATS_KEYED_ROW_FACTOR);
      }
      break;
    }
    case 3: case 8: case 11: {
      c->flags |= PLAN_COST_SORTS | PLAN_COST_MERGE_JOIN;
      // These stay zero for a side that already has its order, so the page limit below sees just
      // the sides that are sorted.
      double pi = 0.0;
      double po = 0.0;
      if (in.inner_ordering) {
        pi = pages_of(db, a);
        // Each sort gets half the buffers, even when only one side needs sorting.
        stats_sort_cost(db, c, in.access.file, a, b / 2.0);
      }
      if (in.outer_ordering) {
        po = pages_of(db, o);
        stats_sort_cost(db, c, TEMP_FILE_NUMBER, o, b / 2.0);
      }
      add(&c->cpu_time, (a + o) * STATS_ROW_CPU_FACTOR);
      test_pages = 2.0 * (pi + po);
      page_limit_applies = true;
      break;
    }
    case 4: case 9: {
      c->flags |= PLAN_COST_SORTS;
      double build = a;
      double probe = o;
      // Code 4 builds on the smaller side, and on the outer one when both are equal; code 9 builds
      // on the inner side. The caller learns the choice through outer_is_build.
      if (code == 4 && o <= a) {
        build = o;
        probe = a;
        if (outer_is_build != nullptr) *outer_is_build = true;
      }
      const double pb = pages_of(db, build);
      const double pp = pages_of(db, probe);
      // Spilling starts when the build side leaves no buffer free. With 100 buffers and a build of
      // 150 pages, 50 are written and read back; a probe of 300 pages then spills 200. While the
      // build side fits, the probe adds no pages whatever its size.
      if (pb > b - 1.0) {
        const double e = std::max(pb - b, 0.0);
        add(&c->pages_written, e);
        add(&c->write_time, e * second_cost(db, TEMP_FILE_NUMBER, 2.0 * pb));
        add(&c->pages_read, e);
        add(&c->read_time, e * first_cost(db, TEMP_FILE_NUMBER, 2.0 * pb));
        if (pp > b) {
          const double ep = pp - b;
          add(&c->pages_written, ep);
          add(&c->write_time, ep * second_cost(db, TEMP_FILE_NUMBER, 2.0 * pp));
          add(&c->pages_read, ep);
          add(&c->read_time, ep * first_cost(db, TEMP_FILE_NUMBER, 2.0 * pp));
        }
        add(&c->cpu_time, (build + probe) * STATS_ROW_SIZE_FACTOR);
      }
      add(&c->cpu_time, (build + probe) * STATS_HASH_ROW_FACTOR);
      double pe = 0.0;
      if (in.result_rows > 0.0) {
        // The result is priced as written to the temporary file and read back once.
        pe = pages_of(db, in.result_rows);
        add(&c->pages_written, pe);
        add(&c->write_time, pe * second_cost(db, TEMP_FILE_NUMBER, 1.0));
        add(&c->pages_read, pe);
        add(&c->read_time, pe * first_cost(db, TEMP_FILE_NUMBER, 1.0));
      }
      test_pages = pb + pp + pe;
      page_limit_applies = true;
      break;
    }
    default:
      break;
  }
  // Prices the plan out instead of rejecting it, so the caller still gets a comparable record.
  // Later additions cannot bring the value back down.
  if (page_limit_applies && test_pages > STATS_JOIN_PAGE_LIMIT) c->cpu_time = FLT_MAX;
  plan_cost_add(c, in.outer_cost);
  add(&c->cpu_time, in.result_rows * STATS_ROW_CPU_FACTOR);
  // Sums past the largest float stay the largest float: an infinity would compare equal to
  // every other priced-out plan's and poison the budget's ratios.
  for (float* f : {&c->read_time, &c->write_time, &c->cpu_time, &c->pages_read, &c->pages_written}) {
    // The negated test catches a NaN as well as an infinity, since both fail the comparison. It is
    // needed because plan_cost_add sums floats without a cap.
    if (!(*f <= FLT_MAX)) *f = FLT_MAX;
  }
}

double stats_keyed_join_factor(ColumnDef* const* columns, uint32_t count, bool walk_complete) {
  if (!walk_complete || count == 0) return 1.0;
  const double x = stats_distinct_combinations(columns, count);
  // The fewer combinations the key columns have, the larger the factor. An incomplete walk, no
  // columns, or at most one combination gives 1.0.
  return x > 1.0 ? std::ceil(STATS_KEYED_JOIN_CONSTANT / x) : 1.0;
}

// Charges the costly predicates for the rows that reach them, so the order of the array matters.
// With 1000 rows and selectivities of 0.1 and 0.5, the second predicate sees 100 rows and a third
// would see 50.
void stats_add_evaluation_cost(PlanCost* cost, double rows, PredicateNode* const* applied, uint32_t count) {
  double q = 1.0;
  for (uint32_t i = 0; i < count; ++i) {
    PredicateNode* p = applied[i];
    if (p == nullptr) continue;
    if (p->cost_class >= PRED_COST_CLASS_PLAN && p->cost_class != PRED_COST_CLASS_INITIAL) {
      add(&cost->cpu_time, rows * q * STATS_EVALUATION_FACTOR);
    }
    // Predicates that are not charged still reduce the rows for those after them.
    q *= p->estimate.selectivity;
  }
}

void stats_running_cost(Database* db, const StatsRunningCostInput& in, PlanCost* cost) {
  // Without a member cost the record keeps what the caller put there, and the steps below add to
  // it.
  if (in.member_cost != nullptr) plan_cost_copy(cost, *in.member_cost);
  if (in.sort_for_ordering) {
    stats_sort_cost(db, cost, TEMP_FILE_NUMBER, in.running_rows, in.buffers);
    cost->flags |= PLAN_COST_SORTS;
  }
  stats_add_evaluation_cost(cost, in.running_rows, in.applied, in.applied_count);
  // Reported last, so the budget sees the cost with the sort and the predicates included.
  if (in.budget != nullptr) budget_plan_costed(in.budget, *cost);
}

void stats_member_access_cost(Database* db, const StatsMemberAccessInput& in, PlanCost* cost) {
  plan_cost_clear(cost);
  if (in.path_cost != nullptr) plan_cost_copy(cost, *in.path_cost);
  if (in.rescan_pricing && in.table != nullptr) {
    const uint32_t file = in.table->file_number;
    const double base = first_cost(db, file, 0.0);
    const double pages = std::floor(static_cast<double>(cat_table_page_estimate(in.table)));
    // The cost of reading across the whole table relative to reading in place. Both an unknown
    // base and a ratio below one end at 1.0, so this weight never makes the path cheaper.
    double w = base > 0.0 ? first_cost(db, file, pages) / base : 1.0;
    if (w < 1.0) w = 1.0;
    if (!table_has_row_order(in.table)) w *= pages_per_64k(db);
    // Page counts stay as they are; rescan pricing changes how long the reads take, not how many
    // there are.
    scale(&cost->read_time, w);
    scale(&cost->write_time, w);
  }
  stats_add_evaluation_cost(cost, in.rows, in.applied, in.applied_count);
}
