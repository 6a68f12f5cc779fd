// The root of the optimizer's own objects and their allocation near an owner.
//
// OptElement is the data-less root class of predicates and of the optimizer's support
// objects; OptNode (no fields of its own) is the base of every optimizer object that is not
// a plan node or a predicate. Optimizer objects live in the heap of the statement that
// built them: opt_alloc places a block next to an owner block (the statement context, the
// optimizer, a page arena handed over by the connection) so that it dies with it, and
// destroy(OPT_DESTROY_FREE) runs the destructor and gives the block back with opt_free.
//
// OptPtrList entries are OptElements: the list's find, sort and clear use the three
// virtual operations below (equality, ordering, destruction).
//
// Thread-safety: every object belongs to one statement's optimizer and is used by the task
// running that statement; nothing here is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Bit 0 of destroy's argument: free the object's block as well.
inline constexpr uint32_t OPT_DESTROY_FREE = 0x1;

class OptElement {
 public:
  // The destructor (the first virtual operation): runs the class's destructor and, with
  // OPT_DESTROY_FREE, gives the block back. OptElement's own form frees with opt_free;
  // predicates free with plan_free.
  virtual void destroy(uint32_t flags);
  // Whether this object stands for the same thing as `other` (optlist_find with its
  // equality flag). The default is identity.
  virtual bool equals(const OptElement* other) const { return other == this; }
  // Ordering of optlist_sort without a comparator: negative when this sorts before
  // `other`, 0 when equal, positive after. The default orders by address.
  virtual int compare(const OptElement* other) const;

 protected:
  OptElement() = default;
  virtual ~OptElement() = default;
  OptElement(const OptElement&) = delete;
  OptElement& operator=(const OptElement&) = delete;
};

class OptNode : public OptElement {
 protected:
  OptNode() = default;
  ~OptNode() override = default;
};

// A block of `size` bytes with heap tag `tag` in the heap (or page arena) that holds
// `owner` (heap_alloc_with_owner; null owner: the task heap). Null when memory ran out.
void* opt_alloc(size_t size, const void* owner, uint32_t tag);
// Gives back a block of opt_alloc; null is ignored.
void opt_free(void* block);

// Constructs a T in a block near `owner`; null when memory ran out. T derives from
// OptElement with the object at the block's start, so destroy(OPT_DESTROY_FREE) frees it.
template <typename T, typename... A>
T* opt_new(const void* owner, uint32_t tag, A&&... args) {
  void* block = opt_alloc(sizeof(T), owner, tag);
  if (block == nullptr) return nullptr;
  return new (block) T(static_cast<A&&>(args)...);
}

// destroy(OPT_DESTROY_FREE) on the object; null is ignored.
inline void opt_destroy(OptElement* object) {
  if (object != nullptr) object->destroy(OPT_DESTROY_FREE);
}
