// The binder's second stage: the rewrites that run on a bound statement before it is
// translated. Search conditions are simplified (negations pushed inward, constants folded,
// null comparisons of the non-standard dialect rewritten, duplicate conjuncts dropped) and
// regrouped between conjunctive and disjunctive normal form where a predicate is shared by
// every branch; old-style outer-join comparisons become outer joins; ON conditions of inner
// joins join the block's conditions and outer joins whose null-supplying side a condition
// filters become inner joins; DISTINCT goes where the rows are provably unique; ORDER BY
// items are checked.
//
// Every rewrite keeps the result of the query: each predicate rewrite keeps the
// three-valued truth value of the condition on every row (tests check this by evaluating
// both forms), except the rewrites named "search position", which may turn unknown into
// false and therefore run only on conjuncts whose unknown already acts as false. Where a
// test cannot tell (a construct it does not know), the tree stays as it is.
//
// Thread-safety: a rewrite works on the statement of one bind call, owned by its task.
#pragma once

#include <cstdint>
#include <vector>

#include "sql/bind_internal.h"

// Where a list being simplified stands.
enum PredPlacement : int32_t {
  PRED_SEARCH = 1,       // a WHERE or HAVING list, a block's or table expression's conditions
  PRED_SELECT_LIST = 2,
  PRED_ON_LIST = 3,
};

// Option flag (ParseOptions::option_flags) of the standard comparison with NULL: "x = NULL"
// is unknown. Without it, the dialect reads "x = NULL" as "x IS NULL".
inline constexpr uint32_t OPTION_ANSI_NULL_COMPARISON = 0x800000;

// ---- predicate simplification (bind_predicates.cpp) ----------------------------------------
// Walks a query or statement body and simplifies every condition list in it.
ParseNode* pred_simplify_tree(BindContext* c, ParseNode* node);
// A list of conjuncts at a search position: each conjunct simplified, known-true ones
// dropped, a known-false one replaces the list by 1 = 0, the conjunction regrouped by the
// normal forms, flattened again and duplicates dropped.
ListCell* pred_simplify_list(BindContext* c, ListCell* list, int32_t placement);
// One condition, keeping its three-valued truth value exactly.
ParseNode* pred_simplify_expression(BindContext* c, ParseNode* node);
ParseNode* pred_rewrite_null_comparisons(BindContext* c, ParseNode* node);
ParseNode* pred_single_in_to_equality(BindContext* c, ParseNode* node);
ParseNode* pred_push_negations(BindContext* c, ParseNode* node);
ParseNode* pred_evaluate_constants(BindContext* c, ParseNode* node);
ParseNode* pred_fold_integers(BindContext* c, ParseNode* node);
// x op ALL s becomes NOT (x op' ANY s) in every condition of the statement's blocks (the
// last step of the chain: the negation pass would turn it back).
void pred_rewrite_quantified_comparisons(BindContext* c, ParseNode* block);

// ---- quantified subqueries whose unknown matters (bind_quantified.cpp) -----------------------
// x op ANY (S) under an odd number of negations of a search condition becomes
//   EXISTS (S where x op s) OR EXISTS (S' where s IS NULL) OR (x IS NULL AND EXISTS (S''))
// with S' and S'' bound copies of S (a plain block over base tables only): true when the
// comparison is true or unknown, false when it is false, so the negated condition keeps the
// same rows and reads as anti-joins. The copies join the block's subquery list, carry
// QUERY_FLAG_QUANTIFIED_COPY, and are chained from S through QueryCommon::further2 (S, then
// the null-tested copy, then the plain one): the optimizer reads the chain with
// bind_quantified_copy. Answers whether it rewrote something (the last step of the chain).
inline constexpr uint32_t QUERY_FLAG_QUANTIFIED_COPY = 0x40;
bool bind_rewrite_quantified_subqueries(BindContext* c, ParseNode* block);
// The next copy of a subquery the rewrite above copied, or null.
QuerySpecNode* bind_quantified_copy(QuerySpecNode* subquery);

// Whether an expression can be NULL; true when not certain.
bool bind_nullable(BindContext* c, const ParseNode* node);
// A copy of a bound expression that stays bound: its columns keep their table reference,
// range number and handle, and join their reference's column list. Null (no error) for an
// expression holding a subquery, which cannot be copied bound.
ParseNode* bind_copy_bound_expression(BindContext* c, const ParseNode* node);
// Joins two conditions, bracketing an operand whose operator binds less tightly.
ParseNode* pred_make_logic(BindContext* c, int32_t kind, ParseNode* left, ParseNode* right);
ParseNode* pred_make_not(BindContext* c, ParseNode* operand);

