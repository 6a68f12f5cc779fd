// Test double for the settings module's file search and registry reader until that module
// is linked in: nothing is found anywhere, so only absolute or existing names resolve.
#include <cstddef>

size_t path_find_file(const char*, char* buffer, size_t size) {
  if (size) buffer[0] = '\0';
  return 0;
}
size_t path_install_file(const char*, char* buffer, size_t size) {
  if (size) buffer[0] = '\0';
  return 0;
}
int cfg_get_registry_string(const char*, const char*, char* buffer, size_t size) {
  if (size) buffer[0] = '\0';
  return 0;
}
