// Integer operands read through one accessor: a REAL or DOUBLE operand counts as its value
// truncated (not as the bits of its slot), an UNSIGNED BIGINT above INT64_MAX saturates,
// and a 64-bit count given where 32 bits are used saturates instead of wrapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "function_call.h"
#include "values/aggregate_functions.h"
#include "values/date_time.h"
#include "values/operator_routines.h"
#include "values/type_codes.h"
#include "values_test_support.h"

namespace {

std::optional<int32_t> argn(FunctionCall& call) {
  call.int_arg(10).int_arg(20).run(bif_argn);
  if (call.is_null()) return std::nullopt;
  return call.node()->value.i32;
}

TEST(IntegerOperands, ArgnTakesItsPositionFromAnyNumber) {
  {
    FunctionCall call(TYPE_INT);
    call.double_arg(2.0);
    EXPECT_EQ(argn(call), 20);
  }
  {
    FunctionCall call(TYPE_INT);
    call.double_arg(1.9, TYPE_REAL);
    EXPECT_EQ(argn(call), 10);  // truncated
  }
  {
    FunctionCall call(TYPE_INT);
    call.int_arg(2, TYPE_UNSIGNED_BIGINT);
    EXPECT_EQ(argn(call), 20);
  }
  {
    FunctionCall call(TYPE_INT);
    call.int_arg(int64_t(uint64_t(1) << 63 | 1), TYPE_UNSIGNED_BIGINT);  // saturates: no such position
    EXPECT_EQ(argn(call), std::nullopt);
  }
}

TEST(IntegerOperands, ADayCountBeyond32BitsDoesNotWrap) {
  const DateTime32 day = date_from_ymd(3, 2, 2000);
  FunctionCall call(TYPE_DATE);
  call.date_arg(day).int_arg((int64_t(1) << 32) + 1, TYPE_BIGINT).run(op_date_plus_days);
  EXPECT_NE(call.node()->value.u32, date_add_days(day, 1));
  EXPECT_EQ(call.node()->value.u32, date_add_days(day, INT32_MAX));
}

TEST(IntegerOperands, ADigitCountBeyond32BitsDoesNotWrap) {
  FunctionCall call(TYPE_DOUBLE);
  call.double_arg(1.23456).int_arg((int64_t(1) << 32) + 2, TYPE_BIGINT).run(op_round_double);
  EXPECT_DOUBLE_EQ(call.node()->value.f64, 1.23456);  // no digits to drop that far right
  FunctionCall by_double(TYPE_DOUBLE);
  by_double.double_arg(1.23456).double_arg(2.0).run(op_round_double);
  EXPECT_DOUBLE_EQ(by_double.node()->value.f64, 1.23);
}

}  // namespace
