#include "exec/sort_iterator.h"

#include <atomic>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "access/index_storage.h"
#include "access/index_flags.h"
#include "cache/page_cache.h"
#include "catalog/index_def.h"
#include "catalog/table_row_access.h"
#include "access/table_storage.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/iterator_alloc_internal.h"
#include "exec/memory_monitor.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "exec/row_store.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/work_table.h"
#include "optimizer/alt_path_option.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/pageable_heap.h"
#include "runtime/service_unavailable.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/date_types.h"
#include "values/numeric_types.h"

namespace {

void count(int counter) {
  TaskContext* task = thr_current_task();
  ctr_add(db_current(), task != nullptr ? task->connection : nullptr, counter, 1);
}
void count_n(int counter, uint32_t n) {
  if (n == 0) return;
  TaskContext* task = thr_current_task();
  ctr_add(db_current(), task != nullptr ? task->connection : nullptr, counter, n);
}

// ---- key comparison ------------------------------------------------------------------------

// How a key's values compare: through the type (any type), or, for the fixed-width integer
// types and dates, inline as the type itself compares them (signed or unsigned, at the
// value's width).
enum SortKeyKind : uint8_t { SORT_KEY_BY_TYPE, SORT_KEY_I16, SORT_KEY_I32, SORT_KEY_I64, SORT_KEY_U8, SORT_KEY_U16, SORT_KEY_U32, SORT_KEY_U64 };

struct KeyInfo {
  const TypeDescriptor* type;
  bool ascending;
  SortKeyKind kind;
};

// The inline kind of a type whose compare is exactly that of its width (the exact class, so
// a subclass with a compare of its own keeps it).
SortKeyKind sort_key_kind_of(const TypeDescriptor* type) {
  if (type == nullptr) return SORT_KEY_BY_TYPE;
  const std::type_info& t = typeid(*type);
  if (t == typeid(SmallIntType)) return SORT_KEY_I16;
  if (t == typeid(IntType)) return SORT_KEY_I32;
  if (t == typeid(BigIntType)) return SORT_KEY_I64;
  if (t == typeid(TinyIntType)) return SORT_KEY_U8;
  if (t == typeid(USmallIntType)) return SORT_KEY_U16;
  if (t == typeid(UIntType) || t == typeid(DateType)) return SORT_KEY_U32;
  if (t == typeid(UBigIntType)) return SORT_KEY_U64;
  return SORT_KEY_BY_TYPE;
}

inline int flip(int c) { return c == TYPE_CMP_LESS ? TYPE_CMP_GREATER : c == TYPE_CMP_GREATER ? TYPE_CMP_LESS : c; }

template <typename T>
inline int sort_order_of(T a, T b) {
  return a > b ? TYPE_CMP_GREATER : (a < b ? TYPE_CMP_LESS : TYPE_CMP_EQUAL);
}

inline int sort_key_compare(const KeyInfo& k, const ValueSlot* a, const ValueSlot* b) {
  switch (k.kind) {
    case SORT_KEY_I16: return sort_order_of(a->i16, b->i16);
    case SORT_KEY_I32: return sort_order_of(a->i32, b->i32);
    case SORT_KEY_I64: return sort_order_of(a->i64, b->i64);
    case SORT_KEY_U8: return sort_order_of(a->u8, b->u8);
    case SORT_KEY_U16: return sort_order_of(a->u16, b->u16);
    case SORT_KEY_U32: return sort_order_of(a->u32, b->u32);
    case SORT_KEY_U64: return sort_order_of(a->u64, b->u64);
    default: return k.type->compare(a, b);
  }
}

inline int compare_key(const KeyInfo& k, bool a_null, const ValueSlot* a, bool b_null, const ValueSlot* b) {
  int c;
  if (a_null || b_null) {
    if (a_null && b_null) return TYPE_CMP_EQUAL;
    c = a_null ? TYPE_CMP_LESS : TYPE_CMP_GREATER;
  } else {
    c = sort_key_compare(k, a, b);
  }
  return k.ascending ? c : flip(c);
}

// A 64-bit image of a key value that never orders two values against the key's order:
// prefix(a) < prefix(b) only when a sorts before b (NULL and the lowest value share 0, so
// equal prefixes still need the full comparison). Kinds without an image give 0.
inline uint64_t sort_key_image(const KeyInfo& k, bool null, const ValueSlot* v) {
  uint64_t p;
  if (null) {
    p = 0;
  } else {
    constexpr uint64_t sign = uint64_t{1} << 63;
    switch (k.kind) {
      case SORT_KEY_I16: p = static_cast<uint64_t>(int64_t{v->i16}) ^ sign; break;
      case SORT_KEY_I32: p = static_cast<uint64_t>(int64_t{v->i32}) ^ sign; break;
      case SORT_KEY_I64: p = static_cast<uint64_t>(v->i64) ^ sign; break;
      case SORT_KEY_U8: p = v->u8; break;
      case SORT_KEY_U16: p = v->u16; break;
      case SORT_KEY_U32: p = v->u32; break;
      case SORT_KEY_U64: p = v->u64; break;
      default: return 0;
    }
  }
  return k.ascending ? p : ~p;
}

// ---- run-list blocks ------------------------------------------------------------------------

// One run of a spill table: its first row (an index into the table's locator list) and its
// row count.
struct RunDesc {
  uint32_t start;
  uint32_t rows;
  uint32_t unused;
};

// A block of run descriptors: (B - header) / sizeof(RunDesc) per block (the header holds a
// pointer, so it is derived from the pointer size rather than fixed at 12 bytes).
struct RunListBlock {
  RunListBlock* next;
  uint32_t count;
  RunDesc runs[1];
};
constexpr size_t kRunListHeader = offsetof(RunListBlock, runs);

struct RunList {
  RunListBlock* first = nullptr;
  RunListBlock* last = nullptr;
  uint32_t runs = 0;
  uint32_t per_block = 0;
  uint32_t block_bytes = 0;
};

void runlist_init(RunList* l, uint32_t block_bytes) {
  *l = RunList{};
  l->block_bytes = block_bytes;
  l->per_block = static_cast<uint32_t>((block_bytes - kRunListHeader) / sizeof(RunDesc));
}

bool runlist_add(RunList* l, const RunDesc& d) {
  if (l->last == nullptr || l->last->count == l->per_block) {
    auto* b = static_cast<RunListBlock*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, l->block_bytes));
    if (b == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    b->next = nullptr;
    b->count = 0;
    if (l->last != nullptr) l->last->next = b;
    else l->first = b;
    l->last = b;
  }
  l->last->runs[l->last->count++] = d;
  ++l->runs;
  return true;
}

