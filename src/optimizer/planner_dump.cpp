// The debugging dump of planner trees.
#include "optimizer/planner_dump.h"

#include <cstdio>

#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "sql/parse_nodes.h"

namespace {

// Appends a decimal number (string + to_string temporaries trip a false overlap warning of g++ 12).
void number(std::string* out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes
  // hold every long long.
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lld", v);
  *out += buf;
}

// Falls back in steps: the correlation name, else "#" and the position, followed by the planner's
// class in parentheses when the member has one. A position past the end of the block's table list
// still gives text, such as "#7", instead of a lookup out of range.
std::string table_name(QueryBlockPlanner* block, uint32_t position) {
  auto* t = position < optlist_count(block->tables) ? static_cast<JoinTable*>(optlist_get(block->tables, position)) : nullptr;
  if (t != nullptr && t->correlation != nullptr) return t->correlation;
  std::string name = "#";
  number(&name, position);
  if (t != nullptr && t->table_planner != nullptr) {
    name += "(";
    name += static_cast<BasePlanner*>(t->table_planner)->class_name();
    name += ")";
  }
  return name;
}

// The set's bits are positions in this block's table list, so a set must be printed with the block
// it was built for. An empty set gives "{}".
std::string tables_text(QueryBlockPlanner* block, const OptBitSet* set) {
  std::string out = "{";
  OptBitIter it;
  optbits_iter_start(&it, set);
  bool first = true;
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (!first) out += " ";
    out += table_name(block, uint32_t(i));
    first = false;
  }
  return out + "}";
}

// Needs no block because the bits are printed as bare positions: bits 0 and 3 give "{p0 p3}".
std::string positions_text(const OptBitSet* set) {
  std::string out = "{";
  OptBitIter it;
  optbits_iter_start(&it, set);
  bool first = true;
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (!first) out += " ";
    out += 'p';
    number(&out, i);
    first = false;
  }
  return out + "}";
}

// The depth is widened before it is doubled; depth 3 gives six spaces.
void indent(std::string* out, int depth) { out->append(size_t(depth) * 2, ' '); }

void dump_predicates(QueryBlockPlanner* block, OptPtrList* list, std::string* out, int depth) {
  const uint32_t n = optlist_count(list);
  if (n == 0) return;
  indent(out, depth);
  *out += "predicates:";
  // A null entry is skipped but still counted, so p<i> stays the index in the list: with entry 1
  // null, the line shows p0 and p2.
  for (uint32_t i = 0; i < n; ++i) {
    auto* p = static_cast<PredicateNode*>(optlist_get(list, i));
    if (p == nullptr) continue;
    *out += " p";
    number(out, i);
    *out += tables_text(block, p->reference_set);
  }
  *out += "\n";
}

// A null member_predicates ends the work before the other two sets are looked at. The text
// continues the caller's line, and the caller ends it.
void dump_member_sets(QueryBlockPlanner* block, JoinMember* m, std::string* out) {
  if (m->member_predicates == nullptr) return;
  *out += " member" + positions_text(m->member_predicates);
  if (!optbits_is_empty(m->join_predicates)) *out += " join" + positions_text(m->join_predicates);
  if (!optbits_is_empty(m->neighbours)) *out += " neighbours" + tables_text(block, m->neighbours);
}

void dump_group(QueryBlockPlanner* block, JoinGroup* g, std::string* out, int depth) {
  indent(out, depth);
  *out += "group";
  if (g->link != nullptr) {
    *out += " link";
    number(out, g->link->number);
    // The side is found by pointer identity; a group that has a link but is neither of its two
    // sides prints as "combining".
    if (g == g->link->first_group) *out += " first";
    else if (g == g->link->second_group) *out += " second";
    else *out += " combining";
    if (g->dependency() != nullptr) *out += " depends" + tables_text(block, g->dependency());
  }
  *out += " tables" + tables_text(block, g->member_tables) + " all" + tables_text(block, g->all_tables);
  if (g->no_table_predicates != nullptr && !optbits_is_empty(g->no_table_predicates)) {
    *out += " outside" + positions_text(g->no_table_predicates);
  }
  if (g->outer_correlated != nullptr && !optbits_is_empty(g->outer_correlated)) {
    *out += " correlated" + positions_text(g->outer_correlated);
  }
  dump_member_sets(block, g, out);
  *out += "\n";
  OptBitIter bi;
  optbits_iter_start(&bi, g->member_tables);
  for (int32_t i; (i = optbits_iter_next(&bi)) >= 0;) {
    auto* t = static_cast<JoinTable*>(optlist_get(block->tables, uint32_t(i)));
    // Members without predicate sets would give a bare name, and the group's "tables" set already
    // names them.
    if (t == nullptr || t->member_predicates == nullptr) continue;
    indent(out, depth + 1);
    *out += table_name(block, uint32_t(i)) + ":";
    dump_member_sets(block, t, out);
    *out += "\n";
  }
  OptListIter it;
  // Nested groups recurse with the same block, since their table sets index the same list.
  optlist_iter_start(&it, g->nested);
  while (OptElement* e = optlist_iter_next(&it)) dump_group(block, static_cast<JoinGroup*>(e), out, depth + 1);
}

