// A process killed (SIGKILL) while it creates, fills and drops tables: the pages of each
// dropped table go back after its commit and are taken again by the tables made after it
// (catalog/page_release.h). The test starts this same program again as a child running the
// workload case, kills it after a delay each round chooses, then starts the database
// itself. After the recovery: no table whose drop was acknowledged is back, the
// acknowledged tables are there (give or take the one change in flight), the kept table
// holds at least its acknowledged rows, and every table's table check and consistency
// check pass; a new table and new rows in every table keep them clean (two tables sharing a
// page would break one of them), also after a clean restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/btree_table_check.h"
#include "access/table_check.h"
#include "catalog/table_consistency.h"
#include "catalog/table_drop.h"
#include "database_life_test_support.h"

extern char** environ;

namespace drop_kill_test {

using namespace life_test;

constexpr const char* kDropDbEnv = "ROWAN_DROP_KILL_DB";
constexpr const char* kDropLedgerEnv = "ROWAN_DROP_KILL_LEDGER";
constexpr int kTableRows = 3000;

class DropKillTest : public DatabaseLifeTest {};

std::string filler(int k) { return "v" + std::to_string(k) + std::string(30, 'd'); }

void check_whole(Database* db, uint32_t table, const std::string& what) { expect_table_checks_pass(db, table, what); }

// The child's workload (runs only when started by the kill test): a kept table "keep"
// ("K id"), then round after round a table made ("N id" once it exists), filled and given
// an index ("C id" after the commits), the oldest of more than two dropped ("D id" after
// its commit), and rows added to the kept table ("R n": n rows acknowledged in all).
TEST_F(DropKillTest, Workload) {
  const char* path = std::getenv(kDropDbEnv);
  const char* ledger_path = std::getenv(kDropLedgerEnv);
  if (path == nullptr || ledger_path == nullptr) {
    GTEST_SKIP() << "run by the kill test only";
  }
  std::error_code ignored;
  std::filesystem::remove(dir_.path(), ignored);
  std::ofstream ledger(ledger_path, std::ios::app);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "dropkill", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("dropkill");
    ASSERT_NE(db, nullptr);
    LifeConn c(1, db);
    const uint32_t keep = create_table(&c, "keep");
    ASSERT_NE(keep, 0u);
    ledger << "K " << keep << std::endl;
    std::vector<uint32_t> live;
    int kept_rows = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
      const std::string name = "t" + std::to_string(i);
      const uint32_t table = create_table(&c, name.c_str());
      ASSERT_NE(table, 0u);
      ledger << "N " << table << std::endl;
      current_conn() = &c;
      for (int k = 0; k < kTableRows; ++k) {
        ASSERT_TRUE(insert_row(&c, table, k, filler(k)));
        if (k % 1000 == 999) {
          ASSERT_TRUE(txn_commit(&c.txn));
        }
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      ASSERT_NE(add_descending_key_index(&c, table, (name + "_down").c_str()), 0u);
      ledger << "C " << table << std::endl;
      live.push_back(table);
      if (live.size() > 2) {
        const uint32_t gone = live.front();
        live.erase(live.begin());
        current_conn() = &c;
        uint32_t st = 0;
        TableDef* t = cat_table_load(db, gone, &st);
        ASSERT_NE(t, nullptr);
        {
          CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
          ASSERT_EQ(cat_drop_table(t, true), uint32_t{ERR_SUCCESS});
        }
        t->release();
        ASSERT_TRUE(txn_commit(&c.txn));
        ledger << "D " << gone << std::endl;
      }
      current_conn() = &c;
      for (int k = 0; k < 50; ++k) ASSERT_TRUE(insert_row(&c, keep, kept_rows + k, "kept"));
      ASSERT_TRUE(txn_commit(&c.txn));
      kept_rows += 50;
      ledger << "R " << kept_rows << std::endl;
    }
  });
}

struct Ledger {
  uint32_t keep = 0;
  std::set<uint32_t> made;     // "N": the table exists (its creation committed)
  std::set<uint32_t> filled;   // "C"
  std::set<uint32_t> dropped;  // "D"
  int kept_rows = 0;
};

