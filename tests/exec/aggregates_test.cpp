// Aggregate accumulators: grouped into packed rows and into result nodes against SQLite on
// the same random rows with NULLs; decimal SUM against Python's decimal module; integer
// overflow as an error; warning 482; the string list's separator rule; refused aggregates.
#include <unistd.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "exec/aggregates.h"
#include "exec/row_store.h"
#include "rows_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "values/aggregate_functions.h"
#include "values/date_types.h"
#include "common/task_trace.h"

namespace aggregates_test {

using namespace rows_test;

// An aggregate node of a routine over an argument (and a separator), typed as its result.
ExprNode* aggregate_node(ExprRoutine routine, int result_code, ExprNode* argument, ExprNode* separator = nullptr) {
  // A COUNT(*) passes neither node and gets no operands. A separator always counts as the second
  // operand, so it is given together with an argument, which fills pair 0.
  const uint32_t operands = separator != nullptr ? 2 : argument != nullptr ? 1 : 0;
  ExprNode* n = g_default_expr_builder.new_node(operands);
  n->routine = routine;
  val_init_type(&n->type, result_code, 0);
  // A type whose values are held through a pointer gets a param of 32767. Where the result must
  // match another node's type exactly, as for decimals, the caller overwrites this param after the
  // call.
  if (type_code_holds_pointer(uint32_t(result_code)) != 0) n->type.param = 32767;
  if (argument != nullptr) expr_pair(n, 0)->operand = argument;
  if (separator != nullptr) expr_pair(n, 1)->operand = separator;
  return n;
}

// An in-memory database that lives as long as the object. Statements prepared on it have to be
// finalized before it goes out of scope, because sqlite3_close refuses to close a connection that
// still has open statements.
struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb() { sqlite3_open(":memory:", &db); }
  ~SqliteDb() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // A failed ASSERT leaves only this helper. The test is marked as failed, but its caller goes
    // on with the next line.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
};

// An empty optional stands for SQL NULL, which keeps a NULL text apart from an empty one. g is the
// group key and the other three are the aggregated values.
struct InputRow {
  std::optional<int32_t> g;
  std::optional<int32_t> x;
  std::optional<double> d;
  std::optional<std::string> s;
};

// The rows depend only on n and the seed, so a failure can be repeated. The keys 0 to 39 and the
// NULL key give at most 41 groups.
std::vector<InputRow> random_rows(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<InputRow> rows;
  for (uint32_t i = 0; i < n; ++i) {
    InputRow r;
    if (rng() % 10 != 0) r.g = int32_t(rng() % 40);
    // The cast to a signed type comes before the subtraction. Without it the unsigned result would
    // wrap instead of going below zero. The values run from -1000000 to 1000000.
    if (rng() % 4 != 0) r.x = int32_t(rng() % 2000001) - 1000000;
    // Multiples of 1/64 are exact in a double, and so are sums of a few thousand of them at this
    // size. The order or method of adding therefore cannot make the two sides differ, and six
    // decimals print them in full (1/64 is 0.015625).
    if (rng() % 4 != 0) r.d = double(int32_t(rng() % 200001) - 100000) / 64.0;
    // Zero to three copies of one letter, such as "ccc" for length 3 and offset 2. Length 0 gives
    // an empty text that is not NULL, a case the string list treats in its own way.
    if (rng() % 4 != 0) r.s = std::string(rng() % 4, char('a' + rng() % 5));
    rows.push_back(r);
  }
  return rows;
}

// Copies the rows into SQLite in vector order. The insert leaves id out, so SQLite numbers the
// rows upwards, and the later ORDER BY id feeds group_concat the values in the order in which the
// engine sees them.
void load_sqlite(SqliteDb& db, const std::vector<InputRow>& rows) {
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, x INT, d REAL, s TEXT)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.db, "INSERT INTO t(g, x, d, s) VALUES (?, ?, ?, ?)", -1, &st, nullptr);
  db.exec("BEGIN");
  for (const InputRow& r : rows) {
    // A statement that has been stepped must be reset before it takes new values. The reset keeps
    // the old bindings, so each column below is bound explicitly, NULL included. Otherwise a NULL
    // would repeat the value of the row before.
    sqlite3_reset(st);
    r.g ? sqlite3_bind_int(st, 1, *r.g) : sqlite3_bind_null(st, 1);
    r.x ? sqlite3_bind_int(st, 2, *r.x) : sqlite3_bind_null(st, 2);
    r.d ? sqlite3_bind_double(st, 3, *r.d) : sqlite3_bind_null(st, 3);
    r.s ? sqlite3_bind_text(st, 4, r.s->c_str(), -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, 4);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  }
  db.exec("COMMIT");
  sqlite3_finalize(st);
}

// What one group gives: text per aggregate, "NULL" for NULL.
using Results = std::vector<std::string>;
// The order of these columns must be the order of the list in Engine's constructor, and their
// number must be kAggregates, since results are compared by position. NULLIF turns empty texts
// into NULLs, which group_concat skips, so no separator is written for them, just as in the
// engine's list.
constexpr const char* kSqlAggregates =
    "COUNT(*), COUNT(x), SUM(x), SUM(d), MIN(x), MAX(x), MIN(d), MAX(d), MIN(s), MAX(s), "
    "group_concat(NULLIF(s, ''), ',')";
constexpr size_t kAggregates = 11;

// Renders a column in the same form as Engine::text, so that results compare as strings. The type
// is asked for before the value is read, because sqlite3_column_text may convert the value in
// place. The word "NULL" cannot be mistaken for data, as the random texts are lower-case letters a
// to e.
std::string sqlite_text(sqlite3_stmt* st, int column) {
  if (sqlite3_column_type(st, column) == SQLITE_NULL) return "NULL";
  if (sqlite3_column_type(st, column) == SQLITE_FLOAT) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", sqlite3_column_double(st, column));
    return buffer;
  }
  return reinterpret_cast<const char*>(sqlite3_column_text(st, column));
}

