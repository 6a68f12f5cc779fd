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
#include <random>
#include <set>

#include "catalog/database_flags.h"
#include "common/scale_test_support.h"
#include "exec/table_cursor.h"
#include "exec/table_scan_iterator.h"
#include "exec/filter_iterators.h"
#include "exec/sort_iterator.h"
#include "exec/limit_iterator.h"
#include "exec/memory_monitor.h"
#include "exec/statement_plan.h"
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

  static TRow row_of(ExecTableCursor* c) {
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
    ExecTableCursor* c = tcur_open_table(nullptr, table, 0, 0);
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
    ExecTableCursor* c = tcur_open_table(nullptr, table, 0, 0);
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
      ExecTableCursor* c = tcur_open_table(nullptr, table, 0, 4);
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
    ExecTableCursor* c = tcur_open_table(nullptr, table, 0, 0);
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

// The plan shapes of the access choice, as a table (the holder alone, no storage).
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
