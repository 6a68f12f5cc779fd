// The direct-path entries: a query by the full primary key of one table runs on a table
// cursor; the other statement kinds answer "not eligible" until they are built.
#include "exec/direct_table.h"

#include <strings.h>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "values/node_vector.h"
#include "catalog/index_def.h"
#include "exec/statement_context.h"
#include "exec/table_cursor.h"
#include "exec/statement_plan.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "values/operator_environment.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

std::atomic<int32_t> g_direct_table_path{1};
std::atomic<uint64_t> g_direct_statements_built{0};

namespace {

// What a direct query reads: its table, the delivered columns in select-list order, the
// column = constant conditions, the row limit (0: none).
struct DirectKey {
  ColumnDef* column;
  const ParseNode* value;  // PN_INTEGER, PN_STRING_TEXT or PN_PARAMETER
};
struct DirectQueryShape {
  TableDef* table = nullptr;
  ColumnDef* items[DIRECT_MAX_ITEMS] = {};
  uint32_t item_count = 0;
  DirectKey keys[DIRECT_MAX_KEYS] = {};
  uint32_t key_count = 0;
  uint32_t row_limit = 0;
  bool has_parameter = false;
  TableRefNode* ref = nullptr;
};

const ParseNode* strip_parens(const ParseNode* n) {
  for (int guard = 0; n != nullptr && n->kind == PN_PAREN && guard < 1000; ++guard)
    n = reinterpret_cast<const OperatorNode*>(n)->operand[0];
  return n;
}

// The column of `table` a bound name of reference `ref` stands for, or null.
ColumnDef* bound_column(const ParseNode* n, const TableRefNode* ref, TableDef* table) {
  n = strip_parens(n);
  if (n == nullptr) return nullptr;
  const NameNode* name = nullptr;
  if (n->kind == PN_NAME) name = reinterpret_cast<const NameNode*>(n);
  else if (n->kind == PN_QUALIFIED_NAME) name = reinterpret_cast<const QualifiedNameNode*>(n)->equivalent;
  // Variables (0x4: unresolved by a table) and references to other blocks are no columns.
  if (name == nullptr || name->bound_table != ref || (name->name_flags & 0x4) != 0 || name->name == nullptr)
    return nullptr;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    const char* text = c->name_text();
    if (text != nullptr && strcasecmp(text, name->name) == 0) return c;
  }
  return nullptr;
}

int column_type_code(const ColumnDef* c) { return c->type.descriptor != nullptr ? c->type.descriptor->type_code() : 0; }

// Blank-padded CHAR keeps the optimizer's comparison rules.
bool text_column(int code) { return code == TYPE_VARCHAR; }

// A value the cursor compares with the column exactly as the optimizer would: an integer
// literal with a 32- or 64-bit integer column; a plain text literal no longer than a text
// column (a longer one would be cut by the conversion to the column's type and could match
// a row the optimizer's comparison does not); a host parameter whose run value has the
// column's very type (the key is the parameter's own node, with no conversion between).
// A value of any other class keeps the optimizer's common-type rules.
bool usable_value(const ColumnDef* column, const ParseNode* value, const StatementRecord* record) {
  if (value == nullptr) return false;
  const int code = column_type_code(column);
  switch (value->kind) {
    case PN_INTEGER:
      return code == TYPE_INT || code == TYPE_BIGINT;
    case PN_STRING_TEXT: {
      const auto* text = reinterpret_cast<const TextNode*>(value);
      return text_column(code) && text->left == nullptr && text->right == nullptr &&
             text->length <= column->type.param && strlen(text->text) == text->length;
    }
    case PN_PARAMETER: {
      const int16_t number = reinterpret_cast<const ParameterNode*>(value)->number;
      if (number < 0 || !(code == TYPE_INT || code == TYPE_BIGINT || text_column(code))) return false;
      // Prepared before any values: the type the binder gave the marker is the column's.
      if (record->parameter_values == nullptr) return int(value->type_word & 0x3FFF) == code;
      if (uint32_t(number) >= record->parameter_value_count) return false;
      const ExprNode* v = record->parameter_values[number];
      return v != nullptr && v->type.descriptor != nullptr && v->type.descriptor == column->type.descriptor &&
             (v->flags & (EXPR_NULL | EXPR_EVALUATED)) == EXPR_EVALUATED;
    }
    default:
      return false;
  }
}

