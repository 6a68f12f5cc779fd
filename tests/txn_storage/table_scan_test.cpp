// Table and index scan iterators over a real stored table with four indexes (a unique key,
// a duplicate column, a descending nullable column, and a two-column key ascending then
// descending), driven through the plan protocol: every scan gives the rows of a brute-force
// filter of the table, in the index's order, for random bounds (inclusive and exclusive,
// NULL values, the same vector as both bounds), both directions, the descending flag and
// residual predicates. Then the edge cases: an empty table, a database without a file, a
// residual predicate false everywhere, a refetch after the current row was deleted, and
// the serializable scan lock, which a second connection meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "../cache/cache_test_services.h"
#include "../runtime/task_harness.h"
#include "access/index_access.h"
#include "access/stored_table_read.h"
#include "access/lock_connection_test_support.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/table_def.h"
#include "common/scale_test_support.h"
#include "exec/dml_columns.h"
#include "exec/plan_protocol.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "optimizer/predicate.h"
#include "runtime/option_services.h"
#include "runtime/task_wait.h"
#include "stored_table_test_support.h"
#include "table_instance_test_support.h"
#include "txn/lock_manager.h"
#include "values/function_support.h"
#include "values/node_vector.h"

namespace table_scan_test {

using namespace stored_table_fixture;
using namespace lock_test;
using namespace tinst_fixture;

// A residual predicate of the test: a function of the scanned instance's current row.
class RowPredicate final : public PredicateNode {
 public:
  explicit RowPredicate(std::function<int()> f) : f_(std::move(f)) {}
  const char* class_name() const override { return "test row condition"; }
  int kind() const override { return 1000; }
  int evaluate() override { return f_(); }

 private:
  std::function<int()> f_;
};

struct KeyCol {
  uint32_t column;
  bool ascending;
};

void put_int(ExprNode* n, int32_t v) {
  tcur_clear_node(n);
  if (v == kNull) {
    n->flags |= EXPR_NULL | EXPR_EVALUATED;
    return;
  }
  n->type.descriptor->set_int(n, v);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// Index order of two key tuples (NULL first in every column); -1, 0, 1.
int key_compare(const std::vector<int32_t>& a, const std::vector<int32_t>& b, const std::vector<KeyCol>& cols,
                size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == kNull) return -1;
    if (b[i] == kNull) return 1;
    const int r = a[i] < b[i] ? -1 : 1;
    return cols[i].ascending ? r : -r;
  }
  return 0;
}

class ScanTest : public StoredIntTableTest {
 protected:
  void TearDown() override {
    it_set_scan_feedback(nullptr);
    StoredIntTableTest::TearDown();
  }

  void open_scan_table() {
    open_int_table(true);
    describe_keys(&by_c_, 3, {{2, false}});
    describe_keys(&by_ac_, 4, {{1, true}, {2, false}});
    all_[0] = &by_key_;
    all_[1] = &by_a_;
    all_[2] = &by_c_;
    all_[3] = &by_ac_;
    keys_[0] = {{0, true}};
    keys_[1] = {{1, true}};
    keys_[2] = {{2, false}};
    keys_[3] = {{1, true}, {2, false}};
  }
  void describe_keys(BtreeIndex* index, uint16_t id, std::vector<KeyCol> cols) {
    index->database = store_test::DB;
    index->page_size = store_test::PAGE;
    index->table_id = txntest::kTable;
    index->index_id = id;
    index->wide = !btree_layout_fits(false, store_test::PAGE);
    index->key_columns = index->prefix_columns = static_cast<uint32_t>(cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
      index->columns[i] = BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, cols[i].ascending, 4,
                                         static_cast<uint16_t>(cols[i].column)};
    index->whole_key = true;
    index->key_width = btree_max_key_size(index);
    index->unique = false;
    index->index_flags = IDX_DUPLICATES;
    index->root = btree_create_root(store_test::DB, store_test::PAGE, !btree_layout_fits(false, store_test::PAGE), 0,
                                    txntest::kTable);
    index->rows = source_.get();
    index->handles = btree_cache_handle_notifier();
    ASSERT_NE(index->root, 0u);
  }

  TableInstance* new_instance(uint8_t isolation = 0) {
    auto* inst = new TableInstance();
    tinst_open(inst, ts_, &layout_, all_, 4, 7, isolation, 0);
    inst->table_name = "t";
    return inst;
  }

  // Inserts the rows through an instance (every index maintained).
  void insert_rows(const std::vector<Row>& rows) {
    TableInstance inst;
    tinst_open(&inst, ts_, &layout_, all_, 4, 7, 0, 0);
    inst.table_name = "t";
    std::vector<ExprNode*> v;
    for (uint32_t i = 0; i < txntest::kColumns; ++i) v.push_back(tcur_new_node(layout_.columns[i]));
    for (const Row& r : rows) {
      for (size_t i = 0; i < r.size(); ++i) put_int(v[i], r[i]);
      ASSERT_EQ(tinst_insert_row(&inst, v.data()), STAB_OK) << r[0];
    }
    for (ExprNode* n : v) tcur_free_node(n);
    tinst_close(&inst);
  }

