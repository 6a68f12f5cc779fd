// UPDATE and DELETE by the whole primary key of one table find their row through a table
// cursor instead of the optimizer's plan; the statement code does the rest (SET values,
// checks, triggers, foreign keys, index upkeep) on either path. Which statements take that
// path is a table of cases, and generated sequences of key lookups, one-row INSERTs and
// UPDATEs and DELETEs by key end in the same rows with the path on, with it off, and in
// SQLite.
#include "dml_test_support.h"

#include "dml_sqlite_oracle.h"

#include <random>

#include "exec/direct_table.h"
#include "statements/dml_statements.h"

namespace dml_direct_test {
namespace {

using namespace dml_test;

class DmlDirectTest : public DmlFileTest {
 protected:
  void TearDown() override {
    g_direct_table_path.store(1);
    DmlFileTest::TearDown();
  }
  // Runs a text: its answer, and whether a direct statement was built for it.
  uint32_t run_counted(const std::string& text, bool* direct) {
    const uint64_t before = g_direct_statements_built.load();
    const uint32_t r = run(text);
    *direct = g_direct_statements_built.load() != before;
    return r;
  }
  // Makes k3 with its index here and in `lite`.
  void make_k3(Sqlite* lite);
  std::string query(const std::string& text) {
    channel_.clear();
    const uint32_t r = run(text);
    EXPECT_EQ(r, uint32_t{ERR_SUCCESS}) << text << ": " << last_error;
    return rows_seen(channel_);
  }
  capture::CaptureChannel channel_;
};

constexpr const char* kCreate =
    "CREATE TABLE k3 (a INTEGER, b INTEGER, c INTEGER, v VARCHAR(12) NULL, w INTEGER NULL, PRIMARY KEY (a, b, c))";
constexpr const char* kIndex = "CREATE INDEX k3_w ON k3 (w)";
constexpr const char* kRead = "SELECT a, b, c, v, w FROM k3 ORDER BY a, b, c";

void DmlDirectTest::make_k3(Sqlite* lite) {
  ASSERT_EQ(run(kCreate), uint32_t{ERR_SUCCESS}) << last_error;
  ASSERT_EQ(run(kIndex), uint32_t{ERR_SUCCESS}) << last_error;
  bind_table("k3");
  ASSERT_TRUE(lite->exec(kCreate));
  ASSERT_TRUE(lite->exec(kIndex));
}

// Which changes take the direct path: a table of cases, each also run in SQLite (same
// answer, same rows after it). One value too many in an INSERT is 353.
TEST_F(DmlDirectTest, EligibilityIsATableOfCases) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    Sqlite lite;
    make_k3(&lite);
    if (HasFatalFailure()) return;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b)
        for (int c = 1; c <= 3; ++c) {
          const std::string sql = "INSERT INTO k3 VALUES (" + std::to_string(a) + ", " + std::to_string(b) + ", " +
                                  std::to_string(c) + ", 'r" + std::to_string(a * 100 + b * 10 + c) + "', " +
                                  std::to_string((a + b + c) % 4) + ")";
          ASSERT_EQ(run(sql), uint32_t{ERR_SUCCESS}) << sql << ": " << last_error;
          ASSERT_TRUE(lite.exec(sql));
        }
    struct Case {
      const char* sql;
      bool direct;
      uint32_t answer;
      bool in_sqlite = true;  // SQLite does not hold a text to its declared length
    } cases[] = {
        // Two of three key columns: many rows, the optimizer's path.
        {"DELETE FROM k3 WHERE a = 1 AND b = 2", false, ERR_SUCCESS},
        {"UPDATE k3 SET v = 'two' WHERE a = 2 AND c = 1", false, ERR_SUCCESS},
        // All three (in any order, the constant on either side): the table cursor.
        {"DELETE FROM k3 WHERE a = 1 AND b = 3 AND c = 3", true, ERR_SUCCESS},
        {"DELETE FROM k3 WHERE c = 2 AND 3 = a AND b = 3", true, ERR_SUCCESS},
        {"DELETE FROM k3 WHERE a = 9 AND b = 9 AND c = 9", true, DML_WARNING_NOTHING_CHANGED},
        {"UPDATE k3 SET v = 'new', w = w + 10 WHERE a = 2 AND b = 2 AND c = 2", true, ERR_SUCCESS},
        {"UPDATE k3 SET w = NULL WHERE a = 3 AND b = 1 AND c = 1 AND w = 1", true, ERR_SUCCESS},
        {"UPDATE k3 SET w = 7 WHERE a = 3 AND b = 1 AND c = 2 AND w = 3", true, DML_WARNING_NOTHING_CHANGED},
        {"UPDATE k3 SET v = v || 'x', w = (a + b) * c WHERE a = 2 AND b = 3 AND c = 1", true, ERR_SUCCESS},
        {"UPDATE k3 SET c = 9 WHERE a = 2 AND b = 3 AND c = 3", true, ERR_SUCCESS},  // a key column moves
        {"UPDATE k3 SET v = 'n' WHERE a = 3 AND b = 3 AND c = 3 AND v = 'r333'", true, ERR_SUCCESS},
        // A taken key, and a value too long for its column: refused on both paths.
        {"UPDATE k3 SET c = 2 WHERE a = 3 AND b = 2 AND c = 1", true, ERR_DUPLICATE_UNIQUE},
        {"UPDATE k3 SET v = 'far too long a text' WHERE a = 3 AND b = 2 AND c = 1", true, ERR_STRING_TRUNCATED,
         false},
        // Shapes the cursor would not find the same rows for keep the optimizer.
        {"UPDATE k3 SET w = (SELECT MAX(w) FROM k3) WHERE a = 1 AND b = 1 AND c = 1", false, ERR_SUCCESS},
        {"DELETE FROM k3 WHERE a = 1 AND b = 1 AND c = 2 OR a = 3", false, ERR_SUCCESS},
        {"DELETE FROM k3 WHERE a = 2 AND b = 1 AND c > 1", false, ERR_SUCCESS},
        {"DELETE FROM k3 WHERE a = 2 AND b = 1 AND c = 1 AND a = 3", false, DML_WARNING_NOTHING_CHANGED},
        {"DELETE FROM k3 WHERE a = 2 AND b = 1 AND c = 1.0", false, ERR_SUCCESS},
        // INSERT: a VALUES list never meets the optimizer; one value too many or too few is 353.
        {"INSERT INTO k3 VALUES (5, 5, 5, 'five', 5, 6)", false, ERR_INSERT_VALUE_COUNT},
        {"INSERT INTO k3 (a, b, c) VALUES (5, 5)", false, ERR_INSERT_VALUE_COUNT},
        {"INSERT INTO k3 VALUES (5, 5, 5, 'five', 5)", false, ERR_SUCCESS},
    };
    for (const Case& c : cases) {
      bool direct = false;
      const uint32_t r = run_counted(c.sql, &direct);
      EXPECT_EQ(direct, c.direct) << c.sql;
      EXPECT_EQ(r == ERR_SUCCESS ? last_row : r, c.answer) << c.sql << ": " << last_error;
      if (!c.in_sqlite) continue;
      const bool lite_ok = lite.exec(c.sql);
      EXPECT_EQ(lite_ok, r == ERR_SUCCESS) << c.sql;
      EXPECT_EQ(query(kRead), lite.rows(kRead)) << "after " << c.sql;
    }
    // With the switch off nothing takes the direct path.
    g_direct_table_path.store(0);
    bool direct = false;
    EXPECT_EQ(run_counted("DELETE FROM k3 WHERE a = 1 AND b = 1 AND c = 3", &direct), uint32_t{ERR_SUCCESS});
    EXPECT_FALSE(direct);
    ASSERT_TRUE(lite.exec("DELETE FROM k3 WHERE a = 1 AND b = 1 AND c = 3"));
    EXPECT_EQ(query(kRead), lite.rows(kRead));
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    stop();
  });
}

