// The hash operators with partition spill. See hash_operators.h.
#include "exec/hash_operators.h"

#include <new>

#include "catalog/option_descriptors.h"
#include "exec/exec_registry.h"
#include "exec/memory_monitor.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_instance_row.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/segarray.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "values/node_vector.h"

namespace {


// A NULL value node with the type (and nullability) of `like`, in `heap`.
ExprNode* value_node_like(void* heap, ExprNode* like) {
  // The constructor is given only a type code, so the whole type is copied from the model node
  // afterwards. The model must therefore have a type descriptor.
  ExprNode* n = expr_new_null_detached(heap, like->type.descriptor->type_code());
  if (n == nullptr) return nullptr;
  n->type = like->type;
  n->flags |= EXPR_NULL | EXPR_EVALUATED | (like->flags & (EXPR_NULLABLE | EXPR_NULLABILITY_KNOWN | EXPR_KEEP_NULL));
  return n;
}

// The nodes are set to NULL first so that they let go of what they hold before vector and nodes
// are freed. A null vector is accepted, which lets a build that stopped halfway be torn down by
// the same steps.
void free_value_vector(NodeVector* v) {
  if (v == nullptr) return;
  vec_set_null(v);
  expr_vector_free_with_nodes(v);
}

}  // namespace

// ---- value vectors -------------------------------------------------------------------------

NodeVector* hop_value_vector(void* heap, NodeVector* like) {
  NodeVector* v = expr_vector_new(heap, like->count);
  if (v == nullptr) return nullptr;
  for (uint32_t i = 0; i < like->count; ++i) {
    // Null entries keep their position, so entry i of the copy still corresponds to entry i of the
    // model.
    ExprNode* src = expr_vector_node(like, i);
    ExprNode* n = src != nullptr ? value_node_like(heap, src) : nullptr;
    if (src != nullptr && n == nullptr) {
      // The nodes made so far belong to nobody else yet, so they go together with the vector.
      expr_vector_free_with_nodes(v);
      return nullptr;
    }
    *expr_vector_at(v, i) = n;
  }
  return v;
}

void hop_free_value_vector(NodeVector* v) { free_value_vector(v); }

void hop_set_null(ExprNode* node) {
  expr_set_null(node);
  node->flags |= EXPR_EVALUATED;
}

void hop_set_null_vector(NodeVector* v) {
  for (uint32_t i = 0; i < v->count; ++i) {
    if (ExprNode* n = expr_vector_node(v, i)) hop_set_null(n);
  }
}

// ---- counters, cancel ------------------------------------------------------------------------

void hop_count(int counter) {
  TaskContext* task = thr_current_task();
  if (task == nullptr) return;
  ctr_add(task->database, task->connection, counter, 1);
}

namespace {

// The connection asked for a cancel check at every row (option 90 = 1, background
// priority). Advice only: without the connection or option services the answer is no.
bool each_row_checked() {
  // Every missing piece (task, connection, services, option set) leads to false, and the caller
  // then relies on page crossings alone.
  TaskContext* task = thr_current_task();
  if (task == nullptr || task->connection == nullptr || !conn_services_installed() || !dbopt_services_installed())
    return false;
  const OptionSet* set = conn_option_set(task->connection);
  return set != nullptr && dbopt_value_word(set, bopt_number(BOPT_BACKGROUND_PRIORITY)) == 1;
}

}  // namespace

bool hop_check_cancel(TableInstance* instance) {
  bool check = each_row_checked();
  // The page flag is taken even when the option already asks for a check, so a crossing is
  // consumed by the row that saw it and does not trigger a second check later.
  if (instance != nullptr && tinst_take_crossed_page(instance)) check = true;
  if (!check || sched_yield(1) == 0) return false;
  err_raise(ERR_INTERRUPTED);
  return true;
}

// ---- partition sides -------------------------------------------------------------------------

