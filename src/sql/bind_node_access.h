// The node views and small tests the binder's rewriting modules share. Each module takes
// the ones it uses with using-declarations inside its own anonymous namespace, so that the
// modules compile alike one by one and together in a unity batch.
//
// Thread-safety: pure functions (stack_low reads the calling task's stack).
#pragma once

#include <cstdint>

#include "runtime/task.h"
#include "sql/bind_internal.h"

namespace bind_nodes {

inline OperatorNode* op(ParseNode* n) { return reinterpret_cast<OperatorNode*>(n); }
inline const OperatorNode* op(const ParseNode* n) { return reinterpret_cast<const OperatorNode*>(n); }
inline QueryCommon* qc(ParseNode* n) { return reinterpret_cast<QueryCommon*>(n); }
inline const QueryCommon* qc(const ParseNode* n) { return reinterpret_cast<const QueryCommon*>(n); }

inline bool is_join(int32_t kind) { return kind >= PN_JOIN_COMMA && kind <= PN_JOIN_LAST; }
inline bool is_comparison(int32_t kind) { return kind >= PN_EQ && kind <= PN_LT; }
inline bool stack_low() { return thr_stack_remaining() < BIND_STACK_RESERVE; }

inline ParseNode* strip_parens(ParseNode* n) {
  while (n != nullptr && n->kind == PN_PAREN) n = op(n)->operand[0];
  return n;
}

// The right side of a join node (its inner pair's right), or null.
inline ParseNode* right_of(ParseNode* join) { return qc(join)->inner != nullptr ? qc(qc(join)->inner)->right : nullptr; }
inline const ParseNode* right_of(const ParseNode* n) { return qc(n)->inner != nullptr ? qc(qc(n)->inner)->right : nullptr; }

}  // namespace bind_nodes
