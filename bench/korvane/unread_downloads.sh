#!/usr/bin/env bash
# The real hub under clients that ask for a file and never read it: CLIENTS (2000) connections
# asking for a 4 MiB file under /dl/ (no token), then as many asking for a 523 KB console file.
# For each load prints, before, during and after it: the cheap request's latency
# ("/api/version" on a fresh connection), the hub's threads, its resident memory (now and peak)
# and the kernel's TCP memory (/proc/net/sockstat, pages of 4 KiB, which every program on the
# machine shares). A watchdog ends the hub past LIMIT_MB (4000) resident; PATHS="/list.js" runs
# one load alone (the peak is the process's); RCVBUF=4096 gives the clients small receive buffers
# (the kernel then holds less of each answer). STEADY_KBS=48 then has one client read the 4 MiB file
# steadily at that many KiB/s through a 4 KiB receive buffer, past the hub's 60 s write deadline at
# under 68 KiB/s: the bytes it got and whether the hub cut it. Asserts nothing.
# Heavy: run it alone, under the machine's benchmark lock:
#   flock /work/bench.lock bench/korvane/unread_downloads.sh [build-dir]   (HUB=path: another binary)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
hub=${HUB:-$(cd "${1:-$root/build}" && pwd)/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" || true
# The example configuration's upload limits.
upload_cfg_extra="  limit: 104857600
  chunk: 0"
before_hub() {
  mkdir -p "$w/data/store"
  echo '<html>console</html>' >"$w/ui/index.html"
  head -c $((4 << 20)) /dev/urandom >"$w/data/store/big.bin"
  head -c 400000 /dev/urandom | base64 -w 100 >"$w/ui/list.js" && truncate -s 523000 "$w/ui/list.js"
}
. "$root/bench/korvane/hub_env.sh"
curl -sf -o /dev/null "http://127.0.0.1:$port/dl/big.bin" || { echo "the hub does not serve /dl/big.bin" >&2; exit 1; }
echo "hub $hub, pid $hub_pid, $(nproc) cores"
echo "tcp_mem (pages: low pressure high): $(cat /proc/sys/net/ipv4/tcp_mem)"

python3 - "$port" "$hub_pid" "${CLIENTS:-2000}" "${LIMIT_MB:-4000}" "${PATHS-/dl/big.bin /list.js}" "${RCVBUF:-0}" \
  "${STEADY_KBS:-0}" <<'PY'
import os, resource, signal, socket, sys, threading, time
port, pid, clients, limit_mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
paths = sys.argv[5].split()
rcvbuf, steady_kbs = int(sys.argv[6]), int(sys.argv[7])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(key):
    try:
        for line in open(f'/proc/{pid}/status'):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        return 0

killed = []
def watchdog():
    while not killed:
        if status('VmRSS:') / 1024 > limit_mb:
            killed.append(status('VmRSS:') / 1024)
            os.kill(pid, signal.SIGKILL)
            print(f"WATCHDOG: the hub passed {limit_mb} MB resident and was ended", flush=True)
            return
        time.sleep(0.05)
threading.Thread(target=watchdog, daemon=True).start()

def tcp_mem():
    for line in open('/proc/net/sockstat'):
        if line.startswith('TCP:'):
            f = line.split()
            return f"TCP inuse {f[2]}, mem {f[-1]} pages"

def cheap(what):
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = s.recv(65536)
        s.close()
        answer = 'answered' if b' 200 OK' in got else 'NOT answered'
    except OSError as e:
        answer = f'failed: {e}'
    took = time.monotonic() - t0
    print(f"{what}: cheap request {took * 1000:.1f} ms ({answer}); threads {status('Threads:')}; "
          f"resident {status('VmRSS:') / 1024:.0f} MB, peak {status('VmHWM:') / 1024:.0f} MB; {tcp_mem()}", flush=True)

def load(path):
    print(f"== {clients} clients asking for {path} and never reading", flush=True)
    conns = []
    t0 = time.monotonic()
    for i in range(clients):
        try:
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            conns.append(s)
        except OSError as e:
            print(f"client {i}: {e}", flush=True)
            break
        if killed:
            break
    print(f"{len(conns)} connected and asked in {time.monotonic() - t0:.1f} s", flush=True)
    for wait in (3, 3):
        time.sleep(wait)
        cheap(f"{len(conns)} unread, {wait} s on")
    for s in conns:
        s.close()
    time.sleep(3)
    cheap("3 s after they closed")

def steady(kbs):
    print(f"== one client reading /dl/big.bin steadily at {kbs} KiB/s", flush=True)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /dl/big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    got, t0, end = 0, time.monotonic(), "the hub closed"
    while True:
        try:
            k = len(s.recv(4096))
        except OSError as e:
            end = f"failed: {e}"
            break
        if not k:
            break
        got += k
        time.sleep(max(0, t0 + got / (kbs * 1024) - time.monotonic()))
    s.close()
    whole = got >= 4 << 20
    print(f"steady reader: {got} bytes in {time.monotonic() - t0:.1f} s ({end}; "
          f"{'the whole file' if whole else 'CUT before the end'})", flush=True)

cheap("no load")
for path in paths:
    if not killed:
        load(path)
if steady_kbs and not killed:
    steady(steady_kbs)
PY
