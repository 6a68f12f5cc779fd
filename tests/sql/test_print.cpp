/*
 * Prints a given tree through the text generator and gathers the result for comparison, and
 * prepares the context in which tests build trees by hand. Both parts share the ASCII classifier,
 * and the tree heap made in SetUp is released in TearDown.
 */
#include <gtest/gtest.h>

#include "runtime/error_codes.h"
#include "sql/sql_parse_site.h"
#include "sql/parse_nodes.h"
#include "sql/sql_component.h"
#include "sql/sql_generator.h"
#include "sql_test_support.h"
#include "runtime/component_host.h"
#include "values/value_buffer.h"

std::string test_read_all(ValueStreamObject& stream) {
  std::string out;
  if (stream.open_read() != COM_OK) return out;
  out.resize(stream.length());
  // A stream that fails to open and an empty one both give an empty string.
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
  // The stream is read back only after success, while the status row and text are kept either way.
  TestPrinted printed{r != 0 ? std::string("<failed>") : test_read_all(out), status.row, text};
  return printed;
}

void TreeBuildingTest::SetUp() {
  nodes_ = conn_new_tree_allocator();
  ctx_.node_allocator = nodes_;
  ctx_.buffer_allocator = nodes_;
  ctx_.classifier = test_ascii_classifier();
  ctx_.token_text = buffer_;
  ctx_.token_buffer_size = sizeof buffer_;
  ctx_.message_capacity = sizeof buffer_;
  ctx_.unwind_point = &marker_;
  ctx_.parameter_number = -1;
  // The statement is made from the context, so this call follows the assignments above.
  ctx_.root = parse_new_statement(&ctx_, 0);
}

void TreeBuildingTest::TearDown() { conn_destroy_tree_allocator(nodes_); }
