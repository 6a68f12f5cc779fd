// The sorted row source of index builds.
#include "access/index_row_source.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "access/row_fix_internal.h"
#include "access/row_page.h"
#include "access/table_storage_ops.h"
#include "access/trie_index.h"
#include "cache/cache_sizing.h"
#include "cache/page_header.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// The id of a temporary definition: spill tables belong to no table of the catalog.
constexpr uint32_t SPILL_TABLE_ID = 0xFFFFFFFFu;
// Heap bytes a node's value may take beside the node (a short string's buffer with its
// record; longer values are references to their chains).
constexpr uint64_t VALUE_ROOM_BYTES = 512;

constexpr uint64_t node_block_bytes() { return (sizeof(ExprNode) + 4 + 7) & ~uint64_t{7}; }

inline uint64_t pack_row_id(uint32_t page, uint8_t slot) { return uint64_t{page} << 8 | slot; }

void release_node(ExprNode* n) {
  if (n == nullptr) return;
  if (!(n->flags & EXPR_NULL)) n->type.descriptor->release_value(n);
  std::memset(static_cast<void*>(&n->value), 0, sizeof(n->value));
  n->flags = EXPR_NULL;
}

ExprNode* new_node(void* heap, const RowColumn& col) {
  auto* n = static_cast<ExprNode*>(heap_alloc(heap, EXPR_NODE_HEAP_TAG, sizeof(ExprNode)));
  if (n == nullptr) return nullptr;
  std::memset(static_cast<void*>(n), 0, sizeof(ExprNode));
  n->type.descriptor = col.type;
  n->type.param = col.param;
  n->flags = EXPR_NULL;
  return n;
}

// The failure of a row-layer step that left the task's error (or none: out of memory).
uint32_t step_failure() {
  if (err_pending()) return err_current_number() != ERR_SUCCESS ? err_current_number() : uint32_t(ERR_TEXT_GENERATION);
  err_set(ERR_OUT_OF_MEMORY);
  return ERR_OUT_OF_MEMORY;
}

}  // namespace

// A reader of one spilled run: the live slots of its current page, and two row buffers
// (key values, then the row id) used in turn.
struct TableIndexRowSource::RunReader {
  const SpillRun* run = nullptr;
  bool started = false;
  uint32_t page = 0;
  uint32_t next_page = 0;
  uint16_t count = 0;
  uint16_t at = 0;
  uint8_t slots[256] = {};
  ExprNode* rows[2][BTREE_MAX_KEY_COLUMNS + 1] = {};
  uint32_t current = 0;
  uint64_t id = 0;
};

TableIndexRowSource::TableIndexRowSource(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout,
                                         const IndexSortLimits& limits)
    : index_(index), storage_(storage), layout_(layout), limits_(limits) {
  if (limits_.fan_in < 2) limits_.fan_in = 2;
}

TableIndexRowSource::~TableIndexRowSource() { close(); }

void TableIndexRowSource::end_batch() {
  for (ExprNode* n : nodes_) release_node(n);
  nodes_.clear();
  ids_.clear();
  order_.clear();
  at_ = 0;
  heap_destroy(&batch_heap_);
}

void TableIndexRowSource::close_readers() {
  for (RunReader* r : readers_) {
    for (auto& buffer : r->rows) {
      for (uint32_t c = 0; c <= key_count_; ++c) {
        if (buffer[c] == nullptr) continue;
        release_node(buffer[c]);
        heap_free(buffer[c]);
      }
    }
    delete r;
  }
  readers_.clear();
  heap_.clear();
}

void TableIndexRowSource::close() {
  end_batch();
  std::vector<ExprNode*>().swap(nodes_);
  std::vector<uint64_t>().swap(ids_);
  std::vector<uint32_t>().swap(order_);
  close_readers();
  heap_destroy(&merge_heap_);
  for (SpillRun& r : runs_) drop_spill(&r);
  runs_.clear();
  merging_ = false;
  delivered_ = false;
}

uint32_t TableIndexRowSource::fail(uint32_t status) {
  failure_ = status;
  return status;
}

// ---- the batch ---------------------------------------------------------------------------

