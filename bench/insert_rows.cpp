// Bulk insert with parameter rows: N rows (100,000 by default) inserted into a table with a
// primary key by ONE execution of a prepared INSERT whose request carries every row of
// parameter values (one plan, the rows fed from the request), then one commit; against
// SQLite's prepared INSERT of the same rows (bind, step, reset per row) in one transaction,
// in the same run. Both write a database file in the same scratch folder with their durable
// defaults (Rowan: the commit's log record synced; SQLite: journal mode DELETE, synchronous
// FULL). Rowan runs as a real rowan-server over loopback through the project's native
// client; the time covers sending the request, the inserts and the commit's answer (building
// the request's bytes is not timed). Keys come in a shuffled order, the same for both.
//
// Each run uses a new table on both sides; runs alternate which side goes first; the median
// rows per second of the runs is printed with the ratio Rowan / SQLite. After each run both
// tables are checked: the row count, and the sums of the keys and values.
//
//   bench_insert_rows --server <rowan-server> [--rows N] [--runs R]
//   e.g. taskset -c 2-7 build/release/bench/bench_insert_rows --server build/release/rowan-server
#include <sqlite3.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "client/native_client.h"
#include "common/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using rowan_client::Answer;
using rowan_client::Bytes;

struct Row {
  int32_t key;
  int32_t value;
  std::string note;
};

std::string show(const Answer& a) {
  if (a.failure != Answer::Failure::none || !a.well_formed) return rowan_client::failure_text(a.failure);
  if (a.error) return "error " + std::to_string(a.error->sql_code) + " " + a.error->text;
  return "ok";
}
bool failed(const Answer& a) { return !a.well_formed || (a.error && a.error->sql_code < 0); }

Bytes int_item(int32_t v) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  return b;
}

// The first value of a query's answer as a number (INT or BIGINT item).
int64_t first_number(const Answer& a) {
  for (const auto& it : a.items) {
    if (it.code == 101) break;
    if ((it.code == 112 && it.data.size() == 4) || (it.code == 104 && it.data.size() == 8)) {
      uint64_t v = 0;
      for (size_t i = 0; i < it.data.size(); ++i) v |= uint64_t(it.data[i]) << (8 * i);
      if (it.data.size() == 4) return int32_t(uint32_t(v));
      return int64_t(v);
    }
  }
  return -1;
}

double rowan_run(rowan_client::NativeClient& c, const std::string& table, const std::vector<Row>& rows,
                 int64_t want_key_sum, int64_t want_value_sum) {
  Answer a = c.execute("create table " + table + " (k int primary key, v int, note varchar(20))");
  if (failed(a) || failed(c.commit())) {
    std::fprintf(stderr, "rowan create: %s\n", show(a).c_str());
    std::exit(1);
  }
  const Answer p = c.prepare("insert into " + table + " (k, v, note) values (?, ?, ?)");
  if (failed(p) || !p.statement_handle) {
    std::fprintf(stderr, "rowan prepare: %s\n", show(p).c_str());
    std::exit(1);
  }
  Bytes items;
  items.reserve(rows.size() * 32);
  for (const Row& r : rows) {
    rowan_client::put_item(&items, 112, int_item(r.key));
    rowan_client::put_item(&items, 112, int_item(r.value));
    rowan_client::put_item(&items, 125, r.note);
    rowan_client::put_item(&items, 132, Bytes{0});
  }
  const auto start = Clock::now();
  a = c.execute_prepared(*p.statement_handle, 0, items);
  const Answer committed = c.commit();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed(a) || failed(committed) || rowan_client::info_of(a, 2).value_or(0) != rows.size()) {
    std::fprintf(stderr, "rowan insert: %s, commit %s, count %u\n", show(a).c_str(), show(committed).c_str(),
                 rowan_client::info_of(a, 2).value_or(0));
    std::exit(1);
  }
  (void)c.drop_statement(*p.statement_handle);
  const int64_t count = first_number(c.execute("select count(*) from " + table));
  const int64_t keys = first_number(c.execute("select sum(cast(k as bigint)) from " + table));
  const int64_t values = first_number(c.execute("select sum(cast(v as bigint)) from " + table));
  (void)c.commit();
  if (count != int64_t(rows.size()) || keys != want_key_sum || values != want_value_sum) {
    std::fprintf(stderr, "rowan check: %lld rows, key sum %lld, value sum %lld\n", (long long)count, (long long)keys,
                 (long long)values);
    std::exit(1);
  }
  return seconds;
}

