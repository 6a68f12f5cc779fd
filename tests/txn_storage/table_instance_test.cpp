// Table instances (exec) over a stored table with two indexes, the real lock manager and a
// real undo log: per-row inserts, updates and deletes recorded for undo in their order, so
// that a statement rolled back to its start restores rows (at their own row ids) and index
// entries; the retry of a row change whose lock wait the exclusive section ended (278),
// and no retry for any other refusal, which is raised with the table's name; and the
// check expressions an insert or update evaluates first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/task_trace.h"
#include "../cache/cache_test_services.h"
#include "../runtime/task_harness.h"
#include "access/lock_connection_test_support.h"
#include "common/scale_test_support.h"
#include "exec/table_instance.h"
#include "runtime/connection_services.h"
#include "runtime/task.h"
#include "runtime/task_wait.h"
#include "server/connection.h"
#include "stored_table_test_support.h"
#include "table_instance_test_support.h"
#include "txn/index_entry_locks.h"
#include "txn/lock_services.h"
#include "txn/row_change_log.h"
#include "txn/stored_table_locks.h"

namespace table_instance_test {

using namespace stored_table_fixture;
using namespace lock_test;
using namespace tinst_fixture;

bool reason_pending(TaskContext* task, uint16_t reason) {
  lock_acquire(&task->wait_state_lock);
  const bool pending = (task->pending_task_reasons & reason) != 0;
  lock_release(&task->wait_state_lock);
  return pending;
}

void set_value(ExprNode* n, int32_t v) {
  tcur_clear_node(n);
  n->type.descriptor->set_int(n, v);
  n->flags = (n->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

void set_null_value(ExprNode* n) {
  tcur_clear_node(n);
  n->flags |= EXPR_NULL | EXPR_EVALUATED;
}

// A row's value nodes (the table's INT columns).
class IntRow {
 public:
  explicit IntRow(const RowLayout& layout) {
    for (uint32_t i = 0; i < layout.column_count; ++i) nodes_.push_back(tcur_new_node(layout.columns[i]));
  }
  IntRow(const RowLayout& layout, const Row& r) : IntRow(layout) { set(r); }
  ~IntRow() {
    for (ExprNode* n : nodes_) tcur_free_node(n);
  }
  IntRow(const IntRow&) = delete;
  IntRow& operator=(const IntRow&) = delete;
  void set(const Row& r) {
    for (size_t i = 0; i < r.size(); ++i) {
      if (r[i] == kNull) set_null_value(nodes_[i]);
      else set_value(nodes_[i], r[i]);
    }
  }
  // Marks the columns that differ from `old` as assigned.
  void mark_changed(const Row& now, const Row& old) {
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i] != old[i]) nodes_[i]->flags |= EXPR_CHANGED;
      else nodes_[i]->flags &= ~EXPR_CHANGED;
    }
  }
  ExprNode* const* values() const { return nodes_.data(); }
  ExprNode* operator[](size_t i) const { return nodes_[i]; }

 private:
  std::vector<ExprNode*> nodes_;
};

class TableInstanceTest : public StoredIntTableTest {
 protected:
  void open_instance(TableInstance* inst) {
    tinst_open(inst, ts_, &layout_, index_list_, 2, 7, 0, 0);
    inst->table_name = "t";
  }
  // The row of key k by the unique index (slot 255: none).
  BtreeRowId id_of(int32_t k) {
    std::map<int32_t, BtreeRowId> ids;
    rows(&ids);
    auto it = ids.find(k);
    return it == ids.end() ? BtreeRowId{0, ROW_SLOT_NONE} : it->second;
  }
};

