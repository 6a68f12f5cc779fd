// Helpers shared by the value tests: the leak and tag checks over the engine heaps (the
// tests run over the real heaps; values_test_main.cpp) and timestamps from calendar parts.
#pragma once

#include <cstdint>

#include <cstring>

#include "runtime/engine_heap.h"
#include "values/date_time.h"
#include "values/expr_node.h"

// Used blocks of the global heap (blocks allocated outside a task heap), for before/after
// leak checks; the allocation tag of a block.
long test_heap_live_blocks();
uint32_t test_heap_tag(void* block);

// The timestamp of a calendar date and time (month 1 to 12).
inline Timestamp64 ts(int y, int m, int d, int hh = 0, int mi = 0, int ss = 0, int us = 0) {
  DateParts p{};
  p.year = uint16_t(y);
  p.month = uint8_t(m - 1);
  p.day = uint8_t(d);
  p.hour = uint8_t(hh);
  p.minute = uint8_t(mi);
  p.second = uint8_t(ss);
  p.microseconds = uint32_t(us);
  Timestamp64 t;
  date_timestamp_from_parts(p, &t);
  return t;
}

// A zeroed expression node block with room for `operands` operand pairs, from the engine
// heap as the engine's nodes are (routines allocate their values next to their node);
// given back with test_free_node.
inline ExprNode* test_node_block(uint32_t operands) {
  const size_t size = expr_node_block_size(operands);
  void* block = heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, size);
  std::memset(block, 0, size);
  return static_cast<ExprNode*>(block);
}
inline void test_free_node(ExprNode* node) { heap_free(node); }
