// Helpers of the packed-row, hash-table and aggregate tests: typed value nodes in heap
// blocks (as the engine's are) and node vectors over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/pageable_heap.h"
#include "values/decimal_types.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/operator_routines.h"
#include "values/packed_decimal.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"

namespace rows_test {

// These tests run outside any database: the database services answer "no current
// database" (so block limits and collations take their defaults) instead of 291.
class NoDatabase final : public DatabaseServices {
 public:
  Database* current() override { return nullptr; }
};
// Installs the services for its own lifetime. The destructor sets null and does not restore
// earlier services, so two of these must not overlap.
struct NoDatabaseInstalled {
  // A member, so the installed address stays valid until the destructor has removed it.
  NoDatabase services;
  NoDatabaseInstalled() { db_set_services(&services); }
  ~NoDatabaseInstalled() { db_set_services(nullptr); }
  // A copy's destructor would remove the services while the first object still needs them.
  NoDatabaseInstalled(const NoDatabaseInstalled&) = delete;
  NoDatabaseInstalled& operator=(const NoDatabaseInstalled&) = delete;
};

// A NULL node of a type (task heap), evaluated, with room for long strings.
inline ExprNode* typed_node(int code) {
  ExprNode* n = expr_new_null_detached(nullptr, code);
  // Decimals are kept out because their param is not a length; it is built separately below.
  if (type_code_holds_pointer(static_cast<uint32_t>(code)) != 0 && code != TYPE_DECIMAL && code != TYPE_DECIMAL_ALT &&
      code != TYPE_DECIMAL_INTERNAL) {
    n->type.param = 32767;
  }
  if (code == TYPE_DECIMAL || code == TYPE_DECIMAL_ALT || code == TYPE_DECIMAL_INTERNAL) {
    n->type.param = type_param_decimal(40, 2);
  }
  n->flags |= EXPR_EVALUATED | EXPR_NULL;
  return n;
}

// Releases the old value and clears all eight bytes, so a narrow type leaves no remains of a wider
// one. The value is cut to the column's width: 40000 in a SMALLINT becomes -25536.
inline void set_int(ExprNode* n, int64_t v) {
  n->type.descriptor->release_value(n);
  n->value.u64 = 0;
  switch (n->type.descriptor->type_code()) {
    case TYPE_BIGINT:
    case TYPE_UNSIGNED_BIGINT:
      n->value.i64 = v;
      break;
    case TYPE_SMALLINT:
      n->value.i16 = static_cast<int16_t>(v);
      break;
    default:
      n->value.i32 = static_cast<int32_t>(v);
      break;
  }
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

inline void set_null(ExprNode* n) {
  // Released before the flags change, while they still describe the old value.
  n->type.descriptor->release_value(n);
  n->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// Releases nothing first, so use it only on nodes whose value is stored inline.
inline void set_double(ExprNode* n, double v) {
  n->value.f64 = v;
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

inline void set_text(ExprNode* n, const std::string& text) {
  n->type.descriptor->release_value(n);
  val_set_bytes(n, text.data(), static_cast<uint32_t>(text.size()));
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// A node without a buffer gives an empty string, the same as a text of length 0; the NULL flag is
// not looked at.
inline std::string text_of(const ExprNode* n) {
  ValueBufferCore* b = val_buffer(n);
  if (b == nullptr) return std::string();
  std::string s(b->length, '\0');
  if (b->length != 0) b->copy_out(s.data(), b->length);
  return s;
}

inline void set_decimal_int(ExprNode* n, int64_t v) {
  DecBuffer d;
  // The number is passed as a low and a high half: -77 becomes 0xFFFFFFB3 and -1.
  dec_from_int64(static_cast<uint32_t>(uint64_t(v)), static_cast<int32_t>(uint64_t(v) >> 32), d.get(), 40);
  op_store_decimal(n, d.get());
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

inline std::string decimal_text(const ExprNode* n) {
  char text[DEC_MAX_DIGITS * 2 + 8] = {0};
  // The last byte is withheld from the conversion, so the zeroed array always ends the text.
  dec_to_text(static_cast<const PackedDecimal*>(n->value.ptr), text, sizeof text - 1);
  return text;
}

// The vector takes the node pointers themselves, in order, so free_nodes() on it frees the
// caller's nodes too.
inline NodeVector* vector_of(const std::vector<ExprNode*>& nodes) {
  NodeVector* v = expr_vector_new(nullptr, static_cast<uint32_t>(nodes.size()));
  for (uint32_t i = 0; i < nodes.size(); ++i) *expr_vector_at(v, i) = nodes[i];
  return v;
}

inline void free_nodes(NodeVector* v) { expr_vector_free_with_nodes(v); }

}  // namespace rows_test
