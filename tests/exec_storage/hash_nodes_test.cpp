// Hash grouping and duplicate elimination with partition spill, the grouping, distinct
// and concatenation iterators, against std-container models over inputs with NULL keys,
// duplicates, empty inputs and skew; in memory, spilled over several partition levels
// under a small page limit, given up (page limit 1) into the keyed-work-table fallback,
// and through the alternative-path option. The work tables live in a real database file's
// temporary storage, whose pages must all come back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "catalog/database_object.h"
#include "catalog/database_flags.h"
#include "catalog/table_def.h"
#include "catalog_open_test_support.h"
#include "common/scale_test_support.h"
#include "exec/concat_iterator.h"
#include "exec/distinct_iterators.h"
#include "exec/grouping_iterators.h"
#include "exec/hash_operators.h"
#include "exec/memory_monitor.h"
#include "exec/plan_support.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec_storage/hash_nodes_test_support.h"
#include "optimizer/alt_path_option.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"
#include "runtime/task_wait.h"

namespace hash_nodes_test {

using namespace catalog_open_support;

DatabaseFile* hn_temp_file() { return db_file_of_page(store_test::DB, FIRST_TEMPORARY_PAGE); }

uint32_t hn_pages_in_use(DatabaseFile* f) {
  uint32_t free = f->list_a.count + f->list_b.count + f->list_c.count;
  for (uint32_t head : {f->list_a.head, f->list_b.head, f->list_c.head}) {
    for (uint32_t p = head; p != 0 && p != DBF_LIST_NONE && p - f->page_base < f->page_count();) {
      PageReadGuard g = page_cache()->fix_read(store_test::DB, p);
      if (!g) break;
      free += page_count(g.data()) + 1;
      p = page_next(g.data());
    }
  }
  return f->page_count() - free;
}

// Counters 62, 63, 64 and 71 of the database the task works for.
struct CounterProbe {
  Database* db;
  uint32_t get(int n) const {
    uint32_t v = 0;
    EXPECT_TRUE(ctr_get_database(db, n, &v));
    return v;
  }
  std::map<int, uint32_t> snapshot() const {
    return {{CTR_HASH_PARTITIONS, get(CTR_HASH_PARTITIONS)},
            {CTR_HASH_PARTITION_ROWS, get(CTR_HASH_PARTITION_ROWS)},
            {CTR_HASH_FILTER_REJECTS, get(CTR_HASH_FILTER_REJECTS)},
            {CTR_WORK_TABLE_FALLBACKS, get(CTR_WORK_TABLE_FALLBACKS)}};
  }
};

// The running task counts for the test database while the object lives.
struct TaskDatabase {
  TaskContext* task;
  Database* saved;
  explicit TaskDatabase(Database* db) : task(thr_current_task()), saved(task->database) { task->database = db; }
  ~TaskDatabase() { task->database = saved; }
};

// Random rows (k1 nullable, k2, v nullable) with `keys` distinct (k1, k2) pairs, skewed
// when asked (half of the rows on one key).
std::vector<Row> make_rows(uint64_t n, int keys, uint32_t seed, bool skew) {
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    int key = static_cast<int>(rng() % uint32_t(keys));
    if (skew && rng() % 2 == 0) key = 7 % keys;
    Val k1 = key % 13 == 0 ? Val() : Val(key / 3);
    Val k2 = key % 3;
    Val v = rng() % 10 == 0 ? Val() : Val(int64_t(rng() % 1000) - 500);
    rows.push_back({k1, k2, v});
  }
  return rows;
}

struct Group {
  int64_t count = 0;
  std::optional<int64_t> sum;
  std::optional<int64_t> max;
  int64_t rows = 0;
};
using GroupKey = std::pair<Val, Val>;

std::multiset<Row> group_model(const std::vector<Row>& rows) {
  std::map<GroupKey, Group> m;
  for (const Row& r : rows) {
    Group& g = m[{r[0], r[1]}];
    ++g.rows;
    if (r[2]) {
      ++g.count;
      g.sum = g.sum.value_or(0) + *r[2];
      g.max = g.max ? std::max(*g.max, *r[2]) : *r[2];
    }
  }
  std::multiset<Row> out;
  for (const auto& [k, g] : m) out.insert({k.first, k.second, g.count, g.sum, g.max, g.rows});
  return out;
}

// The scans read the work tables of the test database as tables of a database file (the
// test's database object is made without the file mark, which makes every scan answer the
// one row of a file-less database).
struct FileDatabase {
  Database* db;
  uint32_t saved;
  explicit FileDatabase(Database* d) : db(d), saved(d->run_flags.load()) { db->run_flags.fetch_and(~DBRUN_NO_FILE); }
  ~FileDatabase() { db->run_flags.store(saved); }
};