// The engine's side: input nodes, aggregate nodes and targets over them.
struct Engine {
  // The aggregate nodes built in the constructor point at these input nodes. load() overwrites the
  // inputs with the next row, and the following accumulate call then reads that row, so the nodes
  // have to outlive the aggregates and keep their addresses.
  ExprNode* g = typed_node(TYPE_INT);
  ExprNode* x = typed_node(TYPE_INT);
  ExprNode* d = typed_node(TYPE_DOUBLE);
  ExprNode* s = typed_node(TYPE_VARCHAR);
  ExprNode* comma = typed_node(TYPE_VARCHAR);
  NodeVector* aggregates = nullptr;
  NodeVector* targets = nullptr;
  AggregateSet set{};

  Engine() {
    set_text(comma, ",");
    // Each entry is a step routine with its result type and its argument. A null argument is
    // COUNT(*). The sum of the INT column has a BIGINT result, which leaves room for sums beyond
    // the range of its inputs.
    const std::vector<std::pair<ExprRoutine, std::pair<int, ExprNode*>>> list = {
        {bif_count_step, {TYPE_INT, nullptr}},     {bif_count_step, {TYPE_INT, x}},
        {bif_sum_int32_step, {TYPE_BIGINT, x}},    {bif_sum_double_step, {TYPE_DOUBLE, d}},
        {bif_min_step, {TYPE_INT, x}},             {bif_max_step, {TYPE_INT, x}},
        {bif_min_step, {TYPE_DOUBLE, d}},          {bif_max_step, {TYPE_DOUBLE, d}},
        {bif_min_step, {TYPE_VARCHAR, s}},         {bif_max_step, {TYPE_VARCHAR, s}},
        {bif_list_step, {TYPE_LONG_VARCHAR, s}},
    };
    std::vector<ExprNode*> aggs, outs;
    for (const auto& [routine, shape] : list) {
      // The list is the one aggregate here that takes a second operand, the comma it puts between
      // values.
      aggs.push_back(aggregate_node(routine, shape.first, shape.second, routine == bif_list_step ? comma : nullptr));
      outs.push_back(typed_node(shape.first));
    }
    aggregates = vector_of(aggs);
    targets = vector_of(outs);
    // EXPECT is used because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    EXPECT_TRUE(aggset_build(&set, aggregates, targets, 0, nullptr, nullptr));
  }
  // The set goes first because it was built over the nodes, then the targets and aggregates, and
  // last the inputs they referred to. A target that still shows a value lent by a packed row must
  // be reset before this runs, or that value would be released a second time.
  ~Engine() {
    aggset_free_storage(&set);
    free_nodes(targets);
    expr_vector_release(aggregates, true);
    for (ExprNode* n : {g, x, d, s, comma}) {
      n->type.descriptor->release_value(n);
      heap_free(n);
    }
  }
  void load(const InputRow& r) {
    r.g ? set_int(g, *r.g) : set_null(g);
    r.x ? set_int(x, *r.x) : set_null(x);
    r.d ? set_double(d, *r.d) : set_null(d);
    r.s ? set_text(s, *r.s) : set_null(s);
  }
  // Gives the text that sqlite_text gives for the same value. The NULL flag is looked at first,
  // since the slot of a NULL node holds nothing to print. Doubles use the same six decimals on
  // both sides.
  static std::string text(const ExprNode* n) {
    if ((n->flags & EXPR_NULL) != 0) return "NULL";
    switch (n->type.descriptor->type_code()) {
      case TYPE_INT:
        return std::to_string(n->value.i32);
      case TYPE_BIGINT:
        return std::to_string(n->value.i64);
      case TYPE_DOUBLE: {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.6f", n->value.f64);
        return buffer;
      }
      default:
        return text_of(n);
    }
  }
};

// The NULL group gets the key "NULL", the same text sqlite_text returns for it, so both maps agree
// on their keys. As in GROUP BY, the rows with a NULL key form one group.
std::string key_text(const std::optional<int32_t>& g) { return g ? std::to_string(*g) : "NULL"; }

