// Column values, row buffers, constraint checks and index failures of table instances.
// See dml_columns.h; the table rewrite is in dml_rewrite.cpp.
#include "exec/dml_columns.h"

#include <cstring>

#include "catalog/column_check.h"
#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/table_instance.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/heap_tags.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values/value_buffer.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// A column-reference node's link (TinstColumnLink, which the instance frees): the column's
// position in the column list, the instance as the source's owner, the column as its item.
TableInstance* link_instance(const ExprNode* n) { return static_cast<TinstColumnLink*>(n->source)->owner; }
uint32_t link_position(const ExprNode* n) {
  return static_cast<uint32_t>(static_cast<TinstColumnLink*>(n->source)->position);
}

uint32_t column_count_of(const TableInstance* inst) {
  if (inst->stored.layout != nullptr) return inst->stored.layout->column_count;
  return inst->table != nullptr ? inst->table->column_count : 0;
}

void release_node_value(ExprNode* n) {
  if ((n->flags & EXPR_NULL) == 0 || (n->flags & EXPR_OWNS_VALUE) != 0) {
    if (n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
  }
  n->flags = (n->flags & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE | DML_NODE_CACHED)) | EXPR_NULL;
}

// Reads the current row into `nodes` (column-list order, null entries skipped), which
// lose their old values first. False for a damaged row: error 292 is recorded and the nodes
// stay unread (not cached), so the evaluation fails with it. False too, with nothing
// recorded, for a row another task removed since a position without a row lock was taken:
// the instance is then on no row, which its scan takes for a row that is not there.
bool read_row_into(TableInstance* inst, ExprNode* const* nodes) {
  const uint32_t n = inst->stored.layout->column_count;
  for (uint32_t i = 0; i < n; ++i) {
    if (nodes[i] != nullptr) release_node_value(nodes[i]);
  }
  bool gone = false;
  if (stab_read_current_or_gone(&inst->stored, nodes, &gone) != STAB_OK || gone) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (nodes[i] != nullptr) nodes[i]->flags |= EXPR_EVALUATED | DML_NODE_CACHED;
  }
  return true;
}

// The stored row is gone from under the position (a latched table skips the read).
bool row_deleted_under(const TableInstance* inst) {
  StabLockServices* l = stab_lock_services();
  const StabInstance* s = &inst->stored;
  return l != nullptr && s->lock != nullptr && l->attached(s->lock) && (l->flags(s->lock) & STAB_LOCK_DELETED) != 0;
}

// The value of a node with its source evaluated: copied through the type's assignment.
void take_value(ExprNode* node, ExprNode* source) {
  expr_evaluate(source);
  if ((source->flags & EXPR_NULL) != 0) {
    release_node_value(node);
    node->flags |= EXPR_EVALUATED;
    return;
  }
  node->flags &= ~EXPR_NULL;
  expr_assign(node, source);
}

void eval_from_vector(ExprNode* node, NodeVector* values) {
  TableInstance* inst = link_instance(node);
  const uint32_t pos = link_position(node);
  ExprNode* source = nullptr;
  if (values != nullptr && pos < values->count) source = *expr_vector_at(values, pos);
  if (source == nullptr && node->operand_count > 0) source = expr_pair(node, 0)->operand;
  (void)inst;
  if (source == nullptr) return;
  take_value(node, source);
}

}  // namespace

// ---- evaluation routines -------------------------------------------------------------------