class HashNodesTest : public CatalogFileTest {};

// The grouping row: k1, k2, COUNT(v), SUM(v), MAX(v), COUNT(*).
struct GroupingRow {
  NodeVector* row;
  std::vector<ExprNode*> aggregates;
  explicit GroupingRow(VecInput* in) {
    aggregates = {aggregate(bif_count_step, TYPE_INT, in->node(2)), aggregate(bif_sum_int32_step, TYPE_BIGINT, in->node(2)),
                  aggregate(bif_max_step, TYPE_INT, in->node(2)), aggregate(bif_count_step, TYPE_INT, nullptr)};
    row = rows_test::vector_of({in->node(0), in->node(1), aggregates[0], aggregates[1], aggregates[2], aggregates[3]});
  }
  ~GroupingRow() {
    expr_vector_free(row);
    for (ExprNode* a : aggregates) expr_free(a);
  }
};

enum class GroupKind { Hash, WorkTable, Sorted };

// Builds a grouping node of the kind over the rows, runs it forward, and compares.
std::multiset<Row> run_grouping(GroupKind kind, const std::vector<Row>& rows, uint32_t page_limit,
                                PlanOwner* owner = nullptr, bool expect_failure = false) {
  std::vector<Row> input = rows;
  if (kind == GroupKind::Sorted) {
    std::stable_sort(input.begin(), input.end(), [](const Row& a, const Row& b) {
      return std::make_pair(a[0], a[1]) < std::make_pair(b[0], b[1]);
    });
  }
  VecInput* in = VecInput::make(input, 3);
  GroupingRow g(in);
  GroupingShape shape;
  shape.owner = owner;
  shape.input = in;
  shape.group_keys = 2;
  shape.hash.page_limit = page_limit;
  // A small page limit must leave room for more than the bucket array: the estimate 0
  // takes the smallest array.
  shape.hash.row_estimate = page_limit < 100 ? 0 : double(rows.size());
  GroupingIterator* node = nullptr;
  switch (kind) {
    case GroupKind::Hash:
      node = it_new_hash_group(&shape);
      break;
    case GroupKind::WorkTable:
      node = it_new_worktable_group(&shape);
      break;
    case GroupKind::Sorted:
      node = it_new_sorted_group(&shape);
      break;
  }
  int flag = -1;
  EXPECT_NE(node->bind_output(g.row, &flag), nullptr) << err_current_number();
  std::multiset<Row> got;
  if (expect_failure) {
    EXPECT_EQ(it_open(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(it_fetch(node, IT_FORWARD), IT_ERROR);
    EXPECT_EQ(node->state(), IT_STATE_FAILED);
    node->destroy(1);
    return got;
  }
  if (it_open(node, IT_FORWARD) == IT_OK) {
    for (Row& r : drain(node)) got.insert(r);
  }
  EXPECT_EQ(it_close(node), IT_OK);
  node->destroy(1);
  return got;
}

TEST_F(HashNodesTest, GroupingKindsAgainstModelInMemorySpilledAndGivenUp) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    TaskDatabase task_db(o->db);
    CounterProbe counters{o->db};
    DatabaseFile* file = hn_temp_file();
    const uint32_t baseline = hn_pages_in_use(file);
    const uint64_t big = rowan_test::scaled(60000, 6000);
    struct Case {
      const char* name;
      uint64_t rows;
      int keys;
      bool skew;
      uint32_t page_limit;
      bool expect_partitions;
      bool expect_fallback;
    };
    const Case cases[] = {
        {"empty", 0, 10, false, HASH_PAGE_LIMIT_DEFAULT, false, false},
        {"one row", 1, 10, false, HASH_PAGE_LIMIT_DEFAULT, false, false},
        {"fits in memory", 5000, 300, false, HASH_PAGE_LIMIT_DEFAULT, false, false},
        {"skewed, fits", 5000, 300, true, HASH_PAGE_LIMIT_DEFAULT, false, false},
        {"spills over levels", big, 30000, false, 40, true, false},
        {"skewed spill", big, 30000, true, 40, true, false},
        {"gives up at page limit 1", 3000, 500, false, 1, false, true},
    };
    for (const Case& c : cases) {
      const std::vector<Row> rows = make_rows(c.rows, c.keys, 55 + uint32_t(c.rows), c.skew);
      const std::multiset<Row> expected = group_model(rows);
      const auto before = counters.snapshot();
      EXPECT_EQ(run_grouping(GroupKind::Hash, rows, c.page_limit), expected) << c.name;
      const auto after = counters.snapshot();
      EXPECT_EQ(after.at(CTR_HASH_PARTITIONS) > before.at(CTR_HASH_PARTITIONS), c.expect_partitions) << c.name;
      EXPECT_EQ(after.at(CTR_HASH_PARTITION_ROWS) > before.at(CTR_HASH_PARTITION_ROWS), c.expect_partitions) << c.name;
      EXPECT_EQ(after.at(CTR_WORK_TABLE_FALLBACKS) - before.at(CTR_WORK_TABLE_FALLBACKS), c.expect_fallback ? 1u : 0u) << c.name;
      if (c.rows <= 5000) {
        EXPECT_EQ(run_grouping(GroupKind::WorkTable, rows, c.page_limit), expected) << c.name;
        EXPECT_EQ(run_grouping(GroupKind::Sorted, rows, c.page_limit), expected) << c.name;
      }
      EXPECT_FALSE(err_pending()) << err_current_number();
      err_clear();
      // Partitions and output tables gave every temporary page back.
      EXPECT_EQ(hn_pages_in_use(file), baseline) << c.name;
    }
    // The alternative-path option at every decision: the keyed work table, counted.
    g_alt_path_period = 1;
    g_alt_path_enabled = 1;
    const std::vector<Row> rows = make_rows(2000, 100, 9, false);
    const uint32_t fallbacks = counters.get(CTR_WORK_TABLE_FALLBACKS);
    EXPECT_EQ(run_grouping(GroupKind::Hash, rows, HASH_PAGE_LIMIT_DEFAULT), group_model(rows));
    EXPECT_EQ(counters.get(CTR_WORK_TABLE_FALLBACKS), fallbacks + 1);
    // The distinct node takes the same path.
    {
      std::vector<Row> pairs = rows;
      for (Row& r : pairs) r.pop_back();
      VecInput* in = VecInput::make(pairs, 2);
      DistinctShape shape;
      shape.input = in;
      HashDistinctIterator* node = it_new_hash_distinct(&shape);
      int flag = 0;
      ASSERT_NE(node->bind_output(in->row(), &flag), nullptr);
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
      const std::vector<Row> got = drain(node);
      EXPECT_EQ(std::set<Row>(got.begin(), got.end()), std::set<Row>(pairs.begin(), pairs.end()));
      EXPECT_EQ(got.size(), std::set<Row>(pairs.begin(), pairs.end()).size());
      EXPECT_EQ(counters.get(CTR_WORK_TABLE_FALLBACKS), fallbacks + 2);
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
    }
    g_alt_path_enabled = 0;
    EXPECT_EQ(hn_pages_in_use(file), baseline);
  });
}

