// Indexes whose layout takes the bit-trie form, read through SQL: in a database whose
// format offers the form, an index over a long key (a VARCHAR column) gets the bit-trie
// storage and is scanned through the bit-trie access method, while a short key (an INT)
// keeps the B-tree form. Equalities, ranges both ways, open-ended ranges, ORDER BY in both
// directions and a two-column key give the rows SQLite gives for the same table, before
// and after rows are added to the built index; a unique bit-trie index refuses a repeated
// key; the index survives a reopen in the same form.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "access/index_access.h"
#include "access/index_layout.h"
#include "access/index_storage.h"
#include "access/trie_access.h"
#include "cache/cache_test_support.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

namespace sqlrun_bit_trie_index_test {

using sqlrun::Cell;
using sqlrun::ColumnType;
using sqlrun::Row;
using sqlrun::RunError;
using sqlrun::Runner;
using sqlrun::SqliteOracle;

// The storage form of the index `index` of table `table`: 1 bit-trie, 0 B-tree, -1 no
// such index with storage.
int form_of(const char* table, const char* index) {
  const uint32_t owners[] = {1, NAMECACHE_NONE};
  uint32_t status = 0;
  TableDef* t = cat_find_table_by_name(owners, table, &status);
  if (t == nullptr) return -1;
  int form = -1;
  for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
    if (i->storage == nullptr || i->storage->index.name == nullptr) continue;
    if (std::string(i->storage->index.name) == index) form = i->storage->index.trie != nullptr ? 1 : 0;
  }
  t->release();
  return form;
}

// Whether a scan of the index is made as the bit-trie access method.
bool scans_as_trie(const char* table, const char* index) {
  const uint32_t owners[] = {1, NAMECACHE_NONE};
  uint32_t status = 0;
  TableDef* t = cat_find_table_by_name(owners, table, &status);
  if (t == nullptr) return false;
  bool trie = false;
  for (IndexDef* i = t->indexes; i != nullptr; i = i->next) {
    if (i->storage == nullptr || i->storage->index.name == nullptr || std::string(i->storage->index.name) != index)
      continue;
    AccessMethod* m = istore_create_scan(&i->storage->index);
    trie = dynamic_cast<TrieAccess*>(m) != nullptr;
    delete m;
  }
  t->release();
  return trie;
}

void offer_the_form() { db_dictionary(thr_current_task()->database)->capabilities |= IDX_FORMAT_TRIE_AVAILABLE; }

// No file format records the offer yet: a reopened database offers it from its open on,
// before the open loads its tables (the hook the start calls around the open), so the
// definitions read back take the form their indexes were built in.
class OfferAtOpen final : public DatabaseLifeHooks {
 public:
  Connection* create_internal_connection(Database* db) override {
    db_dictionary(db)->capabilities |= IDX_FORMAT_TRIE_AVAILABLE;
    return nullptr;
  }
};

// Names from a few shared prefixes (keys whose bits part late, and keys that are prefixes
// of others), some NULL.
Cell name_cell(std::mt19937* rng) {
  static const char* prefixes[] = {"alpha", "alphabet", "alpine", "beta", "betamax", "gamma", "zeta"};
  if ((*rng)() % 11 == 0) return Cell::null_cell();
  std::string s = prefixes[(*rng)() % 7];
  const uint32_t tail = (*rng)() % 4;
  for (uint32_t i = 0; i < tail; ++i) s += char('a' + (*rng)() % 3);
  return Cell::of(s);
}

std::string sql_of(const Cell& c) {
  if (c.null) return "NULL";
  if (c.is_text) return "'" + c.text + "'";
  return std::to_string(c.number);
}

void add_rows(Runner* runner, SqliteOracle* oracle, int64_t from, int64_t to, std::mt19937* rng) {
  RunError e;
  std::vector<Row> rows;
  for (int64_t k = from; k < to; ++k) {
    const Cell name = name_cell(rng);
    const Cell grp = Cell::of(int64_t((*rng)() % 20));
    rows.push_back({Cell::of(k), name, grp});
    oracle->exec("insert into t values (" + std::to_string(k) + ", " + sql_of(name) + ", " + sql_of(grp) + ")");
  }
  ASSERT_TRUE(runner->load_rows("t", rows, &e)) << e.text();
  ASSERT_TRUE(runner->commit(&e)) << e.text();
}

