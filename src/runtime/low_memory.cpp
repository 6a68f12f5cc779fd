// The low-memory hook of the C heap wrappers: asks the running communication layer to give
// back the buffers it can spare; when nothing could be released the engine is out of memory
// for good, which is a failed internal check (105601).
#include <atomic>

#include "runtime/fatal_error.h"
#include "runtime/memory.h"

namespace {

constexpr const char* k105601Detail = "low-memory hook";

struct ReleaseRegistration {
  MemReleaseRoutine routine = nullptr;
  void* context = nullptr;
};
// Two slots used in turn, so that a hook running on another thread keeps a whole record
// while the routine is replaced.
std::atomic<ReleaseRegistration*> g_release{nullptr};
ReleaseRegistration g_release_slots[2];
std::atomic<int> g_release_slot{0};

}  // namespace

void mem_set_release_routine(MemReleaseRoutine routine, void* context) {
  if (routine == nullptr) {
    g_release.store(nullptr);
    return;
  }
  int slot = g_release_slot.fetch_xor(1);
  g_release_slots[slot] = {routine, context};
  g_release.store(&g_release_slots[slot]);
}

int mem_low_memory_hook() {
  ReleaseRegistration* r = g_release.load();
  if (r == nullptr) return 0;  // nothing running that holds spare buffers
  if (r->routine(r->context) != 0) return 1;
  fatal_internal_error(105601, k105601Detail);
}

