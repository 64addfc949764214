#!/usr/bin/env bash
# The real hub under chunked requests whose trailers are many short lines: CLIENTS (30)
# connections each ask for a 4 MiB file under /dl/ with a chunked body of one chunk and then
# LINES (200000) trailer lines of 5 bytes ("a0:" and its end), and never read the answer, so each
# request stays until the write deadline. Prints the hub's resident memory before, once the
# clients have sent all and 5 s later, how many were answered with 503 (no room) and the cheap
# request's latency meanwhile. Asserts nothing.
#   flock /work/bench.lock bench/korvane/held_trailers.sh [build-dir]   (HUB=path: another binary)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
before_hub() {
  mkdir -p "$w/data/store"
  head -c $((4 << 20)) /dev/urandom >"$w/data/store/big.bin"
}
. "$root/bench/korvane/hub_env.sh"
echo "hub $hub, pid $hub_pid"
python3 - "$port" "$hub_pid" "${CLIENTS:-30}" "${LINES:-200000}" <<'PY'
import select, socket, sys, time
port, pid, clients, lines = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])

def rss_mb():
    for line in open(f'/proc/{pid}/status'):
        if line.startswith(('VmRSS', 'VmHWM')):
            yield line.split()[0].rstrip(':'), int(line.split()[1]) // 1024

def cheap():
    t = time.time()
    c = socket.create_connection(('127.0.0.1', port))
    c.sendall(b'GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    c.settimeout(10)
    try:
        status = c.recv(64).split(b'\r\n', 1)[0].decode(errors='replace')
    except OSError as e:
        status = str(e)
    c.close()
    return f'{status} in {(time.time() - t) * 1000:.1f} ms'

req = (b'GET /dl/big.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n' +
       b'a0:\r\n' * lines + b'\r\n')
print(f'{clients} clients, trailers of {lines} lines ({len(req):,} bytes a request)')
print('before:', dict(rss_mb()), 'MiB')
socks = []
for i in range(clients):
    s = socket.create_connection(('127.0.0.1', port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(req)
    socks.append(s)
time.sleep(1)
print('sent:', dict(rss_mb()), 'MiB; cheap request:', cheap())
time.sleep(4)
refused = 0
for s in socks:
    if select.select([s], [], [], 0)[0]:
        try:
            if s.recv(12) == b'HTTP/1.1 503':
                refused += 1
        except OSError:
            pass
print('5 s later:', dict(rss_mb()), 'MiB;', refused, 'answered 503; cheap request:', cheap())
for s in socks:
    s.close()
PY
