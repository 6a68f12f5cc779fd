// The catalog of a database file through the dictionary: system-table definitions built at
// open and rebuilt from their own rows, tables created, found by id and by name, reopened
// and found again, their indexes, foreign keys and triggers, temporary tables private to a
// connection, catalog changes taken back by a rollback and by a crash before their commit,
// object values, and the errors of missing objects and damaged rows.
#include "catalog_open_test_support.h"

#include <cstring>
#include <set>
#include <vector>

#include "catalog/index_def.h"
#include "runtime/database_services.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace catalog_open_test {

using namespace catalog_open_support;

// Every field of a definition that the catalog's rows decide, as text.
std::string describe(const TableDef* t) {
  // The row id is not part of the text, so two definitions that differ only in where they were
  // read from compare equal. A definition without a name prints "-", because adding a null char
  // pointer to a std::string is undefined behaviour.
  std::string out = std::to_string(t->id()) + " " + (t->name_text() ? t->name_text() : "-") + " kind " +
                    std::to_string(t->kind) + " class " + std::to_string(t->storage_class) + " file " +
                    std::to_string(t->file_number) + " owner " + std::to_string(t->owner) + " columns " +
                    std::to_string(t->column_count) + " nullable " + std::to_string(t->nullable_count) + " width " +
                    std::to_string(t->row_width) + " default " + std::to_string(t->index_default) + "\n";
  for (const ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    // Columns are written in chain order, so two definitions with the same columns linked in a
    // different order give different texts.
    out += "  " + std::to_string(c->column_number) + " " + (c->name_text() ? c->name_text() : "-") + " type " +
           std::to_string(c->type_code()) + " width " + std::to_string(c->width()) + " pos " +
           std::to_string(c->position) + " flags " + std::to_string(c->flags) + "\n";
  }
  return out;
}

// Gives one text for each id from SYSTAB_TABLES to SYSTAB_FILES inclusive, in id order. An absent
// definition becomes "missing <id>" instead of being skipped, so the vectors keep the same length
// and a failed comparison names the id. Two sets that lack the same id would still be equal, which
// is why the reload test also checks every pointer by itself.
std::vector<std::string> system_defs(Database* db) {
  std::vector<std::string> out;
  for (uint32_t id = SYSTAB_TABLES; id <= SYSTAB_FILES; ++id) {
    TableDef* t = cat_system_table_def(db, id);
    out.push_back(t != nullptr ? describe(t) : "missing " + std::to_string(id));
  }
  return out;
}

using CatalogOpenTest = CatalogFileTest;

// The test runs the catalog's opening steps by hand: it builds the bootstrap definitions, takes
// their texts, loads the definitions from their rows and compares the two. The false given to open
// goes with that; tests that use the catalog straight away call open without it.
TEST_F(CatalogOpenTest, SystemDefinitionsReloadedFromTheirRowsEqualTheBootstrap) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    // CREATE has to be the first mode. The file is written once, before the loop, and the OPEN
    // pass reads the catalog that the first pass created and closed.
    for (CatalogOpen mode : {CatalogOpen::CREATE, CatalogOpen::OPEN}) {
      // (No SCOPED_TRACE: a task may resume on another thread, and the traces are per thread.)
      const char* file = mode == CatalogOpen::CREATE ? "new file" : "reopened file";
      auto o = open(mode, false);
      ASSERT_NE(o, nullptr);
      cat_build_bootstrap_tables(o->db);
      // The texts are copied out before cat_load_system_tables runs, because that call installs
      // other definitions for the same ids. A saved TableDef pointer could not serve for the
      // comparison afterwards.
      const std::vector<std::string> bootstrap = system_defs(o->db);
      // The readable flag is expected to be clear while only the bootstrap definitions exist, and
      // set once the load below has finished.
      EXPECT_FALSE(o->dict()->has_runtime_flag(DB_RUN_CATALOG_READABLE));
      TableDef* last = cat_load_system_tables(o->db);
      // The load returns the definition it installed last. Its id being SYSTAB_FILES shows that
      // the load went to the end of the range that system_defs walks.
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(last->id(), SYSTAB_FILES);
      EXPECT_EQ(system_defs(o->db), bootstrap) << file;
      for (uint32_t id = SYSTAB_TABLES; id <= SYSTAB_FILES; ++id) {
        TableDef* t = cat_system_table_def(o->db, id);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->has_flag(TDEF_SYSTEM_DEF));
        EXPECT_NE(t->row_id.page, 0u) << "the installed definition is the one read from its row";
        EXPECT_EQ(t->column_count, systab_layout(id)->column_count) << file;
      }
      // The first column of SYSTAB_COLUMNS has to come out of its row with the key flag. Masking
      // with COL_KEY leaves the column free to carry other flags.
      EXPECT_EQ(cat_system_table_def(o->db, SYSTAB_COLUMNS)->columns->flags & COL_KEY, COL_KEY);
      EXPECT_TRUE(o->dict()->has_runtime_flag(DB_RUN_CATALOG_READABLE | DB_RUN_SYSTEM_DEFS_COMPLETE));
      close(std::move(o));
    }
  });
  stop_cache();
}

TEST_F(CatalogOpenTest, OneScanOfTheColumnsGivesTheSameDefinitions) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE, false);
    ASSERT_NE(o, nullptr);
    cat_build_bootstrap_tables(o->db);
    const std::vector<std::string> bootstrap = system_defs(o->db);
    // The flag is set after the bootstrap texts are taken and before the load, which is the step
    // whose way of reading the columns it selects. The expected texts are the same as without the
    // flag.
    o->dict()->runtime_flags.fetch_or(DB_RUN_COLUMNS_BY_ONE_SCAN);
    ASSERT_NE(cat_load_system_tables(o->db), nullptr);
    EXPECT_EQ(system_defs(o->db), bootstrap);
    close(std::move(o));
  });
  stop_cache();
}

