#!/bin/bash
# Load figures of the example service: throughput and latency of a tiny JSON endpoint with one
# typed parameter, idle keep-alive connections, blocking handlers and slow clients beside cheap
# requests.
#   bench/restiva/load.sh [build-dir]            (needs wrk and python3; prints figures, asserts nothing)
#   bench/restiva/load.sh --compare [build-dir]  the same endpoint beside a Go and an nginx peer, as
#                                                ratios (../shared/peers/compare; PEERS overrides it)
set -euo pipefail
mode=all
if [ "${1:-}" = --compare ]; then mode=compare; shift; fi
build=${1:-build}
server=$build/tests/restiva/restiva_example_server
[ -x "$server" ] || { echo "no $server: build restiva_example_server first" >&2; exit 1; }
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server" 127.0.0.1:$port >/dev/null 2>/tmp/restiva-load-$$.err &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f /tmp/restiva-load-$$.err' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/api/echo?n=1" && break; sleep 0.1; done

if [ "$mode" = compare ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  peers=${PEERS:-$(cd "$here/../../.." && pwd)/shared/peers/compare}
  [ -x "$peers" ] || peers=/work/shared/peers/compare
  "$peers" "http://127.0.0.1:$port/api/echo?n=7" "$pid" "${ROUNDS:-3}"
  exit 0
fi

# Runs the python script on stdin with the server's port and pid and a status(key) helper.
py() {
  python3 -c "import socket, sys, threading, time
port, pid = int(sys.argv[1]), sys.argv[2]
def status(key):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith(key):
            return line.split()[1]
$(cat)" "$port" "$pid"
}

rss() { awk '/VmRSS/ {print $2 / 1024 " MB"}' /proc/$pid/status; }
threads() { awk '/Threads/ {print $2}' /proc/$pid/status; }

echo "== tiny JSON endpoint: GET /api/echo?n=42, wrk -t8 -c256 -d10s"
echo "resident before: $(rss)"
wrk -t8 -c256 -d10s --latency "http://127.0.0.1:$port/api/echo?n=42" | awk '
  /Requests\/sec/ {print "requests/s: " $2}
  / 99%/ {print "p99 latency: " $2}
  /Socket errors|Non-2xx/ {print}'
echo "resident after: $(rss); threads: $(threads)"
echo "-- the same reply from a plain handler outside the framework (the server alone)"
wrk -t8 -c256 -d10s --latency "http://127.0.0.1:$port/plain" | awk '
  /Requests\/sec/ {print "requests/s: " $2}
  / 99%/ {print "p99 latency: " $2}'

echo "== 10000 idle keep-alive connections"
py <<'PY'
conns = []
t0 = time.monotonic()
for i in range(10000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(65536)
print(f"opened and served once in {time.monotonic() - t0:.2f} s")
time.sleep(12)  # long enough for idle workers to retire
print(f"connections held: {len(conns)}; threads: {status('Threads:')}; resident: {int(status('VmRSS:')) / 1024:.1f} MB")
ok = 0
for s in conns[:100]:  # still open and served
    s.sendall(b"GET /api/echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n")
    ok += b"200 OK" in s.recv(65536)
print(f"idle connections answering again: {ok}/100")
for s in conns:
    s.close()
PY

echo "== 100 handlers blocking 1 s, one cheap request beside them"
py <<'PY'
def slow(out):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/slow?ms=1000 HTTP/1.1\r\nHost: x\r\n\r\n")
    out.append(b"slept" in s.recv(65536))
    s.close()
done = []
ts = [threading.Thread(target=slow, args=(done,)) for _ in range(100)]
for t in ts:
    t.start()
time.sleep(0.2)
s = socket.create_connection(("127.0.0.1", port))
t0 = time.monotonic()
s.sendall(b"GET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n")
s.recv(65536)
print(f"cheap request while 100 block: {(time.monotonic() - t0) * 1000:.1f} ms")
for t in ts:
    t.join()
print(f"blocking requests answered: {sum(done)}/100")
PY

echo "== 2000 handlers blocking 5 s, one cheap request beside them"
py <<'PY'
slow = []
for _ in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/slow?ms=5000 HTTP/1.1\r\nHost: x\r\n\r\n")
    slow.append(s)
time.sleep(1)
s = socket.create_connection(("127.0.0.1", port))
t0 = time.monotonic()
s.sendall(b"GET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n")
s.recv(65536)
print(f"cheap request while 2000 block: {(time.monotonic() - t0) * 1000:.1f} ms; "
      f"threads: {status('Threads:')}; resident: {int(status('VmRSS:')) / 1024:.1f} MB")
ok = sum(b"slept" in c.recv(65536) for c in slow)
print(f"blocking requests answered: {ok}/2000")
for c in slow:
    c.close()
PY

echo "== 1100 slow clients of each kind, one cheap request beside them"
py <<'PY'
def cheap(what):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    s.sendall(b"GET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(65536)
    print(f"{what}: cheap request {(time.monotonic() - t0) * 1000:.1f} ms; threads: {status('Threads:')}")
    s.close()
# A body announced and sent a byte at a time, to a handler that answers without reading it.
bodies = []
for _ in range(1100):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx")
    bodies.append(s)
for round in range(2):
    time.sleep(5)
    for s in bodies:
        try:
            s.send(b"x")
        except OSError:
            pass
    cheap(f"1100 slow bodies, after {5 * (round + 1)} s")
# Requests pipelined by clients that never read the answers.
deaf = []
burst = b"GET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n" * 400
for _ in range(1100):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    try:
        s.send(burst)
    except OSError:
        pass
    deaf.append(s)
# Until the server has served what fits into their sockets.
for wait in (2, 3, 5):
    time.sleep(wait)
    cheap(f"1100 clients that never read, after {wait} s more")
for s in bodies + deaf:
    s.close()
PY
