// Keys and DISTINCT elimination: a query block's rows are unique when every table of its
// FROM is determined, that is when the columns of one of its keys are all bound: selected,
// equal to a value that is fixed for the block (a literal, a parameter, a variable, a
// column of an enclosing block), or equal to a column already bound. A determined table
// binds every column of its own in turn.
//
// Soundness: only the keys the catalog lists as never NULL count; only top-level
// equalities of the block's conditions (WHERE and the lists of inner joins) bind, and only
// between operands of one type, since an equality across a conversion ('1' and '01' equal
// to 1) may hold for several values. A block with an outer join, a view or derived table,
// or any table whose keys are unknown keeps its DISTINCT.
#include <vector>

#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"
#include "values/type_codes.h"

namespace {

using bind_nodes::qc;
using bind_nodes::op;
using bind_nodes::right_of;
using bind_nodes::stack_low;

struct ColumnId {
  const void* ref;
  int32_t handle;
};

struct KeyState {
  std::vector<TableRefNode*> refs;
  std::vector<ColumnId> bound;
  std::vector<const ParseNode*> equalities;

  bool in_block(const void* ref) const {
    for (TableRefNode* r : refs) {
      if (r == ref) return true;
    }
    return false;
  }
  bool is_bound(const void* ref, int32_t handle) const {
    for (const ColumnId& b : bound) {
      if (b.ref == ref && b.handle == handle) return true;
    }
    return false;
  }
  bool bind(const void* ref, int32_t handle) {
    if (is_bound(ref, handle)) return false;
    bound.push_back({ref, handle});
    return true;
  }
};

bool key_by_query(const TableRefNode* t) {
  return (t->bound.marks & TREF_MARK_BY_QUERY) != 0 || t->bound.view_query != nullptr || t->derived_query != nullptr ||
         (t->ref_flags & TREF_DERIVED) != 0;
}

// The grouped query of a derived table or view (one row per group), or null.
QuerySpecNode* grouped_query_of(const TableRefNode* t) {
  auto* q = t->bound.view_query != nullptr ? t->bound.view_query : static_cast<ParseNode*>(t->derived_query);
  if (q == nullptr || q->kind != PN_QUERY_SPEC) return nullptr;
  auto* s = reinterpret_cast<QuerySpecNode*>(q);
  return s->common.inner != nullptr && s->common.inner->kind == PN_GROUPING ? s : nullptr;
}

// A FROM tree of inner joins over base tables and grouped derived tables; false for
// anything else.
bool inner_tables(ParseNode* from, KeyState* s) {
  if (from == nullptr || stack_low()) return false;
  if (from->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(from)->table;
    if (t == nullptr || (key_by_query(t) && grouped_query_of(t) == nullptr)) return false;
    s->refs.push_back(t);
    for (ListCell* l = qc(from)->conditions; l != nullptr; l = l->next) s->equalities.push_back(static_cast<ParseNode*>(l->element));
    return true;
  }
  if (from->kind != JOIN_COMMA && from->kind != JOIN_CROSS && from->kind != JOIN_INNER) return false;
  for (ListCell* l = qc(from)->conditions; l != nullptr; l = l->next) s->equalities.push_back(static_cast<ParseNode*>(l->element));
  for (ListCell* l = reinterpret_cast<JoinNode*>(from)->on_list; l != nullptr; l = l->next) {
    s->equalities.push_back(static_cast<ParseNode*>(l->element));
  }
  if (from->kind == JOIN_INNER && reinterpret_cast<JoinNode*>(from)->on_list == nullptr) return false;  // a key join
  return inner_tables(qc(from)->inner, s) && inner_tables(right_of(from), s);
}

const NameNode* key_column_of(const ParseNode* n) {
  n = n != nullptr ? bind_strip_wrappers(const_cast<ParseNode*>(n)) : nullptr;
  while (n != nullptr && n->kind == PN_PAREN) n = bind_strip_wrappers(op(n)->operand[0]);
  if (n == nullptr || n->kind != PN_NAME) return nullptr;
  auto* name = reinterpret_cast<const NameNode*>(n);
  return (name->name_flags & 0x4) == 0 && name->bound_table != nullptr ? name : nullptr;
}

uint16_t type_of(const ParseNode* n) { return uint16_t(n->type_word & 0x3FFF); }

// A value that is the same on every row of the block.
bool fixed_for_block(const ParseNode* n, const KeyState& s) {
  n = n != nullptr ? bind_strip_wrappers(const_cast<ParseNode*>(n)) : nullptr;
  while (n != nullptr && n->kind == PN_PAREN) n = bind_strip_wrappers(op(n)->operand[0]);
  if (n == nullptr) return false;
  switch (n->kind) {
    case PN_INTEGER: case PN_DECIMAL: case PN_STRING_TEXT: case PN_PARAMETER:
      return true;
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      if ((name->name_flags & 0x4) != 0) return name->bound_table == nullptr;  // a variable
      return name->bound_table != nullptr && !s.in_block(name->bound_table);  // a column of an enclosing block
    }
    default:
      return false;
  }
}

