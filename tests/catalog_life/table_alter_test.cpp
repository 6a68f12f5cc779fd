// Column and name changes of tables that hold rows, through the catalog operations
// (catalog/table_columns_upkeep.h), over a real database file:
// - a nullable column added, a type changed (the key column, which an index uses), a
//   column renamed and one dropped, the table renamed: the rows read back as expected after
//   each change and after a reopen, and the consistency check passes throughout;
// - refused changes (NOT NULL added to rows, a column an index uses dropped, a value that no
//   longer fits, a table that a trigger names renamed, taken names, missing columns) leave
//   the catalog rows, the loaded definition, the binding and the stored rows as they were,
//   field by field;
// - a change rolled back leaves the same state as before it;
// - primary keys set over rows, dropped (with the foreign keys that reference them) and
//   set again over a column that moves to the front of the row; key columns added; each
//   refusal (no key, a key already, a nullable or missing column, a duplicate) and each
//   rollback leaves the table as it was, and the result survives a reopen;
// - a column that the table's check names is not dropped;
// - a crash during a change that rewrites the rows (before its commit, with a checkpoint
//   taken while it was open, or after its commit) recovers either the old or the new table,
//   never a mix, with the table check and the consistency check clean.
#include <gtest/gtest.h>

#include "common/task_trace.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "access/btree_table_check.h"
#include "access/index_flags.h"
#include "access/index_storage.h"
#include "access/table_check.h"
#include "cache/db_page_ops.h"
#include "catalog/catalog_create.h"
#include "catalog/column_def.h"
#include "catalog/database_dictionary.h"
#include "catalog/index_def.h"
#include "catalog/index_maintenance.h"
#include "catalog/system_tables.h"
#include "catalog/table_columns_upkeep.h"
#include "catalog/table_consistency.h"
#include "catalog/table_drop.h"
#include "catalog/table_lookup.h"
#include "catalog/table_parts.h"
#include "database_life_test_support.h"
#include "platform/file_faults.h"
#include "txn/checkpoint.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace table_alter_test {

using namespace life_test;

class TableAlterTest : public DatabaseLifeTest {
 public:
  using DatabaseLifeTest::enter;
  using DatabaseLifeTest::leave;
  using DatabaseLifeTest::start;
};

// ---- What a table is, field by field --------------------------------------------------------

std::string cell_text(const CatalogRow& row, uint32_t i) {
  if (row.is_null(i)) return "NULL";
  if (row.cells[i].text != nullptr) return "'" + std::string(row.cells[i].text, row.cells[i].length) + "'";
  return std::to_string(row.cells[i].number);
}

std::string row_text(const CatalogRow& row) {
  std::string out;
  for (uint32_t i = 0; i < row.count; ++i) out += (i ? "," : "") + cell_text(row, i);
  return out;
}

// The value of a stored column as text: integers by their bytes, strings as themselves.
std::string value_text(ExprNode* node) {
  if ((node->flags & EXPR_NULL) != 0) return "NULL";
  std::vector<uint8_t> b;
  tcur_stream_bytes(node, &b);
  if (node->type.descriptor != nullptr && node->type.descriptor->has_class(TYPE_CLASS_STRING)) {
    if (b.empty()) return "''";
    const size_t at = b[0] == 255 ? 5 : 1;
    return at <= b.size() ? std::string(b.begin() + long(at), b.end()) : "<cut>";
  }
  int64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= int64_t(b[i]) << (8 * i);
  if (b.size() == 4) v = int32_t(uint32_t(v));
  return std::to_string(v);
}

struct TableState {
  std::vector<std::string> catalog;     // the table's rows of the tables, columns, indexes and keys tables
  std::vector<std::string> definition;  // the loaded definition's fields
  std::vector<std::string> binding;     // the bound table: pages, layout, index roots
  std::map<std::string, std::string> rows;  // first column's text -> the row

  void expect_equal(const TableState& other, const std::string& what) const {
    EXPECT_EQ(catalog, other.catalog) << what << ": catalog rows";
    EXPECT_EQ(definition, other.definition) << what << ": definition";
    EXPECT_EQ(binding, other.binding) << what << ": binding";
    EXPECT_EQ(rows, other.rows) << what << ": stored rows";
  }
};

// `figures`: the table row's figures (row count, last page, page counts) are compared too;
// a recovery saves them anew, so the crash cases leave them out.
TableState state_of(Database* db, uint32_t table, bool figures = true) {
  TableState s;
  for (uint32_t systab : {SYSTAB_TABLES, SYSTAB_COLUMNS, SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS}) {
    CatalogCursor cursor(db, systab);
    CatalogRow row;
    CatalogRowId at;
    while (cursor && tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(0) != int64_t{table}) continue;
      if (systab == SYSTAB_TABLES && !figures) {
        for (uint32_t i : {2u, 4u, 7u, 8u, 9u, 10u}) {
          if (i < row.count) row.cells[i] = CatalogCell{};
        }
      }
      s.catalog.push_back(std::to_string(systab) + ":" + row_text(row));
    }
  }
  uint32_t status = 0;
  TableDef* t = cat_table_load(db, table, &status);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return s;
  cat_table_ensure_indexes(t);
  s.definition.push_back("name " + std::string(t->name_text()) + " owner " + std::to_string(t->owner) + " columns " +
                         std::to_string(t->column_count) + " nullable " + std::to_string(t->nullable_count) + " flags " +
                         std::to_string(t->flags.load()));
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    s.definition.push_back("column " + std::to_string(c->column_number) + " " + c->name_text() + " type " +
                           std::to_string(c->type_code()) + "/" + std::to_string(c->type.param) + " position " +
                           std::to_string(c->position) + " flags " + std::to_string(c->flags));
  }
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) {
    std::string keys;
    for (uint32_t k = 0; k < x->key_count; ++k) keys += " " + std::to_string(x->keys[k].column->column_number);
    s.definition.push_back("index " + std::to_string(x->index_id) + " root " + std::to_string(x->root_page) + " flags " +
                           std::to_string(x->flags) + " keys" + keys);
  }
  if (t->storage != nullptr) {
    s.binding.push_back("first page " + std::to_string(t->storage->primary.first) + " rows " +
                        std::to_string(cat_table_row_count(t)));
  }
  t->release();
  StoredTableRef* ref = db_stored_table(db, table);
  EXPECT_NE(ref, nullptr);
  if (ref == nullptr) return s;
  s.binding.push_back("layout columns " + std::to_string(ref->layout->column_count) + " nullable " +
                      std::to_string(ref->layout->nullable_count) + " indexes " + std::to_string(ref->index_count));
  for (uint32_t i = 0; i < ref->index_count; ++i) s.binding.push_back("index root " + std::to_string(ref->indexes[i]->root));
  TableRowAccess c(ref, nullptr);
  while (c.fetch_next() == 1) {
    std::string r;
    for (uint32_t i = 0; i < ref->layout->column_count; ++i) r += (i ? "|" : "") + value_text(c.value(i));
    s.rows[value_text(c.value(0))] = r;
  }
  return s;
}

