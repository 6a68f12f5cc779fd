#!/usr/bin/env bash
# Where a transaction of the OLTP mix goes, per transaction, on one server (bench/README.md,
# "Per-transaction profile"): processor time, context switches and system calls by kind, and
# for Rowan the time of each step between a request's arrival and its answer.
#
#   scripts/bench-commit-profile.sh
#
# Settings (environment): PROFILE_SERVER (rowan or pg, default rowan), PROFILE_CLIENTS (1),
# PROFILE_SECONDS (the counted window, 8 s), PROFILE_STEPS (1: also Rowan's step times at one
# connection, from a 3 s recording of its system calls; 0: counters only), BENCH_CPUS (as
# scripts/bench-oltp.sh).
#
# It runs scripts/bench-oltp.sh for that server alone, waits for the load and the warm-up,
# then counts over the window with perf (root, or perf_event_paranoid <= 1, and the syscall
# trace points). The mix answers each transaction with one send (checked on both servers:
# every transaction is one request and one answer), so sends count transactions. Processor
# time is every thread of the server (Rowan) or every process of the instance (PostgreSQL:
# postmaster, backends, WAL writer, checkpointer). Figures taken while other work shares the
# processors or the disk are not comparable: note the load (`uptime`) beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

server=${PROFILE_SERVER:-rowan}
clients=${PROFILE_CLIENTS:-1}
window=${PROFILE_SECONDS:-8}
steps=${PROFILE_STEPS:-1}
[[ $server == rowan || $server == pg ]] || { echo "bench-commit-profile: PROFILE_SERVER is rowan or pg" >&2; exit 2; }
command -v perf >/dev/null || { echo "bench-commit-profile: perf is needed (linux-perf)" >&2; exit 2; }

out=$(mktemp -d "${TMPDIR:-/tmp}/rowan-commit-profile.XXXXXX")
bench_pid=
cleanup() {
  set +e
  if [[ -n $bench_pid ]]; then wait "$bench_pid" 2>/dev/null; fi
  rm -rf "$out"
}
trap cleanup EXIT

# The run lasts past the window and the step recording; its own figure is printed too.
BENCH_SERVERS=$server BENCH_CLIENTS=$clients BENCH_RUNS=1 BENCH_WARMUP=3 BENCH_SECONDS=$((window + 8)) \
  scripts/bench-oltp.sh >"$out/bench.txt" 2>&1 &
bench_pid=$!
for _ in $(seq 1 600); do
  grep -q "loaded" "$out/bench.txt" 2>/dev/null && break
  kill -0 "$bench_pid" 2>/dev/null || break
  sleep 0.2
done
grep -q "loaded" "$out/bench.txt" || { cat "$out/bench.txt" >&2; exit 1; }
sleep 4  # past the warm-up

# The server's processes: Rowan's is named after the benchmark script's process id.
if [[ $server == rowan ]]; then
  pids=$(pgrep -f "rowan-server -n bench_oltp_$bench_pid " | paste -sd, -)
else
  data=$(sed -n 's/^PostgreSQL 15 on .* (\(.*\))$/\1/p' "$out/bench.txt")
  postmaster=$(head -n 1 "$data/postmaster.pid")
  pids=$( (echo "$postmaster"; pgrep -P "$postmaster") | paste -sd, -)
fi
[[ -n $pids ]] || { echo "bench-commit-profile: the server's processes were not found" >&2; exit 1; }

events=task-clock,context-switches,raw_syscalls:sys_enter
for call in sendto recvfrom pwrite64 fdatasync fsync futex epoll_wait; do events+=",syscalls:sys_enter_$call"; done
perf stat -x, -e "$events" -p "$pids" -- sleep "$window" 2>"$out/stat.csv" >/dev/null
if [[ $server == rowan && $steps == 1 && $clients == 1 ]]; then
  perf record -q -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -p "$pids" -o "$out/steps.data" -- sleep 3 \
    >/dev/null 2>&1
  perf script -i "$out/steps.data" -F tid,time,event,trace >"$out/steps.txt" 2>/dev/null
fi
wait "$bench_pid" || true
bench_pid=

echo "$server, $clients connection(s); load: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -E "^(PostgreSQL|Rowan) +connections" "$out/bench.txt" || true
python3 - "$out/stat.csv" "$window" "$out/steps.txt" <<'PY'
import os, re, statistics, sys

counts = {}
for line in open(sys.argv[1]):
    f = line.strip().split(',')
    if len(f) > 2 and f[0] not in ('', '<not counted>', '<not supported>'):
        counts[f[2]] = float(f[0])
tx = counts.get('syscalls:sys_enter_sendto', 0)
window = float(sys.argv[2])
if tx == 0:
    sys.exit('bench-commit-profile: no answer was sent in the window')
print('window %.0f s: %d transactions (%.0f per second)' % (window, tx, tx / window))
print('per transaction: processor %.1f us, context switches %.2f, system calls %.2f'
      % (counts.get('task-clock', 0) * 1000 / tx, counts.get('context-switches', 0) / tx,
         counts.get('raw_syscalls:sys_enter', 0) / tx))
print('  ' + ', '.join('%s %.3f' % (k.split('_enter_')[1], v / tx)
                       for k, v in counts.items() if '_enter_' in k))

# Rowan's steps, from its system calls (x86-64 numbers): a request arrives with a read
# (recvfrom), the statement ends where the first log write of its commit starts (pwrite64),
# the commit's data sync (fdatasync) follows, and the answer is a send (sendto).
path = sys.argv[3]
if not os.path.exists(path):
    sys.exit(0)
names = {44: 'sendto', 45: 'recvfrom', 18: 'pwrite64', 75: 'fdatasync'}
entered = {}
txs, cur = [], None
for line in open(path):
    m = re.match(r'\s*(\d+)\s+([\d.]+):\s+raw_syscalls:sys_(enter|exit):\s+NR (\d+)(.*)', line)
    if not m:
        continue
    tid, t, kind, nr, rest = int(m.group(1)), float(m.group(2)), m.group(3), int(m.group(4)), m.group(5)
    name = names.get(nr)
    if kind == 'enter':
        entered[tid] = name
        if cur is None or name is None:
            continue
        if name == 'pwrite64':
            cur.setdefault('write', t)
        elif name == 'fdatasync':
            cur['sync'] = t
        elif name == 'sendto':
            cur['send'] = t
            txs.append(cur)
            cur = None
    else:
        name = entered.pop(tid, None)
        if name == 'recvfrom' and int(rest.split('=')[1]) > 0:
            cur = {'read': t}
        elif name == 'fdatasync' and cur is not None:
            cur['synced'] = t
changing = [x for x in txs if 'write' in x and 'synced' in x]
other = [x for x in txs if 'sync' not in x]
def med(values):
    return '%.0f' % (statistics.median(values) * 1e6) if values else '-'
print('steps (medians, us) of %d transactions: changing ones (%d): read -> log write %s, write -> sync %s, '
      'sync %s, synced -> answer %s, read -> answer %s; the others (%d): read -> answer %s; '
      'answer -> next read %s'
      % (len(txs), len(changing), med([x['write'] - x['read'] for x in changing]),
         med([x['sync'] - x['write'] for x in changing]), med([x['synced'] - x['sync'] for x in changing]),
         med([x['send'] - x['synced'] for x in changing]), med([x['send'] - x['read'] for x in changing]),
         len(other), med([x['send'] - x['read'] for x in other]),
         med([txs[i + 1]['read'] - txs[i]['send'] for i in range(len(txs) - 1)])))
PY
