// The runner tests' main: over the real engine heaps and fatal-error module, as the
// stored-catalog tests run.
#include <cstdio>

#include "cache/cache_test_support.h"
#include "sqlite_oracle.h"
#include "sqlrun.h"

int main(int argc, char** argv) {
  const int rc = run_cache_tests(argc, argv);
  std::printf("[ oracle   ] %ld queries compared with SQLite in all, seed offset %u\n", sqlrun::g_oracle_queries,
              unsigned(sqlrun::seed_offset()));
  return rc;
}
