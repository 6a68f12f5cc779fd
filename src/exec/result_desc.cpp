// Result-column description (see result_desc.h).
#include "exec/result_desc.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "catalog/user_directory.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_fetch_client.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "runtime/connection_flags.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/sql_engine_calls.h"
#include "sql/statement_kinds.h"
#include "values/aggregate_functions.h"
#include "values/client_channel.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/plan_kinds.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// These codes keep a packed precision and scale in their type parameter; every other code has its
// parameter read whole as a length.
bool is_decimal_code(int code) { return code == TYPE_DECIMAL || code == TYPE_DECIMAL_INTERNAL || code == TYPE_DECIMAL_ALT; }

// The column behind a column-reference node (its source link), or null.
ColumnDef* desc_column_of_node(const ExprNode* node) {
  // The source pointer is read as a column link only when both flags are set and it is not null. A
  // null answer means that no column is known, which the nullability test reads as "may be NULL"
  // and the flag test as "no flags".
  if ((node->flags & EXPR_COLUMN_REF) == 0 || (node->flags & EXPR_HAS_SOURCE) == 0 || node->source == nullptr) {
    return nullptr;
  }
  return static_cast<const TinstColumnLink*>(node->source)->column;
}

// Whether the plan under `node` scans `inst` where an outer join null-extends it: under the
// right input of a left outer join (a right join is planned as a left one with its inputs
// swapped) or under either input of a full join. `null_side`: `node` itself lies there.
bool desc_instance_null_extended(PlanIterator* node, const TableInstance* inst, bool null_side) {
  // Children are passed in without a check, so a null child ends the search here.
  if (node == nullptr) return false;
  // Finding the instance outside a null-extended side is no match; the search goes on through the
  // children.
  if (null_side && node->scanned_instance() == inst) return true;
  const int k = node->kind();
  const bool full = k == PLAN_KIND_NL_JOIN_FULL || k == PLAN_KIND_MERGE_JOIN_FULL;
  // For these kinds only child 1 is null-extended, while a full join marks every child.
  const bool left = k == PLAN_KIND_NL_JOIN_LEFT || k == PLAN_KIND_MERGE_JOIN_LEFT || k == PLAN_KIND_HASH_JOIN_OUTER ||
                    k == PLAN_KIND_GROUP_JOIN_LEFT;
  for (uint32_t i = 0; i < node->child_count(); ++i) {
    // Once set, `null_side` stays set all the way down. For a left join of A with an inner join of
    // B and C, child 1 is entered with true, so B and C are both found null-extended, while A
    // under child 0 is not.
    if (desc_instance_null_extended(node->child(i), inst, null_side || full || (left && i == 1))) return true;
  }
  return false;
}

// Whether a column-reference node reads a table that an outer join of the statement's plan
// null-extends: such a column reads NULL whatever its definition says.
bool desc_column_null_extended(const ExprNode* node, StatementContext* context) {
  // Only a table instance's column node has the instance's link as its source.
  if ((node->flags & EXPR_COLUMN_REF) == 0 || (node->flags & EXPR_HAS_SOURCE) == 0 || node->source == nullptr ||
      node->routine != dml_eval_column) {
    return false;
  }
  const TableInstance* inst = static_cast<const TinstColumnLink*>(node->source)->owner;
  StatementPlan* plan = context != nullptr ? cur_plan(context) : nullptr;
  // Without a context or a plan the answer is false, and the column is then judged by its flags
  // and its definition alone.
  return inst != nullptr && plan != nullptr && desc_instance_null_extended(plan, inst, false);
}

// Whether a name must be enclosed in double quotes in a qualified name: names holding a
// double quote or a full stop always are (read back unquoted they would name something
// else); the SQL component judges the others where a parse site exists.
bool desc_name_needs_quotes(const char* name) {
  // An empty name is quoted too, so that it shows as "" in the qualified name instead of leaving
  // nothing between two full stops.
  if (name[0] == '\0' || std::strpbrk(name, "\".") != nullptr) return true;
  // The installed check must come first, as it keeps the SQL component from being called without
  // connection services. In that case the name goes unquoted.
  return conn_services_installed() && sql_name_needs_quotes(name) != 0;
}