  // The instance's current row through its column-reference nodes.
  static Row current_row(TableInstance* inst) {
    Row r;
    for (uint32_t c = 0; c < txntest::kColumns; ++c) {
      ExprNode* n = dml_ensure_column_node_at(inst, c);
      expr_evaluate(n);
      r.push_back(int_of(n));
    }
    return r;
  }

  // Every row of a node from an open in `direction`; each row read through the instance.
  static std::vector<Row> drain(TableAccessIterator* node, int direction) {
    std::vector<Row> out;
    EXPECT_EQ(it_open(node, direction), IT_OK);
    for (int r = it_fetch(node, direction); r == IT_OK; r = it_fetch(node, direction))
      out.push_back(current_row(node->instance()));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS)) << err_current_state()->args;
    EXPECT_EQ(it_close(node), IT_OK);
    return out;
  }

  std::vector<int32_t> key_of(const Row& r, int index) const {
    std::vector<int32_t> k;
    for (const KeyCol& c : keys_[index]) k.push_back(r[c.column]);
    return k;
  }

  PlainRowLocks plain_;
  BtreeIndex by_c_;
  BtreeIndex by_ac_;
  BtreeIndex* all_[4] = {};
  std::vector<KeyCol> keys_[4];
};

std::vector<Row> random_rows(std::mt19937* rng, int n) {
  std::vector<Row> rows;
  for (int k = 0; k < n; ++k) {
    const int32_t a = static_cast<int32_t>((*rng)() % 12);
    const int32_t c = (*rng)() % 6 == 0 ? kNull : static_cast<int32_t>((*rng)() % 20) - 5;
    rows.push_back(Row{k * 3 + 1, a, c});
  }
  std::shuffle(rows.begin(), rows.end(), *rng);
  return rows;
}

// Random bounds, directions, descending flags and residual predicates on each index: the
// rows (and their order by key) equal a brute-force filter sorted in index order.
TEST_F(ScanTest, IndexScansGiveTheRowsOfABruteForceFilterInIndexOrder) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    std::mt19937 rng(20261215);
    const std::vector<Row> rows = random_rows(&rng, static_cast<int>(rowan_test::scaled(600, 150)));
    insert_rows(rows);
    const int rounds = static_cast<int>(rowan_test::scaled(400, 80));
    int nonempty = 0, with_null_bound = 0, same_vector = 0;
    for (int round = 0; round < rounds; ++round) {
      const int ix = static_cast<int>(rng() % 4);
      const std::vector<KeyCol>& cols = keys_[ix];
      const uint32_t keys = static_cast<uint32_t>(cols.size());
      auto random_value = [&](uint32_t key_column) -> int32_t {
        const uint32_t column = cols[key_column].column;
        if (column == 2 && rng() % 12 == 0) return kNull;
        if (column == 0) return static_cast<int32_t>(rng() % 1900);
        if (column == 1) return static_cast<int32_t>(rng() % 14) - 1;
        return static_cast<int32_t>(rng() % 24) - 7;
      };
      // Bounds: counts 0..keys, an equality prefix, or one vector for both.
      std::vector<int32_t> lo, hi;
      const uint32_t shape = rng() % 4;
      int32_t prefix = 0;
      bool one_vector = false;
      if (shape == 0) {
        const uint32_t n = 1 + rng() % keys;
        for (uint32_t i = 0; i < n; ++i) lo.push_back(random_value(i));
        hi = lo;
        one_vector = true;
        prefix = static_cast<int32_t>(n);
      } else {
        const uint32_t ln = rng() % (keys + 1), hn = rng() % (keys + 1);
        for (uint32_t i = 0; i < ln; ++i) lo.push_back(random_value(i));
        for (uint32_t i = 0; i < hn; ++i) hi.push_back(random_value(i));
        if (shape == 1 && !lo.empty() && keys > 1) {
          hi.assign(lo.begin(), lo.begin() + 1);
          hi.push_back(random_value(1));
          prefix = 1;
        }
      }
      const bool lo_x = rng() % 2 == 0, hi_x = rng() % 2 == 0;
      const bool descending = rng() % 3 == 0;
      const int direction = rng() % 2 == 0 ? IT_FORWARD : IT_BACKWARD;
      const int residual_kind = static_cast<int>(rng() % 3);  // none, k % 3 != 0, a > c
      // The brute-force answer.
      const bool null_bound = std::count(lo.begin(), lo.end(), kNull) + std::count(hi.begin(), hi.end(), kNull) > 0;
      std::vector<Row> want;
      for (const Row& r : rows) {
        if (null_bound) break;
        const std::vector<int32_t> k = key_of(r, ix);
        if (!lo.empty()) {
          const int c = key_compare(k, lo, cols, lo.size());
          if (c < 0 || (c == 0 && lo_x)) continue;
        }
        if (!hi.empty()) {
          const int c = key_compare(k, hi, cols, hi.size());
          if (c > 0 || (c == 0 && hi_x)) continue;
        }
        if (residual_kind == 1 && r[0] % 3 == 0) continue;
        if (residual_kind == 2 && !(r[2] != kNull && r[1] > r[2])) continue;
        want.push_back(r);
      }
      std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
        return key_compare(key_of(a, ix), key_of(b, ix), cols, keys) < 0;
      });
      if ((direction != IT_FORWARD) != descending) std::reverse(want.begin(), want.end());
      // The scan.
      TableInstance* inst = new_instance();
      std::vector<ExprNode*> nodes;
      auto vector_of = [&](const std::vector<int32_t>& vals) {
        NodeVector* v = expr_vector_new(nullptr, keys);
        for (size_t i = 0; i < vals.size(); ++i) {
          ExprNode* n = tcur_new_node(layout_.columns[cols[i].column]);
          put_int(n, vals[i]);
          nodes.push_back(n);
          *expr_vector_at(v, static_cast<uint32_t>(i)) = n;
        }
        return v;
      };
      std::unique_ptr<RowPredicate> residual;
      if (residual_kind == 1) {
        residual = std::make_unique<RowPredicate>([inst] { return current_row(inst)[0] % 3 != 0 ? PRED_TRUE : PRED_FALSE; });
      } else if (residual_kind == 2) {
        residual = std::make_unique<RowPredicate>([inst] {
          const Row r = current_row(inst);
          if (r[2] == kNull) return PRED_UNKNOWN;
          return r[1] > r[2] ? PRED_TRUE : PRED_FALSE;
        });
      }
      IndexScanShape scan_shape;
      scan_shape.instance = inst;
      scan_shape.residual = residual.get();
      scan_shape.index = all_[ix];
      scan_shape.descending = descending;
      scan_shape.equality_prefix = prefix;
      scan_shape.lower = vector_of(lo);
      scan_shape.lower_exclusive = one_vector ? false : lo_x;
      scan_shape.upper = one_vector ? scan_shape.lower : vector_of(hi);
      scan_shape.upper_exclusive = one_vector ? false : hi_x;
      if (one_vector) {
        // An equality probe: both bounds inclusive.
        want.clear();
        for (const Row& r : rows) {
          if (null_bound) break;
          if (key_compare(key_of(r, ix), lo, cols, lo.size()) != 0) continue;
          if (residual_kind == 1 && r[0] % 3 == 0) continue;
          if (residual_kind == 2 && !(r[2] != kNull && r[1] > r[2])) continue;
          want.push_back(r);
        }
        std::stable_sort(want.begin(), want.end(), [&](const Row& a, const Row& b) {
          return key_compare(key_of(a, ix), key_of(b, ix), cols, keys) < 0;
        });
        if ((direction != IT_FORWARD) != descending) std::reverse(want.begin(), want.end());
        ++same_vector;
      }
      IndexScanIterator* node = it_new_index_scan(&scan_shape);
      ASSERT_NE(node, nullptr);
      const std::vector<Row> got = drain(node, direction);
      // Keys in the same order; the same rows.
      std::vector<std::vector<int32_t>> got_keys, want_keys;
      for (const Row& r : got) got_keys.push_back(key_of(r, ix));
      for (const Row& r : want) want_keys.push_back(key_of(r, ix));
      ASSERT_EQ(got_keys, want_keys) << "round " << round << " index " << ix;
      std::vector<Row> a = got, b = want;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ASSERT_EQ(a, b) << "round " << round << " index " << ix;
      node->destroy(1);
      if (residual != nullptr) {
        EXPECT_GE(residual->evaluation_count, want.size());
        EXPECT_EQ(residual->true_count, want.size());
      }
      for (ExprNode* n : nodes) tcur_free_node(n);
      nonempty += !want.empty();
      with_null_bound += null_bound;
    }
    EXPECT_GT(nonempty, rounds / 4);
    EXPECT_GT(with_null_bound, 0);
    EXPECT_GT(same_vector, 0);
    lk_release_at_end();
    close_int_table();
  });
}

