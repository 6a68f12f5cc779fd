// The binder's statement driver: the context of one bind call, the error convention, and
// one small binding routine per statement kind, chosen from a table.
#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/binder.h"
#include "sql/statement_kinds.h"
#include "values/type_codes.h"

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

// A view (the reference or one under it) whose check option could not be carried down to
// a base table: a change through it could not be checked.
const TableRefNode* unchecked_view(const TableRefNode* ref, int depth) {
  if (ref == nullptr || depth > 64) return ref;
  if ((ref->bound.marks & TREF_MARK_CHECK_UNCARRIED) != 0) return ref;
  auto* q = static_cast<const ParseNode*>(static_cast<void*>(ref->bound.view_query));
  if (q == nullptr || q->kind != PN_QUERY_SPEC) return nullptr;
  for (ListCell* l = reinterpret_cast<const QuerySpecNode*>(q)->body.tables; l != nullptr; l = l->next) {
    if (const TableRefNode* v = unchecked_view(static_cast<const TableRefNode*>(l->element), depth + 1); v != nullptr) {
      return v;
    }
  }
  return nullptr;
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
  if (const TableRefNode* view = unchecked_view(bound, 0); view != nullptr) {
    bind_error_text(c, ERR_VIEW_NOT_UPDATABLE, bind_exposed_name(view));
    return nullptr;
  }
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

// Merges reference `from` into `into`, another reference of the same table under the same
// exposed name: its columns move over, `into` takes its place in the block and every
// binder field it has not set.
void merge_table_reference(BindScope* scope, TableRefNode* from, TableRefNode* into) {
  for (ListCell* l = from->bound.columns; l != nullptr; l = l->next) {
    static_cast<NameNode*>(l->element)->bound_table = into;
  }
  if (into->bound.columns == nullptr) {
    into->bound.columns = from->bound.columns;
  } else {
    ListCell* last = into->bound.columns;
    while (last->next != nullptr) last = last->next;
    last->next = from->bound.columns;
  }
  from->bound.columns = nullptr;
  // `into` stands where `from` stood in the block's chain.
  TableRefNode** link = &scope->first_table;
  while (*link != nullptr && *link != from) link = &(*link)->bound.next_in_block;
  if (*link == from) {
    *link = into;
    into->bound.next_in_block = from->bound.next_in_block;
    if (scope->last_table == from) scope->last_table = into;
  }
  // `from` leaves the ring. The walk stops at the first reference met twice: a chain that
  // does not lead back to `from` (it is no ring of `from`'s) is left as it is.
  std::vector<const TableRefNode*> met;
  TableRefNode* before = from;
  while (before->bound.ring != nullptr && before->bound.ring != from &&
         std::find(met.begin(), met.end(), before->bound.ring) == met.end()) {
    met.push_back(before->bound.ring);
    before = before->bound.ring;
  }
  if (before->bound.ring == from) before->bound.ring = from->bound.ring == from ? into : from->bound.ring;
  from->bound.ring = from;
  from->bound.next_in_block = nullptr;
  if (into->table_slot < 0) into->table_slot = from->table_slot;
  if (into->bound.range_number == 0) into->bound.range_number = from->bound.range_number;
  if (into->bound.view_query == nullptr) into->bound.view_query = from->bound.view_query;
  if (into->bound.column_names == nullptr) {
    into->bound.column_names = from->bound.column_names;
    into->bound.column_count = from->bound.column_count;
  }
  if (into->bound.computed == nullptr) into->bound.computed = from->bound.computed;
  if (into->bound.check == nullptr) into->bound.check = from->bound.check;
  if (into->bound.defaults == nullptr) into->bound.defaults = from->bound.defaults;
  into->bound.marks |= from->bound.marks;
}

// The FROM tree later stages read for a change (the body's inner part): the target alone
// without a FROM list; with one, the FROM list joined with the target when the target's
// reference stands alone, or else the FROM list itself, the target's reference merged into
// the entry of the FROM list that names the same table under the same name.
bool join_change_target(BindContext* c, BindScope* scope, QueryCommon* common, ParseNode* target,
                        ParseNode* from_list) {
  if (from_list == nullptr) {
    common->inner = target;
    return true;
  }
  if (target == nullptr || target->kind != PN_FROM_ITEM) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return false;
  }
  TableRefNode* ref = reinterpret_cast<FromItemNode*>(target)->table;
  TableRefNode* next = ref->bound.ring;
  if (next == nullptr || next == ref) {
    auto* item = static_cast<FromItemNode*>(bind_alloc(c, sizeof(FromItemNode), TAG_FROM_ITEM));
    auto* join = static_cast<JoinNode*>(bind_alloc(c, sizeof(JoinNode), TAG_JOIN));
    if (item == nullptr || join == nullptr) return false;
    item->common.header.kind = PN_FROM_ITEM;
    item->common.header.line = target->line;
    item->table = ref;
    join->common.header.kind = JOIN_COMMA;
    join->common.header.line = from_list->line;
    join->common.inner = from_list;
    reinterpret_cast<QueryCommon*>(from_list)->right = &item->common.header;
    common->inner = &join->common.header;
    return true;
  }
  merge_table_reference(scope, ref, next);
  reinterpret_cast<FromItemNode*>(target)->table = next;
  common->inner = from_list;
  return true;
}

