// Doubles of the dictionary tests over the real database object (catalog/database_object.h,
// with the catalog's own DatabaseServices): the fixture cursor service, the storage provider, and the few routines of
// higher layers that the value types reach (never called by these tests' paths; they
// answer "nothing there").
#include <algorithm>
#include <cstring>

#include "catalog/catalog_services.h"
#include "catalog/database.h"
#include "catalog/database_object.h"
#include "catalog/database_counters.h"
#include "catalog/index_def.h"
#include "catalog/option_set.h"
#include "catalog/table_lookup.h"
#include "catalog_test_support.h"
#include "runtime/task_harness.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/server_services.h"
#include "values/client_channel.h"
#include "values/plan_services.h"
#include "values/row_frame.h"
#include "values/collation.h"


namespace {

// Holds one database at a time: creation stores the newest one here and destruction empties it. It
// is a bare pointer and takes no use of the object.
std::atomic<Database*> g_database{nullptr};
std::atomic<DatabaseList*> g_database_list{nullptr};

// A cursor stores no rows, only the table, its key conditions and the position of the next
// candidate. Each fetch looks the table up again, so rows added after the open are still found.
struct FixtureCursor final : CatalogRead {
  FixtureCursor(uint32_t t) : table(t) {}
  uint32_t table;
  std::vector<std::pair<uint32_t, int64_t>> keys;
  size_t next = 0;
};

// The cast is unchecked. It holds because open_catalog makes every cursor of this service as a
// FixtureCursor.
FixtureCursor* cursor_of(CatalogRead* c) { return static_cast<FixtureCursor*>(c); }

}  // namespace

// Text cells are handed over as a pointer into the fixture's own string plus a length, so the
// source row must stay unchanged while the result is in use. Cells beyond CATALOG_ROW_MAX_CELLS
// are dropped, and cells past the count are left as they were, so readers must go by the count.
void fixture_to_catalog_row(const FixtureRow& source, CatalogRow* row) {
  row->count = static_cast<uint32_t>(std::min<size_t>(source.cells.size(), CATALOG_ROW_MAX_CELLS));
  for (size_t i = 0; i < row->count; ++i) {
    const FixtureCell& c = source.cells[i];
    row->cells[i] = CatalogCell{c.is_null, c.number, c.is_text ? c.text.data() : nullptr,
                                c.is_text ? static_cast<uint32_t>(c.text.size()) : 0};
  }
}

// The real database object without a file: its default collation (case-insensitive), its
// name table and dictionary record; a block limit of 4000 bytes.
Database* test_catalog_db_create(uint32_t capabilities, uint16_t format_version) {
  DatabaseStartArgs args;
  // The overhead is added because the database takes it off again for its block limit: with 8-byte
  // pointers, 4068 - 68 gives 4000.
  args.header.page_size = 4000 + DB_BLOCK_OVERHEAD;
  args.header.format_version = format_version;
  args.header.capabilities[0] = capabilities;
  args.page_shift = 12;
  args.no_file = true;
  args.name = "catalog_test";
  args.file_path = "catalog_test";
  // Test tasks have no task number: the initialisation enters no section for them.
  Database* db = db_create_started(args);
  db->dictionary.default_index_option = 7;
  // Published only after the start has succeeded in returning the object; until then a task that
  // entered no database still gets the previous value.
  g_database.store(db);
  return db;
}

void test_catalog_db_destroy(Database* db) {
  // Cleared before the release, so that current() cannot hand out a database that is being
  // destroyed. It clears whichever database is stored, so a test with a second one must set that
  // again with test_catalog_set_current.
  g_database.store(nullptr);
  db_release(db);
}

void test_catalog_set_current(Database* db) { g_database.store(db); }
void test_catalog_set_database_list(DatabaseList* list) { g_database_list.store(list); }