void runlist_free(RunList* l) {
  for (RunListBlock* b = l->first; b != nullptr;) {
    RunListBlock* next = b->next;
    heap_free(b);
    b = next;
  }
  l->first = l->last = nullptr;
  l->runs = 0;
}

// ---- in-memory runs --------------------------------------------------------------------------

// A run: its row records in sorted order, read from `pos`. One block of B bytes holds the
// header and c = (B - header) / sizeof(char*) record pointers.
struct MemRun {
  uint32_t count;
  uint32_t pos;
  char* records[1];
};
constexpr size_t kMemRunHeader = offsetof(MemRun, records);

// A pointer array of up to per_block^2 entries in blocks of B bytes: a directory block of
// leaf-block pointers (the tournament's width is bounded by blocks of the heap, never by
// one oversized allocation).
struct PtrArray {
  void*** dir = nullptr;
  uint32_t per_block = 0;
  uint32_t count = 0;
  uint32_t leaves = 0;
};

inline void*& ptr_at(PtrArray* a, uint32_t i) { return a->dir[i / a->per_block][i % a->per_block]; }

bool ptr_push(PtrArray* a, void* heap, uint32_t block_bytes, void* value) {
  if (a->dir == nullptr) {
    a->per_block = block_bytes / sizeof(void*);
    a->dir = static_cast<void***>(heap_alloc(heap, HEAP_TAG_GENERIC, block_bytes));
    if (a->dir == nullptr) return false;
  }
  if (a->count / a->per_block >= a->leaves) {
    if (a->leaves == a->per_block) return false;
    void** leaf = static_cast<void**>(heap_alloc(heap, HEAP_TAG_GENERIC, block_bytes));
    if (leaf == nullptr) return false;
    a->dir[a->leaves++] = leaf;
  }
  ptr_at(a, a->count++) = value;
  return true;
}

// ---- the sort's state during one first fetch ----------------------------------------------------

// A run's entry while it is sorted: the first key's prefix image and the record.
struct SortEntry {
  uint64_t prefix;
  char* record;
};

struct SpillLeaf;

struct SortState {
  SortIterator* node = nullptr;
  PlanIterator* input = nullptr;
  NodeVector* input_row = nullptr;
  uint32_t key_count = 0;
  KeyInfo* keys = nullptr;  // key_count entries (task heap)
  uint32_t block = 0;       // B
  uint32_t capacity = 0;    // c
  uint32_t budget = 0;
  MemoryMonitor* monitor = nullptr;
  // Spill tables 0 and 1 with an instance each for appending; table 2 is the output.
  WorkTable spill[2] = {};
  TableInstance* spill_inst[2] = {nullptr, nullptr};
  bool spill_made[2] = {false, false};
  RunList runs;
  // Row locators of the spill tables in the order their rows were written (a table's row
  // pages do not keep the order of insertion: a row goes to any page with room).
  std::vector<uint64_t> locators[2];
  bool fallback = false;
  bool pending_row = false;  // the input row fetched last is not stored yet
  NodeVector* row_buffer = nullptr;  // typed like the input row: records are unpacked here
  // Typed like the input row as well: each input row's values are copied here and packed
  // from here. Packing moves values out of the nodes it reads, and the input row's nodes
  // belong to the tree below, which may read them again for later rows (the outer row of
  // a nested loop, a constant, a row a carry or another stored row put back).
  NodeVector* pack_row = nullptr;
  std::vector<SortEntry> entries;    // capacity entries: a run while it is sorted
};

WorkTable* target_table(SortState* s, int index) { return index == 2 ? s->node->output_table() : &s->spill[index]; }
TableInstance* target_instance(SortState* s, int index) {
  return index == 2 ? s->node->instance() : s->spill_inst[index];
}

bool governor_stops(SortState* s) { return s->monitor != nullptr && s->monitor->must_stop() != 0; }

// A spill table with the output table's columns and an instance to append with.
bool make_spill(SortState* s, int index) {
  if (s->spill_made[index]) return true;
  WorkTable* wt = &s->spill[index];
  wt_create(wt, s->node, s->node->statement_context());
  if (wt->definition == nullptr) return false;
  s->spill_made[index] = true;
  if (!wt_add_columns(wt, s->input_row)) return false;
  s->spill_inst[index] = wt_new_instance(wt, s->node->statement_context());
  return s->spill_inst[index] != nullptr;
}

void end_instance(TableInstance* inst) {
  if (inst == nullptr) return;
  const bool from_factory = inst->factory != nullptr;
  tinst_destroy(inst);
  if (!from_factory) {
    tinst_close(inst);
    delete inst;
  }
}

void free_state(SortState* s) {
  for (int i = 0; i < 2; ++i) {
    end_instance(s->spill_inst[i]);
    s->spill_inst[i] = nullptr;
    if (s->spill_made[i]) wt_destroy(&s->spill[i]);
    s->spill_made[i] = false;
  }
  runlist_free(&s->runs);
  if (s->row_buffer != nullptr) expr_vector_free_with_nodes(s->row_buffer);
  s->row_buffer = nullptr;
  if (s->pack_row != nullptr) expr_vector_free_with_nodes(s->pack_row);
  s->pack_row = nullptr;
  heap_free(s->keys);
  s->keys = nullptr;
}

// Appends the values of `row` to a target table; the first row of a run notes its position.
std::vector<uint64_t>* locators_of(SortState* s, int index) {
  return index == 2 ? &s->node->output_locators() : &s->locators[index];
}

inline uint64_t pack_locator(const BtreeRowId& row) { return uint64_t{row.page} << 8 | row.slot; }

