// The planned table cursor (exec/table_cursor.h, cursor_plan.h) over a real database file:
// a catalog table t (k INT NOT NULL, tid INT NOT NULL, cid INT nullable, note VARCHAR(40)
// nullable, w INT NOT NULL) with a unique index on k, a two-column index on (tid, cid) and
// a descending index on cid; w is not indexed. Random conditions (equalities on indexed
// and unindexed columns, one range, IS NULL, LIKE prefixes), orderings and row limits are
// checked against a brute-force filter of an in-memory model; the access choices form a
// table of plan shapes; inserts, updates and deletes through the cursor keep every index in
// step (table check) and roll back.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_utils.h"
#include "catalog/database_dictionary.h"
#include "catalog/table_row_access.h"
#include "catalog/database_flags.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "common/scale_test_support.h"
#include "catalog/index_def.h"
#include "exec/direct_table.h"
#include "exec/table_cursor.h"
#include "values/node_vector.h"
#include "exec/table_scan_iterator.h"
#include "exec/filter_iterators.h"
#include "exec/sort_iterator.h"
#include "exec/limit_iterator.h"
#include "exec/memory_monitor.h"
#include "exec/statement_plan.h"
#include "exec/statement_handle.h"
#include "exec/exec_registry.h"
#include "row_drivers_support.h"

namespace table_cursor_test {

using namespace row_drivers;

struct TRow {
  int32_t k = 0, tid = 0;
  std::optional<int32_t> cid;
  std::optional<std::string> note;
  int32_t w = 0;
  bool operator==(const TRow& o) const = default;
  bool operator<(const TRow& o) const { return k < o.k; }
};

std::ostream& operator<<(std::ostream& os, const TRow& r) {
  return os << "{" << r.k << "," << r.tid << "," << (r.cid ? std::to_string(*r.cid) : "NULL") << ","
            << (r.note ? *r.note : "NULL") << "," << r.w << "}";
}

// The engine's worker count the statement memory monitor asks for (the server answers it).
class OneWorker final : public MemoryMonitorServices {
 public:
  uint32_t engine_worker_tasks() override { return 1; }
};

enum Col : uint32_t { K = 0, TID = 1, CID = 2, NOTE = 3, W = 4 };

class TableCursorTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    dml_set_connection_services(&connections_);
    tinst_install_services();
    memmon_set_services(&workers_);
  }
  void TearDown() override {
    memmon_set_services(nullptr);
    dml_set_connection_services(nullptr);
    trg_set_services(nullptr);
    tinst_set_storage_factory(nullptr);
    CatalogFileTest::TearDown();
  }

  void make_table(OpenDb* o) {
    o_ = o;
    thr_current_task()->database = o->db;
    thr_current_task()->dml_flags = 0;
    // The catalog's test database is marked as one without a file (its scans would give the
    // one row of current values); this one has its file.
    had_no_file_ = o->db->run_flags.fetch_and(~DBRUN_NO_FILE) & DBRUN_NO_FILE;
    DbDictionary* d = o->dict();
    CatalogRow row = new_table_row(d, "t", 1);
    uint32_t id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &row, false, &id), uint32_t{ERR_SUCCESS});
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "k", TYPE_INT, 4, false, true), true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 2, "tid", TYPE_INT, 4, false, false), true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 3, "cid", TYPE_INT, 4, true, false), true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 4, "note", TYPE_VARCHAR, 40, true, false), true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 5, "w", TYPE_INT, 4, false, false), true), 1);
    cat_unload_table_by_id(o->db, id);
    uint32_t status = 0;
    table = cat_table_load(o->db, id, &status);
    ASSERT_NE(table, nullptr) << status;
    ASSERT_EQ(table->column_count, 5u);
    ASSERT_TRUE(cat_bind_stored_table(table, &binding_));
    source_ = std::make_unique<StabRowSource>(table->storage, &binding_.layout);
    open_index(&by_k_, 1, {{K, true}}, true, "t_k");
    open_index(&by_tc_, 2, {{TID, true}, {CID, true}}, false, "t_tc");
    open_index(&by_c_, 3, {{CID, false}}, false, "t_c");
    indexes_[0] = &by_k_;
    indexes_[1] = &by_tc_;
    indexes_[2] = &by_c_;
    binding_.ref.indexes = indexes_;
    binding_.ref.index_count = 3;
    o->directory.add(&binding_.ref);
    factory_ = std::make_unique<StoredTableInstanceFactory>(&o->directory);
    tinst_set_storage_factory(factory_.get());
    conn.txn = &o->a->txn;
    connections_.current = &conn;
  }
  void open_index(BtreeIndex* index, uint16_t id, std::vector<std::pair<uint32_t, bool>> cols, bool unique,
                  const char* name) {
    const bool wide = !btree_layout_fits(false, store_test::PAGE);
    index->database = store_test::DB;
    index->page_size = store_test::PAGE;
    index->table_id = table->id();
    index->index_id = id;
    index->wide = wide;
    index->key_columns = index->prefix_columns = static_cast<uint32_t>(cols.size());
    for (size_t i = 0; i < cols.size(); ++i)
      index->columns[i] = BtreeKeyColumn{type_descriptor_for(TYPE_INT), 0, cols[i].second, 4,
                                         static_cast<uint16_t>(cols[i].first)};
    index->whole_key = true;
    index->key_width = btree_max_key_size(index);
    index->unique = unique;
    index->index_flags = unique ? IDX_UNIQUE : IDX_DUPLICATES;
    index->name = name;
    index->root = btree_create_root(store_test::DB, store_test::PAGE, wide, 0, table->id());
    index->rows = source_.get();
    index->handles = btree_cache_handle_notifier();
    ASSERT_NE(index->root, 0u);
  }
  void drop_table() {
    o_->db->run_flags.fetch_or(had_no_file_);
    o_->directory.remove(static_cast<int32_t>(table->id()));
    table->release();
    thr_current_task()->database = nullptr;
    thr_current_task()->dml_flags = 0;
  }

  static TRow row_of(TableCursor* c) {
    TRow r;
    r.k = int_of(tcur_row_value(c, K));
    r.tid = int_of(tcur_row_value(c, TID));
    ExprNode* cid = tcur_row_value(c, CID);
    if ((cid->flags & EXPR_NULL) == 0) r.cid = int_of(cid);
    ExprNode* note = tcur_row_value(c, NOTE);
    if ((note->flags & EXPR_NULL) == 0) r.note = text_of(note);
    r.w = int_of(tcur_row_value(c, W));
    return r;
  }

  // Every row of the table through a plain cursor, sorted by k; the table check over the
  // rows and the three indexes finds nothing.
  std::vector<TRow> all_rows() {
    std::vector<TRow> out;
    TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return out;
    tcur_plan_all_columns(c);
    while (tcur_fetch(c, 1) != 0) out.push_back(row_of(c));
    EXPECT_FALSE(err_pending()) << err_current_number();
    tcur_release(c);
    std::sort(out.begin(), out.end());
    TableCheckIndex list[] = {{&by_k_, "t_k", IDX_UNIQUE_CONSTRAINT}, {&by_tc_, "t_tc", 0}, {&by_c_, "t_c", 0}};
    EXPECT_EQ(tchk_check_table(table->storage, &binding_.layout, list, 3, TCHK_MODE_ROWS_AND_INDEXES, "t"), TCHK_OK);
    EXPECT_FALSE(err_pending()) << err_current_number();
    err_clear();
    return out;
  }

  uint32_t insert(const TRow& r) {
    TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
    if (c == nullptr) return err_current_number();
    tcur_set_int(c, K, r.k);
    tcur_set_int(c, TID, r.tid);
    if (r.cid) tcur_set_int(c, CID, *r.cid);
    else tcur_set_null(c, CID);
    if (r.note) tcur_set_text(c, NOTE, r.note->c_str());
    tcur_set_int(c, W, r.w);
    const uint32_t st = tcur_insert_row(c);
    tcur_release(c);
    return st;
  }

  UndoLog& undo() { return o_->a->undo; }

  TableDef* table = nullptr;
  DmlConnectionState conn;
  TestConnections connections_;
  BtreeIndex by_k_;
  BtreeIndex by_tc_;
  BtreeIndex by_c_;
  BtreeIndex* indexes_[3] = {};

 private:
  OpenDb* o_ = nullptr;
  OneWorker workers_;
  uint32_t had_no_file_ = 0;
  StoredTableBinding binding_;
  std::unique_ptr<StabRowSource> source_;
  std::unique_ptr<StoredTableInstanceFactory> factory_;
};

// A random query: what the cursor is told, and the model's filter.
struct Query {
  std::vector<std::pair<uint32_t, int32_t>> eq;  // column = value (int columns)
  std::optional<std::string> note_eq;
  std::optional<uint32_t> is_null;               // CID or NOTE
  std::optional<std::string> like_prefix;        // note LIKE prefix%
  struct Range {
    uint32_t column;
    int low_code;
    int64_t low;
    int high_code;
    int64_t high;
  };
  std::optional<Range> range;
  std::vector<std::pair<uint32_t, bool>> order;  // NOT NULL columns only
  uint32_t limit = 0;

