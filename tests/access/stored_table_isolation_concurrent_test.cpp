// Isolation levels over the real lock manager, two tasks serving two connections: what a
// reader at each level lets a writer do and what it waits for. A wait is seen as the
// waiting connection's registered lock wait; it ends when the other connection's
// transaction ends. Fiber mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "catalog/database_object.h"
#include "common/task_trace.h"
#include "../cache/cache_test_services.h"
#include "../runtime/task_harness.h"
#include "access/long_value.h"
#include "access/stored_table.h"
#include "lock_connection_test_support.h"
#include "row_test_support.h"
#include "runtime/connection_services.h"
#include "runtime/task.h"
#include "server/connection.h"
#include "txn/lock_manager.h"
#include "txn/lock_services.h"
#include "txn/stored_table_locks.h"

namespace stored_table_isolation_concurrent_test {

using namespace row_test;
using namespace lock_test;

// Yields until `done` or the connection is seen waiting; true when it was. The other task
// either finishes or waits, so the bound (ten seconds, for a loaded machine) is only a
// safety net.
bool seen_waiting(Connection* c, const std::atomic<bool>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit) {
    if (blocked(c)) return true;
    if (done.load()) return false;
    thr_yield();
  }
  return blocked(c);
}

void wait_for(const std::atomic<int>& phase, int value) {
  yield_until([&] { return phase.load() >= value; }, "the other connection's next phase");
}

enum class Op { DirtyReadById, ScanPastWriter, NonRepeatableRead, PhantomAtEnd };
struct Case {
  Op op;
  uint8_t level;
  bool waits;  // the anomaly is forbidden: one side waits for the other's transaction
};

constexpr uint32_t OBJECT = 7;

class StoredTableIsolationConcurrentTest : public RowTableTest {};

TEST_F(StoredTableIsolationConcurrentTest, ReaderAtEachLevelAgainstAWriterOverTheLockManager) {
  const Case cases[] = {
      {Op::DirtyReadById, 0, false},     {Op::DirtyReadById, 1, true},      {Op::DirtyReadById, 2, true},
      {Op::DirtyReadById, 3, true},      {Op::ScanPastWriter, 0, false},    {Op::ScanPastWriter, 2, false},
      {Op::ScanPastWriter, 3, true},     {Op::NonRepeatableRead, 1, false}, {Op::NonRepeatableRead, 2, true},
      {Op::NonRepeatableRead, 3, true},  {Op::PhantomAtEnd, 2, false},      {Op::PhantomAtEnd, 3, true},
  };
  ConnectionServices* saved_connections = conn_services_installed() ? conn_services() : nullptr;
  LockingConnections connections;
  OneLockDatabase lock_db;
  lk_set_database_services(&lock_db);
  conn_set_services(&connections);
  txn_install_stored_table_services();
  alignas(Database) static unsigned char database_stand_in[sizeof(Database)];
  Database* db = reinterpret_cast<Database*>(database_stand_in);
  make_layout(2);
  start_cache(512);
  std::vector<BtreeRowId> rows;
  in_task([&] {
    open_table(true);
    rowdb_.long_values = lv_registry_create();
    for (uint32_t k = 0; k < 6; ++k) {
      RowValues v;
      v.present = {true, true};
      v.bytes = {"row " + std::to_string(k), std::string(40, char('a' + k))};
      RowLocator l = insert(v);
      rows.push_back(BtreeRowId{l.page, l.slot});
    }
  });
  ASSERT_EQ(lk_tables_create(db, false), ERR_SUCCESS);
  auto reader_conn = std::make_unique<Connection>(uint16_t(1), db);
  auto writer_conn = std::make_unique<Connection>(uint16_t(2), db);
  for (const Case& c : cases) {
    TASK_TRACE(testing::Message() << "op " << int(c.op) << " level " << int(c.level));
    std::atomic<int> phase{0};
    std::atomic<bool> reader_done{false}, writer_done{false};
    bool waited = false;
    bool reader_ok = false;
    const BtreeRowId target{rows[2].page, rows[2].slot};
    run_in_package(TaskMode::Fiber, [&] {
      TaskGroup group(2);
      group.spawn([&] {  // the reader
        serve(reader_conn.get());
        RowLock lock{}, spare{};
        StabInstance inst;
        stab_init(&inst, ts_, &layout_, OBJECT, &lock, &spare);
        inst.isolation = c.level;
        inst.flags |= TINST_UNIQUE_PROBE;
        auto scan_all = [&] {
          uint32_t n = 0, r;
          for (r = stab_first(&inst); r == 1; r = stab_next(&inst)) ++n;
          return r == 0 && n == rows.size();
        };
        if (c.op == Op::DirtyReadById || c.op == Op::ScanPastWriter) {
          wait_for(phase, 1);  // the writer holds its uncommitted row
          if (c.op == Op::DirtyReadById) {
            bool found = false;
            reader_ok = stab_fetch_by_id(&inst, target, nullptr, &found) == STAB_OK && found;
          } else {
            reader_ok = scan_all();
          }
          reader_done.store(true);
          stab_drop_access_method(&inst);
          lk_release_at_end();
        } else {
          if (c.op == Op::NonRepeatableRead) {
            bool found = false;
            reader_ok = stab_fetch_by_id(&inst, target, nullptr, &found) == STAB_OK && found;
          } else {
            reader_ok = scan_all();
          }
          stab_drop_access_method(&inst);
          phase.store(1);  // the writer tries now
          waited = seen_waiting(writer_conn.get(), writer_done);
          reader_done.store(true);
          lk_release_at_end();  // the reader's transaction ends
        }
      });
      group.spawn([&] {  // the writer
        serve(writer_conn.get());
        RowLock lock{};
        StabLockServices* s = stab_lock_services();
        uint32_t answer = 0;
        if (c.op == Op::DirtyReadById || c.op == Op::ScanPastWriter) {
          ASSERT_EQ(s->attach_acquire(&lock, target.page, target.slot, STAB_MODE_EXCLUSIVE, &answer), STAB_OK);
          phase.store(1);
          waited = seen_waiting(reader_conn.get(), reader_done);
          s->release(&lock, s->mode(&lock));
          lk_release_at_end();  // the writer's transaction ends: a waiting reader goes on
          writer_done.store(true);
        } else {
          wait_for(phase, 1);
          uint32_t st;
          if (c.op == Op::NonRepeatableRead) {
            st = s->attach_acquire(&lock, target.page, target.slot, STAB_MODE_EXCLUSIVE, &answer);
          } else {
            // An insert's lock on the key past the last row: kinds A and B on the table.
            s->attach_object(&lock, OBJECT);
            st = s->acquire(&lock, 0x47FFE, &answer);
          }
          EXPECT_EQ(st, STAB_OK);
          writer_done.store(true);
          s->release(&lock, STAB_MODE_NONE);
          lk_release_at_end();
        }
      });
      group.wait();
    });
    EXPECT_EQ(waited, c.waits);
    EXPECT_TRUE(reader_ok);
  }
  conn_release_lock_holder(reader_conn.get());
  conn_release_lock_holder(writer_conn.get());
  reader_conn.reset();
  writer_conn.reset();
  lk_tables_free(db);
  in_task([&] {
    LongValueRegistry* r = rowdb_.long_values;
    close_table();
    lv_registry_free(r);
  });
  stop_cache();
  stab_set_lock_services(nullptr);
  lk_set_database_services(nullptr);
  conn_set_services(saved_connections);
}

}  // namespace stored_table_isolation_concurrent_test
