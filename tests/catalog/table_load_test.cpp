// Table definitions built from catalog-row fixtures for every layout variant of the catalog
// rows (16- and 32-bit ids, narrow and wide index entries, saved auto-number maxima, index
// defaults, storage-class column, format versions around 36), and the life of a loaded
// definition.
#include <gtest/gtest.h>

#include <cstring>

#include "../runtime/task_harness.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog_test_support.h"
#include "optimizer/column_stats.h"
#include "values/type_descriptor.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"

namespace table_load_test {

namespace {

// Builds table definitions from fixture rows in each catalog layout and checks columns, keys,
// storage figures and reference counts against what the layout should give. A variant pairs the
// capability bits and format version that open() gives the database with the results expected from
// them. The fixture's row helpers write rows in that database's layout, the loader reads them back
// through the cursor services, and counters in the test storage show whether everything was freed.
// Rows must be added after the database is opened, because its settings decide their layout. Later
// tests cover failed loads, replacement, temporary tables and definitions made without catalog
// rows.
struct Variant {
  const char* label;
  uint32_t capabilities;
  uint16_t format_version;
  bool wide_ids;
  bool saved_max;
  bool index_default;
};

// Several tests pick entries by index (0 for narrow ids, 2 for 32-bit ids, 4 for both wide forms),
// so a new entry belongs at the end. Bits 0x2 and 0x8 each give wide ids on their own, and 0x1E is
// the sum of the four bits used singly above it.
const Variant kVariants[] = {
    {"narrow ids", 0x0, 41, false, false, false},
    {"narrow ids, format 36", 0x0, 36, false, false, false},
    {"32-bit ids", 0x2, 41, true, false, false},
    {"wide index entries", 0x8, 41, true, false, false},
    {"32-bit ids and wide entries", 0xA, 41, true, false, false},
    {"narrow ids, saved maxima", 0x10, 41, false, true, false},
    {"narrow ids, index default", 0x4, 41, false, false, true},
    {"everything", 0x1E, 41, true, true, true},
};

class CatalogLoad : public FixtureCursorTest<> {
 protected:

  // Storage must be set before the first load, since definitions take their storage from it. The
  // global id of 3 is what makes the expected autonumber maximum 3 x 1000 = 3000 in layouts
  // without a saved one.
  Database* open(const Variant& v) {
    Database* db = test_catalog_db_create(v.capabilities, v.format_version);
    db_dictionary(db)->storage = &storage_;
    db_dictionary(db)->global_id = 3;
    return db;
  }

  // orders(2 key INT, 3 key INT, 1 VARCHAR(300) nullable, 5 BIGINT global autoincrement,
  // 4 computed-or-default text), arriving as 3, 1, 2, 5, 4.
  void add_orders(const DbDictionary& d, int64_t row_count) {
    TablesRowFields t;
    t.row_count = row_count;
    fill_tables_row(&cursors_.add(SYSTAB_TABLES), d, t);
    ColumnsRowFields c;
    c.column_number = 3, c.key = 'Y', c.name = "region";
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
    // Starting from a fresh value keeps settings of the previous column, such as its key letter or
    // check text, out of the next row.
    c = ColumnsRowFields{};
    c.column_number = 1, c.type = TYPE_VARCHAR, c.nullable = 'Y', c.width = 300, c.name = "note";
    c.check_text = "note <> ''";
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
    c = ColumnsRowFields{};
    c.column_number = 2, c.key = 'M', c.name = "id";
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
    c = ColumnsRowFields{};
    c.column_number = 5, c.type = TYPE_BIGINT, c.width = 8, c.name = "serial";
    c.default_text = "GLOBAL AUTOINCREMENT(1000)", c.saved_max = 777;
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
    c = ColumnsRowFields{};
    c.column_number = 4, c.type = TYPE_VARCHAR, c.width = 20, c.nullable = 'Y', c.name = "total";
    // The letter marks the text as a computed expression, but only formats above 36 honour it; in
    // format 36 the same text is read as a default.
    c.default_text = "note || region", c.class_letter = 'C';
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
  }

