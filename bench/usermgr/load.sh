#!/bin/bash
# Load figures of user management (prints figures, asserts nothing; the machine is shared, so
# read them as ratios taken in one run):
#  1. a token-checked endpoint (session and account cached) beside the example service's cheap
#     endpoint, interleaved, as a share of it;
#  2. password logins with as many clients as cores, against cores / one bcrypt time;
#  3. a cheap request's latency beside 64 concurrent logins.
#   KORVANE_TEST_DSN=... bench/usermgr/load.sh [build-dir]
#   ... load.sh --compare [build-dir]   the token-checked endpoint beside the Go and nginx peers
set -euo pipefail
mode=all
if [ "${1:-}" = --compare ]; then mode=compare; shift; fi
build=${1:-build}
server=$build/bench/usermgr/usermgr_bench_server
[ -x "$server" ] || { echo "no $server: build usermgr_bench_server first" >&2; exit 1; }
: "${KORVANE_TEST_DSN:?set KORVANE_TEST_DSN (scripts/mariadb start DIR)}"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
out=/tmp/usermgr-load-$$.out
"$server" 127.0.0.1:$port >"$out" 2>/tmp/usermgr-load-$$.err &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f $out /tmp/usermgr-load-$$.err /tmp/usermgr-login-$$.lua' EXIT
for _ in $(seq 100); do grep -q '^token=' "$out" && curl -s -o /dev/null "http://127.0.0.1:$port/api/echo?n=1" && break; sleep 0.1; done
token=$(sed -n 's/^token=//p' "$out")
bcrypt_ms=$(sed -n 's/^bcrypt_ms=//p' "$out")
base=http://127.0.0.1:$port
cores=$(nproc)

if [ "$mode" = compare ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  peers=${PEERS:-$(cd "$here/../../.." && pwd)/shared/peers/compare}
  [ -x "$peers" ] || peers=/work/shared/peers/compare
  "$peers" "$base/api/who?t=$token&n=7" "$pid" "${ROUNDS:-3}"
  exit 0
fi

rps() { wrk "$@" 2>/dev/null | awk '/Requests\/sec/ {printf "%d", $2}'; }

echo "== token-checked /api/who beside the cheap /api/echo (wrk -t4 -c64 -d5s, interleaved)"
ratios=()
for round in 1 2 3; do
  e=$(rps -t4 -c64 -d5s "$base/api/echo?n=42")
  w=$(rps -t4 -c64 -d5s "$base/api/who?t=$token&n=42")
  r=$(python3 -c "print(f'{$w/$e:.3f}')")
  ratios+=("$r")
  echo "round $round: echo $e/s, who $w/s, who/echo $r"
done
echo "median who/echo: $(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 2p)"

cat >/tmp/usermgr-login-$$.lua <<'LUA'
-- Each connection logs in as accounts of its own where it can: bench0 to bench63.
local threads = 0
function setup(thread) thread:set("tid", threads); threads = threads + 1 end
function init(args) n = 0 end
function request()
  n = n + 1
  local i = (tid * 8 + n % 8) % 64
  return wrk.format("POST", "/api/login", {["Content-Type"] = "application/x-www-form-urlencoded"},
                    "user=bench" .. i .. "%40example.com&pass=Secret12")
end
LUA
echo "== password logins, $cores clients (wrk -t$cores -c$cores -d10s); one bcrypt, idle: ${bcrypt_ms} ms"
h1=$(curl -s "$base/bench/hashrate")
l=$(rps -t"$cores" -c"$cores" -d10s -s /tmp/usermgr-login-$$.lua "$base/api/login")
h2=$(curl -s "$base/bench/hashrate")
python3 -c "b=$bcrypt_ms; c=$cores; l=$l; h=($h1+$h2)/2; print(f'logins/s: {l}; cores/bcrypt: {c*1000/b:.1f}/s, share {l/(c*1000/b):.3f}; hashes/s with {c} at once, before and after: {$h1:.1f}, {$h2:.1f}, share {l/h:.3f}')"

echo "== a cheap request beside 64 concurrent logins (200 requests, one connection)"
wrk -t8 -c64 -d12s -s /tmp/usermgr-login-$$.lua "$base/api/login" >/dev/null 2>&1 &
wpid=$!
sleep 2
python3 - "$port" <<'PY'
import http.client, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
lat = []
for _ in range(200):
    t = time.perf_counter()
    c.request("GET", "/api/echo?n=1")
    c.getresponse().read()
    lat.append((time.perf_counter() - t) * 1000)
    time.sleep(0.02)
lat.sort()
print(f"latency ms: p50 {lat[100]:.1f}, p99 {lat[197]:.1f}, max {lat[-1]:.1f}")
PY
wait $wpid || true
