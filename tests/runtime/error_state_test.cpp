/*
 * Tests the current error state and the static table behind it. An error number is a row index
 * into g_error_table, not an SQL code, so ERR_SUCCESS is the row whose code is 0. The table tests
 * check order, lookups and packed states; the fixture tests then drive the one current state
 * through set, raise, push, pop, save and restore, and read back its number and its argument
 * bytes. Setting replaces whatever is pending, while raising obeys a precedence.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "test_double_tasks.h"

namespace {

// The error state outlives a single test, so it is reset on both sides, and the object name is
// dropped as well because it would turn up as an extra argument in later raises.
class ErrorStateTest : public ::testing::Test {
 protected:
  void SetUp() override { test_reset_error_state(); }
  void TearDown() override {
    test_set_object_name(nullptr);
    test_reset_error_state();
  }
  // The arguments lie one after another, each ended by a NUL, so the string is built from
  // arg_used; reading it as a C string would stop after the first argument.
  static std::string args() {
    const ErrorState* s = err_current_state();
    return std::string(s->args, s->arg_used);
  }
};

// A warning row and a no-data row from the table, found by their SQLSTATE class.
uint32_t first_row_of_class(const char* cls) {
  // Returns the lowest matching row, or 0 if there is none. Row 0 is itself an error row, so
  // callers must treat 0 as not found before using it as a warning.
  for (int i = 0; i < ERROR_TABLE_ROWS; ++i) {
    if (std::strncmp(g_error_table[i].sqlstate_text, cls, 2) == 0) return static_cast<uint32_t>(i);
  }
  return 0;
}

}  // namespace

TEST(ErrorTable, SortedUniqueAndSuccessRow) {
  EXPECT_EQ(g_error_table[ERR_SUCCESS].sql_code, 0);
  EXPECT_STREQ(g_error_table[ERR_SUCCESS].sqlstate_text, "00000");
  for (int i = 1; i < ERROR_TABLE_ROWS; ++i) {
    // Comparing neighbours strictly proves both the order and that no code occurs twice.
    ASSERT_LT(g_error_table[i - 1].sql_code, g_error_table[i].sql_code) << "row " << i;
  }
  for (int i = 0; i < ERROR_TABLE_ROWS; ++i) {
    const ErrorTableRow& r = g_error_table[i];
    EXPECT_EQ(r.sqlstate, err_pack_sqlstate(r.sqlstate_text)) << "row " << i;
    // The sign of the code and the SQLSTATE class must agree on what an error is: rows before
    // ERR_SUCCESS are errors, rows after it are warnings or no-data conditions.
    EXPECT_EQ(r.sql_code < 0, err_row_is_error(&r)) << "row " << i
                                                    << ": errors have negative codes";
  }
  EXPECT_TRUE(err_row_is_error(err_row(ERR_FATAL)));
  EXPECT_TRUE(err_row_is_error(err_row(ERR_INTERRUPTED)));
  EXPECT_FALSE(err_row_is_error(err_row(ERR_ROW_NOT_FOUND)));  // 02000 is not an error
  EXPECT_FALSE(err_row_is_error(err_row(ERR_LANGUAGE_LEVEL_WARNING)));
}

TEST(ErrorTable, LookupByCodeAndSqlstate) {
  EXPECT_EQ(err_row_by_code(g_error_table[0].sql_code), &g_error_table[0]);
  EXPECT_EQ(err_row_by_code(g_error_table[500].sql_code), &g_error_table[500]);
  EXPECT_EQ(err_row_by_code(0), &g_error_table[ERR_SUCCESS]);
  // One below the smallest code, so the search must end cleanly at the table's lower edge.
  EXPECT_EQ(err_row_by_code(g_error_table[0].sql_code - 1), nullptr);
  EXPECT_EQ(err_row_by_code(g_error_table[500].sql_code + 1), nullptr);
  // Between row 472's code and row 473's (0) no row has a code.
  ASSERT_LT(g_error_table[472].sql_code, -1);
  EXPECT_EQ(err_row_by_code(-1), nullptr);
  for (int i = 0; i < ERROR_TABLE_ROWS; i += 37) {
    EXPECT_EQ(err_row_by_code(g_error_table[i].sql_code), &g_error_table[i]);
  }
  EXPECT_EQ(err_row_by_sqlstate(err_pack_sqlstate("02000")), err_row(ERR_ROW_NOT_FOUND));
  EXPECT_EQ(err_row_by_sqlstate(err_pack_sqlstate("40001")), err_row(ERR_DEADLOCK));
  EXPECT_EQ(err_row_by_sqlstate(err_pack_sqlstate("ZZZZZ")), nullptr);
}

// The two further codes of a row (sent after the SQLSTATE in the native error record):
// known answers of the legacy rule, then every row against the rule written out again here.
TEST(ErrorTable, LegacyAndClassStatesOfEveryRow) {
  // Unpacks a SQLSTATE held as five 6-bit fields, first character highest, each storing the
  // character minus '0'. For 01000 the only set field is the second, so the packed value is 1 <<
  // 18 = 262144, and i = 1 shifts it back down to give '1'.
  auto text = [](uint32_t packed) {
    std::string t(5, ' ');
    for (int i = 0; i < 5; ++i) t[static_cast<size_t>(i)] = static_cast<char>('0' + ((packed >> (6 * (4 - i))) & 0x3F));
    return t;
  };
  const struct {
    const char* sqlstate;
    const char* legacy;
  } known[] = {{"HY000", "S1000"}, {"HYT00", "S1T00"}, {"HYWCU", "S1WCU"}, {"42S02", "S0002"},
               {"42S22", "S0022"}, {"07009", "S1093"}, {"07002", "07002"}, {"40001", "40001"},
               {"00000", "00000"}, {"42000", "42000"}, {"28000", "28000"}, {"01WD6", "01WD6"}};
  for (const auto& k : known) EXPECT_STREQ(err_legacy_state_text(k.sqlstate).c, k.legacy) << k.sqlstate;
  EXPECT_EQ(text(err_class_state(err_pack_sqlstate("42W01"))), "42000");
  for (int i = 0; i < ERROR_TABLE_ROWS; ++i) {
    const ErrorTableRow& r = g_error_table[i];
    const std::string state = r.sqlstate_text;
    std::string legacy = state;
    // rfind with position 0 tests for a prefix. Each replacement keeps the length at five: HYT00
    // swaps two characters and becomes S1T00, 42S02 swaps three and becomes S0002. 07009 is
    // matched whole, so 07002 stays as it is.
    if (state.rfind("HY", 0) == 0) legacy = "S1" + state.substr(2);
    else if (state.rfind("42S", 0) == 0) legacy = "S00" + state.substr(3);
    else if (state == "07009") legacy = "S1093";
    EXPECT_EQ(text(r.legacy_state), legacy) << "row " << i;
    EXPECT_EQ(text(r.class_state), state.substr(0, 2) + "000") << "row " << i;
    // Six bits can also hold characters between '9' and 'A' or beyond 'Z'; meeting one means the
    // stored value is badly packed.
    for (char c : text(r.legacy_state)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) << "row " << i;
  }
}

// The rules behind the cases: ERR_INTERRUPTED replaces anything, any other error replaces only
// success, warnings and no-data, and a pending error is kept against all but ERR_INTERRUPTED. A
// warning gives way to another warning or no-data row, but success never replaces what is pending.
TEST_F(ErrorStateTest, PrecedenceTable) {
  const uint32_t warning = first_row_of_class("01");
  const uint32_t no_data = first_row_of_class("02");
  // A 0 here would put an error row in the place of the warning and make those cases test
  // something else.
  ASSERT_NE(warning, 0u);
  ASSERT_NE(no_data, 0u);
  struct Case {
    const char* what;
    uint32_t pending;  // recorded first with err_set
    uint32_t raised;
    uint32_t expected;
  };
  const Case cases[] = {
      {"error over success", ERR_SUCCESS, ERR_SYNTAX, ERR_SYNTAX},
      {"error over warning", warning, ERR_SYNTAX, ERR_SYNTAX},
      {"error over no data", no_data, ERR_SYNTAX, ERR_SYNTAX},
      {"first error wins", ERR_SYNTAX, ERR_DEADLOCK, ERR_SYNTAX},
      {"293 overrides an error", ERR_SYNTAX, ERR_INTERRUPTED, ERR_INTERRUPTED},
      {"293 overrides 293", ERR_INTERRUPTED, ERR_INTERRUPTED, ERR_INTERRUPTED},
      {"error does not override 293", ERR_INTERRUPTED, ERR_SYNTAX, ERR_INTERRUPTED},
      {"473 never overwrites an error", ERR_SYNTAX, ERR_SUCCESS, ERR_SYNTAX},
      {"473 never overwrites a warning", warning, ERR_SUCCESS, warning},
      {"warning over warning", warning, ERR_ROW_NOT_FOUND, ERR_ROW_NOT_FOUND},
      {"warning after an error", ERR_SYNTAX, warning, ERR_SYNTAX},
  };
  for (const Case& c : cases) {
    // err_set ignores precedence, which lets each case start from its own pending number even
    // after ERR_INTERRUPTED was left behind.
    err_set(c.pending);
    err_raise1(c.raised, "x");
    EXPECT_EQ(err_current_number(), c.expected) << c.what;
    err_set(c.pending);
    err_raise(c.raised);
    EXPECT_EQ(err_current_number(), c.expected) << c.what << " (err_raise)";
  }
}

// Stricter than err_raise: even a pending warning, which err_raise would replace with the error,
// holds this one back.
TEST_F(ErrorStateTest, RaiseIfClearIsBlockedByWarnings) {
  err_set(first_row_of_class("01"));
  err_raise_if_clear(ERR_SYNTAX);
  EXPECT_EQ(err_current_number(), first_row_of_class("01"));
  err_clear();
  err_raise_if_clear(ERR_SYNTAX);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SYNTAX});
  EXPECT_TRUE(err_pending());
}

TEST_F(ErrorStateTest, ArgumentArea) {
  err_set2(ERR_SYNTAX, "abc", "de");
  // Each argument costs its length plus a NUL: 4 for abc and 3 for de.
  EXPECT_EQ(err_current_state()->arg_used, 7);
  EXPECT_EQ(args(), std::string("abc\0de\0", 7));
  // Appending writes over the last NUL and adds a new one, so one character raises arg_used by 1,
  // from 7 to 8. Adding an argument keeps that NUL, so g costs 2 and gives 10.
  err_append_to_last("f");
  EXPECT_EQ(err_current_state()->arg_used, 8);
  EXPECT_EQ(args(), std::string("abc\0def\0", 8));
  err_add_arg("g");
  EXPECT_EQ(args(), std::string("abc\0def\0g\0", 10));

  const std::string long_text(300, 'x');
  err_set1(ERR_SYNTAX, long_text.c_str());
  // The area holds 250 bytes: the 300 characters are cut to 249 and the NUL takes the last byte.
  // After that a further argument is dropped whole.
  EXPECT_EQ(err_current_state()->arg_used, 250);
  EXPECT_EQ(std::strlen(err_current_state()->args), 249u);
  err_add_arg("dropped");
  EXPECT_EQ(err_current_state()->arg_used, 250);
  err_append_to_last("y");  // replaces nothing beyond the area
  EXPECT_EQ(err_current_state()->arg_used, 250);
  EXPECT_EQ(err_current_state()->args[249], 0);

  err_set3(ERR_SYNTAX, "a", "b", "c");
  EXPECT_EQ(args(), std::string("a\0b\0c\0", 6));
  err_set_row(ERR_DEADLOCK);  // arguments kept
  EXPECT_EQ(args(), std::string("a\0b\0c\0", 6));
  err_set(ERR_SUCCESS);  // clears them
  // A cleared area counts 1 here, not 0, so arg_used alone must not be compared with 0 to find out
  // whether there are arguments.
  EXPECT_EQ(err_current_state()->arg_used, 1);
  EXPECT_FALSE(err_pending());
}

TEST_F(ErrorStateTest, ObjectAndMessageForms) {
  err_raise_for_object(ERR_TABLE_NOT_FOUND, "t1");
  EXPECT_EQ(args(), std::string("t1\0", 3));
  err_clear();
  // Inside a task whose current object is proc_a, the object's name comes first.
  test_run_in_task([] {
    test_set_object_name("proc_a");
    err_raise_for_object(ERR_COLUMN_NOT_FOUND, "c1");
    // The object name takes 7 bytes with its NUL and c1 takes 3, which makes the 10.
    EXPECT_EQ(args(), std::string("proc_a\0c1\0", 10));
    test_set_object_name(nullptr);
    err_clear();
  });
  // Raising success for an object leaves the state at success.
  err_raise_for_object(ERR_SUCCESS, "c1");
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS});
  err_raise_for_named(ERR_AMBIGUOUS_COLUMN, "col");
  EXPECT_EQ(err_current_number(), uint32_t{ERR_AMBIGUOUS_COLUMN});
  EXPECT_EQ(args(), std::string("col\0", 4));
  err_clear();
  err_raise_416("near here");
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SYNTAX});
  EXPECT_STREQ(err_current_state()->args, "near here");
}

TEST_F(ErrorStateTest, SavedStatesPushAndPop) {
  err_set2(ERR_SYNTAX, "abc", "de");
  ErrorState before = *err_current_state();
  err_push_state();
  err_set1(ERR_DEADLOCK, "other");
  err_push_state();
  // Clearing the current state leaves the pushed ones alone, so the next pop still brings back
  // ERR_DEADLOCK, and the one after it ERR_SYNTAX with its arguments.
  err_clear();
  err_pop_state();
  EXPECT_EQ(err_current_number(), uint32_t{ERR_DEADLOCK});
  err_pop_state();
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SYNTAX});
  EXPECT_EQ(err_current_state()->arg_used, before.arg_used);
  EXPECT_EQ(std::memcmp(err_current_state()->args, before.args, before.arg_used), 0);
  err_pop_state();  // empty stack
  EXPECT_EQ(err_current_number(), uint32_t{ERR_NO_SAVED_ERROR_STATE});

  err_clear();
  err_push_state();
  err_push_state();
  err_free_saved();
  EXPECT_EQ(err_current_state()->link, nullptr);
}

// A push leaves the current state in place, so the save that follows still captures ERR_SYNTAX and
// its argument. Restoring brings those back without losing the pushed entry, which stays linked
// until err_free_saved.
TEST_F(ErrorStateTest, SaveAndRestoreKeepTheSavedStack) {
  err_set1(ERR_SYNTAX, "kept");
  err_push_state();
  ErrorState saved;
  err_save_state(&saved);
  err_set1(ERR_DEADLOCK, "lost");
  err_restore_state(&saved);
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SYNTAX});
  EXPECT_STREQ(err_current_state()->args, "kept");
  ASSERT_NE(err_current_state()->link, nullptr);
  err_free_saved();
}

TEST_F(ErrorStateTest, ZeroedStateIsSuccess) {
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS});
  EXPECT_FALSE(err_pending());
  err_raise(ERR_SYNTAX);
  EXPECT_TRUE(err_pending());
  err_reset(err_current_state());
  EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS});
  EXPECT_EQ(err_current_state()->arg_used, 1);  // cleared with mode 0
  // The first reset started from a pending error and left arg_used at 1; this one starts from
  // success and leaves 0.
  err_reset(err_current_state());
  EXPECT_EQ(err_current_state()->arg_used, 0);
}