  TestDictionaryStorage storage_;
};

// Returns the numbers in list order, so one comparison checks both which columns exist and how
// they were sorted.
std::vector<uint32_t> column_numbers(const TableDef* t) {
  std::vector<uint32_t> out;
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) out.push_back(c->column_number);
  return out;
}

// Loads the same five-column table once per variant. Column rows arrive out of order on purpose,
// so the expected order can only come from the loader's sorting.
TEST_F(CatalogLoad, EveryRowLayoutBuildsTheExpectedDefinition) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.label);
    Database* db = open(v);
    DbDictionary* d = db_dictionary(db);
    // A row count whose 32-bit form has the sign bit set: narrow rows sign-extend it.
    add_orders(*d, v.wide_ids ? 5000000000LL : 0xFFFFFFF0LL);
    run_in_package(TaskMode::Fiber, [&] {
      uint32_t status = 0;
      TableDef* t = cat_table_load(db, 70, &status);
      ASSERT_NE(t, nullptr) << status;
      EXPECT_EQ(status, uint32_t{ERR_SUCCESS});
      EXPECT_TRUE(t->has_flag(TDEF_LOADED));
      EXPECT_TRUE(t->has_flag(TDEF_HAS_STORAGE));
      EXPECT_STREQ(t->name_text(), "orders");
      EXPECT_EQ(t->owner, 5u);
      EXPECT_EQ(t->kind, TABLE_KIND_BASE);
      EXPECT_TRUE(t->has_flag(TDEF_OWNED_BASE));
      EXPECT_TRUE(t->has_flag(TDEF_WIDE_STRING));
      EXPECT_TRUE(t->has_flag(TDEF_AUTONUMBER));
      EXPECT_EQ(t->index_default, v.index_default ? 33 : 7);

      // Key columns first, then ascending numbers; positions follow the list.
      EXPECT_EQ(column_numbers(t), (std::vector<uint32_t>{2, 3, 1, 4, 5}));
      // Positions count from 0 along the sorted list and differ from column numbers: column 2 has
      // position 0 and column 1 has position 2.
      uint32_t expected_position = 0;
      for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) EXPECT_EQ(c->position, expected_position++);
      EXPECT_EQ(t->column_count, 5u);
      EXPECT_EQ(t->nullable_count, 2u);

      const ColumnDef* id = cat_table_column_by_number(t, 2);
      // Key letter M must set both flags, while the other key column uses the letter Y.
      EXPECT_EQ(id->flags & (COL_KEY | COL_KEY_LETTER_M), COL_KEY | COL_KEY_LETTER_M);
      const ColumnDef* note = cat_table_column_by_number(t, 1);
      EXPECT_TRUE(note->accepts_null());
      EXPECT_STREQ(note->check_text, "note <> ''");
      EXPECT_EQ(note->width(), 300u);
      const ColumnDef* serial = cat_table_column_by_number(t, 5);
      EXPECT_TRUE(serial->flags & COL_GLOBAL_AUTONUMBER);
      // The size is parsed out of the default text, GLOBAL AUTOINCREMENT(1000).
      EXPECT_EQ(serial->partition_size, 1000);
      // A saved maximum where the format keeps one; else global id x partition size.
      EXPECT_EQ(serial->autonumber_max, v.saved_max ? 777 : 3000);
      const ColumnDef* total = cat_table_column_by_number(t, 4);
      if (v.format_version > 36) {
        EXPECT_STREQ(total->expression_text, "note || region");
        EXPECT_EQ(total->default_text, nullptr);
        EXPECT_TRUE(total->flags & COL_COMPUTED);
      } else {
        EXPECT_STREQ(total->default_text, "note || region");
        EXPECT_EQ(total->expression_text, nullptr);
        EXPECT_FALSE(total->flags & COL_COMPUTED);
      }

      // The primary key from the key columns; old format without 32-bit ids.
      IndexDef* pk = cat_table_primary_index(t);
      ASSERT_NE(pk, nullptr);
      EXPECT_EQ(pk, t->indexes);
      EXPECT_EQ(pk->root_page, 0x300u);
      EXPECT_EQ(pk->key_count, 2u);
      // The index refers to the table's own column object, not to a copy, and key order follows
      // the sorted columns: 2, then 3.
      EXPECT_EQ(pk->keys[0].column, id);
      EXPECT_EQ(pk->keys[1].column_number, 3u);
      EXPECT_EQ((pk->flags & IDX_OLD_FORMAT) != 0, !v.wide_ids);
      EXPECT_TRUE(pk->flags & IDX_ATTACHED);
      EXPECT_EQ(pk->option_word, v.index_default ? 33 : 7);

      // Storage figures as the row gives them.
      TestStorage* s = TestDictionaryStorage::of(t->storage);
      EXPECT_EQ(s->figures.primary_first, 0x200u);
      EXPECT_EQ(s->figures.primary_last, 0x240u);
      // 5000000000 does not fit in 32 bits, so it comes back intact only from a wide row. In a
      // narrow row 0xFFFFFFF0 is 16 below 2^32 and sign-extends to -16.
      EXPECT_EQ(s->figures.row_count, v.wide_ids ? 5000000000LL : -16);
      EXPECT_EQ(s->figures.wide, v.wide_ids);
      // Narrow rows have no columns for the overflow page or the page count, so both figures stay
      // 0.
      EXPECT_EQ(s->figures.overflow_first, v.wide_ids ? 0x400u : 0u);
      EXPECT_EQ(s->figures.primary_pages, v.wide_ids ? 9u : 0u);
      EXPECT_EQ(cat_table_row_count(t), s->figures.row_count);

      // Row width: base 4 + INT 4 + INT 4 + VARCHAR(300) 255 + VARCHAR(20) 20 + BIGINT 8.
      EXPECT_EQ(t->row_width, 4 + 4 + 4 + 255 + 20 + 8);
      // This gives back the load's reference; the list still holds one, which goes when the
      // database is destroyed. The live counters are therefore read only after that.
      t->release();
      test_catalog_db_destroy(db);
    });
    // Table 70 lies between the first user id and 100: it is a user table and is counted.
    EXPECT_EQ(storage_.page_count_registrations.exchange(0), 1);
    EXPECT_EQ(storage_.live.load(), 0);
    EXPECT_EQ(storage_.attached_indexes.load(), 0);
    EXPECT_EQ(cursors_.live_cursors.load(), 0);
    // Rows left from this variant would be in the wrong layout for the next one and would describe
    // table 70 a second time.
    cursors_.clear_rows();
  }
}