// The cursors' positionings: by a locator, by an index key, and relative to the current
// row (counting only rows the residual predicate accepts), each leaving the node on the
// row; a key or a step past the end finds no row.
TEST_F(ScanTest, CursorPositioningsByLocatorKeyAndRelativeStep) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    std::mt19937 rng(11);
    const std::vector<Row> rows = random_rows(&rng, 60);
    insert_rows(rows);
    AccessScanShape shape;
    shape.instance = new_instance();
    TableScanIterator* node = it_new_table_scan(&shape);
    ASSERT_NE(node, nullptr);
    // The scan order, with each row's locator.
    std::vector<Row> order;
    std::vector<AccRowPosition> at;
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    for (int r = it_fetch(node, IT_FORWARD); r == IT_OK; r = it_fetch(node, IT_FORWARD)) {
      order.push_back(current_row(node->instance()));
      at.push_back(acc_current_row_record(node));
    }
    ASSERT_EQ(order.size(), rows.size());
    // By locator.
    for (size_t i : {size_t{10}, size_t{0}, size_t{59}}) {
      ASSERT_EQ(acc_reposition(node, &at[i]), IT_OK);
      EXPECT_EQ(current_row(node->instance()), order[i]);
      EXPECT_EQ(node->state(), IT_STATE_ON_ROW);
    }
    // Steps relative to the scan's position (ten rows into a new scan).
    ASSERT_EQ(it_rewind(node, IT_FORWARD), IT_OK);
    for (int i = 0; i <= 10; ++i) ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(current_row(node->instance()), order[10]);
    struct Step {
      int64_t rows;
      int result;
      size_t lands;  // index into the scan order
    } steps[] = {{0, IT_OK, 10}, {5, IT_OK, 15}, {-12, IT_OK, 3}, {-3, IT_OK, 0}, {59, IT_OK, 59}};
    for (const Step& st : steps) {
      EXPECT_EQ(acc_reposition_relative(node, st.rows), st.result) << st.rows;
      EXPECT_EQ(current_row(node->instance()), order[st.lands]) << st.rows;
    }
    EXPECT_EQ(acc_reposition_relative(node, 1), IT_NO_ROW) << "past the last row";
    EXPECT_FALSE(err_pending());
    // By key through the unique index: the row whose key is that value.
    for (size_t i : {size_t{0}, size_t{17}, size_t{42}}) {
      ExprNode* key = tcur_new_node(layout_.columns[0]);
      put_int(key, order[i][0]);
      EXPECT_EQ(acc_reposition_key(node, &by_key_, &key, 1), IT_OK);
      EXPECT_EQ(current_row(node->instance()), order[i]);
      put_int(key, 2);  // keys are 3k + 1: none is 2
      EXPECT_EQ(acc_reposition_key(node, &by_key_, &key, 1), IT_NO_ROW);
      tcur_free_node(key);
    }
    EXPECT_EQ(it_close(node), IT_OK);
    node->destroy(1);
    // Relative steps count only the rows a residual predicate accepts.
    TableInstance* inst = new_instance();
    RowPredicate even([inst] { return current_row(inst)[1] % 2 == 0 ? PRED_TRUE : PRED_FALSE; });
    shape.instance = inst;
    shape.residual = &even;
    node = it_new_table_scan(&shape);
    std::vector<size_t> kept;
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i][1] % 2 == 0) kept.push_back(i);
    ASSERT_GE(kept.size(), 3u);
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(current_row(inst), order[kept[0]]);
    EXPECT_EQ(acc_reposition_relative(node, 2), IT_OK);
    EXPECT_EQ(current_row(inst), order[kept[2]]);
    EXPECT_EQ(acc_reposition_relative(node, -1), IT_OK);
    EXPECT_EQ(current_row(inst), order[kept[1]]);
    EXPECT_EQ(it_close(node), IT_OK);
    node->destroy(1);
    lk_release_at_end();
    close_int_table();
  });
}

