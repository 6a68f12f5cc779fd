// The fixture of the built-in function tests: the built-in types registered once, a heap
// block limit like a 4 KB page database's, a clear error state before and after each test,
// and no engine-heap block left behind by a test.
#pragma once

#include <gtest/gtest.h>

#include "runtime/error_state.h"
#include "test_string_services.h"
#include "values/type_descriptor.h"
#include "values_test_support.h"

class FunctionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { type_register_builtins(); }
  void SetUp() override {
    live_ = test_heap_live_blocks();
    test_db_set_block_limit(heap_oversize_limit());
    err_clear();
  }
  void TearDown() override {
    err_clear();
    test_db_set_block_limit(0);
    EXPECT_EQ(test_heap_live_blocks(), live_) << "blocks leaked";
  }
  long live_ = 0;
};
