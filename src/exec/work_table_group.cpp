// Grouping in a keyed work table. See work_table_group.h.
#include "exec/work_table_group.h"

#include <vector>

#include "access/table_storage_ops.h"
#include "catalog/catalog_store.h"
#include "catalog/table_def.h"
#include "exec/plan_support.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

// Accumulates grouped aggregates directly in the rows of a keyed work table, so that each group
// lives in one stored row. gwt_init clears the keyed part and must run before that part is set up;
// gwt_begin then builds accumulators over the input entries from the key count on. gwt_add_row
// finds the row's group, loads its stored values into those entries, accumulates and writes them
// back. gwt_end releases the working vector and the accumulators.
void gwt_init(GroupWorkTable* g, bool null_warning) {
  kwt_clear(&g->keyed);
  g->aggregates = AggregateSet{};
  g->working = nullptr;
  g->null_warning = null_warning;
}

bool gwt_begin(GroupWorkTable* g) {
  KeyedWorkTable& k = g->keyed;
  if (k.input == nullptr) return false;
  g->working = vec_copy_tail(k.input, k.key_count);
  if (g->working == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  // The aggregate nodes accumulate into themselves: they are the stored columns' values.
  if (!aggset_build(&g->aggregates, g->working, g->working, k.key_count, nullptr, nullptr)) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

int gwt_add_row(GroupWorkTable* g) {
  KeyedWorkTable& k = g->keyed;
  for (uint32_t i = 0; i < k.key_count; ++i) {
    // Just the key expressions are evaluated before the lookup; the aggregate entries are filled
    // further down, from the stored row or by the accumulators.
    if (ExprNode* e = *expr_vector_at(k.input, i)) expr_evaluate(e);
  }
  if (err_pending()) return 3;
  const int found = kwt_find(&k, k.input);
  if (found != 0 && found != 1) return 3;
  const uint32_t n = k.input->count;
  std::vector<ExprNode*> row(n, nullptr);
  for (uint32_t i = 0; i < n; ++i) row[i] = *expr_vector_at(k.input, i);
  TableDef* t = k.table->definition;
  const RowLayout* layout = &k.table->binding->layout;
  // The aggregate nodes start the row NULL: the group's stored values, or the empty
  // group's, are put into them next.
  for (uint32_t i = k.key_count; i < n; ++i) expr_set_null(row[i]);
  int result;
  if (found == 1) {
    RowLocator at;
    at.page = k.found.page;
    at.slot = k.found.slot;
    std::vector<ExprNode*> wanted(n, nullptr);
    // Key slots stay null in this list: with 2 keys and 3 aggregates, entries 2 to 4 alone are
    // handed over as targets of the read.
    for (uint32_t i = k.key_count; i < n; ++i) wanted[i] = row[i];
    tstore_read(&at, t->storage, layout, wanted.data());
    if (err_pending()) return 3;
    aggset_accumulate_nodes(&g->aggregates, g->working, k.key_count, g->null_warning);
    if (err_pending()) return 3;
    tstore_update(&at, t->storage, layout, row.data());
    k.instance->stored.row = k.found;
    result = 0;
  } else {
    SegArray* list = g->aggregates.accumulators;
    const uint32_t count = list != nullptr ? list->requested : 0;
    for (uint32_t i = 0; i < count; ++i) {
      // A new group has no stored values to load, so its nodes get the empty-group values before
      // the first row is accumulated into them.
      if (Accumulator* acc = *static_cast<Accumulator**>(segarr_elem(list, i))) acc->empty_into_node();
    }
    aggset_accumulate_nodes(&g->aggregates, g->working, k.key_count, g->null_warning);
    if (err_pending()) return 3;
    result = wt_insert_row(k.table, k.instance, k.input) == ERR_SUCCESS ? 2 : 3;
  }
  // The values the aggregate nodes hold are the stored row's now.
  for (uint32_t i = k.key_count; i < n; ++i) expr_set_null(row[i]);
  // A pending error overrides result, so a caller never sees 0 or 2 with an error recorded.
  return err_pending() ? 3 : result;
}

void gwt_end(GroupWorkTable* g) {
  if (g->working != nullptr) {
    vec_set_null(g->working);
    expr_vector_free(g->working);
    g->working = nullptr;
  }
  aggset_free_storage(&g->aggregates);
  g->aggregates = AggregateSet{};
}
