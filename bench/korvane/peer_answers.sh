#!/usr/bin/env bash
# What a scheduling service's answers can make the real hub spend decoding them: one active
# service whose every enveloped answer (its login, its network query, its statistics pages) is an
# envelope of BYTES (33,000,000) bytes of "{}" items, within the client's 32 MiB bound (its daily
# summary answers a small day, so that the start-up's summary pass stays out of the figures).
# Two steps, one after the other: one "/api/b2s" (which logs in to the service), then the
# statistics collector's first pass (30 s after start). Prints, for each, the hub's resident memory
# before, at the peak and 10 s after, its processor time and the answer or the log's lines.
# STATS=1: the statistics page is one entry whose "stats" text is that envelope's items instead
# (a page of few values carrying a text of millions). STEP=b2s or STEP=collector runs only that
# step; PASS_CAP (120) is the longest the collector's pass is watched, in seconds.
#   bench/korvane/peer_answers.sh [build-dir [hub-binary]]   (prints figures; asserts nothing)
# A watchdog kills the hub past MAX_RSS_MB (default 5000). Take /work/bench.lock around it on a
# shared machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${2:-$build/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
bytes=${BYTES:-33000000}; max_rss=${MAX_RSS_MB:-5000}; stats=${STATS:-0}; step=${STEP:-both}; cap=${PASS_CAP:-120}
before_hub() {
  python3 - "$bytes" "$stats" >"$w/b2s.out" 2>&1 <<'PY' &
import datetime, http.server, sys
size, stats = int(sys.argv[1]), sys.argv[2] == "1"
head = b'{"code":200,"data":['
n = (size - len(head) - 2 + 1) // 3
flood = head + b",".join([b"{}"] * n) + b"]}"
flood += b" " * (size - len(flood))
day = datetime.date.today().isoformat()
small = ('{"code":200,"data":{"date":"%s","net_cnt":0,"act_cnt":0,"con_cnt":0}}' % day).encode()
page = flood
if stats:
    # The items need no escape inside the text.
    page = (b'{"code":200,"data":[{"name":"B:1","title":"t","stats":"[' + b",".join([b"{}"] * n) +
            b']","owner":1,"uptime":1,"lastrpt":1,"updated":1,"deleted":0}]}')
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        body = small if path == "/api/hub/network/summary/daily" else page if path == "/api/hub/netstat" else flood
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
        print("served", path, len(body), flush=True)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("listening on", s.server_address[1], "items", n, flush=True)
s.serve_forever()
PY
  bench_pids+=($!)
  b2s_port=$(listening_at "$w/b2s.out" 600)
  scheduler_row flood "$b2s_port"
}
. "$root/bench/korvane/hub_env.sh"
url="http://127.0.0.1:$port"
for _ in $(seq 150); do curl -sf -o /dev/null "$url/api/version" && break; sleep 0.1; done
curl -sf -o /dev/null "$url/api/version" || { echo "the hub did not start:" >&2; cat "$w/hub.out" >&2; exit 1; }
t_start=$(date +%s.%N)
echo "== a scheduling service answering envelopes of $(awk '/items/ {print $5}' "$w/b2s.out") \"{}\" items ($bytes bytes)"

rss() { awk '/^VmRSS/ {print int($2/1024)}' "/proc/$hub_pid/status" 2>/dev/null || echo 0; }
cpu() { awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); split($0, f, " "); printf "%.1f", (f[12] + f[13]) / t}' "/proc/$hub_pid/stat"; }
peak=0
watch() {  # samples until the given pid ends (or, with none, for the given seconds)
  local pid=$1 secs=${2:-0} i=0 r
  while { [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; } || { [ -z "$pid" ] && [ "$i" -lt $((secs * 10)) ]; }; do
    r=$(rss); [ "$r" -gt "$peak" ] && peak=$r
    if [ "$r" -gt "$max_rss" ]; then echo "watchdog: killed at $r MB"; kill -9 "$hub_pid"; exit 1; fi
    i=$((i + 1)); sleep 0.1
  done
}
log_lines() { { cat "$w"/logs/log 2>/dev/null || true; } | wc -l; }

sleep 3  # the start-up's summary pass and reload
if [ "$step" != collector ]; then
before=$(rss); cpu0=$(cpu); peak=$before
curl -s --max-time 60 -o "$w/b2s.json" -w '%{http_code} %{time_total}\n' "$url/api/b2s?netid=1" >"$w/b2s.curl" &
watch $!
watch "" 10
echo "/api/b2s: answered $(cat "$w/b2s.curl" | awk '{print $1 " in " $2 " s"}'): $(tr -d '\n' <"$w/b2s.json" | tr -s ' ' | cut -c1-160)"
echo "  resident memory: $before MB before, $peak MB at peak, $(rss) MB 10 s after; processor time $(awk -v a="$cpu0" -v b="$(cpu)" 'BEGIN {printf "%.1f", b - a}') s"
fi

if [ "$step" != b2s ]; then
# The collector's first pass begins 30 s after start; it is over once the hub's processor time
# stands still for 2 s after the service served the statistics page.
lines0=$(log_lines)
wait_s=$(awk -v s="$t_start" -v n="$(date +%s.%N)" 'BEGIN {d = 29 - (n - s); print (d > 0 ? int(d) : 0)}')
sleep "$wait_s"
before=$(rss); cpu0=$(cpu); peak=$before; t0=$(date +%s.%N)
for _ in $(seq 300); do grep -q "served /api/hub/netstat" "$w/b2s.out" && break; watch "" 1; done
last=$(cpu); still=0
while [ "$still" -lt 2 ]; do
  watch "" 1
  now=$(cpu); if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; last=$now; fi
  [ "$(awk -v s="$t0" -v n="$(date +%s.%N)" 'BEGIN {print int(n - s)}')" -lt "$cap" ] || { echo "  (the pass still ran after $cap s)"; break; }
done
took=$(awk -v s="$t0" -v n="$(date +%s.%N)" 'BEGIN {printf "%.1f", n - s - 2}')
watch "" 8
echo "collector pass: over within $took s (from 1 s before it began); pages served: $(grep -c 'served /api/hub/netstat' "$w/b2s.out")"
echo "  resident memory: $before MB before, $peak MB at peak, $(rss) MB 10 s after; processor time $(awk -v a="$cpu0" -v b="$(cpu)" 'BEGIN {printf "%.1f", b - a}') s"
echo "  log lines written: $(($(log_lines) - lines0)); the first: $({ cat "$w"/logs/log 2>/dev/null || true; } | sed -n "$((lines0 + 1))p" | cut -c1-200)"
fi
kill -TERM "$hub_pid"; st=0; wait "$hub_pid" || st=$?
echo "hub: stopped on SIGTERM, exit status $st"
