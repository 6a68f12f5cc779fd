// The hash join with partition pairs and the index-join fallback. See hash_join.h.
#include "exec/hash_join.h"

#include <new>
#include <vector>

#include "access/index_flags.h"
#include "access/index_storage.h"
#include "catalog/index_def.h"
#include "exec/dml_columns.h"
#include "exec/exec_registry.h"
#include "exec/plan_protocol.h"
#include "exec/plan_support.h"
#include "exec/table_instance.h"
#include "exec/statement_plan.h"
#include "exec/table_scan_iterator.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/segarray.h"
#include "exec/row_store.h"
#include "values/node_vector.h"

namespace {


// A copy of the template whose entries that are nodes of `from_a` (`from_b`) become the
// nodes at the same position of `to_a` (`to_b`).
NodeVector* map_output(NodeVector* templ, NodeVector* from_a, NodeVector* to_a, NodeVector* from_b, NodeVector* to_b) {
  // The template itself stays unchanged, because every pass maps it afresh onto other row vectors.
  // The caller owns the copy.
  NodeVector* out = vec_copy(templ);
  if (out == nullptr) return nullptr;
  if (from_a != to_a) vec_replace_entries(out, from_a, to_a);
  if (from_b != to_b) vec_replace_entries(out, from_b, to_b);
  return out;
}

}  // namespace

// ---- BitFilter -------------------------------------------------------------------------------

void BitFilter::init(PlanIterator* owner, uint32_t blocks) {
  node = owner;
  bits = nullptr;
  bit_count = 0;
  // The limit is the smaller of the memory share (two blocks of 4096 bytes would allow 65536 bits)
  // and what one chunked array of 32-bit words can hold. The products are formed in 64 bits and
  // cut to UINT32_MAX only at the end, so they do not wrap early.
  const uint64_t by_blocks = uint64_t{blocks} * rowstore_block_size() * 8u;
  const uint64_t by_array = uint64_t{chunkbuf_max_count(4, nullptr)} * 32u;
  const uint64_t m = by_blocks < by_array ? by_blocks : by_array;
  max_bits = m > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(m);
}

void BitFilter::size(double rows, double divisor) {
  free();
  double ratio = divisor > 0 ? rows / divisor : rows;
  if (ratio < HASH_FILTER_MIN_RATIO) ratio = HASH_FILTER_MIN_RATIO;
  double want = ratio * HASH_FILTER_FACTOR;
  if (want > max_bits) want = max_bits;
  // Fewer than two bits per expected key would let too much through to be worth testing. With 1000
  // expected keys and max_bits 1500, the wish is cut to at most 1500, below 2000, and no filter is
  // made.
  if (want < 2 * ratio) return;
  bit_count = static_cast<uint32_t>(want);
  bits = chunkbuf_create_bits(nullptr, bit_count);
  if (bits == nullptr) bit_count = 0;  // no filter: the pass is only slower
}

void BitFilter::free() {
  if (bits != nullptr) {
    chunkbuf_free(bits);
    heap_free(bits);
  }
  bits = nullptr;
  bit_count = 0;
}

namespace {

// The bit of a folded hash: the folded hash is always even and its low bits follow the key
// closely for small integer keys, so it is mixed (a multiplication by the golden ratio)
// before it is reduced to the filter's range; a plain modulus used half the bits.
inline uint32_t filter_bit(uint32_t folded, uint32_t bit_count) {
  const uint32_t mixed = folded * 0x9E3779B1u;
  // Taking the high half of the product scales the mixed value into 0 .. bit_count - 1 without a
  // division: mixed 0x80000000 with 1000 bits gives 500.
  return static_cast<uint32_t>((uint64_t{mixed} * bit_count) >> 32);
}

}  // namespace

void BitFilter::set(uint32_t folded) {
  if (bits == nullptr) return;
  const uint32_t b = filter_bit(folded, bit_count);
  *static_cast<uint32_t*>(chunkbuf_elem(bits, b >> 5)) |= 1u << (b & 31);
}