// A generated sequence of lookups, one-row INSERTs (some of a taken key), UPDATEs of key and
// non-key columns and DELETEs by the whole key, with commits and rollbacks, run with the path
// on and again with it off: every statement answers as SQLite does and both runs end in the
// same rows; the lookups by the secondary index see every change the direct path made.
TEST_F(DmlDirectTest, GeneratedChangesByKeyEndAlikeOnAndOffAndInSqlite) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    std::string final_rows[2];
    int direct_runs[2] = {0, 0};
    for (int pass = 0; pass < 2; ++pass) {
      g_direct_table_path.store(pass == 0 ? 1 : 0);
      if (pass == 1) {
        ASSERT_EQ(run("DROP TABLE k3"), uint32_t{ERR_SUCCESS}) << last_error;
        ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
        stop();
        start(o);
      }
      Sqlite lite;
      make_k3(&lite);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(lite.exec("BEGIN"));
      std::mt19937 rng(6702);  // the same sequence in both passes
      auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
      auto key = [&](const char* sep) {
        return "a = " + std::to_string(pick(4)) + sep + std::to_string(pick(4)) + " = b" + sep + "c = " +
               std::to_string(pick(3));
      };
      for (int step = 0; step < 500; ++step) {
        std::string sql;
        bool is_query = false;
        switch (pick(9)) {
          case 0:
          case 1:
            sql = "INSERT INTO k3 VALUES (" + std::to_string(pick(4)) + ", " + std::to_string(pick(4)) + ", " +
                  std::to_string(pick(3)) + ", 'v" + std::to_string(pick(50)) + "', " +
                  (pick(4) == 0 ? std::string("NULL") : std::to_string(pick(6))) + ")";
            break;
          case 2: sql = "UPDATE k3 SET w = w + 1, v = 'u" + std::to_string(pick(9)) + "' WHERE " + key(" AND "); break;
          case 3: sql = "UPDATE k3 SET c = " + std::to_string(pick(3)) + " WHERE " + key(" AND "); break;
          case 4: sql = "UPDATE k3 SET w = NULL WHERE " + key(" AND "); break;
          case 5: sql = "DELETE FROM k3 WHERE " + key(" AND "); break;
          case 6:
            sql = "SELECT v, w FROM k3 WHERE " + key(" AND ");
            is_query = true;
            break;
          case 7:
            sql = "SELECT a, b, c FROM k3 WHERE w = " + std::to_string(pick(6)) + " ORDER BY a, b, c";
            is_query = true;
            break;
          default: sql = pick(3) == 0 ? "ROLLBACK" : "COMMIT"; break;
        }
        const uint64_t before = g_direct_statements_built.load();
        if (is_query) {
          EXPECT_EQ(query(sql), lite.rows(sql)) << "step " << step << ": " << sql;
        } else {
          const uint32_t r = run(sql);
          const bool ok = lite.exec(sql);
          ASSERT_EQ(r == ERR_SUCCESS, ok) << "step " << step << ": " << sql << ": " << r << " " << last_error;
          if (sql == "COMMIT" || sql == "ROLLBACK") {
            ASSERT_TRUE(lite.exec("BEGIN"));
          }
        }
        direct_runs[pass] += g_direct_statements_built.load() != before ? 1 : 0;
        ASSERT_EQ(query(kRead), lite.rows(kRead)) << "after step " << step << ": " << sql;
      }
      ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
      final_rows[pass] = query(kRead);
    }
    EXPECT_EQ(final_rows[0], final_rows[1]);
    EXPECT_GT(direct_runs[0], 200);
    EXPECT_EQ(direct_runs[1], 0);
    stop();
  });
}

}  // namespace
}  // namespace dml_direct_test