bool integer_type(uint16_t code) {
  switch (code) {
    case TYPE_SMALLINT: case TYPE_INT: case TYPE_TINYINT: case TYPE_BIGINT: case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_SMALLINT: case TYPE_UNSIGNED_BIGINT: case TYPE_UNSIGNED_INT_ALT:
      return true;
    default:
      return false;
  }
}

// Equal values of these operands are one value: the same type, or two integer types.
bool same_type(const ParseNode* a, const ParseNode* b) {
  const ParseNode* x = bind_strip_wrappers(const_cast<ParseNode*>(a));
  const ParseNode* y = bind_strip_wrappers(const_cast<ParseNode*>(b));
  if (x == nullptr || y == nullptr || type_of(x) == 0) return false;
  return type_of(x) == type_of(y) || (integer_type(type_of(x)) && integer_type(type_of(y)));
}

// One round of the equalities; answers whether something new was bound.
bool apply_equalities(KeyState* s) {
  bool changed = false;
  for (const ParseNode* e : s->equalities) {
    while (e != nullptr && e->kind == PN_PAREN) e = op(e)->operand[0];
    if (e == nullptr || e->kind != PN_EQ) continue;
    const ParseNode* a = op(e)->operand[0];
    const ParseNode* b = op(e)->operand[1];
    if (!same_type(a, b)) continue;
    const NameNode* ca = key_column_of(a);
    const NameNode* cb = key_column_of(b);
    bool fa = fixed_for_block(a, *s) || (ca != nullptr && s->is_bound(ca->bound_table, ca->column_handle));
    bool fb = fixed_for_block(b, *s) || (cb != nullptr && s->is_bound(cb->bound_table, cb->column_handle));
    if (fa && cb != nullptr && s->in_block(cb->bound_table)) changed = s->bind(cb->bound_table, cb->column_handle) || changed;
    if (fb && ca != nullptr && s->in_block(ca->bound_table)) changed = s->bind(ca->bound_table, ca->column_handle) || changed;
  }
  return changed;
}

bool determined(BindContext* c, TableRefNode* ref, const KeyState& s) {
  if (key_by_query(ref)) {
    // A grouped query has one row per group: its rows are fixed once the columns that
    // select its grouping columns are (a query without GROUP BY list has one row).
    QuerySpecNode* q = grouped_query_of(ref);
    if (q == nullptr) return false;
    for (ListCell* g = reinterpret_cast<GroupingNode*>(q->common.inner)->group_by; g != nullptr; g = g->next) {
      const NameNode* column = key_column_of(static_cast<ParseNode*>(g->element));
      if (column == nullptr) return false;
      bool bound = false;
      int32_t handle = 1;  // a derived table's columns are numbered from 1
      for (ListCell* l = q->select_list; l != nullptr && !bound; l = l->next, ++handle) {
        bound = bind_expressions_equal(c, static_cast<ParseNode*>(l->element), &column->header, false) &&
                s.is_bound(ref, handle);
      }
      if (!bound) return false;
    }
    return true;
  }
  BindTable* table = bind_table_of(c, ref);
  if (table == nullptr || table->kind() != BIND_TABLE_BASE) return false;
  int32_t columns[64];
  int32_t count = 0;
  for (int32_t index = 0; index < 1024 && table->unique_key(index, columns, 64, &count); ++index) {
    if (count <= 0 || count > 64) continue;  // a key we cannot read whole proves nothing
    bool all = true;
    for (int32_t i = 0; i < count && all; ++i) all = s.is_bound(ref, columns[i]);
    if (all) return true;
  }
  return false;
}

bool block_rows_unique(BindContext* c, QuerySpecNode* q) {
  ParseNode* from = q->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) {
    auto* g = reinterpret_cast<GroupingNode*>(from);
    // One row per group: unique when every grouping expression is selected (no grouping
    // expression at all: one row).
    for (ListCell* l = g->group_by; l != nullptr; l = l->next) {
      bool selected = false;
      for (ListCell* s = q->select_list; s != nullptr && !selected; s = s->next) {
        selected = bind_expressions_equal(c, static_cast<ParseNode*>(l->element), static_cast<ParseNode*>(s->element), false);
      }
      if (!selected) return false;
    }
    return true;
  }
  if (from == nullptr) return (q->second_flags & QSPEC_AGGREGATES) == 0;  // no FROM: one row
  return key_tables_determined(c, q, nullptr, true);
}

}  // namespace

