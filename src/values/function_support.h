// Operand and result access shared by the built-in function routines (date, string,
// aggregate, system functions): integers of any fixed-width representation in and out.
//
// Thread-safety: acts on the nodes given, which belong to the calling task.
#pragma once

#include <cstdint>

struct ExprNode;

// The integer an operand holds, whatever fixed-width type it has (a date is its day
// number; real and double are truncated; an unsigned 64-bit value above INT64_MAX
// saturates).
int64_t val_int_of(const ExprNode* op);
// The number an operand holds, as a double.
double val_double_of(const ExprNode* op);
// Stores an integer result in the representation of the node's type and makes the node
// evaluated and not NULL.
void val_set_int_result(ExprNode* node, int64_t value);