// A private heap's pages are back at the task's count after every run, and spill with a
// failing input frees every partition.
TEST_F(HashNodesTest, FailuresLeaveNoPagesBehind) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    (void)o;
    DatabaseFile* file = hn_temp_file();
    const uint32_t baseline = hn_pages_in_use(file);
    const int64_t heap_pages = g_heap_task_pages.load();
    const std::vector<Row> rows = make_rows(rowan_test::scaled(20000, 4000), 5000, 3, false);
    VecInput* in = VecInput::make(rows, 3);
    in->fail_at = int(rows.size()) - 10;
    GroupingRow g(in);
    GroupingShape shape;
    shape.input = in;
    shape.group_keys = 2;
    shape.hash.page_limit = 40;
    HashGroupIterator* node = it_new_hash_group(&shape);
    int flag = 0;
    ASSERT_NE(node->bind_output(g.row, &flag), nullptr);
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(it_fetch(node, IT_FORWARD), IT_ERROR);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_OUT_OF_MEMORY});
    err_clear();
    node->destroy(1);
    EXPECT_EQ(g_heap_task_pages.load(), heap_pages);
    EXPECT_EQ(hn_pages_in_use(file), baseline);
  });
}

// A cancel noticed between the rows of a partition: 293, and every partition, work table
// and private heap gone.
TEST_F(HashNodesTest, CancelDuringPartitionPassGives293) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    (void)o;
    DatabaseFile* file = hn_temp_file();
    const uint32_t baseline = hn_pages_in_use(file);
    const int64_t heap_pages = g_heap_task_pages.load();
    const std::vector<Row> rows = make_rows(rowan_test::scaled(40000, 8000), 20000, 5, false);
    VecInput* in = VecInput::make(rows, 3);
    HashParams params;
    params.page_limit = 40;
    HashNodeParts parts;
    parts.input = in;
    parts.row = in->row();
    WorkTable out;
    wt_create(&out, &out);
    ASSERT_TRUE(wt_add_columns(&out, in->row()));
    parts.out_table = &out;
    parts.out_instance = wt_new_instance(&out, nullptr);
    ASSERT_NE(parts.out_instance, nullptr);
    ASSERT_EQ(it_open(in, IT_FORWARD), IT_OK);
    TaskContext* task = thr_current_task();
    {
      HashDistinct op(nullptr, &params, &parts);
      ASSERT_EQ(op.first_pass(), IT_OK) << err_current_number();
      ASSERT_GT(op.pending_count(), 0u);
      task->pending_task_reasons |= TASK_CANCEL;
      const int r = op.run_pending();
      task->pending_task_reasons &= ~TASK_CANCEL;
      EXPECT_EQ(r, IT_ERROR);
      EXPECT_FALSE(op.overflow());
      EXPECT_EQ(err_current_number(), uint32_t{ERR_INTERRUPTED});
    }
    err_clear();
    it_close(in);
    in->destroy(1);
    tinst_destroy(parts.out_instance);
    wt_destroy(&out);
    EXPECT_EQ(g_heap_task_pages.load(), heap_pages);
    EXPECT_EQ(hn_pages_in_use(file), baseline);
  });
}