// The cursor a positioned change names (WHERE CURRENT OF): a host variable (the client's
// own cursor) is typed like any other; a cursor's name is no column or variable of the
// statement and stays an unresolved name (the cursor is found when the statement runs).
bool bind_cursor_reference(BindContext* c, ParseNode* cursor) {
  if (cursor == nullptr) return true;
  if (cursor->kind == PN_PARAMETER) return bind_expression(c, cursor) != nullptr;
  auto* name = reinterpret_cast<NameNode*>(cursor);
  if (cursor->kind != PN_NAME || name->name == nullptr || name->qualifier != nullptr || name->owner != nullptr) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return false;
  }
  name->name_flags |= 0x4;
  name->bound_table = nullptr;
  return true;
}

bool bind_delete(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<DeleteBodyNode*>(s->detail);
  BindScope scope{};
  bind_scope_enter(c, &scope, &body->common.header);
  bool ok = bind_change_target(c, body->target) != nullptr && bind_from_item(c, body->from_list) &&
            bind_expression_list(c, body->common.conditions) &&
            bind_cursor_reference(c, static_cast<ParseNode*>(body->cursor)) &&
            bind_check_permissions(c, &scope, BIND_PERM_DELETE);
  if (ok && body->from_list == nullptr && body->cursor == nullptr && scope.subqueries == nullptr &&
      limit_is_simple(body->body.value) && plain_target(target_ref(body->target))) {
    s->flags |= STMT_FLAG_SIMPLE_CHANGE;
  }
  if (ok && !bind_error_pending() && body->cursor == nullptr) {
    ok = join_change_target(c, &scope, &body->common, body->target, body->from_list);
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
  ok = ok && bind_expression_list(c, body->values);
  for (ListCell* row = body->further_rows; ok && row != nullptr; row = row->next) {
    ok = bind_expression_list(c, static_cast<ListCell*>(row->element));
  }
  ok = ok && bind_check_permissions(c, &scope, BIND_PERM_INSERT);
  if (ok && body->query == nullptr && scope.subqueries == nullptr && plain_target(body->target)) {
    s->flags |= STMT_FLAG_SIMPLE_CHANGE;
  }
  bind_scope_leave(c, &scope);
  return ok;
}

// The assigned side of each SET pair: a column (of the target, or of a table of the FROM
// list), or a variable (which assigns no table column).
bool bind_assigned_names(BindContext* c, UpdateBodyNode* body) {
  for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
    auto* pair = static_cast<OperatorNode*>(cell->element);
    if (pair == nullptr || pair->header.kind != PN_ASSIGN_TARGET) continue;
    ParseNode* assigned = pair->operand[0];
    // An assigned column is not read: its outer-reference bit stays as written. In a
    // positioned UPDATE so does its qualifier, which names one of the cursor's tables when
    // the statement runs.
    auto* column = assigned != nullptr && assigned->kind == PN_NAME ? reinterpret_cast<NameNode*>(assigned) : nullptr;
    uint32_t outer = column != nullptr ? column->name_flags & 0x1 : 0;
    const char* qualifier = column != nullptr ? column->qualifier : nullptr;
    ParseNode* bound = assigned != nullptr ? bind_expression(c, assigned) : nullptr;
    if (column != nullptr && bound == assigned) {
      column->name_flags = (column->name_flags & ~uint32_t(0x1)) | outer;
      if (body->cursor != nullptr) column->qualifier = qualifier;
    }
    if (bound == nullptr) return false;
    if (bound->kind != PN_NAME && bound->kind != PN_QUALIFIED_NAME) {
      bind_error(c, ERR_NO_MATCHING_OPERATOR);
      return false;
    }
  }
  return true;
}