// The table check over rows and every bound index, and the consistency check.
void expect_checks_pass(Database* db, uint32_t table, const std::string& what) { expect_table_checks_pass(db, table, what); }

// ---- Building changes -----------------------------------------------------------------------

struct Change {
  int32_t kind;
  const char* name;
  int domain;  // 0: none (a modification of nullability only)
  int64_t width;
  char nulls;
  char key;
};

CatalogRow change_row(Database* db, uint32_t table, const Change& c) {
  const uint32_t name_at =
      static_cast<uint32_t>(systab_column_position(SYSTAB_COLUMNS, "column_name", db_dictionary(db)->capabilities));
  CatalogRow row;
  row.set_number(0, table);
  row.set_text(2, &c.key, 1);
  if (c.domain != 0) {
    row.set_number(3, c.domain);
    row.set_number(5, c.width);
    row.set_number(6, 0);
  }
  row.set_text(4, &c.nulls, 1);
  row.set_text(name_at, c.name);
  return row;
}

// Applies the changes in c's transaction (committed when `commit`); the status.
uint32_t alter(LifeConn* c, uint32_t table, std::vector<Change> changes, bool commit = true) {
  current_conn() = c;
  CatalogRowChange* list = nullptr;
  uint32_t status_table = 0;
  TableDef* t = cat_table_load(c->db, table, &status_table);
  EXPECT_NE(t, nullptr);
  for (const Change& ch : changes) {
    CatalogRowChange* node = cat_change_append(&list, t);
    node->kind = ch.kind;
    node->row = change_row(c->db, table, ch);
  }
  t->release();
  uint32_t status = 0;
  {
    CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
    status = cat_alter_columns(c->db, list);
  }
  cat_free_value_list(list);
  if (status != ERR_SUCCESS) err_clear();
  if (commit) {
    EXPECT_TRUE(txn_commit(&c->txn));
  }
  return status;
}

template <typename Op>
uint32_t on_table(LifeConn* c, uint32_t table, Op op, bool commit = true) {
  current_conn() = c;
  uint32_t status_table = 0;
  TableDef* t = cat_table_load(c->db, table, &status_table);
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
  }
  return status;
}

// A table "items" (k INT key, note VARCHAR(40)) with rows k = 0..n-1, note "n<k>", and a
// descending index over k; committed.
uint32_t make_items(LifeConn* c, const char* name, int n) {
  const uint32_t table = create_table(c, name);
  EXPECT_NE(table, 0u);
  current_conn() = c;
  for (int k = 0; k < n; ++k) EXPECT_TRUE(insert_row(c, table, k, "n" + std::to_string(k)));
  EXPECT_TRUE(txn_commit(&c->txn));
  EXPECT_NE(add_descending_key_index(c, table, (std::string(name) + "_down").c_str()), 0u);
  return table;
}

std::map<std::string, std::string> expected_rows(int n, const std::function<std::string(int)>& row) {
  std::map<std::string, std::string> out;
  for (int k = 0; k < n; ++k) out[std::to_string(k)] = row(k);
  return out;
}

std::string table_name(Database* db, uint32_t table) {
  const std::map<uint32_t, std::string> tables = user_tables(db);
  auto it = tables.find(table);
  return it == tables.end() ? "<none>" : it->second;
}

constexpr int kRows = 300;

// Deletes the row whose first column reads `key` (any integer type), in c's transaction.
bool delete_key(LifeConn* c, uint32_t table, const std::string& key) {
  StoredTableRef* ref = db_stored_table(c->db, table);
  if (ref == nullptr) return false;
  TableRowAccess cur(ref, &c->undo, &c->txn);
  while (cur.fetch_next() == 1) {
    if (value_text(cur.value(0)) == key) return cur.remove() == STAB_OK;
  }
  return false;
}

// ---- Cases ----------------------------------------------------------------------------------