Ledger read_ledger(const std::string& path) {
  Ledger l;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    char kind = 0;
    uint32_t v = 0;
    s >> kind;
    if (!(s >> v)) continue;
    if (kind == 'K') l.keep = v;
    if (kind == 'N') l.made.insert(v);
    if (kind == 'C') l.filled.insert(v);
    if (kind == 'D') l.dropped.insert(v);
    if (kind == 'R') l.kept_rows = int(v);
  }
  return l;
}

TEST_F(DropKillTest, AKillAmongDropsAndNewTablesNeverLeavesAPageUsedTwice) {
  const std::string self = "/proc/self/exe";
  std::mt19937 random(static_cast<uint32_t>(::getpid()));
  for (int round = 0; round < 3; ++round) {
    const std::string path = dir_.file("kill" + std::to_string(round) + ".db");
    const std::string ledger_path = dir_.file("kill_ledger" + std::to_string(round));
    write_file(path);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "GTEST_", 6) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back(std::string(kDropDbEnv) + "=" + path);
    env_text.push_back(std::string(kDropLedgerEnv) + "=" + ledger_path);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=DropKillTest.Workload";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once a drop has been acknowledged, a delay into the following changes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_ledger(ledger_path).dropped.empty() && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the workload ended before its first drop";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 600));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the workload ended on its own: " << status;
    const Ledger acked = read_ledger(ledger_path);
    ASSERT_NE(acked.keep, 0u);
    ASSERT_FALSE(acked.dropped.empty());
    // Reported, not required: how far the workload got.
    std::printf("round %d: %zu tables made, %zu dropped before the kill\n", round, acked.made.size(),
                acked.dropped.size());

    start_cache(256);
    in_life_task([&] {
      const std::string what = "round " + std::to_string(round);
      ASSERT_EQ(start(path, "dropkill", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("dropkill");
      ASSERT_NE(db, nullptr);
      std::map<uint32_t, std::string> tables = user_tables(db);
      for (uint32_t id : acked.dropped) {
        EXPECT_EQ(tables.count(id), 0u) << what << ": dropped table " << id << " is back";
      }
      int missing = 0;
      for (uint32_t id : acked.filled) {
        if (acked.dropped.count(id) == 0 && tables.count(id) == 0) ++missing;
      }
      EXPECT_LE(missing, 1) << what << ": only the drop in flight may be missing";
      ASSERT_EQ(tables.count(acked.keep), 1u);
      for (const auto& [id, name] : tables) check_whole(db, id, what + " after the kill: " + name);
      const size_t kept = rows_of(db, acked.keep, false).size();
      EXPECT_GE(kept, size_t(acked.kept_rows)) << what;
      EXPECT_LE(kept, size_t(acked.kept_rows + 50)) << what;
      // New pages everywhere: a new table, and rows in every table.
      {
        LifeConn c(2, db);
        const uint32_t fresh = create_table(&c, "fresh");
        ASSERT_NE(fresh, 0u);
        current_conn() = &c;
        for (int k = 0; k < kTableRows; ++k) ASSERT_TRUE(insert_row(&c, fresh, k, filler(k)));
        for (const auto& [id, name] : tables) {
          for (int k = 0; k < 200; ++k) ASSERT_TRUE(insert_row(&c, id, 500000 + k, filler(k))) << name;
        }
        ASSERT_TRUE(txn_commit(&c.txn));
        current_conn() = nullptr;
      }
      tables = user_tables(db);
      for (const auto& [id, name] : tables) check_whole(db, id, what + " after new rows: " + name);
      leave(db);
      EXPECT_EQ(db_stop("dropkill", false, false), DBSTART_ROW_STARTED);
      ASSERT_EQ(start(path, "dropkill", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      db = enter("dropkill");
      ASSERT_NE(db, nullptr);
      for (const auto& [id, name] : user_tables(db)) check_whole(db, id, what + " after a clean restart: " + name);
      leave(db);
      EXPECT_EQ(db_stop("dropkill", false, false), DBSTART_ROW_STARTED);
    });
    stop_cache();
  }
}

}  // namespace drop_kill_test