bool add_condition(DirectQueryShape* shape, const ParseNode* condition, const TableRefNode* ref,
                   const StatementRecord* record, uint64_t* seen, int depth) {
  condition = strip_parens(condition);
  if (condition == nullptr || depth > 64) return false;
  const auto* op = reinterpret_cast<const OperatorNode*>(condition);
  if (condition->kind == PN_AND)
    return add_condition(shape, op->operand[0], ref, record, seen, depth + 1) &&
           add_condition(shape, op->operand[1], ref, record, seen, depth + 1);
  if (condition->kind != PN_EQ) return false;
  const ParseNode* left = strip_parens(op->operand[0]);
  const ParseNode* right = strip_parens(op->operand[1]);
  ColumnDef* column = bound_column(left, ref, shape->table);
  if (column == nullptr) {  // constant = column
    column = bound_column(right, ref, shape->table);
    right = left;
  }
  if (column == nullptr || column->position >= 64 || !usable_value(column, right, record)) return false;
  if (right->kind == PN_PARAMETER) shape->has_parameter = true;
  const uint64_t bit = uint64_t{1} << column->position;
  if ((*seen & bit) != 0 || shape->key_count == DIRECT_MAX_KEYS) return false;  // each column once
  *seen |= bit;
  shape->keys[shape->key_count++] = DirectKey{column, right};
  return true;
}

// The base table `ref` names, with a primary key (its columns' bits in *key_columns).
bool resolve_keyed_table(TableRefNode* ref, DirectQueryShape* shape, uint64_t* key_columns) {
  // The binder found the table; a failed lookup here leaves its error for the optimizer's path.
  const bool error_before = err_pending();
  TableDef* table = opt_planner_table_services()->resolve(nullptr, ref);
  if (!error_before && err_pending()) err_clear();
  if (table == nullptr || table->kind != TABLE_KIND_BASE) return false;
  shape->table = table;
  // The primary key: the columns marked as key (the primary index is built over them).
  *key_columns = 0;
  for (const ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (!c->is_key()) continue;
    if (c->position >= 64) return false;
    *key_columns |= uint64_t{1} << c->position;
  }
  return *key_columns != 0;
}

// A WHERE clause of usable column = value conditions binding every key column.
bool whole_key_conditions(DirectQueryShape* shape, ListCell* conditions, const TableRefNode* ref,
                          const StatementRecord* record, uint64_t key_columns) {
  uint64_t seen = 0;
  for (ListCell* cell = conditions; cell != nullptr; cell = cell->next) {
    if (!add_condition(shape, static_cast<const ParseNode*>(cell->element), ref, record, &seen, 0)) return false;
  }
  return (seen & key_columns) == key_columns;  // every key column bound: at most one row
}