void dump_planner(const BasePlanner* planner, std::string* out, int depth);

void dump_block(QueryBlockPlanner* block, std::string* out, int depth) {
  // The mode decides, not the count, so a limit of 0 is still printed.
  if (block->limit_mode != 0) {
    indent(out, depth);
    *out += "limit ";
    number(out, block->limit_count);
    *out += "\n";
  }
  if (block->word != 0) {
    indent(out, depth);
    *out += "deferred ";
    number(out, block->word);
    *out += "\n";
  }
  dump_predicates(block, block->predicates, out, depth);
  OptListIter it;
  optlist_iter_start(&it, block->links);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* l = static_cast<OuterJoinLink*>(e);
    indent(out, depth);
    *out += "link";
    number(out, l->number);
    if ((l->link_flags & OJ_LINK_BOTH_GROUPED) != 0) *out += " full";
    if (l->enclosing != nullptr) {
      *out += " in link";
      number(out, l->enclosing->number);
    }
    *out += " first" + tables_text(block, l->first_side) + " second" + tables_text(block, l->second_side);
    if (!optbits_is_empty(l->on_outside)) *out += " outside" + tables_text(block, l->on_outside);
    *out += "\n";
    // Numbering restarts with each list: p0 here is the link's own first predicate, not the p0 of
    // the block's list above.
    dump_predicates(block, l->predicates, out, depth + 1);
  }
  if (block->group != nullptr) dump_group(block, block->group, out, depth);
}

// Recurses through the members: a planner at depth d puts its block details and member lines at d
// + 1 and each member's planner at d + 2.
void dump_planner(const BasePlanner* planner, std::string* out, int depth) {
  indent(out, depth);
  auto* p = const_cast<BasePlanner*>(planner);
  *out += p->class_name();
  // A table planner is a leaf, so it returns before the mode, block and member output.
  if (p->planner_kind() == PLANNER_KIND_TABLE) {
    auto* tp = static_cast<TablePlanner*>(p);
    if (tp->reference != nullptr && tp->reference->table != nullptr) *out += std::string(" ") + tp->reference->table;
    *out += "\n";
    return;
  }
  *out += " mode ";
  number(out, p->mode);
  *out += "\n";
  // Every kind left here except a set operation is cast to QueryBlockPlanner; a new kind that is
  // not a query block must be excluded too.
  if (p->planner_kind() != PLANNER_KIND_SET_OPERATION) dump_block(static_cast<QueryBlockPlanner*>(p), out, depth + 1);
  OptListIter it;
  // The members come from member_list() on the base class, so a set operation, which skips
  // dump_block, is walked as well.
  optlist_iter_start(&it, p->member_list());
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    indent(out, depth + 1);
    *out += "member ";
    number(out, t->position);
    if (t->correlation != nullptr) *out += std::string(" ") + t->correlation;
    *out += " kind ";
    number(out, t->reference_kind);
    if (t->own_link != nullptr) {
      *out += " link";
      number(out, t->own_link->number);
    }
    *out += "\n";
    if (t->table_planner != nullptr) dump_planner(static_cast<BasePlanner*>(t->table_planner), out, depth + 2);
  }
}

}  // namespace

// A null planner appends nothing, and text already in the string is kept.
void planner_dump(const BasePlanner* planner, std::string* out) {
  if (planner != nullptr) dump_planner(planner, out, 0);
}
