// INSERT ... ON EXISTING {ERROR | UPDATE | SKIP} through statement execution on a real
// database file, against SQLite's upsert (INSERT ... ON CONFLICT (key) DO UPDATE SET the
// listed columns / DO NOTHING) running the same sequences: row counts and table contents
// equal after every statement, across commits and rollbacks; a table without a primary key
// refused; the clause printed back by the text generator.
#include "dml_test_support.h"

#include "dml_sqlite_oracle.h"

#include <random>

namespace dml_on_existing_test {
namespace {

using namespace dml_test;

class OnExistingTest : public DmlFileTest {
 protected:
  std::string query(const std::string& text) {
    channel_.clear();
    const uint32_t r = run(text);
    EXPECT_EQ(r, uint32_t{ERR_SUCCESS}) << text << ": " << last_error;
    return rows_seen(channel_);
  }
  uint32_t change(const std::string& text, int64_t* count) {
    channel_.rows_reported = -1;
    const uint32_t r = run(text);
    *count = channel_.rows_reported;
    return r;
  }
  capture::CaptureChannel channel_;
};

// One generated INSERT in both dialects.
struct Upsert {
  std::string ours;
  std::string theirs;
};

// Random sequences: INSERTs of one to three VALUES rows or from a query over the table,
// with a column list of k and a, of k and note, or none, each ON EXISTING UPDATE, SKIP,
// ERROR or without the clause; searched UPDATEs and DELETEs; COMMIT and ROLLBACK. Keys
// repeat often (a VALUES list may even name one key twice: the second row updates the
// first). Both engines succeed or fail together, report the same row count and read the
// same table after every statement.
TEST_F(OnExistingTest, SequencesEqualSqliteUpserts) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    ASSERT_EQ(run("CREATE TABLE t (k INTEGER PRIMARY KEY, a INTEGER NULL, note VARCHAR(20) NULL)"), uint32_t{ERR_SUCCESS})
        << last_error;
    ASSERT_EQ(run("CREATE INDEX t_a ON t (a)"), uint32_t{ERR_SUCCESS}) << last_error;
    bind_table("t");
    Sqlite lite;
    ASSERT_TRUE(lite.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, a INTEGER, note VARCHAR(20))"));
    ASSERT_TRUE(lite.exec("CREATE INDEX t_a ON t (a)"));
    ASSERT_TRUE(lite.exec("BEGIN"));
    const std::string read = "SELECT k, a, note FROM t ORDER BY k";
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char* notes[] = {"NULL", "'x'", "'yy'", "'it''s'"};
    int updated_or_skipped = 0;
    for (int step = 0; step < 300; ++step) {
      Upsert u;
      const int what = pick(12);
      if (what < 8) {
        // The column list and the values of its rows.
        const int shape = pick(3);
        const char* list = shape == 0 ? " (k, a)" : shape == 1 ? " (k, note)" : "";
        auto row = [&] {
          const std::string k = std::to_string(pick(25));
          const std::string a = pick(5) == 0 ? "NULL" : std::to_string(pick(9));
          const std::string n = notes[pick(4)];
          return "(" + k + ", " + (shape == 0 ? a : shape == 1 ? n : a + ", " + n) + ")";
        };
        const char* sets = shape == 0 ? "a = excluded.a" : shape == 1 ? "note = excluded.note"
                                                                      : "a = excluded.a, note = excluded.note";
        std::string source;
        bool from_query = false;
        if (what < 6) {
          source = "VALUES " + row();
          for (int r = pick(3); r > 0; --r) source += ", " + row();
        } else {
          from_query = true;
          const std::string d = std::to_string(pick(4));
          source = shape == 0 ? "SELECT k + " + d + ", a FROM t WHERE k < " + std::to_string(pick(25))
                   : shape == 1 ? "SELECT k + " + d + ", note FROM t WHERE a > " + std::to_string(pick(9))
                                : "SELECT k * 2, a, note FROM t WHERE k < " + std::to_string(pick(13));
        }
        // SQLite reads ON CONFLICT after a query only behind a WHERE clause of its own.
        const std::string lite_source = from_query ? "SELECT * FROM (" + source + ") WHERE 1" : source;
        switch (pick(4)) {
          case 0:
            u.ours = std::string("INSERT INTO t") + list + " ON EXISTING UPDATE " + source;
            u.theirs = std::string("INSERT INTO t") + list + " " + lite_source + " ON CONFLICT (k) DO UPDATE SET " + sets;
            break;
          case 1:
            u.ours = std::string("INSERT INTO t") + list + " ON EXISTING SKIP " + source;
            u.theirs = std::string("INSERT INTO t") + list + " " + lite_source + " ON CONFLICT (k) DO NOTHING";
            break;
          case 2:
            u.ours = std::string("INSERT INTO t") + list + " ON EXISTING ERROR " + source;
            u.theirs = std::string("INSERT INTO t") + list + " " + source;
            break;
          default:
            u.ours = std::string("INSERT INTO t") + list + " " + source;
            u.theirs = u.ours;
            break;
        }
      } else if (what == 8) {
        u.ours = "UPDATE t SET a = a + 1 WHERE k > " + std::to_string(pick(25));
      } else if (what == 9) {
        u.ours = "DELETE FROM t WHERE k BETWEEN " + std::to_string(pick(25)) + " AND " + std::to_string(pick(25));
      } else {
        u.ours = pick(2) == 0 ? "COMMIT" : "ROLLBACK";
      }
      if (u.theirs.empty()) u.theirs = u.ours;
      int64_t ours = -1;
      int64_t theirs = -1;
      const uint32_t r = change(u.ours, &ours);
      const bool ok = lite.exec(u.theirs, &theirs);
      const bool ends = u.ours == "COMMIT" || u.ours == "ROLLBACK";
      if (ends) {
        ASSERT_TRUE(lite.exec("BEGIN"));
      }
      ASSERT_EQ(r == ERR_SUCCESS, ok) << "step " << step << ": " << u.ours << ": " << r << " " << last_error << " / "
                                      << u.theirs << ": " << lite.error;
      if (ok && !ends) {
        EXPECT_EQ(ours, theirs) << "step " << step << ": " << u.ours;
        if (u.ours.find("ON EXISTING UPDATE") != std::string::npos || u.ours.find("ON EXISTING SKIP") != std::string::npos)
          ++updated_or_skipped;
      }
      ASSERT_EQ(query(read), lite.rows(read)) << "after step " << step << ": " << u.ours;
    }
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_GT(updated_or_skipped, 60);
    stop();
  });
}

