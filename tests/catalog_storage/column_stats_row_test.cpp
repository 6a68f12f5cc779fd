// Column histograms in SYSTAB_COLUMN_STATS on a real database file: a statistics scan of a
// stored table builds and saves them, a reopen loads every field back equal, a stored row
// with step count 0 loads as one step of no NULLs, and a delete takes the row away.
#include "catalog_open_test_support.h"

#include <cstring>
#include <vector>

#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "optimizer/column_stats.h"
#include "optimizer/histogram_builder.h"
#include "txn/txn_end.h"

namespace column_stats_row_test {

using namespace catalog_open_support;
using ColumnStatsRowTest = CatalogFileTest;

void add_keys(TableDef* t, CatConn* c, const std::vector<int32_t>& keys) {
  StoredTableBinding binding;
  ASSERT_TRUE(cat_bind_stored_table(t, &binding));
  for (int32_t k : keys) {
    TableRowAccess cur(&binding.ref, &c->undo, &c->txn);
    ExprNode* node = cur.new_value(0);
    tcur_clear_node(node);
    node->type.descriptor->set_int(node, k);
    ASSERT_EQ(cur.insert(), uint32_t{STAB_OK});
  }
}

struct Snapshot {
  uint32_t format = 0;
  uint16_t steps = 0;
  double density = 0.0;
  Timestamp64 stamp{};
  std::vector<double> boundaries;
  std::vector<int32_t> keys;
  std::vector<uint8_t> kinds;
  std::vector<float> frequencies;
};

Snapshot snapshot(ColumnHistogram* h) {
  Snapshot s;
  s.format = h->format;
  s.steps = h->step_count;
  s.density = h->density;
  s.stamp = h->stamp;
  s.frequencies.assign(h->frequencies, h->frequencies + h->step_count);
  if (auto* r = dynamic_cast<RangeHistogram*>(h)) s.boundaries.assign(r->boundaries, r->boundaries + h->step_count);
  if (auto* k = dynamic_cast<KeyedHistogram*>(h)) {
    s.keys.assign(k->keys, k->keys + h->step_count);
    for (uint32_t i = 0; i < h->step_count; ++i) s.kinds.push_back(k->kinds[i] & 0x7F);
  }
  return s;
}

void expect_equal(const Snapshot& a, const Snapshot& b, const char* what) {
  EXPECT_EQ(a.format, b.format) << what;
  EXPECT_EQ(a.steps, b.steps) << what;
  EXPECT_EQ(static_cast<float>(a.density), static_cast<float>(b.density)) << what;
  EXPECT_EQ(a.stamp.minutes, b.stamp.minutes) << what;
  EXPECT_EQ(a.stamp.microseconds, b.stamp.microseconds) << what;
  EXPECT_EQ(a.boundaries, b.boundaries) << what;
  EXPECT_EQ(a.keys, b.keys) << what;
  EXPECT_EQ(a.kinds, b.kinds) << what;
  EXPECT_EQ(a.frequencies, b.frequencies) << what;
}

int count_rows(Database* db, uint32_t table, uint32_t column) {
  CatalogRowCursor c(db, SYSTAB_COLUMN_STATS, false);
  if (!c.usable() || !c.key(HIST_COL_TABLE, table) || !c.key(HIST_COL_COLUMN, column)) return -1;
  int n = 0;
  while (c.fetch() == 1) ++n;
  return n;
}

TEST_F(ColumnStatsRowTest, ScannedHistogramsAreSavedAndLoadBackEqualAfterAReopen) {
  write_new_file(0);
  start_cache(512);
  uint32_t id = 0;
  Snapshot range_saved;
  Snapshot keyed_saved;
  std::vector<int32_t> keys;
  for (int32_t i = 0; i < 3000; ++i) keys.push_back(i % 5 == 0 ? 42 : (i * 7919) % 1000);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    id = create_table(o->db, "measured", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    add_keys(t, o->a.get(), keys);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    ColumnDef* k = cat_table_column_by_number(t, 1);
    ColumnDef* note = cat_table_column_by_number(t, 2);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(note, nullptr);
    ColumnDef* listed[2] = {k, note};
    ASSERT_EQ(stats_build_table_histograms(t, listed, 2, 20, 0), 2) << err_current_number();
    EXPECT_FALSE(err_pending()) << err_current_number();
    ASSERT_NE(dynamic_cast<RangeHistogram*>(k->stats.histogram), nullptr);
    ASSERT_NE(dynamic_cast<KeyedHistogram*>(note->stats.histogram), nullptr);
    // Saved at once (the built-in link): one row each, the change flag cleared.
    EXPECT_EQ(count_rows(o->db, id, 1), 1);
    EXPECT_EQ(count_rows(o->db, id, 2), 1);
    EXPECT_EQ(k->stats.flags & COLSTATS_CHANGED, 0u);
    EXPECT_NE(k->stats.histogram->stored_row.slot, HIST_NO_ROW_SLOT);
    // The value 42 holds a fifth of the rows: a singleton.
    SelEstimate e{-1.0, 0, 0, 0, 0};
    hist_estimate_comparison(k->stats.histogram, CMP_KIND_EQ, hist_value(42.0, 1.0), &e);
    EXPECT_NEAR(e.selectivity, 0.2 + 1.0 / 1000.0 * 0.8, 0.002);
    // NULLs only in the text column.
    EXPECT_FLOAT_EQ(note->stats.histogram->frequencies[0], 1.0f);
    // A change and a second save update the same row.
    RangeHistogram* h = static_cast<RangeHistogram*>(k->stats.histogram);
    h->density = 0.0125;
    h->frequencies[1] += 0.001f;
    k->stats.flags |= COLSTATS_CHANGED;
    ASSERT_TRUE(col_stats_save(k));
    EXPECT_EQ(count_rows(o->db, id, 1), 1);
    range_saved = snapshot(h);
    keyed_saved = snapshot(note->stats.histogram);
    EXPECT_EQ(range_saved.format, HIST_FORMAT_RANGE);
    EXPECT_EQ(keyed_saved.format, HIST_FORMAT_KEYED);
    // A stored row with step count 0 for column 9 of the table.
    CatalogRow row;
    row.set_number(HIST_COL_TABLE, id);
    row.set_number(HIST_COL_COLUMN, 9);
    row.set_number(HIST_COL_FORMAT, HIST_FORMAT_RANGE);
    row.set_number(HIST_COL_STAMP, 0);
    row.set_number(HIST_COL_MAX_STEPS, 0);
    row.set_number(HIST_COL_STEP_COUNT, 0);
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMN_STATS, row, true), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    t->release();
    o->db->state.store(DBSTATE_OPENING);
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    o->db->state.store(DBSTATE_RUNNING);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    ColumnDef* k = cat_table_column_by_number(t, 1);
    ColumnDef* note = cat_table_column_by_number(t, 2);
    ASSERT_EQ(col_stats_load(k), 1);
    ASSERT_EQ(col_stats_load(note), 1);
    ASSERT_NE(k->stats.histogram, nullptr);
    ASSERT_NE(note->stats.histogram, nullptr);
    expect_equal(snapshot(k->stats.histogram), range_saved, "range histogram");
    expect_equal(snapshot(note->stats.histogram), keyed_saved, "keyed histogram");
    // Built histograms store their step count as the maximum.
    EXPECT_EQ(k->stats.histogram->capacity, range_saved.steps);
    EXPECT_EQ(k->stats.flags & COLSTATS_CHANGED, 0u);

    // The row with step count 0: one step, no NULLs, the column marked changed.
    ColumnDef ninth;
    ninth.table = t;
    ninth.column_number = 9;
    ninth.type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
    ASSERT_EQ(col_stats_load(&ninth), 1);
    ASSERT_NE(ninth.stats.histogram, nullptr);
    EXPECT_EQ(ninth.stats.histogram->step_count, 1u);
    EXPECT_EQ(ninth.stats.histogram->frequencies[0], 0.0f);
    EXPECT_NE(ninth.stats.flags & COLSTATS_CHANGED, 0u);

    // A delete takes the histogram and its row away.
    col_stats_delete(k);
    EXPECT_EQ(k->stats.histogram, nullptr);
    EXPECT_EQ(k->stats.equality_selectivity, -1.0);
    EXPECT_EQ(count_rows(o->db, id, 1), 0);
    EXPECT_EQ(col_stats_load(k), 1);
    EXPECT_EQ(k->stats.histogram, nullptr);
    // The statistics table itself never has statistics.
    TableDef self;
    self.database = o->db;
    self.table_id = SYSTAB_COLUMN_STATS;
    ColumnDef own;
    own.table = &self;
    own.type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
    EXPECT_EQ(col_stats_load(&own), 0);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    t->release();
    o->db->state.store(DBSTATE_OPENING);
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace column_stats_row_test
