// The index part of the table check: walks a B-tree index's leaf chain entry by entry
// (every leaf checked, order across leaves, links both ways, entries against the table's
// live rows) and then the tree from the root depth first (every internal page checked,
// every child a page of the right kind and level, keys inside their separators, every
// leaf reached from the root exactly the leaves the chain walk met).
//
// Findings (as the table check reports them): 0 none, 1 cancelled, 2 a bad leaf or more
// entries than rows (or, against a row set, an entry naming a row the set lacks), 3 a leaf
// the chain walk met that the root does not reach, 5 a bad internal page or child. Damaged
// pages are findings, never reads outside the page.
//
// Thread-safety: pages are fixed for reading one path at a time; the check does not stop
// writers, so a tree changing under it can give findings (the caller holds the table's
// check lock).
#pragma once

#include <cstdint>

#include "access/btree_page.h"

class PageBitmap;
struct RowSet;

inline constexpr int TCHK_OK = 0;
inline constexpr int TCHK_CANCELLED = 1;
inline constexpr int TCHK_BAD_LEAF = 2;
inline constexpr int TCHK_UNREACHED = 3;
inline constexpr int TCHK_BAD_INTERNAL = 5;
// Not a finding: the check could not get memory for its leaf set (the task's error is set).
inline constexpr int TCHK_NO_MEMORY = 6;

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

// Against the table's row set: the chain walk (cancellable at every entry) with every leaf
// met added to a page bitmap over the temporary file and every entry's row looked up in
// `rows` (a row the set lacks is finding 2), then tchk_index_pages.
int tchk_index_against_rows(const BtreeIndex* index, const RowSet* rows, uint64_t live_rows,
                            BtreeCheckResult* result);
// The tree from the root depth first: every internal page checked, every leaf it points to
// taken out of `leaves` (5 when it is not there: the entry walk did not meet it), 3 when
// leaves remain afterwards (met by the entry walk, not reachable from the root). A root
// that is a leaf, or no root, gives 0.
int tchk_index_pages(const BtreeIndex* index, PageBitmap* leaves, BtreeCheckResult* result);
