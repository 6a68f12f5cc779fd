// The planner classes: construction from bound parse trees, set-up steps, optimisation,
// the search seam and the estimates.
#include "optimizer/planner.h"

#include <cstring>

#include <strings.h>

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "optimizer/access_path.h"
#include "optimizer/expr_context.h"
#include "optimizer/join_table_services.h"
#include "optimizer/planner_grouping.h"
#include "optimizer/planner_subquery.h"
#include "optimizer/pred_translate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "sql/parse_nodes.h"
#include "sql/bind_rewrite.h"
#include "sql/query_nodes.h"
#include "values/aggregate_functions.h"
#include "values/node_vector.h"
#include "values/operator_resolution.h"

namespace {

// The two replaceable services of the planners: the join search with its cost figures, and the
// table look-up. The setters put the base object back when given null, so g_search and g_tables
// are never null and are used without a test. Both are plain globals, so an exchange also takes
// effect for planners that already exist.
JoinSearchServices g_base_search;
JoinSearchServices* g_search = &g_base_search;
PlannerTableServices g_base_tables;
PlannerTableServices* g_tables = &g_base_tables;

// The cast checks nothing. It is applied to statement bodies and to FROM tree nodes alike, so the
// kinds passed in must share the layout of `inner`, `conditions`, `right` and `further`.
QueryCommon* qc(ParseNode* n) { return reinterpret_cast<QueryCommon*>(n); }

// Null for a null node and for kinds without a body block, such as a set operation. Callers take
// null as "no FROM list and no row limit", not as an error.
BodyBlock* body_of(ParseNode* n) {
  switch (n == nullptr ? 0 : n->kind) {
    case PN_QUERY_SPEC: return &reinterpret_cast<QuerySpecNode*>(n)->body;
    case PN_INSERT_BODY: return &reinterpret_cast<InsertBodyNode*>(n)->body;
    case PN_UPDATE_BODY: return &reinterpret_cast<UpdateBodyNode*>(n)->body;
    case PN_DELETE_BODY:
    case PN_STATEMENT_BODY0: return &reinterpret_cast<DeleteBodyNode*>(n)->body;
    default: return nullptr;
  }
}

// Either flag is enough: a query with aggregates but no GROUP BY counts as grouped too, and so
// gets a grouped member in QueryBlockPlanner::add_members.
bool is_grouped(ParseNode* n) {
  return n != nullptr && n->kind == PN_QUERY_SPEC &&
         (reinterpret_cast<QuerySpecNode*>(n)->second_flags & (QSPEC_GROUPED | QSPEC_AGGREGATES)) != 0;
}

// Answers for query specifications alone. A set operation keeps its duplicate elimination in its
// own flags, which new_block_planner reads.
bool is_distinct(ParseNode* n) {
  BodyBlock* b = n != nullptr && n->kind == PN_QUERY_SPEC ? body_of(n) : nullptr;
  return b != nullptr && (b->body_flags & 0x1) != 0;
}

// The query a FROM item stands for (a view or a derived table), or null for a base table.
ParseNode* query_of(TableRefNode* ref) {
  // The bound view query wins when both links are set. Null from both is what makes add_member
  // build a TablePlanner.
  if (ref->bound.view_query != nullptr) return ref->bound.view_query;
  return static_cast<ParseNode*>(ref->derived_query);
}

// Whether a condition holds a sub-query.
[[maybe_unused]] bool holds_query(const ParseNode* n) {
  if (n == nullptr) return false;
  switch (n->kind) {
    // The walk ends at the first sub-query kind and does not descend into it; one hit decides the
    // answer.
    case PN_QUERY_SPEC: case PN_SET_OPERATION: case PN_EXISTS: case PN_ALL: case PN_SOME: return true;
    default: break;
  }
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: case PNC_WRAPPER: return holds_query(op->operand[0]);
    case PNC_BINARY: return holds_query(op->operand[0]) || holds_query(op->operand[1]);
    case PNC_TERNARY: return holds_query(op->operand[0]) || holds_query(op->operand[1]) || holds_query(op->operand[2]);
    case PNC_OPERAND_LIST: {
      if (holds_query(op->operand[0])) return true;
      // In this class the second operand is the head of a cell list, not a node, so it has to be
      // cast and walked cell by cell instead of being handed to holds_query.
      for (auto* c = reinterpret_cast<const ListCell*>(op->operand[1]); c != nullptr; c = c->next) {
        if (holds_query(static_cast<const ParseNode*>(c->element))) return true;
      }
      return false;
    }
    case PNC_CALL: {
      for (ListCell* c = reinterpret_cast<const FunctionCallNode*>(n)->arguments; c != nullptr; c = c->next) {
        if (holds_query(static_cast<const ParseNode*>(c->element))) return true;
      }
      return false;
    }
    default: return false;
  }
}

// Runs a set-up step with the planner as the optimizer's active planner.
struct ActivePlanner {
  // The destructor puts the previous planner back, so a block that runs a step on its members
  // becomes the active planner again afterwards, on early returns as well.
  ActivePlanner(QueryOptimizer* o, Planner* p) : optimizer(o), saved(o->current_planner) { o->current_planner = p; }
  ~ActivePlanner() { optimizer->current_planner = saved; }
  QueryOptimizer* optimizer;
  Planner* saved;
};

// Declared ahead because building is recursive: add_members creates block planners for nested
// queries, whose own add_members may create more.
BasePlanner* new_block_planner(QueryOptimizer* o, ParseNode* query, bool sub_query);

}  // namespace

// ---- Services ----------------------------------------------------------------------------------

int JoinSearchServices::optimize_group(JoinGroup*, JoinMember*) {
  service_unavailable("opt_optimize_group");
  // Zero means that no join order was found; planner_search turns it into a failure and records an
  // error if none is pending.
  return 0;
}
// The object is kept by address and not deleted here, so it has to stay alive for as long as it is
// installed.
void opt_set_join_search_services(JoinSearchServices* s) { g_search = s != nullptr ? s : &g_base_search; }
JoinSearchServices* opt_join_search_services() { return g_search; }

// Callers that get null record ERR_OBJECT_NOT_FOUND unless an error is pending already, so an
// implementation may report a more exact one itself.
TableDef* PlannerTableServices::resolve(QueryOptimizer*, TableRefNode*) {
  service_unavailable("planner_resolve_table");
  return nullptr;
}
// The search index is the one by which a keyset cursor finds a row again; a table for which this
// is null makes planner_add_keyset_columns report the keys as incomplete.
const IndexDef* PlannerTableServices::search_index(const TableDef* table) { return cat_table_primary_index(table); }
void opt_set_planner_table_services(PlannerTableServices* s) { g_tables = s != nullptr ? s : &g_base_tables; }
PlannerTableServices* opt_planner_table_services() { return g_tables; }

// ---- BasePlanner -------------------------------------------------------------------------------

BasePlanner::BasePlanner(QueryOptimizer* o, ParseNode* p) : optimizer(o), parse(p) {
  // A starting value: planner_optimise may overwrite it, depending on the planner's kind and on
  // how its parent refers to it.
  evaluation = (o->statement_flags() & SCTX_NO_EVALUATION) != 0 ? 0 : 1;
}

BasePlanner::~BasePlanner() {
  // The output items belong to the planner and are destroyed with the list; for the two lists
  // below just the list itself goes.
  if (outputs != nullptr) {
    optlist_clear(outputs, true);
    optlist_delete(outputs);
  }
  optlist_delete(outer_references);
  optlist_delete(output_expressions);
}

// Tearing down and giving back the storage are separate: without OPT_DESTROY_FREE the memory stays
// with whoever holds it.
void BasePlanner::destroy(uint32_t flags) {
  this->~BasePlanner();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(this);
}

// Passes the value down depth first; the base class does nothing else with it.
void BasePlanner::notify(int32_t value) {
  OptListIter it;
  optlist_iter_start(&it, member_list());
  while (OptElement* e = optlist_iter_next(&it)) {
    if (auto* p = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner)) p->notify(value);
  }
}

// The set-up steps: 0 builds the members, 1 the outputs, 2 the conditions. They have to run in
// this order, since 1 and 2 walk the members made by 0, and HAVING relies on the sub-query marks
// set by 1. Each step notes in planner_flags that it was started, so a repeated call does no work
// twice; a pending error still makes the answer false.
bool BasePlanner::post_selection_check(int which) {
  ActivePlanner active(optimizer, this);
  bool ok = false;
  switch (which) {
    case 0: ok = add_members(); break;
    case 1: ok = build_outputs(); break;
    case 2: ok = translate_conditions(); break;
    default: return false;
  }
  return ok && !err_pending();
}

bool BasePlanner::optimise() { return planner_optimise(this); }
bool BasePlanner::search(uint32_t budget_pages) { return planner_search(this, budget_pages); }

uint32_t BasePlanner::member_count() { return optlist_count(member_list()); }

// 0 stands both for a position past the end and for a member without a planner, so the answer does
// not tell the two apart.
int BasePlanner::member_kind(uint32_t i) {
  OptPtrList* list = member_list();
  if (i >= optlist_count(list)) return 0;
  auto* t = static_cast<JoinTable*>(optlist_get(list, i));
  return t == nullptr || t->table_planner == nullptr ? 0 : t->table_planner->planner_kind();
}

// ---- TablePlanner ------------------------------------------------------------------------------

TablePlanner::TablePlanner(QueryOptimizer* o, TableRefNode* ref) : BasePlanner(o, nullptr), reference(ref) {}

bool TablePlanner::add_members() {
  if ((planner_flags & PLANNER_MEMBERS_BUILT) != 0) return true;
  planner_flags |= PLANNER_MEMBERS_BUILT;
  // Registration comes before the table look-up: planner_destroy_all releases planners through the
  // optimizer's element lists, so a planner whose look-up fails is still released with the others.
  if (!opt_add_planner_element(optimizer, this)) return false;
  table = g_tables->resolve(optimizer, reference);
  if (table == nullptr) {
    // The look-up may have recorded a more exact error already; that one is kept.
    if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, reference->table != nullptr ? reference->table : "");
    return false;
  }
  return true;
}

bool TablePlanner::estimate() { return planner_table_estimate(this); }

