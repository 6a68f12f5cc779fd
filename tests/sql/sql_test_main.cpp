// The SQL tests' main: every test runs over the real engine heaps, error state and message
// formatting (runtime/engine_heap_harness.h). Pages of 64 KiB leave room for the token
// buffers and statement texts the tests parse in one block.
#include "runtime/engine_heap_harness.h"

int main(int argc, char** argv) { return run_all_tests_over_engine_heaps(argc, argv, 65536); }
