// The hash operators: duplicate elimination (HashDistinct) and grouping with accumulated
// aggregates (HashGrouping) over a node's input, using the in-memory row hash table while
// memory lasts and spilling the rest, by hash, into eleven partitions kept in work tables.
// Partitions are processed one by one the same way, newest first, each with the next salt,
// down to partition level 9. The result rows go into the owning node's output work table,
// which the node then scans.
//
// When hashing cannot make progress (20 rows or fewer fit in memory, or the levels are used
// up) the operator gives up: run answers IT_ERROR with the overflow flag set and the node
// redoes the work in a keyed work table. Any other failure (input, storage, a cancel, a
// memory monitor that refuses at the start of a build) answers IT_ERROR without the flag.
//
// Why the split is correct: a key hashes alike at every salt, so all rows of a key reach
// the same partition at every level; a key that is in memory when memory fills keeps all
// its later rows in memory (routing looks the key up first), so each key's rows are
// complete in exactly one place.
//
// Memory: every build takes a private engine heap (HEAP_PAGE_PRIVATE, charged to the task)
// that holds the table, its blocks and its rows, and is destroyed whole at the build's end.
//
// The hash join (hash_join.h) shares the base class, the partition sides and the rules.
//
// Thread-safety: an operator lives on the stack of the node's first fetch, on the one task
// that runs the statement.
#pragma once

#include <cstdint>

#include "exec/aggregates.h"
#include "exec/row_hash_table.h"
#include "exec/work_table.h"

class PlanIterator;
class MemoryMonitor;
class EngineHeap;
struct Connection;
struct Database;
struct NodeVector;
struct TableInstance;

// Partitions per level, and the deepest level a partition may have.
inline constexpr uint32_t HASH_PARTITIONS = 11;
inline constexpr uint32_t HASH_LEVEL_LIMIT = 10;  // a partition of level 10 is never made
// Rows that must be in memory before spilling is worth it: with fewer the partitions would
// each hold about as much as memory does, and splitting would not make progress.
inline constexpr uint32_t HASH_MIN_ROWS_TO_SPILL = 20;

// The parameter block the plan builder stores in the owning node. The grouping and
// distinct operators read the first three fields, the join all of them.
struct HashParams {
  int32_t pass_flag = 1;
  uint32_t page_limit = 1000000000u;  // HASH_PAGE_LIMIT_DEFAULT (exec_registry.h)
  double row_estimate = 0;
  // Join only.
  int32_t filter_flag = 0;      // use the bit filter
  uint32_t filter_blocks = 0;   // its size in database blocks
  double divisor[2] = {1, 1};   // per input: the divisor of the sizing when it builds
  double filter_rows = 0;       // the expected rows of the sizing
};

// One side of a partition: a work table with one column per hashed value, its instance,
// its column nodes (not registered), the salt its rows were hashed with, its rows.
struct HashPartitionSide {
  WorkTable* table = nullptr;
  TableInstance* instance = nullptr;
  NodeVector* columns = nullptr;
  uint32_t level = 0;
  uint32_t rows = 0;
  // The table's append run while its pass writes it (the last page stays pinned between
  // rows); ended when the partition is collected, before anything reads it. A side is
  // never moved while the run is open (it lives in its partition record).
  RowAppendRun append;
};
// Makes the side's work table over `vector` for the node's statement (counter 62); false
// with the error recorded (whatever was made is freed).
bool hpart_side_init(HashPartitionSide* side, PlanIterator* node, NodeVector* vector, uint32_t level);
// Frees column nodes, instance and work table (every page of the temporary file it took).
void hpart_side_free(HashPartitionSide* side);
// Writes the vector's values as a row of the side (counts it; counter 63).
bool hpart_side_write(HashPartitionSide* side, NodeVector* vector);
// Ends the side's append run: no more rows come, the table may be read.
void hpart_side_end_writes(HashPartitionSide* side);

struct HashPartition {
  HashPartitionSide side;
  HashPartition* next = nullptr;
};

// A vector of NULL value nodes typed as the entries of `like` (null entries stay null), in
// `heap` (null: the task heap); null when memory ran out. hop_free_value_vector releases
// the values the nodes own and frees vector and nodes.
NodeVector* hop_value_vector(void* heap, NodeVector* like);
void hop_free_value_vector(NodeVector* v);
// Makes value nodes NULL and current: a value node must stay evaluated, since evaluating
// it again would clear its NULL flag and leave whatever its slot held.
void hop_set_null(ExprNode* node);
void hop_set_null_vector(NodeVector* v);

// Counters 62 (partitions), 63 (partition rows), 64 (bit-filter rejections) of the running
// task's connection and database.
void hop_count(int counter);

class HashOperator {
 public:
  HashOperator(PlanIterator* node, const HashParams* params);
  virtual ~HashOperator();
  HashOperator(const HashOperator&) = delete;
  HashOperator& operator=(const HashOperator&) = delete;