  static std::optional<int64_t> int_value(const TRow& r, uint32_t c) {
    switch (c) {
      case K: return r.k;
      case TID: return r.tid;
      case CID: return r.cid ? std::optional<int64_t>(*r.cid) : std::nullopt;
      case W: return r.w;
      default: return std::nullopt;
    }
  }
  static bool compare(int code, int64_t a, int64_t b) {
    switch (code) {
      case CMP_KIND_GT: return a > b;
      case CMP_KIND_GE: return a >= b;
      case CMP_KIND_LT: return a < b;
      case CMP_KIND_LE: return a <= b;
      default: return a == b;
    }
  }
  bool matches(const TRow& r) const {
    // The first equality on a column holds; later ones on the same column are ignored.
    std::set<uint32_t> seen;
    for (auto [c, v] : eq) {
      if (!seen.insert(c).second) continue;
      auto x = int_value(r, c);
      if (!x || *x != v) return false;
    }
    if (note_eq) {
      seen.insert(NOTE);
      if (!r.note || *r.note != *note_eq) return false;
    }
    if (is_null && !seen.count(*is_null)) {
      if (*is_null == CID && r.cid) return false;
      if (*is_null == NOTE && r.note) return false;
    }
    if (like_prefix && (!r.note || r.note->compare(0, like_prefix->size(), *like_prefix) != 0)) return false;
    if (range) {
      auto x = int_value(r, range->column);
      if (!x || !compare(range->low_code, *x, range->low) || !compare(range->high_code, *x, range->high)) return false;
    }
    return true;
  }
  std::string describe() const {
    std::string d;
    for (auto [c, v] : eq) d += " c" + std::to_string(c) + "=" + std::to_string(v);
    if (note_eq) d += " note=" + *note_eq;
    if (is_null) d += " c" + std::to_string(*is_null) + " IS NULL";
    if (like_prefix) d += " note LIKE " + *like_prefix + "%";
    if (range)
      d += " c" + std::to_string(range->column) + " " + std::to_string(range->low_code) + ":" + std::to_string(range->low) +
           " " + std::to_string(range->high_code) + ":" + std::to_string(range->high);
    for (auto [c, asc] : order) d += std::string(" ORDER c") + std::to_string(c) + (asc ? " ASC" : " DESC");
    if (limit != 0) d += " LIMIT " + std::to_string(limit);
    return d;
  }
  std::vector<int64_t> order_key(const TRow& r) const {
    std::vector<int64_t> key;
    for (auto [c, asc] : order) key.push_back(asc ? *int_value(r, c) : -*int_value(r, c));
    return key;
  }
};

Query random_query(std::mt19937& rng) {
  Query q;
  const int neq = static_cast<int>(rng() % 3);
  for (int i = 0; i < neq; ++i) {
    const uint32_t c = std::vector<uint32_t>{K, TID, TID, CID, W}[rng() % 5];
    const int32_t v = c == K ? static_cast<int32_t>(rng() % 200) : c == W ? static_cast<int32_t>(rng() % 4)
                                                                          : static_cast<int32_t>(rng() % 8);
    q.eq.emplace_back(c, v);
  }
  if (rng() % 6 == 0) q.note_eq = "n" + std::to_string(rng() % 5);
  if (rng() % 6 == 0) q.is_null = rng() % 2 == 0 ? CID : NOTE;
  if (rng() % 5 == 0) q.like_prefix = std::string("n") + (rng() % 2 == 0 ? "" : std::to_string(rng() % 5));
  if (rng() % 2 == 0) {
    const uint32_t c = std::vector<uint32_t>{TID, CID, CID, K, W}[rng() % 5];
    const int64_t a = static_cast<int64_t>(rng() % 9) - 1;
    const int64_t b = a + static_cast<int64_t>(rng() % 5);
    q.range = Query::Range{c, rng() % 2 == 0 ? CMP_KIND_GT : CMP_KIND_GE, c == K ? a * 20 : a,
                           rng() % 2 == 0 ? CMP_KIND_LT : CMP_KIND_LE, c == K ? b * 25 : b};
  }
  const uint32_t o = rng() % 6;
  if (o == 1) q.order = {{TID, rng() % 2 == 0}};
  if (o == 2) q.order = {{K, rng() % 2 == 0}};
  if (o == 3) q.order = {{W, rng() % 2 == 0}};
  if (o == 4) {
    const bool asc = rng() % 2 == 0;
    q.order = {{TID, asc}, {K, asc}};
  }
  if (rng() % 4 == 0) q.limit = 1 + rng() % 6;
  return q;
}

std::vector<TRow> random_table(std::mt19937& rng, int n) {
  std::vector<TRow> rows;
  std::set<int32_t> keys;
  while (static_cast<int>(rows.size()) < n) {
    TRow r;
    r.k = static_cast<int32_t>(rng() % 200);
    if (!keys.insert(r.k).second) continue;
    r.tid = static_cast<int32_t>(rng() % 8);
    if (rng() % 5 != 0) r.cid = static_cast<int32_t>(rng() % 8);
    if (rng() % 4 != 0) r.note = "n" + std::to_string(rng() % 5) + (rng() % 2 == 0 ? "x" : "");
    r.w = static_cast<int32_t>(rng() % 4);
    rows.push_back(r);
  }
  return rows;
}

// The delivered rows equal the model's: every row once, in the asked order (rows of equal
// ordering keys in any order), with a limit the first rows of that order.
TEST_F(TableCursorTest, RandomConditionsOrderingsAndLimitsMatchABruteForceModel) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    std::mt19937 rng(20261216);
    const std::vector<TRow> model = random_table(rng, 150);
    for (const TRow& r : model) ASSERT_EQ(insert(r), 0u) << r << " " << err_current_number();
    ASSERT_EQ(all_rows(), model.size() == 0 ? std::vector<TRow>{} : [&] {
      auto m = model;
      std::sort(m.begin(), m.end());
      return m;
    }());
    const int queries = static_cast<int>(rowan_test::scaled(600, 150));
    int with_index = 0, with_sort = 0, range_bound = 0, nonempty = 0;
    for (int qn = 0; qn < queries; ++qn) {
      const Query q = random_query(rng);
      TableCursor* c = tcur_open_table(nullptr, table, 0, 4);
      ASSERT_NE(c, nullptr);
      tcur_plan_all_columns(c);
      for (auto [col, v] : q.eq) tcur_key_int(c, col, v);
      if (q.note_eq) tcur_key_text(c, NOTE, q.note_eq->c_str(), 0);
      if (q.is_null) tcur_key_null(c, *q.is_null);
      if (q.like_prefix) tcur_key_like(c, NOTE, (*q.like_prefix + "%").c_str());
      if (q.range) tcur_key_range(c, q.range->column, q.range->low_code, &q.range->low, q.range->high_code, &q.range->high);
      for (auto [col, asc] : q.order) tcur_plan_order_by_column(c, col, asc);
      tcur_set_row_limit(c, q.limit);
      std::vector<TRow> got;
      while (tcur_fetch(c, 1) != 0) got.push_back(row_of(c));
      ASSERT_FALSE(err_pending()) << "query " << qn << ": " << err_current_number() << " " << err_current_state()->args;
      const CursorAccessChoice& ch = c->plan_holder()->choice;
      with_index += ch.index != nullptr;
      with_sort += ch.sort;
      const bool sorted = ch.sort;
      range_bound += ch.range_bound;
      tcur_release(c);

      std::vector<TRow> want;
      for (const TRow& r : model)
        if (q.matches(r)) want.push_back(r);
      std::stable_sort(want.begin(), want.end(), [&](const TRow& a, const TRow& b) { return q.order_key(a) < q.order_key(b); });
      nonempty += !want.empty();
      const size_t n = q.limit == 0 ? want.size() : std::min<size_t>(q.limit, want.size());
      ASSERT_EQ(got.size(), n) << "query " << qn << q.describe();
      // The ordering keys in order.
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(q.order_key(got[i]), q.order_key(want[i]))
            << "query " << qn << " row " << i << " order " << (q.order.empty() ? -1 : int(q.order[0].first)) << "/"
            << (q.order.empty() ? 0 : q.order[0].second) << " limit " << q.limit << " sort " << sorted << " got " << ::testing::PrintToString(got);
      // Every delivered row meets the conditions once; without a limit they are all of them.
      std::set<int32_t> ks;
      for (const TRow& r : got) {
        ASSERT_TRUE(q.matches(r)) << "query " << qn << " " << r;
        ASSERT_TRUE(ks.insert(r.k).second) << "query " << qn << " twice " << r;
        ASSERT_EQ(r, *std::find_if(model.begin(), model.end(), [&](const TRow& m) { return m.k == r.k; }));
      }
      if (q.limit == 0) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want) << "query " << qn;
      }
    }
    EXPECT_GT(with_index, queries / 4);
    EXPECT_GT(with_sort, 0);
    EXPECT_GT(range_bound, 0);
    EXPECT_GT(nonempty, queries / 4);
    drop_table();
  });
}

