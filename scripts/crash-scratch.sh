# Sourced by the crash scripts: makes the run's scratch directory ($work) under a memory file
# system when there is one (ROWAN_CRASH_DIR chooses another), and removes it however the
# script ends, first killing the round's process ($pid) if one is still running.
#   crash_scratch_setup <name prefix>
crash_scratch_setup() {
  local scratch=${ROWAN_CRASH_DIR:-}
  if [ -z "$scratch" ]; then
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; else scratch=${TMPDIR:-/tmp}; fi
  fi
  work=$(mktemp -d "$scratch/$1.XXXXXX")
  pid=
  trap crash_scratch_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

crash_scratch_cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# Runs `$driver work <dir> <seed>` (its acknowledgements to <dir>/acks, its errors to
# <dir>/work.err), kills it with SIGKILL after a delay drawn from the seed between <least>
# and <least> + <span> seconds, and leaves the run's exit status in $status (137: killed).
#   crash_run_and_kill <dir> <seed> <least> <span>
crash_run_and_kill() {
  "$driver" work "$1" "$2" >"$1/acks" 2>"$1/work.err" &
  pid=$!
  local delay
  delay=$(awk -v s="$2" -v a="$3" -v b="$4" 'BEGIN { srand(s); printf "%.3f", a + rand() * b }')
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  pid=
}