TEST_F(TableAlterTest, ChangesOfATableWithRowsGiveTheExpectedRowsAndSurviveAReopen) {
  const std::string path = dir_.file("alter.db");
  write_file(path);
  start_cache(256);
  uint32_t table = 0;
  const auto final_rows = expected_rows(kRows, [](int k) { return std::to_string(k) + "|n" + std::to_string(k); });
  in_life_task([&] {
    ASSERT_EQ(start(path, "alter", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("alter");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      table = make_items(&c, "items", kRows);
      expect_checks_pass(db, table, "made");
      // A nullable column: every row has it NULL.
      ASSERT_EQ(alter(&c, table, {{CAT_CHANGE_ADD_COLUMN, "qty", TYPE_INT, 4, 'Y', 'N'}}), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "column added");
      EXPECT_EQ(state_of(db, table).rows,
                expected_rows(kRows, [](int k) { return std::to_string(k) + "|n" + std::to_string(k) + "|NULL"; }));
      // New rows go to the new layout, with the new column set.
      current_conn() = &c;
      {
        StoredTableRef* ref = db_stored_table(db, table);
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(ref->layout->column_count, 3u);
      }
      // The key column (which the index uses) becomes BIGINT; the text column wider.
      ASSERT_EQ(alter(&c, table,
                      {{CAT_CHANGE_MODIFY_COLUMN, "k", TYPE_BIGINT, 8, 'U', 'Y'},
                       {CAT_CHANGE_MODIFY_COLUMN, "note", TYPE_VARCHAR, 60, 'U', 'N'}}),
                uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "types changed");
      {
        TableState s = state_of(db, table);
        EXPECT_EQ(s.rows, expected_rows(kRows, [](int k) { return std::to_string(k) + "|n" + std::to_string(k) + "|NULL"; }));
        ASSERT_GE(s.definition.size(), 2u);
        EXPECT_EQ(s.definition[1].rfind("column 1 k type " + std::to_string(TYPE_BIGINT) + "/8 position 0", 0), 0u)
            << s.definition[1];
      }
      // Renamed and dropped columns, a renamed table.
      ASSERT_EQ(on_table(&c, table, [](TableDef* t) { return cat_rename_column(t, "note", "remark"); }),
                uint32_t{ERR_SUCCESS});
      ASSERT_EQ(alter(&c, table, {{CAT_CHANGE_DROP_COLUMN, "qty", 0, 0, 'U', 'N'}}), uint32_t{ERR_SUCCESS});
      ASSERT_EQ(on_table(&c, table, [](TableDef* t) { return cat_rename_table(t, "goods"); }), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "renamed and dropped");
      TableState s = state_of(db, table);
      EXPECT_EQ(s.rows, final_rows);
      EXPECT_EQ(table_name(db, table), "goods");
      uint32_t st = 0;
      TableDef* t = cat_table_load(db, table, &st);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->column_count, 2u);
      EXPECT_NE(cat_table_column_by_name(t, "remark"), nullptr);
      EXPECT_EQ(cat_table_column_by_name(t, "note"), nullptr);
      t->release();
    }
    leave(db);
    EXPECT_EQ(db_stop("alter", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "alter", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("alter");
    ASSERT_NE(db, nullptr);
    expect_checks_pass(db, table, "after the reopen");
    EXPECT_EQ(state_of(db, table).rows, final_rows);
    EXPECT_EQ(table_name(db, table), "goods");
    // The reopened table takes new rows.
    {
      LifeConn c(2, db);
      current_conn() = &c;
      StoredTableRef* ref = db_stored_table(db, table);
      ASSERT_NE(ref, nullptr);
      TableRowAccess cur(ref, &c.undo, &c.txn);
      ExprNode* k = cur.new_value(0);
      tcur_clear_node(k);
      k->type.descriptor->set_int(k, 100000);
      ASSERT_EQ(cur.insert(), uint32_t{STAB_OK});
      ASSERT_TRUE(txn_commit(&c.txn));
      expect_checks_pass(db, table, "a row after the reopen");
    }
    leave(db);
    EXPECT_EQ(db_stop("alter", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

TEST_F(TableAlterTest, RefusedChangesLeaveRowsDefinitionAndStorageAsTheyWere) {
  const std::string path = dir_.file("refused.db");
  write_file(path);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "refused", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("refused");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t table = make_items(&c, "items", kRows);
      const uint32_t other = make_items(&c, "others", 3);
      // A trigger row naming the table (its text would name the table too).
      {
        current_conn() = &c;
        CatalogRow row;
        row.set_number(0, 1);
        row.set_number(1, table);
        row.set_text(2, "I");
        row.set_text(3, "A");
        row.set_number(4, 1);
        row.set_text(8, "items_audit");
        row.set_text(9, "create trigger items_audit after insert on items begin end");
        CatalogRowId at;
        CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
        ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_TRIGGERS, row, true), 1);
      }
      ASSERT_TRUE(txn_commit(&c.txn));
      // One value of note that no integer can hold.
      const TableState before = state_of(db, table);
      ASSERT_EQ(before.rows.size(), size_t(kRows));
      struct Refusal {
        const char* what;
        uint32_t status;
        std::function<uint32_t()> run;
      };
      const Refusal refusals[] = {
          {"NOT NULL added to rows", ERR_NOT_NULL_COLUMN_ON_ROWS,
           [&] { return alter(&c, table, {{CAT_CHANGE_ADD_COLUMN, "qty", TYPE_INT, 4, 'N', 'N'}}, false); }},
          {"a column the index uses dropped", ERR_TABLE_DEFINITION_CHANGED,
           [&] { return alter(&c, table, {{CAT_CHANGE_DROP_COLUMN, "k", 0, 0, 'U', 'N'}}, false); }},
          {"a value that no longer fits", ERR_CANNOT_CONVERT,
           [&] { return alter(&c, table, {{CAT_CHANGE_MODIFY_COLUMN, "note", TYPE_INT, 4, 'U', 'N'}}, false); }},
          // Every change of a list is checked first: the first one is never applied alone.
          {"a good change before a refused one", ERR_CANNOT_CONVERT,
           [&] {
             return alter(&c, table,
                          {{CAT_CHANGE_ADD_COLUMN, "qty", TYPE_INT, 4, 'Y', 'N'},
                           {CAT_CHANGE_MODIFY_COLUMN, "note", TYPE_INT, 4, 'U', 'N'}},
                          false);
           }},
          {"a table that a trigger names renamed", ERR_TABLE_NAMED_BY_TRIGGER,
           [&] { return on_table(&c, table, [](TableDef* t) { return cat_rename_table(t, "goods"); }, false); }},
          {"a table renamed to a taken name", ERR_VARIABLE_DECLARED,
           [&] { return on_table(&c, other, [](TableDef* t) { return cat_rename_table(t, "ITEMS"); }, false); }},
          {"a column added under a taken name", ERR_VARIABLE_DECLARED,
           [&] { return alter(&c, table, {{CAT_CHANGE_ADD_COLUMN, "Note", TYPE_INT, 4, 'Y', 'N'}}, false); }},
          {"a nullable key column added", ERR_NULL_KEY_REFUSED,
           [&] { return alter(&c, table, {{CAT_CHANGE_ADD_COLUMN, "qty", TYPE_INT, 4, 'Y', 'Y'}}, false); }},
          {"a key column made nullable", ERR_NULL_KEY_REFUSED,
           [&] { return alter(&c, table, {{CAT_CHANGE_MODIFY_COLUMN, "k", 0, 0, 'Y', 'Y'}}, false); }},
          {"a missing column renamed", ERR_COLUMN_NOT_FOUND,
           [&] { return on_table(&c, table, [](TableDef* t) { return cat_rename_column(t, "nothing", "x"); }, false); }},
          {"a column renamed to a taken name", ERR_VARIABLE_DECLARED,
           [&] { return on_table(&c, table, [](TableDef* t) { return cat_rename_column(t, "k", "NOTE"); }, false); }},
          {"a missing column modified", ERR_COLUMN_NOT_FOUND,
           [&] { return alter(&c, table, {{CAT_CHANGE_MODIFY_COLUMN, "nothing", TYPE_INT, 4, 'U', 'N'}}, false); }},
      };
      for (const Refusal& r : refusals) {
        // (No SCOPED_TRACE inside a task: its fiber may resume on another thread, and the
        // trace stack is per thread. Each expectation names its case instead.)
        EXPECT_EQ(r.run(), r.status) << r.what;
        state_of(db, table).expect_equal(before, r.what);
        expect_checks_pass(db, table, r.what);
        // The transaction goes on: its commit changes nothing either.
        current_conn() = &c;
        ASSERT_TRUE(txn_commit(&c.txn)) << r.what;
        state_of(db, table).expect_equal(before, std::string(r.what) + ", committed");
      }
    }
    leave(db);
    EXPECT_EQ(db_stop("refused", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

TEST_F(TableAlterTest, AChangeRolledBackLeavesTheTableAsBefore) {
  const std::string path = dir_.file("rolled.db");
  write_file(path);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "rolled", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("rolled");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t table = make_items(&c, "items", kRows);
      const TableState before = state_of(db, table);
      struct Undone {
        const char* what;
        std::function<uint32_t()> run;
      };
      const Undone changes[] = {
          {"a column added with rows",
           [&] { return alter(&c, table, {{CAT_CHANGE_ADD_COLUMN, "qty", TYPE_INT, 4, 'Y', 'N'}}, false); }},
          {"the key column's type changed",
           [&] { return alter(&c, table, {{CAT_CHANGE_MODIFY_COLUMN, "k", TYPE_BIGINT, 8, 'U', 'Y'}}, false); }},
          {"a column dropped", [&] { return alter(&c, table, {{CAT_CHANGE_DROP_COLUMN, "note", 0, 0, 'U', 'N'}}, false); }},
          {"the table renamed",
           [&] { return on_table(&c, table, [](TableDef* t) { return cat_rename_table(t, "goods"); }, false); }},
          {"a column renamed",
           [&] { return on_table(&c, table, [](TableDef* t) { return cat_rename_column(t, "note", "remark"); }, false); }},
          {"a default set",
           [&] { return on_table(&c, table, [](TableDef* t) { return cat_set_column_default_text(t, "note", "'none'"); }, false); }},
      };
      for (const Undone& u : changes) {
        // (No SCOPED_TRACE inside a task: its fiber may resume on another thread, and the
        // trace stack is per thread. Each expectation names its case instead.)
        ASSERT_EQ(u.run(), uint32_t{ERR_SUCCESS}) << u.what;
        expect_checks_pass(db, table, std::string(u.what) + ", before the rollback");
        current_conn() = &c;
        ASSERT_TRUE(txn_rollback(&c.txn)) << u.what;
        state_of(db, table).expect_equal(before, u.what);
        expect_checks_pass(db, table, u.what);
      }
      // Row changes after the rollbacks reach the table and its index.
      current_conn() = &c;
      ASSERT_TRUE(insert_row(&c, table, 5000, "after"));
      ASSERT_TRUE(txn_commit(&c.txn));
      expect_checks_pass(db, table, "a row after the rollbacks");
    }
    leave(db);
    EXPECT_EQ(db_stop("rolled", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// A dropped table leaves no catalog row, no definition and no binding; rolled back, it is
// back as it was; committed, it stays gone after a reopen, and the table beside it is
// untouched.
TEST_F(TableAlterTest, ADroppedTableLeavesNothingAndARolledBackDropLeavesItAsItWas) {
  const std::string path = dir_.file("drop.db");
  write_file(path);
  start_cache(256);
  uint32_t dropped = 0;
  uint32_t kept = 0;
  TableState kept_state;
  in_life_task([&] {
    ASSERT_EQ(start(path, "drop", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("drop");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      dropped = make_items(&c, "items", kRows);
      kept = make_items(&c, "others", 20);
      kept_state = state_of(db, kept);
      const TableState before = state_of(db, dropped);
      auto drop = [&](bool commit) { return on_table(&c, dropped, [](TableDef* t) { return cat_drop_table(t, true); }, commit); };
      ASSERT_EQ(drop(false), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(db_stored_table(db, dropped), nullptr);
      EXPECT_EQ(user_tables(db).count(dropped), 0u);
      EXPECT_EQ(state_of(db, kept).rows.size(), 20u);
      current_conn() = &c;
      ASSERT_TRUE(txn_rollback(&c.txn));
      state_of(db, dropped).expect_equal(before, "drop rolled back");
      expect_checks_pass(db, dropped, "drop rolled back");
      ASSERT_EQ(drop(true), uint32_t{ERR_SUCCESS});
      uint32_t status = 0;
      EXPECT_EQ(cat_table_load(db, dropped, &status), nullptr);
      err_clear();
      for (uint32_t systab : {SYSTAB_TABLES, SYSTAB_COLUMNS, SYSTAB_INDEXES, SYSTAB_INDEX_COLUMNS}) {
        CatalogCursor cursor(db, systab);
        CatalogRow row;
        CatalogRowId at;
        while (cursor && tcur_fetch_row(cursor.get(), &row, &at) == 1) {
          EXPECT_NE(row.number(0), int64_t{dropped}) << "a row of system table " << systab << " is left";
        }
      }
      state_of(db, kept).expect_equal(kept_state, "the other table");
    }
    leave(db);
    EXPECT_EQ(db_stop("drop", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "drop", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("drop");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(user_tables(db).count(dropped), 0u);
    EXPECT_EQ(db_stored_table(db, dropped), nullptr);
    expect_checks_pass(db, kept, "the other table after the reopen");
    EXPECT_EQ(state_of(db, kept).rows, kept_state.rows);
    leave(db);
    EXPECT_EQ(db_stop("drop", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// A primary key over the key column of a table that holds rows: refused by a duplicate key
// with everything as it was; built once the duplicate is gone, with an entry for every row,
// kept by a reopen.
TEST_F(TableAlterTest, APrimaryKeyIsBuiltOverTheRowsAndADuplicateLeavesTheTableAsItWas) {
  const std::string path = dir_.file("primary.db");
  write_file(path);
  start_cache(256);
  uint32_t table = 0;
  in_life_task([&] {
    ASSERT_EQ(start(path, "primary", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("primary");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      table = make_items(&c, "items", kRows);
      current_conn() = &c;
      ASSERT_TRUE(insert_row(&c, table, 5, "twice"));
      ASSERT_TRUE(txn_commit(&c.txn));
      // The build saves the table's figures into its row first (its row count becomes the
      // true one): the figures are left out of the comparison.
      const TableState before = state_of(db, table, false);
      const uint32_t refused = on_table(&c, table, [](TableDef* t) { return cat_create_primary_key(t); }, false);
      EXPECT_NE(refused, uint32_t{ERR_SUCCESS});
      state_of(db, table, false).expect_equal(before, "a duplicate key");
      expect_checks_pass(db, table, "a duplicate key");
      current_conn() = &c;
      ASSERT_TRUE(txn_commit(&c.txn));
      ASSERT_TRUE(delete_key(&c, table, "5"));
      ASSERT_TRUE(txn_commit(&c.txn));
      ASSERT_EQ(on_table(&c, table, [](TableDef* t) { return cat_create_primary_key(t); }), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "the primary key built");
      StoredTableRef* ref = db_stored_table(db, table);
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref->index_count, 2u);
      // Row changes keep the new key: a duplicate is refused.
      current_conn() = &c;
      EXPECT_FALSE(insert_row(&c, table, 7, "again"));
      err_clear();
      ASSERT_TRUE(txn_rollback(&c.txn));
      ASSERT_TRUE(insert_row(&c, table, 4000, "new"));
      ASSERT_TRUE(txn_commit(&c.txn));
      expect_checks_pass(db, table, "rows after the primary key");
    }
    leave(db);
    EXPECT_EQ(db_stop("primary", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "primary", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("primary");
    ASSERT_NE(db, nullptr);
    expect_checks_pass(db, table, "the primary key after the reopen");
    EXPECT_EQ(state_of(db, table).rows.size(), size_t(kRows + 1));
    uint32_t st = 0;
    TableDef* t = cat_table_load(db, table, &st);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(cat_table_primary_index(t), nullptr);
    t->release();
    leave(db);
    EXPECT_EQ(db_stop("primary", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

TEST_F(TableAlterTest, ACrashDuringAChangeThatRewritesRowsRecoversTheOldOrTheNewTable) {
  // Where the cut falls: 0 before the commit; 1 before the commit, after a checkpoint taken
  // while the change was open; 2 after the commit.
  for (int cut = 0; cut < 3; ++cut) {
    TASK_TRACE("cut " + std::to_string(cut));
    const std::string path = dir_.file("crash" + std::to_string(cut) + ".db");
    write_file(path);
    test_file_track_unsynced(true);
    start_cache(256);
    uint32_t table = 0;
    TableState old_state;
    in_life_task([&] {
      ASSERT_EQ(start(path, "cut", true), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("cut");
      ASSERT_NE(db, nullptr);
      {
        LifeConn c(1, db);
        table = make_items(&c, "items", kRows);
        ASSERT_EQ(ckpt_database(&db_storage_of(db)->log, nullptr, 1, 0, 0), ERR_SUCCESS);
        // Committed row changes after the checkpoint: in the log only.
        current_conn() = &c;
        ASSERT_TRUE(update_row(&c, table, 7, "changed"));
        ASSERT_TRUE(delete_row(&c, table, 8));
        ASSERT_TRUE(txn_commit(&c.txn));
        old_state = state_of(db, table, false);
        ASSERT_EQ(alter(&c, table,
                        {{CAT_CHANGE_ADD_COLUMN, "qty", TYPE_INT, 4, 'Y', 'N'},
                         {CAT_CHANGE_MODIFY_COLUMN, "k", TYPE_BIGINT, 8, 'U', 'Y'}},
                        cut == 2),
                  uint32_t{ERR_SUCCESS});
        if (cut == 1) {
          ASSERT_EQ(ckpt_database(&db_storage_of(db)->log, nullptr, 1, 0, 0), ERR_SUCCESS);
        }
        current_conn() = nullptr;
      }
      leave(db);
      kill_database("cut");
    });
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
    start_cache(256);
    in_life_task([&] {
      ASSERT_EQ(start(path, "cut", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("cut");
      ASSERT_NE(db, nullptr);
      expect_checks_pass(db, table, "after recovery");
      const TableState s = state_of(db, table, false);
      if (cut < 2) {
        s.expect_equal(old_state, "the old table");
      } else {
        std::map<std::string, std::string> expected;
        for (const auto& [k, row] : old_state.rows) expected[k] = row + "|NULL";
        EXPECT_EQ(s.rows, expected);
        uint32_t st = 0;
        TableDef* t = cat_table_load(db, table, &st);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->column_count, 3u);
        EXPECT_EQ(cat_table_column_by_number(t, 1)->type_code(), int16_t(TYPE_BIGINT));
        t->release();
      }
      // Either way the table takes rows and changes again.
      {
        LifeConn c(2, db);
        current_conn() = &c;
        ASSERT_TRUE(delete_key(&c, table, "9"));
        ASSERT_TRUE(txn_commit(&c.txn));
        expect_checks_pass(db, table, "changed after recovery");
      }
      leave(db);
      EXPECT_EQ(db_stop("cut", false, false), DBSTART_ROW_STARTED);
    });
    stop_cache();
  }
}

// ---- Primary keys and key columns -----------------------------------------------------------

uint32_t set_keys(LifeConn* c, uint32_t table, std::vector<const char*> names, bool commit = true) {
  const uint16_t word = db_dictionary(c->db)->default_index_option;
  return on_table(
      c, table,
      [&](TableDef* t) { return cat_set_key_columns(t, names.data(), uint32_t(names.size()), 'Y', word, true); }, commit);
}

uint32_t drop_key(LifeConn* c, uint32_t table, bool commit = true) {
  return on_table(c, table, [](TableDef* t) { return cat_drop_primary_key(t); }, commit);
}

// The primary key's columns by name, in key order ("" without a primary key).
std::string primary_key_columns(Database* db, uint32_t table) {
  uint32_t st = 0;
  TableDef* t = cat_table_load(db, table, &st);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return "<no table>";
  cat_table_ensure_indexes(t);
  std::string out;
  if (IndexDef* x = cat_table_primary_index(t)) {
    for (uint32_t k = 0; k < x->key_count; ++k) out += (k ? "," : "") + std::string(x->keys[k].column->name_text());
    if (out.empty()) out = "<no columns>";
  }
  t->release();
  return out;
}

// Refusals of the key operations leave the catalog rows, the definition, the binding and
// the rows as they were, field by field; a duplicate is found only by building the key, so
// the figures (saved into the table's row by then) are left out there.
TEST_F(TableAlterTest, RefusedKeyChangesLeaveTheTableAsItWas) {
  const std::string path = dir_.file("keyrefused.db");
  write_file(path);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "keyrefused", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("keyrefused");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t table = make_items(&c, "items", kRows);
      current_conn() = &c;
      ASSERT_TRUE(insert_row(&c, table, 5, "twice"));
      ASSERT_TRUE(txn_commit(&c.txn));
      struct Refused {
        const char* what;
        uint32_t status;  // 0: any refusal
        bool figures;
        std::function<uint32_t()> run;
      };
      const Refused cases[] = {
          {"no primary key to drop", ERR_NO_PRIMARY_KEY, true, [&] { return drop_key(&c, table, false); }},
          {"a nullable key column", ERR_NULL_KEY_REFUSED, true, [&] { return set_keys(&c, table, {"k", "note"}, false); }},
          {"a missing key column", ERR_COLUMN_NOT_FOUND, true, [&] { return set_keys(&c, table, {"nope"}, false); }},
          {"a duplicate key", 0, false, [&] { return set_keys(&c, table, {"k"}, false); }},
      };
      for (const Refused& r : cases) {
        const TableState before = state_of(db, table, r.figures);
        const uint32_t status = r.run();
        if (r.status != 0) {
          EXPECT_EQ(status, r.status) << r.what;
        } else {
          EXPECT_NE(status, uint32_t{ERR_SUCCESS}) << r.what;
        }
        state_of(db, table, r.figures).expect_equal(before, r.what);
        expect_checks_pass(db, table, r.what);
        EXPECT_EQ(primary_key_columns(db, table), "") << r.what;
        current_conn() = &c;
        ASSERT_TRUE(txn_commit(&c.txn)) << r.what;
      }
      ASSERT_TRUE(delete_key(&c, table, "5"));
      ASSERT_TRUE(txn_commit(&c.txn));
      ASSERT_EQ(set_keys(&c, table, {"k"}), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "the key set");
      const TableState keyed = state_of(db, table);
      EXPECT_EQ(set_keys(&c, table, {"k"}, false), uint32_t{ERR_PRIMARY_KEY_EXISTS});
      state_of(db, table).expect_equal(keyed, "a second primary key");
      expect_checks_pass(db, table, "a second primary key");
    }
    leave(db);
    EXPECT_EQ(db_stop("keyrefused", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// A primary key set over rows, dropped (a rollback of the drop brings it back whole), and
// set again over a column that moves to the front of the row: the rows move with it, and
// everything survives a reopen.
TEST_F(TableAlterTest, APrimaryKeySetAndDroppedKeepsRowsDefinitionAndTreesInStep) {
  const std::string path = dir_.file("keys.db");
  write_file(path);
  start_cache(256);
  uint32_t table = 0;
  const auto note_first = [](int k) { return "n" + std::to_string(k) + "|" + std::to_string(k); };
  std::map<std::string, std::string> final_rows;
  for (int k = 0; k < kRows; ++k) final_rows["n" + std::to_string(k)] = note_first(k);
  in_life_task([&] {
    ASSERT_EQ(start(path, "keys", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("keys");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      table = make_items(&c, "items", kRows);
      {
        const TableState bare = state_of(db, table, false);
        ASSERT_EQ(set_keys(&c, table, {"k"}, false), uint32_t{ERR_SUCCESS});
        expect_checks_pass(db, table, "the key set, before the rollback");
        current_conn() = &c;
        ASSERT_TRUE(txn_rollback(&c.txn));
        state_of(db, table, false).expect_equal(bare, "a key set and rolled back");
        expect_checks_pass(db, table, "a key set and rolled back");
        EXPECT_EQ(primary_key_columns(db, table), "");
      }
      ASSERT_EQ(set_keys(&c, table, {"k"}), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "the key set");
      EXPECT_EQ(primary_key_columns(db, table), "k");
      ASSERT_EQ(db_stored_table(db, table)->index_count, 2u);
      current_conn() = &c;
      EXPECT_FALSE(insert_row(&c, table, 7, "again"));
      err_clear();
      ASSERT_TRUE(txn_rollback(&c.txn));

      // A drop rolled back: the key, its tree and its rows are back.
      const TableState keyed = state_of(db, table, false);
      ASSERT_EQ(drop_key(&c, table, false), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "the key dropped, before the rollback");
      EXPECT_EQ(primary_key_columns(db, table), "");
      current_conn() = &c;
      ASSERT_TRUE(txn_rollback(&c.txn));
      state_of(db, table, false).expect_equal(keyed, "a drop rolled back");
      expect_checks_pass(db, table, "a drop rolled back");
      EXPECT_EQ(primary_key_columns(db, table), "k");
      current_conn() = &c;
      EXPECT_FALSE(insert_row(&c, table, 7, "again"));
      err_clear();
      ASSERT_TRUE(txn_rollback(&c.txn));

      // The drop committed: k is an ordinary column, duplicates go in.
      ASSERT_EQ(drop_key(&c, table), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "the key dropped");
      EXPECT_EQ(primary_key_columns(db, table), "");
      ASSERT_EQ(db_stored_table(db, table)->index_count, 1u);
      current_conn() = &c;
      ASSERT_TRUE(insert_row(&c, table, 7, "again"));
      ASSERT_TRUE(txn_rollback(&c.txn));
      expect_checks_pass(db, table, "a duplicate rolled back");

      // note becomes NOT NULL and the key: it now leads the row, the rows are moved.
      ASSERT_EQ(alter(&c, table, {{CAT_CHANGE_MODIFY_COLUMN, "note", 0, 0, 'N', 'N'}}), uint32_t{ERR_SUCCESS});
      ASSERT_EQ(set_keys(&c, table, {"note"}), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "the key moved to note");
      EXPECT_EQ(primary_key_columns(db, table), "note");
      EXPECT_EQ(state_of(db, table).rows, final_rows);
    }
    leave(db);
    EXPECT_EQ(db_stop("keys", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "keys", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("keys");
    ASSERT_NE(db, nullptr);
    expect_checks_pass(db, table, "after the reopen");
    EXPECT_EQ(primary_key_columns(db, table), "note");
    EXPECT_EQ(state_of(db, table).rows, final_rows);
    leave(db);
    EXPECT_EQ(db_stop("keys", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// A key column added to an empty table gives it its primary key; added to a table that has
// one, the key takes the column; rolled back, neither the column nor the key stays.
TEST_F(TableAlterTest, AnAddedKeyColumnMakesOrWidensThePrimaryKey) {
  const std::string path = dir_.file("addkey.db");
  write_file(path);
  start_cache(256);
  uint32_t table = 0;
  in_life_task([&] {
    ASSERT_EQ(start(path, "addkey", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("addkey");
    ASSERT_NE(db, nullptr);
    const auto add_key_column = [&](LifeConn* c, const char* name, bool commit) {
      current_conn() = c;
      uint32_t status = 0;
      {
        CatalogChangeScope logged(CatalogTxn{&c->undo, &c->txn});
        status = cat_add_column_and_key(c->db, change_row(c->db, table, {CAT_CHANGE_ADD_COLUMN, name, TYPE_INT, 4, 'N', 'Y'}));
      }
      if (status != ERR_SUCCESS) err_clear();
      if (commit) {
        EXPECT_TRUE(txn_commit(&c->txn));
      }
      return status;
    };
    {
      LifeConn c(1, db);
      table = create_table(&c, "empty");
      ASSERT_NE(table, 0u);
      EXPECT_EQ(primary_key_columns(db, table), "");
      const TableState before = state_of(db, table, false);
      ASSERT_EQ(add_key_column(&c, "part", false), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "a key column added, before the rollback");
      EXPECT_EQ(primary_key_columns(db, table), "k,part");
      current_conn() = &c;
      ASSERT_TRUE(txn_rollback(&c.txn));
      state_of(db, table, false).expect_equal(before, "a key column added and rolled back");
      expect_checks_pass(db, table, "a key column added and rolled back");
      EXPECT_EQ(primary_key_columns(db, table), "");

      ASSERT_EQ(add_key_column(&c, "part", true), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "a key column added");
      EXPECT_EQ(primary_key_columns(db, table), "k,part");
      ASSERT_EQ(add_key_column(&c, "line", true), uint32_t{ERR_SUCCESS});
      expect_checks_pass(db, table, "a second key column added");
      EXPECT_EQ(primary_key_columns(db, table), "k,part,line");
    }
    leave(db);
    EXPECT_EQ(db_stop("addkey", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "addkey", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("addkey");
    ASSERT_NE(db, nullptr);
    expect_checks_pass(db, table, "after the reopen");
    EXPECT_EQ(primary_key_columns(db, table), "k,part,line");
    leave(db);
    EXPECT_EQ(db_stop("addkey", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// A column that the table's check names cannot be dropped (315), and the refusal changes
// nothing; a name only inside a literal or a comment, or a longer word, does not hold it.
TEST_F(TableAlterTest, AColumnTheTableCheckNamesIsNotDropped) {
  const std::string path = dir_.file("checkdrop.db");
  write_file(path);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "checkdrop", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("checkdrop");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t table = make_items(&c, "items", 20);
      const struct {
        const char* check;
        uint32_t status;
      } cases[] = {
          {"note <> ''", ERR_COLUMN_IN_CHECK},
          {"k > 0 AND \"NOTE\" IS NOT NULL", ERR_COLUMN_IN_CHECK},
          {"[Note] <> 'x'", ERR_COLUMN_IN_CHECK},
          {"k > 0 AND items.note <> 'it''s'", ERR_COLUMN_IN_CHECK},
          {"k > 0 AND 'note' <> 'it''s note'", ERR_SUCCESS},
          {"k > 0 -- note\n", ERR_SUCCESS},
          {"k > 0 /* note */", ERR_SUCCESS},
          {"notes > 0 OR note_2 > 0", ERR_SUCCESS},
      };
      for (const auto& tc : cases) {
        ASSERT_EQ(on_table(&c, table, [&](TableDef* t) { return cat_set_table_check(t, tc.check); }), uint32_t{ERR_SUCCESS});
        const TableState before = state_of(db, table);
        EXPECT_EQ(alter(&c, table, {{CAT_CHANGE_DROP_COLUMN, "note", 0, 0, 'U', 'N'}}, false), tc.status) << tc.check;
        if (tc.status != ERR_SUCCESS) state_of(db, table).expect_equal(before, tc.check);
        expect_checks_pass(db, table, tc.check);
        current_conn() = &c;
        ASSERT_TRUE(txn_rollback(&c.txn)) << tc.check;
        expect_checks_pass(db, table, std::string(tc.check) + ", rolled back");
      }
    }
    leave(db);
    EXPECT_EQ(db_stop("checkdrop", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

// Foreign keys of `table` in its definition and in SYSTAB_FOREIGN_KEYS: "<definition>/<rows>".
std::string foreign_keys_of(Database* db, uint32_t table) {
  uint32_t st = 0;
  TableDef* t = cat_table_load(db, table, &st);
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return "<no table>";
  cat_table_ensure_indexes(t);
  int in_definition = 0;
  for (IndexDef* x = t->indexes; x != nullptr; x = x->next) in_definition += (x->flags & IDX_FOREIGN_KEY) != 0 ? 1 : 0;
  t->release();
  int rows = 0;
  CatalogCursor cursor(db, SYSTAB_FOREIGN_KEYS);
  CatalogRow row;
  CatalogRowId at;
  while (cursor && tcur_fetch_row(cursor.get(), &row, &at) == 1) rows += row.number(0) == int64_t{table} ? 1 : 0;
  return std::to_string(in_definition) + "/" + std::to_string(rows);
}

// A foreign key is attached to the key it references when that key's table is next read
// (IDX_ATTACHED); a definition read again from the same rows is not attached yet. The
// flag is taken out of the definition's index lines.
TableState without_attachment(TableState s) {
  for (std::string& line : s.definition) {
    if (line.rfind("index ", 0) != 0) continue;
    const size_t at = line.find(" flags ");
    const size_t end = line.find(" keys");
    if (at == std::string::npos || end == std::string::npos) continue;
    const uint32_t flags = uint32_t(std::stoul(line.substr(at + 7, end - at - 7))) & ~IDX_ATTACHED;
    line = line.substr(0, at + 7) + std::to_string(flags) + line.substr(end);
  }
  return s;
}

// Dropping a primary key that a foreign key references drops the foreign key too (its rows
// and its table's definition); rolled back, both keys are back.
TEST_F(TableAlterTest, DroppingAReferencedPrimaryKeyDropsTheForeignKeyWithIt) {
  const std::string path = dir_.file("pkfk.db");
  write_file(path);
  start_cache(256);
  uint32_t parent = 0;
  uint32_t child = 0;
  in_life_task([&] {
    ASSERT_EQ(start(path, "pkfk", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("pkfk");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      parent = make_items(&c, "items", 50);
      child = create_table(&c, "orders");
      ASSERT_EQ(set_keys(&c, parent, {"k"}), uint32_t{ERR_SUCCESS});
      {
        current_conn() = &c;
        ForeignKeyRows fk = foreign_key_rows(child, parent);
        uint32_t id = 0;
        {
          CatalogChangeScope logged(CatalogTxn{&c.undo, &c.txn});
          ASSERT_EQ(cat_create_foreign_key(db, &fk.row, nullptr, 0, &fk.columns, true, &id), uint32_t{ERR_SUCCESS})
              << err_current_state()->args;
        }
        ASSERT_TRUE(txn_commit(&c.txn));
      }
      ASSERT_EQ(foreign_keys_of(db, child), "1/1");
      const TableState parent_before = state_of(db, parent, false);
      const TableState child_before = state_of(db, child, false);

      ASSERT_EQ(drop_key(&c, parent, false), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(foreign_keys_of(db, child), "0/0");
      expect_checks_pass(db, parent, "the referenced key dropped, before the rollback");
      expect_checks_pass(db, child, "the referencing table, before the rollback");
      current_conn() = &c;
      ASSERT_TRUE(txn_rollback(&c.txn));
      state_of(db, parent, false).expect_equal(parent_before, "the drop rolled back");
      without_attachment(state_of(db, child, false))
          .expect_equal(without_attachment(child_before), "the drop rolled back (referencing table)");
      EXPECT_EQ(foreign_keys_of(db, child), "1/1");
      EXPECT_EQ(primary_key_columns(db, parent), "k");

      ASSERT_EQ(drop_key(&c, parent), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(foreign_keys_of(db, child), "0/0");
      expect_checks_pass(db, parent, "the referenced key dropped");
      expect_checks_pass(db, child, "the referencing table");
    }
    leave(db);
    EXPECT_EQ(db_stop("pkfk", false, false), DBSTART_ROW_STARTED);
    ASSERT_EQ(start(path, "pkfk", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    db = enter("pkfk");
    ASSERT_NE(db, nullptr);
    expect_checks_pass(db, parent, "after the reopen");
    expect_checks_pass(db, child, "after the reopen (referencing table)");
    EXPECT_EQ(foreign_keys_of(db, child), "0/0");
    EXPECT_EQ(primary_key_columns(db, parent), "");
    leave(db);
    EXPECT_EQ(db_stop("pkfk", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace table_alter_test

namespace table_alter_test {

// Clearing a table's checks empties its own check and every column's check text (only the
// column rows that held one are rewritten); a rollback brings them all back.
TEST_F(TableAlterTest, ClearingTheChecksEmptiesTheTablesAndEveryColumnsAndARollbackBringsThemBack) {
  const std::string path = dir_.file("checkclear.db");
  write_file(path);
  start_cache(256);
  in_life_task([&] {
    ASSERT_EQ(start(path, "checkclear", true), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("checkclear");
    ASSERT_NE(db, nullptr);
    {
      LifeConn c(1, db);
      const uint32_t table = make_items(&c, "items", 10);
      ASSERT_EQ(on_table(&c, table, [&](TableDef* t) { return cat_set_table_check(t, "k >= 0"); }), uint32_t{ERR_SUCCESS});
      ASSERT_EQ(on_table(&c, table, [&](TableDef* t) { return cat_set_column_compute_text(t, "note", "note <> ''"); }),
                uint32_t{ERR_SUCCESS});
      auto texts = [&] {
        uint32_t status = 0;
        TableDef* t = cat_table_load(db, table, &status);
        EXPECT_NE(t, nullptr);
        if (t == nullptr) return std::string("<none>");
        std::string out = t->check_text != nullptr ? t->check_text : "-";
        for (ColumnDef* col = t->columns; col != nullptr; col = col->next) {
          out += std::string("|") + col->name_text() + ":" + (col->check_text != nullptr ? col->check_text : "-");
        }
        t->release();
        return out;
      };
      const TableState before = state_of(db, table);
      EXPECT_EQ(texts(), "k >= 0|k:-|note:note <> ''");
      ASSERT_EQ(on_table(&c, table, [&](TableDef* t) { return cat_clear_table_checks(t); }, false), uint32_t{ERR_SUCCESS})
          << err_current_state()->args;
      EXPECT_EQ(texts(), "-|k:-|note:-");
      expect_checks_pass(db, table, "checks cleared");
      current_conn() = &c;
      ASSERT_TRUE(txn_rollback(&c.txn));
      EXPECT_EQ(texts(), "k >= 0|k:-|note:note <> ''");
      state_of(db, table).expect_equal(before, "clearing rolled back");
      ASSERT_EQ(on_table(&c, table, [&](TableDef* t) { return cat_clear_table_checks(t); }), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(texts(), "-|k:-|note:-");
      expect_checks_pass(db, table, "checks cleared and committed");
    }
    leave(db);
    EXPECT_EQ(db_stop("checkclear", false, false), DBSTART_ROW_STARTED);
  });
  stop_cache();
}

}  // namespace table_alter_test
