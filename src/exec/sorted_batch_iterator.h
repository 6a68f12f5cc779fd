// The sorted batch iterator (kind 50): one input of the merge-style two-input nodes, which
// take its rows run by run, a run being the rows with equal keys. It reads its input in
// batches of up to `capacity` rows, keeps each batch as packed rows (RowBatch, kind 60),
// sorts the batch on the key columns (NULL lowest, equal to NULL) and marks the runs of
// equal keys; next_run moves to the first row of the next run (reading and sorting the
// next batch when the current one is used up), the ordinary fetch returns the rows of the
// current run, and run_start goes back to the start of the run so it can be read again.
// A run never extends across two batches: equal keys split by a batch boundary come as
// two runs. The sort is not stable.
//
// Memory: the row records are made once, when the output is bound, and reused for every
// batch; filling a batch allocates nothing. Values a record holds by reference are
// released before the record is reused, at reset and at the end.
//
// Thread-safety: a plan runs on its statement's task only.
#pragma once

#include <cstdint>

#include "exec/row_store.h"
#include "values/plan_iterator.h"

// Record flag bits of a buffered row (the flags word's low bits, below the link flags).
inline constexpr uint32_t BATCH_NEXT_EQUAL = 0x1;  // the next row of the batch has equal keys
inline constexpr uint32_t BATCH_PREV_EQUAL = 0x2;  // the previous row has equal keys

class RowBatch final : public PlanElement {
 public:
  RowBatch(PlanIterator* input, uint32_t key_count, uint32_t capacity);
  ~RowBatch() override;
  int kind() const override { return PLAN_KIND_ROW_BATCH; }
  int is_kind(int k) const override { return k == PLAN_KIND_ROW_BATCH ? 1 : 0; }

  // Binds the buffered vector: the unpacked vector, the row buffer and its records (near
  // `owner`). Null (error recorded) when memory ran out; else the unpacked vector.
  NodeVector* init(NodeVector* row, void* owner);
  // Releases the buffered rows; the input position for a run in direction d.
  void reset(int direction);
  // Reads, reverses (backward) and sorts the next batch in direction d: IT_OK, IT_NO_ROW
  // (the input is used up), IT_ERROR.
  int fill(int direction);
  int step(int direction);
  void load();
  void mark_runs();
  void sort();

  uint32_t count() const { return count_; }
  int32_t cursor() const { return cursor_; }
  uint32_t capacity() const { return capacity_; }
  char* row_at(uint32_t i) { return *rowbuf_at(buffer_, i); }
  NodeVector* unpacked() const { return unpacked_; }

 private:
  void release_rows();
  int compare(char* a, char* b);
  void quicksort(int32_t low, int32_t high);
  RowBuffer* buffer_ = nullptr;
  PlanIterator* input_;
  NodeVector* row_ = nullptr;
  NodeVector* unpacked_ = nullptr;
  uint32_t capacity_;
  uint32_t count_ = 0;
  int32_t input_position_ = -1;
  int32_t cursor_ = -1;
  uint32_t key_count_;
};

struct SortedBatchShape : NodeSpec {
  uint32_t key_count = 0;     // word 4
  uint32_t capacity = 1000;   // word 5 (SORTED_BATCH_CAPACITY)
};

class SortedBatchIterator final : public UnaryIterator {
 public:
  explicit SortedBatchIterator(const SortedBatchShape* shape);
  ~SortedBatchIterator() override;
  int kind() const override { return PLAN_KIND_SORTED_BATCH; }
  int is_kind(int k) const override { return k == PLAN_KIND_SORTED_BATCH ? 1 : UnaryIterator::is_kind(k); }
  intptr_t accept(PlanVisitor* visitor) override { return visitor->visit_operator(this, kind()); }
  NodeVector* bind_output(NodeVector* row, int* flag) override;
  int do_open(int direction) override;
  int do_rewind(int direction) override;
  int do_next(int direction) override;
  int do_refetch(int direction) override;
  int do_close() override;

  // To the first row of the next run in direction d: IT_OK, IT_NO_ROW (no further run),
  // IT_ERROR. The next fetch in d returns the run's first row.
  int next_run(int direction);
  // Back before the first row (in d) of the current run: IT_OK or IT_ERROR.
  int run_start(int direction);
  RowBatch* batch() { return &batch_; }

 private:
  RowBatch batch_;
};

SortedBatchIterator* it_new_sorted_batch(const SortedBatchShape* shape);
