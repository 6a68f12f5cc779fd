// Test double of the option values and task settings that the operators read
// (values/operator_environment.h), until the catalog options, connection and task
// modules provide them: one option set whose values tests set, shared by every
// connection pointer, and fixed decimal settings.
#include <cstring>

#include "values_test_services.h"
#include "operator_test_support.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/client_channel.h"
#include "test_string_services.h"
#include "values/operator_environment.h"

struct OptionSet {
  uint64_t values[TEST_OPTION_COUNT];
};

namespace {
OptionSet g_options{};
}  // namespace

void* ValuesTestOptions::value_ptr(const OptionSet* set, int option_number) {
  if (option_number < 0 || option_number >= TEST_OPTION_COUNT) return nullptr;
  return const_cast<uint64_t*>(&set->values[option_number]);
}

uint32_t ValuesTestOptions::value_word(const OptionSet* options, int option_number) {
  return option_number >= 0 && option_number < TEST_OPTION_COUNT
             ? uint32_t(options->values[option_number])
             : 0;
}

// The operator tests' connection (fake_connection) reads the one shared set; a string
// test's connection (a TestConnectionState) has options of its own.
OptionSet* ValuesTestConnection::option_set(const Connection* c) {
  if (c != nullptr && c != optest::fake_connection())
    return reinterpret_cast<OptionSet*>(reinterpret_cast<TestConnectionState*>(const_cast<Connection*>(c))->options);
  return &g_options;
}

void test_option_set_word(int index, uint32_t word) { g_options.values[2 * index] = word; }

// The record's text begins OPT_TEXT_OFFSET bytes in; the record must outlive its use.
void test_option_set_text(int index, const char* record) {
  uint64_t v = 0;
  std::memcpy(&v, &record, sizeof record);
  g_options.values[2 * index] = v;
}

void test_option_clear_all() { g_options = OptionSet{}; }

// The task's two decimal bytes (0: the defaults).
void test_task_decimal_settings(int precision, int scale) {
  thr_current_task()->request_setting_a = uint8_t(precision);
  thr_current_task()->request_setting_b = uint8_t(scale);
}
