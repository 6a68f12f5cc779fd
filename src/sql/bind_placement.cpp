// Table-set markers and the placement test of condition placement.
//
// Every node of a block's FROM tree gets the number of the one table set its subtree
// belongs to: a table expression its reference's range number, a join or set operation the
// common number of its operands, a wrapper its inner node's; a subtree over several tables
// is mixed (-2). A subquery standing in a condition gets the number of the one table of
// the enclosing block its columns name (its correlation; 0 when it names none, mixed when
// it names several or holds a construct whose columns cannot be seen). The marker is kept
// in QueryCommon::field32 and read with bind_table_set_marker; the later stages read it the
// same way to tell where a condition holding a subquery may be evaluated.
//
// Soundness: a column the walk cannot see makes the subquery mixed, and a mixed subquery
// is placeable nowhere below its block.
//
// Thread-safety: works on the statement of one bind call, owned by its task.
#include <unordered_map>
#include <vector>

#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"

namespace {

using bind_nodes::qc;
using bind_nodes::is_join;
using bind_nodes::stack_low;
using bind_nodes::right_of;

using ConstRefs = std::vector<const TableRefNode*>;

void add(ConstRefs* out, const void* ref) {
  for (const TableRefNode* r : *out) {
    if (r == ref) return;
  }
  out->push_back(static_cast<const TableRefNode*>(ref));
}

// What a walk found under each query it met: the walk visits a query's tree once, however
// often the query is reached (through an expression and through its block's subquery list,
// at every level of a nest), so the walks are linear in the size of the tree.
struct QueryWalk {
  bool seen_all;  // false: the query holds a construct whose columns the walk cannot see
  ConstRefs refs;
};
using WalkMemo = std::unordered_map<const ParseNode*, QueryWalk>;

bool walk_query(const ParseNode* n, ConstRefs* out, int depth, WalkMemo* memo);

// The memory of the pass running on this thread (BindTableWalkScope), or null.
thread_local WalkMemo* t_pass_memo = nullptr;

bool walk_list(const ListCell* l, ConstRefs* out, int depth, WalkMemo* memo) {
  for (; l != nullptr; l = l->next) {
    if (!walk_query(static_cast<const ParseNode*>(l->element), out, depth + 1, memo)) return false;
  }
  return true;
}

bool walk_from(const ParseNode* n, ConstRefs* out, int depth, WalkMemo* memo) {
  if (n == nullptr) return true;
  if (depth > 300 || stack_low()) return false;
  bind_count_visit();
  if (!walk_list(qc(n)->conditions, out, depth, memo)) return false;
  if (n->kind == PN_FROM_ITEM) {
    const TableRefNode* t = reinterpret_cast<const FromItemNode*>(n)->table;
    // A view's stored query cannot name the statement's tables; a derived table's may.
    return t == nullptr || walk_query(static_cast<const ParseNode*>(t->derived_query), out, depth + 1, memo);
  }
  if (n->kind == PN_GROUPING) {
    return walk_list(reinterpret_cast<const GroupingNode*>(n)->group_by, out, depth, memo) &&
           walk_from(qc(n)->inner, out, depth + 1, memo);
  }
  if (!is_join(n->kind)) return false;
  return walk_list(reinterpret_cast<const JoinNode*>(n)->on_list, out, depth, memo) &&
         walk_from(qc(n)->inner, out, depth + 1, memo) && walk_from(right_of(n), out, depth + 1, memo);
}

// The query's own walk, recorded in the memo.
const QueryWalk& walk_query_once(const ParseNode* n, int depth, WalkMemo* memo) {
  auto found = memo->find(n);
  if (found != memo->end()) return found->second;
  QueryWalk w{false, {}};
  if (n->kind == PN_QUERY_SPEC) {
    auto* q = reinterpret_cast<const QuerySpecNode*>(n);
    w.seen_all = q->body.value == nullptr && q->into_list == nullptr && walk_list(q->select_list, &w.refs, depth, memo) &&
                 walk_list(q->common.conditions, &w.refs, depth, memo) && walk_list(q->common.ordering, &w.refs, depth, memo) &&
                 walk_from(q->common.inner, &w.refs, depth + 1, memo) && walk_list(q->body.subqueries, &w.refs, depth, memo);
  } else {
    w.seen_all = walk_query(qc(n)->inner, &w.refs, depth + 1, memo) &&
                 (qc(n)->inner == nullptr || walk_query(right_of(n), &w.refs, depth + 1, memo));
  }
  return memo->emplace(n, std::move(w)).first->second;
}

// Every table reference whose columns the tree names, subqueries included; false at a
// construct whose columns this walk cannot see.
bool walk_query(const ParseNode* n, ConstRefs* out, int depth, WalkMemo* memo) {
  if (n == nullptr) return true;
  if (depth > 300 || stack_low()) return false;
  bind_count_visit();
  const ParseNode* s = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (s != n) return walk_query(s, out, depth + 1, memo);
  switch (n->kind) {
    case PN_NAME:
    case PN_NAME_BOUND: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      if (name->bound_table != nullptr) add(out, name->bound_table);
      return true;
    }
    case PN_QUERY_SPEC:
    case PN_SET_OPERATION: {
      const QueryWalk& w = walk_query_once(n, depth, memo);
      for (const TableRefNode* t : w.refs) add(out, t);
      return w.seen_all;
    }
    default:
      break;
  }
  return bind_all_operands(n, [&](const ParseNode* o) { return walk_query(o, out, depth + 1, memo); });
}

