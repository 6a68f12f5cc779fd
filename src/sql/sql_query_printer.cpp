// Query-expression printer of the SQL text generator: query blocks, set operations, joins
// and table references with their hints, each with its parentheses and ordering.
//
// The grammar reads ORDER BY only after the outermost parenthesis of a query ("(select a
// from t) order by 1"), so the ordering is written after the closing parentheses; a
// query with both prints back to the same tree.
#include <cstring>

#include "sql/query_nodes.h"
#include "sql/sql_generator_internal.h"
#include "sql/token_codes.h"

namespace {

inline const QueryCommon* common_of(const ParseNode* n) { return reinterpret_cast<const QueryCommon*>(n); }

// The right operand of a join or set operation hangs on its left operand.
const ParseNode* printed_right_of(const ParseNode* join) {
  const ParseNode* left = common_of(join)->inner;
  return left != nullptr ? common_of(left)->right : nullptr;
}

bool is_join_kind(int32_t kind) { return kind >= PN_JOIN_COMMA && kind <= PN_JOIN_LAST; }

// Tokens of the join kinds 64..80, in writing order.
struct JoinTokens {
  TokenCode t[4];
};
const JoinTokens kJoinTokens[PN_JOIN_LAST - PN_JOIN_COMMA + 1] = {
    {{',', 0, 0, 0}},                                     // 64
    {{KW_CROSS, KW_JOIN, 0, 0}},                          // 65
    {{KW_JOIN, 0, 0, 0}},                                 // 66
    {{KW_NATURAL, KW_JOIN, 0, 0}},                        // 67
    {{KW_KEY, KW_JOIN, 0, 0}},                            // 68
    {{KW_LEFT, KW_OUTER, KW_JOIN, 0}},                    // 69
    {{KW_NATURAL, KW_LEFT, KW_OUTER, KW_JOIN}},           // 70
    {{KW_KEY, KW_LEFT, KW_OUTER, KW_JOIN}},               // 71
    {{KW_RIGHT, KW_OUTER, KW_JOIN, 0}},                   // 72
    {{KW_NATURAL, KW_RIGHT, KW_OUTER, KW_JOIN}},          // 73
    {{KW_KEY, KW_RIGHT, KW_OUTER, KW_JOIN}},              // 74
    {{KW_FULL, KW_JOIN, 0, 0}},                           // 75
    {{KW_NATURAL, KW_FULL, KW_JOIN, 0}},                  // 76
    {{KW_KEY, KW_FULL, KW_JOIN, 0}},                      // 77
    {{KW_FULL, KW_OUTER, KW_JOIN, 0}},                    // 78
    {{KW_NATURAL, KW_FULL, KW_OUTER, KW_JOIN}},           // 79
    {{KW_KEY, KW_FULL, KW_OUTER, KW_JOIN}},               // 80
};

// Index hints: the first three bytes choose a keyword each, the fourth is a flag.
void print_hints(SqlPrintContext* c, const TableRefNode* t) {
  if (t->hints[0] == 255 && t->hints[1] == 255 && t->hints[2] == 255 && t->hints[3] == 255) return;
  sqlgen_emit_token(c, KW_WITH);
  sqlgen_emit_token(c, '(');
  switch (t->hints[0]) {
    case 0: sqlgen_emit_token(c, KW_RELOCATE); break;
    case 1: sqlgen_emit_token(c, KW_RANGE); break;
    case 2: sqlgen_emit_token(c, KW_REPLICATE); break;
    default: break;
  }
  switch (t->hints[1]) {
    case 0: sqlgen_emit_token(c, KW_REDIRECT); break;
    case 1: sqlgen_emit_token(c, KW_RAW); break;
    case 2: sqlgen_emit_token(c, KW_REFRESH); break;
    case 3: sqlgen_emit_token(c, KW_SUBTRANSACTION); break;
    default: break;
  }
  switch (t->hints[2]) {
    case 1: sqlgen_emit_token(c, KW_REQUIRED); break;
    case 2: sqlgen_emit_token(c, KW_RESET); break;
    default: break;
  }
  if (t->hints[3] != 255 && t->hints[3] != 0) sqlgen_emit_token(c, KW_RECURSIVE);
  sqlgen_emit_token(c, ')');
}

void print_from_item(SqlPrintContext* c, const FromItemNode* f) {
  const TableRefNode* t = f->table;
  if (t == nullptr) sqlgen_fail(c);
  if ((t->ref_flags & 0x100) != 0) {
    const auto* derived = static_cast<const ParseNode*>(t->derived_query);
    if (derived == nullptr) sqlgen_fail(c);
    const bool own_parens = common_of(derived)->paren_count == 0;
    if (own_parens) sqlgen_emit_token(c, '(');
    sqlgen_print_query(c, derived);
    if (own_parens) sqlgen_emit_token(c, ')');
    if (t->correlation != nullptr) sqlgen_emit_token_name(c, KW_AS, t->correlation);
    if (t->derived_columns != nullptr) sqlgen_print_paren_list(c, static_cast<const ListCell*>(t->derived_columns),
                                                               sqlgen_print_name_element);
    return;
  }
  sqlgen_print_table_name(c, t);
  print_hints(c, t);
}

// Dialect-1 select list with every INTO target an @ variable: target = expression.
void print_select_assignments(SqlPrintContext* c, const ListCell* items, const ListCell* targets) {
  for (const ListCell* cell = items; cell != nullptr; cell = cell->next) {
    const auto* item = static_cast<const ParseNode*>(cell->element);
    if (targets != nullptr) {
      sqlgen_print_expression(c, static_cast<const ParseNode*>(targets->element));
      sqlgen_emit_token(c, '=');
      if (item != nullptr && item->kind == PN_SELECT_ITEM) item = reinterpret_cast<const OperatorNode*>(item)->operand[0];
      targets = targets->next;
    }
    sqlgen_print_select_item(c, item);
    if (cell->next != nullptr) sqlgen_emit_token(c, ',');
  }
}

bool all_targets_are_variables(const ListCell* targets) {
  for (const ListCell* cell = targets; cell != nullptr; cell = cell->next) {
    const auto* n = static_cast<const ParseNode*>(cell->element);
    if (n == nullptr || n->kind != PN_NAME) return false;
    const char* name = reinterpret_cast<const NameNode*>(n)->name;
    if (name == nullptr || name[0] != '@') return false;
  }
  return true;
}

void print_query_block(SqlPrintContext* c, const QuerySpecNode* q) {
  // The block records the line where it was completed; the first select item's line is
  // the nearest known line to its SELECT, so comments before the query stay before it.
  uint16_t line = q->common.header.line;
  if (q->select_list != nullptr && q->select_list->element != nullptr) {
    uint16_t item_line = static_cast<const ParseNode*>(q->select_list->element)->line;
    if (item_line != 0 && (line == 0 || item_line < line)) line = item_line;
  }
  sqlgen_advance_to_line(c, line);
  sqlgen_emit_token(c, KW_SELECT);
  if ((q->body.body_flags & 0x1) != 0) sqlgen_emit_token(c, KW_DISTINCT);
  ++c->indentation;
  sqlgen_print_row_limit(c, q->body.value);
  const TableRefNode* into_temp = c->into_temp;
  c->into_temp = nullptr;
  if (q->into_list != nullptr && c->dialect != 0 && all_targets_are_variables(q->into_list)) {
    print_select_assignments(c, q->select_list, q->into_list);
  } else {
    sqlgen_print_comma_list(c, q->select_list, [](SqlPrintContext* cc, const void* e) {
      sqlgen_print_select_item(cc, static_cast<const ParseNode*>(e));
    }, 0);
    if (q->into_list != nullptr) {
      sqlgen_emit_token(c, KW_INTO);
      sqlgen_print_comma_list(c, q->into_list, sqlgen_print_expression_element, 0);
    } else if (into_temp != nullptr) {
      sqlgen_emit_token(c, KW_INTO);
      sqlgen_print_owner_name(c, into_temp->owner, into_temp->table);
    }
  }
  const ParseNode* from = q->common.inner;
  const GroupingNode* grouping = nullptr;
  if (from != nullptr && from->kind == PN_GROUPING) {
    grouping = reinterpret_cast<const GroupingNode*>(from);
    from = grouping->common.inner;
  }
  const bool generated = from != nullptr && from->kind == PN_FROM_ITEM &&
                         reinterpret_cast<const FromItemNode*>(from)->table != nullptr &&
                         (reinterpret_cast<const FromItemNode*>(from)->table->ref_flags & 0x1) != 0;
  if (from != nullptr && !generated) {
    sqlgen_emit_token(c, KW_FROM);
    sqlgen_print_query(c, from);
  }
  if (grouping != nullptr) {
    sqlgen_print_search_conditions(c, KW_WHERE, &grouping->common.header);
    if (grouping->group_by != nullptr) {
      sqlgen_emit_tokens2(c, KW_GROUP, KW_BY);
      if ((grouping->grouping_flags & 0x1) != 0) {
        sqlgen_emit_token(c, KW_ROLLUP);
      } else if ((grouping->grouping_flags & 0x2) != 0) {
        sqlgen_emit_token(c, KW_CUBE);
      }
      sqlgen_print_comma_list(c, grouping->group_by, sqlgen_print_expression_element, 0);
    }
    sqlgen_print_conjuncts(c, KW_HAVING, q->common.conditions);
  } else {
    sqlgen_print_search_conditions(c, KW_WHERE, &q->common.header);
  }
  --c->indentation;
}

// Condition lists already printed by one search-condition walk.
struct PrintedSet {
  static constexpr int CAPACITY = 64;
  const ListCell* lists[CAPACITY];
  int count = 0;
  bool add(const ListCell* list) {
    for (int i = 0; i < count; ++i)
      if (lists[i] == list) return false;
    if (count < CAPACITY) lists[count++] = list;
    return true;
  }
};

// One search-condition walk over condition lists. A disjunction is bracketed when any
// other condition stands beside it in the printed text, which is known only after a first
// counting walk over the same lists.
struct ConditionWalk {
  SqlPrintContext* c;
  TokenCode keyword;
  PrintedSet printed;
  bool counting;
  bool several;
  int total;
};

void walk_condition_list(ConditionWalk* w, const ListCell* list) {
  if (list == nullptr || !w->printed.add(list)) return;
  for (const ListCell* cell = list; cell != nullptr; cell = cell->next) {
    const auto* condition = static_cast<const ParseNode*>(cell->element);
    if (condition == nullptr) continue;
    if (w->counting) {
      ++w->total;
      continue;
    }
    sqlgen_emit_token(w->c, w->keyword);
    w->keyword = KW_AND;
    const bool bracket = w->several && condition->kind == PN_OR;
    if (bracket) sqlgen_emit_token(w->c, '(');
    sqlgen_print_expression(w->c, condition);
    if (bracket) sqlgen_emit_token(w->c, ')');
  }
}

// Whether a join kind keeps every row of its left (right) operand.
bool keeps_left(int32_t kind) { return kind < PN_JOIN_COMMA + 8 || (kind >= 69 && kind <= 71); }
bool keeps_right(int32_t kind) { return kind < PN_JOIN_COMMA + 5 || (kind >= 72 && kind <= 74); }

// The condition lists of a FROM tree (from items and joins; a join's ON conditions are
// printed with the join itself). Conditions that the binder placed inside a null-supplying
// operand of an outer join filter that operand before the join: they print with the
// join's ON conditions, never as WHERE conditions.
void walk_from_tree(ConditionWalk* w, const ParseNode* from) {
  if (from == nullptr) return;
  sqlgen_check_stack(w->c);
  const QueryCommon* q = common_of(from);
  if (from->kind == PN_FROM_ITEM) {
    walk_condition_list(w, q->conditions);
    return;
  }
  if (!is_join_kind(from->kind)) return;
  walk_condition_list(w, q->conditions);
  if (keeps_left(from->kind)) walk_from_tree(w, q->inner);
  if (keeps_right(from->kind)) walk_from_tree(w, printed_right_of(from));
}

// Prints the lists (and the FROM trees' lists) that `visit` walks, after counting them.
template <typename Visit>
void print_conditions(SqlPrintContext* c, TokenCode keyword, Visit visit) {
  ConditionWalk count{c, keyword, PrintedSet{}, true, false, 0};
  visit(&count);
  ConditionWalk print{c, keyword, PrintedSet{}, false, count.total > 1, 0};
  visit(&print);
}

}  // namespace

