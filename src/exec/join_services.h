// The join nodes' operations over the hash operators (JoinServices, join_iterators.h):
// the hash join and its index-join fallback computed into a HashJoinIterator's result
// table, and the key-group reader of the group join (a sorted batch iterator, kind 50,
// stepping from run to run of equal keys). Installed by exec_install_services.
//
// The operators see each input as one row vector: the input's key expressions first (the
// join compares the first key-count entries pairwise), then the input's output nodes, which
// the node's output template (the row its parent bound) refers to.
//
// Thread-safety: stateless; the operators live on the stack of the node's first fetch.
#pragma once

#include <cstdint>

#include "exec/hash_operators.h"

class JoinServices;

// The hash-join parameter words of a join shape (JoinShape::hash_parameters):
inline constexpr uint32_t JOIN_WORD_PAGE_LIMIT = 0;     // memory budget in pages (0: default)
inline constexpr uint32_t JOIN_WORD_FILTER = 1;         // non-zero: use the bit filter
inline constexpr uint32_t JOIN_WORD_FILTER_BLOCKS = 2;  // the filter's size in database blocks
inline constexpr uint32_t JOIN_WORD_ROW_ESTIMATE = 3;   // expected build rows (filter sizing)
inline constexpr uint32_t JOIN_WORD_DIVISOR_A = 4;      // sizing divisor when input A builds (0: 1)
inline constexpr uint32_t JOIN_WORD_DIVISOR_B = 5;      // ... when input B builds (0: 1)

// The operator parameters the words stand for.
HashParams join_hash_params(const uint32_t* words);

JoinServices* exec_join_services();