void dml_eval_column(ExprNode* node) {
  TableInstance* inst = link_instance(node);
  // The buffer holds the row and the node its value: nothing to read.
  if ((inst->flags & TINST_ROW_CACHED) != 0 && (node->flags & DML_NODE_CACHED) != 0) return;
  StabInstance* s = &inst->stored;
  if (s->storage == nullptr || s->layout == nullptr || s->row.slot == ROW_SLOT_NONE) return;
  // A row deleted under a latched table's scan leaves the node as it was.
  if (s->layout->latched && row_deleted_under(inst)) return;
  const uint32_t n = s->layout->column_count;
  NodeVector* v = inst->current_values;
  if ((inst->flags & TINST_ROW_CACHED) == 0 && v != nullptr && v->flat != 0 && v->count == n) {
    // The whole row into every column node at once.
    if (!read_row_into(inst, reinterpret_cast<ExprNode* const*>(v->slots))) return;
    inst->value_count = n;
    inst->flags |= TINST_ROW_CACHED;
    return;
  }
  // This node only (a node made after the row was read, or a chunked vector).
  constexpr uint32_t kStack = 64;
  ExprNode* stack_nodes[kStack];
  ExprNode** nodes = n <= kStack ? stack_nodes : static_cast<ExprNode**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(ExprNode*) * n));
  if (nodes == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  std::memset(static_cast<void*>(nodes), 0, sizeof(ExprNode*) * n);
  const uint32_t pos = link_position(node);
  if (pos < n) nodes[pos] = node;
  const bool read = read_row_into(inst, nodes);
  if (nodes != stack_nodes) heap_free(nodes);
  if (!read) return;
  if (pos + 1 > inst->value_count) inst->value_count = pos + 1;
  inst->flags |= TINST_ROW_CACHED;
}

bool dml_load_current_row(TableInstance* inst) {
  if ((inst->flags & TINST_ROW_CACHED) != 0) return true;
  StabInstance* s = &inst->stored;
  if (s->storage == nullptr || s->layout == nullptr || s->row.slot == ROW_SLOT_NONE || s->layout->latched) return true;
  const uint32_t n = s->layout->column_count;
  NodeVector* v = inst->current_values;
  if (v == nullptr || v->flat == 0 || v->count != n) return true;
  ExprNode* const* nodes = reinterpret_cast<ExprNode* const*>(v->slots);
  bool wanted = false;
  for (uint32_t i = 0; i < n && !wanted; ++i) wanted = nodes[i] != nullptr;
  if (!wanted) return true;
  if (!read_row_into(inst, nodes)) return false;
  inst->value_count = n;
  inst->flags |= TINST_ROW_CACHED;
  return true;
}

void dml_eval_column_alt(ExprNode* node) {
  // Rows of a remote table come from its remote-access object, which the provider's table
  // instance reads into the node itself; without one the node keeps its value.
  (void)node;
}

void dml_eval_assigned_column(ExprNode* node) { eval_from_vector(node, link_instance(node)->assigned); }
void dml_eval_preset_column(ExprNode* node) { eval_from_vector(node, link_instance(node)->preset_values); }

void dml_eval_checked_column(ExprNode* node) {
  TableInstance* inst = link_instance(node);
  ExprNode* const* row = inst->checks.row;
  if (row == nullptr) {
    eval_from_vector(node, inst->assigned);
    if ((node->flags & EXPR_EVALUATED) != 0) return;
  } else if (ExprNode* source = row[link_position(node)]; source != nullptr) {
    take_value(node, source);
    return;
  }
  // No value: the column is NULL in the row.
  release_node_value(node);
  node->flags |= EXPR_EVALUATED;
}

