// Shared helpers of the checkpoint and log-file tests: a database of one main file in a real
// page cache with its transaction log (DatabaseLog), the services of the folders above as a
// small double (gate, exclusive section, connections), a workload whose commits are log
// records plus page versions, and the recoverability oracle a crash test checks.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "cache/store_db_fixture.h"
#include "cache/page_log_flush.h"
#include "runtime/task_context.h"
#include "txn/checkpoint.h"
#include "txn/database_log.h"
#include "txn/log_files.h"
#include "txn/log_reader.h"
#include "txn/log_records.h"
#include "txn/log_writer.h"

namespace ckpt_test {

// The connections answer of a DatabaseTxnServices double: as many of `clients` as fit in
// `out`, and how many there are.
inline uint32_t copy_clients(const std::vector<TxnClient>& clients, TxnClient* out, uint32_t capacity) {
  uint32_t n = 0;
  for (const TxnClient& c : clients) {
    if (n < capacity) out[n] = c;
    ++n;
  }
  return n;
}

// The folders above the log, as far as these tests need them.
class TestTxnServices final : public DatabaseTxnServices {
 public:
  int gate_close(Connection*) override {
    if (gate_busy) return 0;
    if (gate_busy_times > 0) {
      --gate_busy_times;
      return 0;
    }
    ++gate_closes;
    return 1;
  }
  void gate_reopen(Connection*, int) override { ++gate_reopens; }
  uint32_t enter_exclusive() override { return ++thr_current_task()->exclusive_nesting; }
  void leave_exclusive() override { --thr_current_task()->exclusive_nesting; }
  void scheduler_begin() override { ++scheduler_begins; }
  void scheduler_end() override { ++scheduler_ends; }
  bool scheduler_urgent() override { return urgent; }
  bool has_storage_extension() override { return false; }
  uint64_t extension_checkpoint_begin() override { return 0; }
  void extension_checkpoint_end() override {}
  void java_checkpoint() override {}
  void save_table_counters(bool) override { ++counter_saves; }
  void statistics_checkpoint() override {}
  uint32_t connections(TxnClient* out, uint32_t capacity) override { return copy_clients(clients, out, capacity); }
  void release_memory() override { ++releases; }
  void print_line(const char* text) override { lines.emplace_back(text); }

