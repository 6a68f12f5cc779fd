// The change targets a data change's plan hands its root: the optimizer describes the
// statement's target table on its JoinTable (optimizer/change_target.h); when the builder has
// made that table's scan, the root gets a change target naming the scan's instance.
//
// Thread-safety: runs on the task that builds the plan.
#pragma once

class JoinTable;
class PlanCursor;
class TableInstance;
struct PlanBuilder;

// Takes the JoinTable's change-target descriptor, if any, and appends a change target of the
// instance to the current root's list, unless the statement allows no changes through its
// plan (statement flags SCTX_NO_POSITIONED_CHANGE or SCTX_READ_ONLY: the descriptor is
// dropped). False when memory ran out (error recorded).
bool plan_hand_change_target(PlanBuilder* builder, JoinTable* table, TableInstance* instance);
