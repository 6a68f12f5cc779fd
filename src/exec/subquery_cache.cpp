/*
 * Keeps earlier sub-query results and answers from them when the same correlation values return. A
 * lookup loads the current values into one row vector and probes the hash table; when it gives no
 * answer, the caller can pass the fresh result to sqc_store, which reloads that vector, packs it
 * into a row and puts an entry at the front of the use list. Stores also drive the policy: adapt
 * runs from sqc_store alone, so lookups count probes and hits but never switch the caching state.
 */
#include "exec/subquery_cache.h"

#include <new>

#include "exec/exec_registry.h"
#include "exec/row_store.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/type_descriptor.h"

// One cached result: its packed row (keys, result) and the truth bit. Entries are linked
// in use order.
struct SqcEntry {
  SqcEntry* prev;
  SqcEntry* next;
  char* row;
  uint32_t flags;  // bit 0: the cached truth value
};

namespace {

constexpr uint32_t kTruthBit = 0x1;
// The row's link slots: 0 the hash table's chain, 1 the entry, 2 the back link.
constexpr uint32_t kEntrySlot = 1;

void count_cache_event(int counter) {
  TaskContext* task = thr_current_task();
  ctr_add(db_current(), task != nullptr ? task->connection : nullptr, counter, 1);
}

bool subquery_is_null_node(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }

// The bytes a value of the node's type takes at most in a row.
uint32_t value_bytes(const ExprNode* n) { return n->type.descriptor->max_stored_size(n->type.param); }

void free_store_blocks(RowStore* store) {
  for (char* b = store->block_chain; b != nullptr;) {
    // Each block begins with the link to the next one, so it is read before the block is freed.
    char* older = *reinterpret_cast<char**>(b);
    heap_free(b);
    b = older;
  }
  store->block_chain = nullptr;
  store->free_pointer = nullptr;
  store->free_bytes = 0;
}

}  // namespace

ResultCache::ResultCache(int kind, NodeVector* keys, ExprNode* result)
    : kind_(kind), keys_(keys), result_(result), countdown_(SQC_WARM_UP) {
  // A null or empty key vector leaves just one possible answer, so such a cache never builds a
  // table; the warming path can therefore rely on at least one key.
  state_ = keys != nullptr && keys->count > 0 ? SQC_WARMING : SQC_UNCORRELATED;
}

ResultCache::~ResultCache() {
  // Must come before row_ is freed, since releasing the table's rows takes that vector.
  free_table();
  if (row_ != nullptr) expr_vector_free_with_nodes(row_);
  row_ = nullptr;
  if (owns_keys_) expr_vector_free(keys_);
  keys_ = nullptr;
}

void ResultCache::destroy(uint32_t flags) {
  void* block = this;
  this->~ResultCache();
  if ((flags & 1) != 0) plan_free(block);
}

void ResultCache::free_table() {
  if (table_made_) {
    // Row values are released while the store's blocks still exist, and the store is read before
    // rht_free. The table_made_ flag lets reset and the destructor both come here without touching
    // an unbuilt table.
    rht_release_rows(&table_, row_);
    RowStore* store = table_.row_store;
    if (store != nullptr) free_store_blocks(store);
    rht_free(&table_);
    table_made_ = false;
  }
  for (SqcEntry* lists : {head_, free_entries_}) {
    for (SqcEntry* e = lists; e != nullptr;) {
      SqcEntry* next = e->next;
      heap_free(e);
      e = next;
    }
  }
  head_ = tail_ = free_entries_ = nullptr;
  entries_ = 0;
}

// One node per key (typed like the key) and one for the result: the packed row's columns.
bool ResultCache::make_row_vector() {
  const uint32_t n = keys_->count;
  row_ = expr_vector_new(nullptr, n + 1);
  if (row_ == nullptr) return false;
  // With two keys, nodes 0 and 1 take the key types and node 2 the result's; a null result
  // expression gets an integer column as a placeholder.
  for (uint32_t i = 0; i <= n; ++i) {
    const ExprNode* like = i < n ? *expr_vector_at(keys_, i) : result_;
    ExprNode* node = like != nullptr ? expr_new_null_detached(nullptr, like->type.descriptor->type_code())
                                     : expr_new_null_detached(nullptr, TYPE_INT);
    if (node == nullptr) return false;
    if (like != nullptr) node->type = like->type;
    node->flags |= EXPR_NULL | EXPR_EVALUATED;
    *expr_vector_at(row_, i) = node;
  }
  return true;
}

