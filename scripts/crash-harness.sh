#!/bin/sh
# Crash harness of the transaction log and recovery: each round runs the logged storage
# workload, kills it with SIGKILL after a random delay, recovers its log into a stored table
# of a database file (with a unique and a duplicate index) and checks that the rows are
# exactly those of the acknowledged commits (open transactions rolled back) and that the
# table check of the rows and both indexes passes, then
# reopens the log where its last complete record ends and checks a further commit; and runs
# one power-loss round: a live run over a stored table of a database file with its log and
# checkpoints, every unsynced write kept, lost or torn through the platform layer's fault seam
# at a random step, then checkpoint restore and replay, with the same check.
#   scripts/crash-harness.sh [rounds=20] [driver=build/release/tests/rowan_crash_driver]
set -eu
rounds=${1:-20}
driver=${2:-build/release/tests/rowan_crash_driver}
base=${ROWAN_CRASH_SEED_BASE:-$$}
work=$(mktemp -d "${TMPDIR:-/tmp}/rowan-crash.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
acked=0
i=0
while [ "$i" -lt "$rounds" ]; do
  seed=$(( (base * 7919 + i * 104729) % 2147483647 ))
  dir="$work/round$i"
  mkdir -p "$dir"
  "$driver" work "$dir" "$seed" >"$dir/acks" &
  pid=$!
  # 5 to 400 ms: from the first records to thousands of commits.
  delay=$(awk -v s="$seed" 'BEGIN { srand(s); printf "%.3f", 0.005 + rand() * 0.395 }')
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  n=$(grep -c '^A ' "$dir/acks" || true)
  acked=$((acked + n))
  if ! "$driver" check "$dir" "$dir/acks" >"$dir/check.out" 2>&1; then
    cat "$dir/check.out"
    echo "round $i (seed $seed): recovery after the kill FAILED"
    failed=$((failed + 1))
    cp -r "$dir" "${work}-failed-$i" 2>/dev/null || true
  fi
  if ! "$driver" power "$dir" "$seed" >"$dir/power.out" 2>&1; then
    cat "$dir/power.out"
    echo "round $i (seed $seed): recovery after the power loss FAILED"
    failed=$((failed + 1))
  fi
  rm -rf "$dir"
  i=$((i + 1))
done
echo "crash harness: $rounds kill rounds ($acked acknowledged commits) and $rounds power-loss rounds, $failed failed"
[ "$failed" -eq 0 ]