// The fault case: an index (tid, cid), tid = 5 and cid in 1..3. The range must bound cid
// right after the equality prefix (a range put at the index's first column would read tid
// in [1, 3] and miss the rows).
TEST_F(TableCursorTest, ARangeAfterAnEqualityPrefixBoundsTheNextIndexColumn) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    std::vector<TRow> want;
    for (int32_t k = 0; k < 40; ++k) {
      TRow r{k, k % 8, k % 6, std::nullopt, 0};
      ASSERT_EQ(insert(r), 0u);
      if (r.tid == 5 && *r.cid >= 1 && *r.cid <= 3) want.push_back(r);
    }
    ASSERT_FALSE(want.empty());
    TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    tcur_key_int(c, TID, 5);
    const int64_t lo = 1, hi = 3;
    tcur_key_range(c, CID, CMP_KIND_GE, &lo, CMP_KIND_LE, &hi);
    std::vector<TRow> got;
    while (tcur_fetch(c, 1) != 0) got.push_back(row_of(c));
    EXPECT_EQ(c->plan_holder()->choice.index, &by_tc_);
    EXPECT_EQ(c->plan_holder()->choice.equality_prefix, 1u);
    EXPECT_TRUE(c->plan_holder()->choice.range_bound);
    tcur_release(c);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    drop_table();
  });
}

// Rows of the model sorted by k.
std::vector<TRow> sorted(std::vector<TRow> rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Inserts, searched updates (of an indexed column and of the unique key), deletes by LIKE
// prefix, by range and of the current row, all through cursors: after each the table (rows
// and every index, by the table check) equals the model; every third statement is rolled
// back to its start and must leave the table as before it.
TEST_F(TableCursorTest, WritesThroughTheCursorKeepEveryIndexInStepAndRollBack) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    std::mt19937 rng(7031);
    std::vector<TRow> model = random_table(rng, 60);
    for (const TRow& r : model) ASSERT_EQ(insert(r), 0u) << r;
    ASSERT_EQ(all_rows(), sorted(model));
    const int statements = static_cast<int>(rowan_test::scaled(90, 30));
    int changed = 0, rolled = 0;
    for (int s = 0; s < statements; ++s) {
      const UndoPosition start = undo().position();
      std::vector<TRow> after = model;
      const uint32_t what = rng() % 6;
      TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
      ASSERT_NE(c, nullptr);
      std::string d;
      if (what == 0) {
        TRow r;
        do r.k = static_cast<int32_t>(200 + rng() % 300);
        while (std::any_of(after.begin(), after.end(), [&](const TRow& m) { return m.k == r.k; }));
        r.tid = static_cast<int32_t>(rng() % 8);
        r.w = 1;
        tcur_release(c);
        c = nullptr;
        ASSERT_EQ(insert(r), 0u);
        after.push_back(r);
        d = "insert";
      } else if (what == 1) {
        // UPDATE t SET cid = v WHERE tid = t (cid is in two indexes).
        const int32_t t = static_cast<int32_t>(rng() % 8);
        const int32_t v = static_cast<int32_t>(rng() % 9);
        tcur_key_int(c, TID, t);
        tcur_set_int(c, CID, v);
        uint64_t want = 0;
        for (TRow& m : after)
          if (m.tid == t) {
            m.cid = v;
            ++want;
          }
        EXPECT_EQ(tcur_update_rows(c), want);
        d = "update cid where tid";
      } else if (what == 2 && !after.empty()) {
        // UPDATE t SET k = new WHERE k = old (the unique index).
        TRow& m = after[rng() % after.size()];
        int32_t nk;
        do nk = static_cast<int32_t>(rng() % 600);
        while (std::any_of(after.begin(), after.end(), [&](const TRow& x) { return x.k == nk; }));
        tcur_key_int(c, K, m.k);
        tcur_set_int(c, K, nk);
        m.k = nk;
        EXPECT_EQ(tcur_update_rows(c), 1u);
        d = "update k";
      } else if (what == 3) {
        // DELETE WHERE note LIKE 'n<d>%'.
        const std::string prefix = "n" + std::to_string(rng() % 6);
        tcur_key_like(c, NOTE, (prefix + "%").c_str());
        const size_t before = after.size();
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [&](const TRow& m) { return m.note && m.note->compare(0, prefix.size(), prefix) == 0; }),
                    after.end());
        EXPECT_EQ(tcur_delete_all_rows(c), before - after.size());
        d = "delete like";
      } else if (what == 4) {
        // DELETE WHERE cid > lo AND cid <= hi.
        const int64_t lo = static_cast<int64_t>(rng() % 8) - 1, hi = lo + static_cast<int64_t>(rng() % 3);
        tcur_key_range(c, CID, CMP_KIND_GT, &lo, CMP_KIND_LE, &hi);
        const size_t before = after.size();
        after.erase(std::remove_if(after.begin(), after.end(), [&](const TRow& m) { return m.cid && *m.cid > lo && *m.cid <= hi; }),
                    after.end());
        EXPECT_EQ(tcur_delete_all_rows(c), before - after.size());
        d = "delete range";
      } else {
        // The current row: the first row of tid = t in k order.
        const int32_t t = static_cast<int32_t>(rng() % 8);
        tcur_plan_all_columns(c);
        tcur_key_int(c, TID, t);
        tcur_plan_order_by_column(c, K, true);
        if (tcur_fetch(c, 1) != 0) {
          const int32_t k = int_of(tcur_row_value(c, K));
          EXPECT_EQ(tcur_delete_current_row(c), 0u);
          std::vector<TRow> of_t;
          for (const TRow& m : after)
            if (m.tid == t) of_t.push_back(m);
          EXPECT_EQ(k, std::min_element(of_t.begin(), of_t.end())->k);
          after.erase(std::remove_if(after.begin(), after.end(), [&](const TRow& m) { return m.k == k; }), after.end());
        }
        d = "delete current";
      }
      ASSERT_FALSE(err_pending()) << d << ": " << err_current_number() << " " << err_current_state()->args;
      if (c != nullptr) tcur_release(c);
      changed += after != model;
      if (rng() % 3 == 0) {
        ++rolled;
        undo().roll_back_to(start);
      } else {
        model = after;
      }
      ASSERT_EQ(all_rows(), sorted(model)) << "statement " << s << " " << d;
    }
    EXPECT_GT(changed, statements / 3);
    EXPECT_GT(rolled, 0);
    drop_table();
  });
}

// The cursor's own edge cases: a row limit of 1; a condition added after the first fetch
// changes nothing, and after a reset the whole table comes back; a column the table lacks
// is ignored by conditions and assignments; a fresh cursor with nothing asked scans every
// row once and builds no row values; the case rule finds a row differing in letter case
// only when the database's collation is the case-table variant.
TEST_F(TableCursorTest, LimitsLateConditionsResetsAndTheCaseRule) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    const std::vector<TRow> model = {{1, 1, 1, "abc", 0}, {2, 1, 2, "Abd", 0}, {3, 2, std::nullopt, "xyz", 1}};
    for (const TRow& r : model) ASSERT_EQ(insert(r), 0u);

    TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    tcur_set_row_limit(c, 1);
    EXPECT_NE(tcur_fetch(c, 1), 0);
    EXPECT_EQ(tcur_fetch(c, 1), 0);
    EXPECT_FALSE(err_pending());
    tcur_release(c);

    c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    tcur_key_int(c, TID, 1);
    tcur_key_int(c, 77, 1);  // no such column: nothing added
    int n = 0;
    while (tcur_fetch(c, 1) != 0) {
      ++n;
      tcur_key_int(c, K, 1);  // after the plan was built: no effect
    }
    EXPECT_EQ(n, 2);
    ASSERT_TRUE(tcur_reset(c));
    tcur_plan_all_columns(c);
    n = 0;
    while (tcur_fetch(c, 1) != 0) ++n;
    EXPECT_EQ(n, 3);
    tcur_release(c);

    c = tcur_open_table(nullptr, table, 0, 0);
    n = 0;
    while (tcur_fetch(c, 1) != 0) ++n;
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(c->has_row_values());
    tcur_release(c);

    // Insert with an assignment to a missing column: ignored, the row goes in.
    c = tcur_open_table(nullptr, table, 0, 0);
    tcur_set_int(c, K, 9);
    tcur_set_int(c, TID, 9);
    tcur_set_int(c, 55, 1);
    tcur_set_int(c, W, 0);
    EXPECT_EQ(tcur_insert_row(c), 0u);
    tcur_release(c);
    EXPECT_EQ(all_rows().size(), 4u);

    // The statement's cursor moves: an empty result answers 0 at once; the absolute move to
    // the largest position raises 61.
    c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    tcur_key_int(c, TID, 12345);
    ASSERT_TRUE(tcur_prepare(c));
    ASSERT_EQ(c->plan()->open_cursor(), 1);
    c->opened = true;
    EXPECT_EQ(cur_fetch_row(c->statement_context(), 1), 0);
    EXPECT_FALSE(err_pending());
    int32_t moved = 0;
    cur_scroll_fetch_raw(c->statement_context(), 1, INT32_MAX, &moved);
    EXPECT_EQ(err_current_number(), ERR_CURSOR_MOVE_OUT_OF_RANGE);
    err_clear();
    tcur_release(c);
    c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    tcur_plan_order_by_column(c, K, true);
    ASSERT_TRUE(tcur_prepare(c));
    ASSERT_EQ(c->plan()->open_cursor(), 1);
    c->opened = true;
    EXPECT_EQ(cur_scroll_fetch_raw(c->statement_context(), 1, 2, &moved), CURSOR_ROW);
    EXPECT_EQ(int_of(tcur_row_value(c, K)), 2);
    EXPECT_EQ(cur_scroll_fetch_raw(c->statement_context(), 0, 5, &moved), CURSOR_NO_ROW);
    EXPECT_EQ(tcur_fetch(c, -1), 1);
    EXPECT_EQ(int_of(tcur_row_value(c, K)), 9);
    tcur_release(c);

    auto count_text = [&](const char* text, int rule) {
      TableCursor* t = tcur_open_table(nullptr, table, 0, 0);
      tcur_plan_all_columns(t);
      tcur_key_text(t, NOTE, text, rule);
      int m = 0;
      while (tcur_fetch(t, 1) != 0) ++m;
      EXPECT_FALSE(err_pending()) << err_current_number() << " " << err_current_state()->args;
      err_clear();
      tcur_release(t);
      return m;
    };
    // The test database's collation compares letters without case, so the plain equality
    // finds "abc" for "ABC" too; the case rule compares the folded forms, never bounding an
    // index.
    const uint32_t flags = o->db->header.header_flags;
    o->db->header.header_flags = flags & ~0x2u;
    EXPECT_EQ(count_text("abc", 1), 1);
    o->db->header.header_flags = flags | 0x2u;
    EXPECT_EQ(count_text("ABC", 1), 1);
    EXPECT_EQ(count_text("aBD", 1), 1);
    EXPECT_EQ(count_text("aB", 1), 0);
    o->db->header.header_flags = flags;
    drop_table();
  });
}

