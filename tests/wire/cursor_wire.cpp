// Cursors over the wire: a query prepared once through the project's client library, described,
// opened with parameter values, fetched by scrolling (first, next, last, absolute, relative,
// prior, current) and in blocks of 1, 10 and 100 rows, rewound, closed and opened again with
// new values, against a real server on a new database. The rows are checked against the
// same query run in SQLite (a vector of its rows is the cursor's model). Then the requests'
// errors (unknown and stale handles, short bodies, a cursor name already open, a statement
// that is no query) and the cursors a commit keeps or closes.
//
//   rowan-cursor-wire --server <rowan-server> [--rounds N]   (10,000 rounds by default)
#include <sqlite3.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "client/native_client.h"
#include "wire/wire_check.h"
#include "common/loopback_port.h"
#include "common/server_process.h"

namespace {

using rowan_client::Answer;
using rowan_client::Bytes;
using rowan_client::FetchedRows;
using rowan_client::Item;
using rowan_client::NativeClient;

std::string g_server_path;
uint16_t g_port = 0;
using wire_check::g_failures;

// SQL codes of the error rows (code = row - 1000 for errors, row - 400 for warnings).
constexpr int32_t kUnknownStatement = 415 - 1000;
constexpr int32_t kUnknownCursor = 379 - 1000;
constexpr int32_t kShortBody = 460 - 1000;
constexpr int32_t kCursorOpen = 380 - 1000;
constexpr int32_t kNotACursor = 381 - 1000;
constexpr int32_t kNoMoreResultSets = 479 - 400;

// Fetch flags of requests 35 and 36: an absolute move, or a relative one.
constexpr uint16_t kAbsolute = 1;
constexpr uint16_t kRelative = 0;

struct CursorServer {
  std::unique_ptr<rowan_test::ServerProcess> process;
  uint16_t port = 0;
  std::string dir;
  bool start() {
    char templ[] = "/tmp/rowan-cursor-XXXXXX";
    if (mkdtemp(templ) == nullptr) return false;
    dir = templ;
    port = rowan_test::free_loopback_port();
    const std::string name = "cursor" + std::to_string(getpid()) + "_" + std::to_string(port);
    process = std::make_unique<rowan_test::ServerProcess>(
        g_server_path, rowan_test::server_arguments(name, port, dir + "/cursor.db", "64m"), dir);
    if (process->wait_for_output("ready for requests")) return true;
    std::fprintf(stderr, "the server did not start:\n%s\n", process->output().c_str());
    return false;
  }
  ~CursorServer() {
    if (process != nullptr && g_failures != 0 && std::getenv("ROWAN_SHOW_SERVER_OUTPUT") != nullptr) {
      std::fprintf(stderr, "the server's output:\n%s\n", process->output().c_str());
    }
    if (process != nullptr && process->stop() != 0) {
      std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", process->output().c_str());
      ++g_failures;
    }
    process.reset();
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::perror("rm");
  }
};

Bytes le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}

// INT parameter values (item 112).
Bytes int_items(const std::vector<int32_t>& values) {
  Bytes items;
  for (int32_t v : values) rowan_client::put_item(&items, 112, le(uint32_t(v), 4));
  return items;
}

std::string show(const Answer& a) {
  std::string s = "items:";
  for (const Item& i : a.items) s += " " + std::to_string(i.code);
  if (a.error) s += " error " + std::to_string(a.error->sql_code) + " '" + a.error->text + "'";
  return s;
}

// The request's own error code (0 for none), apart from a fetch's end-of-rows status.
int32_t code_of(const Answer& a) {
  const FetchedRows r = rowan_client::fetched_rows(a);
  return r.error ? r.error->sql_code : 0;
}

// A value item as text: integers in digits, strings as they are, NULL as "NULL".
std::string text_of(const Item& item) {
  switch (item.code) {
    case 103: return "NULL";
    case 112: if (item.data.size() == 4) return std::to_string(int32_t(uint32_t(item.data[0]) | uint32_t(item.data[1]) << 8 |
                                                                        uint32_t(item.data[2]) << 16 | uint32_t(item.data[3]) << 24));
              break;
    case 117: if (item.data.size() == 2) return std::to_string(int16_t(item.data[0] | item.data[1] << 8));
              break;
    case 104: if (item.data.size() == 8) {
                uint64_t v = 0;
                for (int i = 7; i >= 0; --i) v = v << 8 | item.data[size_t(i)];
                return std::to_string(int64_t(v));
              }
              break;
    default: return std::string(item.data.begin(), item.data.end());
  }
  return "?";
}

using Row = std::vector<std::string>;

std::vector<Row> rows_of(const Answer& a) {
  std::vector<Row> out;
  for (const auto& r : rowan_client::fetched_rows(a).rows) {
    Row row;
    for (const Item& i : r) row.push_back(text_of(i));
    out.push_back(row);
  }
  return out;
}

std::string show_rows(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) {
    s += "(";
    for (size_t i = 0; i < r.size(); ++i) s += (i ? "," : "") + r[i];
    s += ")";
  }
  return s;
}