// A table scan reads every row once in either direction (one the reverse of the other);
// a residual predicate keeps exactly the rows it holds for, and counts them.
TEST_F(ScanTest, TableScansReadEveryRowOnceInBothDirections) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    std::mt19937 rng(7);
    const std::vector<Row> rows = random_rows(&rng, static_cast<int>(rowan_test::scaled(900, 200)));
    insert_rows(rows);
    AccessScanShape scan_shape;
    scan_shape.instance = new_instance();
    TableScanIterator* node = it_new_table_scan(&scan_shape);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind(), PLAN_KIND_TABLE_SCAN);
    EXPECT_EQ(node->is_kind(PLAN_KIND_TABLE_ACCESS), 1);
    EXPECT_EQ(node->is_kind(PLAN_KIND_ITERATOR), 1);
    EXPECT_EQ(node->is_kind(PLAN_KIND_INDEX_SCAN), 0);
    const std::vector<Row> forward = drain(node, IT_FORWARD);
    std::vector<Row> backward = drain(node, IT_BACKWARD);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    std::vector<Row> sorted = forward, want = rows;
    std::sort(sorted.begin(), sorted.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    node->destroy(1);
    // With a residual predicate.
    TableInstance* inst = new_instance();
    RowPredicate even([inst] { return current_row(inst)[1] % 2 == 0 ? PRED_TRUE : PRED_FALSE; });
    scan_shape.instance = inst;
    scan_shape.residual = &even;
    node = it_new_table_scan(&scan_shape);
    std::vector<Row> got = drain(node, IT_FORWARD);
    std::sort(got.begin(), got.end());
    want.erase(std::remove_if(want.begin(), want.end(), [](const Row& r) { return r[1] % 2 != 0; }), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(even.evaluation_count, rows.size());
    EXPECT_EQ(even.true_count, want.size());
    // Rewind starts over from the first row.
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    const Row first = current_row(inst);
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    ASSERT_EQ(it_rewind(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(node->rows_counted(), 0u);
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    EXPECT_EQ(current_row(inst), first);
    EXPECT_EQ(it_close(node), IT_OK);
    node->destroy(1);
    lk_release_at_end();
    close_int_table();
  });
}

// Edge cases, one scan each.
TEST_F(ScanTest, EdgeCases) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    // An empty table: the first fetch in either direction finds no row, then none again.
    for (const int direction : {IT_FORWARD, IT_BACKWARD}) {
      AccessScanShape scan_shape;
      scan_shape.instance = new_instance();
      TableScanIterator* node = it_new_table_scan(&scan_shape);
      ASSERT_EQ(it_open(node, direction), IT_OK);
      EXPECT_EQ(it_fetch(node, direction), IT_NO_ROW);
      EXPECT_EQ(it_fetch(node, direction), IT_NO_ROW);
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
    }
    // A database without a file: one row (the current values) when the predicate holds,
    // then the end; none when it does not.
    {
      Database* db = db_create_placeholder(nullptr, "no file");
      db->run_flags.fetch_or(DBRUN_NO_FILE);
      TableDef def;
      def.database = db;
      for (const int holds : {PRED_TRUE, PRED_FALSE}) {
        TableInstance* inst = new_instance();
        inst->table = &def;
        RowPredicate p([holds] { return holds; });
        AccessScanShape scan_shape;
        scan_shape.instance = inst;
        scan_shape.residual = &p;
        TableScanIterator* node = it_new_table_scan(&scan_shape);
        ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
        if (holds == PRED_TRUE) {
          EXPECT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
        }
        EXPECT_EQ(it_fetch(node, IT_FORWARD), IT_NO_ROW);
        EXPECT_EQ(it_close(node), IT_OK);
        inst->table = nullptr;
        node->destroy(1);
      }
      db_release(db);
    }
    std::mt19937 rng(11);
    const std::vector<Row> rows = random_rows(&rng, 300);
    insert_rows(rows);
    // A residual predicate false everywhere: no row, after counting every row.
    {
      RowPredicate never([] { return PRED_FALSE; });
      AccessScanShape scan_shape;
      scan_shape.instance = new_instance();
      scan_shape.residual = &never;
      TableScanIterator* node = it_new_table_scan(&scan_shape);
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
      EXPECT_EQ(it_fetch(node, IT_FORWARD), IT_NO_ROW);
      EXPECT_EQ(node->rows_counted(), rows.size());
      EXPECT_EQ(never.evaluation_count, rows.size());
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
    }
    // Equal lower and upper bound vectors are freed once (the sanitizer trees see it),
    // and give the rows of that key.
    {
      IndexScanShape scan_shape;
      scan_shape.instance = new_instance();
      scan_shape.index = &by_a_;
      scan_shape.equality_prefix = 1;
      ExprNode* key = tcur_new_node(layout_.columns[1]);
      put_int(key, 4);
      scan_shape.lower = scan_shape.upper = expr_vector_new(nullptr, 1);
      *expr_vector_at(scan_shape.lower, 0) = key;
      IndexScanIterator* node = it_new_index_scan(&scan_shape);
      EXPECT_EQ(idx_has_no_bounds(node), 0);
      const std::vector<Row> got = drain(node, IT_FORWARD);
      EXPECT_EQ(static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r[1] == 4; })),
                got.size());
      for (const Row& r : got) EXPECT_EQ(r[1], 4);
      node->destroy(1);
      tcur_free_node(key);
    }
    // A backward first fetch of a descending index scan reads the index from its first
    // key (the descending flag turns the direction round).
    {
      IndexScanShape scan_shape;
      scan_shape.instance = new_instance();
      scan_shape.index = &by_key_;
      scan_shape.descending = true;
      IndexScanIterator* node = it_new_index_scan(&scan_shape);
      EXPECT_EQ(idx_has_no_bounds(node), 1);
      ASSERT_EQ(it_open(node, IT_BACKWARD), IT_OK);
      ASSERT_EQ(it_fetch(node, IT_BACKWARD), IT_OK);
      EXPECT_EQ(current_row(node->instance())[0], 1);  // the smallest key
      EXPECT_EQ(it_close(node), IT_OK);
      node->destroy(1);
    }
    lk_release_at_end();
    close_int_table();
  });
}