// The plan shapes of the access choice, as a table (the holder alone, no storage).
// The sorted key sources of index builds: over an index that is not unique, (tid ascending,
// cid descending) then the row position; over one column (k). Every live row comes once, in
// key order, its position distinct; the table is empty before the rows and not after.
TEST_F(TableCursorTest, KeySourcesDeliverEveryRowSortedWithItsPosition) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    TableCursor* probe = tcur_open_table(nullptr, table, 0, 0);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(tcur_table_is_empty(probe), 1);
    EXPECT_EQ(tcur_table_is_empty(nullptr), 1);
    std::mt19937 rng(6722);
    std::vector<TRow> model = random_table(rng, 120);
    for (const TRow& r : model) ASSERT_EQ(insert(r), 0u) << r;
    EXPECT_EQ(tcur_table_is_empty(probe), 0);
    tcur_release(probe);

    auto column = [&](uint32_t ordinal) {
      ColumnDef* c = table->columns;
      while (c != nullptr && c->position != ordinal) c = c->next;
      return c;
    };
    IndexDef* index = idx_new(table);
    ASSERT_NE(index, nullptr);
    idx_set_key_column(index, column(TID), 0, true);
    idx_set_key_column(index, column(CID), 1, false);
    index->uniqueness = IDX_KIND_NOT_UNIQUE;
    KeySource source;
    ASSERT_TRUE(keysrc_open_index(&source, index)) << err_current_number();
    std::vector<std::pair<int32_t, std::optional<int32_t>>> got;
    std::set<uint64_t> positions;
    std::map<uint64_t, std::pair<int32_t, std::optional<int32_t>>> at_position;
    while (NodeVector* row = keysrc_fetch(&source)) {
      ASSERT_EQ(row->count, 3u);
      ExprNode* cid = expr_vector_node(row, 1);
      got.emplace_back(int_of(expr_vector_node(row, 0)),
                       (cid->flags & EXPR_NULL) != 0 ? std::nullopt : std::optional<int32_t>(int_of(cid)));
      ExprNode* position = expr_vector_node(row, 2);
      ASSERT_EQ(position->flags & EXPR_NULL, 0u);
      EXPECT_TRUE(positions.insert(position->value.u64).second) << "a row position twice";
      at_position[position->value.u64] = got.back();
    }
    EXPECT_FALSE(err_pending()) << err_current_number();
    keysrc_close(&source);
    idx_free(index);
    ASSERT_EQ(got.size(), model.size());
    for (size_t i = 1; i < got.size(); ++i) {
      const auto& a = got[i - 1];
      const auto& b = got[i];
      ASSERT_LE(a.first, b.first) << "at " << i;
      // Within one tid, cid descends (NULL at one end, in one block).
      if (a.first == b.first && a.second && b.second) {
        EXPECT_GE(*a.second, *b.second) << "at " << i;
      }
    }
    std::vector<std::pair<int32_t, std::optional<int32_t>>> expected;
    for (const TRow& r : model) expected.emplace_back(r.tid, r.cid);
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<int32_t, std::optional<int32_t>>> seen = got;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    ASSERT_TRUE(keysrc_open_column(&source, column(K))) << err_current_number();
    // The same row's position in both sources: each k's position holds that row's keys.
    std::vector<int32_t> keys;
    while (NodeVector* row = keysrc_fetch(&source)) {
      keys.push_back(int_of(expr_vector_node(row, 0)));
      auto m = std::find_if(model.begin(), model.end(), [&](const TRow& r) { return r.k == keys.back(); });
      auto p = at_position.find(expr_vector_node(row, 1)->value.u64);
      ASSERT_TRUE(m != model.end() && p != at_position.end()) << keys.back();
      EXPECT_EQ(p->second, std::make_pair(m->tid, m->cid)) << "row " << keys.back();
    }
    keysrc_close(&source);
    std::vector<int32_t> model_keys;
    for (const TRow& r : model) model_keys.push_back(r.k);
    std::sort(model_keys.begin(), model_keys.end());
    EXPECT_EQ(keys, model_keys);
    drop_table();
  });
}

TEST(CursorPlanShapeTest, AccessChoicesFormATable) {
  auto make = [](BtreeIndex* ix, std::vector<std::pair<uint16_t, bool>> cols, bool unique) {
    ix->key_columns = static_cast<uint32_t>(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      ix->columns[i].row_column = cols[i].first;
      ix->columns[i].ascending = cols[i].second;
    }
    ix->unique = unique;
  };
  BtreeIndex a, ab, b_desc, u;
  make(&a, {{0, true}}, false);
  make(&ab, {{1, true}, {2, true}}, false);
  make(&b_desc, {{2, false}}, false);
  make(&u, {{3, true}}, true);
  BtreeIndex* all[] = {&a, &ab, &b_desc, &u};
  ExprNode value{};
  ExprNode other{};
  ExprNode null_node{};
  ExprNode lo{}, hi{};
  struct Case {
    const char* name;
    std::function<void(CursorPlanHolder*)> setup;
    BtreeIndex* index;
    uint32_t prefix;
    bool range_bound;
    bool backwards;
    bool sort;
    uint16_t keys_left;  // conditions the filter still tests (equalities and IS NULL)
  };
  const std::vector<Case> cases = {
      {"both columns bound, no filter", [&](CursorPlanHolder* h) { tcur_plan_key(h, 1, &value, 0); tcur_plan_key(h, 2, &other, 0); },
       &ab, 2, false, false, false, 0},
      {"a third condition only adds a filter", [&](CursorPlanHolder* h) { tcur_plan_key(h, 1, &value, 0); tcur_plan_key(h, 2, &other, 0); tcur_plan_key(h, 4, &value, 0); },
       &ab, 2, false, false, false, 1},
      {"descending ordering scans backwards", [&](CursorPlanHolder* h) { tcur_plan_order_by(h, 0, false); },
       &a, 0, false, true, false, 0},
      {"ordering descending on a descending index reads forward", [&](CursorPlanHolder* h) { tcur_plan_order_by(h, 2, false); },
       &b_desc, 0, false, false, false, 0},
      {"ordering no index leads with sorts", [&](CursorPlanHolder* h) { tcur_plan_order_by(h, 4, true); },
       nullptr, 0, false, false, true, 0},
      {"ordering past an equality-bound column", [&](CursorPlanHolder* h) { tcur_plan_key(h, 1, &value, 0); tcur_plan_order_by(h, 2, true); },
       &ab, 1, false, false, false, 0},
      {"ordering never passes over a range column", [&](CursorPlanHolder* h) { tcur_plan_range(h, 1, CMP_KIND_GE, &lo, CMP_KIND_LE, &hi); tcur_plan_order_by(h, 2, false); tcur_plan_order_by(h, 0, false); },
       &ab, 0, true, false, true, 0},
      {"a second equality on a column is ignored", [&](CursorPlanHolder* h) { tcur_plan_key(h, 0, &value, 0); tcur_plan_key(h, 0, &other, 0); },
       &a, 1, false, false, false, 0},
      {"IS NULL never bounds", [&](CursorPlanHolder* h) { tcur_plan_key(h, 0, h->null_node, 0); },
       nullptr, 0, false, false, false, 1},
      {"the case rule never bounds", [&](CursorPlanHolder* h) { tcur_plan_key(h, 0, &value, 1); },
       nullptr, 0, false, false, false, 1},
      {"a range after the equality prefix bounds the next column", [&](CursorPlanHolder* h) { tcur_plan_key(h, 1, &value, 0); tcur_plan_range(h, 2, CMP_KIND_GT, &lo, CMP_KIND_LE, &hi); },
       &ab, 1, true, false, false, 0},
      {"a range on a column not next is left to the filter", [&](CursorPlanHolder* h) { tcur_plan_key(h, 1, &value, 0); tcur_plan_range(h, 4, CMP_KIND_GT, &lo, CMP_KIND_LE, &hi); },
       &ab, 1, false, false, false, 0},
      {"a range on the first column bounds it alone", [&](CursorPlanHolder* h) { tcur_plan_range(h, 1, CMP_KIND_GE, &lo, CMP_KIND_LT, &hi); },
       &ab, 0, true, false, false, 0},
      {"a unique index is kept against an equal count", [&](CursorPlanHolder* h) { tcur_plan_key(h, 3, &value, 0); tcur_plan_key(h, 0, &other, 0); },
       &u, 1, false, false, false, 1},
      {"an explicit index without an ordering", [&](CursorPlanHolder* h) { tcur_plan_choose_index(h, &b_desc); tcur_plan_key(h, 1, &value, 0); },
       &b_desc, 0, false, false, false, 1},
      {"an explicit index is ignored after an ordering", [&](CursorPlanHolder* h) { tcur_plan_order_by(h, 0, true); EXPECT_FALSE(tcur_plan_choose_index(h, &b_desc)); },
       &a, 0, false, false, false, 0},
      {"an ordering is ignored after an explicit index", [&](CursorPlanHolder* h) { tcur_plan_choose_index(h, &b_desc); EXPECT_FALSE(tcur_plan_order_by(h, 0, true)); },
       &b_desc, 0, false, false, false, 0},
      {"no conditions: a table scan", [&](CursorPlanHolder*) {}, nullptr, 0, false, false, false, 0},
  };
  null_node.flags = EXPR_NULL | EXPR_EVALUATED | EXPR_CONSTANT;
  for (const Case& k : cases) {
    CursorPlanHolder h;
    tcur_plan_init(&h, 2);
    h.column_count = 5;
    h.null_node = &null_node;
    k.setup(&h);
    const CursorAccessChoice c = tcur_plan_choose(&h, all, 4);
    EXPECT_EQ(c.index, k.index) << k.name;
    EXPECT_EQ(c.equality_prefix, k.prefix) << k.name;
    EXPECT_EQ(c.range_bound, k.range_bound) << k.name;
    EXPECT_EQ(c.backwards, k.backwards) << k.name;
    EXPECT_EQ(c.sort, k.sort) << k.name;
    uint16_t left = 0;
    for (uint32_t col = 0; col < h.key_values.size(); ++col)
      if (h.key_values[col] != nullptr) {
        bool in_prefix = false;
        for (uint32_t p = 0; c.index != nullptr && p < c.equality_prefix; ++p) in_prefix |= c.index->columns[p].row_column == col;
        left += !in_prefix;
      }
    EXPECT_EQ(left, k.keys_left) << k.name;
    if (k.name == std::string("a second equality on a column is ignored")) {
      EXPECT_EQ(h.key_values[0], &value);
    }
  }
}

}  // namespace table_cursor_test

