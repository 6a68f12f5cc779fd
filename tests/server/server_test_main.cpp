// The server tests run over the real engine heaps (runtime/engine_heap_harness.h): the slot
// and connection tests run requests on engine worker tasks, whose guarded runs make task
// heaps.
#include "runtime/engine_heap_harness.h"

int main(int argc, char** argv) { return run_all_tests_over_engine_heaps(argc, argv, 4096); }
