#!/bin/sh
# Database-level crash rounds (tests/crash/db_crash_driver.cpp, through the SQL runner: the
# database made, started with recovery and closed as the server does it). Each round runs
# the live workload twice on a new database (four connections inserting, updating and
# deleting rows of their own keys, commits, rollbacks, transactions left open, checkpoints
# between, some with transactions open):
# - a kill round: the run is killed with SIGKILL after a random delay (sometimes inside a
#   checkpoint);
# - a power-loss round: the run tracks every unsynced write through the platform layer's
#   fault seam and loses power after a number of steps the seed chooses; each unsynced
#   write is kept, lost or torn.
# After each, the database is started again (its recovery): every connection's rows must be
# those of its last acknowledged commit (or of the one commit it asked for after it), the
# table check must pass, and a second start must find the same rows.
#   scripts/db-crash.sh [rounds=20] [driver=build/release/tests/rowan_db_crash_driver]
# Prints one line of figures at the end; exit status 1 when a round failed.
set -eu
rounds=${1:-20}
driver=${2:-build/release/tests/rowan_db_crash_driver}
base=${ROWAN_CRASH_SEED_BASE:-$$}
. "$(dirname "$0")/crash-scratch.sh"
crash_scratch_setup rowan-db-crash
failed=0
acked=0
in_checkpoint=0
power_rounds=0
fail() {
  echo "round $i (seed $seed): $1 FAILED"
  [ -f "$2" ] && head -n 40 "$2"
  failed=$((failed + 1))
  if [ "${ROWAN_CRASH_KEEP_FAILED:-0}" = 1 ]; then cp -r "$dir" "${work}-failed-$i" 2>/dev/null || true; fi
}
i=0
while [ "$i" -lt "$rounds" ]; do
  seed=$(( (base * 7919 + i * 104729) % 2147483647 ))
  dir="$work/round$i"
  mkdir -p "$dir/kill" "$dir/power"
  export TMPDIR="$dir"
  # 20 ms to 1.5 s: from the table's creation to a few hundred commits and checkpoints.
  crash_run_and_kill "$dir/kill" "$seed" 0.02 1.48
  if [ "$status" != 137 ] && [ "$status" != 0 ]; then
    fail "the live run before the kill (exit $status)" "$dir/kill/work.err"
  fi
  n=$(grep -c '^A ' "$dir/kill/acks" || true)
  acked=$((acked + n))
  last=$(grep -E '^[KE]$' "$dir/kill/acks" | tail -n 1 || true)
  [ "$last" = K ] && in_checkpoint=$((in_checkpoint + 1))
  if ! "$driver" check "$dir/kill" "$dir/kill/acks" >"$dir/kill/check.out" 2>&1; then
    fail "the start after the kill" "$dir/kill/check.out"
  fi
  if ! "$driver" power "$dir/power" "$seed" >"$dir/power/acks" 2>"$dir/power/work.err"; then
    fail "the run before the power loss" "$dir/power/work.err"
  elif grep -q '^X$' "$dir/power/acks"; then
    power_rounds=$((power_rounds + 1))
    n=$(grep -c '^A ' "$dir/power/acks" || true)
    acked=$((acked + n))
    if ! "$driver" check "$dir/power" "$dir/power/acks" >"$dir/power/check.out" 2>&1; then
      fail "the start after the power loss" "$dir/power/check.out"
    fi
  fi
  rm -rf "$dir"
  i=$((i + 1))
done
echo "db-crash: $rounds rounds, $failed failed; $acked acknowledged commits; $in_checkpoint kills inside a checkpoint; $power_rounds power losses"
[ "$failed" = 0 ]