namespace table_cursor_probe {
using namespace table_cursor_test;

// Positioned changes through the statement driver on a row held without its row lock (the
// scan ran without a lock holder, so it attached none): the row may not be used, and the
// delete says so (error 363) instead of reporting success having deleted nothing; the
// update says the same. Nothing changes.
TEST_F(TableCursorTest, PositionedChangesOnARowHeldWithoutItsLockSayNotOnRow) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    ASSERT_EQ(insert(TRow{1, 1, 1, std::nullopt, 0}), 0u);
    ASSERT_EQ(insert(TRow{2, 1, 1, std::nullopt, 0}), 0u);
    const std::vector<TRow> before = all_rows();
    TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    ASSERT_EQ(tcur_fetch(c, 1), 1);
    c->instance()->flags |= TINST_VALUES_ASSIGNED;
    EXPECT_EQ(dml_delete_current_row(c->statement_context()), uint32_t{ERR_CURSOR_NOT_ON_ROW});
    EXPECT_TRUE(err_pending());
    err_clear();
    tcur_release(c);
    c = tcur_open_table(nullptr, table, 0, 0);
    tcur_plan_all_columns(c);
    ASSERT_EQ(tcur_fetch(c, 1), 1);
    tcur_set_int(c, W, 7);
    EXPECT_EQ(dml_update_current_row(c->statement_context()), uint32_t{ERR_CURSOR_NOT_ON_ROW});
    err_clear();
    tcur_release(c);
    EXPECT_EQ(all_rows(), before);
    drop_table();
  });
}
}  // namespace table_cursor_probe

namespace table_cursor_seam_test {
using namespace table_cursor_test;

// The folders below execution reach the planned cursor through the table-cursor seam: with
// it installed over the catalog's cursor, a read by id gives the table's rows in the asked
// order and a keyed delete removes the rows (table check clean), while the catalog's own
// members still answer through the catalog's cursor; without it the planned members answer
// "not available".
TEST_F(TableCursorTest, TheSeamReachesThePlannedCursorAndKeepsTheCatalogCursor) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (int32_t k = 1; k <= 9; ++k) ASSERT_EQ(insert(TRow{k, k % 3, k, std::nullopt, 0}), 0u);
    TableCursorServices* before = tcur_services();
    EXPECT_EQ(before->planned_open(o->db, table->id()), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    tcur_install_planned_services();
    TableCursorServices* s = tcur_services();
    TableCursor* c = s->planned_open(o->db, table->id());
    ASSERT_NE(c, nullptr) << err_current_number();
    s->planned_all_columns(c);
    s->planned_key(c, TID, 1);
    s->planned_order_by(c, K, false);
    std::vector<int32_t> ks;
    while (s->planned_fetch(c, 1) != 0) ks.push_back(int_of(s->planned_value(c, K)));
    EXPECT_EQ(ks, (std::vector<int32_t>{7, 4, 1}));
    s->planned_release(c);
    c = s->planned_open(o->db, table->id());
    s->planned_key(c, TID, 2);
    EXPECT_EQ(s->planned_delete_rows(c), 3u);
    s->planned_release(c);
    EXPECT_EQ(all_rows().size(), 6u);
    {
      CatalogCursor cat(o->db, SYSTAB_TABLES);
      ASSERT_TRUE(cat);
      CatalogRow row;
      CatalogRowId at;
      EXPECT_EQ(tcur_fetch_row(cat.get(), &row, &at), 1);
    }
    tcur_uninstall_planned_services();
    EXPECT_EQ(tcur_services(), before);
    drop_table();
  });
}
// Reads of the statistics tables (column statistics, disk cost models) go through the table
// cursor once execution is layered over the catalog's row access, and deliver the rows and
// row ids that the row access gives; writes stay with the row access (in the connection's
// transaction). Without the layer the same reads run on the row access.
class CountingCursors final : public TableCursorServices {
 public:
  explicit CountingCursors(TableCursorServices* lower) : lower(lower) {}
  TableCursorServices* lower;
  int opens = 0;
  int fetches = 0;
  int planned_reads = 0;     // dictionary reads opened on the table cursor
  int row_access_reads = 0;  // and on the row access
  CatalogRead* open_catalog(Database* db, uint32_t table) override {
    CatalogRead* c = lower->open_catalog(db, table);
    if (c != nullptr) ++(c->planned != nullptr ? planned_reads : row_access_reads);
    return c;
  }
  void key_value(CatalogRead* c, uint32_t column, int64_t v) override { lower->key_value(c, column, v); }
  int fetch_row(CatalogRead* c, CatalogRow* row, CatalogRowId* at) override { return lower->fetch_row(c, row, at); }
  int fetch_at(CatalogRead* c, CatalogRowId at, CatalogRow* row) override { return lower->fetch_at(c, at, row); }
  void close(CatalogRead* c) override { lower->close(c); }
  bool planned_available() override { return lower->planned_available(); }
  TableCursor* planned_open(Database* db, uint32_t table_id) override {
    ++opens;
    return lower->planned_open(db, table_id);
  }
  void planned_all_columns(TableCursor* c) override { lower->planned_all_columns(c); }
  void planned_key(TableCursor* c, uint32_t column, int64_t v) override { lower->planned_key(c, column, v); }
  int planned_fetch(TableCursor* c, int direction) override {
    const int at = lower->planned_fetch(c, direction);
    fetches += at != 0 ? 1 : 0;
    return at;
  }
  ExprNode* planned_value(TableCursor* c, uint32_t column) override { return lower->planned_value(c, column); }
  int planned_row_id(TableCursor* c, CatalogRowId* at) override { return lower->planned_row_id(c, at); }
  void planned_release(TableCursor* c) override { lower->planned_release(c); }
};

struct ReadRow {
  std::vector<std::pair<bool, int64_t>> numbers;
  std::vector<std::string> texts;
  CatalogRowId at;
  bool operator==(const ReadRow&) const = default;
};

std::vector<ReadRow> read_rows(Database* db, uint32_t table, int key_column, int64_t key) {
  std::vector<ReadRow> out;
  CatalogRowCursor c(db, table, false);
  EXPECT_TRUE(c.usable()) << err_current_number();
  if (!c.usable() || (key_column >= 0 && !c.key(static_cast<uint32_t>(key_column), key))) return out;
  int at;
  while ((at = c.fetch()) == 1) {
    CatalogRow row;
    c.row(&row);
    ReadRow r;
    for (uint32_t i = 0; i < row.count; ++i) {
      uint32_t length = 0;
      const char* text = row.text(i, &length);
      r.numbers.emplace_back(row.is_null(i), row.is_null(i) || text != nullptr ? 0 : row.number(i));
      r.texts.emplace_back(text != nullptr ? std::string(text, length) : std::string());
    }
    r.at = c.row_id();
    out.push_back(r);
  }
  EXPECT_EQ(at, 0) << err_current_number();
  return out;
}