uint32_t TableIndexRowSource::start_batch() {
  batch_heap_ = heap_create_shared(HEAP_PAGE_PRIVATE, thr_current_task());
  if (batch_heap_ == nullptr) return step_failure();
  // The rows the budget could hold at the least a row takes: the arrays never grow past
  // that, and what they hold is charged to the budget with the heap's pages.
  const uint64_t budget = uint64_t(budget_pages_) * g_heap_page_size;
  const uint64_t per_row = key_count_ * (sizeof(ExprNode*) + node_block_bytes()) + sizeof(uint64_t) + sizeof(uint32_t);
  row_cap_ = std::max<uint64_t>(1, budget / per_row);
  row_room_bytes_ = key_count_ * (node_block_bytes() + VALUE_ROOM_BYTES) + g_heap_page_size;
  heap_limit_bytes_ = budget;
  return ERR_SUCCESS;
}

namespace {
uint64_t array_bytes(size_t rows, uint32_t keys) {
  return uint64_t(rows) * (keys * sizeof(ExprNode*) + sizeof(uint64_t) + sizeof(uint32_t));
}
}  // namespace

uint32_t TableIndexRowSource::note_batch_pages() {
  const uint64_t page = g_heap_page_size;
  const uint64_t arrays = array_bytes(ids_.capacity(), key_count_);
  const uint32_t pages = heap_page_count(batch_heap_) + uint32_t((arrays + page - 1) / page);
  peak_pages_ = std::max(peak_pages_, pages);
  return pages;
}

// Whether the batch must be written before another row joins it: the heap's pages, the
// room one more row may take and the arrays (at the size the next row would grow them to)
// must stay within the budget. A batch always takes its first row.
bool TableIndexRowSource::batch_full() const {
  if (ids_.empty()) return false;
  size_t capacity = ids_.capacity();
  if (ids_.size() == capacity) {
    if (capacity >= row_cap_) return true;
    capacity = std::min<size_t>(row_cap_, std::max<size_t>(64, capacity * 2));
  }
  const uint64_t used = uint64_t(heap_page_count(batch_heap_)) * g_heap_page_size + row_room_bytes_ +
                        array_bytes(capacity, key_count_);
  return used > heap_limit_bytes_;
}

int TableIndexRowSource::compare_rows(ExprNode* const* a, uint64_t a_id, ExprNode* const* b, uint64_t b_id) const {
  for (uint32_t c = 0; c < key_count_; ++c) {
    const ExprNode* x = a[c];
    const ExprNode* y = b[c];
    const bool xn = (x->flags & EXPR_NULL) != 0, yn = (y->flags & EXPR_NULL) != 0;
    const bool asc = index_->columns[c].ascending;
    if (xn || yn) {
      if (xn && yn) continue;
      // NULL first, or last in a descending column of a database that orders NULL so.
      const bool null_last = index_->null_ordered && !asc;
      return xn != null_last ? -1 : 1;
    }
    const int r = x->type.descriptor->compare(&x->value, &y->value);
    if (r == TYPE_CMP_EQUAL) continue;
    return (r == TYPE_CMP_LESS) == asc ? -1 : 1;
  }
  return a_id < b_id ? -1 : (a_id > b_id ? 1 : 0);
}

void TableIndexRowSource::sort_batch() {
  order_.resize(ids_.size());
  std::iota(order_.begin(), order_.end(), 0u);
  const uint32_t k = key_count_;
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return compare_rows(nodes_.data() + size_t(a) * k, ids_[a], nodes_.data() + size_t(b) * k, ids_[b]) < 0;
  });
  at_ = 0;
}