// The shape of a query a table cursor answers exactly as the optimizer's plan would, or
// false: one query block over one base table, plain columns selected, no grouping,
// DISTINCT, ordering, INTO, sub-query or parameter, and a WHERE clause of column = integer
// literal conditions that binds every column of the primary key. Nothing is raised.
bool direct_query_shape(StatementRecord* record, DirectQueryShape* shape) {
  if (record == nullptr || record->kind != STMT_SELECT) return false;
  auto* top = static_cast<ParseNode*>(record->detail);
  if (top == nullptr || top->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(top);
  const QueryCommon& qc = q->common;
  if ((qc.query_flags & 0x11) != 0 || (q->second_flags & (QSPEC_GROUPED | QSPEC_AGGREGATES)) != 0) return false;
  if (qc.ordering != nullptr || qc.right != nullptr || qc.further[0] != nullptr || qc.further[1] != nullptr) return false;
  if ((q->body.body_flags & 0x1) != 0 || q->body.subqueries != nullptr || q->into_list != nullptr) return false;
  if (q->body.tables == nullptr || q->body.tables->next != nullptr) return false;
  const ParseNode* inner = qc.inner;
  if (inner == nullptr || inner->kind != PN_FROM_ITEM) return false;
  const auto* from = reinterpret_cast<const FromItemNode*>(inner);
  if (from->common.conditions != nullptr || from->common.inner != nullptr || from->common.right != nullptr ||
      from->common.ordering != nullptr)
    return false;
  TableRefNode* ref = from->table;
  if (ref == nullptr || ref->header.kind != PN_TABLE_REF || (ref->ref_flags & (0x1 | TREF_DERIVED)) != 0 ||
      ref->derived_query != nullptr || ref->bound.view_query != nullptr || (ref->bound.marks & TREF_MARK_BY_QUERY) != 0)
    return false;
  // Row limit: FIRST gives one row, TOP n n rows; a start row takes the optimizer's path.
  if (const auto* limit = static_cast<const RowLimitNode*>(q->body.value); limit != nullptr && limit->form != 0) {
    if (limit->start != nullptr) return false;
    if (limit->form == 1) {
      shape->row_limit = 1;
    } else {
      const ParseNode* count = strip_parens(limit->count);
      if (limit->form != 2 || count == nullptr || count->kind != PN_INTEGER) return false;
      const int32_t n = reinterpret_cast<const IntegerNode*>(count)->value;
      if (n <= 0) return false;
      shape->row_limit = uint32_t(n);
    }
  }
  uint64_t key_columns = 0;
  if (!resolve_keyed_table(ref, shape, &key_columns)) return false;
  uint64_t delivered = 0;
  for (ListCell* cell = q->select_list; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<const ParseNode*>(cell->element);
    if (item != nullptr && item->kind == PN_SELECT_ITEM) item = reinterpret_cast<const OperatorNode*>(item)->operand[0];
    ColumnDef* column = bound_column(item, ref, shape->table);
    if (column == nullptr || column->position >= 64 || shape->item_count == DIRECT_MAX_ITEMS) return false;
    const uint64_t bit = uint64_t{1} << column->position;
    if ((delivered & bit) != 0) return false;  // a column selected twice keeps the optimizer's path
    delivered |= bit;
    shape->items[shape->item_count++] = column;
  }
  if (shape->item_count == 0) return false;
  return whole_key_conditions(shape, qc.conditions, ref, record, key_columns);
}

// The shape of a DELETE (an UPDATE's search is planned as a DELETE of its target) whose rows
// a table cursor finds exactly as the optimizer's plan would: one base table, no FROM list,
// cursor, row limit, ordering or sub-query, and a WHERE clause as for a query that binds
// every column of the primary key. Nothing is raised.
bool direct_change_shape(StatementRecord* record, DirectQueryShape* shape) {
  if (record == nullptr || record->kind != STMT_DELETE) return false;
  auto* top = static_cast<ParseNode*>(record->detail);
  if (top == nullptr || top->kind != PN_DELETE_BODY) return false;
  const auto* d = reinterpret_cast<const DeleteBodyNode*>(top);
  const QueryCommon& qc = d->common;
  if (d->cursor != nullptr || d->from_list != nullptr || d->count != -1) return false;
  if (qc.ordering != nullptr || qc.right != nullptr || qc.further[0] != nullptr || qc.further[1] != nullptr) return false;
  if (d->body.subqueries != nullptr || d->body.tables == nullptr || d->body.tables->next != nullptr) return false;
  if (const auto* limit = static_cast<const RowLimitNode*>(d->body.value); limit != nullptr && limit->form != 0)
    return false;
  const ParseNode* target = d->target;
  TableRefNode* ref = nullptr;
  if (target != nullptr && target->kind == PN_TABLE_REF) {
    ref = reinterpret_cast<TableRefNode*>(const_cast<ParseNode*>(target));
  } else if (target != nullptr && target->kind == PN_FROM_ITEM) {
    const auto* from = reinterpret_cast<const FromItemNode*>(target);
    if (from->common.conditions != nullptr || from->common.inner != nullptr || from->common.right != nullptr ||
        from->common.ordering != nullptr)
      return false;
    ref = from->table;
  }
  if (ref == nullptr || ref->header.kind != PN_TABLE_REF || (ref->ref_flags & (0x1 | TREF_DERIVED)) != 0 ||
      ref->derived_query != nullptr || ref->bound.view_query != nullptr || (ref->bound.marks & TREF_MARK_BY_QUERY) != 0)
    return false;
  uint64_t key_columns = 0;
  if (!resolve_keyed_table(ref, shape, &key_columns)) return false;
  shape->ref = ref;
  return whole_key_conditions(shape, qc.conditions, ref, record, key_columns);
}

// A SET value the statement code translates over the target's row without an optimizer:
// literals, host parameters, columns of the target and arithmetic, concatenation and
// parentheses over them (no sub-query, function, variable or special value).
bool simple_set_value(const ParseNode* n, const TableRefNode* ref, TableDef* table, int depth) {
  if (n == nullptr || depth > 32) return false;
  switch (n->kind) {
    case PN_INTEGER: case PN_DECIMAL: case PN_STRING_TEXT: case PN_NULL: case PN_PARAMETER:
      return true;
    case PN_NAME: case PN_QUALIFIED_NAME:
      return bound_column(n, ref, table) != nullptr;
    case PN_PAREN: case PN_NEGATE:
      return simple_set_value(reinterpret_cast<const OperatorNode*>(n)->operand[0], ref, table, depth + 1);
    case PN_ADD: case PN_SUBTRACT: case PN_MULTIPLY: case PN_DIVIDE: case PN_MODULO: case PN_CONCAT: {
      const auto* op = reinterpret_cast<const OperatorNode*>(n);
      return simple_set_value(op->operand[0], ref, table, depth + 1) &&
             simple_set_value(op->operand[1], ref, table, depth + 1);
    }
    default:
      return false;
  }
}

// Every SET item assigns a column of the target (by its plain name) a simple value.
bool simple_set_list(const ListCell* assignments, const DirectQueryShape& shape) {
  if (assignments == nullptr) return false;
  for (const ListCell* cell = assignments; cell != nullptr; cell = cell->next) {
    const auto* item = static_cast<const ParseNode*>(cell->element);
    if (item == nullptr || item->kind != PN_ASSIGN_TARGET) return false;
    const auto* pair = reinterpret_cast<const OperatorNode*>(item);
    const ParseNode* target = pair->operand[0];
    if (target == nullptr || target->kind != PN_NAME) return false;
    const char* name = reinterpret_cast<const NameNode*>(target)->name;
    if (name == nullptr || name[0] == '@') return false;
    if (!simple_set_value(pair->operand[1], shape.ref, shape.table, 0)) return false;
  }
  return true;
}

void delete_direct_cursor(StatementContext* context, void* block) {
  auto* cursor = static_cast<TableCursor*>(block);
  // A context's close destroyed the plan it held: the cursor must not close it again.
  if (context->cursor != static_cast<StatementCursor*>(cursor->plan())) cursor->set_plan(nullptr);
  tcur_release(cursor);
}

// A direct statement with host parameters: its cursor and the optimizer object that only
// holds the parameters' nodes (nothing is optimized). The plan names the holder as its
// owned object, so that a prepared statement keeps the plan and binds each run's values into
// the nodes; the holder goes after the cursor, whose keys and filter read its nodes.
struct DirectHeldCursor {
  TableCursor* cursor;
  QueryOptimizer* parameters;
};
void keep_holder(void*) {}  // the block below deletes it
void delete_direct_held_cursor(StatementContext* context, void* block) {
  auto* held = static_cast<DirectHeldCursor*>(block);
  // The plan (gone already when the context's close destroyed it) releases nothing of the
  // holder's.
  delete_direct_cursor(context, held->cursor);
  opt_delete_optimizer(held->parameters);
  heap_free(held);
}

// The key of one condition: an integer or text literal, or a parameter's node.
void add_key(TableCursor* cursor, const DirectKey& key, QueryOptimizer* parameters) {
  const uint32_t i = key.column->position;
  switch (key.value->kind) {
    case PN_INTEGER: tcur_key_int(cursor, i, reinterpret_cast<const IntegerNode*>(key.value)->value); break;
    case PN_STRING_TEXT: tcur_key_text(cursor, i, reinterpret_cast<const TextNode*>(key.value)->text, 0); break;
    case PN_PARAMETER: {
      ExprNode* node = parameters != nullptr
                           ? parameters->parameter_by_number(reinterpret_cast<const ParameterNode*>(key.value)->number)
                           : nullptr;
      // A node made before any values holds the values set before each run as the column's
      // type.
      if (node != nullptr && node->type.descriptor == nullptr) node->type = key.column->type;
      if (node == nullptr || node->type.descriptor != key.column->type.descriptor) {
        if (!err_pending()) err_raise(ERR_FATAL);
        return;
      }
      tcur_key_node(cursor, i, node);
      break;
    }
    default: err_raise(ERR_FATAL); break;
  }
}

}  // namespace

