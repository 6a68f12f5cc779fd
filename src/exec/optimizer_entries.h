// Statement-level optimise-and-build entries: a bound statement becomes a StatementContext
// with its QueryOptimizer attached as plan builder and its planner chosen.
//
// These live in execution because they create StatementContexts; the optimizer itself
// (optimizer/optimizer.h) knows nothing of execution.
//
// Thread-safety: one statement, the task preparing it.
#pragma once

#include <cstdint>

class StatementContext;
class QueryOptimizer;
struct StatementRecord;
struct ListCell;

// Fixed argument texts of error 318 (a top construct without a planner).
inline constexpr const char* OPT_ENTRY_NO_PLANNER_TEXT = "statement without a query optimizer plan";

// A context (tag 41, near `heap_owner`) with a QueryOptimizer attached; error 318 and none
// for a top construct other than INSERT, UPDATE, DELETE, a query block or a set operation.
StatementContext* opt_create_statement(void* heap_owner, StatementRecord* statement, uint32_t flag);
// opt_create_statement, then planner selection: the context, or none (destroyed) when
// selection failed or an error is pending.
StatementContext* opt_prepare_statement(void* heap_owner, StatementRecord* statement);
// The same for a query run once to its end (no cursor attributes, no explaining): a query by
// the full primary key of one table gets a table cursor's plan instead
// (exec/direct_table.h); such a context has no optimizer.
StatementContext* opt_prepare_query_statement(void* heap_owner, StatementRecord* statement);
// The entries of the searched data changes. A DELETE (and an UPDATE, whose search is given
// as a DELETE of its target with `update_values` its SET list) by the full primary key of one
// table gets its search from a table cursor (exec/direct_table.h): such a context has no
// optimizer, and *optimizer is the object holding its parameters' nodes
// (direct_parameter_holder). Otherwise a DELETE takes opt_prepare_statement (*optimizer
// null: the plan owns its optimizer); for an UPDATE the optimizer knows the SET list (its
// sub-queries are planned with the search) and is given in *optimizer. None (destroyed) on a
// failure, with the error recorded.
StatementContext* opt_prepare_delete(void* heap_owner, StatementRecord* statement, QueryOptimizer** optimizer);
StatementContext* opt_prepare_update(void* heap_owner, StatementRecord* search, ListCell* update_values,
                                     QueryOptimizer** optimizer);
// With `only_select`, planner selection again on the existing optimizer (1, or 0 with the
// context's builder dropped); otherwise a new optimizer for the statement is attached.
int opt_replan_statement(StatementContext* context, StatementRecord* statement, bool only_select);
void opt_destroy_statement(StatementContext* context);
// The optimizer attached to a context by these entries, or null.
QueryOptimizer* opt_statement_optimizer(StatementContext* context);
