/*
 * Follows /proc/self/exe to the running program, then strips one path component at a time until a
 * parent holds the library; failure gives an empty string.
 */
#include "charconv_location.h"

#include <limits.h>
#include <unistd.h>

std::string library_directory() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  std::string path = exe;
  while (path.size() > 1) {
    path = path.substr(0, path.rfind('/'));
    std::string candidate = path + "/src/values/icu_conv";
    if (access((candidate + "/librowan_charconv.so").c_str(), F_OK) == 0) return candidate;
  }
  return {};
}
