// System functions over the catalog, server, statements, procedures, execution and
// statistics services (through their doubles): database properties and numbers, named
// values, users, object ids, event-handler parameters, estimates, long-value locators,
// the plan forwarders and the result hooks.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "function_call.h"
#include "operator_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/properties.h"
#include "test_string_services.h"
#include "test_system_connections.h"
#include "test_system_services.h"
#include "values/system_functions.h"
#include "values_test_support.h"

namespace {

// Fixture for tests that run one system function against service doubles. SetUp fills the shared
// state behind sys_services(); a test changes that state, runs a routine through a FunctionCall
// and reads the result node and whatever the doubles recorded. All tests share that one state, so
// it is reset both before and after each of them.
struct SystemCatalogTest : ::testing::Test {
  // User id 7 ties this connection to the entry for alice in the users table, which is how the
  // user functions called without an operand arrive at "alice" and 7.
  SysTestConnection alice{201, 7, false, "a1", "alice", "UID=alice"};
  void SetUp() override {
    type_register_builtins();
    sys_services_reset();
    sys_test_register(&alice);
    test_sys_set_current_connection(sys_test_connection(&alice));
    auto& s = sys_services();
    // The numbers have gaps on purpose: stepping from 0 must land on 2 and from 2 on 5, which
    // adding one would not do.
    s.databases = {{0, "main"}, {2, "Sales"}, {5, "archive"}};
    s.current_database = 2;
    // Longer than the 128-byte result that reads it, so that the cut becomes visible.
    s.properties[2][116] = std::string(200, 'n');
    s.properties[2][40] = "sales.db";
    s.properties[2][123] = "sales text";
    // A property that is present but empty, as opposed to one that is absent; both are expected to
    // read as NULL.
    s.properties[5][40] = "";
    s.users = {{7, "alice"}, {9, "bob"}};
    test_db_set_block_limit(heap_oversize_limit());  // a current database exists
  }
  void TearDown() override {
    test_db_set_block_limit(0);
    // The current connection is cleared before the connections are dropped, so it does not point
    // at an entry that is gone. The registered object is a member of the fixture and ends with it.
    test_sys_set_current_connection(nullptr);
    sys_test_clear_connections();
    sys_services_reset();
  }
  // Gives NULL a text of its own, so that a comparison tells a NULL result from an empty string.
  static std::string result(FunctionCall& call) {
    return call.is_null() ? "<null>" : call.text();
  }
};

TEST_F(SystemCatalogTest, DatabasePropertiesNumbersAndNames) {
  struct Case {
    int property;
    int db;  // -1: no operand, -2: NULL operand
    std::string expect;
  } cases[] = {
      {40, -1, "sales.db"},  // the current database by default
      {40, 2, "sales.db"},
      {40, 5, "<null>"},     // an empty text
      {40, 3, "<null>"},     // not open
      {40, -2, "<null>"},
      {41, 2, "<null>"},
  };
  for (const Case& c : cases) {
    FunctionCall call(TYPE_VARCHAR, 256);
    call.int_arg(c.property);
    // A NULL operand differs from a missing one: without an operand the current database answers,
    // while a NULL database number makes the result NULL.
    if (c.db == -2) call.null_arg(TYPE_INT);
    else if (c.db >= 0) call.int_arg(c.db);
    call.run(bif_db_property);
    EXPECT_EQ(result(call), c.expect) << c.property << " of " << c.db;
  }
  FunctionCall p116(TYPE_VARCHAR, 128);
  p116.run(bif_db_property_116);
  // The 200 characters stored in SetUp come back as 127, one less than the declared 128.
  EXPECT_EQ(result(p116), std::string(127, 'n'));  // 128-byte buffer

  // Folds a NULL result into -1, which is no database number here. A null name passes no operand
  // at all, and the function then answers with the current database, 2.
  auto number = [&](const char* name) {
    FunctionCall call(TYPE_INT);
    if (name != nullptr) call.text_arg(name);
    call.run(bif_db_number);
    return call.is_null() ? -1 : int(call.node()->value.i32);
  };
  EXPECT_EQ(number("sales"), 2);  // without regard to case
  EXPECT_EQ(number("ARCHIVE"), 5);
  EXPECT_EQ(number("nowhere"), -1);
  EXPECT_EQ(number(nullptr), 2);
  // Looking a database up takes a use of it, and every use must be given back, also after the
  // lookup of a name that does not exist.
  EXPECT_EQ(sys_services().uses_taken, sys_services().uses_released);

  // One step of a walk over the open databases: a NULL operand starts it, each answer is fed in as
  // the next operand, and NULL, shown as -1, ends it. Here the walk is NULL, 0, 2, 5, NULL.
  auto next = [&](int after) {
    FunctionCall call(TYPE_INT);
    if (after == -2) call.null_arg(TYPE_INT);
    else call.int_arg(after);
    call.run(bif_next_database);
    return call.is_null() ? -1 : int(call.node()->value.i32);
  };
  EXPECT_EQ(next(-2), 0);
  EXPECT_EQ(next(0), 2);
  EXPECT_EQ(next(2), 5);
  EXPECT_EQ(next(5), -1);

  FunctionCall name(TYPE_VARCHAR, 256);
  name.text_arg("DBName").int_arg(5).run(bif_db_name_by_number);
  // The double answers with the name and the number joined by "@", which shows that both operands
  // reached the service.
  EXPECT_EQ(result(name), "DBName@5");
  // When the service reports failure the function must give NULL and not whatever is in its
  // buffer.
  sys_services().name_lookup_ok = false;
  FunctionCall failed(TYPE_VARCHAR, 256);
  failed.text_arg("DBName").run(bif_db_name_by_number);
  EXPECT_TRUE(failed.is_null());
}

// Names are matched without regard to case. The second operand is optional: "x" does not change
// the answer for Engine, but a NULL there makes the whole result NULL.
TEST_F(SystemCatalogTest, NamedValues) {
  struct Case {
    const char* name;
    const char* argument;  // "\\N": NULL
    std::string expect;
  } cases[] = {
      {"engine", nullptr, "Rowan"},
      {"DATABASETEXT", nullptr, "sales text"},
      {"Engine", "x", "Rowan"},
      {"Engine", "\\N", "<null>"},
      {"NoSuchName", nullptr, "<null>"},
  };
  for (const Case& c : cases) {
    FunctionCall call(TYPE_VARCHAR, 128);
    call.text_arg(c.name);
    // A null pointer leaves the operand out, while the marker text "\\N" passes an operand that is
    // NULL; the two take different paths in the function.
    if (c.argument != nullptr) {
      if (std::strcmp(c.argument, "\\N") == 0) call.null_arg(TYPE_VARCHAR);
      else call.text_arg(c.argument);
    }
    call.run(bif_named_value);
    EXPECT_EQ(result(call), c.expect) << c.name;
  }
}

TEST_F(SystemCatalogTest, UsersAndObjectIds) {
  FunctionCall self(TYPE_VARCHAR, 128);
  self.run(bif_user_name);
  EXPECT_EQ(result(self), "alice");
  FunctionCall by_id(TYPE_VARCHAR, 128);
  by_id.int_arg(9).run(bif_user_name);
  EXPECT_EQ(result(by_id), "bob");
  FunctionCall unknown(TYPE_VARCHAR, 128);
  unknown.int_arg(99).run(bif_user_name);
  EXPECT_TRUE(unknown.is_null());
  // Without an operand the answer is the id of the connection's own user.
  FunctionCall my_id(TYPE_INT);
  my_id.run(bif_user_id);
  EXPECT_EQ(my_id.node()->value.i32, 7);
  FunctionCall bob_id(TYPE_INT);
  bob_id.text_arg("BOB").run(bif_user_id);
  EXPECT_EQ(bob_id.node()->value.i32, 9);
  // A name longer than any buffer is not cut down to another user's name.
  sys_services().users[12] = std::string(255, 'u');
  FunctionCall exact(TYPE_INT);
  exact.text_arg(std::string(255, 'u')).run(bif_user_id);
  EXPECT_EQ(exact.node()->value.i32, 12);
  // One character more than the stored name of 255. Cutting this operand to 255 characters would
  // find user 12, so NULL shows that the length is checked and not trimmed.
  FunctionCall longer(TYPE_INT);
  longer.text_arg(std::string(256, 'u')).run(bif_user_id);
  EXPECT_TRUE(longer.is_null());
  // Covers the failed lookups too: a user record taken on any of the paths above must have been
  // released.
  EXPECT_EQ(sys_services().users_taken, sys_services().users_released);

  auto& s = sys_services();
  // Keys are owner, dot, table, and a key starting with the dot stands for a name given without an
  // owner. The first id needs more than 32 bits: cut to 32 it would read as 2.
  s.visible = {{"bob.orders", 0x100000002ull}, {".items", 77}};
  struct Case {
    std::string text;
    int64_t expect;  // -1: NULL
    std::string owner, table;  // what was opened ("" = nothing)
  } cases[] = {
      {"bob.orders", 0x100000002ll, "bob", "orders"},
      {"items", 77, "<none>", "items"},
      {"alice.orders", -1, "alice", "orders"},     // not visible to the caller
      {"a.b.c", -1, "a", "b.c"},                   // split at the first dot
      {std::string(129, 'x') + ".t", -1, "", ""},  // an owner part too long
      {"o." + std::string(129, 't'), -1, "", ""},
      // Too long for the name buffer: never cut down to another table's name.
      {std::string(128, 'o') + "." + std::string(200, 't'), -1, "", ""},
  };
  for (const Case& c : cases) {
    // The double adds to this list on each open, so it is emptied to make the count below belong
    // to one case.
    s.opened.clear();
    FunctionCall call(TYPE_BIGINT);
    call.text_arg(c.text).run(bif_object_id);
    if (c.expect < 0) EXPECT_TRUE(call.is_null()) << c.text;
    else EXPECT_EQ(call.node()->value.i64, c.expect) << c.text;
    if (c.owner.empty()) {
      // Parts that are too long must be refused before any table is opened; a NULL result alone
      // would not show that.
      EXPECT_TRUE(s.opened.empty()) << c.text;
    } else {
      // For "alice.orders" the table is opened once and the result is still NULL, so the refusal
      // comes after the parts were split and passed on.
      ASSERT_EQ(s.opened.size(), 1u) << c.text;
      EXPECT_EQ(s.opened[0].first, c.owner);
      EXPECT_EQ(s.opened[0].second, c.table);
    }
  }
}

// Runs first without an event run and then with one attached to the connection. The services keep
// the address of the local record, so the later changes to its user and firing connection take
// effect without attaching it again.
TEST_F(SystemCatalogTest, EventParameters) {
  FunctionCall none(TYPE_VARCHAR, 254);
  none.text_arg("EventName").run(bif_event_parameter);
  EXPECT_TRUE(none.is_null());  // the connection runs no event handler

  EventRunRecord run;
  run.firing_connection = 4242;
  run.recorded = "recorded user";
  run.run_count = 17;
  // The table id: 300 is looked up in the tables of the double below and gives "orders" for
  // TableName.
  run.slots[6] = 300;
  // Slots 9 and 20 are the ones read back as DBFileSize and ErrorNumber, both as text and as
  // numbers.
  run.slots[9] = 64;
  run.slots[20] = 1234;
  run.pairs = {{"EventName", "given"}, {"Color", "blue"}};
  DateParts p{};
  p.year = 2026;
  // Months count from zero in DateParts, so 11 is December and the expected text reads 2026-12-14.
  p.month = 11;
  p.day = 14;
  p.hour = 10;
  p.minute = 5;
  date_timestamp_from_parts(p, &run.queued);
  auto& s = sys_services();
  s.run_connection = sys_test_connection(&alice);
  s.run = &run;
  s.tables = {{300, "orders"}};

  struct Case {
    const char* name;
    std::string expect;
  } cases[] = {
      {"EventName", "given"},  // a name given when the event was triggered wins
      {"color", "blue"},
      {"ConnectionID", "4242"},
      {"User", "recorded user"},  // no user record: the recorded text
      {"Executions", "17"},
      {"LastExecution", "<null>"},  // no previous run
      {"NOW", "2026-12-14 10:05:00.000000"},
      {"TableName", "orders"},
      {"EventText", "event text"},
      {"DBFileSize", "64"},
      {"ErrorNumber", "1234"},
      {"Unknown", "<null>"},
  };
  for (const Case& c : cases) {
    FunctionCall call(TYPE_VARCHAR, 254);
    call.text_arg(c.name).run(bif_event_parameter);
    EXPECT_EQ(result(call), c.expect) << c.name;
  }
  // A user name in the record now takes precedence over the recorded text that answered "User" in
  // the table above.
  run.user = "carol";
  FunctionCall user(TYPE_VARCHAR, 254);
  user.text_arg("user").run(bif_event_parameter);
  EXPECT_EQ(result(user), "carol");
  // Zero means that no connection fired the event, so ConnectionID is NULL and not "0".
  run.firing_connection = 0;
  FunctionCall no_id(TYPE_VARCHAR, 254);
  no_id.text_arg("ConnectionID").run(bif_event_parameter);
  EXPECT_TRUE(no_id.is_null());

  // Slots by name (indexes 9 to 21 only) and names by number (rows 9 to 22).
  for (auto [name, expect] : {std::pair<const char*, int>{"DBFileSize", 64}, {"ErrorNumber", 1234},
                              {"Executions", -1}, {"TableName", -1}}) {
    FunctionCall call(TYPE_INT);
    call.text_arg(name).run(bif_event_parameter_number);
    // Executions and TableName have a value as text but none here: only slots 9 to 21 are
    // reachable by number, and the table id sits in slot 6.
    if (expect < 0) EXPECT_TRUE(call.is_null()) << name;
    else EXPECT_EQ(call.node()->value.i32, expect) << name;
  }
  // The operand counts from the first row, so the row is n + 9: 0 gives row 9, 13 gives row 22,
  // the last one, and 14 or -1 fall outside and give NULL.
  for (auto [n, expect] : {std::pair<int, std::string>{0, "DBFileSize"}, {13, "Row22"},
                           {14, "<null>"}, {-1, "<null>"}}) {
    FunctionCall call(TYPE_VARCHAR, 128);
    call.int_arg(n).run(bif_event_parameter_name);
    EXPECT_EQ(result(call), expect) << n;
  }
}

TEST_F(SystemCatalogTest, Estimates) {
  auto& s = sys_services();
  // Builds and runs a call with the operands column, value and optional operator, and returns it
  // so the caller can inspect the node. The result type chooses the form of the answer: a number
  // for double and real, a text for varchar.
  auto run = [&](ExprRoutine routine, int result_type, const char* op, bool column = true) {
    auto call = std::make_unique<FunctionCall>(result_type, result_type == TYPE_VARCHAR ? 254 : 0);
    call->int_arg(5);
    // The first operand is a plain integer; this flag alone makes it pass for a column.
    if (column) call->arg(0)->flags |= EXPR_COLUMN_REF;
    call->int_arg(10);
    if (op != nullptr) {
      if (std::strcmp(op, "\\N") == 0) call->null_arg(TYPE_VARCHAR);
      else call->text_arg(op);
    }
    call->run(routine);
    return call;
  };
  // The two spellings of "not greater" pass the same mask; the default is "=".
  for (auto [op, mask] : {std::pair<const char*, int>{"<=", 6}, {"!>", 6}, {"~<", 3},
                          {"<>", 5}, {nullptr, 2}}) {
    optest::run_as_task([&] {
      // A value that no operator produces, so that an unchanged mask shows the statistics service
      // was not asked.
      s.last_mask = -1;
      auto call = run(bif_estimate, TYPE_DOUBLE, op);
      // The masks are sums of 4 for less, 2 for equal and 1 for greater: "<=" is 4 + 2 = 6, "<>"
      // is 4 + 1 = 5, and "~<", not less, is 2 + 1 = 3.
      EXPECT_EQ(s.last_mask, mask) << (op ? op : "none");
      EXPECT_DOUBLE_EQ(call->node()->value.f64, 25.0);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    });
  }
  for (const char* bad : {"=<", "\\N"}) {
    optest::run_as_task([&] {
      s.last_mask = -1;
      auto call = run(bif_estimate, TYPE_DOUBLE, bad);
      EXPECT_TRUE(call->is_null());
      // An unknown operator or a NULL one is refused before the service is called. Leaving the
      // operator out is no error and means "=", so NULL must not be treated as missing.
      EXPECT_EQ(s.last_mask, -1);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_NO_MATCHING_OPERATOR)) << bad;
    });
  }
  optest::run_as_task([&] {
    EXPECT_TRUE(run(bif_estimate, TYPE_DOUBLE, "=", false)->is_null());  // not a column
    // The numbers in the routine names are sets of bits tested against the source of the estimate.
    // Source 1 shares no bit with 16 or 12; source 4 below does with 12 = 8 + 4.
    s.sources = 1;  // not among 16 or 12
    EXPECT_TRUE(run(bif_estimate_16, TYPE_DOUBLE, "=")->is_null());
    EXPECT_TRUE(run(bif_estimate_12, TYPE_DOUBLE, "=")->is_null());
    s.sources = 4;
    EXPECT_FALSE(run(bif_estimate_12, TYPE_DOUBLE, "=")->is_null());
    // A text result names the source of the estimate instead of giving its value.
    auto text = run(bif_estimate, TYPE_VARCHAR, "=");
    EXPECT_EQ(result(*text), "column statistics");
    auto real = run(bif_estimate, TYPE_REAL, "=");
    EXPECT_FLOAT_EQ(real->node()->value.f32, 25.0f);
    // Stays set for the rest of the test, so this case has to come last.
    s.estimate_ok = false;  // the value converts to NULL
    EXPECT_TRUE(run(bif_estimate, TYPE_DOUBLE, "=")->is_null());
  });
}

