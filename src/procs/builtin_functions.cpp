// The published built-in function table: see builtin_functions.h.
#include "procs/builtin_functions.h"

#include <cstring>

const BuiltinFunctionRow* g_builtin_function_table = nullptr;

namespace {

class BuiltinFunctions final : public BuiltinFunctionServices {
 public:
  // Joins the names of the flagged rows with commas and returns the text's length, or -1 without a
  // table or room.
  int aggregate_function_names(char* text, size_t size) override {
    const BuiltinFunctionRow* row = g_builtin_function_table;
    if (row == nullptr || size == 0) return -1;
    size_t length = 0;
    text[0] = '\0';
    for (; row->name != nullptr; ++row) {
      if ((row->flags & BUILTIN_FN_AGGREGATE_ARGUMENTS) == 0) continue;
      size_t n = std::strlen(row->name);
      size_t need = n + (length == 0 ? 0 : 1);
      // The comma and the closing zero are counted in, so names are never cut: with size 8, "sum"
      // fits, but adding ",count" would need 9 of 7 characters and ends the list.
      if (length + need > size - 1) break;
      if (length != 0) text[length++] = ',';
      std::memcpy(text + length, row->name, n);
      length += n;
      text[length] = '\0';
    }
    return int(length);
  }
};

BuiltinFunctions g_builtin_functions;

}  // namespace

void builtin_install_services() { builtin_set_services(&g_builtin_functions); }