uint32_t TableIndexRowSource::read_table() {
  std::vector<ExprNode*> dest(layout_->column_count, nullptr);
  uint32_t status = start_batch();
  if (status != ERR_SUCCESS) return status;
  uint32_t page;
  {
    QueueLockGuard g(&storage_->lock);
    page = storage_->primary.first;
  }
  uint8_t live[256];
  for (uint32_t hops = 0; page != 0 && hops < (1u << 28); ++hops) {
    uint32_t live_count = 0;
    uint32_t next;
    {
      // The chain's links come from the file: a damaged page ends the build with 292.
      PageReadGuard g = rowfix_read_linked(storage_->db, page);
      if (!g) return rowfix_report_damaged(storage_->db, layout_, page);
      const uint8_t* data = g.data();
      const uint32_t n = std::min<uint32_t>(rowpg_slot_count(data), 256);
      for (uint32_t s = 0; s < n; ++s) {
        if (rowpg_slot_offset(data, s) == 0) continue;
        const uint8_t* p = rowfix_piece_at(data, s);
        if (!piece_has(p, PIECE_CONTINUATION | PIECE_HIDDEN | PIECE_DELETED)) live[live_count++] = uint8_t(s);
      }
      next = page_next(data);
    }
    for (uint32_t i = 0; i < live_count; ++i) {
      if (sched_yield(1) != 0) return ERR_INTERRUPTED;
      if (batch_full()) {
        sort_batch();
        status = write_batch();
        end_batch();
        if (status == ERR_SUCCESS) status = collapse_runs();
        if (status != ERR_SUCCESS) return status;
        status = start_batch();
        if (status != ERR_SUCCESS) return status;
      }
      if (ids_.size() == ids_.capacity()) {
        const size_t grown = std::min<size_t>(row_cap_, std::max<size_t>(64, ids_.capacity() * 2));
        ids_.reserve(grown);
        nodes_.reserve(grown * key_count_);
      }
      for (uint32_t c = 0; c < key_count_; ++c) {
        ExprNode* n = new_node(batch_heap_, layout_->columns[columns_[c]]);
        if (n == nullptr) return step_failure();
        nodes_.push_back(n);
        dest[columns_[c]] = n;
      }
      RowLocator l;
      l.page = page;
      l.slot = live[i];
      const uint32_t read = rowpg_read_row(&l, storage_, layout_, dest.data());
      for (uint32_t c = 0; c < key_count_; ++c) dest[columns_[c]] = nullptr;
      if (read != 0) return read;
      ids_.push_back(pack_row_id(page, live[i]));
      ++rows_;
      note_batch_pages();
    }
    page = next;
  }
  return ERR_SUCCESS;
}

// ---- spilled runs -------------------------------------------------------------------------

uint32_t TableIndexRowSource::new_spill(SpillRun* run) {
  *run = SpillRun{};
  // The run's table object lives in the C run-time heap: a long build keeps many runs, and
  // their objects must not take the cache pages the sort's budget counts on.
  run->table = new TableStorage();
  run->table->attach_database(storage_->db);
  run->table->primary.page_count = 0;
  run->table->overflow.page_count = 0;
  // Rows are only appended and read once: pages fill to the end.
  run->table->set_reserve(0);
  return ERR_SUCCESS;
}

void TableIndexRowSource::drop_spill(SpillRun* run) {
  if (run->table == nullptr) return;
  (void)tstore_clear(run->table, &spill_layout_, nullptr, 0, true);
  delete run->table;
  *run = SpillRun{};
}

// Writes the sorted batch as a new run. The run joins the list before its first row, so
// that a failure leaves it to close().
uint32_t TableIndexRowSource::write_batch() {
  runs_.emplace_back();
  SpillRun* run = &runs_.back();
  uint32_t status = new_spill(run);
  if (status != ERR_SUCCESS) return status;
  ++runs_written_;
  ExprNode id{};
  id.type.descriptor = spill_columns_[key_count_].type;
  ExprNode* values[BTREE_MAX_KEY_COLUMNS + 1];
  values[key_count_] = &id;
  RowAppendRun append;
  for (uint32_t i : order_) {
    if (sched_yield(1) != 0) {
      status = ERR_INTERRUPTED;
      break;
    }
    for (uint32_t c = 0; c < key_count_; ++c) values[c] = nodes_[size_t(i) * key_count_ + c];
    id.value.u64 = ids_[i];
    id.flags = 0;
    RowLocator out;
    rowpg_append(&out, &append, run->table, &spill_layout_, values);
    if (out.is_none()) {
      status = step_failure();
      break;
    }
    ++run->rows;
  }
  rowpg_append_end(&append);
  return status;
}