// The database object, and the few routines of higher layers the value types reach,
// installed through their services before the first test.
namespace {

// The catalog's own services over the real object; the one thing changed is that a task
// that entered no database works in the test's (most tests' tasks never enter it). A task
// inside a database (a runner's start of a second database) works in that one.
class CatalogTestDatabase final : public CatalogDatabaseServices {
 public:
  Database* current() override {
    // The entered database must be asked for first; otherwise a task working in a second database
    // would be answered with the test's.
    if (Database* entered = CatalogDatabaseServices::current()) return entered;
    return g_database.load();
  }
};

class CatalogTestRows final : public RowServices {
 public:
  uint32_t long_reference_size(const Database*) override { return 0; }
};

class CatalogTestConnection final : public ConnectionServices {
 public:
  bool client_blank_padding(const Connection*) override { return false; }
  ClientChannel* client_channel(Connection*) override { return nullptr; }
  uint32_t* counter_array(Connection*) override { return nullptr; }
  OptionSet* option_set(const Connection*) override { return nullptr; }
};

class CatalogTestPlans final : public PlanServices {
 public:
  bool column_row_position(const ExprNode*, ValueRowPosition*) override { return false; }
};

class CatalogTestServer final : public ServerServices {
 public:
  DatabaseList* database_list() override { return g_database_list.load(); }
  bool converts_characters() override { return false; }
};

// The doubles are members because the services are installed by address and must outlive every
// test. Locks and options get the catalog's own services instead of doubles.
struct Installer {
  CatalogTestDatabase database;
  CatalogTestRows rows;
  CatalogTestConnection connection;
  CatalogTestPlans plans;
  CatalogTestServer server;
  Installer() {
    db_set_services(&database);
    lk_set_database_services(cat_lock_database_services());
    row_set_services(&rows);
    dbopt_set_services(cat_option_services());
    conn_set_services(&connection);
    plan_set_services(&plans);
    srv_set_services(&server);
  }
};
Installer g_installer;

}  // namespace

// ---- Fixture rows -------------------------------------------------------------------------

void FixtureRow::set(uint32_t i, int64_t value) {
  // Growing leaves the skipped cells default-made, which is the same value set_null stores.
  // Setting cell 5 of an empty row gives six cells, with 0 to 4 NULL.
  if (cells.size() <= i) cells.resize(i + 1);
  cells[i] = FixtureCell{false, false, value, {}};
}

void FixtureRow::set_text(uint32_t i, const std::string& text) {
  if (cells.size() <= i) cells.resize(i + 1);
  // The number of a text cell stays 0, and that is what an integer key on this column is compared
  // with.
  cells[i] = FixtureCell{false, true, 0, text};
}

void FixtureRow::set_null(uint32_t i) {
  if (cells.size() <= i) cells.resize(i + 1);
  cells[i] = FixtureCell{};
}

FixtureRow& FixtureCursorService::add(uint32_t table) {
  FixtureRow& row = rows_[table].emplace_back();
  // The first part comes from one counter shared by all tables, so it differs for each added row;
  // the second is the low byte of the table number.
  row.id = CatalogRowId{next_page_++, static_cast<uint8_t>(table)};
  return row;
}

CatalogRead* FixtureCursorService::open_catalog(Database*, uint32_t table) {
  // Counted before the gate and the failure below, so opens that fail are included. Tables from 64
  // up are not counted.
  if (table < 64) opens[table].fetch_add(1);
  int gate = static_cast<int>(table);
  // The exchange resets the gate to -1, so exactly one open is held and later opens of the same
  // table pass.
  if (gate_table.load() == gate && gate_table.compare_exchange_strong(gate, -1)) {
    // Set before waiting, so the test can tell that an open is being held before it changes
    // anything and releases it.
    gate_entered.store(true);
    yield_until([&] { return gate_released.load(); }, "the test to release the gated catalog open");
  }
  int failing = static_cast<int>(table);
  // The count is lowered only when the table matches. With fail_count 2, two opens fail (2 and 1
  // are above 0) and the third succeeds.
  if (fail_table.load() == failing && fail_count.fetch_sub(1) > 0) {
    err_raise(fail_error);
    return nullptr;
  }
  // Reached only by opens that return a cursor, so the count balances with close.
  live_cursors.fetch_add(1);
  return new FixtureCursor(table);
}

void FixtureCursorService::key_value(CatalogRead* cursor, uint32_t column, int64_t value) {
  cursor_of(cursor)->keys.emplace_back(column, value);
}