// Statements of random inserts, updates (of the key too) and deletes through a table
// instance recording its undo entries; each statement is kept or rolled back to its start.
// After each one the table (rows, both indexes, the table check) equals the model, and the
// rows of a rolled-back delete are back at their own row ids.
TEST_F(TableInstanceTest, StatementsRolledBackThroughTheUndoLogRestoreRowsAndIndexes) {
  start_cache(1024);
  RealLocks locks(1);
  // Without and with key-range locking (inserts stored hidden, the next row locked, the
  // undo entry recorded inside the insert's own gate bracket).
  for (const bool key_range : {false, true}) {
    TASK_TRACE(key_range ? "key-range locking" : "plain");
    in_task([&] {
      serve(locks.conn(0));
      open_int_table();
      layout_.key_range_locking = key_range;
      by_key_.key_range_locking = key_range;
      txntest::MemUndoPages pages(256);
      TableUndoActions actions(&tables_);
      UndoLog undo(&pages, &actions, 1, false, true);
      TableInstance inst;
      open_instance(&inst);
      tinst_set_undo(&inst, &undo);
      std::mt19937 rng(key_range ? 20261216 : 20261215);
      Rows live;
      std::map<int32_t, BtreeRowId> ids;
      uint64_t rolled_back = 0, refused = 0;
      const int statements = static_cast<int>(rowan_test::scaled(80, 16));
      for (int s = 0; s < statements; ++s) {
        const UndoPosition start = undo.position();
        const Rows before = live;
        const std::map<int32_t, BtreeRowId> ids_before = ids;
        const int ops = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < ops; ++i) {
          const int32_t k = static_cast<int32_t>(rng() % 200);
          const bool there = live.count(k) != 0;
          const uint32_t what = rng() % 100;
          if (what < 45) {
            const Row r{k, static_cast<int32_t>(rng() % 10), static_cast<int32_t>(rng() % 1000)};
            IntRow v(layout_, r);
            const uint32_t st = tinst_insert_row(&inst, v.values());
            if (there) {
              // The unique index refuses it: neither the row nor an entry stays.
              EXPECT_NE(st, STAB_OK);
              EXPECT_TRUE(err_pending());
              err_clear();
              ++refused;
              continue;
            }
            ASSERT_EQ(st, STAB_OK);
            live[k] = r;
            ids[k] = inst.stored.row;
          } else if (what < 75) {
            if (!there) continue;
            Row r = live[k];
            Row n = r;
            const uint32_t col = rng() % 3;
            n[col] = static_cast<int32_t>(rng() % (col == 0 ? 200 : 10));
            if (col == 0 && n[0] != k && live.count(n[0])) continue;
            if (rng() % 2) n[2] = static_cast<int32_t>(rng() % 1000);
            IntRow old(layout_, r);
            IntRow now(layout_, n);
            now.mark_changed(n, r);
            ASSERT_EQ(tinst_update_row(&inst, ids[k], old.values(), now.values()), STAB_OK);
            const BtreeRowId id = ids[k];
            live.erase(k);
            ids.erase(k);
            live[n[0]] = n;
            ids[n[0]] = id;
          } else {
            if (!there) continue;
            IntRow old(layout_, live[k]);
            ASSERT_EQ(tinst_delete_row(&inst, ids[k], old.values()), STAB_OK);
            live.erase(k);
            ids.erase(k);
          }
        }
        if (rng() % 3 == 0) {
          undo.roll_back_to(start);
          live = before;
          ids = ids_before;
          ++rolled_back;
        }
        std::map<int32_t, BtreeRowId> got_ids;
        ASSERT_EQ(rows(&got_ids), live) << "statement " << s;
        EXPECT_EQ(got_ids, ids) << "statement " << s;
      }
      undo.roll_back_all();
      EXPECT_EQ(rows(), Rows{});
      EXPECT_TRUE(undo.empty());
      EXPECT_EQ(pages.live(), 0u);
      EXPECT_GT(rolled_back, 0u);
      EXPECT_GT(refused, 0u);
      tinst_close(&inst);
      lk_release_at_end();
      close_int_table();
    });
  }
}

