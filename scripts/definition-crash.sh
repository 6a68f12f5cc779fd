#!/usr/bin/env bash
# A campaign of definition statements and data changes killed with SIGKILL, each run a
# fresh database and seed of tests/wire/definition_crash_wire.cpp: the fixed cases (CREATE
# TABLE with and without a commit before the kill, inside BEGIN TRANSACTION, CREATE INDEX
# on a filled table, TRUNCATE committed and left open), then rounds of a random workload
# (CREATE TABLE, CREATE INDEX, DROP TABLE, multi-row INSERT, UPDATE, DELETE, TRUNCATE,
# COMMIT) each ended by a SIGKILL at a random moment. After every restart each table holds
# exactly an acknowledged state (definitions and TRUNCATE recovered from their statement
# records), every index it names exists, and VALIDATE TABLE and VALIDATE INDEX pass.
#
#   scripts/definition-crash.sh [runs=5] [rounds=10]
#
# ROWAN_DEFINITION_CRASH_SEED fixes the first run's seed (the next runs take the following
# numbers); ROWAN_NO_BUILD=1 never builds. Prints one line per run and a summary; exits 1
# when a run failed (its output is kept in the folder named).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-5}"
rounds="${2:-10}"
build="${ROWAN_BUILD_DIR:-$root/build/release}"
server="$build/src/rowan-server"
driver="$build/tests/rowan-definition-crash-wire"
if [ ! -x "$server" ] || [ ! -x "$driver" ]; then
  if [ "${ROWAN_NO_BUILD:-0}" = 1 ]; then
    echo "definition-crash: $server or $driver is not built" >&2
    exit 1
  fi
  ninja -C "$build" -j "${ROWAN_BUILD_JOBS:-2}" rowan-server rowan-definition-crash-wire >/dev/null
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/rowan-defcrash.XXXXXX")"
seed="${ROWAN_DEFINITION_CRASH_SEED:-$$}"
failed=0
killed=0
for ((run = 1; run <= runs; run++)); do
  out="$work/run.$run.out"
  if "$driver" --server "$server" --rounds "$rounds" --seed "$seed" >"$out" 2>&1; then
    status=passed
  else
    status=failed
    failed=$((failed + 1))
  fi
  n="$(grep -c '^round .*: killed after' "$out" || true)"
  killed=$((killed + n))
  echo "run $run (seed $seed): $status, $n rounds killed"
  seed=$((seed + 1))
done
echo "definition crash: $runs runs, $killed rounds killed and recovered, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "outputs kept in $work" >&2
  exit 1
fi
rm -rf "$work"
