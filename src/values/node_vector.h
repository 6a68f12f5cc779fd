// Node vectors and node lists: the two containers of expression nodes. A NodeVector is a
// fixed-length array of node pointers indexed by a number (column ordinal, parameter
// number, result position); when its entry array would not fit in one heap block of the
// current database it is split into chunks, so entries never move once allocated. A
// NodeList is a counted doubly linked list of links to nodes, optionally keyed (ordered by
// a 32-bit key) or marked.
//
// Thread-safety: a container belongs to the task that builds it (like the nodes it holds);
// nothing here is locked.
#pragma once

#include "runtime/heap_tags.h"
#include <cstddef>
#include <cstdint>

#include "values/expr_node.h"

// Heap tags: vector header, vector chunk, plain/keyed/marked list link, column list link.
inline constexpr uint32_t NODE_VECTOR_HEAP_TAG = HEAP_TAG_NODE_VECTOR;
inline constexpr uint32_t NODE_VECTOR_CHUNK_HEAP_TAG = HEAP_TAG_GENERIC;
inline constexpr uint32_t NODE_LIST_LINK_HEAP_TAG = HEAP_TAG_NODE_LIST_LINK;
inline constexpr uint32_t NODE_LIST_COLUMN_LINK_HEAP_TAG = HEAP_TAG_NODE_LIST_COLUMN_LINK;

struct NodeVector {
  uint32_t count;
  uint32_t flat;       // 1: entries follow the header; 0: chunk pointers follow it
  uint32_t per_chunk;  // entries per chunk (count when flat)
  uint32_t reserved;
  void* slots[1];      // count entries, or ceil(count / per_chunk) chunk pointers
};
// Bytes before the entries. The header was three 32-bit words ahead of 4-byte pointers;
// with 8-byte pointers it is padded to 16 so that the entries stay aligned.
inline constexpr size_t NODE_VECTOR_HEADER_SIZE = offsetof(NodeVector, slots);

struct NodeVectorIter {
  NodeVector* vector;
  uint32_t position;
  ExprNode** entry;  // null at the end
};

// A zeroed vector of n entries near `near` (task heap when null); null when memory ran out.
NodeVector* expr_vector_new(void* near, uint32_t n);
// The entry array size limit the size rule uses: the current database's block limit, or
// the shared heaps' limit without a database.
uint32_t expr_vector_block_limit();
ExprNode** expr_vector_at(NodeVector* v, uint32_t i);
// Node i of a vector: flat vectors inline, chunked ones through expr_vector_at.
inline ExprNode* expr_vector_node(NodeVector* v, uint32_t i) {
  return v->flat != 0 ? static_cast<ExprNode*>(v->slots[i]) : *expr_vector_at(v, i);
}
uint32_t expr_vector_used_length(NodeVector* v);
NodeVector* expr_vector_drop_marked(NodeVector* v);
void expr_vector_release_values(NodeVector* v, bool clear);
void expr_vector_release(NodeVector* v, bool with_nodes);
inline void expr_vector_free(NodeVector* v) { expr_vector_release(v, false); }
inline void expr_vector_free_with_nodes(NodeVector* v) { expr_vector_release(v, true); }
void expr_vector_invalidate(NodeVector* v);
void expr_vector_evaluate(NodeVector* v);
ExprNode** expr_vector_iter_start(NodeVectorIter* it, NodeVector* v);
ExprNode** expr_vector_iter_next(NodeVectorIter* it);
// Two values assigned to one slot of a vector (a column assigned twice): a two-operand node
// whose value is the later one's, NULL included (both operands are evaluated). Null when no
// memory is left.
ExprNode* expr_combine_values(ExprBuilder* builder, ExprNode* earlier, ExprNode* later);

// ---- Node lists ---------------------------------------------------------------------------

// Results of the list operations. REFUSED means memory ran out and the list is unchanged:
// a caller that drops it loses an item in silence, so every result must be looked at.
enum NodeListResult : int {
  NODELIST_OK = 0,
  NODELIST_PRESENT = -4,   // the item (or key) is in the list already
  NODELIST_ABSENT = -8,    // no such item
  NODELIST_REFUSED = -12,  // memory ran out; nothing changed
  NODELIST_REPLACED = 4,   // an ordered put replaced the item of an equal key
};

struct NodeListLink {
  ExprNode* item;
  NodeListLink* previous;
  NodeListLink* next;
};
// Links of ordered lists and of lists with marks.
struct NodeListKeyedLink : NodeListLink {
  uint32_t key;  // or mark
};
struct NodeListColumnLink : NodeListLink {
  void* column;
  ExprNode* node;
};

struct NodeList {
  uint32_t count;
  NodeListLink* first;
  NodeListLink* last;
  uint32_t marked;  // lists with marks only
};

void expr_list_clear(NodeList* list);
[[nodiscard]] NodeListResult nodelist_append(NodeList* list, ExprNode* item);
[[nodiscard]] NodeListResult nodelist_append_unique(NodeList* list, ExprNode* item);
[[nodiscard]] NodeListResult nodelist_append_unique_marked(NodeList* list, ExprNode* item);
[[nodiscard]] NodeListResult nodelist_append_column_link(NodeList* list, ExprNode* item, ExprNode* node, void* column);
NodeListLink* nodelist_find(const NodeList* list, const ExprNode* item);
ExprNode* nodelist_item_at(const NodeList* list, uint32_t i);
void nodelist_remove_link(NodeList* list, NodeListLink* link);
void nodelist_clear(NodeList* list);
// Mode 0: links only; 1: also expr_free each item; 2: also expr_free_tree each item.
void nodelist_free(NodeList* list, int mode);
void nodelist_evaluate_all(NodeList* list);
void nodelist_invalidate_all(NodeList* list);
NodeVector* nodelist_to_vector(const NodeList* list, void* near);
// Lists with marks (links made by nodelist_append_unique_marked).
[[nodiscard]] NodeListResult nodelist_mark_item(NodeList* list, const ExprNode* item);
void nodelist_clear_marks(NodeList* list);
// Ordered lists (keyed links, ascending keys, no two equal).
[[nodiscard]] NodeListResult nodelist_insert_ordered(NodeList* list, ExprNode* item, uint32_t key);
[[nodiscard]] NodeListResult nodelist_put_ordered(NodeList* list, ExprNode* item, uint32_t key);
ExprNode* nodelist_find_by_key(const NodeList* list, uint32_t key);
[[nodiscard]] NodeListResult nodelist_merge_ordered(NodeList* list, const NodeList* other);