// The ids live outside the two tasks so that the second one, which opens the same file anew, can
// compare what it finds with what the first one created.
TEST_F(CatalogOpenTest, TablesCreatedAreFoundByIdAndNameAndAgainAfterReopen) {
  write_new_file(0);
  start_cache(512);
  uint32_t orders = 0;
  uint32_t items = 0;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    orders = create_table(o->db, "orders", 5);
    items = create_table(o->db, "items", 5);
    // User ids begin at kFirstUserTableId and successive creations take successive ids. If
    // "orders" gets N, "items" gets N + 1, and the table created after the reopen gets N + 2.
    ASSERT_GE(orders, kFirstUserTableId);
    EXPECT_EQ(items, orders + 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, orders, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->column_count, 2u);
    EXPECT_STREQ(t->name_text(), "orders");
    EXPECT_EQ(t->owner, 5u);
    // By name: another spelling of the same name under the case-insensitive collation.
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    // The owner list is passed without a length, so NAMECACHE_NONE has to end it. The result is
    // compared with t by address: both lookups give the same loaded definition, and each success
    // hands out a reference of its own that needs its own release.
    TableDef* by_name = cat_find_table_by_name(owners, "ORDERS", &status);
    EXPECT_EQ(by_name, t);
    EXPECT_EQ(status, uint32_t{ERR_SUCCESS});
    if (by_name != nullptr) by_name->release();
    // The cached name is not read from the catalog again.
    const uint32_t fills = o->dict()->name_cache->fills.load();
    // A third spelling, neither the created "orders" nor the "ORDERS" looked up before. The
    // unchanged fill count shows that one cached entry serves spellings that compare equal.
    by_name = cat_find_table_by_name(owners, "Orders", &status);
    ASSERT_NE(by_name, nullptr);
    by_name->release();
    EXPECT_EQ(o->dict()->name_cache->fills.load(), fills);
    // The column was created as "note", so column names are matched without regard to case too. An
    // unknown column gives null.
    EXPECT_NE(cat_column_of_table(orders, "NOTE"), nullptr);
    EXPECT_EQ(cat_column_of_table(orders, "missing"), nullptr);
    InternedName* name = cat_table_name_by_id(o->db, items);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name_text(name), "items");
    // The interned name is a reference handed to the caller, so it is given back once its text has
    // been compared.
    name_release(name);
    // The same through the database service of the current database (what an event's
    // table-name parameter reads): cut to the buffer; false and empty for an id without
    // a table, with no error left behind.
    char buffer[32] = "x";
    // Both buffers start as "x", so a call that reported success without writing would fail the
    // text comparison.
    EXPECT_TRUE(db_table_name_by_id(items, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "items");
    char small[4] = "x";
    // Four bytes hold three characters and the terminator, so "orders" becomes "ord". A cut name
    // still counts as found.
    EXPECT_TRUE(db_table_name_by_id(orders, small, sizeof small));
    EXPECT_STREQ(small, "ord");
    // The buffer still holds "items" from the call above, so the empty string expected next shows
    // that a failed lookup clears it.
    EXPECT_FALSE(db_table_name_by_id(items + 1000, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(err_pending()) << err_current_number();
    // This is the reference taken by the lookup by id. It is given back before close, which takes
    // over the whole open database.
    t->release();
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    uint32_t status = 0;
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    TableDef* t = cat_find_table_by_name(owners, "items", &status);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->id(), items);
    EXPECT_EQ(t->column_count, 2u);
    t->release();
    // The id counter continues after the highest id of the catalog.
    EXPECT_EQ(create_table(o->db, "later", 5), items + 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(CatalogOpenTest, NamesAcrossOwnersResolveToThePreferredOwnerOrAreAmbiguous) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t of7 = create_table(o->db, "shared", 7);
    const uint32_t of8 = create_table(o->db, "shared", 8);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // The owners are listed without their terminator, which the loop adds. An id of 0 means that
    // no table is expected, matching the 0 used below for a null result.
    struct Case {
      std::vector<uint32_t> owners;
      uint32_t status;
      uint32_t id;
    };
    const Case cases[] = {
        {{7, 8}, ERR_SUCCESS, of7},           // preferred owner first
        {{8, 7}, ERR_SUCCESS, of8},
        {{5, 7}, ERR_SUCCESS, of7},           // one later owner has it
        {{5, 7, 8}, CAT_LOOKUP_AMBIGUOUS, 0},  // two later owners: never an arbitrary one
        {{5}, ERR_OBJECT_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
      // The case is const, so the terminator goes onto a copy. The lookup favours the first owner:
      // {7, 8} gives owner 7's table although owner 8 has one as well. If the first owner lacks
      // the name, the later ones must agree on one table: with {5, 7} only 7 has it, while with
      // {5, 7, 8} both 7 and 8 do and the status is ambiguous.
      std::vector<uint32_t> owners = c.owners;
      owners.push_back(NAMECACHE_NONE);
      // The vector already includes the terminator here, so the number of real owners is its size
      // less one.
      const std::string which = "owners from " + std::to_string(owners[0]) + ", " + std::to_string(owners.size() - 1);
      uint32_t status = 0;
      TableDef* t = cat_find_table_by_name(owners.data(), "shared", &status);
      EXPECT_EQ(status, c.status) << which;
      EXPECT_EQ(t != nullptr ? t->id() : 0u, c.id) << which;
      if (t != nullptr) t->release();
    }
  });
}

TEST_F(CatalogOpenTest, MissingTablesAndTemporaryIdsGiveNotFoundWithoutCatalogReads) {
  in_new_catalog([&](OpenDb* o) {
    uint32_t status = 0;
    EXPECT_EQ(cat_get_table_status(&status, 9999, LK_MODE_SHARED), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    // Ids from this floor upwards belong to temporary tables. This connection has created none, so
    // floor + 3 has to be reported as not found, with the same status as an unknown stored id.
    const uint32_t floor = cat_temp_id_floor(o->dict());
    EXPECT_EQ(cat_get_table_status(&status, floor + 3, LK_MODE_SHARED), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    EXPECT_EQ(cat_find_table_by_name(owners, "nothing", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    // A name the catalog does not have leaves no entry behind.
    InternedName* n = name_table_intern(db_name_table(o->db), "nothing", 7);
    // Cache entries hold the canonical form of a name, so comparing pointers with n->canonical
    // covers every spelling that shares it. The walk comes before name_release because it reads n
    // at each step.
    NameCacheBucket* b = namecache_bucket(o->dict()->name_cache, n);
    for (NameCacheEntry* e = b->head; e != nullptr; e = e->next) EXPECT_NE(e->name, n->canonical);
    name_release(n);
  });
}

// The rows of an index, its key column, a foreign key to it and the foreign key's column.
void add_index(Database* db, uint32_t table, uint32_t index_id, char unique, uint32_t column, const char* name) {
  // An index takes two kinds of row: one in SYSTAB_INDEXES and one in SYSTAB_INDEX_COLUMNS for its
  // key column, tied together by the table id and index id in cells 0 and 1. A failed ASSERT
  // returns from this helper only, and the calling test runs on.
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(1, index_id);
  row.set_number(2, 0);
  row.set_number(3, 0);
  // Any letter other than 'U' or 'Y' is stored as "N", so a mistyped argument silently gives a
  // plain index.
  row.set_text(4, unique == 'U' ? "U" : unique == 'Y' ? "Y" : "N");
  row.set_number(5, 5);
  row.set_text(6, name);
  row.set_number(10, 0);
  CatalogRowId at;
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_INDEXES, row, true), 1);
  // One key row is written, which is why the loaded index is expected to have a key_count of 1.
  // Cell 3 holds the number of the table's column that forms the key.
  CatalogRow key;
  key.set_number(0, table);
  key.set_number(1, index_id);
  key.set_number(2, 0);
  key.set_number(3, column);
  key.set_text(4, "A");
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_INDEX_COLUMNS, key, true), 1);
}

void add_foreign_key(Database* db, uint32_t table, uint32_t fk_id, uint32_t referenced, uint32_t referenced_index,
                     uint32_t column, uint32_t referenced_column) {
  // The foreign key's id comes from the same numbering as the indexes of its table: the child
  // table uses 1 for its index and 2 for the foreign key, and both end up in one chain of
  // definitions. Cell 8 names the index of the referenced table that the key points to.
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(1, fk_id);
  row.set_number(2, referenced);
  row.set_number(3, 0);
  row.set_text(4, "N");
  row.set_text(5, "Y");
  row.set_text(6, "to_parent");
  row.set_number(8, referenced_index);
  CatalogRowId at;
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_FOREIGN_KEYS, row, true), 1);
  // The column pair is stored by number, the referencing table's column in cell 2 and the
  // referenced table's column in cell 3, under the same table and foreign key ids as the row
  // above.
  CatalogRow col;
  col.set_number(0, table);
  col.set_number(1, fk_id);
  col.set_number(2, column);
  col.set_number(3, referenced_column);
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_FK_COLUMNS, col, true), 1);
}

void add_trigger(Database* db, uint32_t id, uint32_t table, const char* event, const char* timing, uint16_t order,
                 const char* name) {
  // The insert does not check the event letter; an unknown one is stored and refused later, when
  // the table's triggers are loaded. Cell 0 is the trigger's own id and cell 1 its table, so one
  // trigger is deleted by column 0 and all triggers of a table by column 1.
  CatalogRow row;
  row.set_number(0, id);
  row.set_number(1, table);
  row.set_text(2, event);
  row.set_text(3, timing);
  row.set_number(4, order);
  row.set_text(8, name);
  row.set_text(9, "begin end");
  CatalogRowId at;
  ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_TRIGGERS, row, true), 1);
}

std::vector<std::string> trigger_names(const TableDef* t, uint32_t list) {
  // Names are collected in chain order, so comparing the result checks the order of the triggers
  // as well as which of them are in the list.
  std::vector<std::string> out;
  for (TriggerDef* g = cat_table_trigger_list(t, list); g != nullptr; g = g->next) out.push_back(name_text(g->name));
  return out;
}

