// Join-table services for plan construction and predicate analysis: the table set of every
// predicate, tests of expressions against tables and table sets, the conjunction applied at
// a member, the values assigned to a table's columns, the flattening of nested set
// operations, and two small containers (the set-operation operand and the keyed ring).
//
// A column-reference node belongs to the JoinTable whose delivered columns hold it
// (JoinTable::delivers); nodes of no table of the given list (outer references, constants)
// add nothing to a table set.
//
// Thread-safety: everything belongs to one statement's optimizer.
#pragma once

#include <cstdint>

#include "optimizer/join_table.h"
#include "optimizer/opt_list.h"

struct ListCell;
struct ParseNode;
class ColumnDef;
class PredicateContext;
class XlateContext;
class QueryOptimizer;
struct NameNode;

inline constexpr uint32_t SET_OPERAND_HEAP_TAG = 1;
inline constexpr uint32_t RING_ENTRY_HEAP_TAG = 39;

// Computes a predicate's table set (its reference set over `tables`, the block's list): every
// column reference anywhere in its expressions adds its table. An OR whose set holds more
// than one table gets selectivity 1.0 with source EST_SOURCE_FIXED. False when memory ran out.
bool opt_predicate_tables(PredicateNode* predicate, OptPtrList* tables);
// Whether a column reference of `table` occurs in the expression.
bool opt_expr_refers_to(const ExprNode* expression, const JoinTable* table);
// Whether every column reference belongs to a table of `set` (positions of `tables`); an
// absent expression is within.
bool opt_expr_within(const ExprNode* expression, const OptBitSet* set, OptPtrList* tables);
// Whether no column reference belongs to a table of `set`.
bool opt_expr_outside(const ExprNode* expression, const OptBitSet* set, OptPtrList* tables);
// Whether the expression names a table of `tables` that is not one of the member's own.
bool opt_expr_names_other_than(const ExprNode* expression, const JoinMember* member, OptPtrList* tables);
bool opt_column_in_index(const ColumnDef* column, const class IndexDef* index);
// The AND of the predicates applied at the member (a table: its current strategy's; a group:
// its working state's order; otherwise the member's applied set); null for none.
PredicateNode* opt_applied_conjunction(PredicateContext* context, JoinMember* member);
// The member itself for the first member of an order, else its chosen join method's
// estimators' owner (the method set; null until the join methods exist).
void* opt_member_estimate_owner(JoinMember* member);
inline int32_t opt_capture_id(const JoinMember* member) { return member->capture_id; }
inline void opt_set_capture_id(JoinMember* member, int32_t id) { member->capture_id = id; }
// Whether the group is its block's top group, the block is a set operation or grouped block,
// and some table of the group's order allows method 5 but joins with another method.
int opt_block_top_group_test(JoinGroup* group);

// Assignability of a column: error 100 (with the column's name) when its table has
// TDEF_NOTED_TABLE49, the column has COL_KEY and `database_option` is 0; error 99 when the
// table has TDEF_FLAG_LETTER, the column has COL_KEY and `connection_setting` is off.
bool opt_check_assignable(const ColumnDef* column, uint32_t database_option, bool connection_setting);
// The values of an INSERT or UPDATE target by column: each value of `values` translated,
// converted to its column's type and stored at the column's position of the table's
// values-by-column vector. Lists of different lengths: error 417 and false, vectors unchanged.
bool jt_assign_values(JoinTable* table, XlateContext* context, const TableDef* definition, ListCell* names,
                      ListCell* values);
// The delivered columns of a table as one vector, built from its planner's column list: a
// base table's every column at its position, a derived table's every output at its number
// (slot 0 stays empty). Slots already made (a column referenced earlier) keep their node.
// False with the error set when the table's planner is not ready (a base table not resolved,
// a derived block without its outputs) or memory ran out.
bool jt_delivered_columns(JoinTable* table, QueryOptimizer* optimizer);
// Assigns `value` to the column of a base table named by `reference` (its qualifier, when it
// has one, must be the table's correlation name; names compared without case). The assigned
// vector (one slot per column position) is made on first use. The column must pass
// opt_check_assignable (`database_option`, `connection_setting`); the value is converted to
// the column's type; a column assigned before gets the combination of the two values (the
// later one's value). True when a column matched; false with no error when none did, false
// with the error set otherwise.
bool jt_assign_by_name(JoinTable* table, QueryOptimizer* optimizer, const NameNode* reference, ExprNode* value,
                       uint32_t database_option, bool connection_setting);
// The assigned values of `table` taken from `other`'s delivered columns (made first):
// assigned slot i takes other's delivered column mapping[i] (-1: none); without a mapping,
// slot i takes other's i-th delivered column in vector order. Converted to the target
// column's type for a base table. Nothing to do when the assigned values exist or the table
// is a sub-block (JOIN_REF_SUB_BLOCK). A mapping entry naming no delivered column: error 404.
bool jt_assign_from(JoinTable* table, QueryOptimizer* optimizer, JoinTable* other, const int32_t* mapping,
                    uint32_t mapping_count);
// One operand of a set operation (heap tag 1), ordered by the parse node it holds.
class SetOperand final : public OptNode {
 public:
  explicit SetOperand(ParseNode* n) : node(n) {}
  bool equals(const OptElement* other) const override { return static_cast<const SetOperand*>(other)->node == node; }
  int compare(const OptElement* other) const override;
  ParseNode* node;
};
// Appends the set operation's two operands to `operands` (SetOperands near `owner`); then
// every operand that is itself a set operation with the same duplicate flag is replaced by
// its first operand and its second operand is appended, until none is left.
bool opt_flatten_set_operation(const void* owner, ParseNode* node, OptPtrList* operands);

// A circular doubly linked ring of (key, data) entries (heap tag 39).
struct RingEntry {
  RingEntry* next;
  RingEntry* previous;
  const void* key;
  void* data;
};
struct KeyedRing {
  RingEntry* head = nullptr;
};
bool ring_insert(KeyedRing* ring, const void* key, void* data, const void* owner);
void* ring_find(const KeyedRing* ring, const void* key);
void ring_free(KeyedRing* ring);

// Search callbacks of optlist_find_if: an element's flags word equal to *user (PlannerOutputItem
// flags), and plain identity.
int opt_find_equal_flags(void* user, OptElement* entry);
int opt_find_identity(void* user, OptElement* entry);
