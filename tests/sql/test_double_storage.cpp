// Test doubles for what the file layer (reached by the component loader's file detection)
// and the task package need from modules that have not landed yet: path routines,
// database file-error reports and the dated-log-name switch.
// Delete each one when its real module is merged.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/paths.h"
#include "runtime/task.h"
#include "runtime/task_internal.h"
#include "sql_test_services.h"
#include "sql_test_support.h"

bool g_server_dated_log_names = false;

void SqlTestDatabase::report_file_error(int, const char*) {}

char* path_default_extension(char* name, const char* extension) {
  const char* slash = std::strrchr(name, '/');
  const char* file = slash != nullptr ? slash + 1 : name;
  if (std::strchr(file, '.') == nullptr) {
    if (extension[0] != '.') std::strcat(name, ".");
    std::strcat(name, extension);
  }
  return name;
}

int path_make_full(char* buffer, size_t size) {
  char resolved[PATH_MAX];
  if (buffer[0] == '/') return 1;
  if (realpath(".", resolved) == nullptr) return 0;
  std::string full = std::string(resolved) + "/" + buffer;
  if (full.size() + 1 > size) return 0;
  std::memcpy(buffer, full.c_str(), full.size() + 1);
  return 1;
}

void run_as_task(const std::function<void()>& body) {
  test_thr_force_mode(false);
  thr_start_scheduler(1, 1, [](void* b) { (*static_cast<const std::function<void()>*>(b))(); },
                      const_cast<std::function<void()>*>(&body));
}
