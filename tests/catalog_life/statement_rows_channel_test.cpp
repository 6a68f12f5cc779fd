// Query rows through the statement entry into a scripted channel: a client connection of a
// real database file runs SQL texts as a client's requests do (req_compile_text, then
// req_execute_statement answering the client) with the engine's services installed, into
// a ClientChannel of the test that records the replies. The rows a query sends equal
// SQLite's for the same rows and statement; a kind without an executor answers 414.
//
// The statement memory monitor weighs a task's heap pages against a fair share of the cache
// among the engine's worker tasks. The server starts its workers before any database, so
// the count is never 0 where a statement runs; this harness runs its statements on its own
// task with no worker started, and there the monitor stops every growing node at once (a
// hash join answers 417). The harness reports the one task that runs the statements.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "catalog/database_start.h"
#include "catalog/new_database.h"
#include "catalog/user_directory.h"
#include "client_connection_test_support.h"
#include "database_life_test_support.h"
#include "exec/memory_monitor.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "host/engine_startup.h"
#include "server/connection.h"
#include "server/connection_slot.h"
#include "server/engine_services.h"
#include "server/statement_entry.h"
#include "sql/parse_nodes.h"
#include "statements/authority.h"
#include "values/client_channel.h"

namespace statement_rows_channel_test {

using namespace life_test;

// Records the description and the values of each result (numbers and NULLs) and the other
// replies by name.
class RowsChannel final : public ClientChannel {
 public:
  int begin_rows(int kind, int32_t) override {
    ops.push_back("rows " + std::to_string(kind));
    columns = 0;
    cells.clear();
    return 1;
  }
  int describe_column(const ColumnDescription&) override {
    ++columns;
    return 1;
  }
  int put_null(int, int32_t) override {
    cells.push_back("NULL");
    return 1;
  }
  int put_value(int, const void* data, uint32_t length, uint32_t, int) override {
    int64_t v = 0;
    switch (length) {
      case 1: v = *static_cast<const int8_t*>(data); break;
      case 2: { int16_t x; std::memcpy(&x, data, 2); v = x; break; }
      case 4: { int32_t x; std::memcpy(&x, data, 4); v = x; break; }
      case 8: std::memcpy(&v, data, 8); break;
      default: cells.push_back("?" + std::to_string(length)); return 1;
    }
    cells.push_back(std::to_string(v));
    return 1;
  }
  int send_short_value(int type, const void*, uint32_t length, uint32_t, const ValueRowPosition*) override {
    cells.push_back("?type" + std::to_string(type) + "/" + std::to_string(length));
    return 1;
  }
  int completion(uint8_t kind, int32_t, int32_t) override {
    ops.push_back("completion " + std::to_string(kind));
    return 1;
  }
  int end_of_request(Connection*, int, int) override {
    ops.push_back("end " + std::to_string(err_current_number()));
    return 1;
  }
  // The rows of the last result, each as its cells joined by '|', sorted.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    if (columns == 0) return out;
    for (size_t i = 0; i + columns <= cells.size(); i += columns) {
      std::string line;
      for (size_t c = 0; c < columns; ++c) line += (c == 0 ? "" : "|") + cells[i + c];
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> ops;
  std::vector<std::string> cells;
  size_t columns = 0;
};

std::vector<std::string> sqlite_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (c != 0) line += "|";
      line += sqlite3_column_type(st, c) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int64(st, c));
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  std::sort(out.begin(), out.end());
  return out;
}

class StatementRowsChannel : public EngineServicesLifeTest {
 protected:
  static std::string& last_error() {
    static std::string text;
    return text;
  }
  // Runs a text as a client's request does; the error row it ended with.
  static uint32_t run(Connection* c, const std::string& text) {
    err_clear();
    StatementRecord* st = req_compile_text(c, text.data(), static_cast<uint32_t>(text.size()), 0);
    if (st == nullptr) {
      last_error() = err_current_state()->args;
      return err_current_number();
    }
    req_execute_statement(c, st, 0, 0, 1);
    req_statement_services()->free_statement(st);
    const uint32_t row = err_current_number();
    last_error() = err_current_state()->args;
    err_clear();
    return row;
  }
};

