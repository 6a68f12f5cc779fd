/*
 * Tries five environment variables in a fixed order and treats an empty one as unset.
 */
#include "runtime/temp_directory.h"

#include <cstdlib>

const char* file_temp_dir_from_env() {
  static const char* const NAMES[] = {"ROWAN_TMPDIR", "TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  for (const char* n : NAMES) {
    const char* value = std::getenv(n);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}
