// Join analysis and condition placement of the second stage: key and natural joins get
// their conditions (a key join looks through plain views and derived tables); old-style
// outer-join comparisons (*=, =*) become left outer joins of the FROM tree; a table both
// preserved and named inside the null-supplying side of one outer join is refused; ON
// conditions of inner joins join the join's own condition list; an ON condition of a
// one-sided outer join that names only the null-supplying side moves into that side;
// conditions of operands whose rows reach a join unchanged are pulled up behind its
// boundary element; outer joins whose null-supplying side is filtered by a null-rejecting
// condition become inner (a full join, one-sided) joins, repeated until nothing changes;
// WHERE conditions on one derived table are copied into its query; HAVING conditions on
// grouping columns move to WHERE; WHERE conditions on one table expression move to it and
// join conditions go down to the operand where they are placeable; outer joins get the
// range sets of their sides.
//
// Soundness: a condition moves only where it filters the same rows. The null-rejection
// test answers yes only for conditions that are certainly not true when every column of the
// side is NULL (strict comparisons and their conjunctions); anything else keeps the outer
// join. An ON condition of a full join never moves into an operand: the operand's rows
// without a match must still appear, null-extended.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"

namespace {

using bind_nodes::qc;
using bind_nodes::op;
using bind_nodes::is_join;
ParseNode* join_right_of(ParseNode* join) { return join->kind != PN_FROM_ITEM && qc(join)->inner != nullptr ? qc(qc(join)->inner)->right : nullptr; }
using bind_nodes::stack_low;

using Refs = std::vector<TableRefNode*>;

void join_collect_refs(ParseNode* from, Refs* out) {
  if (from == nullptr || stack_low()) return;
  if (from->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(from)->table;
    if (t != nullptr) out->push_back(t);
    return;
  }
  if (!is_join(from->kind)) return;
  join_collect_refs(qc(from)->inner, out);
  join_collect_refs(join_right_of(from), out);
}

bool holds(const Refs& refs, const void* ref) {
  for (TableRefNode* r : refs) {
    if (r == ref) return true;
  }
  return false;
}

// The table references whose columns the expression names; false when it holds something
// whose references cannot be seen from here (a subquery) or a construct we do not know.
bool expression_refs(const ParseNode* n, Refs* out) {
  if (n == nullptr) return true;
  if (stack_low()) return false;
  const ParseNode* s = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (s != n && s != nullptr) return expression_refs(s, out);
  switch (n->kind) {
    case PN_NAME:
    case PN_NAME_BOUND: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      if (name->bound_table != nullptr && !holds(*out, name->bound_table)) {
        out->push_back(static_cast<TableRefNode*>(name->bound_table));
      }
      return true;
    }
    default:
      break;
  }
  // a quantified subquery's references cannot be seen from here
  if (n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL) return false;
  return bind_all_operands(n, [&](const ParseNode* o) { return expression_refs(o, out); });
}

// Whether the expression's value is NULL whenever every column of the side is NULL:
// a column of the side, or arithmetic over such an operand.
bool null_on_side(const ParseNode* n, const Refs& side) {
  if (n == nullptr || stack_low()) return false;
  n = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (n == nullptr) return false;
  switch (n->kind) {
    case PN_PAREN:
      return null_on_side(op(n)->operand[0], side);
    case PN_NAME:
    case PN_NAME_BOUND: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      return (name->name_flags & 0x4) == 0 && name->bound_table != nullptr && holds(side, name->bound_table);
    }
    case PN_NEGATE:
      return null_on_side(op(n)->operand[0], side);
    case PN_ADD:
    case PN_SUBTRACT:
    case PN_MULTIPLY:
    case PN_DIVIDE:
    case PN_MODULO:
      return null_on_side(op(n)->operand[0], side) || null_on_side(op(n)->operand[1], side);
    default:
      return false;  // concatenation, calls, CASE... may turn NULL into a value
  }
}

bool plain_operand(const ParseNode* n) {
  n = n != nullptr ? bind_strip_wrappers(const_cast<ParseNode*>(n)) : nullptr;
  return n != nullptr && n->kind != PN_SOME && n->kind != PN_ALL;
}

// A predicate that is unknown when the side is all NULL.
bool unknown_on_side(const ParseNode* n, const Refs& side) {
  if (n->kind >= PN_EQ && n->kind <= PN_LT) {
    return plain_operand(op(n)->operand[0]) && plain_operand(op(n)->operand[1]) &&
           (null_on_side(op(n)->operand[0], side) || null_on_side(op(n)->operand[1], side));
  }
  switch (n->kind) {
    case PN_IN_LIST: return null_on_side(op(n)->operand[0], side);
    case PN_LIKE: return null_on_side(op(n)->operand[0], side) || null_on_side(op(n)->operand[1], side);
    default: return false;
  }
}

bool rejects(const ParseNode* n, const Refs& side) {
  if (n == nullptr || stack_low()) return false;
  switch (n->kind) {
    case PN_PAREN:
      return rejects(op(n)->operand[0], side);
    case PN_AND:
      return rejects(op(n)->operand[0], side) || rejects(op(n)->operand[1], side);
    case PN_OR:
      return rejects(op(n)->operand[0], side) && rejects(op(n)->operand[1], side);
    case PN_IS_TRUE:
      return rejects(op(n)->operand[0], side);
    case PN_BETWEEN:
      // x BETWEEN l AND h is x >= l AND x <= h: never true with a NULL among the three.
      return null_on_side(op(n)->operand[0], side) || null_on_side(op(n)->operand[1], side) ||
             null_on_side(op(n)->operand[2], side);
    case PN_NOT: {
      const ParseNode* inner = op(n)->operand[0];
      while (inner != nullptr && inner->kind == PN_PAREN) inner = op(inner)->operand[0];
      if (inner == nullptr) return false;
      if (inner->kind == PN_IS_NULL) return null_on_side(op(inner)->operand[0], side);
      if (inner->kind == PN_BETWEEN) {
        // NOT BETWEEN is x < l OR x > h: true with one bound NULL when the other holds.
        return null_on_side(op(inner)->operand[0], side) ||
               (null_on_side(op(inner)->operand[1], side) && null_on_side(op(inner)->operand[2], side));
      }
      return unknown_on_side(inner, side);
    }
    default:
      return unknown_on_side(n, side);
  }
}

ListCell* append(BindContext* c, ListCell* list, ParseNode* e) { return bind_list_append(c, list, e); }

// ---- ON placement ---------------------------------------------------------------------------

bool place_on_conditions(BindContext* c, ParseNode* node, bool operand, bool under_full) {
  if (node == nullptr || !is_join(node->kind) || stack_low()) return false;
  auto* j = reinterpret_cast<JoinNode*>(node);
  ParseNode* left = qc(node)->inner;
  ParseNode* right = join_right_of(node);
  bool changed = false;
  // Within an operand of a full join a condition cannot leave the ON clause it stands in:
  // the operand's rows that fail it must still appear, null-extended.
  if (node->kind == JOIN_INNER && j->on_list != nullptr && !under_full) {
    // An inner join's ON conditions filter its result like a WHERE: they join its list.
    for (ListCell* l = j->on_list; l != nullptr; l = l->next) {
      qc(node)->conditions = append(c, qc(node)->conditions, static_cast<ParseNode*>(l->element));
    }
    j->on_list = nullptr;
    node->kind = JOIN_COMMA;
    // Printed, a comma binds less tightly than a join: keep the operand together.
    if (operand && qc(node)->paren_count == 0) qc(node)->paren_count = 1;
    changed = true;
  } else if ((node->kind == JOIN_LEFT || node->kind == JOIN_RIGHT) && j->on_list != nullptr && !under_full) {
    ParseNode* supplying = node->kind == JOIN_LEFT ? right : left;
    Refs side;
    join_collect_refs(supplying, &side);
    ListCell* kept = nullptr;
    ListCell* moved = nullptr;
    for (ListCell* l = j->on_list; l != nullptr; l = l->next) {
      auto* e = static_cast<ParseNode*>(l->element);
      Refs named;
      bool own = expression_refs(e, &named) && !named.empty();
      for (TableRefNode* r : named) own = own && holds(side, r);
      if (own) moved = append(c, moved, e);
      else kept = append(c, kept, e);
    }
    // The ON list keeps at least one condition: without one the join would read as a key join.
    if (moved != nullptr && kept != nullptr) {
      j->on_list = kept;
      for (ListCell* l = moved; l != nullptr; l = l->next) {
        qc(supplying)->conditions = append(c, qc(supplying)->conditions, static_cast<ParseNode*>(l->element));
      }
      changed = true;
    }
  }
  bool full = node->kind >= 75 && node->kind <= PN_JOIN_LAST;
  changed = place_on_conditions(c, left, true, under_full || full) || changed;
  changed = place_on_conditions(c, right, true, under_full || full) || changed;
  return changed;
}