void sqlgen_print_search_conditions(SqlPrintContext* c, TokenCode keyword, const ParseNode* body) {
  if (body == nullptr) return;
  const QueryCommon* q = common_of(body);
  print_conditions(c, keyword, [q](ConditionWalk* w) {
    walk_condition_list(w, q->conditions);
    walk_from_tree(w, q->inner);
  });
}

void sqlgen_print_conjuncts(SqlPrintContext* c, TokenCode keyword, const ListCell* list) {
  print_conditions(c, keyword, [list](ConditionWalk* w) { walk_condition_list(w, list); });
}

void sqlgen_print_row_limit(SqlPrintContext* c, const void* limit) {
  if (limit == nullptr) return;
  const auto* r = static_cast<const RowLimitNode*>(limit);
  // A start row has no form the grammar reads back: refuse rather than drop it.
  if (r->start != nullptr) sqlgen_fail(c);
  switch (r->form) {
    case 0: return;
    case 1: sqlgen_emit_token(c, KW_FIRST); return;
    case 2:
      if (r->count == nullptr) sqlgen_fail(c);
      sqlgen_emit_token(c, KW_TOP);
      sqlgen_print_expression(c, r->count);
      return;
    default: sqlgen_fail(c);
  }
}

void sqlgen_print_select_item(SqlPrintContext* c, const ParseNode* item) {
  if (item == nullptr) {
    sqlgen_space_if_pending(c);
    sqlgen_put_char(c, '*');
    c->flags |= SQLGEN_SPACE_PENDING;
    return;
  }
  sqlgen_print_expression(c, item);
}

