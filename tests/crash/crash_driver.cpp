// The crash harness's driver (scripts/crash-harness.sh runs it round after round).
//
//   rowan_crash_driver work DIR SEED    the live run over a stored table (a unique and a
//                                       duplicate index) of a database file with its log:
//                                       three connections change it through table cursors
//                                       that log their changes, with undo logs, commits,
//                                       rollbacks and checkpoints between transactions, each
//                                       checkpoint keeping, renewing or renaming the log. It
//                                       runs until killed (or for 30 s). Before each commit
//                                       that changed rows it writes "P <n> <digest>" to
//                                       stdout, the digest of the rows that commit will
//                                       leave, and after the commit returned (was
//                                       acknowledged) "A <n>"; around each checkpoint
//                                       "K <mode>" and "E <mode>" (0 log kept, 1 renewed, 2
//                                       renamed); "D" when it ran to its end. The database
//                                       lives in a scratch directory named in DIR/db.where,
//                                       with the page that holds the table's figures as of
//                                       each checkpoint (written before it, so the checkpoint
//                                       holds them with the rows, as a catalog would).
//   rowan_crash_driver check DIR ACKS   takes the killed run's files over, opens the database
//                                       (its checkpoint restore), attaches the table as of
//                                       that checkpoint, replays the log from the header's
//                                       position, ends every connection (open transactions
//                                       rolled back), and checks the rows and the table check
//                                       (rows and both indexes): exactly the rows of the last
//                                       acknowledged commit, or of the one commit asked for
//                                       after it (its record may have become durable before
//                                       the kill). Then the database goes on: one more row
//                                       is committed to its log through a logged cursor, the process "dies" (cached pages lost),
//                                       and a second recovery must give the rows plus that one.
//   rowan_crash_driver power DIR SEED   a live run of the same kind with every unsynced write
//                                       tracked, a simulated power loss at a random step (each
//                                       unsynced write kept, lost or torn), then the
//                                       checkpoint restore, replay from the checkpoint and the
//                                       check against the acknowledged commits and the table
//                                       check. (DIR unused: the database lives in a scratch
//                                       directory.)
// Exit status 0 when the check holds (work: when it ran to its end), 1 otherwise.
#include <gtest/gtest.h>  // the task harness names its parameter type
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "cache/cache_test_support.h"
#include "platform/file_faults.h"
#include "runtime/fatal_error.h"
#include "runtime/task_harness.h"
#include "txn/log_files.h"
#include "txn/txn_test_support.h"
#include "txn_storage/table_recovery_test_support.h"

using namespace txntest;
using table_recovery_support::LiveConn;
using table_recovery_support::Rows;
using table_recovery_support::SavedTable;

namespace {

constexpr int kWorkSteps = 50000000;
constexpr auto kWorkLimit = std::chrono::seconds(30);
constexpr uint32_t kFiguresMagic = 0x46494753;  // "FIGS"

void say(const char* format, uint64_t a, uint64_t b) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, format, a, b);
  // One write per line: a kill leaves whole lines behind it, at most one cut last line.
  if (n > 0 && write(1, line, static_cast<size_t>(n)) != n) std::_Exit(1);
}

// The digests a recovery may give: after the last acknowledged commit, or after the one
// commit asked for next.
struct Expected {
  uint64_t acked = 0;
  uint64_t acked_digest = rows_digest({});
  bool pending = false;
  uint64_t pending_digest = 0;
  bool done = false;  // the run ended by itself: it was not killed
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
    if (what == 'D') e.done = true;
  }
  auto next = asked.find(e.acked + 1);
  if (next != asked.end()) {
    e.pending = true;
    e.pending_digest = next->second;
  }
  return e;
}

std::string g_dir;
std::string g_acks;
uint32_t g_seed = 0;

// The live table over a database file, with the table's figures kept in one of its pages.
class CrashTable : public table_recovery_support::TableRecoveryTest {
 protected:
  void write_figures(uint32_t page, const SavedTable& s) {
    PageWriteGuard f = cache_->fix_update(store_test::DB, page);
    uint8_t* p = f.data() + PAGE_HEADER_SIZE;
    const uint32_t words[] = {kFiguresMagic,
                              s.primary.first,
                              s.primary.last,
                              static_cast<uint32_t>(s.primary.page_count),
                              s.primary.reserve,
                              s.overflow.first,
                              s.overflow.last,
                              static_cast<uint32_t>(s.overflow.page_count),
                              static_cast<uint32_t>(s.rows),
                              static_cast<uint32_t>(s.rows >> 32),
                              s.roots[0],
                              s.roots[1]};
    for (uint32_t i = 0; i < std::size(words); ++i) le32_put(p + 4 * i, words[i]);
  }
  bool read_figures(uint32_t page, SavedTable* s) {
    const std::vector<uint8_t> bytes = cached_page(page);
    const uint8_t* p = bytes.data() + PAGE_HEADER_SIZE;
    auto word = [&](uint32_t i) { return le32_get(p + 4 * i); };
    if (word(0) != kFiguresMagic) return false;
    s->primary.first = word(1);
    s->primary.last = word(2);
    s->primary.page_count = static_cast<int32_t>(word(3));
    s->primary.reserve = static_cast<uint16_t>(word(4));
    s->overflow.first = word(5);
    s->overflow.last = word(6);
    s->overflow.page_count = static_cast<int32_t>(word(7));
    s->rows = word(8) | (uint64_t{word(9)} << 32);
    s->roots[0] = word(10);
    s->roots[1] = word(11);
    return true;
  }
  // The database opened again, its table attached as the figures page saved it, and the log
  // replayed into it.
  void reopen_and_recover(uint32_t figures) {
    ASSERT_EQ(open_db(ext0_, false), 0);
    SavedTable saved;
    ASSERT_TRUE(read_figures(figures, &saved));
    attach_table(&saved);
    recover();
  }
  // A checkpoint of the given mode: the log kept (0), renewed (1) or renamed away (2).
  void checkpoint_mode(uint32_t mode) {
    if (mode == 2) {
      ASSERT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_SUCCESS);
      char renamed[DB_LOG_PATH_BYTES + 16];
      ASSERT_EQ(log_truncate(&db_, nullptr, 0, renamed, sizeof renamed), ERR_SUCCESS);
      return;
    }
    db_.renew_log_after_checkpoint = mode == 1;
    checkpoint_now();
    db_.renew_log_after_checkpoint = false;
  }
};

