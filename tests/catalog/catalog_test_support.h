// Shared helpers of the dictionary tests: a database double carrying the dictionary record,
// a table-cursor service over catalog-row fixtures (installed through tcur_set_services), a
// storage provider double (installed as the database's DictionaryStorage), and builders of
// SYSTAB_TABLES and SYSTAB_COLUMNS rows in the layout a capability set and format version
// give them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/database_dictionary.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/column_stats_record.h"
#include "optimizer/column_stats.h"
#include "values/type_descriptor.h"
#include "values/type_codes.h"

// ---- Database double ----------------------------------------------------------------------

// The real database object without a file (its dictionary record, default case-insensitive
// collation and name table); current for every task while it lives. Destroy it inside the task package (it unloads
// the tables left in its list under the list lock).
struct DatabaseList;

Database* test_catalog_db_create(uint32_t capabilities, uint16_t format_version);
void test_catalog_db_destroy(Database* db);
// A database the product opened (db_start_database) made current for every task, or none;
// the server's list of databases as srv_database_list answers it (none by default).
void test_catalog_set_current(Database* db);
void test_catalog_set_database_list(DatabaseList* list);

// ---- Fixture rows -------------------------------------------------------------------------

struct FixtureCell {
  bool is_null = true;
  bool is_text = false;
  int64_t number = 0;
  std::string text;
};

struct FixtureRow {
  CatalogRowId id;
  std::vector<FixtureCell> cells;

  void set(uint32_t i, int64_t value);
  void set_text(uint32_t i, const std::string& text);
  void set_null(uint32_t i);
};

// The system-table rows of one database, and failure and pause points for the tests.
class FixtureCursorService final : public TableCursorServices {
 public:
  FixtureRow& add(uint32_t table);
  // Drops every row (between the cases of one test).
  void clear_rows() { rows_.clear(); }

  CatalogRead* open_catalog(Database* db, uint32_t table) override;
  void key_value(CatalogRead* cursor, uint32_t column, int64_t value) override;
  int fetch_row(CatalogRead* cursor, CatalogRow* row, CatalogRowId* row_id) override;
  int fetch_at(CatalogRead* cursor, CatalogRowId row_id, CatalogRow* row) override;
  void close(CatalogRead* cursor) override;

  // The next `count` opens of `table` fail with error `error`.
  void fail_opens(uint32_t table, int count, uint32_t error) {
    fail_error = error;
    fail_count.store(count);
    fail_table.store(static_cast<int>(table));
  }
  // The first open of `table` waits (yielding) until open_gate() once it has arrived.
  void hold_first_open(uint32_t table) {
    gate_entered.store(false);
    gate_released.store(false);
    gate_table.store(static_cast<int>(table));
  }
  void open_gate() { gate_released.store(true); }

  std::atomic<int> opens[64] = {};
  std::atomic<int> live_cursors{0};
  std::atomic<bool> gate_entered{false};

 private:
  std::map<uint32_t, std::deque<FixtureRow>> rows_;
  uint32_t next_page_ = 0x100;
  std::atomic<int> gate_table{-1};
  std::atomic<bool> gate_released{false};
  std::atomic<int> fail_table{-1};
  std::atomic<int> fail_count{0};
  uint32_t fail_error = 0;
};

// The fixture base of the dictionary tests that read system-table rows from fixture cursors:
// built-in types and column statistics installed, `cursors_` the table-cursor service while
// a case runs. `Base` is ::testing::Test or a TestWithParam.
template <class Base = ::testing::Test>
class FixtureCursorTest : public Base {
 protected:
  void SetUp() override {
    type_register_builtins();
    optcol_install_column_stats();
    tcur_set_services(&cursors_);
  }
  void TearDown() override {
    tcur_set_services(nullptr);
    colstats_set_services(nullptr);
  }

  FixtureCursorService cursors_;
};

// ---- Storage provider double ----------------------------------------------------------------

struct TestStorage {
  uint32_t table_id = 0;
  std::atomic<uint32_t> uses{0};
  TableStorageFigures figures;
  int figure_loads = 0;
};

class TestDictionaryStorage final : public DictionaryStorage {
 public:
  TableStorage* create_table_storage(Database* db, TableDef* table) override;
  uint32_t storage_add_use(TableStorage* storage) override;
  void storage_release(TableStorage* storage) override;
  bool storage_load_figures(TableStorage* storage, const TableStorageFigures& figures) override;
  int64_t storage_row_count(const TableStorage* storage) override;
  TableStorageFigures storage_figures(const TableStorage* storage) override;
  uint32_t allocate_table_page(Database* db, uint16_t file_number, uint32_t table_id) override;
  uint32_t allocate_index_root(Database* db, TableDef* table) override;
  void register_page_counts(Database* db, TableDef* table) override;
  bool attach_index(IndexDef* index) override;
  void detach_index(IndexDef* index) override;
  uint16_t row_base_size() override { return 4; }
  int sample_index_shape(IndexDef* index) override;
  int estimate_index_levels(Database* db, double rows, uint16_t entry_size, int16_t* depth,
                            float* leaf_pages) override;

  static TestStorage* of(TableStorage* storage) { return reinterpret_cast<TestStorage*>(storage); }

  std::atomic<int> created{0};
  std::atomic<int> live{0};
  std::atomic<int> attached_indexes{0};
  std::atomic<int> page_count_registrations{0};
  std::atomic<int> samples{0};
  std::atomic<bool> fail_create{false};
  std::atomic<bool> fail_pages{false};
  std::atomic<uint32_t> next_page{0xF0000010};  // pages of the temporary file
  std::atomic<int> index_roots{0};
};

// ---- Row builders -------------------------------------------------------------------------

struct TablesRowFields {
  uint32_t table_id = 70;
  const char* name = "orders";
  uint32_t owner = 5;
  int64_t row_count = 12;
  uint32_t first_page = 0x200;
  uint32_t last_page = 0x240;
  uint32_t primary_root = 0x300;
  const char* type_text = "BASE";
  uint16_t index_default = 33;
  const char* storage_text = "DB";
  uint32_t overflow_first = 0x400, overflow_last = 0x401, pages = 9, overflow_pages = 2;
};

struct ColumnsRowFields {
  uint32_t table_id = 70;
  uint32_t column_number = 1;
  char key = 'N';
  int type = TYPE_INT;
  char nullable = 'N';
  int64_t width = 4;
  int64_t scale = 0;
  const char* name = "c";
  const char* default_text = nullptr;
  const char* check_text = nullptr;
  int64_t saved_max = 0;
  char class_letter = 0;
};

// A fixture row as a CatalogRow (its texts point into the fixture row).
void fixture_to_catalog_row(const FixtureRow& source, CatalogRow* row);

void fill_tables_row(FixtureRow* row, const DbDictionary& d, const TablesRowFields& fields);
void fill_columns_row(FixtureRow* row, const DbDictionary& d, const ColumnsRowFields& fields);
