#!/usr/bin/env bash
# The OLTP benchmark: the same small transaction mix against PostgreSQL 15 and Rowan, in one
# run, under one CPU set (bench/README.md).
#
#   scripts/bench-oltp.sh
#
# Settings (environment): BENCH_CPUS (the CPU set of both servers and the driver, taskset
# list, default 0-3), BENCH_CLIENTS (1,8,64), BENCH_RUNS (3), BENCH_WARMUP (5 s),
# BENCH_SECONDS (20 s), BENCH_ROWS (100000), BENCH_SERVERS (pg,rowan), BENCH_KEEP=1 keeps
# the temporary folder (data and logs) for a look afterwards. BENCH_ROWAN_SERVER names another
# rowan-server binary (paired runs of two builds). BENCH_ROWAN_UNPREPARED=1 runs
# Rowan's mix as texts with the values written in (a stop-gap figure, not the same test).
#
# Both servers listen on 127.0.0.1 only, each on a data folder of its own inside one
# temporary folder, with commits durable before they are answered: PostgreSQL with its
# defaults (fsync on, synchronous_commit on), Rowan with its defaults (delayed_commits off).
# The passwords of both are random, made here, kept in files only this user may read, and
# never printed nor put on a command line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cpus=${BENCH_CPUS:-0-3}
clients=${BENCH_CLIENTS:-1,8,64}
runs=${BENCH_RUNS:-3}
warmup=${BENCH_WARMUP:-5}
seconds=${BENCH_SECONDS:-20}
rows=${BENCH_ROWS:-100000}
servers=${BENCH_SERVERS:-pg,rowan}
pg_bin=/usr/lib/postgresql/15/bin
# Both servers get the same page cache: PostgreSQL's shared buffers, Rowan's initial cache
# size (its cache does not grow on its own yet, and the default initial size is 2 MB for a
# new database file: the 100,000 accounts would be read from the file at every access).
cache=256MB
# Rowan serves at most -gn requests at once (20 by default); PostgreSQL runs one backend per
# connection up to max_connections. Both get 100, so that 64 connections all run.
build=$root/build/release

# ---- What the benchmark needs -----------------------------------------------------------------
if [[ ! -x $pg_bin/initdb || ! -f /usr/include/postgresql/libpq-fe.h ]]; then
  echo "bench-oltp: PostgreSQL 15 and libpq are needed: sudo apt-get install postgresql-15 libpq-dev" >&2
  exit 2
fi
command -v taskset >/dev/null || { echo "bench-oltp: taskset is needed (util-linux)" >&2; exit 2; }
if [[ ! -x $build/src/rowan-server || ! -x $build/bench/bench_oltp_driver ]]; then
  [[ -f $build/build.ninja ]] || cmake --preset release >/dev/null
  nice -n 5 ninja -C "$build" -j2 rowan-server bench_oltp_driver
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

