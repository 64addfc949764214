#!/usr/bin/env bash
# What JSON texts that cost far more decoded than their bytes can make the real hub hold: clients'
# bodies and a scheduling service's answers, each load on its own hub (decode_memory.py). Prints
# the hub's resident memory before, at the peak and 5 s after, its processor time, the answers,
# and for the bodies a cheap request's latency meanwhile ("/api/version" on a new connection).
# The loads (LOADS, default "bodies b2s1 b2s4 objects"):
#   bodies   BODIES (8) simultaneous unauthenticated "/api/login" whose JSON body is
#            {"user":["","",...]} of BODY_MIB (10) MiB; with LOOP_SECS, each client sends its body
#            again as soon as it is answered, for that long
#   b2s1     one "/api/b2s?netid=12" (no token) while the one active scheduling service answers
#            every call with an envelope of KEYS (1,500,000) distinct 16-character keys (33 MB)
#   b2s4     four of them at once
#   objects  one "/api/b2s?netid=12" while the service answers an envelope of 33,000,000 bytes of
#            "{}" items
# Before each load, a call that the service answers with a broken envelope has the hub report a
# failure with its stack once, so that what the first report costs (the program's debugging
# information read and kept, some 40 MB) is in the figure before. A watchdog ends the hub past
# MEM_CAP_MB (5000) resident. Asserts nothing.
#   bench/korvane/decode_memory.sh [build-dir]   (HUB=path runs another hub binary, e.g. an older build)
#   LOADS=b2s4 flock /work/bench.lock bench/korvane/decode_memory.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
loads=${LOADS:-bodies b2s1 b2s4 objects}
for load in $loads; do
  (
    export LOAD=$load
    before_hub() {
      # The service: every answer is the envelope its control call last chose.
      python3 - "${KEYS:-1500000}" >"$w/b2s.out" 2>&1 <<'PY' &
import datetime, http.server, sys
keys = int(sys.argv[1])
# A small day, so that the start-up's summary pass stays out of the figures.
day = datetime.date.today().isoformat()
small = ('{"code":200,"data":{"date":"%s","net_cnt":0,"act_cnt":0,"con_cnt":0}}' % day).encode()
wide = b'{"code":200,"data":{' + b",".join(b'"k%015d":0' % i for i in range(keys)) + b"}}"
head = b'{"code":200,"data":['
n = (33000000 - len(head) - 2 + 1) // 3
objects = head + b",".join([b"{}"] * n) + b"]}"
bodies = {"keys": wide, "objects": objects, "bad": b'{"code":200,'}
chosen = ["keys"]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/choose":
            chosen[0] = query
            body = b"ok"
        elif path == "/api/hub/network/summary/daily":
            body = small
        else:
            body = bodies[chosen[0]]
            print("served", path, len(body), flush=True)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("listening on", s.server_address[1], "wide", len(wide), "objects", len(objects), flush=True)
s.serve_forever()
PY
      bench_pids+=($!)
      b2s_port=$(listening_at "$w/b2s.out" 600)
      scheduler_row wide "$b2s_port"
    }
    . "$root/bench/korvane/hub_env.sh"
    echo "== $load: hub $hub (pid $hub_pid), $(nproc) cores; service: $(awk '/listening on/ {print $5 " bytes of keys, " $7 " of objects"}' "$w/b2s.out")"
    sleep 3  # the start-up's summary pass and reload
    python3 "$root/bench/korvane/decode_memory.py" "$port" "$hub_pid" "$load" "$b2s_port"
  )
done