// ---- outer-join simplification ----------------------------------------------------------------

using Conditions = std::vector<const ParseNode*>;

bool any_rejects(const Conditions& conditions, const Refs& side) {
  for (const ParseNode* e : conditions) {
    if (rejects(e, side)) return true;
  }
  return false;
}

bool simplify_outer_joins(BindContext* c, ParseNode* node, const Conditions& above) {
  if (node == nullptr || !is_join(node->kind) || stack_low()) return false;
  auto* j = reinterpret_cast<JoinNode*>(node);
  ParseNode* left = qc(node)->inner;
  ParseNode* right = join_right_of(node);
  Conditions all = above;
  for (ListCell* l = qc(node)->conditions; l != nullptr; l = l->next) all.push_back(static_cast<ParseNode*>(l->element));
  bool changed = false;
  bool with_on = j->on_list != nullptr;  // natural and key forms without ON stay for their conditions
  if (with_on && (node->kind == JOIN_LEFT || node->kind == JOIN_RIGHT || node->kind == JOIN_FULL || node->kind == 75)) {
    Refs left_side;
    Refs right_side;
    join_collect_refs(left, &left_side);
    join_collect_refs(right, &right_side);
    bool left_kept = node->kind == JOIN_RIGHT || node->kind == JOIN_FULL || node->kind == 75;    // left null-extended
    bool right_kept = node->kind == JOIN_LEFT || node->kind == JOIN_FULL || node->kind == 75;    // right null-extended
    if (right_kept && any_rejects(all, right_side)) right_kept = false;
    if (left_kept && any_rejects(all, left_side)) left_kept = false;
    int32_t kind = right_kept && left_kept ? node->kind : right_kept ? int32_t(JOIN_LEFT) : left_kept ? int32_t(JOIN_RIGHT) : int32_t(JOIN_INNER);
    if (kind != node->kind) {
      node->kind = kind;
      changed = true;
    }
  }
  Conditions none;
  bool inner = node->kind == JOIN_COMMA || node->kind == JOIN_CROSS || node->kind == JOIN_INNER ||
               node->kind == JOIN_NATURAL_INNER || node->kind == JOIN_KEY_INNER;
  bool left_preserved = inner || node->kind == JOIN_LEFT || node->kind == JOIN_NATURAL_LEFT || node->kind == JOIN_KEY_LEFT;
  bool right_preserved = inner || node->kind == JOIN_RIGHT || node->kind == JOIN_NATURAL_RIGHT || node->kind == JOIN_KEY_RIGHT;
  // Conditions over the join's result filter the rows a preserved operand contributes
  // unchanged; a null-supplying operand sees none of them.
  changed = simplify_outer_joins(c, left, left_preserved ? all : none) || changed;
  changed = simplify_outer_joins(c, right, right_preserved ? all : none) || changed;
  return changed;
}

// ---- pulling conditions up and pushing them down ------------------------------------------------

ListCell* boundary_of(ParseNode* node) {
  auto* cell = static_cast<ListCell*>(qc(node)->further2);
  for (ListCell* l = qc(node)->conditions; l != nullptr; l = l->next) {
    if (l == cell) return cell;
  }
  return nullptr;
}

// Conditions of the operands whose rows reach the join unchanged (both operands of an
// inner join, the preserved one of a one-sided outer join) filter the join's result
// alike: they join the join's list behind its own, from the boundary element on.
bool pull_up(ParseNode* node) {
  if (node == nullptr || stack_low() || !is_join(node->kind)) return false;
  ParseNode* left = qc(node)->inner;
  ParseNode* right = join_right_of(node);
  bool changed = pull_up(left);
  changed = pull_up(right) || changed;
  int32_t k = node->kind;
  bool inner = k == JOIN_COMMA || k == JOIN_CROSS;
  ParseNode* from[2] = {inner || k == JOIN_LEFT ? left : nullptr, inner || k == JOIN_RIGHT ? right : nullptr};
  for (ParseNode* operand : from) {
    if (operand == nullptr || qc(operand)->conditions == nullptr) continue;
    ListCell* moved = qc(operand)->conditions;
    qc(operand)->conditions = nullptr;
    qc(operand)->further2 = nullptr;
    ListCell** tail = &qc(node)->conditions;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = moved;
    if (boundary_of(node) == nullptr) qc(node)->further2 = moved;
    changed = true;
  }
  return changed;
}

// Each condition of a join's list that names a table of the FROM tree moves to the first
// operand, left before right, where it may be evaluated (for a one-sided outer join, only
// to its preserved operand): it filters the same rows there.
void push_down(ParseNode* block, ParseNode* node) {
  if (node == nullptr || stack_low() || !is_join(node->kind)) return;
  ParseNode* left = qc(node)->inner;
  ParseNode* right = join_right_of(node);
  int32_t k = node->kind;
  bool inner = k == JOIN_COMMA || k == JOIN_CROSS;
  ParseNode* to[2] = {inner || k == JOIN_LEFT ? left : nullptr, inner || k == JOIN_RIGHT ? right : nullptr};
  for (ListCell** link = &qc(node)->conditions; *link != nullptr;) {
    auto* e = static_cast<ParseNode*>((*link)->element);
    std::vector<TableRefNode*> named;
    ParseNode* target = nullptr;
    if (bind_block_tables_named(e, block, &named) && !named.empty()) {
      for (ParseNode* operand : to) {
        if (target == nullptr && operand != nullptr && bind_condition_placeable(e, block, operand)) target = operand;
      }
    }
    if (target == nullptr) {
      link = &(*link)->next;
      continue;
    }
    ListCell* cell = *link;
    *link = cell->next;
    cell->next = nullptr;
    if (qc(node)->further2 == cell) qc(node)->further2 = *link;
    ListCell** tail = &qc(target)->conditions;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cell;
  }
  push_down(block, left);
  push_down(block, right);
}

void optimise_tree(BindContext* c, ParseNode* node);

void optimise_block(BindContext* c, QuerySpecNode* q) {
  ParseNode* from = q->common.inner;
  ListCell* where = q->common.conditions;
  if (from != nullptr && from->kind == PN_GROUPING) {
    where = qc(from)->conditions;  // the HAVING list filters groups, not rows
    from = qc(from)->inner;
  }
  for (int round = 0; round < 64 && from != nullptr; ++round) {
    bool changed = place_on_conditions(c, from, false, false);
    changed = pull_up(from) || changed;
    Conditions above;
    for (ListCell* l = where; l != nullptr; l = l->next) above.push_back(static_cast<ParseNode*>(l->element));
    changed = simplify_outer_joins(c, from, above) || changed;
    if (!changed || bind_error_pending()) break;
  }
}

// `listed`: the block's subquery list, whose queries optimise_tree treated already.
void optimise_from(BindContext* c, ParseNode* from, const ListCell* listed) {
  if (from == nullptr || stack_low()) return;
  if (from->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(from)->table;
    ParseNode* query = t == nullptr ? nullptr
                       : t->bound.view_query != nullptr ? t->bound.view_query
                                                        : static_cast<ParseNode*>(t->derived_query);
    if (query != nullptr && !bind_in_subquery_list(listed, query)) optimise_tree(c, query);
    return;
  }
  if (from->kind == PN_GROUPING) {
    optimise_from(c, qc(from)->inner, listed);
    return;
  }
  if (!is_join(from->kind)) return;
  optimise_from(c, qc(from)->inner, listed);
  optimise_from(c, join_right_of(from), listed);
}

