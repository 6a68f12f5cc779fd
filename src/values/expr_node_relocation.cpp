// Relocation of expression-node blocks. See expr_node_relocation.h.
#include "values/expr_node_relocation.h"

#include <cstddef>
#include <mutex>

#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/pageable_heap.h"
#include "values/expr_node.h"

namespace {

// Internal check: a node block too small for the node it claims to hold.
constexpr uint32_t CHECK_NODE_BLOCK_SIZE = 100503;

void relocate(void* field, HeapRelocationTable* table) { heap_relocate_pointer(static_cast<void**>(field), table); }

}  // namespace

void expr_relocate_node_block(void* block, HeapRelocationTable* table) {
  auto* n = static_cast<ExprNode*>(block);
  const size_t bytes = heap_block_size(block) - 4u;
  if (bytes < offsetof(ExprNode, operands)) fatal_internal_error(CHECK_NODE_BLOCK_SIZE);
  // The descriptor first: the value's kind is read through it.
  relocate(&n->type.descriptor, table);
  if (n->type.descriptor != nullptr && type_code_holds_pointer(uint32_t(n->type.descriptor->type_code())) != 0) {
    relocate(&n->value.ptr, table);
  }
  relocate(&n->source, table);
  relocate(&n->value_origin, table);
  relocate(&n->plan_object, table);
  relocate(&n->next, table);
  relocate(&n->dependents, table);
  // The pairs the block holds: at least two, the operand count when larger; never past the
  // block's end.
  const size_t room = (bytes - offsetof(ExprNode, operands)) / sizeof(ExprOperandPair);
  size_t pairs = n->operand_count < 2 ? 2 : n->operand_count;
  if (pairs > room) fatal_internal_error(CHECK_NODE_BLOCK_SIZE);
  for (size_t i = 0; i < pairs; ++i) {
    ExprOperandPair* p = expr_pair(n, uint32_t(i));
    relocate(&p->link, table);
    relocate(&p->operand, table);
  }
}

void expr_register_relocation() {
  static std::once_flag once;
  std::call_once(once, [] { heap_set_relocation_routine(HEAP_TAG_EXPR_NODE, expr_relocate_node_block); });
}