class CrashKill : public CrashTable {};

TEST_F(CrashKill, Work) {
  std::mt19937 rng(g_seed);
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    attach_table(nullptr);
    const uint32_t figures = fill_new_pages(1, 0)[0];
    write_figures(figures, save());
    checkpoint_now();
    {
      std::ofstream where(g_dir + "/db.where");
      where << dir_.path() << " " << figures << "\n";
    }
    uint64_t commits = 0;
    LiveHooks hooks;
    hooks.before_commit = [&](const Rows& after) { say("P %" PRIu64 " %" PRIu64 "\n", commits + 1, rows_digest(after)); };
    hooks.after_commit = [&] {
      ++commits;
      say("A %" PRIu64 " %" PRIu64 "\n", commits, 0);
    };
    const auto started = std::chrono::steady_clock::now();
    hooks.checkpoint = [&] {
      write_figures(figures, save());
      const uint32_t mode = rng() % 3;
      say("K %" PRIu64 " %" PRIu64 "\n", mode, 0);
      checkpoint_mode(mode);
      say("E %" PRIu64 " %" PRIu64 "\n", mode, 0);
      if (std::chrono::steady_clock::now() - started > kWorkLimit) {
        say("D %" PRIu64 " %" PRIu64 "\n", 0, 0);
        std::_Exit(0);
      }
    };
    Rows acked;
    SavedTable saved;
    int checkpoints = 0;
    int open_at_crash = 0;
    live_run(rng, kWorkSteps, hooks, &acked, &saved, &checkpoints, &open_at_crash);
    say("D %" PRIu64 " %" PRIu64 "\n", 0, 0);
    std::_Exit(HasFailure() ? 1 : 0);
  });
}

class CrashKillCheck : public CrashTable {};

TEST_F(CrashKillCheck, Recover) {
  const Expected e = read_acks(g_acks);
  std::string source;
  uint32_t figures = 0;
  {
    std::ifstream where(g_dir + "/db.where");
    if (!(where >> source >> figures)) {
      // Killed before the database and its first checkpoint were there: nothing acknowledged.
      EXPECT_EQ(e.acked, 0u);
      return;
    }
  }
  ASSERT_TRUE(std::filesystem::is_directory(source)) << source;
  if (e.done) {
    // Not killed: nothing to recover.
    std::filesystem::remove_all(source);
    return;
  }
  // The killed run's files become this test's.
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    const std::filesystem::path to = std::filesystem::path(dir_.path()) / entry.path().filename();
    std::filesystem::copy_file(entry.path(), to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::remove_all(source);
  Rows recovered;
  start_cache(512);
  cache_test::in_task([&] {
    reopen_and_recover(figures);
    if (HasFatalFailure()) return;
    recovered = rows();
    const uint64_t digest = rows_digest(recovered);
    ASSERT_TRUE(digest == e.acked_digest || (e.pending && digest == e.pending_digest))
        << recovered.size() << " rows; acknowledged commit " << e.acked << " does not match";
    // The database goes on from here: one more row committed to its log.
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    db.log = db_.writer;
    MemUndoPages pages(512);
    TableUndoActions actions(&tables_);
    {
      LiveConn c(9, &db, &pages, &actions);
      TableCursor cur(&ref_, &c.undo, &c.txn);
      for (uint32_t i = 0; i < kColumns; ++i) set(&cur, i, i == 0 ? -1 : 7);
      ASSERT_EQ(cur.insert(), STAB_OK);
      ASSERT_TRUE(txn_commit(&c.txn));
    }
    recovered[-1] = {-1, 7, 7};
    // A kill again: the cached pages go, what was written stays.
    kill_database();
  });
  stop_cache();
  if (HasFatalFailure()) return;
  start_cache(512);
  cache_test::in_task([&] {
    reopen_and_recover(figures);
    if (HasFatalFailure()) return;
    EXPECT_EQ(rows(), recovered);
    kill_database();
  });
  stop_cache();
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
  const char* filters[][2] = {{"work", "CrashKill.Work"}, {"check", "CrashKillCheck.Recover"}, {"power", "CrashPower.Round"}};
  for (const auto& [name, test] : filters) {
    if (mode != name) continue;
    g_dir = argv[2];
    if (mode == "check") g_acks = argv[3];
    else g_seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::string filter = std::string("--gtest_filter=") + test;
    char brief[] = "--gtest_brief=1";
    char* args[] = {argv[0], filter.data(), brief, nullptr};
    return run_cache_tests(3, args);
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
