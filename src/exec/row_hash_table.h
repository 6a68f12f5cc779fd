// The row hash table: packed rows (exec/row_store.h) kept in memory keyed by their leading
// columns, for the hash operators (duplicate elimination, grouping, join) and the hash-based
// set operations. The table stores pointers to row records in buckets whose chains are
// made of fixed blocks of seven entries; rows with equal keys share one entry and are
// chained through the rows' first link slot, newest first. Every block, page and row comes
// from one engine heap (normally private to one build), so the whole table is given back
// by destroying that heap, after rht_release_rows has dropped the references its stored
// values hold.
//
// Keys: the first key_count columns. Two keys are equal when every column is NULL in both
// or equal by its type's comparison; a NULL and a non-NULL value differ.
//
// HashBlock on 64-bit machines: seven 32-bit stored hashes, a pad word, the next link and
// seven row pointers make 96 bytes, placed at 32-byte boundaries. The hashes are the block's
// first 32 bytes, so the folded-hash test of a whole block reads one aligned 32-byte line
// (as the 32-bit layout's did); a block spans two 64-byte cache lines instead of one, and a
// page holds 2/3 as many blocks. src/exec/README.md has the figures.
//
// Invariants: a stored hash is never ROW_HASH_FREE (bit 0 is cleared); within a bucket all
// used slots precede the free ones, block by block, and only the last block of a chain has
// free slots; a chain holds no empty block; all rows of an entry's chain have equal keys;
// two entries of one table never have equal keys. The bucket count changes only by
// rht_grow.
//
// Thread-safety: a table belongs to the task that builds it; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exec/row_store.h"

struct NodeVector;
struct ChunkBuffer;

inline constexpr uint32_t ROW_HASH_FREE = 0xFFFFFFFFu;
inline constexpr uint32_t HASH_BLOCK_ENTRIES = 7;
// The hash seed and a NULL key column's contribution are the row hash's (ROW_HASH_SEED,
// ROW_HASH_NULL in values/aggregate_functions.h).

struct HashBlock {
  uint32_t hashes[HASH_BLOCK_ENTRIES];  // ROW_HASH_FREE marks a free slot
  uint32_t pad;
  HashBlock* next;                      // next block of the chain, null at the end
  char* rows[HASH_BLOCK_ENTRIES];       // slot i belongs to hashes[i]
};
static_assert(sizeof(HashBlock) == 96);
inline constexpr uint32_t HASH_BLOCK_ALIGN = 32;

struct RowHashTable {
  void* heap;                 // heap (or a block of it) of every block, page and row
  ChunkBuffer* buckets;       // bucket_count words: the chain's first block, null when empty
  char* block_pages;          // pages carved into blocks, linked through their first word
  HashBlock* free_blocks;     // linked through next
  RowStore* row_store;        // the records (heap tag 1)
  uint32_t inserted;
  uint32_t deleted;
  uint32_t bucket_count;
  uint32_t key_count;
  uint64_t bucket_divisor;    // 2^64 / bucket_count rounded up: rht_bucket_index's divisor
};

// The bucket of a bucket hash: bucket hash mod bucket count, by a multiplication with the
// table's precomputed divisor instead of a division (exact for every 32-bit hash and
// count; the division sat between the hash and the bucket word's load on every probe).
inline uint64_t rht_bucket_divisor(uint32_t bucket_count) { return ~uint64_t{0} / bucket_count + 1; }
inline uint32_t rht_bucket_index(const RowHashTable* table, uint32_t bucket_hash) {
  const uint64_t low = table->bucket_divisor * bucket_hash;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * table->bucket_count) >> 64);
}

// Probe and iteration cursor.
struct HashProbe {
  uint32_t bucket_index;
  HashBlock** bucket_slot;    // the bucket's word
  HashBlock* block;           // block of the current entry (or the last block of the chain)
  uint32_t position;          // slot of the current entry, HASH_BLOCK_ENTRIES when none
  HashBlock** link;           // the word that points to `block` (or the empty end word)
  uint32_t bucket_hash;
  uint32_t stored_hash;
  uint32_t salt;              // 0 for a first pass, 1 to 9 for partition levels
  char* chain_row;
};

void hprobe_init(HashProbe* probe);

void rht_clear(RowHashTable* table);
// Records the heap, the bucket count (at least 1, at most what a bucket array can hold:
// chunkbuf_max_count, the bound the hash operators choose under) and key count, makes the bucket array and the row store
// (cleared; its user gives it its columns with rowstore_init). False when memory ran out.
bool rht_init(RowHashTable* table, void* heap, uint32_t bucket_count, uint32_t key_count);
// The bucket hash of the vector's first key_count values for the salt; *stored receives
// the folded hash with bit 0 cleared.
uint32_t rht_hash(const RowHashTable* table, NodeVector* vector, uint32_t salt, uint32_t* stored);
// Looks the vector's key up with the probe's salt: the first row of the matching entry or
// null; the probe is left where rht_insert adds a row.
char* rht_find(RowHashTable* table, NodeVector* vector, HashProbe* probe);
char* rht_locate(RowHashTable* table, NodeVector* vector, HashProbe* probe, uint32_t bucket_hash,
                 uint32_t stored_hash);
// Adds a row where the preceding find or locate left the probe; when the key was found the
// row must have a link slot. False (nothing changed) when a block could not be had, or the
// key was found and the row has no link slot.
bool rht_insert(RowHashTable* table, char* row, HashProbe* probe);
// Removes the entry whose first row is `row` (rows with a back link only). The row itself
// stays allocated.
void rht_delete(RowHashTable* table, char* row);
// Entries in bucket order: the first row of each, null after the last.
char* rht_first(RowHashTable* table, HashProbe* probe);
char* rht_next(RowHashTable* table, HashProbe* probe);
char* rht_entry_row(HashProbe* probe);
char* rht_chain_next(HashProbe* probe);
// Drops every reference that the stored rows' values hold, once per row (rows of duplicate
// chains included); `vector` gives the column types when the row store has no columns.
void rht_release_rows(RowHashTable* table, NodeVector* vector);
// Makes the table's bucket array `bucket_count` long (bounded as rht_init bounds it) and
// moves every entry to its bucket there, rehashing its key with `salt` (the salt its rows
// were stored with) through the first key_count nodes of `vector`, which must be typed as
// the stored columns (their values are left lent from some row). The stored hashes, the
// entries' chains of equal rows and their back links stay valid; probes and iterations
// under way do not. False, with the table as it was, when the count would not grow, a key
// read back does not hash to its stored hash, or memory ran out.
bool rht_grow(RowHashTable* table, uint32_t bucket_count, NodeVector* vector, uint32_t salt);
// Rows are freed only all together with the heap: nothing happens.
void rht_free_row(RowHashTable* table, char* row);
// Frees the bucket array, every block page and the row store.
void rht_free(RowHashTable* table);

// Key equality of the vector's key with a stored row.
bool rht_key_equal(RowHashTable* table, NodeVector* vector, char* row);