bool hpart_side_init(HashPartitionSide* side, PlanIterator* node, NodeVector* vector, uint32_t level) {
  *side = HashPartitionSide{};
  // The side was just overwritten without freeing anything, so the caller must pass one that holds
  // no table. The level recorded here is the salt of the pass that writes the rows; the pass that
  // reads them back uses the next one.
  side->level = level;
  void* block = heap_alloc(nullptr, HEAP_TAG_WORK_TABLE, sizeof(WorkTable));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  side->table = new (block) WorkTable();
  StatementContext* statement = node != nullptr ? node->statement_context() : nullptr;
  wt_create(side->table, node, statement);
  bool ok = side->table->definition != nullptr && wt_add_columns(side->table, vector);
  if (ok) side->instance = wt_new_instance(side->table, statement);
  // Each step runs only if the one before it succeeded, and the fields not reached stay null. That
  // is what allows hpart_side_free to undo a half-made side.
  if (side->instance != nullptr) side->columns = wt_column_nodes(side->table, side->instance, 0);
  ok = ok && side->columns != nullptr;
  if (!ok) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    hpart_side_free(side);
    return false;
  }
  // The pass is the table's one writer and the table has no index: its rows go in through
  // the append path until the partition is collected.
  side->table->append_run = &side->append;
  hop_count(CTR_HASH_PARTITIONS);
  return true;
}

// The pointer comparison tells whether this side's run is still open. A second call, or a call for
// a side whose run was never opened, does nothing, so both collecting and freeing may call it.
void hpart_side_end_writes(HashPartitionSide* side) {
  if (side->table == nullptr || side->table->append_run != &side->append) return;
  side->table->append_run = nullptr;
  rowpg_append_end(&side->append);
}

void hpart_side_free(HashPartitionSide* side) {
  hpart_side_end_writes(side);
  if (side->instance != nullptr) {
    // The instance's row-value vector names the column nodes: it goes first.
    expr_vector_free(side->instance->current_values);
    // Cleared so that tinst_destroy does not meet the vector that was just freed.
    side->instance->current_values = nullptr;
  }
  wt_free_column_nodes(side->columns);
  if (side->instance != nullptr) tinst_destroy(side->instance);
  if (side->table != nullptr) {
    wt_destroy(side->table);
    // The table was built by placement new in a heap block, so its destructor is called by hand
    // before the block is freed.
    side->table->~WorkTable();
    heap_free(side->table);
  }
  *side = HashPartitionSide{};
}

bool hpart_side_write(HashPartitionSide* side, NodeVector* vector) {
  if (wt_insert_row(side->table, side->instance, vector) != ERR_SUCCESS) return false;
  // Only rows that were really stored are counted.
  ++side->rows;
  hop_count(CTR_HASH_PARTITION_ROWS);
  return true;
}

// ---- HashOperator ----------------------------------------------------------------------------

uint32_t HashOperator::choose_bucket_count(double row_estimate, uint32_t largest) {
  // Takes the first table entry, in table order, that fits under the largest count and whose row
  // threshold does not exceed the estimate. If no threshold is low enough, the last fitting entry
  // stands; if no entry fits at all, the clamp at the end answers the largest count itself.
  uint32_t chosen = HASH_BUCKET_TABLE[0].buckets;
  for (const HashBucketChoice& c : HASH_BUCKET_TABLE) {
    if (c.buckets > largest) continue;
    chosen = c.buckets;
    if (c.rows <= row_estimate) break;
  }
  return chosen > largest ? largest : chosen;
}

// Only the settings are prepared here; the heap and the table come with begin_build. The derived
// constructor must set key_count_ before that, because the table is made with it.
HashOperator::HashOperator(PlanIterator* node, const HashParams* params) : node_(node) {
  TaskContext* task = thr_current_task();
  connection_ = task != nullptr ? task->connection : nullptr;
  StatementPlan* plan = node != nullptr ? node->owning_plan() : nullptr;
  monitor_ = plan != nullptr ? plan->memory_monitor() : nullptr;
  if (params != nullptr) {
    pass_flag_ = params->pass_flag;
    page_limit_ = params->page_limit;
    row_estimate_ = params->row_estimate;
  } else {
    page_limit_ = HASH_PAGE_LIMIT_DEFAULT;
  }
  // The bucket array is a chunked array of pointers: its largest count under the current
  // block limit bounds the choice.
  bucket_count_ = choose_bucket_count(row_estimate_, chunkbuf_max_count(sizeof(HashBlock*), nullptr));
  rht_clear(&table_);
}

