// The undo log's records of definitions and database values, undone over loaded table
// definitions (a created table dropped, a created index dropped from its table and from
// the stored-table view, a changed definition unloaded, a value handed back), to a
// savepoint and entirely, and kept at commit; and the extra catalog records of tables kept
// by external storage (storage class 2): column and index records, attribute codes and
// key descriptors read from their rows, copied with a cloned definition and freed with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../runtime/task_harness.h"
#include "catalog/column_def.h"
#include "catalog/external_records.h"
#include "catalog/index_def.h"
#include "catalog/parsed_text_holder.h"
#include "catalog/table_parts.h"
#include "catalog/table_rollback.h"
#include "catalog_test_support.h"
#include "optimizer/column_stats.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "txn/txn_test_support.h"
#include "values/type_descriptor.h"

namespace definition_undo_test {

class DefinitionUndo : public FixtureCursorTest<> {
 protected:
  Database* open(uint32_t capabilities) {
    Database* db = test_catalog_db_create(capabilities, 41);
    db_dictionary(db)->storage = &storage_;
    return db;
  }
  void add_table(const DbDictionary& d, uint32_t id, const char* name, const char* storage_text = "DB") {
    TablesRowFields t;
    t.table_id = id;
    t.name = name;
    t.storage_text = storage_text;
    fill_tables_row(&cursors_.add(SYSTAB_TABLES), d, t);
    ColumnsRowFields c;
    c.table_id = id;
    c.column_number = 1;
    c.key = 'Y';
    c.name = "k";
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
  }
  static bool loaded(Database* db, uint32_t id) {
    TableDef* t = cat_find_loaded_table(&db_dictionary(db)->tables, id);
    if (t == nullptr) return false;
    t->release();
    return true;
  }
  static bool has_index(Database* db, uint32_t table, uint32_t index) {
    TableDef* t = cat_find_loaded_table(&db_dictionary(db)->tables, table);
    if (t == nullptr) return false;
    bool found = false;
    for (IndexDef* i = t->indexes; i != nullptr; i = i->next) found = found || i->index_id == index;
    t->release();
    return found;
  }

  TestDictionaryStorage storage_;
};

TEST_F(DefinitionUndo, DefinitionRecordsUndoneToASavepointEntirelyAndKeptAtCommit) {
  Database* db = open(0x2);
  const DbDictionary& d = *db_dictionary(db);
  add_table(d, 70, "orders");
  add_table(d, 71, "lines");
  add_table(d, 72, "notes");
  run_in_package(TaskMode::Fiber, [&] {
    for (uint32_t id : {70u, 71u, 72u}) {
      uint32_t status = 0;
      TableDef* t = cat_table_load(db, id, &status);
      ASSERT_NE(t, nullptr) << status;
      if (id == 70) {
        // The index the transaction created: last in the table's list.
        IndexDef* created = idx_new(t);
        created->index_id = 5;
        created->flags &= ~(IDX_PRIMARY_KEY | IDX_UNIQUE_CONSTRAINT);
        cat_table_append_index(t, created);
      }
      t->release();
    }
    // The stored-table view of table 70 ends with the created index too.
    BtreeIndex primary;
    primary.index_id = 0;
    BtreeIndex created;
    created.index_id = 5;
    BtreeIndex* indexes[2] = {&primary, &created};
    StoredTableRef ref;
    ref.id = 70;
    ref.indexes = indexes;
    ref.index_count = 2;
    StoredTableDirectory tables;
    tables.add(&ref);

    TxnDatabase txn_db;
    TableUndoActions actions(&tables);
    actions.set_database(db, &txn_db);
    txntest::MemUndoPages pages(256);
    UndoLog undo(&pages, &actions, 1, d.wide_ids(), true);
    undo.record_definition_changed(72);
    undo.record_table_created(71);
    const UndoPosition sp = undo.new_savepoint();
    undo.record_index_created(70, 5);
    undo.record_database_value(77);

    undo.roll_back_to(sp);
    EXPECT_EQ(txn_db.operation_value, 77u);
    EXPECT_FALSE(has_index(db, 70, 5));
    EXPECT_TRUE(has_index(db, 70, 0));
    EXPECT_EQ(ref.index_count, 1u);
    EXPECT_TRUE(loaded(db, 71));
    EXPECT_TRUE(loaded(db, 72));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS});

    undo.roll_back_all();
    EXPECT_FALSE(loaded(db, 71));  // created, dropped
    EXPECT_FALSE(loaded(db, 72));  // changed, unloaded: read again on its next use
    EXPECT_TRUE(loaded(db, 70));
    EXPECT_EQ(ref.index_count, 1u);
    EXPECT_TRUE(undo.empty());
    uint32_t status = 0;
    TableDef* again = cat_table_load(db, 72, &status);
    ASSERT_NE(again, nullptr);
    again->release();

    // At commit the same records change nothing.
    undo.record_table_created(72);
    undo.record_definition_changed(70);
    undo.record_database_value(5);
    undo.commit();
    EXPECT_TRUE(loaded(db, 72));
    EXPECT_TRUE(loaded(db, 70));
    EXPECT_EQ(txn_db.operation_value, 77u);
    EXPECT_EQ(pages.live(), 0u);
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

// Undo actions without a database report the records as not available instead of
// changing nothing silently.
TEST_F(DefinitionUndo, WithoutADatabaseDefinitionRecordsAreNotAvailable) {
  run_in_package(TaskMode::Fiber, [&] {
    StoredTableDirectory tables;
    TableUndoActions actions(&tables);
    for (int kind = 0; kind < 4; ++kind) {
      err_clear();
      switch (kind) {
        case 0: actions.drop_table(70); break;
        case 1: actions.drop_index(70, 5); break;
        case 2: actions.unload_table(70); break;
        default: actions.restore_database_value(1); break;
      }
      EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL}) << kind;
    }
    err_clear();
  });
}

