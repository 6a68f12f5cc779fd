// Column checks of character and binary columns on a real database: their constants are
// string literals, which take the database's collation and character set. For random
// values, the precompiled form of each check shape accepts exactly what the general
// evaluation of the same check accepts (the numeric classes are covered in tests/exec).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_open_test_support.h"
#include "exec/column_check_support.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/type_codes.h"

namespace column_checks_storage_test {

using namespace column_check_support;

class StringColumnChecksTest : public catalog_open_support::CatalogFileTest {};

TEST_F(StringColumnChecksTest, CompiledStringChecksAcceptWhatGeneralEvaluationAccepts) {
  in_new_catalog([&](catalog_open_support::OpenDb* o) {
  thr_current_task()->database = o->db;
  std::vector<std::string> strings;
  for (const char* s : {"", "a", "ab", "b", "m", "ma", "n", "z", "zz", "B", "a ", "mb"}) strings.push_back(s);
  const std::vector<TypeCase> types = {
      {"char", TYPE_FIXCHAR, 4, true, strings},
      {"varchar", TYPE_VARCHAR, 10, true, strings},
      {"binary", TYPE_BINARY, 10, true, strings},
  };
  int compiled = 0;
  check_shapes_against_evaluation(types, 43, &compiled);
  EXPECT_EQ(compiled, 3 * 24);
  thr_current_task()->database = nullptr;
  err_clear();
  });
}

}  // namespace column_checks_storage_test
