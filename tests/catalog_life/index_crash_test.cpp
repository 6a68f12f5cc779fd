// A process killed (SIGKILL) while it creates and drops indexes on a table of many rows:
// the test starts this same program again as a child running the workload case, kills it
// after a delay each round chooses (so the kill falls inside an index build, its catalog
// rows or its commit, or between them), and then starts the database itself. After the
// recovery the table's definition is the one of the last acknowledged change or of the
// change in flight (never a mix), every index column row belongs to an index row, the
// consistency check and the table check over rows and every index pass, and the database
// takes one more index and row changes, which survive a clean restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/system_tables.h"
#include "catalog/table_consistency.h"
#include "catalog/table_parts.h"
#include "database_life_test_support.h"

extern char** environ;

namespace index_crash_test {

using namespace life_test;

constexpr const char* kDbEnv = "ROWAN_INDEX_CRASH_DB";
constexpr const char* kLedgerEnv = "ROWAN_INDEX_CRASH_LEDGER";
constexpr int kRows = 30000;

class IndexCrashTest : public DatabaseLifeTest {
 public:
  using DatabaseLifeTest::enter;
  using DatabaseLifeTest::leave;
  using DatabaseLifeTest::start;
};

// Index i of the workload: over the key (odd i, unique) or the note (even i).
uint32_t create_index(LifeConn* c, uint32_t table, int i) {
  current_conn() = c;
  DbDictionary* d = db_dictionary(c->db);
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(3, 0);
  static const char kLetters[] = {CAT_INDEX_UNIQUE_CONSTRAINT, CAT_INDEX_NOT_UNIQUE, CAT_LETTER_ASC};
  row.set_text(4, i % 2 == 1 ? &kLetters[0] : &kLetters[1], 1);
  row.set_number(5, 1);
  if ((d->capabilities & 0x3u) != 0) {
    row.set_text(8, CAT_INDEX_ATTR_A_TEXTS[0]);
    row.set_text(9, CAT_INDEX_ATTR_B_TEXTS[1]);
  }
  if ((d->capabilities & 0x4u) != 0) row.set_number(10, d->default_index_option);
  std::vector<CatalogRow> keys(1);
  keys[0].set_number(3, i % 2 == 1 ? 1 : 2);
  keys[0].set_text(4, &kLetters[2], 1);
  const std::string name = "ix" + std::to_string(i);
  uint32_t id = 0;
  CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
  const uint32_t status = cat_create_index(c->db, &row, name.c_str(), &keys, true, &id);
  return status == ERR_SUCCESS ? id : 0;
}

// The index ids of the table's definition (not foreign keys), and the check that every
// SYSTAB_INDEX_COLUMNS row of the table belongs to a SYSTAB_INDEXES row.
std::set<uint32_t> defined_indexes(Database* db, uint32_t table) {
  std::set<uint32_t> out;
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table, &status);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return out;
  cat_table_ensure_indexes(t);
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    if ((x->flags & IDX_FOREIGN_KEY) == 0 && !x->is_primary_key()) out.insert(x->index_id);
  }
  t->release();
  std::set<uint32_t> rows;
  {
    CatalogCursor c(db, SYSTAB_INDEXES);
    CatalogRow row;
    CatalogRowId at{};
    while (c && tcur_fetch_row(c.get(), &row, &at) == 1) {
      if (row.number(0) == table) rows.insert(static_cast<uint32_t>(row.number(1)));
    }
  }
  EXPECT_EQ(rows, out) << "the index rows and the definition differ";
  CatalogCursor c(db, SYSTAB_INDEX_COLUMNS);
  CatalogRow row;
  CatalogRowId at{};
  while (c && tcur_fetch_row(c.get(), &row, &at) == 1) {
    if (row.number(0) == table) {
      EXPECT_EQ(rows.count(static_cast<uint32_t>(row.number(1))), 1u)
          << "an index column row of index " << row.number(1) << " without its index row";
    }
  }
  return out;
}

// The table check over the rows and every index of the bound table, and the consistency
// check.
void check_table(Database* db, uint32_t table, const std::string& what) { expect_table_checks_pass(db, table, what); }

// The child's workload (runs only when started by the kill test): a table of kRows rows,
// then indexes created and now and then dropped, each change committed and written to the
// ledger ("T id" once the table is there; "B i" before index i, "A i id" after its commit,
// "X id" after the drop of index id committed). Runs until killed (at most 60 s).
TEST_F(IndexCrashTest, Workload) {
  const char* path = std::getenv(kDbEnv);
  const char* ledger_path = std::getenv(kLedgerEnv);
  if (path == nullptr || ledger_path == nullptr) {
    GTEST_SKIP() << "run by the kill test only";
  }
  // This process is killed: its own scratch directory (unused) goes now.
  std::error_code ignored;
  std::filesystem::remove(dir_.path(), ignored);
  std::ofstream ledger(ledger_path, std::ios::app);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "crash", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("crash");
    ASSERT_NE(db, nullptr);
    LifeConn c(1, db);
    const uint32_t table = create_table(&c, "many");
    ASSERT_NE(table, 0u);
    current_conn() = &c;
    for (int k = 0; k < kRows; ++k) {
      ASSERT_TRUE(insert_row(&c, table, k, "n" + std::to_string(k % 997)));
      if (k % 5000 == 4999) {
        ASSERT_TRUE(txn_commit(&c.txn));
      }
    }
    ASSERT_TRUE(txn_commit(&c.txn));
    ledger << "T " << table << std::endl;
    std::vector<uint32_t> live;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 1; std::chrono::steady_clock::now() < end; ++i) {
      ledger << "B " << i << std::endl;
      const uint32_t id = create_index(&c, table, i);
      ASSERT_NE(id, 0u) << err_current_state()->args;
      ASSERT_TRUE(txn_commit(&c.txn));
      ledger << "A " << i << " " << id << std::endl;
      live.push_back(id);
      if (live.size() > 3) {
        const uint32_t gone = live.front();
        live.erase(live.begin());
        current_conn() = &c;
        {
          CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
          ASSERT_EQ(cat_drop_index_def(db, table, gone), uint32_t{ERR_SUCCESS});
        }
        ASSERT_TRUE(txn_commit(&c.txn));
        ledger << "X " << gone << std::endl;
      }
    }
  });
}

