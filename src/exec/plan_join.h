// Join plans: the join order the search chose for a JoinGroup becomes a left-deep tree of
// join nodes. The first member's subtree is built, and each following member is joined onto
// the tree built so far by the node its chosen join method asks for (the builders are
// declared in exec/plan_builder.h; this header holds the choices they make, so that the
// rules can be checked without a plan).
//
// Join-method code -> join-node code (JOIN_NODE_*), keyed or not:
//   1 -> 0 nested loop, inner          6 -> 1 nested loop, left outer
//  10 -> 9 nested loop, full outer      5 -> 8 simple (rewinding) join
//   2 -> 2 hash table + group join      7 -> 10 hash table + left outer group join
//   3 -> 3 merge join, inner            8 -> 5 merge join, left outer
//  11 -> 4 merge join, full outer       4 -> 6 hash join   9 -> 7 hash join, outer
// A keyed method that has no join predicate to take its keys from is joined by the unkeyed
// node of the same join type: nested loop inner for the inner methods, left outer for the
// left outer ones (7, 8, 9), full outer for 11. Falling back to an inner join there would
// drop the preserved side's unmatched rows.
//
// Thread-safety: plans are built on the task compiling the statement.
#pragma once

#include <atomic>
#include <cstdint>

#include "exec/exec_registry.h"

class PredicateNode;

// Join-node codes.
inline constexpr int32_t JOIN_NODE_NL_INNER = 0;
inline constexpr int32_t JOIN_NODE_NL_LEFT = 1;
inline constexpr int32_t JOIN_NODE_HASH_TABLE = 2;
inline constexpr int32_t JOIN_NODE_MERGE_INNER = 3;
inline constexpr int32_t JOIN_NODE_MERGE_FULL = 4;
inline constexpr int32_t JOIN_NODE_MERGE_LEFT = 5;
inline constexpr int32_t JOIN_NODE_HASH_INNER = 6;
inline constexpr int32_t JOIN_NODE_HASH_OUTER = 7;
inline constexpr int32_t JOIN_NODE_SIMPLE = 8;
inline constexpr int32_t JOIN_NODE_NL_FULL = 9;
inline constexpr int32_t JOIN_NODE_HASH_TABLE_LEFT = 10;
inline constexpr int32_t JOIN_NODE_NONE = -1;

// A hash join whose build side is expected to hold more rows than this sizes a bit filter
// (the large-input flag) of HASH_JOIN_LARGE_FILTER_BLOCKS blocks: the row count from which
// the hash operators find a filter worth its blocks (exec_registry.h).
inline constexpr double HASH_JOIN_LARGE_ROWS = HASH_FILTER_MIN_BUILD_ROWS;
inline constexpr uint32_t HASH_JOIN_LARGE_FILTER_BLOCKS = 32;
// The sizing divisors of both inputs of a hash join.
inline constexpr uint32_t HASH_JOIN_SIZING_DIVISOR = 2;
// The hash table of a group join: its initial size in rows.
inline constexpr uint32_t HASH_TABLE_JOIN_INITIAL_ROWS = 1000;

// Whether join steps build the keyed nodes (hash join, merge join, group join). These nodes
// store rows and hand them on later; the preparation passes (exec/prep_passes.h) bind them
// so that the nodes above read the stored rows. On by default; off, a keyed method is
// joined by the nested loop of its join type over the same predicates (same rows). The
// keyed builders themselves are always available.
extern std::atomic<bool> g_plan_keyed_join_nodes;

struct JoinNodeChoice {
  int32_t code = JOIN_NODE_NONE;
  bool keyed = false;
};

// The node code of a join-method code (JOIN_NODE_NONE for codes outside 1 to 11).
JoinNodeChoice plan_join_node_for_method(int32_t method);
// The unkeyed node of the same join type as a node code.
int32_t plan_join_unkeyed_of(int32_t code);
// The node a member's method gets: a keyed node only with join predicates.
JoinNodeChoice plan_join_choose_node(int32_t method, bool has_join_predicates);
// Whether a node code null-extends rows (left or full outer).
bool plan_join_is_outer(int32_t code);
// The plan kind of the join node a code builds (the hash-table joins: the group join).
int plan_join_node_kind(int32_t code);
// Whether the scan of a table being built may bound its index with `p` (or filter on it):
// not when `p` names tables that hold no row while the scan runs (a later step's
// predicate, or the other side of a keyed join that reads this side once on its own), nor
// when it is the condition of a full join whose side is being built (each side of a full
// join is read whole once: the join node evaluates its condition itself).
bool plan_join_scan_may_use(PredicateNode* p);
// The twelve parameter words of a hash join (join_services.h's JOIN_WORD_*): the memory
// budget, the bit filter when the build side is expected above HASH_JOIN_LARGE_ROWS, the
// build estimate and the two sizing divisors.
void plan_hash_join_words(uint32_t budget, double build_rows, uint32_t* words);
