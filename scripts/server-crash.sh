#!/usr/bin/env bash
# Kills rowan-server with SIGKILL under client load, starts it again and checks that no
# acknowledged commit was lost and none is present in part.
#
#   scripts/server-crash.sh [rounds=5]
#
# One database for every round. Each round: start the server (recovery after the first),
# make the round's own table and index (definitions after the open's checkpoint), run 8
# client connections (rowan-crash-client load: the project's client library) doing
# transactions that insert a row into the shared table and the round's, and update their
# thread's count, each recorded as acknowledged only once the COMMIT's answer has arrived;
# SIGKILL the server after a random 0.3 to 3 s; start it again and check over TDS
# (rowan-crash-client check) that every acknowledged commit is present, no transaction is
# present in part, the indexes agree with the tables, and the server's VALIDATE TABLE and
# VALIDATE INDEX pass on every table and index. ROWAN_CRASH_SEED fixes the delays;
# ROWAN_CRASH_KEEP=1 keeps the folder; ROWAN_NO_BUILD=1 never builds (CTest).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
rounds="${1:-5}"
build="${ROWAN_BUILD_DIR:-$root/build/release}"
server="$build/src/rowan-server"
client="$build/tests/rowan-crash-client"
if [ ! -x "$server" ] || [ ! -x "$client" ]; then
  if [ "${ROWAN_NO_BUILD:-0}" = 1 ]; then
    echo "server-crash: $server or $client is not built" >&2
    exit 1
  fi
  ninja -C "$build" -j "${ROWAN_BUILD_JOBS:-2}" rowan-server rowan-crash-client >/dev/null
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/rowan-crash.XXXXXX")"
server_pid=""
load_pid=""
cleanup() {
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  if [ "${ROWAN_CRASH_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/ledger" "$work/run"
chmod 700 "$work/run"
RANDOM="${ROWAN_CRASH_SEED:-$$}"
name="crash$$"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
export ROWAN_RUN_DIR="$work/run" TMPDIR="$work/run"
unset ROWAN_ADMIN_USER ROWAN_ADMIN_PASSWORD ROWAN_ADMIN_PASSWORD_FILE

start_server() {
  local log="$work/server.$1.out"
  "$server" -n "$name" -ch 64m -x "tcpip(port=$port;LA=127.0.0.1)" "$work/crash.db" -cr >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 1500); do
    if grep -qs "ready for requests" "$log"; then return 0; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.02
  done
  echo "round $1: the server did not start" >&2
  cat "$log" >&2
  return 1
}

start_server setup
"$client" setup --port "$port" --server-name "$name"
for round in $(seq 1 "$rounds"); do
  "$client" load --port "$port" --server-name "$name" --ledger "$work/ledger" --round "$round" \
    >"$work/load.$round.out" 2>&1 &
  load_pid=$!
  delay_ms=$((300 + RANDOM % 2700))
  sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  wait "$load_pid" || true
  load_pid=""
  start_server "$round"
  if ! "$client" check --port "$port" --server-name "$name" --ledger "$work/ledger"; then
    echo "round $round (killed after ${delay_ms} ms): check failed; load: $(cat "$work/load.$round.out")" >&2
    tail -20 "$work/server.$round.out" >&2
    ROWAN_CRASH_KEEP=1
    exit 1
  fi
  echo "round $round: killed after ${delay_ms} ms; $(tail -1 "$work/load.$round.out")"
done
kill -TERM "$server_pid"
wait "$server_pid"
server_pid=""
echo "server-crash: $rounds rounds passed"
