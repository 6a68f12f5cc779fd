// Join-table services: predicate table sets, expression tests, applied conjunctions,
// assigned values, set-operation flattening and the small containers.
#include "optimizer/join_table_services.h"

#include <cstring>

#include <strings.h>

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "optimizer/expr_translate.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "values/node_vector.h"

namespace {

// Calls `visit` for every column-reference node in the expression (any depth).
template <typename F>
void for_each_column(const ExprNode* e, F& visit, int depth = 0) {
  // The walk continues below a column node, so references nested under another one are visited
  // too. Null operands end here, which spares callers the test.
  if (e == nullptr || depth > 200) return;
  if ((e->flags & EXPR_COLUMN_REF) != 0) visit(e);
  for (uint32_t i = 0; i < e->operand_count; ++i) for_each_column(e->operands[i].operand, visit, depth + 1);
}

// Tables are tried in list order and the first one that delivers the node wins. Null means that no
// table of the list delivers it.
JoinTable* owner_in(OptPtrList* tables, const ExprNode* column) {
  OptListIter it;
  optlist_iter_start(&it, tables);
  while (OptElement* el = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(el);
    if (t->delivers(column)) return t;
  }
  return nullptr;
}

// Visitor that turns a column node into its table's position. The set must have been made over the
// same `tables` list, since positions are meaningful only within one list.
struct TableCollector {
  OptPtrList* tables;
  OptBitSet* set;
  void operator()(const ExprNode* column) {
    if (JoinTable* t = owner_in(tables, column)) optbits_add(set, t->position);
  }
};

// Adapts the untyped callback of visit_expressions to the typed collector; the expression slot is
// read, not replaced.
void collect_slot(void* user, ExprNode** slot) {
  auto* c = static_cast<TableCollector*>(user);
  for_each_column(*slot, *c);
}

}  // namespace