// Returns 1 with the next row that meets all the keys, or 0 at the end or for a table without
// rows. On 0 the outputs are untouched.
int FixtureCursorService::fetch_row(CatalogRead* cursor, CatalogRow* row, CatalogRowId* row_id) {
  FixtureCursor* c = cursor_of(cursor);
  auto it = rows_.find(c->table);
  if (it == rows_.end()) return 0;
  while (c->next < it->second.size()) {
    // The position moves on before the match is tested, so the next call resumes after this row
    // whether it matched or not.
    const FixtureRow& candidate = it->second[c->next++];
    bool match = true;
    for (auto [column, value] : c->keys) {
      // A column beyond the row's end counts as NULL, and NULL matches no key. The length test
      // must come first, as it guards the two accesses after it.
      if (column >= candidate.cells.size() || candidate.cells[column].is_null ||
          candidate.cells[column].number != value) {
        match = false;
      }
    }
    if (match) {
      fixture_to_catalog_row(candidate, row);
      *row_id = candidate.id;
      return 1;
    }
  }
  return 0;
}

// Finds the row by its id alone: the cursor supplies only the table, and its keys and position are
// neither used nor moved.
int FixtureCursorService::fetch_at(CatalogRead* cursor, CatalogRowId row_id, CatalogRow* row) {
  auto it = rows_.find(cursor_of(cursor)->table);
  if (it == rows_.end()) return 0;
  for (const FixtureRow& candidate : it->second) {
    if (candidate.id == row_id) {
      fixture_to_catalog_row(candidate, row);
      return 1;
    }
  }
  return 0;
}

// Takes each cursor from open_catalog exactly once, since it both lowers the live count and frees
// the object.
void FixtureCursorService::close(CatalogRead* cursor) {
  live_cursors.fetch_sub(1);
  delete cursor_of(cursor);
}

// ---- Storage double -----------------------------------------------------------------------

TableStorage* TestDictionaryStorage::create_table_storage(Database*, TableDef* table) {
  // Fails before anything is allocated or counted, so created and live reflect successful calls
  // only.
  if (fail_create.load()) {
    err_raise(ERR_FILE_OPEN_FAILED);
    return nullptr;
  }
  auto* s = new TestStorage();
  s->table_id = table->id();
  created.fetch_add(1);
  live.fetch_add(1);
  // The result is an opaque handle to an unrelated type. It may be used only through this
  // provider, which casts it back, and never as a real TableStorage.
  return reinterpret_cast<TableStorage*>(s);
}

uint32_t TestDictionaryStorage::storage_add_use(TableStorage* storage) { return of(storage)->uses.fetch_add(1) + 1; }

void TestDictionaryStorage::storage_release(TableStorage* storage) {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last use.
  if (of(storage)->uses.fetch_sub(1) == 1) {
    delete of(storage);
    live.fetch_sub(1);
  }
}

bool TestDictionaryStorage::storage_load_figures(TableStorage* storage, const TableStorageFigures& figures) {
  of(storage)->figures = figures;
  ++of(storage)->figure_loads;
  return true;
}

int64_t TestDictionaryStorage::storage_row_count(const TableStorage* storage) {
  return reinterpret_cast<const TestStorage*>(storage)->figures.row_count;
}

TableStorageFigures TestDictionaryStorage::storage_figures(const TableStorage* storage) {
  return reinterpret_cast<const TestStorage*>(storage)->figures;
}

// Page 0 is the failure answer, given with an error raised. Successful pages share one counter
// with the index roots, so the two kinds do not get the same number.
uint32_t TestDictionaryStorage::allocate_table_page(Database*, uint16_t, uint32_t) {
  if (fail_pages.load()) {
    err_raise(ERR_FATAL_DISK_FULL);
    return 0;
  }
  return next_page.fetch_add(1);
}

uint32_t TestDictionaryStorage::allocate_index_root(Database*, TableDef*) {
  index_roots.fetch_add(1);
  return next_page.fetch_add(1);
}

void TestDictionaryStorage::register_page_counts(Database*, TableDef*) { page_count_registrations.fetch_add(1); }

bool TestDictionaryStorage::attach_index(IndexDef* index) {
  attached_indexes.fetch_add(1);
  index->storage = reinterpret_cast<IndexStorage*>(index);  // a non-null marker; never read
  return true;
}