bool append_row(SortState* s, int target, NodeVector* row, RunDesc* run) {
  TableInstance* inst = target_instance(s, target);
  if (wt_insert_row(target_table(s, target), inst, row) != ERR_SUCCESS) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }
  std::vector<uint64_t>* l = locators_of(s, target);
  if (run->rows++ == 0) run->start = static_cast<uint32_t>(l->size());
  l->push_back(pack_locator(inst->stored.row));
  return true;
}

// ---- one batch: run formation and its tournament ---------------------------------------------

struct HeadEntry {
  uint64_t prefix;
  char* record;  // the run's current record (so that comparisons need not read the run)
  struct MemRun* run;
};

struct Batch {
  EngineHeap* heap = nullptr;
  RowStore store{};
  PtrArray runs;   // MemRun* entries, every run of the batch (freed with the batch)
  // The tournament: a heap of the runs not yet written out, each with the prefix image of
  // its current record's first key, so most comparisons touch no record.
  std::vector<struct HeadEntry> heads;
  uint64_t rows = 0;
};

int compare_records(SortState* s, RowStore* store, char* a, char* b) {
  // The keys lead the record: mostly all in its first chunk, read without a cursor.
  const uint64_t* va = rowstore_leading_values(a, s->key_count);
  const uint64_t* vb = rowstore_leading_values(b, s->key_count);
  if (va != nullptr && vb != nullptr) {
    for (uint32_t i = 0; i < s->key_count; ++i) {
      const int c = compare_key(s->keys[i], rowstore_leading_null(a, i), reinterpret_cast<const ValueSlot*>(va + i),
                                rowstore_leading_null(b, i), reinterpret_cast<const ValueSlot*>(vb + i));
      if (c != TYPE_CMP_EQUAL) return c;
    }
    return TYPE_CMP_EQUAL;
  }
  RowCursor x;
  RowCursor y;
  rowcursor_start(&x, store, a);
  rowcursor_start(&y, store, b);
  for (uint32_t i = 0; i < s->key_count; ++i) {
    const int c = compare_key(s->keys[i], rowcursor_is_null(&x), reinterpret_cast<const ValueSlot*>(x.slot),
                              rowcursor_is_null(&y), reinterpret_cast<const ValueSlot*>(y.slot));
    if (c != TYPE_CMP_EQUAL) return c;
    rowcursor_advance(&x);
    rowcursor_advance(&y);
  }
  return TYPE_CMP_EQUAL;
}

inline bool record_less(SortState* s, RowStore* store, char* a, char* b) {
  return compare_records(s, store, a, b) == TYPE_CMP_LESS;
}

// The first key's image of a record (0 when the key has none or is not in the first chunk).
uint64_t sort_record_image(SortState* s, char* r) {
  if (s->key_count == 0) return 0;
  const uint64_t* v = rowstore_leading_values(r, 1);
  if (v == nullptr) return 0;
  return sort_key_image(s->keys[0], rowstore_leading_null(r, 0), reinterpret_cast<const ValueSlot*>(v));
}

inline bool entry_less(SortState* s, RowStore* store, const SortEntry& a, const SortEntry& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return record_less(s, store, a.record, b.record);
}

void insertion_sort(SortState* s, RowStore* store, SortEntry* r, uint32_t lo, uint32_t hi) {
  for (uint32_t i = lo + 1; i <= hi; ++i) {
    const SortEntry v = r[i];
    uint32_t j = i;
    while (j > lo && entry_less(s, store, v, r[j - 1])) {
      r[j] = r[j - 1];
      --j;
    }
    r[j] = v;
  }
}

// Quicksort (median of three, Hoare partition) that leaves partitions of
// SORT_INSERTION_LIMIT entries or fewer, then one insertion sort over the whole run. The
// run's records are sorted as entries that carry the first key's prefix image, so most
// comparisons read neither record; the sorted records go back into the run.
void sort_run(SortState* s, RowStore* store, char** records, uint32_t n) {
  if (n < 2) return;
  if (s->entries.size() < n) s->entries.resize(n);
  SortEntry* r = s->entries.data();
  for (uint32_t i = 0; i < n; ++i) r[i] = SortEntry{sort_record_image(s, records[i]), records[i]};
  struct Range {
    uint32_t lo, hi;
  };
  Range stack[64];
  uint32_t top = 0;
  stack[top++] = Range{0, n - 1};
  while (top > 0) {
    const Range g = stack[--top];
    if (g.hi - g.lo + 1 <= SORT_INSERTION_LIMIT) continue;
    const uint32_t mid = g.lo + (g.hi - g.lo) / 2;
    if (entry_less(s, store, r[mid], r[g.lo])) std::swap(r[mid], r[g.lo]);
    if (entry_less(s, store, r[g.hi], r[g.lo])) std::swap(r[g.hi], r[g.lo]);
    if (entry_less(s, store, r[g.hi], r[mid])) std::swap(r[g.hi], r[mid]);
    const SortEntry pivot = r[mid];
    uint32_t i = g.lo;
    uint32_t j = g.hi;
    for (;;) {
      while (entry_less(s, store, r[i], pivot)) ++i;
      while (entry_less(s, store, pivot, r[j])) --j;
      if (i >= j) break;
      std::swap(r[i], r[j]);
      ++i;
      --j;
    }
    // [lo, j] and [j + 1, hi]; the larger part goes on the stack first so the stack stays
    // logarithmic.
    Range left{g.lo, j};
    Range right{j + 1, g.hi};
    if (j - g.lo > g.hi - (j + 1)) std::swap(left, right);
    stack[top++] = right;
    stack[top++] = left;
  }
  insertion_sort(s, store, r, 0, n - 1);
  for (uint32_t i = 0; i < n; ++i) records[i] = r[i].record;
}

inline MemRun* run_at(Batch* b, uint32_t i) { return static_cast<MemRun*>(ptr_at(&b->runs, i)); }
inline char* run_row(MemRun* r) { return r->records[r->pos]; }

inline bool head_less(SortState* s, Batch* b, const HeadEntry& x, const HeadEntry& y) {
  if (x.prefix != y.prefix) return x.prefix < y.prefix;
  return record_less(s, &b->store, x.record, y.record);
}