void optimise_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low() || bind_error_pending()) return;
  if (node->kind == PN_SET_OPERATION) {
    optimise_tree(c, qc(node)->inner);
    if (qc(node)->inner != nullptr) optimise_tree(c, qc(qc(node)->inner)->right);
    return;
  }
  if (node->kind != PN_QUERY_SPEC) return;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) optimise_tree(c, static_cast<ParseNode*>(l->element));
  optimise_from(c, q->common.inner, q->body.subqueries);
  optimise_block(c, q);
}

// ---- old-style outer joins ------------------------------------------------------------------

bool holds_old_style(const ParseNode* n) {
  if (n == nullptr || stack_low()) return false;
  if (n->kind == PN_OLD_LEFT_OUTER || n->kind == PN_OLD_RIGHT_OUTER) return true;
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: return holds_old_style(op(n)->operand[0]);
    case PNC_BINARY: return holds_old_style(op(n)->operand[0]) || holds_old_style(op(n)->operand[1]);
    case PNC_TERNARY:
      return holds_old_style(op(n)->operand[0]) || holds_old_style(op(n)->operand[1]) || holds_old_style(op(n)->operand[2]);
    default: return false;
  }
}

bool from_holds_old_style(ParseNode* from) {
  if (from == nullptr || !is_join(from->kind)) return false;
  for (ListCell* l = reinterpret_cast<JoinNode*>(from)->on_list; l != nullptr; l = l->next) {
    if (holds_old_style(static_cast<ParseNode*>(l->element))) return true;
  }
  return from_holds_old_style(qc(from)->inner) || from_holds_old_style(join_right_of(from));
}

void split_conjuncts(ParseNode* n, std::vector<ParseNode*>* out) {
  while (n != nullptr && n->kind == PN_PAREN) n = op(n)->operand[0];
  if (n == nullptr) return;
  if (n->kind == PN_AND && !stack_low()) {
    split_conjuncts(op(n)->operand[0], out);
    split_conjuncts(op(n)->operand[1], out);
    return;
  }
  out->push_back(n);
}

// The FROM items of a tree of comma joins, in order; false for any other shape.
bool comma_items(ParseNode* from, std::vector<ParseNode*>* out) {
  if (from == nullptr) return false;
  if (from->kind == PN_FROM_ITEM) {
    out->push_back(from);
    return true;
  }
  if (from->kind != JOIN_COMMA || qc(from)->conditions != nullptr) return false;
  return comma_items(qc(from)->inner, out) && comma_items(join_right_of(from), out);
}

TableRefNode* single_ref(const ParseNode* side) {
  Refs refs;
  if (!expression_refs(side, &refs) || refs.size() != 1) return nullptr;
  return refs[0];
}

ParseNode* make_join(BindContext* c, int32_t kind, ParseNode* left, ParseNode* right, ListCell* on) {
  auto* j = static_cast<JoinNode*>(bind_alloc(c, sizeof(JoinNode), TAG_JOIN));
  if (j == nullptr) return nullptr;
  j->common.header.kind = kind;
  j->common.header.line = left->line;
  j->common.inner = left;
  qc(left)->right = right;
  qc(right)->right = nullptr;
  j->on_list = on;
  return &j->common.header;
}

bool outer_join_block(BindContext* c, QuerySpecNode* q) {
  ParseNode* holder = &q->common.header;
  if (q->common.inner != nullptr && q->common.inner->kind == PN_GROUPING) holder = q->common.inner;
  ParseNode* from = qc(holder)->inner;
  std::vector<ParseNode*> conjuncts;
  for (ListCell* l = qc(holder)->conditions; l != nullptr; l = l->next) split_conjuncts(static_cast<ParseNode*>(l->element), &conjuncts);
  std::vector<ParseNode*> old;
  std::vector<ParseNode*> rest;
  for (ParseNode* e : conjuncts) {
    if (e->kind == PN_OLD_LEFT_OUTER || e->kind == PN_OLD_RIGHT_OUTER) {
      old.push_back(e);
    } else {
      if (holds_old_style(e)) {  // under OR or NOT: no join can say that
        bind_error(c, ERR_OLD_OUTER_JOIN_FORM);
        return false;
      }
      rest.push_back(e);
    }
  }
  if (from_holds_old_style(from)) {
    bind_error(c, ERR_OLD_OUTER_JOIN_IN_ON);
    return false;
  }
  if (old.empty()) return true;
  std::vector<ParseNode*> items;
  if (!comma_items(from, &items)) {
    bind_error(c, ERR_OLD_OUTER_JOIN_IN_ON);
    return false;
  }
  // null-supplying reference -> its preserved reference
  std::vector<std::pair<TableRefNode*, TableRefNode*>> pairs;
  auto preserved_of = [&](TableRefNode* n) -> TableRefNode* {
    for (auto& p : pairs) {
      if (p.first == n) return p.second;
    }
    return nullptr;
  };
  auto in_block = [&](const TableRefNode* ref) {
    for (ParseNode* item : items) {
      if (reinterpret_cast<FromItemNode*>(item)->table == ref) return true;
    }
    return false;
  };
  for (ParseNode* e : old) {
    TableRefNode* a = single_ref(op(e)->operand[0]);
    TableRefNode* b = single_ref(op(e)->operand[1]);
    // Both sides are tables of this block: a table of an enclosing block is one value
    // here, and no join of this block can preserve it or supply its nulls.
    if (a == nullptr || b == nullptr || !in_block(a) || !in_block(b)) {
      bind_error(c, ERR_OLD_OUTER_JOIN_FORM);
      return false;
    }
    TableRefNode* keep = e->kind == PN_OLD_LEFT_OUTER ? a : b;
    TableRefNode* supply = e->kind == PN_OLD_LEFT_OUTER ? b : a;
    TableRefNode* known = preserved_of(supply);
    if (keep == supply || (known != nullptr && known != keep)) {
      bind_error_text(c, ERR_TABLE_NULL_SUPPLYING_TWICE, bind_exposed_name(supply));
      return false;
    }
    if (known == nullptr) pairs.push_back({supply, keep});
  }
  for (auto& p : pairs) {
    if (preserved_of(p.second) != nullptr) {  // a chain: its preserved table supplies nulls itself
      bind_error(c, ERR_OLD_OUTER_JOIN_FORM);
      return false;
    }
  }
  ParseNode* tree = nullptr;
  for (ParseNode* item : items) {
    if (preserved_of(reinterpret_cast<FromItemNode*>(item)->table) != nullptr) continue;
    tree = tree == nullptr ? item : make_join(c, JOIN_COMMA, tree, item, nullptr);
    if (tree == nullptr) return false;
  }
  if (tree == nullptr) {  // every table supplies nulls: nothing is preserved
    bind_error(c, ERR_OLD_OUTER_JOIN_FORM);
    return false;
  }
  for (ParseNode* item : items) {
    TableRefNode* supply = reinterpret_cast<FromItemNode*>(item)->table;
    if (preserved_of(supply) == nullptr) continue;
    ListCell* on = nullptr;
    for (ParseNode* e : old) {
      TableRefNode* a = single_ref(op(e)->operand[0]);
      TableRefNode* b = single_ref(op(e)->operand[1]);
      if (a != supply && b != supply) continue;
      ParseNode* eq = bind_make_binary(c, PN_EQ, op(e)->operand[0], op(e)->operand[1]);
      on = append(c, on, eq);
    }
    if (tree->kind == JOIN_COMMA && qc(tree)->paren_count == 0) qc(tree)->paren_count = 1;
    tree = make_join(c, JOIN_LEFT, tree, item, on);
    if (tree == nullptr || bind_error_pending()) return false;
  }
  qc(tree)->right = nullptr;
  qc(holder)->inner = tree;
  ListCell* where = nullptr;
  for (ParseNode* e : rest) where = append(c, where, e);
  qc(holder)->conditions = where;
  return !bind_error_pending();
}

