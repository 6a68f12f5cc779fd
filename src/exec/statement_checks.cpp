// Checks and parameters around a statement (see statement_checks.h).
#include "exec/statement_checks.h"

#include <algorithm>
#include <cstring>

#include "catalog/column_def.h"
#include "exec/cursor_prepare.h"
#include "exec/statement_context.h"
#include "exec/table_instance.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// Declared types at and above this code end a declaration list.
constexpr int kFirstUndeclaredCode = 31;
// The entry bit that makes a declared type nullable.
constexpr uint32_t kDeclaredNullable = 0x8000;

// Answers null for an index past the operand count, so callers can probe operand 0 or 1 without
// checking first. The node itself must not be null.
ExprNode* operand_of(const ExprNode* node, uint32_t i) {
  return i < node->operand_count ? expr_pair(const_cast<ExprNode*>(node), i)->operand : nullptr;
}

// The source is read as a TinstColumnLink only when the node is a column reference that also has a
// source. Anything else, a null node included, gives null.
const ColumnDef* column_behind(const ExprNode* node) {
  if (node == nullptr || (node->flags & EXPR_COLUMN_REF) == 0 || (node->flags & EXPR_HAS_SOURCE) == 0 ||
      node->source == nullptr) {
    return nullptr;
  }
  return static_cast<const TinstColumnLink*>(node->source)->column;
}

void set_int_constant(ExprNode* node, int32_t value) {
  // The whole 64-bit value is cleared first, so no bits of an older value stay beside the 32
  // written next.
  node->value.u64 = 0;
  node->value.i32 = value;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
}

}  // namespace

// After an answer of 1 the caller must not touch the context again.
int sctx_destroy_if_error(StatementContext* context) {
  if (!err_pending()) return 0;
  sctx_destroy(context);
  return 1;
}

// Leaves the value and the NULL flag as they stand. The routine's address is also the mark by
// which param_is_parameter knows a parameter, so a node given another routine is no longer one.
void param_eval(ExprNode* node) { node->flags |= EXPR_EVALUATED; }

bool param_is_parameter(const ExprNode* node) { return node != nullptr && node->routine == param_eval; }

// Answers -1 when there is no operand 0; the node must not be null.
int32_t param_number(const ExprNode* parameter) {
  const ExprNode* number = operand_of(parameter, 0);
  return number != nullptr ? number->value.i32 : -1;
}

bool param_bound_to_column(const ExprNode* parameter) {
  const ExprNode* bound = operand_of(parameter, 1);
  return bound != nullptr && bound->value.i32 != 0;
}

ExprNode* param_name_node(const ExprNode* parameter) { return parameter->value_origin; }