bool opt_predicate_tables(PredicateNode* predicate, OptPtrList* tables) {
  // An existing set is added to, not cleared, so a repeated call keeps the tables found before.
  // The list serves both as allocation owner and as the universe of positions.
  if (predicate->reference_set == nullptr) {
    predicate->reference_set = optbits_new(tables, tables);
    if (predicate->reference_set == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
  }
  TableCollector c{tables, predicate->reference_set};
  predicate->visit_expressions(collect_slot, &c);
  // The count must follow the walk, when the set is complete. `a.x = 1 OR b.y = 2` counts two
  // tables and gets the fixed estimate; `a.x = 1 OR a.y = 2` counts one and keeps what it had.
  if (predicate->kind() == PRED_KIND_OR && optbits_count(predicate->reference_set) > 1) {
    predicate->estimate.selectivity = 1.0;
    predicate->estimate.source = EST_SOURCE_FIXED;
  }
  return true;
}

// The walk has no early exit, so once `found` is true the remaining columns skip the delivers
// call. An expression without columns gives false.
bool opt_expr_refers_to(const ExprNode* expression, const JoinTable* table) {
  bool found = false;
  auto visit = [&](const ExprNode* column) { found = found || table->delivers(column); };
  for_each_column(expression, visit);
  return found;
}

// A column that no listed table delivers makes the result false, unlike in opt_expr_outside, which
// ignores such a column. An expression of constants alone is both within and outside any set.
bool opt_expr_within(const ExprNode* expression, const OptBitSet* set, OptPtrList* tables) {
  bool within = true;
  auto visit = [&](const ExprNode* column) {
    JoinTable* t = owner_in(tables, column);
    if (t == nullptr || !optbits_contains(set, t->position)) within = false;
  };
  for_each_column(expression, visit);
  return within;
}

bool opt_expr_outside(const ExprNode* expression, const OptBitSet* set, OptPtrList* tables) {
  bool outside = true;
  auto visit = [&](const ExprNode* column) {
    JoinTable* t = owner_in(tables, column);
    // Only a column whose table is known and in the set counts against the expression; outer
    // references leave the result true.
    if (t != nullptr && optbits_contains(set, t->position)) outside = false;
  };
  for_each_column(expression, visit);
  return outside;
}

bool opt_expr_names_other_than(const ExprNode* expression, const JoinMember* member, OptPtrList* tables) {
  bool other = false;
  auto visit = [&](const ExprNode* column) {
    const JoinTable* t = owner_in(tables, column);
    // Columns of no listed table are ignored, and after the first foreign table the rest of the
    // walk does nothing.
    if (t == nullptr || other) return;
    // A single table is compared by identity; a group is tested through its set of all tables, so
    // tables of nested groups must be in that set to count as its own.
    other = member->node_kind() == JOIN_MEMBER_KIND_TABLE
                ? t != member
                : !optbits_contains(static_cast<const JoinGroup*>(member)->all_tables, t->position);
  };
  for_each_column(expression, visit);
  return other;
}

// Columns are compared by address, so `column` must be the definition object that the index keys
// point to. A match at any key position counts, not just the leading one.
bool opt_column_in_index(const ColumnDef* column, const IndexDef* index) {
  if (column == nullptr || index == nullptr) return false;
  for (uint32_t i = 0; i < index->key_count; ++i) {
    if (index->keys[i].column == column) return true;
  }
  return false;
}

PredicateNode* opt_applied_conjunction(PredicateContext* context, JoinMember* member) {
  if (member->node_kind() == JOIN_MEMBER_KIND_TABLE) {
    auto* t = static_cast<JoinTable*>(member);
    // An empty strategy set counts as absent, so control drops to the member's general applied set
    // instead of building a conjunction of nothing.
    if (t->strategy_applied != nullptr && !optbits_is_empty(t->strategy_applied)) {
      return pred_and_of_set(context, t->strategy_applied);
    }
  } else {
    auto* g = static_cast<JoinGroup*>(member);
    // A group reads its working state, so the answer reflects the order currently being built and
    // can change as that order does.
    if (g->working.order_predicates != nullptr && !optbits_is_empty(g->working.order_predicates)) {
      return pred_and_of_set(context, g->working.order_predicates);
    }
  }
  return member->applied == nullptr ? nullptr : pred_and_of_set(context, member->applied);
}

// The result is untyped because it is one of two unrelated objects: the caller must look at
// `method` to know which one it got.
void* opt_member_estimate_owner(JoinMember* member) {
  return member->method == JOIN_METHOD_NONE ? static_cast<void*>(member) : member->method_set;
}

int opt_block_top_group_test(JoinGroup* group) {
  QueryBlockPlanner* block = group->owner;
  // Both links must agree: a group nested inside the block has the same owner but is not the
  // block's `group`, and gives 0.
  if (block == nullptr || block->group != group) return 0;
  const int kind = block->planner_kind();
  if (kind != PLANNER_KIND_SET_OPERATION && kind != PLANNER_KIND_GROUPED) return 0;
  // Follows the successor chain of the working order. Nested groups are passed over without
  // looking at the tables inside them, and the first table that qualifies settles the answer.
  for (JoinMember* m = group->working.first; m != nullptr; m = m->successor) {
    if (m->node_kind() != JOIN_MEMBER_KIND_TABLE) continue;
    auto* t = static_cast<JoinTable*>(m);
    if ((t->table_flags & JOIN_TABLE_ALLOWS_METHOD5) != 0 && t->method != 5) return 1;
  }
  return 0;
}

bool opt_check_assignable(const ColumnDef* column, uint32_t database_option, bool connection_setting) {
  const TableDef* table = column->table;
  // Columns without COL_KEY, or without a table, are assignable whatever the two options say; the
  // checks below concern key columns alone.
  if (table == nullptr || (column->flags & COL_KEY) == 0) return true;
  const char* name = column->name != nullptr ? name_text(column->name) : "";
  // This test comes first, so a table carrying both flags with both options off reports
  // ERR_COLUMN_NOT_ASSIGNABLE.
  if (table->has_flag(TDEF_NOTED_TABLE49) && database_option == 0) {
    err_set1(ERR_COLUMN_NOT_ASSIGNABLE, name);
    return false;
  }
  if (table->has_flag(TDEF_FLAG_LETTER) && !connection_setting) {
    err_set1(ERR_COLUMN_NOT_ASSIGNABLE_SETTING, name);
    return false;
  }
  return true;
}

namespace {

// Linear search of the definition's column list, ignoring case; null for a missing definition or
// name as well as for no match.
const ColumnDef* column_named(const TableDef* definition, const char* name) {
  if (definition == nullptr || name == nullptr) return nullptr;
  for (const ColumnDef* c = definition->columns; c != nullptr; c = c->next) {
    if (c->name != nullptr && strcasecmp(name_text(c->name), name) == 0) return c;
  }
  return nullptr;
}

// Assignment name lists hold name nodes.
const char* name_of(void* element) {
  // The kind is tested before the cast, so an element that is no name node yields an empty text
  // instead of being read as one.
  auto* n = static_cast<ParseNode*>(element);
  return n != nullptr && n->kind == PN_NAME ? reinterpret_cast<NameNode*>(n)->name : "";
}

bool ensure_vector(NodeVector** v, uint32_t n, const void* owner) {
  // A vector that already exists is kept as it is and `n` is ignored; the size is fixed by the
  // call that first makes it.
  if (*v != nullptr) return true;
  *v = expr_vector_new(const_cast<void*>(owner), n);
  if (*v == nullptr) err_set(ERR_OUT_OF_MEMORY);
  return *v != nullptr;
}

}  // namespace

bool jt_assign_values(JoinTable* table, XlateContext* context, const TableDef* definition, ListCell* names,
                      ListCell* values) {
  uint32_t nn = 0;
  uint32_t nv = 0;
  // The lengths are compared before anything is allocated or stored. The loop below relies on
  // this: it advances `v` along with `c` and does not test `v` for null.
  for (ListCell* c = names; c != nullptr; c = c->next) ++nn;
  for (ListCell* c = values; c != nullptr; c = c->next) ++nv;
  if (nn != nv) {
    err_set(ERR_OUT_OF_MEMORY);  // row 417: the assignment lists differ in length
    return false;
  }
  // Without a definition there are no columns to match, so the call succeeds and stores nothing.
  if (definition == nullptr) return true;
  // Slots are indexed by column_number here, not by position as in the `assigned` vector. One slot
  // more than the columns is requested: 3 columns ask for 4 slots, so that number 3 has a place.
  if (!ensure_vector(&table->by_column, definition->column_count + 1, context->scope())) return false;
  ListCell* v = values;
  // Pairs are handled one at a time, so a failure leaves the values of earlier pairs in the
  // vector. A column named twice ends up with the later value.
  for (ListCell* c = names; c != nullptr; c = c->next, v = v->next) {
    const ColumnDef* column = column_named(definition, name_of(c->element));
    if (column == nullptr) {
      err_set1(ERR_COLUMN_NOT_FOUND, name_of(c->element));
      return false;
    }
    ExprNode* value = xlate_node(context->builder(), static_cast<ParseNode*>(v->element));
    // Translation reports through the error state, which is checked before its result is passed on
    // to the conversion.
    if (err_pending()) return false;
    value = xlate_convert(context->builder(), value, column->type.descriptor != nullptr ? column->type.descriptor->type_code() : 0);
    if (value == nullptr || err_pending()) return false;
    if (column->column_number < table->by_column->count) *expr_vector_at(table->by_column, column->column_number) = value;
  }
  return true;
}

// ---- Delivered columns and assignments -----------------------------------------------------------

namespace {

// Null covers both a missing planner and a planner of another kind, such as a derived table's. The
// kind must be checked before the cast to TablePlanner.
const TableDef* base_table_of(const JoinTable* table) {
  const Planner* p = table->table_planner;
  return p != nullptr && const_cast<Planner*>(p)->planner_kind() == PLANNER_KIND_TABLE
             ? static_cast<const TablePlanner*>(p)->table
             : nullptr;
}

// The assigned-values vector, one slot per column position of a base table.
bool ensure_assigned(JoinTable* table, const TableDef* definition) {
  // The vector is allocated near the table's owner when it has one, else near the table itself. A
  // definition without columns still gets one slot.
  const void* owner = table->owner != nullptr ? static_cast<const void*>(table->owner) : static_cast<const void*>(table);
  return ensure_vector(&table->assigned, definition->column_count == 0 ? 1 : definition->column_count, owner);
}

// Null in gives null out, and a column without a type descriptor takes the value unchanged. Null
// for a non-null value therefore means that the conversion failed.
ExprNode* converted_to(QueryOptimizer* optimizer, ExprNode* value, const ColumnDef* column) {
  if (value == nullptr || column->type.descriptor == nullptr) return value;
  return xlate_convert(optimizer->builder(), value, column->type.descriptor->type_code());
}

}  // namespace

bool jt_delivered_columns(JoinTable* table, QueryOptimizer* optimizer) {
  auto* planner = static_cast<BasePlanner*>(table->table_planner);
  if (planner == nullptr) {
    err_set(ERR_COLUMN_NOT_FOUND);
    return false;
  }
  if (planner->planner_kind() == PLANNER_KIND_TABLE) {
    const TableDef* definition = static_cast<TablePlanner*>(planner)->table;
    if (definition == nullptr) {
      err_set1(ERR_OBJECT_NOT_FOUND, table->correlation != nullptr ? table->correlation : "");
      return false;
    }
    for (const ColumnDef* c = definition->columns; c != nullptr; c = c->next) {
      // A column with COL_POSITION_NONE has no slot in the delivered vector.
      if (c->position == COL_POSITION_NONE) continue;
      if (planner_delivered_node(optimizer, table, c->position, c, nullptr, nullptr) == nullptr) return false;
    }
    return true;
  }
  // The flag keeps outputs from being built twice; they must exist before the list is walked.
  if ((planner->planner_flags & PLANNER_OUTPUTS_BUILT) == 0 && !planner->build_outputs()) return false;
  OptListIter it;
  optlist_iter_start(&it, planner->outputs);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* item = static_cast<PlannerOutputItem*>(e);
    // Hidden outputs and numbers below 1 are not delivered.
    if (item->number < 1 || (item->flags & OUTPUT_ITEM_HIDDEN) != 0) continue;
    if (planner_delivered_node(optimizer, table, uint32_t(item->number), nullptr, &item->type, nullptr) == nullptr) {
      return false;
    }
  }
  return true;
}

