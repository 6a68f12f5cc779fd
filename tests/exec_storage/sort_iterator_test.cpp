// The sort against std::sort on the keys, in a real database's temporary storage: random
// inputs with NULLs and duplicate keys under mixed ascending and descending keys, sorted in
// memory, with spills (small page budgets that force many batches and merge passes), on the
// simple path (a budget too small for 21 rows, and the diagnostic setting that sends every
// sort there), read forward and backward. The sort is not stable: rows within equal keys
// are compared as multisets. The counters of passes, rows, batches, runs and fallbacks move
// as the path taken says, and the spill tables leave no pages behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <random>
#include <vector>

#include "catalog_open_test_support.h"
#include "common/scale_test_support.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "exec/exec_registry.h"
#include "exec/iter_test_support.h"
#include "exec/sort_iterator.h"
#include "optimizer/alt_path_option.h"
#include "exec/dml_columns.h"
#include "exec/filter_iterators.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate_test_support.h"
#include "exec/work_table.h"
#include "runtime/counters.h"
#include "runtime/database_services.h"
#include "runtime/error_state.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/value_buffer.h"

namespace sort_iterator_test {

using namespace catalog_open_support;
using namespace iter_test;

struct Counters {
  uint32_t v[5] = {};
  static constexpr int kNumbers[5] = {CTR_SORT_PASSES, CTR_SORT_ROWS_WRITTEN, CTR_SORT_BATCHES, CTR_SORT_RUNS,
                                      CTR_INDEXED_FALLBACK};
  static Counters read() {
    Counters c;
    for (int i = 0; i < 5; ++i) ctr_get_database(db_current(), kNumbers[i], &c.v[i]);
    return c;
  }
  Counters since(const Counters& before) const {
    Counters d;
    for (int i = 0; i < 5; ++i) d.v[i] = v[i] - before.v[i];
    return d;
  }
  uint32_t passes() const { return v[0]; }
  uint32_t rows() const { return v[1]; }
  uint32_t batches() const { return v[2]; }
  uint32_t runs() const { return v[3]; }
  uint32_t fallbacks() const { return v[4]; }
};

// Key order of the model: NULL lowest; a descending key reversed.
bool key_less(const Row& a, const Row& b, const std::vector<bool>& asc) {
  for (size_t i = 0; i < asc.size(); ++i) {
    if (a[i] == b[i]) continue;
    bool less;
    if (!a[i]) less = true;
    else if (!b[i]) less = false;
    else less = *a[i] < *b[i];
    return asc[i] ? less : !less;
  }
  return false;
}

Rows random_rows(uint64_t n, uint32_t seed, int key_range) {
  std::mt19937 rng(seed);
  Rows rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto key = [&]() -> Value {
      if (rng() % 10 == 0) return std::nullopt;
      return static_cast<int32_t>(rng() % static_cast<uint32_t>(key_range)) - key_range / 2;
    };
    Value a = key();
    Value b = key();
    rows.push_back(Row{a, b, static_cast<int32_t>(i)});
  }
  return rows;
}

