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

}  // namespace sqlrun_bit_trie_index_test
