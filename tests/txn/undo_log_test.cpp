// Undo log: records spanning pages, rollback to savepoints and entirely, commit, with the
// per-kind actions recorded by a model of the rows and definitions they would change.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/task_trace.h"
#include "runtime/task_harness.h"
#include "txn/undo_log.h"
#include "txn_test_support.h"

namespace undo_log_test {

namespace {

// The transaction tests' undo pages, counting the pages made and the fixes held, with the
// owner of a row page being its number's thousands.
class MemoryUndoPages final : public txntest::MemUndoPages {
 public:
  using txntest::MemUndoPages::MemUndoPages;
  uint32_t new_undo_page(uint16_t owner, uint32_t previous) override {
    ++created;
    return txntest::MemUndoPages::new_undo_page(owner, previous);
  }
  uint8_t* fix(uint32_t page) override {
    EXPECT_TRUE(has(page)) << page;
    ++fixed;
    return txntest::MemUndoPages::fix(page);
  }
  void unfix(uint32_t, bool) override { --fixed; }
  int32_t page_owner(uint32_t row_page) override { return static_cast<int32_t>(row_page / 1000); }
  int created = 0;
  int fixed = 0;
};

// Rows of 4 text columns (values as counted text: a length byte, or 255 and a u32) and
// definitions, changed by the undo actions as the access methods and catalog would.
struct Row {
  bool present = true;
  std::string cols[4];
  bool null[4] = {};
  bool operator==(const Row& o) const {
    if (present != o.present) return false;
    for (int i = 0; i < 4; ++i) {
      if (null[i] != o.null[i] || (!null[i] && cols[i] != o.cols[i])) return false;
    }
    return true;
  }
};

struct Model {
  std::map<uint64_t, Row> rows;  // (page << 8 | slot)
  std::vector<int32_t> tables;
  std::vector<std::pair<int32_t, uint32_t>> indexes;
  std::vector<uint32_t> database_values;
  bool operator==(const Model& o) const {
    return rows == o.rows && tables == o.tables && indexes == o.indexes && database_values == o.database_values;
  }
};

uint64_t key(const UndoRow& r) { return static_cast<uint64_t>(r.page) << 8 | r.slot; }

std::vector<uint8_t> encode(const std::string& s) {
  std::vector<uint8_t> b;
  if (s.size() < 255) {
    b.push_back(static_cast<uint8_t>(s.size()));
  } else {
    b.push_back(255);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
  }
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

class ModelActions final : public UndoActions {
 public:
  explicit ModelActions(Model* m) : m_(m) {}
  bool table_exists(int32_t table) override { return table != missing_table; }
  bool temporary_table_exists(int32_t table) override { return table != gone_temporary && table_exists(table); }
  void undelete_row(const UndoRow& row) override {
    log.push_back("undelete " + std::to_string(row.table) + (row.temporary ? " temporary" : ""));
    m_->rows.at(key(row)).present = true;
  }
  void remove_inserted_row(const UndoRow& row) override {
    log.push_back("remove " + std::to_string(row.table) + (row.temporary ? " temporary" : ""));
    m_->rows.erase(key(row));
  }
  void purge_deleted_row(const UndoRow& row) override {
    log.push_back("purge " + std::to_string(row.table) + (row.temporary ? " temporary" : ""));
  }
  void walk_ended() override { ++walks; }
  void update_entries(const UndoRow& row, ByteStream* s, bool restore) override {
    Row& r = m_->rows.at(key(row));
    for (;;) {
      uint8_t d[2];
      ASSERT_TRUE(s->read(d, 2));
      const uint16_t desc = static_cast<uint16_t>(d[0] | d[1] << 8);
      const int col = desc & 0x1fff;
      std::string value;
      if (!(desc & 0x4000)) {
        uint8_t n8;
        ASSERT_TRUE(s->read(&n8, 1));
        uint32_t n = n8;
        if (n8 == 255) {
          uint8_t b[4];
          ASSERT_TRUE(s->read(b, 4));
          n = static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
        }
        value.resize(n);
        if (n != 0) {
          ASSERT_TRUE(s->read(value.data(), n));
        }
      }
      if (restore) {
        r.null[col] = (desc & 0x4000) != 0;
        r.cols[col] = value;
      }
      if (desc & 0x8000) break;
    }
    log.push_back(restore ? "restore" : "skip-update");
  }
  void settle_row(const UndoRow&) override { ++settled; }
  void restore_database_value(uint32_t value) override {
    ASSERT_FALSE(m_->database_values.empty());
    EXPECT_EQ(m_->database_values.back(), value);
    m_->database_values.pop_back();
  }
  void drop_table(int32_t table) override {
    ASSERT_FALSE(m_->tables.empty());
    EXPECT_EQ(m_->tables.back(), table);
    m_->tables.pop_back();
  }
  void drop_index(int32_t table, uint32_t index) override {
    ASSERT_FALSE(m_->indexes.empty());
    EXPECT_EQ(m_->indexes.back(), std::make_pair(table, index));
    m_->indexes.pop_back();
  }
  void unload_table(int32_t) override { ++unloaded; }
  std::vector<std::string> log;
  int settled = 0;
  int unloaded = 0;
  int32_t missing_table = -1;
  int32_t gone_temporary = -1;  // a temporary table dropped since its records were written
  int walks = 0;

 private:
  Model* m_;
};

// Drives random changes of the model and records their undo.
class Workload {
 public:
  Workload(Model* m, UndoLog* u, uint32_t seed) : m_(m), u_(u), rng_(seed) {}
  void step() {
    const uint32_t op = rng_() % 10;
    const int32_t table = rng_() % 3 == 0 ? 40000 + static_cast<int32_t>(rng_() % 3) : 1 + static_cast<int32_t>(rng_() % 5);
    UndoTable t;
    t.id = table;
    t.temporary = rng_() % 7 == 0;
    if (op < 3 || m_->rows.empty()) {
      UndoRow r;
      // Narrow tables are found as the owner of the row's page.
      r.page = static_cast<uint32_t>(table <= UNDO_NARROW_TABLE_MAX ? table * 1000 + static_cast<int32_t>(rng_() % 999) : next_page_++);
      r.slot = static_cast<uint8_t>(rng_() % 255);
      r.table = table;
      if (m_->rows.count(key(r))) return;
      Row row;
      for (int i = 0; i < 4; ++i) row.cols[i] = std::string(rng_() % 20, static_cast<char>('a' + i));
      m_->rows[key(r)] = row;
      u_->record_insert(r, t);
      return;
    }
    auto it = m_->rows.begin();
    std::advance(it, static_cast<long>(rng_() % m_->rows.size()));
    UndoRow r;
    r.page = static_cast<uint32_t>(it->first >> 8);
    r.slot = static_cast<uint8_t>(it->first & 0xff);
    t.id = static_cast<int32_t>(r.page / 1000) != 0 && r.page < 1000000 ? static_cast<int32_t>(r.page / 1000) : 40000;
    if (!it->second.present) return;
    if (op < 5) {
      it->second.present = false;
      u_->record_delete(r, t);
    } else if (op < 9) {
      // Some old values are long: they span pages.
      std::vector<UndoColumnChange> changes;
      std::vector<std::vector<uint8_t>> keep;
      for (uint16_t c = 0; c < 4; ++c) {
        if (rng_() % 2 && !(c == 3 && changes.empty())) continue;
        UndoColumnChange ch;
        ch.column = c;
        ch.old_null = it->second.null[c];
        keep.push_back(encode(it->second.cols[c]));
        ch.old_bytes = keep.back().data();
        ch.old_length = static_cast<uint32_t>(keep.back().size());
        ch.new_type_flag = rng_() % 2;
        changes.push_back(ch);
        if (rng_() % 5 == 0) {
          it->second.null[c] = true;
          it->second.cols[c].clear();
        } else {
          it->second.null[c] = false;
          it->second.cols[c] = std::string(rng_() % 4 == 0 ? 300 + rng_() % 1500 : rng_() % 30, static_cast<char>('A' + rng_() % 26));
        }
      }
      u_->record_update(r, t, changes.data(), static_cast<uint32_t>(changes.size()));
    } else {
      switch (rng_() % 4) {
        case 0:
          m_->tables.push_back(static_cast<int32_t>(rng_() % 30000));
          u_->record_table_created(m_->tables.back());
          break;
        case 1:
          m_->indexes.emplace_back(static_cast<int32_t>(rng_() % 30000), rng_());
          u_->record_index_created(m_->indexes.back().first, m_->indexes.back().second);
          break;
        case 2:
          m_->database_values.push_back(rng_());
          u_->record_database_value(m_->database_values.back());
          break;
        default: u_->record_definition_changed(7); break;
      }
    }
  }

 private:
  Model* m_;
  UndoLog* u_;
  std::mt19937 rng_;
  uint32_t next_page_ = 2000000;
};

void in_task(const std::function<void()>& body) {
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn(body);
    g.wait();
  });
}

struct UndoCase {
  uint32_t page_size;
  bool wide_ids;
};

class UndoLogModel : public ::testing::TestWithParam<UndoCase> {};
INSTANTIATE_TEST_SUITE_P(Pages, UndoLogModel,
                         ::testing::Values(UndoCase{512, true}, UndoCase{512, false}, UndoCase{4096, true}));

// Nested savepoints rolled back in turn, then the whole transaction: each rollback restores
// the rows and definitions exactly as they were, with the log spanning many pages.
TEST_P(UndoLogModel, RollbackToSavepointsAndEntirelyRestoresTheModel) {
  in_task([&] {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      TASK_TRACE(seed);
      MemoryUndoPages pages(GetParam().page_size);
      Model m;
      ModelActions actions(&m);
      UndoLog u(&pages, &actions, 3, GetParam().wide_ids, true);
      Workload w(&m, &u, seed);
      const Model start = m;
      std::vector<std::pair<UndoPosition, Model>> saves;
      for (int s = 0; s < 5; ++s) {
        for (int i = 0; i < 60; ++i) w.step();
        saves.emplace_back(u.new_savepoint(), m);
      }
      for (int i = 0; i < 60; ++i) w.step();
      EXPECT_GT(pages.live(), GetParam().page_size == 512 ? 10u : 2u);
      // Back to savepoints 4 and 3, more work, then to savepoint 1.
      u.roll_back_to(saves[4].first);
      EXPECT_TRUE(m == saves[4].second);
      EXPECT_EQ(u.record_count(), saves[4].first.records);
      u.roll_back_to(saves[3].first);
      EXPECT_TRUE(m == saves[3].second);
      for (int i = 0; i < 40; ++i) w.step();
      u.roll_back_to(saves[1].first);
      EXPECT_TRUE(m == saves[1].second);
      const uint64_t yields = u.yields();
      u.roll_back_all();
      EXPECT_TRUE(m == start);
      EXPECT_GT(u.yields(), yields);
      EXPECT_TRUE(u.empty());
      EXPECT_EQ(u.record_count(), 0u);
      EXPECT_EQ(pages.live(), 0u);  // every page went back
      EXPECT_EQ(pages.fixed, 0);
    }
  });
}

