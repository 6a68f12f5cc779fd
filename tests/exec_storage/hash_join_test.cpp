// The hash join and its index-join fallback against a nested-loop model: inner and left
// outer, one and two key columns, either side building, NULL keys, duplicates, empty
// inputs; in memory, spilled into partition pairs over several levels, given up at page
// limit 1 (the index join then gives the same rows), with and without the bit filter.
// And the sorted batch iterator against a stable-sort model, run by run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog_open_test_support.h"
#include "common/scale_test_support.h"
#include "exec/exec_registry.h"
#include "exec/hash_join.h"
#include "exec/sorted_batch_iterator.h"
#include "exec/table_instance.h"
#include "exec_storage/hash_nodes_test_support.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task_context.h"

namespace hash_join_test {

using namespace catalog_open_support;
using hash_nodes_test::Row;
using hash_nodes_test::Val;
using hash_nodes_test::VecInput;

// Computes the file's page count less what its three free lists account for: their own counts,
// plus page_count + 1 for each page on their chains. A chain walk ends at 0, at DBF_LIST_NONE, at
// a page outside the file or at one that cannot be fixed. The tests compare the result only with
// an earlier one, to find pages that were not given back.
uint32_t hj_pages_in_use(DatabaseFile* f) {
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

// Makes the database usable by the joins for the life of the object: the no-file flag is cleared
// and the database becomes the task's current one. The destructor puts back the whole saved flag
// word, so other run flags changed meanwhile are undone too. saved_db is read through task, so
// task must stay declared before it.
struct JoinDatabase {
  Database* db;
  uint32_t saved_flags;
  TaskContext* task;
  Database* saved_db;
  explicit JoinDatabase(Database* d)
      : db(d), saved_flags(d->run_flags.load()), task(thr_current_task()), saved_db(task->database) {
    db->run_flags.fetch_and(~DBRUN_NO_FILE);
    task->database = db;
  }
  ~JoinDatabase() {
    db->run_flags.store(saved_flags);
    task->database = saved_db;
  }
  // Counters run on from case to case in the same database, so callers take a reading before and
  // after and use the difference.
  uint32_t counter(int n) const {
    uint32_t v = 0;
    EXPECT_TRUE(ctr_get_database(db, n, &v));
    return v;
  }
};

// Rows (k1, k2, payload); keys drawn from `keys` values, a tenth of k1 NULL.
std::vector<Row> join_rows(uint64_t n, int keys, uint32_t seed, int payload_base) {
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  for (uint64_t i = 0; i < n; ++i) {
    // One draw supplies both key columns: k = 13 gives (6, 1). Joining on k1 alone therefore sees
    // about half as many distinct keys, each with more duplicates, than joining on both. k2 is
    // never NULL, and the payload numbers the rows so that a wrong pairing shows up even among
    // equal keys.
    const int k = int(rng() % uint32_t(keys));
    rows.push_back({rng() % 10 == 0 ? Val() : Val(k / 2), Val(k % 2), Val(payload_base + int64_t(i))});
  }
  return rows;
}

// The nested-loop model: output rows are A's columns then B's.
std::multiset<Row> join_model(const std::vector<Row>& a, const std::vector<Row>& b, uint32_t keys, bool a_builds,
                              bool outer) {
  const std::vector<Row>& build = a_builds ? a : b;
  const std::vector<Row>& probe = a_builds ? b : a;
  std::multiset<Row> out;
  // Whichever side builds, A's three columns come first, as in the output template. A null q
  // stands for a missing build row and fills that side with NULLs.
  auto pair_row = [&](const Row& p, const Row* q) {
    const Row nulls(3);
    const Row& ra = a_builds ? (q != nullptr ? *q : nulls) : p;
    const Row& rb = a_builds ? p : (q != nullptr ? *q : nulls);
    Row r = ra;
    r.insert(r.end(), rb.begin(), rb.end());
    out.insert(r);
  };
  for (const Row& p : probe) {
    bool matched = false;
    for (const Row& q : build) {
      bool eq = true;
      // A NULL key matches nothing, not even another NULL. Both values are tested for presence
      // before they are dereferenced.
      for (uint32_t i = 0; i < keys && eq; ++i) eq = p[i].has_value() && q[i].has_value() && *p[i] == *q[i];
      if (!eq) continue;
      matched = true;
      pair_row(p, &q);
    }
    // Outer keeps the unmatched rows of the probe side only; build rows without a partner are
    // dropped. Which input is preserved thus depends on a_builds.
    if (!matched && outer) pair_row(p, nullptr);
  }
  return out;
}

// An output work table over the template (A's nodes then B's), read back in storage order.
struct JoinOutput {
  WorkTable table;
  TableInstance* instance = nullptr;
  NodeVector* columns = nullptr;
  NodeVector* templ = nullptr;
  HashJoinOutput out;
  // The template borrows the nodes of both inputs, so the inputs must outlive this object. The
  // table takes its columns from the template, and the instance and its column nodes are then made
  // from the table, which fixes the order of the steps.
  JoinOutput(VecInput* a, VecInput* b) {
    std::vector<ExprNode*> nodes;
    for (uint32_t i = 0; i < 3; ++i) nodes.push_back(a->node(i));
    for (uint32_t i = 0; i < 3; ++i) nodes.push_back(b->node(i));
    templ = rows_test::vector_of(nodes);
    wt_create(&table, &table);
    EXPECT_TRUE(wt_add_columns(&table, templ));
    instance = wt_new_instance(&table, nullptr);
    columns = wt_column_nodes(&table, instance, 0);
    out.table = &table;
    out.instance = instance;
    out.output_template = templ;
  }
  ~JoinOutput() {
    // The current values are freed first and the pointer cleared, so that tinst_destroy does not
    // meet a freed vector. The instance goes before its table, and the template is freed without
    // its nodes, which came from the inputs.
    expr_vector_free(instance->current_values);
    instance->current_values = nullptr;
    wt_free_column_nodes(columns);
    tinst_destroy(instance);
    wt_destroy(&table);
    expr_vector_free(templ);
  }
  // Passing true starts again at the first row, so the table can be read more than once. The loop
  // ends on any result other than 1, so a failed fetch shows up as missing rows in the comparison.
  std::multiset<Row> rows() {
    std::multiset<Row> got;
    for (uint32_t r = wt_fetch(instance, true); r == 1; r = wt_fetch(instance, false)) got.insert(hash_nodes_test::values(columns));
    return got;
  }
};

// page_limit also selects the checks made by the test: 1 means the hash join must give up, 40 that
// it may spill, and any other value that it must not write partitions. A case with a new limit
// falls under the last rule.
struct JoinCase {
  const char* name;
  uint64_t a_rows;
  uint64_t b_rows;
  int keys;
  uint32_t key_count;
  uint32_t page_limit;
  bool filter;
};

class HashJoinTest : public CatalogFileTest {};

TEST_F(HashJoinTest, HashAndIndexJoinAgainstNestedLoopModel) {
  in_new_catalog([&](OpenDb* o) {
    JoinDatabase jdb(o->db);
    DatabaseFile* file = db_file_of_page(store_test::DB, FIRST_TEMPORARY_PAGE);
    // Taken before any join runs and compared after every variant, so a temporary page that is not
    // returned is reported against the variant that kept it.
    const uint32_t baseline = hj_pages_in_use(file);
    const uint64_t big = rowan_test::scaled(20000, 4000);
    const JoinCase cases[] = {
        {"empty build", 0, 50, 10, 1, HASH_PAGE_LIMIT_DEFAULT, false},
        {"empty probe", 50, 0, 10, 1, HASH_PAGE_LIMIT_DEFAULT, false},
        {"both empty", 0, 0, 10, 1, HASH_PAGE_LIMIT_DEFAULT, false},
        {"duplicates, one key", 300, 200, 20, 1, HASH_PAGE_LIMIT_DEFAULT, false},
        {"two keys", 300, 200, 40, 2, HASH_PAGE_LIMIT_DEFAULT, false},
        {"spilled, one key", big, big / 2, int(big / 2), 1, 40, false},
        {"spilled, two keys, filter", big, big / 2, int(big), 2, 40, true},
        {"gives up", 500, 400, 100, 2, 1, false},
    };
    for (const JoinCase& c : cases) {
      // Bit 0 makes A the build side and bit 1 makes the join outer, so variant 0 is inner with B
      // building and variant 3 is outer with A building.
      for (int variant = 0; variant < 4; ++variant) {
        const bool a_builds = (variant & 1) != 0;
        const bool outer = (variant & 2) != 0;
        const std::string what = std::string(c.name) + (a_builds ? " A builds" : " B builds") + (outer ? " outer" : " inner");
        const std::vector<Row> ra = join_rows(c.a_rows, c.keys, 7 + variant, 0);
        const std::vector<Row> rb = join_rows(c.b_rows, c.keys, 99 + variant, 1000000);
        const std::multiset<Row> expected = join_model(ra, rb, c.key_count, a_builds, outer);
        VecInput* a = VecInput::make(ra, 3);
        VecInput* b = VecInput::make(rb, 3);
        HashParams params;
        params.page_limit = c.page_limit;
        params.filter_flag = c.filter ? 1 : 0;
        params.filter_blocks = 16;
        // The filter is sized for the build side, whose row count changes with the variant.
        params.filter_rows = double(a_builds ? c.a_rows : c.b_rows);
        const uint32_t partitions = jdb.counter(CTR_HASH_PARTITIONS);
        {
          // This scope ends before the inputs are destroyed, since the output's template still
          // points to their nodes.
          JoinOutput out(a, b);
          ASSERT_EQ(it_open(a, IT_FORWARD), IT_OK);
          ASSERT_EQ(it_open(b, IT_FORWARD), IT_OK);
          int r;
          bool overflow;
          {
            // The join is destroyed at the end of its own scope, before an index join reads the
            // same inputs and writes to the same output. The result and the overflow flag are
            // copied out for the checks that follow.
            HashJoin join(nullptr, &params, a, b, a->row(), b->row(), a_builds, outer, c.key_count, &out.out);
            r = join.run();
            overflow = join.overflow();
          }
          // Giving up is told apart from a real failure by three things together: IT_ERROR, the
          // overflow flag and no pending error.
          if (c.page_limit == 1 && !expected.empty()) {
            EXPECT_EQ(r, IT_ERROR) << what;
            EXPECT_TRUE(overflow) << what;
            EXPECT_FALSE(err_pending()) << what << " " << err_current_number();
            // Rows written before the hash join gave up must go, or the index join would add them
            // a second time.
            EXPECT_EQ(wt_empty(&out.table), 1);
            // The probe side is passed first and the build side second, the reverse of their roles
            // in name only: the index join also preserves the first input's rows when outer, so
            // the same model applies.
            IndexJoin index(nullptr, nullptr, c.key_count, &out.out, outer, a_builds ? b : a, a_builds ? b->row() : a->row(),
                            a_builds ? a : b, a_builds ? a->row() : b->row());
            r = index.run();
            EXPECT_EQ(r, IT_OK) << what << " " << err_current_number();
          } else {
            EXPECT_NE(r, IT_ERROR) << what << " " << err_current_number();
            // IT_NO_ROW is expected only when an input is empty and nothing comes out. With A
            // empty, B's 50 rows and an outer join, A building gives 50 rows padded with NULLs,
            // while B building gives none and so IT_NO_ROW.
            EXPECT_EQ(r == IT_NO_ROW, expected.empty() && (c.a_rows == 0 || c.b_rows == 0)) << what;
          }
          EXPECT_EQ(out.rows(), expected) << what;
          // Spilled exactly when the build side cannot fit (a generous bound either way).
          const uint64_t build_rows = a_builds ? c.a_rows : c.b_rows;
          // The widening to 64 bits keeps the product from overflowing. At limit 40 with a build
          // side below this bound neither branch applies, because the join may or may not spill
          // there.
          if (c.page_limit == 40 && build_rows * 16 > uint64_t{40} * g_heap_page_size) {
            EXPECT_GT(jdb.counter(CTR_HASH_PARTITIONS), partitions) << what;
          } else if (c.page_limit != 40) {
            EXPECT_EQ(jdb.counter(CTR_HASH_PARTITIONS), partitions) << what;
          }
          // The index join over the same inputs gives the same rows.
          if (c.a_rows + c.b_rows <= 1000) {
            // The table still holds the rows just compared, so it is emptied first. The inputs are
            // not reopened here: the index join has to start them again by itself.
            EXPECT_EQ(wt_empty(&out.table), 1);
            IndexJoin index(nullptr, nullptr, c.key_count, &out.out, outer, a_builds ? b : a, a_builds ? b->row() : a->row(),
                            a_builds ? a : b, a_builds ? a->row() : b->row());
            EXPECT_EQ(index.run(), IT_OK) << what << " " << err_current_number();
            EXPECT_EQ(out.rows(), expected) << what << " (index join)";
          }
          it_close(a);
          it_close(b);
        }
        a->destroy(1);
        b->destroy(1);
        EXPECT_FALSE(err_pending()) << what << " " << err_current_number();
        err_clear();
        EXPECT_EQ(hj_pages_in_use(file), baseline) << what;
      }
    }
  });
}

// With the filter on and spilled, probe rows whose key no build row has are rejected by
// the filter (counter 64) rather than written to a partition.
TEST_F(HashJoinTest, BitFilterRejectsAbsentKeysOnceSpilled) {
  in_new_catalog([&](OpenDb* o) {
    JoinDatabase jdb(o->db);
    const uint64_t n = rowan_test::scaled(20000, 4000);
    std::vector<Row> build;
    std::vector<Row> probe;
    for (uint64_t i = 0; i < n; ++i) build.push_back({Val(int64_t(i)), 0, Val(int64_t(i))});
    // Even rows carry a key that exists in the build side and odd rows one beyond its range. With
    // n = 4 the probe keys are 0, 41, 2 and 43 against build keys 0 to 3.
    for (uint64_t i = 0; i < n; ++i) probe.push_back({Val(int64_t(i + (i % 2 == 0 ? 0 : 10 * n))), 0, Val(int64_t(i))});
    // Rows written to partitions and rows rejected, with the filter on and off.
    auto run = [&](bool filter, uint32_t* written, uint32_t* rejected) {
      VecInput* a = VecInput::make(build, 3);
      VecInput* b = VecInput::make(probe, 3);
      HashParams params;
      params.page_limit = 40;
      params.filter_flag = filter ? 1 : 0;
      params.filter_blocks = 64;
      params.filter_rows = double(n);
      // Both counters are read before the join because the run with the filter and the run without
      // it add to the same totals.
      const uint32_t rejected0 = jdb.counter(CTR_HASH_FILTER_REJECTS);
      const uint32_t written0 = jdb.counter(CTR_HASH_PARTITION_ROWS);
      {
        JoinOutput out(a, b);
        ASSERT_EQ(it_open(a, IT_FORWARD), IT_OK);
        ASSERT_EQ(it_open(b, IT_FORWARD), IT_OK);
        HashJoin join(nullptr, &params, a, b, a->row(), b->row(), true, false, 1, &out.out);
        ASSERT_EQ(join.run(), IT_OK) << err_current_number();
        // Only even rows match, each exactly once, so an odd n has one more: n = 5 gives the keys
        // 0, 2 and 4, which is 2 + 1 rows.
        EXPECT_EQ(out.rows().size(), n / 2 + n % 2);
        it_close(a);
        it_close(b);
      }
      a->destroy(1);
      b->destroy(1);
      *written = jdb.counter(CTR_HASH_PARTITION_ROWS) - written0;
      *rejected = jdb.counter(CTR_HASH_FILTER_REJECTS) - rejected0;
    };
    // A failed ASSERT inside the lambda leaves only the lambda, so these start at zero and the
    // checks below then fail instead of reading unset values. The filter must stop three quarters
    // of the absent keys: with n = 4000 there are 2000 of them, and more than 1500 must be
    // rejected.
    uint32_t written_on = 0, rejected_on = 0, written_off = 0, rejected_off = 0;
    run(true, &written_on, &rejected_on);
    run(false, &written_off, &rejected_off);
    // Most absent keys are stopped by the filter (a few share a bit with a build key) and
    // never reach a partition.
    EXPECT_GT(rejected_on, n * 3 / 8);
    EXPECT_EQ(rejected_off, 0u);
    EXPECT_GT(written_on, 0u);
    // Both runs read the same rows, so a probe row rejected by the filter must be one that would
    // otherwise have been written.
    EXPECT_LE(written_on + rejected_on, written_off);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

// The sorted batch iterator: 2,500 rows come as batches of 1000, 1000 and 500, each in key
// order with runs of equal keys that can be read again; no run crosses a batch.
TEST_F(HashJoinTest, SortedBatchesRunByRun) {
  in_new_catalog([&](OpenDb* o) {
    (void)o;
    // The sizes cover no run at all, a single run of one row, and several batches with a short
    // last one.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2500}}) {
      std::mt19937 rng(77);
      std::vector<Row> rows;
      for (uint64_t i = 0; i < n; ++i) rows.push_back({rng() % 15 == 0 ? Val() : Val(int64_t(rng() % 40)), Val(int64_t(i))});
      VecInput* in = VecInput::make(rows, 2);
      SortedBatchShape shape;
      shape.input = in;
      shape.key_count = 1;
      shape.capacity = SORTED_BATCH_CAPACITY;
      SortedBatchIterator* node = it_new_sorted_batch(&shape);
      int flag = 0;
      ASSERT_NE(node->bind_output(in->row(), &flag), nullptr);
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
      // The model: each batch of 1000 input rows ordered on the key (stable sort), runs of
      // equal keys compared as multisets.
      std::vector<std::vector<Row>> model_runs;
      for (uint64_t start = 0; start < n; start += SORTED_BATCH_CAPACITY) {
        std::vector<Row> batch(rows.begin() + long(start), rows.begin() + long(std::min<uint64_t>(n, start + SORTED_BATCH_CAPACITY)));
        std::stable_sort(batch.begin(), batch.end(), [](const Row& x, const Row& y) { return x[0] < y[0]; });
        for (size_t i = 0; i < batch.size(); ++i) {
          // A batch's first row starts a new run even if its key equals the last key of the batch
          // before. NULL keys compare equal here and form a run, unlike in the join model.
          if (i == 0 || batch[i][0] != batch[i - 1][0]) model_runs.emplace_back();
          model_runs.back().push_back(batch[i]);
        }
      }
      std::vector<std::vector<Row>> runs;
      for (;;) {
        // next_run positions the iterator on a run and the drain reads to that run's end, so the
        // two must alternate.
        const int r = node->next_run(IT_FORWARD);
        if (r == IT_NO_ROW) break;
        ASSERT_EQ(r, IT_OK) << err_current_number();
        std::vector<Row> run = hash_nodes_test::drain(node);
        ASSERT_FALSE(run.empty());
        // Read again from the run's start.
        ASSERT_EQ(node->run_start(IT_FORWARD), IT_OK);
        // The second reading must repeat the first row for row. The comparison with the model is
        // looser because the order among equal keys is left open.
        EXPECT_EQ(hash_nodes_test::drain(node), run);
        runs.push_back(run);
      }
      ASSERT_EQ(runs.size(), model_runs.size()) << n;
      for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(std::multiset<Row>(runs[i].begin(), runs[i].end()),
                  std::multiset<Row>(model_runs[i].begin(), model_runs[i].end()))
            << "run " << i;
      }
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
      EXPECT_FALSE(err_pending()) << err_current_number();
    }
  });
}

// Read backward, the batches are taken from the input's end and walked from their last
// run: the runs come in the reverse of the forward model's order within each batch.
TEST_F(HashJoinTest, SortedBatchesBackward) {
  in_new_catalog([&](OpenDb* o) {
    (void)o;
    const uint64_t n = 2500;
    std::mt19937 rng(78);
    std::vector<Row> rows;
    for (uint64_t i = 0; i < n; ++i) rows.push_back({rng() % 15 == 0 ? Val() : Val(int64_t(rng() % 40)), Val(int64_t(i))});
    VecInput* in = VecInput::make(rows, 2);
    SortedBatchShape shape;
    shape.input = in;
    shape.key_count = 1;
    SortedBatchIterator* node = it_new_sorted_batch(&shape);
    int flag = 0;
    ASSERT_NE(node->bind_output(in->row(), &flag), nullptr);
    ASSERT_EQ(it_open(node, IT_BACKWARD), IT_OK);
    std::vector<std::multiset<Row>> model_runs;
    for (uint64_t end = n; end > 0;) {
      // Batches are cut from the end, so they cover rows 1500 to 2499, 500 to 1499 and 0 to 499.
      // The short batch is the first 500 rows, not the last as when reading forward. The test on
      // end keeps the unsigned subtraction from wrapping.
      const uint64_t start = end >= SORTED_BATCH_CAPACITY ? end - SORTED_BATCH_CAPACITY : 0;
      std::vector<Row> batch(rows.begin() + long(start), rows.begin() + long(end));
      std::stable_sort(batch.begin(), batch.end(), [](const Row& x, const Row& y) { return x[0] < y[0]; });
      std::vector<std::multiset<Row>> runs;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i == 0 || batch[i][0] != batch[i - 1][0]) runs.emplace_back();
        runs.back().insert(batch[i]);
      }
      // Batches stay in the order they were cut and only the runs within each are reversed, so the
      // whole list is not simply the forward one backwards.
      model_runs.insert(model_runs.end(), runs.rbegin(), runs.rend());
      end = start;
    }
    std::vector<std::multiset<Row>> got;
    for (;;) {
      const int r = node->next_run(IT_BACKWARD);
      if (r == IT_NO_ROW) break;
      ASSERT_EQ(r, IT_OK) << err_current_number();
      // The drain must run in the same direction as next_run. Rows are collected as a multiset
      // since the order within a run is not part of the model.
      const std::vector<Row> run = hash_nodes_test::drain(node, IT_BACKWARD);
      got.emplace_back(run.begin(), run.end());
    }
    // Comparing the vectors checks the number and order of the runs as well as their contents.
    EXPECT_EQ(got, model_runs);
    EXPECT_EQ(it_close(node), IT_OK);
    node->destroy(1);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

}  // namespace hash_join_test