// The test does the grouping itself: a map leads from the key text to a packed row, and each input
// row is accumulated into the row of its group. SQLite's GROUP BY over the same rows gives the
// expected texts.
TEST(AggregatesTest, GroupsInPackedRowsEqualSqlite) {
  NoDatabaseInstalled no_database;
  const std::vector<InputRow> rows = random_rows(6000, 17);
  SqliteDb db;
  load_sqlite(db, rows);
  std::map<std::string, Results> expected;
  sqlite3_stmt* st = nullptr;
  const std::string sql =
      std::string("SELECT g, ") + kSqlAggregates + " FROM (SELECT * FROM t ORDER BY id) GROUP BY g";
  ASSERT_EQ(sqlite3_prepare_v2(db.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    Results r;
    // Column 0 is the group key, so aggregate i stands in column i + 1.
    for (size_t i = 0; i < kAggregates; ++i) r.push_back(sqlite_text(st, int(i + 1)));
    if (r.back() == "NULL") r.back() = "";  // an empty list is an empty text here
    expected[sqlite_text(st, 0)] = r;
  }
  sqlite3_finalize(st);

  Engine e;
  EngineHeap* heap = heap_create_shared(HEAP_PAGE_CACHE);
  // A packed row is the key followed by the targets. That is why the aggregate calls below are
  // given 1 as their first column. The target nodes are shared with e, so unpacking a row shows
  // its results in e's own targets.
  std::vector<ExprNode*> layout = {typed_node(TYPE_INT)};
  for (uint32_t i = 0; i < e.targets->count; ++i) layout.push_back(*expr_vector_at(e.targets, i));
  NodeVector* row_nodes = vector_of(layout);
  RowStore store{};
  rowstore_init(&store, heap, row_nodes);
  std::map<std::string, char*> groups;
  for (const InputRow& r : rows) {
    e.load(r);
    // operator[] makes a null entry for a key not seen before, so a null pointer marks the first
    // row of a group. The reference writes the new row straight into the map.
    char*& group = groups[key_text(r.g)];
    if (group == nullptr) {
      group = rowstore_new_row(&store, false, false, false);
      ExprNode* key = *expr_vector_at(row_nodes, 0);
      // The key node must be set before the pack, which takes its values from row_nodes.
      // aggset_empty_row then gives the columns from 1 on the results of an empty group, so that
      // accumulation starts from a defined state.
      r.g ? set_int(key, *r.g) : set_null(key);
      rowstore_pack(&store, group, row_nodes, 1);
      aggset_empty_row(&e.set, &store, group, 1);
    }
    aggset_accumulate_row(&e.set, &store, group, 1, false);
    ASSERT_FALSE(err_pending()) << err_current_number();
  }
  // Equal sizes together with the loop below prove that both sides have the same groups. A key
  // that SQLite does not know would make expected[key] an empty list, which can never equal eleven
  // texts.
  ASSERT_EQ(groups.size(), expected.size());
  for (auto& [key, row] : groups) {
    rowstore_unpack(&store, row, row_nodes);
    Results got;
    for (uint32_t i = 1; i < row_nodes->count; ++i) got.push_back(Engine::text(*expr_vector_at(row_nodes, i)));
    ASSERT_EQ(got, expected[key]) << "group " << key;
    // The unpacked nodes borrow the row's values, so these are released only after their texts
    // have been copied into got.
    rowstore_release_row_values(&store, row);
  }
  // The targets were lent the last group's values: forget them before they are freed.
  for (uint32_t i = 1; i < row_nodes->count; ++i) {
    ExprNode* n = *expr_vector_at(row_nodes, i);
    n->value.u64 = 0;
    n->flags = EXPR_NULL;
  }
  // The key is fetched before the vector that leads to it is freed. Freeing the vector leaves its
  // nodes alone: the targets belong to e, whose destructor frees them, and the key is freed here.
  // The store is released before the heap it allocates from.
  ExprNode* key = *expr_vector_at(row_nodes, 0);
  rowstore_release(&store);
  expr_vector_free(row_nodes);
  heap_free(key);
  heap_destroy(&heap);
}

// MIN and MAX of every comparable type, grouped into packed rows, against SQLite over the
// same values with NULLs. SQLite keeps each value in its own form (integers, reals, ISO
// texts for dates and times, which order as the dates do, blobs); for each group it names a
// row holding its minimum and maximum, and ours must compare equal to that row's value
// under the type's own comparison.
struct TypedCase {
  int code;
  // The way a value is bound decides how SQLite orders it, because column v has no declared type
  // and converts nothing. Decimals go in as REAL: they have at most 11 digits here, few enough for
  // a double to keep different values apart and in order.
  enum Kind { INTEGER, REAL, TEXT, BLOB } sqlite;
};

// The text of a random value of a type (the engine converts it; SQLite reads it as its kind).
std::string random_value_text(int code, std::mt19937& rng) {
  // Both ends are included. The sum is done unsigned to avoid signed overflow: for -32768 to 32767
  // the divisor is 65535 + 1, so remainder 0 gives -32768 and 65535 gives 32767. The full 64-bit
  // range must not be asked for, since the + 1 would wrap the divisor to zero.
  auto ranged = [&](int64_t low, int64_t high) {
    return int64_t(uint64_t(low) + ((uint64_t(rng()) << 32 | rng()) % (uint64_t(high) - uint64_t(low) + 1)));
  };
  char text[64];
  switch (code) {
    case TYPE_TINYINT: return std::to_string(ranged(0, 255));
    case TYPE_BIT: return std::to_string(ranged(0, 1));
    case TYPE_SMALLINT: return std::to_string(ranged(-32768, 32767));
    case TYPE_UNSIGNED_SMALLINT: return std::to_string(ranged(0, 65535));
    case TYPE_INT: return std::to_string(ranged(INT32_MIN, INT32_MAX));
    case TYPE_UNSIGNED_INT: return std::to_string(ranged(0, UINT32_MAX));
    case TYPE_BIGINT: return std::to_string(ranged(INT64_MIN / 2, INT64_MAX / 2));
    // The upper bound stays within a signed 64-bit integer, because that is the widest integer
    // SQLite stores and the text is read with stoll for it.
    case TYPE_UNSIGNED_BIGINT: return std::to_string(ranged(0, INT64_MAX / 2));
    // The numerator has at most 20 bits, which fits a float's 24, and eighths are exact in three
    // decimals (1/8 is 0.125). The engine's stof and SQLite's stod therefore read the same number.
    case TYPE_REAL: std::snprintf(text, sizeof text, "%.3f", double(ranged(-999999, 999999)) / 8.0); return text;
    case TYPE_DOUBLE: std::snprintf(text, sizeof text, "%.6f", double(ranged(-99999999, 99999999)) / 64.0); return text;
    case TYPE_DECIMAL: {
      const int64_t cents = ranged(-99999999999, 99999999999);
      // The sign is written apart from the digits, as the integer division would lose it for small
      // amounts: -50 cents gives "-", 0 and 50, which is "-0.50".
      std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(std::llabs(cents) / 100),
                    static_cast<long long>(std::llabs(cents) % 100));
      return text;
    }
    case TYPE_DATE:
      // Years padded to four digits make the order of the texts the order of the dates:
      // "0099-12-31" sorts before "1000-01-01". Days stop at 28, so the date exists in each month.
      std::snprintf(text, sizeof text, "%04d-%02d-%02d", int(ranged(1, 7900)), int(ranged(1, 12)), int(ranged(1, 28)));
      return text;
    case TYPE_TIME:
      std::snprintf(text, sizeof text, "%02d:%02d:%02d.%06d", int(ranged(0, 23)), int(ranged(0, 59)), int(ranged(0, 59)),
                    int(ranged(0, 999999)));
      return text;
    case TYPE_TIMESTAMP:
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", int(ranged(1600, 7900)), int(ranged(1, 12)),
                    int(ranged(1, 28)), int(ranged(0, 23)), int(ranged(0, 59)), int(ranged(0, 59)), int(ranged(0, 999999)));
      return text;
    case TYPE_BINARY:
    case TYPE_LONG_BINARY: {
      // Short strings over four byte values often repeat or begin one another, which tests ties
      // and the rule that a prefix sorts first. They can hold zero bytes, so their length has to
      // travel with them.
      std::string bytes(size_t(ranged(0, 4)), '\0');
      for (char& c : bytes) c = char(ranged(0, 3) * 85);  // 0x00, 0x55, 0xAA, 0xFF
      return bytes;
    }
    default: {  // character strings: the same case throughout, fixed width for CHAR
      std::string s(code == TYPE_FIXCHAR ? 4 : size_t(ranged(0, 4)), 'a');
      for (char& c : s) c = char('a' + ranged(0, 3));
      return s;
    }
  }
}

