// Node vectors (flat or chunked) and node lists.
#include "values/node_vector.h"

#include <cstring>

#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "values/type_descriptor.h"

namespace {

constexpr size_t kPtr = sizeof(void*);

// Rounds up so that a partly filled last chunk counts: 2500 entries at 1000 per chunk give 3. A
// vector of no entries has per_chunk 0, which must not reach the division.
inline uint32_t chunk_count(const NodeVector* v) {
  return v->per_chunk == 0 ? 0 : (v->count + v->per_chunk - 1) / v->per_chunk;
}

// Valid for links made by new_keyed. Plain and column links have no key field, so the mark and
// ordered routines must not be given lists that hold them.
inline NodeListKeyedLink* keyed(NodeListLink* l) { return static_cast<NodeListKeyedLink*>(l); }

// Splices the link in ahead of `before`, or at the tail when `before` is null. In an empty list
// both first and last end up pointing at it.
void link_before(NodeList* list, NodeListLink* link, NodeListLink* before) {
  link->next = before;
  if (before == nullptr) {
    link->previous = list->last;
    if (list->last != nullptr)
      list->last->next = link;
    else
      list->first = link;
    list->last = link;
  } else {
    link->previous = before->previous;
    if (before->previous != nullptr)
      before->previous->next = link;
    else
      list->first = link;
    before->previous = link;
  }
  ++list->count;
}

NodeListKeyedLink* new_keyed(ExprNode* item, uint32_t key) {
  auto* l = static_cast<NodeListKeyedLink*>(
      heap_alloc(item, NODE_LIST_LINK_HEAP_TAG, sizeof(NodeListKeyedLink)));
  if (l == nullptr) return nullptr;
  l->item = item;
  l->previous = l->next = nullptr;
  l->key = key;
  return l;
}

}  // namespace

uint32_t expr_vector_block_limit() {
  Database* db = db_current();
  const uint32_t limit = db != nullptr ? db_block_limit(db) : heap_oversize_limit();
  // No larger than the engine heaps serve (their page overhead exceeds the database's).
  return heap_oversize_limit() != 0 && heap_oversize_limit() < limit ? heap_oversize_limit() : limit;
}

// Chooses the layout by size. With a limit of 8000 bytes and 8-byte pointers, 2500 entries become
// chunks of 1000, 1000 and 500, and the header's slots hold the chunk pointers.
NodeVector* expr_vector_new(void* near, uint32_t n) {
  uint32_t limit = expr_vector_block_limit();
  bool flat = NODE_VECTOR_HEADER_SIZE + size_t{n} * kPtr <= limit;
  uint32_t per_chunk = n;
  uint32_t slots = n;
  if (!flat) {
    per_chunk = uint32_t(limit / kPtr);
    if (per_chunk == 0) per_chunk = 1;
    // A vector can miss the flat limit by its header alone: 999 entries need 16 + 7992 = 8008
    // bytes against 8000, so a single chunk of 999 holds them.
    if (per_chunk > n) per_chunk = n;
    slots = (n + per_chunk - 1) / per_chunk;
  }
  size_t header = NODE_VECTOR_HEADER_SIZE + size_t{slots < 1 ? 1 : slots} * kPtr;
  auto* v = static_cast<NodeVector*>(heap_alloc(near, NODE_VECTOR_HEAP_TAG, header));
  if (v == nullptr) return nullptr;
  // Zeroing has to precede the chunk loop: when a chunk is refused, the release below walks the
  // whole slot array, and slots not reached yet must read as null.
  std::memset(static_cast<void*>(v), 0, header);
  v->count = n;
  v->flat = flat ? 1 : 0;
  v->per_chunk = per_chunk;
  if (!flat) {
    for (uint32_t c = 0; c < slots; ++c) {
      uint32_t entries = c + 1 < slots ? per_chunk : n - c * per_chunk;
      void* chunk = heap_alloc(v, NODE_VECTOR_CHUNK_HEAP_TAG, size_t{entries} * kPtr);
      if (chunk == nullptr) {
        expr_vector_release(v, false);
        return nullptr;
      }
      std::memset(chunk, 0, size_t{entries} * kPtr);
      v->slots[c] = chunk;
    }
  }
  return v;
}

