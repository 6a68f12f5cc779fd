// The trigger context of a row change. See trigger_context.h.
#include "exec/trigger_context.h"

#include <atomic>
#include <new>
#include <unordered_map>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "exec/dml_columns.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "exec/work_table.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/service_unavailable.h"
#include "runtime/task_context.h"
#include "txn/index_entry_locks.h"
#include "values/expr_node.h"
#include "values/node_vector.h"

// Decides which trigger lists surround a row change, fires them, and collects the changed rows for
// statement triggers. A driver calls trg_begin to fill a TriggerContext, then trg_fire per list,
// with trg_save_new_values and trg_restore_new_values guarding the assigned values and
// trg_store_transition_rows recording the row; trg_end drops the tables. Trigger bodies and
// connection state are reached through two replaceable service objects. The firing code shares
// task flag words and the connection's running table and operation code, so it saves them and puts
// them back around the bodies, which lets fires nest.
uint32_t& dml_task_flags() { return thr_current_task()->dml_flags; }
// The header repeats the index layer's bit as a constant of its own; if the two drifted apart, the
// build stops here instead of deferring checks under a bit nobody reads.
static_assert(DML_TASK_END_CHECK == TASK_FLAG_DEFER_FK_CHECKS, "one bit for the end-of-statement check");
uint32_t& dml_end_check_flags() { return thr_current_task()->flags; }

// ---- seams ----

DmlConnectionState* DmlConnectionServices::state(Connection*) {
  service_unavailable("row-change state of a connection");
  return nullptr;
}

namespace {
// The defaults are the initial targets, so the pointers are non-null from the start and callers
// can use them without a null test.
DmlConnectionServices g_default_connection_services;
std::atomic<DmlConnectionServices*> g_dml_connection_services{&g_default_connection_services};
TriggerServices g_default_trigger_services;
std::atomic<TriggerServices*> g_trigger_services{&g_default_trigger_services};
}  // namespace

void dml_set_connection_services(DmlConnectionServices* services) {
  // Null reinstalls the default instead of storing null. The release store pairs with the acquire
  // load in dml_connection_state, so a task that sees the new pointer also sees the object it
  // points to fully built.
  g_dml_connection_services.store(services != nullptr ? services : &g_default_connection_services,
                              std::memory_order_release);
}

DmlConnectionState* dml_connection_state(StatementContext* context) {
  return g_dml_connection_services.load(std::memory_order_acquire)->state(context != nullptr ? context->connection : nullptr);
}

// False means no UPDATE OF list, so update_of_qualifies lets the trigger run for an update of any
// column.
bool TriggerServices::update_columns(const TriggerDef*, const uint16_t**, uint32_t*) { return false; }
uint32_t TriggerServices::second_flags(const TriggerDef*) { return 0; }
// Answering false with the error raised makes trg_fire skip run and finish and stop at this
// trigger.
bool TriggerServices::prepare(TriggerDef*, TriggerContext*) {
  service_unavailable("trigger preparation");
  return false;
}
void TriggerServices::run(TriggerDef*, TriggerContext*) {}
void TriggerServices::finish(TriggerDef*, TriggerContext*) {}

void trg_set_services(TriggerServices* services) {
  g_trigger_services.store(services != nullptr ? services : &g_default_trigger_services, std::memory_order_release);
}
TriggerServices* trg_services() { return g_trigger_services.load(std::memory_order_acquire); }
bool trg_prepare(TriggerDef* trigger, TriggerContext* context) { return trg_services()->prepare(trigger, context); }
void trg_finish(TriggerDef* trigger, TriggerContext* context) { trg_services()->finish(trigger, context); }

// ---- helpers ----