// ---- normal forms (bind_normal_forms.cpp) --------------------------------------------------
// Clause and term budget of a distribution: a conversion that would make more is abandoned
// (the predicate stays as written) rather than truncated, since a truncated normal form
// is a different condition.
inline constexpr int32_t NF_CLAUSE_BUDGET = 256;
inline constexpr int32_t NF_TERM_BUDGET = 1024;
// Regroups a conjunction or disjunction; answers the (possibly new) predicate.
ParseNode* nf_rewrite(BindContext* c, ParseNode* predicate);

// ---- joins and condition placement (bind_joins.cpp) ------------------------------------------
// Key and natural joins get their join conditions (from the one foreign key between the
// sides, or from equal column names) and settle to the plain join kinds: errors 10, 400,
// 401.
bool bind_check_join_trees(BindContext* c, ParseNode* block);
// Old-style outer-join comparisons (*=, =*) of every block become left outer joins.
bool bind_outer_join_predicates(BindContext* c, ParseNode* block);
// A table preserved by an outer join that an ON condition inside the join's null-supplying
// side also names (the side would depend on the row it is to be null-extended for):
// error 57 with its exposed name.
bool bind_check_outer_join_sets(BindContext* c, ParseNode* block);
// Places ON conditions of inner joins in the block's conditions and turns outer joins
// filtered by null-rejecting conditions into inner (or one-sided) joins.
bool oj_optimise_tree(BindContext* c, ParseNode* node);
// The boundary element of a FROM-tree node's condition list: the conditions before it are
// the node's own, those from it on were gathered from its operands when conditions were
// pulled up to the join (kept in QueryCommon::further2; null when none, or when a later
// pass moved the gathered conditions on).
ListCell* bind_boundary_element(ParseNode* node);
// Moves each HAVING conjunct of a block with a GROUP BY list that reads grouping columns
// only (no aggregate, call or subquery) into the block's WHERE.
bool bind_push_having_conditions(BindContext* c, ParseNode* block);
// Moves each WHERE conjunct that names one table expression only, never null-extended, to
// that table expression's condition list (the last step of the chain).
bool bind_place_conditions_at_tables(ParseNode* block);
// Copies each WHERE condition that names only one derived table or view (never
// null-extended) into that table's query, its columns replaced by their select
// expressions; the outer condition stays. Answers whether it copied something.
bool oj_push_into_derived_tree(BindContext* c, ParseNode* block);
// The same for one block only (its derived tables and views, not its subqueries).
bool oj_push_into_derived_block(BindContext* c, ParseNode* block);
// Whether the condition cannot be true while every column of the given ranges is NULL.
bool oj_rejects_nulls(const ParseNode* condition, TableRefNode* const* refs, int32_t count);

// ---- table-set markers and the placement test (bind_placement.cpp) ----------------------------
// Every FROM-tree node of every block carries the number of the one table set its subtree
// belongs to (a table expression its range number, a join the common number of its
// operands, mixed when they differ); a subquery carries the one table of its enclosing block
// that its columns name (none, or mixed when several or when a construct hides them). Kept
// in QueryCommon::field32; the optimizer reads it with bind_table_set_marker.
inline constexpr int32_t BIND_TABLE_SET_NONE = 0;
inline constexpr int32_t BIND_TABLE_SET_MIXED = -2;
void oj_mark_table_sets(ParseNode* block);
int32_t bind_table_set_marker(const ParseNode* node);
// The markers of one block: its FROM tree and its own subqueries, whose own blocks were
// marked before (a pass going from the innermost blocks out marks each block once).
void oj_mark_block_table_sets(ParseNode* block);
// While one lives on the thread, the walks that find the tables a query names remember
// each query's answer instead of walking it again: for a pass that moves conditions only
// within their blocks, a query names the same tables throughout the pass. An inner scope
// shares the outermost one's memory.
class BindTableWalkScope {
 public:
  BindTableWalkScope();
  ~BindTableWalkScope();
  BindTableWalkScope(const BindTableWalkScope&) = delete;
  BindTableWalkScope& operator=(const BindTableWalkScope&) = delete;

