// The sorted batch iterator. See sorted_batch_iterator.h.
#include "exec/sorted_batch_iterator.h"

#include <new>
#include <utility>

#include "exec/exec_registry.h"
#include "exec/hash_operators.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"
#include "values/type_codes.h"

namespace {

// The flags are the record's second 32-bit word. The reference returned lets callers set and clear
// single bits while leaving the others alone.
uint32_t& flags_of(char* record) { return reinterpret_cast<uint32_t*>(record)[1]; }

}  // namespace

// ---- RowBatch --------------------------------------------------------------------------------

RowBatch::RowBatch(PlanIterator* input, uint32_t key_count, uint32_t capacity)
    : input_(input), capacity_(capacity == 0 ? SORTED_BATCH_CAPACITY : capacity), key_count_(key_count) {}

// buffer_ stays null when init failed early, and release_rows needs both it and unpacked_. The
// rows go first because releasing them still uses the store inside the buffer and the unpacked
// vector.
RowBatch::~RowBatch() {
  if (buffer_ != nullptr) {
    release_rows();
    rowbuf_destroy(buffer_);
  }
  hop_free_value_vector(unpacked_);
  expr_vector_free(row_);
}

// Makes one record per slot up front, so that fill only packs into existing records. After a
// failure part way, count_ is still 0 and the destructor releases no row values.
NodeVector* RowBatch::init(NodeVector* row, void* owner) {
  row_ = vec_copy(row);
  unpacked_ = hop_value_vector(nullptr, row);
  // The buffer is created only when both vectors exist, so the single null check below covers all
  // three allocations.
  if (row_ != nullptr && unpacked_ != nullptr) buffer_ = rowbuf_create(owner, capacity_);
  if (buffer_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  rowstore_init(buffer_->store, buffer_, unpacked_);
  if (!rowstore_build_reference_map(buffer_->store)) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < capacity_; ++i) {
    char* record = rowstore_new_row(buffer_->store, false, false, false);
    if (record == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    *rowbuf_at(buffer_, i) = record;
  }
  return unpacked_;
}

// Empties the batch but keeps its records for reuse. The unpacked vector is set to null first so
// that it does not hold on to values of a record being released.
void RowBatch::release_rows() {
  hop_set_null_vector(unpacked_);
  for (uint32_t i = 0; i < count_; ++i) rowstore_release_row_values(buffer_->store, row_at(i));
  count_ = 0;
  hop_set_null_vector(unpacked_);
}

// With count_ at 0, the next step in either direction finds no row, which makes next_run call
// fill.
void RowBatch::reset(int d) {
  if (buffer_ != nullptr) release_rows();
  count_ = 0;
  input_position_ = d == IT_FORWARD ? -1 : 0;
  cursor_ = -1;
}

// The cursor is clamped to -1 or count_, one place outside the batch, so a later step in the
// opposite direction lands on the edge row again.
int RowBatch::step(int d) {
  cursor_ += d == IT_FORWARD ? 1 : -1;
  if (cursor_ < 0) {
    cursor_ = -1;
    return IT_NO_ROW;
  }
  if (cursor_ >= static_cast<int32_t>(count_)) {
    cursor_ = static_cast<int32_t>(count_);
    return IT_NO_ROW;
  }
  return IT_OK;
}

void RowBatch::load() { rowstore_unpack(buffer_->store, row_at(static_cast<uint32_t>(cursor_)), unpacked_); }

// input_position_ is the input's place counted in rows of the current batch in input order: 0 is
// its earliest row, count_ the row after it, -1 the row before it. This lets a batch read in one
// direction be followed by one read in the other.
int RowBatch::fill(int d) {
  const int delta = d == IT_FORWARD ? 1 : -1;
  if (count_ > 0) {
    const int32_t target = d == IT_FORWARD ? static_cast<int32_t>(count_) : -1;
    // Moves the input past the batch. After a forward fill of 3 rows it stands at 2, so going
    // forward takes one fetch to reach 3, while going backward takes three fetches to reach -1.
    while (input_position_ != target) {
      const int r = it_fetch(input_, d);
      if (r == IT_ERROR) return IT_ERROR;
      if (r == IT_NO_ROW) break;
      input_position_ += delta;
    }
    // The input has no row beyond the batch. The old rows are kept, so a caller that turns round
    // can still step back into them.
    if (input_->state() != IT_STATE_ON_ROW) {
      input_position_ = target;
      return IT_NO_ROW;
    }
    release_rows();
  } else {
    const int r = it_fetch(input_, d);
    if (r != IT_OK && r != IT_ROW_AGAIN) return r;
    input_position_ += delta;
  }
  bool ended = false;
  for (;;) {
    expr_vector_evaluate(row_);
    // Evaluation reports failure only through the pending error. The record at count_ is not yet
    // packed, so release_rows rightly covers just the rows before it.
    if (err_pending()) {
      release_rows();
      return IT_ERROR;
    }
    grp_vector_assign(unpacked_, row_);
    rowstore_pack(buffer_->store, row_at(count_), unpacked_, -1);
    flags_of(row_at(count_)) &= ~(BATCH_NEXT_EQUAL | BATCH_PREV_EQUAL);
    ++count_;
    // A full batch stops without fetching further, leaving the input on the last row taken; the
    // next fill moves it on.
    if (count_ >= capacity_) break;
    const int r = it_fetch(input_, d);
    if (r == IT_ERROR) {
      release_rows();
      return IT_ERROR;
    }
    if (r == IT_NO_ROW) {
      ended = true;
      break;
    }
    input_position_ += delta;
  }
  // For 3 rows read forward this gives 2, or 3 if the input ended; read backward it gives 0, or -1
  // if it ended.
  input_position_ = (d == IT_FORWARD ? static_cast<int32_t>(count_) - 1 : 0) + (ended ? delta : 0);
  cursor_ = d == IT_FORWARD ? -1 : static_cast<int32_t>(count_);
  if (d != IT_FORWARD) {
    // Puts rows read backward into input order. count_ is at least 1 here, so count_ - 1 cannot
    // wrap.
    for (uint32_t i = 0, j = count_ - 1; i < j; ++i, --j) std::swap(*rowbuf_at(buffer_, i), *rowbuf_at(buffer_, j));
  }
  sort();
  return IT_OK;
}

// Compares the first key_count_ columns only, so rows that differ elsewhere count as equal.
int RowBatch::compare(char* a, char* b) { return grp_packed_compare(buffer_->store, row_, a, b, key_count_); }

// Swaps record pointers, not record contents. Ranges of SORTED_BATCH_INSERTION_LIMIT rows or fewer
// are left unsorted for the insertion pass in sort.
void RowBatch::quicksort(int32_t low, int32_t high) {
  while (high - low + 1 > static_cast<int32_t>(SORTED_BATCH_INSERTION_LIMIT)) {
    char* pivot = row_at(static_cast<uint32_t>(high));
    int32_t i = low;
    int32_t j = high - 1;
    for (;;) {
      while (i < high && compare(row_at(static_cast<uint32_t>(i)), pivot) == TYPE_CMP_LESS) ++i;
      while (j > low && compare(row_at(static_cast<uint32_t>(j)), pivot) == TYPE_CMP_GREATER) --j;
      if (i >= j) break;
      std::swap(*rowbuf_at(buffer_, static_cast<uint32_t>(i)), *rowbuf_at(buffer_, static_cast<uint32_t>(j)));
      ++i;
      --j;
    }
    // Puts the pivot in its final place i: nothing before it is greater and nothing after it is
    // less.
    std::swap(*rowbuf_at(buffer_, static_cast<uint32_t>(i)), *rowbuf_at(buffer_, static_cast<uint32_t>(high)));
    quicksort(low, i - 1);
    // Recursion handles the left part and the loop goes on with the right part.
    low = i + 1;
  }
}

void RowBatch::sort() {
  if (count_ < 2) return;
  quicksort(0, static_cast<int32_t>(count_) - 1);
  // One insertion pass over the whole batch finishes the small ranges. Rows move only short
  // distances, since quicksort has already ordered the ranges among themselves.
  for (uint32_t i = 1; i < count_; ++i) {
    char* r = row_at(i);
    uint32_t j = i;
    while (j > 0 && compare(row_at(j - 1), r) == TYPE_CMP_GREATER) {
      *rowbuf_at(buffer_, j) = row_at(j - 1);
      --j;
    }
    *rowbuf_at(buffer_, j) = r;
  }
}

// Needs a sorted batch, as only neighbours are compared. Keys 1, 1, 2 give the first row
// BATCH_NEXT_EQUAL, the second BATCH_PREV_EQUAL and the third neither.
void RowBatch::mark_runs() {
  for (uint32_t i = 0; i < count_; ++i) flags_of(row_at(i)) &= ~(BATCH_NEXT_EQUAL | BATCH_PREV_EQUAL);
  for (uint32_t i = 1; i < count_; ++i) {
    if (compare(row_at(i - 1), row_at(i)) != TYPE_CMP_EQUAL) continue;
    flags_of(row_at(i - 1)) |= BATCH_NEXT_EQUAL;
    flags_of(row_at(i)) |= BATCH_PREV_EQUAL;
  }
}

// ---- SortedBatchIterator ---------------------------------------------------------------------

SortedBatchIterator::SortedBatchIterator(const SortedBatchShape* shape)
    : UnaryIterator(shape), batch_(input(), shape->key_count, shape->capacity) {}

// The output row is batch_'s unpacked vector, which is freed right after this body, so the base
// class must not keep the pointer.
SortedBatchIterator::~SortedBatchIterator() { set_output_row(nullptr); }

NodeVector* SortedBatchIterator::bind_output(NodeVector* row, int* flag) {
  *flag = 1;
  NodeVector* out = batch_.init(row, this);
  if (out != nullptr) set_output_row(out);
  return out;
}

int SortedBatchIterator::do_open(int d) {
  batch_.reset(d);
  return it_open(input(), d);
}

int SortedBatchIterator::do_rewind(int d) {
  batch_.reset(d);
  return it_rewind(input(), d);
}

// Buffered rows are not released here; the next open or rewind, or the destructor, does that.
int SortedBatchIterator::do_close() { return it_close(input()); }

int SortedBatchIterator::do_next(int d) {
  if (batch_.count() == 0) return IT_NO_ROW;
  const uint32_t s = state();
  if (s == IT_STATE_BEFORE_FIRST || s == IT_STATE_AFTER_LAST) {
    // next_run or an earlier fetch has already put the cursor on the run's edge row, so it is
    // loaded without a step.
    if (batch_.cursor() < 0 || batch_.cursor() >= static_cast<int32_t>(batch_.count())) return IT_NO_ROW;
    batch_.load();
    return IT_OK;
  }
  if (s != IT_STATE_ON_ROW) return IT_ERROR;
  const uint32_t bit = d == IT_FORWARD ? BATCH_NEXT_EQUAL : BATCH_PREV_EQUAL;
  // At the run's end the cursor stays on its last row in d, which lets run_start walk back from
  // there.
  if ((row_flags(batch_.row_at(static_cast<uint32_t>(batch_.cursor()))) & bit) == 0) return IT_NO_ROW;
  const int r = batch_.step(d);
  if (r == IT_OK) batch_.load();
  return r;
}

int SortedBatchIterator::do_refetch(int) { return state() == IT_STATE_ON_ROW ? IT_OK : IT_NO_ROW; }

// Rows of the current run that were not fetched are skipped first, because the step below assumes
// the cursor is on the run's last row in d.
int SortedBatchIterator::next_run(int d) {
  const uint32_t past = d == IT_FORWARD ? IT_STATE_AFTER_LAST : IT_STATE_BEFORE_FIRST;
  if (state() != past) {
    for (;;) {
      const int r = it_fetch(this, d);
      if (r == IT_ERROR) return IT_ERROR;
      if (r == IT_NO_ROW) break;
    }
  }
  int r = batch_.step(d);
  if (r == IT_NO_ROW) {
    r = batch_.fill(d);
    if (r == IT_OK) {
      batch_.mark_runs();
      r = batch_.step(d);
    }
  }
  if (r == IT_ERROR) return IT_ERROR;
  // Being outside the run on its near side makes the next fetch in d load the cursor's row instead
  // of stepping past it.
  set_state(d == IT_FORWARD ? IT_STATE_BEFORE_FIRST : IT_STATE_AFTER_LAST);
  return r;
}

// Fetches against d until the run ends, leaving the cursor on its first row in d. The batch is not
// refilled, so the input is not touched.
int SortedBatchIterator::run_start(int d) {
  const int back = d == IT_FORWARD ? IT_BACKWARD : IT_FORWARD;
  for (;;) {
    const int r = it_fetch(this, back);
    if (r == IT_ERROR) return IT_ERROR;
    if (r == IT_NO_ROW) return IT_OK;
  }
}

SortedBatchIterator* it_new_sorted_batch(const SortedBatchShape* shape) {
  const void* near = shape->owner != nullptr ? shape->owner->heap_owner() : nullptr;
  void* block = plan_alloc(sizeof(SortedBatchIterator), near, plan_kind_heap_tag(PLAN_KIND_SORTED_BATCH));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) SortedBatchIterator(shape);
}