// Refetch after another connection deleted the current row moves on to the next row in
// the refetch direction; a refetch of a row that still stands answers it again.
TEST_F(ScanTest, ConcurrentDeleteOfTheCurrentRowMakesRefetchMoveOn) {
  start_cache(1024);
  RealLocks locks(2);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    insert_rows({{1, 1, 1}, {4, 2, 2}, {7, 3, 3}, {10, 4, 4}});
  });
  for (const int direction : {IT_FORWARD, IT_BACKWARD}) {
    std::atomic<int> step{0};
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the scan
        serve(locks.conn(0));
        IndexScanShape scan_shape;
        scan_shape.instance = new_instance();
        scan_shape.index = &by_key_;
        IndexScanIterator* node = it_new_index_scan(&scan_shape);
        ASSERT_EQ(it_open(node, direction), IT_OK);
        ASSERT_EQ(it_fetch(node, direction), IT_OK);
        ASSERT_EQ(it_fetch(node, direction), IT_OK);
        const int32_t on = current_row(node->instance())[0];
        EXPECT_EQ(on, direction == IT_FORWARD ? 4 : 7);
        EXPECT_EQ(it_refetch(node, direction), IT_ROW_AGAIN);
        EXPECT_EQ(current_row(node->instance())[0], on);
        step = 1;
        wait_for("the other task's delete", [&] { return step.load() >= 2; });
        EXPECT_EQ(it_refetch(node, direction), IT_OK);
        EXPECT_EQ(current_row(node->instance())[0], direction == IT_FORWARD ? 7 : 4);
        EXPECT_EQ(it_close(node), IT_OK);
        node->destroy(1);
        lk_release_at_end();
      });
      group.spawn([&] {  // the delete
        serve(locks.conn(1));
        wait_for("the scan on its row", [&] { return step.load() >= 1; });
        const int32_t k = direction == IT_FORWARD ? 4 : 7;
        TableInstance inst;
        tinst_open(&inst, ts_, &layout_, all_, 4, 7, 0, 0);
        inst.table_name = "t";
        std::vector<ExprNode*> v;
        for (uint32_t i = 0; i < txntest::kColumns; ++i) v.push_back(tcur_new_node(layout_.columns[i]));
        bool found = false;
        RowNodes key(1);
        key[0].type.descriptor = type_descriptor_for(TYPE_INT);
        type_descriptor_for(TYPE_INT)->set_int(&key[0], k);
        ExprNode* kp = &key[0];
        ASSERT_EQ(stab_fetch_by_index(&inst.stored, &by_key_, &kp, 1, v.data(), &found), STAB_OK);
        ASSERT_TRUE(found);
        const BtreeRowId id = inst.stored.row;
        ASSERT_EQ(tinst_delete_row(&inst, id, v.data()), STAB_OK);
        for (ExprNode* n : v) tcur_free_node(n);
        tinst_close(&inst);
        lk_release_at_end();
        step = 2;
      });
      group.wait();
    });
    in_task([&] {
      serve(locks.conn(0));
      insert_rows({{direction == IT_FORWARD ? 4 : 7, direction == IT_FORWARD ? 2 : 3, direction == IT_FORWARD ? 2 : 3}});
    });
  }
  in_task([&] {
    serve(locks.conn(0));
    close_int_table();
  });
}