// The model: the query's rows in SQLite for the same values.
std::vector<Row> model(sqlite3* lite, const std::string& sql, const std::vector<int32_t>& values) {
  sqlite3_stmt* s = nullptr;
  std::vector<Row> out;
  if (sqlite3_prepare_v2(lite, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return out;
  for (size_t i = 0; i < values.size(); ++i) sqlite3_bind_int(s, int(i) + 1, values[i]);
  while (sqlite3_step(s) == SQLITE_ROW) {
    Row r;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const unsigned char* t = sqlite3_column_text(s, c);
      r.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(r);
  }
  sqlite3_finalize(s);
  return out;
}

struct Session {
  NativeClient rowan;
  sqlite3* lite = nullptr;
  ~Session() {
    if (lite != nullptr) sqlite3_close(lite);
    if (rowan.is_open()) rowan.disconnect();
  }
  void run(const std::string& sql) {
    const Answer a = rowan.execute(sql);
    CHECK(a.well_formed && !(a.error && a.error->sql_code < 0), sql + ": " + show(a));
    CHECK(sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql + " (SQLite)");
  }
  uint32_t prepare(const std::string& sql) {
    const Answer a = rowan.prepare(sql);
    CHECK(a.statement_handle && *a.statement_handle >= 65536, "prepare " + sql + ": " + show(a));
    return a.statement_handle.value_or(0);
  }
  uint32_t open(uint32_t statement, const std::string& name, const std::vector<int32_t>& values, uint16_t flags = 0) {
    const Answer a = rowan.open_cursor(statement, name, int_items(values), flags);
    CHECK(a.well_formed && a.completed && code_of(a) == 0, "open " + name + ": " + show(a));
    CHECK(a.cursor_handle && *a.cursor_handle >= 65536, "open " + name + " answers a handle: " + show(a));
    // This client speaks protocol 2, level 6: newer than 2.5, so the answer tells the cursor
    // flags the plan took (info 16).
    CHECK(rowan_client::info_of(a, 16).has_value(), "open " + name + " tells the cursor flags taken: " + show(a));
    return a.cursor_handle.value_or(0);
  }
};

const char* kQuery = "select k, v, n from t where k > ? and k <= ? order by k";

// Scrolling: each fetch's row is the model's row at the position the move reaches.
void scrolling(Session& s, uint32_t statement) {
  const std::vector<Row> m = model(s.lite, kQuery, {0, 150});
  CHECK(m.size() == 150, "the model holds 150 rows");
  const uint32_t cursor = s.open(statement, "scroll", {0, 150});
  struct Move {
    const char* what;
    int32_t p;
    uint16_t flags;
    int expect;  // 1-based row of the model, 0 for none
  };
  const int last = int(m.size());
  const std::vector<Move> moves = {
      {"first", 1, kAbsolute, 1},     {"next", 1, kRelative, 2},          {"next", 1, kRelative, 3},
      {"current", 0, kRelative, 3},   {"last", -1, kAbsolute, last},      {"prior", -1, kRelative, last - 1},
      {"absolute 10", 10, kAbsolute, 10}, {"relative -3", -3, kRelative, 7}, {"relative 40", 40, kRelative, 47},
      {"absolute -5", -5, kAbsolute, last - 4}, {"past the end", last + 1, kAbsolute, 0}, {"first again", 1, kAbsolute, 1},
      {"before the first", -1, kRelative, 0},   {"next after it", 1, kRelative, 1},
  };
  for (const Move& mv : moves) {
    const Answer a = s.rowan.fetch(cursor, mv.p, mv.flags);
    const FetchedRows f = rowan_client::fetched_rows(a);
    const std::vector<Row> got = rows_of(a);
    CHECK(a.well_formed && a.completed && !f.error, std::string(mv.what) + ": " + show(a));
    if (mv.expect == 0) {
      CHECK(got.empty() && f.status, std::string(mv.what) + " answers no row and the end status: " + show(a));
    } else {
      CHECK(got.size() == 1 && got[0] == m[size_t(mv.expect - 1)],
            std::string(mv.what) + ": " + show_rows(got) + " against " + show_rows({m[size_t(mv.expect - 1)]}));
    }
  }
  // Request 35 with a row count: rows from the move on; with none it only positions.
  const Answer five = s.rowan.fetch(cursor, 3, kAbsolute, 5);
  CHECK(rows_of(five) == std::vector<Row>(m.begin() + 2, m.begin() + 7), "five rows from the third: " + show(five));
  const Answer positioned = s.rowan.fetch(cursor, 20, kAbsolute, 0);
  CHECK(rows_of(positioned).empty() && code_of(positioned) == 0, "a fetch of no rows positions: " + show(positioned));
  const Answer after_it = s.rowan.fetch(cursor, 1, kRelative);
  CHECK(rows_of(after_it) == std::vector<Row>{m[20]}, "the next row is the 21st: " + show(after_it));
  CHECK(s.rowan.close_cursor(cursor).error == std::nullopt, "close");
}

// Blocks of 1, 10 and 100 rows from the start, after a rewind; the last block runs past the end.
void blocks(Session& s, uint32_t statement) {
  const std::vector<Row> m = model(s.lite, kQuery, {20, 160});
  const uint32_t cursor = s.open(statement, "blocks", {20, 160});
  // Read a little first: the rewind brings the cursor back before the first row.
  (void)s.rowan.fetch_block(cursor, 7);
  const Answer rewound = s.rowan.rewind(cursor);
  CHECK(rewound.well_formed && rewound.completed && !rewound.error, "rewind: " + show(rewound));
  size_t at = 0;
  for (uint32_t size : {1u, 10u, 100u, 1u, 100u}) {
    const Answer a = s.rowan.fetch_block(cursor, size);
    const std::vector<Row> got = rows_of(a);
    const size_t want = std::min<size_t>(size, m.size() - at);
    CHECK(a.well_formed && a.completed && code_of(a) == 0, "block of " + std::to_string(size) + ": " + show(a));
    CHECK(got == std::vector<Row>(m.begin() + long(at), m.begin() + long(at + want)),
          "block of " + std::to_string(size) + " at " + std::to_string(at) + ": " + show_rows(got));
    if (want < size) CHECK(rowan_client::fetched_rows(a).status, "a block past the end ends with the status");
    const auto fetched = rowan_client::info_of(a, 5);
    CHECK(fetched && *fetched == want, "info 5 counts the rows of the block");
    at += want;
  }
  CHECK(at == m.size(), "the blocks read every row");
  // Body bit 0 of byte 14: nothing is fetched.
  const Answer nothing = s.rowan.fetch_block(cursor, 10, kRelative, 1, true);
  CHECK(rows_of(nothing).empty() && code_of(nothing) == 0, "a block that fetches nothing: " + show(nothing));
  s.rowan.close_cursor(cursor);
}

// Open, fetch everything, close, again with new values: the rows of each opening match the
// model for its values.
void reopen_rounds(Session& s, uint32_t statement, int rounds) {
  std::mt19937 random(11);
  for (int round = 0; round < rounds; ++round) {
    const int32_t low = int32_t(random() % 220) - 10;
    const int32_t high = low + int32_t(random() % 40);
    const std::vector<Row> m = model(s.lite, kQuery, {low, high});
    const uint32_t cursor = s.open(statement, "again", {low, high});
    const Answer a = s.rowan.fetch_block(cursor, 1000);
    CHECK(rows_of(a) == m, "round " + std::to_string(round) + " (" + std::to_string(low) + ", " + std::to_string(high) +
                               "): " + show_rows(rows_of(a)) + " against " + show_rows(m));
    const Answer closed = s.rowan.close_cursor(cursor);
    CHECK(!closed.error, "close: " + show(closed));
    if (round == 0) {
      // The closed cursor's handle is stale from now on, even once its index is used again.
      const uint32_t next = s.open(statement, "again", {low, high});
      CHECK(next != cursor, "a new opening gets a new handle");
      CHECK(code_of(s.rowan.fetch(cursor, 1, kRelative)) == kUnknownCursor, "the old handle answers 379");
      s.rowan.close_cursor(next);
    }
  }
}

void describing(Session& s, uint32_t query) {
  struct Case {
    const char* sql;
    std::vector<std::string> inputs;   // marker names
    std::vector<std::string> outputs;  // result column names
  };
  const std::vector<Case> cases = {
      {kQuery, {"?", "?"}, {"k", "v", "n"}},
      {"select count(*) as c, max(v) as hi from t", {}, {"c", "hi"}},
      // Unaliased expressions are named by their SQL text as the engine writes it back.
      {"select k + 1, upper(v) from t", {}, {"t.k+1", "upper(t.v)"}},
      {"select v from t where k = ?", {"?"}, {"v"}},
      {"insert into t values (?, ?, ?)", {"?", "?", "?"}, {}},
      {"update t set n = ? where k = ?", {"?", "?"}, {}},
      {"delete from t where k = 0", {}, {}},
  };
  for (const Case& c : cases) {
    const uint32_t h = c.sql == std::string(kQuery) ? query : s.prepare(c.sql);
    for (uint8_t type : {uint8_t(27), uint8_t(28)}) {
      const Answer a = s.rowan.describe(type, h);
      CHECK(a.well_formed && a.completed && !a.error, std::string("describe ") + c.sql + ": " + show(a));
      std::vector<std::string> names;
      for (const auto& [code, name] : rowan_client::described_columns(a)) names.push_back(name);
      CHECK(names == (type == 27 ? c.inputs : c.outputs),
            std::string("describe ") + (type == 27 ? "input" : "output") + " of " + c.sql + ": " + std::to_string(names.size()) +
                " columns, " + show(a));
    }
  }
  // An open cursor describes its own statement (45 input, 46 output).
  const uint32_t cursor = s.open(query, "described", {0, 3});
  CHECK(rowan_client::described_columns(s.rowan.describe(45, cursor)).size() == 2, "describe cursor input");
  CHECK(rowan_client::described_columns(s.rowan.describe(46, cursor)).size() == 3, "describe cursor output");
  s.rowan.close_cursor(cursor);
}

void errors(Session& s, uint32_t query) {
  const uint32_t insert = s.prepare("insert into t values (?, ?, ?)");
  const uint32_t open = s.open(query, "busy", {0, 5});
  // A statement dropped: its handle answers 415.
  const uint32_t dropped = s.prepare("select 1");
  s.rowan.drop_statement(dropped);
  struct Case {
    const char* what;
    Answer answer;
    int32_t code;
  };
  Bytes short_fetch = NativeClient::le32(open);
  short_fetch.resize(11);
  Bytes short_block = NativeClient::le32(open);
  short_block.resize(15);
  const std::vector<Case> cases = {
      {"fetch of an unknown cursor", s.rowan.fetch(0x70001, 1, kRelative), kUnknownCursor},
      {"fetch of a forged handle", s.rowan.fetch(open ^ 0x1, 1, kRelative), kUnknownCursor},
      {"fetch with an 11-byte body", s.rowan.request(35, short_fetch), kShortBody},
      {"block fetch with a 15-byte body", s.rowan.request(36, short_block), kShortBody},
      {"block fetch of an unknown cursor", s.rowan.fetch_block(0x90003, 5), kUnknownCursor},
      {"describe with a 5-byte body", s.rowan.request(28, {1, 0, 1, 0, 0}), kShortBody},
      {"describe of an unknown statement", s.rowan.describe(28, 0x50001), kUnknownStatement},
      {"describe of a dropped statement", s.rowan.describe(27, dropped), kUnknownStatement},
      {"describe of an unknown cursor", s.rowan.describe(46, 0x50001), kUnknownCursor},
      {"open of an unknown statement", s.rowan.open_cursor(0x60001, "c", int_items({1, 2})), kUnknownStatement},
      {"open with a 7-byte body", s.rowan.request(33, {1, 0, 1, 0, 0, 0, 0}), kShortBody},
      {"open under a name already open", s.rowan.open_cursor(query, "busy", int_items({1, 2})), kCursorOpen},
      {"open of a statement that is no query", s.rowan.open_cursor(insert, "ins", int_items({1, 2, 3})), kNotACursor},
      {"open with too few values", s.rowan.open_cursor(query, "few", int_items({1})), 372 - 1000},
      {"rewind of an unknown cursor", s.rowan.rewind(0x40002), kUnknownCursor},
      {"reposition of an unknown cursor", s.rowan.request(38, {2, 0, 4, 0, 1, 0, 0, 0, 1, 0}), kUnknownCursor},
      {"reposition past the end", s.rowan.request(38, [&] {
         Bytes b = NativeClient::le32(open);
         for (uint8_t x : {uint8_t(99), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(1), uint8_t(0)}) b.push_back(x);
         return b;
       }()), 474 - 400},
      {"next result set of a query cursor", s.rowan.request(42, NativeClient::le32(open)), kNoMoreResultSets},
  };
  for (const Case& c : cases) {
    CHECK(c.answer.well_formed && c.answer.completed, std::string(c.what) + ": " + show(c.answer));
    CHECK(code_of(c.answer) == c.code, std::string(c.what) + ": " + std::to_string(code_of(c.answer)) + " " + show(c.answer));
    if (c.answer.cursor_handle) CHECK(*c.answer.cursor_handle == 0 || c.code == 0, std::string(c.what) + " answers no handle");
  }
  // The connection and the open cursor went on after every error.
  const Answer first = s.rowan.fetch(open, 1, kAbsolute);
  CHECK(rows_of(first).size() == 1 && rows_of(first)[0][0] == "1", "the cursor still fetches: " + show(first));
  // A failed open left no cursor under its name: the name opens now.
  const uint32_t few = s.open(query, "few", {1, 2});
  s.rowan.close_cursor(few);
  s.rowan.close_cursor(open);
  CHECK(code_of(s.rowan.fetch(open, 1, kRelative)) == kUnknownCursor, "a closed cursor answers 379");
  s.rowan.drop_statement(insert);
  // A statement dropped under its open cursor: the cursor forgets it and goes on fetching
  // (its plan is its own); describing it answers 382; it closes as any other.
  const uint32_t own = s.prepare("select k from t where k < ?");
  const uint32_t on_own = s.open(own, "on_own", {5});
  CHECK(rows_of(s.rowan.fetch(on_own, 1, kRelative)).size() == 1, "the cursor fetches before the drop");
  const Answer drop = s.rowan.drop_statement(own);
  CHECK(!drop.error, "drop: " + show(drop));
  const Answer after = s.rowan.fetch(on_own, 1, kRelative);
  CHECK(rows_of(after) == std::vector<Row>{{"2"}}, "after the drop the cursor fetches: " + show(after));
  CHECK(code_of(s.rowan.describe(46, on_own)) == 382 - 1000, "a cursor without statement describes nothing");
  CHECK(!s.rowan.close_cursor(on_own).error, "and closes");
  CHECK(code_of(s.rowan.fetch(on_own, 1, kRelative)) == kUnknownCursor, "then its handle answers 379");
}

// Cursors at a commit: close_on_end_of_transaction is off by default, so no cursor closes,
// whatever its open flags; both go on fetching after the commit.
void at_commit(Session& s, uint32_t query) {
  const uint32_t kept = s.open(query, "kept", {0, 10});
  const uint32_t flagged = s.open(query, "flagged", {0, 10}, 1);
  (void)s.rowan.fetch(kept, 1, kAbsolute);
  const Answer c = s.rowan.commit();
  CHECK(!c.error, "commit: " + show(c));
  for (uint32_t cursor : {kept, flagged}) {
    const Answer is_open = s.rowan.request(47, NativeClient::le32(cursor));
    CHECK(!rowan_client::info_of(is_open, 18), "the cursor stays open: " + show(is_open));
    const Answer next = s.rowan.fetch(cursor, 2, kAbsolute);
    CHECK(rows_of(next).size() == 1 && rows_of(next)[0][0] == "2", "and fetches: " + show(next));
    s.rowan.close_cursor(cursor);
  }
  const Answer gone = s.rowan.request(47, NativeClient::le32(kept));
  CHECK(rowan_client::info_of(gone, 18).value_or(0) == 65536, "a closed cursor is not open: " + show(gone));
}

// Cursors at a transaction's end as close_on_end_of_transaction and close_cursors_on_rollback
// say, a table of cases: with the first on, a commit or rollback closes the cursors opened
// with open flag bit 0 (close at the end), and a rollback closes every cursor when the second
// is on too; with the first off nothing closes. Each cursor that stays open goes on fetching
// the model's rows; a closed one answers 379.
void at_transaction_end_by_options(Session& s, uint32_t query) {
  struct Case {
    bool close_on_end;       // close_on_end_of_transaction
    bool close_on_rollback;  // close_cursors_on_rollback
    bool rollback;
    bool plain_closed;       // a cursor opened without the close-at-end flag
    bool flagged_closed;     // one opened with it
  };
  const Case cases[] = {
      {false, false, false, false, false}, {false, false, true, false, false}, {false, true, true, false, false},
      {true, false, false, false, true},   {true, false, true, false, true},   {true, true, false, false, true},
      {true, true, true, true, true},
  };
  const std::vector<Row> m = model(s.lite, kQuery, {0, 10});
  auto on_off = [](bool on) { return std::string(on ? "'On'" : "'Off'"); };
  for (const Case& k : cases) {
    const std::string what = std::string(k.rollback ? "rollback" : "commit") + " with close_on_end_of_transaction " +
                             (k.close_on_end ? "on" : "off") + ", close_cursors_on_rollback " +
                             (k.close_on_rollback ? "on" : "off");
    s.rowan.execute("set temporary option close_on_end_of_transaction = " + on_off(k.close_on_end));
    s.rowan.execute("set temporary option close_cursors_on_rollback = " + on_off(k.close_on_rollback));
    const uint32_t plain = s.open(query, "plain_end", {0, 10});
    const uint32_t flagged = s.open(query, "flagged_end", {0, 10}, 1);
    for (uint32_t cursor : {plain, flagged}) (void)s.rowan.fetch(cursor, 3, kAbsolute);
    // A change in the transaction, so that its end has something to end.
    const Answer changed = s.rowan.execute("update t set n = n where k = 1");
    CHECK(!changed.error, what + ": the change: " + show(changed));
    const Answer ended = k.rollback ? s.rowan.rollback() : s.rowan.commit();
    CHECK(ended.well_formed && ended.completed && !ended.error, what + ": " + show(ended));
    for (const auto& [cursor, closed, name] : {std::tuple{plain, k.plain_closed, "the plain cursor"},
                                               std::tuple{flagged, k.flagged_closed, "the flagged cursor"}}) {
      const Answer is_open = s.rowan.request(47, NativeClient::le32(cursor));
      CHECK(rowan_client::info_of(is_open, 18).has_value() == closed,
            what + ": " + name + (closed ? " is closed: " : " stays open: ") + show(is_open));
      const Answer next = s.rowan.fetch(cursor, 1, kRelative);
      if (closed) {
        CHECK(code_of(next) == kUnknownCursor, what + ": " + name + " answers 379: " + show(next));
      } else {
        CHECK(rows_of(next).size() == 1 && rows_of(next)[0] == m[3], what + ": " + name + " fetches row 4: " + show(next));
        s.rowan.close_cursor(cursor);
      }
    }
  }
  s.rowan.execute("set temporary option close_on_end_of_transaction = 'Off'");
  s.rowan.execute("set temporary option close_cursors_on_rollback = 'Off'");
}

// Definitions and TRUNCATE under open cursors of the same connection: the cursors on the
// table close first (their handles answer 379 afterwards), so that no cursor reads pages or a
// definition that changed under it; the rows read back afterwards are the new ones.
void table_changes_under_cursor(Session& s) {
  s.run("create table u (k int primary key, v int)");
  s.run("insert into u values (1, 10), (2, 20), (3, 30)");
  s.rowan.commit();
  // (SQLite has no TRUNCATE: the model deletes the rows.)
  const std::vector<std::pair<const char*, const char*>> changes = {{"create index uv on u (v)", "create index uv on u (v)"},
                                                                     {"truncate table u", "delete from u"}};
  for (const auto& [change, in_model] : changes) {
    const uint32_t statement = s.prepare("select k, v from u order by k");
    const uint32_t cursor = s.open(statement, "on_u", {});
    CHECK(rows_of(s.rowan.fetch(cursor, 1, kAbsolute)).size() == 1, "the cursor on u fetches");
    const Answer changed = s.rowan.execute(change);
    CHECK(!changed.error, std::string(change) + ": " + show(changed));
    sqlite3_exec(s.lite, in_model, nullptr, nullptr, nullptr);
    const Answer after = s.rowan.fetch(cursor, 1, kRelative);
    CHECK(rows_of(after).empty() && code_of(after) == kUnknownCursor,
          std::string("after ") + change + " the cursor is closed: " + show(after));
    const uint32_t again = s.open(statement, "on_u", {});
    const Answer rows = s.rowan.fetch_block(again, 10);
    CHECK(rows_of(rows) == model(s.lite, "select k, v from u order by k", {}),
          std::string("after ") + change + ": " + show_rows(rows_of(rows)));
    s.rowan.close_cursor(again);
    s.rowan.drop_statement(statement);
  }
}

// A rollback under an open cursor (close_cursors_on_rollback is off by default): the cursor
// stays open over the rows it read, past rows the transaction inserted and took back.
void rollback_under_cursor(Session& s) {
  s.run("create table w (k int primary key, v int)");
  s.run("insert into w values (1, 1), (2, 2)");
  s.rowan.commit();
  const uint32_t statement = s.prepare("select k, v from w order by k");
  const uint32_t cursor = s.open(statement, "on_w", {});
  CHECK(rows_of(s.rowan.fetch(cursor, 1, kAbsolute)).size() == 1, "the cursor on w fetches");
  const Answer inserted = s.rowan.execute("insert into w values (3, 3), (4, 4)");
  CHECK(!inserted.error, "insert: " + show(inserted));
  (void)s.rowan.fetch(cursor, 2, kRelative);
  const Answer rolled = s.rowan.rollback();
  CHECK(!rolled.error, "rollback: " + show(rolled));
  for (int32_t move : {0, 1, -1}) {
    const Answer after = s.rowan.fetch(cursor, move, kRelative);
    CHECK(after.well_formed && after.completed && code_of(after) == 0, "a fetch after the rollback: " + show(after));
  }
  const Answer all = s.rowan.fetch_block(cursor, 10, kAbsolute, 1);
  CHECK(rows_of(all) == model(s.lite, "select k, v from w order by k", {}), "the rows after the rollback: " +
                                                                                 show_rows(rows_of(all)));
  s.rowan.close_cursor(cursor);
}

// ---- Changes through a cursor ---------------------------------------------------------------

// The rows of a plain query, run as a statement (not through a cursor: a cursor's close ends
// the transaction).
std::vector<Row> query_rows(Session& s, const std::string& sql) {
  const Answer a = s.rowan.execute(sql);
  rowan_client::ResultSet result;
  std::vector<Row> out;
  CHECK(a.well_formed && !a.error && rowan_client::decode_result(a.items, &result), sql + ": " + show(a));
  for (const auto& r : result.rows) {
    Row row;
    for (const auto& v : r) row.push_back(rowan_client::value_text(v).value_or("NULL"));
    out.push_back(row);
  }
  return out;
}

Bytes text_item(const std::string& text) {
  Bytes items;
  rowan_client::put_item(&items, 125, text);
  return items;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr int32_t kNoCurrentRow = 352 - 1000;
constexpr int32_t kNoChangeTarget = 368 - 1000;
constexpr int32_t kNotChangeable = 370 - 1000;

const char* kTableQuery = "select k, v, n from p order by k";

// The table as Rowan and SQLite hold it after a case.
void same_table(Session& s, const std::string& after) {
  const std::vector<Row> got = query_rows(s, kTableQuery);
  const std::vector<Row> want = model(s.lite, kTableQuery, {});
  CHECK(got == want, "after " + after + ": " + show_rows(got) + " against " + show_rows(want));
}

// Positioned update, delete and insert through a cursor (requests 39 to 41 and UPDATE /
// DELETE ... WHERE CURRENT OF), each case on a new cursor, the table checked against SQLite
// after every case with a plain query.
void positioned_changes(Session& s) {
  s.run("create table p (k int primary key, v varchar(20), n int)");
  s.run("insert into p values (1, 'a', 1), (2, 'b', 2), (3, 'c', 3), (4, 'd', 4), (5, 'e', 5), (6, 'f', 6), (7, 'g', 7), (8, 'h', 8)");
  s.rowan.commit();
  const uint32_t by_key = s.prepare("select k, v, n from p where k > ?");
  const uint32_t sorted = s.prepare("select k, v, n from p order by n desc, v");
  const uint32_t grouped = s.prepare("select n, count(*) from p group by n");
  const uint32_t computed = s.prepare("select k, n + 1 from p where k > ?");
  const uint32_t by_variable = s.prepare("delete from p where current of ?");
  // The key of the row a fetch or reposition left the cursor on ("" for none): the model
  // changes that row.
  std::string at;
  auto fetch = [&](uint32_t c, int32_t p, uint16_t flags) {
    const std::vector<Row> rows = rows_of(s.rowan.fetch(c, p, flags));
    at = rows.size() == 1 ? rows[0][0] : "";
  };
  auto key = [&]() { return int_items({std::atoi(at.c_str())}); };
  struct Case {
    const char* what;
    uint32_t statement;
    std::vector<int32_t> values;
    // Moves the cursor, changes through it; the answer of the change.
    std::function<Answer(uint32_t)> change;
    int32_t code;          // the change's SQL code (0: none; -1: any error)
    const char* in_model;  // the same change in SQLite, "{k}" for the key the cursor is on (null: none)
    bool counted;          // the request's answer counts one row changed
  };
  const std::vector<Case> cases = {
      {"update after a fetch", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 3, kAbsolute);
         return s.rowan.cursor_update(c, cat({key(), text_item("x3"), int_items({33})}));
       },
       0, "update p set v = 'x3', n = 33 where k = {k}", true},
      {"update of two columns after a reposition", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 5, kAbsolute);
         (void)s.rowan.fetch(c, 1, kAbsolute);
         Bytes b = NativeClient::le32(c);
         for (uint8_t x : {uint8_t(5), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(1), uint8_t(0)}) b.push_back(x);
         (void)s.rowan.request(38, b);
         return s.rowan.cursor_update(c, cat({key(), text_item("y5")}));
       },
       0, "update p set v = 'y5' where k = {k}", true},
      {"update of the key", by_key, {6},
       [&](uint32_t c) {
         fetch(c, 1, kRelative);
         return s.rowan.cursor_update(c, cat({int_items({70}), text_item("g"), int_items({7})}));
       },
       0, "update p set k = 70, v = 'g', n = 7 where k = {k}", true},
      {"update to a key already there", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.cursor_update(c, int_items({70}));
       },
       -1, nullptr, false},
      {"delete after a fetch", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 2, kAbsolute);
         return s.rowan.cursor_delete(c);
       },
       0, "delete from p where k = {k}", true},
      {"delete naming its table", by_key, {0},
       [&](uint32_t c) {
         fetch(c, -1, kAbsolute);
         return s.rowan.cursor_delete(c, "", "p");
       },
       0, "delete from p where k = {k}", true},
      {"delete naming another table", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.cursor_delete(c, "", "t");
       },
       406 - 1000, nullptr, false},
      {"insert through the cursor", by_key, {0},
       [&](uint32_t c) { return s.rowan.cursor_insert(c, cat({int_items({50}), text_item("ins"), int_items({9})})); },
       0, "insert into p values (50, 'ins', 9)", true},
      {"insert of the key alone (the rest NULL)", by_key, {0},
       [&](uint32_t c) { return s.rowan.cursor_insert(c, int_items({51})); },
       0, "insert into p (k) values (51)", true},
      {"insert of a key already there", by_key, {0},
       [&](uint32_t c) { return s.rowan.cursor_insert(c, cat({int_items({4}), text_item("dup"), int_items({0})})); },
       -1, nullptr, false},
      {"update before the first row", by_key, {0},
       [&](uint32_t c) { return s.rowan.cursor_update(c, cat({int_items({1}), text_item("z")})); },
       kNoCurrentRow, nullptr, false},
      {"delete past the last row", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 100, kAbsolute);
         return s.rowan.cursor_delete(c);
       },
       kNoCurrentRow, nullptr, false},
      {"update through a sorted cursor", sorted, {},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.cursor_update(c, cat({key(), text_item("s")}));
       },
       kNoChangeTarget, nullptr, false},
      {"delete through a grouped cursor", grouped, {},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.cursor_delete(c);
       },
       kNoChangeTarget, nullptr, false},
      {"update of a computed column", computed, {0},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.cursor_update(c, cat({key(), int_items({2})}));
       },
       kNotChangeable, nullptr, false},
      {"SQL UPDATE WHERE CURRENT OF", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 4, kAbsolute);
         return s.rowan.execute("update p set n = n + 100, v = v || '!' where current of ch");
       },
       0, "update p set n = n + 100, v = v || '!' where k = {k}", false},
      {"SQL DELETE WHERE CURRENT OF", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.execute("delete from p where current of ch");
       },
       0, "delete from p where k = {k}", false},
      {"DELETE WHERE CURRENT OF a host variable", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 2, kAbsolute);
         return s.rowan.execute_prepared(by_variable, 0, text_item("ch"));
       },
       0, "delete from p where k = {k}", false},
      {"DELETE WHERE CURRENT OF a host variable naming no open cursor", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 2, kAbsolute);
         return s.rowan.execute_prepared(by_variable, 0, text_item("nosuch"));
       },
       kUnknownCursor, nullptr, false},
      {"DELETE WHERE CURRENT OF a host variable that is no text", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 2, kAbsolute);
         return s.rowan.execute_prepared(by_variable, 0, int_items({7}));
       },
       kUnknownCursor, nullptr, false},
      {"SQL UPDATE of a cursor not open (no row changes)", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.execute("update p set n = 0 where current of nosuch");
       },
       kUnknownCursor, nullptr, false},
      {"SQL DELETE before the first row", by_key, {0},
       [&](uint32_t) { return s.rowan.execute("delete from p where current of ch"); },
       kNoCurrentRow, nullptr, false},
      {"SQL UPDATE naming another table", by_key, {0},
       [&](uint32_t c) {
         fetch(c, 1, kAbsolute);
         return s.rowan.execute("update t set n = 0 where current of ch");
       },
       406 - 1000, nullptr, false},
  };
  for (const Case& c : cases) {
    at.clear();
    const uint32_t cursor = s.open(c.statement, "ch", c.values);
    const Answer a = c.change(cursor);
    const int32_t code = code_of(a);
    CHECK(a.well_formed && a.completed, std::string(c.what) + ": " + show(a));
    if (c.code == -1) {
      CHECK(code < 0, std::string(c.what) + " is refused: " + show(a));
    } else {
      CHECK(code == c.code, std::string(c.what) + ": " + std::to_string(code) + " " + show(a));
    }
    if (c.in_model != nullptr) {
      std::string sql = c.in_model;
      if (const size_t k = sql.find("{k}"); k != std::string::npos) sql.replace(k, 3, at);
      CHECK(!at.empty() || sql.find("{k}") == std::string::npos, std::string(c.what) + " stands on a row");
      CHECK(sqlite3_exec(s.lite, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    if (c.counted) CHECK(rowan_client::info_of(a, 2).value_or(0) == 1, std::string(c.what) + " counts one row: " + show(a));
    s.rowan.close_cursor(cursor);
    same_table(s, c.what);
  }
  // Handles and bodies: a forged or stale cursor handle is 379 for each change, a short body 460.
  const uint32_t stale = s.open(by_key, "stale", {0});
  s.rowan.close_cursor(stale);
  const uint32_t live = s.open(by_key, "live", {0});
  for (uint8_t type : {uint8_t(39), uint8_t(40), uint8_t(41)}) {
    for (uint32_t handle : {stale, live ^ 0x2u, 0x90001u}) {
      const Answer a = type == 41 ? s.rowan.cursor_delete(handle) : s.rowan.cursor_change(type, handle, int_items({1}));
      CHECK(a.well_formed && a.completed && code_of(a) == kUnknownCursor,
            "request " + std::to_string(type) + " of handle " + std::to_string(handle) + ": " + show(a));
    }
    const Answer shortened = s.rowan.request(type, {1, 0, 1});
    CHECK(code_of(shortened) == kShortBody, "request " + std::to_string(type) + " with a 3-byte body: " + show(shortened));
  }
  // A cursor opened read-only (cursor flag 2) refuses every change with 245.
  {
    const uint32_t read_only = s.open(by_key, "ro", {0}, 2);
    fetch(read_only, 1, kAbsolute);
    const std::vector<std::pair<const char*, Answer>> refused = {
        {"update", s.rowan.cursor_update(read_only, cat({key(), text_item("ro")}))},
        {"delete", s.rowan.cursor_delete(read_only)},
        {"insert", s.rowan.cursor_insert(read_only, int_items({90}))},
        {"SQL UPDATE", s.rowan.execute("update p set n = 0 where current of ro")},
    };
    for (const auto& [what, a] : refused) {
      CHECK(a.well_formed && a.completed && code_of(a) == 245 - 1000,
            std::string(what) + " through a read-only cursor: " + show(a));
    }
    s.rowan.close_cursor(read_only);
    same_table(s, "changes through a read-only cursor");
  }
  // A delete whose owner and table items are missing: 460, and nothing is deleted.
  {
    Bytes items;
    rowan_client::put_item(&items, 41, NativeClient::le32(live));
    rowan_client::put_empty(&items, 0);
    (void)s.rowan.fetch(live, 1, kAbsolute);
    const Answer a = s.rowan.send_items(items);
    CHECK(a.well_formed && a.completed && code_of(a) == kShortBody, "a delete without its name items: " + show(a));
    same_table(s, "a delete without its name items");
  }
  // The row changed, then refreshed: the refresh shows the new values; a deleted row's
  // refresh shows no row.
  fetch(live, 2, kAbsolute);
  const std::string changed = at;
  const Answer updated = s.rowan.cursor_update(live, cat({key(), text_item("r4"), int_items({44})}));
  CHECK(code_of(updated) == 0, "update before the refresh: " + show(updated));
  sqlite3_exec(s.lite, ("update p set v = 'r4', n = 44 where k = " + changed).c_str(), nullptr, nullptr, nullptr);
  const Answer refreshed = s.rowan.refresh(live);
  const std::vector<Row> want_refreshed = {{changed, "r4", "44"}};
  CHECK(rows_of(refreshed) == want_refreshed, "the refresh shows the change: " + show(refreshed));
  const Answer deleted = s.rowan.cursor_delete(live);
  CHECK(code_of(deleted) == 0, "delete before the refresh: " + show(deleted));
  sqlite3_exec(s.lite, ("delete from p where k = " + changed).c_str(), nullptr, nullptr, nullptr);
  const Answer gone = s.rowan.refresh(live);
  CHECK(rows_of(gone).empty(), "a deleted row's refresh shows no row: " + show(gone));
  const Answer again = s.rowan.cursor_delete(live);
  CHECK(code_of(again) < 0 && code_of(again) != 0, "a deleted row is not deleted twice: " + show(again));
  s.rowan.close_cursor(live);
  same_table(s, "the refresh");
}

// Several rows inserted through a cursor by one request 39 (each row's values ended by item
// 132): all go in, counted by the answer's info 2, or none does when one fails; the table
// against SQLite after each case.
void insert_rows_through_cursor(Session& s) {
  const uint32_t by_key = s.prepare("select k, v, n from p where k > ?");
  auto row_end = [] {
    Bytes b;
    rowan_client::put_item(&b, 132, Bytes{0});
    return b;
  };
  struct Case {
    const char* what;
    Bytes items;
    bool refused;
    const char* in_model;  // the rows as SQLite inserts them (null: none)
    uint32_t rows;
  };
  const std::vector<Case> cases = {
      {"three rows, each ended",
       cat({int_items({100}), text_item("m1"), int_items({1}), row_end(), int_items({101}), text_item("m2"), int_items({2}),
            row_end(), int_items({102}), text_item("m3"), int_items({3}), row_end()}),
       false, "insert into p values (100, 'm1', 1), (101, 'm2', 2), (102, 'm3', 3)", 3},
      {"two rows, the last closed by the list's end",
       cat({int_items({103}), text_item("m4"), int_items({4}), row_end(), int_items({104}), text_item("m5"), int_items({5})}),
       false, "insert into p values (103, 'm4', 4), (104, 'm5', 5)", 2},
      {"rows of different lengths (the rest NULL)",
       cat({int_items({105}), row_end(), int_items({106}), text_item("m6"), row_end()}), false,
       "insert into p (k, v) values (105, NULL), (106, 'm6')", 2},
      {"a key already there in the middle: no row stays",
       cat({int_items({107}), row_end(), int_items({50}), text_item("dup"), row_end(), int_items({108}), row_end()}), true,
       nullptr, 0},
      {"the same new key twice: no row stays", cat({int_items({109}), row_end(), int_items({109}), row_end()}), true,
       nullptr, 0},
      {"a second row with a value beyond the result columns (370)",
       cat({int_items({110}), row_end(), int_items({111}), text_item("x"), int_items({1, 2}), row_end()}), true, nullptr,
       0},
      {"a third row whose key is no number",
       cat({int_items({112}), row_end(), int_items({113}), row_end(), text_item("abc"), row_end()}), true, nullptr, 0},
  };
  for (const Case& c : cases) {
    const uint32_t cursor = s.open(by_key, "ins_rows", {0});
    const Answer a = s.rowan.cursor_insert(cursor, c.items);
    CHECK(a.well_formed && a.completed, std::string(c.what) + ": " + show(a));
    if (c.refused) {
      CHECK(code_of(a) < 0, std::string(c.what) + " is refused: " + show(a));
    } else {
      CHECK(code_of(a) == 0, std::string(c.what) + ": " + show(a));
    }
    CHECK(rowan_client::info_of(a, 2).value_or(0) == c.rows,
          std::string(c.what) + " counts " + std::to_string(c.rows) + " rows: " + show(a));
    if (c.in_model != nullptr) {
      CHECK(sqlite3_exec(s.lite, c.in_model, nullptr, nullptr, nullptr) == SQLITE_OK, c.in_model);
    }
    s.rowan.close_cursor(cursor);
    same_table(s, c.what);
  }
  // The rows of a request that went in are seen by the cursor opened after it.
  const uint32_t after = s.open(by_key, "ins_rows", {99});
  const std::vector<Row> seen = rows_of(s.rowan.fetch_block(after, 100));
  CHECK(seen == model(s.lite, "select k, v, n from p where k > ?", {99}), "the inserted rows: " + show_rows(seen));
  s.rowan.close_cursor(after);
  s.rowan.drop_statement(by_key);
}

// Rollback of changes through a cursor, a table of cases. A change a request makes in a
// transaction that held no change before it is committed at the request's end; in one that
// did, a rollback takes it back with the rest. A positioned statement is part of its
// transaction like any statement.
void positioned_rollback(Session& s) {
  const uint32_t by_key = s.prepare("select k, v, n from p where k > ?");
  std::string at;  // the key of the row the cursor stands on
  auto key = [&]() { return int_items({std::atoi(at.c_str())}); };
  struct Case {
    const char* what;
    const char* before;  // a plain change first (null: none)
    std::function<Answer(uint32_t)> change;
    const char* kept;    // the change as SQLite keeps it after the rollback, "{k}" the key (null: undone)
  };
  const std::vector<Case> cases = {
      {"a request's update alone is committed at once", nullptr,
       [&](uint32_t c) { return s.rowan.cursor_update(c, cat({key(), text_item("kept")})); },
       "update p set v = 'kept' where k = {k}"},
      {"a request's update after other work is rolled back with it", "insert into p values (60, 'w', 6)",
       [&](uint32_t c) { return s.rowan.cursor_update(c, cat({key(), text_item("gone")})); }, nullptr},
      {"a request's delete after other work is rolled back with it", "insert into p values (62, 'x', 2)",
       [&](uint32_t c) { return s.rowan.cursor_delete(c); }, nullptr},
      {"a request's insert after other work is rolled back with it", "insert into p values (63, 'y', 3)",
       [&](uint32_t c) { return s.rowan.cursor_insert(c, cat({int_items({61}), text_item("i"), int_items({1})})); },
       nullptr},
      {"a positioned UPDATE is rolled back", nullptr,
       [&](uint32_t) { return s.rowan.execute("update p set n = n * 2 where current of rb"); }, nullptr},
      {"a positioned DELETE is rolled back", nullptr,
       [&](uint32_t) { return s.rowan.execute("delete from p where current of rb"); }, nullptr},
  };
  for (const Case& c : cases) {
    const uint32_t cursor = s.open(by_key, "rb", {2});
    const std::vector<Row> first = rows_of(s.rowan.fetch(cursor, 1, kAbsolute));
    at = first.size() == 1 ? first[0][0] : "";
    CHECK(!at.empty(), std::string(c.what) + ": the cursor stands on a row");
    if (c.before != nullptr) {
      const Answer b = s.rowan.execute(c.before);
      CHECK(!b.error || b.error->sql_code >= 0, std::string(c.before) + ": " + show(b));
    }
    const Answer a = c.change(cursor);
    CHECK(a.well_formed && a.completed && code_of(a) == 0, std::string(c.what) + ": " + show(a));
    const Answer rolled = s.rowan.rollback();
    CHECK(!rolled.error, std::string(c.what) + ", rollback: " + show(rolled));
    if (c.kept != nullptr) {
      std::string sql = c.kept;
      if (const size_t k = sql.find("{k}"); k != std::string::npos) sql.replace(k, 3, at);
      sqlite3_exec(s.lite, sql.c_str(), nullptr, nullptr, nullptr);
    }
    same_table(s, c.what);
    s.rowan.close_cursor(cursor);
  }
}

// Lock before change: another connection changes the row a cursor stands on and commits
// after the fetch; the cursor's change is computed from the row as locked (the other
// connection's change is kept, never written over), for the SQL form and for a client's
// update of some columns alone.
void positioned_after_another_change(Session& s) {
  NativeClient other;
  CHECK(other.open_session(g_port, "UID=admin;PWD=rowan;DBN=cursor", "rowan-cursor-wire-2"), "a second connection");
  s.run("create table q (k int primary key, v int, w int)");
  s.run("insert into q values (1, 1, 1), (2, 2, 2)");
  s.rowan.commit();
  const uint32_t statement = s.prepare("select k, v, w from q where k = ?");
  struct Case {
    const char* what;
    const char* theirs;  // the other connection's change, committed after the fetch
    std::function<Answer(uint32_t)> mine;
    const char* in_model;  // both changes in SQLite, in the order they were made
  };
  const std::vector<Case> cases = {
      {"SQL UPDATE over a committed change", "update q set v = v + 10 where k = 1",
       [&](uint32_t) { return s.rowan.execute("update q set v = v + 1 where current of lk"); },
       "update q set v = v + 10 where k = 1; update q set v = v + 1 where k = 1"},
      {"a client's update of one column over a change of another", "update q set w = w + 10 where k = 1",
       [&](uint32_t c) { return s.rowan.cursor_update(c, cat({int_items({1}), int_items({5})})); },
       "update q set w = w + 10 where k = 1; update q set v = 5 where k = 1"},
      {"delete of a row another connection deleted", "delete from q where k = 1",
       [&](uint32_t c) { return s.rowan.cursor_delete(c); },
       "delete from q where k = 1"},
  };
  for (const Case& c : cases) {
    const uint32_t cursor = s.open(statement, "lk", {1});
    const std::vector<Row> before = rows_of(s.rowan.fetch(cursor, 1, kAbsolute));
    CHECK(before.size() == 1, std::string(c.what) + ": the cursor stands on the row");
    const Answer theirs = other.execute(c.theirs);
    CHECK(!theirs.error || theirs.error->sql_code >= 0, std::string(c.theirs) + ": " + show(theirs));
    CHECK(!other.commit().error, "the other connection commits");
    const Answer mine = c.mine(cursor);
    const bool gone = std::string(c.theirs).rfind("delete", 0) == 0;
    if (gone) {
      CHECK(code_of(mine) == 363 - 1000 || code_of(mine) == kNoCurrentRow, std::string(c.what) + ": " + show(mine));
    } else {
      CHECK(code_of(mine) == 0, std::string(c.what) + ": " + show(mine));
    }
    s.rowan.commit();
    s.rowan.close_cursor(cursor);
    CHECK(sqlite3_exec(s.lite, c.in_model, nullptr, nullptr, nullptr) == SQLITE_OK, c.in_model);
    const std::vector<Row> got = query_rows(s, "select k, v, w from q order by k");
    const std::vector<Row> want = model(s.lite, "select k, v, w from q order by k", {});
    CHECK(got == want, std::string(c.what) + ": " + show_rows(got) + " against " + show_rows(want));
  }
  other.disconnect();
}

// ---- Plans kept over re-openings -------------------------------------------------------------

// A marker's value: an INT (item 112), a text (VARCHAR, item 125) or NULL (item 103).
struct Value {
  enum Kind { kInt, kText, kNull } kind = kInt;
  int32_t i = 0;
  std::string t;
  static Value n(int32_t v) { return Value{kInt, v, {}}; }
  static Value text(std::string v) { return Value{kText, 0, std::move(v)}; }
  static Value null() { return Value{kNull, 0, {}}; }
};

Bytes value_items(const std::vector<Value>& values) {
  Bytes items;
  for (const Value& v : values) {
    if (v.kind == Value::kInt) rowan_client::put_item(&items, 112, le(uint32_t(v.i), 4));
    if (v.kind == Value::kText) rowan_client::put_item(&items, 125, v.t);
    if (v.kind == Value::kNull) rowan_client::put_empty(&items, 103);
  }
  return items;
}

std::vector<Row> model_of(sqlite3* lite, const std::string& sql, const std::vector<Value>& values) {
  sqlite3_stmt* st = nullptr;
  std::vector<Row> out;
  CHECK(sqlite3_prepare_v2(lite, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, "SQLite prepares " + sql);
  if (st == nullptr) return out;
  for (size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    if (v.kind == Value::kInt) sqlite3_bind_int(st, int(i) + 1, v.i);
    if (v.kind == Value::kText) sqlite3_bind_text(st, int(i) + 1, v.t.c_str(), int(v.t.size()), SQLITE_TRANSIENT);
    if (v.kind == Value::kNull) sqlite3_bind_null(st, int(i) + 1);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row r;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      r.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(r);
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<Row> query_rows(Session& s, const std::string& sql);

// The database's counter of plans taken again (counter 74, to which each connection adds).
int64_t plans_reused(Session& s) {
  const std::vector<Row> r = query_rows(s, "select db_property(74)");
  s.rowan.commit();
  CHECK(r.size() == 1 && r[0].size() == 1, "db_property(74): " + show_rows(r));
  return r.size() == 1 && r[0].size() == 1 ? std::atoll(r[0][0].c_str()) : -1;
}

// One opening: open with the values and flags, every row in blocks (and, when `scroll`, the
// last and the first row by absolute moves), the rows against SQLite, close.
void open_and_check(Session& s, uint32_t statement, const std::string& sql, const std::vector<Value>& values,
                    uint16_t flags, bool scroll, const std::string& label) {
  const std::vector<Row> m = model_of(s.lite, sql, values);
  const Answer opened = s.rowan.open_cursor(statement, "kept", value_items(values), flags);
  CHECK(opened.well_formed && opened.completed && code_of(opened) == 0 && opened.cursor_handle &&
            *opened.cursor_handle >= 65536,
        label + ": open: " + show(opened));
  const uint32_t cursor = opened.cursor_handle.value_or(0);
  const std::vector<Row> got = rows_of(s.rowan.fetch_block(cursor, 1000));
  CHECK(got == m, label + ": " + show_rows(got) + " against " + show_rows(m));
  if (scroll && !m.empty()) {
    const std::vector<Row> last = rows_of(s.rowan.fetch(cursor, -1, kAbsolute));
    const std::vector<Row> first = rows_of(s.rowan.fetch(cursor, 1, kAbsolute));
    CHECK(last == std::vector<Row>{m.back()}, label + ": the last row: " + show_rows(last));
    CHECK(first == std::vector<Row>{m.front()}, label + ": the first row: " + show_rows(first));
  }
  const Answer closed = s.rowan.close_cursor(cursor);
  CHECK(!closed.error, label + ": close: " + show(closed));
}

// A prepared query opened as a cursor, closed and opened again with new values runs on the
// plan of its first opening (counter 74 grows by one per re-opening); every opening's rows
// are SQLite's. A table of steps after which the next opening builds a new plan (a definition
// here or by another connection, an option set, values of another type, other cursor flags,
// a second cursor or an execution of the statement holding the plan, TRUNCATE) or still
// reuses it (rows changed elsewhere, a NULL, a commit and a rollback).
void plan_reuse_on_reopen(Session& s, int rounds) {
  s.run("create table rt (k int primary key, v varchar(20), n int)");
  for (int k = 1; k <= 300; k += 50) {
    std::string sql = "insert into rt values ";
    for (int j = k; j < k + 50; ++j) {
      sql += (j > k ? ", (" : "(") + std::to_string(j) + ", 'v" + std::to_string(j % 9) + "', " +
             (j % 13 == 0 ? std::string("NULL") : std::to_string(j % 17)) + ")";
    }
    s.run(sql);
  }
  s.rowan.commit();
  std::mt19937 random(33);
  auto any = [&](int n) { return int32_t(random() % uint32_t(n)); };
  struct Reuse {
    const char* label;
    const char* sql;
    std::function<std::vector<Value>()> values;
  };
  const std::vector<Reuse> reuses = {
      {"a range in key order", "select k, v, n from rt where k > ? and k <= ? order by k",
       [&] {
         const int32_t low = any(320) - 10;
         return std::vector<Value>{Value::n(low), Value::n(low + any(60))};
       }},
      {"texts of one length", "select k, n from rt where v = ? and k < ? order by k",
       [&] { return std::vector<Value>{Value::text("v" + std::to_string(any(10))), Value::n(any(320))}; }},
      {"a sub-query and a marker in the select list",
       "select k, n + ? from rt where k < ? and n in (select n from rt r2 where r2.k > ?) order by k",
       [&] { return std::vector<Value>{Value::n(any(9)), Value::n(any(120)), Value::n(any(300))}; }},
      {"grouped", "select n, count(*) from rt where k <= ? group by n order by n",
       [&] { return std::vector<Value>{Value::n(any(320))}; }},
      {"no markers", "select count(*), max(n) from rt", [] { return std::vector<Value>{}; }},
  };
  for (const Reuse& r : reuses) {
    const uint32_t statement = s.prepare(r.sql);
    const int64_t before = plans_reused(s);
    for (int round = 0; round < rounds; ++round) {
      open_and_check(s, statement, r.sql, r.values(), 0, round % 7 == 3,
                     std::string(r.label) + " round " + std::to_string(round));
    }
    const int64_t reused = plans_reused(s) - before;
    CHECK(reused == rounds - 1, std::string(r.label) + ": plans reused over " + std::to_string(rounds) +
                                    " openings: " + std::to_string(reused));
    s.rowan.drop_statement(statement);
  }

  NativeClient other;
  CHECK(other.open_session(g_port, "UID=admin;PWD=rowan;DBN=cursor", "rowan-cursor-wire-3"), "a second connection");
  const char* sql = "select k, v, n from rt where k > ? and n < ? order by k";
  const uint32_t q = s.prepare(sql);
  uint32_t second = 0;
  auto lite = [&](const char* change) {
    CHECK(sqlite3_exec(s.lite, change, nullptr, nullptr, nullptr) == SQLITE_OK, std::string("SQLite: ") + change);
  };
  auto theirs = [&](const char* change) {
    const Answer a = other.execute(change);
    CHECK(a.well_formed && !(a.error && a.error->sql_code < 0), std::string("the other connection: ") + change + ": " + show(a));
    CHECK(!other.commit().error, "the other connection commits");
  };
  struct Step {
    const char* label;
    std::function<void()> before;
    std::vector<Value> values;
    uint16_t flags;
    bool rebuilt;
    std::function<void()> after;
  };
  const std::vector<Step> steps = {
      {"the first opening", [] {}, {Value::n(0), Value::n(9)}, 0, true, [] {}},
      {"a warm opening", [] {}, {Value::n(10), Value::n(5)}, 0, false, [] {}},
      {"an index made here", [&] { s.run("create index rt_n on rt (n)"); }, {Value::n(20), Value::n(7)}, 0, true, [] {}},
      {"after the index", [] {}, {Value::n(30), Value::n(8)}, 0, false, [] {}},
      {"rows changed by another connection",
       [&] {
         theirs("update rt set n = n + 1 where k < 150");
         lite("update rt set n = n + 1 where k < 150");
       },
       {Value::n(0), Value::n(6)}, 0, false, [] {}},
      {"an index made by another connection", [&] { theirs("create index rt_v on rt (v)"); },
       {Value::n(40), Value::n(10)}, 0, true, [] {}},
      {"warm again", [] {}, {Value::n(50), Value::n(11)}, 0, false, [] {}},
      // (ALTER TABLE and DROP INDEX are not built: any definition on the database counts.)
      {"a table made by another connection", [&] { theirs("create table rt_other (a int)"); },
       {Value::n(60), Value::n(12)}, 0, true, [] {}},
      {"after the new table", [] {}, {Value::n(70), Value::n(13)}, 0, false, [] {}},
      {"an option set",
       [&] { CHECK(!s.rowan.execute("set temporary option isolation_level = 0").error, "set option"); },
       {Value::n(1), Value::n(14)}, 0, true, [] {}},
      {"a text where the plan holds an INT", [] {}, {Value::text("120"), Value::n(9)}, 0, true, [] {}},
      {"an INT again", [] {}, {Value::n(120), Value::n(9)}, 0, true, [] {}},
      {"the same types", [] {}, {Value::n(121), Value::n(9)}, 0, false, [] {}},
      {"a NULL", [] {}, {Value::null(), Value::n(9)}, 0, false, [] {}},
      {"opened read-only", [] {}, {Value::n(3), Value::n(4)}, 2, true, [] {}},
      {"read-only again", [] {}, {Value::n(4), Value::n(5)}, 2, false, [] {}},
      {"without read-only", [] {}, {Value::n(5), Value::n(6)}, 0, true, [] {}},
      {"while a second cursor holds the plan",
       [&] {
         second = s.open(q, "second", {7, 3});
       },
       {Value::n(8), Value::n(3)}, 0, true,
       [&] { CHECK(!s.rowan.close_cursor(second).error, "the second cursor closes"); }},
      {"after both closed", [] {}, {Value::n(9), Value::n(3)}, 0, false, [] {}},
      {"after an execution of the statement",
       [&] {
         const Answer a = s.rowan.execute_prepared(q, 0, value_items({Value::n(2), Value::n(4)}));
         CHECK(a.well_formed && code_of(a) == 0, "the statement executed: " + show(a));
       },
       {Value::n(10), Value::n(4)}, 0, true, [] {}},
      {"after the execution", [] {}, {Value::n(11), Value::n(4)}, 0, false, [] {}},
      {"a commit and a rollback",
       [&] {
         s.rowan.commit();
         s.rowan.rollback();
       },
       {Value::n(12), Value::n(5)}, 0, false, [] {}},
      {"TRUNCATE of the table",
       [&] {
         const Answer a = s.rowan.execute("truncate table rt");
         CHECK(!a.error, "truncate: " + show(a));
         lite("delete from rt");
       },
       {Value::n(0), Value::n(20)}, 0, true, [] {}},
      {"rows inserted after it",
       [&] {
         s.run("insert into rt (k, v, n) values (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)");
         s.rowan.commit();
       },
       {Value::n(0), Value::n(20)}, 0, false, [] {}},
  };
  for (const Step& step : steps) {
    step.before();
    const int64_t at = plans_reused(s);
    open_and_check(s, q, sql, step.values, step.flags, true, step.label);
    const int64_t grown = plans_reused(s) - at;
    CHECK(grown == (step.rebuilt ? 0 : 1), std::string(step.label) + ": counter grew by " + std::to_string(grown));
    step.after();
  }
  s.rowan.drop_statement(q);
  other.disconnect();
  // A plan over a declared temporary table is never kept: every opening builds its own.
  {
    CHECK(!s.rowan.execute("declare local temporary table tt (a int primary key, b int)").error, "declare tt");
    CHECK(sqlite3_exec(s.lite, "create temporary table tt (a int primary key, b int)", nullptr, nullptr, nullptr) == SQLITE_OK,
          "SQLite tt");
    s.run("insert into tt values (1, 10), (2, 20), (3, 30), (4, 40)");
    const char* over_temp = "select a, b from tt where a > ? order by a";
    const uint32_t t = s.prepare(over_temp);
    const int64_t at = plans_reused(s);
    for (int i = 0; i < 4; ++i) open_and_check(s, t, over_temp, {Value::n(i)}, 0, true, "over a temporary table");
    CHECK(plans_reused(s) == at, "plans over a temporary table are not kept: " + std::to_string(plans_reused(s) - at));
    s.rowan.drop_statement(t);
  }
}

// The open's flags reach the optimizer as the cursor's requested settings. Each open below
// must still open and scroll as a plain one does: read-only, the close at the end of the
// transaction, the row-lock choices, and bits the open gives no meaning (for update,
// forward-only and the others), which would otherwise ask firmly for a setting no plan keeps
// (494) or take the scrolling away.
void open_flags_and_settings(Session& s, uint32_t statement) {
  const std::vector<Row> m = model(s.lite, kQuery, {20, 60});
  CHECK(m.size() == 40, "the model holds 40 rows");
  struct Case {
    const char* what;
    uint16_t flags;
  };
  const std::vector<Case> cases = {
      {"no flags", 0},          {"read-only", 0x2},           {"closed at the end", 0x1},
      {"lock rows", 0x200},     {"no row locks", 0x2000},     {"for update bit", 0x1000},
      {"forward-only bit", 0x4}, {"bit 0x80", 0x80},          {"bit 0x100", 0x100},
      {"bit 0x400", 0x400},     {"bit 0x4000", 0x4000},       {"read-only for update", 0x1002},
  };
  for (const Case& c : cases) {
    const std::string what = c.what;
    const Answer opened = s.rowan.open_cursor(statement, "flags", int_items({20, 60}), c.flags);
    CHECK(opened.well_formed && opened.completed && code_of(opened) == 0, what + " opens: " + show(opened));
    if (!opened.cursor_handle) continue;
    const uint32_t cursor = *opened.cursor_handle;
    const std::vector<Row> last = rows_of(s.rowan.fetch(cursor, -1, kAbsolute));
    CHECK(last.size() == 1 && last[0] == m.back(), what + ": absolute -1 is the last row: " + show_rows(last));
    const std::vector<Row> prior = rows_of(s.rowan.fetch(cursor, -1, kRelative));
    CHECK(prior.size() == 1 && prior[0] == m[m.size() - 2], what + ": prior: " + show_rows(prior));
    const std::vector<Row> first = rows_of(s.rowan.fetch(cursor, 1, kAbsolute));
    CHECK(first.size() == 1 && first[0] == m.front(), what + ": back to the first: " + show_rows(first));
    CHECK(!s.rowan.close_cursor(cursor).error, what + " closes");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // 10,000 openings with changing values; the sanitizer trees scale it (ROWAN_TEST_SCALE).
  int rounds = 10000;
  if (const char* scale = std::getenv("ROWAN_TEST_SCALE")) {
    const double f = std::atof(scale);
    if (f > 0 && f < 1) rounds = std::max(100, int(rounds * f));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) g_server_path = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  if (g_server_path.empty()) {
    std::fprintf(stderr, "usage: rowan-cursor-wire --server <rowan-server> [--rounds N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  CursorServer server;
  if (!server.start()) return 1;
  g_port = server.port;
  {
    Session s;
    if (!s.rowan.open_session(server.port, "UID=admin;PWD=rowan;DBN=cursor", "rowan-cursor-wire")) {
      std::fprintf(stderr, "cannot log in\n");
      return 1;
    }
    sqlite3_open(":memory:", &s.lite);
    s.run("create table t (k int primary key, v varchar(20), n int)");
    for (int k = 1; k <= 200; k += 10) {
      std::string sql = "insert into t values ";
      for (int j = k; j < k + 10; ++j) {
        sql += (j > k ? ", (" : "(") + std::to_string(j) + ", 'v" + std::to_string(j * 7 % 13) + "', " +
               (j % 11 == 0 ? std::string("NULL") : std::to_string(j % 7)) + ")";
      }
      s.run(sql);
    }
    s.rowan.commit();
    const uint32_t query = s.prepare(kQuery);
    describing(s, query);
    scrolling(s, query);
    open_flags_and_settings(s, query);
    blocks(s, query);
    reopen_rounds(s, query, rounds);
    plan_reuse_on_reopen(s, std::max(100, std::min(rounds, 150)));
    errors(s, query);
    at_commit(s, query);
    at_transaction_end_by_options(s, query);
    table_changes_under_cursor(s);
    rollback_under_cursor(s);
    positioned_changes(s);
    insert_rows_through_cursor(s);
    positioned_rollback(s);
    positioned_after_another_change(s);
    // A cursor left open ends with the connection (the server's end checks for leaks under
    // the sanitizers).
    const uint32_t left = s.open(query, "left_open", {0, 50});
    CHECK(rows_of(s.rowan.fetch_block(left, 3)).size() == 3, "the cursor left open fetches");
  }
  if (g_failures != 0) {
    std::fprintf(stderr, "%d checks failed\n", g_failures);
    return 1;
  }
  std::printf("cursor wire: every check passed\n");
  return 0;
}
