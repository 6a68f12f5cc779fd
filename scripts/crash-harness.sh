#!/bin/sh
# Crash harness of the transaction log and recovery. Each round:
# - a kill round: the live run over a stored table (a unique and a duplicate index) of a
#   database file with its log (connections changing it through logged table cursors, with
#   undo logs, commits, rollbacks and checkpoints that keep, renew or rename the log) is killed
#   with SIGKILL after a random delay, sometimes inside a checkpoint or a log renewal; the
#   database is reopened (checkpoint restore), its log replayed and open transactions rolled
#   back; the rows must be exactly those of the acknowledged commits and the table check of
#   the rows and both indexes must pass; then the database goes on (log reopened, one more
#   commit) and a second recovery must keep that commit too;
# - a power-loss round: the same kind of live run with every unsynced write kept, lost or
#   torn through the platform layer's fault seam at a random step, with the same check.
#   scripts/crash-harness.sh [rounds=20] [driver=build/release/tests/rowan_crash_driver]
set -eu
rounds=${1:-20}
driver=${2:-build/release/tests/rowan_crash_driver}
base=${ROWAN_CRASH_SEED_BASE:-$$}
work=$(mktemp -d "${TMPDIR:-/tmp}/rowan-crash.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
acked=0
in_checkpoint=0
in_renewal=0
i=0
while [ "$i" -lt "$rounds" ]; do
  seed=$(( (base * 7919 + i * 104729) % 2147483647 ))
  dir="$work/round$i"
  mkdir -p "$dir"
  "$driver" work "$dir" "$seed" >"$dir/acks" &
  pid=$!
  # 5 ms to 1.2 s: from the first records to a few hundred commits and checkpoints.
  delay=$(awk -v s="$seed" 'BEGIN { srand(s); printf "%.3f", 0.005 + rand() * 1.195 }')
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  n=$(grep -c '^A ' "$dir/acks" || true)
  acked=$((acked + n))
  # The last checkpoint line: "K <mode>" without its "E" means the kill came inside it.
  last=$(grep -E '^[KE] ' "$dir/acks" | tail -n 1 || true)
  case "$last" in
    "K 0"*) in_checkpoint=$((in_checkpoint + 1)) ;;
    "K 1"*|"K 2"*) in_renewal=$((in_renewal + 1)) ;;
  esac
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
echo "crash harness: $rounds kill rounds ($acked acknowledged commits; $in_checkpoint killed inside a checkpoint, $in_renewal inside a checkpoint renewing or renaming the log) and $rounds power-loss rounds, $failed failed"
[ "$failed" -eq 0 ]