// False proves that no build key with this hash was set; true only means there may be one, so the
// caller still has to look in the table or the partition.
bool BitFilter::test(uint32_t folded) const {
  if (bits == nullptr) return true;
  const uint32_t b = filter_bit(folded, bit_count);
  return (*static_cast<uint32_t*>(chunkbuf_elem(bits, b >> 5)) & (1u << (b & 31))) != 0;
}

// ---- HashJoin --------------------------------------------------------------------------------

HashJoin::HashJoin(PlanIterator* node, const HashParams* params, PlanIterator* input_a, PlanIterator* input_b,
                   NodeVector* vector_a, NodeVector* vector_b, bool a_builds, bool outer, uint32_t key_count,
                   const HashJoinOutput* output)
    : HashOperator(node, params),
      input_a_(input_a),
      input_b_(input_b),
      vector_a_(vector_a),
      vector_b_(vector_b),
      a_builds_(a_builds ? 1 : 0),
      configured_a_builds_(a_builds ? 1 : 0),
      outer_(outer ? 1 : 0) {
  key_count_ = key_count;
  out_table_ = output->table;
  out_instance_ = output->instance;
  output_template_ = output->output_template;
  if (params != nullptr) {
    filter_flag_ = params->filter_flag;
    divisor_[0] = params->divisor[0];
    divisor_[1] = params->divisor[1];
    filter_rows_ = params->filter_rows;
  }
  filter_.init(node, params != nullptr ? params->filter_blocks : 0);
}

// After a failed pass, pairs can still sit in pairs_ or on the pending list. A pair is in at most
// one of the two places, so none is freed twice.
HashJoin::~HashJoin() {
  end_pass();
  for (HashPartitionPair*& p : pairs_) {
    if (p != nullptr) free_pair(p);
    p = nullptr;
  }
  while (pending_ != nullptr) {
    HashPartitionPair* p = pending_;
    pending_ = p->next;
    free_pair(p);
  }
}

void HashJoin::free_pair(HashPartitionPair* p) {
  hpart_side_free(&p->a);
  hpart_side_free(&p->b);
  p->~HashPartitionPair();
  plan_free(p);
}

void HashJoin::end_pass() {
  filter_.free();
  expr_vector_free(output_);
  output_ = nullptr;
}

// The key is the first key_count_ nodes of the vector. One NULL among them rules out a match, so
// the loop stops there and later key nodes may remain unevaluated.
bool HashJoin::key_has_null(NodeVector* v) {
  for (uint32_t i = 0; i < key_count_; ++i) {
    ExprNode* n = expr_vector_node(v, i);
    expr_evaluate(n);
    if ((n->flags & EXPR_NULL) != 0) return true;
  }
  return false;
}

// Points the output at the nodes that hold the current rows of this pass. For the build side that
// is row_vector_, into which stored rows are unpacked, so evaluating output_ after each unpack
// yields the next joined row.
bool HashJoin::make_output(NodeVector* a_rows, NodeVector* b_rows) {
  expr_vector_free(output_);
  output_ = map_output(output_template_, vector_a_, a_rows, vector_b_, b_rows);
  if (output_ == nullptr) err_raise(ERR_OUT_OF_MEMORY);
  return output_ != nullptr;
}

bool HashJoin::write_output() {
  expr_vector_evaluate(output_);
  if (err_pending()) return false;
  return wt_insert_row(out_table_, out_instance_, output_) == ERR_SUCCESS;
}

// Only probe rows can be kept without a partner: the build side is set to NULLs and the probe row
// evaluated. An outer join therefore needs its preserved input on the probe side in every pass.
bool HashJoin::write_unmatched() {
  if (!outer_) return true;
  hop_set_null_vector(row_vector_);
  expr_vector_evaluate(probe_vector_);
  return write_output();
}

// A NULL key is dropped with success, since it can match nothing and unmatched build rows are not
// output. The hash goes into the filter before the row is stored, so a key in the table is not
// rejected later. entries_ counts new keys only: with 100 buckets and a load of 4, the 401st
// distinct key triggers growth, however many duplicates came before.
bool HashJoin::build_row(NodeVector* build, HashProbe* probe) {
  if (key_has_null(build)) return true;
  uint32_t stored = 0;
  const uint32_t bucket_hash = rht_hash(&table_, build, probe->salt, &stored);
  filter_.set(stored);
  char* found = rht_locate(&table_, build, probe, bucket_hash, stored);
  char* row = store_row(build, found != nullptr);
  if (row == nullptr || !rht_insert(&table_, row, probe)) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  if (found == nullptr && ++entries_ > grow_at_) grow_table(probe->salt);
  return !err_pending();
}

