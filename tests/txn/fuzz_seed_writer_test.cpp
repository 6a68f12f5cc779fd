// Writes the seed corpora of the log-record and undo-record fuzz targets (tests/fuzz) from
// logs and undo chains the engine itself wrote: a logged workload of several connections, a
// log of the other record kinds, and undo chains of every undo kind. Run by hand when the
// formats change (one command line):
//   ROWAN_FUZZ_SEED_DIR=tests/fuzz/corpus build/release/tests/test_txn
//     --gtest_also_run_disabled_tests --gtest_filter='FuzzSeeds*'
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "txn/lock_test_support.h"
#include "txn/log_test_support.h"
#include "txn/txn_test_support.h"

namespace fuzz_seed_writer_test {

using namespace txntest;

// An unset variable gives an empty string, which both tests read as "skip". Otherwise the target
// is joined on as a subfolder: base c and target log_records give c/log_records.
std::string seed_dir(const char* target) {
  const char* base = std::getenv("ROWAN_FUZZ_SEED_DIR");
  return base == nullptr ? std::string() : std::string(base) + "/" + target;
}

// The mode byte goes in front and does not count towards limit, so a seed holds at most limit + 1
// bytes. Longer input is cut at limit, not refused. An ofstream creates the file but not its
// folder, so the target folders have to exist before the run.
void write_seed(const std::string& path, uint8_t mode, const std::vector<uint8_t>& bytes, size_t limit) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.put(static_cast<char>(mode));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(std::min(bytes.size(), limit)));
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The record bytes of a log, read to its clean end.
std::vector<uint8_t> record_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  LogReader reader;
  EXPECT_EQ(reader.open(path.c_str()), 0);
  // Reading one byte at a time lets the loop end exactly after the last byte the reader delivers,
  // with no need to know the record lengths.
  uint8_t b;
  while (reader.read_bytes(&b, 1)) out.push_back(b);
  return out;
}

class FuzzSeedsLog : public ::testing::Test {
 protected:
  // The services handed over are the addresses of fixture members, so TearDown has to unset them
  // before the fixture is destroyed.
  void SetUp() override {
    txn_set_services(&services);
    log_set_services(&log_services);
    dir = logtest::scratch_dir("fuzz_seeds");
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
  }
  void TearDown() override {
    txn_set_services(nullptr);
    log_set_services(nullptr);
  }
  // Reads the log back by its path, so call it only once the writer has flushed and been deleted.
  // Each log gives two seeds whose mode bytes tell the two forms apart: 1 for the file, cut at
  // 4096 bytes or eight pages, and 0 for the bare records.
  void keep(const std::string& name, const std::string& path) {
    const std::string out = seed_dir("log_records");
    // The whole file (pages of 512 bytes) and the record bytes alone.
    write_seed(out + "/file-" + name, 0x01, file_bytes(path), 4096);
    write_seed(out + "/records-" + name, 0x00, record_bytes(path), 16000);
  }
  CountingTxnServices services;
  QuietLogServices log_services;
  TxnDatabase db;
  std::string dir;
};

TEST_F(FuzzSeedsLog, DISABLED_WriteLogs) {
  // GTEST_SKIP only returns from the function it stands in, so the test stands here and not inside
  // the task's lambda.
  if (seed_dir("log_records").empty()) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  locktest::run_as_task(TaskMode::Thread, [&] {
    // The seed also sets the length of the workload: 25, 50 and 75 steps.
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      const std::string path = dir + "/w" + std::to_string(seed) + ".log";
      auto* w = new LogWriter(1, 9);
      ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
      db.log = w;
      {
        // The inner scope ends the workload, which works on db, while the writer that db.log
        // points to is still alive.
        Workload work(&db, 3, seed);
        for (int i = 0; i < 25 * static_cast<int>(seed); ++i) work.step(w);
      }
      w->log_flush_now();
      delete w;
      keep("workload-" + std::to_string(seed), path);
    }
    // The other record kinds on one connection.
    const std::string path = dir + "/kinds.log";
    auto* w = new LogWriter(1, 9);
    ASSERT_EQ(w->log_open(path.c_str(), nullptr, true, 41, 0), 0);
    db.log = w;
    MemUndoPages pages(512);
    ModelStore store;
    ModelUndoActions actions(&store);
    ModelConn c(3, &db, &pages, &actions);
    const std::string text = "update t set a = 1 where k = 2";
    LogValue statement;
    // The value points into text instead of holding its characters, so text has to outlive the log
    // calls that take statement.
    statement.bytes = reinterpret_cast<const uint8_t*>(text.data());
    statement.length = static_cast<uint32_t>(text.size());
    log_write_log_start(w);
    log_write_statement(w, &c.log, &statement, 1, 0, 0);
    log_write_mark(w, &c.log, 77);
    log_write_txn_mark(w, &c.log, 78);
    log_write_conn_mode(w, &c.log, 1, 5);
    // The definition statement is written between the call that opens the section (true) and the
    // one that closes it (false).
    log_write_def_section(w, &c.log, true);
    log_write_def_statement(w, &c.log, &statement, 1, 0, 0);
    log_write_def_section(w, &c.log, false);
    LogProcParameter params[2];
    params[0].name = LogName{"p", 1, false};
    params[0].type_code = kIntType;
    params[1].name = LogName{"q", 1, false};
    params[1].type_code = kIntType;
    LogProcedure proc;
    proc.id = 9;
    proc.owner = LogName{"dba", 3, false};
    proc.name = LogName{"pr", 2, false};
    proc.parameters = params;
    proc.parameter_count = 2;
    uint8_t four[4] = {1, 2, 3, 4};
    // One value with four bytes and one null, so that the call record covers both forms. The array
    // runs parallel to params and needs parameter_count entries.
    LogValue values[2];
    values[0].bytes = four;
    values[0].length = 4;
    values[1].null = true;
    log_write_proc_call(w, &c.log, &proc, values);
    log_write_id_range(w, &c.log, 12, 1, 5, 9, &statement);
    LogName note_texts[2] = {LogName{"alpha", 5, false}, LogName{"b", 1, true}};
    log_write_note(w, &c.log, 2, note_texts, 2, 44);
    LogLongText audit_texts[1] = {LogLongText{"connect", 7}};
    log_write_audit(w, &c.log, 3, 1, audit_texts, 1);
    const uint8_t xid[6] = {9, 8, 7, 6, 5, 4};
    (void)log_write_dtc_prepare(w, &c.log, 1, xid, 6);
    log_write_dtc_forget(w, &c.log);
    LogName commit_name{"n1", 2, false};
    log_write_commit_named(w, &c.log, &commit_name);
    log_write_rollback(w, &c.log);
    log_write_disconnect(w, &c.log);
    log_write_shutdown(w, &c.log);
    w->log_flush_now();
    delete w;
    keep("kinds", path);
    // The fixture's database outlives the deleted writer, so the pointer must not stay in it.
    db.log = nullptr;
  });
}