// The registry's column names and the builders' row positions are one layout.
TEST_F(CatalogLoad, RegistryPositionsMatchTheRowLayouts) {
  // Looks up column names in the registry and compares their positions with those the row readers
  // use. If the two drift apart, fields would be read from the wrong column.
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.label);
    // The optional table columns are switched on for every variant so that their positions can be
    // checked each time. The column-row checks below use the variant's own bits, because there the
    // saved maximum shifts the later positions.
    uint32_t caps = v.capabilities | DB_CAP_INDEX_DEFAULT | DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_PROVIDER_OBJECT;
    // Wide ids insert four columns after position 6. The table name therefore moves from 7 to 11,
    // and everything behind it moves by the same amount.
    uint32_t w = v.wide_ids ? 4 : 0;
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "table_id", caps), 0);
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "row_count", caps), 2);
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "creator", caps), 6);
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "first_overflow_page", caps), v.wide_ids ? 7 : -1);
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "table_name", caps), int(7 + w));
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "table_type", caps), int(8 + w));
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "replicate", caps), int(11 + w));
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "remote_location", caps), int(13 + w));
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "storage_class", caps), int(16 + w));
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "index_default", caps), int(17 + w));
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "provider_object", caps), int(18 + w));
    ColumnRowLayout l = col_row_layout(v.capabilities);
    // A column that the layout does not have answers -1, the same as an unknown name.
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "max_identity", v.capabilities), v.saved_max ? 8 : -1);
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "column_name", v.capabilities), int(l.name));
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "default", v.capabilities), int(l.default_text));
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "check", v.capabilities), int(l.check_text));
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "user_type", v.capabilities), int(l.user_type));
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "column_type", v.capabilities), int(l.class_letter));
    EXPECT_EQ(systab_column_position(SYSTAB_COLUMNS, "remote_type", v.capabilities), int(l.remote_number));
    EXPECT_EQ(systab_column_position(SYSTAB_INDEXES, "index_name", caps), 6);
    EXPECT_EQ(systab_column_position(SYSTAB_INDEXES, "option_word", caps), 10);
    EXPECT_EQ(systab_column_position(SYSTAB_FOREIGN_KEYS, "primary_index_id", caps), v.wide_ids ? 8 : -1);
    EXPECT_EQ(systab_column_position(SYSTAB_FOREIGN_KEYS, "option_word", caps), 10);
    EXPECT_EQ(systab_column_position(SYSTAB_FK_COLUMNS, "primary_column_id", caps), 3);
    EXPECT_EQ(systab_column_position(SYSTAB_TABLES, "no_such_column", caps), -1);
  }
  EXPECT_EQ(cat_storage_class_from_text("DB", 2), STORAGE_CLASS_LOCAL);
  EXPECT_EQ(cat_storage_class_from_text("XS", 2), STORAGE_CLASS_EXTERNAL);
  EXPECT_EQ(cat_storage_class_from_text("LINK", 4), STORAGE_CLASS_REMOTE);
  // The whole text must match: DBX begins with DB but still falls into the other class, which has
  // no text of its own.
  EXPECT_EQ(cat_storage_class_from_text("DBX", 3), STORAGE_CLASS_OTHER);
  EXPECT_STREQ(cat_storage_class_text(STORAGE_CLASS_EXTERNAL), "XS");
  EXPECT_EQ(cat_storage_class_text(STORAGE_CLASS_OTHER), nullptr);
}

