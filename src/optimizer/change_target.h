// The change target of a data change: the table whose rows an UPDATE or DELETE changes, or
// that an INSERT fills, described by the optimizer for the plan builders. The descriptor is
// made on the target's JoinTable (`opt_change_target`) before the plan is built; the builder
// that makes the table's scan takes it (`opt_take_change_target`) and hands the statement's
// root a change target of its own made from it. A descriptor nobody takes goes with its
// JoinTable.
//
// Only the members of a data-change planner are described (`planner_change_targets`): a
// query's tables, even when a cursor marks them for update, get their change target from
// the cursor when a positioned change first asks for one.
//
// Thread-safety: everything belongs to one statement's optimizer.
#pragma once

#include <cstdint>

class BasePlanner;
class JoinTable;
class TableDef;

// Descriptor flags; the statement root's change targets carry the same bits.
inline constexpr uint32_t OPT_TARGET_NO_INSERT = 0x2;  // rows may not be inserted through it
inline constexpr uint32_t OPT_TARGET_USABLE = 0x4;     // a base table the statement names

struct OptChangeTarget {
  TableDef* table;          // the table of the planner (not referenced: the planner holds it)
  int32_t creator;          // the table creator's user id
  const char* table_name;   // the table's own name (lives with the table)
  const char* correlation;  // the statement's correlation name (lives with the statement), or null
  uint32_t flags;           // OPT_TARGET_*
};

// Whether a member is the data-change target of its statement: a base table the binder
// marked as changed.
bool opt_is_change_target(const JoinTable* table);
// Makes the change-target descriptor of a member that is its statement's data-change target
// (once); other members have none to make. False only when memory ran out (error recorded).
bool opt_change_target(JoinTable* table);
// For a DELETE, UPDATE or INSERT planner: every member that is an ordinary table or the
// insert's target and is a data-change target gets its descriptor. Other planners: nothing.
// False when one failed.
bool planner_change_targets(BasePlanner* planner);
// Takes the member's descriptor (null when it has none); the caller frees it.
OptChangeTarget* opt_take_change_target(JoinTable* table);
void opt_change_target_free(OptChangeTarget* target);
