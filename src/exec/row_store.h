// Packed rows: plan nodes that keep many rows in memory at once (the row hash table and
// the hash operators, grouping accumulators, sorts, batches of rows) keep each row as a
// record of a RowStore: the 8-byte value slots of the row's expression nodes copied one
// after another, with a null bit per value and up to three leading link slots that the
// user of the record keeps its own chains in. Records are carved from large blocks of the
// owner's heap, so storing a row costs no allocation of its own in the common case.
//
// Record layout: a chain of chunks, each 8-byte aligned:
//   +0  32-bit word: bits 0-4 = slots in the chunk - 1 (link slots included, at most 27);
//       bits 31 downward = null bits of the chunk's value slots (bit 31 the first value
//       slot of the chunk; link slots have none)
//   +4  32-bit flags word (first chunk only): ROW_FLAG_LINK1 (one link slot), with
//       ROW_FLAG_LINK2 two, with ROW_FLAG_LINK3 three
//   +8  the slots: link slots (first chunk only), then values of consecutive columns
//   after the last slot, when the record goes on: a slot whose first word points to the
//   next chunk.
//
// Value ownership: packing moves a node's value into the record, which then holds the
// value's reference (a value the node did not own is referenced anew, so a record never
// points at a value it does not hold). Unpacking lends the value back: the node is marked
// EXPR_ROW_VALUE and does not own it, so resetting or releasing the node never touches the
// record; the record's references are dropped only by rowstore_release_row_values (the
// row hash table's rht_release_rows), once.
//
// Thread-safety: a store belongs to the task that runs its plan node; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/heap_tags.h"

struct NodeVector;
struct ExprNode;
struct SegBitSet;

// Flags word of a record's first chunk.
inline constexpr uint32_t ROW_FLAG_LINK1 = 0x10;
inline constexpr uint32_t ROW_FLAG_LINK2 = 0x08;
inline constexpr uint32_t ROW_FLAG_LINK3 = 0x04;
// Most slots of one chunk (5 count bits; the null bits take the 27 bits above them).
inline constexpr uint32_t ROW_CHUNK_MAX_SLOTS = 27;
inline constexpr uint32_t ROW_CHUNK_COUNT_MASK = 0x1F;

struct RowStore {
  void* owner;                // heap owner (a block of the heap, or the heap) of the blocks
  NodeVector* columns;        // one value slot per node
  SegBitSet* reference_map;   // bit i: column i holds its value by reference (on request)
  char* block_chain;          // newest block; the first word of a block links the older one
  char* free_pointer;         // next free byte of the newest block
  uint32_t free_bytes;        // bytes left in the newest block
  uint32_t column_count;
  uint8_t block_count;        // 8-bit count of blocks allocated (wraps)
};

// Walks the value slots of one record.
struct RowCursor {
  RowStore* store;
  char* chunk;                // current chunk, null at the end
  uint64_t* slot;             // current value slot, null at the end
  uint32_t mask;              // null bit of the current slot
  uint32_t* null_word;        // the chunk's first word
  uint32_t* flags_word;       // the record's flags word
  uint32_t column;            // values passed so far
  uint32_t slot_index;        // slot within the chunk
  uint32_t slot_count;        // slots in the chunk (link slots included)
};

// A batch of rows for one reader: a chunked array of row pointers and a store of its own.
struct RowBuffer {
  struct ChunkBuffer* rows;   // capacity pointer-sized entries
  uint32_t capacity;
  uint32_t count;             // rows the reader put in (the reader's own count)
  RowStore* store;
};

void rowstore_clear(RowStore* store);
void rowstore_init(RowStore* store, void* owner, NodeVector* columns);
// Makes the reference map (one bit per column, heap tag 1, near the owner); false when
// memory ran out.
bool rowstore_build_reference_map(RowStore* store);
// A new record with room for every column and 0 to 3 link slots (link2 and link3 count
// only after link1); link slots are zeroed, every null bit is clear. Null when the record
// would have no slot at all, or memory ran out.
char* rowstore_new_row(RowStore* store, bool link1, bool link2, bool link3);
// Moves the values of the first n nodes (all when n < 0) into the record (see above).
void rowstore_pack(RowStore* store, char* record, NodeVector* nodes, int32_t n);
// Lends the record's values to the vector's nodes, in column order.
void rowstore_unpack(RowStore* store, char* record, NodeVector* nodes);
// Forgets the blocks and frees the reference map (the blocks go with the owner's heap).
void rowstore_release(RowStore* store);
// Drops the references that the record's by-reference values hold and marks those values
// NULL, so a second call does nothing. Types come from the store's column nodes.
void rowstore_release_row_values(RowStore* store, char* record);
// Whether any column of the store holds its values by reference: when none does, the
// records hold nothing that rowstore_release_row_values would drop.
bool rowstore_holds_references(const RowStore* store);

// Link slots of a record (0 to 3) and the address of link slot i.
uint32_t rowstore_link_count(const char* record);
inline uint32_t row_flags(const char* record) { return reinterpret_cast<const uint32_t*>(record)[1]; }
inline char** row_link(char* record, uint32_t i) { return reinterpret_cast<char**>(record + 8) + i; }

// The first n value slots of a record without link slots, when its first chunk holds them
// all (value i's null bit is bit 31 - i of the record's first word); null otherwise. Lets a
// comparison of leading values skip the cursor.
inline const uint64_t* rowstore_leading_values(const char* record, uint32_t n) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(record);
  if ((w[1] & ROW_FLAG_LINK1) != 0 || (w[0] & ROW_CHUNK_COUNT_MASK) + 1 < n) return nullptr;
  return reinterpret_cast<const uint64_t*>(record + 8);
}
inline bool rowstore_leading_null(const char* record, uint32_t i) {
  return (*reinterpret_cast<const uint32_t*>(record) & (0x80000000u >> i)) != 0;
}
// Frees every block of the store but the newest and starts carving that one again: the
// records made so far are gone (their by-reference values must have been released first).
void rowstore_rewind(RowStore* store);

void rowcursor_start(RowCursor* cursor, RowStore* store, char* record);
void rowcursor_next_chunk(RowCursor* cursor);
// Moves to the next value slot (the next chunk when this one is used up).
void rowcursor_advance(RowCursor* cursor);
inline bool rowcursor_at_end(const RowCursor* c) { return c->slot == nullptr; }
inline bool rowcursor_is_null(const RowCursor* c) { return (*c->null_word & c->mask) != 0; }
inline void rowcursor_set_null(RowCursor* c, bool on) {
  if (on) {
    *c->null_word |= c->mask;
  } else {
    *c->null_word &= ~c->mask;
  }
}

// Heap tags: a RowBuffer (4), its store (1); store blocks (260).
inline constexpr uint32_t ROWBUF_HEAP_TAG = HEAP_TAG_ROW_BUFFER;
inline constexpr uint32_t ROWSTORE_BLOCK_HEAP_TAG = HEAP_TAG_ROW_STORE_BLOCK;

// Entries a RowBuffer near `owner` can hold at most (pointer-sized elements).
uint32_t rowbuf_max_capacity(const void* owner);
RowBuffer* rowbuf_create(void* owner, uint32_t capacity);
void rowbuf_destroy(RowBuffer* buffer);
char** rowbuf_at(RowBuffer* buffer, uint32_t i);

// The largest block the store takes from its owner: the current database's block limit, at
// most what a pageable heap block holds.
uint32_t rowstore_block_size();
