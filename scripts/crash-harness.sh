#!/bin/sh
# Crash harness of the storage engine (tests/crash/crash_driver.cpp). Each round runs the
# live workload twice over a database opened through db_storage_open (wide rows with a
# unique and a duplicate index, long values and rows that grow, undo logs in the database
# file, checkpoints that keep, renew or rename the log, some with transactions open; the
# seed chooses a log mirror, the checkpoint journal and a cache small enough that misses
# write victims and the write-ahead writer runs). Every other round is contended: the
# connections run in tasks of their own over one range of keys, locking keys and rows
# through the lock manager, so that they wait for each other and deadlock
# (ROWAN_CRASH_CONTEND=1 or 0 makes every round contended or none):
# - a kill round: the run is killed with SIGKILL after a random delay (sometimes inside a
#   checkpoint, a log renewal or a rename);
# - a power-loss round: the run tracks every unsynced write and loses power between two
#   steps or inside one (a data sync fails, stopping the database between the writes and
#   their sync); each unsynced write is kept, lost or torn.
# After each, db_storage_open and db_storage_recover bring the database back; its rows must
# be those of the acknowledged commits (or of the one commit asked for after them) with the
# table check clean, and a commit after the recovery must survive a second kill.
# A live run that stands still (no step, commit or checkpoint for ROWAN_CRASH_STALL_S
# seconds, 60 by default) fails its round naming what each task was doing; a slow run on a
# loaded machine that still moves is never cut short. A kill run that ended by itself with
# a failure before its kill fails the round too.
# Every scratch database lives under one temporary directory, removed when the script ends,
# however it ends (ROWAN_CRASH_KEEP_FAILED=1 keeps a copy of each failed round beside it).
#   scripts/crash-harness.sh [rounds=20] [driver=build/release/tests/rowan_crash_driver]
set -eu
rounds=${1:-20}
driver=${2:-build/release/tests/rowan_crash_driver}
base=${ROWAN_CRASH_SEED_BASE:-$$}
# A memory file system when there is one: the kill rounds need no disk (a killed process
# leaves its writes to the kernel either way) and the power-loss rounds simulate the disk
# through the platform layer's fault seam, so real syncs would only cost time.
. "$(dirname "$0")/crash-scratch.sh"
crash_scratch_setup rowan-crash
failed=0
acked=0
in_checkpoint=0
in_renewal=0
in_rename=0
power_inside=0
power_between=0
miss_writes=0
ahead_writes=0
rolled_back=0
long_rows=0
mirror_rounds=0
journal_rounds=0
small_cache_rounds=0
contended_rounds=0
chosen_contend=${ROWAN_CRASH_CONTEND:-}
lock_waits=0
refused=0
fail() {
  echo "round $i (seed $seed): $1 FAILED"
  [ -f "$2" ] && cat "$2"
  failed=$((failed + 1))
  if [ "${ROWAN_CRASH_KEEP_FAILED:-0}" = 1 ]; then cp -r "$dir" "${work}-failed-$i" 2>/dev/null || true; fi
}
i=0
while [ "$i" -lt "$rounds" ]; do
  seed=$(( (base * 7919 + i * 104729) % 2147483647 ))
  dir="$work/round$i"
  mkdir -p "$dir/kill" "$dir/power"
  export TMPDIR="$dir"
  # Both runs of a round and their checks see the same shape.
  contend=${chosen_contend:-$((i % 2))}
  export ROWAN_CRASH_CONTEND="$contend"
  [ "$contend" = 1 ] && contended_rounds=$((contended_rounds + 1))
  # 5 ms to 1.5 s: from the first records to a few hundred commits and checkpoints.
  crash_run_and_kill "$dir/kill" "$seed" 0.005 1.495
  # Killed (137), or ended by itself at its time limit (0); anything else is a run that
  # failed or stopped before the kill (a check of the live run, a stop, a stall).
  if [ "$status" != 137 ] && [ "$status" != 0 ]; then
    { grep -A8 'Failure' "$dir/kill/acks" | head -n 40; tail -n 40 "$dir/kill/work.err"; } >"$dir/kill/ended.txt" 2>/dev/null || true
    fail "the live run before the kill (exit $status)" "$dir/kill/ended.txt"
  fi
  n=$(grep -c '^A ' "$dir/kill/acks" || true)
  acked=$((acked + n))
  # The last checkpoint line: "K <mode>" without its "E" means the kill came inside it.
  last=$(grep -E '^[KE] ' "$dir/kill/acks" | tail -n 1 || true)
  case "$last" in
    "K 0"*) in_checkpoint=$((in_checkpoint + 1)) ;;
    "K 1"*) in_renewal=$((in_renewal + 1)) ;;
    "K 2"*) in_rename=$((in_rename + 1)) ;;
  esac
  # A check of the live run itself (the order of a checkpoint's file operations) failed.
  if [ "$status" = 137 ] || [ "$status" = 0 ] && grep -q 'Failure' "$dir/kill/acks"; then
    grep -A8 'Failure' "$dir/kill/acks" | head -n 40 >"$dir/kill/failure.txt"
    fail "the live run before the kill" "$dir/kill/failure.txt"
  fi
  if ! "$driver" check "$dir/kill" "$dir/kill/acks" "$seed" >"$dir/kill/check.out" 2>&1; then
    fail "recovery after the kill" "$dir/kill/check.out"
  fi
  if ! "$driver" power "$dir/power" "$seed" >"$dir/power/acks" 2>"$dir/power/work.err"; then
    fail "the run before the power loss" "$dir/power/work.err"
    grep -A8 'Failure' "$dir/power/acks" | head -n 40
  else
    n=$(grep -c '^A ' "$dir/power/acks" || true)
    acked=$((acked + n))
    if grep -q 'power-loss inside-step' "$dir/power/work.err"; then
      power_inside=$((power_inside + 1))
    else
      power_between=$((power_between + 1))
    fi
    set -- $(sed -n 's/.*; \([0-9]*\) pages written by misses, \([0-9]*\) by the write-ahead writer; \([0-9]*\) lock waits, \([0-9]*\) statements refused.*/\1 \2 \3 \4/p' "$dir/power/work.err") 0 0 0 0
    miss_writes=$((miss_writes + $1))
    ahead_writes=$((ahead_writes + $2))
    lock_waits=$((lock_waits + $3))
    refused=$((refused + $4))
    if ! "$driver" check "$dir/power" "$dir/power/acks" "$seed" >"$dir/power/check.out" 2>&1; then
      fail "recovery after the power loss" "$dir/power/check.out"
    fi
  fi
  # The recovered database as the check saw it: "figures check acked A rows R long L
  # rolled-back B mirror M journal J budget C".
  for out in "$dir/kill/check.out" "$dir/power/check.out"; do
    set -- $(grep '^figures check' "$out" 2>/dev/null | tail -n 1) x x x x x x x x x x x x x x x x
    if [ "$2" = check ]; then
      long_rows=$((long_rows + $8))
      rolled_back=$((rolled_back + ${10}))
    fi
  done
  set -- $(grep '^figures check' "$dir/kill/check.out" "$dir/power/check.out" 2>/dev/null | tail -n 1 | cut -d: -f2-) x x x x x x x x x x x x x x x x
  if [ "$2" = check ]; then
    [ "${12}" = 1 ] && mirror_rounds=$((mirror_rounds + 1))
    [ "${14}" = 1 ] && journal_rounds=$((journal_rounds + 1))
    [ "${16}" -lt 512 ] 2>/dev/null && small_cache_rounds=$((small_cache_rounds + 1))
  fi
  rm -rf "$dir"
  i=$((i + 1))
done
echo "crash harness: $contended_rounds of $rounds rounds contended ($lock_waits lock waits and $refused statements refused by the lock manager in the power-loss runs); $rounds kill rounds ($in_checkpoint killed inside a checkpoint keeping the log, $in_renewal inside a log renewal, $in_rename inside a rename) and $rounds power-loss rounds ($power_inside inside a step, $power_between between steps); $acked acknowledged commits; $mirror_rounds rounds with a log mirror, $journal_rounds with the checkpoint journal, $small_cache_rounds with a small cache ($miss_writes pages written by misses and $ahead_writes by the write-ahead writer in the power-loss runs); $long_rows long values and $rolled_back open transactions rolled back in the recovered databases; $failed failed"
[ "$failed" -eq 0 ]