TEST_F(CatalogOpenTest, IndexesForeignKeysAndTriggersOfATable) {
  write_new_file(0);
  start_cache(512);
  uint32_t parent = 0;
  uint32_t child = 0;
  // The first task writes the rows and closes the file, so the definitions checked in the second
  // task have to be built from stored rows, not left over from the creation.
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    parent = create_table(o->db, "parent", 5);
    child = create_table(o->db, "child", 5);
    add_index(o->db, parent, 1, 'U', 1, "parent_key");
    add_index(o->db, child, 1, 'N', 2, "child_note");
    add_foreign_key(o->db, child, 2, parent, 1, 1, 1);
    // The rows are inserted in an order that differs from the expected one. The trigger with order
    // 0 goes in last but must come first; the two with order 1 must stay as inserted, "all_after"
    // before "insert_after_same_order".
    add_trigger(o->db, 10, child, "M", "A", 1, "all_after");
    add_trigger(o->db, 11, child, "I", "A", 1, "insert_after_same_order");
    add_trigger(o->db, 12, child, "I", "A", 0, "insert_after_first");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    uint32_t status = 0;
    TableDef* c = cat_get_table_status(&status, child, LK_MODE_SHARED);
    ASSERT_NE(c, nullptr);
    // Indexes, foreign keys and triggers are asked for separately from the table itself. The call
    // has to come before c->indexes or the trigger lists are read.
    cat_table_ensure_indexes(c);
    ASSERT_TRUE(c->has_flag(TDEF_INDEXES_LOADED));
    IndexDef* note = nullptr;
    IndexDef* fk = nullptr;
    // Indexes and foreign keys share one chain, so the flag is tested first and the index id
    // decides only among entries that are not foreign keys.
    for (IndexDef* i = c->indexes; i != nullptr; i = i->next) {
      if ((i->flags & IDX_FOREIGN_KEY) != 0) fk = i;
      else if (i->index_id == 1) note = i;
    }
    ASSERT_NE(note, nullptr);
    ASSERT_NE(fk, nullptr);
    EXPECT_EQ(note->key_count, 1u);
    EXPECT_EQ(fk->referenced_table_id, parent);
    // The parent was not loaded: the foreign key waits to be linked until asked.
    EXPECT_EQ(fk->flags & IDX_ATTACHED, 0u);
    EXPECT_EQ(fk->referenced_index, nullptr);
    // Asking for the referenced table loads the parent and links both sides: the foreign key
    // points to the parent's index 1, and that index's referencing_head points back to the foreign
    // key. The parent comes with a reference, which is released below.
    TableDef* p = cat_fk_referenced_table(fk);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id(), parent);
    ASSERT_NE(fk->referenced_index, nullptr);
    EXPECT_EQ(fk->referenced_index->index_id, 1u);
    EXPECT_EQ(fk->referenced_index->referencing_head, fk);
    EXPECT_NE(fk->flags & IDX_ATTACHED, 0u);
    // The parent's unique single-column key marks its column.
    EXPECT_NE(cat_table_column_by_number(p, 1)->flags & COL_SOLE_UNIQUE_KEY, 0u);
    // At this point the one foreign key that refers to the parent is already attached, and loading
    // the referencing keys must still succeed.
    EXPECT_EQ(cat_table_load_referencing_fks(p), uint32_t{ERR_SUCCESS});
    p->release();
    // Triggers: 'M' after is in the insert, delete and update lists (timing 'A' = 2); equal
    // orders keep catalog order.
    EXPECT_EQ(trigger_names(c, 2), (std::vector<std::string>{"insert_after_first", "all_after", "insert_after_same_order"}));
    // The lists of one timing lie four apart: with "after" at 2, the three events use 2, 6 and 10.
    // The two "I" triggers appear in list 2 alone, while the "M" trigger appears in all three.
    // List 0 stays empty because no trigger here has another timing.
    EXPECT_EQ(trigger_names(c, 6), (std::vector<std::string>{"all_after"}));
    EXPECT_EQ(trigger_names(c, 10), (std::vector<std::string>{"all_after"}));
    EXPECT_TRUE(trigger_names(c, 0).empty());
    c->release();
    // Dropping a trigger: its row goes (in the transaction) and the definition is read again.
    EXPECT_EQ(cat_delete_rows_by_key(o->db, SYSTAB_TRIGGERS, 0, 10), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Deleting the row does not by itself show what a fresh load gives. The loaded definition is
    // discarded, after its reference was released above, so that the next lookup builds the
    // trigger lists from the remaining rows.
    cat_unload_table_by_id(o->db, child);
    c = cat_get_table_status(&status, child, LK_MODE_SHARED);
    ASSERT_NE(c, nullptr);
    cat_table_ensure_indexes(c);
    EXPECT_EQ(trigger_names(c, 2), (std::vector<std::string>{"insert_after_first", "insert_after_same_order"}));
    EXPECT_TRUE(trigger_names(c, 6).empty());
    c->release();
    close(std::move(o));
  });
  stop_cache();
}

TEST_F(CatalogOpenTest, TemporaryTablesArePrivateToTheirConnectionAndGoWithIt) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t stored = create_table(o->db, "work", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Connection a's temporary table of the same name hides the stored one from a only.
    CatalogRow row = new_table_row(o->dict(), "work", 5);
    row.set_number(1, 15);
    uint32_t temp = 0;
    ASSERT_EQ(cat_create_temp_table(o->db, &row, &temp), uint32_t{ERR_SUCCESS});
    EXPECT_GE(temp, cat_temp_id_floor(o->dict()));
    // The temporary table's column is added straight to the loaded definition; no row is written
    // to SYSTAB_COLUMNS for it. The columns are numbered after the addition.
    TableDef* t = cat_get_loaded_table(o->db, temp);
    ASSERT_NE(t, nullptr);
    cat_table_add_column(t, 1, "x", TYPE_INT, 4, 0, false);
    cat_table_number_columns(t);
    const uint32_t first_page = t->storage->primary.first;
    EXPECT_NE(first_page, 0u);
    t->release();
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    uint32_t status = 0;
    // The stored and the temporary table have the same owner and name, so nothing but the current
    // connection decides which of them is found. The same call gives the stored table once the
    // other connection is made current below.
    TableDef* seen = cat_find_table_by_name(owners, "work", &status);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->id(), temp);
    seen->release();
    uint32_t second = 0;
    CatalogRow row2 = new_table_row(o->dict(), "scratch", 5);
    row2.set_number(1, 15);
    ASSERT_EQ(cat_create_temp_table(o->db, &row2, &second), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(second, temp + 1);
    // Past the last id the first free one is handed out, with error 64 recorded.
    const uint32_t last = o->a->temps.last_temp_id;
    // The counter is moved to its end by hand, since reaching it by creating tables would take far
    // too long. The old value was saved above and is put back, so that later ids continue
    // normally.
    o->a->temps.last_temp_id = 0xFFFFFFFEu;
    const uint32_t reused = cat_next_temp_table_id();
    // The error is recorded together with a usable id, so it is a notice and not a refusal. It has
    // to be cleared before later checks look at the error state.
    EXPECT_EQ(err_current_number(), uint32_t{CAT_STATUS_TEMP_IDS_USED});
    err_clear();
    // The ids the connection's tables hold (floor + 1 and + 2) are passed over.
    EXPECT_EQ(temp, cat_temp_id_floor(o->dict()) + 1);
    EXPECT_EQ(reused, cat_temp_id_floor(o->dict()) + 3);
    o->a->temps.last_temp_id = last;
    // Lookups take the connection from the current state and not from an argument. Switching here
    // is what makes the next calls run on behalf of the other connection.
    o->use(o->b.get());
    seen = cat_find_table_by_name(owners, "work", &status);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->id(), stored);
    seen->release();
    // The first connection's temporary table still exists at this point, but asking for its id
    // from another connection gives the same answer as an id that does not exist.
    EXPECT_EQ(cat_get_table_status(&status, temp, LK_MODE_SHARED), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    // A private copy of the stored table's shape: its columns, a page of the temporary file.
    TableDef* stored_def = cat_get_table_status(&status, stored, LK_MODE_SHARED);
    ASSERT_NE(stored_def, nullptr);
    TableDef* copy = cat_temp_copy_of_table(stored_def);
    ASSERT_NE(copy, nullptr);
    // The copy gets an id from the temporary range but joins no connection's list, as the null
    // owning_list shows. The release below is therefore what gives it up, not the end of a
    // connection.
    EXPECT_GE(copy->id(), cat_temp_id_floor(o->dict()));
    EXPECT_EQ(copy->column_count, 2u);
    EXPECT_STREQ(cat_table_column_by_number(copy, 2)->name_text(), "note");
    EXPECT_GE(copy->storage->primary.first, 0xF0000000u);
    EXPECT_EQ(copy->owning_list, nullptr);
    copy->release();
    stored_def->release();
    // Connection a ends: its temporary tables and their pages go.
    o->use(o->a.get());
    // The list is emptied while its connection is current, so the lookups that follow run for the
    // connection that used to see the temporary table. The name "work" now leads it to the stored
    // table.
    cat_connection_end_tables(&o->a->temps);
    EXPECT_EQ(o->a->temps.head, nullptr);
    EXPECT_EQ(cat_get_table_status(&status, temp, LK_MODE_SHARED), nullptr);
    seen = cat_find_table_by_name(owners, "work", &status);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->id(), stored);
    seen->release();
  });
}

