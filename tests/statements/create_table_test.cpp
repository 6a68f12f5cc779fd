// CREATE TABLE, DECLARE LOCAL TEMPORARY TABLE and CREATE INDEX through SQL text on a real
// database file: the catalog rows read back equal what the statement says, constraint keys
// come in the table's column order, indexes built on filled tables hold exactly the rows
// (the table check walks both ways), and a statement failing at any step leaves the
// catalog as it was.
#include <algorithm>

#include "ddl_test_support.h"

#include "access/index_storage.h"
#include "cache/cache_test_support.h"
#include "cache/database_file.h"
#include "platform/file_faults.h"
#include "txn/checkpoint.h"
#include "access/table_check.h"
#include "catalog/catalog_create.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "statements/create_index.h"
#include "statements/create_table.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "statements/table_rows.h"
#include "values/expr_node.h"
#include "values/type_descriptor.h"

namespace {

using namespace ddl_test;

class CreateTableTest : public AuthFileTest {
 protected:
  void SetUp() override {
    AuthFileTest::SetUp();
    set_up_parse_site(&site_, &options_);
    main_.parse_site = &site_;
  }
  ParseOptions options_{};
  SqlParseSite site_{};

  // Parses and runs a CREATE TABLE / DECLARE / CREATE INDEX; the id or -1 (0 for a failed
  // CREATE INDEX), the error left pending for the caller.
  int64_t run(const std::string& sql) {
    Parsed p = parse_sql(sql);
    EXPECT_EQ(p.row, uint32_t{ERR_SUCCESS}) << sql << ": " << p.message;
    if (p.statement == nullptr) return -1;
    // Reached by statement kind, as the statement switch reaches it.
    DefinitionExecutor execute = stmt_definition_executor(p.statement->kind);
    EXPECT_NE(execute, nullptr) << p.statement->kind;
    return execute != nullptr ? execute(p.statement) : -1;
  }
  // Opens the file after a crash and recovers it: null (a failure recorded) when recovery
  // or the catalog's open fails.
  std::unique_ptr<OpenDb> open_recovered() {
    auto o = open(CatalogOpen::OPEN, false);
    if (o == nullptr) return nullptr;
    DatabaseRecovery r;
    r.tables = &o->directory;
    r.txn = &o->storage.txn;
    r.db = o->db;
    r.wide_ids = true;
    const DatabaseRecoveryResult result = db_storage_recover(&o->storage, r);
    EXPECT_EQ(result.status, 0) << err_current_number() << " " << err_current_state()->args;
    EXPECT_EQ(cat_open_catalog(o->db), 1);
    if (result.status != 0) {
      crash(std::move(o));
      return nullptr;
    }
    o->db->run_flags.fetch_and(~DBRUN_NO_FILE);
    return o;
  }
  // Runs a statement that must succeed.
  int64_t ok(const std::string& sql) {
    const int64_t id = run(sql);
    EXPECT_FALSE(err_pending()) << sql << ": error " << error_now() << " " << error_text();
    EXPECT_GT(id, 0) << sql;
    err_clear();
    return id;
  }
  // Runs a statement that must fail with `row`; the catalog is unchanged.
  void refused(OpenDb* o, const std::string& sql, uint32_t row) {
    const auto before = catalog_snapshot(o->db);
    const int64_t id = run(sql);
    EXPECT_TRUE(id <= 0) << sql;
    EXPECT_EQ(error_now(), row) << sql << ": " << error_text();
    err_clear();
    EXPECT_EQ(catalog_snapshot(o->db), before) << sql;
  }

  // Inserts rows (a, b) into a table of two integer columns and commits (a == kNull: NULL).
  static constexpr int32_t kNull = INT32_MIN;
  void fill(OpenDb* o, uint32_t table_id, const std::vector<std::pair<int32_t, int32_t>>& rows) {
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, table_id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr) << status;
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    {
      TableRowAccess c(&binding.ref, &o->a->undo, &o->a->txn);
      ASSERT_TRUE(c.usable());
      for (const auto& r : rows) {
        c.clear_values();
        if (r.first == kNull) {
          c.set_null(0);
        } else {
          ExprNode* a = c.new_value(0);
          a->type.descriptor->set_int(a, r.first);
        }
        ExprNode* b = c.new_value(1);
        b->type.descriptor->set_int(b, r.second);
        ASSERT_EQ(c.insert(), uint32_t{STAB_OK}) << err_current_number();
      }
    }
    t->release();
    ASSERT_TRUE(txn_commit(&o->a->txn));
  }

