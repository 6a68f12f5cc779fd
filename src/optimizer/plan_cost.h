// The cost of a plan or a plan part: read, write and processor time (the three cost
// components, microseconds), the pages read and written, and two flag bits (32-bit floats
// inside the planners; the estimators widen them to doubles at their boundary).
#pragma once

#include <cstdint>

// Bit 0: a hash join, a sort-merge join or a final sort for a required ordering.
inline constexpr uint32_t PLAN_COST_SORTS = 0x1;
// Bit 1: a sort-merge join.
inline constexpr uint32_t PLAN_COST_MERGE_JOIN = 0x2;
inline constexpr uint32_t PLAN_COST_FLAG_MASK = PLAN_COST_SORTS | PLAN_COST_MERGE_JOIN;

struct PlanCost {
  float read_time = 0.0f;
  float write_time = 0.0f;
  float cpu_time = 0.0f;
  float pages_read = 0.0f;
  float pages_written = 0.0f;
  uint32_t flags = 0;

  void clear() { *this = PlanCost{}; }
  // The three cost components; the pages.
  float cost_sum() const { return read_time + write_time + cpu_time; }
  float page_sum() const { return pages_read + pages_written; }
  void add(const PlanCost& other) {
    read_time += other.read_time;
    write_time += other.write_time;
    cpu_time += other.cpu_time;
    pages_read += other.pages_read;
    pages_written += other.pages_written;
    flags |= other.flags & PLAN_COST_FLAG_MASK;
  }
};
