// INSERT, UPDATE, DELETE, TRUNCATE and the transaction statements through statement
// execution on a real database file, against SQLite running the same statements.
#include "dml_test_support.h"

#include "dml_sqlite_oracle.h"

#include <functional>
#include <random>

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_parts.h"
#include "statements/dml_statements.h"
#include "access/table_check.h"
#include "values/operator_environment.h"

namespace dml_test {
namespace {

class DmlStatementsTest : public DmlFileTest {
 protected:
  // The rows of a query as the client sees them; the query must succeed.
  std::string query(const std::string& text) {
    channel_.clear();
    const uint32_t r = run(text);
    EXPECT_EQ(r, uint32_t{ERR_SUCCESS}) << text << ": " << last_error;
    return rows_seen(channel_);
  }
  // Runs a data change: its answer, with the reported row count in *count (-1: none).
  uint32_t change(const std::string& text, int64_t* count) {
    channel_.rows_reported = -1;
    const uint32_t r = run(text);
    *count = channel_.rows_reported;
    return r;
  }
  // Creates and binds a table (its CREATE TABLE, then its indexes).
  void make(const std::string& create, const char* name, const std::vector<std::string>& indexes = {}) {
    ASSERT_EQ(run(create), uint32_t{ERR_SUCCESS}) << create << ": " << last_error;
    for (const std::string& i : indexes) ASSERT_EQ(run(i), uint32_t{ERR_SUCCESS}) << i << ": " << last_error;
    bind_table(name);
  }
  // The table check over every bound table: rows and every index entry agree (the
  // database's VALIDATE TABLE reads the stored tables the open places, which this fixture
  // binds itself); an empty text, or the first finding.
  std::string check_tables() {
    for (size_t i = 0; i < tables_.size() && i < bindings_.size(); ++i) {
      StoredTableBinding& b = bindings_[i];
      std::vector<TableCheckIndex> list;
      for (uint32_t k = 0; k < b.ref.index_count; ++k) {
        BtreeIndex* index = b.ref.indexes[k];
        list.push_back({index, index->name != nullptr ? index->name : "?", index->unique ? IDX_UNIQUE_CONSTRAINT : 0u});
      }
      const char* name = tables_[i]->name_text();
      const int finding = tchk_check_table(tables_[i]->storage, &b.layout, list.data(), uint32_t(list.size()),
                                           TCHK_MODE_ROWS_AND_INDEXES, name);
      const std::string text = err_pending() ? error_text() : std::string();
      err_clear();
      if (finding != 0) return std::string(name) + ": finding " + std::to_string(finding) + " " + text;
    }
    return "";
  }
  capture::CaptureChannel channel_;
};

// Every statement of a random sequence runs on both engines: both succeed or both fail,
// with the same row count, and the table reads the same afterwards, also across commits and
// rollbacks. The sequence mixes one-row INSERTs (some with a taken key), INSERT ... SELECT
// (some colliding part-way, so the statement must leave none of its rows), searched UPDATEs
// of indexed and plain columns, a unique secondary key holding NULLs (set one row at a time:
// SQLite judges a key per row where Rowan defers a row that meets a key not yet moved),
// DELETEs of all or some rows and TRUNCATE (SQLite deletes every row). Nothing changed is
// success with warning 474. Every commit, rollback and truncate ends a phase, after which the
// table check (rows and every index) must pass. (Sub-queries: see
// ChangesWithSubqueriesEqualSqlite.)
TEST_F(DmlStatementsTest, RandomSequencesEqualSqlite) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    const char* create = "CREATE TABLE t (k INTEGER PRIMARY KEY, a INTEGER NULL, note VARCHAR(20) NULL, u INTEGER NULL)";
    const std::vector<std::string> indexes = {"CREATE INDEX t_a ON t (a)", "CREATE UNIQUE INDEX t_u ON t (u)"};
    make(create, "t", indexes);
    Sqlite lite;
    ASSERT_TRUE(lite.exec(create));
    for (const std::string& i : indexes) ASSERT_TRUE(lite.exec(i)) << i;
    // Both engines run one transaction after another (SQLite's begins explicitly).
    ASSERT_TRUE(lite.exec("BEGIN"));
    const std::string read = "SELECT k, a, note, u FROM t ORDER BY k";
    std::mt19937 rng(20261216);
    int changed = 0;  // statements that changed rows: the sequence is not all refusals
    int phases = 0;   // commits, rollbacks and truncates, each followed by the table check
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char* notes[] = {"NULL", "'x'", "'yy'", "'it''s'"};
    for (int step = 0; step < 400; ++step) {
      std::string sql;
      switch (pick(10)) {
        case 0:
        case 1:
        case 2: {
          // One to three rows in one VALUES list (a taken key in any row undoes them all).
          sql = "INSERT INTO t VALUES ";
          const int rows = 1 + pick(3);
          for (int i = 0; i < rows; ++i) {
            sql += std::string(i > 0 ? ", " : "") + "(" + std::to_string(pick(60)) + ", " + std::to_string(pick(20)) +
                   ", " + notes[pick(4)] + ", " + (pick(3) == 0 ? std::string("NULL") : std::to_string(pick(40))) + ")";
          }
          break;
        }
        case 3:
          sql = "INSERT INTO t (k, a) SELECT k + " + std::to_string(1 + pick(70)) + ", a FROM t WHERE k < " +
                std::to_string(pick(60));
          break;
        case 4:
          if (pick(3) == 0) {
            // One row's unique secondary key: a taken value fails on both engines.
            sql = "UPDATE t SET u = " + (pick(4) == 0 ? std::string("NULL") : std::to_string(pick(40))) + " WHERE k = " +
                  std::to_string(pick(60));
          } else {
            sql = "UPDATE t SET a = a + " + std::to_string(pick(5)) + " WHERE k > " + std::to_string(pick(60));
          }
          break;
        case 5:
          sql = "UPDATE t SET note = " + std::string(notes[pick(4)]) + ", a = k * 2 WHERE a = " + std::to_string(pick(20));
          break;
        case 6:
          sql = "DELETE FROM t WHERE k BETWEEN " + std::to_string(pick(60)) + " AND " + std::to_string(pick(60));
          break;
        case 7:
          sql = pick(2) == 0 ? "UPDATE t SET a = NULL WHERE k = " + std::to_string(pick(60))
                             : "DELETE FROM t WHERE a IS NULL OR a < " + std::to_string(pick(8));
          break;
        case 8: sql = pick(2) == 0 ? "COMMIT" : "ROLLBACK"; break;
        default: {
          const int d = pick(16);
          sql = d == 0 ? "DELETE FROM t" : d == 1 ? "TRUNCATE TABLE t" : "UPDATE t SET note = 'z' WHERE note IS NULL";
          break;
        }
      }
      // TRUNCATE empties the table as a definition when it can (committing the open work
      // first), else deletes row by row in the transaction: with a COMMIT after it both ways
      // end alike, and SQLite's DELETE with a COMMIT is the same.
      const bool truncate = sql.rfind("TRUNCATE", 0) == 0;
      int64_t ours = -1;
      int64_t theirs = -1;
      const uint32_t r = change(sql, &ours);
      const bool ok = lite.exec(truncate ? "DELETE FROM t" : sql, &theirs);
      const bool counted = sql.rfind("COMMIT", 0) != 0 && sql.rfind("ROLLBACK", 0) != 0;
      if (truncate) {
        ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
        ASSERT_TRUE(lite.exec("COMMIT"));
      }
      if (!counted || truncate) {
        ASSERT_TRUE(lite.exec("BEGIN"));
        // Each phase ends with the table's check: rows and every index entry agree.
        ASSERT_EQ(check_tables(), "") << "after step " << step << ": " << sql;
        ++phases;
      }
      ASSERT_EQ(r == ERR_SUCCESS, ok) << "step " << step << ": " << sql << ": " << r << " " << last_error;
      if (ok && counted) {
        EXPECT_EQ(ours, theirs) << "step " << step << ": " << sql;
        if (theirs > 0) ++changed;
        // Nothing changed: the 474 warning, and success.
        if (theirs == 0) {
          EXPECT_EQ(last_row, uint32_t{DML_WARNING_NOTHING_CHANGED}) << sql;
        }
      }
      ASSERT_EQ(query(read), lite.rows(read)) << "after step " << step << ": " << sql;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(check_tables(), "");
    EXPECT_GT(changed, 150);
    EXPECT_GT(phases, 20);
    stop();
  });
}

