// The join nodes' operations over the hash operators. See join_services.h.
#include "exec/join_services.h"

#include "exec/exec_registry.h"
#include "exec/hash_join.h"
#include "exec/join_iterators.h"
#include "exec/sorted_batch_iterator.h"
#include "exec/plan_protocol.h"
#include "runtime/service_unavailable.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/node_vector.h"

namespace {

// An input's row vector as the operators see it: its key expressions, then its output
// nodes. Only the vector is owned.
class InputVector {
 public:
  // Lays the vector out as keys, then output nodes; a null output row adds no entries. With 2 keys
  // and 3 output nodes, entries 0-1 are the keys and 2-4 the outputs. If allocation fails the
  // vector stays null, which JoinRun::ready() turns into the out-of-memory error.
  InputVector(NodeVector* keys, uint32_t key_count, PlanIterator* input) {
    NodeVector* out = input->output_row();
    const uint32_t n = key_count + (out != nullptr ? out->count : 0);
    v_ = expr_vector_new(nullptr, n);
    if (v_ == nullptr) return;
    for (uint32_t i = 0; i < key_count; ++i) *expr_vector_at(v_, i) = *expr_vector_at(keys, i);
    for (uint32_t i = key_count; i < n; ++i) *expr_vector_at(v_, i) = *expr_vector_at(out, i - key_count);
  }
  ~InputVector() { expr_vector_free(v_); }
  // A copy would hold the same vector pointer, and both destructors would free it.
  InputVector(const InputVector&) = delete;
  InputVector& operator=(const InputVector&) = delete;
  NodeVector* get() const { return v_; }

 private:
  NodeVector* v_ = nullptr;
};

// Both inputs' vectors and the node's output; false with the error raised.
struct JoinRun {
  HashJoinIterator* node;
  InputVector a;
  InputVector b;
  HashJoinOutput out;
  bool a_builds;
  bool outer;
  // Construction cannot report a failure, so a caller must get true from ready() before it hands
  // any of these members to an operator.
  explicit JoinRun(HashJoinIterator* n)
      : node(n),
        a(n->left_keys(), n->key_count(), n->left()),
        b(n->right_keys(), n->key_count(), n->right()),
        a_builds((n->state_word() & JOIN_BUILD_LEFT) != 0),
        outer((n->state_word() & JOIN_HASH_OUTER) != 0) {
    out.table = n->result_table();
    out.instance = n->result_instance();
    out.output_template = n->output_template();
  }
  bool ready() const {
    if (out.table == nullptr || out.instance == nullptr || out.output_template == nullptr) {
      service_unavailable("hash join without a bound output row");
      return false;
    }
    if (a.get() == nullptr || b.get() == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return false;
    }
    return true;
  }
};

class ExecJoinServices final : public JoinServices {
 public:
  int hashjoin_run(HashJoinIterator* node, bool* memory_exhausted) override {
    *memory_exhausted = false;
    JoinRun run(node);
    if (!run.ready()) return IT_ERROR;
    // Must outlive the join, as `run` must: the operator is given pointers to both.
    const HashParams params = join_hash_params(node->parameters());
    // Inputs and vectors are passed in left/right order whichever side builds; a_builds alone
    // tells the operator the roles.
    HashJoin join(node, &params, node->left(), node->right(), run.a.get(), run.b.get(), run.a_builds, run.outer,
                  node->key_count(), &run.out);
    const int r = join.run();
    // The joined rows go to the result table, not to the caller, so an end-of-rows answer also
    // means the run is complete.
    if (r == IT_OK || r == IT_NO_ROW) return IT_OK;
    *memory_exhausted = join.overflow();
    return IT_ERROR;
  }

  int indexjoin_run(HashJoinIterator* node) override {
    JoinRun run(node);
    if (!run.ready()) return IT_ERROR;
    // Unlike the hash join, the fallback takes its inputs by role, so the exchange is made here.
    // With JOIN_BUILD_LEFT the left input and vector `a` are the build side, and the right input
    // and `b` the probe side; each input must stay paired with its own vector.
    PlanIterator* build = run.a_builds ? node->left() : node->right();
    PlanIterator* probe = run.a_builds ? node->right() : node->left();
    IndexJoin join(nullptr, node, node->key_count(), &run.out, run.outer, probe, run.a_builds ? run.b.get() : run.a.get(),
                   build, run.a_builds ? run.a.get() : run.b.get());
    return join.run() == IT_OK ? IT_OK : IT_ERROR;
  }

  // The reader is the sorted batch iterator: a group is a run of equal keys.
  int kgroup_next_group(PlanIterator* reader, int direction) override {
    SortedBatchIterator* batch = group_reader(reader);
    if (batch == nullptr) return IT_ERROR;
    // Only positions the reader at the next run; a "no further group" answer goes back unchanged
    // and nothing is fetched.
    const int r = batch->next_run(direction);
    if (r != IT_OK) return r;
    const int f = it_fetch(batch, direction);
    // next_run has just reported a group, so a fetch that finds no row in it is a failure. Passing
    // IT_NO_ROW on would look like the normal end of the groups.
    return f == IT_NO_ROW ? IT_ERROR : f;
  }

  int kgroup_rewind_group(PlanIterator* reader, int direction) override {
    SortedBatchIterator* batch = group_reader(reader);
    if (batch == nullptr) return IT_ERROR;
    // Having no run to return to is an error here, since the caller expects to stand on a row of
    // the current group afterwards.
    if (batch->run_start(direction) != IT_OK) return IT_ERROR;
    const int f = it_fetch(batch, direction);
    return f == IT_NO_ROW ? IT_ERROR : f;
  }

 private:
  static SortedBatchIterator* group_reader(PlanIterator* reader) {
    // The kind test guards the static_cast below; any other input ends as IT_ERROR in both
    // callers.
    if (reader == nullptr || reader->is_kind(PLAN_KIND_SORTED_BATCH) != 1) {
      service_unavailable("key-group reader over an input that is not a sorted batch");
      return nullptr;
    }
    return static_cast<SortedBatchIterator*>(reader);
  }
};

ExecJoinServices g_exec_join_services;

}  // namespace

// Null `words` gives the HashParams defaults, and a zero page limit keeps the default budget. The
// one row estimate feeds both filter_rows and row_estimate. Divisor words 4 and 0 become 4.0 and
// 1.0, so neither divisor is ever zero.
HashParams join_hash_params(const uint32_t* words) {
  HashParams p;
  if (words == nullptr) return p;
  if (words[JOIN_WORD_PAGE_LIMIT] != 0) p.page_limit = words[JOIN_WORD_PAGE_LIMIT];
  p.filter_flag = words[JOIN_WORD_FILTER] != 0 ? 1 : 0;
  p.filter_blocks = words[JOIN_WORD_FILTER_BLOCKS];
  p.filter_rows = double(words[JOIN_WORD_ROW_ESTIMATE]);
  p.row_estimate = p.filter_rows;
  p.divisor[0] = words[JOIN_WORD_DIVISOR_A] != 0 ? double(words[JOIN_WORD_DIVISOR_A]) : 1.0;
  p.divisor[1] = words[JOIN_WORD_DIVISOR_B] != 0 ? double(words[JOIN_WORD_DIVISOR_B]) : 1.0;
  return p;
}

// The caller gets a pointer to the static instance and must not delete it.
JoinServices* exec_join_services() { return &g_exec_join_services; }
