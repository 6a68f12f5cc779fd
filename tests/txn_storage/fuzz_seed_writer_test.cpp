// Writes the seed corpus of the recorded-undo-chain fuzz target (tests/fuzz/
// fuzz_undo_chain_list.cpp) from chains the engine itself laid out in a database file and
// recorded as a checkpoint does: no chain, one chain over several pages, and three chains of
// different lengths. Run by hand when the page layout changes (one command line):
//   ROWAN_FUZZ_SEED_DIR=tests/fuzz/corpus build/release/tests/test_txn_storage
//     --gtest_also_run_disabled_tests --gtest_filter='FuzzSeedsUndoChains*'
#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "cache/store_db_fixture.h"
#include "catalog/table_row_access.h"
#include "catalog/table_rollback.h"
#include "fuzz/fuzz_stored_table.h"
#include "txn/log_reader.h"
#include "txn/log_writer.h"
#include "txn/row_change_log.h"
#include "txn/txn_end.h"
#include "txn/undo_pages.h"

namespace fuzz_seed_writer_test {

class FuzzSeedsUndoChains : public store_test::StoreDbTest {
 protected:
  // The target's input: mode byte, value H, the page count, then each page's header after
  // its number word, as the cache holds it. The file grows by more than a page at a time:
  // the target's file ends after the highest page `logs` use.
  void write_seed(const std::string& path, uint8_t mode, uint64_t h, DatabaseUndoPages* pages,
                  std::initializer_list<const UndoLog*> logs) {
    uint32_t file_pages = 2;
    for (const UndoLog* log : logs)
      for (uint32_t p = log->newest_page(); p != 0; p = pages->previous_page(p)) file_pages = std::max(file_pages, p + 1);
    ASSERT_LE(file_pages, 64u) << "the target reads files of up to 64 pages";
    std::vector<uint8_t> bytes;
    bytes.push_back(mode);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(h >> (8 * i)));
    bytes.push_back(static_cast<uint8_t>(file_pages - 2));
    for (uint32_t page = 1; page < file_pages; ++page) {
      const std::vector<uint8_t> p = cached_page(page);
      bytes.insert(bytes.end(), p.begin() + 4, p.begin() + PAGE_HEADER_SIZE);
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(FuzzSeedsUndoChains, DISABLED_WriteRecordedChains) {
  const char* base = std::getenv("ROWAN_FUZZ_SEED_DIR");
  if (base == nullptr) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  const std::string out = std::string(base) + "/undo_chain_list/";
  start_cache(64);
  store_test::in_task([&] {
    ASSERT_EQ(open_db(0, true), 0);
    DatabaseUndoPages pages(store_test::DB);
    StoredTableDirectory none;
    TableUndoActions actions(&none);
    write_seed(out + "seed-no-chain", 0x06, pages.record_chains(nullptr, 0), &pages, {});
    // Chains of connections 1 to 3, of about 1, 4 and 2 pages; records of database values
    // fill them as a transaction's undo records do.
    UndoLog one(&pages, &actions, 1, false, true);
    UndoLog two(&pages, &actions, 2, false, true);
    UndoLog three(&pages, &actions, 3, false, true);
    for (uint32_t i = 0; i < 3200; ++i) {
      two.record_database_value(i);
      if (i % 2 == 0) three.record_database_value(i);
      if (i % 8 == 0) one.record_database_value(i);
    }
    ASSERT_GT(two.pages_in_use(), 2u);
    UndoChain chain_two{2, two.oldest_page(), two.newest_page(), 0};
    write_seed(out + "seed-one-chain", 0x06, pages.record_chains(&chain_two, 1), &pages, {&two});
    write_seed(out + "seed-one-chain-no-room", 0x00, pages.record_chains(&chain_two, 1), &pages, {&two});
    const UndoChain all[3] = {{1, one.oldest_page(), one.newest_page(), 0},
                              {2, two.oldest_page(), two.newest_page(), 0},
                              {3, three.oldest_page(), three.newest_page(), 0}};
    write_seed(out + "seed-three-chains", 0x06, pages.record_chains(all, 3), &pages, {&one, &two, &three});
    write_seed(out + "seed-three-chains-room-for-one", 0x05, pages.record_chains(all, 3), &pages, {&one, &two, &three});
    one.roll_back_all();
    two.roll_back_all();
    three.roll_back_all();
    clean_close();
  });
  stop_cache();
}

}  // namespace fuzz_seed_writer_test

// Writes the seed corpora of the damage targets over a real stored table (tests/fuzz/
// fuzz_table_page.cpp and fuzz_table_replay.cpp): every row and index page of the table's
// database file as the engine wrote it, and logs of a workload of three connections over the same table's
// rows (whole files and record bytes). One command line:
//   ROWAN_FUZZ_SEED_DIR=tests/fuzz/corpus build/release/tests/test_txn_storage
//     --gtest_also_run_disabled_tests --gtest_filter='FuzzSeedsStoredTable*'
namespace fuzz_seed_writer_test {

namespace {

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The record bytes of a log, read to its clean end.
std::vector<uint8_t> log_record_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  LogReader reader;
  EXPECT_EQ(reader.open(path.c_str()), 0);
  uint8_t b;
  while (reader.read_bytes(&b, 1)) out.push_back(b);
  return out;
}

}  // namespace

TEST(FuzzSeedsStoredTable, DISABLED_WriteTablePagesAndLogs) {
  const char* base = std::getenv("ROWAN_FUZZ_SEED_DIR");
  if (base == nullptr) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  const std::string dir = fuzz_table::scratch_dir();
  uint32_t written = 0;
  {
  // The page target's table: keys from 0.
  fuzz_table::Table pages_of;
  pages_of.build(dir + "/pages.db", 0);
  const std::vector<uint8_t>& image = pages_of.image();
  for (uint32_t page = 1; page < pages_of.file_pages(); ++page) {
    std::vector<uint8_t> seed{static_cast<uint8_t>(page % 4 | (page * 5 % 64) << 2), static_cast<uint8_t>(page),
                              static_cast<uint8_t>(page >> 8)};
    // The page as the cache holds it (the file's form has its ends exchanged).
    std::vector<uint8_t> held(image.begin() + static_cast<long>(page) * store_test::PAGE,
                              image.begin() + static_cast<long>(page + 1) * store_test::PAGE);
    const PageTransform plain{store_test::PAGE, nullptr, 0, false};
    page_transform_after_read(plain, held.data(), page);
    const uint16_t type = page_type(held.data());
    const bool table_page =
        (type == PAGE_TYPE_ROW || type == PAGE_TYPE_INDEX) && page_owner(held.data()) == page_owner_encode(txntest::kTable);
    const bool list_page = type == PAGE_TYPE_FREE_LIST && page_count(held.data()) != 0;
    if (!table_page && !list_page) continue;
    seed.insert(seed.end(), held.begin(), held.end());
    write_bytes(std::string(base) + "/table_page/seed-page-" + std::to_string(page), seed);
    ++written;
  }
  pages_of.finish();
  }
  EXPECT_GT(written, 20u);
  // The replay target's table (keys from 1000): the workloads start from its image.
  fuzz_table::Table t;
  t.build(dir + "/seed.db", 1000);
  const std::vector<uint8_t>& image = t.image();
  // Logged workloads of three connections over the table's rows (keys below the table's
  // own), with the engine's cursors writing the records; each ends with transactions open.
  txntest::CountingTxnServices services;
  txntest::QuietLogServices log_services;
  txn_set_services(&services);
  log_set_services(&log_services);
  txn_install_row_change_log();
  store_test::in_task([&] {
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const std::string path = dir + "/w" + std::to_string(seed) + ".log";
      std::remove(path.c_str());
      auto* w = new LogWriter(store_test::DB, 9);
      ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
      db.log = w;
      t.open_over(image);
      t.rebuild_hints();
      {
        txntest::MemUndoPages pages(1024);
        TableUndoActions actions(t.tables());
        std::vector<std::unique_ptr<txntest::ModelConn>> conns;
        for (uint16_t i = 1; i <= 3; ++i) conns.push_back(std::make_unique<txntest::ModelConn>(i, &db, &pages, &actions));
        std::mt19937 rng(seed);
        for (int step = 0; step < 30 * static_cast<int>(seed); ++step) {
          txntest::ModelConn* c = conns[rng() % conns.size()].get();
          const int32_t k = static_cast<int32_t>(rng() % 90) * 3 + static_cast<int32_t>(c->log.number);
          const uint32_t r = rng() % 100;
          if (r < 40) {
            TableRowAccess cur(t.ref(), &c->undo, &c->txn);
            fuzz_table::set_wide_row(&cur, k, 0);
            (void)cur.insert();
          } else if (r < 60) {
            TableRowAccess cur(t.ref(), &c->undo, &c->txn);
            if (fuzz_table::Table::find(&cur, k) == 1) {
              fuzz_table::set_wide_row(&cur, k, 1 + rng() % 3, false);
              (void)cur.update();
            }
          } else if (r < 70) {
            TableRowAccess cur(t.ref(), &c->undo, &c->txn);
            if (fuzz_table::Table::find(&cur, k) == 1) (void)cur.remove();
          } else if (r < 88) {
            EXPECT_TRUE(txn_commit(&c->txn));
          } else {
            txn_rollback(&c->txn);
          }
          err_clear();
        }
        w->log_flush_now();
        for (auto& c : conns) c->undo.roll_back_all();
      }
      t.drop();
      delete w;
      db.log = nullptr;
      std::vector<uint8_t> file{0x01};
      const std::vector<uint8_t> whole = fuzz_table::Table::read_file(path);
      file.insert(file.end(), whole.begin(), whole.begin() + std::min<size_t>(whole.size(), 65000));
      write_bytes(std::string(base) + "/table_replay/file-workload-" + std::to_string(seed), file);
      std::vector<uint8_t> records{0x00};
      const std::vector<uint8_t> bytes = log_record_bytes(path);
      records.insert(records.end(), bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 65000));
      write_bytes(std::string(base) + "/table_replay/records-workload-" + std::to_string(seed), records);
    }
  });
  t.finish();
  stab_set_log_services(nullptr);
  txn_set_services(nullptr);
  log_set_services(nullptr);
}

}  // namespace fuzz_seed_writer_test
