// Fuzz target: parameter strings of every table. Whatever a text reads to must format to
// text that reads back to the same items (param_format's promise to its callers, who store
// and send that text).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "runtime/memory.h"
#include "runtime/parameter_string.h"
#include "runtime/settings.h"

namespace {

std::string entry_text(const StringVector& v, int i) { return v.entries[i] != nullptr ? v.entries[i] : "<none>"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const bool settings_isolated = [] {
    // No settings file of the machine or the user may add default parameters.
    test_cfg_set_files("/nonexistent/rowan.ini", "/nonexistent/m", "/nonexistent/u");
    return true;
  }();
  (void)settings_isolated;
  constexpr int kKinds[] = {PARAM_TABLE_CONNECTION, PARAM_TABLE_LOCALE, PARAM_TABLE_CATALOG_CHARSET};
  const int kind = kKinds[data[0] % 3];
  const bool quote = (data[0] & 0x10) != 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.c_str();  // a C text ends at its first NUL
  StringVector first;
  if (param_parse_typed(text.c_str(), &first, kind) == PARAM_OK) {
    char* formatted = param_format(&first, kind, quote, ";");
    if (formatted != nullptr) {
      StringVector second;
      const ParamStatus status = param_parse_typed(formatted, &second, kind);
      FUZZ_CHECK(status == PARAM_OK, "formatted text is refused: [" + std::string(formatted) + "] from [" + text + "]");
      for (int i = 0; i < first.count; ++i) {
        FUZZ_CHECK(entry_text(first, i) == entry_text(second, i),
                   "item " + std::to_string(i) + " reads back as [" + entry_text(second, i) + "] instead of [" +
                       entry_text(first, i) + "] from [" + formatted + "]");
      }
      strvec_free(&second);
      mem_free(formatted);
    }
  }
  strvec_free(&first);
  return 0;
}