  // The index of a table by id, checked against the table's rows both ways.
  void check_index(uint32_t table_id, uint32_t index_id, LockMode mode = LK_MODE_SHARED, bool whole_keys = false) {
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, table_id, mode);
    ASSERT_NE(t, nullptr) << status;
    cat_table_ensure_indexes(t);
    IndexDef* index = nullptr;
    for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
      if (i->index_id == index_id && (i->flags & IDX_FOREIGN_KEY) == 0) index = i;
    }
    ASSERT_NE(index, nullptr);
    StoredTableBinding binding;
    ASSERT_TRUE(cat_bind_stored_table(t, &binding));
    uint32_t columns[BTREE_MAX_KEY_COLUMNS];
    bool descending[BTREE_MAX_KEY_COLUMNS];
    for (uint32_t k = 0; k < index->key_count; ++k) {
      columns[k] = index->keys[k].column->position;
      descending[k] = (index->keys[k].flags & IDX_KEY_ASCENDING) == 0;
    }
    IndexStorage s(t->storage, &binding.layout);
    ASSERT_TRUE(istore_describe(&s, t->storage->db->cache_number, t->storage->db->page_size, t->id(), index_id,
                                &binding.layout, columns, descending, index->key_count, 0, t->index_default));
    s.index.root = index->root_page;
    // Integer keys fit the default prefix whole: a search never reads a row to compare.
    if (whole_keys) {
      EXPECT_TRUE(s.index.whole_key) << "key width " << s.index.key_width;
    }
    s.index.unique = (index->flags & IDX_UNIQUE) != 0;
    s.index.index_flags = index->flags & (IDX_UNIQUE | IDX_DUPLICATES);
    TableCheckIndex list[] = {{&s.index, "ix", 0}};
    EXPECT_EQ(tchk_check_table(t->storage, &binding.layout, list, 1, TCHK_MODE_ROWS_AND_INDEXES, "t"), 0);
    EXPECT_FALSE(err_pending()) << err_current_number() << " " << error_text();
    err_clear();
    t->release();
  }
};

// Every column type, with defaults, checks, computed columns and nullability: the column
// rows read back hold what the statement says.
TEST_F(CreateTableTest, ColumnRowsHoldWhatTheStatementSays) {
  with_users([&](OpenDb* o) {
    const int64_t id = ok(
        "create table every_type ("
        " k integer primary key,"
        " d decimal,"
        " n numeric(10,3) not null,"
        " c char,"
        " v varchar(20) default 'x',"
        " i integer null default 5,"
        " u integer,"
        " b bigint check (b > 0),"
        " s smallint,"
        " ts timestamp default current timestamp,"
        " dt date,"
        " r real,"
        " f double,"
        " t tinyint,"
        " bn binary(8),"
        " lv long varchar,"
        " cc integer compute (i + 1),"
        " a integer default autoincrement)");
    ASSERT_GT(id, 0);
    Database* db = o->db;
    const int name = column_position(db, SYSTAB_COLUMNS, "column_name");
    const int deflt = column_position(db, SYSTAB_COLUMNS, "default");
    const int check = column_position(db, SYSTAB_COLUMNS, "check");
    const int kind = column_position(db, SYSTAB_COLUMNS, "column_type");
    struct Expected {
      const char* name;
      int type;
      int64_t width;
      int64_t scale;
      const char* nulls;
      const char* key;
      const char* default_text;  // null: none
      const char* check_text;    // null: none
      const char* kind;
    };
    const Expected expected[] = {
        {"k", TYPE_INT, 0, 0, "N", "Y", nullptr, nullptr, "R"},
        {"d", TYPE_DECIMAL, 30, 6, "N", "N", nullptr, nullptr, "R"},
        {"n", TYPE_DECIMAL, 10, 3, "N", "N", nullptr, nullptr, "R"},
        {"c", TYPE_FIXCHAR, 1, 0, "N", "N", nullptr, nullptr, "R"},
        {"v", TYPE_VARCHAR, 20, 0, "N", "N", "'x'", nullptr, "R"},
        {"i", TYPE_INT, 0, 0, "Y", "N", "5", nullptr, "R"},
        {"u", TYPE_INT, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"b", TYPE_BIGINT, 0, 0, "N", "N", nullptr, "b>0", "R"},
        {"s", TYPE_SMALLINT, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"ts", TYPE_TIMESTAMP, 0, 0, "N", "N", "current timestamp", nullptr, "R"},
        {"dt", TYPE_DATE, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"r", TYPE_REAL, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"f", TYPE_DOUBLE, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"t", TYPE_TINYINT, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"bn", TYPE_BINARY, 8, 0, "N", "N", nullptr, nullptr, "R"},
        {"lv", TYPE_LONG_VARCHAR, 0, 0, "N", "N", nullptr, nullptr, "R"},
        {"cc", TYPE_INT, 0, 0, "N", "N", "i+1", nullptr, "C"},
        {"a", TYPE_INT, 0, 0, "N", "N", "autoincrement", nullptr, "R"},
    };
    // Rows come in storage order, which a row placed in an earlier page's free space
    // changes: the column id says where each belongs.
    std::vector<RowCopy> rows = row_copies(db, SYSTAB_COLUMNS, id);
    std::sort(rows.begin(), rows.end(), [](const RowCopy& a, const RowCopy& b) { return a.number(1) < b.number(1); });
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
      const Expected& e = expected[i];
      const RowCopy& r = rows[i];
      // Named in each failure below (gtest traces are per thread; a task may move).
      const std::string where = e.name;
      EXPECT_EQ(r.number(1), int64_t(i + 1)) << "column ids in statement order" << " [" << where << "]";
      EXPECT_EQ(r.text(uint32_t(name)), e.name) << " [" << where << "]";
      EXPECT_EQ(r.number(3), e.type) << " [" << where << "]";
      if (e.width != 0) {
        EXPECT_EQ(r.number(5), e.width) << " [" << where << "]";
      }
      EXPECT_EQ(r.number(6), e.scale) << " [" << where << "]";
      EXPECT_EQ(r.text(4), e.nulls) << " [" << where << "]";
      EXPECT_EQ(r.text(2), e.key) << " [" << where << "]";
      if (e.default_text == nullptr) {
        EXPECT_TRUE(r.is_null(uint32_t(deflt))) << r.text(uint32_t(deflt)) << " [" << where << "]";
      } else {
        EXPECT_EQ(r.text(uint32_t(deflt)), e.default_text) << " [" << where << "]";
      }
      if (e.check_text == nullptr) {
        EXPECT_TRUE(r.is_null(uint32_t(check))) << r.text(uint32_t(check)) << " [" << where << "]";
      } else {
        EXPECT_EQ(r.text(uint32_t(check)), e.check_text) << " [" << where << "]";
      }
      EXPECT_EQ(r.text(uint32_t(kind)), e.kind) << " [" << where << "]";
    }
    // The loaded definition agrees: key, nullability, computed column, default kinds.
    TableDef* t = table_named("every_type");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id(), uint32_t(id));
    EXPECT_EQ(t->column_count, std::size(expected));
    ColumnDef* k = cat_table_column_by_name(t, "k");
    ColumnDef* cc = cat_table_column_by_name(t, "cc");
    ColumnDef* u = cat_table_column_by_name(t, "u");
    ASSERT_TRUE(k != nullptr && cc != nullptr && u != nullptr);
    EXPECT_NE(k->flags & COL_KEY, 0u);
    EXPECT_FALSE(k->accepts_null());
    EXPECT_FALSE(u->accepts_null()) << "a column gives no nullability: the dialect's default, NOT NULL";
    EXPECT_TRUE(cat_table_column_by_name(t, "i")->accepts_null());
    EXPECT_NE(cc->flags & COL_COMPUTED, 0u);
    EXPECT_NE(cat_table_primary_index(t), nullptr);
    t->release();
    // The table row: the name, the creator, the base-table kind.
    const std::vector<RowCopy> table_rows = row_copies(db, SYSTAB_TABLES, id);
    ASSERT_EQ(table_rows.size(), 1u);
    EXPECT_EQ(table_rows[0].text(uint32_t(column_position(db, SYSTAB_TABLES, "table_name"))), "every_type");
    EXPECT_EQ(table_rows[0].number(uint32_t(column_position(db, SYSTAB_TABLES, "creator"))), 0);
    EXPECT_EQ(table_rows[0].text(uint32_t(column_position(db, SYSTAB_TABLES, "table_type"))), CAT_TYPE_TEXT_BASE);
  });
}

