// The services the value layer declares for higher folders: until one is installed, each
// routine records "service not available" naming itself (internal error 291) and answers
// its documented failure value, never an invented one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "values/plan_services.h"
#include "values/row_frame.h"
#include "values/statistics_services.h"
#include "values/table_access_services.h"
#include "values/table_cursor_services.h"

namespace {

// Removes every double the value tests install, and puts them back afterwards.
class Uninstalled : public ::testing::Test {
 protected:
  // The doubles in use are already held in the members below, whose initializers ran when the
  // fixture was built. Fetching them here, after the first of these calls, would save null.
  void SetUp() override {
    db_set_services(nullptr);
    dbopt_set_services(nullptr);
    tcur_set_services(nullptr);
    plan_set_services(nullptr);
    stat_set_services(nullptr);
    auth_set_services(nullptr);
    row_set_services(nullptr);
    // Starts the test without an error left over from an earlier one.
    err_clear();
  }
  // googletest calls this even when an expectation failed, so later tests in the same program get
  // their doubles back either way.
  void TearDown() override {
    db_set_services(database_);
    dbopt_set_services(options_);
    tcur_set_services(cursors_);
    plan_set_services(plans_);
    stat_set_services(statistics_);
    auth_set_services(access_);
    row_set_services(rows_);
    err_clear();
  }

  // Each initializer reads the installed pointer during construction, which googletest does afresh
  // for every test and before SetUp. The fixture only borrows these pointers; it hands them back
  // and deletes none.
  DatabaseServices* database_ = db_services();
  OptionServices* options_ = dbopt_services();
  TableCursorServices* cursors_ = tcur_services();
  PlanServices* plans_ = plan_services();
  StatisticsServices* statistics_ = stat_services();
  TableAccessServices* access_ = auth_services();
  RowServices* rows_ = row_services();
};

TEST_F(Uninstalled, EveryRoutineAnswersNotAvailableAndItsFailureValue) {
  // The call is wrapped in a function so that it runs inside the loop, after the error state is
  // cleared, and not while the table is built. It returns true when the routine gave its failure
  // value.
  struct Case {
    const char* routine;
    std::function<bool()> failure_value;
  };
  // Start values that a routine's writes would show up against: the text must become empty, while
  // the fraction must still be -1 after the call.
  char text[16] = "unchanged";
  double fraction = -1;
  uint32_t sources = 7;
  const std::vector<Case> cases = {
      {"db_current", [] { return db_current() == nullptr; }},
      {"db_collation", [] { return db_collation(nullptr) == nullptr; }},
      {"db_state", [] { return db_state(nullptr) > 2; }},  // admits no task
      {"db_charset", [] { return db_charset(nullptr) == 0; }},
      {"db_property_text", [&] { return !db_property_text(0, 1, text, sizeof text) && text[0] == '\0'; }},
      {"dbopt_value_word", [] { return dbopt_value_word(nullptr, 2) == 0; }},
      {"dbopt_property_number", [] { return dbopt_property_number("Blocking") == -1; }},
      {"tcur_sys_open", [] { return tcur_sys_open(nullptr, SYSTAB_USER_TYPES, nullptr, 0) == nullptr; }},
      {"tcur_sys_fetch", [] { return tcur_sys_fetch(nullptr, 1) == 0; }},
      {"exec_column_table_excludes_locators", [] { return !exec_column_table_excludes_locators(nullptr); }},
      {"stat_estimate",
       [&] { return !stat_estimate(nullptr, nullptr, nullptr, 2, &fraction, &sources) && fraction == -1; }},
      {"auth_open_table_checked",
       [] {
         TableNameRecord name{nullptr, "t"};
         return auth_open_table_checked(&name, 0) == nullptr;
       }},
      {"row_long_reference_size", [] { return row_long_reference_size(nullptr) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    // Without this, an error recorded by the previous case could pass for this one's.
    err_clear();
    EXPECT_TRUE(c.failure_value());
    EXPECT_EQ(err_current_number(), uint32_t(ERR_FATAL));
    const ErrorState* state = err_current_state();
    // The length is bounded by arg_used, so the comparison does not rely on a terminating zero.
    // For db_state the text must be "db_state: service not available".
    EXPECT_EQ(std::string(state->args, strnlen(state->args, state->arg_used)),
              std::string(c.routine) + ": service not available");
  }
}

}  // namespace
