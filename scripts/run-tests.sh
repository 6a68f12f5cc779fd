#!/usr/bin/env bash
# Checks that the folders depend downward (scripts/check-layers.py), then builds and runs
# every unit test: the release build (and the check that no test object redefines an
# engine symbol, scripts/check-test-doubles.py), then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Folders depend downward: the check of the include graph, and the check's own tests.
python3 scripts/check_layers_test.py
python3 scripts/check-layers.py
jobs=$(nproc)
for preset in release asan tsan; do
  echo "=== ${preset}"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = release ]; then
    # Test doubles install through the service seams: no test object redefines an engine
    # symbol of the release archive.
    python3 scripts/check-test-doubles.py "build/$preset"
  fi
  if [ "$preset" = tsan ] && ! ctest --test-dir "build/$preset" -N -R 'Stress|Concurrent' | grep -q 'Total Tests: [1-9]'; then
    echo "no ThreadSanitizer tests"; continue
  fi
  # ThreadSanitizer needs an unrandomised address space on some kernels.
  runner=()
  [ "$preset" = tsan ] && command -v setarch >/dev/null && runner=(setarch "$(uname -m)" -R)
  "${runner[@]}" ctest --preset "$preset" -j "$jobs"
done
