// The cache tests' main: over the real engine heaps and fatal-error module (cache_test_support.h).
#include "cache_test_support.h"

int main(int argc, char** argv) { return run_cache_tests(argc, argv); }