// IN and EXISTS over the queried table itself: the inner block reads its own instance of
// the table (the condition used to be dropped, so every row came back).
TEST_F(DmlStatementsTest, InSubqueryOverTheSameTable) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE t (k INTEGER PRIMARY KEY, a INTEGER)", "t");
    ASSERT_EQ(run("INSERT INTO t VALUES (12, 5)"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k FROM t WHERE a IN (SELECT a FROM t WHERE k < 0)"), "");
    EXPECT_EQ(query("SELECT k FROM t WHERE a IN (SELECT a FROM t WHERE k < 20)"), "12\n");
    EXPECT_EQ(query("SELECT k FROM t WHERE k IN (SELECT k FROM t WHERE a > 7)"), "");
    EXPECT_EQ(query("SELECT k FROM t WHERE EXISTS (SELECT 1 FROM t u WHERE u.k = t.k + 1)"), "");
    stop();
  });
}

// UPDATE and DELETE whose WHERE (or SET) holds sub-queries: IN and NOT IN with NULLs,
// EXISTS and NOT EXISTS, scalar, ANY and ALL (SQLite is given the CASE they mean),
// correlated and not, over another table and over the changed table itself. Each
// statement runs on both engines from the same rows; row counts and tables agree.
TEST_F(DmlStatementsTest, ChangesWithSubqueriesEqualSqlite) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    const char* create_p = "CREATE TABLE p (k INTEGER PRIMARY KEY, a INTEGER NULL, b INTEGER NULL)";
    const char* create_q = "CREATE TABLE q (k INTEGER PRIMARY KEY, a INTEGER NULL)";
    make(create_p, "p");
    make(create_q, "q");
    Sqlite lite;
    ASSERT_TRUE(lite.exec(create_p));
    ASSERT_TRUE(lite.exec(create_q));
    const char* rows[] = {"INSERT INTO p VALUES (1, 1, 10)", "INSERT INTO p VALUES (2, 2, NULL)",
                          "INSERT INTO p VALUES (3, NULL, 30)", "INSERT INTO p VALUES (4, 2, 40)",
                          "INSERT INTO p VALUES (5, 3, 5)", "INSERT INTO q VALUES (1, 1)",
                          "INSERT INTO q VALUES (2, NULL)", "INSERT INTO q VALUES (4, 3)"};
    for (const char* r : rows) {
      ASSERT_EQ(run(r), uint32_t{ERR_SUCCESS}) << r << ": " << last_error;
      ASSERT_TRUE(lite.exec(r)) << r;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::string read = "SELECT k, a, b FROM p ORDER BY k";
    struct Case {
      const char* ours;
      const char* theirs;  // null: the same text
    };
    const Case cases[] = {
        {"DELETE FROM p WHERE a IN (SELECT a FROM q)", nullptr},
        {"DELETE FROM p WHERE a NOT IN (SELECT a FROM q)", nullptr},  // q holds a NULL: no row
        {"DELETE FROM p WHERE a NOT IN (SELECT a FROM q WHERE a IS NOT NULL)", nullptr},
        {"DELETE FROM p WHERE EXISTS (SELECT 1 FROM q WHERE q.a = p.b - 9)", nullptr},
        {"DELETE FROM p WHERE NOT EXISTS (SELECT 1 FROM q WHERE q.k = p.k)", nullptr},
        {"DELETE FROM p WHERE EXISTS (SELECT 1 FROM p p2 WHERE p2.a = p.a AND p2.k <> p.k)", nullptr},
        {"DELETE FROM p WHERE a IN (SELECT b FROM p WHERE b < 20)", nullptr},
        // Judged against the table as the statement found it: deleting the row with a = 2
        // first must not save the row with a = 3 (the rows are collected first).
        {"DELETE FROM p WHERE a IN (SELECT a + 1 FROM p p2)", nullptr},
        {"UPDATE p SET a = a + 1 WHERE a IN (SELECT a + 1 FROM p p2)", nullptr},
        {"UPDATE p SET b = k WHERE b NOT IN (SELECT b + 5 FROM p p2 WHERE p2.b IS NOT NULL)", nullptr},
        {"DELETE FROM p WHERE b > (SELECT a FROM q WHERE q.k = p.k) * 10", nullptr},
        {"UPDATE p SET b = 0 WHERE a IN (SELECT a FROM q WHERE q.k < 4)", nullptr},
        {"UPDATE p SET b = b + 1 WHERE a IN (SELECT a FROM p p2 WHERE p2.b > 20)", nullptr},
        {"UPDATE p SET b = b * 2 WHERE k NOT IN (SELECT k FROM q)", nullptr},
        {"UPDATE p SET a = a + 1 WHERE EXISTS (SELECT 1 FROM q WHERE q.a = p.a)", nullptr},
        {"UPDATE p SET a = 7 WHERE a > ALL (SELECT a FROM q WHERE a IS NOT NULL)",
         "UPDATE p SET a = 7 WHERE NOT (CASE WHEN EXISTS (SELECT 1 FROM q WHERE a IS NOT NULL AND p.a <= a) THEN 1 "
         "WHEN EXISTS (SELECT 1 FROM q WHERE a IS NOT NULL AND (p.a <= a) IS NULL) THEN NULL ELSE 0 END) = 1"},
        {"DELETE FROM p WHERE a = ANY (SELECT a + 1 FROM q)",
         "DELETE FROM p WHERE (CASE WHEN EXISTS (SELECT 1 FROM q WHERE p.a = a + 1) THEN 1 "
         "WHEN EXISTS (SELECT 1 FROM q WHERE (p.a = a + 1) IS NULL) THEN NULL ELSE 0 END) = 1"},
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(lite.exec("BEGIN"));
      int64_t ours = -1;
      int64_t theirs = -1;
      const uint32_t r = change(c.ours, &ours);
      ASSERT_TRUE(lite.exec(c.theirs != nullptr ? c.theirs : c.ours, &theirs)) << c.ours;
      ASSERT_TRUE(r == ERR_SUCCESS || r == DML_WARNING_NOTHING_CHANGED) << c.ours << ": " << r << " " << last_error;
      EXPECT_EQ(theirs == 0 ? int64_t{-1} : theirs, ours == 0 ? int64_t{-1} : ours) << c.ours;
      EXPECT_EQ(query(read), lite.rows(read)) << c.ours;
      ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
      ASSERT_TRUE(lite.exec("ROLLBACK"));
    }
    stop();
  });
}

