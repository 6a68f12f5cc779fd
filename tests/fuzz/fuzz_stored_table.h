// The stored table the damage targets (table_page, table_replay) work on, and the seed
// writer builds the same way: table id 100 with seven columns of the stored families (INT
// key, CHAR(12), BINARY(120), VARCHAR(200), nullable LONG BINARY, DECIMAL(12,2) and
// DATE), a unique index on the key and a duplicate index on the BINARY column (its wide
// keys give both trees inner pages), stored for real in a database file of a page cache
// (tests/txn_storage/stored_table_test_support.h), filled by the engine: long values of
// several pages on every seventh row, rows grown by updates until some are forwarded, a
// few rows deleted, written and checkpointed. The file image is kept; each input starts
// from it. `WideLogTable` describes the table to the transaction log (the replay seeds'
// workloads log their changes through it).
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
#include "runtime/date_time.h"
#include "values/packed_decimal.h"
#include "fuzz_engine_heaps.h"
#include "runtime/engine_heap_harness.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_internal.h"
#include "txn_storage/stored_table_test_support.h"

namespace fuzz_table {

constexpr int32_t kRows = 600;
constexpr uint32_t kCachePages = 1024;
constexpr uint32_t kWideColumns = 7;
enum WideColumn : uint32_t { COL_KEY, COL_CHAR, COL_BIN, COL_VARCHAR, COL_LONG, COL_DEC, COL_DATE };
constexpr uint16_t kBinWidth = 120;

// The column's type and parameter.
inline void wide_column_type(uint32_t column, uint16_t* type, uint32_t* param) {
  static const uint16_t types[kWideColumns] = {TYPE_INT,         TYPE_FIXCHAR, TYPE_BINARY, TYPE_VARCHAR,
                                               TYPE_LONG_BINARY, TYPE_DECIMAL, TYPE_DATE};
  static const uint32_t params[kWideColumns] = {0, 12, kBinWidth, 200, 0, type_param_decimal(12, 2), 0};
  *type = types[column];
  *param = params[column];
}

// The table as the transaction log describes it.
struct WideLogTable {
  LogColumn columns[kWideColumns];
  uint16_t key[1] = {0};
  LogTable table;
  WideLogTable() {
    static const char* names[kWideColumns] = {"k", "c", "b", "v", "l", "d", "t"};
    static const uint32_t widths[kWideColumns] = {4, 12, kBinWidth, 200, 0, 12 << 8 | 2, 4};
    for (uint32_t i = 0; i < kWideColumns; ++i) {
      uint16_t type;
      uint32_t param;
      wide_column_type(i, &type, &param);
      columns[i].name = LogName{names[i], 1, false};
      columns[i].type_code = type;
      columns[i].type_width = widths[i];
      columns[i].attributes = i == COL_LONG ? LOG_COLUMN_NULLABLE : 0;
    }
    txntest::describe_log_table(&table, txntest::kTable, columns, kWideColumns, key);
  }
};

// Values of the row of key k in `version` (0 as inserted; higher versions grow the
// variable columns, so updates forward rows), set on a cursor's new values.
inline std::string wide_text(int32_t k, uint32_t length, char base) {
  std::string s(length, base);
  for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<char>(base + (k * 7 + i) % 23);
  return s;
}
inline void set_wide_bytes(TableRowAccess* c, uint32_t column, const std::string& bytes) {
  ExprNode* n = c->new_value(column);
  tcur_clear_node(n);
  val_set_bytes(n, bytes.data(), static_cast<uint32_t>(bytes.size()));
}
inline void set_wide_row(TableRowAccess* c, int32_t k, uint32_t version, bool with_key = true) {
  if (with_key) {
    ExprNode* n = c->new_value(COL_KEY);
    tcur_clear_node(n);
    n->type.descriptor->set_int(n, k);
  }
  set_wide_bytes(c, COL_CHAR, wide_text(k, 1 + (k % 12), 'a'));
  set_wide_bytes(c, COL_BIN, wide_text(k % 37, 40 + (k % 37) * 2, 'A'));
  set_wide_bytes(c, COL_VARCHAR, wide_text(k, (k % 50) + 60 * version, 'k'));
  {
    ExprNode* n = c->new_value(COL_LONG);
    tcur_clear_node(n);
    if (k % 13 == 5 && version == 0) {
      n->flags |= EXPR_NULL | EXPR_EVALUATED;
    } else {
      const uint32_t length = k % 7 == 0 ? 5000 + (k % 5) * 1700 : (k % 11) * 9 + version * 700;
      const std::string bytes = wide_text(k, length, '0');
      val_set_bytes(n, bytes.data(), length);
    }
  }
  {
    ExprNode* n = c->new_value(COL_DEC);
    tcur_clear_node(n);
    char text[40];
    const long long cents = static_cast<long long>(k) * 7919 + version;
    std::snprintf(text, sizeof text, "%lld.%02lld", cents / 100, cents % 100);
    PackedDecimal digits[64];
    dec_parse_digits(text, 0, digits, 20);
    uint16_t type;
    uint32_t param;
    wide_column_type(COL_DEC, &type, &param);
    n->type.descriptor->set_literal(n, digits, param);
    n->flags |= EXPR_EVALUATED;
  }
  {
    ExprNode* n = c->new_value(COL_DATE);
    tcur_clear_node(n);
    n->type.descriptor->set_int(n, static_cast<int32_t>(date_from_year_month_day(1990 + k % 40, 1 + k % 12, 1 + k % 28)));
  }
}

class Table : public stored_table_fixture::StoredIntTableTest {
 public:
  void TestBody() override {}
  using StoredIntTableTest::find;
  using StoredIntTableTest::set_int;

