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
#include "exec/sorted_batch_iterator.h"
#include "exec_storage/hash_nodes_test_support.h"
#include "optimizer/alt_path_option.h"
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
// payload), sorted; left outer keeps every left row without a match with NULLs on the right.
std::vector<Row> model(const std::vector<Row>& left, const std::vector<Row>& right, bool outer) {
  std::vector<Row> out;
  std::multimap<int64_t, const Row*> by_key;
  const bool indexed = left.size() * right.size() > 1000000;
  if (indexed) {
    for (const Row& r : right) {
      if (r[0]) by_key.emplace(*r[0], &r);
    }
  }
  for (const Row& l : left) {
    bool matched = false;
    if (indexed) {
      if (l[0]) {
        auto [lo, hi] = by_key.equal_range(*l[0]);
        for (auto it = lo; it != hi; ++it) {
          out.push_back({l[0], l[1], (*it->second)[0], (*it->second)[1]});
          matched = true;
        }
      }
    } else {
      for (const Row& r : right) {
        if (l[0] && r[0] && *l[0] == *r[0]) {
          out.push_back({l[0], l[1], r[0], r[1]});
          matched = true;
        }
      }
    }
    if (!matched && outer) out.push_back({l[0], l[1], Val(), Val()});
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
    row = expr_vector_new(nullptr, 4);
    lkeys = expr_vector_new(nullptr, 1);
    rkeys = expr_vector_new(nullptr, 1);
    for (uint32_t i = 0; i < 2; ++i) {
      *expr_vector_at(row, i) = *expr_vector_at(left_row, i);
      *expr_vector_at(row, 2 + i) = right->node(i);
    }
    *expr_vector_at(lkeys, 0) = *expr_vector_at(left_row, 0);
    *expr_vector_at(rkeys, 0) = right->node(0);
    shape.left = left;
    shape.right = right;
    shape.left_keys = lkeys;
    shape.right_keys = rkeys;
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
  // Every row from an open in `direction`, sorted; then closed.
  std::vector<Row> read(int direction) {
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
