// Rows of an UPDATE or DELETE collected before the first change (dml_collect.h).
#include "exec/dml_collect.h"

#include "access/stored_table.h"
#include "exec/row_insert.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

namespace {

bool sub_plans_read_table(const StatementPlan* plan, const TableDef* table, int depth) {
  if (plan == nullptr || depth > 64) return false;
  for (StatementPlan* s = plan->first_sub_plan(); s != nullptr; s = s->next_sub_plan()) {
    for (TableInstance* i = s->first_table_instance(); i != nullptr; i = i->next) {
      if (i->table == table) return true;
    }
    if (sub_plans_read_table(s, table, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool dml_sub_plans_read_target(StatementContext* context, const TableInstance* target) {
  if (context == nullptr || target == nullptr || target->table == nullptr) return false;
  auto* plan = dynamic_cast<StatementPlan*>(context->cursor);
  return sub_plans_read_table(plan, target->table, 0);
}

bool dml_collect_rows(StatementContext* context, TableInstance* target, uint64_t limit, std::vector<BtreeRowId>* rows) {
  while (!err_pending() && dml_fetch_next(context) == 1) {
    rows->push_back(target->stored.row);
    if (limit != 0 && rows->size() >= limit) break;
  }
  return !err_pending();
}

int dml_reposition_target(TableInstance* target, BtreeRowId row) {
  bool found = false;
  const uint32_t st = stab_fetch_by_id(&target->stored, row, nullptr, &found);
  if (st != STAB_OK) {
    dml_raise_error(st, target->table_name);
    return -1;
  }
  if (!found) return 0;
  // The column values read the row they now stand on.
  target->flags &= ~TINST_ROW_CACHED;
  if (target->current_values != nullptr) {
    for (uint32_t i = 0; i < target->current_values->count; ++i) {
      if (ExprNode* v = *expr_vector_at(target->current_values, i)) expr_invalidate(v);
    }
  }
  return err_pending() ? -1 : 1;
}

DmlChangedRows::DmlChangedRows(StatementContext* context, TableInstance* target, uint64_t limit)
    : context_(context), target_(target), collect_(dml_sub_plans_read_target(context, target)) {
  if (collect_) dml_collect_rows(context, target, limit, &rows_);
}

int DmlChangedRows::next() {
  if (err_pending()) return 0;
  if (!collect_) return dml_fetch_next(context_) == 1 ? 1 : 0;
  while (at_ < rows_.size()) {
    const int r = dml_reposition_target(target_, rows_[at_++]);
    if (r != 0) return r == 1 ? 1 : 0;
  }
  return 0;
}