void sift_up(SortState* s, Batch* b, uint32_t i) {
  HeadEntry* h = b->heads.data();
  while (i > 0) {
    const uint32_t parent = (i - 1) / 2;
    if (!head_less(s, b, h[i], h[parent])) return;
    std::swap(h[i], h[parent]);
    i = parent;
  }
}

void sift_down(SortState* s, Batch* b, uint32_t i) {
  HeadEntry* h = b->heads.data();
  const uint32_t live = static_cast<uint32_t>(b->heads.size());
  for (;;) {
    const uint32_t l = 2 * i + 1;
    if (l >= live) return;
    uint32_t m = l;
    if (l + 1 < live && head_less(s, b, h[l + 1], h[l])) m = l + 1;
    if (!head_less(s, b, h[m], h[i])) return;
    std::swap(h[i], h[m]);
    i = m;
  }
}

void free_batch(Batch* b) {
  if (b->heap == nullptr) return;
  // Every record still held drops the references of its values before the heap goes.
  for (uint32_t i = 0; i < b->runs.count; ++i) {
    MemRun* r = run_at(b, i);
    for (uint32_t k = r->pos; k < r->count; ++k) rowstore_release_row_values(&b->store, r->records[k]);
  }
  rowstore_release(&b->store);
  heap_destroy(&b->heap);
  *b = Batch{};
}

// Whether the run heap may grow: its pages within the budget.
bool batch_room(SortState* s, Batch* b) { return heap_page_count(b->heap) <= s->budget; }

// Stores the input row (already fetched and evaluated) as a new record of the run: a copy
// of its values, which the input's nodes keep.
bool store_row(SortState* s, Batch* b, MemRun* run) {
  char* rec = rowstore_new_row(&b->store, false, false, false);
  if (rec == nullptr) return false;
  vec_assign_from(s->pack_row, s->input_row);
  rowstore_pack(&b->store, rec, s->pack_row, -1);
  run->records[run->count++] = rec;
  ++b->rows;
  return true;
}

// Fills one run: 0 full or out of memory (*memory_out), 2 input ended, 3 input failure.
int fill_run(SortState* s, Batch* b, MemRun* run, bool* memory_out) {
  while (run->count < s->capacity) {
    if (s->pending_row) {
      if (!store_row(s, b, run)) {
        *memory_out = true;
        return 0;
      }
      s->pending_row = false;
    } else {
      const int r = it_fetch(s->input, IT_FORWARD);
      if (r == IT_NO_ROW) return 2;
      if (r != IT_OK) return 3;
      expr_vector_evaluate(s->input_row);
      if (!store_row(s, b, run)) {
        // The row stays in the input row's nodes and opens the next batch.
        s->pending_row = true;
        *memory_out = true;
        return 0;
      }
    }
    if (!batch_room(s, b)) {
      *memory_out = true;
      return 0;
    }
  }
  return 0;
}

// Writes the batch's tournament into a target table as one run. The winner's run moves on
// and the tournament is settled before the winner is written: the write is long enough for
// the next winner's record and run, asked for ahead here, to arrive meanwhile (the runs'
// records lie anywhere in the run heap, and a tournament of many runs visits each rarely).
bool write_batch(SortState* s, Batch* b, int target) {
  WtAppendRun append(target_table(s, target));  // nothing reads the target meanwhile
  RunDesc run{0, 0, 0};
  std::vector<uint64_t>* l = locators_of(s, target);
  l->reserve(l->size() + b->rows);
  // Records of values held in their slots alone have no references to drop.
  const bool drop_values = rowstore_holds_references(&b->store);
  while (!b->heads.empty()) {
    MemRun* top = b->heads[0].run;
    char* rec = b->heads[0].record;
    if (++top->pos == top->count) {
      // The run ended: the last entry takes its place.
      b->heads[0] = b->heads.back();
      b->heads.pop_back();
    } else {
      char* next = run_row(top);
      b->heads[0] = HeadEntry{sort_record_image(s, next), next, top};
      if (top->pos + 1 < top->count) __builtin_prefetch(top->records[top->pos + 1]);
    }
    sift_down(s, b, 0);
    if (!b->heads.empty()) {
      __builtin_prefetch(b->heads[0].record);
      __builtin_prefetch(b->heads[0].run);
    }
    rowstore_unpack(&b->store, rec, s->row_buffer);
    const bool ok = append_row(s, target, s->row_buffer, &run);
    if (drop_values) rowstore_release_row_values(&b->store, rec);
    if (!ok) return false;
  }
  count_n(CTR_SORT_ROWS_WRITTEN, run.rows);
  count(CTR_SORT_RUNS);
  if (target != 2 && !runlist_add(&s->runs, run)) return false;
  return true;
}

// One batch: 0 more input follows, 2 the input ended (with the batch written), 3 failure
// (s->fallback set when the simple path is to take over).
int build_batch(SortState* s, bool first_batch) {
  Batch b;
  heap_create(&b.heap, HEAP_PAGE_PRIVATE);
  if (b.heap == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return 3;
  }
  rowstore_init(&b.store, b.heap, s->input_row);
  bool memory_out = false;
  bool input_end = false;
  while (!memory_out && !input_end) {
    if (!batch_room(s, &b) || governor_stops(s)) {
      memory_out = true;
      break;
    }
    auto* run = static_cast<MemRun*>(heap_alloc(b.heap, HEAP_TAG_GENERIC, s->block));
    if (run == nullptr || !ptr_push(&b.runs, b.heap, s->block, run)) {
      memory_out = true;
      break;
    }
    run->count = 0;
    run->pos = 0;
    const int r = fill_run(s, &b, run, &memory_out);
    if (r == 3) {
      free_batch(&b);
      return 3;
    }
    if (r == 2) input_end = true;
    sort_run(s, &b.store, run->records, run->count);
    if (run->count == 0) {
      // An empty run leaves the tournament (its block goes with the heap).
      --b.runs.count;
      continue;
    }
    b.heads.push_back(HeadEntry{sort_record_image(s, run_row(run)), run_row(run), run});
    sift_up(s, &b, static_cast<uint32_t>(b.heads.size() - 1));
  }
  if (memory_out && b.rows <= SORT_INSERTION_LIMIT) {
    // Nothing useful fits: the simple path takes over.
    s->fallback = true;
    free_batch(&b);
    return 3;
  }
  count(CTR_SORT_BATCHES);
  int target = 0;
  if (first_batch && input_end) {
    target = 2;  // the whole input fitted: straight into the output table
  } else if (!make_spill(s, 0)) {
    free_batch(&b);
    return 3;
  }
  if (b.rows > 0 && !write_batch(s, &b, target)) {
    free_batch(&b);
    return 3;
  }
  free_batch(&b);
  return input_end ? 2 : 0;
}