bool planner_table_estimate(TablePlanner* p) {
  p->cost.clear();
  g_search->table_cost(p, &p->cost);
  // A negative row count stands for "unknown" and becomes OPT_NO_ESTIMATE; an unresolved table
  // takes the same way through -1.0. The result is also written to the member record through which
  // the table is reached, so the two figures agree.
  const double rows = p->table == nullptr ? -1.0 : g_search->table_rows(p->table);
  p->rows = rows < 0.0 ? OPT_NO_ESTIMATE : float(rows);
  if (p->reached_through != nullptr) p->reached_through->row_count = double(p->rows);
  return true;
}

// ---- QueryBlockPlanner -------------------------------------------------------------------------

QueryBlockPlanner::QueryBlockPlanner(QueryOptimizer* o, ParseNode* p, bool distinct, bool sub)
    : BasePlanner(o, p), sub_query(sub) {
  query_block_planner_init(this, p, distinct, sub);
}

QueryBlockPlanner::~QueryBlockPlanner() {
  // The group goes first, while the tables, links and predicates it was built over still exist.
  opt_destroy(group);
  OptListIter it;
  optlist_iter_start(&it, links);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* l = static_cast<OuterJoinLink*>(e);
    // `representing` may be the very object that first_group points to; the comparison keeps it
    // from being destroyed twice.
    if (l->representing != l->first_group) opt_destroy(l->representing);
    opt_destroy(l->first_group);
    opt_destroy(l->second_group);
    opt_destroy(l);
  }
  optlist_delete(links);
  // The member records are owned by the block and destroyed here. The planners behind them are
  // not: they are registered with the optimizer and released by planner_destroy_all.
  if (tables != nullptr) {
    optlist_clear(tables, true);
    optlist_delete(tables);
  }
  optlist_delete(predicates);
  optlist_delete(sub_blocks);
  opt_destroy(ordering);
  ring_free(&grouping_set);
}

bool query_block_planner_init(QueryBlockPlanner* p, ParseNode* parse, bool distinct, bool sub_query) {
  const uint32_t f = parse != nullptr ? parse->flags : 0;
  // Without `distinct` the parse flags do not matter. With it, the base-rows flag is tested first
  // and wins when both are set; with neither, duplicates are eliminated over the whole result.
  // planner_settle_mode may later reset the two base-row modes to none.
  p->mode = !distinct ? PLANNER_MODE_NONE
            : (f & PARSE_FLAG_DISTINCT_BASE_ROWS) != 0 ? PLANNER_MODE_BASE_ROWS
            : (f & PARSE_FLAG_DISTINCT_IF_ASKED) != 0  ? PLANNER_MODE_BASE_IF_ASKED
                                                        : PLANNER_MODE_DISTINCT;
  // Starting values. planner_search sets path_limit and restriction anew from the number of
  // ordinary members once there is something to join. limit_count is 1 even without a limit, so it
  // means something only while limit_mode is not 0.
  p->path_limit = 3;
  p->restriction = 0;
  p->limit_mode = 0;
  p->limit_count = 1;
  BodyBlock* body = body_of(parse);
  // A block's own row limit (TOP, FIRST) holds for a sub-query and a derived table too:
  // `x IN (SELECT TOP 1 ...)` compares with one row, not with all of them.
  if (body != nullptr && body->value != nullptr) {
    auto* limit = static_cast<RowLimitNode*>(body->value);
    // Form 1 keeps the preset count of one row. Form 2 carries its count as an expression, taken
    // over when it is an integer literal: a literal 10 gives limit_mode 1 and limit_count 10,
    // while any other expression leaves limit_mode at 0.
    if (limit->form == 1) {
      p->limit_mode = 1;
    } else if (limit->form == 2 && limit->count != nullptr && limit->count->kind == PN_INTEGER) {
      p->limit_mode = 1;
      p->limit_count = reinterpret_cast<IntegerNode*>(limit->count)->value;
    }
  }
  // The delete's own count holds for the statement itself, not for a sub-query. Bit 0 of its flags
  // says that a count is present, and a negative one is ignored. Coming last, it replaces a limit
  // taken from the body above.
  if (!sub_query && parse != nullptr && parse->kind == PN_DELETE_BODY) {
    auto* d = reinterpret_cast<DeleteBodyNode*>(parse);
    if ((d->flags & 0x1) != 0 && d->count >= 0) {
      p->limit_mode = 1;
      p->limit_count = int32_t(d->count);
    }
  }
  return true;
}

namespace {

// A member for a FROM item: a table planner, or a block planner for its query.
bool add_member(QueryBlockPlanner* block, TableRefNode* ref, int32_t kind) {
  QueryOptimizer* o = block->optimizer;
  BasePlanner* planner = nullptr;
  ParseNode* query = query_of(ref);
  if (query != nullptr) {
    planner = new_block_planner(o, query, true);
  } else {
    planner = opt_new<TablePlanner>(o, PLANNER_TABLE_HEAP_TAG, o, ref);
    if (planner == nullptr) err_set(ERR_OUT_OF_MEMORY);
  }
  // The nested planner builds its own members before it is attached, so the tree grows from the
  // inside out and a failure below leaves no member record in this block.
  if (planner == nullptr || !planner->post_selection_check(0)) return false;
  return opt_new_join_table(planner, block, kind, ref) != nullptr;
}

// The query of a view or derived table may also stand in the body's sub-query list. Comparing
// parse nodes by address finds it, so that add_sub_blocks does not give the same query a second
// planner.
bool is_from_query(BodyBlock* body, ParseNode* query) {
  for (ListCell* c = body->tables; c != nullptr; c = c->next) {
    if (query_of(static_cast<TableRefNode*>(c->element)) == query) return true;
  }
  return false;
}

// Sub-queries become members without a table reference, so planner_member_by_range does not match
// them by range number. `skip` is the source query of an INSERT, for which add_members creates a
// member of its own afterwards.
bool add_sub_blocks(QueryBlockPlanner* block, BodyBlock* body, ParseNode* skip) {
  for (ListCell* c = body->subqueries; c != nullptr; c = c->next) {
    auto* q = static_cast<ParseNode*>(c->element);
    if (q == skip || is_from_query(body, q)) continue;
    BasePlanner* planner = new_block_planner(block->optimizer, q, true);
    if (planner == nullptr || !planner->post_selection_check(0)) return false;
    if (opt_new_join_table(planner, block, JOIN_REF_SUB_BLOCK, nullptr) == nullptr) return false;
  }
  return true;
}

}  // namespace