// The counters against the spill decisions of a first pass, page limit by page limit, over
// rows wide enough that a page holds only a few: an input that fits makes no partition
// (62, 63 unchanged); memory full with 20 rows or fewer in memory gives up (overflow, no
// partition, and the node's fallback counted once in 71); with more it spills, one
// partition counted per partition made and one row in 63 per row written to them.
TEST_F(HashNodesTest, CountersFollowTheSpillDecisionsOfAFirstPass) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    TaskDatabase task_db(o->db);
    CounterProbe counters{o->db};
    DatabaseFile* file = hn_temp_file();
    const uint32_t baseline = hn_pages_in_use(file);
    constexpr uint32_t kColumns = 48;
    constexpr uint32_t kRows = 300;
    std::vector<Row> rows;
    for (uint32_t i = 0; i < kRows; ++i) {
      Row r;
      for (uint32_t c = 0; c < kColumns; ++c) r.push_back(Val(int64_t(i) * 1000 + c));
      rows.push_back(r);
    }
    bool saw_fit = false, saw_small_give_up = false, saw_spill_near = false;
    uint32_t give_up_limit = 0, spill_limit = 0;
    for (uint32_t limit = 1; limit <= 100 && !saw_fit; ++limit) {
      VecInput* in = VecInput::make(rows, kColumns);
      HashParams params;
      params.page_limit = limit;
      HashNodeParts parts;
      parts.input = in;
      parts.row = in->row();
      WorkTable out;
      wt_create(&out, &out);
      ASSERT_TRUE(wt_add_columns(&out, in->row()));
      parts.out_table = &out;
      parts.out_instance = wt_new_instance(&out, nullptr);
      ASSERT_NE(parts.out_instance, nullptr);
      ASSERT_EQ(it_open(in, IT_FORWARD), IT_OK);
      const auto before = counters.snapshot();
      {
        HashDistinct op(nullptr, &params, &parts);
        const int r = op.first_pass();
        const uint32_t in_memory = uint32_t(wt_row_count(&out));
        const auto after = counters.snapshot();
        const uint32_t partitions = after.at(CTR_HASH_PARTITIONS) - before.at(CTR_HASH_PARTITIONS);
        const uint32_t written = after.at(CTR_HASH_PARTITION_ROWS) - before.at(CTR_HASH_PARTITION_ROWS);
        SCOPED_TRACE("page limit " + std::to_string(limit) + ", " + std::to_string(in_memory) + " rows in memory");
        if (op.overflow()) {
          EXPECT_EQ(r, IT_ERROR);
          EXPECT_LE(in_memory, HASH_MIN_ROWS_TO_SPILL);
          EXPECT_EQ(partitions, 0u);
          EXPECT_EQ(written, 0u);
          if (in_memory > 0 && give_up_limit == 0) {
            saw_small_give_up = true;
            give_up_limit = limit;
          }
        } else {
          ASSERT_EQ(r, IT_OK) << err_current_number();
          EXPECT_EQ(written, kRows - in_memory);
          EXPECT_EQ(partitions, op.pending_count());
          EXPECT_LE(partitions, HASH_PARTITIONS);
          if (in_memory == kRows) {
            EXPECT_EQ(partitions, 0u);
            saw_fit = true;
          } else {
            EXPECT_GT(in_memory, HASH_MIN_ROWS_TO_SPILL);
            EXPECT_GT(partitions, 0u);
            if (in_memory <= 3 * HASH_MIN_ROWS_TO_SPILL && spill_limit == 0) {
              saw_spill_near = true;
              spill_limit = limit;
            }
          }
        }
      }
      err_clear();
      it_close(in);
      in->destroy(1);
      tinst_destroy(parts.out_instance);
      wt_destroy(&out);
    }
    EXPECT_TRUE(saw_small_give_up) << "no page limit gave up with rows in memory";
    EXPECT_TRUE(saw_spill_near) << "no page limit spilled with few rows in memory";
    EXPECT_TRUE(saw_fit) << "no page limit held the whole input";
    // The distinct node at the same limits: a give-up falls back (71 once) with every row;
    // a spill does not fall back.
    for (const auto& [limit, fallback] : {std::pair{give_up_limit, 1u}, std::pair{spill_limit, 0u}}) {
      if (limit == 0) continue;
      VecInput* in = VecInput::make(rows, kColumns);
      DistinctShape shape;
      shape.input = in;
      shape.hash.page_limit = limit;
      HashDistinctIterator* node = it_new_hash_distinct(&shape);
      int flag = 0;
      ASSERT_NE(node->bind_output(in->row(), &flag), nullptr);
      const uint32_t fallbacks = counters.get(CTR_WORK_TABLE_FALLBACKS);
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
      const std::vector<Row> got = drain(node);
      EXPECT_EQ(std::multiset<Row>(got.begin(), got.end()), std::multiset<Row>(rows.begin(), rows.end())) << limit;
      EXPECT_EQ(counters.get(CTR_WORK_TABLE_FALLBACKS) - fallbacks, fallback) << limit;
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
    }
    EXPECT_FALSE(err_pending()) << err_current_number();
    EXPECT_EQ(hn_pages_in_use(file), baseline);
  });
}

