#!/usr/bin/env bash
# The real hub with every request sampled (a "Traceparent" ending in "-01") and an API-call
# collector that accepts and never answers: wrk -t2 -c32 on "/api/version" for 10 s, while the
# hub's threads and resident memory are sampled and a probe asks "/api/version" twice a second.
# Prints the peak thread count and memory, the records the API-call log dropped (from its
# warnings, the last one written at the orderly stop), the probe's answers and how the hub ended.
#   bench/korvane/apilog_flood.sh [build-dir [hub-binary]]
# A watchdog kills the hub past MAX_RSS_MB (default 3000) resident or MAX_THREADS (default
# 20000) threads. Take /work/bench.lock around it on a shared machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${2:-$build/korvane/korvane}
fake=$build/tests/fakes/kv_fake
for b in "$hub" "$fake"; do [ -x "$b" ] || { echo "no $b: build korvane and kv_fake first" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "needs wrk (scripts/deps)" >&2; exit 1; }
max_rss=${MAX_RSS_MB:-3000}; max_threads=${MAX_THREADS:-20000}; secs=${SECS:-10}
# The collector: accepts and never answers.
before_hub() {
  "$fake" silent >"$w/silent.out" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 50); do grep -q "listening on" "$w/silent.out" 2>/dev/null && break; sleep 0.1; done
  collector=$(awk '/listening on/ {print $3; exit}' "$w/silent.out")
  hub_cfg_extra="api_log:
  logger: $collector"
}
. "$root/bench/korvane/hub_env.sh"
url="http://127.0.0.1:$port/api/version"
for _ in $(seq 150); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done
curl -sf -o /dev/null "$url" || { echo "the hub did not start:" >&2; cat "$w/hub.out" >&2; exit 1; }

tp="00-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')-01"
echo "== every request sampled (Traceparent ...-01), collector at $collector never answers; wrk -t2 -c32 -d${secs}s $url"
wrk -t2 -c32 -d"${secs}s" -H "Traceparent: $tp" "$url" >"$w/wrk" 2>&1 &
wrk_pid=$!
bench_pids+=($wrk_pid)

# Samples every 0.1 s; the probe every 0.5 s, each given 2 s.
peak_threads=0; peak_rss=0; probes=0; answered=0; slowest=0; killed=""; n=0
while kill -0 "$wrk_pid" 2>/dev/null; do
  if [ -r "/proc/$hub_pid/status" ]; then
    read -r t r < <(awk '/^Threads/ {t=$2} /^VmRSS/ {r=int($2/1024)} END {print t+0, r+0}' "/proc/$hub_pid/status")
    [ "$t" -gt "$peak_threads" ] && peak_threads=$t
    [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    if [ -z "$killed" ] && { [ "$r" -gt "$max_rss" ] || [ "$t" -gt "$max_threads" ]; }; then
      killed="watchdog at ${r} MB, $t threads"
      kill -9 "$hub_pid" 2>/dev/null || true
    fi
  fi
  if [ $((n % 5)) -eq 0 ]; then
    probes=$((probes + 1))
    if s=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 2 "$url"); then
      set -- $s
      if [ "$1" = 200 ]; then
        answered=$((answered + 1))
        slowest=$(awk -v a="$slowest" -v b="$2" 'BEGIN {print (b > a ? b : a)}')
      fi
    fi
  fi
  n=$((n + 1))
  sleep 0.1
done
wait "$wrk_pid" || true

alive=yes; kill -0 "$hub_pid" 2>/dev/null || alive=no
end="still running"
if [ "$alive" = yes ]; then
  threads_after=$(awk '/^Threads/ {print $2}' "/proc/$hub_pid/status")
  kill -TERM "$hub_pid"
  st=0; wait "$hub_pid" || st=$?
  end="stopped on SIGTERM, exit status $st"
else
  st=0; wait "$hub_pid" || st=$?
  end="died during the load, exit status $st${killed:+ ($killed)}"
  threads_after="-"
fi
rps=$(awk '/Requests\/sec/ {printf "%d", $2}' "$w/wrk")
errs=$(awk '/Socket errors|Non-2xx/ {print}' "$w/wrk" | tr '\n' ' ')
# The call log's warnings: "apilog: dropped records: R, batches: B (...)"; each counts since the last.
dropped=$({ cat "$w"/logs/log* 2>/dev/null || true; } | { grep -ao 'apilog: dropped records: [0-9]*, batches: [0-9]*' || true; } |
  awk '{r += $4; b += $6} END {if (NR) printf "%d in %d batches (%d warnings)", r, b, NR; else print "none counted"}')
echo "threads at peak: $peak_threads (after the load: $threads_after)"
echo "resident memory at peak: ${peak_rss} MB"
echo "wrk: ${rps:-0} requests/s ${errs}"
echo "probe /api/version during the load: $answered of $probes answered 200, slowest ${slowest} s"
echo "records dropped: $dropped"
echo "hub: $end"
grep -a "terminate\|what()" "$w/hub.out" | head -3 || true
