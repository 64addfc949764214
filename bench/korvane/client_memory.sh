#!/usr/bin/env bash
# What hostile clients can make the real hub hold, beside a cheap request: clients that send all
# but the last byte of a large body to "/api/version", clients that trickle a body, and clients
# that send a chunk-size line that never ends. Each load on its own, against a throwaway MariaDB;
# prints the hub's peak and after-load resident memory, its threads, its processor time and the
# cheap request's latency. A watchdog ends the hub past MEM_CAP_MB (5000) resident. Asserts nothing.
#   bench/korvane/client_memory.sh [build-dir]   (HUB=path runs another hub binary, e.g. an older
#   build; HELD=60 HELD_MB=50 TRICKLE=2000 LINES=12 override the loads)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${HUB:-$build/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" || true
# The example configuration's upload limits: a whole file of 100 MiB, chunks of any size.
upload_cfg_extra="  limit: 104857600
  chunk: 0"
. "$root/bench/korvane/hub_env.sh"

python3 - "$port" "$hub_pid" "${HELD:-60}" "${HELD_MB:-50}" "${TRICKLE:-2000}" "${LINES:-12}" "${MEM_CAP_MB:-5000}" <<'PY'
import os, resource, select, signal, socket, statistics, sys, threading, time
port, pid = int(sys.argv[1]), int(sys.argv[2])
nheld, held_mb, ntrickle, nlines, cap_mb = map(int, sys.argv[3:8])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
tick = os.sysconf("SC_CLK_TCK")

def status(key):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        return 0
    return 0

def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick

class Watch:
    """Samples the hub's resident memory and threads; ends the hub past the cap."""
    def __init__(self):
        self.peak = self.threads = 0
        self.killed = False
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()
    def run(self):
        while not self.stop:
            rss = status("VmRSS:") // 1024
            self.peak = max(self.peak, rss)
            self.threads = max(self.threads, status("Threads:"))
            if rss > cap_mb and not self.killed:
                self.killed = True
                os.kill(pid, signal.SIGKILL)
                print(f"   watchdog: the hub passed {cap_mb} MB and was ended", flush=True)
            time.sleep(0.05)
    def end(self):
        self.stop = True
        self.t.join()

def cheap():
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.monotonic()
    s.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
    s.settimeout(60)
    try:
        got = s.recv(65536)
    except OSError:
        got = b""
    took = time.monotonic() - t0
    s.close()
    return took * 1000, b" 200 " in got

def cheap_series(n, gap):
    out = []
    for _ in range(n):
        out.append(cheap())
        time.sleep(gap)
    return out

def report(name, watch, lat, before):
    ms = [m for m, _ in lat]
    ok = sum(1 for _, a in lat if a)
    after = status("VmRSS:") // 1024
    print(f"   {name}: peak resident {watch.peak} MB (+{watch.peak - before} MB), after {after} MB "
          f"(+{after - before} MB), peak threads {watch.threads}; cheap request median {statistics.median(ms):.1f} ms, "
          f"max {max(ms):.1f} ms, {ok}/{len(lat)} answered", flush=True)

def settle():
    time.sleep(3)
    return status("VmRSS:") // 1024

print(f"no load: resident {status('VmRSS:') // 1024} MB, threads {status('Threads:')}, "
      f"cheap request {cheap()[0]:.1f} ms", flush=True)

# 1. Clients that send all but the last byte of a large body, then wait.
before = settle()
print(f"== {nheld} clients x {held_mb} MiB bodies to POST /api/version, all but the last byte", flush=True)
size = held_mb << 20
conns, left = [], {}
for _ in range(nheld):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST /api/version HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
              f"Content-Length: {size}\r\n\r\n".encode())
    s.setblocking(False)
    conns.append(s)
    left[s] = size - 1
watch = Watch()
lat = []
piece = b"b" * (1 << 20)
t0 = time.monotonic()
while left and time.monotonic() - t0 < 60 and not watch.killed:
    _, ready, _ = select.select([], list(left), [], 0.2)
    for s in ready:
        try:
            n = s.send(piece[:min(len(piece), left[s])])
            left[s] -= n
        except OSError:
            n = 0
            left[s] = 0
        if left[s] == 0:
            del left[s]
    if time.monotonic() - t0 > len(lat) * 0.5:
        lat.append(cheap())
lat += cheap_series(6, 0.5)  # while they hold what they sent
for s in conns:
    s.close()
time.sleep(3)
watch.end()
report("held bodies", watch, lat, before)
if watch.killed:
    sys.exit(0)

# 2. Clients that trickle a declared body of 100 KB.
before = settle()
print(f"== {ntrickle} clients trickling a 100 KB body to POST /api/version", flush=True)
watch = Watch()
bodies = []
for _ in range(ntrickle):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    try:
        s.send(b"POST /api/version HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
               b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)
    except OSError:
        pass
    bodies.append(s)
lat = []
for _ in range(3):
    for s in bodies:
        try:
            s.send(b"x" * 100)
        except OSError:
            pass
    lat += cheap_series(4, 0.5)
for s in bodies:
    s.close()
time.sleep(3)
watch.end()
report("trickling bodies", watch, lat, before)

# 3. Connections that send a chunk-size line that never ends.
before = settle()
print(f"== {nlines} connections sending a chunk-size line that never ends, for 10 s", flush=True)
watch = Watch()
c0 = cpu()
stop = time.monotonic() + 10
sent = [0]
def line_sender():
    while time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /api/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            while time.monotonic() < stop:
                s.sendall(b"1" * 65536)
                sent[0] += 65536
        except OSError:
            pass
senders = [threading.Thread(target=line_sender) for _ in range(nlines)]
for t in senders:
    t.start()
lat = []
while time.monotonic() < stop:
    lat.append(cheap())
    time.sleep(0.1)
for t in senders:
    t.join()
used = cpu() - c0
time.sleep(3)
watch.end()
report("never-ending chunk-size lines", watch, lat, before)
print(f"   the hub used {used / 10:.2f} cores; the clients sent {sent[0] >> 20} MiB", flush=True)
PY
