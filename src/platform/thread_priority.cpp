// Thread priority through the per-thread nice value (Linux applies setpriority with a thread
// id to that thread alone).
#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {
thread_local bool t_lowered = false;
}  // namespace

bool plat_thread_lower_priority() {
  const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  if (current >= 19) {
    t_lowered = true;  // already at the lowest step
    return true;
  }
  if (setpriority(PRIO_PROCESS, tid, current + 1) != 0) return false;
  t_lowered = true;
  return true;
}

bool plat_thread_is_lowered() { return t_lowered; }