TEST_F(DefinitionUndo, AttributeCodesAreTheWholeFixedTexts) {
  struct Case {
    const char* text;
    int32_t a;
    int32_t b;
  };
  const Case cases[] = {
      {"DB", 1, 2},     {"BTREE", 2, 0}, {"TRIE", 3, 0},    {"VIRTUAL", 11, 0}, {"NONE", 0, 1},
      {"XS", 0, 3},     {"LINK", 0, 4},  {"BTRE", 0, 0},    {"btree", 0, 0},    {"BTREES", 0, 0},
      {"", 0, 0},       {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    CatalogRow row;
    if (c.text == nullptr) {
      row.set_null(8);
    } else {
      row.set_text(8, c.text);
    }
    EXPECT_EQ(idx_attr_code_a(row, 8), c.a) << (c.text ? c.text : "NULL");
    EXPECT_EQ(idx_attr_code_b(row, 8), c.b) << (c.text ? c.text : "NULL");
  }
}

TEST_F(DefinitionUndo, ExternalStorageRecordsLoadCopyAndFree) {
  Database* db = open(0x3);  // 32-bit ids and the storage-class column
  const DbDictionary& d = *db_dictionary(db);
  add_table(d, 70, "ext", "XS");
  {
    ColumnsRowFields c;
    c.table_id = 70;
    c.column_number = 2;
    c.name = "v";
    fill_columns_row(&cursors_.add(SYSTAB_COLUMNS), d, c);
  }
  // Column 1's extra row; column 2 has none.
  FixtureRow& cx = cursors_.add(SYSTAB_COLUMN_EXTRA);
  cx.set(0, 70);
  cx.set(1, 1);
  cx.set(2, 3);
  cx.set_null(3);
  cx.set(4, 4);
  cx.set_null(5);
  cx.set(6, 66);
  for (uint32_t i = 7; i <= 10; ++i) cx.set(i, 100 + i);
  cx.set_text(11, "xyz");
  cx.set(12, 9);  // longer than its bytes: cut to the three there are
  cx.set(13, 13);
  // The index's SYSTAB_INDEXES row and its extra row.
  FixtureRow& ix = cursors_.add(SYSTAB_INDEXES);
  ix.set(0, 70);
  ix.set(1, 3);
  ix.set(2, 0x500);
  ix.set(3, 0);
  ix.set_text(4, "N");
  ix.set(5, 9);
  ix.set_text(6, "by_v");
  ix.set_null(7);
  ix.set_text(8, "TRIE");
  ix.set_text(9, "XS");
  FixtureRow& xx = cursors_.add(SYSTAB_INDEX_EXTRA);
  xx.set(0, 70);
  xx.set(1, 3);
  xx.set(2, 42);
  xx.set_text(3, "abc");
  xx.set(4, 3);
  xx.set(5, 7);
  xx.set_null(6);
  xx.set_null(7);
  xx.set_null(8);
  xx.set(9, 5);
  xx.set_null(10);
  xx.set_text(11, "not read: fewer than 13 columns");
  run_in_package(TaskMode::Fiber, [&] {
    uint32_t status = 0;
    TableDef* t = cat_table_load(db, 70, &status);
    ASSERT_NE(t, nullptr) << status;
    ASSERT_EQ(t->storage_class, STORAGE_CLASS_EXTERNAL);
    ColumnDef* k = cat_table_column_by_number(t, 1);
    ColumnDef* v = cat_table_column_by_number(t, 2);
    ASSERT_NE(colx_record(k), nullptr);
    ASSERT_NE(colx_record(v), nullptr);
    const ColumnExtraRecord& r = *colx_record(k);
    EXPECT_FALSE(r.no_row);
    EXPECT_EQ(r.values[2].value, 3);
    EXPECT_TRUE(r.values[3].is_null);
    EXPECT_EQ(r.values[4].value, 4);
    EXPECT_FALSE(r.values[5].is_null);  // NULL reads as 0
    EXPECT_EQ(r.values[5].value, 0);
    EXPECT_EQ(r.values[6].value, 66);
    EXPECT_EQ(r.values[10].value, 110);
    ASSERT_EQ(r.field.length, 3u);
    EXPECT_EQ(std::memcmp(r.field.bytes, "xyz", 3), 0);
    EXPECT_EQ(r.field.number, 13);
    EXPECT_TRUE(colx_record(v)->no_row);

    CatalogRow row;
    fixture_to_catalog_row(ix, &row);
    IndexDef* index = idx_from_index_row_named(t, row, CatalogRowId{0x600, 1});
    ASSERT_NE(index, nullptr);
    const IndexExtraRecord* x = idx_extra_record(index);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(index->no_catalog_row, 0);
    EXPECT_EQ(x->value, 42);
    ASSERT_EQ(x->field1.length, 3u);
    EXPECT_EQ(std::memcmp(x->field1.bytes, "abc", 3), 0);
    EXPECT_EQ(x->field1.number, 7);
    EXPECT_EQ(x->field2.length, 0u);
    EXPECT_FALSE(x->number_a.is_null);
    EXPECT_EQ(x->number_a.value, 5);
    EXPECT_TRUE(x->number_b.is_null);
    EXPECT_FALSE(x->extended);
    EXPECT_EQ(x->text, nullptr);
    EXPECT_EQ(index->attributes_loaded, 1);
    EXPECT_EQ(index->creator, 9);
    EXPECT_EQ(index->attr_code_a, 3);
    EXPECT_EQ(index->attr_code_b, 3);
    EXPECT_EQ(idx_key_descriptors(index), nullptr);

    // Key columns bring their descriptors, once each.
    CatalogRow key;
    key.set_number(0, 70);
    key.set_number(1, 3);
    key.set_number(2, 0);
    key.set_number(3, 2);
    key.set_text(4, "A");
    ASSERT_TRUE(idx_add_key_column_values(t, index, key));
    ASSERT_TRUE(idx_add_key_column_values(t, index, key));
    const IndexKeyColumnInfo* kd = idx_key_descriptors(index);
    ASSERT_NE(kd, nullptr);
    EXPECT_EQ(kd->key_position(), 0u);
    EXPECT_EQ(kd->column(), 2u);
    EXPECT_TRUE(kd->ascending);
    EXPECT_EQ(kd->table_id, 70u);
    EXPECT_EQ(kd->index_id, 3u);
    EXPECT_EQ(kd->next, nullptr);

    // An index without an extra row: a fresh record, every NULL flag set.
    CatalogRow other = row;
    other.set_number(1, 4);
    IndexDef* plain = idx_from_index_row_named(t, other, CatalogRowId{0x600, 2});
    ASSERT_NE(idx_extra_record(plain), nullptr);
    EXPECT_EQ(plain->no_catalog_row, 1);
    EXPECT_TRUE(idx_extra_record(plain)->number_a.is_null);
    EXPECT_EQ(plain->creator, -1);  // no SYSTAB_INDEXES row for index 4 either
    EXPECT_EQ(plain->attr_code_a, 0);
    idx_free(plain);
    cat_table_append_index(t, index);

    // A clone owns copies of the column records; both go without a double free.
    TableDef* copy = TableDef::clone(t);
    ColumnExtraRecord* copied = colx_record(cat_table_column_by_number(copy, 1));
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, colx_record(k));
    EXPECT_NE(copied->field.bytes, r.field.bytes);
    EXPECT_EQ(std::memcmp(copied->field.bytes, "xyz", 3), 0);
    copy->release();
    t->release();
    test_catalog_db_destroy(db);
  });
  EXPECT_EQ(storage_.live.load(), 0);
}

