// Helpers of the predicate tests: a compile context that keeps and frees what it is given,
// value nodes of every type class that a test sets row by row, and the oracle's view of a
// value (NULL, a number or bytes), so that a brute-force three-valued evaluator can decide
// the same conditions independently.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "optimizer/predicate_classes.h"
#include "runtime/engine_heap.h"
#include "values/date_time.h"
#include "values/expr_node.h"
#include "values/packed_decimal.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace pred_test {

// Keeps every predicate built in it and destroys them with itself.
class TestPredContext final : public PredicateContext {
 public:
  TestPredContext() = default;
  TestPredContext(const TestPredContext&) = delete;
  TestPredContext& operator=(const TestPredContext&) = delete;
  ~TestPredContext() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)->destroy(OPT_DESTROY_FREE);
  }
  void* predicate_heap() override { return nullptr; }
  void finish_predicate(PredicateNode* p) override {
    if (p == nullptr) ++failed;
    else made.push_back(p);
  }
  ExprNode* copy_expression(ExprNode* node) override { return node; }

  std::vector<PredicateNode*> made;
  int failed = 0;
};

// The type classes the tests cover.
enum TypeClass { TC_INT, TC_BIGINT, TC_DOUBLE, TC_DECIMAL, TC_DATE, TC_VARCHAR, TC_BINARY, TC_COUNT };
inline const char* type_class_name(int tc) {
  static const char* names[] = {"int", "bigint", "double", "decimal", "date", "varchar", "binary"};
  return names[tc];
}
inline bool is_string_class(int tc) { return tc == TC_VARCHAR || tc == TC_BINARY; }

// A value as the oracle sees it: numbers by an exact integer image, strings by their bytes.
struct Datum {
  bool null = true;
  int64_t n = 0;
  std::string s;
};

inline Datum random_datum(int tc, std::mt19937& rng, double null_rate) {
  Datum d;
  if (std::uniform_real_distribution<double>(0, 1)(rng) < null_rate) return d;
  d.null = false;
  switch (tc) {
    case TC_INT: d.n = int64_t(rng() % 11) - 5; break;
    case TC_BIGINT: d.n = (int64_t(rng() % 11) - 5) * 1000000000000LL; break;
    case TC_DOUBLE: d.n = int64_t(rng() % 41) - 20; break;     // value n / 4
    case TC_DECIMAL: d.n = int64_t(rng() % 41) - 20; break;    // value n / 100 (cents)
    case TC_DATE: d.n = int64_t(rng() % 10); break;            // 2024-(n+1)-10
    case TC_VARCHAR: {
      const uint32_t len = rng() % 4;
      for (uint32_t i = 0; i < len; ++i) d.s += char('a' + rng() % 3);
      break;
    }
    default: {
      const uint32_t len = rng() % 4;
      static const uint8_t bytes[] = {0x00, 0x41, 0x80, 0xFF};
      for (uint32_t i = 0; i < len; ++i) d.s += char(bytes[rng() % 4]);
    }
  }
  return d;
}

// Three-valued comparisons of the oracle.
inline int datum_order(int tc, const Datum& a, const Datum& b) {
  if (is_string_class(tc)) {
    const int c = a.s.compare(b.s);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a.n < b.n ? -1 : (a.n > b.n ? 1 : 0);
}
inline int oracle_compare(int tc, int kind, const Datum& a, const Datum& b) {
  if (a.null || b.null) return PRED_UNKNOWN;
  const int o = datum_order(tc, a, b);
  const int mask = o > 0 ? 1 : (o == 0 ? 2 : 4);
  if (kind == CMP_KIND_EQ) return o == 0 ? PRED_TRUE : PRED_FALSE;
  if (kind == CMP_KIND_NE) return o != 0 ? PRED_TRUE : PRED_FALSE;
  return (mask & kind) != 0 ? PRED_TRUE : PRED_FALSE;
}

inline int type_code_of(int tc) {
  static const int codes[] = {TYPE_INT, TYPE_BIGINT, TYPE_DOUBLE, TYPE_DECIMAL, TYPE_DATE, TYPE_VARCHAR, TYPE_BINARY};
  return codes[tc];
}

// Value nodes in engine heap blocks, freed with the pool.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (ExprNode* n : nodes_) {
      release(n);
      heap_free(n);
    }
  }

  // A node of the class's type that a test sets (not constant).
  ExprNode* variable(int tc) {
    const size_t size = expr_node_block_size(2);
    auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, size));
    std::memset(static_cast<void*>(n), 0, size);
    n->type.descriptor = type_descriptor_for(type_code_of(tc));
    n->type.descriptor->init_params(&n->type);
    if (tc == TC_DECIMAL) n->type.param = type_param_decimal(30, 2);
    if (is_string_class(tc)) n->type.param = 20;
    n->routine = expr_eval_constant;
    n->flags = EXPR_EVALUATED | EXPR_NULL | EXPR_LEAF;
    nodes_.push_back(n);
    return n;
  }
  // A constant node holding d.
  ExprNode* constant(int tc, const Datum& d) {
    ExprNode* n = variable(tc);
    set(n, tc, d);
    n->flags |= EXPR_CONSTANT;
    return n;
  }

  static void release(ExprNode* n) {
    if ((n->flags & EXPR_OWNS_VALUE) != 0) n->type.descriptor->release_value(n);
  }

  // Stores d in the node: evaluated, NULL or not.
  static void set(ExprNode* n, int tc, const Datum& d) {
    const uint32_t keep = n->flags & (EXPR_CONSTANT | EXPR_LEAF | EXPR_HAS_SOURCE | EXPR_COLUMN_REF |
                                      EXPR_NULLABLE | EXPR_NULLABILITY_KNOWN);
    release(n);
    n->flags = keep;
    if (d.null) {
      n->flags |= EXPR_NULL | EXPR_EVALUATED;
      return;
    }
    switch (tc) {
      case TC_INT: n->value.i32 = int32_t(d.n); break;
      case TC_BIGINT: n->value.i64 = d.n; break;
      case TC_DOUBLE: n->value.f64 = double(d.n) / 4.0; break;
      case TC_DATE: {
        DateParts p{};
        p.year = 2024;
        p.month = uint8_t(d.n);  // 0-based month
        p.day = 10;
        n->value.u32 = date_from_parts(p);
        break;
      }
      case TC_DECIMAL: {
        const std::string text = std::to_string(d.n / 100) + "." + std::to_string(std::abs(d.n % 100) / 10) +
                                 std::to_string(std::abs(d.n % 100) % 10);
        const std::string signed_text = (d.n < 0 && d.n / 100 == 0 ? "-" : "") + text;
        DecBuffer b;
        dec_parse(signed_text.c_str(), 0, b.get(), 30);
        n->type.descriptor->set_literal(n, b.get(), n->type.param);
        n->type.param = type_param_decimal(30, 2);
        break;
      }
      default: {
        std::vector<uint8_t> bytes(2 + d.s.size());
        bytes[0] = uint8_t(d.s.size());
        bytes[1] = uint8_t(d.s.size() >> 8);
        std::memcpy(bytes.data() + 2, d.s.data(), d.s.size());
        const uint16_t param = n->type.param;
        n->type.descriptor->set_literal(n, bytes.data(), uint32_t(bytes.size()));
        n->type.param = param;
      }
    }
    n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }

 private:
  std::vector<ExprNode*> nodes_;
};

}  // namespace pred_test
