// A table's trigger lists follow its key changes (catalog/trigger_reload.h), over a real
// database file: the primary table of a foreign key carries a referential-action trigger
// for it and a trigger of its own; when the referenced key goes (a unique index dropped,
// the primary key dropped), the loaded definition keeps its own trigger once and no
// longer holds the referential one; a rolled-back drop brings both back; setting a key
// leaves the lists as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/database_dictionary.h"
#include "catalog/database_object.h"
#include "catalog/index_maintenance.h"
#include "catalog/system_tables.h"
#include "catalog/table_columns_upkeep.h"
#include "catalog/table_consistency.h"
#include "catalog/table_parts.h"
#include "database_life_test_support.h"
#include "runtime/names.h"

namespace trigger_reload_test {

using namespace life_test;

class TriggerReloadTest : public DatabaseLifeTest {};

// The names in each non-empty trigger list of the loaded definition, as "list:name,...".
std::string trigger_lists(Database* db, uint32_t table) {
  uint32_t st = 0;
  TableDef* t = cat_table_load(db, table, &st);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return "<no table>";
  cat_table_ensure_indexes(t);
  std::string out;
  for (uint32_t n = 0; n < TRIGGER_LIST_COUNT; ++n) {
    std::string names;
    for (TriggerDef* trig = cat_table_trigger_list(t, n); trig != nullptr; trig = trig->next) {
      names += (names.empty() ? "" : ",") + std::string(trig->name != nullptr ? name_text(trig->name) : "?");
    }
    if (!names.empty()) out += (out.empty() ? "" : " ") + std::to_string(n) + ":" + names;
  }
  t->release();
  return out;
}

// A delete trigger row of `table`: referential (cascade) for foreign key `fk_key` of
// `fk_table`, or the table's own (fk_table 0).
void add_trigger_row(LifeConn* c, uint32_t id, uint32_t table, const char* name, uint32_t fk_table, uint32_t fk_key) {
  current_conn() = c;
  CatalogRow row;
  row.set_number(0, id);
  row.set_number(1, table);
  row.set_text(2, "D");
  row.set_text(3, "A");
  row.set_number(4, id);
  if (fk_table != 0) {
    row.set_number(CAT_TRIGGER_FK_TABLE_COLUMN, fk_table);
    row.set_number(CAT_TRIGGER_FK_KEY_COLUMN, fk_key);
    row.set_text(7, "C");
  }
  row.set_text(8, name);
  row.set_text(9, "begin end");
  CatalogRowId at;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    ASSERT_EQ(cat_insert_system_row(c->db, &at, SYSTAB_TRIGGERS, row, true), 1) << err_current_state()->args;
  }
  if (c->db->next_ids->table_17 < id) c->db->next_ids->table_17 = id;
  ASSERT_TRUE(txn_commit(&c->txn));
}

uint32_t add_fk(LifeConn* c, uint32_t table, uint32_t primary, uint32_t key) {
  current_conn() = c;
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(2, primary);
  row.set_text(4, "N");
  row.set_text(5, "Y");
  row.set_text(9, "N");
  std::vector<CatalogRow> columns(1);
  columns[0].set_number(2, 1);
  columns[0].set_number(3, 1);
  uint32_t id = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    EXPECT_EQ(cat_create_foreign_key(c->db, &row, nullptr, key, &columns, true, &id), uint32_t{ERR_SUCCESS})
        << err_current_state()->args;
  }
  EXPECT_TRUE(txn_commit(&c->txn));
  return id;
}

uint32_t add_unique_index(LifeConn* c, uint32_t table, const char* name) {
  current_conn() = c;
  DbDictionary* d = db_dictionary(c->db);
  static const char kUnique = CAT_INDEX_UNIQUE_CONSTRAINT;
  static const char kAsc = CAT_LETTER_ASC;
  CatalogRow row;
  row.set_number(0, table);
  row.set_number(3, 0);
  row.set_text(4, &kUnique, 1);
  row.set_number(5, 1);
  if ((d->capabilities & 0x3u) != 0) {
    row.set_text(8, CAT_INDEX_ATTR_A_TEXTS[0]);
    row.set_text(9, CAT_INDEX_ATTR_B_TEXTS[1]);
  }
  if ((d->capabilities & 0x4u) != 0) row.set_number(10, d->default_index_option);
  std::vector<CatalogRow> keys(1);
  keys[0].set_number(3, 1);
  keys[0].set_text(4, &kAsc, 1);
  uint32_t id = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    EXPECT_EQ(cat_create_index(c->db, &row, name, &keys, true, &id), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
  }
  EXPECT_TRUE(txn_commit(&c->txn));
  return id;
}

