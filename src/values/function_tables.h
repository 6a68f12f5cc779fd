// The built-in functions: one signature table per function (function_tables.cpp), in the
// same form as the operator tables, and the function catalogue that names them. A function
// number is the row's index in g_builtin_functions; the SQL front end learns it from the
// value service's lookup (bif_lookup_function) and the expression builder turns a call back
// into a resolved node with bif_build_call.
//
// The catalogue also holds the tables of the nodes that SQL never names but the planner and
// the predicate builder make (IF and CASE values, LIKE, plan values, pass-throughs): every
// evaluation routine of the built-in functions stands in some table, so each is reached
// through resolution and typed by its hook.
//
// Thread-safety: constant tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/operator_resolution.h"

class ExprBuilder;

// Row flags of the catalogue.
inline constexpr uint32_t BIF_AGGREGATE = 0x01;      // finished as an aggregate accumulator
inline constexpr uint32_t BIF_FURTHER = 0x02;        // answered as the lookup's "further" value
inline constexpr uint32_t BIF_CHECKED = 0x04;        // the front end runs its check routine
inline constexpr uint32_t BIF_KEYWORD_FIRST = 0x08;  // argument 1 is a unit keyword (DATEADD ...)
inline constexpr uint32_t BIF_INTERNAL = 0x10;       // no SQL name reaches it: built by the planner
// An aggregate whose hook finishes the accumulators itself and answers a finished node over
// them (AVG: SUM / COUNT): the answer is not finished as an accumulator again.
inline constexpr uint32_t BIF_HOOK_FINISHES = 0x20;

// The stored maximum argument count that means "no limit".
inline constexpr int32_t BIF_NO_LIMIT = 99;

struct BuiltinFunctionSpec {
  const char* name;  // lower case; for internal rows a descriptive name SQL never matches
  int32_t min_args;
  int32_t max_args;  // BIF_NO_LIMIT: any number
  uint32_t flags;    // BIF_*
  const SignatureEntry* table;
};

// Every row, SQL-callable rows first, ended by a row with a null name.
extern const BuiltinFunctionSpec g_builtin_functions[];
size_t bif_function_count();

// The SQL-callable row of that name (ASCII case-insensitive), or null. Internal rows are
// never found by name.
const BuiltinFunctionSpec* bif_find_function(const char* name);
// The row of a function number, or null.
const BuiltinFunctionSpec* bif_function_by_number(uint32_t number);

// The value service's answer for a name: 0 with the outputs set, -1 when no SQL-callable
// row has that name. Outputs in the order of ValueService::lookup_function; the maximum
// BIF_NO_LIMIT is answered as -1.
int32_t bif_lookup_function(const char* name, uint16_t* number, int32_t* min_args, int32_t* max_args,
                            int32_t* aggregate, int32_t* further, int32_t* check_routine, int32_t* call_bit2,
                            int32_t* keyword_first_arg, int32_t* call_bit4, int32_t* requires_extra);

// A call of function `number` over `n` built operands (array order): the resolved node, null,
// or builder->error_result(). An argument count outside the row's range raises error 393
// (ERR_WRONG_ARGUMENT_COUNT) with the name; a number without a row is error 399.
ExprNode* bif_build_call(ExprBuilder* builder, uint32_t number, ExprNode** operands, uint32_t n, bool distinct);
