#!/usr/bin/env bash
# Checks that the folders depend downward (scripts/check-layers.py), then builds and runs
# every unit test: the release build (and the check that no test object redefines an
# engine symbol, scripts/check-test-doubles.py), then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer
# (the cache and access ones once more with a thread per task). Before them, a tree without
# a preset is configured and built (not tested).
# How the trees are cut down to fit a small CI machine: scripts/README.md.
# ROWAN_RELEASE_SUITES=outside (set by .ci/run): the unit suites run once, in the asan tree;
# the release tree builds the server, its tools, the fuzz targets and the benchmarks and runs
# the suites that drive the server from outside (label wire) and its own cases (the cache in
# large-memory windows). Unset or "all": the release tree builds and runs everything.
# ROWAN_CI_TIMES=<file> appends "<step> <real> <user> <sys>" seconds for every step to <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Folders depend downward: the check of the include graph, and the check's own tests.
python3 scripts/check_layers_test.py
python3 scripts/check-layers.py
# Every internal check number names one check.
python3 scripts/check-check-numbers.py
# No two files of a unity-built engine folder define the same file-local name.
python3 scripts/check-unity-names.py
jobs=$(nproc)
concurrency='Stress|Concurrent'
release_suites=${ROWAN_RELEASE_SUITES:-all}
case "$release_suites" in all|outside) ;; *) echo "ROWAN_RELEASE_SUITES: all or outside"; exit 2 ;; esac
# The unit-test trees the other checks read: the release tree, or the asan tree when the
# release tree holds only the outside suites.
unit_tree=build/release
[ "$release_suites" = outside ] && unit_tree=build/asan

# The release tree's targets when it holds only the outside suites: every program and loadable
# library except the unit-test executables, and of those the two the outside suites and the
# window runs use.
release_outside_targets() {
  ninja -C build/release -t targets all |
    sed -n 's#^\([^:]*\): [A-Z_]*\(EXECUTABLE\|SHARED_LIBRARY\|MODULE_LIBRARY\)_LINKER.*#\1#p' |
    grep -vE '(^|/)test_[a-z_]+$'
  echo tests/test_cache
  echo tests/test_wire
}

# Runs a step, timing it (children included) when ROWAN_CI_TIMES names a file.
step() {
  local name=$1; shift
  if [ -z "${ROWAN_CI_TIMES:-}" ]; then "$@"; return; fi
  local TIMEFORMAT="$name %R %U %S"
  { time "$@" 2>&3 ; } 3>&2 2>>"$ROWAN_CI_TIMES"
}

# A tree configured without a preset compiles too: RelWithDebInfo puts the test code at -O2,
# where GCC warns (-Werror) about code that the presets' -O1/-Og never inline that far.
# Configured and compiled only, no link and no tests; to keep it cheap, the object files of
# the transaction folder's test executable, without the engine library (the sanitizer trees
# compile the engine at -O2). scripts/README.md has the time it adds.
echo "=== RelWithDebInfo without a preset"
step "plain-configure" cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t plain_objects < <(ninja -C build/plain -t targets all | grep -o '^tests/CMakeFiles/test_txn\.dir/[^:]*\.o')
step "plain-build" ninja -C build/plain -j "$jobs" "${plain_objects[@]}"

for preset in release asan tsan; do
  echo "=== ${preset}"
  # ROWAN_BENCH_CODE_OPT (.ci/run sets -O1) is the release tree's benchmark code level;
  # passed always, so a tree configured once by CI does not keep it for a developer.
  # ROWAN_ASAN_ENGINE_UNITY_BATCH_SIZE (0: one batch per engine folder) is the
  # asan tree's engine batch size; passed always too, so a developer's asan tree keeps batches
  # of 8, where editing one file recompiles eight and not a whole folder.
  extra=()
  [ "$preset" = release ] && extra=(-DROWAN_BENCH_CODE_OPT="${ROWAN_BENCH_CODE_OPT:-}")
  [ "$preset" = asan ] && extra=(-DROWAN_ENGINE_UNITY_BATCH_SIZE="${ROWAN_ASAN_ENGINE_UNITY_BATCH_SIZE:-8}")
  step "${preset}-configure" cmake --preset "$preset" "${extra[@]}" >/dev/null
  if [ "$preset" = release ] && [ "$release_suites" = outside ]; then
    mapfile -t targets < <(release_outside_targets)
    step "${preset}-build" ninja -C build/release -j "$jobs" "${targets[@]}"
    step "${preset}-test" ctest --preset release -j $((jobs * 2)) -L wire
    step "${preset}-test-windows" ctest --preset release -j $((jobs * 2)) -R '^test_cache_windows_'
    continue
  fi
  step "${preset}-build" cmake --build --preset "$preset" -j "$jobs"
  if [ "build/$preset" = "$unit_tree" ]; then
    # Test doubles install through the service seams: no test object redefines an engine
    # symbol of the engine archive.
    python3 scripts/check-test-doubles.py "build/$preset"
  fi
  if [ "$(ctest --test-dir "build/$preset" -N | sed -n 's/^Total Tests: //p')" = 0 ]; then
    echo "no tests in the ${preset} tree"; continue
  fi
  # ThreadSanitizer needs an unrandomised address space on some kernels.
  runner=()
  [ "$preset" = tsan ] && command -v setarch >/dev/null && runner=(setarch "$(uname -m)" -R)
  if [ "$preset" = tsan ]; then
    # Every concurrency case of the release tree must run under ThreadSanitizer too (once is
    # enough: the release tree runs the cache cases again with their caches in windows).
    # Listed into variables first: a listing that fails stops the run (inside a process
    # substitution its failure would pass unnoticed).
    release_cases=$(python3 scripts/list-tests.py "$unit_tree" --match "$concurrency" | sort -u)
    tsan_cases=$(python3 scripts/list-tests.py build/tsan | sort -u)
    missing=$(comm -23 <(echo "$release_cases") <(echo "$tsan_cases"))
    if [ -n "$missing" ]; then
      echo "concurrency cases missing from the ThreadSanitizer tree:"; echo "$missing"; exit 1
    fi
  fi
  cases=$(python3 scripts/list-tests.py "build/$preset" --count)
  echo "test cases in the ${preset} tree: ${cases}"
  # Most test processes wait (timers, servers, other threads) more than they compute: twice
  # as many processes as cores keeps the cores busy; ThreadSanitizer's runs compute.
  test_jobs=$((jobs * 2))
  [ "$preset" = tsan ] && test_jobs=$jobs
  step "${preset}-test" "${runner[@]}" ctest --preset "$preset" -j "$test_jobs"
  if [ "$preset" = tsan ]; then
    # The cache and access tests that run one task package choose its mode from the
    # environment: again with a thread per task, where races between tasks that fibers on
    # a few workers rarely interleave show up.
    step "${preset}-test-threads" env ROWAN_TEST_THREADS=1 "${runner[@]}" ctest --preset "$preset" -j "$jobs" -L 'access|cache'
  fi
done