// Builds one of three shapes. A grouped planner takes the FROM tables and nothing else. A block
// over a grouped query gets a GroupedBlockPlanner on the same parse node plus its sub-queries, so
// the FROM tables sit one level further down. Any other block takes the FROM tables and
// sub-queries directly, with an INSERT's source query created last.
bool QueryBlockPlanner::add_members() {
  if ((planner_flags & PLANNER_MEMBERS_BUILT) != 0) return true;
  planner_flags |= PLANNER_MEMBERS_BUILT;
  if (!opt_add_planner_element(optimizer, this)) return false;
  BodyBlock* body = body_of(parse);
  if (body == nullptr) return true;  // kinds 55, 57 to 59: no members
  // This test has to come before is_grouped(parse): the grouped planner shares the parse node of
  // the block above it, so is_grouped is true for it too and would nest grouped planners without
  // end.
  if (planner_kind() == PLANNER_KIND_GROUPED) {
    for (ListCell* c = body->tables; c != nullptr; c = c->next) {
      if (!add_member(this, static_cast<TableRefNode*>(c->element), JOIN_REF_ORDINARY)) return false;
    }
    return true;
  }
  if (is_grouped(parse)) {
    // `distinct` is false even for SELECT DISTINCT: the mode belongs to this outer block, which
    // was created from the same parse node.
    auto* grouped = opt_new<GroupedBlockPlanner>(optimizer, PLANNER_GROUPED_HEAP_TAG, optimizer, parse, false);
    if (grouped == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    if (!grouped->post_selection_check(0)) return false;
    if (opt_new_join_table(grouped, this, JOIN_REF_ORDINARY, nullptr) == nullptr) return false;
    return add_sub_blocks(this, body, nullptr);
  }
  ParseNode* source = nullptr;
  int32_t kind = JOIN_REF_ORDINARY;
  if (parse->kind == PN_INSERT_BODY) {
    source = reinterpret_cast<InsertBodyNode*>(parse)->query;
    // With a source query the body's own tables are attached as JOIN_REF_INSERT_SOURCE, while the
    // source itself becomes the ordinary member below. planner_optimise treats the two
    // differently: it prepares the non-ordinary ones one by one.
    if (source != nullptr) kind = JOIN_REF_INSERT_SOURCE;
  }
  for (ListCell* c = body->tables; c != nullptr; c = c->next) {
    if (!add_member(this, static_cast<TableRefNode*>(c->element), kind)) return false;
  }
  if (!add_sub_blocks(this, body, source)) return false;
  if (source != nullptr) {
    BasePlanner* planner = new_block_planner(optimizer, source, true);
    if (planner == nullptr || !planner->post_selection_check(0)) return false;
    if (opt_new_join_table(planner, this, JOIN_REF_ORDINARY, nullptr) == nullptr) return false;
  }
  return true;
}

PlannerOutputItem* planner_add_output(BasePlanner* p, void* name_link, ExprNode* value, uint32_t flags) {
  auto* item = opt_new<PlannerOutputItem>(p, PLANNER_OUTPUT_ITEM_HEAP_TAG);
  if (item == nullptr || optlist_add(item, &p->outputs, 8, p) == nullptr) {
    // An item that did not get into the list has no owner yet, so it is destroyed here.
    opt_destroy(item);
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  item->owner = p;
  // Taken after the item has joined the list, so numbers count from 1: the third output gets 3.
  // derived_output_type finds a derived table's column by this number.
  item->number = int32_t(optlist_count(p->outputs));
  item->name_link = name_link;
  item->value = value;
  // A null value is allowed (an output still open); its type then stays as constructed, and
  // derived_output_type treats an output without a type as not found.
  if (value != nullptr) item->type = value->type;
  item->flags = flags;
  return item;
}

namespace {

// The block's ORDER BY list becomes its required ordering (none without a list; constant
// items are skipped). False with the error recorded.
bool translate_required_ordering(QueryBlockPlanner* p) {
  ListCell* items = reinterpret_cast<QuerySpecNode*>(p->parse)->common.ordering;
  // An ordering that is already there is kept and the list is not translated again.
  if (items == nullptr || p->ordering != nullptr) return true;
  const uint32_t outputs = optlist_count(p->outputs);
  uint32_t n = 0;
  for (ListCell* c = items; c != nullptr; c = c->next) ++n;
  // The extra element keeps the request above zero bytes for a block without outputs.
  auto* values = static_cast<ExprNode**>(opt_alloc(sizeof(ExprNode*) * (outputs + 1), p, HEAP_TAG_GENERIC));
  auto* items_of = static_cast<const void**>(opt_alloc(sizeof(void*) * (outputs + 1), p, HEAP_TAG_GENERIC));
  auto* entries = static_cast<OrderEntry*>(opt_alloc(sizeof(OrderEntry) * (n + 1), p, HEAP_TAG_GENERIC));
  bool ok = values != nullptr && items_of != nullptr && entries != nullptr;
  if (!ok) err_set(ERR_OUT_OF_MEMORY);
  uint32_t count = 0;
  if (ok) {
    // The sort items are translated against the output values and their select items, which is why
    // build_outputs calls this after its loop over the select list.
    for (uint32_t i = 0; i < outputs; ++i) {
      auto* output = static_cast<PlannerOutputItem*>(optlist_get(p->outputs, i));
      values[i] = output->value;
      items_of[i] = output->name_link;
    }
    OrderByBlock block{values, nullptr, outputs, false, p->mode, items_of};
    ok = opt_translate_order_by(p->optimizer, &block, items, entries, n, &count);
    // Above a grouping the items read the grouped outputs.
    for (uint32_t i = 0; ok && i < count; ++i) {
      entries[i].expression = planner_grouped_lift(p, entries[i].expression);
      ok = entries[i].expression != nullptr;
    }
  }
  if (ok && count != 0) {
    // Its columns are the members' column nodes: an index path can deliver it.
    p->order_columns.block = p;
    p->ordering = ordering_new(p, count, &p->order_columns);
    ok = p->ordering != nullptr;
    for (uint32_t i = 0; ok && i < count; ++i) {
      // ordering_append answers the old count when memory ran out, so anything but i + 1 is a
      // failure: for the first entry, 0 instead of 1. A direction other than 2 is taken as
      // ascending.
      ok = ordering_append(p->ordering, entries[i].expression, entries[i].direction == 2 ? ORDER_DESCENDING : ORDER_ASCENDING) ==
           int32_t(i + 1);
    }
    if (!ok) err_set(ERR_OUT_OF_MEMORY);
  }
  // Failures above clear `ok` instead of returning, so the three work arrays are freed on all of
  // those paths. The ordering has its own entries and does not need them any longer.
  opt_free(values);
  opt_free(items_of);
  opt_free(entries);
  return ok && !err_pending();
}

}  // namespace

namespace {

// The sub-queries of a grouped query's select items, ORDER BY items and HAVING read the
// grouped rows: marked so before any of them is translated (planner_mark_grouped_subqueries).
bool mark_grouped_subqueries(QueryBlockPlanner* p) {
  // Only a block that has a grouped member needs the marks; for the others this is a quiet
  // success.
  if (p->parse == nullptr || p->parse->kind != PN_QUERY_SPEC || planner_grouped_member(p) == nullptr) return true;
  for (ListCell* c = reinterpret_cast<QuerySpecNode*>(p->parse)->select_list; c != nullptr; c = c->next) {
    if (!planner_mark_grouped_subqueries(p, static_cast<ParseNode*>(c->element))) return false;
  }
  for (ListCell* c = reinterpret_cast<QuerySpecNode*>(p->parse)->common.ordering; c != nullptr; c = c->next) {
    if (!planner_mark_grouped_subqueries(p, static_cast<ParseNode*>(c->element))) return false;
  }
  ParseNode* from = qc(p->parse)->inner;
  // The conditions are a HAVING clause only above a grouping node. Without one they are the WHERE
  // clause, whose sub-queries read the rows before grouping and must stay unmarked.
  if (from == nullptr || from->kind != PN_GROUPING) return true;
  for (ListCell* c = qc(p->parse)->conditions; c != nullptr; c = c->next) {
    if (!planner_mark_grouped_subqueries(p, static_cast<ParseNode*>(c->element))) return false;
  }
  return true;
}

}  // namespace

bool QueryBlockPlanner::build_outputs() {
  if ((planner_flags & PLANNER_OUTPUTS_BUILT) != 0) return true;
  planner_flags |= PLANNER_OUTPUTS_BUILT;
  if (!mark_grouped_subqueries(this)) return false;
  OptListIter it;
  // The members' outputs come first: when a select item reads a column of a derived table,
  // planner_delivered_node takes the column's type from the outputs of that table's planner.
  optlist_iter_start(&it, tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* member = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner);
    if (member != nullptr && !member->post_selection_check(1)) return false;
  }
  // The grouped planner has the same parse node but must not translate the select list: the items
  // belong to the block above it, where they read the grouped rows.
  if (parse != nullptr && parse->kind == PN_QUERY_SPEC && planner_kind() != PLANNER_KIND_GROUPED) {
    // Select items; an item holding an aggregate waits for the expression context's
    // answers for it (its value stays open). Sub-queries: planner_subquery.h.
    for (ListCell* c = reinterpret_cast<QuerySpecNode*>(parse)->select_list; c != nullptr; c = c->next) {
      auto* item = static_cast<ParseNode*>(c->element);
      ParseNode* expression = item != nullptr && item->kind == PN_SELECT_ITEM ? reinterpret_cast<OperatorNode*>(item)->operand[0] : item;
      ExprNode* value = nullptr;
      const bool grouped = planner_grouped_member(this) != nullptr;
      if (expression != nullptr && (grouped || !parse_has_aggregate(expression))) {
        // Grouped items go through a translation that knows the grouped rows, aggregates included.
        // Null without a pending error is accepted and leaves the output open.
        value = grouped ? planner_grouped_translate(this, expression) : xlate_node(optimizer->builder(), expression);
        if (err_pending()) return false;
      }
      if (planner_add_output(this, item, value, OUTPUT_ITEM_NULLABLE) == nullptr) return false;
    }
    if (!translate_required_ordering(this)) return false;
  }
  // Just the outermost block of the statement adds keyset columns: a planner reached through a
  // member record or created as a sub-query is left out.
  if (reached_through == nullptr && !sub_query && (optimizer->statement_flags() & SCTX_KEYSET_COLUMNS) != 0 && !planner_add_keyset_columns(this)) {
    return false;
  }
  return !err_pending();
}

namespace {

// Whether the rows of a block's members can be found again by their base tables' keys, at
// any depth of derived tables: not when a member is grouped, a set operation, or a derived
// block that eliminates duplicates (its rows are no base rows). A derived block the binder
// did not merge sits between the block and such a member, so its members are looked at too.
// `all` is cleared when a base table on the way has no search index.
bool keyset_members_capable(QueryBlockPlanner* p, bool* all) {
  OptListIter it;
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    Planner* m = static_cast<JoinTable*>(e)->table_planner;
    if (m == nullptr) continue;
    switch (m->planner_kind()) {
      case PLANNER_KIND_TABLE: {
        const TableDef* table = static_cast<TablePlanner*>(m)->table;
        // A missing search index does not end the walk. Whether rows can be found again at all is
        // the return value; whether that holds for all the base tables visited is kept apart in
        // `all`.
        if (table == nullptr || g_tables->search_index(table) == nullptr) *all = false;
        break;
      }
      case PLANNER_KIND_GROUPED:
      case PLANNER_KIND_SET_OPERATION:
        return false;
      case PLANNER_KIND_QUERY: {
        auto* block = static_cast<QueryBlockPlanner*>(m);
        if (block->mode == PLANNER_MODE_DISTINCT || !keyset_members_capable(block, all)) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Whether a node is the value of one of the block's outputs.
bool is_output_value(const BasePlanner* p, const ExprNode* node) {
  OptListIter it;
  optlist_iter_start(&it, p->outputs);
  while (OptElement* e = optlist_iter_next(&it)) {
    if (static_cast<PlannerOutputItem*>(e)->value == node) return true;
  }
  return false;
}

// The search-index columns of the block's base-table members: the rows a keyset cursor
// reads again are found by them, so the ones not yet among the outputs travel as hidden
// outputs (the result columns leave them out).
bool add_keyset_outputs(QueryBlockPlanner* p) {
  OptListIter it;
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    Planner* m = t->table_planner;
    if (m == nullptr || m->planner_kind() != PLANNER_KIND_TABLE) continue;
    const TableDef* table = static_cast<TablePlanner*>(m)->table;
    const IndexDef* index = table != nullptr ? g_tables->search_index(table) : nullptr;
    if (index == nullptr) continue;
    for (const ColumnDef* c = table->columns; c != nullptr; c = c->next) {
      // The position serves as the slot number among the member's delivered columns, so a column
      // without a position is passed over.
      if (!opt_column_in_index(c, index) || c->position == COL_POSITION_NONE) continue;
      ExprNode* node = planner_delivered_node(p->optimizer, t, c->position, c, nullptr, nullptr);
      if (node == nullptr) return false;
      node->flags |= EXPR_KEYSET_COLUMN;
      // planner_delivered_node gives out one node per member and position, so a column that is
      // already selected comes back as the same pointer and a comparison by address finds it. With
      // a search index on (a, b) and a select list of a alone, both nodes get EXPR_KEYSET_COLUMN,
      // but just b becomes an output here and gets EXPR_KEYSET_HIDDEN.
      if (is_output_value(p, node)) continue;
      PlannerOutputItem* item =
          planner_add_output(p, nullptr, node, OUTPUT_ITEM_HIDDEN | OUTPUT_ITEM_SEARCH_INDEX);
      if (item == nullptr) return false;
      node->flags |= EXPR_KEYSET_HIDDEN;
    }
  }
  return true;
}

}  // namespace

// When the rows cannot be found again, the answer is success without further columns, or an error
// if the statement requires keys. `all` is reported after a complete walk of the members, since
// the walk's false answer leaves through the first branch. If some table lacks an index and keys
// are not required, the columns of the other tables are still added.
bool planner_add_keyset_columns(QueryBlockPlanner* p) {
  const bool required = g_tables->keys_required(p->optimizer);
  bool all = true;
  if (p->mode == PLANNER_MODE_DISTINCT || !keyset_members_capable(p, &all)) {
    if (required) {
      err_set(ERR_KEYSET_CURSOR_IMPOSSIBLE);
      return false;
    }
    return true;
  }
  g_tables->report_keys_available(p->optimizer, all);
  if (!all && required) {
    err_set(ERR_KEYSET_CURSOR_IMPOSSIBLE);
    return false;
  }
  return add_keyset_outputs(p);
}

// Direct members are compared first; those without a table reference, such as sub-queries, are
// passed over. Only when none matches does the search go down into a grouped member. Null means
// that the range belongs to neither level.
JoinTable* planner_member_by_range(QueryBlockPlanner* p, int32_t range) {
  OptListIter it;
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    if (t->reference != nullptr && t->reference->bound.range_number == range) return t;
  }
  // A grouped block's tables are its grouped member's.
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    if (t->reference == nullptr && t->table_planner != nullptr &&
        t->table_planner->planner_kind() == PLANNER_KIND_GROUPED) {
      return planner_member_by_range(static_cast<QueryBlockPlanner*>(t->table_planner), range);
    }
  }
  return nullptr;
}

namespace {

// Translates one condition into `list` (a sub-query in it is answered by the expression
// context: planner_subquery.h).
bool translate_into(QueryBlockPlanner* block, ParseNode* condition, OptPtrList** list) {
  if (condition == nullptr) return true;
  PredicateNode* p = xlate_condition(block->optimizer->builder(), condition);
  // Asked before the null test because a null predicate alone is no failure: a condition may
  // translate to nothing and then adds nothing to the list.
  if (err_pending()) return false;
  if (p == nullptr) return true;
  if (optlist_add(p, list, 4, block) == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

bool translate_list(QueryBlockPlanner* block, ListCell* conditions, OptPtrList** list) {
  for (ListCell* c = conditions; c != nullptr; c = c->next) {
    if (!translate_into(block, static_cast<ParseNode*>(c->element), list)) return false;
  }
  return true;
}

// The range numbers of a binder RangeSet.
uint32_t ranges_of(const RangeSet* set, int32_t* out, uint32_t capacity) {
  uint32_t n = 0;
  if (set == nullptr) return 0;
  // Writes the numbers in ascending order, at most `capacity` of them: a set holding 1 and 4 gives
  // {1, 4} and the answer 2.
  for (int32_t r = 0; r < set->size_bits && n < capacity; ++r) {
    if (bind_range_set_contains(set, r)) out[n++] = r;
  }
  return n;
}

// `n` is carried through the recursion, so the subtrees append to one array from left to right: a
// join of range 1 with a join of ranges 2 and 3 gives {1, 2, 3}. Nodes that are neither FROM items
// nor joins add nothing.
void collect_ranges(ParseNode* node, int32_t* out, uint32_t* n, uint32_t capacity) {
  if (node == nullptr) return;
  if (node->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(node)->table;
    if (t != nullptr && *n < capacity) out[(*n)++] = t->bound.range_number;
    return;
  }
  if (node->kind >= PN_JOIN_COMMA && node->kind <= PN_JOIN_LAST) {
    ParseNode* left = qc(node)->inner;
    collect_ranges(left, out, n, capacity);
    if (left != nullptr) collect_ranges(qc(left)->right, out, n, capacity);
  }
}

// planner_translate_join_tree keeps three arrays of this size on the stack per outer join: 3 * 256
// * 4 bytes = 3072 bytes, held while the operands below are walked. Keep that in mind for deep
// join trees before raising it.
constexpr uint32_t kMaxRanges = 256;

}  // namespace

// Walks the FROM tree and hands each condition to its owner. `current` is the nearest outer join
// whose null-supplying side (or either side of a full join) is being walked, or null outside of
// one; conditions go to that link's list, else to the block's. For `a LEFT JOIN (b JOIN c ON p) ON
// q` the link gets q and then p, and the block's list gets neither.
bool planner_translate_join_tree(QueryBlockPlanner* p, ParseNode* node, OuterJoinLink* current) {
  if (node == nullptr) return true;
  OptPtrList** here = current != nullptr ? &current->predicates : &p->predicates;
  const int32_t k = node->kind;
  if (k == PN_FROM_ITEM) return translate_list(p, qc(node)->conditions, here);
  if (k == PN_GROUPING) return translate_list(p, qc(node)->conditions, here) &&
                               planner_translate_join_tree(p, qc(node)->inner, current);
  if (k < PN_JOIN_COMMA || k > PN_JOIN_LAST) {
    err_set(ERR_FATAL);  // a FROM tree of an unknown shape
    return false;
  }
  auto* j = reinterpret_cast<JoinNode*>(node);  // the parse tree's join record
  // A join's right operand hangs from its left operand's `right` link.
  ParseNode* left = qc(node)->inner;
  ParseNode* right = left != nullptr ? qc(left)->right : nullptr;
  const bool left_outer = k == JOIN_LEFT;
  const bool right_outer = k == JOIN_RIGHT;
  const bool full = k == JOIN_FULL || k == 75;
  if (!left_outer && !right_outer && !full) {
    // Inner joins: the condition list and the ON list go to the same place.
    return translate_list(p, qc(node)->conditions, here) && translate_list(p, j->on_list, here) &&
           planner_translate_join_tree(p, left, current) && planner_translate_join_tree(p, right, current);
  }
  // The node's own condition list goes to the enclosing list; the ON list is what belongs to the
  // new link.
  if (!translate_list(p, qc(node)->conditions, here)) return false;
  // A right join is handled as a mirrored left join: in `a RIGHT JOIN b` the rows of b are
  // preserved and a supplies nulls.
  ParseNode* preserved = right_outer ? right : left;
  ParseNode* supplying = right_outer ? left : right;
  // The preserved side keeps `current`, since the new link's conditions must not remove its rows.
  // Outer joins inside it thus create their links before this one. A full join has no such side:
  // both operands are walked further down, under the link.
  if (!full && !planner_translate_join_tree(p, preserved, current)) return false;
  OuterJoinLink* link = opt_new_outer_join_link(p, full);
  if (link == nullptr) return false;
  // Nesting is recorded because planner_optimise starts the preparation of links at those without
  // an enclosing link.
  if (current != nullptr && !oj_link_add_nested(current, link)) return false;
  int32_t first[kMaxRanges];
  int32_t second[kMaxRanges];
  int32_t own[kMaxRanges];
  // The first two range sets come ready from the binder. The third is collected from the tree: the
  // tables of the null-supplying operand, or of the right operand for a full join.
  const uint32_t nf = ranges_of(static_cast<const RangeSet*>(qc(node)->further[0]), first, kMaxRanges);
  const uint32_t ns = ranges_of(static_cast<const RangeSet*>(qc(node)->further[1]), second, kMaxRanges);
  uint32_t no = 0;
  collect_ranges(full ? right : supplying, own, &no, kMaxRanges);
  if (!oj_link_fill_sides(link, first, nf, second, ns, own, no)) return false;
  if (!translate_list(p, j->on_list, &link->predicates)) return false;
  if (full) {
    // The sides' own conditions join the link's list after its ON predicates: marked, since
    // they filter their side (a full join keeps the rows that fail its ON condition).
    const uint32_t own = optlist_count(link->predicates);
    if (!planner_translate_join_tree(p, left, link) || !planner_translate_join_tree(p, right, link)) return false;
    // `own` is the length of the list after the ON predicates, so the marks start behind them:
    // with two ON predicates and one condition from the sides, index 2 is marked and 0 and 1 are
    // not.
    for (uint32_t i = own; i < optlist_count(link->predicates); ++i) {
      if (auto* c = static_cast<PredicateNode*>(optlist_get(link->predicates, i))) c->state_flags |= PRED_STATE_FULL_JOIN_SIDE;
    }
    return true;
  }
  return planner_translate_join_tree(p, supplying, link);
}

bool QueryBlockPlanner::translate_conditions() {
  if ((planner_flags & PLANNER_CONDITIONS_DONE) != 0) return true;
  planner_flags |= PLANNER_CONDITIONS_DONE;
  OptListIter it;
  optlist_iter_start(&it, tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    auto* member = static_cast<BasePlanner*>(t->table_planner);
    if (member != nullptr && !member->post_selection_check(2)) return false;
  }
  // An INSERT takes no conditions at its own level; those of its source query were translated by
  // the member loop above.
  if (parse == nullptr || planner_kind() == PLANNER_KIND_INSERT) return true;
  // A grouped query keeps WHERE in its grouping node and HAVING in the block's list; an
  // aggregate query without GROUP BY keeps WHERE in the block's list.
  ParseNode* from = qc(parse)->inner;
  ListCell* where = qc(parse)->conditions;
  ListCell* having = nullptr;
  // For `WHERE w GROUP BY g HAVING h` the body's list holds h and the grouping node holds w, so
  // the two change places here and `from` moves to the tree below the grouping. Without a grouping
  // node `having` stays null.
  if (from != nullptr && from->kind == PN_GROUPING) {
    having = where;
    where = qc(from)->conditions;
    from = qc(from)->inner;
  }
  // Outer block and grouped planner see the same parse node and divide the work by this test: the
  // outer one translates HAVING and returns, while the grouped one goes on to WHERE and the FROM
  // tree.
  if (is_grouped(parse) && planner_kind() != PLANNER_KIND_GROUPED) {
    // The grouped member holds the FROM clause and WHERE; HAVING reads the grouped
    // outputs and filters the grouped rows.
    for (ListCell* c = having; c != nullptr; c = c->next) {
      // Sub-queries read the grouped rows (marked so by build_outputs).
      auto* condition = static_cast<ParseNode*>(c->element);
      PredicateNode* p = planner_grouped_condition(this, condition);
      if (err_pending()) return false;
      if (p != nullptr && optlist_add(p, &predicates, 4, this) == nullptr) {
        err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
    }
    return true;
  }
  if (!translate_list(this, where, &predicates) || !planner_translate_join_tree(this, from, nullptr)) return false;
  // The search of a searched UPDATE also plans its SET values' sub-queries.
  return reached_through != nullptr || optimizer->update_values == nullptr || planner_kind() != PLANNER_KIND_DELETE ||
         planner_translate_update_values(this);
}

bool QueryBlockPlanner::optimise() { return planner_optimise(this); }

// Gets a planner ready for the search without choosing a join order. A table is just estimated and
// a set operation prepares its branches. A block gives its predicates their table sets, settles
// which members are evaluated, prepares the outermost outer-join links and builds the join group
// over all of it. Conditions have to be translated before, as the group is built from the lists
// they fill.
bool planner_optimise(BasePlanner* planner) {
  if ((planner->planner_flags & PLANNER_OPTIMISED) != 0) return true;
  planner->planner_flags |= PLANNER_OPTIMISED;
  const int kind = planner->planner_kind();
  if (kind == PLANNER_KIND_TABLE) return planner->estimate();
  if (kind == PLANNER_KIND_SET_OPERATION) {
    OptListIter it;
    optlist_iter_start(&it, planner->member_list());
    while (OptElement* e = optlist_iter_next(&it)) {
      if (!opt_prepare_table(static_cast<JoinTable*>(e), nullptr)) return false;
    }
    return true;
  }
  auto* block = static_cast<QueryBlockPlanner*>(planner);
  // Every predicate gets its table set over the members.
  OptListIter it;
  optlist_iter_start(&it, block->predicates);
  while (OptElement* e = optlist_iter_next(&it)) {
    if (!opt_predicate_tables(static_cast<PredicateNode*>(e), block->tables)) return false;
  }
  optlist_iter_start(&it, block->links);
  while (OptElement* e = optlist_iter_next(&it)) {
    OptListIter pi;
    optlist_iter_start(&pi, static_cast<OuterJoinLink*>(e)->predicates);
    while (OptElement* pe = optlist_iter_next(&pi)) {
      if (!opt_predicate_tables(static_cast<PredicateNode*>(pe), block->tables)) return false;
    }
  }
  // The range test relies on the numeric order of the planner kinds: a kind added between GROUPED
  // and UPDATE is covered by it, here and for the members below.
  if (kind >= PLANNER_KIND_GROUPED && kind <= PLANNER_KIND_UPDATE) block->evaluation = 1;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    auto* member = static_cast<BasePlanner*>(t->table_planner);
    if (member != nullptr) {
      const int mk = member->planner_kind();
      // An ordinary member is switched on if its kind lies in that range, and otherwise keeps the
      // value from its constructor. The evaluated and insert-source references switch a member on
      // whatever its kind, and a lazy one switches it off. Members of other reference kinds are
      // left alone.
      if (t->reference_kind == JOIN_REF_ORDINARY && mk >= PLANNER_KIND_GROUPED && mk <= PLANNER_KIND_UPDATE) {
        member->evaluation = 1;
      } else if (t->reference_kind == JOIN_REF_EVALUATED || t->reference_kind == JOIN_REF_INSERT_SOURCE) {
        member->evaluation = 1;
      } else if (t->reference_kind == JOIN_REF_LAZY) {
        member->evaluation = 0;
      }
    }
    if (t->reference_kind != JOIN_REF_ORDINARY && !opt_prepare_table(t, nullptr)) return false;
  }
  // A block without FROM items or conditions has no lists yet. Empty ones are made so that the
  // join group gets real lists for its tables and predicates; the links may still be null.
  if (block->tables == nullptr) {
    block->tables = optlist_new(block, 1, false);
    if (block->tables == nullptr) return false;
  }
  if (block->predicates == nullptr) {
    block->predicates = optlist_new(block, 1, false);
    if (block->predicates == nullptr) return false;
  }
  optlist_iter_start(&it, block->links);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* l = static_cast<OuterJoinLink*>(e);
    if (l->enclosing == nullptr && !opt_prepare_link(l)) return false;
  }
  block->group = opt_new_join_group(block, block->tables, block->links, block->predicates, nullptr, nullptr);
  if (block->group == nullptr) return false;
  return opt_prepare_group(block->group) != 0;
}

// Works from the bottom up: the planner is prepared, then the members are searched, and only then
// is a join order chosen here, so the members' costs and row counts are known by that time. All
// members get the same budget; it is not divided among them.
bool planner_search(BasePlanner* planner, uint32_t budget_pages) {
  // A virtual call, and it matters: a grouped planner tries its MIN/MAX shortcut there before the
  // common preparation.
  if (!planner->optimise()) return false;
  const int kind = planner->planner_kind();
  if (kind == PLANNER_KIND_TABLE) return true;
  OptListIter it;
  optlist_iter_start(&it, planner->member_list());
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* member = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner);
    if (member != nullptr && !member->search(budget_pages)) return false;
  }
  if (kind == PLANNER_KIND_SET_OPERATION) return setop_sum_costs(static_cast<SetOperationPlanner*>(planner));
  auto* block = static_cast<QueryBlockPlanner*>(planner);
  JoinGroup* g = block->group;
  if (g == nullptr) return false;
  // Nothing to join, as in a query without FROM. The group is marked as searched by hand, because
  // the join search is not run for it.
  if (g->member_count() == 0) {
    g->group_flags |= JOIN_GROUP_SEARCHED;
    return planner->estimate();
  }
  uint32_t ordinary = 0;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    if (static_cast<JoinTable*>(e)->reference_kind == JOIN_REF_ORDINARY) ++ordinary;
  }
  // The number of join orders grows with the factorial of the members (4 give 24, 10 give
  // 3,628,800), and the search settings narrow with it: up to 4 ordinary members use path_limit 4
  // and restriction 0, 5 to 9 use 3 and 1, 10 or more use 2 and 2.
  if (ordinary < 5) {
    block->path_limit = 4;
    block->restriction = 0;
  } else if (ordinary < 10) {
    block->path_limit = 3;
    block->restriction = 1;
  } else {
    block->path_limit = 2;
    block->restriction = 2;
  }
  if (!g_search->optimize_group(g, nullptr)) {
    if (!err_pending()) err_set(ERR_PRED_ALREADY_IN_JUNCTION);  // row 151: no join order
    return false;
  }
  // The order of the next steps counts: the estimate reads the group's working state, which holds
  // the chosen order only after take_best, and planner_settle_mode looks at the join methods of
  // the tables, so it comes last.
  g_search->take_best(g);
  if (!planner->estimate()) return false;
  planner_settle_mode(block);
  return true;
}