HashOperator::~HashOperator() {
  // A build that a failure left behind (give-up, cancel, storage error).
  if (heap_ != nullptr) {
    if (table_.buckets != nullptr) {
      // These are the steps of end_build without collecting partitions: that call is virtual, and
      // the derived part of the object is already gone when this destructor runs. The row vector
      // is needed to release the stored values, so it outlives the table, and the heap that holds
      // both goes last.
      rht_release_rows(&table_, row_vector_);
      rht_free(&table_);
    }
    free_value_vector(row_vector_);
    row_vector_ = nullptr;
    heap_destroy(&heap_);
  }
}

// The page limit is tested first and holds without a monitor; reaching it exactly already counts
// as full. The monitor's last answer is reused while the page count stands still.
bool HashOperator::memory_full() {
  const uint32_t pages = heap_page_count(heap_);
  if (pages >= page_limit_) return true;
  if (monitor_ == nullptr) return false;
  // Memory grows a page at a time: the monitor's figures for this task change only then.
  if (pages != monitor_pages_) {
    monitor_pages_ = pages;
    monitor_stop_ = monitor_->must_stop() != 0;
  }
  return monitor_stop_;
}

bool hop_cannot_spill(HashOperator* op, uint32_t level) {
  // Exactly 20 rows are refused, 21 are enough. The level is the salt of the current pass: the
  // first pass makes partitions of level 0, and the pass over a level 9 partition has salt 10, so
  // it may not split again.
  if (op->table_.inserted > HASH_MIN_ROWS_TO_SPILL && level < HASH_LEVEL_LIMIT) return false;
  op->overflow_ = 1;
  return true;
}

