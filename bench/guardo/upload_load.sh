#!/bin/bash
# The hub binary under failing requests that report with their stacks: 120 "GET /api/upload?name=x"
# without a Content-Type (no token needed; each is a reported failure) from 40 clients at once.
# Prints the hub's resident memory and threads before and after, and the answers' statuses and
# latencies (largest and mean).
#   bench/guardo/upload_load.sh [build-dir]    (needs KORVANE_TEST_DSN or starts a throwaway
#   MariaDB; prints figures, asserts nothing)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=$build/korvane/korvane
[ -x "$hub" ] || { echo "no $hub: build target korvane first" >&2; exit 1; }
tmp=$(mktemp -d)
hub_pid=
own_db=
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null || true
  [ -n "${sql_db:-}" ] && sql -e "DROP DATABASE IF EXISTS $sql_db" 2>/dev/null || true
  [ -n "$own_db" ] && "$root/scripts/mariadb" stop "$tmp/db" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

dsn=${KORVANE_TEST_DSN:-}
if [ -z "$dsn" ]; then
  dsn=$("$root/scripts/mariadb" start "$tmp/db")
  own_db=1
fi
# root@tcp(HOST:PORT)/
db_host=$(sed -E 's/.*\(([^:]+):.*/\1/' <<<"$dsn")
db_port=$(sed -E 's/.*:([0-9]+)\).*/\1/' <<<"$dsn")
sql() { mariadb --no-defaults -uroot -h"$db_host" -P"$db_port" "$@"; }
sql_db=bench_upload_$$
sql -e "CREATE DATABASE $sql_db CHARACTER SET utf8mb4"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$tmp/hub.yaml" <<YAML
port: $port
token_seed: 0123456789abcdef0123456789ABCDEF
dsn: {host: '$db_host', port: $db_port, user: root, pass: '', name: $sql_db}
user_mgr: {}
ccs: {ident: bench, url1: '127.0.0.1:9'}
upload_cfg: {queue: data/q, store: data/s}
logging: {path: logs}
YAML
"$hub" -conf "$tmp/hub.yaml" >"$tmp/hub.out" 2>"$tmp/hub.err" &
hub_pid=$!
for _ in $(seq 300); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api" && break
  kill -0 "$hub_pid" 2>/dev/null || { echo "the hub ended:" >&2; cat "$tmp/hub.err" >&2; exit 1; }
  sleep 0.1
done
sleep 1
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$hub_pid/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$hub_pid/status"; }
echo "hub: $(stat -c %s "$hub" | awk '{printf "%.0f MB", $1 / 1048576}') binary, pid $hub_pid, port $port"
rss0=$(rss_mb); th0=$(threads)
echo "before: resident $rss0 MB, $th0 threads"

python3 - "$port" <<'PY'
import http.client, sys, threading, time, collections
port = int(sys.argv[1])
clients, per_client = 40, 3
lat, codes, lock = [], collections.Counter(), threading.Lock()
start = threading.Barrier(clients)
def client():
    start.wait()
    for _ in range(per_client):
        t0 = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("GET", "/api/upload?name=x")
            r = c.getresponse(); r.read(); code = r.status
            c.close()
        except Exception as e:
            code = type(e).__name__
        with lock:
            lat.append(time.monotonic() - t0); codes[code] += 1
ts = [threading.Thread(target=client) for _ in range(clients)]
t0 = time.monotonic()
for t in ts: t.start()
for t in ts: t.join()
total = time.monotonic() - t0
print(f"{len(lat)} requests from {clients} clients in {total:.2f} s; statuses {dict(codes)}; "
      f"latency largest {max(lat):.3f} s, mean {sum(lat)/len(lat):.3f} s, within 5 s: {sum(l <= 5 for l in lat)}")
PY
rss1=$(rss_mb); th1=$(threads)
echo "right after: resident $rss1 MB, $th1 threads"
sleep 15
rss2=$(rss_mb); th2=$(threads)
echo "15 s later: resident $rss2 MB, $th2 threads (growth $(awk -v a="$rss0" -v b="$rss2" 'BEGIN {printf "%+.1f", b - a}') MB)"
