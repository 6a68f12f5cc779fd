// The estimate cache of a database opened through db_storage_open, reached through the
// provider's estimate slots: notes read back, survive a close and reopen, are pruned above
// the entry limit, and go with a reset.
#include <string>

#include "../cache/cache_test_services.h"
#include "access/estimate_service.h"
#include "catalog/database_storage.h"
#include "ckpt_test_support.h"

namespace estimate_slots_test {

using namespace ckpt_test;

// What the catalog's objects stand for, as the test's stand-ins carry it.
struct TestTable {
  uint8_t database;
  uint32_t id;
};
struct TestColumn {
  TestTable* table;
  uint32_t number;
  uint32_t flags;
};
struct TestValue {
  EstValue value;
};

struct TestSubjects final : EstimateSubjectServices {
  bool table(void* t, EstSubject* out) override {
    auto* x = static_cast<TestTable*>(t);
    out->database = x->database;
    out->table_id = x->id;
    return true;
  }
  bool column(void* c, EstSubject* out) override {
    auto* x = static_cast<TestColumn*>(c);
    out->database = x->table->database;
    out->table_id = x->table->id;
    out->column = x->number;
    out->column_flags = x->flags;
    return true;
  }
  bool value(ExprNode* v, EstValue* out) override {
    *out = reinterpret_cast<TestValue*>(v)->value;
    return true;
  }
  bool statistics_lower(void*, double*) override { return false; }
};

ExprNode* as_node(TestValue* v) { return reinterpret_cast<ExprNode*>(v); }

class EstimateSlots : public CkptDbTest {
 protected:
  void SetUp() override {
    CkptDbTest::SetUp();
    est_set_subject_services(&subjects_);
  }
  void TearDown() override {
    stop_cache();
    est_set_subject_services(nullptr);
    CkptDbTest::TearDown();
  }
  DatabaseStorageConfig config() {
    DatabaseStorageConfig c;
    c.number = store_test::DB;
    c.file = path_.c_str();
    c.estimates = true;
    return c;
  }
  void close(DatabaseStorage* storage) {
    thr_current_task()->exclusive_nesting = 1;
    db_storage_close(storage, nullptr);
    thr_current_task()->exclusive_nesting = 0;
  }
  TestSubjects subjects_;
};

TEST_F(EstimateSlots, NotesReadBackSurviveReopenArePrunedAndReset) {
  write_new_file(0);
  start_cache(512);
  TestTable table{store_test::DB, 700};
  TestColumn column{&table, 3, 0};
  TestValue seven{EstValue{false, 7, EST_VALUE_KEYED}};
  TestValue unkeyed{EstValue{false, 8, 0}};
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, config()), 0);
    ASSERT_NE(est_cache_of(store_test::DB), nullptr);
    const ProviderOps* ops = storage.provider->ops;
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&seven)), EST_UNKNOWN);
    ops->est_note_column(&table, 3, 0.5, 0);
    ops->est_note_value(&column, nullptr, as_node(&seven), EST_OP_EQUAL, 0.25, 0, 0);
    ops->est_note_value2(&column, nullptr, as_node(&seven), 0.125, 0, 0);
    ops->est_note_value(&column, nullptr, as_node(&unkeyed), EST_OP_EQUAL, 0.25, 0, 0);
    EXPECT_EQ(ops->est_get_column(&table, 3), 0.5);
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&seven)), 0.25);
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_NOT_EQUAL, as_node(&seven)), 0.75);
    EXPECT_EQ(ops->est_get2(&table, 3, as_node(&seven)), 0.125);
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&unkeyed)), EST_UNKNOWN);
    // Without the replace flag a smaller estimate never replaces a larger one.
    ops->est_note_value(&column, nullptr, as_node(&seven), EST_OP_EQUAL, 0.125, 0, 0);
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&seven)), 0.25);
    EXPECT_EQ(ops->est_threshold(store_test::DB), EST_DEFAULT_THRESHOLD - EST_THRESHOLD_MARGIN);
    close(&storage);
    EXPECT_EQ(est_cache_of(store_test::DB), nullptr);
  });
  cache_test::in_task([&] {
    DatabaseStorage storage;
    ASSERT_EQ(db_storage_open(&storage, config()), 0);
    const ProviderOps* ops = storage.provider->ops;
    // Loaded from the header's root, sequence counter and threshold.
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&seven)), 0.25);
    EXPECT_EQ(ops->est_get_column(&table, 3), 0.5);
    const uint32_t before = est_count(&storage.estimates);
    EXPECT_EQ(before, 3u);
    // Past 16,500 entries the oldest go: the first notes lie more than 15,000 insertions
    // back; the newest stay and keep answering.
    TestValue v{EstValue{false, 0, EST_VALUE_KEYED}};
    const uint32_t notes = EST_PRUNE_ABOVE + 10;
    for (uint32_t i = 0; i < notes; ++i) {
      v.value.hash = 1000 + i;
      ops->est_note_value(&column, nullptr, as_node(&v), EST_OP_EQUAL, 0.5, 0, 0);
    }
    EXPECT_GE(storage.estimates.prunes.load(), 1u);
    EXPECT_LE(est_count(&storage.estimates), EST_PRUNE_ABOVE);
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&seven)), EST_UNKNOWN);
    v.value.hash = 1000 + notes - 1;
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&v)), 0.5);
    // A reset empties the cache.
    EXPECT_EQ(ops->est_reset(store_test::DB), 0);
    EXPECT_EQ(ops->est_get(&table, 3, EST_OP_EQUAL, as_node(&v)), EST_UNKNOWN);
    EXPECT_EQ(ops->est_get_column(&table, 3), EST_UNKNOWN);
    close(&storage);
  });
}

}  // namespace estimate_slots_test