TEST_F(CatalogOpenTest, RolledBackCreationLeavesNoRowNoDefinitionAndNoName) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t kept = create_table(o->db, "kept", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Only the SYSTAB_TABLES row is created here, without column rows, since the test is about the
    // row, the definition and the name.
    CatalogRow row = new_table_row(o->dict(), "gone", 5);
    uint32_t id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &row, false, &id), uint32_t{ERR_SUCCESS});
    uint32_t status = 0;
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    // This lookup runs before the rollback on purpose. It makes sure that there is a loaded
    // definition and a known name to take back, not just a row.
    TableDef* t = cat_find_table_by_name(owners, "gone", &status);
    ASSERT_NE(t, nullptr);
    t->release();
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    EXPECT_EQ(cat_find_table_by_name(owners, "gone", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    EXPECT_EQ(cat_get_table_status(&status, id, LK_MODE_SHARED), nullptr);
    // The highest table id in the rows is that of "kept" again, so the rolled-back row no longer
    // counts.
    EXPECT_EQ(cat_max_column_value(o->db, SYSTAB_TABLES, 0), kept);
  });
}

TEST_F(CatalogOpenTest, CrashBeforeCommitLeavesTheCatalogAsBeforeTheChange) {
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(512);
  uint32_t committed = 0;
  uint32_t uncommitted = 0;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    // The checkpoint comes before both creations, so their rows have to be recovered from the log
    // records written after it.
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    committed = create_table(o->db, "committed", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Connection b's table stays uncommitted; a's later commit makes b's records durable.
    o->use(o->b.get());
    uncommitted = create_table(o->db, "uncommitted", 5);
    ASSERT_NE(uncommitted, 0u);
    o->use(o->a.get());
    // The order matters: the other connection's records are written first, and the commit that
    // follows pushes the shared log out past them. With the commit first, those records might not
    // survive the crash, and recovery would find no transaction to roll back.
    ASSERT_EQ(objval_write_int(o->db, "marker", 1, 1, 42), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    crash(std::move(o));
  });
  in_recovered_catalog([&](OpenDb* o, const DatabaseRecoveryResult& result) {
    // At least one transaction must have been rolled back, which is the one that created
    // "uncommitted". Without this check the test could pass simply because its records were lost.
    EXPECT_GE(result.rolled_back, 1u) << result.records << " records replayed";
    uint32_t status = 0;
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    TableDef* t = cat_find_table_by_name(owners, "committed", &status);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->id(), committed);
    EXPECT_EQ(t->column_count, 2u);
    t->release();
    EXPECT_EQ(cat_find_table_by_name(owners, "uncommitted", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    EXPECT_EQ(cat_get_table_status(&status, uncommitted, LK_MODE_SHARED), nullptr);
    int64_t marker = 0;
    // The marker belongs to the last commit before the crash. Reading 42 shows that recovery kept
    // that transaction while undoing the one whose records lie among its own.
    EXPECT_EQ(objval_read_int(o->db, "marker", 1, 1, &marker), 1);
    EXPECT_EQ(marker, 42);
  });
}

TEST_F(CatalogOpenTest, ObjectValuesAreWrittenReadAndDeleted) {
  in_new_catalog([&](OpenDb* o) {
    ASSERT_TRUE(o->dict()->has_capability(DB_CAP_OBJECT_VALUES));
    char text[16];
    int32_t n4 = 0;
    int32_t n3 = 0;
    // The calls report how many rows they met: 0 for a missing value and 1 for one that was read,
    // written or deleted. A missing value is not an error.
    EXPECT_EQ(objval_read(o->db, "pf", 70, 1, text, sizeof text, &n4, &n3), 0);
    EXPECT_EQ(objval_write(o->db, false, "pf", 70, 1, "25", 4, 3), 1);
    EXPECT_EQ(objval_write(o->db, false, "pf", 70, 1, "26", 4, 3), 0) << "an existing row is not changed";
    // 0xffff leaves both numbers as they are; the text changes.
    EXPECT_EQ(objval_write(o->db, true, "pf", 70, 1, "30", 0xffff, 0xffff), 1);
    // The row was first written with "25", 4 and 3. The failed insert of "26" changed nothing, and
    // the overwrite replaced the text by "30" while keeping 4 and 3.
    EXPECT_EQ(objval_read(o->db, "pf", 70, 1, text, sizeof text, &n4, &n3), 1);
    EXPECT_STREQ(text, "30");
    EXPECT_EQ(n4, 4);
    EXPECT_EQ(n3, 3);
    // A buffer too small for the text keeps its first bytes.
    char small[2];
    // Two bytes hold one character and the terminator, so "30" is read as "3" and the call still
    // reports the row as found. The number outputs may be null when they are not wanted.
    EXPECT_EQ(objval_read(o->db, "pf", 70, 1, small, sizeof small, nullptr, nullptr), 1);
    EXPECT_STREQ(small, "3");
    int64_t v = 0;
    EXPECT_EQ(objval_read_int(o->db, "pf", 70, 1, &v), 1);
    EXPECT_EQ(v, 30);
    EXPECT_EQ(objval_write(o->db, true, "pf", 70, 1, "30x", 0xffff, 0xffff), 1);
    EXPECT_EQ(objval_read_int(o->db, "pf", 70, 1, &v), 0) << "characters after the digits";
    // With a null buffer of size 0 the call only tells whether the row exists. Unlike table names,
    // "PF" and "pf" are different keys here.
    EXPECT_EQ(objval_read(o->db, "PF", 70, 1, nullptr, 0, nullptr, nullptr), 0) << "names compare as text";
    EXPECT_EQ(objval_delete(o->db, "pf", 70, 1), 1);
    // Deleting a value that is already gone gives 0, so a caller can delete without looking first.
    EXPECT_EQ(objval_delete(o->db, "pf", 70, 1), 0);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

TEST_F(CatalogOpenTest, CatalogColumnsAreRewrittenInPlaceAndTakenBackByRollback) {
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "named", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    // The row id is copied out before the reference is released, because the rename below
    // addresses the catalog row directly and not through the definition.
    const CatalogRowId row_id = t->row_id;
    t->release();
    ASSERT_TRUE(cat_set_table_name(o->db, row_id, "renamed"));
    // The name is read back before any commit, so a connection sees its own rename at once. After
    // the rollback the same call must give the old name again without the table being unloaded by
    // hand.
    InternedName* n = cat_table_name_by_id(o->db, id);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(name_text(n), "renamed");
    name_release(n);
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    n = cat_table_name_by_id(o->db, id);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(name_text(n), "named");
    name_release(n);
    // Boolean cells: the true text begins with 'T', the false text does not.
    {
      StoredTableRef* files = cat_store_table(&o->storage.catalog, SYSTAB_FILES);
      ASSERT_NE(files, nullptr);
      // This cursor is given neither an undo nor a transaction, so no rollback would take its row
      // back. The row is therefore removed by hand at the end of the block.
      TableRowAccess c(files, nullptr, nullptr);
      ASSERT_TRUE(tcur_set_column_bool_text(&c, 2, true));
      ASSERT_EQ(c.insert(), uint32_t{STAB_OK});
      EXPECT_EQ(tcur_column_is_t(&c, 2), 1);
      ASSERT_TRUE(tcur_set_column_bool_text(&c, 2, false));
      ASSERT_EQ(c.update(), uint32_t{STAB_OK});
      // Positioning on the row again after the update makes the next check read the stored row and
      // not the value just assigned to the cursor.
      ASSERT_EQ(c.position_at(c.row_id()), 1u);
      EXPECT_EQ(tcur_column_is_t(&c, 2), 0);
      EXPECT_EQ(tcur_column_is_t(&c, 1), 0) << "a NULL cell";
      ASSERT_EQ(c.remove(), uint32_t{STAB_OK});
    }
  });
}

TEST_F(CatalogOpenTest, DamagedRowsAreRefusedAndLeaveNothingLoaded) {
  in_new_catalog([&](OpenDb* o) {
    DbDictionary* d = o->dict();
    // A column whose type code names no type.
    CatalogRow row = new_table_row(d, "broken", 5);
    uint32_t id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &row, false, &id), uint32_t{ERR_SUCCESS});
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, column_row(d, id, 1, "bad", 99, 4, false, true), true), 1);
    // The insert accepted type code 99, so the refusal has to come from the load. Unloading the
    // definition makes the next lookup build the table from its rows and meet the bad column.
    cat_unload_table_by_id(o->db, id);
    uint32_t status = 0;
    EXPECT_EQ(cat_get_table_status(&status, id, LK_MODE_SHARED), nullptr);
    EXPECT_NE(status, uint32_t{ERR_SUCCESS});
    // A failed load must not leave a half-built definition in the table list, where a later lookup
    // by id could find it.
    EXPECT_EQ(cat_find_loaded_table(&d->tables, id), nullptr);
    // The error state outlasts the failed call. Left in place, it would satisfy the err_pending
    // checks below even if the calls they test raised nothing.
    err_clear();
    // A trigger with an unknown event letter.
    const uint32_t ok = create_table(o->db, "triggered", 5);
    add_trigger(o->db, 20, ok, "Z", "A", 1, "bad_event");
    TableDef* t = cat_get_table_status(&status, ok, LK_MODE_SHARED);
    // The table itself loads, since its columns are sound. The bad trigger comes to light when the
    // indexes and triggers are asked for, and then all trigger lists are left empty.
    ASSERT_NE(t, nullptr);
    cat_table_ensure_indexes(t);
    EXPECT_TRUE(err_pending());
    for (uint32_t n = 0; n < TRIGGER_LIST_COUNT; ++n) EXPECT_EQ(cat_table_trigger_list(t, n), nullptr);
    t->release();
    err_clear();
    // A row cell of the wrong kind for its column (a text for a number).
    CatalogRow wrong;
    wrong.set_text(0, "not a number");
    // CatalogRow accepts a cell of either kind for any position. The insert is what compares it
    // with the column's type, and it answers 0 with an error pending.
    EXPECT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_FILES, wrong, true), 0);
    EXPECT_TRUE(err_pending());
    err_clear();
    ASSERT_TRUE(txn_rollback(&o->a->txn));
  });
}

