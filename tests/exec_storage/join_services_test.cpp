// The hash join (kinds 25, 26) and the group join (kinds 28, 29) through the join
// iterators with the execution folder's join services installed, against a brute-force
// nested-loop model over inputs with duplicate and NULL keys: in memory, spilled into
// partition pairs (a small page budget), given up and redone by the index join (page
// budget 1), and with the alternative-path option sending every hash join to the index
// join. The group join's left input is a sorted batch iterator (the key-group reader),
// with batches small enough that runs of equal keys split.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog_open_test_support.h"
#include "common/scale_test_support.h"
#include "exec/exec_registry.h"
#include "exec/join_iterators.h"
#include "exec/join_services.h"
#include "exec/dml_columns.h"
#include "exec/sort_iterator.h"
#include "exec/sorted_batch_iterator.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/work_table.h"
#include "exec_storage/hash_nodes_test_support.h"
#include "optimizer/alt_path_option.h"
#include "optimizer/predicate_test_support.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"

namespace join_services_test {

using namespace catalog_open_support;
using hash_nodes_test::Row;
using hash_nodes_test::Val;
using hash_nodes_test::VecInput;

enum class Family { kHash, kGroup };

// Rows (key, payload): keys in [0, range), about one in eight NULL.
std::vector<Row> side_rows(uint64_t n, std::mt19937* rng, int range, int64_t payload_base) {
  std::vector<Row> rows;
  for (uint64_t i = 0; i < n; ++i) {
    const bool null_key = (*rng)() % 8 == 0;
    const int64_t k = int64_t((*rng)() % uint32_t(range));
    rows.push_back({null_key ? Val() : Val(k), Val(payload_base + int64_t(i))});
  }
  return rows;
}

// The model: every pair of equal non-NULL keys (a nested loop for small inputs, the right
// rows looked up by key for large ones), as (left key, left payload, right key, right
// payload), sorted; left outer keeps every left row without a match with NULLs on the right,
// full outer also every right row without a match with NULLs on the left.
std::vector<Row> model(const std::vector<Row>& left, const std::vector<Row>& right, bool outer, bool full = false) {
  std::vector<Row> out;
  std::multimap<int64_t, size_t> by_key;
  std::vector<bool> right_matched(right.size(), false);
  const bool indexed = left.size() * right.size() > 1000000;
  if (indexed) {
    for (size_t j = 0; j < right.size(); ++j) {
      if (right[j][0]) by_key.emplace(*right[j][0], j);
    }
  }
  for (const Row& l : left) {
    bool matched = false;
    auto pair = [&](size_t j) {
      out.push_back({l[0], l[1], right[j][0], right[j][1]});
      matched = true;
      right_matched[j] = true;
    };
    if (indexed) {
      if (l[0]) {
        auto [lo, hi] = by_key.equal_range(*l[0]);
        for (auto it = lo; it != hi; ++it) pair(it->second);
      }
    } else {
      for (size_t j = 0; j < right.size(); ++j) {
        if (l[0] && right[j][0] && *l[0] == *right[j][0]) pair(j);
      }
    }
    if (!matched && (outer || full)) out.push_back({l[0], l[1], Val(), Val()});
  }
  for (size_t j = 0; full && j < right.size(); ++j) {
    if (!right_matched[j]) out.push_back({Val(), Val(), right[j][0], right[j][1]});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An input's output row: a vector of its own nodes (the node frees the vector, not them).
void bind_input(VecInput* in) {
  NodeVector* v = expr_vector_new(nullptr, in->row()->count);
  for (uint32_t i = 0; i < in->row()->count; ++i) *expr_vector_at(v, i) = in->node(i);
  int flag = 0;
  ASSERT_EQ(in->bind_output(v, &flag), v);
}

// Every row of a node from an open in `direction` (its output row `out`), sorted; then closed.
std::vector<Row> read_rows(PlanIterator* node, NodeVector* out, int direction) {
  std::vector<Row> rows;
  EXPECT_EQ(it_open(node, direction), IT_OK) << err_current_number();
  for (;;) {
    const int r = it_fetch(node, direction);
    if (r != IT_OK) {
      EXPECT_EQ(r, IT_NO_ROW) << err_current_number();
      break;
    }
    rows.push_back(hash_nodes_test::values(out));
  }
  EXPECT_EQ(it_close(node), IT_OK) << err_current_number();
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A join's inputs of two columns (key, payload): the row the parent reads (left columns,
// then right) and the key vectors, put into the shape (the vectors are the caller's).
void join_two_inputs(JoinShape* shape, PlanIterator* left, NodeVector* left_row, PlanIterator* right,
                     NodeVector* right_row, NodeVector** row, NodeVector** lkeys, NodeVector** rkeys) {
  *row = expr_vector_new(nullptr, 4);
  *lkeys = expr_vector_new(nullptr, 1);
  *rkeys = expr_vector_new(nullptr, 1);
  for (uint32_t i = 0; i < 2; ++i) {
    *expr_vector_at(*row, i) = *expr_vector_at(left_row, i);
    *expr_vector_at(*row, 2 + i) = *expr_vector_at(right_row, i);
  }
  *expr_vector_at(*lkeys, 0) = *expr_vector_at(left_row, 0);
  *expr_vector_at(*rkeys, 0) = *expr_vector_at(right_row, 0);
  shape->left = left;
  shape->right = right;
  shape->left_keys = *lkeys;
  shape->right_keys = *rkeys;
}

struct JoinRig {
  PlanIterator* left = nullptr;
  VecInput* right = nullptr;
  NodeVector* row = nullptr;
  NodeVector* lkeys = nullptr;
  NodeVector* rkeys = nullptr;
  NodeVector* out = nullptr;
  JoinShape shape;
  PlanIterator* node = nullptr;

  // The group join reads its left rows through a sorted batch of `batch` rows.
  JoinRig(const std::vector<Row>& l, const std::vector<Row>& r, Family family, bool outer, uint32_t batch) {
    VecInput* lin = VecInput::make(l, 2);
    right = VecInput::make(r, 2);
    bind_input(right);
    NodeVector* left_row = nullptr;
    if (family == Family::kGroup) {
      SortedBatchShape s;
      s.input = lin;
      s.key_count = 1;
      s.capacity = batch;
      SortedBatchIterator* sb = it_new_sorted_batch(&s);
      int flag = 0;
      left_row = sb->bind_output(lin->row(), &flag);
      left = sb;
    } else {
      bind_input(lin);
      left_row = lin->output_row();
      left = lin;
    }
    join_two_inputs(&shape, left, left_row, right, right->output_row(), &row, &lkeys, &rkeys);
    shape.outer = outer;
  }
  void build(Family family) {
    NodeSpec s;
    s.parameter = &shape;
    node = family == Family::kHash ? static_cast<PlanIterator*>(it_new_hash_join(&s))
                                   : static_cast<PlanIterator*>(it_new_group_join(&s));
    ASSERT_NE(node, nullptr);
    int flag = -1;
    out = node->bind_output(row, &flag);
    ASSERT_NE(out, nullptr) << err_current_number();
  }
  std::vector<Row> read(int direction) { return read_rows(node, out, direction); }
  ~JoinRig() {
    if (node != nullptr) {
      node->destroy(1);
    } else {
      left->destroy(1);
      right->destroy(1);
    }
    expr_vector_free(row);
    expr_vector_free(lkeys);
    expr_vector_free(rkeys);
  }
};

class JoinServicesTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    join_set_services(exec_join_services());
  }
  void TearDown() override {
    join_set_services(nullptr);
    g_alt_path_enabled = 0;
    CatalogFileTest::TearDown();
  }
};

struct FileDatabase {
  Database* db;
  uint32_t saved_flags;
  TaskContext* task;
  Database* saved_db;
  explicit FileDatabase(Database* d)
      : db(d), saved_flags(d->run_flags.load()), task(thr_current_task()), saved_db(task->database) {
    db->run_flags.fetch_and(~DBRUN_NO_FILE);
    task->database = db;
  }
  ~FileDatabase() {
    db->run_flags.store(saved_flags);
    task->database = saved_db;
  }
  uint32_t counter(int n) const {
    uint32_t v = 0;
    EXPECT_TRUE(ctr_get_database(db, n, &v));
    return v;
  }
};

enum class Memory { kInMemory, kSpill, kGiveUp, kAltPath };

TEST_F(JoinServicesTest, HashJoinInnerAndLeftOuterAgainstNestedLoopModel) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase fdb(o->db);
    std::mt19937 rng(204);
    const uint64_t big = rowan_test::scaled(20000, 4000);
    constexpr uint32_t kSpillPages = 40;
    struct Case {
      const char* name;
      uint64_t left;
      uint64_t right;
      int range;
      Memory memory;
    };
    const Case cases[] = {
        {"small", 40, 30, 6, Memory::kInMemory},
        {"empty left", 0, 30, 6, Memory::kInMemory},
        {"empty right", 30, 0, 6, Memory::kInMemory},
        {"spilled", big, big, int(big / 3), Memory::kSpill},
        {"gives up", 300, 200, 40, Memory::kGiveUp},
        {"alternative path", 300, 200, 40, Memory::kAltPath},
    };
    for (const Case& c : cases) {
      const std::vector<Row> left = side_rows(c.left, &rng, c.range, 100);
      const std::vector<Row> right = side_rows(c.right, &rng, c.range, 1000000);
      // Inner with either side building; left outer with the right side building (the
      // probe side is the preserved one).
      for (int variant = 0; variant < 3; ++variant) {
        const bool outer = variant == 2;
        const bool build_left = variant == 1;
        // (No SCOPED_TRACE: the task's fiber may resume on another thread.)
        const std::string what = std::string(c.name) + (outer ? " left outer" : " inner") +
                                 (build_left ? " left builds" : " right builds");
        const std::vector<Row> want = model(left, right, outer);
        JoinRig rig(left, right, Family::kHash, outer, 0);
        rig.shape.build_left = build_left;
        if (c.memory == Memory::kSpill) rig.shape.hash_parameters[JOIN_WORD_PAGE_LIMIT] = kSpillPages;
        if (c.memory == Memory::kGiveUp) rig.shape.hash_parameters[JOIN_WORD_PAGE_LIMIT] = 1;
        rig.build(Family::kHash);
        if (HasFatalFailure()) return;
        EXPECT_EQ(rig.node->kind(), outer ? PLAN_KIND_HASH_JOIN_OUTER : PLAN_KIND_HASH_JOIN_INNER);
        if (c.memory == Memory::kAltPath) {
          g_alt_path_period = 1;
          g_alt_path_enabled = 1;
        }
        const uint32_t fallbacks = fdb.counter(CTR_INDEXED_FALLBACK);
        const uint32_t partitions = fdb.counter(CTR_HASH_PARTITIONS);
        EXPECT_EQ(rig.read(IT_FORWARD), want) << what;
        // Computed again at the next open; read backward it gives the same rows.
        EXPECT_EQ(rig.read(IT_BACKWARD), want) << what;
        g_alt_path_enabled = 0;
        const bool falls_back =
            c.memory == Memory::kAltPath || (c.memory == Memory::kGiveUp && !left.empty() && !right.empty());
        EXPECT_EQ(fdb.counter(CTR_INDEXED_FALLBACK) - fallbacks, falls_back ? 2u : 0u) << what;
        // Spilled when the build side cannot fit (a generous bound).
        const uint64_t build_rows = build_left ? c.left : c.right;
        if (c.memory == Memory::kSpill && build_rows * 16 > uint64_t{kSpillPages} * g_heap_page_size) {
          EXPECT_GT(fdb.counter(CTR_HASH_PARTITIONS), partitions) << what;
        }
        EXPECT_FALSE(err_pending()) << err_current_number();
        err_clear();
      }
    }
  });
}

