// Processor times of the server process: see process_times.h.
#include "server/process_times.h"

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

// Adds up the user time, the kernel time or both from getrusage, as the kind asks, in whole
// microseconds so that 12345678 prints exactly as 12.345678, and answers size - 1 for a cut text
// because snprintf returns the uncut length.
int srv_process_times_text(int kind, char* buffer, size_t size) {
  if (size == 0 || kind < SRV_TIMES_USER || kind > SRV_TIMES_TOTAL) return -1;
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  auto micros = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_usec); };
  uint64_t total = 0;
  if (kind != SRV_TIMES_SYSTEM) total += micros(usage.ru_utime);
  if (kind != SRV_TIMES_USER) total += micros(usage.ru_stime);
  int n = std::snprintf(buffer, size, "%llu.%06llu", static_cast<unsigned long long>(total / 1000000u),
                        static_cast<unsigned long long>(total % 1000000u));
  if (n < 0) return -1;
  return n < int(size) ? n : int(size) - 1;
}