bool outer_join_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return true;
  if (node->kind == PN_SET_OPERATION) {
    return outer_join_tree(c, qc(node)->inner) && (qc(node)->inner == nullptr || outer_join_tree(c, qc(qc(node)->inner)->right));
  }
  if (node->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    if (!outer_join_tree(c, static_cast<ParseNode*>(l->element))) return false;
  }
  return outer_join_block(c, q);
}

// ---- key and natural joins -------------------------------------------------------------------

// The table expressions of a join operand, looking through comma joins that were written
// so (a settled join is not looked through).
void operand_tables(ParseNode* n, std::vector<TableRefNode*>* out) {
  if (n == nullptr || stack_low()) return;
  if (n->kind == PN_FROM_ITEM) {
    if (reinterpret_cast<FromItemNode*>(n)->table != nullptr) out->push_back(reinterpret_cast<FromItemNode*>(n)->table);
    return;
  }
  if (n->kind == JOIN_COMMA && (qc(n)->query_flags & QUERY_FLAG_JOIN_SETTLED) == 0) {
    operand_tables(qc(n)->inner, out);
    operand_tables(join_right_of(n), out);
  }
}

bool by_query(const TableRefNode* t) {
  return (t->bound.marks & TREF_MARK_BY_QUERY) != 0 || (t->ref_flags & TREF_DERIVED) != 0 || t->bound.view_query != nullptr;
}

ParseNode* column_node(BindContext* c, TableRefNode* ref, int32_t handle, const char* name) {
  NameNode* n = bind_make_name(c, bind_exposed_name(ref), name);
  if (n == nullptr) return nullptr;
  bind_attach_column(c, n, handle, ref);
  bind_apply_column_type(c, n);
  return &n->header;
}

// Column `index` (0-based) of a reference; a derived table's or view's handles count from 1.
const char* column_name_of(BindContext* c, TableRefNode* ref, int32_t index) {
  if (by_query(ref)) {
    return index >= 0 && index < ref->bound.column_count && ref->bound.column_names != nullptr
               ? ref->bound.column_names[index] : nullptr;
  }
  BindTable* t = bind_table_of(c, ref);
  return t != nullptr ? t->column_name(index) : nullptr;
}

int32_t handle_of(TableRefNode* ref, int32_t index) { return by_query(ref) ? index + 1 : index; }

int32_t column_count_of(BindContext* c, TableRefNode* ref) {
  if (by_query(ref)) return ref->bound.column_count;
  BindTable* t = bind_table_of(c, ref);
  return t != nullptr ? t->column_count() : 0;
}

constexpr int32_t KEY_COLUMNS_MAX = 64;

// Foreign keys of `from` that reference `to`'s table: how many, how many carry `to`'s
// correlation name as their role, and the index of the one to use when it is unique.
struct KeyCount {
  int32_t count = 0;
  int32_t exact = 0;
  int32_t index = -1;
  int32_t exact_index = -1;
};

KeyCount count_foreign_keys(BindContext* c, TableRefNode* from, TableRefNode* to) {
  KeyCount k;
  BindTable* a = bind_table_of(c, from);
  BindTable* b = bind_table_of(c, to);
  if (a == nullptr || b == nullptr) return k;
  int32_t columns[KEY_COLUMNS_MAX];
  int32_t referenced[KEY_COLUMNS_MAX];
  BindTable::ForeignKey key{};
  for (int32_t i = 0; i < 1024 && a->foreign_key(i, &key, columns, referenced, KEY_COLUMNS_MAX); ++i) {
    if (key.referenced != b->table_record()) continue;
    ++k.count;
    k.index = i;
    if (key.role != nullptr && to->correlation != nullptr && bind_names_equal(c, key.role, to->correlation)) {
      ++k.exact;
      k.exact_index = i;
    }
  }
  return k;
}

ParseNode* key_condition(BindContext* c, TableRefNode* from, TableRefNode* to, int32_t index) {
  BindTable* a = bind_table_of(c, from);
  BindTable* b = bind_table_of(c, to);
  int32_t columns[KEY_COLUMNS_MAX];
  int32_t referenced[KEY_COLUMNS_MAX];
  BindTable::ForeignKey key{};
  if (a == nullptr || b == nullptr || !a->foreign_key(index, &key, columns, referenced, KEY_COLUMNS_MAX) ||
      key.count <= 0 || key.count > KEY_COLUMNS_MAX) {
    return nullptr;
  }
  ParseNode* condition = nullptr;
  for (int32_t i = 0; i < key.count; ++i) {
    ParseNode* x = column_node(c, from, columns[i], a->column_name(columns[i]));
    ParseNode* y = column_node(c, to, referenced[i], b->column_name(referenced[i]));
    ParseNode* eq = x != nullptr && y != nullptr ? bind_make_binary(c, PN_EQ, x, y) : nullptr;
    if (eq == nullptr) return nullptr;
    condition = condition == nullptr ? eq : pred_make_logic(c, PN_AND, condition, eq);
  }
  return condition;
}

ParseNode* natural_condition(BindContext* c, TableRefNode* left, TableRefNode* right) {
  ParseNode* condition = nullptr;
  for (int32_t i = 0; i < column_count_of(c, left); ++i) {
    const char* name = column_name_of(c, left, i);
    if (name == nullptr) continue;
    for (int32_t j = 0; j < column_count_of(c, right); ++j) {
      const char* other = column_name_of(c, right, j);
      if (other == nullptr || !bind_names_equal(c, name, other)) continue;
      ParseNode* x = column_node(c, left, handle_of(left, i), name);
      ParseNode* y = column_node(c, right, handle_of(right, j), other);
      ParseNode* eq = x != nullptr && y != nullptr ? bind_make_binary(c, PN_EQ, x, y) : nullptr;
      if (eq == nullptr) return nullptr;
      condition = condition == nullptr ? eq : pred_make_logic(c, PN_AND, condition, eq);
      break;
    }
  }
  return condition;
}

bool outer_kind(int32_t kind) { return (kind >= JOIN_LEFT && kind <= JOIN_KEY_RIGHT) || kind >= JOIN_FULL; }

// A table a key join examines: a table expression of an operand, or a table inside the
// plain view or derived table `views` leads to (innermost first, ending with the operand's
// own reference).
struct KeyTable {
  TableRefNode* table;
  std::vector<TableRefNode*> views;
};

ParseNode* query_by(TableRefNode* t) {
  return t->bound.view_query != nullptr ? t->bound.view_query : static_cast<ParseNode*>(t->derived_query);
}