// UPDATE and DELETE with a FROM list: SET values read the other table's row (a column of the
// same name as the target's reads the other table), the target named again in the FROM list
// is the target itself, and rows collected before the first change (a sub-query reads the
// target) keep the other table's values they were found with.
TEST_F(DmlStatementsTest, ChangesWithAFromListEqualSqlite) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    const char* create_p = "CREATE TABLE p (k INTEGER PRIMARY KEY, a INTEGER NULL, b INTEGER NULL)";
    const char* create_q = "CREATE TABLE q (k INTEGER PRIMARY KEY, a INTEGER NULL)";
    make(create_p, "p");
    make(create_q, "q");
    Sqlite lite;
    ASSERT_TRUE(lite.exec(create_p));
    ASSERT_TRUE(lite.exec(create_q));
    const char* rows[] = {"INSERT INTO p VALUES (1, 1, 10)", "INSERT INTO p VALUES (2, 2, NULL)",
                          "INSERT INTO p VALUES (3, NULL, 30)", "INSERT INTO p VALUES (4, 2, 40)",
                          "INSERT INTO p VALUES (5, 3, 5)", "INSERT INTO q VALUES (1, 1)",
                          "INSERT INTO q VALUES (2, NULL)", "INSERT INTO q VALUES (4, 3)",
                          "INSERT INTO q VALUES (5, 7)"};
    for (const char* r : rows) {
      ASSERT_EQ(run(r), uint32_t{ERR_SUCCESS}) << r << ": " << last_error;
      ASSERT_TRUE(lite.exec(r)) << r;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::string read = "SELECT k, a, b FROM p ORDER BY k";
    struct Case {
      const char* ours;
      const char* theirs;  // null: the same text
    };
    const Case cases[] = {
        {"UPDATE p SET b = q.a FROM q WHERE q.k = p.k", nullptr},
        {"UPDATE p SET b = q.a * 10 + p.a, a = q.k - 1 FROM q WHERE q.k = p.k AND q.a IS NOT NULL", nullptr},
        {"UPDATE p SET b = q.a FROM p, q WHERE q.k = p.k", "UPDATE p SET b = q.a FROM q WHERE q.k = p.k"},
        {"UPDATE p SET a = q.a FROM q WHERE q.k = p.k + 100", nullptr},
        {"UPDATE p SET b = q.a + 1 FROM q WHERE q.k = p.k AND p.a IN (SELECT a FROM p p2 WHERE p2.k > 1)", nullptr},
        {"UPDATE p SET b = (SELECT count(*) FROM q q2 WHERE q2.a < q.a) FROM q WHERE q.k = p.k", nullptr},
        {"DELETE FROM p FROM p, q WHERE q.k = p.k AND q.a = 1", "DELETE FROM p WHERE k IN (SELECT k FROM q WHERE a = 1)"},
        {"DELETE FROM p FROM q WHERE q.k = p.k AND q.a > p.a", "DELETE FROM p WHERE k IN (SELECT q.k FROM q WHERE q.a > p.a)"},
    };
    for (const Case& c : cases) {
      ASSERT_TRUE(lite.exec("BEGIN"));
      int64_t ours = -1;
      int64_t theirs = -1;
      const uint32_t r = change(c.ours, &ours);
      ASSERT_TRUE(lite.exec(c.theirs != nullptr ? c.theirs : c.ours, &theirs)) << c.ours;
      ASSERT_TRUE(r == ERR_SUCCESS || r == DML_WARNING_NOTHING_CHANGED) << c.ours << ": " << r << " " << last_error;
      EXPECT_EQ(theirs == 0 ? int64_t{-1} : theirs, ours == 0 ? int64_t{-1} : ours) << c.ours;
      EXPECT_EQ(query(read), lite.rows(read)) << c.ours;
      ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
      ASSERT_TRUE(lite.exec("ROLLBACK"));
    }
    stop();
  });
}