// A full scan at isolation level 3 locks the table's scan key (8447 without an index, the
// index number + 257 through an index) in mode 0x4000 for its connection until the
// transaction ends: another connection's insert-side lock on the key (kind A) is refused
// meanwhile and granted after.
TEST_F(ScanTest, ConcurrentSerializableScanTakesTheScanLock) {
  start_cache(1024);
  RealLocks locks(2);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    insert_rows({{1, 1, 1}, {4, 2, 2}});
  });
  for (const bool through_index : {false, true}) {
    const uint32_t key2 = through_index ? 257u + by_a_.index_id : 8447u;
    std::atomic<int> step{0};
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the serializable scan
        serve(locks.conn(0));
        TableAccessIterator* node = nullptr;
        if (through_index) {
          IndexScanShape scan_shape;
          scan_shape.instance = new_instance(3);
          scan_shape.index = &by_a_;
          node = it_new_index_scan(&scan_shape);
        } else {
          AccessScanShape scan_shape;
          scan_shape.instance = new_instance(3);
          node = it_new_table_scan(&scan_shape);
        }
        EXPECT_EQ(drain(node, IT_FORWARD).size(), 2u);
        node->destroy(1);
        EXPECT_EQ(lk_owner_holds(&locks.conn(0)->lock_holder, txntest::kTable, key2, LK_MODE_QUALIFIED_B), 1);
        step = 1;
        wait_for("the other connection's refused lock", [&] { return step.load() >= 2; });
        lk_release_at_end();
        step = 3;
      });
      group.spawn([&] {  // another connection
        serve(locks.conn(1));
        wait_for("the scan's lock", [&] { return step.load() >= 1; });
        EXPECT_EQ(lk_owner_try_lock(&locks.conn(1)->lock_holder, txntest::kTable, key2, LK_MODE_QUALIFIED_A), 0);
        step = 2;
        wait_for("the scan's transaction end", [&] { return step.load() >= 3; });
        EXPECT_EQ(lk_owner_try_lock(&locks.conn(1)->lock_holder, txntest::kTable, key2, LK_MODE_QUALIFIED_A), 1);
        lk_release_at_end();
      });
      group.wait();
    });
  }
  in_task([&] {
    serve(locks.conn(0));
    close_int_table();
  });
}

// A cancelled request ends a scan at its next yield point (each page it leaves) with 293.
TEST_F(ScanTest, CancelledScanStopsWithInterrupted) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    std::mt19937 rng(3);
    insert_rows(random_rows(&rng, 3000));
    ASSERT_GT(ts_->primary.page_count, 2u);
    AccessScanShape scan_shape;
    scan_shape.instance = new_instance();
    TableScanIterator* node = it_new_table_scan(&scan_shape);
    ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
    ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
    TaskContext* task = thr_current_task();
    lock_acquire(&task->wait_state_lock);
    task->pending_task_reasons |= TASK_CANCEL;
    lock_release(&task->wait_state_lock);
    int r = IT_OK;
    uint64_t rows = 1;
    while ((r = it_fetch(node, IT_FORWARD)) == IT_OK) ++rows;
    EXPECT_EQ(r, IT_ERROR);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_INTERRUPTED));
    EXPECT_LT(rows, 3000u);
    EXPECT_EQ(node->state(), IT_STATE_FAILED);
    lock_acquire(&task->wait_state_lock);
    task->pending_task_reasons &= ~TASK_CANCEL;
    lock_release(&task->wait_state_lock);
    err_clear();
    node->destroy(1);
    close_int_table();
  });
}

}  // namespace table_scan_test