// Returns the entry's address so that callers can replace the pointer in place. The index is not
// checked and must be below count. At 1000 per chunk, entry 2100 is in chunk 2 at offset 100.
ExprNode** expr_vector_at(NodeVector* v, uint32_t i) {
  if (v->flat != 0) return reinterpret_cast<ExprNode**>(&v->slots[i]);
  return static_cast<ExprNode**>(v->slots[i / v->per_chunk]) + i % v->per_chunk;
}

// Gaps before the last entry that is set count as used: A, null, B, null gives 3.
uint32_t expr_vector_used_length(NodeVector* v) {
  for (uint32_t i = v->count; i > 0; --i) {
    if (*expr_vector_at(v, i - 1) != nullptr) return i;
  }
  return 0;
}

// Empties the entries whose node carries EXPR_PLAN_HELD without freeing the nodes, so a later
// release with nodes passes over them.
NodeVector* expr_vector_drop_marked(NodeVector* v) {
  if (v == nullptr) return nullptr;
  for (uint32_t i = 0; i < v->count; ++i) {
    ExprNode** e = expr_vector_at(v, i);
    if (*e != nullptr && ((*e)->flags & EXPR_PLAN_HELD) != 0) *e = nullptr;
  }
  return v;
}

// Releases the values through the type descriptors while the nodes stay allocated. With `clear`
// the vector also forgets the nodes, so another owner must still hold them.
void expr_vector_release_values(NodeVector* v, bool clear) {
  if (v == nullptr) return;
  for (uint32_t i = 0; i < v->count; ++i) {
    ExprNode** e = expr_vector_at(v, i);
    if (*e == nullptr) continue;
    if ((*e)->type.descriptor != nullptr) (*e)->type.descriptor->release_value(*e);
    if (clear) *e = nullptr;
  }
}

// With `with_nodes` a node must not sit in two entries, since it would be freed for both.
void expr_vector_release(NodeVector* v, bool with_nodes) {
  if (v == nullptr) return;
  if (with_nodes) {
    for (uint32_t i = 0; i < v->count; ++i) {
      ExprNode* n = *expr_vector_at(v, i);
      if (n == nullptr) continue;
      if (n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
      heap_free(n);
    }
  }
  // Chunks go after the nodes because the node pointers are read from them, and the header goes
  // last because it holds the chunk pointers.
  if (v->flat == 0) {
    for (uint32_t c = 0; c < chunk_count(v); ++c) heap_free(v->slots[c]);
  }
  heap_free(v);
}

void expr_vector_invalidate(NodeVector* v) {
  for (uint32_t i = 0; i < v->count; ++i) {
    ExprNode* n = *expr_vector_at(v, i);
    if (n != nullptr && (n->flags & EXPR_EVALUATED) != 0) expr_invalidate(n);
  }
}

void expr_vector_evaluate(NodeVector* v) {
  for (uint32_t i = 0; i < v->count; ++i) {
    ExprNode* n = *expr_vector_at(v, i);
    if (n != nullptr) expr_evaluate(n);
  }
}

// Null means the end of the vector. An unset entry still yields its address, so callers must also
// test the pointer stored there.
ExprNode** expr_vector_iter_start(NodeVectorIter* it, NodeVector* v) {
  it->vector = v;
  it->position = 0;
  it->entry = v->count == 0 ? nullptr : expr_vector_at(v, 0);
  return it->entry;
}

ExprNode** expr_vector_iter_next(NodeVectorIter* it) {
  if (it->entry == nullptr) return nullptr;
  ++it->position;
  it->entry = it->position < it->vector->count ? expr_vector_at(it->vector, it->position) : nullptr;
  if (it->entry == nullptr) it->position = it->vector->count;
  return it->entry;
}

// ---- Node lists ---------------------------------------------------------------------------

void expr_list_clear(NodeList* list) {
  list->count = 0;
  list->first = list->last = nullptr;
  list->marked = 0;
}

NodeListResult nodelist_append(NodeList* list, ExprNode* item) {
  auto* l = static_cast<NodeListLink*>(
      heap_alloc(item, NODE_LIST_LINK_HEAP_TAG, sizeof(NodeListLink)));
  if (l == nullptr) return NODELIST_REFUSED;
  l->item = item;
  link_before(list, l, nullptr);
  return NODELIST_OK;
}

NodeListResult nodelist_append_unique(NodeList* list, ExprNode* item) {
  if (nodelist_find(list, item) != nullptr) return NODELIST_PRESENT;
  return nodelist_append(list, item);
}

// Makes a keyed link with key 0, meaning unmarked, so that nodelist_mark_item has a field to set.
NodeListResult nodelist_append_unique_marked(NodeList* list, ExprNode* item) {
  if (nodelist_find(list, item) != nullptr) return NODELIST_PRESENT;
  NodeListKeyedLink* l = new_keyed(item, 0);
  if (l == nullptr) return NODELIST_REFUSED;
  link_before(list, l, nullptr);
  return NODELIST_OK;
}

NodeListResult nodelist_append_column_link(NodeList* list, ExprNode* item, ExprNode* node, void* column) {
  auto* l = static_cast<NodeListColumnLink*>(
      heap_alloc(item, NODE_LIST_COLUMN_LINK_HEAP_TAG, sizeof(NodeListColumnLink)));
  if (l == nullptr) return NODELIST_REFUSED;
  l->item = item;
  l->column = column;
  l->node = node;
  link_before(list, l, nullptr);
  return NODELIST_OK;
}

NodeListLink* nodelist_find(const NodeList* list, const ExprNode* item) {
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) {
    if (l->item == item) return l;
  }
  return nullptr;
}