TEST_F(JoinServicesTest, GroupJoinInnerAndLeftOverSortedBatches) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase fdb(o->db);
    std::mt19937 rng(123);
    std::vector<std::pair<std::vector<Row>, std::vector<Row>>> inputs;
    // Fixed: key 4 twice on the left and three times on the right gives 6 pairs; NULL keys
    // on both sides never pair.
    inputs.push_back({{{Val(), Val(1)}, {Val(4), Val(2)}, {Val(4), Val(3)}, {Val(9), Val(4)}},
                      {{Val(), Val(10)}, {Val(), Val(11)}, {Val(4), Val(12)}, {Val(4), Val(13)}, {Val(4), Val(14)}}});
    inputs.push_back({{}, {{Val(1), Val(1)}}});
    inputs.push_back({{{Val(1), Val(1)}}, {}});
    for (int i = 0; i < 12; ++i) inputs.push_back({side_rows(rng() % 40, &rng, 6, 100), side_rows(rng() % 40, &rng, 6, 200)});
    inputs.push_back({side_rows(3000, &rng, 200, 100), side_rows(200, &rng, 200, 100000)});
    for (const auto& [left, right] : inputs) {
      for (bool outer : {false, true}) {
        for (uint32_t batch : {uint32_t{5}, SORTED_BATCH_CAPACITY}) {
          const std::string what = std::to_string(left.size()) + " x " + std::to_string(right.size()) +
                                   (outer ? " left" : " inner") + ", batches of " + std::to_string(batch);
          JoinRig rig(left, right, Family::kGroup, outer, batch);
          rig.build(Family::kGroup);
          if (HasFatalFailure()) return;
          EXPECT_EQ(rig.node->kind(), outer ? PLAN_KIND_GROUP_JOIN_LEFT : PLAN_KIND_GROUP_JOIN_INNER);
          EXPECT_EQ(rig.read(IT_FORWARD), model(left, right, outer)) << what;
          EXPECT_FALSE(err_pending()) << err_current_number();
          err_clear();
        }
      }
    }
    const std::vector<Row> inner = model(inputs[0].first, inputs[0].second, false);
    EXPECT_EQ(std::count_if(inner.begin(), inner.end(), [](const Row& x) { return x[0] == Val(4); }), 6);
  });
}