// ---- merge passes over spilled runs ---------------------------------------------------------

// A run being read back from a spill table: nodes of the table's column types that its
// rows are read into, and the rows of the run's current page, read together into records
// of the leaf's store, then the next page asked for ahead of its need: the merge reads each
// run in order, page by page, whatever the cache does with the pages between two visits.
// Rows are read straight from the table's row pages by their locators (the spill table is
// the sort's own and no one else changes it), which spares a scan's positioning per row.
constexpr uint32_t kLeafRows = 256;  // a page's most slots

// The records a leaf reads at once: a page's most slots, as far as one block of the shared
// heap holds their pointers (a heap block above the oversize limit stops the server; the
// limit follows the page size, and a 2 KB page's block holds fewer than 256 pointers). The
// rest of a page's rows are read at the leaf's next fill, which starts on the same page.
uint32_t leaf_capacity() {
  const uint32_t limit = heap_oversize_limit();
  const uint32_t fit = limit == 0 ? kLeafRows : static_cast<uint32_t>(limit / sizeof(char*));
  return fit < kLeafRows ? (fit == 0 ? 1 : fit) : kLeafRows;
}

struct SpillLeaf {
  TableStorage* storage = nullptr;  // the source spill table's rows
  const RowLayout* layout = nullptr;
  NodeVector* columns = nullptr;    // one node per column (the leaf's own)
  ExprNode** nodes = nullptr;       // the same nodes as one array (the row read's form)
  const uint64_t* next = nullptr;   // the run's next locator not yet read
  uint32_t remaining = 0;           // locators not yet read
  RowStore store{};
  bool store_made = false;
  char** rows = nullptr;  // capacity entries: the records read, in run order
  uint32_t capacity = 0;
  uint32_t count = 0;     // records read
  uint32_t pos = 0;       // the current record
  uint64_t prefix = 0;    // the current record's first-key image
};

// Reads the row at a locator into the leaf's column nodes, which lose their old values
// first (the row read wants them NULL and not evaluated). A damaged row records 292.
bool leaf_load_at(SpillLeaf* l, uint64_t locator) {
  ExprNode* const* nodes = l->nodes;
  const uint32_t n = l->columns->count;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* x = nodes[i];
    if ((x->flags & EXPR_NULL) == 0 || (x->flags & EXPR_OWNS_VALUE) != 0) x->type.descriptor->release_value(x);
    x->flags = (x->flags & ~(EXPR_EVALUATED | EXPR_OWNS_VALUE)) | EXPR_NULL;
  }
  RowLocator at;
  at.page = static_cast<uint32_t>(locator >> 8);
  at.slot = static_cast<uint8_t>(locator & 0xFF);
  if (rowpg_read_row(&at, l->storage, l->layout, nodes) != 0 || err_pending()) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }
  return true;
}

inline char* leaf_row(SpillLeaf* l) { return l->rows[l->pos]; }

// Reads the rows of the run on the page of its next locator (up to the leaf's capacity) into the
// leaf's records: 1 rows read, 0 the run ended, -1 failure. The records read before are
// consumed (their values released).
int leaf_fill(SortState* s, SpillLeaf* l) {
  rowstore_rewind(&l->store);
  l->count = 0;
  l->pos = 0;
  if (l->remaining == 0) return 0;
  const uint32_t page = static_cast<uint32_t>(*l->next >> 8);
  while (l->remaining > 0 && l->count < l->capacity && static_cast<uint32_t>(*l->next >> 8) == page) {
    if (!leaf_load_at(l, *l->next)) return -1;
    ++l->next;
    --l->remaining;
    char* rec = rowstore_new_row(&l->store, false, false, false);
    if (rec == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return -1;
    }
    rowstore_pack(&l->store, rec, l->columns, -1);
    l->rows[l->count++] = rec;
  }
  // Read-ahead: the run's next page is read while this one's rows are merged.
  if (l->remaining > 0 && g_page_cache != nullptr) {
    const uint32_t ahead = static_cast<uint32_t>(*l->next >> 8);
    if (ahead != page) page_cache()->prefetch_page_current(ahead);
  }
  l->prefix = sort_record_image(s, leaf_row(l));
  return 1;
}

void free_leaf(SpillLeaf* l) {
  if (l->store_made) {
    for (uint32_t i = l->pos; i < l->count; ++i) rowstore_release_row_values(&l->store, l->rows[i]);
    rowstore_rewind(&l->store);
    if (l->store.block_chain != nullptr) heap_free(l->store.block_chain);
    rowstore_release(&l->store);
    l->store_made = false;
  }
  l->count = l->pos = 0;
  heap_free(l->rows);
  l->rows = nullptr;
  if (l->columns != nullptr) {
    for (uint32_t i = 0; i < l->columns->count; ++i) {
      if (ExprNode* x = *expr_vector_at(l->columns, i); x != nullptr) tcur_free_node(x);
    }
    expr_vector_free(l->columns);
  }
  l->columns = nullptr;
  heap_free(l->nodes);
  l->nodes = nullptr;
}

