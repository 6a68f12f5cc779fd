// Sub-queries in conditions and select items (planner_subquery.h).
#include "optimizer/planner_subquery.h"

#include <algorithm>

#include "optimizer/planner.h"
#include "optimizer/planner_grouping.h"
#include "optimizer/pred_translate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/bind_rewrite.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/operator_resolution.h"

namespace {

constexpr uint32_t kSubqueryUseHeapTag = PLANNER_QUERY_HEAP_TAG;

ParseNode* sq_strip_parens(ParseNode* n) {
  while (n != nullptr && n->kind == PN_PAREN) n = reinterpret_cast<OperatorNode*>(n)->operand[0];
  return n;
}

ParseNode* sq_operand_of(ParseNode* n, int i) { return reinterpret_cast<OperatorNode*>(n)->operand[i]; }

// The use record of a member, made on first need (owned by the translation scope).
SubqueryUse* sq_use_of(QueryOptimizer* o, JoinTable* t) {
  if (t->translation_word != nullptr) return static_cast<SubqueryUse*>(t->translation_word);
  auto* use = opt_new<SubqueryUse>(o, kSubqueryUseHeapTag);
  if (use == nullptr || !xlate_add_owned_object(o->scope(), use)) {
    opt_destroy(use);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  t->translation_word = use;
  return use;
}

// The sub-block member standing for a query parse node.
JoinTable* sq_member_for(QueryOptimizer* o, ParseNode* query) {
  OptListIter it;
  optlist_iter_start(&it, o->other_elements);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* p = static_cast<BasePlanner*>(e);
    if (p->parse == query && p->reached_through != nullptr &&
        (p->reached_through->reference_kind == JOIN_REF_SUB_BLOCK ||
         p->reached_through->reference_kind == JOIN_REF_EVALUATED ||
         p->reached_through->reference_kind == JOIN_REF_LAZY)) {
      return p->reached_through;
    }
  }
  return nullptr;
}

// The first output of a block or set operation (its first branch's), or null.
PlannerOutputItem* sq_first_output(BasePlanner* p) {
  while (p != nullptr && p->planner_kind() == PLANNER_KIND_SET_OPERATION) {
    auto* s = static_cast<SetOperationPlanner*>(p);
    auto* branch = optlist_count(s->branches) > 0 ? static_cast<JoinTable*>(optlist_get(s->branches, 0)) : nullptr;
    p = branch != nullptr ? static_cast<BasePlanner*>(branch->table_planner) : nullptr;
  }
  if (p == nullptr || optlist_count(p->outputs) == 0) return nullptr;
  return static_cast<PlannerOutputItem*>(optlist_get(p->outputs, 0));
}

// The member of a sub-query whose outputs and conditions are translated, with its record.
JoinTable* sq_prepared_member(QueryOptimizer* o, ParseNode* query, SubqueryUse** use) {
  query = sq_strip_parens(query);
  JoinTable* t = query != nullptr ? sq_member_for(o, query) : nullptr;
  if (t == nullptr) {
    if (!err_pending()) err_set1(ERR_FATAL, "sub-query without a planner");
    return nullptr;
  }
  auto* sub = static_cast<BasePlanner*>(t->table_planner);
  // Its conditions are translated now (a select item asks before the block's conditions),
  // so that every column it reads from outside is recorded.
  if (sub == nullptr || !sub->post_selection_check(1) || !sub->post_selection_check(2)) return nullptr;
  *use = sq_use_of(o, t);
  return *use != nullptr ? t : nullptr;
}

// A node over the correlation columns (plus `extra`), never shared with another.
ExprNode* sq_answer_node(QueryOptimizer* o, SubqueryUse* use, ExprNode* extra) {
  const uint32_t n = use->correlation.count + (extra != nullptr ? 1 : 0);
  ExprBuilder* b = o->builder();
  const uint32_t saved = b->flags();
  b->set_flags(saved | 1);
  ExprNode* node = b->new_node(n);
  b->set_flags(saved);
  if (node == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->operand_count = n;
  uint32_t i = 0;
  for (NodeListLink* l = use->correlation.first; l != nullptr; l = l->next) expr_pair(node, i++)->operand = l->item;
  if (extra != nullptr) expr_pair(node, i)->operand = extra;
  node->routine = bif_eval_plan_value;
  node->flags = (node->flags & EXPR_BUILDER_MARK) | EXPR_NULL | EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  xlate_register_node(o->scope(), node);
  return node;
}

ExprNode* sq_subquery_value(QueryOptimizer* o, ParseNode* query) {
  SubqueryUse* use = nullptr;
  JoinTable* t = sq_prepared_member(o, query, &use);
  if (t == nullptr) return nullptr;
  if (use->mode == SUBQUERY_MODE_SCALAR) return use->node;  // referenced again: one member
  PlannerOutputItem* out = sq_first_output(static_cast<BasePlanner*>(t->table_planner));
  if (out == nullptr || out->value == nullptr) {
    if (!err_pending()) err_set1(ERR_FATAL, "sub-query value without a select item");
    return nullptr;
  }
  ExprNode* node = sq_answer_node(o, use, nullptr);
  if (node == nullptr) return nullptr;
  node->type = out->value->type;
  t->reference_kind = JOIN_REF_EVALUATED;
  use->mode = SUBQUERY_MODE_SCALAR;
  use->node = node;
  return node;
}

int sq_complement(int kind) {
  switch (kind) {
    case CMP_KIND_EQ: return CMP_KIND_NE;
    case CMP_KIND_NE: return CMP_KIND_EQ;
    case CMP_KIND_GT: return CMP_KIND_LE;
    case CMP_KIND_GE: return CMP_KIND_LT;
    case CMP_KIND_LT: return CMP_KIND_GE;
    case CMP_KIND_LE: return CMP_KIND_GT;
    default: return 0;
  }
}

PredicateNode* sq_truth_predicate(QueryOptimizer* o, SubqueryUse* use, ExprNode* node) {
  SubqueryPred* p = pred_new_subquery(o, nullptr, node);
  if (p == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  use->predicate = p;
  return p;
}

PredicateNode* sq_subquery_predicate(QueryOptimizer* o, ParseNode* n) {
  n = sq_strip_parens(n);
  if (n == nullptr) return nullptr;
  if (n->kind == PN_EXISTS) {
    SubqueryUse* use = nullptr;
    JoinTable* t = sq_prepared_member(o, sq_operand_of(n, 0), &use);
    if (t == nullptr) return nullptr;
    if (use->mode != SUBQUERY_MODE_NONE) {
      if (use->above_grouping && use->answer != nullptr) return use->answer;
      err_set1(ERR_FATAL, "a sub-query used twice");
      return nullptr;
    }
    ExprNode* node = sq_answer_node(o, use, nullptr);
    if (node == nullptr) return nullptr;
    val_init_type(&node->type, TYPE_INT, 0);
    t->reference_kind = JOIN_REF_LAZY;
    use->mode = SUBQUERY_MODE_EXISTS;
    use->node = node;
    use->answer = sq_truth_predicate(o, use, node);
    return use->answer;
  }
  int kind = xlate_comparison_kind(n->kind);
  ParseNode* right = kind != 0 ? sq_strip_parens(sq_operand_of(n, 1)) : nullptr;
  if (right == nullptr || (right->kind != PN_SOME && right->kind != PN_ALL)) return nullptr;
  const bool all = right->kind == PN_ALL;
  if (all) kind = sq_complement(kind);
  SubqueryUse* use = nullptr;
  JoinTable* t = sq_prepared_member(o, sq_operand_of(right, 0), &use);
  if (t == nullptr) return nullptr;
  if (use->mode != SUBQUERY_MODE_NONE) {
    if (use->above_grouping && use->answer != nullptr) return use->answer;
    err_set1(ERR_FATAL, "a sub-query used twice");
    return nullptr;
  }
  PlannerOutputItem* out = sq_first_output(static_cast<BasePlanner*>(t->table_planner));
  if (out == nullptr || out->value == nullptr) {
    if (!err_pending()) err_set1(ERR_FATAL, "quantified sub-query without a select item");
    return nullptr;
  }
  ExprNode* compared = xlate_node(o->builder(), sq_operand_of(n, 0));
  if (err_pending()) return nullptr;
  if (use->above_grouping && t->owner != nullptr) {
    // A HAVING operand: its grouping values and aggregates are read from the grouped row.
    compared = planner_grouped_lift_whole(t->owner, compared);
    if (compared == nullptr) {
      if (!err_pending()) err_set(ERR_PRED_ALREADY_IN_JUNCTION);
      return nullptr;
    }
  }
  // The holder takes each row's value of the sub-query; never shared, never folded.
  ExprBuilder* b = o->builder();
  const uint32_t saved = b->flags();
  b->set_flags(saved | 1);
  ExprNode* holder = b->new_node(0);
  b->set_flags(saved);
  if (holder == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  holder->type = out->value->type;
  holder->routine = bif_eval_nothing;
  holder->flags = (holder->flags & EXPR_BUILDER_MARK) | EXPR_NULL | EXPR_EVALUATED;
  xlate_register_node(o->scope(), holder);
  // An untyped NULL takes the type of the sub-query's column (it compares unknown anyway).
  if (compared != nullptr && compared->type.descriptor == nullptr) {
    compared = xlate_convert(o->builder(), compared, op_type_code(holder));
    if (compared == nullptr || err_pending()) return nullptr;
  }
  CondTranslator translator;
  cond_translator_init(&translator, o->builder());
  PredicateNode* comparison = xlate_comparison(&translator, compared, holder, kind);
  if (comparison == nullptr || err_pending()) {
    if (!err_pending()) xlate_report_node_error(n);
    return nullptr;
  }
  ExprNode* node = sq_answer_node(o, use, compared);
  if (node == nullptr) return nullptr;
  val_init_type(&node->type, TYPE_INT, 0);
  t->reference_kind = JOIN_REF_LAZY;
  use->mode = SUBQUERY_MODE_ANY;
  use->node = node;
  use->holder = holder;
  use->comparison = comparison;
  PredicateNode* p = sq_truth_predicate(o, use, node);
  if (p != nullptr && all) p = pred_new_not(o, p);
  use->answer = p;
  return p;
}

}  // namespace


SubqueryUse* planner_subquery_use(const JoinTable* member) {
  return member != nullptr ? static_cast<SubqueryUse*>(member->translation_word) : nullptr;
}

void planner_install_subqueries(QueryOptimizer* optimizer) {
  optimizer->subquery_value = sq_subquery_value;
  optimizer->subquery_predicate = sq_subquery_predicate;
}

namespace {

// The planner around a block: the owner of the member it is reached through, or the set
// operation whose branch it is.
BasePlanner* sq_enclosing(QueryOptimizer* o, BasePlanner* p) {
  JoinTable* through = p->reached_through;
  if (through == nullptr) return nullptr;
  if (through->owner != nullptr) return through->owner;
  OptListIter it;
  optlist_iter_start(&it, o->other_elements);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* q = static_cast<BasePlanner*>(e);
    if (q->planner_kind() != PLANNER_KIND_SET_OPERATION) continue;
    OptPtrList* branches = static_cast<SetOperationPlanner*>(q)->branches;
    for (uint32_t i = 0; i < optlist_count(branches); ++i) {
      if (optlist_get(branches, i) == through) return q;
    }
  }
  return nullptr;
}

}  // namespace

bool planner_note_column(QueryOptimizer* o, JoinTable* member, ExprNode* column) {
  auto* active = static_cast<BasePlanner*>(o->current_planner);
  QueryBlockPlanner* owner = member != nullptr ? member->owner : nullptr;
  if (active == nullptr || owner == nullptr || column == nullptr) return true;
  // The owner is an enclosing block when it is found going out from the active block, or
  // when it is read through a member (a grouped block) of a block found so.
  auto reads_owner = [&](BasePlanner* p) {
    return p == owner || (owner->reached_through != nullptr && owner->reached_through->owner == p &&
                          owner->planner_kind() == PLANNER_KIND_GROUPED);
  };
  uint32_t depth = 0;
  BasePlanner* p = active;
  while (p != nullptr && !reads_owner(p) && depth < 256) {
    p = sq_enclosing(o, p);
    ++depth;
  }
  if (p == nullptr || depth == 0 || depth >= 256) return true;
  for (BasePlanner* q = active; q != nullptr && q != p; q = sq_enclosing(o, q)) {
    SubqueryUse* use = sq_use_of(o, q->reached_through);
    if (use == nullptr) return false;
    if (nodelist_append_unique(&use->correlation, column) == NODELIST_REFUSED) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
  }
  return true;
}

// ---- The SET values of a searched UPDATE ---------------------------------------------------------

namespace {

// The query of a sub-query condition (EXISTS, or a comparison with ANY or ALL), or null.
ParseNode* sq_condition_query(ParseNode* n) {
  n = sq_strip_parens(n);
  if (n == nullptr) return nullptr;
  if (n->kind == PN_EXISTS) return sq_strip_parens(sq_operand_of(n, 0));
  if (xlate_comparison_kind(n->kind) == 0) return nullptr;
  ParseNode* right = sq_strip_parens(sq_operand_of(n, 1));
  if (right == nullptr || (right->kind != PN_SOME && right->kind != PN_ALL)) return nullptr;
  return sq_strip_parens(sq_operand_of(right, 0));
}

// A SET value's column of a table other than the target (UPDATE t SET v = u.w FROM u):
// the search's block resolves it to the node its plan fills from u's rows, kept for the
// translation of the value. The target's own columns are the target instance's.
bool sq_note_update_column(QueryOptimizer* o, NameNode* name) {
  auto* ref = static_cast<const TableRefNode*>(name->bound_table);
  if (ref == nullptr || (name->name_flags & 0x4) != 0 || (ref->bound.marks & TREF_MARK_CHANGE_TARGET) != 0) return true;
  for (const auto& known : o->update_columns) {
    if (known.first == name) return true;
  }
  ExprNode* node = planner_column_node(o, name);
  if (node == nullptr || err_pending()) return false;
  o->update_columns.emplace_back(name, node);
  return true;
}

// The correlation columns of a SET value's sub-query that the search's other tables fill
// (never the target's, which a collected row reads again): noted for the rows an UPDATE
// collects before its first change, which carry their values.
void sq_note_update_correlation(QueryOptimizer* o, QueryBlockPlanner* block, const SubqueryUse* use) {
  if (use == nullptr || block == nullptr) return;
  const uint32_t members = optlist_count(block->tables);
  for (const NodeListLink* l = use->correlation.first; l != nullptr; l = l->next) {
    ExprNode* node = l->item;
    if (node == nullptr ||
        std::find(o->update_correlation.begin(), o->update_correlation.end(), node) != o->update_correlation.end()) {
      continue;
    }
    for (uint32_t i = 0; i < members; ++i) {
      auto* t = static_cast<JoinTable*>(optlist_get(block->tables, i));
      if (t == nullptr || (t->table_flags & JOIN_TABLE_CHANGE_TARGET) != 0 || !t->delivers(node)) continue;
      o->update_correlation.push_back(node);
      break;
    }
  }
}

// Plans every sub-query of one SET value (not those nested in another sub-query: they
// belong to its block), and resolves the columns it reads of the search's other tables.
bool sq_translate_update_value(QueryOptimizer* o, QueryBlockPlanner* block, ParseNode* n, int depth) {
  n = sq_strip_parens(n);
  if (n == nullptr) return true;
  if (depth > 200) {
    err_set(ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  if (n->kind == PN_NAME || n->kind == PN_COLUMN_WRAPPER) return sq_note_update_column(o, reinterpret_cast<NameNode*>(n));
  if (n->kind == PN_QUERY_SPEC || n->kind == PN_SET_OPERATION) {
    SubqueryUse* use = planner_subquery_use(sq_member_for(o, n));
    if (use == nullptr || use->mode != SUBQUERY_MODE_SCALAR) {
      if (o->query_value(n) == nullptr || err_pending()) return false;
      use = planner_subquery_use(sq_member_for(o, n));
    }
    sq_note_update_correlation(o, block, use);
    return true;
  }
  if (ParseNode* query = sq_condition_query(n)) {
    SubqueryUse* use = planner_subquery_use(sq_member_for(o, query));
    if (use == nullptr || use->answer == nullptr) {
      if (o->predicate_of(n) == nullptr || err_pending()) return false;
      use = planner_subquery_use(sq_member_for(o, query));
    }
    sq_note_update_correlation(o, block, use);
    return true;
  }
  if (n->kind == PN_SOME || n->kind == PN_ALL) return true;  // reached through its comparison only
  auto* op = reinterpret_cast<OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: case PNC_WRAPPER: return sq_translate_update_value(o, block, op->operand[0], depth + 1);
    case PNC_BINARY:
      return sq_translate_update_value(o, block, op->operand[0], depth + 1) &&
             sq_translate_update_value(o, block, op->operand[1], depth + 1);
    case PNC_TERNARY:
      return sq_translate_update_value(o, block, op->operand[0], depth + 1) &&
             sq_translate_update_value(o, block, op->operand[1], depth + 1) &&
             sq_translate_update_value(o, block, op->operand[2], depth + 1);
    case PNC_OPERAND_LIST: {
      if (!sq_translate_update_value(o, block, op->operand[0], depth + 1)) return false;
      for (auto* c = reinterpret_cast<ListCell*>(op->operand[1]); c != nullptr; c = c->next) {
        if (!sq_translate_update_value(o, block, static_cast<ParseNode*>(c->element), depth + 1)) return false;
      }
      return true;
    }
    case PNC_CALL: {
      for (ListCell* c = reinterpret_cast<FunctionCallNode*>(n)->arguments; c != nullptr; c = c->next) {
        if (!sq_translate_update_value(o, block, static_cast<ParseNode*>(c->element), depth + 1)) return false;
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace

bool planner_translate_update_values(QueryBlockPlanner* block) {
  QueryOptimizer* o = block->optimizer;
  for (ListCell* cell = o->update_values; cell != nullptr; cell = cell->next) {
    auto* pair = static_cast<ParseNode*>(cell->element);
    if (pair == nullptr || pair->kind != PN_ASSIGN_TARGET) continue;  // refused where the values are assigned
    if (!sq_translate_update_value(o, block, sq_operand_of(pair, 1), 0)) {
      if (!err_pending()) xlate_report_node_error(sq_operand_of(pair, 1));
      return false;
    }
  }
  return true;
}

ExprNode* planner_update_subquery_value(QueryOptimizer* optimizer, ParseNode* query) {
  if (optimizer == nullptr) return nullptr;
  SubqueryUse* use = planner_subquery_use(sq_member_for(optimizer, sq_strip_parens(query)));
  return use != nullptr && use->mode == SUBQUERY_MODE_SCALAR ? use->node : nullptr;
}

ExprNode* planner_update_column_value(QueryOptimizer* optimizer, const NameNode* name) {
  if (optimizer == nullptr) return nullptr;
  for (const auto& known : optimizer->update_columns) {
    if (known.first == name) return known.second;
  }
  return nullptr;
}

PredicateNode* planner_update_subquery_predicate(QueryOptimizer* optimizer, ParseNode* condition) {
  ParseNode* query = optimizer != nullptr ? sq_condition_query(condition) : nullptr;
  if (query == nullptr) return nullptr;
  SubqueryUse* use = planner_subquery_use(sq_member_for(optimizer, query));
  return use != nullptr ? use->answer : nullptr;
}

// ---- Sub-queries read above a grouping ----------------------------------------------------------

namespace {

bool sq_mark_above(QueryOptimizer* o, ParseNode* n, int depth) {
  n = sq_strip_parens(n);
  if (n == nullptr) return true;
  if (depth > 200) {
    err_set(ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  ParseNode* query = nullptr;
  if (n->kind == PN_QUERY_SPEC || n->kind == PN_SET_OPERATION) query = n;
  else if (n->kind == PN_SOME || n->kind == PN_ALL || n->kind == PN_EXISTS) query = sq_strip_parens(sq_operand_of(n, 0));
  if (query != nullptr) {
    if (JoinTable* t = sq_member_for(o, query)) {
      SubqueryUse* use = sq_use_of(o, t);
      if (use == nullptr) return false;
      use->above_grouping = true;
    }
    return true;
  }
  auto* op = reinterpret_cast<OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: case PNC_WRAPPER: return sq_mark_above(o, op->operand[0], depth + 1);
    case PNC_BINARY: return sq_mark_above(o, op->operand[0], depth + 1) && sq_mark_above(o, op->operand[1], depth + 1);
    case PNC_TERNARY:
      return sq_mark_above(o, op->operand[0], depth + 1) && sq_mark_above(o, op->operand[1], depth + 1) &&
             sq_mark_above(o, op->operand[2], depth + 1);
    case PNC_OPERAND_LIST: {
      if (!sq_mark_above(o, op->operand[0], depth + 1)) return false;
      for (auto* c = reinterpret_cast<ListCell*>(op->operand[1]); c != nullptr; c = c->next) {
        if (!sq_mark_above(o, static_cast<ParseNode*>(c->element), depth + 1)) return false;
      }
      return true;
    }
    case PNC_CALL: {
      // An aggregate's arguments read the base rows.
      if ((reinterpret_cast<FunctionCallNode*>(n)->call_flags & CALL_AGGREGATE_EXTRA) != 0) return true;
      for (ListCell* c = reinterpret_cast<FunctionCallNode*>(n)->arguments; c != nullptr; c = c->next) {
        if (!sq_mark_above(o, static_cast<ParseNode*>(c->element), depth + 1)) return false;
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace

bool planner_mark_grouped_subqueries(QueryBlockPlanner* block, ParseNode* expression) {
  return sq_mark_above(block->optimizer, expression, 0);
}

ExprNode* planner_grouped_outer_column(QueryOptimizer* o, NameNode* name) {
  // From the active block outwards: the first member marked as read above its owner's
  // grouping whose owner's grouped block holds the named table.
  auto* p = static_cast<BasePlanner*>(o->current_planner);
  for (int depth = 0; p != nullptr && depth < 256; ++depth) {
    JoinTable* through = p->reached_through;
    SubqueryUse* use = planner_subquery_use(through);
    BasePlanner* outer = sq_enclosing(o, p);
    if (use != nullptr && use->above_grouping && through->owner != nullptr) {
      if (GroupedBlockPlanner* g = planner_grouped_member(through->owner)) {
        ExprNode* value = planner_grouped_value_of(g, name);
        if (value != nullptr || err_pending()) {
          if (value == nullptr || !planner_note_column(o, g->reached_through, value)) return nullptr;
          return value;
        }
      }
    }
    p = outer;
  }
  return nullptr;
}
