// Statement handles and named cursors over a client connection of a real database file,
// with the engine's services installed: texts compiled and registered as statement records
// of the connection, described, executed, and opened as named cursors whose typed getters,
// moves, column lookups and changes go through the request layer's cursor records.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog/database_start.h"
#include "catalog/new_database.h"
#include "catalog/user_directory.h"
#include "client_connection_test_support.h"
#include "database_life_test_support.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_prepare.h"
#include "exec/handle_request_services.h"
#include "exec/memory_monitor.h"
#include "exec/named_cursor.h"
#include "exec/statement_handle.h"
#include "host/engine_startup.h"
#include "runtime/connection_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/connection_slot.h"
#include "server/engine_services.h"
#include "server/statement_entry.h"
#include "statements/authority.h"
#include "values/client_channel.h"
#include "values/conversion.h"
#include "values/expr_node.h"
#include "values/type_codes.h"
#include "values/value_stream.h"

namespace named_cursor_test {

using namespace life_test;

// Counts described columns and keeps the last integer values sent.
class CountingChannel final : public ClientChannel {
 public:
  int describe_column(const ColumnDescription& c) override {
    described.push_back(std::string(c.name != nullptr ? c.name : "", c.name_length));
    return 1;
  }
  int begin_rows(int, int32_t) override {
    described.clear();
    return 1;
  }
  std::vector<std::string> described;
};

class NamedCursorTest : public EngineServicesLifeTest {
 protected:
  // Runs a text as a client's request does; the error row it ended with.
  static uint32_t run(Connection* c, const std::string& text) {
    err_clear();
    StatementRecord* st = req_compile_text(c, text.data(), static_cast<uint32_t>(text.size()), 0);
    if (st == nullptr) {
      const uint32_t row = err_current_number();
      err_clear();
      return row;
    }
    req_execute_statement(c, st, 0, 0, 1);
    req_statement_services()->free_statement(st);
    const uint32_t row = err_current_number();
    if (row != ERR_SUCCESS) std::printf("%s: %u %s\n", text.c_str(), row, err_current_state()->args);
    err_clear();
    return row;
  }
  static StatementHandle* handle(const char* text) {
    return cur_new_statement_handle(text, static_cast<uint32_t>(std::strlen(text)));
  }
  static uint32_t prepared_count(Connection* c) {
    uint32_t n = 0;
    for (PreparedRecord* r = c->prepared_list; r != nullptr; r = r->next) ++n;
    return n;
  }
  // The table t with three rows, committed; then `body`.
  static void with_tables(Connection* c, const std::function<void(Connection*)>& body) {
    ASSERT_EQ(run(c, "CREATE TABLE t (k INT PRIMARY KEY, ti TINYINT, s SMALLINT, b BIGINT, r REAL, "
                     "d DOUBLE, bt BIT NULL, ts TIMESTAMP, txt LONG VARCHAR, n INT)"),
              uint32_t{ERR_SUCCESS});
    ASSERT_EQ(run(c, "INSERT INTO t VALUES (1, 5, 7, 9000000000, CAST(1.5 AS DOUBLE), -2.25, 1, "
                     "'2024-03-05 13:45:12.250000', 'a long text value', NULL)"),
              uint32_t{ERR_SUCCESS});
    ASSERT_EQ(run(c, "INSERT INTO t (k) VALUES (2)"), uint32_t{ERR_SUCCESS});
    ASSERT_EQ(run(c, "INSERT INTO t (k, n) VALUES (3, 30)"), uint32_t{ERR_SUCCESS});
    ASSERT_EQ(run(c, "COMMIT"), uint32_t{ERR_SUCCESS});
    body(c);
    err_clear();
  }
  // A connection of a new database "nc" with table t, run by its administrator: `body`
  // gets it.
  void with_connection(const char* file, const std::function<void(Connection*)>& body) {
    const std::string path = dir_.file(file);
    start_cache(2048);
    in_life_task([&] {
      ASSERT_EQ(create_admin_database(path, "Cursor-pw-1"), 0);
      ASSERT_EQ(start(path, "nc", false), DBSTART_ROW_STARTED) << err_current_state()->args;
      Database* db = enter("nc");
      ASSERT_NE(db, nullptr);
      {
        CountingChannel channel;
        AdminConnectionScope scope(db, &channel);
        OneWorkerScope one_worker;
        if (Connection* c = scope.connection()) with_tables(c, body);
      }
      leave(db);
      EXPECT_EQ(db_stop("nc", false, false), DBSTART_ROW_STARTED);
    });
    stop_cache();
  }
};

TEST_F(NamedCursorTest, StatementHandlesParseDescribeAndExecute) {
  with_connection("handles.db", [&](Connection* c) {
    const uint32_t before = prepared_count(c);
    // Text that does not parse: no handle, the parse error pending, no record left.
    EXPECT_EQ(handle("SELEC k FROM t"), nullptr);
    EXPECT_TRUE(err_pending());
    EXPECT_NE(err_current_number(), uint32_t{ERR_SUCCESS});
    err_clear();
    EXPECT_EQ(prepared_count(c), before);

    // An UPDATE has no result set, asked of its description once.
    StatementHandle* update = handle("UPDATE t SET n = ? WHERE k = ?");
    ASSERT_NE(update, nullptr) << err_current_state()->args;
    EXPECT_EQ(prepared_count(c), before + 1);
    EXPECT_FALSE(sth_has_result_set(update));
    EXPECT_FALSE(sth_has_result_set(update));
    EXPECT_EQ(update->result_set_describes, 1u);
    EXPECT_TRUE(sth_is_data_change(update));
    EXPECT_EQ(sth_parameter_count(update), 2u);

    StatementHandle* query = handle("SELECT k, n AS Total FROM t WHERE k > 1");
    ASSERT_NE(query, nullptr);
    EXPECT_TRUE(sth_has_result_set(query));
    EXPECT_FALSE(sth_is_data_change(query));
    EXPECT_EQ(sth_parameter_count(query), 0u);
    auto* channel = static_cast<CountingChannel*>(c->client_channel);
    sth_describe_output(query);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(channel->described, (std::vector<std::string>{"k", "Total"}));
    // The capture of sth_has_result_set left the connection's own channel in place.
    EXPECT_EQ(c->client_channel, channel);

    struct Kind {
      const char* text;
      bool change;
    };
    for (const Kind& k : {Kind{"INSERT INTO t (k) VALUES (40)", true}, Kind{"DELETE FROM t WHERE k = 40", true},
                          Kind{"CREATE TABLE u (a INT)", false}}) {
      StatementHandle* h = handle(k.text);
      ASSERT_NE(h, nullptr) << k.text;
      EXPECT_EQ(sth_is_data_change(h), k.change) << k.text;
      EXPECT_FALSE(sth_has_result_set(h)) << k.text;
      delete h;
    }

    // Executing an INSERT handle adds its row; deleting handles removes their records.
    StatementHandle* insert = handle("INSERT INTO t (k, n) VALUES (50, 500)");
    ASSERT_NE(insert, nullptr);
    EXPECT_EQ(sth_execute(insert, 0), uint32_t{ERR_SUCCESS}) << err_current_state()->args;
    EXPECT_FALSE(err_pending());
    StatementHandle* check = handle("SELECT n FROM t WHERE k = 50");
    NamedCursor* rows = cur_open_handle_cursor(check, 0, nullptr);
    ASSERT_NE(rows, nullptr) << err_current_state()->args;
    int32_t v = 0;
    bool is_null = true;
    ASSERT_TRUE(ncur_next(rows));
    EXPECT_TRUE(ncur_get_int(rows, 0, &v, &is_null));
    EXPECT_EQ(v, 500);
    EXPECT_FALSE(ncur_next(rows));
    EXPECT_TRUE(rows->after_last());
    delete rows;
    for (StatementHandle* h : {update, query, insert, check}) delete h;
    EXPECT_EQ(prepared_count(c), before);
  });
}

TEST_F(NamedCursorTest, FetchRowOnAnEmptyResultAnswersZeroAtOnce) {
  with_connection("empty.db", [&](Connection*) {
    StatementHandle* h = handle("SELECT k FROM t WHERE k < 0");
    ASSERT_NE(h, nullptr);
    NamedCursor* cursor = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(cursor, nullptr) << err_current_state()->args;
    ASSERT_TRUE(ncur_enter(cursor));
    EXPECT_EQ(cur_fetch_row(cursor->entered_statement(), 1), 0);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(cur_fetch_row(cursor->entered_statement(), -1), 0);
    ncur_leave(cursor);
    // The same statement over every row: three rows forward, then the end.
    StatementHandle* all = handle("SELECT k FROM t ORDER BY k");
    NamedCursor* every = cur_open_handle_cursor(all, 0, nullptr);
    ASSERT_NE(every, nullptr);
    ASSERT_TRUE(ncur_enter(every));
    int rows = 0;
    while (cur_fetch_row(every->entered_statement(), 1) == 1) ++rows;
    EXPECT_EQ(rows, 3);
    ncur_leave(every);
    delete every;
    delete cursor;
    delete all;
    delete h;
  });
}

TEST_F(NamedCursorTest, TypedGettersOfEachHostTypeAndTheNullFlag) {
  with_connection("getters.db", [&](Connection*) {
    StatementHandle* h = handle("SELECT k, ti, s, b, r, d, bt, ts, txt, n FROM t ORDER BY k");
    ASSERT_NE(h, nullptr);
    NamedCursor* cursor = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(cursor, nullptr) << err_current_state()->args;
    ASSERT_TRUE(ncur_first(cursor));
    struct Case {
      const char* what;
      int32_t column;
      std::function<bool(bool*, std::string*)> get;
      std::string expected;
    };
    auto text = [](auto v) { return std::to_string(v); };
    const std::vector<Case> cases = {
        {"boolean of a bit", 6, [&](bool* n, std::string* s) { uint8_t v = 9; bool ok = ncur_get_boolean(cursor, 6, &v, n); *s = text(int(v)); return ok; }, "1"},
        {"byte of a tinyint", 1, [&](bool* n, std::string* s) { int8_t v = 0; bool ok = ncur_get_byte(cursor, 1, &v, n); *s = text(int(v)); return ok; }, "5"},
        {"short of a smallint", 2, [&](bool* n, std::string* s) { int16_t v = 0; bool ok = ncur_get_short(cursor, 2, &v, n); *s = text(v); return ok; }, "7"},
        {"int of an int", 0, [&](bool* n, std::string* s) { int32_t v = 0; bool ok = ncur_get_int(cursor, 0, &v, n); *s = text(v); return ok; }, "1"},
        {"int of a smallint", 2, [&](bool* n, std::string* s) { int32_t v = 0; bool ok = ncur_get_int(cursor, 2, &v, n); *s = text(v); return ok; }, "7"},
        {"long of a bigint", 3, [&](bool* n, std::string* s) { int64_t v = 0; bool ok = ncur_get_long(cursor, 3, &v, n); *s = text(v); return ok; }, "9000000000"},
        {"long of an int", 0, [&](bool* n, std::string* s) { int64_t v = 0; bool ok = ncur_get_long(cursor, 0, &v, n); *s = text(v); return ok; }, "1"},
        {"float of a real", 4, [&](bool* n, std::string* s) { float v = 0; bool ok = ncur_get_float(cursor, 4, &v, n); *s = text(double(v)); return ok; }, text(1.5)},
        {"double of a real", 4, [&](bool* n, std::string* s) { double v = 0; bool ok = ncur_get_double(cursor, 4, &v, n); *s = text(v); return ok; }, text(1.5)},
        {"double of a double", 5, [&](bool* n, std::string* s) { double v = 0; bool ok = ncur_get_double(cursor, 5, &v, n); *s = text(v); return ok; }, text(-2.25)},
        {"double of a bigint", 3, [&](bool* n, std::string* s) { double v = 0; bool ok = ncur_get_double(cursor, 3, &v, n); *s = text(v); return ok; }, text(9000000000.0)},
        {"timestamp", 7, [&](bool* n, std::string* s) {
           NcurTimestamp v{7, 0, 0, 0};
           bool ok = ncur_get_timestamp(cursor, 7, &v, n);
           *s = text(v.zero) + " " + text(v.year) + " day " + text(v.day_and_time & 0x1FF) + " " +
                text((v.day_and_time >> 9) & 0x1F) + ":" + text((v.day_and_time >> 14) & 0x3F) + ":" +
                text((v.day_and_time >> 20) & 0x3F) + " ns " + text(v.nanoseconds);
           return ok;
         }, "0 2024 day 64 13:45:12 ns 250000000"},
    };
    for (const Case& c : cases) {
      bool is_null = true;
      std::string got;
      EXPECT_TRUE(c.get(&is_null, &got)) << c.what << ": " << err_current_number() << " " << err_current_state()->args;
      EXPECT_FALSE(is_null) << c.what;
      EXPECT_EQ(got, c.expected) << c.what;
      err_clear();
    }
    // The long text as a stream.
    bool is_null = true;
    ValueInputStream* stream = ncur_get_stream(cursor, 8, &is_null);
    ASSERT_NE(stream, nullptr) << err_current_state()->args;
    EXPECT_FALSE(is_null);
    char bytes[64] = {};
    uint32_t got = 0;
    EXPECT_TRUE(stream->read(bytes, sizeof bytes, &got));
    EXPECT_EQ(std::string(bytes, got), "a long text value");
    delete stream;
    // Columns as character nodes: a number in its text form, the text as it is.
    for (const auto& [column, text] : {std::pair<int32_t, std::string>{0, "1"}, {3, "9000000000"}, {8, "a long text value"}}) {
      ExprNode* node = ncur_get_string_node(cursor, column, &is_null);
      ASSERT_NE(node, nullptr) << column << ": " << err_current_state()->args;
      uint32_t length = 0;
      const uint8_t* bytes = conv_string_bytes(node, &length);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), text) << column;
    }
    // Row 2 holds NULL in every column but k: each getter fails with the NULL flag set.
    ASSERT_TRUE(ncur_next(cursor));
    EXPECT_EQ(cursor->row_number(), 2);
    for (const Case& c : cases) {
      if (c.column == 0) continue;
      bool null_flag = false;
      std::string ignored;
      EXPECT_FALSE(c.get(&null_flag, &ignored)) << c.what;
      EXPECT_TRUE(null_flag) << c.what;
      EXPECT_FALSE(err_pending()) << c.what << ": " << err_current_state()->args;
    }
    EXPECT_EQ(ncur_get_stream(cursor, 8, &is_null), nullptr);
    EXPECT_TRUE(is_null);
    EXPECT_EQ(ncur_get_string_node(cursor, 9, &is_null), nullptr);
    EXPECT_TRUE(is_null);
    // The getters left the cursor where it was.
    EXPECT_EQ(cursor->row_number(), 2);
    EXPECT_TRUE(cursor->on_row());
    // Row 3: a conversion evaluated on row 1 follows the move (k as a long: 1, now 3).
    ASSERT_TRUE(ncur_next(cursor));
    int64_t as_long = 0;
    EXPECT_TRUE(ncur_get_long(cursor, 0, &as_long, &is_null));
    EXPECT_EQ(as_long, 3);
    EXPECT_TRUE(ncur_get_long(cursor, 9, &as_long, &is_null));
    EXPECT_EQ(as_long, 30);
    // A column beyond the result: 388.
    int32_t v = 0;
    EXPECT_FALSE(ncur_get_int(cursor, 10, &v, &is_null));
    EXPECT_EQ(err_current_number(), ERR_COLUMN_BEYOND_RESULT);
    err_clear();
    EXPECT_FALSE(ncur_get_int(cursor, -1, &v, &is_null));
    EXPECT_EQ(err_current_number(), ERR_COLUMN_BEYOND_RESULT);
    err_clear();
    EXPECT_EQ(cursor->enter_count(), 0);
    delete cursor;
    delete h;
  });
}

