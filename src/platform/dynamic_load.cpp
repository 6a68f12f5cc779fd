/*
 * Wraps the dynamic linker's calls for loading an object, finding its entries and naming its file.
 */
#include "platform/dynamic_load.h"

#include <dlfcn.h>

#include <cstring>

void* plat_library_open(const char* path) {
  if (path == nullptr || path[0] != '/') return nullptr;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call.
  return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* plat_library_entry(void* library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return ::dlsym(library, name);
}

void plat_library_close(void* library) {
  if (library != nullptr) ::dlclose(library);
}

bool plat_library_path_of(const void* address, char* buffer, size_t size) {
  Dl_info info;
  if (size == 0 || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return false;
  size_t n = std::strlen(info.dli_fname);
  // With size 8, a 10-character name is cut to 7, which leaves room for the terminator.
  if (n >= size) n = size - 1;
  std::memcpy(buffer, info.dli_fname, n);
  buffer[n] = '\0';
  return true;
}