// Sorts `input` on its first `asc.size()` columns with a page budget; checks both read
// directions against the model and answers the counters' growth.
Counters check_sort(const Rows& input, const std::vector<bool>& asc, uint32_t budget, bool* used_index) {
  VecIterator* in = VecIterator::make(&input, 3);
  NodeVector* keys = expr_vector_new(nullptr, static_cast<uint32_t>(asc.size()));
  for (uint32_t i = 0; i < asc.size(); ++i) *expr_vector_at(keys, i) = in->node(i);
  bool flags[3] = {};
  for (size_t i = 0; i < asc.size(); ++i) flags[i] = asc[i];
  SortShape shape;
  shape.keys = keys;
  shape.ascending = flags;
  shape.page_budget = budget;
  NodeSpec ns = shape_over(in, &shape);
  SortIterator* sort = it_new_sort(&ns);
  EXPECT_NE(sort, nullptr) << err_current_number();
  if (sort == nullptr) return Counters{};
  int flag = 0;
  NodeVector* out = sort->bind_output(in->nodes(), &flag);
  EXPECT_NE(out, nullptr) << err_current_number();
  EXPECT_EQ(flag, 1);
  const Counters before = Counters::read();
  const Rows forward = drain(sort, out, IT_FORWARD);
  const Counters grew = Counters::read().since(before);
  *used_index = sort->used_index();
  EXPECT_FALSE(err_pending()) << err_current_number();
  // Backward from the end without sorting again (a rewind reads the output table).
  EXPECT_EQ(it_rewind(sort, IT_BACKWARD), IT_OK);
  Rows backward;
  while (it_fetch(sort, IT_BACKWARD) == IT_OK) backward.push_back(read_row(out));
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);
  EXPECT_EQ(it_close(sort), IT_OK);

  EXPECT_EQ(forward.size(), input.size());
  EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end(),
                             [&](const Row& a, const Row& b) { return key_less(a, b, asc); }));
  // Equal keys hold the same rows (the whole input as a multiset, and every key group).
  Rows model = input;
  std::sort(model.begin(), model.end(), [&](const Row& a, const Row& b) { return key_less(a, b, asc); });
  Rows got = forward;
  auto by_all = [](const Row& a, const Row& b) { return a < b; };
  auto group_sort = [&](Rows* rows) {
    for (size_t i = 0; i < rows->size();) {
      size_t j = i + 1;
      while (j < rows->size() && !key_less((*rows)[i], (*rows)[j], asc)) ++j;
      std::sort(rows->begin() + static_cast<long>(i), rows->begin() + static_cast<long>(j), by_all);
      i = j;
    }
  };
  group_sort(&model);
  group_sort(&got);
  EXPECT_TRUE(got == model);
  if (getenv("SORT_DEBUG") != nullptr && !(got == model)) {
    auto show = [](const Row& r) {
      std::string t;
      for (const Value& v : r) t += (v ? std::to_string(*v) : std::string("null")) + ",";
      return t;
    };
    size_t bad = 0;
    while (bad < got.size() && got[bad] == model[bad]) ++bad;
    fprintf(stderr, "first difference at %zu of %zu\n", bad, got.size());
    for (size_t i = bad; i < bad + 8 && i < got.size(); ++i)
      fprintf(stderr, "got %s model %s\n", show(got[i]).c_str(), show(model[i]).c_str());
    std::multiset<Row> a(got.begin(), got.end()), b(model.begin(), model.end());
    fprintf(stderr, "multisets equal: %d\n", a == b ? 1 : 0);
  }
  sort->destroy(1);
  expr_vector_free(keys);
  return grew;
}

// The stored-catalog harness's database object is made without a file (a flag that makes
// table scans read the one row of current values); its tables do live in a real file, so
// the scans here read them as such while the body runs.
class SortIteratorTest : public CatalogFileTest {
 protected:
  template <class Body>
  void in_file_db(Body&& body) {
    in_new_catalog([&](OpenDb* o) {
      Database* db = db_current();
      const uint32_t had = db->run_flags.fetch_and(~DBRUN_NO_FILE) & DBRUN_NO_FILE;
      body(o);
      db->run_flags.fetch_or(had);
    });
  }
};