TEST_F(NamedCursorTest, MovesNamesAndColumnLookups) {
  with_connection("moves.db", [&](Connection* c) {
    StatementHandle* h = handle("SELECT k, n AS Total FROM t ORDER BY k");
    ASSERT_NE(h, nullptr);
    NamedCursor* cursor = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(cursor, nullptr) << err_current_state()->args;
    EXPECT_TRUE(cursor->before_first());
    struct Move {
      const char* what;
      bool absolute;
      int32_t n;
      bool row;
      int32_t row_number;
      uint8_t state;
    };
    const Move moves[] = {
        {"absolute 2", true, 2, true, 2, NCUR_ON_ROW},
        {"absolute 0", true, 0, false, 0, NCUR_BEFORE_FIRST},
        {"next from before the first", false, 1, true, 1, NCUR_ON_ROW},
        {"relative 2", false, 2, true, 3, NCUR_ON_ROW},
        {"absolute past the end", true, 4, false, 0, NCUR_AFTER_LAST},
        {"previous from after the last (counted from the end)", false, -1, true, -1, NCUR_ON_ROW},
        {"absolute -1 (the last)", true, -1, true, -1, NCUR_ON_ROW},
        {"absolute 1", true, 1, true, 1, NCUR_ON_ROW},
        {"previous from the first", false, -1, false, 0, NCUR_BEFORE_FIRST},
        {"absolute far past the end", true, 1000, false, 0, NCUR_AFTER_LAST},
    };
    for (const Move& m : moves) {
      const bool row = m.absolute ? ncur_move_absolute(cursor, m.n) : ncur_move_relative(cursor, m.n);
      EXPECT_EQ(row, m.row) << m.what;
      EXPECT_EQ(cursor->row_number(), m.row_number) << m.what;
      EXPECT_EQ(cursor->position(), m.state) << m.what;
      EXPECT_FALSE(err_pending()) << m.what << ": " << err_current_state()->args;
    }
    // Where a move lands is the row the getters read.
    ASSERT_TRUE(ncur_move_absolute(cursor, 3));
    int32_t k = 0;
    bool is_null = true;
    EXPECT_TRUE(ncur_get_int(cursor, 0, &k, &is_null));
    EXPECT_EQ(k, 3);

    // Columns by name, regardless of case (the database's case map folds).
    struct Lookup {
      const char* name;
      int32_t number;
    };
    for (const Lookup& l : {Lookup{"k", 0}, Lookup{"K", 0}, Lookup{"total", 1}, Lookup{"TOTAL", 1},
                            Lookup{"ToTaL", 1}, Lookup{"n", -1}, Lookup{"absent", -1}}) {
      EXPECT_EQ(ncur_find_column(cursor, l.name), l.number) << l.name;
    }
    EXPECT_TRUE(cursor->names_complete());
    EXPECT_EQ(cursor->names().size(), 2u);
    EXPECT_FALSE(err_pending());

    // Two cursors without names get distinct generated names; a name in use is refused.
    NamedCursor* a = cur_new_named_cursor(nullptr);
    NamedCursor* b = cur_new_named_cursor(nullptr);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_STRNE(a->name(), b->name());
    EXPECT_EQ(a->name()[0], 'J');
    EXPECT_EQ(cur_new_named_cursor(a->name()), nullptr);
    EXPECT_FALSE(err_pending());
    NamedCursor* named = cur_new_named_cursor("mine");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(cur_new_named_cursor("mine"), nullptr);
    // A cursor that is not open cannot be entered: 379, and nothing stays entered.
    EXPECT_FALSE(ncur_move_absolute(named, 1));
    EXPECT_EQ(err_current_number(), ERR_CURSOR_CANNOT_ENTER);
    err_clear();
    EXPECT_EQ(named->enter_count(), 0);
    bool n_null = false;
    int32_t ignored = 0;
    EXPECT_FALSE(ncur_get_int(named, 0, &ignored, &n_null));
    EXPECT_EQ(err_current_number(), ERR_CURSOR_CANNOT_ENTER);
    err_clear();
    // Destroying a cursor takes its entry out of the connection; the name is free again.
    const uint32_t entries = c->cursor_count;
    delete named;
    EXPECT_EQ(c->cursor_count, entries - 1);
    named = cur_new_named_cursor("mine");
    EXPECT_NE(named, nullptr);
    delete named;
    // A closed cursor refuses to enter (379); reopened over the same handle it reads again.
    EXPECT_TRUE(ncur_close(cursor));
    EXPECT_FALSE(ncur_next(cursor));
    EXPECT_EQ(err_current_number(), ERR_CURSOR_CANNOT_ENTER);
    err_clear();
    EXPECT_EQ(cur_open_handle_cursor(h, 0, cursor), cursor);
    EXPECT_TRUE(ncur_last(cursor));
    EXPECT_TRUE(ncur_get_int(cursor, 0, &k, &is_null));
    EXPECT_EQ(k, 3);
    // Nested enters leave the cursor entered until the last leave.
    ASSERT_TRUE(ncur_enter(cursor));
    ASSERT_TRUE(ncur_enter(cursor));
    ncur_leave(cursor);
    EXPECT_NE(cursor->entered_statement(), nullptr);
    ncur_leave(cursor);
    EXPECT_EQ(cursor->entered_statement(), nullptr);
    delete a;
    delete b;
    delete cursor;
    delete h;
  });
}

