// The crash harness's driver (scripts/crash-harness.sh runs it round after round).
//
//   rowan_crash_driver work DIR SEED    runs the logged storage workload of txn_test_support.h
//                                       in DIR/db.log until killed (or 200000 steps); before
//                                       each commit it writes "P <n> <digest>" to stdout, the
//                                       digest of the rows that commit will leave, and after
//                                       the commit returned (was acknowledged) "A <n>".
//   rowan_crash_driver check DIR ACKS   recovers DIR/db.log into a stored table of a database
//                                       file (two indexes: unique on the key, duplicates on a
//                                       column) by replay, then every connection ended, open
//                                       transactions rolled back, and checks the rows and the
//                                       table check (rows and both indexes): exactly the rows
//                                       of the last acknowledged commit,
//                                       or of the one commit asked for after it (its record
//                                       may have become durable before the kill). Then the
//                                       log is reopened where the last complete record ends,
//                                       one more commit is written, and a second recovery
//                                       must give the rows plus that commit's row.
//   rowan_crash_driver power DIR SEED   a live run over a stored table of a database file
//                                       with its log (connections changing it through table
//                                       cursors with undo logs, checkpoints between
//                                       transactions) with every unsynced write tracked, a
//                                       simulated power loss at a random step (each unsynced
//                                       write kept, lost or torn), then the checkpoint restore,
//                                       replay from the checkpoint and the check against the
//                                       acknowledged commits and the table check. (DIR unused:
//                                       the database lives in a scratch directory.)
// Exit status 0 when the check holds (work: when it ran to its end), 1 otherwise.
#include <gtest/gtest.h>  // the task harness names its parameter type
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "cache/cache_test_support.h"
#include "platform/file_faults.h"
#include "runtime/fatal_error.h"
#include "runtime/task_harness.h"
#include "txn/txn_test_support.h"
#include "txn_storage/stored_table_test_support.h"
#include "txn_storage/table_recovery_test_support.h"

using namespace txntest;

namespace {

constexpr int kWorkSteps = 200000;
constexpr int kConnections = 4;

void say(const char* format, uint64_t a, uint64_t b) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, format, a, b);
  // One write per line: a kill leaves whole lines behind it, at most one cut last line.
  if (n > 0 && write(1, line, static_cast<size_t>(n)) != n) std::_Exit(1);
}

struct Session {
  CountingTxnServices txn_services_double;
  QuietLogServices log_services_double;
  TxnDatabase db;
  Session() {
    txn_set_services(&txn_services_double);
    log_set_services(&log_services_double);
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
  }
  ~Session() {
    txn_set_services(nullptr);
    log_set_services(nullptr);
  }
};

int work(const std::string& dir, uint32_t seed) {
  int status = 1;
  run_in_package(TaskMode::Thread, [&] {
    TaskGroup g(1);
    g.spawn([&] {
      Session s;
      const std::string path = dir + "/db.log";
      LogWriter w(1, 12);
      if (w.log_open(path.c_str(), nullptr, true, 41, 0) != 0) return;
      s.db.log = &w;
      Workload load(&s.db, kConnections, seed);
      load.before_commit = [&](const KeyedRows& rows) { say("P %" PRIu64 " %" PRIu64 "\n", load.commits + 1, rows_digest(rows)); };
      for (int i = 0; i < kWorkSteps; ++i) {
        if (load.step(&w)) say("A %" PRIu64 " %" PRIu64 "\n", load.commits, 0);
      }
      load.abandon();
      w.log_close();
      status = 0;
    });
    g.wait();
  });
  return status;
}

// The digests a recovery may give: after the last acknowledged commit, or after the one
// commit asked for next.
struct Expected {
  uint64_t acked = 0;
  uint64_t acked_digest = rows_digest({});
  bool pending = false;
  uint64_t pending_digest = 0;
};

Expected read_acks(const std::string& file) {
  Expected e;
  std::ifstream in(file);
  std::string line;
  std::map<uint64_t, uint64_t> asked;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line cut by the kill
    std::istringstream words(line);
    char what = 0;
    uint64_t n = 0;
    uint64_t digest = 0;
    words >> what >> n >> digest;
    if (what == 'P') asked[n] = digest;
    if (what == 'A') {
      e.acked = n;
      e.acked_digest = asked.at(n);
    }
  }
  auto next = asked.find(e.acked + 1);
  if (next != asked.end()) {
    e.pending = true;
    e.pending_digest = next->second;
  }
  return e;
}

// The recovery checks run as test cases over a page cache and a database file (the storage
// tests' fixture); main hands them their arguments.
std::string g_dir;
std::string g_acks;
uint32_t g_seed = 0;

class CrashRecovery : public stored_table_fixture::StoredIntTableTest {};

TEST_F(CrashRecovery, Check) {
  const Expected e = read_acks(g_acks);
  const std::string path = g_dir + "/db.log";
  start_cache(1024);
  store_test::in_task([&] {
    Session s;
    open_int_table();
    const LogReplayResult result = replay_log(path);
    // Killed before the log was made or its header page written: it never held a record.
    if ((result.status == ENOENT || result.status == static_cast<int32_t>(LogOpenResult::BAD_FILE)) && e.acked == 0) {
      close_int_table();
      return;
    }
    ASSERT_EQ(result.status, 0);
    KeyedRows rows = this->rows();
    const uint64_t digest = rows_digest(rows);
    ASSERT_TRUE(digest == e.acked_digest || (e.pending && digest == e.pending_digest))
        << rows.size() << " rows; acknowledged commit " << e.acked << " does not match";
    close_int_table();
    // Reopened where the last complete record ends: one more commit, and the log replays
    // to the new end with it.
    {
      TxnDatabase db;
      db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
      LogWriter w(1, 12);
      ASSERT_EQ(w.log_open(path.c_str(), nullptr, false, 0, 0), 0);
      ASSERT_EQ(w.log_continue_at(result.end_page, result.end_offset), 0);
      db.log = &w;
      ModelStore store;
      ModelLogTable shape;
      MemUndoPages pages(1024);
      ModelUndoActions actions(&store);
      ModelOps ops{&store, &shape};
      ModelConn c(99, &db, &pages, &actions);
      ops.insert(&c, &w, -1, 7, 7);
      ASSERT_TRUE(txn_commit(&c.txn));
      w.log_close();
    }
    rows[-1] = {-1, 7, 7};
    open_int_table();
    const LogReplayResult again = replay_log(path);
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(this->rows(), rows);
    close_int_table();
  });
}

// The power-loss round: a live run over a stored table in a database file with its log
// (connections changing it through table cursors, checkpoints between transactions), a
// simulated power loss at a random step, then checkpoint restore and replay.
class CrashPower : public table_recovery_support::TableRecoveryTest {};

TEST_F(CrashPower, Round) {
  int checkpoints = 0;
  int open_at_crash = 0;
  crash_round(g_seed, &checkpoints, &open_at_crash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s work|power DIR SEED | check DIR ACKS\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "work") return work(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  if (mode == "check" || mode == "power") {
    g_dir = argv[2];
    if (mode == "check") g_acks = argv[3];
    else g_seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::string filter = mode == "check" ? "--gtest_filter=CrashRecovery.Check" : "--gtest_filter=CrashPower.Round";
    char brief[] = "--gtest_brief=1";
    char* args[] = {argv[0], filter.data(), brief, nullptr};
    return run_cache_tests(3, args);
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
