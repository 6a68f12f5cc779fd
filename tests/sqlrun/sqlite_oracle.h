// SQLite as the oracle of the SQL-text tests: an in-memory database that runs the same
// statements and hands back rows in the runner's cell form (NULL, integer, or text; a real
// or blob column comes back as SQLite's text of it).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sqlrun.h"

namespace sqlrun {

// Queries every oracle of the process answered; the test main prints the total.
inline long g_oracle_queries = 0;

class SqliteOracle {
 public:
  SqliteOracle() { sqlite3_open(":memory:", &db_); }
  // Each oracle says how many queries it answered, so a seeded run's count is on record.
  ~SqliteOracle() {
    if (queries_ > 0) std::printf("[ oracle   ] %ld queries answered by SQLite and compared\n", queries_);
    sqlite3_close(db_);
  }
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message != nullptr ? message : "");
    sqlite3_free(message);
  }

  std::vector<Row> query(const std::string& sql) {
    ++queries_;
    ++g_oracle_queries;
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: r.push_back(Cell::null_cell()); break;
          case SQLITE_INTEGER: r.push_back(Cell::of(int64_t(sqlite3_column_int64(st, i)))); break;
          default: r.push_back(Cell::of(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))))); break;
        }
      }
      rows.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return rows;
  }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  long queries_ = 0;
};

}  // namespace sqlrun
