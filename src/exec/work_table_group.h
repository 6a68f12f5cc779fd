// Grouping in a keyed work table: one stored row per group, its leading key columns and,
// after them, the accumulated values of the group's aggregates. The state is embedded in
// the grouping nodes (or on the stack of a hash node's fallback).
//
// Thread-safety: as the work table (the owning node's task only).
#pragma once

#include <cstdint>

#include "exec/aggregates.h"
#include "exec/work_table.h"

struct GroupWorkTable {
  KeyedWorkTable keyed;
  AggregateSet aggregates{};   // one accumulator per aggregate expression
  NodeVector* working = nullptr;  // the input's aggregate expressions, from the key count on
  bool null_warning = false;   // the connection's NULL-warning switch, copied at gwt_init
};

// Zeroes the state and takes the NULL-warning switch (the current connection's option,
// read by the caller that knows the connection).
void gwt_init(GroupWorkTable* g, bool null_warning);
// Builds the working vector and the aggregate set for the input's aggregate expressions
// (the keyed part set up by kwt_init or kwt_set). False with the error recorded.
bool gwt_begin(GroupWorkTable* g);
// Adds the current input row to its group: 0 an existing group (its stored row rewritten
// with the accumulated values), 2 a new group (stored), 3 a failure (the task's error).
// Warning 482 is recorded by the accumulators for a NULL argument when the switch is on.
int gwt_add_row(GroupWorkTable* g);
// Releases the working vector's values, frees it, and deletes the accumulators and the set.
void gwt_end(GroupWorkTable* g);