ExprNode* param_declare(StatementContext* context, int32_t number, ExprNode* name_node, int type_code, int param1,
                        int param2, bool nullable, int* result) {
  if (result != nullptr) *result = NODELIST_OK;
  ExprBuilder* builder = context->expr_builder != nullptr ? context->expr_builder : &g_default_expr_builder;
  ExprNode* node = builder->new_node(2);
  ExprNode* number_node = builder->new_literal_int(number, TYPE_UNSIGNED_INT, 0);
  ExprNode* bound_node = builder->new_literal_int(0, TYPE_UNSIGNED_INT, 0);
  // The three nodes are checked together, so a half-built parameter never reaches the context's
  // list.
  if (node == nullptr || number_node == nullptr || bound_node == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->type.descriptor = type_descriptor_for(type_code);
  node->type.user_type_id = 0;
  // Decimal types pack both parameters into the type; other types keep the low 16 bits of param1
  // and ignore param2.
  const bool decimal = type_code == TYPE_DECIMAL || type_code == TYPE_DECIMAL_ALT || type_code == TYPE_DECIMAL_INTERNAL;
  node->type.param = decimal ? type_param_decimal(param1, param2) : static_cast<uint16_t>(param1);
  node->routine = param_eval;
  node->flags = (node->flags & ~(EXPR_CONSTANT | EXPR_EVALUATED)) | EXPR_NULL;
  if (nullable) node->flags |= EXPR_KEEP_NULL;
  expr_pair(node, 0)->operand = number_node;
  expr_pair(node, 1)->operand = bound_node;
  node->value_origin = name_node;
  // Inserted last, when type, operands and name are in place. A duplicate number raises no error:
  // a caller that passes no result pointer sees just the null.
  const NodeListResult r = nodelist_insert_ordered(&context->parameters, node, static_cast<uint32_t>(number));
  if (r != NODELIST_OK) {
    if (result != nullptr) *result = r;
    if (r == NODELIST_REFUSED) err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return node;
}

// The first two entries are skipped: with typed_count 5, entries 2, 3 and 4 become parameters 0, 1
// and 2.
uint32_t param_declare_from_options(StatementContext* context, const CurCompileOptions* options) {
  if (options == nullptr || options->typed_count <= 2) return 0;
  uint32_t declared = 0;
  for (uint32_t i = 2; i < options->typed_count; ++i) {
    // The cast keeps just 16 bits, so a set bit 15 cannot spread by sign extension. An entry
    // 0x8015 gives code 21, nullable.
    const uint32_t entry = static_cast<uint16_t>(options->type_codes[i]);
    const int code = static_cast<int>(entry & ~kDeclaredNullable);
    if (code >= kFirstUndeclaredCode) break;
    const int32_t param = options->type_params != nullptr ? options->type_params[i] : 0;
    // The low half is param1 and the high half param2: 0x0002000A gives 10 and 2.
    if (param_declare(context, static_cast<int32_t>(declared), nullptr, code, param & 0xFFFF, param >> 16,
                      (entry & kDeclaredNullable) != 0) == nullptr) {
      // Stopping at the first failure keeps the numbers without gaps. Parameters declared before
      // it stay in the list and are counted.
      break;
    }
    ++declared;
  }
  return declared;
}

void param_bind_column(StatementContext* context, ExprNode* parameter, ExprNode* column_node) {
  if (!param_is_parameter(parameter)) return;
  const ColumnDef* column = column_behind(column_node);
  const TypeRef& column_type = column != nullptr ? column->type : column_node->type;
  // A name the parameter already has is kept.
  if (column != nullptr && column->name_text() != nullptr && parameter->value_origin == nullptr) {
    ExprBuilder* builder = context->expr_builder != nullptr ? context->expr_builder : &g_default_expr_builder;
    parameter->value_origin = builder->new_string_literal(column->name_text());
  }
  const TypeDescriptor* own = parameter->type.descriptor;
  if (own == nullptr || own->type_code() == TYPE_NONE) {
    parameter->type = column_type;
    if (column == nullptr || column->accepts_null()) parameter->flags |= EXPR_KEEP_NULL;
    // Read again after the type was taken over, so an untyped parameter passes the comparison
    // below and is marked as bound too.
    own = parameter->type.descriptor;
  }
  // Equal codes can still differ in the type's parameter, so the column's whole type is taken.
  // With different codes the parameter keeps its own type and stays unbound, though it may have
  // taken the column's name above.
  if (own != nullptr && column_type.descriptor != nullptr && own->type_code() == column_type.descriptor->type_code()) {
    parameter->type = column_type;  // the column's exact type
    if (ExprNode* bound = operand_of(parameter, 1); bound != nullptr) set_int_constant(bound, 1);
  }
}

// Tries a as the parameter first, then b. Two parameters, or a parameter beside a node with no
// column behind it, are left as they are.
void param_bind_pair(StatementContext* context, ExprNode* a, ExprNode* b) {
  if (param_is_parameter(a) && column_behind(b) != nullptr) {
    param_bind_column(context, a, b);
  } else if (param_is_parameter(b) && column_behind(a) != nullptr) {
    param_bind_column(context, b, a);
  }
}
