// The database error report double of the file layer, and the fatal-stop hook of the cache
// and access tests (fatal stops thrown as TestFatalError).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cache_test_services.h"
#include "cache_test_support.h"
#include "catalog/database_errors.h"
#include "host/server_options.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/paths.h"


int g_reported_file_error = 0;
std::string g_reported_file_name;

void CacheTestDatabase::report_file_error(int error, const char* file_name) {
  g_reported_file_error = error;
  g_reported_file_name = file_name != nullptr ? file_name : "";
}

// Fatal stops go through the real fatal-error module, which reports them and then calls
// this hook: the stop is thrown so that a test sees its number and goes on.
namespace {
void throw_fatal_stop(uint32_t number) {
  if (std::getenv("ROWAN_TEST_TRACE_FATAL") != nullptr) std::fprintf(stderr, "fatal %u\n", number);
  throw TestFatalError{number};
}
struct FatalHookInstaller {
  FatalHookInstaller() { fatal_set_stop_hook(throw_fatal_stop); }
};
FatalHookInstaller g_fatal_hook_installer;
}  // namespace