// UNIQUE constraints become indexes whose key rows list the columns in table order,
// whatever order the constraint named them in; PRIMARY KEY columns carry the key letter.
TEST_F(CreateTableTest, ConstraintKeysComeInTableOrder) {
  with_users([&](OpenDb* o) {
    struct Case {
      const char* sql;
      const char* table;
      std::vector<std::string> index_names;               // in creation order
      std::vector<std::vector<int64_t>> key_columns;       // per index
      std::vector<std::string> key_letters;                // per column, in column order
    };
    const Case cases[] = {
        {"create table u1 (a int, b int, c int, unique (c, a))", "u1", {"u1 (c,a)"}, {{1, 3}}, {"N", "N", "N"}},
        {"create table u2 (a int, b int, c int, primary key (c, a), unique (b))", "u2", {"u2 (b)"}, {{2}},
         {"Y", "N", "Y"}},
        {"create table u3 (a int unique, b int, c int, unique (c, b, a))", "u3", {"u3 (c,b,a)", "u3 (a)"},
         {{1, 2, 3}, {1}}, {"N", "N", "N"}},
        {"create table u4 (a int not null, b varchar(5), unique (b), unique (a, b))", "u4", {"u4 (b)", "u4 (a,b)"},
         {{2}, {1, 2}}, {"N", "N"}},
    };
    for (const Case& k : cases) {
      // Named in each failure below (gtest traces are per thread; a task may move).
      const std::string where = k.sql;
      const int64_t id = ok(k.sql);
      ASSERT_GT(id, 0) << " [" << where << "]";
      const std::vector<RowCopy> indexes = row_copies(o->db, SYSTAB_INDEXES, id);
      ASSERT_EQ(indexes.size(), k.index_names.size()) << " [" << where << "]";
      for (size_t i = 0; i < indexes.size(); ++i) {
        EXPECT_EQ(indexes[i].text(6), k.index_names[i]) << " [" << where << "]";
        EXPECT_EQ(indexes[i].text(4), "U") << " [" << where << "]";
        EXPECT_EQ(indexes[i].number(5), 0) << "creator" << " [" << where << "]";
        const std::vector<RowCopy> keys = row_copies(o->db, SYSTAB_INDEX_COLUMNS, id);
        std::vector<int64_t> got;
        for (const RowCopy& r : keys) {
          if (r.number(1) != indexes[i].number(1)) continue;
          EXPECT_EQ(r.number(2), int64_t(got.size())) << "sequence" << " [" << where << "]";
          EXPECT_EQ(r.text(4), "A") << " [" << where << "]";
          got.push_back(r.number(3));
        }
        EXPECT_EQ(got, k.key_columns[i]) << " [" << where << "]";
      }
      const std::vector<RowCopy> columns = row_copies(o->db, SYSTAB_COLUMNS, id);
      ASSERT_EQ(columns.size(), k.key_letters.size()) << " [" << where << "]";
      for (size_t c = 0; c < columns.size(); ++c) EXPECT_EQ(columns[c].text(2), k.key_letters[c]) << c;
      // The loaded definition has the indexes as unique constraints.
      TableDef* t = table_named(k.table);
      ASSERT_NE(t, nullptr) << " [" << where << "]";
      cat_table_ensure_indexes(t);
      size_t unique = 0;
      for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
        if (i->index_id != 0 && (i->flags & IDX_UNIQUE_CONSTRAINT) != 0) ++unique;
      }
      EXPECT_EQ(unique, k.index_names.size()) << " [" << where << "]";
      t->release();
    }
  });
}