namespace table_scan_test {

// The table's rows rewritten in a new layout (column 1 becomes SMALLINT): all of them when
// every value fits, read back in the new layout; a value that no longer fits ends the
// rewrite with 390.
TEST_F(ScanTest, RewriteConvertsEveryRowAndRefusesAValueThatNoLongerFits) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    // The first row stored holds a value beyond SMALLINT.
    insert_rows({{1000, 100000, 5}});
    std::vector<Row> rows;
    for (int32_t k = 0; k < 200; ++k) rows.push_back(Row{k, k * 100 - 9000, k % 7 == 0 ? kNull : k});
    insert_rows(rows);
    // The new layout: column 1 as SMALLINT.
    std::vector<RowColumn> cols(cols_);
    cols[1].type = type_descriptor_for(TYPE_SMALLINT);
    RowLayout next{};
    next.table_id = layout_.table_id;
    next.column_count = layout_.column_count;
    next.columns = cols.data();
    next.user_table = true;
    rowlayout_finish(&next);
    TypeRef types[3];
    for (int i = 0; i < 3; ++i) {
      types[i].descriptor = cols[size_t(i)].type;
      types[i].param = cols[size_t(i)].param;
      types[i].user_type_id = 0;
    }
    const uint16_t ordinals[3] = {0, 1, 2};
    {
      // The value that no longer fits: 390, and the row (the first) is not rewritten.
      TableInstance inst;
      tinst_open(&inst, ts_, &layout_, all_, 0, 7, 0, 0);
      inst.table_name = "t";
      EXPECT_EQ(dml_rewrite_rows(&inst, &next, types, ordinals, &g_default_expr_builder), uint32_t(ERR_CANNOT_CONVERT));
      EXPECT_EQ(err_current_number(), uint32_t(ERR_CANNOT_CONVERT));
      err_clear();
      tinst_close(&inst);
      std::vector<Row> all = rows;
      all.push_back(Row{1000, 100000, 5});
      std::sort(all.begin(), all.end());
      std::vector<Row> got;
      AccessScanShape scan_shape;
      scan_shape.instance = new_instance();
      TableScanIterator* node = it_new_table_scan(&scan_shape);
      got = drain(node, IT_FORWARD);
      node->destroy(1);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, all);
      // The row goes; the rest fits.
      TableInstance del;
      tinst_open(&del, ts_, &layout_, all_, 4, 7, 0, 0);
      del.table_name = "t";
      std::vector<ExprNode*> v;
      for (uint32_t i = 0; i < txntest::kColumns; ++i) v.push_back(tcur_new_node(layout_.columns[i]));
      RowNodes key(1);
      key[0].type.descriptor = type_descriptor_for(TYPE_INT);
      type_descriptor_for(TYPE_INT)->set_int(&key[0], 1000);
      ExprNode* kp = &key[0];
      bool found = false;
      ASSERT_EQ(stab_fetch_by_index(&del.stored, &by_key_, &kp, 1, v.data(), &found), STAB_OK);
      ASSERT_TRUE(found);
      ASSERT_EQ(tinst_delete_row(&del, del.stored.row, v.data()), STAB_OK);
      for (ExprNode* n : v) tcur_free_node(n);
      tinst_close(&del);
    }
    {
      TableInstance inst;
      tinst_open(&inst, ts_, &layout_, all_, 0, 7, 0, 0);
      inst.table_name = "t";
      ASSERT_EQ(dml_rewrite_rows(&inst, &next, types, ordinals, &g_default_expr_builder), STAB_OK)
          << err_current_state()->args;
      tinst_close(&inst);
    }
    // Read back in the new layout.
    {
      TableInstance inst;
      tinst_open(&inst, ts_, &next, all_, 0, 7, 0, 0);
      std::vector<ExprNode*> v;
      for (uint32_t i = 0; i < 3; ++i) v.push_back(tcur_new_node(next.columns[i]));
      std::vector<Row> got;
      for (uint32_t m = stab_first(&inst.stored); m == 1; m = stab_next(&inst.stored)) {
        for (ExprNode* n : v) tcur_clear_node(n);
        stab_read_current(&inst.stored, v.data());
        Row r;
        for (ExprNode* n : v) r.push_back((n->flags & EXPR_NULL) ? kNull : static_cast<int32_t>(val_int_of(n)));
        got.push_back(r);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, rows);
      EXPECT_EQ(v[1]->type.descriptor->type_code(), TYPE_SMALLINT);
      for (ExprNode* n : v) tcur_free_node(n);
      tinst_close(&inst);
    }
    close_int_table();
  });
}

}  // namespace table_scan_test