// The insert's and the delete's undo entries come from the stored table (after their log
// records), the update's from the instance: each change is one record, and a change the
// unique index refuses records nothing.
TEST_F(TableInstanceTest, EachChangeRecordsOneUndoEntryAndARefusedOneNone) {
  start_cache(512);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_int_table();
    txntest::MemUndoPages pages(1024);
    TableUndoActions actions(&tables_);
    UndoLog undo(&pages, &actions, 1, false, true);
    TableInstance inst;
    open_instance(&inst);
    tinst_set_undo(&inst, &undo);
    IntRow a(layout_, Row{1, 2, 3});
    ASSERT_EQ(tinst_insert_row(&inst, a.values()), STAB_OK);
    EXPECT_EQ(undo.record_count(), 1u);
    const BtreeRowId id = inst.stored.row;
    EXPECT_NE(tinst_insert_row(&inst, a.values()), STAB_OK);  // the same key again
    EXPECT_TRUE(err_pending());
    err_clear();
    EXPECT_EQ(undo.record_count(), 1u);
    IntRow b(layout_, Row{1, 5, 3});
    b.mark_changed(Row{1, 5, 3}, Row{1, 2, 3});
    ASSERT_EQ(tinst_update_row(&inst, id, a.values(), b.values()), STAB_OK);
    EXPECT_EQ(undo.record_count(), 2u);
    ASSERT_EQ(tinst_delete_row(&inst, id, b.values()), STAB_OK);
    EXPECT_EQ(undo.record_count(), 3u);
    EXPECT_EQ(rows(), Rows{});
    // The deleted row kept its slot under its mark; rolling the delete back restores it.
    undo.roll_back(1, -1);
    std::map<int32_t, BtreeRowId> ids;
    EXPECT_EQ(rows(&ids), (Rows{{1, Row{1, 5, 3}}}));
    EXPECT_EQ(ids[1], id);
    undo.roll_back(1, -1);
    EXPECT_EQ(rows(), (Rows{{1, Row{1, 2, 3}}}));
    undo.commit();
    EXPECT_EQ(rows(), (Rows{{1, Row{1, 2, 3}}}));
    tinst_close(&inst);
    lk_release_at_end();
    close_int_table();
  });
}