bool QueryBlockPlanner::search(uint32_t budget_pages) { return planner_search(this, budget_pages); }

bool QueryBlockPlanner::estimate() {
  // The block's input is its group; a grouped member hands its own estimate up.
  BasePlanner* input = nullptr;
  // Only a sole grouped member hands its figures up. A grouped query that also has sub-queries has
  // more than one member and takes the estimate of its join group instead.
  if (optlist_count(tables) == 1) {
    auto* t = static_cast<JoinTable*>(optlist_get(tables, 0));
    if (t != nullptr && t->table_planner != nullptr && t->table_planner->planner_kind() == PLANNER_KIND_GROUPED) {
      input = static_cast<BasePlanner*>(t->table_planner);
    }
  }
  if (input != nullptr) return planner_grouped_estimate(this, input);
  planner_take_group_estimate(this);
  return true;
}

bool GroupedBlockPlanner::estimate() {
  // The input of a grouped block is its own join group.
  planner_take_group_estimate(this);
  return planner_grouped_estimate(this, nullptr);
}

void planner_take_group_estimate(QueryBlockPlanner* p) {
  // The group's chosen order is its working state once the search has taken the best one.
  if (p->group == nullptr) return;
  p->rows = float(p->group->estimated_rows());
  p->cost = p->group->working.record;
}