void ResultCache::activate() {
  // Truth caches skip this test: their answer is a flag bit in the entry and their result column
  // is packed as NULL.
  if (result_ != nullptr && kind_ == PLAN_KIND_VALUE_CACHE && value_bytes(result_) >= SQC_LONG_VALUE) {
    state_ = SQC_NEVER;
    return;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < keys_->count; ++i) {
    const uint32_t b = value_bytes(*expr_vector_at(keys_, i));
    // A long key counts as the full limit: alone it gives exactly SQC_MAX_KEY_BYTES and passes,
    // but beside a 4-byte key the total is over the limit and the cache is refused.
    total += b >= SQC_LONG_VALUE ? SQC_MAX_KEY_BYTES : b;
  }
  if (total > SQC_MAX_KEY_BYTES) {
    state_ = SQC_NEVER;
    return;
  }
  if (row_ == nullptr && !make_row_vector()) {
    state_ = SQC_NEVER;
    return;
  }
  if (!rht_init(&table_, this, SQC_BUCKETS, keys_->count)) {
    state_ = SQC_NEVER;
    return;
  }
  rowstore_init(table_.row_store, this, row_);
  table_made_ = true;
  state_ = SQC_CACHING;
  count_cache_event(CTR_SUBQUERY_CACHE_ACTIVATED);
}

void ResultCache::adapt() {
  switch (state_) {
    case SQC_WARMING:
      // A count of 3 reaches 0 on the third store, which activates the cache; the guard keeps an
      // unsigned zero from wrapping.
      if (countdown_ > 0) --countdown_;
      if (countdown_ == 0) activate();
      return;
    case SQC_LOOKUP_ONLY:
    case SQC_CACHING: {
      if (probes_ < SQC_JUDGE_PROBES) return;
      // The counts run on across switches between the two states, so the ratio is cumulative: 5
      // hits in 100 probes is 0.05, and 100 more probes that all hit raise it to 105/200, or
      // 0.525.
      const double r = static_cast<double>(hits_) / static_cast<double>(probes_);
      if (state_ == SQC_LOOKUP_ONLY) {
        if (r > SQC_STORE_RATIO) {
          state_ = SQC_CACHING;
          count_cache_event(CTR_SUBQUERY_CACHE_STORING);
        } else if (r < SQC_DROP_RATIO) {
          free_table();
          hits_ = probes_ = 0;
          state_ = SQC_DROPPED;
          count_cache_event(CTR_SUBQUERY_CACHE_DROPPED);
        }
      } else if (r < SQC_LOOKUP_ONLY_RATIO) {
        // A storing cache is demoted first and never dropped directly; dropping takes a later
        // store that finds the ratio below SQC_DROP_RATIO.
        state_ = SQC_LOOKUP_ONLY;
        count_cache_event(CTR_SUBQUERY_CACHE_LOOKUP_ONLY);
      }
      return;
    }
    default:
      return;
  }
}

// The entry must be on the list: null links are read as being head or tail, so unlinking a loose
// entry would empty the list.
void ResultCache::lru_unlink(SqcEntry* e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else head_ = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  else tail_ = e->prev;
  e->prev = e->next = nullptr;
}

void ResultCache::lru_front(SqcEntry* e) {
  e->prev = nullptr;
  e->next = head_;
  if (head_ != nullptr) head_->prev = e;
  head_ = e;
  if (tail_ == nullptr) tail_ = e;
}

