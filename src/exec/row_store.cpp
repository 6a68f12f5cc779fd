// Packed rows: record allocation, packing, unpacking and the cursor over value slots.
#include "exec/row_store.h"

#include <cstring>
#include <new>

#include "runtime/bitsets.h"
#include "runtime/engine_heap.h"
#include "runtime/pageable_heap.h"
#include "runtime/segarray.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/string_values.h"

namespace {

inline uint32_t* word0(char* chunk) { return reinterpret_cast<uint32_t*>(chunk); }
inline uint32_t chunk_slots(const char* chunk) {
  return (*reinterpret_cast<const uint32_t*>(chunk) & ROW_CHUNK_COUNT_MASK) + 1;
}

uint32_t links_of_flags(uint32_t flags) {
  if ((flags & ROW_FLAG_LINK1) == 0) return 0;
  if ((flags & ROW_FLAG_LINK2) == 0) return 1;
  return (flags & ROW_FLAG_LINK3) != 0 ? 3 : 2;
}

// Takes a new block from the owner and makes it the newest; false when memory ran out.
bool store_new_block(RowStore* store) {
  const uint32_t size = rowstore_block_size();
  auto* block = static_cast<char*>(heap_alloc(store->owner, ROWSTORE_BLOCK_HEAP_TAG, size));
  if (block == nullptr) return false;
  *reinterpret_cast<char**>(block) = store->block_chain;
  store->block_chain = block;
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + sizeof(char*);
  const uintptr_t aligned = (start + 7) & ~uintptr_t{7};
  store->free_pointer = reinterpret_cast<char*>(aligned);
  store->free_bytes = size - static_cast<uint32_t>(aligned - reinterpret_cast<uintptr_t>(block));
  ++store->block_count;
  return true;
}

bool holds_reference(const RowStore* store, uint32_t column, const ExprNode* node) {
  if (store->reference_map != nullptr && column < store->reference_map->bit_count) {
    return segbits_test(store->reference_map, column);
  }
  return node->type.descriptor != nullptr && type_code_holds_pointer(node->type.descriptor->type_code()) != 0;
}

// A node that holds a by-reference value it does not own gives the record a reference of
// its own: the value is assigned into a scratch node, whose (owned) value the slot takes.
uint64_t referenced_value(RowStore* store, ExprNode* node) {
  ExprNode* scratch = expr_new_null_detached(store->owner, node->type.descriptor->type_code());
  if (scratch == nullptr) return 0;
  scratch->type = node->type;
  scratch->flags = EXPR_NULL;
  node->type.descriptor->assign(scratch, node);
  uint64_t value = 0;
  if ((scratch->flags & EXPR_NULL) == 0) value = scratch->value.u64;
  heap_free(scratch);
  return value;
}

}  // namespace

// A row store's blocks may live in a task's pageable heap (a sort's batch), whose blocks
// hold a cache page less the heap's page overhead: that bounds the size as well as the
// database's block limit does (which leaves a smaller overhead).
uint32_t rowstore_block_size() {
  const uint32_t limit = expr_vector_block_limit();
  const uint32_t page = heap_page_block_limit();
  return page != 0 && page < limit ? page : limit;
}

void rowstore_clear(RowStore* store) { std::memset(store, 0, sizeof(RowStore)); }

void rowstore_rewind(RowStore* store) {
  char* newest = store->block_chain;
  if (newest == nullptr) return;
  for (char* b = *reinterpret_cast<char**>(newest); b != nullptr;) {
    char* older = *reinterpret_cast<char**>(b);
    heap_free(b);
    b = older;
  }
  *reinterpret_cast<char**>(newest) = nullptr;
  const uint32_t size = rowstore_block_size();
  const uintptr_t start = reinterpret_cast<uintptr_t>(newest) + sizeof(char*);
  const uintptr_t aligned = (start + 7) & ~uintptr_t{7};
  store->free_pointer = reinterpret_cast<char*>(aligned);
  store->free_bytes = size - static_cast<uint32_t>(aligned - reinterpret_cast<uintptr_t>(newest));
  store->block_count = 1;
}

void rowstore_init(RowStore* store, void* owner, NodeVector* columns) {
  store->owner = owner;
  store->columns = columns;
  store->column_count = columns != nullptr ? columns->count : 0;
}

