// The index part of the table check: walks a B-tree index's leaf chain entry by entry
// (every leaf checked, order across leaves, links both ways, entries against the table's
// live rows) and then the tree from the root depth first (every internal page checked,
// every child a page of the right kind and level, keys inside their separators, every
// leaf reached from the root exactly the leaves the chain walk met).
//
// Findings (as the table check reports them): 0 none, 2 a bad leaf or more entries than
// rows, 3 a leaf the chain walk met that the root does not reach, 5 a bad internal page or
// child. Damaged pages are findings, never reads outside the page.
//
// Thread-safety: pages are fixed for reading one path at a time; the check does not stop
// writers, so a tree changing under it can give findings (the caller holds the table's
// check lock).
#pragma once

#include <cstdint>

#include "access/btree_page.h"

inline constexpr int TCHK_OK = 0;
inline constexpr int TCHK_CANCELLED = 1;
inline constexpr int TCHK_BAD_LEAF = 2;
inline constexpr int TCHK_UNREACHED = 3;
inline constexpr int TCHK_BAD_INTERNAL = 5;

struct BtreeCheckResult {
  int finding = TCHK_OK;
  uint64_t entries = 0;
  uint32_t leaves = 0;
  uint32_t page = 0;  // the page of the finding
};

// Verifies each entry's row (the table check's verifying modes); answers false for an
// entry whose row is missing or does not carry the entry's key.
class BtreeEntryVerifier {
 public:
  virtual bool verify_entry(const BtreeIndex* index, BtreeRowId row, const uint8_t* key, uint32_t length) = 0;

 protected:
  ~BtreeEntryVerifier() = default;
};

// The chain walk: every leaf from the leftmost one.
int tchk_walk_index(const BtreeIndex* index, uint64_t live_rows, BtreeEntryVerifier* verifier,
                    BtreeCheckResult* result);
// Both walks: the chain walk, then the tree walk against the leaves it met.
int tchk_check_index(const BtreeIndex* index, uint64_t live_rows, BtreeEntryVerifier* verifier,
                     BtreeCheckResult* result);
