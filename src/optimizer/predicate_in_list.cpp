// IN-list predicates: rows kept sorted for a binary search, duplicates once, and the rows
// that cannot be sorted (a NULL, or a value that is not a constant) tested one by one.
#include <algorithm>
#include <cstring>

#include "optimizer/predicate_internal.h"
#include "runtime/segarray.h"
#include "values/statistics_services.h"
#include "values/type_descriptor.h"

namespace {

// Rows of a part larger than this many (last index minus first index above it) are
// partitioned before the final insertion sort.
constexpr int64_t kInListSortCutover = 20;

// Order of two rows of constants without NULLs: column by column.
int in_list_order(const InListPred* p, ExprNode* const* a, ExprNode* const* b) {
  for (uint32_t c = 0; c < p->column_count; ++c) {
    const int r = a[c]->type.descriptor->compare(&a[c]->value, &b[c]->value);
    if (r == TYPE_CMP_LESS) return -1;
    if (r == TYPE_CMP_GREATER) return 1;
  }
  return 0;
}

void in_list_swap(InListPred* p, uint32_t i, uint32_t k) {
  if (i == k) return;
  ExprNode** a = p->row(i);
  ExprNode** b = p->row(k);
  for (uint32_t c = 0; c < p->column_count; ++c) std::swap(a[c], b[c]);
}

// Quicksort with the last row of a part as pivot, partitioning by scanning from both ends;
// the smaller side recursively, the larger in the loop; parts of up to 21 rows are left to
// the insertion sort.
void in_list_quicksort(InListPred* p, int64_t lo, int64_t hi) {
  while (hi - lo > kInListSortCutover) {
    ++p->partitions;
    ExprNode* const* pivot = p->row(uint32_t(hi));
    int64_t i = lo - 1;
    int64_t k = hi;
    for (;;) {
      while (in_list_order(p, p->row(uint32_t(++i)), pivot) < 0) {
      }
      while (k > lo && in_list_order(p, p->row(uint32_t(--k)), pivot) > 0) {
      }
      if (i >= k) break;
      in_list_swap(p, uint32_t(i), uint32_t(k));
    }
    in_list_swap(p, uint32_t(i), uint32_t(hi));
    if (i - lo < hi - i) {
      in_list_quicksort(p, lo, i - 1);
      lo = i + 1;
    } else {
      in_list_quicksort(p, i + 1, hi);
      hi = i - 1;
    }
  }
}

void in_list_insertion_sort(InListPred* p, uint32_t n) {
  for (uint32_t i = 1; i < n; ++i)
    for (uint32_t k = i; k > 0 && in_list_order(p, p->row(k - 1), p->row(k)) > 0; --k) in_list_swap(p, k - 1, k);
}

// A row that can take part in the sorted search: every value a constant that is not NULL.
bool in_list_sortable(const InListPred* p, ExprNode* const* r) {
  for (uint32_t c = 0; c < p->column_count; ++c) {
    ExprNode* n = r[c];
    if ((n->flags & EXPR_CONSTANT) == 0) return false;
    if (pred_is_null(n)) return false;
  }
  return true;
}

// Three-valued equality of the value vector with a row: 1 every column equal, 0 a column
// known to differ, -1 otherwise (a NULL on either side).
int in_list_row_match(const InListPred* p, ExprNode* const* r) {
  bool unknown = false;
  for (uint32_t c = 0; c < p->column_count; ++c) {
    const int m = pred_compare_values(CMP_KIND_EQ, p->values[c], r[c]);
    if (m == PRED_FALSE) return PRED_FALSE;
    if (m == PRED_UNKNOWN) unknown = true;
  }
  return unknown ? PRED_UNKNOWN : PRED_TRUE;
}

}  // namespace

InListPred::~InListPred() {
  if (rows != nullptr) segarr_delete(rows);
  if (hit_counts != nullptr) segarr_delete(hit_counts);
}

ExprNode** InListPred::row(uint32_t i) const { return static_cast<ExprNode**>(segarr_elem(rows, i)); }
uint64_t* InListPred::hits(uint32_t i) const { return segarr_elem8(hit_counts, i); }

uint32_t InListPred::operand_count() const { return column_count * (1 + row_count); }