// Positions a leaf on a run's first row.
bool leaf_open(SortState* s, int source, SpillLeaf* l, const RunDesc& run) {
  WorkTable* wt = &s->spill[source];
  l->layout = wt->definition != nullptr ? wt_row_layout(wt) : nullptr;
  if (l->layout == nullptr) {
    if (!err_pending()) err_raise(ERR_FATAL);
    return false;
  }
  l->storage = wt->definition->storage;
  const uint32_t n = s->input_row->count;
  l->columns = expr_vector_new(nullptr, n);
  l->capacity = leaf_capacity();
  l->rows = static_cast<char**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(char*) * l->capacity));
  l->nodes = static_cast<ExprNode**>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(ExprNode*) * (n + 1)));
  if (l->columns == nullptr || l->rows == nullptr || l->nodes == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  if (l->layout->column_count != n) {
    err_raise(ERR_FATAL);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) *expr_vector_at(l->columns, i) = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    ExprNode* c = tcur_new_node(l->layout->columns[i]);
    if (c == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    *expr_vector_at(l->columns, i) = c;
    l->nodes[i] = c;
  }
  rowstore_init(&l->store, nullptr, s->input_row);
  l->store_made = true;
  l->next = s->locators[source].data() + run.start;
  l->remaining = run.rows;
  return leaf_fill(s, l) == 1;
}

// The next row of a leaf's run (the current one written out): 1 a row, 0 the run ended,
// -1 failure.
int leaf_next(SortState* s, SpillLeaf* l) {
  if (++l->pos < l->count) {
    l->prefix = sort_record_image(s, leaf_row(l));
    return 1;
  }
  return leaf_fill(s, l);
}

inline bool leaf_less(SortState* s, SpillLeaf* a, SpillLeaf* b) {
  if (a->prefix != b->prefix) return a->prefix < b->prefix;
  return record_less(s, &a->store, leaf_row(a), leaf_row(b));
}

// Merges the leaves (a heap of `live` leaves) into the target as one run.
bool merge_leaves(SortState* s, SpillLeaf** heap, uint32_t live, int target, RunList* out) {
  auto less = [&](uint32_t i, uint32_t j) { return leaf_less(s, heap[i], heap[j]); };
  auto down = [&](uint32_t i) {
    for (;;) {
      const uint32_t l = 2 * i + 1;
      if (l >= live) return;
      uint32_t m = l;
      if (l + 1 < live && less(l + 1, l)) m = l + 1;
      if (!less(m, i)) return;
      std::swap(heap[i], heap[m]);
      i = m;
    }
  };
  for (uint32_t i = live / 2; i-- > 0;) down(i);
  WtAppendRun append(target_table(s, target));  // the leaves read other tables
  RunDesc run{0, 0, 0};
  const bool drop_values = live > 0 && rowstore_holds_references(&heap[0]->store);
  while (live > 0) {
    SpillLeaf* top = heap[0];
    char* rec = leaf_row(top);
    rowstore_unpack(&top->store, rec, s->row_buffer);
    const bool ok = append_row(s, target, s->row_buffer, &run);
    if (drop_values) rowstore_release_row_values(&top->store, rec);
    if (!ok) return false;
    const int r = leaf_next(s, top);
    if (r < 0) return false;
    if (r == 0) {
      heap[0] = heap[--live];
      heap[live] = top;
    }
    down(0);
  }
  count_n(CTR_SORT_ROWS_WRITTEN, run.rows);
  count(CTR_SORT_RUNS);
  if (out != nullptr && !runlist_add(out, run)) return false;
  return true;
}

// Merges every run of the source table's list, SORT_MERGE_FAN_IN at a time, into the
// target (index 0, 1, or 2 for the output); the new runs replace the list. The output takes
// one run only: when the runs cannot all be opened at once (the memory monitor stopped the
// opening early), nothing is written, the list stays, and *short_group is set.
bool merge_pass(SortState* s, int source, int target, bool* short_group = nullptr) {
  if (target != 2) {
    if (!make_spill(s, target)) return false;
    if (wt_empty(&s->spill[target]) != 1) return false;
    s->locators[target].clear();
  }
  // Every row of the source goes to the target: its locator list grows once.
  std::vector<uint64_t>* target_locators = locators_of(s, target);
  target_locators->reserve(target_locators->size() + s->locators[source].size());
  RunList next;
  runlist_init(&next, s->block);
  RunListBlock* block = s->runs.first;
  uint32_t index = 0;
  bool ok = true;
  while (ok && block != nullptr) {
    SpillLeaf leaves[SORT_MERGE_FAN_IN];
    SpillLeaf* heap[SORT_MERGE_FAN_IN];
    uint32_t n = 0;
    while (n < SORT_MERGE_FAN_IN && block != nullptr) {
      if (governor_stops(s)) break;
      if (!leaf_open(s, source, &leaves[n], block->runs[index])) {
        free_leaf(&leaves[n]);
        ok = false;
        break;
      }
      heap[n] = &leaves[n];
      ++n;
      if (++index == block->count) {
        block = block->next;
        index = 0;
      }
    }
    if (ok && n < 2 && block != nullptr) {
      // Memory allows fewer than two runs at once: the simple path takes over.
      s->fallback = true;
      ok = false;
    } else if (ok && target == 2 && block != nullptr) {
      // Runs left over would follow the merged ones in the output out of order.
      for (uint32_t i = 0; i < n; ++i) free_leaf(&leaves[i]);
      runlist_free(&next);
      if (short_group != nullptr) *short_group = true;
      return true;
    }
    if (ok) ok = merge_leaves(s, heap, n, target, target == 2 ? nullptr : &next);
    for (uint32_t i = 0; i < n; ++i) free_leaf(&leaves[i]);
  }
  runlist_free(&s->runs);
  s->runs = next;
  return ok;
}

}  // namespace

// ---- the node --------------------------------------------------------------------------------

SortIterator::SortIterator(const NodeSpec* shape) : TableAccessIterator(nullptr) {
  if (shape->owner != nullptr) set_owning_plan(shape->owner->plan_object());
  if (shape->input != nullptr) input_ = static_cast<PlanNode*>(shape->input)->as_iterator();
  const auto* d = static_cast<const SortShape*>(shape->parameter);
  if (d == nullptr) return;
  // A copy of the key list (entries not owned): the plan builders free the vector they hand
  // in once the node is built, and plan output reads the keys for the plan's whole life.
  key_exprs_ = d->keys != nullptr ? vec_copy(d->keys) : nullptr;
  plan_value_ = d->plan_value;
  page_budget_ = d->page_budget;
  key_count_ = d->keys != nullptr ? d->keys->count : 0;
}

