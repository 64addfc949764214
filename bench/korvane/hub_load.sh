#!/usr/bin/env bash
# The real hub's cheapest endpoints beside the Go and nginx peers (../shared/peers/compare):
# "/api/version" and the token-checked "/api/auth?t=...", against a throwaway MariaDB; then the
# system calls per request by kind (SYSCALLS=0 skips them). With PROFILE=1 each endpoint is also
# sampled with perf under load and the top entries printed.
#   bench/korvane/hub_load.sh [build-dir]   (prints figures; asserts nothing)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=$build/korvane/korvane
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
peers=${PEERS:-$(cd "$root/.." && pwd)/shared/peers/compare}
[ -x "$peers" ] || peers=/work/shared/peers/compare
. "$root/bench/korvane/hub_env.sh"

# An account and its token, through the login endpoint.
hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("Secret12", crypt.mksalt(crypt.METHOD_BLOWFISH)))')
sql korvane_load -e "INSERT INTO _um_users (name, login, passwd, role) VALUES ('load', 'load', '$hash', 1)"
token=$(curl -sf -X POST --data 'user=load&pass=Secret12' "http://127.0.0.1:$port/api/login" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["token"])')
curl -sf "http://127.0.0.1:$port/api/auth?t=$token" | grep -q '"code": 200' || { echo "no token" >&2; exit 1; }

for path in "/api/version" "/api/auth?t=$token"; do
  echo "== ${path%%\?*}"
  [ "${COMPARE:-1}" = 1 ] && "$peers" "http://127.0.0.1:$port$path" "$hub_pid" "${ROUNDS:-3}"
  # System calls per request, counted by the kernel: unlike the timings above, not moved by
  # machine noise, so a change on the hot path shows at once.
  if [ "${SYSCALLS:-1}" = 1 ] && command -v perf >/dev/null; then
    ev=raw_syscalls:sys_enter,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom,context-switches
    perf stat -x, -e "$ev" -p "$hub_pid" -o "$w/sys.txt" -- sleep 6 >/dev/null 2>&1 &
    stat=$!
    sleep 0.3
    n=$(wrk -t2 -c16 -d5s "http://127.0.0.1:$port$path" 2>/dev/null | awk '/requests in/ {print $1}')
    wait $stat || true
    awk -F, -v n="${n:-0}" '$3 ~ /sys_enter|context-switches/ && n > 0 {
        name = $3; sub(/.*sys_enter_?/, "", name); if (name == "") name = "all"
        out = out sprintf("  %s %.2f", name, $1 / n) }
      END { print "-- per request, wrk -t2 -c16 (" n " requests):" (out == "" ? " no counts (perf tracepoints unavailable)" : out) }' "$w/sys.txt"
  fi
  if [ "${PROFILE:-0}" = 1 ]; then
    wrk -t4 -c64 -d12s "http://127.0.0.1:$port$path" >/dev/null 2>&1 &
    load=$!
    sleep 1
    perf record -q -e cpu-clock -F 1999 ${PERF_CALLS:--g} -p "$hub_pid" -o "$w/perf-${path:5:4}.data" -- sleep 8 >/dev/null 2>&1 || true
    wait $load || true
    echo "-- profile (self time, top entries)"
    perf report -i "$w/perf-${path:5:4}.data" --stdio --no-children --percent-limit 1.2 -g none 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -25
  fi
done