NameNode* assigned_column(ParseNode* pair) {
  ParseNode* n = pair != nullptr ? reinterpret_cast<OperatorNode*>(pair)->operand[0] : nullptr;
  if (n != nullptr && n->kind == PN_QUALIFIED_NAME) n = &reinterpret_cast<QualifiedNameNode*>(n)->equivalent->header;
  if (n == nullptr || n->kind != PN_NAME) return nullptr;
  auto* name = reinterpret_cast<NameNode*>(n);
  return (name->name_flags & 0x4) == 0 && name->bound_table != nullptr ? name : nullptr;
}

// The values of the SET pairs; each table column is assigned once. Answers the number of
// table columns assigned, or -1 after an error.
int32_t bind_assignments(BindContext* c, UpdateBodyNode* body) {
  int32_t counted = 0;
  for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
    auto* pair = static_cast<OperatorNode*>(cell->element);
    if (pair == nullptr || pair->header.kind != PN_ASSIGN_TARGET) continue;
    NameNode* name = assigned_column(&pair->header);
    if (name != nullptr) {
      ++counted;
      if ((name->header.type_word & 0x3FFF) != TYPE_JAVA_OBJECT) {
        for (ListCell* later = cell->next; later != nullptr; later = later->next) {
          NameNode* other = assigned_column(static_cast<ParseNode*>(later->element));
          if (other != nullptr && other->bound_table == name->bound_table && other->column_handle == name->column_handle) {
            bind_error_text(c, ERR_COLUMN_ASSIGNED_TWICE, name->name);
            return -1;
          }
        }
      }
    }
    if (pair->operand[1] != nullptr && pair->operand[1]->kind != PN_DEFAULT &&
        bind_expression(c, pair->operand[1]) == nullptr) {
      return -1;
    }
    if (name != nullptr && c->call_words[BIND_WORD_NESTED] == 0) {
      name->name_flags |= 0x2;
      static_cast<TableRefNode*>(name->bound_table)->bound.marks |= TREF_MARK_REFERENCED;
    }
  }
  return counted;
}

// With the cursor-updatability rules, a column the cursor lists may not be assigned.
bool check_protected_columns(BindContext* c, UpdateBodyNode* body) {
  if (body->protected_columns == nullptr) return true;
  if (bind_column_list(c, body->protected_columns) == nullptr) return false;
  if ((c->option_flags & 0x20000) == 0) return true;
  for (ListCell* p = body->protected_columns; p != nullptr; p = p->next) {
    ParseNode* element = bind_strip_wrappers(static_cast<ParseNode*>(p->element));
    if (element == nullptr || element->kind != PN_NAME) continue;
    auto* listed = reinterpret_cast<NameNode*>(element);
    for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
      NameNode* name = assigned_column(static_cast<ParseNode*>(cell->element));
      if (name != nullptr && listed->bound_table == name->bound_table &&
          listed->range_number == name->range_number && listed->column_handle == name->column_handle) {
        bind_error_text(c, ERR_COLUMN_LISTED_AND_ASSIGNED, name->name);
        return false;
      }
    }
  }
  return true;
}

