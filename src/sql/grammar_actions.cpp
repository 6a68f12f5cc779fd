// Builders of the query-structure records used by the grammar's reduce actions.
#include <cstddef>
#include <cstring>

#include "runtime/error_codes.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"

namespace {

template <typename T>
T* alloc_query(ParseContext* ctx, int32_t kind, uint32_t tag, uint16_t line) {
  return reinterpret_cast<T*>(parse_node_alloc(ctx, kind, tag, line, sizeof(T)));
}

ListCell* single(ParseContext* ctx, ParseNode* node) {
  return node != nullptr ? list_append(ctx, nullptr, node) : nullptr;
}

}  // namespace

FromItemNode* parse_new_from_item(ParseContext* ctx, TableRefNode* table) {
  auto* f = alloc_query<FromItemNode>(ctx, PN_FROM_ITEM, TAG_FROM_ITEM, table != nullptr ? table->header.line : 0);
  f->table = table;
  return f;
}

bool parse_has_aggregate(const ParseNode* n) {
  if (n == nullptr) return false;
  switch (n->kind) {
    case PN_DISTINCT: return true;
    case PN_BUILTIN_CALL:
    case PN_FUNCTION_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      if (call->call_flags & CALL_AGGREGATE_EXTRA) return true;
      for (ListCell* c = call->arguments; c != nullptr; c = c->next) {
        if (parse_has_aggregate(static_cast<const ParseNode*>(c->element))) return true;
      }
      return false;
    }
    case PN_LIST_FUNCTION: return parse_has_aggregate(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
    case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 14: case 15: case 16:
    case 17: case 18: case 19: case 20: case 21: case 27: case 37: case 45: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      return parse_has_aggregate(op->operand[0]) || parse_has_aggregate(op->operand[1]);
    }
    case 7: case 13: case 22: case 29: case 31: case 33: case 34: case 35: case 36: case 42: case 47:
      return parse_has_aggregate(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
    case 28: case 41: case 44: case 46: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      return parse_has_aggregate(op->operand[0]) || parse_has_aggregate(op->operand[1]) ||
             parse_has_aggregate(op->operand[2]);
    }
    case 63: return parse_has_aggregate(reinterpret_cast<const OperatorNode*>(n)->operand[1]);
    default: return false;
  }
}

QuerySpecNode* parse_new_query_spec(ParseContext* ctx, int32_t choice, RowLimitNode* limit, ListCell* select_list,
                                    ListCell* into_list, ParseNode* from, ParseNode* where, ListCell* group_by,
                                    ParseNode* having, uint16_t line) {
  auto* q = alloc_query<QuerySpecNode>(ctx, PN_QUERY_SPEC, TAG_QUERY_SPEC, line);
  if (choice == 2) q->body.body_flags |= 0x1;
  q->body.value = limit;
  q->select_list = select_list;
  q->into_list = into_list;
  q->owner = ctx->root;
  q->serial = ctx->next_serial++;
  if (group_by == nullptr && having == nullptr) {
    bool aggregate = false;
    for (ListCell* c = select_list; c != nullptr && !aggregate; c = c->next) {
      aggregate = parse_has_aggregate(static_cast<ParseNode*>(c->element));
    }
    if (aggregate) q->second_flags = QSPEC_AGGREGATES;
    q->common.conditions = single(ctx, where);
    q->common.inner = from;
    return q;
  }
  q->second_flags = QSPEC_GROUPED;
  auto* g = alloc_query<GroupingNode>(ctx, PN_GROUPING, TAG_GROUPING, line);
  g->common.inner = from;
  g->common.conditions = single(ctx, where);
  g->group_by = group_by;
  q->common.inner = &g->common.header;
  q->common.conditions = single(ctx, having);
  return q;
}

JoinNode* parse_new_join(ParseContext* ctx, int32_t kind, ParseNode* left, ParseNode* right, ParseNode* on) {
  auto* j = alloc_query<JoinNode>(ctx, kind, TAG_JOIN, left != nullptr ? left->line : ctx->token_line);
  j->common.inner = left;
  reinterpret_cast<QueryCommon*>(left)->right = right;
  j->on_list = single(ctx, on);
  return j;
}