int direct_query_statement_eligible(StatementRecord* record) {
  DirectQueryShape shape;
  return direct_query_shape(record, &shape) ? 1 : 0;
}

namespace {

// Gives `context` a plan over a table cursor for `shape`: the delivered columns, the key
// conditions, the row limit. 1, or 0 after destroying the context with the error pending.
int build_on_cursor(StatementContext* context, StatementRecord* record, const DirectQueryShape& shape) {
  TableCursor* cursor = nullptr;
  bool ok = sctx_add_table(context, shape.table);
  if (ok) cursor = tcur_open_statement_table(context, 0);
  ok = ok && cursor != nullptr;
  QueryOptimizer* parameters = nullptr;
  // A change's search always has the holder: the statement code keeps a prepared change's
  // plan through it (and reads the SET values' markers from its nodes).
  if (ok && (shape.has_parameter || record->kind != STMT_SELECT)) {
    auto* held = static_cast<DirectHeldCursor*>(heap_alloc(context, HEAP_TAG_GENERIC, sizeof(DirectHeldCursor)));
    parameters = held != nullptr ? opt_alloc_optimizer(context, context, record, &context->flags) : nullptr;
    if (parameters == nullptr) {
      heap_free(held);
      tcur_release(cursor);
      cursor = nullptr;
      ok = false;
    } else {
      *held = DirectHeldCursor{cursor, parameters};
      context->direct_cursor = held;
      context->direct_cursor_delete = delete_direct_held_cursor;
    }
  } else if (ok) {
    context->direct_cursor = cursor;
    context->direct_cursor_delete = delete_direct_cursor;
  }
  if (ok) {
    context->flags = (context->flags & ~0x300u) | SCTX_OWN_STORAGE_ONLY;
    for (uint32_t i = 0; i < shape.item_count && ok; ++i) ok = tcur_plan_column_def(cursor, shape.items[i]) != nullptr;
    for (uint32_t k = 0; k < shape.key_count && ok; ++k) {
      add_key(cursor, shape.keys[k], parameters);
      ok = !err_pending();
    }
    if (shape.row_limit != 0) tcur_set_row_limit(cursor, shape.row_limit);
    // A query reads as the optimizer's query plans do, without row locks; a change's search
    // locks its row for the change.
    cursor->plan_holder()->query_only = record->kind == STMT_SELECT;
    ok = ok && !err_pending() && tcur_prepare(cursor) && !err_pending();
    if (ok && parameters != nullptr) cursor->plan()->set_owned_object(parameters, keep_holder);
  }
  if (!ok) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    sctx_destroy(context);
    return 0;
  }
  g_direct_statements_built.fetch_add(1, std::memory_order_relaxed);
  Connection* connection = context->connection != nullptr ? context->connection : op_current_connection();
  ctr_add(db_current(), connection, CTR_DIRECT_STATEMENTS, 1);
  return 1;
}

