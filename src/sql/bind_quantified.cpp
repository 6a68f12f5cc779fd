// Quantified subqueries whose unknown result matters: x op ANY (S) standing under an odd
// number of negations of a search condition. There a row is kept only when the comparison is
// false, so its unknown result (S has a NULL item, or x is NULL and S has rows) must not be
// mistaken for false. S is copied twice and the comparison becomes
//
//   EXISTS (S where x op s) OR EXISTS (S' where s IS NULL) OR (x IS NULL AND EXISTS (S''))
//
// which is true exactly when the comparison is true or unknown and false when it is false.
// Under an odd number of negations of a search condition, only "true" keeps a row, and the
// condition is antitone in the comparison's value: true and unknown are then
// interchangeable, so the rows kept do not change. Every part is two-valued, so the later
// stages may read the negated form as anti-joins.
//
// In any other place the comparison stays: in a positive search position its unknown acts as
// false already, and elsewhere (a truth test, a value) unknown must stay unknown.
//
// Soundness: only subqueries that copy exactly are copied: one plain block over base tables
// joined by commas, without grouping, row limit, ordering, nested subqueries or calls; the
// outer operand holds no subquery or call and compares with the select item without a
// conversion that could make different values equal (the pushed comparison must be the
// very comparison the quantifier made). A copied table keeps its catalog table and gets a
// range number of its own.
//
// Thread-safety: works on the statement of one bind call, owned by its task.
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"