SetOperationNode* parse_new_set_operation(ParseContext* ctx, int32_t operation, bool all, ParseNode* left,
                                          ParseNode* right) {
  auto* s = alloc_query<SetOperationNode>(ctx, PN_SET_OPERATION, TAG_SET_OPERATION_BODY, left->line);
  s->flags = all ? 0 : 0x1;
  s->serial = ctx->next_serial++;
  s->operation = operation;
  s->common.inner = left;
  reinterpret_cast<QueryCommon*>(left)->right = right;
  return s;
}

RowLimitNode* parse_new_row_limit(ParseContext* ctx, ParseNode* count, ParseNode* start) {
  auto* r = static_cast<RowLimitNode*>(
      static_cast<void*>(parse_node_alloc(ctx, 0, TAG_PARSE_BUFFER, ctx->token_line, sizeof(RowLimitNode))));
  r->count = count;
  r->start = start;
  return r;
}

void parse_set_query_ordering(ParseNode* query, ListCell* ordering) {
  reinterpret_cast<QueryCommon*>(query)->ordering = ordering;
}

InsertBodyNode* parse_new_insert_body(ParseContext* ctx, TableRefNode* target, ListCell* columns, ListCell* values,
                                      ParseNode* query) {
  auto* b = alloc_query<InsertBodyNode>(ctx, PN_INSERT_BODY, TAG_INSERT_BODY, ctx->token_line);
  b->target = target;
  b->columns = columns;
  b->values = values;
  b->query = query;
  return b;
}

UpdateBodyNode* parse_new_update_body(ParseContext* ctx, ParseNode* target, ListCell* assignments,
                                      ParseNode* from_list, ParseNode* where, ListCell* ordering) {
  auto* b = alloc_query<UpdateBodyNode>(ctx, PN_UPDATE_BODY, TAG_UPDATE_BODY, ctx->token_line);
  b->target = target;
  b->assignments = assignments;
  b->from_list = from_list;
  b->common.inner = from_list;
  b->common.conditions = single(ctx, where);
  b->common.ordering = ordering;
  return b;
}

DeleteBodyNode* parse_new_delete_body(ParseContext* ctx, ParseNode* target, ParseNode* from_list, ParseNode* where) {
  auto* b = alloc_query<DeleteBodyNode>(ctx, PN_DELETE_BODY, TAG_DELETE_BODY, ctx->token_line);
  b->target = target;
  b->from_list = from_list;
  b->common.inner = from_list;
  b->count = -1;
  b->common.conditions = single(ctx, where);
  return b;
}

StatementRecord* parse_finish_query_statement(ParseContext* ctx, ParseNode* query, bool nested) {
  StatementRecord* s = nested ? parse_new_statement(ctx, STMT_SELECT) : ctx->root;
  s->kind = STMT_SELECT;
  s->detail = query;
  // Descend to the query block that carries the INTO list.
  ParseNode* block = query;
  while (block != nullptr && block->kind == PN_SET_OPERATION) block = reinterpret_cast<QueryCommon*>(block)->inner;
  auto* q = block != nullptr && block->kind == PN_QUERY_SPEC ? reinterpret_cast<QuerySpecNode*>(block) : nullptr;
  if (q != nullptr && q->into_list == nullptr && ctx->first_query == nullptr) ctx->first_query = s;
  if (q != nullptr && q->into_list != nullptr && q->into_list->next == nullptr) {
    auto* target = static_cast<ParseNode*>(q->into_list->element);
    if (target != nullptr && target->kind == PN_NAME) {
      auto* name = reinterpret_cast<NameNode*>(target);
      if (name->name != nullptr && name->name[0] == '#') {
        TableRefNode* t = parse_new_table_ref(ctx, name->qualifier, nullptr, name->name, nullptr);
        q->into_list = nullptr;
        s->kind = STMT_SELECT_INTO_TEMP;
        s->detail = parse_new_insert_body(ctx, t, nullptr, nullptr, query);
      }
    }
  }
  if (ctx->context_flags & CTX_CRLF_SEEN) s->flags |= STMT_FLAG_CRLF;
  return s;
}

DecimalNode* parse_new_decimal(ParseContext* ctx, const PackedDecimal* value) {
  size_t size = dec_size(value);
  auto* d = reinterpret_cast<DecimalNode*>(
      parse_node_alloc(ctx, PN_DECIMAL, TAG_LEAF_NODE, ctx->token_line, offsetof(DecimalNode, bytes) + size));
  d->digits_and_sign = uint16_t(257 * dec_count(value) + value[1]);
  std::memcpy(d->bytes, value, size);
  return d;
}