bool planner_grouped_estimate(QueryBlockPlanner* p, BasePlanner* input) {
  // A null input means that the caller has already put cost and rows into the planner, as
  // GroupedBlockPlanner::estimate does from its join group.
  if (input != nullptr) {
    p->cost = input->cost;
    p->rows = input->rows;
  }
  if (p->planner_kind() != PLANNER_KIND_GROUPED) return true;
  auto* g = static_cast<GroupedBlockPlanner*>(p);
  // Without GROUP BY the aggregates give exactly one row, even over empty input.
  if (g->group_item_count == 0) {
    p->rows = 1.0f;
    return true;
  }
  // At most five grouping items are passed to the estimate. Its answer can lower the row count but
  // not raise it: with 1000 input rows, 40 estimated groups give 40 and 5000 give 1000.
  const double distinct = g_search->distinct_estimate(g, g->group_item_count < 5 ? g->group_item_count : 5);
  if (distinct != DISTINCT_ESTIMATE_NONE) {
    const float capped = float(distinct);
    p->rows = capped < p->rows ? capped : p->rows;
  }
  return true;
}

void planner_settle_mode(QueryBlockPlanner* p) {
  if (p->mode != PLANNER_MODE_BASE_ROWS && p->mode != PLANNER_MODE_BASE_IF_ASKED) return;
  OptListIter it;
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    // One member that allows method 5 but was given another method is enough to keep the mode; a
    // member whose method is unset does not count. With no such member the mode is dropped, and
    // block_pipeline_class then no longer answers 0 because of it.
    if ((t->table_flags & JOIN_TABLE_ALLOWS_METHOD5) != 0 && t->method != 5 && t->method != JOIN_METHOD_UNSET) return;
  }
  p->mode = PLANNER_MODE_NONE;
}

int32_t QueryBlockPlanner::pipeline_class(int32_t) { return block_pipeline_class(this); }

// Any duplicate elimination or a grouped member answers 0. Otherwise the join order decides: 0
// when the last of several members uses method 3, 4, 8, 9 or 11; 2 when a listed method occurs
// anywhere else; 1 when none occurs. Methods 1, 3 give 0; 3, 1 give 2; 1, 1 give 1. A block
// without a group answers 2.
int32_t block_pipeline_class(QueryBlockPlanner* p) {
  if (p->group == nullptr) return 2;
  if (p->mode == PLANNER_MODE_DISTINCT || p->mode == PLANNER_MODE_BASE_ROWS || p->mode == PLANNER_MODE_BASE_IF_ASKED) {
    return 0;
  }
  OptListIter it;
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    Planner* m = static_cast<JoinTable*>(e)->table_planner;
    if (m != nullptr && m->planner_kind() == PLANNER_KIND_GROUPED) return 0;
  }
  int32_t answer = 1;
  // The best order kept by the group is preferred; its working state stands in when no best order
  // is there.
  JoinMember* first = p->group->best[0].first != nullptr ? p->group->best[0].first : p->group->working.first;
  for (JoinMember* m = first; m != nullptr; m = m->successor) {
    const int32_t code = m->method;
    // `m != first` exempts a sole member: with method 3 it is last as well as first, and the
    // answer is 2 instead of 0.
    if (m->successor == nullptr && m != first &&
        (code == 3 || code == 4 || code == 8 || code == 9 || code == 11)) {
      return 0;
    }
    if (code == 2 || code == 3 || code == 4 || code == 7 || code == 8 || code == 9 || code == 11) answer = 2;
  }
  return answer;
}