TEST_F(CatalogOpenTest, CatalogChangesWithoutATransactionAreRefused) {
  in_new_catalog([&](OpenDb* o) {
    // Without a current connection there is no transaction to log the change under. The dictionary
    // can still be used through the open database.
    o->use(nullptr);
    CatalogRow row = new_table_row(o->dict(), "unlogged", 5);
    uint32_t id = 0;
    EXPECT_EQ(cat_create_table_row(o->db, &row, false, &id), CAT_STATUS_NO_TABLE_ID);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    // The first page the refused table was given went back to the file.
    const uint32_t given = static_cast<uint32_t>(row.number(3));
    // The refused call had already chosen a first page and left it in cell 3 of the caller's row,
    // which is how the test learns its number. Asking for a page again must give the same number,
    // and that would not happen if the refusal had kept it. The page is then freed once more.
    ASSERT_NE(given, 0u);
    const uint32_t again = o->dict()->storage->allocate_table_page(o->db, 0, kFirstUserTableId);
    EXPECT_EQ(again, given);
    o->dict()->storage->free_table_page(o->db, again, kFirstUserTableId);
    // The highest id in the catalog is still that of a system table, so the refused creation left
    // no row.
    EXPECT_EQ(cat_max_column_value(o->db, SYSTAB_TABLES, 0), int64_t{SYSTAB_OBJECT_VALUES});
  });
}

}  // namespace catalog_open_test

