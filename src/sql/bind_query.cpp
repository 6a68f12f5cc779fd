// Query blocks, FROM items and table references: the scope of each query block,
// the tables and views its FROM items open through the catalog, views expanded into a
// bound copy of their definition, derived tables, all-columns items expanded, the select
// list, WHERE, GROUP BY, HAVING and ORDER BY bound, set operations checked for equal
// widths, and read permission checked for each finished block.
#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "sql/bind_internal.h"
#include "sql/bind_rewrite.h"

namespace {

// Deeper select-item reference chains than this are taken for a cycle.
constexpr int32_t BIND_MAX_ITEM_REFERENCES = 20;

// An alias exists only on a PN_SELECT_ITEM wrapper, whose second operand is a text node and not an
// expression. A bare expression, or a wrapper with no second operand, answers null, which callers
// read as "no alias".
const char* alias_text(const ParseNode* item) {
  if (item == nullptr || item->kind != PN_SELECT_ITEM) return nullptr;
  const ParseNode* alias = reinterpret_cast<const OperatorNode*>(item)->operand[1];
  return alias == nullptr ? nullptr : reinterpret_cast<const TextNode*>(alias)->text;
}

// A missing name and the literal "*" both mean all columns. The node must be a PN_NAME itself, so
// an item wrapped in PN_SELECT_ITEM is never taken for one.
bool is_all_columns_item(const ParseNode* item) {
  if (item == nullptr || item->kind != PN_NAME) return false;
  const char* name = reinterpret_cast<const NameNode*>(item)->name;
  return name == nullptr || std::strcmp(name, "*") == 0;
}

// A list of (name) items for every column of ref, appended after `after`; answers the last
// new cell, or null after an error.
ListCell* expand_table_columns(BindContext* c, TableRefNode* ref, ListCell* after) {
  // The new items are written as exposed-name.column, so that bind_select_list resolves them
  // against this table even when another table of the block has a column of the same name.
  const char* qualifier = bind_exposed_name(ref);
  int32_t count = ref->bound.column_count;
  // A view or derived table takes its names from bound.column_names, which set_result_columns
  // filled, so its query must be bound before this runs. Other references read names and count
  // from the catalog table.
  BindTable* table = (ref->bound.marks & TREF_MARK_BY_QUERY) != 0 ? nullptr : bind_table_of(c, ref);
  if (table != nullptr) count = table->column_count();
  for (int32_t i = 0; i < count; ++i) {
    const char* name = table != nullptr ? bind_copy_text(c, table->column_name(i)) : ref->bound.column_names[i];
    NameNode* item = name != nullptr ? bind_make_name(c, qualifier, name) : nullptr;
    auto* cell = item != nullptr ? static_cast<ListCell*>(bind_alloc(c, sizeof(ListCell), TAG_LIST_CELL)) : nullptr;
    if (cell == nullptr) return nullptr;
    item->header.line = ref->header.line;
    // Splicing behind `after` and then moving `after` forward keeps the column order: columns x, y
    // inserted behind a in the list a, b give a, x, y, b. With no columns the incoming cell is
    // answered unchanged, which still counts as success.
    cell->element = item;
    cell->next = after->next;
    after->next = cell;
    after = cell;
  }
  return after;
}

// Searches from the innermost block outwards and takes the first match in table order, so an inner
// table hides an outer one exposed under the same name. Null means that no block in scope exposes
// the qualifier.
TableRefNode* find_named_table(BindContext* c, const char* qualifier) {
  for (BindScope* s = c->current; s != nullptr; s = s->outer) {
    for (TableRefNode* t = s->first_table; t != nullptr; t = t->bound.next_in_block) {
      const char* exposed = bind_exposed_name(t);
      if (exposed != nullptr && bind_names_equal(c, exposed, qualifier)) return t;
    }
  }
  return nullptr;
}

// Replaces each all-columns item of the block's select list by one item per column.
bool expand_select_all(BindContext* c, int32_t context_kind, QuerySpecNode* q) {
  if (c->call_words[BIND_WORD_NO_EXPAND] != 0) return true;
  if (context_kind == PN_EXISTS && q->select_list != nullptr && q->select_list->next == nullptr) {
    // EXISTS reads no column: its lone all-columns item stays as written, a name that is
    // not bound (left unresolved); a qualifier must still name a table in scope.
    auto* item = static_cast<ParseNode*>(q->select_list->element);
    // A lone ordinary expression under EXISTS needs no expansion and is bound later like any other
    // select item.
    if (!is_all_columns_item(item)) return true;
    auto* star = reinterpret_cast<NameNode*>(item);
    if (star->qualifier != nullptr && find_named_table(c, star->qualifier) == nullptr) {
      bind_error_text(c, ERR_CORRELATION_NOT_FOUND, star->qualifier);
      return false;
    }
    // bind_select_list tests this bit and skips the item; without it the unexpanded name would be
    // handed to bind_expression as if it were a column.
    star->name_flags |= 0x4;
    return true;
  }
  // The stack cell in front of the list lets the first item be replaced in the same way as a later
  // one; the possibly changed start is read back from head.next after the loop.
  ListCell head{};
  head.next = q->select_list;
  for (ListCell* before = &head; before->next != nullptr;) {
    ListCell* cell = before->next;
    auto* item = static_cast<ParseNode*>(cell->element);
    if (!is_all_columns_item(item)) {
      before = cell;
      continue;
    }
    // For a, *, b over one table with columns x and y, `before` is the cell of a; the star is
    // unlinked, x and y go in, and `before` becomes y. The next round therefore looks at b, and
    // the inserted names are not examined again.
    before->next = cell->next;  // the item goes; its columns take its place
    const char* qualifier = reinterpret_cast<NameNode*>(item)->qualifier;
    if (qualifier == nullptr) {
      // An unqualified star covers only this block's own tables, in the order of the chain, while
      // a qualified one may also name a table of an enclosing block through find_named_table.
      for (TableRefNode* t = c->current->first_table; t != nullptr; t = t->bound.next_in_block) {
        before = expand_table_columns(c, t, before);
        if (before == nullptr) return false;
      }
    } else {
      TableRefNode* t = find_named_table(c, qualifier);
      if (t == nullptr) {
        bind_error_text(c, ERR_CORRELATION_NOT_FOUND, qualifier);
        return false;
      }
      before = expand_table_columns(c, t, before);
      if (before == nullptr) return false;
    }
  }
  q->select_list = head.next;
  return true;
}

// Follows select-item references from an item; a chain longer than the limit is a cycle.
bool check_item_references(BindContext* c, ParseNode* node, int32_t depth) {
  if (node == nullptr) return true;
  if (thr_stack_remaining() < BIND_STACK_RESERVE) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  // The depth grows only when a PN_COLUMN_REF is followed to its target, not on the way down
  // through operands. A large expression is therefore not mistaken for a cycle: twenty references
  // in a row pass and the twenty-first is refused. Plain nesting is bounded by the stack test
  // before this.
  if (depth > BIND_MAX_ITEM_REFERENCES) {
    const char* name = bind_node_name(c, node);
    bind_error_text(c, ERR_SELECT_ITEM_NESTING, name != nullptr ? name : "?");
    return false;
  }
  if (node->kind == PN_COLUMN_REF) {
    return check_item_references(c, static_cast<ParseNode*>(reinterpret_cast<NameNode*>(node)->target), depth + 1);
  }
  switch (parse_node_class(node->kind)) {
    case PNC_UNARY:
    case PNC_BINARY:
    case PNC_TERNARY:
    case PNC_WRAPPER: {
      auto* o = reinterpret_cast<OperatorNode*>(node);
      int count = parse_node_class(node->kind) == PNC_UNARY ? 1 : parse_node_class(node->kind) == PNC_TERNARY ? 3 : 2;
      // These two kinds keep something other than an expression to follow in their second operand,
      // the alias text in the case of a select item, so only the first operand is walked.
      if (node->kind == PN_SELECT_ITEM || node->kind == PN_QUALIFIED_NAME) count = 1;
      for (int i = 0; i < count; ++i) {
        if (!check_item_references(c, o->operand[i], depth)) return false;
      }
      return true;
    }
    case PNC_CALL:
      for (ListCell* a = reinterpret_cast<FunctionCallNode*>(node)->arguments; a != nullptr; a = a->next) {
        if (!check_item_references(c, static_cast<ParseNode*>(a->element), depth)) return false;
      }
      for (ListCell* a = bind_call_window_ordering(reinterpret_cast<FunctionCallNode*>(node)); a != nullptr; a = a->next) {
        if (!check_item_references(c, static_cast<ParseNode*>(a->element), depth)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Binds the items in list order and checks the reference chains in a second pass, once the whole
// list is bound. It must run after expand_select_all, since a star that is neither marked nor kept
// by BIND_WORD_NO_EXPAND would be bound as a column name.
bool bind_select_list(BindContext* c, QuerySpecNode* q) {
  for (ListCell* cell = q->select_list; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    if (is_all_columns_item(item) &&
        (c->call_words[BIND_WORD_NO_EXPAND] != 0 || (reinterpret_cast<NameNode*>(item)->name_flags & 0x4) != 0)) {
      continue;  // left unexpanded
    }
    // The scope knows which item is being bound only for the length of this call. It is cleared
    // before the error test, so neither a failure nor the later clauses leave a stale item behind.
    c->current->binding_item = item;
    ParseNode* bound = bind_expression(c, item);
    c->current->binding_item = nullptr;
    if (bound == nullptr || bind_error_pending()) return false;
    const char* alias = alias_text(item);
    if (alias == nullptr) continue;
    // Comparing only with earlier items checks each pair once: for aliases a, b, a the third item
    // meets the first and the error is raised with the earlier item's spelling.
    for (ListCell* earlier = q->select_list; earlier != cell; earlier = earlier->next) {
      const char* other = alias_text(static_cast<ParseNode*>(earlier->element));
      if (other != nullptr && bind_names_equal(c, other, alias)) {
        bind_error_text(c, ERR_DUPLICATE_ALIAS, other);
        return false;
      }
    }
  }
  for (ListCell* cell = q->select_list; cell != nullptr; cell = cell->next) {
    if (!check_item_references(c, static_cast<ParseNode*>(cell->element), 0)) return false;
  }
  return true;
}

// Binds a list of conditions or expressions in a place where no aggregate of the block
// may stand.
bool bind_without_aggregates(BindContext* c, ListCell* list) {
  // The block's aggregate bit serves as a detector here. It is cleared first, so that finding it
  // set afterwards proves the aggregate came from this list and not from the select list bound
  // earlier. The old value is then put back, on failure too, so the list cannot change whether the
  // block counts as aggregating.
  uint32_t saved = c->current->flags & SCOPE_AGGREGATES;
  c->current->flags &= ~SCOPE_AGGREGATES;
  bool ok = bind_expression_list(c, list);
  if (ok && (c->current->flags & SCOPE_AGGREGATES) != 0) {
    bind_error(c, ERR_AGGREGATE_INVALID);
    ok = false;
  }
  c->current->flags = (c->current->flags & ~SCOPE_AGGREGATES) | saved;
  return ok;
}

bool is_aggregate_call(const ParseNode* n) {
  return n != nullptr && (n->kind == PN_BUILTIN_CALL || n->kind == PN_FUNCTION_CALL) &&
         (reinterpret_cast<const FunctionCallNode*>(n)->call_flags & 0x1) != 0;
}

bool bind_order_list(BindContext* c, ParseNode* holder) {
  auto* common = reinterpret_cast<QueryCommon*>(holder);
  if (common->ordering == nullptr) return true;
  // Only a query block has a scope for its ordering. For a set operation the current scope becomes
  // null while the list is bound, so its items see neither the operands' blocks nor an enclosing
  // one. For a block, bind_scope must still point to the live scope, so this has to run inside
  // bind_query_spec.
  bool block = holder->kind == PN_QUERY_SPEC;
  BindScope* saved_current = c->current;
  BindScope* scope = block ? reinterpret_cast<BindScope*>(reinterpret_cast<QuerySpecNode*>(holder)->bind_scope) : nullptr;
  c->current = scope;
  uint32_t before = scope != nullptr ? scope->flags & (SCOPE_AGGREGATES | SCOPE_SPLIT) : 0;
  bool grouped = block && (reinterpret_cast<QuerySpecNode*>(holder)->second_flags & QSPEC_GROUPED) != 0;
  bool ok = true;
  for (ListCell* cell = common->ordering; cell != nullptr && ok; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    ok = bind_expression(c, item) != nullptr;
    // The block was split, or not, before its ordering is bound, so an aggregate may not make its
    // first appearance here. In SELECT a FROM t ORDER BY COUNT(*), `before` is 0 and the bit is
    // now set, which is an error; with COUNT(*) in the select list as well, `before` is nonzero
    // and the ordering is accepted.
    if (ok && scope != nullptr && before == 0 && !grouped && (scope->flags & SCOPE_AGGREGATES) != 0) {
      ParseNode* stripped = bind_strip_wrappers(item);
      if (is_aggregate_call(stripped)) {
        auto* name = reinterpret_cast<NameNode*>(reinterpret_cast<FunctionCallNode*>(stripped)->function_name);
        bind_error_text(c, ERR_AGGREGATE_IN_ORDER_BY, name != nullptr && name->name != nullptr ? name->name : "?");
      } else {
        bind_error(c, ERR_AGGREGATE_INVALID);
      }
      ok = false;
    }
  }
  c->current = saved_current;
  return ok;
}

bool bind_query_spec(BindContext* c, int32_t context_kind, QuerySpecNode* q) {
  // The scope lives on this call's stack, and q->bind_scope points to it only until the end of the
  // call. Steps after this point report failure through `ok` instead of returning, so that the
  // pointer is always cleared and the scope always left.
  BindScope scope{};
  scope.flags = q->bind_flags & SCOPE_SYSTEM_MADE;  // a query the binder made for a statement
  bind_scope_enter(c, &scope, &q->common.header);
  q->bind_scope = &scope;
  ParseNode* from = q->common.inner;
  ListCell* where = q->common.conditions;
  ListCell* group_by = nullptr;
  ListCell* having = nullptr;
  // A grouped block arrives as two levels: the grouping node holds FROM, WHERE and GROUP BY, while
  // the block's own condition list is HAVING. Without a grouping node that same list is WHERE, so
  // `where` and `having` must be sorted out here before either is bound.
  if (from != nullptr && from->kind == PN_GROUPING) {
    auto* g = reinterpret_cast<GroupingNode*>(from);
    from = g->common.inner;
    where = g->common.conditions;
    group_by = g->group_by;
    having = q->common.conditions;
    scope.flags |= SCOPE_SPLIT;
  }
  bool ok = true;
  if (from != nullptr) {
    // The same detector as in bind_without_aggregates, applied to the FROM tree: an aggregate in a
    // join condition is refused instead of turning the block into an aggregating one.
    uint32_t saved = scope.flags & SCOPE_AGGREGATES;
    scope.flags &= ~SCOPE_AGGREGATES;
    ok = bind_from_item(c, from);
    if (ok && (scope.flags & SCOPE_AGGREGATES) != 0) {
      bind_error(c, ERR_AGGREGATE_INVALID);
      ok = false;
    }
    scope.flags |= saved;
  }
  // FROM has to be bound first, because a star is expanded from the tables it added to the scope.
  // The expansion must come before the select list is bound, so that the new column names are
  // bound with the rest.
  ok = ok && expand_select_all(c, context_kind, q) && bind_select_list(c, q);
  // Acts only when the select list brought in an aggregate and no grouping node existed. SELECT
  // COUNT(*) FROM t WHERE a > 1 becomes a grouping node holding t and a > 1, with the block above
  // it holding COUNT(*) and no conditions. Setting SCOPE_SPLIT records that the two levels now
  // exist.
  if (ok && (scope.flags & (SCOPE_SPLIT | SCOPE_AGGREGATES)) == SCOPE_AGGREGATES) {
    // An aggregating block is split: an inner block takes FROM and WHERE, the block keeps
    // its select list and an empty HAVING list, as a grouped block has them.
    auto* g = static_cast<GroupingNode*>(bind_alloc(c, sizeof(GroupingNode), TAG_GROUPING));
    ok = g != nullptr;
    if (ok) {
      g->common.header.kind = PN_GROUPING;
      g->common.header.line = q->common.header.line;
      g->common.inner = from;
      g->common.conditions = where;
      q->common.inner = &g->common.header;
      q->common.conditions = nullptr;
      scope.flags |= SCOPE_SPLIT;
    }
  }
  // After a split, `where` still points to the list now held by the grouping node, so it is bound
  // in place there. Only HAVING may contain aggregates, hence the plain list binding for it.
  ok = ok && bind_without_aggregates(c, group_by) && bind_without_aggregates(c, where) &&
       bind_expression_list(c, having);
  if (ok && (scope.flags & SCOPE_AGGREGATES) != 0 && (q->second_flags & QSPEC_GROUPED) == 0) {
    q->second_flags |= QSPEC_AGGREGATES;
  }
  ok = ok && !bind_error_pending() && bind_order_list(c, &q->common.header);
  // Permissions are checked once the whole block has bound, when its scope holds the tables it
  // reads. A query the binder made itself is exempt.
  if (ok && !bind_error_pending() && (scope.flags & SCOPE_SYSTEM_MADE) == 0) {
    ok = bind_check_permissions(c, &scope, BIND_PERM_SELECT);
  }
  // The flags outlive the scope because later steps judge the block by them:
  // plain_single_table_view and attach_in_plain_view read the aggregate and split bits from
  // bind_flags.
  q->bind_flags = scope.flags;
  q->bind_scope = nullptr;
  bind_scope_leave(c, &scope);
  return ok && !bind_error_pending();
}

// A two-sided node points only to its left operand, through `inner`; the right operand hangs from
// the left one's `right` link. Replacing a left operand therefore has to carry that link over, or
// the right side is lost.
ParseNode* right_operand_of(ParseNode* n) { return reinterpret_cast<QueryCommon*>(n)->right; }

bool bind_set_operation(BindContext* c, int32_t context_kind, SetOperationNode* s) {
  ParseNode* left = s->common.inner;
  ParseNode* right = left != nullptr ? right_operand_of(left) : nullptr;
  if (left == nullptr || right == nullptr) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return false;
  }
  if (!bind_query_expression(c, context_kind, left) || !bind_query_expression(c, context_kind, right)) return false;
  // Zero means that the two sides differ in width or have none. A width of -1, from a star left
  // unexpanded, passes, since the number of columns is not known here.
  if (bind_select_list_width(&s->common.header) == 0) {
    bind_error(c, ERR_SELECT_LIST_WIDTH);
    return false;
  }
  return bind_order_list(c, &s->common.header);
}

// Result column names of a view or derived table from its query's first block; a
// declared list (count > 0) must match the select list in length.
bool set_result_columns(BindContext* c, TableRefNode* ref, ParseNode* query, BindTable* declared) {
  // The leftmost block of nested set operations supplies the names: for A UNION B UNION C they
  // come from A.
  ParseNode* first = query;
  while (first != nullptr && first->kind == PN_SET_OPERATION) first = reinterpret_cast<QueryCommon*>(first)->inner;
  if (first == nullptr || first->kind != PN_QUERY_SPEC) {
    bind_error_text(c, ERR_VIEW_DEFINITION, bind_exposed_name(ref));
    return false;
  }
  int32_t count = 0;
  for (ListCell* cell = reinterpret_cast<QuerySpecNode*>(first)->select_list; cell != nullptr; cell = cell->next) ++count;
  int32_t declared_count = declared != nullptr ? declared->column_count() : 0;
  // One element more than needed keeps the request above zero bytes when the select list is empty.
  auto** names = static_cast<const char**>(bind_alloc(c, sizeof(char*) * size_t(count + 1), TAG_PARSE_BUFFER));
  if (names == nullptr) return false;
  const char* ref_name = bind_exposed_name(ref) != nullptr ? bind_exposed_name(ref) : "";
  int32_t position = 0;
  for (ListCell* cell = reinterpret_cast<QuerySpecNode*>(first)->select_list; cell != nullptr; cell = cell->next) {
    ++position;
    char number[16];
    std::snprintf(number, sizeof number, "%d", position);
    const char* name = nullptr;
    // A declared list must fit exactly. With declared names a, b and three select items, the third
    // position exceeds 2 and is reported as number 3. With one select item the loop ends normally,
    // and the test after it reports b, the first declared name without an item.
    if (declared_count > 0) {
      if (position > declared_count) {
        bind_error_text2(c, ERR_VIEW_COLUMN_UNNAMED, ref_name, number);
        return false;
      }
      name = bind_copy_text(c, declared->column_name(position - 1));
    } else {
      name = bind_node_name(c, static_cast<ParseNode*>(cell->element));
      if (name == nullptr) {
        bind_error_text2(c, ERR_VIEW_COLUMN_UNNAMED, ref_name, number);
        return false;
      }
    }
    names[position - 1] = name;
  }
  if (declared_count > count) {
    bind_error_text2(c, ERR_TOO_MANY_COLUMN_NAMES, ref_name, declared->column_name(count));
    return false;
  }
  // The reference gets its names and count only after the whole list has passed, so a failure
  // leaves no half-filled array on it.
  ref->bound.column_names = names;
  ref->bound.column_count = count;
  return true;
}

// Binds a view's or derived table's query with no current block: it sees no outer names.
bool bind_detached_query(BindContext* c, ParseNode* query, TableRefNode* view) {
  // The query is recorded with the enclosing block while that block is still current, and only
  // once, since a query may already stand in the list.
  if (c->current != nullptr) {
    bool listed = false;
    for (ListCell* cell = c->current->subqueries; cell != nullptr && !listed; cell = cell->next) {
      listed = cell->element == query;
    }
    if (!listed) c->current->subqueries = bind_list_append(c, c->current->subqueries, query);
  }
  BindScope* saved = c->current;
  TableRefNode* saved_view = c->view_expansion;
  // With no current block, bind_scope_enter gives the query's scope a null outer link, which is
  // what hides the enclosing names. A null `view` leaves view_expansion alone, so tables in a
  // derived table inside a view still get that view as their parent. The three saved values are
  // restored whether or not binding succeeds.
  c->current = nullptr;
  if (view != nullptr) c->view_expansion = view;
  ++c->view_nesting;
  bool ok = bind_query_expression(c, PN_TABLE_REF, query);
  --c->view_nesting;
  c->view_expansion = saved_view;
  c->current = saved;
  return ok;
}

// Views nested deeper than this are taken for a cycle of definitions (a view that names
// itself through others), which would otherwise expand until the stack runs out.
constexpr int32_t BIND_MAX_VIEW_NESTING = 64;

bool attach_in_plain_view(BindContext* c, TableRefNode* view);
bool attach_view_checks(BindContext* c, TableRefNode* view);

bool expand_view(BindContext* c, TableRefNode* ref, BindTable* table) {
  // The nesting count is raised in bind_detached_query, so derived tables on the way down count as
  // well as views. The test comes before the definition is cloned, which stops a self-naming view
  // at 64 levels.
  if (c->view_nesting >= BIND_MAX_VIEW_NESTING) {
    bind_error_text(c, ERR_STATEMENT_TOO_COMPLEX, ref->table);
    return false;
  }
  // Binding writes into the tree, so it works on a clone and the definition held by the catalog
  // table stays unbound for other uses. A reference that already has its query keeps it.
  if (ref->bound.view_query == nullptr) {
    const ParseNode* definition = table->view_definition();
    if (definition == nullptr || (definition->kind != PN_QUERY_SPEC && definition->kind != PN_SET_OPERATION)) {
      bind_error_text(c, ERR_VIEW_DEFINITION, ref->table);
      return false;
    }
    ref->bound.view_query = bind_clone_node(c, definition);
    if (ref->bound.view_query == nullptr) return false;
  }
  ref->bound.marks |= TREF_MARK_BY_QUERY;
  if (table->view_check_option()) ref->bound.marks |= TREF_MARK_CHECK_OPTION;
  if (!bind_detached_query(c, ref->bound.view_query, ref)) {
    bind_error_text(c, ERR_VIEW_DEFINITION, ref->table);
    return false;
  }
  if (!set_result_columns(c, ref, ref->bound.view_query, table)) return false;
  if (c->call_words[BIND_WORD_NO_CURSOR_MARKS] != 0) return true;
  // The order matters: attach_stored_expressions fills in a table's own check only while both its
  // check and its defaults are empty. If attach_view_checks put the view's conditions there first,
  // the table's own check condition and defaults would be skipped.
  if (c->call_words[BIND_WORD_NO_STORED] == 0 && c->call_words[BIND_WORD_NO_EXPAND] == 0 &&
      !attach_in_plain_view(c, ref)) {
    return false;
  }
  return (ref->bound.marks & TREF_MARK_CHECK_OPTION) == 0 || attach_view_checks(c, ref);
}

// Binds a copy of one stored expression of ref with ref as the only table in scope.
ParseNode* bind_in_table_scope(BindContext* c, TableRefNode* ref, const ParseNode* stored) {
  // Binds a clone, with `ref` temporarily rearranged: no correlation name, no next table in the
  // block, and a scope without an outer link. A name can therefore resolve only to this table.
  // Everything is put back before the result is examined, so an error cannot leave the block's
  // table chain cut. Setting single_table_scope also makes wants_stored_expressions answer false
  // meanwhile.
  ParseNode* copy = bind_clone_node(c, stored);
  if (copy == nullptr) return nullptr;
  BindScope scope{};
  scope.first_table = scope.last_table = ref;
  BindScope* saved = c->current;
  TableRefNode* saved_single = c->single_table_scope;
  TableRefNode* saved_next = ref->bound.next_in_block;
  const char* correlation = ref->correlation;
  ref->correlation = nullptr;  // stored expressions name the table by its own name
  ref->bound.next_in_block = nullptr;
  c->current = &scope;
  c->single_table_scope = ref;
  ParseNode* bound = bind_expression(c, copy);
  c->current = saved;
  c->single_table_scope = saved_single;
  ref->bound.next_in_block = saved_next;
  ref->correlation = correlation;
  if (bound != nullptr && scope.subqueries != nullptr) {
    // a stored expression reads only its own row
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return nullptr;
  }
  return bound != nullptr ? copy : nullptr;
}

// Whether a bound expression reads column `handle` of `ref`.
bool reads_column(const ParseNode* n, const TableRefNode* ref, int32_t handle, int depth) {
  if (n == nullptr || depth > 10000) return false;
  if (n->kind == PN_NAME) {
    auto* name = reinterpret_cast<const NameNode*>(n);
    // Both the table reference and the handle must match, so the same column read through another
    // reference to the same table does not count.
    return name->bound_table == ref && name->column_handle == handle;
  }
  auto* o = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      return reads_column(o->operand[0], ref, handle, depth + 1);
    case PNC_BINARY:
    case PNC_WRAPPER:
      return n->kind != PN_QUALIFIED_NAME &&
             (reads_column(o->operand[0], ref, handle, depth + 1) || reads_column(o->operand[1], ref, handle, depth + 1));
    case PNC_TERNARY:
      return reads_column(o->operand[0], ref, handle, depth + 1) || reads_column(o->operand[1], ref, handle, depth + 1) ||
             reads_column(o->operand[2], ref, handle, depth + 1);
    case PNC_OPERAND_LIST:
      if (reads_column(o->operand[0], ref, handle, depth + 1)) return true;
      for (auto* l = reinterpret_cast<const ListCell*>(o->operand[1]); l != nullptr; l = l->next) {
        if (reads_column(static_cast<const ParseNode*>(l->element), ref, handle, depth + 1)) return true;
      }
      return false;
    case PNC_CALL:
      for (const ListCell* l = reinterpret_cast<const FunctionCallNode*>(n)->arguments; l != nullptr; l = l->next) {
        if (reads_column(static_cast<const ParseNode*>(l->element), ref, handle, depth + 1)) return true;
      }
      return false;
    default:
      return false;
  }
}

// A stored expression bound in the table's scope and checked for calls that may not stand
// in a definition (error 1).
ParseNode* bind_stored(BindContext* c, TableRefNode* ref, const ParseNode* stored) {
  ParseNode* bound = bind_in_table_scope(c, ref, stored);
  if (bound == nullptr) return nullptr;
  if (c->catalog != nullptr && bind_find_restricted_call(c, bound, nullptr)) return nullptr;
  return bind_error_pending() ? nullptr : bound;
}

NameNode* stored_column(BindContext* c, TableRefNode* ref, BindTable* table, int32_t handle) {
  NameNode* column = bind_make_name(c, bind_copy_text(c, ref->table), bind_copy_text(c, table->column_name(handle)));
  if (column == nullptr) return nullptr;
  bind_attach_column(c, column, handle, ref);
  // Bit 0x1 is the one mark_outer sets on outer references. This name stands for a column of the
  // statement's own table, so the bit must not stay set.
  column->name_flags &= ~uint32_t(0x1);
  bind_apply_column_type(c, column);
  return column;
}

bool prepend_pair(BindContext* c, ListCell** list, NameNode* column, ParseNode* value) {
  ParseNode* pair = bind_make_binary(c, PN_ASSIGN_TARGET, &column->header, value);
  auto* cell = pair != nullptr ? static_cast<ListCell*>(bind_alloc(c, sizeof(ListCell), TAG_LIST_CELL)) : nullptr;
  if (cell == nullptr) return false;
  cell->element = pair;
  // Pairs go in at the front, so the finished list runs from the highest column to the lowest:
  // with values for columns 0 and 2, the pair for 2 comes first.
  cell->next = *list;
  *list = cell;
  return true;
}

// Computed columns, the check condition and the stored defaults of a base table, bound
// for this statement. A default that reads its own column is a condition on the column
// (a domain's check): it joins the check condition instead of the defaults.
bool attach_stored_expressions(BindContext* c, TableRefNode* ref, BindTable* table) {
  if (ref->bound.computed == nullptr) {
    int32_t count = table->column_count();
    for (int32_t i = 0; i < count; ++i) {
      const ParseNode* stored = table->computed_expression(i);
      if (stored == nullptr) continue;
      NameNode* column = stored_column(c, ref, table, i);
      ParseNode* bound = column != nullptr ? bind_stored(c, ref, stored) : nullptr;
      if (bound == nullptr || !prepend_pair(c, &ref->bound.computed, column, bound)) return false;
    }
  }
  // Either field being set is taken to mean that this table's stored expressions are already
  // attached, which keeps a check from being added twice. Conditions from elsewhere must therefore
  // be added afterwards.
  if (ref->bound.check == nullptr && ref->bound.defaults == nullptr) {
    if (table->check_condition() != nullptr) {
      ref->bound.check = bind_stored(c, ref, table->check_condition());
      if (ref->bound.check == nullptr) return false;
    }
    int32_t count = table->column_count();
    for (int32_t i = 0; i < count; ++i) {
      const ParseNode* stored = table->default_expression(i);
      if (stored == nullptr) continue;
      NameNode* column = stored_column(c, ref, table, i);
      if (column == nullptr) return false;
      // default_target names the column being filled only while its expression is bound. The
      // previous value returns before the failure test, so an error does not leave it pointing to
      // this column.
      NameNode* saved = c->default_target;
      c->default_target = column;
      ParseNode* bound = bind_stored(c, ref, stored);
      c->default_target = saved;
      if (bound == nullptr) return false;
      // For column 3, a stored constant reads no column and becomes a pair in the defaults, while
      // an expression such as c > 0, with c being column 3 itself, is joined by AND to any check
      // already present.
      if (reads_column(bound, ref, i, 0)) {
        ref->bound.check = ref->bound.check != nullptr ? bind_and_conditions(c, ref->bound.check, bound) : bound;
        if (ref->bound.check == nullptr) return false;
      } else if (!prepend_pair(c, &ref->bound.defaults, column, bound)) {
        return false;
      }
    }
  }
  return true;
}

// A view's query that is one plain block (no DISTINCT, grouping or aggregates) over one
// table, or null.
QuerySpecNode* plain_single_table_view(const TableRefNode* view) {
  auto* q = static_cast<QuerySpecNode*>(static_cast<void*>(view->bound.view_query));
  // The scope bits come from bind_flags, which bind_query_spec writes at its end, so the view's
  // query must already be bound. A join in FROM, or the grouping node of a split block, fails the
  // last test.
  if (q == nullptr || q->common.header.kind != PN_QUERY_SPEC || (q->body.body_flags & 0x1) != 0 ||
      q->second_flags != 0 || (q->bind_flags & (SCOPE_AGGREGATES | SCOPE_SPLIT)) != 0 || q->common.inner == nullptr ||
      q->common.inner->kind != PN_FROM_ITEM) {
    return nullptr;
  }
  return q;
}

// Replaces, in a bound condition over the columns of view reference `view`, each such
// column by a bound copy of the expression the view selects for it; null when one cannot
// be copied.
ParseNode* through_view(BindContext* c, ParseNode* n, TableRefNode* view, QuerySpecNode* q, int depth) {
  // Rewrites the condition in place, so it must be given a copy of its own. Names of other tables
  // come back untouched; a null answer means the condition cannot be carried down, or an error is
  // pending.
  if (n == nullptr || depth > 10000) return nullptr;
  if (n->kind == PN_NAME) {
    auto* name = reinterpret_cast<NameNode*>(n);
    if (name->bound_table != view) return n;
    // Positions count from 1 here, so handle 2 takes the second item of the view's select list. A
    // handle beyond the list falls through to the null answer.
    int32_t i = 1;
    for (ListCell* l = q->select_list; l != nullptr; l = l->next, ++i) {
      if (i != name->column_handle) continue;
      ParseNode* e = bind_strip_wrappers(static_cast<ParseNode*>(l->element));
      ParseNode* copy = e != nullptr ? bind_copy_bound_expression(c, e) : nullptr;
      // The brackets keep the replacement together as one operand: a condition c * 2 > 10 over a
      // view column c defined as a + b becomes (a + b) * 2 > 10.
      return copy != nullptr ? bind_make_unary(c, PN_PAREN, copy) : nullptr;
    }
    return nullptr;
  }
  auto* o = reinterpret_cast<OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
    case PNC_BINARY:
    case PNC_TERNARY: {
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_BINARY ? 2 : 3;
      for (int k = 0; k < count; ++k) {
        // An absent operand is skipped, because through_view answers null for null and that would
        // be taken for a failure.
        if (o->operand[k] == nullptr) continue;
        o->operand[k] = through_view(c, o->operand[k], view, q, depth + 1);
        if (o->operand[k] == nullptr) return nullptr;
      }
      return n;
    }
    case PNC_OPERAND_LIST:
      o->operand[0] = through_view(c, o->operand[0], view, q, depth + 1);
      if (o->operand[0] == nullptr) return nullptr;
      for (auto* l = reinterpret_cast<ListCell*>(o->operand[1]); l != nullptr; l = l->next) {
        l->element = through_view(c, static_cast<ParseNode*>(l->element), view, q, depth + 1);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    case PNC_CALL:
      for (ListCell* l = reinterpret_cast<FunctionCallNode*>(n)->arguments; l != nullptr; l = l->next) {
        l->element = through_view(c, static_cast<ParseNode*>(l->element), view, q, depth + 1);
        if (l->element == nullptr) return nullptr;
      }
      for (ListCell* l = bind_call_window_ordering(reinterpret_cast<FunctionCallNode*>(n)); l != nullptr; l = l->next) {
        l->element = through_view(c, static_cast<ParseNode*>(l->element), view, q, depth + 1);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    case PNC_LEAF:
    case PNC_TEXT:
      return n;
    default:
      return nullptr;  // nothing else is rewritten: the condition is not carried down
  }
}

// WITH CHECK OPTION: the view's condition, and those of the views under it (cascaded),
// hold for every row changed through it, so they join the check condition of the base
// table the view selects from. Only a chain of plain one-table views carries them down: a
// change through any other view is refused when it is bound.
bool carry_view_checks(BindContext* c, TableRefNode* view, bool* carried) {
  *carried = false;
  // Holds the conditions gathered so far, expressed in columns of the table or view just below the
  // current level. Take v2 over v1 over t, with the option only on v2: v2's condition is gathered,
  // rewritten through v1 into t's columns, joined with v1's own condition, and finally added to
  // t's check.
  ParseNode* collected = nullptr;
  for (TableRefNode* level = view;;) {
    QuerySpecNode* q = plain_single_table_view(level);
    // Stopping here is not an error: `carried` stays false and attach_view_checks marks the view.
    // A false return is kept for real errors, as in the tests of bind_error_pending below.
    if (q == nullptr) return true;
    TableRefNode* below = reinterpret_cast<FromItemNode*>(q->common.inner)->table;
    // A view below with its own check option has already carried its conditions down.
    if (level == view || (level->bound.marks & TREF_MARK_CHECK_OPTION) == 0) {
      for (ListCell* l = q->common.conditions; l != nullptr; l = l->next) {
        ParseNode* copy = bind_copy_bound_expression(c, static_cast<ParseNode*>(l->element));
        if (copy == nullptr) return !bind_error_pending();  // a subquery: not carried down
        collected = collected != nullptr ? bind_and_conditions(c, collected, copy) : copy;
        if (collected == nullptr) return false;
      }
    }
    if (below == nullptr) return true;
    // The chain has reached a base table. The gathered conditions are added to its own check
    // instead of replacing it. A chain without any condition also counts as carried, since there
    // was nothing to lose.
    if ((below->bound.marks & TREF_MARK_BY_QUERY) == 0) {
      if (collected != nullptr) {
        below->bound.check =
            below->bound.check != nullptr ? bind_and_conditions(c, below->bound.check, collected) : collected;
        if (below->bound.check == nullptr) return false;
      }
      *carried = true;
      return true;
    }
    QuerySpecNode* inner = plain_single_table_view(below);
    if (inner == nullptr) return true;
    if (collected != nullptr) {
      // This has to happen before moving down a level: the gathered conditions name columns of
      // `below`, while the conditions gathered in the next round name columns of the table under
      // it. Mixing the two would leave references to a view column in the base table's check.
      collected = through_view(c, collected, below, inner, 0);
      if (collected == nullptr) return !bind_error_pending();
    }
    level = below;
  }
}

// WITH CHECK OPTION: the view's condition, and those of the views under it (cascaded),
// hold for every row changed through it, so they join the check condition of the base
// table the view selects from. Only a chain of plain one-table views carries them down;
// a view whose conditions reach no base table is marked, and a change through it is
// refused (error 368) rather than made unchecked.
bool attach_view_checks(BindContext* c, TableRefNode* view) {
  bool carried = false;
  if (!carry_view_checks(c, view, &carried)) return false;
  if (!carried) view->bound.marks |= TREF_MARK_CHECK_UNCARRIED;
  return true;
}

// The tables found directly in a plain view's block get their stored expressions.
bool attach_in_plain_view(BindContext* c, TableRefNode* view) {
  // While a view is expanded, wants_stored_expressions answers false, so bind_table_reference
  // leaves its tables without stored expressions; they get them here. Unlike
  // plain_single_table_view, this accepts several joined tables.
  auto* q = static_cast<QuerySpecNode*>(static_cast<void*>(view->bound.view_query));
  if (q == nullptr || q->common.header.kind != PN_QUERY_SPEC || (q->body.body_flags & 0x1) != 0 ||
      q->second_flags != 0 || (q->bind_flags & (SCOPE_AGGREGATES | SCOPE_SPLIT)) != 0) {
    return true;
  }
  for (ListCell* l = q->body.tables; l != nullptr; l = l->next) {
    auto* t = static_cast<TableRefNode*>(l->element);
    // Only tables whose parent is this very view are handled. Tables formed by a query have no
    // stored expressions of their own to attach.
    if ((t->bound.marks & TREF_MARK_BY_QUERY) != 0 || t->derived_query != nullptr || t->bound.view_parent != view) continue;
    BindTable* table = bind_table_of(c, t);
    if (table == nullptr || table->kind() == BIND_TABLE_VIEW) continue;
    TableRefNode* saved = c->view_expansion;
    // The stored expressions are bound as they would be outside a view, with no expansion in
    // progress. The previous value is restored before a failure is returned.
    c->view_expansion = nullptr;
    bool ok = attach_stored_expressions(c, t, table);
    c->view_expansion = saved;
    if (!ok) return false;
  }
  return true;
}

// Besides the call's own switches, this answers false while a stored expression is being bound, so
// that one does not set off attaching others, and inside a view, where attach_in_plain_view does
// the work later.
bool wants_stored_expressions(BindContext* c) {
  if (c->call_words[BIND_WORD_NO_CURSOR_MARKS] != 0 || c->call_words[BIND_WORD_NO_STORED] != 0 ||
      c->call_words[BIND_WORD_NO_EXPAND] != 0) {
    return false;
  }
  return c->single_table_scope == nullptr && c->view_expansion == nullptr;
}

}  // namespace

void bind_scope_enter(BindContext* c, BindScope* scope, ParseNode* node) {
  scope->node = node;
  scope->outer = c->current;
  c->current = scope;
}

void bind_scope_leave(BindContext* c, BindScope* scope) {
  // The block's tables and subqueries stay with the block for the later stages.
  BodyBlock* body = nullptr;
  // Only these four kinds have a body to receive the lists. For another node, or none, the scope
  // is simply taken off the chain.
  switch (scope->node != nullptr ? scope->node->kind : 0) {
    case PN_QUERY_SPEC: body = &reinterpret_cast<QuerySpecNode*>(scope->node)->body; break;
    case PN_INSERT_BODY: body = &reinterpret_cast<InsertBodyNode*>(scope->node)->body; break;
    case PN_UPDATE_BODY: body = &reinterpret_cast<UpdateBodyNode*>(scope->node)->body; break;
    case PN_DELETE_BODY: body = &reinterpret_cast<DeleteBodyNode*>(scope->node)->body; break;
    default: break;
  }
  if (body != nullptr) {
    // The list is rebuilt from empty, in the order of the next_in_block chain, so entering and
    // leaving the same block again does not repeat tables.
    body->tables = nullptr;
    for (TableRefNode* t = scope->first_table; t != nullptr; t = t->bound.next_in_block) {
      body->tables = bind_list_append(c, body->tables, t);
    }
    body->subqueries = scope->subqueries;
  }
  c->current = scope->outer;
}

// Answers the number of select items, -1 when an unexpanded star makes it unknown, and 0 when
// there is no usable width. For set operations, 2 and 2 give 2, 2 and 3 give 0, and -1 with
// anything gives -1, so an unknown width is not reported as a mismatch.
int32_t bind_select_list_width(const ParseNode* query) {
  if (query == nullptr) return 0;
  if (query->kind == PN_QUERY_SPEC) {
    int32_t count = 0;
    for (ListCell* cell = reinterpret_cast<const QuerySpecNode*>(query)->select_list; cell != nullptr; cell = cell->next) {
      if (is_all_columns_item(static_cast<ParseNode*>(cell->element))) return -1;
      ++count;
    }
    return count;
  }
  if (query->kind == PN_SET_OPERATION) {
    const ParseNode* left = reinterpret_cast<const QueryCommon*>(query)->inner;
    int32_t a = bind_select_list_width(left);
    int32_t b = left != nullptr ? bind_select_list_width(reinterpret_cast<const QueryCommon*>(left)->right) : 0;
    if (a == -1 || b == -1) return -1;
    return a != 0 && a == b ? a : 0;
  }
  return 0;
}

bool bind_query_expression(BindContext* c, int32_t context_kind, ParseNode* query) {
  if (query == nullptr) return !bind_error_pending();
  if (query->kind == PN_QUERY_SPEC) return bind_query_spec(c, context_kind, reinterpret_cast<QuerySpecNode*>(query));
  if (query->kind == PN_SET_OPERATION) {
    return bind_set_operation(c, context_kind, reinterpret_cast<SetOperationNode*>(query));
  }
  bind_error(c, ERR_NO_MATCHING_OPERATOR);
  return false;
}

// Records the subquery with the current block, once, and binds it with that block still current.
// This is the difference from bind_detached_query: names inside it may refer to the enclosing
// blocks.
bool bind_link_subquery(BindContext* c, int32_t context_kind, ParseNode* query) {
  if (c->current != nullptr) {
    bool listed = false;
    for (ListCell* cell = c->current->subqueries; cell != nullptr && !listed; cell = cell->next) {
      listed = cell->element == query;
    }
    if (!listed) c->current->subqueries = bind_list_append(c, c->current->subqueries, query);
  }
  return bind_query_expression(c, context_kind, query);
}

bool bind_from_item(BindContext* c, ParseNode* item) {
  if (item == nullptr) return true;
  if (item->kind == PN_FROM_ITEM) return bind_table_reference(c, reinterpret_cast<FromItemNode*>(item)->table) != nullptr;
  // The range test relies on the join kinds from JOIN_COMMA to JOIN_KEY_FULL being numbered
  // without other kinds between them.
  if (item->kind >= JOIN_COMMA && item->kind <= JOIN_KEY_FULL) {
    auto* j = reinterpret_cast<JoinNode*>(item);
    ParseNode* left = j->common.inner;
    ParseNode* right = left != nullptr ? right_operand_of(left) : nullptr;
    // Both sides are bound before the conditions, since a join condition may name tables of either
    // side and these must be in scope by then.
    return bind_from_item(c, left) && bind_from_item(c, right) && bind_expression_list(c, j->common.conditions) &&
           bind_expression_list(c, j->on_list);
  }
  if (item->kind == PN_QUERY_SPEC || item->kind == PN_SET_OPERATION) return bind_detached_query(c, item, nullptr);
  bind_error(c, ERR_NO_MATCHING_OPERATOR);
  return false;
}

TableRefNode* bind_table_reference(BindContext* c, TableRefNode* ref) {
  if (ref == nullptr) return nullptr;
  BindTable* table = nullptr;
  bool derived = (ref->ref_flags & TREF_DERIVED) != 0;
  if (!derived) {
    if (c->catalog == nullptr) {
      service_unavailable("bind_catalog");
      return nullptr;
    }
    table = c->catalog->find_table(ref->part1, ref->part2, ref->owner, ref->table);
    if (table == nullptr) {
      bind_error_text(c, ERR_TABLE_NOT_FOUND, ref->table != nullptr ? ref->table : "?");
      return nullptr;
    }
    ref->bound.marks |= TREF_MARK_OPENED;
  }
  // The answer may be a reference other than `ref`, one already standing for the same table. The
  // code below treats that case separately, and callers receive that other reference.
  TableRefNode* result = bind_add_table_reference(c, table, ref);
  if (result == nullptr) return nullptr;
  ref->bound.view_parent = c->view_expansion;
  if (derived) {
    ref->bound.marks |= TREF_MARK_BY_QUERY;
    auto* query = static_cast<ParseNode*>(ref->derived_query);
    // The query is bound before its names are read, because a star in its select list is replaced
    // by single columns only during binding.
    if (!bind_detached_query(c, query, nullptr) || !set_result_columns(c, ref, query, nullptr)) return nullptr;
  } else if (table->kind() == BIND_TABLE_VIEW && c->call_words[BIND_WORD_NO_EXPAND] == 0) {
    // When the existing reference has already expanded the view, its bound state is taken over
    // whole instead of cloning and binding the definition a second time. This overwrites the
    // view_parent set above.
    if (result != ref && result->bound.view_query != nullptr) {
      ref->bound = result->bound;
    } else if (!expand_view(c, ref, table)) {
      return nullptr;
    }
  }
  // Only a reference that stands for itself gets stored expressions; one answered by an existing
  // reference relies on what was attached there.
  if (!derived && table->kind() != BIND_TABLE_VIEW && result == ref && wants_stored_expressions(c) &&
      !attach_stored_expressions(c, ref, table)) {
    return nullptr;
  }
  if (result != ref) {
    ref->table_slot = result->table_slot;
    ref->bound.view_query = result->bound.view_query;
  }
  return result;
}

namespace {

// Records how slot `slot` was named; the list lives with the statement.
bool describe_slot(BindContext* c, int32_t slot, BindTable* table, const TableRefNode* ref) {
  // Descriptors run parallel to the bound table list: entry `slot` describes how the table in that
  // slot was first named. The stamp is taken once, when the list is created, and is 0 without a
  // connection.
  TableRefDescriptorList* d = c->descriptors;
  if (d == nullptr) {
    d = static_cast<TableRefDescriptorList*>(bind_alloc(c, sizeof(TableRefDescriptorList), TAG_PARSE_BUFFER));
    if (d == nullptr) return false;
    d->stamp = c->connection != nullptr ? c->connection->catalog_version() : 0;
    c->descriptors = d;
  }
  if (slot >= d->capacity) {
    int32_t capacity = slot + BIND_TABLE_LIST_GROWTH;
    auto* entries = static_cast<TableRefDescriptor*>(
        bind_alloc(c, sizeof(TableRefDescriptor) * size_t(capacity), TAG_PARSE_BUFFER));
    if (entries == nullptr) return false;
    for (int32_t i = 0; i < d->count; ++i) entries[i] = d->entries[i];
    d->entries = entries;
    d->capacity = capacity;
  }
  const char* owner = ref->owner;
  // When the statement named no owner, the table's real owner is looked up, so the record does not
  // depend on who runs the statement. Internal tables keep the gap.
  if (owner == nullptr && table->kind() != BIND_TABLE_INTERNAL && c->catalog != nullptr) {
    owner = c->catalog->user_name(table->owner_id());
  }
  d->entries[slot] = TableRefDescriptor{bind_copy_text(c, ref->part1), bind_copy_text(c, ref->part2),
                                        bind_copy_text(c, owner), bind_copy_text(c, ref->table), nullptr};
  if (slot >= d->count) d->count = slot + 1;
  return true;
}

}  // namespace

// Takes over the caller's reference to `table`: the list keeps it, or it is released here when the
// table is already listed or memory runs out. The caller must not release it again. Answers the
// slot, or -1 after a failure.
int32_t bind_table_list_add(BindContext* c, BindTable* table, const TableRefNode* ref) {
  BoundTableList* list = c->tables;
  if (list == nullptr) {
    list = static_cast<BoundTableList*>(c->list_allocator->alloc(sizeof(BoundTableList), TAG_PARSE_BUFFER));
    if (list == nullptr) {
      table->release();
      bind_error(c, ERR_OUT_OF_MEMORY);
      return -1;
    }
    *list = BoundTableList{};
    c->tables = list;
  }
  for (int32_t i = 0; i < list->count; ++i) {
    if (list->entries[i] == table) {
      table->release();  // the list holds one reference per table
      return i;
    }
  }
  // The entries are copied to the larger array before the old one is freed, and list->entries
  // changes only after the allocation succeeded, so a failure leaves the list as it was. Slots
  // keep their numbers.
  if (list->count == list->capacity) {
    int32_t capacity = list->capacity + BIND_TABLE_LIST_GROWTH;
    auto** entries = static_cast<BindTable**>(c->list_allocator->alloc(sizeof(BindTable*) * size_t(capacity),
                                                                       TAG_PARSE_BUFFER));
    if (entries == nullptr) {
      table->release();
      bind_error(c, ERR_OUT_OF_MEMORY);
      return -1;
    }
    for (int32_t i = 0; i < list->count; ++i) entries[i] = list->entries[i];
    if (list->entries != nullptr) c->list_allocator->free(list->entries);
    list->entries = entries;
    list->capacity = capacity;
  }
  list->entries[list->count] = table;
  int32_t slot = list->count++;
  // By now the list owns the table's reference, so a failure to record the description does not
  // release it here, unlike the failures above.
  if (!describe_slot(c, slot, table, ref)) return -1;
  return slot;
}
