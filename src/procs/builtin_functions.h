// The built-in function table: one row per function number, read in order up to the first
// row without a name. The procedures module owns the rows and publishes the table at
// start-up; the binder and the server properties read it.
//
// Thread-safety: published once before the engine serves requests, constant afterwards.
#pragma once

#include <cstdint>

#include "values/procedure_services.h"

struct BuiltinFunctionRow {
  const char* name;        // null ends the table
  const void* signatures;  // the function's operator descriptor
  uintptr_t word;
  uint32_t flags;          // BUILTIN_FN_* bits
};

// Arguments are bound as aggregate arguments.
constexpr uint32_t BUILTIN_FN_AGGREGATE_ARGUMENTS = 0x01;
constexpr uint32_t BUILTIN_FN_BUILDER = 0x02;

// The table, or null while the procedures module has not published it.
extern const BuiltinFunctionRow* g_builtin_function_table;

// Installs the module's BuiltinFunctionServices (builtin_set_services), answering
// builtin_aggregate_function_names from g_builtin_function_table. At start-up, before
// tasks run.
void builtin_install_services();