// A group join whose left input is not a key-group reader is refused, not misread.
TEST_F(JoinServicesTest, GroupJoinOverPlainInputIsRefused) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase fdb(o->db);
    JoinRig rig({{Val(1), Val(1)}}, {{Val(1), Val(2)}}, Family::kHash, false, 0);
    rig.build(Family::kGroup);
    if (HasFatalFailure()) return;
    ASSERT_EQ(it_open(rig.node, IT_FORWARD), IT_OK);
    EXPECT_EQ(it_fetch(rig.node, IT_FORWARD), IT_ERROR);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    it_close(rig.node);
  });
}

}  // namespace join_services_test

namespace join_services_test {

// Every join family over real tables against the nested-loop model: two tables of (key,
// payload) rows with duplicate and NULL keys (work tables of the file database, their rows
// on its pages), read by table scans. The nested-loop join (inner, left and full outer) and
// the simple join read the scans in both directions; the merge join (inner, left and full
// outer) reads them through sorts, which give back a group's start by position, and refuses
// a backward fetch; the hash join (inner with either side building, left outer) reads both
// directions, and given up at a page limit of 1 gives the same rows through its index-join
// fallback; the group join (inner, left outer) reads its left table through a sorted batch
// small enough that runs of equal keys split.
enum class Outer { kInner, kLeft, kFull };
enum class Method { kNestedLoop, kSimple, kMerge, kHash, kHashGivesUp, kGroup };

class StoredSide {
 public:
  explicit StoredSide(const std::vector<Row>& rows) {
    values_ = expr_vector_new(nullptr, 2);
    for (uint32_t i = 0; i < 2; ++i) {
      ExprNode* n = rows_test::typed_node(TYPE_INT);
      expr_mark_nullable(n);
      *expr_vector_at(values_, i) = n;
    }
    wt_create(&wt_, &wt_);
    EXPECT_NE(wt_.definition, nullptr);
    EXPECT_TRUE(wt_add_columns(&wt_, values_));
    TableInstance* loader = wt_new_instance(&wt_, nullptr);
    EXPECT_NE(loader, nullptr);
    if (loader == nullptr) return;
    for (const Row& r : rows) {
      for (uint32_t i = 0; i < 2; ++i) {
        ExprNode* n = *expr_vector_at(values_, i);
        if (r[i]) {
          rows_test::set_int(n, *r[i]);
        } else {
          rows_test::set_null(n);
        }
      }
      EXPECT_EQ(wt_insert_row(&wt_, loader, values_), uint32_t(ERR_SUCCESS)) << err_current_number();
    }
    tinst_destroy(loader);
    EXPECT_EQ(wt_row_count(&wt_), rows.size());
  }
  ~StoredSide() {
    wt_destroy(&wt_);
    expr_vector_free_with_nodes(values_);
  }
  StoredSide(const StoredSide&) = delete;
  StoredSide& operator=(const StoredSide&) = delete;

