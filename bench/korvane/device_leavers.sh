#!/usr/bin/env bash
# The real hub calling a peer that accepts and never answers, for callers that give up: WHAT=device
# (the default) posts "/api/device/active" (no token, an active scheduling service's ident), relayed
# to a silent CCS; WHAT=b2s asks "/api/b2s?netid=12" (no token), whose walk logs in at a silent
# scheduling service. CLIENTS (1000) callers ask at once, each leaving after LEAVE seconds (1).
# With RATE set, RATE callers a second ask instead, for DURATION seconds (20), each leaving LEAVE after it
# asked. Prints the hub's threads when idle before the load, while the callers wait, and every few
# seconds after they left until the peer calls' own deadlines have passed (the relays' 60 s, the
# enveloped calls' 9 s; the server's spare threads retire after about 10 s idle), with its resident
# memory, its open connections to the silent peer and the size of its output (standard output and
# error, and the service log). Asserts nothing.
#   bench/korvane/device_leavers.sh [build-dir [hub-binary]]      (take /work/bench.lock around it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=$(realpath -e "${2:-$build/korvane/korvane}" 2>/dev/null || echo "${2:-$build/korvane/korvane}")
fake=$build/tests/fakes/kv_fake
what=${WHAT:-device}
case $what in device | b2s) ;; *) echo "WHAT is device or b2s, not '$what'" >&2; exit 2 ;; esac
for b in "$hub" "$fake"; do [ -x "$b" ] || { echo "no $b: build korvane and kv_fake first" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)" || true
# The silent peer: the CCS, and for b2s the scheduling service too.
before_hub() {
  # Held past the relays' own 60 s.
  "$fake" silent 120 >"$w/silent.out" 2>&1 &
  bench_pids+=($!)
  ccs_url1=http://$(listening_at "$w/silent.out")
}
. "$root/bench/korvane/hub_env.sh"
curl -sf -o /dev/null "http://127.0.0.1:$port/api/version" || { echo "the hub did not start:" >&2; cat "$w/hub.out" >&2; exit 1; }
silent_port=${ccs_url1##*:}
sched_port=9
[ "$what" = b2s ] && sched_port=$silent_port
sql korvane_load -e "INSERT INTO scheduler (ident, status, host, port) VALUES ('bench', 0, 'http://127.0.0.1', $sched_port)"
echo "hub $hub (tree $(git -C "$root" rev-parse --short HEAD 2>/dev/null)), pid $hub_pid, $(nproc) cores;" \
  "$what callers against a silent peer at 127.0.0.1:$silent_port"

python3 - "$port" "$hub_pid" "$silent_port" "${CLIENTS:-1000}" "${LEAVE:-1}" "$what" "${RATE:-0}" "${DURATION:-20}" \
  "$w/hub.out" "$w/logs" <<'PY'
import os, resource, socket, sys, time
port, pid, peer_port, clients, leave = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                        float(sys.argv[5]))
what, rate, seconds, out, logs = sys.argv[6], float(sys.argv[7]), float(sys.argv[8]), sys.argv[9], sys.argv[10]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(p, key):
    try:
        for line in open(f'/proc/{p}/status'):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        return -1

def peer_conns():
    # The hub's open connections to the silent peer (established, seen from the hub's end).
    n = 0
    for line in open('/proc/net/tcp').readlines()[1:]:
        f = line.split()
        if int(f[2].split(':')[1], 16) == peer_port and f[3] == '01':
            n += 1
    return n

def output():
    n = os.path.getsize(out)
    for dirpath, _, files in os.walk(logs):
        n += sum(os.path.getsize(os.path.join(dirpath, f)) for f in files)
    return n

def show(what, t0=None):
    at = f"+{time.monotonic() - t0:5.1f} s " if t0 is not None else ""
    print(f"{at}{what}: threads {status(pid, 'Threads:')}, resident {status(pid, 'VmRSS:') / 1024:.0f} MB, "
          f"connections to the peer {peer_conns()}, output {output()} bytes", flush=True)

if what == 'b2s':
    req = b"GET /api/b2s?netid=12 HTTP/1.1\r\nHost: x\r\n\r\n"
    deadline = 9
else:
    body = b"sched=bench&secret=k&sn=SN1&netid=N1&operate=ask"
    req = (b"POST /api/device/active HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    deadline = 60

def ask():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    return s

# Idle before: spare threads of the start-up gone.
time.sleep(12)
idle = status(pid, 'Threads:')
show("idle before")
t0 = time.monotonic()
if rate > 0:
    # A steady stream: each caller leaves `leave` after it asked.
    held, asked, peak = [], 0, 0
    next_show = t0 + 1
    while time.monotonic() - t0 < seconds:
        now = time.monotonic()
        while asked < (now - t0) * rate:
            held.append((now, ask()))
            asked += 1
        while held and now - held[0][0] >= leave:
            held.pop(0)[1].close()
        peak = max(peak, status(pid, 'Threads:'))
        if now >= next_show:
            show(f"{rate:.0f} callers/s, {asked} so far", t0)
            next_show += 2
        time.sleep(0.005)
    for _, s in held:
        s.close()
    print(f"== {asked} callers in {seconds:.0f} s; the hub's threads peaked at {peak}", flush=True)
else:
    socks = [ask() for _ in range(clients)]
    time.sleep(leave)
    show(f"{clients} callers waiting", t0)
    for s in socks:
        s.close()
    print(f"== the {clients} callers left {time.monotonic() - t0:.1f} s after the first asked", flush=True)
left = time.monotonic()
marks = [0.5, 1, 2, 5, 10, 13, 14, 20]
marks += [m for m in (30, 45, 61, 65) if m <= deadline + 5] if deadline > 20 else [25]
for at in marks:
    time.sleep(max(0, left + at - time.monotonic()))
    show(f"{at:4} s after they left", left)
now = status(pid, 'Threads:')
print(f"threads: {idle} idle before, {now} at {marks[-1]} s after the callers left ({now - idle:+d})")
PY
kill -TERM "$hub_pid" 2>/dev/null || true
for _ in $(seq 100); do kill -0 "$hub_pid" 2>/dev/null || break; sleep 0.1; done
echo "the hub's output (standard output and error), its first lines:"
grep -a -m6 . "$w/hub.out" | cut -c1-160 || true
if [ -d "$w/logs" ]; then
  echo "the service log, its first lines:"
  cat "$w"/logs/* 2>/dev/null | grep -a -m4 . | cut -c1-160 || true
fi