// A plain query block: its rows are the rows of its FROM, filtered, so a foreign
// key of one of its tables relates its rows as it relates the table's.
bool plain_view_query(ParseNode* n) {
  if (n == nullptr || n->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(n);
  return q->common.inner != nullptr && q->common.inner->kind != PN_GROUPING && q->second_flags == 0 &&
         q->body.value == nullptr && (q->body.body_flags & 0x1) == 0 && q->select_list != nullptr;
}

// The tables of a key join's operand, looking through comma joins written so and through
// plain views and derived tables. False (with `stopper` set) at a view or derived table
// that is not plain.
bool key_tables(ParseNode* n, const std::vector<TableRefNode*>& views, std::vector<KeyTable>* out, TableRefNode** stopper,
                int depth) {
  if (n == nullptr || depth > 64 || stack_low()) return true;
  if (n->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(n)->table;
    if (t == nullptr) return true;
    if (!by_query(t)) {
      out->push_back({t, views});
      return true;
    }
    ParseNode* q = query_by(t);
    if (!plain_view_query(q)) {
      *stopper = t;
      return false;
    }
    std::vector<TableRefNode*> inner{t};
    inner.insert(inner.end(), views.begin(), views.end());
    return key_tables(reinterpret_cast<QuerySpecNode*>(q)->common.inner, inner, out, stopper, depth + 1);
  }
  if (n->kind == JOIN_COMMA && (qc(n)->query_flags & QUERY_FLAG_JOIN_SETTLED) == 0) {
    return key_tables(qc(n)->inner, views, out, stopper, depth + 1) && key_tables(join_right_of(n), views, out, stopper, depth + 1);
  }
  return true;
}

// The reference and handle under which column `handle` of a table inside views is seen by
// the join: each view must select it as a plain column. False when one does not.
bool exposed_column(const KeyTable& k, int32_t handle, TableRefNode** ref, int32_t* exposed) {
  TableRefNode* at = k.table;
  int32_t h = handle;
  for (TableRefNode* view : k.views) {
    auto* q = reinterpret_cast<QuerySpecNode*>(query_by(view));
    int32_t index = 0;
    int32_t found = -1;
    for (ListCell* l = q->select_list; l != nullptr && found < 0; l = l->next, ++index) {
      auto* item = static_cast<ParseNode*>(l->element);
      if (item != nullptr && item->kind == PN_SELECT_ITEM) item = op(item)->operand[0];
      item = bind_strip_wrappers(item);
      if (item == nullptr || (item->kind != PN_NAME && item->kind != PN_NAME_BOUND)) continue;
      auto* name = reinterpret_cast<NameNode*>(item);
      if (name->bound_table == at && name->column_handle == h) found = index;
    }
    if (found < 0 || found >= view->bound.column_count) return false;
    at = view;
    h = handle_of(view, found);
  }
  *ref = at;
  *exposed = h;
  return true;
}

ParseNode* exposed_node(BindContext* c, const KeyTable& k, int32_t handle, bool* hidden) {
  TableRefNode* ref = nullptr;
  int32_t h = 0;
  if (!exposed_column(k, handle, &ref, &h)) {
    *hidden = true;
    return nullptr;
  }
  const char* name = by_query(ref) ? column_name_of(c, ref, h - 1) : nullptr;
  if (name == nullptr) {
    BindTable* t = bind_table_of(c, ref);
    name = t != nullptr ? t->column_name(h) : nullptr;
  }
  return name != nullptr ? column_node(c, ref, h, name) : nullptr;
}

// The condition of foreign key `index` of `from` (referencing `to`), over the columns the
// join sees; null with `hidden` set when a view does not select a key column.
ParseNode* key_condition_seen(BindContext* c, const KeyTable& from, const KeyTable& to, int32_t index, bool* hidden) {
  if (from.views.empty() && to.views.empty()) return key_condition(c, from.table, to.table, index);
  BindTable* a = bind_table_of(c, from.table);
  int32_t columns[KEY_COLUMNS_MAX];
  int32_t referenced[KEY_COLUMNS_MAX];
  BindTable::ForeignKey key{};
  if (a == nullptr || !a->foreign_key(index, &key, columns, referenced, KEY_COLUMNS_MAX) || key.count <= 0 ||
      key.count > KEY_COLUMNS_MAX) {
    return nullptr;
  }
  ParseNode* condition = nullptr;
  for (int32_t i = 0; i < key.count; ++i) {
    ParseNode* x = exposed_node(c, from, columns[i], hidden);
    ParseNode* y = *hidden ? nullptr : exposed_node(c, to, referenced[i], hidden);
    ParseNode* eq = x != nullptr && y != nullptr ? bind_make_binary(c, PN_EQ, x, y) : nullptr;
    if (eq == nullptr) return nullptr;
    condition = condition == nullptr ? eq : pred_make_logic(c, PN_AND, condition, eq);
  }
  return condition;
}

bool settle_join(BindContext* c, ParseNode* node, bool operand, ParseNode* condition);

// Two references that stand for one table under one exposed name (one ring).
bool same_reference(const TableRefNode* a, const TableRefNode* b) {
  if (a == b) return true;
  int guard = 0;
  for (const TableRefNode* r = a->bound.ring; r != nullptr && r != a && guard < 100000; r = r->bound.ring, ++guard) {
    if (r == b) return true;
  }
  return false;
}

// A key join: the one foreign key between a table of each side (looking through plain
// views and derived tables) gives the condition, over the columns the join sees.
bool key_join(BindContext* c, ParseNode* node, bool operand, ParseNode* left, ParseNode* right) {
  std::vector<KeyTable> lefts;
  std::vector<KeyTable> rights;
  TableRefNode* stopper = nullptr;
  bool left_ok = key_tables(left, {}, &lefts, &stopper, 0);
  TableRefNode* left_stopper = stopper;
  stopper = nullptr;
  bool right_ok = key_tables(right, {}, &rights, &stopper, 0);
  if (!left_ok || !right_ok) {
    // A view or derived table that is not a plain query offers no foreign key.
    TableRefNode* bad = !left_ok ? left_stopper : stopper;
    const std::vector<KeyTable>& other = !left_ok ? rights : lefts;
    if (!other.empty()) bind_error_text2(c, ERR_NO_KEY_JOIN_BETWEEN, bind_exposed_name(bad), bind_exposed_name(other[0].table));
    else bind_error_text(c, ERR_NO_KEY_JOIN, bind_exposed_name(bad));
    return false;
  }
  if (lefts.empty() || rights.empty()) {
    TableRefNode* named = !lefts.empty() ? lefts[0].table : !rights.empty() ? rights[0].table : nullptr;
    bind_error_text(c, ERR_NO_KEY_JOIN, named != nullptr ? bind_exposed_name(named) : "?");
    return false;
  }
  ParseNode* condition = nullptr;
  for (const KeyTable& l : lefts) {
    for (const KeyTable& r : rights) {
      if (same_reference(l.table, r.table)) {
        bind_error_text(c, ERR_TABLE_NOT_REACHABLE, bind_exposed_name(r.table));
        return false;
      }
      KeyCount lr = count_foreign_keys(c, l.table, r.table);
      KeyCount rl = count_foreign_keys(c, r.table, l.table);
      if (lr.count == 0 && rl.count == 0) continue;
      bool left_refers = lr.count > rl.count;
      const KeyCount& k = left_refers ? lr : rl;
      int32_t index = k.count == 1 ? k.index : k.exact == 1 ? k.exact_index : -1;
      if (lr.count == rl.count || index < 0) {
        bind_error_text2(c, ERR_AMBIGUOUS_KEY_JOIN, bind_exposed_name(l.table), bind_exposed_name(r.table));
        return false;
      }
      bool hidden = false;
      ParseNode* one = left_refers ? key_condition_seen(c, l, r, index, &hidden) : key_condition_seen(c, r, l, index, &hidden);
      if (one == nullptr) {
        // A view that does not select a key column cannot be joined on that key.
        if (!bind_error_pending()) {
          bind_error_text2(c, ERR_NO_KEY_JOIN_BETWEEN, bind_exposed_name(l.views.empty() ? l.table : l.views.back()),
                           bind_exposed_name(r.views.empty() ? r.table : r.views.back()));
        }
        return false;
      }
      condition = condition == nullptr ? one : pred_make_logic(c, PN_AND, condition, one);
    }
  }
  if (condition == nullptr) {
    if (!bind_error_pending()) {
      const KeyTable& l = lefts[0];
      const KeyTable& r = rights[0];
      bind_error_text2(c, ERR_NO_KEY_JOIN_BETWEEN, bind_exposed_name(l.views.empty() ? l.table : l.views.back()),
                       bind_exposed_name(r.views.empty() ? r.table : r.views.back()));
    }
    return false;
  }
  return settle_join(c, node, operand, condition);
}

bool check_join_node(BindContext* c, ParseNode* node, bool operand) {
  if (node == nullptr || stack_low() || !is_join(node->kind)) return !bind_error_pending();
  auto* j = reinterpret_cast<JoinNode*>(node);
  ParseNode* left = qc(node)->inner;
  ParseNode* right = join_right_of(node);
  if (!check_join_node(c, left, true) || !check_join_node(c, right, true)) return false;
  int32_t kind = node->kind;
  if (kind == JOIN_CROSS) {
    node->kind = JOIN_COMMA;
    qc(node)->query_flags |= QUERY_FLAG_JOIN_SETTLED;
    return true;
  }
  if (kind == JOIN_COMMA || kind == JOIN_FULL || kind == 75) return true;
  bool natural = kind == JOIN_NATURAL_INNER || kind == JOIN_NATURAL_LEFT || kind == JOIN_NATURAL_RIGHT ||
                 kind == JOIN_NATURAL_FULL;
  bool key = kind == JOIN_KEY_INNER || kind == JOIN_KEY_LEFT || kind == JOIN_KEY_RIGHT || kind == JOIN_KEY_FULL ||
             ((kind == JOIN_INNER || kind == JOIN_LEFT || kind == JOIN_RIGHT) && j->on_list == nullptr);
  if (key && !natural) return key_join(c, node, operand, left, right);
  ParseNode* condition = nullptr;
  if (natural) {
    std::vector<TableRefNode*> lefts;
    std::vector<TableRefNode*> rights;
    operand_tables(left, &lefts);
    operand_tables(right, &rights);
    if (lefts.empty() || rights.empty()) {
      // An operand that is no table expression (a settled or outer join) offers no table.
      TableRefNode* named = !lefts.empty() ? lefts[0] : !rights.empty() ? rights[0] : nullptr;
      bind_error_text(c, ERR_NO_KEY_JOIN, named != nullptr ? bind_exposed_name(named) : "?");
      return false;
    }
    for (TableRefNode* l : lefts) {
      for (TableRefNode* r : rights) {
        if (condition == nullptr) condition = natural_condition(c, l, r);
      }
    }
    if (condition == nullptr) {
      if (!bind_error_pending()) bind_error_text2(c, ERR_NO_KEY_JOIN_BETWEEN, bind_exposed_name(lefts[0]), bind_exposed_name(rights[0]));
      return false;
    }
  }
  return settle_join(c, node, operand, condition);
}

bool settle_join(BindContext* c, ParseNode* node, bool operand, ParseNode* condition) {
  auto* j = reinterpret_cast<JoinNode*>(node);
  int32_t kind = node->kind;
  int32_t settled = kind;
  switch (kind) {
    case JOIN_NATURAL_INNER: case JOIN_KEY_INNER: settled = JOIN_INNER; break;
    case JOIN_NATURAL_LEFT: case JOIN_KEY_LEFT: settled = JOIN_LEFT; break;
    case JOIN_NATURAL_RIGHT: case JOIN_KEY_RIGHT: settled = JOIN_RIGHT; break;
    case JOIN_NATURAL_FULL: case JOIN_KEY_FULL: settled = JOIN_FULL; break;
    default: break;
  }
  if (condition != nullptr) {
    if (outer_kind(settled)) {
      j->on_list = bind_list_append(c, j->on_list, condition);
    } else {
      qc(node)->conditions = bind_list_append(c, qc(node)->conditions, condition);
      settled = JOIN_COMMA;
      if (operand && qc(node)->paren_count == 0) qc(node)->paren_count = 1;
    }
  }
  if (settled != kind) {
    node->kind = settled;
    qc(node)->query_flags |= QUERY_FLAG_JOIN_SETTLED;
  }
  return !bind_error_pending();
}

bool check_join_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return !bind_error_pending();
  if (node->kind == PN_SET_OPERATION) {
    return check_join_tree(c, qc(node)->inner) && (qc(node)->inner == nullptr || check_join_tree(c, qc(qc(node)->inner)->right));
  }
  if (node->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    if (!check_join_tree(c, static_cast<ParseNode*>(l->element))) return false;
  }
  ParseNode* from = q->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) from = qc(from)->inner;
  return check_join_node(c, from, false);
}