TEST(FuzzSeeds, DISABLED_WriteUndoChains) {
  const std::string out = seed_dir("undo_records");
  if (out.empty()) GTEST_SKIP() << "ROWAN_FUZZ_SEED_DIR not set";
  // The pass number is used twice: as the wide flag of the undo log and, below, as the low bit of
  // each seed's mode byte.
  for (int wide = 0; wide < 2; ++wide) {
    MemUndoPages pages(256);
    ModelStore store;
    ModelUndoActions actions(&store);
    UndoLog log(&pages, &actions, 1, wide != 0, true);
    UndoTable table;
    table.id = 100;
    // The copy keeps id 100, so temp differs from table only in its flag.
    UndoTable temp = table;
    temp.temporary = true;
    UndoTable big = table;
    // 70000 is above 65535 and does not fit 16 bits, so this table is recorded in the wide pass
    // only.
    big.id = 70000;
    uint8_t old_a[4] = {1, 0, 0, 0}, old_b[40] = {};
    UndoColumnChange changes[2];
    changes[0].column = 1;
    changes[0].old_bytes = old_a;
    changes[0].old_length = 4;
    changes[1].column = 2;
    changes[1].old_bytes = old_b;
    changes[1].old_length = sizeof old_b;
    log.record_insert(UndoRow{3, 1, 100}, table);
    log.record_delete(UndoRow{3, 2, 100}, table);
    log.record_update(UndoRow{3, 1, 100}, table, changes, 2);
    // A count of 1 takes the first change only, while the update before it carries both.
    log.record_update(UndoRow{4, 0, 100}, temp, changes, 1);
    log.record_insert(UndoRow{4, 1, 100}, temp);
    log.record_delete(UndoRow{4, 1, 100}, temp);
    if (wide) {
      log.record_insert(UndoRow{5, 1, 70000}, big);
      log.record_delete(UndoRow{5, 2, 70000}, big);
    }
    log.record_table_created(101);
    log.record_index_created(101, 2);
    log.record_definition_changed(100);
    log.record_database_value(1234);
    log.record_placeholder(3);
    // The chain in reading order: the newest page from its used length, then the older ones.
    std::vector<uint8_t> stream;
    uint32_t page = 0;
    // Finds the newest page by trying the numbers 1 to 99: a number that throws out_of_range is
    // passed over, and the last one that answers stays in page. With no live page, page stays 0
    // and the stream stays empty.
    for (uint32_t p = 1; p < 100; ++p) {
      if (pages.live() == 0) break;
      try {
        (void)pages.used_length(p);
        page = p;
      } catch (const std::out_of_range&) {
      }
    }
    for (; page != 0; page = pages.previous_page(page)) {
      const uint8_t* bytes = pages.fix(page);
      // The bytes taken run from the used length to the end of the page, so a used length of 200
      // gives 56 bytes. The 256 has to match the size given to MemUndoPages above.
      stream.insert(stream.end(), bytes + pages.used_length(page), bytes + 256);
    }
    // The low bit of these modes is clear, which leaves room for the wide flag: 0x10 becomes 0x11
    // in the wide pass. The file name takes the mode in decimal and before the flag is added, so
    // that seed is called chain-wide-16.
    for (uint8_t mode : {0x10, 0x12, 0x30, 0x04}) {
      // The count byte, then the chain (sized once: GCC 12 at -O2 takes an insertion into a
      // one-byte vector for a copy out of its bounds, -Warray-bounds).
      std::vector<uint8_t> with_count(1 + stream.size());
      with_count[0] = 3;
      std::copy(stream.begin(), stream.end(), with_count.begin() + 1);
      write_seed(out + "/chain-" + (wide ? "wide" : "narrow") + "-" + std::to_string(mode),
                 static_cast<uint8_t>(mode | wide), with_count, 8000);
    }
  }
}

}  // namespace fuzz_seed_writer_test
