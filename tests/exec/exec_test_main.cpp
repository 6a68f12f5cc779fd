// The execution tests' main: every test runs over the real engine heaps and error state
// inside an operating-system task (runtime/engine_heap_harness.h), as plans do, with the
// built-in data types registered.
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_harness.h"
#include "values/type_descriptor.h"

int main(int argc, char** argv) {
  type_register_builtins();
  return run_all_tests_over_engine_heaps(argc, argv, 4096);
}