// Appends a name part, quoted when it needs it, every double quote doubled.
void desc_write_name(std::string* out, const char* name) {
  const bool quoted = desc_name_needs_quotes(name);
  if (quoted) out->push_back('"');
  for (const char* p = name; *p != '\0'; ++p) {
    // Doubling is never applied to an unquoted name, because a double quote in the name already
    // forces quoting. The name a"b is written as "a""b".
    if (*p == '"') out->push_back('"');
    out->push_back(*p);
  }
  if (quoted) out->push_back('"');
}

const char* text_of_alias(const ParseNode* alias) {
  if (alias == nullptr) return nullptr;
  // These two kinds are read as NameNode and any other kind as TextNode, so the caller must pass
  // nothing but a node from an alias position.
  if (alias->kind == PN_NAME || alias->kind == PN_COLUMN_REF) return reinterpret_cast<const NameNode*>(alias)->name;
  return reinterpret_cast<const TextNode*>(alias)->text;
}

// The first select item of a query block (set operations: of their first operand).
const ParseNode* first_select_item(const ParseNode* query) {
  // Set operations nest, so the descent repeats: for (A UNION B) UNION C it passes through both
  // operations and ends at A.
  while (query != nullptr && query->kind == PN_SET_OPERATION) {
    query = reinterpret_cast<const SetOperationNode*>(query)->common.inner;
  }
  if (query == nullptr || query->kind != PN_QUERY_SPEC) return nullptr;
  const ListCell* list = reinterpret_cast<const QuerySpecNode*>(query)->select_list;
  return list != nullptr ? static_cast<const ParseNode*>(list->element) : nullptr;
}

// Gives null for anything but a SELECT that leads down to a plain query block. Callers then work
// without a select list rather than fail.
const QuerySpecNode* query_block_of(const StatementRecord* statement) {
  if (statement == nullptr || statement->kind != STMT_SELECT) return nullptr;
  const auto* query = static_cast<const ParseNode*>(statement->detail);
  while (query != nullptr && query->kind == PN_SET_OPERATION) {
    query = reinterpret_cast<const SetOperationNode*>(query)->common.inner;
  }
  return query != nullptr && query->kind == PN_QUERY_SPEC ? reinterpret_cast<const QuerySpecNode*>(query) : nullptr;
}

// Description flags of a result column reading a table column.
uint16_t desc_flags_of(const ResultColumn* entry, StatementContext* context) {
  const ExprNode* e = entry->expression;
  const auto* column = static_cast<const ColumnDef*>(entry->source_column);
  // The entry's own source column wins, and the expression's column is the fallback. table_of
  // chooses in the same order, so the flags and the table name speak of the same column.
  if (column == nullptr && e != nullptr) column = desc_column_of_node(e);
  // A computed column gets no flags at all, not even the conversion flags below.
  if (column == nullptr) return 0;
  uint16_t flags = 0;
  const bool client_binding =
      context != nullptr && (cur_client_services()->flags(context->connection) & CONN_FLAG_CLIENT_BINDING_MODE) != 0;
  // The table-column flag is held back only when the connection is in client binding mode and the
  // cursor has bit 0x2 as well. Without a context it is set.
  if (!(client_binding && (context->cursor_flags & 0x2) != 0)) flags |= DESC_FLAG_TABLE_COLUMN;
  if ((column->flags & (COL_AUTONUMBER | COL_GLOBAL_AUTONUMBER)) != 0) flags |= DESC_FLAG_AUTONUMBER;
  if (e != nullptr && (e->flags & EXPR_CONVERSION_REQUESTED) != 0) {
    // The second conversion flag, 0x600, contains the first, 0x400, so a test for bit 0x400 finds
    // both cases.
    flags |= (e->flags & 0x8000) != 0 ? DESC_FLAG_EXPR_CONVERSION_2 : DESC_FLAG_EXPR_CONVERSION;
  }
  return flags;
}

