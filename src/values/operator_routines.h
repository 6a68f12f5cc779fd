// Evaluation routines of the arithmetic, comparison, logical and bitwise operators, of
// ROUND and TRUNCATE and of date arithmetic. The signature tables (operator_tables.cpp)
// choose a routine by the operands' representation; each reads its operands' value slots
// (operand 1 is the left one) and writes the node's slot.
//
// Errors: 32-bit signed overflow in add, subtract and multiply makes the node NULL with
// error 389 when the overflow-error option is on, else the wrapped value stands (other
// widths wrap silently). A zero divisor makes the node NULL, with error 250 when the
// arithmetic-error option is on.
//
// Thread-safety: routines act on the node they are given and the running task's state.
#pragma once

#include <cstdint>

#include "values/expr_node.h"
#include "values/packed_decimal.h"

// Arithmetic.
void op_add_int16(ExprNode* node);
void op_sub_int16(ExprNode* node);
void op_mul_int16(ExprNode* node);
void op_div_int16(ExprNode* node);
void op_div_uint16(ExprNode* node);
void op_add_int32_checked(ExprNode* node);
void op_sub_int32_checked(ExprNode* node);
void op_mul_int32_checked(ExprNode* node);
void op_div_int32(ExprNode* node);
void op_add_uint32(ExprNode* node);
void op_sub_uint32(ExprNode* node);
void op_mul_uint32(ExprNode* node);
void op_div_uint32(ExprNode* node);
void op_add_int64(ExprNode* node);
void op_sub_int64(ExprNode* node);
void op_mul_int64(ExprNode* node);
void op_div_int64(ExprNode* node);
void op_div_uint64(ExprNode* node);
void op_add_real(ExprNode* node);
void op_sub_real(ExprNode* node);
void op_mul_real(ExprNode* node);
void op_div_real(ExprNode* node);
void op_add_double(ExprNode* node);
void op_sub_double(ExprNode* node);
void op_mul_double(ExprNode* node);
void op_div_double(ExprNode* node);
void op_add_decimal(ExprNode* node);
void op_sub_decimal(ExprNode* node);
void op_mul_decimal(ExprNode* node);
void op_div_decimal(ExprNode* node);

// Date and time arithmetic.
void op_date_plus_days(ExprNode* node);
void op_date_minus_days(ExprNode* node);
void op_date_minus_date(ExprNode* node);
void op_date_plus_time(ExprNode* node);
void op_timestamp_plus_days(ExprNode* node);
void op_timestamp_minus_days(ExprNode* node);

// Comparison (operand 1 a constant mask of TYPE_CMP_* bits; 2 and 3 the values), logic
// (16-bit truth values), bitwise (32-bit).
void op_compare(ExprNode* node);
void op_and(ExprNode* node);
void op_or(ExprNode* node);
void op_not(ExprNode* node);
void op_bit_and(ExprNode* node);
void op_bit_or(ExprNode* node);
void op_bit_xor(ExprNode* node);
void op_bit_not(ExprNode* node);

// ROUND and TRUNCATE (operand 2: 32-bit count of decimal places, negative to the left).
void op_round_double(ExprNode* node);
void op_truncate_double(ExprNode* node);
void op_round_decimal(ExprNode* node);
void op_truncate_decimal(ExprNode* node);
// v / 10^places rounded (or cut) to 0 places and multiplied back, into dst.
void dec_scale_round(PackedDecimal* dst, const PackedDecimal* v, int places, bool round,
                     int precision);

// Stores a decimal result into the node's writable value (digit count + 2 bytes); an
// invalid result (overflow) makes the node NULL with the range error.
void op_store_decimal(ExprNode* node, const PackedDecimal* value);