TEST_F(SystemCatalogTest, LongValueLocators) {
  // The row position double answers table 7, page 9, slot 3: the check word is
  // ((7 OR 9 x 256) x 256) OR 3 = 0x090703.
  const uint8_t expect[16] = {9, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 3, 7, 9, 0};
  // The expected bytes are four 32-bit words, low byte first: page 9, slot 3, table 7, then the
  // check word 0x090703 as 3, 7, 9, 0. The two long types get a locator; a plain varchar column
  // gets NULL.
  for (int type : {TYPE_LONG_VARCHAR, TYPE_LONG_BINARY, TYPE_VARCHAR}) {
    FunctionCall call(TYPE_LONG_BINARY, 16);
    call.null_arg(type);
    // Assigned and not combined, so the flags null_arg left are replaced: the operand counts as an
    // evaluated column that is not NULL.
    call.arg(0)->flags = EXPR_EVALUATED | EXPR_COLUMN_REF;
    call.run(bif_long_value_locator);
    if (type == TYPE_VARCHAR) {
      EXPECT_TRUE(call.is_null());
      continue;
    }
    ASSERT_FALSE(call.is_null()) << type;
    std::string bytes = call.text();
    // The size is settled first because the comparison below reads 16 bytes; the value holds zero
    // bytes, so it cannot be compared as a C string.
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), expect, 16), 0) << type;
  }
  // Through one conversion, but not from a table that excludes locators.
  ExprNode* column = FunctionCall::new_node(TYPE_LONG_VARCHAR);
  column->flags |= EXPR_COLUMN_REF;
  ExprNode* conversion = FunctionCall::new_node(TYPE_LONG_BINARY);
  // The routine is what marks a node as a conversion; the function looks through it to the column
  // in operand 0.
  conversion->routine = expr_eval_conversion;
  conversion->operand_count = 1;
  conversion->operands[0] = ExprOperandPair{EXPR_NO_VALUE_LINK, column};
  uint8_t out[16];
  EXPECT_TRUE(bif_long_value_locator_into(conversion, out));
  EXPECT_EQ(std::memcmp(out, expect, 16), 0);
  sys_services().excludes_locators = true;
  // Filled with ones so that the zeros found below must have been written by the refused call.
  std::memset(out, 0xFF, sizeof out);
  EXPECT_FALSE(bif_long_value_locator_into(conversion, out));
  for (uint8_t b : out) EXPECT_EQ(b, 0);
  test_free_node(conversion);
  test_free_node(column);
}