TEST_F(CatalogLoad, NarrowTableIdAllOnesReadsAsMinusOne) {
  Database* db = open(kVariants[0]);
  DbDictionary* d = db_dictionary(db);
  CatalogRow row;
  row.set_number(0, 0xFFFF);
  // With narrow ids, the last argument decides whether 0xFFFF widens to the 32-bit -1 or stays
  // 65535.
  EXPECT_EQ(cat_value_id(d, row.number(0), true), 0xFFFFFFFFu);
  EXPECT_EQ(cat_value_id(d, row.number(0), false), 0xFFFFu);
  // Once ids are 32 bits wide, 0xFFFF is an ordinary id and must not be widened, even when the
  // argument asks for it.
  d->capabilities = DB_CAP_WIDE_IDS;
  EXPECT_EQ(cat_value_id(d, 0xFFFF, true), 0xFFFFu);
  run_in_package(TaskMode::Fiber, [&] { test_catalog_db_destroy(db); });
}

// The limit lies between 62 and 63. The internal table's id and the all-ones id lie above it and
// so count as not system.
TEST_F(CatalogLoad, SystemTableFloorIsOneRule) {
  EXPECT_TRUE(table_id_is_system(0));
  EXPECT_TRUE(table_id_is_system(62));
  EXPECT_FALSE(table_id_is_system(63));
  EXPECT_FALSE(table_id_is_system(99));
  EXPECT_FALSE(table_id_is_system(INTERNAL_TABLE_ID));
  EXPECT_FALSE(table_id_is_system(0xFFFFFFFFu));
}

