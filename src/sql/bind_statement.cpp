// The binder's statement driver: the context of one bind call, the error convention, and
// one small binding routine per statement kind, chosen from a table.
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/binder.h"
#include "sql/statement_kinds.h"

void bind_error(BindContext*, uint32_t row) {
  if (!err_pending()) err_raise(row);
}
void bind_error_text(BindContext*, uint32_t row, const char* text) {
  if (!err_pending()) err_raise1(row, text);
}
void bind_error_text2(BindContext*, uint32_t row, const char* a, const char* b) {
  if (!err_pending()) err_raise2(row, a, b);
}
bool bind_error_pending() { return err_pending(); }

namespace {

using StatementBinder = bool (*)(BindContext* c, StatementRecord* s);

bool bind_select(BindContext* c, StatementRecord* s) {
  auto* query = static_cast<ParseNode*>(s->detail);
  c->current = nullptr;
  if (!bind_query_expression(c, PN_QUERY_SPEC, query)) return false;
  auto* common = reinterpret_cast<QueryCommon*>(query);
  if ((common->query_flags & 0x1000) != 0 &&
      (query->kind != PN_QUERY_SPEC || (reinterpret_cast<QuerySpecNode*>(query)->bind_flags & SCOPE_UPDATABLE) == 0)) {
    bind_error(c, ERR_QUERY_NOT_UPDATABLE);
    return false;
  }
  if (c->call_words[BIND_WORD_NO_CURSOR_MARKS] == 0 && query->kind == PN_QUERY_SPEC &&
      (reinterpret_cast<QuerySpecNode*>(query)->bind_flags & SCOPE_UPDATABLE) != 0) {
    bind_mark_cursor_columns(c, reinterpret_cast<QuerySpecNode*>(query));
    bind_mark_cursor_tables(c, reinterpret_cast<QuerySpecNode*>(query));
  }
  return true;
}

// The target of a data change: its table reference is bound in the body's scope and
// marked as the change target.
TableRefNode* bind_change_target(BindContext* c, ParseNode* target) {
  TableRefNode* ref = nullptr;
  if (target != nullptr && target->kind == PN_FROM_ITEM) {
    ref = reinterpret_cast<FromItemNode*>(target)->table;
  } else if (target != nullptr && target->kind == PN_TABLE_REF) {
    ref = reinterpret_cast<TableRefNode*>(target);
  }
  if (ref == nullptr) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return nullptr;
  }
  TableRefNode* bound = bind_table_reference(c, ref);
  if (bound == nullptr) return nullptr;
  bound->bound.marks |= TREF_MARK_CHANGE_TARGET | TREF_MARK_REFERENCED;
  ref->bound.marks |= TREF_MARK_CHANGE_TARGET | TREF_MARK_REFERENCED;
  return bound;
}

// A row limit later stages run on the short path: none, FIRST or TOP 1, or TOP 2 START AT 1.
bool limit_is_simple(const void* value) {
  auto* limit = static_cast<const RowLimitNode*>(value);
  if (limit == nullptr || limit->count == nullptr) return true;
  if (limit->count->kind != PN_INTEGER) return false;
  int32_t n = reinterpret_cast<const IntegerNode*>(limit->count)->value;
  if (n == 0 || n == 1) return true;
  if (n != 2) return false;
  return limit->start != nullptr && limit->start->kind == PN_INTEGER &&
         reinterpret_cast<const IntegerNode*>(limit->start)->value == 1;
}

bool plain_target(const TableRefNode* ref) { return ref != nullptr && (ref->bound.marks & TREF_MARK_BY_QUERY) == 0; }

TableRefNode* target_ref(ParseNode* target) {
  if (target != nullptr && target->kind == PN_FROM_ITEM) return reinterpret_cast<FromItemNode*>(target)->table;
  return nullptr;
}

bool bind_delete(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<DeleteBodyNode*>(s->detail);
  BindScope scope{};
  bind_scope_enter(c, &scope, &body->common.header);
  bool ok = bind_change_target(c, body->target) != nullptr && bind_from_item(c, body->from_list) &&
            bind_expression_list(c, body->common.conditions) && bind_check_permissions(c, &scope, BIND_PERM_DELETE);
  if (ok && body->from_list == nullptr && body->cursor == nullptr && scope.subqueries == nullptr &&
      limit_is_simple(body->body.value) && plain_target(target_ref(body->target))) {
    s->flags |= STMT_FLAG_SIMPLE_CHANGE;
  }
  bind_scope_leave(c, &scope);
  return ok;
}