// CREATE [UNIQUE] INDEX on an empty table and on a filled one: rows written as the
// statement says, the tree holding exactly the table's rows; duplicates refuse a unique index.
TEST_F(CreateTableTest, IndexesOnEmptyAndFilledTables) {
  with_users([&](OpenDb* o) {
    const int64_t empty = ok("create table e (a int, b int)");
    const int64_t filled = ok("create table f (a int, b int)");
    ASSERT_GT(filled, 0);
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int32_t i = 0; i < 3000; ++i) rows.emplace_back(i, (i * 7919) % 101);
    fill(o, uint32_t(filled), rows);
    struct Case {
      const char* sql;
      int64_t table;
      const char* letter;
      std::vector<std::pair<int64_t, std::string>> keys;  // column id, order letter
    };
    const Case cases[] = {
        {"create index e_b on e (b)", empty, "N", {{2, "A"}}},
        {"create unique index e_ab on e (b desc, a)", empty, "Y", {{2, "D"}, {1, "A"}}},
        {"create index f_b on f (b desc)", filled, "N", {{2, "D"}}},
        {"create unique index f_a on f (a)", filled, "Y", {{1, "A"}}},
        {"create index f_ba on f (b, a)", filled, "N", {{2, "A"}, {1, "A"}}},
        {"create index f_bda on f (b desc, a)", filled, "N", {{2, "D"}, {1, "A"}}},
        {"create index f_bad on f (b, a desc)", filled, "N", {{2, "A"}, {1, "D"}}},
    };
    for (const Case& k : cases) {
      // Named in each failure below (gtest traces are per thread; a task may move).
      const std::string where = k.sql;
      const int64_t index_id = ok(k.sql);
      ASSERT_GT(index_id, 0) << " [" << where << "]";
      const std::vector<RowCopy> indexes = row_copies(o->db, SYSTAB_INDEXES, k.table);
      const RowCopy* row = nullptr;
      for (const RowCopy& r : indexes) {
        if (r.number(1) == index_id) row = &r;
      }
      ASSERT_NE(row, nullptr) << " [" << where << "]";
      EXPECT_EQ(row->text(4), k.letter) << " [" << where << "]";
      EXPECT_NE(row->number(2), 0) << "root page" << " [" << where << "]";
      std::vector<std::pair<int64_t, std::string>> keys;
      for (const RowCopy& r : row_copies(o->db, SYSTAB_INDEX_COLUMNS, k.table)) {
        if (r.number(1) == index_id) keys.emplace_back(r.number(3), r.text(4));
      }
      EXPECT_EQ(keys, k.keys) << " [" << where << "]";
      // New indexes take the database's default option word (the key-prefix limit).
      EXPECT_EQ(row->number(10), IDX_USER_DEFAULT_OPTION_WORD) << " [" << where << "]";
      check_index(uint32_t(k.table), uint32_t(index_id), LK_MODE_SHARED, true);
    }
    // A unique index over a column that accepts NULL keeps every row with a NULL key; equal
    // keys refuse it.
    const int64_t g = ok("create table g (a int null, b int)");
    fill(o, uint32_t(g), {{kNull, 1}, {5, 2}, {kNull, 3}, {7, 4}, {kNull, 5}});
    const int64_t g_a = ok("create unique index g_a on g (a)");
    check_index(uint32_t(g), uint32_t(g_a));
    // (A table's binding keeps its indexes in step, so the duplicate goes into a table
    // without the unique index.)
    const int64_t h = ok("create table h (a int null, b int)");
    fill(o, uint32_t(h), {{kNull, 1}, {5, 2}, {5, 6}});
    refused(o, "create unique index h_a on h (a)", 364);
    // Duplicate keys refuse a unique index, and the catalog stays as it was; the pages the
    // refused build made go back (twenty refusals leave the file within one growth step).
    DatabaseFile* file = db_file_of_page(store_test::DB, 0);
    ASSERT_NE(file, nullptr);
    const uint32_t pages = file->page_count();
    for (int i = 0; i < 20; ++i) refused(o, "create unique index f_b_unique on f (b)", 364);
    EXPECT_LE(file->page_count(), pages + DBF_GROUP_PAGES) << "before " << pages;
  });
}

