// The stored table the damage targets (table_page, table_replay) work on, and the seed
// writer builds the same way: the transaction tests' model table (id 100, three INT
// columns, a unique index on the key and a duplicate one on the second column) stored for
// real in a database file of a page cache (tests/txn_storage/stored_table_test_support.h),
// filled by the engine with enough rows that both index trees have inner pages, a few rows
// deleted, written and checkpointed. The file image is kept; each input starts from it.
//
// Inputs run on one task record made once and worn by every input (fuzz_engine_heaps.h
// says why not one per input), outside a running task package: reads are synchronous and
// nothing is written back (the cache is large enough to hold the whole file, and each
// input's changes are dropped with the database's cached pages).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_engine_heaps.h"
#include "runtime/engine_heap_harness.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "txn_storage/stored_table_test_support.h"

namespace fuzz_table {

constexpr int32_t kRows = 600;
constexpr uint32_t kCachePages = 512;

class Table : public stored_table_fixture::StoredIntTableTest {
 public:
  void TestBody() override {}
  using StoredIntTableTest::find;
  using StoredIntTableTest::set_int;

  // Sets up the fixture, makes the database (keys key_base + 3k) and keeps its image.
  void build(const std::string& path, int32_t key_base) {
    key_base_ = key_base;
    SetUp();
    path_ = path;
    start_cache(kCachePages);
    store_test::in_task([&] {
      open_int_table();
      {
        TableCursor c(&ref_, nullptr);
        for (int32_t k = 0; k < kRows; ++k) {
          set_int(&c, 0, key_base + k * 3);
          set_int(&c, 1, k % 37);
          set_int(&c, 2, k * 7919);
          if (c.insert() != STAB_OK) std::abort();
        }
      }
      for (int32_t k = 0; k < kRows; k += 11) {
        TableCursor c(&ref_, nullptr);
        if (find(&c, key_base + k * 3) != 1 || c.remove() != STAB_OK) std::abort();
      }
      roots_[0] = by_key_.root;
      roots_[1] = by_a_.root;
      tables_.remove(txntest::kTable);
      LongValueRegistry* r = rowdb_.long_values;
      close_table();
      lv_registry_free(r);
    });
    image_ = read_file(path_);
    if (image_.size() < 2 * store_test::PAGE) std::abort();
  }

  static std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return out;
  }

  int32_t key_base() const { return key_base_; }
  uint32_t file_pages() const { return static_cast<uint32_t>(image_.size() / store_test::PAGE); }
  const std::vector<uint8_t>& image() const { return image_; }

  // Writes `bytes` as the database file and opens the table over it as the catalog would
  // attach it (its chains and row count as saved, the indexes' roots as made), without the
  // free-space walk of its pages: the check comes first.
  void open_over(const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC);
    FUZZ_CHECK(fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
               "the database file could not be written");
    ::close(fd);
    FUZZ_CHECK(open_db(ext0_, false) == 0, "the database could not be opened");
    rowdb_ = RowStoreDb{};
    rowdb_.cache_number = store_test::DB;
    rowdb_.files = set_.get();
    rowdb_.wide_table_ids = wide_ids_;
    rowdb_.page_runs = page_runs_;
    rowdb_.page_order_scans = page_order_;
    rowpg_storage_sizes(&rowdb_, store_test::PAGE);
    rowdb_.long_values = lv_registry_create();
    ts_ = TableStorage::create(nullptr, &rowdb_, -1);
    ts_->primary = saved_primary_;
    ts_->overflow = saved_overflow_;
    ts_->live_rows = saved_rows_;
    ts_->stored_records = saved_rows_;
    source_ = std::make_unique<StabRowSource>(ts_, &layout_);
    ref_.storage = ts_;
    describe_index(&by_key_, 1, 0, true, roots_[0]);
    describe_index(&by_a_, 2, 1, false, roots_[1]);
    tables_.add(&ref_);
  }
  // The free-space hints of both chains (what opening a table walks).
  void rebuild_hints() {
    rowpg_hints_rebuild(ts_, &layout_, &ts_->primary);
    rowpg_hints_rebuild(ts_, &layout_, &ts_->overflow);
  }
  // Lets the table and the database go without writing anything.
  void drop() {
    tables_.remove(txntest::kTable);
    source_.reset();
    LongValueRegistry* r = rowdb_.long_values;
    TableStorage::destroy(ts_);
    ts_ = nullptr;
    cache_->invalidate_database(store_test::DB, true);
    close_db();
    lv_registry_free(r);
  }

  // The table check in `mode` over both indexes: its finding.
  int check(int mode) {
    TableCheckIndex list[] = {{&by_key_, "by_key", IDX_UNIQUE_CONSTRAINT}, {&by_a_, "by_a", 0}};
    return tchk_check_table(ts_, &layout_, list, 2, mode, "t");
  }

  // Ends the fixture (the seed writer's use; the targets' table lives as long as the process).
  void finish() { TearDown(); }

  StoredTableRef* ref() { return &ref_; }
  StoredTableDirectory* tables() { return &tables_; }
  TableStorage* storage() { return ts_; }
  BtreeIndex* index(int i) { return i == 0 ? &by_key_ : &by_a_; }
  const RowLayout* layout() const { return &layout_; }

 private:
  uint32_t roots_[2] = {};
  int32_t key_base_ = 0;
  std::vector<uint8_t> image_;
};

// The directory of this process's files, removed at exit: under ROWAN_FUZZ_TMPDIR when set
// (scripts/fuzz.sh removes what a crashed run leaves), else in memory when /dev/shm is there.
inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* chosen = std::getenv("ROWAN_FUZZ_TMPDIR");
    const std::string base = chosen != nullptr ? chosen : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string made = base + "/rowan-fuzz-table-XXXXXX";
    if (mkdtemp(made.data()) == nullptr) std::abort();
    static std::string removed;
    removed = made;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return made;
  }();
  return dir;
}

// The harness: heaps, the worn task record, the built table.
struct Harness {
  Table table;
  TaskContext context{};
  ThreadRecord* record = nullptr;
};

// The harness of this process, made by the first call: its table's keys start at
// `key_base` (the replay target's above the keys of the logged workloads its seeds hold).
inline Harness* harness(int32_t key_base) {
  static Harness* h = [key_base] {
    test_heaps_init(4096);
    test_thr_force_mode(false);
    auto* made = new Harness();
    made->table.build(scratch_dir() + "/table.db", key_base);
    test_thr_force_mode(false);
    made->record = fuzz_start_context_task(&made->context);
    return made;
  }();
  return h;
}

// Runs `body` on the harness's task record; an internal check stopping it is a finding.
template <class Body>
void on_table_task(int32_t key_base, Body body) {
  Harness* h = harness(key_base);
  ThreadRecord* previous = thr_current();
  h->record->stack_top = __builtin_frame_address(0);
  thr_set_current(h->record);
  uint32_t stopped = 0;
  try {
    body(h);
  } catch (const TestFatalError& e) {
    stopped = e.check_number;
  }
  g_server_state.store(ERR_SUCCESS);
  err_clear();
  thr_set_current(previous);
  FUZZ_CHECK(stopped == 0, "damaged bytes stopped the server with " + std::to_string(stopped));
}

}  // namespace fuzz_table