TEST(UndoLog, CommitSettlesInsertsAndReadsEveryRecord) {
  in_task([&] {
    MemoryUndoPages pages(512);
    Model m;
    ModelActions actions(&m);
    UndoLog u(&pages, &actions, 3, true, true);
    Workload w(&m, &u, 99);
    for (int i = 0; i < 300; ++i) w.step();
    const Model before = m;
    int inserts = 0;
    u.commit();
    for (const std::string& e : actions.log) {
      if (e != "skip-update" && e.rfind("purge ", 0) != 0) ADD_FAILURE() << "commit ran a rollback action: " << e;
    }
    (void)inserts;
    EXPECT_GT(actions.settled, 0);
    EXPECT_TRUE(m == before);
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(pages.live(), 0u);
  });
}

// A connection's temporary table dropped after its rows changed: its records (kinds 5, 6,
// 7, an update's column entries too) are read and passed over by rollback and commit alike,
// while the records around them, of an ordinary table and of a temporary table still there,
// are acted on, the temporary ones marked as such. Each walk ends by telling the actions.
TEST(UndoLog, RecordsOfATemporaryTableNoLongerThereArePassedOver) {
  in_task([&] {
    MemoryUndoPages pages(512);
    Model m;
    ModelActions actions(&m);
    actions.gone_temporary = 40001;
    UndoTable ordinary;
    ordinary.id = 5;
    UndoTable gone;
    gone.id = 40001;
    gone.temporary = true;
    UndoTable kept;
    kept.id = 40002;
    kept.temporary = true;
    const std::vector<uint8_t> old_value = encode(std::string(700, 'o'));  // spans pages
    UndoColumnChange change;
    change.column = 2;
    change.old_bytes = old_value.data();
    change.old_length = static_cast<uint32_t>(old_value.size());
    auto record = [&](UndoLog* u) {
      const UndoRow o{5001, 1, 5};
      const UndoRow g{70001, 2, 40001};
      const UndoRow k{70002, 3, 40002};
      m.rows[key(o)] = Row{};
      m.rows[key(k)] = Row{};
      u->record_insert(o, ordinary);
      u->record_insert(g, gone);
      u->record_update(g, gone, &change, 1);
      u->record_delete(g, gone);
      u->record_insert(k, kept);
      m.rows[key(k)].present = false;
      u->record_delete(k, kept);
      u->record_update(g, gone, &change, 1);
    };
    {
      UndoLog u(&pages, &actions, 3, true, true);
      record(&u);
      EXPECT_EQ(u.record_count(), 7u);
      u.roll_back_all();
      EXPECT_EQ(actions.log, (std::vector<std::string>{"undelete 40002 temporary", "remove 40002 temporary", "remove 5"}));
      EXPECT_TRUE(m.rows.empty());
      EXPECT_TRUE(u.empty());
      EXPECT_EQ(actions.walks, 1);
    }
    actions.log.clear();
    {
      UndoLog u(&pages, &actions, 3, true, true);
      record(&u);
      u.commit();
      EXPECT_EQ(actions.log, (std::vector<std::string>{"purge 40002 temporary"}));
      EXPECT_EQ(actions.settled, 2);
      EXPECT_TRUE(u.empty());
      EXPECT_EQ(actions.walks, 2);
    }
    EXPECT_EQ(pages.live(), 0u);
  });
}

