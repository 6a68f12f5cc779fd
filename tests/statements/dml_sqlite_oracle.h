// SQLite in memory: the oracle of the statement tests. Each statement answers whether it
// succeeded and the rows it changed (a failure's message in `error`); rows() reads a query
// as "a|b\n" lines.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace dml_test {

class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  bool exec(const std::string& sql, int64_t* changes = nullptr) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) error = message != nullptr ? message : "";
    sqlite3_free(message);
    if (changes != nullptr) *changes = rc == SQLITE_OK ? sqlite3_changes(db_) : 0;
    return rc == SQLITE_OK;
  }
  std::string rows(const std::string& sql) {
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "prepare failed";
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) out += '|';
        const unsigned char* t = sqlite3_column_text(st, i);
        out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out += '\n';
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string error;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace dml_test