void block_refs(const ParseNode* from, ConstRefs* out) {
  if (from == nullptr || stack_low()) return;
  if (from->kind == PN_FROM_ITEM) {
    if (reinterpret_cast<const FromItemNode*>(from)->table != nullptr) add(out, reinterpret_cast<const FromItemNode*>(from)->table);
    return;
  }
  if (from->kind == PN_GROUPING) {
    block_refs(qc(from)->inner, out);
    return;
  }
  if (!is_join(from->kind)) return;
  block_refs(qc(from)->inner, out);
  block_refs(right_of(from), out);
}

bool holds_ref(const ConstRefs& refs, const void* ref) {
  for (const TableRefNode* r : refs) {
    if (r == ref) return true;
  }
  return false;
}

int32_t combine_marks(int32_t a, int32_t b) {
  if (a == BIND_TABLE_SET_NONE) return b;
  if (b == BIND_TABLE_SET_NONE) return a;
  return a == b ? a : BIND_TABLE_SET_MIXED;
}

void set_marker(ParseNode* n, int32_t marker) { qc(n)->field32 = static_cast<uint32_t>(marker); }

// The marker of a subquery of the block whose FROM holds `refs`.
int32_t subquery_marker(const ParseNode* subquery, const ConstRefs& refs, WalkMemo* memo) {
  ConstRefs named;
  if (!walk_query(subquery, &named, 0, memo)) return BIND_TABLE_SET_MIXED;
  int32_t marker = BIND_TABLE_SET_NONE;
  for (const TableRefNode* t : named) {
    if (holds_ref(refs, t)) marker = combine_marks(marker, t->bound.range_number);
  }
  return marker;
}

void mark_block(ParseNode* node, int depth, WalkMemo* memo, bool deep = true);

// `marked`: the block's subquery list, whose queries the block marks (or, in a shallow
// marking, were marked before): a derived query in it is not marked twice; one outside it
// is marked here.
int32_t mark_from(ParseNode* n, int depth, WalkMemo* memo, bool deep, const ListCell* marked) {
  if (n == nullptr || depth > 300 || stack_low()) return BIND_TABLE_SET_MIXED;
  int32_t marker = BIND_TABLE_SET_MIXED;
  if (n->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(n)->table;
    marker = t != nullptr ? t->bound.range_number : BIND_TABLE_SET_NONE;
    if (t != nullptr && t->derived_query != nullptr) {
      bool done = false;
      for (const ListCell* l = marked; l != nullptr && !done; l = l->next) done = l->element == t->derived_query;
      if (!done) mark_block(static_cast<ParseNode*>(t->derived_query), depth + 1, memo);
    }
  } else if (n->kind == PN_GROUPING) {
    marker = mark_from(qc(n)->inner, depth + 1, memo, deep, marked);
  } else if (is_join(n->kind)) {
    ParseNode* left = qc(n)->inner;
    int32_t a = mark_from(left, depth + 1, memo, deep, marked);
    int32_t b = left != nullptr ? mark_from(qc(left)->right, depth + 1, memo, deep, marked) : BIND_TABLE_SET_NONE;
    marker = combine_marks(a, b);
  }
  set_marker(n, marker);
  return marker;
}

void mark_block(ParseNode* node, int depth, WalkMemo* memo, bool deep) {
  if (node == nullptr || depth > 300 || stack_low()) return;
  if (node->kind == PN_SET_OPERATION) {
    ParseNode* left = qc(node)->inner;
    mark_block(left, depth + 1, memo, deep);
    if (left != nullptr) mark_block(qc(left)->right, depth + 1, memo, deep);
    int32_t a = left != nullptr ? bind_table_set_marker(left) : BIND_TABLE_SET_NONE;
    int32_t b = left != nullptr && qc(left)->right != nullptr ? bind_table_set_marker(qc(left)->right) : BIND_TABLE_SET_NONE;
    set_marker(node, combine_marks(a, b));
    return;
  }
  if (node->kind != PN_QUERY_SPEC) return;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  mark_from(q->common.inner, depth + 1, memo, deep, q->body.subqueries);
  ConstRefs refs;
  block_refs(q->common.inner, &refs);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    auto* s = static_cast<ParseNode*>(l->element);
    if (deep) mark_block(s, depth + 1, memo);
    // Standing in this block, a subquery is known by the block's tables it names.
    set_marker(s, subquery_marker(s, refs, memo));
  }
}

