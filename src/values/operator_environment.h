// What the operators and conversions read of the running task and its connection: the
// built-in options that steer errors, pictures and parsing, the task's conversion-error
// bit and its decimal precision and scale.
//
// The option values live in the connection's OptionSet (catalog options module) and the
// precision bytes in the task (copied from the connection when it is attached); those
// modules provide the three routines declared under "Provided elsewhere". Without a task
// or a connection every option reads as off (0, no text), which gives the engine's
// defaults: no overflow or arithmetic errors, default pictures.
//
// Thread-safety: each routine reads the state of the calling task only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/names.h"

struct Connection;
struct OptionSet;

// Built-in option indexes (option number = 2 x index).
inline constexpr int OPT_DATE_PICTURE = 4;        // text
inline constexpr int OPT_DATE_ORDER = 5;          // 1 YMD, 2 MDY, 3 DMY
inline constexpr int OPT_TIMESTAMP_PICTURE = 18;  // text
inline constexpr int OPT_TIME_PICTURE = 19;       // text
inline constexpr int OPT_OVERFLOW_ERRORS = 33;    // 32-bit signed overflow raises 389
inline constexpr int OPT_ARITHMETIC_ERRORS = 35;  // division by zero raises 250
inline constexpr int OPT_CENTURY_CUTOFF = 43;
inline constexpr int OPT_DATE_ONLY = 81;          // parsed dates are cut to the day

// Bit of TaskContext::flags that follows the connection's conversion-error option (set with
// the task's other option bits, catalog/option_settings.h). 0x20 is the table-rewrite bit.
inline constexpr uint32_t TASK_FLAG_CONVERSION_ERRORS = 0x1000;

// The value of a text-valued option is the address of an InternedName; its text begins
// this many bytes into the record (the key).
inline constexpr int OPT_TEXT_OFFSET = static_cast<int>(offsetof(InternedName, key));

// Defaults while no connection sets the values.

// ---- Provided elsewhere --------------------------------------------------------------
// dbopt_value_ptr (catalog/database_counters.h) and conn_option_set
// (values/client_channel.h).

// ---- Provided here -------------------------------------------------------------------
// The current task's connection, or null.
Connection* op_current_connection();
// First 32-bit word of built-in option `index` of the current connection; 0 without one.
int32_t op_option_word(int index);
inline bool op_option_on(int index) { return op_option_word(index) != 0; }
// The text of a text-valued built-in option, or null.
const char* conn_option_text(const Connection* connection, int index);
// The task's conversion-error bit.
bool op_task_conversion_errors();
// Precision and scale for decimal work: the task's two decimal bytes, or the defaults when
// unset (dec_task_precision and dec_task_scale, values/decimal_types.h).
int op_decimal_precision();
int op_decimal_scale();
