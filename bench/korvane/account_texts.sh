#!/usr/bin/env bash
# What long account texts and floods of code sends cost the real hub, against a throwaway MariaDB
# and the Luosimao fake (which accepts every message):
#  1. 8 and 30 simultaneous POST /api/setpass whose "mobile" is 1 MB of U+FDFA (a character that
#     weighs as 18 letters), as url-encoded forms, and (last) 100 as multipart forms: the hub's peak
#     and after-load resident memory and the answers' codes; the same for 8 POST /api/user whose
#     "name" is that text (an account's own token);
#  2. 30 POST /api/sendotp with a 900 KB mobile (digits): what the hub keeps after them;
#  3. a victim's SMS code after 1,500 and after 20,000 sends to other numbers, within 300 s: whether
#     the code verifies, and if not, whether a new send answers 200 with a code that verifies.
# Asserts nothing. A watchdog ends the hub past MEM_CAP_MB (3000) resident.
#   bench/korvane/account_texts.sh [build-dir]   (HUB=path runs another hub binary, e.g. an older
#   build; LOADS="setpass8 setpass30 names8 sends floods multipart" chooses the loads, e.g. one a run for
#   figures from a fresh hub; FLOODS="1500 20000" and SENDERS=16 override the floods)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
hub=${HUB:-$build/korvane/korvane}
fake=$build/tests/fakes/kv_fake
for b in "$hub" "$fake"; do [ -x "$b" ] || { echo "no $b: build korvane and kv_fake first" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)" || true