  // The table over the open database: new (index roots made) or over `roots`.
  void attach_wide_table() {
    cols_.assign(kWideColumns, RowColumn{});
    for (uint32_t i = 0; i < kWideColumns; ++i) {
      uint16_t type;
      uint32_t param;
      wide_column_type(i, &type, &param);
      cols_[i].type = type_descriptor_for(type);
      cols_[i].param = static_cast<uint16_t>(param);
      cols_[i].nullable = i == COL_LONG;
    }
    layout_ = RowLayout{};
    layout_.table_id = txntest::kTable;
    layout_.column_count = kWideColumns;
    layout_.columns = cols_.data();
    layout_.user_table = true;
    rowlayout_finish(&layout_);
  }
  void describe_wide_indexes(const uint32_t* roots) {
    describe_index(&by_key_, 1, COL_KEY, true,
                   roots != nullptr ? roots[0]
                                    : btree_create_root(store_test::DB, store_test::PAGE,
                                                        !btree_layout_fits(false, store_test::PAGE), 0, txntest::kTable));
    describe_index(&by_a_, 2, COL_BIN, false,
                   roots != nullptr ? roots[1]
                                    : btree_create_root(store_test::DB, store_test::PAGE,
                                                        !btree_layout_fits(false, store_test::PAGE), 0, txntest::kTable));
    by_a_.columns[0] = BtreeKeyColumn{type_descriptor_for(TYPE_BINARY), kBinWidth, true, kBinWidth, COL_BIN};
    by_a_.key_width = btree_max_key_size(&by_a_);
    index_list_[0] = &by_key_;
    index_list_[1] = &by_a_;
    ref_.id = txntest::kTable;
    ref_.storage = ts_;
    ref_.layout = &layout_;
    ref_.object_number = 7;
    ref_.indexes = index_list_;
    ref_.index_count = 2;
    ref_.key_columns = key_;
    ref_.key_count = 1;
    ref_.log_table = &log_shape_.table;
    tables_.add(&ref_);
  }

  // Sets up the fixture, makes the database (keys key_base + 3k) and keeps its image.
  void build(const std::string& path, int32_t key_base) {
    key_base_ = key_base;
    SetUp();
    path_ = path;
    start_cache(kCachePages);
    store_test::in_task([&] {
      attach_wide_table();
      open_table(true);
      rowdb_.long_values = lv_registry_create();
      source_ = std::make_unique<StabRowSource>(ts_, &layout_);
      describe_wide_indexes(nullptr);
      for (int32_t k = 0; k < kRows; ++k) {
        TableRowAccess c(&ref_, nullptr);
        set_wide_row(&c, key_base + k * 3, 0);
        if (c.insert() != STAB_OK) std::abort();
      }
      // Rows grown in place or moved behind a forwarding stub.
      for (int32_t k = 1; k < kRows; k += 5) {
        TableRowAccess c(&ref_, nullptr);
        if (find(&c, key_base + k * 3) != 1) std::abort();
        set_wide_row(&c, key_base + k * 3, 1 + k % 3, false);
        if (c.update() != STAB_OK) std::abort();
      }
      for (int32_t k = 0; k < kRows; k += 11) {
        TableRowAccess c(&ref_, nullptr);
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

  LogTable* log_table() { return &log_shape_.table; }
  DbFileSet* files() { return set_.get(); }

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
    describe_wide_indexes(roots_);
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
  WideLogTable log_shape_;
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
