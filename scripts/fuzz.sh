#!/usr/bin/env bash
# Coverage-guided fuzzing of every decoder target in tests/fuzz: builds the targets with clang
# and libFuzzer, the whole engine under AddressSanitizer and UndefinedBehaviorSanitizer, into
# build/fuzz, then fuzzes each target for SECONDS (default 60), ROWAN_FUZZ_JOBS (default 3)
# targets at a time. Fails when any target reports a crash, a leak, a sanitizer finding or a
# broken round trip; the input that caused it is kept in build/fuzz/findings/<target>/ (add it
# to tests/fuzz/corpus/<target>/ with the fix). Prints the executions per target.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
jobs=${ROWAN_FUZZ_JOBS:-3}
build=$root/build/fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DROWAN_SANITIZE=address,undefined -DROWAN_FUZZ=ON -DROWAN_BUILD_BENCH=OFF -DROWAN_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build "$build" -j4 --target fuzz_targets

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for d in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# The settings-file target writes its files here; a crashed run cannot remove its own.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rowan-fuzz-XXXXXX")
[ -d /dev/shm ] && [ -w /dev/shm ] && { rmdir "$scratch"; scratch=$(mktemp -d /dev/shm/rowan-fuzz-XXXXXX); }
trap 'rm -rf "$scratch"' EXIT
export ROWAN_FUZZ_TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local t=$1
  local work=$build/corpus/$t findings=$build/findings/$t log=$build/logs/$t.log
  mkdir -p "$work" "$findings" "$build/logs"
  # New inputs go to the work corpus (the first directory); the seeds stay as they are.
  local status=0
  "$build/tests/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$t.status"
}

mkdir -p "$build/logs"
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.status"
  while (($(jobs -rp | wc -l) >= jobs)); do sleep 1; done
  echo "fuzzing $t for ${seconds}s"
  run_target "$t" &
done
wait

# Each run leaves its exit status in a file: a job already reaped by `jobs` cannot be waited for.
failed=0
for t in "${targets[@]}"; do
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo 255)
  log=$build/logs/$t.log
  runs=$(grep -m1 'stat::number_of_executed_units:' "$log" | awk '{print $2}')
  if ((status != 0)); then
    failed=1
    echo "FAILED  $t (exit $status; see $log and $build/findings/$t/)"
    grep -E 'ERROR: |fuzz check failed|runtime error|SUMMARY' "$log" | head -5 | sed 's/^/    /'
  else
    printf 'ok      %-20s %12s executions\n' "$t" "${runs:-?}"
  fi
done
exit $failed
