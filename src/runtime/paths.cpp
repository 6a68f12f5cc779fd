#include "runtime/paths.h"

#include <climits>
#include <cstring>

#include "platform/file_io.h"

int path_make_full(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  char joined[2 * PATH_MAX + 2];
  size_t length = std::strlen(buffer);
  size_t used = 0;
  if (buffer[0] != '/') {
    if (plat_current_directory(joined, PATH_MAX + 1) != 0) return 0;
    used = std::strlen(joined);
    joined[used++] = '/';
  }
  if (used + length >= sizeof joined) return 0;
  std::memcpy(joined + used, buffer, length + 1);

  // Resolve component by component into `out`; `out` always starts with '/'.
  char out[sizeof joined];
  size_t n = 0;
  out[n++] = '/';
  const char* p = joined;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    size_t part = static_cast<size_t>(end - p);
    if (part == 0 || (part == 1 && p[0] == '.')) {
      // nothing to add
    } else if (part == 2 && p[0] == '.' && p[1] == '.') {
      if (n > 1) {
        --n;  // the separator after the last component
        while (n > 1 && out[n - 1] != '/') --n;
      }
    } else {
      std::memcpy(out + n, p, part);
      n += part;
      out[n++] = '/';
    }
    p = end;
  }
  if (n > 1) --n;  // no trailing separator except for the root itself
  if (n >= size) return 0;
  std::memcpy(buffer, out, n);
  buffer[n] = '\0';
  return 1;
}
