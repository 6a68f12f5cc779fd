// Rewrite passes over the search condition of a query block before its members are built
// and searched. The condition is a list of predicates that are implicitly AND-ed
// (OptPtrList); the passes make it simpler and more useful to the search: disjunctions of
// equalities become IN lists, several range restrictions of one column become one range,
// constant parts are folded, nested ANDs are flattened into the list, and disjunctions of
// ranges of one column are united. The same passes serve the own predicates of every
// outer-join link.
//
// The list is read as a filter: a row passes when the AND of the list is true. Where a
// predicate stands in such a position (the list itself, and the operands of ANDs and ORs
// reached from it through ANDs and ORs only), an unknown result and false are
// interchangeable, and the passes use that (x > 5 AND x < 3 becomes FALSE although it is
// unknown for a NULL x). Below a NOT, a truth test or a truth map they are not: there every
// rewrite keeps the exact three-valued result, and a rewrite that would not is left out.
//
// The OR union keeps each bound's strictness: a range with strict bounds stays strict
// through the union (x > 1 AND x < 3 united with x = 5 never takes in 1 or 3).
//
// Predicates taken out of the list are not freed: they belong to the compile context that
// made them, which frees them with the statement. New predicates are made through the
// context's constructors (predicate_classes.h). Temporary records are blocks near the
// context's heap (tag 1); a failed allocation ends the pass for the predicate concerned,
// which is then left as it was.
//
// Thread-safety: a list belongs to one statement's optimizer and is rewritten by the task
// running it; the switches are set at start-up and only read here.
#pragma once

#include <cstdint>

#include "optimizer/expr_translate.h"
#include "optimizer/opt_list.h"
#include "optimizer/predicate_classes.h"

class ExprBuilder;

// The three switches of the passes (default on). OR to IN list, both range-merge runs, and
// the OR union. No statement changes them.
extern bool g_rewrite_or_to_in;
extern bool g_rewrite_range_merge;
extern bool g_rewrite_or_union;

// Bit 19 of the statement's flags word: only single-column IN lists are formed. The word's
// bit serves translation too (XLATE_STMT_NO_CASE_LOOKUP); it is one flag of the statement.
inline constexpr uint32_t REWRITE_STMT_SINGLE_COLUMN_IN = XLATE_STMT_NO_CASE_LOOKUP;

// The most IS NULL tests, and the most NOT (IS NULL) tests, that a range merge of a list
// collects; further ones are left alone.
inline constexpr uint32_t REWRITE_NULL_TESTS_MAX = 20;

// Made on the stack for each list.
struct RewriteContext {
  PredicateContext* predicates = nullptr;  // whose constructors make the new predicates
  ExprBuilder* builder = nullptr;          // makes the truth-value constants
  const void* heap = nullptr;              // temporary records near this block (null: task heap)
  bool single_column_in = false;           // only single-column IN lists
};

// A context over a translation context and the statement's flags word.
void rewrite_context_init(RewriteContext* context, XlateContext* xlate, uint32_t statement_flags);

// Runs the passes over the list in this order: OR to IN list (switch), range merge
// (switch), constant folding, AND flattening, OR union (switch), range merge again
// (switch). Returns the same list.
OptPtrList* opt_rewrite_predicates(RewriteContext* context, OptPtrList* list);

// OR to IN list, depth first: the replacement of `predicate`, or the predicate itself.
PredicateNode* opt_or_to_in(RewriteContext* context, PredicateNode* predicate);

// Range merge of a list, and of the ANDs found anywhere below a predicate.
void opt_range_merge(RewriteContext* context, OptPtrList* list);
void opt_range_merge_nested(RewriteContext* context, PredicateNode* predicate);

// Constant folding of a list (a FALSE result replaces the whole list, a TRUE result leaves
// it), and of one predicate: the replacement, or the predicate itself.
void opt_fold_constants(RewriteContext* context, OptPtrList* list);
PredicateNode* opt_fold_predicate(RewriteContext* context, PredicateNode* predicate);

// Every AND of the list is replaced by its operands.
void opt_flatten_and(RewriteContext* context, OptPtrList* list);

// OR union over every OR of the list; opt_union_ranges answers the replacement of one OR
// (the OR itself when nothing changed), or null when the OR always holds and leaves the
// list.
void opt_or_union(RewriteContext* context, OptPtrList* list);
PredicateNode* opt_union_ranges(RewriteContext* context, JunctionPred* disjunction);