// ---- conditions copied into derived tables and views ----------------------------------------------

// References whose rows reach the block's result unchanged or not at all (never
// null-extended): a WHERE condition on them may filter them before the join.
void preserved_refs(ParseNode* from, Refs* out) {
  if (from == nullptr || stack_low()) return;
  if (from->kind == PN_FROM_ITEM) {
    if (reinterpret_cast<FromItemNode*>(from)->table != nullptr) out->push_back(reinterpret_cast<FromItemNode*>(from)->table);
    return;
  }
  if (!is_join(from->kind)) return;
  int32_t k = from->kind;
  bool inner = k == JOIN_COMMA || k == JOIN_CROSS || k == JOIN_INNER;
  if (inner || k == JOIN_LEFT) preserved_refs(qc(from)->inner, out);
  if (inner || k == JOIN_RIGHT) preserved_refs(join_right_of(from), out);
}

bool opaque(const ParseNode* n) {
  Refs ignored;
  return !expression_refs(n, &ignored);
}

// The copy of a condition over the derived table's columns with each column replaced by
// a copy of the select expression it stands for.
ParseNode* substitute(BindContext* c, ParseNode* n, TableRefNode* ref, QuerySpecNode* q) {
  if (n == nullptr || stack_low()) return n;
  if (n->kind == PN_NAME || n->kind == PN_NAME_BOUND) {
    auto* name = reinterpret_cast<NameNode*>(n);
    if (name->bound_table != ref) return n;
    int32_t i = 0;
    // A derived table's or view's columns are numbered from 1, in select-list order.
    for (ListCell* l = q->select_list; l != nullptr; l = l->next, ++i) {
      if (i + 1 != name->column_handle) continue;
      auto* item = static_cast<ParseNode*>(l->element);
      if (item != nullptr && item->kind == PN_SELECT_ITEM) item = op(item)->operand[0];
      ParseNode* copy = bind_copy_bound_expression(c, item);
      if (copy == nullptr) return nullptr;
      ParseNodeClass cls = parse_node_class(copy->kind);
      return cls == PNC_NAME || cls == PNC_LEAF || cls == PNC_TEXT ? copy : bind_make_unary(c, PN_PAREN, copy);
    }
    return nullptr;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
    case PNC_BINARY:
    case PNC_TERNARY: {
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_BINARY ? 2 : 3;
      for (int i = 0; i < count; ++i) {
        if (op(n)->operand[i] == nullptr) continue;
        op(n)->operand[i] = substitute(c, op(n)->operand[i], ref, q);
        if (op(n)->operand[i] == nullptr) return nullptr;
      }
      return n;
    }
    case PNC_OPERAND_LIST: {
      op(n)->operand[0] = substitute(c, op(n)->operand[0], ref, q);
      if (op(n)->operand[0] == nullptr) return nullptr;
      for (auto* l = reinterpret_cast<ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        l->element = substitute(c, static_cast<ParseNode*>(l->element), ref, q);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    }
    default:
      return n;
  }
}

// A plain block: no grouping, aggregates, row limit or select expression that is not
// deterministic. Filtering its result on its columns is filtering its rows.
bool pushable_query(QuerySpecNode* q) {
  if (q->common.header.kind != PN_QUERY_SPEC || q->body.value != nullptr || q->common.inner == nullptr ||
      q->common.inner->kind == PN_GROUPING || q->second_flags != 0 || q->into_list != nullptr) {
    return false;
  }
  for (ListCell* l = q->select_list; l != nullptr; l = l->next) {
    if (l->element == nullptr || opaque(static_cast<ParseNode*>(l->element))) return false;
  }
  return true;
}

bool push_block(BindContext* c, QuerySpecNode* b) {
  ParseNode* from = b->common.inner;
  ListCell* where = b->common.conditions;
  if (from != nullptr && from->kind == PN_GROUPING) {
    where = qc(from)->conditions;
    from = qc(from)->inner;
  }
  Refs preserved;
  preserved_refs(from, &preserved);
  bool changed = false;
  for (TableRefNode* ref : preserved) {
    auto* q = reinterpret_cast<QuerySpecNode*>(ref->bound.view_query != nullptr ? ref->bound.view_query
                                                                              : static_cast<ParseNode*>(ref->derived_query));
    if (q == nullptr || !pushable_query(q)) continue;
    for (ListCell* l = where; l != nullptr; l = l->next) {
      auto* e = static_cast<ParseNode*>(l->element);
      Refs named;
      if (!expression_refs(e, &named) || named.size() != 1 || named[0] != ref) continue;
      ParseNode* copy = bind_copy_bound_expression(c, e);
      copy = copy != nullptr ? substitute(c, copy, ref, q) : nullptr;
      if (copy == nullptr) continue;
      bool present = false;
      for (ListCell* o = q->common.conditions; o != nullptr && !present; o = o->next) {
        present = bind_expressions_equal(c, static_cast<ParseNode*>(o->element), copy, false);
      }
      if (present) continue;
      // The outer condition stays: the copy only filters the derived rows early.
      q->common.conditions = bind_list_append(c, q->common.conditions, copy);
      changed = true;
    }
  }
  return changed;
}

bool push_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low() || bind_error_pending()) return false;
  if (node->kind == PN_SET_OPERATION) {
    bool a = push_tree(c, qc(node)->inner);
    bool b = qc(node)->inner != nullptr && push_tree(c, qc(qc(node)->inner)->right);
    return a || b;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  // The block first: what it copies into a derived query is then pushed on from there.
  bool changed = push_block(c, q);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    changed = push_tree(c, static_cast<ParseNode*>(l->element)) || changed;
  }
  return changed;
}