namespace {

void trigger_use(TriggerDef* t) { std::atomic_ref<int32_t>(t->refs).fetch_add(1, std::memory_order_relaxed); }
// fetch_sub answers the count before the subtraction, so 1 means this was the last use.
// Acquire-release order lets the task that frees the record see what earlier users wrote to it.
void trigger_unuse(TriggerDef* t) {
  // The list holds its own use; the last use of a trigger dropped from its list meanwhile
  // frees it (release frees a record whose count is 1).
  if (std::atomic_ref<int32_t>(t->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    t->refs = 1;
    t->release();
  }
}

// Both transition tables: the second flags word holds bit 0 or bit 1 together with another bit.
bool wants_both_tables(const TriggerDef* first) {
  // One of the two low bits must be joined by some other bit: 1, 2 and 4 answer false, while 3
  // (both low bits) and 5 (bit 0 with bit 2) answer true.
  const uint32_t f = trg_services()->second_flags(first);
  return ((f & 1) != 0 && (f & ~1u) != 0) || ((f & 2) != 0 && (f & ~2u) != 0);
}

// The transition table rows are keyed by the changed row's locator, so that a row changed
// twice in one statement keeps its last image.
using RowIdMap = std::unordered_map<uint64_t, BtreeRowId>;

struct TransitionTable {
  WorkTable table;
  TableInstance* instance = nullptr;
  RowIdMap rows;  // new-rows table of an update: the changed row's locator -> its row here
};

// Valid only for work tables made by new_transition_table, where the WorkTable is the first member
// of a TransitionTable; a plain WorkTable passed here would be read past its end.
TransitionTable* as_transition(WorkTable* w) { return reinterpret_cast<TransitionTable*>(w); }
static_assert(offsetof(TransitionTable, table) == 0, "the work table leads the transition record");

// Column nodes for every column of the instance (the transition tables' column types),
// then those of the `extra` positions again.
NodeVector* column_nodes(TableInstance* inst, const uint32_t* extra, uint32_t extra_count) {
  // With three columns and extra {1}, the vector holds the nodes of positions 0, 1, 2, 1, so the
  // extra copies sit behind the table's own columns.
  const uint32_t n = inst->table->column_count;
  NodeVector* v = expr_vector_new(nullptr, n + extra_count);
  if (v == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < n + extra_count; ++i) {
    const uint32_t position = i < n ? i : extra[i - n];
    ExprNode* node = position < n ? dml_ensure_column_node_at(inst, position) : nullptr;
    // Only an extra position can be out of range, since the first n are the loop's own index. An
    // error already pending is kept rather than overwritten.
    if (position >= n && !err_pending()) err_raise(ERR_COLUMN_NOT_FOUND);
    if (node == nullptr) {
      expr_vector_free(v);
      return nullptr;
    }
    *expr_vector_at(v, i) = node;
  }
  return v;
}

WorkTable* new_transition_table(TableInstance* inst, const uint32_t* extra = nullptr, uint32_t extra_count = 0) {
  auto* t = new (std::nothrow) TransitionTable();
  if (t == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  wt_create(&t->table, t, inst->statement);
  NodeVector* columns = t->table.definition != nullptr ? column_nodes(inst, extra, extra_count) : nullptr;
  if (columns != nullptr) {
    if (wt_add_columns(&t->table, columns)) t->instance = wt_new_instance(&t->table, inst->statement);
    expr_vector_free(columns);
  }
  // The single failure exit: a missing definition, column vector, added column or instance each
  // leaves the instance null. The work table is destroyed only if its definition was made, and an
  // error is pending on return.
  if (t->instance == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    if (t->table.definition != nullptr) wt_destroy(&t->table);
    delete t;
    return nullptr;
  }
  return &t->table;
}

uint32_t drop_transition_table(WorkTable* w) {
  if (w == nullptr) return 0;
  TransitionTable* t = as_transition(w);
  // The instance was made over the work table, so it goes first, while the table it refers to
  // still exists.
  if (t->instance != nullptr) tinst_destroy(t->instance);
  wt_destroy(&t->table);
  delete t;
  return 0;
}

ExprNode* trigger_entry(NodeVector* v, uint32_t i) { return v != nullptr && i < v->count ? *expr_vector_at(v, i) : nullptr; }

// How a row changed twice in one statement is kept: every image, the last, or the first.
enum class Keep { All, Last, First };

// Adds one row taking each column from `first`, else from `second`, keyed by the changed
// row's locator as `keep` says.
void add_transition_row(WorkTable* w, NodeVector* first, NodeVector* second, uint64_t changed_row, Keep keep) {
  TransitionTable* t = as_transition(w);
  const uint32_t n = w->definition->column_count;
  NodeVector* row = expr_vector_new(nullptr, n);
  if (row == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  // The row vector otherwise borrows nodes from the change's vectors. Only the NULL nodes made
  // here belong to this function, so they are listed and freed at the end.
  std::vector<ExprNode*> nulls;
  ColumnDef* c = w->definition->columns;
  for (uint32_t i = 0; i < n; ++i, c = c != nullptr ? c->next : nullptr) {
    ExprNode* v = trigger_entry(first, i);
    if (v == nullptr) v = trigger_entry(second, i);
    if (v == nullptr && c != nullptr) {
      // A column nothing gave a value (an insert's unassigned column) is NULL.
      v = g_default_expr_builder.new_null(c->type_code());
      if (v == nullptr) break;
      v->type = c->type;
      nulls.push_back(v);
    }
    // A value with a routine that has not been computed yet is evaluated now, because the row is
    // written from the nodes' values.
    if (v != nullptr && (v->flags & EXPR_EVALUATED) == 0 && v->routine != nullptr) expr_evaluate(v);
    *expr_vector_at(row, i) = v;
  }
  const bool keyed = keep != Keep::All;
  // Updates are keyed, so a row changed from 1 to 2 and then to 3 in one statement leaves 1 in the
  // old-rows table and 3 in the new-rows table. Keep::All skips the lookup and always inserts.
  auto it = keyed ? t->rows.find(changed_row) : t->rows.end();
  if (it != t->rows.end() && keep == Keep::First) {
    // The row's first image is its old one.
  } else if (!err_pending()) {
    if (it != t->rows.end()) {
      // The row's earlier image gives way to this one.
      if (wt_fetch_row(t->instance, it->second) != 1) {
        if (!err_pending()) fatal_internal_error(CHECK_TRG_TRANSITION_ROW, "transition row of a changed row is gone");
      } else {
        wt_update_row(w, t->instance, row);
      }
    } else if (wt_insert_row(w, t->instance, row) == ERR_SUCCESS && keyed) {
      try {
        // After the insert the instance's stored position is that of the new row; it is remembered
        // so that a later change of the same row finds it.
        t->rows.emplace(changed_row, t->instance->stored.row);
      } catch (const std::bad_alloc&) {
        err_raise(ERR_OUT_OF_MEMORY);
      }
    }
  }
  expr_vector_free(row);
  for (ExprNode* x : nulls) expr_free_with_value(x);
}

}  // namespace

// ---- the context ----

bool trg_begin(TriggerContext* context, TableInstance* instance, uint32_t base) {
  *context = TriggerContext{};
  // Set before the early returns, so that even a context with no flags names its instance and
  // operation.
  context->instance = instance;
  context->base = base;
  if ((dml_task_flags() & DML_TASK_TRIGGERS) == 0 || instance == nullptr || instance->table == nullptr) return true;
  TableDef* table = instance->table;
  if (DmlConnectionState* c = dml_connection_state(instance->statement); c != nullptr) {
    // A change made by a trigger body to the table recorded as running gets an empty context,
    // which keeps the trigger from setting itself off again.
    if (c->running_trigger_table == table) return true;
  } else {
    err_clear();  // without connection state no trigger can be running on it
  }
  uint32_t flags = 0;
  bool both = false;
  if (TriggerDef* t = cat_table_trigger_list(table, base + 0); t != nullptr) {
    flags |= TRG_ROW;
    // Only the first trigger of the before-row list is examined. INSTEAD OF returns before the
    // other lists are looked at and before transition tables are made.
    if (t->timing == TRG_TIMING_INSTEAD_OF) {
      context->flags = flags | TRG_INSTEAD_OF;
      return true;
    }
    flags |= TRG_BEFORE_ROW;
  }
  if (TriggerDef* t = cat_table_trigger_list(table, base + 1); t != nullptr) {
    flags |= TRG_STATEMENT | TRG_BEFORE_STATEMENT;
    both = both || wants_both_tables(t);
  }
  if (cat_table_trigger_list(table, base + 2) != nullptr) flags |= TRG_ROW | TRG_AFTER_ROW;
  if (TriggerDef* t = cat_table_trigger_list(table, base + 3); t != nullptr) {
    flags |= TRG_STATEMENT | TRG_AFTER_STATEMENT;
    both = both || wants_both_tables(t);
  }
  context->flags = flags;
  if ((flags & TRG_STATEMENT) == 0) return true;
  // An insert gets new rows only, a delete old rows only and an update both; a trigger that wants
  // both tables forces both for any operation. If the second table cannot be made, the first stays
  // in the context, so trg_end is still needed after a false answer.
  if (base != TRG_BASE_INSERT || both) {
    context->old_rows = new_transition_table(instance);
    if (context->old_rows == nullptr) return false;
    if (base == TRG_BASE_DELETE && !both) return true;
  }
  context->new_rows = new_transition_table(instance);
  return context->new_rows != nullptr;
}

uint32_t trg_end(TriggerContext* context) {
  uint32_t st = 0;
  if (context->old_rows != nullptr) st = drop_transition_table(context->old_rows);
  if (context->new_rows != nullptr) st = drop_transition_table(context->new_rows);
  // Cleared so that a second trg_end finds nothing to drop.
  context->old_rows = context->new_rows = nullptr;
  return st;
}

bool trg_enter() {
  uint32_t& f = dml_task_flags();
  // The earlier state is handed back to the caller, so with nested fires only the outermost
  // trg_leave clears the flag.
  const bool previous = (f & DML_TASK_IN_TRIGGER) != 0;
  f |= DML_TASK_IN_TRIGGER;
  return previous;
}

void trg_leave(bool previous) {
  if (!previous) dml_task_flags() &= ~DML_TASK_IN_TRIGGER;
}

namespace {

// The UPDATE OF filter: one of the trigger's columns is assigned (in the saved twin, or the
// live vector for list 11); for list 10 its value must also differ from the stored one.
bool update_of_qualifies(TriggerContext* context, const TriggerDef* t, uint32_t index) {
  const uint16_t* cols = nullptr;
  uint32_t count = 0;
  if (!trg_services()->update_columns(t, &cols, &count)) return true;
  TableInstance* inst = context->instance;
  // List 11, after statement, reads the live vector; the other update lists read the saved twin,
  // which holds the values as trg_save_new_values last copied them. Without a twin the live vector
  // serves.
  NodeVector* v = index == TRG_BASE_UPDATE + 3 ? inst->assigned : inst->assigned_second;
  if (v == nullptr) v = inst->assigned;
  for (uint32_t k = 0; k < count; ++k) {
    // A null entry, or a position beyond the vector, means the column is not assigned and cannot
    // qualify the trigger.
    ExprNode* a = trigger_entry(v, cols[k]);
    if (a == nullptr) continue;
    if (index == TRG_BASE_UPDATE + 2 && (a->flags & EXPR_CHANGED) == 0) continue;
    return true;
  }
  return false;
}

}  // namespace

bool trg_fire(TriggerContext* context, uint32_t index) {
  TableInstance* inst = context->instance;
  TriggerDef* first = cat_table_trigger_list(inst->table, index);
  // An empty list counts as success unless an error is pending, so a failure raised earlier is not
  // hidden.
  if (first == nullptr) return !err_pending();
  DmlConnectionState* conn = dml_connection_state(inst->statement);
  if (conn == nullptr) return false;
  // Kept because a body may change other tables and fire their triggers on the same connection;
  // the outer operation code must be back afterwards.
  const int32_t saved_op = conn->trigger_operation;
  conn->trigger_operation = context->base == TRG_BASE_INSERT   ? DML_TRIGGER_OP_INSERT
                            : context->base == TRG_BASE_DELETE ? DML_TRIGGER_OP_DELETE
                                                               : DML_TRIGGER_OP_UPDATE;
  const bool was_inside = trg_enter();
  TriggerServices* s = trg_services();
  for (TriggerDef* t = first; t != nullptr; t = t->next) {
    trigger_use(t);
    const bool runs = (context->base != TRG_BASE_UPDATE || update_of_qualifies(context, t, index)) &&
                      (t->timing != TRG_TIMING_INSTANCE_FLAGGED || (inst->flags & TINST_CHANGE_ALL_VALUES) != 0);
    if (runs) {
      uint32_t& f = dml_end_check_flags();
      // Only this bit is saved and put back; other changes a body makes to the task's flags word
      // survive.
      const uint32_t saved_check = f & DML_TASK_END_CHECK;
      if (t->referential_action == 1 && s->second_flags(t) == 8) f |= DML_TASK_END_CHECK;
      if (trg_prepare(t, context)) {
        TableDef* saved_table = conn->running_trigger_table;
        // With flag 0x2 the table is marked as running, so changes the body makes to it open an
        // empty context. Without it the mark is null, and such changes fire triggers again. The
        // outer mark returns after the body.
        conn->running_trigger_table = (t->flags & 0x2) != 0 ? inst->table : nullptr;
        s->run(t, context);
        conn->running_trigger_table = saved_table;
        trg_finish(t, context);
      }
      f = (f & ~DML_TASK_END_CHECK) | saved_check;
    }
    trigger_unuse(t);
    // The first error ends the list, but by leaving the loop rather than returning, so the task
    // flag and operation code below are still restored.
    if (err_pending()) break;
  }
  trg_leave(was_inside);
  conn->trigger_operation = saved_op;
  return !err_pending();
}

void trg_save_new_values(TriggerContext* context) {
  TableInstance* inst = context->instance;
  if (inst->assigned == nullptr) return;
  const uint32_t n = inst->assigned->count;
  if (inst->assigned_second == nullptr) {
    // The twin is made once and then reused for later rows. Only node pointers are copied, so the
    // twin notices a replaced node, not a value altered inside the same node.
    inst->assigned_second = expr_vector_new(nullptr, n);
    if (inst->assigned_second == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return;
    }
  }
  for (uint32_t i = 0; i < n && i < inst->assigned_second->count; ++i)
    *expr_vector_at(inst->assigned_second, i) = *expr_vector_at(inst->assigned, i);
}

void trg_restore_new_values(TriggerContext* context) {
  TableInstance* inst = context->instance;
  if (inst->assigned == nullptr || inst->assigned_second == nullptr) return;
  const uint32_t n = inst->assigned->count;
  // Bounded by the shorter vector, since a twin made earlier may differ in length from the current
  // assigned vector.
  for (uint32_t i = 0; i < n && i < inst->assigned_second->count; ++i) {
    ExprNode** live = expr_vector_at(inst->assigned, i);
    ExprNode* saved = *expr_vector_at(inst->assigned_second, i);
    if (*live == saved) continue;
    // The node a trigger put there stays in the statement builder's list, which frees it.
    *live = saved;
  }
}

void trg_store_transition_rows(TriggerContext* context) {
  TableInstance* inst = context->instance;
  // Page and slot are packed into one key: page 3, slot 5 gives 3 * 256 + 5 = 773.
  const uint64_t changed = (uint64_t(inst->stored.row.page) << 8) | inst->stored.row.slot;
  const bool update = context->base == TRG_BASE_UPDATE;
  // An insert has no earlier image, so its old-rows table stays empty even when a trigger asked
  // for both tables.
  if (context->old_rows != nullptr && inst->current_values != nullptr && context->base != TRG_BASE_INSERT)
    add_transition_row(context->old_rows, inst->current_values, nullptr, changed, update ? Keep::First : Keep::All);
  // For an update, columns without an assigned value come from the stored row: with stored (1, 5)
  // and only the second column assigned 7, the new image is (1, 7).
  if (context->new_rows != nullptr && !err_pending())
    add_transition_row(context->new_rows, inst->assigned, inst->current_values, changed,
                       update ? Keep::Last : Keep::All);
}

bool trg_list_has_action_kind(const TableDef* table, uint32_t index, uint32_t kinds) {
  for (TriggerDef* t = cat_table_trigger_list(table, index); t != nullptr; t = t->next)
    if (t->referential_action > 0 && t->referential_action < 32 && (kinds & (1u << t->referential_action)) != 0)
      return true;
  return false;
}

uint64_t trg_transition_row_count(const WorkTable* table) { return table != nullptr ? wt_row_count(table) : 0; }

TableInstance* trg_transition_instance(WorkTable* table) {
  return table != nullptr ? as_transition(table)->instance : nullptr;
}

WorkTable* dml_new_row_table(TableInstance* inst, const uint32_t* extra, uint32_t extra_count) {
  // The same record as a transition table, so the caller gets its instance through
  // trg_transition_instance and must end it with dml_drop_row_table, which frees the whole record.
  return new_transition_table(inst, extra, extra_count);
}

void dml_drop_row_table(WorkTable* table) { drop_transition_table(table); }