TEST_F(SortIteratorTest, AgainstStdSortInMemorySpilledAndOnTheSimplePath) {
  in_file_db([&](OpenDb*) {
    const std::vector<std::vector<bool>> orders = {{true}, {false}, {true, false}, {false, true}, {false, false}};
    const uint64_t big = rowan_test::scaled(60000, 6000);
    // A million rows (two keys with NULLs, one ascending and one descending) in memory and
    // spilled through merge passes of more runs than one merge takes (a budget of 100 pages
    // makes about 90 batches; one of 6 pages would make 3,000 and take minutes); the simple
    // path, whose index inserts take minutes for a million rows, sorts 100,000.
    const uint64_t million = rowan_test::scaled(1000000, 20000);
    const uint64_t simple_large = rowan_test::scaled(100000, 5000);
    struct Case {
      uint64_t rows;
      uint32_t budget;
      const char* what;
      bool every_order;  // else the mixed order (asc, desc) only
    };
    const Case cases[] = {
        {0, 0xFFFFFFFFu, "empty, in memory", true},
        {1, 0xFFFFFFFFu, "one row", true},
        {21, 0xFFFFFFFFu, "21 rows", true},
        {3000, 0xFFFFFFFFu, "in memory", true},
        {big, 0xFFFFFFFFu, "large, in memory", true},
        {big, 6, "spilled", true},
        {3000, 1, "budget too small for 21 rows", true},
        {million, 0xFFFFFFFFu, "a million, in memory", false},
        {million, 100, "a million, spilled", false},
        {simple_large, 1, "large, budget too small for 21 rows", false},
    };
    uint32_t seed = 9121;
    for (const Case& c : cases) {
      for (const auto& asc : orders) {
        if (!c.every_order && asc != std::vector<bool>{true, false}) continue;
        // The simple path (budget 1) reads the order of the work table's index: descending
        // keys too, NULLs last as in the merge sort.
        // (No SCOPED_TRACE: the task's fiber may resume on another thread, and the trace
        // stack is per thread.)
        const std::string label = std::string(c.what) + ", " + std::to_string(c.rows) + " rows, keys " +
                                  std::to_string(asc.size()) + (asc[0] ? " asc" : " desc");
        const Rows input = random_rows(c.rows, ++seed, c.rows > 100 ? 200 : 7);
        bool used_index = false;
        const Counters k = check_sort(input, asc, c.budget, &used_index);
        if (HasFailure()) {
          ADD_FAILURE() << label;
          return;
        }
        if (c.budget == 1) {
          EXPECT_TRUE(used_index);
          EXPECT_EQ(k.fallbacks(), 1u);
        } else if (c.budget == 6 || c.budget == 100) {
          EXPECT_FALSE(used_index);
          EXPECT_GT(k.batches(), 2u);
          EXPECT_GT(k.passes(), k.batches());  // batches, then merge passes
          // Written to a spill table, then merged; a last merge that takes every run left
          // writes straight into the output (no third copy).
          // A run per merge (the last one's into the output) beside the batches' runs.
          if (k.batches() <= SORT_MERGE_FAN_IN) {
            EXPECT_EQ(k.rows(), 2 * c.rows) << label;
            EXPECT_GE(k.runs(), k.batches()) << label;
          } else {
            EXPECT_GE(k.rows(), 3 * c.rows) << label;
            EXPECT_GT(k.runs(), k.batches()) << label;  // merge passes wrote runs of their own
          }
          EXPECT_EQ(k.fallbacks(), 0u);
        } else {
          EXPECT_FALSE(used_index);
          EXPECT_EQ(k.batches(), 1u);
          EXPECT_EQ(k.passes(), 1u);
          EXPECT_EQ(k.rows(), c.rows);
          EXPECT_EQ(k.runs(), c.rows > 0 ? 1u : 0u);
          EXPECT_EQ(k.fallbacks(), 0u);
        }
      }
    }
  });
}

TEST_F(SortIteratorTest, DiagnosticSettingSendsEverySortToTheSimplePath) {
  in_file_db([&](OpenDb*) {
    g_alt_path_enabled.store(1);
    g_alt_path_period.store(1);
    const Rows input = random_rows(2000, 77, 50);
    bool used_index = false;
    for (const std::vector<bool>& asc : {std::vector<bool>{true, true}, std::vector<bool>{false, true},
                                         std::vector<bool>{true, false}, std::vector<bool>{false, false}}) {
      const Counters k = check_sort(input, asc, 0xFFFFFFFFu, &used_index);
      EXPECT_TRUE(used_index);
      EXPECT_EQ(k.fallbacks(), 1u);
      EXPECT_EQ(k.batches(), 0u);
    }
    g_alt_path_enabled.store(0);
  });
}

// A failing input ends the first fetch with 3, and the spill tables of the failed sort give
// their pages back; a sort of the same node afterwards works.
TEST_F(SortIteratorTest, FailedInputRemovesTheSpillTables) {
  in_file_db([&](OpenDb*) {
    const Rows input = random_rows(20000, 5, 100);
    VecIterator* in = VecIterator::make(&input, 3);
    NodeVector* keys = expr_vector_new(nullptr, 1);
    *expr_vector_at(keys, 0) = in->node(0);
    SortShape shape;
    shape.keys = keys;
    shape.page_budget = 4;
    NodeSpec ns = shape_over(in, &shape);
    SortIterator* sort = it_new_sort(&ns);
    ASSERT_NE(sort, nullptr);
    int flag = 0;
    NodeVector* out = sort->bind_output(in->nodes(), &flag);
    ASSERT_NE(out, nullptr);
    const uint64_t temp_before = wt_row_count(sort->output_table());
    in->fail_at_fetch = 15000;
    ASSERT_EQ(it_open(sort, IT_FORWARD), IT_OK);
    EXPECT_EQ(it_fetch(sort, IT_FORWARD), IT_ERROR);
    EXPECT_TRUE(err_pending());
    err_clear();
    EXPECT_EQ(wt_row_count(sort->output_table()), temp_before);
    in->fail_at_fetch = 0;
    in->fetches = 0;
    const Rows again = drain(sort, out, IT_FORWARD);
    EXPECT_EQ(again.size(), input.size());
    EXPECT_EQ(it_close(sort), IT_OK);
    sort->destroy(1);
    expr_vector_free(keys);
  });
}

}  // namespace sort_iterator_test