void HashJoin::start_table() {
  entries_ = 0;
  grow_at_ = table_.bucket_count * HASH_JOIN_GROW_LOAD;
}

void HashJoin::grow_table(uint32_t salt) {
  const uint32_t largest = chunkbuf_max_count(sizeof(HashBlock*), nullptr);
  const uint32_t want = choose_bucket_count(double(entries_) * HASH_JOIN_GROW_LOAD * 2, largest);
  if (want <= table_.bucket_count || !rht_grow(&table_, want, row_vector_, salt)) {
    grow_at_ = UINT32_MAX;  // as large as it gets (or no memory for more): chains grow instead
    return;
  }
  hop_set_null_vector(row_vector_);
  grow_at_ = table_.bucket_count * HASH_JOIN_GROW_LOAD;
}

// Runs between build and probe. 1000 keys in a 1500-bit filter call for a new one (2000 > 1500);
// in a 2000-bit filter they do not. After a spill the old filter is kept, because rows routed
// straight to partitions never had their hashes put in the table.
void HashJoin::refit_filter() {
  // Sized from the estimate, a filter that the build outgrew has most bits set and rejects
  // little; the table holds every key's stored hash, so it is made again from them.
  if (spilled_ || filter_.bits == nullptr || double(entries_) * 2 <= double(filter_.bit_count)) return;
  filter_.size(double(entries_), divisor_[a_builds_ ? 0 : 1]);
  if (filter_.bits == nullptr) return;
  HashProbe it;
  hprobe_init(&it);
  for (char* entry = rht_first(&table_, &it); entry != nullptr; entry = rht_next(&table_, &it)) {
    filter_.set(it.block->hashes[it.position]);
  }
}

// Takes build rows once the table has been written out. The partition must be worked out as in
// probe_partitions and agree with spill_all: with 100 buckets and 8 partitions, hash 1047 gives
// bucket 47 and partition 7. Changing bucket_count after the spill would part equal keys.
bool HashJoin::route_build(NodeVector* build, HashProbe* probe) {
  if (key_has_null(build)) return true;
  uint32_t stored = 0;
  const uint32_t bucket_hash = rht_hash(&table_, build, probe->salt, &stored);
  filter_.set(stored);
  HashPartitionPair* p = pairs_[(bucket_hash % table_.bucket_count) % HASH_PARTITIONS];
  expr_vector_evaluate(build);
  return hpart_side_write(a_builds_ ? &p->a : &p->b, build);
}

