// Test double of val_set_bytes (values/conversion.h) until the string-values module is
// merged: a new in-memory buffer holding the bytes, cut to the declared length unless the
// type is long.
#include "values/conversion.h"
#include "values/expr_node.h"
#include "values/value_buffer.h"

void val_set_bytes(ExprNode* node, const void* data, uint32_t length) {
  if ((node->flags & EXPR_OWNS_VALUE) != 0 && node->value.ptr != nullptr)
    ref_release(static_cast<ValueBufferCore*>(node->value.ptr));
  if (!node->type.descriptor->has_class(TYPE_CLASS_LONG) && node->type.param != 0 &&
      length > node->type.param)
    length = node->type.param;
  node->value.ptr = vbuf_new_from_bytes(data, length, nullptr);
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_OWNS_VALUE;
}