struct Query {
  const char* sql;
  const char* index;  // the index the plan reads through (null: any plan)
};

void expect_same_rows(Runner* runner, SqliteOracle* oracle, const std::string& phase) {
  static constexpr Query kQueries[] = {
      {"select k, name from t where name = 'alphabet' order by k", nullptr},
      {"select k, name from t where name = 'alpha' order by k", nullptr},
      {"select k from t where name = 'alph' order by k", nullptr},
      {"select k, name from t where name >= 'alpha' and name < 'alpine' order by name, k", nullptr},
      {"select k, name from t where name > 'beta' and name <= 'gamma' order by name, k", nullptr},
      {"select k, name from t where name > 'betamax' order by name, k", nullptr},
      {"select k, name from t where name < 'alphabet' order by name, k", nullptr},
      {"select name, k from t where name >= 'beta' order by name desc, k", nullptr},
      {"select count(*) from t where name between 'alpha' and 'alphb'", nullptr},
      {"select k, grp from t where name = 'gamma' and grp = 3 order by k", nullptr},
      {"select k, grp from t where name = 'zetab' and grp >= 10 order by k", nullptr},
      {"select min(name), max(name) from t", nullptr},
      {"select k from t where name is null order by k", nullptr},
  };
  for (const Query& q : kQueries) {
    RunError e;
    std::vector<Row> got;
    std::string plan;
    ASSERT_TRUE(runner->run_sql_plan(q.sql, &got, &plan, &e)) << phase << ": " << q.sql << ": " << e.text();
    EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(oracle->query(q.sql)))
        << phase << ": " << q.sql << "\nplan: " << plan;
  }
}