TEST_F(TableCursorTest, StatisticsTablesAreReadThroughTheTableCursor) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    for (uint32_t column = 1; column <= 5; ++column) {
      CatalogRowCursor w(o->db, SYSTAB_COLUMN_STATS, true);
      ASSERT_TRUE(w.usable()) << err_current_number();
      w.set_number(0, table->id());
      w.set_number(1, column);
      w.set_number(2, 1);
      w.set_number(3, int64_t{1} << 40 | column);
      w.set_number(4, 0x3f000000 + column);
      w.set_number(5, 20);
      w.set_number(6, column % 3);
      const std::string steps(column * 300, static_cast<char>('a' + column));  // long: beyond a page for 5
      w.set_text(7, steps.data(), static_cast<uint32_t>(steps.size()));
      w.set_text(8, "", 0);
      ASSERT_TRUE(w.write(true, table->id())) << err_current_number();
    }
    for (uint32_t file = 0; file < 3; ++file) {
      CatalogRowCursor w(o->db, SYSTAB_DISK_COST_MODEL, true);
      ASSERT_TRUE(w.usable());
      w.set_number(0, 1);
      w.set_number(1, file);
      w.set_number(2, 1);
      w.set_text(3, "0123456789", 10);
      ASSERT_TRUE(w.write(true, file)) << err_current_number();
    }
    struct Read {
      uint32_t table;
      int key_column;
      int64_t key;
      size_t rows;
    };
    const Read reads[] = {{SYSTAB_COLUMN_STATS, -1, 0, 5},
                          {SYSTAB_COLUMN_STATS, 1, 4, 1},
                          {SYSTAB_COLUMN_STATS, 0, table->id(), 5},
                          {SYSTAB_COLUMN_STATS, 1, 9, 0},
                          {SYSTAB_DISK_COST_MODEL, -1, 0, 3},
                          {SYSTAB_DISK_COST_MODEL, 1, 2, 1}};
    std::vector<std::vector<ReadRow>> by_row_access;
    for (const Read& r : reads) {
      by_row_access.push_back(read_rows(o->db, r.table, r.key_column, r.key));
      EXPECT_EQ(by_row_access.back().size(), r.rows) << r.table << " " << r.key_column;
    }
    tcur_install_planned_services();
    CountingCursors counting(tcur_services());
    tcur_set_services(&counting);
    for (size_t i = 0; i < std::size(reads); ++i) {
      const Read& r = reads[i];
      const int opens = counting.opens;
      const int fetches = counting.fetches;
      EXPECT_EQ(read_rows(o->db, r.table, r.key_column, r.key), by_row_access[i]) << r.table << " " << r.key_column;
      EXPECT_EQ(counting.opens, opens + 1);
      EXPECT_EQ(counting.fetches, fetches + static_cast<int>(r.rows));
    }
    EXPECT_FALSE(err_pending()) << err_current_number();
    // A write is not a read: it stays with the row access; the table cursor's next read
    // sees it (the same transaction).
    {
      const int opens = counting.opens;
      CatalogRowCursor w(o->db, SYSTAB_COLUMN_STATS, true);
      ASSERT_TRUE(w.key(1, 2));
      ASSERT_EQ(w.fetch(), 1);
      ASSERT_TRUE(w.remove_current(table->id())) << err_current_number();
      EXPECT_EQ(counting.opens, opens);
    }
    std::vector<ReadRow> left = by_row_access[0];
    left.erase(left.begin() + 1);
    EXPECT_EQ(read_rows(o->db, SYSTAB_COLUMN_STATS, -1, 0), left);
    tcur_set_services(counting.lower);
    tcur_uninstall_planned_services();
    drop_table();
  });
}

// The dictionary's reads (CatalogCursor and tcur_open_catalog) run on the table cursor once
// the database is open and past its loading, and give the rows and row ids the row access
// gives; while the database counts as opening (or its system tables are being loaded) they
// stay on the row access.
std::vector<ReadRow> dictionary_rows(Database* db, uint32_t table, const std::vector<std::pair<uint32_t, int64_t>>& keys) {
  std::vector<ReadRow> out;
  CatalogCursor c(db, table);
  EXPECT_TRUE(c) << err_current_number();
  if (!c) return out;
  for (auto [column, value] : keys) tcur_key_value(c.get(), column, value);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(c.get(), &row, &at) == 1) {
    ReadRow r;
    for (uint32_t i = 0; i < row.count; ++i) {
      uint32_t length = 0;
      const char* text = row.text(i, &length);
      r.numbers.emplace_back(row.is_null(i), row.is_null(i) || text != nullptr ? 0 : row.number(i));
      r.texts.emplace_back(text != nullptr ? std::string(text, length) : std::string());
    }
    r.at = at;
    // A read by row id gives the same row.
    CatalogRow again;
    EXPECT_EQ(tcur_fetch_at(c.get(), at, &again), 1);
    EXPECT_EQ(again.count, row.count);
    out.push_back(r);
  }
  EXPECT_FALSE(err_pending()) << err_current_number();
  // The order of the rows is the access path's; the set is the contract.
  std::sort(out.begin(), out.end(), [](const ReadRow& a, const ReadRow& b) {
    return a.at.page != b.at.page ? a.at.page < b.at.page : a.at.slot < b.at.slot;
  });
  return out;
}

TEST_F(TableCursorTest, DictionaryReadsRunOnTheTableCursorOnceTheDatabaseIsOpen) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    const int64_t id = table->id();
    struct Read {
      uint32_t table;
      std::vector<std::pair<uint32_t, int64_t>> keys;
      bool some;  // rows are expected
    };
    const std::vector<Read> reads = {{SYSTAB_TABLES, {}, true},
                                     {SYSTAB_TABLES, {{0, id}}, true},
                                     {SYSTAB_TABLES, {{0, 999999}}, false},
                                     {SYSTAB_COLUMNS, {{0, id}}, true},
                                     {SYSTAB_COLUMNS, {{0, id}, {1, 2}}, true},
                                     {SYSTAB_COLUMNS, {{1, 1}}, true},
                                     {SYSTAB_INDEXES, {{0, id}}, false},
                                     {SYSTAB_INDEXES, {}, false},
                                     {SYSTAB_USERS, {}, false},
                                     {SYSTAB_USERS, {{0, 1}}, false}};
    std::vector<std::vector<ReadRow>> by_row_access;
    for (const Read& r : reads) {
      by_row_access.push_back(dictionary_rows(o->db, r.table, r.keys));
      if (r.some) {
        EXPECT_FALSE(by_row_access.back().empty()) << r.table << " keys " << r.keys.size();
      }
    }
    tcur_install_planned_services();
    CountingCursors counting(tcur_services());
    tcur_set_services(&counting);
    // The fixture opens the file without the database open that marks it open and recovered.
    DbDictionary* d = db_dictionary(o->db);
    EXPECT_FALSE(cat_dictionary_reads_planned(o->db));
    d->runtime_flags.fetch_or(DB_RUN_DICTIONARY_OPEN);
    ASSERT_TRUE(cat_dictionary_reads_planned(o->db));
    for (size_t i = 0; i < reads.size(); ++i) {
      const int planned = counting.planned_reads;
      EXPECT_EQ(dictionary_rows(o->db, reads[i].table, reads[i].keys), by_row_access[i])
          << reads[i].table << " keys " << reads[i].keys.size();
      EXPECT_GE(counting.planned_reads, planned + 1);
    }
    // A definition loaded again from its rows reads them through the table cursor.
    {
      const int planned = counting.planned_reads;
      const int below = counting.row_access_reads;
      uint32_t status = 0;
      TableDef* again = cat_table_load(o->db, table->id(), &status);
      ASSERT_NE(again, nullptr) << status;
      again->release();
      EXPECT_GE(counting.planned_reads, planned);
      EXPECT_EQ(counting.row_access_reads, below);
    }
    // While the database counts as opening or its system tables are being loaded, the
    // reads stay on the row access.
    for (const uint32_t flag : {DB_RUN_DICTIONARY_OPEN, DB_RUN_LOADING_SYSTEM}) {
      const bool set = flag == DB_RUN_LOADING_SYSTEM;
      if (set) {
        d->runtime_flags.fetch_or(flag);
      } else {
        d->runtime_flags.fetch_and(~flag);
      }
      EXPECT_FALSE(cat_dictionary_reads_planned(o->db));
      const int planned = counting.planned_reads;
      const int below = counting.row_access_reads;
      EXPECT_EQ(dictionary_rows(o->db, SYSTAB_COLUMNS, {{0, id}}), by_row_access[3]);
      EXPECT_EQ(counting.planned_reads, planned);
      EXPECT_EQ(counting.row_access_reads, below + 1);
      if (set) {
        d->runtime_flags.fetch_and(~flag);
      } else {
        d->runtime_flags.fetch_or(flag);
      }
    }
    EXPECT_TRUE(cat_dictionary_reads_planned(o->db));
    d->runtime_flags.fetch_and(~DB_RUN_DICTIONARY_OPEN);
    tcur_set_services(counting.lower);
    tcur_uninstall_planned_services();
    drop_table();
  });
}
}  // namespace table_cursor_seam_test

