// Log files: truncation refused while a transaction is open (334) and its two forms (delete,
// rename) with their platform trace, the restart's first records, and the mirror brought
// into agreement with the log: completed, rebuilt or refused, never overwritten by the
// shorter or torn file.
#include <cstdio>
#include <fstream>

#include "ckpt_test_support.h"
#include "platform/file_faults.h"

namespace log_files_test {

using namespace ckpt_test;

void overwrite_file(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class LogFilesTest : public CkptDbTest {
 protected:
  // The commit ids each file of the pair holds, read from its start.
  std::vector<uint32_t> ids_in(const std::string& path) { return scan_commits(log_bytes_from(path, 0)); }

  static void copy_file(const std::string& from, const std::string& to) {
    std::remove(to.c_str());
    std::ofstream out(to, std::ios::binary);
    const std::string bytes = file_bytes(from);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Closes the log (not the database files).
  void close_log() {
    log_unregister_writer(db_.writer);
    db_.writer->log_shutdown();
    delete db_.writer;
    db_.writer = nullptr;
  }
};

TEST_F(LogFilesTest, TruncationWithAnOpenTransactionAnswers334AndLeavesTheLog) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    commit(1);
    LogConnection open_one;
    open_one.number = 7;
    open_one.txn_flags = TXN_FLAG_BEGIN_WRITTEN;
    services_.clients.push_back(TxnClient{nullptr, &open_one, nullptr, true});
    const std::string before = file_bytes(log_path());
    EXPECT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS);
    EXPECT_EQ(file_bytes(log_path()), before);
    EXPECT_EQ(services_.gate_closes, services_.gate_reopens);
    EXPECT_EQ(thr_current_task()->exclusive_nesting, 0u);
    // The feature that carries open transactions across a restart lets it go on.
    db_.open_transactions_across_restart = true;
    EXPECT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_SUCCESS);
    log_truncate_abandon(&db_, nullptr);
    EXPECT_EQ(services_.gate_closes, services_.gate_reopens);
    db_.open_transactions_across_restart = false;
    // A closed gate refuses as well.
    services_.clients.clear();
    services_.gate_busy = true;
    EXPECT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_LOG_TRUNCATE_OPEN_TRANSACTIONS);
    services_.gate_busy = false;
    clean_close_all();
  });
  stop_cache();
}

TEST_F(LogFilesTest, TruncateWithDeleteCheckpointsThenDeletesThenRestarts) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    for (uint32_t v = 1; v <= 3; ++v) commit(v);
    ASSERT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_SUCCESS);
    test_file_trace(true);
    EXPECT_EQ(log_truncate(&db_, nullptr, 1, nullptr, 0), ERR_SUCCESS);
    const std::vector<std::string> trace = test_file_trace_take();
    test_file_trace(false);
    expect_header_durable_before_log_removal(trace, path_, "unlink " + log_path());
    if (HasFatalFailure()) return;
    size_t unlink = trace.size(), dir_sync = trace.size();
    for (size_t i = 0; i < trace.size(); ++i) {
      if (trace[i] == "unlink " + log_path() && unlink == trace.size()) unlink = i;
    }
    for (size_t i = unlink; i < trace.size(); ++i)
      if (trace[i] == "dirsync " + dir_.path()) {
        dir_sync = i;
        break;
      }
    EXPECT_LT(dir_sync, trace.size()) << "no directory sync after the unlink";
    // The new log begins where the checkpoint's header says, with LOG_START alone, and
    // holds none of the old commits.
    EXPECT_EQ(services_.gate_closes, services_.gate_reopens);
    EXPECT_EQ(thr_current_task()->exclusive_nesting, 0u);
    LogReader reader;
    ASSERT_EQ(reader.open(log_path().c_str()), 0);
    EXPECT_EQ(reader.position(), hdr_get_log_position(disk_page(0).data()));
    uint8_t kind = 0xff;
    ASSERT_TRUE(reader.read_bytes(&kind, 1));
    EXPECT_EQ(kind & LOG_TYPE_KIND_MASK, LOGREC_LOG_START);
    EXPECT_TRUE(ids_in(log_path()).empty());
    commit(4);
    EXPECT_EQ(ids_in(log_path()), std::vector<uint32_t>{4});
    clean_close_all();
  });
  stop_cache();
}

