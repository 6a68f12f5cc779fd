/*
 * Builds and switches user-mode contexts on top of Boost.Context. A caller maps a stack, makes a
 * context on it and then moves between contexts with the switch, which returns only when something
 * resumes the caller. In AddressSanitizer builds the side that leaves announces the start of a
 * switch and the side that arrives announces its end, either after its own earlier jump or, on
 * first entry, through plat_fiber_entered.
 */
#include "platform/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>

#if defined(ROWAN_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ROWAN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace ctx = boost::context::detail;

namespace {

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

bool plat_fiber_stack_alloc(PlatFiberStack* stack, size_t size) {
  const size_t page = page_size();
  // With 4096-byte pages, a request of 10000 gives 12288 usable bytes in a mapping of 16384.
  size = (size + page - 1) / page * page;
  const size_t total = size + page;
  void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return false;
  // The guard page sits below the stack, which grows downwards into it on overflow.
  if (mprotect(p, page, PROT_NONE) != 0) {
    munmap(p, total);
    return false;
  }
  stack->mapping = p;
  stack->mapping_size = total;
  stack->bottom = static_cast<char*>(p) + page;
  stack->size = size;
  return true;
}

void plat_fiber_stack_free(PlatFiberStack* stack) {
  if (stack->mapping != nullptr) munmap(stack->mapping, stack->mapping_size);
  *stack = PlatFiberStack{};
}

PlatFiberContext plat_fiber_make(const PlatFiberStack& stack, PlatFiberEntry entry) {
  void* top = static_cast<char*>(stack.bottom) + stack.size;
  // fcontext's entry takes its own transfer record; the layouts are the same two words.
  static_assert(sizeof(PlatFiberTransfer) == sizeof(ctx::transfer_t));
  // Passing through void(*)() is the sanctioned way to convert between function types
  // whose calls are the same at the machine level.
  auto generic = reinterpret_cast<void (*)()>(entry);
  return ctx::make_fcontext(top, stack.size, reinterpret_cast<void (*)(ctx::transfer_t)>(generic));
}

PlatFiberTransfer plat_fiber_switch(PlatFiberContext to, void* data, const PlatFiberTarget& target) {
#if defined(ROWAN_ASAN)
  void* fake_stack = nullptr;
  // The handle lives in this frame, which stays on the suspended stack until the finish call below
  // gives it back.
  __sanitizer_start_switch_fiber(&fake_stack, target.stack_bottom, target.stack_size);
#endif
#if defined(ROWAN_TSAN)
  __tsan_switch_to_fiber(target.tsan_fiber, 0);
#endif
  (void)target;
  // On return, t.fctx is the context that resumed this one; it need not be `to`, since others may
  // have run in between.
  ctx::transfer_t t = ctx::jump_fcontext(to, data);
#if defined(ROWAN_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  return PlatFiberTransfer{t.fctx, t.data};
}

void plat_fiber_entered() {
#if defined(ROWAN_ASAN)
  // A new context has no earlier switch of its own, so there is no saved handle to pass.
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

PlatFiberTarget plat_fiber_thread_target() {
  PlatFiberTarget target;
  pthread_attr_t attr;
  // When the query fails, the stack fields stay null and 0.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      target.stack_bottom = addr;
      target.stack_size = size;
    }
    pthread_attr_destroy(&attr);
  }
#if defined(ROWAN_TSAN)
  target.tsan_fiber = __tsan_get_current_fiber();
#endif
  return target;
}

void* plat_fiber_tsan_create() {
#if defined(ROWAN_TSAN)
  return __tsan_create_fiber(0);
#else
  return nullptr;
#endif
}