SortIterator::~SortIterator() {
  if (output_nodes_ != nullptr) expr_vector_free(output_nodes_);
  output_nodes_ = nullptr;
  set_output_row(nullptr);
  // The instance (with its column nodes) goes before its table.
  if (TableInstance* inst = instance(); inst != nullptr) {
    set_instance(nullptr);
    end_instance(inst);
  }
  if (output_ != nullptr) {
    wt_destroy(output_);
    plan_free(output_);
  }
  plan_free(keys_);
  if (key_exprs_ != nullptr) expr_vector_free(key_exprs_);
  if (input_ != nullptr) input_->destroy(1);
}

intptr_t SortIterator::accept(PlanVisitor* visitor) { return visitor->visit_kind(this, PLAN_KIND_SORT); }

NodeVector* SortIterator::bind_output(NodeVector* row, int* flag) { return sort_bind_output(this, row, flag); }

int SortIterator::do_open(int direction) {
  sorted_ = false;
  cursor_ = direction == IT_FORWARD ? -1 : static_cast<int64_t>(locators_.size());
  return acc_open(this);
}

int SortIterator::do_rewind(int direction) {
  // The rows stay sorted: a rewind reads the output table again.
  cursor_ = direction == IT_FORWARD ? -1 : static_cast<int64_t>(locators_.size());
  return acc_rewind(this);
}

int SortIterator::step(int direction) {
  if (by_index_) return acc_next_fetch(this, direction);
  const int64_t n = static_cast<int64_t>(locators_.size());
  cursor_ += direction == IT_FORWARD ? 1 : -1;
  if (cursor_ >= n) {
    cursor_ = n;
    return IT_NO_ROW;
  }
  if (cursor_ < 0) {
    cursor_ = -1;
    return IT_NO_ROW;
  }
  return stand_on(locators_[static_cast<size_t>(cursor_)]);
}

int SortIterator::stand_on(uint64_t locator) {
  const AccRowPosition p{static_cast<uint32_t>(locator >> 8), static_cast<uint8_t>(locator & 0xFF)};
  const int r = acc_reposition(this, &p);
  if (r == IT_NO_ROW) {
    // A row of the output table went: the table is the node's own, so that is a fault.
    err_raise(ERR_FATAL);
    return IT_ERROR;
  }
  return r;
}

int SortIterator::do_next(int direction) { return step(direction); }

int SortIterator::do_refetch(int direction) {
  if (by_index_) return acc_refetch(this, direction);
  const int64_t n = static_cast<int64_t>(locators_.size());
  if (cursor_ < 0 || cursor_ >= n) return step(direction);
  const int r = stand_on(locators_[static_cast<size_t>(cursor_)]);
  return r == IT_OK ? IT_ROW_AGAIN : r;
}

int SortIterator::do_close() {
  sorted_ = false;
  locators_.clear();
  int r = IT_OK;
  if (instance() != nullptr) r = acc_close(this);
  if (output_ != nullptr && output_->definition != nullptr && wt_empty(output_) != 1) r = IT_ERROR;
  return r;
}

int SortIterator::read_first(int direction) {
  TableInstance* inst = instance();
  if (!by_index_) {
    cursor_ = direction == IT_FORWARD ? -1 : static_cast<int64_t>(locators_.size());
    return step(direction);
  }
  if (index_ != nullptr) {
    BtreeIndex* path = &index_->storage->index;
    if (inst->stored.path != path) {
      stab_drop_access_method(&inst->stored);
      inst->stored.path = path;
    }
    return acc_first_fetch_range(this, direction, nullptr, 0, false, nullptr, 0, false);
  }
  return acc_first_fetch_table(this, direction);
}

int SortIterator::do_first(int direction) {
  if (instance() == nullptr || input_row_ == nullptr) {
    service_unavailable("sort without a bound output row");
    return IT_ERROR;
  }
  if (!sorted_) {
    bool simple = opt_take_alt_path();
    int r = IT_ERROR;
    if (!simple) {
      bool fallback = false;
      r = sort_external(this, &fallback);
      if (r != IT_OK && fallback && !err_pending()) simple = true;
    }
    if (simple) r = sort_by_index(this);
    if (r != IT_OK) return IT_ERROR;
    sorted_ = true;
  }
  return read_first(direction);
}

SortIterator* it_new_sort(const NodeSpec* shape) {
  SortIterator* node = iter_new_node<SortIterator>(shape->owner, PLAN_KIND_SORT, shape);
  if (node == nullptr) return nullptr;
  void* near = iter_owner_heap(shape->owner);
  const auto* d = static_cast<const SortShape*>(shape->parameter);
  // The key list: key i is column i of the stored row.
  if (node->key_count_ > 0) {
    node->keys_ = static_cast<SortKey*>(plan_alloc(sizeof(SortKey) * node->key_count_, near, HEAP_TAG_GENERIC));
    if (node->keys_ == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      node->destroy(1);
      return nullptr;
    }
    for (uint32_t i = 0; i < node->key_count_; ++i) {
      node->keys_[i] = SortKey{i, d == nullptr || d->ascending == nullptr || d->ascending[i] ? 1u : 0u};
    }
  }
  node->output_ = static_cast<WorkTable*>(plan_alloc(sizeof(WorkTable), near, HEAP_TAG_WORK_TABLE));
  if (node->output_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    node->destroy(1);
    return nullptr;
  }
  new (node->output_) WorkTable{};
  wt_create(node->output_, node, node->statement_context());
  if (node->output_->definition == nullptr) {
    node->destroy(1);
    return nullptr;
  }
  return node;
}