void sqlgen_print_ordering(SqlPrintContext* c, const ListCell* ordering) {
  if (ordering == nullptr) return;
  ++c->indentation;
  sqlgen_emit_tokens2(c, KW_ORDER, KW_BY);
  for (const ListCell* cell = ordering; cell != nullptr; cell = cell->next) {
    sqlgen_print_order_item(c, cell);
    if (cell->next != nullptr) sqlgen_emit_token(c, ',');
  }
  --c->indentation;
}

void sqlgen_print_join(SqlPrintContext* c, const ParseNode* join, TokenCode a, TokenCode b, TokenCode d,
                       TokenCode e) {
  sqlgen_print_query(c, common_of(join)->inner);
  sqlgen_emit_token(c, a);
  sqlgen_emit_token(c, b);
  sqlgen_emit_token(c, d);
  sqlgen_emit_token(c, e);
  sqlgen_print_query(c, printed_right_of(join));
  if (!keeps_left(join->kind) && !keeps_right(join->kind)) {
    // Conditions placed inside an operand of a full join filter it before the join; no ON
    // or WHERE text says that, so such a tree is not printed.
    ConditionWalk count{c, KW_ON, PrintedSet{}, true, false, 0};
    walk_from_tree(&count, common_of(join)->inner);
    walk_from_tree(&count, printed_right_of(join));
    if (count.total != 0) sqlgen_fail(c);
  }
  print_conditions(c, KW_ON, [join](ConditionWalk* w) {
    walk_condition_list(w, reinterpret_cast<const JoinNode*>(join)->on_list);
    if (!keeps_left(join->kind) && keeps_right(join->kind)) walk_from_tree(w, common_of(join)->inner);
    if (!keeps_right(join->kind) && keeps_left(join->kind)) walk_from_tree(w, printed_right_of(join));
  });
}

