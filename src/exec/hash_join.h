// The materialising joins' two operators: HashJoin builds a row hash table from one input
// (the build side) and probes it with each row of the other (the probe side), writing one
// output row per matching pair and, for an outer join, one row with NULLs for the build
// side for every probe row without a match. When memory fills, both inputs are split by
// hash into 11 partition pairs kept in work tables, joined pair by pair (recursively, the
// smaller side of each pair building; an outer join keeps its configured side). IndexJoin
// copies the build side into a work table with an index on the join key and scans that
// index for each probe row: the fallback when the hash join gives up (overflow), and the
// alternative the test option selects on every Nth run.
//
// Keys: the first key_count entries of both row vectors, compared pairwise. A NULL key
// never matches, in either operator (the index join checks the probe key before it scans,
// since the index holds NULL equal to NULL): both give the same rows.
//
// The output: the node's output template is a vector whose entries are nodes of input A's
// and input B's row vectors; each pass maps them onto the rows it has (the unpacked build
// row, a partition's column nodes) and writes the mapped values as a row of the node's
// output work table. The node empties that table before it falls back.
//
// Thread-safety: an operator lives on the stack of the node's first fetch, on its task.
#pragma once

#include <cstdint>

#include "exec/hash_operators.h"

struct ChunkBuffer;
class IndexScanIterator;
class IndexDef;

// What the join node hands to its operator besides the inputs: its output work table, the
// instance it is written through, and the output template.
struct HashJoinOutput {
  WorkTable* table = nullptr;
  TableInstance* instance = nullptr;
  NodeVector* output_template = nullptr;
};

// Entries per bucket at which a join's table grows (to about half that load).
inline constexpr uint32_t HASH_JOIN_GROW_LOAD = 2;

struct HashPartitionPair {
  HashPartitionSide a;  // rows of input A
  HashPartitionSide b;  // rows of input B
  HashPartitionPair* next = nullptr;
};

// A bit per build key of one pass, chosen by the folded hash (mixed, then reduced to the
// filter's range).
struct BitFilter {
  PlanIterator* node = nullptr;
  ChunkBuffer* bits = nullptr;  // null: no filter this pass
  uint32_t max_bits = 0;
  uint32_t bit_count = 0;

  // No bits yet; the maximum is the smaller of blocks x block size x 8 and 32 x the 32-bit
  // words a chunked array can hold.
  void init(PlanIterator* owner, uint32_t blocks);
  // Sizes the filter for a pass: ratio = max(rows / divisor, minimum); bits = min(ratio x
  // factor, maximum); made (all clear) only when bits >= 2 x ratio.
  void size(double rows, double divisor);
  void free();
  void set(uint32_t folded);
  bool test(uint32_t folded) const;
};

class HashJoin final : public HashOperator {
 public:
  HashJoin(PlanIterator* node, const HashParams* params, PlanIterator* input_a, PlanIterator* input_b,
           NodeVector* vector_a, NodeVector* vector_b, bool a_builds, bool outer, uint32_t key_count,
           const HashJoinOutput* output);
  ~HashJoin() override;

  // IT_OK (output complete), IT_NO_ROW (no output: an input was empty) or IT_ERROR
  // (overflow() tells a give-up).
  int run();
  int first_pass();
  int pair_pass(HashPartitionPair* pair);
  // Inserts the build row in memory (a NULL key drops it): false on failure.
  bool build_row(NodeVector* build, HashProbe* probe);
  // Makes the 11 pairs of `level` and moves every row held in memory to their build sides.
  bool spill_all(uint32_t level);
  bool probe_memory(NodeVector* probe_vector, HashProbe* probe);
  bool probe_partitions(NodeVector* probe_vector, HashProbe* probe);
  void collect_pairs();

  // Virtual 0 is collect_pairs; the join calls its passes directly.
  void collect_partitions() override { collect_pairs(); }
  bool begin(NodeVector* vector) override { return begin_build(vector); }
  void finish(bool release) override { end_build(release); }
  int add_row(NodeVector*, HashProbe*) override { return 3; }
  int spill(NodeVector*, HashProbe*) override { return 3; }

  const BitFilter& filter() const { return filter_; }

 private:
  // Routes a build row to its pair's build side after a spill (NULL keys dropped).
  bool route_build(NodeVector* build, HashProbe* probe);
  bool write_output();
  bool write_unmatched();
  bool make_output(NodeVector* a_rows, NodeVector* b_rows);
  void free_pair(HashPartitionPair* p);
  bool key_has_null(NodeVector* v);
  void end_pass();
  // A pass's table starts with the bucket count of the estimate and grows as its entries
  // outnumber the buckets HASH_JOIN_GROW_LOAD times (the estimate can be far off).
  void start_table();
  void grow_table(uint32_t salt);
  // After an in-memory build: the bit filter made again for the keys the table holds.
  void refit_filter();

  HashPartitionPair* pairs_[HASH_PARTITIONS] = {};
  HashPartitionPair* pending_ = nullptr;
  PlanIterator* input_a_;
  PlanIterator* input_b_;
  NodeVector* vector_a_;
  NodeVector* vector_b_;
  NodeVector* output_template_ = nullptr;
  NodeVector* output_ = nullptr;
  NodeVector* build_nulls_ = nullptr;  // the build-side nodes that the output reads (outer)
  BitFilter filter_{};
  int32_t filter_flag_ = 0;
  double divisor_[2] = {1, 1};
  double filter_rows_ = 0;
  NodeVector* spill_a_ = nullptr;
  NodeVector* spill_b_ = nullptr;
  NodeVector* build_vector_ = nullptr;
  NodeVector* probe_vector_ = nullptr;
  int32_t a_builds_;
  int32_t configured_a_builds_;
  int32_t outer_;
  bool spilled_ = false;
  uint32_t level_ = 0;  // the level of the pairs a spill of this pass makes
  uint32_t entries_ = 0;  // distinct keys of the pass's table
  uint32_t grow_at_ = 0;
};

class IndexJoin {
 public:
  IndexJoin(HashJoin* join, PlanIterator* node, uint32_t key_count, const HashJoinOutput* output, bool outer,
            PlanIterator* probe_input, NodeVector* probe_vector, PlanIterator* build_input, NodeVector* build_vector);
  ~IndexJoin();
  IndexJoin(const IndexJoin&) = delete;
  IndexJoin& operator=(const IndexJoin&) = delete;
  // IT_OK or IT_ERROR.
  int run();

 private:
  bool ready_ = false;
  PlanIterator* node_;
  uint32_t key_count_;
  WorkTable* out_table_;
  TableInstance* out_instance_;
  NodeVector* output_ = nullptr;
  bool outer_;
  PlanIterator* probe_input_;
  NodeVector* probe_vector_;
  PlanIterator* build_input_;
  NodeVector* build_vector_;
  WorkTable table_{};
  TableInstance* instance_ = nullptr;       // writes the build rows
  TableInstance* scan_instance_ = nullptr;  // until the index scan takes it
  NodeVector* columns_ = nullptr;           // the scan's column-reference nodes
  IndexDef* index_ = nullptr;
  NodeVector* null_row_ = nullptr;
  NodeVector* null_output_ = nullptr;
  IndexScanIterator* scan_ = nullptr;
};
