// B-tree shape changes: insertion from the root down with splits of every full page met
// on the way (top-down, so no split climbs back up), redistribution of a full leaf into
// its left neighbour in key-sharing databases, root splits in place, and the split counts
// that choose how many entries leave a page.
//
// Thread-safety: an insertion holds at most the parent and the current page fixed for
// update on the way down (the parent goes as soon as the current page is safe), plus the
// new page and the previous leaf during a leaf split; neighbour leaves are fixed right to
// left. Handles on a leaf are told where its entries go before they move.
#pragma once

#include <cstdint>

#include "access/btree_page.h"

// Free bytes a page keeps after a leaf split at the edge of the index.
inline constexpr uint32_t BTREE_SPLIT_RESERVE = 154;

// Inserts an entry for `row`, splitting full pages on the way. 1 inserted, BTREE_CORRUPT
// (a damaged page on the path; the task's error is set; the tree stays valid).
int btree_insert_split(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row, bool orphan);

// Removes the entry of `row` when it is its leaf's last entry and the leaf has a next leaf,
// or the leaf's only entry: the separator that copies it is repaired, an emptied leaf is
// unlinked and freed with its pointer (and the single-child pages above it), and a root
// left with one child takes over that child's content. Any other entry is removed as an
// ordinary leaf removal. 1 removed, 0 no such entry, BTREE_CORRUPT.
int btree_remove_last_entry(BtreeIndex* index, IndexSearchKey* key, BtreeRowId row);

// How many leading entries of leaf `giving` move into leaf `receiving` (on its left):
// balanced splits the bytes evenly, otherwise only enough for `giving` to gain `reserve`
// free bytes. 0 when the receiving page would fall below `reserve` or no count reaches
// the target.
uint32_t btree_split_count(const BtreeIndex* index, const uint8_t* receiving, const uint8_t* giving,
                           uint32_t reserve, bool balanced);
// Entry key offsets read by btree_split_count in the process so far (one pass per leaf).
uint64_t btree_split_count_reads();