TEST(SqlRunnerBitTrieIndex, LongKeysTakeTheBitTrieFormAndItsScansGiveSqlitesRows) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("trie.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    offer_the_form();
    SqliteOracle oracle;
    ASSERT_TRUE(runner->create_table("t", {{"k", ColumnType::INT, 0, false, true},
                                           {"name", ColumnType::VARCHAR, 40, true, false},
                                           {"grp", ColumnType::INT, 0, true, false}},
                                     &e))
        << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    oracle.exec("create table t (k integer primary key, name varchar(40), grp integer)");
    std::mt19937 rng(48);
    add_rows(runner.get(), &oracle, 1, 2501, &rng);
    ASSERT_TRUE(runner->create_index("t_name", "t", {"name"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->create_index("t_name_grp", "t", {"name", "grp"}, false, &e, {true, false})) << e.text();
    ASSERT_TRUE(runner->create_index("t_grp", "t", {"grp"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();

    EXPECT_EQ(form_of("t", "t_name"), 1);
    EXPECT_EQ(form_of("t", "t_name_grp"), 1);
    EXPECT_EQ(form_of("t", "t_grp"), 0);  // a short key keeps the B-tree form
    EXPECT_TRUE(scans_as_trie("t", "t_name"));
    EXPECT_FALSE(scans_as_trie("t", "t_grp"));

    // The plan of an equality on the long key reads its index.
    std::vector<Row> got;
    std::string plan;
    ASSERT_TRUE(runner->run_sql_plan("select k from t where name = 'beta' order by k", &got, &plan, &e)) << e.text();
    EXPECT_NE(plan.find("t_name"), std::string::npos) << plan;
    EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(oracle.query("select k from t where name = 'beta' order by k")));

    expect_same_rows(runner.get(), &oracle, "built from the rows");
    // Rows entered one by one into the built indexes.
    add_rows(runner.get(), &oracle, 2501, 3301, &rng);
    expect_same_rows(runner.get(), &oracle, "after more rows");

    // A unique bit-trie index refuses a repeated key and keeps the table as it was.
    ASSERT_TRUE(runner->create_table("u", {{"k", ColumnType::INT, 0, false, true},
                                           {"code", ColumnType::VARCHAR, 30, true, false}},
                                     &e))
        << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    std::vector<Row> codes;
    for (int64_t k = 1; k <= 300; ++k) codes.push_back({Cell::of(k), Cell::of("code-" + std::to_string(k * 7))});
    ASSERT_TRUE(runner->load_rows("u", codes, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    ASSERT_TRUE(runner->create_index("u_code", "u", {"code"}, true, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    EXPECT_EQ(form_of("u", "u_code"), 1);
    EXPECT_FALSE(runner->load_rows("u", {{Cell::of(int64_t(301)), Cell::of(std::string("code-70"))}}, &e));
    EXPECT_EQ(e.row, 364u) << e.text();
    ASSERT_TRUE(runner->rollback(&e)) << e.text();
    ASSERT_TRUE(runner->run_sql("select k from u where code = 'code-70'", &got, &e)) << e.text();
    EXPECT_EQ(sqlrun::format_rows(got), "10\n");
    ASSERT_TRUE(runner->run_sql("select count(*) from u where code >= 'code-1' and code < 'code-2'", &got, &e))
        << e.text();
    int64_t expected = 0;
    for (int64_t k = 1; k <= 300; ++k) {
      const std::string c = "code-" + std::to_string(k * 7);
      expected += c >= "code-1" && c < "code-2";
    }
    EXPECT_EQ(sqlrun::format_rows(got), std::to_string(expected) + "\n");

    // After a reopen the definitions read back take the same form.
    runner.reset();
    OfferAtOpen offer;
    db_set_life_hooks(&offer);
    runner = Runner::open(dir.file("trie.db"), false, &e);
    db_set_life_hooks(nullptr);
    ASSERT_NE(runner, nullptr) << e.text();
    // (Reading the table binds it to its stored part for the SQL that follows.)
    std::vector<Row> all;
    ASSERT_TRUE(runner->read_rows("t", &all, &e)) << e.text();
    EXPECT_EQ(all.size(), 3300u);
    expect_same_rows(runner.get(), &oracle, "after a reopen");
    EXPECT_EQ(form_of("t", "t_name"), 1);
  });
}

// Long texts as index keys where the bit-trie form is offered: a LONG VARCHAR declares no
// size, so its indexes keep the B-tree form, whose keys give the column no bytes (they once
// marked it complete, and every long value was one key). Values equal in their first 300
// bytes and differing at the end, prefixes of each other, empty texts and NULLs: equality
// look-ups, ranges, an equality followed by a second key column, DISTINCT, GROUP BY,
// COUNT(DISTINCT) and ORDER BY through a plain, a two-column and a unique index give
// SQLite's rows, and the unique one refuses only a real repeat. A range on the long column
// and a bound on the column after it found no row: such a column now ends the key prefix
// (an equality on it still bounds the scan) and the rest is checked on each row.
TEST(SqlRunnerBitTrieIndex, LongTextKeysKeepTheBtreeFormAndDifferentValuesApart) {
  ScratchDir dir;
  sqlrun::sqlrun_run_with_cache(1024, [&] {
    RunError e;
    std::unique_ptr<Runner> runner = Runner::open(dir.file("trie_long.db"), true, &e);
    ASSERT_NE(runner, nullptr) << e.text();
    offer_the_form();
    SqliteOracle oracle;
    for (const char* name : {"lt", "lu"}) {
      ASSERT_TRUE(runner->create_table(name, {{"k", ColumnType::INT, 0, false, true},
                                              {"s", ColumnType::LONG_VARCHAR, 0, true, false},
                                              {"g", ColumnType::INT, 0, true, false}},
                                       &e))
          << e.text();
      oracle.exec(std::string("create table ") + name + " (k integer primary key, s text, g integer)");
    }
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    const std::string a300(300, 'a');
    const std::vector<std::string> values = {a300 + "1", a300 + "2", a300, a300 + "10", "a", "ab", "b", "", a300 + "2b"};
    std::vector<Row> rows;
    for (int64_t k = 1; k <= 60; ++k) {
      const Cell s = k % 13 == 0 ? Cell::null_cell() : Cell::of(values[size_t(k) % values.size()]);
      rows.push_back({Cell::of(k), s, Cell::of(k % 4)});
      oracle.exec("insert into lt values (" + std::to_string(k) + ", " + sql_of(s) + ", " + std::to_string(k % 4) + ")");
    }
    ASSERT_TRUE(runner->load_rows("lt", rows, &e)) << e.text();
    // One row per value in lu, for the unique index.
    std::vector<Row> unique_rows;
    for (size_t i = 0; i < values.size(); ++i) {
      unique_rows.push_back({Cell::of(int64_t(i + 1)), Cell::of(values[i]), Cell::of(int64_t(i))});
      oracle.exec("insert into lu values (" + std::to_string(i + 1) + ", '" + values[i] + "', " + std::to_string(i) + ")");
    }
    ASSERT_TRUE(runner->load_rows("lu", unique_rows, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    ASSERT_TRUE(runner->create_index("lt_s", "lt", {"s"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->create_index("lt_s_g", "lt", {"s", "g"}, false, &e)) << e.text();
    ASSERT_TRUE(runner->create_index("lu_s", "lu", {"s"}, true, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    // The bit-trie form keys each column by its whole declared size: a long text has none,
    // so its indexes keep the B-tree form (whose keys give such a column no bytes) even
    // where the form is offered. What follows checks them there.
    EXPECT_EQ(form_of("lt", "lt_s"), 0);
    EXPECT_EQ(form_of("lt", "lt_s_g"), 0);
    EXPECT_EQ(form_of("lu", "lu_s"), 0);
    EXPECT_FALSE(scans_as_trie("lt", "lt_s"));

    auto same = [&](const std::string& phase) {
      std::vector<std::string> queries;
      for (const std::string& v : values) {
        queries.push_back("select k from lt where s = '" + v + "' order by k");
        queries.push_back("select k from lu where s = '" + v + "'");
        queries.push_back("select k, g from lt where s = '" + v + "' and g = 1 order by k");
      }
      queries.push_back("select k from lt where s > '" + a300 + "1' and s < '" + a300 + "2b' order by k");
      queries.push_back("select k from lt where s >= '" + a300 + "' order by s, k");
      queries.push_back("select count(*) from (select distinct s from lt) d");
      queries.push_back("select count(distinct s) from lt");
      queries.push_back("select s, count(*) from lt group by s order by s");
      queries.push_back("select distinct s from lt order by s desc");
      queries.push_back("select k from lt where s is null order by k");
      queries.push_back("select count(*) from lu where s like 'aaa%'");
      for (const std::string& q : queries) {
        std::vector<Row> got;
        std::string plan;
        RunError x;
        ASSERT_TRUE(runner->run_sql_plan(q, &got, &plan, &x)) << phase << ": " << q << ": " << x.text();
        EXPECT_EQ(sqlrun::format_rows(got), sqlrun::format_rows(oracle.query(q)))
            << phase << ": " << q << "\nplan: " << plan;
      }
    };
    same("built from the rows");
    // The unique index takes values that differ only past any key prefix, and refuses a
    // repeat of a long value.
    ASSERT_TRUE(runner->load_rows("lu", {{Cell::of(int64_t(100)), Cell::of(a300 + "3"), Cell::of(int64_t(0))}}, &e))
        << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    oracle.exec("insert into lu values (100, '" + a300 + "3', 0)");
    EXPECT_FALSE(runner->load_rows("lu", {{Cell::of(int64_t(101)), Cell::of(a300 + "2"), Cell::of(int64_t(0))}}, &e));
    EXPECT_EQ(e.row, 364u) << e.text();
    ASSERT_TRUE(runner->rollback(&e)) << e.text();
    // Rows entered one by one into the built indexes.
    std::vector<Row> more;
    for (int64_t k = 61; k <= 90; ++k) {
      const Cell s = Cell::of(values[size_t(k * 7) % values.size()] + (k % 2 == 0 ? "" : "z"));
      more.push_back({Cell::of(k), s, Cell::of(k % 4)});
      oracle.exec("insert into lt values (" + std::to_string(k) + ", " + sql_of(s) + ", " + std::to_string(k % 4) + ")");
    }
    ASSERT_TRUE(runner->load_rows("lt", more, &e)) << e.text();
    ASSERT_TRUE(runner->commit(&e)) << e.text();
    same("after more rows");
  });
}

}  // namespace sqlrun_bit_trie_index_test
