// A transaction prepared for the distributed transaction coordinator and still waiting for
// its outcome when a checkpoint is taken: recovery replays from the position that
// checkpoint recorded, after the original prepare record, so the checkpoint writes the
// prepare record again (durable before the header names the position). After a crash the
// replay finds the transaction prepared, and the coordinator's commit is applied, instead
// of an open transaction that the end of recovery would roll back.
#include <algorithm>

#include "ckpt_test_support.h"
#include "platform/file_faults.h"
#include "txn/distributed_test_support.h"

namespace distributed_checkpoint_test {

using dtctest::AppCall;
using dtctest::DtcWorld;

class DistributedCheckpointTest : public ckpt_test::CkptDbTest {
 protected:
  void SetUp() override {
    ckpt_test::CkptDbTest::SetUp();
    txn_set_services(&txn_services_);
    log_set_services(&log_services_);
  }
  void TearDown() override {
    txn_set_services(nullptr);
    log_set_services(nullptr);
    ckpt_test::CkptDbTest::TearDown();
  }
  txntest::CountingTxnServices txn_services_;
  txntest::QuietLogServices log_services_;
};

TEST_F(DistributedCheckpointTest, APreparedTransactionComesBackPreparedFromALaterCheckpoint) {
  const std::string dtc_dir = dir_.path();
  DtcWorld world(dtc_dir);
  std::vector<uint8_t> prepare_info;
  LogPosition from = 0;
  start_cache(512);
  cache_test::in_task([&] {
    test_file_track_unsynced(true);
    open_all(true);
    world.set_up();
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = db_.writer;
    txntest::ModelStore store;
    txntest::ModelLogTable shape;
    txntest::MemUndoPages pages(256);
    txntest::ModelUndoActions actions(&store);
    txntest::ModelOps ops{&store, &shape};
    txntest::ModelConn c(1, &db, &pages, &actions);
    services_.clients.push_back(TxnClient{nullptr, &c.log, &c.undo, true});
    const uint32_t txn = world.coordinator->begin();
    const std::vector<uint8_t> cookie = world.coordinator->export_cookie(txn);
    ASSERT_EQ(dtc_request_enlist(&c.txn, cookie.data(), static_cast<uint16_t>(cookie.size())), ERR_SUCCESS);
    ASSERT_TRUE(ops.insert(&c, db_.writer, 1, 10, 100));
    {
      DtcCoordinator* coordinator = world.coordinator.get();
      AppCall app([coordinator, txn] { return coordinator->decide(txn); });
      EXPECT_EQ(world.slots.serve_one(), SLOT_EVENT_DTC_PREPARE);
      yield_until([&] { return app.done(); }, "the coordinator's decision");
      EXPECT_EQ(app.get(), DTC_S_OK);
    }
    DtcEnlistment* e = c.txn.enlistment;
    ASSERT_NE(e, nullptr);
    prepare_info.assign(e->prepare_info, e->prepare_info + e->prepare_info_size);
    checkpoint_now();
    from = hdr_get_log_position(disk_page(0).data());
    // The crash, before the engine hears the outcome.
    services_.clients.clear();
    db.log = nullptr;
    EXPECT_FALSE(dtc_end_enlistment(&c.txn));  // prepared: never rolled back on its own
    dtc_release_enlistment(e);
    crash_all();
  });
  g_server_state.store(ERR_SUCCESS);
  start_cache(512);
  cache_test::in_task([&] {
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    txntest::ModelStore store;
    txntest::ModelLogTable shape;
    txntest::ModelReplay replay(&db, &store, &shape);
    replay_set_services(&replay);
    LogReader reader;
    ASSERT_EQ(reader.open(log_path().c_str()), 0);
    const LogReplayResult result = log_replay(&reader, from, LogReplayMode::REPLAY);
    EXPECT_EQ(result.status, 0);
    TxnConnection* rc = replay.existing(1);
    ASSERT_NE(rc, nullptr) << "nothing of the prepared transaction after the checkpoint";
    EXPECT_EQ(rc->dtc_replay_state, TXN_DTC_PREPARED);
    EXPECT_EQ(std::vector<uint8_t>(rc->prepare_info, rc->prepare_info + rc->prepare_info_size), prepare_info);
    EXPECT_EQ(dtc_recover_connection(rc, 1000), DtcRecovery::COMMITTED);
    replay.end_all_connections();
    replay_set_services(nullptr);
  });
  stop_cache();
  test_file_faults_reset();
}

}  // namespace distributed_checkpoint_test
