// Small mechanisms the plan nodes share: comparing, saving and copying key vectors; the
// nullability of an expression as a stored column sees it; substitution lists that
// redirect expression operands from one node to another; the per-table expression-list
// records of the plan builder; and a few list routines.
//
// Key comparisons follow the grouping rules: a NULL is lower than any value and equal to
// another NULL.
//
// Thread-safety: everything here works on the records of one statement, on its task.
#pragma once

#include <atomic>
#include <cstdint>

class StatementContext;
struct TableInstance;
struct NodeVector;
struct NodeList;
struct ExprNode;
struct InternedName;
class RefObject;

// ---- Nullability ---------------------------------------------------------------------------

// Whether the expression can yield NULL in a row a plan stores (work tables, concatenated
// inputs): constants and per-execution values by their value; nodes whose nullability is
// known by their mark; nodes that tolerate NULL operands without passing them on
// (EXPR_NULL_TOLERANT without EXPR_KEEP_NULL) not; any other node when one of its operands
// can. A column reference without a mark can: a NOT NULL column still reads as NULL on the
// null-supplying side of an outer join, and a stored row's layout must never refuse it.
// An unsure answer is "nullable": it costs the row a null bit, never a wrong NOT NULL. (The
// result description's desc_expr_nullable, exec/result_desc.h, answers the client's question.)
bool plan_expr_nullable(ExprNode* node);

// ---- Key vectors ---------------------------------------------------------------------------

// Compares the first n entries of two vectors of evaluated nodes: TYPE_CMP_LESS,
// TYPE_CMP_EQUAL or TYPE_CMP_GREATER (values/type_codes.h), NULL lowest, NULL = NULL.
int grp_keys_compare(NodeVector* a, NodeVector* b, uint32_t n);
// The same over two packed rows of a RowStore (exec/row_store.h): their first n value
// slots, read with their null bits, compared by the types of the first n nodes of `keys`.
struct RowStore;
int grp_packed_compare(RowStore* store, NodeVector* keys, char* a, char* b, uint32_t n);
// For the first n entries (grp_keys_save) or every entry of the target (grp_vector_assign):
// the target node is invalidated and given the source node's value.
void grp_keys_save(NodeVector* target, NodeVector* source, uint32_t n);
void grp_vector_assign(NodeVector* target, NodeVector* source);
// Evaluates each operand of an aggregate node: true when one is NULL, and then warning
// 482 is set when `null_warning` (the connection's NULL-warning option) is on and no error
// is pending.
bool grp_args_null(ExprNode* aggregate, bool null_warning);

// A new vector with the same entries (task heap; null when memory ran out).
NodeVector* vec_copy(NodeVector* v);
// A new vector of the same length holding the entries from `start` on (earlier ones null).
NodeVector* vec_copy_tail(NodeVector* v, uint32_t start);
// Sets EXPR_NULL and clears EXPR_EVALUATED, EXPR_OWNS_VALUE and the packed-row mark,
// releasing a value the node owned.
void expr_set_null(ExprNode* node);
void vec_set_null(NodeVector* v);
// Each target node set NULL, then given the source node's value (its type's assignment).
void expr_assign_value(ExprNode* node, ExprNode* source);
void vec_assign_from(NodeVector* target, NodeVector* source);
// Calls back for every non-null entry.
void vec_for_each(void (*callback)(ExprNode* node, void* data), NodeVector* v, void* data);
// Every entry equal to an entry of `from` becomes the entry of `to` at the same position.
void vec_replace_entries(NodeVector* v, NodeVector* from, NodeVector* to);
// Moves the nodes flagged EXPR_DISTINCT after the others (swapping from both ends).
void agg_move_distinct_last(NodeVector* v);
// True when every aggregate node (EXPR_AGGREGATE) of the vector is also EXPR_DISTINCT.
bool agg_all_distinct(NodeVector* v);

// ---- Substitutions -------------------------------------------------------------------------

// One entry (heap tag 1, task heap). A list never maps a node to itself, never holds a
// null node and never takes a constant or per-execution node as a source.
struct SubstEntry {
  SubstEntry* next;
  ExprNode* from;
  ExprNode* to;
};
struct SubstList {
  SubstEntry* first = nullptr;
};

// Appends (from, to) or retargets from's entry; when `from` (a new entry) or the replaced
// target (an existing one) is marked nullable, so is `to`. False when memory ran out.
bool subst_add(SubstList* list, ExprNode* from, ExprNode* to);
// subst_add for each position (nothing when the vectors are the same).
bool subst_add_vectors(SubstList* list, NodeVector* from, NodeVector* to);
// The node in the slot is replaced by its mapping unless the mapped node is in a walk;
// with `recurse`, the node is marked in-walk, its operand slots are processed the same way
// and the mark is removed (a node that contains its own mapping does not loop).
void subst_apply(ExprNode** slot, const SubstList* list, bool recurse);
// subst_apply with recurse for every non-null entry from `start` on.
void subst_apply_vector(const SubstList* list, NodeVector* v, uint32_t start);
void subst_free(SubstList* list);

// ---- Table instances -----------------------------------------------------------------------

// The statement that owns the table instance.
StatementContext* tinst_statement(const TableInstance* inst);
// Makes the instance's assigned-values vector when missing and copies every non-null
// preset value into it. False when memory ran out.
bool tinst_apply_preset_values(TableInstance* inst);

// ---- The plan builder's per-table expression lists -----------------------------------------

// An object whose uses are counted atomically (the referenced objects of the lists).
struct UseCounted {
  std::atomic<int32_t> uses{1};
};

// A link node of a TableExprSet (heap tag 252, zeroed at creation).
struct TableExprLink {
  TableExprLink* next;
  RefObject* object;  // one reference
  void* words[2];
};
// A filter entry (heap tag 137): the current and the saved condition and text expression.
struct TableFilterEntry {
  TableFilterEntry* next;
  void* entry;          // the table's filter entry
  ExprNode* condition;
  ExprNode* text;       // converted to TYPE_STRING
  ExprNode* saved_condition;
  ExprNode* saved_text;
};
// The plan builder's per-table record of expression lists (heap tag 251, zeroed).
struct TableExprSet {
  RefObject* first;   // one reference each
  RefObject* second;
  TableExprLink* links;
  TableFilterEntry* filters;
  NodeVector* vectors[2];
  uint32_t flags;
};

TableExprSet* tx_new_set(void* heap_owner);
TableExprLink* tx_new_link(void* heap_owner);
// Drops each link's reference and frees the link, frees the filter entries and the two
// vectors, drops the two references and frees the set.
void tx_free_set(TableExprSet* set);

// ---- Small lists ---------------------------------------------------------------------------

// A list of (next, first object, second object) nodes whose objects' uses are counted.
struct RefListNode {
  RefListNode* next;
  UseCounted* first;
  UseCounted* second;
};
// Frees every node, taking one use off each object present (one atomic decrement each).
void reflist_free(RefListNode* list);

// (next, interned name of text 1 or none, interned name of text 2 or none, value), heap tag 254.
struct NamePair {
  NamePair* next;
  InternedName* first;
  InternedName* second;
  intptr_t value;
};
// Appends a node at the end of *list; false when memory ran out.
bool namepair_append(void* heap_owner, NamePair** list, const char* text1, const char* text2, intptr_t value);
// Frees the nodes and drops their names.
void namepair_free(NamePair* list);

// Clears flag 0x20 (EXPR_KEEP_NULL) in every item of a node list.
void list_clear_flag_0x20(NodeList* list);
