// Operand and result access shared by the built-in function routines (date, string,
// aggregate, system functions): integers of any fixed-width representation in and out.
//
// Thread-safety: acts on the nodes given, which belong to the calling task.
#pragma once

#include <cstdint>

struct ExprNode;

// The integer an operand holds, whatever fixed-width type it has (a date is its day
// number; real and double are truncated toward zero, saturating outside the int64_t range,
// NaN as 0; an unsigned 64-bit value above INT64_MAX saturates). The one accessor for an
// integer operand: routines do not read the slot's members themselves.
int64_t val_int_of(const ExprNode* op);
// The exact integer of an operand: as val_int_of, except that an unsigned 64-bit value
// keeps its value (for sums and stores that check their own range).
__int128 val_exact_int_of(const ExprNode* op);
// A count, day number or digit count operand used as 32 bits: val_int_of saturated to the
// int32_t range (a count beyond it never wraps to a small one).
int32_t val_int32_of(const ExprNode* op);
// The truth of a condition operand: a real or double compares with 0, any other type
// through val_int_of.
bool val_truth_of(const ExprNode* op);
// The number an operand holds, as a double.
double val_double_of(const ExprNode* op);
// Stores an integer result in the representation of the node's type and makes the node
// evaluated and not NULL.
void val_set_int_result(ExprNode* node, int64_t value);