// Each plan routine forwards to a service with a fixed format, which the double records. Positive
// numbers are explain formats; the negative ones tell the other services apart.
TEST_F(SystemCatalogTest, PlanServicesAndProcedureValues) {
  struct Case {
    ExprRoutine routine;
    int format;
  } cases[] = {
      {bif_plan_explain_tree, 8}, {bif_plan_explain_4, 4},   {bif_plan_explain_2, 2},
      {bif_plan_explain_1, 1},    {bif_plan_explain_17, 17}, {bif_plan_explain_65, 65},
      {bif_plan_explain_33, 33},  {bif_plan_call_a, -1},     {bif_plan_call_b, -2},
      {bif_plan_call_c, -3},      {bif_statement_report, -4}, {bif_plan_subquery, -5},
  };
  for (const Case& c : cases) {
    sys_services().plan_formats.clear();
    FunctionCall call(TYPE_LONG_VARCHAR);
    call.text_arg("select 1").run(c.routine);
    // With the list emptied before each case, a size of one shows that the routine forwards
    // exactly once.
    ASSERT_EQ(sys_services().plan_formats.size(), 1u);
    EXPECT_EQ(sys_services().plan_formats[0], c.format);
  }
  FunctionCall subquery(TYPE_INT);
  subquery.run(bif_plan_subquery);
  // This routine also leaves its mark on the node itself, and the predicate must recognize it
  // afterwards.
  EXPECT_TRUE(expr_is_plan_subquery(subquery.node()));

  FunctionCall none(TYPE_INT);
  none.run(bif_procedure_value);
  EXPECT_TRUE(none.is_null());
  // Switches the double from having no value to having one; the same routine then has to leave a
  // result that is not NULL.
  sys_services().proc_value_answer = 1;
  FunctionCall some(TYPE_INT);
  some.run(bif_procedure_value);
  EXPECT_FALSE(some.is_null());
  some.node()->flags &= ~EXPR_OWNS_VALUE;  // the double stored nothing to free

  optest::run_as_task([] {
    FunctionCall base(TYPE_INT);
    base.run(bif_on_base_stack);
    EXPECT_EQ(sys_services().base_stack_setups, 1);
  });
}