int refuse_build(StatementContext* context) {
  if (!err_pending()) err_raise(ERR_FATAL);
  sctx_destroy(context);
  return 0;
}

}  // namespace

int direct_query_statement_build(StatementContext* context, StatementRecord* record) {
  DirectQueryShape shape;
  if (context == nullptr || !direct_query_shape(record, &shape)) return refuse_build(context);
  return build_on_cursor(context, record, shape);
}

int direct_change_statement_eligible(StatementRecord* search, const ListCell* update_values) {
  DirectQueryShape shape;
  if (!direct_change_shape(search, &shape)) return 0;
  return update_values == nullptr || simple_set_list(update_values, shape) ? 1 : 0;
}

int direct_change_statement_build(StatementContext* context, StatementRecord* search) {
  DirectQueryShape shape;
  if (context == nullptr || !direct_change_shape(search, &shape)) return refuse_build(context);
  return build_on_cursor(context, search, shape);
}

int DirectTableServices::query_eligible(StatementContext*, void* query) {
  return direct_query_statement_eligible(static_cast<StatementRecord*>(query));
}
int DirectTableServices::insert_eligible(StatementContext*, void*) { return 0; }
int DirectTableServices::delete_eligible(StatementContext*, void* del) {
  return direct_change_statement_eligible(static_cast<StatementRecord*>(del), nullptr);
}
int DirectTableServices::update_eligible(StatementContext*, void* update) {
  const auto* u = static_cast<const DirectUpdate*>(update);
  return u != nullptr && u->assignments != nullptr ? direct_change_statement_eligible(u->search, u->assignments) : 0;
}
int DirectTableServices::query_build(StatementContext* statement, void* query) {
  return direct_query_statement_build(statement, static_cast<StatementRecord*>(query));
}
int DirectTableServices::insert_build(StatementContext*, void*) {
  service_unavailable("direct_insert_build");
  return 0;
}
int DirectTableServices::delete_build(StatementContext* statement, void* del) {
  return direct_change_statement_build(statement, static_cast<StatementRecord*>(del));
}
int DirectTableServices::update_build(StatementContext* statement, void* update) {
  const auto* u = static_cast<const DirectUpdate*>(update);
  return direct_change_statement_build(statement, u != nullptr ? u->search : nullptr);
}
namespace {

// A key source over `columns` of `table` (ascending[i] per column): a cursor delivering them
// and the row position, sorted on them and then the row position when `position_key`.
bool keysrc_open(KeySource* source, TableDef* table, ColumnDef* const* columns, const bool* ascending, uint32_t n,
                 bool position_key) {
  *source = KeySource{};
  TableCursor* cursor = table != nullptr ? tcur_open_table(nullptr, table, 0, 0) : nullptr;
  if (cursor == nullptr) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }
  source->cursor = cursor;
  source->statement = cursor->statement_context();
  for (uint32_t i = 0; i < n; ++i) {
    if (columns[i] == nullptr || tcur_plan_column_def(cursor, columns[i]) == nullptr) {
      if (!err_pending()) err_raise(ERR_FATAL);
      return false;
    }
    tcur_plan_order_by_column(cursor, columns[i]->position, ascending[i]);
  }
  cursor->plan_holder()->row_position = true;
  cursor->plan_holder()->row_position_key = position_key;
  if (!tcur_prepare(cursor) || err_pending()) return false;
  const std::vector<ExprNode*>& delivered = cursor->plan_holder()->delivered_nodes;
  if (delivered.size() != n + 1) {
    err_raise(ERR_FATAL);
    return false;
  }
  source->row = expr_vector_new(nullptr, n + 1);
  if (source->row == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  for (uint32_t i = 0; i <= n; ++i) *expr_vector_at(source->row, i) = delivered[i];
  return true;
}

}  // namespace