void sqlgen_print_query(SqlPrintContext* c, const ParseNode* query) {
  if (query == nullptr) sqlgen_fail(c);
  sqlgen_check_stack(c);
  const QueryCommon* q = common_of(query);
  for (int i = 0; i < q->paren_count; ++i) sqlgen_emit_token(c, '(');
  switch (query->kind) {
    case PN_FROM_ITEM:
      print_from_item(c, reinterpret_cast<const FromItemNode*>(query));
      break;
    case PN_QUERY_SPEC:
      print_query_block(c, reinterpret_cast<const QuerySpecNode*>(query));
      break;
    case PN_SET_OPERATION: {
      const auto* s = reinterpret_cast<const SetOperationNode*>(query);
      sqlgen_print_query(c, q->inner);
      switch (s->operation) {
        case SETOP_UNION: sqlgen_emit_token(c, KW_UNION); break;
        case SETOP_EXCEPT: sqlgen_emit_token(c, KW_EXCEPT); break;
        case SETOP_INTERSECT: sqlgen_emit_token(c, KW_INTERSECT); break;
        default: sqlgen_fail(c);
      }
      if ((s->flags & 0x1) == 0) sqlgen_emit_token(c, KW_ALL);
      sqlgen_print_query(c, printed_right_of(query));
      break;
    }
    default: {
      if (!is_join_kind(query->kind)) sqlgen_fail(c);
      const JoinTokens& t = kJoinTokens[query->kind - PN_JOIN_COMMA];
      sqlgen_print_join(c, query, t.t[0], t.t[1], t.t[2], t.t[3]);
      break;
    }
  }
  for (int i = 0; i < q->paren_count; ++i) sqlgen_emit_token(c, ')');
  sqlgen_print_ordering(c, q->ordering);
}
