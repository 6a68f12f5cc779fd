// Data changes through a view, rewritten onto the view's base table: UPDATE v ... and
// DELETE FROM v ... over a view that is a plain block over one base table become the
// same change of that table, the view's columns replaced by the expressions they stand
// for and the view's condition joined to the statement's. Anything else cannot be changed
// through the view: error 368.
//
// Only a column the view selects as a plain base column may be assigned; a view column
// that stands for an expression may be read (in the condition or an assigned value), where
// it is replaced by a copy of its expression.
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"

namespace {

using bind_nodes::op;
using bind_nodes::stack_low;

// The view's select expression for a view column (handles count from 1).
ParseNode* view_expression(QuerySpecNode* v, int32_t handle) {
  int32_t i = 1;
  for (ListCell* l = v->select_list; l != nullptr; l = l->next, ++i) {
    if (i != handle) continue;
    auto* item = static_cast<ParseNode*>(l->element);
    return item != nullptr && item->kind == PN_SELECT_ITEM ? op(item)->operand[0] : item;
  }
  return nullptr;
}

const NameNode* plain_column(ParseNode* n, const TableRefNode* base) {
  n = n != nullptr ? bind_strip_wrappers(n) : nullptr;
  if (n == nullptr || n->kind != PN_NAME) return nullptr;
  auto* name = reinterpret_cast<const NameNode*>(n);
  return (name->name_flags & 0x4) == 0 && name->bound_table == base ? name : nullptr;
}

// Replaces, in an expression of the statement, each column of the view that stands for an
// expression by a copy of it; false when one cannot be replaced.
ParseNode* replace_columns(BindContext* c, ParseNode* n, TableRefNode* view, QuerySpecNode* v,
                           std::vector<const NameNode*>* replaced) {
  if (n == nullptr || stack_low()) return n;
  if (n->kind == PN_NAME) {
    auto* name = reinterpret_cast<NameNode*>(n);
    if (name->bound_table != view) return n;
    replaced->push_back(name);
    ParseNode* e = view_expression(v, name->column_handle);
    ParseNode* copy = e != nullptr ? bind_copy_bound_expression(c, e) : nullptr;
    return copy != nullptr ? bind_make_unary(c, PN_PAREN, copy) : nullptr;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
    case PNC_BINARY:
    case PNC_TERNARY: {
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_BINARY ? 2 : 3;
      for (int i = 0; i < count; ++i) {
        if (op(n)->operand[i] == nullptr) continue;
        op(n)->operand[i] = replace_columns(c, op(n)->operand[i], view, v, replaced);
        if (op(n)->operand[i] == nullptr) return nullptr;
      }
      return n;
    }
    case PNC_OPERAND_LIST: {
      op(n)->operand[0] = replace_columns(c, op(n)->operand[0], view, v, replaced);
      if (op(n)->operand[0] == nullptr) return nullptr;
      for (auto* l = reinterpret_cast<ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        l->element = replace_columns(c, static_cast<ParseNode*>(l->element), view, v, replaced);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    }
    case PNC_CALL:
      for (ListCell* l = reinterpret_cast<FunctionCallNode*>(n)->arguments; l != nullptr; l = l->next) {
        l->element = replace_columns(c, static_cast<ParseNode*>(l->element), view, v, replaced);
        if (l->element == nullptr) return nullptr;
      }
      for (ListCell* l = bind_call_window_ordering(reinterpret_cast<FunctionCallNode*>(n)); l != nullptr; l = l->next) {
        l->element = replace_columns(c, static_cast<ParseNode*>(l->element), view, v, replaced);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    default:
      return n;
  }
}

// Binds a column of the view to the base column it stands for and lists it with the base
// table's columns (its kind is left as it is).
void point_at_base_column(BindContext* c, NameNode* name, TableRefNode* base, const NameNode* column) {
  name->bound_table = base;
  name->range_number = base->bound.range_number;
  name->column_handle = column->column_handle;
  name->name = column->name;
  name->qualifier = bind_exposed_name(base);
  name->header.type_word = column->header.type_word;
  name->header.type_param = column->header.type_param;
  base->bound.columns = bind_list_append(c, base->bound.columns, name);
}

bool refuse(BindContext* c, TableRefNode* view) {
  bind_error_text(c, ERR_VIEW_NOT_UPDATABLE, bind_exposed_name(view));
  return false;
}

}  // namespace

bool bind_rewrite_change_through_view(BindContext* c, ParseNode* body) {
  if (body == nullptr || (body->kind != PN_UPDATE_BODY && body->kind != PN_DELETE_BODY)) return true;
  bool update = body->kind == PN_UPDATE_BODY;
  ParseNode** target = update ? &reinterpret_cast<UpdateBodyNode*>(body)->target : &reinterpret_cast<DeleteBodyNode*>(body)->target;
  BodyBlock* block = update ? &reinterpret_cast<UpdateBodyNode*>(body)->body : &reinterpret_cast<DeleteBodyNode*>(body)->body;
  ParseNode* from_list = update ? reinterpret_cast<UpdateBodyNode*>(body)->from_list : reinterpret_cast<DeleteBodyNode*>(body)->from_list;
  for (int depth = 0; depth < 64; ++depth) {  // a view over a view: one level per round
    if (*target == nullptr || (*target)->kind != PN_FROM_ITEM) return true;
    TableRefNode* view = reinterpret_cast<FromItemNode*>(*target)->table;
    if (view == nullptr || view->bound.view_query == nullptr) return true;
    auto* v = reinterpret_cast<QuerySpecNode*>(view->bound.view_query);
    // A plain block over one table: no DISTINCT, grouping, aggregates or row limit; and the
    // statement joins nothing else, so each changed row is one row of that table.
    if (from_list != nullptr || v->common.header.kind != PN_QUERY_SPEC || (v->body.body_flags & 0x1) != 0 ||
        v->body.value != nullptr || v->second_flags != 0 || v->common.inner == nullptr ||
        v->common.inner->kind != PN_FROM_ITEM) {
      return refuse(c, view);
    }
    TableRefNode* base = reinterpret_cast<FromItemNode*>(v->common.inner)->table;
    if (base == nullptr || base->derived_query != nullptr || (base->ref_flags & TREF_DERIVED) != 0) return refuse(c, view);
    // Assigned columns must be plain columns of the table.
    if (update) {
      for (ListCell* l = reinterpret_cast<UpdateBodyNode*>(body)->assignments; l != nullptr; l = l->next) {
        auto* pair = static_cast<ParseNode*>(l->element);
        if (pair == nullptr || pair->kind != PN_ASSIGN_TARGET) continue;
        ParseNode* assigned = op(pair)->operand[0];
        if (assigned == nullptr || assigned->kind != PN_NAME) return refuse(c, view);
        auto* name = reinterpret_cast<NameNode*>(assigned);
        if (name->bound_table == view && plain_column(view_expression(v, name->column_handle), base) == nullptr) {
          return refuse(c, view);
        }
      }
    }
    // A view column standing for a plain column is redirected in place (also inside
    // subqueries); one standing for an expression is replaced where the statement reads it.
    for (ListCell* l = view->bound.columns; l != nullptr; l = l->next) {
      auto* name = static_cast<NameNode*>(l->element);
      const NameNode* column = plain_column(view_expression(v, name->column_handle), base);
      if (column != nullptr) point_at_base_column(c, name, base, column);
    }
    std::vector<const NameNode*> replaced;
    for (ListCell* l = body->kind == PN_UPDATE_BODY ? reinterpret_cast<UpdateBodyNode*>(body)->assignments : nullptr; l != nullptr;
         l = l->next) {
      auto* pair = static_cast<ParseNode*>(l->element);
      if (pair == nullptr || pair->kind != PN_ASSIGN_TARGET || op(pair)->operand[1] == nullptr) continue;
      op(pair)->operand[1] = replace_columns(c, op(pair)->operand[1], view, v, &replaced);
      if (op(pair)->operand[1] == nullptr) return bind_error_pending() ? false : refuse(c, view);
    }
    auto* common = reinterpret_cast<QueryCommon*>(body);
    for (ListCell* l = common->conditions; l != nullptr; l = l->next) {
      l->element = replace_columns(c, static_cast<ParseNode*>(l->element), view, v, &replaced);
      if (l->element == nullptr) return bind_error_pending() ? false : refuse(c, view);
    }
    // A view column standing for an expression that the statement reads elsewhere (in a
    // subquery): that reference would be left without its table.
    for (ListCell* l = view->bound.columns; l != nullptr; l = l->next) {
      auto* name = static_cast<const NameNode*>(l->element);
      bool done = name->bound_table != view;
      for (const NameNode* r : replaced) done = done || r == name;
      if (!done) return refuse(c, view);
    }
    ParseNode* replaced_target = *target;
    *target = v->common.inner;
    reinterpret_cast<QueryCommon*>(*target)->right = nullptr;
    if (common->inner == replaced_target) common->inner = *target;  // the FROM tree is the target alone
    common->conditions = list_concat(common->conditions, v->common.conditions);
    v->common.conditions = nullptr;
    base->bound.marks |= TREF_MARK_CHANGE_TARGET;
    block->tables = list_concat(block->tables, v->body.tables);
    block->subqueries = bind_list_remove(block->subqueries, v);
    block->subqueries = list_concat(block->subqueries, v->body.subqueries);
    v->body.tables = nullptr;
    v->body.subqueries = nullptr;
  }
  return true;
}

namespace {

// Points an inserted column of the view, as a plain name, at the base column it stands for.
void redirect_column(BindContext* c, NameNode* name, TableRefNode* base, const NameNode* column) {
  name->header.kind = PN_NAME;
  point_at_base_column(c, name, base, column);
}

NameNode* listed_column(ParseNode* n) {
  if (n != nullptr && n->kind == PN_QUALIFIED_NAME) {
    NameNode* equivalent = reinterpret_cast<QualifiedNameNode*>(n)->equivalent;
    n = equivalent != nullptr ? &equivalent->header : nullptr;
  }
  return n != nullptr && n->kind == PN_NAME ? reinterpret_cast<NameNode*>(n) : nullptr;
}

}  // namespace

bool bind_rewrite_insert_through_view(BindContext* c, ParseNode* node) {
  if (node == nullptr || node->kind != PN_INSERT_BODY) return true;
  auto* body = reinterpret_cast<InsertBodyNode*>(node);
  for (int depth = 0; depth < 64; ++depth) {  // a view over a view: one level per round
    TableRefNode* view = body->target;
    if (view == nullptr || view->bound.view_query == nullptr) return true;
    auto* v = reinterpret_cast<QuerySpecNode*>(view->bound.view_query);
    if (v->common.header.kind != PN_QUERY_SPEC || (v->body.body_flags & 0x1) != 0 || v->body.value != nullptr ||
        v->second_flags != 0 || v->common.inner == nullptr || v->common.inner->kind != PN_FROM_ITEM) {
      return refuse(c, view);
    }
    TableRefNode* base = reinterpret_cast<FromItemNode*>(v->common.inner)->table;
    if (base == nullptr || base->derived_query != nullptr || (base->ref_flags & TREF_DERIVED) != 0) return refuse(c, view);
    // Every inserted column stands for a plain column of the table.
    int32_t width = 0;
    for (ListCell* l = v->select_list; l != nullptr; l = l->next) ++width;
    for (ListCell* l = body->columns; l != nullptr; l = l->next) {
      NameNode* name = listed_column(static_cast<ParseNode*>(l->element));
      if (name == nullptr || name->bound_table != view) return refuse(c, view);
      if (name->column_handle < 1 || name->column_handle > width) {
        bind_error_text(c, ERR_VIEW_DEFINITION, bind_exposed_name(view));
        return false;
      }
      const NameNode* column = plain_column(view_expression(v, name->column_handle), base);
      if (column == nullptr) return refuse(c, view);
      // two view columns over one column of the table cannot both be given a value
      for (ListCell* e = body->columns; e != l; e = e->next) {
        NameNode* earlier = listed_column(static_cast<ParseNode*>(e->element));
        const NameNode* same = plain_column(view_expression(v, earlier->column_handle), base);
        if (same->column_handle == column->column_handle) return refuse(c, view);
      }
    }
    ListCell* all = nullptr;  // without a column list: the view's columns, in its order
    for (int32_t h = 1; body->columns == nullptr && h <= width; ++h) {
      const NameNode* column = plain_column(view_expression(v, h), base);
      if (column == nullptr) return refuse(c, view);
      for (int32_t e = 1; e < h; ++e) {
        if (plain_column(view_expression(v, e), base)->column_handle == column->column_handle) return refuse(c, view);
      }
      NameNode* name = bind_make_name(c, bind_exposed_name(base), column->name);
      if (name == nullptr) return false;
      name->header.line = body->common.header.line;
      redirect_column(c, name, base, column);
      all = bind_list_append(c, all, name);
    }
    for (ListCell* l = body->columns; l != nullptr; l = l->next) {
      NameNode* name = listed_column(static_cast<ParseNode*>(l->element));
      redirect_column(c, name, base, plain_column(view_expression(v, name->column_handle), base));
      l->element = name;
    }
    if (body->columns == nullptr) body->columns = all;
    // The view's condition restricts what it shows, not what goes in (its check option
    // went with the table's check when the view was bound).
    body->target = base;
    base->bound.marks |= TREF_MARK_CHANGE_TARGET | TREF_MARK_REFERENCED;
    body->body.tables = bind_list_remove(body->body.tables, view);
    body->body.tables = bind_list_append(c, body->body.tables, base);
    body->body.subqueries = bind_list_remove(body->body.subqueries, v);
    body->body.subqueries = list_concat(body->body.subqueries, v->body.subqueries);
    v->body.subqueries = nullptr;
  }
  return true;
}
