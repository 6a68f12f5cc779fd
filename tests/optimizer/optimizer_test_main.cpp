// The optimizer tests' main: every test runs over the real engine heaps and error state
// inside an operating-system task (runtime/engine_heap_harness.h), as statements do, with
// the built-in data types and the catalog's database accessors installed. Optimizer lists,
// sets and predicates are heap blocks allocated near an owner, as the engine's are.
#include "catalog/catalog_services.h"
#include "runtime/engine_heap.h"
#include "runtime/engine_heap_harness.h"
#include "values/type_descriptor.h"

int main(int argc, char** argv) {
  type_register_builtins();
  cat_install_services();  // the current database is the task's: none in most tests
  return run_all_tests_over_engine_heaps(argc, argv, 4096);
}
