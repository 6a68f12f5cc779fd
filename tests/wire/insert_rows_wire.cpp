// One prepared INSERT executed once with several rows of parameter values (each row's values
// ended by status item 132), over the native protocol against a real server on a new
// database; the same rows go into SQLite, and the tables must hold the same rows after every
// case. A request whose third row fails (a duplicate key, a duplicate in the statement
// itself, a check, a value that does not convert: 390, a missing value: 372) leaves no row of
// the request, also after the server is killed before any commit and recovers from its log.
// A prepared INSERT ... SELECT builds its plan once and runs it again (also after a run that
// failed), until a definition changes its tables. A change that touches no row warns
// "nothing changed", unless the statement recorded a warning of its own first.
//
//   rowan-insert-rows-wire --server <rowan-server>
#include <sqlite3.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
bool failed(const Answer& a) { return !a.well_formed || (a.error && a.error->sql_code < 0); }
int code_of(const Answer& a) { return a.well_formed && a.error ? a.error->sql_code : 0; }

// One row's values: an INT item per number, a VARCHAR item per text, NULL for "~".
struct V {
  bool text;
  long number;
  std::string s;
};
V n(long v) { return {false, v, {}}; }
V t(std::string s) { return {true, 0, std::move(s)}; }

Bytes items_of(const std::vector<std::vector<V>>& rows) {
  Bytes b;
  for (const auto& row : rows) {
    for (const V& v : row) {
      if (v.text && v.s == "~") {
        rowan_client::put_empty(&b, 103);
      } else if (v.text) {
        rowan_client::put_item(&b, 125, v.s);
      } else {
        Bytes le;
        for (int i = 0; i < 4; ++i) le.push_back(uint8_t(uint32_t(v.number) >> (8 * i)));
        rowan_client::put_item(&b, 112, le);
      }
    }
    rowan_client::put_item(&b, 132, Bytes{0});
  }
  return b;
}

// The rows of r on both sides, "k|v|n" each, in key order.
std::vector<std::string> rowan_rows(NativeClient& c) {
  std::vector<std::string> out;
  const Answer a = c.execute("select k, v, n from r order by k");
  CHECK(!failed(a), "select: " + show(a));
  std::string row;
  int column = 0;
  for (const auto& it : a.items) {
    if (it.code == 101) break;
    std::string value;
    if (it.code == 103) {
      value = "NULL";
    } else if (it.code == 112 && it.data.size() == 4) {
      uint32_t u = 0;
      for (int i = 0; i < 4; ++i) u |= uint32_t(it.data[size_t(i)]) << (8 * i);
      value = std::to_string(int32_t(u));
    } else if (it.code == 125) {
      value = std::string(it.data.begin(), it.data.end());
    } else {
      continue;
    }
    row += (column == 0 ? "" : "|") + value;
    if (++column == 3) {
      out.push_back(row);
      row.clear();
      column = 0;
    }
  }
  (void)c.commit();
  return out;
}
std::vector<std::string> lite_rows(sqlite3* db) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select k, v, n from r order by k", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < 3; ++c) {
      const unsigned char* x = sqlite3_column_text(s, c);
      row += (c == 0 ? "" : "|") + std::string(x == nullptr ? "NULL" : reinterpret_cast<const char*>(x));
    }
    out.push_back(row);
  }
  sqlite3_finalize(s);
  return out;
}
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}
void same_table(NativeClient& c, sqlite3* lite, const std::string& label) {
  const std::vector<std::string> got = rowan_rows(c), want = lite_rows(lite);
  CHECK(got == want, label + ": Rowan [" + joined(got) + "], SQLite [" + joined(want) + "]");
}

