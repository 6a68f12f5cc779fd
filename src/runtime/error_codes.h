// Engine error numbers: the row numbers of the one error table (see error_table.cpp).
// Every subsystem names its rows here, once; functions of the lower layers return one of
// these numbers, ERR_SUCCESS meaning success. Keep the enumerators sorted by number.
#pragma once

#include <cstdint>

enum ErrorRow : uint16_t {
  ERR_COMPONENT_INTERFACE = 167,    // a component refused the interface version
  ERR_COMPONENT_INIT_FAILED = 231,  // a component's factory or entry point failed
  ERR_LIBRARY_NOT_LOADED = 232,     // a component library cannot be found or loaded
  ERR_LANGUAGE_LEVEL = 251,         // construct above the conformance error level
  ERR_FATAL = 291,        // fatal internal error; the server state after a failed check
  ERR_TEXT_GENERATION = 292,        // SQL text cannot be generated for a tree
  ERR_INTERRUPTED = 293,  // always overrides a pending error
  ERR_NEEDS_NEWER_FORMAT = 318,     // type not available for the database format
  ERR_NAME_TOO_LONG = 326,          // a name longer than 128 bytes
  ERR_WRONG_ARGUMENT_COUNT = 393,   // built-in function called with a wrong argument count
  ERR_FUNCTION_NOT_FOUND = 399,     // call of a function that is not built in
  ERR_NOT_SUPPORTED = 413,          // construct that needs the host's permission
  ERR_SYNTAX = 416,                 // syntax error
  ERR_MESSAGE = 425,                // error with the text of a numbered message
  ERR_SUCCESS = 473,      // success; never overwrites a pending error
  ERR_LANGUAGE_LEVEL_WARNING = 481, // construct above the conformance warning level
};