int32_t block_keyset_capable(QueryBlockPlanner* p) {
  if (p->planner_kind() == PLANNER_KIND_GROUPED || p->mode == PLANNER_MODE_DISTINCT) return 0;
  OptListIter it;
  // The grouped members are looked for in a pass of their own, so that the answer does not depend
  // on whether a suitable table stands before or after them in the list.
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    Planner* m = static_cast<JoinTable*>(e)->table_planner;
    if (m != nullptr && m->planner_kind() == PLANNER_KIND_GROUPED) return 0;
  }
  optlist_iter_start(&it, p->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    // One member is enough: ordinary, not flagged for method 5, and with a planner that can be
    // updated through.
    if (t->reference_kind == JOIN_REF_ORDINARY && (t->table_flags & JOIN_TABLE_ALLOWS_METHOD5) == 0 &&
        t->table_planner != nullptr && t->table_planner->update_capable()) {
      return 1;
    }
  }
  return 0;
}

// ---- GroupedBlockPlanner -----------------------------------------------------------------------

GroupedBlockPlanner::GroupedBlockPlanner(QueryOptimizer* o, ParseNode* p, bool distinct)
    : QueryBlockPlanner(o, p, distinct, true) {
  // The count stays 0 for an aggregate query without a grouping node. planner_grouped_estimate
  // reads that as a single result row, and planner_grouped_min_max requires it.
  ParseNode* from = p != nullptr && p->kind == PN_QUERY_SPEC ? qc(p)->inner : nullptr;
  if (from != nullptr && from->kind == PN_GROUPING) {
    auto* g = reinterpret_cast<GroupingNode*>(from);
    for (ListCell* c = g->group_by; c != nullptr; c = c->next) ++group_item_count;
    if ((g->grouping_flags & 0x4) != 0) aggregate_kind = 4;
  }
}

GroupedBlockPlanner::~GroupedBlockPlanner() { optlist_delete(grouping_values); }

bool GroupedBlockPlanner::optimise() {
  // The shortcut has to come before planner_optimise: it may add a predicate, which still needs
  // its table set, and the join group is built there from the predicate list. The flag test keeps
  // it from being tried again.
  if ((planner_flags & PLANNER_OPTIMISED) == 0 && !planner_grouped_min_max(this)) return false;
  return planner_optimise(this);
}

namespace {

// The member's column a side of a comparison reads (through its column-side node), or null.
ColumnDef* compared_column(JoinTable* member, ExprNode* side, ExprNode* column_side) {
  ColumnDef* c = ap_member_column(member, column_side);
  return c != nullptr ? c : ap_member_column(member, side);
}

}  // namespace

// Answers a lone MIN or MAX over one table by reading the first row of a fitting index. For
// `SELECT MAX(b) FROM t WHERE a = 5` with an index on (a, b), the required ordering is a in the
// free set, then b descending; the index delivers that when read backwards, and the block gets `b
// IS NOT NULL` and a limit of one row. A true answer also covers "does not apply", which leaves
// the plan as it was.
bool planner_grouped_min_max(GroupedBlockPlanner* g) {
  if (g->group_item_count != 0 || g->ordering != nullptr || g->min_max_shortcut) return true;
  if (optlist_count(g->tables) != 1 || optlist_count(g->outputs) != 1) return true;
  auto* member = static_cast<JoinTable*>(optlist_get(g->tables, 0));
  auto* output = static_cast<PlannerOutputItem*>(optlist_get(g->outputs, 0));
  if (member == nullptr || output == nullptr || member->reference_kind != JOIN_REF_ORDINARY) return true;
  auto* table_planner = static_cast<BasePlanner*>(member->table_planner);
  if (table_planner == nullptr || table_planner->planner_kind() != PLANNER_KIND_TABLE) return true;
  TableDef* table = static_cast<TablePlanner*>(table_planner)->table;
  ExprNode* aggregate = output->value;
  if (table == nullptr || aggregate == nullptr || (aggregate->flags & EXPR_AGGREGATE) == 0 ||
      aggregate->operand_count != 1) {
    return true;
  }
  // The aggregate is recognised by the address of its step routine. The smallest value comes first
  // in ascending order, the largest in descending; any other aggregate gets ORDER_NONE and so ends
  // at the column test below.
  const int32_t direction = aggregate->routine == bif_max_step   ? ORDER_DESCENDING
                            : aggregate->routine == bif_min_step ? ORDER_ASCENDING
                                                                 : ORDER_NONE;
  ExprNode* argument = expr_pair(aggregate, 0)->operand;
  ColumnDef* column = direction != ORDER_NONE ? ap_member_column(member, argument) : nullptr;
  if (column == nullptr) return true;

  // Set before the ordering is created, because the ordering asks this object which expressions
  // are columns, and of which table. The ordering keeps a pointer into the planner, so it must not
  // outlive it.
  g->min_max_columns.member = member;
  Ordering* ordering = ordering_new(g, 4, &g->min_max_columns, true);
  if (ordering == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  // Every predicate compares one column of the table for equality with a value that stays
  // the same while the block runs: those columns may come first in the index, in any order.
  bool fits = true;
  OptListIter it;
  optlist_iter_start(&it, g->predicates);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* p = static_cast<PredicateNode*>(e);
    if (p->kind() != PRED_KIND_COMPARISON) {
      fits = false;
      break;
    }
    auto* c = static_cast<CmpPred*>(p);
    if (c->compare_kind != CMP_KIND_EQ || c->left == nullptr || c->right == nullptr) {
      fits = false;
      break;
    }
    ColumnDef* left = compared_column(member, c->left, c->left_column);
    ColumnDef* right = compared_column(member, c->right, c->right_column);
    ExprNode* other = left != nullptr ? c->right : c->left;
    ColumnDef* equal = left != nullptr ? left : right;
    // Exactly one side has to be a column of the table, and the other must not depend on the
    // table. `a = 5` fits; `a = b` has a column on both sides, `5 = 6` on neither, and `a = b + 1`
    // changes from row to row.
    if ((left == nullptr) == (right == nullptr) || opt_expr_refers_to(other, member)) {
      fits = false;
      break;
    }
    if (!ordering_add_free(ordering, g->min_max_columns.expression_of(member, equal))) {
      fits = false;
      break;
    }
  }
  if (fits && ordering_append(ordering, argument, direction) != ordering->count) fits = false;
  // An ordering that lost an entry for lack of memory asks for less than the query needs and could
  // match the wrong index, so the shortcut is given up instead.
  if (fits && !ordering->out_of_memory) {
    for (IndexDef* index = table->indexes; index != nullptr; index = index->next) {
      // Backwards is as good as forwards, since the index can be read from its end. The first
      // index that fits is taken; no costs are compared.
      if (ordering_satisfied_by_index(ordering, index, member) == ORDER_NOT_SATISFIED) continue;
      // The first row of that order with a value decides.
      IsNullPred* is_null = pred_new_is_null(g->optimizer, argument);
      UnaryPred* not_null = is_null != nullptr ? pred_new_not(g->optimizer, is_null) : nullptr;
      if (not_null == nullptr) {
        opt_destroy(ordering);
        if (!err_pending()) err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
      if (g->predicates == nullptr && (g->predicates = optlist_new(g, 1, false)) == nullptr) {
        opt_destroy(ordering);
        return false;
      }
      // The one-row limit depends on this predicate: without it the scan could stop at a null key,
      // while MIN and MAX ignore nulls.
      optlist_append(g->predicates, not_null);
      g->limit_mode = 1;
      g->limit_count = 1;
      // From here on the planner owns the ordering and destroys it with the block; the other ways
      // out destroy it before they return.
      g->ordering = ordering;
      g->min_max_shortcut = true;
      return true;
    }
  }
  opt_destroy(ordering);
  return true;
}

// A grouping has room for one DISTINCT argument. Arguments are compared by address, so
// COUNT(DISTINCT a) and SUM(DISTINCT a) go together only when both hold the same expression node.
bool planner_add_distinct_arg(GroupedBlockPlanner* p, ExprNode* argument) {
  if (p->distinct_argument == nullptr || p->distinct_argument == argument) {
    p->distinct_argument = argument;
    return true;
  }
  err_set(ERR_SECOND_DISTINCT_ARGUMENT);
  return false;
}

// ---- Data changes ------------------------------------------------------------------------------

DeletePlanner::DeletePlanner(QueryOptimizer* o, ParseNode* p) : QueryBlockPlanner(o, p, false, false) {}

void DeletePlanner::adjust_cursor_settings(CursorSettings* s) {
  // A delete whose rows a second read of the target could change (a sub-query over the
  // target table) is collected first; the rest run as the settings say.
  if (planner_reads_target_twice(this)) {
    s->s[0] = 1;
    s->s[5] = 1;
  }
}

UpdatePlanner::UpdatePlanner(QueryOptimizer* o, ParseNode* p, bool distinct) : QueryBlockPlanner(o, p, distinct, false) {}

void UpdatePlanner::adjust_cursor_settings(CursorSettings* s) {
  if (planner_update_needs_copy(this)) {
    s->s[0] = 1;
    s->s[5] = 1;
  }
}

bool planner_update_needs_copy(QueryBlockPlanner* p) {
  // limit_mode has to be tested as well, because limit_count is 1 by default in a block without a
  // limit.
  if (p->limit_mode != 0 && p->limit_count == 1) return false;  // one row: never collected first
  if (planner_reads_target_twice(p)) return true;
  return false;
}

// Finds the table planner whose member is flagged as the change target, then looks for a second
// table planner on the same TableDef, compared by address. For `UPDATE t ... WHERE x IN (SELECT y
// FROM t)` the t of the sub-query is that second one. The optimizer's list holds the tables of
// nested blocks too, so the depth of the sub-query does not matter.
bool planner_reads_target_twice(QueryBlockPlanner* p) {
  const TableDef* target = nullptr;
  const JoinTable* target_member = nullptr;
  OptListIter it;
  optlist_iter_start(&it, p->optimizer->table_elements);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* tp = static_cast<TablePlanner*>(e);
    JoinTable* t = tp->reached_through;
    if (t != nullptr && (t->table_flags & JOIN_TABLE_CHANGE_TARGET) != 0) {
      target = tp->table;
      target_member = t;
      break;
    }
  }
  if (target == nullptr) return false;
  optlist_iter_start(&it, p->optimizer->table_elements);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* tp = static_cast<TablePlanner*>(e);
    if (tp->reached_through != target_member && tp->table == target) return true;
  }
  return false;
}

InsertPlanner::InsertPlanner(QueryOptimizer* o, ParseNode* p) : QueryBlockPlanner(o, p, false, false) {}