// For each type, random texts go into SQLite and, converted by engine_value, into packed rows of
// the engine. SQLite then names the row that holds each group's extreme, and that row's text is
// converted again and compared with the engine's result.
TEST(AggregatesTest, MinimumAndMaximumOfEveryComparableTypeEqualSqlite) {
  NoDatabaseInstalled no_database;
  const TypedCase types[] = {
      {TYPE_TINYINT, TypedCase::INTEGER},  {TYPE_BIT, TypedCase::INTEGER},
      {TYPE_SMALLINT, TypedCase::INTEGER}, {TYPE_UNSIGNED_SMALLINT, TypedCase::INTEGER},
      {TYPE_INT, TypedCase::INTEGER},      {TYPE_UNSIGNED_INT, TypedCase::INTEGER},
      {TYPE_BIGINT, TypedCase::INTEGER},   {TYPE_UNSIGNED_BIGINT, TypedCase::INTEGER},
      {TYPE_REAL, TypedCase::REAL},        {TYPE_DOUBLE, TypedCase::REAL},
      {TYPE_DECIMAL, TypedCase::REAL},     {TYPE_DATE, TypedCase::TEXT},
      {TYPE_TIME, TypedCase::TEXT},        {TYPE_TIMESTAMP, TypedCase::TEXT},
      {TYPE_FIXCHAR, TypedCase::TEXT},     {TYPE_VARCHAR, TypedCase::TEXT},
      {TYPE_LONG_VARCHAR, TypedCase::TEXT}, {TYPE_BINARY, TypedCase::BLOB},
      {TYPE_LONG_BINARY, TypedCase::BLOB},
  };
  EngineHeap* heap = heap_create_shared(HEAP_PAGE_CACHE);
  for (const TypedCase& tc : types) {
    TASK_TRACE("type " + std::to_string(tc.code));
    std::mt19937 rng(uint32_t(4000 + tc.code));
    const uint32_t n = 3000;
    std::vector<std::optional<int32_t>> groups(n);
    std::vector<std::optional<std::string>> texts(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (rng() % 10 != 0) groups[i] = int32_t(rng() % 30);
      if (rng() % 5 != 0) texts[i] = random_value_text(tc.code, rng);
    }
    // A group whose values are all NULL.
    for (uint32_t i = 0; i < n; ++i) {
      // An empty optional never equals 29, so the rows of the NULL group keep their values.
      if (groups[i] == 29) texts[i].reset();
    }
    SqliteDb db;
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, g INT, v)");
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.db, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr), SQLITE_OK);
    db.exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
      sqlite3_reset(ins);
      // The id is the index into texts, so an id that SQLite returns leads straight back to the
      // value. Ids start at 0, which leaves -1 free to mean NULL.
      sqlite3_bind_int(ins, 1, int(i));
      groups[i] ? sqlite3_bind_int(ins, 2, *groups[i]) : sqlite3_bind_null(ins, 2);
      if (!texts[i]) {
        sqlite3_bind_null(ins, 3);
      } else if (tc.sqlite == TypedCase::INTEGER) {
        sqlite3_bind_int64(ins, 3, std::stoll(*texts[i]));
      } else if (tc.sqlite == TypedCase::REAL) {
        sqlite3_bind_double(ins, 3, std::stod(*texts[i]));
      } else if (tc.sqlite == TypedCase::TEXT) {
        sqlite3_bind_text(ins, 3, texts[i]->c_str(), int(texts[i]->size()), SQLITE_TRANSIENT);
      } else {
        // An empty string's data() is not a null pointer, so a value of no bytes is bound as an
        // empty blob and not as NULL.
        sqlite3_bind_blob(ins, 3, texts[i]->data(), int(texts[i]->size()), SQLITE_TRANSIENT);
      }
      ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    }
    db.exec("COMMIT");
    sqlite3_finalize(ins);
    // Per group: a row holding the minimum and one holding the maximum (-1 for NULL).
    std::map<std::string, std::pair<int, int>> expected;
    sqlite3_stmt* st = nullptr;
    // The inner query finds the extremes and the outer one the lowest id holding each. IS matches
    // the NULL group, which = would never do. In a group of NULLs only, lo and hi are NULL, x.v =
    // NULL is never true, and the id comes back as NULL.
    ASSERT_EQ(sqlite3_prepare_v2(db.db,
                                 "SELECT g, (SELECT min(id) FROM t x WHERE x.g IS m.g AND x.v = m.lo), "
                                 "(SELECT min(id) FROM t x WHERE x.g IS m.g AND x.v = m.hi) "
                                 "FROM (SELECT g, min(v) AS lo, max(v) AS hi FROM t GROUP BY g) m",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto id = [&](int c) { return sqlite3_column_type(st, c) == SQLITE_NULL ? -1 : sqlite3_column_int(st, c); };
      expected[sqlite_text(st, 0)] = {id(1), id(2)};
    }
    sqlite3_finalize(st);

    // The engine's value of each text.
    auto engine_value = [&](ExprNode* into, const std::string& text) {
      // Decimals are kept out of this branch because they are parsed into a DecBuffer further
      // down, not stored as text.
      if (type_code_holds_pointer(uint32_t(tc.code)) != 0 && tc.code != TYPE_DECIMAL) {
        set_text(into, text);
        return;
      }
      // Dates and times from their parts (their text forms read the connection's options).
      int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, us = 0;
      if (tc.code == TYPE_DATE) {
        ASSERT_EQ(std::sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d), 3);
        // The whole slot is cleared before its 32-bit part is written, so nothing of an earlier
        // value stays in the upper half. The flags need care as well: the node may be NULL from
        // the row before, so that bit is taken away when the value is set.
        into->value.u64 = 0;
        into->value.u32 = date_from_year_month_day(y, mo, d);
        into->flags = (into->flags & ~EXPR_NULL) | EXPR_EVALUATED;
        return;
      }
      if (tc.code == TYPE_TIME || tc.code == TYPE_TIMESTAMP) {
        if (tc.code == TYPE_TIME) {
          ASSERT_EQ(std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &mi, &sec, &us), 4);
        } else {
          ASSERT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d, &h, &mi, &sec, &us), 7);
        }
        const DateTime32 day = tc.code == TYPE_TIME ? 0 : date_from_year_month_day(y, mo, d);
        // The first part counts minutes and the second the microseconds within the minute.
        // 13:45:30.000250 adds 13 * 60 + 45 = 825 minutes and gives 30 * 1000000 + 250 = 30000250.
        // The generator writes six fraction digits, so the number read is already in microseconds.
        date_node_set_timestamp(into, Timestamp64{day + uint32_t(h * 60 + mi), uint32_t(sec) * 1000000u + uint32_t(us)});
        into->flags = (into->flags & ~EXPR_NULL) | EXPR_EVALUATED;
        return;
      }
      if (tc.code == TYPE_DECIMAL) {
        DecBuffer b;
        ASSERT_TRUE(dec_parse(text.c_str(), text.size(), b.get(), 40));
        op_store_decimal(into, b.get());
        into->flags = (into->flags & ~EXPR_NULL) | EXPR_EVALUATED;
        return;
      }
      // Numbers into the slot's field of their width.
      into->value.u64 = 0;
      switch (tc.code) {
        case TYPE_TINYINT:
        case TYPE_BIT: into->value.u8 = uint8_t(std::stoi(text)); break;
        case TYPE_SMALLINT: into->value.i16 = int16_t(std::stoi(text)); break;
        case TYPE_UNSIGNED_SMALLINT: into->value.u16 = uint16_t(std::stoi(text)); break;
        case TYPE_INT: into->value.i32 = int32_t(std::stoll(text)); break;
        // Read as a 64-bit number, since values up to 4294967295 do not fit the int that stoi
        // returns.
        case TYPE_UNSIGNED_INT: into->value.u32 = uint32_t(std::stoll(text)); break;
        case TYPE_BIGINT: into->value.i64 = std::stoll(text); break;
        case TYPE_UNSIGNED_BIGINT: into->value.u64 = std::stoull(text); break;
        case TYPE_REAL: into->value.f32 = std::stof(text); break;
        default: into->value.f64 = std::stod(text); break;
      }
      into->flags = (into->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    };
    ExprNode* arg = typed_node(tc.code);
    ExprNode* lo = typed_node(tc.code);
    ExprNode* hi = typed_node(tc.code);
    ExprNode* key = typed_node(TYPE_INT);
    ExprNode* min_node = aggregate_node(bif_min_step, tc.code, arg);
    ExprNode* max_node = aggregate_node(bif_max_step, tc.code, arg);
    // Replaces the 32767 that aggregate_node gives to pointer-held types, so that the results have
    // exactly the argument's type.
    min_node->type.param = max_node->type.param = arg->type.param;
    NodeVector* aggs = vector_of({min_node, max_node});
    NodeVector* targets = vector_of({lo, hi});
    // lo and hi are both the targets of the set and columns 1 and 2 of the row, so unpacking a row
    // puts its minimum and maximum into them.
    NodeVector* row_nodes = vector_of({key, lo, hi});
    AggregateSet set{};
    ASSERT_TRUE(aggset_build(&set, aggs, targets, 0, nullptr, nullptr));
    RowStore store{};
    rowstore_init(&store, heap, row_nodes);
    std::map<std::string, char*> packed;
    for (uint32_t i = 0; i < n; ++i) {
      if (texts[i]) {
        engine_value(arg, *texts[i]);
      } else {
        set_null(arg);
      }
      // Checked before accumulating, so that an error in the test's own conversion is not taken
      // for one of the aggregates.
      ASSERT_FALSE(err_pending()) << "converting " << texts[i].value_or("NULL") << ": " << err_current_number();
      char*& group = packed[key_text(groups[i])];
      if (group == nullptr) {
        group = rowstore_new_row(&store, false, false, false);
        groups[i] ? set_int(key, *groups[i]) : set_null(key);
        rowstore_pack(&store, group, row_nodes, 1);
        aggset_empty_row(&set, &store, group, 1);
      }
      aggset_accumulate_row(&set, &store, group, 1, false);
      ASSERT_FALSE(err_pending()) << err_current_number();
    }
    ASSERT_EQ(packed.size(), expected.size());
    ExprNode* reference = typed_node(tc.code);
    for (auto& [g, row] : packed) {
      rowstore_unpack(&store, row, row_nodes);
      const auto [lo_id, hi_id] = expected[g];
      for (const auto& [got, id, what] : {std::tuple{lo, lo_id, "min"}, std::tuple{hi, hi_id, "max"}}) {
        // A negative id means that SQLite found no value in the group, and the engine must then
        // give NULL. There is no reference row to compare with.
        if (id < 0) {
          EXPECT_NE(got->flags & EXPR_NULL, 0u) << "group " << g << " " << what;
          continue;
        }
        ASSERT_EQ(got->flags & EXPR_NULL, 0u) << "group " << g << " " << what;
        engine_value(reference, *texts[size_t(id)]);
        EXPECT_EQ(got->type.descriptor->compare(&got->value, &reference->value), TYPE_CMP_EQUAL)
            << "group " << g << " " << what << ": SQLite's row " << id << " holds " << *texts[size_t(id)]
            << " (ours: slot " << got->value.i64 << ")";
      }
      // lo and hi still refer to the values of this row, so it is released only after both have
      // been compared.
      rowstore_release_row_values(&store, row);
    }
    // The result nodes were lent the last group's values: forget them before they go.
    for (ExprNode* lent : {lo, hi}) {
      lent->value.u64 = 0;
      lent->flags = EXPR_NULL;
    }
    rowstore_release(&store);
    aggset_free_storage(&set);
    expr_vector_release(aggs, true);
    // Frees the vectors without their nodes. lo and hi stand in both vectors, and the loop below
    // frees each node once.
    expr_vector_free(targets);
    expr_vector_free(row_nodes);
    for (ExprNode* node : {arg, lo, hi, key, reference}) {
      node->type.descriptor->release_value(node);
      heap_free(node);
    }
  }
  heap_destroy(&heap);
}