// A rollback puts rows and index entries back under the locks its transaction holds and
// asks for no key-range lock: another connection holding the key next to a key the undo
// removes or brings back does not stop it. Here the rolling-back task may not wait, so a
// key-range lock asked for would be refused at once (350) and the undo step would stop
// the server; with waits allowed it could end in a deadlock the same way.
TEST_F(TableInstanceTest, RollbackAsksForNoKeyRangeLockHeldByAnotherConnection) {
  enum class Change { Insert, Delete, Update };
  struct Case {
    const char* name;
    Change change;
    int32_t held;  // the key whose row the other connection locks exclusively
  };
  // The undo removes 15 (next key 18), brings 18 back (next key 20), moves 12 back to 10
  // (removing 12: next key 18).
  const Case cases[] = {{"insert of 15", Change::Insert, 18},
                        {"delete of 18", Change::Delete, 20},
                        {"update of 10 to 12", Change::Update, 18}};
  start_cache(512);
  RealLocks locks(2);
  const Rows initial{{10, Row{10, 1, 10}}, {18, Row{18, 1, 18}}, {20, Row{20, 1, 20}}, {50, Row{50, 1, 50}}};
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    in_task([&] {
      serve(locks.conn(0));
      open_int_table();
      layout_.key_range_locking = true;
      by_key_.key_range_locking = true;
      {
        TableInstance inst;
        open_instance(&inst);
        for (const auto& [k, r] : initial) {
          IntRow v(layout_, r);
          ASSERT_EQ(tinst_insert_row(&inst, v.values()), STAB_OK);
        }
        tinst_close(&inst);
        lk_release_at_end();
      }
      std::map<int32_t, BtreeRowId> ids;
      rows(&ids);
      // Connection 2 makes its change (nothing held yet stands in its way).
      serve(locks.conn(1), false);
      txntest::MemUndoPages pages(64);
      TableUndoActions actions(&tables_);
      UndoLog undo(&pages, &actions, 2, false, true);
      TableInstance inst;
      open_instance(&inst);
      tinst_set_undo(&inst, &undo);
      if (c.change == Change::Insert) {
        IntRow v(layout_, Row{15, 1, 15});
        ASSERT_EQ(tinst_insert_row(&inst, v.values()), STAB_OK);
      } else if (c.change == Change::Delete) {
        IntRow old(layout_, initial.at(18));
        ASSERT_EQ(tinst_delete_row(&inst, ids[18], old.values()), STAB_OK);
      } else {
        IntRow old(layout_, initial.at(10));
        IntRow now(layout_, Row{12, 1, 10});
        now.mark_changed(Row{12, 1, 10}, initial.at(10));
        ASSERT_EQ(tinst_update_row(&inst, ids[10], old.values(), now.values()), STAB_OK);
      }
      tinst_close(&inst);
      // Connection 1 locks the key next to the one the undo will touch.
      serve(locks.conn(0));
      RowLock held{};
      const BtreeRowId h = ids[c.held];
      ASSERT_EQ(lk_row_attach_acquire(&held, RowKey{h.page, h.slot}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
      serve(locks.conn(1), false);
      undo.roll_back_all();
      EXPECT_FALSE(err_pending()) << err_current_number();
      err_clear();
      EXPECT_TRUE(undo.empty());
      EXPECT_EQ(thr_current_task()->flags & TASK_FLAG_NO_KEY_RANGE_LOCKS, 0u) << "the put-back mark outlived the rollback";
      lk_release_at_end();
      serve(locks.conn(0));
      std::map<int32_t, BtreeRowId> after;
      EXPECT_EQ(rows(&after), initial);
      EXPECT_EQ(after, ids);
      lk_row_release_if_attached(&held);
      lk_release_at_end();
      close_int_table();
    });
  }
}

// A key update whose new entry's next-key lock wait ends without the lock (the last-task
// reason) puts its old entries back without asking for a key-range lock, though the other
// connection now also holds the key next to the old one: the put-back never waits (a wait
// there could end in a deadlock, and a put-back that fails stops the server).
TEST_F(TableInstanceTest, ConcurrentRefusedUpdatePutsItsOldEntriesBackWithoutWaiting) {
  start_cache(512);
  RealLocks locks(2);
  std::map<int32_t, BtreeRowId> ids;
  in_task([&] {
    serve(locks.conn(0));
    open_int_table();
    layout_.key_range_locking = true;
    by_key_.key_range_locking = true;
    TableInstance inst;
    open_instance(&inst);
    for (int32_t k : {10, 20, 50}) {
      IntRow v(layout_, Row{k, 1, k});
      ASSERT_EQ(tinst_insert_row(&inst, v.values()), STAB_OK);
    }
    rows(&ids);
    tinst_close(&inst);
    lk_release_at_end();
  });
  std::atomic<int> step{0};
  std::atomic<TaskContext*> changer{nullptr};
  uint32_t result = 0;
  uint32_t waits = 0;
  run_in_package(TaskMode::Fiber, [&] {
    TaskGroup group(2);
    group.spawn([&] {  // holds 50 (the new key's next), then 20 (the old key's next)
      serve(locks.conn(0));
      RowLock next_of_new{};
      RowLock next_of_old{};
      const BtreeRowId r50 = ids[50];
      const BtreeRowId r20 = ids[20];
      EXPECT_EQ(lk_row_attach_acquire(&next_of_new, RowKey{r50.page, r50.slot}, LK_MODE_EXCLUSIVE, nullptr),
                ERR_SUCCESS);
      const uint32_t before = locks.waits();
      step = 1;
      wait_for("the changer's wait for key 50", [&] { return blocked(locks.conn(1)); });
      EXPECT_EQ(lk_row_attach_acquire(&next_of_old, RowKey{r20.page, r20.slot}, LK_MODE_EXCLUSIVE, nullptr),
                ERR_SUCCESS);
      sched_post_reason(changer.load(), TASK_COUNTED);
      // A put-back that asked for key 20 would wait now: it is refused as well.
      wait_for("the changer's end or a second wait", [&] {
        if (step.load() >= 2) return true;
        if (locks.waits() - before < 2 || !blocked(locks.conn(1))) return false;
        sched_post_reason(changer.load(), TASK_COUNTED);
        return true;
      });
      wait_for("the changer's end", [&] { return step.load() >= 2; });
      waits = locks.waits() - before;
      lk_row_release_if_attached(&next_of_old);
      lk_row_release_if_attached(&next_of_new);
      lk_release_at_end();
    });
    group.spawn([&] {  // the update of key 10 to 45
      serve(locks.conn(1));
      changer = thr_current_task();
      yield_until([&] { return step.load() >= 1; });
      TableInstance inst;
      open_instance(&inst);
      IntRow old(layout_, Row{10, 1, 10});
      IntRow now(layout_, Row{45, 1, 10});
      now.mark_changed(Row{45, 1, 10}, Row{10, 1, 10});
      result = tinst_update_row(&inst, ids[10], old.values(), now.values());
      EXPECT_EQ(err_current_number(), uint32_t(ERR_LOCK_WAIT_LAST_TASK));
      err_clear();
      step = 2;
      tinst_close(&inst);
      lk_release_at_end();
    });
    group.wait();
  });
  in_task([&] {
    serve(locks.conn(0));
    EXPECT_EQ(result, uint32_t(ERR_LOCK_WAIT_LAST_TASK));
    EXPECT_EQ(waits, 1u) << "the put-back waited for a key-range lock";
    std::map<int32_t, BtreeRowId> after;
    EXPECT_EQ(rows(&after), (Rows{{10, Row{10, 1, 10}}, {20, Row{20, 1, 20}}, {50, Row{50, 1, 50}}}));
    EXPECT_EQ(after, ids);
    close_int_table();
  });
}

// Log replay and the rollback at recovery change rows from a task that serves no
// connection: an insert into a table with key-range locking has no lock owner to lock for
// and no other connection's scan beside it, and goes in as into any other table (it was
// refused with 291, and replay ended as a bad log).
TEST_F(TableInstanceTest, KeyRangeTableTakesARowFromATaskServingNoConnection) {
  start_cache(512);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    open_int_table();
    layout_.key_range_locking = true;
    by_key_.key_range_locking = true;
    thr_current_task()->connection = nullptr;
    {
      TableRowAccess cursor(&ref_, nullptr);
      for (uint32_t c = 0; c < 3; ++c) set_value(cursor.new_value(c), c == 1 ? 1 : 5);
      EXPECT_EQ(cursor.insert(), STAB_OK);
      EXPECT_FALSE(err_pending()) << err_current_number();
      err_clear();
    }
    EXPECT_EQ(rows(), (Rows{{5, Row{5, 1, 5}}}));
    serve(locks.conn(0));
    close_int_table();
  });
}