TEST_F(LogFilesTest, TruncateWithRenameKeepsTheOldLogUnderAFreeName) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true, true);
    for (uint32_t v = 1; v <= 3; ++v) commit(v);
    ASSERT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_SUCCESS);
    char renamed[DB_LOG_PATH_BYTES + 16];
    test_file_trace(true);
    EXPECT_EQ(log_truncate(&db_, nullptr, 0, renamed, sizeof renamed), ERR_SUCCESS);
    const std::vector<std::string> trace = test_file_trace_take();
    test_file_trace(false);
    ASSERT_NE(renamed[0], 0);
    EXPECT_EQ(ids_in(renamed), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(ids_in(log_path()).empty());
    EXPECT_TRUE(file_exists(mirror_path()));
    // Header synced before the rename; each rename followed by its directory's sync; both
    // before the new log is created.
    expect_header_durable_before_log_removal(trace, path_, "rename " + log_path() + " ");
    if (HasFatalFailure()) return;
    size_t rename = trace.size();
    for (size_t i = 0; i < trace.size(); ++i)
      if (trace[i].rfind("rename " + log_path() + " ", 0) == 0) {
        rename = i;
        break;
      }
    ASSERT_LT(rename + 1, trace.size());
    EXPECT_EQ(trace[rename + 1], "dirsync " + dir_.path());
    size_t new_log = trace.size();
    for (size_t i = rename; i < trace.size(); ++i)
      if (trace[i].rfind("write " + log_path() + " ", 0) == 0) {
        new_log = i;
        break;
      }
    EXPECT_LT(rename + 1, new_log);
    // Both new files hold the same new log.
    commit(4);
    close_log();
    EXPECT_EQ(file_bytes(log_path()), file_bytes(mirror_path()));
    clean_close_all();
  });
  stop_cache();
}

TEST_F(LogFilesTest, RestartWithOpenTransactionsWritesTheirRecordsAndMarks) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    commit(1);
    db_.open_transactions_across_restart = true;
    LogConnection open_one;
    open_one.number = 9;
    open_one.begin_position = 4242;
    open_one.txn_flags = TXN_FLAG_BEGIN_WRITTEN;
    services_.clients.push_back(TxnClient{nullptr, &open_one, nullptr, true});
    ASSERT_EQ(log_truncate_begin(&db_, nullptr, 0), ERR_SUCCESS);
    // No undo records: the transaction is not carried (nothing to roll back), but the
    // restart still says that transactions were open.
    EXPECT_EQ(log_truncate(&db_, nullptr, 1, nullptr, 0), ERR_SUCCESS);
    LogReader reader;
    ASSERT_EQ(reader.open(log_path().c_str()), 0);
    uint8_t kind = 0xff;
    ASSERT_TRUE(reader.read_bytes(&kind, 1));
    EXPECT_EQ(kind & LOG_TYPE_KIND_MASK, LOGREC_RESTART_OPEN);
    EXPECT_EQ(open_one.txn_flags & TXN_FLAG_OPEN_ACROSS_RESTART, 0u);
    // Marked positions: set, noted once, kept in the header.
    log_set_header_fields(&db_, 100);
    log_note_header_position(&db_, 200);
    log_note_header_position(&db_, 300);
    close_log();
    LogReader again;
    ASSERT_EQ(again.open(log_path().c_str()), 0);
    EXPECT_EQ(again.header().marked_first, 100u);
    EXPECT_EQ(again.header().marked_second, 200u);
    ASSERT_EQ(log_open_files(&db_, "ck.log", nullptr, 0), 0);
    clean_close_all();
  });
  stop_cache();
}

TEST_F(LogFilesTest, CurrentAndStagedPageImagesForBackup) {
  start_cache(512);
  cache_test::in_task([&] {
    open_all(true);
    LogWriter* w = db_.writer;
    // Records over several pages, appended without a flush: full pages wait in the
    // write-behind buffer, the last one is the current page.
    w->writer_enter();
    for (uint32_t v = 1; v <= 80; ++v) {
      const std::vector<uint8_t> r = commit_bytes(v, 120);
      w->log_append(r.data(), r.size());
    }
    std::vector<uint8_t> image(store_test::PAGE);
    const uint32_t current = w->log_current_page_image(0, nullptr);
    EXPECT_GT(current, 1u);
    EXPECT_EQ(w->log_current_page_image(current, image.data()), current);
    EXPECT_EQ(log_page_valid_length(image.data(), store_test::PAGE, LOG_PAGE_BASE + current), w->current_offset());
    w->writer_leave();
    // The full page before the current one waits in the write-behind buffer.
    std::vector<uint8_t> staged(store_test::PAGE);
    ASSERT_EQ(w->log_read_staged_page(current - 1, staged.data()), 1);
    EXPECT_EQ(log_page_valid_length(staged.data(), store_test::PAGE, LOG_PAGE_BASE + current - 1), store_test::PAGE);
    EXPECT_EQ(w->log_read_staged_page(current + 5, staged.data()), 0);
    w->log_flush_now();
    EXPECT_EQ(w->log_read_staged_page(current - 1, staged.data()), 0);
    EXPECT_EQ(scan_commits(log_bytes_from(log_path(), 0)).size(), 80u);
    clean_close_all();
  });
  stop_cache();
}