umask 077
tmp=$(mktemp -d "${TMPDIR:-/tmp}/rowan-bench-oltp.XXXXXX")
rowan_data=$tmp/rowan
mkdir -p "$rowan_data" "$tmp/run"
pg_started=0
pg_port=0
rowan_port=0
as_pg=()
rowan_pid=
cleanup() {
  set +e
  if [[ -n $rowan_pid ]]; then
    # A server that does not stop within 30 s of SIGTERM (a hang) is killed.
    kill -TERM "$rowan_pid" 2>/dev/null
    for _ in $(seq 1 300); do kill -0 "$rowan_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$rowan_pid" 2>/dev/null; then
      echo "bench-oltp: Rowan did not stop on SIGTERM within 30 s; killed" >&2
      kill -KILL "$rowan_pid" 2>/dev/null
    fi
    wait "$rowan_pid" 2>/dev/null
  fi
  if ((pg_started)); then "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w stop >/dev/null 2>&1; fi
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then echo "bench-oltp: kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Random passwords, in files of this user only.
head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$tmp/pg.pw"
head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$tmp/rowan.pw"

# ---- PostgreSQL 15 ---------------------------------------------------------------------------
if [[ $servers == *pg* ]]; then
  # PostgreSQL refuses to run as root: then it runs as the postgres user, in a folder of its own
  # (the temporary folder is opened to others for traversal only).
  as_pg=()
  pg_home=$tmp/pg-home
  mkdir -p "$pg_home"
  if [[ $(id -u) -eq 0 ]]; then
    id postgres >/dev/null 2>&1 || { echo "bench-oltp: running as root needs the postgres user" >&2; exit 2; }
    chmod 711 "$tmp"
    chown postgres: "$pg_home"
    as_pg=(runuser -u postgres --)
  fi
  pg_data=$pg_home/data
  cp "$tmp/pg.pw" "$pg_home/pw"
  [[ ${#as_pg[@]} -eq 0 ]] || chown postgres: "$pg_home/pw"
  pg_port=$(free_port)
  "${as_pg[@]}" "$pg_bin/initdb" -D "$pg_data" -U bench --pwfile="$pg_home/pw" --auth=scram-sha-256 -E UTF8 \
    --locale=C >"$tmp/pg-initdb.log" 2>&1 || { cat "$tmp/pg-initdb.log" >&2; exit 1; }
  rm -f "$pg_home/pw"
  # The durability settings are PostgreSQL's defaults, named here so that they show.
  "${as_pg[@]}" taskset -c "$cpus" "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_home/pg.log" -w -o \
    "-c listen_addresses=127.0.0.1 -c port=$pg_port -c unix_socket_directories=$pg_data -c fsync=on \
     -c synchronous_commit=on -c full_page_writes=on -c max_connections=100 -c shared_buffers=$cache" \
    start >/dev/null || { cat "$pg_home/pg.log" >&2; exit 1; }
  pg_started=1
  printf '127.0.0.1:%s:*:bench:%s\n' "$pg_port" "$(cat "$tmp/pg.pw")" >"$tmp/pgpass"
  export PGPASSFILE=$tmp/pgpass
  "$pg_bin/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U bench -d postgres -c "CREATE DATABASE bench" >/dev/null
fi

# ---- Rowan -------------------------------------------------------------------------------------
if [[ $servers == *rowan* ]]; then
  # The server makes the absent database file at its first start, with the administrator's
  # password read from the file (ROWAN_ADMIN_PASSWORD_FILE).
  rowan_port=$(free_port)
  export ROWAN_ADMIN_PASSWORD_FILE=$tmp/rowan.pw
  ROWAN_RUN_DIR=$tmp/run taskset -c "$cpus" "${BENCH_ROWAN_SERVER:-$build/src/rowan-server}" -n "bench_oltp_$$" -c "${cache%B}" -ch 512m -gn 100 \
    -x "tcpip(port=$rowan_port;LA=127.0.0.1;NameCheck=off)" "$rowan_data/bench.db" -n bench -cr >"$tmp/rowan.log" 2>&1 &
  rowan_pid=$!
  for _ in $(seq 1 300); do
    grep -q "ready for requests" "$tmp/rowan.log" && break
    kill -0 "$rowan_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "ready for requests" "$tmp/rowan.log"; then
    echo "bench-oltp: Rowan did not start:" >&2
    cat "$tmp/rowan.log" >&2
    exit 1
  fi
fi

echo "CPU set: $cpus; connections: $clients; runs: $runs; warm-up ${warmup} s; measured ${seconds} s; rows: $rows"
[[ $servers != *pg* ]] || echo "PostgreSQL 15 on 127.0.0.1:$pg_port ($pg_data)"
[[ $servers != *rowan* ]] || echo "Rowan on 127.0.0.1:$rowan_port ($rowan_data/bench.db)"

# ---- The driver --------------------------------------------------------------------------------
status=0
taskset -c "$cpus" "$build/bench/bench_oltp_driver" \
  --pg "host=127.0.0.1 port=$pg_port dbname=bench user=bench options='-c client_min_messages=warning'" \
  --rowan-host 127.0.0.1 --rowan-port "$rowan_port" --rowan-db bench \
  --rows "$rows" --clients "$clients" --runs "$runs" --warmup "$warmup" --seconds "$seconds" \
  --servers "$servers" ${BENCH_ROWAN_UNPREPARED:+--rowan-unprepared} || status=$?

if [[ -n $rowan_pid ]] && ! kill -0 "$rowan_pid" 2>/dev/null; then
  echo "bench-oltp: the Rowan server ended during the benchmark; its output:" >&2
  tail -n 40 "$tmp/rowan.log" >&2
  rowan_pid=
  status=1
fi
exit "$status"