  // A new scan of the table over an instance of its own (the scan ends it), its output the
  // instance's column nodes.
  PlanIterator* scan() {
    TableInstance* inst = wt_new_instance(&wt_, nullptr);
    EXPECT_NE(inst, nullptr);
    AccessScanShape s;
    s.instance = inst;
    TableScanIterator* node = it_new_table_scan(&s);
    EXPECT_NE(node, nullptr);
    NodeVector* row = expr_vector_new(nullptr, 2);
    for (uint32_t i = 0; i < 2; ++i) *expr_vector_at(row, i) = dml_ensure_column_node_at(inst, i);
    int flag = 0;
    node->bind_output(row, &flag);
    return node;
  }

 private:
  WorkTable wt_{};
  NodeVector* values_ = nullptr;
};

struct StoredJoin {
  NodeVector* row = nullptr;
  NodeVector* lkeys = nullptr;
  NodeVector* rkeys = nullptr;
  NodeVector* sort_keys[2] = {};
  NodeVector* out = nullptr;
  std::unique_ptr<pred_test::TestPredContext> context = std::make_unique<pred_test::TestPredContext>();
  JoinShape shape;
  PlanIterator* node = nullptr;

  StoredJoin(StoredSide* l, StoredSide* r, Method method, Outer outer, bool build_left) {
    PlanIterator* left = l->scan();
    PlanIterator* right = r->scan();
    NodeVector* left_row = left->output_row();
    NodeVector* right_row = right->output_row();
    if (method == Method::kMerge) {
      left = sorted(left, 0, &left_row);
      right = sorted(right, 1, &right_row);
    } else if (method == Method::kGroup) {
      SortedBatchShape s;
      s.input = left;
      s.key_count = 1;
      s.capacity = 7;
      SortedBatchIterator* batch = it_new_sorted_batch(&s);
      int flag = 0;
      left_row = batch->bind_output(left_row, &flag);
      left = batch;
    }
    join_two_inputs(&shape, left, left_row, right, right_row, &row, &lkeys, &rkeys);
    shape.outer = outer != Outer::kInner;
    shape.full_outer = outer == Outer::kFull;
    shape.build_left = build_left;
    if (method == Method::kNestedLoop || method == Method::kSimple) {
      shape.predicate = pred_new_comparison(context.get(), CMP_KIND_EQ, *expr_vector_at(lkeys, 0),
                                            *expr_vector_at(rkeys, 0), nullptr, nullptr, nullptr, nullptr);
    }
    if (method == Method::kHashGivesUp) shape.hash_parameters[JOIN_WORD_PAGE_LIMIT] = 1;
    NodeSpec s;
    s.parameter = &shape;
    switch (method) {
      case Method::kNestedLoop: node = it_new_nl_join(&s); break;
      case Method::kSimple: node = it_new_simple_join(&s); break;
      case Method::kMerge: node = it_new_merge_join(&s); break;
      case Method::kHash:
      case Method::kHashGivesUp: node = it_new_hash_join(&s); break;
      case Method::kGroup: node = it_new_group_join(&s); break;
    }
    EXPECT_NE(node, nullptr);
    if (node == nullptr) return;
    int flag = -1;
    out = node->bind_output(row, &flag);
    EXPECT_NE(out, nullptr) << err_current_number();
  }
  // A sort of a scan on its key (NULLs first), as plan construction puts under a merge join.
  PlanIterator* sorted(PlanIterator* scan, int side, NodeVector** out_row) {
    sort_keys[side] = expr_vector_new(nullptr, 1);
    *expr_vector_at(sort_keys[side], 0) = *expr_vector_at(scan->output_row(), 0);
    SortShape s;
    s.keys = sort_keys[side];
    NodeSpec ns;
    ns.input = scan;
    ns.parameter = &s;
    SortIterator* sort = it_new_sort(&ns);
    EXPECT_NE(sort, nullptr);
    int flag = 0;
    *out_row = sort->bind_output(scan->output_row(), &flag);
    return sort;
  }
  std::vector<Row> read(int direction) { return read_rows(node, out, direction); }
  ~StoredJoin() {
    context.reset();  // the predicates go before the nodes they read
    if (node != nullptr) node->destroy(1);
    for (NodeVector* v : {row, lkeys, rkeys, sort_keys[0], sort_keys[1]}) expr_vector_free(v);
  }
};

TEST_F(JoinServicesTest, EveryJoinFamilyOverStoredTablesAgainstTheNestedLoopModel) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase fdb(o->db);
    std::mt19937 rng(9123);
    std::vector<std::pair<std::vector<Row>, std::vector<Row>>> inputs;
    // Fixed: key 4 twice on the left and three times on the right gives 6 pairs; NULL keys
    // on both sides never pair; key 9 and key 5 are unmatched on their sides.
    inputs.push_back({{{Val(), Val(1)}, {Val(4), Val(2)}, {Val(9), Val(3)}, {Val(4), Val(4)}},
                      {{Val(4), Val(10)}, {Val(), Val(11)}, {Val(5), Val(12)}, {Val(4), Val(13)}, {Val(), Val(14)},
                       {Val(4), Val(15)}}});
    inputs.push_back({{}, {{Val(1), Val(1)}, {Val(), Val(2)}}});
    inputs.push_back({{{Val(1), Val(1)}, {Val(), Val(2)}}, {}});
    for (int i = 0; i < 8; ++i) inputs.push_back({side_rows(rng() % 60, &rng, 7, 100), side_rows(rng() % 60, &rng, 7, 200)});
    const uint64_t big = rowan_test::scaled(3000, 600);
    inputs.push_back({side_rows(big, &rng, int(big / 4), 100), side_rows(big / 2, &rng, int(big / 4), 1000000)});
    struct Variant {
      const char* name;
      Method method;
      Outer outer;
      bool build_left;
      bool backward;  // read backward too
    };
    const Variant variants[] = {
        {"nested loop inner", Method::kNestedLoop, Outer::kInner, false, true},
        {"nested loop left", Method::kNestedLoop, Outer::kLeft, false, true},
        {"nested loop full", Method::kNestedLoop, Outer::kFull, false, true},
        {"simple", Method::kSimple, Outer::kInner, false, true},
        {"merge inner", Method::kMerge, Outer::kInner, false, false},
        {"merge left", Method::kMerge, Outer::kLeft, false, false},
        {"merge full", Method::kMerge, Outer::kFull, false, false},
        {"hash inner, right builds", Method::kHash, Outer::kInner, false, true},
        {"hash inner, left builds", Method::kHash, Outer::kInner, true, true},
        {"hash left outer", Method::kHash, Outer::kLeft, false, true},
        {"hash inner given up", Method::kHashGivesUp, Outer::kInner, false, false},
        {"hash left outer given up", Method::kHashGivesUp, Outer::kLeft, false, false},
        {"group inner", Method::kGroup, Outer::kInner, false, false},
        {"group left", Method::kGroup, Outer::kLeft, false, false},
    };
    for (const auto& [left, right] : inputs) {
      StoredSide ls(left);
      StoredSide rs(right);
      if (HasFatalFailure()) return;
      for (const Variant& v : variants) {
        // (No SCOPED_TRACE: the task's fiber may resume on another thread.)
        const std::string what = std::string(v.name) + ", " + std::to_string(left.size()) + " x " +
                                 std::to_string(right.size());
        const std::vector<Row> want = model(left, right, v.outer != Outer::kInner, v.outer == Outer::kFull);
        StoredJoin join(&ls, &rs, v.method, v.outer, v.build_left);
        if (HasFatalFailure() || join.out == nullptr) return;
        const uint32_t fallbacks = fdb.counter(CTR_INDEXED_FALLBACK);
        EXPECT_EQ(join.read(IT_FORWARD), want) << what;
        if (v.backward) {
          EXPECT_EQ(join.read(IT_BACKWARD), want) << what << " (backward)";
        }
        if (v.method == Method::kHashGivesUp) {
          EXPECT_EQ(fdb.counter(CTR_INDEXED_FALLBACK) - fallbacks, !left.empty() && !right.empty() ? 1u : 0u) << what;
        }
        if (v.method == Method::kMerge && !want.empty()) {
          // Forward only: a backward fetch is refused.
          ASSERT_EQ(it_open(join.node, IT_FORWARD), IT_OK);
          ASSERT_EQ(it_fetch(join.node, IT_FORWARD), IT_OK);
          EXPECT_EQ(it_fetch(join.node, IT_BACKWARD), IT_ERROR) << what;
          EXPECT_EQ(err_current_number(), ERR_MERGE_JOIN_BACKWARD) << what;
          err_clear();
          it_close(join.node);
        }
        EXPECT_FALSE(err_pending()) << what << " " << err_current_number();
        err_clear();
      }
    }
    const std::vector<Row> inner = model(inputs[0].first, inputs[0].second, false);
    EXPECT_EQ(std::count_if(inner.begin(), inner.end(), [](const Row& x) { return x[0] == Val(4); }), 6);
  });
}

}  // namespace join_services_test
