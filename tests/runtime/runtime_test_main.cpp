// The runtime tests run over the real engine heaps (engine_heap_harness.h), 4 KB pages.
#include "engine_heap_harness.h"

int main(int argc, char** argv) { return run_all_tests_over_engine_heaps(argc, argv, 4096); }