namespace {

using bind_nodes::qc;
using bind_nodes::op;
using bind_nodes::stack_low;
using bind_nodes::is_comparison;

using bind_nodes::strip_parens;

using RefMap = std::vector<std::pair<TableRefNode*, TableRefNode*>>;

TableRefNode* mapped(const RefMap& map, const void* ref) {
  for (const auto& m : map) {
    if (m.first == ref) return m.second;
  }
  return nullptr;
}

// The column nodes of a copied expression, so that each joins its copied table's list.
void collect_names(ParseNode* n, std::vector<NameNode*>* out, int depth) {
  if (n == nullptr || depth > 400) return;
  if (n->kind == PN_NAME || n->kind == PN_NAME_BOUND || n->kind == PN_COLUMN_REF) {
    out->push_back(reinterpret_cast<NameNode*>(n));
    return;
  }
  if (n->kind == PN_QUALIFIED_NAME) {
    auto* q = reinterpret_cast<QualifiedNameNode*>(n);
    if (q->equivalent != nullptr) collect_names(&q->equivalent->header, out, depth + 1);
    return;
  }
  bool all = true;
  auto visit = [&](ParseNode* o) {
    collect_names(o, out, depth + 1);
    return true;
  };
  bind_visit_operands(n, visit, &all);
}

// A bound copy of an expression of the copied block: its columns of the block's tables
// belong to the copied tables.
ParseNode* copy_mapped(BindContext* c, const ParseNode* n, const RefMap& map) {
  ParseNode* copy = bind_copy_bound_expression(c, n);
  if (copy == nullptr) return nullptr;
  std::vector<NameNode*> names;
  collect_names(copy, &names, 0);
  for (NameNode* name : names) {
    auto* from = static_cast<TableRefNode*>(name->bound_table);
    TableRefNode* to = mapped(map, from);
    if (to == nullptr) continue;
    from->bound.columns = bind_list_remove(from->bound.columns, name);
    name->bound_table = to;
    name->range_number = to->bound.range_number;
    to->bound.columns = bind_list_append(c, to->bound.columns, name);
  }
  return bind_error_pending() ? nullptr : copy;
}

bool copy_list(BindContext* c, const ListCell* list, const RefMap& map, ListCell** out) {
  *out = nullptr;
  for (const ListCell* l = list; l != nullptr; l = l->next) {
    ParseNode* e = copy_mapped(c, static_cast<const ParseNode*>(l->element), map);
    if (e == nullptr) return false;
    *out = bind_list_append(c, *out, e);
    if (bind_error_pending()) return false;
  }
  return true;
}

bool formed_by_query(const TableRefNode* t) {
  return (t->bound.marks & TREF_MARK_BY_QUERY) != 0 || (t->ref_flags & TREF_DERIVED) != 0 ||
         t->bound.view_query != nullptr || t->derived_query != nullptr;
}

// Tables of the FROM tree, copied, in FROM order; conditions are copied in a second step
// once every table has its copy.
ParseNode* copy_from_shape(BindContext* c, ParseNode* n, RefMap* map) {
  if (n == nullptr || stack_low()) return nullptr;
  if (n->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(n)->table;
    if (t == nullptr || formed_by_query(t) || t->bound.view_parent != nullptr ||
        (t->bound.ring != nullptr && t->bound.ring != t)) {
      return nullptr;
    }
    auto* item = static_cast<FromItemNode*>(bind_alloc(c, sizeof(FromItemNode), g_parse_node_kinds[PN_FROM_ITEM].tag));
    auto* ref = static_cast<TableRefNode*>(bind_alloc(c, sizeof(TableRefNode), g_parse_node_kinds[PN_TABLE_REF].tag));
    if (item == nullptr || ref == nullptr) return nullptr;
    *item = *reinterpret_cast<FromItemNode*>(n);
    item->common.header.link = nullptr;
    item->common.right = nullptr;
    item->common.conditions = nullptr;
    item->common.further[0] = item->common.further[1] = nullptr;
    *ref = *t;
    ref->header.link = nullptr;
    ref->bound.next_in_block = nullptr;
    ref->bound.ring = t->bound.ring == t ? ref : nullptr;
    ref->bound.columns = nullptr;
    ref->bound.computed = nullptr;
    ref->bound.defaults = nullptr;
    ref->bound.check = nullptr;  // a copy only reads
    ref->bound.range_number = ++c->range_counter;
    item->table = ref;
    map->push_back({t, ref});
    return &item->common.header;
  }
  if (n->kind != JOIN_COMMA && n->kind != JOIN_CROSS) return nullptr;
  if (reinterpret_cast<JoinNode*>(n)->on_list != nullptr) return nullptr;
  ParseNode* left = qc(n)->inner;
  ParseNode* right = left != nullptr ? qc(left)->right : nullptr;
  ParseNode* l = copy_from_shape(c, left, map);
  ParseNode* r = l != nullptr ? copy_from_shape(c, right, map) : nullptr;
  if (l == nullptr || r == nullptr) return nullptr;
  auto* join = static_cast<JoinNode*>(bind_alloc(c, sizeof(JoinNode), g_parse_node_kinds[n->kind].tag));
  if (join == nullptr) return nullptr;
  *join = *reinterpret_cast<JoinNode*>(n);
  join->common.header.link = nullptr;
  join->common.right = nullptr;
  join->common.conditions = nullptr;
  join->common.further[0] = join->common.further[1] = nullptr;
  join->common.inner = l;
  qc(l)->right = r;
  return &join->common.header;
}

bool copy_from_conditions(BindContext* c, ParseNode* from, ParseNode* to, const RefMap& map) {
  if (from == nullptr || to == nullptr) return from == to;
  if (!copy_list(c, qc(from)->conditions, map, &qc(to)->conditions)) return false;
  if (from->kind == PN_FROM_ITEM) return true;
  ParseNode* fl = qc(from)->inner;
  ParseNode* tl = qc(to)->inner;
  return copy_from_conditions(c, fl, tl, map) && copy_from_conditions(c, qc(fl)->right, qc(tl)->right, map);
}

// What a copy reproduces exactly: a plain block over base tables joined by commas.
bool copyable(QuerySpecNode* s) {
  return s->common.header.kind == PN_QUERY_SPEC && s->common.ordering == nullptr && s->body.value == nullptr &&
         s->common.inner != nullptr && s->common.inner->kind != PN_GROUPING && s->second_flags == 0 &&
         s->into_list == nullptr && s->body.subqueries == nullptr && s->select_list != nullptr;
}

ParseNode* single_select_expression(QuerySpecNode* s) {
  auto* item = static_cast<ParseNode*>(s->select_list->element);
  if (item != nullptr && item->kind == PN_SELECT_ITEM) item = op(item)->operand[0];
  return item;
}

// A bound copy of S whose select list is its first select expression; null when S cannot
// be copied exactly.
QuerySpecNode* copy_query(BindContext* c, QuerySpecNode* s) {
  RefMap map;
  ParseNode* from = copy_from_shape(c, s->common.inner, &map);
  if (from == nullptr) return nullptr;
  for (ListCell* l = s->body.tables; l != nullptr; l = l->next) {
    if (mapped(map, l->element) == nullptr) return nullptr;
  }
  auto* q = static_cast<QuerySpecNode*>(bind_alloc(c, sizeof(QuerySpecNode), g_parse_node_kinds[PN_QUERY_SPEC].tag));
  if (q == nullptr) return nullptr;
  *q = *s;
  q->common.header.link = nullptr;
  q->common.right = nullptr;
  q->common.paren_count = 0;
  q->common.further[0] = q->common.further[1] = nullptr;
  q->common.further2 = nullptr;
  q->common.inner = from;
  q->bind_scope = nullptr;
  q->body.tables = nullptr;
  TableRefNode* last = nullptr;
  for (ListCell* l = s->body.tables; l != nullptr; l = l->next) {
    TableRefNode* ref = mapped(map, l->element);
    q->body.tables = bind_list_append(c, q->body.tables, ref);
    if (last != nullptr) last->bound.next_in_block = ref;
    last = ref;
  }
  if (!copy_from_conditions(c, s->common.inner, from, map) || !copy_list(c, s->common.conditions, map, &q->common.conditions)) {
    return nullptr;
  }
  ParseNode* item = copy_mapped(c, single_select_expression(s), map);
  q->select_list = item != nullptr ? bind_list_append(c, nullptr, item) : nullptr;
  return q->select_list != nullptr && !bind_error_pending() ? q : nullptr;
}

void refs_of(ParseNode* n, std::vector<const TableRefNode*>* out) {
  std::vector<NameNode*> names;
  collect_names(n, &names, 0);
  for (NameNode* name : names) {
    if (name->bound_table != nullptr) out->push_back(static_cast<const TableRefNode*>(name->bound_table));
  }
}

// Whether a table of S is exposed under a name the outer operand uses: inside S that name
// would read as S's table.
bool names_clash_outer(BindContext* c, QuerySpecNode* s, ParseNode* outer) {
  std::vector<const TableRefNode*> used;
  refs_of(outer, &used);
  for (ListCell* l = s->body.tables; l != nullptr; l = l->next) {
    auto* t = static_cast<const TableRefNode*>(l->element);
    for (const TableRefNode* u : used) {
      const char* a = bind_exposed_name(t);
      const char* b = bind_exposed_name(u);
      if (u == t || a == nullptr || b == nullptr || bind_names_equal(c, a, b)) return true;
    }
  }
  return false;
}

// Marks the copied outer operand as an outer reference of the block it now stands in.
void mark_outer(ParseNode* n) {
  std::vector<NameNode*> names;
  collect_names(n, &names, 0);
  for (NameNode* name : names) name->name_flags |= 0x1;
}

ParseNode* exists(BindContext* c, QuerySpecNode* q) {
  if (q->common.paren_count == 0) q->common.paren_count = 1;
  return bind_make_unary(c, PN_EXISTS, &q->common.header);
}

// x op ANY (S) in a place where true and unknown act alike: the two-valued form above.
ParseNode* expand(BindContext* c, QuerySpecNode* block, ParseNode* comparison) {
  ParseNode* any = strip_parens(op(comparison)->operand[1]);
  auto* s = reinterpret_cast<QuerySpecNode*>(op(any)->operand[0]);
  ParseNode* x = op(comparison)->operand[0];
  if (!copyable(s) || x == nullptr) return nullptr;
  ParseNode* item = single_select_expression(s);
  if (item == nullptr || !key_same_type_class(x, item) || names_clash_outer(c, s, x)) return nullptr;
  // Neither side can be NULL: the comparison is two-valued and needs no copies.
  if (!bind_nullable(c, x) && !bind_nullable(c, item)) return nullptr;
  QuerySpecNode* with_nulls = copy_query(c, s);
  QuerySpecNode* with_rows = with_nulls != nullptr ? copy_query(c, s) : nullptr;
  if (with_rows == nullptr) return nullptr;
  ParseNode* x_in_s = bind_copy_bound_expression(c, x);
  ParseNode* item_in_s = bind_copy_bound_expression(c, item);
  ParseNode* x_tested = bind_copy_bound_expression(c, x);
  if (x_in_s == nullptr || item_in_s == nullptr || x_tested == nullptr) return nullptr;
  mark_outer(x_in_s);
  ParseNode* pushed = bind_make_binary(c, comparison->kind, x_in_s, item_in_s);
  ParseNode* null_item = bind_make_unary(c, PN_IS_NULL, static_cast<ParseNode*>(with_nulls->select_list->element));
  ParseNode* null_x = bind_make_unary(c, PN_IS_NULL, x_tested);
  if (pushed == nullptr || null_item == nullptr || null_x == nullptr) return nullptr;
  with_nulls->select_list->element = bind_copy_bound_expression(c, static_cast<ParseNode*>(with_nulls->select_list->element));
  // The select item of the null-tested copy is read by its test; the list keeps a copy.
  if (with_nulls->select_list->element == nullptr) return nullptr;
  s->common.conditions = bind_list_append(c, s->common.conditions, pushed);
  // With the outer operand inside, S names the enclosing block's row.
  std::vector<NameNode*> outer_names;
  collect_names(x_in_s, &outer_names, 0);
  if (!outer_names.empty()) s->bind_flags |= SCOPE_CORRELATED;
  with_nulls->common.conditions = bind_list_append(c, with_nulls->common.conditions, null_item);
  ParseNode* e0 = exists(c, s);
  ParseNode* e1 = exists(c, with_nulls);
  ParseNode* e2 = exists(c, with_rows);
  ParseNode* tail = pred_make_logic(c, PN_AND, null_x, e2);
  ParseNode* result = pred_make_logic(c, PN_OR, e0, pred_make_logic(c, PN_OR, e1, tail));
  if (result == nullptr || bind_error_pending()) return nullptr;
  // The copies are subqueries of the block; the original records its copies in order.
  block->body.subqueries = bind_list_append(c, block->body.subqueries, with_nulls);
  block->body.subqueries = bind_list_append(c, block->body.subqueries, with_rows);
  s->common.further2 = with_nulls;
  with_nulls->common.further2 = with_rows;
  with_nulls->common.query_flags |= QUERY_FLAG_QUANTIFIED_COPY;
  with_rows->common.query_flags |= QUERY_FLAG_QUANTIFIED_COPY;
  return result;
}

// Walks a condition through AND, OR, NOT and brackets, knowing whether it stands under an
// odd number of negations; any other construct ends the walk.
bool rewrite(BindContext* c, QuerySpecNode* block, ParseNode** link, bool negated, bool bracketed, int depth) {
  ParseNode* n = *link;
  if (n == nullptr || depth > 200 || stack_low()) return false;
  switch (n->kind) {
    case PN_PAREN:
      return rewrite(c, block, &op(n)->operand[0], negated, true, depth + 1);
    case PN_AND:
    case PN_OR: {
      bool a = rewrite(c, block, &op(n)->operand[0], negated, false, depth + 1);
      bool b = rewrite(c, block, &op(n)->operand[1], negated, false, depth + 1);
      return a || b;
    }
    case PN_NOT:
      return rewrite(c, block, &op(n)->operand[0], !negated, false, depth + 1);
    default:
      break;
  }
  if (!negated || !is_comparison(n->kind)) return false;
  ParseNode* any = strip_parens(op(n)->operand[1]);
  if (any == nullptr || any->kind != PN_SOME || op(any)->operand[0] == nullptr ||
      op(any)->operand[0]->kind != PN_QUERY_SPEC) {
    return false;
  }
  bool listed = false;
  for (ListCell* l = block->body.subqueries; l != nullptr; l = l->next) listed = listed || l->element == op(any)->operand[0];
  if (!listed) return false;
  ParseNode* expanded = expand(c, block, n);
  if (expanded == nullptr) return false;
  *link = bracketed ? expanded : bind_make_unary(c, PN_PAREN, expanded);
  return true;
}

bool rewrite_list(BindContext* c, QuerySpecNode* block, ListCell* list) {
  bool changed = false;
  for (ListCell* l = list; l != nullptr && !bind_error_pending(); l = l->next) {
    auto** link = reinterpret_cast<ParseNode**>(&l->element);
    changed = rewrite(c, block, link, false, false, 0) || changed;
  }
  return changed;
}

bool rewrite_tree(BindContext* c, ParseNode* node, int depth);

bool rewrite_from(BindContext* c, QuerySpecNode* block, ParseNode* from, int depth) {
  if (from == nullptr || depth > 200 || stack_low()) return false;
  bool changed = rewrite_list(c, block, qc(from)->conditions);
  if (from->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(from)->table;
    ParseNode* query = t == nullptr ? nullptr
                       : t->derived_query != nullptr ? static_cast<ParseNode*>(t->derived_query)
                                                     : t->bound.view_query;
    // a query of the block's subquery list is rewritten from there
    if (query != nullptr && !bind_in_subquery_list(block->body.subqueries, query)) {
      changed = rewrite_tree(c, query, depth + 1) || changed;
    }
    return changed;
  }
  if (from->kind == PN_GROUPING) return rewrite_from(c, block, qc(from)->inner, depth + 1) || changed;
  if (from->kind < PN_JOIN_COMMA || from->kind > PN_JOIN_LAST) return changed;
  changed = rewrite_list(c, block, reinterpret_cast<JoinNode*>(from)->on_list) || changed;
  ParseNode* left = qc(from)->inner;
  changed = rewrite_from(c, block, left, depth + 1) || changed;
  if (left != nullptr) changed = rewrite_from(c, block, qc(left)->right, depth + 1) || changed;
  return changed;
}

bool rewrite_tree(BindContext* c, ParseNode* node, int depth) {
  if (node == nullptr || depth > 200 || stack_low()) return false;
  if (node->kind == PN_SET_OPERATION) {
    ParseNode* left = qc(node)->inner;
    bool changed = rewrite_tree(c, left, depth + 1);
    if (left != nullptr) changed = rewrite_tree(c, qc(left)->right, depth + 1) || changed;
    return changed;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  bool changed = false;
  // A subquery's own subqueries first; copies appended to the list are not walked again.
  std::vector<ParseNode*> subqueries;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) subqueries.push_back(static_cast<ParseNode*>(l->element));
  for (ParseNode* s : subqueries) changed = rewrite_tree(c, s, depth + 1) || changed;
  changed = rewrite_list(c, q, q->common.conditions) || changed;
  changed = rewrite_from(c, q, q->common.inner, depth + 1) || changed;
  return changed;
}

}  // namespace

bool bind_rewrite_quantified_subqueries(BindContext* c, ParseNode* block) {
  return rewrite_tree(c, block, 0) && !bind_error_pending();
}

QuerySpecNode* bind_quantified_copy(QuerySpecNode* subquery) {
  return subquery != nullptr ? static_cast<QuerySpecNode*>(subquery->common.further2) : nullptr;
}
