#include <gtest/gtest.h>

#include "runtime/error_codes.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "sql_test_support.h"
#include "runtime/component_host.h"
#include "values/value_buffer.h"

std::string test_read_all(ValueStreamObject& stream) {
  std::string out;
  if (stream.open_read() != COM_OK) return out;
  out.resize(stream.length());
  if (!out.empty()) stream.read(out.data(), out.size());
  return out;
}

TestPrinted test_print(HeapAllocatorObject* allocator, void* tree, int32_t mode, uint16_t dialect, uint32_t flags,
                       uint32_t capacity) {
  ParseOptions options = test_options(flags);
  options.print_dialect = dialect;
  char text[100] = {};
  SqlStatusRecord status{ERR_SUCCESS, 0, 0, sizeof text, text};
  ValueStreamObject out;
  EXPECT_EQ(out.begin_write(capacity, nullptr), COM_OK);
  ComResult r = sqlgen_print(&out, test_ascii_classifier(), allocator, nullptr, nullptr, &options, &status, tree, mode);
  TestPrinted printed{r != 0 ? std::string("<failed>") : test_read_all(out), status.row, text};
  return printed;
}
