// Translation of search conditions into predicates.
//
// WHERE, ON, HAVING and CHECK conditions, the conditions of IF and searched CASE, and the
// conditions the optimizer builds itself are parse trees of condition kinds. The condition
// translator turns them into PredicateNode trees (optimizer/predicate_classes.h): nested
// AND and OR merge, IN lists split into a sorted constant list and residual equalities,
// LIKE with a literal prefix gains range predicates, column references go to the left of
// comparisons and constants are fitted to column types so that indexes can serve, and a
// selectivity the user wrote into the statement is applied.
//
// Every rewrite keeps the three-valued truth of the condition. A condition that cannot be
// translated is reported (error 391 with its SQL text) and replaced by the constant true
// predicate; the pending error then decides the statement, which must never run.
//
// Thread-safety: as expr_translate.h.
#pragma once

#include <cstdint>

#include "optimizer/expr_translate.h"
#include "optimizer/predicate_classes.h"

struct ParseNode;

// User-written estimates (a percentage in the statement): accepted from 0.0 up to this
// bound, and scaled by the factor into a fraction.
inline constexpr double XLATE_USER_ESTIMATE_MAX = 100.0;
inline constexpr double XLATE_USER_ESTIMATE_SCALE = 0.01;

// A short-lived record on the caller's stack.
struct CondTranslator {
  ExprBuilder* builder;
  XlateContext* context;
  void* heap;
  uint32_t zero;
  bool strip_conversions;
};

void cond_translator_init(CondTranslator* t, ExprBuilder* builder);

// Never null when the builder's context is an XlateContext: a failure yields the constant
// true predicate after the error is reported.
PredicateNode* xlate_condition(CondTranslator* t, ParseNode* node);
PredicateNode* xlate_condition(ExprBuilder* builder, ParseNode* node);
// left <kind> right: the column side goes left, the other side is fitted to the column's
// type where it can be; null with the error pending when the sides cannot be compared.
PredicateNode* xlate_comparison(CondTranslator* t, ExprNode* left, ExprNode* right, int kind);
// The comparison kind (CMP_KIND_*) of a parse node's comparison operator; 0 for any other node.
int xlate_comparison_kind(int32_t parse_kind);
PredicateNode* xlate_comparison_nodes(ExprBuilder* builder, ExprNode* left, ExprNode* right, int kind);
// 1 with *out = the value converted to the column's exact type when that keeps its value
// (and, for a non-equality over a non-constant, its order); else 0 (nothing pending).
int xlate_fit_to_column(ExprBuilder* builder, ExprNode* column, ExprNode* value, ExprNode** out, bool equality);
// x reaches y along the promotion chains (or is y).
bool type_promotes_to(int x, int y);
PredicateNode* xlate_in_list(CondTranslator* t, ParseNode* node);
// `escape` may be null.
PredicateNode* xlate_like(CondTranslator* t, ExprNode* subject, ExprNode* pattern, ExprNode* escape);
// The range a LIKE pattern given as a host parameter allows, built at run time.
PredicateNode* xlate_like_param_range(CondTranslator* t, ExprNode* subject, ExprNode* compiled_from,
                                      ExprNode* escape, PredicateNode* like);
// left <op> ANY / ALL (sub-query): the context's sub-query predicates.
PredicateNode* xlate_quantified_comparison(CondTranslator* t, ParseNode* comparison);
// Merges Q into P (kind 1 AND, 16 OR) when P is a junction of that kind, else P into Q
// when Q is one; null when neither is (the caller makes a new junction).
PredicateNode* pred_merge_junction(int kind, PredicateNode* p, PredicateNode* q);
// The constant true (1) or false (0) predicate.
PredicateNode* xlate_constant_predicate(CondTranslator* t, int value);
