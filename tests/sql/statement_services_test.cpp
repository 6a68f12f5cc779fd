// The services the front end and the component host declare for statement execution:
// until one is installed, each routine records "service not available" naming itself
// (internal error 291) and answers its failure value (no privilege is granted).
#include <gtest/gtest.h>

#include <string>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/grant_services.h"
#include "sql/statement_services.h"
#include "sql_test_support.h"

namespace {

TEST(StatementServices, UninstalledServicesAnswerNotAvailable) {
  GrantServices* grants = grant_services();
  StatementServices* statements = stmt_services();
  grant_set_services(nullptr);
  stmt_set_services(nullptr);

  err_clear();
  EXPECT_EQ(grant_has_privilege(nullptr, nullptr, -1, 1, 0), 0);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_FATAL));
  EXPECT_EQ(test_recorded_error().text1, "grant_has_privilege: service not available");

  err_clear();
  stmt_no_op(nullptr);
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_FATAL));
  EXPECT_EQ(test_recorded_error().text1, "stmt_no_op: service not available");

  grant_set_services(grants);
  stmt_set_services(statements);
  err_clear();
  EXPECT_EQ(grant_has_privilege(nullptr, nullptr, -1, 1, 0), 1);  // the installed double
  EXPECT_EQ(test_recorded_error().row, uint32_t(ERR_SUCCESS));
}

}  // namespace
