// Test doubles for what the file layer needs from modules that have not landed yet (path
// routines of the server process, database file-error reports, the dated-log-name switch).
// The value tests link the file layer because server property 223 reads its temporary
// directory setting. Delete each one when its real module is merged.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "values_test_services.h"
#include "catalog/database_errors.h"
#include "host/server_options.h"
#include "runtime/paths.h"

bool g_server_dated_log_names = false;

void ValuesTestDatabase::report_file_error(int, const char*) {}

int path_make_full(char* buffer, size_t size) {
  if (buffer[0] == '/') return 1;
  char here[PATH_MAX];
  if (realpath(".", here) == nullptr) return 0;
  std::string full = std::string(here) + "/" + buffer;
  if (full.size() + 1 > size) return 0;
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return 1;
}