TEST_F(DmlStatementsTest, RefusedChangesReportTheirErrorAndLeaveNothing) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    thr_current_task()->flags |= TASK_FLAG_CONVERSION_ERRORS;
    make("CREATE TABLE p (k INTEGER PRIMARY KEY, u INTEGER NOT NULL, v VARCHAR(5), UNIQUE (u))", "p");
    ASSERT_EQ(run("INSERT INTO p VALUES (1, 10, 'a')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO p VALUES (2, 20, 'b')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO p VALUES (5, 50, 'c')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::string before = "1|10|a\n2|20|b\n5|50|c\n";
    ASSERT_EQ(query("SELECT k, u, v FROM p ORDER BY k"), before);
    struct Case {
      const char* sql;
      uint32_t row;
      const char* sqlstate;
    };
    const Case cases[] = {
        {"INSERT INTO p VALUES (1, 11, 'x')", ERR_DUPLICATE_UNIQUE, "23505"},   // primary key
        {"INSERT INTO p VALUES (3, 20, 'x')", ERR_DUPLICATE_UNIQUE, "23505"},   // unique constraint
        {"INSERT INTO p (k, v) VALUES (3, 'x')", ERR_NULL_KEY_REFUSED, "23502"},  // NOT NULL
        {"INSERT INTO p VALUES (3, NULL, 'x')", ERR_NULL_KEY_REFUSED, "23502"},
        // The second row collides (k 2 + 3 = 5): the first goes again.
        {"INSERT INTO p SELECT k + 3, u + 1, v FROM p", ERR_DUPLICATE_UNIQUE, "23505"},
        {"INSERT INTO p SELECT k + 10, u - 10, v FROM p", ERR_DUPLICATE_UNIQUE, "23505"},
        {"UPDATE p SET u = 20 WHERE k = 5", ERR_DUPLICATE_UNIQUE, "23505"},
        {"UPDATE p SET u = NULL WHERE k > 1", ERR_NULL_KEY_REFUSED, "23502"},
        // A value that does not convert to its column's type is an error, not a NULL (with
        // the connection's conversion errors on, as the task flag says).
        {"INSERT INTO p VALUES ('x', 30, 'x')", ERR_CANNOT_CONVERT, "22018"},
        {"INSERT INTO p VALUES (3, 30)", ERR_INSERT_VALUE_COUNT, nullptr},
        // Several VALUES rows are one statement: a later row's failure takes the earlier back.
        {"INSERT INTO p VALUES (3, 30, 'x'), (4, 40, 'y'), (6, 20, 'z')", ERR_DUPLICATE_UNIQUE, "23505"},
        {"INSERT INTO p VALUES (3, 30, 'x'), (4, 'forty', 'y')", ERR_CANNOT_CONVERT, "22018"},
        {"INSERT INTO p VALUES (3, 30, 'x'), (4, 40)", ERR_INSERT_VALUE_COUNT, nullptr},
        // Values computed by the statement convert or fail as literal ones do.
        {"UPDATE p SET u = 'many' WHERE k = 1", ERR_CANNOT_CONVERT, "22018"},
        {"INSERT INTO p (k, u) SELECT k + 10, v FROM p", ERR_CANNOT_CONVERT, "22018"},
        // A string longer than its column is refused, never stored cut short.
        {"INSERT INTO p VALUES (3, 30, 'toolong')", ERR_STRING_TRUNCATED, "22001"},
        {"INSERT INTO p VALUES (3, 30, 'x'), (4, 40, 'sixsix')", ERR_STRING_TRUNCATED, "22001"},
        {"UPDATE p SET v = 'toolong' WHERE k = 2", ERR_STRING_TRUNCATED, "22001"},
        {"INSERT INTO p SELECT k + 10, u + 1, 'abcdef' FROM p", ERR_STRING_TRUNCATED, "22001"},
        {"INSERT INTO p (k, nope) VALUES (3, 30)", ERR_COLUMN_NOT_FOUND, nullptr},
        {"UPDATE p SET nope = 1", ERR_COLUMN_NOT_FOUND, nullptr},
        {"DELETE FROM missing", ERR_TABLE_NOT_FOUND, nullptr},
        {"INSERT INTO missing VALUES (1)", ERR_TABLE_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
      int64_t count = -1;
      EXPECT_EQ(change(c.sql, &count), c.row) << c.sql << ": " << last_error;
      if (c.sqlstate != nullptr) {
        EXPECT_EQ(last_state, c.sqlstate) << c.sql;
      }
      EXPECT_EQ(count, -1) << c.sql << ": no count is reported for a refused change";
      EXPECT_EQ(query("SELECT k, u, v FROM p ORDER BY k"), before) << "after " << c.sql;
    }
    // The refusals left the transaction usable and took nothing committed with them.
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k, u, v FROM p ORDER BY k"), before);
    // A searched update whose rows collide only part-way through (every u moves up by 10:
    // 10 -> 20 meets the 20 not yet moved) succeeds.
    int64_t count = -1;
    EXPECT_EQ(change("UPDATE p SET u = u + 10", &count), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(query("SELECT k, u FROM p ORDER BY k"), "1|20\n2|30\n5|60\n");
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    thr_current_task()->flags &= ~TASK_FLAG_CONVERSION_ERRORS;
    stop();
  });
}

// String literals longer than the scanner's token (kept in pieces by the parse) are stored
// and read back whole, in one-row and multi-row VALUES and in UPDATE SET.
TEST_F(DmlStatementsTest, LongLiteralsAreStoredWhole) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE lt (k INTEGER PRIMARY KEY, v VARCHAR(20000))", "lt");
    std::string a, b, c;
    for (int i = 0; i < 1000; ++i) a += char('a' + i % 26);
    b = std::string(5000, 'q') + "end";
    for (int i = 0; i < 1500; ++i) c += "it''s ";  // doubled quotes inside the pieces
    std::string c_stored;
    for (int i = 0; i < 1500; ++i) c_stored += "it's ";
    ASSERT_EQ(run("INSERT INTO lt VALUES (1, '" + a + "')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO lt VALUES (2, '" + b + "'), (3, 'short')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("UPDATE lt SET v = '" + c + "' WHERE k = 3"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k, v FROM lt ORDER BY k"), "1|" + a + "\n2|" + b + "\n3|" + c_stored + "\n");
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    stop();
  });
}