uint32_t TableIndexRowSource::open_readers(size_t first, size_t count) {
  close_readers();
  for (size_t i = first; i < first + count; ++i) {
    auto* r = new RunReader;
    readers_.push_back(r);
    r->run = &runs_[i];
    for (auto& buffer : r->rows) {
      for (uint32_t c = 0; c <= key_count_; ++c) {
        buffer[c] = new_node(merge_heap_, spill_columns_[c]);
        if (buffer[c] == nullptr) return step_failure();
      }
    }
    bool end = false;
    const uint32_t status = advance(r, &end);
    if (status != ERR_SUCCESS) return status;
    if (!end) heap_.push_back(uint32_t(readers_.size() - 1));
  }
  for (size_t i = heap_.size() / 2; i-- > 0;) sift_down(uint32_t(i));
  peak_pages_ = std::max(peak_pages_, heap_page_count(merge_heap_));
  return ERR_SUCCESS;
}

bool TableIndexRowSource::reader_less(uint32_t a, uint32_t b) const {
  const RunReader* x = readers_[a];
  const RunReader* y = readers_[b];
  return compare_rows(x->rows[x->current], x->id, y->rows[y->current], y->id) < 0;
}

void TableIndexRowSource::sift_down(uint32_t at) {
  const uint32_t n = uint32_t(heap_.size());
  for (;;) {
    const uint32_t l = 2 * at + 1;
    if (l >= n) return;
    uint32_t m = l;
    if (l + 1 < n && reader_less(heap_[l + 1], heap_[l])) m = l + 1;
    if (!reader_less(heap_[m], heap_[at])) return;
    std::swap(heap_[m], heap_[at]);
    at = m;
  }
}

void TableIndexRowSource::pop_reader() {
  heap_[0] = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) sift_down(0);
}

// Merges the open readers into a new run, the top reader's row at a time.
uint32_t TableIndexRowSource::merge_into(SpillRun* out) {
  RowAppendRun append;
  uint32_t status = ERR_SUCCESS;
  while (!heap_.empty()) {
    if (sched_yield(1) != 0) {
      status = ERR_INTERRUPTED;
      break;
    }
    RunReader* r = readers_[heap_[0]];
    RowLocator loc;
    rowpg_append(&loc, &append, out->table, &spill_layout_, r->rows[r->current]);
    if (loc.is_none()) {
      status = step_failure();
      break;
    }
    ++out->rows;
    bool end = false;
    status = advance(r, &end);
    if (status != ERR_SUCCESS) break;
    if (end) pop_reader();
    else sift_down(0);
  }
  rowpg_append_end(&append);
  peak_pages_ = std::max(peak_pages_, heap_page_count(merge_heap_));
  return status;
}

// Merge passes of fan_in runs at a time until one merge takes every run, whose readers
// are then left open for next().
uint32_t TableIndexRowSource::make_merge_heap() {
  if (merge_heap_ != nullptr) return ERR_SUCCESS;
  merge_heap_ = heap_create_shared(HEAP_PAGE_PRIVATE, thr_current_task());
  return merge_heap_ != nullptr ? uint32_t(ERR_SUCCESS) : step_failure();
}

// While the last fan_in runs are of one level, they are merged into one run of the next
// level: the runs kept while the table is read stay below fan_in per level, so their
// number grows with the logarithm of the rows, and each row is rewritten once per level.
uint32_t TableIndexRowSource::collapse_runs() {
  const size_t f = limits_.fan_in;
  while (runs_.size() >= f) {
    const size_t first = runs_.size() - f;
    const uint32_t level = runs_.back().level;
    if (runs_[first].level != level) return ERR_SUCCESS;
    uint32_t status = make_merge_heap();
    SpillRun out;
    if (status == ERR_SUCCESS) status = new_spill(&out);
    out.level = level + 1;
    if (status == ERR_SUCCESS) status = open_readers(first, f);
    if (status == ERR_SUCCESS) status = merge_into(&out);
    close_readers();
    for (size_t i = first; i < runs_.size(); ++i) drop_spill(&runs_[i]);
    runs_.resize(first);
    runs_.push_back(out);
    ++merge_passes_;
    if (status != ERR_SUCCESS) return status;
  }
  return ERR_SUCCESS;
}

