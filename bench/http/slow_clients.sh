#!/usr/bin/env bash
# Slow clients beside cheap requests, on the example service: clients that trickle a declared
# body, and clients that never read a large answer. Each load on its own; prints the cheap
# request's latency, the server's threads and resident memory. Asserts nothing.
#   bench/http/slow_clients.sh [build-dir]   (SLOW_BODIES=10000 DEAF=5000 override the counts)
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
server=$build/tests/restiva/restiva_example_server
[ -x "$server" ] || { echo "no $server: build restiva_example_server first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" || true
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$server" 127.0.0.1:$port >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/api/echo?n=1" && break; sleep 0.1; done

python3 - "$port" "$pid" "${SLOW_BODIES:-10000}" "${DEAF:-5000}" <<'PY'
import resource, socket, sys, time
port, pid, nbodies, ndeaf = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(key):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith(key):
            return int(line.split()[1])

def cheap(what):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    s.sendall(b"GET /api/echo?n=7 HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(120)
    got = s.recv(65536)
    took = time.monotonic() - t0
    s.close()
    print(f"{what}: cheap request {took * 1000:.1f} ms ({'answered' if b'200 OK' in got else 'NOT answered'}); "
          f"threads {status('Threads:')}; resident {status('VmRSS:') / 1024:.0f} MB", flush=True)

def connect(n, first, rcvbuf=0):
    conns = []
    for _ in range(n):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(first)
        except OSError:
            pass
        conns.append(s)
    return conns

cheap("no load")
print(f"== {nbodies} clients trickling a declared 100 KB body to POST /api/echo", flush=True)
bodies = connect(nbodies, b"POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                          b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)
for round in range(3):
    time.sleep(2)
    for s in bodies:
        try:
            s.send(b"x" * 100)
        except OSError:
            pass
    cheap(f"{nbodies} slow bodies, after {2 * (round + 1)} s")
for s in bodies:
    s.close()
time.sleep(1)
cheap("after the slow bodies ended")

print(f"== {ndeaf} clients never reading a 256 KB answer (GET /big)", flush=True)
deaf = connect(ndeaf, b"GET /big?kb=256 HTTP/1.1\r\nHost: x\r\n\r\n", rcvbuf=4096)
for wait in (2, 3):
    time.sleep(wait)
    cheap(f"{ndeaf} clients that never read, after {wait} s more")
for s in deaf:
    s.close()
PY