// Keys wider than an index key can be (20 columns, NULLs and duplicates among them, rows
// that differ only after the indexed columns): the keyed work table of kinds 16 and 21 and
// of the hash nodes' fallback keeps them apart and finds them again. They failed with 413
// before (the lookup index refused more than its key-column limit).
TEST_F(HashNodesTest, KeysWiderThanAnIndexKeyGroupAndDistinct) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    TaskDatabase task_db(o->db);
    DatabaseFile* file = hn_temp_file();
    const uint32_t baseline = hn_pages_in_use(file);
    constexpr uint32_t kKeys = 20;
    std::mt19937 rng(5520);
    std::vector<Row> rows;  // 20 key columns and a value
    for (int i = 0; i < 1500; ++i) {
      Row r;
      // The 16 leading columns (as many as an index key holds) follow one of six patterns,
      // NULLs included, so that many rows share them; the last four tell the rows apart.
      const uint32_t pattern = rng() % 6;
      for (uint32_t c = 0; c < kKeys; ++c) {
        if (c < 16) {
          r.push_back((pattern * 7 + c) % 11 == 0 ? Val() : Val(int64_t((pattern + c) % 3)));
        } else {
          const uint32_t x = rng();
          r.push_back(x % 6 == 0 ? Val() : Val(int64_t(x % 4)));
        }
      }
      r.push_back(rng() % 7 == 0 ? Val() : Val(int64_t(rng() % 100)));
      rows.push_back(r);
      if (i % 5 == 0) rows.push_back(r);  // an exact duplicate
    }
    std::vector<Row> keys_only = rows;
    for (Row& r : keys_only) r.pop_back();
    const std::set<Row> distinct(keys_only.begin(), keys_only.end());
    for (int kind = 0; kind < 2; ++kind) {
      VecInput* in = VecInput::make(keys_only, kKeys);
      DistinctShape shape;
      shape.input = in;
      shape.hash.page_limit = 1;
      DistinctIterator* node = kind == 0 ? static_cast<DistinctIterator*>(it_new_hash_distinct(&shape))
                                         : static_cast<DistinctIterator*>(it_new_worktable_distinct(&shape));
      int flag = 0;
      ASSERT_NE(node->bind_output(in->row(), &flag), nullptr) << err_current_number();
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK) << err_current_number();
      const std::vector<Row> got = drain(node);
      EXPECT_EQ(got.size(), distinct.size()) << "distinct kind " << kind;
      EXPECT_EQ(std::set<Row>(got.begin(), got.end()), distinct) << "distinct kind " << kind;
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
      err_clear();
    }
    // Grouping on the 20 columns: COUNT(v), SUM(v), MAX(v), COUNT(*).
    std::map<Row, Group> model;
    for (const Row& r : rows) {
      Group& g = model[Row(r.begin(), r.begin() + kKeys)];
      ++g.rows;
      if (r[kKeys]) {
        ++g.count;
        g.sum = g.sum.value_or(0) + *r[kKeys];
        g.max = g.max ? std::max(*g.max, *r[kKeys]) : *r[kKeys];
      }
    }
    std::multiset<Row> expected;
    for (const auto& [k, g] : model) {
      Row out = k;
      out.insert(out.end(), {g.count, g.sum, g.max, g.rows});
      expected.insert(out);
    }
    for (GroupKind kind : {GroupKind::Hash, GroupKind::WorkTable}) {
      VecInput* in = VecInput::make(rows, kKeys + 1);
      std::vector<ExprNode*> aggregates = {
          aggregate(bif_count_step, TYPE_INT, in->node(kKeys)), aggregate(bif_sum_int32_step, TYPE_BIGINT, in->node(kKeys)),
          aggregate(bif_max_step, TYPE_INT, in->node(kKeys)), aggregate(bif_count_step, TYPE_INT, nullptr)};
      std::vector<ExprNode*> out_nodes;
      for (uint32_t c = 0; c < kKeys; ++c) out_nodes.push_back(in->node(c));
      out_nodes.insert(out_nodes.end(), aggregates.begin(), aggregates.end());
      NodeVector* row = rows_test::vector_of(out_nodes);
      GroupingShape shape;
      shape.input = in;
      shape.group_keys = kKeys;
      shape.hash.page_limit = 1;
      GroupingIterator* node = kind == GroupKind::Hash ? static_cast<GroupingIterator*>(it_new_hash_group(&shape))
                                                       : static_cast<GroupingIterator*>(it_new_worktable_group(&shape));
      int flag = -1;
      ASSERT_NE(node->bind_output(row, &flag), nullptr) << err_current_number();
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK) << err_current_number();
      const std::vector<Row> got = drain(node);
      EXPECT_EQ(std::multiset<Row>(got.begin(), got.end()), expected) << "grouping kind " << int(kind);
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
      expr_vector_free(row);
      for (ExprNode* a : aggregates) expr_free(a);
      err_clear();
    }
    EXPECT_EQ(hn_pages_in_use(file), baseline);
  });
}

