// The rewrite of every stored row of a table whose column layout changed. See
// dml_columns.h.
#include <cstring>
#include <vector>

#include "access/stored_table.h"
#include "access/table_storage.h"
#include "catalog/column_def.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_gate.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// Catalog tables whose rows follow their own rules (the tables and columns tables).
constexpr uint32_t kSystemTableTables = 1;
constexpr uint32_t kSystemTableColumns = 2;

uint32_t nullable_count(const TableDef* t) {
  uint32_t n = 0;
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) n += c->accepts_null() ? 1 : 0;
  return n;
}

uint32_t column_count(const TableDef* t) {
  uint32_t n = 0;
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) ++n;
  return n;
}

// The old column a new column continues (same column number), or null.
const ColumnDef* old_column_of(const TableDef* old_def, const ColumnDef* c) {
  for (const ColumnDef* o = old_def->columns; o != nullptr; o = o->next)
    if (o->column_number == c->column_number) return o;
  return nullptr;
}

bool same_type(const TypeRef& a, const TypeRef& b) {
  return a.descriptor == b.descriptor && a.user_type_id == b.user_type_id;
}

// Frees the rewrite's nodes: the conversion nodes (when they are not the old nodes), then
// the old row's nodes.
struct RewriteNodes {
  std::vector<ExprNode*> old_row;
  std::vector<ExprNode*> new_row;
  std::vector<ExprNode*> owned;  // nodes made here (empty new columns, conversions)
  bool is_old(const ExprNode* n) const {
    for (const ExprNode* o : old_row)
      if (o == n) return true;
    return false;
  }
  ~RewriteNodes() {
    // A conversion may be a chain of one-operand steps down to its old node.
    for (ExprNode* n : owned) {
      while (n != nullptr && !is_old(n)) {
        ExprNode* below = n->operand_count > 0 ? expr_pair(n, 0)->operand : nullptr;
        if (n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
        expr_free(n);
        n = below;
      }
    }
    for (ExprNode* n : old_row) tcur_free_node(n);
  }
};

}  // namespace

bool dml_rows_need_rewrite(const TableDef* old_def, const TableDef* new_def) {
  if (!new_def->has_flag(TDEF_HAS_STORAGE) || cat_table_row_count(new_def) == 0) return false;
  const uint32_t id = new_def->id();
  if (id == kSystemTableTables || id == kSystemTableColumns) {
    if (column_count(old_def) < column_count(new_def)) return false;
    if (nullable_count(old_def) != nullable_count(new_def)) return true;
  }
  if ((nullable_count(old_def) + 7) / 8 != (nullable_count(new_def) + 7) / 8) return true;
  uint32_t matched = 0;
  for (const ColumnDef* c = new_def->columns; c != nullptr; c = c->next) {
    const ColumnDef* o = old_column_of(old_def, c);
    if (o == nullptr) return true;
    ++matched;
    if (o->position != c->position) return true;
    if (!same_type(o->type, c->type)) return true;
    if (o->accepts_null() != c->accepts_null()) return true;
    const bool variable = c->type.descriptor != nullptr && c->type.descriptor->has_class(TYPE_CLASS_STRING);
    if (variable ? c->type.param < o->type.param : c->type.param != o->type.param) return true;
  }
  return matched != column_count(old_def);
}

