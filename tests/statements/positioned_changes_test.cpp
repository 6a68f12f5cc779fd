// Changes through a cursor (statements/positioned_changes.h) on a real database file: a
// client's change needs the table privilege of that change, since its cursor needed SELECT
// only.
#include <gtest/gtest.h>

#include "dml_test_support.h"

#include "catalog/user_directory.h"
#include "exec/optimizer_entries.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "runtime/message_format.h"
#include "runtime/message_numbers.h"
#include "statements/authority.h"
#include "statements/positioned_changes.h"
#include "values/expr_node.h"
#include "values/type_codes.h"

namespace positioned_changes_test {
namespace {

using namespace dml_test;

class PositionedChangesTest : public DmlFileTest {
 protected:
  capture::CaptureChannel channel_;
};

// A user without the privilege of a change is refused each change through a cursor it
// reads (425 with the privilege's message and the table's name) and nothing changes; the
// table's owner makes the same change.
TEST_F(PositionedChangesTest, AClientsChangeNeedsTheTablePrivilegeOfTheChange) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    ASSERT_EQ(run("CREATE TABLE g (k INTEGER PRIMARY KEY, v INTEGER NULL)"), uint32_t{ERR_SUCCESS}) << last_error;
    bind_table("g");
    ASSERT_EQ(run("INSERT INTO g VALUES (1, 1), (2, 2)"), uint32_t{ERR_SUCCESS}) << last_error;
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    std::vector<const char*> names{"reader"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    ASSERT_FALSE(err_pending()) << error_text();
    const uint32_t reader = static_cast<uint32_t>(user_id_of(o->db, "reader"));

    const std::string text = "SELECT k, v FROM g";
    StatementRecord* query = stmt_exec_parse(connection(), text.data(), uint32_t(text.size()), 0);
    ASSERT_NE(query, nullptr) << error_text();
    StatementContext* cursor = opt_prepare_statement(nullptr, query);
    ASSERT_NE(cursor, nullptr) << error_text();
    if (cursor->connection == nullptr) cursor->connection = connection();
    ASSERT_NE(sctx_optimize(cursor), 0) << error_text();
    auto* plan = dynamic_cast<StatementPlan*>(cursor->cursor);
    ASSERT_NE(plan, nullptr);
    int32_t not_moved = 0;
    ASSERT_EQ(plan->move_relative(1, &not_moved), CURSOR_ROW);

    ExprNode* values[2] = {g_default_expr_builder.new_literal_int(1, TYPE_INT, 0),
                           g_default_expr_builder.new_literal_int(100, TYPE_INT, 0)};
    struct Case {
      const char* what;
      std::function<uint32_t()> change;
      int message;
    };
    const std::vector<Case> cases = {
        {"update", [&] { return stmt_cursor_update_row(connection(), nullptr, cursor, values, 2); },
         MSG_NO_UPDATE_PERMISSION},
        {"delete", [&] { return stmt_cursor_delete_row(connection(), cursor, nullptr, nullptr, true); },
         MSG_NO_DELETE_PERMISSION},
        {"insert", [&] { return stmt_cursor_put_row(connection(), cursor, values, 2); }, MSG_NO_INSERT_PERMISSION},
    };
    as(reader);
    for (const Case& c : cases) {
      EXPECT_EQ(c.change(), uint32_t{ERR_MESSAGE}) << c.what;
      char expected[256];
      msg_format(c.message, expected, sizeof expected, "g");
      EXPECT_EQ(error_text(), std::string(expected)) << c.what;
      err_clear();
    }
    // The owner updates the row the cursor stands on.
    as(USER_ID_SYSTEM);
    EXPECT_EQ(stmt_cursor_update_row(connection(), nullptr, cursor, values + 1, 1), uint32_t{ERR_SUCCESS})
        << error_text();
    err_clear();
    sctx_close_cursor(cursor);
    opt_destroy_statement(cursor);
    stmt_exec_free(query);
    for (ExprNode* v : values) expr_free_with_value(v);
    channel_.clear();
    ASSERT_EQ(run("SELECT k, v FROM g ORDER BY k"), uint32_t{ERR_SUCCESS}) << last_error;
    EXPECT_EQ(rows_seen(channel_), "2|2\n100|1\n");
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    stop();
  });
}