bool key_tables_determined(BindContext* c, QuerySpecNode* q, const ParseNode* initial, bool select_list) {
  ParseNode* from = q->common.inner;
  if (from == nullptr || from->kind == PN_GROUPING || (q->second_flags & QSPEC_AGGREGATES) != 0) return false;
  KeyState s;
  if (!inner_tables(from, &s)) return false;
  for (ListCell* l = q->common.conditions; l != nullptr; l = l->next) s.equalities.push_back(static_cast<ParseNode*>(l->element));
  for (ListCell* l = select_list ? q->select_list : nullptr; l != nullptr; l = l->next) {
    const NameNode* name = key_column_of(static_cast<ParseNode*>(l->element));
    if (name != nullptr && s.in_block(name->bound_table)) s.bind(name->bound_table, name->column_handle);
  }
  const NameNode* first = initial != nullptr ? key_column_of(initial) : nullptr;
  if (initial != nullptr && first == nullptr) return false;
  if (first != nullptr && s.in_block(first->bound_table)) s.bind(first->bound_table, first->column_handle);
  std::vector<bool> done(s.refs.size(), false);
  for (int round = 0; round < 1000; ++round) {
    bool changed = apply_equalities(&s);
    for (size_t i = 0; i < s.refs.size(); ++i) {
      if (done[i] || !determined(c, s.refs[i], s)) continue;
      // At most one row of the table takes part: each of its columns is fixed as well.
      done[i] = true;
      changed = true;
      if (key_by_query(s.refs[i])) {
        for (int32_t h = 1; h <= s.refs[i]->bound.column_count; ++h) s.bind(s.refs[i], h);
        continue;
      }
      BindTable* table = bind_table_of(c, s.refs[i]);
      for (int32_t h = 0; table != nullptr && h < table->column_count(); ++h) s.bind(s.refs[i], h);
    }
    if (!changed) break;
  }
  for (bool d : done) {
    if (!d) return false;
  }
  return true;
}

namespace {

bool eliminate_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return false;
  if (node->kind == PN_SET_OPERATION) {
    bool changed = eliminate_tree(c, qc(node)->inner);
    if (qc(node)->inner != nullptr) changed = eliminate_tree(c, qc(qc(node)->inner)->right) || changed;
    return changed;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  bool changed = false;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) changed = eliminate_tree(c, static_cast<ParseNode*>(l->element)) || changed;
  if ((q->body.body_flags & 0x1) != 0 && key_rows_are_unique(c, q)) {
    q->body.body_flags &= ~uint32_t(0x1);
    changed = true;
  }
  return changed;
}

// ---- duplicates that cannot matter ------------------------------------------------------------

// Under EXISTS or a quantified comparison only whether a row (a value) is there counts:
// DISTINCT goes, and UNION keeps duplicates. EXCEPT and INTERSECT keep their form (EXCEPT
// ALL removes fewer rows than EXCEPT), as does a block with a row limit, whose rows depend
// on the duplicates.
bool clear_distinct_chain(ParseNode* n) {
  if (n == nullptr || stack_low()) return false;
  if (n->kind == PN_QUERY_SPEC) {
    auto* q = reinterpret_cast<QuerySpecNode*>(n);
    if ((q->body.body_flags & 0x1) == 0 || q->body.value != nullptr) return false;
    q->body.body_flags &= ~uint32_t(0x1);
    return true;
  }
  if (n->kind != PN_SET_OPERATION) return false;
  auto* s = reinterpret_cast<SetOperationNode*>(n);
  if (s->operation != SETOP_UNION || s->common.inner == nullptr) return false;
  bool changed = (s->flags & 0x1) != 0;
  s->flags &= ~uint32_t(0x1);
  changed = clear_distinct_chain(s->common.inner) || changed;
  changed = clear_distinct_chain(qc(s->common.inner)->right) || changed;
  return changed;
}

bool clear_in_expression(ParseNode* n) {
  if (n == nullptr || stack_low()) return false;
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: {
      ParseNode* operand = op(n)->operand[0];
      if ((n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL) && operand != nullptr) {
        return clear_distinct_chain(operand);
      }
      return clear_in_expression(operand);
    }
    case PNC_BINARY:
      return clear_in_expression(op(n)->operand[0]) | clear_in_expression(op(n)->operand[1]);
    case PNC_TERNARY:
      return clear_in_expression(op(n)->operand[0]) | clear_in_expression(op(n)->operand[1]) |
             clear_in_expression(op(n)->operand[2]);
    default:
      return false;
  }
}

bool clear_tree(ParseNode* node) {
  if (node == nullptr || stack_low()) return false;
  if (node->kind == PN_SET_OPERATION) {
    bool a = clear_tree(qc(node)->inner);
    bool b = qc(node)->inner != nullptr && clear_tree(qc(qc(node)->inner)->right);
    return a || b;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  bool changed = false;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) changed = clear_tree(static_cast<ParseNode*>(l->element)) || changed;
  ListCell* lists[2] = {q->common.conditions, nullptr};
  if (q->common.inner != nullptr && q->common.inner->kind == PN_GROUPING) lists[1] = qc(q->common.inner)->conditions;
  for (ListCell* list : lists) {
    for (ListCell* l = list; l != nullptr; l = l->next) changed = clear_in_expression(static_cast<ParseNode*>(l->element)) || changed;
  }
  return changed;
}

}  // namespace

bool key_rows_are_unique(BindContext* c, QuerySpecNode* q) { return block_rows_unique(c, q); }

bool key_eliminate_distinct_tree(BindContext* c, ParseNode* node) {
  bool cleared = clear_tree(node);
  return eliminate_tree(c, node) || cleared;
}

bool key_same_type_class(const ParseNode* a, const ParseNode* b) { return same_type(a, b); }