// A declared temporary table from a row its creator supplies: kind 4 with a first page of
// its own, the name from the row, flag 0x1000 from position 4 (which is then 0), and the
// definition text parsed into the view-definition holder (freed once, with the table).
TableList g_supplied_row_list{nullptr, 0, {}};
TableList* supplied_row_list() { return &g_supplied_row_list; }

int g_supplied_parsed_live = 0;
int32_t g_supplied_parse_mode = -1;
// "bad" does not parse; anything else parses to a copy of itself.
void* parse_supplied_text(const char* text, uint32_t length, int32_t mode) {
  g_supplied_parse_mode = mode;
  std::string s(text, length);
  if (s == "bad") return nullptr;
  ++g_supplied_parsed_live;
  return new std::string(s);
}
void release_supplied_text(void* parsed) {
  --g_supplied_parsed_live;
  delete static_cast<std::string*>(parsed);
}
const StoredTextParser kSuppliedTextParser{parse_supplied_text, release_supplied_text};

TEST_F(DefinitionUndo, TemporaryTableFromASuppliedRow) {
  Database* db = open(0x2);
  const DbDictionary& d = *db_dictionary(db);
  const int text_at = systab_column_position(SYSTAB_TABLES, "view_definition", d.capabilities);
  ASSERT_GT(text_at, 0);
  cat_set_connection_table_list(supplied_row_list);
  cat_set_stored_text_parser(&kSuppliedTextParser);
  struct Case {
    int64_t last_page;
    const char* text;  // null: the cell is NULL
    bool parses;
  };
  const Case cases[] = {{1, "check (k > 0)", true}, {0, nullptr, false}, {7, "bad", false}, {0, "x", true}};
  run_in_package(TaskMode::Fiber, [&] {
    for (const Case& c : cases) {
      FixtureRow fixture;
      TablesRowFields f;
      f.table_id = 0xFFFFFFF0u;
      f.name = "scratch";
      f.first_page = 0;
      f.last_page = static_cast<uint32_t>(c.last_page);
      fill_tables_row(&fixture, d, f);
      CatalogRow row;
      fixture_to_catalog_row(fixture, &row);
      if (c.text != nullptr) {
        row.set_text(static_cast<uint32_t>(text_at), c.text);
      } else {
        row.set_null(static_cast<uint32_t>(text_at));
      }
      const int created = storage_.created.load();
      g_supplied_parse_mode = -1;
      TableDef* t = cat_table_from_temp_row(db, &row, STORAGE_CLASS_LOCAL);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->kind, TABLE_KIND_TEMP_LOCAL);
      EXPECT_STREQ(t->name_text(), "scratch");
      EXPECT_EQ(t->has_flag(TDEF_TEMP_LAST_PAGE_ONE), c.last_page == 1) << c.last_page;
      EXPECT_EQ(row.number(4), row.number(3));  // the remembered cell now the new last page
      EXPECT_EQ(storage_.created.load(), created + 1);
      // A first page of its own, in the temporary file.
      EXPECT_GE(TestDictionaryStorage::of(t->storage)->figures.primary_first, 0xF0000000u);
      EXPECT_EQ(t->owning_list, supplied_row_list());
      // The definition text, parsed in its mode; a text that does not parse leaves no form.
      if (c.text == nullptr) {
        EXPECT_EQ(g_supplied_parse_mode, -1);
        EXPECT_EQ(cat_view_def_pin(t), nullptr);
      } else {
        EXPECT_EQ(g_supplied_parse_mode, CAT_TEMP_DEFINITION_PARSE_MODE) << c.text;
        void* parsed = cat_view_def_pin(t);
        if (c.parses) {
          ASSERT_NE(parsed, nullptr) << c.text;
          EXPECT_EQ(*static_cast<std::string*>(parsed), c.text);
          cat_view_def_unpin(t);
        } else {
          EXPECT_EQ(parsed, nullptr) << c.text;
        }
      }
      EXPECT_EQ(g_supplied_parsed_live, c.parses ? 1 : 0);
      cat_table_mark_loaded(t);
      cat_table_unload(t);
      t->release();
      EXPECT_EQ(g_supplied_parsed_live, 0) << "the parsed form goes with its table";
    }
    EXPECT_EQ(supplied_row_list()->head, nullptr);
    test_catalog_db_destroy(db);
  });
  cat_set_stored_text_parser(nullptr);
  cat_set_connection_table_list(nullptr);
  EXPECT_EQ(storage_.live.load(), 0);
}

}  // namespace definition_undo_test