// Rows sent ahead of the client leave the cursor past the client's row (the context's
// pending position): a positioned UPDATE or DELETE changes the client's row, not the one
// the cursor read ahead; a pending position before the first row is 352 and changes
// nothing.
TEST_F(PositionedChangesTest, AChangeAfterRowsSentAheadGoesToTheClientsRow) {
  with_users([&](OpenDb* o) {
    capture::CaptureChannel::Installed installed(&channel_);
    start(o);
    ASSERT_EQ(run("CREATE TABLE a (k INTEGER PRIMARY KEY, v INTEGER NULL)"), uint32_t{ERR_SUCCESS}) << last_error;
    bind_table("a");
    ASSERT_EQ(run("INSERT INTO a VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5)"), uint32_t{ERR_SUCCESS}) << last_error;
    const std::string text = "SELECT k, v FROM a";
    StatementRecord* query = stmt_exec_parse(connection(), text.data(), uint32_t(text.size()), 0);
    ASSERT_NE(query, nullptr) << error_text();
    StatementContext* cursor = opt_prepare_statement(nullptr, query);
    ASSERT_NE(cursor, nullptr) << error_text();
    if (cursor->connection == nullptr) cursor->connection = connection();
    ASSERT_NE(sctx_optimize(cursor), 0) << error_text();
    auto* plan = dynamic_cast<StatementPlan*>(cursor->cursor);
    ASSERT_NE(plan, nullptr);
    ExprNode* values[2] = {nullptr, g_default_expr_builder.new_literal_int(100, TYPE_INT, 0)};
    struct Case {
      const char* what;
      int32_t cursor_row;  // where the cursor stands (1-based)
      int16_t pending;     // the client's row relative to it
      bool update;
      uint32_t result;
      const char* rows;  // the table afterwards
    };
    const Case cases[] = {
        {"update, the client two rows back", 4, -2, true, ERR_SUCCESS, "1|1\n2|100\n3|3\n4|4\n5|5\n"},
        {"delete, the client one row back", 5, -1, false, ERR_SUCCESS, "1|1\n2|100\n3|3\n5|5\n"},
        {"update, nothing pending", 1, 0, true, ERR_SUCCESS, "1|100\n2|100\n3|3\n5|5\n"},
        {"update, the client before the first row", 2, -5, true, 352, "1|100\n2|100\n3|3\n5|5\n"},
    };
    for (const Case& c : cases) {
      int32_t not_moved = 0;
      ASSERT_NE(plan->move_absolute(c.cursor_row, &not_moved), CURSOR_FAILED) << c.what;
      cursor->row_position = c.pending;
      const uint32_t r = c.update ? stmt_cursor_update_row(connection(), nullptr, cursor, values, 2)
                                  : stmt_cursor_delete_row(connection(), cursor, nullptr, nullptr, true);
      EXPECT_EQ(r, c.result) << c.what << ": " << error_text();
      EXPECT_EQ(cursor->row_position, 0) << c.what;
      err_clear();
      channel_.clear();
      ASSERT_EQ(run("SELECT k, v FROM a ORDER BY k"), uint32_t{ERR_SUCCESS}) << last_error;
      EXPECT_EQ(rows_seen(channel_), c.rows) << c.what;
    }
    sctx_close_cursor(cursor);
    opt_destroy_statement(cursor);
    stmt_exec_free(query);
    expr_free_with_value(values[1]);
    ASSERT_EQ(run("COMMIT"), uint32_t{ERR_SUCCESS}) << last_error;
    stop();
  });
}

}  // namespace
}  // namespace positioned_changes_test