NodeVector* sort_bind_output(SortIterator* node, NodeVector* input_row, int* flag) {
  *flag = 1;
  if (node->output_nodes_ != nullptr) return node->output_nodes_;
  if (input_row == nullptr || input_row->count < node->key_count_) {
    err_raise(ERR_FATAL);
    return nullptr;
  }
  if (!wt_add_columns(node->output_, input_row)) return nullptr;
  TableInstance* inst = wt_new_instance(node->output_, node->statement_context());
  if (inst == nullptr) return nullptr;
  node->set_instance(inst);
  NodeVector* out = expr_vector_new(nullptr, input_row->count);
  if (out == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < input_row->count; ++i) {
    ExprNode* c = dml_ensure_column_node_at(inst, i);
    if (c == nullptr) {
      expr_vector_free(out);
      return nullptr;
    }
    *expr_vector_at(out, i) = c;
  }
  node->output_nodes_ = out;
  node->input_row_ = input_row;
  // The output row is named, not owned, by the PlanIterator part (the node frees it).
  node->set_output_row(nullptr);
  return out;
}

int sort_by_index(SortIterator* node) {
  count(CTR_INDEXED_FALLBACK);
  node->by_index_ = node->key_count_ > 0;
  if (node->by_index_ && node->index_ == nullptr) {
    uint32_t columns[BTREE_MAX_KEY_COLUMNS];
    bool ascending[BTREE_MAX_KEY_COLUMNS];
    const uint32_t n = node->key_count_ < BTREE_MAX_KEY_COLUMNS ? node->key_count_ : BTREE_MAX_KEY_COLUMNS;
    for (uint32_t i = 0; i < n; ++i) {
      columns[i] = node->keys_[i].column;
      ascending[i] = node->keys_[i].ascending != 0;
    }
    node->index_ = wt_create_index(node->output_, columns, ascending, n, ISTORE_MODE_ORDERING, IDX_DUPLICATES);
    if (node->index_ == nullptr) {
      if (!err_pending()) err_raise(ERR_FATAL);
      return IT_ERROR;
    }
    // NULL is the lowest value in both directions, as in the external sort: a descending key
    // puts NULLs last (the index's default keeps them first whatever the direction).
    node->index_->storage->index.null_ordered = true;
  }
  if (wt_empty(node->output_) != 1) return IT_ERROR;
  node->locators_.clear();
  PlanIterator* in = node->input_;
  if (it_open(in, IT_FORWARD) != IT_OK) return IT_ERROR;
  int r;
  while ((r = it_fetch(in, IT_FORWARD)) == IT_OK) {
    expr_vector_evaluate(node->input_row_);
    if (wt_insert_row(node->output_, node->instance(), node->input_row_) != ERR_SUCCESS) {
      if (!err_pending()) err_raise(ERR_FATAL);
      r = IT_ERROR;
      break;
    }
    // Without keys there is no index: the rows are read back in the order they came.
    if (!node->by_index_) node->locators_.push_back(pack_locator(node->instance()->stored.row));
  }
  const int c = it_close(in);
  if (r != IT_NO_ROW || c == IT_ERROR) return IT_ERROR;
  return IT_OK;
}

int sort_external(SortIterator* node, bool* fallback) {
  *fallback = false;
  node->by_index_ = false;
  SortState s;
  s.node = node;
  s.input = node->input_;
  s.input_row = node->input_row_;
  s.key_count = node->key_count_;
  s.budget = node->page_budget_;
  s.block = rowstore_block_size();
  s.capacity = static_cast<uint32_t>((s.block - kMemRunHeader) / sizeof(char*));
  if (StatementPlan* plan = node->owning_plan(); plan != nullptr) s.monitor = plan->top_plan()->memory_monitor();
  runlist_init(&s.runs, s.block);
  s.keys = static_cast<KeyInfo*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, sizeof(KeyInfo) * (s.key_count + 1)));
  s.row_buffer = expr_vector_new(nullptr, s.input_row->count);
  s.pack_row = expr_vector_new(nullptr, s.input_row->count);
  if (s.keys == nullptr || s.row_buffer == nullptr || s.pack_row == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    free_state(&s);
    return IT_ERROR;
  }
  for (uint32_t i = 0; i < s.input_row->count; ++i) {
    ExprNode* src = *expr_vector_at(s.input_row, i);
    ExprNode* n = expr_new_null_detached(nullptr, src->type.descriptor->type_code());
    ExprNode* p = expr_new_null_detached(nullptr, src->type.descriptor->type_code());
    if (n == nullptr || p == nullptr) {
      if (n != nullptr) expr_free(n);
      if (p != nullptr) expr_free(p);
      err_raise(ERR_OUT_OF_MEMORY);
      free_state(&s);
      return IT_ERROR;
    }
    n->type = src->type;
    n->flags |= EXPR_EVALUATED | EXPR_NULL;
    *expr_vector_at(s.row_buffer, i) = n;
    p->type = src->type;
    p->flags |= EXPR_EVALUATED | EXPR_NULL;
    *expr_vector_at(s.pack_row, i) = p;
    if (i < s.key_count) {
      s.keys[i] = KeyInfo{src->type.descriptor, node->keys_[i].ascending != 0, sort_key_kind_of(src->type.descriptor)};
    }
  }

  // 1. A fresh output table and the input from its start.
  node->locators_.clear();
  if (wt_empty(node->output_) != 1 || it_open(s.input, IT_FORWARD) != IT_OK) {
    free_state(&s);
    return IT_ERROR;
  }
  // 2. Run formation.
  bool ok = true;
  bool first = true;
  for (;;) {
    count(CTR_SORT_PASSES);
    const int r = build_batch(&s, first);
    first = false;
    if (r == 3) {
      ok = false;
      break;
    }
    if (r == 2) break;
  }
  // 3. Merging: passes between the spill tables until one merge can take every run left,
  // which goes into the output table (also a pass).
  int d = 1;
  while (ok && s.runs.runs > 0) {
    count(CTR_SORT_PASSES);
    if (s.runs.runs <= SORT_MERGE_FAN_IN) {
      bool short_group = false;
      ok = merge_pass(&s, 1 - d, 2, &short_group);
      if (!short_group) break;
    }
    ok = merge_pass(&s, 1 - d, d);
    d = 1 - d;
  }
  // 4. The input and the temporary storage go on every path.
  *fallback = s.fallback;
  const int c = it_close(s.input);
  free_state(&s);
  if (!ok) {
    if (*fallback) wt_empty(node->output_);
    return IT_ERROR;
  }
  return c == IT_ERROR ? IT_ERROR : IT_OK;
}