bool rowstore_build_reference_map(RowStore* store) {
  auto* map = static_cast<SegBitSet*>(heap_alloc(store->owner, HEAP_TAG_GENERIC, sizeof(SegBitSet)));
  if (map == nullptr) return false;
  new (map) SegBitSet();
  segbits_init(map, store->column_count);
  for (uint32_t i = 0; i < store->column_count; ++i) {
    ExprNode* node = *expr_vector_at(store->columns, i);
    if (node != nullptr && node->type.descriptor != nullptr &&
        type_code_holds_pointer(node->type.descriptor->type_code()) != 0) {
      segbits_set(map, i);
    }
  }
  store->reference_map = map;
  return true;
}

uint32_t rowstore_link_count(const char* record) { return links_of_flags(row_flags(record)); }

char* rowstore_new_row(RowStore* store, bool link1, bool link2, bool link3) {
  const uint32_t links = link1 ? (link2 ? (link3 ? 3 : 2) : 1) : 0;
  uint32_t remaining = store->column_count + links;
  if (remaining == 0) return nullptr;
  // The first chunk holds the links and one more slot (a value or the next-chunk slot).
  uint32_t minimum = links == 0 ? 0 : links + 1;
  char* record = nullptr;
  char** previous_next = &record;
  bool first = true;
  while (remaining > 0) {
    uint32_t room = store->free_bytes >= 16 ? (store->free_bytes - 8) / 8 : 0;
    if (room == 0 || (room == 1 && remaining > 1) || room < minimum) {
      if (!store_new_block(store)) return nullptr;
      room = store->free_bytes >= 16 ? (store->free_bytes - 8) / 8 : 0;
      minimum = 0;
    }
    char* chunk = store->free_pointer;
    *previous_next = chunk;
    word0(chunk)[1] = 0;
    uint32_t take;
    bool continued;
    const uint32_t capped = room < ROW_CHUNK_MAX_SLOTS ? room : ROW_CHUNK_MAX_SLOTS;
    if (capped >= remaining) {
      take = remaining;
      continued = false;
    } else {
      take = room - 1 < ROW_CHUNK_MAX_SLOTS ? room - 1 : ROW_CHUNK_MAX_SLOTS;
      continued = true;
    }
    word0(chunk)[0] = take - 1;
    const uint32_t bytes = 8 + 8 * (take + (continued ? 1 : 0));
    if (continued) {
      previous_next = reinterpret_cast<char**>(chunk + 8 + 8 * size_t{take});
      *previous_next = nullptr;
    }
    store->free_pointer += bytes;
    store->free_bytes -= bytes;
    if (first) {
      word0(chunk)[1] = links == 0 ? 0 : links == 1 ? ROW_FLAG_LINK1
                                     : links == 2   ? (ROW_FLAG_LINK1 | ROW_FLAG_LINK2)
                                                    : (ROW_FLAG_LINK1 | ROW_FLAG_LINK2 | ROW_FLAG_LINK3);
      std::memset(chunk + 8, 0, 8 * size_t{links});
      first = false;
    }
    remaining -= take;
  }
  return record;
}

// ---- Cursor ---------------------------------------------------------------------------------

namespace {
// Positions the cursor on the first value slot of `chunk`, or moves on when it has none.
void cursor_enter(RowCursor* c, char* chunk, uint32_t first_slot) {
  for (;;) {
    c->chunk = chunk;
    c->null_word = word0(chunk);
    c->slot_count = chunk_slots(chunk);
    c->slot_index = first_slot;
    c->mask = 0x80000000u;
    if (c->slot_index < c->slot_count || c->column >= c->store->column_count) break;
    // Only links in this chunk: the values start in the next one.
    char* next = *reinterpret_cast<char**>(chunk + 8 + 8 * size_t{c->slot_count});
    if (next == nullptr) break;
    chunk = next;
    first_slot = 0;
  }
  if (c->column >= c->store->column_count || c->slot_index >= c->slot_count) {
    c->slot = nullptr;
    c->column = c->store->column_count;
    return;
  }
  c->slot = reinterpret_cast<uint64_t*>(c->chunk + 8 + 8 * size_t{c->slot_index});
}
}  // namespace