// The answer is a number and is never NULL in these cases: 1 for a valid date, with or without a
// time, and 0 otherwise. 2024 is a leap year and 2023 is not, so February 29 separates a calendar
// check from a check of the form alone.
TEST_F(SystemCatalogTest, IsDate) {
  optest::run_as_task([] {
    for (auto [text, expect] : {std::pair<const char*, int>{"2024-02-29", 1}, {"2023-02-29", 0},
                                {"not a date", 0}, {"1999-12-31 23:59", 1}}) {
      FunctionCall call(TYPE_INT);
      call.text_arg(text).run(bif_is_date);
      EXPECT_EQ(call.node()->value.i32, expect) << text;
    }
    FunctionCall null(TYPE_INT);
    null.null_arg(TYPE_VARCHAR).run(bif_is_date);
    EXPECT_EQ(null.node()->value.i32, 0);
    // A NULL operand counts as "not a date": the result is a real 0.
    EXPECT_FALSE(null.is_null());
  });
}

// The hooks get a hand-built node and change its shape in place: its type, its flags or its
// operands. No routine is evaluated here.
TEST(SystemHooks, ResultShapes) {
  type_register_builtins();
  ExprNode* one_operand = FunctionCall::new_node(TYPE_VARCHAR);
  ExprNode* a = FunctionCall::new_node(TYPE_INT);
  one_operand->operand_count = 1;
  one_operand->operands[0] = ExprOperandPair{EXPR_NO_VALUE_LINK, a};
  hook_default_one(nullptr, one_operand);
  // The hook supplies the missing second operand as an unsigned literal 1, so a call written with
  // one operand looks like one written with two.
  ASSERT_EQ(one_operand->operand_count, 2u);
  ExprNode* second = one_operand->operands[1].operand;
  EXPECT_EQ(second->type.descriptor->type_code(), TYPE_UNSIGNED_INT);
  EXPECT_EQ(second->value.u32, 1u);
  EXPECT_EQ(second->flags & EXPR_NULL, 0u);
  EXPECT_NE(one_operand->flags & EXPR_KEEP_NULL, 0u);
  expr_free(second);

  hook_int_leaf(nullptr, one_operand);
  EXPECT_EQ(one_operand->type.descriptor->type_code(), TYPE_INT);
  // Comparing the masked flags with the whole mask requires all three bits; a test against zero
  // would pass with just one of them set.
  EXPECT_EQ(one_operand->flags & (EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF),
            EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF);

  ExprNode* text = FunctionCall::new_node(TYPE_VARCHAR);
  hook_explain(nullptr, text);
  EXPECT_EQ(text->type.descriptor->type_code(), TYPE_LONG_VARCHAR);
  // The same node goes through three hooks in turn, so each check also shows that a hook replaces
  // the type the one before it had set.
  hook_binary_254(nullptr, text);
  EXPECT_EQ(text->type.descriptor->type_code(), TYPE_LONG_BINARY);
  EXPECT_EQ(text->type.param, 254);
  hook_text_128(nullptr, text);
  EXPECT_EQ(text->type.param, 128);
  test_free_node(text);
  test_free_node(a);
  test_free_node(one_operand);
}

}  // namespace