// A statement failing at any step leaves the catalog as it was and no definition behind:
// refused before anything is written, at the table row, at a column, at a constraint.
TEST_F(CreateTableTest, AFailureAtAnyStepLeavesTheCatalogAsBefore) {
  with_users([&](OpenDb* o) {
    ok("create table taken (a int, b int)");
    const std::string long_default(140, '7');
    struct Case {
      const char* what;
      std::string sql;
      uint32_t row;
      const char* table;  // the name that must not be defined afterwards (null: none)
    };
    const Case cases[] = {
        {"a foreign key", "create table fk (a int references taken (a))", ERR_NOT_SUPPORTED, "fk"},
        // Checks that parse but do not translate over the table's columns: refused once the
        // columns exist, the table undone.
        {"a check with a sub-query", "create table chk1 (a int, b int, check (a in (select 1)))",
         ERR_NO_MATCHING_OPERATOR, "chk1"},
        {"a check reading a variable", "create table chk2 (a int, check (a < @v))", ERR_COLUMN_NOT_FOUND, "chk2"},
        {"a check with an aggregate", "create table chk3 (a int, check (count(a) > 1))", ERR_AGGREGATE_MISPLACED,
         "chk3"},
        {"a column check with an aggregate", "create table chk4 (a int check (max(a) > 1))", ERR_AGGREGATE_MISPLACED,
         "chk4"},
        {"a remote location", "create table rt (a int) at 'server;db;owner;t'", ERR_SYNTAX, "rt"},
        {"a taken name", "create table taken (x int)", ERR_VARIABLE_DECLARED, nullptr},
        {"a refused column", "create table refused_col (a int, b numeric(9) default " + long_default + ")",
         ERR_NOT_SUPPORTED, "refused_col"},
        {"a second constraint of one name", "create table twice (a int, b int, unique (a), unique (a))",
         ERR_VARIABLE_DECLARED, "twice"},
        {"an index on a missing column", "create index ix_missing on taken (nope)", ERR_COLUMN_NOT_FOUND, nullptr},
    };
    for (const Case& k : cases) {
      // Named in each failure below (gtest traces are per thread; a task may move).
      const std::string where = k.what;
      refused(o, k.sql, k.row);
      if (k.table != nullptr) {
        TableDef* t = table_named(k.table);
        EXPECT_EQ(t, nullptr) << " [" << where << "]";
        if (t != nullptr) t->release();
      }
    }
    // Types and columns the database's format lacks: a tiny integer before format 20 (318),
    // a computed column before format 37 (169); refused at their column, the table undone.
    const uint16_t format = o->dict()->format_version;
    o->dict()->format_version = 19;
    refused(o, "create table old_tiny (a int, t tinyint)", ERR_NEEDS_NEWER_FORMAT);
    o->dict()->format_version = 36;
    refused(o, "create table old_computed (a int, c int compute (a * 2))", ERR_GENERATED_COLUMN_FORMAT);
    o->dict()->format_version = format;
    // An index name the table has already.
    ok("create index ix_a on taken (a)");
    refused(o, "create index ix_a on taken (b)", ERR_VARIABLE_DECLARED);
    // A user without RESOURCE authority.
    std::vector<const char*> names{"carol"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    ASSERT_FALSE(err_pending());
    const int64_t carol = user_id_of(o->db, "carol");
    ASSERT_GT(carol, 0);
    as(uint32_t(carol));
    refused(o, "create table carols (a int)", ERR_MESSAGE);
    as(USER_ID_SYSTEM);
    // After all of it the database still makes tables.
    ok("create table after_failures (a int primary key)");
  });
}

// A declared temporary table lives in the connection's list only: no catalog row; its
// columns, key and indexes are in memory, and a name is taken once per connection.
TEST_F(CreateTableTest, DeclaredTemporaryTables) {
  with_users([&](OpenDb* o) {
    const auto before = catalog_snapshot(o->db);
    const int64_t id = ok("declare local temporary table tmp (k int primary key, v varchar(10) not null, w int null)");
    ASSERT_GT(id, 0);
    EXPECT_EQ(catalog_snapshot(o->db), before) << "a declared temporary table writes no catalog row";
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, uint32_t(id), LK_MODE_NONE);
    ASSERT_NE(t, nullptr) << status;
    EXPECT_TRUE(t->has_flag(TDEF_SUPPLIED_TEMP));
    EXPECT_EQ(t->column_count, 3u);
    ColumnDef* k = cat_table_column_by_name(t, "k");
    ColumnDef* v = cat_table_column_by_name(t, "v");
    ColumnDef* w = cat_table_column_by_name(t, "w");
    ASSERT_TRUE(k != nullptr && v != nullptr && w != nullptr);
    EXPECT_NE(k->flags & COL_KEY, 0u);
    EXPECT_FALSE(v->accepts_null());
    EXPECT_TRUE(w->accepts_null());
    EXPECT_NE(cat_table_primary_index(t), nullptr);
    t->release();
    // The same name again on this connection is refused.
    Parsed again = parse_sql("declare local temporary table tmp (a int)");
    ASSERT_NE(again.statement, nullptr);
    EXPECT_EQ(ddl_create_table(again.statement, false), -1);
    EXPECT_EQ(error_now(), uint32_t{ERR_VARIABLE_DECLARED});
    err_clear();
  });
}

// A CREATE TABLE that fails after its table row gives back the pages it took (first page,
// primary key root, constraint index roots): a hundred failing statements leave the file's
// size where one successful statement's growth would put it.
TEST_F(CreateTableTest, FailingCreateTablesGiveTheirPagesBack) {
  with_users([&](OpenDb*) {
    ok("create table warm (a int primary key, b int, unique (b))");
    DatabaseFile* file = db_file_of_page(store_test::DB, 0);
    ASSERT_NE(file, nullptr);
    const uint32_t before = file->page_count();
    for (int i = 0; i < 100; ++i) {
      const std::string sql =
          "create table failing" + std::to_string(i) + " (a int primary key, b int, c int, unique (b), unique (b))";
      const int64_t id = run(sql);
      ASSERT_EQ(id, -1);
      ASSERT_EQ(error_now(), uint32_t{ERR_VARIABLE_DECLARED}) << error_text();
      err_clear();
    }
    // Each failing statement took 3 pages: kept, they would be 300. The file grows a group
    // of pages at a time, and the pages the statements take in turn may straddle a group's
    // end: two groups at the most (the same with 400 statements).
    EXPECT_LE(file->page_count(), before + 2 * DBF_GROUP_PAGES) << "before " << before;
    ok("create table after (a int primary key, b int, unique (b))");
  });
}

