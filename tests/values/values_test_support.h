// Helpers shared by the value tests: the leak and tag checks over the engine heaps (the
// tests run over the real heaps; values_test_main.cpp), node blocks, dates and timestamps
// from calendar parts, UTF-8 encoding, buffer contents and the tests' own directory.
#pragma once

#include <cstdint>

#include <cstring>
#include <string>

#include "runtime/engine_heap.h"
#include "values/date_time.h"
#include "values/expr_node.h"
#include "values/value_buffer.h"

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

// The date-time of a calendar date and time (month 1 to 12).
inline DateTime32 at(int y, int m, int d, int hh = 0, int mi = 0) {
  DateParts p{};
  p.year = uint16_t(y);
  p.month = uint8_t(m - 1);
  p.day = uint8_t(d);
  p.hour = uint8_t(hh);
  p.minute = uint8_t(mi);
  return date_from_parts(p);
}

// The UTF-8 bytes of a code point.
inline std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// The bytes of a value buffer.
inline std::string contents(ValueBufferCore* b) {
  std::string s(b->length, '\0');
  b->copy_out(s.data(), b->length);
  return s;
}

// The directory of the value tests' sources (the oracle scripts live there).
inline std::string here() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

// Expression routines of the evaluation tests that count their runs per node through the
// plan-object field (a Runs record, or none).
struct CountedRuns {
  int count = 0;
};
inline void counted_run(ExprNode* n) {
  if (n->plan_object != nullptr) ++static_cast<CountedRuns*>(n->plan_object)->count;
}
inline void counted_add(ExprNode* n) {
  counted_run(n);
  n->value.i64 = n->operands[0].operand->value.i64 + n->operands[1].operand->value.i64;
}
inline void counted_mul(ExprNode* n) {
  counted_run(n);
  n->value.i64 = n->operands[0].operand->value.i64 * n->operands[1].operand->value.i64;
}
