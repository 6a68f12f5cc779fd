// Read-only figures about a B-tree index for the optimizer and the statistics code: the
// fraction of entries that sort before a key, the depth and entry count by random
// descents, the number of leaves and their fill, and the size a tree would have for a
// row count. Pages are fixed for reading only; nothing changes.
//
// A damaged page met on the way answers the failure value with the task's error set
// (error 292 naming the table and page, as the index pages report damage), never a read
// outside the page.
//
// Thread-safety: every walk couples its fixes downward (child before parent goes) or
// holds one leaf at a time; writers may change the tree meanwhile, which only makes the
// figures approximate.
#pragma once

#include <cstdint>

#include "access/btree_page.h"

// The answer of the position estimate for an index whose table has no rows.
inline constexpr double BTREE_ESTIMATE_EMPTY = 0.0;
// Added to the children an internal page counts (0: the rightmost child is weighted by
// its own fill against a sibling's instead).
inline constexpr double BTREE_ESTIMATE_FANOUT_EXTRA = 0.0;
// The descent stops once the denominator passes this (at least two levels seen).
inline constexpr double BTREE_ESTIMATE_STOP = 1e7;

// Fraction in [0, 1] of the entries sorting before the key built from `count` values
// (upper: missing columns high, and the fraction counts the key's own entries). Each page
// on the path shares its interval among its children, the rightmost child weighted by
// its fan-out against a sibling's (one more page read per level). num and den receive
// the numerator and the denominator (the product of the shares). -1 for a damaged page.
double btree_estimate_position(const BtreeIndex* index, ExprNode* const* values, uint32_t count, bool upper,
                               uint64_t table_rows, double* num, double* den);

struct BtreeShape {
  uint32_t depth = 0;
  double entries = 0;
  double growth = 1;   // entries per page multiplied over the internal levels
  uint32_t pages_visited = 0;
};
// Random descents: 1 with the figures, 0 for an index without a tree (or of the bit-trie
// form, whose pages these walks do not read), BTREE_CORRUPT.
// `seed` chooses the descents (the same seed, the same pages).
int btree_sample_shape(const BtreeIndex* index, uint64_t table_rows, uint64_t seed, BtreeShape* shape);

// The leaves along the chain: 1 with their count and used fraction (used bytes over
// leaves times the page size), 0 for an index without a tree or of the bit-trie form,
// BTREE_CORRUPT.
int btree_leaf_fill(const BtreeIndex* index, uint64_t table_rows, double* fraction, uint32_t* leaves);

// Levels and leaf pages of a B-tree holding `rows` entries of `entry_size` key bytes on
// pages of `page_size` bytes, filled to the build's usual extent.
void btree_estimate_levels(uint32_t page_size, uint64_t rows, uint32_t entry_size, uint32_t* levels,
                           uint64_t* leaf_pages);