// Committed tables and indexes survive a crash with their rows and entries; a CREATE TABLE
// whose bracket had not ended when the server died is gone after recovery.
// A write or sync refused while a definition runs: the database stops (the failure is
// fatal, the statement is not acknowledged), and after the crash and recovery the catalog
// is as before the statement, or, when the refused operation came after the commit was
// durable, holds the whole new definition: never a part of it. Each step of the
// statement's file work is refused in turn (skip n: the n+1-th write or sync fails);
// the first of them always leaves the catalog as before.
TEST_F(CreateTableTest, ARefusedWriteOrSyncStopsTheDatabaseAndRecoveryLeavesNoHalfDefinition) {
#if defined(__SANITIZE_ADDRESS__)
  // The stopped database is abandoned as the stopping server's process ends: the definition
  // the stop unwound keeps its memory, which the leak checker would report at exit.
  GTEST_SKIP() << "a stopped database's memory is given back by the process's end only";
#endif
  struct Case {
    const char* statement;
    const char* made;  // the table it makes, or null for an index
    FileFaultOp op;
    uint32_t skip;
  };
  const char* const kTable = "create table made (x int primary key, y varchar(9), unique (y))";
  const char* const kIndex = "create index kept_a on kept (a desc)";
  const Case cases[] = {
      {kTable, "made", FileFaultOp::WRITE, 0}, {kTable, "made", FileFaultOp::WRITE, 1},
      {kTable, "made", FileFaultOp::WRITE, 3}, {kTable, "made", FileFaultOp::SYNC, 0},
      {kTable, "made", FileFaultOp::SYNC, 1},  {kTable, "made", FileFaultOp::SYNC, 2},
      {kIndex, nullptr, FileFaultOp::WRITE, 0}, {kIndex, nullptr, FileFaultOp::WRITE, 2},
      {kIndex, nullptr, FileFaultOp::SYNC, 0},  {kIndex, nullptr, FileFaultOp::SYNC, 1},
  };
  for (const Case& c : cases) {
    const std::string trace = std::string(c.statement) + (c.op == FileFaultOp::WRITE ? " write " : " sync ") +
                              std::to_string(c.skip);
    write_new_file(0);
    test_file_track_unsynced(true);
    start_cache(512);
    std::map<uint32_t, std::vector<std::string>> before;
    int64_t kept = 0;
    int stopped = 0;
    uint32_t fired = 0;
    bool acknowledged = false;
    store_test::in_task([&] {
      auto o = open(CatalogOpen::CREATE);
      ASSERT_NE(o, nullptr);
      ready(o.get());
      kept = ok("create table kept (a int, b int, unique (b))");
      ASSERT_GT(kept, 0);
      std::vector<std::pair<int32_t, int32_t>> rows;
      for (int32_t i = 0; i < 300; ++i) rows.emplace_back(i % 29, i);
      fill(o.get(), uint32_t(kept), rows);
      ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
      before = user_catalog_snapshot(o->db);
      test_file_fail_op(c.op, EIO, c.skip, -1);
      TaskContext* task = thr_current_task();
      void* outer = task->recovery_frame;
      int marker = 0;
      task->recovery_frame = &marker;
      stopped = fatal_run_in_recovery_frame([&] { acknowledged = run(c.statement) > 0 && !err_pending(); });
      task->recovery_frame = outer;
      fired = test_file_faults_fired();
      test_file_faults_reset();
      test_file_track_unsynced(true);
      err_clear();
      finish(o.get());
      crash(std::move(o));
    });
    g_server_state = ERR_SUCCESS;
    stop_cache();
    cache_test::crash_disk();
    test_file_track_unsynced(false);
    // The refused operation stops the database: nothing is acknowledged.
    EXPECT_EQ(fired, 1u) << trace;
    EXPECT_NE(stopped, 0) << trace;
    EXPECT_FALSE(acknowledged) << trace;
    start_cache(512);
    store_test::in_task([&] {
      auto o = open_recovered();
      ASSERT_NE(o, nullptr) << trace;
      const auto after = user_catalog_snapshot(o->db);
      if (c.skip == 0) {
        EXPECT_EQ(after, before) << trace;
      } else if (after != before) {
        // The commit reached the log before the refusal: the whole definition is there.
        EXPECT_GT(after.size(), before.size()) << trace;
      }
      if (c.made != nullptr && after == before) {
        TableDef* gone = table_named(c.made);
        EXPECT_EQ(gone, nullptr) << trace;
        if (gone != nullptr) gone->release();
      }
      close(std::move(o));
    });
    stop_cache();
  }
}

