#include "exec/exec_registry.h"

std::atomic<uint32_t> g_subplan_result_cache{1};
