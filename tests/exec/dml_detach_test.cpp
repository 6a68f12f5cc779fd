// dml_detach_long_values: a value that shares its bytes (a buffer with another reference,
// a borrowed view, a lent buffer the node does not own) gets a copy of its own with the
// same bytes; a value the node alone owns, a NULL and a fixed-size value stay as they are;
// the shared buffer's reference count returns to what its other holders keep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exec/dml_columns.h"
#include "rows_test_support.h"
#include "runtime/error_state.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/string_types.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace dml_detach_test {

std::string bytes_of(ExprNode* n) {
  ValueBufferCore* b = val_buffer(n);
  std::string s(b->length, '\0');
  b->copy_out(s.data(), b->length);
  return s;
}

TEST(DmlDetach, SharedValuesGetCopiesOwnedOnesStay) {
  rows_test::NoDatabaseInstalled no_database;  // values of a task without a database
  const std::string text(3000, 'x');
  ExprNode* shared = g_default_expr_builder.new_null(TYPE_LONG_VARCHAR);
  ExprNode* borrowed = g_default_expr_builder.new_null(TYPE_VARCHAR);
  ExprNode* lent = g_default_expr_builder.new_null(TYPE_LONG_BINARY);
  ExprNode* owned = g_default_expr_builder.new_null(TYPE_VARCHAR);
  ExprNode* null = g_default_expr_builder.new_null(TYPE_LONG_VARCHAR);
  ExprNode* number = g_default_expr_builder.new_null(TYPE_INT);

  ValueBuffer* other = vbuf_new_from_bytes(text.data(), static_cast<uint32_t>(text.size()), nullptr);
  ASSERT_NE(other, nullptr);
  ref_add(other);  // the node's reference besides the test's
  val_take_buffer(shared, other);
  val_take_buffer(borrowed, BorrowedBytesBuffer::make(reinterpret_cast<const uint8_t*>(text.data()), 10, nullptr));
  ValueBuffer* lent_buffer = vbuf_new_from_bytes("lent", 4, nullptr);
  lent->value.ptr = lent_buffer;  // lent: the node holds no reference
  lent->flags = (lent->flags & ~EXPR_NULL) | EXPR_EVALUATED;
  val_take_buffer(owned, vbuf_new_from_bytes("mine", 4, nullptr));
  ValueBufferCore* owned_before = val_buffer(owned);
  number->type.descriptor->set_int(number, 5);
  number->flags = (number->flags & ~EXPR_NULL) | EXPR_EVALUATED;

  ExprNode* row[] = {shared, borrowed, lent, owned, null, number, nullptr};
  ASSERT_TRUE(dml_detach_long_values(row, 7));

  EXPECT_NE(val_buffer(shared), other);
  EXPECT_EQ(other->ref_count, 1) << "the node let its reference go";
  EXPECT_EQ(bytes_of(shared), text);
  EXPECT_EQ(dynamic_cast<BorrowedBytesBuffer*>(val_buffer(borrowed)), nullptr);
  EXPECT_EQ(bytes_of(borrowed), text.substr(0, 10));
  EXPECT_NE(val_buffer(lent), lent_buffer);
  EXPECT_NE(lent->flags & EXPR_OWNS_VALUE, 0u);
  EXPECT_EQ(bytes_of(lent), "lent");
  EXPECT_EQ(val_buffer(owned), owned_before);
  EXPECT_NE(null->flags & EXPR_NULL, 0u);
  EXPECT_EQ(val_int_of(number), 5);

  // The copies do not follow the bytes they came from.
  EXPECT_EQ(bytes_of(shared), text);
  ref_release(other);
  ref_release(lent_buffer);
  for (ExprNode* n : {shared, borrowed, lent, owned, null, number}) expr_free_with_value(n);
  EXPECT_FALSE(err_pending()) << err_current_number();
}

}  // namespace dml_detach_test