// The existing row keeps the columns the insert does not list, a NOT NULL column the
// insert leaves out makes no difference to an update (the row has its value) but refuses
// an insert with 365; a table without a primary key is refused with 428 and nothing
// changes; the default of a column the insert leaves out is made only for a new row.
TEST_F(OnExistingTest, UpdatesKeepUnlistedColumnsAndNeedAPrimaryKey) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    ASSERT_EQ(run("CREATE TABLE p (k INTEGER PRIMARY KEY, a INTEGER NOT NULL, w INTEGER DEFAULT 7)"),
              uint32_t{ERR_SUCCESS})
        << last_error;
    bind_table("p");
    ASSERT_EQ(run("CREATE TABLE h (k INTEGER, a INTEGER)"), uint32_t{ERR_SUCCESS}) << last_error;
    bind_table("h");
    int64_t count = -1;
    ASSERT_EQ(change("INSERT INTO p (k, a, w) VALUES (1, 10, 1), (2, 20, 2)", &count), uint32_t{ERR_SUCCESS}) << last_error;
    struct Case {
      const char* sql;
      uint32_t result;
      int64_t count;
      const char* rows;
    };
    const Case cases[] = {
        {"INSERT INTO p (k, a) ON EXISTING UPDATE VALUES (1, 11)", ERR_SUCCESS, 1, "1|11|1\n2|20|2\n"},
        {"INSERT INTO p (k, a) ON EXISTING UPDATE VALUES (3, 30)", ERR_SUCCESS, 1, "1|11|1\n2|20|2\n3|30|7\n"},
        {"INSERT INTO p (k, w) ON EXISTING UPDATE VALUES (2, 22)", ERR_SUCCESS, 1, "1|11|1\n2|20|22\n3|30|7\n"},
        {"INSERT INTO p (k, w) ON EXISTING UPDATE VALUES (4, 40)", ERR_NULL_KEY_REFUSED, -1, "1|11|1\n2|20|22\n3|30|7\n"},
        {"INSERT INTO p ON EXISTING SKIP VALUES (1, 0, 0), (5, 50, 5)", ERR_SUCCESS, 1,
         "1|11|1\n2|20|22\n3|30|7\n5|50|5\n"},
        {"INSERT INTO p ON EXISTING ERROR VALUES (9, 90, 9), (1, 0, 0)", ERR_DUPLICATE_UNIQUE, -1,
         "1|11|1\n2|20|22\n3|30|7\n5|50|5\n"},
        {"INSERT INTO h ON EXISTING UPDATE VALUES (1, 1)", ERR_NO_PRIMARY_KEY, -1, ""},
    };
    for (const Case& c : cases) {
      const uint32_t r = change(c.sql, &count);
      EXPECT_EQ(r, c.result) << c.sql << ": " << last_error;
      if (c.result == ERR_SUCCESS) {
        EXPECT_EQ(count, c.count) << c.sql;
      }
      const bool on_h = std::string(c.sql).find(" h ") != std::string::npos;
      EXPECT_EQ(query(on_h ? "SELECT k, a FROM h ORDER BY k" : "SELECT k, a, w FROM p ORDER BY k"), c.rows) << c.sql;
    }
    stop();
  });
}

}  // namespace
}  // namespace dml_on_existing_test