namespace sort_iterator_test {

// The sort of 1,000,000 integer rows (key, payload) read back in order, beside std::sort of
// the same rows on the key in the same run: in memory, and with a page budget that spills.
// A measurement, not a check of speed: it runs on request
// (--gtest_also_run_disabled_tests) and prints its figures.
TEST_F(SortIteratorTest, DISABLED_MeasureMillionRowsAgainstStdSort) {
  in_file_db([&](OpenDb*) {
    const uint64_t n = getenv("SORT_ROWS") ? strtoull(getenv("SORT_ROWS"), nullptr, 10) : 1000000;
    std::mt19937 rng(1121);
    Rows input;
    input.reserve(n);
    for (uint64_t i = 0; i < n; ++i) input.push_back(Row{static_cast<int32_t>(rng()), static_cast<int32_t>(i)});
    auto timed = [](auto&& f) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<std::pair<int32_t, int32_t>> plain;
    const double std_ms = timed([&] {
      plain.reserve(n);
      for (const Row& r : input) plain.emplace_back(*r[0], *r[1]);
      std::sort(plain.begin(), plain.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    });
    // SORT_BUDGET=<pages> measures one budget only (0xFFFFFFFF: in memory).
    std::vector<uint32_t> budgets{0xFFFFFFFFu, 256u};
    if (const char* b = getenv("SORT_BUDGET")) budgets.assign(1, static_cast<uint32_t>(strtoul(b, nullptr, 0)));
    for (uint32_t budget : budgets) {
      VecIterator* in = VecIterator::make(&input, 2);
      NodeVector* keys = expr_vector_new(nullptr, 1);
      *expr_vector_at(keys, 0) = in->node(0);
      SortShape shape;
      shape.keys = keys;
      shape.page_budget = budget;
      NodeSpec ns = shape_over(in, &shape);
      SortIterator* sort = it_new_sort(&ns);
      ASSERT_NE(sort, nullptr);
      int flag = 0;
      NodeVector* out = sort->bind_output(in->nodes(), &flag);
      ASSERT_NE(out, nullptr);
      uint64_t rows = 0;
      int32_t last = INT32_MIN;
      bool ordered = true;
      const Counters before = Counters::read();
      double first_ms = 0;
      const auto t0 = std::chrono::steady_clock::now();
      const double ms = timed([&] {
        ASSERT_EQ(it_open(sort, IT_FORWARD), IT_OK);
        ExprNode* k = *expr_vector_at(out, 0);
        bool first = true;
        while (it_fetch(sort, IT_FORWARD) == IT_OK) {
          if (first) first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          first = false;
          const int32_t v = *get(k);
          ordered = ordered && v >= last;
          last = v;
          ++rows;
        }
      });
      const Counters grew = Counters::read().since(before);
      EXPECT_EQ(rows, n);
      EXPECT_TRUE(ordered);
      fprintf(stderr, "sort of %llu rows, budget %u pages: %.0f ms, first row after %.0f ms (batches %u, passes %u, "
                      "rows written %u); std::sort of the same rows: %.0f ms\n",
              static_cast<unsigned long long>(n), budget, ms, first_ms, grew.batches(), grew.passes(), grew.rows(),
              std_ms);
      EXPECT_EQ(it_close(sort), IT_OK);
      sort->destroy(1);
      expr_vector_free(keys);
    }
  });
}

}  // namespace sort_iterator_test

namespace sort_iterator_test {

// A filter over a table scan of an empty table reports the scan's end once, with flag 1;
// a rewind reports a restart (flag 0). An AND hands the flag to its first operand only.
class RecordingFeedback final : public FilterFeedbackHook {
 public:
  void report(PredicateNode* p, TableInstance*, uint64_t, int flag) override { calls.push_back({p, flag}); }
  std::vector<std::pair<PredicateNode*, int>> calls;
};

TEST_F(SortIteratorTest, FilterOverEmptyTableScanReportsTheEndOnceWithFlagOne) {
  in_file_db([&](OpenDb*) {
    NodeVector* cols = int_nodes(1);
    WorkTable wt;
    wt_create(&wt, &wt);
    ASSERT_TRUE(wt_add_columns(&wt, cols));
    TableInstance* inst = wt_new_instance(&wt, nullptr);
    ASSERT_NE(inst, nullptr);
    AccessScanShape scan_shape;
    scan_shape.instance = inst;
    TableScanIterator* scan = it_new_table_scan(&scan_shape);
    ASSERT_NE(scan, nullptr);
    ExprNode* column = dml_ensure_column_node_at(inst, 0);
    auto context = std::make_unique<pred_test::TestPredContext>();
    ExprNode* limit = expr_new_null_detached(nullptr, TYPE_INT);
    put(limit, 1);
    PredicateNode* a = pred_new_comparison(context.get(), CMP_KIND_GT, column, limit, nullptr, nullptr, nullptr, nullptr);
    PredicateNode* b = pred_new_comparison(context.get(), CMP_KIND_LT, column, limit, nullptr, nullptr, nullptr, nullptr);
    PredicateNode* both = pred_new_and(context.get(), a, b);
    ASSERT_NE(both, nullptr);
    NodeSpec ns = shape_over(scan, both);
    FilterIterator* f = it_new_filter(&ns);
    ASSERT_NE(f, nullptr);
    RecordingFeedback feedback;
    filter_set_feedback_hook(&feedback);
    ASSERT_EQ(it_open(f, IT_FORWARD), IT_OK);
    EXPECT_EQ(it_fetch(f, IT_FORWARD), IT_NO_ROW);
    EXPECT_EQ(it_fetch(f, IT_FORWARD), IT_NO_ROW);  // past the end: not asked again
    ASSERT_EQ(feedback.calls.size(), 2u);           // the AND's two operands, once
    EXPECT_EQ(feedback.calls[0].second, 1);
    EXPECT_EQ(feedback.calls[1].second, 0);
    EXPECT_TRUE(feedback.calls[0].first == a || feedback.calls[0].first == b);
    feedback.calls.clear();
    ASSERT_EQ(it_rewind(f, IT_FORWARD), IT_OK);
    ASSERT_EQ(feedback.calls.size(), 2u);
    EXPECT_EQ(feedback.calls[0].second, 0);
    filter_set_feedback_hook(nullptr);
    EXPECT_EQ(it_close(f), IT_OK);
    context.reset();  // the predicates go before the nodes they read
    f->destroy(1);  // with the scan and its instance
    wt_destroy(&wt);
    expr_free(limit);
    expr_vector_free_with_nodes(cols);
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

}  // namespace sort_iterator_test

namespace sort_iterator_test {

// Every key type the sort compares inline (each integer width, signed and unsigned, and
// dates), one it compares through the type (VARCHAR), each with its extreme values beside
// NULL, under both directions, in memory and spilled through merge passes: the order of
// the first key against a model, the second key (INT) breaking ties, and every row's
// VARCHAR payload still the one it came with (the payload's buffer travels by reference
// through the run records and the merge's page-by-page reading).
struct TypedRow {
  bool null0 = false;
  uint64_t raw0 = 0;  // the first key's value bits at the type's width
  std::string text0;  // the first key when it is VARCHAR
  Value k1;
  int32_t id = 0;
};

std::string payload_of(int32_t id) { return "row-" + std::to_string(id) + std::string(static_cast<size_t>(id % 37), 'p'); }

std::string node_text(const ExprNode* n) {
  ValueBufferCore* b = val_buffer(n);
  if (b == nullptr) return std::string();
  std::string s(b->length, '\0');
  if (b->length != 0) b->copy_out(s.data(), b->length);
  return s;
}

ExprNode* typed_node(int code) {
  ExprNode* n = expr_new_null_detached(nullptr, code);
  if (code == TYPE_VARCHAR) n->type.param = 120;
  n->flags |= EXPR_EVALUATED | EXPR_NULL;
  expr_mark_nullable(n);
  return n;
}

class TypedIterator final : public PlanIterator {
 public:
  TypedIterator(const std::vector<TypedRow>* rows, int code) : rows_(rows), code_(code) {
    nodes_ = expr_vector_new(nullptr, 4);
    *expr_vector_at(nodes_, 0) = typed_node(code);
    *expr_vector_at(nodes_, 1) = typed_node(TYPE_INT);
    *expr_vector_at(nodes_, 2) = typed_node(TYPE_INT);
    *expr_vector_at(nodes_, 3) = typed_node(TYPE_VARCHAR);
  }
  static TypedIterator* make(const std::vector<TypedRow>* rows, int code) {
    void* block = plan_alloc(sizeof(TypedIterator), nullptr, 1);
    return new (block) TypedIterator(rows, code);
  }
  NodeVector* nodes() const { return nodes_; }
  NodeVector* output_row() override { return nodes_; }
  ExprNode* node(uint32_t i) const { return *expr_vector_at(nodes_, i); }
  int do_open(int) override {
    pos_ = 0;
    return IT_OK;
  }
  int do_rewind(int direction) override { return do_open(direction); }
  int do_next(int) override {
    if (pos_ >= rows_->size()) return IT_NO_ROW;
    const TypedRow& r = (*rows_)[pos_++];
    ExprNode* k0 = node(0);
    if (r.null0) {
      put_null(k0);
    } else if (code_ == TYPE_VARCHAR) {
      val_set_bytes(k0, r.text0.data(), static_cast<uint32_t>(r.text0.size()));
    } else {
      k0->type.descriptor->release_value(k0);
      k0->value.u64 = r.raw0;
      k0->flags = (k0->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    }
    put(node(1), r.k1);
    put(node(2), r.id);
    const std::string p = payload_of(r.id);
    val_set_bytes(node(3), p.data(), static_cast<uint32_t>(p.size()));
    return IT_OK;
  }
  int do_refetch(int) override { return IT_ROW_AGAIN; }
  int do_close() override { return IT_OK; }

 protected:
  ~TypedIterator() override { expr_vector_free_with_nodes(nodes_); }

 private:
  static void put_null(ExprNode* n) {
    n->type.descriptor->release_value(n);
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
  }
  const std::vector<TypedRow>* rows_;
  int code_;
  NodeVector* nodes_ = nullptr;
  size_t pos_ = 0;
};

TEST_F(SortIteratorTest, EveryInlineKeyTypeAndATextKeyAgainstAModelInMemoryAndSpilled) {
  in_file_db([&](OpenDb*) {
    struct TypeCase {
      int code;
      int width;  // bytes of the value (0: text)
      bool is_signed;
    };
    const TypeCase types[] = {{TYPE_SMALLINT, 2, true},          {TYPE_INT, 4, true},
                              {TYPE_BIGINT, 8, true},            {TYPE_TINYINT, 1, false},
                              {TYPE_UNSIGNED_SMALLINT, 2, false}, {TYPE_UNSIGNED_INT, 4, false},
                              {TYPE_UNSIGNED_BIGINT, 8, false},  {TYPE_DATE, 4, false},
                              {TYPE_VARCHAR, 0, false}};
    const uint64_t n = rowan_test::scaled(12000, 3000);
    uint32_t seed = 4711;
    for (const TypeCase& t : types) {
      // Values: the type's extremes, zero, and random bits at its width, with NULLs.
      std::mt19937_64 rng(++seed);
      auto value_bits = [&](uint64_t pick) -> uint64_t {
        const uint64_t mask = t.width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * t.width)) - 1;
        const uint64_t sign = uint64_t{1} << (8 * t.width - 1);
        switch (pick % 6) {
          case 0: return t.is_signed ? sign : 0;                // lowest
          case 1: return t.is_signed ? (sign - 1) & mask : mask;  // highest
          case 2: return 0;
          default: return rng() & mask & (pick % 2 == 0 ? mask : 0xFF);  // some small, repeated values
        }
      };
      auto as_signed = [&](uint64_t bits) {
        const int shift = 64 - 8 * t.width;
        return static_cast<int64_t>(bits << shift) >> shift;
      };
      std::vector<TypedRow> input(n);
      for (uint64_t i = 0; i < n; ++i) {
        TypedRow& r = input[i];
        const uint64_t pick = rng();
        r.null0 = pick % 11 == 0;
        if (!r.null0) {
          if (t.width == 0) {
            r.text0 = std::string(1 + rng() % 5, 'a');
            for (char& c : r.text0) c = static_cast<char>('a' + rng() % 4);
          } else {
            r.raw0 = value_bits(pick >> 8);
          }
        }
        r.k1 = rng() % 9 == 0 ? Value{} : Value{static_cast<int32_t>(rng() % 5)};
        r.id = static_cast<int32_t>(i);
      }
      auto less0 = [&](const TypedRow& a, const TypedRow& b) {
        if (a.null0 || b.null0) return a.null0 && !b.null0;
        if (t.width == 0) return a.text0 < b.text0;
        return t.is_signed ? as_signed(a.raw0) < as_signed(b.raw0) : a.raw0 < b.raw0;
      };
      for (uint32_t budget : {0xFFFFFFFFu, 6u}) {
        for (const bool asc0 : {true, false}) {
          const std::string label = "type " + std::to_string(t.code) + (asc0 ? " asc" : " desc") + ", budget " +
                                    std::to_string(budget);
          auto key_less_model = [&](const TypedRow& a, const TypedRow& b) {
            if (less0(a, b)) return asc0;
            if (less0(b, a)) return !asc0;
            if (a.k1 == b.k1) return false;
            return !a.k1 || (b.k1 && *a.k1 < *b.k1);  // second key ascending, NULL first
          };
          TypedIterator* in = TypedIterator::make(&input, t.code);
          NodeVector* keys = expr_vector_new(nullptr, 2);
          *expr_vector_at(keys, 0) = in->node(0);
          *expr_vector_at(keys, 1) = in->node(1);
          bool flags[2] = {asc0, true};
          SortShape shape;
          shape.keys = keys;
          shape.ascending = flags;
          shape.page_budget = budget;
          NodeSpec ns = shape_over(in, &shape);
          SortIterator* sort = it_new_sort(&ns);
          ASSERT_NE(sort, nullptr) << label;
          int flag = 0;
          NodeVector* out = sort->bind_output(in->nodes(), &flag);
          ASSERT_NE(out, nullptr) << label;
          const Counters before = Counters::read();
          ASSERT_EQ(it_open(sort, IT_FORWARD), IT_OK) << label;
          std::vector<int32_t> ids;
          std::vector<bool> seen(n, false);
          bool payloads_ok = true;
          while (it_fetch(sort, IT_FORWARD) == IT_OK) {
            const Value id = get(*expr_vector_at(out, 2));
            if (!id || *id < 0 || static_cast<uint64_t>(*id) >= n || seen[static_cast<size_t>(*id)]) {
              ADD_FAILURE() << label << ": a row that is not the input's";
              break;
            }
            seen[static_cast<size_t>(*id)] = true;
            ids.push_back(*id);
            ExprNode* p = *expr_vector_at(out, 3);
            expr_evaluate(p);
            if (node_text(p) != payload_of(*id)) payloads_ok = false;
          }
          const Counters grew = Counters::read().since(before);
          EXPECT_FALSE(err_pending()) << label << ": " << err_current_number();
          EXPECT_EQ(it_close(sort), IT_OK) << label;
          sort->destroy(1);
          expr_vector_free(keys);
          EXPECT_EQ(ids.size(), n) << label;
          EXPECT_TRUE(payloads_ok) << label;
          if (budget != 0xFFFFFFFFu) {
            EXPECT_GT(grew.batches(), 2u) << label;
            EXPECT_GT(grew.passes(), grew.batches()) << label;
          }
          // Sorted by the model's keys (rows of equal keys in any order).
          bool ordered = true;
          for (size_t i = 1; i < ids.size() && ordered; ++i) {
            ordered = !key_less_model(input[static_cast<size_t>(ids[i])], input[static_cast<size_t>(ids[i - 1])]);
          }
          EXPECT_TRUE(ordered) << label;
          if (HasFailure()) return;
        }
      }
    }
  });
}

}  // namespace sort_iterator_test