  // 0: moves the newly filled partitions to the pending list.
  virtual void collect_partitions() = 0;
  // 1: begins a build over a vector; false on failure.
  virtual bool begin(NodeVector* vector) = 0;
  // 2: finishes a build (release: drop the stored rows' values).
  virtual void finish(bool release) = 0;
  // 3: adds the current row in memory: 0 when memory is full, 1 done, 3 failure.
  virtual int add_row(NodeVector* vector, HashProbe* probe) = 0;
  // 4: routes a row that cannot be added in memory: 1 done, 3 failure.
  virtual int spill(NodeVector* vector, HashProbe* probe) = 0;

  // The private heap reached the page limit, or the statement's memory monitor says stop.
  bool memory_full();
  // Begins a build over V: private heap, row vector, table. False (no overflow) when the
  // monitor already says stop or memory ran out.
  bool begin_build(NodeVector* vector);
  // Collects partitions, drops the stored values when asked, frees table, row vector, heap.
  void end_build(bool release);
  // A new record (one link slot when asked) holding the vector's values.
  char* store_row(NodeVector* vector, bool link);

  bool overflow() const { return overflow_ != 0; }
  uint32_t bucket_count() const { return bucket_count_; }
  uint32_t key_count() const { return key_count_; }
  RowHashTable* table() { return &table_; }
  EngineHeap* heap() const { return heap_; }
  PlanIterator* node() const { return node_; }
  NodeVector* row_vector() const { return row_vector_; }

  // The bucket count for a row estimate under a block size (the search of the threshold
  // table, exec_registry.h).
  static uint32_t choose_bucket_count(double row_estimate, uint32_t block_size);

 protected:
  Connection* connection_ = nullptr;
  PlanIterator* node_ = nullptr;
  MemoryMonitor* monitor_ = nullptr;
  int32_t pass_flag_ = 1;
  uint32_t page_limit_ = 0;
  double row_estimate_ = 0;
  uint32_t bucket_count_ = 1;
  WorkTable* out_table_ = nullptr;
  TableInstance* out_instance_ = nullptr;
  NodeVector* row_vector_ = nullptr;
  RowHashTable table_{};
  EngineHeap* heap_ = nullptr;
  uint32_t key_count_ = 0;
  int32_t overflow_ = 0;
  // The monitor is asked again only when the private heap grew since its last answer.
  uint32_t monitor_pages_ = UINT32_MAX;
  bool monitor_stop_ = false;

  friend bool hop_cannot_spill(HashOperator* op, uint32_t level);
};

// Whether spilling into partitions of `level` is refused: 20 rows or fewer in the table, or
// the level limit reached. A refusal sets the overflow flag.
bool hop_cannot_spill(HashOperator* op, uint32_t level);
// The cancel check between partition rows: at every row when the connection's option 90
// is 1, else when the instance crossed a page (the flag is cleared). True when a cancel is
// pending (error 293 recorded).
bool hop_check_cancel(TableInstance* instance);

class HashSpillOperator : public HashOperator {
 public:
  HashSpillOperator(PlanIterator* node, const HashParams* params) : HashOperator(node, params) {}
  ~HashSpillOperator() override;

  void collect_partitions() override;
  // IT_OK when every result row is in the output work table, IT_ERROR on failure (see
  // overflow()).
  int run();
  int first_pass();
  // Processes the pending partitions (and those they make) until none is left.
  int run_pending();
  int partition_pass(HashPartition* partition);
  // Writes the vector's values to the partition of the probe's bucket (made on first use).
  bool spill_row(HashProbe* probe, NodeVector* vector);
  uint32_t pending_count() const;

 protected:
  HashPartition* slots_[HASH_PARTITIONS] = {};
  HashPartition* pending_ = nullptr;
  NodeVector* hashed_ = nullptr;
  PlanIterator* input_ = nullptr;

 private:
  void free_partition(HashPartition* p);
};

// What a distinct or grouping node hands to its operator.
struct HashNodeParts {
  PlanIterator* input = nullptr;       // the node's input
  NodeVector* row = nullptr;           // the node's row vector (the input's row)
  WorkTable* out_table = nullptr;      // the node's output work table
  TableInstance* out_instance = nullptr;
  uint32_t key_count = 0;              // grouping: the grouping columns
  bool null_warning = false;           // grouping: warning 482 for NULL arguments
};

class HashDistinct final : public HashSpillOperator {
 public:
  HashDistinct(PlanIterator* node, const HashParams* params, const HashNodeParts* parts);
  bool begin(NodeVector* vector) override { return begin_build(vector); }
  void finish(bool release) override { end_build(release); }
  int add_row(NodeVector* vector, HashProbe* probe) override;
  int spill(NodeVector* vector, HashProbe* probe) override;
};

class HashGrouping final : public HashSpillOperator {
 public:
  HashGrouping(PlanIterator* node, const HashParams* params, const HashNodeParts* parts);
  ~HashGrouping() override;
  bool begin(NodeVector* vector) override;
  void finish(bool release) override;
  int add_row(NodeVector* vector, HashProbe* probe) override;
  int spill(NodeVector* vector, HashProbe* probe) override;
  // False when memory ran out building the hashed vector.
  bool ready() const { return hashed_ != nullptr; }

 private:
  NodeVector* node_row_ = nullptr;   // grouping columns, then the aggregate expressions
  AggregateSet aggregates_{};
  bool aggregates_built_ = false;
  bool null_warning_ = false;
};