namespace table_scan_test {

// The connection double of the background-priority test: the lock bookkeeping of the
// shared double, and an option set for every connection.
struct OptionConnections final : public CacheTestConnection {
  LockOwner* lock_holder(Connection* c) override { return &c->lock_holder; }
  ConnectionLockRecords* lock_records(Connection* c) override { return &c->lock_records; }
  Connection* connection_by_slot_number(uint32_t n) override { return conn_by_slot_number(n); }
  uint32_t slot_number(const Connection* c) override { return c->number; }
  uint32_t shown_id(const Connection* c) override { return conn_slot_hash(c); }
  InternedName* login_user_record(const Connection* c) override { return c->login_user_name; }
  uint32_t flags_word(const Connection*) override { return 0; }
  OptionSet* option_set(const Connection*) override { return reinterpret_cast<OptionSet*>(&set_word); }
  uint64_t set_word = 0;
};

// Option values by option number: only the one the test sets is on.
struct OneOptionOn final : public OptionServices {
  int on_number = -1;
  uint32_t value_word(const OptionSet*, int option_number) override { return option_number == on_number ? 1 : 0; }
};

// A connection at background priority (built-in option 45, option number 90) has its
// scans look for a cancel at every row; without it a scan that stays on one page sees none.
// Built-in option 90 (option number 180) is another option and changes nothing.
TEST_F(ScanTest, BackgroundPriorityChecksForACancelAtEveryRow) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    insert_rows({{1, 1, 1}, {4, 2, 2}, {7, 3, 3}, {10, 4, 4}});
  });
  ConnectionServices* saved = conn_services();
  OptionConnections connections;
  OneOptionOn options;
  struct Case {
    int on_number;
    bool stops;
  };
  for (const Case c : {Case{-1, false}, Case{2 * 90, false}, Case{90, true}}) {
    options.on_number = c.on_number;
    conn_set_services(&connections);
    dbopt_set_services(&options);
    in_task([&] {
      serve(locks.conn(0));
      AccessScanShape scan_shape;
      scan_shape.instance = new_instance();
      TableScanIterator* node = it_new_table_scan(&scan_shape);
      ASSERT_EQ(it_open(node, IT_FORWARD), IT_OK);
      ASSERT_EQ(it_fetch(node, IT_FORWARD), IT_OK);
      TaskContext* task = thr_current_task();
      lock_acquire(&task->wait_state_lock);
      task->pending_task_reasons |= TASK_CANCEL;
      lock_release(&task->wait_state_lock);
      const int r = it_fetch(node, IT_FORWARD);
      EXPECT_EQ(r, c.stops ? IT_ERROR : IT_OK) << "option number " << c.on_number;
      EXPECT_EQ(err_current_number(), c.stops ? uint32_t(ERR_INTERRUPTED) : uint32_t(ERR_SUCCESS));
      lock_acquire(&task->wait_state_lock);
      task->pending_task_reasons &= ~TASK_CANCEL;
      lock_release(&task->wait_state_lock);
      err_clear();
      it_close(node);
      node->destroy(1);
    });
    dbopt_set_services(nullptr);
    conn_set_services(saved);
  }
  in_task([&] {
    serve(locks.conn(0));
    close_int_table();
  });
}

// What an index range reports to the statistics at its end: one observation per
// positioning, with the share of the table's rows it saw and the comparison mask of its
// one-sided bound (exchanged for a descending key column).
struct RecordedFeedback final : public ScanFeedbackServices {
  struct Entry {
    int kind;  // 0 equality, 1 range, 2 one-sided
    uint32_t key_column;
    int mask;
    double fraction;
    bool complete;
  };
  std::vector<Entry> entries;
  void record_equality(TableDef*, const BtreeIndex*, uint32_t k, ExprNode*, double f, bool complete,
                       ScanObservation*) override {
    entries.push_back({0, k, 2, f, complete});
  }
  void record_range(TableDef*, const BtreeIndex*, uint32_t k, ExprNode*, bool, ExprNode*, bool, double f, bool complete,
                    ScanObservation*) override {
    entries.push_back({1, k, 0, f, complete});
  }
  void record_one_sided(TableDef*, const BtreeIndex*, uint32_t k, ExprNode*, int mask, double f, bool complete,
                        ScanObservation*) override {
    entries.push_back({2, k, mask, f, complete});
  }
};

TEST_F(ScanTest, IndexRangesReportWhatTheySawOnce) {
  start_cache(1024);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_scan_table();
    std::vector<Row> rows;
    for (int32_t k = 0; k < 100; ++k) rows.push_back(Row{k, k % 10, k % 20});
    insert_rows(rows);
    RecordedFeedback fb;
    it_set_scan_feedback(&fb);
    struct Case {
      BtreeIndex* index;
      int32_t low;         // kNull: no lower bound
      bool low_exclusive;
      int want_mask;
      double want_fraction;
    };
    // by_a_ (ascending): a >= 5 holds 50 of 100 rows; by_c_ (descending) from 9 on in index
    // order means c <= 9 (rows with c 0..9: 50 rows), mask exchanged to "less".
    const Case cases[] = {{&by_a_, 5, false, 3, 0.5}, {&by_a_, 5, true, 1, 0.4}, {&by_c_, 9, false, 6, 0.5},
                          {&by_c_, 9, true, 4, 0.45}};
    for (const Case& c : cases) {
      fb.entries.clear();
      IndexScanShape scan_shape;
      scan_shape.instance = new_instance();
      scan_shape.index = c.index;
      ExprNode* key = tcur_new_node(layout_.columns[1]);
      put_int(key, c.low);
      scan_shape.lower = expr_vector_new(nullptr, 1);
      *expr_vector_at(scan_shape.lower, 0) = key;
      scan_shape.lower_exclusive = c.low_exclusive;
      scan_shape.upper = expr_vector_new(nullptr, 1);
      IndexScanIterator* node = it_new_index_scan(&scan_shape);
      const size_t n = drain(node, IT_FORWARD).size();
      EXPECT_DOUBLE_EQ(static_cast<double>(n) / 100.0, c.want_fraction);
      ASSERT_EQ(fb.entries.size(), 1u);
      EXPECT_EQ(fb.entries[0].kind, 2);
      EXPECT_EQ(fb.entries[0].mask, c.want_mask);
      EXPECT_DOUBLE_EQ(fb.entries[0].fraction, c.want_fraction);
      EXPECT_TRUE(fb.entries[0].complete);
      node->destroy(1);
      tcur_free_node(key);
    }
    it_set_scan_feedback(nullptr);
    close_int_table();
  });
}

}  // namespace table_scan_test