// The correlation values into the row vector's key nodes.
static void load_keys(NodeVector* keys, NodeVector* row, ExprNode* key_source) {
  for (uint32_t i = 0; i < keys->count; ++i) {
    ExprNode* k = *expr_vector_at(keys, i);
    // Operand 0 is not a key, so key i is operand i + 1. The node's present operand takes
    // precedence over the pointer held in the key vector.
    if (key_source != nullptr && i + 1 < key_source->operand_count) k = expr_pair(key_source, i + 1)->operand;
    ExprNode* t = *expr_vector_at(row, i);
    expr_evaluate(k);
    expr_invalidate(t);
    if (subquery_is_null_node(k)) {
      t->type.descriptor->release_value(t);
      t->flags |= EXPR_NULL | EXPR_EVALUATED;
    } else {
      expr_assign(t, k);
      t->flags = (t->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    }
  }
}

int sqc_lookup(ResultCache* c, ExprNode* result) {
  if (c->state_ == SQC_UNCORRELATED_KNOWN) return c->remembered_truth_ ? SQC_HIT_TRUE : SQC_HIT_FALSE;
  if (c->state_ != SQC_LOOKUP_ONLY && c->state_ != SQC_CACHING) return SQC_NOT_CACHING;
  ++c->probes_;
  count_cache_event(CTR_SUBQUERY_CACHE_PROBES);
  load_keys(c->keys_, c->row_, c->key_source_);
  HashProbe probe;
  hprobe_init(&probe);
  char* row = rht_find(&c->table_, c->row_, &probe);
  if (row == nullptr) return SQC_MISS;
  ++c->hits_;
  count_cache_event(CTR_SUBQUERY_CACHE_HITS);
  auto* e = reinterpret_cast<SqcEntry*>(*row_link(row, kEntrySlot));
  c->lru_unlink(e);
  c->lru_front(e);
  if (result == nullptr) return (e->flags & kTruthBit) != 0 ? SQC_HIT_TRUE : SQC_HIT_FALSE;
  rowstore_unpack(c->table_.row_store, row, c->row_);
  ExprNode* v = *expr_vector_at(c->row_, c->keys_->count);
  // The result node is being evaluated: what reads it has threaded itself on it already.
  // Invalidating it here would unthread those readers, which then keep this value for
  // every later outer row.
  if (subquery_is_null_node(v)) {
    result->type.descriptor->release_value(result);
    result->flags |= EXPR_NULL | EXPR_EVALUATED;
  } else {
    expr_assign(result, v);
    result->flags = (result->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }
  return SQC_HIT_VALUE;
}

void sqc_store(ResultCache* c, const ExprNode* value, int truth) {
  // Without correlation only a truth is remembered; a value store arrives with truth -1 and
  // changes nothing.
  if (c->state_ == SQC_UNCORRELATED) {
    if (truth >= 0) {
      c->remembered_truth_ = truth != 0;
      c->state_ = SQC_UNCORRELATED_KNOWN;
    }
    return;
  }
  if (c->state_ != SQC_CACHING && c->state_ != SQC_WARMING && c->state_ != SQC_LOOKUP_ONLY) return;
  const bool was_caching = c->state_ == SQC_CACHING;
  c->adapt();
  // adapt may have demoted the cache or freed its table, so the state is tested again. A store
  // that activates caching, or brings it back from lookups only, is not kept itself; saving starts
  // with a later one.
  if (!was_caching || c->state_ != SQC_CACHING) return;
  // The keys are the current correlation values (a lookup read them already, but a store
  // may follow a lookup that found the cache not yet caching).
  load_keys(c->keys_, c->row_, c->key_source_);
  ExprNode* v = *expr_vector_at(c->row_, c->keys_->count);
  expr_invalidate(v);
  if (value == nullptr || subquery_is_null_node(value)) {
    v->type.descriptor->release_value(v);
    v->flags |= EXPR_NULL | EXPR_EVALUATED;
  } else {
    expr_assign(v, const_cast<ExprNode*>(value));
    v->flags = (v->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  }
  HashProbe probe;
  hprobe_init(&probe);
  if (rht_find(&c->table_, c->row_, &probe) != nullptr) return;  // stored already
  SqcEntry* e;
  char* row;
  if (c->entries_ >= SQC_MAX_ENTRIES && c->tail_ != nullptr) {
    // The least recently used entry goes; its row keeps the same layout and is refilled.
    e = c->tail_;
    // The entry and its row are reused, so entries_ stays as it is. The row leaves the table
    // before its values are released, so no chain leads to a row without values.
    c->lru_unlink(e);
    rht_delete(&c->table_, e->row);
    rowstore_release_row_values(c->table_.row_store, e->row);
    row = e->row;
    for (uint32_t i = 0; i < 3; ++i) *row_link(row, i) = nullptr;
    count_cache_event(CTR_SUBQUERY_CACHE_EVICTIONS);
    // The probe was positioned before the delete: position it again.
    hprobe_init(&probe);
    rht_find(&c->table_, c->row_, &probe);
  } else {
    e = static_cast<SqcEntry*>(heap_alloc(c, HEAP_TAG_GENERIC, sizeof(SqcEntry)));
    row = e != nullptr ? rowstore_new_row(c->table_.row_store, true, true, true) : nullptr;
    if (row == nullptr) {
      heap_free(e);
      return;  // memory is short: the result is simply not kept
    }
    ++c->entries_;
  }
  rowstore_pack(c->table_.row_store, row, c->row_, -1);
  *row_link(row, kEntrySlot) = reinterpret_cast<char*>(e);
  e->row = row;
  e->flags = truth > 0 ? kTruthBit : 0;
  if (!rht_insert(&c->table_, row, &probe)) {
    // The entry is not on the use list yet, so it can be freed outright. The count goes down for a
    // reused entry too, since eviction left it included.
    rowstore_release_row_values(c->table_.row_store, row);
    --c->entries_;
    heap_free(e);
    return;
  }
  c->lru_front(e);
  count_cache_event(CTR_SUBQUERY_CACHE_STORES);
}

// Also revives a cache in SQC_NEVER or SQC_DROPPED and makes an uncorrelated one forget its
// answer; the key vector and the row vector are kept.
void sqc_reset(ResultCache* c) {
  c->free_table();
  c->hits_ = c->probes_ = 0;
  c->countdown_ = SQC_WARM_UP;
  c->state_ = c->keys_ != nullptr && c->keys_->count > 0 ? SQC_WARMING : SQC_UNCORRELATED;
}

int ResultCache::lookup_truth() {
  const int r = sqc_lookup(this, nullptr);
  // Truth answers are 2 for true and 3 for false, so a caller must compare and not test for
  // nonzero; a miss and a cache that is not caching both give 0.
  return r == SQC_HIT_TRUE || r == SQC_HIT_FALSE ? r : 0;
}
void ResultCache::store_truth(bool answer) { sqc_store_truth(this, answer); }
bool ResultCache::lookup_value(ExprNode* target) {
  if (state_ == SQC_UNCORRELATED || state_ == SQC_UNCORRELATED_KNOWN) return false;
  return sqc_lookup(this, target) == SQC_HIT_VALUE;
}
void ResultCache::store_value(const ExprNode* value) { sqc_store_value(this, value); }
void ResultCache::reset() { sqc_reset(this); }

ResultCache* sqc_new_truth_cache(void* memory, NodeVector* correlation, ExprNode* result) {
  return new (memory) ResultCache(PLAN_KIND_TRUTH_CACHE, correlation, result);
}

void sqc_list_push(ResultCache** owner_list, ResultCache* cache) {
  // New caches go in front, so sqc_list_delete destroys the newest first.
  cache->set_next_in_list(*owner_list);
  *owner_list = cache;
}

void sqc_list_delete(ResultCache* first) {
  while (first != nullptr) {
    ResultCache* next = first->next_in_list();  // read before the cache goes
    first->destroy(1);
    first = next;
  }
}

ResultCache* sqc_new_value_cache(void* near, ResultCache** owner_list, ExprNode* subquery_node) {
  if (subquery_node == nullptr || subquery_node->operand_count < 2) return nullptr;
  // Three operands give two keys, operands 1 and 2. The early null above raises no error, unlike
  // the memory failures below.
  const uint32_t n = subquery_node->operand_count - 1;
  NodeVector* keys = expr_vector_new(near, n);
  if (keys == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  for (uint32_t i = 0; i < n; ++i) *expr_vector_at(keys, i) = expr_pair(subquery_node, i + 1)->operand;
  void* block = plan_alloc(sizeof(ResultCache), near, HEAP_TAG_PLAN_VALUE_CACHE);
  if (block == nullptr) {
    expr_vector_free(keys);
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  auto* cache = new (block) ResultCache(PLAN_KIND_VALUE_CACHE, keys, subquery_node);
  cache->set_key_copy(subquery_node);
  cache->own_keys();
  if (owner_list != nullptr) sqc_list_push(owner_list, cache);
  return cache;
}

// A null parameter list makes an uncorrelated cache, which remembers a single truth.
SubqueryCache* sqc_make_plan_cache(StatementPlan* plan, NodeList* parameters, ExprNode* first_column) {
  NodeVector* keys = parameters != nullptr ? nodelist_to_vector(parameters, plan) : nullptr;
  void* block = plan_alloc(sizeof(ResultCache), plan, HEAP_TAG_PLAN_TRUTH_CACHE);
  if (block == nullptr) {
    expr_vector_free(keys);
    return nullptr;
  }
  ResultCache* cache = sqc_new_truth_cache(block, keys, first_column);
  if (keys != nullptr) cache->own_keys();
  return cache;
}
