#!/usr/bin/env bash
# Load figures of the HTTP server: throughput with wrk, idle keep-alive connections, blocking handlers.
# Usage: bench/http/run.sh [build-dir]   (prints figures; asserts nothing)
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
bin=$build/bench/http/http_bench_server
port=${PORT:-18480}
ulimit -n "$(ulimit -Hn)" || true

rss() { awk '/VmRSS/ {print $2 " kB"}' /proc/"$1"/status; }
threads() { awk '/Threads/ {print $2}' /proc/"$1"/status; }

"$bin" serve "$port" >/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 0.5
echo "resident before: $(rss $pid), threads $(threads $pid)"
wrk -t8 -c256 -d10s --latency "http://127.0.0.1:$port/tiny?name=x" | grep -E "Requests/sec|Latency|99%"
echo "resident after load: $(rss $pid), threads $(threads $pid)"

"$bin" idle "$port" 10000 &
idle=$!
sleep 6
echo "10000 idle keep-alive connections: resident $(rss $pid), threads $(threads $pid)"
wait $idle || true

"$bin" blocking