TEST_F(NamedCursorTest, ChangesThroughTheCursorCommitAsTheTransactionsFirstChange) {
  with_connection("changes.db", [&](Connection* c) {
    // Rows in key order without a sort, so that the cursor stands on table rows.
    StatementHandle* h = handle("SELECT k, n FROM t");
    ASSERT_NE(h, nullptr);
    NamedCursor* cursor = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(cursor, nullptr) << err_current_state()->args;
    ASSERT_TRUE(ncur_move_absolute(cursor, 3));
    // An update of the current row, the transaction's first change: committed at once, so a
    // rollback keeps it.
    ExprNode* value = g_default_expr_builder.new_literal_int(77, TYPE_INT, 0);
    ASSERT_NE(value, nullptr);
    ExprNode* values[2] = {nullptr, value};
    EXPECT_TRUE(ncur_update_row(cursor, values, 2)) << err_current_number() << " " << err_current_state()->args;
    err_clear();
    EXPECT_EQ(run(c, "ROLLBACK"), uint32_t{ERR_SUCCESS});
    // Delete row 1 the same way.
    ASSERT_TRUE(ncur_move_absolute(cursor, 1));
    EXPECT_TRUE(ncur_delete_row(cursor)) << err_current_number() << " " << err_current_state()->args;
    err_clear();
    EXPECT_EQ(run(c, "ROLLBACK"), uint32_t{ERR_SUCCESS});
    // After a change of its own the transaction is not committed by the cursor's change.
    ASSERT_EQ(run(c, "INSERT INTO t (k, n) VALUES (60, 6)"), uint32_t{ERR_SUCCESS});
    ASSERT_TRUE(ncur_move_absolute(cursor, 1));
    ExprNode* key = g_default_expr_builder.new_literal_int(70, TYPE_INT, 0);
    ExprNode* put[2] = {key, value};
    EXPECT_TRUE(ncur_put_row(cursor, put, 2)) << err_current_number() << " " << err_current_state()->args;
    err_clear();
    EXPECT_EQ(run(c, "ROLLBACK"), uint32_t{ERR_SUCCESS});
    expr_free_with_value(key);
    expr_free_with_value(value);
    delete cursor;
    // What stayed: k 2 (NULL), 3 (77); k 1 deleted; 60 and 70 rolled back.
    NamedCursor* check = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(check, nullptr);
    std::string rows;
    while (ncur_next(check)) {
      int32_t k = 0, n = 0;
      bool k_null = true, n_null = true;
      ncur_get_int(check, 0, &k, &k_null);
      ncur_get_int(check, 1, &n, &n_null);
      rows += std::to_string(k) + "|" + (n_null ? std::string("NULL") : std::to_string(n)) + "\n";
    }
    EXPECT_FALSE(err_pending()) << err_current_state()->args;
    EXPECT_EQ(rows, "2|NULL\n3|77\n");
    delete check;
    // Cursors that refuse changes: a sorted result (368) and a cursor opened read-only (245);
    // nothing changes and nothing is left entered.
    struct Refusal {
      const char* text;
      uint16_t flags;
      uint32_t error;
    };
    for (const Refusal& r : {Refusal{"SELECT k, n FROM t ORDER BY n DESC", 0, ERR_VIEW_NOT_UPDATABLE},
                             Refusal{"SELECT k, n FROM t", CUR_FLAG_READ_ONLY, ERR_CURSOR_READ_ONLY}}) {
      StatementHandle* refusing = handle(r.text);
      ASSERT_NE(refusing, nullptr);
      NamedCursor* rc = cur_open_handle_cursor(refusing, r.flags, nullptr);
      ASSERT_NE(rc, nullptr) << r.text;
      ASSERT_TRUE(ncur_first(rc)) << r.text;
      ExprNode* again = g_default_expr_builder.new_literal_int(5, TYPE_INT, 0);
      ExprNode* update[2] = {nullptr, again};
      EXPECT_FALSE(ncur_update_row(rc, update, 2)) << r.text;
      EXPECT_EQ(err_current_number(), r.error) << r.text;
      err_clear();
      EXPECT_FALSE(ncur_delete_row(rc)) << r.text;
      EXPECT_EQ(err_current_number(), r.error) << r.text;
      err_clear();
      EXPECT_EQ(rc->enter_count(), 0);
      expr_free_with_value(again);
      delete rc;
      delete refusing;
    }
    NamedCursor* after = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(after, nullptr);
    int32_t count = 0;
    while (ncur_next(after)) ++count;
    EXPECT_EQ(count, 2);
    delete after;
    delete h;
  });
}

}  // namespace named_cursor_test

namespace named_cursor_test {

// A DECIMAL value taken to REAL once read back as an unrelated number (CAST(1.5 AS REAL)
// answered values like 1.6e9, different from run to run: the conversion went through an
// integer entry that read the decimal's storage as an integer). Found through the float getter.
TEST_F(NamedCursorTest, ADecimalValueTakenToRealKeepsItsValue) {
  with_connection("real.db", [&](Connection*) {
    StatementHandle* h = handle("SELECT CAST(1.5 AS REAL), CAST(CAST(1.5 AS DOUBLE) AS REAL) FROM t WHERE k = 1");
    ASSERT_NE(h, nullptr);
    NamedCursor* cursor = cur_open_handle_cursor(h, 0, nullptr);
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(ncur_next(cursor));
    float from_decimal = 0, from_double = 0;
    bool is_null = true;
    EXPECT_TRUE(ncur_get_float(cursor, 1, &from_double, &is_null));
    EXPECT_EQ(from_double, 1.5f);
    EXPECT_TRUE(ncur_get_float(cursor, 0, &from_decimal, &is_null));
    EXPECT_EQ(from_decimal, 1.5f);
    delete cursor;
    delete h;
  });
}

}  // namespace named_cursor_test