bool HashOperator::begin_build(NodeVector* vector) {
  // The overflow flag stays clear here, so the caller sees a plain failure and not a give-up.
  if (monitor_ != nullptr && monitor_->must_stop() != 0) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  TaskContext* task = thr_current_task();
  heap_ = heap_create_shared(HEAP_PAGE_PRIVATE, task);
  if (heap_ == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  // The private heap's pages count for the statement's task, which is what the memory
  // monitor weighs against the task's fair share of the cache; uncharged, a build would
  // never see the monitor say stop however large it grew.
  heap_charge_to_task(heap_, task);
  // No real page count equals this value, so the first memory_full of the build asks the monitor
  // afresh and does not reuse the answer of the previous build.
  monitor_pages_ = UINT32_MAX;
  monitor_stop_ = false;
  row_vector_ = hop_value_vector(heap_, vector);
  // Clearing comes before the test below: if the row vector could not be made, the table has no
  // buckets and the destructor knows there is nothing to release in it. The heap is left for the
  // destructor in either failure.
  rht_clear(&table_);
  if (row_vector_ == nullptr || !rht_init(&table_, heap_, bucket_count_, key_count_)) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  // The row store takes its row layout from the row vector, so the vector must exist first and
  // keep its types for the whole build.
  rowstore_init(table_.row_store, heap_, row_vector_);
  return true;
}

void HashOperator::end_build(bool release) {
  // Collecting comes before the heap test, so partitions are handed over even when no build is
  // standing.
  collect_partitions();
  if (heap_ == nullptr) return;
  if (table_.buckets != nullptr) {
    if (release) rht_release_rows(&table_, row_vector_);
    rht_free(&table_);
  }
  // Leaves no bucket pointer into the heap destroyed below; a later build or the destructor starts
  // from an empty table.
  rht_clear(&table_);
  free_value_vector(row_vector_);
  row_vector_ = nullptr;
  heap_destroy(&heap_);
}

// The values pass through the row vector, whose nodes have the types the row store was set up
// with. The record is not yet in the table: the caller inserts it with the probe of its preceding
// lookup.
char* HashOperator::store_row(NodeVector* vector, bool link) {
  char* row = rowstore_new_row(table_.row_store, link, false, false);
  if (row == nullptr) return nullptr;
  // The shorter vector sets the count, so neither is read past its end.
  const uint32_t n = row_vector_->count < vector->count ? row_vector_->count : vector->count;
  for (uint32_t i = 0; i < n; ++i) expr_assign_value(expr_vector_node(row_vector_, i), expr_vector_node(vector, i));
  rowstore_pack(table_.row_store, row, row_vector_, -1);
  return row;
}

// ---- HashSpillOperator -----------------------------------------------------------------------

HashSpillOperator::~HashSpillOperator() {
  // Slots are still filled when a pass failed before collecting them; the pending list holds the
  // partitions no pass has taken. Both are owned here.
  for (HashPartition*& p : slots_) {
    if (p != nullptr) free_partition(p);
    p = nullptr;
  }
  while (pending_ != nullptr) {
    HashPartition* p = pending_;
    // The link is read before the partition that holds it is freed.
    pending_ = p->next;
    free_partition(p);
  }
}

void HashSpillOperator::free_partition(HashPartition* p) {
  hpart_side_free(&p->side);
  p->~HashPartition();
  plan_free(p);
}

uint32_t HashSpillOperator::pending_count() const {
  uint32_t n = 0;
  for (HashPartition* p = pending_; p != nullptr; p = p->next) ++n;
  return n;
}

// Puts each filled slot at the head of the pending list, so the newest partitions are processed
// first: with slots 2 and 5 filled, the list becomes 5, 2, then the older ones. Emptying the slots
// lets the next pass make its own partitions, and ending the writes makes the tables readable.
void HashSpillOperator::collect_partitions() {
  for (HashPartition*& p : slots_) {
    if (p == nullptr) continue;
    hpart_side_end_writes(&p->side);
    p->next = pending_;
    pending_ = p;
    p = nullptr;
  }
}

bool HashSpillOperator::spill_row(HashProbe* probe, NodeVector* vector) {
  // The bucket index comes from the lookup the caller has just made with this probe, so spill_row
  // must follow an rht_find of the same row. Index 25, for example, goes to slot 25 % 11 = 3.
  // Equal keys share a bucket and therefore a partition.
  const uint32_t index = probe->bucket_index % HASH_PARTITIONS;
  HashPartition* p = slots_[index];
  if (p == nullptr) {
    void* block = plan_alloc(sizeof(HashPartition), node_, HEAP_TAG_GENERIC);
    if (block == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    p = new (block) HashPartition();
    if (!hpart_side_init(&p->side, node_, vector, probe->salt)) {
      p->~HashPartition();
      plan_free(p);
      return false;
    }
    // The slot is filled only after the side is complete, so a partition found in a slot can
    // always be written to.
    slots_[index] = p;
  }
  return hpart_side_write(&p->side, vector);
}

int HashSpillOperator::first_pass() {
  HashProbe probe;
  hprobe_init(&probe);
  probe.salt = 0;
  if (!begin(hashed_)) return IT_ERROR;
  // Goes to true once and stays so for the rest of the pass. If a later row were tried in memory
  // again, a key that already has rows in a partition could also enter the table, and it would
  // come out twice.
  bool spilling = false;
  for (;;) {
    const int r = it_fetch(input_, IT_FORWARD);
    if (r == IT_NO_ROW) break;
    if (r != IT_OK && r != IT_ROW_AGAIN) {
      finish(true);
      return IT_ERROR;
    }
    if (!spilling) {
      // An answer of 0 leaves the row unstored, so the same row falls through to the spill below;
      // only an answer of 1 moves on to the next input row.
      const int a = add_row(hashed_, &probe);
      if (a == 1) continue;
      if (a != 0 || hop_cannot_spill(this, probe.salt)) {
        finish(true);
        return IT_ERROR;
      }
      spilling = true;
    }
    if (spill(hashed_, &probe) != 1) {
      finish(true);
      return IT_ERROR;
    }
  }
  finish(true);
  // Finishing can itself fail while writing results, so the error state is looked at once more.
  return err_pending() ? IT_ERROR : IT_OK;
}

int HashSpillOperator::partition_pass(HashPartition* partition) {
  HashPartitionSide* side = &partition->side;
  // The column nodes serve as the row here: each fetch from the instance changes what they yield,
  // and they take the place of the hashed vector of the first pass.
  NodeVector* columns = side->columns;
  if (!begin(columns)) return IT_ERROR;
  HashProbe probe;
  hprobe_init(&probe);
  // A new salt is what makes a further split useful. The rows of this partition all had the same
  // remainder under the old one and would land in a single partition again. A level 0 partition is
  // read with salt 1 and spills into level 1.
  probe.salt = side->level + 1;
  bool spilling = false;
  uint32_t r = wt_fetch(side->instance, true);
  for (; r == 1; r = wt_fetch(side->instance, false)) {
    if (hop_check_cancel(side->instance)) return IT_ERROR;
    if (!spilling) {
      const int a = add_row(columns, &probe);
      if (a == 1) continue;
      if (a != 0 || hop_cannot_spill(this, probe.salt)) return IT_ERROR;
      spilling = true;
    }
    if (spill(columns, &probe) != 1) return IT_ERROR;
  }
  // The fetch answers 1 for a row and 0 at the end; anything else is an error code, raised unless
  // an error is already recorded.
  if (r != 0) {
    if (!err_pending()) err_raise(r);
    return IT_ERROR;
  }
  finish(true);
  return err_pending() ? IT_ERROR : IT_OK;
}

int HashSpillOperator::run() {
  // The hashed vector is null when HashGrouping ran out of memory in its constructor, which has
  // recorded the error.
  if (hashed_ == nullptr) return IT_ERROR;
  const int r = first_pass();
  return r == IT_OK ? run_pending() : r;
}

int HashSpillOperator::run_pending() {
  int r = IT_OK;
  while (r == IT_OK && pending_ != nullptr) {
    HashPartition* p = pending_;
    // Unlinked before the pass, because the pass puts its own partitions at the head of the list.
    // The partition is freed only after its pass, which reads through its column nodes.
    pending_ = p->next;
    r = partition_pass(p);
    free_partition(p);
    // A pass that ended well has collected already and this finds empty slots; after a failed one
    // it closes the append runs still open.
    collect_partitions();
  }
  return r;
}

// ---- HashDistinct ----------------------------------------------------------------------------

HashDistinct::HashDistinct(PlanIterator* node, const HashParams* params, const HashNodeParts* parts)
    : HashSpillOperator(node, params) {
  input_ = parts->input;
  hashed_ = parts->row;
  // Every column of the row is part of the key. The hashed vector is the node's own row, so unlike
  // in HashGrouping it is not freed here.
  key_count_ = parts->row->count;
  out_table_ = parts->out_table;
  out_instance_ = parts->out_instance;
}

int HashDistinct::add_row(NodeVector* vector, HashProbe* probe) {
  expr_vector_evaluate(vector);
  if (err_pending()) return 3;
  // The lookup also fills the probe that the insert, or the spill after an answer of 0, depends
  // on. A row that is found is a duplicate and needs no memory, which is why the memory test comes
  // after it.
  if (rht_find(&table_, vector, probe) != nullptr) return 1;
  if (memory_full()) return 0;
  char* row = store_row(vector, false);
  if (row == nullptr || !rht_insert(&table_, row, probe)) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return 3;
  }
  // A row goes to the output when its key first appears, so finishing a build has nothing left to
  // write. If the operator gives up later, these rows are already in the output table.
  return wt_insert_row(out_table_, out_instance_, vector) == ERR_SUCCESS ? 1 : 3;
}

int HashDistinct::spill(NodeVector* vector, HashProbe* probe) {
  expr_vector_evaluate(vector);
  if (err_pending()) return 3;
  // A key in memory has had its row written, so the duplicate is dropped. Other rows are spilled
  // unfiltered, and duplicates among them are removed when the partition is processed.
  if (rht_find(&table_, vector, probe) != nullptr) return 1;
  return spill_row(probe, vector) ? 1 : 3;
}

// ---- HashGrouping ----------------------------------------------------------------------------

namespace {

// A node without an entry in the list maps to itself, so constants and per-execution operands,
// which have no partition column, stay as they are.
ExprNode* substitute_lookup(void* list, ExprNode* node) {
  for (SubstEntry* e = static_cast<SubstList*>(list)->first; e != nullptr; e = e->next) {
    if (e->from == node) return e->to;
  }
  return node;
}

// Compares node pointers, not expressions: two separate nodes for the same expression each get a
// column.
bool hashed_holds(NodeVector* v, uint32_t count, ExprNode* node) {
  for (uint32_t i = 0; i < count; ++i) {
    if (expr_vector_node(v, i) == node) return true;
  }
  return false;
}

}  // namespace

HashGrouping::HashGrouping(PlanIterator* node, const HashParams* params, const HashNodeParts* parts)
    : HashSpillOperator(node, params) {
  input_ = parts->input;
  node_row_ = parts->row;
  key_count_ = parts->key_count;
  out_table_ = parts->out_table;
  out_instance_ = parts->out_instance;
  null_warning_ = parts->null_warning;
  // The hashed vector: the grouping columns, then every distinct aggregate operand that is
  // neither constant nor per execution, in order of first appearance.
  const uint32_t n = node_row_->count;
  // An upper bound that counts every operand. Two grouping columns and two aggregates over the
  // same operand node x give room 2 + 1 + 1 = 4, while the vector ends with 3 entries. The count
  // is corrected to the entries used once the vector is filled.
  uint32_t room = key_count_;
  for (uint32_t i = key_count_; i < n; ++i) room += expr_vector_node(node_row_, i) != nullptr ? expr_vector_node(node_row_, i)->operand_count : 0;
  NodeVector* h = expr_vector_new(nullptr, room == 0 ? 1 : room);
  if (h == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  uint32_t used = 0;
  for (uint32_t i = 0; i < key_count_; ++i) *expr_vector_at(h, used++) = expr_vector_node(node_row_, i);
  for (uint32_t i = key_count_; i < n; ++i) {
    ExprNode* aggregate = expr_vector_node(node_row_, i);
    if (aggregate == nullptr) continue;
    for (uint32_t k = 0; k < aggregate->operand_count; ++k) {
      ExprNode* operand = expr_pair(aggregate, k)->operand;
      if (operand == nullptr || (operand->flags & (EXPR_CONSTANT | EXPR_PER_EXECUTION)) != 0) continue;
      // The search covers the grouping columns too, so an aggregate over a grouping column shares
      // its entry.
      if (hashed_holds(h, used, operand)) continue;
      *expr_vector_at(h, used++) = operand;
    }
  }
  h->count = used;
  hashed_ = h;
}

HashGrouping::~HashGrouping() {
  // The flag is set by the first begin and stays set, so the storage is released here whether or
  // not the last build was finished.
  if (aggregates_built_) aggset_free_storage(&aggregates_);
  // The build a failure left behind goes before the hashed vector it reads.
  if (heap_ != nullptr) {
    if (table_.buckets != nullptr) {
      rht_release_rows(&table_, row_vector_);
      rht_free(&table_);
    }
    free_value_vector(row_vector_);
    row_vector_ = nullptr;
    heap_destroy(&heap_);
  }
  expr_vector_free(hashed_);
  hashed_ = nullptr;
}

bool HashGrouping::begin(NodeVector* vector) {
  // The row vector is shaped after the node's row (grouping columns, then aggregates), not after
  // the vector being read, which holds grouping columns and operands.
  if (!begin_build(node_row_)) return false;
  SubstList list;
  // For a partition, each hashed node is mapped to the partition column that stores its values.
  // With hashed entries g, x and columns c0, c1, an aggregate over x is built to read c1. In the
  // first pass the vector is the hashed one itself and nothing is replaced.
  if (vector != hashed_ && !subst_add_vectors(&list, hashed_, vector)) {
    subst_free(&list);
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  const bool ok = aggset_build(&aggregates_, node_row_, row_vector_, key_count_,
                               list.first != nullptr ? substitute_lookup : nullptr, &list);
  subst_free(&list);
  // Set before the result is tested, so that a partly built set is released as well.
  aggregates_built_ = true;
  if (!ok) {
    err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  return true;
}

void HashGrouping::finish(bool release) {
  (void)release;  // the stored values are always dropped: unpacking only lends them
  // A give-up or a failure writes nothing: the node's fallback empties the table anyway.
  if (heap_ != nullptr && overflow_ == 0 && !err_pending()) {
    // Groups are complete only once all rows of the pass are read, so results are written here and
    // not in add_row. Groups that went to partitions are written by the passes over those
    // partitions.
    HashProbe probe;
    hprobe_init(&probe);
    for (char* row = rht_first(&table_, &probe); row != nullptr; row = rht_next(&table_, &probe)) {
      rowstore_unpack(table_.row_store, row, row_vector_);
      const uint32_t st = wt_insert_row(out_table_, out_instance_, row_vector_);
      // The nodes let go of the lent values before the next row is unpacked and before end_build
      // releases the stored ones.
      hop_set_null_vector(row_vector_);
      if (st != ERR_SUCCESS) break;
    }
  }
  if (aggregates_built_) aggset_destroy(&aggregates_);
  end_build(true);
}

int HashGrouping::add_row(NodeVector* vector, HashProbe* probe) {
  expr_vector_evaluate(vector);
  if (err_pending()) return 3;
  // A known group accumulates even when memory is full; only a new group has to pass the memory
  // test.
  char* row = rht_find(&table_, vector, probe);
  if (row == nullptr) {
    if (memory_full()) return 0;
    row = rowstore_new_row(table_.row_store, false, false, false);
    if (row == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return 3;
    }
    // The key values come from the row vector, while the aggregates start from the state
    // aggset_empty_row puts into the row. The current row is then accumulated below like any later
    // one, so the first row of a group needs no special case.
    for (uint32_t i = 0; i < key_count_; ++i) expr_assign_value(expr_vector_node(row_vector_, i), expr_vector_node(vector, i));
    aggset_empty_row(&aggregates_, table_.row_store, row, key_count_);
    rowstore_pack(table_.row_store, row, row_vector_, static_cast<int32_t>(key_count_));
    if (!rht_insert(&table_, row, probe)) {
      err_raise(ERR_OUT_OF_MEMORY);
      return 3;
    }
  }
  aggset_accumulate_row(&aggregates_, table_.row_store, row, key_count_, null_warning_);
  return err_pending() ? 3 : 1;
}

int HashGrouping::spill(NodeVector* vector, HashProbe* probe) {
  expr_vector_evaluate(vector);
  if (err_pending()) return 3;
  // Rows of a group in memory are still added to it. Others are stored as plain values, grouping
  // columns and operands, and aggregated from the start in the partition's pass, so partial
  // results never have to be merged.
  if (char* row = rht_find(&table_, vector, probe); row != nullptr) {
    aggset_accumulate_row(&aggregates_, table_.row_store, row, key_count_, null_warning_);
    return err_pending() ? 3 : 1;
  }
  return spill_row(probe, vector) ? 1 : 3;
}