// DISTINCT over every kind, and UNION / UNION ALL through the concatenation iterator.
TEST_F(HashNodesTest, DistinctKindsAndUnionAgainstModel) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    TaskDatabase task_db(o->db);
    DatabaseFile* file = hn_temp_file();
    const uint32_t baseline = hn_pages_in_use(file);
    struct Case {
      uint64_t rows;
      int keys;
      uint32_t page_limit;
    };
    for (const Case& c : {Case{0, 5, HASH_PAGE_LIMIT_DEFAULT}, Case{3000, 200, HASH_PAGE_LIMIT_DEFAULT},
                          Case{rowan_test::scaled(40000, 5000), 20000, 40}, Case{2000, 300, 1}}) {
      std::vector<Row> rows = make_rows(c.rows, c.keys, 11, false);
      for (Row& r : rows) r.pop_back();  // (k1, k2)
      const std::set<Row> expected(rows.begin(), rows.end());
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<Row> input = rows;
        if (kind == 1) std::sort(input.begin(), input.end());
        VecInput* in = VecInput::make(input, 2);
        DistinctShape shape;
        shape.input = in;
        shape.hash.page_limit = c.page_limit;
        DistinctIterator* node = kind == 0   ? static_cast<DistinctIterator*>(it_new_hash_distinct(&shape))
                                 : kind == 1 ? static_cast<DistinctIterator*>(it_new_sorted_distinct(&shape))
                                             : static_cast<DistinctIterator*>(it_new_worktable_distinct(&shape));
        int flag = 0;
        ASSERT_NE(node->bind_output(in->row(), &flag), nullptr) << err_current_number();
        ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
        const std::vector<Row> fwd = drain(node);
        EXPECT_EQ(fwd.size(), expected.size()) << c.rows << " kind " << kind;
        EXPECT_EQ(std::set<Row>(fwd.begin(), fwd.end()), expected) << c.rows << " kind " << kind;
        // Backward from the end: the same rows in reverse.
        ASSERT_EQ(it_rewind(node, IT_BACKWARD), IT_OK);
        std::vector<Row> back = drain(node, IT_BACKWARD);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, fwd) << c.rows << " kind " << kind;
        EXPECT_EQ(it_close(node), IT_OK);
        node->destroy(1);
        EXPECT_FALSE(err_pending()) << err_current_number();
      }
    }
    // UNION ALL of inputs with 2, 0 and 3 rows; UNION is a distinct node above it.
    for (bool distinct : {false, true}) {
      std::vector<std::vector<Row>> parts = {{{1, 2}, {Val(), 5}}, {}, {{1, 2}, {3, Val()}, {Val(), 5}}};
      PlanNode* inputs[3];
      NodeVector* vectors[3];
      for (int i = 0; i < 3; ++i) {
        VecInput* in = VecInput::make(parts[i], 2);
        inputs[i] = in;
        vectors[i] = vec_copy(in->row());
      }
      ConcatShape cs;
      cs.input_count = 3;
      cs.inputs = inputs;
      cs.rows = vectors;
      ConcatIterator* concat = it_new_concat(&cs);
      int flag = -1;
      NodeVector* row = concat->bind_output(nullptr, &flag);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(flag, 0);
      PlanIterator* top = concat;
      if (distinct) {
        DistinctShape ds;
        ds.input = concat;
        HashDistinctIterator* d = it_new_hash_distinct(&ds);
        ASSERT_NE(d->bind_output(row, &flag), nullptr);
        top = d;
      }
      ASSERT_EQ(it_open(top, IT_FORWARD), IT_OK);
      const std::vector<Row> fwd = drain(top);
      if (!distinct) {
        const std::vector<Row> expected = {{1, 2}, {Val(), 5}, {1, 2}, {3, Val()}, {Val(), 5}};
        EXPECT_EQ(fwd, expected);
        // Backward: the same rows in reverse, across the empty input.
        std::vector<Row> back = drain(top, IT_BACKWARD);
        std::reverse(back.begin(), back.end());
        EXPECT_EQ(back, expected);
        EXPECT_EQ(it_fetch(top, IT_FORWARD), IT_OK);
        EXPECT_EQ(values(top->output_row()), expected[0]);
      } else {
        EXPECT_EQ(std::multiset<Row>(fwd.begin(), fwd.end()), (std::multiset<Row>{{1, 2}, {Val(), 5}, {3, Val()}}));
      }
      EXPECT_EQ(it_close(top), IT_OK);
      top->destroy(1);
    }
    EXPECT_EQ(hn_pages_in_use(file), baseline);
  });
}