// A key update whose unique-index insertion waits for another connection's row lock (the
// next key, key-range locking): the exclusive section wanting the task ends the wait with
// 278 and the update is made again; every other end of the wait (285, and 350 for a task
// that may not wait) gives the update up with everything put back, and 350 carries the
// table's name.
TEST_F(TableInstanceTest, ConcurrentRowChangeIsMadeAgainAfter278AndGivenUpOtherwise) {
  struct Case {
    const char* name;
    uint16_t reason;       // posted to the waiting task (0: none, it may not wait)
    uint32_t ends;         // the status the holder's interference gives
    bool retried;          // the update is made after all
  };
  const Case cases[] = {
      {"exclusive section", TASK_GATE, ERR_LOCK_WAIT_GATE, true},
      {"last task", TASK_COUNTED, ERR_LOCK_WAIT_LAST_TASK, false},
      {"may not wait", 0, ERR_LOCK_NOT_AVAILABLE, false},
  };
  start_cache(512);
  RealLocks locks(2);
  std::map<int32_t, BtreeRowId> ids;
  in_task([&] {
    serve(locks.conn(0));
    open_int_table();
    by_key_.key_range_locking = true;
    TableInstance inst;
    open_instance(&inst);
    for (int32_t k : {10, 20, 50}) {
      IntRow v(layout_, Row{k, 1, k});
      ASSERT_EQ(tinst_insert_row(&inst, v.values()), STAB_OK);
    }
    rows(&ids);
    tinst_close(&inst);
  });
  for (const Case& c : cases) {
    TASK_TRACE(c.name);
    std::atomic<int> step{0};
    std::atomic<TaskContext*> changer{nullptr};
    uint32_t result = 0;
    int waits = 0;
    std::string text;
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the holder of the next key's row
        serve(locks.conn(0));
        RowLock held{};
        const BtreeRowId r50 = ids[50];
        EXPECT_EQ(lk_row_attach_acquire(&held, RowKey{r50.page, r50.slot}, LK_MODE_EXCLUSIVE, nullptr), ERR_SUCCESS);
        const uint32_t before = locks.waits();
        step = 1;
        if (c.reason != 0) {
          wait_for("the changer's lock wait", [&] { return blocked(locks.conn(1)); });
          sched_post_reason(changer.load(), c.reason);
        }
        if (c.retried) {
          // Made again: it waits a second time, until the holder lets go. The count of
          // registered waits tells the second wait from the first one still registered.
          wait_for("the changer's second lock wait or its end",
                   [&] { return locks.waits() - before >= 2 || step.load() >= 2; });
        } else {
          wait_for("the changer's end", [&] { return step.load() >= 2; });
        }
        waits = static_cast<int>(locks.waits() - before);
        lk_row_release_if_attached(&held);
        lk_release_at_end();
      });
      group.spawn([&] {  // the update of key 10 to 40 (its next key is 50)
        serve(locks.conn(1), c.reason != 0);
        changer = thr_current_task();
        yield_until([&] { return step.load() >= 1; });
        TableInstance inst;
        open_instance(&inst);
        IntRow old(layout_, Row{10, 1, 10});
        IntRow now(layout_, Row{40, 1, 10});
        now.mark_changed(Row{40, 1, 10}, Row{10, 1, 10});
        result = tinst_update_row(&inst, ids[10], old.values(), now.values());
        step = 2;
        if (result != STAB_OK) {
          char buffer[300];
          err_format_text(err_current_state(), buffer, sizeof buffer);
          text = buffer;
          EXPECT_EQ(err_current_number(), c.ends);
        } else {
          EXPECT_FALSE(err_pending());
        }
        err_clear();
        tinst_close(&inst);
        lk_release_at_end();
      });
      group.wait();
    });
    in_task([&] {
      serve(locks.conn(0));
      Rows got = rows();
      if (c.retried) {
        EXPECT_EQ(result, STAB_OK);
        EXPECT_EQ(waits, 2);
        EXPECT_EQ(got.count(40), 1u);
        EXPECT_EQ(got.count(10), 0u);
        // Back to key 10 for the next case.
        TableInstance inst;
        open_instance(&inst);
        IntRow old(layout_, Row{40, 1, 10});
        IntRow now(layout_, Row{10, 1, 10});
        now.mark_changed(Row{10, 1, 10}, Row{40, 1, 10});
        EXPECT_EQ(tinst_update_row(&inst, ids[10], old.values(), now.values()), STAB_OK);
        tinst_close(&inst);
        lk_release_at_end();
      } else {
        EXPECT_EQ(result, c.ends);
        EXPECT_EQ(waits, c.reason != 0 ? 1 : 0);  // given up, not made again
        EXPECT_EQ(got.count(10), 1u);
        EXPECT_EQ(got.count(40), 0u);
        if (c.ends == ERR_LOCK_NOT_AVAILABLE) {
          EXPECT_NE(text.find("table 't'"), std::string::npos) << text;
        }
      }
    });
  }
  in_task([&] {
    serve(locks.conn(0));
    close_int_table();
  });
}