ExprNode* dml_new_checked_column_node(TableInstance* inst, ColumnDef* column, ExprBuilder* builder) {
  TinstColumnLink* link = tinst_new_column_link(inst, column->position, column);
  if (link == nullptr) return nullptr;
  ExprNode* node = builder->new_node(0);
  if (node == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->type = column->type;
  node->operand_count = 0;
  node->source = link;
  node->routine = dml_eval_checked_column;
  node->flags = (node->flags & ~(EXPR_EVALUATED | EXPR_CONSTANT)) | EXPR_NULL | EXPR_LEAF | EXPR_KEEP_NULL |
                EXPR_HAS_SOURCE;
  return node;
}

// ---- row buffer and values -----------------------------------------------------------------

ExprNode* dml_ensure_column_node_at(TableInstance* inst, uint32_t position) {
  const uint32_t n = column_count_of(inst);
  if (position >= n) return nullptr;
  if (inst->current_values == nullptr) {
    inst->current_values = expr_vector_new(inst->statement, n);
    if (inst->current_values == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
  }
  ExprNode** slot = expr_vector_at(inst->current_values, position);
  if (*slot != nullptr) return *slot;
  ColumnDef* column = nullptr;
  if (inst->table != nullptr) {
    for (ColumnDef* c = inst->table->columns; c != nullptr; c = c->next) {
      if (c->position == position) {
        column = c;
        break;
      }
    }
  }
  TinstColumnLink* link = tinst_new_column_link(inst, position, column);
  if (link == nullptr) return nullptr;
  auto* node = static_cast<ExprNode*>(heap_alloc(inst->statement, EXPR_NODE_HEAP_TAG, expr_node_block_size(0)));
  if (node == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  std::memset(static_cast<void*>(node), 0, expr_node_block_size(0));
  if (inst->stored.layout != nullptr) {
    node->type.descriptor = inst->stored.layout->columns[position].type;
    node->type.param = inst->stored.layout->columns[position].param;
  }
  if (column != nullptr) node->type = column->type;
  // The routine decides NULL itself (a cached NULL stays NULL). The source link names the
  // instance and the column (predicates find the scanned table and the statistics the
  // column through it).
  node->flags = EXPR_NULL | EXPR_COLUMN_REF | EXPR_LEAF | EXPR_KEEP_NULL | EXPR_HAS_SOURCE;
  node->source = link;
  node->routine = dml_eval_column;
  node->dependents = nullptr;
  *slot = node;
  return node;
}

ExprNode* dml_ensure_column_node(TableInstance* inst, ColumnDef* column, bool for_change) {
  ExprNode* n = dml_ensure_column_node_at(inst, column->position);
  if (n != nullptr && for_change) n->flags |= EXPR_CHANGED;
  return n;
}

bool dml_ensure_index_key_nodes(TableInstance* inst, const BtreeIndex* index) {
  for (uint32_t c = 0; c < index->key_columns && c < BTREE_MAX_KEY_COLUMNS; ++c) {
    const uint32_t column = index->columns[c].row_column == BTREE_ROW_COLUMN_AT_KEY ? c : index->columns[c].row_column;
    if (dml_ensure_column_node_at(inst, column) == nullptr) return false;
  }
  return true;
}

void dml_reset_row_buffer(TableInstance* inst) {
  NodeVector* v = inst->current_values;
  if (v != nullptr) {
    const uint32_t n = inst->value_count < v->count ? inst->value_count : v->count;
    for (uint32_t i = 0; i < n; ++i) {
      ExprNode* node = *expr_vector_at(v, i);
      if (node == nullptr) continue;
      if ((node->flags & EXPR_EVALUATED) != 0) expr_invalidate(node);
      if ((node->flags & DML_NODE_CACHED) != 0) release_node_value(node);
    }
  }
  inst->value_count = 0;
  inst->flags &= ~TINST_ROW_CACHED;
}

namespace {

// Invalidates the nodes of an expression that read assigned values (constants and column
// references are passed over).
void invalidate_assigned_refs(ExprNode* n) {
  if (n == nullptr || (n->flags & (EXPR_CONSTANT | EXPR_COLUMN_REF)) != 0) return;
  if (n->routine == dml_eval_assigned_column || n->routine == dml_eval_preset_column ||
      n->routine == dml_eval_checked_column) {
    expr_invalidate(n);
    return;
  }
  for (uint32_t i = 0; i < n->operand_count; ++i) invalidate_assigned_refs(expr_pair(n, i)->operand);
}

}  // namespace

void dml_invalidate_computed(TableInstance* inst) {
  for (TinstPair& p : inst->computed) {
    invalidate_assigned_refs(static_cast<ExprNode*>(p.first));
  }
  for (TinstPair& p : inst->computed) {
    if (p.first != nullptr) expr_evaluate(static_cast<ExprNode*>(p.first));
    if (p.second != nullptr) expr_evaluate(static_cast<ExprNode*>(p.second));
  }
}

// ---- checks ----------------------------------------------------------------------------------

namespace {

// A check refuses the row only when it is false: evaluated, not NULL, value 0.
bool check_fails(ExprNode* check) {
  expr_evaluate(check);
  if ((check->flags & EXPR_NULL) != 0 || check->type.descriptor == nullptr) return false;
  const ValueSlot& v = check->value;
  switch (check->type.descriptor->base_code()) {
    case TYPE_BIT:
    case TYPE_TINYINT:
      return v.u8 == 0;
    case TYPE_SMALLINT:
    case TYPE_UNSIGNED_SMALLINT:
      return v.u16 == 0;
    case TYPE_INT:
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT:
      return v.u32 == 0;
    case TYPE_BIGINT:
    case TYPE_UNSIGNED_BIGINT:
      return v.u64 == 0;
    default:
      // Conditions are truth values of an integer type; any other value word is a
      // number only for the numeric types.
      return check->type.descriptor->has_class(TYPE_CLASS_NUMERIC) && check->type.descriptor->as_double(check) == 0.0;
  }
}

const char* name_or_empty(const char* name) { return name != nullptr ? name : ""; }

// The compiled check of a column position: its definition's record, else the instance's.
const uint8_t* compiled_check(const TableInstance* inst, uint32_t position) {
  if (inst->table != nullptr) {
    for (ColumnDef* c = inst->table->columns; c != nullptr; c = c->next) {
      if (c->position == position) {
        if (c->check_record != nullptr) return c->check_record;
        break;
      }
    }
  }
  return inst->checks.column_check_records != nullptr ? inst->checks.column_check_records[position] : nullptr;
}

// The name of the first named constraint that is false (the table's check failed).
const char* failed_constraint_name(const TinstChecks& c) {
  for (uint32_t i = 0; i < c.named_check_count; ++i) {
    if (c.named_checks[i].condition != nullptr && check_fails(c.named_checks[i].condition))
      return name_or_empty(c.named_checks[i].name);
  }
  return name_or_empty(c.table_check_name);
}

ExprNode* value_at(TableInstance* inst, ExprNode* const* values, uint32_t i) {
  if (values != nullptr) return values[i];
  return inst->assigned != nullptr && i < inst->assigned->count ? *expr_vector_at(inst->assigned, i) : nullptr;
}

}  // namespace

int dml_check_constraints(TableInstance* inst, ExprNode* const* values, bool update) {
  const TinstChecks& c = inst->checks;
  const char* table = name_or_empty(inst->table_name);
  // The checks' column names read this row while they run.
  struct RowScope {
    TinstChecks* checks;
    ~RowScope() { checks->row = nullptr; }
  } scope{&inst->checks};
  inst->checks.row = values;
  if (c.table_check != nullptr) {
    invalidate_assigned_refs(c.table_check);
    if (check_fails(c.table_check)) {
      err_raise2(ERR_CHECK_VIOLATED, failed_constraint_name(c), table);
      return 0;
    }
  }
  const uint32_t n = column_count_of(inst);
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* v = value_at(inst, values, i);
    if (v == nullptr) continue;
    if (update && values != nullptr && (v->flags & EXPR_CHANGED) == 0) continue;
    const uint8_t* record = compiled_check(inst, i);
    ExprNode* check = c.column_checks != nullptr ? c.column_checks[i] : nullptr;
    if (record == nullptr && check == nullptr) continue;
    expr_evaluate(v);
    if (check != nullptr) invalidate_assigned_refs(check);
    if ((v->flags & EXPR_NULL) != 0) continue;
    const bool fails = record != nullptr ? !dml_check_value_terms(record, v) : check_fails(check);
    if (fails) {
      err_raise2(ERR_CHECK_VIOLATED, c.column_names != nullptr ? name_or_empty(c.column_names[i]) : "", table);
      return 0;
    }
  }
  if (c.row_check != nullptr && check_fails(c.row_check)) {
    err_raise1(ERR_ROW_CHECK_FAILED, table);
    return 0;
  }
  return err_pending() ? 0 : 1;
}

// ---- compiled column checks -----------------------------------------------------------------

namespace {

// The comparison mask (1 greater, 2 equal, 4 less) of a value against operand `i` of a
// record, by the operator's class.
int compare_term(const uint8_t* operands, uint32_t i, uint32_t cls, ExprNode* value) {
  auto mask = [](auto a, auto b) { return a > b ? TYPE_CMP_GREATER : (a < b ? TYPE_CMP_LESS : TYPE_CMP_EQUAL); };
  const uint8_t* p = operands + i * colchk_operand_size(cls);
  switch (cls) {
    case COLCHK_CLASS_SMALLINT:
    case COLCHK_CLASS_INT: {
      int32_t k;
      std::memcpy(&k, p, sizeof k);
      const int32_t x = cls == COLCHK_CLASS_SMALLINT ? value->value.i16 : value->value.i32;
      return mask(x, k);
    }
    case COLCHK_CLASS_REAL: {
      double d;
      std::memcpy(&d, p, sizeof d);
      return mask(value->value.f32, static_cast<float>(d));
    }
    case COLCHK_CLASS_DOUBLE: {
      double d;
      std::memcpy(&d, p, sizeof d);
      return mask(value->value.f64, d);
    }
    default: {
      ExprNode* k;
      std::memcpy(&k, p, sizeof k);
      return value->type.descriptor->compare(&value->value, &k->value);
    }
  }
}

// Whether a range operator (offsets 1 to 4 within its class) rejects a comparison mask.
bool range_rejects(uint32_t offset, int m) {
  switch (offset) {
    case 1: return (m & (TYPE_CMP_EQUAL | TYPE_CMP_LESS)) != 0;     // wants greater
    case 2: return m == TYPE_CMP_LESS;                              // wants greater or equal
    case 3: return (m & (TYPE_CMP_EQUAL | TYPE_CMP_GREATER)) != 0;  // wants less
    default: return m == TYPE_CMP_GREATER;                          // wants less or equal
  }
}

bool malformed(const char* what) {
  err_raise(CHECK_DML_BAD_CHECK_OPERATOR);
  (void)what;
  return false;
}

}  // namespace

bool dml_check_value_terms(const uint8_t* record, ExprNode* value) {
  const uint8_t b0 = record[COLCHK_FIRST_CODE];
  const uint16_t count = static_cast<uint16_t>(record[COLCHK_COUNT] | (record[COLCHK_COUNT + 1] << 8));
  const bool list = b0 == 0;
  if (count == 0) return !list;
  const uint8_t* operands = record + COLCHK_HEADER_SIZE;
  // Operators come from byte 0 (byte 1 for a list); an equality stays in force, a range
  // operator serves one operand and the next byte is read.
  uint32_t op_byte = list ? COLCHK_SECOND_CODE : COLCHK_FIRST_CODE;
  for (uint32_t i = 0; i < count; ++i) {
    if (op_byte > COLCHK_SECOND_CODE) return malformed("operators exhausted");
    const uint8_t op = record[op_byte];
    if (op < 5 || op > 39) return malformed("operator out of range");
    const uint32_t cls = op / 5;
    const uint32_t offset = op % 5;
    const int m = compare_term(operands, i, cls, value);
    if (offset == 0) {
      if (m == TYPE_CMP_EQUAL) return true;
      continue;
    }
    if (range_rejects(offset, m)) return false;
    ++op_byte;
  }
  return !list;
}

// ---- statuses ---------------------------------------------------------------------------------

int dml_index_error(uint32_t status, const char* table_name, const char* index_name, const char* foreign_key_name,
                    const char* referenced_table_name) {
  if (status == ERR_LOCK_WAIT_GATE || status == STAB_OK) return 1;
  const char* table = name_or_empty(table_name);
  if (status == ERR_LOCK_NOT_AVAILABLE) {
    err_raise1(status, table);
    return 0;
  }
  if (status == ERR_FK_RESTRICT) {
    err_raise3(status, table, name_or_empty(foreign_key_name), name_or_empty(referenced_table_name));
    return 0;
  }
  if (index_name != nullptr) err_raise2(status, index_name, table);
  else err_raise1(status, table);
  return 0;
}

// ---- Detaching values from their row ----------------------------------------------------------

bool dml_detach_long_values(ExprNode* const* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    ExprNode* n = values[i];
    if (n == nullptr || (n->flags & EXPR_NULL) != 0 || n->type.descriptor == nullptr) continue;
    if (!n->type.descriptor->has_class(TYPE_CLASS_STRING) && !n->type.descriptor->has_class(TYPE_CLASS_LONG)) continue;
    ValueBufferCore* buffer = val_buffer(n);
    if (buffer == nullptr) continue;
    const bool own = (n->flags & EXPR_OWNS_VALUE) != 0 && buffer->ref_count == 1 &&
                     dynamic_cast<BorrowedBytesBuffer*>(buffer) == nullptr;
    if (own) continue;
    ValueBuffer* copy = vbuf_copy_near(buffer, n);
    if (copy == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    val_take_buffer(n, copy);
  }
  return true;
}

bool dml_detach_long_values(NodeVector* values) {
  if (values == nullptr) return true;
  for (uint32_t i = 0; i < values->count; ++i) {
    if (!dml_detach_long_values(expr_vector_at(values, i), 1)) return false;
  }
  return true;
}
