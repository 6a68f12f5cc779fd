// Visitors over built plans that the plan builder and the statement code share.
//
// The query visitor collects the table instances a plan's scans read: the plan builder
// hands them to the row-lock node, which locks the current row of each instance read for
// update. A work-table root (a static or keyset cursor) answers with its wrapped plan only:
// its first input scans the work table it filled, whose rows belong to no user table.
//
// Thread-safety: plans are built and visited on the task compiling the statement.
#pragma once

#include "values/plan_iterator.h"

struct RowLockEntry;

// The table instance of every scan reached from `node` (the node itself included), as
// RowLockEntry records (exec/filter_iterators.h: next, instance) in plan memory near the
// owner's heap, newest first: the last scan met in child order comes first. A statement
// plan's sub-plans (its inner plans) are visited only with `inner_plans`. Null when no
// scan was met, and when memory ran out: then *failed is set with the error raised and
// nothing is left allocated.
RowLockEntry* plan_visit_query(PlanOwner* owner, PlanIterator* node, bool inner_plans, bool* failed);
// plan_visit_query with the inner plans.
RowLockEntry* plan_visit_query_one(PlanOwner* owner, PlanIterator* node, bool* failed);
// Frees a list plan_visit_query made (entries not handed to a row-lock node).
void plan_query_list_free(RowLockEntry* list);