// A key-range insert whose table lock another connection holds, from a task that may not
// wait: refused with 350, raised with the table's name, and nothing stored.
TEST_F(TableInstanceTest, ConcurrentKeyRangeInsertRefusedForTheTableLockNamesTheTable) {
  start_cache(512);
  RealLocks locks(2);
  in_task([&] {
    serve(locks.conn(0));
    open_int_table();
    layout_.key_range_locking = true;
  });
  std::atomic<int> step{0};
  uint32_t result = 0;
  std::string text;
  run_in_package(TaskMode::Fiber, [&] {
    TaskGroup group(2);
    group.spawn([&] {
      serve(locks.conn(0));
      EXPECT_EQ(lk_table_lock(txntest::kTable, LK_MODE_EXCLUSIVE, 0), ERR_SUCCESS);
      step = 1;
      yield_until([&] { return step.load() >= 2; });
      lk_release_at_end();
    });
    group.spawn([&] {
      serve(locks.conn(1), false);
      yield_until([&] { return step.load() >= 1; });
      TableInstance inst;
      open_instance(&inst);
      IntRow v(layout_, Row{5, 1, 5});
      result = tinst_insert_row(&inst, v.values());
      char buffer[300];
      err_format_text(err_current_state(), buffer, sizeof buffer);
      text = buffer;
      err_clear();
      tinst_close(&inst);
      lk_release_at_end();
      step = 2;
    });
    group.wait();
  });
  EXPECT_EQ(result, uint32_t(ERR_LOCK_NOT_AVAILABLE));
  EXPECT_NE(text.find("table 't'"), std::string::npos) << text;
  in_task([&] {
    serve(locks.conn(0));
    EXPECT_EQ(rows(), Rows{});
    close_int_table();
  });
}

