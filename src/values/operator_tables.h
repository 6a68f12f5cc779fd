// The operator specs: one signature table per operator (operator_tables.cpp), listed
// from the most specific operand types to the most general. The conversion table is
// g_conversion_signatures (operator_resolution.h).
//
// Thread-safety: constant tables.
#pragma once

#include "values/operator_resolution.h"

extern const OperatorSpec g_op_add;
extern const OperatorSpec g_op_subtract;
extern const OperatorSpec g_op_multiply;
extern const OperatorSpec g_op_divide;
// Operands: a constant mask of TYPE_CMP_* bits (an int), then the two compared values.
extern const OperatorSpec g_op_compare;
extern const OperatorSpec g_op_and;
extern const OperatorSpec g_op_or;
extern const OperatorSpec g_op_not;
extern const OperatorSpec g_op_bit_and;
extern const OperatorSpec g_op_bit_or;
extern const OperatorSpec g_op_bit_xor;
extern const OperatorSpec g_op_bit_not;
extern const OperatorSpec g_op_round;
extern const OperatorSpec g_op_truncate;

// The tables themselves (for build_operator and for tests that walk them).
extern const SignatureEntry g_sig_logical[];
