#!/usr/bin/env bash
# The real hub under password logins of an existing account with a wrong password (a bcrypt run
# each), against a throwaway MariaDB:
#  leavers: LOGINS (2000) clients, each closing its connection at once after sending its login;
#  stayers: LOGINS clients that wait for their answers (what the queue's bound answers them).
# Meanwhile one real login (the right password, 0.5 s into the load): how long it took and what it
# answered. Prints the hub's threads, open descriptors and resident memory idle before, and at
# moments after the last login was sent (the server's spare threads retire after about 10 s idle).
# Asserts nothing.
#   bench/korvane/login_leavers.sh [build-dir]   (HUB=path runs another hub binary, e.g. an older
#   build; LOADS="leavers stayers" chooses the loads; take /work/bench.lock around it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${HUB:-$build/korvane/korvane}
[ -x "$hub" ] || { echo "no $hub: build korvane first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" || true
. "$root/bench/korvane/hub_env.sh"
hub_account
echo "hub $hub (tree $(git -C "$root" rev-parse --short HEAD 2>/dev/null)), pid $hub_pid, $(nproc) cores"

python3 - "$port" "$hub_pid" "${LOGINS:-2000}" "${LOADS:-leavers stayers}" <<'PY'
import collections, os, resource, socket, sys, threading, time
port, pid, logins, loads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def status(key):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        return -1

def fds():
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1

def show(what):
    print(f"   {what}: threads {status('Threads:')}, descriptors {fds()}, resident {status('VmRSS:') // 1024} MB", flush=True)
    return status('Threads:')

def login_req(password):
    body = f"user=load&pass={password}".encode()
    return (b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

def answer(s):
    got = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    head, _, payload = got.partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "none"
    code = None
    if b'"code":' in payload:
        code = int(payload.split(b'"code":', 1)[1].split(b",", 1)[0])
    return f"{status}/{code}" if code is not None else status

real = {}
def real_login():
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(login_req("Secret12"))
        real["answer"] = answer(s)
        s.close()
    except OSError as e:
        real["answer"] = f"error {type(e).__name__}"
    real["took"] = time.monotonic() - t0

def run(load):
    time.sleep(12)  # spare threads of the last load retire
    print(f"== {logins} logins with a wrong password, {'each client closing at once after sending' if load == 'leavers' else 'each client waiting for its answer'}", flush=True)
    idle = show("idle before")
    wrong = login_req("wrong")
    answers = collections.Counter()
    lock = threading.Lock()
    nxt = [0]
    def client():
        while True:
            with lock:
                i = nxt[0]
                nxt[0] += 1
            if i >= logins:
                return
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=120)
                s.sendall(wrong)
                a = "left" if load == "leavers" else answer(s)
                s.close()
            except OSError as e:
                a = f"error {type(e).__name__}"
            with lock:
                answers[a] += 1
    real.clear()
    t0 = time.monotonic()
    ts = [threading.Thread(target=client) for _ in range(32 if load == "leavers" else 400)]
    for t in ts:
        t.start()
    time.sleep(0.5)
    rt = threading.Thread(target=real_login)
    rt.start()
    for t in ts:
        t.join()
    sent = time.monotonic()
    print(f"   {logins} logins {'sent' if load == 'leavers' else 'answered'} in {sent - t0:.1f} s: {dict(answers)}", flush=True)
    peak = 0
    for at in (0.5, 2, 5, 8, 12, 15):
        time.sleep(max(0, sent + at - time.monotonic()))
        n = show(f"{at:4} s after")
        if at == 12:
            twelve = n
    rt.join()
    print(f"   the real login, 0.5 s into the load: {real.get('answer')} after {real.get('took', 0):.2f} s", flush=True)
    print(f"   threads: {idle} idle before, {twelve} 12 s after ({twelve - idle:+d})", flush=True)

for load in loads:
    run(load)
PY