uint32_t TableIndexRowSource::merge_runs() {
  const uint32_t made = make_merge_heap();
  if (made != ERR_SUCCESS) return made;
  while (runs_.size() > limits_.fan_in) {
    std::vector<SpillRun> merged;
    uint32_t status = ERR_SUCCESS;
    for (size_t first = 0; first < runs_.size() && status == ERR_SUCCESS; first += limits_.fan_in) {
      const size_t count = std::min<size_t>(limits_.fan_in, runs_.size() - first);
      if (count == 1) {
        merged.push_back(runs_[first]);
        runs_[first] = SpillRun{};
        continue;
      }
      merged.emplace_back();
      status = new_spill(&merged.back());
      if (status == ERR_SUCCESS) status = open_readers(first, count);
      if (status == ERR_SUCCESS) status = merge_into(&merged.back());
      close_readers();
      for (size_t i = first; i < first + count; ++i) drop_spill(&runs_[i]);
      ++merge_passes_;
    }
    // Every run stays on the list until close() on a failure; the merged ones replace
    // the inputs otherwise (those are dropped already).
    if (status != ERR_SUCCESS) {
      runs_.insert(runs_.end(), merged.begin(), merged.end());
      return status;
    }
    runs_ = std::move(merged);
  }
  const uint32_t status = open_readers(0, runs_.size());
  merging_ = true;
  delivered_ = false;
  return status;
}

// Moves a reader to its run's next row, read into the buffer not holding the current one:
// ERR_SUCCESS with *end false, or *end true at the run's end, or the failure (a damaged
// spill page is the database's damage error, as for the table's own pages).
uint32_t TableIndexRowSource::advance(RunReader* r, bool* end) {
  TableStorage* table = r->run->table;
  const RowStoreDb* db = storage_->db;
  const RowLayout* layout = &spill_layout_;
  const uint32_t keys = key_count_;
  *end = false;
  while (r->at == r->count) {
    uint32_t page;
    if (!r->started) {
      QueueLockGuard g(&table->lock);
      page = table->primary.first;
      r->started = true;
    } else {
      page = r->next_page;
    }
    if (page == 0) {
      *end = true;
      return ERR_SUCCESS;
    }
    PageReadGuard g = rowfix_read_linked(db, page);
    if (!g) return rowfix_report_damaged(db, layout, page);
    const uint8_t* data = g.data();
    const uint32_t n = std::min<uint32_t>(rowpg_slot_count(data), 256);
    r->count = 0;
    r->at = 0;
    for (uint32_t s = 0; s < n; ++s) {
      if (rowpg_slot_offset(data, s) == 0) continue;
      const uint8_t* p = rowfix_piece_at(data, s);
      if (!piece_has(p, PIECE_CONTINUATION | PIECE_HIDDEN | PIECE_DELETED)) r->slots[r->count++] = uint8_t(s);
    }
    r->page = page;
    r->next_page = page_next(data);
  }
  ExprNode** dest = r->rows[r->current ^ 1];
  for (uint32_t c = 0; c <= keys; ++c) release_node(dest[c]);
  RowLocator l;
  l.page = r->page;
  l.slot = r->slots[r->at++];
  const uint32_t read = rowpg_read_row(&l, table, layout, dest);
  if (read != 0) return read;
  if (dest[keys]->flags & EXPR_NULL) return rowfix_report_damaged(db, layout, r->page);
  r->current ^= 1;
  r->id = dest[keys]->value.u64;
  return ERR_SUCCESS;
}

// ---- the source ---------------------------------------------------------------------------