const TableDef* table_of(const ResultColumn* entry) {
  const auto* column = static_cast<const ColumnDef*>(entry->source_column);
  if (column == nullptr && entry->expression != nullptr) column = desc_column_of_node(entry->expression);
  return column != nullptr ? column->table : nullptr;
}

}  // namespace

// ---- Types ------------------------------------------------------------------------------------

int desc_engine_type_of_wire(int wire_code) { return wire_code == 0 || wire_code == 18 ? TYPE_STRING : wire_code; }

// Leaves `nullable` alone and sets `user_type` only when the type has one, so callers pass a
// freshly initialised description.
void desc_type_of_typeref(Connection*, ResultColumnDesc* d, const TypeRef* type, bool) {
  const int code = type->descriptor != nullptr ? type->descriptor->type_code() : 0;
  // The internal decimal (a decimal literal's type) has no form on the wire: clients are
  // told of a decimal, which is what its values are sent as.
  d->type = static_cast<uint16_t>(code == TYPE_DECIMAL_INTERNAL ? TYPE_DECIMAL : code);
  // Nor has the plain string type (a concatenation's, a text conversion's): it goes as a
  // VARCHAR of its width.
  if (code == TYPE_STRING) d->type = TYPE_VARCHAR;
  // A value without a type still needs a describable one, so it is told as a SMALLINT of 2 bytes.
  // desc_query_for_component uses the same pair for a query without a plan.
  if (code == TYPE_NONE) {
    d->type = TYPE_SMALLINT;
    d->length = 2;
    d->scale = 0;
  } else if (is_decimal_code(code)) {
    // For decimals `length` carries the precision. A DECIMAL(10,2) gives length 10 and scale 2.
    d->length = type_param_precision(type->param);
    d->scale = type_param_scale(type->param);
  } else {
    // Dates, times and timestamps keep their own type and length: the per-connection
    // format settings that would describe them as text are the request layer's.
    d->length = type->param;
    d->scale = 0;
  }
  if (type->user_type_id != 0) d->user_type = type->user_type_id;
}

uint32_t desc_type_precision(Connection* connection, int type_code, int32_t length, int32_t scale, int32_t* out_scale) {
  if (is_decimal_code(type_code)) {
    // A decimal without a precision takes both numbers from the connection, and the scale passed
    // in is ignored. With defaults of 30 and 6, length 0 and scale 2 give 30 and 6.
    if (length < 1) {
      int precision = 0;
      int default_scale = 0;
      cur_client_services()->default_decimal(connection, &precision, &default_scale);
      *out_scale = default_scale;
      return static_cast<uint32_t>(precision);
    }
    *out_scale = scale;
    return static_cast<uint32_t>(length);
  }
  // The long types hand the given scale through, whereas the remaining types below report scale 0.
  if (type_code == TYPE_LONG_VARCHAR || type_code == TYPE_LONG_BINARY) {
    *out_scale = scale;
    return length < 1 ? 32767u : static_cast<uint32_t>(length);
  }
  *out_scale = 0;
  return length < 1 ? 1u : static_cast<uint32_t>(length);
}

void desc_send_type(Connection* connection, const TypeRef* type, int16_t* code, int32_t* param) {
  ResultColumnDesc d;
  desc_type_of_typeref(connection, &d, type, true);
  *code = static_cast<int16_t>(d.type);
  *param = type->param;
  // The test uses the described code, not the original one, so an internal decimal, already turned
  // into a plain decimal, has its parameter rebuilt too. Other types keep the raw parameter.
  if (is_decimal_code(d.type)) {
    int32_t scale = 0;
    const uint32_t precision = desc_type_precision(connection, d.type, d.length, d.scale, &scale);
    *param = type_param_decimal(static_cast<int>(precision), scale);
  }
}

// ---- Nullability ------------------------------------------------------------------------------