namespace catalog_open_test {

TEST_F(CatalogOpenTest, ViewsStartAtTheirFloorAndBuiltinNamesTakeTheirFixedIds) {
  in_new_catalog([&](OpenDb* o) {
    CatalogRow view = new_table_row(o->dict(), "a_view", 0);
    uint32_t view_id = 0;
    // The third argument makes the row a view. The ids from here on are TABLE_ID_VIEW_FLOOR + 1
    // for the view, + 2 for "after_view", + 3 for "counted" and + 4 for the last table.
    ASSERT_EQ(cat_create_table_row(o->db, &view, true, &view_id), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(view_id, TABLE_ID_VIEW_FLOOR + 1);
    uint32_t status = 0;
    TableDef* v = cat_get_table_status(&status, view_id, LK_MODE_SHARED);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, TABLE_KIND_VIEW);
    v->release();
    // Tables and views draw on one counter, so once a view has moved it past the floor, ordinary
    // tables continue from there too.
    const uint32_t next = create_table(o->db, "after_view", 5);
    EXPECT_EQ(next, view_id + 1);
    // User 0's table named like a system table of the built-in list takes its fixed id and
    // the counter does not move.
    CatalogRow builtin = new_table_row(o->dict(), "SYSTAB_COLUMN_SET_TARGETS", 0);
    uint32_t builtin_id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &builtin, false, &builtin_id), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(builtin_id, SYSTAB_COLUMN_SET_TARGETS);
    EXPECT_EQ(create_table(o->db, "counted", 5), next + 1);
    // Another user's table of that name is an ordinary table.
    EXPECT_EQ(create_table(o->db, "systab_column_set_targets", 5), next + 2);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

// The rows of a table written through a logged cursor of the connection.
void insert_rows(TableDef* t, CatConn* c, int32_t count) {
  // Writes the values 0 to count - 1 into the first column and assigns no other, so 300 rows give
  // a maximum of 299. The caller must commit. Each row gets its own cursor, and the binding has to
  // outlive them all because they point into it.
  StoredTableBinding binding;
  ASSERT_TRUE(cat_bind_stored_table(t, &binding));
  for (int32_t k = 0; k < count; ++k) {
    TableRowAccess cur(&binding.ref, &c->undo, &c->txn);
    ExprNode* node = cur.new_value(0);
    // The new value is cleared before the number is set through its type's descriptor, so nothing
    // from an earlier state of the node remains.
    tcur_clear_node(node);
    node->type.descriptor->set_int(node, k);
    ASSERT_EQ(cur.insert(), uint32_t{STAB_OK});
  }
}

TEST_F(CatalogOpenTest, CountersSavedAtCheckpointComeBackAfterReopen) {
  write_new_file(0);
  start_cache(512);
  uint32_t id = 0;
  TableStorageFigures saved;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    id = create_table(o->db, "counted", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    // Five hundred rows are enough to fill more than one page, as checked below. With a single
    // page, the first and last page would be equal and the comparison after the reopen would show
    // less.
    insert_rows(t, o->a.get(), 500);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    // The figures are taken after the commit and the checkpoint, and nothing is written to the
    // table afterwards, so the reopened file has to give exactly these.
    saved = o->dict()->storage->storage_figures(t->storage);
    EXPECT_EQ(saved.row_count, 500);
    EXPECT_GT(saved.primary_pages, 1u);
    t->release();
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    // The figures are read before any row of the table is touched, so they are what the open and
    // the load of the definition provided.
    const TableStorageFigures back = o->dict()->storage->storage_figures(t->storage);
    EXPECT_EQ(back.row_count, saved.row_count);
    EXPECT_EQ(back.primary_first, saved.primary_first);
    EXPECT_EQ(back.primary_last, saved.primary_last);
    EXPECT_EQ(back.primary_pages, saved.primary_pages);
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace catalog_open_test

namespace catalog_open_test {

TEST_F(CatalogOpenTest, AutoNumberMaximaComeFromTheRowsAndTheDatabasePartition) {
  write_new_file(0);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    DbDictionary* d = o->dict();
    // The partition begins at the database's number times the partition size: 2 * 1000 = 2000, the
    // value expected for the global column below. The number is set on the dictionary in memory,
    // so the second task has to set it again after opening.
    d->global_id = 2;
    // The position of a catalog column depends on the capabilities of the database, so it is
    // looked up by name instead of written as a number.
    auto default_at = static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, "default", d->capabilities));
    CatalogRow row = new_table_row(d, "numbered", 5);
    uint32_t id = 0;
    ASSERT_EQ(cat_create_table_row(o->db, &row, false, &id), uint32_t{ERR_SUCCESS});
    CatalogRow k = column_row(d, id, 1, "k", TYPE_INT, 4, false, true);
    k.set_text(default_at, "autoincrement");
    CatalogRow g = column_row(d, id, 2, "g", TYPE_INT, 4, true, false);
    g.set_text(default_at, "global autoincrement(1000)");
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, k, true), 1);
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_COLUMNS, g, true), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // The definition made at creation knows nothing of the column rows added since. Unloading it
    // makes the next lookup read them together with their default texts, which is where the
    // auto-number flags come from.
    cat_unload_table_by_id(o->db, id);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    ASSERT_TRUE(t->has_flag(TDEF_AUTONUMBER));
    ColumnDef* kc = cat_table_column_by_number(t, 1);
    ColumnDef* gc = cat_table_column_by_number(t, 2);
    ASSERT_NE(gc->flags & COL_GLOBAL_AUTONUMBER, 0u);
    // An empty table: 0, and the bottom of the database's partition for the global column.
    cat_table_compute_maxima(t);
    EXPECT_EQ(kc->autonumber_max, 0);
    EXPECT_EQ(gc->autonumber_max, 2000);
    // insert_rows fills the first column alone, so "k" runs from 0 to 299 while "g" gets no value.
    // After the commit the maxima are computed again from these rows.
    insert_rows(t, o->a.get(), 300);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    cat_table_compute_maxima(t);
    EXPECT_EQ(kc->autonumber_max, 299);
    EXPECT_EQ(gc->autonumber_max, 2000) << "no value of the partition yet";
    // A maximum outside the partition is recomputed by the partition check.
    gc->autonumber_max = 5;
    // The value 5 set on "g" lies below its partition, which starts at 2000, and triggers the
    // recomputation. "k" has no partition, yet its wrong value 1 is corrected as well: the
    // recomputation covers the whole table, not just the column that was out of range.
    kc->autonumber_max = 1;
    cat_tables_check_partitions(&d->tables);
    EXPECT_EQ(gc->autonumber_max, 2000);
    EXPECT_EQ(kc->autonumber_max, 299);
    t->release();
    // The close's checkpoint saves the maxima with the table's figures.
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    o->dict()->global_id = 2;
    uint32_t status = 0;
    // The temporary vector lives until the end of the full expression, which is long enough for
    // the call to read the owners.
    TableDef* t = cat_find_table_by_name(std::vector<uint32_t>{5, NAMECACHE_NONE}.data(), "numbered", &status);
    ASSERT_NE(t, nullptr) << status;
    // The maxima are read after the indexes have been asked for. No row has been inserted and no
    // recomputation requested since the open.
    cat_table_ensure_indexes(t);
    EXPECT_EQ(cat_table_column_by_number(t, 1)->autonumber_max, 299) << "the saved maximum";
    EXPECT_EQ(cat_table_column_by_number(t, 2)->autonumber_max, 2000);
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace catalog_open_test

namespace catalog_open_test {

TEST_F(CatalogOpenTest, PercentFreeIsStoredAppliedAndTakenAgainAfterReopen) {
  write_new_file(0);
  start_cache(512);
  uint32_t id = 0;
  uint16_t reserve30 = 0;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    id = create_table(o->db, "spaced", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    const uint16_t standard = t->storage->reserve();
    // A refused percentage must leave the reserve as it was, which is why the standard value is
    // read first.
    EXPECT_FALSE(cat_table_set_percent_free(t, 101));
    EXPECT_EQ(t->storage->reserve(), standard);
    EXPECT_TRUE(cat_table_set_percent_free(t, 30));
    // The reserve is not the percentage itself, so the test keeps the resulting value and compares
    // it after the reopen instead of expecting 30.
    reserve30 = t->storage->reserve();
    EXPECT_NE(reserve30, standard);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    t->release();
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    // The stored percentage is applied when the table is attached to its storage, so the attach
    // comes before the reserve is read.
    tstore_attach_table(t->storage, t);
    EXPECT_EQ(t->storage->reserve(), reserve30);
    cat_table_reset_percent_free(t);
    EXPECT_NE(t->storage->reserve(), reserve30);
    int64_t v = 0;
    // Resetting removes the stored object value and does not write a standard one: the read finds
    // no row. The value's key is the table's id together with the kind for the percentage.
    EXPECT_EQ(objval_read_int(o->db, CAT_OBJVAL_TABLE_NAME, static_cast<int32_t>(id), OBJVAL_KIND_PERCENT_FREE, &v), 0);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    t->release();
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace catalog_open_test

namespace catalog_open_test {

// A system table's row that names no first page (page 0) or a page beyond the main file's
// page numbers is a damaged catalog: the open refuses the file rather than start a chain
// there.
TEST_F(CatalogOpenTest, SystemTableRowWithoutAFirstPageIsRefusedAtOpen) {
  // Every bad page number gets a new file and a new cache, because the first pass leaves behind a
  // file that can no longer be opened.
  for (int64_t bad : {int64_t{0}, int64_t{0x20000000}}) {
    write_new_file(0);
    start_cache(512);
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      TableDef* indexes = cat_system_table_def(o->db, SYSTAB_INDEXES);
      ASSERT_NE(indexes, nullptr);
      // Cell 3 of a SYSTAB_TABLES row is the table's first page. The change is made to the row of
      // SYSTAB_INDEXES and committed; it takes effect at the next open, when the row is read
      // again.
      const CatalogCell cell{false, bad, nullptr, 0};
      ASSERT_TRUE(cat_row_set_column(o->db, indexes->row_id, SYSTAB_TABLES, 3, &cell));
      ASSERT_TRUE(txn_commit(&o->a->txn));
      close(std::move(o));
    });
    store_test::in_task([&] {
      // The storage is opened directly, without the test's open helper, because the failure itself
      // is the result to check: a nonzero return and a storage that is not marked open.
      DatabaseStorage s;
      EXPECT_NE(db_storage_open(&s, config(CatalogOpen::OPEN)), 0) << "first page " << bad;
      EXPECT_FALSE(s.open);
    });
    stop_cache();
  }
}

}  // namespace catalog_open_test

namespace catalog_open_test {

// A dropped table: its rows deleted from every system table that describes it, its
// definition unloaded. A rollback brings the rows back and the table is found again.
void drop_table_rows(Database* db, uint32_t id) {
  // A table made by create_table has exactly one table row and two column rows. The other system
  // tables may hold none for it, so those deletes need only avoid a negative result. Triggers are
  // matched by column 1, since their column 0 is the trigger's own id.
  EXPECT_EQ(cat_delete_rows_by_key(db, SYSTAB_TABLES, 0, id), 1);
  EXPECT_EQ(cat_delete_rows_by_key(db, SYSTAB_COLUMNS, 0, id), 2);
  EXPECT_GE(cat_delete_rows_by_key(db, SYSTAB_INDEXES, 0, id), 0);
  EXPECT_GE(cat_delete_rows_by_key(db, SYSTAB_INDEX_COLUMNS, 0, id), 0);
  EXPECT_GE(cat_delete_rows_by_key(db, SYSTAB_FOREIGN_KEYS, 0, id), 0);
  EXPECT_GE(cat_delete_rows_by_key(db, SYSTAB_FK_COLUMNS, 0, id), 0);
  EXPECT_GE(cat_delete_rows_by_key(db, SYSTAB_TRIGGERS, 1, id), 0);
  uint32_t status = 0;
  // The rows are deleted first, so this lookup can return only a definition that is already
  // loaded, and null is a normal answer. The exclusive mode goes with the unload, and the
  // reference is released after it.
  TableDef* t = cat_get_table_status(&status, id, LK_MODE_EXCLUSIVE);
  if (t != nullptr) {
    cat_table_unload(t, true);
    t->release();
  }
}

TEST_F(CatalogOpenTest, DroppedTablesAreGoneAfterCommitAndBackAfterRollback) {
  write_new_file(0);
  start_cache(512);
  uint32_t dropped = 0;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    dropped = create_table(o->db, "dropped", 5);
    const uint32_t kept = create_table(o->db, "kept", 5);
    add_index(o->db, dropped, 1, 'Y', 1, "dropped_key");
    add_trigger(o->db, 30, dropped, "I", "A", 1, "dropped_trigger");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    uint32_t status = 0;
    // Looking the table up before the drop makes sure that its name and definition are known, so
    // the drop has to get rid of both and not just of the rows.
    TableDef* t = cat_find_table_by_name(owners, "dropped", &status);
    ASSERT_NE(t, nullptr);
    t->release();
    // Dropped, then rolled back: the rows return and the table is read again from them.
    drop_table_rows(o->db, dropped);
    EXPECT_EQ(cat_find_table_by_name(owners, "dropped", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    t = cat_find_table_by_name(owners, "dropped", &status);
    ASSERT_NE(t, nullptr) << status;
    // The index row was deleted and brought back along with the table row, so the definition read
    // again must have its index as well.
    cat_table_ensure_indexes(t);
    EXPECT_EQ(t->column_count, 2u);
    EXPECT_NE(t->indexes, nullptr);
    t->release();
    // Dropped and committed.
    drop_table_rows(o->db, dropped);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    EXPECT_EQ(cat_get_table_status(&status, dropped, LK_MODE_SHARED), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    // The neighbouring table, created in the same transaction, must not be affected by deletes
    // that select rows by table id.
    t = cat_get_table_status(&status, kept, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    t->release();
    close(std::move(o));
  });
  store_test::in_task([&] {
    auto o = open(CatalogOpen::OPEN);
    ASSERT_NE(o, nullptr);
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    uint32_t status = 0;
    EXPECT_EQ(cat_find_table_by_name(owners, "dropped", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_OBJECT_NOT_FOUND});
    // The only index row belonged to the dropped table. With no rows left, the highest value is
    // reported as 0.
    EXPECT_EQ(cat_max_column_value(o->db, SYSTAB_INDEXES, 0), 0);
    close(std::move(o));
  });
  stop_cache();
}

}  // namespace catalog_open_test

namespace catalog_open_test {

namespace {

// A NULL cell reads as "<null>", so it cannot be mistaken for an empty text. The text is copied by
// its length and need not be terminated.
std::string cell_text(const CatalogRow& row, uint32_t at) {
  uint32_t length = 0;
  const char* text = row.text(at, &length);
  return text == nullptr ? std::string("<null>") : std::string(text, length);
}

// The SYSTAB_TABLES row of a table, read afresh through the loaded system definition.
CatalogRow tables_row(Database* db, CatalogRowId row_id) {
  // A failed read is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value. The caller then gets the row as it is.
  CatalogRow row;
  EXPECT_TRUE(cat_table_read_row_new(cat_system_table_def(db, SYSTAB_TABLES), row_id, &row))
      << err_current_number();
  return row;
}

CatalogRowId row_id_of(uint32_t id) {
  // The definition is held only while its row id is copied. The id stays usable after the release,
  // since it addresses the catalog row and not the definition.
  uint32_t status = 0;
  TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
  EXPECT_NE(t, nullptr) << status;
  if (t == nullptr) return CatalogRowId{};
  const CatalogRowId row_id = t->row_id;
  t->release();
  return row_id;
}

uint32_t tables_column(Database* db, const char* name) {
  return static_cast<uint32_t>(systab_column_position(SYSTAB_TABLES, name, db_dictionary(db)->capabilities));
}

}  // namespace

// Several cells of one catalog row change in one update, or not at all: a refused cell
// leaves the earlier ones unwritten, an abandoned row leaves the stored one, a logged
// write-back is taken back by a rollback, an unlogged one (counters) is not.
TEST_F(CatalogOpenTest, OpenedRowsAreWrittenBackWholeOrNotAtAll) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    const uint32_t id = create_table(db, "opened", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    const CatalogRowId row_id = row_id_of(id);
    const uint32_t name_at = tables_column(db, "table_name");
    const uint32_t remarks_at = tables_column(db, "remarks");
    const uint32_t rows_at = tables_column(db, "row_count");

    // The opened row holds the stored values; names come out interned, NULL as null.
    CatalogOpenedRow* row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    // An opened row is finished by one call, cat_row_abandon or cat_row_write_back. The test does
    // not use the pointer after either of them, even when the write-back was refused, and opens
    // the row again for the next change.
    ASSERT_NE(row, nullptr) << err_current_number();
    InternedName* name = cat_value_name(db, row->old_values.cells[name_at]);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name_text(name), "opened");
    name_release(name);
    EXPECT_EQ(cat_value_name(db, row->old_values.cells[remarks_at]), nullptr);
    // Abandoned after assigning: nothing is written.
    ASSERT_TRUE(cat_set_value_text(row, name_at, "abandoned", 9, true));
    cat_row_abandon(row);
    EXPECT_EQ(cell_text(tables_row(db, row_id), name_at), "opened");

    // A refused cell (a text in a number column) leaves the cells before it unwritten.
    row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(cat_set_value_text(row, name_at, "partly", 6, true));
    // Assigning a text to a number column is accepted at first; the cell is checked against its
    // column at the write-back. That is where the whole update is refused, including the valid
    // name assigned before it.
    ASSERT_TRUE(cat_set_value_text(row, rows_at, "many", 4, true));
    EXPECT_FALSE(cat_row_write_back(row_id, row, true));
    err_clear();
    EXPECT_EQ(cell_text(tables_row(db, row_id), name_at), "opened");

    // Two cells in one logged update; the assigned text is the row's own copy (the
    // caller's buffer changes before the write-back).
    char buffer[] = "renamed-and-more";
    row = cat_table_open_row(cat_system_table_def(db, SYSTAB_TABLES), row_id);
    ASSERT_NE(row, nullptr);
    // The length decides how much is taken: 7 characters of "renamed-and-more" give "renamed". The
    // last argument decides whether the cell is also marked as changed.
    ASSERT_TRUE(cat_set_value_text(row, name_at, buffer, 7, true));
    ASSERT_TRUE(cat_set_value_text(row, remarks_at, "a remark", 8, false));
    std::memset(buffer, 'x', sizeof buffer - 1);
    // Both masks have one bit per cell position. The name was assigned with true and the remark
    // with false, so "assigned" has both bits and "changed" just the name's. The write-back stores
    // both cells, so it follows "assigned".
    EXPECT_EQ(row->assigned, (uint32_t{1} << name_at) | (uint32_t{1} << remarks_at));
    EXPECT_EQ(row->changed, uint32_t{1} << name_at);
    ASSERT_TRUE(cat_row_write_back(row_id, row, true)) << err_current_number();
    CatalogRow now = tables_row(db, row_id);
    EXPECT_EQ(cell_text(now, name_at), "renamed");
    EXPECT_EQ(cell_text(now, remarks_at), "a remark");
    // One rollback restores both cells together, the name to its old text and the remark to NULL.
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    now = tables_row(db, row_id);
    EXPECT_EQ(cell_text(now, name_at), "opened");
    EXPECT_EQ(cell_text(now, remarks_at), "<null>");

    // NULL assigned over a text.
    row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(cat_set_value_text(row, remarks_at, "kept", 4, true));
    ASSERT_TRUE(cat_row_write_back(row_id, row, true));
    row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(cell_text(row->old_values, remarks_at), "kept");
    // A null pointer with length 0 assigns NULL and not an empty text. The row held "kept" from
    // the write-back before it in the same, still uncommitted transaction.
    ASSERT_TRUE(cat_set_value_text(row, remarks_at, nullptr, 0, true));
    ASSERT_TRUE(cat_row_write_back(row_id, row, true));
    EXPECT_EQ(cell_text(tables_row(db, row_id), remarks_at), "<null>");
    ASSERT_TRUE(txn_commit(&o->a->txn));

    // Without a transaction a logged write-back is refused, an unlogged one is written and
    // no rollback takes it back (it has no undo record).
    o->use(nullptr);
    row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    ASSERT_NE(row, nullptr);
    // The same value is assigned twice, to two separately opened rows: the logged write-back is
    // refused and leaves the count at 0, the unlogged one stores 77.
    ASSERT_TRUE(cat_set_value_number(row, rows_at, 77, true));
    EXPECT_FALSE(cat_row_write_back(row_id, row, true));
    EXPECT_EQ(err_current_number(), uint32_t{ERR_FATAL});
    err_clear();
    EXPECT_EQ(tables_row(db, row_id).number(rows_at), 0);
    row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(cat_set_value_number(row, rows_at, 77, true));
    ASSERT_TRUE(cat_row_write_back(row_id, row, false)) << err_current_number();
    // The rollback needs a current connection again. It finds nothing to undo for the count, which
    // therefore stays 77.
    o->use(o->a.get());
    ASSERT_TRUE(txn_rollback(&o->a->txn));
    EXPECT_EQ(tables_row(db, row_id).number(rows_at), 77);

    // Refusals: a row that is gone, a user table's rows, a position beyond the capacity.
    EXPECT_EQ(cat_system_open_row(db, SYSTAB_TABLES, CatalogRowId{row_id.page, 200}), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_OBJECT_NOT_FOUND});
    err_clear();
    uint32_t status = 0;
    TableDef* user = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(user, nullptr);
    // The table is refused for not being a system table. The error says "not supported" and not
    // "not found", although the row id is empty as well.
    EXPECT_EQ(cat_table_open_row(user, CatalogRowId{}), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NOT_SUPPORTED});
    err_clear();
    CatalogRow unused;
    EXPECT_FALSE(cat_table_read_row_new(user, CatalogRowId{}, &unused));
    err_clear();
    user->release();
    row = cat_system_open_row(db, SYSTAB_TABLES, row_id);
    ASSERT_NE(row, nullptr);
    // Positions run from 0, so CATALOG_ROW_MAX_CELLS is the first one past the end. The refused
    // assignment leaves no mark, and the row can still be written back.
    EXPECT_FALSE(cat_set_value_number(row, CATALOG_ROW_MAX_CELLS, 1, true));
    EXPECT_EQ(row->assigned, 0u);
    err_clear();
    // Nothing assigned: the write-back writes nothing and succeeds.
    EXPECT_TRUE(cat_row_write_back(row_id, row, true));
  });
}

// A logged write-back committed survives a crash; one not yet committed is gone after it.
TEST_F(CatalogOpenTest, OpenedRowWrittenBackIsKeptByItsCommitAndUndoneByACrashBeforeIt) {
  // Row ids are kept outside the tasks because nothing loaded survives the crash. They are used
  // after the recovery to read the same two catalog rows directly.
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(512);
  uint32_t kept = 0;
  uint32_t lost = 0;
  CatalogRowId kept_row{};
  CatalogRowId lost_row{};
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    kept = create_table(o->db, "kept", 5);
    lost = create_table(o->db, "lost", 5);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Both tables are committed and checkpointed first, so what recovery has to redo or undo is
    // the two row updates that follow.
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    kept_row = row_id_of(kept);
    lost_row = row_id_of(lost);
    const uint32_t name_at = tables_column(o->db, "table_name");
    const uint32_t remarks_at = tables_column(o->db, "remarks");
    // Connection b's change stays uncommitted; a's commit makes b's records durable too.
    o->use(o->b.get());
    CatalogOpenedRow* row = cat_system_open_row(o->db, SYSTAB_TABLES, lost_row);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(cat_set_value_text(row, name_at, "lost2", 5, true));
    ASSERT_TRUE(cat_set_value_text(row, remarks_at, "never", 5, true));
    ASSERT_TRUE(cat_row_write_back(lost_row, row, true)) << err_current_number();
    o->use(o->a.get());
    // This update and its commit come after the other connection's write-back, so both changes are
    // in the log when the crash comes and recovery has to tell them apart by their transactions.
    row = cat_system_open_row(o->db, SYSTAB_TABLES, kept_row);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(cat_set_value_text(row, name_at, "kept2", 5, true));
    ASSERT_TRUE(cat_set_value_text(row, remarks_at, "always", 6, true));
    ASSERT_TRUE(cat_row_write_back(kept_row, row, true)) << err_current_number();
    ASSERT_TRUE(txn_commit(&o->a->txn));
    crash(std::move(o));
  });
  in_recovered_catalog([&](OpenDb* o, const DatabaseRecoveryResult&) {
    const uint32_t name_at = tables_column(o->db, "table_name");
    const uint32_t remarks_at = tables_column(o->db, "remarks");
    CatalogRow row = tables_row(o->db, kept_row);
    EXPECT_EQ(cell_text(row, name_at), "kept2");
    EXPECT_EQ(cell_text(row, remarks_at), "always");
    row = tables_row(o->db, lost_row);
    EXPECT_EQ(cell_text(row, name_at), "lost");
    EXPECT_EQ(cell_text(row, remarks_at), "<null>");
    uint32_t status = 0;
    const uint32_t owners[] = {5, NAMECACHE_NONE};
    // The new name must also lead to the table through a lookup, with its id unchanged, and the
    // undone rename must leave "lost" findable under its old name.
    TableDef* t = cat_find_table_by_name(owners, "kept2", &status);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->id(), kept);
    t->release();
    t = cat_find_table_by_name(owners, "lost", &status);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_EQ(t->id(), lost);
    t->release();
  });
}

}  // namespace catalog_open_test
