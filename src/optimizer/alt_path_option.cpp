/*
 * Decides from three shared atomics whether a decision point takes its alternative path; with a
 * period of 3, previous counts 0, 3 and 6 do.
 */
#include "optimizer/alt_path_option.h"

std::atomic<uint32_t> g_alt_path_enabled{0};
std::atomic<uint32_t> g_alt_path_counter{0};
std::atomic<uint32_t> g_alt_path_period{1};

bool opt_take_alt_path() {
  if (g_alt_path_enabled.load(std::memory_order_relaxed) == 0) return false;
  const uint32_t previous = g_alt_path_counter.fetch_add(1, std::memory_order_relaxed);
  uint32_t n = g_alt_path_period.load(std::memory_order_relaxed);
  if (n == 0) n = 1;
  return previous % n == 0;
}