TEST_F(CreateTableTest, CommittedDefinitionsSurviveACrashAndUnfinishedOnesDoNot) {
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(512);
  std::map<uint32_t, std::vector<std::string>> committed;
  int64_t kept = 0;
  int64_t kept_index = 0;
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    ready(o.get());
    kept = ok("create table kept (a int, b int, unique (b))");
    ASSERT_GT(kept, 0);
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (int32_t i = 0; i < 500; ++i) rows.emplace_back(i % 37, i);
    fill(o.get(), uint32_t(kept), rows);
    kept_index = ok("create index kept_a on kept (a desc)");
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    committed = user_catalog_snapshot(o->db);
    // A definition whose bracket is still open when the server dies.
    ASSERT_TRUE(stmt_begin_definition());
    Parsed lost = parse_sql("create table lost (x int primary key, y varchar(9))");
    ASSERT_NE(lost.statement, nullptr);
    ASSERT_GT(ddl_create_table(lost.statement, false, false), 0) << error_text();
    TableDef* lost_table = table_named("lost");
    ASSERT_NE(lost_table, nullptr);
    lost_table->release();
    // Another connection's commit makes the log records durable.
    o->use(o->b.get());
    ASSERT_EQ(objval_write_int(o->db, "marker", 1, 1, 7), 1);
    ASSERT_TRUE(txn_commit(&o->b->txn));
    finish(o.get());
    crash(std::move(o));
  });
  stop_cache();
  cache_test::crash_disk();
  test_file_track_unsynced(false);
  start_cache(512);
  store_test::in_task([&] {
    auto o = open_recovered();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(user_catalog_snapshot(o->db), committed);
    TableDef* gone = table_named("lost");
    EXPECT_EQ(gone, nullptr);
    if (gone != nullptr) gone->release();
    // The index built before the crash holds exactly the table's rows.
    check_index(uint32_t(kept), uint32_t(kept_index), LK_MODE_NONE);
    close(std::move(o));
  });
  stop_cache();
}

// CREATE INDEX on a declared temporary table: an index of the connection's table, in memory.
TEST_F(CreateTableTest, IndexOnADeclaredTemporaryTable) {
  with_users([&](OpenDb* o) {
    const int64_t id = ok("declare local temporary table scratch (a int, b int)");
    ASSERT_GT(id, 0);
    const auto before = catalog_snapshot(o->db);
    const int64_t index_id = ok("create unique index scratch_b on scratch (b desc)");
    ASSERT_GT(index_id, 0);
    EXPECT_EQ(catalog_snapshot(o->db), before);
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, uint32_t(id), LK_MODE_NONE);
    ASSERT_NE(t, nullptr);
    IndexDef* index = nullptr;
    for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
      if (i->index_id == uint32_t(index_id)) index = i;
    }
    ASSERT_NE(index, nullptr);
    EXPECT_NE(index->flags & IDX_UNIQUE, 0u);
    ASSERT_EQ(index->key_count, 1u);
    EXPECT_EQ(index->keys[0].column_number, 2u);
    EXPECT_EQ(index->keys[0].flags & IDX_KEY_ASCENDING, 0u);
    t->release();
    refused(o, "create index scratch_b on scratch (a)", ERR_VARIABLE_DECLARED);
  });
}

// Who may create a table for whom: a user for itself (with RESOURCE), a DBA for another
// user, never a user for another (message 8301), and only user 0 for the built-in owners.
TEST_F(CreateTableTest, OwnersOfNewTables) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"dana", "erin"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    GrantStatement resource = users_statement(AUTH_RESOURCE, names);
    stmt_grant(resource);
    ASSERT_FALSE(err_pending()) << error_text();
    const int64_t dana = user_id_of(o->db, "dana");
    const int64_t erin = user_id_of(o->db, "erin");
    as(uint32_t(dana));
    const int64_t own = ok("create table own_table (a int)");
    EXPECT_EQ(row_copies(o->db, SYSTAB_TABLES, own)[0].number(6), dana);
    refused(o, "create table erin.for_erin (a int)", ERR_MESSAGE);
    refused(o, "create table sys.for_sys (a int)", ERR_MESSAGE);
    as(USER_ID_SYSTEM);
    const int64_t given = ok("create table erin.given (a int)");
    EXPECT_EQ(row_copies(o->db, SYSTAB_TABLES, given)[0].number(6), erin);
    TableDef* t = table_named("given", uint32_t(erin));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->owner, uint32_t(erin));
    t->release();
  });
}