ExprNode* nodelist_item_at(const NodeList* list, uint32_t i) {
  NodeListLink* l = list->first;
  for (; l != nullptr && i > 0; --i) l = l->next;
  return l == nullptr ? nullptr : l->item;
}

// The link must belong to this list. It is freed but its item is not, so a caller walking the list
// has to read the next pointer beforehand.
void nodelist_remove_link(NodeList* list, NodeListLink* link) {
  if (link->previous != nullptr)
    link->previous->next = link->next;
  else
    list->first = link->next;
  if (link->next != nullptr)
    link->next->previous = link->previous;
  else
    list->last = link->previous;
  --list->count;
  heap_free(link);
}

void nodelist_free(NodeList* list, int mode) {
  NodeListLink* l = list->first;
  while (l != nullptr) {
    NodeListLink* next = l->next;
    ExprNode* item = l->item;
    heap_free(l);
    if (mode == 1) expr_free(item);
    if (mode == 2) expr_free_tree(item);
    l = next;
  }
  expr_list_clear(list);
}

void nodelist_clear(NodeList* list) { nodelist_free(list, 0); }

void nodelist_evaluate_all(NodeList* list) {
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) expr_evaluate(l->item);
}

void nodelist_invalidate_all(NodeList* list) {
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) expr_invalidate_and_unlink(l->item);
}

// The list's count sizes the vector, so it has to agree with the links. The list keeps its links,
// and both containers then point to the same nodes.
NodeVector* nodelist_to_vector(const NodeList* list, void* near) {
  NodeVector* v = expr_vector_new(near, list->count);
  if (v == nullptr) return nullptr;
  uint32_t i = 0;
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) *expr_vector_at(v, i++) = l->item;
  return v;
}

// Marking an item again answers PRESENT and leaves `marked` alone, so that field counts marked
// links and not calls.
NodeListResult nodelist_mark_item(NodeList* list, const ExprNode* item) {
  NodeListLink* l = nodelist_find(list, item);
  if (l == nullptr) return NODELIST_ABSENT;
  if (keyed(l)->key != 0) return NODELIST_PRESENT;
  keyed(l)->key = 1;
  ++list->marked;
  return NODELIST_OK;
}