void rowcursor_start(RowCursor* c, RowStore* store, char* record) {
  c->store = store;
  c->column = 0;
  c->flags_word = word0(record) + 1;
  cursor_enter(c, record, links_of_flags(*c->flags_word));
}

void rowcursor_next_chunk(RowCursor* c) {
  if (c->chunk == nullptr || c->column >= c->store->column_count) {
    c->slot = nullptr;
    c->column = c->store->column_count;
    return;
  }
  char* next = *reinterpret_cast<char**>(c->chunk + 8 + 8 * size_t{c->slot_count});
  if (next == nullptr) {
    c->slot = nullptr;
    c->column = c->store->column_count;
    return;
  }
  cursor_enter(c, next, 0);
}

void rowcursor_advance(RowCursor* c) {
  ++c->column;
  if (c->column >= c->store->column_count) {
    c->slot = nullptr;
    return;
  }
  if (c->slot_index + 1 < c->slot_count) {
    ++c->slot_index;
    ++c->slot;
    c->mask >>= 1;
    return;
  }
  rowcursor_next_chunk(c);
}

// ---- Packing ------------------------------------------------------------------------------

namespace {
// Packs node i into a slot and sets or clears its null bit.
inline void pack_one(RowStore* store, uint32_t i, ExprNode* node, uint64_t* slot, uint32_t* null_word, uint32_t mask) {
  // The node loses its value: what was computed from it goes stale with it. (Its reader
  // later sees the node unevaluated and invalidates nothing: a filter's comparison kept
  // its answer for the rows after.)
  if (node != nullptr && node->dependents != nullptr) expr_invalidate_dependents(node);
  if (node == nullptr || (node->flags & EXPR_NULL) != 0) {
    *null_word |= mask;
    if (node != nullptr && (node->flags & EXPR_OWNS_VALUE) != 0) node->type.descriptor->release_value(node);
    *slot = 0;
    return;
  }
  *null_word &= ~mask;
  if ((node->flags & EXPR_OWNS_VALUE) == 0 && holds_reference(store, i, node)) {
    *slot = referenced_value(store, node);
    if (*slot == 0) *null_word |= mask;
  } else {
    *slot = node->value.u64;
  }
  node->value.u64 = 0;
  node->flags = (node->flags | EXPR_NULL) & ~(EXPR_OWNS_VALUE | EXPR_EVALUATED | EXPR_REUSABLE_BUFFER | EXPR_ROW_VALUE);
}

inline void unpack_one(ExprNode* node, uint64_t value, bool is_null) {
  expr_invalidate_dependents(node);
  // A value the node owns goes first; a value lent by a record is only forgotten.
  if ((node->flags & EXPR_OWNS_VALUE) != 0) node->type.descriptor->release_value(node);
  node->value.u64 = value;
  if (is_null) {
    node->flags = (node->flags | EXPR_NULL | EXPR_EVALUATED) & ~(EXPR_OWNS_VALUE | EXPR_REUSABLE_BUFFER | EXPR_ROW_VALUE);
  } else {
    node->flags = (node->flags & ~(EXPR_NULL | EXPR_OWNS_VALUE | EXPR_REUSABLE_BUFFER)) | EXPR_EVALUATED | EXPR_ROW_VALUE;
  }
}

// The value slots of a record held in one chunk, or null.
inline uint64_t* single_chunk_values(const RowStore* store, char* record) {
  const uint32_t links = links_of_flags(word0(record)[1]);
  if (chunk_slots(record) != links + store->column_count) return nullptr;
  return reinterpret_cast<uint64_t*>(record + 8) + links;
}
}  // namespace

void rowstore_pack(RowStore* store, char* record, NodeVector* nodes, int32_t n) {
  uint32_t count = n < 0 ? nodes->count : static_cast<uint32_t>(n);
  if (count > nodes->count) count = nodes->count;
  if (uint64_t* slots = single_chunk_values(store, record)) {
    if (count > store->column_count) count = store->column_count;
    for (uint32_t i = 0; i < count; ++i) pack_one(store, i, expr_vector_node(nodes, i), slots + i, word0(record), 0x80000000u >> i);
    return;
  }
  RowCursor c;
  rowcursor_start(&c, store, record);
  for (uint32_t i = 0; i < count && !rowcursor_at_end(&c); ++i, rowcursor_advance(&c)) {
    pack_one(store, i, expr_vector_node(nodes, i), c.slot, c.null_word, c.mask);
  }
}