TEST(UndoLog, PlaceholdersCountsAndDatabasesWithoutSavepoints) {
  in_task([&] {
    MemoryUndoPages pages(512);
    Model m;
    ModelActions actions(&m);
    {
      UndoLog u(&pages, &actions, 3, false, true);
      m.tables.push_back(11);
      u.record_table_created(11);
      const UndoPosition sp = u.new_savepoint();
      EXPECT_EQ(sp.savepoint, 1);
      u.record_placeholder(5);
      EXPECT_EQ(u.record_count(), 6u);
      // A rollback of 5 records consumes exactly the placeholder.
      u.roll_back(5, sp.savepoint);
      EXPECT_EQ(u.record_count(), 1u);
      EXPECT_EQ(m.tables.size(), 1u);
      // More than the log holds: stops when empty, count 0.
      u.roll_back(50, -1);
      EXPECT_EQ(u.record_count(), 0u);
      EXPECT_TRUE(m.tables.empty());
      // A rollback of fewer records than a placeholder stands for stops after it.
      m.tables.push_back(12);
      u.record_table_created(12);
      u.record_placeholder(4);
      u.roll_back(2, -1);
      EXPECT_EQ(m.tables.size(), 1u);
      EXPECT_EQ(u.record_count(), 1u);
      u.roll_back_all();
    }
    {
      // Without savepoint support records are counted, not written; a savepoint rollback
      // takes the whole transaction back.
      UndoLog u(&pages, &actions, 4, false, false);
      const UndoPosition sp = u.new_savepoint();
      EXPECT_EQ(sp.savepoint, -1);
      u.record_table_created(13);
      u.record_database_value(5);
      EXPECT_EQ(u.record_count(), 2u);
      EXPECT_TRUE(u.empty());
      u.roll_back_to(sp);
      EXPECT_EQ(u.record_count(), 0u);
    }
    // A temporary table created by the catalog (user id 0) records nothing.
    UndoLog u(&pages, &actions, 5, false, true);
    UndoTable catalog_temp;
    catalog_temp.temporary = true;
    catalog_temp.creator = 0;
    u.record_insert(UndoRow{1000, 1, 1}, catalog_temp);
    EXPECT_EQ(u.record_count(), 0u);
    EXPECT_TRUE(u.empty());
  });
}

}  // namespace

}  // namespace undo_log_test
