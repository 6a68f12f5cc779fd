// Fuzz target: a damaged log replayed into a real stored table (fuzz_stored_table.h, keys
// from 1000 up) through the catalog's replay services, as a database open recovers: the
// log files opened through log_open_files (a log it refuses is a clean answer), then
// log_replay from the position the file's checkpoint recorded. Byte 0
// bit 0 chooses the form: set, the rest is the whole log file (header page, then data pages
// with their checks); clear, the rest is record bytes written into a fresh log of 512-byte
// pages by the log writer, so that the fuzzer works on the records themselves. Statement
// execution is not installed: a statement record is a record that cannot be applied.
//
// The replay must answer (0, or a bad log with the refused record's error handed over in
// its result) without a stop of the server and without using memory it freed (a
// connection its records ended). As recovery does, a replay that answered 0 then rolls
// back what is left open (giving every undo page back); one that failed is abandoned.
// Either way the table check then finds the table sound: every change replay made went
// through the table cursors, whole.
#include <cstdint>
#include <cstdio>
#include <string>

#include "catalog/table_rollback.h"
#include "fuzz_stored_table.h"
#include "runtime/error_state.h"
#include "txn/database_log.h"
#include "txn/log_files.h"
#include "txn/log_reader.h"
#include "txn/log_replay.h"
#include "txn/log_writer.h"
#include "txn/row_change_log.h"

namespace {

constexpr int32_t kKeyBase = 1000;

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void one_input(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return;
  fuzz_table::on_table_task(kKeyBase, [&](fuzz_table::Harness* h) {
    static txntest::CountingTxnServices txn;
    static txntest::QuietLogServices log;
    txn_set_services(&txn);
    log_set_services(&log);
    txn_install_row_change_log();
    static const std::string path = fuzz_table::scratch_dir() + "/replay.log";
    std::remove(path.c_str());
    if (data[0] & 1) {
      FUZZ_CHECK(write_file(path, data + 1, size - 1), "the log could not be written");
    } else {
      LogWriter w(1, 9);
      FUZZ_CHECK(w.log_open(path.c_str(), nullptr, true, 41, 0) == 0, "the log could not be made");
      w.writer_enter();
      w.log_append(data + 1, size - 1);
      w.writer_leave();
      w.log_flush_now();
      w.log_shutdown();
    }

    fuzz_table::Table& t = h->table;
    t.open_over(t.image());
    t.rebuild_hints();
    TxnDatabase db;
    db.start_flags = DB_START_UNDO_LOGS | DB_START_TRANSACTION_LOG;
    txntest::MemUndoPages pages(1024);
    bool ended = false;
    {
      // As the database open does: the log files opened (the log reconciled, the writer
      // set to continue after its last whole record), then the replay from the position
      // the checkpoint recorded.
      DatabaseLog log;
      log.database = store_test::DB;
      log.page_shift = 9;
      log.files = t.files();
      log.keeps_log = true;
      std::snprintf(log.directory, sizeof log.directory, "%s", fuzz_table::scratch_dir().c_str());
      const int32_t opened = log_open_files(&log, "replay.log", nullptr, 0);
      TableReplayServices replay(&db, &pages, t.tables(), false);
      replay_set_services(&replay);
      char where[DB_LOG_PATH_BYTES];
      LogReader reader;
      if (opened == 0 && dblog_path(&log, log.log_name, where, sizeof where) && reader.open(where) == 0) {
        const LogReplayResult result = log_replay(&reader, t.files()->log_position, LogReplayMode::REPLAY);
        FUZZ_CHECK(!err_pending(), "replay answered with error " + std::to_string(err_current_number()) +
                                       " left in the task (" + err_current_state()->args + ")");
        FUZZ_CHECK(result.status == 0 || result.status == LOG_REPLAY_BAD_LOG,
                   "replay answered " + std::to_string(result.status));
        if (result.status == 0) {
          replay.end_all_connections();
          ended = true;
        } else {
          replay.abandon_connections();
        }
      }
      err_clear();
      replay_set_services(nullptr);
      if (LogWriter* w = log.writer) {
        log_unregister_writer(w);
        w->log_shutdown();
        delete w;
        log.writer = nullptr;
      }
    }
    FUZZ_CHECK(!ended || pages.live() == 0, "undo pages kept after the connections ended");
    const int finding = t.check(TCHK_MODE_ROWS_AND_INDEXES);
    FUZZ_CHECK(finding == TCHK_OK, "the table check refuses the replayed table: " + std::to_string(finding));
    err_clear();
    t.drop();
    stab_set_log_services(nullptr);
    txn_set_services(nullptr);
    log_set_services(nullptr);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  one_input(data, size);
  return 0;
}
