// Root of the optimizer's objects and allocation near an owner.
#include "optimizer/opt_node.h"

#include <functional>

#include "runtime/engine_heap.h"

void* opt_alloc(size_t size, const void* owner, uint32_t tag) {
  return heap_alloc_with_owner(owner, tag, size);
}

void opt_free(void* block) {
  if (block != nullptr) heap_free_with_owner(block);
}

// The object is its block's start: OptElement is the first base of every optimizer class.
void OptElement::destroy(uint32_t flags) {
  void* block = this;
  this->~OptElement();
  if ((flags & OPT_DESTROY_FREE) != 0) opt_free(block);
}

int OptElement::compare(const OptElement* other) const {
  if (other == this) return 0;
  return std::less<const OptElement*>()(this, other) ? -1 : 1;
}
