#!/usr/bin/env bash
# The real hub's cheapest endpoints beside the Go and nginx peers (../shared/peers/compare):
# "/api/version" and the token-checked "/api/auth?t=...", against a throwaway MariaDB; then the
# system calls per request by kind (SYSCALLS=0 skips them). With PROFILE=1 each endpoint is also
# sampled with perf under load and the top entries printed.
# OLD=path starts that hub binary too (an older build, its own database) and measures both on each
# endpoint in the same run, alternating which goes first each round (ROUNDS_OLD, 5): requests/s
# and processor time per request, keep-alive and with a new connection each, and the ratios.
#   bench/korvane/hub_load.sh [build-dir]   (HUB=path: another binary; prints figures; asserts nothing)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
[ -z "${OLD:-}" ] || [ -x "$OLD" ] || { echo "no $OLD" >&2; exit 1; }
peers=${PEERS:-$(cd "$root/.." && pwd)/shared/peers/compare}
[ -x "$peers" ] || peers=/work/shared/peers/compare
. "$root/bench/korvane/hub_env.sh"
hub_account
new_port=$port new_pid=$hub_pid new_token=$token
if [ -n "${OLD:-}" ]; then
  mkdir -p "$w/old"
  start_hub "$OLD" "$w/old" korvane_old
  hub_account
  old_port=$port old_pid=$hub_pid old_token=$token
  port=$new_port hub_pid=$new_pid token=$new_token
  echo "new: $hub (pid $new_pid); old: $OLD (pid $old_pid)"
fi

# Requests/s and microseconds of the hub's processor time per request of one wrk run.
measure() {  # measure PID URL WRK-ARGS...
  local pid=$1 url=$2 t0 t1 n secs
  shift 2
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  n=$(wrk "$@" "$url" 2>/dev/null | awk '/requests in/ {print $1}')
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  secs=$(printf '%s\n' "$@" | sed -n 's/^-d\([0-9]*\)s$/\1/p')
  awk -v n="${n:-0}" -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$secs" \
    'BEGIN {printf "%d %.1f", n / s, n ? t / hz / n * 1e6 : 0}'
}

# Old and new on one endpoint, interleaved (the first of each round alternates); the medians' ratio.
old_and_new() {  # old_and_new PATH-NEW PATH-OLD
  local r kn on kc oc ka=() oa=() kcs=() ocs=()
  local ka_args=(-t4 -c64 -d8s) kc_args=(-t2 -c32 -d5s -H 'Connection: close')
  local new_url="http://127.0.0.1:$new_port$1" old_url="http://127.0.0.1:$old_port$2"
  for r in $(seq "${ROUNDS_OLD:-5}"); do
    if [ $((r % 2)) = 1 ]; then
      kn=$(measure "$new_pid" "$new_url" "${ka_args[@]}"); on=$(measure "$old_pid" "$old_url" "${ka_args[@]}")
      kc=$(measure "$new_pid" "$new_url" "${kc_args[@]}"); oc=$(measure "$old_pid" "$old_url" "${kc_args[@]}")
    else
      on=$(measure "$old_pid" "$old_url" "${ka_args[@]}"); kn=$(measure "$new_pid" "$new_url" "${ka_args[@]}")
      oc=$(measure "$old_pid" "$old_url" "${kc_args[@]}"); kc=$(measure "$new_pid" "$new_url" "${kc_args[@]}")
    fi
    ka+=("${kn#* }") oa+=("${on#* }") kcs+=("${kc#* }") ocs+=("${oc#* }")
    echo "round $r  keep-alive: new ${kn% *}/s ${kn#* } us, old ${on% *}/s ${on#* } us;" \
      "new connection each: new ${kc% *}/s ${kc#* } us, old ${oc% *}/s ${oc#* } us"
  done
  med() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
  awk -v a="$(med "${ka[@]}")" -v b="$(med "${oa[@]}")" -v c="$(med "${kcs[@]}")" -v d="$(med "${ocs[@]}")" \
    -v k="wrk ${ka_args[*]}" -v n="wrk ${kc_args[*]:0:3}" 'BEGIN {
    printf "median CPU per request  keep-alive (%s): new %.1f us, old %.1f us, new/old %.2f;  new connection each (%s): new %.1f us, old %.1f us, new/old %.2f\n",
      k, a, b, a / b, n, c, d, c / d }'
}

for path in "/api/version" "/api/auth?t=$token"; do
  echo "== ${path%%\?*}"
  [ "${COMPARE:-1}" = 1 ] && "$peers" "http://127.0.0.1:$port$path" "$hub_pid" "${ROUNDS:-3}"
  if [ -n "${OLD:-}" ]; then
    echo "-- old and new hub, interleaved"
    old_and_new "$path" "${path/$new_token/$old_token}"
  fi
  # System calls per request, counted by the kernel: unlike the timings above, not moved by
  # machine noise, so a change on the hot path shows at once.
  if [ "${SYSCALLS:-1}" = 1 ] && command -v perf >/dev/null; then
    for which in new ${OLD:+old}; do
      if [ "$which" = new ]; then pid=$new_pid url="http://127.0.0.1:$new_port$path"
      else pid=$old_pid url="http://127.0.0.1:$old_port${path/$new_token/$old_token}"; fi
      ev=raw_syscalls:sys_enter,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_epoll_wait,syscalls:sys_enter_recvfrom,context-switches
      perf stat -x, -e "$ev" -p "$pid" -o "$w/sys.txt" -- sleep 6 >/dev/null 2>&1 &
      stat=$!
      sleep 0.3
      n=$(wrk -t2 -c16 -d5s "$url" 2>/dev/null | awk '/requests in/ {print $1}')
      wait $stat || true
      awk -F, -v n="${n:-0}" -v who="${OLD:+ ($which)}" '$3 ~ /sys_enter|context-switches/ && n > 0 {
          name = $3; sub(/.*sys_enter_?/, "", name); if (name == "") name = "all"
          out = out sprintf("  %s %.2f", name, $1 / n) }
        END { print "-- per request" who ", wrk -t2 -c16 (" n " requests):" (out == "" ? " no counts (perf tracepoints unavailable)" : out) }' "$w/sys.txt"
    done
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