ExprNode** InListPred::operand_slot(uint32_t i) {
  if (i < column_count) return &values[i];
  i -= column_count;
  if (i / column_count >= row_count) return nullptr;
  return &row(i / column_count)[i % column_count];
}

void InListPred::set_cost_class() { cost_class = pred_cost_class(PRED_COST_CLASS_CHEAP, values, column_count); }

bool InListPred::can_be_unknown() const {
  if (PredicateNode::can_be_unknown()) return true;
  return sorted_count < row_count;
}

int InListPred::evaluate() {
  bool probe_null = false;
  for (uint32_t c = 0; c < column_count; ++c) probe_null |= pred_is_null(values[c]);
  bool unknown = false;
  uint32_t first_tested = sorted_count;
  if (probe_null) {
    first_tested = 0;  // a NULL probe value: every row by itself (another column may differ)
  } else if (sorted_count > 0) {
    uint32_t lo = 0;
    uint32_t hi = sorted_count;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int o = in_list_order(this, row(mid), values);
      if (o == 0) {
        ++*hits(mid);
        return PRED_TRUE;
      }
      if (o < 0) lo = mid + 1;
      else hi = mid;
    }
  }
  for (uint32_t i = first_tested; i < row_count; ++i) {
    const int m = in_list_row_match(this, row(i));
    if (m == PRED_TRUE) {
      ++*hits(i);
      return PRED_TRUE;
    }
    if (m == PRED_UNKNOWN) unknown = true;
  }
  return unknown ? PRED_UNKNOWN : PRED_FALSE;
}

// pred_in_list_estimate: per row the product of the columns' equality estimates, summed over
// the rows and capped at 1.0.
void InListPred::compute_estimate() {
  Database* db = pred_stats_database();
  double sum = 0.0;
  uint16_t sources = 0;
  for (uint32_t i = 0; i < row_count && sum < 1.0; ++i) {
    double product = 1.0;
    for (uint32_t c = 0; c < column_count; ++c) {
      SelEstimate e{pred_default_comparison_selectivity(CMP_KIND_EQ), PRED_ALLOWED_SOURCES, 0, 0, PRED_USAGE_INITIAL};
      if (db == nullptr || !pred_reads_column(values[c]) ||
          !stat_services()->estimate_comparison(db, values[c], nullptr, row(i)[c], CMP_KIND_EQ, &e)) {
        e.selectivity = pred_default_comparison_selectivity(CMP_KIND_EQ);
        e.source = EST_SOURCE_FIXED;
      }
      product *= e.selectivity;
      sources |= e.source;
    }
    sum = std::min(1.0, sum + product);
  }
  estimate.selectivity = sum;
  estimate.source = row_count == 0 ? EST_SOURCE_FIXED : sources;
}

int InListPred::sargable_for(const void* instance, ExprNode** column) {
  if ((estimate.usage & PRED_USAGE_SEARCH_ARGUMENT) == 0 || instance == nullptr || column_count != 1) return 0;
  if (pred_column_owner(values[0]) != instance) return 0;
  if (column != nullptr) *column = values[0];
  return CMP_KIND_EQ;
}

PredicateNode* InListPred::copy_into(PredicateContext* c) {
  ExprNode* small[8] = {};
  ExprNode** v = small;
  if (column_count > 8) {
    v = static_cast<ExprNode**>(plan_alloc(sizeof(ExprNode*) * column_count, c->predicate_heap(), HEAP_TAG_GENERIC));
    if (v == nullptr) return nullptr;
  }
  for (uint32_t k = 0; k < column_count; ++k) v[k] = c->copy_expression(values[k]);
  InListPred* p = pred_new_in_list(c, v, column_count);
  bool ok = p != nullptr && pred_in_list_reserve(p, row_count);
  for (uint32_t i = 0; ok && i < row_count; ++i) {
    for (uint32_t k = 0; k < column_count; ++k) v[k] = c->copy_expression(row(i)[k]);
    ok = pred_in_list_add_row(p, v);
  }
  if (v != small) plan_free(v);
  if (!ok) return nullptr;
  pred_in_list_finish(p);
  p->estimate = estimate;
  return p;
}