TEST_F(CatalogLoad, MissingTableAndUnavailableCursorAreErrors) {
  Database* db = open(kVariants[2]);
  run_in_package(TaskMode::Fiber, [&] {
    uint32_t status = 0;
    // No rows were added, so the cursor works but finds nothing. This differs from the case below,
    // where no cursor can be opened at all.
    EXPECT_EQ(cat_table_load(db, 99, &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    err_clear();
    tcur_set_services(nullptr);
    EXPECT_EQ(cat_table_load(db, 99, &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_FATAL});
    err_clear();
    // The services are shared by whatever runs next, so they are put back before the database is
    // destroyed.
    tcur_set_services(&cursors_);
    test_catalog_db_destroy(db);
  });
}

// The table row is good and the fault appears only in a column row, so the load fails with a
// definition already begun. That definition must leave the list and give its storage back.
TEST_F(CatalogLoad, DamagedColumnRowStopsTheLoad) {
  Database* db = open(kVariants[2]);
  DbDictionary* d = db_dictionary(db);
  fill_tables_row(&cursors_.add(SYSTAB_TABLES), *d, TablesRowFields{});
  ColumnsRowFields c;
  c.type = 99;  // no such type
  fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), *d, c);
  run_in_package(TaskMode::Fiber, [&] {
    uint32_t status = 0;
    EXPECT_EQ(cat_table_load(db, 70, &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_NOT_SUPPORTED});
    EXPECT_EQ(d->tables.head, nullptr);
    err_clear();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

TEST_F(CatalogLoad, LoadByRowIdAndGoneRow) {
  Database* db = open(kVariants[2]);
  add_orders(*db_dictionary(db), 3);
  // This id names the fixture's table row by page and catalog table; the id with page 0x999 used
  // further down matches no row.
  CatalogRowId row_id = CatalogRowId{0x100, static_cast<uint8_t>(SYSTAB_TABLES)};
  run_in_package(TaskMode::Fiber, [&] {
    int out_flag = -1;
    uint32_t status = 0;
    TableDef* t = cat_table_load_by_row_id(db, row_id, &out_flag, &status);
    ASSERT_NE(t, nullptr);
    // 0 says the definition was newly built; a definition already found in the list is reported as
    // 1.
    EXPECT_EQ(out_flag, 0);
    EXPECT_EQ(t->row_id, row_id);
    // The caller completes the definition; an abandoned load frees it.
    cat_table_abandon_load(t);
    EXPECT_EQ(db_dictionary(db)->tables.head, nullptr);
    EXPECT_EQ(cat_table_load_by_row_id(db, CatalogRowId{0x999, 1}, &out_flag, &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    err_clear();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

// Builds three definitions of one system table from rows that differ only in their row count: 100,
// 101 and 102. All share one cached storage object.
TEST_F(CatalogLoad, SystemTableStorageIsCachedAndFiguresReadTwice) {
  Database* db = open(kVariants[2]);
  DbDictionary* d = db_dictionary(db);
  TablesRowFields fields;
  fields.table_id = SYSTAB_COLUMNS;
  fields.name = "systab_columns";
  fields.owner = 0;
  fields.primary_root = 0;
  fields.row_count = 100;
  fill_tables_row(&cursors_.add(SYSTAB_TABLES), *d, fields);
  run_in_package(TaskMode::Fiber, [&] {
    TableDef* defs[3] = {};
    for (int i = 0; i < 3; ++i) {
      FixtureRow fixture;
      fields.row_count = 100 + i;
      fill_tables_row(&fixture, *d, fields);
      CatalogRow row;
      fixture_to_catalog_row(fixture, &row);
      // Definitions outside any list (the stages of a database open).
      int out_flag = -1;
      defs[i] = cat_table_from_row(db, row, nullptr, TABLE_KIND_BASE, &out_flag, STORAGE_CLASS_LOCAL);
      ASSERT_NE(defs[i], nullptr);
      EXPECT_EQ(out_flag, 0);
    }
    EXPECT_EQ(defs[0]->storage, defs[1]->storage);
    EXPECT_EQ(defs[1]->storage, defs[2]->storage);
    TestStorage* s = TestDictionaryStorage::of(defs[0]->storage);
    // The first two definitions read their figures into the shared storage, so it ends at 101. The
    // third row's 102 is ignored.
    EXPECT_EQ(s->figure_loads, 2);
    EXPECT_EQ(s->figures.row_count, 101);  // the third kept what it had
    for (TableDef* t : defs) t->release();
    // System tables are not counted in the page counts.
    EXPECT_EQ(storage_.page_count_registrations.load(), 0);
    EXPECT_EQ(storage_.live.load(), 1);  // the database's cache keeps it
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

// Follows one definition from load to its final release, checking at each step who still holds it.
TEST_F(CatalogLoad, ReleasingTheLastReferenceFreesEverything) {
  Database* db = open(kVariants[4]);
  add_orders(*db_dictionary(db), 10);
  run_in_package(TaskMode::Fiber, [&] {
    uint32_t status = 0;
    TableDef* t = cat_table_load(db, 70, &status);
    ASSERT_NE(t, nullptr);
    TableDef* again = cat_table_load(db, 70, &status);
    EXPECT_EQ(again, t);
    EXPECT_EQ(t->refs.load(), 3);  // two holders and the list
    // A clone has column objects of its own, starts with one reference and belongs to no list, so
    // a single release is enough to free it.
    TableDef* copy = TableDef::clone(t);
    EXPECT_EQ(copy->refs.load(), 1);
    EXPECT_EQ(column_numbers(copy), column_numbers(t));
    EXPECT_NE(copy->columns, t->columns);
    EXPECT_EQ(copy->owning_list, nullptr);
    copy->release();
    again->release();
    // Unloading unlinks the definition and drops the list's reference, but not the caller's. The
    // count goes from 2 to 1, and the storage lives until the release below.
    cat_table_unload(t);
    EXPECT_EQ(db_dictionary(db)->tables.head, nullptr);
    EXPECT_EQ(storage_.live.load(), 1);
    t->release();
    EXPECT_EQ(storage_.live.load(), 0);
    EXPECT_EQ(storage_.attached_indexes.load(), 0);
    test_catalog_db_destroy(db);
  });
}

// Swaps a new definition into one that is already held. Holders keep their pointer and see the new
// columns, storage and indexes through it.
TEST_F(CatalogLoad, ReplacingKeepsTheHoldersPointer) {
  Database* db = open(kVariants[2]);
  DbDictionary* d = db_dictionary(db);
  add_orders(*d, 10);
  run_in_package(TaskMode::Fiber, [&] {
    uint32_t status = 0;
    TableDef* live = cat_table_load(db, 70, &status);
    ASSERT_NE(live, nullptr);
    // A fresh definition of the same table (built outside the list), with other columns.
    FixtureRow fixture;
    TablesRowFields fields;
    fields.row_count = 99;
    fill_tables_row(&fixture, *d, fields);
    CatalogRow row;
    fixture_to_catalog_row(fixture, &row);
    int out_flag = -1;
    // Giving the name makes the call search the list first, so it returns the live definition with
    // one more reference, which has to be released. The later call passes no name and builds a
    // separate one.
    TableDef* fresh = cat_table_from_row(db, row, live->name, TABLE_KIND_BASE, &out_flag, STORAGE_CLASS_LOCAL);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(out_flag, 1);  // the name finds the live definition in the list
    EXPECT_EQ(fresh, live);
    fresh->release();
    fresh = cat_table_from_row(db, row, nullptr, TABLE_KIND_BASE, &out_flag, STORAGE_CLASS_LOCAL);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(out_flag, 0);
    cat_table_add_column(fresh, 8, "only", TYPE_INT, 4, 0, false);
    cat_table_number_columns(fresh);
    EXPECT_EQ(storage_.live.load(), 2);

    // The replacement takes over the fresh definition: the test does not release it afterwards,
    // and only one of the two storages is left.
    cat_table_replace(live, fresh);
    EXPECT_EQ(column_numbers(live), std::vector<uint32_t>{8});
    // The moved columns and indexes must point back to the definition that now owns them, not to
    // the one they were built for.
    EXPECT_EQ(live->columns->table, live);
    EXPECT_EQ(cat_table_row_count(live), 99);
    EXPECT_EQ(cat_table_primary_index(live)->table, live);
    EXPECT_TRUE(live->has_flag(TDEF_LOADED));
    EXPECT_EQ(storage_.live.load(), 1);
    TableDef* found = cat_table_load(db, 70, &status);
    EXPECT_EQ(found, live);
    found->release();
    live->release();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
  EXPECT_EQ(storage_.attached_indexes.load(), 0);
}

TEST_F(CatalogLoad, ColumnSetTargetsNoteAndRecheck) {
  Database* db = open(kVariants[2]);
  DbDictionary* d = db_dictionary(db);
  add_orders(*d, 1);
  FixtureRow& set = cursors_.add(SYSTAB_COLUMN_SETS);
  // This row gives table 70 a column set numbered 12. The flag also needs a target row that names
  // the same set, and that row is added only after the load.
  set.set(0, 12);
  set.set(1, 70);
  run_in_package(TaskMode::Fiber, [&] {
    uint32_t status = 0;
    TableDef* t = cat_table_load(db, 70, &status);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->has_flag(TDEF_NOTED_TABLE49));  // no row of table 49 holds set 12
    FixtureRow& target = cursors_.add(SYSTAB_COLUMN_SET_TARGETS);
    target.set(2, 12);
    cat_table_note_table49(t);
    EXPECT_TRUE(t->has_flag(TDEF_NOTED_TABLE49));
    // The flag was set just before, so this shows that the call clears it for this format and does
    // not merely leave it unset.
    d->format_version = 40;  // a standard format never notes
    cat_table_note_table49(t);
    EXPECT_FALSE(t->has_flag(TDEF_NOTED_TABLE49));

    EXPECT_EQ(cat_table_recheck_exists(t), 1);
    t->release();  // the recheck's reference
    // Both sources must go: the rows from the catalog and the definition from the list. The
    // recheck then finds neither and reports the table as gone.
    cursors_.clear_rows();
    cat_table_unload(t);
    EXPECT_EQ(cat_table_recheck_exists(t), 0);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_OBJECT_NOT_FOUND});
    err_clear();
    t->release();
    test_catalog_db_destroy(db);
  });
}

// Builds definitions from a provider's column description and from a plain list of names, with no
// catalog rows involved.
TEST_F(CatalogLoad, ProviderAndNameListTables) {
  struct Source : ProviderTableSource {
    Database* db;
    Database* database() override { return db; }
    TableList* owning_list() override { return &db_dictionary(db)->tables; }
  };
  struct Description : RowsetDescription {
    int describe_column(uint32_t number, const char** name, int* type, int64_t* width, int64_t* scale,
                        bool* nullable) override {
      // A nonzero answer ends the description. Columns are asked for by number from 1, so this
      // source has exactly three; the second has no name and gets one made from its number.
      if (number > 3) return -1;
      *name = number == 2 ? nullptr : (number == 1 ? "id" : "label");
      *type = number == 3 ? TYPE_VARCHAR : TYPE_INT;
      *width = number == 3 ? 40 : 4;
      *scale = 0;
      *nullable = number == 3;
      return 0;
    }
  };
  Database* db = open(kVariants[2]);
  run_in_package(TaskMode::Fiber, [&] {
    Source source;
    source.db = db;
    Description description;
    TableDef* t = cat_make_provider_table(&source, &description, nullptr, STORAGE_CLASS_OTHER);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->kind, TABLE_KIND_PROVIDER);
    EXPECT_EQ(t->id(), 0xFFFFFFFFu);
    EXPECT_EQ(t->owning_list, &db_dictionary(db)->tables);
    EXPECT_EQ(db_dictionary(db)->tables.head, nullptr);  // not linked
    EXPECT_EQ(column_numbers(t), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_STREQ(cat_table_column_by_number(t, 2)->name_text(), "column_2");
    EXPECT_EQ(cat_table_row_count(t), 1);
    // Base 4, two INT columns of 4 and 30 for the VARCHAR(40), which makes 42. The long text
    // column is not counted at its full width.
    EXPECT_EQ(t->row_width, 4 + 4 + 4 + 30);
    t->release();

    const char* names[] = {"a", "b"};
    TableDef* view = cat_make_name_list_table(names, 2);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->kind, TABLE_KIND_VIEW);
    EXPECT_EQ(view->file_number, 14);
    EXPECT_TRUE(view->has_flag(TDEF_HAS_STORAGE | TDEF_VIEW_PARSED));
    EXPECT_EQ(view->nullable_count, 2u);
    // Column numbers start at 1 and positions at 0, so the second name has number 2 and position
    // 1.
    EXPECT_EQ(cat_table_column_by_number(view, 2)->position, 1u);
    view->release();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

// Stands in for a connection's own list of temporary tables. It is static and shared by both
// variants, so each pass has to leave it empty.
TableList* connection_list() {
  static TableList list{nullptr, 0, {}};
  return &list;
}

TEST_F(CatalogLoad, TemporaryTablesGetPagesOfTheirOwnInTheConnectionsList) {
  for (const Variant& v : {kVariants[0], kVariants[2]}) {
    SCOPED_TRACE(v.label);
    Database* db = open(v);
    DbDictionary* d = db_dictionary(db);
    TablesRowFields fields;
    fields.table_id = 90;
    fields.name = "scratch";
    fields.type_text = CAT_TYPE_TEXT_LOCAL_TEMP;
    fields.last_page = 1;     // the row's mark for flag 0x1000
    fields.primary_root = 1;  // the row's mark for "has a primary key"
    FixtureRow fixture;
    fill_tables_row(&fixture, *d, fields);
    // The hook must be in place before the row is read, because a local temporary table is linked
    // into the list it returns and not into the database's list.
    cat_set_connection_table_list(connection_list);
    run_in_package(TaskMode::Fiber, [&] {
      CatalogRow row;
      fixture_to_catalog_row(fixture, &row);
      int out_flag = -1;
      uint32_t status = 0;
      TableDef* t = cat_table_from_tables_row(db, &row, &out_flag, STORAGE_CLASS_LOCAL, &status);
      ASSERT_NE(t, nullptr) << status;
      EXPECT_EQ(t->kind, TABLE_KIND_TEMP_LOCAL);
      EXPECT_EQ(t->owning_list, connection_list());
      EXPECT_EQ(connection_list()->head, t);
      EXPECT_EQ(d->tables.head, nullptr);
      EXPECT_TRUE(t->has_flag(TDEF_TEMP_LAST_PAGE_ONE));
      TestStorage* s = TestDictionaryStorage::of(t->storage);
      EXPECT_GE(s->figures.primary_first, 0xF0000000u);  // a fresh page of the temporary file
      EXPECT_EQ(s->figures.primary_first, s->figures.primary_last);
      IndexDef* pk = cat_table_primary_index(t);
      ASSERT_NE(pk, nullptr);
      EXPECT_NE(pk->root_page, 1u);
      // The call writes the newly allocated root page back into the caller's row, replacing the
      // mark 1 that stood there.
      EXPECT_EQ(row.number(5), pk->root_page);
      // Building from a table row alone leaves the definition incomplete. It is marked as loaded
      // here so that it can be unloaded like a finished one.
      cat_table_mark_loaded(t);
      cat_table_unload(t);
      t->release();
      EXPECT_EQ(connection_list()->head, nullptr);

      // A failed page allocation builds nothing.
      storage_.fail_pages.store(true);
      // The row is filled again because the first call overwrote its root page; without this the
      // second call would not see the mark for a primary key.
      fixture_to_catalog_row(fixture, &row);
      EXPECT_EQ(cat_table_from_tables_row(db, &row, &out_flag, STORAGE_CLASS_LOCAL, &status), nullptr);
      EXPECT_EQ(status, uint32_t{ERR_FATAL_DISK_FULL});
      storage_.fail_pages.store(false);
      err_clear();
      test_catalog_db_destroy(db);
    });
    // The hook is global, so it is removed before the next variant or test runs.
    cat_set_connection_table_list(nullptr);
    EXPECT_EQ(storage_.live.load(), 0);
  }
}

// Checks three definitions made without a catalog row from the caller. They are in no list, so the
// test's reference is the only one and releasing it frees them.
TEST_F(CatalogLoad, InternalTables) {
  for (const Variant& v : {kVariants[0], kVariants[2]}) {
    SCOPED_TRACE(v.label);
    Database* db = open(v);
    run_in_package(TaskMode::Fiber, [&] {
      TableDef* work = cat_make_work_table(db);
      TableDef* temp = cat_make_temp_table(db);
      TableDef* internal = cat_make_internal_table(db);
      for (TableDef* t : {work, temp, internal}) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kind, TABLE_KIND_TEMP_LOCAL);
        EXPECT_EQ(t->file_number, 15);
        EXPECT_EQ(t->owning_list, nullptr);
        EXPECT_GE(TestDictionaryStorage::of(t->storage)->figures.primary_first, 0xF0000000u);
      }
      EXPECT_EQ(work->id(), 0xFFFFFFFFu);
      // Without 32-bit ids the row holds 0xFFFF, which reads as -1.
      EXPECT_EQ(temp->id(), 0xFFFFFFFFu);
      EXPECT_EQ(internal->id(), INTERNAL_TABLE_ID);
      EXPECT_STREQ(internal->name_text(), CAT_INTERNAL_TABLE_NAME);
      EXPECT_EQ(internal->flags.load() & 0x7u, 0x7u);
      for (TableDef* t : {work, temp, internal}) t->release();
      test_catalog_db_destroy(db);
    });
    // With the definitions released and the database destroyed, none of their storages may remain;
    // the next variant starts from zero.
    EXPECT_EQ(storage_.live.load(), 0);
  }
}

}  // namespace

}  // namespace table_load_test
