// CREATE INDEX on a table whose keys take many times the memory an index build may sort
// in, on a server whose page cache is 2 MB: the build spills sorted runs to the temporary
// file and merges them. Held in memory the keys took the cache's every page: the server
// stopped with "the page cache is exhausted". After a restart (with a larger cache, for
// the checks' row reads) the indexes pass VALIDATE INDEX, and queries over their keys
// answer the rows SQLite's ORDER BY answers over the same data. The server's peak
// resident memory grows by less than the keys would take held in memory at once.
//
//   rowan-index-build-wire --server <rowan-server>
#include <sqlite3.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "wire/wire_check.h"
#include "common/server_process.h"

namespace {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::NativeClient;

using wire_check::g_failures;

std::string show(const Answer& a) { return wire_check::answer_text(a); }
bool failed(const Answer& a) { return !a.well_formed || !a.completed || (a.error && a.error->sql_code < 0); }

struct Row {
  int k;
  std::string s;  // empty: NULL
  int n;
};

// Lower-case letters only (both sides order them by their bytes), sharing long prefixes so
// that equal stored prefixes are decided by the values; every ninth text NULL.
std::vector<Row> make_rows(uint32_t count) {
  std::mt19937 rng(97);
  static const char* prefixes[] = {"mmmmmmmmmmmm", "mmmmmmmmmmmn", "qqqq", "a", "zzzzzzzzzzzzzzzzzzzz"};
  std::vector<Row> rows;
  rows.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Row r;
    r.k = int(i * 7919u % 1000003u);
    if (rng() % 9 != 0) {
      r.s = prefixes[rng() % 5];
      const uint32_t tail = rng() % 20;
      for (uint32_t j = 0; j < tail; ++j) r.s += char('a' + rng() % 26);
    }
    r.n = int(rng() % 300);
    rows.push_back(std::move(r));
  }
  return rows;
}

Bytes items_of(const std::vector<Row>& rows, size_t first, size_t count) {
  Bytes b;
  auto put_int = [&](int v) {
    Bytes le;
    for (int i = 0; i < 4; ++i) le.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    rowan_client::put_item(&b, 112, le);
  };
  for (size_t i = first; i < first + count; ++i) {
    put_int(rows[i].k);
    if (rows[i].s.empty()) rowan_client::put_empty(&b, 103);
    else rowan_client::put_item(&b, 125, rows[i].s);
    put_int(rows[i].n);
    rowan_client::put_item(&b, 132, Bytes{0});
  }
  return b;
}

std::vector<std::string> lite_rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"(prepare failed)"};
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* x = sqlite3_column_text(st, c);
      line += (c == 0 ? "" : "|") + std::string(x == nullptr ? "NULL" : reinterpret_cast<const char*>(x));
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  return out;
}