bool jt_assign_by_name(JoinTable* table, QueryOptimizer* optimizer, const NameNode* reference, ExprNode* value,
                       uint32_t database_option, bool connection_setting) {
  const TableDef* definition = base_table_of(table);
  // The failures down to the position check set no error, so a caller can try the next table.
  // Those after it come with an error.
  if (definition == nullptr || reference == nullptr || reference->name == nullptr) return false;
  if (reference->qualifier != nullptr &&
      (table->correlation == nullptr || strcasecmp(reference->qualifier, table->correlation) != 0)) {
    return false;
  }
  const ColumnDef* column = column_named(definition, reference->name);
  if (column == nullptr || column->position >= definition->column_count) return false;
  if (!opt_check_assignable(column, database_option, connection_setting)) return false;
  // The vector is made only after the name and assignability checks, so a rejected assignment
  // leaves the table without one.
  if (!ensure_assigned(table, definition)) return false;
  ExprNode* converted = converted_to(optimizer, value, column);
  if (converted == nullptr && value != nullptr) {
    if (!err_pending()) err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  if (err_pending()) return false;
  ExprNode** slot = expr_vector_at(table->assigned, column->position);
  // The earlier value is passed first and the new one second. A null value skips the combination
  // and clears the slot.
  if (*slot != nullptr && converted != nullptr) {
    ExprNode* combined = expr_combine_values(optimizer->builder(), *slot, converted);
    if (combined == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    converted = combined;
  }
  *slot = converted;
  return true;
}

bool jt_assign_from(JoinTable* table, QueryOptimizer* optimizer, JoinTable* other, const int32_t* mapping,
                    uint32_t mapping_count) {
  // The presence of `assigned` marks the work as done, which makes repeated calls harmless.
  if (table->assigned != nullptr || table->reference_kind == JOIN_REF_SUB_BLOCK) return true;
  if (!jt_delivered_columns(other, optimizer)) return false;
  const TableDef* definition = base_table_of(table);
  const uint32_t slots = definition != nullptr ? definition->column_count : mapping_count;
  // The other table's delivered columns in vector order (a derived table's slot 0 is empty).
  NodeVector* from = other->delivered;
  auto delivered_at = [&](int32_t index) -> ExprNode* {
    // Maps an index that is out of range, and a missing vector, to null, so the caller has a
    // single case to test.
    return from != nullptr && index >= 0 && uint32_t(index) < from->count ? *expr_vector_at(from, uint32_t(index)) : nullptr;
  };
  // Filled through a local pointer and attached to the table only at the end. A failure frees it
  // and leaves `assigned` null, so the check at the top does not take a half-filled vector for
  // finished work.
  NodeVector* assigned = expr_vector_new(table->owner != nullptr ? static_cast<void*>(table->owner) : static_cast<void*>(table),
                                         slots == 0 ? 1 : slots);
  if (assigned == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  uint32_t next = 0;  // without a mapping: the next delivered slot to look at
  for (uint32_t i = 0; i < slots; ++i) {
    ExprNode* value = nullptr;
    if (mapping != nullptr) {
      // Slots past the mapping's end or mapped to a negative index are left unset; that is no
      // error.
      if (i >= mapping_count || mapping[i] < 0) continue;
      value = delivered_at(mapping[i]);
      if (value == nullptr) {
        expr_vector_free(assigned);
        err_set(ERR_COLUMN_NOT_FOUND);
        return false;
      }
    } else {
      while (from != nullptr && next < from->count && (value = *expr_vector_at(from, next)) == nullptr) ++next;
      // The delivered columns are used up, so the remaining slots get no value.
      if (value == nullptr) break;
      ++next;
    }
    if (definition != nullptr) {
      const ColumnDef* column = nullptr;
      // Slots are numbered by position, so the column is looked up by that and not by its place in
      // the list. A slot that no column claims keeps its value unconverted.
      for (const ColumnDef* c = definition->columns; c != nullptr && column == nullptr; c = c->next) {
        if (c->position == i) column = c;
      }
      if (column != nullptr) value = converted_to(optimizer, value, column);
      if (value == nullptr || err_pending()) {
        expr_vector_free(assigned);
        if (!err_pending()) err_set(ERR_OUT_OF_MEMORY);
        return false;
      }
    }
    *expr_vector_at(assigned, i) = value;
  }
  table->assigned = assigned;
  return true;
}

// ---- Set operations ----------------------------------------------------------------------------

int SetOperand::compare(const OptElement* other) const {
  // Orders by node address: consistent with `equals`, but it says nothing about the order of
  // operands in the statement.
  const ParseNode* o = static_cast<const SetOperand*>(other)->node;
  return node < o ? -1 : node > o ? 1 : 0;
}

bool opt_flatten_set_operation(const void* owner, ParseNode* node, OptPtrList* operands) {
  // A node that is no set operation succeeds with nothing appended, so the caller must handle an
  // empty list.
  if (node == nullptr || node->kind != PN_SET_OPERATION) return true;
  auto* s = reinterpret_cast<SetOperationNode*>(node);
  const uint32_t duplicate_flag = s->flags & 0x1;
  auto add = [&](ParseNode* n) {
    auto* e = opt_new<SetOperand>(owner, SET_OPERAND_HEAP_TAG, n);
    if (e == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return false;
    }
    optlist_append(operands, e);
    return true;
  };
  ParseNode* first = s->common.inner;
  // The second operand hangs off the first one's `right` link, not off the set operation itself.
  ParseNode* second = first != nullptr ? reinterpret_cast<QueryCommon*>(first)->right : nullptr;
  if (!add(first) || !add(second)) return false;
  // Same operation with the same duplicate flag: replaced by its first operand, its second
  // operand appended; repeated until none is left.
  for (uint32_t i = 0; i < optlist_count(operands);) {
    auto* e = static_cast<SetOperand*>(optlist_get(operands, i));
    ParseNode* n = e->node;
    // A nested operation with its own ordering stays whole, as does one with a different operation
    // or duplicate flag.
    if (n != nullptr && n->kind == PN_SET_OPERATION &&
        (reinterpret_cast<SetOperationNode*>(n)->flags & 0x1) == duplicate_flag &&
        reinterpret_cast<SetOperationNode*>(n)->operation == s->operation &&
        reinterpret_cast<QueryCommon*>(n)->ordering == nullptr) {
      ParseNode* a = reinterpret_cast<QueryCommon*>(n)->inner;
      ParseNode* b = a != nullptr ? reinterpret_cast<QueryCommon*>(a)->right : nullptr;
      e->node = a;
      if (!add(b)) return false;
      continue;  // look at the replacement again
    }
    ++i;
  }
  return true;
}

// ---- Keyed ring --------------------------------------------------------------------------------

bool ring_insert(KeyedRing* ring, const void* key, void* data, const void* owner) {
  // The entry stores the key and data pointers as given; duplicate keys are not rejected.
  auto* e = static_cast<RingEntry*>(opt_alloc(sizeof(RingEntry), owner, RING_ENTRY_HEAP_TAG));
  if (e == nullptr) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  e->key = key;
  e->data = data;
  if (ring->head == nullptr) {
    e->next = e->previous = e;
    ring->head = e;
  } else {
    // New entries go right behind the head, which never moves: inserting 1, 2, 3 gives the ring 1,
    // 3, 2. The old neighbour is relinked before `h->next` is overwritten, since that is the link
    // that leads to it.
    RingEntry* h = ring->head;
    e->previous = h;
    e->next = h->next;
    h->next->previous = e;
    h->next = e;
  }
  return true;
}

// Keys match by address. The head is looked at first, then newer entries before older ones, which
// decides between duplicates. Null data cannot be told from a missing key.
void* ring_find(const KeyedRing* ring, const void* key) {
  RingEntry* h = ring->head;
  if (h == nullptr) return nullptr;
  RingEntry* e = h;
  do {
    if (e->key == key) return e->data;
    e = e->next;
  } while (e != h);
  return nullptr;
}

void ring_free(KeyedRing* ring) {
  RingEntry* h = ring->head;
  if (h == nullptr) return;
  // The head is freed last because its address ends the loop, and `next` is read before its entry
  // is released. Keys and data are left to their owners; the ring can be used again afterwards.
  RingEntry* e = h->next;
  while (e != h) {
    RingEntry* next = e->next;
    opt_free(e);
    e = next;
  }
  opt_free(h);
  ring->head = nullptr;
}

int opt_find_equal_flags(void* user, OptElement* entry) {
  // The whole flags word must be equal; an entry with additional bits set does not match.
  return static_cast<PlannerOutputItem*>(entry)->flags == *static_cast<uint32_t*>(user) ? 1 : 0;
}
// Compares addresses, without calling the element's own `equals`.
int opt_find_identity(void* user, OptElement* entry) { return entry == user ? 1 : 0; }