// The figures of table big on both sides: rows, key sum, value sum, distinct texts.
const char* kBigFigures = "select count(*), sum(cast(k as bigint)), sum(v), count(distinct s) from big";
std::string rowan_big_figures(NativeClient& c) {
  const std::vector<std::string> got = rowan_client::query_rows(&c, kBigFigures);
  (void)c.commit();
  return got.size() == 1 ? got[0] : "(none)";
}
std::string lite_big_figures(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kBigFigures, -1, &st, nullptr);
  std::string want = "(none)";
  if (sqlite3_step(st) == SQLITE_ROW) {
    want.clear();
    for (int col = 0; col < 4; ++col) {
      want += (col == 0 ? "" : "|") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)));
    }
  }
  sqlite3_finalize(st);
  return want;
}

// The same rows into SQLite, all or none (one transaction).
bool lite_insert(sqlite3* db, const char* sql, size_t width, const std::vector<std::vector<V>>& rows) {
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  bool ok = true;
  for (const auto& row : rows) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (row.size() != width) ok = false;
    for (size_t i = 0; i < row.size() && i < width; ++i) {
      if (row[i].text && row[i].s == "~") sqlite3_bind_null(s, int(i) + 1);
      else if (row[i].text) sqlite3_bind_text(s, int(i) + 1, row[i].s.c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_int64(s, int(i) + 1, row[i].number);
    }
    if (ok && sqlite3_step(s) != SQLITE_DONE) ok = false;
    if (!ok) break;
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, ok ? "commit" : "rollback", nullptr, nullptr, nullptr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) server_path = argv[++i];
  }
  if (server_path.empty()) {
    std::fprintf(stderr, "usage: rowan-insert-rows-wire --server <rowan-server>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  rowan_test::ScratchServer server;
  if (!server.start(server_path, "insrows")) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.log().c_str());
    return 1;
  }
  const std::string login = "UID=admin;PWD=rowan;DBN=insrows";
  sqlite3* lite = nullptr;
  sqlite3_open(":memory:", &lite);
  const char* schema[] = {
      "create table r (k int primary key, v varchar(10), n int check (n >= 0))",
      "create unique index r_v on r (v)",
      "create index r_n on r (n)",
  };
  {
    NativeClient c;
    if (!c.open_session(server.port(), login, "rowan-insert-rows-wire")) {
      std::fprintf(stderr, "cannot log in\n");
      return 1;
    }
    for (const char* sql : schema) {
      const Answer a = c.execute(sql);
      CHECK(!failed(a), std::string(sql) + ": " + show(a));
      (void)c.commit();
      // SQLite keeps a text in an INT column and a text of any length in a VARCHAR: its key
      // column refuses anything but integers, its text column anything longer than ten.
      const std::string lite_sql = std::strstr(sql, "create table") == sql
                                       ? "create table r (k int primary key check (typeof(k) = 'integer'),"
                                         " v varchar(10) check (length(v) <= 10), n int check (n >= 0))"
                                       : sql;
      CHECK(sqlite3_exec(lite, lite_sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, lite_sql);
    }
    const char* kInsert = "insert into r values (?, ?, ?)";
    const Answer p = c.prepare(kInsert);
    CHECK(!failed(p) && p.statement_handle, std::string("prepare: ") + show(p));
    const uint32_t handle = p.statement_handle.value_or(0);

    struct Case {
      const char* what;
      std::vector<std::vector<V>> rows;
      int refused;  // the SQL code of the refusal (0: every row goes in)
    };
    const std::vector<Case> cases = {
        {"five rows", {{n(1), t("a"), n(1)}, {n(2), t("b"), n(2)}, {n(3), t("~"), n(3)}, {n(4), t("d"), t("~")},
                       {n(5), t("e"), n(0)}}, 0},
        {"one row", {{n(6), t("f"), n(6)}}, 0},
        {"the third row's key is taken", {{n(10), t("j"), n(1)}, {n(11), t("k"), n(1)}, {n(2), t("x"), n(1)}}, -636},
        {"the third row repeats the first's key", {{n(12), t("l"), n(1)}, {n(13), t("m"), n(1)}, {n(12), t("y"), n(1)}},
         -636},
        {"the third row's text is taken", {{n(14), t("o"), n(1)}, {n(15), t("p"), n(1)}, {n(16), t("a"), n(1)}}, -636},
        {"the third row fails the check", {{n(17), t("q"), n(1)}, {n(18), t("r"), n(1)}, {n(19), t("s"), n(-1)}}, -1},
        {"the third row's key is no number", {{n(20), t("t"), n(1)}, {n(21), t("u"), n(1)}, {t("abc"), t("v"), n(1)}},
         -610},
        {"the third row lacks a value", {{n(22), t("w"), n(1)}, {n(23), t("x"), n(1)}, {n(24), t("z")}}, -1},
        // Rows after the first whose values have the markers' types go in as the request's
        // own values; a row with a NULL or a value of another type is translated (and
        // converted) on its own. Mixed in one request, failing in the middle with rows
        // after the failing one.
        {"a NULL and a text key among rows of plain values",
         {{n(30), t("a30"), n(1)}, {n(31), t("~"), n(2)}, {n(32), t("a32"), n(3)}, {t("33"), t("a33"), t("~")},
          {n(34), t("a34"), n(4)}},
         0},
        {"the third of five rows repeats a taken key",
         {{n(35), t("a35"), n(1)}, {n(36), t("a36"), n(1)}, {n(30), t("a37"), n(1)}, {n(38), t("a38"), n(1)},
          {n(39), t("a39"), n(1)}},
         -636},
        {"the third of five rows repeats a taken text",
         {{n(35), t("a35"), n(1)}, {n(36), t("a36"), n(1)}, {n(37), t("a30"), n(1)}, {n(38), t("a38"), n(1)},
          {n(39), t("a39"), n(1)}},
         -636},
        {"the third of five rows fails the check",
         {{n(35), t("a35"), n(1)}, {n(36), t("a36"), n(1)}, {n(37), t("a37"), n(-7)}, {n(38), t("a38"), n(1)},
          {n(39), t("a39"), n(1)}},
         -1},
        {"the third of five rows has a text too long for its column",
         {{n(35), t("a35"), n(1)}, {n(36), t("a36"), n(1)}, {n(37), t("a37-too-long"), n(1)}, {n(38), t("a38"), n(1)},
          {n(39), t("a39"), n(1)}},
         -760},
        {"the fourth of five rows repeats the second's key",
         {{n(35), t("a35"), n(1)}, {n(36), t("a36"), n(1)}, {n(37), t("a37"), n(1)}, {n(36), t("a38"), n(1)},
          {n(39), t("a39"), n(1)}},
         -636},
        {"five rows of plain values after the failures", {{n(35), t("a35"), n(1)}, {n(36), t("a36"), n(1)},
          {n(37), t("a37"), n(1)}, {n(38), t("a38"), n(1)}, {n(39), t("a39"), n(1)}}, 0},
    };
    for (const Case& k : cases) {
      const Answer a = c.execute_prepared(handle, 0, items_of(k.rows));
      CHECK(a.well_formed && a.completed, std::string(k.what) + ": " + show(a));
      const bool lite_ok = lite_insert(lite, kInsert, 3, k.rows);
      if (k.refused == 0) {
        CHECK(!failed(a), std::string(k.what) + ": " + show(a));
        CHECK(rowan_client::info_of(a, 2).value_or(0) == k.rows.size(),
              std::string(k.what) + ": counts " + std::to_string(k.rows.size()) + " rows");
        CHECK(lite_ok, std::string(k.what) + " in SQLite");
      } else {
        CHECK(failed(a), std::string(k.what) + " is refused: " + show(a));
        CHECK(k.refused == -1 || code_of(a) == k.refused,
              std::string(k.what) + ": code " + std::to_string(k.refused) + " expected: " + show(a));
        CHECK(!lite_ok, std::string(k.what) + " is refused by SQLite too");
      }
      (void)c.commit();
      same_table(c, lite, k.what);
      // Every index holds an entry for each row and no other (the check verifies each entry
      // against its row and looks up each row's entry): a failed request took its rows'
      // entries back with the rows.
      const Answer v = c.execute("validate table r");
      CHECK(!failed(v), std::string(k.what) + ": validate table r: " + show(v));
      (void)c.commit();
    }
    // A prepared INSERT ... SELECT run again takes the plan its first run built (counter 74,
    // plans taken from a cache, grows by one per later run): a run whose third row repeats a
    // key leaves none of its rows and keeps the plan; an index made on the source makes the
    // next run build again. Every run's rows as SQLite's.
    {
      const char* kSrc = "create table src (k int primary key, v varchar(10), n int)";
      CHECK(!failed(c.execute(kSrc)), "create table src");
      CHECK(sqlite3_exec(lite, kSrc, nullptr, nullptr, nullptr) == SQLITE_OK, "create table src in SQLite");
      for (int k = 1000; k < 1090; ++k) {
        const std::string row = "insert into src values (" + std::to_string(k) + ", 'q" + std::to_string(k) + "', " +
                                std::to_string(k % 7) + ")";
        CHECK(!failed(c.execute(row)), row);
        sqlite3_exec(lite, row.c_str(), nullptr, nullptr, nullptr);
      }
      // The key the third row of one run below repeats.
      CHECK(!failed(c.execute("insert into r values (1022, 'taken', 1)")), "the taken key");
      sqlite3_exec(lite, "insert into r values (1022, 'taken', 1)", nullptr, nullptr, nullptr);
      (void)c.commit();
      const char* kFromQuery = "insert into r select k, v, n from src where k >= ? and k < ?";
      const Answer q = c.prepare(kFromQuery);
      CHECK(!failed(q) && q.statement_handle, "prepare insert ... select: " + show(q));
      auto reused = [&] {
        const std::vector<std::string> v = rowan_client::query_rows(&c, "select db_property(74)");
        (void)c.commit();
        return v.size() == 1 ? std::atoll(v[0].c_str()) : -1;
      };
      struct Run {
        int low, high;
        int refused;         // the SQL code (0: the rows go in)
        int from_plan;       // what counter 74 grows by
        const char* before;  // a statement run first
        bool text_low = false;  // the low bound sent as a text
      };
      const Run runs[] = {
          {1000, 1010, 0, 0, nullptr},
          {1010, 1020, 0, 1, nullptr},
          {1020, 1030, -636, 1, nullptr},
          {1023, 1030, 0, 1, nullptr},
          {1030, 1035, 0, 1, nullptr},
          {1035, 1040, 0, 0, "create index src_n on src (n)"},
          {1040, 1050, 0, 1, nullptr},
          {1050, 1050, 0, 1, nullptr},
          // A value of another type than the plan's node: built again with the value folded
          // in, and not kept; the next run builds with nodes again, the one after reuses it.
          {1050, 1055, 0, 0, nullptr, true},
          {1055, 1057, 0, 0, nullptr},
          {1057, 1060, 0, 1, nullptr},
      };
      for (const Run& run : runs) {
        const std::string what = "insert ... select of [" + std::to_string(run.low) + ", " + std::to_string(run.high) + ")";
        if (run.before != nullptr) {
          CHECK(!failed(c.execute(run.before)), run.before);
          (void)c.commit();
        }
        const long at = reused();
        const V low = run.text_low ? t(std::to_string(run.low)) : n(run.low);
        const Answer a = c.execute_prepared(q.statement_handle.value_or(0), 0, items_of({{low, n(run.high)}}));
        sqlite3_exec(lite, "begin", nullptr, nullptr, nullptr);
        const std::string lite_sql = "insert into r select k, v, n from src where k >= " + std::to_string(run.low) +
                                     " and k < " + std::to_string(run.high);
        const bool lite_ok = sqlite3_exec(lite, lite_sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_exec(lite, lite_ok ? "commit" : "rollback", nullptr, nullptr, nullptr);
        if (run.refused == 0) {
          CHECK(!failed(a) && lite_ok, what + ": " + show(a));
          CHECK(rowan_client::info_of(a, 2).value_or(0) == uint32_t(run.high - run.low), what + ": the row count");
        } else {
          CHECK(code_of(a) == run.refused && !lite_ok, what + " is refused: " + show(a));
        }
        (void)c.commit();
        const long grown = reused() - at;
        CHECK(grown == run.from_plan, what + ": plans taken from the cache grew by " + std::to_string(grown) +
                                          ", expected " + std::to_string(run.from_plan));
        same_table(c, lite, what);
      }
      // Markers inside a sub-query of the kept plan: each run's values, the plan of the first.
      const Answer nested = c.prepare(
          "insert into r select k, v, n from src where k >= ? and k < ? and n in (select n from src s2 where s2.k < ?)");
      CHECK(!failed(nested) && nested.statement_handle, "prepare the nested insert ... select: " + show(nested));
      const int nested_runs[][3] = {{1060, 1070, 1003}, {1070, 1080, 1001}, {1080, 1090, 1007}};
      const long before_nested = reused();
      for (const auto& run : nested_runs) {
        const std::string what = "nested insert ... select of [" + std::to_string(run[0]) + ", " +
                                 std::to_string(run[1]) + ") below " + std::to_string(run[2]);
        const Answer a = c.execute_prepared(nested.statement_handle.value_or(0), 0,
                                            items_of({{n(run[0]), n(run[1]), n(run[2])}}));
        const std::string lite_sql = "insert into r select k, v, n from src where k >= " + std::to_string(run[0]) +
                                     " and k < " + std::to_string(run[1]) +
                                     " and n in (select n from src s2 where s2.k < " + std::to_string(run[2]) + ")";
        CHECK(sqlite3_exec(lite, lite_sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, lite_sql);
        CHECK(!failed(a), what + ": " + show(a));
        CHECK(rowan_client::info_of(a, 2).value_or(0) == uint32_t(sqlite3_changes(lite)), what + ": the row count");
        (void)c.commit();
        same_table(c, lite, what);
      }
      CHECK(reused() - before_nested == 2, "the nested insert ... select reused its plan twice");
      const Answer v = c.execute("validate table r");
      CHECK(!failed(v), "validate table r after insert ... select: " + show(v));
      (void)c.commit();
    }
    // A change that touches no row answers warning "nothing changed" (474, SQLSTATE 01WD6),
    // but never over a warning the statement recorded before: with ANSI warnings on, an
    // aggregate of the search that skips a NULL keeps its own (482, 01003). Nothing changes
    // either way.
    {
      for (const char* sql : {"create table w (k int primary key, n int)", "insert into w values (1, null)",
                              "insert into w values (2, 5)"}) {
        CHECK(!failed(c.execute(sql)), sql);
      }
      (void)c.commit();
      const std::vector<std::string> before = rowan_rows(c);
      struct Quiet {
        const char* option;  // ansi_warnings
        const char* sql;
        const char* state;  // the warning's SQLSTATE
      };
      const Quiet quiet[] = {
          {"on", "update r set n = n where k < 0", "01WD6"},
          {"on", "update r set n = 1 where k > (select max(n) from w) + 100000", "01003"},
          {"on", "delete from r where k > (select sum(n) from w) + 100000", "01003"},
          {"on", "delete from r where k < 0", "01WD6"},
          {"on", "insert into r select k, 'w', n from w where k < 0", "01WD6"},
          // An aggregate over no row skips no NULL.
          {"on", "update r set n = 1 where k = (select max(n) from w where k < 0)", "01WD6"},
          {"off", "update r set n = 1 where k > (select max(n) from w) + 100000", "01WD6"},
          {"off", "delete from r where k > (select sum(n) from w) + 100000", "01WD6"},
      };
      for (const Quiet& q : quiet) {
        const std::string option = std::string("set temporary option ansi_warnings = '") + q.option + "'";
        CHECK(!failed(c.execute(option)), option);
        const Answer a = c.execute(q.sql);
        const std::string what = std::string(q.sql) + " (ansi_warnings " + q.option + ")";
        CHECK(a.well_formed && a.error && a.error->sql_code > 0 && a.error->sqlstate == q.state,
              what + ": warning " + q.state + " expected: " + show(a));
        CHECK(rowan_client::info_of(a, 2).value_or(0) == 0, what + ": no row counted");
        (void)c.commit();
      }
      CHECK(!failed(c.execute("set temporary option ansi_warnings = 'off'")), "ansi_warnings off");
      CHECK(rowan_rows(c) == before, "the changes that touched no row changed nothing");
    }
    // Two rows of VALUES per row of parameter values.
    {
      const char* kTwo = "insert into r values (?, ?, ?), (? + 100, ?, ?)";
      const Answer two = c.prepare(kTwo);
      CHECK(!failed(two) && two.statement_handle, "prepare two: " + show(two));
      const std::vector<std::vector<V>> rows = {{n(40), t("a40"), n(4), n(40), t("b40"), n(5)},
                                                {n(41), t("a41"), n(4), n(41), t("b41"), n(5)}};
      const Answer a = c.execute_prepared(two.statement_handle.value_or(0), 0, items_of(rows));
      CHECK(!failed(a), "two rows of VALUES per row: " + show(a));
      CHECK(rowan_client::info_of(a, 2).value_or(0) == 4, "two rows of VALUES per row count 4");
      (void)c.commit();
      for (const auto& row : rows) {
        lite_insert(lite, "insert into r values (?, ?, ?)", 3, {{row[0], row[1], row[2]}});
        lite_insert(lite, "insert into r values (?, ?, ?)", 3, {{n(row[3].number + 100), row[4], row[5]}});
      }
      same_table(c, lite, "two rows of VALUES per row");
    }
    // Many rows in one request, keys in a shuffled order, into a table with a primary key,
    // and the same rows into SQLite: the counts and sums agree. A request of 10,000 rows
    // used to get no answer within the client's time-out (every row's values held in the
    // engine's heaps at once crowded the statement's pages out of the page cache, which then
    // read and wrote them over and over). The last case's last row repeats a key: nothing of
    // it stays.
    {
      const char* kBig = "create table big (k int primary key, v int, s varchar(20))";
      CHECK(!failed(c.execute(kBig)), "create table big");
      (void)c.commit();
      CHECK(sqlite3_exec(lite, kBig, nullptr, nullptr, nullptr) == SQLITE_OK, "create table big in SQLite");
      const Answer p_big = c.prepare("insert into big values (?, ?, ?)");
      CHECK(!failed(p_big) && p_big.statement_handle, "prepare big: " + show(p_big));
      struct Many {
        int first, count;
        bool repeat_last;  // the last row takes the first row's key
      };
#ifdef ROWAN_ASAN
      // Every row costs several times as much under AddressSanitizer: the large request
      // keeps three times the rows that used to get no answer, and the client waits longer.
      const int kLarge = 30000;
      c.set_receive_timeout(180000);
#else
      const int kLarge = 100000;
#endif
      for (const Many m : {Many{1, 10000, false}, Many{20001, kLarge, false}, Many{200001, 10000, true}}) {
        std::vector<int> keys(size_t(m.count));
        for (int i = 0; i < m.count; ++i) keys[size_t(i)] = m.first + i;
        uint32_t seed = uint32_t(m.count);
        for (size_t i = keys.size() - 1; i > 0; --i) {
          seed = seed * 1103515245u + 12345u;
          std::swap(keys[i], keys[(seed >> 8) % (i + 1)]);
        }
        if (m.repeat_last) keys.back() = keys.front();
        std::vector<std::vector<V>> rows;
        rows.reserve(keys.size());
        for (int k : keys) rows.push_back({n(k), n(k % 1000), t("s" + std::to_string(k % 977))});
        const std::string what = std::to_string(m.count) + " rows" + (m.repeat_last ? " with a repeated key" : "");
        const Answer a = c.execute_prepared(p_big.statement_handle.value_or(0), 0, items_of(rows));
        const bool lite_ok = lite_insert(lite, "insert into big values (?, ?, ?)", 3, rows);
        if (m.repeat_last) {
          CHECK(a.well_formed && a.completed && code_of(a) == -636, what + " is refused: " + show(a));
          CHECK(!lite_ok, what + " is refused by SQLite too");
        } else {
          CHECK(!failed(a) && rowan_client::info_of(a, 2).value_or(0) == uint32_t(m.count), what + ": " + show(a));
          CHECK(lite_ok, what + " in SQLite");
        }
        (void)c.commit();
        const std::string got = rowan_big_figures(c), want = lite_big_figures(lite);
        CHECK(got == want, what + ": Rowan " + got + ", SQLite " + want);
      }
      const Answer v = c.execute("validate table big");
      CHECK(!failed(v), "validate table big: " + show(v));
      (void)c.commit();
      // Left uncommitted for the kill below: a request of 3,000 rows that goes in, then one
      // of 5,000 whose 2,500th row repeats a key of the first (the rows before it, and
      // their index entries, are taken back at once). SQLite gets neither.
      {
        std::vector<std::vector<V>> kept, failing;
        for (int i = 0; i < 3000; ++i) kept.push_back({n(400001 + i * 7 % 3000), n(i % 1000), t("k" + std::to_string(i))});
        for (int i = 0; i < 5000; ++i) {
          const int key = i == 2499 ? 400001 + 1234 : 500001 + (i * 13) % 5000;
          failing.push_back({n(key), n(i % 1000), t("f" + std::to_string(i % 500))});
        }
        const Answer a = c.execute_prepared(p_big.statement_handle.value_or(0), 0, items_of(kept));
        CHECK(!failed(a) && rowan_client::info_of(a, 2).value_or(0) == 3000, "3,000 rows left uncommitted: " + show(a));
        const Answer b = c.execute_prepared(p_big.statement_handle.value_or(0), 0, items_of(failing));
        CHECK(b.well_formed && code_of(b) == -636, "5,000 rows failing at the 2,500th: " + show(b));
        const std::vector<std::string> in_txn = rowan_client::query_rows(&c, "select count(*) from big where k > 400000");
        CHECK(in_txn.size() == 1 && in_txn[0] == "3000", "only the 3,000 rows are in the transaction");
      }
#ifdef ROWAN_ASAN
      c.set_receive_timeout(30000);
#endif
    }
    // A failed request in a transaction that holds an uncommitted row, then SIGKILL: after
    // recovery neither the uncommitted row nor any row of the request is there.
    {
      const Answer one = c.execute_prepared(handle, 0, items_of({{n(50), t("u50"), n(1)}}));
      CHECK(!failed(one), "an uncommitted row: " + show(one));
      const Answer bad =
          c.execute_prepared(handle, 0, items_of({{n(51), t("u51"), n(1)}, {n(52), t("u52"), n(1)}, {n(50), t("u"), n(1)}}));
      CHECK(failed(bad), "the failing request: " + show(bad));
    }
  }
  CHECK(server.kill_and_restart(), "restart after SIGKILL: " + server.log());
  {
    NativeClient c;
    CHECK(c.open_session(server.port(), login, "rowan-insert-rows-wire"), "log in after the restart");
    same_table(c, lite, "after the kill");
    const Answer v = c.execute("validate table r");
    CHECK(!failed(v), "validate table r: " + show(v));
    (void)c.commit();
    const std::string got = rowan_big_figures(c), want = lite_big_figures(lite);
    CHECK(got == want, "table big after the kill: Rowan " + got + ", SQLite " + want);
    const Answer vb = c.execute("validate table big");
    CHECK(!failed(vb), "validate table big after the kill: " + show(vb));
    (void)c.commit();
    c.disconnect();
  }
  sqlite3_close(lite);
  if (server.stop() != 0) {
    std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", server.log().c_str());
    ++g_failures;
  }
  std::printf("%s\n", g_failures == 0 ? "insert_rows_wire: 1 passed, 0 failed" : "insert_rows_wire: 0 passed, 1 failed");
  return g_failures == 0 ? 0 : 1;
}