// What the ledger says: the table, the indexes of the last acknowledged state, and
// whether a change was in flight.
struct Ledger {
  uint32_t table = 0;
  std::set<uint32_t> acknowledged;
  bool creating = false;  // "B" without its "A"
};

Ledger read_ledger(const std::string& path) {
  Ledger l;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    char kind = 0;
    s >> kind;
    uint32_t a = 0, b = 0;
    if (kind == 'T' && (s >> a)) l.table = a;
    if (kind == 'B') l.creating = true;
    if (kind == 'A' && (s >> a >> b)) {
      l.acknowledged.insert(b);
      l.creating = false;
    }
    if (kind == 'X' && (s >> a)) l.acknowledged.erase(a);
  }
  return l;
}

TEST_F(IndexCrashTest, AKillDuringIndexChangesLeavesTheOldOrTheNewDefinition) {
  const std::string self = "/proc/self/exe";
  std::mt19937 random(static_cast<uint32_t>(::getpid()));
  int rounds_inside = 0;
  for (int round = 0; round < 4; ++round) {
    const std::string path = dir_.file("crash" + std::to_string(round) + ".db");
    const std::string ledger_path = dir_.file("ledger" + std::to_string(round));
    write_file(path);
    // The child's environment: this one without the test runner's sharding and filter
    // (the child runs the workload case alone), with the database and ledger paths.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "GTEST_", 6) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back(std::string(kDbEnv) + "=" + path);
    env_text.push_back(std::string(kLedgerEnv) + "=" + ledger_path);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=IndexCrashTest.Workload";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once the table is there, a delay into the index changes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_ledger(ledger_path).table == 0 && std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the workload ended before its table was made";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 400));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the workload ended on its own: " << status;
    const Ledger acked = read_ledger(ledger_path);
    ASSERT_NE(acked.table, 0u);
    if (acked.creating) ++rounds_inside;

    start_cache(256);
    in_life_task([&] {
      ASSERT_EQ(start(path, "crash", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("crash");
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(db_bind_table(db, acked.table));
      const std::set<uint32_t> found = defined_indexes(db, acked.table);
      // The acknowledged indexes, give or take the one change in flight.
      std::set<uint32_t> missing;
      std::set<uint32_t> extra;
      for (uint32_t id : acked.acknowledged) {
        if (found.count(id) == 0) missing.insert(id);
      }
      for (uint32_t id : found) {
        if (acked.acknowledged.count(id) == 0) extra.insert(id);
      }
      EXPECT_LE(missing.size() + extra.size(), 1u) << "round " << round << ": more than the change in flight differs";
      check_table(db, acked.table, "round " + std::to_string(round) + " after the kill");
      EXPECT_EQ(rows_of(db, acked.table, false).size(), size_t(kRows));
      // The database goes on: one more index and row changes through every index.
      {
        LifeConn c(2, db);
        const uint32_t id = create_index(&c, acked.table, 1001);
        ASSERT_NE(id, 0u) << err_current_state()->args;
        ASSERT_TRUE(txn_commit(&c.txn));
        current_conn() = &c;
        for (int k = 0; k < 200; ++k) ASSERT_TRUE(insert_row(&c, acked.table, kRows + k, "late"));
        ASSERT_TRUE(delete_row(&c, acked.table, 7));
        ASSERT_TRUE(txn_commit(&c.txn));
        current_conn() = nullptr;
      }
      check_table(db, acked.table, "round " + std::to_string(round) + " after new changes");
      leave(db);
      EXPECT_EQ(db_stop("crash", false, false), DBSTART_ROW_STARTED);
      ASSERT_EQ(start(path, "crash", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      db = enter("crash");
      ASSERT_NE(db, nullptr);
      ASSERT_TRUE(db_bind_table(db, acked.table));
      defined_indexes(db, acked.table);
      check_table(db, acked.table, "round " + std::to_string(round) + " after a clean restart");
      EXPECT_EQ(rows_of(db, acked.table, false).size(), size_t(kRows + 199));
      leave(db);
      EXPECT_EQ(db_stop("crash", false, false), DBSTART_ROW_STARTED);
    });
    stop_cache();
  }
  // Reported, not required: how many kills fell inside an index creation.
  std::printf("kills inside an index creation: %d of 4\n", rounds_inside);
}

}  // namespace index_crash_test
