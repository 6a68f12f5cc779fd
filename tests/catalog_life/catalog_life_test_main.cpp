// The database life tests' main: over the real engine heaps and fatal-error module, as
// the cache tests run.
#include "cache/cache_test_support.h"

int main(int argc, char** argv) { return run_cache_tests(argc, argv); }