double sqlite_run(sqlite3* db, const std::string& table, const std::vector<Row>& rows, int64_t want_key_sum,
                  int64_t want_value_sum) {
  const std::string create = "create table " + table + " (k int primary key, v int, note varchar(20))";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite create: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_stmt* s = nullptr;
  const std::string insert = "insert into " + table + " (k, v, note) values (?, ?, ?)";
  sqlite3_prepare_v2(db, insert.c_str(), -1, &s, nullptr);
  const auto start = Clock::now();
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_int(s, 1, r.key);
    sqlite3_bind_int(s, 2, r.value);
    sqlite3_bind_text(s, 3, r.note.data(), int(r.note.size()), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    sqlite3_reset(s);
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(s);
  const std::string check = "select count(*), sum(k), sum(v) from " + table;
  sqlite3_prepare_v2(db, check.c_str(), -1, &s, nullptr);
  bool ok = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) == int64_t(rows.size()) &&
            sqlite3_column_int64(s, 1) == want_key_sum && sqlite3_column_int64(s, 2) == want_value_sum;
  sqlite3_finalize(s);
  if (!ok) {
    std::fprintf(stderr, "sqlite check failed\n");
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path;
  size_t row_count = 100000;
  int runs = 5;
  bool show_log = false;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0) show_log = true;
    else if (std::strcmp(argv[i], "--initial-cache") == 0 && i + 1 < argc) extra = {"-c", argv[++i]};
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) server_path = argv[++i];
    else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) row_count = size_t(std::atol(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  if (server_path.empty() || row_count == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_insert_rows --server <rowan-server> [--rows N] [--runs R]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Row> rows(row_count);
  std::vector<int32_t> keys(row_count);
  std::iota(keys.begin(), keys.end(), 1);
  std::mt19937 random(68);
  std::shuffle(keys.begin(), keys.end(), random);
  int64_t key_sum = 0, value_sum = 0;
  for (size_t i = 0; i < row_count; ++i) {
    rows[i] = {keys[i], int32_t(random() % 1000000), "note " + std::to_string(i % 997)};
    key_sum += rows[i].key;
    value_sum += rows[i].value;
  }

  rowan_test::ScratchServer server;
  if (!server.start(server_path, "benchins", "256m", extra)) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  rowan_client::NativeClient c;
  if (!c.open_session(server.port(), "UID=admin;PWD=rowan;DBN=benchins",
                      "bench_insert_rows")) {
    std::fprintf(stderr, "cannot log in\n");
    return 1;
  }
  sqlite3* lite = nullptr;
  if (sqlite3_open((server.dir() + "/sqlite.db").c_str(), &lite) != SQLITE_OK) return 1;
  sqlite3_exec(lite, "pragma journal_mode=delete; pragma synchronous=full", nullptr, nullptr, nullptr);

  std::vector<double> rowan_rate, lite_rate;
  for (int run = 0; run < runs; ++run) {
    const std::string table = "bench_rows_" + std::to_string(run);
    double rs = 0, ls = 0;
    if (run % 2 == 0) {
      rs = rowan_run(c, table, rows, key_sum, value_sum);
      ls = sqlite_run(lite, table, rows, key_sum, value_sum);
    } else {
      ls = sqlite_run(lite, table, rows, key_sum, value_sum);
      rs = rowan_run(c, table, rows, key_sum, value_sum);
    }
    rowan_rate.push_back(double(row_count) / rs);
    lite_rate.push_back(double(row_count) / ls);
    std::printf("run %d: Rowan %.0f rows/s (%.3f s), SQLite %.0f rows/s (%.3f s)\n", run + 1, rowan_rate.back(), rs,
                lite_rate.back(), ls);
  }
  const double r = median(rowan_rate), l = median(lite_rate);
  std::printf("median of %d runs, %zu rows: Rowan %.0f rows/s, SQLite %.0f rows/s, Rowan / SQLite %.2f\n", runs,
              row_count, r, l, r / l);
  sqlite3_close(lite);
  c.disconnect();
  server.stop();
  if (show_log) std::printf("%s", server.log().c_str());
  return 0;
}