void TestDictionaryStorage::detach_index(IndexDef* index) {
  attached_indexes.fetch_sub(1);
  index->storage = nullptr;
}

// Writes fixed figures, so a test can recognise a sampled index by its values and count the
// samplings.
int TestDictionaryStorage::sample_index_shape(IndexDef* index) {
  samples.fetch_add(1);
  index->depth = 3;
  index->entry_estimate = 1234.0;
  index->growth_factor = 1.5f;
  return 0;
}

// Simple arithmetic in place of a real estimate, at 100 rows a leaf page without rounding: 250
// rows give depth 2 and 2.5 pages, 100 rows give depth 1 and 1 page.
int TestDictionaryStorage::estimate_index_levels(Database*, double rows, uint16_t, int16_t* depth, float* leaf_pages) {
  *depth = rows > 100 ? 2 : 1;
  *leaf_pages = static_cast<float>(rows / 100.0);
  return 0;
}

// ---- Row builders -------------------------------------------------------------------------

void fill_tables_row(FixtureRow* row, const DbDictionary& d, const TablesRowFields& s) {
  bool wide = d.wide_ids();
  // The wide layout inserts four cells at 7 to 10, which moves everything from the name on: the
  // name is cell 7 in a narrow row and cell 11 in a wide one.
  uint32_t shift = wide ? 4 : 0;
  // A narrow id keeps its low 16 bits, so 70000 would be stored as 4464.
  row->set(0, wide ? s.table_id : (s.table_id & 0xFFFF));
  row->set(1, 0);
  // A narrow row count is a 32-bit cell: its bits as stored.
  row->set(2, wide ? s.row_count : static_cast<int64_t>(static_cast<uint32_t>(s.row_count)));
  row->set(3, s.first_page);
  row->set(4, s.last_page);
  row->set(5, s.primary_root);
  row->set(6, s.owner);
  if (wide) {
    row->set(7, s.overflow_first);
    row->set(8, s.overflow_last);
    row->set(9, s.pages);
    row->set(10, s.overflow_pages);
  }
  row->set_text(7 + shift, s.name);
  row->set_text(8 + shift, s.type_text);
  row->set_null(9 + shift);
  row->set_null(10 + shift);
  row->set_text(11 + shift, "N");
  row->set_null(12 + shift);
  row->set_null(13 + shift);
  row->set_null(14 + shift);
  row->set_null(15 + shift);
  if ((d.capabilities & 0x3) != 0) row->set_text(16 + shift, s.storage_text);
  // If this capability is present without the storage text above, growing the row leaves cell 16 +
  // shift as NULL, so this value keeps its place.
  if (d.has_capability(DB_CAP_INDEX_DEFAULT)) row->set(17 + shift, s.index_default);
}

void fill_columns_row(FixtureRow* row, const DbDictionary& d, const ColumnsRowFields& s) {
  // The saved maximum takes cell 8 when the capability is set, which moves the name to 9 and every
  // later cell by one.
  uint32_t shift = d.has_capability(DB_CAP_SAVED_AUTONUMBER) ? 1 : 0;
  row->set(0, s.table_id);
  row->set(1, s.column_number);
  row->set_text(2, std::string(1, s.key));
  row->set(3, s.type);
  row->set_text(4, std::string(1, s.nullable));
  row->set(5, s.width);
  row->set(6, s.scale);
  row->set(7, 0);
  if (shift != 0) row->set(8, s.saved_max);
  row->set_text(8 + shift, s.name);
  row->set_null(9 + shift);
  // A null pointer becomes a NULL cell, while an empty string stays a text cell of length 0.
  if (s.default_text != nullptr) {
    row->set_text(10 + shift, s.default_text);
  } else {
    row->set_null(10 + shift);
  }
  if (s.check_text != nullptr) {
    row->set_text(11 + shift, s.check_text);
  } else {
    row->set_null(11 + shift);
  }
  row->set_null(12 + shift);
  row->set_null(13 + shift);
  // Without a class letter the cell is not added at all, so a fresh row ends at cell 13 + shift.
  // Pass a new row, because the setters never shorten one.
  if (s.class_letter != 0) row->set_text(14 + shift, std::string(1, s.class_letter));
}