void nodelist_clear_marks(NodeList* list) {
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) keyed(l)->key = 0;
  list->marked = 0;
}

namespace {

// Where a key goes: the link to insert before (null = the tail), or the link holding an
// equal key through *equal.
NodeListLink* ordered_place(const NodeList* list, uint32_t key, NodeListLink** equal) {
  *equal = nullptr;
  // A key above the last one needs no walk, which keeps building in ascending order cheap. With
  // keys 10, 20 and 30, key 40 goes to the tail, 25 goes before 30, and 20 is reported as equal.
  if (list->last == nullptr || keyed(list->last)->key < key) return nullptr;
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) {
    if (keyed(l)->key == key) {
      *equal = l;
      return l;
    }
    if (keyed(l)->key > key) return l;
  }
  return nullptr;
}

}  // namespace

NodeListResult nodelist_insert_ordered(NodeList* list, ExprNode* item, uint32_t key) {
  NodeListLink* equal;
  NodeListLink* before = ordered_place(list, key, &equal);
  if (equal != nullptr) return NODELIST_PRESENT;
  NodeListKeyedLink* l = new_keyed(item, key);
  if (l == nullptr) return NODELIST_REFUSED;
  link_before(list, l, before);
  return NODELIST_OK;
}

// On an equal key the link keeps its place and takes the new item, and the old item's tree is
// freed unless it is the same node. The new item must therefore not lie inside the old tree.
NodeListResult nodelist_put_ordered(NodeList* list, ExprNode* item, uint32_t key) {
  NodeListLink* equal;
  NodeListLink* before = ordered_place(list, key, &equal);
  if (equal != nullptr) {
    if (equal->item != item) expr_free_tree(equal->item);
    equal->item = item;
    return NODELIST_REPLACED;
  }
  NodeListKeyedLink* l = new_keyed(item, key);
  if (l == nullptr) return NODELIST_REFUSED;
  link_before(list, l, before);
  return NODELIST_OK;
}

ExprNode* nodelist_find_by_key(const NodeList* list, uint32_t key) {
  // Relies on ascending keys: one above the last is absent at once, and the walk stops at the
  // first larger key.
  if (list->last == nullptr || keyed(list->last)->key < key) return nullptr;
  for (NodeListLink* l = list->first; l != nullptr; l = l->next) {
    if (keyed(l)->key == key) return l->item;
    if (keyed(l)->key > key) return nullptr;
  }
  return nullptr;
}

// Where both lists hold a key, the item already in `list` stays. `other` keeps its links, so
// inserted nodes are then referenced from both lists.
NodeListResult nodelist_merge_ordered(NodeList* list, const NodeList* other) {
  for (NodeListLink* l = other->first; l != nullptr; l = l->next) {
    const NodeListResult r = nodelist_insert_ordered(list, l->item, keyed(l)->key);
    if (r != NODELIST_OK && r != NODELIST_PRESENT) return r;
  }
  return NODELIST_OK;
}

namespace {

// The combined node's value is its later operand's (NULL included); expr_evaluate has
// evaluated both operands before it calls the routine.
void eval_combined(ExprNode* node) {
  ExprNode* later = expr_pair(node, 1)->operand;
  if ((later->flags & EXPR_NULL) != 0) {
    node->type.descriptor->reset_value(node, 0);
    node->flags |= EXPR_NULL;
    return;
  }
  expr_assign(node, later);
}

}  // namespace

// Takes the type of `later` because eval_combined answers with that operand's value. `earlier` is
// attached so that it is evaluated too.
ExprNode* expr_combine_values(ExprBuilder* builder, ExprNode* earlier, ExprNode* later) {
  ExprNode* node = builder->new_node(2);
  if (node == nullptr) return nullptr;
  node->type = later->type;
  node->operands[0].operand = earlier;
  node->operands[1].operand = later;
  node->flags = (node->flags & ~(EXPR_CONSTANT | EXPR_EVALUATED)) | EXPR_NULL_TOLERANT;
  node->routine = eval_combined;
  return node;
}
