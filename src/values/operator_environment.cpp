// Options and task settings read by the operators and conversions.
#include "values/operator_environment.h"

#include <cstring>

#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/client_channel.h"
#include "values/decimal_types.h"

// A thread without a current task gives null, as does a task without a connection; the option
// readers below accept that null, so callers need no test of their own.
Connection* op_current_connection() {
  TaskContext* task = thr_current_task();
  return task == nullptr ? nullptr : task->connection;
}

namespace {
// Doubles the index because built-in options are numbered 2 x index. A missing connection or
// option set gives null, which op_option_word turns into 0 and conn_option_text into no text.
const uint8_t* option_value(const Connection* connection, int index) {
  if (connection == nullptr) return nullptr;
  const OptionSet* set = conn_option_set(connection);
  if (set == nullptr) return nullptr;
  return static_cast<const uint8_t*>(dbopt_value_ptr(set, 2 * index));
}
}  // namespace

int32_t op_option_word(int index) {
  const uint8_t* value = option_value(op_current_connection(), index);
  if (value == nullptr) return 0;
  int32_t word;
  // The value is only known as bytes here, so memcpy reads the word without assuming alignment.
  std::memcpy(&word, value, sizeof word);
  return word;
}

const char* conn_option_text(const Connection* connection, int index) {
  const uint8_t* value = option_value(connection, index);
  if (value == nullptr) return nullptr;
  // The 8-byte value holds the address of the option's text record.
  const char* record;
  std::memcpy(&record, value, sizeof record);
  return record == nullptr ? nullptr : record + OPT_TEXT_OFFSET;
}

bool op_task_conversion_errors() {
  TaskContext* task = thr_current_task();
  return task != nullptr && (task->flags & TASK_FLAG_CONVERSION_ERRORS) != 0;
}

int op_decimal_precision() { return dec_task_precision(); }

int op_decimal_scale() { return dec_task_scale(); }
