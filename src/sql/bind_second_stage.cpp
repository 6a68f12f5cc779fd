// The second binding stage: after a statement is bound, its ORDER BY items are checked
// against the select list, calls of result-only routines against their place (error 17),
// old-style outer joins become join trees, and the rewrite chain
// runs: predicate simplification, condition placement with outer-join simplification,
// DISTINCT elimination. Each step either keeps the query's result or leaves the tree as
// it is; a failure leaves the error in the task's error state.
#include <cstring>
#include <unordered_set>
#include <vector>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "sql/binder.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"
#include "sql/statement_kinds.h"

namespace {

using bind_nodes::qc;
using bind_nodes::op;
using bind_nodes::stack_low;

// A pass that reaches a query through its expression and again through its block's
// subquery list (or FROM) treats it once: without this, a nest of subqueries is walked
// twice per level. The set lives for one pass over one statement.
class OncePerPass {
 public:
  explicit OncePerPass(std::unordered_set<const ParseNode*>** slot) : slot_(slot), saved_(*slot) { *slot = &seen_; }
  ~OncePerPass() { *slot_ = saved_; }
  OncePerPass(const OncePerPass&) = delete;
  OncePerPass& operator=(const OncePerPass&) = delete;

 private:
  std::unordered_set<const ParseNode*>** slot_;
  std::unordered_set<const ParseNode*>* saved_;
  std::unordered_set<const ParseNode*> seen_;
};
thread_local std::unordered_set<const ParseNode*>* t_checked = nullptr;   // check_query
thread_local std::unordered_set<const ParseNode*>* t_searched = nullptr;  // find_result_call
bool first_time(std::unordered_set<const ParseNode*>* seen, const ParseNode* query) {
  return seen == nullptr || seen->insert(query).second;
}

struct OrderBlock {
  QuerySpecNode* query;
  GroupingNode* grouping;  // a grouped block's grouping node, else null
  bool distinct;
};

bool is_aggregate(const ParseNode* n) {
  return (n->kind == PN_BUILTIN_CALL || n->kind == PN_FUNCTION_CALL) &&
         (reinterpret_cast<const FunctionCallNode*>(n)->call_flags & CALL_AGGREGATE_EXTRA) != 0;
}

const char* function_name(const ParseNode* n) {
  auto* name = reinterpret_cast<const NameNode*>(reinterpret_cast<const FunctionCallNode*>(n)->function_name);
  return name != nullptr && name->name != nullptr ? name->name : "?";
}

// The item test: the item may stand because the block's rows determine it.
bool derivable(BindContext* c, ParseNode* item, const OrderBlock& b) {
  for (ListCell* l = b.query->select_list; l != nullptr; l = l->next) {
    if (bind_expressions_equal(c, item, static_cast<ParseNode*>(l->element), false)) return true;
  }
  if (b.grouping != nullptr) {
    for (ListCell* l = b.grouping->group_by; l != nullptr; l = l->next) {
      if (bind_expressions_equal(c, item, static_cast<ParseNode*>(l->element), false)) return true;
    }
    return false;
  }
  return !b.distinct;
}

bool check_part(BindContext* c, ParseNode* n, const OrderBlock& b);

bool check_parts(BindContext* c, ParseNode* n, const OrderBlock& b) {
  if (n == nullptr) return true;
  if (stack_low()) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  switch (n->kind) {
    // A sub-query stands in ORDER BY only as a select item or a grouping expression (above).
    case PN_EXISTS: case PN_SOME: case PN_ALL: case PN_DISTINCT: case PN_QUERY_SPEC: case PN_SET_OPERATION:
      bind_error(c, ERR_INVALID_ORDER_ITEM);
      return false;
    case PN_NAME:
    case PN_COLUMN_WRAPPER: {
      auto* name = reinterpret_cast<NameNode*>(n);
      if ((name->name_flags & 0x4) != 0 || name->bound_table == nullptr) return true;  // a variable
      bind_error_text(c, ERR_AGGREGATE_IN_ORDER_BY, name->name != nullptr ? name->name : "?");
      return false;
    }
    case PN_QUALIFIED_NAME: {
      auto* q = reinterpret_cast<QualifiedNameNode*>(n);
      return q->equivalent != nullptr ? check_part(c, &q->equivalent->header, b) : check_part(c, q->left, b);
    }
    case PN_BUILTIN_CALL:
    case PN_FUNCTION_CALL: {
      if (is_aggregate(n)) {
        if (!b.distinct) return true;
        bind_error_text(c, ERR_AGGREGATE_IN_ORDER_BY, function_name(n));
        return false;
      }
      for (ListCell* l = reinterpret_cast<FunctionCallNode*>(n)->arguments; l != nullptr; l = l->next) {
        if (!check_part(c, static_cast<ParseNode*>(l->element), b)) return false;
      }
      return true;
    }
    default:
      break;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      return check_part(c, op(n)->operand[0], b);
    case PNC_BINARY:
      return check_part(c, op(n)->operand[0], b) && check_part(c, op(n)->operand[1], b);
    case PNC_TERNARY:
      return check_part(c, op(n)->operand[0], b) && check_part(c, op(n)->operand[1], b) &&
             check_part(c, op(n)->operand[2], b);
    default:
      return true;  // literals, lists, parameters
  }
}

bool check_part(BindContext* c, ParseNode* n, const OrderBlock& b) {
  if (n == nullptr) return true;
  ParseNode* s = bind_strip_wrappers(n);
  if (s != nullptr && derivable(c, s, b)) return true;
  return check_parts(c, s, b);
}

int32_t list_length(const ListCell* l) {
  int32_t n = 0;
  for (; l != nullptr; l = l->next) ++n;
  return n;
}

bool check_ordering(BindContext* c, ListCell* ordering, int32_t width, const OrderBlock* b) {
  for (ListCell* l = ordering; l != nullptr; l = l->next) {
    auto* item = static_cast<ParseNode*>(l->element);
    ParseNode* s = item != nullptr ? bind_strip_wrappers(item) : nullptr;
    if (s == nullptr) continue;
    if (s->kind == PN_INTEGER) {
      int32_t position = reinterpret_cast<IntegerNode*>(s)->value;
      if (position < 1 || position > width) {
        bind_error(c, ERR_INVALID_ORDER_ITEM);
        return false;
      }
      continue;
    }
    if (s->kind == PN_PARAMETER) continue;
    if (s->kind == PN_NAME && (reinterpret_cast<NameNode*>(s)->name_flags & 0x4) != 0) continue;
    if (b == nullptr) continue;  // a set operation's items name its result columns
    if (!check_part(c, s, *b)) return false;
  }
  return true;
}

bool check_query(BindContext* c, ParseNode* node);

// ---- grouped blocks ---------------------------------------------------------------------------

void collect_block_refs(ParseNode* from, std::vector<const void*>* out) {
  if (from == nullptr || stack_low()) return;
  if (from->kind == PN_GROUPING) {
    collect_block_refs(qc(from)->inner, out);
    return;
  }
  if (from->kind == PN_FROM_ITEM) {
    out->push_back(reinterpret_cast<FromItemNode*>(from)->table);
    return;
  }
  if (from->kind < PN_JOIN_COMMA || from->kind > PN_JOIN_LAST || qc(from)->inner == nullptr) return;
  collect_block_refs(qc(from)->inner, out);
  collect_block_refs(qc(qc(from)->inner)->right, out);
}

// A column of the block outside every grouping expression and aggregate argument: error
// 398. Subqueries are not entered.
bool check_grouped(BindContext* c, ParseNode* n, GroupingNode* g, const std::vector<const void*>& refs) {
  if (n == nullptr) return true;
  if (stack_low()) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  for (ListCell* l = g->group_by; l != nullptr; l = l->next) {
    if (bind_expressions_equal(c, n, static_cast<ParseNode*>(l->element), false)) return true;
  }
  ParseNode* s = bind_strip_wrappers(n);
  if (s != n) return check_grouped(c, s, g, refs);
  switch (n->kind) {
    case PN_NAME: {
      auto* name = reinterpret_cast<NameNode*>(n);
      if ((name->name_flags & 0x4) != 0 || name->bound_table == nullptr) return true;
      for (const void* r : refs) {
        if (r == name->bound_table) {
          bind_error_text(c, ERR_NOT_IN_GROUP_BY, name->name != nullptr ? name->name : "?");
          return false;
        }
      }
      return true;  // a column of an enclosing block is one value per group
    }
    case PN_BUILTIN_CALL:
    case PN_FUNCTION_CALL: {
      auto* call = reinterpret_cast<FunctionCallNode*>(n);
      // An aggregate reads the rows of its group, in its window's order when it has one.
      if (is_aggregate(n)) return true;
      for (ListCell* l = call->arguments; l != nullptr; l = l->next) {
        if (!check_grouped(c, static_cast<ParseNode*>(l->element), g, refs)) return false;
      }
      return true;
    }
    default:
      break;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      return n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL || check_grouped(c, op(n)->operand[0], g, refs);
    case PNC_BINARY:
      return check_grouped(c, op(n)->operand[0], g, refs) && check_grouped(c, op(n)->operand[1], g, refs);
    case PNC_TERNARY:
      return check_grouped(c, op(n)->operand[0], g, refs) && check_grouped(c, op(n)->operand[1], g, refs) &&
             check_grouped(c, op(n)->operand[2], g, refs);
    case PNC_OPERAND_LIST: {
      if (!check_grouped(c, op(n)->operand[0], g, refs)) return false;
      for (auto* l = reinterpret_cast<ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        if (!check_grouped(c, static_cast<ParseNode*>(l->element), g, refs)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

bool check_grouped_block(BindContext* c, QuerySpecNode* q) {
  if (q->common.inner == nullptr || q->common.inner->kind != PN_GROUPING) return true;
  auto* g = reinterpret_cast<GroupingNode*>(q->common.inner);
  std::vector<const void*> refs;
  collect_block_refs(g->common.inner, &refs);
  for (ListCell* l = q->select_list; l != nullptr; l = l->next) {
    if (!check_grouped(c, static_cast<ParseNode*>(l->element), g, refs)) return false;
  }
  for (ListCell* l = q->common.conditions; l != nullptr; l = l->next) {
    if (!check_grouped(c, static_cast<ParseNode*>(l->element), g, refs)) return false;
  }
  return true;
}

bool check_from(BindContext* c, ParseNode* from) {
  if (from == nullptr) return true;
  if (from->kind == PN_GROUPING) return check_from(c, qc(from)->inner);
  if (from->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(from)->table;
    if (t != nullptr && t->derived_query != nullptr && t->bound.view_query == nullptr) {
      return check_query(c, static_cast<ParseNode*>(t->derived_query));
    }
    return true;
  }
  if (from->kind < PN_JOIN_COMMA || from->kind > PN_JOIN_LAST || qc(from)->inner == nullptr) return true;
  return check_from(c, qc(from)->inner) && check_from(c, qc(qc(from)->inner)->right);
}

int32_t query_width(ParseNode* n) {
  while (n != nullptr && n->kind == PN_SET_OPERATION) n = qc(n)->inner;
  return n != nullptr && n->kind == PN_QUERY_SPEC ? list_length(reinterpret_cast<QuerySpecNode*>(n)->select_list) : 0;
}

bool check_query(BindContext* c, ParseNode* node) {
  if (node == nullptr) return true;
  if (stack_low()) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  bind_count_visit();
  // A query checked before passed (a failure ends the pass).
  if ((node->kind == PN_QUERY_SPEC || node->kind == PN_SET_OPERATION) && !first_time(t_checked, node)) return true;
  if (node->kind == PN_SET_OPERATION) {
    ParseNode* left = qc(node)->inner;
    return check_query(c, left) && (left == nullptr || check_query(c, qc(left)->right)) &&
           check_ordering(c, qc(node)->ordering, query_width(node), nullptr);
  }
  if (node->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    if (!check_query(c, static_cast<ParseNode*>(l->element))) return false;
  }
  if (!check_from(c, q->common.inner) || !check_grouped_block(c, q)) return false;
  OrderBlock b{q, nullptr, (q->body.body_flags & 0x1) != 0};
  if (q->common.inner != nullptr && q->common.inner->kind == PN_GROUPING && (q->second_flags & QSPEC_GROUPED) != 0) {
    b.grouping = reinterpret_cast<GroupingNode*>(q->common.inner);
  }
  return check_ordering(c, q->common.ordering, list_length(q->select_list), &b);
}

// ---- routines whose value belongs to the statement's own rows ---------------------------------

bool find_result_call(BindContext* c, const ParseNode* n, const char** out, int depth);

bool find_in(BindContext* c, const ListCell* l, const char** out, int depth) {
  for (; l != nullptr; l = l->next) {
    if (find_result_call(c, static_cast<const ParseNode*>(l->element), out, depth + 1)) return true;
  }
  return false;
}

bool result_only(BindContext* c, const ParseNode* n, const char** out) {
  if (n == nullptr || n->kind != PN_FUNCTION_CALL) return false;
  const char* name = function_name(n);
  if (c->catalog == nullptr) {
    service_unavailable("bind_check_result_routines");
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return false;
  }
  if (c->catalog->routine_class(name) != BIND_ROUTINE_CLASS_RESULT_ONLY) return false;
  *out = name;
  return true;
}

bool find_in_from(BindContext* c, const ParseNode* n, const char** out, int depth) {
  if (n == nullptr) return false;
  if (stack_low()) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  auto* q = reinterpret_cast<const QueryCommon*>(n);
  if (find_in(c, q->conditions, out, depth)) return true;
  if (n->kind == PN_FROM_ITEM) {
    // A view's query or a derived table is never the statement's own block.
    const TableRefNode* t = reinterpret_cast<const FromItemNode*>(n)->table;
    return t != nullptr && (find_result_call(c, static_cast<const ParseNode*>(t->derived_query), out, depth + 1) ||
                            find_result_call(c, t->bound.view_query, out, depth + 1));
  }
  if (n->kind == PN_GROUPING) {
    return find_in(c, reinterpret_cast<const GroupingNode*>(n)->group_by, out, depth) || find_in_from(c, q->inner, out, depth + 1);
  }
  if (n->kind < PN_JOIN_COMMA || n->kind > PN_JOIN_LAST) return false;
  return find_in(c, reinterpret_cast<const JoinNode*>(n)->on_list, out, depth) || find_in_from(c, q->inner, out, depth + 1) ||
         (q->inner != nullptr && find_in_from(c, reinterpret_cast<const QueryCommon*>(q->inner)->right, out, depth + 1));
}

// The rest of a query block, with its select items walked by the caller.
bool find_in_block(BindContext* c, const QuerySpecNode* q, const char** out, int depth) {
  return find_in(c, q->common.conditions, out, depth) || find_in(c, q->common.ordering, out, depth) ||
         find_in_from(c, q->common.inner, out, depth + 1) || find_in(c, q->body.subqueries, out, depth);
}

// A call of the result-only class anywhere in the tree.
bool find_result_call(BindContext* c, const ParseNode* n, const char** out, int depth) {
  if (n == nullptr || bind_error_pending()) return false;
  if (stack_low()) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  bind_count_visit();
  switch (n->kind) {
    case PN_FUNCTION_CALL:
    case PN_BUILTIN_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      return result_only(c, n, out) || find_in(c, call->arguments, out, depth) ||
             find_in(c, bind_call_window_ordering(call), out, depth);
    }
    case PN_QUERY_SPEC: {
      // A query searched before held no such call (the search ends at the first).
      if (!first_time(t_searched, n)) return false;
      auto* q = reinterpret_cast<const QuerySpecNode*>(n);
      return find_in(c, q->select_list, out, depth) || find_in_block(c, q, out, depth);
    }
    case PN_SET_OPERATION: {
      if (!first_time(t_searched, n)) return false;
      auto* q = reinterpret_cast<const QueryCommon*>(n);
      return find_result_call(c, q->inner, out, depth + 1) ||
             (q->inner != nullptr && find_result_call(c, reinterpret_cast<const QueryCommon*>(q->inner)->right, out, depth + 1)) ||
             find_in(c, q->ordering, out, depth);
    }
    case PN_SELECT_ITEM:
      return find_result_call(c, op(const_cast<ParseNode*>(n))->operand[0], out, depth + 1);
    default:
      break;
  }
  auto* o = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      return find_result_call(c, o->operand[0], out, depth + 1);
    case PNC_BINARY:
      return find_result_call(c, o->operand[0], out, depth + 1) || find_result_call(c, o->operand[1], out, depth + 1);
    case PNC_TERNARY:
      return find_result_call(c, o->operand[0], out, depth + 1) || find_result_call(c, o->operand[1], out, depth + 1) ||
             find_result_call(c, o->operand[2], out, depth + 1);
    case PNC_OPERAND_LIST:
      return find_result_call(c, o->operand[0], out, depth + 1) ||
             find_in(c, reinterpret_cast<const ListCell*>(o->operand[1]), out, depth);
    default:
      return false;
  }
}

// A whole value that may be a result-only call: only its arguments are searched.
bool find_beside_whole_call(BindContext* c, const ParseNode* value, const char** out, int depth) {
  const char* ignored = nullptr;
  if (result_only(c, value, &ignored)) return find_in(c, reinterpret_cast<const FunctionCallNode*>(value)->arguments, out, depth);
  return find_result_call(c, value, out, depth);
}

// Error 17 for a result-only routine called anywhere but as a whole select item of the
// statement's own block (`top`, when the statement admits one) or as a whole SET value.
bool check_result_routines(BindContext* c, ParseNode* node, bool top) {
  OncePerPass once(&t_searched);
  const char* name = nullptr;
  bool found = false;
  if (node == nullptr) return true;
  if (node->kind == PN_UPDATE_BODY) {
    auto* u = reinterpret_cast<UpdateBodyNode*>(node);
    for (ListCell* l = u->assignments; l != nullptr && !found; l = l->next) {
      auto* a = static_cast<ParseNode*>(l->element);
      if (a == nullptr) continue;
      found = a->kind == PN_ASSIGN_TARGET ? find_result_call(c, op(a)->operand[0], &name, 1) ||
                                                find_beside_whole_call(c, bind_strip_wrappers(op(a)->operand[1]), &name, 1)
                                          : find_result_call(c, a, &name, 1);
    }
    found = found || find_in(c, u->common.conditions, &name, 0) || find_in(c, u->body.subqueries, &name, 0) ||
            find_in_from(c, u->from_list, &name, 1);
  } else if (node->kind == PN_DELETE_BODY) {
    auto* d = reinterpret_cast<DeleteBodyNode*>(node);
    found = find_in(c, d->common.conditions, &name, 0) || find_in(c, d->body.subqueries, &name, 0) ||
            find_in_from(c, d->from_list, &name, 1);
  } else if (top && node->kind == PN_QUERY_SPEC) {
    auto* q = reinterpret_cast<QuerySpecNode*>(node);
    bool admits = (q->body.body_flags & 0x1) == 0 && (q->bind_flags & SCOPE_SYSTEM_MADE) == 0;
    for (ListCell* l = q->select_list; l != nullptr && !found; l = l->next) {
      auto* item = static_cast<ParseNode*>(l->element);
      if (item != nullptr && item->kind == PN_SELECT_ITEM) item = op(item)->operand[0];
      found = admits ? find_beside_whole_call(c, bind_strip_wrappers(item), &name, 1) : find_result_call(c, item, &name, 1);
    }
    found = found || find_in_block(c, q, &name, 0);
  } else {
    found = find_result_call(c, node, &name, 0);
  }
  if (found) bind_error_text(c, ERR_ROUTINE_CALL_MISPLACED, name);
  return !bind_error_pending();
}

ParseNode* statement_query_of(StatementRecord* s) {
  switch (s->kind) {
    case STMT_SELECT:
      return static_cast<ParseNode*>(s->detail);
    case STMT_INSERT:
    case STMT_SELECT_INTO_TEMP: {
      auto* body = static_cast<ParseNode*>(s->detail);
      return body != nullptr && body->kind == PN_INSERT_BODY ? reinterpret_cast<InsertBodyNode*>(body)->query : nullptr;
    }
    case STMT_ALTER_TABLE:
    case STMT_LOAD_TABLE:
      return static_cast<ParseNode*>(s->bound[1]);  // the whole-table query the binder made
    case STMT_UNLOAD_QUERY: {
      auto* detail = static_cast<StatementDetail*>(s->detail);
      return detail != nullptr ? static_cast<ParseNode*>(detail->record) : nullptr;
    }
    default:
      return nullptr;
  }
}

// The join trees of a query checked and settled: table rings merged, outer-join
// predicates placed and the outer-join sets checked.
bool settle_joins(BindContext* c, ParseNode* q) {
  return bind_check_join_trees(c, q) && bind_merge_table_rings(c, q) && bind_outer_join_predicates(c, q) &&
         bind_check_outer_join_sets(c, q);
}

// The outer joins of a query optimised, its blocks reshaped (`top_may_update` as for
// bind_reshape_blocks), derived tables given their conditions and needless DISTINCTs
// dropped; false when a step failed.
bool optimise_block_tree(BindContext* c, ParseNode* q, bool top_may_update, ParseNode* enclosing_from = nullptr) {
  bool ok = oj_optimise_tree(c, q);
  // Flattened subqueries bring their conditions into the block: place them too.
  if (ok && bind_reshape_blocks(c, q, top_may_update, enclosing_from)) ok = !bind_error_pending() && oj_optimise_tree(c, q);
  if (ok) oj_push_into_derived_tree(c, q);
  if (ok && !bind_error_pending()) key_eliminate_distinct_tree(c, q);
  return ok;
}

// The subqueries of an UPDATE or DELETE are queries of their own; the body's search
// condition is simplified, and its FROM tree (the join the change runs over) reduced:
// keyed subqueries flattened into it, tables it needs no more removed.
ComResult finish_change(BindContext* c, ParseNode* body) {
  if (body == nullptr || (body->kind != PN_UPDATE_BODY && body->kind != PN_DELETE_BODY)) return COM_OK;
  BodyBlock* block = body->kind == PN_UPDATE_BODY ? &reinterpret_cast<UpdateBodyNode*>(body)->body
                                                  : &reinterpret_cast<DeleteBodyNode*>(body)->body;
  bool ok = true;
  {
    OncePerPass once(&t_checked);
    for (ListCell* l = block->subqueries; l != nullptr && ok; l = l->next) ok = check_query(c, static_cast<ParseNode*>(l->element));
  }
  ok = ok && check_result_routines(c, body, false);
  if (ok && c->call_words[BIND_WORD_NESTED] == 0) {
    for (ListCell* l = block->subqueries; l != nullptr && ok; l = l->next) {
      auto* q = static_cast<ParseNode*>(l->element);
      ok = settle_joins(c, q);
    }
    if (ok && c->call_words[BIND_WORD_STOP_AFTER_JOINS] != 0) return COM_OK;
    ok = ok && bind_rewrite_change_through_view(c, body);
    if (ok && (c->call_words[BIND_WORD_FIRST] & 0x1) == 0) {
      pred_simplify_tree(c, body);
      // A subquery sees the change's tables: nothing merged or flattened into it may
      // bring a table under one of their names.
      ParseNode* from = reinterpret_cast<QueryCommon*>(body)->inner;
      for (ListCell* l = block->subqueries; l != nullptr && ok && !bind_error_pending(); l = l->next) {
        auto* q = static_cast<ParseNode*>(l->element);
        ok = optimise_block_tree(c, q, false, from);
      }
      if (ok && !bind_error_pending()) {
        bind_reduce_change(c, body);
        ok = !bind_error_pending();
      }
    }
  }
  if (!ok || err_pending()) {
    if (!err_pending()) err_raise(ERR_NO_MATCHING_OPERATOR);
    return COM_E_FAIL;
  }
  return COM_OK;
}

// The queries standing in an expression (not those nested in them), in order.
void collect_queries(ParseNode* n, std::vector<ParseNode*>* out) {
  if (n == nullptr || stack_low()) return;
  bind_count_visit();
  if (n->kind == PN_QUERY_SPEC || n->kind == PN_SET_OPERATION) {
    out->push_back(n);
    return;
  }
  if (n->kind == PN_BUILTIN_CALL || n->kind == PN_FUNCTION_CALL) {
    auto* call = reinterpret_cast<FunctionCallNode*>(n);
    for (ListCell* l = call->arguments; l != nullptr; l = l->next) collect_queries(static_cast<ParseNode*>(l->element), out);
    for (ListCell* l = bind_call_window_ordering(call); l != nullptr; l = l->next) {
      collect_queries(static_cast<ParseNode*>(l->element), out);
    }
    return;
  }
  bool all = true;
  bind_visit_operands(
      n,
      [&](ParseNode* o) {
        collect_queries(o, out);
        return true;
      },
      &all);
}

// INSERT ... VALUES, an assignment to a variable and a statement of one expression: the
// queries in their expressions are checked and rewritten as queries of their own, as a
// change's subqueries are; an INSERT into a view goes to the view's table.
ComResult finish_expressions(BindContext* c, StatementRecord* s) {
  auto* body = static_cast<ParseNode*>(s->detail);
  std::vector<ParseNode*> values;
  if (body != nullptr && body->kind == PN_INSERT_BODY) {
    auto* insert = reinterpret_cast<InsertBodyNode*>(body);
    for (ListCell* l = insert->values; l != nullptr; l = l->next) values.push_back(static_cast<ParseNode*>(l->element));
    for (ListCell* row = insert->further_rows; row != nullptr; row = row->next) {
      for (ListCell* l = static_cast<ListCell*>(row->element); l != nullptr; l = l->next) {
        values.push_back(static_cast<ParseNode*>(l->element));
      }
    }
  } else if (body != nullptr && body->kind == PN_ASSIGNMENT_BODY) {
    values.push_back(reinterpret_cast<AssignmentBodyNode*>(body)->value);
  } else if (body != nullptr && body->kind == PN_EXPRESSION_BODY) {
    values.push_back(reinterpret_cast<ExpressionBodyNode*>(body)->head);
  } else if (s->kind == STMT_EXPRESSION) {
    values.push_back(body);
  }
  std::vector<ParseNode*> queries;
  for (ParseNode* v : values) collect_queries(v, &queries);
  bool ok = true;
  {
    OncePerPass once(&t_checked);
    for (size_t i = 0; i < queries.size() && ok; ++i) ok = check_query(c, queries[i]);
  }
  for (size_t i = 0; i < values.size() && ok; ++i) ok = check_result_routines(c, values[i], false);
  if (ok && c->call_words[BIND_WORD_NESTED] == 0) {
    for (size_t i = 0; i < queries.size() && ok; ++i) {
      ParseNode* q = queries[i];
      ok = settle_joins(c, q);
    }
    ok = ok && bind_rewrite_insert_through_view(c, body);
    if (ok && (c->call_words[BIND_WORD_FIRST] & 0x1) == 0) {
      for (size_t i = 0; i < queries.size() && ok && !bind_error_pending(); ++i) {
        ParseNode* q = queries[i];
        pred_simplify_tree(c, q);
        ok = !bind_error_pending() && optimise_block_tree(c, q, false);
      }
    }
  }
  if (!ok || err_pending()) {
    if (!err_pending()) err_raise(ERR_NO_MATCHING_OPERATOR);
    return COM_E_FAIL;
  }
  return COM_OK;
}

}  // namespace

bool bind_check_tree(BindContext* c, ParseNode* node) {
  OncePerPass once(&t_checked);
  return check_query(c, node) && !bind_error_pending();
}

ComResult sql_bind_finish(const BindRequest& request, StatementRecord* statement, BoundTableList* tables) {
  if (statement == nullptr || request.statement_allocator == nullptr) {
    service_unavailable("sql_bind_finish");
    return COM_E_FAIL;
  }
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
  c.tables = tables;
  // References made here get range numbers above every one given while binding.
  c.range_counter = 100 * (tables != nullptr ? tables->count : 0);
  ParseNode* query = statement_query_of(statement);
  if (query == nullptr && (statement->kind == STMT_UPDATE || statement->kind == STMT_DELETE)) {
    return finish_change(&c, static_cast<ParseNode*>(statement->detail));
  }
  if (query == nullptr) {
    switch (statement->kind) {
      case STMT_INSERT:
      case STMT_SELECT_INTO_TEMP:
      case STMT_SET_VARIABLE:
      case STMT_EXPRESSION:
        return finish_expressions(&c, statement);
      default:
        return COM_OK;
    }
  }
  bool ok = bind_check_tree(&c, query) &&
            check_result_routines(&c, query, statement->kind == STMT_SELECT || statement->kind == STMT_INSERT);
  if (ok && c.call_words[BIND_WORD_NESTED] == 0) {
    ok = settle_joins(&c, query);
    if (ok && statement->kind == STMT_INSERT) ok = bind_rewrite_insert_through_view(&c, static_cast<ParseNode*>(statement->detail));
    // Word 6: the joins are checked and settled; the rewrites are left out.
    if (ok && !err_pending() && c.call_words[BIND_WORD_STOP_AFTER_JOINS] != 0) return COM_OK;
    if (ok && (c.call_words[BIND_WORD_FIRST] & 0x1) == 0) {
      pred_simplify_tree(&c, query);
      bind_push_having_conditions(&c, query);
      ok = !bind_error_pending() && optimise_block_tree(&c, query, statement->kind == STMT_SELECT);
      if (ok && !bind_error_pending()) bind_place_conditions_at_tables(query);
      if (ok && !bind_error_pending()) pred_rewrite_quantified_comparisons(&c, query);
      if (ok && !bind_error_pending()) bind_rewrite_quantified_subqueries(&c, query);
      ok = ok && !bind_error_pending();
    }
    ok = ok && bind_number_join_sets(&c, query);
  }
  if (!ok || err_pending()) {
    if (!err_pending()) err_raise(ERR_NO_MATCHING_OPERATOR);
    return COM_E_FAIL;
  }
  return COM_OK;
}
