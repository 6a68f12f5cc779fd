/*
 * Defines the engine-wide atomic switches; sub-plan result caching starts on.
 */
#include "exec/exec_registry.h"

std::atomic<uint32_t> g_subplan_result_cache{1};
std::atomic<uint32_t> g_alt_path_enabled{0};
std::atomic<uint32_t> g_alt_path_period{1};
