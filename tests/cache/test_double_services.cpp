// Test doubles for the services the file layer uses from modules that have not landed yet
// (engine heaps, path routines, server options, database error reports, fatal errors).
// Delete each one when its real module is merged.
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

void fatal_internal_error(uint32_t check_number, const char* detail) {
  if (std::getenv("ROWAN_TEST_TRACE_FATAL") != nullptr) std::fprintf(stderr, "fatal %u %s\n", check_number, detail ? detail : "");
  throw TestFatalError{check_number};
}

// The real fatal-error module ends the task through its recovery frame; here the failure
// is thrown so that tests see its number (the server state is set as the real one does).
std::atomic<uint32_t> g_server_state{ERR_SUCCESS};

void fatal_system_error(const char*, uint32_t error_number, int) {
  uint32_t expected = ERR_SUCCESS;
  g_server_state.compare_exchange_strong(expected, error_number);
  throw TestFatalError{error_number};
}

void* heap_alloc(void*, uint32_t, size_t size) { return size == 0 ? nullptr : mem_alloc(size); }
void heap_free(void* block) { mem_free(block); }

