// Savepoints, ROLLBACK TO, RELEASE and named rollbacks over a real undo log: what each
// undoes is read back from the catalog rows it wrote.
#include "statements_test_support.h"

#include <memory>

namespace {

using namespace statements_test;

// The connection's savepoint list, as the connection layer keeps it (newest first).
class ListSavepoints final : public SavepointServices {
 public:
  struct Entry {
    std::string name;
    bool named;
    uint32_t records;
    int32_t savepoint;
    uint32_t sequence;
  };
  bool find(Connection*, const char* name, SavepointView* out) override {
    for (auto& e : list) {
      if (name == nullptr || (e->named && e->name == name)) {
        *out = SavepointView{e->records, e->savepoint, e->sequence, 0, e.get()};
        return true;
      }
    }
    return false;
  }
  bool push(Connection*, uint32_t records, int32_t savepoint, const char* name) override {
    list.insert(list.begin(), std::make_unique<Entry>(Entry{name != nullptr ? name : "", name != nullptr, records,
                                                            savepoint, ++sequence}));
    return true;
  }
  void free_up_to(Connection*, void* handle) override {
    while (!list.empty()) {
      const bool last = list.front().get() == handle;
      list.erase(list.begin());
      if (last || handle == nullptr) {
        if (handle != nullptr) return;
      }
    }
  }
  void close_cursors_after(Connection*, uint32_t) override { ++cursor_closes; }
  std::vector<std::unique_ptr<Entry>> list;
  uint32_t sequence = 0;
  int cursor_closes = 0;
};

class TransactionControlTest : public AuthFileTest {
 protected:
  void SetUp() override {
    AuthFileTest::SetUp();
    stmt_set_savepoint_services(&savepoints_);
  }
  void TearDown() override {
    stmt_set_savepoint_services(nullptr);
    AuthFileTest::TearDown();
  }
  ListSavepoints savepoints_;
};

int64_t value_of(Database* db, int n) {
  int64_t v = -1;
  if (objval_read_int(db, "tc", 1, n, &v) != 1) return -1;
  return v;
}

TEST_F(TransactionControlTest, SavepointsUndoExactlyWhatFollowedThem) {
  with_users([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_EQ(objval_write_int(db, "tc", 1, 1, 10), 1);
    stmt_savepoint("a");
    ASSERT_EQ(objval_write_int(db, "tc", 1, 2, 20), 1);
    stmt_savepoint("b");
    ASSERT_EQ(objval_write_int(db, "tc", 1, 3, 30), 1);
    ASSERT_FALSE(err_pending()) << error_now();
    // Back to b: row 3 goes, b goes with it; a second ROLLBACK TO b is 341.
    stmt_rollback_to_savepoint("b");
    EXPECT_FALSE(err_pending()) << error_now();
    EXPECT_EQ(value_of(db, 3), -1);
    EXPECT_EQ(value_of(db, 2), 20);
    stmt_rollback_to_savepoint("b");
    EXPECT_EQ(error_now(), uint32_t{ERR_SAVEPOINT_NOT_FOUND});
    err_clear();
    EXPECT_EQ(savepoints_.cursor_closes, 1);
    // A rollback to a savepoint while an error is pending keeps that error.
    err_raise1(ERR_COLUMN_NOT_FOUND, "kept");
    stmt_rollback_to_savepoint("a");
    EXPECT_EQ(error_now(), uint32_t{ERR_COLUMN_NOT_FOUND});
    EXPECT_EQ(error_text(), "kept");
    err_clear();
    EXPECT_EQ(value_of(db, 2), -1);
    EXPECT_EQ(value_of(db, 1), 10);
    // RELEASE of the oldest frees them all.
    stmt_savepoint("x");
    stmt_savepoint("y");
    stmt_savepoint("z");
    stmt_release_savepoint("x");
    EXPECT_FALSE(err_pending());
    EXPECT_TRUE(savepoints_.list.empty());
    stmt_release_savepoint(nullptr);
    EXPECT_EQ(error_now(), uint32_t{ERR_SAVEPOINT_NOT_FOUND});
    EXPECT_NE(error_text().find(SAVEPOINT_UNNAMED_TEXT), std::string::npos);
    err_clear();
    // ROLLBACK with a name no savepoint has: the whole transaction.
    stmt_rollback_named("nowhere");
    EXPECT_FALSE(err_pending()) << error_now();
    EXPECT_EQ(value_of(db, 1), -1);
  });
}

TEST_F(TransactionControlTest, WithoutUndoLogsSavepointsAreRefused) {
  with_users([&](OpenDb* o) {
    const uint32_t flags = o->storage.txn.start_flags;
    o->storage.txn.start_flags = flags & ~DB_START_UNDO_LOGS;
    for (auto statement : {+[](const char* n) { stmt_savepoint(n); }, +[](const char* n) { stmt_release_savepoint(n); },
                           +[](const char* n) { stmt_rollback_to_savepoint(n); },
                           +[](const char* n) { stmt_rollback_named(n); }}) {
      statement("s");
      EXPECT_EQ(error_now(), uint32_t{ERR_SAVEPOINTS_DISABLED});
      err_clear();
    }
    o->storage.txn.start_flags = flags;
    txn_check_can_commit();
    EXPECT_FALSE(err_pending());
  });
}

}  // namespace