namespace table_cursor_plan_test {
using namespace table_cursor_test;

// The built plans, from the top: a user table always gets the row-lock step; the filter
// appears only for what the index does not bound; a sort only when no index gives the
// ordering; the limit on top.
TEST_F(TableCursorTest, BuiltPlansHaveTheExpectedShape) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    ASSERT_EQ(insert(TRow{1, 1, 1, std::nullopt, 0}), 0u);
    struct Shape {
      const char* name;
      std::function<void(TableCursor*)> setup;
      std::vector<int> kinds;
    };
    const int64_t lo = 0, hi = 3;
    const std::vector<Shape> shapes = {
        {"nothing asked", [](TableCursor*) {}, {PLAN_KIND_ROW_LOCK, PLAN_KIND_TABLE_SCAN}},
        {"both index columns bound", [&](TableCursor* c) { tcur_key_int(c, TID, 1); tcur_key_int(c, CID, 1); },
         {PLAN_KIND_ROW_LOCK, PLAN_KIND_INDEX_SCAN}},
        {"an unindexed condition adds a filter",
         [&](TableCursor* c) { tcur_key_int(c, TID, 1); tcur_key_int(c, W, 0); },
         {PLAN_KIND_ROW_LOCK, PLAN_KIND_FILTER, PLAN_KIND_INDEX_SCAN}},
        {"a range is also tested by the filter",
         [&](TableCursor* c) { tcur_key_int(c, TID, 1); tcur_key_range(c, CID, CMP_KIND_GE, &lo, CMP_KIND_LE, &hi); },
         {PLAN_KIND_ROW_LOCK, PLAN_KIND_FILTER, PLAN_KIND_INDEX_SCAN}},
        {"descending order by k reads its index backwards", [&](TableCursor* c) { tcur_plan_order_by_column(c, K, false); },
         {PLAN_KIND_ROW_LOCK, PLAN_KIND_INDEX_SCAN}},
        {"order by an unindexed column sorts, limit on top",
         [&](TableCursor* c) { tcur_plan_order_by_column(c, W, true); tcur_set_row_limit(c, 2); },
         {PLAN_KIND_LIMIT, PLAN_KIND_SORT, PLAN_KIND_ROW_LOCK, PLAN_KIND_TABLE_SCAN}},
        {"IS NULL filters a table scan", [&](TableCursor* c) { tcur_key_null(c, CID); },
         {PLAN_KIND_ROW_LOCK, PLAN_KIND_FILTER, PLAN_KIND_TABLE_SCAN}},
    };
    for (const Shape& sh : shapes) {
      TableCursor* c = tcur_open_table(nullptr, table, 0, 0);
      tcur_plan_all_columns(c);
      sh.setup(c);
      ASSERT_TRUE(tcur_prepare(c)) << sh.name << ": " << err_current_number();
      std::vector<int> kinds;
      for (PlanIterator* n = c->plan()->input(); n != nullptr; n = n->child_count() > 0 ? n->child(0) : nullptr)
        kinds.push_back(n->kind());
      EXPECT_EQ(kinds, sh.kinds) << sh.name;
      if (sh.name == std::string("descending order by k reads its index backwards")) {
        EXPECT_TRUE(c->plan_holder()->choice.backwards);
      }
      tcur_release(c);
    }
    drop_table();
  });
}
}  // namespace table_cursor_plan_test

namespace table_cursor_system_test {
using namespace table_cursor_test;

// A system table read through the planned cursor gives the rows the catalog's own cursor
// gives, with no row-lock step in its plan.
TEST_F(TableCursorTest, ASystemTableReadsLikeTheCatalogCursorWithoutRowLocks) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    size_t want = 0;
    {
      CatalogCursor cat(o->db, SYSTAB_COLUMNS);
      ASSERT_TRUE(cat);
      CatalogRow row;
      CatalogRowId at;
      while (tcur_fetch_row(cat.get(), &row, &at) != 0) ++want;
    }
    TableCursor* c = tcur_open_system_table_id(nullptr, SYSTAB_COLUMNS, 0, 0);
    ASSERT_NE(c, nullptr) << err_current_number();
    tcur_plan_all_columns(c);
    size_t n = 0;
    while (tcur_fetch(c, 1) != 0) ++n;
    EXPECT_FALSE(err_pending()) << err_current_number() << " " << err_current_state()->args;
    EXPECT_EQ(n, want);
    for (PlanIterator* p = c->plan()->input(); p != nullptr; p = p->child_count() > 0 ? p->child(0) : nullptr)
      EXPECT_NE(p->kind(), PLAN_KIND_ROW_LOCK);
    tcur_release(c);
    EXPECT_EQ(tcur_open_system_table_id(nullptr, 250, 0, 0), nullptr);
    err_clear();
    drop_table();
  });
}

// A system-table cursor reads column numbers through its definition's column map. In a
// database whose format lacks a column, that number takes no condition, delivers nothing
// and assigns nothing, while every other number still reaches its own column.
TEST_F(TableCursorTest, AColumnAnOlderFormatLacksDeliversAndAssignsNothing) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    const uint32_t table_id = table->id();
    const uint32_t caps = db_dictionary(o->db)->capabilities;
    const int name_at = systab_column_position(SYSTAB_COLUMNS, "column_name", caps);
    const int table_at = systab_column_position(SYSTAB_COLUMNS, "table_id", caps);
    ASSERT_GE(name_at, 0);
    ASSERT_GE(table_at, 0);
    uint32_t status = 0;
    TableDef* def = cat_table_load(o->db, SYSTAB_COLUMNS, &status);
    ASSERT_NE(def, nullptr);
    uint32_t count = 0;
    ASSERT_NE(cat_column_map(def, &count), nullptr);
    ASSERT_GT(count, static_cast<uint32_t>(name_at));
    for (const bool lacking : {false, true}) {
      SCOPED_TRACE(lacking ? "format without the column" : "every column");
      // The map as a database of a format without the name column would have it.
      if (lacking) def->column_map[name_at] = nullptr;
      TableCursor* c = tcur_open_system_table_id(nullptr, SYSTAB_COLUMNS, 0, 0);
      ASSERT_NE(c, nullptr);
      tcur_plan_column(c, static_cast<uint32_t>(table_at));
      EXPECT_EQ(tcur_plan_column(c, static_cast<uint32_t>(name_at)) == nullptr, lacking);
      tcur_key_int(c, static_cast<uint32_t>(table_at), static_cast<int32_t>(table_id));
      tcur_key_text(c, static_cast<uint32_t>(name_at), "k", 0);  // ignored when lacking
      size_t n = 0;
      while (tcur_fetch(c, 1) != 0) {
        ++n;
        ExprNode* id = tcur_row_value(c, static_cast<uint32_t>(table_at));
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(int_of(id), static_cast<int32_t>(table_id));
        EXPECT_EQ(tcur_row_value(c, static_cast<uint32_t>(name_at)) == nullptr, lacking);
      }
      EXPECT_EQ(n, lacking ? 5u : 1u) << "the name condition holds only where the column exists";
      tcur_set_text(c, static_cast<uint32_t>(name_at), "other");
      EXPECT_EQ(tcur_assigned_value(c, static_cast<uint32_t>(name_at)) == nullptr, lacking);
      EXPECT_FALSE(err_pending()) << err_current_number() << " " << err_current_state()->args;
      tcur_release(c);
    }
    ASSERT_TRUE(cat_fill_column_map(def, SYSTAB_COLUMNS));
    EXPECT_NE(def->column_map[name_at], nullptr);
    def->release();
    drop_table();
  });
}

