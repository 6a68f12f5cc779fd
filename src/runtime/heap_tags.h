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
  HEAP_TAG_ROW_BUFFER = 4,       // RowBuffer: a batch of packed-row pointers (exec/row_store.h)
  HEAP_TAG_PAGE_DIRECTORY = 7,   // a pageable heap's page directory block
  HEAP_TAG_OPT_LIST = 12,        // OptPtrList, the optimizer's pointer list (optimizer/opt_list.h)
  HEAP_TAG_ROW_SET_ARRAY = 14,   // ConstRowSet: its array of columns and each column's array
  HEAP_TAG_PAGE_LIST = 16,       // a PageArena's list of pages
  HEAP_TAG_HASH_BUCKETS = 18,    // RowHashTable's bucket array
  HEAP_TAG_BIT_WORDS = 20,       // header of a ChunkBuffer of bit words
  HEAP_TAG_TEXT_PIECE = 22,      // TextPiece: a piece of a long text of a parse tree (sql/parse_nodes.h)
  HEAP_TAG_SAVED_BYTES = 23,     // a piece of bytes saved in a pageable heap (parked stack)
  HEAP_TAG_TABLE_STORAGE = 27,   // TableStorage of a table kept by the built-in provider
  HEAP_TAG_TINST_PAIR = 35,      // two-word record near a table instance (tinst_new_pair)
  HEAP_TAG_TINST_COLUMN = 37,    // column entry of a table instance
  HEAP_TAG_STATEMENT_CONTEXT = 41,  // StatementContext
  HEAP_TAG_STATEMENT_API = 42,   // StatementApi of a provider part
  HEAP_TAG_PLAN_RESULT_COLUMN = 44,  // result-column entry of a statement plan
  HEAP_TAG_BINDING_CHUNK = 45,   // binding chunk of a statement context (kept by the connection)
  HEAP_TAG_STATEMENT_SCOPE = 46, // StatementScope: the first block of a connection's statement heap
  HEAP_TAG_TABLE_FILTER_ENTRY = 137,  // filter entry of a TableExprSet (exec/plan_support.h)
  HEAP_TAG_JAVA_VALUE = 175,     // JavaValueRecord of a Java object value
  HEAP_TAG_NODE_LIST_LINK = 203,        // NodeList link
  HEAP_TAG_NODE_LIST_COLUMN_LINK = 204, // column NodeList link
  HEAP_TAG_PLAN_EXPRESSION_LIST = 205,  // a plan iterator's per-call expression list header
  HEAP_TAG_PLAN_EXPR_BUILDER = 207,     // an ExprBuilder of its own: a statement plan's, or a
                                        // statement heap's compilation context's
  HEAP_TAG_XLATE_SCOPE = 208,           // XlateScope (optimizer/expr_translate.h)
  HEAP_TAG_STATEMENT_EXPR_CONTEXT = 209,  // StatementExprContext (statements/statement_heap.h)
  HEAP_TAG_NAMED_ENTRY = 211,    // named entry of a statement context
  // Plan nodes 212 to 257: one tag per plan class (the class's row of the plan-kind registry,
  // values/plan_kinds.h, names it).
  HEAP_TAG_PLAN_ROOT = 212,             // StatementPlan, generic root (kind 3)
  HEAP_TAG_PLAN_ROOT_SCROLLABLE = 213,  // kind 4
  HEAP_TAG_PLAN_ROOT_INSERT = 214,      // kind 5
  HEAP_TAG_PLAN_ROOT_UPDATE = 215,      // kind 7
  HEAP_TAG_PLAN_ROOT_DELETE = 216,      // kind 8
  HEAP_TAG_PLAN_STATIC_CURSOR = 217,    // kind 9
  HEAP_TAG_PLAN_KEYSET_CURSOR = 218,    // kind 10
  HEAP_TAG_PLAN_FILTER = 219,           // kind 11
  HEAP_TAG_PLAN_GUARD = 220,            // kind 12
  HEAP_TAG_PLAN_ROW_LOCK = 239,         // kind 39
  HEAP_TAG_PLAN_MEASURE = 240,          // kind 40
  HEAP_TAG_PLAN_LIMIT = 241,            // kind 41
  HEAP_TAG_PLAN_TABLE_SCAN = 242,       // kind 43
  HEAP_TAG_PLAN_INDEX_SCAN = 243,       // kind 44
  HEAP_TAG_PLAN_SORT = 245,             // kind 46
  HEAP_TAG_PLAN_CONST_ROWS = 246,       // kind 47
  HEAP_TAG_WORK_TABLE = 250,            // WorkTable record (exec/work_table.h)
  HEAP_TAG_TABLE_EXPR_SET = 251,        // TableExprSet of the plan builder
  HEAP_TAG_TABLE_EXPR_LINK = 252,       // TableExprLink of a TableExprSet
  HEAP_TAG_NAME_PAIR = 254,             // NamePair list node
  HEAP_TAG_PLAN_TRUTH_CACHE = 257,      // a sub-plan's result cache (kind 68)
  HEAP_TAG_ROW_STORE_BLOCK = 260,  // a RowStore block of packed rows (exec/row_store.h)
  HEAP_TAG_OPT_BIT_SET = 268,    // OptBitSet (optimizer/opt_bitset.h); its words are HEAP_TAG_SEGMENTS
  // Predicates 269 to 283: one tag per predicate class (the class's row of the predicate
  // registry, optimizer/predicate_kinds.h, names it).
  HEAP_TAG_PRED_AND = 269,
  HEAP_TAG_PRED_RANGE = 270,
  HEAP_TAG_PRED_COMPARISON = 271,
  HEAP_TAG_PRED_SUBQUERY = 272,
  HEAP_TAG_PRED_IS_NULL = 273,
  HEAP_TAG_PRED_CONSTANT = 274,
  HEAP_TAG_PRED_IN_LIST_ROWS = 275,  // an IN list's row and hit-counter arrays
  HEAP_TAG_PRED_IN_LIST = 276,
  HEAP_TAG_PRED_IS_TRUE = 277,
  HEAP_TAG_PRED_IS_FALSE = 278,
  HEAP_TAG_PRED_IS_UNKNOWN = 279,
  HEAP_TAG_PRED_TRUTH_MAP = 280,
  HEAP_TAG_PRED_LIKE = 281,
  HEAP_TAG_PRED_NOT = 282,
  HEAP_TAG_PRED_OR = 283,
  HEAP_TAG_SEGMENTS = 320,       // storage of SegArray and SegBitSet
  HEAP_TAG_INTERNED_NAME = 326,  // InternedName
  HEAP_TAG_DATABASE = 343,       // Database object
  HEAP_TAG_PAGE_IO_REQUEST = 348, // a page I/O request record of the page cache (pool of 100)
  HEAP_TAG_DECIMAL_VALUE = 345,  // a PackedDecimal value block with its use count
  HEAP_TAG_VALUE_BUFFER = 352,   // in-memory ValueBuffer
  HEAP_TAG_PLAN_ROW_COMPANION = 354,  // a statement plan's memory monitor (plan kind 66)
  HEAP_TAG_PLAN_MEMORY_MONITOR = HEAP_TAG_PLAN_ROW_COMPANION,
  HEAP_TAG_USER_TYPE = 355,      // UserType (a domain or Java class type)
  HEAP_TAG_PLAN_CARRIED_VALUES = 380,  // plan kind 70 (exec/prep_passes.h)
  HEAP_TAG_OWNER_CACHED = 65535, // a task heap's block kept back by its owner after a free
  // Grouping, distinct, concatenation and sorted-batch plan nodes (exec/).
  HEAP_TAG_PLAN_HASH_DISTINCT = 221,       // kind 14
  HEAP_TAG_PLAN_SORTED_DISTINCT = 222,     // kind 15
  HEAP_TAG_PLAN_WORKTABLE_DISTINCT = 223,  // kind 16
  HEAP_TAG_PLAN_SORTED_GROUP = 224,        // kind 18
  HEAP_TAG_PLAN_SCALAR_AGGREGATE = 225,    // kind 19
  HEAP_TAG_PLAN_HASH_GROUP = 226,          // kind 20
  HEAP_TAG_PLAN_WORKTABLE_GROUP = 227,     // kind 21
  HEAP_TAG_PLAN_CONCAT = 247,              // kind 49
  HEAP_TAG_PLAN_SORTED_BATCH = 248,        // kind 50
  // Join nodes (plan kinds 25 to 38), the merge side (57) and the value cache (58).
  HEAP_TAG_PLAN_HASH_JOIN = 228,        // kind 25
  HEAP_TAG_PLAN_HASH_JOIN_OUTER = 229,  // kind 26
  HEAP_TAG_PLAN_GROUP_JOIN = 230,       // kind 28
  HEAP_TAG_PLAN_GROUP_JOIN_LEFT = 231,  // kind 29
  HEAP_TAG_PLAN_NL_JOIN = 232,          // kind 31
  HEAP_TAG_PLAN_NL_JOIN_LEFT = 233,     // kind 32
  HEAP_TAG_PLAN_NL_JOIN_FULL = 234,     // kind 33
  HEAP_TAG_PLAN_MERGE_JOIN = 235,       // kind 35
  HEAP_TAG_PLAN_MERGE_JOIN_LEFT = 236,  // kind 36
  HEAP_TAG_PLAN_MERGE_JOIN_FULL = 237,  // kind 37
  HEAP_TAG_PLAN_SIMPLE_JOIN = 238,      // kind 38
  HEAP_TAG_PLAN_MERGE_SIDE = 255,       // kind 57
  HEAP_TAG_PLAN_VALUE_CACHE = 256,      // kind 58
  // Join methods and their estimators (optimizer/join_methods.h, row_estimator.h, cost_estimator.h).
  HEAP_TAG_JOIN_METHOD_SET = 306,
  HEAP_TAG_JOIN_METHOD = 310,
  HEAP_TAG_JOIN_METHOD_ORDERED = 311,
  HEAP_TAG_ROW_ESTIMATOR = 315,
  HEAP_TAG_COST_ESTIMATOR = 316,
};