// The server's peak resident set (VmHWM), in KB; 0 when unreadable.
long peak_resident_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) server_path = argv[++i];
  }
  if (server_path.empty()) {
    std::fprintf(stderr, "usage: rowan-index-build-wire --server <rowan-server>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rowan_test::ScratchServer server;
  if (!server.start(server_path, "idxbuild", "2m", {"-c", "2m"})) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  // Held in memory, each key takes an expression node and its value's buffer (some 200
  // bytes): 100,000 rows' keys are about 20 MB, ten times the whole page cache (40,000
  // under AddressSanitizer, where every row costs several times as much: four times it).
#ifdef ROWAN_ASAN
  const uint32_t kRows = 40000;
  const uint32_t kReceiveLimitMs = 300000;
#else
  const uint32_t kRows = 100000;
  const uint32_t kReceiveLimitMs = 120000;
#endif
  const std::vector<Row> rows = make_rows(kRows);
  sqlite3* lite = nullptr;
  sqlite3_open(":memory:", &lite);
  NativeClient c;
  if (!c.open_session(server.port(), "UID=admin;PWD=rowan;DBN=idxbuild", "rowan-index-build-wire")) {
    std::fprintf(stderr, "cannot log in:\n%s\n", server.log().c_str());
    return 1;
  }
  c.set_receive_timeout(kReceiveLimitMs);
  const char* kTable = "create table t (k int primary key, s varchar(40), n int)";
  CHECK(!failed(c.execute(kTable)), "create table");
  (void)c.commit();
  CHECK(sqlite3_exec(lite, kTable, nullptr, nullptr, nullptr) == SQLITE_OK, "create table in SQLite");
  {
    const Answer p = c.prepare("insert into t values (?, ?, ?)");
    CHECK(!failed(p) && p.statement_handle, "prepare: " + show(p));
    for (size_t first = 0; first < rows.size() && p.statement_handle; first += 5000) {
      const Answer a = c.execute_prepared(*p.statement_handle, 0, items_of(rows, first, 5000));
      CHECK(!failed(a), "insert from row " + std::to_string(first) + ": " + show(a));
      (void)c.commit();
    }
    sqlite3_exec(lite, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(lite, "insert into t values (?, ?, ?)", -1, &st, nullptr);
    for (const Row& r : rows) {
      sqlite3_reset(st);
      sqlite3_bind_int(st, 1, r.k);
      if (r.s.empty()) sqlite3_bind_null(st, 2);
      else sqlite3_bind_text(st, 2, r.s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 3, r.n);
      sqlite3_step(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(lite, "commit", nullptr, nullptr, nullptr);
  }
  const std::vector<std::string> count = rowan_client::query_rows(&c, "select count(*) from t");
  CHECK(count.size() == 1 && count[0] == std::to_string(kRows), "rows loaded: " + (count.empty() ? "" : count[0]));
  (void)c.commit();

  const long resident_before = peak_resident_kb(server.pid());
  const char* kIndexes[] = {"create index t_s on t (s)", "create index t_ns on t (n desc, s)",
                            "create unique index t_sk on t (s, k)"};
  for (const char* sql : kIndexes) {
    const Answer a = c.execute(sql);
    CHECK(!failed(a), std::string(sql) + ": " + show(a) + "\n" + server.log());
    (void)c.commit();
    CHECK(sqlite3_exec(lite, sql, nullptr, nullptr, nullptr) == SQLITE_OK, std::string(sql) + " in SQLite");
  }
  const long resident_after = peak_resident_kb(server.pid());
  std::printf("peak resident %ld KB before the indexes, %ld KB after\n", resident_before, resident_after);
#ifndef ROWAN_ASAN
  // (AddressSanitizer keeps freed blocks in quarantine: its resident figures say nothing.)
  CHECK(resident_before > 0 && resident_after - resident_before < 12 * 1024,
        "peak resident memory grew by " + std::to_string(resident_after - resident_before) + " KB");
#endif
  // A unique index whose key repeats is refused, over spilled runs too; the table keeps
  // its indexes.
  {
    const Answer a = c.execute("create unique index t_n on t (n)");
    CHECK(failed(a) && a.error, "a unique index over repeated values is refused: " + show(a));
    (void)c.rollback();
  }
  // The checks read every entry's row: on a 2 MB cache that is a disk read each. The
  // server starts again with a larger cache, and the indexes come back from the file.
  CHECK(server.restart_with_cache("64m"), "restart:\n" + server.log());
  NativeClient d;
  if (!d.open_session(server.port(), "UID=admin;PWD=rowan;DBN=idxbuild", "rowan-index-build-wire")) {
    std::fprintf(stderr, "cannot log in after the restart:\n%s\n", server.log().c_str());
    return 1;
  }
  d.set_receive_timeout(kReceiveLimitMs);
  for (const char* sql : {"validate index t.t_s", "validate index t.t_ns", "validate index t.t_sk",
                          "validate table t"}) {
    const Answer a = d.execute(sql);
    CHECK(!failed(a), std::string(sql) + ": " + show(a));
    (void)d.commit();
  }
  // Ranges over the indexes' keys, and their whole orders, on both sides.
  const char* kQueries[] = {
      "select s, k from t where s >= 'mmmmmmmmmmmm' and s < 'mmmmmmmmmmmn' order by s, k",
      "select s, k from t where s > 'q' and s <= 'qqqqm' order by s, k",
      "select n, s, k from t where n between 100 and 104 order by n desc, s, k",
      "select k from t where s is null order by k",
      "select s, k from t order by s, k",
      "select n, s, k from t order by n desc, s, k",
  };
  for (const char* sql : kQueries) {
    const std::vector<std::string> got = rowan_client::query_rows(&d, sql);
    (void)d.commit();
    const std::vector<std::string> want = lite_rows(lite, sql);
    size_t first_difference = 0;
    while (first_difference < got.size() && first_difference < want.size() && got[first_difference] == want[first_difference]) {
      ++first_difference;
    }
    CHECK(got == want, std::string(sql) + ": " + std::to_string(got.size()) + " rows against SQLite's " +
                           std::to_string(want.size()) + ", first difference at row " +
                           std::to_string(first_difference) + ": [" +
                           (first_difference < got.size() ? got[first_difference] : "") + "] against [" +
                           (first_difference < want.size() ? want[first_difference] : "") + "]");
    CHECK(!want.empty(), std::string(sql) + " answers rows");
  }
  sqlite3_close(lite);
  if (g_failures != 0) {
    std::fprintf(stderr, "%d checks failed; server output:\n%s\n", g_failures, server.log().c_str());
    return 1;
  }
  std::printf("index builds over spilled runs: all checks passed\n");
  return 0;
}