// Kind 16 reads its input only as far as forward fetches need.
TEST_F(HashNodesTest, IncrementalDistinctReadsOnlyWhatItNeeds) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    (void)o;
    VecInput* in = VecInput::make({{1}, {1}, {2}, {2}, {3}, {1}, {4}, {4}}, 1);
    DistinctShape shape;
    shape.input = in;
    WorkTableDistinctIterator* node = it_new_worktable_distinct(&shape);
    int flag = 0;
    ASSERT_NE(node->bind_output(in->row(), &flag), nullptr);
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    for (int64_t want : {1, 2, 3}) {
      ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
      EXPECT_EQ(values(node->output_row())[0], want);
    }
    EXPECT_EQ(in->k, 4);  // stopped on the first 3
    ASSERT_EQ(it_fetch(node, IT_BACKWARD), IT_OK);
    EXPECT_EQ(values(node->output_row())[0], 2);
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(values(node->output_row())[0], 3);
    EXPECT_EQ(in->k, 4);  // from the work table
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(values(node->output_row())[0], 4);
    EXPECT_EQ(it_fetch(node, IT_FORWARD), IT_NO_ROW);
    // Opened backward: the whole input first, the last distinct row first.
    ASSERT_EQ(it_close(node), IT_OK);
    ASSERT_EQ(it_open(node, IT_BACKWARD), IT_OK);
    EXPECT_EQ(drain(node, IT_BACKWARD), (std::vector<Row>{{4}, {3}, {2}, {1}}));
    EXPECT_EQ(it_close(node), IT_OK);
    node->destroy(1);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// Ordered grouping in both directions, and DISTINCT aggregates of kinds 18 and 19.