before_hub() {
  "$fake" lsm >"$w/sms.out" 2>&1 &
  bench_pids+=($!)
  sms_addr=$(listening_at "$w/sms.out")
  user_mgr_cfg="
  sms_cfg:
    morvantide:
      - {provider: lsm, apikey: \"api:key-abc\", signature: bench, endpoint: \"http://$sms_addr\"}"
}
. "$root/bench/korvane/hub_env.sh"
echo "hub: $hub ($(cd "$root" && git rev-parse --short HEAD 2>/dev/null || echo '?') tree)"
hub_account

BENCH_DIR="$root/bench/korvane" python3 - "$port" "$hub_pid" "$w/sms.out" "${MEM_CAP_MB:-3000}" "${FLOODS:-1500 20000}" "${SENDERS:-16}" \
  "${LOADS:-setpass8 setpass30 names8 sends floods multipart}" "$token" <<'PY'
import collections, json, os, socket, sys, threading, time, urllib.parse
port, pid, sms_out, cap_mb = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
floods, senders = [int(n) for n in sys.argv[5].split()], int(sys.argv[6])
loads, token = set(sys.argv[7].split()), sys.argv[8]

sys.path.insert(0, os.environ["BENCH_DIR"])
import hubwatch
rss = lambda: hubwatch.rss(pid)
Watch = lambda: hubwatch.Watch(pid, cap_mb)

def request(method, path, body=b"", ctype="application/x-www-form-urlencoded", timeout=120):
    """One request on its own connection: the envelope's code (or the HTTP status), and the reply."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        if method == "POST":
            head += f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except OSError as e:
        return f"error {type(e).__name__}", {}
    finally:
        s.close()
    head, _, payload = got.partition(b"\r\n\r\n")
    try:
        env = json.loads(payload)
        return env.get("code"), env
    except ValueError:
        status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "none"
        return f"http {status}", {}

def form(**kv):
    return urllib.parse.urlencode(kv).encode()

def multipart(**kv):
    b = "korvanebenchboundary"
    out = b""
    for k, v in kv.items():
        out += f"--{b}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n".encode() + v.encode() + b"\r\n"
    return out + f"--{b}--\r\n".encode(), f"multipart/form-data; boundary={b}"

def settle():
    time.sleep(3)
    return rss()

def at_once(n, fn):
    out = [None] * n
    go = threading.Barrier(n)
    def run(i):
        go.wait()
        out[i] = fn(i)
    ts = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return out

def report(name, before, watch, codes):
    time.sleep(3)
    after = rss()
    print(f"   {name}: resident before {before} MB, peak {watch.peak} MB (+{watch.peak - before} MB), "
          f"after {after} MB (+{after - before} MB); answers {dict(collections.Counter(codes))}", flush=True)

heavy = "\ufdfa" * ((1 << 20) // 3)  # 1 MB of UTF-8
print(f"no load: resident {rss()} MB", flush=True)

# 1. Long texts to /api/setpass (the multipart forms come last: an older hub may not survive them).
def setpass_load(n, kind):
    before = settle()
    print(f"== {n} simultaneous POST /api/setpass, mobile 1 MB of U+FDFA, {kind}", flush=True)
    fields = {"mobile": heavy, "otp": "123456", "pass": "Secret34"}
    body, ctype = (form(**fields), "application/x-www-form-urlencoded") if kind == "form" else multipart(**fields)
    watch = Watch()
    codes = at_once(n, lambda i: request("POST", "/api/setpass", body, ctype)[0])
    watch.end()
    report(f"{n} {kind}s", before, watch, codes)
    if watch.killed:
        sys.exit(0)

if "setpass8" in loads:
    setpass_load(8, "form")
if "setpass30" in loads:
    setpass_load(30, "form")

if "names8" in loads:
    before = settle()
    print("== 8 simultaneous POST /api/user, name 1 MB of U+FDFA, form", flush=True)
    watch = Watch()
    codes = at_once(8, lambda i: request("POST", "/api/user", form(t=token, name=heavy))[0])
    watch.end()
    report("8 forms", before, watch, codes)

# 2. Sends with a 900 KB mobile.
if "sends" in loads:
    before = settle()
    print("== 30 POST /api/sendotp, mobile 900 KB of digits, 10 at a time", flush=True)
    watch = Watch()
    codes = []
    for wave in range(3):
        codes += at_once(10, lambda i: request("POST", "/api/sendotp",
                                               form(mobile=str(wave * 10 + i) + "1" * (900 * 1024)))[0])
    watch.end()
    report("30 sends of 900 KB", before, watch, codes)

# 3. A victim's code after floods of sends to others.
def codes_for(mobile):
    out = []
    for line in open(sms_out, encoding="utf-8", errors="replace"):
        f = line.split()
        if len(f) == 3 and f[0] == "sms" and f[1] == mobile:
            out.append(f[2])
    return out

def wait_code(mobile, known):
    for _ in range(100):
        got = codes_for(mobile)
        if len(got) > known:
            return got[-1]
        time.sleep(0.1)
    return None

for flood, victim in zip(floods if "floods" in loads else [], ("13900000001", "13900000002", "13900000003")):
    before = settle()
    print(f"== a victim's code after {flood} sends to other numbers ({senders} senders)", flush=True)
    c, _ = request("POST", "/api/sendotp", form(mobile=victim))
    code = wait_code(victim, 0)
    if c != 200 or not code:
        print(f"   the victim's send answered {c}, code {code}", flush=True)
        continue
    watch = Watch()
    t0 = time.monotonic()
    nxt = [0]
    lock = threading.Lock()
    tally = collections.Counter()
    base = 14000000000 + flood * 10
    def sender():
        while True:
            with lock:
                i = nxt[0]
                nxt[0] += 1
            if i >= flood:
                return
            r, _ = request("POST", "/api/sendotp", form(mobile=str(base + i)))
            with lock:
                tally[r] += 1
    ts = [threading.Thread(target=sender) for _ in range(senders)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.monotonic() - t0
    watch.end()
    time.sleep(2)  # an eviction pass
    v, env = request("GET", f"/api/vrfyotp?mobile={victim}&code={code}")
    line = f"   {flood} sends in {took:.1f} s ({dict(tally)}), peak +{watch.peak - before} MB; the victim's code: {v}"
    if v != 200:
        s, env = request("POST", "/api/sendotp", form(mobile=victim))
        line += f"; a new send: {s} {env.get('mesg', '')}"
        if s == 200:
            fresh = wait_code(victim, 1)
            v2, _ = request("GET", f"/api/vrfyotp?mobile={victim}&code={fresh}")
            line += f"; its code: {v2}"
    print(line, flush=True)

if "multipart" in loads:
    setpass_load(100, "multipart")
PY
