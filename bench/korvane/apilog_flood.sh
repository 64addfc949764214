#!/usr/bin/env bash
# The real hub with every request sampled (a "Traceparent" ending in "-01") and an API-call
# collector, while the hub's threads and resident memory are sampled every 0.1 s and a probe asks
# "/api/version" twice a second. Two loads:
#   - default: wrk -t2 -c32 on "/api/version" for SECS (10) seconds;
#   - LOGINS=N: N logins ("/api/login", POST) whose "user" field carries USER_KB (900) KB, CONC (16)
#     at a time: records as large as their requests.
# The collector (COLLECTOR): "silent" (default) accepts and never answers; "answers" answers at once.
# Prints the memory before the load, at its peak and 5 s after it, the peak thread count, the
# records the API-call log dropped (from its warnings, the last one written at the orderly stop),
# the probe's answers and how the hub ended.
#   bench/korvane/apilog_flood.sh [build-dir [hub-binary]]
# A watchdog kills the hub past MAX_RSS_MB (default 3000) resident or MAX_THREADS (default
# 20000) threads. Take /work/bench.lock around it on a shared machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${2:-$build/korvane/korvane}
fake=$build/tests/fakes/kv_fake
for b in "$hub" "$fake"; do [ -x "$b" ] || { echo "no $b: build korvane and kv_fake first" >&2; exit 1; }; done
logins=${LOGINS:-0}; user_kb=${USER_KB:-900}; conc=${CONC:-16}
collector_kind=${COLLECTOR:-silent}
case $collector_kind in
silent) fake_kind=silent ;;
answers) fake_kind=collector ;;
*) echo "COLLECTOR is silent or answers" >&2; exit 1 ;;
esac
[ "$logins" -gt 0 ] || command -v wrk >/dev/null || { echo "needs wrk (scripts/deps)" >&2; exit 1; }
max_rss=${MAX_RSS_MB:-3000}; max_threads=${MAX_THREADS:-20000}; secs=${SECS:-10}
before_hub() {
  "$fake" "$fake_kind" >"$w/collector.out" 2>&1 &
  bench_pids+=($!)
  collector=$(listening_at "$w/collector.out")
  hub_cfg_extra="api_log:
  logger: $collector"
}
. "$root/bench/korvane/hub_env.sh"
url="http://127.0.0.1:$port/api/version"
for _ in $(seq 150); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done
curl -sf -o /dev/null "$url" || { echo "the hub did not start:" >&2; cat "$w/hub.out" >&2; exit 1; }

rss() { awk '/^VmRSS/ {print int($2/1024)}' "/proc/$hub_pid/status" 2>/dev/null || echo -; }
sleep 1
rss_before=$(rss)
tp="00-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')-01"
if [ "$logins" -gt 0 ]; then
  echo "== $logins sampled logins (Traceparent ...-01) carrying a ${user_kb} KB \"user\", $conc at a time; collector at $collector: $collector_kind"
  python3 - "$port" "$tp" "$logins" "$user_kb" "$conc" >"$w/load" 2>&1 <<'PY' &
import http.client, sys, threading, time
port, tp, n, kb, conc = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
body = ("user=" + "u" * (kb * 1000) + "&pass=Qwerty2024%23").encode()
lock = threading.Lock()
left = [n]; codes = {}
def worker():
    c = None
    while True:
        with lock:
            if left[0] == 0: return
            left[0] -= 1
        try:
            if c is None: c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("POST", "/api/login", body, {"Content-Type": "application/x-www-form-urlencoded", "Traceparent": tp})
            r = c.getresponse(); r.read(); k = str(r.status)
        except Exception as e:
            k = type(e).__name__; c = None
        with lock: codes[k] = codes.get(k, 0) + 1
t0 = time.time()
ts = [threading.Thread(target=worker) for _ in range(conc)]
for t in ts: t.start()
for t in ts: t.join()
print("logins: %d in %.1f s; answers: %s" % (n, time.time() - t0, " ".join("%s x%d" % kv for kv in sorted(codes.items()))))
PY
  load_pid=$!
else
  echo "== every request sampled (Traceparent ...-01), collector at $collector: $collector_kind; wrk -t2 -c32 -d${secs}s $url"
  wrk -t2 -c32 -d"${secs}s" -H "Traceparent: $tp" "$url" >"$w/load" 2>&1 &
  load_pid=$!
fi
bench_pids+=($load_pid)

# Samples every 0.1 s; the probe every 0.5 s, each given 2 s.
peak_threads=0; peak_rss=0; probes=0; answered=0; slowest=0; killed=""; n=0
while kill -0 "$load_pid" 2>/dev/null; do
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
wait "$load_pid" || true

alive=yes; kill -0 "$hub_pid" 2>/dev/null || alive=no
end="still running"
if [ "$alive" = yes ]; then
  # The peak may come after the requests: posts still being made.
  for _ in $(seq 50); do
    r=$(rss); [ "$r" != - ] && [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    sleep 0.1
  done
  rss_after=$(rss)
  threads_after=$(awk '/^Threads/ {print $2}' "/proc/$hub_pid/status")
  kill -TERM "$hub_pid"
  st=0; wait "$hub_pid" || st=$?
  end="stopped on SIGTERM, exit status $st"
else
  st=0; wait "$hub_pid" || st=$?
  end="died during the load, exit status $st${killed:+ ($killed)}"
  threads_after="-"; rss_after="-"
fi
# The call log's warnings: "apilog: dropped records: R, batches: B (...)"; each counts since the last.
dropped=$({ cat "$w"/logs/log* 2>/dev/null || true; } | { grep -ao 'apilog: dropped records: [0-9]*, batches: [0-9]*' || true; } |
  awk '{r += $4; b += $6} END {if (NR) printf "%d in %d batches (%d warnings)", r, b, NR; else print "none counted"}')
echo "threads at peak: $peak_threads (after the load: $threads_after)"
echo "resident memory: ${rss_before} MB before the load, ${peak_rss} MB at peak, ${rss_after} MB 5 s after"
if [ "$logins" -gt 0 ]; then
  cat "$w/load"
  [ "$fake_kind" = collector ] && { tail -1 "$w/collector.out" | sed 's/^/collector: /'; }
else
  rps=$(awk '/Requests\/sec/ {printf "%d", $2}' "$w/load")
  errs=$(awk '/Socket errors|Non-2xx/ {print}' "$w/load" | tr '\n' ' ')
  echo "wrk: ${rps:-0} requests/s ${errs}"
fi
echo "probe /api/version during the load: $answered of $probes answered 200, slowest ${slowest} s"
echo "records dropped: $dropped"
echo "hub: $end"
grep -a "terminate\|what()" "$w/hub.out" | head -3 || true