int desc_expr_nullable(ExprNode* node, StatementContext* context) {
  // Here and below, whatever can't be decided counts as nullable, so that a client is not promised
  // a value that may be missing.
  if (node == nullptr) return 1;
  const uint32_t f = node->flags;
  // The value is already computed, so its own NULL flag gives the exact answer. This comes first
  // because it needs no analysis of the operands.
  if ((f & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0 && (f & EXPR_EVALUATED) != 0) return (f & EXPR_NULL) != 0 ? 1 : 0;
  // A column an outer join null-extends, whatever is known of the column itself.
  if (desc_column_null_extended(node, context)) return 1;
  // Must follow the outer-join test: the known flag speaks of the node by itself, and a NOT NULL
  // column on the null-extended side can still read as NULL.
  if ((f & EXPR_NULLABILITY_KNOWN) != 0) return (f & EXPR_NULLABLE) != 0 ? 1 : 0;
  if ((f & EXPR_NULLABLE) != 0) return 1;
  if ((node->flags & EXPR_COLUMN_REF) != 0) {
    const ColumnDef* column = desc_column_of_node(node);
    // A column reference that can't be traced to its definition counts as nullable.
    return column == nullptr || column->accepts_null() ? 1 : 0;
  }
  // What is left is judged by its routine and operands. The deep analysis calls back here for each
  // operand it looks at, so the two recurse together down the expression tree.
  return desc_expr_nullable_deep(node, context);
}

int desc_expr_nullable_deep(ExprNode* node, StatementContext* context) {
  const ExprRoutine r = node->routine;
  const uint32_t n = node->operand_count;
  auto operand = [&](uint32_t i) { return expr_pair(node, i)->operand; };
  // Answers 1 at the first operand from `first` on that may be NULL. An empty range answers 0, so
  // callers must deal with missing operands themselves.
  auto any_from = [&](uint32_t first) {
    for (uint32_t i = first; i < n; ++i) {
      if (desc_expr_nullable(operand(i), context) != 0) return 1;
    }
    return 0;
  };
  if (r == bif_coalesce) {
    // NULL only when every operand may be.
    if (n == 0) return 1;
    // One operand that can't be NULL settles it: COALESCE(x, 5) is not nullable even when x is,
    // because the constant 5 is not.
    for (uint32_t i = 0; i < n; ++i) {
      if (desc_expr_nullable(operand(i), context) == 0) return 0;
    }
    return 1;
  }
  if (r == bif_if_value || r == bif_if_value_reversed) {
    if (n < 3) return 1;
    // The plain form tests every operand, while the reversed form leaves operand 0 out, so a
    // nullable operand 0 does not make its result nullable.
    return any_from(r == bif_if_value ? 0 : 1);
  }
  // Nullable whatever the operands are. NULLIF(5, 5), for one, gives NULL from two operands that
  // are not NULL.
  if (r == bif_argn || r == bif_eval_if || r == bif_eval_case || r == bif_nullif) return 1;
  if ((node->flags & EXPR_KEEP_NULL) != 0) return 1;
  // Operands that can't be NULL do not help here: in SQL, MIN, MAX and SUM over no rows give NULL.
  if (r == bif_min_step || r == bif_max_step || r == bif_sum_int32_step || r == bif_sum_double_step ||
      r == bif_sum_decimal_step || r == bif_list_step) {
    return 1;
  }
  // Tested only after the routines and the flag above, so a null-tolerant mark does not override
  // their answers.
  if ((node->flags & EXPR_NULL_TOLERANT) != 0) return 0;
  if (n == 0) return 1;  // a leaf whose nullability nothing tells
  // The general rule for the remaining routines: NULL in any operand may give NULL. For a + b one
  // nullable side is enough.
  return any_from(0);
}

// ---- One column -------------------------------------------------------------------------------

void desc_result_column_info(Connection* connection, const ResultColumn* entry, ResultColumnDesc* d,
                             StatementContext* context, bool for_client) {
  *d = ResultColumnDesc{};
  ExprNode* e = entry->expression;
  const auto* column = static_cast<const ColumnDef*>(entry->source_column);
  // Worked out before the branch because both ways of describing the column need it.
  const bool expression_nullable = e == nullptr || desc_expr_nullable(e, context) != 0;
  // Without a source column, or with one whose type parameter is 0, the expression's type is used.
  // If there is no expression either, type and length stay 0 and the column is nullable;
  // desc_result_columns later sends type 0 as SMALLINT.
  if (column == nullptr || column->type.param == 0) {
    if (e != nullptr) desc_type_of_typeref(connection, d, &e->type, for_client);
    d->nullable = expression_nullable ? 1 : 0;
    return;
  }
  desc_type_of_typeref(connection, d, &column->type, for_client);
  // Replaces a user type that the type reference may have set, so the column's own id is the one
  // reported.
  d->user_type = column->user_type_id();
  // A column that takes no NULL still reads as NULL where the expression says so (an outer
  // join's other side).
  d->nullable = column->accepts_null() || expression_nullable ? 1 : 0;
}

int desc_column(Connection* connection, uint32_t number, int type, uint32_t length, bool nullable, int precision,
                int scale, int16_t user_type, const char* name, uint32_t name_length, uint16_t flags,
                const TableDef* table, uint16_t mode) {
  ColumnDescription c;
  c.number = number;
  c.type = static_cast<uint8_t>(type);
  c.length = length;
  c.precision = static_cast<uint8_t>(precision);
  c.scale = static_cast<uint8_t>(scale);
  c.column_flags = static_cast<uint16_t>(flags | (nullable ? DESC_FLAG_NULLABLE : 0));
  c.description_flags = mode;
  (void)user_type;  // the channel names user types by name; the id goes with catalog rows only
  const char* table_name = nullptr;
  const char* owner_name = nullptr;
  CatalogUser* owner = nullptr;
  // A table whose owner id is 0xFFFFFFFF leaves both names null, so the column is described
  // without table or owner.
  if (table != nullptr && table->owner != 0xFFFFFFFFu) {
    table_name = table->name_text();
    // The owner is looked up only when the mode asks for it, and the reference is held until the
    // description has been sent.
    if (Database* db = db_current(); db != nullptr && (mode & DESC_MODE_OWNER) != 0) {
      owner = db_user_by_id_in(db, table->owner);
      if (owner == nullptr) err_clear();  // an unknown owner leaves the name unqualified
      owner_name = owner != nullptr ? owner->name : nullptr;
    }
  }
  CursorClientServices* client = cur_client_services();
  int ok;
  // With neither the table nor the owner bit, the names travel inside the description itself.
  // Otherwise they are left out of it and follow as one text.
  if ((mode & (DESC_MODE_TABLE | DESC_MODE_OWNER)) == 0) {
    c.name = name;
    c.name_length = name != nullptr ? name_length : 0;
    c.table_name = table_name;
    c.owner_name = owner_name;
    ok = client->describe_column(connection, c);
  } else {
    std::string text;
    auto part = [&](const char* p) {
      if (p == nullptr) return;
      // The full stop goes in only between parts that are present, so a missing owner leaves no
      // leading stop. Owner dba, table t and column a.b give dba.t."a.b".
      if (!text.empty()) text.push_back('.');
      desc_write_name(&text, p);
    };
    if ((mode & DESC_MODE_OWNER) != 0) part(owner_name);
    if ((mode & DESC_MODE_TABLE) != 0) part(table_name);
    // The name comes with a length, but desc_write_name reads up to a terminating zero, so a
    // terminated copy is made for the call.
    if ((mode & DESC_MODE_COLUMN) != 0 && name != nullptr) part(std::string(name, name_length).c_str());
    ok = client->describe_column(connection, c);
    // The description goes first and the text follows it; when the description fails, no text is
    // written.
    if (ok != 0) ok = client->write_text(connection, text.data(), static_cast<uint32_t>(text.size()));
  }
  // `owner_name` points into the owner record, so the release has to wait until the last use
  // above.
  if (owner != nullptr) user_release(owner);
  return ok != 0 ? 1 : 0;
}

// ---- Names ------------------------------------------------------------------------------------

// The name of a select item: an alias; a name or column reference; the column behind the
// entry when it reads a named table column (not of a provider table); parentheses and
// casts (and calls, with mode bit 6) followed to their operand; a query block's first
// select item; else none.
const char* desc_name_of_select_item(const ResultColumn* entry, const ParseNode* item, uint16_t mode) {
  // Each step moves one node inward. The limit of 64 steps bounds the walk, and an item nested
  // deeper counts as having no name.
  for (int depth = 0; item != nullptr && depth < 64; ++depth) {
    switch (item->kind) {
      case PN_SELECT_ITEM: {
        const auto* o = reinterpret_cast<const OperatorNode*>(item);
        // The alias is tried before the expression, so in SELECT a AS b the name is b.
        if (const char* alias = text_of_alias(o->operand[1]); alias != nullptr) return alias;
        item = o->operand[0];
        continue;
      }
      case PN_NAME:
      case PN_COLUMN_REF:
      case PN_NAME_BOUND:
        return reinterpret_cast<const NameNode*>(item)->name;
      case PN_QUALIFIED_NAME: {
        const auto* q = reinterpret_cast<const QualifiedNameNode*>(item);
        // An equivalent name takes precedence; otherwise the walk goes to the right-hand side, so
        // that the last part of owner.table.column names the item.
        if (q->equivalent != nullptr) return q->equivalent->name;
        item = q->right;
        continue;
      }
      default:
        break;
    }
    // Reached by the kinds that carry no name of their own. The column read by the entry is tried
    // before the item is unwrapped, so a cast that still reads a table column gets that column's
    // name.
    if (entry != nullptr) {
      const auto* column = static_cast<const ColumnDef*>(entry->source_column);
      if (column == nullptr && entry->expression != nullptr) column = desc_column_of_node(entry->expression);
      if (column != nullptr && (column->table == nullptr || column->table->kind != TABLE_KIND_PROVIDER)) {
        if (const char* n = column->name_text(); n != nullptr && n[0] != '\0') return n;
      }
    }
    switch (item->kind) {
      case PN_PAREN:
      case PN_CAST:
        item = reinterpret_cast<const OperatorNode*>(item)->operand[0];
        continue;
      case PN_BUILTIN_CALL:
        // Without the mode bit a call ends the search, and desc_result_columns then falls back to
        // the item's SQL text.
        if ((mode & DESC_MODE_FOLLOW_CALLS) == 0) return nullptr;
        item = reinterpret_cast<const OperatorNode*>(item)->operand[0];
        continue;
      case PN_QUERY_SPEC:
      case PN_SET_OPERATION:
        item = first_select_item(item);
        // The entry describes the outer result column, so the select item of the inner query is
        // named from its own nodes alone.
        entry = nullptr;
        continue;
      default:
        return nullptr;
    }
  }
  return nullptr;
}

const char* desc_column_name(const ResultColumn* entry, const ParseNode* item, const char* default_name) {
  // For a built-in call over column salary, a null default gives salary, while a given default is
  // returned instead, unless the entry itself reads a table column.
  const char* name = desc_name_of_select_item(entry, item, default_name == nullptr ? DESC_MODE_FOLLOW_CALLS : 0);
  return name != nullptr ? name : default_name;
}

// ---- Whole results ----------------------------------------------------------------------------

const ListCell* desc_select_list(const StatementRecord* statement) {
  const QuerySpecNode* block = query_block_of(statement);
  return block != nullptr ? block->select_list : nullptr;
}

uint32_t desc_result_columns(StatementRecord* statement, uint32_t first, StatementContext* context, uint16_t mode) {
  // Answering `first` unchanged tells the caller that no number was used. The same holds for an
  // INTO target and for a missing plan below.
  if (err_pending()) return first;
  const QuerySpecNode* block = query_block_of(statement);
  if (block != nullptr && block->into_list != nullptr) return first;
  StatementPlan* plan = context != nullptr ? cur_plan(context) : nullptr;
  if (plan == nullptr) return first;
  Connection* connection = context->connection;
  const ListCell* item = block != nullptr ? block->select_list : nullptr;
  uint32_t number = first;
  for (const ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next, ++number) {
    const auto* select_item = item != nullptr ? static_cast<const ParseNode*>(item->element) : nullptr;
    // The select list is walked in step with the plan's result columns but may end sooner. Columns
    // beyond its end have no item and get the default name.
    if (item != nullptr) item = item->next;
    ResultColumnDesc d;
    desc_result_column_info(connection, c, &d, context, true);
    const uint16_t flags = desc_flags_of(c, context);
    // Declared outside the branch because `name` may point into it until desc_column has been
    // called.
    std::string owned;
    const char* name = desc_name_of_select_item(c, select_item, mode);
    if (name == nullptr && select_item != nullptr) {
      // The select item's own SQL text names an unaliased expression.
      const ParseNode* expression = select_item->kind == PN_SELECT_ITEM
                                        ? reinterpret_cast<const OperatorNode*>(select_item)->operand[0]
                                        : select_item;
      if (ValueBuffer* text = sql_unparse_mode1_into(const_cast<ParseNode*>(expression), false); text != nullptr) {
        // Long expression text is cut to the limit. The copy is made before the buffer is
        // released, since the name must outlive it.
        const uint32_t n = std::min<uint32_t>(text->length, DESC_NAME_TEXT_LIMIT);
        owned.resize(n);
        if (n != 0) text->copy_out(owned.data(), n);
        vbuf_release(text);
        name = owned.c_str();
      } else {
        // Failing to produce the text is not an error of the description: it is cleared, and the
        // default name is used.
        err_clear();
      }
    }
    if (name == nullptr) name = DESC_DEFAULT_COLUMN_NAME;
    uint16_t type = d.type;
    // Both replacements come before the precision is worked out, so that the precision matches the
    // type actually sent.
    if (type == 0) type = TYPE_SMALLINT;
    if (type == TYPE_ROW_ID) type = TYPE_INT;
    int32_t scale = 0;
    const uint32_t precision = desc_type_precision(connection, type, d.length, d.scale, &scale);
    if (desc_column(connection, number, type, d.length, d.nullable != 0, static_cast<int>(precision), scale, d.user_type,
                    name, static_cast<uint32_t>(std::strlen(name)), flags, table_of(c), mode) == 0) {
      // On failure the answer is the number of the column that failed. Starting from 0, a failure
      // at the third column gives 2.
      return number;
    }
  }
  return number;
}

uint32_t desc_columns_from_list(Connection* connection, const DescNamedValue* items, uint32_t count, uint16_t mode) {
  for (uint32_t i = 0; i < count; ++i) {
    ResultColumnDesc d;
    desc_type_of_typeref(connection, &d, &items[i].value->type, true);
    int32_t scale = 0;
    const uint32_t precision = desc_type_precision(connection, d.type, d.length, d.scale, &scale);
    const char* name = items[i].name;
    // The null context means there is no plan to search for outer joins; nullability rests on the
    // value node alone. Items are numbered from 0.
    if (desc_column(connection, i, d.type, d.length, desc_expr_nullable(items[i].value, nullptr) != 0,
                    static_cast<int>(precision), scale, d.user_type, name,
                    name != nullptr ? static_cast<uint32_t>(std::strlen(name)) : 0, DESC_FLAG_VALUE_LIST, nullptr,
                    mode) == 0) {
      // A result below `count` tells the caller that sending stopped, and at which item.
      return i;
    }
  }
  return count;
}

uint32_t desc_query_for_component(StatementRecord* statement, StatementContext* context,
                                  const DescComponentCallbacks& callbacks, void* component_context, bool new_format) {
  // A pending error is treated like a missing plan, even if the context holds one.
  StatementPlan* plan = context != nullptr && !err_pending() ? cur_plan(context) : nullptr;
  auto build = [&](const char* name, int type, uint32_t length, int precision, int scale) {
    // The order matters: name and type are made first because the column is built from both, and
    // the column is appended last. Calling this once per column keeps the result order.
    void* n = callbacks.make_name(component_context, statement, name, static_cast<uint32_t>(std::strlen(name)));
    // Decimal and character types are not handed over with length 0; they get 1. Other types keep
    // a length of 0.
    if (length == 0 && (type == TYPE_DECIMAL || type == TYPE_DECIMAL_ALT || type == TYPE_VARCHAR ||
                        type == TYPE_FIXCHAR)) {
      length = 1;
    }
    void* t = callbacks.make_type(component_context, type, length, precision, scale, new_format);
    callbacks.append(component_context, callbacks.make_column(component_context, n, t));
  };
  if (plan == nullptr) {
    // The error is cleared so that the caller can go on with the placeholder column.
    err_clear();
    build(DESC_DEFAULT_COLUMN_NAME, TYPE_SMALLINT, 2, 0, 0);
    return 1;
  }
  const QuerySpecNode* block = query_block_of(statement);
  const ListCell* item = block != nullptr ? block->select_list : nullptr;
  uint32_t count = 0;
  for (const ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next, ++count) {
    const auto* select_item = item != nullptr ? static_cast<const ParseNode*>(item->element) : nullptr;
    if (item != nullptr) item = item->next;
    ResultColumnDesc d;
    desc_result_column_info(context->connection, c, &d, context, false);
    // A default is passed, so names are not followed into calls here and every column ends up with
    // a name.
    const char* name = desc_column_name(c, select_item, DESC_DEFAULT_COLUMN_NAME);
    // For decimals the description's length is the precision, and it is handed over as both:
    // DECIMAL(10,2) gives length 10, precision 10 and scale 2.
    const int precision = is_decimal_code(d.type) ? d.length : 0;
    build(name, d.type, d.length, precision, d.scale);
  }
  return count;
}

// ---- Catalog rows -----------------------------------------------------------------------------

void desc_catalog_type_row(Connection* connection, NodeVector* row, const TypeRef* type) {
  ResultColumnDesc d;
  desc_type_of_typeref(connection, &d, type, false);
  auto put_int = [&](uint32_t position, int32_t value) {
    // Positions past the end of the row are skipped, so a shorter row gets just the columns it has
    // room for.
    if (row == nullptr || position >= row->count) return;
    ExprNode* node = *expr_vector_at(row, position);
    // The old value is released before the new one is set, as the node is reused in place.
    node->type.descriptor->release_value(node);
    node->type.descriptor->set_int(node, value);
    // Both flag changes are needed: a node still marked NULL, or not marked as evaluated, would
    // not be read as holding this value.
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  };
  put_int(DESC_ROW_TYPE, d.type);
  put_int(DESC_ROW_LENGTH, d.length);
  put_int(DESC_ROW_SCALE, d.scale);
}

void desc_catalog_column_row(Connection* connection, const ResultColumn* entry, NodeVector* row,
                             StatementContext* context, bool wide_layout) {
  ResultColumnDesc d;
  desc_result_column_info(connection, entry, &d, context, false);
  auto node_at = [&](uint32_t position) -> ExprNode* {
    // Answers null for a missing row or a position outside it, and the writers below then leave
    // that column out.
    return row != nullptr && position < row->count ? *expr_vector_at(row, position) : nullptr;
  };
  auto put_int = [&](uint32_t position, int32_t value) {
    if (ExprNode* node = node_at(position); node != nullptr) {
      node->type.descriptor->release_value(node);
      node->type.descriptor->set_int(node, value);
      node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    }
  };
  put_int(DESC_ROW_TYPE, d.type);
  put_int(DESC_ROW_LENGTH, d.length);
  put_int(DESC_ROW_SCALE, d.scale);
  // Nullability goes into the row as text, not as a number, so it can't go through put_int.
  if (ExprNode* node = node_at(DESC_ROW_NULLABLE); node != nullptr) {
    const char* text = d.nullable != 0 ? DESC_NULLABLE_TEXT : DESC_NOT_NULLABLE_TEXT;
    node->type.descriptor->release_value(node);
    val_set_bytes(node, text, static_cast<uint32_t>(std::strlen(text)));
  }
  // The layouts differ in where the user type stands. The wrong one would write it into a
  // neighbouring column, so `wide_layout` must match the row passed in.
  put_int(wide_layout ? DESC_ROW_USER_TYPE_WIDE : DESC_ROW_USER_TYPE, d.user_type);
}
