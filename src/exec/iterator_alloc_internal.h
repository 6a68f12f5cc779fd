// Allocation of the operator nodes of this folder's iterator files: a node lives in plan
// memory near its plan (the shape's owner), with the heap tag of its kind, and a failed
// allocation is error 417 (out of memory) with a null node.
//
// Thread-safety: as the plan's.
#pragma once

#include <new>
#include <utility>

#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/plan_iterator.h"

inline void* iter_owner_heap(const PlanOwner* owner) {
  return owner != nullptr ? const_cast<PlanOwner*>(owner)->heap_owner() : nullptr;
}

template <typename T, typename... Args>
T* iter_new_node(const PlanOwner* owner, int kind, Args&&... args) {
  void* block = plan_alloc(sizeof(T), iter_owner_heap(owner), plan_kind_heap_tag(kind));
  if (block == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  return new (block) T(std::forward<Args>(args)...);
}