TEST_F(HashNodesTest, SortedGroupBothDirectionsAndDistinctAggregates) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    (void)o;
    // Groups A (1), B (2), C (3); argument values 1, 1, 2 in group 1.
    const std::vector<Row> rows = {{1, 1}, {1, 1}, {1, 2}, {2, Val()}, {2, 5}, {3, 7}, {3, 7}};
    VecInput* in = VecInput::make(rows, 2);
    ExprNode* count = aggregate(bif_count_step, TYPE_INT, in->node(1));
    ExprNode* count_distinct = aggregate(bif_count_step, TYPE_INT, in->node(1), true);
    ExprNode* sum_distinct = aggregate(bif_sum_int32_step, TYPE_BIGINT, in->node(1), true);
    NodeVector* row = rows_test::vector_of({in->node(0), count, count_distinct, sum_distinct});
    GroupingShape shape;
    shape.input = in;
    shape.group_keys = 1;
    shape.distinct_argument = in->node(1);
    SortedGroupIterator* node = it_new_sorted_group(&shape);
    int flag = -1;
    ASSERT_NE(node->bind_output(row, &flag), nullptr);
    EXPECT_EQ(flag, 0);
    const Row a = {1, 3, 2, 3}, b = {2, 1, 1, 5}, c = {3, 2, 1, 7};
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    for (const Row& want : {a, b, c}) {
      ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
      EXPECT_EQ(values(node->output_row()), want);
    }
    EXPECT_EQ(drain(node, IT_BACKWARD), (std::vector<Row>{b, a}));
    // Past the end forward, a backward fetch returns the last group again.
    EXPECT_EQ(drain(node), (std::vector<Row>{a, b, c}));
    EXPECT_EQ(drain(node, IT_BACKWARD), (std::vector<Row>{c, b, a}));
    ASSERT_EQ(it_rewind(node, IT_BACKWARD), IT_OK);
    EXPECT_EQ(drain(node, IT_BACKWARD), (std::vector<Row>{c, b, a}));
    EXPECT_EQ(it_close(node), IT_OK);
    node->destroy(1);

    // The single-row kind: COUNT(x), COUNT(DISTINCT x), SUM(DISTINCT x) over the whole input,
    // ordered on x; and over an empty input.
    for (bool empty : {false, true}) {
      std::vector<Row> sorted = {{1, 1}, {1, 1}, {1, 2}, {2, Val()}, {2, 5}, {3, 5}, {3, 7}};
      if (empty) sorted.clear();
      std::sort(sorted.begin(), sorted.end(), [](const Row& x, const Row& y) { return x[1] < y[1]; });
      VecInput* in2 = VecInput::make(sorted, 2);
      ExprNode* n1 = aggregate(bif_count_step, TYPE_INT, in2->node(1));
      ExprNode* n2 = aggregate(bif_count_step, TYPE_INT, in2->node(1), true);
      ExprNode* n3 = aggregate(bif_sum_int32_step, TYPE_BIGINT, in2->node(1), true);
      NodeVector* row2 = rows_test::vector_of({n1, n2, n3});
      GroupingShape s2;
      s2.input = in2;
      s2.distinct_aggregates = true;
      ScalarAggregateIterator* scalar = it_new_scalar_aggregate(&s2);
      ASSERT_NE(scalar->bind_output(row2, &flag), nullptr);
      EXPECT_EQ(flag, 1);
      ASSERT_EQ(it_open(scalar, IT_FORWARD), IT_OK);
      const Row want = empty ? Row{0, 0, Val()} : Row{6, 4, 15};
      EXPECT_EQ(drain(scalar), std::vector<Row>{want});
      // Fetched again from the other end.
      EXPECT_EQ(drain(scalar, IT_BACKWARD), std::vector<Row>{want});
      EXPECT_EQ(it_close(scalar), IT_OK);
      scalar->destroy(1);
      expr_vector_free(row2);
      for (ExprNode* n : {n1, n2, n3}) expr_free(n);
    }
    expr_vector_free(row);
    for (ExprNode* n : {count, count_distinct, sum_distinct}) expr_free(n);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// A statement memory monitor that refuses from the start: the build fails without the
// overflow flag (the node fails); one that lets the build go gives the groups.
class WorkerCount final : public MemoryMonitorServices {
 public:
  uint32_t workers = 1;
  uint32_t engine_worker_tasks() override { return workers; }
};

TEST_F(HashNodesTest, MemoryMonitorRefusingFailsTheBuild) {
  in_new_catalog([&](OpenDb* o) {
    FileDatabase file_db(o->db);
    (void)o;
    WorkerCount services;
    memmon_set_services(&services);
    NodeSpec root_shape;
    StatementPlan* plan = StatementPlan::create(&root_shape);
    ASSERT_NE(plan, nullptr);
    const std::vector<Row> rows = make_rows(3000, 100, 21, false);
    services.workers = 1;
    EXPECT_EQ(run_grouping(GroupKind::Hash, rows, HASH_PAGE_LIMIT_DEFAULT, static_cast<PlanCursor*>(plan)),
              group_model(rows));
    EXPECT_FALSE(err_pending()) << err_current_number();
    services.workers = UINT32_MAX;  // every task's fair share is nothing
    EXPECT_TRUE(
        run_grouping(GroupKind::Hash, rows, HASH_PAGE_LIMIT_DEFAULT, static_cast<PlanCursor*>(plan), true).empty());
    EXPECT_EQ(err_current_number(), uint32_t{ERR_OUT_OF_MEMORY});
    err_clear();
    plan->destroy(1);
    memmon_set_services(nullptr);
  });
}

}  // namespace hash_nodes_test