// ---- conditions placed at their table expression ------------------------------------------------

ParseNode* item_of(ParseNode* from, const TableRefNode* ref) {
  if (from == nullptr || stack_low()) return nullptr;
  if (from->kind == PN_FROM_ITEM) return reinterpret_cast<FromItemNode*>(from)->table == ref ? from : nullptr;
  if (!is_join(from->kind)) return nullptr;
  ParseNode* found = item_of(qc(from)->inner, ref);
  return found != nullptr ? found : item_of(join_right_of(from), ref);
}

// A WHERE conjunct that names the columns of one table expression only, never
// null-extended, moves to that table expression's list: it filters the same rows there.
// One that names no table stays; one holding a subquery moves only when every column the
// subquery names of this block is of that table too (its table-set marker).
bool place_block_conditions(QuerySpecNode* b) {
  ListCell** list = &b->common.conditions;
  ParseNode* from = b->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) {
    list = &qc(from)->conditions;
    from = qc(from)->inner;
  }
  if (from == nullptr || from->kind == PN_FROM_ITEM) return false;
  Refs preserved;
  preserved_refs(from, &preserved);
  bool changed = false;
  for (ListCell** link = list; *link != nullptr;) {
    auto* e = static_cast<ParseNode*>((*link)->element);
    Refs named;
    ParseNode* item = nullptr;
    if (expression_refs(e, &named)) {
      if (named.size() == 1 && holds(preserved, named[0])) item = item_of(from, named[0]);
    } else {
      named.clear();
      if (bind_block_tables_named(e, &b->common.header, &named) && named.size() == 1 && holds(preserved, named[0])) {
        item = item_of(from, named[0]);
        if (item != nullptr && !bind_condition_placeable(e, &b->common.header, item)) item = nullptr;
      }
    }
    if (item == nullptr) {
      link = &(*link)->next;
      continue;
    }
    ListCell* cell = *link;
    *link = cell->next;
    cell->next = nullptr;
    ListCell** tail = &qc(item)->conditions;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cell;
    changed = true;
  }
  return changed;
}

// Whether every column of the block in the condition is (inside) a grouping expression
// that is a plain column, and the condition holds no aggregate, call or subquery.
bool grouped_only(BindContext* c, const ParseNode* n, GroupingNode* g, const Refs& block) {
  if (n == nullptr) return true;
  if (stack_low()) return false;
  const ParseNode* s = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (s != n) return grouped_only(c, s, g, block);
  switch (n->kind) {
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      if ((name->name_flags & 0x4) != 0 || name->bound_table == nullptr || !holds(block, name->bound_table)) return true;
      for (ListCell* l = g->group_by; l != nullptr; l = l->next) {
        if (bind_expressions_equal(c, n, static_cast<ParseNode*>(l->element), false)) return true;
      }
      return false;
    }
    default:
      break;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_LEAF: case PNC_TEXT: case PNC_NAME:
      return true;
    case PNC_UNARY:
      if (n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL) return false;
      return grouped_only(c, op(n)->operand[0], g, block);
    case PNC_BINARY:
      return grouped_only(c, op(n)->operand[0], g, block) && grouped_only(c, op(n)->operand[1], g, block);
    case PNC_TERNARY:
      return grouped_only(c, op(n)->operand[0], g, block) && grouped_only(c, op(n)->operand[1], g, block) &&
             grouped_only(c, op(n)->operand[2], g, block);
    case PNC_OPERAND_LIST: {
      if (!grouped_only(c, op(n)->operand[0], g, block)) return false;
      for (auto* l = reinterpret_cast<const ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        if (!grouped_only(c, static_cast<const ParseNode*>(l->element), g, block)) return false;
      }
      return true;
    }
    default:
      return false;  // aggregates and other calls, subqueries
  }
}

// A HAVING conjunct over grouping columns only filters whole groups by values every row of
// the group shares: it may filter the rows instead. Only with a GROUP BY list: without one
// an aggregating block returns its one row even from no rows.
bool push_having_block(BindContext* c, QuerySpecNode* b) {
  if (b->common.inner == nullptr || b->common.inner->kind != PN_GROUPING) return false;
  auto* g = reinterpret_cast<GroupingNode*>(b->common.inner);
  if (g->group_by == nullptr) return false;
  Refs block;
  join_collect_refs(g->common.inner, &block);
  bool changed = false;
  for (ListCell** link = &b->common.conditions; *link != nullptr;) {
    auto* e = static_cast<ParseNode*>((*link)->element);
    if (!grouped_only(c, e, g, block)) {
      link = &(*link)->next;
      continue;
    }
    ListCell* cell = *link;
    *link = cell->next;
    cell->next = nullptr;
    ListCell** tail = &g->common.conditions;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cell;
    changed = true;
  }
  return changed;
}

bool push_having_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return false;
  if (node->kind == PN_SET_OPERATION) {
    bool a = push_having_tree(c, qc(node)->inner);
    bool b = qc(node)->inner != nullptr && push_having_tree(c, qc(qc(node)->inner)->right);
    return a || b;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  bool changed = false;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    changed = push_having_tree(c, static_cast<ParseNode*>(l->element)) || changed;
  }
  return push_having_block(c, q) || changed;
}

bool place_tree(ParseNode* node) {
  if (node == nullptr || stack_low()) return false;
  if (node->kind == PN_SET_OPERATION) {
    bool a = place_tree(qc(node)->inner);
    bool b = qc(node)->inner != nullptr && place_tree(qc(qc(node)->inner)->right);
    return a || b;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  bool changed = false;
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) changed = place_tree(static_cast<ParseNode*>(l->element)) || changed;
  oj_mark_block_table_sets(node);  // the subqueries' own blocks were marked above
  changed = place_block_conditions(q) || changed;
  ParseNode* from = q->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) from = qc(from)->inner;
  push_down(node, from);
  return changed;
}

// ---- range sets ---------------------------------------------------------------------------------

void max_range(ParseNode* from, int32_t* high) {
  Refs refs;
  join_collect_refs(from, &refs);
  for (TableRefNode* r : refs) *high = std::max(*high, r->bound.range_number);
}

void add_refs(RangeSet* set, const Refs& refs) {
  for (TableRefNode* r : refs) bind_range_set_add(set, r->bound.range_number);
}

bool number_joins(BindContext* c, ParseNode* block, ParseNode* node, int32_t size) {
  if (node == nullptr || stack_low() || !is_join(node->kind)) return !bind_error_pending();
  ParseNode* left = qc(node)->inner;
  ParseNode* right = join_right_of(node);
  int32_t k = node->kind;
  if (k == JOIN_LEFT || k == JOIN_RIGHT || k == 75 || k == JOIN_FULL) {
    RangeSet* first = bind_range_set_new(c, block, size);
    RangeSet* second = bind_range_set_new(c, block, size);
    if (first == nullptr || second == nullptr) return false;
    Refs l;
    Refs r;
    join_collect_refs(left, &l);
    join_collect_refs(right, &r);
    bool one_sided = k == JOIN_LEFT || k == JOIN_RIGHT;
    add_refs(first, k == JOIN_RIGHT ? r : l);
    add_refs(second, k == JOIN_RIGHT ? l : r);
    if (one_sided) {
      for (ListCell* cell = reinterpret_cast<JoinNode*>(node)->on_list; cell != nullptr; cell = cell->next) {
        Refs named;
        expression_refs(static_cast<ParseNode*>(cell->element), &named);
        for (TableRefNode* t : named) {
          int32_t range = t->bound.range_number;
          if (range >= 0 && range < size && !bind_range_set_contains(first, range)) bind_range_set_add(second, range);
        }
      }
    }
    qc(node)->further[0] = first;
    qc(node)->further[1] = second;
  }
  return number_joins(c, block, left, size) && number_joins(c, block, right, size);
}