// The synchronisation rows of table 49 (made, as the database's definitions make it, as a
// table of user 0 under its fixed name) through the catalog's helpers over the planned
// cursor: a new row's values; each keyword of cat_sync_setting on the row of its key (and
// second key); an unknown keyword, a missing row and an old format change nothing; a table
// whose column set has a published entry may not change freely, except in an old format and
// while the database starts.
TEST_F(TableCursorTest, SynchronisationRowsFollowTheirKeywordsAndFormats) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    DbDictionary* d = o->dict();
    const uint16_t format = d->format_version;
    d->format_version = 41;
    tcur_install_planned_services();
    TableCursorServices* s = tcur_services();
    // No table 49 yet: nothing to change, every table free.
    EXPECT_EQ(cat_sync_setting(o->db, 12, nullptr, "sent_position", "1"), 0);
    EXPECT_EQ(cat_table_sync_free(o->db, table->id()), 1);
    EXPECT_FALSE(err_pending()) << err_current_number();

    // Its texts: the kind, the positions, the second key and the state texts.
    auto is_text = [](uint32_t n) { return n == 1 || (n >= 3 && n <= 6) || n == 8 || n == 9 || n == 13 || n == 14; };
    CatalogRow row = new_table_row(d, "SYSTAB_COLUMN_SET_TARGETS", 0);
    uint32_t id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &row, false, &id), uint32_t{ERR_SUCCESS});
    ASSERT_EQ(id, SYSTAB_COLUMN_SET_TARGETS);
    CatalogRowId at;
    for (uint32_t n = 0; n < 17; ++n) {
      const bool text = is_text(n);
      const std::string name = "c" + std::to_string(n);
      ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS,
                                      column_row(d, id, n + 1, name.c_str(), text ? TYPE_VARCHAR : TYPE_INT,
                                                 text ? 40 : 4, n != 0, n == 0),
                                      true),
                1);
    }
    cat_unload_table_by_id(o->db, id);
    uint32_t status = 0;
    TableDef* sync = cat_table_load(o->db, id, &status);
    ASSERT_NE(sync, nullptr) << status;
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(sync, &binding));
    o->directory.add(&binding.ref);
    // The table's column set 12 and another table's set 13 (SYSTAB_COLUMN_SETS: set, table).
    for (auto [set, table_id] : {std::pair<int64_t, int64_t>{12, table->id()}, {13, 5000}}) {
      CatalogRow set_row;
      set_row.set_number(0, set);
      set_row.set_number(1, table_id);
      ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMN_SETS, set_row, true), 1);
    }
    // Two entries: 1 published for set 12 (second key "a"), 2 of another kind for set 13.
    struct Entry {
      int32_t id;
      const char* kind;
      int32_t set;
      const char* key;
    };
    for (const Entry& e : {Entry{1, CAT_SYNC_KIND_PUBLISHED, 12, "a"}, Entry{2, "private", 13, "b"}}) {
      TableCursor* c = s->planned_open(o->db, id);
      ASSERT_NE(c, nullptr);
      s->planned_set_int(c, SYNC_COL_ID, e.id);
      s->planned_set_text(c, SYNC_COL_KIND, e.kind);
      s->planned_set_int(c, SYNC_COL_ENTRY, e.set);
      s->planned_set_text(c, SYNC_COL_KEY_TEXT, e.key);
      s->planned_set_text(c, SYNC_COL_SENT, "0");
      cat_init_sync_row(o->db, c);
      EXPECT_EQ(s->planned_insert(c), 0u) << err_current_number();
      s->planned_release(c);
    }
    ASSERT_FALSE(err_pending()) << err_current_number() << " " << err_current_state()->args;
    char now[CAT_SYNC_POSITION_DIGITS + 1] = "";
    const bool logged = cat_sync_position_text(o->db, now, sizeof now);
    // The row of an entry: column values as texts ("NULL" for none).
    auto read = [&](int32_t entry) {
      std::vector<std::string> cells;
      TableCursor* c = s->planned_open(o->db, id);
      s->planned_all_columns(c);
      s->planned_key(c, SYNC_COL_ENTRY, entry);
      if (s->planned_fetch(c, 1) != 0) {
        for (uint32_t n = 0; n < 17; ++n) {
          ExprNode* v = s->planned_value(c, n);
          if (v == nullptr || (v->flags & EXPR_NULL) != 0) cells.push_back("NULL");
          else if (is_text(n))
            cells.push_back(text_of(v));
          else cells.push_back(std::to_string(int_of(v)));
        }
      }
      s->planned_release(c);
      return cells;
    };
    std::vector<std::string> fresh = read(12);
    ASSERT_EQ(fresh.size(), 17u);
    for (uint32_t n : SYNC_COL_COUNTERS) EXPECT_EQ(fresh[n], "0") << n;
    for (uint32_t n : SYNC_COL_STATE_TEXTS) EXPECT_EQ(fresh[n], CAT_SYNC_STATE_NEW) << n;
    for (uint32_t n : SYNC_COL_NULLS) EXPECT_EQ(fresh[n], "NULL") << n;
    for (uint32_t n : {SYNC_COL_CONFIRMED, SYNC_COL_RESEND}) {
      EXPECT_EQ(fresh[n], logged ? std::string(now) : std::string("NULL")) << n;
      if (logged) {
        EXPECT_EQ(fresh[n].size(), size_t{CAT_SYNC_POSITION_DIGITS});
      }
    }

    struct Case {
      const char* what;
      int64_t key;
      const char* key_text;
      const char* keyword;
      const char* value;
      int answer;
      uint32_t column;  // the column that changed (-1: none)
      std::string text;
    };
    const std::vector<Case> cases = {
        {"sent position", 12, nullptr, "sent_position", "00042", 1, SYNC_COL_SENT, "00042"},
        {"keyword in capitals", 12, nullptr, "SENT_POSITION", "00043", 1, SYNC_COL_SENT, "00043"},
        {"confirmed position by both keys", 12, "a", "confirmed_position", "00007", 1, SYNC_COL_CONFIRMED, "00007"},
        {"a second key no row has", 12, "z", "confirmed_position", "00008", 0, UINT32_MAX, ""},
        {"a key no row has", 99, nullptr, "sent_position", "00009", 0, UINT32_MAX, ""},
        {"an unknown keyword", 12, nullptr, "resend_everything", "00010", 0, UINT32_MAX, ""},
        {"no keyword", 12, nullptr, nullptr, "00011", 0, UINT32_MAX, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<std::string> before = read(12);
      EXPECT_EQ(cat_sync_setting(o->db, c.key, c.key_text, c.keyword, c.value), c.answer);
      EXPECT_FALSE(err_pending()) << err_current_number();
      std::vector<std::string> want = before;
      if (c.column != UINT32_MAX) want[c.column] = c.text;
      EXPECT_EQ(read(12), want);
    }
    EXPECT_EQ(read(13)[SYNC_COL_SENT], "0") << "the other entry's row is untouched";
    // The log's durable position, and the log writer's settings (none yet).
    EXPECT_EQ(cat_sync_setting(o->db, 13, "b", "sent_position_now", nullptr), logged ? 1 : -1);
    if (logged) {
      EXPECT_EQ(read(13)[SYNC_COL_SENT], std::string(now));
    }
    err_clear();
    EXPECT_EQ(cat_sync_setting(o->db, 13, nullptr, "log_setting", "1"), -1);
    EXPECT_TRUE(err_pending());
    err_clear();

    // Tables: t's set 12 has a published entry; set 13's entry is of another kind; a table
    // without sets is free.
    const uint32_t state = o->db->state.exchange(DBSTATE_RUNNING);
    EXPECT_EQ(cat_table_sync_free(o->db, table->id()), 0);
    EXPECT_EQ(cat_table_sync_free(o->db, 5000), 1);
    EXPECT_EQ(cat_table_sync_free(o->db, 5001), 1);
    o->db->state.store(DBSTATE_OPENING);
    EXPECT_EQ(cat_table_sync_free(o->db, table->id()), 1) << "while the database starts";
    o->db->state.store(DBSTATE_RUNNING);
    // Old formats keep no such rows: nothing restricted, nothing changed.
    for (uint16_t old : {uint16_t{40}, uint16_t{1003}}) {
      d->format_version = old;
      EXPECT_EQ(cat_table_sync_free(o->db, table->id()), 1) << old;
      EXPECT_EQ(cat_sync_setting(o->db, 12, nullptr, "sent_position", "00099"), 0) << old;
      d->format_version = 41;
      EXPECT_EQ(read(12)[SYNC_COL_SENT], "00043") << old;
    }
    o->db->state.store(state);
    EXPECT_FALSE(err_pending()) << err_current_number();
    tcur_uninstall_planned_services();
    o->directory.remove(static_cast<int32_t>(id));
    sync->release();
    d->format_version = format;
    drop_table();
  });
}

// A cursor kept in a slot for repeated catalog scans: the first use opens it on the system
// table, later uses reset the same cursor, which then delivers the whole table again with
// its row limit, system-table flag and open words kept; a table without a definition leaves
// the slot empty.
TEST_F(TableCursorTest, ACursorKeptInASlotIsOpenedOnceAndResetOnEveryLaterUse) {
  in_new_catalog([&](OpenDb* o) {
    make_table(o);
    if (HasFatalFailure()) return;
    size_t all = 0;
    {
      TableCursor* c = tcur_open_system_table_id(nullptr, SYSTAB_COLUMNS, 0, 0);
      ASSERT_NE(c, nullptr);
      while (tcur_fetch(c, 1) != 0) ++all;
      tcur_release(c);
    }
    ASSERT_GT(all, 5u);
    const uint32_t table_id = table->id();

    TableCursor* slot = nullptr;
    TableCursor* c = tcur_reuse(&slot, nullptr, SYSTAB_COLUMNS, 7, 4);
    ASSERT_NE(c, nullptr) << err_current_number();
    EXPECT_EQ(slot, c);
    EXPECT_NE(c->flags() & TCUR_FLAG_SYSTEM_TABLE, 0u);
    tcur_plan_all_columns(c);
    tcur_key_int(c, 0, static_cast<int32_t>(table_id));  // the columns of t only
    size_t n = 0;
    while (tcur_fetch(c, 1) != 0) {
      ++n;
      ExprNode* v = tcur_row_value(c, 0);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(int_of(v), static_cast<int32_t>(table_id));
    }
    EXPECT_EQ(n, 5u);

    for (uint32_t round = 0; round < 3; ++round) {
      tcur_set_row_limit(slot, round == 0 ? 2 : 0);
      TableCursor* again = tcur_reuse(&slot, nullptr, SYSTAB_COLUMNS, 0, 0);
      ASSERT_EQ(again, c) << "round " << round;
      EXPECT_NE(again->flags() & TCUR_FLAG_SYSTEM_TABLE, 0u);
      EXPECT_EQ(again->reopen_word(), 7u);
      EXPECT_EQ(again->open_word(), 4u);
      EXPECT_NE(again->flags() & TCUR_FLAG_PLAN_UNBUILT, 0u);
      tcur_plan_all_columns(again);
      n = 0;
      while (tcur_fetch(again, 1) != 0) ++n;
      EXPECT_FALSE(err_pending()) << err_current_number();
      EXPECT_EQ(n, round == 0 ? 2u : all) << "round " << round;  // the condition went, the limit stayed
    }
    tcur_release(slot);

    TableCursor* none = nullptr;
    EXPECT_EQ(tcur_reuse(&none, nullptr, 250, 0, 0), nullptr);
    EXPECT_EQ(none, nullptr);
    err_clear();
    drop_table();
  });
}
}  // namespace table_cursor_system_test