bool under(const ParseNode* from, const void* ref) {
  ConstRefs refs;
  block_refs(from, &refs);
  return holds_ref(refs, ref);
}

// Whether a FROM node carries the marker: a join through one of its operands' tables.
bool carries(const ParseNode* node, int32_t marker) {
  if (node->kind == PN_GROUPING) return carries(qc(node)->inner, marker);
  if (is_join(node->kind)) {
    ConstRefs refs;
    block_refs(node, &refs);
    for (const TableRefNode* t : refs) {
      if (t->bound.range_number == marker) return true;
    }
    return false;
  }
  if (node->kind == PN_FROM_ITEM || node->kind == PN_QUERY_SPEC || node->kind == PN_SET_OPERATION) {
    return bind_table_set_marker(node) == marker;
  }
  return false;
}

bool placeable(const ParseNode* n, const ConstRefs& block, const ParseNode* at, int depth) {
  if (n == nullptr) return true;
  if (depth > 300 || stack_low()) return false;
  const ParseNode* s = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (s != n) return placeable(s, block, at, depth + 1);
  switch (n->kind) {
    case PN_NAME:
    case PN_NAME_BOUND: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      // A column of an enclosing block is a constant here.
      return name->bound_table == nullptr || !holds_ref(block, name->bound_table) || under(at, name->bound_table);
    }
    case PN_QUERY_SPEC:
    case PN_SET_OPERATION: {
      // A subquery naming no table of the block is a constant here.
      int32_t marker = bind_table_set_marker(n);
      int32_t here = bind_table_set_marker(at);
      if (marker == BIND_TABLE_SET_NONE) return true;
      if (marker == BIND_TABLE_SET_MIXED || (marker != here && here != BIND_TABLE_SET_MIXED)) return false;
      return carries(at, marker);
    }
    default:
      break;
  }
  return bind_all_operands(n, [&](const ParseNode* o) { return placeable(o, block, at, depth + 1); });
}

}  // namespace

void oj_mark_table_sets(ParseNode* block) {
  WalkMemo memo;
  mark_block(block, 0, t_pass_memo != nullptr ? t_pass_memo : &memo);
}

void oj_mark_block_table_sets(ParseNode* block) {
  WalkMemo memo;
  mark_block(block, 0, t_pass_memo != nullptr ? t_pass_memo : &memo, false);
}

BindTableWalkScope::BindTableWalkScope() : memo_(nullptr), saved_(t_pass_memo) {
  if (t_pass_memo == nullptr) {
    memo_ = new WalkMemo();
    t_pass_memo = static_cast<WalkMemo*>(memo_);
  }
}

BindTableWalkScope::~BindTableWalkScope() {
  if (memo_ == nullptr) return;
  t_pass_memo = static_cast<WalkMemo*>(saved_);
  delete static_cast<WalkMemo*>(memo_);
}

int32_t bind_table_set_marker(const ParseNode* node) {
  return node != nullptr ? static_cast<int32_t>(reinterpret_cast<const QueryCommon*>(node)->field32) : BIND_TABLE_SET_NONE;
}

bool bind_condition_placeable(const ParseNode* condition, ParseNode* block, const ParseNode* from_node) {
  if (block == nullptr || block->kind != PN_QUERY_SPEC || from_node == nullptr) return false;
  ConstRefs refs;
  block_refs(reinterpret_cast<QuerySpecNode*>(block)->common.inner, &refs);
  return placeable(condition, refs, from_node, 0);
}

bool bind_block_tables_named(const ParseNode* condition, ParseNode* block, std::vector<TableRefNode*>* out) {
  ConstRefs named;
  WalkMemo memo;
  if (block == nullptr || block->kind != PN_QUERY_SPEC ||
      !walk_query(condition, &named, 0, t_pass_memo != nullptr ? t_pass_memo : &memo)) {
    return false;
  }
  ConstRefs refs;
  block_refs(reinterpret_cast<QuerySpecNode*>(block)->common.inner, &refs);
  for (const TableRefNode* t : named) {
    if (holds_ref(refs, t)) out->push_back(const_cast<TableRefNode*>(t));
  }
  return true;
}
