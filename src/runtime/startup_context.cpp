// The start-up record: see startup_context.h.
#include "runtime/startup_context.h"

StartupContext* g_startup_context = nullptr;

// Overwrites the whole record, zeroing numbers and nulling pointers without freeing them, so it
// must run before options are stored.
void startup_context_set_defaults(StartupContext* context) {
  *context = StartupContext{};
  context->dynamic_cache = 1;
  context->large_memory_cache = 0;
  context->integer_setting = STARTUP_DEFAULT_INTEGER_SETTING;
  context->ct_switch = 1;
}
