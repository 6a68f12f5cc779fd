// The registry of planner kinds (PLANNER_KIND), the planners' cost record (PlanCost) and the
// estimate constants the planners share with the estimates (estimate_constants.h). One place: the driver (optimizer.h), the planner
// classes (planner.h) and the join structures (join_table.h) include it.
//
// Row estimates are 32-bit floats inside planners and doubles in every record handed to
// estimators and plan nodes; conversion happens only at those boundaries (planner.h).
#pragma once

#include <cstdint>

#include "optimizer/estimate_constants.h"
#include "optimizer/plan_cost.h"

#include "runtime/error_codes.h"

enum PlannerKind : int {
  PLANNER_KIND_QUERY = 3,          // QueryBlockPlanner
  PLANNER_KIND_SET_OPERATION = 4,  // SetOperationPlanner
  PLANNER_KIND_GROUPED = 5,        // GroupedBlockPlanner
  PLANNER_KIND_DELETE = 6,
  PLANNER_KIND_INSERT = 7,
  PLANNER_KIND_UPDATE = 8,
  PLANNER_KIND_TABLE = 9,          // TablePlanner
};
// Kind of a PlannerOutputItem in the optimizer's element lists.
inline constexpr int PLANNER_OUTPUT_ITEM_KIND = 16;

// Heap tags of the planner classes and their records.
inline constexpr uint32_t PLANNER_QUERY_HEAP_TAG = 296;
inline constexpr uint32_t PLANNER_SET_OPERATION_HEAP_TAG = 297;
inline constexpr uint32_t PLANNER_GROUPED_HEAP_TAG = 298;
inline constexpr uint32_t PLANNER_DELETE_HEAP_TAG = 299;
inline constexpr uint32_t PLANNER_INSERT_HEAP_TAG = 300;
inline constexpr uint32_t PLANNER_UPDATE_HEAP_TAG = 301;
inline constexpr uint32_t PLANNER_TABLE_HEAP_TAG = 302;
inline constexpr uint32_t PLANNER_OUTPUT_ITEM_HEAP_TAG = 308;
