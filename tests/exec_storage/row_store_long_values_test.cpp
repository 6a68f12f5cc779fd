// Packed rows with long values on a real database: LONG VARCHAR and LONG BINARY values of
// 4 KB + 1, 64 KB and 1 MB (large ones may live in pages of the temporary file) packed into
// records, unpacked into other nodes with every byte equal, packed again from the lent
// values, and released: every buffer's reference count is back to the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog_open_test_support.h"
#include "exec/row_store.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/expr_node.h"
#include "values/node_vector.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace row_store_long_values_test {

using namespace catalog_open_support;

std::string bytes_of(const ExprNode* n) {
  ValueBufferCore* b = val_buffer(n);
  if (b == nullptr) return std::string();
  std::string s(b->length, '\0');
  if (b->length != 0) b->copy_out(s.data(), b->length);
  return s;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

class LongValueRowsTest : public CatalogFileTest {};

TEST_F(LongValueRowsTest, ValuesUpToOneMegabyteRoundTripAndTheirReferencesComeBack) {
  in_new_catalog([&](OpenDb* o) {
    thr_current_task()->database = o->db;
    EngineHeap* heap = heap_create_shared(HEAP_PAGE_CACHE);
    const size_t sizes[] = {4097, 65536, 1u << 20};
    const int codes[] = {TYPE_LONG_VARCHAR, TYPE_LONG_BINARY};
    NodeVector* columns = expr_vector_new(nullptr, 6);
    NodeVector* out = expr_vector_new(nullptr, 6);
    NodeVector* again = expr_vector_new(nullptr, 6);
    std::vector<std::string> want;
    uint32_t i = 0;
    for (int code : codes) {
      for (size_t n : sizes) {
        for (NodeVector* v : {columns, out, again}) *expr_vector_at(v, i) = g_default_expr_builder.new_null(code);
        want.push_back(pattern(n, i));
        ExprNode* c = *expr_vector_at(columns, i);
        val_set_bytes(c, want.back().data(), static_cast<uint32_t>(n));
        ASSERT_FALSE(err_pending()) << "value " << i << ": " << err_current_number();
        ASSERT_EQ(c->flags & EXPR_NULL, 0u);
        ++i;
      }
    }
    // The test's own reference on every buffer: the counts must come back to 2 (node + test)
    // while the nodes hold them, and to 1 after.
    std::vector<RefObject*> buffers;
    for (uint32_t k = 0; k < columns->count; ++k) {
      RefObject* b = val_buffer(*expr_vector_at(columns, k));
      ref_add(b);
      buffers.push_back(b);
    }
    RowStore store{};
    rowstore_init(&store, heap, columns);
    ASSERT_TRUE(rowstore_build_reference_map(&store));
    char* row = rowstore_new_row(&store, true, false, false);
    rowstore_pack(&store, row, columns, -1);
    for (RefObject* b : buffers) EXPECT_EQ(b->ref_count, 2) << "the record holds the node's reference";
    rowstore_unpack(&store, row, out);
    for (uint32_t k = 0; k < out->count; ++k) {
      EXPECT_EQ(bytes_of(*expr_vector_at(out, k)), want[k]) << "value " << k;
    }
    // The lent values packed into a second record, which keeps them after the first goes.
    char* second = rowstore_new_row(&store, false, false, false);
    rowstore_pack(&store, second, out, -1);
    rowstore_release_row_values(&store, row);
    rowstore_unpack(&store, second, again);
    for (uint32_t k = 0; k < again->count; ++k) {
      EXPECT_EQ(bytes_of(*expr_vector_at(again, k)), want[k]) << "value " << k;
    }
    expr_vector_release_values(out, false);
    expr_vector_release_values(again, false);
    rowstore_release_row_values(&store, second);
    for (RefObject* b : buffers) EXPECT_EQ(b->ref_count, 1) << "every reference came back";
    for (RefObject* b : buffers) ref_release(b);
    rowstore_release(&store);
    expr_vector_free_with_nodes(columns);
    expr_vector_free_with_nodes(out);
    expr_vector_free_with_nodes(again);
    heap_destroy(&heap);
    thr_current_task()->database = nullptr;
    EXPECT_FALSE(err_pending()) << err_current_number();
  });
}

}  // namespace row_store_long_values_test