// The same aggregates without GROUP BY, accumulated straight into the target nodes with no packed
// row between. SQLite returns a single row, whose aggregates start at column 0.
TEST(AggregatesTest, OneGroupInResultNodesEqualsSqlite) {
  NoDatabaseInstalled no_database;
  const std::vector<InputRow> rows = random_rows(1200, 23);  // the list stays in one block
  SqliteDb db;
  load_sqlite(db, rows);
  Results expected;
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("SELECT ") + kSqlAggregates + " FROM (SELECT * FROM t ORDER BY id)";
  ASSERT_EQ(sqlite3_prepare_v2(db.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  for (size_t i = 0; i < kAggregates; ++i) expected.push_back(sqlite_text(st, int(i)));
  sqlite3_finalize(st);

  Engine e;
  // Each target starts as the empty group's result.
  for (uint32_t i = 0; i < e.targets->count; ++i) {
    // Nothing else sets the targets up on this path, so each accumulator writes its own empty
    // result first. The three checks below cover the different kinds: a count starts at 0, a sum
    // at NULL and the list as an empty text.
    Accumulator* acc = *static_cast<Accumulator**>(segarr_elem(e.set.accumulators, i));
    acc->empty_into_node();
  }
  EXPECT_EQ(Engine::text(*expr_vector_at(e.targets, 0)), "0");
  EXPECT_EQ(Engine::text(*expr_vector_at(e.targets, 2)), "NULL");
  EXPECT_EQ(Engine::text(*expr_vector_at(e.targets, 10)), "");
  for (const InputRow& r : rows) {
    e.load(r);
    aggset_accumulate_nodes(&e.set, e.targets, 0, false);
    ASSERT_FALSE(err_pending()) << err_current_number();
  }
  Results got;
  for (uint32_t i = 0; i < e.targets->count; ++i) got.push_back(Engine::text(*expr_vector_at(e.targets, i)));
  EXPECT_EQ(got, expected);
  EXPECT_NE((*expr_vector_at(e.targets, 2))->flags & EXPR_ACCUMULATED, 0u);
}

TEST(AggregatesTest, IntegerCountAndSumRaiseOverflowInsteadOfWrapping) {
  NoDatabaseInstalled no_database;
  struct Case {
    ExprRoutine routine;
    int result;
    std::vector<int64_t> values;
    bool overflows;
  };
  // The pairs stand on both sides of each limit. For INT, 2147483000 + 600 stays under 2147483647
  // and another 100 passes it, while -2147483000 - 648 is exactly the lowest value and - 649 is
  // one too far. For SMALLINT, 30000 + 2767 is 32767 and 2768 is one more.
  const Case cases[] = {
      {bif_sum_int32_step, TYPE_INT, {2147483000, 600}, false},
      {bif_sum_int32_step, TYPE_INT, {2147483000, 600, 100}, true},
      {bif_sum_int32_step, TYPE_INT, {-2147483000, -648}, false},
      {bif_sum_int32_step, TYPE_INT, {-2147483000, -649}, true},
      {bif_sum_int32_step, TYPE_BIGINT, {INT64_MAX - 5, 5}, false},
      {bif_sum_int32_step, TYPE_BIGINT, {INT64_MAX - 5, 6}, true},
      {bif_sum_int32_step, TYPE_SMALLINT, {30000, 2767}, false},
      {bif_sum_int32_step, TYPE_SMALLINT, {30000, 2768}, true},
  };
  for (const Case& c : cases) {
    // Nodes and packed rows are filled through different calls, so each case runs once through
    // either.
    for (bool in_row : {false, true}) {
      TASK_TRACE(std::to_string(c.values.size()) + (in_row ? " row" : " node"));
      // The BIGINT cases need a BIGINT argument, as INT64_MAX - 5 does not fit an INT.
      const int arg_code = c.result == TYPE_BIGINT ? TYPE_BIGINT : TYPE_INT;
      ExprNode* arg = typed_node(arg_code);
      ExprNode* target = typed_node(c.result);
      ExprNode* agg = aggregate_node(c.routine, c.result, arg);
      NodeVector* aggs = vector_of({agg});
      NodeVector* targets = vector_of({target});
      AggregateSet set{};
      ASSERT_TRUE(aggset_build(&set, aggs, targets, 0, nullptr, nullptr));
      RowStore store{};
      rowstore_init(&store, nullptr, targets);
      char* row = rowstore_new_row(&store, false, false, false);
      // The row begins as a packed copy of the target as typed_node made it. Both variants thus
      // start from the same state, without a call for the empty result.
      rowstore_pack(&store, row, targets, -1);
      for (int64_t v : c.values) {
        set_int(arg, v);
        if (in_row) {
          aggset_accumulate_row(&set, &store, row, 0, false);
        } else {
          aggset_accumulate_nodes(&set, targets, 0, false);
        }
      }
      if (c.overflows) {
        EXPECT_EQ(err_current_number(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
      } else {
        EXPECT_FALSE(err_pending()) << err_current_number();
        // Added in 128 bits, so the reference sum cannot overflow itself at the edge of BIGINT.
        __int128 sum = 0;
        for (int64_t v : c.values) sum += v;
        // On the row path the sum lives in the packed row, and the target shows it only after
        // unpacking.
        if (in_row) rowstore_unpack(&store, row, targets);
        const ExprNode* t = *expr_vector_at(targets, 0);
        const int64_t got = c.result == TYPE_BIGINT ? t->value.i64 : c.result == TYPE_SMALLINT ? t->value.i16 : t->value.i32;
        EXPECT_EQ(got, int64_t(sum));
      }
      // A pending error would otherwise carry over and fail the next case that expects none.
      err_clear();
      aggset_free_storage(&set);
      rowstore_release(&store);
      expr_vector_free(targets);
      expr_vector_release(aggs, true);
      heap_free(target);
      heap_free(arg);
    }
  }
  // A count in a slot that already holds the largest INT.
  ExprNode* target = typed_node(TYPE_INT);
  // The accumulator is driven directly on a slot, which reaches the limit without counting two
  // billion rows. The failed step must also leave the slot at the largest INT and not wrap it.
  CountAccumulator count(target, nullptr);
  ValueSlot slot{};
  slot.i32 = INT32_MAX;
  count.add_into_slot(&slot);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
  EXPECT_EQ(slot.i32, INT32_MAX);
  err_clear();
  heap_free(target);
}

TEST(AggregatesTest, DecimalSumEqualsPythonDecimal) {
  NoDatabaseInstalled no_database;
  std::mt19937 rng(5);
  std::vector<std::string> values;
  for (int i = 0; i < 400; ++i) {
    const int64_t whole = int64_t(rng() % 100000000000ull) - 50000000000ll;
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%02u", static_cast<long long>(whole), unsigned(rng() % 100));
    values.push_back(text);
  }
  ExprNode* arg = typed_node(TYPE_DECIMAL);
  ExprNode* target = typed_node(TYPE_DECIMAL);  // DECIMAL(40, 2)
  ExprNode* agg = aggregate_node(bif_sum_decimal_step, TYPE_DECIMAL, arg);
  // The result takes the target's precision and scale in place of the 32767 that aggregate_node
  // set.
  agg->type.param = target->type.param;
  NodeVector* aggs = vector_of({agg});
  NodeVector* targets = vector_of({target});
  AggregateSet set{};
  ASSERT_TRUE(aggset_build(&set, aggs, targets, 0, nullptr, nullptr));
  for (const std::string& v : values) {
    DecBuffer b;
    ASSERT_TRUE(dec_parse(v.c_str(), v.size(), b.get(), 40));
    op_store_decimal(arg, b.get());
    arg->flags = (arg->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    aggset_accumulate_nodes(&set, targets, 0, false);
    ASSERT_FALSE(err_pending()) << err_current_number();
  }
  const std::string ours = decimal_text(target);
  // The process id in the name keeps test runs that share a temporary directory from overwriting
  // each other's file.
  const std::string path = ::testing::TempDir() + "/rows_decimal_sum." + std::to_string(getpid()) + ".txt";
  {
    std::ofstream out(path);
    out << ours << "\n";
    for (const std::string& v : values) out << v << "\n";
  }
  // The first word of the file is the engine's sum and the rest are the inputs. A precision of 80
  // digits, against Python's default of 28, keeps its addition from rounding. If the sums differ,
  // the right one is printed after "differs" and shows up in the failure.
  const std::string command =
      "python3 -c \"import decimal,sys; decimal.getcontext().prec=80; l=open(sys.argv[1]).read().split(); "
      "print('same' if decimal.Decimal(l[0]) == sum(decimal.Decimal(v) for v in l[1:]) else 'differs ' + "
      "str(sum(decimal.Decimal(v) for v in l[1:])))\" " +
      path;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char answer[256] = {0};
  // If Python cannot be started there is no line to read, and the test fails here instead of
  // passing without a comparison.
  ASSERT_NE(std::fgets(answer, sizeof answer, p), nullptr);
  pclose(p);
  EXPECT_EQ(std::string(answer), "same\n") << "ours " << ours;
  std::remove(path.c_str());
  // A sum that outgrows DECIMAL(40, 2)'s 38 integer digits is an error.
  DecBuffer big;
  ASSERT_TRUE(dec_parse("99999999999999999999999999999999999999", 0, big.get(), 40));
  op_store_decimal(arg, big.get());
  arg->flags = (arg->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  // The target still holds the sum of the 400 values. The large value fits on top of it once, and
  // the second addition goes over the limit.
  aggset_accumulate_nodes(&set, targets, 0, false);
  aggset_accumulate_nodes(&set, targets, 0, false);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_VALUE_OUT_OF_RANGE));
  err_clear();
  aggset_free_storage(&set);
  free_nodes(targets);
  expr_vector_release(aggs, true);
  arg->type.descriptor->release_value(arg);
  heap_free(arg);
}

TEST(AggregatesTest, NullArgumentsWarnOnlyWhenAskedAndNothingIsPending) {
  NoDatabaseInstalled no_database;
  ExprNode* arg = typed_node(TYPE_INT);
  ExprNode* target = typed_node(TYPE_BIGINT);
  ExprNode* agg = aggregate_node(bif_sum_int32_step, TYPE_BIGINT, arg);
  NodeVector* aggs = vector_of({agg});
  NodeVector* targets = vector_of({target});
  AggregateSet set{};
  ASSERT_TRUE(aggset_build(&set, aggs, targets, 0, nullptr, nullptr));
  struct Case {
    bool warn;
    uint32_t pending;  // 0: nothing
    uint32_t after;
  };
  // The warning takes the place of no condition or of another class 01 warning. A class 02
  // condition and an error are kept, so a NULL argument never hides something more important than
  // itself.
  const Case cases[] = {
      {false, 0, ERR_SUCCESS},
      {true, 0, ERR_NULL_ELIMINATED_IN_AGGREGATE},
      {true, ERR_LANGUAGE_LEVEL_WARNING, ERR_NULL_ELIMINATED_IN_AGGREGATE},  // class 01
      {true, ERR_ROW_NOT_FOUND, ERR_ROW_NOT_FOUND},                          // class 02
      {true, ERR_VALUE_OUT_OF_RANGE, ERR_VALUE_OUT_OF_RANGE},                // an error
  };
  for (const Case& c : cases) {
    // Cleared first, so that each case starts with exactly the condition it names and not with
    // what the case before left.
    err_clear();
    if (c.pending != 0) err_set(c.pending);
    set_null(arg);
    aggset_accumulate_nodes(&set, targets, 0, c.warn);
    EXPECT_EQ(err_current_number(), c.after) << c.pending;
    EXPECT_NE(target->flags & EXPR_NULL, 0u);  // nothing accumulated
  }
  err_clear();
  aggset_free_storage(&set);
  free_nodes(targets);
  expr_vector_release(aggs, true);
  heap_free(arg);
}

TEST(AggregatesTest, TheListSeparatorStandsOnlyBetweenNonEmptyValues) {
  NoDatabaseInstalled no_database;
  struct Case {
    std::vector<std::optional<std::string>> values;
    std::string expected;
  };
  // In the first case "a" is stored, the empty text adds nothing, and "b" brings its separator,
  // giving "a,b". In the second the list is still empty when "b" comes, so no comma leads it.
  // NULLs are passed over in the same way.
  const Case cases[] = {
      {{"a", "", "b"}, "a,b"},
      {{"", "b"}, "b"},
      {{}, ""},
      {{std::nullopt, "x", std::nullopt, "y"}, "x,y"},
      {{"", ""}, ""},
  };
  for (const Case& c : cases) {
    ExprNode* arg = typed_node(TYPE_VARCHAR);
    ExprNode* sep = typed_node(TYPE_VARCHAR);
    set_text(sep, ",");
    ExprNode* target = typed_node(TYPE_LONG_VARCHAR);
    ExprNode* agg = aggregate_node(bif_list_step, TYPE_LONG_VARCHAR, arg, sep);
    NodeVector* aggs = vector_of({agg});
    NodeVector* targets = vector_of({target});
    AggregateSet set{};
    ASSERT_TRUE(aggset_build(&set, aggs, targets, 0, nullptr, nullptr));
    RowStore store{};
    rowstore_init(&store, nullptr, targets);
    char* row = rowstore_new_row(&store, false, false, false);
    rowstore_pack(&store, row, targets, -1);
    // Needed for the case without values: the list has to start as an empty text, which is what
    // that case expects.
    aggset_empty_row(&set, &store, row, 0);
    for (const auto& v : c.values) {
      v ? set_text(arg, *v) : set_null(arg);
      aggset_accumulate_row(&set, &store, row, 0, false);
    }
    rowstore_unpack(&store, row, targets);
    EXPECT_EQ(text_of(target), c.expected);
    rowstore_release_row_values(&store, row);
    // The target borrowed its text from the row, whose values have just been released. It is reset
    // before free_nodes, which would otherwise release the same text again.
    target->flags = EXPR_NULL;
    target->value.u64 = 0;
    aggset_free_storage(&set);
    rowstore_release(&store);
    free_nodes(targets);
    expr_vector_release(aggs, true);
    for (ExprNode* n : {arg, sep}) {
      n->type.descriptor->release_value(n);
      heap_free(n);
    }
  }
}

TEST(AggregatesTest, MaximumKeepsTheFirstOfEqualValuesAndMinimumTheLeast) {
  NoDatabaseInstalled no_database;
  ExprNode* arg = typed_node(TYPE_VARCHAR);
  ExprNode* target = typed_node(TYPE_VARCHAR);
  // With TYPE_CMP_GREATER a new value replaces the kept one only when it compares greater, so an
  // equal one leaves the slot alone. Of "3", "7", "7", "5" the first "7" takes over from "3" and
  // stays to the end.
  MinMaxAccumulator max(target, arg, TYPE_CMP_GREATER);
  ValueSlot slot{};
  const char* values[] = {"3", "7", "7", "5"};
  std::vector<ValueBufferCore*> kept;
  for (int i = 0; i < 4; ++i) {
    set_text(arg, values[i]);
    if (i == 0) {
      // The first value goes in by its own call, since the slot holds nothing yet to compare with.
      max.first_into_slot(&slot);
    } else {
      max.add_into_slot(&slot);
    }
    // The buffer's address is recorded after each step, because the text alone cannot tell the
    // first "7" from the second.
    kept.push_back(static_cast<ValueBufferCore*>(slot.ptr));
  }
  EXPECT_EQ(kept[1], kept[2]);  // the second 7 did not replace the first
  EXPECT_EQ(kept[2], kept[3]);
  target->value = slot;
  // Hands the slot's buffer to the target as its owner, so that text_of can read it and
  // release_value frees it.
  target->flags = EXPR_EVALUATED | EXPR_OWNS_VALUE;
  EXPECT_EQ(text_of(target), "7");
  target->type.descriptor->release_value(target);
  arg->type.descriptor->release_value(arg);
  heap_free(arg);
  heap_free(target);
}

TEST(AggregatesTest, RefusedAggregatesRaise413WithTheirText) {
  NoDatabaseInstalled no_database;
  RefusingAccumulator refusing;
  ValueSlot slot{};
  char expected[256];
  // The length must be above zero: searching for an empty text succeeds in any string, and the
  // check of the message below would then prove nothing.
  ASSERT_GT(msg_get_text(MSG_AGGREGATE_REFUSED_HERE, expected, sizeof expected), 0);
  refusing.first_into_slot(&slot);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NOT_SUPPORTED));
  char text[512];
  err_format_text(err_current_state(), text, sizeof text);
  EXPECT_NE(std::string(text).find(expected), std::string::npos) << text;
  err_clear();
  EXPECT_EQ(refusing.empty_into_slot(&slot), 1);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NOT_SUPPORTED));
  err_clear();
  // A refusing routine registered by the values layer makes a refusing entry; any other
  // routine makes none.
  static const ExprRoutine refusing_routines[] = {bif_coalesce};
  // The routines have to be registered before aggset_build, which picks the accumulator for each
  // node. The array is static so that it outlives the registration.
  aggset_set_refusing_routines(refusing_routines, 1);
  ExprNode* arg = typed_node(TYPE_INT);
  ExprNode* target = typed_node(TYPE_INT);
  NodeVector* aggs = vector_of({aggregate_node(bif_coalesce, TYPE_INT, arg), aggregate_node(bif_nullif, TYPE_INT, arg)});
  // Both aggregates share one target, so the vector is freed without its nodes at the end and the
  // target is freed once.
  NodeVector* targets = vector_of({target, target});
  AggregateSet set{};
  ASSERT_TRUE(aggset_build(&set, aggs, targets, 0, nullptr, nullptr));
  EXPECT_NE(dynamic_cast<RefusingAccumulator*>(*static_cast<Accumulator**>(segarr_elem(set.accumulators, 0))), nullptr);
  EXPECT_EQ(*static_cast<Accumulator**>(segarr_elem(set.accumulators, 1)), nullptr);
  // The registration is not part of the set, so it is taken back here for the tests that follow.
  // The set already holds its refusing accumulator and still raises the error below. The
  // accumulate call also has to pass over the null second entry.
  aggset_set_refusing_routines(nullptr, 0);
  set_int(arg, 1);
  aggset_accumulate_nodes(&set, targets, 0, false);
  EXPECT_EQ(err_current_number(), uint32_t(ERR_NOT_SUPPORTED));
  err_clear();
  aggset_free_storage(&set);
  expr_vector_free(targets);
  expr_vector_release(aggs, true);
  heap_free(arg);
  heap_free(target);
}

}  // namespace aggregates_test