bool bind_insert(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<InsertBodyNode*>(s->detail);
  BindScope scope{};
  bind_scope_enter(c, &scope, &body->common.header);
  bool ok = bind_change_target(c, &body->target->header) != nullptr;
  ok = ok && (body->columns == nullptr || bind_column_list(c, body->columns) != nullptr);
  ok = ok && (body->query == nullptr || bind_link_subquery(c, PN_INSERT_BODY, body->query));
  ok = ok && bind_expression_list(c, body->values) && bind_check_permissions(c, &scope, BIND_PERM_INSERT);
  if (ok && body->query == nullptr && scope.subqueries == nullptr && plain_target(body->target)) {
    s->flags |= STMT_FLAG_SIMPLE_CHANGE;
  }
  bind_scope_leave(c, &scope);
  return ok;
}

// A kind-50 pair: the assigned column and its value.
bool bind_assignments(BindContext* c, UpdateBodyNode* body) {
  for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
    auto* pair = static_cast<OperatorNode*>(cell->element);
    if (pair == nullptr || pair->header.kind != PN_ASSIGN_TARGET) continue;
    ListCell one{};
    one.element = pair->operand[0];
    ParseNode* column = bind_column_list(c, &one);
    if (column == nullptr) return false;
    if (column->kind == PN_NAME) {
      auto* name = reinterpret_cast<NameNode*>(column);
      for (ListCell* earlier = body->assignments; earlier != cell; earlier = earlier->next) {
        auto* other = static_cast<OperatorNode*>(earlier->element);
        auto* other_name = other != nullptr ? reinterpret_cast<NameNode*>(other->operand[0]) : nullptr;
        if (other_name != nullptr && other_name->header.kind == PN_NAME && other_name->bound_table == name->bound_table &&
            other_name->column_handle == name->column_handle) {
          bind_error_text(c, ERR_COLUMN_ASSIGNED_TWICE, name->name);
          return false;
        }
      }
      if (c->call_words[BIND_WORD_NESTED] == 0) name->name_flags |= 0x2;
    }
    if (pair->operand[1] != nullptr && pair->operand[1]->kind != PN_DEFAULT &&
        bind_expression(c, pair->operand[1]) == nullptr) {
      return false;
    }
  }
  return true;
}

bool bind_update(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<UpdateBodyNode*>(s->detail);
  BindScope scope{};
  bind_scope_enter(c, &scope, &body->common.header);
  bool ok = bind_change_target(c, body->target) != nullptr && bind_from_item(c, body->from_list) &&
            bind_assignments(c, body) && bind_expression_list(c, body->common.conditions) &&
            bind_check_permissions(c, &scope, BIND_PERM_UPDATE);
  bool plain_pairs = true;
  for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
    auto* pair = static_cast<OperatorNode*>(cell->element);
    plain_pairs = plain_pairs && pair != nullptr && pair->operand[0] != nullptr && pair->operand[0]->kind == PN_NAME;
  }
  if (ok && plain_pairs && body->from_list == nullptr && body->cursor == nullptr && scope.subqueries == nullptr &&
      limit_is_simple(body->body.value) && plain_target(target_ref(body->target))) {
    s->flags |= STMT_FLAG_SIMPLE_CHANGE;
  }
  bind_scope_leave(c, &scope);
  return ok;
}

bool bind_set_variable(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<AssignmentBodyNode*>(s->detail);
  BindScope scope{};
  bind_scope_enter(c, &scope, &body->common.header);
  bool ok = body->value == nullptr || bind_expression(c, body->value) != nullptr;
  bind_scope_leave(c, &scope);
  return ok;
}

bool bind_statement_expression(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<ParseNode*>(s->detail);
  if (body == nullptr) return true;
  if (body->kind != PN_EXPRESSION_BODY) return bind_expression(c, body) != nullptr;
  auto* e = reinterpret_cast<ExpressionBodyNode*>(body);
  BindScope scope{};
  bind_scope_enter(c, &scope, body);
  bool ok = e->head == nullptr || bind_expression(c, e->head) != nullptr;
  bind_scope_leave(c, &scope);
  return ok;
}