// TRUNCATE's fast path and the foreign keys that name the table: a key of a table without
// rows lets it empty the table page-wise (the open work before it is committed, a ROLLBACK
// after it brings nothing back); a key of a table holding rows, a key that shares its
// referenced tree, or an index of the table itself that is such a key sends it row by row
// inside the transaction (the ROLLBACK brings every row back, and the open work goes too).
TEST_F(DmlStatementsTest, TruncateFastPathForeignKeyRules) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE parent (k INTEGER PRIMARY KEY)", "parent");
    make("CREATE TABLE child (c INTEGER PRIMARY KEY, pk INTEGER NULL)", "child");
    make("CREATE TABLE pending (w INTEGER PRIMARY KEY)", "pending");
    TableDef* parent = nullptr;
    TableDef* child = nullptr;
    for (TableDef* t : tables_) {
      if (std::string(t->name_text()) == "parent") parent = t;
      if (std::string(t->name_text()) == "child") child = t;
    }
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(child, nullptr);
    // child's foreign key names parent's primary key (the catalog row the rules read).
    CatalogRow fk;
    fk.set_number(0, child->id());
    fk.set_number(1, 1);
    fk.set_number(2, parent->id());
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_FOREIGN_KEYS, fk, true), 1);
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    cat_table_ensure_indexes(parent);
    cat_table_ensure_indexes(child);
    ASSERT_FALSE(err_pending());
    IndexDef* parent_key = parent->indexes;
    ASSERT_NE(parent_key, nullptr);
    struct Case {
      const char* what;
      bool child_row;           // child holds a row
      bool shared_child_key;    // the child's key shares its referenced tree
      bool shared_parent_key;   // an index of parent is a key sharing a tree
      bool fast;
    };
    const Case cases[] = {
        {"a key of an empty table", false, false, false, true},
        {"a key of a table holding a row", true, false, false, false},
        {"a key sharing its referenced tree", false, true, false, false},
        {"an index of the table sharing a tree", false, false, true, false},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(run("INSERT INTO parent VALUES (1), (2), (3)"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      if (c.child_row) {
        ASSERT_EQ(run("INSERT INTO child VALUES (1, NULL)"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      }
      ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      // The child's key as its definition holds it (child was loaded before its key's row
      // was written: the key is read from that row into the definition for this case).
      IndexDef* child_key = nullptr;
      if (c.shared_child_key) {
        child_key = idx_load_fk_row(child, at);
        ASSERT_NE(child_key, nullptr) << c.what;
        child_key->flags |= IDX_OLD_FORMAT;
        child_key->next = child->indexes;
        child->indexes = child_key;
      }
      if (c.shared_parent_key) parent_key->flags |= IDX_FOREIGN_KEY | IDX_OLD_FORMAT;
      ASSERT_EQ(run("INSERT INTO pending VALUES (7)"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      int64_t count = -1;
      EXPECT_EQ(change("TRUNCATE TABLE parent", &count), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      EXPECT_EQ(count, 3) << c.what;
      EXPECT_EQ(query("SELECT k FROM parent"), "") << c.what;
      ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      if (child_key != nullptr) {
        child->indexes = child_key->next;
        child_key->next = nullptr;
        idx_free(child_key);
      }
      if (c.shared_parent_key) parent_key->flags &= ~(IDX_FOREIGN_KEY | IDX_OLD_FORMAT);
      EXPECT_EQ(query("SELECT k FROM parent ORDER BY k"), c.fast ? "" : "1\n2\n3\n") << c.what;
      EXPECT_EQ(query("SELECT w FROM pending"), c.fast ? "7\n" : "") << c.what;
      // The next case starts from empty tables.
      ASSERT_EQ(run("DELETE FROM parent"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      ASSERT_EQ(run("DELETE FROM child"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      ASSERT_EQ(run("DELETE FROM pending"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
    }
    stop();
  });
}

// TRUNCATE's fast path resets the table's cached statistics: the index figures kept from
// the filled trees (entry estimate, depth, growth) are no longer cached, so the next
// reader computes them from the empty trees, and the columns' learned equality
// selectivities are unknown again.
TEST_F(DmlStatementsTest, TruncateResetsTheTablesCachedStatistics) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE many (k INTEGER PRIMARY KEY, v INTEGER NULL)", "many", {"CREATE INDEX many_v ON many (v)"});
    std::string values;
    for (int i = 0; i < 3000; ++i) values += (i == 0 ? "(" : ", (") + std::to_string(i) + ", " + std::to_string(i % 7) + ")";
    ASSERT_EQ(run("INSERT INTO many VALUES " + values), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    TableDef* many = nullptr;
    for (TableDef* t : tables_) {
      if (std::string(t->name_text()) == "many") many = t;
    }
    ASSERT_NE(many, nullptr);
    cat_table_ensure_indexes(many);
    uint32_t indexes = 0;
    // The figures as a refresh of the filled trees leaves them (the shape sampling of the
    // provider is not part of this fixture).
    for (IndexDef* i = many->indexes; i != nullptr; i = i->next, ++indexes) {
      i->entry_estimate = 3000.0;
      i->depth = 2;
      i->growth_factor = 12.0f;
      i->flags |= IDX_STATS_CACHED;
    }
    EXPECT_EQ(indexes, 2u);
    for (ColumnDef* c = many->columns; c != nullptr; c = c->next) c->stats.equality_selectivity = 0.125;
    int64_t count = -1;
    ASSERT_EQ(change("TRUNCATE TABLE many", &count), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(count, 3000);
    indexes = 0;
    for (IndexDef* i = many->indexes; i != nullptr; i = i->next, ++indexes) {
      // Not cached: the next reader computes them from the empty tree.
      EXPECT_EQ(i->flags & IDX_STATS_CACHED, 0u) << "index " << indexes;
      EXPECT_EQ(i->entry_estimate, -1.0) << "index " << indexes;
      EXPECT_EQ(i->depth, 0) << "index " << indexes;
    }
    for (ColumnDef* c = many->columns; c != nullptr; c = c->next) {
      EXPECT_EQ(c->stats.equality_selectivity, -1.0) << c->position;
    }
    stop();
  });
}

// With truncate_with_auto_commit On (its default), TRUNCATE may end the transaction, so it
// first asks whether the transaction may end now, as ROLLBACK does: enlisted in a
// distributed transaction 81, inside an atomic operation 317, inside a log section 311;
// each refusal changes nothing, whether the table could go the fast way or not (a table
// with a trigger-free storage and a table with rows the key of another table names).
TEST_F(DmlStatementsTest, TruncateRefusedWhenTheTransactionCannotEnd) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE gone (k INTEGER PRIMARY KEY)", "gone");
    ASSERT_EQ(run("INSERT INTO gone VALUES (1), (2)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    TxnConnection* txn = &o->a->txn;
    struct Case {
      const char* what;
      std::function<void(bool)> set;  // true: into the state, false: out of it
      uint32_t error;
    };
    const Case cases[] = {
        {"enlisted in a distributed transaction", [&](bool on) { txn->distributed_enlisted = on; },
         ERR_TXN_DISTRIBUTED},
        {"inside an atomic operation", [&](bool on) { txn->atomic_op_start = on ? 0 : -1; }, ERR_TXN_IN_ATOMIC_OP},
        {"inside a log section", [&](bool on) { txn->open_log_sections = on ? 1 : 0; }, ERR_TXN_LOG_SECTION},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(run("INSERT INTO gone VALUES (3)"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      c.set(true);
      int64_t count = -1;
      EXPECT_EQ(change("TRUNCATE TABLE gone", &count), c.error) << c.what << ": " << last_error;
      c.set(false);
      EXPECT_EQ(query("SELECT k FROM gone ORDER BY k"), "1\n2\n3\n") << c.what;
      ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << c.what << ": " << last_error;
      EXPECT_EQ(query("SELECT k FROM gone ORDER BY k"), "1\n2\n") << c.what;
    }
    // Out of those states TRUNCATE goes on as before.
    int64_t count = -1;
    EXPECT_EQ(change("TRUNCATE TABLE gone", &count), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(count, 2);
    stop();
  });
}

// COMMIT keeps, ROLLBACK takes back every change since the last commit (inserts, updates,
// deletes), BEGIN TRANSACTION nests: its COMMIT commits only at the outer level. TRUNCATE of
// a table of the engine's storage commits the open work first and empties the table as a
// statement of its own, which a ROLLBACK after it does not take back.
TEST_F(DmlStatementsTest, TransactionStatementsCommitAndRollBack) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE r (k INTEGER PRIMARY KEY, v VARCHAR(10))", "r");
    const std::string read = "SELECT k, v FROM r ORDER BY k";
    ASSERT_EQ(run("INSERT INTO r VALUES (1, 'one')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO r VALUES (2, 'two')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::string committed = "1|one\n2|two\n";

    for (const char* change_sql : {"INSERT INTO r VALUES (3, 'three')", "UPDATE r SET v = 'uno' WHERE k = 1",
                                   "DELETE FROM r WHERE k = 2", "DELETE FROM r"}) {
      ASSERT_EQ(run(change_sql), uint32_t{ERR_SUCCESS}) << change_sql << ": " << last_error;
      EXPECT_NE(query(read), committed) << change_sql;
      ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
      EXPECT_EQ(query(read), committed) << "rolled back " << change_sql;
    }

    // TRUNCATE empties the table and counts its rows (it deletes them through the owner's
    // name as a quoted identifier).
    make("CREATE TABLE q_t (k INTEGER)", "q_t");
    ASSERT_EQ(run("INSERT INTO q_t VALUES (7)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO q_t SELECT k + 1 FROM q_t"), uint32_t{ERR_SUCCESS}) << last_error;
    int64_t count = -1;
    ASSERT_EQ(change("TRUNCATE TABLE q_t", &count), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(count, 2);
    EXPECT_EQ(query("SELECT k FROM q_t"), "");

    make("CREATE TABLE rt (k INTEGER PRIMARY KEY)", "rt");
    make("CREATE TABLE rw (k INTEGER PRIMARY KEY)", "rw");
    ASSERT_EQ(run("INSERT INTO rt VALUES (1)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO rw VALUES (7)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO rt VALUES (2)"), uint32_t{ERR_SUCCESS}) << last_error;
    int64_t emptied = -1;
    ASSERT_EQ(change("TRUNCATE TABLE rt", &emptied), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(emptied, 2);
    ASSERT_EQ(run("INSERT INTO rt VALUES (3)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k FROM rt"), "") << "the ROLLBACK after TRUNCATE brought rows back";
    EXPECT_EQ(query("SELECT k FROM rw"), "7\n") << "TRUNCATE committed the open work before it";

    // Nested: the inner COMMIT only lowers the level; the outer one commits.
    ASSERT_EQ(run("BEGIN TRANSACTION"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO r VALUES (4, 'four')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("BEGIN TRANSACTION"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO r VALUES (5, 'five')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query(read), committed) << "the inner COMMIT committed nothing";
    ASSERT_EQ(run("BEGIN TRANSACTION"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO r VALUES (4, 'four')"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query(read), "1|one\n2|two\n4|four\n");

    // Savepoint statements reach the connection's savepoint list (not installed here).
    EXPECT_EQ(run("SAVEPOINT s1"), uint32_t{ERR_FATAL});
    stop();
  });
}

// The connection's settings as a connection layer would keep them, for one connection.
class RecordingSettings final : public DmlConnectionSettings {
 public:
  bool record_last_plan(Connection*) override { return record; }
  void set_last_plan(Connection* c, const char* text, uint32_t length) override {
    ++recorded;
    last_connection = c;
    last_plan.assign(text, length);
  }
  bool tolerate_undone_change(Connection*) override { return tolerate; }
  bool record = false;
  bool tolerate = false;
  int recorded = 0;
  Connection* last_connection = nullptr;
  std::string last_plan;
};
struct SettingsInstalled {
  explicit SettingsInstalled(DmlConnectionSettings* s) { stmt_set_connection_settings(s); }
  ~SettingsInstalled() { stmt_set_connection_settings(nullptr); }
};

// With plan recording on, each searched UPDATE or DELETE that runs leaves its plan as the
// connection's last plan, the next replacing it (also one that changed no row); INSERT and
// failed changes record nothing. Off, nothing is recorded.
TEST_F(DmlStatementsTest, SearchedChangesRecordTheirPlanWhenAsked) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    RecordingSettings settings;
    SettingsInstalled in(&settings);
    start(o);
    make("CREATE TABLE lp (k INTEGER PRIMARY KEY, v INTEGER)", "lp", {"CREATE INDEX lp_v ON lp (v)"});
    make("CREATE TABLE lq (k INTEGER PRIMARY KEY)", "lq");
    ASSERT_EQ(run("INSERT INTO lp VALUES (1, 10), (2, 20), (3, 30)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("INSERT INTO lq VALUES (1)"), uint32_t{ERR_SUCCESS}) << last_error;

    // Off: nothing.
    ASSERT_EQ(run("UPDATE lp SET v = v + 1 WHERE k = 2"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("DELETE FROM lq WHERE k = 5"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(settings.recorded, 0);

    settings.record = true;
    ASSERT_EQ(run("UPDATE lp SET v = 0 WHERE k = 1"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(settings.recorded, 1);
    EXPECT_EQ(settings.last_connection, connection());
    EXPECT_NE(settings.last_plan.find("lp"), std::string::npos) << settings.last_plan;
    const std::string update_plan = settings.last_plan;
    ASSERT_EQ(run("DELETE FROM lq WHERE k > 0"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(settings.recorded, 2);
    EXPECT_NE(settings.last_plan.find("lq"), std::string::npos) << settings.last_plan;
    EXPECT_EQ(settings.last_plan.find("lp"), std::string::npos) << "the DELETE's plan replaces the UPDATE's";
    // Nothing changed (warning 474) still ran its plan.
    EXPECT_EQ(run("DELETE FROM lp WHERE v = 999"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(settings.recorded, 3);
    EXPECT_NE(settings.last_plan.find("lp"), std::string::npos) << settings.last_plan;
    // An INSERT and a refused change record nothing.
    ASSERT_EQ(run("INSERT INTO lq VALUES (9)"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(run("UPDATE lp SET k = 3 WHERE k = 2"), uint32_t{ERR_DUPLICATE_UNIQUE});
    EXPECT_EQ(settings.recorded, 3);

    settings.record = false;
    ASSERT_EQ(run("UPDATE lp SET v = 5"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(settings.recorded, 3);
    ASSERT_EQ(run("ROLLBACK"), uint32_t{ERR_SUCCESS}) << last_error;
    stop();
  });
}

// An INSERT undone by its trigger (the error of row ERR_CHANGE_UNDONE_BY_TRIGGER) takes its
// rows back and keeps its error whether or not the connection asks to have it tolerated: an
// answer of success would let the caller commit the rest believing the rows were kept.
TEST_F(DmlStatementsTest, AnInsertUndoneByATriggerStaysAFailureInBothSettings) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    RecordingSettings settings;
    SettingsInstalled in(&settings);
    start(o);
    make("CREATE TABLE ut (k INTEGER PRIMARY KEY)", "ut");
    ASSERT_EQ(run("INSERT INTO ut VALUES (1)"), uint32_t{ERR_SUCCESS}) << last_error;
    for (const bool tolerate : {false, true}) {
      settings.tolerate = tolerate;
      CatalogTxn txn;
      ASSERT_TRUE(cat_current_txn(&txn) && txn.txn != nullptr);
      DmlAtomicOperation op;
      stmt_begin_atomic(txn.txn, &op);
      ASSERT_EQ(run("INSERT INTO ut VALUES (2), (3)"), uint32_t{ERR_SUCCESS}) << last_error;
      err_raise1(ERR_CHANGE_UNDONE_BY_TRIGGER, "ut");
      EXPECT_EQ(txn_end_atomic_insert(&op), 1) << tolerate;
      ASSERT_TRUE(err_pending()) << "the error was dropped with tolerate " << tolerate;
      EXPECT_EQ(err_current_number(), uint32_t{ERR_CHANGE_UNDONE_BY_TRIGGER});
      EXPECT_EQ(std::string(err_row(ERR_CHANGE_UNDONE_BY_TRIGGER)->sqlstate_text), "27W1D");
      EXPECT_LT(err_row(ERR_CHANGE_UNDONE_BY_TRIGGER)->sql_code, 0);
      err_clear();
      EXPECT_EQ(query("SELECT k FROM ut ORDER BY k"), "1\n") << "tolerate " << tolerate;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(query("SELECT k FROM ut ORDER BY k"), "1\n");
    stop();
  });
}

// Omitted columns take their stored defaults (a number, a text) and autoincrement values;
// an explicit value above the maximum raises it, one below leaves it (SQLite's AUTOINCREMENT
// answers the same); every row of an INSERT ... SELECT gets its own value.
TEST_F(DmlStatementsTest, DefaultsAndAutoincrementFollowSqlite) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE d (id INTEGER DEFAULT AUTOINCREMENT PRIMARY KEY, v INTEGER NULL, w INTEGER DEFAULT 5, "
         "note VARCHAR(9) NULL DEFAULT 'n/a')",
         "d");
    Sqlite lite;
    ASSERT_TRUE(lite.exec("CREATE TABLE d (id INTEGER PRIMARY KEY AUTOINCREMENT, v INTEGER, w INTEGER DEFAULT 5, "
                          "note VARCHAR(9) DEFAULT 'n/a')"));
    const std::string read = "SELECT id, v, w, note FROM d ORDER BY id";
    for (const char* sql : {"INSERT INTO d (v) VALUES (1)", "INSERT INTO d (id, v) VALUES (10, 2)",
                            "INSERT INTO d (v, w) VALUES (3, 30)", "INSERT INTO d (id, v, note) VALUES (5, 4, 'five')",
                            "INSERT INTO d (v) VALUES (5)", "INSERT INTO d (v) SELECT v + 100 FROM d WHERE v < 3",
                            "INSERT INTO d (v, note) VALUES (NULL, NULL)", "UPDATE d SET w = 6 WHERE note = 'n/a'"}) {
      int64_t ours = -1;
      int64_t theirs = -1;
      ASSERT_EQ(change(sql, &ours), uint32_t{ERR_SUCCESS}) << sql << ": " << last_error;
      ASSERT_TRUE(lite.exec(sql, &theirs)) << sql;
      EXPECT_EQ(ours, theirs) << sql;
      EXPECT_EQ(query(read), lite.rows(read)) << "after " << sql;
    }
    stop();
  });
}

// The connection's savepoint list as the connection layer keeps it (newest first).
class SqlSavepointList final : public SavepointServices {
 public:
  struct Entry {
    std::string name;
    uint32_t records;
    int32_t savepoint;
  };
  bool find(Connection*, const char* name, SavepointView* out) override {
    for (auto& e : list) {
      if (name == nullptr || e->name == name) {
        *out = SavepointView{e->records, e->savepoint, 0, 0, e.get()};
        return true;
      }
    }
    return false;
  }
  bool push(Connection*, uint32_t records, int32_t savepoint, const char* name) override {
    list.insert(list.begin(), std::make_unique<Entry>(Entry{name != nullptr ? name : "", records, savepoint}));
    return true;
  }
  void free_up_to(Connection*, void* handle) override {
    while (!list.empty()) {
      const bool last = list.front().get() == handle;
      list.erase(list.begin());
      if (last) return;
    }
  }
  void close_cursors_after(Connection*, uint32_t) override {}
  std::vector<std::unique_ptr<Entry>> list;
};

// SAVEPOINT, ROLLBACK TO SAVEPOINT and RELEASE SAVEPOINT through SQL text take back exactly
// the data changes made after the savepoint; a refused statement between them takes back
// only its own rows.
TEST_F(DmlStatementsTest, SavepointStatementsTakeBackTheChangesAfterThem) {
  SqlSavepointList savepoints;
  stmt_set_savepoint_services(&savepoints);
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    make("CREATE TABLE s (k INTEGER PRIMARY KEY, v INTEGER NULL)", "s");
    const std::string read = "SELECT k, v FROM s ORDER BY k";
    struct Step {
      const char* sql;
      uint32_t row;
      const char* rows;  // the table afterwards
    };
    const Step steps[] = {
        {"INSERT INTO s VALUES (1, 10)", ERR_SUCCESS, "1|10\n"},
        {"SAVEPOINT a", ERR_SUCCESS, "1|10\n"},
        {"INSERT INTO s VALUES (2, 20)", ERR_SUCCESS, "1|10\n2|20\n"},
        {"SAVEPOINT b", ERR_SUCCESS, "1|10\n2|20\n"},
        {"UPDATE s SET v = v + 1", ERR_SUCCESS, "1|11\n2|21\n"},
        {"INSERT INTO s SELECT k + 2, v FROM s", ERR_SUCCESS, "1|11\n2|21\n3|11\n4|21\n"},
        {"INSERT INTO s SELECT k + 1, v FROM s", ERR_DUPLICATE_UNIQUE, "1|11\n2|21\n3|11\n4|21\n"},
        {"ROLLBACK TO SAVEPOINT b", ERR_SUCCESS, "1|10\n2|20\n"},
        {"DELETE FROM s WHERE k = 1", ERR_SUCCESS, "2|20\n"},
        // A rollback to a savepoint ends it with the newer ones.
        {"ROLLBACK TO SAVEPOINT a", ERR_SUCCESS, "1|10\n"},
        {"ROLLBACK TO SAVEPOINT a", ERR_SAVEPOINT_NOT_FOUND, "1|10\n"},
        {"SAVEPOINT c", ERR_SUCCESS, "1|10\n"},
        {"INSERT INTO s VALUES (5, 50)", ERR_SUCCESS, "1|10\n5|50\n"},
        {"RELEASE SAVEPOINT c", ERR_SUCCESS, "1|10\n5|50\n"},
        {"ROLLBACK TO SAVEPOINT c", ERR_SAVEPOINT_NOT_FOUND, "1|10\n5|50\n"},
        {"COMMIT", ERR_SUCCESS, "1|10\n5|50\n"},
        {"DELETE FROM s", ERR_SUCCESS, ""},
        {"ROLLBACK", ERR_SUCCESS, "1|10\n5|50\n"},
    };
    for (const Step& step : steps) {
      EXPECT_EQ(run(step.sql), step.row) << step.sql << ": " << last_error;
      EXPECT_EQ(query(read), step.rows) << "after " << step.sql;
    }
    stop();
  });
  stmt_set_savepoint_services(nullptr);
}

}  // namespace
}  // namespace dml_test