// ---- checks ----

// A test expression over one operand: `op` applied to its INT value.
enum class CheckOp { Positive, NotSeven, Double };

void eval_positive(ExprNode* n) { n->value.i32 = expr_pair(n, 0)->operand->value.i32 > 0 ? 1 : 0; }
void eval_not_seven(ExprNode* n) { n->value.i32 = expr_pair(n, 0)->operand->value.i32 != 7 ? 1 : 0; }
void eval_double(ExprNode* n) { n->value.i32 = expr_pair(n, 0)->operand->value.i32 * 2; }

ExprNode* new_expr(CheckOp t, ExprNode* operand) {
  auto* n = static_cast<ExprNode*>(heap_alloc(nullptr, EXPR_NODE_HEAP_TAG, expr_node_block_size(1)));
  std::memset(static_cast<void*>(n), 0, expr_node_block_size(1));
  n->type.descriptor = type_descriptor_for(TYPE_INT);
  n->flags = EXPR_NULL;
  n->operand_count = 1;
  n->operands[0] = ExprOperandPair{EXPR_NO_VALUE_LINK, operand};
  n->routine = t == CheckOp::Positive ? eval_positive : t == CheckOp::NotSeven ? eval_not_seven : eval_double;
  return n;
}

// Each check refuses a false row with its own error and names, lets a row pass whose check
// is NULL, and leaves no row and no index entry behind; column checks of an update look at
// the assigned columns only; a computed value is computed again for every row.
TEST_F(TableInstanceTest, ChecksRefuseFalseRowsWithTheirNamesAndPassNullOnes) {
  start_cache(512);
  RealLocks locks(1);
  in_task([&] {
    serve(locks.conn(0));
    tinst_install_services();
    open_int_table(true);  // the last column may be NULL
    TableInstance inst;
    open_instance(&inst);
    IntRow row(layout_);
    // Column 2 is computed as twice a source value; the table check wants column 0
    // positive, column 1's check wants it positive, the row check wants column 2 not 7.
    IntRow source(layout_);
    ExprNode* computed = new_expr(CheckOp::Double, source[2]);
    ExprNode* values[3] = {row[0], row[1], computed};
    ExprNode* table_check = new_expr(CheckOp::Positive, row[0]);
    ExprNode* column_checks[3] = {nullptr, new_expr(CheckOp::Positive, row[1]), nullptr};
    const char* column_names[3] = {"k", "a", "b"};
    ExprNode* row_check = new_expr(CheckOp::NotSeven, row[2]);
    inst.checks.table_check = table_check;
    inst.checks.table_check_name = "k_positive";
    inst.checks.column_checks = column_checks;
    inst.checks.column_names = column_names;
    inst.checks.row_check = nullptr;

    struct Insert {
      Row row;             // column 2: the source value (kNull: NULL)
      uint32_t error;      // ERR_SUCCESS: inserted
      const char* text;    // the error's text
    };
    const Insert inserts[] = {
        {{1, 1, 2}, ERR_SUCCESS, ""},
        {{-1, 1, 3}, ERR_CHECK_VIOLATED, "Constraint 'k_positive' violated: invalid value in table 't'"},
        {{2, 0, 4}, ERR_CHECK_VIOLATED, "Constraint 'a' violated: invalid value in table 't'"},
        {{3, 1, 5}, ERR_SUCCESS, ""},
        {{4, 1, kNull}, ERR_SUCCESS, ""},  // NULL computed value
    };
    Rows want;
    for (const Insert& i : inserts) {
      row.set(Row{i.row[0], i.row[1], 0});
      if (i.row[2] == kNull) set_null_value(source[2]);
      else set_value(source[2], i.row[2]);
      const uint32_t st = tinst_insert_row(&inst, values);
      if (i.error == ERR_SUCCESS) {
        ASSERT_EQ(st, STAB_OK) << err_current_number() << i.row[0];
        want[i.row[0]] = Row{i.row[0], i.row[1], i.row[2] == kNull ? kNull : 2 * i.row[2]};
      } else {
        EXPECT_EQ(st, i.error) << i.row[0];
        char buffer[300];
        err_format_text(err_current_state(), buffer, sizeof buffer);
        EXPECT_STREQ(buffer, i.text) << i.row[0];
        err_clear();
      }
      EXPECT_EQ(rows(), want) << i.row[0];
    }

    // The row check: a stored value of 7 is refused with the table's name (246); a NULL
    // check result passes.
    inst.checks.row_check = row_check;
    set_value(row[0], 9);
    set_value(row[1], 1);
    set_value(row[2], 7);
    ExprNode* plain[3] = {row[0], row[1], row[2]};
    EXPECT_EQ(tinst_insert_row(&inst, plain), uint32_t(ERR_ROW_CHECK_FAILED));
    {
      char buffer[300];
      err_format_text(err_current_state(), buffer, sizeof buffer);
      EXPECT_STREQ(buffer, "The row check of table 't' failed");
      err_clear();
    }
    set_null_value(row[2]);
    EXPECT_EQ(tinst_insert_row(&inst, plain), STAB_OK);
    want[9] = Row{9, 1, kNull};
    EXPECT_EQ(rows(), want);

    // An update checks the columns it assigns (its new values are the nodes the checks
    // read): column 1 to 0 is refused, while a change of column 2 alone passes whatever
    // column 1 holds.
    std::map<int32_t, BtreeRowId> ids;
    rows(&ids);
    IntRow old(layout_, Row{1, 1, 4});
    row.set(Row{1, 0, 4});
    row.mark_changed(Row{1, 0, 4}, Row{1, 1, 4});
    EXPECT_EQ(tinst_update_row(&inst, ids[1], old.values(), plain), uint32_t(ERR_CHECK_VIOLATED));
    err_clear();
    EXPECT_EQ(rows(), want);
    row.set(Row{1, 0, 8});
    row.mark_changed(Row{1, 1, 8}, Row{1, 1, 4});
    EXPECT_EQ(tinst_update_row(&inst, ids[1], old.values(), plain), STAB_OK);
    want[1] = Row{1, 1, 8};  // column 1 was not assigned: it keeps its stored value
    EXPECT_EQ(rows(), want);

    expr_free(table_check);
    expr_free(column_checks[1]);
    expr_free(row_check);
    expr_free(computed);
    tinst_close(&inst);
    stab_set_row_value_services(nullptr);
    lk_release_at_end();
    close_int_table();
  });
}

}  // namespace table_instance_test