bool number_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return !bind_error_pending();
  if (node->kind == PN_SET_OPERATION) {
    return number_tree(c, qc(node)->inner) && (qc(node)->inner == nullptr || number_tree(c, qc(qc(node)->inner)->right));
  }
  if (node->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    if (!number_tree(c, static_cast<ParseNode*>(l->element))) return false;
  }
  ParseNode* from = q->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) from = qc(from)->inner;
  int32_t high = 0;
  max_range(from, &high);
  return number_joins(c, node, from, high + 1);
}

// ---- outer-join consistency ---------------------------------------------------------------------

// Every column reference of an ON condition, subqueries included (a correlated column
// inside one still ties the join to its table).
void on_columns(const ParseNode* n, Refs* out, int depth) {
  if (n == nullptr || depth > 400 || stack_low()) return;
  if (n->kind == PN_NAME || n->kind == PN_NAME_BOUND) {
    auto* name = reinterpret_cast<const NameNode*>(n);
    if (name->bound_table != nullptr && !holds(*out, name->bound_table)) out->push_back(static_cast<TableRefNode*>(name->bound_table));
    return;
  }
  bool all = true;
  auto visit = [&](const ParseNode* o) {
    on_columns(o, out, depth + 1);
    return true;
  };
  if (bind_visit_operands(n, visit, &all)) return;
  if (n->kind == PN_QUERY_SPEC) {
    auto* q = reinterpret_cast<const QuerySpecNode*>(n);
    for (const ListCell* l = q->select_list; l != nullptr; l = l->next) on_columns(static_cast<const ParseNode*>(l->element), out, depth + 1);
    const ParseNode* from = q->common.inner;
    if (from != nullptr && from->kind == PN_GROUPING) {
      for (const ListCell* l = reinterpret_cast<const QueryCommon*>(from)->conditions; l != nullptr; l = l->next) {
        on_columns(static_cast<const ParseNode*>(l->element), out, depth + 1);
      }
    }
    for (const ListCell* l = q->common.conditions; l != nullptr; l = l->next) on_columns(static_cast<const ParseNode*>(l->element), out, depth + 1);
  } else if (n->kind == PN_SET_OPERATION) {
    const ParseNode* left = reinterpret_cast<const QueryCommon*>(n)->inner;
    on_columns(left, out, depth + 1);
    if (left != nullptr) on_columns(reinterpret_cast<const QueryCommon*>(left)->right, out, depth + 1);
  }
}

// The tables a FROM subtree stands for: its own, and those its ON conditions name. A table
// preserved by an outer join and also reached by its null-supplying side (an ON condition
// inside that side names it) cannot be both: error 57.
bool join_sets(BindContext* c, ParseNode* node, Refs* out) {
  if (node == nullptr || stack_low()) return !bind_error_pending();
  if (node->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(node)->table;
    if (t != nullptr && !holds(*out, t)) out->push_back(t);
    return true;
  }
  if (!is_join(node->kind)) return true;
  Refs left;
  Refs right;
  if (!join_sets(c, qc(node)->inner, &left) || !join_sets(c, join_right_of(node), &right)) return false;
  bool plain = node->kind == JOIN_COMMA && (qc(node)->query_flags & QUERY_FLAG_JOIN_SETTLED) == 0;
  bool outer = node->kind == JOIN_LEFT || node->kind == JOIN_RIGHT || node->kind == 75 || node->kind == JOIN_FULL;
  if (!plain && outer) {
    const Refs& preserved = node->kind == JOIN_RIGHT ? right : left;
    const Refs& supplying = node->kind == JOIN_RIGHT ? left : right;
    for (TableRefNode* t : preserved) {
      if (holds(supplying, t)) {
        bind_error_text(c, ERR_OUTER_JOIN_CONFLICT, bind_exposed_name(t));
        return false;
      }
    }
  }
  for (TableRefNode* t : left) {
    if (!holds(*out, t)) out->push_back(t);
  }
  for (TableRefNode* t : right) {
    if (!holds(*out, t)) out->push_back(t);
  }
  if (!plain) {
    for (ListCell* l = reinterpret_cast<JoinNode*>(node)->on_list; l != nullptr; l = l->next) {
      on_columns(static_cast<ParseNode*>(l->element), out, 0);
    }
  }
  return true;
}

bool outer_join_sets_tree(BindContext* c, ParseNode* node, int depth) {
  if (node == nullptr || depth > 200 || stack_low()) return !bind_error_pending();
  if (node->kind == PN_SET_OPERATION) {
    ParseNode* left = qc(node)->inner;
    return outer_join_sets_tree(c, left, depth + 1) && (left == nullptr || outer_join_sets_tree(c, qc(left)->right, depth + 1));
  }
  if (node->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    if (!outer_join_sets_tree(c, static_cast<ParseNode*>(l->element), depth + 1)) return false;
  }
  ParseNode* from = q->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) from = qc(from)->inner;
  Refs all;
  if (!join_sets(c, from, &all)) return false;
  join_collect_refs(from, &all);
  for (TableRefNode* t : all) {
    if (t->derived_query != nullptr && !bind_in_subquery_list(q->body.subqueries, t->derived_query) &&
        !outer_join_sets_tree(c, static_cast<ParseNode*>(t->derived_query), depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_check_join_trees(BindContext* c, ParseNode* block) { return check_join_tree(c, block); }

bool oj_push_into_derived_tree(BindContext* c, ParseNode* block) { return push_tree(c, block); }
bool oj_push_into_derived_block(BindContext* c, ParseNode* block) {
  return block != nullptr && block->kind == PN_QUERY_SPEC && push_block(c, reinterpret_cast<QuerySpecNode*>(block));
}

RangeSet* bind_range_set_new(BindContext* c, ParseNode* block, int32_t size_bits) {
  if (size_bits < 1) size_bits = 1;
  size_t words = (size_t(size_bits) + 31) / 32;
  auto* set = static_cast<RangeSet*>(bind_alloc(c, offsetof(RangeSet, words) + words * sizeof(uint32_t), TAG_RANGE_SET));
  if (set == nullptr) return nullptr;
  set->block = block;
  set->lowest = -1;
  set->size_bits = size_bits;
  return set;
}

bool bind_range_set_contains(const RangeSet* set, int32_t range) {
  return range >= 0 && range < set->size_bits && (set->words[range / 32] & (1u << (range % 32))) != 0;
}

void bind_range_set_add(RangeSet* set, int32_t range) {
  if (range < 0 || range >= set->size_bits) return;  // not a table of this block
  set->words[range / 32] |= 1u << (range % 32);
  if (set->lowest < 0 || range < set->lowest) set->lowest = range;
}

bool bind_number_join_sets(BindContext* c, ParseNode* block) { return number_tree(c, block); }

bool bind_place_conditions_at_tables(ParseNode* block) {
  BindTableWalkScope walks;  // conditions move only within their blocks here
  return place_tree(block);
}

bool bind_push_having_conditions(BindContext* c, ParseNode* block) { return push_having_tree(c, block); }

bool oj_rejects_nulls(const ParseNode* condition, TableRefNode* const* refs, int32_t count) {
  Refs side(refs, refs + count);
  return rejects(condition, side);
}

ListCell* bind_boundary_element(ParseNode* node) { return node != nullptr ? boundary_of(node) : nullptr; }

bool oj_optimise_tree(BindContext* c, ParseNode* node) {
  optimise_tree(c, node);
  return !bind_error_pending();
}

bool bind_outer_join_predicates(BindContext* c, ParseNode* block) { return outer_join_tree(c, block); }

bool bind_check_outer_join_sets(BindContext* c, ParseNode* block) { return outer_join_sets_tree(c, block, 0); }
