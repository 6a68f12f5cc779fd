// Permission checks: after a block or statement body is bound, the connection's user must
// hold the right the statement asks for on every table it reaches: directly, through a
// derived table (whose tables are checked as if named in place), or through a view (whose
// tables are checked under the authority of the view's owner, so that a right on the view
// stands for the rights its owner holds). Updatability of the block is decided here too.
//
// Every doubtful answer refuses: a missing authorization object, an owner whose authority
// cannot be looked up, or a view without a bound query.
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "sql/bind_internal.h"

namespace {

inline constexpr uint32_t TREF_PSEUDO_TABLE = 0x1;  // ref_flags: a built-in one-row table

bool marked_by_query(const TableRefNode* ref) { return (ref->bound.marks & TREF_MARK_BY_QUERY) != 0; }

ParseNode* query_of(const TableRefNode* ref) {
  if (ref->bound.view_query != nullptr) return ref->bound.view_query;
  return static_cast<ParseNode*>(ref->derived_query);
}

// Calls visit(table reference, top) for every table a query expression reads: the tables
// of each block (top = true for the FROM tables of its blocks, false for those of nested
// subqueries, which are only read). Stops at the first false.
template <class Visit>
bool for_each_table(const ParseNode* query, bool top, Visit& visit, int depth = 0) {
  if (query == nullptr || depth > 256) return depth <= 256;
  // A chain of set operations nests in its first operands, one level per branch: the chain
  // is walked as a loop (the later operand of each, then on down the first), so the number
  // of branches is no nesting depth (a union of 256 branches was refused as unpermitted).
  while (query->kind == PN_SET_OPERATION) {
    const ParseNode* left = reinterpret_cast<const QueryCommon*>(query)->inner;
    if (left == nullptr) return true;
    if (!for_each_table(reinterpret_cast<const QueryCommon*>(left)->right, top, visit, depth + 1)) return false;
    query = left;
  }
  if (query->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<const QuerySpecNode*>(query);
  for (ListCell* cell = q->body.tables; cell != nullptr; cell = cell->next) {
    if (!visit(static_cast<TableRefNode*>(cell->element), top)) return false;
  }
  for (ListCell* cell = q->body.subqueries; cell != nullptr; cell = cell->next) {
    auto* sub = static_cast<const ParseNode*>(cell->element);
    // derived tables and views are listed as subqueries too; their tables are reached
    // through their references
    bool derived = false;
    for (ListCell* t = q->body.tables; t != nullptr && !derived; t = t->next) {
      derived = query_of(static_cast<TableRefNode*>(t->element)) == sub;
    }
    if (!derived && !for_each_table(sub, false, visit, depth + 1)) return false;
  }
  return true;
}

// Whether the checks of this bind are audited; cursor marking only asks, it checks nothing.
bool auditing(BindContext* c) {
  return (c->flags & BIND_CTX_CURSOR_MARKING) == 0 && c->connection != nullptr && c->connection->audit_enabled();
}

// The right on the table or view itself, without looking under a view; audited.
bool direct_permission(BindContext* c, BindAuthorization* auth, const TableRefNode* ref, uint8_t bits, uint8_t grant) {
  BindTable* table = bind_table_of(c, ref);
  if (table == nullptr) return false;
  if (table->owner_id() == auth->user_id()) {
    if (auditing(c)) c->connection->audit_owner_access(table->table_record());
    return true;
  }
  const bool granted = auth->has_dba_authority() ? table->owner_id() != 0 || (bits < 2 && grant < 2)
                                                 : auth->table_permission(table->table_record(), bits, grant);
  if (auditing(c)) c->connection->audit_table_permission(table->table_record(), bits, granted);
  return granted;
}

// Columns of ref with one permission each: UPDATE asks for the assigned ones, SELECT for
// the referenced ones. True when there is at least one and all are granted.
bool columns_permitted(BindContext* c, BindAuthorization* auth, const TableRefNode* ref, uint8_t bit) {
  BindTable* table = bind_table_of(c, ref);
  if (table == nullptr) return false;
  int32_t counted = 0;
  for (ListCell* cell = ref->bound.columns; cell != nullptr; cell = cell->next) {
    auto* column = static_cast<const NameNode*>(cell->element);
    uint32_t wanted = bit == BIND_PERM_UPDATE ? 0x2 : 0x1;
    if ((column->name_flags & wanted) == 0) continue;
    ++counted;
    const bool granted = auth->column_permission(table->table_record(), column->column_handle, bit, 0);
    if (auditing(c)) c->connection->audit_column_permission(table->table_record(), column->column_handle, bit, granted);
    if (!granted) return false;
  }
  return counted > 0;
}

bool base_table_permission(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits, uint8_t grant) {
  if (direct_permission(c, auth, ref, bits, grant)) return true;
  // A right held on every column the statement touches stands for the table's right.
  uint8_t remaining = bits;
  if ((remaining & BIND_PERM_UPDATE) != 0 && (ref->bound.marks & TREF_MARK_CHANGE_TARGET) != 0 &&
      columns_permitted(c, auth, ref, BIND_PERM_UPDATE)) {
    remaining &= uint8_t(~BIND_PERM_UPDATE);
  }
  if ((remaining & BIND_PERM_SELECT) != 0 && columns_permitted(c, auth, ref, BIND_PERM_SELECT)) {
    remaining &= uint8_t(~BIND_PERM_SELECT);
  }
  if (remaining == 0) return true;
  return remaining != bits && direct_permission(c, auth, ref, remaining, grant);
}

bool tables_of_query_permitted(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits,
                               uint8_t grant);

// The columns a change assigns through a view are assigned in the view's query: its select
// items at their places (plain columns only; anything else cannot be assigned and the
// change is refused when the view is rewritten).
void propagate_assignments(TableRefNode* ref) {
  ParseNode* query = query_of(ref);
  if (query == nullptr || query->kind != PN_QUERY_SPEC) return;
  for (ListCell* cell = ref->bound.columns; cell != nullptr; cell = cell->next) {
    auto* column = static_cast<const NameNode*>(cell->element);
    if ((column->name_flags & 0x2) == 0) continue;
    int32_t position = 1;  // a view's columns are numbered from 1
    for (ListCell* item = reinterpret_cast<QuerySpecNode*>(query)->select_list; item != nullptr; item = item->next) {
      if (position++ != column->column_handle) continue;
      ParseNode* stripped = bind_strip_wrappers(static_cast<ParseNode*>(item->element));
      if (stripped != nullptr && stripped->kind == PN_NAME && (reinterpret_cast<NameNode*>(stripped)->name_flags & 0x4) == 0) {
        reinterpret_cast<NameNode*>(stripped)->name_flags |= 0x2;
      }
      break;
    }
  }
}

// Whether `user` holds `bit` on the touched columns of every table under a view that it
// does not own (a view or derived table under it always counts as not owned).
bool user_columns_permitted(BindContext* c, uint32_t user, TableRefNode* ref, uint8_t bit) {
  BindAuthorization* user_auth = c->catalog != nullptr ? c->catalog->authorization_of(user) : nullptr;
  if (user_auth == nullptr) return false;
  bool ok = true;
  auto visit = [&](TableRefNode* t, bool top) {
    if (!top) return true;
    BindTable* table = bind_table_of(c, t);
    if (table == nullptr) {
      ok = false;
    } else if (marked_by_query(t) || table->owner_id() != user) {
      ok = columns_permitted(c, user_auth, t, bit);
    }
    return ok;
  };
  for_each_table(query_of(ref), true, visit);
  user_auth->release();
  return ok;
}

// Rights held column by column on a view: UPDATE of every assigned column, SELECT of every
// referenced one, each standing for the view's right when the view's owner holds it on
// those columns of the tables under the view it does not own. What is left is asked of
// the view as a whole.
bool view_columns_permitted(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits, uint8_t grant,
                            uint32_t owner) {
  uint8_t remaining = bits;
  if ((remaining & BIND_PERM_UPDATE) != 0 && (ref->bound.marks & TREF_MARK_CHANGE_TARGET) != 0 &&
      columns_permitted(c, auth, ref, BIND_PERM_UPDATE) && user_columns_permitted(c, owner, ref, BIND_PERM_UPDATE)) {
    remaining &= uint8_t(~BIND_PERM_UPDATE);
  }
  if ((remaining & BIND_PERM_SELECT) != 0 && columns_permitted(c, auth, ref, BIND_PERM_SELECT) &&
      user_columns_permitted(c, owner, ref, BIND_PERM_SELECT)) {
    remaining &= uint8_t(~BIND_PERM_SELECT);
  }
  if (remaining == 0) return true;
  return remaining != bits && direct_permission(c, auth, ref, remaining, grant);
}

bool view_permission(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits, uint8_t grant) {
  BindTable* view = bind_table_of(c, ref);
  if (view == nullptr || query_of(ref) == nullptr) return false;
  uint32_t owner = view->owner_id();
  bool own = owner == auth->user_id();
  uint8_t under = uint8_t(bits | BIND_PERM_SELECT);
  if ((bits & BIND_PERM_UPDATE) != 0 && (ref->bound.marks & TREF_MARK_CHANGE_TARGET) != 0) propagate_assignments(ref);
  if ((bits & BIND_PERM_CHANGE_MASK) != 0) {
    // a change through a view is refused over a table without owner
    bool ownerless = false;
    auto visit = [&](TableRefNode* t, bool) {
      BindTable* table = bind_table_of(c, t);
      ownerless = ownerless || (table != nullptr && !marked_by_query(t) && table->owner_id() == 0);
      return true;
    };
    for_each_table(query_of(ref), true, visit);
    if (ownerless) return false;
  }
  if (direct_permission(c, auth, ref, bits, grant) || view_columns_permitted(c, auth, ref, bits, grant, owner)) {
    if (own) {
      return tables_of_query_permitted(c, auth, ref, under, grant) ||
             auth->view_permission(view->table_record(), bits, grant);
    }
    BindAuthorization* owner_auth = c->catalog != nullptr ? c->catalog->authorization_of(owner) : nullptr;
    if (owner_auth == nullptr) return false;
    bool ok = tables_of_query_permitted(c, owner_auth, ref, under, grant);
    owner_auth->release();
    return ok || auth->view_permission(view->table_record(), bits, grant);
  }
  // No right on the view: the user's own rights on everything under it must do.
  if (!tables_of_query_permitted(c, auth, ref, bits, grant)) return false;
  if (!own) {
    BindAuthorization* owner_auth = c->catalog != nullptr ? c->catalog->authorization_of(owner) : nullptr;
    if (owner_auth == nullptr) return false;
    bool ok = tables_of_query_permitted(c, owner_auth, ref, BIND_PERM_SELECT, 0) ||
              owner_auth->view_permission(view->table_record(), bits, grant);
    owner_auth->release();
    return ok;
  }
  return (bits & BIND_PERM_SELECT) != 0 || tables_of_query_permitted(c, auth, ref, BIND_PERM_SELECT, 0);
}

// Every table under a view or derived table: the FROM tables of its blocks with the bits
// (as change targets when the reference is one), tables of nested subqueries for reading.
bool tables_of_query_permitted(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits,
                               uint8_t grant) {
  bool target = (ref->bound.marks & TREF_MARK_CHANGE_TARGET) != 0;
  auto visit = [&](TableRefNode* t, bool top) {
    const uint32_t was = t->bound.marks & TREF_MARK_CHANGE_TARGET;
    if (top && target) t->bound.marks |= TREF_MARK_CHANGE_TARGET;
    const bool ok =
        bind_check_table_permission(c, auth, t, top ? bits : uint8_t{BIND_PERM_SELECT}, top ? grant : uint8_t{0});
    // Cursor marking only asks as if the view were a target: nothing under it becomes one.
    if ((c->flags & BIND_CTX_CURSOR_MARKING) != 0) t->bound.marks = (t->bound.marks & ~TREF_MARK_CHANGE_TARGET) | was;
    return ok;
  };
  return for_each_table(query_of(ref), true, visit);
}

// Whether the block may be changed through: not DISTINCT, not grouped, and, when it reads
// only views and derived tables, at least one of them updatable.
bool block_updatable(BindContext* c, BindScope* scope) {
  ParseNode* node = scope->node;
  if (node == nullptr) return true;  // a statement on one named table
  if (node->kind == PN_QUERY_SPEC) {
    auto* q = reinterpret_cast<QuerySpecNode*>(node);
    if ((q->body.body_flags & 0x1) != 0) return false;
    if ((q->second_flags & (QSPEC_GROUPED | QSPEC_AGGREGATES)) != 0 || (scope->flags & SCOPE_AGGREGATES) != 0) {
      return false;
    }
    bool all_by_query = scope->first_table != nullptr;
    bool any_updatable = false;
    for (TableRefNode* t = scope->first_table; t != nullptr; t = t->bound.next_in_block) {
      if (!marked_by_query(t)) {
        all_by_query = false;
        continue;
      }
      ParseNode* query = query_of(t);
      any_updatable = any_updatable || (query != nullptr && query->kind == PN_QUERY_SPEC &&
                                        (reinterpret_cast<QuerySpecNode*>(query)->bind_flags & SCOPE_UPDATABLE) != 0);
    }
    if (all_by_query && !any_updatable) return false;
  } else {
    for (TableRefNode* t = scope->first_table; t != nullptr; t = t->bound.next_in_block) {
      if ((t->bound.marks & TREF_MARK_CHANGE_TARGET) == 0 || !marked_by_query(t)) continue;
      ParseNode* query = query_of(t);
      if (query == nullptr || query->kind != PN_QUERY_SPEC ||
          (reinterpret_cast<QuerySpecNode*>(query)->bind_flags & SCOPE_UPDATABLE) == 0) {
        return false;
      }
    }
  }
  if ((c->option_flags & 0x40000) != 0 || ((c->option_flags & 0x20000) != 0 && c->statement != nullptr &&
                                           c->statement->kind == 17)) {
    return scope->first_table != nullptr && scope->first_table->bound.next_in_block == nullptr;
  }
  return true;
}

bool has_referenced_columns(const TableRefNode* ref) {
  for (ListCell* cell = ref->bound.columns; cell != nullptr; cell = cell->next) {
    if ((static_cast<const NameNode*>(cell->element)->name_flags & 0x1) != 0) return true;
  }
  return false;
}

// With the "read right for changes" option: a DELETE or UPDATE that reads columns of its
// table needs the read right too (through a view, on every table under it).
bool select_for_change(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits, int depth = 0) {
  if ((bits & (BIND_PERM_DELETE | BIND_PERM_UPDATE)) == 0 || (bits & BIND_PERM_SELECT) != 0) return true;
  if ((c->option_flags & 0x800) == 0 || !has_referenced_columns(ref)) return true;
  if (bind_check_table_permission(c, auth, ref, BIND_PERM_SELECT, 0)) return true;
  if (!marked_by_query(ref) || depth > 64) return false;
  bool ok = true;
  auto visit = [&](TableRefNode* t, bool top) {
    ok = top ? select_for_change(c, auth, t, bits, depth + 1) : bind_check_table_permission(c, auth, t, BIND_PERM_SELECT, 0);
    return ok;
  };
  for_each_table(query_of(ref), true, visit);
  return ok;
}

}  // namespace

bool bind_check_table_permission(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits,
                                 uint8_t grant) {
  if ((ref->ref_flags & TREF_PSEUDO_TABLE) != 0 && !marked_by_query(ref) && ref->table_slot < 0) return true;
  // A table that is not the target of a changing statement is only read.
  if ((bits & BIND_PERM_CHANGE_MASK) != 0 && (ref->bound.marks & TREF_MARK_CHANGE_TARGET) == 0) {
    bits = BIND_PERM_SELECT;
    grant = 0;
  }
  if (marked_by_query(ref) && ref->table_slot < 0) return tables_of_query_permitted(c, auth, ref, bits, grant);
  BindTable* table = bind_table_of(c, ref);
  if (table == nullptr) return false;
  BindTableKind kind = table->kind();
  if ((kind == BIND_TABLE_UNCACHED || kind == BIND_TABLE_INTERNAL) && bits == BIND_PERM_SELECT) return true;
  if (kind == BIND_TABLE_VIEW) return view_permission(c, auth, ref, bits, grant);
  return base_table_permission(c, auth, ref, bits, grant);
}

void bind_report_permission_error(BindContext* c, const char* table_name, uint8_t bits) {
  static constexpr struct {
    uint8_t mask;
    MessageNumber message;
  } kMessages[] = {
      {BIND_PERM_SELECT, MSG_PERMISSION_SELECT},         {BIND_PERM_INSERT, MSG_PERMISSION_INSERT},
      {BIND_PERM_DELETE, MSG_PERMISSION_DELETE},         {BIND_PERM_UPDATE, MSG_PERMISSION_UPDATE},
      {BIND_PERM_WHOLE_TABLE, MSG_PERMISSION_WHOLE_TABLE},
  };
  MessageNumber message = kMessages[4].message;
  for (const auto& m : kMessages) {
    if ((m.mask & bits) != 0) {
      message = m.message;
      break;
    }
  }
  if (bind_error_pending()) return;
  (void)c;
  err_raise_message(message, table_name != nullptr ? table_name : "?");
}

bool bind_check_permissions(BindContext* c, BindScope* scope, uint8_t bits) {
  if (c->call_words[BIND_WORD_NESTED] != 0) return true;
  bool updatable = block_updatable(c, scope);
  if (updatable) {
    scope->flags |= SCOPE_UPDATABLE;
  } else {
    scope->flags &= ~SCOPE_UPDATABLE;
  }
  if (scope->node != nullptr && scope->node->kind == PN_QUERY_SPEC) {
    reinterpret_cast<QuerySpecNode*>(scope->node)->bind_flags = scope->flags;
  }
  if (!updatable && (bits & BIND_PERM_CHANGE_MASK) != 0) {
    bind_error(c, ERR_VIEW_NOT_UPDATABLE);
    return false;
  }
  // Blocks inside a view or derived table are checked through the reference that names it.
  if (c->view_nesting > 0) return true;
  if (c->connection == nullptr) {
    bind_error_text(c, ERR_PERMISSION_DENIED, "no connection");
    return false;
  }
  BindPermissionContext context = c->connection->permission_context();
  if (!context.exempt &&
      ((!context.may_read && !context.may_change) || ((bits & BIND_PERM_CHANGE_MASK) != 0 && !context.may_change))) {
    bind_error_text(c, ERR_PERMISSION_DENIED, "statement class");
    return false;
  }
  BindAuthorization* auth = nullptr;
  for (TableRefNode* t = scope->first_table; t != nullptr; t = t->bound.next_in_block) {
    if ((t->ref_flags & TREF_PSEUDO_TABLE) != 0 && t->table_slot < 0 && !marked_by_query(t)) continue;
    if (auth == nullptr) auth = c->connection->authorization();
    const char* name = t->table != nullptr ? t->table : bind_exposed_name(t);
    if (auth == nullptr || !bind_check_table_permission(c, auth, t, bits, 0)) {
      bind_report_permission_error(c, name, (t->bound.marks & TREF_MARK_CHANGE_TARGET) != 0 ? bits : uint8_t{BIND_PERM_SELECT});
      if (auth != nullptr) auth->release();
      return false;
    }
    if ((c->option_flags & 0x400) != 0 && (t->bound.marks & TREF_MARK_CHANGE_TARGET) != 0 &&
        !select_for_change(c, auth, t, bits)) {
      bind_report_permission_error(c, name, BIND_PERM_SELECT);
      auth->release();
      return false;
    }
  }
  if (auth != nullptr) auth->release();
  return true;
}

namespace {

inline constexpr uint32_t TREF_MARK_CURSOR_UPDATE = 0x8;
inline constexpr uint32_t TREF_MARK_CURSOR_INSERT = 0x10;
inline constexpr uint32_t TREF_MARK_CURSOR_DELETE = 0x20;
inline constexpr uint32_t TREF_MARK_UPDATE_KNOWN = 0x40;

bool cursor_marking_allowed(BindContext* c) {
  if (c->call_words[BIND_WORD_NESTED] != 0 || c->connection == nullptr) return false;
  BindPermissionContext context = c->connection->permission_context();
  return context.exempt || context.may_change;
}

// Whether one result column may be updated: the column's own grant on a base table;
// through a view, the view query's select item at that position.
bool column_updatable(BindContext* c, BindAuthorization* auth, const NameNode* column, int depth) {
  auto* ref = static_cast<TableRefNode*>(column->bound_table);
  if (ref == nullptr || depth > 64) return false;
  if (!marked_by_query(ref)) {
    BindTable* table = bind_table_of(c, ref);
    return table != nullptr && (table->owner_id() == auth->user_id() ||
                                auth->column_permission(table->table_record(), column->column_handle,
                                                        BIND_PERM_UPDATE, 0));
  }
  ParseNode* query = query_of(ref);
  if (query == nullptr || query->kind != PN_QUERY_SPEC) return false;
  int32_t position = 1;
  for (ListCell* cell = reinterpret_cast<QuerySpecNode*>(query)->select_list; cell != nullptr; cell = cell->next) {
    if (position++ != column->column_handle) continue;
    ParseNode* item = bind_strip_wrappers(static_cast<ParseNode*>(cell->element));
    return item != nullptr && item->kind == PN_NAME &&
           column_updatable(c, auth, reinterpret_cast<NameNode*>(item), depth + 1);
  }
  return false;
}

// A right asked as if the reference were the statement's change target.
bool target_permission(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint8_t bits) {
  uint32_t saved = ref->bound.marks & TREF_MARK_CHANGE_TARGET;
  ref->bound.marks |= TREF_MARK_CHANGE_TARGET;
  bool ok = bind_check_table_permission(c, auth, ref, bits, 0);
  ref->bound.marks = (ref->bound.marks & ~TREF_MARK_CHANGE_TARGET) | saved;
  return ok;
}

void mark_tables(BindContext* c, BindAuthorization* auth, TableRefNode* ref, uint32_t inherited, int depth) {
  if (depth > 64) return;
  uint32_t marks = inherited;
  if (depth == 0) {
    if (target_permission(c, auth, ref, BIND_PERM_INSERT)) marks |= TREF_MARK_CURSOR_INSERT;
    if (target_permission(c, auth, ref, BIND_PERM_DELETE)) marks |= TREF_MARK_CURSOR_DELETE;
  }
  ref->bound.marks = (ref->bound.marks & ~(TREF_MARK_CURSOR_INSERT | TREF_MARK_CURSOR_DELETE)) | marks;
  if (!marked_by_query(ref)) return;
  auto visit = [&](TableRefNode* t, bool top) {
    if (top) mark_tables(c, auth, t, marks, depth + 1);
    return true;
  };
  for_each_table(query_of(ref), true, visit);
}

}  // namespace

void bind_mark_cursor_columns(BindContext* c, QuerySpecNode* query) {
  if (!cursor_marking_allowed(c)) return;
  BindAuthorization* auth = c->connection->authorization();
  if (auth == nullptr) return;  // nothing is marked updatable
  const uint32_t saved = c->flags;
  c->flags |= BIND_CTX_CURSOR_MARKING;
  for (ListCell* cell = query->select_list; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    ParseNode* stripped = bind_strip_wrappers(item);
    if (stripped == nullptr || stripped->kind != PN_NAME) continue;
    auto* column = reinterpret_cast<NameNode*>(stripped);
    auto* ref = static_cast<TableRefNode*>(column->bound_table);
    if ((column->name_flags & 0x4) != 0 || ref == nullptr) continue;
    if ((ref->bound.marks & TREF_MARK_UPDATE_KNOWN) == 0) {
      ref->bound.marks |= TREF_MARK_UPDATE_KNOWN;
      if (target_permission(c, auth, ref, BIND_PERM_UPDATE)) ref->bound.marks |= TREF_MARK_CURSOR_UPDATE;
    }
    if ((ref->bound.marks & TREF_MARK_CURSOR_UPDATE) != 0 || column_updatable(c, auth, column, 0)) {
      item->flags |= SELECT_ITEM_CURSOR_UPDATABLE;
    }
  }
  c->flags = saved;
  auth->release();
}

void bind_mark_cursor_tables(BindContext* c, QuerySpecNode* query) {
  if (!cursor_marking_allowed(c)) return;
  BindAuthorization* auth = c->connection->authorization();
  if (auth == nullptr) return;
  const uint32_t saved = c->flags;
  c->flags |= BIND_CTX_CURSOR_MARKING;
  for (ListCell* cell = query->body.tables; cell != nullptr; cell = cell->next) {
    mark_tables(c, auth, static_cast<TableRefNode*>(cell->element), 0, 0);
  }
  c->flags = saved;
  auth->release();
}
