#!/usr/bin/env bash
# The real hub relaying device activations to a CCS that accepts and never answers: CLIENTS (1000)
# callers post "/api/device/active" (no token, an active scheduling service's ident), each leaving
# after LEAVE seconds (1). Prints the hub's threads when idle before the load, while the callers
# wait, and every few seconds after they left until the relays' own 60-second time-out has passed
# (the server's spare threads retire after about 10 s idle), with its resident memory, its open
# connections to the CCS and the size of its output (standard output and error). Asserts nothing.
#   bench/korvane/device_leavers.sh [build-dir [hub-binary]]      (take /work/bench.lock around it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${2:-$build/korvane/korvane}
fake=$build/tests/fakes/kv_fake
for b in "$hub" "$fake"; do [ -x "$b" ] || { echo "no $b: build korvane and kv_fake first" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)" || true
# The CCS: accepts and never answers.
before_hub() {
  # Held past the relays' own 60 s.
  "$fake" silent 120 >"$w/silent.out" 2>&1 &
  bench_pids+=($!)
  for _ in $(seq 50); do grep -q "listening on" "$w/silent.out" 2>/dev/null && break; sleep 0.1; done
  ccs_url1=http://$(awk '/listening on/ {print $3; exit}' "$w/silent.out")
}
. "$root/bench/korvane/hub_env.sh"
curl -sf -o /dev/null "http://127.0.0.1:$port/api/version" || { echo "the hub did not start:" >&2; cat "$w/hub.out" >&2; exit 1; }
sql korvane_load -e "INSERT INTO scheduler (ident, status, host, port) VALUES ('bench', 0, 'http://127.0.0.1', 9)"
echo "hub $hub (tree $(git -C "$root" rev-parse --short HEAD 2>/dev/null)), pid $hub_pid, $(nproc) cores; CCS $ccs_url1 (silent)"

python3 - "$port" "$hub_pid" "${ccs_url1##*:}" "${CLIENTS:-1000}" "${LEAVE:-1}" "$w/hub.out" <<'PY'
import os, resource, socket, sys, time
port, pid, ccs_port, clients, leave, out = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                            float(sys.argv[5]), sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(p, key):
    try:
        for line in open(f'/proc/{p}/status'):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        return -1

def ccs_conns():
    # The hub's open connections to the CCS (established, seen from the hub's end).
    n = 0
    for line in open('/proc/net/tcp').readlines()[1:]:
        f = line.split()
        if int(f[2].split(':')[1], 16) == ccs_port and f[3] == '01':
            n += 1
    return n

def show(what, t0=None):
    at = f"+{time.monotonic() - t0:5.1f} s " if t0 is not None else ""
    print(f"{at}{what}: threads {status(pid, 'Threads:')}, resident {status(pid, 'VmRSS:') / 1024:.0f} MB, "
          f"connections to the CCS {ccs_conns()}, output {os.path.getsize(out)} bytes", flush=True)

# Idle before: spare threads of the start-up gone.
time.sleep(12)
idle = status(pid, 'Threads:')
show("idle before")
body = b"sched=bench&secret=k&sn=SN1&netid=N1&operate=ask"
req = (b"POST /api/device/active HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
socks = []
t0 = time.monotonic()
for i in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
time.sleep(leave)
show(f"{clients} callers waiting", t0)
for s in socks:
    s.close()
left = time.monotonic()
print(f"== the {clients} callers left {left - t0:.1f} s after the first asked", flush=True)
peak_after = 0
for at in (0.5, 1, 2, 5, 10, 14, 20, 30, 45, 61, 65):
    time.sleep(max(0, left + at - time.monotonic()))
    peak_after = max(peak_after, status(pid, 'Threads:'))
    show(f"{at:4} s after they left", left)
now = status(pid, 'Threads:')
print(f"threads: {idle} idle before, {now} at 65 s after the callers left ({now - idle:+d})")
PY
kill -TERM "$hub_pid" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$hub_pid" 2>/dev/null || break; sleep 0.1; done
echo "the hub's output (standard output and error), its first lines:"
grep -a -m6 . "$w/hub.out" | cut -c1-160 || true