 private:
  void* memo_;   // owned when this is the outermost scope
  void* saved_;
};
// Whether the condition may be evaluated at a node of the block's FROM tree: every column
// of the block's tables it names lies under the node, and every subquery in it names only a
// table the node carries (markers as set by oj_mark_table_sets). Where the node stands
// (null-extended or not) is the caller's question.
bool bind_condition_placeable(const ParseNode* condition, ParseNode* block, const ParseNode* from_node);
// The block's tables a condition names, subqueries included; false when a construct hides
// some of them.
bool bind_block_tables_named(const ParseNode* condition, ParseNode* block, std::vector<TableRefNode*>* out);

// ---- range sets of outer joins (bind_joins.cpp) -------------------------------------------------
// A set of table range numbers (heap tag 28), kept on the bound tree for the stages after
// binding: an outer join of kinds 69 and 72 holds the ranges of its preserved side in
// QueryCommon::further[0] and those of its null-supplying side (with the ranges its ON
// conditions name outside the preserved side) in further[1]; a full join the ranges of its
// left and right operands.
struct RangeSet {
  ParseNode* block;      // the query block it belongs to
  int32_t lowest;        // lowest member, -1 when empty
  int32_t size_bits;     // highest range number of the block's tables + 1
  uint32_t words[1];     // size_bits rounded up to 32-bit words
};
RangeSet* bind_range_set_new(BindContext* c, ParseNode* block, int32_t size_bits);
bool bind_range_set_contains(const RangeSet* set, int32_t range);
void bind_range_set_add(RangeSet* set, int32_t range);
// Fills the range sets of every outer join of the statement's blocks.
bool bind_number_join_sets(BindContext* c, ParseNode* block);

// ---- keys (bind_keys.cpp) ----------------------------------------------------------------------
// Clears DISTINCT of every query block whose rows are provably unique; answers whether it
// changed something.
bool key_eliminate_distinct_tree(BindContext* c, ParseNode* node);
bool key_rows_are_unique(BindContext* c, QuerySpecNode* query);
// Whether at most one row of each table of the block's FROM takes part once the columns of
// the select list (when `select_list`) and the column `initial` (when given) are fixed.
bool key_tables_determined(BindContext* c, QuerySpecNode* query, const ParseNode* initial, bool select_list);
// Whether two operands compare without a conversion that could make several values equal.
bool key_same_type_class(const ParseNode* a, const ParseNode* b);

// ---- block reshaping (bind_flatten.cpp) ----------------------------------------------------------
// Flattens IN and EXISTS subqueries whose rows a key makes unique into joins, removes
// self-joins on a key (not in the top block when `top_may_update`: a cursor may update
// through either reference) and adds transitive predicates; answers whether it changed
// something.
// `enclosing_from`: the FROM tree of the change whose subquery the node is (its names are seen
// by the subquery), or null.
bool bind_reshape_blocks(BindContext* c, ParseNode* node, bool top_may_update, ParseNode* enclosing_from = nullptr);
// The same for the body of an UPDATE or DELETE (not positioned): its IN and EXISTS
// subqueries flattened (with transitive predicates), parents reached only through a foreign
// key removed and, for a DELETE, redundant self-joins on a key; what the change writes (its
// target, a table whose column an UPDATE assigns) is never removed. The body's FROM tree
// (QueryCommon::inner) is what changes: the printer writes it when it differs from the list
// as written. Answers whether it changed something.
bool bind_reduce_change(BindContext* c, ParseNode* body);
// A table named twice under one exposed name is one reference: the later FROM items go
// when all are joined by commas, else error 410.
bool bind_merge_table_rings(BindContext* c, ParseNode* node);

// ---- data changes through views (bind_views.cpp) ------------------------------------------------
// UPDATE and DELETE over a view that is a plain block over one base table become changes
// of that table (error 368 for any other view).
bool bind_rewrite_change_through_view(BindContext* c, ParseNode* body);
// INSERT into a view: onto the view's table when the view is a plain block over one table
// and every inserted column (the listed ones, else all of the view's) is a plain column of
// it; the column list then names the table's columns. Otherwise error 368.
bool bind_rewrite_insert_through_view(BindContext* c, ParseNode* body);

// ---- the second stage (bind_second_stage.cpp) ---------------------------------------------------
// Placement checks of ORDER BY items (error 395, 27); 0 or fails with the error recorded.
bool bind_check_tree(BindContext* c, ParseNode* node);

// ---- comparison of bound expressions (bind_tree.cpp) --------------------------------------------
// Whether two bound expressions are the same expression, as GROUP BY items are matched
// (columns by their bound table and column, names without a binding compared exactly).
bool bind_bound_expressions_equal(const ParseNode* a, const ParseNode* b);