bool DirectTableServices::keysrc_open_index(KeySource* source, IndexDef* index) {
  if (index == nullptr || index->table == nullptr || index->key_count == 0 || index->key_count > DIRECT_MAX_ITEMS) {
    *source = KeySource{};
    err_raise(ERR_FATAL);
    return false;
  }
  ColumnDef* columns[DIRECT_MAX_ITEMS];
  bool ascending[DIRECT_MAX_ITEMS];
  for (uint32_t k = 0; k < index->key_count; ++k) {
    const IndexKeyEntry& key = index->keys[k];
    columns[k] = key.column != nullptr ? key.column : cat_table_column_by_number(index->table, key.column_number);
    ascending[k] = (key.flags & IDX_KEY_ASCENDING) != 0;
  }
  return keysrc_open(source, index->table, columns, ascending, index->key_count,
                     index->uniqueness == IDX_KIND_NOT_UNIQUE);
}
bool DirectTableServices::keysrc_open_column(KeySource* source, ColumnDef* column) {
  ColumnDef* columns[1] = {column};
  const bool ascending[1] = {true};
  return keysrc_open(source, column != nullptr ? column->table : nullptr, columns, ascending, 1, true);
}
NodeVector* DirectTableServices::keysrc_fetch(KeySource* source) {
  if (source->cursor == nullptr || source->row == nullptr || tcur_fetch(source->cursor, 1) == 0) return nullptr;
  for (uint32_t i = 0; i < source->row->count; ++i) {
    ExprNode* n = expr_vector_node(source->row, i);
    if ((n->flags & EXPR_EVALUATED) == 0) expr_evaluate(n);
  }
  return err_pending() ? nullptr : source->row;
}
void DirectTableServices::keysrc_close(KeySource* source) {
  if (source->row != nullptr) expr_vector_free(source->row);
  if (source->cursor != nullptr) tcur_release(source->cursor);
  *source = KeySource{};
}
void DirectTableServices::switch_cursor_mode(StatementContext*) { service_unavailable("plan cursor mode"); }