// The mirror damaged in several ways, or the log: the open repairs the damaged file from
// the good one, or refuses when the two disagree. `damage` works on closed files.
struct MirrorCase {
  const char* name;
  int32_t expected;
  // 0: the mirror is the damaged one, 1: the log.
  int damaged;
  void (*damage)(const std::string& victim, const std::string& behind_copy, uint32_t page_size);
};

const MirrorCase kMirrorCases[] = {
    {"missing", 0, 0, [](const std::string& v, const std::string&, uint32_t) { std::remove(v.c_str()); }},
    {"behind", 0, 0,
     [](const std::string& v, const std::string& behind, uint32_t) {
       std::remove(v.c_str());
       std::rename(behind.c_str(), v.c_str());
     }},
    {"header destroyed", 0, 0,
     [](const std::string& v, const std::string&, uint32_t) { overwrite_file(v, 0, std::string(64, '\x5a')); }},
    {"torn tail page", 0, 0,
     [](const std::string& v, const std::string&, uint32_t page) {
       // The last data page with bytes: garbage inside its records fails both its checks.
       const std::string bytes = file_bytes(v);
       uint32_t last = 1;
       for (uint32_t i = 1; (i + 1) * page <= bytes.size(); ++i)
         if (log_page_valid_length(reinterpret_cast<const uint8_t*>(bytes.data()) + i * page, page,
                                   LOG_PAGE_BASE + i) > LOG_FIRST_DATA_OFFSET)
           last = i;
       overwrite_file(v, static_cast<uint64_t>(last) * page + 24, std::string(8, '\x77'));
     }},
    {"log missing", 0, 1, [](const std::string& v, const std::string&, uint32_t) { std::remove(v.c_str()); }},
    {"log behind", 0, 1,
     [](const std::string& v, const std::string& behind, uint32_t) {
       std::remove(v.c_str());
       std::rename(behind.c_str(), v.c_str());
     }},
    {"log page lost under later pages", 0, 1,
     [](const std::string& v, const std::string& behind, uint32_t page) {
       // A power loss lost the log's rewrite of a page but kept pages written after it: the
       // behind copy's last page with bytes (shorter) back under the later pages.
       const std::string old = file_bytes(behind);
       uint32_t last = 1;
       for (uint32_t i = 1; (i + 1) * page <= old.size(); ++i)
         if (log_page_valid_length(reinterpret_cast<const uint8_t*>(old.data()) + i * page, page,
                                   LOG_PAGE_BASE + i) > LOG_FIRST_DATA_OFFSET)
           last = i;
       overwrite_file(v, static_cast<uint64_t>(last) * page, old.substr(static_cast<size_t>(last) * page, page));
     }},
    {"disagreeing", LOG_MIRROR_DISAGREE, 0,
     [](const std::string& v, const std::string&, uint32_t page) {
       // A byte inside the records of page 1 changed and the page's checks made to hold:
       // a valid page with another history.
       std::string bytes = file_bytes(v);
       uint8_t* p = reinterpret_cast<uint8_t*>(bytes.data()) + page;
       const uint16_t used = log_get16(p + LOG_OFF_USED);
       p[LOG_FIRST_DATA_OFFSET + 2] ^= 0x01;
       log_page_stamp(p, used, LOG_FIRST_DATA_OFFSET, log_page_check(p, LOG_FIRST_DATA_OFFSET));
       overwrite_file(v, page, std::string(reinterpret_cast<char*>(p), page));
     }},
};

TEST_F(LogFilesTest, DamagedMirrorOrLogIsRepairedFromTheGoodOne) {
  for (const MirrorCase& c : kMirrorCases) {
    SCOPED_TRACE(c.name);
    const std::string behind = dir_.file("behind.copy");
    std::vector<uint32_t> all;
    start_cache(512);
    cache_test::in_task([&] {
      open_all(true, true);
      for (uint32_t v = 1; v <= 6; ++v) commit(v);
      close_log();
      copy_file(c.damaged == 0 ? mirror_path() : log_path(), behind);
      ASSERT_EQ(log_open_files(&db_, "ck.log", "ck.mlg", 0), 0);
      // Enough to fill several pages past the copy.
      for (uint32_t v = 7; v <= 60; ++v) commit(v);
      close_log();
      all = ids_in(log_path());
      c.damage(c.damaged == 0 ? mirror_path() : log_path(), behind, store_test::PAGE);
      EXPECT_EQ(log_open_files(&db_, "ck.log", "ck.mlg", 0), c.expected);
      if (c.expected == 0) {
        EXPECT_EQ(ids_in(log_path()), all);
        EXPECT_EQ(ids_in(mirror_path()), all);
        commit(61);
        close_log();
        EXPECT_EQ(file_bytes(log_path()), file_bytes(mirror_path()));
      }
      clean_close_all();
    });
    stop_cache();
    std::remove(behind.c_str());
    ASSERT_EQ(all.size(), 60u);
  }
}

}  // namespace log_files_test