// The columns of a table made from a query's result columns: named by the select list,
// else by the description, else the default name and count; an explicit list of names of
// another length drops the table with 430.
TEST_F(CreateTableTest, ResultColumnsOfATableMadeFromAQuery) {
  with_users([&](OpenDb*) {
    const DdlResultColumn columns[] = {
        {nullptr, nullptr, TYPE_INT, 0, 0, false},
        {"total", "sum", TYPE_DECIMAL, 12, 2, true},
        {nullptr, nullptr, TYPE_VARCHAR, 0, 0, true},
        {nullptr, "described", TYPE_BIGINT, 0, 0, false},
    };
    struct Case {
      const char* table;
      std::vector<const char*> names;  // empty: none given
      uint32_t row;
      std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"q1", {}, ERR_SUCCESS, {"expression", "total", "expression1", "described"}},
        {"q2", {"w", "x", "y", "z"}, ERR_SUCCESS, {"w", "x", "y", "z"}},
        {"q3", {"w", "x"}, ERR_VIEW_DEFINITION, {}},
    };
    for (const Case& k : cases) {
      // Named in each failure below (gtest traces are per thread; a task may move).
      const std::string where = k.table;
      CatalogRow row;
      row.set_number(1, 15);
      ASSERT_EQ(ddl_write_table_row(nullptr, &row, nullptr, k.table, DDL_TABLE_TEMPORARY, false, 1), 1)
          << error_text();
      const uint32_t id = uint32_t(row.number(0));
      const bool done = ddl_add_result_columns(nullptr, row, k.names.empty() ? nullptr : k.names.data(),
                                               k.names.size(), columns, std::size(columns));
      EXPECT_EQ(done, k.row == ERR_SUCCESS) << " [" << where << "]";
      EXPECT_EQ(error_now(), k.row) << " [" << where << "]";
      err_clear();
      uint32_t status = 0;
      TableDef* t = cat_get_table_status(&status, id, LK_MODE_NONE);
      err_clear();
      if (k.row != ERR_SUCCESS) {
        EXPECT_EQ(t, nullptr) << "the table is dropped" << " [" << where << "]";
        if (t != nullptr) t->release();
        continue;
      }
      ASSERT_NE(t, nullptr) << " [" << where << "]";
      std::vector<std::string> names;
      for (ColumnDef* c = t->columns; c != nullptr; c = c->next) names.emplace_back(c->name_text());
      EXPECT_EQ(names, k.expected) << " [" << where << "]";
      ColumnDef* v = t->columns->next->next;
      EXPECT_EQ(v->width(), 1u) << "a string type without a width gets 1" << " [" << where << "]";
      EXPECT_TRUE(v->accepts_null()) << " [" << where << "]";
      EXPECT_FALSE(t->columns->accepts_null()) << " [" << where << "]";
      t->release();
    }
  });
}

// Constraint index names: the table name, the head, the columns within their room, cut to
// 127 characters whatever the lengths.
TEST(ConstraintIndexName, BoundedByTheRoomLeft) {
  struct Case {
    std::string table;
    std::vector<std::string> columns;
    std::string expected;
  };
  const std::string t126(126, 't');
  const std::string t120(120, 't');
  const std::string c60(60, 'c');
  const Case cases[] = {
      {"t", {"a"}, "t (a)"},
      {"t", {"c", "a", "b"}, "t (c,a,b)"},
      {"orders", {c60, c60, "z"}, "orders (" + c60 + "," + std::string(51, 'c') + ","},
      {t120, {"a", "b"}, t120 + " ("},
      {t126, {"a"}, t126 + " "},
      {std::string(200, 'x'), {"a"}, std::string(127, 'x')},
  };
  for (const Case& k : cases) {
    std::vector<const char*> names;
    for (const std::string& c : k.columns) names.push_back(c.c_str());
    char out[DDL_INDEX_NAME_SIZE];
    std::memset(out, '#', sizeof out);
    ddl_constraint_index_name(names.data(), names.size(), k.table.c_str(), out);
    EXPECT_EQ(std::string(out), k.expected) << k.table.size();
    EXPECT_LE(std::strlen(out), DDL_INDEX_NAME_SIZE - 1);
  }
}

// Result-column names (the default name, then the default name and a count) and the
// generated CREATE text: names holding quotes, semicolons or keywords come back from the
// SQL parser as the same single column names, and the text is one statement.
TEST(CreateFromQueryText, NamesAreQuotedSoTheyCannotChangeTheStatement) {
  DdlResultColumn columns[] = {
      {nullptr, nullptr, TYPE_INT, 0, 0, false},
      {"a\"b", nullptr, TYPE_VARCHAR, 12, 0, true},
      {nullptr, nullptr, TYPE_DECIMAL, 10, 2, true},
      {nullptr, "x); drop table t; --", TYPE_INT, 0, 0, true},
      {"", "", TYPE_FIXCHAR, 0, 0, false},
  };
  const std::vector<std::string> names = ddl_result_column_names(columns, std::size(columns));
  const std::vector<std::string> expected_names{"expression", "a\"b", "expression1", "x); drop table t; --",
                                                "expression2"};
  EXPECT_EQ(names, expected_names);
  const std::string text = ddl_create_statement_text("o\"wn", "t;x", columns, std::size(columns));
  Parsed p = parse_sql(text, POPT_QUOTED_IDENTIFIERS);
  ASSERT_EQ(p.row, uint32_t{ERR_SUCCESS}) << text << ": " << p.message;
  ASSERT_NE(p.statement, nullptr);
  EXPECT_EQ(p.statement->next, nullptr) << "one statement: " << text;
  ASSERT_EQ(p.statement->kind, STMT_CREATE_TABLE) << text;
  const auto* def = static_cast<const TableDefinition*>(p.statement->detail);
  EXPECT_STREQ(def->table->table, "t;x");
  EXPECT_STREQ(def->table->owner, "o\"wn");
  std::vector<std::string> parsed;
  std::vector<uint32_t> flags;
  for (const ListCell* c = def->columns; c != nullptr; c = c->next) {
    const auto* column = static_cast<const ColumnItem*>(c->element);
    parsed.emplace_back(column->name);
    flags.push_back(column->flags & (COLUMN_NULL | COLUMN_NOT_NULL));
  }
  EXPECT_EQ(parsed, expected_names) << text;
  const std::vector<uint32_t> nulls{COLUMN_NOT_NULL, COLUMN_NULL, COLUMN_NULL, COLUMN_NULL, COLUMN_NOT_NULL};
  EXPECT_EQ(flags, nulls) << text;
}

}  // namespace