namespace {

TEST_F(SystemCatalogTest, ServerPropertiesOfTheRuntime) {
  // Returns the property as text, with "<null>" where the server has no answer.
  auto server = [&](int property) {
    FunctionCall call(TYPE_VARCHAR, 512);
    call.int_arg(property).run(bif_server_property);
    return result(call);
  };
  char host[256] = {};
  // One byte less than the array is offered, so the name stays terminated even if it is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(server(183), host);
  struct utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // The release only has to occur within the property, since the text may hold more than that.
  EXPECT_NE(server(137).find(u.release), std::string::npos) << server(137);
  const std::string present = server(217);
  EXPECT_TRUE(present == PROP_YES_TEXT || present == PROP_NO_TEXT) << present;
  // Without a host module and a page cache in this program: NULL, never a counter.
  EXPECT_EQ(server(116), "<null>");
  EXPECT_EQ(server(119), "<null>");
  // The temporary directory always has an answer (the current directory at worst).
  EXPECT_NE(server(223), "<null>");
}

}  // namespace

namespace {

// The converting hooks put a conversion to text over the operands they name and leave
// text operands alone.
TEST(SystemHooks, ConvertingHooksConvertTheirOperands) {
  type_register_builtins();
  optest::run_as_task([] {
    struct Case {
      ExprNode* (*hook)(void*, ExprNode*);
      // Which of the three operands the hook must wrap in a conversion; the others must stay the
      // very same nodes.
      bool first, second, third;
    } cases[] = {
        {hook_text_254, true, false, false},
        {hook_text_254_second, false, true, false},
        {hook_text_254_both, true, true, false},
        {hook_explain, false, false, true},
    };
    for (const Case& c : cases) {
      ExprNode* ops[3];
      for (ExprNode*& op : ops) {
        op = FunctionCall::new_node(TYPE_INT);
        op->value.i32 = 42;
      }
      ExprNode* text = FunctionCall::new_node(TYPE_VARCHAR);
      // The node needs room for three operand pairs, so it is taken as a block of that size.
      auto* node = test_node_block(3);
      val_init_type(&node->type, TYPE_VARCHAR, 0);
      node->operand_count = 3;
      for (uint32_t i = 0; i < 3; ++i) *expr_pair(node, i) = ExprOperandPair{EXPR_NO_VALUE_LINK, ops[i]};
      // The hook works in place and must hand back the node it was given, not a replacement.
      ASSERT_EQ(c.hook(nullptr, node), node);
      const bool expect[3] = {c.first, c.second, c.third};
      for (uint32_t i = 0; i < 3; ++i) {
        ExprNode* now = expr_pair(node, i)->operand;
        if (!expect[i]) {
          EXPECT_EQ(now, ops[i]) << i;
          continue;
        }
        ASSERT_NE(now, ops[i]) << i;
        EXPECT_EQ(now->type.descriptor->base_code(), TYPE_STRING) << i;
        // The conversion holds the original operand as its own first operand, so the original node
        // is still in use and was not copied.
        EXPECT_EQ(now->operands[0].operand, ops[i]) << i;
        // Frees the conversion alone; the integer below it is still listed in ops and is freed at
        // the end of the case.
        expr_free(now);
      }
      EXPECT_NE(node->flags & EXPR_KEEP_NULL, 0u);
      // A text operand is not converted again.
      expr_pair(node, 0)->operand = text;
      // Operand 0 is now a varchar node. The hook has to recognize it as text and leave the
      // pointer as it is.
      hook_text_254(nullptr, node);
      EXPECT_EQ(expr_pair(node, 0)->operand, text);
      for (ExprNode* op : ops) test_free_node(op);
      test_free_node(text);
      test_free_node(node);
    }
  });
}

}  // namespace