  bool gate_busy = false;
  int gate_busy_times = 0;   // the next closes that fail before one succeeds
  bool urgent = false;
  int gate_closes = 0;
  int gate_reopens = 0;
  int scheduler_begins = 0;
  int scheduler_ends = 0;
  int counter_saves = 0;
  int releases = 0;
  std::vector<TxnClient> clients;
  std::vector<std::string> lines;
};

// A commit record of the workload: u32 id, u16 length, bytes, u32 CRC-32 of all before.
inline std::vector<uint8_t> commit_bytes(uint32_t id, uint32_t length) {
  std::vector<uint8_t> r(10 + length);
  log_put32(r.data(), id);
  log_put16(r.data() + 4, static_cast<uint16_t>(length));
  for (uint32_t i = 0; i < length; ++i) r[6 + i] = static_cast<uint8_t>(id * 13 + i);
  log_put32(r.data() + 6 + length, static_cast<uint32_t>(crc32(0L, r.data(), 6 + length)));
  return r;
}

// The ids of the commit records found in `bytes` (other records are skipped byte by byte;
// a record passes only with its check).
inline std::vector<uint32_t> scan_commits(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> ids;
  size_t i = 0;
  while (i + 10 <= bytes.size()) {
    const uint32_t length = log_get16(bytes.data() + i + 4);
    if (i + 10 + length <= bytes.size() &&
        log_get32(bytes.data() + i + 6 + length) == static_cast<uint32_t>(crc32(0L, bytes.data() + i, 6 + length))) {
      ids.push_back(log_get32(bytes.data() + i));
      i += 10 + length;
    } else {
      ++i;
    }
  }
  return ids;
}

// The record bytes of the log at `path` from position `from` on (none when there is no log).
inline std::vector<uint8_t> log_bytes_from(const std::string& path, LogPosition from) {
  std::vector<uint8_t> out;
  LogReader reader;
  if (reader.open(path.c_str()) != 0) return out;
  uint8_t b;
  while (reader.position() < from && reader.read_bytes(&b, 1)) {
  }
  while (reader.read_bytes(&b, 1)) out.push_back(b);
  return out;
}

inline bool file_exists(const std::string& path) {
  std::ifstream f(path);
  return f.good();
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The platform trace of a checkpoint that ends the old log, checked up to the line that
// removes it (`removal`: its unlink, or its rename "rename <log> "): the main header was
// written, and after the last write of the main file came its sync, with no write of the
// main file between that sync and the removal. A removal before the header's sync leaves a
// crash with a header naming the old checkpoint and no log to replay from it.
inline void expect_header_durable_before_log_removal(const std::vector<std::string>& trace, const std::string& db_path,
                                                     const std::string& removal) {
  size_t gone = trace.size();
  for (size_t i = 0; i < trace.size() && gone == trace.size(); ++i)
    if (trace[i].rfind(removal, 0) == 0) gone = i;
  ASSERT_LT(gone, trace.size()) << "the old log was not removed (" << removal << ")";
  const std::string write = "write " + db_path + " @";
  size_t header_write = trace.size(), last_write = trace.size();
  for (size_t i = 0; i < gone; ++i) {
    if (trace[i].rfind(write, 0) != 0) continue;
    last_write = i;
    if (trace[i].rfind(write + "0+", 0) == 0) header_write = i;
  }
  ASSERT_LT(header_write, gone) << "the main header was not written before the old log was removed";
  size_t synced = trace.size();
  for (size_t i = last_write + 1; i < gone && synced == trace.size(); ++i)
    if (trace[i] == "fdatasync " + db_path || trace[i] == "fsync " + db_path) synced = i;
  EXPECT_LT(synced, gone) << "the main file's last write before the removal (" << trace[last_write]
                          << ") was not synced before it";
}

class CkptDbTest : public store_test::StoreDbTest {
 protected:
  static constexpr uint32_t kPages = 24;

  void TearDown() override {
    if (db_.writer != nullptr) {
      log_unregister_writer(db_.writer);
      delete db_.writer;
      db_.writer = nullptr;
    }
    page_log_flush_install(nullptr);
    store_test::StoreDbTest::TearDown();
  }

  std::string log_path() const { return dir_.file("ck.log"); }
  std::string mirror_path() const { return dir_.file("ck.mlg"); }

  void init_log_state() {
    db_ = DatabaseLog();
    db_.database = store_test::DB;
    db_.page_shift = store_test::SHIFT;
    db_.files = set_.get();
    db_.services = &services_;
    db_.keeps_log = true;
    std::snprintf(db_.directory, sizeof db_.directory, "%s", dir_.path().c_str());
    std::snprintf(db_.name, sizeof db_.name, "ck");
    std::snprintf(db_.file_path, sizeof db_.file_path, "%s", path_.c_str());
    db_.files->log_position = hdr_get_log_position(disk_page(0).data());
  }

  // Opens the database (creating it with `create`) and its log; the cache is started.
  void open_all(bool create, bool mirror = false) {
    if (create) {
      // Logs of an earlier round (renamed ones too) go.
      for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        if (entry.path().filename().string().rfind("ck", 0) == 0) std::filesystem::remove(entry.path());
      acked_ = 0;
    }
    ASSERT_EQ(open_db(ext0_, create), 0);
    page_log_flush_install(log_page_flush_service());
    init_log_state();
    ASSERT_EQ(log_open_files(&db_, "ck.log", mirror ? "ck.mlg" : nullptr, LOG_OPEN_CREATE), 0);
    ASSERT_NE(db_.writer, nullptr);
    if (create) {
      pages_ = fill_new_pages(kPages, 0);
      for (uint32_t p : pages_) set_version(p, 0, 0);
      checkpoint_now();
    }
  }

  void set_version(uint32_t page, uint32_t version, LogPosition at) {
    PageWriteGuard f = cache_->fix_update(store_test::DB, page);
    for (uint32_t k = PAGE_HEADER_SIZE; k + 8 <= store_test::PAGE; k += 8) {
      le32_put(f.data() + k, version);
      le32_put(f.data() + k + 4, page ^ k);
    }
    if (at != 0) f.set_log_position(at);
  }

  // One acknowledged commit: its record durable, then every page carries its version (the
  // pages are written only after the log, by the cache's write-ahead rule).
  void commit(uint32_t version) {
    LogWriter* w = db_.writer;
    const std::vector<uint8_t> r = commit_bytes(version, 40 + version % 200);
    w->writer_enter();
    w->log_append(r.data(), r.size());
    const uint32_t page = w->current_page_number();
    const uint32_t offset = w->current_offset();
    const LogPosition end = w->log_end_position();
    w->writer_leave();
    w->log_flush_to(page, offset, false, false);
    for (uint32_t p : pages_) set_version(p, version, end);
    acked_ = version;
  }

  void checkpoint_now() {
    ASSERT_EQ(ckpt_database(&db_, nullptr, 1, 0, 0), ERR_SUCCESS);
  }

  // After a crash (the cache started again): the database reopened (its restore walk brings the files back to the
  // checkpoint its main header names), the pages' version and the commits its log holds
  // after the header's position must together hold every acknowledged commit.
  void expect_recoverable(const char* when) {
    // (No SCOPED_TRACE here: it is per thread, and a task's fiber may move between threads.)
    ASSERT_EQ(open_db(ext0_, false), 0);
    const LogPosition from = hdr_get_log_position(disk_page(0).data());
    uint32_t version = 0;
    for (size_t i = 0; i < pages_.size(); ++i) {
      const std::vector<uint8_t> page = cached_page(pages_[i]);
      const uint32_t v = le32_get(page.data() + PAGE_HEADER_SIZE);
      if (i == 0) version = v;
      ASSERT_EQ(v, version) << when << ": page " << pages_[i] << " is of another checkpoint";
    }
    const std::vector<uint32_t> ids = scan_commits(log_bytes_from(log_path(), from));
    for (uint32_t v = version + 1; v <= acked_; ++v) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), v), ids.end())
          << when << ": commit " << v << " lost (pages at " << version << ")";
    }
    // The database opens its log again in whatever state the crash left it.
    page_log_flush_install(log_page_flush_service());
    init_log_state();
    ASSERT_EQ(log_open_files(&db_, "ck.log", nullptr, LOG_OPEN_CREATE), 0);
  }

  // A clean end: the cached pages written (after their log), the log closed, files closed.
  void clean_close_all() {
    cache_->invalidate_database(store_test::DB, false);
    if (db_.writer != nullptr) {
      log_unregister_writer(db_.writer);
      db_.writer->log_shutdown();
      delete db_.writer;
      db_.writer = nullptr;
    }
    page_log_flush_install(nullptr);
    close_db();
    stop_cache();
  }

  void drop_writer() {
    if (db_.writer == nullptr) return;
    log_unregister_writer(db_.writer);
    delete db_.writer;
    db_.writer = nullptr;
  }

  // A crash: the writer's files closed without a word, cached changes lost, unsynced
  // writes dropped (by the current seed).
  void crash_all() {
    drop_writer();
    page_log_flush_install(nullptr);
    crash();
  }

  uint32_t ext0_ = 0;
  TestTxnServices services_;
  DatabaseLog db_;
  std::vector<uint32_t> pages_;
  uint32_t acked_ = 0;
};

}  // namespace ckpt_test