uint32_t dml_rewrite_rows(TableInstance* inst, const RowLayout* new_layout, const TypeRef* new_types,
                          const uint16_t* old_ordinals, ExprBuilder* builder) {
  const RowLayout* old_layout = inst->stored.layout;
  const uint32_t n_old = old_layout->column_count;
  const uint32_t n_new = new_layout->column_count;
  RewriteNodes nodes;
  for (uint32_t i = 0; i < n_old; ++i) {
    ExprNode* n = tcur_new_node(old_layout->columns[i]);
    if (n == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return ERR_OUT_OF_MEMORY;
    }
    nodes.old_row.push_back(n);
  }
  // The new row: each new column's value converted from its old column's (0xffff: none).
  for (uint32_t j = 0; j < n_new; ++j) {
    const uint16_t o = old_ordinals[j];
    if (o == DML_NO_OLD_ORDINAL || o >= n_old) {
      ExprNode* empty = tcur_new_node(new_layout->columns[j]);
      if (empty == nullptr) {
        err_raise(ERR_OUT_OF_MEMORY);
        return ERR_OUT_OF_MEMORY;
      }
      nodes.owned.push_back(empty);
      nodes.new_row.push_back(empty);
      continue;
    }
    ExprNode* source = nodes.old_row[o];
    ExprNode* conv = same_type(source->type, new_types[j]) ? source : builder->convert_to_typeref(source, &new_types[j], 0, true);
    if (conv == nullptr || conv == builder->error_result() || (conv != source && conv->operand_count > 1)) {
      if (!err_pending()) err_raise(ERR_CANNOT_CONVERT);
      return ERR_CANNOT_CONVERT;
    }
    if (conv != source) nodes.owned.push_back(conv);
    nodes.new_row.push_back(conv);
  }
  uint32_t status = STAB_OK;
  uint32_t moved = stab_first(&inst->stored);
  while (status == STAB_OK && moved == 1) {
    for (ExprNode* n : nodes.old_row) {
      tcur_clear_node(n);
      expr_invalidate_dependents(n);
    }
    // A damaged row ends the rewrite with its error 292 (recorded by the read).
    if (stab_read_current(&inst->stored, nodes.old_row.data()) != STAB_OK) {
      status = err_pending() ? err_current_number() : uint32_t{ERR_TEXT_GENERATION};
      break;
    }
    for (ExprNode* n : nodes.old_row) n->flags |= EXPR_EVALUATED;
    // The row is rewritten in place: values of a wide-string table that still share the
    // row's bytes take copies of their own first.
    if (inst->table != nullptr && inst->table->has_flag(TDEF_WIDE_STRING) &&
        !dml_detach_long_values(nodes.old_row.data(), n_old)) {
      status = ERR_OUT_OF_MEMORY;
      break;
    }
    for (ExprNode* n : nodes.new_row) expr_evaluate(n);
    if (err_pending()) {
      // A conversion that refuses the old value: the value no longer fits its column.
      err_clear();
      err_raise(ERR_CANNOT_CONVERT);
      status = ERR_CANNOT_CONVERT;
      break;
    }
    for (uint32_t j = 0; j < n_new && status == STAB_OK; ++j) {
      const uint16_t o = old_ordinals[j];
      if (o == DML_NO_OLD_ORDINAL || o >= n_old) continue;
      if ((nodes.new_row[j]->flags & EXPR_NULL) == 0) continue;
      // A value the conversion lost is reported as such (390), whatever the column's
      // nullability; 365 is for a NULL the old row held.
      if ((nodes.old_row[o]->flags & EXPR_NULL) == 0) status = ERR_CANNOT_CONVERT;
      else if (!new_layout->columns[j].nullable) status = ERR_NULL_KEY_REFUSED;
    }
    if (status != STAB_OK) {
      err_raise(status);
      break;
    }
    if (sched_yield(1) != 0) {
      err_raise(ERR_INTERRUPTED);
      status = ERR_INTERRUPTED;
      break;
    }
    RowLocator at;
    at.page = inst->stored.row.page;
    at.slot = inst->stored.row.slot;
    rowpg_rewrite_row(&at, inst->stored.storage, new_layout, nodes.new_row.data());
    moved = stab_next(&inst->stored);
  }
  if (status == STAB_OK && moved > 1) {
    status = moved;
    dml_raise_error(status, inst->table_name);
  }
  return status;
}

uint32_t dml_rewrite_table_rows(TableDef* old_def, TableDef* new_def, const RowLayout* new_layout,
                                ExprBuilder* builder) {
  if (!dml_rows_need_rewrite(old_def, new_def)) return STAB_OK;
  TableInstance* inst = sctx_new_table_instance(nullptr, old_def);
  if (inst == nullptr) return err_pending() ? err_current_number() : static_cast<uint32_t>(ERR_FATAL);
  inst->table_name = old_def->name_text();
  std::vector<TypeRef> types(new_layout->column_count, TypeRef{});
  std::vector<uint16_t> ordinals(new_layout->column_count, DML_NO_OLD_ORDINAL);
  for (const ColumnDef* c = new_def->columns; c != nullptr; c = c->next) {
    if (c->position >= new_layout->column_count) continue;
    types[c->position] = c->type;
    if (const ColumnDef* o = old_column_of(old_def, c); o != nullptr) ordinals[c->position] = static_cast<uint16_t>(o->position);
  }
  const uint32_t status = dml_rewrite_rows(inst, new_layout, types.data(), ordinals.data(), builder);
  tinst_destroy(inst);
  return status;
}