InsertPlanner::~InsertPlanner() { opt_free(target_columns); }

bool InsertPlanner::build_outputs() {
  if ((planner_flags & PLANNER_OUTPUTS_BUILT) != 0) return true;
  planner_flags |= PLANNER_OUTPUTS_BUILT;
  // The source query's outputs are the rows inserted: its planner builds them as any
  // member's (a set operation's branches feed their concatenation and its work tables).
  OptListIter it;
  optlist_iter_start(&it, tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* member = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner);
    if (member != nullptr && !member->post_selection_check(1)) return false;
  }
  auto* ins = reinterpret_cast<InsertBodyNode*>(parse);
  if (ins == nullptr || ins->target == nullptr) return true;
  target = g_tables->resolve(optimizer, ins->target);
  if (target == nullptr) {
    if (!err_pending()) err_set1(ERR_OBJECT_NOT_FOUND, ins->target->table);
    // Just as for a table that is read, a pending error from the look-up takes precedence; this
    // function then fails before any column is mapped.
    return false;
  }
  return planner_insert_map_columns(this, ins->columns);
}

// Fills target_columns so that entry i is the number of the column taking the i-th inserted value.
// With a = 1, b = 2, c = 3, the list (c, a) gives {3, 1} and no list gives {1, 2, 3}. A repeated
// call replaces the earlier array.
bool planner_insert_map_columns(InsertPlanner* p, ListCell* names) {
  uint32_t n = 0;
  for (ListCell* c = names; c != nullptr; c = c->next) ++n;
  // Without a name list the loop at the end writes one number per column of the table, so
  // column_count has to match the length of the table's column list. The extra element below keeps
  // the request above zero bytes.
  const uint32_t capacity = names != nullptr ? n : p->target->column_count;
  opt_free(p->target_columns);
  p->target_columns = static_cast<int32_t*>(opt_alloc((capacity + 1) * sizeof(int32_t), p, HEAP_TAG_GENERIC));
  if (p->target_columns == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  p->target_count = 0;
  if (names != nullptr) {
    for (ListCell* c = names; c != nullptr; c = c->next) {
      auto* nn = static_cast<NameNode*>(c->element);  // the column list holds name nodes
      // A list element that is not a name node leaves the name null, matches no column and ends in
      // the same error as an unknown name. Names are compared without regard to case, and the
      // first match is taken.
      const char* name = nn != nullptr && nn->header.kind == PN_NAME ? nn->name : nullptr;
      const ColumnDef* column = nullptr;
      for (ColumnDef* col = p->target->columns; col != nullptr && column == nullptr; col = col->next) {
        if (col->name != nullptr && name != nullptr && strcasecmp(name_text(col->name), name) == 0) column = col;
      }
      if (column == nullptr) {
        err_set1(ERR_COLUMN_NOT_FOUND, name != nullptr ? name : "");
        return false;
      }
      p->target_columns[p->target_count++] = int32_t(column->column_number);
    }
    return true;
  }
  // Without a list: every column in ascending column-number order (inserted sorted).
  for (ColumnDef* col = p->target->columns; col != nullptr; col = col->next) {
    const int32_t number = int32_t(col->column_number);
    // Larger numbers move up one place until the new one fits. Columns met as 3, 1, 2 give {3},
    // then {1, 3}, then {1, 2, 3}.
    uint32_t at = p->target_count;
    while (at > 0 && p->target_columns[at - 1] > number) {
      p->target_columns[at] = p->target_columns[at - 1];
      --at;
    }
    p->target_columns[at] = number;
    ++p->target_count;
  }
  return true;
}

// ---- SetOperationPlanner -----------------------------------------------------------------------

SetOperationPlanner::SetOperationPlanner(QueryOptimizer* o, ParseNode* p, bool eliminate)
    : BasePlanner(o, p) {
  mode = eliminate ? PLANNER_MODE_DISTINCT : PLANNER_MODE_NONE;
}

SetOperationPlanner::~SetOperationPlanner() {
  // As in a query block, the branch records are owned and destroyed here, but the planners behind
  // them are not.
  if (branches != nullptr) {
    optlist_clear(branches, true);
    optlist_delete(branches);
  }
  optlist_delete(sort_list);
  opt_destroy(ordering);
}

bool SetOperationPlanner::add_members() {
  if ((planner_flags & PLANNER_MEMBERS_BUILT) != 0) return true;
  planner_flags |= PLANNER_MEMBERS_BUILT;
  if (!opt_add_planner_element(optimizer, this)) return false;
  // The plan builds only the union of its branches: INTERSECT and EXCEPT are refused rather
  // than answered with the union's rows.
  if (parse != nullptr && parse->kind == PN_SET_OPERATION) {
    const int32_t operation = reinterpret_cast<SetOperationNode*>(parse)->operation;
    if (operation != SETOP_UNION) {
      err_set1(ERR_NOT_SUPPORTED, operation == SETOP_INTERSECT ? "INTERSECT" : "EXCEPT");
      return false;
    }
  }
  // A temporary list: its operand records are destroyed below, and only the parse nodes taken from
  // them live on. Failures in the loop clear `ok` and leave it, so that this clean-up runs for
  // them as well.
  OptPtrList* operands = optlist_new(this, 4, false);
  if (operands == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  bool ok = opt_flatten_set_operation(this, parse, operands);
  OptListIter it;
  optlist_iter_start(&it, operands);
  while (ok) {
    OptElement* e = optlist_iter_next(&it);
    if (e == nullptr) break;
    ParseNode* branch = static_cast<SetOperand*>(e)->node;
    BasePlanner* planner = new_block_planner(optimizer, branch, true);
    ok = planner != nullptr && planner->post_selection_check(0);
    if (!ok) break;
    // Branch members: bit 0 of their flags marks a table of a set-operation branch.
    JoinTable* t = opt_new<JoinTable>(this, JOIN_TABLE_HEAP_TAG, planner, nullptr, JOIN_REF_ORDINARY, nullptr);
    if (t == nullptr || optlist_add(t, &branches, 4, this) == nullptr) {
      opt_destroy(t);
      err_set(ERR_OUT_OF_MEMORY);
      ok = false;
      break;
    }
    // The count already includes the new branch, so positions start at 0.
    t->position = uint16_t(optlist_count(branches) - 1);
    t->table_flags |= JOIN_TABLE_CHANGE_TARGET;
    // The branch record is created directly, with no block as its owner, so the link back from the
    // planner has to be set here. It also marks the branch as not being the outermost query.
    planner->reached_through = t;
  }
  optlist_clear(operands, true);
  optlist_delete(operands);
  return ok;
}

namespace {

bool branch_steps(SetOperationPlanner* p, int which) {
  OptListIter it;
  optlist_iter_start(&it, p->branches);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* b = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner);
    if (b != nullptr && !b->post_selection_check(which)) return false;
  }
  return true;
}

}  // namespace

bool SetOperationPlanner::build_outputs() {
  if ((planner_flags & PLANNER_OUTPUTS_BUILT) != 0) return true;
  planner_flags |= PLANNER_OUTPUTS_BUILT;
  return branch_steps(this, 1);
}

bool SetOperationPlanner::translate_conditions() {
  if ((planner_flags & PLANNER_CONDITIONS_DONE) != 0) return true;
  planner_flags |= PLANNER_CONDITIONS_DONE;
  return branch_steps(this, 2);
}

bool SetOperationPlanner::estimate() { return setop_sum_costs(this); }

bool SetOperationPlanner::search(uint32_t budget_pages) { return planner_search(this, budget_pages); }

// The branches run one after another, so their costs and rows add up: 100 and 50 rows give 150.
// Rows lost to duplicate elimination are not taken off, so the sum is on the high side in that
// mode. The row count also goes to the member record when the set operation is itself a member.
bool setop_sum_costs(SetOperationPlanner* p) {
  p->cost.clear();
  float rows = 0.0f;
  OptListIter it;
  optlist_iter_start(&it, p->branches);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* b = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner);
    if (b == nullptr) continue;
    p->cost.add(b->cost);
    rows += b->rows;
  }
  p->rows = rows;
  if (p->reached_through != nullptr) p->reached_through->row_count = double(rows);
  return true;
}

int32_t SetOperationPlanner::pipeline_class(int32_t question) { return setop_branch_mode(this, question); }

// Duplicate elimination or an ordering answers 0 at once. Otherwise the branches have to agree: 1
// and 1 give 1, but 1 and 2, and likewise 0 and 1, give 2. The value -1 means "no branch asked
// yet", so a set operation without branches answers 2.
int32_t setop_branch_mode(SetOperationPlanner* p, int32_t question) {
  if (p->mode == PLANNER_MODE_DISTINCT || p->ordering != nullptr) return 0;
  int32_t common = -1;
  OptListIter it;
  optlist_iter_start(&it, p->branches);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* b = static_cast<BasePlanner*>(static_cast<JoinTable*>(e)->table_planner);
    if (b == nullptr) continue;
    const int32_t answer = b->pipeline_class(question);
    if (common == -1) common = answer;
    else if (common != answer) return 2;
  }
  return common == -1 ? 2 : common;
}

// ---- Creation ----------------------------------------------------------------------------------

namespace {

BasePlanner* new_block_planner(QueryOptimizer* o, ParseNode* query, bool sub_query) {
  BasePlanner* p = nullptr;
  // A null query gives null without an error being recorded, unlike a lack of memory, which is
  // reported below.
  if (query == nullptr) return nullptr;
  if (query->kind == PN_SET_OPERATION) {
    const bool eliminate = (reinterpret_cast<SetOperationNode*>(query)->flags & 0x1) != 0;
    p = opt_new<SetOperationPlanner>(o, PLANNER_SET_OPERATION_HEAP_TAG, o, query, eliminate);
  } else {
    p = opt_new<QueryBlockPlanner>(o, PLANNER_QUERY_HEAP_TAG, o, query, is_distinct(query), sub_query);
  }
  if (p == nullptr) err_set(ERR_OUT_OF_MEMORY);
  return p;
}

}  // namespace