TEST_F(StatementRowsChannel, QueryRowsEqualSqlitesAndAKindWithoutAnExecutorAnswers414) {
  const std::string path = dir_.file("rows.db");
  start_cache(2048);
  sqlite3* oracle = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &oracle), SQLITE_OK);
  in_life_task([&] {
    // A new database as the server makes one: catalog and administrator (user 1).
    ASSERT_EQ(create_admin_database(path, "Rows-pw-1"), 0);
    ASSERT_EQ(start(path, "rows", false), DBSTART_ROW_STARTED) << err_current_state()->args;
    Database* db = enter("rows");
    ASSERT_NE(db, nullptr);
    // The new database's administrator runs the texts.
    RowsChannel channel;
    auto scope = std::make_unique<AdminConnectionScope>(db, &channel);
    Connection* c = scope->connection();
    ASSERT_NE(c, nullptr);
    const std::string create = "CREATE TABLE t (k INT PRIMARY KEY, a INT, b INT)";
    ASSERT_EQ(run(c, create), uint32_t{ERR_SUCCESS}) << last_error();
    sqlite3_exec(oracle, create.c_str(), nullptr, nullptr, nullptr);
    const std::string join = "SELECT x.k, y.k FROM t x JOIN t y ON x.a = y.b WHERE x.k < 20";
    std::mt19937 rng(65072);
    auto cell = [&rng](int range) { return rng() % 6 == 0 ? std::string("NULL") : std::to_string(int(rng() % range) - 2); };
    for (int k = 1; k <= 80; ++k) {
      const std::string insert = "INSERT INTO t VALUES (" + std::to_string(k) + ", " + cell(9) + ", " + cell(9) + ")";
      ASSERT_EQ(run(c, insert), uint32_t{ERR_SUCCESS}) << insert << ": " << last_error();
      sqlite3_exec(oracle, insert.c_str(), nullptr, nullptr, nullptr);
    }
    ASSERT_EQ(run(c, "COMMIT"), uint32_t{ERR_SUCCESS});
    // With the server's own worker count and no worker started, a hash join's build is
    // refused before it takes a page: 417, and the connection goes on. Then the harness
    // reports the task that runs the statements as the one worker.
    ASSERT_EQ(srv_engine_worker_tasks(), 0u);
    EXPECT_EQ(run(c, join), uint32_t{ERR_OUT_OF_MEMORY});
    OneWorkerScope one_worker;
    const char* queries[] = {
        "SELECT k, a, b FROM t WHERE a > 3",
        "SELECT a, COUNT(*) FROM t GROUP BY a",
        "SELECT k FROM t WHERE b IS NULL OR a < b",
        "SELECT MIN(k), MAX(k), COUNT(b) FROM t",
        "SELECT a + b, k FROM t WHERE k BETWEEN 10 AND 30",
        "SELECT DISTINCT a FROM t",
        "SELECT k, a FROM t WHERE a IN (1, 3, 5) AND b IS NOT NULL",
        "SELECT k FROM t WHERE a = (SELECT MAX(b) FROM t)",
        join.c_str(),
        "SELECT x.k, y.a FROM t x LEFT JOIN t y ON y.k = x.a WHERE x.k <= 40",
        "SELECT x.a, COUNT(*), MAX(y.k) FROM t x JOIN t y ON x.a = y.a GROUP BY x.a ORDER BY x.a",
    };
    for (const char* q : queries) {
      ASSERT_EQ(run(c, q), uint32_t{ERR_SUCCESS}) << q << ": " << last_error();
      const std::vector<std::string> expected = sqlite_rows(oracle, q);
      EXPECT_FALSE(expected.empty()) << q;
      EXPECT_EQ(channel.rows(), expected) << q;
    }
    // A kind whose executor is not part of the engine: 414, and the connection goes on.
    EXPECT_EQ(run(c, "COMMENT ON TABLE t IS 'x'"), uint32_t{ERR_ROW_NO_EXECUTOR});
    ASSERT_EQ(run(c, "SELECT COUNT(*) FROM t"), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(channel.rows(), (std::vector<std::string>{"80"}));
    scope.reset();
    leave(db);
    EXPECT_EQ(db_stop("rows", false, false), DBSTART_ROW_STARTED);
  });
  sqlite3_close(oracle);
  stop_cache();
}

}  // namespace statement_rows_channel_test