void rowstore_unpack(RowStore* store, char* record, NodeVector* nodes) {
  if (const uint64_t* slots = single_chunk_values(store, record)) {
    const uint32_t word = word0(record)[0];
    const uint32_t count = nodes->count < store->column_count ? nodes->count : store->column_count;
    for (uint32_t i = 0; i < count; ++i) {
      if (ExprNode* node = expr_vector_node(nodes, i)) unpack_one(node, slots[i], (word & (0x80000000u >> i)) != 0);
    }
    return;
  }
  RowCursor c;
  rowcursor_start(&c, store, record);
  for (uint32_t i = 0; i < nodes->count && !rowcursor_at_end(&c); ++i, rowcursor_advance(&c)) {
    if (ExprNode* node = expr_vector_node(nodes, i)) unpack_one(node, *c.slot, rowcursor_is_null(&c));
  }
}

bool rowstore_holds_references(const RowStore* store) {
  if (store->columns == nullptr) return false;
  const uint32_t n = store->column_count < store->columns->count ? store->column_count : store->columns->count;
  for (uint32_t i = 0; i < n; ++i) {
    const ExprNode* column = expr_vector_node(store->columns, i);
    if (column != nullptr && holds_reference(store, i, column)) return true;
  }
  return false;
}

void rowstore_release_row_values(RowStore* store, char* record) {
  RowCursor c;
  rowcursor_start(&c, store, record);
  for (uint32_t i = 0; !rowcursor_at_end(&c); ++i, rowcursor_advance(&c)) {
    if (rowcursor_is_null(&c)) continue;
    ExprNode* column = *expr_vector_at(store->columns, i);
    if (column == nullptr || !holds_reference(store, i, column)) continue;
    // The record's reference goes through the type's own release, on a scratch node that
    // owns it for the moment.
    ExprNode* scratch = expr_new_null_detached(store->owner, column->type.descriptor->type_code());
    if (scratch == nullptr) return;
    scratch->type = column->type;
    scratch->value.u64 = *c.slot;
    scratch->flags = EXPR_EVALUATED | EXPR_OWNS_VALUE;
    column->type.descriptor->release_value(scratch);
    heap_free(scratch);
    *c.slot = 0;
    rowcursor_set_null(&c, true);
  }
}

void rowstore_release(RowStore* store) {
  store->block_chain = nullptr;
  store->free_pointer = nullptr;
  store->free_bytes = 0;
  if (store->reference_map != nullptr) {
    segbits_free(store->reference_map);
    heap_free(store->reference_map);
    store->reference_map = nullptr;
  }
}

// ---- Row buffers ---------------------------------------------------------------------------

uint32_t rowbuf_max_capacity(const void* owner) {
  // Pointer-sized entries: (largest block - header) / sizeof(void*) chunk pointers, each
  // chunk a power of two of entries.
  return chunkbuf_max_count(sizeof(char*), owner);
}

RowBuffer* rowbuf_create(void* owner, uint32_t capacity) {
  auto* buffer = static_cast<RowBuffer*>(heap_alloc(owner, ROWBUF_HEAP_TAG, sizeof(RowBuffer)));
  if (buffer == nullptr) return nullptr;
  std::memset(buffer, 0, sizeof(RowBuffer));
  buffer->capacity = capacity;
  buffer->rows = chunkbuf_create(buffer, HEAP_TAG_GENERIC, 0, sizeof(char*), capacity);
  buffer->store = static_cast<RowStore*>(heap_alloc(buffer, HEAP_TAG_GENERIC, sizeof(RowStore)));
  if (buffer->rows == nullptr || buffer->store == nullptr) {
    rowbuf_destroy(buffer);
    return nullptr;
  }
  rowstore_clear(buffer->store);
  return buffer;
}

void rowbuf_destroy(RowBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->rows != nullptr) {
    chunkbuf_free(buffer->rows);
    heap_free_with_owner(buffer->rows);
  }
  if (buffer->store != nullptr) {
    rowstore_release(buffer->store);
    heap_free(buffer->store);
  }
  heap_free(buffer);
}

char** rowbuf_at(RowBuffer* buffer, uint32_t i) {
  return static_cast<char**>(chunkbuf_elem(buffer->rows, i));
}