// Runs `op` on the table's loaded definition in c's transaction; committed when asked.
template <typename Op>
uint32_t on_table(LifeConn* c, uint32_t table, Op op, bool commit) {
  current_conn() = c;
  uint32_t st = 0;
  TableDef* t = cat_table_load(c->db, table, &st);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return 0;
  uint32_t status = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    status = op(t);
  }
  t->release();
  if (status != ERR_SUCCESS) err_clear();
  if (commit) {
    EXPECT_TRUE(txn_commit(&c->txn));
  } else {
    EXPECT_TRUE(txn_rollback(&c->txn));
  }
  return status;
}

void expect_consistent(Database* db, uint32_t table, const std::string& what) {
  std::string why;
  EXPECT_TRUE(cat_check_table_consistency(db, table, &why)) << what << ": " << why;
}

// The referenced key is a unique index (dropped with cat_drop_index_def, the definition
// staying loaded), then the primary key (dropped with cat_drop_primary_key).
TEST_F(TriggerReloadTest, AReferencedKeyDroppedTakesItsReferentialTriggerOutOfTheLoadedLists) {
  const std::string path = dir_.file("triggers.db");
  write_file(path);
  start_cache(128);
  in_life_task([&] {
    ASSERT_EQ(start(path, "trig", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("trig");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t parent = create_table(&c, "parent");
      const uint32_t child = create_table(&c, "child");
      ASSERT_NE(parent * child, 0u);
      current_conn() = &c;
      for (int k = 0; k < 30; ++k) ASSERT_TRUE(insert_row(&c, parent, k, "p"));
      ASSERT_TRUE(txn_commit(&c.txn));
      const uint32_t key = add_unique_index(&c, parent, "parent_key");
      ASSERT_NE(key, 0u);
      const uint32_t fk = add_fk(&c, child, parent, key);
      ASSERT_NE(fk, 0u);
      add_trigger_row(&c, 1, parent, "own", 0, 0);
      add_trigger_row(&c, 2, parent, "cascade", child, fk);
      // Read again from its rows with both triggers.
      cat_unload_table_by_id(db, parent);
      ASSERT_TRUE(db_table_definition_changed(db, parent));
      const std::string both = trigger_lists(db, parent);
      EXPECT_EQ(both, "4:cascade 6:own");

      // The unique key dropped and rolled back: both triggers again.
      auto drop_key_index = [&](TableDef*) { return cat_drop_index_def(db, parent, key); };
      ASSERT_EQ(on_table(&c, parent, drop_key_index, false), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(trigger_lists(db, parent), both) << "the drop rolled back";
      expect_consistent(db, parent, "the drop rolled back");
      // Committed: the definition stays loaded, and holds its own trigger only.
      ASSERT_EQ(on_table(&c, parent, drop_key_index, true), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(trigger_lists(db, parent), "6:own") << "the referential trigger outlived its foreign key";
      expect_consistent(db, parent, "the unique key dropped");
      expect_consistent(db, child, "the unique key dropped (referencing table)");

      // A primary key set over the rows: the lists stay as they were.
      const uint16_t word = db_dictionary(db)->default_index_option;
      std::vector<const char*> names{"k"};
      ASSERT_EQ(on_table(&c, parent,
                         [&](TableDef* t) { return cat_set_key_columns(t, names.data(), 1, 'Y', word, true); }, true),
                uint32_t{ERR_SUCCESS});
      EXPECT_EQ(trigger_lists(db, parent), "6:own") << "after the key was set";
      // Referenced by a foreign key with its referential trigger, then dropped.
      const uint32_t fk2 = add_fk(&c, child, parent, 0);
      ASSERT_NE(fk2, 0u);
      add_trigger_row(&c, 3, parent, "cascade2", child, fk2);
      cat_unload_table_by_id(db, parent);
      ASSERT_TRUE(db_table_definition_changed(db, parent));
      EXPECT_EQ(trigger_lists(db, parent), "4:cascade2 6:own");
      ASSERT_EQ(on_table(&c, parent, [](TableDef* t) { return cat_drop_primary_key(t); }, true), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(trigger_lists(db, parent), "6:own") << "after the primary key was dropped";
      expect_consistent(db, parent, "the primary key dropped");
      current_conn() = nullptr;
    }
    leave(db);
    EXPECT_EQ(db_stop("trig", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace trigger_reload_test