// With the cursor-updatability rules, a positioned UPDATE may not assign a column the cursor
// it names protects (67).
bool check_cursor_columns(BindContext* c, UpdateBodyNode* body) {
  auto* cursor = static_cast<ParseNode*>(body->cursor);
  if ((c->option_flags & 0x20000) == 0 || cursor == nullptr || cursor->kind != PN_NAME || c->connection == nullptr) {
    return true;
  }
  const char* cursor_name = reinterpret_cast<NameNode*>(cursor)->name;
  const void* record = nullptr;
  int32_t handle = -1;
  for (int32_t i = 0; c->connection->cursor_protected_column(cursor_name, i, &record, &handle); ++i) {
    for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
      NameNode* name = assigned_column(static_cast<ParseNode*>(cell->element));
      if (name == nullptr || name->column_handle != handle) continue;
      auto* ref = static_cast<TableRefNode*>(name->bound_table);
      BindTable* table = bind_table_of(c, ref);
      if (table != nullptr && table->kind() == BIND_TABLE_BASE && table->table_record() == record) {
        bind_error_text(c, ERR_COLUMN_LISTED_AND_ASSIGNED, name->name);
        return false;
      }
    }
  }
  return true;
}

bool bind_update(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<UpdateBodyNode*>(s->detail);
  BindScope scope{};
  bind_scope_enter(c, &scope, &body->common.header);
  bool ok = bind_change_target(c, body->target) != nullptr && bind_assigned_names(c, body) &&
            bind_from_item(c, body->from_list) && bind_expression_list(c, body->common.conditions);
  int32_t counted = ok ? bind_assignments(c, body) : -1;
  ok = counted >= 0;
  if (ok && body->assignments != nullptr && counted == 0) {
    bind_error(c, ERR_UPDATE_ASSIGNS_NO_COLUMN);
    ok = false;
  }
  ok = ok && check_protected_columns(c, body) && bind_cursor_reference(c, static_cast<ParseNode*>(body->cursor)) &&
       check_cursor_columns(c, body);
  if (ok && body->cursor != nullptr && scope.first_table != nullptr && scope.first_table->bound.next_in_block != nullptr) {
    // a positioned change names one row of one table
    bind_error(c, ERR_UPDATE_ASSIGNS_NO_COLUMN);
    ok = false;
  }
  ok = ok && bind_check_permissions(c, &scope, BIND_PERM_UPDATE);
  if (ok && !bind_error_pending() && body->cursor == nullptr) {
    ok = join_change_target(c, &scope, &body->common, body->target, body->from_list);
  }
  ok = ok && (body->column_names == nullptr || bind_column_list(c, body->column_names) != nullptr) &&
       bind_expression_list(c, body->expressions);
  bool plain_pairs = true;
  for (ListCell* cell = body->assignments; cell != nullptr; cell = cell->next) {
    auto* pair = static_cast<OperatorNode*>(cell->element);
    plain_pairs = plain_pairs && pair != nullptr && pair->operand[0] != nullptr && pair->operand[0]->kind == PN_NAME;
  }
  if (ok && plain_pairs && body->from_list == nullptr && body->cursor == nullptr && body->protected_columns == nullptr &&
      scope.subqueries == nullptr && limit_is_simple(body->body.value) && plain_target(target_ref(body->target))) {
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
  // A column is named as table.column only: an owner part is refused before the name is
  // looked up, whoever it names.
  if (column && detail->object->owner != nullptr && detail->object->owner[0] != '\0') {
    bind_error_text(c, ERR_OWNER_PART_REFUSED, detail->name != nullptr ? detail->name : detail->object->owner);
    return false;
  }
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
    // The temporary table a query creates exists by the time its rows are inserted: the
    // statement binds as an INSERT of the query into it.
    {STMT_SELECT_INTO_TEMP, bind_insert},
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

bool reopen_tables(BindCatalog* catalog, BindConnection* connection, HeapAllocatorObject* heap,
                   StatementRecord* statement, TableRefDescriptorList* d, BoundTableList** out);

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
  c.host_variables = request.host_variables;
  c.option_flags = request.options != nullptr ? request.options->option_flags : 0;
  std::memcpy(c.call_words, request.call_words, sizeof c.call_words);
  c.flags = (c.call_words[BIND_WORD_FIRST] & 0x1) != 0 ? BIND_CTX_FIRST_WORD : 0;
  c.statement = statement;
  c.tables = nullptr;
  bool handed_in = tables != nullptr && *tables != nullptr;
  if (handed_in && !bind_table_list_copy(&c, *tables)) {
    *tables = nullptr;
    return COM_E_FAIL;
  }
  if (statement == nullptr || c.statement_allocator == nullptr) {
    service_unavailable("sql_bind_statement");
    return COM_E_FAIL;
  }
  // A statement bound before opens the tables it recorded first, under the catalog stamp:
  // a cached table whose definition changed fails the bind (419) before anything is read.
  if (auto* recorded = static_cast<TableRefDescriptorList*>(statement->bound[0]); recorded != nullptr) {
    if (c.catalog == nullptr || c.connection == nullptr) {
      service_unavailable("sql_bind_statement");
      if (tables != nullptr) *tables = c.tables;
      return COM_E_FAIL;
    }
    BoundTableList* reopened = nullptr;
    bool reopened_ok = reopen_tables(c.catalog, c.connection, c.list_allocator, statement, recorded, &reopened);
    if (c.tables == nullptr) {
      // The re-opened tables keep their recorded slots; tables the bind opens anew are
      // added after them, to both lists alike.
      c.tables = reopened;
      c.descriptors = recorded;
    } else {
      // A handed-in list already holds the statement's open tables: the re-open only
      // checked that their definitions still stand.
      bind_table_list_release(c.list_allocator, reopened);
    }
    if (!reopened_ok) {
      if (tables != nullptr) {
        *tables = c.tables;
      } else {
        bind_table_list_release(c.list_allocator, c.tables);
      }
      return COM_E_FAIL;
    }
  }
  bool ok = true;
  if (c.call_words[BIND_WORD_REOPEN_ONLY] != 0) {
    // nothing bound
  } else if (request.expression != nullptr) {
    ok = bind_expression(&c, request.expression) != nullptr;
  } else if (statement->detail != nullptr) {
    StatementBinder bind = binder_for(statement->kind);
    if (bind != nullptr) ok = bind(&c, statement);
  }
  if (handed_in && c.call_words[BIND_WORD_NESTED] != 0 && c.tables != nullptr) {
    // Tables released after a nested bind leave the new list; the slot stays (slots are
    // how the tree names its tables) but holds nothing to release twice.
    for (int32_t i = 0; i < c.tables->count; ++i) {
      BindTable* t = c.tables->entries[i];
      if (t != nullptr && t->kind() == BIND_TABLE_RELEASED) {
        t->release();
        c.tables->entries[i] = nullptr;
      }
    }
  }
  if (tables != nullptr) *tables = c.tables;
  if (c.descriptors != nullptr) {
    if (statement->bound[0] != c.descriptors) bind_statement_release(statement);
    statement->bound[0] = c.descriptors;
  }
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

namespace {

// Opens again, by the names recorded when the statement was bound, every table of its
// descriptor list into a new list stored through `out` (the caller's, also on failure).
bool reopen_tables(BindCatalog* catalog, BindConnection* connection, HeapAllocatorObject* heap,
                   StatementRecord* statement, TableRefDescriptorList* d, BoundTableList** out) {
  auto* list = static_cast<BoundTableList*>(heap->alloc(sizeof(BoundTableList), TAG_PARSE_BUFFER));
  auto** entries = static_cast<BindTable**>(
      list != nullptr ? heap->alloc(sizeof(BindTable*) * size_t(d->capacity > 0 ? d->capacity : 1), TAG_PARSE_BUFFER)
                      : nullptr);
  if (entries == nullptr) {
    if (list != nullptr) heap->free(list);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  *list = BoundTableList{d->capacity > 0 ? d->capacity : 1, 0, entries};
  *out = list;
  // Cached interfaces are trusted only when the list was re-opened under this very catalog
  // version: any change of a definition moves the version and every table is opened again.
  uint32_t version = connection->catalog_version();
  bool reuse = d->stamp == version + 1;
  for (int32_t i = 0; i < d->count; ++i) {
    TableRefDescriptor& e = d->entries[i];
    BindTable* table = nullptr;
    if (reuse && e.cached != nullptr) {
      if (!e.cached->revalidate()) {
        if (!err_pending()) err_raise1(ERR_TABLE_DEFINITION_CHANGED, e.table != nullptr ? e.table : "?");
        return false;
      }
      table = e.cached;
      table->add_ref();
    } else if (e.table != nullptr) {
      table = catalog->find_table(e.part1, e.part2, e.owner, e.table);
      if (table == nullptr) {
        // The table a SELECT ... INTO creates does not exist before the statement runs.
        if (statement->kind != STMT_SELECT_INTO_TEMP || i != 0) {
          if (!err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, e.table);
          return false;
        }
        err_clear();
      }
      if (e.cached != nullptr) e.cached->release();
      e.cached = nullptr;
      if (table != nullptr && table->kind() != BIND_TABLE_UNCACHED && table->kind() != BIND_TABLE_INTERNAL) {
        table->add_ref();
        e.cached = table;
      }
    }
    entries[i] = table;
    list->count = i + 1;
  }
  d->stamp = version + 1;
  return true;
}

}  // namespace

ComResult sql_bind_reopen(const BindRequest& request, StatementRecord* statement, BoundTableList** tables) {
  *tables = nullptr;
  auto* d = static_cast<TableRefDescriptorList*>(statement->bound[0]);
  if (d == nullptr) return COM_OK;
  if (request.catalog == nullptr || request.connection == nullptr || request.list_allocator == nullptr) {
    service_unavailable("sql_bind_reopen");
    return COM_E_FAIL;
  }
  return reopen_tables(request.catalog, request.connection, request.list_allocator, statement, d, tables) ? COM_OK
                                                                                                         : COM_E_FAIL;
}

void bind_statement_release(StatementRecord* statement) {
  auto* d = statement != nullptr ? static_cast<TableRefDescriptorList*>(statement->bound[0]) : nullptr;
  if (d == nullptr) return;
  for (int32_t i = 0; i < d->count; ++i) {
    if (d->entries[i].cached != nullptr) d->entries[i].cached->release();
    d->entries[i].cached = nullptr;
  }
}

void sql_bind_call_words(const ParseOptions* options, uint32_t words[BIND_WORD_COUNT]) {
  for (int32_t i = 0; i < BIND_WORD_COUNT; ++i) words[i] = 0;
  if (options == nullptr) return;
  words[BIND_WORD_FIRST] = options->bind_p1;
  words[BIND_WORD_REOPEN_ONLY] = options->zero_word;
  words[BIND_WORD_NO_EXPAND] = options->outer_statement_flag;
  words[BIND_WORD_NO_CURSOR_MARKS] = options->bind_p2;
  words[BIND_WORD_NO_STORED] = options->bind_p3;
  words[BIND_WORD_STOP_AFTER_JOINS] = options->bind_p5;
  words[BIND_WORD_NESTED] = options->nested;
  words[BIND_WORD_LEAVE_UNKNOWN] = options->connection_flag_15;
}