uint32_t TableIndexRowSource::prepare() {
  close();
  failure_ = 0;
  rows_ = 0;
  peak_pages_ = 0;
  runs_written_ = 0;
  merge_passes_ = 0;
  key_count_ = std::min(index_->key_columns, BTREE_MAX_KEY_COLUMNS);
  for (uint32_t c = 0; c < key_count_; ++c) {
    const uint16_t rc = index_->columns[c].row_column;
    columns_[c] = rc == BTREE_ROW_COLUMN_AT_KEY ? c : rc;
    if (columns_[c] >= layout_->column_count) return fail(ERR_TEXT_GENERATION);
  }
  budget_pages_ = limits_.pages;
  if (budget_pages_ == 0) {
    // A share of the cache as it is sized now: the table's own pages fill it, so few of its
    // pages are idle, but those go back to the file to make room.
    const uint64_t share = cache_current_size() / IDX_BUILD_SORT_SHARE / std::max<uint32_t>(g_heap_page_size, 1);
    budget_pages_ = uint32_t(std::max<uint64_t>(IDX_BUILD_SORT_MIN_PAGES, std::min<uint64_t>(share, UINT32_MAX)));
  }
  // A spilled row: the key columns as the table stores them (any may be NULL in a run),
  // then the row id as one unsigned 64-bit value (page, then slot, so that it orders as
  // the entries do).
  spill_columns_.assign(key_count_ + 1, RowColumn{});
  for (uint32_t c = 0; c < key_count_; ++c) {
    spill_columns_[c] = layout_->columns[columns_[c]];
    spill_columns_[c].fixed_size = 0;
    spill_columns_[c].nullable = true;
  }
  spill_columns_[key_count_].type = type_descriptor_for(TYPE_UNSIGNED_BIGINT);
  spill_columns_[key_count_].nullable = false;
  if (spill_columns_[key_count_].type == nullptr) return fail(ERR_TEXT_GENERATION);
  spill_layout_ = RowLayout{};
  spill_layout_.table_id = SPILL_TABLE_ID;
  spill_layout_.name = layout_->name;
  spill_layout_.column_count = key_count_ + 1;
  spill_layout_.columns = spill_columns_.data();
  spill_layout_.temporary = true;
  spill_layout_.grow_at_end = true;
  rowlayout_finish(&spill_layout_);

  uint32_t status = read_table();
  if (status != ERR_SUCCESS) return fail(status);
  sort_batch();
  if (runs_.empty()) return ERR_SUCCESS;
  // More than one batch: the last one is a run as well, and the runs are merged.
  status = write_batch();
  end_batch();
  std::vector<ExprNode*>().swap(nodes_);
  std::vector<uint64_t>().swap(ids_);
  std::vector<uint32_t>().swap(order_);
  if (status == ERR_SUCCESS) status = merge_runs();
  return status == ERR_SUCCESS ? uint32_t(ERR_SUCCESS) : fail(status);
}

ExprNode* const* TableIndexRowSource::next(BtreeRowId* row) {
  if (!merging_) {
    if (at_ >= order_.size()) return nullptr;
    const uint32_t i = order_[at_++];
    row->page = uint32_t(ids_[i] >> 8);
    row->slot = uint8_t(ids_[i]);
    return nodes_.data() + size_t(i) * key_count_;
  }
  if (delivered_) {
    // The row handed out last stays in its reader's other buffer while the reader moves.
    delivered_ = false;
    RunReader* r = readers_[heap_[0]];
    bool end = false;
    const uint32_t status = advance(r, &end);
    if (status != ERR_SUCCESS) {
      failure_ = status;
      heap_.clear();
      return nullptr;
    }
    if (end) pop_reader();
    else sift_down(0);
  }
  if (heap_.empty()) return nullptr;
  const RunReader* r = readers_[heap_[0]];
  row->page = uint32_t(r->id >> 8);
  row->slot = uint8_t(r->id);
  delivered_ = true;
  return r->rows[r->current];
}

TableIndexRowSource* tacc_index_row_source(const BtreeIndex* index, TableStorage* storage, const RowLayout* layout,
                                           uint32_t* status) {
  auto* source = new TableIndexRowSource(index, storage, layout);
  *status = source->prepare();
  if (*status != ERR_SUCCESS) {
    delete source;
    return nullptr;
  }
  return source;
}

uint32_t istore_build_bottom_up(BtreeIndex* index, TableStorage* storage, const RowLayout* layout) {
  uint32_t status = ERR_SUCCESS;
  if (index->trie != nullptr && trie_ready_root(index->trie) != 1) return ERR_TEXT_GENERATION;
  TableIndexRowSource* source = tacc_index_row_source(index, storage, layout, &status);
  if (source == nullptr) return status;
  int r = index->trie != nullptr ? trie_build_from_rows(index->trie, source) : btree_build_from_rows(index, source);
  delete source;
  return r == BTREE_CORRUPT ? uint32_t(ERR_TEXT_GENERATION) : uint32_t(r);
}
