// Reads one integer column of a SQLite query back and counts where it differs from the
// expected values (a missing, extra or different row each count once).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

inline int sqlite_readback_mismatches(sqlite3* db, const char* sql, const std::vector<uint64_t>& want) {
  int bad = 0;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) return 1;
  size_t n = 0;
  for (; sqlite3_step(q) == SQLITE_ROW; ++n)
    if (n >= want.size() || uint64_t(sqlite3_column_int64(q, 0)) != want[n]) ++bad;
  if (n != want.size()) ++bad;
  sqlite3_finalize(q);
  return bad;
}