BasePlanner* opt_new_planner(QueryOptimizer* o, ParseNode* top) {
  if (top == nullptr) return nullptr;
  // Comes before any planner exists, because conditions and select items translated later rely on
  // it to have their sub-queries answered.
  planner_install_subqueries(o);
  BasePlanner* p = nullptr;
  switch (top->kind) {
    case PN_INSERT_BODY: p = opt_new<InsertPlanner>(o, PLANNER_INSERT_HEAP_TAG, o, top); break;
    case PN_UPDATE_BODY:
      p = opt_new<UpdatePlanner>(o, PLANNER_UPDATE_HEAP_TAG, o, top, (top->flags & 0x1) != 0);
      break;
    case PN_DELETE_BODY:
    case PN_STATEMENT_BODY0: p = opt_new<DeletePlanner>(o, PLANNER_DELETE_HEAP_TAG, o, top); break;
    // These kinds share the creation used for nested queries but pass sub_query as false, which
    // lets the block take part in what is reserved for the outermost one, such as the keyset
    // columns.
    case PN_STATEMENT_BODY5:
    case PN_QUERY_SPEC:
    case PN_SET_OPERATION: return new_block_planner(o, top, false);
    default: return nullptr;
  }
  if (p == nullptr) err_set(ERR_OUT_OF_MEMORY);
  return p;
}


void planner_destroy_all(QueryOptimizer* o) {
  // Blocks own their members' JoinTables, which do not own the member planners: every
  // registered planner is destroyed once here.
  OptPtrList* lists[2] = {o->other_elements, o->table_elements};
  for (OptPtrList* list : lists) {
    OptListIter it;
    optlist_iter_start(&it, list);
    while (OptElement* e = optlist_iter_next(&it)) opt_destroy(e);
    // The elements are destroyed already, so the list is emptied without destroying them again.
    optlist_clear(list, false);
  }
  // Both pointers may refer to planners that were just destroyed.
  o->root_planner = nullptr;
  o->current_planner = nullptr;
}

// ---- Column nodes ------------------------------------------------------------------------------

namespace {

// Looks through the direct members of all registered blocks, not just of the active one, so a
// sub-query also finds a column of an enclosing block. The FROM item is compared by address.
JoinTable* member_of_reference(OptPtrList* list, const void* reference) {
  OptListIter it;
  optlist_iter_start(&it, list);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* p = static_cast<BasePlanner*>(e);
    OptListIter mt;
    optlist_iter_start(&mt, p->member_list());
    while (OptElement* m = optlist_iter_next(&mt)) {
      auto* t = static_cast<JoinTable*>(m);
      if (t->reference != nullptr && t->reference == reference) return t;
    }
  }
  return nullptr;
}

}  // namespace

// Answers the address of the slot for a column's node and grows the vector when needed. Growth
// starts at 8 and doubles: index 9 on a new member gives 16 slots, and index 40 on 16 slots gives
// 64. The nodes keep their addresses, but the old vector is freed, so a slot address must not be
// kept across a later call for the same member.
ExprNode** planner_delivered_slot(QueryOptimizer* o, JoinTable* t, uint32_t index) {
  const uint32_t need = index + 1;
  const void* owner = t->owner != nullptr ? static_cast<const void*>(t->owner) : static_cast<const void*>(o);
  if (t->delivered == nullptr || t->delivered->count < need) {
    uint32_t n = t->delivered == nullptr ? 8 : t->delivered->count * 2;
    while (n < need) n *= 2;
    NodeVector* v = expr_vector_new(const_cast<void*>(owner), n);
    if (v == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    if (t->delivered != nullptr) {
      for (uint32_t i = 0; i < t->delivered->count; ++i) *expr_vector_at(v, i) = *expr_vector_at(t->delivered, i);
      expr_vector_free(t->delivered);
    }
    t->delivered = v;
  }
  return expr_vector_at(t->delivered, index);
}

// A shallow copy: the operands are shared with the original, and their links are reset to "no
// value". Flags that describe the original's evaluation, registration, lifetime or ownership are
// left out; with EXPR_OWNS_VALUE copied, two nodes would claim one value. EXPR_NULL marks the copy
// as having no value yet.
ExprNode* planner_copy_node_shape(QueryOptimizer* o, const ExprNode* e, uint32_t dropped_flags) {
  ExprNode* c = o->builder()->new_node(e->operand_count);
  if (c == nullptr) return nullptr;
  // Saved before the flags are overwritten: the mark belongs to the new node and must not be taken
  // from the original.
  const uint32_t mark = c->flags & EXPR_BUILDER_MARK;
  c->type = e->type;
  c->routine = e->routine;
  c->operand_count = e->operand_count;
  c->plan_object = e->plan_object;
  c->source = e->source;
  c->flags = mark |
             (e->flags & ~(EXPR_EVALUATED | XLATE_NODE_REGISTERED | EXPR_OWNS_VALUE | XLATE_NODE_STATEMENT_LIFE |
                           EXPR_CONSTANT | dropped_flags)) |
             EXPR_NULL;
  for (uint32_t k = 0; k < e->operand_count; ++k) {
    expr_pair(c, k)->link = EXPR_NO_VALUE_LINK;
    expr_pair(c, k)->operand = expr_pair(const_cast<ExprNode*>(e), k)->operand;
  }
  return c;
}

namespace {

// The type of output `handle` (counted from 1) of a derived table's planner when its outputs
// are built and typed; false otherwise. A set operation has no outputs of its own before its
// plan is built: its column takes the common type of its branches' (as the plan's rows do).
bool derived_output_type(BasePlanner* planner, int32_t handle, TypeRef* out, int depth = 0) {
  // Output numbers start at 1, so 0 finds nothing. The depth limit bounds the recursion through
  // set operations nested in one another.
  if (planner == nullptr || handle < 1 || depth > 64) return false;
  if (planner->planner_kind() == PLANNER_KIND_SET_OPERATION && optlist_count(planner->outputs) == 0) {
    OptPtrList* branches = static_cast<SetOperationPlanner*>(planner)->branches;
    const uint32_t n = optlist_count(branches);
    bool typed = false;
    for (uint32_t i = 0; i < n; ++i) {
      auto* t = static_cast<JoinTable*>(optlist_get(branches, i));
      auto* branch = t != nullptr ? static_cast<BasePlanner*>(t->table_planner) : nullptr;
      TypeRef type;
      if (!derived_output_type(branch, handle, &type, depth + 1)) {
        // The first branch has to be typed, as it is the starting point; a later branch without a
        // type is passed over.
        if (i == 0) return false;
        continue;
      }
      if (!typed) {
        *out = type;
        typed = true;
      } else if (type.descriptor != out->descriptor || type.param != out->param) {
        TypeRef common;
        // The common type is built up pair by pair from left to right. When no common type is
        // found for a pair, the type reached so far stays.
        if (type_set_column_type(out, &type, &common) != 0) *out = common;
      }
    }
    return typed;
  }
  if (planner->planner_kind() == PLANNER_KIND_TABLE) return false;
  OptListIter it;
  optlist_iter_start(&it, planner->outputs);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* item = static_cast<PlannerOutputItem*>(e);
    if (item->number != handle) continue;
    // An output whose type is still open counts as not found, so that the caller uses its fallback
    // type instead.
    if (item->type.descriptor == nullptr || item->type.descriptor->type_code() == TYPE_NONE) return false;
    *out = item->type;
    return true;
  }
  return false;
}

}  // namespace

// Gives out one node per member and slot: a second request returns the same node, so readers share
// its value and can compare columns by address. The type comes from the catalog column if there is
// one, else from the derived block's output numbered `index`, else from `fallback`. `made`, when
// given, tells whether the node was created by this call.
ExprNode* planner_delivered_node(QueryOptimizer* o, JoinTable* t, uint32_t index, const ColumnDef* column,
                                 const TypeRef* fallback, bool* made) {
  if (made != nullptr) *made = false;
  ExprNode** slot = planner_delivered_slot(o, t, index);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return *slot;
  // One operand slot, left empty: a derived table's column is linked to the value its block
  // computes (planner_grouped_link_column); a base table's becomes a column of its scan.
  ExprNode* node = o->builder()->new_node(1);
  if (node == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  node->operand_count = 0;
  expr_pair(node, 0)->operand = nullptr;
  expr_pair(node, 0)->link = EXPR_NO_VALUE_LINK;
  auto* tp = static_cast<BasePlanner*>(t->table_planner);
  TypeRef output;
  if (column != nullptr) {
    node->type = column->type;
  } else if (derived_output_type(tp, int32_t(index), &output)) {
    // The type of the value the derived block computes, which the column takes when it is
    // linked to it: comparisons and conversions built over the column before then are typed
    // against it (the binder leaves a derived table's column untyped).
    node->type = output;
  } else if (fallback != nullptr) {
    node->type = *fallback;
  }
  node->routine = planner_grouped_unlinked;
  node->flags = (node->flags & EXPR_BUILDER_MARK) | EXPR_NULL | EXPR_COLUMN_REF;
  xlate_register_node(o->scope(), node);
  *slot = node;
  if (made != nullptr) *made = true;
  return node;
}

ExprNode* planner_column_node(QueryOptimizer* o, NameNode* name) {
  if (name == nullptr || name->bound_table == nullptr) return nullptr;
  JoinTable* t = member_of_reference(o->other_elements, name->bound_table);
  if (t == nullptr) return nullptr;
  const int32_t handle = name->column_handle;
  // The handle becomes a slot number, so its bound also limits the growth of the member's vector:
  // the largest handle, 0xFFFF, needs 65536 slots.
  if (handle < 0 || handle > 0xFFFF) return nullptr;
  const ColumnDef* column = nullptr;
  auto* tp = static_cast<BasePlanner*>(t->table_planner);
  // A catalog column exists only for a resolved base table and is found by name, without regard to
  // case. In the other cases `column` stays null and the type comes from the derived block or from
  // the binder's type below.
  if (tp != nullptr && tp->planner_kind() == PLANNER_KIND_TABLE && static_cast<TablePlanner*>(tp)->table != nullptr) {
    for (ColumnDef* c = static_cast<TablePlanner*>(tp)->table->columns; c != nullptr && column == nullptr; c = c->next) {
      if (c->name != nullptr && name->name != nullptr && strcasecmp(name_text(c->name), name->name) == 0) column = c;
    }
  }
  TypeRef bound;
  // The low 14 bits of the type word are passed on as the type; the bits above them are masked
  // off.
  val_init_type(&bound, name->header.type_word & 0x3FFF, 0);
  bound.param = name->header.type_param;
  ExprNode* node = planner_delivered_node(o, t, uint32_t(handle), column, &bound, nullptr);
  // The reference is noted on each successful look-up, not only when the node is new; if noting it
  // fails, the caller gets null.
  return node != nullptr && planner_note_column(o, t, node) ? node : nullptr;
}
