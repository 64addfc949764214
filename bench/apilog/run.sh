#!/bin/bash
# The API-call log under load, on the example service's cheap endpoint (GET /api/echo?n=42):
#  1. throughput with the log sampling every request to a fake collector, against the same
#     server without the log, interleaved in rounds (the machine is shared: read the ratio);
#  2. with a collector that accepts and never answers (every post ends by its 3 s time-out, the
#     posts run side by side): resident memory after 10 s and after 60 s of load, and the
#     throughput of that run against the one without the log.
#   bench/apilog/run.sh [build-dir] [rounds]     (needs wrk; prints figures, asserts nothing)
set -euo pipefail
build=${1:-build}; rounds=${2:-3}
server=$build/bench/apilog/apilog_bench_server
fake=$build/tests/fakes/kv_fake
for b in "$server" "$fake"; do [ -x "$b" ] || { echo "no $b: build apilog_bench_server and kv_fake first" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tmp=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT

start_fake() {  # kind -> prints the address
  "$fake" "$1" >"$tmp/$1.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q "listening on" "$tmp/$1.out" 2>/dev/null && break
    sleep 0.1
  done
  awk '/listening on/ {print $3; exit}' "$tmp/$1.out"
}
start_server() {  # name args... -> sets port_<name> and pid_<name>
  local name=$1; shift
  local port; port=$(free_port)
  "$server" "127.0.0.1:$port" "$@" >/dev/null 2>"$tmp/$name.err" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/api/echo?n=1" && break; sleep 0.1; done
  eval "port_$name=$port pid_$name=$pid"
}
rps() { wrk "$@" 2>/dev/null | awk '/Requests\/sec/ {printf "%d", $2}'; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }
med() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

collector=$(start_fake collector)
start_server plain
start_server logged "$collector" 1
echo "== cheap endpoint, wrk -t4 -c128 -d10s, $rounds interleaved rounds (shared machine: compare the ratio)"
declare -a P L
for r in $(seq "$rounds"); do
  p=$(rps -t4 -c128 -d10s "http://127.0.0.1:$port_plain/api/echo?n=42")
  l=$(rps -t4 -c128 -d10s "http://127.0.0.1:$port_logged/api/echo?n=42")
  P+=("$p"); L+=("$l")
  awk -v r="$r" -v p="$p" -v l="$l" 'BEGIN {printf "round %d: without the log %d/s, sampling every request %d/s (%.1f%%)\n", r, p, l, 100 * l / p}'
done
mp=$(med "${P[@]}"); ml=$(med "${L[@]}")
sleep 2
echo "collector: $(tail -1 "$tmp/collector.out")"
awk -v p="$mp" -v l="$ml" 'BEGIN {printf "median: sampling every request keeps %.1f%% of the throughput without the log\n", 100 * l / p}'
kill "$pid_logged" 2>/dev/null || true

silent=$(start_fake silent)
start_server stuck "$silent" 1
echo "== collector that never answers: 60 s of load (wrk -t4 -c128), sampling every request"
wrk -t4 -c128 -d60s "http://127.0.0.1:$port_stuck/api/echo?n=42" >"$tmp/wrk60" 2>&1 &
wpid=$!
sleep 10
r10=$(rss_mb "$pid_stuck"); t10=$(threads "$pid_stuck")
echo "after 10 s: resident ${r10} MB, threads ${t10}"
sleep 49
r60=$(rss_mb "$pid_stuck"); t60=$(threads "$pid_stuck")
echo "after 59 s: resident ${r60} MB, threads ${t60}"
wait $wpid || true
s=$(awk '/Requests\/sec/ {printf "%d", $2}' "$tmp/wrk60")
awk -v a="$r10" -v b="$r60" 'BEGIN {printf "resident growth from 10 s to 59 s: %+.1f MB\n", b - a}'
# The same load on the server without the log, for the "not slowed" figure.
p=$(rps -t4 -c128 -d10s "http://127.0.0.1:$port_plain/api/echo?n=42")
awk -v s="$s" -v p="$p" 'BEGIN {printf "throughput with the silent collector %d/s, without the log %d/s (%.1f%%)\n", s, p, 100 * s / p}'
grep -c "context deadline exceeded" "$tmp/stuck.err" | awk '{print "posts ended by their time-out: " $1}'
