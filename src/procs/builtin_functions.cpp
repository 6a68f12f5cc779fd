// The published built-in function table: see builtin_functions.h.
#include "procs/builtin_functions.h"

const BuiltinFunctionRow* g_builtin_function_table = nullptr;
