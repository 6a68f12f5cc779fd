// Allocation tags of engine-heap blocks: one 16-bit code space naming what a block holds
// (0 = free block). Tags below 324 may carry pointer-offset lists for the relocation of
// pageable heaps. Every subsystem adds its rows here, never a private copy.
#pragma once

#include <cstdint>

enum HeapTag : uint16_t {
  HEAP_TAG_FREE = 0,
  HEAP_TAG_GENERIC = 1,          // untyped block (also a chunked NodeVector's chunk)
  HEAP_TAG_EXPR_NODE = 2,        // ExprNode
  HEAP_TAG_NODE_VECTOR = 3,      // NodeVector header
  HEAP_TAG_PAGE_DIRECTORY = 7,   // a pageable heap's page directory block
  HEAP_TAG_PAGE_LIST = 16,       // a PageArena's list of pages
  HEAP_TAG_BIT_WORDS = 20,       // header of a ChunkBuffer of bit words
  HEAP_TAG_SAVED_BYTES = 23,     // a piece of bytes saved in a pageable heap (parked stack)
  HEAP_TAG_TABLE_STORAGE = 27,   // TableStorage of a table kept by the built-in provider
  HEAP_TAG_TINST_PAIR = 35,      // two-word record near a table instance (tinst_new_pair)
  HEAP_TAG_TINST_COLUMN = 37,    // column entry of a table instance
  HEAP_TAG_STATEMENT_CONTEXT = 41,  // StatementContext
  HEAP_TAG_STATEMENT_API = 42,   // StatementApi of a provider part
  HEAP_TAG_BINDING_CHUNK = 45,   // binding chunk of a statement context (kept by the connection)
  HEAP_TAG_JAVA_VALUE = 175,     // JavaValueRecord of a Java object value
  HEAP_TAG_NODE_LIST_LINK = 203,        // NodeList link
  HEAP_TAG_NODE_LIST_COLUMN_LINK = 204, // column NodeList link
  HEAP_TAG_NAMED_ENTRY = 211,    // named entry of a statement context
  HEAP_TAG_SEGMENTS = 320,       // storage of SegArray and SegBitSet
  HEAP_TAG_INTERNED_NAME = 326,  // InternedName
  HEAP_TAG_DATABASE = 343,       // Database object
  HEAP_TAG_PAGE_IO_REQUEST = 348, // a page I/O request record of the page cache (pool of 100)
  HEAP_TAG_DECIMAL_VALUE = 345,  // a PackedDecimal value block with its use count
  HEAP_TAG_VALUE_BUFFER = 352,   // in-memory ValueBuffer
  HEAP_TAG_USER_TYPE = 355,      // UserType (a domain or Java class type)
  HEAP_TAG_OWNER_CACHED = 65535, // a task heap's block kept back by its owner after a free
};