namespace {
DirectTableServices g_base;
std::atomic<DirectTableServices*> g_direct_table_services{&g_base};
bool on() { return g_direct_table_path.load(std::memory_order_relaxed) != 0; }
}  // namespace

void direct_set_services(DirectTableServices* s) { g_direct_table_services.store(s != nullptr ? s : &g_base, std::memory_order_release); }
DirectTableServices* direct_services() { return g_direct_table_services.load(std::memory_order_acquire); }

int direct_query_eligible(StatementContext* s, void* q) { return on() ? direct_services()->query_eligible(s, q) : 0; }
int direct_query_build(StatementContext* s, void* q) { return direct_services()->query_build(s, q); }
int direct_insert_eligible(StatementContext* s, void* q) { return on() ? direct_services()->insert_eligible(s, q) : 0; }
int direct_insert_build(StatementContext* s, void* q) { return direct_services()->insert_build(s, q); }
int direct_delete_eligible(StatementContext* s, void* q) { return on() ? direct_services()->delete_eligible(s, q) : 0; }
int direct_delete_build(StatementContext* s, void* q) { return direct_services()->delete_build(s, q); }
int direct_update_eligible(StatementContext* s, void* q) { return on() ? direct_services()->update_eligible(s, q) : 0; }
int direct_update_build(StatementContext* s, void* q) { return direct_services()->update_build(s, q); }
bool keysrc_open_index(KeySource* k, IndexDef* i) { return direct_services()->keysrc_open_index(k, i); }
bool keysrc_open_column(KeySource* k, ColumnDef* c) { return direct_services()->keysrc_open_column(k, c); }
NodeVector* keysrc_fetch(KeySource* k) { return direct_services()->keysrc_fetch(k); }
void keysrc_close(KeySource* k) { direct_services()->keysrc_close(k); }

QueryOptimizer* direct_parameter_holder(StatementContext* context) {
  auto* plan = context != nullptr ? dynamic_cast<StatementPlan*>(context->cursor) : nullptr;
  return plan != nullptr ? static_cast<QueryOptimizer*>(plan->owned_object(keep_holder)) : nullptr;
}

int sctx_accepts_cursor_flags(StatementContext* statement, uint32_t flags, int32_t number) {
  if ((flags & 0xC80) != 0) return 0;
  const uint32_t pair = flags & (0x2000 | 0x200);
  if (pair == 0x2000 || pair == (0x2000 | 0x200)) return 0;
  if (number != -1 && number != statement->cursor_number) return 0;
  if ((flags & 0x100) != 0) direct_services()->switch_cursor_mode(statement);
  return 1;
}