// Statements on one named table (TRUNCATE TABLE) or one column of it (WRITETEXT,
// READTEXT): the table is bound in a scope of its own and checked for the right named.
bool bind_table_statement(BindContext* c, StatementRecord* s, uint8_t bits, bool column, bool writing) {
  auto* detail = static_cast<StatementDetail*>(s->detail);
  if (detail->object == nullptr) return true;
  BindScope scope{};
  bind_scope_enter(c, &scope, nullptr);
  TableRefNode* ref = bind_table_reference(c, detail->object);
  bool ok = ref != nullptr;
  if (ok) {
    ref->bound.marks |= TREF_MARK_REFERENCED | (writing ? TREF_MARK_CHANGE_TARGET : 0);
    if (bits == BIND_PERM_WHOLE_TABLE) ref->bound.marks |= TREF_MARK_CHANGE_TARGET;
  }
  if (ok && column && detail->name != nullptr) {
    NameNode* name = bind_make_name(c, bind_exposed_name(ref), detail->name);
    ok = name != nullptr && bind_name(c, name) != nullptr &&
         name->bound_table != nullptr;
    if (ok && writing && c->call_words[BIND_WORD_NESTED] == 0) name->name_flags |= 0x2;
    if (!ok) bind_error_text(c, ERR_COLUMN_NOT_FOUND, detail->name);
  }
  ok = ok && bind_check_permissions(c, &scope, bits);
  bind_scope_leave(c, &scope);
  return ok;
}

bool bind_truncate(BindContext* c, StatementRecord* s) {
  return bind_table_statement(c, s, BIND_PERM_WHOLE_TABLE, false, false);
}
bool bind_column_write(BindContext* c, StatementRecord* s) {
  return bind_table_statement(c, s, BIND_PERM_UPDATE, true, true);
}
bool bind_column_read(BindContext* c, StatementRecord* s) {
  return bind_table_statement(c, s, BIND_PERM_SELECT, true, false);
}

bool bind_unload_query(BindContext* c, StatementRecord* s) {
  auto* detail = static_cast<StatementDetail*>(s->detail);
  c->current = nullptr;
  return detail->record == nullptr || bind_query_expression(c, PN_QUERY_SPEC, static_cast<ParseNode*>(detail->record));
}

// ALTER TABLE and LOAD TABLE bind their table as the query of all its columns, made by the
// binder (exempt from the read check: the statement's own right is checked when it runs)
// and kept in the statement's binder field.
bool bind_whole_table_query(BindContext* c, StatementRecord* s, TableRefNode* table) {
  if (table == nullptr) return true;
  auto* from = static_cast<FromItemNode*>(bind_alloc(c, sizeof(FromItemNode), TAG_FROM_ITEM));
  auto* q = static_cast<QuerySpecNode*>(bind_alloc(c, sizeof(QuerySpecNode), TAG_QUERY_SPEC));
  NameNode* all = bind_make_name(c, nullptr, "*");
  if (from == nullptr || q == nullptr || all == nullptr) return false;
  from->common.header.kind = PN_FROM_ITEM;
  from->table = table;
  q->common.header.kind = PN_QUERY_SPEC;
  q->common.header.line = table->header.line;
  q->common.inner = &from->common.header;
  q->select_list = bind_list_append(c, nullptr, all);
  q->bind_flags = SCOPE_SYSTEM_MADE;
  s->bound[1] = q;
  c->current = nullptr;
  return bind_query_expression(c, PN_QUERY_SPEC, &q->common.header);
}

bool bind_alter_table(BindContext* c, StatementRecord* s) {
  return bind_whole_table_query(c, s, static_cast<AlterTableNode*>(s->detail)->table);
}
bool bind_load_table(BindContext* c, StatementRecord* s) {
  return bind_whole_table_query(c, s, static_cast<StatementDetail*>(s->detail)->object);
}

struct StatementBinding {
  int32_t kind;
  StatementBinder bind;
};

// Statement kinds the binder reshapes; every other kind binds to nothing.
constexpr StatementBinding kStatementBinders[] = {
    {STMT_DELETE, bind_delete},
    {STMT_INSERT, bind_insert},
    {STMT_SELECT, bind_select},
    {STMT_UPDATE, bind_update},
    {STMT_SET_VARIABLE, bind_set_variable},
    {STMT_EXPRESSION, bind_statement_expression},
    {STMT_TRUNCATE, bind_truncate},
    {STMT_WRITETEXT, bind_column_write},
    {STMT_READTEXT, bind_column_read},
    {STMT_UNLOAD_QUERY, bind_unload_query},
    {STMT_ALTER_TABLE, bind_alter_table},
    {STMT_LOAD_TABLE, bind_load_table},
};

StatementBinder binder_for(int32_t kind) {
  for (const StatementBinding& b : kStatementBinders) {
    if (b.kind == kind) return b.bind;
  }
  return nullptr;
}