// Expects every slot of pairs_ to be empty, as the pointers are overwritten without a free. On
// failure the pairs made so far stay in pairs_, where the destructor finds them. The level goes to
// each side, so that a later pass over the pair can choose another salt.
bool HashJoin::spill_all(uint32_t level) {
  for (HashPartitionPair*& p : pairs_) {
    void* block = plan_alloc(sizeof(HashPartitionPair), node_, HEAP_TAG_GENERIC);
    if (block == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    p = new (block) HashPartitionPair();
    if (!hpart_side_init(&p->a, node_, spill_a_, level) || !hpart_side_init(&p->b, node_, spill_b_, level)) return false;
  }
  spilled_ = true;
  level_ = level;
  HashProbe it;
  hprobe_init(&it);
  for (char* entry = rht_first(&table_, &it); entry != nullptr; entry = rht_next(&table_, &it)) {
    HashPartitionPair* p = pairs_[it.bucket_index % HASH_PARTITIONS];
    HashPartitionSide* side = a_builds_ ? &p->a : &p->b;
    for (char* row = rht_entry_row(&it); row != nullptr; row = rht_chain_next(&it)) {
      rowstore_unpack(table_.row_store, row, row_vector_);
      if (!hpart_side_write(side, row_vector_)) return false;
    }
  }
  hop_set_null_vector(row_vector_);
  return true;
}

// Three cases fall through to write_unmatched: a NULL key, a hash the filter rejects, and a key
// absent from the table. Otherwise each row of the key's chain gives one output row, so a probe
// row with three partners writes three.
bool HashJoin::probe_memory(NodeVector* pv, HashProbe* probe) {
  if (!key_has_null(pv)) {
    uint32_t stored = 0;
    const uint32_t bucket_hash = rht_hash(&table_, pv, probe->salt, &stored);
    if (filter_.test(stored)) {
      if (rht_locate(&table_, pv, probe, bucket_hash, stored) != nullptr) {
        expr_vector_evaluate(pv);
        for (char* row = rht_entry_row(probe); row != nullptr; row = rht_chain_next(probe)) {
          rowstore_unpack(table_.row_store, row, row_vector_);
          if (!write_output()) return false;
        }
        return true;
      }
    }
  }
  return write_unmatched();
}

// A probe row is set aside only if its partition holds build rows; whether it has a partner is not
// yet known, so nothing is output for it here. If the filter rejects it or the partition has no
// build rows, it certainly has none and is settled at once.
bool HashJoin::probe_partitions(NodeVector* pv, HashProbe* probe) {
  if (!key_has_null(pv)) {
    uint32_t stored = 0;
    const uint32_t bucket_hash = rht_hash(&table_, pv, probe->salt, &stored);
    if (!filter_.test(stored)) {
      hop_count(CTR_HASH_FILTER_REJECTS);
    } else {
      HashPartitionPair* p = pairs_[(bucket_hash % table_.bucket_count) % HASH_PARTITIONS];
      HashPartitionSide* build_side = a_builds_ ? &p->a : &p->b;
      if (build_side->rows > 0) {
        expr_vector_evaluate(pv);
        return hpart_side_write(a_builds_ ? &p->b : &p->a, pv);
      }
    }
  }
  return write_unmatched();
}

// Empties pairs_ for the next spill. A pair with an empty side can yield nothing: without probe
// rows there is no output, and without build rows probe_partitions has already settled the probe
// rows. Kept pairs go to the head of the list, so the latest are taken first.
void HashJoin::collect_pairs() {
  for (HashPartitionPair*& p : pairs_) {
    if (p == nullptr) continue;
    hpart_side_end_writes(&p->a);
    hpart_side_end_writes(&p->b);
    if (p->a.rows > 0 && p->b.rows > 0) {
      p->next = pending_;
      pending_ = p;
    } else {
      free_pair(p);
    }
    p = nullptr;
  }
}

// Reads one row from each input before the build is set up. An empty build input ends an inner
// join here, while an outer join goes on to output its probe rows with NULLs; an empty probe input
// ends both kinds. The first probe row is already fetched when the probe loop starts.
int HashJoin::first_pass() {
  HashProbe probe;
  hprobe_init(&probe);
  probe.salt = 0;
  PlanIterator* build_in = a_builds_ ? input_a_ : input_b_;
  PlanIterator* probe_in = a_builds_ ? input_b_ : input_a_;
  build_vector_ = a_builds_ ? vector_a_ : vector_b_;
  probe_vector_ = a_builds_ ? vector_b_ : vector_a_;
  int rb = it_fetch(build_in, IT_FORWARD);
  if (rb == IT_ERROR) return IT_ERROR;
  if (rb == IT_NO_ROW && !outer_) return IT_NO_ROW;
  int rp = it_fetch(probe_in, IT_FORWARD);
  if (rp == IT_ERROR || rp == IT_NO_ROW) return rp;
  if (!begin_build(build_vector_)) return IT_ERROR;
  start_table();
  int result = IT_OK;
  spilled_ = false;
  if (!make_output(a_builds_ ? row_vector_ : vector_a_, a_builds_ ? vector_b_ : row_vector_)) result = IT_ERROR;
  // These vectors describe the columns of the two partition sides if the pass spills. The build
  // side is row_vector_, because spill_all unpacks the table's rows there.
  spill_a_ = a_builds_ ? row_vector_ : vector_a_;
  spill_b_ = a_builds_ ? vector_b_ : row_vector_;
  if (result == IT_OK && filter_flag_) filter_.size(filter_rows_, divisor_[a_builds_ ? 0 : 1]);
  // Build.
  while (result == IT_OK && rb != IT_NO_ROW) {
    if (!spilled_) {
      if (!memory_full()) {
        if (!build_row(build_vector_, &probe)) result = IT_ERROR;
      } else if (hop_cannot_spill(this, 0) || !spill_all(0) || !route_build(build_vector_, &probe)) {
        result = IT_ERROR;
      }
    } else if (!route_build(build_vector_, &probe)) {
      result = IT_ERROR;
    }
    if (result != IT_OK) break;
    rb = it_fetch(build_in, IT_FORWARD);
    if (rb == IT_ERROR) result = IT_ERROR;
  }
  if (result == IT_OK) refit_filter();
  // Probe.
  while (result == IT_OK && (rp == IT_OK || rp == IT_ROW_AGAIN)) {
    const bool ok = spilled_ ? probe_partitions(probe_vector_, &probe) : probe_memory(probe_vector_, &probe);
    if (!ok) {
      result = IT_ERROR;
      break;
    }
    rp = it_fetch(probe_in, IT_FORWARD);
    if (rp == IT_ERROR) result = IT_ERROR;
  }
  end_pass();
  end_build(true);
  return result;
}

int HashJoin::pair_pass(HashPartitionPair* pair) {
  // An inner join may build from either side and takes the smaller: 100 rows in a and 5000 in b
  // make a the build side, equal counts make b. An outer join keeps the configured side, since
  // write_unmatched extends probe rows only.
  a_builds_ = outer_ ? configured_a_builds_ : (pair->a.rows < pair->b.rows ? 1 : 0);
  HashPartitionSide* build_side = a_builds_ ? &pair->a : &pair->b;
  HashPartitionSide* probe_side = a_builds_ ? &pair->b : &pair->a;
  build_vector_ = build_side->columns;
  probe_vector_ = probe_side->columns;
  if (!begin_build(build_vector_)) return IT_ERROR;
  start_table();
  spilled_ = false;
  int result = IT_OK;
  NodeVector* a_rows = a_builds_ ? row_vector_ : pair->a.columns;
  NodeVector* b_rows = a_builds_ ? pair->b.columns : row_vector_;
  if (!make_output(a_rows, b_rows)) result = IT_ERROR;
  spill_a_ = a_rows;
  spill_b_ = b_rows;
  HashProbe probe;
  hprobe_init(&probe);
  // All rows of a partition fell together under the old salt, so the next level hashes with
  // another one to spread them: level 0 pairs use salt 1, and a spill during that pass makes level
  // 1 pairs.
  probe.salt = build_side->level + 1;
  if (result == IT_OK && filter_flag_) filter_.size(build_side->rows, divisor_[a_builds_ ? 0 : 1]);
  uint32_t r = result == IT_OK ? wt_fetch(build_side->instance, true) : 0;
  for (; result == IT_OK && r == 1; r = wt_fetch(build_side->instance, false)) {
    if (hop_check_cancel(build_side->instance)) {
      result = IT_ERROR;
    } else if (!spilled_) {
      if (!memory_full()) {
        if (!build_row(build_vector_, &probe)) result = IT_ERROR;
      } else if (hop_cannot_spill(this, probe.salt) || !spill_all(probe.salt) || !route_build(build_vector_, &probe)) {
        result = IT_ERROR;
      }
    } else if (!route_build(build_vector_, &probe)) {
      result = IT_ERROR;
    }
  }
  // wt_fetch gives 1 for a row and 0 at the end; any other value is a failed read, which must not
  // pass for a complete build side.
  if (result == IT_OK && r != 0) result = IT_ERROR;
  if (result == IT_OK) refit_filter();
  r = result == IT_OK ? wt_fetch(probe_side->instance, true) : 0;
  for (; result == IT_OK && r == 1; r = wt_fetch(probe_side->instance, false)) {
    if (hop_check_cancel(probe_side->instance)) {
      result = IT_ERROR;
      break;
    }
    const bool ok = spilled_ ? probe_partitions(probe_vector_, &probe) : probe_memory(probe_vector_, &probe);
    if (!ok) result = IT_ERROR;
  }
  if (result == IT_OK && r != 0) result = IT_ERROR;
  // A failure that left no error pending is reported as lack of memory, except after an overflow,
  // which goes up to the caller without an error raised here.
  if (result == IT_ERROR && !err_pending() && !overflow()) err_raise(ERR_OUT_OF_MEMORY);
  end_pass();
  end_build(true);
  return result;
}

int HashJoin::run() {
  // The output is read only once the join has run.
  WtAppendRun append(out_table_);
  int r = first_pass();
  while (r == IT_OK && pending_ != nullptr) {
    HashPartitionPair* p = pending_;
    pending_ = p->next;
    r = pair_pass(p);
    free_pair(p);
    collect_pairs();
  }
  return r;
}

// ---- IndexJoin -------------------------------------------------------------------------------

IndexJoin::IndexJoin(HashJoin* join, PlanIterator* node, uint32_t key_count, const HashJoinOutput* output, bool outer,
                     PlanIterator* probe_input, NodeVector* probe_vector, PlanIterator* build_input,
                     NodeVector* build_vector)
    : node_(node),
      key_count_(key_count),
      out_table_(output->table),
      out_instance_(output->instance),
      outer_(outer),
      probe_input_(probe_input),
      probe_vector_(probe_vector),
      build_input_(build_input),
      build_vector_(build_vector) {
  (void)join;
  // Each step that fails simply returns. ready_ is set only at the end, and run() turns an
  // unfinished setup into an error; members built so far are left to the destructor.
  StatementContext* statement = node != nullptr ? node->statement_context() : nullptr;
  wt_create(&table_, node, statement);
  if (table_.definition == nullptr || !wt_add_columns(&table_, build_vector)) return;
  // Rows go in through one instance; the index scan reads them through another, into its
  // column-reference nodes.
  instance_ = wt_new_instance(&table_, statement);
  if (instance_ == nullptr) return;
  scan_instance_ = wt_new_instance(&table_, statement);
  if (scan_instance_ == nullptr) return;
  columns_ = expr_vector_new(nullptr, build_vector->count);
  if (columns_ == nullptr) return;
  for (uint32_t i = 0; i < build_vector->count; ++i) {
    ExprNode* c = dml_ensure_column_node_at(scan_instance_, i);
    if (c == nullptr) return;
    *expr_vector_at(columns_, i) = c;
  }
  std::vector<uint32_t> cols(key_count);
  std::vector<uint8_t> asc(key_count, 1);
  // The key columns lead the build vector, so the index columns are simply 0 .. key_count - 1.
  // Duplicates are allowed, as several build rows may share a key.
  for (uint32_t i = 0; i < key_count; ++i) cols[i] = i;
  index_ = wt_create_index(&table_, cols.data(), reinterpret_cast<const bool*>(asc.data()), key_count,
                           ISTORE_MODE_LOOKUP, IDX_DUPLICATES);
  if (index_ == nullptr) return;
  output_ = vec_copy(output->output_template);
  if (output_ == nullptr) return;
  vec_replace_entries(output_, build_vector, columns_);
  if (outer) {
    null_row_ = hop_value_vector(nullptr, columns_);
    null_output_ = vec_copy(output->output_template);
    if (null_row_ == nullptr || null_output_ == nullptr) return;
    vec_replace_entries(null_output_, build_vector, null_row_);
  }
  NodeVector* bounds = expr_vector_new(nullptr, key_count);
  if (bounds == nullptr) return;
  // The bounds are the probe key nodes themselves. Lower and upper are the same vector, so the
  // scan looks for exactly the key of the current probe row.
  for (uint32_t i = 0; i < key_count; ++i) *expr_vector_at(bounds, i) = expr_vector_node(probe_vector, i);
  IndexScanShape shape;
  StatementPlan* plan = node != nullptr ? node->owning_plan() : nullptr;
  shape.owner = plan != nullptr ? static_cast<PlanCursor*>(plan) : nullptr;
  shape.instance = scan_instance_;
  shape.index = &index_->storage->index;
  shape.equality_prefix = static_cast<int32_t>(key_count);
  shape.lower = bounds;
  shape.upper = bounds;
  scan_ = it_new_index_scan(&shape);
  if (scan_ == nullptr) {
    expr_vector_free(bounds);
    return;
  }
  scan_instance_ = nullptr;  // the scan's now
  ready_ = true;
}

IndexJoin::~IndexJoin() {
  // The scan ends its instance with the column nodes; the vector naming them is ours.
  if (scan_ != nullptr) scan_->destroy(1);
  if (scan_instance_ != nullptr) tinst_destroy(scan_instance_);
  if (instance_ != nullptr) tinst_destroy(instance_);
  expr_vector_free(columns_);
  wt_destroy(&table_);
  hop_free_value_vector(null_row_);
  expr_vector_free(output_);
  expr_vector_free(null_output_);
}

// Loads the build rows into the indexed work table, then looks up each probe row's key there. Both
// inputs are rewound before they are read, so an earlier reader's position does not matter. Unlike
// the hash join's first pass, an empty input still returns IT_OK.
int IndexJoin::run() {
  if (!ready_) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return IT_ERROR;
  }
  int result = IT_OK;
  // The build rows, every one of them (a NULL key is never looked for).
  int r = it_rewind(build_input_, IT_FORWARD);
  if (r == IT_ERROR) result = IT_ERROR;
  while (result == IT_OK) {
    r = it_fetch(build_input_, IT_FORWARD);
    if (r == IT_NO_ROW) break;
    if (r == IT_ERROR) {
      result = IT_ERROR;
      break;
    }
    expr_vector_evaluate(build_vector_);
    if (err_pending() || wt_insert_row(&table_, instance_, build_vector_) != ERR_SUCCESS) result = IT_ERROR;
  }
  // Records whether an it_close is owed; a failed reopening clears it, so the scan is not closed a
  // second time.
  bool scan_open = false;
  if (result == IT_OK) {
    if (it_open(scan_, IT_FORWARD) == IT_ERROR) result = IT_ERROR;
    scan_open = result == IT_OK;
  }
  if (result == IT_OK && it_rewind(probe_input_, IT_FORWARD) == IT_ERROR) result = IT_ERROR;
  while (result == IT_OK) {
    r = it_fetch(probe_input_, IT_FORWARD);
    if (r == IT_NO_ROW) break;
    if (r == IT_ERROR) {
      result = IT_ERROR;
      break;
    }
    bool null_key = false;
    for (uint32_t i = 0; i < key_count_; ++i) {
      ExprNode* n = expr_vector_node(probe_vector_, i);
      expr_evaluate(n);
      null_key |= (n->flags & EXPR_NULL) != 0;
    }
    bool matched = false;
    if (!null_key) {
      // Repositioned on this probe row's key.
      if (scan_open) it_close(scan_);
      scan_open = it_open(scan_, IT_FORWARD) != IT_ERROR;
      if (!scan_open) {
        result = IT_ERROR;
        break;
      }
      for (;;) {
        const int s = it_fetch(scan_, IT_FORWARD);
        if (s == IT_NO_ROW) break;
        if (s == IT_ERROR) {
          result = IT_ERROR;
          break;
        }
        matched = true;
        expr_vector_evaluate(output_);
        if (err_pending() || wt_insert_row(out_table_, out_instance_, output_) != ERR_SUCCESS) {
          result = IT_ERROR;
          break;
        }
      }
    }
    // The check of result matters: a scan that failed before its first match also leaves matched
    // false, and its probe row would otherwise be output as one without a partner.
    if (result == IT_OK && !matched && outer_) {
      expr_vector_evaluate(null_output_);
      if (err_pending() || wt_insert_row(out_table_, out_instance_, null_output_) != ERR_SUCCESS) result = IT_ERROR;
    }
  }
  if (wt_empty(&table_) != 1) result = IT_ERROR;
  if (scan_open && it_close(scan_) == IT_ERROR) result = IT_ERROR;
  return result;
}