InListPred* pred_new_in_list(PredicateContext* context, ExprNode* const* values, uint32_t columns) {
  if (columns == 0) return nullptr;
  InListPred* p = pred_make<InListPred>(context, HEAP_TAG_PRED_IN_LIST, sizeof(ExprNode*) * columns, columns);
  if (p == nullptr) return nullptr;
  p->values = reinterpret_cast<ExprNode**>(p + 1);
  std::copy(values, values + columns, p->values);
  const void* near = static_cast<OptElement*>(p);
  p->rows = segarr_new(near, HEAP_TAG_PRED_IN_LIST_ROWS, 0, uint32_t(sizeof(ExprNode*) * columns), 0);
  p->hit_counts = segarr_new(near, HEAP_TAG_PRED_IN_LIST_ROWS, 0, sizeof(uint64_t), 0);
  if (p->rows == nullptr || p->hit_counts == nullptr) return nullptr;
  p->cost_class = PRED_COST_CLASS_CHEAP;
  return p;
}

bool pred_in_list_reserve(InListPred* list, uint32_t rows) {
  if (rows > list->rows->max_count || rows > list->hit_counts->max_count) return false;
  segarr_set_capacity(list->rows, std::max(rows, list->row_count));
  segarr_set_capacity(list->hit_counts, std::max(rows, list->row_count));
  return true;
}

bool pred_in_list_add_row(InListPred* list, ExprNode* const* row) {
  const uint32_t n = list->row_count;
  if (n + 1 > list->rows->max_count || n + 1 > list->hit_counts->max_count) return false;
  if (n + 1 > list->rows->allocated) pred_in_list_reserve(list, std::max<uint32_t>(8, n * 2));
  segarr_resize(list->rows, n + 1);
  segarr_resize(list->hit_counts, n + 1);
  std::copy(row, row + list->column_count, list->row(n));
  *list->hits(n) = 0;
  list->row_count = n + 1;
  list->finished = false;
  return true;
}

void pred_in_list_finish(InListPred* p) {
  // The sortable rows first, the others behind them in arrival order.
  const size_t row_bytes = sizeof(ExprNode*) * p->column_count;
  uint32_t others = 0;
  for (uint32_t i = 0; i < p->row_count; ++i) others += in_list_sortable(p, p->row(i)) ? 0 : 1;
  uint32_t sortable = 0;
  auto* held = others == 0 ? nullptr
                           : static_cast<ExprNode**>(plan_alloc(row_bytes * others, static_cast<OptElement*>(p),
                                                                HEAP_TAG_PRED_IN_LIST_ROWS));
  if (others == 0 || held != nullptr) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < p->row_count; ++i) {
      ExprNode** r = p->row(i);
      if (in_list_sortable(p, r)) {
        if (sortable != i) std::copy(r, r + p->column_count, p->row(sortable));
        ++sortable;
      } else {
        std::copy(r, r + p->column_count, held + size_t{h++} * p->column_count);
      }
    }
    for (uint32_t k = 0; k < others; ++k)
      std::copy(held + size_t{k} * p->column_count, held + size_t{k + 1} * p->column_count, p->row(sortable + k));
    if (held != nullptr) plan_free(held);
  } else {
    // No memory for the move: only the leading sortable rows are searched.
    while (sortable < p->row_count && in_list_sortable(p, p->row(sortable))) ++sortable;
  }
  p->partitions = 0;
  if (sortable > 1) {
    in_list_quicksort(p, 0, int64_t(sortable) - 1);
    in_list_insertion_sort(p, sortable);
  }
  // Adjacent equal rows once; the rows behind the sorted part move up.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < sortable; ++i) {
    if (kept > 0 && in_list_order(p, p->row(kept - 1), p->row(i)) == 0) continue;
    if (kept != i) std::copy(p->row(i), p->row(i) + p->column_count, p->row(kept));
    ++kept;
  }
  const uint32_t removed = sortable - kept;
  for (uint32_t i = sortable; i < p->row_count; ++i)
    std::copy(p->row(i), p->row(i) + p->column_count, p->row(i - removed));
  p->row_count -= removed;
  segarr_resize(p->rows, p->row_count);
  segarr_resize(p->hit_counts, p->row_count);
  for (uint32_t i = 0; i < p->row_count; ++i) *p->hits(i) = 0;
  p->sorted_count = kept;
  p->finished = true;
  p->compute_estimate();
  p->set_cost_class();
}