// Re-binding a statement whose tables are open: a new list with room for ten more, each
// table held once more; the handed-in list stays the caller's.
bool bind_table_list_copy(BindContext* c, const BoundTableList* old) {
  auto* list = static_cast<BoundTableList*>(c->list_allocator->alloc(sizeof(BoundTableList), TAG_PARSE_BUFFER));
  int32_t capacity = old->count + BIND_TABLE_LIST_GROWTH;
  auto** entries = static_cast<BindTable**>(
      list != nullptr ? c->list_allocator->alloc(sizeof(BindTable*) * size_t(capacity), TAG_PARSE_BUFFER) : nullptr);
  if (entries == nullptr) {
    if (list != nullptr) c->list_allocator->free(list);
    bind_error(c, ERR_OUT_OF_MEMORY);
    return false;
  }
  for (int32_t i = 0; i < old->count; ++i) {
    entries[i] = old->entries[i];
    if (entries[i] != nullptr) entries[i]->add_ref();
  }
  *list = BoundTableList{capacity, old->count, entries};
  c->tables = list;
  return true;
}

}  // namespace

ComResult sql_bind_statement(const BindRequest& request, StatementRecord* statement, BoundTableList** tables) {
  BindContext c{};
  c.classifier = request.classifier;
  c.statement_allocator = request.statement_allocator;
  c.list_allocator = request.list_allocator != nullptr ? request.list_allocator : request.statement_allocator;
  c.catalog = request.catalog;
  c.connection = request.connection;
  c.option_flags = request.options != nullptr ? request.options->option_flags : 0;
  std::memcpy(c.call_words, request.call_words, sizeof c.call_words);
  c.flags = (c.call_words[BIND_WORD_FIRST] & 0x1) != 0 ? BIND_CTX_FIRST_WORD : 0;
  c.statement = statement;
  c.tables = nullptr;
  if (tables != nullptr && *tables != nullptr && !bind_table_list_copy(&c, *tables)) {
    *tables = nullptr;
    return COM_E_FAIL;
  }
  if (statement == nullptr || c.statement_allocator == nullptr) {
    service_unavailable("sql_bind_statement");
    return COM_E_FAIL;
  }
  bool ok = true;
  if (c.call_words[BIND_WORD_REOPEN_ONLY] == 0 && statement->detail != nullptr) {
    StatementBinder bind = binder_for(statement->kind);
    if (bind != nullptr) ok = bind(&c, statement);
  }
  if (tables != nullptr) *tables = c.tables;
  if (c.descriptors != nullptr) statement->bound[0] = c.descriptors;
  if (!ok || err_pending()) {
    if (!err_pending()) err_raise(ERR_NO_MATCHING_OPERATOR);
    return COM_E_FAIL;
  }
  statement->flags |= STMT_FLAG_BOUND;
  return COM_OK;
}

void bind_table_list_release(HeapAllocatorObject* list_allocator, BoundTableList* list) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->entries[i] != nullptr) list->entries[i]->release();
  }
  if (list->entries != nullptr) list_allocator->free(list->entries);
  list_allocator->free(list);
}

ComResult sql_bind_reopen(const BindRequest& request, StatementRecord* statement, BoundTableList** tables) {
  *tables = nullptr;
  auto* d = static_cast<TableRefDescriptorList*>(statement->bound[0]);
  if (d == nullptr) return COM_OK;
  if (request.catalog == nullptr || request.list_allocator == nullptr) {
    service_unavailable("sql_bind_reopen");
    return COM_E_FAIL;
  }
  HeapAllocatorObject* heap = request.list_allocator;
  auto* list = static_cast<BoundTableList*>(heap->alloc(sizeof(BoundTableList), TAG_PARSE_BUFFER));
  auto** entries = static_cast<BindTable**>(
      list != nullptr ? heap->alloc(sizeof(BindTable*) * size_t(d->capacity > 0 ? d->capacity : 1), TAG_PARSE_BUFFER)
                      : nullptr);
  if (entries == nullptr) {
    if (list != nullptr) heap->free(list);
    err_raise(ERR_OUT_OF_MEMORY);
    return COM_E_FAIL;
  }
  *list = BoundTableList{d->capacity, 0, entries};
  *tables = list;
  for (int32_t i = 0; i < d->count; ++i) {
    const TableRefDescriptor& e = d->entries[i];
    BindTable* table = e.table != nullptr ? request.catalog->find_table(e.part1, e.part2, e.owner, e.table) : nullptr;
    if (table == nullptr && e.table != nullptr) {
      // The table a SELECT ... INTO creates does not exist before the statement runs.
      if (statement->kind != STMT_SELECT_INTO_TEMP || i != 0) {
        if (!err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, e.table);
        return COM_E_FAIL;
      }
      err_clear();
    }
    entries[i] = table;
    list->count = i + 1;
  }
  return COM_OK;
}
