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
